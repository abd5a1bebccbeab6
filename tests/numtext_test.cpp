// Number text forms: the free input reader and the four output forms.
#include "io/numtext.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace dendrite;

namespace {

const double kInf = std::numeric_limits<double>::infinity();
// NaN compares unequal to itself, so tests look at the printed text or at std::isnan instead of
// using EXPECT_EQ on the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Compares the stored bytes, so 0.0 and -0.0 differ here although == calls them equal. The
// round-trip and table tests need this to notice a lost sign of zero.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Turns the thrown ReadError into its fault so that a test can compare it. ADD_FAILURE marks the
// test as failed but does not leave the function, so a value has to be returned; end_of_file is
// one that fault_named never yields, so it cannot match a table row by accident.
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

// Width 23 is exactly the sign, the zero, the point, 16 digits and four exponent characters. The
// mantissa lies below 1, so 1.0 reads 0.1 with E+01. A three-digit exponent takes the place of the
// letter E, as 1.0e100 does with +101, which keeps the width. The two ties near 1.2e15 go to the
// even digit: 456.5 ends in 456 and 457.5 in 458.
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

// The digits and decimal exponent that an exponent field shows, and those
// that std::to_chars gives for the same value and count of digits: the
// field's digits come from exact integer arithmetic where that fits, and
// must agree with the correctly rounded conversion (ties to even) everywhere.
struct ShownDigits {
  std::string digits;
  // The power of ten of the first digit, as in scientific notation: 0.45 has the digits 45 and the
  // exponent -1.
  int exponent;
  bool operator==(const ShownDigits&) const = default;
  // gtest prints a value through operator<< when there is one, so a mismatch shows digits and
  // exponent instead of raw bytes.
  friend std::ostream& operator<<(std::ostream& out, const ShownDigits& s) {
    return out << s.digits << " e" << s.exponent;
  }
};

// The width d + 8 is one more than the longest form needs, so no leading zero is dropped and no
// asterisks appear for finite values. With d = 2, 0.45 gives the digits 45 and the exponent 0,
// returned as -1 because the field puts the point before the first digit.
ShownDigits shown_by_field(double x, int d) {
  const std::string text = exponent_field(x, d + 8, d);
  const std::size_t point = text.find('.');
  // Searching from the point keeps a minus in front of the number from being taken for the
  // exponent's sign. The search stops at E, or at the sign itself when three exponent digits have
  // pushed the letter out.
  const std::size_t mark = text.find_first_of("E+-", point);
  const std::size_t sign = text[mark] == 'E' ? mark + 1 : mark;
  int e = 0;
  // std::from_chars reads a minus but refuses a plus, so a plus is stepped over.
  std::from_chars(text.data() + sign + (text[sign] == '+' ? 1 : 0), text.data() + text.size(), e);
  return {text.substr(point + 1, mark - point - 1), e - 1};
}

// Scientific form with d - 1 decimals has d significant digits. The sign is dropped, since
// shown_by_field leaves it out as well.
ShownDigits shown_by_to_chars(double x, int d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific, d - 1);
  const std::string text(buf, r.ptr);
  const std::size_t mark = text.find('e');
  // With d = 1 there is no point, as in 5e-01, and so no further digits; otherwise they start at
  // index 2, behind the point.
  std::string digits = text.substr(0, 1) + (d > 1 ? text.substr(2, mark - 2) : "");
  int e = 0;
  std::from_chars(text.data() + mark + (text[mark + 1] == '+' ? 2 : 1), text.data() + text.size(), e);
  return {digits, e};
}

TEST(ExponentField, DigitsAreCorrectlyRoundedEverywhere) {
  std::vector<double> values;
  // The fixed seed repeats the same engine sequence on each run, so a failure can be reproduced.
  std::mt19937_64 random(20261216);
  std::uniform_real_distribution<double> log_scale(-9.0, 17.0);
  // Drawing the exponent spreads the values evenly over the decades from 1e-9 to 1e17; drawing the
  // value itself would put nearly all of them in the top decades.
  for (int n = 0; n < 20000; ++n) values.push_back(std::pow(10.0, log_scale(random)));
  for (int n = 0; n < 20000; ++n) {  // snapshot-like values: near +-1 and small differences from them
    // The upper 53 bits scaled by 2^-53 give a double in [0, 1) without rounding, as 53 bits fit
    // the significand.
    const double u = std::ldexp(static_cast<double>(random() >> 11), -53);
    values.insert(values.end(), {u, 1.0 - u * 1e-9, -1.0 + u * 1e-12, u * 1e-5});
  }
  for (int k = -9; k <= 17; ++k) {  // either side of every power of ten in and around the range
    const double ten = std::pow(10.0, k);
    double below = ten, above = ten;
    // Just below a power of ten, rounding to few digits carries through a row of nines and raises
    // the exponent, a step that is easily missed.
    for (int n = 0; n < 4; ++n) {
      below = std::nextafter(below, 0.0);
      above = std::nextafter(above, 1e300);
      values.insert(values.end(), {below, ten, above});
    }
  }
  // Exact ties: an integer of 8 or 15 digits and 1/2, 1/4 or 1/8 odd parts,
  // halfway between two values of 8, 15, 16 or 17 significant digits.
  for (const double integer : {12345678.0, 99999999.0, 123456789012345.0, 999999999999999.0})
    for (double n = integer; n < integer + 200; ++n)
      for (const double part : {0.5, 0.25, 0.75, 0.125, 0.375, 0.625, 0.875}) values.push_back(n + part);
  // 1125899906842624.5 lies just above 2^50, where neighbouring doubles are 0.25 apart. The last
  // two values are the smallest subnormal and the largest finite double.
  values.insert(values.end(), {0.99999999999999994, 0.1, 1.0 / 3.0, 1125899906842624.5, 1125899906842625.5,
                               0.100006103515625, 9.9999999999999995e-8, 1e-7, 1e15, 5e-324, 1.7976931348623157e308});
  for (const double v : values)
    for (const double x : {v, -v})
      for (const int d : {1, 2, 8, 15, 16, 17}) {
        // ASSERT stops at the first mismatch, since the loops make over a million comparisons;
        // hexfloat names the double exactly.
        ASSERT_EQ(shown_by_field(x, d), shown_by_to_chars(x, d)) << std::hexfloat << x << " with " << d << " digits";
      }
}

// Only the zero before the point may be given up. Without it -0.5 needs 10 characters, so width 9
// shows no digits at all, while the unsigned 0.5 fits width 10 with its zero.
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
      {0.8, 6, "0.8000"},         {0.008, 6, "0.0080"},      {0.55, 8, "  0.5500"},    {12.3456, 8, " 12.3456"},
      {-99.9999, 8, "-99.9999"},  {-0.5, 8, " -0.5000"},     {9.99996, 8, " 10.0000"}, {9.99996, 6, "******"},
      {999.99996, 8, "********"}, {-0.00001, 8, " -0.0000"}, {-0.5, 6, "-.5000"},      {-0.0, 6, "-.0000"},
      {0.03125, 8, "  0.0312"},   {0.09375, 8, "  0.0938"},  {-1.5, 6, "******"},      {-0.0, 5, ".0000"},
      {kNaN, 8, "     NaN"},      {kInf, 8, "    +Inf"},     {-kInf, 6, "  -Inf"},     {kInf, 3, "Inf"},
      {-kInf, 3, "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_field(c.x, c.w, 4), c.text) << c.x << " in width " << c.w;
}

// The minus counts towards the width, so a field of 6 holds values from -99999 to 999999.
TEST(IntegerField, RightJustifiesOrFillsWithAsterisks) {
  EXPECT_EQ(integer_field(0, 6), "     0");
  EXPECT_EQ(integer_field(5000, 6), "  5000");
  EXPECT_EQ(integer_field(-7, 6), "    -7");
  EXPECT_EQ(integer_field(999999, 6), "999999");
  EXPECT_EQ(integer_field(-99999, 6), "-99999");
  EXPECT_EQ(integer_field(1000000, 6), "******");
  EXPECT_EQ(integer_field(-100000, 6), "******");
}

// The digits are as few as read back to the same double, 17 of them for 0.1 + 0.2. Whole numbers
// keep a bare point. In this table the plain form reaches from 1.0e-6 to 1234567, while 1.0e-7 and
// 1.0e7 take an exponent.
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
    // Raw bit patterns reach all exponents about equally, subnormals included. About 1 in 2048 is
    // an infinity or a NaN and is passed over below.
    const std::uint64_t bits = gen();
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (!std::isfinite(x)) continue;
    std::string text = free_real(x);
    // Only a point at the very end goes, turning 12. into 12; the one in 1.E+7 stays and has to be
    // read.
    if (text.back() == '.') text.pop_back();
    EXPECT_TRUE(same_bits(parse_real_item(text), x)) << text;
  }
}

TEST(ListRecord, LeadsWithBlankAndSeparatesItems) {
  EXPECT_EQ(list_record({std::string_view("Global data:")}), " Global data:\n");
  EXPECT_EQ(list_record({0.008, 37.5}), " 0.008 37.5\n");
  EXPECT_EQ(list_record({0.0, kNaN}), " 0. NaN\n");
}

// One row of the shared table of number items: what the item reads as.
struct ItemCase {
  std::string kind;  // "real" or "integer"
  std::string item;
  std::string expected;  // a value (hexadecimal for reals) or a fault
};

// gtest finds PrintTo by argument-dependent lookup, so it must stay in the same namespace as
// ItemCase.
void PrintTo(const ItemCase& c, std::ostream* os) { *os << c.kind << " \"" << c.item << "\" -> " << c.expected; }

std::vector<ItemCase> item_table() {
  std::ifstream in(DENDRITE_TEST_DATA "/number_items.tsv");
  std::vector<ItemCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    ItemCase c;
    // Splitting at tabs keeps blanks inside an item, which >> would break apart. A column that is
    // absent stays an empty string.
    std::getline(fields, c.kind, '\t');
    std::getline(fields, c.item, '\t');
    std::getline(fields, c.expected, '\t');
    cases.push_back(c);
  }
  return cases;
}

// An empty result means that the column holds a value. A fault name added to the table must be
// added here too, or the row is read as a number.
std::optional<ReadFault> fault_named(std::string_view name) {
  if (name == "bad_real") return ReadFault::bad_real;
  if (name == "bad_integer") return ReadFault::bad_integer;
  if (name == "integer_overflow") return ReadFault::integer_overflow;
  return std::nullopt;
}

// A real written as in the table: hexadecimal, inf, -inf or nan.
double table_real(const std::string& text) {
  if (text == "nan") return kNaN;
  if (text == "inf") return kInf;
  if (text == "-inf") return -kInf;
  // The sign is set aside and put back by negation, so a written minus zero becomes -0.0, which
  // same_bits tells from 0.0.
  const bool negative = text[0] == '-';
  const std::string digits = text.substr(negative ? 3 : 2);  // after "0x" or "-0x"
  double value = 0;
  // With chars_format::hex the text must have no 0x; std::from_chars would stop after the 0.
  std::from_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::hex);
  return negative ? -value : value;
}

class ItemTable : public testing::TestWithParam<ItemCase> {};

TEST_P(ItemTable, ReadsAsTheTableSays) {
  const ItemCase& c = GetParam();
  if (const auto fault = fault_named(c.expected)) {
    EXPECT_EQ(c.kind == "real" ? fault_of_real(c.item) : fault_of_integer(c.item), *fault);
  } else if (c.kind == "integer") {
    EXPECT_EQ(parse_integer_item(c.item), std::stoi(c.expected));
  } else {
    const double expected = table_real(c.expected);
    const double value = parse_real_item(c.item);
    // The bits of a NaN are left open; every other result must match the table bit for bit.
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(value)) << value;
    else
      EXPECT_TRUE(same_bits(value, expected)) << value << " vs " << expected;
  }
}

INSTANTIATE_TEST_SUITE_P(NumberItems, ItemTable, testing::ValuesIn(item_table()),
                         [](const testing::TestParamInfo<ItemCase>& info) {
                           // Test names must be unique, and replacing characters can make two
                           // items alike: 1+2 and 1-2 both give 1_2. The index keeps them apart.
                           std::string name = info.param.kind + "_" + std::to_string(info.index) + "_";
                           for (char ch : info.param.item)
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(IntegerItem, EmptyItemIsBad) { EXPECT_EQ(fault_of_integer(""), ReadFault::bad_integer); }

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

// A comma, a slash, a repeat count with no value and a repeated null each use up their record. The
// 9 on the last line is a second value and is not taken in place of the null.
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
      {"", ReadFault::end_of_file, 1},           {"\n\n", ReadFault::end_of_file, 3},
      {"\n\n5.\n", ReadFault::bad_integer, 3},   {"3000000000\n", ReadFault::integer_overflow, 1},
      {"0*5\n", ReadFault::bad_repeat_count, 1}, {"200000001*5\n", ReadFault::bad_repeat_count, 1},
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
  // Mostly characters with a meaning to the reader: digits, signs, exponent letters, the repeat
  // star, separators and line ends.
  const std::string alphabet = "0123456789.+-eEdD*,/ \t\r\nInfNaN()x";
  std::mt19937 gen(12345);
  for (int trial = 0; trial < 4000; ++trial) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(gen() % 8);
    for (int e = 0; e < edits; ++e) {
      // The position may equal the length, which is valid for an insertion but not for erasing or
      // overwriting, so those two check it again.
      const std::size_t at = text.empty() ? 0 : gen() % (text.size() + 1);
      const char ch = alphabet[gen() % alphabet.size()];
      switch (gen() % 3) {
        case 0: text.insert(at, 1, ch); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = ch;
          break;
      }
    }
    // Every fourth text is cut at a random length, possibly to nothing, so that input ends in the
    // middle of an item or record.
    if (trial % 4 == 0) text.resize(gen() % (text.size() + 1));
    FreeInputReader r(text);
    try {
      // Real and integer reads alternate whatever the base holds there. The first ReadError ends
      // the trial, and an exception of another type would fail the test.
      for (int k = 0; k < 11; ++k) {
        double x = 0;
        int n = 0;
        if (k % 2 == 0)
          r.read_real(x);
        else
          r.read_integer(n);
      }
    } catch (const ReadError&) {
    }
  }
}
