// The fast stepper of a box: the plain sweeps' formulas on vectors of cells
// along x (box_lines.hpp), the lines of a sweep shared out among a team of
// threads. Each sweep reads only the values from before it and writes into
// a spare array, which then takes the field's place: the bits are the plain
// sweeps', for any number of threads and every instruction set.
#pragma once

#include <functional>
#include <vector>

#include "grid/processes.hpp"
#include "steppers/box_lines.hpp"
#include "steppers/stepper.hpp"
#include "steppers/wavefront_team.hpp"

namespace dendrite {

class BoxStepper final : public Stepper {
 public:
  // The fields stay the State's, always up to date; the stepper adds two
  // spare arrays, one for psi or c, one for e^u or U: at most six doubles
  // per cell in all (five for the thermal model, whose e^u is never
  // touched).
  //
  // A state that holds a slab of the box (s.slab) exchanges its ghost
  // layers with the neighbouring slabs' processes.
  explicit BoxStepper(State& s, int threads = default_thread_count(), BoxKernels kernels = best_box_kernels(),
                      Processes& processes = one_process());

  void advance(int count, const AfterStep& after_step) override;
  void gather_written_fields(State&) const override {}
  void gather_all_fields(State&) const override {}
  // The fields are the state's; which rows are one pure phase is learnt again.
  void frame_moved(const State&) override { note_pure_rows(); }

 private:
  void step();
  void thermal_step();
  void alloy_step();
  void add_noise(int first, int last);
  // Calls line(j, k) for every line of layers first..last, shared among
  // the team.
  void for_each_line(const std::function<void(int j, int k)>& line, int first_layer, int last_layer);
  // Sweeps every line with `line`, then `layers_done(first, last)` (the
  // noise), and fills the ghost cells of `written`, the grids the sweep
  // writes, but for the mirrors of the box's own faces across z
  // (mirror_faces, once they are the state's fields): their x and y
  // mirrors, and the neighbours' edge layers. A slab with neighbours
  // sweeps its edge layers first and sends them while it sweeps the layers
  // between.
  void sweep_and_exchange(const std::function<void(int j, int k)>& line, const std::vector<Grid*>& written,
                          const std::function<void(int first, int last)>& layers_done = {});
  void mirror_faces(Grid& field) const;
  // psi's rows around line (j, k), with the pure phase they share, if any.
  BoxRows psi_rows(int j, int k) const;
  // The pure phase the new psi's row (j, k) holds (0 for none), then the
  // ghost rows' copies of them.
  void note_next_row(int j, int k, double phase);
  void note_ghost_rows();
  void note_pure_rows();

  // For each row (j, k) of psi, ghost rows included: +1 or -1 where it holds
  // exactly that value in every cell, else 0; the same for the psi being
  // formed, and for the psi of the step before, which the thermal model's
  // spare_ holds (its alloy models use spare_ for c as well). A line at rest
  // leaves a row of spare_ that holds its phase already as it is.
  std::vector<double> pure_, next_pure_, spare_pure_;
  // For each interior row of the thermal model's dpsi: all +0, as a line at
  // rest left it.
  std::vector<char> dpsi_zero_;
  std::size_t row_index(int j, int k) const {
    return static_cast<std::size_t>(j) + static_cast<std::size_t>(s_.p.ny + 2) * static_cast<std::size_t>(k);
  }

  State& s_;
  Processes& processes_;
  ThreadTeam team_;
  BoxKernels kernels_;
  Grid spare_;
  Grid spare_u_;
};

}  // namespace dendrite
