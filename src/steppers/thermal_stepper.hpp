// The fast stepper of the thermal model: the plain sweeps' formulas, cell
// for cell, on bands of rows per thread, and only where a cell can change.
// A cell of the melt far from the crystal (psi exactly -1, U exactly its
// value at the start, no step of psi) whose neighbours are such cells too
// keeps its bits under either sweep, so each row is swept only up to one
// cell past the last cell of it or its neighbour rows that is not such a
// cell: the same bits as the plain sweeps, at a cost that follows the
// crystal and its diffusion field instead of the box.
//
// Each field has a second grid that a sweep writes while it reads the first,
// the two exchanged after it. A row's limit never falls: a cell swept once
// is swept at every later sweep, so that a cell beyond the limit holds, in
// both grids, the value it had when the stepper began.
//
// U's sub-steps of a step are taken in one pass over the grid: each thread
// carries a band of rows through all of them at once, the sub-steps between
// the first and the last in rings of four rows each, a tile of columns at a
// time, and computes the rows and columns within the sub-step count of its
// band's and tile's edges too (the neighbouring band or tile computes the
// same cells to the same bits). U thus travels between memory and the
// processor once per step instead of once per sub-step, and the sub-steps
// between work in the first-level cache.
#pragma once

#include <vector>

#include "setup/state.hpp"
#include "steppers/stepper.hpp"
#include "steppers/thermal_lines.hpp"
#include "steppers/wavefront_team.hpp"

namespace dendrite {

class ThermalStepper final : public Stepper {
 public:
  explicit ThermalStepper(State& s, int threads = default_thread_count(),
                          const ThermalKernels& kernels = best_thermal_kernels());
  void advance(int count, const AfterStep& after_step) override;
  // The fields are the State's own, always up to date.
  void gather_written_fields(State&) const override {}
  void gather_all_fields(State&) const override {}
  // Rows changed from outside: where their cells differ from the far melt.
  void take_rows(const State& s, int first, int last) override;

  // Cells swept since the start, phase field and U sub-steps counted apart.
  long long phase_cells() const { return phase_cells_; }
  long long u_cells() const { return u_cells_; }

 private:
  // Per row j (0..ny+1): the last column i whose cell is not the far
  // melt's, 0 where there is none.
  using Reach = std::vector<int>;

  void time_step();
  // Sweeps rows 1..ny of `field` into `next` up to each row's limit with
  // update(row j, last column, old rows below/at/above, new row), then
  // exchanges the two grids; returns the cells swept.
  template <class Update>
  long long sweep(Grid& field, Grid& next, const std::vector<int>& limits, const Update& update);
  // Raises each row's limit to one past the reach of it and its neighbours.
  void raise_limits(std::vector<int>& limits, const Reach& reach) const;
  // Raises U's limits for a step's sub-steps, k of them: a row's cells
  // that can change within k sub-steps lie within k cells of the reach of U
  // and of the phase field in the rows within k rows.
  void raise_u_limits();
  // The first row of each part's band (and ny + 1), of about equal work.
  std::vector<int> bands(const std::vector<int>& limits) const;
  long long cells_within(const std::vector<int>& limits) const;

  // The columns of a tile of U's pass: the sub-steps between the first and
  // the last keep their rows of a tile (and the columns around it that the
  // tile's cells reach) in rings of four rows each, small enough for the
  // processor's first-level cache.
  static constexpr int kTile = 2048;
  struct Rings {
    Rings(int levels, int substeps);
    // Row j of sub-step `level`; column i of the tile starting at c0 lies
    // at offset i - (c0 - substeps - 1).
    double* row(int level, int j);
    std::vector<double> cells;
    std::size_t width;
  };
  void u_substeps();
  // Rows a..b of U through all sub-steps into next_u_, tile by tile, and
  // their reach.
  void u_band(int a, int b, Rings& rings);
  // Rows a..b, columns c0..c1 through all sub-steps.
  void u_tile(int a, int b, int c0, int c1, Rings& rings);
  void mirror_reach(Reach& reach) const;

  State& s_;
  ThreadTeam team_;
  Grid next_psi_, next_u_;
  Reach psi_reach_, u_reach_;
  std::vector<int> psi_limits_, u_limits_;
  std::vector<Rings> rings_;  // one per part
  ThermalKernels kernels_;
  double far_u_;  // U of the melt at the start
  long long phase_cells_ = 0, u_cells_ = 0;
};

}  // namespace dendrite
