// Random numbers that are a pure function of a key and a counter: the
// Philox4x32-10 bijection (Salmon, Moraes, Dror and Shaw, "Parallel random
// numbers: as easy as 1, 2, 3", SC 2011). A face of the grid at a time step
// draws the same bits however the cells are shared out among threads or
// vector lanes, and a resumed run draws what the uninterrupted one drew: no
// sequential stream is involved. The sequential generators of random.hpp
// stay as they are.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace dendrite {

using PhiloxCounter = std::array<std::uint32_t, 4>;
using PhiloxKey = std::array<std::uint32_t, 2>;

// Ten rounds of Philox4x32 on the counter under the key.
constexpr PhiloxCounter philox4x32_10(PhiloxCounter counter, PhiloxKey key) {
  constexpr std::uint64_t kMultiplier0 = 0xD2511F53u, kMultiplier1 = 0xCD9E8D57u;
  constexpr std::uint32_t kWeyl0 = 0x9E3779B9u, kWeyl1 = 0xBB67AE85u;
  for (int round = 0; round < 10; ++round) {
    const std::uint64_t product0 = kMultiplier0 * counter[0];
    const std::uint64_t product1 = kMultiplier1 * counter[2];
    counter = {static_cast<std::uint32_t>(product1 >> 32) ^ counter[1] ^ key[0], static_cast<std::uint32_t>(product1),
               static_cast<std::uint32_t>(product0 >> 32) ^ counter[3] ^ key[1], static_cast<std::uint32_t>(product0)};
    key = {key[0] + kWeyl0, key[1] + kWeyl1};
  }
  return counter;
}

// A double in (0, 1) from 64 random bits: their top 53 bits, offset by half
// a unit in the last place, so that neither 0 nor 1 occurs.
constexpr double open_unit_interval(std::uint32_t high, std::uint32_t low) {
  const std::uint64_t bits = (static_cast<std::uint64_t>(high) << 32 | low) >> 11;
  return (static_cast<double>(bits) + 0.5) * 0x1.0p-53;
}

// Two independent standard normal deviates for (seed, step, index): the
// Box-Muller transform of two uniform deviates from one Philox block, its
// counter (index low, index high, step low, step high) under the key
// (seed low, seed high). The same arguments give the same deviates, always.
inline std::array<double, 2> counter_gaussians(std::uint64_t seed, std::uint64_t step, std::uint64_t index) {
  const PhiloxCounter bits = philox4x32_10({static_cast<std::uint32_t>(index), static_cast<std::uint32_t>(index >> 32),
                                            static_cast<std::uint32_t>(step), static_cast<std::uint32_t>(step >> 32)},
                                           {static_cast<std::uint32_t>(seed), static_cast<std::uint32_t>(seed >> 32)});
  const double u1 = open_unit_interval(bits[0], bits[1]);
  const double u2 = open_unit_interval(bits[2], bits[3]);
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  return {radius * std::cos(angle), radius * std::sin(angle)};
}

}  // namespace dendrite
