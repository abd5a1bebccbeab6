// The thermal model: its start, the integrals it reports, the enthalpy it
// conserves, and its runs from a run file.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "run/integrals.hpp"
#include "run/run.hpp"
#include "setup/run_file.hpp"
#include "steppers/solver.hpp"
#include "steppers/thermal_stepper.hpp"
#include "instruction_sets.hpp"
#include "same_bits.hpp"
#include "temp_run_dir.hpp"

using testing_support::RunDir;
using testing_support::RunResult;
using testing_support::same_bits;

namespace {

// The benchmark's values on a small box: D 10, W0 = tau0 = 1, Delta 0.3,
// eps4 0.05, a seed of radius 8.
const std::string kRunFile =
    "model = \"thermal\"\ndimension = 2\nnx = 41\nny = 33\ndx = 0.8\ndt = 0.1\nt_end = 4\noutput_interval = 2\n"
    "integrals_interval = 0.5\nD = 10\nW0 = 1\ntau0 = 1\nundercooling = 0.3\nepsilon_4 = 0.05\nseed_radius = 8\n";

std::unique_ptr<dendrite::State> thermal_state(const std::string& text = kRunFile) {
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  auto s = dendrite::make_thermal_state(setup.p, setup.thermal, {setup.p.nx + 2, setup.p.ny + 2});
  dendrite::initial_state(*s, setup.initial);
  return s;
}

// The enthalpy U - psi/2 summed as the integrals are (trapezoid weights).
double enthalpy(const dendrite::State& s) {
  double sum = 0;
  for (int i = 1; i <= s.p.nx; ++i)
    for (int j = 1; j <= s.p.ny; ++j)
      sum += ((i == 1 || i == s.p.nx) ? 0.5 : 1.0) * ((j == 1 || j == s.p.ny) ? 0.5 : 1.0) *
             (s.c(i, j) - 0.5 * s.psi(i, j));
  return sum;
}

}  // namespace

TEST(ThermalModel, DerivesLambdaAndTheSubstepsOfU) {
  const dendrite::RunSetup setup = dendrite::parse_run_file(kRunFile);
  EXPECT_DOUBLE_EQ(setup.p.lambda, 10.0 / 0.6267);
  // The U step's limit is 0.8^2 / 40 = 0.016: 0.1 takes 7 sub-steps of 0.9 of it at most.
  EXPECT_EQ(setup.thermal.u_substeps, 7);
  EXPECT_EQ(setup.thermal.integrals_skip, 5);
  EXPECT_EQ(setup.p.omega, 0.3);
  // Units: D in length^2/time, W0 and tau0 in the same units give the same model.
  std::string scaled = kRunFile;
  for (const auto& [from, to] : {std::pair{"dx = 0.8", "dx = 1.6"}, std::pair{"W0 = 1", "W0 = 2"},
                                 std::pair{"D = 10", "D = 40"}, std::pair{"seed_radius = 8", "seed_radius = 16"}})
    scaled.replace(scaled.find(from), std::string(from).size(), to);
  const dendrite::RunSetup same = dendrite::parse_run_file(scaled);
  EXPECT_EQ(same.p.lambda, setup.p.lambda);
  EXPECT_EQ(same.thermal.u_substeps, 7);
}

TEST(ThermalModel, StartsFromTheEquilibriumProfileInAnUndercooledMelt) {
  const auto s = thermal_state();
  for (const auto& [i, j] : {std::pair{1, 1}, std::pair{11, 1}, std::pair{7, 9}, std::pair{41, 33}}) {
    const double r = std::hypot((i - 1) * 0.8, (j - 1) * 0.8);
    EXPECT_DOUBLE_EQ(s->psi(i, j), -std::tanh((r - 8.0) / std::numbers::sqrt2)) << i << " " << j;
    EXPECT_EQ(s->c(i, j), -0.3);
  }
  EXPECT_EQ(s->psi(0, 3), s->psi(2, 3));  // mirrored
}

// The trapezoid weights: a uniform field integrates to its density times
// the area between the mirror planes, (nx - 1) dx by (ny - 1) dx.
TEST(ThermalModel, IntegralsOfUniformFieldsAreTheirDensityTimesTheArea) {
  auto s = thermal_state();
  const double area = (40 * 0.8) * (32 * 0.8), lambda = 10.0 / 0.6267;
  const struct {
    double psi, u, solid, energy_density;
  } kCases[] = {
      {1.0, 0.0, 1.0, -0.25},
      {-1.0, -0.3, 0.0, -0.25 + lambda * 0.3 * (1.0 - 2.0 / 3.0 + 0.2)},
      {0.0, -0.3, 0.5, 0.0},
  };
  for (const auto& c : kCases) {
    s->psi.fill(c.psi);
    s->c.fill(c.u);
    const dendrite::ThermalIntegrals integrals = dendrite::thermal_integrals(*s);
    EXPECT_NEAR(integrals.solid_area, c.solid * area, 1e-9 * area) << c.psi;
    EXPECT_NEAR(integrals.free_energy, c.energy_density * area, 1e-9 * area) << c.psi;
  }
}

TEST(ThermalModel, GradientEnergyOfARampIsHalfItsSlopeSquared) {
  auto s = thermal_state();
  s->c.fill(0.0);
  // psi = 0.01 x along x: W(n) = a = 1 + eps4 along an axis, f(psi, 0)
  // known; the ramp goes on through the ghost cells.
  for (int i = 0; i <= s->p.nx + 1; ++i)
    for (int j = 0; j <= s->p.ny + 1; ++j) s->psi(i, j) = 0.01 * (i - 1) * 0.8;
  double expected = 0;
  for (int i = 1; i <= s->p.nx; ++i) {
    const double phi = 0.01 * (i - 1) * 0.8;
    const double w = ((i == 1 || i == s->p.nx) ? 0.5 : 1.0) * 32 * 0.8 * 0.8;
    expected += w * (0.5 * (1.05 * 1.05) * 0.0001 - phi * phi / 2 + phi * phi * phi * phi / 4);
  }
  EXPECT_NEAR(dendrite::thermal_integrals(*s).free_energy, expected, 1e-12);
}

TEST(ThermalModel, TipCrossingsAreInterpolatedOnTheAxis) {
  auto s = thermal_state();
  // The seed's profile crosses 0 at r = 8 exactly on cell 11, and 0.5 where
  // tanh((r - 8)/sqrt 2) = -0.5.
  EXPECT_DOUBLE_EQ(dendrite::axis_crossing(*s, 0.0), 8.0);
  const double half = 8.0 - std::numbers::sqrt2 * std::atanh(0.5);
  EXPECT_NEAR(dendrite::axis_crossing(*s, 0.5), half, 0.01);
  s->psi.fill(-1.0);
  EXPECT_TRUE(std::isnan(dendrite::axis_crossing(*s, 0.0)));
}

// U - psi/2 is the enthalpy: between mirror walls it changes only by rounding.
TEST(ThermalModel, ConservesTheEnthalpy) {
  auto s = thermal_state();
  const double before = enthalpy(*s);
  for (int step = 0; step < 40; ++step) dendrite::time_step(*s);
  EXPECT_GT(s->psi(14, 1), 0.0);  // the crystal grew (r = 10.4 was liquid)
  EXPECT_NEAR(enthalpy(*s), before, 1e-11 * 41 * 33);
}

TEST(ThermalProgram, WritesItsIntegralsAndResumesFromItsCheckpoint) {
  RunDir whole;
  whole.write("run.toml", kRunFile);
  const RunResult r = whole.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string integrals = whole.read("integrals.csv");
  EXPECT_EQ(integrals.rfind("time,solid_area,free_energy,tip_x,tip_x_half\n0,", 0), 0u) << integrals;
  EXPECT_EQ(std::count(integrals.begin(), integrals.end(), '\n'), 10);  // header, t = 0, 0.5, ..., 4
  EXPECT_NE(integrals.find("\n4,"), std::string::npos);
  EXPECT_EQ(whole.read("model"), "thermal\n");
  EXPECT_EQ(whole.entries(), (std::vector<std::string>{"Int_position", "centre_conc_20", "centre_conc_40",
                                                        "integrals.csv", "model", "out_0", "out_20", "out_40",
                                                        "run.toml"}));
  // Checkpoints at steps 7 and 14, then a resume from one at step 14 whose
  // later files are thrown away: the files of the whole run again.
  RunDir dir;
  dir.write("run.toml", kRunFile);
  ASSERT_EQ(dir.run("", "--checkpoint-every 14").status, 0);
  const RunResult described = dir.run("", "--describe-checkpoint");
  EXPECT_NE(described.out.find("\"format_version\": 4, \"step\": 28, \"model\": \"thermal\", \"model_word\": 4"),
            std::string::npos)
      << described.out;
  EXPECT_NE(described.out.find("\"thermal\": {\"D\": 10.0, \"W0\": 1.0, \"tau0\": 1.0, \"seed_radius\": 8.0, "
                               "\"u_substeps\": 7, \"integrals_skip\": 5}"),
            std::string::npos)
      << described.out;
  dir.write("Int_position", dir.read("Int_position") + "garbage of a later step\n");
  dir.write("integrals.csv", dir.read("integrals.csv") + "9,9,9,9,9\n");
  for (const char* name : {"out_40", "centre_conc_40"}) ASSERT_EQ(std::remove((dir.path() / name).c_str()), 0);
  const RunResult resumed = dir.run("", "--resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  auto files = dir.files();
  files.erase("checkpoint");
  EXPECT_EQ(files, whole.files());
  // Another diffusivity is another run.
  dir.write("run.toml", std::string(kRunFile).replace(kRunFile.find("D = 10"), 6, "D = 11"));
  const RunResult refused = dir.run("", "--resume");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("checkpoint: made for other values than the run file: D: checkpoint 10.0, run file 11.0"),
            std::string::npos)
      << refused.err;
  // Other parameters are named by the run file's keys, step counts as times.
  const struct {
    std::string from, to, message;
  } kChanges[] = {
      {"epsilon_4 = 0.05", "epsilon_4 = 0.04", "epsilon_4: checkpoint 0.05, run file 0.04"},
      {"t_end = 4", "t_end = 6", "t_end: checkpoint 4.0, run file 6.0"},
      {"undercooling = 0.3", "undercooling = 0.35", "undercooling: checkpoint 0.3, run file 0.35"},
  };
  for (const auto& c : kChanges) {
    dir.write("run.toml", std::string(kRunFile).replace(kRunFile.find(c.from), c.from.size(), c.to));
    const RunResult other = dir.run("", "--resume");
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("checkpoint: made for other parameters than the run file: " + c.message),
              std::string::npos)
        << other.err;
  }
}

// Binary field files in place of text snapshots: the same files from a run
// resumed from its checkpoint as from a whole run; the run file that
// --print-run-file writes keeps the format; text snapshots beside them are
// another run's.
TEST(ThermalProgram, WritesBinaryFieldFilesAndResumesToTheSameBytes) {
  const std::string run_file = kRunFile + "snapshots = \"vti\"\nsnapshot_precision = \"single\"\n";
  RunDir whole;
  whole.write("run.toml", run_file);
  whole.write("out_20", "a text snapshot of another run\n");
  const RunResult r = whole.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("1 file of an earlier run (out_20) stays beside this run's"), std::string::npos) << r.err;
  for (const char* name : {"out_0.vti", "out_20.vti", "out_40.vti"}) {
    const std::string file = whole.read(name);
    EXPECT_EQ(file.rfind("<?xml version=\"1.0\"?>\n<VTKFile type=\"ImageData\"", 0), 0u) << name;
    // The description, two blocks of 41 x 33 single-precision values, the ending.
    const std::size_t data = file.find("<AppendedData encoding=\"raw\">\n_") + 31;
    EXPECT_EQ(file.size(), data + 2 * (8 + 41 * 33 * 4) + std::string("\n  </AppendedData>\n</VTKFile>\n").size());
  }
  RunDir dir;
  dir.write("run.toml", run_file);
  ASSERT_EQ(dir.run("", "--checkpoint-every 14").status, 0);
  for (const char* name : {"out_40.vti", "centre_conc_40"}) ASSERT_EQ(std::remove((dir.path() / name).c_str()), 0);
  ASSERT_EQ(dir.run("", "--resume").status, 0);
  auto files = dir.files(), expected = whole.files();
  files.erase("checkpoint");
  expected.erase("out_20");
  EXPECT_TRUE(files == expected);  // (binary contents: not printed)
  const RunResult printed = dir.run("", "--print-run-file");
  EXPECT_NE(printed.out.find("snapshots = \"vti\""), std::string::npos) << printed.out;
  EXPECT_NE(printed.out.find("snapshot_precision = \"single\""), std::string::npos) << printed.out;
}

// A time step beyond the phase field's limit: warned of, and the run stops
// at the next output step with the divergence's status and its snapshot.
TEST(ThermalProgram, StopsWhereItDiverges) {
  RunDir dir;
  dir.write("run.toml", dendrite::run_file_with_values(kRunFile, {{"dt", "0.5"}, {"t_end", "100"},
                                                                  {"output_interval", "5"}, {"integrals_interval", "5"}}));
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, dendrite::kExitDiverged) << r.err;
  EXPECT_NE(r.err.find("exceeds the stability limit of the explicit phase-field step"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("dendrite: the run diverged: after step "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("out_10 holds the fields"), std::string::npos) << r.err;
  EXPECT_TRUE(dir.exists("out_10"));
}

TEST(ThermalModel, RunFileRefusesWhatTheModelCannotTake) {
  const struct {
    std::string from, to, message;
  } kCases[] = {
      {"D = 10\n", "", "run.toml: no key 'D' (thermal diffusivity, length^2 / time), which the thermal model needs"},
      {"D = 10", "D = 0", "run.toml: line 10 (D): 0: must be greater than 0"},
      {"W0 = 1", "lambda = 3", "run.toml: line 11 (lambda): not a key of the thermal model"},
      {"undercooling = 0.3", "undercooling = -0.3", "(undercooling): -0.3: must be greater than 0"},
      {"integrals_interval = 0.5", "integrals_interval = 0.55", "(integrals_interval): 0.55: not a whole number"},
      {"D = 10", "D = 1e300", "run.toml: line 6 (dt): 0.1: needs more than 1000000 steps of U"},
      {"seed_radius = 8\n", "seed_radius = 8\nsnapshots = \"png\"\n", "(snapshots): \"png\": snapshots are \"text\" or \"vti\""},
      {"seed_radius = 8\n", "seed_radius = 8\nsnapshot_precision = \"single\"\n",
       "(snapshot_precision): \"single\": goes with snapshots = \"vti\""},
      {"seed_radius = 8\n", "seed_radius = 8\nsnapshots = \"vti\"\nsnapshot_precision = \"half\"\n",
       "(snapshot_precision): \"half\": the precision is \"double\" or \"single\""},
  };
  for (const auto& c : kCases) {
    std::string text = kRunFile;
    text.replace(text.find(c.from), c.from.size(), c.to);
    try {
      dendrite::parse_run_file(text);
      ADD_FAILURE() << c.to;
    } catch (const dendrite::RunError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// The fast stepper sweeps only where cells can change, in bands of rows per
// thread, U's sub-steps of a step in one pass: the same bits as the plain
// sweeps, for a seed, a planar front and grids wider than tall, on one to
// three threads and with every instruction set's kernels.
TEST(ThermalStepper, GivesThePlainSweepsBitsOnAnyNumberOfThreadsAndInstructionSets) {
  const struct {
    std::vector<dendrite::ParameterSetting> changes;
    int steps;
  } kCases[] = {
      {{{"nx", "90"}, {"ny", "50"}, {"seed_radius", "6"}}, 120},
      {{{"nx", "30"}, {"ny", "40"}, {"initial", "planar"}, {"seed_radius", "5"}, {"undercooling", "0.7"}}, 60},
      {{{"nx", "2"}, {"ny", "3"}}, 5},
      {{{"nx", "300"}, {"ny", "12"}}, 30},  // U swept in tiles of columns
  };
  for (const auto& c : kCases) {
    const std::string text = dendrite::run_file_with_values(kRunFile, c.changes);
    const auto plain = thermal_state(text);
    for (int step = 0; step < c.steps; ++step) dendrite::time_step(*plain);
    for (const int threads : {1, 2, 3})
      testing_support::for_each_variant_here(dendrite::lines_baseline::thermal_kernels,
                                             dendrite::lines_avx2::thermal_kernels,
                                             dendrite::lines_avx512::thermal_kernels, [&](const char* isa, auto kernels) {
      const auto fast = thermal_state(text);
      dendrite::ThermalStepper stepper(*fast, threads, kernels());
      int calls = 0;
      stepper.advance(c.steps, [&](const double*) { ++calls; });
      EXPECT_EQ(calls, c.steps);
      const int nx = plain->p.nx, ny = plain->p.ny;
      EXPECT_TRUE(same_bits(plain->psi, fast->psi, nx, ny)) << text << threads << isa;
      EXPECT_TRUE(same_bits(plain->c, fast->c, nx, ny)) << text << threads << isa;
      EXPECT_TRUE(same_bits(plain->dpsi, fast->dpsi, nx, ny)) << text << threads << isa;
      EXPECT_EQ(fast->steps_taken, c.steps);
      if (c.steps == 120) {
        EXPECT_LT(stepper.phase_cells(), 120LL * nx * ny / 2);  // most of the melt skipped
      }
    });
  }
}
