// The ghost cells of a box: mirror planes through the centres of the
// first and last cells on the box's own faces, the neighbouring slab's
// layers on the faces between two processes.
#pragma once

#include "grid/grid.hpp"
#include "grid/processes.hpp"
#include "grid/slab.hpp"

namespace dendrite {

// Fills the ghost cells of a box's slab of nx x ny x nz cells: the ghost
// layers of each face copy the layer next-but-one inside, x first, then
// y, each over the whole extent of the others; then along z the
// neighbouring processes' edge layers (edges and corners included), or the
// mirror where the slab holds the box's bottom or top. Needs nx, ny, nz >= 2.
void fill_box_ghosts(Grid& a, int nx, int ny, int nz, const Slab& slab, Processes& processes);

// The same for a whole box on one process.
void zero_flux(Grid& a, int nx, int ny, int nz);

// The three parts of that fill, for a stepper that sends a slab's edge
// layers while it computes the layers between: the x and y mirrors of
// layers first..last; the edge layers' exchange with the neighbours begun
// (Processes::finish_exchanges completes it); the z mirrors on the box's
// own faces.
void mirror_box_sides(Grid& a, int nx, int ny, int first, int last);
void begin_edge_layer_exchange(Grid& a, int nz, const Slab& slab, Processes& processes);
void mirror_box_faces(Grid& a, int nz, const Slab& slab);

}  // namespace dendrite
