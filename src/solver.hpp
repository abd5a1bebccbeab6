// The solidification solver: boundary fills, the initial seed, the
// anisotropy function, the explicit phase-field and solute steps, the time
// loop with tip tracking and output schedule, and a nine-point Laplacian.
//
// Both sweeps update their field in place, i outer and j inner, so a cell
// sees the new values of the cells visited before it; results depend on that
// order and on the grouping of every formula, which is kept as written.
#pragma once

#include <functional>

#include "variables.hpp"

namespace dendrite {

// Mirror fill: ghost columns and rows copy the lines next-but-one inside
// (column nx+1 := nx-1, column 0 := 2, row ny+1 := ny-1, row 0 := 2), each
// over the whole extent, so the field is symmetric about the centres of the
// first and last interior lines. Needs nx, ny >= 2.
void zero_flux(Grid& a, int nx, int ny);

// Wrap-around fill with period nx in x and ny in y. Needs nx, ny >= 1.
void periodic(Grid& a, int nx, int ny);

// Fourfold anisotropy for the direction (derx, dery), a raw difference of psi:
// atheta = 1 + eps4 cos 4theta and aptheta = -d(atheta)/dtheta. Vectors with
// |v|^4 <= 1e-8 fall back to atheta = a_s, aptheta = 0.
struct Anisotropy {
  double atheta;
  double aptheta;
  double mag_sq2;  // |v|^4
};
Anisotropy set_aniso_parameters(double derx, double dery, const Derived& d);

// Interpolation of the solute diffusivity: 1 in the liquid, 0 in the solid.
double q(double p, double partition);

// Lays out the circular seed around cell (1, 1), fills eu and c over the
// whole grid and mirrors the ghost cells.
void initial_state(State& s);

// One explicit step of psi over the interior, in place; stores the
// increments in dpsi.
void phase_field_step(State& s);

// One explicit step of c over the interior, in place, from the new psi, then
// eu recomputed from the new c and psi.
void solute_step(State& s);
void eu_recompute(State& s);

// Phase field, solute, eu and the three mirror fills: one whole time step.
void time_step(State& s);

// Interface position along the row j = 1: the first pair of cells whose psi
// values have strictly opposite signs, linearly interpolated. The last pair
// found is kept when a step finds none; before any is found the result is
// the 0/0 of the interpolation (not a number).
class TipTracker {
 public:
  // row[i] is psi(i, 1) for i = 0..nx+1.
  double track(const double* row, int nx, double dx);

 private:
  double x1_ = 0, y1_ = 0, x2_ = 0, y2_ = 0;
};

// Called after every step with the step number and the tip position.
using StepObserver = std::function<void(int step, double x_cross)>;

// How the time steps are computed: the plain cell-by-cell sweeps of this
// file, or the wavefront solver, which gives the same bits many times faster.
enum class Sweep { cell_by_cell, wavefront };

// The whole run after the parameters are read: initial state and "out_0",
// then tmax steps with one "Int_position" line each and "out_N" and
// "centre_conc_N" every file_skip steps.
void calculate(State& s, const StepObserver& observer = {}, Sweep sweep = Sweep::wavefront);

// Nine-point isotropic Laplacian of a into b over the interior; b is cleared
// over its whole extent first. a and b must be different grids.
void nabla2(const Grid& a, Grid& b, int nx, int ny, double dx2_in);

}  // namespace dendrite
