#include "steppers/wavefront.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "models/model.hpp"
#include "steppers/instruction_set.hpp"
#include "steppers/wavefront_lines.hpp"
#include "steppers/wavefront_team.hpp"

namespace dendrite {

namespace {

constexpr int kSoluteLag = 3, kEuLag = 5;  // lines between the sweeps of one step
constexpr int kStepsInFlight = 4;          // per thread
// Fields larger than this together (in the skewed layout) are swept two
// lines at a time in place, which loads fewer values but runs longer chains
// of dependent arithmetic (the upper line's cells wait for the lower
// ones'). Measured on the development machine: a step at 1199 x 1199
// (66 MiB of fields) takes 18 % less time swept in pairs, at 800 x 800
// (31 MiB) 15 % less, at 500 x 500 (12 MiB) and 200 x 200 5-10 % more. From
// old values the upper line does not wait for the lower one, and pairs pay
// on smaller grids too: at 500 x 500 a step takes 6 % less time in pairs,
// at 200 x 200 (2 MiB) as much on one thread and 4-6 % more on two.
constexpr std::size_t kPairedLinesAbove = std::size_t{16} << 20;         // bytes
constexpr std::size_t kPairedFromOldValuesAbove = std::size_t{4} << 20;  // bytes

}  // namespace

LineKernels best_line_kernels() {
  return widest_variant(lines_avx512::kernels, lines_avx2::kernels, lines_baseline::kernels);
}

namespace {

// The columns of the cells of one line, ghost cells included.
int first_column(int line, int ny) { return std::max(0, (line - ny) >> 1); }  // ceil((line - ny - 1) / 2)
int last_column(int line, int nx) { return std::min(nx + 1, line >> 1); }

// The smallest row stride at which every line of the grid (ghost cells
// included) ends before the next one starts: about half the height of the
// grid, or its width when that is less.
std::size_t compact_row_stride(int nx, int ny) {
  int stride = 1;
  for (int line = 0; line < skewed_line(nx + 1, ny + 1); ++line)
    stride = std::max(stride, last_column(line, nx) - first_column(line + 1, ny) + 1);
  return static_cast<std::size_t>(stride);
}

}  // namespace

WavefrontSolver::WavefrontSolver(const State& s, int threads) : WavefrontSolver(s, threads, nullptr) {}

WavefrontSolver::WavefrontSolver(State& s, TakeFields, int threads) : WavefrontSolver(s, threads, &s) {}

WavefrontSolver::WavefrontSolver(const State& s, int threads, State* taken_from)
    : steps_taken_(s.steps_taken), noise_(s.noise), directional_(s.directional), noise_row_offset_(s.slab.offset), p_(s.p), d_(s.d) {
  row_stride_ = compact_row_stride(p_.nx, p_.ny);
  threads_ = std::clamp(threads > 0 ? threads : default_thread_count(), 1, 64);
  from_old_values_ = sweeps_from_old_values(s.model);
  // Noise belongs to the sweeps from old values, as in the plain step.
  if (!from_old_values_) noise_ = Noise{};
  // Room for a quarter of the field, and at least for one pass of steps.
  // The field is copied back up once every few dozen steps (every 50 at
  // 200 x 200), which the tests' runs on small grids do many times over.
  const std::size_t room =
      from_old_values_ ? std::max(field_size() / 4, static_cast<std::size_t>(steps_per_pass()) * psi_shift()) : 0;
  // eu and dpsi first, each let go of in s once copied, so that at most one
  // of them is held twice at a time.
  eu_ = SlidingField(field_size(), room);
  load(s.eu, eu_data());
  // Cells beyond the ghost cells are never stepped: eu holds there the value
  // it was filled with at the start, dpsi zero.
  eu_beyond_grid_ = s.eu(s.eu.extent().columns - 1, s.eu.extent().rows - 1);
  if (taken_from) taken_from->eu.release();
  load(s.dpsi, (dpsi_ = allocate_large_array(field_size())).get());
  if (taken_from) taken_from->dpsi.release();
  team_ = std::make_unique<ThreadTeam>(threads_);
  kernels_ = best_line_kernels();
  const NoiseLineKernels noise_lines = best_noise_line_kernels();
  gaussian_line_ = noise_lines.deviates;
  noise_line_ = noise_lines.faces;
  paired_lines_ = pairs_pay();
  psi_ = SlidingField(field_size(), room);
  c_ = SlidingField(field_size(), room);
  load(s.psi, psi_data());
  load(s.c, c_data());
  plan_ghosts();
}

// The ghost cells in the order in which a step can fill them, and the lag
// between two steps in flight that this order needs.
void WavefrontSolver::plan_ghosts() {
  const int nx = p_.nx, ny = p_.ny;
  const auto line = skewed_line;
  auto add = [&](int gi, int gj, int si, int sj) {
    int ready = line(si, sj);
    for (int i = std::max(1, gi - 1); i <= std::min(nx, gi + 1); ++i)
      for (int j = std::max(1, gj - 1); j <= std::min(ny, gj + 1); ++j) ready = std::max(ready, line(i, j));
    ghosts_.push_back({at(gi, gj), at(si, sj), ready});
    phase_ghosts_.push_back({at(gi, gj), at(si, sj), std::max(line(si, sj), line(gi, gj))});
    // The next step must not read the ghost before it is filled, nor
    // overwrite its source before it is copied.
    for (int i = std::max(1, gi - 1); i <= std::min(nx, gi + 1); ++i)
      for (int j = std::max(1, gj - 1); j <= std::min(ny, gj + 1); ++j)
        lag_ = std::max(lag_, kEuLag + ready - line(i, j));
    lag_ = std::max(lag_, kEuLag + ready - line(si, sj));
  };
  // A step may write line s only after the step before has finished every
  // line that reads it (up to s + 3).
  lag_ = kEuLag + 3;
  for (int j = 1; j <= ny; ++j) {
    add(nx + 1, j, nx - 1, j);
    add(0, j, 2, j);
  }
  for (int i = 1; i <= nx; ++i) {
    add(i, ny + 1, i, ny - 1);
    add(i, 0, i, 2);
  }
  add(0, 0, 2, 2);
  add(nx + 1, 0, nx - 1, 2);
  add(0, ny + 1, 2, ny - 1);
  add(nx + 1, ny + 1, nx - 1, ny - 1);
  const auto by_ready = [](const Ghost& x, const Ghost& y) { return x.ready < y.ready; };
  std::stable_sort(ghosts_.begin(), ghosts_.end(), by_ready);
  std::stable_sort(phase_ghosts_.begin(), phase_ghosts_.end(), by_ready);
}

WavefrontSolver::~WavefrontSolver() = default;

bool WavefrontSolver::pairs_pay() const {
  return 4 * field_size() * sizeof(double) > (from_old_values_ ? kPairedFromOldValuesAbove : kPairedLinesAbove);
}

void WavefrontSolver::use_in_place_sweeps() {
  from_old_values_ = false;
  noise_ = Noise{};
  paired_lines_ = pairs_pay();
}

// Every cell is written; the few slots between one line's end and the next
// line's start are never read, so they are not cleared first.
void WavefrontSolver::load(const Grid& g, double* h, int first, int last) const {
  if (last < 0) last = p_.ny + 1;
  for (int i = 0; i <= p_.nx + 1; ++i)
    for (int j = first; j <= last; ++j) h[at(i, j)] = g(i, j);
}

void WavefrontSolver::store(const double* h, Grid& g, int first, int last) const {
  if (last < 0) last = p_.ny + 1;
  for (int i = 0; i <= p_.nx + 1; ++i)
    for (int j = first; j <= last; ++j) g(i, j) = h[at(i, j)];
}

void WavefrontSolver::give_rows(State& s, int first, int last) const {
  store(psi_data(), s.psi, first, last);
  store(c_data(), s.c, first, last);
  store(eu_data(), s.eu, first, last);
  store(dpsi_.get(), s.dpsi, first, last);
}

void WavefrontSolver::take_rows(const State& s, int first, int last) {
  load(s.psi, psi_data(), first, last);
  load(s.c, c_data(), first, last);
  load(s.eu, eu_data(), first, last);
  load(s.dpsi, dpsi_.get(), first, last);
}

void WavefrontSolver::frame_moved(const State& s) {
  directional_ = s.directional;
  take_rows(s, 0, p_.ny + 1);
}

void WavefrontSolver::gather_all_fields(State& s) const {
  s.steps_taken = steps_taken_;
  s.eu.hold(eu_beyond_grid_);
  s.dpsi.hold();
  store(psi_data(), s.psi);
  store(c_data(), s.c);
  store(eu_data(), s.eu);
  store(dpsi_.get(), s.dpsi);
}

// One field at a time, each freed once stored, so that no field is held
// three times over (the skewed copy, the grid of s, the one just brought back).
void WavefrontSolver::finish(State& s) {
  gather_written_fields(s);
  s.steps_taken = steps_taken_;
  psi_ = SlidingField();
  c_ = SlidingField();
  s.eu.hold(eu_beyond_grid_);
  store(eu_data(), s.eu);
  eu_ = SlidingField();
  s.dpsi.hold();
  store(dpsi_.get(), s.dpsi);
  dpsi_.reset();
}

void WavefrontSolver::gather_written_fields(State& s) const {
  store(psi_data(), s.psi);
  store(c_data(), s.c);
}

std::size_t WavefrontSolver::psi_shift() const { return from_old_values_ ? 3 * row_stride_ + 1 : 0; }

std::size_t WavefrontSolver::c_shift() const { return from_old_values_ ? 2 * row_stride_ + 1 : 0; }

bool WavefrontSolver::eu_with_solute() const { return from_old_values_ && !noise_.on(); }

namespace {

// The columns of the interior cells of one line of the skewed layout; empty
// when the line has none.
struct LineCells {
  int i_first, i_last;
  bool empty() const { return i_first > i_last; }
};

LineCells line_cells(int line, int nx, int ny) {
  return {std::max(1, (line - ny + 1) >> 1),  // ceil((line - ny) / 2): j <= ny
          std::min(nx, (line - 1) >> 1)};     // j >= 1
}

}  // namespace

LineConstants::LineConstants(const Derived& derived, const Params& p, std::ptrdiff_t stride)
    : Derived(derived),
      dt(p.dt),
      partition(p.partition),
      anti_trapping_is_zero(derived.anti_trapping == 0.0),
      dt_over_as2(p.dt / (derived.a_s * derived.a_s)),
      q_liquid(q(-1.0, p.partition)),
      q_solid(q(1.0, p.partition)),
      rest_exact(std::isfinite(derived.a_s) && std::isfinite(derived.dx2_in)),
      rest_step(dt_over_as2 * 0.0),
      flat_exact(std::isfinite(derived.dx_in) && !std::signbit(derived.dx_in)),
      row_stride(stride) {}

LineConstants WavefrontSolver::line_constants() const {
  return LineConstants(d_, p_, static_cast<std::ptrdiff_t>(row_stride_));
}

void WavefrontSolver::advance(int count, const AfterStep& after_step) {
  const int in_flight = kStepsInFlight * threads_;
  for (int done = 0; done < count; done += in_flight) pipelined_steps(std::min(in_flight, count - done), &after_step);
}

int WavefrontSolver::steps_per_pass() const { return kStepsInFlight * threads_; }

void WavefrontSolver::time_step() { pipelined_steps(1, nullptr); }

namespace {

// A kernel on `count` (one or two) lines of the skewed layout from `line`
// on: two as a pair where both have interior cells, else each that has
// (`single` is told its line).
template <class Pair, class Single>
void on_lines(int line, int count, int nx, int ny, std::ptrdiff_t row_stride, const Pair& pair, const Single& single) {
  const LineCells lower = line_cells(line, nx, ny);
  const LineCells upper = count == 2 ? line_cells(line + 1, nx, ny) : LineCells{1, 0};
  const auto span = [&](int l, const LineCells& cells) {
    return LineSpan{l * row_stride + cells.i_first, l * row_stride + cells.i_last};
  };
  if (!lower.empty() && !upper.empty())
    pair(span(line, lower), span(line + 1, upper));
  else if (!lower.empty())
    single(span(line, lower), line);
  else if (!upper.empty())
    single(span(line + 1, upper), line + 1);
}

}  // namespace

WavefrontSolver::NoiseRing::NoiseRing(int nx)
    : line_length(static_cast<std::size_t>(nx + 2)),
      rights(3 * line_length),
      tops(3 * line_length),
      g_right(line_length),
      g_top(line_length) {}

// A cell's left neighbour lies two lines back, its lower one a line back:
// their faces' fluxes are in the ring, drawn when those lines were done.
void WavefrontSolver::add_noise(int line, std::int64_t step, const NoiseConstants& noise, const double* psi, double* c,
                                NoiseRing& ring) const {
  const LineCells cells = line_cells(line, p_.nx, p_.ny);
  if (cells.empty()) return;
  const int i = cells.i_first, j = line - 2 * i, count = cells.i_last - cells.i_first + 1;
  // The cells' counters step by (i + 1, j - 2) - (i, j) = 1 - 2 nx along the line.
  const std::uint64_t stride = 1 - 2 * static_cast<std::uint64_t>(p_.nx);
  gaussian_line_(noise.seed, static_cast<std::uint64_t>(step), noise_cell_index(noise, i, j), stride, count,
                 ring.g_right.data(), ring.g_top.data());
  const std::size_t column = static_cast<std::size_t>(i);
  noise_line_(noise, {.i_first = i,
                      .line = line,
                      .count = count,
                      .g_right = ring.g_right.data(),
                      .g_top = ring.g_top.data(),
                      .psi = psi + at(i, j),
                      .psi_right = psi + at(i + 1, j),
                      .psi_top = psi + at(i, j + 1),
                      .left_right = ring.right(line + 1) + column - 1,  // line - 2, mod 3
                      .below_top = ring.top(line + 2) + column,         // line - 1, mod 3
                      .own_right = ring.right(line) + column,
                      .own_top = ring.top(line) + column,
                      .c = c + at(i, j)});
}

// Several steps in one pass over the lines, one or two lines at a time (see
// paired_lines_). In a pass, step m works on the lines from
// `first + lines_per_pass * (pass - m * lag)` on: phase field there, solute
// on as many lines three lines behind and eu on as many five lines behind
// (a solute line reads psi up to three lines ahead, dpsi and eu up to two
// lines ahead of itself, all final and not yet recomputed; eu of a line is
// read by no solute line from three lines after it on), so that every line
// sees exactly what it sees in the separate sweeps. Where e^u has two frames
// (from old values, no noise), the solute kernels store the new e^u as they
// go and the e^u sweep is left out. Then the step fills each
// of its ghost cells as soon as it has finished the lines that the ghost
// waits for. The lag keeps step m + 1 from reading a line or ghost cell
// before step m has finished it, and from writing one before step m has read
// and copied what it needs; how far step m runs ahead does not matter, as it
// writes every value once.
//
// The threads share out the steps, each a run of consecutive ones, and a
// thread starts a pass once the thread with the steps before its own has
// finished that pass: the only hand-over between threads, and the cells
// it passes on are read lag passes later.
void WavefrontSolver::pipelined_steps(int count, const AfterStep* after_step) {
  const LineConstants constants = line_constants();
  const std::ptrdiff_t row_stride = constants.row_stride;
  const int nx = p_.nx, ny = p_.ny;
  const int first = skewed_line(1, 1);                                           // the interior's first line
  const int end = std::max(skewed_line(nx, ny), ghosts_.back().ready) + kEuLag;  // a step's last line
  const int lines_per_pass = paired_lines_ ? 2 : 1;
  const int lag = (lag_ + lines_per_pass - 1) / lines_per_pass;  // passes between two steps
  const int last_pass = (end - first) / lines_per_pass;          // a step's last pass, counted from its first
  std::vector<std::vector<double>> axis_rows(after_step ? static_cast<std::size_t>(count) : 0,
                                             std::vector<double>(static_cast<std::size_t>(nx + 2)));
  const int parts = std::min(threads_, count);
  double* const dpsi = dpsi_.get();
  // The arrays of psi, c and eu a step reads and those it writes: the same
  // in place; from old values, step m reads the frame m shifts down and
  // writes the next one.
  struct Arrays {
    double *psi_in, *psi_out, *c_in, *c_out, *eu_in, *eu_out;
  };
  const std::size_t psi_step = psi_shift(), c_step = c_shift();
  psi_.make_room(static_cast<std::size_t>(count) * psi_step);
  c_.make_room(static_cast<std::size_t>(count) * c_step);
  eu_.make_room(static_cast<std::size_t>(count) * c_step);
  std::vector<Arrays> arrays;
  for (std::size_t step = 0; step < static_cast<std::size_t>(count); ++step) {
    double *const psi_in = psi_data() - step * psi_step, *const c_in = c_data() - step * c_step,
                  *const eu_in = eu_data() - step * c_step;
    arrays.push_back({psi_in, psi_in - psi_step, c_in, c_in - c_step, eu_in, eu_in - c_step});
  }
  const bool eu_with_solute = this->eu_with_solute();

  // A directional run's frozen temperature: each step's terms by column.
  std::vector<FrozenTerms> frozen(directional_.on ? static_cast<std::size_t>(count) : 0);
  for (std::size_t step = 0; step < frozen.size(); ++step)
    frozen_terms(directional_, p_, steps_taken_ + static_cast<std::int64_t>(step), nx, frozen[step]);
  const auto columns_of = [&](std::size_t step, int line) {
    if (frozen.empty()) return ColumnTerms{};
    const FrozenTerms& terms = frozen[step];
    return ColumnTerms{terms.drive.data(), terms.relaxation.empty() ? nullptr : terms.relaxation.data(),
                       line * row_stride};
  };
  const auto phase_lines = [&](int line, std::size_t step, const Arrays& a) {
    on_lines(
        line, lines_per_pass, nx, ny, row_stride,
        [&](LineSpan lower, LineSpan upper) {
          kernels_.phase_pair(a.psi_in, a.psi_out, a.eu_in, dpsi, lower, upper, constants, columns_of(step, line));
        },
        [&](LineSpan cells, int on_line) {
          kernels_.phase(a.psi_in, a.psi_out, a.eu_in, dpsi, cells.n_first, cells.n_last, constants,
                         columns_of(step, on_line));
        });
  };
  // Where the solute kernels form e^u, the frame they store it to.
  const auto eu_formed = [&](const Arrays& a) { return eu_with_solute ? a.eu_out : nullptr; };
  const auto solute_lines = [&](int line, const Arrays& a) {
    on_lines(
        line, lines_per_pass, nx, ny, row_stride,
        [&](LineSpan lower, LineSpan upper) {
          kernels_.solute_pair(a.psi_out, a.c_in, a.c_out, a.eu_in, eu_formed(a), dpsi, lower, upper, constants);
        },
        [&](LineSpan cells, int) {
          kernels_.solute(a.psi_out, a.c_in, a.c_out, a.eu_in, eu_formed(a), dpsi, cells.n_first, cells.n_last,
                          constants);
        });
  };
  const auto eu_line = [&](int line, const Arrays& a) {
    if (const LineCells cells = line_cells(line, nx, ny); !cells.empty())
      kernels_.eu(a.psi_out, a.c_out, a.eu_out, line * row_stride + cells.i_first, line * row_stride + cells.i_last,
                  constants);
  };
  // With noise on, each line's cells gain their noise once the solute sweep
  // has updated them, before e^u is recomputed there (two lines later).
  NoiseConstants noise(noise_, p_, d_.d_bar);
  noise.row_offset = noise_row_offset_;
  std::vector<NoiseRing> noise_rings(noise_.on() ? static_cast<std::size_t>(count) : 0, NoiseRing(nx));
  // The axis row of a step reads the ghost cells at its ends as they are filled.
  const auto note_axis_ends = [&](int step, const Ghost& ghost, const double* psi) {
    if (axis_rows.empty()) return;
    std::vector<double>& row = axis_rows[static_cast<std::size_t>(step)];
    if (ghost.at == at(0, 1)) row.front() = psi[ghost.at];
    if (ghost.at == at(nx + 1, 1)) row.back() = psi[ghost.at];
  };

  const std::function<void(int)> run_part = [&](int part) {
    const int step_first = count * part / parts, step_end = count * (part + 1) / parts;
    std::vector<std::size_t> next_ghost(static_cast<std::size_t>(count), 0);
    std::vector<std::size_t> next_phase_ghost(static_cast<std::size_t>(count), 0);
    for (int pass = step_first * lag; pass <= last_pass + (step_end - 1) * lag; ++pass) {
      if (part > 0) team_->wait_for(part - 1, pass);
      for (int step = step_first; step < step_end; ++step) {
        const int own_pass = pass - step * lag;
        if (own_pass < 0 || own_pass > last_pass) continue;
        const int line = first + lines_per_pass * own_pass, line_end = line + lines_per_pass;
        const Arrays& a = arrays[static_cast<std::size_t>(step)];
        phase_lines(line, static_cast<std::size_t>(step), a);
        // Cell (i, 1) of the axis lies on line 2i + 1; the next step
        // rewrites it lag passes later.
        if (!axis_rows.empty())
          for (int l = line; l < line_end; ++l)
            if (l % 2 == 1 && (l - 1) / 2 <= nx)
              axis_rows[static_cast<std::size_t>(step)][static_cast<std::size_t>((l - 1) / 2)] =
                  a.psi_out[at((l - 1) / 2, 1)];
        if (from_old_values_) {
          std::size_t& g = next_phase_ghost[static_cast<std::size_t>(step)];
          for (; g < phase_ghosts_.size() && phase_ghosts_[g].ready < line_end; ++g) {
            const Ghost& ghost = phase_ghosts_[g];
            a.psi_out[ghost.at] = a.psi_out[ghost.source];
            dpsi[ghost.at] = dpsi[ghost.source];
            note_axis_ends(step, ghost, a.psi_out);
          }
        }
        solute_lines(line - kSoluteLag, a);
        if (noise_.on())
          for (int l = line; l < line_end; ++l)
            add_noise(l - kSoluteLag, steps_taken_ + step, noise, a.psi_out, a.c_out,
                      noise_rings[static_cast<std::size_t>(step)]);
        if (!eu_with_solute)
          for (int l = line; l < line_end; ++l) eu_line(l - kEuLag, a);
        std::size_t& g = next_ghost[static_cast<std::size_t>(step)];
        for (; g < ghosts_.size() && ghosts_[g].ready < line_end - kEuLag; ++g) {
          const Ghost& ghost = ghosts_[g];
          if (!from_old_values_) {
            a.psi_out[ghost.at] = a.psi_out[ghost.source];
            note_axis_ends(step, ghost, a.psi_out);
          }
          a.c_out[ghost.at] = a.c_out[ghost.source];
          a.eu_out[ghost.at] = a.eu_out[ghost.source];
        }
      }
      team_->announce(part, pass);
    }
    team_->announce(part, std::numeric_limits<int>::max());
  };
  team_->run(parts, run_part);
  psi_.move_down(static_cast<std::size_t>(count) * psi_step);
  c_.move_down(static_cast<std::size_t>(count) * c_step);
  eu_.move_down(static_cast<std::size_t>(count) * c_step);
  steps_taken_ += count;
  for (const auto& row : axis_rows) (*after_step)(row.data());
}

}  // namespace dendrite
