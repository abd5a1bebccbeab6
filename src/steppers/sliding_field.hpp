// A field that a step reads from one frame and writes a little lower down,
// over values the step no longer reads: an array with room below the field,
// into which the frames move step by step. When the room runs out, the
// field is moved back up to the top: rarely, for the room holds the shifts
// of dozens of steps (hundreds on large grids).
#pragma once

#include <cstddef>

#include "setup/variables.hpp"

namespace dendrite {

class SlidingField {
 public:
  SlidingField() = default;
  // A field of `size` doubles with `room` doubles below it, on huge pages
  // where the system grants them.
  SlidingField(std::size_t size, std::size_t room);

  // The current frame: the field's first double.
  double* frame() const { return data_.get() + offset_; }
  // Moves the field back up to the top if fewer than `depth` doubles lie
  // below its frame; `depth` must not exceed the room.
  void make_room(std::size_t depth);
  // The frame `shift` doubles further down becomes the current one.
  void move_down(std::size_t shift) { offset_ -= shift; }

 private:
  LargeArray data_;
  std::size_t size_ = 0, room_ = 0, offset_ = 0;
};

}  // namespace dendrite
