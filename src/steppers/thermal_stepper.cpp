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

}  // namespace

ThermalStepper::ThermalStepper(State& s, int threads)
    : s_(s),
      team_(std::max(1, threads)),
      psi_reach_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      u_reach_(static_cast<std::size_t>(s.p.ny) + 2, 0),
      far_u_(-s.p.omega),
      below_(static_cast<std::size_t>(team_.size())),
      above_(static_cast<std::size_t>(team_.size())) {
  for (int j = 1; j <= s.p.ny; ++j)
    for (int i = 1; i <= s.p.nx; ++i) {
      if (!far_psi(s.psi(i, j), s.dpsi(i, j))) psi_reach_[j] = i;
      if (!(s.c(i, j) == far_u_ && s.dpsi(i, j) == 0.0)) u_reach_[j] = i;
    }
  mirror_reach(psi_reach_);
  mirror_reach(u_reach_);
}

void ThermalStepper::mirror_reach(Reach& reach) const {
  reach[0] = reach[2];
  reach[static_cast<std::size_t>(s_.p.ny) + 1] = reach[static_cast<std::size_t>(s_.p.ny) - 1];
}

std::vector<int> ThermalStepper::limits_of(const Reach& a, const Reach* b) const {
  std::vector<int> limits(static_cast<std::size_t>(s_.p.ny) + 2, 0);
  for (int j = 1; j <= s_.p.ny; ++j) {
    int reach = std::max({a[j - 1], a[j], a[j + 1]});
    if (b != nullptr) reach = std::max({reach, (*b)[j - 1], (*b)[j], (*b)[j + 1]});
    limits[j] = std::min(s_.p.nx, reach + 1);
  }
  return limits;
}

template <class Update>
long long ThermalStepper::sweep(Grid& field, const std::vector<int>& limits, const Update& update) {
  const int ny = s_.p.ny;
  // Bands of rows of about equal work, one per part.
  const int parts = std::min(team_.size(), ny);
  std::vector<int> first(static_cast<std::size_t>(parts) + 1, ny + 1);
  const long long total = std::accumulate(limits.begin() + 1, limits.begin() + ny + 1, 0LL) + 8LL * ny;
  long long done = 0;
  first[0] = 1;
  for (int j = 1, part = 1; j <= ny && part < parts; ++j) {
    done += limits[j] + 8;
    if (done * parts >= total * part && j < ny) first[part++] = j + 1;
  }
  for (int part = 1; part < parts; ++part) first[part] = std::max(first[part], first[part - 1] + 1);
  // The old rows beside each band that a neighbouring band writes.
  const auto copy_row = [&](std::vector<double>& to, int j, int last) {
    to.assign(field.row(j), field.row(j) + last + 2);
  };
  team_.run(parts, [&](int part) {
    const int j0 = first[part], j1 = std::min(first[part + 1], ny + 1) - 1;
    if (j0 > j1) return;
    copy_row(below_[part], j0 - 1, limits[j0]);
    copy_row(above_[part], j1 + 1, limits[j1]);
  });
  team_.run(parts, [&](int part) {
    const int j0 = first[part], j1 = std::min(first[part + 1], ny + 1) - 1;
    std::vector<double> down = below_[part], saved, next;
    for (int j = j0; j <= j1; ++j) {
      const int last = limits[j];
      double* row = &field(0, j);
      const double* up = j == j1 ? above_[part].data() : field.row(j + 1);
      next.resize(static_cast<std::size_t>(last) + 2);
      update(j, last, down.data(), row, up, next.data());
      // The old row j is the next row's lower neighbour, as far as it reads.
      const int reads = j < j1 ? std::max(last, limits[j + 1]) : last;
      saved.assign(row, row + std::min(reads + 2, s_.p.nx + 2));
      std::copy(next.begin() + 1, next.begin() + last + 1, row + 1);
      std::swap(down, saved);
    }
  });
  return std::accumulate(limits.begin() + 1, limits.begin() + ny + 1, 0LL);
}

void ThermalStepper::time_step() {
  State& s = s_;
  const Derived& d = s.d;
  const int nx = s.p.nx, ny = s.p.ny;
  phase_cells_ += sweep(s.psi, limits_of(psi_reach_, nullptr),
                        [&](int j, int last, const double* down, const double* row, const double* up, double* next) {
                          int reach = 0;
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
                            const double step = phase_step_of(n, d.coupling * s.c(i, j), d);
                            s.dpsi(i, j) = step;
                            next[i] = row[i] + step;
                            if (!far_psi(next[i], step)) reach = i;
                          }
                          psi_reach_[j] = reach;
                        });
  zero_flux(s.psi, nx, ny);
  zero_flux(s.dpsi, nx, ny);
  mirror_reach(psi_reach_);
  for (int k = 0; k < d.u_substeps; ++k) {
    u_cells_ += sweep(s.c, limits_of(u_reach_, &psi_reach_),
                      [&](int j, int last, const double* down, const double* row, const double* up, double* next) {
                        // The update first, in a loop the compiler can run in vector lanes; then the
                        // reach, from the row's end, where the far melt begins.
                        const double* dpsi = s.dpsi.row(j);
                        for (int i = 1; i <= last; ++i)
                          next[i] = u_update_of(row[i], row[i + 1], row[i - 1], up[i], down[i], dpsi[i],
                                                d.u_diffusion, d.u_source);
                        int reach = last;
                        while (reach > 0 && next[reach] == far_u_ && dpsi[reach] == 0.0) --reach;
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
