#include "steppers/box_stepper.hpp"

#include <algorithm>

#include "steppers/box_solver.hpp"
#include "steppers/instruction_set.hpp"

namespace dendrite {

BoxKernels best_box_kernels() {
  return widest_variant(lines_avx512::box_kernels, lines_avx2::box_kernels, lines_baseline::box_kernels);
}

namespace {

BoxRows rows_around(const Grid& g, int j, int k) {
  return {g.row(j, k),         g.row(j - 1, k),     g.row(j + 1, k),     g.row(j, k - 1),    g.row(j, k + 1),
          g.row(j - 1, k - 1), g.row(j - 1, k + 1), g.row(j + 1, k - 1), g.row(j + 1, k + 1)};
}

BoxStar star_around(const Grid& g, int j, int k) {
  return {g.row(j, k), g.row(j - 1, k), g.row(j + 1, k), g.row(j, k - 1), g.row(j, k + 1)};
}

PhaseDrive phase_drive(const State& s) {
  if (s.model == Model::thermal) return PhaseDrive::temperature;
  return s.d.relaxation_by_eu ? PhaseDrive::solute_by_eu : PhaseDrive::solute;
}

}  // namespace

BoxStepper::BoxStepper(State& s, int threads, BoxKernels kernels)
    : s_(s),
      team_(std::max(1, std::min(threads, s.p.ny * s.p.nz))),
      kernels_(kernels),
      spare_(s.psi.extent()),
      spare_eu_(s.model == Model::thermal ? GridExtent{1, 1, 1} : s.psi.extent()) {}

void BoxStepper::for_each_line(const std::function<void(int j, int k)>& line) {
  const long ny = s_.p.ny, lines = ny * s_.p.nz;
  const int parts = team_.size();
  team_.run(parts, [&](int part) {
    const long first = lines * part / parts, last = lines * (part + 1) / parts;
    for (long n = first; n < last; ++n) line(static_cast<int>(n % ny) + 1, static_cast<int>(n / ny) + 1);
  });
}

void BoxStepper::step() {
  State& s = s_;
  const Params& p = s.p;
  const PhaseDrive drive = phase_drive(s);
  const Grid& drive_field = s.model == Model::thermal ? s.c : s.eu;
  for_each_line([&](int j, int k) {
    kernels_.phase(rows_around(s.psi, j, k), drive_field.row(j, k), s.dpsi.row(j, k), spare_.row(j, k), p.nx, drive,
                   s.d);
  });
  s.psi.swap(spare_);
  zero_flux(s.psi, p.nx, p.ny, p.nz);
  zero_flux(s.dpsi, p.nx, p.ny, p.nz);
  if (s.model == Model::thermal) {
    for (int n = 0; n < s.d.u_substeps; ++n) {
      for_each_line([&](int j, int k) {
        kernels_.u(star_around(s.c, j, k), s.dpsi.row(j, k), spare_.row(j, k), p.nx, s.d.u_diffusion, s.d.u_source);
      });
      s.c.swap(spare_);
      zero_flux(s.c, p.nx, p.ny, p.nz);
    }
  } else {
    for_each_line([&](int j, int k) {
      kernels_.solute(rows_around(s.psi, j, k), star_around(s.c, j, k), star_around(s.eu, j, k),
                      star_around(s.dpsi, j, k), spare_.row(j, k), spare_eu_.row(j, k), p.nx, s.d, p.partition);
    });
    s.c.swap(spare_);
    s.eu.swap(spare_eu_);
    zero_flux(s.c, p.nx, p.ny, p.nz);
    zero_flux(s.eu, p.nx, p.ny, p.nz);
  }
  ++s.steps_taken;
}

void BoxStepper::advance(int count, const AfterStep& after_step) {
  for (int n = 0; n < count; ++n) {
    step();
    after_step(axis_row(s_));
  }
}

}  // namespace dendrite
