// The run: the initial state and "out_0", then one time loop over a Stepper
// that tracks the tip, writes a line of "Int_position" after every step and
// the snapshot and profile files on every output step, and shows progress.
#pragma once

#include <functional>

#include "variables.hpp"

namespace dendrite {

// Interface position along the row j = 1: the first pair of cells whose psi
// values have strictly opposite signs, linearly interpolated. The last pair
// found is kept when a step finds none; before any is found the result is
// the 0/0 of the interpolation (not a number).
class TipTracker {
 public:
  // row[i] is psi(i, 1) for i = 0..nx+1.
  double track(const double* row, int nx, double dx);

 private:
  double x1_ = 0, y1_ = 0, x2_ = 0, y2_ = 0;
};

// How the time steps are computed: the plain cell-by-cell sweeps, or the
// wavefront solver, which gives the same bits many times faster.
enum class Sweep { cell_by_cell, wavefront };

// Called after every step with the step number and the tip position.
using StepObserver = std::function<void(int step, double x_cross)>;

struct RunOptions {
  Sweep sweep = Sweep::wavefront;
  bool show_progress = false;  // a self-updating line on stderr
  StepObserver observer;
};

// The whole run after the parameters are read: initial state and "out_0",
// then tmax steps with one "Int_position" line each and "out_N" and
// "centre_conc_N" every file_skip steps. On return s holds the last fields.
void calculate(State& s, const RunOptions& options = {});

// Steps from step `done` up to the next output step, or to tmax if sooner.
int steps_to_next_output(int done, const Params& p);

}  // namespace dendrite
