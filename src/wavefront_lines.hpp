// Line kernels of the wavefront solver: each updates the cells n_first..n_last
// of one line j + 2i = const of the skewed layout (see wavefront.hpp).
#pragma once

#include <cstddef>

namespace dendrite {

// Constants of the step, derived exactly as the cell-by-cell sweeps do.
struct LineConstants {
  double dt, dx2_in, dx_in, d_bar, partition;
  double a_s, epsilon, a_12;
  double coupling;      // lambda / (1 - partition)
  double anti;          // (1 - partition) * (-0.0): the anti-trapping factor
  double dt_dx2_in;     // dt * dx2_in
  double dt_over_as2;   // dt / (a_s * a_s): the step factor where the anisotropy falls back
  double q_liquid;      // q(-1)
  double q_solid;       // q(1)
  // Inside a pure phase the phase-field rate is +0 and the step is
  // rest_step = dt / (a_s * a_s) * +0, provided a_s and dx2_in are finite
  // (so that a_s * +0 and +0 * dx2_in are zeros) and, cell by cell, the
  // coupling term lambda / (1 - partition) * (eu - 1) is finite.
  bool rest_exact;
  double rest_step;
  // Where the anti-trapping fluxes of all four faces are +0, their term
  // +0 * dx_in subtracts as +0 and leaves every value alone, signed zeros
  // included, if dx_in is finite and not negative.
  bool flat_exact;
  std::ptrdiff_t stride;
};

struct LineKernels {
  void (*phase)(double* psi, const double* eu, double* dpsi, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
                const LineConstants& k);
  void (*solute)(const double* psi, double* c, const double* eu, const double* dpsi, std::ptrdiff_t n_first,
                 std::ptrdiff_t n_last, const LineConstants& k);
  void (*eu)(const double* psi, const double* c, double* eu, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
             const LineConstants& k);
};

// One variant per instruction set; the same bits from each.
namespace lines_avx512 { LineKernels kernels(); }
namespace lines_avx2 { LineKernels kernels(); }
namespace lines_baseline { LineKernels kernels(); }

// The widest variant this machine runs.
LineKernels best_line_kernels();

}  // namespace dendrite
