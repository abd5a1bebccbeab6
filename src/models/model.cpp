#include "models/model.hpp"

namespace dendrite {

Derived derive_constants(const Params& p, Model model) {
  Derived d;
  d.dx2_in = 1.0 / (p.dx * p.dx);
  d.dx_in = 1.0 / p.dx;
  d.d_bar = p.lambda * static_cast<double>(0.6267f);
  d.a_s = anisotropy_factor(p.epsilon_4);
  d.epsilon = (p.epsilon_4 * 4.0) / d.a_s;
  d.a_12 = (d.a_s * 4.0) * d.epsilon;
  d.coupling = p.lambda / (1.0 - p.partition);
  d.anti_trapping = (1.0 - p.partition) * anti_trapping_coefficient(model);
  d.dt_dx2_in = p.dt * d.dx2_in;
  d.relaxation_by_eu = relaxation_follows_solute(model);
  return d;
}

std::string parameters_json(const Params& p, Model model) {
  std::string json = "{";
  json += parameter_members_json(p);
  json += ", \"model\": \"";
  json += model_name(model);
  json += "\", \"scales\": {\"d0\": ";
  json += json_real(capillary_length(p));
  json += ", \"D\": ";
  json += json_real(derive_constants(p, model).d_bar);
  return json + "}}\n";
}

}  // namespace dendrite
