// Reading the parameter file, refusing unusable values, derived constants
// and the parameter summary.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "models/model.hpp"
#include "setup/variables.hpp"

using namespace dendrite;

namespace {

// One value a line, in the order dx, dt, file_skip, tmax, nx, ny, lambda, omega, epsilon_4, rad,
// partition. nx and ny differ, so exchanging them would show.
const char* kExample = "0.8\n0.008\n50\n100\n40\n30\n3.0\n0.55\n0.02\n8\n0.15\n";

// Gives the message of the RunError, or the word accepted when nothing is thrown, so that one
// string comparison covers both outcomes. Other exceptions pass through and fail the test.
std::string error_of_parse(const std::string& text) {
  try {
    parse_parameters(text);
  } catch (const RunError& e) {
    return e.what();
  }
  return "accepted";
}

// Takes the model because the largest grid depends on it: the same Params can be refused for one
// model and accepted for another.
std::string error_of_check(const Params& p, Model model = Model::specified) {
  try {
    check_parameters(p, model);
  } catch (const RunError& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

TEST(Parameters, ReadInFileOrder) {
  const Params p = parse_parameters(kExample);
  EXPECT_EQ(p.dx, 0.8);
  EXPECT_EQ(p.dt, 0.008);
  EXPECT_EQ(p.file_skip, 50);
  EXPECT_EQ(p.tmax, 100);
  EXPECT_EQ(p.nx, 40);
  EXPECT_EQ(p.ny, 30);
  EXPECT_EQ(p.lambda, 3.0);
  EXPECT_EQ(p.omega, 0.55);
  EXPECT_EQ(p.epsilon_4, 0.02);
  EXPECT_EQ(p.rad, 8);
  EXPECT_EQ(p.partition, 0.15);
  // line holds, for each parameter, the line it was read from, counted from 1; check_parameters
  // needs it to name the line of a refused value.
  EXPECT_EQ(p.line[10], 11);
}

// The extra line of the first variant is left alone because the eleven values are complete before
// it. The first, fourth and last parameters are compared, which would show a blank line or a
// carriage return shifting the values.
TEST(Parameters, CommentsBlankLinesCrLfAndExtraLinesReadTheSame) {
  const Params plain = parse_parameters(kExample);
  const char* variants[] = {
      "0.8 grid spacing\n0.008 time step\n50 skip\n100\n40\n30\n3.0\n0.55\n0.02\n8\n0.15 k\nextra line\n",
      "\n0.8\n\n0.008\n50\n100\n40\n30\n3.0\n0.55\n0.02\n8\n0.15",
      "0.8\r\n0.008\r\n50\r\n100\r\n40\r\n30\r\n3.0\r\n0.55\r\n0.02\r\n8\r\n0.15\r\n",
  };
  for (const char* text : variants) {
    const Params p = parse_parameters(text);
    EXPECT_EQ(p.dx, plain.dx);
    EXPECT_EQ(p.tmax, plain.tmax);
    EXPECT_EQ(p.partition, plain.partition);
  }
}

TEST(Parameters, NullValueLeavesZero) {
  const Params p = parse_parameters("0.8\n0.008\n50\n100\n40\n30\n,\n0.55\n0.02\n8\n0.15\n");
  EXPECT_EQ(p.lambda, 0.0);
}

TEST(Parameters, FailuresNameFileLineParameterAndFault) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"0.8\n0.008\n50\n100.0\n", "input: line 4 (tmax, value 4 of 11): bad integer \"100.0\""},
      {"0.8\n0.008\n50\n100\n40\n30\n3.0\n0.55\n0.02\n8\n", "input: line 11 (partition, value 11 of 11): end of file"},
      {"0.8\n0.0x8\n", "input: line 2 (dt, value 2 of 11): bad real number \"0.0x8\""},
      {"0.8\n0.008\n9999999999\n", "input: line 3 (file_skip, value 3 of 11): integer overflow"},
      {"0*0.8\n", "input: line 1 (dx, value 1 of 11): bad repeat count"},
  };
  for (const auto& c : cases)
    EXPECT_NE(error_of_parse(c.text).find(c.expected), std::string::npos) << error_of_parse(c.text);
}

// Each case changes one field of an accepted set, so the refusal can only come from that field.
// The lines in the messages are those of kExample, since the copy keeps the line numbers of the
// parsed file. An epsilon_4 of 1/3 makes a_s = 1 - 3 epsilon_4 zero, and derive_constants divides
// by a_s.
TEST(Parameters, RefusesValuesTheRunCannotUse) {
  const Params good = parse_parameters(kExample);
  EXPECT_EQ(error_of_check(good), "accepted");
  const struct {
    // A lambda without captures converts to this plain function pointer, so the cases can stand in
    // a simple array.
    void (*mutate)(Params&);
    const char* expected;
  } cases[] = {
      {[](Params& p) { p.nx = 1200; },
       "One of the system dimensions exceeds array dimensions\ninput: line 5 (nx): refused value 1200"},
      {[](Params& p) { p.ny = 1200; }, "One of the system dimensions exceeds array dimensions\ninput: line 6 (ny)"},
      {[](Params& p) { p.nx = 1; }, "input: line 5 (nx): refused value 1"},
      {[](Params& p) { p.ny = -3; }, "input: line 6 (ny): refused value -3"},
      {[](Params& p) { p.file_skip = 0; }, "input: line 3 (file_skip): refused value 0"},
      {[](Params& p) { p.dx = 0; }, "input: line 1 (dx): refused value 0."},
      {[](Params& p) { p.partition = 1; }, "input: line 11 (partition): refused value 1."},
      {[](Params& p) { p.epsilon_4 = 1.0 / 3.0; }, "input: line 9 (epsilon_4): refused value 0.3333333333333333"},
  };
  for (const auto& c : cases) {
    Params p = good;
    c.mutate(p);
    // rfind from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(error_of_check(p).rfind(c.expected, 0), 0u) << error_of_check(p);
  }
  // The quantitative model takes larger grids, and names the memory that a
  // grid beyond its limit would need.
  Params large = good;
  // One cell beyond the specified model's limit in x and exactly at the quantitative model's limit
  // in y, so both bounds are tried in one accepted grid.
  large.nx = kMaxInterior + 1;
  large.ny = kMaxQuantitativeInterior;
  EXPECT_EQ(error_of_check(large, Model::anti_trapping_tau_eu), "accepted");
  large.nx = kMaxQuantitativeInterior + 1;
  EXPECT_EQ(error_of_check(large, Model::anti_trapping_constant_tau),
            "One of the system dimensions exceeds array dimensions\ninput: line 5 (nx): refused value 8191: more than "
            "8190 cells do not fit the grid of the quantitative model (8191 x 8190 cells would need about 5.9 GB of "
            "memory)");
  // Values at the edge of what is accepted: 1199 cells is one less than the refused 1200, and
  // 0.3333 falls just short of the refused 1/3. Negative tmax, rad and file_skip and a zero dt
  // pass this check as well.
  Params edge = good;
  edge.nx = edge.ny = 1199;
  edge.tmax = -5;
  edge.rad = -2;
  edge.file_skip = -3;
  edge.dt = 0;
  edge.epsilon_4 = 0.3333;
  EXPECT_EQ(error_of_check(edge), "accepted");
}

// EXPECT_EQ asks for the exact double, so the expressions repeat the order of operations in
// derive_constants. An algebraically equal form can differ in the last bit and would fail here.
TEST(DerivedConstants, UseSinglePrecisionFactorAndStatedGrouping) {
  Params p = parse_parameters(kExample);
  const Derived d = derive_constants(p, Model::specified);
  EXPECT_EQ(d.dx2_in, 1.0 / (0.8 * 0.8));
  EXPECT_EQ(d.dx_in, 1.0 / 0.8);
  // The factor is 0.6267 rounded to single precision and widened again, not the double nearest to
  // 0.6267.
  EXPECT_EQ(d.d_bar, 3.0 * 0.6266999840736389);
  // For epsilon_4 = 0.02 this is 0.94; epsilon is then 0.08 / 0.94, about 0.085, and a_12 comes to
  // about 0.32.
  EXPECT_EQ(d.a_s, 0.02 * -3.0 + 1.0);
  EXPECT_EQ(d.epsilon, (0.02 * 4.0) / d.a_s);
  EXPECT_EQ(d.a_12, (d.a_s * 4.0) * d.epsilon);
}

// omega is printed under the label DELTA; rad and partition do not appear. dt and dx have fields 6
// wide, the other reals 8, and integers 6, each with its own blanks around the equals sign.
TEST(Summary, MatchesExactLayout) {
  const std::string rule = " _________________________________\n";
  EXPECT_EQ(parameter_summary(parse_parameters(kExample)), " Global data:\n" + rule +
                                                               " DELTA=  0.5500\n"
                                                               " epsilon_4=  0.0200\n"
                                                               " lambda=  3.0000\n"
                                                               " dt =0.0080\n"
                                                               " dx = 0.8000\n"
                                                               " tmax=   100\n"
                                                               " file_skip=    50\n"
                                                               " Nx=    40\n"
                                                               " Ny=    30\n" +
                                                               rule);
}

// With 4 decimals, 1000 and -123.45 need 9 characters in a field of 8, and 12.5 needs 7 in a field
// of 6. -0.5 still fits by dropping its zero, and -0.00001 rounds to zero but keeps the minus.
TEST(Summary, FieldsOverflowToAsterisks) {
  const std::string s =
      parameter_summary(parse_parameters("12.5\n-0.5\n-3\n1000000\n40\n30\n-123.45\n1000\n-0.00001\n8\n0.15\n"));
  EXPECT_NE(s.find(" DELTA=********\n"), std::string::npos);
  EXPECT_NE(s.find(" epsilon_4= -0.0000\n"), std::string::npos);
  EXPECT_NE(s.find(" lambda=********\n"), std::string::npos);
  EXPECT_NE(s.find(" dt =-.5000\n"), std::string::npos);
  EXPECT_NE(s.find(" dx = ******\n"), std::string::npos);
  EXPECT_NE(s.find(" tmax=******\n"), std::string::npos);
  EXPECT_NE(s.find(" file_skip=    -3\n"), std::string::npos);
}

namespace {

// A parameter file as people write them: a blank first line, comments after
// the values, a null value (rad), a repeat count (lambda), a value ended by a
// slash (omega), tabs and a CR LF line.
const char* kCommentedFile =
    "\n"
    "0.8   dx: grid spacing\n"
    "  0.05\tdt\n"
    "3000  file_skip\r\n"
    "\n"
    "30000 tmax\n"
    "400   nx\n"
    "400   ny\n"
    "1*2.0 lambda\n"
    "0.6/  omega\n"
    "0.05  epsilon_4\n"
    ",     rad: null, stays 0\n"
    "0.15  partition\n"
    "trailing notes\n";

// std::getline removes the line feed but leaves a carriage return, so a changed CR LF ending still
// shows as a difference.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Applies one setting to kCommentedFile and gives the refusal, dropping the new text when there is
// none.
std::string error_of_setting(const std::string& name, const std::string& value) {
  try {
    with_values(kCommentedFile, {{name, value}});
  } catch (const RunError& e) {
    return e.what();
  }
  return "accepted";
}

}  // namespace

// Each parameter set on its own lands on the line a run reads it from; every
// other line, and the rest of its own line, stays as it was.
TEST(NewValues, LandWhereTheRunReadsThemAndKeepEverythingElse) {
  const struct {
    const char* name;
    const char* value;
    // What the file should hold afterwards: a value is written in its normal form, so 8D-3 becomes
    // 0.008 and +100 loses its sign.
    const char* written;
  } cases[] = {
      {"dx", "0.4", "0.4"},       {"dt", "8D-3", "0.008"},     {"file_skip", "50", "50"},
      {"tmax", "+100", "100"},    {"nx", "64", "64"},          {"ny", "32", "32"},
      {"lambda", "3.19", "3.19"}, {"omega", "0.55", "0.55"},   {"epsilon_4", "2E-2", "0.02"},
      {"rad", "5", "5"},          {"partition", "0.3", "0.3"},
  };
  const Params base = parse_parameters(kCommentedFile);
  const auto base_lines = lines_of(kCommentedFile);
  for (const auto& c : cases) {
    const std::string out = with_values(kCommentedFile, {{c.name, c.value}});
    const Params p = parse_parameters(out);
    // Dereferenced without a check, as each name in the table is one of the eleven parameters.
    const std::size_t index = *find_parameter(c.name);
    // Parses the setting and writes it out again, so that values are compared and not spellings:
    // 2E-2 and 0.02 give the same text.
    const std::string value = kParameters[index].is_integer() ? std::to_string(parse_integer_item(c.value))
                                                              : free_real(parse_real_item(c.value));
    for (std::size_t k = 0; k < kParameters.size(); ++k)
      EXPECT_EQ(parameter_value_text(p, kParameters[k]),
                k == index ? value : parameter_value_text(base, kParameters[k]))
          << c.name << " -> " << kParameters[k].name;
    const auto lines = lines_of(out);
    // Must stop the test on a mismatch, since the loop uses the same index for both lists.
    ASSERT_EQ(lines.size(), base_lines.size()) << c.name;
    for (std::size_t l = 0; l < lines.size(); ++l) {
      if (static_cast<int>(l) + 1 != base.line[index]) {
        EXPECT_EQ(lines[l], base_lines[l]) << c.name;
        continue;
      }
      const std::string& old = base_lines[l];
      // The old item runs from the first character that is not a blank to the next blank, tab,
      // comma or slash, so 1*2.0 is replaced whole, repeat count included. The line for rad starts
      // with its comma, so the item is empty and 5 goes in front of the comma.
      const std::size_t item = old.find_first_not_of(" \t"), end = old.find_first_of(" \t,/", item);
      EXPECT_EQ(lines[l], old.substr(0, item) + c.written + old.substr(end)) << c.name;
    }
  }
}

// Exact equality shows that the written text loses nothing, even at 1e-300. rad was null in the
// file and dx is not set, so one gains a value and the other keeps its own.
TEST(NewValues, SeveralAtOnceAndExactReals) {
  const std::string out = with_values(kCommentedFile, {{"dt", "0.1"}, {"lambda", "1e-300"}, {"rad", "7"}});
  const Params p = parse_parameters(out);
  EXPECT_EQ(p.dt, 0.1);
  EXPECT_EQ(p.lambda, 1e-300);
  EXPECT_EQ(p.rad, 7);
  EXPECT_EQ(p.dx, 0.8);
}

// A setting must be a single item: the separators, trailing text and repeat counts that a file may
// hold are refused. The last two cases read well and fail only the checks on the values, so
// with_values applies those too, and their message names the input line instead of the setting.
TEST(NewValues, RefusedWithTheSettingNamed) {
  const struct {
    const char *name, *value, *expected;
  } cases[] = {
      {"dy", "1", "--set dy=1: no parameter of that name (the parameters are dx, dt, file_skip"},
      {"nx", "1.5", "--set nx=1.5: bad integer"},
      {"dt", "abc", "--set dt=abc: bad real number"},
      {"dt", "0.1,0.2", "--set dt=0.1,0.2: bad real number"},
      {"dt", "0.1 0.2", "--set dt=0.1 0.2: bad real number"},
      {"dt", "3*0.1", "--set dt=3*0.1: bad real number"},
      {"nx", "1200", "One of the system dimensions exceeds array dimensions"},
      {"partition", "1", "input: line 13 (partition): refused value 1."},
  };
  for (const auto& c : cases) {
    const std::string error = error_of_setting(c.name, c.value);
    EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
  }
}
