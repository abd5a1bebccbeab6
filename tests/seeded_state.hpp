// A seeded state shared by the tests and the benchmarks: the shipped
// example's physics on an nx x ny grid, a seed of radius rad cells at the
// corner, the ghost cells filled. Its arrays hold the active grid alone: a
// time step touches nothing beyond it, and the full arrays of a run would
// cost every test the time of touching them.
#pragma once

#include <functional>
#include <memory>

#include "steppers/solver.hpp"
#include "setup/state.hpp"

namespace testing_support {

// The shipped example's physical parameters on an nx x ny grid.
inline dendrite::Params example_physics(int nx, int ny, int rad) {
  dendrite::Params p;
  p.dx = 0.8;
  p.dt = 0.05;
  p.nx = nx;
  p.ny = ny;
  p.lambda = 2.0;
  p.omega = 0.6;
  p.epsilon_4 = 0.05;
  p.rad = rad;
  p.partition = 0.15;
  return p;
}

// The seeded state of the example's physics, changed by `change` first.
inline std::unique_ptr<dendrite::State> seeded_state(int nx, int ny, int rad,
                                                     const std::function<void(dendrite::Params&)>& change = {},
                                                     dendrite::Model model = dendrite::Model::specified) {
  dendrite::Params p = example_physics(nx, ny, rad);
  if (change) change(p);
  auto s = dendrite::make_state(p, model, {p.nx + 2, p.ny + 2});
  dendrite::initial_state(*s);
  return s;
}

}  // namespace testing_support
