// A whole run both ways: the program's time loop with the cell-by-cell sweeps
// and with the wavefront solver, from the same parameter file, each in its
// own fresh directory; prints both wall times and their ratio and compares
// every file the two runs wrote, byte for byte.
//
//   dendrite_whole_run [--anti-trapping] INPUT_FILE [WORK_DIR]
//
// With --anti-trapping both run the quantitative model, as the program does
// (its relaxation time constant). An INPUT_FILE whose name ends in .toml is
// a run file, which names its model (the thermal model's fast stepper is
// then the one compared).
// The thread count of the wavefront solver follows OMP_NUM_THREADS as in the
// program. Exit status 0 when all files are identical, 1 when any differs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "run/run.hpp"
#include "steppers/solver.hpp"
#include "setup/run_file.hpp"
#include "setup/variables.hpp"

namespace fs = std::filesystem;

namespace {

// Runs the time loop in `dir` (created afresh) and returns its wall time in s.
double run_in(const fs::path& dir, const dendrite::RunSetup& setup, dendrite::Sweep sweep) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  const auto s = setup.model == dendrite::Model::thermal ? dendrite::make_thermal_state(setup.p, setup.thermal)
                                                        : dendrite::make_state(setup.p, setup.model);
  s->noise = setup.noise;
  const auto start = std::chrono::steady_clock::now();
  dendrite::RunOptions options;
  options.sweep = sweep;
  options.initial = setup.initial;
  dendrite::calculate(*s, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fs::current_path(old);
  return seconds;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  const bool anti_trapping = argc > 1 && std::string(argv[1]) == "--anti-trapping";
  const int first = anti_trapping ? 2 : 1;
  if (argc - first < 1 || argc - first > 2) {
    std::fprintf(stderr, "usage: %s [--anti-trapping] INPUT_FILE [WORK_DIR]\n", argv[0]);
    return 2;
  }
  const dendrite::Model model =
      anti_trapping ? dendrite::Model::anti_trapping_constant_tau : dendrite::Model::specified;
  const fs::path work =
      argc - first == 2 ? fs::path(argv[first + 1]) : fs::temp_directory_path() / "dendrite-whole-run";
  try {
    const std::string input = dendrite::read_whole_file(argv[first]);
    dendrite::RunSetup setup;
    if (std::string_view(argv[first]).ends_with(".toml")) {
      setup = dendrite::parse_run_file(input);
    } else {
      setup.model = model;
      setup.p = dendrite::parse_parameters(input);
    }
    dendrite::check_parameters(setup.p, setup.model);
    const double fast = run_in(work / "wavefront", setup, dendrite::Sweep::wavefront);
    std::printf("fast solver: %.2f s\n", fast);
    const double plain = run_in(work / "cell-by-cell", setup, dendrite::Sweep::cell_by_cell);
    std::printf("cell-by-cell sweeps: %.2f s\nratio: %.1f\n", plain, plain / fast);

    const auto names = names_in(work / "wavefront");
    bool same = names == names_in(work / "cell-by-cell");
    for (const auto& name : names)
      if (same && dendrite::read_whole_file((work / "wavefront" / name).c_str()) !=
                      dendrite::read_whole_file((work / "cell-by-cell" / name).c_str())) {
        std::printf("%s differs\n", name.c_str());
        same = false;
      }
    std::printf("%zu files, %s\n", names.size(), same ? "all identical" : "NOT identical");
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 2;
  }
}
