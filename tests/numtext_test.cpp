// Number text forms: the free input reader and the four output forms.
#include "numtext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace dendrite;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

ReadFault fault_of_real(std::string_view item) {
  try {
    parse_real_item(item);
  } catch (const ReadError& e) {
    return e.fault;
  }
  ADD_FAILURE() << "accepted " << item;
  return ReadFault::end_of_file;
}

ReadFault fault_of_integer(std::string_view item) {
  try {
    parse_integer_item(item);
  } catch (const ReadError& e) {
    return e.fault;
  }
  ADD_FAILURE() << "accepted " << item;
  return ReadFault::end_of_file;
}

}  // namespace

TEST(ExponentField, MatchesReferenceTable) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {1.0, " 0.1000000000000000E+01"},
      {-1.0, "-0.1000000000000000E+01"},
      {0.45, " 0.4500000000000000E+00"},
      {0.0, " 0.0000000000000000E+00"},
      {-0.0, "-0.0000000000000000E+00"},
      {1.0e-5, " 0.1000000000000000E-04"},
      {2.0 / 3.0, " 0.6666666666666666E+00"},
      {1.0e100, " 0.1000000000000000+101"},
      {1.0e-100, " 0.1000000000000000E-99"},
      {1.0e-101, " 0.1000000000000000-100"},
      {1234567890123456.5, " 0.1234567890123456E+16"},
      {1234567890123457.5, " 0.1234567890123458E+16"},
      {9.999999999999999e22, " 0.9999999999999999E+23"},
      {5e-324, " 0.4940656458412465-323"},
      {-1.7976931348623157e308, "-0.1797693134862316+309"},
      {kNaN, "                    NaN"},
      {kInf, "                   +Inf"},
      {-kInf, "                   -Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(exponent_field(c.x, 23, 16), c.text) << c.x;
}

TEST(ExponentField, NarrowFieldsDropLeadingZeroThenUseAsterisks) {
  EXPECT_EQ(exponent_field(-0.5, 10, 4), "-.5000E+00");  // 11 wide: one too long
  EXPECT_EQ(exponent_field(-0.5, 9, 4), "*********");
  EXPECT_EQ(exponent_field(0.5, 10, 4), "0.5000E+00");
}

TEST(FixedField, MatchesReferenceTable) {
  const struct {
    double x;
    int w;
    const char* text;
  } cases[] = {
      {0.8, 6, "0.8000"},     {0.008, 6, "0.0080"},    {0.55, 8, "  0.5500"},  {12.3456, 8, " 12.3456"},
      {-99.9999, 8, "-99.9999"}, {-0.5, 8, " -0.5000"}, {9.99996, 8, " 10.0000"}, {9.99996, 6, "******"},
      {999.99996, 8, "********"}, {-0.00001, 8, " -0.0000"}, {-0.5, 6, "-.5000"}, {-0.0, 6, "-.0000"},
      {0.03125, 8, "  0.0312"}, {0.09375, 8, "  0.0938"}, {-1.5, 6, "******"},   {-0.0, 5, ".0000"},
      {kNaN, 8, "     NaN"},  {kInf, 8, "    +Inf"},   {-kInf, 6, "  -Inf"},    {kInf, 3, "Inf"},
      {-kInf, 3, "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_field(c.x, c.w, 4), c.text) << c.x << " in width " << c.w;
}

TEST(IntegerField, RightJustifiesOrFillsWithAsterisks) {
  EXPECT_EQ(integer_field(0, 6), "     0");
  EXPECT_EQ(integer_field(5000, 6), "  5000");
  EXPECT_EQ(integer_field(-7, 6), "    -7");
  EXPECT_EQ(integer_field(999999, 6), "999999");
  EXPECT_EQ(integer_field(-99999, 6), "-99999");
  EXPECT_EQ(integer_field(1000000, 6), "******");
  EXPECT_EQ(integer_field(-100000, 6), "******");
}

TEST(FreeReal, MatchesReferenceTable) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.0, "0."},
      {-0.0, "-0."},
      {1.0, "1."},
      {12.0, "12."},
      {100.0, "100."},
      {1234567.0, "1234567."},
      {12345678.0, "1.2345678E+7"},
      {1.0e7, "1.E+7"},
      {1.0e22, "1.E+22"},
      {37.5, "37.5"},
      {1234.5678, "1234.5678"},
      {0.5, "0.5"},
      {0.008, "0.008"},
      {1.0e-6, "0.000001"},
      {1.0e-7, "1.E-7"},
      {1.5e-7, "1.5E-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {5e-324, "5.E-324"},
      {1125899906842624.25, "1.1258999068426243E+15"},
      {kNaN, "NaN"},
      {-kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(free_real(c.x), c.text) << c.x;
}

TEST(FreeReal, ReadsBackExactly) {
  std::mt19937_64 gen(7);
  for (int k = 0; k < 20000; ++k) {
    const std::uint64_t bits = gen();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    std::string text = free_real(x);
    if (text.back() == '.') text.pop_back();
    EXPECT_TRUE(same_bits(parse_real_item(text), x)) << text;
  }
}

TEST(ListRecord, LeadsWithBlankAndSeparatesItems) {
  EXPECT_EQ(list_record({std::string_view("Global data:")}), " Global data:\n");
  EXPECT_EQ(list_record({0.008, 37.5}), " 0.008 37.5\n");
  EXPECT_EQ(list_record({0.0, kNaN}), " 0. NaN\n");
}

TEST(RealItem, AcceptsEveryWrittenForm) {
  const struct {
    const char* item;
    double value;
  } cases[] = {
      {"5", 5.0},       {"5.", 5.0},         {".5", 0.5},         {"0.55", 0.55},      {"-2.5", -2.5},
      {"+3", 3.0},      {"2D2", 200.0},      {"2d-2", 0.02},      {"1.5-3", 0.0015},   {"2+2", 200.0},
      {"1E5", 1e5},     {"1e+005", 1e5},     {"0.8", 0.8},        {"1e400", kInf},     {"-1e400", -kInf},
      {"inf", kInf},    {"-Infinity", -kInf}, {"1e-400", 0.0},    {"4.9e-324", 5e-324}, {"1e9999999999999", kInf},
      {"0.1e-99999999999", 0.0}, {"1000000000000000000000000000000e-330", 1e-300},
  };
  for (const auto& c : cases) EXPECT_TRUE(same_bits(parse_real_item(c.item), c.value)) << c.item;
  EXPECT_TRUE(std::signbit(parse_real_item("-0")));
  EXPECT_TRUE(std::signbit(parse_real_item("-1e-400")));
  EXPECT_TRUE(std::isnan(parse_real_item("NaN")));
  EXPECT_TRUE(std::isnan(parse_real_item("-nan(7fF)")));
  // Correct rounding of a decimal exactly halfway between two doubles.
  EXPECT_TRUE(same_bits(parse_real_item("9007199254740993"), 9007199254740992.0));
  EXPECT_TRUE(same_bits(parse_real_item("9007199254740995"), 9007199254740996.0));
}

TEST(RealItem, RefusesMalformedItems) {
  for (const char* item : {"0.8e", "0.8dx", "1.2.3", "abc", "1x", "--1", "+-1", "1e+", "1e5.0", "INFX", "NA",
                           "nan(12", "nan(xyz)", ".", "-", "+."})
    EXPECT_EQ(fault_of_real(item), ReadFault::bad_real) << item;
}

TEST(IntegerItem, AcceptsSignedDigitsOnly) {
  EXPECT_EQ(parse_integer_item("100"), 100);
  EXPECT_EQ(parse_integer_item("-7"), -7);
  EXPECT_EQ(parse_integer_item("+0012"), 12);
  EXPECT_EQ(parse_integer_item("2147483647"), 2147483647);
  EXPECT_EQ(parse_integer_item("-2147483647"), -2147483647);
  for (const char* item : {"5.", "1e4", "100.0", "12a", "", "-", "0x10"})
    EXPECT_EQ(fault_of_integer(item), ReadFault::bad_integer) << item;
  for (const char* item : {"2147483648", "-2147483648", "99999999999999999999"})
    EXPECT_EQ(fault_of_integer(item), ReadFault::integer_overflow) << item;
}

TEST(FreeInputReader, ReadsOneValuePerRecord) {
  FreeInputReader r("\n  \t\n0.8 grid spacing\r\n5, 6\n  7/ eight\n0.8, 0.9\n2*3\n");
  double x = -1;
  int n = -1;
  EXPECT_EQ(r.read_real(x), 3);
  EXPECT_EQ(x, 0.8);
  EXPECT_EQ(r.read_integer(n), 4);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(r.read_integer(n), 5);
  EXPECT_EQ(n, 7);
  r.read_real(x);
  EXPECT_EQ(x, 0.8);
  r.read_integer(n);
  EXPECT_EQ(n, 3);
}

TEST(FreeInputReader, NullValuesLeaveTheTargetUnchanged) {
  FreeInputReader r(",\n/\n3*\n4*, 9\n");
  int n = 42;
  for (int k = 0; k < 4; ++k) {
    r.read_integer(n);
    EXPECT_EQ(n, 42);
  }
}

TEST(FreeInputReader, LastLineWithoutLineFeedIsARecord) {
  FreeInputReader r("1\n2");
  int a = 0, b = 0;
  r.read_integer(a);
  r.read_integer(b);
  EXPECT_EQ(b, 2);
  try {
    r.read_integer(a);
    FAIL() << "read past the end";
  } catch (const ReadError& e) {
    EXPECT_EQ(e.fault, ReadFault::end_of_file);
  }
}

TEST(FreeInputReader, ReportsFaultAndLine) {
  const struct {
    const char* text;
    ReadFault fault;
    int line;
  } cases[] = {
      {"", ReadFault::end_of_file, 1},
      {"\n\n", ReadFault::end_of_file, 3},
      {"\n\n5.\n", ReadFault::bad_integer, 3},
      {"3000000000\n", ReadFault::integer_overflow, 1},
      {"0*5\n", ReadFault::bad_repeat_count, 1},
      {"200000001*5\n", ReadFault::bad_repeat_count, 1},
      {"x*5\n", ReadFault::bad_integer, 1},
  };
  for (const auto& c : cases) {
    FreeInputReader r(c.text);
    int n = 0;
    try {
      r.read_integer(n);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const ReadError& e) {
      EXPECT_EQ(e.fault, c.fault) << c.text;
      EXPECT_EQ(e.line, c.line) << c.text;
    }
  }
  FreeInputReader r("200000000*5\n");
  int n = 0;
  r.read_integer(n);
  EXPECT_EQ(n, 5);
}

// Random and mutated parameter files must only ever read or fail cleanly.
TEST(FreeInputReader, SurvivesRandomAndMutatedInput) {
  const std::string base = "0.8\n0.01\n50\n100\n40\n40\n3.0\n0.55\n0.02\n8\n0.15\n";
  const std::string alphabet = "0123456789.+-eEdD*,/ \t\r\nInfNaN()x";
  std::mt19937 gen(12345);
  for (int trial = 0; trial < 4000; ++trial) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(gen() % 8);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : gen() % (text.size() + 1);
      const char ch = alphabet[gen() % alphabet.size()];
      switch (gen() % 3) {
        case 0: text.insert(at, 1, ch); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = ch; break;
      }
    }
    if (trial % 4 == 0) text.resize(gen() % (text.size() + 1));
    FreeInputReader r(text);
    try {
      for (int k = 0; k < 11; ++k) {
        double x = 0;
        int n = 0;
        if (k % 2 == 0) r.read_real(x); else r.read_integer(n);
      }
    } catch (const ReadError&) {
    }
  }
}
