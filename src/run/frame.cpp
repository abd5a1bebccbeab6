#include "run/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "io/files.hpp"
#include "io/numtext.hpp"
#include "models/counter_random.hpp"
#include "setup/variables.hpp"
#include "grid/halo.hpp"
#include "steppers/solver.hpp"

namespace dendrite {

namespace {

// The front's displacement in row `row` of layer `layer` (counted over the
// whole plane or box, from 1; a plane's one layer is 0): a cosine of the
// mode along y (and z) with its antinodes on the mirror planes, or a
// uniform deviate in [-A, A) from the row's own random numbers.
double perturbation(const Directional& d, int rows, int layers, int row, int layer) {
  if (d.amplitude == 0) return 0;
  if (d.mode > 0) {
    const auto wave = [&](int n, int count) {
      return std::cos(std::numbers::pi * static_cast<double>(d.mode) * static_cast<double>(n - 1) /
                      static_cast<double>(count - 1));
    };
    return d.amplitude * wave(row, rows) * (layers > 0 ? wave(layer, layers) : 1.0);
  }
  const std::uint64_t index = static_cast<std::uint64_t>(layer) * static_cast<std::uint64_t>(rows + 1) +
                              static_cast<std::uint64_t>(row);
  const PhiloxCounter bits = counter_block(d.perturbation_seed, 0, index);
  const std::uint64_t word = (static_cast<std::uint64_t>(bits[0]) << 32 | bits[1]) >> 12;
  return d.amplitude * (from_52_bits(word) * 0x1.0p-51 - 1.0);
}

// Rows j = 0..ny + 1 of every layer k: a plane's one (0), a box's with its
// ghost layers.
template <class Change>
void for_each_row(const Params& p, const Change& change) {
  for (int k = 0; k <= (p.three_dimensional() ? p.nz + 1 : 0); ++k)
    for (int j = 0; j <= p.ny + 1; ++j) change(j, k);
}

void mirror_along_x(Grid& g, const Params& p) {
  for_each_row(p, [&](int j, int k) {
    double* row = g.row(j, k);
    row[0] = row[2];
    row[p.nx + 1] = row[p.nx - 1];
  });
}

}  // namespace

void directional_initial_state(State& s, Processes& processes) {
  const Params& p = s.p;
  const Directional& d = s.directional;
  const double k = p.partition, diffusivity = s.d.d_bar, melt = far_melt(d, p);
  const bool box = p.three_dimensional();
  // A slab's row (a plane's) or layer (a box's) j is the whole's offset + j.
  const int whole = s.slab.total > 0 ? s.slab.total : box ? p.nz : p.ny;
  const int rows = box ? p.ny : whole, layers = box ? whole : 0;
  s.eu.fill(melt);
  s.c.fill(melt);
  for_each_row(p, [&](int j, int layer) {
    const int row = box ? std::clamp(j, 1, rows) : std::clamp(s.slab.offset + j, 1, rows);
    const int in_whole = box ? std::clamp(s.slab.offset + layer, 1, layers) : 0;
    const double front = d.front_position + perturbation(d, rows, layers, row, in_whole);
    for (int i = 0; i <= p.nx + 1; ++i) {
      const double x = static_cast<double>(i - 1) * p.dx;
      const double psi = -std::tanh((x - front) / std::numbers::sqrt2);
      // The melt's c_inf throughout, or the steady layer: the liquid at the
      // front at c_inf / k (e^u of the solid at c_inf), c_inf far ahead.
      const double eu = !d.boundary_layer ? (melt + melt) / ((1.0 + k) - (1.0 - k) * psi)
                        : x <= front     ? melt / k
                                         : melt + (melt / k - melt) * std::exp(-d.pulling_speed * (x - front) / diffusivity);
      s.psi(i, j, layer) = psi;
      s.eu(i, j, layer) = eu;
      s.c(i, j, layer) = ((1.0 + k) - (1.0 - k) * psi) * 0.5 * eu;
    }
  });
  s.dpsi.fill(0.0);
  for (Grid* g : {&s.psi, &s.c, &s.eu}) {
    if (box)
      fill_box_ghosts(*g, p.nx, p.ny, p.nz, s.slab, processes);
    else
      zero_flux(*g, p.nx, p.ny);
  }
}

int cells_beyond_frame(const State& s, int first, int last) {
  const Params& p = s.p;
  const int row = frame_row(s.directional, p);
  const int top = p.three_dimensional() ? p.nz : 0, bottom = p.three_dimensional() ? 1 : 0;
  int leading = 0;
  for (int k = bottom; k <= top; ++k)
    for (int j = first; j <= last; ++j)
      for (int i = p.nx; i > leading; --i)
        if (s.psi(i, j, k) >= 0) {
          leading = i;
          break;
        }
  return std::max(0, leading - row);
}

void shift_frame(State& s, int cells, int first, int last, std::vector<double>& leaving) {
  const Params& p = s.p;
  cells = std::min(cells, p.nx);
  const int top = p.three_dimensional() ? p.nz : 0, bottom = p.three_dimensional() ? 1 : 0;
  for (int i = 1; i <= cells; ++i)
    for (int k = bottom; k <= top; ++k)
      for (int j = first; j <= last; ++j) leaving.push_back(s.c(i, j, k));
  // Every row moves alike, the ghost rows and layers too, which so stay
  // the copies they were; only the mirrors along x are filled again.
  const double melt = far_melt(s.directional, p);
  for (Grid* g : {&s.psi, &s.c, &s.eu, &s.dpsi}) {
    const double entering = g == &s.psi ? -1.0 : g == &s.dpsi ? 0.0 : melt;
    for_each_row(p, [&](int j, int k) {
      double* row = g->row(j, k);
      std::copy(row + 1 + cells, row + p.nx + 1, row + 1);
      std::fill(row + p.nx + 1 - cells, row + p.nx + 1, entering);
    });
    mirror_along_x(*g, p);
  }
  s.directional.shift += cells;
}

std::string segregation_description(const State& s, int rows) {
  const Params& p = s.p;
  const Directional& d = s.directional;
  return "{\"what\": \"c / c_l0 of the solid as it left the grid at its near end, column after column in the order "
         "they left; column n (from 0) lay at x = n dx in the lab frame\", \"layout\": \"f64, the machine's byte "
         "order (little-endian on x86-64); each column holds its rows y = 0, dx, ... in order (a box's: those of its "
         "layers z = 0, dx, ... in turn)\", \"rows\": " +
         std::to_string(rows) + ", \"dx\": " + json_real(p.dx) + ", \"partition\": " + json_real(p.partition) +
         ", \"c_inf\": " + json_real(far_melt(d, p)) + ", \"thermal_length\": " + json_real(d.thermal_length) +
         ", \"pulling_speed\": " + json_real(d.pulling_speed) + "}\n";
}

std::string frame_line(const State& s, int step) {
  return std::to_string(step) + "," + shortest_real(static_cast<double>(step) * s.p.dt) + "," +
         std::to_string(s.directional.shift) + "," +
         shortest_real(static_cast<double>(s.directional.shift) * s.p.dx) + "\n";
}

std::string kept_segregation(std::int64_t columns, int rows) {
  const std::size_t bytes =
      static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) * sizeof(double);
  std::string kept;
  if (bytes == 0) return kept;
  read_blocks(kSegregationFile, [&](std::string_view block) {
    kept.append(block.substr(0, bytes - kept.size()));
    return kept.size() < bytes;
  });
  if (kept.size() < bytes)
    throw RunError(std::string(kSegregationFile) + ": holds " + std::to_string(kept.size()) +
                   " bytes, fewer than the " + std::to_string(bytes) + " of the " + std::to_string(columns) +
                   " columns the checkpoint's frame has shed; start the run anew");
  kept.resize(bytes);
  return kept;
}

int frame_check_every(const Directional& d, const Params& p) {
  const double steps = std::floor(0.25 * p.dx / (d.pulling_speed * p.dt));
  return steps >= 1e9 ? 1000000000 : std::max(1, static_cast<int>(steps));
}

}  // namespace dendrite
