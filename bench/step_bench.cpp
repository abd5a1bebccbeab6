// Time step cost: the cell-by-cell sweeps against the wavefront solver, on a
// developed crystal, at several grid sizes and thread counts. Each iteration
// times one step of the sweeps and a run of wavefront steps back to back, so
// that the ratio compares the two under the same machine conditions.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>

#include "seeded_state.hpp"
#include "steppers/solver.hpp"
#include "steppers/wavefront.hpp"

namespace {

// A crystal grown for a few hundred steps from a seed a fifth of the grid wide.
std::unique_ptr<dendrite::State> developed_state(int n) {
  auto s = testing_support::seeded_state(n, n, n / 5);
  dendrite::WavefrontSolver grow(*s);
  grow.advance(300, [](const double*) {});
  grow.gather_all_fields(*s);
  return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Wall time of one call of `work`, in seconds.
template <class Work>
double seconds_of(Work work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return seconds_since(start);
}

// Arguments: grid size, threads. The reported time is that of a run of
// kRun wavefront steps; the counters give ms per step both ways and their
// ratio.
void BM_Step(benchmark::State& st) {
  auto plain = developed_state(static_cast<int>(st.range(0)));
  dendrite::WavefrontSolver fast(*plain, static_cast<int>(st.range(1)));
  constexpr int kRun = 8;  // wavefront steps per iteration
  double plain_s = 0, fast_s = 0;
  for (auto _ : st) {
    plain_s += seconds_of([&] { dendrite::time_step(*plain); });
    const double run = seconds_of([&] { fast.advance(kRun, [](const double*) {}); });
    fast_s += run;
    st.SetIterationTime(run);
  }
  const double n = static_cast<double>(st.iterations());
  st.counters["threads"] = fast.threads();
  st.counters["cell_by_cell_ms"] = plain_s / n * 1e3;
  st.counters["wavefront_ms"] = fast_s / (n * kRun) * 1e3;
  st.counters["ratio"] = (plain_s / n) / (fast_s / (n * kRun));
}

// The thread counts the benchmarks run: one and two (the cores of the
// development machine), whatever the machine has.
constexpr int kTwoThreads = 2;

// Milliseconds per step of two solvers, each iteration eight steps of the
// first and then eight of the second (whose time the iteration reports), so
// that both meet the same machine conditions.
struct SideBySide {
  double first, second;
};
SideBySide side_by_side(benchmark::State& st, dendrite::WavefrontSolver& first, dendrite::WavefrontSolver& second) {
  constexpr int kRun = 8;
  double first_s = 0, second_s = 0;
  for (auto _ : st) {
    first_s += seconds_of([&] { first.advance(kRun, [](const double*) {}); });
    const double run = seconds_of([&] { second.advance(kRun, [](const double*) {}); });
    second_s += run;
    st.SetIterationTime(run);
  }
  const double steps = static_cast<double>(st.iterations()) * kRun;
  return {first_s / steps * 1e3, second_s / steps * 1e3};
}

// The quantitative model of a benchmark argument: 1 for the relaxation time
// proportional to e^u, 0 for the constant one.
dendrite::Model quantitative_model(std::int64_t tau_exp_u) {
  return tau_exp_u != 0 ? dendrite::Model::anti_trapping_tau_eu : dendrite::Model::anti_trapping_constant_tau;
}

// The arguments of the quantitative model's benchmarks: every grid size on
// one and two threads, with each relaxation time; the time reported is that
// of their own runs of steps.
void both_relaxation_times(benchmark::internal::Benchmark* b) {
  b->ArgNames({"grid", "threads", "tau_exp_u"})
      ->ArgsProduct({{200, 500, 1199}, {1, kTwoThreads}, {1, 0}})
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->MinTime(2.0);
}

// The two models side by side: each iteration times eight wavefront steps of
// the specified model and eight with the anti-trapping current on, from the
// same crystal. Arguments: grid size, threads, and 1 for the relaxation time
// proportional to e^u (the dearer one), 0 for the constant one (the model's
// default).
void BM_StepModels(benchmark::State& st) {
  const auto state = developed_state(static_cast<int>(st.range(0)));
  const int threads = static_cast<int>(st.range(1));
  const auto model = quantitative_model(st.range(2));
  dendrite::WavefrontSolver specified(*state, threads);
  const auto quantitative_state = dendrite::copy_in_model(*state, model);
  dendrite::WavefrontSolver quantitative(*quantitative_state, threads);
  const SideBySide ms = side_by_side(st, specified, quantitative);
  st.counters["specified_ms"] = ms.first;
  st.counters["anti_trapping_ms"] = ms.second;
  st.counters["ratio"] = ms.second / ms.first;
}

BENCHMARK(BM_StepModels)->Apply(both_relaxation_times);

// The quantitative model's two schemes: eight steps swept in place (its
// former scheme, whose results depend on the order of the cells) and eight
// from old values (its scheme), from the same crystal, back to back.
// Arguments: grid size, threads, and 1 for the relaxation time
// proportional to e^u (the former scheme's), 0 for the constant one.
void BM_StepSchemes(benchmark::State& st) {
  const auto state = developed_state(static_cast<int>(st.range(0)));
  const int threads = static_cast<int>(st.range(1));
  const auto model = quantitative_model(st.range(2));
  const auto quantitative_state = dendrite::copy_in_model(*state, model);
  dendrite::WavefrontSolver in_place(*quantitative_state, threads), from_old_values(*quantitative_state, threads);
  in_place.use_in_place_sweeps();
  const SideBySide ms = side_by_side(st, in_place, from_old_values);
  st.counters["in_place_ms"] = ms.first;
  st.counters["from_old_values_ms"] = ms.second;
  st.counters["ratio"] = ms.second / ms.first;
}

BENCHMARK(BM_StepSchemes)->Apply(both_relaxation_times);

// The cost of the thermal noise: eight steps of the quantitative model
// without noise and eight with it, from the same crystal, back to back.
// Arguments: grid size, threads.
void BM_StepNoise(benchmark::State& st) {
  const auto state = developed_state(static_cast<int>(st.range(0)));
  const int threads = static_cast<int>(st.range(1));
  const auto quiet_state = dendrite::copy_in_model(*state, dendrite::Model::anti_trapping_constant_tau);
  auto noisy_state = dendrite::copy_in_model(*state, dendrite::Model::anti_trapping_constant_tau);
  noisy_state->noise = {1e-4, 1};
  dendrite::WavefrontSolver quiet(*quiet_state, threads), noisy(*noisy_state, threads);
  const SideBySide ms = side_by_side(st, quiet, noisy);
  const double cells = static_cast<double>(st.range(0)) * static_cast<double>(st.range(0));
  st.counters["quiet_ms"] = ms.first;
  st.counters["noisy_ms"] = ms.second;
  st.counters["ratio"] = ms.second / ms.first;
  st.counters["noise_core_ns_per_cell"] = (ms.second - ms.first) * 1e6 / cells * threads;
}

BENCHMARK(BM_StepNoise)
    ->ArgNames({"grid", "threads"})
    ->ArgsProduct({{200, 500}, {1, kTwoThreads}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The cost of the frozen temperature of a directional run: eight steps of
// the quantitative model as it is and eight with a gradient pulled along x
// (the frame not moved), from the same crystal, back to back. Arguments:
// grid size, threads, and 1 for the frozen relaxation factor (its terms
// divide the step too), 0 for the relaxation time held constant.
void BM_StepDirectional(benchmark::State& st) {
  const auto state = developed_state(static_cast<int>(st.range(0)));
  const int threads = static_cast<int>(st.range(1));
  const auto isothermal_state = dendrite::copy_in_model(*state, dendrite::Model::anti_trapping_constant_tau);
  auto pulled_state = dendrite::copy_in_model(*state, dendrite::Model::anti_trapping_constant_tau);
  pulled_state->directional = {.on = true, .thermal_length = 500.0, .pulling_speed = 0.01,
                               .front_position = 0.5 * pulled_state->p.dx * st.range(0),
                               .frozen_relaxation = st.range(2) != 0};
  dendrite::WavefrontSolver isothermal(*isothermal_state, threads), pulled(*pulled_state, threads);
  const SideBySide ms = side_by_side(st, isothermal, pulled);
  st.counters["isothermal_ms"] = ms.first;
  st.counters["directional_ms"] = ms.second;
  st.counters["ratio"] = ms.second / ms.first;
}

BENCHMARK(BM_StepDirectional)
    ->ArgNames({"grid", "threads", "frozen"})
    ->ArgsProduct({{500, 1199}, {1, kTwoThreads}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK(BM_Step)
    ->ArgNames({"grid", "threads"})
    ->Args({200, 1})
    ->Args({200, kTwoThreads})
    ->Args({500, 1})
    ->Args({500, kTwoThreads})
    ->Args({1199, 1})
    ->Args({1199, kTwoThreads})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
