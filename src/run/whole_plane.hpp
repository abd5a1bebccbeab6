// A plane spread over processes as slabs of rows (steppers/plane_slabs.hpp)
// held whole on process 0 for what the run reads and writes there: a
// resumed checkpoint handed out to the slabs, and the slabs' own rows
// gathered back for the snapshots, the integrals and the checkpoint, which
// process 0 then writes as one process does.
#pragma once

#include <memory>

#include "grid/processes.hpp"
#include "setup/state.hpp"

namespace dendrite {

class WholePlane {
 public:
  // The whole plane of the slab's run (on process 0; the others hold none).
  WholePlane(const State& slab, Processes& processes);
  State& state() { return *whole_; }

  // Every slab's rows, its halos and ghost rows included, from the whole
  // plane of process 0.
  void hand_out(State& slab);
  // The slabs' own rows of psi and c (all four fields with `all_fields`),
  // and the ghost rows at the plane's edges, into the whole plane.
  void gather(const State& slab, bool all_fields);

 private:
  Processes& processes_;
  std::unique_ptr<State> whole_;
};

}  // namespace dendrite
