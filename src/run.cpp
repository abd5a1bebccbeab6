#include "run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "numtext.hpp"
#include "random.hpp"
#include "solver.hpp"
#include "stepper.hpp"
#include "util.hpp"
#include "wavefront.hpp"

namespace dendrite {

double TipTracker::track(const double* row, int nx, double dx) {
  for (int i = 1; i <= nx; ++i) {
    const double a = row[i], b = row[i + 1];
    if ((a > 0 && b < 0) || (a < 0 && b > 0)) {
      y1_ = a;
      x1_ = static_cast<double>(i - 1) * dx;
      y2_ = b;
      x2_ = static_cast<double>(i) * dx;
      break;
    }
  }
  return x1_ - ((x2_ - x1_) / (y2_ - y1_)) * y1_;
}

int steps_to_next_output(int done, const Params& p) {
  const long long every = std::llabs(static_cast<long long>(p.file_skip));
  const long long next_output = (done / every + 1) * every;
  return static_cast<int>(std::min<long long>(next_output, p.tmax) - done);
}

namespace {

// A self-updating line on a terminal: step, percentage, rate, time left, tip.
class Progress {
 public:
  explicit Progress(int tmax) : tmax_(tmax), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  void show(int step, double x_cross) {
    const auto now = Clock::now();
    if (step != tmax_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? step / elapsed : 0.0;
    const double left = rate > 0 ? (tmax_ - step) / rate : 0.0;
    std::fprintf(stderr, "\r\033[Kstep %d of %d  %5.1f%%  %.1f steps/s  %s left  tip at %s", step, tmax_,
                 100.0 * step / tmax_, rate, clock_text(left).c_str(), free_real(x_cross).c_str());
    std::fflush(stderr);
    shown_ = true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static std::string clock_text(double seconds) {
    const long s = std::lround(seconds);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    return buf;
  }
  int tmax_;
  Clock::time_point start_, last_;
  bool shown_ = false;
};

void write_snapshot(const State& s, const std::string& name) {
  OutputFile out(name, OutputFile::Mode::staged);
  print_2dfields(s.psi, s.c, s.p.nx, s.p.ny, out);
  out.close();
}

void write_profile(const State& s, const std::string& name) {
  OutputFile out(name, OutputFile::Mode::staged);
  print_1dfield(s.c.row(1), s.p.nx, s.p.dx, out);
  out.close();
}

std::unique_ptr<Stepper> make_stepper(State& s, Sweep sweep) {
  if (sweep == Sweep::cell_by_cell) return std::make_unique<CellByCellStepper>(s);
  return std::make_unique<WavefrontSolver>(s);
}

}  // namespace

void calculate(State& s, const RunOptions& options) {
  const Params& p = s.p;
  srand(92923932);  // fixed seed of the second generator; the run draws nothing
  initial_state(s);
  write_snapshot(s, "out_0");

  OutputFile history("Int_position", OutputFile::Mode::direct);
  if (p.tmax > 0) {
    const std::unique_ptr<Stepper> stepper = make_stepper(s, options.sweep);
    std::unique_ptr<Progress> progress;
    if (options.show_progress) progress = std::make_unique<Progress>(p.tmax);
    TipTracker tip;
    int t_loop = 0;
    const auto after_step = [&](const double* axis_row) {
      ++t_loop;
      const double x_cross = tip.track(axis_row, p.nx, p.dx);
      history.write(list_record({static_cast<double>(t_loop - 1) * p.dt, x_cross}));
      history.flush();  // lets `tail -f Int_position` follow a long run
      if (progress) progress->show(t_loop, x_cross);
      if (options.observer) options.observer(t_loop, x_cross);
    };
    while (t_loop < p.tmax) {
      stepper->advance(steps_to_next_output(t_loop, p), after_step);
      if (t_loop % p.file_skip == 0) {
        stepper->gather_written_fields(s);
        const std::string digits = step_digits(t_loop);
        write_snapshot(s, "out_" + digits);
        write_profile(s, "centre_conc_" + digits);
      }
    }
    stepper->gather_all_fields(s);
  }
  history.close();
}

}  // namespace dendrite
