// The thermal stepper's row kernels, compiled once per instruction set (see
// CMakeLists.txt); every variant gives the same bits.
#pragma once

#include "models/model.hpp"

namespace dendrite {

struct ThermalKernels {
  // One explicit sub-step of U at `count` cells of a row: next[i] for i in
  // 0..count - 1 from row[i - 1..i + 1], down[i], up[i] and the phase
  // field's step dpsi[i] (the model's u_update_of, cell for cell). The
  // step must be a zero (of either sign) from cell `moving` on; it is read
  // there only where the zero's sign could matter.
  using URun = void (*)(const double* down, const double* row, const double* up, const double* dpsi, double* next,
                        int count, int moving, double diffusion, double source);
  URun u_run;
  // The same, with next[] written past the caches (needing a fence before
  // another thread reads it).
  URun u_run_to_memory;
  // The phase field's step at `count` cells of a row: dpsi[i] from psi
  // around the cell (row[i - 1..i + 1], down[i - 1..i + 1], up[i - 1..i + 1])
  // and the drive coupling * u[i] (the model's phase_step_of, cell for cell),
  // and next[i] = row[i] + dpsi[i].
  void (*phase_run)(const double* down, const double* row, const double* up, const double* u, double* dpsi,
                    double* next, int count, const Derived& d);
};

namespace lines_avx512 {
ThermalKernels thermal_kernels();
}
namespace lines_avx2 {
ThermalKernels thermal_kernels();
}
namespace lines_baseline {
ThermalKernels thermal_kernels();
}

// The widest variant this machine runs.
ThermalKernels best_thermal_kernels();

}  // namespace dendrite
