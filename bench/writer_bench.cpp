// Writing a full-capacity snapshot (1199 x 1199 cells, about 69 MB), binary
// field files, and a full-capacity checkpoint.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "io/checkpoint.hpp"
#include "seeded_state.hpp"
#include "io/snapshots.hpp"
#include "run/run_dir.hpp"

namespace {

// The snapshot, line formatting and checkpoint benchmarks each build this state before their timed
// loop, so growing the grid is not measured.
std::unique_ptr<dendrite::State> full_grid() {
  return testing_support::seeded_state(dendrite::kMaxInterior, dendrite::kMaxInterior, 400);
}

void BM_FullSnapshot(benchmark::State& st) {
  const auto s = full_grid();
  const auto dir = std::filesystem::temp_directory_path();
  const auto old = std::filesystem::current_path();
  // The output name is relative, so the working directory decides where the file lands. It belongs
  // to the whole process and is put back after the removal, before another benchmark runs.
  std::filesystem::current_path(dir);
  for (auto _ : st) {
    dendrite::OutputFile out("dendrite_bench_snapshot", dendrite::OutputFile::Mode::staged);
    dendrite::print_2dfields(s->psi, s->c, s->p.nx, s->p.ny, out);
    // Closed inside the loop so that finishing the file counts in each iteration's time.
    out.close();
  }
  std::filesystem::remove("dendrite_bench_snapshot");
  std::filesystem::current_path(old);
  // Counts one fixed-length line per interior cell instead of asking for the file's size.
  st.SetBytesProcessed(st.iterations() * int64_t{dendrite::kMaxInterior} * dendrite::kMaxInterior *
                       dendrite::kSnapshotLineLength);
}
BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMillisecond);

// A binary field file of psi and c (out_N.vti) of a quantitative run's grid.
// Arguments: cells along each side, 1 for single precision. Written to the
// page cache (staged and renamed, not flushed to the disk), as snapshots are.
void BM_FieldFile(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  const auto format = st.range(1) != 0 ? dendrite::SnapshotFormat::vti_single : dendrite::SnapshotFormat::vti_double;
  const auto s = testing_support::seeded_state(n, n, n / 3, {}, dendrite::Model::anti_trapping_constant_tau);
  const auto dir = std::filesystem::temp_directory_path();
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (auto _ : st) dendrite::write_snapshot(*s, "dendrite_bench_field_file.vti", format, 1);
  // Must be read before the file is removed. Each iteration writes the same name, so one file's
  // size times the iterations gives the total.
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size("dendrite_bench_field_file.vti"));
  std::filesystem::remove("dendrite_bench_field_file.vti");
  std::filesystem::current_path(old);
  st.SetBytesProcessed(st.iterations() * bytes);
}
BENCHMARK(BM_FieldFile)
    ->ArgNames({"cells", "single"})
    ->ArgsProduct({{1199, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Measures the text formatting alone, in memory, to set against the full snapshot's time.
void BM_FormatLines(benchmark::State& st) {
  const auto s = full_grid();
  // Room for exactly one line per j. The formatter is given no bound, so this size and the inner
  // loop's range must change together.
  std::vector<char> buf(std::size_t{dendrite::kSnapshotLineLength} * dendrite::kMaxInterior);
  for (auto _ : st) {
    // Samples every 37th i: with 1199 cells, 1, 38 and so on to 1185, which is 33 values.
    for (int i = 1; i <= dendrite::kMaxInterior; i += 37) {
      char* p = buf.data();
      for (int j = 1; j <= dendrite::kMaxInterior; ++j) p = dendrite::format_snapshot_line(p, s->psi(i, j), s->c(i, j));
      benchmark::DoNotOptimize(buf.data());
    }
  }
  // The division rounds up to match the loop's count: (1199 + 36) / 37 = 33.
  st.SetBytesProcessed(st.iterations() * ((dendrite::kMaxInterior + 36) / 37) * int64_t{dendrite::kMaxInterior} *
                       dendrite::kSnapshotLineLength);
}
BENCHMARK(BM_FormatLines)->Unit(benchmark::kMillisecond);

// A checkpoint of a full-capacity run (four fields of 1201 x 1201 cells,
// 46 MB): encoded, written, flushed to the disk and renamed into place.
void BM_FullCheckpoint(benchmark::State& st) {
  const auto s = full_grid();
  const auto dir = std::filesystem::temp_directory_path() / "dendrite_bench_checkpoint";
  std::filesystem::create_directories(dir);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const dendrite::Params& p = s->p;
  for (auto _ : st) {
    // Built anew each iteration, so copying out the four grids is part of the measured cost.
    dendrite::Checkpoint k{.p = p,
                           .model = 0,
                           .noise = {},
                           .thermal = {},
                           .step = 1,
                           .tip = {},
                           .generators = dendrite::generator_state(),
                           .psi = dendrite::active_grid(s->psi, p.nx, p.ny),
                           .c = dendrite::active_grid(s->c, p.nx, p.ny),
                           .eu = dendrite::active_grid(s->eu, p.nx, p.ny),
                           .dpsi = dendrite::active_grid(s->dpsi, p.nx, p.ny)};
    dendrite::write_checkpoint_file(k);
  }
  // Leaves the directory before deleting it, since some systems refuse to remove the current one.
  std::filesystem::current_path(old);
  std::filesystem::remove_all(dir);
  // Field data only: 4 x 1201 x 1201 x 8 = 46,156,832 bytes, the + 2 being the border cells.
  st.SetBytesProcessed(st.iterations() * int64_t{4} * (dendrite::kMaxInterior + 2) * (dendrite::kMaxInterior + 2) *
                       int64_t{sizeof(double)});
}
// Wall time, because waiting for the disk uses hardly any processor time.
BENCHMARK(BM_FullCheckpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
