/*
 * Keeps in offset_ the count of free doubles below the field, which make_room restores to room_.
 */
#include "steppers/sliding_field.hpp"

#include <cstring>
#include <stdexcept>

namespace dendrite {

SlidingField::SlidingField(std::size_t size, std::size_t room)
    : data_(allocate_large_array(size + room)), size_(size), room_(room), offset_(room) {}

void SlidingField::make_room(std::size_t depth) {
  if (depth > room_) throw std::logic_error("a pass of steps moves a field further than its room");
  if (offset_ >= depth) return;
  // Old and new places may overlap, hence memmove; with room 10, offset 3, depth 4, the field
  // rises by 7.
  std::memmove(data_.get() + room_, data_.get() + offset_, size_ * sizeof(double));
  offset_ = room_;
}

}  // namespace dendrite
