// Runs that survive: checkpoints, resuming bit for bit after a kill or a
// signal, one run per directory, and the faults of writing that end a run
// with a message.
#include "io/checkpoint.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "run/run.hpp"
#include "run/run_dir.hpp"
#include "temp_run_dir.hpp"

using testing_support::parameter_file;
using testing_support::RunDir;
using testing_support::RunResult;

namespace {

using Files = std::map<std::string, std::string>;

// Long enough to be stopped on the way, short enough for the sanitizer build.
const std::string kInput =
    parameter_file({"0.8", "0.05", "400", "2400", "90", "80", "2.0", "0.6", "0.05", "8", "0.15"});

// The files of the same run never stopped (the checkpoint aside).
const Files& uninterrupted() {
  // The lambda runs the program once per test process, on the first call; later callers get a
  // reference to the stored map. It returns a value, so the check of the status has to be an
  // EXPECT: gtest's ASSERT macros need a function returning void. The run writes no checkpoint of
  // its own, as no option asks for one.
  static const Files files = [] {
    RunDir dir;
    dir.write("input", kInput);
    EXPECT_EQ(dir.run().status, 0);
    return dir.files();
  }();
  return files;
}

// Takes the map by value, so the caller's copy, or the shared one of uninterrupted(), keeps its
// entries. Erasing a name that is absent does nothing, so the call may be made on both sides of a
// comparison.
Files without_checkpoint(Files files) {
  files.erase(dendrite::kCheckpointFile);
  return files;
}

// Starts a run and sends it `signal` once its history holds `lines` lines.
RunResult stop_at(const RunDir& dir, std::size_t lines, int signal, const std::string& prefix,
                  const std::string& arguments) {
  const pid_t pid = dir.start(prefix, arguments);
  // The history gains one line per step, so its line count tells how far the run is. The wait is
  // bounded: after 200000 sleeps of 100 microseconds, at least 20 s, the signal is sent whatever
  // the count. The run may also go past `lines`, or finish, before the signal arrives, so a test
  // that needs a stopped run has to look at the returned status.
  for (int k = 0; k < 200000 && dir.lines_of("Int_position") < lines; ++k)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  kill(pid, signal);
  return dir.finish(pid);
}

// Equal sizes together with every wanted name being found mean that both sides hold the same
// names, so the loop over `want` alone also catches a surplus file. The ASSERTs leave this helper,
// not the test that called it.
void expect_same_files(const Files& got, const Files& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, text] : want) {
    ASSERT_TRUE(got.count(name)) << name;
    // Compared inside EXPECT_TRUE so that a mismatch prints the file's name and not the contents
    // of two whole field files.
    EXPECT_TRUE(got.at(name) == text) << name << " differs";
  }
}

std::string threads_prefix(int threads) { return "OMP_NUM_THREADS=" + std::to_string(threads); }

}  // namespace

// A run killed outright at some step, on one or two threads, and resumed
// from its last checkpoint ends with the files of a run never stopped.
class KilledRuns : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(KilledRuns, ResumeToTheFilesOfAnUninterruptedRun) {
  const auto [threads, lines] = GetParam();
  RunDir dir;
  dir.write("input", kInput);
  // The checkpoint interval of 37 shares no factor with the output interval of 400, so no
  // checkpoint within the 2400 steps falls on an output step. For a kill at 50, 700 or 1900 lines
  // the last multiples of 37 passed are 37, 666 and 1887, which leaves steps to be computed again
  // after the resume.
  stop_at(dir, static_cast<std::size_t>(lines), SIGKILL, threads_prefix(threads), "--checkpoint-every 37");
  // The result of the killed run is not needed: had it finished before the signal, --resume would
  // find a complete history, exit with 0 and leave the same files for the comparison.
  const RunResult resumed = dir.run(threads_prefix(threads), "--resume --checkpoint-every 37");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  expect_same_files(without_checkpoint(dir.files()), without_checkpoint(uninterrupted()));
}

// Two thread counts times three kill points make six runs: early, before the second output at step
// 800, and late in the 2400 steps.
INSTANTIATE_TEST_SUITE_P(Checkpoint, KilledRuns,
                         testing::Combine(testing::Values(1, 2), testing::Values(50, 700, 1900)));

TEST(Checkpoint, ResumingTwiceInARow) {
  RunDir dir;
  dir.write("input", kInput);
  stop_at(dir, 300, SIGKILL, "", "--checkpoint-every 50");
  // This run starts from a checkpoint of the first one and is killed a thousand lines further on,
  // after writing checkpoints of its own. The third run therefore starts from state that has
  // already been through one save and load, where a value lost in the first round would show. It
  // also leaves out --checkpoint-every: the interval need not match for a resume.
  stop_at(dir, 1300, SIGKILL, "", "--resume --checkpoint-every 50");
  ASSERT_EQ(dir.run("", "--resume").status, 0);
  expect_same_files(without_checkpoint(dir.files()), without_checkpoint(uninterrupted()));
}

// What a kill during a write leaves behind: a history longer than the
// checkpoint's step, files of later steps, and temporary files.
TEST(Checkpoint, ResumeCleansUpWhatAKillLeftBehind) {
  RunDir dir;
  dir.write("input", kInput);
  // With 2400 steps and an interval of 1000 the last checkpoint is that of step 2000; finishing
  // the run does not write another.
  ASSERT_EQ(dir.run("", "--checkpoint-every 1000").status, 0);
  // Back to the checkpoint of step 2000, with the files of steps up to 2400
  // still there, one of them cut short under a temporary name, and the
  // history cut short by the kill at step 2300.
  std::string history = dir.read("Int_position");
  std::size_t end = 0;
  // After each pass `end` is one past a newline, so at the end it is the length of the first 2300
  // lines. The history is thus cut between lines, 300 lines beyond the checkpoint, and the resume
  // has to drop those before it computes the steps again.
  for (int line = 0; line < 2300; ++line) end = history.find('\n', end) + 1;
  dir.write("Int_position", history.substr(0, end));
  dir.write(".out_2400.partial", "0.1000");
  dir.write(".checkpoint.partial", "DNDR");
  // This temporary file belongs to the checkpoint's own step, not to a later one, so removing what
  // is later than step 2000 would not be enough to clear it.
  dir.write(".centre_conc_2000.partial", "");
  const RunResult resumed = dir.run("", "--resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  expect_same_files(without_checkpoint(dir.files()), without_checkpoint(uninterrupted()));
}

TEST(Checkpoint, TerminateSignalStopsCleanlyWithItsOwnStatus) {
  for (const int threads : {1, 2}) {
    RunDir dir;
    dir.write("input", kInput);
    // No --checkpoint-every is given, so the checkpoint resumed from below can only be the one
    // written in answer to the signal.
    const RunResult stopped = stop_at(dir, 500, SIGTERM, threads_prefix(threads), "");
    if (stopped.status == 0) continue;  // finished before the signal came
    EXPECT_EQ(stopped.status, 3) << stopped.err;
    EXPECT_NE(stopped.err.find("checkpoint written; resume with: dendrite --resume"), std::string::npos) << stopped.err;
    for (const auto& [name, text] : dir.files()) EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
    // "after step " has 11 characters, so `after` points at the first digit, and the number runs
    // up to the semicolon. The resumed run has to name the same step in its own message, which
    // ties the two messages to one checkpoint.
    const std::size_t after = stopped.err.find("after step ") + 11;
    const std::string step = stopped.err.substr(after, stopped.err.find(';', after) - after);
    const RunResult resumed = dir.run(threads_prefix(threads), "--resume");
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.err, "dendrite: resuming from the checkpoint at step " + step + " of 2400\n");
    expect_same_files(without_checkpoint(dir.files()), without_checkpoint(uninterrupted()));
  }
}

// The stop message gives the command that resumes, model options included.
TEST(Checkpoint, StopMessageNamesTheModelOptions) {
  RunDir dir;
  dir.write("input", kInput);
  const RunResult stopped = stop_at(dir, 500, SIGTERM, "", "--anti-trapping --tau-exp-u");
  // A run that finished in time has no stop message to examine, so the test is reported as skipped
  // rather than failed.
  if (stopped.status == 0) GTEST_SKIP() << "the run finished before the signal came";
  EXPECT_EQ(stopped.status, 3) << stopped.err;
  const std::string command = "resume with: dendrite --anti-trapping --tau-exp-u --resume\n";
  ASSERT_TRUE(stopped.err.ends_with(command)) << stopped.err;
  // Runs the options exactly as the message printed them. The substring starts at "--anti" and its
  // length is one short of the rest, which drops the trailing newline.
  EXPECT_EQ(dir.run("", command.substr(command.find("--anti"), command.size() - command.find("--anti") - 1)).status, 0);
}

TEST(Checkpoint, ResumeOnlyInTheModelOfTheCheckpoint) {
  RunDir dir;
  dir.write("input", kInput);
  // The run goes to its end, so the history holds 2400 lines while the checkpoint left behind is
  // that of step 2000. Both facts are used below: the description reports 2000, and a resume in
  // the right model finds nothing left to compute.
  ASSERT_EQ(dir.run("", "--anti-trapping --tau-exp-u --checkpoint-every 1000").status, 0);
  const Files before = dir.files();
  const RunResult r = dir.run("", "--resume");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("checkpoint: made with the anti-trapping model, this run computes the specified one "
                       "(resume with --anti-trapping --tau-exp-u)"),
            std::string::npos)
      << r.err;
  expect_same_files(dir.files(), before);
  const RunResult described = dir.run("", "--describe-checkpoint");
  EXPECT_EQ(described.status, 0) << described.err;
  // The description is compared as a whole, so a new key or another order of keys changes this
  // text. The grid counts one boundary cell on either side: 90 + 2 = 92 columns and 80 + 2 = 82
  // rows.
  EXPECT_EQ(described.out,
            "{\"format_version\": 2, \"step\": 2000, \"model\": \"anti-trapping\", \"model_word\": 2, "
            "\"noise\": null, \"parameters\": {\"dx\": 0.8, \"dt\": 0.05, \"file_skip\": 400, \"tmax\": 2400, \"nx\": "
            "90, \"ny\": 80, "
            "\"lambda\": 2.0, \"omega\": 0.6, \"epsilon_4\": 0.05, \"rad\": 8, \"partition\": 0.15}, "
            "\"grid\": {\"columns\": 92, \"rows\": 82}}\n");
  const RunResult resumed = dir.run("", "--anti-trapping --tau-exp-u --resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err,
            "dendrite: the anti-trapping current is switched on (--anti-trapping --tau-exp-u)\n"
            "dendrite: the run is complete (Int_position holds all 2400 steps); nothing to resume\n");
  expect_same_files(dir.files(), before);
  // --anti-trapping without --tau-exp-u selects the constant-tau model, a different one from the
  // checkpoint's, so sharing the first option is not enough to resume.
  const RunResult constant_tau = dir.run("", "--anti-trapping --resume");
  EXPECT_EQ(constant_tau.status, 2);
  EXPECT_NE(constant_tau.err.find("checkpoint: made with the anti-trapping model, this run computes the "
                                  "anti-trapping-constant-tau one (resume with --anti-trapping --tau-exp-u)"),
            std::string::npos)
      << constant_tau.err;
}

TEST(Checkpoint, AnAntiTrappingRunNamesItsModelInAFileThatASpecifiedRunRemoves) {
  const std::string input =
      parameter_file({"0.8", "0.05", "100", "200", "40", "30", "2.0", "0.6", "0.05", "6", "0.15"});
  RunDir dir, specified;
  dir.write("input", input);
  ASSERT_EQ(dir.run("", "--anti-trapping --tau-exp-u").status, 0);
  EXPECT_EQ(dir.read(dendrite::kModelFile), "anti-trapping\n");
  // The second run in the same directory replaces the model file's text, and the third, of the
  // specified model, has to remove the file: the last comparison is with a directory where no
  // other model ever ran, so a leftover name would fail it.
  ASSERT_EQ(dir.run("", "--anti-trapping").status, 0);
  EXPECT_EQ(dir.read(dendrite::kModelFile), "anti-trapping-constant-tau\n");
  ASSERT_EQ(dir.run().status, 0);
  specified.write("input", input);
  ASSERT_EQ(specified.run().status, 0);
  expect_same_files(dir.files(), specified.files());
}

// A noisy run killed and resumed with its noise ends with the files of one
// never stopped, on another number of threads too; the checkpoint and the
// model file carry the noise, and a resume with other noise is refused.
TEST(Checkpoint, NoisyRunResumesBitForBitAndOnlyWithItsNoise) {
  const std::string noise = "--anti-trapping --noise 0.002 --noise-seed 5";
  // Smaller than kInput: the noise costs more than the step in the sanitizer build.
  const std::string input =
      parameter_file({"0.8", "0.05", "300", "1500", "60", "50", "2.0", "0.6", "0.05", "6", "0.15"});
  RunDir whole, dir, quiet;
  whole.write("input", input);
  // The reference runs on one thread while the killed and the resumed run use two, so the
  // comparison at the end also shows that the noise does not depend on the number of threads.
  ASSERT_EQ(whole.run(threads_prefix(1), noise).status, 0);
  EXPECT_EQ(whole.read(dendrite::kModelFile), "anti-trapping-constant-tau\nnoise 0.002 seed 5\n");
  dir.write("input", input);
  stop_at(dir, 700, SIGKILL, threads_prefix(2), noise + " --checkpoint-every 100");
  const RunResult described = dir.run("", "--describe-checkpoint");
  EXPECT_NE(described.out.find("\"format_version\": 3, "), std::string::npos) << described.out;
  EXPECT_NE(described.out.find("\"noise\": {\"strength\": 0.002, \"seed\": 5}"), std::string::npos) << described.out;
  // The first case drops the noise, the second keeps its strength and changes the seed by one: a
  // different seed alone must be refused, since it would continue the run with other random
  // numbers.
  for (const std::string other : {"--anti-trapping", "--anti-trapping --noise 0.002 --noise-seed 6"}) {
    const RunResult refused = dir.run("", other + " --resume");
    EXPECT_EQ(refused.status, 2) << other;
    EXPECT_NE(refused.err.find("checkpoint: made with noise 0.002 seed 5, this run has "), std::string::npos)
        << refused.err;
    // The advice has to repeat the noise options stored in the checkpoint, not those of the
    // refused command line.
    EXPECT_NE(refused.err.find("(resume with " + noise + " --resume)"), std::string::npos) << refused.err;
  }
  const RunResult resumed = dir.run(threads_prefix(2), noise + " --resume");
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  expect_same_files(without_checkpoint(dir.files()), without_checkpoint(whole.files()));
  // The noise changed the run.
  quiet.write("input", input);
  ASSERT_EQ(quiet.run("", "--anti-trapping").status, 0);
  // Without this check the test would also pass if the noise options were accepted but had no
  // effect on the fields.
  EXPECT_NE(whole.read("Int_position"), quiet.read("Int_position"));
}

// The suffix s makes the interval one of wall time, so how many checkpoints are written, and at
// which steps, depends on the machine. The test therefore looks only at the final files, which
// must not depend on when a checkpoint was taken.
TEST(Checkpoint, CheckpointEveryWallTimeInterval) {
  RunDir dir;
  dir.write("input", kInput);
  ASSERT_EQ(dir.run("", "--checkpoint-every 1s").status, 0);
  expect_same_files(without_checkpoint(dir.files()), without_checkpoint(uninterrupted()));
}

TEST(Checkpoint, RoundTripsEveryValue) {
  dendrite::Checkpoint k;
  k.p.dx = 0.8;
  k.p.nx = 2;
  k.p.ny = 3;
  k.p.tmax = 9;
  k.step = 7;
  // The NaN is deliberate: it compares unequal to itself, so the round trip is judged by encoding
  // the decoded checkpoint again and comparing bytes, which covers this value too.
  k.tip = {1.5, -0.25, 2.5, std::numeric_limits<double>::quiet_NaN()};
  k.generators.legacy_z = 12345;
  k.generators.ran_am = 0.5f;
  // Each field gets 20 values, the size of the grid with its boundary cells: (2 + 2) * (3 + 2).
  // The values run from 0 to 2.375 in steps of 0.125, except that those of eu are one higher, 1 to
  // 3.375, so that reading another field in its place is noticed.
  for (auto* field : {&k.psi, &k.c, &k.eu, &k.dpsi})
    for (int n = 0; n < 20; ++n) field->push_back(-0.0 + n * 0.125 + static_cast<double>(field == &k.eu));
  const std::string bytes = dendrite::encode_checkpoint(k);
  const dendrite::Checkpoint back = dendrite::decode_checkpoint(bytes, "checkpoint");
  EXPECT_EQ(dendrite::encode_checkpoint(back), bytes);
  EXPECT_EQ(back.step, 7);
  EXPECT_EQ(back.generators.legacy_z, 12345u);
  EXPECT_EQ(back.eu, k.eu);
  // With noise (of the quantitative model), its strength and seed too (format version 3).
  k.model = dendrite::checkpoint_model_word(dendrite::Model::anti_trapping_constant_tau);
  // The seed sets the top bit and spans more than the 53 bits a double holds, so it comes back
  // intact only if it is stored as a full 64-bit integer. The strength 0.125 is exact in binary
  // and can be compared with EXPECT_EQ.
  k.noise = {0.125, 0xFEDCBA9876543210u};
  const std::string noisy = dendrite::encode_checkpoint(k);
  const dendrite::Checkpoint noisy_back = dendrite::decode_checkpoint(noisy, "checkpoint");
  // Noise adds a double and a 64-bit seed, 8 + 8 bytes; the rest of the encoding keeps its size.
  EXPECT_EQ(noisy.size(), bytes.size() + 16);
  EXPECT_EQ(noisy_back.noise.strength, 0.125);
  EXPECT_EQ(noisy_back.noise.seed, 0xFEDCBA9876543210u);
  EXPECT_EQ(dendrite::encode_checkpoint(noisy_back), noisy);
}

// A checkpoint the run cannot trust is refused, and nothing changes.
class RefusedCheckpoints : public testing::TestWithParam<std::tuple<const char*, const char*>> {};

TEST_P(RefusedCheckpoints, LeaveTheDirectoryAsItWas) {
  const auto [damage, message] = GetParam();
  RunDir dir;
  dir.write("input", kInput);
  // A kill at 900 lines or later with a checkpoint every 100 steps leaves an intact checkpoint and
  // a longer history. Each case then damages one thing, so the refusal can be traced to that.
  stop_at(dir, 900, SIGKILL, "", "--checkpoint-every 100");
  std::string checkpoint = dir.read(dendrite::kCheckpointFile);
  ASSERT_FALSE(checkpoint.empty());
  const std::string what = damage;
  if (what == "flipped byte") checkpoint[checkpoint.size() / 2] ^= 0x10;
  if (what == "truncated") checkpoint.resize(checkpoint.size() - 100);
  if (what == "not a checkpoint") checkpoint = "hello";
  // The byte at offset 8 belongs to the format version. The checksum is left as it was, and the
  // expected message still speaks of the version, so the version has to be examined before the
  // checksum.
  if (what == "other version") checkpoint[8] = 1;
  if (what == "unknown model" || what == "former sweeps") {
    dendrite::Checkpoint k = dendrite::decode_checkpoint(checkpoint, "checkpoint");
    // Encoding the changed checkpoint again gives it a checksum that fits. A byte patched in place
    // would be refused as damage, and the check of the model word would not be reached.
    k.model = what == "unknown model" ? 7 : dendrite::kFormerAntiTrappingWord;
    checkpoint = dendrite::encode_checkpoint(k);
  }
  if (what == "noise without its model") {
    dendrite::Checkpoint k = dendrite::decode_checkpoint(checkpoint, "checkpoint");
    // The interrupted run used the specified model, which has no noise. Encoding accepts the
    // combination and writes a matching checksum, so the refusal has to come from comparing the
    // noise with the model on reading.
    k.noise = {0.125, 5};
    checkpoint = dendrite::encode_checkpoint(k);
  }
  if (what == "other history") {
    // Another run's history of as many lines: one digit differs.
    std::string history = dir.read("Int_position");
    // This is the last character of the first line. Exchanging one digit for another keeps the
    // length and the number of lines, so the difference is visible only to a check of the
    // history's content, and only if that check reaches back to the beginning.
    char& digit = history[history.find('\n') - 1];
    digit = digit == '1' ? '2' : '1';
    dir.write("Int_position", history);
  }
  if (what == "other parameters")
    dir.write("input", parameter_file({"0.8", "0.05", "400", "2400", "90", "80", "2.5", "0.6", "0.05", "8", "0.15"}));
  if (what == "missing")
    std::filesystem::remove(dir.path() / dendrite::kCheckpointFile);
  else
    dir.write(dendrite::kCheckpointFile, checkpoint);
  if (what == "short history") dir.write("Int_position", " 0. NaN\n");
  // 100000 characters with no newline exceed the limit of 256 bytes for a line, so the message is
  // about the first line's length and not about a missing number of lines.
  if (what == "history without newlines") dir.write("Int_position", std::string(100000, '1'));
  // Taken after the damage is done, so that the comparisons below measure what the refused
  // commands change, not what the test itself changed.
  const Files before = dir.files();
  const RunResult r = dir.run("", "--resume");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "") << "a refused resume prints only its refusal";
  expect_same_files(dir.files(), before);
  // A description reads the checkpoint as --resume does (it needs neither
  // input nor history), and describes a model it does not know as such.
  if (what == "other parameters" || what == "short history" || what == "other history" || what == "unknown model" ||
      what == "former sweeps" || what == "history without newlines")
    return;
  // What remains here are the cases where the checkpoint file itself cannot be read: flipped byte,
  // truncated, not a checkpoint, other version, noise without its model, and missing. The
  // description must refuse them with the same message as the resume.
  const RunResult described = dir.run("", "--describe-checkpoint");
  EXPECT_EQ(described.status, 2);
  EXPECT_EQ(described.out, "");
  EXPECT_NE(described.err.find(message), std::string::npos) << described.err;
  expect_same_files(dir.files(), before);
}

// Each pair holds the damage, which selects the branch in the test body, and a part of the
// expected message. A new kind of damage needs both a branch there and a pair here: a name that no
// branch knows would leave the directory intact and the resume would succeed.
INSTANTIATE_TEST_SUITE_P(
    Checkpoint, RefusedCheckpoints,
    testing::Values(
        std::make_tuple("flipped byte", "checkpoint: damaged or truncated (checksum mismatch)"),
        std::make_tuple("truncated", "checkpoint: damaged or truncated"),
        std::make_tuple("not a checkpoint", "checkpoint: not a checkpoint of this program"),
        std::make_tuple("other parameters",
                        "checkpoint: made for other parameters than input: lambda: checkpoint 2., input 2.5"),
        std::make_tuple("missing", "checkpoint: cannot open: No such file or directory"),
        std::make_tuple("short history", "Int_position: holds 1 whole lines, the checkpoint needs"),
        std::make_tuple("history without newlines",
                        "Int_position: line 1: longer than 256 bytes; not a file this program wrote"),
        std::make_tuple("noise without its model",
                        "checkpoint: damaged: noise with the specified model, which has none"),
        std::make_tuple("other history", "lines of Int_position are not the history it was written with"),
        std::make_tuple("other version", "checkpoint: format version 1, this program reads versions 2 to 6 only"),
        std::make_tuple("unknown model",
                        "checkpoint: made with a model this program does not know (model word 7); "
                        "it cannot be resumed"),
        std::make_tuple("former sweeps",
                        "checkpoint: made with the anti-trapping model's former in-place sweeps (model "
                        "word 1), which this program no longer computes")),
    [](const auto& info) {
      // A gtest parameter name may not contain spaces, so "flipped byte" becomes flipped_byte.
      std::string name = std::get<0>(info.param);
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// A finished run with checkpoints, then a new run of the other model in the
// same directory: the new run removes the checkpoint it makes stale, so that
// no resume can splice the two runs.
TEST(Checkpoint, ANewRunRemovesTheCheckpointItMakesStale) {
  RunDir dir;
  dir.write("input", kInput);
  // Leaves the checkpoint of step 2100, the last multiple of 700 within 2400 steps.
  ASSERT_EQ(dir.run("", "--checkpoint-every 700").status, 0);
  const RunResult fresh = dir.run("", "--anti-trapping");
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_NE(fresh.err.find("dendrite: removed the checkpoint of an earlier run: this run starts from step 0"),
            std::string::npos)
      << fresh.err;
  EXPECT_FALSE(dir.exists(dendrite::kCheckpointFile));
  const Files before = dir.files();
  // Asks for the new run's own model, so the refusal is not one about differing models: with the
  // old checkpoint gone there is nothing to resume from.
  const RunResult resumed = dir.run("", "--anti-trapping --resume");
  EXPECT_EQ(resumed.status, 2);
  expect_same_files(dir.files(), before);
}

// Every file a checkpoint relies on (the snapshots and profiles written
// before it, the history) is flushed to the disk, and the directory's
// entries after them, before the checkpoint is moved into place.
TEST(Checkpoint, IsMovedIntoPlaceOnlyAfterTheFilesItReliesOnAreOnDisk) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  RunDir dir;
  dir.write("input", kInput);
  // Leak detection is switched off because LeakSanitizer does not work in a traced process. With
  // -f each trace line begins with a process number, which is why the search below is for "
  // rename" with its space, and -y prints the path behind a descriptor, as in
  // fsync(5</dir/out_400>), which the parser reads between the angle brackets.
  const RunResult r =
      dir.run("ASAN_OPTIONS=detect_leaks=0 strace -f -y -qq -e trace=fsync,rename,renameat,renameat2 -o .trace",
              "--checkpoint-every 700");
  ASSERT_EQ(r.status, 0) << r.err;
  // The trace shows resolved paths, so a temporary directory reached through a symbolic link would
  // not compare equal without this.
  const std::string directory = std::filesystem::canonical(dir.path()).string();
  // State of the replay: names moved into place but not yet flushed, whether the history was
  // flushed since the last checkpoint, and whether the directory was flushed since the last move.
  // The directory starts as synced because nothing has been moved yet.
  std::set<std::string> renamed_unsynced;
  bool history_synced = false, directory_synced = true;
  int checkpoints = 0;
  std::istringstream trace(dir.read(".trace"));
  for (std::string line; std::getline(trace, line);) {
    if (line.find(" rename") != std::string::npos) {
      // In rename("old", "new") the four characters between the two names are the closing quote,
      // comma, space and opening quote, so `to` is the first character of the new name.
      const std::size_t to = line.find("\", \"") + 4;
      const std::string name = line.substr(to, line.find('"', to) - to);
      if (name != dendrite::kCheckpointFile) {
        renamed_unsynced.insert(name);
        directory_synced = false;
        continue;
      }
      EXPECT_TRUE(renamed_unsynced.empty())
          << "not on the disk before checkpoint " << checkpoints + 1 << ": " << *renamed_unsynced.begin();
      EXPECT_TRUE(history_synced) << checkpoints + 1;
      EXPECT_TRUE(directory_synced) << checkpoints + 1;
      ++checkpoints;
      // The history grows with the steps, so a flush made for one checkpoint does not cover the
      // next; each has to be preceded by its own.
      history_synced = false;
    } else if (const std::size_t open = line.find("fsync("); open != std::string::npos) {
      const std::size_t from = line.find('<', open) + 1;
      const std::string path = line.substr(from, line.find('>', from) - from);
      const std::string name = std::filesystem::path(path).filename().string();
      // A flush of the directory counts only when no moved file is still waiting for its own. If
      // one is pending, the flag goes back to false and the directory has to be flushed again
      // after that file.
      if (path == directory) directory_synced = renamed_unsynced.empty();
      if (name == "Int_position") history_synced = true;
      // Matched by final name, so a flush under the temporary name before the move does not clear
      // the entry. Erasing a name that is not in the set does nothing.
      renamed_unsynced.erase(name);
    }
  }
  EXPECT_EQ(checkpoints, 3);  // steps 700, 1400 and 2100
}

// A stop signal while the run is still reading its files (here blocked
// opening a FIFO that nobody writes) ends it at once with status 4, before
// anything is written.
class StopsBeforeTheStart : public testing::TestWithParam<std::tuple<const char*, const char*, int, const char*>> {};

TEST_P(StopsBeforeTheStart, EndTheRunAtOnceAndWriteNothing) {
  const auto [fifo, arguments, signal, name] = GetParam();
  RunDir dir;
  dir.write("input", kInput);
  // In the "input" case this removes the file just written to make room for the FIFO; in the
  // "checkpoint" cases no such file exists and remove merely returns false.
  std::filesystem::remove(dir.path() / fifo);
  ASSERT_EQ(mkfifo((dir.path() / fifo).c_str(), 0600), 0);
  // Compares names and not contents: reading the FIFO would block the test as it blocks the
  // program.
  const std::vector<std::string> before = dir.entries();
  const pid_t pid = dir.start("", arguments);
  // Blocked: the program itself (not the shell before it), asleep.
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::filesystem::path program = std::filesystem::canonical(DENDRITE_EXE);
  // Polls for up to 100000 sleeps of 100 microseconds, some 10 s. Until the exec, /proc/PID/exe
  // names another program; if the link cannot be read, the error_code overload returns an empty
  // path instead of throwing, which counts as not started. ") S " in the stat line is the state of
  // an interruptible sleep, right after the command's name in parentheses.
  for (int k = 0; k < 100000; ++k) {
    std::error_code ec;
    const bool started = std::filesystem::read_symlink(proc + "/exe", ec) == program;
    const std::string stat = testing_support::read_file(proc + "/stat");
    if (started && stat.find(") S ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  // The sleeping state does not tell what the program waits for, so it gets a little longer to
  // reach the opening of the FIFO.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  kill(pid, signal);
  const RunResult r = dir.finish(pid);
  EXPECT_EQ(r.status, dendrite::kExitStoppedBeforeStart);
  EXPECT_EQ(r.err, "dendrite: stopped by " + std::string(name) +
                       " before the run began; nothing written; run the same command again\n");
  EXPECT_EQ(dir.entries(), before);
}

INSTANTIATE_TEST_SUITE_P(Checkpoint, StopsBeforeTheStart,
                         testing::Values(std::make_tuple("input", "", SIGTERM, "SIGTERM"),
                                         std::make_tuple("checkpoint", "--resume", SIGUSR1, "SIGUSR1"),
                                         std::make_tuple("checkpoint", "--resume", SIGINT, "SIGINT")),
                         [](const auto& info) { return std::string(std::get<3>(info.param)); });

// A stop signal in the program's first instant, before it could catch one:
// sent while the parent has it blocked, it waits across the exec and is
// delivered when the program unblocks it, so it stops with its own status
// and message instead of ending by the signal's default action (or, left
// blocked, running on).
TEST(StopSignal, PendingFromTheParentStopsTheProgramBeforeItBegins) {
  RunDir dir;
  dir.write("input", kInput);
  const std::vector<std::string> before = dir.entries();
  sigset_t stop, previous;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  // A child inherits the signal mask of the thread that forks it and keeps it through exec, so the
  // block has to be in place before the start. The signal is sent afterwards, because a new
  // process does not inherit its parent's pending signals.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stop, &previous), 0);
  const pid_t pid = dir.start();
  kill(pid, SIGTERM);
  // Restores the mask at once; left blocked, SIGTERM would also be blocked in the programs that
  // later tests start.
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &previous, nullptr), 0);
  const RunResult r = dir.finish(pid);
  EXPECT_EQ(r.status, dendrite::kExitStoppedBeforeStart);
  EXPECT_EQ(r.err, "dendrite: stopped by SIGTERM before the run began; nothing written; run the same command again\n");
  EXPECT_EQ(dir.entries(), before);
}

TEST(DirectoryLock, SecondRunIsRefusedAndTheFirstGoesOn) {
  RunDir dir;
  dir.write("input", kInput);
  const pid_t first = dir.start();
  while (dir.lines_of("Int_position") < 10) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  RunDir second_output;  // the second run's own output, kept apart
  const std::string cmd = "cd '" + dir.path().string() + "' && '" + DENDRITE_EXE + "' >'" +
                          (second_output.path() / "out").string() + "' 2>'" + (second_output.path() / "err").string() +
                          "'";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  EXPECT_EQ(second_output.read("out"), "");
  // The number in the message has to be the pid that start() returned for the first run, so it
  // names the process that holds the directory.
  EXPECT_EQ(second_output.read("err"),
            "dendrite: another run is using this directory (process " + std::to_string(first) + ")\n");
  ASSERT_EQ(dir.finish(first).status, 0);
  // Neither run was asked for checkpoints, so the files are compared unfiltered: a stray file of
  // the refused run would fail the comparison.
  expect_same_files(dir.files(), uninterrupted());
}

TEST(DirectoryLock, AKilledRunDoesNotBlockTheNext) {
  RunDir dir;
  dir.write("input", kInput);
  stop_at(dir, 100, SIGKILL, "", "");
  // Started without --resume, so it begins at step 0 and has to replace the partial history of the
  // killed run as well as get past its lock.
  ASSERT_EQ(dir.run().status, 0);
  expect_same_files(dir.files(), uninterrupted());
}

// ---------------------------------------------------------------- writing --

namespace {

// Three steps with an output at every step on a grid of 12 by 10: enough to write each kind of
// file while taking almost no time.
const std::string kSmall = parameter_file({"0.8", "0.02", "1", "3", "12", "10", "3.0", "0.55", "0.02", "5", "0.15"});

}  // namespace

TEST(WriteFaults, HistoryLinkIsReplacedNotFollowed) {
  RunDir dir, elsewhere;
  dir.write("input", kSmall);
  elsewhere.write("target", "keep me\n");
  std::filesystem::create_symlink(elsewhere.path() / "target", dir.path() / "Int_position");
  ASSERT_EQ(dir.run().status, 0);
  EXPECT_EQ(elsewhere.read("target"), "keep me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(dir.path() / "Int_position"));
  EXPECT_EQ(dir.lines_of("Int_position"), 3u);
}

TEST(WriteFaults, FileSizeLimitIsReportedNotFatal) {
  RunDir dir;
  dir.write("input", parameter_file({"0.8", "0.02", "1", "0", "400", "400", "3.0", "0.55", "0.02", "5", "0.15"}));
  // The semicolon makes the prefix a shell command of its own, whose limit the program then
  // inherits. Depending on the shell's unit, 1024 blocks are at most 1 MiB, less than 7 bytes for
  // each of the 400 * 400 points of out_0. The system also sends SIGXFSZ at the limit, which ends
  // a process by default, so status 2 with a message shows that the signal did not.
  const RunResult r = dir.run("ulimit -f 1024;");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dendrite: out_0: cannot write: File too large\n");
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"});
}

TEST(WriteFaults, LostSummaryIsReported) {
  RunDir dir;
  dir.write("input", kSmall);
  // Every write to /dev/full fails with "No space left on device". The loss of the summary alone
  // has to turn the exit status into 2.
  const std::string cmd = "cd '" + dir.path().string() + "' && '" + DENDRITE_EXE + "' >/dev/full 2>.err";
  const int raw = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(raw), 2);
  EXPECT_EQ(dir.read(".err"), "dendrite: standard output: cannot write the summary: No space left on device\n");
}

TEST(WriteFaults, TemporaryNameInTheWayIsNamed) {
  RunDir dir;
  dir.write("input", kSmall);
  // A directory occupies the temporary name of the output of step 2, so the run gets through its
  // earlier outputs and fails in the middle.
  std::filesystem::create_directory(dir.path() / ".out_2.partial");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dendrite: out_2: cannot open .out_2.partial for writing: File exists\n");
}

// A history without end (no newline ever) is refused at its first long line,
// not read into memory in search of the checkpoint's step count.
TEST(Checkpoint, EndlessHistoryIsRefusedAtItsFirstLongLine) {
  RunDir dir;
  dir.write("input", kInput);
  stop_at(dir, 300, SIGKILL, "", "--checkpoint-every 50");
  std::filesystem::remove(dir.path() / "Int_position");
  // /dev/zero delivers bytes without end and none of them is a newline. The checkpoint beside it
  // is intact, so the refusal comes from reading the history. The link must still be there
  // afterwards, whereas a new run replaces such a link.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "Int_position");
  const RunResult r = dir.run("", "--resume");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "dendrite: Int_position: line 1: longer than 256 bytes; not a file this program wrote\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "Int_position"));
}

TEST(ParameterFile, EndlessInputIsRefusedAtItsFirstLongLine) {
  RunDir dir;
  std::filesystem::create_symlink("/dev/zero", dir.path() / "input");
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 2);
  // The limit for a line of the input is 1 MiB, far above the 256 bytes allowed in the history.
  EXPECT_EQ(r.err, "dendrite: input: line 1: longer than 1048576 bytes\n");
}

TEST(ParameterFile, NulInsideAnItemMakesItABadNumber) {
  RunDir dir;
  // The length of 7 is given because the text contains a NUL: four characters of 0.02, the NUL, a
  // 0 and the newline. The literal is split after \0 since a digit following it would be taken
  // into the octal escape. A parser that stopped at the NUL would read a valid 0.02, which is what
  // the test rules out.
  dir.write("input", std::string("0.02\0"
                                 "0\n",
                                 7) +
                         kSmall.substr(kSmall.find('\n') + 1));
  const RunResult r = dir.run();
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("input: line 1 (dx, value 1 of 11): bad real number"), std::string::npos) << r.err;
}

TEST(CommandLine, HelpAndVersionExitZero) {
  RunDir dir;
  const RunResult help = dir.run("", "--help");
  EXPECT_EQ(help.status, 0);
  // rfind with position 0 can match only at the start, so a result of 0 means that the text begins
  // with this prefix.
  EXPECT_EQ(help.out.rfind("usage: dendrite", 0), 0u);
  const RunResult version = dir.run("", "--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("dendrite ", 0), 0u);
  // The directory has no input file either, so both options must work without one and leave
  // nothing behind.
  EXPECT_TRUE(dir.entries().empty());
}

// A refusal names the argument and why in one line, then gives the usage;
// nothing is written.
TEST(CommandLine, RefusalsNameTheArgumentBeforeTheUsage) {
  // Each pair holds the arguments as the shell receives them and the beginning of the expected
  // message. The shell expands the printf calls, which is how real control characters reach the
  // program; in "printf -- '--x...'" the first -- ends printf's own options, as its format starts
  // with dashes too.
  const std::pair<const char*, const char*> kCases[] = {
      {"--chekpoint-every 5", "unknown argument '--chekpoint-every'"},
      {"--frobnicate", "unknown argument '--frobnicate'"},
      {"--checkpoint-every", "--checkpoint-every needs a value"},
      {"--checkpoint-every 0", "--checkpoint-every 0: a whole number of steps from 1 to 1000000000"},
      {"--checkpoint-every 5x", "--checkpoint-every 5x: a whole number"},
      {"--checkpoint-every -3", "--checkpoint-every -3: a whole number"},
      {"--resume --help", "--help takes no other argument"},
      {"--print-parameters --resume", "--print-parameters takes only the model's options and --set"},
      {"--constant-tau", "--constant-tau goes with --anti-trapping"},
      {"--tau-exp-u", "--tau-exp-u goes with --anti-trapping"},
      {"--anti-trapping --tau-exp-u --constant-tau", "--constant-tau and --tau-exp-u exclude each other"},
      {"--set dt=1", "--set goes with --print-parameters, --print-input or --print-run-file, not with a run"},
      {"--set dt", "--set dt: not NAME=VALUE"},
      {"--set =1", "--set =1: not NAME=VALUE"},
      {"--set dt= --print-input", "--set dt=: not NAME=VALUE"},
      {"--print-input --resume", "--print-input takes only the model's options and --set"},
      {"--print-input --print-parameters",
       "--print-parameters, --print-input, --write-input, --print-run-file, --describe-checkpoint, --help and "
       "--version go alone"},
      {"--write-input --resume", "--write-input takes only the model's options and --set"},
      {"--describe-checkpoint --resume", "--describe-checkpoint takes no other argument"},
      {"--set dt=1 --describe-checkpoint", "--describe-checkpoint takes no other argument"},
      {"--resume --initial planar", "--initial goes with a new run, not with --resume"},
      {"--initial round", "--initial takes planar or seed, not 'round'"},
      // Control characters of a quoted value are shown escaped: the refusal stays one line.
      {"--initial \"$(printf 'a\\nb\\fc\\033')\"", "--initial takes planar or seed, not 'a\\nb\\fc\\x1b'"},
      {"\"$(printf -- '--x\\ty')\"", "unknown argument '--x\\ty'"},
      {"--noise 0.1", "--noise goes with --anti-trapping"},
      {"--noise-seed 3", "--noise-seed goes with --noise"},
      {"--anti-trapping --noise", "--noise needs a value"},
      {"--anti-trapping --noise -1", "--noise -1: not a finite number >= 0"},
      {"--anti-trapping --noise=0.1 --noise-seed x", "--noise-seed x: not a whole number from 0 to"},
  };
  for (const auto& [arguments, why] : kCases) {
    RunDir dir;
    // A valid input is present in every case, so a refusal must come from the arguments, and a
    // wrongly accepted command line would run and leave files that the last check finds.
    dir.write("input", kSmall);
    const RunResult r = dir.run("", arguments);
    EXPECT_EQ(r.status, 2) << arguments;
    EXPECT_EQ(r.err.rfind("dendrite: " + std::string(why), 0), 0u) << r.err;
    // The first newline of the output must be the one right before the usage, so the refusal takes
    // exactly one line even when the quoted value contains a newline.
    EXPECT_EQ(r.err.find('\n'), r.err.find("\nusage: dendrite")) << r.err;
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"input"}) << arguments;
  }
}

TEST(CommandLine, ShortHelpIsHelp) {
  RunDir dir;
  const RunResult r = dir.run("", "-h");
  EXPECT_EQ(r.status, 0);
  // The long form's output is the reference, so the text of the help can change without touching
  // this test.
  EXPECT_EQ(r.out, dir.run("", "--help").out);
  EXPECT_TRUE(dir.entries().empty());
}
