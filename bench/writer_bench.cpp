// Writing a full-capacity snapshot (1199 x 1199 cells, about 69 MB).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>

#include "seeded_state.hpp"
#include "util.hpp"

namespace {

std::unique_ptr<dendrite::State> full_grid() {
  return testing_support::seeded_state(dendrite::kMaxInterior, dendrite::kMaxInterior, 400);
}

void BM_FullSnapshot(benchmark::State& st) {
  const auto s = full_grid();
  const auto dir = std::filesystem::temp_directory_path();
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (auto _ : st) {
    dendrite::OutputFile out("dendrite_bench_snapshot", dendrite::OutputFile::Mode::staged);
    dendrite::print_2dfields(s->psi, s->c, s->p.nx, s->p.ny, out);
    out.close();
  }
  std::filesystem::remove("dendrite_bench_snapshot");
  std::filesystem::current_path(old);
  st.SetBytesProcessed(st.iterations() * int64_t{dendrite::kMaxInterior} * dendrite::kMaxInterior *
                       dendrite::kSnapshotLineLength);
}
BENCHMARK(BM_FullSnapshot)->Unit(benchmark::kMillisecond);

void BM_FormatLines(benchmark::State& st) {
  const auto s = full_grid();
  std::vector<char> buf(std::size_t{dendrite::kSnapshotLineLength} * dendrite::kMaxInterior);
  for (auto _ : st) {
    for (int i = 1; i <= dendrite::kMaxInterior; i += 37) {
      char* p = buf.data();
      for (int j = 1; j <= dendrite::kMaxInterior; ++j) p = dendrite::format_snapshot_line(p, s->psi(i, j), s->c(i, j));
      benchmark::DoNotOptimize(buf.data());
    }
  }
  st.SetBytesProcessed(st.iterations() * ((dendrite::kMaxInterior + 36) / 37) * int64_t{dendrite::kMaxInterior} *
                       dendrite::kSnapshotLineLength);
}
BENCHMARK(BM_FormatLines)->Unit(benchmark::kMillisecond);

}  // namespace
