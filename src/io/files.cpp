/*
 * Reads files in blocks and writes them through OutputFile, turning failures of the system calls
 * it checks into RunError with the file's name and the reason. read_whole_file is built on
 * read_blocks and stops it through the callback's return value. An OutputFile goes from opening
 * through writes to close(), which alone gives a staged file its final name. Until then the data
 * sits under path_, and both fail() and the destructor remove that temporary file, so an earlier
 * file under the final name stays untouched.
 */
#include "io/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace dendrite {

void read_blocks(const char* name, const std::function<bool(std::string_view block)>& take,
                 std::string_view open_hint) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(name, "rb"), &std::fclose);
  if (f == nullptr)
    throw RunError(std::string(name) + ": cannot open: " + std::strerror(errno) + std::string(open_hint));
  char buf[1 << 16];
  std::size_t n = 0;
  // fread returns 0 at the end of the file and on an error alike; ferror below tells them apart.
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
    if (!take(std::string_view(buf, n))) return;
  if (std::ferror(f.get()) != 0) throw RunError(std::string(name) + ": cannot read: " + std::strerror(errno));
}

std::string shown(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; an escape byte becomes
    // \x1b.
    if (byte >= 0x20 && byte != 0x7f) {
      out += ch;
      continue;
    }
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += {'\\', 'x', kHex[byte >> 4], kHex[byte & 15]};
      }
    }
  }
  return out;
}

std::string read_whole_file(const char* name, std::size_t limit, std::string_view open_hint) {
  std::string text;
  read_blocks(
      name,
      [&](std::string_view block) {
        // Keeps at most one byte beyond the limit, enough to prove the file too large without
        // reading on. The subtraction cannot wrap, as reading stops once the text exceeds the
        // limit, and the default limit is npos - 1 so that adding 1 cannot wrap either.
        text.append(block.substr(0, limit + 1 - text.size()));
        return text.size() <= limit;
      },
      open_hint);
  if (text.size() > limit) throw RunError(std::string(name) + ": larger than " + std::to_string(limit) + " bytes");
  return text;
}

namespace {

// Flushes the current directory's entries (a rename, a new name) to the disk.
void sync_directory() {
  if (const int dir = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

void sync_to_disk(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      if (fd >= 0) ::close(fd);
      throw RunError(name + ": cannot flush to the disk: " + std::strerror(err));
    }
    ::close(fd);
  }
  sync_directory();
}

OutputFile::OutputFile(std::string name, Mode mode)
    : name_(std::move(name)), path_(name_), durable_(mode == Mode::durable) {
  if (mode == Mode::append) {
    // Without O_CREAT a missing file is an error here, not a new empty one.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    // fdopen takes over the descriptor only on success; otherwise it must be closed here.
    if (fd >= 0 && (file_ = ::fdopen(fd, "a")) == nullptr) ::close(fd);
    if (file_ == nullptr) fail("cannot open for appending", errno);
    return;
  }
  if (mode == Mode::staged || mode == Mode::durable) path_ = staged_name(name_);
  // The name is replaced, never written through: an old file or a link
  // under it is unlinked (a directory stays and makes the open fail), and
  // "x" refuses to follow a link planted in between.
  ::unlink(path_.c_str());
  file_ = std::fopen(path_.c_str(), "wx");
  if (file_ == nullptr)
    fail(path_ == name_ ? "cannot open for writing" : "cannot open " + path_ + " for writing", errno);
}

// "checkpoint" becomes ".checkpoint.partial". The dot goes in front of the whole string, so the
// name must be a plain file name without a directory.
std::string OutputFile::staged_name(const std::string& name) { return "." + name + ".partial"; }

// A null file_ means that close() or fail() has already dealt with the stream and the temporary
// file. A direct or appended file keeps what was written.
OutputFile::~OutputFile() {
  if (file_ == nullptr) return;
  std::fclose(file_);
  if (path_ != name_) std::remove(path_.c_str());
}

// Cleans up by itself because the destructor does not run when the constructor throws. The error
// number comes in as a value, so fclose and remove cannot change the reason reported.
void OutputFile::fail(const std::string& action, int err) {
  if (file_ != nullptr) std::fclose(file_);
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

// The order matters: the stream's buffer must reach the kernel before fsync can flush it, and the
// contents must be complete before the rename shows them under the final name.
void OutputFile::close() {
  if (std::fflush(file_) != 0) fail("cannot write", errno);
  if (durable_ && ::fsync(::fileno(file_)) != 0) fail("cannot flush to the disk", errno);
  std::FILE* f = file_;
  // Cleared before fclose, which ends the stream even when it fails, so the destructor cannot
  // close it twice.
  file_ = nullptr;
  if (std::fclose(f) != 0) {
    const int err = errno;
    if (path_ != name_) std::remove(path_.c_str());
    throw RunError(name_ + ": cannot close: " + std::strerror(err));
  }
  // rename replaces an existing file in one step, so a reader finds either the old contents or the
  // new.
  if (path_ != name_ && std::rename(path_.c_str(), name_.c_str()) != 0) {
    const int err = errno;
    std::remove(path_.c_str());
    throw RunError(name_ + ": cannot move into place: " + std::strerror(err));
  }
  if (durable_) sync_directory();  // the rename itself reaches the disk with the directory
}

}  // namespace dendrite
