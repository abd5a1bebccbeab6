// The solver's pieces on small grids: anisotropy, the two in-place sweeps,
// the initial seed, tip tracking and the nine-point Laplacian.
#include "steppers/solver.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "run/run.hpp"
#include "seeded_state.hpp"

using namespace dendrite;

namespace {

// A state of the specified model on an nx x ny grid, the other parameters
// zero unless `change` sets them.
std::unique_ptr<State> small_state(int nx, int ny, const std::function<void(Params&)>& change = {}) {
  Params p;
  p.nx = nx;
  p.ny = ny;
  if (change) change(p);
  return make_state(p, Model::specified);
}

// The physical parameters of the phase-field examples on an nx x ny grid.
std::unique_ptr<State> phase_state(int nx, int ny, double lambda, double dt) {
  return small_state(nx, ny, [&](Params& p) {
    p.epsilon_4 = 0.02;
    p.lambda = lambda;
    p.partition = 0.15;
    p.dt = dt;
    p.dx = 0.8;
  });
}

Derived constants_for(double epsilon_4, double lambda = 3.0, double dx = 1.0) {
  Params p;
  p.epsilon_4 = epsilon_4;
  p.lambda = lambda;
  p.dx = dx;
  return derive_constants(p, Model::specified);
}

}  // namespace

TEST(Anisotropy, FourfoldTableOnBothSidesOfTheThreshold) {
  const Derived d = constants_for(0.02);
  const struct {
    double derx, dery, mag_sq2, atheta, aptheta;
  } cases[] = {
      {1, 0, 1, 1.02, 0},
      {1, 1, 4, 0.98, 0},
      {2, 1, 25, 0.9944, 0.0768},
      {1, 2, 25, 0.9944, -0.0768},
      {-2, -1, 25, 0.9944, 0.0768},
      {0.01, 0.01, 4e-8, 0.98, 0},
      {0.005, 0.005, 2.5e-9, 0.94, 0},
      {0, 0, 0, 0.94, 0},
  };
  for (const auto& c : cases) {
    const Anisotropy a = set_aniso_parameters(c.derx, c.dery, d);
    EXPECT_NEAR(a.mag_sq2, c.mag_sq2, 1e-12 * c.mag_sq2) << c.derx << "," << c.dery;
    EXPECT_NEAR(a.atheta, c.atheta, 1e-12) << c.derx << "," << c.dery;
    EXPECT_NEAR(a.aptheta, c.aptheta, 1e-12) << c.derx << "," << c.dery;
  }
  EXPECT_EQ(set_aniso_parameters(0.005, 0.005, d).atheta, d.a_s);  // the fall-back is a_s itself
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(set_aniso_parameters(nan, 1.0, d).atheta, d.a_s);
}

TEST(Anisotropy, IsotropicWithoutAnisotropyStrength) {
  const Derived d = constants_for(0.0);
  for (double derx : {0.0, 0.001, 0.3, -2.0})
    for (double dery : {0.0, 0.7, -0.002}) {
      const Anisotropy a = set_aniso_parameters(derx, dery, d);
      EXPECT_EQ(a.atheta, 1.0);
      EXPECT_EQ(a.aptheta, 0.0);
    }
}

TEST(PhaseFieldStep, InPlaceSweepBreaksTheXYSymmetry) {
  auto s = phase_state(3, 3, 2.0, 0.01);
  s->eu.fill(0.5);
  phase_field_step(*s);
  EXPECT_EQ(s->dpsi(1, 1), 0.01 * 2 * 0.5 / ((1 - 0.15) * (s->d.a_s * s->d.a_s)));
  EXPECT_NEAR(s->dpsi(1, 1), 0.01331452, 5e-9);
  EXPECT_NEAR(s->dpsi(1, 2), 0.01151591, 5e-9);
  EXPECT_NEAR(s->dpsi(2, 1), 0.01151577, 5e-9);
  EXPECT_EQ(s->psi(1, 2), s->dpsi(1, 2));
  EXPECT_EQ(s->dpsi(0, 1), 0.0);  // ghost cells of dpsi are never written
  EXPECT_EQ(s->psi(0, 1), 0.0);   // nor are those of psi
}

TEST(PhaseFieldStep, PureSolidAndLiquidStayBitForBit) {
  for (double phase : {-1.0, 1.0}) {
    auto s = phase_state(4, 5, 3.0, 0.01);
    s->psi.fill(phase);
    s->eu.fill(0.37);
    phase_field_step(*s);
    for (int i = 1; i <= 4; ++i)
      for (int j = 1; j <= 5; ++j) {
        EXPECT_EQ(s->psi(i, j), phase);
        EXPECT_EQ(s->dpsi(i, j), 0.0);
      }
  }
}

TEST(SoluteStep, InPlaceSweepUsesNewLeftNeighbour) {
  auto s = small_state(2, 1, [](Params& p) {
    p.dt = 0.1;
    p.partition = 0.3;
    p.dx = 1;  // dx_in = dx2_in = 1
  });
  s->d.d_bar = 1;
  s->psi.fill(-1.0);
  s->c.fill(1.0);
  s->eu.fill(1.0);
  s->c(1, 1) = s->eu(1, 1) = 2.0;
  solute_step(*s);
  EXPECT_DOUBLE_EQ(s->c(1, 1), 1.6);
  EXPECT_DOUBLE_EQ(s->c(2, 1), 1.0 + 0.1 * (-(2.6 * (1.0 - 2.0)) / 3.0));  // 1.0866...
  EXPECT_NE(s->c(2, 1), 1.1);                                              // what a two-buffer update would give
  eu_recompute(*s);
  EXPECT_EQ(s->eu(1, 1), s->c(1, 1));
  EXPECT_EQ(s->eu(2, 1), s->c(2, 1));
}

// A 3 x 3 grid with a tilted psi, some dpsi and a gradient of c, all eu 0.8.
std::unique_ptr<State> uniform_eu_state() {
  auto s = phase_state(3, 3, 3.0, 0.1);
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 4; ++j) {
      s->psi(i, j) = 0.1 * i - 0.2 * j;
      s->dpsi(i, j) = 0.01 * (i + j);
      s->c(i, j) = 0.5 + 0.01 * i;
    }
  s->eu.fill(0.8);
  return s;
}

TEST(SoluteStep, UniformEuLeavesCUnchanged) {
  auto s = uniform_eu_state();
  const Grid before = s->c;
  solute_step(*s);
  for (int i = 1; i <= 3; ++i)
    for (int j = 1; j <= 3; ++j) EXPECT_EQ(s->c(i, j), before(i, j));
}

TEST(SoluteStep, NaNPropagatesAlongTheSweep) {
  auto s = uniform_eu_state();
  solute_step(*s);
  s->eu(2, 2) = std::numeric_limits<double>::quiet_NaN();
  solute_step(*s);
  EXPECT_TRUE(std::isnan(s->c(2, 2)));
  EXPECT_TRUE(std::isnan(s->c(1, 2)));
  EXPECT_FALSE(std::isnan(s->c(1, 1)));
}

TEST(SoluteStep, InterpolationFunctionEnds) {
  for (double k : {0.15, 0.5, 0.9}) {
    EXPECT_EQ(q(-1.0, k), 1.0);
    EXPECT_EQ(q(1.0, k), 0.0);
  }
}

TEST(InitialState, SeedAroundTheCornerWithMirroredGhosts) {
  auto s = small_state(12, 9, [](Params& p) {
    p.dx = 0.8;
    p.rad = 5;
    p.omega = 0.5;
    p.partition = 0.5;
  });
  initial_state(*s);
  const double sqrt2_single = 1.4142135381698608;
  EXPECT_EQ(s->psi(1, 1), -std::tanh(-(5 * 0.8) / sqrt2_single));
  EXPECT_EQ(s->psi(3, 2), -std::tanh((std::sqrt(1.6 * 1.6 + 0.8 * 0.8) - 4.0) / sqrt2_single));
  EXPECT_EQ(s->eu(7, 7), 0.75);
  EXPECT_EQ(s->eu(1000, 1000), 0.75);
  EXPECT_EQ(s->c(12, 9), ((1.5) - 0.5 * s->psi(12, 9)) * 0.5 * 0.75);
  EXPECT_EQ(s->c(1000, 1000), 1.5 * 0.5 * 0.75);  // psi is 0 outside the active grid
  for (const Grid* g : {&s->psi, &s->c, &s->eu})
    for (int k = 0; k <= 13; ++k) {
      EXPECT_EQ((*g)(0, k), (*g)(2, k));
      EXPECT_EQ((*g)(13, k), (*g)(11, k));
      EXPECT_EQ((*g)(k, 0), (*g)(k, 2));
      EXPECT_EQ((*g)(k, 10), (*g)(k, 8));
    }
}

TEST(TipTracker, FirstStrictSignChangeIsInterpolated) {
  Grid psi;
  const double row[] = {0, 0.9, 0.5, -0.5, 0.5, -0.5};  // cells 1..5, ghost 6 ignored: nx = 5
  for (int i = 1; i <= 5; ++i) psi(i, 1) = row[i];
  psi(6, 1) = psi(4, 1);
  TipTracker tip;
  EXPECT_DOUBLE_EQ(tip.track(psi.row(1), 5, 2.0), 3.0);  // halfway between x = 2 and x = 4
  // An exact zero hides the crossing between cells 1 and 3; the next one,
  // behind a liquid pocket, is taken.
  psi(2, 1) = 0.0;
  psi(3, 1) = -0.5;
  psi(4, 1) = 0.5;
  psi(5, 1) = -0.25;
  EXPECT_DOUBLE_EQ(tip.track(psi.row(1), 5, 2.0), 5.0);
}

TEST(TipTracker, StartsAsNaN) {
  Grid psi;
  psi.fill(-1.0);
  TipTracker tip;
  EXPECT_TRUE(std::isnan(tip.track(psi.row(1), 4, 1.0)));
}

TEST(TipTracker, KeepsTheLastCrossing) {
  Grid psi;
  psi.fill(-1.0);
  TipTracker tip;
  psi(1, 1) = 1.0;
  EXPECT_DOUBLE_EQ(tip.track(psi.row(1), 4, 1.0), 0.5);
  psi(1, 1) = -1.0;
  EXPECT_DOUBLE_EQ(tip.track(psi.row(1), 4, 1.0), 0.5);
}

TEST(Nabla2, ExactOnPolynomialsAndZeroOutsideTheInterior) {
  const struct {
    double dx2_in;
    double (*f)(int, int);
    double expected;
  } cases[] = {
      {1.0, [](int, int) { return 1.0; }, 0.0},
      {1.0, [](int i, int) { return double(i) * i; }, 2.0},
      {1.0, [](int i, int j) { return double(i) * j; }, 0.0},
      {4.0, [](int i, int) { return double(i) * i; }, 8.0},
  };
  for (const auto& c : cases) {
    Grid a, b;
    b.fill(5.0);
    for (int i = 0; i <= 8; ++i)
      for (int j = 0; j <= 7; ++j) a(i, j) = c.f(i, j);
    nabla2(a, b, 7, 6, c.dx2_in);
    for (int i = 0; i <= 8; ++i)
      for (int j = 0; j <= 7; ++j) {
        const bool interior = i >= 1 && i <= 7 && j >= 1 && j <= 6;
        EXPECT_EQ(b(i, j), interior ? c.expected : 0.0) << i << "," << j;
      }
    EXPECT_EQ(b(1200, 1200), 0.0);
  }
  Grid a;
  EXPECT_THROW(nabla2(a, a, 3, 3, 1.0), std::invalid_argument);
}

namespace {

// A planar front along x on the classical isothermal-dendrite parameters,
// grown for `steps` steps. Returns e^u in the solid well behind the front
// over e^u where psi crosses 0: 1 without solute trapping.
double trapping_ratio(Model model, int steps) {
  Params classical;
  classical.dx = 0.4;
  classical.dt = 0.008;
  classical.nx = 300;
  classical.ny = 2;
  classical.lambda = 3.19;
  classical.omega = 0.55;
  classical.epsilon_4 = 0.02;
  classical.partition = 0.15;
  const auto s = make_state(classical, model);
  const Params& p = s->p;
  const double eu0 = 1.0 - (1.0 - p.partition) * p.omega;
  for (int i = 0; i <= p.nx + 1; ++i)
    for (int j = 0; j <= p.ny + 1; ++j) {
      const double x = static_cast<double>(i - 1) * p.dx;
      s->psi(i, j) = -std::tanh((x - 8.0) / std::sqrt(2.0));
      s->eu(i, j) = eu0;
      s->c(i, j) = ((1.0 + p.partition) - (1.0 - p.partition) * s->psi(i, j)) * 0.5 * eu0;
    }
  for (Grid* g : {&s->psi, &s->c, &s->eu}) zero_flux(*g, p.nx, p.ny);
  for (int k = 0; k < steps; ++k) time_step(*s);
  int front = 1;
  while (front < p.nx && s->psi(front + 1, 1) > 0) ++front;
  const double w = s->psi(front, 1) / (s->psi(front, 1) - s->psi(front + 1, 1));
  const double eu_front = s->eu(front, 1) + w * (s->eu(front + 1, 1) - s->eu(front, 1));
  const int behind = front - 15;
  EXPECT_GT(behind, 30) << "the front must have moved away from its start";
  return s->eu(behind, 1) / eu_front;
}

}  // namespace

TEST(AntiTrapping, CoefficientIsMinusOneOverEightRootTwo) {
  EXPECT_EQ(anti_trapping_coefficient(Model::specified), 0.0);
  EXPECT_TRUE(std::signbit(anti_trapping_coefficient(Model::specified)));
  EXPECT_DOUBLE_EQ(anti_trapping_coefficient(Model::anti_trapping_tau_eu), -1.0 / (8.0 * std::sqrt(2.0)));
  EXPECT_EQ(anti_trapping_coefficient(Model::anti_trapping_tau_eu), -std::sqrt(2.0) / 16.0);
}

TEST(AntiTrapping, PlanarFrontTrapsNoSoluteWithTheCurrentOn) {
  const double without = trapping_ratio(Model::specified, 6000);
  const double with = trapping_ratio(Model::anti_trapping_tau_eu, 6000);
  // Measured: 1.238 without the current (the solid holds 24% too much
  // solute), 1.037 with it. A current of the wrong sign would trap more.
  EXPECT_GT(without, 1.15);
  EXPECT_NEAR(with, 1.0, 0.05);
}

TEST(AntiTrapping, PhaseFieldStepIsDividedByEuWithTheCurrentOn) {
  // A state stepped once in each model: with the current on the relaxation
  // time follows e^u, so the increment of psi is the specified model's
  // divided by the cell's e^u, to the last bit. The sweep works in place, so
  // only its first cell, (1, 1), sees the same neighbours in both; small
  // seeds put that cell in the interface at several stages of growth.
  int moving = 0;
  for (const int rad : {1, 2, 3})
    for (const int steps : {0, 20, 60}) {
      auto specified = testing_support::seeded_state(12, 10, rad);
      for (int k = 0; k < steps; ++k) time_step(*specified);
      auto relaxed = copy_in_model(*specified, Model::anti_trapping_tau_eu);
      const double eu = relaxed->eu(1, 1);
      phase_field_step(*specified);
      phase_field_step(*relaxed);
      EXPECT_EQ(relaxed->dpsi(1, 1), specified->dpsi(1, 1) / eu) << rad << " " << steps;
      if (std::abs(specified->dpsi(1, 1)) > 1e-9 && eu != 1.0) ++moving;
    }
  EXPECT_GE(moving, 3);  // the division changed real steps, not only zeros
  // With --constant-tau the quantitative model keeps the increment undivided
  // in every cell (its sweeps read old values, so all cells compare).
  auto relaxed = testing_support::seeded_state(30, 30, 8, {}, Model::anti_trapping_tau_eu);
  for (int k = 0; k < 40; ++k) time_step(*relaxed);
  auto constant = copy_in_model(*relaxed, Model::anti_trapping_constant_tau);
  const Grid eu = relaxed->eu;
  time_step(*relaxed);
  time_step(*constant);
  int moving_cells = 0;
  for (int i = 1; i <= 30; ++i)
    for (int j = 1; j <= 30; ++j) {
      EXPECT_EQ(relaxed->dpsi(i, j), constant->dpsi(i, j) / eu(i, j)) << i << " " << j;
      if (std::abs(constant->dpsi(i, j)) > 1e-9 && eu(i, j) != 1.0) ++moving_cells;
    }
  EXPECT_GE(moving_cells, 20);
}

// The two-array step: every sweep reads the values from before it, so a
// crystal grown from a seed symmetric about the diagonal stays symmetric up
// to rounding (the in-place sweeps tilt it by the order of the cells), and
// with psi and dpsi mirrored before the solute sweep every face flux, also
// across the mirror planes, leaves one cell as it enters the next: the total
// solute changes only by rounding.
TEST(TwoArrayStep, KeepsTheDiagonalSymmetryAndConservesTheSolute) {
  constexpr int kN = 120, kSteps = 600;
  auto two_array = testing_support::seeded_state(kN, kN, 10, {}, Model::anti_trapping_tau_eu);
  auto in_place = copy_in_model(*two_array, Model::specified);  // the in-place sweeps
  const double start = solute_total(two_array->c, kN, kN);
  Grid before;
  for (int k = 0; k < kSteps; ++k) {
    two_array_time_step(*two_array, before);
    time_step(*in_place);
  }
  const auto asymmetry = [](const State& s) {
    double largest = 0.0;
    for (int i = 1; i <= kN; ++i)
      for (int j = 1; j < i; ++j) largest = std::max(largest, std::fabs(s.psi(i, j) - s.psi(j, i)));
    return largest;
  };
  EXPECT_LT(asymmetry(*two_array), 1e-12);
  EXPECT_GT(asymmetry(*in_place), 1e-6);
  EXPECT_LT(std::fabs(solute_total(two_array->c, kN, kN) - start), 1e-13 * start);
  // The crystal grew past its seed (8 = 10 cells): the test is not one of a still state.
  EXPECT_GT(two_array->psi(13, 1), 0.0);
}

TEST(TwoArrayStep, SoluteTotalWeighsTheMirrorPlanes) {
  Grid c;
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 5; ++j) c(i, j) = 1.0;
  // 3 x 4 interior cells: 2 whole, 6 halves on the mirror planes, 4 corner quarters.
  EXPECT_EQ(solute_total(c, 3, 4), 2.0 + 3.0 + 1.0);
}
