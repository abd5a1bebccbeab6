// Boxes (runs of three dimensions): the fast stepper against the plain
// sweeps, the plane's bits where nothing varies along z, the symmetry of
// the octant's axes, and the solute a box conserves.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "instruction_sets.hpp"
#include "setup/run_file.hpp"
#include "steppers/box_solver.hpp"
#include "steppers/box_stepper.hpp"
#include "steppers/solver.hpp"
#include "temp_run_dir.hpp"

namespace {

using dendrite::Grid;
using dendrite::State;

// A small box of each model: the quantitative one with either relaxation
// time, and the thermal one. `grid` gives dimension, nx, ny (and nz).
std::string run_file(const std::string& model, const std::string& grid, double epsilon_4 = 0.05) {
  const std::string common =
      grid + "dx = 0.4\ndt = 0.004\nt_end = 1\noutput_interval = 1\nepsilon_4 = " + std::to_string(epsilon_4) +
      "\nseed_radius = 2.0\n";
  if (model == "thermal") return "model = \"thermal\"\n" + common + "D = 2\nW0 = 1\ntau0 = 1\nundercooling = 0.5\n";
  return "model = \"quantitative\"\nrelaxation = \"" + model + "\"\n" + common +
         "lambda = 3.19\nomega = 0.55\npartition = 0.15\n";
}

constexpr const char* kModels[] = {"constant", "exp-u", "thermal"};

std::unique_ptr<State> started(const std::string& text) {
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  auto s = setup.model == dendrite::Model::thermal ? dendrite::make_thermal_state(setup.p, setup.thermal)
                                                   : dendrite::make_state(setup.p, setup.model);
  dendrite::initial_state(*s, setup.initial);
  return s;
}

bool same_bits(const Grid& a, const Grid& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace

// A small seed; a planar front in a box long enough for cells of exactly +1
// and -1 on either side of it (tanh rounds to 1 some 26 W from the front);
// and a large seed in a box long in y, whose lines along x far from the
// interface are all of one phase (solid near the corner, liquid beyond).
// The thermal model takes U's sub-steps two at a time (D 8).
TEST(BoxStepper, GivesThePlainSweepsBitsOnAnyNumberOfThreadsAndInstructionSets) {
  const struct {
    std::string grid, seed;
  } kShapes[] = {{"dimension = 3\nnx = 14\nny = 11\nnz = 9\n", "2.0"},
                 {"dimension = 3\nnx = 150\nny = 5\nnz = 4\ninitial = \"planar\"\n", "28.0"},
                 {"dimension = 3\nnx = 9\nny = 150\nnz = 4\n", "30.0"}};
  for (const char* model : kModels)
    for (const auto& shape : kShapes) {
      std::string text = dendrite::run_file_with_values(run_file(model, shape.grid), {{"seed_radius", shape.seed}});
      if (std::string(model) == "thermal") text = dendrite::run_file_with_values(text, {{"D", "8"}});
      auto plain = started(text);
      for (int step = 0; step < 25; ++step) dendrite::time_step(*plain);
      testing_support::for_each_variant_here(dendrite::lines_baseline::box_kernels, dendrite::lines_avx2::box_kernels,
                                             dendrite::lines_avx512::box_kernels, [&](const char* isa, auto kernels) {
                                               for (int threads = 1; threads <= 3; ++threads) {
                                                 auto fast = started(text);
                                                 dendrite::BoxStepper stepper(*fast, threads, kernels());
                                                 stepper.advance(25, [](const double*) {});
                                                 const std::string where = std::string(model) + " " + isa + " " +
                                                                           std::to_string(threads) + " " + shape.grid;
                                                 EXPECT_TRUE(same_bits(plain->psi, fast->psi)) << where;
                                                 EXPECT_TRUE(same_bits(plain->c, fast->c)) << where;
                                                 EXPECT_TRUE(same_bits(plain->dpsi, fast->dpsi)) << where;
                                                 if (std::string(model) != "thermal") {
                                                   EXPECT_TRUE(same_bits(plain->eu, fast->eu)) << where;
                                                 }
                                                 EXPECT_EQ(fast->steps_taken, 25);
                                               }
                                             });
    }
}

// Two layers between mirror planes through their centres, each holding the
// plane's fields: nothing varies along z, the z terms of every formula are
// zeros, and each layer takes the plane's steps bit for bit.
TEST(BoxSolver, ABoxThatDoesNotVaryAlongZTakesThePlanesStepsBitForBit) {
  for (const char* model : kModels) {
    auto plane = started(run_file(model, "dimension = 2\nnx = 14\nny = 11\n"));
    auto plain = started(run_file(model, "dimension = 3\nnx = 14\nny = 11\nnz = 2\n"));
    for (Grid State::*field : {&State::psi, &State::c, &State::eu, &State::dpsi})
      for (int k = 0; k <= 3; ++k)
        for (int j = 0; j <= 12; ++j)
          for (int i = 0; i <= 15; ++i) ((*plain).*field)(i, j, k) = ((*plane).*field)(i, j);
    auto fast = std::make_unique<State>(*plain);
    dendrite::BoxStepper stepper(*fast, 2);
    for (int step = 0; step < 40; ++step) {
      dendrite::time_step(*plane);
      dendrite::time_step(*plain);
    }
    stepper.advance(40, [](const double*) {});
    int differing = 0;
    for (const State* box : {plain.get(), fast.get()})
      for (Grid State::*field : {&State::psi, &State::c, &State::eu, &State::dpsi})
        for (int k = 1; k <= 2; ++k)
          for (int j = 1; j <= 11; ++j)
            for (int i = 1; i <= 14; ++i) {
              const double a = ((*box).*field)(i, j, k), b = ((*plane).*field)(i, j);
              differing += std::memcmp(&a, &b, sizeof a) != 0;
            }
    EXPECT_EQ(differing, 0) << model;
    EXPECT_NE(plane->psi(5, 5), plane->psi(5, 6)) << model;  // the crystal grew in the plane
  }
}

// A seed at the corner of a cube grows the same along the three axes: the z
// terms are the x and y terms with the axes exchanged. (Bits may differ in
// the last place: the sums of the edge averages take their terms in an
// order that depends on the axes.)
TEST(BoxSolver, TheOctantsAxesAreEquivalent) {
  for (const char* model : kModels) {
    auto s = started(run_file(model, "dimension = 3\nnx = 10\nny = 10\nnz = 10\n"));
    for (int step = 0; step < 60; ++step) dendrite::time_step(*s);
    double largest = 0;
    for (int k = 1; k <= 10; ++k)
      for (int j = 1; j <= 10; ++j)
        for (int i = 1; i <= 10; ++i)
          for (const double other : {s->psi(j, k, i), s->psi(k, i, j), s->psi(i, k, j), s->psi(j, i, k)})
            largest = std::max(largest, std::fabs(s->psi(i, j, k) - other));
    EXPECT_LT(largest, 1e-13) << model;
    EXPECT_GT(s->psi(4, 1, 1), -0.9) << model;  // the seed has grown towards cell 4
  }
}

TEST(BoxSolver, TheQuantitativeModelConservesSoluteToRounding) {
  auto s = started(run_file("constant", "dimension = 3\nnx = 12\nny = 10\nnz = 9\n"));
  const double before = dendrite::box_total(s->c, 12, 10, 9);
  for (int step = 0; step < 50; ++step) dendrite::time_step(*s);
  EXPECT_NEAR(dendrite::box_total(s->c, 12, 10, 9), before, 1e-12 * before);
  EXPECT_NE(s->c(3, 1, 1), s->c(3, 1, 2));
}

namespace {

using testing_support::RunDir;
using testing_support::RunResult;

// The field data of a binary field file: the bytes between the data's
// marker and the ending.
std::string field_data(const std::string& file) {
  const std::string marker = "<AppendedData encoding=\"raw\">\n_", ending = "\n  </AppendedData>\n</VTKFile>\n";
  const std::size_t begin = file.find(marker) + marker.size();
  return file.substr(begin, file.size() - ending.size() - begin);
}

}  // namespace

namespace {

// Runs `dir` to its end with checkpoints every 25 steps, removes the last
// output step's files (step 60) and resumes: the files must be `whole`'s.
void expect_resume_to_the_same_files(const RunDir& dir, const RunDir& whole) {
  ASSERT_EQ(dir.run("", "--checkpoint-every 25").status, 0);
  for (const char* name : {"out_60.vti", "centre_conc_60"}) ASSERT_EQ(std::remove((dir.path() / name).c_str()), 0);
  const RunResult resumed = dir.run("", "--resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  auto files = dir.files();
  files.erase("checkpoint");
  EXPECT_TRUE(files == whole.files());
}

}  // namespace

// A box resumed from its checkpoint writes the same files as a whole run;
// a run file of another dimension does not take the checkpoint.
TEST(BoxProgram, ResumesToTheSameBytesAndRefusesACheckpointOfAnotherDimension) {
  const std::string run =
      dendrite::run_file_with_values(run_file("thermal", "dimension = 3\nnx = 12\nny = 10\nnz = 9\n"),
                                     {{"t_end", "0.24"}, {"output_interval", "0.08"}, {"integrals_interval", "0.04"}});
  RunDir whole, dir;
  whole.write("run.toml", run);
  const RunResult r = whole.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" Nz=     9\n"), std::string::npos) << r.out;
  EXPECT_EQ(whole.read("integrals.csv").rfind("time,solid_volume,free_energy,tip_x,tip_x_half\n", 0), 0u);
  EXPECT_EQ(whole.lines_of("Int_position"), 60u);
  // 12 x 10 x 9 points of two fields in double precision.
  EXPECT_EQ(field_data(whole.read("out_40.vti")).size(), 2 * (8 + 12 * 10 * 9 * 8u));
  dir.write("run.toml", run);
  expect_resume_to_the_same_files(dir, whole);
  EXPECT_NE(dir.run("", "--describe-checkpoint").out.find("\"layers\": 11"), std::string::npos);
  std::string plane = run;
  plane.replace(plane.find("dimension = 3\nnx = 12\nny = 10\nnz = 9\n"), 36, "dimension = 2\nnx = 12\nny = 10\n");
  dir.write("run.toml", plane);
  const RunResult refused = dir.run("", "--resume");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("checkpoint: made for other parameters than the run file: dimension: checkpoint "
                             "dimension 3, nz 9, run file dimension 2"),
            std::string::npos)
      << refused.err;
}

// A box's checkpoint is checked whole before its fields are read into
// place: a flipped byte deep in the fields, a file cut short or one longer
// than its fields are refused, and the directory is left as it was.
TEST(BoxProgram, RefusesADamagedCheckpointAndChangesNothing) {
  RunDir dir;
  dir.write("run.toml", dendrite::run_file_with_values(run_file("constant", "dimension = 3\nnx = 12\nny = 10\nnz = 9\n"),
                                                       {{"t_end", "0.24"}, {"output_interval", "0.08"}}));
  ASSERT_EQ(dir.run("", "--checkpoint-every 25").status, 0);
  ASSERT_EQ(std::remove((dir.path() / "centre_conc_60").c_str()), 0);
  const std::string good = dir.read("checkpoint");
  std::string flipped = good;
  flipped[flipped.size() - 5000] ^= 0x10;
  for (const std::string& damaged : {flipped, good.substr(0, good.size() - 100), good + std::string(64, '\0')}) {
    dir.write("checkpoint", damaged);
    const auto before = dir.files();
    const RunResult refused = dir.run("", "--resume");
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(refused.err.ends_with("\ndendrite: checkpoint: damaged or truncated (checksum mismatch)\n"))
        << refused.err;
    EXPECT_TRUE(dir.files() == before);
  }
}

// The quantitative model with noise: a box resumed from its checkpoint
// draws the same noise, and writes the same files as a whole run.
TEST(BoxProgram, ResumesANoisyRunToTheSameBytes) {
  const std::string run =
      dendrite::run_file_with_values(run_file("exp-u", "dimension = 3\nnx = 12\nny = 10\nnz = 9\n"),
                                     {{"t_end", "0.24"}, {"output_interval", "0.08"}, {"noise", "0.0001"}});
  RunDir whole, dir;
  whole.write("run.toml", run);
  dir.write("run.toml", run);
  ASSERT_EQ(whole.run().status, 0);
  expect_resume_to_the_same_files(dir, whole);
  EXPECT_NE(dir.run("", "--describe-checkpoint").out.find("\"noise\": {\"strength\": 1e-04, \"seed\": 1}"),
            std::string::npos);
}

// A planar front in a box of two layers: the whole run's history and each
// layer of its snapshots are the plane's, bit for bit.
TEST(BoxProgram, TwoLayersOfAPlanarFrontWriteThePlanesFiles) {
  RunDir plane, box;
  plane.write("run.toml",
              dendrite::run_file_with_values(
                  run_file("constant", "dimension = 2\nnx = 20\nny = 6\n"),
                  {{"t_end", "0.4"}, {"output_interval", "0.2"}, {"initial", "planar"}, {"snapshots", "vti"}}));
  box.write("run.toml",
            dendrite::run_file_with_values(run_file("constant", "dimension = 3\nnx = 20\nny = 6\nnz = 2\n"),
                                           {{"t_end", "0.4"}, {"output_interval", "0.2"}, {"initial", "planar"}}));
  ASSERT_EQ(plane.run().status, 0);
  ASSERT_EQ(box.run().status, 0);
  EXPECT_EQ(box.read("Int_position"), plane.read("Int_position"));
  EXPECT_EQ(box.read("centre_conc_100"), plane.read("centre_conc_100"));
  const std::string layers = field_data(box.read("out_100.vti")), one = field_data(plane.read("out_100.vti"));
  const std::size_t block = 8 + 20 * 6 * 8;  // a plane's field: its length and its values
  ASSERT_EQ(one.size(), 2 * block);
  ASSERT_EQ(layers.size(), 2 * (8 + 2 * 20 * 6 * 8));
  for (int field = 0; field < 2; ++field)
    for (int layer = 0; layer < 2; ++layer)
      EXPECT_EQ(layers.substr(field * (block + 20 * 6 * 8) + 8 + layer * 20 * 6 * 8, 20 * 6 * 8),
                one.substr(field * block + 8, 20 * 6 * 8))
          << field << " " << layer;
}

namespace {

// Where psi changes sign along the diagonal of cells (1 + m a, 1 + m b,
// 1 + m c), m = 0, 1, ...: the radius of the crystal around the corner in
// that direction, interpolated linearly in atanh(psi), which is linear in
// the distance across the interface's profile (so that the diagonals' wider
// spacing adds no error of its own).
double radius_along(const State& s, int a, int b, int c) {
  const double step = s.p.dx * std::sqrt(static_cast<double>(a * a + b * b + c * c));
  for (int m = 0;; ++m) {
    const double inner = s.psi(1 + m * a, 1 + m * b, 1 + m * c),
                 outer = s.psi(1 + (m + 1) * a, 1 + (m + 1) * b, 1 + (m + 1) * c);
    if (inner > 0 && outer <= 0) return step * (m + std::atanh(inner) / (std::atanh(inner) - std::atanh(outer)));
  }
}

}  // namespace

// Without anisotropy a seed grows as a sphere: its radii along <100>, <110>
// and <111> agree within 0.15 of a cell while it is still stable (from 7 to
// 9 W0, below ten times the critical radius 2 d0 / Delta = 3.7 W0).
TEST(BoxSolver, ASeedWithoutAnisotropyGrowsAsASphere) {
  const std::string text =
      "model = \"thermal\"\ndimension = 3\nnx = 32\nny = 32\nnz = 32\ndx = 0.8\ndt = 0.048\nt_end = 0.48\n"
      "output_interval = 0.48\nD = 2\nW0 = 1\ntau0 = 1\nundercooling = 0.15\nepsilon_4 = 0\nseed_radius = 6\n";
  auto s = started(text);
  dendrite::BoxStepper stepper(*s, 2);
  for (const double radius : {7.0, 8.0, 9.0}) {
    while (radius_along(*s, 1, 0, 0) < radius) stepper.advance(50, [](const double*) {});
    const double r100 = radius_along(*s, 1, 0, 0), r010 = radius_along(*s, 0, 1, 0), r001 = radius_along(*s, 0, 0, 1);
    const double r110 = radius_along(*s, 1, 1, 0), r101 = radius_along(*s, 1, 0, 1), r111 = radius_along(*s, 1, 1, 1);
    for (const double axis : {r010, r001}) EXPECT_NEAR(axis, r100, 1e-9) << radius;
    EXPECT_EQ(r110, r101) << radius;
    // Measured: <110> 0.045-0.075 and <111> 0.065-0.076 of a cell ahead of <100>.
    for (const double diagonal : {r110, r111}) EXPECT_LT(std::fabs(diagonal - r100), 0.15 * 0.8) << radius;
  }
}

// Noise in a box: the fast stepper draws the plain sweeps' bits at any
// number of threads (each thread adds the noise of a slab of layers), and
// the solute stays conserved to rounding.
TEST(BoxStepper, AddsThePlainSweepsNoiseOnAnyNumberOfThreads) {
  const std::string text = run_file("constant", "dimension = 3\nnx = 12\nny = 10\nnz = 9\n") + "noise = 0.05\n";
  auto plain = started(text);
  plain->noise = dendrite::parse_run_file(text).noise;
  const double before = dendrite::box_total(plain->c, 12, 10, 9);
  for (int step = 0; step < 20; ++step) dendrite::time_step(*plain);
  EXPECT_NEAR(dendrite::box_total(plain->c, 12, 10, 9), before, 1e-12 * before);
  auto quiet = started(run_file("constant", "dimension = 3\nnx = 12\nny = 10\nnz = 9\n"));
  for (int step = 0; step < 20; ++step) dendrite::time_step(*quiet);
  EXPECT_FALSE(same_bits(plain->c, quiet->c));  // the noise changed c
  for (int threads = 1; threads <= 3; ++threads) {
    auto fast = started(text);
    fast->noise = plain->noise;
    dendrite::BoxStepper stepper(*fast, threads);
    stepper.advance(20, [](const double*) {});
    EXPECT_TRUE(same_bits(plain->c, fast->c)) << threads;
    EXPECT_TRUE(same_bits(plain->eu, fast->eu)) << threads;
    EXPECT_TRUE(same_bits(plain->psi, fast->psi)) << threads;
  }
}

// The noise's size in a box: in a quiet liquid, conserved noise and
// diffusion balance at a variance of U of F / dx^3 per cell, each mode's
// share raised by the explicit step's 1 / (1 - a/2), a = D dt s / dx^2,
// s = 6 - 2 cos k_x - 2 cos k_y - 2 cos k_z over the mirror grid's modes.
TEST(BoxSolver, NoiseInALiquidBoxBalancesDiffusionAtItsVariance) {
  constexpr int n = 14;
  constexpr double dx = 0.8, dt = 0.02, strength = 1e-3;
  const std::string grid = "dimension = 3\nnx = 14\nny = 14\nnz = 14\n";
  std::string text = dendrite::run_file_with_values(run_file("constant", grid),
                                                    {{"dx", "0.8"}, {"dt", "0.02"}, {"seed_radius", "1.6"}});
  text += "noise = 0.001\n";
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  auto s = dendrite::make_state(setup.p, setup.model);
  s->noise = setup.noise;
  s->psi.fill(-1.0);
  s->c.fill(1.0);
  s->eu.fill(1.0);
  const double diffusivity = s->d.d_bar, k = setup.p.partition;
  double expected = 0;
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b)
      for (int c = 0; c < n; ++c) {
        const double pi = std::numbers::pi, m = n - 1;
        const double sum = 6 - 2 * std::cos(pi * a / m) - 2 * std::cos(pi * b / m) - 2 * std::cos(pi * c / m);
        expected += 1 / (1 - diffusivity * dt * sum / (dx * dx) / 2);
      }
  expected *= strength / (dx * dx * dx) / (n * n * n);
  dendrite::BoxStepper stepper(*s, 2);
  stepper.advance(300, [](const double*) {});
  double variance = 0;
  int samples = 0;
  for (int round = 0; round < 60; ++round) {
    stepper.advance(5, [](const double*) {});
    double sum = 0, sum_sq = 0;
    int cells = 0;
    for (int z = 2; z < n; ++z)
      for (int y = 2; y < n; ++y)
        for (int x = 2; x < n; ++x) {
          const double u = (s->c(x, y, z) - 1.0) / (1 - k);  // U = (e^u - 1) / (1 - k), e^u = c in the liquid
          sum += u;
          sum_sq += u * u;
          ++cells;
        }
    variance += sum_sq / cells - (sum / cells) * (sum / cells);
    ++samples;
  }
  variance /= samples;
  EXPECT_NEAR(variance / expected, 1.0, 0.05) << variance << " " << expected;
}
