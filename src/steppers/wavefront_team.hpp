// A fixed team of threads that run one task together, split into parts, and
// hand work over within a task: each part announces how far it has got, and
// a part waits only for the one before it. Knows nothing of what the task
// computes.
#pragma once

#include <atomic>
#include <barrier>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace dendrite {

class ThreadTeam {
 public:
  explicit ThreadTeam(int size);
  ~ThreadTeam();
  ThreadTeam(const ThreadTeam&) = delete;
  ThreadTeam& operator=(const ThreadTeam&) = delete;

  int size() const { return size_; }

  // Runs task(part) for part 0..parts-1 (parts <= size), part 0 on the
  // calling thread, and returns when every part is done. Every thread of the
  // team passes the same two barriers per task, busy or idle, so none can
  // still be looking at one task when the next is set.
  void run(int parts, const std::function<void(int part)>& task);

  // Within a task: `part` has finished everything up to `mark`.
  void announce(int part, int mark) { progress_[part].reached.store(mark, std::memory_order_release); }

  // Within a task: waits until `part` has announced `mark` or more. The wait
  // spins, since the mark it waits for is usually a line away.
  void wait_for(int part, int mark) const;

 private:
  void serve(int part);

  struct alignas(64) Progress {
    std::atomic<int> reached{0};
  };
  int size_;
  std::unique_ptr<Progress[]> progress_;
  std::barrier<> start_, finish_;
  const std::function<void(int)>* task_ = nullptr;
  int parts_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// OMP_NUM_THREADS when set to a positive count, else the cores this process
// is bound to, else every core, shared among the processes an MPI launcher
// started on this machine (at least one each).
int default_thread_count();

}  // namespace dendrite
