// A box's step against a plane's, per cell, for the quantitative model
// (constant relaxation time) and the thermal one (one U sub-step a step):
// 200^3 cells against 2800^2, a seed a fifth of the grid wide at the
// corner in a melt that varies everywhere, on one and two threads.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "box_states.hpp"
#include "run/run_dir.hpp"
#include "setup/run_file.hpp"
#include "steppers/box_stepper.hpp"
#include "steppers/solver.hpp"
#include "steppers/thermal_stepper.hpp"
#include "steppers/wavefront.hpp"

namespace {

std::unique_ptr<dendrite::State> started(bool thermal, bool box, int n) {
  const dendrite::RunSetup setup = dendrite::parse_run_file(bench_states::run_file(thermal, box, n));
  auto s = thermal ? dendrite::make_thermal_state(setup.p, setup.thermal) : dendrite::make_state(setup.p, setup.model);
  dendrite::initial_state(*s, setup.initial);
  bench_states::vary_melt(*s);
  return s;
}

std::unique_ptr<dendrite::Stepper> fast_stepper(dendrite::State& s, int threads) {
  if (s.p.three_dimensional()) return std::make_unique<dendrite::BoxStepper>(s, threads);
  if (s.model == dendrite::Model::thermal) return std::make_unique<dendrite::ThermalStepper>(s, threads);
  return std::make_unique<dendrite::WavefrontSolver>(s, threads);
}

// Arguments: thermal (0 or 1), box (0 or 1), threads. The counter gives the
// time per cell and step, on all threads together.
void BM_StepPerCell(benchmark::State& st) {
  const bool thermal = st.range(0) != 0, box = st.range(1) != 0;
  const int n = box ? 200 : 2800;
  auto s = started(thermal, box, n);
  const auto stepper = fast_stepper(*s, static_cast<int>(st.range(2)));
  const int steps = stepper->steps_per_pass();
  stepper->advance(steps, [](const double*) {});  // touches every page once
  for (auto _ : st) stepper->advance(steps, [](const double*) {});
  const double cells = box ? double(n) * n * n : double(n) * n;
  st.counters["ns_per_cell_step"] = benchmark::Counter(static_cast<double>(st.iterations()) * steps * cells * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_StepPerCell)
    ->ArgNames({"thermal", "box", "threads"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// A snapshot of a box of 512^3 cells written as a binary field file (two
// fields: 2.1 GB in double precision, 1.1 GB in single). Argument: single (0 or 1).
void BM_BoxFieldFile(benchmark::State& st) {
  const auto s = started(true, true, 512);
  const auto format = st.range(0) != 0 ? dendrite::SnapshotFormat::vti_single : dendrite::SnapshotFormat::vti_double;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(std::filesystem::temp_directory_path());
  for (auto _ : st) dendrite::write_snapshot(*s, "dendrite_bench_box.vti", format, 1);
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size("dendrite_bench_box.vti"));
  std::filesystem::remove("dendrite_bench_box.vti");
  std::filesystem::current_path(old);
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(BM_BoxFieldFile)->ArgNames({"single"})->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);

}  // namespace
