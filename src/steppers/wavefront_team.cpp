/*
 * The team's threads start once and park at a start barrier; run sets a task, releases them, does
 * part 0 itself and meets them at the finish barrier. The plain fields task_, parts_ and stop_ are
 * written only before the start barrier, which makes them visible to the team. The progress marks
 * are atomic because they change during a task.
 */
#include "steppers/wavefront_team.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>

namespace dendrite {

namespace {

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

int default_thread_count() {
  if (const char* env = std::getenv("OMP_NUM_THREADS")) {
    const int n = std::atoi(env);
    if (n >= 1) return n;
  }
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // A process bound to some of the cores (by a launcher or a scheduler)
  // takes those; processes that mpirun started unbound on this machine
  // share its cores.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) < cores)
    return std::max(1, CPU_COUNT(&allowed));
  int local_processes = 1;
  if (const char* env = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE")) local_processes = std::max(1, std::atoi(env));
  // With 16 cores, 4 local processes get 4 threads each, and 32 still get 1.
  return std::max(1, cores / local_processes);
}

ThreadTeam::ThreadTeam(int size)
    : size_(size), progress_(new Progress[static_cast<std::size_t>(size)]), start_(size), finish_(size) {
  for (int part = 1; part < size; ++part) threads_.emplace_back([this, part] { serve(part); });
}

ThreadTeam::~ThreadTeam() {
  stop_ = true;
  // Woken threads see stop_ and return without reaching finish_.
  if (size_ > 1) start_.arrive_and_wait();
  for (auto& t : threads_) t.join();
}

void ThreadTeam::run(int parts, const std::function<void(int)>& task) {
  // Marks left from the previous task would let wait_for return too early.
  for (int part = 0; part < size_; ++part) progress_[part].reached.store(0, std::memory_order_relaxed);
  // The other threads stay parked at start_.
  if (parts == 1) {
    task(0);
    return;
  }
  task_ = &task;
  parts_ = parts;
  start_.arrive_and_wait();
  task(0);
  finish_.arrive_and_wait();
}

void ThreadTeam::wait_for(int part, int mark) const {
  for (int spins = 0; progress_[part].reached.load(std::memory_order_acquire) < mark; ++spins)
    if (spins < 4096)
      spin_pause();
    else
      std::this_thread::yield();
}

void ThreadTeam::serve(int part) {
  for (;;) {
    start_.arrive_and_wait();
    if (stop_) return;
    if (part < parts_) (*task_)(part);
    finish_.arrive_and_wait();
  }
}

}  // namespace dendrite
