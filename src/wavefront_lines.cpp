// The line kernels of the wavefront solver. This file is compiled once per
// instruction set (see CMakeLists.txt); DENDRITE_LINES names the variant.
#include <cstring>
#include <type_traits>

#include "wavefront_lines.hpp"

#ifndef DENDRITE_LINES
#error "DENDRITE_LINES must name the variant"
#endif

namespace dendrite::DENDRITE_LINES {

namespace {

// Eight doubles handled as one value; the compiler maps the operations onto
// the widest vector registers of the target (see the target_clones below).
typedef double v8 __attribute__((vector_size(64)));
constexpr int kLanes = 8;

#define DENDRITE_INLINE inline __attribute__((always_inline))

template <class V>
DENDRITE_INLINE V load(const double* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
DENDRITE_INLINE void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// The field at cell (i + a, j + b) of the cell at offset n: in the skewed
// layout it lies 2a + b rows and a columns away.
template <class V>
DENDRITE_INLINE V neighbour(const double* f, std::ptrdiff_t n, std::ptrdiff_t stride, int a, int b) {
  return load<V>(f + n + (2 * a + b) * stride + a);
}

// x in every lane, bit for bit.
template <class V>
DENDRITE_INLINE V splat(double x) {
  if constexpr (std::is_same_v<V, double>)
    return x;
  else
    return V{x, x, x, x, x, x, x, x};
}


// Whether any or all lanes of a comparison result are true (a scalar
// comparison combined with | is an int).
DENDRITE_INLINE bool any(int m) { return m != 0; }
DENDRITE_INLINE bool all(int m) { return m != 0; }
template <class M>
DENDRITE_INLINE bool any(M m) {
  long bits = 0;
  for (int lane = 0; lane < kLanes; ++lane) bits |= m[lane];
  return bits != 0;
}
template <class M>
DENDRITE_INLINE bool all(M m) {
  long bits = -1;
  for (int lane = 0; lane < kLanes; ++lane) bits &= m[lane];
  return bits != 0;
}

// A direction (derx, dery) of psi differences and |v|^4.
template <class V>
struct Direction {
  V derx, dery, dx2, dy2, mag_sq2;
};

template <class V>
DENDRITE_INLINE Direction<V> direction(V derx, V dery) {
  const V dx2 = derx * derx;
  const V dy2 = dery * dery;
  return {derx, dery, dx2, dy2, (dx2 + dy2) * (dx2 + dy2)};
}

// atheta and aptheta of the anisotropy for a direction; a short or undefined
// direction (|v|^4 <= 1e-8, or NaN) gives a_s and 0.
template <class V>
DENDRITE_INLINE void anisotropy(const Direction<V>& v, const LineConstants& k, V& atheta, V& aptheta) {
  const V fourth = v.dx2 * v.dx2 + v.dy2 * v.dy2;
  const V at = k.a_s * (1.0 + fourth * k.epsilon / v.mag_sq2);
  const V ap = k.a_12 * v.derx * v.dery * (v.dx2 - v.dy2) / v.mag_sq2;
  const auto above = v.mag_sq2 > 1e-8;
  atheta = above ? at : splat<V>(k.a_s);
  aptheta = above ? ap : V{};
}

// The flux through a face across x (right, left) or across y (top, bottom).
template <class V>
DENDRITE_INLINE V x_flux(const Direction<V>& v, V atheta, V aptheta) {
  return (atheta * v.derx + aptheta * v.dery) * atheta;
}
template <class V>
DENDRITE_INLINE V y_flux(const Direction<V>& v, V atheta, V aptheta) {
  return (atheta * v.dery - aptheta * v.derx) * atheta;
}

// Phase-field update of the cells at offsets n.. of psi (one lane per cell).
// x / 4.0 and x * 0.25 are the same correctly rounded value. Where every
// direction of every lane is below the threshold of the anisotropy, its
// fall-back values are used without forming the quotients they replace.
template <class V>
DENDRITE_INLINE void phase_cells(double* psi, const double* eu, double* dpsi, std::ptrdiff_t n,
                                 const LineConstants& k) {
  const std::ptrdiff_t s = k.stride;
  const V c = neighbour<V>(psi, n, s, 0, 0), r = neighbour<V>(psi, n, s, 1, 0), l = neighbour<V>(psi, n, s, -1, 0);
  const V t = neighbour<V>(psi, n, s, 0, 1), b = neighbour<V>(psi, n, s, 0, -1);
  const V rt = neighbour<V>(psi, n, s, 1, 1), rb = neighbour<V>(psi, n, s, 1, -1);
  const V lt = neighbour<V>(psi, n, s, -1, 1), lb = neighbour<V>(psi, n, s, -1, -1);
  const V cipjp = (rt + t + c + r) * 0.25;
  const V cipjm = (r + c + b + rb) * 0.25;
  const V cimjp = (t + lt + l + c) * 0.25;
  const V cimjm = (c + l + lb + b) * 0.25;

  const Direction<V> right = direction(r - c, cipjp - cipjm);
  const Direction<V> left = direction(c - l, cimjp - cimjm);
  const Direction<V> top = direction(cipjp - cimjp, t - c);
  const Direction<V> bottom = direction(cipjm - cimjm, c - b);
  const Direction<V> centre = direction(r - l, t - b);

  V jr, jl, jt, jb, factor;
  if (any((right.mag_sq2 > 1e-8) | (left.mag_sq2 > 1e-8) | (top.mag_sq2 > 1e-8) | (bottom.mag_sq2 > 1e-8) |
          (centre.mag_sq2 > 1e-8))) {
    V at, ap;
    anisotropy(right, k, at, ap);
    jr = x_flux(right, at, ap);
    anisotropy(left, k, at, ap);
    jl = x_flux(left, at, ap);
    anisotropy(top, k, at, ap);
    jt = y_flux(top, at, ap);
    anisotropy(bottom, k, at, ap);
    jb = y_flux(bottom, at, ap);
    V a_c;
    anisotropy(centre, k, a_c, ap);
    factor = k.dt / (a_c * a_c);
  } else {
    const V at = splat<V>(k.a_s), ap = V{};
    jr = x_flux(right, at, ap);
    jl = x_flux(left, at, ap);
    jt = y_flux(top, at, ap);
    jb = y_flux(bottom, at, ap);
    factor = splat<V>(k.dt_over_as2);
  }

  const V one_minus_sq = 1.0 - c * c;
  const V rate = ((jr - jl) + (jt - jb)) * k.dx2_in + c - c * (c * c) -
                 k.coupling * (load<V>(eu + n) - 1.0) * (one_minus_sq * one_minus_sq);
  const V d = factor * rate;
  store(dpsi + n, d);
  store(psi + n, c + d);
}

// Diffusion and anti-trapping flux through one face from the lower cell L to
// the upper cell U. The anti-trapping flux is a signed zero or a NaN, so its
// division by sqrt(mag) > 1e-4 (finite or infinite) returns it unchanged.
template <class V>
DENDRITE_INLINE void solute_face(V psi_u, V psi_l, V c_u, V c_l, V eu_u, V eu_l, V dpsi_u, V dpsi_l, V derx, V dery,
                                 V normal, const LineConstants& k, V& flux, V& anti) {
  const V mag = derx * derx + dery * dery;
  const V p_f = (psi_u + psi_l) * 0.5;
  const V eu_sum = eu_u + eu_l;
  // q of a face between pure phases is one of two constants.
  const auto liquid = p_f == -1.0;
  V q;
  if (!all(liquid | (p_f == 1.0)))
    q = (1.0 - p_f) / ((1.0 + k.partition) - (1.0 - k.partition) * p_f);
  else
    q = liquid ? splat<V>(k.q_liquid) : splat<V>(k.q_solid);
  const V numerator = q * ((c_u + c_l) * k.d_bar) * (eu_u - eu_l);
  // Where eu is equal on both sides the numerator is a signed zero (or a
  // NaN), and dividing it by a finite nonzero eu_sum gives the same bits as
  // multiplying by it.
  if (all((eu_u == eu_l) & (eu_sum != 0.0) & (eu_sum - eu_sum == 0.0)))
    flux = -(numerator * eu_sum);
  else
    flux = -numerator / eu_sum;
  const V product = k.anti * eu_sum * (dpsi_u + dpsi_l) * normal;
  anti = mag > 1e-8 ? product : V{};
}

template <class V>
DENDRITE_INLINE void solute_cells(const double* psi, double* c, const double* eu, const double* dpsi, std::ptrdiff_t n,
                                  const LineConstants& k) {
  const std::ptrdiff_t s = k.stride;
#define field(f, a, b) neighbour<V>(f, n, s, a, b)
#define pf(a, b) neighbour<V>(psi, n, s, a, b)
  const V pc = pf(0, 0), pr = pf(1, 0), pl = pf(-1, 0), pt = pf(0, 1), pb = pf(0, -1);
  const V cipjp = (pf(1, 1) + pt + pc + pr) * 0.25;
  const V cipjm = (pr + pc + pb + pf(1, -1)) * 0.25;
  const V cimjp = (pt + pf(-1, 1) + pl + pc) * 0.25;
  const V cimjm = (pc + pl + pf(-1, -1) + pb) * 0.25;

  const V cc = field(c, 0, 0), euc = field(eu, 0, 0), dc = field(dpsi, 0, 0);
  V jr, jl, jt, jb, jr_a, jl_a, jt_a, jb_a;
  V derx = pr - pc;
  solute_face(pr, pc, field(c, 1, 0), cc, field(eu, 1, 0), euc, field(dpsi, 1, 0), dc, derx, cipjp - cipjm, derx, k,
              jr, jr_a);
  derx = pc - pl;
  solute_face(pc, pl, cc, field(c, -1, 0), euc, field(eu, -1, 0), dc, field(dpsi, -1, 0), derx, cimjp - cimjm, derx, k,
              jl, jl_a);
  V dery = pt - pc;
  solute_face(pt, pc, field(c, 0, 1), cc, field(eu, 0, 1), euc, field(dpsi, 0, 1), dc, cipjp - cimjp, dery, dery, k,
              jt, jt_a);
  dery = pc - pb;
  solute_face(pc, pb, cc, field(c, 0, -1), euc, field(eu, 0, -1), dc, field(dpsi, 0, -1), cipjm - cimjm, dery, dery, k,
              jb, jb_a);
  store(c + n, (cc - k.dt_dx2_in * ((jr - jl) + (jt - jb))) - ((jr_a - jl_a) + (jt_a - jb_a)) * k.dx_in);
#undef field
#undef pf
}

template <class V>
DENDRITE_INLINE void eu_cells(const double* psi, const double* c, double* eu, std::ptrdiff_t n, const LineConstants& k) {
  const V cc = load<V>(c + n);
  store(eu + n, (cc + cc) / ((k.partition + 1.0) - (1.0 - k.partition) * load<V>(psi + n)));
}

// Cells n_first..n_last of one line, eight at a time and the rest singly.
void phase_line(double* psi, const double* eu, double* dpsi, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
                const LineConstants& k) {
  std::ptrdiff_t n = n_first;
  for (; n + kLanes - 1 <= n_last; n += kLanes) phase_cells<v8>(psi, eu, dpsi, n, k);
  for (; n <= n_last; ++n) phase_cells<double>(psi, eu, dpsi, n, k);
}

void solute_line(const double* psi, double* c, const double* eu, const double* dpsi, std::ptrdiff_t n_first,
                 std::ptrdiff_t n_last, const LineConstants& k) {
  std::ptrdiff_t n = n_first;
  for (; n + kLanes - 1 <= n_last; n += kLanes) solute_cells<v8>(psi, c, eu, dpsi, n, k);
  for (; n <= n_last; ++n) solute_cells<double>(psi, c, eu, dpsi, n, k);
}

void eu_line(const double* psi, const double* c, double* eu, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
             const LineConstants& k) {
  std::ptrdiff_t n = n_first;
  for (; n + kLanes - 1 <= n_last; n += kLanes) eu_cells<v8>(psi, c, eu, n, k);
  for (; n <= n_last; ++n) eu_cells<double>(psi, c, eu, n, k);
}

}  // namespace

LineKernels kernels() { return {phase_line, solute_line, eu_line}; }

}  // namespace dendrite::DENDRITE_LINES
