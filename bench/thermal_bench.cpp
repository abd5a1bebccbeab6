// The thermal model's cost on the dendrite benchmark's box of 960 W0 at
// several grid spacings: a step of the fast stepper (one phase-field sweep
// and U's sub-steps) and a line of the integrals file. The state is the
// benchmark's start with a crystal of radius 150 W0 (about the area the
// phase field is swept over late in the run) in a melt whose U differs from
// its start everywhere, as it does from t = 600 on, so that every cell of U
// is swept.
#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "io/numtext.hpp"
#include "run/integrals.hpp"
#include "setup/run_file.hpp"
#include "steppers/solver.hpp"
#include "steppers/thermal_stepper.hpp"

namespace {

constexpr double kBox = 960.0;  // W0

std::string shipped_run_file() {
  std::ifstream in(DENDRITE_SOURCE_DIR "/examples/benchmark3/run.toml");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The benchmark's run file at dx = tenths / 10 with the time step of its
// rule (dt = 1/N, N given) and the crystal described above.
std::unique_ptr<dendrite::State> late_benchmark_state(int tenths, int steps_per_time) {
  const double dx = tenths / 10.0;
  const std::string n = std::to_string(static_cast<int>(std::lround(kBox / dx)) + 1);
  const std::string dx_text = dendrite::shortest_real(dx), dt_text = dendrite::shortest_real(1.0 / steps_per_time);
  const std::string text = dendrite::run_file_with_values(shipped_run_file(), {{"nx", n},
                                                                               {"ny", n},
                                                                               {"dx", dx_text},
                                                                               {"dt", dt_text},
                                                                               {"seed_radius", "150"},
                                                                               {"t_end", "1"},
                                                                               {"output_interval", "1"}});
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  auto s = dendrite::make_thermal_state(setup.p, setup.thermal);
  dendrite::initial_state(*s, setup.initial);
  for (int j = 0; j <= setup.p.ny + 1; ++j)
    for (int i = 0; i <= setup.p.nx + 1; ++i) s->c(i, j) += 1e-3 * std::exp(-1e-3 * (i + j));
  return s;
}

// dt = 1/N of the benchmark's rule for each spacing (tenths of W0).
int steps_per_time(int tenths) { return tenths == 8 ? 11 : tenths == 6 ? 19 : tenths == 4 ? 41 : 73; }

// Arguments: dx in tenths of W0, threads. Each iteration advances one time
// unit (N steps); the counters give the time per step and the time per
// U update (a cell and a sub-step, on all threads together).
void BM_ThermalStep(benchmark::State& st) {
  const int tenths = static_cast<int>(st.range(0)), per_time = steps_per_time(tenths);
  auto s = late_benchmark_state(tenths, per_time);
  dendrite::ThermalStepper stepper(*s, static_cast<int>(st.range(1)));
  for (auto _ : st) stepper.advance(per_time, [](const double*) {});
  const double steps = static_cast<double>(st.iterations()) * per_time;
  st.counters["ms_per_step"] = benchmark::Counter(steps * 1e-3, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["u_substeps"] = s->d.u_substeps;
  st.counters["phase_cells_per_step"] = static_cast<double>(stepper.phase_cells()) / steps;
  st.counters["ns_per_u_update"] = benchmark::Counter(static_cast<double>(stepper.u_cells()) * 1e-9,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ThermalStep)
    ->ArgNames({"dx_tenths", "threads"})
    ->ArgsProduct({{8, 4, 3}, {1, 2}})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->MinTime(5.0);

// A line of the integrals file (the solid area and the free energy over the
// box). Argument: dx in tenths of W0.
void BM_ThermalIntegrals(benchmark::State& st) {
  const int tenths = static_cast<int>(st.range(0));
  const auto s = late_benchmark_state(tenths, steps_per_time(tenths));
  for (auto _ : st) benchmark::DoNotOptimize(dendrite::thermal_integrals(*s));
  st.counters["ns_per_cell"] = benchmark::Counter(static_cast<double>(st.iterations()) * s->p.nx * s->p.ny * 1e-9,
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_ThermalIntegrals)->ArgName("dx_tenths")->Arg(8)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
