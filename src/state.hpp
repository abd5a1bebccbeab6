// The state of a run: its parameters, the model it computes, the constants
// derived from both, and the grid fields. One State is built per run (or per
// test) by make_state and handed to every procedure that works on it.
#pragma once

#include <memory>

#include "model.hpp"
#include "variables.hpp"

namespace dendrite {

struct State {
  Params p;
  Model model = Model::specified;
  Derived d;
  Grid psi;   // phase field: +1 solid, -1 liquid
  Grid c;     // solute concentration
  Grid eu;    // e^u, exponential of the solute chemical-potential variable
  Grid dpsi;  // change of psi in the current step; ghost cells stay 0
};

// A state of these parameters and this model, its constants derived and its
// fields zero.
std::unique_ptr<State> make_state(const Params& p, Model model);

// A copy of s's fields computed in another model: its constants are that
// model's.
std::unique_ptr<State> copy_in_model(const State& s, Model model);

}  // namespace dendrite
