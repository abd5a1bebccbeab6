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
#include <cstddef>
#include <numbers>
#include <string>
#include <type_traits>

#include "models/directional.hpp"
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
// for the thermal model its own values too, and its scales in the run's
// units; a directional run's values.
std::string parameters_json(const Params& p, Model model, const ThermalParams& thermal = {},
                            const Directional& directional = {});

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
//
// In a box the seven-point limit is dx^2 / (6 D), and a(n) ranges from
// 1 - 5 eps4 / 3 (along <111>) to 1 + eps4 (along <100>).
inline double face_neighbours(const Params& p) { return p.three_dimensional() ? 6.0 : 4.0; }
inline double phase_field_dt_limit(const Params& p) {
  const double e = std::fabs(p.epsilon_4);
  const double ratio = p.three_dimensional() ? (1.0 + e) / (1.0 - e * (5.0 / 3.0)) : (1.0 + e) / (1.0 - e);
  return p.dx * p.dx / (face_neighbours(p) * ratio * ratio);
}
inline double solute_dt_limit(const Params& p, const Derived& d) {
  return p.dx * p.dx / (face_neighbours(p) * d.d_bar);
}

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

// ---------------------------------------------------------------------------
// The same formulas in a box. a(n) = 1 - 3 eps4 + 4 eps4 sum_j n_j^4 =
// a_s (1 + epsilon sum_j n_j^4), and the flux through a face across axis i
// is a [a d_i psi + |grad psi|^2 da/d(d_i psi)], where
// |grad psi|^2 da/d(d_i psi) = a_12 d_i sum_j d_j^2 (d_i^2 - d_j^2) / |v|^4
// = sum_j T_ij d_j with T_ij = a_12 d_i d_j (d_i^2 - d_j^2) / |v|^4 = -T_ji.
// Every formula is the plane's with the z terms added last: where psi does
// not vary along z those terms are zeros, and the results are the plane's,
// bit for bit.

// The nineteen values of psi around a cell of a box: the centre, its six
// faces' neighbours and the twelve that share an edge with it, named by
// their offsets along x, y and z (p: +1, m: -1).
template <class V>
struct Neighbourhood3 {
  V centre, xp, xm, yp, ym, zp, zm;
  V xpyp, xpym, xmyp, xmym;
  V xpzp, xpzm, xmzp, xmzm;
  V ypzp, ypzm, ymzp, ymzm;
};

// The averages of psi at the twelve edges around a cell, four in each of
// the planes xy, xz and yz through it; each is the corners() of the plane,
// the first axis in place of x and the second in place of y (so the xy
// edges are the plane's corners with the same sums).
template <class V>
struct EdgesOf {
  CornersOf<V> xy, xz, yz;
};

template <class V>
DENDRITE_FORMULA CornersOf<V> corners_of_plane(V c, V ap, V am, V bp, V bm, V apbp, V apbm, V ambp, V ambm) {
  return corners(Neighbourhood<V>{c, ap, am, bp, bm, apbp, apbm, ambp, ambm});
}

template <class V>
DENDRITE_FORMULA EdgesOf<V> edges(const Neighbourhood3<V>& n) {
  return {corners_of_plane(n.centre, n.xp, n.xm, n.yp, n.ym, n.xpyp, n.xpym, n.xmyp, n.xmym),
          corners_of_plane(n.centre, n.xp, n.xm, n.zp, n.zm, n.xpzp, n.xpzm, n.xmzp, n.xmzm),
          corners_of_plane(n.centre, n.yp, n.ym, n.zp, n.zm, n.ypzp, n.ypzm, n.ymzp, n.ymzm)};
}

// A direction (derx, dery, derz), a raw difference of psi, with its squares
// and |v|^4.
template <class V>
struct Direction3Of {
  V derx, dery, derz, dx2, dy2, dz2, mag_sq2;
};

template <class V>
DENDRITE_FORMULA Direction3Of<V> direction(V derx, V dery, V derz) {
  const V dx2 = derx * derx;
  const V dy2 = dery * dery;
  const V dz2 = derz * derz;
  const V mag = (dx2 + dy2) + dz2;
  return {derx, dery, derz, dx2, dy2, dz2, mag * mag};
}

// Whether any lane of a comparison's result is true (a comparison of
// doubles gives a bool).
template <class M>
DENDRITE_FORMULA bool any_lane(M m) {
  if constexpr (std::is_same_v<M, bool>) {
    return m;
  } else {
    bool any = false;
    for (std::size_t lane = 0; lane < sizeof m / sizeof m[0]; ++lane) any |= m[lane] != 0;
    return any;
  }
}

// a(n) and the three T_ij of a direction; below the floor a_s and zeros.
template <class V>
struct Anisotropy3Of {
  V atheta, t_xy, t_xz, t_yz;
};

template <class V>
DENDRITE_FORMULA Anisotropy3Of<V> anisotropy(const Direction3Of<V>& v, const Derived& d) {
  // A direction below the floor (in every lane of a vector) skips the
  // divisions; the selects below give it the same values.
  const auto above = v.mag_sq2 > kAnisotropyFloor;
  if (!any_lane(above)) return {V{} + d.a_s, V{}, V{}, V{}};
  const V fourth = (v.dx2 * v.dx2 + v.dy2 * v.dy2) + v.dz2 * v.dz2;
  const V atheta = d.a_s * (1.0 + fourth * d.epsilon / v.mag_sq2);
  const auto pair = [&](V da, V db, V da2, V db2) { return d.a_12 * da * db * (da2 - db2) / v.mag_sq2; };
  const V t_xy = pair(v.derx, v.dery, v.dx2, v.dy2);
  const V t_xz = pair(v.derx, v.derz, v.dx2, v.dz2);
  const V t_yz = pair(v.dery, v.derz, v.dy2, v.dz2);
  if constexpr (std::is_same_v<V, double>) return {atheta, t_xy, t_xz, t_yz};
  return {above ? atheta : d.a_s, above ? t_xy : 0.0, above ? t_xz : 0.0, above ? t_yz : 0.0};
}

// The fluxes through faces across x, y and z.
template <class V>
DENDRITE_FORMULA V x_flux(const Direction3Of<V>& v, const Anisotropy3Of<V>& a) {
  return ((a.atheta * v.derx + a.t_xy * v.dery) + a.t_xz * v.derz) * a.atheta;
}
template <class V>
DENDRITE_FORMULA V y_flux(const Direction3Of<V>& v, const Anisotropy3Of<V>& a) {
  return ((a.atheta * v.dery - a.t_xy * v.derx) + a.t_yz * v.derz) * a.atheta;
}
template <class V>
DENDRITE_FORMULA V z_flux(const Direction3Of<V>& v, const Anisotropy3Of<V>& a) {
  return ((a.atheta * v.derz - a.t_xz * v.derx) - a.t_yz * v.dery) * a.atheta;
}

// The directions of a cell's six faces, from the differences across them and
// the edge averages' differences along them, and of its centre.
template <class V>
struct FaceDirections3 {
  Direction3Of<V> right, left, top, bottom, front, back, centre;
};

template <class V>
DENDRITE_FORMULA FaceDirections3<V> face_directions(const Neighbourhood3<V>& n) {
  const auto [xy, xz, yz] = edges(n);
  return {direction(n.xp - n.centre, xy.cipjp - xy.cipjm, xz.cipjp - xz.cipjm),
          direction(n.centre - n.xm, xy.cimjp - xy.cimjm, xz.cimjp - xz.cimjm),
          direction(xy.cipjp - xy.cimjp, n.yp - n.centre, yz.cipjp - yz.cipjm),
          direction(xy.cipjm - xy.cimjm, n.centre - n.ym, yz.cimjp - yz.cimjm),
          direction(xz.cipjp - xz.cimjp, yz.cipjp - yz.cimjp, n.zp - n.centre),
          direction(xz.cipjm - xz.cimjm, yz.cipjm - yz.cimjm, n.centre - n.zm),
          direction(n.xp - n.xm, n.yp - n.ym, n.zp - n.zm)};
}

// The phase field's rate in a box: the plane's with the z faces' difference
// added to the divergence last.
template <class V>
DENDRITE_FORMULA V phase_rate3(V jr, V jl, V jt, V jb, V jf, V jk, V psi, V drive, double dx2_in) {
  const V one_minus_sq = 1.0 - psi * psi;
  return (((jr - jl) + (jt - jb)) + (jf - jk)) * dx2_in + psi - psi * (psi * psi) -
         drive * (one_minus_sq * one_minus_sq);
}

// The step of psi at a cell of a box before any relaxation factor of the
// model, as phase_step_of in a plane.
template <class V>
DENDRITE_FORMULA V phase_step3_of(const Neighbourhood3<V>& n, V drive, const Derived& d) {
  const FaceDirections3<V> f = face_directions(n);
  const auto aniso = [&](const Direction3Of<V>& v) { return anisotropy(v, d); };
  const V jr = x_flux(f.right, aniso(f.right));
  const V jl = x_flux(f.left, aniso(f.left));
  const V jt = y_flux(f.top, aniso(f.top));
  const V jb = y_flux(f.bottom, aniso(f.bottom));
  const V jf = z_flux(f.front, aniso(f.front));
  const V jk = z_flux(f.back, aniso(f.back));
  const V a_c = aniso(f.centre).atheta;
  const V rate = phase_rate3(jr, jl, jt, jb, jf, jk, n.centre, drive, d.dx2_in);
  return (d.phase_dt / (a_c * a_c)) * rate;
}

// The new c of a cell of a box from the fluxes through its six faces.
template <class V>
DENDRITE_FORMULA V solute_update3_of(V c, const FaceFluxOf<V>& r, const FaceFluxOf<V>& l, const FaceFluxOf<V>& t,
                                     const FaceFluxOf<V>& b, const FaceFluxOf<V>& f, const FaceFluxOf<V>& k,
                                     double dt_dx2_in, double dx_in) {
  return (c - dt_dx2_in * (((r.diffusion - l.diffusion) + (t.diffusion - b.diffusion)) + (f.diffusion - k.diffusion))) -
         (((r.anti_trapping - l.anti_trapping) + (t.anti_trapping - b.anti_trapping)) +
          (f.anti_trapping - k.anti_trapping)) *
             dx_in;
}

// The two fluxes through a face of a box from the lower cell (l) to the
// upper one (u), with the face's direction v and the component of v along
// the face's axis (normal); as the plane's solute sweep forms them. `root`
// is the correctly rounded square root of a V.
template <class V, class Root>
DENDRITE_FORMULA FaceFluxOf<V> face_flux3(V psi_u, V psi_l, V c_u, V c_l, V eu_u, V eu_l, V dpsi_u, V dpsi_l,
                                          const Direction3Of<V>& v, V normal, const Derived& d, double partition,
                                          const Root& root) {
  const V mag = (v.dx2 + v.dy2) + v.dz2;
  const V q_face = q((psi_u + psi_l) * 0.5, partition);
  const V diffusion = diffusion_flux(q_face, c_u, c_l, eu_u, eu_l, d.d_bar);
  // A face below the floor (in every lane of a vector) carries none; else
  // every lane's quotient, the lanes at or below the floor discarded.
  const auto above = mag > kAntiTrappingFloor;
  if (!any_lane(above)) return {diffusion, V{}};
  const V anti = anti_trapping_numerator(d.anti_trapping, eu_u, eu_l, dpsi_u, dpsi_l, normal) / root(mag);
  if constexpr (std::is_same_v<V, double>) return {diffusion, anti};
  return {diffusion, above ? anti : 0.0};
}

// The new c of a cell of a box from psi around it and c, e^u and the phase
// field's step at it and its six neighbours.
template <class V, class Root>
DENDRITE_FORMULA V solute_step3_of(const Neighbourhood3<V>& psi, const Star3<V>& c, const Star3<V>& eu,
                                   const Star3<V>& dpsi, const Derived& d, double partition, const Root& root) {
  const FaceDirections3<V> f = face_directions(psi);
  const auto upper = [&](V psi_u, V c_u, V eu_u, V dpsi_u, const Direction3Of<V>& v, V normal) {
    return face_flux3(psi_u, psi.centre, c_u, c.centre, eu_u, eu.centre, dpsi_u, dpsi.centre, v, normal, d, partition,
                      root);
  };
  const auto lower = [&](V psi_l, V c_l, V eu_l, V dpsi_l, const Direction3Of<V>& v, V normal) {
    return face_flux3(psi.centre, psi_l, c.centre, c_l, eu.centre, eu_l, dpsi.centre, dpsi_l, v, normal, d, partition,
                      root);
  };
  const FaceFluxOf<V> r = upper(psi.xp, c.xp, eu.xp, dpsi.xp, f.right, f.right.derx);
  const FaceFluxOf<V> l = lower(psi.xm, c.xm, eu.xm, dpsi.xm, f.left, f.left.derx);
  const FaceFluxOf<V> t = upper(psi.yp, c.yp, eu.yp, dpsi.yp, f.top, f.top.dery);
  const FaceFluxOf<V> b = lower(psi.ym, c.ym, eu.ym, dpsi.ym, f.bottom, f.bottom.dery);
  const FaceFluxOf<V> fr = upper(psi.zp, c.zp, eu.zp, dpsi.zp, f.front, f.front.derz);
  const FaceFluxOf<V> bk = lower(psi.zm, c.zm, eu.zm, dpsi.zm, f.back, f.back.derz);
  return solute_update3_of(c.centre, r, l, t, b, fr, bk, d.dt_dx2_in, d.dx_in);
}

// The same where psi is one pure phase around the cell: every direction is
// zero, no face carries an anti-trapping current, and every face's q is
// q_face = q(the phase); the bits of solute_step3_of.
template <class V>
DENDRITE_FORMULA V solute_step3_in_pure_phase(const Star3<V>& c, const Star3<V>& eu, V q_face, const Derived& d) {
  const auto face = [&](V c_u, V c_l, V eu_u, V eu_l) {
    return FaceFluxOf<V>{diffusion_flux(q_face, c_u, c_l, eu_u, eu_l, d.d_bar), V{}};
  };
  return solute_update3_of(c.centre, face(c.xp, c.centre, eu.xp, eu.centre), face(c.centre, c.xm, eu.centre, eu.xm),
                           face(c.yp, c.centre, eu.yp, eu.centre), face(c.centre, c.ym, eu.centre, eu.ym),
                           face(c.zp, c.centre, eu.zp, eu.centre), face(c.centre, c.zm, eu.centre, eu.zm), d.dt_dx2_in,
                           d.dx_in);
}

}  // namespace dendrite
