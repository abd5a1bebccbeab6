// The run file: reading and refusing it, writing the run file of a run, and
// --set on it; end to end, a run from it against the same run from "input".
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "setup/run_file.hpp"
#include "temp_run_dir.hpp"

using dendrite::RunError;
using dendrite::RunSetup;
using testing_support::parameter_file;
using testing_support::RunDir;
using testing_support::RunResult;

namespace {

const std::string kQuantitative =
    "# a small run\n"
    "model = \"quantitative\"\n"
    "relaxation = \"constant\"   # tau constant\n"
    "dimension = 2\n"
    "nx = 12\n"
    "ny = 10\n"
    "dx = 0.8\n"
    "dt = 0.02\n"
    "t_end = 0.4\n"
    "output_interval = 0.1\n"
    "lambda = 3.0\n"
    "omega = 0.55\n"
    "partition = 0.15\n"
    "epsilon_4 = 0.02\n"
    "seed_radius = 4.0\n";

// The text with the line that starts with `key` replaced (or dropped when
// `line` is empty), or `line` added where no line starts with it.
std::string with_line(std::string text, const std::string& key, const std::string& line) {
  // The newline before and the space after make this match a whole key at the start of a line, not
  // a part of a longer one. The first line of the text has no newline before it and so can't be
  // matched; in kQuantitative that is a comment.
  const std::size_t at = text.find("\n" + key + " ");
  if (at == std::string::npos) return text + line + (line.empty() ? "" : "\n");
  const std::size_t end = text.find('\n', at + 1);
  // Starting at at + 1 keeps the newline that ends the previous line, while end - at characters
  // take in the line's own newline. An empty replacement therefore removes the line without
  // leaving a blank one, and later line numbers drop by one.
  return text.replace(at + 1, end - at, line.empty() ? "" : line + "\n");
}

// Turns the outcome into a string, so that acceptance and refusal can be checked alike: "(read)"
// means the text was accepted. Another type of exception isn't caught and fails the test.
std::string refusal(const std::string& text) {
  try {
    dendrite::parse_run_file(text);
  } catch (const RunError& e) {
    return e.what();
  }
  return "(read)";
}

// Compares representations rather than values, so 0.0 and -0.0 count as different, which == would
// let pass.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

TEST(RunFile, ReadsTheRunItDescribes) {
  const RunSetup setup = dendrite::parse_run_file(kQuantitative);
  EXPECT_EQ(setup.model, dendrite::Model::anti_trapping_constant_tau);
  EXPECT_EQ(setup.p.tmax, 20);  // 0.4 / 0.02 is 20.000000000000004: whole within rounding
  // The file states times and lengths, the setup holds counts: 0.1 / 0.02 gives 5 steps between
  // outputs, and the radius 4.0 / 0.8 gives 5 cells.
  EXPECT_EQ(setup.p.file_skip, 5);
  EXPECT_EQ(setup.p.rad, 5);
  EXPECT_EQ(setup.p.nx, 12);
  EXPECT_EQ(setup.p.line[*dendrite::find_parameter("tmax")], 9);
  EXPECT_FALSE(setup.noise.on());
  // An end that is no whole number of steps ends at the first step past it.
  EXPECT_EQ(dendrite::parse_run_file(with_line(kQuantitative, "t_end", "t_end = 0.41")).p.tmax, 21);
  const RunSetup noisy = dendrite::parse_run_file(with_line(kQuantitative, "relaxation", "relaxation = \"exp-u\"") +
                                                 "noise = 0.01\ninitial = \"planar\"\n");
  EXPECT_EQ(noisy.model, dendrite::Model::anti_trapping_tau_eu);
  EXPECT_EQ(noisy.noise.strength, 0.01);
  // The text has no noise_seed, so this is the default that goes with a nonzero noise strength.
  EXPECT_EQ(noisy.noise.seed, 1u);
  EXPECT_EQ(noisy.initial, dendrite::InitialShape::planar);
}

TEST(RunFile, RefusesInOneLineNamingTheKey) {
  const struct {
    std::string key, line, message;
  } kCases[] = {
      {"nx", "nx = 12.0", "run.toml: line 5 (nx): 12.0: not an integer"},
      {"dx", "dx = \"0.8\"", "run.toml: line 7 (dx): \"0.8\": not a number"},
      {"colour", "colour = 1", "run.toml: line 16 (colour): no such key (the keys are model, relaxation"},
      {"dt", "", "run.toml: no key 'dt' (time step), which the quantitative model needs"},
      {"model", "model = \"solid\"", "run.toml: line 2 (model): \"solid\": the models are"},
      {"model", "model = \"thermal\"", "run.toml: line 3 (relaxation): not a key of the thermal model"},
      {"relaxation", "relaxation = \"fast\"", "(relaxation): \"fast\": the relaxation time is"},
      {"relaxation", "", "no key 'relaxation'"},
      {"dimension", "dimension = 4", "run.toml: line 4 (dimension): 4: the dimension is 2 or 3"},
      {"dimension", "dimension = 3", "run.toml: no key 'nz' (cells along z (dimension = 3))"},
      {"ny", "ny = 10\nnz = 4", "(nz): 4: goes with dimension = 3"},
      {"dimension", "dimension = 3\nnz = 3000", "(nz): 3000: more than 2046 cells do not fit the grid"},
      {"dimension", "dimension = 3\nnz = 4\nsnapshots = \"text\"", "text snapshots hold planes; a box writes"},
      {"nx", "nx = 1", "(nx): 1: the mirror boundary needs at least 2 cells"},
      {"ny", "ny = 9000", "(ny): 9000: more than 8190 cells do not fit the grid of the quantitative model"},
      {"dx", "dx = nan", "(dx): nan: not a finite number"},
      {"dt", "dt = -0.02", "(dt): -0.02: must be greater than 0"},
      {"t_end", "t_end = -inf", "(t_end): -inf: not a finite number"},
      {"output_interval", "output_interval = 0.03", "(output_interval): 0.03: not a whole number of time steps"},
      {"t_end", "t_end = 1e300", "(t_end): 1e300: more than 2147483647 time steps of dt 0.02"},
      {"omega", "omega = 1.5", "(omega): 1.5: must be from 0 to 1"},
      {"partition", "partition = 1", "(partition): 1: must be from 0 up to 1, not 1"},
      {"epsilon_4", "epsilon_4 = 0.34", "(epsilon_4): 0.34: must be from 0 up to 1/3"},
      {"seed_radius", "seed_radius = 4.2", "(seed_radius): 4.2: the alloy models' seed radius is a whole number of"},
      {"initial", "initial = \"round\"", "(initial): \"round\": the initial state is \"seed\" or \"planar\""},
      {"noise_seed", "noise_seed = 3", "(noise_seed): 3: goes with the key noise"},
      {"noise", "noise = -1.0", "(noise): -1.0: must be 0 or more"},
      {"lambda", "lambda = 3.0\nlambda = 4.0", "run.toml: line 12: Error while parsing key-value pair: cannot redefine"},
      {"lambda", "lambda = [1, 2]", "(lambda): [1, 2]: not a number"},
      {"lambda", "[lambda]", "(lambda): [lambda]: not a number"},
  };
  for (const auto& c : kCases) {
    const std::string message = refusal(with_line(kQuantitative, c.key, c.line));
    EXPECT_NE(message.find(c.message), std::string::npos) << c.line << "\n" << message;
    // The fragment search would accept a message with more text after it, so the single line is
    // checked on its own.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
  // With relaxation missing and noise present, the missing key is still what gets reported.
  EXPECT_NE(refusal(with_line(kQuantitative, "relaxation", "") + "noise = 0.1\n").find("no key 'relaxation'"),
            std::string::npos);
  // The specified model has neither a relaxation option nor noise.
  const std::string specified = with_line(with_line(kQuantitative, "model", "model = \"specified\""), "relaxation", "");
  EXPECT_EQ(refusal(specified), "(read)");
  EXPECT_NE(refusal(specified + "noise = 0.1\n").find("(noise): not a key of the specified model"),
            std::string::npos);
  EXPECT_NE(refusal("model = 2\n").find("run.toml: line 1 (model): 2: not a quoted word"), std::string::npos);
  EXPECT_NE(refusal("").find("run.toml: no key 'model'"), std::string::npos);
  EXPECT_NE(refusal("model = \"specified\"\n\xff\n").find("run.toml: line 1: Encountered invalid utf-8"), std::string::npos);
}

// The run file written for a run reads back as that run bit for bit, for
// time steps whose products with the step counts are inexact.
TEST(RunFile, TheWrittenFileReadsBackAsTheSameRun) {
  // One setup is reused and overwritten in the loops; the fields not set there keep the values
  // read from kQuantitative.
  RunSetup setup = dendrite::parse_run_file(kQuantitative);
  for (const double dt : {0.02, 0.007, 1.0 / 3.0, 3.1e-5, 0.1 + 0.2})
    for (const int tmax : {0, 7, 30000, 2147483647})
      for (const int file_skip : {1, 3, -250, 2147483647}) {
        setup.p.dt = dt;
        setup.p.tmax = tmax;
        setup.p.file_skip = file_skip;
        setup.p.dx = 0.1 + 0.7;  // seed radius rad dx inexact too
        // The written file holds times, not counts, so reading must recover tmax and file_skip by
        // dividing by dt. With dt 0.007 and 30000 steps the product is rounded, and the count must
        // still come back exact, up to the largest int.
        const RunSetup reread = dendrite::parse_run_file(dendrite::run_file_text(setup));
        EXPECT_TRUE(same_bits(reread.p.dt, dt)) << dt;
        EXPECT_EQ(reread.p.tmax, tmax) << dt;
        // An output interval is written as a positive time, so the sign of file_skip is lost: -250
        // comes back as 250.
        EXPECT_EQ(reread.p.file_skip, std::abs(file_skip)) << dt;
        EXPECT_EQ(reread.p.rad, setup.p.rad);
      }
  // The setup still carries the last values of the loops, so this round trip also runs with the
  // largest step counts.
  setup.model = dendrite::Model::anti_trapping_tau_eu;
  setup.noise = {.strength = 0.25, .seed = 77};
  setup.initial = dendrite::InitialShape::planar;
  const std::string text = dendrite::run_file_text(setup);
  EXPECT_NE(text.find("relaxation = \"exp-u\""), std::string::npos) << text;
  const RunSetup reread = dendrite::parse_run_file(text);
  EXPECT_EQ(reread.noise.seed, 77u);
  EXPECT_EQ(reread.initial, dendrite::InitialShape::planar);
  // A value the run file refuses has no run-file form.
  setup.p.omega = 2;
  EXPECT_THROW(dendrite::run_file_text(setup), RunError);
}

TEST(RunFile, SetWritesOverTheValuesAndKeepsEveryOtherByte) {
  // Names given twice test that the last value wins: dt ends as 0.01, not 1e-2, and noise as 1.
  // The noise key isn't in the text, so it is appended, and its integer is written as 1.0 because
  // the key holds a real number.
  const std::string text = dendrite::run_file_with_values(
      kQuantitative, {{"relaxation", "exp-u"}, {"nx", "64"}, {"dt", "1e-2"}, {"noise", "0.5"}, {"noise", "1"},
                      {"dt", "0.01"}});
  std::string expected = with_line(kQuantitative, "nx", "nx = 64");
  expected = with_line(expected, "dt", "dt = 0.01");
  // Only the ten characters of the quoted word are exchanged. Using with_line here would drop the
  // spaces and the comment behind the value, which must survive.
  expected.replace(expected.find("\"constant\""), 10, "\"exp-u\"");
  EXPECT_EQ(text, expected + "noise = 1.0\n");
  // The first cases fail on the value or name itself and are reported as the --set argument. In
  // the last one 0.03 is a proper number, but it is 1.5 time steps, so the refusal comes from
  // reading the changed text and names its line.
  const struct {
    std::string name, value, message;
  } kRefused[] = {
      {"nx", "6.5", "--set nx=6.5: not an integer"},
      {"dt", "fast", "--set dt=fast: not a finite number"},
      {"dt", "inf", "--set dt=inf: not a finite number"},
      {"model", "a\"b", "--set model=a\"b: not a word"},
      {"colour", "1", "--set colour=1: no key of that name"},
      {"output_interval", "0.03", "run.toml: line 10 (output_interval): 0.03: not a whole number"},
  };
  for (const auto& c : kRefused) {
    try {
      dendrite::run_file_with_values(kQuantitative, {{c.name, c.value}});
      // Reached when nothing was thrown; it records a failure and lets the remaining cases run.
      ADD_FAILURE() << c.name;
    } catch (const RunError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A run from the run file writes the same bytes as the run from "input" and
// the options whose run file it is.
TEST(RunFileProgram, RunsAsTheInputAndOptionsItWasWrittenFrom) {
  RunDir from_input, from_run_file;
  // The same run as kQuantitative, stated in counts: 20 steps for t_end 0.4, output after 5 steps
  // for 0.1, and a radius of 5 cells for 4.0.
  from_input.write("input", parameter_file({"0.8", "0.02", "5", "20", "12", "10", "3.0", "0.55", "0.02", "5", "0.15"}));
  for (const auto& [model, noise] : {std::pair{"", ""}, std::pair{"--anti-trapping --tau-exp-u", " --noise 1e-6 --noise-seed 9"}}) {
    const std::string options = std::string(model) + noise;
    const RunResult written = from_input.run("", options + " --print-run-file");
    ASSERT_EQ(written.status, 0) << written.err;
    // The printed run file is used as it came out, so model, noise strength and noise seed reach
    // the second run through this text alone.
    from_run_file.write("run.toml", written.out);
    const RunResult a = from_input.run("", options), b = from_run_file.run();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out, b.out);
    auto files_a = from_input.files(), files_b = from_run_file.files();
    // The parameter files differ by design and are taken out; whatever else the two directories
    // hold must agree in name and content.
    files_a.erase("input");
    files_b.erase("run.toml");
    EXPECT_EQ(files_a, files_b) << options;
    // The noise options are left out on the "input" side, so the listing must come out the same
    // whether or not noise was set.
    EXPECT_EQ(from_run_file.run("", "--print-parameters").out, from_input.run("", model + std::string(" --print-parameters")).out);
  }
}

TEST(RunFileProgram, RefusesTwoParameterFilesAndTheModelsOptions) {
  const struct {
    bool with_input;
    std::string arguments, message;
  } kCases[] = {
      {true, "", "dendrite: run.toml: \"input\" is here too; a run reads one parameter file"},
      {true, "--print-parameters", "\"input\" is here too"},
      {false, "--anti-trapping", "dendrite: run.toml: the run file states the model, its noise and the initial "
                                 "state; --anti-trapping goes with \"input\""},
      {false, "--initial planar", "; --initial goes with \"input\""},
      {false, "--set nx=1 --write-input", "run.toml: line 5 (nx): 1: the mirror boundary"},
      {false, "--print-run-file --resume", "--print-run-file takes the model's options, --noise, --initial and --set"},
  };
  for (const auto& c : kCases) {
    RunDir dir;
    dir.write("run.toml", kQuantitative);
    // An empty "input" is enough: its presence alone has to cause the refusal, before its content
    // matters.
    if (c.with_input) dir.write("input", "");
    const auto before = dir.files();
    const RunResult r = dir.run("", c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // A refusal must leave the directory as it was. This matters most for --set with
    // --write-input, where nx=1 is a valid integer but breaks a rule of the grid, and run.toml
    // must not have been rewritten by then.
    EXPECT_EQ(dir.files(), before) << c.arguments;
  }
}

TEST(RunFileProgram, WriteInputRewritesTheRunFile) {
  RunDir dir;
  dir.write("run.toml", kQuantitative);
  const RunResult r = dir.run("", "--set omega=0.6 --set noise=0.02 --write-input");
  ASSERT_EQ(r.status, 0) << r.err;
  // The existing omega line is changed in place and the absent noise key goes to the end, with the
  // rest byte for byte as before.
  EXPECT_EQ(dir.read("run.toml"), with_line(kQuantitative, "omega", "omega = 0.6") + "noise = 0.02\n");
  // With run.toml as the sole entry, the command has neither started a run that writes output nor
  // left a temporary file behind.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"run.toml"});
  EXPECT_EQ(dir.run("", "--print-input").out, dir.read("run.toml"));
}
