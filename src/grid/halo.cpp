#include "grid/halo.hpp"

#include <algorithm>

namespace dendrite {

namespace {

// Copies plane `from` of a box into plane `to` across axis 0 (x) or 1 (y),
// over the whole extent of the other in layers first..last.
void copy_side(Grid& a, int axis, int to, int from, int first, int last) {
  const GridExtent e = a.extent();
  for (int k = first; k <= last; ++k) {
    if (axis == 1) {
      std::copy(a.row(from, k), a.row(from, k) + e.columns, a.row(to, k));
    } else {
      for (int j = 0; j < e.rows; ++j) a(to, j, k) = a(from, j, k);
    }
  }
}

// Copies layer `from` of a box, ghost cells included, into layer `to`.
void copy_layer(Grid& a, int to, int from) {
  std::copy(a.row(0, from), a.row(0, from) + a.layer_size(), a.row(0, to));
}

// The edge layers to the neighbours' slabs, their edge layers into the
// ghost layers; at once, or begun.
void exchange_edge_layers(Grid& a, int nz, const Slab& slab, Processes& processes, bool begin_only) {
  const bool bottom = slab.holds_bottom(), top = slab.holds_top(nz);
  if (bottom && top) return;
  double* const to_lower = bottom ? nullptr : a.row(0, 1);
  double* const from_lower = bottom ? nullptr : a.row(0, 0);
  double* const to_upper = top ? nullptr : a.row(0, nz);
  double* const from_upper = top ? nullptr : a.row(0, nz + 1);
  if (begin_only)
    processes.begin_exchange_with_neighbours(to_lower, from_lower, to_upper, from_upper, a.layer_size());
  else
    processes.exchange_with_neighbours(to_lower, from_lower, to_upper, from_upper, a.layer_size());
}

}  // namespace

void fill_box_ghosts(Grid& a, int nx, int ny, int nz, const Slab& slab, Processes& processes) {
  mirror_box_sides(a, nx, ny, 0, nz + 1);
  exchange_edge_layers(a, nz, slab, processes, false);
  mirror_box_faces(a, nz, slab);
}

void mirror_box_sides(Grid& a, int nx, int ny, int first, int last) {
  copy_side(a, 0, nx + 1, nx - 1, first, last);
  copy_side(a, 0, 0, 2, first, last);
  copy_side(a, 1, ny + 1, ny - 1, first, last);
  copy_side(a, 1, 0, 2, first, last);
}

void begin_edge_layer_exchange(Grid& a, int nz, const Slab& slab, Processes& processes) {
  exchange_edge_layers(a, nz, slab, processes, true);
}

void mirror_box_faces(Grid& a, int nz, const Slab& slab) {
  if (slab.holds_top(nz)) copy_layer(a, nz + 1, nz - 1);
  if (slab.holds_bottom()) copy_layer(a, 0, 2);
}

void zero_flux(Grid& a, int nx, int ny, int nz) { fill_box_ghosts(a, nx, ny, nz, Slab{0, nz}, one_process()); }

}  // namespace dendrite
