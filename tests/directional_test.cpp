// Directional solidification: the frozen temperature's terms, the moving
// frame and its record, the same bits from the plain sweeps and the
// wavefront solver, runs resumed from their checkpoints, and the run
// file's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "run/frame.hpp"
#include "run/run.hpp"
#include "setup/run_file.hpp"
#include "steppers/box_solver.hpp"
#include "steppers/box_stepper.hpp"
#include "steppers/solver.hpp"
#include "steppers/wavefront.hpp"
#include "instruction_sets.hpp"
#include "same_bits.hpp"
#include "temp_run_dir.hpp"

using testing_support::RunDir;
using testing_support::RunResult;
using testing_support::same_bits;

namespace {

// A small directional run: D = 2 (lambda 3.1913), k 0.15, l_T 200, V_p
// 0.05, the front at x 12 with a cosine of mode 2; the frame moves about
// every 16 steps once the front runs at V_p.
const std::string kRunFile =
    "model = \"quantitative\"\nrelaxation = \"frozen\"\ndimension = 2\nnx = 60\nny = 21\ndx = 0.8\ndt = 0.05\n"
    "t_end = 30\noutput_interval = 10\nlambda = 3.1913\npartition = 0.15\nepsilon_4 = 0.02\n"
    "thermal_length = 200.0\npulling_speed = 0.05\nfront_position = 12.0\nperturbation_amplitude = 1.5\n"
    "perturbation_mode = 2\n";

std::string with(std::vector<dendrite::ParameterSetting> settings, const std::string& text = kRunFile) {
  return dendrite::run_file_with_values(text, settings);
}

// The text with each key's line replaced (or added), unchecked.
std::string unchecked(std::vector<dendrite::ParameterSetting> settings, std::string text = kRunFile) {
  for (const auto& [name, value] : settings) {
    const std::string key = std::string(name) + " = ";
    const std::size_t at = text.find("\n" + key);
    const std::string line = key + std::string(value) + "\n";
    if (at == std::string::npos)
      text += line;
    else
      text.replace(at + 1, text.find('\n', at + 1) - at, line);
  }
  return text;
}

// The same run in a box: nz layers, the perturbation a cosine along y and z.
std::string box_of(const std::string& text) {
  return dendrite::run_file_with_values(text, {{"dimension", "3"}, {"nx", "40"}, {"ny", "13"}, {"nz", "11"},
                                               {"snapshots", "vti"}});
}

std::unique_ptr<dendrite::State> directional_state(const std::string& text) {
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  auto s = setup.p.three_dimensional() ? dendrite::make_state(setup.p, setup.model)
                                       : dendrite::make_state(setup.p, setup.model, {setup.p.nx + 2, setup.p.ny + 2});
  s->directional = setup.directional;
  dendrite::initial_state(*s);
  return s;
}


// The files of the run of this run file made with the plain sweeps, in a
// directory of its own.
std::map<std::string, std::string> files_of_plain_sweeps(const std::string& text) {
  RunDir dir;
  dir.write("run.toml", text);
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  auto s = dendrite::make_state(setup.p, setup.model);
  s->directional = setup.directional;
  dendrite::RunOptions options;
  options.sweep = dendrite::Sweep::cell_by_cell;
  options.snapshots = setup.snapshots;
  dendrite::calculate(*s, options);
  std::filesystem::current_path(old);
  return dir.files();
}

// Runs the program on `text` in `dir` and expects the plain sweeps' files,
// a frame that moved by the last output step (the line of frame.csv that
// begins with `last_line`) and a record of that many columns of `rows`
// values.
void expect_plain_files_and_record(const RunDir& dir, const std::string& text, const std::string& last_line,
                                   int rows) {
  dir.write("run.toml", text);
  const RunResult r = dir.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.files(), files_of_plain_sweeps(text));
  const std::string frame = dir.read("frame.csv");
  const long shift = std::stol(frame.substr(frame.rfind("\n" + last_line) + 1 + last_line.size()));
  EXPECT_GT(shift, 0);
  EXPECT_EQ(dir.read("segregation").size(),
            static_cast<std::size_t>(shift) * static_cast<std::size_t>(rows) * sizeof(double));
  EXPECT_NE(dir.read("segregation.json").find("\"rows\": " + std::to_string(rows)), std::string::npos);
}

}  // namespace

// The frozen temperature: theta by column in the lab frame, the relaxation
// factor held at its liquidus value beyond the liquidus.
TEST(Directional, FrozenTermsFollowTheLabFrameAndHoldTheFactorBeyondTheLiquidus) {
  const dendrite::RunSetup setup = dendrite::parse_run_file(kRunFile);
  dendrite::Directional d = setup.directional;
  ASSERT_TRUE(d.on && d.frozen_relaxation);
  dendrite::FrozenTerms terms;
  dendrite::frozen_terms(d, setup.p, 100, 400, terms);
  // Column 16 lies at x = 12, the isotherm at 12 + 0.05 * 5 after 100 steps.
  EXPECT_DOUBLE_EQ(terms.drive[16] / setup.p.lambda, -0.25 / 200);
  EXPECT_DOUBLE_EQ(terms.relaxation[16], 1 + 0.85 * 0.25 / 200);
  // theta = 1 at x = 212.25; beyond it the factor stays k.
  EXPECT_DOUBLE_EQ(terms.relaxation[400], 0.15);
  EXPECT_GT(terms.drive[400] / setup.p.lambda, 1.0);
  d.shift = 10;  // the same column ten cells further along the lab
  dendrite::frozen_terms(d, setup.p, 100, 400, terms);
  EXPECT_DOUBLE_EQ(terms.drive[6] / setup.p.lambda, -0.25 / 200);
  d.frozen_relaxation = false;
  dendrite::frozen_terms(d, setup.p, 100, 400, terms);
  EXPECT_TRUE(terms.relaxation.empty());
}

// A melt of c_inf other than k c_l0: a front at rest holds U = (c_inf / k - 1)
// / (1 - k), so it starts on the isotherm theta = -U (the T0 isotherm U l_T
// beyond it), the solid at c_inf, the liquid at the front at c_inf / k; the
// frozen factor is held at the liquidus of c_inf, theta = (1 - c_inf) / (1 - k).
TEST(Directional, AMeltOfAnotherConcentrationPutsTheFrontOnItsOwnIsotherm) {
  const std::string text = with({{"melt_concentration", "0.075"}, {"start", "boundary_layer"},
                                 {"perturbation_amplitude", "0"}});
  const dendrite::RunSetup setup = dendrite::parse_run_file(text);
  const double u_front = (0.5 - 1) / 0.85;
  EXPECT_DOUBLE_EQ(dendrite::front_u(setup.directional, setup.p), u_front);
  dendrite::FrozenTerms terms;
  dendrite::frozen_terms(setup.directional, setup.p, 0, 400, terms);
  EXPECT_NEAR(terms.drive[16] / setup.p.lambda, -u_front, 1e-12);  // column 16 holds x = front_position
  EXPECT_NEAR(terms.relaxation[16], 0.5, 1e-12);                     // = e^u of the liquid at the front
  EXPECT_DOUBLE_EQ(terms.relaxation[400], 0.075);                    // beyond the liquidus of c_inf
  const auto s = directional_state(text);
  EXPECT_DOUBLE_EQ(s->eu(2, 5), 0.5);     // the solid at c_inf: c = k e^u = 0.075
  EXPECT_NEAR(s->c(2, 5), 0.075, 1e-6);
  // Ahead, e^u = c_inf + (c_inf / k - c_inf) e^(-V_p (x - 12) / D), at x = 47.2.
  EXPECT_NEAR(s->eu(60, 5), 0.075 + 0.425 * std::exp(-0.05 * 35.2 / (3.1913 * 0.6267)), 1e-6);
}

// The start: the front at front_position displaced by the cosine (its
// antinodes on the mirror rows), the solid at c_inf = k, the melt at k or
// with the steady boundary layer.
TEST(Directional, StartsFromAPlanarFrontAtTheSolidus) {
  const auto melt = directional_state(kRunFile);
  const auto crossing = [](const dendrite::State& s, int j) {
    for (int i = 1; i < s.p.nx; ++i)
      if (s.psi(i, j) >= 0 && s.psi(i + 1, j) < 0)
        return (static_cast<double>(i - 1) + s.psi(i, j) / (s.psi(i, j) - s.psi(i + 1, j))) * s.p.dx;
    return -1.0;
  };
  EXPECT_NEAR(crossing(*melt, 1), 13.5, 0.02);   // cos 0
  EXPECT_NEAR(crossing(*melt, 11), 10.5, 0.02);  // cos pi
  EXPECT_NEAR(crossing(*melt, 21), 13.5, 0.02);  // cos 2 pi
  EXPECT_DOUBLE_EQ(melt->c(2, 11), 0.15);
  EXPECT_DOUBLE_EQ(melt->c(60, 11), 0.15);
  EXPECT_DOUBLE_EQ(melt->eu(60, 11), 0.15);
  const auto layer = directional_state(with({{"start", "boundary_layer"}, {"perturbation_amplitude", "0"}}));
  EXPECT_DOUBLE_EQ(layer->eu(2, 5), 1.0);  // U = 0 in the solid
  // Ahead, c = k + (1 - k) e^(-V_p (x - 12) / D): at x = 40, 0.15 + 0.85 e^-0.7.
  EXPECT_NEAR(layer->c(51, 5), 0.15 + 0.85 * std::exp(-0.05 * 28 / (3.1913 * 0.6267)), 1e-6);
}

// The frame moves by whole cells: the columns that leave are recorded,
// melt of c_inf enters, and the lab position of every cell is kept.
TEST(Directional, FrameShiftKeepsTheLabPositionsAndRecordsTheLeavingSolid) {
  auto s = directional_state(with({{"perturbation_amplitude", "0"}}));
  const int row = dendrite::frame_row(s->directional, s->p);
  EXPECT_EQ(row, 16);
  EXPECT_EQ(dendrite::cells_beyond_frame(*s, 1, s->p.ny), 0);  // psi(16) = -0 at the front, x 12
  s->psi(18, 7) = 0.01;
  EXPECT_EQ(dendrite::cells_beyond_frame(*s, 1, s->p.ny), 2);
  EXPECT_EQ(dendrite::cells_beyond_frame(*s, 8, s->p.ny), 0);
  const double before = s->psi(20, 4);
  std::vector<double> leaving;
  dendrite::shift_frame(*s, 3, 1, s->p.ny, leaving);
  EXPECT_EQ(s->directional.shift, 3);
  EXPECT_EQ(s->psi(17, 4), before);
  EXPECT_EQ(leaving.size(), 3u * 21u);
  EXPECT_DOUBLE_EQ(leaving.front(), 0.15);
  EXPECT_EQ(s->psi(60, 4), -1.0);
  EXPECT_EQ(s->c(60, 4), 0.15);
  EXPECT_EQ(s->psi(61, 4), s->psi(59, 4));  // mirrored again
  EXPECT_EQ(s->psi(0, 4), s->psi(2, 4));
}

// The wavefront solver gives the plain sweeps' bits in every relaxation
// option, with the frame moved between two advances, on one to three
// threads, lines single or paired, with every instruction set's kernels.
TEST(Directional, WavefrontGivesThePlainSweepsBitsThroughAFrameShift) {
  const std::vector<dendrite::ParameterSetting> kCases[] = {
      {},
      // tau0 e^u is k tau0 in the melt: dt within k times the phase field's limit.
      {{"relaxation", "exp-u"}, {"dt", "0.02"}, {"perturbation_mode", "0"}, {"perturbation_seed", "7"}},
      {{"relaxation", "constant"}, {"start", "boundary_layer"}, {"noise", "0.002"}},
      {{"nx", "9"}, {"ny", "40"}, {"front_position", "3.2"}},
      // The far end at theta 1.8, beyond 1 / (1 - k) = 1.18, where the frozen factor would turn
      // negative: held at k there, with dt within k times the phase field's limit.
      {{"thermal_length", "20.0"}, {"dt", "0.02"}},
      // A melt of k c_l0 / 2: the front at theta 0.588, e^u 0.075 far ahead.
      {{"melt_concentration", "0.075"}, {"relaxation", "exp-u"}, {"dt", "0.01"}, {"start", "boundary_layer"}},
  };
  for (const auto& changes : kCases) {
    const std::string text = with(changes);
    constexpr int kSteps = 37;
    const auto plain = directional_state(text);
    std::vector<double> plain_leaving, fast_leaving;
    for (int step = 0; step < kSteps; ++step) dendrite::time_step(*plain);
    dendrite::shift_frame(*plain, 2, 1, plain->p.ny, plain_leaving);
    for (int step = 0; step < kSteps; ++step) dendrite::time_step(*plain);
    const int nx = plain->p.nx, ny = plain->p.ny;
    for (const int threads : {1, 3})
      for (const bool paired : {false, true})
        testing_support::for_each_variant_here(
            dendrite::lines_baseline::kernels, dendrite::lines_avx2::kernels, dendrite::lines_avx512::kernels,
            [&](const char* isa, auto kernels) {
              const auto fast = directional_state(text);
              dendrite::WavefrontSolver stepper(*fast, threads);
              stepper.use_kernels(kernels());
              stepper.use_paired_lines(paired);
              stepper.advance(kSteps, [](const double*) {});
              stepper.gather_all_fields(*fast);
              fast_leaving.clear();
              dendrite::shift_frame(*fast, 2, 1, ny, fast_leaving);
              stepper.frame_moved(*fast);
              stepper.advance(kSteps, [](const double*) {});
              stepper.gather_all_fields(*fast);
              const std::string what = text + " threads " + std::to_string(threads) + (paired ? " paired " : " ") + isa;
              EXPECT_TRUE(same_bits(plain->psi, fast->psi, nx, ny)) << what;
              EXPECT_TRUE(same_bits(plain->c, fast->c, nx, ny)) << what;
              EXPECT_TRUE(same_bits(plain->dpsi, fast->dpsi, nx, ny)) << what;
              EXPECT_EQ(plain_leaving, fast_leaving) << what;
            });
  }
}

// A run's files from the program (the wavefront solver) equal those of the
// plain sweeps byte for byte, the frame having moved many times; the
// segregation record holds a column for each cell the frame moved.
TEST(DirectionalProgram, WritesThePlainSweepsFilesAndItsRecord) {
  RunDir fast_dir;
  expect_plain_files_and_record(fast_dir, kRunFile, "600,30,", 21);
  const std::string frame = fast_dir.read("frame.csv");
  EXPECT_EQ(frame.rfind("step,t,shift_cells,x_of_first_column\n0,0,0,0\n200,10,", 0), 0u) << frame;
  // Int_position holds the lab position: past the front's start.
  const std::string history = fast_dir.read("Int_position");
  const std::string tail = history.substr(history.rfind('\n', history.size() - 2) + 1);
  EXPECT_GT(std::stod(tail.substr(tail.find(' ', 1))), 12.0) << tail;
}

// Checkpoints, then a resume from the last one after later lines were
// added to the line files and the record: the whole run's files again. A
// checkpoint of other directional values is refused.
TEST(DirectionalProgram, ResumesToTheWholeRunsBytes) {
  RunDir whole, dir;
  whole.write("run.toml", kRunFile);
  ASSERT_EQ(whole.run().status, 0);
  dir.write("run.toml", kRunFile);
  ASSERT_EQ(dir.run("", "--checkpoint-every 250").status, 0);
  const RunResult described = dir.run("", "--describe-checkpoint");
  EXPECT_NE(described.out.find("\"format_version\": 6, \"step\": 500"), std::string::npos) << described.out;
  dir.write("Int_position", dir.read("Int_position") + "garbage of a later step\n");
  dir.write("segregation", dir.read("segregation") + std::string(21 * 8, 'x'));
  dir.write("frame.csv", dir.read("frame.csv") + "9,9,9,9\n");
  for (const char* name : {"out_600", "centre_conc_600"}) ASSERT_EQ(std::remove((dir.path() / name).c_str()), 0);
  const RunResult resumed = dir.run("", "--resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  auto files = dir.files();
  files.erase("checkpoint");
  EXPECT_EQ(files, whole.files());
  dir.write("run.toml", with({{"pulling_speed", "0.04"}}));
  const RunResult refused = dir.run("", "--resume");
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("checkpoint: made for other values than the run file: pulling_speed: checkpoint 0.05, "
                             "run file 0.04"),
            std::string::npos)
      << refused.err;
}

// What a directional run file cannot hold: one line naming the key, exit
// 2, nothing written.
TEST(DirectionalProgram, RunFileRefusesWhatTheModeCannotTake) {
  const struct {
    std::vector<dendrite::ParameterSetting> changes;
    std::string message;
  } kCases[] = {
      {{{"pulling_speed", "0"}}, "(pulling_speed): 0: must be greater than 0"},
      {{{"thermal_length", "-5"}}, "(thermal_length): -5: must be greater than 0"},
      {{{"omega", "0.5"}}, "(omega): 0.5: has no meaning in a directional run"},
      {{{"lateral", "\"periodic\""}}, "(lateral): \"periodic\": periodic sides are not built yet"},
      {{{"front_position", "48"}}, "(front_position): 48: must be from 0 up to the grid's length 47.2"},
      {{{"start", "\"solid\""}}, "(start): \"solid\": the start is \"melt\" or \"boundary_layer\""},
      {{{"perturbation_mode", "-1"}}, "(perturbation_mode): -1: must be from 0 (random) to ny"},
      {{{"melt_concentration", "0.0"}}, "(melt_concentration): 0.0: must be above 0"},
      {{{"melt_concentration", "1.5"}}, "(melt_concentration): 1.5: must be above 0 and at most 1"},
  };
  for (const auto& c : kCases) {
    RunDir dir;
    dir.write("run.toml", unchecked(c.changes));
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 2) << c.message;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"run.toml"});
  }
  // The frozen relaxation and the directional keys need thermal_length.
  std::string isothermal = kRunFile.substr(0, kRunFile.find("thermal_length"));
  isothermal += "omega = 0.5\nseed_radius = 4.0\n";
  for (const auto& [text, message] :
       {std::pair{isothermal, "(relaxation): \"frozen\": \"frozen\" follows a frozen thermal gradient"},
        std::pair{unchecked({{"relaxation", "\"constant\""}}, isothermal) + "pulling_speed = 1.0\n",
                  "(pulling_speed): 1.0: goes with thermal_length"}}) {
    RunDir dir;
    dir.write("run.toml", text);
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }
}

// A box grows along x as a plane does: its start displaced by a cosine along
// y and z, its frame moved alike; the fast box stepper gives the plain
// sweeps' bits through a frame shift, every relaxation option, one and three
// threads, every instruction set.
TEST(Directional, BoxStepperGivesThePlainSweepsBitsThroughAFrameShift) {
  const std::vector<dendrite::ParameterSetting> kCases[] = {
      {},
      // Within k times the seven-point limit of the phase field.
      {{"relaxation", "exp-u"}, {"dt", "0.01"}, {"perturbation_mode", "0"}},
      {{"relaxation", "constant"}, {"start", "boundary_layer"}},
  };
  for (const auto& changes : kCases) {
    const std::string text = box_of(with(changes));
    constexpr int kSteps = 23;
    const auto plain = directional_state(text);
    EXPECT_NE(plain->psi(16, 1, 1), plain->psi(16, 7, 1));  // displaced along y
    EXPECT_NE(plain->psi(16, 1, 1), plain->psi(16, 1, 6));  // and along z
    std::vector<double> plain_leaving, fast_leaving;
    for (int step = 0; step < kSteps; ++step) dendrite::time_step(*plain);
    dendrite::shift_frame(*plain, 2, 1, plain->p.ny, plain_leaving);
    for (int step = 0; step < kSteps; ++step) dendrite::time_step(*plain);
    EXPECT_EQ(plain_leaving.size(), 2u * 13u * 11u);
    for (const int threads : {1, 3})
      testing_support::for_each_variant_here(
          dendrite::lines_baseline::box_kernels, dendrite::lines_avx2::box_kernels,
          dendrite::lines_avx512::box_kernels, [&](const char* isa, auto kernels) {
            const auto fast = directional_state(text);
            dendrite::BoxStepper stepper(*fast, threads, kernels());
            stepper.advance(kSteps, [](const double*) {});
            fast_leaving.clear();
            dendrite::shift_frame(*fast, 2, 1, fast->p.ny, fast_leaving);
            stepper.frame_moved(*fast);
            stepper.advance(kSteps, [](const double*) {});
            const std::string what = text + " threads " + std::to_string(threads) + " " + isa;
            for (const auto& [a, b] : {std::pair{&plain->psi, &fast->psi}, std::pair{&plain->c, &fast->c},
                                       std::pair{&plain->dpsi, &fast->dpsi}})
              EXPECT_EQ(std::memcmp(a->data(), b->data(), a->size() * sizeof(double)), 0) << what;
            EXPECT_EQ(plain_leaving, fast_leaving) << what;
          });
  }
}

// A box's run files from the program equal the plain sweeps' byte for byte;
// its record holds a column of ny x nz values for each cell the frame moved.
TEST(DirectionalProgram, BoxWritesThePlainSweepsFiles) {
  RunDir fast_dir;
  expect_plain_files_and_record(fast_dir, box_of(unchecked({{"t_end", "12"}, {"output_interval", "6"}})), "240,12,",
                                13 * 11);
}
