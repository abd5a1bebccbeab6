// The plain solver of a box (a run of three dimensions), the reference for
// the fast one: the mirror fill of the six faces, the seed at the corner and
// the sweeps cell by cell. Every sweep reads only the values from before it
// (the models of a box all sweep from old values), so no result depends on
// the order of the cells. The formulas are model.hpp's and thermal.hpp's.
#pragma once

#include "grid/halo.hpp"
#include "models/model.hpp"
#include "setup/state.hpp"

namespace dendrite {

// psi around cell (i, j, k), and a field at it and its six neighbours.
Neighbourhood3<double> neighbourhood3(const Grid& psi, int i, int j, int k);
Star3<double> star3(const Grid& g, int i, int j, int k);

// The crystal at the start: the spherical seed around the corner cell
// (1, 1, 1), or a planar front at x = R across the box, in the model's
// profile; the melt as in a plane. Fills the ghost cells. Of a slab
// (s.slab), the layers it holds, with the neighbours' ghost layers.
void initial_box_state(State& s, InitialShape shape, Processes& processes = one_process());

// One time step of a box from old values: the phase field (into a spare
// grid, exchanged with psi), psi and dpsi mirrored; then the solute (with
// the step's noise, if any, added to the new c before e^u is formed from
// it and the new psi) or the thermal model's U sub-steps; the fields
// mirrored.
void box_time_step(State& s);

// The noise of the step after `step` steps added to c over layers
// first..last of a box (noise.hpp), with psi of the state; psi at the
// layer below `first` is read too. The layers are those of a slab whose
// layer k is the box's offset + k (noise.nz is the box's). The faces'
// fluxes of two layers are held at a time.
void add_box_noise(const NoiseConstants& noise, std::int64_t step, const Grid& psi, Grid& c, int first, int last,
                   int offset = 0);

// The total solute (or U) of the octant, each cell weighted as
// mirror_weight has it, summed with compensation, k outer, then j, then i.
double box_total(const Grid& c, int nx, int ny, int nz);

}  // namespace dendrite
