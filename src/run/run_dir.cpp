/*
 * Manages the files of a run's directory and the traffic between processes that fills them. A
 * resumed run reads the history lines its checkpoint covers, rewrites the file with just those and
 * appends from there, the digest following the same text. Output that replaces a file is staged,
 * while a history grows line by line. For fields spread over processes, process 0 opens the output
 * and receives while the others send. Nothing in a message says what it holds, so both sides must
 * go through fields, slabs and layers in the same order.
 */
#include "run/run_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <utility>

#include "io/numtext.hpp"
#include "io/snapshots.hpp"

namespace dendrite {

namespace {

// The process holding an flock on the inode, from the kernel's list of locks
// (Linux's /proc/locks; elsewhere the refusal names no process);
// 0 when it cannot be told.
long lock_holder(ino_t inode) {
  // An entry reads like "1: FLOCK ADVISORY WRITE 1234 08:01:5678 0 EOF": the pid is the fifth
  // field and the inode follows the last colon of the sixth. A process still waiting for a lock
  // has "->" as its second field, so the kind test passes over it.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    if (!(fields >> number >> kind >> mode >> access >> pid >> device) || kind != "FLOCK") continue;
    const auto colon = device.rfind(':');
    unsigned long long locked = 0;
    if (colon == std::string::npos) continue;
    const auto [end, ec] = std::from_chars(device.data() + colon + 1, device.data() + device.size(), locked);
    // The inode must use up the whole rest of the field, so a number followed by other characters
    // is not taken for a match.
    if (ec == std::errc() && end == device.data() + device.size() && locked == inode) return pid;
  }
  return 0;
}

}  // namespace

// The lock belongs to the open descriptor and lasts as long as this object. LOCK_NB makes a held
// lock fail at once instead of waiting, and O_CLOEXEC keeps a program started from this one from
// inheriting the descriptor and with it the lock.
DirectoryLock::DirectoryLock() {
  fd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) throw RunError(std::string("cannot open the run directory: ") + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  // Saved first, because the calls that look up the holder and close the descriptor can overwrite
  // errno. The descriptor is closed by hand below: a constructor that throws never reaches its
  // destructor.
  const int err = errno;
  struct stat st {};
  const long holder = ::fstat(fd_, &st) == 0 ? lock_holder(st.st_ino) : 0;
  ::close(fd_);
  if (err != EWOULDBLOCK) throw RunError(std::string("cannot lock the run directory: ") + std::strerror(err));
  throw RunError("another run is using this directory" +
                 (holder > 0 ? " (process " + std::to_string(holder) + ")" : std::string()));
}

DirectoryLock::~DirectoryLock() {
  // Closing the descriptor is what releases the lock; there is no separate unlock.
  if (fd_ >= 0) ::close(fd_);
}

void remove_leftovers() {
  // Only dotted names ending in ".partial" match: ".out_200.vti.partial" goes, "out_200.vti"
  // stays. The names do not tell which run made them, so the directory must already be held by
  // this run.
  static const std::regex kTemporary(
      R"(\.(out_[0-9]+(\.vti)?|centre_conc_[0-9]+|checkpoint|Int_position|model|integrals\.csv|segregation(\.json)?|frame\.csv)\.partial)");
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, kTemporary) && entry.is_regular_file(ec)) ::unlink(name.c_str());
  }
}

// The absence of the file stands for Model::specified, so a file left by an earlier run has to be
// removed in that case. Noise gets its line only when it is on.
void record_model(Model model, const Noise& noise) {
  if (model == Model::specified) {
    ::unlink(kModelFile);
    return;
  }
  OutputFile file(kModelFile, OutputFile::Mode::staged);
  std::string text = std::string(model_name(model)) + "\n";
  if (noise.on()) text += "noise " + json_real(noise.strength) + " seed " + std::to_string(noise.seed) + "\n";
  file.write(text);
  file.close();
}

namespace {

// A history line is a time and a position in list-directed form, well under
// this; a longer line (an endless file without newlines, say) is not one.
constexpr std::size_t kMaxHistoryLine = 256;

// Reads the history line by line, passing each whole line (with its newline)
// to `take` until it returns false; returns false at a line longer than
// kMaxHistoryLine, after which nothing more is read.
bool scan_history(const std::function<bool(std::string_view line)>& take, std::string_view open_hint = {},
                  const char* name = kHistoryFile) {
  // Lives outside the block callback, so a line split between two blocks is joined. Text after the
  // last newline is never passed to `take`, which is how a line cut short goes uncounted.
  std::string line;
  bool bounded = true;
  read_blocks(
      name,
      [&](std::string_view block) {
        for (const char ch : block) {
          line += ch;
          if (ch == '\n') {
            if (!take(line)) return false;
            line.clear();
          } else if (line.size() > kMaxHistoryLine) {
            bounded = false;
            return false;
          }
        }
        return true;
      },
      open_hint);
  return bounded;
}

}  // namespace

// Returns the first `steps` lines; lines written after the checkpoint are left out, since the
// resumed run computes those steps again. With steps = 3 the third call keeps its line and then
// returns false, which ends the reading.
std::string history_lines(int steps, const char* name) {
  std::string kept;
  if (steps <= 0) return kept;
  int lines = 0;
  const bool bounded = scan_history(
      [&](std::string_view line) {
        kept += line;
        return ++lines < steps;
      },
      " (the checkpoint is at step " + std::to_string(steps) + ")", name);
  if (!bounded)
    throw RunError(std::string(name) + ": line " + std::to_string(lines + 1) + ": longer than " +
                   std::to_string(kMaxHistoryLine) + " bytes; not a file this program wrote");
  if (lines < steps)
    throw RunError(std::string(name) + ": holds " + std::to_string(lines) + " whole lines, the checkpoint needs " +
                   std::to_string(steps));
  return kept;
}

// Asks for at least `steps` whole lines: reading stops at the last one needed, so further lines
// make no difference.
bool history_reaches(int steps) {
  if (steps <= 0) return true;
  int lines = 0;
  // A line past the bound ends the count: such a history is not complete.
  scan_history([&](std::string_view) { return ++lines < steps; });
  return lines >= steps;
}

History::History(const char* name) : file_(name, OutputFile::Mode::direct) {}

namespace {

// Replaces the history by `text`, written whole under a temporary name
// first; returns the history's name.
const char* history_replaced_by(const std::string& text, const char* name) {
  OutputFile cut(name, OutputFile::Mode::staged);
  cut.write(text);
  cut.close();
  return name;
}

}  // namespace

// The replacement runs while the argument of file_ is evaluated, so the shortened history is
// complete and closed before it is opened for appending. The kept text goes into the digest first,
// so that the digest covers the file from its first line.
History::History(const std::string& kept, const char* name)
    : file_(history_replaced_by(kept, name), OutputFile::Mode::append) {
  digest_.add(kept);
}

// The digest takes the line last, so a line whose write or flush throws is not counted in it.
void History::append(std::string_view line) {
  file_.write(line);
  file_.flush();
  digest_.add(line);
}

std::uint64_t history_digest(std::string_view text) {
  ByteDigest digest;
  digest.add(text);
  return digest.value();
}

std::vector<std::string> files_of_other_runs(const Params& p, SnapshotFormat format) {
  // At most nine digits keep the number within int for std::stoi (999999999 at most). Longer
  // numbers do not match and are not listed.
  static const std::regex kStepFile(R"((out|centre_conc)_([0-9]{1,9})(\.vti)?)");
  // Widened before the absolute value is taken, which would overflow for the lowest int.
  const long long every = std::llabs(static_cast<long long>(p.file_skip));
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(".", ec)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_match(name, m, kStepFile)) continue;
    // A snapshot of the other format, or a profile with a suffix, is another run's.
    const bool binary = m[3].matched;
    // True when the suffix is not the one this run would give: "out_200.vti" in a text run,
    // "out_200" in a binary one, "centre_conc_200.vti" in both.
    if (binary != (m[1] == "out" && format != SnapshotFormat::text)) {
      names.push_back(name);
      continue;
    }
    // With tmax = 1000 and file_skip = 200, "out_400" is this run's, while "out_250" (no output
    // step) and "out_1200" (past the end) are listed. Step 0 has only "out_0", so "centre_conc_0"
    // and "out_00" are listed too. The digits must be exactly those step_digits gives, or the same
    // step under another spelling would pass.
    const int step = std::stoi(m[2].str());
    const bool written = step == 0 ? m[1] == "out" && m[2] == "0"
                                   : step <= p.tmax && step % every == 0 && step_digits(step) == m[2].str();
    if (!written) names.push_back(name);
  }
  // Directory iteration has no defined order; sorting makes the list repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// In a box the layer k is outermost and psi comes before c at each point. The process-wide search
// relies on k being outermost. The layer reported is numbered in the whole box, by adding the
// slab's offset.
std::optional<NotFinite> first_not_finite(const State& s) {
  if (s.p.three_dimensional()) {
    for (int k = 1; k <= s.p.nz; ++k)
      for (int j = 1; j <= s.p.ny; ++j)
        for (int i = 1; i <= s.p.nx; ++i)
          for (const auto& [field, grid] : {std::pair{"psi", &s.psi}, std::pair{"c", &s.c}})
            if (!std::isfinite((*grid)(i, j, k)))
              return NotFinite{field, (*grid)(i, j, k), i, j, s.slab.offset + k};
    return std::nullopt;
  }
  return first_not_finite_in_rows(s, 1, s.p.ny);
}

// `first` and `last` are rows of this slab, but the j reported is the whole plane's. Going through
// i before j gives the order in which first_not_finite_in_plane compares the slabs' results.
std::optional<NotFinite> first_not_finite_in_rows(const State& s, int first, int last) {
  for (int i = 1; i <= s.p.nx; ++i)
    for (int j = first; j <= last; ++j)
      for (const auto& [field, grid] : {std::pair{"psi", &s.psi}, std::pair{"c", &s.c}})
        if (!std::isfinite((*grid)(i, j))) return NotFinite{field, (*grid)(i, j), i, s.slab.offset + j};
  return std::nullopt;
}

namespace {

// A first value that is not finite as (found, field, value, i, j, k), and back.
std::vector<double> not_finite_record(const std::optional<NotFinite>& bad) {
  // Six doubles, so that one gather carries the whole result; the int indices are exact in a
  // double. Slot 0 alone says whether something was found, because the value in slot 2 may be a
  // NaN, which no comparison can test reliably.
  return {bad ? 1.0 : 0.0, bad && std::string_view(bad->field) == "c" ? 1.0 : 0.0, bad ? bad->value : 0.0,
          bad ? double(bad->i) : 0.0, bad ? double(bad->j) : 0.0, bad ? double(bad->k) : 0.0};
}

std::optional<NotFinite> not_finite_of(const std::vector<double>& record) {
  if (record[0] == 0.0) return std::nullopt;
  return NotFinite{record[1] != 0.0 ? "c" : "psi", record[2], static_cast<int>(record[3]),
                   static_cast<int>(record[4]), static_cast<int>(record[5])};
}

// A plane spread over processes: each slab's first in its own rows; the
// first of them in the plane's order (i, then j).
std::optional<NotFinite> first_not_finite_in_plane(const State& s, Processes& processes) {
  // Halo rows are left out, so a bad value is reported by the slab that owns its row.
  std::vector<double> record =
      not_finite_record(first_not_finite_in_rows(s, s.slab.halo_below + 1, s.p.ny - s.slab.halo_above));
  const std::vector<double> all = processes.gather_to_first(record);
  // The lowest i wins, then the lowest j: a slab with (i 7, j 2) loses to a later one with (i 3, j
  // 40). Slab order alone would not do, since every slab spans all i. The broadcast then replaces
  // each process's own record with the choice made on process 0.
  for (std::size_t at = 0; at < all.size(); at += record.size())
    if (all[at] != 0.0 && (record[0] == 0.0 || all[at + 3] < record[3] ||
                           (all[at + 3] == record[3] && all[at + 4] < record[4])))
      std::copy(all.begin() + static_cast<std::ptrdiff_t>(at),
                all.begin() + static_cast<std::ptrdiff_t>(at + record.size()), record.begin());
  processes.broadcast_from_first(record.data(), record.size());
  return not_finite_of(record);
}

}  // namespace

std::optional<NotFinite> first_not_finite(const State& s, Processes& processes) {
  if (processes.size() > 1 && !s.p.three_dimensional()) return first_not_finite_in_plane(s, processes);
  // Each process's first; the lowest slab's that has one is the box's
  // first, and every process learns it.
  std::vector<double> record = not_finite_record(first_not_finite(s));
  const std::vector<double> all = processes.gather_to_first(record);
  // No comparison is needed here: slabs are stacked along k, the outermost index of the search, so
  // the first record found in slab order is the box's first.
  for (std::size_t at = 0; at < all.size(); at += record.size())
    if (all[at] != 0.0) {
      std::copy(all.begin() + static_cast<std::ptrdiff_t>(at),
                all.begin() + static_cast<std::ptrdiff_t>(at + record.size()), record.begin());
      break;
    }
  processes.broadcast_from_first(record.data(), record.size());
  return not_finite_of(record);
}

// files_of_other_runs judges names by the same rules (a plain "0" for step 0, the suffix for both
// binary formats), so the two must change together.
std::string snapshot_name(int step, SnapshotFormat format) {
  return "out_" + (step == 0 ? std::string("0") : step_digits(step)) + (format == SnapshotFormat::text ? "" : ".vti");
}

// owners_ is indexed by the box's layer number, ghosts included: slabs of 3 and 2 layers give {0,
// 0, 0, 0, 1, 1, 1}. The bottom ghost belongs to process 0 and the top one to the last process.
BoxLayers::BoxLayers(const State& s, Processes& processes)
    : s_(s), processes_(processes), buffer_(s.psi.layer_size()), owners_{0} {
  for (int part = 0; part < processes.size(); ++part)
    owners_.insert(owners_.end(), static_cast<std::size_t>(slab_of(s.slab.total, processes.size(), part).layers),
                   part);
  owners_.push_back(processes.size() - 1);
}

// A layer of process 0's own is returned in place; others share one buffer, so a returned pointer
// holds only until the next layer is received. Each call for another process's layer consumes one
// message, so layers must be asked for once each, in the order send_box_layers sends them.
const double* BoxLayers::layer(const Grid& g, int k) {
  const int owner = owners_[static_cast<std::size_t>(k)];
  if (owner == processes_.rank()) return g.row(0, k - s_.slab.offset);
  processes_.receive_from(owner, buffer_.data(), buffer_.size());
  return buffer_.data();
}

void send_box_layers(const State& s, const std::vector<const Grid*>& fields, bool ghost_layers,
                     Processes& processes) {
  // Only the slab at the top adds its ghost layer, matching the last entry of owners_. Layer 0 is
  // not sent, as process 0 holds the bottom ghost itself.
  const int last = ghost_layers && s.slab.holds_top(s.p.nz) ? s.p.nz + 1 : s.p.nz;
  for (const Grid* g : fields)
    for (int k = 1; k <= last; ++k) processes.send_to_first(g->row(0, k), g->layer_size());
}

PlaneRows::PlaneRows(const State& s, Processes& processes) : s_(s), processes_(processes) {}

// Called on process 0, whose slab starts the plane, so its row numbers are the plane's. Another
// slab's rows arrive as one block, received when the field or slab changes and kept until the
// next. Going back to an earlier block would wait for a message already consumed, so each field's
// rows must be asked for in rising order.
const double* PlaneRows::row(const Grid& g, int j) {
  const int parts = processes_.size(), total = s_.slab.total;
  int part = 0;  // the slab whose own rows hold row j
  for (; part + 1 < parts; ++part)
    if (const SlabShare own = slab_of(total, parts, part); j <= own.slab.offset + own.layers) break;
  if (part == 0) return g.row(j);
  if (field_ != &g || part_ != part) {
    const SlabShare own = slab_of(total, parts, part);
    // The last slab's block also carries the plane's top ghost row, as send_plane_rows sends it.
    const int rows = own.layers + (part + 1 == parts ? 1 : 0);
    block_.resize(static_cast<std::size_t>(rows) * g.extent().columns);
    processes_.receive_from(part, block_.data(), block_.size());
    field_ = &g;
    part_ = part;
    first_ = own.slab.offset + 1;
  }
  return block_.data() + static_cast<std::size_t>(j - first_) * g.extent().columns;
}

void send_plane_rows(const State& s, const std::vector<const Grid*>& fields, Processes& processes) {
  // Own rows only, plus the ghost row where no slab lies above. With ny = 12, two halo rows below
  // and none above, rows 3 to 13 go out: ten own rows and the ghost.
  const int first = s.slab.halo_below + 1, last = s.p.ny - s.slab.halo_above + (s.slab.halo_above == 0 ? 1 : 0);
  for (const Grid* g : fields)
    processes.send_to_first(g->row(first), static_cast<std::size_t>(last - first + 1) * g->extent().columns);
}

namespace {

// The text snapshot of a plane spread over processes, column after column
// as one process writes it: blocks of columns, each slab's own rows of them
// sent to process 0 (psi's, then c's).
void write_plane_slabs_text(const State& s, OutputFile* out, Processes& processes) {
  const int nx = s.p.nx, total = s.slab.total, first_row = s.slab.halo_below + 1;
  const int own = s.p.ny - s.slab.halo_below - s.slab.halo_above;
  // Limits a block to about 2^20 values a field on process 0: 4096 rows give 256 columns, and more
  // than 2^20 rows still give one. Every process must arrive at the same number, since each block
  // is one message from each sender.
  const int block = std::max(1, (1 << 20) / total);  // columns a block
  std::vector<double> mine, psi, c;
  // This slab's own rows of the block, psi's then c's, column after column.
  const auto pack_own = [&](int i0, int count) {
    mine.clear();
    for (const Grid* g : {&s.psi, &s.c})
      for (int i = i0; i < i0 + count; ++i)
        for (int j = first_row; j < first_row + own; ++j) mine.push_back((*g)(i, j));
  };
  for (int i0 = 1; i0 <= nx; i0 += block) {
    const int count = std::min(block, nx + 1 - i0);
    if (processes.rank() != 0) {
      pack_own(i0, count);
      processes.send_to_first(mine.data(), mine.size());
      continue;
    }
    psi.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(total));
    c.resize(psi.size());
    for (int part = 0; part < processes.size(); ++part) {
      const SlabShare slab = slab_of(total, processes.size(), part);
      const std::size_t values = static_cast<std::size_t>(count) * static_cast<std::size_t>(slab.layers);
      if (part == 0) {
        pack_own(i0, count);
      } else {
        mine.resize(2 * values);
        processes.receive_from(part, mine.data(), mine.size());
      }
      const auto rows = static_cast<std::size_t>(slab.layers);
      for (std::size_t n = 0; n < values; ++n) {
        // Moves value n from the slab's short columns to the plane's full ones. With 10 rows in
        // the slab, offset 20 and total 50, n = 23 is column 2, row 3, and lands at 2 * 50 + 20 +
        // 3 = 123.
        const std::size_t at = n / rows * static_cast<std::size_t>(total) + static_cast<std::size_t>(slab.slab.offset) +
                               n % rows;
        psi[at] = mine[n];
        c[at] = mine[values + n];
      }
    }
    print_columns(psi.data(), c.data(), count, total, *out);
  }
}

}  // namespace

void write_snapshot(const State& s, const std::string& name, SnapshotFormat format, int step, Processes& processes) {
  const bool box = s.p.three_dimensional(), plane_slabs = !box && processes.size() > 1;
  // Each sender here must match the reader process 0 uses below: whole blocks of rows for
  // PlaneRows, single layers for BoxLayers, blocks of columns for the text of a plane.
  if (processes.rank() != 0) {
    if (plane_slabs && format == SnapshotFormat::text) return write_plane_slabs_text(s, nullptr, processes);
    if (plane_slabs) return send_plane_rows(s, {&s.psi, &s.c}, processes);
    send_box_layers(s, {&s.psi, &s.c}, false, processes);
    return;
  }
  OutputFile out(name, OutputFile::Mode::staged);
  if (format == SnapshotFormat::text) {
    if (plane_slabs)
      write_plane_slabs_text(s, &out, processes);
    else
      print_2dfields(s.psi, s.c, s.p.nx, s.p.ny, out);
  } else {
    // The interior's points from (0, 0), the spacing in the run's unit of length.
    const int ny = plane_slabs ? s.slab.total : s.p.ny;
    const ImageGrid grid{s.p.nx, ny, box ? s.slab.total : 1, s.p.dx};
    BoxLayers layers(s, processes);
    PlaneRows rows(s, processes);
    const auto interior = [&](std::string name, const Grid& g) {
      const std::size_t stride = g.extent().columns;
      // j and k count from 0 while the grid's interior starts at 1, and the added 1 steps over the
      // ghost column. In a box the layer is fetched at j = 0 and reused for its other rows, so
      // each layer must be read from its first row up, and only once.
      return FieldRows{std::move(name), [&layers, &rows, field = &g, box, plane_slabs, stride,
                                         layer = static_cast<const double*>(nullptr)](int j, int k) mutable {
                         if (plane_slabs) return rows.row(*field, j + 1) + 1;
                         if (!box) return field->row(j + 1) + 1;
                         if (j == 0) layer = layers.layer(*field, k + 1) + field->index(1, 1);
                         return layer + static_cast<std::size_t>(j) * stride;
                       }};
    };
    // psi before c, the order in which the other processes send their fields.
    write_vti(out, grid, {interior("psi", s.psi), interior(s.model == Model::thermal ? "U" : "c", s.c)},
              format == SnapshotFormat::vti_single, static_cast<double>(step) * s.p.dt);
  }
  out.close();
}

// Row 1 is counted within the slab, so it is the domain's first row only on a process whose slab
// starts there.
void write_profile(const State& s, const std::string& name) {
  OutputFile out(name, OutputFile::Mode::staged);
  print_1dfield(s.c.row(1, s.p.first_layer()), s.p.nx, s.p.dx, out);
  out.close();
}

}  // namespace dendrite
