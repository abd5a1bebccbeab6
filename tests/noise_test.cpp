// The thermal noise of the quantitative model: the statistics of its face
// fluxes, their mirror planes, and a noisy run's solute and scaling.
#include "models/noise.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "instruction_sets.hpp"
#include "models/model.hpp"
#include "seeded_state.hpp"
#include "steppers/solver.hpp"
#include "steppers/wavefront.hpp"

using namespace dendrite;

namespace {

constexpr Model kQuantitative = Model::anti_trapping_constant_tau;

std::unique_ptr<State> noisy_seed(int n, double strength, std::uint64_t seed = 3) {
  auto s = testing_support::seeded_state(n, n, n / 6, {}, kQuantitative);
  s->noise = {strength, seed};
  return s;
}

}  // namespace

// Over many faces and steps the flux through a face of mean phase p has mean
// 0 and variance (1 - k)^2 2 D F dt / dx^2 q(p), the right and top faces
// uncorrelated.
TEST(Noise, FaceFluxesHaveTheStatedMeanAndVariance) {
  const Params p = testing_support::example_physics(64, 64, 4);
  const Noise noise{0.02, 11};
  const double d_bar = derive_constants(p, kQuantitative).d_bar;
  const NoiseConstants constants(noise, p, d_bar);
  const double liquid_variance =
      (1 - p.partition) * (1 - p.partition) * 2 * d_bar * noise.strength * p.dt / (p.dx * p.dx);
  for (const double phase : {-1.0, 0.0, 0.6}) {
    double sum = 0, sum_sq = 0, sum_cross = 0;
    long count = 0;
    for (int step = 0; step < 40; ++step)
      for (int i = 2; i < p.nx; ++i)
        for (int j = 2; j < p.ny; ++j) {
          const CellFaceNoise f = cell_face_noise(constants, step, i, j, phase, phase, phase);
          sum += f.right + f.top;
          sum_sq += f.right * f.right + f.top * f.top;
          sum_cross += f.right * f.top;
          count += 2;
        }
    const double variance = liquid_variance * q(phase, p.partition);
    const double mean = sum / static_cast<double>(count);
    EXPECT_LT(std::fabs(mean), 4 * std::sqrt(variance / static_cast<double>(count))) << "phase " << phase;
    // The sample variance scatters by sqrt(2 / count) relative, 0.25 % here.
    EXPECT_NEAR(sum_sq / static_cast<double>(count) / variance, 1.0, 4 * std::sqrt(2.0 / static_cast<double>(count)))
        << "phase " << phase;
    EXPECT_LT(std::fabs(sum_cross / static_cast<double>(count / 2) / variance),
              4 / std::sqrt(static_cast<double>(count / 2)))
        << "phase " << phase;
  }
  // None in the solid, where q vanishes.
  const CellFaceNoise solid = cell_face_noise(constants, 0, 5, 5, 1.0, 1.0, 1.0);
  EXPECT_EQ(solid.right, 0.0);
  EXPECT_EQ(solid.top, 0.0);
}

// Faces lying in a mirror plane carry none; one crossing a plane mirrors its
// inner twin, so the cell on the plane gains twice that face's flux.
TEST(Noise, MirrorPlanesCarryNoneAndMirrorTheFacesCrossingThem) {
  Params p = testing_support::example_physics(5, 4, 1);
  const NoiseConstants constants({0.1, 5}, p, 1.0);
  const auto at = [&](int i, int j) { return cell_face_noise(constants, 9, i, j, -1.0, -1.0, -1.0); };
  for (int i = 1; i <= p.nx; ++i) {
    EXPECT_EQ(at(i, 1).right, 0.0) << "first row, i = " << i;
    EXPECT_EQ(at(i, p.ny).right, 0.0) << "last row, i = " << i;
  }
  for (int j = 1; j <= p.ny; ++j) {
    EXPECT_EQ(at(1, j).top, 0.0) << "first column, j = " << j;
    EXPECT_EQ(at(p.nx, j).top, 0.0) << "last column, j = " << j;
  }
  const CellFaceNoise inner = at(2, 2);
  EXPECT_NE(inner.right, 0.0);
  EXPECT_NE(inner.top, 0.0);
  // Cell (1, 2): its left face mirrors its right one; cell (5, 2) likewise.
  const CellFaceNoise first = at(1, 2), last = at(p.nx, 2);
  EXPECT_EQ(noise_increment(constants, 1, 2, first, 123.0, 0.0), -((first.right + first.right)) * constants.dx_in);
  const double left_of_last = at(p.nx - 1, 2).right;
  EXPECT_EQ(noise_increment(constants, p.nx, 2, last, left_of_last, 0.0),
            -((-left_of_last - left_of_last)) * constants.dx_in);
}

// A noisy run conserves the solute as a noise-free one does, and differs
// from it; its changes grow as the square root of F.
TEST(Noise, NoisyRunConservesTheSoluteAndScalesAsTheRootOfTheStrength) {
  constexpr int kN = 60;
  auto noisy = noisy_seed(kN, 0.002);
  auto quiet = noisy_seed(kN, 0.0);
  const double start = solute_total(noisy->c, kN, kN);
  for (int k = 0; k < 300; ++k) {
    time_step(*noisy);
    time_step(*quiet);
  }
  EXPECT_LT(std::fabs(solute_total(noisy->c, kN, kN) - start), 1e-13 * start);
  double largest = 0;
  for (int i = 1; i <= kN; ++i)
    for (int j = 1; j <= kN; ++j) largest = std::max(largest, std::fabs(noisy->c(i, j) - quiet->c(i, j)));
  EXPECT_GT(largest, 1e-4);

  // One step from the same state: four times F, twice the change of c.
  auto once = noisy_seed(kN, 0.001), four_times = noisy_seed(kN, 0.004), none = noisy_seed(kN, 0.0);
  for (State* s : {once.get(), four_times.get(), none.get()}) time_step(*s);
  for (int i = 1; i <= kN; ++i)
    for (int j = 1; j <= kN; ++j) {
      const double change = once->c(i, j) - none->c(i, j);
      EXPECT_NEAR(four_times->c(i, j) - none->c(i, j), 2 * change, 1e-9 * std::fabs(change) + 1e-15)
          << "i = " << i << ", j = " << j;
    }
}

// In a quiet liquid the noise and the diffusion balance: U fluctuates from
// cell to cell with the variance that the conserved noise's normalisation
// predicts, F / dx^2 averaged over the modes of the explicit step, each
// raised by 1 / (1 - a / 2) with a = D dt s / dx^2 the step's damping of a
// mode, s = 4 - 2 cos k_x - 2 cos k_y. A wrong factor of (1 - k), of 2 or of
// dx would miss it by 28 % or more.
TEST(Noise, LiquidFluctuatesWithTheVarianceOfItsNormalisation) {
  constexpr int kN = 64;
  Params p = testing_support::example_physics(kN, kN, 0);
  auto s = make_state(p, kQuantitative);
  s->noise = {1e-4, 21};
  const double eu = 0.9;
  s->psi.fill(-1.0);
  s->eu.fill(eu);
  s->c.fill(eu);  // c = e^u in the liquid
  s->dpsi.fill(0.0);
  WavefrontSolver solver(*s, 2);
  solver.advance(1500, [](const double*) {});
  solver.gather_all_fields(*s);

  double sum = 0, sum_sq = 0;
  int cells = 0;
  for (int i = 5; i <= kN - 4; ++i)
    for (int j = 5; j <= kN - 4; ++j) {
      const double u = (s->c(i, j) - 1.0) / (1.0 - p.partition);
      sum += u;
      sum_sq += u * u;
      ++cells;
    }
  const double variance = sum_sq / cells - (sum / cells) * (sum / cells);

  const double r = s->d.d_bar * p.dt / (p.dx * p.dx);
  constexpr int kModes = 200;
  double mean_gain = 0;
  for (int a = 0; a < kModes; ++a)
    for (int b = 0; b < kModes; ++b) {
      const double kx = 2 * std::numbers::pi * a / kModes, ky = 2 * std::numbers::pi * b / kModes;
      mean_gain += 1 / (1 - r * (4 - 2 * std::cos(kx) - 2 * std::cos(ky)) / 2);
    }
  const double predicted = s->noise.strength / (p.dx * p.dx) * mean_gain / (kModes * kModes);
  EXPECT_NEAR(variance / predicted, 1.0, 0.08) << "variance " << variance << ", predicted " << predicted;
}

// Every instruction-set variant of a line's face fluxes gives the bits of
// the cell-by-cell formulas, at the mirror planes too (a line from the first
// column to the last, from the top row to the bottom one) and with phases
// in and beyond [-1, 1].
TEST(Noise, EveryVariantOfALinesFacesGivesTheCellByCellBits) {
  Params p = testing_support::example_physics(9, 17, 1);
  const NoiseConstants noise({0.01, 3}, p, 1.25);
  constexpr int kCount = 9;  // the line 19: cells (1, 17) ... (9, 1)
  const int line = 19;
  std::vector<double> values(10 * kCount);
  for (std::size_t k = 0; k < values.size(); ++k) values[k] = std::sin(1.7 * static_cast<double>(k)) * 1.05;
  const auto field = [&](int f) { return values.data() + f * kCount; };
  testing_support::for_each_variant_here(
      noise_lines_baseline::add_noise_line, noise_lines_avx2::add_noise_line, noise_lines_avx512::add_noise_line,
      [&](const char* name, NoiseLineKernel kernel) {
        std::vector<double> own_right(kCount), own_top(kCount), c(field(9), field(9) + kCount);
        kernel(noise, {.i_first = 1,
                       .line = line,
                       .count = kCount,
                       .g_right = field(0),
                       .g_top = field(1),
                       .psi = field(2),
                       .psi_right = field(3),
                       .psi_top = field(4),
                       .left_right = field(5),
                       .below_top = field(6),
                       .own_right = own_right.data(),
                       .own_top = own_top.data(),
                       .c = c.data()});
        for (int n = 0; n < kCount; ++n) {
          const int i = 1 + n, j = line - 2 * i;
          const CellFaceNoise own =
              cell_face_noise_of(noise, field(0)[n], field(1)[n], i, j, field(2)[n], field(3)[n], field(4)[n]);
          const double expected_c = field(9)[n] + noise_increment(noise, i, j, own, field(5)[n], field(6)[n]);
          EXPECT_EQ(std::bit_cast<std::uint64_t>(own_right[n]), std::bit_cast<std::uint64_t>(own.right)) << name << n;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(own_top[n]), std::bit_cast<std::uint64_t>(own.top)) << name << n;
          EXPECT_EQ(std::bit_cast<std::uint64_t>(c[n]), std::bit_cast<std::uint64_t>(expected_c)) << name << n;
        }
      });
}

// The deviates belong to (seed, step, cell): another seed or step draws others.
TEST(Noise, SeedAndStepChooseTheDeviates) {
  const Params p = testing_support::example_physics(8, 8, 1);
  const NoiseConstants a({0.1, 1}, p, 1.0), b({0.1, 2}, p, 1.0);
  const auto right = [](const NoiseConstants& k, int step) { return cell_face_noise(k, step, 3, 3, -1, -1, -1).right; };
  EXPECT_EQ(right(a, 4), right(a, 4));
  EXPECT_NE(right(a, 4), right(b, 4));
  EXPECT_NE(right(a, 4), right(a, 5));
}

TEST(Noise, OptionsAreCheckedAndDescribed) {
  EXPECT_EQ(parse_noise("0.25", "7").strength, 0.25);
  EXPECT_EQ(parse_noise("0.25", "18446744073709551615").seed, 18446744073709551615u);
  for (const auto& [strength, seed] : {std::pair{"-1", "1"},
                                       {"inf", "1"},
                                       {"nan", "1"},
                                       {"0.1x", "1"},
                                       {"", "1"},
                                       {"0.1", "-1"},
                                       {"0.1", "1.5"},
                                       {"0.1", ""},
                                       {"0.1", "18446744073709551616"}})
    EXPECT_THROW(parse_noise(strength, seed), std::invalid_argument) << strength << " " << seed;
  EXPECT_EQ(noise_json({}), "null");
  EXPECT_EQ(run_options_text(Model::anti_trapping_constant_tau, {0.5, 3}),
            "--anti-trapping --noise 0.5 --noise-seed 3");
}
