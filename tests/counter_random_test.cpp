// The counter-based generator: the published known answers of Philox4x32-10,
// and the statistics of the Gaussian deviates drawn from it.
#include "models/counter_random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <tuple>
#include <vector>

#include "instruction_sets.hpp"

namespace {

using dendrite::cos_sin_of_quarter;
using dendrite::CosSin;
using dendrite::CounterGaussianLine;
using dendrite::log_of_unit;
namespace noise_lines_avx2 = dendrite::noise_lines_avx2;
namespace noise_lines_avx512 = dendrite::noise_lines_avx512;
namespace noise_lines_baseline = dendrite::noise_lines_baseline;
using dendrite::counter_gaussians;
using dendrite::philox4x32_10;
using dendrite::PhiloxCounter;
using dendrite::PhiloxKey;

// The known-answer vectors of the algorithm's authors: counter and key all
// zero bits, all one bits, and the digits of pi.
TEST(CounterRandom, PhiloxGivesThePublishedKnownAnswers) {
  const std::tuple<PhiloxCounter, PhiloxKey, PhiloxCounter> kCases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
      {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
       {0xffffffff, 0xffffffff},
       {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
      {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
       {0xa4093822, 0x299f31d0},
       {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
  };
  for (const auto& [counter, key, expected] : kCases) EXPECT_EQ(philox4x32_10(counter, key), expected);
  static_assert(philox4x32_10({0, 0, 0, 0}, {0, 0})[0] == 0x6627e8d5u, "the bijection is evaluated at compile time");
}

// Each deviate is a function of (seed, step, index) alone, and every part of
// the key and the counter changes it.
TEST(CounterRandom, DeviatesDependOnSeedStepAndIndexAlone) {
  const auto drawn = counter_gaussians(7, 123456789012ull, 42);
  EXPECT_EQ(counter_gaussians(7, 123456789012ull, 42), drawn);
  for (const auto& other :
       {counter_gaussians(8, 123456789012ull, 42), counter_gaussians(7, 123456789013ull, 42),
        counter_gaussians(7, 123456789012ull, 43), counter_gaussians(7 + (1ull << 32), 123456789012ull, 42),
        counter_gaussians(7, 123456789012ull + (1ull << 32), 42),
        counter_gaussians(7, 123456789012ull, 42 + (1ull << 32))})
    EXPECT_NE(other, drawn);
}

// Over 2^18 pairs: mean 0 and variance 1 within a few standard errors, the
// tail beyond three standard deviations at its normal share, and no
// correlation within a pair or between neighbouring indices.
TEST(CounterRandom, DeviatesAreStandardNormal) {
  constexpr int kPairs = 1 << 18;
  double sum = 0, squares = 0, within_pair = 0, between = 0, previous = 0;
  int tail = 0;
  for (int k = 0; k < kPairs; ++k) {
    const auto [a, b] = counter_gaussians(2026, 17, static_cast<std::uint64_t>(k));
    sum += a + b;
    squares += a * a + b * b;
    within_pair += a * b;
    between += previous * a;
    previous = b;
    tail += (std::fabs(a) > 3) + (std::fabs(b) > 3);
  }
  const double n = 2.0 * kPairs;
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(squares / n, 1.0, 0.01);
  EXPECT_NEAR(within_pair / kPairs, 0.0, 0.01);
  EXPECT_NEAR(between / kPairs, 0.0, 0.01);
  EXPECT_NEAR(tail / n, 0.0026998, 0.0004);  // 2 (1 - Phi(3))
}

}  // namespace

// The transform's own logarithm, cosine and sine agree with the C library's
// to a unit or two in the last place over their ranges.
TEST(CounterRandom, OwnLogarithmAndCosineAndSineAreAccurate) {
  double worst_log = 0, worst_cos = 0, worst_sin = 0;
  for (int k = 1; k <= 200000; ++k) {
    // x over (0, 1], also tiny; phi over [0, pi/2].
    const double x = std::ldexp((k % 1000 + 0.5) / 1000.0, -(k % 53));
    worst_log = std::max(worst_log, std::fabs(log_of_unit(x) - std::log(x)) / std::max(1.0, std::fabs(std::log(x))));
    const double phi = (std::numbers::pi / 2) * k / 200000.0;
    const CosSin own = cos_sin_of_quarter(phi);
    worst_cos = std::max(worst_cos, std::fabs(own.cos - std::cos(phi)));
    worst_sin = std::max(worst_sin, std::fabs(own.sin - std::sin(phi)));
  }
  EXPECT_LE(worst_log, 4.5e-16);
  EXPECT_LE(worst_cos, 4.5e-16);
  EXPECT_LE(worst_sin, 4.5e-16);
  EXPECT_EQ(log_of_unit(1.0), 0.0);
  EXPECT_EQ(log_of_unit(0.5), -std::numbers::ln2);
}

// Every instruction-set variant of a line of deviates gives, cell by cell,
// the bits of counter_gaussians, for lines of any length and a stride that
// wraps round 2^64 (as a line of the skewed layout does).
TEST(CounterRandom, EveryVariantOfALineGivesTheScalarBits) {
  const std::uint64_t stride = 1 - 2 * std::uint64_t{600};
  testing_support::for_each_variant_here(
      noise_lines_baseline::counter_gaussian_line, noise_lines_avx2::counter_gaussian_line,
      noise_lines_avx512::counter_gaussian_line, [&](const char* name, CounterGaussianLine line) {
        for (const int count : {1, 2, 3, 7, 8, 9, 17, 301}) {
          std::vector<double> first(static_cast<std::size_t>(count)), second(first.size());
          line(99, 123456789, 250000, stride, count, first.data(), second.data());
          for (int n = 0; n < count; ++n) {
            const auto pair = counter_gaussians(99, 123456789, 250000 + stride * static_cast<std::uint64_t>(n));
            EXPECT_EQ(std::bit_cast<std::uint64_t>(first[static_cast<std::size_t>(n)]),
                      std::bit_cast<std::uint64_t>(pair[0]))
                << name << ", count " << count << ", cell " << n;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(second[static_cast<std::size_t>(n)]),
                      std::bit_cast<std::uint64_t>(pair[1]))
                << name << ", count " << count << ", cell " << n;
          }
        }
      });
}
