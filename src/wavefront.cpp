#include "wavefront.hpp"

#include "solver.hpp"
#include "wavefront_lines.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <thread>

namespace dendrite {

namespace {

constexpr int kLanes = 8;
constexpr int kSoluteLag = 3, kEuLag = 5;  // lines between the sweeps of one step
constexpr int kStepsInFlight = 4;

// OMP_NUM_THREADS when set, else every core.
int default_thread_count() {
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    const int n = std::atoi(env);
    if (n >= 1) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

LineKernels best_line_kernels() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return lines_avx512::kernels();
  if (__builtin_cpu_supports("avx2")) return lines_avx2::kernels();
#endif
  return lines_baseline::kernels();
}

// A fixed team of threads that run one task together. Within a task each
// thread announces how far it has got; a thread waits only for the one
// before it.
struct WavefrontSolver::Workers {
  explicit Workers(int size) : size(size), progress(new Slot[static_cast<std::size_t>(size)]) {
    for (int p = 1; p < size; ++p) threads.emplace_back([this, p] { serve(p); });
  }
  ~Workers() {
    stop.store(true);
    generation.fetch_add(1);
    generation.notify_all();
    for (auto& t : threads) t.join();
  }

  // Runs task(part) for part 0..parts-1 (parts <= size), part 0 on the
  // calling thread. Every worker, busy or idle, acknowledges the task before
  // this returns, so none can still be looking at it when the next is set.
  void run(int parts, const std::function<void(int)>& t) {
    for (int p = 0; p < size; ++p) progress[p].reached.store(0, std::memory_order_relaxed);
    if (parts == 1) {
      t(0);
      return;
    }
    task = &t;
    active = parts;
    finished.store(0);
    generation.fetch_add(1, std::memory_order_release);
    generation.notify_all();
    t(0);
    while (finished.load(std::memory_order_acquire) != size - 1) spin_pause();
  }

  // Waits until `part` has announced `mark` or more.
  void wait_for(int part, int mark) {
    for (int spins = 0; progress[part].reached.load(std::memory_order_acquire) < mark; ++spins)
      if (spins < 4096) spin_pause(); else std::this_thread::yield();
  }
  void announce(int part, int mark) { progress[part].reached.store(mark, std::memory_order_release); }

  void serve(int part) {
    int seen = 0;
    for (;;) {
      generation.wait(seen, std::memory_order_acquire);
      seen = generation.load(std::memory_order_acquire);
      if (stop.load()) return;
      if (part < active) (*task)(part);
      finished.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  struct alignas(64) Slot {
    std::atomic<int> reached{0};
  };
  int size;
  std::unique_ptr<Slot[]> progress;
  std::vector<std::thread> threads;
  const std::function<void(int)>* task = nullptr;
  int active = 0;
  std::atomic<int> generation{0};
  std::atomic<int> finished{0};
  std::atomic<bool> stop{false};
};

WavefrontSolver::WavefrontSolver(const State& s, int threads) : p_(s.p), d_(s.d) {
  rows_ = (p_.ny + 1) + 2 * (p_.nx + 1) + 1;
  stride_ = static_cast<std::size_t>(p_.nx + 2 + kLanes);
  const std::size_t size = static_cast<std::size_t>(rows_) * stride_;
  for (auto* h : {&psi_, &c_, &eu_, &dpsi_}) h->assign(size, 0.0);
  load(s.psi, psi_);
  load(s.c, c_);
  load(s.eu, eu_);
  load(s.dpsi, dpsi_);
  threads_ = std::clamp(threads > 0 ? threads : default_thread_count(), 1, 64);
  workers_ = std::make_unique<Workers>(threads_);
  kernels_ = best_line_kernels();
  plan_ghosts();
}

// The ghost cells in the order in which a step can fill them, and the lag
// between two steps in flight that this order needs.
void WavefrontSolver::plan_ghosts() {
  const int nx = p_.nx, ny = p_.ny;
  auto line = [](int i, int j) { return j + 2 * i; };
  auto add = [&](int gi, int gj, int si, int sj) {
    int ready = line(si, sj);
    for (int i = std::max(1, gi - 1); i <= std::min(nx, gi + 1); ++i)
      for (int j = std::max(1, gj - 1); j <= std::min(ny, gj + 1); ++j) ready = std::max(ready, line(i, j));
    ghosts_.push_back({at(gi, gj), at(si, sj), ready});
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
  std::stable_sort(ghosts_.begin(), ghosts_.end(), [](const Ghost& x, const Ghost& y) { return x.ready < y.ready; });
}

WavefrontSolver::~WavefrontSolver() = default;

void WavefrontSolver::load(const Grid& g, std::vector<double>& h) const {
  for (int i = 0; i <= p_.nx + 1; ++i)
    for (int j = 0; j <= p_.ny + 1; ++j) h[at(i, j)] = g(i, j);
}

void WavefrontSolver::store(const std::vector<double>& h, Grid& g) const {
  for (int i = 0; i <= p_.nx + 1; ++i)
    for (int j = 0; j <= p_.ny + 1; ++j) g(i, j) = h[at(i, j)];
}

void WavefrontSolver::store_fields(State& s) const {
  store(psi_, s.psi);
  store(c_, s.c);
  store(eu_, s.eu);
  store(dpsi_, s.dpsi);
}

void WavefrontSolver::store_psi_and_c(State& s) const {
  store(psi_, s.psi);
  store(c_, s.c);
}

// The mirror fill of one ghost cell in psi, c and eu.
void WavefrontSolver::fill(const Ghost& ghost) {
  psi_[ghost.at] = psi_[ghost.source];
  c_[ghost.at] = c_[ghost.source];
  eu_[ghost.at] = eu_[ghost.source];
}

// The interior cells i_first..i_last of line s = j + 2i; false when the line
// has none.
static bool line_cells(int s, int nx, int ny, int& i_first, int& i_last) {
  i_first = std::max(1, (s - ny + 1) >> 1);  // ceil((s - ny) / 2): j <= ny
  i_last = std::min(nx, (s - 1) >> 1);       // j >= 1
  return i_first <= i_last;
}

LineConstants WavefrontSolver::constants() const {
  const double dt_over_as2 = p_.dt / (d_.a_s * d_.a_s);
  return {p_.dt, d_.dx2_in, d_.dx_in, d_.d_bar, p_.partition, d_.a_s, d_.epsilon, d_.a_12,
          p_.lambda / (1.0 - p_.partition), (1.0 - p_.partition) * -0.0, p_.dt * d_.dx2_in, dt_over_as2,
          q(-1.0, p_.partition), q(1.0, p_.partition),
          std::isfinite(d_.a_s) && std::isfinite(d_.dx2_in), dt_over_as2 * 0.0,
          std::isfinite(d_.dx_in) && !std::signbit(d_.dx_in),
          static_cast<std::ptrdiff_t>(stride_)};
}

void WavefrontSolver::steps(int count, const RowHandler& after_step) {
  const int in_flight = kStepsInFlight * threads_;
  for (int done = 0; done < count; done += in_flight) pipelined_steps(std::min(in_flight, count - done), &after_step);
}

void WavefrontSolver::time_step() { pipelined_steps(1, nullptr); }

// Several steps in one pass over the lines. Step m works on line
// `pass - m * lag_`: phase field there, solute three lines and eu five lines
// behind (the solute line reads psi up to the phase line, dpsi up to the
// line before it and eu up to two lines ahead of itself, all final and not
// yet recomputed; eu of line s - 5 is read by no solute line from s - 3 on),
// so that every line sees exactly what it sees in the separate sweeps. Then the
// step fills each of its ghost cells as soon as it has finished the lines
// that the ghost waits for. The lag keeps step m + 1 from reading a line or
// ghost cell before step m has finished it, and from writing one before
// step m has read and copied what it needs; how far step m runs ahead does
// not matter, as it writes every value once.
//
// The threads share out the steps, each a run of consecutive ones, and a
// thread starts a pass once the thread with the steps before its own has
// finished that pass: the only hand-over between threads, and the cells
// it passes on are read lag_ lines later.
void WavefrontSolver::pipelined_steps(int count, const RowHandler* after_step) {
  const LineConstants k = constants();
  const int first = 3, last = p_.ny + 2 * p_.nx;                  // lines of cells (1, 1) and (nx, ny)
  const int end = std::max(last, ghosts_.back().ready) + kEuLag;  // a step's last pass
  auto cell = [&](int s, int i) { return static_cast<std::ptrdiff_t>(s) * k.stride + i; };
  std::vector<std::vector<double>> rows(after_step ? static_cast<std::size_t>(count) : 0,
                                       std::vector<double>(static_cast<std::size_t>(p_.nx + 2)));
  const int parts = std::min(threads_, count);

  const std::function<void(int)> run_part = [&](int part) {
    const int m_first = count * part / parts, m_end = count * (part + 1) / parts;
    std::vector<std::size_t> next_ghost(static_cast<std::size_t>(count), 0);
    int a = 0, b = 0;
    for (int pass = first + m_first * lag_; pass <= end + (m_end - 1) * lag_; ++pass) {
      if (part > 0) workers_->wait_for(part - 1, pass);
      for (int m = m_first; m < m_end; ++m) {
        const int s = pass - m * lag_;
        if (s < first || s > end) continue;
        if (s <= last && line_cells(s, p_.nx, p_.ny, a, b)) {
          kernels_.phase(psi_.data(), eu_.data(), dpsi_.data(), cell(s, a), cell(s, b), k);
          // Cell (i, 1) of the axis lies on line 2i + 1; the next step
          // rewrites it lag_ passes later.
          if (!rows.empty() && s % 2 == 1 && (s - 1) / 2 <= p_.nx)
            rows[static_cast<std::size_t>(m)][static_cast<std::size_t>((s - 1) / 2)] = psi((s - 1) / 2, 1);
        }
        if (line_cells(s - kSoluteLag, p_.nx, p_.ny, a, b))
          kernels_.solute(psi_.data(), c_.data(), eu_.data(), dpsi_.data(), cell(s - kSoluteLag, a),
                          cell(s - kSoluteLag, b), k);
        if (line_cells(s - kEuLag, p_.nx, p_.ny, a, b))
          kernels_.eu(psi_.data(), c_.data(), eu_.data(), cell(s - kEuLag, a), cell(s - kEuLag, b), k);
        std::size_t& g = next_ghost[static_cast<std::size_t>(m)];
        for (; g < ghosts_.size() && ghosts_[g].ready <= s - kEuLag; ++g) {
          const Ghost& ghost = ghosts_[g];
          fill(ghost);
          if (rows.empty()) continue;
          if (ghost.at == at(0, 1)) rows[static_cast<std::size_t>(m)].front() = psi_[ghost.at];
          if (ghost.at == at(p_.nx + 1, 1)) rows[static_cast<std::size_t>(m)].back() = psi_[ghost.at];
        }
      }
      workers_->announce(part, pass);
    }
    workers_->announce(part, std::numeric_limits<int>::max());
  };
  workers_->run(parts, run_part);
  for (const auto& row : rows) (*after_step)(row.data());
}

}  // namespace dendrite
