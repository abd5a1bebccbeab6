// A plane spread over processes: each holds a slab of whole rows along y
// and, around it, the rows of its neighbours that a pass of steps reaches
// (its halo). The plane's own stepper advances the slab with its halo as
// if it were the whole plane, mirrors at its edges included; a step's
// cells reach at most `reach` rows, so after a pass of halo / reach steps
// the wrong values that start at a halo's mirrored edge have not left the
// halo, and the slab's own rows hold the whole plane's bits. Then the halos
// are filled anew from the neighbours' rows, once a pass. A halo is at
// most the neighbour's slab less two rows deep.
#pragma once

#include <functional>
#include <memory>

#include "grid/processes.hpp"
#include "steppers/stepper.hpp"

namespace dendrite {

// Rows a step of the model reaches: the solute step reads psi's new
// values, which read their neighbours (2); the thermal model's phase step
// and each of U's sub-steps one row each.
int rows_reached_per_step(const State& s);

class PlaneSlabStepper final : public Stepper {
 public:
  using MakeStepper = std::function<std::unique_ptr<Stepper>(State&)>;
  // s holds a slab of rows with its halos (s.slab); `make` makes the
  // plane's stepper of a state, which the slab's stepper makes anew after
  // every pass from the state's fields.
  PlaneSlabStepper(State& s, MakeStepper make, Processes& processes);

  void advance(int count, const AfterStep& after_step) override;
  int steps_per_pass() const override { return steps_per_pass_; }
  // The state's fields are up to date after every pass.
  void gather_written_fields(State&) const override {}
  void gather_all_fields(State&) const override {}
  void finish(State&) override {}

 private:
  void fill_halos();

  State& s_;
  MakeStepper make_;
  Processes& processes_;
  int steps_per_pass_;
  std::unique_ptr<Stepper> stepper_;
};

}  // namespace dendrite
