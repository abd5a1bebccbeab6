// The thermal model's integrals over the quadrant, written to integrals.csv
// with the tip's positions: the solid area, the free energy, where psi = 0
// and psi = 0.5 cross the x axis.
#pragma once

#include <string>
#include <vector>

#include "grid/processes.hpp"
#include "setup/state.hpp"

namespace dendrite {

inline constexpr const char* kIntegralsFile = "integrals.csv";
inline constexpr const char* kIntegralsHeader = "time,solid_area,free_energy,tip_x,tip_x_half\n";
// A box's: its solid is a volume.
inline constexpr const char* kBoxIntegralsHeader = "time,solid_volume,free_energy,tip_x,tip_x_half\n";
inline const char* integrals_header(const State& s) {
  return s.p.three_dimensional() ? kBoxIntegralsHeader : kIntegralsHeader;
}

struct ThermalIntegrals {
  double solid_area;   // the integral of (psi + 1) / 2
  double free_energy;  // the integral of 1/2 W(n)^2 |grad psi|^2 + f(psi, U)
};

// Both integrals by the trapezoid rule over the quadrant between the mirror
// planes through the first and last cells' centres: cells on a mirror plane
// weigh 1/2, corners 1/4, summed in the order of the snapshot (i outer, j
// inner) with compensation; areas in the run's unit of length squared. The
// gradient at a cell is the central difference, W(n) the anisotropy of its
// direction as the phase-field step has it at the cell.
//
// In a box the same over the octant, the solid's volume and the energy in
// the run's unit of length cubed: each layer summed on its own (j outer,
// i inner, compensated), then the layers' sums in order (compensated), so
// that the bits are the same however the layers are shared among
// processes.
ThermalIntegrals thermal_integrals(const State& s);
// The same of a box spread over processes, on process 0 (the others get
// zeros): the slabs' layers' sums combined there in order.
ThermalIntegrals thermal_integrals(const State& s, Processes& processes);

// A box's layer k of the state (its slab's layer; the weights are those of
// its place in the whole box), in units of the cell's volume; and the
// integrals of the layers of the whole box, in order.
struct LayerIntegrals {
  double solid, energy;
};
LayerIntegrals box_layer_integrals(const State& s, int k);
ThermalIntegrals combine_box_layers(const std::vector<LayerIntegrals>& layers, double dx);

// Where psi - level changes sign between two cells of the x axis (the
// first pair from the corner whose first cell is off the level and whose
// second is on it or beyond), linearly interpolated; NaN where there is none.
double axis_crossing(const State& s, double level);

// The integrals file's line of the current fields after `step` steps; of
// a box spread over processes, every process calls it and process 0 gets
// the line (the others an empty text).
std::string integrals_line(const State& s, int step, Processes& processes = one_process());

}  // namespace dendrite
