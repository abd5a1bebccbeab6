// The deviates of a line of indices, compiled once per instruction set (see
// CMakeLists.txt; DENDRITE_GAUSSIANS names the variant) at the optimisation
// level that spreads the loop over the vector lanes. counter_random.hpp's
// transform has no branch and no library call, so every variant gives the
// bits of counter_gaussians.
#include <cstdint>

#include "counter_random.hpp"

namespace dendrite::DENDRITE_GAUSSIANS {

void counter_gaussian_line(std::uint64_t seed, std::uint64_t step, std::uint64_t first, std::uint64_t stride, int count,
                           double* __restrict first_of, double* __restrict second_of) {
  std::uint64_t index = first;
  for (int n = 0; n < count; ++n, index += stride) {
    const std::array<double, 2> pair = counter_gaussians(seed, step, index);
    first_of[n] = pair[0];
    second_of[n] = pair[1];
  }
}

}  // namespace dendrite::DENDRITE_GAUSSIANS
