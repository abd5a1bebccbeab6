#include "grid/grid.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

namespace dendrite {

void FreeLargeArray::operator()(double* p) const {
  if (p != nullptr) ::munmap(p, bytes);
}

LargeArray allocate_large_array(std::size_t count) {
  constexpr std::size_t kHugePage = std::size_t{2} << 20, kPage = 4096;
  const std::size_t bytes = (std::max<std::size_t>(count, 1) * sizeof(double) + kPage - 1) / kPage * kPage;
  // Anonymous pages are zero until written; a mapping one huge page longer
  // is cut down to `bytes` that start on a huge-page boundary.
  const std::size_t span = bytes + kHugePage;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  char* const raw = static_cast<char*>(mapped);
  const std::size_t head = (kHugePage - reinterpret_cast<std::uintptr_t>(raw) % kHugePage) % kHugePage;
  char* const start = raw + head;
  if (head > 0) ::munmap(raw, head);
  if (span - head > bytes) ::munmap(start + bytes, span - head - bytes);
    // Huge pages for the whole ones only: the rest stays on small pages, so
    // that the array holds no more memory than it needs. A request only, and
    // only where the system knows it (ordinary pages elsewhere).
#ifdef MADV_HUGEPAGE
  if (const std::size_t whole = bytes / kHugePage * kHugePage; whole > 0) ::madvise(start, whole, MADV_HUGEPAGE);
#endif
  return LargeArray(reinterpret_cast<double*>(start), FreeLargeArray{bytes});
}

// A copy is written once: its storage is not cleared before the copy.
Grid::Grid(const Grid& other) : extent_(other.extent_) {
  if (!other.held()) return;
  data_ = allocate_large_array(size());
  std::copy(other.data(), other.data() + size(), data());
}

Grid& Grid::operator=(const Grid& other) {
  if (this == &other) return *this;
  if (!other.held()) {
    release();
    return *this;
  }
  if (extent_ != other.extent_) {
    release();
    extent_ = other.extent_;
  }
  hold();
  std::copy(other.data(), other.data() + size(), data());
  return *this;
}

void Grid::fill(double value) { std::fill(data(), data() + size(), value); }

}  // namespace dendrite
