// The states the box benchmarks start from: a seed a fifth of the grid wide
// at the corner, in a melt that varies everywhere.
#pragma once

#include <cmath>
#include <string>

#include "setup/state.hpp"

namespace bench_states {

// The run file of a grid of `n` cells a side (a box when `box`), seed n/5.
inline std::string run_file(bool thermal, bool box, int n) {
  const std::string side = std::to_string(n);
  std::string text = "dimension = " + std::string(box ? "3" : "2") + "\nnx = " + side + "\nny = " + side + "\n" +
                     (box ? "nz = " + side + "\n" : "") + "t_end = 1\noutput_interval = 1\nepsilon_4 = 0.02\n";
  if (thermal)
    return text + "model = \"thermal\"\ndx = 0.8\ndt = 0.008\nD = 10\nW0 = 1\ntau0 = 1\nundercooling = 0.3\n" +
           "seed_radius = " + std::to_string(0.8 * (n / 5)) + "\n";
  return text + "model = \"quantitative\"\nrelaxation = \"constant\"\ndx = 0.4\ndt = 0.008\nlambda = 3.19\n" +
         "omega = 0.55\npartition = 0.15\nseed_radius = " + std::to_string(0.4 * (n / 5)) + "\n";
}

// A melt that differs from its start everywhere, as late in a run, so that
// no stepper finds a part of it unchanged (e^u follows c).
inline void vary_melt(dendrite::State& s) {
  for (std::size_t n = 0; n < s.c.size(); ++n) s.c.data()[n] *= 1.0 + 1e-3 * std::sin(1e-3 * static_cast<double>(n));
  if (s.model != dendrite::Model::thermal)
    for (std::size_t n = 0; n < s.c.size(); ++n)
      s.eu.data()[n] = dendrite::eu_of(s.c.data()[n], s.psi.data()[n], s.p.partition);
}

}  // namespace bench_states
