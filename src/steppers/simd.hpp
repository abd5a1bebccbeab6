// The vector layer of the line kernels: a vector of doubles as wide as the
// registers of the instruction set this copy is built for, loads and stores
// of every lane or of the first lanes only, lane masks, bit comparisons,
// square roots and lane shifts. No physics: the kernels and the model's
// formulas work on these vectors as on doubles.
//
// Included by the line kernels only, once per instruction set, inside the
// namespace DENDRITE_LINES names; everything here is local to that copy.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

#ifndef DENDRITE_LINES
#error "DENDRITE_LINES must name the variant"
#endif

namespace dendrite::DENDRITE_LINES {

namespace {

// kLanes doubles handled as one value: one vector register of the
// instruction set this copy is built for (eight lanes with AVX-512, four with
// AVX2, two with SSE2). A vector wider than the registers would be split by
// the compiler, much of it through memory, at several times the cost.
#if defined(__AVX512F__)
constexpr int kLanes = 8;
using Register = __m512d;
#elif defined(__AVX__)
constexpr int kLanes = 4;
using Register = __m256d;
#else
constexpr int kLanes = 2;
using Register = __m128d;
#endif
typedef double vd __attribute__((vector_size(kLanes * sizeof(double))));
typedef long vl __attribute__((vector_size(kLanes * sizeof(long))));  // a lane mask, or the bits of a vd
static_assert(sizeof(vd) == sizeof(Register));

#define DENDRITE_INLINE inline __attribute__((always_inline))
#define DENDRITE_LAMBDA_INLINE __attribute__((always_inline))

// How the kernels reach the cells of their lanes: every lane (or the one
// cell of a scalar) ...
struct EveryLane {
  template <class V>
  DENDRITE_INLINE V load(const double* p) const {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <class V>
  DENDRITE_INLINE void store(double* p, V v) const {
    std::memcpy(p, &v, sizeof v);
  }
};

// ... or only the first `count` lanes of a vector, at the end of a line; the
// other lanes are neither read (they hold zeros) nor written, as the cells
// past the line's end belong to other lines, which another thread may be
// writing.
#if defined(__AVX512F__)
#define DENDRITE_MASKED_LANES 1
using LaneMask = __mmask8;
DENDRITE_INLINE LaneMask first_lanes_mask(std::ptrdiff_t count) { return static_cast<__mmask8>((1u << count) - 1); }
DENDRITE_INLINE Register masked_load(const double* p, LaneMask mask) { return _mm512_maskz_loadu_pd(mask, p); }
DENDRITE_INLINE void masked_store(double* p, LaneMask mask, Register x) { _mm512_mask_storeu_pd(p, mask, x); }
#elif defined(__AVX2__)
#define DENDRITE_MASKED_LANES 1
using LaneMask = __m256i;
DENDRITE_INLINE LaneMask first_lanes_mask(std::ptrdiff_t count) {
  // Lane k of the mask is all ones for k < count: a window into this table.
  static constexpr long long kOnesThenZeros[2 * kLanes] = {-1, -1, -1, -1, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kOnesThenZeros + kLanes - count));
}
DENDRITE_INLINE Register masked_load(const double* p, LaneMask mask) { return _mm256_maskload_pd(p, mask); }
DENDRITE_INLINE void masked_store(double* p, LaneMask mask, Register x) { _mm256_maskstore_pd(p, mask, x); }
#else
#define DENDRITE_MASKED_LANES 0
#endif

#if DENDRITE_MASKED_LANES
class FirstLanes {
 public:
  explicit FirstLanes(std::ptrdiff_t count) : mask_(first_lanes_mask(count)) {}
  template <class V>
  DENDRITE_INLINE V load(const double* p) const {
    const Register x = masked_load(p, mask_);
    V v;
    std::memcpy(&v, &x, sizeof v);
    return v;
  }
  template <class V>
  DENDRITE_INLINE void store(double* p, V v) const {
    Register x;
    std::memcpy(&x, &v, sizeof x);
    masked_store(p, mask_, x);
  }

 private:
  LaneMask mask_;
};
#endif

// x in every lane, bit for bit.
template <class V>
DENDRITE_INLINE V splat(double x) {
  if constexpr (std::is_same_v<V, double>)
    return x;
  else  // V{x, x, ...}, kLanes times: the form the compiler turns into one broadcast kept in a register
    return [x]<std::size_t... kLane>(std::index_sequence<kLane...>) { return V{(static_cast<void>(kLane), x)...}; }
  (std::make_index_sequence<kLanes>());
}

// A lane mask as bits, one per lane (the reduction that a plain loop over the
// lanes leaves to scalar code).
template <class M>
DENDRITE_INLINE unsigned lane_bits(M m) {
  static_assert(sizeof(M) == sizeof(Register));
#if defined(__AVX512F__)
  __m512i v;
  std::memcpy(&v, &m, sizeof v);
  return _mm512_test_epi64_mask(v, v);
#else
  Register v;
  std::memcpy(&v, &m, sizeof v);
#if defined(__AVX__)
  return static_cast<unsigned>(_mm256_movemask_pd(v));
#else
  return static_cast<unsigned>(_mm_movemask_pd(v));
#endif
#endif
}
// Whether any or all lanes of a comparison result are true (a scalar
// comparison is a bool, or an int once combined with |).
DENDRITE_INLINE bool any(int m) { return m != 0; }
DENDRITE_INLINE bool all(int m) { return m != 0; }
DENDRITE_INLINE bool any(bool m) { return m; }
DENDRITE_INLINE bool all(bool m) { return m; }
template <class M>
DENDRITE_INLINE bool any(M m) {
  return lane_bits(m) != 0;
}
template <class M>
DENDRITE_INLINE bool all(M m) {
  return lane_bits(m) == (1u << kLanes) - 1;
}

// The bits of each lane, as integers.
template <class V>
DENDRITE_INLINE auto bits_of(V v) {
  std::conditional_t<std::is_same_v<V, double>, long, vl> b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Whether each lane of differing bits is all zero, as a lane mask.
template <class Bits>
DENDRITE_INLINE auto none_set(Bits differ) {
  if constexpr (std::is_same_v<Bits, long>)
    return static_cast<int>(differ == 0);
  else
    return differ == 0;
}

// Whether each lane of the neighbours holds the same bits as that of the
// centre x: four of them, or all eight. The bits are compared with integer
// operations combined as a tree, which keeps the test short: a chain of
// floating-point comparisons, each waiting for the one before, costs more
// than the test saves.
template <class V>
DENDRITE_INLINE auto same_bits(V x, V n1, V n2, V n3, V n4) {
  const auto c = bits_of(x);
  return none_set(((bits_of(n1) ^ c) | (bits_of(n2) ^ c)) | ((bits_of(n3) ^ c) | (bits_of(n4) ^ c)));
}

template <class V>
DENDRITE_INLINE auto uniform(V x, V n1, V n2, V n3, V n4, V n5, V n6, V n7, V n8) {
  const auto c = bits_of(x);
  return none_set(((bits_of(n1) ^ c) | (bits_of(n2) ^ c)) | ((bits_of(n3) ^ c) | (bits_of(n4) ^ c)) |
                  (((bits_of(n5) ^ c) | (bits_of(n6) ^ c)) | ((bits_of(n7) ^ c) | (bits_of(n8) ^ c))));
}

// sqrt in every lane, correctly rounded as std::sqrt.
template <class V>
DENDRITE_INLINE V square_root(V x) {
  if constexpr (std::is_same_v<V, double>) {
    return std::sqrt(x);
  } else {
#if defined(__AVX__)
    // In halves of four with AVX-512 (whose own square root trips a warning
    // of the compiler's header); the same correctly rounded results.
    __m256d v[sizeof x / sizeof(__m256d)];
    std::memcpy(v, &x, sizeof v);
    for (__m256d& part : v) part = _mm256_sqrt_pd(part);
#else
    __m128d v;
    std::memcpy(&v, &x, sizeof v);
    v = _mm_sqrt_pd(v);
#endif
    std::memcpy(&x, &v, sizeof x);
    return x;
  }
}

// The last lane of `before` followed by all but the last lane of `x`: the
// values one column to the left of those of x, where `before` holds the
// columns before x.
DENDRITE_INLINE vd shifted_in(vd before, vd x) {
  Register b, v;
  std::memcpy(&b, &before, sizeof b);
  std::memcpy(&v, &x, sizeof v);
#if defined(__AVX512F__)
  // Lanes 0..7 of b, then 8..15 (those of v); a permutation rather than
  // the lane rotation, which trips a warning of the compiler's header.
  v = _mm512_permutex2var_pd(b, _mm512_setr_epi64(7, 8, 9, 10, 11, 12, 13, 14), v);
#elif defined(__AVX__)
  // [b2 b3 v0 v1], then its lanes 1 and 3 interleaved with lanes 0 and 2 of v
  v = _mm256_shuffle_pd(_mm256_permute2f128_pd(b, v, 0x21), v, 0b0101);
#else
  v = _mm_shuffle_pd(b, v, 0b01);
#endif
  vd shifted;
  std::memcpy(&shifted, &v, sizeof shifted);
  return shifted;
}

// Calls cells.operator()<V>(n, lanes) for the cells n_first..n_last: kLanes
// at a time, then the rest as one vector of fewer lanes where the
// instruction set masks loads and stores, else one cell at a time.
template <class Cells>
DENDRITE_INLINE void for_each_vector(std::ptrdiff_t n_first, std::ptrdiff_t n_last, const Cells& cells) {
  std::ptrdiff_t n = n_first;
  for (; n + kLanes - 1 <= n_last; n += kLanes) cells.template operator()<vd>(n, EveryLane{});
#if DENDRITE_MASKED_LANES
  if (n <= n_last) cells.template operator()<vd>(n, FirstLanes(n_last - n + 1));
#else
  for (; n <= n_last; ++n) cells.template operator()<double>(n, EveryLane{});
#endif
}

}  // namespace

}  // namespace dendrite::DENDRITE_LINES
