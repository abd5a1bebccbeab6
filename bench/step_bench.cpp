// Time step cost: the cell-by-cell sweeps against the wavefront solver, on a
// developed crystal, at several grid sizes and thread counts.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>

#include "solver.hpp"
#include "wavefront.hpp"

namespace {

// A crystal grown for a few hundred steps from a seed a fifth of the grid wide.
std::unique_ptr<dendrite::State> developed_state(int n) {
  auto s = std::make_unique<dendrite::State>();
  dendrite::Params& p = s->p;
  p.dx = 0.8;
  p.dt = 0.05;
  p.nx = p.ny = n;
  p.lambda = 2.0;
  p.omega = 0.6;
  p.epsilon_4 = 0.05;
  p.rad = n / 5;
  p.partition = 0.15;
  s->d = dendrite::derive_constants(p);
  dendrite::initial_state(*s);
  dendrite::WavefrontSolver grow(*s, 1);
  for (int k = 0; k < 300; ++k) grow.time_step();
  grow.store_fields(*s);
  return s;
}

void BM_CellByCell(benchmark::State& st) {
  auto s = developed_state(static_cast<int>(st.range(0)));
  for (auto _ : st) dendrite::time_step(*s);
}

// Per step; with one thread several steps travel through the grid in one pass.
void BM_Wavefront(benchmark::State& st) {
  auto s = developed_state(static_cast<int>(st.range(0)));
  dendrite::WavefrontSolver fast(*s, static_cast<int>(st.range(1)));
  st.counters["threads"] = fast.threads();
  constexpr int kRun = 8;
  for (auto _ : st) fast.steps(kRun, [](const double*) {});
  st.counters["per_step"] = benchmark::Counter(static_cast<double>(st.iterations()) * kRun,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const int kCores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

BENCHMARK(BM_CellByCell)->Arg(200)->Arg(500)->Arg(1199)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Wavefront)
    ->Args({200, 1})->Args({200, kCores})
    ->Args({500, 1})->Args({500, kCores})
    ->Args({1199, 1})->Args({1199, kCores})
    ->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
