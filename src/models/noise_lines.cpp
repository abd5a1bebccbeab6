// The noise of a line of cells: its deviates, and its face fluxes added to
// c. Compiled once per instruction set (see
// CMakeLists.txt; DENDRITE_NOISE_LINES names the variant) at the optimisation
// level that spreads the loop over the vector lanes. counter_random.hpp's
// transform has no branch and no library call, so every variant gives the
// bits of counter_gaussians.
#include <cstdint>

#include "models/counter_random.hpp"
#include "models/noise.hpp"

namespace dendrite::DENDRITE_NOISE_LINES {

void counter_gaussian_line(std::uint64_t seed, std::uint64_t step, std::uint64_t first, std::uint64_t stride, int count,
                           double* __restrict first_of, double* __restrict second_of) {
  std::uint64_t index = first;
  for (int n = 0; n < count; ++n, index += stride) {
    const std::array<double, 2> pair = counter_gaussians(seed, step, index);
    first_of[n] = pair[0];
    second_of[n] = pair[1];
  }
}

namespace {

// The loop of add_noise_line, its arrays as parameters that overlap nowhere.
void add_noise_cells(const NoiseConstants noise, const int i_first, const int line, const int count,
                     const double* __restrict g_right, const double* __restrict g_top, const double* __restrict psi,
                     const double* __restrict psi_right, const double* __restrict psi_top,
                     const double* __restrict left_right, const double* __restrict below_top,
                     double* __restrict own_right, double* __restrict own_top, double* __restrict c) {
  // Indices as wide as the doubles, so that their comparisons make masks of the doubles' lanes.
  for (std::int64_t n = 0; n < count; ++n) {
    const std::int64_t i = i_first + n, j = line - 2 * i;
    const CellFaceNoise own = cell_face_noise_of(noise, g_right[n], g_top[n], i, j, psi[n], psi_right[n], psi_top[n]);
    own_right[n] = own.right;
    own_top[n] = own.top;
    c[n] = c[n] + noise_increment(noise, i, j, own, left_right[n], below_top[n]);
  }
}

}  // namespace

void add_noise_line(const NoiseConstants& noise, const NoiseLine& cells) {
  add_noise_cells(noise, cells.i_first, cells.line, cells.count, cells.g_right, cells.g_top, cells.psi, cells.psi_right,
                  cells.psi_top, cells.left_right, cells.below_top, cells.own_right, cells.own_top, cells.c);
}

}  // namespace dendrite::DENDRITE_NOISE_LINES
