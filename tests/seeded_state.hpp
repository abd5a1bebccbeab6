// A seeded state shared by the tests and the benchmarks: the shipped
// example's physics on an nx x ny grid, a seed of radius rad cells at the
// corner, the ghost cells filled.
#pragma once

#include <memory>

#include "solver.hpp"
#include "variables.hpp"

namespace testing_support {

inline std::unique_ptr<dendrite::State> seeded_state(int nx, int ny, int rad) {
  auto s = std::make_unique<dendrite::State>();
  dendrite::Params& p = s->p;
  p.dx = 0.8;
  p.dt = 0.05;
  p.nx = nx;
  p.ny = ny;
  p.lambda = 2.0;
  p.omega = 0.6;
  p.epsilon_4 = 0.05;
  p.rad = rad;
  p.partition = 0.15;
  s->d = dendrite::derive_constants(p);
  dendrite::initial_state(*s);
  return s;
}

}  // namespace testing_support
