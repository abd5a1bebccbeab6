/*
 * Turns pairs of doubles into text lines of fixed length and passes them to the output file in
 * large blocks. The print functions feed a local buffer that formats in place; they must drain it
 * last, because destroying it writes nothing. Step numbers become digits separately.
 */
#include "io/snapshots.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "io/numtext.hpp"

namespace dendrite {

char* format_snapshot_line(char* out, double a, double b) {
  // Sixteen digits fill all 23 columns when negative (1 + 2 + 16 + 4), so other finite values get
  // one leading blank.
  out = format_exponent(out, a, 23, 16);
  *out++ = ' ';
  out = format_exponent(out, b, 23, 16);
  *out++ = '\n';
  return out;
}

namespace {

// Collects lines in a large buffer and hands it to the file when full.
class LineBuffer {
 public:
  explicit LineBuffer(OutputFile& out) : out_(out), buf_(kBytes) {}
  void add(double a, double b) {
    // Draining before a line that would not fit keeps lines whole: 21845 lines take 1048560 of the
    // 1048576 bytes.
    if (used_ + kSnapshotLineLength > buf_.size()) drain();
    used_ = static_cast<std::size_t>(format_snapshot_line(buf_.data() + used_, a, b) - buf_.data());
  }
  void drain() {
    out_.write(std::string_view(buf_.data(), used_));
    used_ = 0;
  }

 private:
  static constexpr std::size_t kBytes = 1 << 20;
  OutputFile& out_;
  std::vector<char> buf_;
  std::size_t used_ = 0;
};

}  // namespace

void print_2dfields(const Grid& a, const Grid& b, int nx, int ny, OutputFile& out) {
  LineBuffer lines(out);
  for (int i = 1; i <= nx; ++i)
    for (int j = 1; j <= ny; ++j) lines.add(a(i, j), b(i, j));
  lines.drain();
}

void print_columns(const double* a, const double* b, int count, int rows, OutputFile& out) {
  LineBuffer lines(out);
  const std::size_t values = static_cast<std::size_t>(count) * static_cast<std::size_t>(rows);
  for (std::size_t n = 0; n < values; ++n) lines.add(a[n], b[n]);
  lines.drain();
}

void print_1dfield(const double* a, int n, double dx, OutputFile& out) {
  LineBuffer lines(out);
  // Elements are 1-based: a[0] is never read, and a[1] stands at position 0.
  for (int i = 1; i <= n; ++i) lines.add(static_cast<double>(i - 1) * dx, a[i]);
  lines.drain();
}

void chari(int n, std::array<char, 9>& text, int& count) {
  static constexpr char kDigits[] = "0123456789";
  // Single precision shows here: 2147483647 becomes 214748368, not 214748365.
  int m = n;
  while (m > 999999999) m = static_cast<int>(std::lround(static_cast<float>(m) / 10.0f));
  int power = 1;  // 10^(r-1)
  for (int r = 1; r <= 9; ++r, power *= 10)
    if (power <= m && (r == 9 || m < power * 10)) count = r;
  if (m < 1) return;
  for (int p = count; p >= 1; --p) {
    text[static_cast<std::size_t>(p - 1)] = kDigits[m % 10];
    m /= 10;
  }
}

std::string step_digits(int n) {
  std::array<char, 9> text{};
  // Stays 0 for n < 1, which yields an empty string.
  int count = 0;
  chari(n, text, count);
  return std::string(text.data(), static_cast<std::size_t>(count));
}

}  // namespace dendrite
