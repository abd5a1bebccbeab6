// The wavefront solver against the cell-by-cell sweeps: the same bits in
// every field after many steps, for any grid size, thread count and data.
#include "steppers/wavefront.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "instruction_sets.hpp"
#include "run/run.hpp"
#include "seeded_state.hpp"
#include "steppers/sliding_field.hpp"
#include "steppers/solver.hpp"
#include "temp_run_dir.hpp"

using namespace dendrite;

namespace {

std::unique_ptr<State> seeded(int nx, int ny, int rad = 4, const std::function<void(Params&)>& change = {}) {
  return testing_support::seeded_state(nx, ny, rad, change);
}

// Index of the first element at which two fields differ in any bit, or -1.
// Two NaNs count as equal whatever their sign and payload bits: which of two
// NaN operands an instruction passes on depends on the operand order that
// the compiler picks for a commutative operation, and every file shows any
// NaN as "NaN". Signed zeros and every other value must match bit for bit.
long first_difference(const double* a, const double* b, std::size_t size) {
  if (std::memcmp(a, b, size * sizeof(double)) == 0) return -1;  // the common case, at memory speed
  for (std::size_t k = 0; k < size; ++k)
    if (std::memcmp(&a[k], &b[k], sizeof(double)) != 0 && !(std::isnan(a[k]) && std::isnan(b[k])))
      return static_cast<long>(k);
  return -1;
}

long first_difference(const Grid& a, const Grid& b) { return first_difference(a.data(), b.data(), a.size()); }

void expect_same_bits(const State& reference, const State& fast, const std::string& what) {
  const struct {
    const char* name;
    const Grid& a;
    const Grid& b;
  } fields[] = {{"psi", reference.psi, fast.psi},
                {"c", reference.c, fast.c},
                {"eu", reference.eu, fast.eu},
                {"dpsi", reference.dpsi, fast.dpsi}};
  for (const auto& f : fields) {
    ASSERT_EQ(f.a.extent(), f.b.extent()) << what << ": " << f.name;
    const long k = first_difference(f.a, f.b);
    const long columns = f.a.extent().columns;
    EXPECT_EQ(k, -1) << what << ": " << f.name << " differs at i = " << k % columns << ", j = " << k / columns << ": "
                     << f.a.data()[k] << " vs " << f.b.data()[k];
  }
}

// Runs `steps` steps both ways from the same state and compares every field,
// and psi of the axis row after every step; the wavefront steps once with
// the lines swept one at a time and once two at a time. Leaves the steps'
// result in start.
void compare_mode(State& start, int steps, int threads, const std::string& what, const LineKernels& kernels) {
  auto reference = std::make_unique<State>(start);
  std::vector<std::vector<double>> reference_rows;
  for (int k = 0; k < steps; ++k) {
    time_step(*reference);
    reference_rows.emplace_back(reference->psi.row(1), reference->psi.row(1) + start.p.nx + 2);
  }
  const auto initial = std::make_unique<State>(start);
  for (const bool paired : {false, true}) {
    const std::string order = what + (paired ? " (lines in pairs)" : " (one line at a time)");
    start = *initial;
    WavefrontSolver fast(start, threads);
    fast.use_kernels(kernels);
    fast.use_paired_lines(paired);
    std::size_t step = 0;
    fast.advance(steps, [&](const double* row) {
      ASSERT_LT(step, reference_rows.size());
      EXPECT_EQ(first_difference(row, reference_rows[step].data(), reference_rows[step].size()), -1)
          << order << ": axis row after step " << step + 1;
      ++step;
    });
    EXPECT_EQ(step, reference_rows.size()) << order;
    fast.gather_all_fields(start);
    expect_same_bits(*reference, start, order);
  }
}

// compare_mode in the model of start's constants and, from the same state,
// with the anti-trapping current switched on (the quantitative model), where
// the kernels divide the current by the gradient's length.
void compare_runs(State& start, int steps, int threads, const std::string& what,
                  const LineKernels& kernels = best_line_kernels()) {
  const auto quantitative = copy_in_model(start, Model::anti_trapping_tau_eu);
  compare_mode(start, steps, threads, what, kernels);
  compare_mode(*quantitative, steps, threads, what + " (anti-trapping current on)", kernels);
}

}  // namespace

struct Shape {
  int nx, ny, rad, steps;
};

class GridShapes : public testing::TestWithParam<Shape> {};

TEST_P(GridShapes, SameBitsAsCellByCell) {
  const Shape& c = GetParam();
  auto s = seeded(c.nx, c.ny, c.rad);
  compare_runs(*s, c.steps, 1, std::to_string(c.nx) + " x " + std::to_string(c.ny));
}

INSTANTIATE_TEST_SUITE_P(Wavefront, GridShapes,
                         testing::Values(Shape{2, 2, 1, 30}, Shape{3, 5, 2, 40}, Shape{9, 2, 3, 40},
                                         Shape{2, 11, 3, 40}, Shape{17, 17, 6, 80}, Shape{40, 23, 9, 120},
                                         Shape{23, 40, 9, 120},
                                         // Beyond the specified model's arrays, in both directions.
                                         Shape{1300, 5, 4, 12}, Shape{4, 1250, 3, 12}),
                         [](const testing::TestParamInfo<Shape>& info) {
                           return std::to_string(info.param.nx) + "x" + std::to_string(info.param.ny);
                         });

struct Variant {
  const char* name;
  bool (*runs_here)();
  LineKernels (*kernels)();
};

class InstructionSets : public testing::TestWithParam<Variant> {};

TEST_P(InstructionSets, GiveTheSameBits) {
  const Variant& v = GetParam();
  if (!v.runs_here()) GTEST_SKIP() << "this machine does not run " << v.name;
  auto s = seeded(41, 29, 9);
  const auto constant_tau = copy_in_model(*s, Model::anti_trapping_constant_tau);
  compare_runs(*s, 80, 1, v.name, v.kernels());
  // The quantitative model with a constant relaxation time: the sweeps from
  // old values without the division by e^u, on one and on two threads.
  for (const int threads : {1, 2})
    compare_mode(*copy_in_model(*constant_tau, Model::anti_trapping_constant_tau), 80, threads,
                 std::string(v.name) + " (constant tau, " + std::to_string(threads) + " threads)", v.kernels());
}

INSTANTIATE_TEST_SUITE_P(Wavefront, InstructionSets,
                         testing::Values(Variant{"baseline", [] { return true; }, lines_baseline::kernels},
                                         Variant{"avx2",
                                                 [] {
                                                   __builtin_cpu_init();
                                                   return __builtin_cpu_supports("avx2") != 0;
                                                 },
                                                 lines_avx2::kernels},
                                         Variant{"avx512",
                                                 [] {
                                                   __builtin_cpu_init();
                                                   return __builtin_cpu_supports("avx512f") != 0;
                                                 },
                                                 lines_avx512::kernels}),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

// Steps travel through the grid several at a time; runs of every length,
// also shorter than a pass, agree with stepping one by one.
class RunLengths : public testing::TestWithParam<int> {};

TEST_P(RunLengths, StepsInFlightAgree) {
  auto s = seeded(13, 8, 4);
  compare_runs(*s, GetParam(), 1, std::to_string(GetParam()) + " steps");
}

INSTANTIATE_TEST_SUITE_P(Wavefront, RunLengths, testing::Values(1, 2, 3, 5, 9));

// A step writes its new field below the frame it reads; when a pass would
// leave the room below, the field moves back up to the top, unchanged.
TEST(SlidingField, MovesBackUpWhenTheRoomRunsOut) {
  SlidingField field(10, 4);
  double* const top = field.frame();
  for (int k = 0; k < 10; ++k) (top - 3)[k] = k + 0.5;  // a step's new field, three slots down
  field.move_down(3);
  field.make_room(1);  // one slot left: enough
  EXPECT_EQ(field.frame(), top - 3);
  field.make_room(2);
  EXPECT_EQ(field.frame(), top);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(field.frame()[k], k + 0.5) << k;
  EXPECT_THROW(field.make_room(5), std::logic_error);
}

TEST(Wavefront, SingleStepsEqualAPipelinedRun) {
  auto s = seeded(30, 30, 8);
  WavefrontSolver one_by_one(*s, 1);
  for (int k = 0; k < 7; ++k) one_by_one.time_step();
  auto by_one = std::make_unique<State>(*s);
  one_by_one.gather_all_fields(*by_one);
  WavefrontSolver pipelined(*s, 1);
  pipelined.advance(7, [](const double*) {});
  pipelined.gather_all_fields(*s);
  expect_same_bits(*by_one, *s, "time_step against advance");
}

// The threads share out the steps in flight: runs shorter than, equal to
// and longer than one share each.
class ThreadCounts : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ThreadCounts, NeverChangeABit) {
  const auto [threads, steps] = GetParam();
  auto s = seeded(150, 131, 30);
  compare_runs(*s, steps, threads, std::to_string(threads) + " threads, " + std::to_string(steps) + " steps");
}

INSTANTIATE_TEST_SUITE_P(Wavefront, ThreadCounts,
                         testing::Combine(testing::Values(2, 3), testing::Values(1, 2, 7, 8, 40)),
                         [](const testing::TestParamInfo<std::tuple<int, int>>& info) {
                           return std::to_string(std::get<0>(info.param)) + "threads_" +
                                  std::to_string(std::get<1>(info.param)) + "steps";
                         });

// With noise on, every stepper draws the deviates of (seed, step, cell):
// the same bits on any number of threads, in every instruction-set variant,
// from any step on (the count a resumed run starts from included).
class NoisyRuns : public testing::TestWithParam<std::tuple<Shape, int>> {};

TEST_P(NoisyRuns, SameBitsOnAnyThreadsAndVariant) {
  const Shape shape = std::get<0>(GetParam());
  const int threads = std::get<1>(GetParam());
  auto start = copy_in_model(*seeded(shape.nx, shape.ny, shape.rad), Model::anti_trapping_constant_tau);
  start->noise = {0.003, 17};
  start->steps_taken = 4000000000;
  const std::string what = std::to_string(shape.nx) + " x " + std::to_string(shape.ny) + " with noise, " +
                           std::to_string(threads) + " threads";
  testing_support::for_each_variant_here(lines_baseline::kernels, lines_avx2::kernels, lines_avx512::kernels,
                                         [&](const char* name, LineKernels (*kernels)()) {
                                           compare_mode(*start, shape.steps, threads, what + ", " + name + " kernels",
                                                        kernels());
                                         });
}

INSTANTIATE_TEST_SUITE_P(Wavefront, NoisyRuns,
                         testing::Combine(testing::Values(Shape{2, 2, 1, 20}, Shape{3, 5, 2, 30}, Shape{41, 29, 9, 60},
                                                          Shape{150, 131, 30, 25}),
                                          testing::Values(1, 2, 3)),
                         [](const testing::TestParamInfo<std::tuple<Shape, int>>& info) {
                           const Shape& shape = std::get<0>(info.param);
                           return std::to_string(shape.nx) + "x" + std::to_string(shape.ny) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "threads";
                         });

TEST(Wavefront, TinyGridOnTwoThreads) {
  auto s = seeded(3, 2, 1);
  compare_runs(*s, 30, 2, "3 x 2 on two threads");
}

// Many short runs in a row, with fewer steps than threads: an idle thread
// must not carry one run's wake-up into the next.
TEST(Wavefront, ShortRunsInARowOnMoreThreadsThanSteps) {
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
class PlantedValues : public testing::TestWithParam<int> {};

TEST_P(PlantedValues, PropagateAlike) {
  auto s = seeded(45, 37, 10);
  std::mt19937 gen(3);
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(), -0.0, 0.0,
                             std::numeric_limits<double>::infinity(),  -1.0, 1.0};
  for (int k = 0; k < 40; ++k) {
    const int i = 1 + static_cast<int>(gen() % 45), j = 1 + static_cast<int>(gen() % 37);
    Grid* fields[] = {&s->psi, &s->c, &s->eu, &s->dpsi};
    (*fields[gen() % 4])(i, j) = specials[gen() % 6];
  }
  for (Grid* g : {&s->psi, &s->c, &s->eu}) zero_flux(*g, 45, 37);
  const int threads = GetParam();
  compare_runs(*s, threads == 1 ? 25 : 5, threads, "planted values");
}

INSTANTIATE_TEST_SUITE_P(Wavefront, PlantedValues, testing::Values(1, 2));

struct Physics {
  double epsilon_4, partition, lambda, dt;
};

class ExoticParameters : public testing::TestWithParam<Physics> {};

TEST_P(ExoticParameters, Agree) {
  const Physics& c = GetParam();
  auto s = seeded(21, 19, 6, [&](Params& p) {
    p.epsilon_4 = c.epsilon_4;
    p.partition = c.partition;
    p.lambda = c.lambda;
    p.dt = c.dt;
  });
  compare_runs(*s, 60, 1,
               "epsilon_4 " + std::to_string(c.epsilon_4) + ", partition " + std::to_string(c.partition) + ", lambda " +
                   std::to_string(c.lambda) + ", dt " + std::to_string(c.dt));
}

INSTANTIATE_TEST_SUITE_P(Wavefront, ExoticParameters,
                         testing::Values(Physics{0.0, 0.15, 2.0, 0.05}, Physics{0.02, 0.0, 3.0, 0.05},
                                         Physics{0.05, 1.5, 2.0, 0.01}, Physics{0.05, -0.3, 2.0, 0.05},
                                         Physics{0.3, 0.15, 2.0, 0.05}, Physics{0.05, 0.15, 0.0, 0.05},
                                         Physics{0.05, 0.15, 2.0, 0.0}, Physics{0.05, 0.15, 40.0, 0.5}));

// The fast kernels leave out the anti-trapping flux's division only while its
// factor is a zero: with a nonzero factor both solvers divide, alike.
class AntiTrappingFactors : public testing::TestWithParam<double> {};

TEST_P(AntiTrappingFactors, AgreeWithTheDivisionTakenOrLeftOut) {
  auto s = seeded(37, 29, 8);
  s->d.anti_trapping = GetParam();
  compare_runs(*s, 40, 1, "anti-trapping factor " + std::to_string(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Wavefront, AntiTrappingFactors, testing::Values(-0.0, 0.0, -0.1, 0.35));

// Blocks of uniform psi (pure phases and other values) with special values of
// eu and c inside them, under constants that make a zero step signed or NaN:
// wherever the solver skips arithmetic in a uniform stencil, the skipped
// arithmetic would have given the same bits.
struct ExtremeConstants {
  const char* name;
  double dx, dt, lambda, epsilon_4, partition;
};

constexpr double kInf = std::numeric_limits<double>::infinity(), kNaN = std::numeric_limits<double>::quiet_NaN();

class UniformBlocks : public testing::TestWithParam<std::tuple<double, ExtremeConstants>> {};

TEST_P(UniformBlocks, AgreeUnderExtremeConstants) {
  const auto& [last, c] = GetParam();
  // Blocks of 20 x 30 cells hold whole vectors of lanes (8 cells along a
  // line j + 2i = const span 8 columns and 15 rows) with their neighbours.
  // A NaN spreads through the rest of a sweep (to larger i and, through
  // the new values it reads, to smaller j), so the block with other values
  // of psi (`last`) and the special values of eu and c sit last in the sweep.
  constexpr int kNx = 80, kNy = 90, kBlockX = 20, kBlockY = 30;
  constexpr int kBlocksX = kNx / kBlockX, kBlocks = kBlocksX * (kNy / kBlockY);
  const double pure[kBlocks - 1] = {1, -1, 1, -1, -1, 1, -1, 1, -1, -1, 1};
  const double specials[] = {kNaN, kInf, -kInf, 1e308, -1e308, 0.0, -0.0};
  auto s = seeded(kNx, kNy, 5, [&c = c](Params& p) {
    p.dx = c.dx;
    p.dt = c.dt;
    p.lambda = c.lambda;
    p.epsilon_4 = c.epsilon_4;
    p.partition = c.partition;
  });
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

// Blocks of uniform psi (pure phases and other values) with special values of
// eu and c inside them, under constants that make a zero step signed or NaN:
// wherever the solver skips arithmetic in a uniform stencil, the skipped
// arithmetic would have given the same bits.
INSTANTIATE_TEST_SUITE_P(Wavefront, UniformBlocks,
                         testing::Combine(testing::Values(1e308, kInf, kNaN, 0.3, -0.0),
                                          testing::Values(ExtremeConstants{"usual", 0.8, 0.05, 2.0, 0.05, 0.15},
                                                          ExtremeConstants{"negative dx", -0.8, 0.05, 2.0, 0.05, 0.15},
                                                          ExtremeConstants{"huge dx", 1e200, 0.05, 2.0, 0.05, 0.15},
                                                          ExtremeConstants{"tiny dx", 1e-200, 0.05, 2.0, 0.05, 0.15},
                                                          ExtremeConstants{"negative a_s", 0.8, 0.05, 2.0, 0.5, 0.15},
                                                          ExtremeConstants{"infinite a_s", 0.8, 0.05, 2.0, 1e308, 0.15},
                                                          ExtremeConstants{"negative dt", 0.8, -0.05, 2.0, 0.05, 0.15},
                                                          ExtremeConstants{"infinite coupling", 0.8, 0.05, 1e308, 0.05,
                                                                           0.9999999},
                                                          ExtremeConstants{"partition -1", 0.8, 0.05, 2.0, 0.05, -1.0},
                                                          ExtremeConstants{"partition 3", 0.8, 0.05, 2.0, 0.05, 3.0},
                                                          ExtremeConstants{"NaN dt", 0.8, kNaN, 2.0, 0.05, 0.15},
                                                          ExtremeConstants{"zero dt", 0.8, 0.0, 2.0, 0.05, 0.15})),
                         [](const testing::TestParamInfo<std::tuple<double, ExtremeConstants>>& info) {
                           std::string name = std::to_string(info.index) + "_" + std::get<1>(info.param).name;
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// A pure phase with cells far off, five apart both ways, the pattern moved
// through all 25 offsets: every cell that has an off cell in its stencil, in
// vectors of lanes and in the single cells that end the lines, must take
// the full arithmetic.
class CellsOffAPurePhase : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(CellsOffAPurePhase, AreSeenFromEveryNeighbour) {
  constexpr int kN = 40, kSpacing = 5;
  const auto [di, dj] = GetParam();
  auto s = seeded(kN, kN, 1);
  for (int i = 0; i <= kN + 1; ++i)
    for (int j = 0; j <= kN + 1; ++j) {
      s->psi(i, j) = (i % kSpacing == di && j % kSpacing == dj) ? -0.5 : -1.0;
      s->c(i, j) = s->eu(i, j) = 0.49;
      s->dpsi(i, j) = 0.0;
    }
  zero_flux(s->psi, kN, kN);
  compare_runs(*s, 1, 1, "offset " + std::to_string(di) + ", " + std::to_string(dj));
}

INSTANTIATE_TEST_SUITE_P(Wavefront, CellsOffAPurePhase, testing::Combine(testing::Range(0, 5), testing::Range(0, 5)));

// Grids of one pure phase with c and eu the same everywhere, where every
// diffusion flux is a signed zero or a NaN, under constants that sign the
// zeros or overflow: every shortcut for uniform stencils keeps the bits.
class StillPhases : public testing::TestWithParam<std::tuple<double, double, double, double, double>> {};

TEST_P(StillPhases, AgreeWhereEveryFluxIsZero) {
  const auto [psi, c, eu, dt, dx] = GetParam();
  auto s = seeded(20, 20, 1, [dt = dt, dx = dx](Params& p) {
    p.dt = dt;
    p.dx = dx;
    p.lambda = 0.5;  // keeps the phase field's coupling term finite for eu = 1e308
  });
  for (Grid* g : {&s->psi, &s->c, &s->eu}) g->fill(0.0);
  for (int i = 0; i <= 21; ++i)
    for (int j = 0; j <= 21; ++j) {
      s->psi(i, j) = psi;
      s->c(i, j) = c;
      s->eu(i, j) = eu;
    }
  compare_runs(*s, 1, 1,
               "psi " + std::to_string(psi) + ", c " + std::to_string(c) + ", eu " + std::to_string(eu) + ", dt " +
                   std::to_string(dt) + ", dx " + std::to_string(dx));
}

INSTANTIATE_TEST_SUITE_P(Wavefront, StillPhases,
                         testing::Combine(testing::Values(1.0, -1.0), testing::Values(0.49, -0.0, 0.0, 1e308),
                                          testing::Values(0.49, 0.0, -0.0, 1e308, kInf),
                                          testing::Values(0.05, -0.05, 1e300), testing::Values(0.8, -0.8, 1e-10)));

class RunFiles : public testing::TestWithParam<Model> {};

TEST_P(RunFiles, EqualThoseOfTheCellByCellSweeps) {
  const Model model = GetParam();
  testing_support::RunDir fast_dir, reference_dir;
  const std::string input =
      testing_support::parameter_file({"0.8", "0.05", "60", "180", "53", "47", "2.0", "0.6", "0.05", "7", "0.15"});
  fast_dir.write("input", input);
  ASSERT_EQ(fast_dir.run("", std::string(model_options(model))).status, 0);

  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(reference_dir.path());
  const auto s = make_state(parse_parameters(input), model);
  RunOptions options;
  options.sweep = Sweep::cell_by_cell;
  calculate(*s, options);
  std::filesystem::current_path(old);

  auto names = fast_dir.entries();
  names.erase(std::find(names.begin(), names.end(), "input"));
  EXPECT_EQ(names, reference_dir.entries());
  for (const auto& name : names) EXPECT_EQ(fast_dir.read(name), reference_dir.read(name)) << name;
}

// The solver keeps eu and dpsi itself during a run (the run's own grids of
// them are let go of); a checkpoint and the end of the run bring them back,
// so calculate still returns every field as the cell-by-cell sweeps leave it.
TEST(Wavefront, RunHandsBackEveryField) {
  const std::string input =
      testing_support::parameter_file({"0.8", "0.05", "40", "130", "37", "41", "2.0", "0.6", "0.05", "6", "0.15"});
  auto run_in = [&](const testing_support::RunDir& dir, Sweep sweep) {
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto s = make_state(parse_parameters(input), Model::specified);
    RunOptions options;
    options.sweep = sweep;
    options.checkpoint_every_steps = 50;
    calculate(*s, options);
    std::filesystem::current_path(old);
    return s;
  };
  testing_support::RunDir fast_dir, reference_dir;
  const auto fast = run_in(fast_dir, Sweep::wavefront);
  const auto reference = run_in(reference_dir, Sweep::cell_by_cell);
  for (const Grid* g : {&fast->psi, &fast->c, &fast->eu, &fast->dpsi}) ASSERT_TRUE(g->held());
  expect_same_bits(*reference, *fast, "after the run");
  EXPECT_EQ(fast_dir.read("checkpoint"), reference_dir.read("checkpoint"));
}

// The program's files (written by the wavefront solver) equal those that the
// cell-by-cell sweeps write, byte for byte, in every model.
INSTANTIATE_TEST_SUITE_P(Wavefront, RunFiles,
                         testing::Values(Model::specified, Model::anti_trapping_tau_eu,
                                         Model::anti_trapping_constant_tau),
                         [](const testing::TestParamInfo<Model>& info) {
                           std::string name(model_name(info.param));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });
