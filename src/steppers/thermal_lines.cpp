// The thermal stepper's row kernels. This file is compiled once per
// instruction set (see CMakeLists.txt); DENDRITE_LINES names the variant.
#include "steppers/thermal_lines.hpp"

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "models/thermal.hpp"
#include "steppers/simd.hpp"

namespace dendrite::DENDRITE_LINES {

namespace {

// How a run stores its new values: as usual, or past the caches, to memory
// (for a row that will not be read again before its lines would have left
// the caches: the store then needs no read of the line first).
enum class Store { cached, streaming };

template <class V>
DENDRITE_INLINE V load(const double* p) {
  return EveryLane{}.load<V>(p);
}

template <class V>
DENDRITE_INLINE bool any_zero(V v) {
  if constexpr (std::is_same_v<V, double>)
    return v == 0.0;
  else
    return any(v == splat<V>(0.0));
}

// The update where the phase field's step is known to be a zero of either
// sign: it then adds a zero, which leaves every value but a zero as it is, so
// the step is read only for a vector with a zero among its values.
template <bool kQuiet, class V>
DENDRITE_INLINE V u_cells(const double* down, const double* row, const double* up, const double* dpsi, double diffusion,
                          double source) {
  const V u = load<V>(row);
  if constexpr (kQuiet) {
    const V without_step = u_update_of(u, load<V>(row + 1), load<V>(row - 1), load<V>(up), load<V>(down),
                                       splat<V>(0.0), diffusion, 0.0);
    if (!any_zero(without_step)) return without_step;
  }
  return u_update_of(u, load<V>(row + 1), load<V>(row - 1), load<V>(up), load<V>(down), load<V>(dpsi), diffusion,
                     source);
}

DENDRITE_INLINE void stream(double* p, vd v) {
  Register x;
  std::memcpy(&x, &v, sizeof x);
#if defined(__AVX512F__)
  _mm512_stream_pd(p, x);
#elif defined(__AVX__)
  _mm256_stream_pd(p, x);
#else
  _mm_stream_pd(p, x);
#endif
}

template <bool kQuiet, Store kStore>
void u_cells_of_run(const double* down, const double* row, const double* up, const double* dpsi, double* next, int count,
                    double diffusion, double source) {
  std::ptrdiff_t i = 0;
  if constexpr (kStore == Store::streaming) {
    // Single cells up to a whole vector's alignment, which streaming needs.
    for (; i < count && reinterpret_cast<std::uintptr_t>(next + i) % sizeof(vd) != 0; ++i)
      next[i] = u_cells<kQuiet, double>(down + i, row + i, up + i, dpsi + i, diffusion, source);
    for (; i + kLanes <= count; i += kLanes)
      stream(next + i, u_cells<kQuiet, vd>(down + i, row + i, up + i, dpsi + i, diffusion, source));
  }
  for (; i + kLanes <= count; i += kLanes) {
    const vd v = u_cells<kQuiet, vd>(down + i, row + i, up + i, dpsi + i, diffusion, source);
    std::memcpy(next + i, &v, sizeof v);
  }
  for (; i < count; ++i) next[i] = u_cells<kQuiet, double>(down + i, row + i, up + i, dpsi + i, diffusion, source);
}

template <Store kStore>
void u_run_stored(const double* down, const double* row, const double* up, const double* dpsi, double* next, int count,
                  int moving, double diffusion, double source) {
  const int first_quiet = moving < 0 ? 0 : moving > count ? count : moving;
  u_cells_of_run<false, kStore>(down, row, up, dpsi, next, first_quiet, diffusion, source);
  u_cells_of_run<true, kStore>(down + first_quiet, row + first_quiet, up + first_quiet, dpsi + first_quiet,
                               next + first_quiet, count - first_quiet, diffusion, source);
}

void u_run(const double* down, const double* row, const double* up, const double* dpsi, double* next, int count,
           int moving, double diffusion, double source) {
  u_run_stored<Store::cached>(down, row, up, dpsi, next, count, moving, diffusion, source);
}

void u_run_to_memory(const double* down, const double* row, const double* up, const double* dpsi, double* next,
                     int count, int moving, double diffusion, double source) {
  u_run_stored<Store::streaming>(down, row, up, dpsi, next, count, moving, diffusion, source);
}

void phase_run(const double* down, const double* row, const double* up, const double* u, double* dpsi, double* next,
               int count, const Derived& d) {
  // The constants from a local copy: the stores could, for all the compiler
  // knows, overlap the caller's, which would force a reload after each.
  const Derived local = d;
  for_each_vector(0, count - 1, [&]<class V>(std::ptrdiff_t i, const auto& lanes) DENDRITE_LAMBDA_INLINE {
    const auto at = [&](const double* p) { return lanes.template load<V>(p); };
    const Neighbourhood<V> n{.centre = at(row + i),
                             .right = at(row + i + 1),
                             .left = at(row + i - 1),
                             .top = at(up + i),
                             .bottom = at(down + i),
                             .right_top = at(up + i + 1),
                             .right_bottom = at(down + i + 1),
                             .left_top = at(up + i - 1),
                             .left_bottom = at(down + i - 1)};
    const V step = phase_step_of(n, local.coupling * at(u + i), local);
    lanes.store(dpsi + i, step);
    lanes.store(next + i, n.centre + step);
  });
}

}  // namespace

ThermalKernels thermal_kernels() { return {u_run, u_run_to_memory, phase_run}; }

}  // namespace dendrite::DENDRITE_LINES
