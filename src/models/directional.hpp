// Directional solidification in the quantitative alloy model: a frozen
// thermal gradient G pulled at a speed V_p, T = T0 + G (z - V_p t), in the
// frozen-temperature approximation. With the thermal length l_T = m (1 - k)
// c_l0 / G (the freezing range over G) and zeta = z - z0 - V_p t, the
// distance from the T0 isotherm (z0 its place at t = 0),
//
//   tau0 a(n)^2 r(theta) dpsi/dt = ... - lambda (1 - psi^2)^2 [U + theta],
//   theta = zeta / l_T,
//
// and the solute equation as in the isothermal model. T0 is the solidus
// temperature of the alloy c_inf = k c_l0: the melt far ahead holds U = -1
// (c = k in the program's units of c_l0), and a planar front at rest in the
// moving frame sits at theta = 0 with the solid at c_inf.
//
// z is the growth axis: x in a plane. Its lab position is the grid's,
// (i - 1) dx, plus the cells the frame has moved (`shift`): the grid moves
// along with the front by whole cells, and solid leaves it at the near end.
//
// The relaxation factor r(theta) of each relaxation option: 1 ("constant"),
// e^u ("exp-u", the solute's own), or 1 - (1 - k) theta ("frozen": the value
// 1 + (1 - k) U takes on an interface at equilibrium with its isotherm). The
// last changes sign at theta = 1 / (1 - k), in the melt beyond the liquidus
// of c_inf (theta = 1); it is held at its liquidus value k from there on,
// where no interface reaches.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "setup/variables.hpp"

namespace dendrite {

enum class Lateral { mirror, periodic };

struct Directional {
  bool on = false;
  double thermal_length = 0;  // l_T, in W0
  double pulling_speed = 0;   // V_p, in W0 / tau0
  double front_position = 0;  // z0: the T0 isotherm's and the front's place at t = 0, in W0
  // The front's initial displacement: amplitude times cos(mode pi y / L)
  // (L the width between the mirror planes), or with mode 0 a random one of
  // up to the amplitude in each row, drawn from the seed.
  double amplitude = 0;
  int mode = 0;
  std::uint64_t perturbation_seed = 1;
  Lateral lateral = Lateral::mirror;
  bool boundary_layer = false;      // start with the steady boundary layer in the melt
  bool frozen_relaxation = false;   // r(theta) = 1 - (1 - k) theta (relaxation = "frozen")
  // c of the melt far ahead, in c_l0; 0 for k c_l0, which makes T0 the solidus of c_inf.
  double melt = 0;
  std::int64_t shift = 0;           // cells the frame has moved
};

// The row of the grid (the cell i) that the leading psi = 0 crossing may not
// pass: the front's cell at the start. When a crossing lies beyond it, the
// frame moves by the cells it lies beyond.
inline int frame_row(const Directional& d, const Params& p) {
  return 1 + static_cast<int>(d.front_position / p.dx);
}

// c of the melt far ahead, c_inf, in units of c_l0.
inline double far_melt(const Directional& d, const Params& p) { return d.melt > 0 ? d.melt : p.partition; }

// U at a planar front at rest in the pulled frame: its solid holds c_inf,
// the liquid at it c_inf / k. 0 for the melt of k c_l0.
inline double front_u(const Directional& d, const Params& p) {
  return (far_melt(d, p) / p.partition - 1.0) / (1.0 - p.partition);
}

// theta of the liquidus of c_inf (U = (c_inf - 1) / (1 - k)): 1 for the
// melt of k c_l0.
inline double liquidus_theta(const Directional& d, const Params& p) {
  return (1.0 - far_melt(d, p)) / (1.0 - p.partition);
}

// theta of the cells of column i (lab position (shift + i - 1) dx) after
// `steps` steps. The front starts at front_position on the isotherm where
// a planar front rests, theta = -U_front; the T0 isotherm then lies
// U_front l_T beyond it (on it, for the melt of k c_l0).
inline double frozen_theta(const Directional& d, const Params& p, int i, std::int64_t steps) {
  const double z = static_cast<double>(d.shift + i - 1) * p.dx;
  const double t = static_cast<double>(steps) * p.dt;
  const double isotherm = d.front_position + front_u(d, p) * d.thermal_length;
  return ((z - isotherm) - d.pulling_speed * t) / d.thermal_length;
}

// The frozen temperature's two terms for the cells of one column (a plane)
// or one layer (a box), as the phase-field step adds and divides by them:
// lambda theta, added to the drive lambda U, and the relaxation factor.
struct FrozenTerms {
  std::vector<double> drive, relaxation;
};

// The terms of columns i = 0..extent + 1 after `steps` steps: the
// relaxation factors only with relaxation = "frozen" (else empty).
inline void frozen_terms(const Directional& d, const Params& p, std::int64_t steps, int extent, FrozenTerms& terms) {
  terms.drive.resize(static_cast<std::size_t>(extent) + 2);
  terms.relaxation.resize(d.frozen_relaxation ? static_cast<std::size_t>(extent) + 2 : 0);
  const double liquidus = liquidus_theta(d, p);
  for (int i = 0; i <= extent + 1; ++i) {
    const double theta = frozen_theta(d, p, i, steps);
    terms.drive[static_cast<std::size_t>(i)] = p.lambda * theta;
    if (d.frozen_relaxation)
      terms.relaxation[static_cast<std::size_t>(i)] = 1.0 - (1.0 - p.partition) * std::min(theta, liquidus);
  }
}

// A directional run's values as a JSON object (the frame's shift too).
inline std::string directional_json(const Directional& d) {
  return "{\"thermal_length\": " + json_real(d.thermal_length) + ", \"pulling_speed\": " + json_real(d.pulling_speed) +
         ", \"front_position\": " + json_real(d.front_position) + ", \"start\": \"" +
         (d.boundary_layer ? "boundary_layer" : "melt") + "\", \"perturbation_amplitude\": " + json_real(d.amplitude) +
         ", \"perturbation_mode\": " + std::to_string(d.mode) +
         ", \"perturbation_seed\": " + std::to_string(d.perturbation_seed) + ", \"lateral\": \"" +
         (d.lateral == Lateral::periodic ? "periodic" : "mirror") + "\", \"relaxation_factor\": \"" +
         (d.frozen_relaxation ? "frozen" : "of the model") + "\", \"melt_concentration\": " +
         (d.melt > 0 ? json_real(d.melt) : std::string("null")) + ", \"shift_cells\": " + std::to_string(d.shift) + "}";
}


}  // namespace dendrite
