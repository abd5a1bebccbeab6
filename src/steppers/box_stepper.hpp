// The fast stepper of a box: the plain sweeps' formulas on vectors of cells
// along x (box_lines.hpp), the lines of a sweep shared out among a team of
// threads. Each sweep reads only the values from before it and writes into
// a spare array, which then takes the field's place: the bits are the plain
// sweeps', for any number of threads and every instruction set.
#pragma once

#include <functional>

#include "steppers/box_lines.hpp"
#include "steppers/stepper.hpp"
#include "steppers/wavefront_team.hpp"

namespace dendrite {

class BoxStepper final : public Stepper {
 public:
  // The fields stay the State's, always up to date; the stepper adds one
  // spare array (two for the alloy models, whose solute sweep also writes
  // e^u): at most six doubles per cell in all.
  explicit BoxStepper(State& s, int threads = default_thread_count(), BoxKernels kernels = best_box_kernels());

  void advance(int count, const AfterStep& after_step) override;
  void gather_written_fields(State&) const override {}
  void gather_all_fields(State&) const override {}

 private:
  void step();
  // Calls line(j, k) for every line of the interior, shared among the team.
  void for_each_line(const std::function<void(int j, int k)>& line);

  State& s_;
  ThreadTeam team_;
  BoxKernels kernels_;
  Grid spare_;
  Grid spare_eu_;
};

}  // namespace dendrite
