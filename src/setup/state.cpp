/*
 * Builds a run's State on grids of a chosen extent and derives its constants from the parameters
 * and the model. Without a given extent the builders size the grids by grid_extent. The thermal
 * builders go through make_state as well.
 */
#include "setup/state.hpp"

#include <algorithm>

namespace dendrite {

GridExtent grid_extent(const Params& p) {
  // A box's arrays are just large enough: a plane's spare rows would be
  // whole layers.
  if (p.three_dimensional()) return {p.nx + 2, p.ny + 2, p.nz + 2};
  return {std::max(kCapacity, p.nx + 2), std::max(kCapacity, p.ny + 2)};
}

std::unique_ptr<State> make_state(const Params& p, Model model) { return make_state(p, model, grid_extent(p)); }

std::unique_ptr<State> make_state(const Params& p, Model model, GridExtent extent) {
  auto s = std::make_unique<State>(extent);
  s->p = p;
  s->slab = {0, p.nz};
  s->model = model;
  s->d = derive_constants(p, model);
  return s;
}

std::unique_ptr<State> make_thermal_state(const Params& p, const ThermalParams& thermal) {
  return make_thermal_state(p, thermal, grid_extent(p));
}

std::unique_ptr<State> make_thermal_state(const Params& p, const ThermalParams& thermal, GridExtent extent) {
  auto s = make_state(p, Model::thermal, extent);
  s->thermal = thermal;
  // Replaces the constants make_state derived from the model alone, so that they follow from the
  // thermal values too.
  s->d = derive_constants(p, Model::thermal, thermal);
  return s;
}

std::unique_ptr<State> copy_in_model(const State& s, Model model) {
  auto copy = std::make_unique<State>(s);
  copy->model = model;
  // The copy still holds the constants of s's model at this point.
  copy->d = derive_constants(s.p, model);
  return copy;
}

}  // namespace dendrite
