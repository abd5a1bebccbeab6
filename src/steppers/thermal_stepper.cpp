#include "steppers/thermal_stepper.hpp"

#include <algorithm>
#include <numeric>

#include "models/model.hpp"
#include "steppers/solver.hpp"

namespace dendrite {

namespace {

// A cell of the far melt, whose sweeps leave it as it is while its
// neighbours are such cells too.
bool far_psi(double psi, double dpsi) { return psi == -1.0 && dpsi == 0.0; }
bool far_u(double u, double dpsi, double far) { return u == far && dpsi == 0.0; }

}  // namespace

ThermalStepper::ThermalStepper(State& s, int threads)
    : s_(s),
      team_(std::max(1, threads)),
      next_psi_(s.psi),
      next_u_(s.c),
      psi_reach_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      u_reach_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      psi_limits_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      u_limits_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      far_u_(-s.p.omega) {
  for (int j = 1; j <= s.p.ny; ++j)
    for (int i = 1; i <= s.p.nx; ++i) {
      if (!far_psi(s.psi(i, j), s.dpsi(i, j))) psi_reach_[j] = i;
      if (!far_u(s.c(i, j), s.dpsi(i, j), far_u_)) u_reach_[j] = i;
    }
  mirror_reach(psi_reach_);
  mirror_reach(u_reach_);
}

void ThermalStepper::mirror_reach(Reach& reach) const {
  reach[0] = reach[2];
  reach[static_cast<std::size_t>(s_.p.ny) + 1] = reach[static_cast<std::size_t>(s_.p.ny) - 1];
}

void ThermalStepper::raise_limits(std::vector<int>& limits, const Reach& a, const Reach* b) const {
  for (int j = 1; j <= s_.p.ny; ++j) {
    int reach = std::max({a[j - 1], a[j], a[j + 1]});
    if (b != nullptr) reach = std::max({reach, (*b)[j - 1], (*b)[j], (*b)[j + 1]});
    limits[j] = std::max(limits[j], std::min(s_.p.nx, reach + 1));
  }
}

template <class Update>
long long ThermalStepper::sweep(Grid& field, Grid& next, const std::vector<int>& limits, const Update& update) {
  const int ny = s_.p.ny;
  // Bands of rows of about equal work, one per part.
  const int parts = std::min(team_.size(), ny);
  const long long total = std::accumulate(limits.begin() + 1, limits.begin() + ny + 1, 0LL) + 8LL * ny;
  std::vector<int> first(static_cast<std::size_t>(parts) + 1, ny + 1);
  first[0] = 1;
  long long done = 0;
  for (int j = 1, part = 1; j <= ny && part < parts; ++j) {
    done += limits[j] + 8;
    if (done * parts >= total * part && j < ny) first[part++] = j + 1;
  }
  team_.run(parts, [&](int part) {
    for (int j = first[part]; j < first[part + 1]; ++j)
      update(j, limits[j], field.row(j - 1), field.row(j), field.row(j + 1), &next(0, j));
  });
  field.swap(next);
  return total - 8LL * ny;
}

void ThermalStepper::time_step() {
  State& s = s_;
  const Derived& d = s.d;
  const int nx = s.p.nx, ny = s.p.ny;
  raise_limits(psi_limits_, psi_reach_, nullptr);
  phase_cells_ += sweep(s.psi, next_psi_, psi_limits_,
                        [&](int j, int last, const double* down, const double* row, const double* up, double* next) {
                          const double* u = s.c.row(j);
                          double* dpsi = &s.dpsi(0, j);
                          for (int i = 1; i <= last; ++i) {
                            const Neighbourhood<double> n{.centre = row[i],
                                                          .right = row[i + 1],
                                                          .left = row[i - 1],
                                                          .top = up[i],
                                                          .bottom = down[i],
                                                          .right_top = up[i + 1],
                                                          .right_bottom = down[i + 1],
                                                          .left_top = up[i - 1],
                                                          .left_bottom = down[i - 1]};
                            dpsi[i] = phase_step_of(n, d.coupling * u[i], d);
                            next[i] = row[i] + dpsi[i];
                          }
                          int reach = last;
                          while (reach > 0 && far_psi(next[reach], dpsi[reach])) --reach;
                          psi_reach_[j] = reach;
                        });
  zero_flux(s.psi, nx, ny);
  zero_flux(s.dpsi, nx, ny);
  mirror_reach(psi_reach_);
  for (int k = 0; k < d.u_substeps; ++k) {
    raise_limits(u_limits_, u_reach_, &psi_reach_);
    u_cells_ += sweep(s.c, next_u_, u_limits_,
                      [&](int j, int last, const double* down, const double* row, const double* up, double* next) {
                        // The update first, in a loop the compiler can run in vector lanes; then the
                        // reach, from the row's end, where the far melt begins.
                        const double* dpsi = s.dpsi.row(j);
                        for (int i = 1; i <= last; ++i)
                          next[i] = u_update_of(row[i], row[i + 1], row[i - 1], up[i], down[i], dpsi[i],
                                                d.u_diffusion, d.u_source);
                        int reach = last;
                        while (reach > 0 && far_u(next[reach], dpsi[reach], far_u_)) --reach;
                        u_reach_[j] = reach;
                      });
    zero_flux(s.c, nx, ny);
    mirror_reach(u_reach_);
  }
  ++s.steps_taken;
}

void ThermalStepper::advance(int count, const AfterStep& after_step) {
  for (int step = 0; step < count; ++step) {
    time_step();
    after_step(s_.psi.row(1));
  }
}

}  // namespace dendrite
