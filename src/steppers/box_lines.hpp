// The fast box stepper's line kernels, compiled once per instruction set
// (see CMakeLists.txt); every variant gives the same bits as the plain
// sweeps of box_solver.cpp, whose formulas they call on vectors of cells.
#pragma once

#include "models/model.hpp"

namespace dendrite {

// The nine rows of a field around line (j, k) of a box, each pointing at
// its cell i = 0: the line itself, the rows at j -+ 1 and k -+ 1 and the
// four at both; and, for psi, +1 or -1 where all nine hold exactly that
// value from i = 0 to nx + 1 (one pure phase), else 0.
struct BoxRows {
  const double *line, *ym, *yp, *zm, *zp, *ymzm, *ymzp, *ypzm, *ypzp;
  double pure = 0.0;
};

// The same for a field of which the kernels read the line and its four
// face neighbours only.
struct BoxStar {
  const double *line, *ym, *yp, *zm, *zp;
};

// Rows of a line's outputs known to hold already what a line at rest stores:
// the new psi's row all psi.pure, the step's row all +0.
struct RowsHeld {
  bool next_is_pure = false;
  bool dpsi_is_zero = false;
};

// A directional run's frozen temperature by column i of a line: drive[i]
// added to the drive, and the step divided by relaxation[i] where that is
// not null. No terms where drive is null.
struct LineTerms {
  const double* drive = nullptr;
  const double* relaxation = nullptr;
};

struct BoxKernels {
  // The alloy models' phase field step at cells 1..nx of a line: dpsi[i]
  // and next[i] = psi[i] + dpsi[i], with the drive from e^u (and the step
  // divided by it where d.relaxation_by_eu), and the frozen temperature's
  // terms. Returns whether the new row is known to be psi.pure again (the
  // line was at rest); else it may be anything.
  bool (*phase)(const BoxRows& psi, const double* eu, double* dpsi, double* next, int nx, const Derived& d,
                LineTerms terms);
  // The solute's step at cells 1..nx of a line: the new c into c_next and
  // e^u of the new c and psi into eu_next. Where psi.pure is a phase, psi is
  // not read.
  void (*solute)(const BoxRows& psi, const BoxStar& c, const BoxStar& eu, const BoxStar& dpsi, double* c_next,
                 double* eu_next, int nx, const Derived& d, double partition);
  // One explicit sub-step of U at cells 1..nx of a line.
  void (*u)(const BoxStar& u, const double* dpsi, double* next, int nx, double diffusion, double source);
  // The thermal model's phase step and U's first sub-step at cells 1..nx of
  // a line in one: `phase` with the drive from u.line, then `u` with the
  // step just formed (which is all of the phase field that U's step reads).
  // Where the line is at rest, the rows that already hold what it would
  // store (`held`) are left as they are.
  bool (*phase_and_u)(const BoxRows& psi, const BoxStar& u, double* dpsi, double* next, double* u_next, int nx,
                      const Derived& d, RowsHeld held);
};

namespace lines_avx512 {
BoxKernels box_kernels();
}
namespace lines_avx2 {
BoxKernels box_kernels();
}
namespace lines_baseline {
BoxKernels box_kernels();
}

// The widest variant this machine runs.
BoxKernels best_box_kernels();

}  // namespace dendrite
