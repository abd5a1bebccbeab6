// Thermal noise of the quantitative model: a conserved random current in the
// solute step, one Gaussian flux per cell face and time step.
//
// The dimensionless equation of U = (e^u - 1) / (1 - k) carries the current
// j_U with <j_U^m(r, t) j_U^n(r', t')> = 2 D q(psi) F delta_mn
// delta(r - r') delta(t - t'), F the noise strength (lengths in W, times in
// tau; for an ideal solution F = v0 / [N_A (1 - k)^2 c_l0 W^2 h], v0 the
// molar volume, c_l0 a mole fraction, h the thickness of the slab a 2-D run
// stands for, W for the usual W^3). On a
// face of the grid, averaged over a cell and a step, it is a Gaussian of
// variance 2 D q(psi_face) F / (dx^2 dt). The program's c is in units of
// c_l0 and c = c_l0 e^u ((1 + k) - (1 - k) psi) / 2, so the solute equation's
// flux is (1 - k) times U's: a face's noise flux in c, carried as dt times the
// current like the anti-trapping flux, is
//
//   N = (1 - k) sqrt(2 D F dt) / dx * sqrt(q(psi_face)) * g,  g ~ N(0, 1),
//
// and a cell gains -((N_right - N_left) + (N_top - N_bottom)) / dx, which
// every face takes from one cell and gives to the other: the solute stays
// conserved to rounding.
//
// The grid is a quadrant mirrored at the centres of its first and last
// lines. Faces lying in a mirror plane (between two cells of the first or
// last column, or of the first or last row) carry no noise; a face that
// crosses one is the mirror image of its inner twin and carries its flux
// reversed, so that a cell on a plane, half a cell of the whole crystal,
// receives twice its one inner face's flux. The deviates g come from the
// counter-based generator keyed by (seed, step, cell): both steppers, every
// thread count and a resumed run draw the same bits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/counter_random.hpp"
#include "models/model.hpp"
#include "setup/variables.hpp"

namespace dendrite {

// The noise a run adds: none at strength 0.
struct Noise {
  double strength = 0;     // F
  std::uint64_t seed = 0;  // the stream of deviates
  bool on() const { return strength > 0; }
};

// The noise as JSON: {"strength": F, "seed": N}, or null when off.
std::string noise_json(const Noise& noise);

// The noise of the command line: strength `strength_text` (a finite number
// >= 0; 0 is no noise) and seed `seed_text` (an unsigned 64-bit integer);
// throws std::invalid_argument naming what is wrong.
Noise parse_noise(std::string_view strength_text, std::string_view seed_text);

// The options that select a model and its noise, as a command line gives
// them: "--anti-trapping --noise 0.01 --noise-seed 3", say.
std::string run_options_text(Model model, const Noise& noise);

// The constants of one run's noise flux.
struct NoiseConstants {
  NoiseConstants(const Noise& noise, const Params& p, double d_bar);
  std::uint64_t seed;
  double scale;  // (1 - k) sqrt(2 D F dt) / dx; in a box (1 - k) sqrt(2 D F dt / dx) / dx
  double dx_in;
  double partition;
  int nx, ny, nz;
  // A plane's slab of rows: the row of the whole plane its row 0 is.
  int row_offset = 0;
};

// The noise fluxes through the right face (toward i + 1) and the top face
// (toward j + 1) of interior cell (i, j) in the step that follows `step`
// steps, from psi at the cell and at its right and top neighbours (the psi
// the solute step reads). A face in a mirror plane, or beyond the last
// interior line, carries 0.
struct CellFaceNoise {
  double right, top;
};
CellFaceNoise cell_face_noise(const NoiseConstants& noise, std::int64_t step, int i, int j, double psi,
                              double psi_right, double psi_top);

// The counter of interior cell (i, j) in the generator: (j - 1) nx + i - 1,
// j the row of the whole plane.
std::uint64_t noise_cell_index(const NoiseConstants& noise, int i, int j);

// The flux of a face between cells of phase psi_a and psi_b for deviate g.
// psi may overshoot +-1 by rounding, where q would turn negative: it is
// taken as 0 there.
inline double noise_face_flux(const NoiseConstants& noise, double psi_a, double psi_b, double g) {
  return noise.scale * std::sqrt(std::max(q((psi_a + psi_b) * 0.5, noise.partition), 0.0)) * g;
}

// cell_face_noise from the cell's two deviates, drawn already (for the
// right face and the top face, as counter_gaussians gives them). Inline,
// and with no branch but selects, so that a loop over a line runs in vector
// lanes with the bits of the cell-by-cell call.
inline CellFaceNoise cell_face_noise_of(const NoiseConstants& noise, double g_right, double g_top, std::int64_t i,
                                        std::int64_t j, double psi, double psi_right, double psi_top) {
  // The right face lies in a mirror plane on the first and last row, the
  // top face on the first and last column.
  const double right = noise_face_flux(noise, psi_right, psi, g_right);
  const double top = noise_face_flux(noise, psi_top, psi, g_top);
  return {((i < noise.nx) & (j > 1) & (j < noise.ny)) ? right : 0.0,
          ((j < noise.ny) & (i > 1) & (i < noise.nx)) ? top : 0.0};
}

// What the noise adds to c of interior cell (i, j), from its own faces'
// fluxes and those of its left neighbour's right face and its lower
// neighbour's top face (ignored at i == 1, j == 1: there the face crossing
// the plane mirrors the cell's own inner face).
inline double noise_increment(const NoiseConstants& noise, std::int64_t i, std::int64_t j, CellFaceNoise own,
                              double left_neighbour_right, double lower_neighbour_top) {
  const double left = i == 1 ? -own.right : left_neighbour_right;
  const double right = i == noise.nx ? -left_neighbour_right : own.right;
  const double bottom = j == 1 ? -own.top : lower_neighbour_top;
  const double top = j == noise.ny ? -lower_neighbour_top : own.top;
  return -((right - left) + (top - bottom)) * noise.dx_in;
}

// In a box (a run of three dimensions) the variance per face is
// 2 D q(psi_face) F / (dx^3 dt), F = v0 / [N_A (1 - k)^2 c_l0 W^3] with no
// slab thickness, and a face's flux in c is
//
//   N = (1 - k) sqrt(2 D F dt / dx) / dx * sqrt(q(psi_face)) * g.
//
// Each interior cell carries the fluxes through its right, top and front
// faces, from the deviates of the counters 2 n and 2 n + 1 of cell n =
// ((k - 1) ny + j - 1) nx + i - 1 (the fourth deviate is not used). A face in
// a mirror plane carries none; one crossing a plane mirrors its inner twin,
// as in a plane.
struct BoxFaceNoise {
  double right, top, front;
};
BoxFaceNoise box_face_noise(const NoiseConstants& noise, std::int64_t step, int i, int j, int k, double psi,
                            double psi_right, double psi_top, double psi_front);

// What the noise adds to c of interior cell (i, j, k), from its own faces'
// fluxes and its lower neighbours' along x, y and z.
inline double box_noise_increment(const NoiseConstants& noise, int i, int j, int k, const BoxFaceNoise& own,
                                  double left_right, double below_top, double behind_front) {
  const double left = i == 1 ? -own.right : left_right;
  const double right = i == noise.nx ? -left_right : own.right;
  const double bottom = j == 1 ? -own.top : below_top;
  const double top = j == noise.ny ? -below_top : own.top;
  const double back = k == 1 ? -own.front : behind_front;
  const double front = k == noise.nz ? -behind_front : own.front;
  return -(((right - left) + (top - bottom)) + (front - back)) * noise.dx_in;
}

// One line of cells of the wavefront solver's layout, in which the cells
// (i_first + n, line - 2 (i_first + n)) lie at consecutive places of every
// array: their deviates, psi at them and at their right and top neighbours,
// the right-face fluxes of their left neighbours and the top-face fluxes of
// their lower ones (drawn on the lines two and one before), their own face
// fluxes (written) and c (to which the noise is added).
struct NoiseLine {
  int i_first, line, count;
  const double *g_right, *g_top;
  const double *psi, *psi_right, *psi_top;
  const double *left_right, *below_top;
  double *own_right, *own_top;
  double* c;
};
using NoiseLineKernel = void (*)(const NoiseConstants& noise, const NoiseLine& cells);

// The noise's kernels of a line for the widest instruction set this machine
// runs: its deviates, and its face fluxes added to c.
struct NoiseLineKernels {
  CounterGaussianLine deviates;
  NoiseLineKernel faces;
};
NoiseLineKernels best_noise_line_kernels();
namespace noise_lines_avx512 {
void add_noise_line(const NoiseConstants& noise, const NoiseLine& cells);
}
namespace noise_lines_avx2 {
void add_noise_line(const NoiseConstants& noise, const NoiseLine& cells);
}
namespace noise_lines_baseline {
void add_noise_line(const NoiseConstants& noise, const NoiseLine& cells);
}

}  // namespace dendrite
