// The line kernels of the wavefront solver. This file is compiled once per
// instruction set (see CMakeLists.txt); DENDRITE_LINES names the variant.
#include <cstring>
#include <type_traits>

#include <immintrin.h>

#include "wavefront_lines.hpp"

#ifndef DENDRITE_LINES
#error "DENDRITE_LINES must name the variant"
#endif

namespace dendrite::DENDRITE_LINES {

namespace {

// Eight doubles handled as one value; the compiler maps the operations onto
// the widest vector registers of the instruction set this copy is built for.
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

// A lane mask as bits, one per lane (the reduction that a plain loop over the
// lanes leaves to scalar code).
template <class M>
DENDRITE_INLINE unsigned lane_bits(M m) {
#if defined(__AVX512F__)
  __m512i v;
  std::memcpy(&v, &m, sizeof v);
  return _mm512_test_epi64_mask(v, v);
#elif defined(__AVX__)
  __m256d lo, hi;
  std::memcpy(&lo, &m, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&m) + 32, sizeof hi);
  return static_cast<unsigned>(_mm256_movemask_pd(lo) | (_mm256_movemask_pd(hi) << 4));
#else
  __m128d q[4];
  std::memcpy(q, &m, sizeof q);
  return static_cast<unsigned>(_mm_movemask_pd(q[0]) | (_mm_movemask_pd(q[1]) << 2) | (_mm_movemask_pd(q[2]) << 4) |
                               (_mm_movemask_pd(q[3]) << 6));
#endif
}
// Whether any or all lanes of a comparison result are true (a scalar
// comparison combined with | is an int).
DENDRITE_INLINE bool any(int m) { return m != 0; }
DENDRITE_INLINE bool all(int m) { return m != 0; }
template <class M>
DENDRITE_INLINE bool any(M m) { return lane_bits(m) != 0; }
template <class M>
DENDRITE_INLINE bool all(M m) { return lane_bits(m) == 0xffu; }

// Whether each lane of the eight neighbours holds the same bits as that of
// the centre x. The bits are compared with integer operations combined as a
// tree, which keeps the test short: a chain of floating-point comparisons,
// each waiting for the one before, costs more than the test saves.
template <class V>
DENDRITE_INLINE auto uniform(V x, V n1, V n2, V n3, V n4, V n5, V n6, V n7, V n8) {
  typedef long v8l __attribute__((vector_size(64)));
  using Bits = std::conditional_t<std::is_same_v<V, double>, long, v8l>;
  auto bits = [](V v) {
    Bits b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  const Bits c = bits(x);
  const Bits differ = ((bits(n1) ^ c) | (bits(n2) ^ c)) | ((bits(n3) ^ c) | (bits(n4) ^ c)) |
                      (((bits(n5) ^ c) | (bits(n6) ^ c)) | ((bits(n7) ^ c) | (bits(n8) ^ c)));
  if constexpr (std::is_same_v<V, double>)
    return static_cast<int>(differ == 0);
  else
    return differ == 0;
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
  const V drive = k.coupling * (load<V>(eu + n) - 1.0);

  // Inside a pure phase (the cell and its eight neighbours all +1 or all
  // -1) every difference is +0, the fluxes and the rate +0 and the step
  // rest_step; see LineConstants::rest_exact for when that holds.
  if (k.rest_exact && all(uniform(c, r, l, t, b, rt, rb, lt, lb) & ((c == 1.0) | (c == -1.0)) &
                          (drive - drive == 0.0))) {
    const V d = splat<V>(k.rest_step);
    store(dpsi + n, d);
    store(psi + n, c + d);
    return;
  }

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
  const V rate = ((jr - jl) + (jt - jb)) * k.dx2_in + c - c * (c * c) - drive * (one_minus_sq * one_minus_sq);
  const V d = factor * rate;
  store(dpsi + n, d);
  store(psi + n, c + d);
}

// q of a face with mean phase p_f; a face between pure phases takes one of
// two constants.
template <class V>
DENDRITE_INLINE V face_q(V p_f, const LineConstants& k) {
  const auto liquid = p_f == -1.0;
  if (all(liquid | (p_f == 1.0))) return liquid ? splat<V>(k.q_liquid) : splat<V>(k.q_solid);
  return (1.0 - p_f) / ((1.0 + k.partition) - (1.0 - k.partition) * p_f);
}

// Diffusion flux through one face from the lower cell L to the upper cell U.
template <class V>
DENDRITE_INLINE V diffusion_flux(V q, V c_u, V c_l, V eu_u, V eu_l, const LineConstants& k) {
  const V eu_sum = eu_u + eu_l;
  const V numerator = q * ((c_u + c_l) * k.d_bar) * (eu_u - eu_l);
  // Where eu is equal on both sides the numerator is a signed zero (or a
  // NaN), and dividing it by a finite nonzero eu_sum gives the same bits as
  // multiplying by it.
  if (all((eu_u == eu_l) & (eu_sum != 0.0) & (eu_sum - eu_sum == 0.0))) return -(numerator * eu_sum);
  return -numerator / eu_sum;
}

// Diffusion and anti-trapping flux through one face from the lower cell L to
// the upper cell U. The anti-trapping flux is a signed zero or a NaN, so its
// division by sqrt(mag) > 1e-4 (finite or infinite) returns it unchanged.
template <class V>
DENDRITE_INLINE void solute_face(V psi_u, V psi_l, V c_u, V c_l, V eu_u, V eu_l, V dpsi_u, V dpsi_l, V derx, V dery,
                                 V normal, const LineConstants& k, V& flux, V& anti) {
  const V mag = derx * derx + dery * dery;
  flux = diffusion_flux(face_q((psi_u + psi_l) * 0.5, k), c_u, c_l, eu_u, eu_l, k);
  const V product = k.anti * (eu_u + eu_l) * (dpsi_u + dpsi_l) * normal;
  anti = mag > 1e-8 ? product : V{};
}

template <class V>
DENDRITE_INLINE void solute_cells(const double* psi, double* c, const double* eu, const double* dpsi, std::ptrdiff_t n,
                                  const LineConstants& k) {
  const std::ptrdiff_t s = k.stride;
#define field(f, a, b) neighbour<V>(f, n, s, a, b)
#define pf(a, b) neighbour<V>(psi, n, s, a, b)
  const V pc = pf(0, 0), pr = pf(1, 0), pl = pf(-1, 0), pt = pf(0, 1), pb = pf(0, -1);
  const V prt = pf(1, 1), prb = pf(1, -1), plt = pf(-1, 1), plb = pf(-1, -1);
  const V cc = field(c, 0, 0), euc = field(eu, 0, 0);

  // Where psi is the same in the cell and its eight neighbours, every
  // difference of psi is zero: no face carries an anti-trapping flux, so
  // that term is +0 (see LineConstants::flat_exact), and all four faces
  // have the q of the cell's own psi.
  if (k.flat_exact && all(uniform(pc, pr, pl, pt, pb, prt, prb, plt, plb))) {
    const V q = face_q((pc + pc) * 0.5, k);
    const V jr = diffusion_flux(q, field(c, 1, 0), cc, field(eu, 1, 0), euc, k);
    const V jl = diffusion_flux(q, cc, field(c, -1, 0), euc, field(eu, -1, 0), k);
    const V jt = diffusion_flux(q, field(c, 0, 1), cc, field(eu, 0, 1), euc, k);
    const V jb = diffusion_flux(q, cc, field(c, 0, -1), euc, field(eu, 0, -1), k);
    store(c + n, cc - k.dt_dx2_in * ((jr - jl) + (jt - jb)));
    return;
  }

  const V cipjp = (prt + pt + pc + pr) * 0.25;
  const V cipjm = (pr + pc + pb + prb) * 0.25;
  const V cimjp = (pt + plt + pl + pc) * 0.25;
  const V cimjm = (pc + pl + plb + pb) * 0.25;
  const V dc = field(dpsi, 0, 0);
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
