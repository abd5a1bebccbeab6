// A plane spread over processes: each holds a slab of whole rows along y
// and, around it, the rows of its neighbours that a pass of steps reaches
// (its halo). The plane's own stepper advances the slab with its halo as
// if it were the whole plane, mirrors at its edges included; a step's
// cells reach at most `reach` rows, so after a pass of halo / reach steps
// the wrong values that start at a halo's mirrored edge have not left the
// halo, and the slab's own rows hold the whole plane's bits. Then the halos
// are filled anew from the neighbours' rows, once a pass, and the stepper
// takes them up. A halo is at most the neighbour's slab less two rows
// deep.
#pragma once

#include <memory>

#include "grid/processes.hpp"
#include "steppers/stepper.hpp"

namespace dendrite {

// Rows a step of the model reaches: the solute step reads psi's new
// values, which read their neighbours (2); the thermal model's phase step
// and each of U's sub-steps one row each.
int rows_reached_per_step(Model model, int u_substeps);

class PlaneSlabStepper final : public Stepper {
 public:
  // s holds a slab of rows with its halos (s.slab); `stepper` is the
  // plane's stepper of s, whose fields s keeps too.
  PlaneSlabStepper(State& s, std::unique_ptr<Stepper> stepper, Processes& processes);

  void advance(int count, const AfterStep& after_step) override;
  int steps_per_pass() const override { return steps_per_pass_; }
  void gather_written_fields(State& s) const override { stepper_->gather_written_fields(s); }
  void gather_all_fields(State& s) const override { stepper_->gather_all_fields(s); }
  void finish(State& s) override { stepper_->finish(s); }
  void frame_moved(const State& s) override { stepper_->frame_moved(s); }

 private:
  void fill_halos();

  State& s_;
  std::unique_ptr<Stepper> stepper_;
  Processes& processes_;
  int steps_per_pass_;
};

}  // namespace dendrite
