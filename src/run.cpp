/*
 * Carries a simulation from its initial state or a checkpoint to step tmax. calculate prepares the
 * fields and the history file, then has a stepper advance in passes; after each step a callback
 * locates the tip and records it, and between passes come snapshots, checkpoints and the response
 * to a stop signal. Fields must be gathered from the stepper into the State before they are
 * written out. install_stop_handlers has to be called beforehand for a signal to end the run in
 * this orderly way.
 */
#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "checkpoint.hpp"
#include "model.hpp"
#include "numtext.hpp"
#include "random.hpp"
#include "run_dir.hpp"
#include "solver.hpp"
#include "stepper.hpp"
#include "util.hpp"
#include "wavefront.hpp"

namespace dendrite {

// Finds the first sign change along the row and interpolates linearly: 0.5 at x = 2 and -0.5 at x
// = 3 give 2.5. Cell i lies at (i - 1) dx, and the row must be readable up to index nx + 1.
// Without a sign change the previous crossing is used again, which is why checkpoints carry it. A
// value of exactly zero does not count as a change.
double TipTracker::track(const double* row, int nx, double dx) {
  for (int i = 1; i <= nx; ++i) {
    const double a = row[i], b = row[i + 1];
    if ((a > 0 && b < 0) || (a < 0 && b > 0)) {
      last_.y1 = a;
      last_.x1 = static_cast<double>(i - 1) * dx;
      last_.y2 = b;
      last_.x2 = static_cast<double>(i) * dx;
      break;
    }
  }
  return last_.x1 - ((last_.x2 - last_.x1) / (last_.y2 - last_.y1)) * last_.y1;
}

// With file_skip 100, 250 steps done leave 50, or 30 when tmax is 280. On a multiple it counts to
// the next one, so below tmax the result is at least 1. file_skip may be negative but not zero.
int steps_to_next_output(int done, const Params& p) {
  const long long every = std::llabs(static_cast<long long>(p.file_skip));
  const long long next_output = (done / every + 1) * every;
  return static_cast<int>(std::min<long long>(next_output, p.tmax) - done);
}

namespace {

// A self-updating line on a terminal: step, percentage, rate, time left, tip.
class Progress {
 public:
  Progress(int tmax, int first_step) : tmax_(tmax), first_(first_step), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void show(int step, double x_cross) {
    const auto now = Clock::now();
    // Limits redrawing to five times a second, except that the last step is shown whatever the
    // time.
    if (step != tmax_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    // Counts only the steps since this start, so those done before a resume do not inflate the
    // rate.
    const double rate = elapsed > 0 ? (step - first_) / elapsed : 0.0;
    const double left = rate > 0 ? (tmax_ - step) / rate : 0.0;
    std::fprintf(stderr, "\r\033[Kstep %d of %d  %5.1f%%  %.1f steps/s  %s left  tip at %s", step, tmax_,
                 100.0 * step / tmax_, rate, clock_text(left).c_str(), free_real(x_cross).c_str());
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static std::string clock_text(double seconds) {
    const long s = std::lround(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
  }
  int tmax_, first_;
  Clock::time_point start_, last_;
  bool shown_ = false;
};

// Warns when dt exceeds a stability limit of the explicit steps.
void warn_if_unstable(const State& s) {
  const struct {
    const char* step;
    const char* formula;
    double limit;
  } limits[] = {{"phase-field", "dx^2 (1 - |epsilon_4|)^2 / (4 (1 + |epsilon_4|)^2)", phase_field_dt_limit(s.p)},
                {"solute", "dx^2 / (4 d_bar)", solute_dt_limit(s.p, s.d)}};
  for (const auto& l : limits)
    if (s.p.dt > l.limit)
      std::fprintf(stderr,
                   "dendrite: warning: dt = %s exceeds the stability limit of the explicit %s step, %s = %s; the run "
                   "may diverge\n",
                   free_real(s.p.dt).c_str(), l.step, l.formula, free_real(l.limit).c_str());
}

std::unique_ptr<Stepper> make_stepper(State& s, Sweep sweep) {
  if (sweep == Sweep::cell_by_cell) return std::make_unique<CellByCellStepper>(s);
  return std::make_unique<WavefrontSolver>(s, WavefrontSolver::TakeFields{});
}

// Set by the handler and polled between passes; volatile sig_atomic_t is a type that a signal
// handler may write.
volatile std::sig_atomic_t stop_signal_received = 0;

extern "C" void on_stop_signal(int signal) {
  if (stop_signal_received != 0) {
    // A second signal: stop at once. Files under their final names are
    // whole; what is cut short carries a temporary name.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  stop_signal_received = signal;
}

// The fields of s must be current, so calculate gathers all of them first.
Checkpoint checkpoint_of(const State& s, int step, const TipTracker& tip) {
  const Params& p = s.p;
  const TipTracker::Crossing& x = tip.crossing();
  return {.p = p,
          .model = static_cast<std::uint32_t>(s.model),
          .step = step,
          .tip = {x.x1, x.y1, x.x2, x.y2},
          .generators = generator_state(),
          .psi = active_grid(s.psi, p.nx, p.ny),
          .c = active_grid(s.c, p.nx, p.ny),
          .eu = active_grid(s.eu, p.nx, p.ny),
          .dpsi = active_grid(s.dpsi, p.nx, p.ny)};
}

// Where a run takes up its time loop: after the initial state, or from the
// checkpoint with the history cut back to its step.
struct Start {
  int step = 0;
  TipTracker tip;
  std::unique_ptr<OutputFile> history;
  // Handed to each snapshot of the run in turn; a resumed run starts it at false again.
  bool warned_not_finite = false;
};

Start fresh_start(State& s) {
  remove_leftovers();
  record_model(s.model);
  srand(92923932);  // fixed seed of the second generator; the run draws nothing
  initial_state(s);
  Start start;
  write_snapshot(s, "out_0", start.warned_not_finite);
  start.history = new_history();
  return start;
}

Start resume(State& s) {
  const Params& p = s.p;
  const Checkpoint k = read_checkpoint_file();
  if (const std::string difference = parameter_difference(k.p, p); !difference.empty())
    throw RunError(std::string(kCheckpointFile) + ": made for other parameters than input: " + difference);
  if (k.model != static_cast<std::uint32_t>(s.model))
    throw RunError(
        std::string(kCheckpointFile) + ": made with the " +
        (k.model == static_cast<std::uint32_t>(Model::anti_trapping) ? "anti-trapping" : "specified") +
        " model, this run computes the " + std::string(model_name(s.model)) + " one" +
        (s.model == Model::specified ? " (resume with --anti-trapping)" : " (resume without --anti-trapping)"));
  // A checkpoint taken at tmax itself is accepted; calculate then has no steps left to do.
  if (k.step < 0 || k.step > std::max(p.tmax, 0))
    throw RunError(std::string(kCheckpointFile) + ": step " + std::to_string(k.step) + " is outside the run");
  // Read ahead of the changes below, because history_holding needs this text at the end.
  const std::string kept = history_lines(k.step);
  // Everything is checked; from here on the directory changes.
  remove_leftovers();
  record_model(s.model);
  restore_active_grid(k.psi, s.psi, p.nx, p.ny);
  restore_active_grid(k.c, s.c, p.nx, p.ny);
  restore_active_grid(k.eu, s.eu, p.nx, p.ny);
  restore_active_grid(k.dpsi, s.dpsi, p.nx, p.ny);
  restore_generators(k.generators);
  Start start;
  start.step = k.step;
  start.tip.restore({k.tip[0], k.tip[1], k.tip[2], k.tip[3]});
  start.history = history_holding(kept);
  return start;
}

// When the next checkpoint is due: every so many steps, or every so many
// seconds of wall time at the next step boundary.
class CheckpointSchedule {
 public:
  CheckpointSchedule(const RunOptions& options, int step)
      : every_steps_(options.checkpoint_every_steps), every_(options.checkpoint_every_seconds), last_(Clock::now()) {
    // The next multiple strictly after step: with 100, step 250 gives 300 and step 300 gives 400.
    // This keeps steps_left positive at the start of a pass.
    if (every_steps_ > 0) next_step_ = (step / every_steps_ + 1) * every_steps_;
  }
  // Steps that may be taken before the next checkpoint by steps.
  int steps_left(int step) const { return every_steps_ > 0 ? next_step_ - step : std::numeric_limits<int>::max(); }
  bool due(int step) const {
    return (every_steps_ > 0 && step >= next_step_) ||
           (every_ > 0 && std::chrono::duration<double>(Clock::now() - last_).count() >= every_);
  }
  // Restarts both schedules, so a checkpoint made for a signal or by step count also puts off the
  // next timed one.
  void written(int step) {
    if (every_steps_ > 0) next_step_ = (step / every_steps_ + 1) * every_steps_;
    last_ = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  int every_steps_;
  double every_;
  int next_step_ = 0;
  Clock::time_point last_;
};

}  // namespace

void install_stop_handlers() {
  for (const int signal : {SIGTERM, SIGINT, SIGUSR1}) std::signal(signal, on_stop_signal);
}

void calculate(State& s, const RunOptions& options) {
  const Params& p = s.p;
  if (s.model == Model::anti_trapping)
    std::fputs("dendrite: the anti-trapping current is switched on (--anti-trapping)\n", stderr);
  warn_if_unstable(s);
  Start start = options.resume ? resume(s) : fresh_start(s);
  OutputFile& history = *start.history;
  TipTracker& tip = start.tip;
  int t_loop = start.step;

  if (t_loop < p.tmax) {
    const std::unique_ptr<Stepper> stepper = make_stepper(s, options.sweep);
    std::unique_ptr<Progress> progress;
    if (options.show_progress) progress = std::make_unique<Progress>(p.tmax, t_loop);
    CheckpointSchedule checkpoints(options, t_loop);
    // advance has to call this once per step, since t_loop grows only here and the loop ends by
    // it. The recorded time is (t_loop - 1) dt, so step 1 is written at time 0.
    const auto after_step = [&](const double* axis_row) {
      ++t_loop;
      const double x_cross = tip.track(axis_row, p.nx, p.dx);
      history.write(list_record({static_cast<double>(t_loop - 1) * p.dt, x_cross}));
      history.flush();  // lets `tail -f Int_position` follow a long run
      if (progress) progress->show(t_loop, x_cross);
      if (options.observer) options.observer(t_loop, x_cross);
    };
    while (t_loop < p.tmax) {
      // A pass of the stepper at a time, so that a stop request is seen soon;
      // the steps a pass takes do not depend on how they are grouped.
      const int count =
          std::min({steps_to_next_output(t_loop, p), stepper->steps_per_pass(), checkpoints.steps_left(t_loop)});
      // count is the smallest of the three limits, so an output or a checkpoint by steps falls on
      // the end of a pass, where the tests below see it.
      stepper->advance(count, after_step);
      // The test holds for a negative file_skip too. The state at tmax gets a snapshot only if
      // tmax is a multiple.
      if (t_loop % p.file_skip == 0) {
        stepper->gather_written_fields(s);
        const std::string digits = step_digits(t_loop);
        write_snapshot(s, "out_" + digits, start.warned_not_finite);
        write_profile(s, "centre_conc_" + digits);
      }
      // Read once so that both tests below agree: a signal arriving after this line waits for the
      // next pass and cannot stop the run without its checkpoint.
      const int signal = stop_signal_received;
      if (signal != 0 || checkpoints.due(t_loop)) {
        stepper->gather_all_fields(s);
        write_checkpoint_file(checkpoint_of(s, t_loop, tip));
        checkpoints.written(t_loop);
      }
      // The throw bypasses finish; the fields were already gathered for the checkpoint.
      if (signal != 0) {
        history.close();
        throw RunStopped{t_loop, signal};
      }
    }
    stepper->finish(s);
  }
  history.close();
}

}  // namespace dendrite
