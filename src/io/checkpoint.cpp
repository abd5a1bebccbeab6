/*
 * Turns a run's state into a checkpoint file and back: a preamble, a header, four fields of
 * doubles in a fixed order and a checksum of everything before it. Small states pass through
 * memory whole, by encode_checkpoint and decode_checkpoint. Large ones are streamed: the header is
 * read first while the file is summed, and load_box_fields then scans the file again and copies
 * each piece to its layer. Both ways share encode_header and read_header, which must list the same
 * values in the same order. Whatever does not fit is refused with a RunError that names the file.
 */
#include "io/checkpoint.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "grid/slab.hpp"
#include "io/files.hpp"
#include "io/numtext.hpp"

namespace dendrite {

namespace {

constexpr char kMagic[8] = {'D', 'N', 'D', 'R', 'C', 'K', 'P', 'T'};
// Raised with every change of the content; a file of another version is
// refused. A run without noise writes version 2, which the program before
// the noise wrote too; version 3 adds the noise after the model word.
// Version 6 is a directional run's, a plane or a box.
constexpr std::uint32_t kVersion = 2, kNoiseVersion = 3, kThermalVersion = 4, kBoxVersion = 5,
                        kDirectionalVersion = 6;
constexpr std::uint32_t kThermalWord = 4;

// The order of the tests matters, since a run can meet several: a directional box is version 6,
// not 5, and a box with the thermal word is version 5, not 4. The reader relies on the version to
// know which optional values follow.
std::uint32_t version_of(const Checkpoint& k) {
  if (k.directional.on) return kDirectionalVersion;
  if (k.p.three_dimensional()) return kBoxVersion;
  return k.model == kThermalWord ? kThermalVersion : k.noise.on() ? kNoiseVersion : kVersion;
}
// Stored in the machine's own order, so a machine of the opposite order reads 0x04030201 and
// refuses the file.
constexpr std::uint32_t kByteOrderMark = 0x01020304u;

// FNV-1a taken over 8-byte words (the machine's order) and then the bytes
// left over: a word at a time keeps the checksum of 46 MB fast.
std::uint64_t checksum(std::string_view bytes) {
  // Twenty bytes are taken as two words and then four single bytes. The cut into words starts at
  // the first byte, so the result depends on the position of each byte, which the streaming form
  // must reproduce.
  std::uint64_t h = kFnvOffsetBasis;
  std::size_t k = 0;
  for (; k + sizeof(std::uint64_t) <= bytes.size(); k += sizeof(std::uint64_t)) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + k, sizeof word);
    h = (h ^ word) * kFnvPrime;
  }
  for (; k < bytes.size(); ++k) h = (h ^ static_cast<unsigned char>(bytes[k])) * kFnvPrime;
  return h;
}

// The same checksum formed as the bytes arrive, in pieces of any length.
class StreamingChecksum {
 public:
  // Words must fall at the same places as in checksum(), whatever the pieces. After pieces of 5
  // and 7 bytes, the first 5 wait in word_, 3 of the second complete that word, and the last 4
  // wait in turn. On return fewer than eight bytes are pending.
  void add(std::string_view bytes) {
    std::size_t at = 0;
    while (pending_ > 0 && pending_ < sizeof word_ && at < bytes.size()) word_[pending_++] = bytes[at++];
    if (pending_ == sizeof word_) {
      take(word_);
      pending_ = 0;
    }
    for (; at + sizeof word_ <= bytes.size(); at += sizeof word_) take(bytes.data() + at);
    for (; at < bytes.size(); ++at) word_[pending_++] = bytes[at];
  }
  // The waiting bytes are folded into a copy of the state, so the value can be asked for without
  // disturbing later calls of add.
  std::uint64_t value() const {
    std::uint64_t h = h_;
    for (std::size_t k = 0; k < pending_; ++k) h = (h ^ static_cast<unsigned char>(word_[k])) * kFnvPrime;
    return h;
  }

 private:
  void take(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    h_ = (h_ ^ word) * kFnvPrime;
  }
  std::uint64_t h_ = kFnvOffsetBasis;
  char word_[sizeof(std::uint64_t)];
  std::size_t pending_ = 0;
};

// Values are appended as their raw bytes with no padding between them, so the type given to put
// fixes the width in the file. This is why callers cast ints to std::int32_t first.
class Encoder {
 public:
  template <class T>
  void put(const T& value) {
    bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
  }
  void put_all(const std::vector<double>& values) {
    bytes_.append(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(double));
  }
  std::string& bytes() { return bytes_; }

 private:
  std::string bytes_;
};

// Reads values back in the order they were put, each get advancing the position by the size of its
// type. It keeps a view of the bytes and a reference to the name, so both must outlive it.
class Decoder {
 public:
  Decoder(std::string_view bytes, const std::string& name) : bytes_(bytes), name_(name) {}
  template <class T>
  T get() {
    T value;
    need(sizeof value);
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  std::vector<double> get_all(std::size_t count) {
    // Tested before the vector is made, so that a short input is refused before memory is taken
    // for it.
    need(count * sizeof(double));
    std::vector<double> values(count);
    std::memcpy(values.data(), bytes_.data() + at_, count * sizeof(double));
    at_ += count * sizeof(double);
    return values;
  }
  std::size_t position() const { return at_; }
  [[noreturn]] void refuse(const std::string& why) const { throw RunError(name_ + ": " + why); }

 private:
  void need(std::size_t n) const {
    // The position never passes the end, because each read is tested first; the unsigned
    // difference therefore cannot wrap.
    if (bytes_.size() - at_ < n) refuse("truncated: ends after " + std::to_string(bytes_.size()) + " bytes");
  }
  std::string_view bytes_;
  const std::string& name_;
  std::size_t at_ = 0;
};

}  // namespace

// Packs the cells in use, ghosts included, and leaves out the unused rest of each row of a larger
// array. With nx = 4, ny = 3 and nz = 0 that is 6 x 5 x 1 = 30 values, x varying fastest. The grid
// must hold its cells.
std::vector<double> active_grid(const Grid& g, int nx, int ny, int nz) {
  std::vector<double> values;
  const int layers = nz > 0 ? nz + 2 : 1;
  values.reserve(static_cast<std::size_t>(nx + 2) * static_cast<std::size_t>(ny + 2) * static_cast<std::size_t>(layers));
  for (int k = 0; k < layers; ++k)
    for (int j = 0; j <= ny + 1; ++j) values.insert(values.end(), g.row(j, k), g.row(j, k) + nx + 2);
  return values;
}

// The inverse of active_grid for the same nx, ny and nz. The length of the values is not tested
// here, so it must match those numbers, and the grid must be held and large enough.
void restore_active_grid(const std::vector<double>& values, Grid& g, int nx, int ny, int nz) {
  auto from = values.begin();
  const int layers = nz > 0 ? nz + 2 : 1;
  for (int k = 0; k < layers; ++k)
    for (int j = 0; j <= ny + 1; ++j, from += nx + 2) std::copy(from, from + nx + 2, g.row(j, k));
}

namespace {

// Every byte of the file before the fields.
std::string encode_header(const Checkpoint& k) {
  Encoder out;
  out.bytes().append(kMagic, sizeof kMagic);
  out.put(version_of(k));
  out.put(kByteOrderMark);
  // The order and the kinds of the entries in kParameters are part of the file format: read_header
  // walks the same table.
  for (const ParameterInfo& info : kParameters) {
    if (info.is_integer())
      out.put(static_cast<std::int32_t>(k.p.*info.integer));
    else
      out.put(k.p.*info.real);
  }
  out.put(k.model);
  const Directional& d = k.directional;
  // A box or a directional run writes the noise even when it is off, because its version alone
  // tells the reader that the values are there.
  if (k.noise.on() || k.p.three_dimensional() || d.on) {
    out.put(k.noise.strength);
    out.put(k.noise.seed);
  }
  if (d.on) {
    for (const double x : {d.thermal_length, d.pulling_speed, d.front_position, d.amplitude, d.melt}) out.put(x);
    out.put(static_cast<std::int32_t>(d.mode));
    out.put(d.perturbation_seed);
    // One bit for each switch: a periodic run with frozen relaxation and no boundary layer stores
    // 1 + 4 = 5.
    out.put(static_cast<std::uint32_t>((d.lateral == Lateral::periodic ? 1u : 0u) | (d.boundary_layer ? 2u : 0u) |
                                       (d.frozen_relaxation ? 4u : 0u)));
    out.put(d.shift);
  }
  if (k.model == kThermalWord) {
    for (const double x : {k.thermal.D, k.thermal.W0, k.thermal.tau0, k.thermal.seed_radius}) out.put(x);
    out.put(static_cast<std::int32_t>(k.thermal.u_substeps));
    out.put(static_cast<std::int32_t>(k.thermal.integrals_skip));
  }
  out.put(k.step);
  out.put(k.history_digest);
  for (const double x : k.tip) out.put(x);
  const GeneratorState& g = k.generators;
  out.put(g.ran_ix);
  out.put(g.ran_iy);
  out.put(g.ran_k);
  out.put(g.ran_am);
  out.put(g.gasdev_gset);
  out.put(g.gasdev_iset);
  out.put(g.gasdev2_gset);
  out.put(g.gasdev2_iset);
  out.put(g.legacy_x);
  out.put(g.legacy_y);
  out.put(g.legacy_z);
  out.put(static_cast<std::int32_t>(k.p.nx + 2));
  out.put(static_cast<std::int32_t>(k.p.ny + 2));
  // A directional run needs the layer count even in a plane, where it is 1, since version 6 covers
  // both planes and boxes and the reader tells them apart by it.
  if (k.p.three_dimensional() || d.on) out.put(static_cast<std::int32_t>(k.p.three_dimensional() ? k.p.nz + 2 : 1));
  return std::move(out.bytes());
}

}  // namespace

std::string encode_checkpoint(const Checkpoint& k) {
  Encoder out;
  out.bytes().reserve(512 + 4 * k.psi.size() * sizeof(double));
  out.bytes() = encode_header(k);
  for (const auto* field : {&k.psi, &k.c, &k.eu, &k.dpsi}) out.put_all(*field);
  // The checksum is computed before put appends it, so it covers every byte but its own eight.
  out.put(checksum(out.bytes()));
  return std::move(out.bytes());
}

namespace {

// The magic, the format version (returned) and the byte order.
std::uint32_t read_preamble(Decoder& in, std::string_view bytes) {
  // Compared on the raw bytes before anything is decoded, so that a foreign file, even one of a
  // few bytes, is named as such and not as truncated.
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    in.refuse("not a checkpoint of this program");
  // Only steps over the magic, which has been compared already.
  in.get<std::array<char, sizeof kMagic>>();
  const auto version = in.get<std::uint32_t>();
  if (version < kVersion || version > kDirectionalVersion)
    in.refuse("format version " + std::to_string(version) + ", this program reads versions " +
              std::to_string(kVersion) + " to " + std::to_string(kDirectionalVersion) +
              " only (resume it with the program that wrote it, or start the run anew)");
  if (in.get<std::uint32_t>() != kByteOrderMark) in.refuse("written on a machine of another byte order");
  return version;
}

// A directional run's values and its frame's shift, checked.
void read_directional(Decoder& in, Checkpoint& k) {
  Directional& d = k.directional;
  d.on = true;
  for (double* x : {&d.thermal_length, &d.pulling_speed, &d.front_position, &d.amplitude, &d.melt})
    *x = in.get<double>();
  d.mode = in.get<std::int32_t>();
  d.perturbation_seed = in.get<std::uint64_t>();
  const auto flags = in.get<std::uint32_t>();
  d.lateral = (flags & 1u) != 0 ? Lateral::periodic : Lateral::mirror;
  d.boundary_layer = (flags & 2u) != 0;
  d.frozen_relaxation = (flags & 4u) != 0;
  d.shift = in.get<std::int64_t>();
  // The comparisons are written negated so that a NaN, for which each comparison is false, is
  // refused too. Flags above 7 would carry bits that no switch here uses.
  if (!(d.thermal_length > 0) || !(d.pulling_speed > 0) || !std::isfinite(d.thermal_length) ||
      !std::isfinite(d.pulling_speed) || !std::isfinite(d.front_position) || !std::isfinite(d.amplitude) ||
      !(d.melt >= 0 && d.melt <= 1) ||
      d.mode < 0 || flags > 7u || d.shift < 0)
    in.refuse("damaged: directional values out of range");
}

// Everything after the preamble up to the fields, checked; a box's nz
// from its layers.
Checkpoint read_header(Decoder& in, std::uint32_t version) {
  // Each optional block is read under the condition that encode_header wrote it under, expressed
  // through the version and the model word. One value too many or too few would shift all that
  // follow.
  Checkpoint k;
  for (const ParameterInfo& info : kParameters) {
    if (info.is_integer())
      k.p.*info.integer = in.get<std::int32_t>();
    else
      k.p.*info.real = in.get<double>();
  }
  k.model = in.get<std::uint32_t>();
  const bool directional = version == kDirectionalVersion;
  if (version == kNoiseVersion || version == kBoxVersion || directional) {
    k.noise.strength = in.get<double>();
    k.noise.seed = in.get<std::uint64_t>();
    const bool off_allowed = version != kNoiseVersion;  // a box writes strength 0 for no noise
    if (!(k.noise.on() || (off_allowed && k.noise.strength == 0)) || !std::isfinite(k.noise.strength))
      in.refuse("damaged: a noise strength that is not positive");
    if (checkpoint_model(k.model) == Model::specified) in.refuse("damaged: noise with the specified model, which has none");
  }
  if (directional) read_directional(in, k);
  bool box = version == kBoxVersion;
  const std::optional<Model> model = checkpoint_model(k.model);
  const bool quantitative = model && *model != Model::specified && *model != Model::thermal;
  // A directional run needs a known model that is neither specified nor thermal. A box needs any
  // known model but the specified one; value_or turns an unknown word into a refusal. In a plane
  // version 4 and the thermal word must come together, while an unknown word passes and is given
  // the specified model's size limit below.
  if (directional ? !quantitative
      : box       ? model.value_or(Model::specified) == Model::specified
                  : (version == kThermalVersion) != (k.model == kThermalWord))
    in.refuse("damaged: format version " + std::to_string(version) + " with model word " + std::to_string(k.model));
  if (version == kThermalVersion || (box && k.model == kThermalWord)) {
    for (double* x : {&k.thermal.D, &k.thermal.W0, &k.thermal.tau0, &k.thermal.seed_radius}) *x = in.get<double>();
    k.thermal.u_substeps = in.get<std::int32_t>();
    k.thermal.integrals_skip = in.get<std::int32_t>();
  }
  k.step = in.get<std::int32_t>();
  k.history_digest = in.get<std::uint64_t>();
  for (double& x : k.tip) x = in.get<double>();
  GeneratorState& g = k.generators;
  g.ran_ix = in.get<std::uint32_t>();
  g.ran_iy = in.get<std::int32_t>();
  g.ran_k = in.get<std::int32_t>();
  g.ran_am = in.get<float>();
  g.gasdev_gset = in.get<float>();
  g.gasdev_iset = in.get<std::int32_t>();
  g.gasdev2_gset = in.get<float>();
  g.gasdev2_iset = in.get<std::int32_t>();
  g.legacy_x = in.get<std::uint32_t>();
  g.legacy_y = in.get<std::uint32_t>();
  g.legacy_z = in.get<std::uint32_t>();
  const auto columns = in.get<std::int32_t>(), rows = in.get<std::int32_t>();
  const std::int32_t layers = box || directional ? in.get<std::int32_t>() : 1;
  // Any count but 1 makes it a box, so a damaged count such as 0 or 3 meets the lower limit of
  // four layers below: two interior and two ghost.
  if (directional) box = layers != 1;
  const int largest = box ? kMaxBoxInterior : max_interior(checkpoint_model(k.model).value_or(Model::specified));
  // Along the axis that processes share in slabs (y in a plane, z in a
  // box) a run may be longer than one process holds.
  const std::int64_t shared = static_cast<std::int64_t>(largest) * kMaxSlabs;
  // The ranges of nx and ny are tested before 2 is added to them, so the sums cannot overflow. The
  // stored columns and rows repeat what the parameters say and must agree with them, because the
  // field sizes are computed from these numbers.
  if (k.p.nx < 2 || k.p.ny < 2 || k.p.nx > largest || k.p.ny > (box ? largest : shared) || columns != k.p.nx + 2 ||
      rows != k.p.ny + 2 || (box && (layers < 4 || layers > shared + 2)))
    in.refuse("grid of " + std::to_string(columns) + " x " + std::to_string(rows) +
              (box ? " x " + std::to_string(layers) : std::string()) + " cells does not match nx " +
              std::to_string(k.p.nx) + ", ny " + std::to_string(k.p.ny));
  if (box) k.p.nz = layers - 2;
  return k;
}

// The values of a field of the checkpoint of k: its active grid.
std::size_t field_values(const Checkpoint& k) {
  return static_cast<std::size_t>(k.p.nx + 2) * static_cast<std::size_t>(k.p.ny + 2) *
         static_cast<std::size_t>(k.p.three_dimensional() ? k.p.nz + 2 : 1);
}

std::uint64_t stored_checksum(std::string_view bytes, const std::string& name) {
  // Needs at least eight bytes, which decode_checkpoint tests first.
  return Decoder(bytes.substr(bytes.size() - sizeof(std::uint64_t)), name).get<std::uint64_t>();
}

}  // namespace

Checkpoint decode_checkpoint(std::string_view bytes, const std::string& name) {
  Decoder in(bytes, name);
  // Read before the checksum is tested, so that a file of another version or byte order gets its
  // own message instead of a checksum mismatch.
  const std::uint32_t version = read_preamble(in, bytes);
  if (bytes.size() < sizeof(std::uint64_t) ||
      checksum(bytes.substr(0, bytes.size() - sizeof(std::uint64_t))) != stored_checksum(bytes, name))
    in.refuse("damaged or truncated (checksum mismatch)");
  Checkpoint k = read_header(in, version);
  // The same order as in encode_checkpoint; the fields carry no names in the file.
  for (auto* field : {&k.psi, &k.c, &k.eu, &k.dpsi}) *field = in.get_all(field_values(k));
  // Exactly the stored checksum must remain. This also catches a last field that ran on into the
  // checksum's own bytes.
  if (in.position() + sizeof(std::uint64_t) != bytes.size()) in.refuse("damaged: unexpected bytes after the fields");
  return k;
}

void write_checkpoint_file(const Checkpoint& checkpoint) {
  OutputFile file(kCheckpointFile, OutputFile::Mode::durable);
  file.write(encode_checkpoint(checkpoint));
  file.close();
}

// Writes the same bytes as the version above when given the same values, without holding the
// fields in memory. `layer` is asked for fields 0 to 3 (psi, c, eu, dpsi), each from k = 0 upward,
// and must return a whole layer of a box or a whole row of a plane, ghost cells included and
// without gaps. The field vectors of `header` are not used.
void write_checkpoint_file(const Checkpoint& header, const std::function<const double*(int field, int k)>& layer) {
  OutputFile file(kCheckpointFile, OutputFile::Mode::durable);
  StreamingChecksum sum;
  const auto write = [&](std::string_view bytes) {
    sum.add(bytes);
    file.write(bytes);
  };
  write(encode_header(header));
  // A box's layers, or a plane's rows.
  const bool box = header.p.three_dimensional();
  const std::size_t unit_bytes = static_cast<std::size_t>(header.p.nx + 2) *
                                 static_cast<std::size_t>(box ? header.p.ny + 2 : 1) * sizeof(double);
  const int last = box ? header.p.nz + 1 : header.p.ny + 1;
  for (int field = 0; field < 4; ++field)
    for (int k = 0; k <= last; ++k) write({reinterpret_cast<const char*>(layer(field, k)), unit_bytes});
  const std::uint64_t total = sum.value();
  // Written past the lambda above, since the checksum must not be summed itself.
  file.write({reinterpret_cast<const char*>(&total), sizeof total});
  file.close();
}

namespace {

// The largest checkpoint holds four fields of the largest grid a model
// takes; a larger file is refused before it is read whole.
constexpr std::size_t kSide = kMaxQuantitativeInterior + 2, kBoxSide = kMaxBoxInterior + 2;
// The box decides the limit: 32 x 2048^3 bytes are 2^38, against 32 x 8192^2 = 2^31 for the plane.
// The last 4096 bytes leave room for the header and the checksum.
constexpr std::size_t kLargest = 4 * sizeof(double) * std::max(kSide * kSide, kBoxSide * kBoxSide * kBoxSide) + 4096;
constexpr std::string_view kOpenHint = " (a run writes it with --checkpoint-every)";
constexpr std::size_t kHeadBytes = 4096;  // more than any header

// The checkpoint file read in pieces: its first bytes, its size, the
// checksum of all but its last eight bytes and those bytes' value.
struct ScannedFile {
  std::string head;
  std::size_t size = 0;
  std::uint64_t body_checksum = 0, stored_checksum = 0;
};

// Reads the checkpoint file in pieces; `body` is handed every byte but the
// last eight (the stored checksum) in order, each piece with its place in
// the file.
ScannedFile scan_checkpoint_file(const std::function<void(std::string_view piece, std::size_t at)>& body = {}) {
  ScannedFile file;
  StreamingChecksum sum;
  std::string held;  // the last bytes seen, not yet summed: the stored checksum at the end
  std::size_t summed = 0;
  read_blocks(
      kCheckpointFile,
      [&](std::string_view block) {
        // Takes only what the head still lacks; once it has 4096 bytes the length is zero and
        // nothing is added.
        file.head.append(block.substr(0, kHeadBytes - std::min(kHeadBytes, file.head.size())));
        file.size += block.size();
        held.append(block);
        // Where the file ends is not known in advance, so the latest eight bytes are always held
        // back. If blocks of 10 and 5 bytes arrive, 2 bytes are summed and 8 held, then 5 more are
        // summed and 8 held again.
        if (held.size() > sizeof(std::uint64_t)) {
          const std::string_view piece = std::string_view(held).substr(0, held.size() - sizeof(std::uint64_t));
          sum.add(piece);
          if (body) body(piece, summed);
          summed += piece.size();
          // Erased last, because `piece` is a view into `held`.
          held.erase(0, piece.size());
        }
        return file.size <= kLargest;
      },
      kOpenHint);
  if (file.size > kLargest)
    throw RunError(std::string(kCheckpointFile) + ": larger than " + std::to_string(kLargest) + " bytes");
  file.body_checksum = sum.value();
  // A file shorter than eight bytes leaves the stored value at zero; both callers also test the
  // size.
  if (held.size() == sizeof(std::uint64_t)) std::memcpy(&file.stored_checksum, held.data(), held.size());
  return file;
}

}  // namespace

// With fields_later the whole file is still read once for its size and checksum, but only the
// header is decoded and the four fields stay empty. load_box_fields fills the caller's layers
// afterwards.
Checkpoint read_checkpoint_file(bool fields_later) {
  const auto whole = [] {
    return decode_checkpoint(read_whole_file(kCheckpointFile, kLargest, kOpenHint), kCheckpointFile);
  };
  if (!fields_later) return whole();
  const ScannedFile file = scan_checkpoint_file();
  // The decoder keeps a reference to the name, so it needs a string that lives as long.
  const std::string name = kCheckpointFile;
  Decoder in(file.head, name);
  const std::uint32_t version = read_preamble(in, file.head);
  if (file.size < sizeof(std::uint64_t) || file.body_checksum != file.stored_checksum)
    in.refuse("damaged or truncated (checksum mismatch)");
  const Checkpoint k = read_header(in, version);
  // With no fields decoded here, the file's length is held against the one the header implies, so
  // that a missing or surplus part is found before any field is loaded.
  const std::size_t expected = in.position() + 4 * field_values(k) * sizeof(double) + sizeof(std::uint64_t);
  if (file.size < expected) in.refuse("truncated: ends after " + std::to_string(file.size) + " bytes");
  if (file.size > expected) in.refuse("damaged: unexpected bytes after the fields");
  return k;
}

// Needs the header that read_checkpoint_file returned, and layers laid out as for writing. They
// are filled while the file is scanned, so they have already been overwritten if the test at the
// end throws.
void load_box_fields(const Checkpoint& header, const std::function<double*(int field, int k)>& layer) {
  // The header's length depends on which optional blocks it has; encoding it again gives the place
  // where the fields begin.
  const std::size_t skip = encode_header(header).size();
  // A box's layers, or a plane's rows.
  const bool box = header.p.three_dimensional();
  const std::size_t layer_bytes = static_cast<std::size_t>(header.p.nx + 2) *
                                  static_cast<std::size_t>(box ? header.p.ny + 2 : 1) * sizeof(double);
  const std::size_t field_bytes = layer_bytes * static_cast<std::size_t>(box ? header.p.nz + 2 : header.p.ny + 2);
  // The fields' bytes of each piece, each copied to its layer.
  const ScannedFile file = scan_checkpoint_file([&](std::string_view piece, std::size_t at) {
    for (std::size_t n = 0; n < piece.size();) {
      const std::size_t place = at + n;
      if (place < skip) {
        n += std::min(piece.size() - n, skip - place);
        continue;
      }
      // A plane with nx = 4 and ny = 3 has rows of 48 bytes and fields of 240. Byte 300 after the
      // header is then in field 1, 60 bytes into it, so in row 1 at byte 12, and at most 36 bytes
      // are copied before the next row. The copy goes by bytes because a piece may end inside a
      // double.
      const std::size_t in_fields = place - skip, field = in_fields / field_bytes,
                        k = (in_fields % field_bytes) / layer_bytes, in_layer = in_fields % layer_bytes;
      const std::size_t count = std::min(piece.size() - n, layer_bytes - in_layer);
      // Bytes beyond the fourth field are passed over here; the size test below then refuses the
      // file.
      if (field < 4)
        std::memcpy(reinterpret_cast<char*>(layer(static_cast<int>(field), static_cast<int>(k))) + in_layer,
                    piece.data() + n, count);
      n += count;
    }
  });
  // This is a second reading of the file, which may have been replaced since its header was read,
  // so size and checksum are tested again.
  if (file.size != skip + 4 * field_bytes + sizeof(std::uint64_t) || file.body_checksum != file.stored_checksum)
    throw RunError(std::string(kCheckpointFile) + ": changed while it was read");
}

// These numbers are stored in files, so a word must keep its model. The specified model leaves the
// switch and gets 0.
std::uint32_t checkpoint_model_word(Model model) {
  switch (model) {
    case Model::anti_trapping_tau_eu: return 2;
    case Model::anti_trapping_constant_tau: return 3;
    case Model::thermal: return kThermalWord;
    case Model::specified: break;
  }
  return 0;
}

std::optional<Model> checkpoint_model(std::uint32_t word) {
  // Searches through checkpoint_model_word instead of listing the numbers again, so that the two
  // directions cannot disagree. A model added there must be added to this list to be recognised.
  for (const Model known :
       {Model::specified, Model::anti_trapping_tau_eu, Model::anti_trapping_constant_tau, Model::thermal})
    if (word == checkpoint_model_word(known)) return known;
  return std::nullopt;
}

std::string_view checkpoint_model_name(std::uint32_t word) {
  if (const auto model = checkpoint_model(word)) return model_name(*model);
  return word == kFormerAntiTrappingWord ? "anti-trapping, former in-place sweeps" : "unknown";
}

std::string describe_checkpoint_file() {
  // Reads the file whole, fields and checksum included, so a damaged file is refused rather than
  // described.
  const Checkpoint k = read_checkpoint_file();
  return "{\"format_version\": " + std::to_string(version_of(k)) +
         ", \"step\": " + std::to_string(k.step) + ", \"model\": \"" + std::string(checkpoint_model_name(k.model)) +
         "\", \"model_word\": " + std::to_string(k.model) + ", \"noise\": " + noise_json(k.noise) +
         (k.model == kThermalWord ? ", \"thermal\": " + thermal_json(k.thermal) : std::string()) +
         (k.directional.on ? ", \"directional\": " + directional_json(k.directional) : std::string()) +
         ", \"parameters\": {" + parameter_members_json(k.p) +
         "}, \"grid\": {\"columns\": " + std::to_string(k.p.nx + 2) + ", \"rows\": " + std::to_string(k.p.ny + 2) +
         (k.p.three_dimensional() ? ", \"layers\": " + std::to_string(k.p.nz + 2) : std::string()) + "}}\n";
}

std::string parameter_difference(const Params& checkpoint, const Params& input) {
  if (checkpoint.nz != input.nz)
    return "dimension: checkpoint " + std::string(checkpoint.three_dimensional() ? "3" : "2") + ", input " +
           (input.three_dimensional() ? "3" : "2");
  // Only the first difference in the table's order is reported; an empty text means that none was
  // found.
  for (const ParameterInfo& info : kParameters) {
    if (!same_bits(checkpoint, input, info))
      return std::string(info.name) + ": checkpoint " + parameter_value_text(checkpoint, info) + ", input " +
             parameter_value_text(input, info);
  }
  return {};
}

}  // namespace dendrite
