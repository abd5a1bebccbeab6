// The wavefront solver against the cell-by-cell sweeps: the same bits in
// every field after many steps, for any grid size, thread count and data.
#include "wavefront.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "run_dir.hpp"
#include "run.hpp"
#include "solver.hpp"

using namespace dendrite;

namespace {

std::unique_ptr<State> seeded(int nx, int ny, int rad = 4) {
  auto s = std::make_unique<State>();
  Params& p = s->p;
  p.dx = 0.8;
  p.dt = 0.05;
  p.nx = nx;
  p.ny = ny;
  p.lambda = 2.0;
  p.omega = 0.6;
  p.epsilon_4 = 0.05;
  p.rad = rad;
  p.partition = 0.15;
  s->d = derive_constants(p);
  initial_state(*s);
  return s;
}

// Index of the first element at which two fields differ in any bit, or -1.
// Two NaNs count as equal whatever their sign and payload bits: which of two
// NaN operands an instruction passes on depends on the operand order that
// the compiler picks for a commutative operation, and every file shows any
// NaN as "NaN". Signed zeros and every other value must match bit for bit.
long first_difference(const double* a, const double* b, std::size_t size) {
  for (std::size_t k = 0; k < size; ++k)
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0 && !(std::isnan(a[k]) && std::isnan(b[k])))
      return static_cast<long>(k);
  return -1;
}

long first_difference(const Grid& a, const Grid& b) { return first_difference(a.data(), b.data(), Grid::kSize); }

void expect_same_bits(const State& reference, const State& fast, const std::string& what) {
  const struct {
    const char* name;
    const Grid& a;
    const Grid& b;
  } fields[] = {{"psi", reference.psi, fast.psi}, {"c", reference.c, fast.c},
                {"eu", reference.eu, fast.eu}, {"dpsi", reference.dpsi, fast.dpsi}};
  for (const auto& f : fields) {
    const long k = first_difference(f.a, f.b);
    EXPECT_EQ(k, -1) << what << ": " << f.name << " differs at i = " << k % kCapacity << ", j = " << k / kCapacity
                     << ": " << f.a.data()[k] << " vs " << f.b.data()[k];
  }
}

// Runs `steps` steps both ways from the same state and compares every field,
// and psi of the axis row after every step.
void compare_runs(State& start, int steps, int threads, const std::string& what,
                  const LineKernels& kernels = best_line_kernels()) {
  auto reference = std::make_unique<State>(start);
  std::vector<std::vector<double>> reference_rows;
  for (int k = 0; k < steps; ++k) {
    time_step(*reference);
    reference_rows.emplace_back(reference->psi.row(1), reference->psi.row(1) + start.p.nx + 2);
  }
  WavefrontSolver fast(start, threads);
  fast.use_kernels(kernels);
  std::size_t step = 0;
  fast.advance(steps, [&](const double* row) {
    ASSERT_LT(step, reference_rows.size());
    EXPECT_EQ(first_difference(row, reference_rows[step].data(), reference_rows[step].size()), -1)
        << what << ": axis row after step " << step + 1;
    ++step;
  });
  EXPECT_EQ(step, reference_rows.size()) << what;
  fast.gather_all_fields(start);
  expect_same_bits(*reference, start, what);
}

}  // namespace

TEST(Wavefront, SameBitsAsCellByCellForManyGridShapes) {
  const struct {
    int nx, ny, rad, steps;
  } cases[] = {
      {2, 2, 1, 30}, {3, 5, 2, 40}, {9, 2, 3, 40}, {2, 11, 3, 40}, {17, 17, 6, 80}, {40, 23, 9, 120}, {23, 40, 9, 120},
  };
  for (const auto& c : cases) {
    auto s = seeded(c.nx, c.ny, c.rad);
    compare_runs(*s, c.steps, 1, std::to_string(c.nx) + " x " + std::to_string(c.ny));
  }
}

TEST(Wavefront, EveryInstructionSetVariantGivesTheSameBits) {
  struct Variant {
    const char* name;
    bool runs;
    LineKernels kernels;
  };
  __builtin_cpu_init();
  const Variant variants[] = {
      {"baseline", true, lines_baseline::kernels()},
      {"avx2", __builtin_cpu_supports("avx2") != 0, lines_avx2::kernels()},
      {"avx512", __builtin_cpu_supports("avx512f") != 0, lines_avx512::kernels()},
  };
  for (const Variant& v : variants) {
    if (!v.runs) continue;
    auto s = seeded(41, 29, 9);
    compare_runs(*s, 80, 1, v.name, v.kernels);
  }
}

// Steps travel through the grid several at a time; runs of every length,
// also shorter than a pass, agree with stepping one by one.
TEST(Wavefront, StepsInFlightAgreeForAnyRunLength) {
  for (int steps : {1, 2, 3, 5, 9}) {
    auto s = seeded(13, 8, 4);
    compare_runs(*s, steps, 1, std::to_string(steps) + " steps");
  }
  auto s = seeded(30, 30, 8);
  WavefrontSolver one_by_one(*s, 1);
  for (int k = 0; k < 7; ++k) one_by_one.time_step();
  auto by_one = std::make_unique<State>(*s);
  one_by_one.gather_all_fields(*by_one);
  WavefrontSolver pipelined(*s, 1);
  pipelined.advance(7, [](const double*) {});
  pipelined.gather_all_fields(*s);
  expect_same_bits(*by_one, *s, "time_step against steps");
}

// The threads share out the steps in flight: runs shorter than, equal to
// and longer than one share each, on grids large and tiny.
TEST(Wavefront, ThreadCountNeverChangesABit) {
  for (int threads : {2, 3})
    for (int steps : {1, 2, 7, 8, 40}) {
      auto s = seeded(150, 131, 30);
      compare_runs(*s, steps, threads, std::to_string(threads) + " threads, " + std::to_string(steps) + " steps");
    }
  auto s = seeded(3, 2, 1);
  compare_runs(*s, 30, 2, "3 x 2 on two threads");

  // Many short runs in a row, with fewer steps than threads: an idle thread
  // must not carry one run's wake-up into the next.
  auto start = seeded(60, 50, 12);
  auto reference = std::make_unique<State>(*start);
  WavefrontSolver fast(*start, 3);
  for (int run = 0; run < 40; ++run) {
    const int steps = 1 + run % 2;
    for (int k = 0; k < steps; ++k) time_step(*reference);
    fast.advance(steps, [](const double*) {});
  }
  fast.gather_all_fields(*start);
  expect_same_bits(*reference, *start, "runs of one and two steps on three threads");
}

TEST(Wavefront, LargestGridAgreesOverAFewSteps) {
  auto s = seeded(kMaxInterior, kMaxInterior, 300);
  compare_runs(*s, 3, 2, "1199 x 1199");
}

// NaN, infinities and signed zeros planted in every field travel through both
// solvers alike: NaN values and the signs of zeros are kept bit for bit.
TEST(Wavefront, PlantedNaNAndSignedZerosPropagateAlike) {
  auto s = seeded(45, 37, 10);
  std::mt19937 gen(3);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0,
                             std::numeric_limits<double>::infinity(), -1.0, 1.0};
  for (int k = 0; k < 40; ++k) {
    const int i = 1 + static_cast<int>(gen() % 45), j = 1 + static_cast<int>(gen() % 37);
    Grid* fields[] = {&s->psi, &s->c, &s->eu, &s->dpsi};
    (*fields[gen() % 4])(i, j) = specials[gen() % 6];
  }
  for (Grid* g : {&s->psi, &s->c, &s->eu}) zero_flux(*g, 45, 37);
  compare_runs(*s, 25, 1, "planted values");
  compare_runs(*s, 5, 2, "planted values on two threads");
}

TEST(Wavefront, ExoticParametersAgree) {
  const struct {
    double epsilon_4, partition, lambda, dt;
  } cases[] = {{0.0, 0.15, 2.0, 0.05}, {0.02, 0.0, 3.0, 0.05}, {0.05, 1.5, 2.0, 0.01}, {0.05, -0.3, 2.0, 0.05},
               {0.3, 0.15, 2.0, 0.05}, {0.05, 0.15, 0.0, 0.05}, {0.05, 0.15, 2.0, 0.0}, {0.05, 0.15, 40.0, 0.5}};
  for (const auto& c : cases) {
    auto s = seeded(21, 19, 6);
    s->p.epsilon_4 = c.epsilon_4;
    s->p.partition = c.partition;
    s->p.lambda = c.lambda;
    s->p.dt = c.dt;
    s->d = derive_constants(s->p);
    initial_state(*s);
    compare_runs(*s, 60, 1,
                 "epsilon_4 " + std::to_string(c.epsilon_4) + ", partition " + std::to_string(c.partition) +
                     ", lambda " + std::to_string(c.lambda) + ", dt " + std::to_string(c.dt));
  }
}

// Blocks of uniform psi (pure phases and other values) with special values of
// eu and c inside them, under constants that make a zero step signed or NaN:
// wherever the solver skips arithmetic in a uniform stencil, the skipped
// arithmetic would have given the same bits.
TEST(Wavefront, UniformBlocksAgreeUnderExtremeConstants) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    const char* name;
    double dx, dt, lambda, epsilon_4, partition;
  } cases[] = {
      {"usual", 0.8, 0.05, 2.0, 0.05, 0.15},          {"negative dx", -0.8, 0.05, 2.0, 0.05, 0.15},
      {"huge dx", 1e200, 0.05, 2.0, 0.05, 0.15},      {"tiny dx", 1e-200, 0.05, 2.0, 0.05, 0.15},
      {"negative a_s", 0.8, 0.05, 2.0, 0.5, 0.15},    {"infinite a_s", 0.8, 0.05, 2.0, 1e308, 0.15},
      {"negative dt", 0.8, -0.05, 2.0, 0.05, 0.15},   {"infinite coupling", 0.8, 0.05, 1e308, 0.05, 0.9999999},
      {"partition -1", 0.8, 0.05, 2.0, 0.05, -1.0},   {"partition 3", 0.8, 0.05, 2.0, 0.05, 3.0},
      {"NaN dt", 0.8, nan, 2.0, 0.05, 0.15},          {"zero dt", 0.8, 0.0, 2.0, 0.05, 0.15},
  };
  // Blocks of 20 x 30 cells hold whole vectors of lanes (8 cells along a
  // line j + 2i = const span 8 columns and 15 rows) with their neighbours.
  // A NaN spreads through the rest of a sweep (to larger i and, through
  // the new values it reads, to smaller j), so the block with other values
  // of psi and the special values of eu and c sit last in the sweep.
  constexpr int kNx = 80, kNy = 90, kBlockX = 20, kBlockY = 30;
  constexpr int kBlocksX = kNx / kBlockX, kBlocks = kBlocksX * (kNy / kBlockY);
  const double pure[kBlocks - 1] = {1, -1, 1, -1, -1, 1, -1, 1, -1, -1, 1};
  const double specials[] = {nan, inf, -inf, 1e308, -1e308, 0.0, -0.0};
  for (const double last : {1e308, inf, nan, 0.3, -0.0})
    for (const auto& c : cases) {
      auto s = seeded(kNx, kNy, 5);
      s->p.dx = c.dx;
      s->p.dt = c.dt;
      s->p.lambda = c.lambda;
      s->p.epsilon_4 = c.epsilon_4;
      s->p.partition = c.partition;
      s->d = derive_constants(s->p);
      std::mt19937 gen(11);
      for (int i = 1; i <= kNx; ++i)
        for (int j = 1; j <= kNy; ++j) {
          const int block = (i - 1) / kBlockX + kBlocksX * ((j - 1) / kBlockY);
          s->psi(i, j) = block == kBlocks - 1 ? last : pure[block];
          // c is uniform in every other block, so that eu is equal across
          // faces, and in some of those it is -0 (until eu is recomputed
          // from it: hence the comparison after the first step).
          s->c(i, j) = block % 2 ? (block % 4 == 1 ? -0.0 : 0.49) : 0.3 + 0.01 * static_cast<double>(gen() % 40);
          s->eu(i, j) = block % 2 ? 0.49 : s->c(i, j);
          if (block >= kBlocks - 2 && gen() % 50 == 0)
            (gen() % 2 ? s->eu : s->c)(i, j) = specials[gen() % std::size(specials)];
        }
      for (Grid* g : {&s->psi, &s->c, &s->eu}) zero_flux(*g, kNx, kNy);
      const std::string what = std::string(c.name) + ", last block psi " + std::to_string(last);
      compare_runs(*s, 1, 1, what);
      compare_runs(*s, 5, 1, what);
    }
}

// A pure phase with cells far off, five apart both ways, the pattern moved
// through all 25 offsets: every cell that has an off cell in its stencil, in
// vectors of lanes and in the single cells that end the lines, must take
// the full arithmetic.
TEST(Wavefront, CellsOffAPurePhaseAreSeenFromEveryNeighbour) {
  constexpr int kN = 40, kSpacing = 5;
  auto s = seeded(kN, kN, 1);
  for (int di = 0; di < kSpacing; ++di)
    for (int dj = 0; dj < kSpacing; ++dj) {
      for (int i = 0; i <= kN + 1; ++i)
        for (int j = 0; j <= kN + 1; ++j) {
          s->psi(i, j) = (i % kSpacing == di && j % kSpacing == dj) ? -0.5 : -1.0;
          s->c(i, j) = s->eu(i, j) = 0.49;
          s->dpsi(i, j) = 0.0;
        }
      zero_flux(s->psi, kN, kN);
      compare_runs(*s, 1, 1, "offset " + std::to_string(di) + ", " + std::to_string(dj));
    }
}

// Grids of one pure phase with c and eu the same everywhere, where every
// diffusion flux is a signed zero or a NaN, under constants that sign the
// zeros or overflow: every shortcut for uniform stencils keeps the bits.
TEST(Wavefront, StillPhasesAgreeWhereEveryFluxIsZero) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double psi : {1.0, -1.0})
    for (const double c : {0.49, -0.0, 0.0, 1e308})
      for (const double eu : {0.49, 0.0, -0.0, 1e308, inf})
        for (const double dt : {0.05, -0.05, 1e300})
          for (const double dx : {0.8, -0.8, 1e-10}) {
            auto s = seeded(20, 20, 1);
            s->p.dt = dt;
            s->p.dx = dx;
            s->p.lambda = 0.5;  // keeps the phase field's coupling term finite for eu = 1e308
            s->d = derive_constants(s->p);
            for (Grid* g : {&s->psi, &s->c, &s->eu}) g->fill(0.0);
            for (int i = 0; i <= 21; ++i)
              for (int j = 0; j <= 21; ++j) {
                s->psi(i, j) = psi;
                s->c(i, j) = c;
                s->eu(i, j) = eu;
              }
            compare_runs(*s, 1, 1,
                         "psi " + std::to_string(psi) + ", c " + std::to_string(c) + ", eu " + std::to_string(eu) +
                             ", dt " + std::to_string(dt) + ", dx " + std::to_string(dx));
          }
}

// The program's files (written by the wavefront solver) equal those that the
// cell-by-cell sweeps write, byte for byte.
TEST(Wavefront, RunFilesEqualThoseOfTheCellByCellSweeps) {
  testing_support::RunDir fast_dir, reference_dir;
  const std::string input = testing_support::parameter_file(
      {"0.8", "0.05", "60", "180", "53", "47", "2.0", "0.6", "0.05", "7", "0.15"});
  fast_dir.write("input", input);
  ASSERT_EQ(fast_dir.run().status, 0);

  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(reference_dir.path());
  auto s = std::make_unique<State>();
  s->p = parse_parameters(input);
  s->d = derive_constants(s->p);
  RunOptions options;
  options.sweep = Sweep::cell_by_cell;
  calculate(*s, options);
  std::filesystem::current_path(old);

  auto names = fast_dir.entries();
  names.erase(std::find(names.begin(), names.end(), "input"));
  EXPECT_EQ(names, reference_dir.entries());
  for (const auto& name : names) EXPECT_EQ(fast_dir.read(name), reference_dir.read(name)) << name;
}
