#include "steppers/box_stepper.hpp"

#include <algorithm>

#include "steppers/box_solver.hpp"
#include "steppers/instruction_set.hpp"

namespace dendrite {

BoxKernels best_box_kernels() {
  return widest_variant(lines_avx512::box_kernels, lines_avx2::box_kernels, lines_baseline::box_kernels);
}

namespace {

// +1 or -1 where the cells first..last of a row all hold exactly that value, else 0.
double pure_phase_of(const double* row, int first, int last) {
  bool solid = true, liquid = true;
  for (int i = first; i <= last; ++i) {
    solid &= row[i] == 1.0;
    liquid &= row[i] == -1.0;
  }
  return solid ? 1.0 : liquid ? -1.0 : 0.0;
}

BoxRows rows_around(const Grid& g, int j, int k) {
  return {g.row(j, k),         g.row(j - 1, k),     g.row(j + 1, k),     g.row(j, k - 1),    g.row(j, k + 1),
          g.row(j - 1, k - 1), g.row(j - 1, k + 1), g.row(j + 1, k - 1), g.row(j + 1, k + 1)};
}

BoxStar star_around(const Grid& g, int j, int k) {
  return {g.row(j, k), g.row(j - 1, k), g.row(j + 1, k), g.row(j, k - 1), g.row(j, k + 1)};
}

}  // namespace

BoxStepper::BoxStepper(State& s, int threads, BoxKernels kernels, Processes& processes)
    : s_(s),
      processes_(processes),
      team_(std::max(1, std::min(threads, s.p.ny * s.p.nz))),
      kernels_(kernels),
      spare_(s.psi.extent()),
      spare_u_(s.psi.extent()) {
  pure_.assign(row_index(0, s.p.nz + 2), 0.0);
  next_pure_ = spare_pure_ = pure_;
  dpsi_zero_.assign(pure_.size(), 0);
  note_pure_rows();
}

void BoxStepper::note_pure_rows() {
  const Params& p = s_.p;
  for (int k = 0; k <= p.nz + 1; ++k)
    for (int j = 0; j <= p.ny + 1; ++j) pure_[row_index(j, k)] = pure_phase_of(s_.psi.row(j, k), 0, p.nx + 1);
}

BoxRows BoxStepper::psi_rows(int j, int k) const {
  BoxRows rows = rows_around(s_.psi, j, k);
  const double phase = pure_[row_index(j, k)];
  bool shared = phase != 0.0;
  for (const int dk : {-1, 0, 1})
    for (const int dj : {-1, 0, 1}) shared &= pure_[row_index(j + dj, k + dk)] == phase;
  rows.pure = shared ? phase : 0.0;
  return rows;
}

void BoxStepper::note_next_row(int j, int k, double phase) { next_pure_[row_index(j, k)] = phase; }

// The ghost rows as the ghost fill makes them: rows 0 and ny + 1 of each
// layer as mirrors, then layers 0 and nz + 1 as mirrors on the box's own
// faces and, between two slabs, from the values the neighbour sent.
void BoxStepper::note_ghost_rows() {
  const int nx = s_.p.nx, ny = s_.p.ny, nz = s_.p.nz;
  for (int k = 1; k <= nz; ++k) {
    next_pure_[row_index(ny + 1, k)] = next_pure_[row_index(ny - 1, k)];
    next_pure_[row_index(0, k)] = next_pure_[row_index(2, k)];
  }
  const auto ghost_layer = [&](int k, bool mirror, int inner) {
    for (int j = 0; j <= ny + 1; ++j)
      next_pure_[row_index(j, k)] = mirror ? next_pure_[row_index(j, inner)] : pure_phase_of(s_.psi.row(j, k), 0, nx + 1);
  };
  ghost_layer(nz + 1, s_.slab.holds_top(nz), nz - 1);
  ghost_layer(0, s_.slab.holds_bottom(), 2);
  pure_.swap(next_pure_);
}

void BoxStepper::mirror_faces(Grid& field) const { mirror_box_faces(field, s_.p.nz, s_.slab); }

void BoxStepper::sweep_and_exchange(const std::function<void(int j, int k)>& line, const std::vector<Grid*>& written,
                                    const std::function<void(int first, int last)>& layers_done) {
  const int nx = s_.p.nx, ny = s_.p.ny, nz = s_.p.nz;
  const auto sweep = [&](int first, int last) {
    if (first > last) return;
    for_each_line(line, first, last);
    if (layers_done) layers_done(first, last);
    for (Grid* g : written) mirror_box_sides(*g, nx, ny, first, last);
  };
  if (s_.slab.holds_bottom() && s_.slab.holds_top(nz)) return sweep(1, nz);
  sweep(1, 1);
  sweep(nz, nz);
  for (Grid* g : written) begin_edge_layer_exchange(*g, nz, s_.slab, processes_);
  sweep(2, nz - 1);
  processes_.finish_exchanges();
}

// The lines are dealt out in runs of kLinesPerRun, in turn: the lines
// through the crystal, which cost the most, lie together near the corner.
void BoxStepper::for_each_line(const std::function<void(int j, int k)>& line, int first_layer, int last_layer) {
  constexpr long kLinesPerRun = 16;
  const long ny = s_.p.ny, lines = ny * (last_layer - first_layer + 1);
  const int parts = team_.size();
  team_.run(parts, [&](int part) {
    for (long first = part * kLinesPerRun; first < lines; first += parts * kLinesPerRun)
      for (long n = first; n < std::min(lines, first + kLinesPerRun); ++n)
        line(static_cast<int>(n % ny) + 1, static_cast<int>(n / ny) + first_layer);
  });
}

void BoxStepper::step() {
  if (s_.model == Model::thermal) {
    thermal_step();
  } else {
    alloy_step();
  }
  ++s_.steps_taken;
}

// The phase field and U's first sub-step in one sweep (a cell's U step reads
// the phase field's step at that cell alone), then U's other sub-steps.
void BoxStepper::thermal_step() {
  State& s = s_;
  const Params& p = s.p;
  sweep_and_exchange(
      [&](int j, int k) {
        const BoxRows rows = psi_rows(j, k);
        const std::size_t row = row_index(j, k);
        const RowsHeld held{rows.pure != 0.0 && spare_pure_[row] == rows.pure, dpsi_zero_[row] != 0};
        const bool at_rest = kernels_.phase_and_u(rows, star_around(s.c, j, k), s.dpsi.row(j, k), spare_.row(j, k),
                                                  spare_u_.row(j, k), p.nx, s.d, held);
        note_next_row(j, k, at_rest ? rows.pure : pure_phase_of(spare_.row(j, k), 1, p.nx));
        dpsi_zero_[row] = at_rest;
      },
      {&spare_, &s.dpsi, &spare_u_});
  s.psi.swap(spare_);
  s.c.swap(spare_u_);
  for (Grid* field : {&s.psi, &s.dpsi, &s.c}) mirror_faces(*field);
  note_ghost_rows();
  spare_pure_ = next_pure_;  // spare_ holds the psi before the step now
  for (int n = 1; n < s.d.u_substeps; ++n) {
    sweep_and_exchange(
        [&](int j, int k) {
          kernels_.u(star_around(s.c, j, k), s.dpsi.row(j, k), spare_u_.row(j, k), p.nx, s.d.u_diffusion,
                     s.d.u_source);
        },
        {&spare_u_});
    s.c.swap(spare_u_);
    mirror_faces(s.c);
  }
}

// The phase field, then the solute with e^u of the new c and psi, then the
// noise, if any.
void BoxStepper::alloy_step() {
  State& s = s_;
  const Params& p = s.p;
  FrozenTerms frozen;
  LineTerms terms;
  if (s.directional.on) {
    frozen_terms(s.directional, p, s.steps_taken, p.nx, frozen);
    terms = {frozen.drive.data(), frozen.relaxation.empty() ? nullptr : frozen.relaxation.data()};
  }
  sweep_and_exchange(
      [&](int j, int k) {
        const BoxRows rows = psi_rows(j, k);
        const bool at_rest =
            kernels_.phase(rows, s.eu.row(j, k), s.dpsi.row(j, k), spare_.row(j, k), p.nx, s.d, terms);
        note_next_row(j, k, at_rest ? rows.pure : pure_phase_of(spare_.row(j, k), 1, p.nx));
      },
      {&spare_, &s.dpsi});
  s.psi.swap(spare_);
  mirror_faces(s.psi);
  mirror_faces(s.dpsi);
  note_ghost_rows();
  const auto solute = [&](int j, int k) {
    kernels_.solute(psi_rows(j, k), star_around(s.c, j, k), star_around(s.eu, j, k), star_around(s.dpsi, j, k),
                    spare_.row(j, k), spare_u_.row(j, k), p.nx, s.d, p.partition);
  };
  if (s.noise.on())
    sweep_and_exchange(solute, {&spare_, &spare_u_}, [&](int first, int last) { add_noise(first, last); });
  else
    sweep_and_exchange(solute, {&spare_, &spare_u_});
  s.c.swap(spare_);
  s.eu.swap(spare_u_);
  mirror_faces(s.c);
  mirror_faces(s.eu);
}

// The step's noise added to the new c (in spare_) of layers first..last in
// slabs of layers, one a thread, then e^u (in spare_u_) formed again from
// the new c and psi.
void BoxStepper::add_noise(int first, int last) {
  State& s = s_;
  NoiseConstants noise(s.noise, s.p, s.d.d_bar);
  noise.nz = s.slab.total;  // the deviates are numbered over the whole box
  const int layers = last - first + 1, parts = std::min(team_.size(), layers);
  team_.run(parts, [&](int part) {
    add_box_noise(noise, s.steps_taken, s.psi, spare_, first + layers * part / parts,
                  first + layers * (part + 1) / parts - 1, s.slab.offset);
  });
  for_each_line(
      [&](int j, int k) {
        for (int i = 1; i <= s.p.nx; ++i) spare_u_(i, j, k) = eu_of(spare_(i, j, k), s.psi(i, j, k), s.p.partition);
      },
      first, last);
}

void BoxStepper::advance(int count, const AfterStep& after_step) {
  for (int n = 0; n < count; ++n) {
    step();
    after_step(axis_row(s_));
  }
}

}  // namespace dendrite
