#include "steppers/plane_slabs.hpp"

#include <algorithm>
#include <stdexcept>


namespace dendrite {

int rows_reached_per_step(Model model, int u_substeps) { return model == Model::thermal ? 1 + u_substeps : 2; }

PlaneSlabStepper::PlaneSlabStepper(State& s, std::unique_ptr<Stepper> stepper, Processes& processes)
    : s_(s),
      stepper_(std::move(stepper)),
      processes_(processes),
      steps_per_pass_(std::max(s.slab.halo_below, s.slab.halo_above) / rows_reached_per_step(s.model, s.d.u_substeps)) {
  if (steps_per_pass_ < 1) throw std::logic_error("a plane's slab without a halo a step deep");
}

void PlaneSlabStepper::advance(int count, const AfterStep& after_step) {
  while (count > 0) {
    const int steps = std::min(count, steps_per_pass_);
    stepper_->advance(steps, after_step);
    fill_halos();
    count -= steps;
  }
}

// The slab's own rows next to each neighbour go to its halo, the
// neighbour's come to ours, and the stepper takes them up. A halo is two
// rows shallower than the neighbour's slab (see the header), so it never
// holds a row whose mirror image is a ghost row at the plane's own edge:
// those stay as the steps filled them.
void PlaneSlabStepper::fill_halos() {
  const int ny = s_.p.ny, below = s_.slab.halo_below, above = s_.slab.halo_above;
  const int depth = std::max(below, above);
  if (below > 0) stepper_->give_rows(s_, below + 1, 2 * below);
  if (above > 0) stepper_->give_rows(s_, ny - 2 * above + 1, ny - above);
  for (Grid* field : {&s_.psi, &s_.c, &s_.eu, &s_.dpsi})
    processes_.exchange_with_neighbours(below > 0 ? field->row(below + 1) : nullptr,
                                        below > 0 ? field->row(1) : nullptr,
                                        above > 0 ? field->row(ny - 2 * above + 1) : nullptr,
                                        above > 0 ? field->row(ny - above + 1) : nullptr,
                                        static_cast<std::size_t>(depth) * field->extent().columns);
  if (below > 0) stepper_->take_rows(s_, 1, below);
  if (above > 0) stepper_->take_rows(s_, ny - above + 1, ny);
}

}  // namespace dendrite
