#include "steppers/solver.hpp"

#include "steppers/box_solver.hpp"
#include "run/frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace dendrite {

namespace {

void copy_column(Grid& a, int to, int from) {
  for (int j = 0; j < a.extent().rows; ++j) a(to, j) = a(from, j);
}

void copy_row(Grid& a, int to, int from) {
  std::copy(a.data() + a.index(0, from), a.data() + a.index(0, from + 1), a.data() + a.index(0, to));
}

// psi around cell (i, j).
Neighbourhood<double> neighbourhood(const Grid& psi, int i, int j) {
  return {.centre = psi(i, j),
          .right = psi(i + 1, j),
          .left = psi(i - 1, j),
          .top = psi(i, j + 1),
          .bottom = psi(i, j - 1),
          .right_top = psi(i + 1, j + 1),
          .right_bottom = psi(i + 1, j - 1),
          .left_top = psi(i - 1, j + 1),
          .left_bottom = psi(i - 1, j - 1)};
}

}  // namespace

void zero_flux(Grid& a, int nx, int ny) {
  copy_column(a, nx + 1, nx - 1);
  copy_column(a, 0, 2);
  copy_row(a, ny + 1, ny - 1);
  copy_row(a, 0, 2);
}

void periodic(Grid& a, int nx, int ny) {
  copy_column(a, nx + 1, 1);
  copy_column(a, 0, nx);
  copy_row(a, ny + 1, 1);
  copy_row(a, 0, ny);
}

namespace {

// The thermal model's start: the equilibrium profile -tanh((r - R) / (sqrt 2 W0))
// of a seed of radius R around the corner (or a front at x = R), in a melt
// of U = -Delta everywhere.
void thermal_initial_state(State& s, InitialShape shape) {
  const Params& p = s.p;
  const double dx = p.dx / s.thermal.W0, radius = s.thermal.seed_radius / s.thermal.W0;
  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      const double x = static_cast<double>(i - 1) * dx;
      const double y = static_cast<double>(s.slab.offset + j - 1) * dx;  // the whole plane's row
      const double dist = (shape == InitialShape::seed ? std::sqrt(x * x + y * y) : x) - radius;
      s.psi(i, j) = -std::tanh(dist / std::numbers::sqrt2);
    }
  }
  s.c.fill(-p.omega);
  s.eu.fill(0.0);
  s.dpsi.fill(0.0);
  zero_flux(s.psi, p.nx, p.ny);
}

}  // namespace

void initial_state(State& s, InitialShape shape) {
  if (s.p.three_dimensional()) return initial_box_state(s, shape);
  if (s.model == Model::thermal) return thermal_initial_state(s, shape);
  if (s.directional.on) return directional_initial_state(s);
  const Params& p = s.p;
  const double s2 = static_cast<double>(static_cast<float>(std::sqrt(2.0)));
  const double radius = static_cast<double>(p.rad) * p.dx;
  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      const double x = static_cast<double>(i - 1) * p.dx;
      const double y = static_cast<double>(s.slab.offset + j - 1) * p.dx;  // the whole plane's row
      const double dist = (shape == InitialShape::seed ? std::sqrt(x * x + y * y) : x) - radius;
      s.psi(i, j) = -std::tanh(dist / s2);
    }
  }
  s.eu.fill(1.0 - (1.0 - p.partition) * p.omega);
  for (std::size_t k = 0; k < s.c.size(); ++k)
    s.c.data()[k] = ((1.0 + p.partition) - (1.0 - p.partition) * s.psi.data()[k]) * 0.5 * s.eu.data()[k];
  zero_flux(s.psi, p.nx, p.ny);
  zero_flux(s.c, p.nx, p.ny);
  zero_flux(s.eu, p.nx, p.ny);
}

namespace {

// The phase-field sweep from the values of `psi` into `to`: in place when
// they are the same grid (a cell then reads the new values of the cells
// visited before it), else from the values before the sweep alone.
void phase_field_sweep(State& s, const Grid& psi, Grid& to) {
  const Params& p = s.p;
  const Derived& d = s.d;
  FrozenTerms frozen;
  if (s.directional.on) frozen_terms(s.directional, p, s.steps_taken, p.nx, frozen);
  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      double drive = s.model == Model::thermal ? d.coupling * s.c(i, j) : d.coupling * (s.eu(i, j) - 1.0);
      if (s.directional.on) drive = drive + frozen.drive[static_cast<std::size_t>(i)];
      const double step = phase_step_of(neighbourhood(psi, i, j), drive, d);
      s.dpsi(i, j) = d.relaxation_by_eu            ? step / s.eu(i, j)
                     : frozen.relaxation.empty() ? step
                                                   : step / frozen.relaxation[static_cast<std::size_t>(i)];
      to(i, j) = psi(i, j) + s.dpsi(i, j);
    }
  }
}

// The solute sweep from the values of `c` into `to`, in place when they are
// the same grid, with psi, eu and dpsi of the state.
void solute_sweep(State& s, const Grid& c, Grid& to) {
  const Params& p = s.p;
  const Derived& d = s.d;
  const Grid& psi = s.psi;
  const Grid& eu = s.eu;
  const Grid& dpsi = s.dpsi;

  // Diffusion and anti-trapping flux from the lower cell (li, lj) to the
  // upper cell (ui, uj); n is the component of (derx, dery) along the face's axis.
  auto face = [&](int li, int lj, int ui, int uj, double derx, double dery, double n) -> FaceFlux {
    const double mag = derx * derx + dery * dery;
    const double q_face = q((psi(ui, uj) + psi(li, lj)) * 0.5, p.partition);
    const double flux = diffusion_flux(q_face, c(ui, uj), c(li, lj), eu(ui, uj), eu(li, lj), d.d_bar);
    double anti = 0.0;
    if (mag > kAntiTrappingFloor)
      anti = anti_trapping_numerator(d.anti_trapping, eu(ui, uj), eu(li, lj), dpsi(ui, uj), dpsi(li, lj), n) /
             std::sqrt(mag);
    return {flux, anti};
  };

  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      const auto [cipjp, cipjm, cimjp, cimjm] = corners(neighbourhood(psi, i, j));

      double derx = psi(i + 1, j) - psi(i, j);
      const FaceFlux r = face(i, j, i + 1, j, derx, cipjp - cipjm, derx);
      derx = psi(i, j) - psi(i - 1, j);
      const FaceFlux l = face(i - 1, j, i, j, derx, cimjp - cimjm, derx);
      double dery = psi(i, j + 1) - psi(i, j);
      const FaceFlux t = face(i, j, i, j + 1, cipjp - cimjp, dery, dery);
      dery = psi(i, j) - psi(i, j - 1);
      const FaceFlux b = face(i, j - 1, i, j, cipjm - cimjm, dery, dery);

      to(i, j) = solute_update_of(c(i, j), r, l, t, b, d.dt_dx2_in, d.dx_in);
    }
  }
}

// The active grid of `from` (ghost cells included) copied into `to`.
void copy_active(const Grid& from, Grid& to, int nx, int ny) {
  for (int j = 0; j <= ny + 1; ++j) std::copy(from.row(j), from.row(j) + nx + 2, &to(0, j));
}

// The noise fluxes of the step added to the new c: every interior cell's
// right and top faces first, then each cell's gain from its four faces.
void add_noise(State& s) {
  const int nx = s.p.nx, ny = s.p.ny;
  NoiseConstants noise(s.noise, s.p, s.d.d_bar);
  noise.row_offset = s.slab.offset;
  const Grid& psi = s.psi;
  std::vector<CellFaceNoise> faces(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
  const auto of = [&](int i, int j) -> CellFaceNoise& {
    return faces[static_cast<std::size_t>(j - 1) * static_cast<std::size_t>(nx) + static_cast<std::size_t>(i - 1)];
  };
  for (int i = 1; i <= nx; ++i)
    for (int j = 1; j <= ny; ++j)
      of(i, j) = cell_face_noise(noise, s.steps_taken, i, j, psi(i, j), psi(i + 1, j), psi(i, j + 1));
  for (int i = 1; i <= nx; ++i)
    for (int j = 1; j <= ny; ++j)
      s.c(i, j) = s.c(i, j) + noise_increment(noise, i, j, of(i, j), i > 1 ? of(i - 1, j).right : 0.0,
                                              j > 1 ? of(i, j - 1).top : 0.0);
}

}  // namespace

void phase_field_step(State& s) { phase_field_sweep(s, s.psi, s.psi); }

void solute_step(State& s) { solute_sweep(s, s.c, s.c); }

namespace {

// One sub-step of U from the values of `u` into `to` (different grids), with
// the phase field's step of the state.
void thermal_sweep(State& s, const Grid& u, Grid& to) {
  const Derived& d = s.d;
  for (int i = 1; i <= s.p.nx; ++i)
    for (int j = 1; j <= s.p.ny; ++j)
      to(i, j) = u_update_of(u(i, j), u(i + 1, j), u(i - 1, j), u(i, j + 1), u(i, j - 1), s.dpsi(i, j), d.u_diffusion,
                             d.u_source);
}

// The phase field's sweep from its old values, psi and dpsi mirrored after.
void phase_field_from_old_values(State& s, Grid& before) {
  copy_active(s.psi, before, s.p.nx, s.p.ny);
  phase_field_sweep(s, before, s.psi);
  zero_flux(s.psi, s.p.nx, s.p.ny);
  zero_flux(s.dpsi, s.p.nx, s.p.ny);
}

}  // namespace

void thermal_time_step(State& s, Grid& before) {
  const int nx = s.p.nx, ny = s.p.ny;
  phase_field_from_old_values(s, before);
  for (int k = 0; k < s.d.u_substeps; ++k) {
    copy_active(s.c, before, nx, ny);
    thermal_sweep(s, before, s.c);
    zero_flux(s.c, nx, ny);
  }
}

void two_array_time_step(State& s, Grid& before) {
  const int nx = s.p.nx, ny = s.p.ny;
  phase_field_from_old_values(s, before);
  copy_active(s.c, before, nx, ny);
  solute_sweep(s, before, s.c);
  if (s.noise.on()) add_noise(s);
  eu_recompute(s);
  zero_flux(s.c, nx, ny);
  zero_flux(s.eu, nx, ny);
}

void eu_recompute(State& s) {
  const Params& p = s.p;
  for (int i = 1; i <= p.nx; ++i)
    for (int j = 1; j <= p.ny; ++j) s.eu(i, j) = eu_of(s.c(i, j), s.psi(i, j), p.partition);
}

void time_step(State& s) {
  if (s.p.three_dimensional()) return box_time_step(s);
  if (s.model == Model::thermal) {
    thermal_time_step(s, s.swept_copy.get(s.psi.extent()));
  } else if (sweeps_from_old_values(s.model)) {
    two_array_time_step(s, s.swept_copy.get(s.psi.extent()));
  } else {
    phase_field_step(s);
    solute_step(s);
    eu_recompute(s);
    zero_flux(s.psi, s.p.nx, s.p.ny);
    zero_flux(s.c, s.p.nx, s.p.ny);
    zero_flux(s.eu, s.p.nx, s.p.ny);
  }
  ++s.steps_taken;
}

void CellByCellStepper::advance(int count, const AfterStep& after_step) {
  for (int step = 0; step < count; ++step) {
    time_step(s_);
    after_step(axis_row(s_));
  }
}

double solute_total(const Grid& c, int nx, int ny) {
  CompensatedSum total;
  for (int j = 1; j <= ny; ++j)
    for (int i = 1; i <= nx; ++i) total.add(c(i, j) * mirror_weight(i, j, nx, ny));
  return total.value();
}

void nabla2(const Grid& a, Grid& b, int nx, int ny, double dx2_in) {
  if (&a == &b) throw std::invalid_argument("nabla2: input and result must be different grids");
  b.fill(0.0);
  for (int i = 1; i <= nx; ++i) {
    for (int j = 1; j <= ny; ++j) {
      const double s1 = a(i + 1, j) + a(i - 1, j) + a(i, j + 1) + a(i, j - 1);
      const double s2 = a(i + 1, j + 1) + a(i - 1, j + 1) + a(i + 1, j - 1) + a(i - 1, j - 1);
      b(i, j) = (s1 / 2.0 + s2 / 4.0 - 3.0 * a(i, j)) * dx2_in;
    }
  }
}

}  // namespace dendrite
