/*
 * Draws uniform and normal deviates from two separate generators whose registers live in file-wide
 * state, so each call continues where the last one stopped. ran feeds gasdev and random_seed,
 * while rand feeds gasdev2, and each normal source keeps its own spare deviate. Saving or
 * restoring the sequence therefore covers the registers and both spares together. The state is
 * shared without a lock, so callers on several threads must take turns.
 */
#include "models/random.hpp"

#include <cmath>
#include <stdexcept>

namespace dendrite {

namespace {

struct RanState {
  std::uint32_t ix = 0xFFFFFFFFu;  // -1
  std::int32_t iy = -1;            // negative: initialise on the next call
  std::int32_t k = 0;
  float am = 0.0f;
};

struct GaussState {
  float gset = 0.0f;
  int iset = 0;
};

struct LegacyState {
  std::uint32_t x = 887341857u;
  std::uint32_t y = 32967915u;
  std::uint32_t z = 890712030u;
};

RanState ran_state;
GaussState gasdev_state;
GaussState gasdev2_state;
LegacyState legacy;

// |v| in wrapping 32-bit arithmetic (|INT32_MIN| stays INT32_MIN).
std::uint32_t wrapping_abs(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  return v < 0 ? 0u - u : u;
}

// One Box-Muller pair from a uniform source; returns one deviate, saves the other.
template <class Uniform>
float polar_deviate(GaussState& g, Uniform uniform) {
  if (g.iset != 0) {
    g.iset = 0;
    return g.gset;
  }
  float w1 = 0.0f, w2 = 0.0f, rsq = 0.0f;
  // Points outside the unit disc are drawn again, so the number of uniforms used varies; rsq = 0
  // is refused because its logarithm is not finite.
  do {
    w1 = 2.0f * uniform() - 1.0f;
    w2 = 2.0f * uniform() - 1.0f;
    rsq = w1 * w1 + w2 * w2;
  } while (!(rsq < 1.0f) || rsq == 0.0f);
  const float fac = std::sqrt(-2.0f * std::log(rsq) / rsq);
  g.gset = w1 * fac;
  g.iset = 1;
  return w2 * fac;
}

// trunc(u * limit) + 1 with limit rounded to single precision and the
// product formed exactly; at least 1.
int draw_length(float u, int limit) {
  // With u = 0.5 and limit 5 the product 2.5 is cut to 2 and gives 3; a limit of 0 gives 1.
  const double product = static_cast<double>(u) * static_cast<double>(static_cast<float>(limit));
  const int v = static_cast<int>(std::trunc(product)) + 1;
  return v <= 0 ? 1 : v;
}

}  // namespace

float ran(std::int32_t& idum) {
  RanState& s = ran_state;
  if (idum <= 0 || s.iy < 0) {
    s.am = std::ldexp(16777215.0f, -55);  // (1 - 2^-24) / (2^31 - 1) in single precision
    const std::uint32_t a = wrapping_abs(idum);
    s.iy = static_cast<std::int32_t>((a ^ 888889999u) | 1u);
    s.ix = a ^ 777755555u;
    idum = static_cast<std::int32_t>(a + 1u);
  }
  s.ix ^= s.ix << 13;
  s.ix ^= s.ix >> 17;
  s.ix ^= s.ix << 5;
  // Schrage's decomposition of 16807 * iy mod (2^31 - 1).
  s.k = s.iy / 127773;
  // For iy = 127774, k is 1 and the remainder 1, so next = 16807 - 2836 = 13971. For iy = 127773
  // it is -2836, and adding the modulus gives 2147480811.
  std::int64_t next = 16807LL * (s.iy - static_cast<std::int64_t>(s.k) * 127773) - 2836LL * s.k;
  s.iy = static_cast<std::int32_t>(static_cast<std::uint32_t>(next));
  if (s.iy < 0) s.iy = static_cast<std::int32_t>(static_cast<std::uint32_t>(s.iy) + 2147483647u);
  // am * n with am = (2^24 - 1) 2^-55: form the product exactly, round once.
  const std::uint32_t n = ((s.ix ^ static_cast<std::uint32_t>(s.iy)) & 0x7FFFFFFFu) | 1u;
  // n is odd, so never zero; even at its largest, 2^31 - 1, the product rounds to 2^55 - 2^31 and
  // the result is 1 - 2^-24, still below 1.
  const float rounded = static_cast<float>(std::uint64_t{16777215u} * n);
  return std::ldexp(rounded, -55);
}

float gasdev(std::int32_t& idum) {
  if (idum < 0) gasdev_state.iset = 0;
  return polar_deviate(gasdev_state, [&idum] { return ran(idum); });
}

float gasdev2() {
  return polar_deviate(gasdev2_state, [] { return rand(); });
}

std::vector<double> random_seed(int n, double value, int count, int width, std::int32_t& idum) {
  if (n < 1) throw std::invalid_argument("random_seed: n must be at least 1");
  if (count > 0 && width > n) throw std::invalid_argument("random_seed: width must not exceed n");
  std::vector<double> r(static_cast<std::size_t>(n), value);
  for (int patch = 0; patch < count; ++patch) {
    const int length = draw_length(ran(idum), width);
    const int start = draw_length(ran(idum), n);
    for (int h = 1; h <= length; ++h) {
      // Neither start nor h exceeds n, so one subtraction is enough to wrap p. The first cell
      // replaced is start + 1, and where patches overlap the later one wins.
      int p = start + h;
      if (p > n) p -= n;
      r[static_cast<std::size_t>(p - 1)] = static_cast<double>(0.1f) * static_cast<double>(gasdev(idum));
    }
  }
  return r;
}

void srand(std::int32_t seed) {
  legacy.y = 1221199477u;
  legacy.z = 1953104437u;
  // Makes x odd, as y is, so the products in rand stay odd and cannot reach zero; seed 1 gives odd
  // = 3 and x = 27.
  const std::uint32_t odd = 2u * static_cast<std::uint32_t>(seed) + 1u;
  legacy.x = 3u * (odd * odd);
}

float rand(std::int32_t seed) {
  if (seed != 0) srand(seed);
  const std::uint32_t t = legacy.y * legacy.x;
  legacy.x = legacy.y;
  legacy.y = t;
  legacy.z = 30903u * (legacy.z & 65535u) + (legacy.z >> 16);
  const std::uint32_t u = t + (legacy.z & 65535u);
  return static_cast<float>(u) * std::ldexp(1.0f, -32);
}

GeneratorState generator_state() {
  // Listed by position, so the order must follow the members of GeneratorState.
  return {ran_state.ix,       ran_state.iy,       ran_state.k, ran_state.am, gasdev_state.gset, gasdev_state.iset,
          gasdev2_state.gset, gasdev2_state.iset, legacy.x,    legacy.y,     legacy.z};
}

void restore_generators(const GeneratorState& g) {
  ran_state = {g.ran_ix, g.ran_iy, g.ran_k, g.ran_am};
  gasdev_state = {g.gasdev_gset, g.gasdev_iset};
  gasdev2_state = {g.gasdev2_gset, g.gasdev2_iset};
  legacy = {g.legacy_x, g.legacy_y, g.legacy_z};
}

void reset_generators() {
  ran_state = RanState{};
  gasdev_state = GaussState{};
  gasdev2_state = GaussState{};
  legacy = LegacyState{};
}

}  // namespace dendrite
