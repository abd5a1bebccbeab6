// The run: the initial state and "out_0", then one time loop over a Stepper
// that tracks the tip, writes a line of "Int_position" after every step and
// the snapshot and profile files on every output step, and shows progress.
#pragma once

#include <functional>

#include "grid/processes.hpp"
#include "io/field_files.hpp"
#include "io/files.hpp"
#include "setup/state.hpp"
#include "steppers/solver.hpp"

namespace dendrite {

// Interface position along the row j = 1: the first pair of cells whose psi
// values have strictly opposite signs, linearly interpolated. The last pair
// found is kept when a step finds none; before any is found the result is
// the 0/0 of the interpolation (not a number).
class TipTracker {
 public:
  // row[i] is psi(i, 1) for i = 0..nx+1.
  double track(const double* row, int nx, double dx);

  // The last crossing found: positions and psi values of its two cells.
  struct Crossing {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  };
  const Crossing& crossing() const { return last_; }
  void restore(const Crossing& crossing) { last_ = crossing; }

 private:
  Crossing last_;
};

// Writes the run's checkpoint after `step` steps, a box's layer by layer
// from its fields with no copy of them. A box spread over processes: every
// process calls it, and process 0 writes the file with the others' layers.
void write_run_checkpoint(const State& s, int step, const TipTracker& tip, std::uint64_t history_digest,
                          Processes& processes = one_process());

// How the time steps are computed: the plain cell-by-cell sweeps, or the
// wavefront solver, which gives the same bits many times faster.
enum class Sweep { cell_by_cell, wavefront };

// Called after every step with the step number and the tip position.
using StepObserver = std::function<void(int step, double x_cross)>;

struct RunOptions {
  Sweep sweep = Sweep::wavefront;
  bool show_progress = false;  // a self-updating line on stderr
  StepObserver observer;
  // Called once the run is known to go ahead (a resume's checkpoint checked),
  // before it changes its directory: the summary is printed here, so that a
  // refused resume prints only its refusal.
  std::function<void()> announce;
  int checkpoint_every_steps = 0;             // 0: none by steps
  double checkpoint_every_seconds = 0;        // 0: none by wall time
  bool resume = false;                        // go on from the checkpoint of the directory
  InitialShape initial = InitialShape::seed;  // the crystal a new run starts from
  const char* parameter_file = "input";       // the file the parameters came from, as messages name it
  SnapshotFormat snapshots = SnapshotFormat::text;
};

// Exit statuses of a run stopped by a signal: after the steps in flight,
// with a checkpoint written (--resume goes on from it), or before the run
// changed anything in its directory (nothing to resume).
inline constexpr int kExitStopped = 3;
inline constexpr int kExitStoppedBeforeStart = 4;

// Exit status of a run that diverged: a value that is not finite on the x
// axis after a step, in the fields of an output step, or in those a
// checkpoint would hold. The run stops at the next output step, checkpoint
// or its last step, writes the snapshot of that step and no checkpoint; the
// files written before stay.
inline constexpr int kExitDiverged = 5;

// The run diverged; `what` says where, in one line.
struct RunDiverged {
  std::string what;
};

// The run stopped on a signal after `step` steps, a checkpoint written.
struct RunStopped {
  int step;
  int signal;
};

// SIGTERM, SIGINT and SIGUSR1 ask the run to stop. Before the run changes its
// directory (reading and checking its files, however long that blocks) the
// process ends at once with kExitStoppedBeforeStart; after, the run finishes
// the steps in flight, writes a checkpoint and throws RunStopped. A second
// signal ends the process at once. The stop signals are unblocked, so that
// one a parent left blocked and pending is delivered here.
void install_stop_handlers();

// The whole run after the parameters are read: initial state and "out_0",
// then tmax steps with one "Int_position" line each and "out_N" and
// "centre_conc_N" every file_skip steps. On return s holds the last fields.
// With options.resume the run goes on from the checkpoint instead, after
// checking it against the parameters and the history (its digest); a refused
// checkpoint throws RunError before anything in the directory changes, and
// a run found complete is left as it is. A new run removes a checkpoint
// left by an earlier one.
//
// A box spread over processes (s.slab its part): every process calls it
// with its slab; process 0 alone reads and writes the directory, holds the
// history and decides what the others follow (a resume's checks, where the
// run stops), and every outcome is agreed, so that all processes return or
// throw alike.
void calculate(State& s, const RunOptions& options = {}, Processes& processes = one_process());

// Thrown on the processes that follow where another process has stopped
// the run with its message: they end with `status` without a word.
struct StoppedWithOthers {
  int status;
};

// A refusal or fault that one process reports for all, the others told
// (they throw StoppedWithOthers).
struct ErrorOthersKnow : RunError {
  using RunError::RunError;
};

// Runs `decide` on process 0 alone and tells the others whether it threw:
// process 0 then throws ErrorOthersKnow with its message, the others
// StoppedWithOthers. On one process, `decide` runs as it is.
void decided_by_first(Processes& processes, const std::function<void()>& decide);

// The run's outcome is settled: a stop signal from now on (a launcher ends
// the other processes of a run when one of them ends with a status that is
// not 0) changes nothing and says nothing.
void ignore_stop_signals();

// A process that never changes the run's directory itself (any but the
// first of a run spread over processes): from now on a stop signal is held
// for the run's next agreed stop, as process 0's is once its run begins.
void hold_stop_signals_for_the_run();

// Steps from step `done` up to the next output step, or to tmax if sooner.
int steps_to_next_output(int done, const Params& p);

}  // namespace dendrite
