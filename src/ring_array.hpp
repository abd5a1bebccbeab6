// An array of doubles whose end joins its start: the same memory is mapped
// twice in a row, so that from any offset in the ring the next `period`
// doubles are contiguous, however often the offset has gone round.
#pragma once

#include <cstddef>

namespace dendrite {

class RingArray {
 public:
  RingArray() = default;
  // A ring of at least `count` doubles, rounded up to a whole number of
  // `granule` doubles and of memory pages. Throws RunError when the system
  // refuses the memory or the mappings.
  RingArray(std::size_t count, std::size_t granule);
  RingArray(RingArray&& other) noexcept;
  RingArray& operator=(RingArray&& other) noexcept;
  RingArray(const RingArray&) = delete;
  RingArray& operator=(const RingArray&) = delete;
  ~RingArray();

  explicit operator bool() const { return base_ != nullptr; }
  std::size_t period() const { return period_; }
  // The ring from `offset` on (taken round the period): `period` doubles.
  double* from(std::ptrdiff_t offset) const {
    const std::ptrdiff_t period = static_cast<std::ptrdiff_t>(period_);
    return base_ + ((offset % period) + period) % period;
  }

 private:
  double* base_ = nullptr;
  std::size_t period_ = 0;
};

}  // namespace dendrite
