// The interface through which the run advances the fields: the plain
// cell-by-cell sweeps (the reference) and the wavefront solver (the same bits,
// many times faster) both implement it, and only the run knows both.
#pragma once

#include <functional>

#include "setup/state.hpp"

namespace dendrite {

// psi along the x axis (the row j = 1 of the plane, or of the layer k = 1
// of a box), i = 0..nx+1.
inline const double* axis_row(const State& s) { return s.psi.row(1, s.p.first_layer()); }

class Stepper {
 public:
  virtual ~Stepper() = default;

  // Receives psi of the row j = 1 (i = 0..nx+1) after a step.
  using AfterStep = std::function<void(const double* axis_row)>;

  // Advances `count` whole time steps (phase field, solute, eu, mirror
  // fills), calling after_step once per step, in order.
  virtual void advance(int count, const AfterStep& after_step) = 0;

  // Steps that travel through the grid together; advancing by this many at
  // a time costs nothing extra.
  virtual int steps_per_pass() const { return 1; }

  // Brings psi and c of the active grid of s up to date, for writing.
  virtual void gather_written_fields(State& s) const = 0;

  // Brings psi, c, eu and dpsi of the active grid of s up to date.
  virtual void gather_all_fields(State& s) const = 0;

  // The same at the end of the run: a stepper with fields of its own may
  // free each as soon as it is stored, and is not advanced afterwards.
  virtual void finish(State& s) { gather_all_fields(s); }

  // For a plane's slab on one of several processes (plane_slabs.hpp):
  // brings rows first..last of psi, c, eu and dpsi of s up to date, and
  // takes up rows first..last of them as changed from outside, between two
  // calls of advance. A stepper that keeps what it knows of the values
  // (its own copies of the fields, which cells can change) learns the new
  // rows.
  virtual void give_rows(State& s, int /*first*/, int /*last*/) const { gather_all_fields(s); }
  virtual void take_rows(const State& /*s*/, int /*first*/, int /*last*/) {}

  // A directional run's frame has moved (frame.hpp): s holds the moved
  // fields, all of them brought up to date before the move, and the new
  // shift. A stepper with fields of its own takes them up again.
  virtual void frame_moved(const State& s) { take_rows(s, 0, s.p.ny + 1); }
};

}  // namespace dendrite
