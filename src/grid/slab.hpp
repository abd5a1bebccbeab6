// The part of a box one process holds: a slab of whole layers along z, so
// that the processes exchange whole layers (nx + 2) (ny + 2) doubles, and
// the x axis, where the tip is tracked, lies in the lowest slab. A plane's
// part: a slab of whole rows along y, with the neighbours' rows a pass of
// steps deep around it (the halo), which its process computes again.
#pragma once

namespace dendrite {

// The most processes whose slabs a checkpoint of a long run is read for:
// the grid's limit along their axis is that many times one process's.
inline constexpr int kMaxSlabs = 1024;

// A state's layers 1..nz are the box's layers offset + 1..offset + nz of
// `total`. A run on one process holds the whole box (offset 0). In a plane
// the same for its rows 1..ny of the plane's `total`, of which the first
// `halo_below` and the last `halo_above` are the halo.
struct Slab {
  int offset = 0;
  int total = 0;
  int halo_below = 0, halo_above = 0;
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

// The slab of rows of process `part` of a plane of `total` rows spread over
// `parts` processes, with halos `depth` rows deep toward its neighbours,
// and its number of rows, its own and its halos'.
struct PlaneSlabShare {
  Slab slab;
  int rows;
};
inline PlaneSlabShare plane_slab_of(int total, int parts, int part, int depth) {
  const SlabShare own = slab_of(total, parts, part);
  const int below = part > 0 ? depth : 0, above = part + 1 < parts ? depth : 0;
  return {{own.slab.offset - below, total, below, above}, own.layers + below + above};
}

// The steps a plane's slabs take between two fills of their halos: as many
// as `reach` rows a step allow, with halos at most the smallest slab less
// two rows deep, and no more than 8 (more would add rows computed twice
// for little gain); 0 where a slab is too thin for one step.
inline int plane_steps_per_pass(int total, int parts, int reach) {
  const int smallest = total / parts;
  const int steps = (smallest - 2) / reach;
  return steps < 1 ? 0 : (steps < 8 ? steps : 8);
}

}  // namespace dendrite
