#include "steppers/plane_slabs.hpp"

#include <algorithm>
#include <stdexcept>


namespace dendrite {

int rows_reached_per_step(const State& s) { return s.model == Model::thermal ? 1 + s.d.u_substeps : 2; }

PlaneSlabStepper::PlaneSlabStepper(State& s, MakeStepper make, Processes& processes)
    : s_(s),
      make_(std::move(make)),
      processes_(processes),
      steps_per_pass_(std::max(s.slab.halo_below, s.slab.halo_above) / rows_reached_per_step(s)),
      stepper_(make_(s)) {
  if (steps_per_pass_ < 1) throw std::logic_error("a plane's slab without a halo a step deep");
}

void PlaneSlabStepper::advance(int count, const AfterStep& after_step) {
  while (count > 0) {
    const int steps = std::min(count, steps_per_pass_);
    stepper_->advance(steps, after_step);
    stepper_->gather_all_fields(s_);
    stepper_.reset();  // its copies of the fields and its threads go before the exchange
    fill_halos();
    stepper_ = make_(s_);
    count -= steps;
  }
}

// The slab's own rows next to each neighbour go to its halo, the
// neighbour's to ours. A halo is two rows shallower than the neighbour's
// slab (see the header), so it never holds a row whose mirror image is a
// ghost row at the plane's own edge: those stay as the steps filled them.
void PlaneSlabStepper::fill_halos() {
  const Slab& slab = s_.slab;
  const int ny = s_.p.ny;
  for (Grid* field : {&s_.psi, &s_.c, &s_.eu, &s_.dpsi}) {
    const std::size_t row = field->extent().columns;
    const int below = slab.halo_below, above = slab.halo_above;
    const int depth = std::max(below, above);
    processes_.exchange_with_neighbours(below > 0 ? field->row(below + 1) : nullptr,
                                        below > 0 ? field->row(1) : nullptr,
                                        above > 0 ? field->row(ny - 2 * above + 1) : nullptr,
                                        above > 0 ? field->row(ny - above + 1) : nullptr,
                                        static_cast<std::size_t>(depth) * row);
  }
}

}  // namespace dendrite
