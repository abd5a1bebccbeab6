// A box's step spread over the MPI processes this runs on, each holding a
// slab of layers (tests/mpirun.sh N build/bench/bench/dendrite_slab_bench):
// the time per cell and step of the whole box, the slowest process's time
// of each pass, at 1 and 2 threads a process, for a box of fixed size
// (strong scaling) and for a fixed slab a process (weak scaling). Every process runs the same
// fixed number of iterations (they exchange layers every step); process 0
// reports.
#include <benchmark/benchmark.h>
#include <mpi.h>

#include <cmath>
#include <memory>
#include <string>

#include "box_states.hpp"
#include "grid/mpi_processes.hpp"
#include "setup/run_file.hpp"
#include "steppers/box_solver.hpp"
#include "steppers/box_stepper.hpp"

namespace {

// Arguments: thermal (0 or 1), threads a process, weak (0: a box of 160^3
// from a seed at its corner shared among the processes, strong scaling; 1:
// 80 layers of 160^2 a process across which a planar front lies, the same
// work in every slab, weak scaling).
void BM_SlabStepPerCell(benchmark::State& st) {
  dendrite::MpiProcesses processes;
  const bool thermal = st.range(0) != 0, weak = st.range(2) != 0;
  const int n = 160, layers = weak ? 80 * processes.size() : n;
  dendrite::RunSetup setup = dendrite::parse_run_file(bench_states::run_file(thermal, true, n));
  setup.p.nz = layers;
  if (weak) setup.initial = dendrite::InitialShape::planar;
  const dendrite::SlabShare share = dendrite::slab_of(layers, processes.size(), processes.rank());
  dendrite::Params p = setup.p;
  p.nz = share.layers;
  auto s = thermal ? dendrite::make_thermal_state(p, setup.thermal) : dendrite::make_state(p, setup.model);
  s->slab = share.slab;
  dendrite::initial_box_state(*s, setup.initial, processes);
  bench_states::vary_melt(*s);
  dendrite::BoxStepper stepper(*s, static_cast<int>(st.range(1)), dendrite::best_box_kernels(), processes);
  constexpr int kSteps = 4;
  stepper.advance(kSteps, [](const double*) {});  // touches every page once
  for (auto _ : st) {
    MPI_Barrier(MPI_COMM_WORLD);
    const double start = MPI_Wtime();
    stepper.advance(kSteps, [](const double*) {});
    double elapsed = MPI_Wtime() - start, slowest = 0;
    MPI_Allreduce(&elapsed, &slowest, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    st.SetIterationTime(slowest);
  }
  const double cells = double(n) * n * layers;
  st.counters["ns_per_cell_step"] = benchmark::Counter(static_cast<double>(st.iterations()) * kSteps * cells * 1e-9,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  st.counters["processes"] = processes.size();
}

BENCHMARK(BM_SlabStepPerCell)
    ->ArgNames({"thermal", "threads", "weak"})
    ->ArgsProduct({{0, 1}, {1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// Process 0 reports; the others run the same benchmarks silently.
class Silent : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  benchmark::Initialize(&argc, argv);
  int rank = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  Silent silent;
  if (rank == 0) {
    benchmark::RunSpecifiedBenchmarks();
  } else {
    benchmark::RunSpecifiedBenchmarks(&silent);
  }
  benchmark::Shutdown();
  MPI_Finalize();
  return 0;
}
