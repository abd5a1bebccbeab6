#include "run/integrals.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "models/model.hpp"

namespace dendrite {

namespace {

std::string csv_real(double x) {
  if (std::isnan(x)) return "nan";
  char buf[32];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, x).ptr);
}

}  // namespace

ThermalIntegrals thermal_integrals(const State& s) {
  const Params& p = s.p;
  const Derived& d = s.d;
  const double half_dx_in = 0.5 * d.dx_in;
  CompensatedSum solid, energy;
  for (int i = 1; i <= p.nx; ++i) {
    for (int j = 1; j <= p.ny; ++j) {
      const double weight = mirror_weight(i, j, p.nx, p.ny);
      const double phi = s.psi(i, j);
      const double derx = s.psi(i + 1, j) - s.psi(i - 1, j), dery = s.psi(i, j + 1) - s.psi(i, j - 1);
      const double a = set_aniso_parameters(derx, dery, d).atheta;
      const double gx = derx * half_dx_in, gy = dery * half_dx_in;
      solid.add(weight * ((phi + 1.0) * 0.5));
      energy.add(weight * free_energy_density(a, gx * gx + gy * gy, phi, s.c(i, j), d.coupling));
    }
  }
  const double cell_area = p.dx * p.dx;
  return {solid.value() * cell_area, energy.value() * cell_area};
}

double axis_crossing(const State& s, double level) {
  for (int i = 1; i < s.p.nx; ++i) {
    const double a = s.psi(i, 1) - level, b = s.psi(i + 1, 1) - level;
    if ((a > 0 && b <= 0) || (a < 0 && b >= 0)) {
      const double x1 = static_cast<double>(i - 1) * s.p.dx, x2 = static_cast<double>(i) * s.p.dx;
      return x1 - ((x2 - x1) / (b - a)) * a;
    }
  }
  return std::numeric_limits<double>::quiet_NaN();
}

std::string integrals_line(const State& s, int step) {
  const ThermalIntegrals integrals = thermal_integrals(s);
  return csv_real(static_cast<double>(step) * s.p.dt) + "," + csv_real(integrals.solid_area) + "," +
         csv_real(integrals.free_energy) + "," + csv_real(axis_crossing(s, 0.0)) + "," +
         csv_real(axis_crossing(s, 0.5)) + "\n";
}

}  // namespace dendrite
