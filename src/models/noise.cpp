/*
 * Picks the line kernels, reads and writes the noise settings as text, and computes the random
 * face fluxes one cell at a time. Settings pass from parse_noise into a Noise, from which
 * NoiseConstants works out once the factors that each flux needs. The per-cell functions keep no
 * state: they turn seed, step and cell position into a counter, draw the deviates for it and scale
 * them by psi at the face, so cells may be visited in any order.
 */
#include "models/noise.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "io/files.hpp"
#include "models/counter_random.hpp"
#include "models/model.hpp"

namespace dendrite {

NoiseLineKernels best_noise_line_kernels() {
#if defined(__x86_64__) || defined(__i386__)
  // Fills in the CPU data that the checks below read, which matters if a static initialiser calls
  // this before the runtime has done so.
  __builtin_cpu_init();
  // Widest set first: a machine with AVX-512 also passes the AVX2 test, so the reverse order would
  // never reach these kernels.
  if (__builtin_cpu_supports("avx512f"))
    return {noise_lines_avx512::counter_gaussian_line, noise_lines_avx512::add_noise_line};
  if (__builtin_cpu_supports("avx2"))
    return {noise_lines_avx2::counter_gaussian_line, noise_lines_avx2::add_noise_line};
#endif
  return {noise_lines_baseline::counter_gaussian_line, noise_lines_baseline::add_noise_line};
}

std::string noise_json(const Noise& noise) {
  // At strength 0 the seed is dropped too, since it then affects nothing.
  if (!noise.on()) return "null";
  return "{\"strength\": " + json_real(noise.strength) + ", \"seed\": " + std::to_string(noise.seed) + "}";
}

std::string run_options_text(Model model, const Noise& noise) {
  std::string text(model_options(model));
  if (noise.on()) text += " --noise " + json_real(noise.strength) + " --noise-seed " + std::to_string(noise.seed);
  return text;
}

Noise parse_noise(std::string_view strength_text, std::string_view seed_text) {
  Noise noise;
  const char* const end = strength_text.data() + strength_text.size();
  const auto [strength_end, strength_error] = std::from_chars(strength_text.data(), end, noise.strength);
  // from_chars stops at the first character it cannot use, so "0.5x" is caught by the end check;
  // it also accepts "inf" and "nan", hence isfinite.
  if (strength_error != std::errc() || strength_end != end || !std::isfinite(noise.strength) || noise.strength < 0)
    throw std::invalid_argument("--noise " + shown(strength_text) + ": not a finite number >= 0");
  const char* const seed_end = seed_text.data() + seed_text.size();
  const auto [parsed_end, seed_error] = std::from_chars(seed_text.data(), seed_end, noise.seed);
  if (seed_text.empty() || seed_error != std::errc() || parsed_end != seed_end)
    throw std::invalid_argument("--noise-seed " + shown(seed_text) + ": not a whole number from 0 to " +
                                std::to_string(std::numeric_limits<std::uint64_t>::max()));
  return noise;
}

NoiseConstants::NoiseConstants(const Noise& noise, const Params& p, double d_bar)
    : seed(noise.seed),
      scale(p.three_dimensional() ? (1.0 - p.partition) * std::sqrt(2.0 * d_bar * noise.strength * p.dt / p.dx) / p.dx
                                  : (1.0 - p.partition) * std::sqrt(2.0 * d_bar * noise.strength * p.dt) / p.dx),
      dx_in(1.0 / p.dx),
      partition(p.partition),
      nx(p.nx),
      ny(p.ny),
      nz(p.nz) {}

std::uint64_t noise_cell_index(const NoiseConstants& noise, int i, int j) {
  // The offset makes a slab number its cells as the whole plane does: with nx = 100 and row_offset
  // = 10, cell (3, 2) gets 11 * 100 + 2 = 1102.
  return static_cast<std::uint64_t>(j - 1 + noise.row_offset) * static_cast<std::uint64_t>(noise.nx) +
         static_cast<std::uint64_t>(i - 1);
}

CellFaceNoise cell_face_noise(const NoiseConstants& noise, std::int64_t step, int i, int j, double psi,
                              double psi_right, double psi_top) {
  const auto [g_right, g_top] =
      counter_gaussians(noise.seed, static_cast<std::uint64_t>(step), noise_cell_index(noise, i, j));
  return cell_face_noise_of(noise, g_right, g_top, i, j, psi, psi_right, psi_top);
}

BoxFaceNoise box_face_noise(const NoiseConstants& noise, std::int64_t step, int i, int j, int k, double psi,
                            double psi_right, double psi_top, double psi_front) {
  const std::uint64_t cell =
      (static_cast<std::uint64_t>(k - 1) * static_cast<std::uint64_t>(noise.ny) + static_cast<std::uint64_t>(j - 1)) *
          static_cast<std::uint64_t>(noise.nx) +
      static_cast<std::uint64_t>(i - 1);
  // Each call yields two deviates and a box cell needs three, so cell 5 takes counters 10 and 11
  // and cell 6 starts at 12, with no overlap.
  const auto [g_right, g_top] = counter_gaussians(noise.seed, static_cast<std::uint64_t>(step), 2 * cell);
  const double g_front = counter_gaussians(noise.seed, static_cast<std::uint64_t>(step), 2 * cell + 1)[0];
  const bool inside_x = (i > 1 && i < noise.nx), inside_y = (j > 1 && j < noise.ny), inside_z = (k > 1 && k < noise.nz);
  // A face is in a mirror plane when its cell is first or last along either of the other two axes;
  // along its own axis only the last cell's face is dropped.
  return {i < noise.nx && inside_y && inside_z ? noise_face_flux(noise, psi_right, psi, g_right) : 0.0,
          j < noise.ny && inside_x && inside_z ? noise_face_flux(noise, psi_top, psi, g_top) : 0.0,
          k < noise.nz && inside_x && inside_y ? noise_face_flux(noise, psi_front, psi, g_front) : 0.0};
}

}  // namespace dendrite
