// Random numbers that are a pure function of a key and a counter: the
// Philox4x32-10 bijection (Salmon, Moraes, Dror and Shaw, "Parallel random
// numbers: as easy as 1, 2, 3", SC 2011). A face of the grid at a time step
// draws the same bits however the cells are shared out among threads or
// vector lanes, and a resumed run draws what the uninterrupted one drew: no
// sequential stream is involved. The sequential generators of random.hpp
// stay as they are.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>

namespace dendrite {

using PhiloxCounter = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

// Ten rounds of Philox4x32 on the counter under the key.
constexpr PhiloxCounter philox4x32_10(PhiloxCounter counter, PhiloxKey key) {
  constexpr std::uint64_t kMultiplier0 = 0xD2511F53u, kMultiplier1 = 0xCD9E8D57u;
  constexpr std::uint32_t kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;
#pragma GCC unroll 10
  for (int round = 0; round < 10; ++round) {
    const std::uint64_t product0 = kMultiplier0 * counter[0];
    const std::uint64_t product1 = kMultiplier1 * counter[2];
    counter = {static_cast<std::uint32_t>(product1 >> 32) ^ counter[1] ^ key[0], static_cast<std::uint32_t>(product1),
               static_cast<std::uint32_t>(product0 >> 32) ^ counter[3] ^ key[1], static_cast<std::uint32_t>(product0)};
    key = {key[0] + kWeyl0, key[1] + kWeyl1};
  }
  return counter;
}

// The transform below uses only integer operations, the four arithmetic
// operations and the square root, each in a fixed order, with no branch: a
// loop over many indices gives the same bits whether the compiler keeps it
// scalar or spreads it over vector lanes of any width (see
// counter_gaussian_line), and no library function's last bit enters it.

// A whole number below 2^52 as a double, exactly: the bits of 2^52 + n, less 2^52.
inline double from_52_bits(std::uint64_t n) { return std::bit_cast<double>(n | 0x4330000000000000ull) - 0x1.0p52; }

// ln x for x in (0, 1], within a unit or two in the last place: x = 2^e m
// with m in [sqrt(1/2), sqrt(2)) (found with integer operations alone, as
// the bits of x offset so that the exponent steps at sqrt(1/2)), ln m =
// 2 atanh(s), s = (m - 1) / (m + 1), |s| <= 0.172, by its series to s^21 (the
// next term is below 2^-53 of the sum).
inline double log_of_unit(double x) {
  constexpr std::uint64_t kSqrtHalf = 0x3FE6A09E667F3BCDull;  // the bits of sqrt(1/2)
  const std::uint64_t shifted = std::bit_cast<std::uint64_t>(x) + (0x3FF0000000000000ull - kSqrtHalf);
  const double m = std::bit_cast<double>((shifted & 0x000FFFFFFFFFFFFFull) + kSqrtHalf);
  const double exponent = from_52_bits(shifted >> 52) - 1023.0;
  const double s = (m - 1.0) / (m + 1.0);
  const double z = s * s;
  double series = 1.0 / 21.0;
#pragma GCC unroll 10
  for (const double odd : {19.0, 17.0, 15.0, 13.0, 11.0, 9.0, 7.0, 5.0, 3.0}) series = series * z + 1.0 / odd;
  // ln 2 in two parts: the first has 32 significant bits, so that exponent * it is exact.
  constexpr double kLn2High = 0x1.62e42fefa0000p-1, kLn2Low = 0x1.cf79abc9e3b3ap-40;
  return exponent * kLn2High + (exponent * kLn2Low + (s + s) * (1.0 + z * series));
}

// The Taylor coefficients (-1)^k / (2k)! and (-1)^k / (2k + 1)!, k = 0..11
// and 0..10: cos and sin of phi in [0, pi/2] to phi^22 and phi^21, the next
// terms below 2^-60.
template <int kOffset, int kTerms>
constexpr std::array<double, kTerms> taylor_coefficients() {
  std::array<double, kTerms> coefficients{};
  double factorial = 1.0;
  for (int n = 1; n <= kOffset; ++n) factorial *= n;
  for (int k = 0; k < kTerms; ++k) {
    coefficients[static_cast<std::size_t>(k)] = (k % 2 == 0 ? 1.0 : -1.0) / factorial;
    factorial *= (2.0 * k + kOffset + 1) * (2.0 * k + kOffset + 2);
  }
  return coefficients;
}
inline constexpr auto kCosCoefficients = taylor_coefficients<0, 12>();
inline constexpr auto kSinCoefficients = taylor_coefficients<1, 11>();

struct CosSin {
  double cos, sin;
};
inline CosSin cos_sin_of_quarter(double phi) {
  const double z = phi * phi;
  double c = kCosCoefficients.back(), s = kSinCoefficients.back();
#pragma GCC unroll 12
  for (std::size_t k = kCosCoefficients.size() - 1; k-- > 0;) c = kCosCoefficients[k] + z * c;
#pragma GCC unroll 12
  for (std::size_t k = kSinCoefficients.size() - 1; k-- > 0;) s = kSinCoefficients[k] + z * s;
  return {c, phi * s};
}

// Two independent standard normal deviates from one Philox block: the
// Box-Muller transform sqrt(-2 ln u1) (cos, sin)(2 pi u2). u1 is the top 52
// bits of the first two words plus half a unit (in (0, 1)); the angle's
// quadrant is the top two bits of the other two words, and its place in the
// quadrant the next 50 bits plus half a unit.
inline std::array<double, 2> gaussians_of_block(const PhiloxCounter& bits) {
  const std::uint64_t first = static_cast<std::uint64_t>(bits[0]) << 32 | bits[1];
  const std::uint64_t second = static_cast<std::uint64_t>(bits[2]) << 32 | bits[3];
  const double u1 = (from_52_bits(first >> 12) + 0.5) * 0x1.0p-52;
  const std::uint64_t quadrant = second >> 62;
  const double t = (from_52_bits((second >> 12) & ((1ull << 50) - 1)) + 0.5) * 0x1.0p-50;
  const auto [c, s] = cos_sin_of_quarter(t * (std::numbers::pi / 2));
  const double radius = std::sqrt(-2.0 * log_of_unit(u1));
  // (cos, sin) of quadrant * pi/2 + phi, chosen and signed with bit
  // operations: odd quadrants swap cos and sin, quadrants 1 and 2 negate the
  // cosine, 2 and 3 the sine.
  const std::uint64_t c_bits = std::bit_cast<std::uint64_t>(c), s_bits = std::bit_cast<std::uint64_t>(s);
  const std::uint64_t swap = 0 - (quadrant & 1);
  const std::uint64_t cos_bits = ((c_bits & ~swap) | (s_bits & swap)) ^ (((quadrant + 1) & 2) << 62);
  const std::uint64_t sin_bits = ((s_bits & ~swap) | (c_bits & swap)) ^ ((quadrant & 2) << 62);
  return {radius * std::bit_cast<double>(cos_bits), radius * std::bit_cast<double>(sin_bits)};
}

// The Philox block of (seed, step, index): its counter (index low, index
// high, step low, step high) under the key (seed low, seed high).
inline PhiloxCounter counter_block(std::uint64_t seed, std::uint64_t step, std::uint64_t index) {
  return philox4x32_10({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
                        static_cast<std::uint32_t>(step), static_cast<std::uint32_t>(step >> 32)},
                       {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)});
}
// Two independent standard normal deviates for (seed, step, index), from
// its block. The same arguments give the same deviates, always.
inline std::array<double, 2> counter_gaussians(std::uint64_t seed, std::uint64_t step, std::uint64_t index) {
  return gaussians_of_block(counter_block(seed, step, index));
}

// The deviates of indices first, first + stride, ... (count of them, the
// index taken modulo 2^64) into first_of[n] and second_of[n], the same bits
// as counter_gaussians; one variant per instruction set, the loop spread
// over its vector lanes.
using CounterGaussianLine = void (*)(std::uint64_t seed, std::uint64_t step, std::uint64_t first, std::uint64_t stride,
                                     int count, double* first_of, double* second_of);
namespace noise_lines_avx512 {
void counter_gaussian_line(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, int, double*, double*);
}
namespace noise_lines_avx2 {
void counter_gaussian_line(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, int, double*, double*);
}
namespace noise_lines_baseline {
void counter_gaussian_line(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, int, double*, double*);
}

}  // namespace dendrite
