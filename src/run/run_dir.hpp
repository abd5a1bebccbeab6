// The run directory: the lock that keeps a second run out, the temporary
// files a killed run left, the file naming the model, the tip history (new,
// or cut back to a checkpoint's step) and the snapshot and profile files of
// a state. Everything the run writes goes through here or the checkpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/field_files.hpp"
#include "grid/processes.hpp"
#include "io/files.hpp"
#include "setup/state.hpp"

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
// A second line "noise F seed N" names the noise of a run that has it.
void record_model(Model model, const Noise& noise);

// The first `steps` lines of the history (or of another line file the run
// writes, such as the thermal model's integrals), which must have that many
// (throws RunError naming the shortfall); reads no further.
std::string history_lines(int steps, const char* name = kHistoryFile);

// Whether the history holds at least `steps` whole lines.
bool history_reaches(int steps);

// The history the run writes its lines to, one per step, each flushed (so
// that `tail -f Int_position` follows a run), with a digest of every byte it
// holds: a checkpoint records it, so that a resume can tell its own history
// from another run's.
class History {
 public:
  // A new, empty history; or one holding exactly `kept` (written whole
  // first). Another line file of the run may be written the same way.
  explicit History(const char* name = kHistoryFile);
  explicit History(const std::string& kept, const char* name = kHistoryFile);
  void append(std::string_view line);
  std::uint64_t digest() const { return digest_.value(); }
  void close() { file_.close(); }

 private:
  OutputFile file_;
  ByteDigest digest_;
};

// The digest a History holding `text` has.
std::uint64_t history_digest(std::string_view text);

// Files of steps other than those a run of these parameters writes ("out_N"
// and "centre_conc_N" of an earlier, longer run, or of another output
// interval), and snapshots of the other format ("out_N" beside binary field
// files "out_N.vti", or the reverse), sorted by name.
std::vector<std::string> files_of_other_runs(const Params& p, SnapshotFormat format);

// The layers of a box spread over processes as process 0 takes them, in
// order: its own from its fields, the others' as they send them with
// send_box_layers, one layer's buffer at a time (no field is gathered
// whole). The box's ghost layers 0 and nz + 1 belong to the lowest and the
// highest slab.
class BoxLayers {
 public:
  BoxLayers(const State& s, Processes& processes);
  // Layer k (0..nz + 1 of the whole box) of g, from its first ghost cell;
  // valid until the next call. Each process's layers are asked for field
  // after field, each field's in order.
  const double* layer(const Grid& g, int k);

 private:
  const State& s_;
  Processes& processes_;
  std::vector<double> buffer_;
  std::vector<int> owners_;  // the process of each layer
};

// The rows of a plane spread over processes as slabs of rows, as process
// 0 takes them, in order, field after field: its own from its fields, each
// other slab's own rows (with the plane's top ghost row, from the last) as
// one block, which that process sends with send_plane_rows. The whole
// plane's ghost row 0 belongs to the first slab.
class PlaneRows {
 public:
  PlaneRows(const State& s, Processes& processes);
  // Row j (0..ny + 1 of the whole plane) of g, from its first ghost cell;
  // valid until the next call.
  const double* row(const Grid& g, int j);

 private:
  const State& s_;
  Processes& processes_;
  std::vector<double> block_;
  const Grid* field_ = nullptr;  // the field and the slab whose rows block_ holds, from row first_
  int part_ = -1, first_ = 0;
};
void send_plane_rows(const State& s, const std::vector<const Grid*>& fields, Processes& processes);

// What a process other than 0 sends for BoxLayers: the layers of its slab
// of each field in turn, with its ghost layer where it is the box's top
// when `ghost_layers`.
void send_box_layers(const State& s, const std::vector<const Grid*>& fields, bool ghost_layers, Processes& processes);

// The snapshot of psi and c, and the profile of c along the x axis. A box
// spread over processes: every process calls it, process 0 writes the file
// with the layers the others send it.
void write_snapshot(const State& s, const std::string& name, SnapshotFormat format, int step,
                    Processes& processes = one_process());

// The name of the snapshot of `step`: "out_N", with ".vti" for binary field files.
std::string snapshot_name(int step, SnapshotFormat format);
void write_profile(const State& s, const std::string& name);

// The first value of psi or c that is not finite, in the snapshot's order
// (a plane's i outer, j inner; a box's k, j, i; psi before c): where a run
// has diverged. k is 0 in a plane.
struct NotFinite {
  const char* field;
  double value;
  int i, j, k = 0;
};
std::optional<NotFinite> first_not_finite(const State& s);
// The same over a box or a plane spread over processes (k or j of the
// whole), known to every process.
std::optional<NotFinite> first_not_finite(const State& s, Processes& processes);
// The same in rows first..last of a plane (j of the whole plane).
std::optional<NotFinite> first_not_finite_in_rows(const State& s, int first, int last);

}  // namespace dendrite
