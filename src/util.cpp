/*
 * Writes the run's text output. OutputFile turns a failed open, write or close into a RunError; in
 * staged mode the text collects under a temporary name and takes its final one in close(), so a
 * file abandoned earlier leaves nothing behind. The field printers format their lines into a
 * LineBuffer, which passes them on in large blocks.
 */
#include "util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "numtext.hpp"

namespace dendrite {

OutputFile::OutputFile(std::string name, Mode mode) : name_(std::move(name)), path_(name_) {
  if (mode == Mode::append) {
    // Without O_CREAT a missing file is an error rather than a fresh empty one, and O_NOFOLLOW
    // rejects a name that is a symbolic link.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    // fdopen owns the descriptor only if it succeeds.
    if (fd >= 0 && (file_ = ::fdopen(fd, "a")) == nullptr) ::close(fd);
    if (file_ == nullptr) fail("cannot open for appending", errno);
    return;
  }
  if (mode == Mode::staged) path_ = staged_name(name_);
  // The name is replaced, never written through: an old file or a link
  // under it is unlinked (a directory stays and makes the open fail), and
  // "x" refuses to follow a link planted in between.
  ::unlink(path_.c_str());
  file_ = std::fopen(path_.c_str(), "wx");
  if (file_ == nullptr)
    fail(path_ == name_ ? "cannot open for writing" : "cannot open " + path_ + " for writing", errno);
}

std::string OutputFile::staged_name(const std::string& name) { return "." + name + ".partial"; }

OutputFile::~OutputFile() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  if (path_ != name_) std::remove(path_.c_str());
}

// The error number comes in as an argument because fclose and remove may overwrite errno.
void OutputFile::fail(const std::string& action, int err) {
  if (file_ != nullptr) std::fclose(file_);
  // Cleared so that the destructor does not close the stream a second time.
  file_ = nullptr;
  if (path_ != name_) std::remove(path_.c_str());
  throw RunError(name_ + ": " + action + ": " + std::strerror(err));
}

void OutputFile::write(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) fail("cannot write", errno);
}

void OutputFile::flush() {
  if (std::fflush(file_) != 0) fail("cannot write", errno);
}

void OutputFile::close() {
  if (std::fflush(file_) != 0) fail("cannot write", errno);
  std::FILE* f = file_;
  // The stream is gone even when fclose fails, so the destructor must not see it again.
  file_ = nullptr;
  if (std::fclose(f) != 0) {
    const int err = errno;
    if (path_ != name_) std::remove(path_.c_str());
    throw RunError(name_ + ": cannot close: " + std::strerror(err));
  }
  // Renaming comes last, so the final name never shows a partly written file.
  if (path_ != name_ && std::rename(path_.c_str(), name_.c_str()) != 0) {
    const int err = errno;
    std::remove(path_.c_str());
    throw RunError(name_ + ": cannot move into place: " + std::strerror(err));
  }
}

char* format_snapshot_line(char* out, double a, double b) {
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
    // Drains while a whole line still fits, since the line is formatted directly into the buffer.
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
  // LineBuffer has no destructor that drains, so without this call the last lines would be lost.
  lines.drain();
}

void print_1dfield(const double* a, int n, double dx, OutputFile& out) {
  LineBuffer lines(out);
  // Cell 1 lies at position 0.
  for (int i = 1; i <= n; ++i) lines.add(static_cast<double>(i - 1) * dx, a[i]);
  lines.drain();
}

void chari(int n, std::array<char, 9>& text, int& count) {
  static constexpr char kDigits[] = "0123456789";
  // Numbers of more than nine digits are divided by 10 in single precision until they fit, so the
  // digits kept are approximate: 2147483647 becomes 214748368.
  int m = n;
  while (m > 999999999) m = static_cast<int>(std::lround(static_cast<float>(m) / 10.0f));
  int power = 1;  // 10^(r-1)
  // The digit count is the r with 10^(r-1) <= m < 10^r: 305 lies between 100 and 1000, so r is 3.
  for (int r = 1; r <= 9; ++r, power *= 10)
    if (power <= m && (r == 9 || m < power * 10)) count = r;
  // Below 1 both outputs stay as the caller set them, so step_digits returns an empty string.
  if (m < 1) return;
  for (int p = count; p >= 1; --p) {
    text[static_cast<std::size_t>(p - 1)] = kDigits[m % 10];
    m /= 10;
  }
}

std::string step_digits(int n) {
  std::array<char, 9> text{};
  int count = 0;
  chari(n, text, count);
  return std::string(text.data(), static_cast<std::size_t>(count));
}

}  // namespace dendrite
