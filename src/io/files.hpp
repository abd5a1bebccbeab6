// Files of the run directory at the lowest level: the failure that ends a
// run with a message, the one bounded reader of every file the program
// reads, and the one writer of every file it writes (staged under a
// temporary name and renamed into place, durably where a file must survive
// a power loss).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dendrite {

// A failure that ends the run with exit status 2 and a message on stderr.
struct RunError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Text a user gave, as a one-line message quotes it: control characters
// escaped (\n, \t, \r, \f, others as \xNN), so that a refusal stays one line
// and no terminal control reaches the screen.
std::string shown(std::string_view text);

// Reads the named file block by block, handing each block to `take`, until
// the file ends or `take` returns false (it has what it needs: no file is
// read further than its reader asks). Throws RunError naming the file and
// the reason when it cannot be opened (`open_hint` appended to the message)
// or read.
void read_blocks(const char* name, const std::function<bool(std::string_view block)>& take,
                 std::string_view open_hint = {});

// The whole content of the named file; refused (RunError) past `limit` bytes.
std::string read_whole_file(const char* name, std::size_t limit = std::string::npos - 1,
                            std::string_view open_hint = {});

// Flushes the named files of the current directory, then the directory's
// entries (their names), to the disk; throws RunError naming a file that
// cannot be flushed.
void sync_to_disk(const std::vector<std::string>& names);

// The 64-bit FNV-1a hash's starting value and prime.
inline constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325u, kFnvPrime = 0x100000001b3u;

// A 64-bit FNV-1a digest of bytes handed over in any number of pieces: the
// same for the same bytes however they are cut.
class ByteDigest {
 public:
  void add(std::string_view bytes) {
    for (const char ch : bytes) value_ = (value_ ^ static_cast<unsigned char>(ch)) * kFnvPrime;
  }
  std::uint64_t value() const { return value_; }

 private:
  std::uint64_t value_ = kFnvOffsetBasis;
};

// A text file in the current directory, created anew when opened (direct),
// or written under a temporary name in the same directory and renamed into
// place by close() (staged), so that a file under its final name is always
// complete; durable is staged with the file and then the directory flushed
// to the disk before close() returns, so that the file survives a power
// loss; append writes at the end of an existing file. No mode writes through
// a link. Every failure throws RunError naming the file and the reason.
class OutputFile {
 public:
  enum class Mode { direct, staged, durable, append };
  OutputFile(std::string name, Mode mode);
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // an unclosed staged file is discarded

  void write(std::string_view text);
  void flush();
  void close();
  const std::string& name() const { return name_; }

  // The temporary name under which a staged file is written.
  static std::string staged_name(const std::string& name);

 private:
  [[noreturn]] void fail(const std::string& action, int err);

  std::string name_;
  std::string path_;  // the name actually written, temporary when staged
  bool durable_ = false;
  std::FILE* file_ = nullptr;
};

}  // namespace dendrite
