// Deterministic random-number generators offered to code that extends the
// simulation (interface noise, random initial patches). The run itself only
// seeds the second uniform generator and draws nothing.
#pragma once

#include <cstdint>
#include <vector>

namespace dendrite {

// Uniform deviate strictly between 0 and 1: a xorshift register combined with
// the minimal-standard congruential generator. A call with idum <= 0 (and the
// first call) reinitialises from |idum| and rewrites idum to |idum| + 1.
float ran(std::int32_t& idum);

// Standard normal deviates by the polar Box-Muller method, one per call, the
// second of each pair saved for the next call. gasdev draws from ran and
// forgets a saved deviate when idum < 0; gasdev2 draws from rand.
float gasdev(std::int32_t& idum);
float gasdev2();

// A profile of n values equal to `value`, in which `count` patches of random
// length 1..width starting at random cells (wrapping past n) are replaced by
// deviates 0.1 * gasdev. Element k - 1 holds cell k. Throws
// std::invalid_argument when n < 1, or when count > 0 and width > n.
std::vector<double> random_seed(int n, double value, int count, int width, std::int32_t& idum);

// Second uniform generator: a multiply-with-carry combined with a product
// recurrence. srand restarts it; rand returns a value in [0, 1] and, given a
// nonzero argument, reseeds first.
void srand(std::int32_t seed);
float rand(std::int32_t seed = 0);

// Puts every generator back into the state it has when the program starts.
void reset_generators();

// The whole state of every generator, so that a resumed run draws what the
// uninterrupted run would have drawn.
struct GeneratorState {
  std::uint32_t ran_ix;
  std::int32_t ran_iy, ran_k;
  float ran_am;
  float gasdev_gset;
  std::int32_t gasdev_iset;
  float gasdev2_gset;
  std::int32_t gasdev2_iset;
  std::uint32_t legacy_x, legacy_y, legacy_z;
};
GeneratorState generator_state();
void restore_generators(const GeneratorState& g);

}  // namespace dendrite
