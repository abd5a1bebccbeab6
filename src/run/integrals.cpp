/*
 * Computes the solid share and free energy of the thermal model's grid and formats them, with the
 * axis crossings, as one text line. A plane is cut into strips of columns: strip_shares fills two
 * buffers with weighted cell values, which are then added in a fixed order. A box is summed layer
 * by layer, and the layer sums are added afterwards. With several processes, the shares or layer
 * sums travel to process 0, which does the final adding, so integrals_line has to be called by all
 * of them together. Gradients are central differences, so the ghost cells around the summed cells
 * must be current beforehand.
 */
#include "run/integrals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "grid/slab.hpp"
#include "io/numtext.hpp"
#include "models/model.hpp"

namespace dendrite {

namespace {

// axis_crossing returns NaN where the level is not crossed; it is written here as the fixed word
// nan, whatever the NaN's sign.
std::string csv_real(double x) {
  return std::isnan(x) ? "nan" : shortest_real(x);
}

}  // namespace

namespace {

// The integrands of columns first..first + count - 1 at every row, weighted
// as mirror cells are, stored column after column: the grid is read a row at
// a time, the shares summed a column at a time (reading the grid a column at
// a time, a line took 130 ms at 3201² cells; this way 90 ms).
constexpr int kStrip = 128;

// Rows first_row..last_row of the state, the whole plane's rows offset + j
// of `total` (a slab's own rows), at k * rows + (j - first_row).
void strip_shares(const State& s, int first, int count, int first_row, int last_row, int total,
                  std::vector<double>& solid, std::vector<double>& energy) {
  const Params& p = s.p;
  const Derived& d = s.d;
  const double half_dx_in = 0.5 * d.dx_in;
  // Stride between two columns in the buffers. Both vectors must hold at least count * rows
  // values, as they are written by index and not grown here.
  const auto rows = static_cast<std::size_t>(last_row - first_row + 1);
  for (int j = first_row; j <= last_row; ++j)
    for (int k = 0; k < count; ++k) {
      const int i = first + k;
      // The weight goes by the row's place in the whole plane. With a slab's local j, its first
      // and last rows would be weighted as mirror planes though they lie inside the plane.
      const double weight = mirror_weight(i, s.slab.offset + j, p.nx, total);
      const double phi = s.psi(i, j);
      // Plain differences over two cells. The anisotropy takes them unscaled, and half_dx_in turns
      // them into gradients for the energy below.
      const double derx = s.psi(i + 1, j) - s.psi(i - 1, j), dery = s.psi(i, j + 1) - s.psi(i, j - 1);
      const double a = set_aniso_parameters(derx, dery, d).atheta;
      const double gx = derx * half_dx_in, gy = dery * half_dx_in;
      const std::size_t at = static_cast<std::size_t>(k) * rows + static_cast<std::size_t>(j - first_row);
      // Maps psi to a solid fraction: psi = 1 counts 1, psi = -1 counts 0 and psi = 0 counts one
      // half.
      solid[at] = weight * ((phi + 1.0) * 0.5);
      energy[at] = weight * free_energy_density(a, gx * gx + gy * gy, phi, s.c(i, j), d.coupling);
    }
}

}  // namespace

// Reads layers k - 1 and k + 1 as well, so a slab's neighbouring layers must be in its ghost
// cells. The result is left without the cell's volume, which combine_box_layers applies once at
// the end.
LayerIntegrals box_layer_integrals(const State& s, int k) {
  const Params& p = s.p;
  const Derived& d = s.d;
  const double half_dx_in = 0.5 * d.dx_in;
  const int layer = s.slab.offset + k;
  CompensatedSum solid, energy;
  for (int j = 1; j <= p.ny; ++j)
    for (int i = 1; i <= p.nx; ++i) {
      const double weight = mirror_weight(i, j, layer, p.nx, p.ny, s.slab.total);
      const double phi = s.psi(i, j, k);
      const double derx = s.psi(i + 1, j, k) - s.psi(i - 1, j, k), dery = s.psi(i, j + 1, k) - s.psi(i, j - 1, k),
                   derz = s.psi(i, j, k + 1) - s.psi(i, j, k - 1);
      const double a = anisotropy(direction(derx, dery, derz), d).atheta;
      const double gx = derx * half_dx_in, gy = dery * half_dx_in, gz = derz * half_dx_in;
      solid.add(weight * ((phi + 1.0) * 0.5));
      energy.add(weight * free_energy_density(a, (gx * gx + gy * gy) + gz * gz, phi, s.c(i, j, k), d.coupling));
    }
  return {solid.value(), energy.value()};
}

// The layers must come in the order of the whole box, because a different order of adding can
// change the last bits. An empty list adds nothing.
ThermalIntegrals combine_box_layers(const std::vector<LayerIntegrals>& layers, double dx) {
  CompensatedSum solid, energy;
  for (const LayerIntegrals& layer : layers) {
    solid.add(layer.solid);
    energy.add(layer.energy);
  }
  const double cell_volume = dx * dx * dx;
  return {solid.value() * cell_volume, energy.value() * cell_volume};
}

namespace {

ThermalIntegrals box_integrals(const State& s) {
  std::vector<LayerIntegrals> layers;
  for (int k = 1; k <= s.p.nz; ++k) layers.push_back(box_layer_integrals(s, k));
  return combine_box_layers(layers, s.p.dx);
}

}  // namespace

ThermalIntegrals thermal_integrals(const State& s) {
  const Params& p = s.p;
  if (p.three_dimensional()) return box_integrals(s);
  // Summed column by column (i outer, j inner), each sum compensated.
  CompensatedSum solid, energy;
  // Sized for a full strip and used again for each one. strip_shares assigns rather than adds, so
  // the buffers need no clearing between strips.
  std::vector<double> solid_shares(static_cast<std::size_t>(kStrip) * static_cast<std::size_t>(p.ny));
  std::vector<double> energy_shares(solid_shares.size());
  for (int first = 1; first <= p.nx; first += kStrip) {
    // The last strip may be narrower: with nx = 300 the strips start at 1, 129 and 257 and hold
    // 128, 128 and 44 columns.
    const int count = std::min(kStrip, p.nx + 1 - first);
    strip_shares(s, first, count, 1, p.ny, p.ny, solid_shares, energy_shares);
    // Goes only as far as this strip's count; after a narrower last strip the rest of the buffers
    // still holds shares of the strip before.
    for (std::size_t at = 0; at < static_cast<std::size_t>(count) * static_cast<std::size_t>(p.ny); ++at) {
      solid.add(solid_shares[at]);
      energy.add(energy_shares[at]);
    }
  }
  const double cell_area = p.dx * p.dx;
  return {solid.value() * cell_area, energy.value() * cell_area};
}

double axis_crossing(const State& s, double level) {
  const int k = s.p.first_layer();
  // Stops at the pair nx - 1, nx, so the ghost cell beyond the grid is never taken for a crossing.
  for (int i = 1; i < s.p.nx; ++i) {
    const double a = s.psi(i, 1, k) - level, b = s.psi(i + 1, 1, k) - level;
    // The first value must be strictly off the level, which also keeps b - a from being zero in
    // the division below. A NaN in either cell fails both tests and the search goes on.
    if ((a > 0 && b <= 0) || (a < 0 && b >= 0)) {
      const double x1 = static_cast<double>(i - 1) * s.p.dx, x2 = static_cast<double>(i) * s.p.dx;
      // With level 0, dx = 0.4 and psi = 0.6 and -0.2 at cells 3 and 4, x1 = 0.8, x2 = 1.2 and the
      // slope term is 0.4 / -0.8 = -0.5, giving 0.8 + 0.3 = 1.1.
      return x1 - ((x2 - x1) / (b - a)) * a;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

namespace {

// A plane spread over processes as slabs of rows: each strip's shares of
// the slabs' own rows gathered on process 0 into the plane's order, then
// summed there as on one process.
ThermalIntegrals plane_slab_integrals(const State& s, Processes& processes) {
  const Params& p = s.p;
  // Here p.ny counts the halo rows too, and these belong to the neighbours: with ny = 12 and one
  // halo row on either side, rows 2 to 11 are summed. Including halos would count those rows
  // twice.
  const int total = s.slab.total, own_first = s.slab.halo_below + 1, own_last = p.ny - s.slab.halo_above;
  const std::size_t own_rows = static_cast<std::size_t>(own_last - own_first + 1);
  const bool first_process = processes.rank() == 0;
  CompensatedSum solid, energy;
  std::vector<double> solid_shares(kStrip * own_rows), energy_shares(solid_shares.size()), whole_solid, whole_energy,
      part_solid, part_energy;
  if (first_process) {
    whole_solid.resize(static_cast<std::size_t>(kStrip) * static_cast<std::size_t>(total));
    whole_energy.resize(whole_solid.size());
  }
  for (int first = 1; first <= p.nx; first += kStrip) {
    const int count = std::min(kStrip, p.nx + 1 - first);
    strip_shares(s, first, count, own_first, own_last, total, solid_shares, energy_shares);
    if (!first_process) {
      // Solid goes before energy, matching the order of the two receives on process 0; swapping
      // one side alone would exchange the integrals.
      processes.send_to_first(solid_shares.data(), static_cast<std::size_t>(count) * own_rows);
      processes.send_to_first(energy_shares.data(), static_cast<std::size_t>(count) * own_rows);
      continue;
    }
    for (int part = 0; part < processes.size(); ++part) {
      // The share computed here must agree with the own rows the sender derived from its halos,
      // since it sets both the length received and the stride.
      const SlabShare own = slab_of(total, processes.size(), part);
      const std::size_t rows = static_cast<std::size_t>(own.layers), values = static_cast<std::size_t>(count) * rows;
      if (part > 0) {
        part_solid.resize(values);
        part_energy.resize(values);
        processes.receive_from(part, part_solid.data(), values);
        processes.receive_from(part, part_energy.data(), values);
      }
      const double* from_solid = part == 0 ? solid_shares.data() : part_solid.data();
      const double* from_energy = part == 0 ? energy_shares.data() : part_energy.data();
      for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k)
        for (std::size_t j = 0; j < rows; ++j) {
          // Sets the part's rows into their place in the whole column: with total = 10, offset 5,
          // k = 2 and j = 1 the value goes to 2 * 10 + 5 + 1 = 26.
          const std::size_t to = k * static_cast<std::size_t>(total) + static_cast<std::size_t>(own.slab.offset) + j;
          whole_solid[to] = from_solid[k * rows + j];
          whole_energy[to] = from_energy[k * rows + j];
        }
    }
    // Adding waits until every part is in place. Sums made per slab and then combined would round
    // differently and depend on the number of processes.
    for (std::size_t at = 0; at < static_cast<std::size_t>(count) * static_cast<std::size_t>(total); ++at) {
      solid.add(whole_solid[at]);
      energy.add(whole_energy[at]);
    }
  }
  const double cell_area = p.dx * p.dx;
  return {solid.value() * cell_area, energy.value() * cell_area};
}

}  // namespace

ThermalIntegrals thermal_integrals(const State& s, Processes& processes) {
  if (processes.size() == 1) return thermal_integrals(s);
  if (!s.p.three_dimensional()) return plane_slab_integrals(s, processes);
  // Each slab's layers' sums, gathered on process 0 in the order of the
  // ranks, which is the order of the layers.
  std::vector<double> mine;
  for (int k = 1; k <= s.p.nz; ++k) {
    const LayerIntegrals layer = box_layer_integrals(s, k);
    mine.insert(mine.end(), {layer.solid, layer.energy});
  }
  const std::vector<double> all = processes.gather_to_first(mine);
  std::vector<LayerIntegrals> layers;
  // The values come in pairs of solid and energy. Testing at + 1 instead of subtracting from the
  // unsigned size keeps an empty gather from wrapping round.
  for (std::size_t at = 0; at + 1 < all.size(); at += 2) layers.push_back({all[at], all[at + 1]});
  return combine_box_layers(layers, s.p.dx);
}

std::string integrals_line(const State& s, int step, Processes& processes) {
  // Must come before the rank test: the other processes have to take part in the gathering, or
  // process 0 would wait for their shares.
  const ThermalIntegrals integrals = thermal_integrals(s, processes);
  if (processes.rank() != 0) return {};
  // The fields follow the order of the header's columns. The crossings are read from process 0's
  // own fields, as it holds the row of the x axis.
  return csv_real(static_cast<double>(step) * s.p.dt) + "," + csv_real(integrals.solid_area) + "," +
         csv_real(integrals.free_energy) + "," + csv_real(axis_crossing(s, 0.0)) + "," +
         csv_real(axis_crossing(s, 0.5)) + "\n";
}

}  // namespace dendrite
