// The formulas of the thin-interface phase-field model that both steppers
// share: the fourfold anisotropy, the face fluxes of the phase field, the
// interpolation q of the solute diffusivity, the relation between c, e^u and
// psi, and the thresholds below which a direction is too short to trust.
//
// The formulas are templates over the value type, so that the plain sweeps
// use them on doubles and the wavefront kernels on vectors of lanes, with the
// same grouping and therefore the same bits.
#pragma once

#include <cmath>
#include <numbers>
#include <string>
#include <type_traits>

#include "models/thermal.hpp"
#include "setup/variables.hpp"

namespace dendrite {

// Constants derived once from the parameters and the model; nothing else
// computes them.
struct Derived {
  double dx2_in = 0;              // 1/dx^2
  double dx_in = 0;               // 1/dx
  double d_bar = 0;               // solute diffusivity, lambda * 0.6267
  double a_s = 0;                 // 1 - 3 epsilon_4
  double epsilon = 0;             // 4 epsilon_4 / a_s
  double a_12 = 0;                // 4 a_s epsilon
  double coupling = 0;            // lambda / (1 - partition): phase field to solute
  double anti_trapping = 0;       // (1 - partition) A: factor of the anti-trapping flux
  double dt_dx2_in = 0;           // dt dx2_in: factor of the solute flux divergence
  bool relaxation_by_eu = false;  // the phase-field step divided by e^u (tau proportional to e^u)
  double phase_dt = 0;            // the phase-field step's dt, in tau0 (the alloy models: dt)
  // The thermal model's U sub-steps: their number, dt D / dx^2 of one, and
  // the share 1/2 / u_substeps of the phase field's step each adds.
  int u_substeps = 0;
  double u_diffusion = 0;
  double u_source = 0;
};

// The thermal model's constants come from `thermal` as well; the other
// models ignore it.
Derived derive_constants(const Params& p, Model model, const ThermalParams& thermal = {});

// The scales of the sharp-interface problem in the program's units (lengths
// in W, times in tau): the capillary length d0 = a1 W / lambda with
// a1 = 5 sqrt(2) / 8, and the solute diffusivity D = 0.6267 lambda (d_bar).
inline constexpr double kA1 = 5 * std::numbers::sqrt2 / 8;
inline double capillary_length(const Params& p) { return kA1 / p.lambda; }

// The eleven values, the model and its scales (d0, D) as one JSON object;
// for the thermal model its own values too, and its scales in the run's units.
std::string parameters_json(const Params& p, Model model, const ThermalParams& thermal = {});

// The thermal model's own values as a JSON object.
std::string thermal_json(const ThermalParams& thermal);

// |v|^4 of a direction vector (raw differences of psi) at or below which the
// anisotropy falls back to atheta = a_s, aptheta = 0: the direction of so
// small a gradient is noise.
inline constexpr double kAnisotropyFloor = 1e-8;

// |v|^2 of a face's direction vector at or below which the face carries no
// anti-trapping flux (and sqrt(|v|^2), its divisor, is not formed).
inline constexpr double kAntiTrappingFloor = 1e-8;

// Coefficient A of the anti-trapping current in the solute flux. In the
// specified model it is a negative zero: the flux is evaluated at every face
// but never changes c. With the current switched on it is -1/(8 sqrt 2): the
// current of the thin-interface model is j_at = -(1/(2 sqrt 2)) W (1 - k)
// e^u (d psi/dt) grad psi/|grad psi| with W = 1; the face flux carries dt j_at
// (it is scaled by dx_in alone), and its face values of e^u and of the
// increment of psi are half the sums that it multiplies, so
// A = -(1/(2 sqrt 2)) / 4. sqrt(2) / 16 is exact to the last bit, as a
// division by 16 only changes the exponent.
inline constexpr double kAntiTrappingCoefficient = -0.0;
inline constexpr double kQuantitativeAntiTrappingCoefficient = -std::numbers::sqrt2 / 16.0;

constexpr double anti_trapping_coefficient(Model model) {
  return model != Model::specified ? kQuantitativeAntiTrappingCoefficient : kAntiTrappingCoefficient;
}

// Whether the relaxation time of the phase field follows the solute, tau
// proportional to 1 + (1 - k) U = e^u (--tau-exp-u): the phase-field step is
// then divided by the cell's e^u after the rest of it is formed. The
// quantitative model keeps tau constant by default: on the published
// isothermal dendrite (Omega 0.55, eps4 0.02, k 0.15) its speeds at
// d0/W = 0.277 and 0.544 agree within 1.4 % on the finer grids and follow the
// published curve, while with tau proportional to e^u they lie 5-18 % above
// it and 8-9 % apart. The specified model keeps tau constant too.
constexpr bool relaxation_follows_solute(Model model) { return model == Model::anti_trapping_tau_eu; }

// Whether a time step's sweeps read only the values from before them (the
// phase field the old psi, the solute the old c), with psi and dpsi mirrored
// between the two: the quantitative model's scheme, in which no result
// depends on the order of the cells and the solute is conserved to
// rounding. The specified model keeps its in-place sweeps.
constexpr bool sweeps_from_old_values(Model model) { return model != Model::specified; }

// Result of the anisotropy function for one direction: A = atheta =
// 1 + eps4 cos 4theta, B = aptheta = -dA/dtheta, and |v|^4.
template <class V>
struct AnisotropyOf {
  V atheta;
  V aptheta;
  V mag_sq2;
};
using Anisotropy = AnisotropyOf<double>;

// The formulas that the cell-by-cell sweeps call on doubles and the line
// kernels on vectors are inlined into the kernels whatever their size.
#define DENDRITE_FORMULA inline __attribute__((always_inline))

// The nine values of psi around a cell: the centre, its four faces'
// neighbours and its four diagonal ones.
template <class V>
struct Neighbourhood {
  V centre, right, left, top, bottom, right_top, right_bottom, left_top, left_bottom;
};

// The averages of psi at the four corners (i +- 1/2, j +- 1/2) of a cell,
// each the sum of its four cells taken up-right, up-left, down-left,
// down-right of the corner, times 0.25 (the same correctly rounded value as
// the division by 4).
template <class V>
struct CornersOf {
  V cipjp, cipjm, cimjp, cimjm;
};

template <class V>
DENDRITE_FORMULA CornersOf<V> corners(const Neighbourhood<V>& psi) {
  return {(psi.right_top + psi.top + psi.centre + psi.right) * 0.25,
          (psi.right + psi.centre + psi.bottom + psi.right_bottom) * 0.25,
          (psi.top + psi.left_top + psi.left + psi.centre) * 0.25,
          (psi.centre + psi.left + psi.left_bottom + psi.bottom) * 0.25};
}

// A direction (derx, dery), a raw difference of psi, with its squares and |v|^4.
template <class V>
struct DirectionOf {
  V derx, dery, dx2, dy2, mag_sq2;
};

template <class V>
DENDRITE_FORMULA DirectionOf<V> direction(V derx, V dery) {
  const V dx2 = derx * derx;
  const V dy2 = dery * dery;
  return {derx, dery, dx2, dy2, (dx2 + dy2) * (dx2 + dy2)};
}

// Fourfold anisotropy of a direction: atheta = a_s (1 + epsilon (dx^4 +
// dy^4) / |v|^4), aptheta = a_12 dx dy (dx^2 - dy^2) / |v|^4. A direction
// with |v|^4 <= kAnisotropyFloor (or NaN) gives atheta = a_s, aptheta = 0;
// in a vector the quotients formed for it are discarded (a select, lane by
// lane).
template <class V>
DENDRITE_FORMULA AnisotropyOf<V> anisotropy(const DirectionOf<V>& v, const Derived& d) {
  // One cell at a time (the plain sweeps), a direction below the floor skips
  // the two divisions; the select below gives it the same values.
  if constexpr (std::is_same_v<V, double>)
    if (!(v.mag_sq2 > kAnisotropyFloor)) return {d.a_s, 0.0, v.mag_sq2};
  const V fourth = v.dx2 * v.dx2 + v.dy2 * v.dy2;
  const V atheta = d.a_s * (1.0 + fourth * d.epsilon / v.mag_sq2);
  const V aptheta = d.a_12 * v.derx * v.dery * (v.dx2 - v.dy2) / v.mag_sq2;
  const auto above = v.mag_sq2 > kAnisotropyFloor;
  return {above ? atheta : d.a_s, above ? aptheta : 0.0, v.mag_sq2};
}

inline Anisotropy set_aniso_parameters(double derx, double dery, const Derived& d) {
  return anisotropy(direction(derx, dery), d);
}

// Phase-field flux A (A grad psi + B rot grad psi) through a face across x
// (right, left) or across y (top, bottom), from the face's direction vector.
template <class V>
DENDRITE_FORMULA V x_flux(V derx, V dery, const AnisotropyOf<V>& a) {
  return (a.atheta * derx + a.aptheta * dery) * a.atheta;
}
template <class V>
DENDRITE_FORMULA V y_flux(V derx, V dery, const AnisotropyOf<V>& a) {
  return (a.atheta * dery - a.aptheta * derx) * a.atheta;
}

// Interpolation of the solute diffusivity at a face of mean phase p: 1 in the
// liquid, 0 in the solid. Its denominator is that of the solute relation.
template <class V>
V q(V p, double partition) {
  return (1.0 - p) / ((1.0 + partition) - (1.0 - partition) * p);
}

// e^u from c and psi, inverting c = e^u ((1 + k) - (1 - k) psi) / 2.
template <class V>
V eu_of(V c, V psi, double partition) {
  return (c + c) / ((partition + 1.0) - (1.0 - partition) * psi);
}

// Solute diffusion flux through a face from the lower cell L to the upper
// cell U, with q of the face: 2 (eu_U - eu_L) / (eu_U + eu_L) stands for the
// difference of u, (c_U + c_L) / 2 for the face's concentration.
template <class V>
V diffusion_flux(V q_face, V c_u, V c_l, V eu_u, V eu_l, double d_bar) {
  return -(q_face * ((c_u + c_l) * d_bar) * (eu_u - eu_l)) / (eu_u + eu_l);
}

// Largest time steps for which the explicit steps stay stable, from the 2-D
// five-point limit dt <= dx^2 / (4 D). The phase field relaxes with
// diffusivity A_face^2 / A_centre^2, at most ((1 + eps4) / (1 - eps4))^2 over
// the anisotropy's range; the solute diffuses with d_bar at most (q <= 1).
inline double phase_field_dt_limit(const Params& p) {
  const double ratio = (1.0 + std::fabs(p.epsilon_4)) / (1.0 - std::fabs(p.epsilon_4));
  return p.dx * p.dx / (4.0 * ratio * ratio);
}
inline double solute_dt_limit(const Params& p, const Derived& d) { return p.dx * p.dx / (4.0 * d.d_bar); }

// The two fluxes through one face of the solute step: diffusion down the
// gradient of u, and the anti-trapping current.
template <class V>
struct FaceFluxOf {
  V diffusion;
  V anti_trapping;
};
using FaceFlux = FaceFluxOf<double>;

// The phase field's rate before its relaxation time: the divergence of the
// four face fluxes (right minus left plus top minus bottom, over dx^2), the
// double well, and the coupling to the solute, drive = coupling (e^u - 1).
template <class V>
DENDRITE_FORMULA V phase_rate(V jr, V jl, V jt, V jb, V psi, V drive, double dx2_in) {
  const V one_minus_sq = 1.0 - psi * psi;
  return ((jr - jl) + (jt - jb)) * dx2_in + psi - psi * (psi * psi) - drive * (one_minus_sq * one_minus_sq);
}

// The step of psi at a cell before any relaxation factor of the model: the
// fluxes through its four faces, each with the anisotropy of the face's own
// direction (x faces from the difference across them and the corners'
// difference along them, y faces the other way round), the rate with the
// drive, over the relaxation time a_c^2 of the cell's central direction.
template <class V>
DENDRITE_FORMULA V phase_step_of(const Neighbourhood<V>& n, V drive, const Derived& d) {
  const auto [cipjp, cipjm, cimjp, cimjm] = corners(n);
  auto aniso = [&](V derx, V dery) { return anisotropy(direction(derx, dery), d); };
  auto x_face = [&](V derx, V dery) { return x_flux(derx, dery, aniso(derx, dery)); };
  auto y_face = [&](V derx, V dery) { return y_flux(derx, dery, aniso(derx, dery)); };
  const V jr = x_face(n.right - n.centre, cipjp - cipjm);
  const V jl = x_face(n.centre - n.left, cimjp - cimjm);
  const V jt = y_face(cipjp - cimjp, n.top - n.centre);
  const V jb = y_face(cipjm - cimjm, n.centre - n.bottom);
  const V a_c = aniso(n.right - n.left, n.top - n.bottom).atheta;
  const V rate = phase_rate(jr, jl, jt, jb, n.centre, drive, d.dx2_in);
  return (d.phase_dt / (a_c * a_c)) * rate;
}

// The anti-trapping current through a face before its division by the
// length of the gradient of psi there: the coefficient times the sums of
// e^u and of the step of psi on the face's two cells, times the gradient's
// component along the face's axis.
template <class V>
DENDRITE_FORMULA V anti_trapping_numerator(double coefficient, V eu_u, V eu_l, V dpsi_u, V dpsi_l, V normal) {
  return coefficient * (eu_u + eu_l) * (dpsi_u + dpsi_l) * normal;
}

// The new c of a cell from the fluxes through its right, left, top and
// bottom faces: diffusion over dx^2 times dt, the anti-trapping current over dx.
template <class V>
DENDRITE_FORMULA V solute_update_of(V c, const FaceFluxOf<V>& r, const FaceFluxOf<V>& l, const FaceFluxOf<V>& t,
                                    const FaceFluxOf<V>& b, double dt_dx2_in, double dx_in) {
  return (c - dt_dx2_in * ((r.diffusion - l.diffusion) + (t.diffusion - b.diffusion))) -
         ((r.anti_trapping - l.anti_trapping) + (t.anti_trapping - b.anti_trapping)) * dx_in;
}

}  // namespace dendrite
