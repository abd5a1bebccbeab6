// The box stepper's line kernels. This file is compiled once per instruction
// set (see CMakeLists.txt); DENDRITE_LINES names the variant.
#include "steppers/box_lines.hpp"

#include <cmath>
#include <cstddef>

#include "models/thermal.hpp"
#include "steppers/simd.hpp"

namespace dendrite::DENDRITE_LINES {

namespace {

// What the phase field's step takes from the model: how the drive is formed
// (lambda U of the thermal model, or coupling (e^u - 1)) and whether the
// step is divided by e^u.
enum class PhaseDrive { solute, solute_by_eu, temperature };

// The nineteen values of psi around cells i.. of a line.
template <class V, class Lanes>
DENDRITE_INLINE Neighbourhood3<V> around(const BoxRows& r, std::ptrdiff_t i, const Lanes& lanes) {
  const auto at = [&](const double* row) { return lanes.template load<V>(row + i); };
  return {.centre = at(r.line),
          .xp = at(r.line + 1),
          .xm = at(r.line - 1),
          .yp = at(r.yp),
          .ym = at(r.ym),
          .zp = at(r.zp),
          .zm = at(r.zm),
          .xpyp = at(r.yp + 1),
          .xpym = at(r.ym + 1),
          .xmyp = at(r.yp - 1),
          .xmym = at(r.ym - 1),
          .xpzp = at(r.zp + 1),
          .xpzm = at(r.zm + 1),
          .xmzp = at(r.zp - 1),
          .xmzm = at(r.zm - 1),
          .ypzp = at(r.ypzp),
          .ypzm = at(r.ypzm),
          .ymzp = at(r.ymzp),
          .ymzm = at(r.ymzm)};
}

template <class V, class Lanes>
DENDRITE_INLINE Star3<V> star(const BoxStar& r, std::ptrdiff_t i, const Lanes& lanes) {
  const auto at = [&](const double* row) { return lanes.template load<V>(row + i); };
  return {at(r.line), at(r.line + 1), at(r.line - 1), at(r.yp), at(r.ym), at(r.zp), at(r.zm)};
}

// Whether all nineteen values hold the centre's bits, lane by lane.
template <class V>
DENDRITE_INLINE auto uniform(const Neighbourhood3<V>& n) {
  const auto c = bits_of(n.centre);
  const auto differ = [&](V v) { return bits_of(v) ^ c; };
  return none_set(((((differ(n.xp) | differ(n.xm)) | (differ(n.yp) | differ(n.ym))) |
                    ((differ(n.zp) | differ(n.zm)) | (differ(n.xpyp) | differ(n.xpym)))) |
                   (((differ(n.xmyp) | differ(n.xmym)) | (differ(n.xpzp) | differ(n.xpzm))) |
                    ((differ(n.xmzp) | differ(n.xmzm)) | (differ(n.ypzp) | differ(n.ypzm))))) |
                  (differ(n.ymzp) | differ(n.ymzm)));
}

// Inside a pure phase (a cell and its eighteen neighbours all +1 or all -1)
// every difference is +0, every direction below the anisotropy's floor, the
// fluxes and the rate +0, and the step before any relaxation factor
// phase_dt / (a_s a_s) * +0 = +0, provided dx2_in and that factor are
// finite and, cell by cell, the drive is: then the step is +0 without the
// arithmetic.
bool rest_exact(const Derived& d) {
  const double factor = d.phase_dt / (d.a_s * d.a_s);
  return std::isfinite(d.dx2_in) && std::isfinite(factor) && factor > 0 && std::isfinite(d.a_s);
}

// A directional run's terms: none, the drive by column, or the drive and
// the relaxation factor by column.
enum class Frozen { none, drive, drive_and_factor };

template <PhaseDrive kDrive, Frozen kFrozen = Frozen::none, class V, class Lanes>
DENDRITE_INLINE V drive_of(V f, const Derived& d, const LineTerms& terms, std::ptrdiff_t i, const Lanes& lanes) {
  const V drive = kDrive == PhaseDrive::temperature ? d.coupling * f : d.coupling * (f - 1.0);
  if constexpr (kFrozen != Frozen::none) return drive + lanes.template load<V>(terms.drive + i);
  return drive;
}

// The step before or after its division by e^u (or the column's factor),
// as the model has it.
template <PhaseDrive kDrive, Frozen kFrozen = Frozen::none, class V, class Lanes>
DENDRITE_INLINE V relaxed(V step, V f, const LineTerms& terms, std::ptrdiff_t i, const Lanes& lanes) {
  if constexpr (kDrive == PhaseDrive::solute_by_eu) return step / f;
  if constexpr (kFrozen == Frozen::drive_and_factor) return step / lanes.template load<V>(terms.relaxation + i);
  return step;
}

// The phase field's step at cells i.. (dpsi and the new psi stored), with
// the drive from f (e^u or U) at them; returns the step.
template <PhaseDrive kDrive, Frozen kFrozen = Frozen::none, class V, class Lanes>
DENDRITE_INLINE V phase_cells(const BoxRows& psi, V f, double* dpsi, double* next, std::ptrdiff_t i, const Derived& d,
                              bool rest, const Lanes& lanes, const LineTerms& terms = {}) {
  const V drive = drive_of<kDrive, kFrozen>(f, d, terms, i, lanes);
  const Neighbourhood3<V> n = around<V>(psi, i, lanes);
  const bool at_rest = rest && all(uniform(n) & ((n.centre == 1.0) | (n.centre == -1.0)) & (drive - drive == 0.0));
  const V step = relaxed<kDrive, kFrozen>(at_rest ? splat<V>(0.0) : phase_step3_of(n, drive, d), f, terms, i, lanes);
  lanes.store(dpsi + i, step);
  lanes.store(next + i, n.centre + step);
  return step;
}

// Whether a line's nine rows of psi are one pure phase and its drive finite
// everywhere: then every cell of it is at rest, and the new row is that
// phase again.
template <PhaseDrive kDrive, Frozen kFrozen = Frozen::none>
bool line_at_rest(const BoxRows& psi, const double* field, int nx, const Derived& d, const LineTerms& terms = {}) {
  if (psi.pure == 0.0 || !rest_exact(d)) return false;
  bool finite = true;
  for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    const V drive = drive_of<kDrive, kFrozen>(lanes.template load<V>(field + i), d, terms, i, lanes);
    finite &= all(drive - drive == 0.0);
  });
  return finite;
}

template <PhaseDrive kDrive, Frozen kFrozen>
bool phase_line(const BoxRows& rows, const double* field, double* dpsi, double* next, int nx, const Derived& d,
                const LineTerms& line_terms) {
  // The constants and the rows from local copies: the stores could, for all
  // the compiler knows, overlap the caller's.
  const Derived local = d;
  const BoxRows psi = rows;
  const LineTerms terms = line_terms;
  if (line_at_rest<kDrive, kFrozen>(psi, field, nx, local, terms)) {
    for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
      const V step = relaxed<kDrive, kFrozen>(splat<V>(0.0), lanes.template load<V>(field + i), terms, i, lanes);
      lanes.store(dpsi + i, step);
      lanes.store(next + i, psi.pure + step);
    });
    return true;
  }
  const bool rest = rest_exact(local);
  for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    phase_cells<kDrive, kFrozen>(psi, lanes.template load<V>(field + i), dpsi, next, i, local, rest, lanes, terms);
  });
  return false;
}

template <Frozen kFrozen>
bool phase_of_model(const BoxRows& psi, const double* eu, double* dpsi, double* next, int nx, const Derived& d,
                    const LineTerms& terms) {
  return d.relaxation_by_eu ? phase_line<PhaseDrive::solute_by_eu, kFrozen>(psi, eu, dpsi, next, nx, d, terms)
                            : phase_line<PhaseDrive::solute, kFrozen>(psi, eu, dpsi, next, nx, d, terms);
}

bool phase_and_u(const BoxRows& psi_rows, const BoxStar& u_rows, double* dpsi, double* next, double* u_next, int nx,
                 const Derived& d, RowsHeld held) {
  const Derived local = d;
  const BoxRows psi = psi_rows;
  const BoxStar u = u_rows;
  const auto u_cells = [&]<class V>(const Star3<V>& n, V step)
                           DENDRITE_LAMBDA_INLINE { return u_update3_of(n, step, local.u_diffusion, local.u_source); };
  if (line_at_rest<PhaseDrive::temperature>(psi, u.line, nx, local)) {
    // The rest step is +0: the new psi is psi.pure + 0 = psi.pure.
    for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
      const V step = splat<V>(0.0);
      if (!held.dpsi_is_zero) lanes.store(dpsi + i, step);
      if (!held.next_is_pure) lanes.store(next + i, psi.pure + step);
      lanes.store(u_next + i, u_cells(star<V>(u, i, lanes), step));
    });
    return true;
  }
  const bool rest = rest_exact(local);
  for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    const Star3<V> n = star<V>(u, i, lanes);
    const V step = phase_cells<PhaseDrive::temperature>(psi, n.centre, dpsi, next, i, local, rest, lanes);
    lanes.store(u_next + i, u_cells(n, step));
  });
  return false;
}

bool phase(const BoxRows& psi, const double* eu, double* dpsi, double* next, int nx, const Derived& d,
           LineTerms terms) {
  if (!terms.drive) return phase_of_model<Frozen::none>(psi, eu, dpsi, next, nx, d, terms);
  if (terms.relaxation && !d.relaxation_by_eu)
    return phase_of_model<Frozen::drive_and_factor>(psi, eu, dpsi, next, nx, d, terms);
  return phase_of_model<Frozen::drive>(psi, eu, dpsi, next, nx, d, terms);
}

void solute(const BoxRows& psi_rows, const BoxStar& c_rows, const BoxStar& eu_rows, const BoxStar& dpsi_rows,
            double* c_next, double* eu_next, int nx, const Derived& d, double partition) {
  const Derived local = d;
  const BoxRows psi = psi_rows;
  const BoxStar c = c_rows, eu = eu_rows, dpsi = dpsi_rows;
  if (psi.pure != 0.0) {
    const double q_face = q((psi.pure + psi.pure) * 0.5, partition);
    for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
      const V c_new = solute_step3_in_pure_phase(star<V>(c, i, lanes), star<V>(eu, i, lanes), splat<V>(q_face), local);
      lanes.store(c_next + i, c_new);
      lanes.store(eu_next + i, eu_of(c_new, splat<V>(psi.pure), partition));
    });
    return;
  }
  const auto root = []<class V>(V x) DENDRITE_LAMBDA_INLINE { return square_root(x); };
  for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    const Neighbourhood3<V> p = around<V>(psi, i, lanes);
    const V c_new = solute_step3_of(p, star<V>(c, i, lanes), star<V>(eu, i, lanes), star<V>(dpsi, i, lanes), local,
                                    partition, root);
    lanes.store(c_next + i, c_new);
    lanes.store(eu_next + i, eu_of(c_new, p.centre, partition));
  });
}

void u(const BoxStar& rows, const double* dpsi, double* next, int nx, double diffusion, double source) {
  const BoxStar u = rows;
  for_each_vector(1, nx, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    lanes.store(next + i, u_update3_of(star<V>(u, i, lanes), lanes.template load<V>(dpsi + i), diffusion, source));
  });
}

}  // namespace

BoxKernels box_kernels() { return {phase, solute, u, phase_and_u}; }

}  // namespace dendrite::DENDRITE_LINES
