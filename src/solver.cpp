/*
 * Grows a crystal from a circular seed by explicit time steps on a phase field and a solute field.
 * calculate lays out the seed, then advances either through time_step or through a WavefrontSolver
 * built from the same State; both paths feed one callback that tracks the tip and writes the
 * output. Within a step, psi moves first and leaves its increments in dpsi, c follows from the new
 * psi and the previous eu, and eu is then rebuilt from both. The sweeps read one ghost line beyond
 * the interior, so the ghost cells must be filled before each step.
 */
#include "solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "numtext.hpp"
#include "random.hpp"
#include "util.hpp"
#include "wavefront.hpp"

namespace dendrite {

namespace {

void copy_column(Grid& a, int to, int from) {
  for (int j = 0; j < kCapacity; ++j) a(to, j) = a(from, j);
}

void copy_row(Grid& a, int to, int from) {
  std::copy(a.data() + Grid::index(0, from), a.data() + Grid::index(0, from + 1), a.data() + Grid::index(0, to));
}

// Average of psi over the four cells around a corner point, added in the
// order up-right, up-left, down-left, down-right of the corner.
double corner(double up_right, double up_left, double down_left, double down_right) {
  return (up_right + up_left + down_left + down_right) / 4.0;
}

// The averages of psi at the four corners (i +- 1/2, j +- 1/2) of cell (i, j).
struct Corners {
  double cipjp, cipjm, cimjp, cimjm;
};

Corners corners(const Grid& psi, int i, int j) {
  return {corner(psi(i + 1, j + 1), psi(i, j + 1), psi(i, j), psi(i + 1, j)),
          corner(psi(i + 1, j), psi(i, j), psi(i, j - 1), psi(i + 1, j - 1)),
          corner(psi(i, j + 1), psi(i - 1, j + 1), psi(i - 1, j), psi(i, j)),
          corner(psi(i, j), psi(i - 1, j), psi(i - 1, j - 1), psi(i, j - 1))};
}

}  // namespace

// Columns go first, so the row copies carry ghost columns along and fill the corners too: with nx
// = ny = 4, corner (5, 5) takes (5, 3), itself a copy of (3, 3). The diagonal reads in corners
// depend on this.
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

Anisotropy set_aniso_parameters(double derx, double dery, const Derived& d) {
  const double dx2 = derx * derx;
  const double dy2 = dery * dery;
  const double mag_sq2 = (dx2 + dy2) * (dx2 + dy2);
  // The ratio fourth / mag_sq2 runs from 1 along an axis to 1/2 on a diagonal: (1, 1) gives 2 / 4,
  // and aptheta vanishes there. The threshold keeps the division away from zero and corresponds to
  // a length of 0.01.
  if (mag_sq2 > 1e-8) {
    const double fourth = dx2 * dx2 + dy2 * dy2;
    return {d.a_s * (1.0 + fourth * d.epsilon / mag_sq2), d.a_12 * derx * dery * (dx2 - dy2) / mag_sq2, mag_sq2};
  }
  return {d.a_s, 0.0, mag_sq2};
}

double q(double p, double partition) { return (1.0 - p) / ((1.0 + partition) - (1.0 - partition) * p); }

void initial_state(State& s) {
  const Params& p = s.p;
  // The root is rounded to float before use; full double precision would change the low bits of
  // every result.
  const double s2 = static_cast<double>(static_cast<float>(std::sqrt(2.0)));
  const double radius = static_cast<double>(p.rad) * p.dx;
  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      const double x = static_cast<double>(i - 1) * p.dx;
      const double y = static_cast<double>(j - 1) * p.dx;
      // Signed distance to the seed's edge: negative inside, so psi tends to +1 there, is 0 on the
      // edge and tends to -1 outside.
      const double dist = std::sqrt(x * x + y * y) - radius;
      s.psi(i, j) = -std::tanh(dist / s2);
    }
  }
  s.eu.fill(1.0 - (1.0 - p.partition) * p.omega);
  // Inverts the formula of eu_recompute, so c and eu agree from the start. It needs psi and eu
  // already set; the ghost cells of c are replaced by the mirror fill below.
  for (std::size_t k = 0; k < Grid::kSize; ++k)
    s.c.data()[k] = ((1.0 + p.partition) - (1.0 - p.partition) * s.psi.data()[k]) * 0.5 * s.eu.data()[k];
  zero_flux(s.psi, p.nx, p.ny);
  zero_flux(s.c, p.nx, p.ny);
  zero_flux(s.eu, p.nx, p.ny);
}

void phase_field_step(State& s) {
  const Params& p = s.p;
  const Derived& d = s.d;
  Grid& psi = s.psi;
  const double coupling = p.lambda / (1.0 - p.partition);
  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      // Corners and all four fluxes are worked out afresh for each cell: the left and lower
      // neighbours already hold new values, so the flux their sweep computed for the shared face
      // no longer applies.
      const auto [cipjp, cipjm, cimjp, cimjm] = corners(psi, i, j);

      // Fluxes through the faces: along x for right and left, y for top and bottom.
      auto x_flux = [&](double derx, double dery) {
        const Anisotropy a = set_aniso_parameters(derx, dery, d);
        return (a.atheta * derx + a.aptheta * dery) * a.atheta;
      };
      auto y_flux = [&](double derx, double dery) {
        const Anisotropy a = set_aniso_parameters(derx, dery, d);
        return (a.atheta * dery - a.aptheta * derx) * a.atheta;
      };
      const double jr = x_flux(psi(i + 1, j) - psi(i, j), cipjp - cipjm);
      const double jl = x_flux(psi(i, j) - psi(i - 1, j), cimjp - cimjm);
      const double jt = y_flux(cipjp - cimjp, psi(i, j + 1) - psi(i, j));
      const double jb = y_flux(cipjm - cimjm, psi(i, j) - psi(i, j - 1));

      // These differences span two cells and are not halved; atheta depends only on direction, so
      // the scale matters only for the small-vector threshold.
      const double a_c = set_aniso_parameters(psi(i + 1, j) - psi(i - 1, j), psi(i, j + 1) - psi(i, j - 1), d).atheta;
      const double v = psi(i, j);
      const double one_minus_sq = 1.0 - v * v;
      // The fluxes use raw differences, so dx2_in supplies the whole grid scaling here. Both v -
      // v^3 and the squared factor vanish at v = +1 and -1, which confines the driving term to the
      // interface.
      const double rate = ((jr - jl) + (jt - jb)) * d.dx2_in + v - v * (v * v) -
                          coupling * (s.eu(i, j) - 1.0) * (one_minus_sq * one_minus_sq);
      s.dpsi(i, j) = (p.dt / (a_c * a_c)) * rate;
      psi(i, j) = psi(i, j) + s.dpsi(i, j);
    }
  }
}

void solute_step(State& s) {
  const Params& p = s.p;
  const Derived& d = s.d;
  const Grid& psi = s.psi;
  const Grid& eu = s.eu;
  const Grid& dpsi = s.dpsi;
  Grid& c = s.c;
  constexpr double kAntiTrapping = -0.0;  // coefficient of the anti-trapping current
  const double at_factor = (1.0 - p.partition) * kAntiTrapping;

  // Diffusion and anti-trapping flux from the lower cell (li, lj) to the
  // upper cell (ui, uj); n is the component of (derx, dery) along the face's axis.
  struct Face {
    double j, j_a;
  };
  auto face = [&](int li, int lj, int ui, int uj, double derx, double dery, double n) -> Face {
    const double mag = derx * derx + dery * dery;
    const double p_f = (psi(ui, uj) + psi(li, lj)) * 0.5;
    const double eu_sum = eu(ui, uj) + eu(li, lj);
    // This is -q d_bar c times the gradient of ln eu. The halves of the averages of c and eu
    // cancel, leaving plain sums: c = 1 on both sides with eu 0.9 and 1.1 gives -q d_bar 0.2.
    const double flux = -(q(p_f, p.partition) * ((c(ui, uj) + c(li, lj)) * d.d_bar) * (eu(ui, uj) - eu(li, lj))) / eu_sum;
    double anti = 0.0;
    // The guard avoids dividing by a zero gradient. Here mag is the squared length, not its fourth
    // power as in set_aniso_parameters, so the cutoff is a length of 1e-4.
    if (mag > 1e-8) anti = at_factor * eu_sum * (dpsi(ui, uj) + dpsi(li, lj)) * n / std::sqrt(mag);
    return {flux, anti};
  };

  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      const auto [cipjp, cipjm, cimjp, cimjm] = corners(psi, i, j);

      double derx = psi(i + 1, j) - psi(i, j);
      const Face r = face(i, j, i + 1, j, derx, cipjp - cipjm, derx);
      derx = psi(i, j) - psi(i - 1, j);
      const Face l = face(i - 1, j, i, j, derx, cimjp - cimjm, derx);
      double dery = psi(i, j + 1) - psi(i, j);
      const Face t = face(i, j, i, j + 1, cipjp - cimjp, dery, dery);
      dery = psi(i, j) - psi(i, j - 1);
      const Face b = face(i, j - 1, i, j, cipjm - cimjm, dery, dery);

      // Only the diffusive part is multiplied by dt, because dpsi in the other part is already the
      // change over a whole step.
      c(i, j) = (c(i, j) - (p.dt * d.dx2_in) * ((r.j - l.j) + (t.j - b.j))) -
                ((r.j_a - l.j_a) + (t.j_a - b.j_a)) * d.dx_in;
    }
  }
}

// Solves c = eu ((1 + partition) - (1 - partition) psi) / 2 for eu: at psi = -1 eu equals c, at
// psi = +1 it is c / partition.
void eu_recompute(State& s) {
  const Params& p = s.p;
  for (int i = 1; i <= p.nx; ++i)
    for (int j = 1; j <= p.ny; ++j)
      s.eu(i, j) = (s.c(i, j) + s.c(i, j)) / ((p.partition + 1.0) - (1.0 - p.partition) * s.psi(i, j));
}

// The order matters: solute_step needs this step's dpsi and the old eu. Ghost cells are mirrored
// only at the end, so both sweeps see the ghost values of the previous step.
void time_step(State& s) {
  phase_field_step(s);
  solute_step(s);
  eu_recompute(s);
  zero_flux(s.psi, s.p.nx, s.p.ny);
  zero_flux(s.c, s.p.nx, s.p.ny);
  zero_flux(s.eu, s.p.nx, s.p.ny);
}

double TipTracker::track(const double* row, int nx, double dx) {
  for (int i = 1; i <= nx; ++i) {
    const double a = row[i], b = row[i + 1];
    // Both comparisons are strict, so a value of exactly zero does not count as a crossing.
    if ((a > 0 && b < 0) || (a < 0 && b > 0)) {
      y1_ = a;
      x1_ = static_cast<double>(i - 1) * dx;
      y2_ = b;
      x2_ = static_cast<double>(i) * dx;
      break;
    }
  }
  // Example: dx = 0.4 with 0.5 at i = 3 and -0.5 at i = 4 gives x1 = 0.8, x2 = 1.2 and a crossing
  // at 1.0.
  return x1_ - ((x2_ - x1_) / (y2_ - y1_)) * y1_;
}

namespace {

void write_snapshot(const State& s, const std::string& name) {
  OutputFile out(name, OutputFile::Mode::staged);
  print_2dfields(s.psi, s.c, s.p.nx, s.p.ny, out);
  out.close();
}

void write_profile(const State& s, const std::string& name) {
  OutputFile out(name, OutputFile::Mode::staged);
  print_1dfield(s.c.row(1), s.p.nx, s.p.dx, out);
  out.close();
}

}  // namespace

void calculate(State& s, const StepObserver& observer, Sweep sweep) {
  srand(92923932);  // fixed seed of the second generator; the run draws nothing
  initial_state(s);
  write_snapshot(s, "out_0");

  OutputFile history("Int_position", OutputFile::Mode::direct);
  TipTracker tip;
  int t_loop = 0;
  // What follows each step: the tip, its line of the history, and on an
  // output step the snapshot and profile files.
  auto after_step = [&](const double* axis_row, const std::function<void()>& gather_fields) {
    ++t_loop;
    const double x_cross = tip.track(axis_row, s.p.nx, s.p.dx);
    // The time written is that of the step's beginning, so the first line carries 0 with the tip
    // found after step 1.
    history.write(list_record({static_cast<double>(t_loop - 1) * s.p.dt, x_cross}));
    history.flush();  // lets `tail -f Int_position` follow a long run
    if (t_loop % s.p.file_skip == 0) {
      // Must precede the writers, which read psi and c from s, while the wavefront solver advances
      // its own fields.
      gather_fields();
      const std::string digits = step_digits(t_loop);
      write_snapshot(s, "out_" + digits);
      write_profile(s, "centre_conc_" + digits);
    }
    if (observer) observer(t_loop, x_cross);
  };

  if (sweep == Sweep::cell_by_cell) {
    while (t_loop < s.p.tmax) {
      time_step(s);
      after_step(s.psi.row(1), [] {});
    }
  } else if (s.p.tmax > 0) {
    WavefrontSolver fast(s);
    // Runs of steps end at output steps, where the fields are gathered.
    const long long every = std::llabs(static_cast<long long>(s.p.file_skip));
    while (t_loop < s.p.tmax) {
      // With every = 100 and t_loop = 250 the next output is 300, so 50 steps run, or 20 if tmax
      // is 270. The sum is long long because it may pass the range of int.
      const long long next_output = (t_loop / every + 1) * every;
      const int count = static_cast<int>(std::min<long long>(next_output, s.p.tmax) - t_loop);
      // t_loop advances only inside after_step, so the loop relies on the callback running once
      // per step.
      fast.steps(count, [&](const double* row) { after_step(row, [&] { fast.store_psi_and_c(s); }); });
    }
    // Brings the final fields back, since the last step need not be an output step.
    fast.store_fields(s);
  }
  history.close();
}

void nabla2(const Grid& a, Grid& b, int nx, int ny, double dx2_in) {
  // Clearing b would wipe the input if both were one grid.
  if (&a == &b) throw std::invalid_argument("nabla2: input and result must be different grids");
  b.fill(0.0);
  for (int i = 1; i <= nx; ++i) {
    for (int j = 1; j <= ny; ++j) {
      const double s1 = a(i + 1, j) + a(i - 1, j) + a(i, j + 1) + a(i, j - 1);
      const double s2 = a(i + 1, j + 1) + a(i - 1, j + 1) + a(i + 1, j - 1) + a(i - 1, j - 1);
      // The weights sum to zero (4/2 + 4/4 - 3), so a constant field gives 0; a = i^2 gives 2
      // dx2_in. Edge cells read the ghost lines of a, which must be filled beforehand.
      b(i, j) = (s1 / 2.0 + s2 / 4.0 - 3.0 * a(i, j)) * dx2_in;
    }
  }
}

}  // namespace dendrite
