// dendrite: grows a dendritic crystal of a dilute binary alloy from a seed at
// the corner of a 2-D grid. Run in a directory holding a parameter file,
// "input" or "run.toml"; the options are those of kUsage.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/launch.hpp"
#include "grid/slab.hpp"
#include "steppers/plane_slabs.hpp"
#include "io/checkpoint.hpp"
#include "models/noise.hpp"
#include "run/run.hpp"
#include "run/run_dir.hpp"
#include "setup/run_file.hpp"
#include "setup/variables.hpp"

#ifndef DENDRITE_VERSION
#define DENDRITE_VERSION "unknown"
#endif

namespace {

// The largest parameter file --write-input rewrites (its eleven values and
// whatever follows them).
constexpr std::size_t kMaxRewrittenInput = std::size_t{16} << 20;

constexpr const char* kUsage =
    "usage: dendrite [--anti-trapping [--tau-exp-u] [--noise F [--noise-seed N]]]\n"
    "                [--checkpoint-every N[s|m|h]] [--resume | --initial planar]\n"
    "       dendrite [--anti-trapping [--tau-exp-u]] [--set NAME=VALUE]... --print-parameters\n"
    "       dendrite [--anti-trapping [--tau-exp-u]] [--set NAME=VALUE]... --print-input\n"
    "       dendrite [--anti-trapping [--tau-exp-u]] --set NAME=VALUE... --write-input\n"
    "       dendrite [--anti-trapping [--tau-exp-u] [--noise F [--noise-seed N]]]\n"
    "                [--initial planar] [--set NAME=VALUE]... --print-run-file\n"
    "       dendrite --describe-checkpoint\n"
    "       dendrite --help | -h | --version\n"
    "Runs in a directory holding the parameter file \"input\" or the run file\n"
    "\"run.toml\" (not both). A run file states the model, its noise and the\n"
    "initial state itself: the options that select them go with \"input\" only;\n"
    "--print-parameters, --print-input, --write-input and --set work on either.\n"
    "  --anti-trapping        switch the anti-trapping current on (the quantitative\n"
    "                         model); without it the specified model runs\n"
    "  --tau-exp-u            with --anti-trapping: make the relaxation time of the\n"
    "                         phase field proportional to e^u instead of constant\n"
    "  --constant-tau         with --anti-trapping: the constant relaxation time,\n"
    "                         which --anti-trapping has without --tau-exp-u\n"
    "  --noise F              with --anti-trapping: add thermal noise of strength F\n"
    "                         (a conserved random solute flux on every cell face)\n"
    "  --noise-seed N         with --noise: the stream of random numbers (default 1)\n"
    "  --checkpoint-every N   write the checkpoint every N steps; with s, m or h\n"
    "                         after N, every N seconds, minutes or hours of wall time\n"
    "  --resume               go on from the checkpoint in this directory\n"
    "  --initial planar       start from a planar front at x = rad dx across the\n"
    "                         grid instead of the seed at the corner\n"
    "  --print-parameters     read and check the parameter file as a run would, print\n"
    "                         its eleven values, the model and its scales as JSON\n"
    "                         and exit\n"
    "  --set NAME=VALUE       with --print-parameters, --print-input, --write-input or\n"
    "                         --print-run-file: take VALUE for the parameter or key\n"
    "                         NAME instead of the one in the parameter file\n"
    "  --print-input          print the parameter file with the values of --set over\n"
    "                         the ones they replace, checked as a run (of the model\n"
    "                         the options name) would, and exit; where there is\n"
    "                         no parameter file, a new \"input\" of the eleven values,\n"
    "                         each given by --set\n"
    "  --write-input          with --set: write those values into the file itself,\n"
    "                         checked as --print-input checks them (the old file is\n"
    "                         replaced whole, never written through a link), or\n"
    "                         write the new file of the eleven values\n"
    "  --print-run-file       print the run file that gives the same run as the\n"
    "                         parameter file (with --set) and the options, and exit\n"
    "  --describe-checkpoint  read and check \"checkpoint\", print what it holds\n"
    "                         (step, model, parameters) as JSON and exit\n"
    "  --help                 print this and exit\n"
    "  --version              print the version and exit\n"
    "Exit status: 0 the run completed (or, with --resume, was complete); 2 it\n"
    "stopped with a message; 3 it stopped on SIGTERM, SIGINT or SIGUSR1 after\n"
    "writing the checkpoint (--resume goes on); 4 such a signal came before the\n"
    "run began: nothing written, nothing to resume; 5 the run diverged (a value\n"
    "that is not finite): the files up to then kept, the last snapshot written\n"
    "where it stopped, no checkpoint of it.\n";

// A command line the program cannot follow: why, in one line.
struct UsageError {
  std::string why;
};

struct CommandLine {
  enum class Action {
    run,
    print_parameters,
    print_input,
    write_input,
    print_run_file,
    describe_checkpoint,
    help,
    version
  } action = Action::run;
  dendrite::RunOptions run;
  dendrite::Model model = dendrite::Model::specified;
  dendrite::Noise noise;
  std::vector<dendrite::ParameterSetting> settings;
  // The first option given that selects the model, its noise or the initial
  // state (a run file states these itself); empty when none is.
  std::string_view model_option;
};

// A positive count, optionally followed by s, m or h for a wall-time interval.
bool parse_interval(std::string_view text, dendrite::RunOptions& options) {
  long long count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (ec != std::errc() || count <= 0 || count > 1000000000) return false;
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit.empty()) {
    options.checkpoint_every_steps = static_cast<int>(count);
    return true;
  }
  const double seconds = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  options.checkpoint_every_seconds = static_cast<double>(count) * seconds;
  return seconds > 0;
}

// NAME=VALUE, both non-empty.
bool parse_setting(std::string_view text, std::vector<dendrite::ParameterSetting>& settings) {
  const auto equals = text.find('=');
  if (equals == std::string_view::npos || equals == 0 || equals + 1 == text.size()) return false;
  settings.push_back({text.substr(0, equals), text.substr(equals + 1)});
  return true;
}

// The value of an option given as "--name VALUE" or "--name=VALUE"; empty
// when arg is another option. Advances k past a separate value.
std::optional<std::string_view> option_value(std::string_view name, int argc, char** argv, int& k) {
  const std::string_view arg = argv[k];
  if (arg == name) {
    if (k + 1 == argc) return std::nullopt;
    return std::string_view(argv[++k]);
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') return arg.substr(name.size() + 1);
  return std::nullopt;
}

bool is_option(std::string_view arg, std::string_view name) {
  return arg == name || (arg.starts_with(name) && arg.size() > name.size() && arg[name.size()] == '=');
}

// Refuses options that do not fit the action: a run takes the run options,
// --print-parameters and --print-input the model and settings, the others
// nothing.
void check_options_fit(const CommandLine& line, std::string_view action_name, bool any_run_option,
                       bool any_control_option, int actions, int argc) {
  using Action = CommandLine::Action;
  const bool settings = !line.settings.empty();
  if (actions > 1)
    throw UsageError{
        "--print-parameters, --print-input, --write-input, --print-run-file, --describe-checkpoint, --help and "
        "--version go alone"};
  switch (line.action) {
    case Action::run:
      if (settings) throw UsageError{"--set goes with --print-parameters, --print-input or --print-run-file, not with a run"};
      if (line.run.resume && line.run.initial != dendrite::InitialShape::seed)
        throw UsageError{"--initial goes with a new run, not with --resume"};
      return;
    case Action::print_parameters:
      if (any_run_option) throw UsageError{"--print-parameters takes only the model's options and --set"};
      return;
    case Action::print_input:
    case Action::write_input:
      if (any_run_option) throw UsageError{std::string(action_name) + " takes only the model's options and --set"};
      if (line.action == Action::write_input && !settings) throw UsageError{"--write-input needs --set NAME=VALUE"};
      return;
    case Action::print_run_file:
      if (any_control_option) throw UsageError{"--print-run-file takes the model's options, --noise, --initial and --set"};
      return;
    case Action::describe_checkpoint:
    case Action::help:
    case Action::version:
      if (argc != 2) throw UsageError{std::string(action_name) + " takes no other argument"};
      return;
  }
}

// The model the options select: the quantitative one keeps its relaxation
// time constant unless --tau-exp-u asks for one proportional to e^u.
dendrite::Model model_of_options(bool anti_trapping, bool constant_tau, bool tau_exp_u) {
  for (const auto& [given, name] : {std::pair{constant_tau, "--constant-tau"}, std::pair{tau_exp_u, "--tau-exp-u"}})
    if (given && !anti_trapping) throw UsageError{std::string(name) + " goes with --anti-trapping"};
  if (constant_tau && tau_exp_u) throw UsageError{"--constant-tau and --tau-exp-u exclude each other"};
  if (!anti_trapping) return dendrite::Model::specified;
  return tau_exp_u ? dendrite::Model::anti_trapping_tau_eu : dendrite::Model::anti_trapping_constant_tau;
}

// The noise the options ask for: only in the quantitative model, and a seed
// only with a strength.
dendrite::Noise noise_of_options(std::optional<std::string_view> strength, std::optional<std::string_view> seed,
                                 dendrite::Model model) {
  if (!strength) {
    if (seed) throw UsageError{"--noise-seed goes with --noise"};
    return {};
  }
  if (model == dendrite::Model::specified) throw UsageError{"--noise goes with --anti-trapping"};
  try {
    return dendrite::parse_noise(*strength, seed.value_or("1"));
  } catch (const std::invalid_argument& e) {
    throw UsageError{e.what()};
  }
}

CommandLine parse_command_line(int argc, char** argv) {
  using Action = CommandLine::Action;
  static constexpr std::pair<std::string_view, Action> kActions[] = {
      {"--print-parameters", Action::print_parameters},
      {"--print-input", Action::print_input},
      {"--write-input", Action::write_input},
      {"--print-run-file", Action::print_run_file},
      {"--describe-checkpoint", Action::describe_checkpoint},
      {"--help", Action::help},
      {"-h", Action::help},
      {"--version", Action::version},
  };
  CommandLine line;
  bool any_run_option = false, any_control_option = false, anti_trapping = false, constant_tau = false,
       tau_exp_u = false;
  const auto model_option = [&](std::string_view name) {
    if (line.model_option.empty()) line.model_option = name;
  };
  std::optional<std::string_view> noise_strength, noise_seed;
  int actions = 0;
  std::string_view action_name;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    const auto action = std::find_if(std::begin(kActions), std::end(kActions), [&](auto& a) { return a.first == arg; });
    if (action != std::end(kActions)) {
      line.action = action->second;
      action_name = arg;
      ++actions;
    } else if (arg == "--resume") {
      line.run.resume = any_run_option = any_control_option = true;
    } else if (arg == "--anti-trapping") {
      anti_trapping = true;
      model_option("--anti-trapping");
    } else if (arg == "--constant-tau") {
      constant_tau = true;
      model_option("--constant-tau");
    } else if (arg == "--tau-exp-u") {
      tau_exp_u = true;
      model_option("--tau-exp-u");
    } else if (is_option(arg, "--checkpoint-every")) {
      const auto value = option_value("--checkpoint-every", argc, argv, k);
      if (!value) throw UsageError{"--checkpoint-every needs a value: N steps, or Ns, Nm or Nh of wall time"};
      if (!parse_interval(*value, line.run))
        throw UsageError{"--checkpoint-every " + dendrite::shown(*value) +
                         ": a whole number of steps from 1 to 1000000000, or of seconds, minutes or hours "
                         "followed by s, m or h"};
      any_run_option = any_control_option = true;
    } else if (is_option(arg, "--initial")) {
      const auto value = option_value("--initial", argc, argv, k);
      if (!value || (*value != "planar" && *value != "seed"))
        throw UsageError{"--initial takes planar or seed" + (value ? ", not '" + dendrite::shown(*value) + "'" : "")};
      line.run.initial = *value == "planar" ? dendrite::InitialShape::planar : dendrite::InitialShape::seed;
      any_run_option = true;
      model_option("--initial");
    } else if (is_option(arg, "--noise") || is_option(arg, "--noise-seed")) {
      const std::string_view name = is_option(arg, "--noise") ? "--noise" : "--noise-seed";
      const auto value = option_value(name, argc, argv, k);
      if (!value) throw UsageError{std::string(name) + " needs a value"};
      (name == "--noise" ? noise_strength : noise_seed) = value;
      any_run_option = true;
      model_option(name);
    } else if (is_option(arg, "--set")) {
      const auto value = option_value("--set", argc, argv, k);
      if (!value) throw UsageError{"--set needs NAME=VALUE"};
      if (!parse_setting(*value, line.settings)) throw UsageError{"--set " + dendrite::shown(*value) + ": not NAME=VALUE"};
    } else {
      throw UsageError{"unknown argument '" + dendrite::shown(arg) + "'"};
    }
  }
  line.model = model_of_options(anti_trapping, constant_tau, tau_exp_u);
  line.noise = noise_of_options(noise_strength, noise_seed, line.model);
  check_options_fit(line, action_name, any_run_option, any_control_option, actions, argc);
  return line;
}

// Writes text on standard output, or throws RunError naming what it is.
void print(const std::string& text, const std::string& what = "") {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
    throw dendrite::RunError("standard output: cannot write" + (what.empty() ? "" : " " + what) + ": " +
                             std::strerror(errno));
}

// Whether the directory has no file of that name at all (a link to nowhere is one).
bool no_file(const char* name) {
  struct stat st {};
  return ::lstat(name, &st) != 0 && errno == ENOENT;
}

// Whether the run's parameters come from "run.toml": refused when "input" is
// there too, or when the command line selects what the run file states.
bool uses_run_file(const CommandLine& line) {
  if (no_file(dendrite::kRunFile)) return false;
  if (!no_file("input"))
    throw dendrite::RunError(std::string(dendrite::kRunFile) +
                             ": \"input\" is here too; a run reads one parameter file: remove or rename the other");
  if (!line.model_option.empty())
    throw dendrite::RunError(std::string(dendrite::kRunFile) + ": the run file states the model, its noise and the "
                             "initial state; " + std::string(line.model_option) + " goes with \"input\"");
  return true;
}

// The text of the run file with the settings written over it.
std::string run_file_with_settings(const std::vector<dendrite::ParameterSetting>& settings) {
  const std::string text = dendrite::read_whole_file(dendrite::kRunFile, dendrite::kMaxRunFile);
  return settings.empty() ? text : dendrite::run_file_with_values(text, settings);
}

// The parameter file of the command line with the settings written over it:
// "input" (a new one where there is none) or "run.toml".
std::string parameter_text_with_settings(const CommandLine& line) {
  if (uses_run_file(line)) return run_file_with_settings(line.settings);
  if (no_file("input")) return dendrite::new_parameter_text(line.settings, line.model);
  return dendrite::with_values(dendrite::read_parameter_text("input"), line.settings, line.model);
}

// The run of "input" with these parameters and the command line's options.
dendrite::RunSetup options_setup(const CommandLine& line, const dendrite::Params& p) {
  dendrite::RunSetup setup;
  setup.model = line.model;
  setup.p = p;
  setup.noise = line.noise;
  setup.initial = line.run.initial;
  return setup;
}

// The run the command line and the parameter file (with the settings) describe.
dendrite::RunSetup run_setup_with_settings(const CommandLine& line) {
  if (uses_run_file(line)) return dendrite::parse_run_file(run_file_with_settings(line.settings));
  dendrite::RunSetup setup = options_setup(line, dendrite::parse_parameters(parameter_text_with_settings(line)));
  dendrite::check_parameters(setup.p, setup.model);
  return setup;
}

// Reads and checks the parameter file as a run would, with the settings
// applied, and prints the values as JSON.
void print_parameters(const CommandLine& line) {
  const dendrite::RunSetup setup = run_setup_with_settings(line);
  print(dendrite::parameters_json(setup.p, setup.model, setup.thermal, setup.directional));
}

// The parameter file with the settings written over the values they
// replace and the lines after the values kept; a link is refused (the file
// is replaced, not written through).
std::string rewritten_parameter_file(const CommandLine& line, const char* name) {
  struct stat st {};
  if (::lstat(name, &st) == 0 && !S_ISREG(st.st_mode))
    throw dendrite::RunError(std::string(name) +
                             ": not a regular file (a link, say); --write-input replaces only a regular file");
  if (name == std::string_view(dendrite::kRunFile)) return run_file_with_settings(line.settings);
  const std::string head = dendrite::read_parameter_text("input");
  const std::string whole = dendrite::read_whole_file("input", kMaxRewrittenInput);
  if (whole.compare(0, head.size(), head) != 0) throw dendrite::RunError("input: changed while it was read");
  return dendrite::with_values(head, line.settings, line.model) + whole.substr(head.size());
}

// Writes the parameter file with the settings, checked as --print-input
// checks them (a new "input" of the eleven values where there is no
// parameter file): whole under a temporary name, synced and renamed over
// the old one, and not while a run uses the directory.
void write_input(const CommandLine& line) {
  const dendrite::DirectoryLock lock;
  const char* name = uses_run_file(line) ? dendrite::kRunFile : "input";
  const std::string text =
      no_file(name) ? dendrite::new_parameter_text(line.settings, line.model) : rewritten_parameter_file(line, name);
  dendrite::OutputFile out(name, dendrite::OutputFile::Mode::durable);
  out.write(text);
  out.close();
}

// The options that resume a run of this setup: none for a run file.
std::string resume_options(const dendrite::RunSetup& setup) {
  return setup.from_run_file ? "" : dendrite::run_options_text(setup.model, setup.noise);
}

// Rows a step of the setup's model reaches in a plane.
int rows_reached_per_step(const dendrite::RunSetup& setup) {
  return dendrite::rows_reached_per_step(setup.model, setup.thermal.u_substeps);
}

// Why a run of this setup does not go ahead on several processes, or
// empty where it does: a box's slabs of whole layers, two at least each; a
// plane's slabs of rows, each deep enough for a step's reach and two rows.
std::string several_processes_refusal(const dendrite::RunSetup& setup, int processes) {
  const std::string count = std::to_string(processes);
  if (setup.model == dendrite::Model::specified)
    return "the specified model runs on one process (its sweeps update the cells in place, in order), not on " + count;
  const std::string file = setup.from_run_file ? dendrite::kRunFile : "input";
  if (setup.p.three_dimensional() && setup.p.nz < 2 * processes)
    return file + ": nz: " + std::to_string(setup.p.nz) + " layers are too few for " + count +
           " processes, which hold two layers each at least";
  const int reach = rows_reached_per_step(setup);
  if (!setup.p.three_dimensional() && dendrite::plane_steps_per_pass(setup.p.ny, processes, reach) == 0)
    return file + ": ny: " + std::to_string(setup.p.ny) + " rows are too few for " + count +
           " processes, which hold " + std::to_string(reach + 2) + " rows each at least (a step reaches " +
           std::to_string(reach) + ")";
  return {};
}

// This process's slab of the box or the plane: its layers, or its rows
// with their halos.
struct SlabOfRun {
  dendrite::Slab slab;
  dendrite::Params p;
  int first, last;  // its own layers or rows in the whole
  int rows;         // its layers or rows, halos included
};
SlabOfRun slab_of_run(const dendrite::RunSetup& setup, int size, int rank) {
  dendrite::Params p = setup.p;
  if (p.three_dimensional()) {
    const dendrite::SlabShare share = dendrite::slab_of(setup.p.nz, size, rank);
    p.nz = share.layers;
    return {share.slab, p, share.slab.offset + 1, share.slab.offset + share.layers, share.layers};
  }
  const int reach = rows_reached_per_step(setup);
  const int depth = dendrite::plane_steps_per_pass(p.ny, size, reach) * reach;
  const dendrite::PlaneSlabShare share = dendrite::plane_slab_of(p.ny, size, rank, depth);
  p.ny = share.rows;
  const int first = share.slab.offset + share.slab.halo_below + 1;
  return {share.slab, p, first, first + share.rows - share.slab.halo_below - share.slab.halo_above - 1, share.rows};
}

// The parameter file's setup for a run on several processes, checked as a
// run on one checks it, but for the grid's limit along the slabs' axis,
// which holds for each process's slab.
dendrite::RunSetup setup_for_processes(const CommandLine& line, bool from_run_file, const std::string& text,
                                       int processes) {
  dendrite::RunSetup setup = from_run_file ? dendrite::parse_run_file(text, processes)
                                           : options_setup(line, dendrite::parse_parameters(text));
  setup.from_run_file = from_run_file;
  if (const std::string refusal = several_processes_refusal(setup, processes); !refusal.empty())
    throw dendrite::RunError(refusal);
  // The grid's limit holds for the largest slab, its halos included.
  dendrite::Params checked = setup.p;
  const bool box = checked.three_dimensional();
  int& shared = box ? checked.nz : checked.ny;
  const int largest = box ? dendrite::kMaxBoxInterior : dendrite::max_interior(setup.model);
  shared = 0;
  for (int rank = 0; rank < processes; ++rank) shared = std::max(shared, slab_of_run(setup, processes, rank).rows);
  if (shared > largest)
    throw dendrite::RunError((from_run_file ? std::string(dendrite::kRunFile) : std::string("input")) + ": " +
                             (box ? "nz: " : "ny: ") + std::to_string(box ? setup.p.nz : setup.p.ny) +
                             " in slabs of up to " + std::to_string(shared) + " on " + std::to_string(processes) +
                             " processes: more than " + std::to_string(largest) + " cells a slab do not fit the grid");
  dendrite::check_parameters(checked, setup.model);
  return setup;
}

std::unique_ptr<dendrite::State> state_of(const dendrite::RunSetup& setup, const dendrite::Params& p) {
  auto state = setup.model == dendrite::Model::thermal ? dendrite::make_thermal_state(p, setup.thermal)
                                                       : dendrite::make_state(p, setup.model);
  state->noise = setup.noise;
  state->directional = setup.directional;
  return state;
}

// This process's slab of the box or the plane: its fields allocated on
// every process, or the lowest process that cannot allocate them says so
// for all.
std::unique_ptr<dendrite::State> slab_state(const dendrite::RunSetup& setup, dendrite::Processes& processes) {
  const int size = processes.size(), rank = processes.rank();
  const SlabOfRun share = slab_of_run(setup, size, rank);
  const dendrite::Params& p = share.p;
  std::unique_ptr<dendrite::State> state;
  try {
    state = state_of(setup, p);
    state->slab = share.slab;
    // Two more fields, about what the stepper adds (a box's two spare
    // arrays; a plane's stepper holds its own copies), asked for and given
    // back now, before anything is written, where a system refuses memory
    // up front.
    const dendrite::Grid spare(state->psi.extent()), spare_u(state->psi.extent());
  } catch (const std::bad_alloc&) {
    state.reset();
  }
  int lowest_failed = state ? 0 : size - rank;  // the largest is the lowest process's
  processes.max_over_processes(&lowest_failed, 1);
  if (lowest_failed == 0) return state;
  if (size - lowest_failed != rank) throw dendrite::StoppedWithOthers{2};
  char gigabytes[32];
  std::snprintf(gigabytes, sizeof gigabytes, "%.2f", dendrite::run_memory_bytes(p) / 1e9);
  const bool box = p.three_dimensional();
  throw dendrite::ErrorOthersKnow("process " + std::to_string(rank) + " of " + std::to_string(size) +
                                  " cannot allocate its slab (" + (box ? "layers " : "rows ") +
                                  std::to_string(share.first) + " to " + std::to_string(share.last) + " of " +
                                  std::to_string(box ? setup.p.nz : setup.p.ny) + ", about " + gigabytes +
                                  " GB): out of memory");
}

// Prints the warnings and runs the state with the command line's options;
// the whole box's parameters in the summary.
void run_state(dendrite::State& state, const dendrite::RunSetup& setup, const CommandLine& line,
               dendrite::Processes& processes) {
  dendrite::RunOptions options = line.run;
  options.initial = setup.initial;
  options.parameter_file = setup.from_run_file ? dendrite::kRunFile : "input";
  options.snapshots = setup.snapshots;
  const bool first = processes.rank() == 0;
  if (first) {
    const auto warnings = setup.from_run_file ? dendrite::run_file_warnings(setup)
                                             : dendrite::parameter_warnings(setup.p, options.initial);
    for (const std::string& warning : warnings) std::fprintf(stderr, "dendrite: warning: %s\n", warning.c_str());
  }
  options.announce = [&] { print(dendrite::parameter_summary(setup.p), "the summary"); };
  options.show_progress = first && isatty(STDERR_FILENO) != 0;
  dendrite::calculate(state, options, processes);
}

// A run spread over the processes a launcher started: process 0 holds the
// directory's lock and reads the parameter file, whose text every process
// then reads; each holds a slab of the box or the plane.
void run_on_processes(const CommandLine& line, std::string& resume_with, dendrite::Processes& processes) {
  std::optional<dendrite::DirectoryLock> lock;
  std::string text;
  double from_run_file = 0;
  if (processes.rank() != 0) dendrite::hold_stop_signals_for_the_run();
  dendrite::decided_by_first(processes, [&] {
    lock.emplace();
    from_run_file = uses_run_file(line) ? 1 : 0;
    text = from_run_file != 0 ? dendrite::read_whole_file(dendrite::kRunFile, dendrite::kMaxRunFile)
                              : dendrite::read_parameter_text("input");
    setup_for_processes(line, from_run_file != 0, text, processes.size());
  });
  processes.broadcast_from_first(&from_run_file, 1);
  dendrite::broadcast_text_from_first(text, processes);
  const dendrite::RunSetup setup = setup_for_processes(line, from_run_file != 0, text, processes.size());
  resume_with = resume_options(setup);
  const std::unique_ptr<dendrite::State> state = slab_state(setup, processes);
  run_state(*state, setup, line, processes);
}

void run(const CommandLine& line, std::string& resume_with, dendrite::Processes& processes) {
  if (processes.size() > 1) return run_on_processes(line, resume_with, processes);
  const dendrite::DirectoryLock lock;
  const dendrite::RunSetup setup =
      uses_run_file(line) ? dendrite::read_run_file() : options_setup(line, dendrite::read_parameter_file(line.model));
  resume_with = resume_options(setup);
  const auto state = state_of(setup, setup.p);
  run_state(*state, setup, line, processes);
}

bool first_process(const std::unique_ptr<dendrite::Processes>& processes) {
  return !processes || processes->rank() == 0;
}

// Carries out the command line's action; its exit status.
int carry_out(const CommandLine& line, int& argc, char**& argv, std::unique_ptr<dendrite::Processes>& processes) {
  std::string resume_with;  // the options that resume the run, once it is known
  // Started on several processes for anything but a run, the first does it
  // alone (the others would print it again, or write the same file).
  if (line.action != CommandLine::Action::run && dendrite::launcher_rank() != 0) return 0;
  try {
    if (line.action == CommandLine::Action::run) processes = dendrite::start_processes(argc, argv);
    switch (line.action) {
      case CommandLine::Action::help: std::fputs(kUsage, stdout); break;
      case CommandLine::Action::version: std::puts("dendrite " DENDRITE_VERSION); break;
      case CommandLine::Action::print_parameters: print_parameters(line); break;
      case CommandLine::Action::print_input: print(parameter_text_with_settings(line)); break;
      case CommandLine::Action::write_input: write_input(line); break;
      case CommandLine::Action::print_run_file:
        print(dendrite::run_file_text(run_setup_with_settings(line)));
        break;
      case CommandLine::Action::describe_checkpoint: print(dendrite::describe_checkpoint_file()); break;
      case CommandLine::Action::run: run(line, resume_with, *processes); break;
    }
  } catch (const dendrite::StoppedWithOthers& stop) {
    return stop.status;
  } catch (const dendrite::RunDiverged& divergence) {
    if (first_process(processes)) std::fprintf(stderr, "dendrite: %s\n", divergence.what.c_str());
    return dendrite::kExitDiverged;
  } catch (const dendrite::RunStopped& stop) {
    if (!first_process(processes)) return dendrite::kExitStopped;
    // The resuming command names the model's options: a checkpoint resumes
    // only in its own model.
    std::fprintf(stderr,
                 "dendrite: stopped by signal %d (%s) after step %d; checkpoint written; "
                 "resume with: dendrite %s%s--resume\n",
                 stop.signal, strsignal(stop.signal), stop.step, resume_with.c_str(), resume_with.empty() ? "" : " ");
    return dendrite::kExitStopped;
  } catch (const dendrite::ErrorOthersKnow& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "dendrite: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "dendrite: %s\n", e.what());
    // The other processes of the run may be waiting for this one: ended
    // with it.
    if (processes && processes->size() > 1) processes->abort(2);
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals are caught before anything else, so that one arriving
  // in the first instant ends the process with its own status and message;
  // one that the parent left blocked (and pending) is delivered now.
  dendrite::install_stop_handlers();
  // A write that the system refuses is reported with its reason and exit
  // status 2, instead of ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<CommandLine> line;
  try {
    line = parse_command_line(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "dendrite: %s\n%s", e.why.c_str(), kUsage);
    return 2;
  }
  std::unique_ptr<dendrite::Processes> processes;
  const int status = carry_out(*line, argc, argv, processes);
  // The processes of a run end together, once process 0 has written all it
  // writes: a launcher ends the others when one ends with a non-zero status,
  // which from here on changes nothing.
  if (processes && processes->size() > 1) {
    dendrite::ignore_stop_signals();
    processes->wait_for_all();
  }
  return status;
}
