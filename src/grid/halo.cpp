#include "grid/halo.hpp"

#include <algorithm>

namespace dendrite {

namespace {

// Copies plane `from` of a box into plane `to` across axis 0 (x), 1 (y) or
// 2 (z), over the whole extent of the other two.
void copy_plane(Grid& a, int axis, int to, int from) {
  const GridExtent e = a.extent();
  if (axis == 2) {
    std::copy(a.row(0, from), a.row(0, from) + a.layer_size(), a.row(0, to));
    return;
  }
  for (int k = 0; k < e.layers; ++k) {
    if (axis == 1) {
      std::copy(a.row(from, k), a.row(from, k) + e.columns, a.row(to, k));
    } else {
      for (int j = 0; j < e.rows; ++j) a(to, j, k) = a(from, j, k);
    }
  }
}

}  // namespace

void fill_box_ghosts(Grid& a, int nx, int ny, int nz, const Slab& slab, Processes& processes) {
  copy_plane(a, 0, nx + 1, nx - 1);
  copy_plane(a, 0, 0, 2);
  copy_plane(a, 1, ny + 1, ny - 1);
  copy_plane(a, 1, 0, 2);
  const bool bottom = slab.holds_bottom(), top = slab.holds_top(nz);
  if (!bottom || !top)
    processes.exchange_with_neighbours(bottom ? nullptr : a.row(0, 1), bottom ? nullptr : a.row(0, 0),
                                       top ? nullptr : a.row(0, nz), top ? nullptr : a.row(0, nz + 1), a.layer_size());
  if (top) copy_plane(a, 2, nz + 1, nz - 1);
  if (bottom) copy_plane(a, 2, 0, 2);
}

void zero_flux(Grid& a, int nx, int ny, int nz) { fill_box_ghosts(a, nx, ny, nz, Slab{0, nz}, one_process()); }

}  // namespace dendrite
