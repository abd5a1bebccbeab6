// The quantitative step of a former version and of this one, in one
// process: runs of eight steps alternate between the two (in either order
// by turns), and the ratio of each pair of runs is kept. On a shared
// virtual machine the speed of a core changes by up to 1.5x from second to
// second; runs this close together see much the same conditions, so the
// median ratio is steadier than a comparison of two programs' times. Where
// a solver's fields lie in memory moves its speed by a few per cent too, so
// both solvers are built anew, from the same crystal, every round.
// Arguments: grid size, threads, rounds, pairs of runs per round.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace former {
void* make(int n, int threads);
void renew(void* run);
double milliseconds_per_step(void* run, int steps);
}  // namespace former
namespace current {
void* make(int n, int threads);
void renew(void* run);
double milliseconds_per_step(void* run, int steps);
}  // namespace current

namespace {

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: compare GRID THREADS ROUNDS PAIRS\n");
    return 2;
  }
  const int n = std::atoi(argv[1]), threads = std::atoi(argv[2]), rounds = std::atoi(argv[3]),
            pairs = std::atoi(argv[4]);
  constexpr int kSteps = 8;
  void* const was = former::make(n, threads);
  void* const now = current::make(n, threads);
  std::vector<double> was_ms, now_ms, ratios, round_ratios;
  for (int round = 0; round < rounds; ++round) {
    if (round > 0) {
      former::renew(was);
      current::renew(now);
    }
    former::milliseconds_per_step(was, kSteps);
    current::milliseconds_per_step(now, kSteps);
    std::vector<double> these;
    for (int k = 0; k < pairs; ++k) {
      double a, b;
      if (k % 2 == 0) {
        a = former::milliseconds_per_step(was, kSteps);
        b = current::milliseconds_per_step(now, kSteps);
      } else {
        b = current::milliseconds_per_step(now, kSteps);
        a = former::milliseconds_per_step(was, kSteps);
      }
      was_ms.push_back(a);
      now_ms.push_back(b);
      ratios.push_back(b / a);
      these.push_back(b / a);
    }
    round_ratios.push_back(quantile(these, 0.5));
  }
  std::printf("%5d x %-5d %d thread(s)  former %8.4f ms  current %8.4f ms  current/former %.3f"
              " (quartiles %.3f %.3f; rounds' medians %.3f to %.3f)\n",
              n, n, threads, quantile(was_ms, 0.5), quantile(now_ms, 0.5), quantile(ratios, 0.5),
              quantile(ratios, 0.25), quantile(ratios, 0.75), quantile(round_ratios, 0.0),
              quantile(round_ratios, 1.0));
}
