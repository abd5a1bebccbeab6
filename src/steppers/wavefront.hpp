// The time step on wavefronts: the same arithmetic as the cell-by-cell sweeps
// of solver.cpp, bit for bit, computed many cells at a time. The fields are
// kept in the skewed layout of wavefront_lines.hpp, in which every line
// j + 2i = s of cells that a sweep can update together is one row; the lines
// are swept in increasing order, which gives every cell exactly the values
// it sees in the sequential sweep.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "models/counter_random.hpp"
#include "models/noise.hpp"
#include "steppers/sliding_field.hpp"
#include "setup/state.hpp"
#include "steppers/stepper.hpp"
#include "steppers/wavefront_lines.hpp"

namespace dendrite {

class ThreadTeam;

class WavefrontSolver final : public Stepper {
 public:
  // Copies psi, c, eu and dpsi of the active grid (interior and ghost cells)
  // from s. The run parameters and derived constants are taken from s too.
  // threads <= 0 uses OMP_NUM_THREADS when set, else every core.
  explicit WavefrontSolver(const State& s, int threads = 0);
  // The same, and s lets go of eu and dpsi (see Grid::release) as soon as
  // they are copied: a run needs them back only for a checkpoint and at the
  // end, which gather_all_fields and finish provide.
  struct TakeFields {};
  WavefrontSolver(State& s, TakeFields, int threads = 0);
  ~WavefrontSolver() override;
  WavefrontSolver(const WavefrontSolver&) = delete;
  WavefrontSolver& operator=(const WavefrontSolver&) = delete;

  // `count` time steps. Several steps travel through the grid in one pass,
  // each a fixed number of lines behind the one before, so the fields pass
  // through memory once for all of them; the threads share them out. The
  // axis rows reach after_step once the pass is done, in step order.
  void advance(int count, const AfterStep& after_step) override;

  int steps_per_pass() const override;

  // One whole time step: phase field, solute, eu, the three mirror fills.
  void time_step();

  // Copy the active grid of the named fields back into s; cells outside it
  // are left alone (a time step never changes them).
  void gather_written_fields(State& s) const override;  // psi and c
  void gather_all_fields(State& s) const override;      // psi, c, eu and dpsi
  void finish(State& s) override;
  void give_rows(State& s, int first, int last) const override;
  void take_rows(const State& s, int first, int last) override;
  void frame_moved(const State& s) override;

  double psi(int i, int j) const { return psi_data()[at(i, j)]; }
  int threads() const { return threads_; }

  // Replaces the line kernels picked for this machine (tests run every
  // variant the machine can execute).
  void use_kernels(const LineKernels& kernels) { kernels_ = kernels; }
  // Whether the lines are swept two at a time (chosen by the grid's size;
  // either way gives the same bits).
  bool paired_lines() const { return paired_lines_; }
  void use_paired_lines(bool paired) { paired_lines_ = paired; }
  // Sweeps the quantitative model in place, as its former scheme did (a
  // benchmark times the two side by side), without noise; before any step.
  void use_in_place_sweeps();
  // Replaces the noise's deviate variant picked for this machine.
  void use_gaussian_line(CounterGaussianLine line) { gaussian_line_ = line; }
  void use_noise_line(NoiseLineKernel kernel) { noise_line_ = kernel; }

 private:
  std::size_t at(int i, int j) const {
    return static_cast<std::size_t>(skewed_line(i, j)) * row_stride_ + static_cast<std::size_t>(i);
  }
  // Slots of one field in the skewed layout: up to the last cell of the last line.
  std::size_t field_size() const { return at(p_.nx + 1, p_.ny + 1) + 1; }
  WavefrontSolver(const State& s, int threads, State* taken_from);
  // Rows first..last of a field (all of them, ghost rows included, by
  // default) into the skewed layout, and back.
  void load(const Grid& g, double* h, int first = 0, int last = -1) const;
  void store(const double* h, Grid& g, int first = 0, int last = -1) const;
  // psi, c and eu as a step reads them: the current frames.
  double* psi_data() const { return psi_.frame(); }
  double* c_data() const { return c_.frame(); }
  double* eu_data() const { return eu_.frame(); }
  // How far each step writes its new psi (c, and eu, which the solute sweep
  // reads as it reads c) below the frame it reads, in slots: nothing in
  // place; from old values the least that keeps every write off the old
  // values still to be read (see the members below).
  std::size_t psi_shift() const;
  std::size_t c_shift() const;
  // Whether the solute kernels form the new e^u of the cells they update,
  // in place of the e^u sweep: from old values, unless noise changes c
  // after the solute sweep.
  bool eu_with_solute() const;
  // Whether sweeping two lines at a time pays: on large grids, and from old
  // values on smaller ones too.
  bool pairs_pay() const;
  LineConstants line_constants() const;
  void pipelined_steps(int count, const AfterStep* after_step);
  // The face fluxes of the noise of a step's last three lines (lines taken
  // mod 3), indexed by column, and the deviates of the line being done.
  struct NoiseRing {
    explicit NoiseRing(int nx);
    double* right(int line) { return &rights[static_cast<std::size_t>(line % 3) * line_length]; }
    double* top(int line) { return &tops[static_cast<std::size_t>(line % 3) * line_length]; }
    std::size_t line_length;
    std::vector<double> rights, tops, g_right, g_top;
  };
  // Adds the noise of step `step` to c of the interior cells of `line`,
  // from the new psi, once the solute sweep has updated them.
  void add_noise(int line, std::int64_t step, const NoiseConstants& noise, const double* psi, double* c,
                 NoiseRing& ring) const;
  void plan_ghosts();

  // A ghost cell of the mirror fill: its value is copied from `source` once
  // the step has finished every line up to `ready` (the source's line and
  // the lines of the interior cells that read the ghost).
  struct Ghost {
    std::size_t at, source;
    int ready;
  };
  // Every ghost cell with the interior cell whose value it ends up holding
  // after the column copies and then the row copies of the mirror fill.
  std::vector<Ghost> ghosts_;  // in order of `ready`
  // The same ghost cells with `ready` the later of the source's line and the
  // ghost's own: in the sweeps from old values, psi and dpsi are mirrored
  // once the phase field has passed both, before the solute sweep (three
  // lines behind) reads them, and never ahead of the line the phase field
  // writes, so that the new value lands on a cell whose old value no line
  // still to come reads.
  std::vector<Ghost> phase_ghosts_;
  int lag_ = 0;                   // lines between two steps in flight
  std::int64_t steps_taken_ = 0;  // the State's count, carried on here
  Noise noise_;
  Directional directional_;  // a directional run's frozen temperature and frame
  int noise_row_offset_ = 0;  // a slab of a plane's rows: the plane's row of its row 0

  Params p_;
  Derived d_;
  std::size_t row_stride_ = 0;
  // psi and c, which the quantitative model sweeps from old values: a step
  // reads the current frame and writes its new field a shift further down,
  // over cells whose old values no line still to come reads. A cell's last
  // reader lies three lines and a column after it in the phase sweep, two
  // lines and a column after it in the solute sweep; the ghost cells are
  // written at their own line or behind it. So a cell's new psi lands on the
  // old psi it has just read as its lower left neighbour, its new c on the
  // old c of its left one, both still in the cache. Where lines go in pairs,
  // the upper cell's new value lands where the lower cell read, and no later
  // window of the pair reads a value it overwrites: those read further along
  // the rows. In place the shift is zero. eu slides with c, a cell's new
  // e^u landing on the old e^u of its left neighbour.
  SlidingField psi_, c_, eu_;
  LargeArray dpsi_;  // the fields in the skewed layout
  bool from_old_values_ = false;
  double eu_beyond_grid_ = 0;  // eu of the cells outside the active grid
  int threads_ = 1;
  std::unique_ptr<ThreadTeam> team_;
  LineKernels kernels_{};
  CounterGaussianLine gaussian_line_ = nullptr;
  NoiseLineKernel noise_line_ = nullptr;
  bool paired_lines_ = false;
};

}  // namespace dendrite
