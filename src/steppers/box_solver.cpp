/*
 * Advances a three-dimensional box one explicit time step cell by cell, and also provides its
 * starting fields, thermal noise and weighted total. Each sweep reads the current grids and writes
 * the interior of a spare grid that is then swapped in, so no cell sees a neighbour's new value.
 * Psi goes first and leaves its increment in dpsi, which the update of c then reads. Ghost cells
 * must be refilled after a swap, before the next sweep reads across the boundary.
 */
#include "steppers/box_solver.hpp"

#include "run/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "models/thermal.hpp"

namespace dendrite {

// Twelve of the values are diagonal, so a cell on an edge of the box reads ghost edges too: at i =
// j = 1 it needs psi(0, 0, k).
Neighbourhood3<double> neighbourhood3(const Grid& psi, int i, int j, int k) {
  return {.centre = psi(i, j, k),
          .xp = psi(i + 1, j, k),
          .xm = psi(i - 1, j, k),
          .yp = psi(i, j + 1, k),
          .ym = psi(i, j - 1, k),
          .zp = psi(i, j, k + 1),
          .zm = psi(i, j, k - 1),
          .xpyp = psi(i + 1, j + 1, k),
          .xpym = psi(i + 1, j - 1, k),
          .xmyp = psi(i - 1, j + 1, k),
          .xmym = psi(i - 1, j - 1, k),
          .xpzp = psi(i + 1, j, k + 1),
          .xpzm = psi(i + 1, j, k - 1),
          .xmzp = psi(i - 1, j, k + 1),
          .xmzm = psi(i - 1, j, k - 1),
          .ypzp = psi(i, j + 1, k + 1),
          .ypzm = psi(i, j + 1, k - 1),
          .ymzp = psi(i, j - 1, k + 1),
          .ymzm = psi(i, j - 1, k - 1)};
}

// The initialiser is positional: centre, then the plus and minus neighbour along x, y and z.
Star3<double> star3(const Grid& g, int i, int j, int k) {
  return {g(i, j, k), g(i + 1, j, k), g(i - 1, j, k), g(i, j + 1, k), g(i, j - 1, k), g(i, j, k + 1), g(i, j, k - 1)};
}

void initial_box_state(State& s, InitialShape shape, Processes& processes) {
  if (s.directional.on) return directional_initial_state(s, processes);
  const Params& p = s.p;
  const bool thermal = s.model == Model::thermal;
  // The profile's scale and the seed's radius as the plane has them.
  const double s2 = thermal ? std::numbers::sqrt2 : static_cast<double>(static_cast<float>(std::sqrt(2.0)));
  // The thermal model's lengths are divided by W0, the spacing and the radius alike.
  const double dx = thermal ? p.dx / s.thermal.W0 : p.dx;
  const double radius = thermal ? s.thermal.seed_radius / s.thermal.W0 : static_cast<double>(p.rad) * p.dx;
  for (int k = 1; k <= p.nz; ++k) {
    for (int j = 1; j <= p.ny; ++j) {
      for (int i = 1; i <= p.nx; ++i) {
        const double x = static_cast<double>(i - 1) * dx;
        const double y = static_cast<double>(j - 1) * dx;
        // The slab's offset makes z a position in the whole box: with offset 4, layer k = 1 lies
        // at 4 dx.
        const double z = static_cast<double>(s.slab.offset + k - 1) * dx;
        // Negative inside the solid, so psi tends to +1 there. With rad = 5 and dx = 0.4, cell (6,
        // 1, 1) of a whole box has x = radius = 2 and psi = 0.
        const double dist = (shape == InitialShape::seed ? std::sqrt((x * x + y * y) + z * z) : x) - radius;
        s.psi(i, j, k) = -std::tanh(dist / s2);
      }
    }
  }
  s.dpsi.fill(0.0);
  if (thermal) {
    s.c.fill(-p.omega);
    s.eu.fill(0.0);
  } else {
    // A uniform e^u makes c equal to it in the liquid and partition times it in the solid:
    // partition 0.15 and omega 0.55 give 0.5325 and 0.079875.
    s.eu.fill(1.0 - (1.0 - p.partition) * p.omega);
    for (std::size_t n = 0; n < s.c.size(); ++n)
      s.c.data()[n] = ((1.0 + p.partition) - (1.0 - p.partition) * s.psi.data()[n]) * 0.5 * s.eu.data()[n];
    // The loop above also ran over ghost cells, where psi is not yet filled, so c's ghosts are set
    // again here.
    fill_box_ghosts(s.c, p.nx, p.ny, p.nz, s.slab, processes);
    fill_box_ghosts(s.eu, p.nx, p.ny, p.nz, s.slab, processes);
  }
  fill_box_ghosts(s.psi, p.nx, p.ny, p.nz, s.slab, processes);
}

namespace {

template <class Cell>
void for_each_cell(const Params& p, const Cell& cell) {
  for (int k = 1; k <= p.nz; ++k)
    for (int j = 1; j <= p.ny; ++j)
      for (int i = 1; i <= p.nx; ++i) cell(i, j, k);
}

void phase_field_sweep(State& s, Grid& next) {
  const Derived& d = s.d;
  const bool thermal = s.model == Model::thermal;
  FrozenTerms frozen;
  if (s.directional.on) frozen_terms(s.directional, s.p, s.steps_taken, s.p.nx, frozen);
  for_each_cell(s.p, [&](int i, int j, int k) {
    double drive = thermal ? d.coupling * s.c(i, j, k) : d.coupling * (s.eu(i, j, k) - 1.0);
    if (s.directional.on) drive = drive + frozen.drive[static_cast<std::size_t>(i)];
    const double step = phase_step3_of(neighbourhood3(s.psi, i, j, k), drive, d);
    // Division by e^u takes precedence over the column's factor; without either the step stands as
    // it is.
    s.dpsi(i, j, k) = d.relaxation_by_eu            ? step / s.eu(i, j, k)
                      : frozen.relaxation.empty() ? step
                                                    : step / frozen.relaxation[static_cast<std::size_t>(i)];
    next(i, j, k) = s.psi(i, j, k) + s.dpsi(i, j, k);
  });
}

// Expects psi and dpsi from the finished phase step with their ghosts mirrored, but eu still from
// before it.
void solute_sweep(State& s, Grid& next) {
  const auto root = [](double x) { return std::sqrt(x); };
  for_each_cell(s.p, [&](int i, int j, int k) {
    next(i, j, k) = solute_step3_of(neighbourhood3(s.psi, i, j, k), star3(s.c, i, j, k), star3(s.eu, i, j, k),
                                    star3(s.dpsi, i, j, k), s.d, s.p.partition, root);
  });
}

void thermal_sweep(State& s, Grid& next) {
  const Derived& d = s.d;
  for_each_cell(s.p, [&](int i, int j, int k) {
    next(i, j, k) = u_update3_of(star3(s.c, i, j, k), s.dpsi(i, j, k), d.u_diffusion, d.u_source);
  });
}

// Where cell (i, j) of a layer keeps its faces' fluxes.
std::size_t face_index(const NoiseConstants& noise, int i, int j) {
  // Row by row from cell (1, 1): with nx = 4, cell (3, 2) is at 1 * 4 + 2 = 6.
  return static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(noise.nx) + static_cast<std::size_t>(i - 1);
}

// The own faces' fluxes of every cell of layer k.
void layer_faces(const NoiseConstants& noise, std::int64_t step, const Grid& psi, int k, int offset,
                 std::vector<BoxFaceNoise>& faces) {
  faces.resize(static_cast<std::size_t>(noise.nx) * static_cast<std::size_t>(noise.ny));
  for (int j = 1; j <= noise.ny; ++j)
    for (int i = 1; i <= noise.nx; ++i)
      faces[face_index(noise, i, j)] =
          box_face_noise(noise, step, i, j, offset + k, psi(i, j, k), psi(i + 1, j, k), psi(i, j + 1, k),
                         psi(i, j, k + 1));
}

}  // namespace

// A cell computes only its right, top and front faces and takes the other three from its lower
// neighbours, so two cells sharing a face use the same flux. Psi must be valid one layer beyond
// last.
void add_box_noise(const NoiseConstants& noise, std::int64_t step, const Grid& psi, Grid& c, int first, int last,
                   int offset) {
  std::vector<BoxFaceNoise> below, here;
  // A range starting above the box's first layer needs the front faces of the layer beneath, which
  // may be ghost layer 0. Otherwise below stays empty and the test in the loop keeps it unread.
  if (offset + first > 1) layer_faces(noise, step, psi, first - 1, offset, below);
  const auto at = [&](int i, int j) { return face_index(noise, i, j); };
  for (int k = first; k <= last; ++k) {
    layer_faces(noise, step, psi, k, offset, here);
    for (int j = 1; j <= noise.ny; ++j)
      for (int i = 1; i <= noise.nx; ++i) {
        const BoxFaceNoise& own = here[at(i, j)];
        c(i, j, k) =
            c(i, j, k) + box_noise_increment(noise, i, j, offset + k, own, i > 1 ? here[at(i - 1, j)].right : 0.0,
                                             j > 1 ? here[at(i, j - 1)].top : 0.0,
                                             offset + k > 1 ? below[at(i, j)].front : 0.0);
      }
    // This layer's faces serve the next one as below; the old storage is refilled.
    below.swap(here);
  }
}

void box_time_step(State& s) {
  const Params& p = s.p;
  Grid& spare = s.swept_copy.get(s.psi.extent());
  phase_field_sweep(s, spare);
  s.psi.swap(spare);
  zero_flux(s.psi, p.nx, p.ny, p.nz);
  // The solute sweep reads dpsi at face neighbours, hence the mirror fill.
  zero_flux(s.dpsi, p.nx, p.ny, p.nz);
  if (s.model == Model::thermal) {
    for (int n = 0; n < s.d.u_substeps; ++n) {
      // Every sub-step reads the same dpsi, but needs c's ghosts renewed by the one before.
      thermal_sweep(s, spare);
      s.c.swap(spare);
      zero_flux(s.c, p.nx, p.ny, p.nz);
    }
  } else {
    solute_sweep(s, spare);
    s.c.swap(spare);
    // The noise comes before e^u is recomputed, so that eu matches the noisy c, and uses the step
    // count before its increment.
    if (s.noise.on()) add_box_noise(NoiseConstants(s.noise, p, s.d.d_bar), s.steps_taken, s.psi, s.c, 1, p.nz);
    for_each_cell(p, [&](int i, int j, int k) { s.eu(i, j, k) = eu_of(s.c(i, j, k), s.psi(i, j, k), p.partition); });
    zero_flux(s.c, p.nx, p.ny, p.nz);
    zero_flux(s.eu, p.nx, p.ny, p.nz);
  }
  ++s.steps_taken;
}

// Sums interior cells only, each scaled by mirror_weight; the compensated sum keeps rounding
// errors from piling up over many cells.
double box_total(const Grid& c, int nx, int ny, int nz) {
  CompensatedSum total;
  for (int k = 1; k <= nz; ++k)
    for (int j = 1; j <= ny; ++j)
      for (int i = 1; i <= nx; ++i) total.add(c(i, j, k) * mirror_weight(i, j, k, nx, ny, nz));
  return total.value();
}

}  // namespace dendrite
