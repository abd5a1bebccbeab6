// dendrite: grows a dendritic crystal of a dilute binary alloy from a seed at
// the corner of a 2-D grid. Run without arguments in a directory holding the
// parameter file "input".
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "run.hpp"
#include "variables.hpp"

namespace {

constexpr const char* kUsage =
    "usage: dendrite [--print-parameters]\n"
    "  Run in a directory holding the parameter file \"input\".\n"
    "  --print-parameters  read and check \"input\" as a run would, print its eleven\n"
    "                      values as JSON and exit\n";

// Reads and checks "input" as a run would and prints the values as JSON.
void print_parameters() {
  const dendrite::Params p = dendrite::parse_parameters(dendrite::read_whole_file("input"));
  dendrite::check_parameters(p);
  const std::string json = dendrite::parameters_json(p);
  std::fwrite(json.data(), 1, json.size(), stdout);
}

void run() {
  auto state = std::make_unique<dendrite::State>();
  dendrite::read_globals(*state);
  dendrite::RunOptions options;
  options.show_progress = isatty(STDERR_FILENO) != 0;
  dendrite::calculate(*state, options);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view option = argc > 1 ? argv[1] : "";
  if (argc > 2 || (argc == 2 && option != "--print-parameters" && option != "--help")) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (option == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  try {
    if (option == "--print-parameters")
      print_parameters();
    else
      run();
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "dendrite: %s\n", e.what());
    return 2;
  }
  return 0;
}
