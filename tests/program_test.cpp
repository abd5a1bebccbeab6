// The built program run end to end in fresh directories.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "temp_run_dir.hpp"
#include "run/run.hpp"
#include "setup/variables.hpp"

using testing_support::parameter_file;
using testing_support::RunDir;
using testing_support::RunResult;

namespace {

// dx, dt, file_skip, tmax, nx, ny, lambda, omega, epsilon_4, rad, partition
std::vector<std::string> small_run(int file_skip, int tmax, int nx = 12, int ny = 10) {
  // With these values dt = 0.02 lies below both stability limits, about 0.148 for the phase field
  // and 0.085 for the solute, and a seed of radius 5 fits the default grid. Tests that expect an
  // empty error stream rely on this.
  return {"0.8",
          "0.02",
          std::to_string(file_skip),
          std::to_string(tmax),
          std::to_string(nx),
          std::to_string(ny),
          "3.0",
          "0.55",
          "0.02",
          "5",
          "0.15"};
}

// Counts line feeds, so a last line without one is not counted.
std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A refusal must come before any output: exit status 2, nothing on standard output, the reason on
// standard error, and a directory that still holds only the input.
void expect_refused(const std::string& input, const std::string& message_part) {
  RunDir dir;
  dir.write("input", input);
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 2) << input;
  EXPECT_EQ(r.out, "") << input;
  EXPECT_NE(r.err.find(message_part), std::string::npos) << r.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"}) << input;
}

}  // namespace

// With tmax = 0 no step is taken, and the summary is all that reaches standard output.
TEST(Program, PrintsTheSummary) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 0)));
  const RunResult r = dir.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            " Global data:\n _________________________________\n DELTA=  0.5500\n epsilon_4=  0.0200\n"
            " lambda=  3.0000\n dt =0.0200\n dx = 0.8000\n tmax=     0\n file_skip=     1\n Nx=    12\n"
            " Ny=    10\n _________________________________\n");
}

TEST(Program, ZeroStepsWriteOnlyTheInitialFiles) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 0)));
  ASSERT_EQ(dir.run().status, 0);
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"Int_position", "input", "out_0"}));
  const std::string snapshot = dir.read("out_0");
  EXPECT_EQ(line_count(snapshot), 120u);
  // One line for each of the 12 x 10 cells, at 48 bytes a line with its line feed. A change to the
  // field width or the separators shows here.
  EXPECT_EQ(snapshot.size(), 120u * 48u);
  // The history file is created even when no step adds a record to it.
  EXPECT_EQ(dir.read("Int_position"), "");
}

// The first two files fail while they are read, one for a real where an integer is due and one for
// ending after five values. The other three read well and fail the checks on the values.
TEST(Program, RefusesBadParameterFiles) {
  expect_refused(parameter_file({"0.8", "0.02", "1", "100.0"}), "input: line 4 (tmax");
  expect_refused(parameter_file({"0.8", "0.02", "1", "10", "12"}), "end of file");
  expect_refused(parameter_file(small_run(1, 10, 1200, 10)), "One of the system dimensions exceeds array dimensions");
  expect_refused(parameter_file(small_run(1, 10, 12, 1)), "input: line 6 (ny): refused value 1");
  expect_refused(parameter_file(small_run(0, 10)), "input: line 3 (file_skip): refused value 0");
}

// A grid beyond the specified model's arrays runs in the quantitative model,
// and its checkpoint reads back.
TEST(Program, TheQuantitativeModelRunsLargerGrids) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(4, 8, 1500, 3)));
  // Checkpoints at steps 4 and 8; the last one is what the description below is made from.
  const RunResult r = dir.run("", "--anti-trapping --checkpoint-every 4");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string snapshot = dir.read("out_8");
  // 1500 x 3 cells give 4500 lines, while the history gets one line for each of the 8 steps.
  EXPECT_EQ(line_count(snapshot), 4500u);
  EXPECT_EQ(snapshot.find("NaN"), std::string::npos);
  EXPECT_EQ(line_count(dir.read("Int_position")), 8u);
  const RunResult described = dir.run("", "--describe-checkpoint");
  EXPECT_EQ(described.status, 0) << described.err;
  // The checkpoint counts one more cell on each side than the input does: 1500 + 2 columns and 3 +
  // 2 rows.
  EXPECT_NE(described.out.find("\"grid\": {\"columns\": 1502, \"rows\": 5}"), std::string::npos) << described.out;
  // The same input without --anti-trapping falls under the smaller limit of the specified model,
  // so the flag alone decides whether the grid is taken.
  const RunResult specified = dir.run("", "--print-parameters");
  EXPECT_EQ(specified.status, 2);
  EXPECT_NE(specified.err.find("refused value 1500: more than 1199 cells do not fit the grid"), std::string::npos)
      << specified.err;
}

TEST(PrintParameters, PrintsTheValuesAsJsonAndWritesNothing) {
  RunDir dir;
  // Covers the less usual number forms: 8.0-1 is 0.8 with an exponent that has no letter, 2D-2 is
  // 0.02, the comma is a null value that leaves lambda at zero, and 1e400 is too large for a
  // double and becomes infinite.
  dir.write("input", parameter_file({"8.0-1", "2D-2", "1", "-5", "12", "10", ",", "nan", "-0", "5", "1e400"}));
  const RunResult r = dir.run("", "--print-parameters");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // JSON has no numbers for NaN and infinity, so they are written as strings, and -0 keeps its
  // sign. With lambda = 0 the scale d0 is a division by zero and comes out as Inf, while D is 0.
  EXPECT_EQ(r.out,
            "{\"dx\": 0.8, \"dt\": 0.02, \"file_skip\": 1, \"tmax\": -5, \"nx\": 12, \"ny\": 10, \"lambda\": 0.0, "
            "\"omega\": \"NaN\", \"epsilon_4\": -0.0, \"rad\": 5, \"partition\": \"Inf\", \"model\": \"specified\", "
            "\"scales\": {\"d0\": \"Inf\", \"D\": 0.0}}\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"});
  const RunResult quantitative = dir.run("", "--anti-trapping --print-parameters");
  EXPECT_EQ(quantitative.status, 0);
  EXPECT_NE(quantitative.out.find(", \"model\": \"anti-trapping-constant-tau\", "), std::string::npos)
      << quantitative.out;
  // --constant-tau names the default relaxation time; --tau-exp-u the other.
  EXPECT_EQ(dir.run("", "--anti-trapping --constant-tau --print-parameters").out, quantitative.out);
  EXPECT_NE(dir.run("", "--anti-trapping --tau-exp-u --print-parameters").out.find(", \"model\": \"anti-trapping\", "),
            std::string::npos);
}

// d0 = (5 sqrt 2 / 8) W / lambda and D = 0.6267 lambda, the factor in single
// precision as the solute step has it.
TEST(PrintParameters, GivesTheScalesOfTheSharpInterfaceProblem) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 10)));
  const RunResult r = dir.run("", "--print-parameters");
  // For dx = 0.8 and lambda = 3, with W = 1, d0 is 0.883883 / 3 = 0.294628 and D is 0.6267 x 3 =
  // 1.8801. The digits of D after 1.88009995 come from the single-precision factor.
  EXPECT_NE(r.out.find("\"scales\": {\"d0\": 0.2946278254943948, \"D\": 1.8800999522209167}"), std::string::npos)
      << r.out;
}

TEST(PrintInput, WritesTheNewValuesOverTheOldOnesAndNothingElse) {
  RunDir dir;
  const std::string input = "\n0.8 dx\n0.02 dt\n1 file_skip\n10 tmax\n12\n10\n3.0\n0.55\n,\n5\n0.15 k\n";
  dir.write("input", input);
  // Both spellings of the option are used, with a blank and with an equals sign after --set.
  const RunResult r = dir.run("", "--set dt=0.01 --set=nx=64 --set epsilon_4=2e-2 --print-input");
  ASSERT_EQ(r.status, 0) << r.err;
  // epsilon_4 was a null value, so its new value stands before the comma. The blank first line and
  // the comments stay where they were.
  EXPECT_EQ(r.out, "\n0.8 dx\n0.01 dt\n1 file_skip\n10 tmax\n64\n10\n3.0\n0.55\n0.02,\n5\n0.15 k\n");
  // --set also applies to the values a run would use, not only to the printed file.
  const RunResult values = dir.run("", "--set dt=0.01 --print-parameters");
  EXPECT_NE(values.out.find("\"dt\": 0.01, "), std::string::npos) << values.out;
  EXPECT_EQ(dir.read("input"), input);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"});
}

TEST(PrintInput, RefusesInOneLineAndWritesNothing) {
  // In the case with printf the shell puts a real line feed into the value. The message shows it
  // as a backslash and an n, so the refusal still takes a single line.
  const struct {
    const char *arguments, *err;
  } cases[] = {
      {"--set dy=1 --print-input",
       "dendrite: --set dy=1: no parameter of that name (the parameters are dx, dt, "
       "file_skip, tmax, nx, ny, lambda, omega, epsilon_4, rad, partition)\n"},
      {"--set nx=x --print-input", "dendrite: --set nx=x: bad integer\n"},
      {"--set \"nx=$(printf '1\\n2')\" --print-input", "dendrite: --set nx=1\\n2: bad integer\n"},
      {"--set ny=1 --print-parameters",
       "dendrite: input: line 6 (ny): refused value 1: the mirror boundary needs at "
       "least 2 cells\n"},
  };
  for (const auto& c : cases) {
    RunDir dir;
    dir.write("input", parameter_file(small_run(1, 10)));
    const RunResult r = dir.run("", c.arguments);
    EXPECT_EQ(r.status, 2) << c.arguments;
    EXPECT_EQ(r.out, "") << c.arguments;
    EXPECT_EQ(r.err, c.err) << c.arguments;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"}) << c.arguments;
  }
}

// --write-input rewrites the parameter file itself: the new values where a
// run reads them, every other byte kept (the lines after the eleventh value
// too); refused, with nothing changed, for a link, a refused value or a run
// in the directory.
TEST(WriteInput, RewritesTheFileInPlaceOrChangesNothing) {
  RunDir dir;
  // The twelfth line lies beyond what a run reads, so it shows whether the rest of the file
  // survives the rewrite.
  const std::string old_text = parameter_file(small_run(1, 10)) + "a note after the values\n";
  dir.write("input", old_text);
  const RunResult printed = dir.run("", "--set tmax=20 --set omega=0.5 --print-input");
  ASSERT_EQ(dir.run("", "--set tmax=20 --set omega=0.5 --write-input").status, 0);
  // --print-input stops after the eleventh value while --write-input keeps what follows, so the
  // note has to be added to the printed text before comparing.
  EXPECT_EQ(dir.read("input"), printed.out + "a note after the values\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"});
  const std::string new_text = dir.read("input");
  for (const auto& [arguments, err] : std::vector<std::pair<std::string, std::string>>{
           {"--set nx=1 --write-input", "dendrite: input: line 5 (nx): refused value 1: the mirror boundary needs at "
                                        "least 2 cells\n"},
           {"--write-input", "dendrite: --write-input needs --set NAME=VALUE\n"}}) {
    const RunResult r = dir.run("", arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    // A mistake in the arguments is followed by the usage text, which is cut off here. Where there
    // is none, find gives npos and substr takes the whole message.
    EXPECT_EQ(r.err.substr(0, r.err.find("usage:")), err) << arguments;
    EXPECT_EQ(dir.read("input"), new_text) << arguments;
  }
  RunDir linked;
  // The link leads to a valid parameter file, so the refusal is due to the link alone. The target
  // is read again at the end to show that nothing was written through it.
  std::filesystem::create_symlink(dir.path() / "input", linked.path() / "input");
  const RunResult through_link = linked.run("", "--set tmax=30 --write-input");
  EXPECT_EQ(through_link.status, 2);
  EXPECT_EQ(through_link.err,
            "dendrite: input: not a regular file (a link, say); --write-input replaces only a regular file\n");
  EXPECT_EQ(dir.read("input"), new_text);
}

// Where there is no parameter file, the eleven values of --set make a new
// one, which a run reads as those values; a value missing or refused
// leaves nothing behind.
TEST(PrintInput, MakesANewFileOfAllElevenValuesWhereThereIsNone) {
  RunDir dir;
  const std::string all =
      "--set dx=0.4 --set dt=0.008 --set file_skip=10 --set tmax=20 --set nx=24 --set ny=20 --set lambda=3.19 "
      "--set omega=0.55 --set epsilon_4=0.02 --set rad=5 --set partition=0.15";
  // --anti-trapping is passed because the checks on the values depend on the model.
  const RunResult printed = dir.run("", "--anti-trapping " + all + " --print-input");
  ASSERT_EQ(printed.status, 0) << printed.err;
  // 51 characters are the first two lines, 27 and 24 with their line feeds. Each value is padded
  // to 10 columns and followed by the parameter's name and a short description.
  EXPECT_EQ(printed.out.substr(0, 51), "0.4       dx: grid spacing\n0.008     dt: time step\n");
  EXPECT_TRUE(dir.entries().empty());
  ASSERT_EQ(dir.run("", "--anti-trapping " + all + " --write-input").status, 0);
  // Both options must produce the same text for a new file, so what was printed can be trusted to
  // be what gets written.
  EXPECT_EQ(dir.read("input"), printed.out);
  const RunResult values = dir.run("", "--print-parameters");
  EXPECT_NE(values.out.find("\"nx\": 24, \"ny\": 20, \"lambda\": 3.19, \"omega\": 0.55"), std::string::npos)
      << values.out;
  // The second case sets nx twice, first to 24 and then to 1. The refusal of 1 shows that the
  // later setting counts.
  for (const auto& [arguments, err] : std::vector<std::pair<std::string, std::string>>{
           {"--set dx=0.4 --set rad=5 --print-input",
            "dendrite: input: no such file; a new one needs all eleven values (no --set for dt, file_skip, tmax, nx, "
            "ny, lambda, omega, epsilon_4, partition)\n"},
           {all + " --set nx=1 --write-input",
            "dendrite: input: line 5 (nx): refused value 1: the mirror boundary needs at least 2 cells\n"}}) {
    // A fresh directory for each case, so that its being empty afterwards proves that neither an
    // input nor a temporary file was left.
    RunDir empty;
    const RunResult r = empty.run("", arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.err, err) << arguments;
    EXPECT_TRUE(empty.entries().empty()) << arguments;
  }
}

// A longer value on a line as long as a run reads would make a file the run
// refuses: refused here, not printed.
TEST(PrintInput, RefusesAFileARunWouldNotRead) {
  RunDir dir;
  std::vector<std::string> values = small_run(1, 10);
  std::string text = parameter_file(values);
  const std::size_t second_line = text.find('\n') + 1, second_end = text.find('\n', second_line);
  // Blanks bring the line for dt to exactly kMaxParameterLine bytes, not counting the line feed.
  // Writing 0.02 over 0.02 keeps that length, while a value with more digits pushes the line over
  // the limit.
  text.insert(second_end, std::string(dendrite::kMaxParameterLine - (second_end - second_line), ' '));
  dir.write("input", text);
  EXPECT_EQ(dir.run("", "--set dt=0.02 --print-input").status, 0);  // as long as before: taken
  const RunResult r = dir.run("", "--set dt=0.0200000000000001 --print-input");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "dendrite: input: line 2: longer than 1048576 bytes with its new value, more than a run reads\n");
}

TEST(PrintParameters, RefusesAsARunWould) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 10, 12, 1)));
  const RunResult check = dir.run("", "--print-parameters");
  const RunResult run = dir.run();
  EXPECT_EQ(check.status, 2);
  EXPECT_EQ(check.out, "");
  // The whole text is compared with that of a real run, so the check and the run cannot drift
  // apart in what they refuse or how they say it.
  EXPECT_EQ(check.err, run.err);
  EXPECT_NE(check.err.find("input: line 6 (ny): refused value 1"), std::string::npos) << check.err;
}

TEST(Program, MissingParameterFileIsNotCreated) {
  RunDir dir;
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dendrite: input: cannot open: No such file or directory\n");
  // Opening the file in a mode that creates it would leave an empty input behind.
  EXPECT_TRUE(dir.entries().empty());
}

TEST(Program, StaleHistoryIsReplacedEvenWhenNothingIsWritten) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 0)));
  dir.write("Int_position", " 0. 1.\n 0.02 1.5\n");
  dir.write("out_0", std::string(100000, 'x'));
  ASSERT_EQ(dir.run().status, 0);
  // No step is taken, so no record is written that could replace the old ones; the file has to be
  // emptied on its own account.
  EXPECT_EQ(dir.read("Int_position"), "");
  EXPECT_EQ(line_count(dir.read("out_0")), 120u);
}

TEST(Program, UnwritableDirectoryStopsTheRun) {
  if (geteuid() == 0) {
    // root ignores directory permissions; a directory in the way stands in.
    RunDir dir;
    dir.write("input", parameter_file(small_run(1, 3)));
    // A file cannot be opened for writing where a directory has its name. out_0 exists by then,
    // which shows that the first snapshot is written before the history is opened.
    std::filesystem::create_directory(dir.path() / "Int_position");
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "dendrite: Int_position: cannot open for writing: File exists\n");
    EXPECT_TRUE(dir.exists("out_0"));
    return;
  }
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 3)));
  // Without write permission the input can still be read but no file created. The first to fail is
  // the temporary file that the snapshot is written to before it gets its own name, and the
  // message gives both names.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("out_0: cannot open .out_0.partial for writing: Permission denied"), std::string::npos) << r.err;
}

TEST(Program, FullDiskLeavesNoPartialSnapshotUnderItsName) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 0, 400, 400)));
  // A file size limit makes the snapshot write fail as on a full disk.
  const RunResult r = dir.run("trap '' XFSZ; ulimit -f 1024;");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dendrite: out_0: cannot write: File too large\n");
  // Neither out_0 nor its temporary file may remain.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"});
}

TEST(Program, OutputScheduleFollowsFileSkip) {
  // Output falls on the steps that are multiples of file_skip. For 7 and 5 steps there are none,
  // and -2 counts as 2, giving steps 2 and 4 out of 5.
  const struct {
    int file_skip, tmax;
    std::vector<std::string> outputs;  // besides input, out_0 and Int_position
  } cases[] = {
      {1, 0, {}},
      {7, 5, {}},
      {1, 3, {"centre_conc_1", "centre_conc_2", "centre_conc_3", "out_1", "out_2", "out_3"}},
      {50, 100, {"centre_conc_100", "centre_conc_50", "out_100", "out_50"}},
      {-2, 5, {"centre_conc_2", "centre_conc_4", "out_2", "out_4"}},
  };
  for (const auto& c : cases) {
    RunDir dir;
    dir.write("input", parameter_file(small_run(c.file_skip, c.tmax)));
    ASSERT_EQ(dir.run().status, 0);
    std::vector<std::string> expected = c.outputs;
    for (const char* always : {"Int_position", "input", "out_0"}) expected.push_back(always);
    // The names are put in character order, in which centre_conc_100 comes before centre_conc_50.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(dir.entries(), expected) << "file_skip " << c.file_skip << ", tmax " << c.tmax;

    const std::string history = dir.read("Int_position");
    // The history gains a record at every step, whatever file_skip is.
    EXPECT_EQ(line_count(history), static_cast<std::size_t>(c.tmax));
    if (c.tmax > 0) {
      EXPECT_EQ(history.rfind(" 0. ", 0), 0u) << history;
      // The text ends in a line feed, so the search for the one before it starts at the second
      // last character. With a single record nothing is found, and npos + 1 wraps round to 0, the
      // start of the text.
      const std::size_t last = history.rfind('\n', history.size() - 2) + 1;
      // A record carries the time at the start of its step: the first is at 0 and the last of 100
      // steps at 99 x 0.02 = 1.98.
      EXPECT_DOUBLE_EQ(std::stod(history.substr(last)), (c.tmax - 1) * 0.02) << history.substr(last);
    }
  }
}

// The first line at which two texts differ, shown with both versions, or
// empty when they are the same.
std::string first_difference(const std::string& got, const std::string& want) {
  std::istringstream a(got), b(want);
  std::string x, y;
  for (int line = 1;; ++line) {
    // Both lines are read before anything is tested, so the two streams stay in step.
    const bool more_a = static_cast<bool>(std::getline(a, x)), more_b = static_cast<bool>(std::getline(b, y));
    // All lines were equal and both texts ended together, so only a missing last line feed can
    // still tell them apart.
    if (!more_a && !more_b) return got == want ? "" : "the line ends differ";
    // The flags are compared as well because an empty line on one side would otherwise look the
    // same as the end of the other text.
    if (x != y || more_a != more_b)
      return "line " + std::to_string(line) + ":\n  got  \"" + (more_a ? x : "<end of file>") + "\"\n  want \"" +
             (more_b ? y : "<end of file>") + "\"";
  }
}

// Pins a small realistic run against golden files: any change to the
// arithmetic, the sweep order or the number forms shows as the first line
// that differs.
TEST(Program, SmallRunIsReproducedBitForBit) {
  const std::filesystem::path golden = DENDRITE_TEST_DATA "/small_run";
  RunDir dir;
  dir.write("input", testing_support::read_file(golden / "input"));
  ASSERT_EQ(dir.run().status, 0);
  std::vector<std::string> expected;
  // The golden directory also fixes which files a run leaves: a name added to it or missing from
  // it fails the comparison of entries. The iterator gives no particular order, hence the sort.
  for (const auto& entry : std::filesystem::directory_iterator(golden)) expected.push_back(entry.path().filename());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);
  for (const std::string& name : expected)
    EXPECT_EQ(first_difference(dir.read(name), testing_support::read_file(golden / name)), "") << name;
}

TEST(Warnings, UnstableTimeStepIsNamedWithItsLimits) {
  RunDir dir;
  // With dx = 0.8 and epsilon_4 = 0.05 the first limit is 0.16 x (0.95 / 1.05)^2, about 0.131.
  // With lambda = 2, d_bar is 1.2534 and the second is 0.64 / 5.0136, about 0.128. dt = 0.2
  // exceeds both, and tmax = 0 shows that the warnings do not wait for a step.
  dir.write("input", parameter_file({"0.8", "0.2", "10", "0", "20", "20", "2.0", "0.6", "0.05", "8", "0.15"}));
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("warning: dt = 0.2 exceeds the stability limit of the explicit phase-field step, "
                       "dx^2 (1 - |epsilon_4|)^2 / (4 (1 + |epsilon_4|)^2) = 0.1309750566893424"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("warning: dt = 0.2 exceeds the stability limit of the explicit solute step, "
                       "dx^2 / (4 d_bar) = 0.12765278767040755"),
            std::string::npos)
      << r.err;
}

// A run that diverges stops at the first value that is not finite (on the x
// axis after any step, in the fields of an output step or of a checkpoint)
// with its own status: the snapshot of that step written, the files before it
// kept, and no checkpoint that holds such a value.
TEST(Divergence, StopsTheRunWithItsOwnStatusAndNoCheckpointOfIt) {
  for (const char* checkpoints : {"", "--checkpoint-every 1"}) {
    RunDir dir;
    // dt = 5 is far above the stability limits of about 0.13 that hold for these values, which
    // makes the fields blow up within the 30 steps.
    dir.write("input", parameter_file({"0.8", "5", "10", "30", "20", "20", "2.0", "0.6", "0.05", "8", "0.15"}));
    const RunResult r = dir.run("OMP_NUM_THREADS=2", checkpoints);
    EXPECT_EQ(r.status, dendrite::kExitDiverged) << checkpoints;
    std::smatch m;
    // Groups used below: 1 is the step, 6 the snapshot's name, 7 the clause about a checkpoint,
    // which may be absent, and 8 the step of that checkpoint, set only when 7 matched.
    const std::regex stopped(
        "dendrite: the run diverged: after step ([0-9]+) (psi|c) = (NaN|-?Inf) at cell \\(([0-9]+), ([0-9]+)\\), "
        "the first value that is not finite; (out_[0-9]+) holds the fields(; the checkpoint \\(step ([0-9]+)\\) "
        "precedes the divergence)?\n");
    ASSERT_TRUE(std::regex_search(r.err, m, stopped)) << r.err;
    // The match ends with the line feed, so equality means that nothing follows the message.
    EXPECT_EQ(r.err.substr(m.position(0)), m.str(0)) << "the last line";
    const int step = std::stoi(m[1]);
    const std::string snapshot = m[6];
    EXPECT_TRUE(dir.read(snapshot).find("NaN") != std::string::npos) << snapshot;
    // substr(4) cuts off out_ and leaves the step number. The history must have one record for
    // each step up to the snapshot.
    EXPECT_EQ(dir.lines_of("Int_position"), static_cast<std::size_t>(std::stoi(snapshot.substr(4))));
    EXPECT_LE(step, std::stoi(snapshot.substr(4)));
    EXPECT_EQ(dir.read("out_0").find("NaN"), std::string::npos);
    if (m[7].matched) {
      const RunResult described = dir.run("", "--describe-checkpoint");
      EXPECT_NE(described.out.find("\"step\": " + std::string(m[8]) + ","), std::string::npos) << described.out;
      // Strictly earlier: a checkpoint of the step that diverged would restart from values that
      // are not finite.
      EXPECT_LT(std::stoi(m[8]), step);
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "checkpoint"));
    }
    // Where it stops does not depend on the threads.
    RunDir one_thread;
    one_thread.write("input", dir.read("input"));
    EXPECT_EQ(one_thread.run("OMP_NUM_THREADS=1", checkpoints).status, dendrite::kExitDiverged);
    // The two directories must agree, so the thread count may change neither the step of the stop
    // nor the files left behind.
    EXPECT_EQ(one_thread.files(), dir.files()) << checkpoints;
  }
}

// Values a run works with but that are almost surely mistakes: one warning
// each on standard error, naming the line, the parameter and the value; the
// run goes on and its files and summary are those of the values given.
TEST(Warnings, DoubtfulValuesAreNamedOneLineEach) {
  // Each row gives the eleven values in file order and the warnings expected for them. A row can
  // hold several doubtful values, to show that each gets its own line and none hides another.
  const struct {
    std::vector<std::string> values;
    std::vector<std::string> warnings;
  } kCases[] = {
      {{"0.8", "-0.02", "-1", "2", "12", "10", "3.0", "0.55", "0.02", "5", "0.15"},
       {"input: line 2 (dt): -0.02 is a time step that is not positive",
        "input: line 3 (file_skip): -1 is a negative output interval, taken as its magnitude"}},
      {{"0.8", "0.02", "1", "2", "12", "10", "3.0", "1.5", "0.02", "-3", "-0.1"},
       {"input: line 8 (omega): 1.5 is a supersaturation outside 0..1",
        "input: line 10 (rad): -3 is a negative seed radius: the grid starts without a crystal",
        "input: line 11 (partition): -0.1 is a partition coefficient outside 0..1"}},
      {{"0.8", "0.02", "1", "-2", "12", "10", "3.0", "0.55", "0.02", "10", "0.15"},
       {"input: line 4 (tmax): -2 is a negative number of steps: the run takes none",
        "input: line 10 (rad): 10 is a crystal that reaches past the grid's edge"}},
  };
  for (const auto& c : kCases) {
    RunDir dir;
    dir.write("input", parameter_file(c.values));
    const RunResult r = dir.run();
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t lines = 0;
    for (const std::string& warning : c.warnings) {
      EXPECT_NE(r.err.find("dendrite: warning: " + warning + "; the run goes on, but is this meant?\n"),
                std::string::npos)
          << r.err;
      ++lines;
    }
    // Each warning takes one line, so the count catches a warning that was not expected, which the
    // searches above would miss.
    EXPECT_EQ(line_count(r.err), lines) << r.err;
  }
}

TEST(Warnings, FilesOfAnEarlierLongerRunAreNamed) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(2, 6)));
  ASSERT_EQ(dir.run().status, 0);
  dir.write("input", parameter_file(small_run(2, 2)));
  const RunResult shorter = dir.run();
  EXPECT_EQ(shorter.status, 0);
  // The first run left files for steps 2, 4 and 6; this one writes step 2 alone. Steps 4 and 6
  // have two files each, which makes the four.
  EXPECT_EQ(shorter.err,
            "dendrite: warning: 4 files of an earlier run (centre_conc_4 ... out_6) stay beside this run's and are "
            "not its own\n");
  // An interval of 3 writes steps 3 and 6. The files of step 6 are replaced, so those of steps 2
  // and 4 remain, again four, although the run is as long as the first.
  dir.write("input", parameter_file(small_run(3, 6)));
  const RunResult other_interval = dir.run();
  EXPECT_NE(other_interval.err.find("warning: 4 files of an earlier run (centre_conc_2 ... out_4)"), std::string::npos)
      << other_interval.err;
}

// A planar front across the grid at x = rad dx: every row of the phase field
// the same, solid below x = rad dx and liquid above.
TEST(Program, PlanarFrontStartsTheSameInEveryRow) {
  RunDir dir;
  dir.write("input", parameter_file(small_run(1, 2, 12, 6)));
  const RunResult r = dir.run("", "--initial planar");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream snapshot(dir.read("out_0"));
  std::vector<std::vector<double>> psi(12);  // psi[i - 1] holds the rows j = 1..6, in the file's order
  double value = 0, c = 0;
  // The snapshot runs through all j for one i before the next i, with psi and c on each line. If
  // the numbers run out early the inner loop ends, and the check for 6 values in each column
  // reports it.
  for (int i = 0; i < 12; ++i)
    for (int j = 0; j < 6 && snapshot >> value >> c; ++j) psi[static_cast<std::size_t>(i)].push_back(value);
  for (const auto& column : psi) {
    ASSERT_EQ(column.size(), 6u);
    // Exact equality, since a planar start does not depend on j at all.
    for (const double row_value : column) EXPECT_EQ(row_value, column.front());
  }
  // Index k stands for x = 0.8 k. Index 5 would lie on the front itself at x = 4, where the sign
  // is not certain, so the cells on either side of it are tested.
  EXPECT_GT(psi[4].front(), 0.0);  // x = 3.2 < rad dx = 4: solid
  EXPECT_LT(psi[6].front(), 0.0);  // x = 4.8 > 4: liquid
}
