// The moving frame of a directional run: the planar start, and the shift of
// the grid by whole cells that keeps the front at a fixed row while it
// advances through the lab.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "grid/processes.hpp"
#include "setup/state.hpp"

namespace dendrite {

// The start of a directional run, a plane or a box: psi the equilibrium
// profile of a planar front at z0 plus the perturbation across y (and z),
// the solid at c_inf; the melt at c_inf, or with the steady boundary layer
// U = -1 + e^(-V_p (x - front) / D) ahead of the front (the solid at U = 0).
// Fills the ghost cells (a box's slab with its neighbours' layers).
void directional_initial_state(State& s, Processes& processes = one_process());

// Cells by which the leading psi = 0 crossing of rows first..last (of every
// layer of a box; the largest i with psi(i, j, k) >= 0 in any of them) lies
// beyond the frame row; 0 where none does.
int cells_beyond_frame(const State& s, int first, int last);

// Moves psi, c, e^u and dpsi by `cells` columns toward i = 1: the first
// `cells` columns leave, their c appended to `leaving` column by column
// (rows first..last of each, a slab's own; in a box those of each layer in
// turn), and melt of c_inf (psi -1, dpsi 0) enters at the far end. The
// ghost cells are filled again and the frame's shift counted.
void shift_frame(State& s, int cells, int first, int last, std::vector<double>& leaving);

// A directional run's own files: the concentration of the solid as it
// left the grid (segregation, described by segregation.json), and the
// frame's shift at every output step (frame.csv).
inline constexpr const char* kSegregationFile = "segregation";
inline constexpr const char* kSegregationDescription = "segregation.json";
inline constexpr const char* kFrameFile = "frame.csv";
inline constexpr const char* kFrameHeader = "step,t,shift_cells,x_of_first_column\n";

// What the segregation file holds, as JSON: its layout and the run's scales.
std::string segregation_description(const State& s, int rows);

// The line of frame.csv after `step` steps.
std::string frame_line(const State& s, int step);

// The first `columns` columns of `rows` values of the segregation file, as
// its bytes; throws RunError where the file holds fewer.
std::string kept_segregation(std::int64_t columns, int rows);

// Steps between two looks at the front: a quarter of a cell's travel at
// the pulling speed, one at least.
int frame_check_every(const Directional& d, const Params& p);

}  // namespace dendrite
