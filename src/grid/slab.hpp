// The part of a box one process holds: a slab of whole layers along z, so
// that the processes exchange whole layers (nx + 2) (ny + 2) doubles, and
// the x axis, where the tip is tracked, lies in the lowest slab.
#pragma once

namespace dendrite {

// A state's layers 1..nz are the box's layers offset + 1..offset + nz of
// `total`. A run on one process holds the whole box (offset 0).
struct Slab {
  int offset = 0;
  int total = 0;
  bool holds_bottom() const { return offset == 0; }
  bool holds_top(int layers) const { return offset + layers == total; }
};

// The slab of process `part` of `parts` and its number of layers: the
// layers shared out in order, the first processes taking one more where
// they do not divide evenly.
struct SlabShare {
  Slab slab;
  int layers;
};
inline SlabShare slab_of(int total, int parts, int part) {
  const int base = total / parts, extra = total % parts;
  const int layers = base + (part < extra ? 1 : 0);
  const int offset = part * base + (part < extra ? part : extra);
  return {{offset, total}, layers};
}

}  // namespace dendrite
