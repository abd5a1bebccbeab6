// The quantitative step of a former version and of this one, in one
// process: runs of eight steps alternate between the two (in either order
// by turns), and the ratio of each pair of runs is kept. On a shared
// virtual machine the speed of a core changes by up to 1.5x from second to
// second; runs this close together see much the same conditions, so the
// median ratio is steadier than a comparison of two programs' times (two
// calls still differ by up to 5 % at 500 x 500 on such a machine).
// Arguments: grid size, threads, pairs of runs.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace former {
void* make(int n, int threads);
double milliseconds_per_step(void* run, int steps);
}  // namespace former
namespace current {
void* make(int n, int threads);
double milliseconds_per_step(void* run, int steps);
}  // namespace current

namespace {

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: compare GRID THREADS PAIRS\n");
    return 2;
  }
  const int n = std::atoi(argv[1]), threads = std::atoi(argv[2]), pairs = std::atoi(argv[3]);
  constexpr int kSteps = 8;
  void* const was = former::make(n, threads);
  void* const now = current::make(n, threads);
  former::milliseconds_per_step(was, kSteps);
  current::milliseconds_per_step(now, kSteps);
  std::vector<double> was_ms, now_ms, ratios;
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
  }
  std::printf("%5d x %-5d %d thread(s)  former %8.4f ms  current %8.4f ms  current/former %.3f (quartiles %.3f %.3f)\n",
              n, n, threads, quantile(was_ms, 0.5), quantile(now_ms, 0.5), quantile(ratios, 0.5),
              quantile(ratios, 0.25), quantile(ratios, 0.75));
}
