// The thermal model: a crystal growing into an undercooled pure melt, in the
// thin-interface model without interface kinetics. Lengths in W0, times in
// tau0 (the kernels work in these units; a run file may give others):
//
//   tau(n) dphi/dt = [phi - lambda U (1 - phi^2)] (1 - phi^2) + div(W(n)^2 grad phi) + (anisotropic terms)
//   dU/dt = D lap U + 1/2 dphi/dt,
//
// W(n) = W0 a(n), tau(n) = tau0 a(n)^2, a(n) = 1 + eps4 cos 4theta, and
// lambda = D tau0 / (0.6267 W0^2), so that the interface has no kinetics.
// The phase-field step is the alloy models' (model.hpp) with the drive
// lambda U in place of the solute's; U diffuses with the same D in both
// phases, in sub-steps of the phase-field step where its explicit step
// must be shorter.
#pragma once

#include <cmath>
#include <numbers>

#include "grid/grid.hpp"

namespace dendrite {

// The values of the thermal model beyond those it shares with the alloy
// models (grid, time step, anisotropy; the undercooling Delta stands in
// omega and lambda is derived).
struct ThermalParams {
  double D = 0;            // thermal diffusivity, in the run's units of length^2 / time
  double W0 = 1;           // interface width, in the run's unit of length
  double tau0 = 1;         // relaxation time, in the run's unit of time
  double seed_radius = 0;  // in the run's unit of length
  int u_substeps = 1;      // explicit steps of U per phase-field step
  int integrals_skip = 0;  // steps between lines of the integrals file
};

// lambda = D tau0 / (a2 W0^2) with a2 = 0.6267 (in double precision):
// the coupling at which the interface kinetics vanish.
inline constexpr double kA2 = 0.6267;
inline double thermal_lambda(const ThermalParams& t) { return t.D * t.tau0 / (kA2 * (t.W0 * t.W0)); }

// The diffusivity in W0^2 / tau0.
inline double scaled_diffusivity(const ThermalParams& t) { return t.D * t.tau0 / (t.W0 * t.W0); }

// The explicit U step's limit in tau0 for a grid spacing in W0: the
// five-point limit dx^2 / (4 D) in a plane, the seven-point dx^2 / (6 D) in
// a box.
inline double thermal_dt_limit(double dx_w0, const ThermalParams& t, int dimensions = 2) {
  return dx_w0 * dx_w0 / ((2.0 * dimensions) * scaled_diffusivity(t));
}

// The U sub-steps per phase-field step of dt (in tau0): the fewest whose
// step stays within 0.9 of the explicit limit; 0 where that would take more
// than kMaxSubsteps.
inline constexpr int kMaxSubsteps = 1000000;
inline int u_substeps_for(double dt_tau0, double dx_w0, const ThermalParams& t, int dimensions = 2) {
  const double steps = std::ceil(dt_tau0 / (0.9 * thermal_dt_limit(dx_w0, t, dimensions)));
  return !(steps <= kMaxSubsteps) ? 0 : steps < 1 ? 1 : static_cast<int>(steps);
}

#define DENDRITE_THERMAL_FORMULA inline __attribute__((always_inline))

// One explicit sub-step of U at a cell from its four neighbours: the
// differences across the right, left, top and bottom faces, times
// dt D / dx^2, plus its share of half the phase field's step.
template <class V>
DENDRITE_THERMAL_FORMULA V u_update_of(V u, V right, V left, V top, V bottom, V dpsi, double diffusion, double source) {
  return (u + diffusion * (((right - u) - (u - left)) + ((top - u) - (u - bottom)))) + source * dpsi;
}

// The same in a box: the z faces' differences added last.
template <class V>
DENDRITE_THERMAL_FORMULA V u_update3_of(const Star3<V>& n, V dpsi, double diffusion, double source) {
  const V u = n.centre;
  return (u + diffusion * ((((n.xp - u) - (u - n.xm)) + ((n.yp - u) - (u - n.ym))) + ((n.zp - u) - (u - n.zm)))) +
         source * dpsi;
}

// The model's free energy density at a cell: the gradient term
// 1/2 W(n)^2 |grad phi|^2 (W = a(n), grad in W0) plus
// f = -phi^2/2 + phi^4/4 + lambda U phi (1 - 2 phi^2/3 + phi^4/5).
inline double free_energy_density(double a, double grad_sq, double phi, double u, double lambda) {
  const double phi2 = phi * phi;
  const double f = -phi2 * 0.5 + phi2 * phi2 * 0.25 + lambda * u * phi * (1.0 - phi2 * (2.0 / 3.0) + phi2 * phi2 * 0.2);
  return 0.5 * (a * a) * grad_sq + f;
}

}  // namespace dendrite
