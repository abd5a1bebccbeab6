#include "io/numtext.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace dendrite {

std::string_view describe(ReadFault fault) {
  switch (fault) {
    case ReadFault::end_of_file: return "end of file reached before a value";
    case ReadFault::bad_integer: return "bad integer";
    case ReadFault::integer_overflow: return "integer overflow";
    case ReadFault::bad_real: return "bad real number";
    case ReadFault::bad_repeat_count: return "bad repeat count";
  }
  return "unknown fault";
}

ReadError::ReadError(ReadFault f, int line_no, std::string item_text)
    : std::runtime_error(std::string(describe(f))), fault(f), line(line_no), item(std::move(item_text)) {}

namespace {

constexpr int kMaxRepeatCount = 200000000;

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

bool is_blank(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

bool ends_item(char ch) { return is_blank(ch) || ch == '/' || ch == ','; }

[[noreturn]] void fail(ReadFault fault, std::string_view item) { throw ReadError(fault, 0, std::string(item)); }

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& ch : u)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return u;
}

// INF, INFINITY, NAN or NAN(hex payload), any case; the sign is already gone.
double parse_special_word(std::string_view word, bool negative, std::string_view item) {
  const std::string w = upper(word);
  if (w == "INF" || w == "INFINITY")
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  bool is_nan = w == "NAN";
  if (!is_nan && w.size() >= 5 && w.compare(0, 4, "NAN(") == 0 && w.back() == ')')
    is_nan =
        std::all_of(w.begin() + 4, w.end() - 1, [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
  if (!is_nan) fail(ReadFault::bad_real, item);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  return negative ? -nan : nan;
}

// Value of a syntactically valid decimal that from_chars found out of range:
// infinity when its magnitude is large, zero when it is tiny.
double out_of_range_value(std::string_view mantissa, long long exponent, bool negative) {
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_not_of("0.");
  long long magnitude = exponent;  // decimal exponent of the leading digit
  if (first != std::string_view::npos)
    magnitude += first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  const double v = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -v : v;
}

}  // namespace

int parse_integer_item(std::string_view item) {
  std::size_t k = 0;
  bool negative = false;
  if (k < item.size() && (item[k] == '+' || item[k] == '-')) negative = item[k++] == '-';
  if (k == item.size()) fail(ReadFault::bad_integer, item);
  long long magnitude = 0;
  bool overflow = false;
  for (; k < item.size(); ++k) {
    if (!is_digit(item[k])) fail(ReadFault::bad_integer, item);
    magnitude = magnitude * 10 + (item[k] - '0');
    if (magnitude > std::numeric_limits<int>::max()) {
      overflow = true;
      magnitude = std::numeric_limits<int>::max();
    }
  }
  if (overflow) fail(ReadFault::integer_overflow, item);
  return static_cast<int>(negative ? -magnitude : magnitude);
}

double parse_real_item(std::string_view item) {
  std::size_t k = 0;
  bool negative = false;
  if (k < item.size() && (item[k] == '+' || item[k] == '-')) negative = item[k++] == '-';
  if (k < item.size() && std::string_view("IiNn").find(item[k]) != std::string_view::npos)
    return parse_special_word(item.substr(k), negative, item);

  const std::size_t mantissa_start = k;
  int digits = 0, points = 0;
  for (; k < item.size() && (is_digit(item[k]) || item[k] == '.'); ++k) (item[k] == '.' ? points : digits)++;
  if (digits == 0 || points > 1) fail(ReadFault::bad_real, item);
  const std::string_view mantissa = item.substr(mantissa_start, k - mantissa_start);

  // Exponent: a letter E/e/D/d with an optional sign, or a bare sign.
  bool exponent_negative = false;
  long long exponent = 0;
  if (k < item.size()) {
    const char ch = item[k];
    if (std::string_view("EeDd").find(ch) != std::string_view::npos) {
      ++k;
      if (k < item.size() && (item[k] == '+' || item[k] == '-')) exponent_negative = item[k++] == '-';
    } else if (ch == '+' || ch == '-') {
      exponent_negative = item[k++] == '-';
    } else {
      fail(ReadFault::bad_real, item);
    }
    if (k == item.size()) fail(ReadFault::bad_real, item);
    for (; k < item.size(); ++k) {
      if (!is_digit(item[k])) fail(ReadFault::bad_real, item);
      exponent = std::min<long long>(exponent * 10 + (item[k] - '0'), 1000000000LL);
    }
  }
  if (exponent_negative) exponent = -exponent;

  std::string text;
  text.reserve(mantissa.size() + 16);
  if (negative) text += '-';
  text += mantissa;
  text += 'e';
  text += std::to_string(exponent);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return out_of_range_value(mantissa, exponent, negative);
  if (ec != std::errc() || end != text.data() + text.size()) fail(ReadFault::bad_real, item);
  return value;
}

void FreeInputReader::skip_rest_of_record() {
  while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
  if (pos_ < text_.size()) {
    ++pos_;
    ++line_;
  }
}

std::string_view FreeInputReader::next_item(int& line_no, bool& is_null) {
  while (pos_ < text_.size() && is_blank(text_[pos_])) {
    if (text_[pos_] == '\n') ++line_;
    ++pos_;
  }
  line_no = line_;
  if (pos_ == text_.size()) throw ReadError(ReadFault::end_of_file, line_no, "");

  const std::size_t start = pos_;
  while (pos_ < text_.size() && !ends_item(text_[pos_])) ++pos_;
  std::string_view item = text_.substr(start, pos_ - start);
  last_item_ = {start, pos_};
  skip_rest_of_record();

  // An optional repeat count "r*" in front of the value.
  const auto star = item.find('*');
  if (star != std::string_view::npos && star > 0 &&
      std::all_of(item.begin(), item.begin() + static_cast<std::ptrdiff_t>(star), is_digit)) {
    long long r = 0;
    for (std::size_t k = 0; k < star; ++k) r = std::min<long long>(r * 10 + (item[k] - '0'), kMaxRepeatCount + 1LL);
    if (r < 1 || r > kMaxRepeatCount) throw ReadError(ReadFault::bad_repeat_count, line_no, std::string(item));
    item.remove_prefix(star + 1);
  }
  is_null = item.empty();
  return item;
}

template <class T, class Parse>
int FreeInputReader::read_value(T& value, Parse parse) {
  int line_no = 0;
  bool is_null = false;
  const std::string_view item = next_item(line_no, is_null);
  try {
    if (!is_null) value = parse(item);
  } catch (ReadError& e) {
    e.line = line_no;
    throw;
  }
  return line_no;
}

int FreeInputReader::read_integer(int& value) { return read_value(value, parse_integer_item); }

int FreeInputReader::read_real(double& value) { return read_value(value, parse_real_item); }

// ---------------------------------------------------------------- writers --

namespace {

// Right-justifies text in a field of width w, or fills it with asterisks.
std::string justify(std::string_view text, int w) {
  if (static_cast<int>(text.size()) > w) return std::string(static_cast<std::size_t>(w), '*');
  return std::string(static_cast<std::size_t>(w) - text.size(), ' ') + std::string(text);
}

// "NaN", "+Inf" or "-Inf"; in a field of width 3 "+Inf" becomes "Inf".
std::string non_finite_field(double x, int w) {
  if (std::isnan(x)) return justify("NaN", w);
  if (x > 0 && w == 3) return "Inf";
  return justify(x > 0 ? "+Inf" : "-Inf", w);
}

// The d significant digits of a positive finite x, correctly rounded (ties
// to even, as std::to_chars rounds), and the decimal exponent k of the first
// one (x ~ D1.D2...Dd * 10^k), by std::to_chars.
void significant_digits_by_to_chars(double x, int d, char* digits, int& k) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, d - 1);
  digits[0] = buf[0];
  if (d > 1) std::memcpy(digits + 1, buf + 2, static_cast<std::size_t>(d - 1));
  const char* mark = std::find(buf, r.ptr, 'e');
  std::from_chars(mark + (mark[1] == '+' ? 2 : 1), r.ptr, k);
}

// The count last decimal digits of n at out, four at a time as two pairs
// (fewer divisions, and the two pairs of a group independent).
void write_digits(char* out, std::uint64_t n, int count) {
  static constexpr auto kPairs = [] {
    std::array<char, 200> pairs{};
    for (int v = 0; v < 100; ++v) {
      pairs[static_cast<std::size_t>(2 * v)] = static_cast<char>('0' + v / 10);
      pairs[static_cast<std::size_t>(2 * v + 1)] = static_cast<char>('0' + v % 10);
    }
    return pairs;
  }();
  for (; count >= 4; count -= 4, n /= 10000) {
    const auto group = static_cast<unsigned>(n % 10000);
    std::memcpy(out + count - 4, &kPairs[2 * (group / 100)], 2);
    std::memcpy(out + count - 2, &kPairs[2 * (group % 100)], 2);
  }
  for (; count > 0; --count, n /= 10) out[count - 1] = static_cast<char>('0' + n % 10);
}

// The same digits by exact integer arithmetic, several times faster, for
// the x and d for which it fits 128 bits: x = m * 2^-s with s > 0, and
// x * 10^(d - 1 - k) = m * 10^(d - 1 - k) / 2^s, whose integer part has the d
// digits and whose remainder decides the rounding. Returns false (and
// leaves digits and k alone) outside that range, and on an exact tie.
bool significant_digits_exactly(double x, int d, char* digits, int& k) {
  __extension__ typedef unsigned __int128 u128;
  static constexpr int kMaxDigits = 17, kMaxPower = 22;  // 2^53 * 10^22 < 2^127
  static constexpr auto kPowers = [] {
    std::array<u128, kMaxPower + 2> powers{};
    powers[0] = 1;
    for (std::size_t n = 1; n < powers.size(); ++n) powers[n] = powers[n - 1] * 10;
    return powers;
  }();
  if (d < 1 || d > kMaxDigits || !(x >= 1e-7 && x < 1e15)) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const auto m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);  // x is normal here
  const int s = 1075 - static_cast<int>(bits >> 52);
  if (s <= 0) return false;
  // floor(log10(2) * the binary exponent): k itself or one less; corrected below.
  int exp10 = ((52 - s) * 78913) >> 18;
  u128 q = 0, r = 0;
  for (int attempt = 0;; ++attempt) {
    const int power = d - 1 - exp10;
    if (attempt == 3 || power < 0 || power > kMaxPower) return false;
    const u128 scaled = static_cast<u128>(m) * kPowers[static_cast<std::size_t>(power)];
    q = scaled >> s;
    r = scaled - (q << s);
    if (q < kPowers[static_cast<std::size_t>(d - 1)])
      --exp10;
    else if (q >= kPowers[static_cast<std::size_t>(d)])
      ++exp10;
    else
      break;
  }
  const u128 half = u128{1} << (s - 1);
  if (r == half) return false;
  if (r > half && ++q == kPowers[static_cast<std::size_t>(d)]) {
    q = kPowers[static_cast<std::size_t>(d - 1)];
    ++exp10;
  }
  write_digits(digits, static_cast<std::uint64_t>(q), d);
  k = exp10;
  return true;
}

// Writes the exponent-field text of a finite x with d significant digits at
// p, with or without the "0" in front of the point; returns its end.
char* write_exponent_text(char* p, double x, int d, bool leading_zero) {
  if (std::signbit(x)) *p++ = '-';
  if (leading_zero) *p++ = '0';
  *p++ = '.';
  int e = 0;
  if (x == 0) {
    std::fill(p, p + d, '0');
  } else {
    int exp10 = 0;
    if (!significant_digits_exactly(std::fabs(x), d, p, exp10))
      significant_digits_by_to_chars(std::fabs(x), d, p, exp10);
    e = exp10 + 1;
  }
  p += d;
  const int ae = e < 0 ? -e : e;
  if (ae <= 99) *p++ = 'E';
  *p++ = e < 0 ? '-' : '+';
  if (ae > 99) *p++ = static_cast<char>('0' + ae / 100);
  *p++ = static_cast<char>('0' + ae / 10 % 10);
  *p++ = static_cast<char>('0' + ae % 10);
  return p;
}

}  // namespace

char* format_exponent(char* out, double x, int w, int d) {
  if (!std::isfinite(x)) {
    const std::string s = non_finite_field(x, w);
    std::memcpy(out, s.data(), s.size());
    return out + w;
  }
  // A sign, "0.", the digits and an exponent of four characters ("E+dd" or
  // "+ddd"); one column too many drops the "0" in front of the point.
  const int len = (std::signbit(x) ? 1 : 0) + 2 + d + 4;
  if (len > w + 1) {
    std::fill(out, out + w, '*');
    return out + w;
  }
  const bool leading_zero = len <= w;
  const int pad = leading_zero ? w - len : 0;
  if (pad <= 8 && w >= 8)
    std::memcpy(out, "        ", 8);  // a fixed copy rather than a call for the usual one or two blanks
  else
    std::fill(out, out + pad, ' ');
  write_exponent_text(out + pad, x, d, leading_zero);
  return out + w;
}

std::string exponent_field(double x, int w, int d) {
  std::string s(static_cast<std::size_t>(w), ' ');
  format_exponent(s.data(), x, w, d);
  return s;
}

std::string fixed_field(double x, int w, int d) {
  if (!std::isfinite(x)) return non_finite_field(x, w);
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::fixed, d);
  std::string text = std::signbit(x) ? "-" : "";
  text.append(buf, r.ptr);
  const auto width = static_cast<std::size_t>(w);
  const std::size_t sign = std::signbit(x) ? 1 : 0;
  const bool integer_part_zero = text.compare(sign, 2, "0.") == 0;
  if (text.size() == width + 1 && integer_part_zero) {
    text.erase(sign, 1);
  } else if (text.size() == width + 2 && sign == 1 && integer_part_zero &&
             text.find_first_not_of("-0.") == std::string::npos) {
    text.erase(0, 2);
  }
  return justify(text, w);
}

std::string integer_field(long long v, int w) { return justify(std::to_string(v), w); }

namespace {

// Adds one unit in the last place to a string of decimal digits; returns true
// when the carry ran out of the first digit (the string became "100...0").
bool increment_digits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  digits.insert(digits.begin(), '1');
  digits.pop_back();
  return true;
}

bool reads_back_as(const std::string& digits, int k, double x) {
  std::string text = digits + "e" + std::to_string(k - static_cast<int>(digits.size()) + 1);
  double v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  return r.ec == std::errc() && v == x;
}

// Shortest round-trip digits D and exponent k of a positive finite x, with
// |x| ~ D1.D2...Dn * 10^k. Of two equally near shortest strings, the larger.
void shortest_digits(double x, std::string& digits, int& k) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  const char* mark = std::find(buf, r.ptr, 'e');
  digits.assign(1, buf[0]);
  if (mark - buf > 2) digits.append(static_cast<const char*>(buf + 2), mark);
  std::from_chars(mark + (mark[1] == '+' ? 2 : 1), r.ptr, k);

  // The conversion above breaks exact ties towards an even last digit; here
  // a tie goes to the string of larger magnitude. A tie means the exact value
  // continues after these digits with a 5 and nothing else.
  static thread_local std::array<char, 1100> exact;
  const auto n = digits.size();
  const auto e = std::to_chars(exact.data(), exact.data() + exact.size(), x, std::chars_format::scientific, 780);
  std::string all(1, exact[0]);
  all.append(exact.data() + 2, std::find(exact.data(), e.ptr, 'e'));
  if (all.size() <= n || all[n] != '5' || all.find_first_not_of('0', n + 1) != std::string::npos) return;
  std::string truncated = all.substr(0, n);
  if (truncated != digits) return;  // already the larger one
  std::string up = truncated;
  int k_up = k;
  if (increment_digits(up)) ++k_up;
  if (reads_back_as(up, k_up, x)) {
    digits = up;
    k = k_up;
  }
}

}  // namespace

std::string shortest_real(double x) {
  char buf[32];
  return {buf, std::to_chars(buf, buf + sizeof buf, x).ptr};
}

std::string free_real(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  std::string out = std::signbit(x) ? "-" : "";
  if (x == 0) return out + "0.";
  std::string d;
  int k = 0;
  shortest_digits(std::fabs(x), d, k);
  const int n = static_cast<int>(d.size());
  if (k < -6 || k > 6) {
    out += d[0];
    out += '.';
    out.append(d, 1);
    out += 'E';
    if (k >= 0) out += '+';
    out += std::to_string(k);
  } else if (k < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-k - 1), '0');
    out += d;
  } else if (k < n) {
    out.append(d, 0, static_cast<std::size_t>(k + 1));
    out += '.';
    out.append(d, static_cast<std::size_t>(k + 1));
  } else {
    out += d;
    out.append(static_cast<std::size_t>(k - n + 1), '0');
    out += '.';
  }
  return out;
}

std::string list_record(std::initializer_list<ListItem> items) {
  std::string record;
  for (const ListItem& item : items) {
    record += ' ';
    if (const auto* text = std::get_if<std::string_view>(&item))
      record += *text;
    else
      record += free_real(std::get<double>(item));
  }
  record += '\n';
  return record;
}

}  // namespace dendrite
