// Checkpoints: everything a run needs to go on exactly where it stopped, in
// one binary file of the program's own format.
//
// The file, all numbers in the machine's byte order (little-endian on x86-64):
//
//   bytes   content
//   8       magic "DNDRCKPT"
//   4       format version (u32): 2, 3 for a run with noise, 4 for the
//           thermal model, 5 for a box (either model, no noise)
//   4       byte-order mark (u32) 0x01020304
//   ...     the eleven parameters in file order: i32 for integers, f64 for reals
//   4       model (u32): 0 the specified one; 2 and 3 the quantitative one
//           with tau proportional to e^u and constant (1, its former in-place
//           sweeps, is refused); 4 the thermal model
//   16      version 3: the noise strength F (f64) and seed (u64); version 5
//           too (F 0: no noise)
//   40      version 4, and 5 of the thermal model: D, W0, tau0, seed radius
//           (f64), U sub-steps and steps between integrals (i32)
//   56      version 6 (a directional run, plane or box; the noise block
//           always): thermal length, pulling speed, front position,
//           perturbation amplitude, the melt's c (0: k) (f64), mode (i32),
//           perturbation seed (u64),
//           flags (u32: 1 periodic sides, 2 boundary layer at the start,
//           4 frozen relaxation), the frame's shift in cells (i64)
//   4       step: the number of steps done (i32)
//   8       digest of the history's first `step` lines, the run's own (u64,
//           the 64-bit FNV-1a of their bytes)
//   32      tip tracker: x1, y1, x2, y2 of the last crossing (f64)
//   44      generators: ran ix (u32), iy, k (i32), am (f32); gasdev gset (f32),
//           iset (i32); gasdev2 gset (f32), iset (i32); rand x, y, z (u32)
//   8       columns nx + 2 and rows ny + 2 of the active grid (i32 each)
//   4       versions 5 and 6: layers nz + 2 (i32; version 6 writes 1 for a plane)
//   ...     psi, c, eu, dpsi over the active grid, ghost cells included, each
//           as rows j = 0..ny+1 of columns i = 0..nx+1 (f64), in a box
//           layer after layer, k = 0..nz+1
//   8       checksum of every byte before it: 64-bit FNV-1a taken over 8-byte
//           words, then over the bytes left over
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/directional.hpp"
#include "models/noise.hpp"
#include "models/random.hpp"
#include "setup/variables.hpp"

namespace dendrite {

inline constexpr const char* kCheckpointFile = "checkpoint";

struct Checkpoint {
  Params p;
  std::uint32_t model = 0;
  Noise noise;  // written (as version 3) only when on
  ThermalParams thermal;  // written (as version 4) for the thermal model only
  Directional directional;  // written (as version 6) for a directional run only
  std::int32_t step = 0;
  std::uint64_t history_digest = 0;  // of the first `step` lines of the history
  std::array<double, 4> tip{};       // x1, y1, x2, y2
  GeneratorState generators{};
  // The active grid of each field, (nx + 2) * (ny + 2) values (times
  // nz + 2 in a box), i fastest.
  std::vector<double> psi, c, eu, dpsi;
};

// The active grid of a field, i fastest, then j, then k (nz 0: a plane's
// one layer), and back.
std::vector<double> active_grid(const Grid& g, int nx, int ny, int nz = 0);
void restore_active_grid(const std::vector<double>& values, Grid& g, int nx, int ny, int nz = 0);

std::string encode_checkpoint(const Checkpoint& checkpoint);

// Throws RunError naming `name` and what is wrong: not a checkpoint, another
// format version (naming both), truncated, damaged (checksum), sizes that do not match.
Checkpoint decode_checkpoint(std::string_view bytes, const std::string& name);

// Writes the checkpoint under a temporary name, flushes it to the disk and
// renames it into place, so that the file under its name is always whole.
void write_checkpoint_file(const Checkpoint& checkpoint);

// The same for a box whose fields are not copied whole: those of `header`
// are ignored, and each field's layers are written as they come from
// `layer(field, k)` (field 0 to 3: psi, c, e^u, dpsi; k = 0..nz + 1, in
// order), which gives the (nx + 2)(ny + 2) values of the layer; for a
// plane its rows, k = 0..ny + 1 of nx + 2 values each. The bytes are those
// of the checkpoint with the fields filled in.
void write_checkpoint_file(const Checkpoint& header, const std::function<const double*(int field, int k)>& layer);

// Reads and decodes the checkpoint file of the current directory. With
// `fields_later`, the checkpoint is checked whole (its checksum formed in
// pieces) but only its header is kept, its fields left empty for
// load_box_fields: no copy of a field is made.
Checkpoint read_checkpoint_file(bool fields_later = false);

// Reads the fields of the checkpoint whose header is `header` straight into
// `layer(field, k)` (field 0 to 3: psi, c, e^u, dpsi): a box's layers
// k = 0..nz + 1 of (nx + 2)(ny + 2) values each, a plane's rows k =
// 0..ny + 1 of nx + 2 values; throws RunError if the file is no longer the
// one read_checkpoint_file checked.
void load_box_fields(const Checkpoint& header, const std::function<double*(int field, int k)>& layer);

// What the checkpoint of the current directory holds, read and checked as
// --resume reads it, as one JSON object: its format version, step, model,
// parameters and grid.
std::string describe_checkpoint_file();

// The word a checkpoint stores for a model's scheme, and the name of a word
// ("unknown" for a word no program wrote).
std::uint32_t checkpoint_model_word(Model model);
std::string_view checkpoint_model_name(std::uint32_t word);
// The model of a model word, none for a word of no model this program computes.
std::optional<Model> checkpoint_model(std::uint32_t word);

// The word of the quantitative model's former in-place sweeps, which this
// program no longer computes.
inline constexpr std::uint32_t kFormerAntiTrappingWord = 1;

// The first parameter whose value differs between the two (bit for bit),
// described as "dx: checkpoint 0.9, input 0.8"; empty when all agree.
std::string parameter_difference(const Params& checkpoint, const Params& input);

}  // namespace dendrite
