#include "run/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "io/files.hpp"
#include "io/numtext.hpp"
#include "models/counter_random.hpp"
#include "setup/variables.hpp"
#include "steppers/solver.hpp"

namespace dendrite {

namespace {

// The front's displacement in the plane's row j (counted over the whole
// plane): a cosine of the mode with its antinodes on the mirror planes, or a
// uniform deviate in [-A, A) from the row's own random numbers.
double perturbation(const Directional& d, const Params& p, int row) {
  if (d.amplitude == 0) return 0;
  if (d.mode > 0) {
    const double width = static_cast<double>(p.ny - 1);
    return d.amplitude * std::cos(std::numbers::pi * static_cast<double>(d.mode) * static_cast<double>(row - 1) / width);
  }
  const PhiloxCounter bits = counter_block(d.perturbation_seed, 0, static_cast<std::uint64_t>(row));
  const std::uint64_t word = (static_cast<std::uint64_t>(bits[0]) << 32 | bits[1]) >> 12;
  return d.amplitude * (from_52_bits(word) * 0x1.0p-51 - 1.0);
}

}  // namespace

void directional_initial_state(State& s) {
  const Params& p = s.p;
  const Directional& d = s.directional;
  const double k = p.partition, diffusivity = s.d.d_bar;
  // The plane's rows as a whole: a slab's row j is the plane's offset + j.
  Params whole = p;
  whole.ny = s.slab.total > 0 ? s.slab.total : p.ny;
  s.eu.fill(k);
  s.c.fill(k);
  for (int j = 0; j <= p.ny + 1; ++j) {
    const double front = d.front_position + perturbation(d, whole, std::clamp(s.slab.offset + j, 1, whole.ny));
    for (int i = 0; i <= p.nx + 1; ++i) {
      const double x = static_cast<double>(i - 1) * p.dx;
      const double psi = -std::tanh((x - front) / std::numbers::sqrt2);
      const double eu = !d.boundary_layer ? (k + k) / ((1.0 + k) - (1.0 - k) * psi)
                        : x <= front     ? 1.0
                                         : k + (1.0 - k) * std::exp(-d.pulling_speed * (x - front) / diffusivity);
      s.psi(i, j) = psi;
      s.eu(i, j) = eu;
      s.c(i, j) = ((1.0 + k) - (1.0 - k) * psi) * 0.5 * eu;
    }
  }
  s.dpsi.fill(0.0);
  zero_flux(s.psi, p.nx, p.ny);
  zero_flux(s.c, p.nx, p.ny);
  zero_flux(s.eu, p.nx, p.ny);
}

int cells_beyond_frame(const State& s, int first, int last) {
  const Params& p = s.p;
  const int row = frame_row(s.directional, p);
  int leading = 0;
  for (int j = first; j <= last; ++j)
    for (int i = p.nx; i > leading; --i)
      if (s.psi(i, j) >= 0) {
        leading = i;
        break;
      }
  return std::max(0, leading - row);
}

void shift_frame(State& s, int cells, int first, int last, std::vector<double>& leaving) {
  const Params& p = s.p;
  cells = std::min(cells, p.nx);
  for (int i = 1; i <= cells; ++i)
    for (int j = first; j <= last; ++j) leaving.push_back(s.c(i, j));
  const double melt = far_melt(p);
  for (Grid* g : {&s.psi, &s.c, &s.eu, &s.dpsi}) {
    const double entering = g == &s.psi ? -1.0 : g == &s.dpsi ? 0.0 : melt;
    for (int j = 0; j <= p.ny + 1; ++j) {
      double* row = g->row(j);
      std::copy(row + 1 + cells, row + p.nx + 1, row + 1);
      std::fill(row + p.nx + 1 - cells, row + p.nx + 1, entering);
    }
  }
  zero_flux(s.psi, p.nx, p.ny);
  zero_flux(s.c, p.nx, p.ny);
  zero_flux(s.eu, p.nx, p.ny);
  zero_flux(s.dpsi, p.nx, p.ny);
  s.directional.shift += cells;
}

std::string segregation_description(const State& s, int rows) {
  const Params& p = s.p;
  const Directional& d = s.directional;
  return "{\"what\": \"c / c_l0 of the solid as it left the grid at its near end, column after column in the order "
         "they left; column n (from 0) lay at x = n dx in the lab frame\", \"layout\": \"f64, the machine's byte "
         "order (little-endian on x86-64); each column holds its rows y = 0, dx, ... in order\", \"rows\": " +
         std::to_string(rows) + ", \"dx\": " + json_real(p.dx) + ", \"partition\": " + json_real(p.partition) +
         ", \"c_inf\": " + json_real(far_melt(p)) + ", \"thermal_length\": " + json_real(d.thermal_length) +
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
