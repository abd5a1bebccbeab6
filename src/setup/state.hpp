// The state of a run: its parameters, the model it computes, the constants
// derived from both, and the grid fields. One State is built per run (or per
// test) by make_state and handed to every procedure that works on it.
#pragma once

#include <cstdint>
#include <memory>

#include "grid/slab.hpp"
#include "models/directional.hpp"
#include "models/model.hpp"
#include "models/noise.hpp"
#include "setup/variables.hpp"

namespace dendrite {

// A grid made on first use, whose content is no part of its owner's state:
// a copy of the owner makes its own.
class ScratchGrid {
 public:
  ScratchGrid() = default;
  ScratchGrid(const ScratchGrid&) {}
  ScratchGrid& operator=(const ScratchGrid&) { return *this; }
  Grid& get(GridExtent extent) {
    if (!grid_ || grid_->extent() != extent) grid_ = std::make_unique<Grid>(extent);
    return *grid_;
  }

 private:
  std::unique_ptr<Grid> grid_;
};

struct State {
  State() = default;
  explicit State(GridExtent extent) : psi(extent), c(extent), eu(extent), dpsi(extent) {}

  Params p;
  Model model = Model::specified;
  Derived d;
  Noise noise;                   // the quantitative model's thermal noise; none by default
  ThermalParams thermal;         // the thermal model's own values (c then holds U; eu is unused)
  Directional directional;       // a frozen thermal gradient pulled along x (off: isothermal)
  std::int64_t steps_taken = 0;  // time steps the fields have taken (the noise's counter)
  Grid psi;                      // phase field: +1 solid, -1 liquid
  Grid c;                        // solute concentration
  Grid eu;                       // e^u, exponential of the solute chemical-potential variable
  Grid dpsi;                     // change of psi in the current step; ghost cells 0, mirrored by the two-array step
  // The layers of a box this state holds: all of them, unless the run is
  // spread over processes (then p.nz counts this process's layers).
  Slab slab;
  // The copy of the field that the plain two-array sweeps read.
  ScratchGrid swept_copy;
};

// The grid arrays a run of these parameters needs: kCapacity x kCapacity,
// or as large as its grid where that is larger; a box's active grid.
GridExtent grid_extent(const Params& p);

// A state of these parameters and this model, its constants derived and its
// fields zero, on grids of grid_extent(p) as a run has them.
std::unique_ptr<State> make_state(const Params& p, Model model);

// The same on grids of `extent`, which must hold the active grid (tests
// that need no more than it save the time of the full arrays).
std::unique_ptr<State> make_state(const Params& p, Model model, GridExtent extent);

// A state of the thermal model: p as the run file gives it (lambda and the
// undercooling in omega included), its constants derived with `thermal`.
std::unique_ptr<State> make_thermal_state(const Params& p, const ThermalParams& thermal);
std::unique_ptr<State> make_thermal_state(const Params& p, const ThermalParams& thermal, GridExtent extent);

// A copy of s's fields computed in another model: its constants are that
// model's.
std::unique_ptr<State> copy_in_model(const State& s, Model model);

}  // namespace dendrite
