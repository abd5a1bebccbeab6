// The plain solver, the reference for the fast one: boundary fills, the
// initial seed, the explicit phase-field and solute sweeps cell by cell, and
// a nine-point Laplacian. The formulas it shares with the wavefront solver
// are in model.hpp.
//
// Both sweeps update their field in place, i outer and j inner, so a cell
// sees the new values of the cells visited before it; results depend on that
// order and on the grouping of every formula, which is kept as written.
#pragma once

#include "models/model.hpp"
#include "setup/state.hpp"
#include "steppers/stepper.hpp"

namespace dendrite {

// Mirror fill: ghost columns and rows copy the lines next-but-one inside
// (column nx+1 := nx-1, column 0 := 2, row ny+1 := ny-1, row 0 := 2), each
// over the whole extent, so the field is symmetric about the centres of the
// first and last interior lines. Needs nx, ny >= 2.
void zero_flux(Grid& a, int nx, int ny);

// Wrap-around fill with period nx in x and ny in y. Needs nx, ny >= 1.
void periodic(Grid& a, int nx, int ny);

// Lays out the crystal, fills eu and c over the whole grid and mirrors the
// ghost cells.
void initial_state(State& s, InitialShape shape = InitialShape::seed);

// One explicit step of psi over the interior, in place; stores the
// increments in dpsi.
void phase_field_step(State& s);

// One explicit step of c over the interior, in place, from the new psi, then
// eu recomputed from the new c and psi.
void solute_step(State& s);
void eu_recompute(State& s);

// Phase field, solute, eu and the three mirror fills: one whole time step,
// in place in the specified model, from old values (two_array_time_step) in
// the quantitative one.
void time_step(State& s);

// One time step in which each sweep reads only the values its field held
// before the sweep (the phase field the old psi; the solute the old c, the
// new psi and dpsi, the old eu), with psi and dpsi mirrored before the
// solute sweep: no result depends on the order of the cells, and the
// solute's fluxes cancel pairwise, so its total (boundary cells counted
// half, corners a quarter) changes only by rounding. With noise on, the
// step's noise fluxes (noise.hpp) are added to the new c before e^u is
// recomputed from it. `before` holds the
// copy of the field being swept; any grid will do.
void two_array_time_step(State& s, Grid& before);

// One time step of the thermal model from old values: the phase field as in
// two_array_time_step (the drive lambda U, U held in c), psi and dpsi
// mirrored, then d.u_substeps explicit steps of U, each adding its share of
// half the phase field's step. `before` holds the copy of the field being
// swept.
void thermal_time_step(State& s, Grid& before);

// The time steps of a State computed in place by the sweeps above.
class CellByCellStepper final : public Stepper {
 public:
  explicit CellByCellStepper(State& s) : s_(s) {}
  void advance(int count, const AfterStep& after_step) override;
  // The fields are the State's own, always up to date.
  void gather_written_fields(State&) const override {}
  void gather_all_fields(State&) const override {}

 private:
  State& s_;
};

// The total solute of the quadrant: the sum of c over the interior, the
// cells on a mirror plane (the first and last row and column) counted half
// and the corners a quarter, as the mirror fill makes each of them the
// centre of a cell shared with the mirror image. Summed with compensation
// (Neumaier), so that the sum itself adds no rounding of note.
double solute_total(const Grid& c, int nx, int ny);

// Nine-point isotropic Laplacian of a into b over the interior; b is cleared
// over its whole extent first. a and b must be different grids.
void nabla2(const Grid& a, Grid& b, int nx, int ny, double dx2_in);

}  // namespace dendrite
