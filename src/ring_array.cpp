/*
 * Builds the doubled mapping: one shared-memory file, sized to whole pages and granules, is mapped
 * into two adjacent halves of a reserved address range. The object alone owns that range; moves
 * hand it on and the destructor unmaps both halves at once, while the file descriptor lives only
 * within the constructor.
 */
#include "ring_array.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <string>
#include <utility>

#include "files.hpp"

namespace dendrite {

namespace {

constexpr std::size_t kPageDoubles = 4096 / sizeof(double);

[[noreturn]] void refuse(const char* what) {
  throw RunError(std::string("cannot map the ring of a field (") + what + "): " + std::strerror(errno));
}

// A file of shared memory with no name, `bytes` long.
int anonymous_memory(std::size_t bytes) {
#ifdef __linux__
  const int fd = ::memfd_create("dendrite-field", MFD_CLOEXEC);
#else
  const std::string name = "/dendrite-field-" + std::to_string(::getpid());
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) ::shm_unlink(name.c_str());
#endif
  if (fd < 0) refuse("shared memory");
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    ::close(fd);
    refuse("size");
  }
  return fd;
}

}  // namespace

RingArray::RingArray(std::size_t count, std::size_t granule) {
  // A mapping covers whole pages, so the halves join without a gap only if the length does too.
  // Granule 3 gives a unit of 1536 doubles, and a count of 2000 becomes 3072.
  const std::size_t unit = std::lcm(std::max<std::size_t>(granule, 1), kPageDoubles);
  period_ = (std::max<std::size_t>(count, 1) + unit - 1) / unit * unit;
  const std::size_t bytes = period_ * sizeof(double);
  const int fd = anonymous_memory(bytes);
  // Room for both mappings first, then the memory mapped into each half.
  void* room = ::mmap(nullptr, 2 * bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) {
    ::close(fd);
    refuse("address space");
  }
  char* const start = static_cast<char*>(room);
  for (char* half : {start, start + bytes}) {
    // MAP_FIXED replaces whatever lies at the address, which is why the range was reserved first.
    // MAP_SHARED makes a write through one half visible in the other.
    if (::mmap(half, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
      ::munmap(room, 2 * bytes);
      ::close(fd);
      refuse("mapping");
    }
  }
  ::close(fd);  // the mappings keep the memory
  base_ = reinterpret_cast<double*>(start);
}

RingArray::RingArray(RingArray&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), period_(std::exchange(other.period_, 0)) {}

RingArray& RingArray::operator=(RingArray&& other) noexcept {
  if (this != &other) {
    // Takes over the old mapping and unmaps it when this block ends.
    RingArray gone(std::move(*this));
    base_ = std::exchange(other.base_, nullptr);
    period_ = std::exchange(other.period_, 0);
  }
  return *this;
}

RingArray::~RingArray() {
  if (base_ != nullptr) ::munmap(base_, 2 * period_ * sizeof(double));
}

}  // namespace dendrite
