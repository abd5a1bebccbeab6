// dendrite: grows a dendritic crystal of a dilute binary alloy from a seed at
// the corner of a 2-D grid. Run in a directory holding the parameter file
// "input"; the options are those of kUsage.
#include <unistd.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "run.hpp"
#include "variables.hpp"

#ifndef DENDRITE_VERSION
// Turns the command line into one action and its outcome into an exit status. main parses the
// arguments into a CommandLine, then prints a text, prints the checked parameters or starts a run
// under a directory lock. Failures in these actions travel as exceptions up to main, which maps
// them to messages and statuses; a command line that does not parse gives the usage text and
// status 2.
#define DENDRITE_VERSION "unknown"
#endif

namespace {

constexpr const char* kUsage =
    "usage: dendrite [--anti-trapping] [--checkpoint-every N[s|m|h]] [--resume]\n"
    "       dendrite [--anti-trapping] --print-parameters\n"
    "       dendrite --help | --version\n"
    "Runs in a directory holding the parameter file \"input\".\n"
    "  --anti-trapping        switch the anti-trapping current on (the quantitative\n"
    "                         model); without it the specified model runs\n"
    "  --checkpoint-every N   write the checkpoint every N steps; with s, m or h\n"
    "                         after N, every N seconds, minutes or hours of wall time\n"
    "  --resume               go on from the checkpoint in this directory\n"
    "  --print-parameters     read and check \"input\" as a run would, print its\n"
    "                         eleven values as JSON and exit\n"
    "  --help                 print this and exit\n"
    "  --version              print the version and exit\n"
    "Exit status: 0 the run completed; 2 it stopped with a message; 3 it stopped\n"
    "on SIGTERM, SIGINT or SIGUSR1 after writing the checkpoint.\n";

constexpr int kStoppedBySignal = 3;

// The defaults describe a bare call: with no arguments the specified model runs.
struct CommandLine {
  enum class Action { run, print_parameters, help, version } action = Action::run;
  dendrite::RunOptions run;
  dendrite::Model model = dendrite::Model::specified;
};

// A positive count, optionally followed by s, m or h for a wall-time interval.
bool parse_interval(std::string_view text, dendrite::RunOptions& options) {
  long long count = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  // from_chars accepts no leading blank or plus sign, and a number too large for long long sets
  // ec. The upper limit of 1000000000 keeps the cast to int below in range.
  if (ec != std::errc() || count <= 0 || count > 1000000000) return false;
  // The unit is everything after the digits: "30m" leaves "m" and gives 1800 seconds, while "1.5h"
  // leaves ".5h", which matches no unit, so seconds is 0 and the result false.
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  if (unit.empty()) {
    options.checkpoint_every_steps = static_cast<int>(count);
    return true;
  }
  const double seconds = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : 0;
  options.checkpoint_every_seconds = static_cast<double>(count) * seconds;
  return seconds > 0;
}

std::optional<CommandLine> parse_command_line(int argc, char** argv) {
  CommandLine line;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--resume") {
      line.run.resume = true;
    } else if (arg == "--anti-trapping") {
      line.model = dendrite::Model::anti_trapping;
    } else if (arg == "--checkpoint-every" || arg.starts_with("--checkpoint-every=")) {
      std::string_view value;
      if (arg == "--checkpoint-every") {
        // Steps on to the value, so that the loop does not take it for an option; when nothing
        // follows, the command line is rejected.
        if (++k == argc) return std::nullopt;
        value = argv[k];
      } else {
        value = arg.substr(std::strlen("--checkpoint-every="));
      }
      if (!parse_interval(value, line.run)) return std::nullopt;
    } else if (arg == "--print-parameters" && k == argc - 1) {
      // Accepted only as the last argument: "--anti-trapping --print-parameters" parses, the
      // reverse order does not.
      line.action = CommandLine::Action::print_parameters;
    } else if (argc == 2 && arg == "--help") {
      line.action = CommandLine::Action::help;
    } else if (argc == 2 && arg == "--version") {
      line.action = CommandLine::Action::version;
    } else {
      return std::nullopt;
    }
  }
  // --print-parameters takes no option but --anti-trapping.
  if (line.action == CommandLine::Action::print_parameters &&
      (line.run.resume || line.run.checkpoint_every_steps > 0 || line.run.checkpoint_every_seconds > 0))
    return std::nullopt;
  return line;
}

// Reads and checks "input" as a run would and prints the values as JSON.
void print_parameters(dendrite::Model model) {
  const dendrite::Params p = dendrite::parse_parameters(dendrite::read_parameter_text("input"));
  dendrite::check_parameters(p);
  const std::string json = dendrite::parameters_json(p, model);
  // Output is buffered, so a full disk may show only at the flush; hence both results are checked.
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0)
    throw dendrite::RunError(std::string("standard output: cannot write: ") + std::strerror(errno));
}

void run(dendrite::RunOptions options, dendrite::Model model) {
  // The lock object is made before "input" is read and, being declared first, is destroyed last,
  // after state, also when calculate throws.
  const dendrite::DirectoryLock lock;
  dendrite::install_stop_handlers();
  auto state = std::make_unique<dendrite::State>();
  state->model = model;
  dendrite::read_globals(*state);
  options.show_progress = isatty(STDERR_FILENO) != 0;
  dendrite::calculate(*state, options);
}

}  // namespace

int main(int argc, char** argv) {
  // A write that the system refuses is reported with its reason and exit
  // status 2, instead of ending the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  // With both signals ignored, the write itself fails with EPIPE or EFBIG, which the calling code
  // can report.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::optional<CommandLine> line = parse_command_line(argc, argv);
  if (!line) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  try {
    switch (line->action) {
      case CommandLine::Action::help: std::fputs(kUsage, stdout); break;
      // The two literals are joined at compile time, so DENDRITE_VERSION must be defined as a
      // quoted string.
      case CommandLine::Action::version: std::puts("dendrite " DENDRITE_VERSION); break;
      case CommandLine::Action::print_parameters: print_parameters(line->model); break;
      case CommandLine::Action::run: run(line->run, line->model); break;
    }
  } catch (const dendrite::RunStopped& stop) {
    // Caught ahead of std::exception, so that a stop by signal ends with status 3 and not with the
    // general 2.
    std::fprintf(stderr,
                 "dendrite: stopped by signal %d (%s) after step %d; checkpoint written; "
                 "resume with: dendrite --resume\n",
                 stop.signal, strsignal(stop.signal), stop.step);
    return kStoppedBySignal;
  } catch (const std::exception& e) {
    // Pushes out what is already in the stdout buffer, so that it precedes the message when both
    // streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "dendrite: %s\n", e.what());
    return 2;
  }
  return 0;
}
