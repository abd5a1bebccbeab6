/*
 * Turns a run's parameters into the constants that the step formulas multiply by, and writes the
 * same parameters out as JSON. The thermal model branches off early in both jobs, since its
 * lengths and times are first scaled by its own W0 and tau0.
 */
#include "models/model.hpp"

namespace dendrite {

namespace {

// The anti-trapping, dt_dx2_in and e^u relaxation members keep their zero or false defaults here.
Derived thermal_constants(const Params& p, const ThermalParams& t) {
  Derived d;
  const double dx = p.dx / t.W0;
  d.dx2_in = 1.0 / (dx * dx);
  d.dx_in = 1.0 / dx;
  d.d_bar = scaled_diffusivity(t);
  d.a_s = anisotropy_factor(p.epsilon_4);
  d.epsilon = (p.epsilon_4 * 4.0) / d.a_s;
  d.a_12 = (d.a_s * 4.0) * d.epsilon;
  d.coupling = thermal_lambda(t);
  d.phase_dt = p.dt / t.tau0;
  d.u_substeps = t.u_substeps;
  d.u_diffusion = (d.phase_dt / t.u_substeps) * d.d_bar * d.dx2_in;
  // The sub-steps' shares add up to one half: with u_substeps = 4 each adds 0.125. A count of zero
  // would make this and u_diffusion infinite or NaN.
  d.u_source = 0.5 / t.u_substeps;
  return d;
}

}  // namespace

Derived derive_constants(const Params& p, Model model, const ThermalParams& thermal) {
  if (model == Model::thermal) return thermal_constants(p, thermal);
  Derived d;
  d.dx2_in = 1.0 / (p.dx * p.dx);
  d.dx_in = 1.0 / p.dx;
  // The float constant is widened to double, so writing it as a double literal would change the
  // low bits of every solute flux.
  d.d_bar = p.lambda * static_cast<double>(0.6267f);
  d.a_s = anisotropy_factor(p.epsilon_4);
  d.epsilon = (p.epsilon_4 * 4.0) / d.a_s;
  d.a_12 = (d.a_s * 4.0) * d.epsilon;
  // Needs partition != 1, or the divisor is zero.
  d.coupling = p.lambda / (1.0 - p.partition);
  d.anti_trapping = (1.0 - p.partition) * anti_trapping_coefficient(model);
  d.dt_dx2_in = p.dt * d.dx2_in;
  d.relaxation_by_eu = relaxation_follows_solute(model);
  d.phase_dt = p.dt;
  return d;
}

std::string thermal_json(const ThermalParams& t) {
  return "{\"D\": " + json_real(t.D) + ", \"W0\": " + json_real(t.W0) + ", \"tau0\": " + json_real(t.tau0) +
         ", \"seed_radius\": " + json_real(t.seed_radius) + ", \"u_substeps\": " + std::to_string(t.u_substeps) +
         ", \"integrals_skip\": " + std::to_string(t.integrals_skip) + "}";
}

std::string parameters_json(const Params& p, Model model, const ThermalParams& thermal, const Directional& directional) {
  std::string json = "{";
  json += parameter_members_json(p);
  if (p.three_dimensional()) json += ", \"dimension\": 3, \"nz\": " + std::to_string(p.nz);
  json += ", \"model\": \"";
  json += model_name(model);
  if (model == Model::thermal) {
    // Starts by closing the quote left open after the model's name; line order matters, and
    // `directional` is not written on this path.
    json += "\", \"thermal\": " + thermal_json(thermal) + ", \"scales\": {\"d0\": " +
            json_real(kA1 * thermal.W0 / p.lambda) + ", \"D\": " + json_real(thermal.D);
    return json + "}}\n";
  }
  json += "\"";
  if (directional.on) json += ", \"directional\": " + directional_json(directional);
  json += ", \"scales\": {\"d0\": ";
  json += json_real(capillary_length(p));
  json += ", \"D\": ";
  json += json_real(derive_constants(p, model).d_bar);
  return json + "}}\n";
}

}  // namespace dendrite
