// The skewed layout of the wavefront solver and its line kernels, each of
// which updates the cells n_first..n_last of one line of that layout.
#pragma once

#include <cstddef>

#include "models/model.hpp"

namespace dendrite {

// Both in-place sweeps visit i outer, j inner. A cell reads new values only
// from cells on lines j + 2i of smaller number, and old ones only from lines
// of larger number, so a whole line can be updated at once. Cell (i, j) is
// stored at row skewed_line(i, j), column i, which makes each line one
// contiguous row:
//
//   the grid, each cell showing its line         the skewed layout
//
//     j = 3 |  5   7   9  11                       row 3 | (1,1)
//     j = 2 |  4   6   8  10                       row 4 | (1,2)
//     j = 1 |  3   5   7   9                       row 5 | (1,3) (2,1)
//           +----------------                      row 6 | (1,4) (2,2)
//       i =    1   2   3   4                       row 7 | (1,5) (2,3) (3,1)
//
// A neighbour (i + a, j + b) of a cell lies skewed_line(a, b) rows and a
// columns away from it.
//
// The rows are stored compactly: cell (i, j) sits at skewed_line(i, j) *
// row_stride + i, and the stride is only as wide as the longest line (about
// half the grid's height), so that a row holds its own cells and the next
// row starts where they end; the cells of a line are still contiguous and a
// neighbour still a fixed offset away.
constexpr int skewed_line(int i, int j) { return j + 2 * i; }

// Constants of the step as the kernels need them: the run's derived
// constants, two of its parameters, and values that let the kernels skip
// arithmetic whose result is known.
struct LineConstants : Derived {
  LineConstants(const Derived& derived, const Params& p, std::ptrdiff_t stride);

  double dt, partition;
  // Whether the anti-trapping factor is a zero: the anti-trapping flux is
  // then a signed zero or a NaN, which the division by sqrt(mag) > 1e-4
  // would return unchanged, so the kernels leave the division out.
  bool anti_trapping_is_zero;
  double dt_over_as2;  // dt / (a_s * a_s): the step factor where the anisotropy falls back
  double q_liquid;     // q(-1)
  double q_solid;      // q(1)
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
  std::ptrdiff_t row_stride;  // doubles from one row of the layout to the next
};

// The offsets in the layout of the first and last cell of a line.
struct LineSpan {
  std::ptrdiff_t n_first, n_last;
};

// The frozen temperature's terms of a step by column, for a directional run:
// drive[i] is added to the drive of the cells of column i and, where
// relaxation is not null, their step is divided by relaxation[i]. `origin`
// is the offset of column 0 on the line swept (on the lower line of a
// pair), so that the cell at offset n is in column n - origin. No terms
// where drive is null.
struct ColumnTerms {
  const double* drive = nullptr;
  const double* relaxation = nullptr;
  std::ptrdiff_t origin = 0;
};

// The phase-field and solute kernels read the field they update from
// psi_in (c_in) and store its new values into psi_out (c_out): the same
// array for the in-place sweeps, two frames of one array a shift apart for
// the sweeps from old values. The solute kernels read e^u from eu_in and,
// where eu_out is not null (from old values only), also store e^u of the
// cells' new c and psi there, which then takes the place of the e^u sweep.
struct LineKernels {
  void (*phase)(const double* psi_in, double* psi_out, const double* eu, double* dpsi, std::ptrdiff_t n_first,
                std::ptrdiff_t n_last, const LineConstants& constants, ColumnTerms columns);
  void (*solute)(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                 const double* dpsi, std::ptrdiff_t n_first, std::ptrdiff_t n_last, const LineConstants& constants);
  void (*eu)(const double* psi, const double* c, double* eu, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
             const LineConstants& constants);
  // Two consecutive lines, `lower` on line s and `upper` on line s + 1: the
  // same as `phase` (or `solute`) on the lower line, then on the upper one,
  // in one sweep that loads fewer values.
  void (*phase_pair)(const double* psi_in, double* psi_out, const double* eu, double* dpsi, LineSpan lower,
                     LineSpan upper, const LineConstants& constants, ColumnTerms columns);
  void (*solute_pair)(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                      const double* dpsi, LineSpan lower, LineSpan upper, const LineConstants& constants);
};

// One variant per instruction set; the same bits from each.
namespace lines_avx512 {
LineKernels kernels();
}
namespace lines_avx2 {
LineKernels kernels();
}
namespace lines_baseline {
LineKernels kernels();
}

// The widest variant this machine runs.
LineKernels best_line_kernels();

}  // namespace dendrite
