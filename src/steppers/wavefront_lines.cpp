// The line kernels of the wavefront solver. This file is compiled once per
// instruction set (see CMakeLists.txt); DENDRITE_LINES names the variant.
#include "steppers/wavefront_lines.hpp"

#include <algorithm>
#include <cstddef>

#include "models/model.hpp"
#include "steppers/simd.hpp"

namespace dendrite::DENDRITE_LINES {

namespace {

// The field at cell (i + a, j + b) of the cell at offset n.
template <class V, class Lanes>
DENDRITE_INLINE V neighbour(const double* field, std::ptrdiff_t n, std::ptrdiff_t row_stride, int a, int b,
                            const Lanes& lanes) {
  return lanes.template load<V>(field + n + skewed_line(a, b) * row_stride + a);
}

// The nine values of a field around the cells at offset n.
template <class V, class Lanes>
DENDRITE_INLINE Neighbourhood<V> block(const double* field, std::ptrdiff_t n, std::ptrdiff_t row_stride,
                                       const Lanes& lanes) {
  auto at = [&](int a, int b) { return neighbour<V>(field, n, row_stride, a, b, lanes); };
  return {at(0, 0), at(1, 0), at(-1, 0), at(0, 1), at(0, -1), at(1, 1), at(1, -1), at(-1, 1), at(-1, -1)};
}

// Whether psi is the same, bit for bit, in the whole block.
template <class V>
DENDRITE_INLINE auto uniform(const Neighbourhood<V>& phase) {
  return uniform(phase.centre, phase.right, phase.left, phase.top, phase.bottom, phase.right_top, phase.right_bottom,
                 phase.left_top, phase.left_bottom);
}

// The flux through a face across x (right, left) or across y (top, bottom)
// for a direction and its anisotropy.
template <class V>
DENDRITE_INLINE V x_face(const DirectionOf<V>& v, const AnisotropyOf<V>& a) {
  return x_flux(v.derx, v.dery, a);
}
template <class V>
DENDRITE_INLINE V y_face(const DirectionOf<V>& v, const AnisotropyOf<V>& a) {
  return y_flux(v.derx, v.dery, a);
}

// What a phase-field step holds beyond the isothermal one: a division by
// e^u, the frozen temperature's drive by column, and its relaxation factor.
struct PhaseForm {
  bool by_eu = false;
  bool columns = false;
  bool by_column = false;
};

// Calls `sweep` with the form the constants and the column terms ask for.
template <class Sweep>
DENDRITE_INLINE void in_phase_form(const LineConstants& constants, const ColumnTerms& columns, const Sweep& sweep) {
  if (!columns.drive) {
    if (constants.relaxation_by_eu) return sweep.template operator()<PhaseForm{.by_eu = true}>();
    return sweep.template operator()<PhaseForm{}>();
  }
  if (constants.relaxation_by_eu) return sweep.template operator()<PhaseForm{.by_eu = true, .columns = true}>();
  if (columns.relaxation) return sweep.template operator()<PhaseForm{.columns = true, .by_column = true}>();
  return sweep.template operator()<PhaseForm{.columns = true}>();
}

// Phase-field update of the cells at offsets n.. of psi (one lane per cell).
// Where every direction of every lane is at or below the threshold of the
// anisotropy, its fall-back values are used without forming the quotients
// they replace.
//
// Takes psi around the cells and eu at them, stores the new psi (into
// psi_out) and dpsi at them and returns the new psi. With the frozen
// temperature's terms (kForm.columns) the cells are those of the columns
// from `column` on.
template <PhaseForm kForm, class V, class Lanes>
DENDRITE_INLINE V phase_update(const Neighbourhood<V>& phase, V eu_centre, double* psi_out, double* dpsi,
                               std::ptrdiff_t n, const LineConstants& constants, const Lanes& lanes,
                               const ColumnTerms& columns = {}, std::ptrdiff_t column = 0) {
  V drive = constants.coupling * (eu_centre - 1.0);
  if constexpr (kForm.columns) drive = drive + lanes.template load<V>(columns.drive + column);
  // With a relaxation time following the solute (or the frozen
  // temperature) the step is divided by e^u (or the column's factor) once
  // it is formed, in the rest path as in the full one.
  const auto relaxed = [&](V step) DENDRITE_LAMBDA_INLINE {
    if constexpr (kForm.by_eu) return step / eu_centre;
    if constexpr (kForm.by_column) return step / lanes.template load<V>(columns.relaxation + column);
    return step;
  };

  // Inside a pure phase (the cell and its eight neighbours all +1 or all
  // -1) every difference is +0, the fluxes and the rate +0 and the step
  // rest_step; see LineConstants::rest_exact for when that holds.
  if (constants.rest_exact &&
      all(uniform(phase) & ((phase.centre == 1.0) | (phase.centre == -1.0)) & (drive - drive == 0.0))) {
    const V step = relaxed(splat<V>(constants.rest_step));
    const V updated = phase.centre + step;
    lanes.store(dpsi + n, step);
    lanes.store(psi_out + n, updated);
    return updated;
  }

  const auto [cipjp, cipjm, cimjp, cimjm] = corners(phase);
  const DirectionOf<V> right = direction(phase.right - phase.centre, cipjp - cipjm);
  const DirectionOf<V> left = direction(phase.centre - phase.left, cimjp - cimjm);
  const DirectionOf<V> top = direction(cipjp - cimjp, phase.top - phase.centre);
  const DirectionOf<V> bottom = direction(cipjm - cimjm, phase.centre - phase.bottom);
  const DirectionOf<V> centre = direction(phase.right - phase.left, phase.top - phase.bottom);

  V jr, jl, jt, jb, factor;
  if (any((right.mag_sq2 > kAnisotropyFloor) | (left.mag_sq2 > kAnisotropyFloor) | (top.mag_sq2 > kAnisotropyFloor) |
          (bottom.mag_sq2 > kAnisotropyFloor) | (centre.mag_sq2 > kAnisotropyFloor))) {
    jr = x_face(right, anisotropy(right, constants));
    jl = x_face(left, anisotropy(left, constants));
    jt = y_face(top, anisotropy(top, constants));
    jb = y_face(bottom, anisotropy(bottom, constants));
    const V a_c = anisotropy(centre, constants).atheta;
    factor = constants.dt / (a_c * a_c);
  } else {
    const AnisotropyOf<V> fallback{splat<V>(constants.a_s), V{}, V{}};
    jr = x_face(right, fallback);
    jl = x_face(left, fallback);
    jt = y_face(top, fallback);
    jb = y_face(bottom, fallback);
    factor = splat<V>(constants.dt_over_as2);
  }

  const V step = relaxed(factor * phase_rate(jr, jl, jt, jb, phase.centre, drive, constants.dx2_in));
  const V updated = phase.centre + step;
  lanes.store(dpsi + n, step);
  lanes.store(psi_out + n, updated);
  return updated;
}

template <PhaseForm kForm, class V, class Lanes>
DENDRITE_INLINE void phase_cells(const double* psi_in, double* psi_out, const double* eu, double* dpsi,
                                 std::ptrdiff_t n, const LineConstants& constants, const Lanes& lanes,
                                 const ColumnTerms& columns) {
  phase_update<kForm>(block<V>(psi_in, n, constants.row_stride, lanes), lanes.template load<V>(eu + n), psi_out, dpsi,
                      n, constants, lanes, columns, n - columns.origin);
}

// q of a face with mean phase p_f; a face between pure phases takes one of
// two constants.
template <class V>
DENDRITE_INLINE V face_q(V p_f, const LineConstants& constants) {
  const auto liquid = p_f == -1.0;
  if (all(liquid | (p_f == 1.0))) return liquid ? splat<V>(constants.q_liquid) : splat<V>(constants.q_solid);
  return q(p_f, constants.partition);
}

// diffusion_flux of the model. Where eu is equal on both sides the numerator
// is a signed zero (or a NaN), and dividing it by a finite nonzero eu sum
// gives the same bits as multiplying by it.
template <class V>
DENDRITE_INLINE V face_diffusion(V q_face, V c_u, V c_l, V eu_u, V eu_l, const LineConstants& constants) {
  const V eu_sum = eu_u + eu_l;
  if (all((eu_u == eu_l) & (eu_sum != 0.0) & (eu_sum - eu_sum == 0.0)))
    return -(q_face * ((c_u + c_l) * constants.d_bar) * (eu_u - eu_l) * eu_sum);
  return diffusion_flux(q_face, c_u, c_l, eu_u, eu_l, constants.d_bar);
}

// How the anti-trapping flux is formed: divided by sqrt(mag) as the model
// says, or, where its factor is a zero (LineConstants::anti_trapping_is_zero),
// left undivided, which gives the same bits.
enum class AntiTrapping { divided, zero_factor };

// Diffusion and anti-trapping flux through one face; normal is the
// component of (derx, dery) along the face's axis.
template <AntiTrapping kAnti, class V>
DENDRITE_INLINE FaceFluxOf<V> solute_face(V psi_u, V psi_l, V c_u, V c_l, V eu_u, V eu_l, V dpsi_u, V dpsi_l, V derx,
                                          V dery, V normal, const LineConstants& constants) {
  const V mag = derx * derx + dery * dery;
  const V diffusion = face_diffusion(face_q((psi_u + psi_l) * 0.5, constants), c_u, c_l, eu_u, eu_l, constants);
  V anti = anti_trapping_numerator(constants.anti_trapping, eu_u, eu_l, dpsi_u, dpsi_l, normal);
  if constexpr (kAnti == AntiTrapping::divided) anti = anti / square_root(mag);
  return {diffusion, mag > kAntiTrappingFloor ? anti : V{}};
}

// The values of a field at the cells at offset n and their four faces' neighbours.
template <class V>
struct Cross {
  V centre, right, left, top, bottom;
};

template <class V, class Lanes>
DENDRITE_INLINE Cross<V> cross(const double* field, std::ptrdiff_t n, std::ptrdiff_t row_stride, const Lanes& lanes) {
  auto at = [&](int a, int b) { return neighbour<V>(field, n, row_stride, a, b, lanes); };
  return {at(0, 0), at(1, 0), at(-1, 0), at(0, 1), at(0, -1)};
}

// The flux through a face that two cells of a pair share: the lower cell's
// top face is the upper cell's bottom one. From old values both cells would
// form it from the same arguments, so the lower cell leaves it in `top` and
// the upper one takes it from `bottom`. Where the upper cell's psi is the
// same in its whole block, that face's anti-trapping part is +0, as its
// flat path assumes.
template <class V>
struct SharedFace {
  const FaceFluxOf<V>* bottom = nullptr;
  FaceFluxOf<V>* top = nullptr;
};

// Solute update of the cells at offset n from psi around them and c and eu
// at them and their faces' neighbours; stores the new c there (into c_out)
// and returns it. dpsi is read only where psi varies.
template <AntiTrapping kAnti, class V, class Lanes>
DENDRITE_INLINE V solute_update(const Neighbourhood<V>& phase, const Cross<V>& c_at, const Cross<V>& eu_at,
                                const double* dpsi, double* c_out, std::ptrdiff_t n, const LineConstants& constants,
                                const Lanes& lanes, SharedFace<V> shared = {}) {
  const auto stored = [&](V updated) DENDRITE_LAMBDA_INLINE {
    lanes.store(c_out + n, updated);
    return updated;
  };
  const V c_centre = c_at.centre, eu_centre = eu_at.centre;

  // Where psi is the same in the cell and its eight neighbours, every
  // difference of psi is zero: no face carries an anti-trapping flux, so
  // that term is +0 (see LineConstants::flat_exact), and all four faces
  // have the q of the cell's own psi.
  if (constants.flat_exact && all(uniform(phase))) {
    const V q_face = face_q((phase.centre + phase.centre) * 0.5, constants);
    // Where c and eu are also the same in the cell and its four neighbours
    // (the solute has not yet reached it), the four faces have the same
    // arguments and so the same flux, computed once.
    if (all(same_bits(c_centre, c_at.right, c_at.left, c_at.top, c_at.bottom) &
            same_bits(eu_centre, eu_at.right, eu_at.left, eu_at.top, eu_at.bottom))) {
      const V j = face_diffusion(q_face, c_centre, c_centre, eu_centre, eu_centre, constants);
      if (shared.top) *shared.top = {j, V{}};
      return stored(c_centre - constants.dt_dx2_in * ((j - j) + (j - j)));
    }
    const V jr = face_diffusion(q_face, c_at.right, c_centre, eu_at.right, eu_centre, constants);
    const V jl = face_diffusion(q_face, c_centre, c_at.left, eu_centre, eu_at.left, constants);
    const V jt = face_diffusion(q_face, c_at.top, c_centre, eu_at.top, eu_centre, constants);
    const V jb = shared.bottom ? shared.bottom->diffusion
                               : face_diffusion(q_face, c_centre, c_at.bottom, eu_centre, eu_at.bottom, constants);
    if (shared.top) *shared.top = {jt, V{}};
    return stored(c_centre - constants.dt_dx2_in * ((jr - jl) + (jt - jb)));
  }

  const auto dpsi_at = [&](int a, int b)
                           DENDRITE_LAMBDA_INLINE { return neighbour<V>(dpsi, n, constants.row_stride, a, b, lanes); };
  const auto [cipjp, cipjm, cimjp, cimjm] = corners(phase);
  const V dpsi_centre = dpsi_at(0, 0);
  V derx = phase.right - phase.centre;
  const FaceFluxOf<V> r = solute_face<kAnti>(phase.right, phase.centre, c_at.right, c_centre, eu_at.right, eu_centre,
                                             dpsi_at(1, 0), dpsi_centre, derx, cipjp - cipjm, derx, constants);
  derx = phase.centre - phase.left;
  const FaceFluxOf<V> l = solute_face<kAnti>(phase.centre, phase.left, c_centre, c_at.left, eu_centre, eu_at.left,
                                             dpsi_centre, dpsi_at(-1, 0), derx, cimjp - cimjm, derx, constants);
  V dery = phase.top - phase.centre;
  const FaceFluxOf<V> t = solute_face<kAnti>(phase.top, phase.centre, c_at.top, c_centre, eu_at.top, eu_centre,
                                             dpsi_at(0, 1), dpsi_centre, cipjp - cimjp, dery, dery, constants);
  if (shared.top) *shared.top = t;
  dery = phase.centre - phase.bottom;
  const FaceFluxOf<V> b =
      shared.bottom ? *shared.bottom
                    : solute_face<kAnti>(phase.centre, phase.bottom, c_centre, c_at.bottom, eu_centre, eu_at.bottom,
                                         dpsi_centre, dpsi_at(0, -1), cipjm - cimjm, dery, dery, constants);
  return stored(solute_update_of(c_centre, r, l, t, b, constants.dt_dx2_in, constants.dx_in));
}

// Whether the solute kernels also form e^u of the cells they update, from
// their new c and psi (the sweeps from old values, where e^u has two frames
// too), or leave that to the e^u sweep.
enum class SoluteEu { left_to_sweep, formed };

// With SoluteEu::formed, stores e^u of the cells at offset n from their new
// c and psi: what the e^u sweep would store there.
template <SoluteEu kEu, class V, class Lanes>
DENDRITE_INLINE void store_eu(double* eu_out, std::ptrdiff_t n, V c, V psi, const LineConstants& constants,
                              const Lanes& lanes) {
  if constexpr (kEu == SoluteEu::formed) lanes.store(eu_out + n, eu_of(c, psi, constants.partition));
}

template <AntiTrapping kAnti, SoluteEu kEu, class V, class Lanes>
DENDRITE_INLINE void solute_cells(const double* psi, const double* c_in, double* c_out, const double* eu_in,
                                  double* eu_out, const double* dpsi, std::ptrdiff_t n, const LineConstants& constants,
                                  const Lanes& lanes) {
  const std::ptrdiff_t row_stride = constants.row_stride;
  const Neighbourhood<V> phase = block<V>(psi, n, row_stride, lanes);
  const V c_new = solute_update<kAnti>(phase, cross<V>(c_in, n, row_stride, lanes),
                                       cross<V>(eu_in, n, row_stride, lanes), dpsi, c_out, n, constants, lanes);
  store_eu<kEu>(eu_out, n, c_new, phase.centre, constants, lanes);
}

template <class V, class Lanes>
DENDRITE_INLINE void eu_cells(const double* psi, const double* c, double* eu, std::ptrdiff_t n,
                              const LineConstants& constants, const Lanes& lanes) {
  lanes.store(eu + n, eu_of(lanes.template load<V>(c + n), lanes.template load<V>(psi + n), constants.partition));
}

// Two consecutive lines in one sweep, each window of kLanes columns first on
// the lower line, then on the upper one: `window(n, before)` updates the
// cells at offset n.. of the lower line and n + row_stride.. of the upper,
// with `before` holding in its last lane psi at the column before n on the
// lower line as the upper line reads it; it returns psi of the lower line's
// cells as the upper line reads them, the next window's `before`.
// `single(n_first, n_last, line)` updates cells of one line, `line` the
// offset of its rows from the lower line's (0 or the row stride).
//
// This order gives every cell the values that a sweep of the whole lower
// line, then of the upper one, would: an upper cell reads the lower line at
// its own column and the one before (both already updated here: in place
// it reads the new values, from old values the old ones), a lower cell
// reads the upper line at its own column and the one after (neither updated
// yet). The upper line's window reuses six of the nine psi vectors that the
// lower one loaded.
template <class Single, class Window>
DENDRITE_INLINE void sweep_pair(const double* psi, LineSpan lower, LineSpan upper, std::ptrdiff_t row_stride,
                                const Single& single, const Window& window) {
  // Columns of both lines, as offsets on the lower one; each line starts
  // and ends at most one column after the other.
  const std::ptrdiff_t shared_first = std::max(lower.n_first, upper.n_first - row_stride);
  const std::ptrdiff_t shared_last = std::min(lower.n_last, upper.n_last - row_stride);
  single(lower.n_first, std::min(lower.n_last, shared_first - 1), 0);
  single(upper.n_first, std::min(upper.n_last, shared_first - 1 + row_stride), row_stride);
  std::ptrdiff_t n = shared_first;
  if (n + kLanes - 1 <= shared_last) {
    vd before = splat<vd>(psi[n - 1]);
    for (; n + kLanes - 1 <= shared_last; n += kLanes) before = window(n, before);
  }
  single(std::max(n, lower.n_first), lower.n_last, 0);
  single(std::max(n + row_stride, upper.n_first), upper.n_last, row_stride);
}

// Cells n_first..n_last of one line. The kernels read the constants from a
// local copy: the fields they store to could, for all the compiler knows,
// overlap the caller's LineConstants, which would force it to load every
// constant again after every store.
template <PhaseForm kForm>
void phase_cells_of_line(const double* psi_in, double* psi_out, const double* eu, double* dpsi, std::ptrdiff_t n_first,
                         std::ptrdiff_t n_last, const LineConstants& constants, const ColumnTerms& columns) {
  const LineConstants local = constants;
  for_each_vector(n_first, n_last, [&]<class V>(std::ptrdiff_t n, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    phase_cells<kForm, V>(psi_in, psi_out, eu, dpsi, n, local, lanes, columns);
  });
}

void phase_line(const double* psi_in, double* psi_out, const double* eu, double* dpsi, std::ptrdiff_t n_first,
                std::ptrdiff_t n_last, const LineConstants& constants, ColumnTerms columns) {
  in_phase_form(constants, columns, [&]<PhaseForm kForm>() {
    phase_cells_of_line<kForm>(psi_in, psi_out, eu, dpsi, n_first, n_last, constants, columns);
  });
}

template <AntiTrapping kAnti, SoluteEu kEu>
void solute_cells_of_line(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                          const double* dpsi, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
                          const LineConstants& constants) {
  const LineConstants local = constants;
  for_each_vector(n_first, n_last, [&]<class V>(std::ptrdiff_t n, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    solute_cells<kAnti, kEu, V>(psi, c_in, c_out, eu_in, eu_out, dpsi, n, local, lanes);
  });
}

template <SoluteEu kEu>
void solute_line_forming(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                         const double* dpsi, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
                         const LineConstants& constants) {
  if (constants.anti_trapping_is_zero)
    solute_cells_of_line<AntiTrapping::zero_factor, kEu>(psi, c_in, c_out, eu_in, eu_out, dpsi, n_first, n_last,
                                                         constants);
  else
    solute_cells_of_line<AntiTrapping::divided, kEu>(psi, c_in, c_out, eu_in, eu_out, dpsi, n_first, n_last, constants);
}

void solute_line(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                 const double* dpsi, std::ptrdiff_t n_first, std::ptrdiff_t n_last, const LineConstants& constants) {
  if (eu_out)
    solute_line_forming<SoluteEu::formed>(psi, c_in, c_out, eu_in, eu_out, dpsi, n_first, n_last, constants);
  else
    solute_line_forming<SoluteEu::left_to_sweep>(psi, c_in, c_out, eu_in, eu_out, dpsi, n_first, n_last, constants);
}

void eu_line(const double* psi, const double* c, double* eu, std::ptrdiff_t n_first, std::ptrdiff_t n_last,
             const LineConstants& constants) {
  const LineConstants local = constants;
  for_each_vector(n_first, n_last, [&]<class V>(std::ptrdiff_t n, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    eu_cells<V>(psi, c, eu, n, local, lanes);
  });
}

// psi around the cells at offset m, one line above the cells of `lower`
// (the same columns): six of the nine vectors were loaded for the lower
// cells, two are loaded here, and the one below is `below`, psi of the lower
// cells as the upper ones see it, which shifted by a column (its last lane
// coming from `before`, the columns before) is the one below left.
DENDRITE_INLINE Neighbourhood<vd> block_above(const Neighbourhood<vd>& lower, vd below, vd before, const double* psi,
                                              std::ptrdiff_t m, std::ptrdiff_t row_stride) {
  const EveryLane lanes;
  return {.centre = lower.top,
          .right = lower.right_top,
          .left = lower.left_top,
          .top = neighbour<vd>(psi, m, row_stride, 0, 1, lanes),
          .bottom = below,
          .right_top = neighbour<vd>(psi, m, row_stride, 1, 1, lanes),
          .right_bottom = lower.right,
          .left_top = shifted_in(before, below),
          .left_bottom = lower.left};
}

// How a sweep reads the field it updates: in place (a cell reads the new
// values of the cells updated before it) or from the values before the sweep.
enum class Reads { in_place, old_values };

// The phase field of a pair's window: the lower cells, then the upper ones
// with psi around them from block_above, below being the lower cells' psi as
// the upper ones read it.
// The upper cells lie in the lower ones' columns.
template <PhaseForm kForm, Reads kReads>
DENDRITE_INLINE vd phase_pair_window(const double* psi_in, double* psi_out, const double* eu, double* dpsi,
                                     std::ptrdiff_t n, vd before, const LineConstants& constants,
                                     const ColumnTerms& columns) {
  const std::ptrdiff_t stride = constants.row_stride, m = n + stride, column = n - columns.origin;
  const EveryLane lanes;
  const Neighbourhood<vd> lower = block<vd>(psi_in, n, stride, lanes);
  const vd lower_new =
      phase_update<kForm>(lower, lanes.load<vd>(eu + n), psi_out, dpsi, n, constants, lanes, columns, column);
  const vd below = kReads == Reads::in_place ? lower_new : lower.centre;
  const Neighbourhood<vd> upper = block_above(lower, below, before, psi_in, m, stride);
  phase_update<kForm>(upper, lanes.load<vd>(eu + m), psi_out, dpsi, m, constants, lanes, columns, column);
  return below;
}

template <PhaseForm kForm, Reads kReads>
void phase_cells_of_pair(const double* psi_in, double* psi_out, const double* eu, double* dpsi, LineSpan lower,
                         LineSpan upper, const LineConstants& constants, const ColumnTerms& columns) {
  const LineConstants local = constants;
  sweep_pair(
      psi_in, lower, upper, local.row_stride,
      [&](std::ptrdiff_t n_first, std::ptrdiff_t n_last, std::ptrdiff_t line) DENDRITE_LAMBDA_INLINE {
        ColumnTerms on_line = columns;
        on_line.origin += line;
        phase_cells_of_line<kForm>(psi_in, psi_out, eu, dpsi, n_first, n_last, local, on_line);
      },
      [&](std::ptrdiff_t n, vd before) DENDRITE_LAMBDA_INLINE {
        return phase_pair_window<kForm, kReads>(psi_in, psi_out, eu, dpsi, n, before, local, columns);
      });
}

void phase_pair(const double* psi_in, double* psi_out, const double* eu, double* dpsi, LineSpan lower, LineSpan upper,
                const LineConstants& constants, ColumnTerms columns) {
  in_phase_form(constants, columns, [&]<PhaseForm kForm>() {
    if (psi_in == psi_out)
      phase_cells_of_pair<kForm, Reads::in_place>(psi_in, psi_out, eu, dpsi, lower, upper, constants, columns);
    else
      phase_cells_of_pair<kForm, Reads::old_values>(psi_in, psi_out, eu, dpsi, lower, upper, constants, columns);
  });
}

// The solute of a pair's window: psi around the upper cells from
// block_above (psi itself is not changed by this sweep), and of c and eu at
// the upper cells and their faces' neighbours two each from the lower
// cells' (c below being the lower cells' c as the upper ones read it).
template <AntiTrapping kAnti, Reads kReads, SoluteEu kEu>
DENDRITE_INLINE vd solute_pair_window(const double* psi, const double* c_in, double* c_out, const double* eu_in,
                                      double* eu_out, const double* dpsi, std::ptrdiff_t n, vd before,
                                      const LineConstants& constants) {
  const std::ptrdiff_t stride = constants.row_stride, m = n + stride;
  const EveryLane lanes;
  const Neighbourhood<vd> lower = block<vd>(psi, n, stride, lanes);
  const Cross<vd> lower_c = cross<vd>(c_in, n, stride, lanes), lower_eu = cross<vd>(eu_in, n, stride, lanes);
  // From old values the two cells share the face between them.
  FaceFluxOf<vd> between;
  const auto share = [&](SharedFace<vd> face) { return kReads == Reads::old_values ? face : SharedFace<vd>{}; };
  const vd lower_c_new =
      solute_update<kAnti>(lower, lower_c, lower_eu, dpsi, c_out, n, constants, lanes, share({.top = &between}));
  store_eu<kEu>(eu_out, n, lower_c_new, lower.centre, constants, lanes);
  const auto at = [&](const double* field, int a, int b)
                      DENDRITE_LAMBDA_INLINE { return neighbour<vd>(field, m, stride, a, b, lanes); };
  const Neighbourhood<vd> upper = block_above(lower, lower.centre, before, psi, m, stride);
  const vd c_below = kReads == Reads::in_place ? lower_c_new : lower_c.centre;
  const Cross<vd> upper_c{lower_c.top, at(c_in, 1, 0), at(c_in, -1, 0), at(c_in, 0, 1), c_below};
  const Cross<vd> upper_eu{lower_eu.top, at(eu_in, 1, 0), at(eu_in, -1, 0), at(eu_in, 0, 1), lower_eu.centre};
  const vd upper_c_new =
      solute_update<kAnti>(upper, upper_c, upper_eu, dpsi, c_out, m, constants, lanes, share({.bottom = &between}));
  store_eu<kEu>(eu_out, m, upper_c_new, upper.centre, constants, lanes);
  return lower.centre;
}

template <AntiTrapping kAnti, Reads kReads, SoluteEu kEu>
void solute_cells_of_pair(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                          const double* dpsi, LineSpan lower, LineSpan upper, const LineConstants& constants) {
  const LineConstants local = constants;
  sweep_pair(
      psi, lower, upper, local.row_stride,
      [&](std::ptrdiff_t n_first, std::ptrdiff_t n_last, std::ptrdiff_t) DENDRITE_LAMBDA_INLINE {
        solute_cells_of_line<kAnti, kEu>(psi, c_in, c_out, eu_in, eu_out, dpsi, n_first, n_last, local);
      },
      [&](std::ptrdiff_t n, vd before) DENDRITE_LAMBDA_INLINE {
        return solute_pair_window<kAnti, kReads, kEu>(psi, c_in, c_out, eu_in, eu_out, dpsi, n, before, local);
      });
}

template <Reads kReads, SoluteEu kEu>
void solute_pair_reading(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                         const double* dpsi, LineSpan lower, LineSpan upper, const LineConstants& constants) {
  if (constants.anti_trapping_is_zero)
    solute_cells_of_pair<AntiTrapping::zero_factor, kReads, kEu>(psi, c_in, c_out, eu_in, eu_out, dpsi, lower, upper,
                                                                 constants);
  else
    solute_cells_of_pair<AntiTrapping::divided, kReads, kEu>(psi, c_in, c_out, eu_in, eu_out, dpsi, lower, upper,
                                                             constants);
}

// e^u is formed with the solute only from old values: in place the e^u
// sweep follows.
void solute_pair(const double* psi, const double* c_in, double* c_out, const double* eu_in, double* eu_out,
                 const double* dpsi, LineSpan lower, LineSpan upper, const LineConstants& constants) {
  if (c_in == c_out)
    solute_pair_reading<Reads::in_place, SoluteEu::left_to_sweep>(psi, c_in, c_out, eu_in, nullptr, dpsi, lower, upper,
                                                                  constants);
  else if (eu_out)
    solute_pair_reading<Reads::old_values, SoluteEu::formed>(psi, c_in, c_out, eu_in, eu_out, dpsi, lower, upper,
                                                             constants);
  else
    solute_pair_reading<Reads::old_values, SoluteEu::left_to_sweep>(psi, c_in, c_out, eu_in, eu_out, dpsi, lower, upper,
                                                                    constants);
}

}  // namespace

LineKernels kernels() { return {phase_line, solute_line, eu_line, phase_pair, solute_pair}; }

}  // namespace dendrite::DENDRITE_LINES
