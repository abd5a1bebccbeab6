// The run directory: the lock that keeps a second run out, the temporary
// files a killed run left, the file naming the model, the tip history (new,
// or cut back to a checkpoint's step) and the snapshot and profile files of
// a state. Everything the run writes goes through here or the checkpoint.
#pragma once

#include <memory>
#include <string>

#include "files.hpp"
#include "state.hpp"

namespace dendrite {

// Left by a run with the anti-trapping current: one line naming the model.
inline constexpr const char* kModelFile = "model";

// The tip history, one line per step.
inline constexpr const char* kHistoryFile = "Int_position";

// An advisory lock on the current directory for the life of the run, so that
// two runs never write the same files; the kernel releases it when the
// process ends, however it ends. Throws RunError, naming the process that
// holds the lock, when another run has it.
class DirectoryLock {
 public:
  DirectoryLock();
  ~DirectoryLock();
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;

 private:
  int fd_ = -1;
};

// Removes the temporary files that a run killed while writing left behind.
void remove_leftovers();

// A run with the anti-trapping current leaves a file naming the model, so
// that whoever reads the run's files can tell which model made them; a run of
// the specified model writes nothing new and removes one an earlier run left.
void record_model(Model model);

// The first `steps` lines of the history, which must have that many (throws
// RunError naming the shortfall); reads no further.
std::string history_lines(int steps);

// The history opened for the run's lines: a new, empty one, or one holding
// exactly `kept` (written whole under a temporary name first) to go on from.
std::unique_ptr<OutputFile> new_history();
std::unique_ptr<OutputFile> history_holding(const std::string& kept);

// The snapshot of psi and c (warning once per run, through `warned`, when it
// holds a value that is not finite) and the profile of c along the x axis.
void write_snapshot(const State& s, const std::string& name, bool& warned_not_finite);
void write_profile(const State& s, const std::string& name);

}  // namespace dendrite
