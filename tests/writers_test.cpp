// Snapshot and profile writers, step digits and output files.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "io/files.hpp"
#include "temp_run_dir.hpp"
#include "io/snapshots.hpp"

using namespace dendrite;
using testing_support::RunDir;

namespace {

// Runs the body with the current directory set to a fresh temporary one.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saved first, because the relative file names in the tests resolve against the current
    // directory, which the next line changes for the whole process.
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // Runs before the fixture's members are destroyed, so the process has already left the temporary
  // directory when dir_ goes away.
  void TearDown() override { std::filesystem::current_path(old_); }
  RunDir dir_;
  std::filesystem::path old_;
};

// Returns only lines ended by a newline; a trailing piece without one is dropped, so "a\nb" gives
// just "a". A size check on the result therefore counts terminated lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

}  // namespace

TEST(StepDigits, CountAndDigits) {
  // The ten-digit inputs still expect nine characters, the size of the arrays that the tests below
  // pass to chari: 1000000000 gives "100000000".
  const struct {
    int n;
    const char* digits;
  } cases[] = {{1, "1"},
               {7, "7"},
               {9, "9"},
               {10, "10"},
               {500, "500"},
               {12000, "12000"},
               {999999999, "999999999"},
               {1000000000, "100000000"},
               {1000000001, "100000000"},
               {2147483647, "214748368"}};
  for (const auto& c : cases) EXPECT_EQ(step_digits(c.n), c.digits) << c.n;
}

TEST(StepDigits, IgnoresNonPositive) {
  std::array<char, 9> text;
  text.fill('x');
  // 42 and the 'x' fill are marker values: a step of 0 must leave both the count and the text as
  // they were.
  int count = 42;
  chari(0, text, count);
  EXPECT_EQ(count, 42);
  EXPECT_EQ(text[0], 'x');
}

TEST(StepDigits, LeavesTextBeyondTheCount) {
  std::array<char, 9> text;
  text.fill('x');
  int count = 42;
  chari(37, text, count);
  EXPECT_EQ(count, 2);
  // The array has no terminating null, so the length is given explicitly. Only the first two
  // characters change for 37, and a caller must rely on the count to know where the digits end.
  EXPECT_EQ(std::string(text.data(), 9), "37xxxxxxx");
}

TEST_F(InTempDir, SnapshotListsCellsWithJFastest) {
  Grid a, b;
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j) {
      // Each value encodes its indices, so a line reveals its cell: a(2, 1) is 21 and b(2, 1) is
      // -0.21.
      a(i, j) = 10 * i + j;
      b(i, j) = -(10 * i + j) / 100.0;
    }
  OutputFile out("snap", OutputFile::Mode::staged);
  print_2dfields(a, b, 2, 3, out);
  out.close();
  const auto lines = lines_of(dir_.read("snap"));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], " 0.1100000000000000E+02 -0.1100000000000000E+00");
  EXPECT_EQ(lines[1].substr(0, 23), " 0.1200000000000000E+02");
  EXPECT_EQ(lines[3].substr(0, 23), " 0.2100000000000000E+02");
  EXPECT_EQ(lines[5], " 0.2300000000000000E+02 -0.2300000000000000E+00");
}

TEST_F(InTempDir, ProfileStartsAtTheOrigin) {
  Grid c;
  c(0, 1) = 99.0;  // ghost cell: not written
  c(1, 1) = 0.5;
  c(2, 1) = 0.25;
  c(3, 1) = 1.0;
  OutputFile out("prof", OutputFile::Mode::staged);
  // The position column is (i - 1) times the spacing, so i = 3 gives 2 * 0.8 = 1.6.
  print_1dfield(c.row(1), 3, 0.8, out);
  out.close();
  const auto lines = lines_of(dir_.read("prof"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], " 0.0000000000000000E+00  0.5000000000000000E+00");
  EXPECT_EQ(lines[1], " 0.8000000000000000E+00  0.2500000000000000E+00");
  EXPECT_EQ(lines[2], " 0.1600000000000000E+01  0.1000000000000000E+01");
}

TEST_F(InTempDir, EmptyCountsWriteEmptyFiles) {
  Grid a;
  OutputFile out("empty", OutputFile::Mode::staged);
  print_2dfields(a, a, 0, 5, out);
  print_1dfield(a.row(1), -1, 1.0, out);
  out.close();
  EXPECT_TRUE(dir_.exists("empty"));
  EXPECT_EQ(dir_.read("empty"), "");
}

TEST_F(InTempDir, StagedFileAppearsOnlyWhenClosed) {
  for (const auto mode : {OutputFile::Mode::staged, OutputFile::Mode::durable}) {
    dir_.write("snap", "old content of a longer earlier run\n");
    {
      OutputFile out("snap", mode);
      out.write("new\n");
      // Until close, a reader still sees the whole earlier file, even after a write.
      EXPECT_EQ(dir_.read("snap"), "old content of a longer earlier run\n");
      out.close();
    }
    EXPECT_EQ(dir_.read("snap"), "new\n");
    {
      OutputFile abandoned("other", mode);
      abandoned.write("partial\n");
    }
    // Destroying an unclosed file discards it: neither "other" nor a temporary file may remain in
    // the directory.
    EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"snap"}));
  }
}

// The one reader of the program's files reads no further than its caller
// asks, and refuses a file beyond its limit before holding more of it.
TEST_F(InTempDir, ReaderStopsWhereItsCallerHasEnough) {
  dir_.write("big", std::string(300000, 'x'));
  std::size_t blocks = 0, bytes = 0;
  read_blocks("big", [&](std::string_view block) {
    ++blocks;
    bytes += block.size();
    // Returning false ends the reading, so one block smaller than the file is all that arrives.
    return false;
  });
  EXPECT_EQ(blocks, 1u);
  EXPECT_LT(bytes, 300000u);
  EXPECT_EQ(read_whole_file("big").size(), 300000u);
  // The limit is inclusive: 300000 bytes pass here, while a limit of 299999 fails below.
  EXPECT_EQ(read_whole_file("big", 300000).size(), 300000u);
  const auto error_of = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const RunError& e) {
      return std::string(e.what());
    }
    // Returned when nothing was thrown, so a missing error shows up as a plain text mismatch.
    return std::string("read");
  };
  EXPECT_EQ(error_of([] { read_whole_file("big", 299999); }), "big: larger than 299999 bytes");
  EXPECT_EQ(error_of([] { read_whole_file("none", 10, " (a hint)"); }),
            "none: cannot open: No such file or directory (a hint)");
}

TEST_F(InTempDir, DirectFileIsEmptiedWhenOpened) {
  dir_.write("hist", "stale line\n");
  OutputFile out("hist", OutputFile::Mode::direct);
  out.close();
  EXPECT_EQ(dir_.read("hist"), "");
}

TEST_F(InTempDir, FailuresNameTheFileAndTheReason) {
  // On Linux this device refuses every write with "no space left", which gives a repeatable
  // failure. The write stands outside the try block, so the error has to surface at the flush.
  OutputFile out("/dev/full", OutputFile::Mode::append);
  out.write("x\n");
  try {
    out.flush();
    FAIL() << "write to a full device succeeded";
  } catch (const RunError& e) {
    EXPECT_STREQ(e.what(), "/dev/full: cannot write: No space left on device");
  }
  std::filesystem::create_directory("out_5");
  try {
    OutputFile blocked("out_5", OutputFile::Mode::staged);
    blocked.close();
    FAIL() << "replaced a directory";
  } catch (const RunError& e) {
    // Checks only that the message starts with this text, since the system's reason follows it.
    EXPECT_EQ(std::string(e.what()).rfind("out_5: cannot move into place: ", 0), 0u) << e.what();
  }
  // The failed move must also clean up the temporary file; blocked is already destroyed by this
  // point.
  EXPECT_FALSE(dir_.exists(".out_5.partial"));
}
