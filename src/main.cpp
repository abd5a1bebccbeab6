// dendrite: grows a dendritic crystal of a dilute binary alloy from a seed at
// the corner of a 2-D grid. Run without arguments in a directory holding the
// parameter file "input".
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "numtext.hpp"
#include "solver.hpp"
#include "variables.hpp"

namespace {

// A self-updating line on a terminal: step, percentage, rate, time left, tip.
class Progress {
 public:
  explicit Progress(int tmax) : tmax_(tmax), start_(Clock::now()), last_(start_) {}
  ~Progress() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

  void operator()(int step, double x_cross) {
    const auto now = Clock::now();
    if (step != tmax_ && now - last_ < std::chrono::milliseconds(200)) return;
    last_ = now;
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    const double rate = elapsed > 0 ? step / elapsed : 0.0;
    const double left = rate > 0 ? (tmax_ - step) / rate : 0.0;
    std::fprintf(stderr, "\r\033[Kstep %d of %d  %5.1f%%  %.1f steps/s  %s left  tip at %s", step, tmax_,
                 100.0 * step / tmax_, rate, clock_text(left).c_str(), dendrite::free_real(x_cross).c_str());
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

}  // namespace

int main() {
  try {
    auto state = std::make_unique<dendrite::State>();
    dendrite::read_globals(*state);
    if (isatty(STDERR_FILENO) && state->p.tmax > 0) {
      Progress progress(state->p.tmax);
      dendrite::calculate(*state, [&progress](int step, double x) { progress(step, x); });
    } else {
      dendrite::calculate(*state);
    }
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "dendrite: %s\n", e.what());
    return 2;
  }
  return 0;
}
