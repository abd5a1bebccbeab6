#include "run/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "io/checkpoint.hpp"
#include "models/model.hpp"
#include "io/numtext.hpp"
#include "models/random.hpp"
#include "run/run_dir.hpp"
#include "setup/run_file.hpp"
#include "steppers/box_solver.hpp"
#include "steppers/box_stepper.hpp"
#include "steppers/plane_slabs.hpp"
#include "steppers/solver.hpp"
#include "steppers/stepper.hpp"
#include "io/snapshots.hpp"
#include "run/frame.hpp"
#include "run/integrals.hpp"
#include "steppers/thermal_stepper.hpp"
#include "steppers/wavefront.hpp"

namespace dendrite {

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
    if (step != tmax_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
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
  const bool thermal = s.model == Model::thermal;
  // The thermal model's limit in its own units (dx in W0, dt in tau0); its
  // U step is split into sub-steps within their limit.
  Params scaled = s.p;
  if (thermal) scaled.dx = s.p.dx / s.thermal.W0;
  // A directional run relaxes faster where its factor r is below 1: r = e^u
  // is k in the melt of c_inf, the frozen r is k from the liquidus on. A
  // front can reach the liquidus, and the melt just ahead of it relaxes
  // with k tau0.
  const Directional& d = s.directional;
  const double smallest_factor = d.on && (d.frozen_relaxation || s.d.relaxation_by_eu) ? far_melt(d, s.p) : 1.0;
  const double phase_limit = phase_field_dt_limit(scaled) * (thermal ? s.thermal.tau0 : 1.0) * smallest_factor;
  const std::string directional_formula = d.on && smallest_factor < 1.0 ? " times the least relaxation factor " +
                                                                             free_real(smallest_factor)
                                                                       : "";
  const struct {
    const char* step;
    const char* formula;
    double limit;
    std::string factor;
  } limits[] = {{"phase-field",
                 s.p.three_dimensional() ? "dx^2 (1 - 5 |epsilon_4| / 3)^2 / (6 (1 + |epsilon_4|)^2)"
                                         : "dx^2 (1 - |epsilon_4|)^2 / (4 (1 + |epsilon_4|)^2)",
                 phase_limit, directional_formula},
                {"solute", s.p.three_dimensional() ? "dx^2 / (6 d_bar)" : "dx^2 / (4 d_bar)",
                 thermal ? INFINITY : solute_dt_limit(s.p, s.d), ""}};
  for (const auto& l : limits)
    if (s.p.dt > l.limit)
      std::fprintf(stderr,
                   "dendrite: warning: dt = %s exceeds the stability limit of the explicit %s step, %s%s = %s; the "
                   "run may diverge\n",
                   free_real(s.p.dt).c_str(), l.step, l.formula, l.factor.c_str(), free_real(l.limit).c_str());
}

std::unique_ptr<Stepper> make_stepper(State& s, Sweep sweep, Processes& processes) {
  if (processes.size() > 1 && !s.p.three_dimensional()) {
    // A plane's slab: the plane's stepper, the state keeping its fields.
    std::unique_ptr<Stepper> stepper;
    if (sweep == Sweep::cell_by_cell)
      stepper = std::make_unique<CellByCellStepper>(s);
    else if (s.model == Model::thermal)
      stepper = std::make_unique<ThermalStepper>(s);
    else
      stepper = std::make_unique<WavefrontSolver>(s);
    return std::make_unique<PlaneSlabStepper>(s, std::move(stepper), processes);
  }
  if (processes.size() > 1 && sweep == Sweep::cell_by_cell)
    throw std::logic_error("a box's plain sweeps run on one process");
  if (sweep == Sweep::cell_by_cell) return std::make_unique<CellByCellStepper>(s);
  if (s.p.three_dimensional())
    return std::make_unique<BoxStepper>(s, default_thread_count(), best_box_kernels(), processes);
  if (s.model == Model::thermal) return std::make_unique<ThermalStepper>(s);
  return std::make_unique<WavefrontSolver>(s, WavefrontSolver::TakeFields{});
}

volatile std::sig_atomic_t stop_signal_received = 0;
// Set once the run begins to change its directory: from then on a stop
// waits for the steps in flight and a checkpoint; before, nothing is lost by
// ending at once, even in a call that blocks (opening a FIFO, say).
volatile std::sig_atomic_t directory_changing = 0;

// Ends the process from the signal handler, before anything was written.
[[noreturn]] void stop_before_start(int signal) {
  const char* name = signal == SIGTERM ? "SIGTERM" : signal == SIGINT ? "SIGINT" : "SIGUSR1";
  static constexpr char kTail[] = " before the run began; nothing written; run the same command again\n";
  static constexpr char kHead[] = "dendrite: stopped by ";
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, kHead, sizeof kHead - 1);
  written = ::write(STDERR_FILENO, name, std::strlen(name));
  written = ::write(STDERR_FILENO, kTail, sizeof kTail - 1);
  ::_exit(kExitStoppedBeforeStart);
}

extern "C" void on_stop_signal(int signal) {
  if (directory_changing == 0) stop_before_start(signal);
  if (stop_signal_received != 0) {
    // A second signal: stop at once. Files under their final names are
    // whole; what is cut short carries a temporary name.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  stop_signal_received = signal;
}

// Whether the state's fields are read and written by layers or rows, as
// a box's and a plane's slab's are (a box on one process is its only slab).
bool held_in_slabs(const State& s) { return s.p.three_dimensional() || s.slab.total > 0; }

// The parameters of the whole box or plane of a state that may hold a slab of it.
Params whole_params(const State& s) {
  Params p = s.p;
  if (p.three_dimensional())
    p.nz = s.slab.total;
  else if (s.slab.total > 0)
    p.ny = s.slab.total;
  return p;
}

// The checkpoint of a plane; of a box or a plane's slab without its fields
// (they are written layer by layer or row by row), the whole extent in p.
Checkpoint checkpoint_of(const State& s, int step, const TipTracker& tip, std::uint64_t history_digest) {
  const Params& p = s.p;
  const TipTracker::Crossing& x = tip.crossing();
  Checkpoint k{.p = whole_params(s),
               .model = checkpoint_model_word(s.model),
               .noise = s.noise,
               .thermal = s.thermal,
               .directional = s.directional,
               .step = step,
               .history_digest = history_digest,
               .tip = {x.x1, x.y1, x.x2, x.y2},
               .generators = generator_state(),
               .psi = {},
               .c = {},
               .eu = {},
               .dpsi = {}};
  if (!held_in_slabs(s))
    for (const auto& [field, grid] : {std::pair{&k.psi, &s.psi}, std::pair{&k.c, &s.c}, std::pair{&k.eu, &s.eu},
                                      std::pair{&k.dpsi, &s.dpsi}})
      *field = active_grid(*grid, p.nx, p.ny);
  return k;
}

// Where a run takes up its time loop: after the initial state, or from the
// checkpoint with the history cut back to its step. The files written since
// the last checkpoint must reach the disk before the next one does: those of
// the start (`unsynced`) and the output steps after `synced_step`.
struct Start {
  int step = 0;
  TipTracker tip;
  std::unique_ptr<History> history;
  std::unique_ptr<History> integrals;  // the thermal model's integrals.csv
  std::unique_ptr<History> segregation, frame;  // a directional run's record and frame.csv
  int checkpoint_step = -1;  // of the checkpoint in the directory, -1 for none
  std::vector<std::string> unsynced;
  int synced_step = 0;
  SnapshotFormat snapshots = SnapshotFormat::text;
};

// The files a checkpoint at `step` relies on that may not be on the disk
// yet, the history last; the start's files are then taken as synced.
std::vector<std::string> files_to_sync(Start& start, int step, const Params& p) {
  std::vector<std::string> names = std::move(start.unsynced);
  start.unsynced.clear();
  const int every = static_cast<int>(std::llabs(static_cast<long long>(p.file_skip)));
  for (long long n = (start.synced_step / every + 1) * static_cast<long long>(every); n <= step; n += every) {
    const std::string digits = step_digits(static_cast<int>(n));
    names.insert(names.end(), {snapshot_name(static_cast<int>(n), start.snapshots), "centre_conc_" + digits});
  }
  if (start.integrals) names.push_back(kIntegralsFile);
  if (start.segregation) names.insert(names.end(), {kSegregationFile, kFrameFile});
  names.push_back(kHistoryFile);
  start.synced_step = step;
  return names;
}

// Tells of "out_N" and "centre_conc_N" files that this run does not write, so
// that they are not taken for its own.
void warn_of_other_runs_files(const Params& p, SnapshotFormat format) {
  const std::vector<std::string> names = files_of_other_runs(p, format);
  if (names.empty()) return;
  std::fprintf(stderr,
               "dendrite: warning: %zu file%s of an earlier run (%s%s) stay%s beside this run's and %s not its "
               "own\n",
               names.size(), names.size() == 1 ? "" : "s", names.front().c_str(),
               names.size() == 1 ? "" : (" ... " + names.back()).c_str(), names.size() == 1 ? "s" : "",
               names.size() == 1 ? "is" : "are");
}

// Where a run diverged: the first value that is not finite in the fields of
// `step`, written to `snapshot`.
RunDiverged diverged(const NotFinite& bad, int step, const std::string& snapshot, const Start& start) {
  const std::string cell = std::to_string(bad.i) + ", " + std::to_string(bad.j) +
                           (bad.k > 0 ? ", " + std::to_string(bad.k) : std::string());
  std::string what = "the run diverged: after step " + std::to_string(step) + " " + bad.field + " = " +
                     free_real(bad.value) + " at cell (" + cell + "), the first value that is not finite; " +
                     snapshot + " holds the fields";
  if (start.checkpoint_step >= 0)
    what += "; the checkpoint (step " + std::to_string(start.checkpoint_step) + ") precedes the divergence";
  return {what};
}

// The first cell of the x axis (psi of the row j = 1, k = 1) that is not finite.
std::optional<NotFinite> first_not_finite_on_axis(const double* axis_row, const Params& p) {
  for (int i = 1; i <= p.nx; ++i)
    if (!std::isfinite(axis_row[i])) return NotFinite{"psi", axis_row[i], i, 1, p.first_layer()};
  return std::nullopt;
}

// Process 0's part of a new run's start: the directory cleared of what an
// earlier run left that this one replaces.
void clear_for_fresh_start(const State& s, SnapshotFormat snapshots) {
  remove_leftovers();
  // A checkpoint of an earlier run belongs to a history this run replaces.
  if (::unlink(kCheckpointFile) == 0)
    std::fputs(
        "dendrite: removed the checkpoint of an earlier run: this run starts from step 0 (go on from a "
        "checkpoint with --resume)\n",
        stderr);
  warn_of_other_runs_files(s.p, snapshots);
  record_model(s.model, s.noise);
}

// A new run's start; the line files are process 0's.
Start fresh_start(State& s, InitialShape shape, SnapshotFormat snapshots, Processes& processes) {
  const bool first = processes.rank() == 0;
  directory_changing = 1;
  if (first) clear_for_fresh_start(s, snapshots);
  srand(92923932);  // fixed seed of the second generator; the run draws nothing
  // A slab lays out its own layers or rows (a plane's halos included) at
  // their place in the whole.
  if (s.p.three_dimensional())
    initial_box_state(s, shape, processes);
  else
    initial_state(s, shape);
  Start start;
  const std::string first_snapshot = snapshot_name(0, snapshots);
  write_snapshot(s, first_snapshot, snapshots, 0, processes);
  if (first) start.history = std::make_unique<History>();
  if (s.model == Model::thermal) {
    const std::string line = integrals_line(s, 0, processes);
    if (first) {
      start.integrals = std::make_unique<History>(kIntegralsFile);
      start.integrals->append(std::string(integrals_header(s)) + line);
    }
  }
  start.unsynced = {first_snapshot};
  if (s.directional.on && first) {
    OutputFile description(kSegregationDescription, OutputFile::Mode::staged);
    const Params whole = whole_params(s);
    description.write(segregation_description(s, whole.ny * std::max(whole.nz, 1)));
    description.close();
    start.segregation = std::make_unique<History>(kSegregationFile);
    start.frame = std::make_unique<History>(kFrameFile);
    start.frame->append(std::string(kFrameHeader) + frame_line(s, 0));
    start.unsynced.push_back(kSegregationDescription);
  }
  if (s.model != Model::specified) start.unsynced.push_back(kModelFile);
  if (const std::optional<NotFinite> bad = first_not_finite(s, processes)) {
    if (first) start.history->close();
    throw diverged(*bad, 0, first_snapshot, start);
  }
  return start;
}

// Refuses a checkpoint of another model, naming the option that resumes it.
void check_checkpoint_model(std::uint32_t word, Model model) {
  if (word == checkpoint_model_word(model)) return;
  if (word == kFormerAntiTrappingWord)
    throw RunError(std::string(kCheckpointFile) +
                   ": made with the anti-trapping model's former in-place sweeps (model word 1), which this program no "
                   "longer computes (it sweeps from old values); start the run anew");
  const std::optional<Model> made_with = checkpoint_model(word);
  if (!made_with)
    throw RunError(std::string(kCheckpointFile) + ": made with a model this program does not know (model word " +
                   std::to_string(word) + "); it cannot be resumed");
  throw RunError(
      std::string(kCheckpointFile) + ": made with the " + std::string(model_name(*made_with)) +
      " model, this run computes the " + std::string(model_name(model)) + " one (resume " +
      (model_options(*made_with).empty() ? "without model options" : "with " + std::string(model_options(*made_with))) +
      ")");
}

// Refuses a checkpoint made with other noise (or none), naming the options
// that resume it.
void check_checkpoint_noise(const Noise& made_with, const State& s) {
  const bool same =
      made_with.on() == s.noise.on() && (!made_with.on() || (std::bit_cast<std::uint64_t>(made_with.strength) ==
                                                                 std::bit_cast<std::uint64_t>(s.noise.strength) &&
                                                             made_with.seed == s.noise.seed));
  if (same) return;
  const auto described = [](const Noise& noise) {
    return noise.on() ? "noise " + json_real(noise.strength) + " seed " + std::to_string(noise.seed)
                      : std::string("no noise");
  };
  throw RunError(std::string(kCheckpointFile) + ": made with " + described(made_with) + ", this run has " +
                 described(s.noise) + " (resume with " + run_options_text(s.model, made_with) + " --resume)");
}

// A value a checkpoint holds beside the run's own.
struct ValueOfBoth {
  const char* name;
  double checkpoint, run;
};

// Refuses a checkpoint where one of the values differs from the run's, bit for bit.
void refuse_other_values(std::initializer_list<ValueOfBoth> values) {
  for (const ValueOfBoth& v : values)
    if (std::bit_cast<std::uint64_t>(v.checkpoint) != std::bit_cast<std::uint64_t>(v.run))
      throw RunError(std::string(kCheckpointFile) + ": made for other values than the run file: " + v.name +
                     ": checkpoint " + json_real(v.checkpoint) + ", run file " + json_real(v.run));
}

// Refuses a checkpoint of the thermal model made with other values of its own.
void check_thermal_values(const ThermalParams& made_with, const State& s) {
  if (s.model != Model::thermal) return;
  const ThermalParams& t = s.thermal;
  refuse_other_values({{"D", made_with.D, t.D},
                 {"W0", made_with.W0, t.W0},
                 {"tau0", made_with.tau0, t.tau0},
                 {"seed_radius", made_with.seed_radius, t.seed_radius},
                 {"integrals_interval (steps)", static_cast<double>(made_with.integrals_skip),
                  static_cast<double>(t.integrals_skip)}});
}

// Whether a run of these parameters has written everything: every step's
// history line and, where the last step is an output step, its files (the
// profile is written last).
bool run_complete(const Params& p) {
  if (!history_reaches(p.tmax)) return false;
  return p.tmax % p.file_skip != 0 || std::ifstream("centre_conc_" + step_digits(p.tmax)).good();
}

// A checkpoint that a run goes on from, with the line files' text up to its step.
struct CheckedCheckpoint {
  Checkpoint k;
  std::string history, integrals, segregation, frame;
};

// Refuses a checkpoint of a directional run made with other values than
// the run's (or of a run of the other kind).
void check_directional_values(const Directional& made_with, const State& s) {
  const Directional& d = s.directional;
  if (made_with.on != d.on)
    throw RunError(std::string(kCheckpointFile) + ": made for " + (made_with.on ? "a directional" : "an isothermal") +
                   " run, the run file describes " + (d.on ? "a directional" : "an isothermal") + " one");
  if (!d.on) return;
  const auto flag = [](bool set) { return set ? 1.0 : 0.0; };
  refuse_other_values({{"thermal_length", made_with.thermal_length, d.thermal_length},
                 {"pulling_speed", made_with.pulling_speed, d.pulling_speed},
                 {"front_position", made_with.front_position, d.front_position},
                 {"perturbation_amplitude", made_with.amplitude, d.amplitude},
                 {"perturbation_mode", static_cast<double>(made_with.mode), static_cast<double>(d.mode)},
                 {"perturbation_seed", static_cast<double>(made_with.perturbation_seed),
                  static_cast<double>(d.perturbation_seed)},
                 {"start (1: boundary_layer)", flag(made_with.boundary_layer), flag(d.boundary_layer)},
                 {"relaxation (1: frozen)", flag(made_with.frozen_relaxation), flag(d.frozen_relaxation)},
                 {"melt_concentration (0: the partition coefficient)", made_with.melt, d.melt}});
}

// Process 0's checks of the checkpoint against the run, which throw
// RunError before anything in the directory changes; none where the run is
// complete. A box's fields are read later, into place.
std::optional<CheckedCheckpoint> checked_checkpoint(const State& s, const std::function<void()>& announce,
                                                    const std::string& parameter_file) {
  const Params p = whole_params(s);
  // A box's or a plane's slab's fields are read later, into place.
  Checkpoint k = read_checkpoint_file(held_in_slabs(s));
  check_thermal_values(k.thermal, s);
  check_directional_values(k.directional, s);
  // Named as the parameter file names them: a run file's keys and times.
  const bool run_file = parameter_file == kRunFile;
  if (const std::string difference = run_file ? run_file_difference(k.p, p, s.model) : parameter_difference(k.p, p);
      !difference.empty())
    throw RunError(std::string(kCheckpointFile) + ": made for other parameters than " +
                   (run_file ? "the run file" : "input") + ": " + difference);
  check_checkpoint_model(k.model, s.model);
  check_checkpoint_noise(k.noise, s);
  if (k.step < 0 || k.step > std::max(p.tmax, 0))
    throw RunError(std::string(kCheckpointFile) + ": step " + std::to_string(k.step) + " is outside the run");
  std::string kept = history_lines(k.step);
  // The integrals file's header and its lines up to the checkpoint's step.
  std::string integrals_kept =
      s.model == Model::thermal ? history_lines(k.step / s.thermal.integrals_skip + 2, kIntegralsFile) : "";
  if (history_digest(kept) != k.history_digest)
    throw RunError(std::string(kCheckpointFile) + ": belongs to another run: the first " + std::to_string(k.step) +
                   " lines of " + kHistoryFile +
                   " are not the history it was written with (a run started anew here since?); nothing changed");
  if (announce) announce();
  if (run_complete(p)) {
    std::fprintf(stderr, "dendrite: the run is complete (%s holds all %d steps); nothing to resume\n", kHistoryFile,
                 p.tmax);
    return std::nullopt;
  }
  std::string segregation_kept, frame_kept;
  if (s.directional.on) {
    segregation_kept = kept_segregation(k.directional.shift, p.ny * std::max(p.nz, 1));
    frame_kept = history_lines(k.step / std::abs(p.file_skip) + 2, kFrameFile);
  }
  std::fprintf(stderr, "dendrite: resuming from the checkpoint at step %d of %d\n", k.step, p.tmax);
  return CheckedCheckpoint{std::move(k), std::move(kept), std::move(integrals_kept), std::move(segregation_kept),
                           std::move(frame_kept)};
}

// A box's or a plane's fields from the checkpoint into the state's slab.
// Process 0 reads the file (`k` its header; the others pass none) and
// hands each layer or row, ghosts included, to every process whose slab
// (with its halos) holds it, in the file's order, which is the order in
// which each of them receives its own.
void load_slab_fields(const Checkpoint* k, State& s, Processes& processes) {
  const bool box = s.p.three_dimensional();
  Grid* fields[] = {&s.psi, &s.c, &s.eu, &s.dpsi};
  const std::size_t unit = box ? s.psi.layer_size() : static_cast<std::size_t>(s.p.nx + 2);
  const auto place = [box](Grid& g, int local) { return box ? g.row(0, local) : g.row(local); };
  if (processes.rank() != 0) {
    for (Grid* g : fields)
      for (int local = 0; local <= (box ? s.p.nz : s.p.ny) + 1; ++local)
        processes.receive_from_first(place(*g, local), unit);
    return;
  }
  if (processes.size() == 1) {
    load_box_fields(*k, [&](int field, int at) { return place(*fields[field], at); });
    return;
  }
  std::vector<double> buffer(unit);
  // The layers or rows of the whole that process `part` holds as its
  // 0..units + 1, from `offset` on.
  const auto held = [&](int part) {
    if (box) {
      const SlabShare share = slab_of(s.slab.total, processes.size(), part);
      return std::pair{share.slab.offset, share.layers};
    }
    const PlaneSlabShare share = plane_slab_of(s.slab.total, processes.size(), part, s.slab.halo_above);
    return std::pair{share.slab.offset, share.rows};
  };
  const auto hand_out = [&](int field, int at) {
    for (int part = 0; part < processes.size(); ++part) {
      const auto [offset, units] = held(part);
      const int local = at - offset;
      if (local < 0 || local > units + 1) continue;
      if (part == 0)
        std::copy(buffer.begin(), buffer.end(), place(*fields[field], local));
      else
        processes.send_from_first(part, buffer.data(), buffer.size());
    }
  };
  // A layer or row, asked for once for each piece of the file it spans, is
  // whole once the next one is asked for.
  std::optional<std::pair<int, int>> pending;
  load_box_fields(*k, [&](int field, int at) {
    if (pending && *pending != std::pair{field, at}) hand_out(pending->first, pending->second);
    pending = {field, at};
    return buffer.data();
  });
  if (pending) hand_out(pending->first, pending->second);
}

std::optional<Start> resume(State& s, const std::function<void()>& announce, const std::string& parameter_file,
                            Processes& processes) {
  const bool first = processes.rank() == 0;
  std::optional<CheckedCheckpoint> checked;
  decided_by_first(processes, [&] { checked = checked_checkpoint(s, announce, parameter_file); });
  // Whether the run goes on, from which step, with which generators.
  double goes_on[2] = {checked ? 1.0 : 0.0, checked ? static_cast<double>(checked->k.step) : 0.0};
  processes.broadcast_from_first(goes_on, 2);
  if (goes_on[0] == 0.0) return std::nullopt;
  GeneratorState generators = first ? checked->k.generators : GeneratorState{};
  double shift = first ? static_cast<double>(checked->k.directional.shift) : 0.0;
  processes.broadcast_from_first(&shift, 1);
  s.directional.shift = static_cast<std::int64_t>(shift);
  processes.broadcast_bytes_from_first(&generators, sizeof generators);
  const bool slabs = held_in_slabs(s);
  if (slabs) load_slab_fields(first ? &checked->k : nullptr, s, processes);
  // Everything is checked; from here on the directory changes.
  directory_changing = 1;
  Start start;
  start.step = start.synced_step = start.checkpoint_step = static_cast<int>(goes_on[1]);
  if (first) {
    remove_leftovers();
    record_model(s.model, s.noise);
  }
  if (first && !slabs) {
    const Checkpoint& k = checked->k;
    for (const auto& [values, field] : {std::pair{&k.psi, &s.psi}, std::pair{&k.c, &s.c}, std::pair{&k.eu, &s.eu},
                                        std::pair{&k.dpsi, &s.dpsi}})
      restore_active_grid(*values, *field, s.p.nx, s.p.ny);
  }
  if (first) {
    const Checkpoint& k = checked->k;
    start.tip.restore({k.tip[0], k.tip[1], k.tip[2], k.tip[3]});
    start.history = std::make_unique<History>(checked->history);
    if (s.model == Model::thermal) start.integrals = std::make_unique<History>(checked->integrals, kIntegralsFile);
    if (s.directional.on) {
      start.segregation = std::make_unique<History>(checked->segregation, kSegregationFile);
      start.frame = std::make_unique<History>(checked->frame, kFrameFile);
    }
  }
  restore_generators(generators);
  if (s.model != Model::specified) start.unsynced.push_back(kModelFile);
  return start;
}

// When the next checkpoint is due: every so many steps, or every so many
// seconds of wall time at the next step boundary.
class CheckpointSchedule {
 public:
  CheckpointSchedule(const RunOptions& options, int step)
      : every_steps_(options.checkpoint_every_steps), every_(options.checkpoint_every_seconds), last_(Clock::now()) {
    if (every_steps_ > 0) next_step_ = (step / every_steps_ + 1) * every_steps_;
  }
  // Steps that may be taken before the next checkpoint by steps.
  int steps_left(int step) const { return every_steps_ > 0 ? next_step_ - step : std::numeric_limits<int>::max(); }
  bool due(int step) const {
    return (every_steps_ > 0 && step >= next_step_) ||
           (every_ > 0 && std::chrono::duration<double>(Clock::now() - last_).count() >= every_);
  }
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

void write_run_checkpoint(const State& s, int step, const TipTracker& tip, std::uint64_t history_digest,
                          Processes& processes) {
  const bool box = s.p.three_dimensional();
  if (!box && processes.size() == 1) {
    write_checkpoint_file(checkpoint_of(s, step, tip, history_digest));
    return;
  }
  const std::vector<const Grid*> fields{&s.psi, &s.c, &s.eu, &s.dpsi};
  if (processes.rank() != 0) {
    if (box)
      send_box_layers(s, fields, true, processes);
    else
      send_plane_rows(s, fields, processes);
    return;
  }
  BoxLayers layers(s, processes);
  PlaneRows rows(s, processes);
  write_checkpoint_file(checkpoint_of(s, step, tip, history_digest), [&](int field, int k) {
    const Grid& g = *fields[static_cast<std::size_t>(field)];
    return box ? layers.layer(g, k) : rows.row(g, k);
  });
}

void install_stop_handlers() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int signal : {SIGTERM, SIGINT, SIGUSR1}) {
    std::signal(signal, on_stop_signal);
    sigaddset(&stop_signals, signal);
  }
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
}

void decided_by_first(Processes& processes, const std::function<void()>& decide) {
  if (processes.size() == 1) return decide();
  double refused = 0;
  std::optional<std::string> why;
  if (processes.rank() == 0) try {
      decide();
    } catch (const std::exception& e) {
      refused = 1;
      why = e.what();
    }
  processes.broadcast_from_first(&refused, 1);
  if (why) throw ErrorOthersKnow(*why);
  if (refused != 0) throw StoppedWithOthers{2};
}

void hold_stop_signals_for_the_run() { directory_changing = 1; }

void ignore_stop_signals() {
  for (const int signal : {SIGTERM, SIGINT, SIGUSR1}) std::signal(signal, SIG_IGN);
}

namespace {

// What every process of a run learns after each pass: a stop signal
// received by any (the largest number), a checkpoint due by any's clock,
// a value that is not finite on process 0's x axis.
struct PassOutcome {
  int signal;
  bool checkpoint_due;
  bool axis_diverged;
};
PassOutcome agreed_pass_outcome(PassOutcome mine, Processes& processes) {
  int values[3] = {mine.signal, mine.checkpoint_due ? 1 : 0, mine.axis_diverged ? 1 : 0};
  processes.max_over_processes(values, 3);
  return {values[0], values[1] != 0, values[2] != 0};
}

// The solid leaving the frame as process 0 writes it: the columns of every
// process's own rows (each process's `cells` columns, rows in order; a
// box's layer after layer), put in the order of the whole plane's rows or
// the whole box's layers.
std::string leaving_columns(const std::vector<double>& gathered, int cells, const State& s, Processes& processes) {
  std::vector<double> columns(gathered.size());
  const int parts = processes.size();
  std::size_t from = 0, row_offset = 0;
  const std::size_t rows = gathered.size() / static_cast<std::size_t>(cells);
  for (int part = 0; part < parts; ++part) {
    // A plane's slab holds rows, a box's layers of ny rows each.
    const std::size_t own = parts == 1 ? rows
                                       : static_cast<std::size_t>(slab_of(s.slab.total, parts, part).layers) *
                                             static_cast<std::size_t>(s.p.three_dimensional() ? s.p.ny : 1);
    for (std::size_t column = 0; column < static_cast<std::size_t>(cells); ++column, from += own)
      std::copy_n(gathered.begin() + static_cast<std::ptrdiff_t>(from), own,
                  columns.begin() + static_cast<std::ptrdiff_t>(column * rows + row_offset));
    row_offset += own;
  }
  return {reinterpret_cast<const char*>(columns.data()), columns.size() * sizeof(double)};
}

// A directional run's frame follows its front where the front has passed
// the frame row; the solid that leaves goes to the segregation record
// (process 0's).
void follow_front(State& s, Stepper& stepper, History* segregation, Processes& processes) {
  const int first = s.slab.halo_below + 1, last = s.p.ny - s.slab.halo_above;
  stepper.gather_written_fields(s);
  int cells = std::min(cells_beyond_frame(s, first, last), s.p.nx);
  processes.max_over_processes(&cells, 1);
  if (cells == 0) return;
  stepper.gather_all_fields(s);
  std::vector<double> leaving;
  shift_frame(s, cells, first, last, leaving);
  stepper.frame_moved(s);
  const std::vector<double> gathered = processes.gather_to_first(leaving);
  if (segregation) segregation->append(leaving_columns(gathered, cells, s, processes));
}

}  // namespace

void calculate(State& s, const RunOptions& options, Processes& processes) {
  const Params& p = s.p;
  const bool first = processes.rank() == 0;
  if (first && !options.resume && options.announce) options.announce();
  if (first && s.model != Model::specified && s.model != Model::thermal)
    std::fputs(
        ("dendrite: the anti-trapping current is switched on (" + run_options_text(s.model, s.noise) + ")\n").c_str(),
        stderr);
  if (first) warn_if_unstable(s);
  std::optional<Start> started = options.resume
                                     ? resume(s, options.announce, options.parameter_file, processes)
                                     : fresh_start(s, options.initial, options.snapshots, processes);
  if (started) started->snapshots = options.snapshots;
  if (!started) return;
  Start& start = *started;
  TipTracker& tip = start.tip;
  int t_loop = start.step;
  const bool writes_integrals = s.model == Model::thermal;
  // The line files, process 0's alone.
  const auto close_line_files = [&] {
    if (start.history) start.history->close();
    if (start.integrals) start.integrals->close();
    if (start.segregation) start.segregation->close();
    if (start.frame) start.frame->close();
  };

  if (t_loop < p.tmax) {
    s.steps_taken = t_loop;
    const std::unique_ptr<Stepper> stepper = make_stepper(s, options.sweep, processes);
    std::unique_ptr<Progress> progress;
    if (first && options.show_progress) progress = std::make_unique<Progress>(p.tmax, t_loop);
    CheckpointSchedule checkpoints(options, t_loop);
    // The first value that is not finite on the x axis, and its step: found
    // by process 0, which holds the axis; the others learn that there is one.
    std::optional<NotFinite> axis_divergence;
    int axis_divergence_step = 0;
    const auto throw_diverged = [&](RunDiverged divergence) {
      close_line_files();
      throw divergence;
    };
    const auto after_step = [&](const double* axis_row) {
      ++t_loop;
      if (!first) return;
      if (!axis_divergence && (axis_divergence = first_not_finite_on_axis(axis_row, p)))
        axis_divergence_step = t_loop;
      // A directional run's front in the lab frame: the grid's place plus the frame's shift.
      const double x_cross = tip.track(axis_row, p.nx, p.dx) + static_cast<double>(s.directional.shift) * p.dx;
      start.history->append(list_record({static_cast<double>(t_loop - 1) * p.dt, x_cross}));
      if (progress) progress->show(t_loop, x_cross);
      if (options.observer) options.observer(t_loop, x_cross);
    };
    while (t_loop < p.tmax) {
      // A pass of the stepper at a time, so that a stop request is seen soon;
      // the steps a pass takes do not depend on how they are grouped.
      const int integrals_every = writes_integrals ? s.thermal.integrals_skip : p.tmax;
      const int frame_every = s.directional.on ? frame_check_every(s.directional, p) : p.tmax;
      const int count =
          std::min({steps_to_next_output(t_loop, p), stepper->steps_per_pass(), checkpoints.steps_left(t_loop),
                    integrals_every - t_loop % integrals_every, frame_every - t_loop % frame_every});
      stepper->advance(count, after_step);
      if (s.directional.on && t_loop % frame_every == 0)
        follow_front(s, *stepper, start.segregation.get(), processes);
      const PassOutcome outcome = agreed_pass_outcome(
          {stop_signal_received, checkpoints.due(t_loop), axis_divergence.has_value()}, processes);
      if (outcome.axis_diverged && !axis_divergence) axis_divergence = NotFinite{"psi", NAN, 0, 0, 0};
      if (writes_integrals && t_loop % integrals_every == 0) {
        stepper->gather_all_fields(s);
        const std::string line = integrals_line(s, t_loop, processes);
        if (first) start.integrals->append(line);
      }
      // A run that diverged (on the x axis at any step, or anywhere in the
      // fields gathered now) stops at the next output step or checkpoint,
      // which do not depend on how steps are grouped, with their snapshot.
      const std::string snapshot = snapshot_name(t_loop, start.snapshots);
      const auto write_step_files = [&] {
        write_snapshot(s, snapshot, start.snapshots, t_loop, processes);
        if (first) write_profile(s, "centre_conc_" + step_digits(t_loop));
      };
      const auto stop_if_diverged = [&] {
        if (axis_divergence) throw_diverged(diverged(*axis_divergence, axis_divergence_step, snapshot, start));
        if (const std::optional<NotFinite> bad = first_not_finite(s, processes))
          throw_diverged(diverged(*bad, t_loop, snapshot, start));
      };
      const bool output_step = t_loop % p.file_skip == 0;
      if (output_step) {
        stepper->gather_written_fields(s);
        write_step_files();
        if (start.frame) start.frame->append(frame_line(s, t_loop));
        stop_if_diverged();
      }
      if (outcome.signal != 0 || outcome.checkpoint_due || (t_loop == p.tmax && axis_divergence)) {
        stepper->gather_all_fields(s);
        // A checkpoint never holds a value that is not finite.
        if (!output_step && (axis_divergence || first_not_finite(s, processes))) {
          write_step_files();
          stop_if_diverged();
        }
        if (first) sync_to_disk(files_to_sync(start, t_loop, p));
        write_run_checkpoint(s, t_loop, tip, first ? start.history->digest() : 0, processes);
        checkpoints.written(t_loop);
        start.checkpoint_step = t_loop;
      }
      if (outcome.signal != 0) {
        close_line_files();
        throw RunStopped{t_loop, outcome.signal};
      }
    }
    stepper->finish(s);
  }
  close_line_files();
}

}  // namespace dendrite
