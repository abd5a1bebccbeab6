// The time step on wavefronts: the same arithmetic as the cell-by-cell sweeps
// of solver.cpp, bit for bit, computed many cells at a time.
//
// Both in-place sweeps visit i outer, j inner. In the phase-field sweep cell
// (i, j) reads the new values of (i-1, j-1), (i-1, j), (i-1, j+1) and
// (i, j-1) and the old values of its other neighbours; in the solute sweep it
// reads the new c of (i-1, j) and (i, j-1). Every one of those new values
// lies on a line j + 2i = s' with s' < s, every old one on a line with
// s' > s. So sweeping the lines s = j + 2i in increasing order, all cells of
// a line at once, gives every cell exactly the values it sees in the
// sequential sweep. The fields are kept skewed, cell (i, j) at row j + 2i and
// column i, so that the cells of a line are contiguous in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "variables.hpp"
#include "wavefront_lines.hpp"

namespace dendrite {

class WavefrontSolver {
 public:
  // Copies psi, c, eu and dpsi of the active grid (interior and ghost cells)
  // from s. The run parameters and derived constants are taken from s too.
  // threads <= 0 uses OMP_NUM_THREADS when set, else every core.
  explicit WavefrontSolver(const State& s, int threads = 0);
  ~WavefrontSolver();
  WavefrontSolver(const WavefrontSolver&) = delete;
  WavefrontSolver& operator=(const WavefrontSolver&) = delete;

  // One whole time step: phase field, solute, eu, the three mirror fills.
  void time_step();

  // `count` time steps; after each, in order, after_step receives psi of the
  // row j = 1 (i = 0..nx+1). Several steps travel through the grid in one
  // pass, each a fixed number of lines behind the one before, so the fields
  // pass through memory once for all of them; the threads share them out.
  using RowHandler = std::function<void(const double* axis_row)>;
  void steps(int count, const RowHandler& after_step);

  double psi(int i, int j) const { return psi_[at(i, j)]; }

  // Copies the active grid of the named fields back into s; cells outside it
  // are left alone (a time step never changes them).
  void store_fields(State& s) const;
  void store_psi_and_c(State& s) const;

  int threads() const { return threads_; }

  // Replaces the line kernels picked for this machine (tests run every
  // variant the machine can execute).
  void use_kernels(const LineKernels& kernels) { kernels_ = kernels; }

 private:
  struct Workers;

  std::size_t at(int i, int j) const {
    return static_cast<std::size_t>(j + 2 * i) * stride_ + static_cast<std::size_t>(i);
  }
  void load(const Grid& g, std::vector<double>& h) const;
  void store(const std::vector<double>& h, Grid& g) const;
  LineConstants constants() const;
  void pipelined_steps(int count, const RowHandler* after_step);
  void plan_ghosts();

  // A ghost cell of the mirror fill: its value is copied from `source` once
  // the step has finished every line up to `ready` (the source's line and
  // the lines of the interior cells that read the ghost).
  struct Ghost {
    std::size_t at, source;
    int ready;
  };
  void fill(const Ghost& ghost);
  // Every ghost cell with the interior cell whose value it ends up holding
  // after the column copies and then the row copies of the mirror fill.
  std::vector<Ghost> ghosts_;  // in order of `ready`
  int lag_ = 0;                // lines between two steps in flight

  Params p_;
  Derived d_;
  int rows_ = 0;
  std::size_t stride_ = 0;
  std::vector<double> psi_, c_, eu_, dpsi_;
  int threads_ = 1;
  std::unique_ptr<Workers> workers_;
  LineKernels kernels_{};
};

}  // namespace dendrite
