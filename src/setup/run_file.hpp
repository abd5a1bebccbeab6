// The run file "run.toml": a run's model and parameters under named keys,
// lengths in W0 and times in tau0, the alternative to the eleven-line
// "input" and its model options. Both meet in one RunSetup; nothing below
// setup knows which file a run came from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "io/field_files.hpp"
#include "models/directional.hpp"
#include "models/noise.hpp"
#include "models/thermal.hpp"
#include "setup/variables.hpp"

namespace dendrite {

inline constexpr const char* kRunFile = "run.toml";

// Everything that defines a run's physics: the model, its parameters, its
// noise and the crystal it starts from. Run control (checkpoints, resuming)
// stays on the command line.
struct RunSetup {
  Model model = Model::specified;
  Params p;
  Noise noise;
  InitialShape initial = InitialShape::seed;
  ThermalParams thermal;       // the thermal model's own values
  Directional directional;     // a frozen thermal gradient, pulled (off: isothermal)
  SnapshotFormat snapshots = SnapshotFormat::text;
  bool from_run_file = false;  // read from run.toml, not from input and options
};

// The largest run file read (a few hundred bytes is usual).
inline constexpr std::size_t kMaxRunFile = std::size_t{1} << 20;

// Reads run-file text: one key per value, each checked for its type and
// range and for belonging to the model the file names. Throws RunError
// "run.toml: line N (key): why" (the first fault in the file's order).
// For a run on several processes the grid's limit along the axis of their
// slabs is that many times larger (the caller checks each slab).
RunSetup parse_run_file(std::string_view text, int processes = 1);

// The run file that gives the same run: the keys of the setup's model in a
// fixed order, each with its meaning; reals in their shortest exact form,
// so that it reads back as the same parameters bit for bit. Throws RunError
// where the setup has no run-file form (a value the run file refuses).
std::string run_file_text(const RunSetup& setup);

// The run-file text with new values, each written over the value of its key
// (a key not in the file is added at its end); every other byte is kept.
// The result is read back as a run reads it; throws RunError naming the
// setting or the key at fault.
std::string run_file_with_values(std::string_view text, const std::vector<ParameterSetting>& settings);

// Reads and checks "run.toml" of the current directory.
RunSetup read_run_file();

// The first parameter in which a checkpoint's run and a run file's differ,
// as "key: checkpoint V, run file W" in the run file's keys (times for the
// step counts, a length for the seed), or empty where none does.
std::string run_file_difference(const Params& checkpoint, const Params& file, Model model);

// Doubtful values of a run file's setup (a seed reaching past the grid), one
// line each, naming the file, line and key.
std::vector<std::string> run_file_warnings(const RunSetup& setup);

}  // namespace dendrite
