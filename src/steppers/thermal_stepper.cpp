#include "steppers/thermal_stepper.hpp"

#include <algorithm>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <numeric>

#include "models/model.hpp"
#include "steppers/instruction_set.hpp"
#include "steppers/solver.hpp"
#include "steppers/thermal_lines.hpp"

namespace dendrite {

namespace {

// A cell of the far melt, whose sweeps leave it as it is while its
// neighbours are such cells too.
bool far_psi(double psi, double dpsi) { return psi == -1.0 && dpsi == 0.0; }
bool far_u(double u, double dpsi, double far) { return u == far && dpsi == 0.0; }

// Orders stores that bypassed the caches before the stores after it (the
// threads' handshake at the end of a task among them).
void store_fence() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_sfence();
#endif
}

}  // namespace

ThermalKernels best_thermal_kernels() {
  return widest_variant(lines_avx512::thermal_kernels, lines_avx2::thermal_kernels, lines_baseline::thermal_kernels);
}

ThermalStepper::ThermalStepper(State& s, int threads, const ThermalKernels& kernels)
    : s_(s),
      team_(std::max(1, threads)),
      next_psi_(s.psi),
      next_u_(s.c),
      psi_reach_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      u_reach_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      psi_limits_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      u_limits_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      rings_(static_cast<std::size_t>(team_.size()), Rings(std::max(1, s.d.u_substeps - 1), s.d.u_substeps)),
      kernels_(kernels),
      far_u_(-s.p.omega) {
  take_rows(s, 1, s.p.ny);
}

void ThermalStepper::take_rows(const State& s, int first, int last) {
  for (int j = std::max(first, 1); j <= std::min(last, s.p.ny); ++j) {
    psi_reach_[j] = u_reach_[j] = 0;
    for (int i = 1; i <= s.p.nx; ++i) {
      if (!far_psi(s.psi(i, j), s.dpsi(i, j))) psi_reach_[j] = i;
      if (!far_u(s.c(i, j), s.dpsi(i, j), far_u_)) u_reach_[j] = i;
    }
  }
  mirror_reach(psi_reach_);
  mirror_reach(u_reach_);
}

void ThermalStepper::mirror_reach(Reach& reach) const {
  reach[0] = reach[2];
  reach[static_cast<std::size_t>(s_.p.ny) + 1] = reach[static_cast<std::size_t>(s_.p.ny) - 1];
}

void ThermalStepper::raise_limits(std::vector<int>& limits, const Reach& reach) const {
  for (int j = 1; j <= s_.p.ny; ++j)
    limits[j] = std::max(limits[j], std::min(s_.p.nx, std::max({reach[j - 1], reach[j], reach[j + 1]}) + 1));
}

template <class Update>
long long ThermalStepper::sweep(Grid& field, Grid& next, const std::vector<int>& limits, const Update& update) {
  const std::vector<int> first = bands(limits);
  team_.run(static_cast<int>(first.size()) - 1, [&](int part) {
    for (int j = first[part]; j < first[part + 1]; ++j)
      update(j, limits[j], field.row(j - 1), field.row(j), field.row(j + 1), &next(0, j));
  });
  field.swap(next);
  return cells_within(limits);
}

long long ThermalStepper::cells_within(const std::vector<int>& limits) const {
  return std::accumulate(limits.begin() + 1, limits.begin() + s_.p.ny + 1, 0LL);
}

std::vector<int> ThermalStepper::bands(const std::vector<int>& limits) const {
  // Rows of about equal work, one band per part; a row costs its cells and
  // a few more.
  const int ny = s_.p.ny;
  const int parts = std::min(team_.size(), ny);
  const long long total = cells_within(limits) + 8LL * ny;
  std::vector<int> first(static_cast<std::size_t>(parts) + 1, ny + 1);
  first[0] = 1;
  long long done = 0;
  for (int j = 1, part = 1; j <= ny && part < parts; ++j) {
    done += limits[j] + 8;
    if (done * parts >= total * part && j < ny) first[part++] = j + 1;
  }
  return first;
}

void ThermalStepper::raise_u_limits() {
  // A cell of the far melt stays one while it and its neighbours are; so
  // within K sub-steps the cells that are not spread at most K cells from
  // those that were at the start of the step and from those whose phase
  // field moved (which the phase field's reach covers).
  const int ny = s_.p.ny, nx = s_.p.nx, k = s_.d.u_substeps;
  for (int j = 1; j <= ny; ++j) {
    int reach = 0;
    for (int r = std::max(1, j - k); r <= std::min(ny, j + k); ++r) reach = std::max({reach, u_reach_[r], psi_reach_[r]});
    u_limits_[j] = std::max(u_limits_[j], std::min(nx, reach + k));
  }
}

void ThermalStepper::u_substeps() {
  raise_u_limits();
  const std::vector<int> first = bands(u_limits_);
  team_.run(static_cast<int>(first.size()) - 1,
            [&](int part) { u_band(first[part], first[part + 1] - 1, rings_[static_cast<std::size_t>(part)]); });
  s_.c.swap(next_u_);
  zero_flux(s_.c, s_.p.nx, s_.p.ny);
  mirror_reach(u_reach_);
  u_cells_ += cells_within(u_limits_) * s_.d.u_substeps;
}

ThermalStepper::Rings::Rings(int levels, int substeps)
    : cells(static_cast<std::size_t>(levels) * 4 * static_cast<std::size_t>(kTile + 2 * substeps + 2)),
      width(static_cast<std::size_t>(kTile + 2 * substeps + 2)) {}

double* ThermalStepper::Rings::row(int level, int j) {
  return cells.data() + (static_cast<std::size_t>(level - 1) * 4 + static_cast<std::size_t>(j & 3)) * width;
}

void ThermalStepper::u_band(int a, int b, Rings& rings) {
  const int levels = s_.d.u_substeps;
  int widest = 0;
  for (int j = std::max(1, a - levels); j <= std::min(s_.p.ny, b + levels); ++j) widest = std::max(widest, u_limits_[j]);
  for (int first = 1; first <= widest; first += kTile) u_tile(a, b, first, std::min(s_.p.nx, first + kTile - 1), rings);
  store_fence();  // the new rows were written past the caches
  for (int j = a; j <= b; ++j) {
    int reach = u_limits_[j];
    while (reach > 0 && far_u(next_u_(reach, j), s_.dpsi(reach, j), far_u_)) --reach;
    u_reach_[j] = reach;
  }
}

void ThermalStepper::u_tile(int a, int b, int c0, int c1, Rings& rings) {
  const int levels = s_.d.u_substeps, nx = s_.p.nx, ny = s_.p.ny;
  const double diffusion = s_.d.u_diffusion, source = s_.d.u_source;
  // Sub-step k's rows and columns in this tile's pass: the band and the
  // tile, and around them the cells that the last sub-step's cells reach
  // through the others.
  const auto lowest = [&](int k) { return std::max(1, a - (levels - k)); };
  const auto highest = [&](int k) { return std::min(ny, b + (levels - k)); };
  const auto leftmost = [&](int k) { return std::max(1, c0 - (levels - k)); };
  const auto rightmost = [&](int k) { return std::min(nx, c1 + (levels - k)); };
  const auto mirrored = [&](int j) { return j == 0 ? 2 : j == ny + 1 ? ny - 1 : j; };
  // A ring row holds columns c0 - levels - 1 onwards.
  const int origin = c0 - levels - 1;
  const auto row_of = [&](int k, int j, int i) -> const double* {
    return k == 0 ? &s_.c(i, j) : rings.row(k, mirrored(j)) + (i - origin);
  };
  // Sub-step k of row j needs sub-step k - 1 of rows j - 1 .. j + 1, so the
  // rows go through the sub-steps on a diagonal: at stage t, row t - k.
  for (int t = lowest(1) + 1; t <= b + levels; ++t)
    for (int k = 1; k <= levels; ++k) {
      const int j = t - k;
      if (j < lowest(k) || j > highest(k)) continue;
      const int from = leftmost(k), to = rightmost(k), last = std::min(to, u_limits_[j]);
      // Column i of the row this sub-step writes.
      const auto out = [&](int i) { return k == levels ? &next_u_(i, j) : rings.row(k, j) + (i - origin); };
      if (from <= last)
        (k == levels ? kernels_.u_run_to_memory : kernels_.u_run)(
            row_of(k - 1, j - 1, from), row_of(k - 1, j, from), row_of(k - 1, j + 1, from), &s_.dpsi(from, j),
            out(from), last - from + 1, psi_reach_[j] + 1 - from, diffusion, source);
      if (k == levels) continue;
      // The ring's row: the far melt past the limit, mirror cells at the ends.
      std::fill(out(std::max(from, last + 1)), out(to + 1), far_u_);
      if (from == 1) *out(0) = *out(2);
      if (to == nx) *out(nx + 1) = *out(nx - 1);
    }
}

void ThermalStepper::time_step() {
  State& s = s_;
  const Derived& d = s.d;
  const int nx = s.p.nx, ny = s.p.ny;
  raise_limits(psi_limits_, psi_reach_);
  phase_cells_ += sweep(s.psi, next_psi_, psi_limits_,
                        [&](int j, int last, const double* down, const double* row, const double* up, double* next) {
                          double* dpsi = &s.dpsi(0, j);
                          if (last >= 1)
                            kernels_.phase_run(down + 1, row + 1, up + 1, s.c.row(j) + 1, dpsi + 1, next + 1, last, d);
                          int reach = last;
                          while (reach > 0 && far_psi(next[reach], dpsi[reach])) --reach;
                          psi_reach_[j] = reach;
                        });
  zero_flux(s.psi, nx, ny);
  zero_flux(s.dpsi, nx, ny);
  mirror_reach(psi_reach_);
  u_substeps();
  ++s.steps_taken;
}

void ThermalStepper::advance(int count, const AfterStep& after_step) {
  for (int step = 0; step < count; ++step) {
    time_step();
    after_step(s_.psi.row(1));
  }
}

}  // namespace dendrite
