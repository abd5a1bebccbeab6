// The fast stepper of the thermal model: the plain sweeps' formulas, cell
// for cell, on a band of rows per thread, and only where a cell can change.
// A cell of the melt far from the crystal (psi exactly -1, U exactly its
// value at the start, no step of psi) whose neighbours are such cells too
// keeps its bits under either sweep, so each row is swept only up to one
// cell past the last cell of it or its neighbour rows that is not such a
// cell: the same bits as the plain sweeps, at a cost that follows the
// crystal and its diffusion field instead of the box.
#pragma once

#include <vector>

#include "setup/state.hpp"
#include "steppers/stepper.hpp"
#include "steppers/wavefront_team.hpp"

namespace dendrite {

class ThermalStepper final : public Stepper {
 public:
  explicit ThermalStepper(State& s, int threads = default_thread_count());
  void advance(int count, const AfterStep& after_step) override;
  // The fields are the State's own, always up to date.
  void gather_written_fields(State&) const override {}
  void gather_all_fields(State&) const override {}

  // Cells swept since the start, phase field and U sub-steps counted apart.
  long long phase_cells() const { return phase_cells_; }
  long long u_cells() const { return u_cells_; }

 private:
  // A field's reach: per row j (0..ny+1), the last column i whose cell is
  // not the far melt's, 0 where there is none.
  using Reach = std::vector<int>;

  void time_step();
  // Sweeps `field` from its old values over each row up to its limit, with
  // update(row j, first, last, old rows below/at/above, new values); returns
  // the cells swept.
  template <class Update>
  long long sweep(Grid& field, const std::vector<int>& limits, const Update& update);
  std::vector<int> limits_of(const Reach& a, const Reach* b) const;
  void mirror_reach(Reach& reach) const;

  State& s_;
  ThreadTeam team_;
  Reach psi_reach_, u_reach_;
  double far_u_;  // U of the melt at the start
  long long phase_cells_ = 0, u_cells_ = 0;
  // Per part: copies of the old rows its band reads but another band writes.
  std::vector<std::vector<double>> below_, above_;
};

}  // namespace dendrite
