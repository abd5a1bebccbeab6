// One side of the comparison with a former version of the program: built
// once against the former tree (its namespaces renamed, see
// bench/compare-former) and once against this one, so that both link into
// one process. SIDE names the side, QUANTITATIVE the tree's enumerator of
// the quantitative model with the relaxation time proportional to e^u;
// IN_PLACE has this tree's solver sweep that model in place, as the former
// scheme did, which tells the scheme's cost from that of the code around it.
#include <chrono>
#include <memory>

#include "seeded_state.hpp"
#include "wavefront.hpp"

namespace SIDE {

struct Run {
  std::unique_ptr<dendrite::State> state;
  std::unique_ptr<dendrite::WavefrontSolver> solver;
  int threads;
};

// The solver as this side runs it.
void configure([[maybe_unused]] dendrite::WavefrontSolver& solver) {
#ifdef IN_PLACE
  solver.use_in_place_sweeps();
#endif
}

// The benchmarks' crystal: grown 300 steps in the specified model from a
// seed a fifth of the grid wide, then taken into the quantitative model.
void* make(int n, int threads) {
  auto seeded = testing_support::seeded_state(n, n, n / 5);
  {
    dendrite::WavefrontSolver grow(*seeded);
    grow.advance(300, [](const double*) {});
    grow.gather_all_fields(*seeded);
  }
  auto* run = new Run{dendrite::copy_in_model(*seeded, dendrite::Model::QUANTITATIVE), nullptr, threads};
  run->solver = std::make_unique<dendrite::WavefrontSolver>(*run->state, threads);
  configure(*run->solver);
  return run;
}

// A new solver from the same crystal, in memory of its own: where a
// solver's fields happen to lie moves its speed by a few per cent.
void renew(void* run) {
  auto* r = static_cast<Run*>(run);
  r->solver.reset();
  r->solver = std::make_unique<dendrite::WavefrontSolver>(*r->state, r->threads);
  configure(*r->solver);
}

// Milliseconds per step of `steps` steps.
double milliseconds_per_step(void* run, int steps) {
  const auto start = std::chrono::steady_clock::now();
  static_cast<Run*>(run)->solver->advance(steps, [](const double*) {});
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / steps * 1e3;
}

}  // namespace SIDE
