#include "setup/run_file.hpp"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <toml++/toml.h>
#include <utility>

#include "grid/slab.hpp"
#include "io/files.hpp"
#include "io/numtext.hpp"
#include "models/model.hpp"

namespace dendrite {

namespace {

// The model families a key belongs to, as bits.
enum Families : unsigned {
  // A key may belong to several families, and a test with & asks whether it belongs to a given
  // one. kAlloy is 3 and kAll is 7, so "lambda" (3) fails against kThermal (4).
  kSpecified = 1,
  kQuantitative = 2,
  kThermal = 4,
  kAlloy = kSpecified | kQuantitative,
  kAll = kAlloy | kThermal
};

// The order matters: check_form uses the value as an index into its kind names.
enum class Kind { word, integer, real };

// A required key is demanded just of the families it belongs to. The meaning is shown both in the
// refusal of a missing key and as the comment beside the key in a written file, so it has to stay
// on one line.
struct RunKey {
  std::string_view name;
  Kind kind;
  unsigned families;
  bool required;
  std::string_view meaning;
};

// The keys in the order a written run file has them.
constexpr RunKey kRunKeys[] = {
    {"model", Kind::word, kAll, true, "\"specified\", \"quantitative\" or \"thermal\""},
    {"relaxation", Kind::word, kQuantitative, true,
     "phase-field relaxation time: \"constant\", \"exp-u\" or (directional) \"frozen\""},
    {"dimension", Kind::integer, kAll, true, "2 (a quadrant) or 3 (an octant)"},
    {"nx", Kind::integer, kAll, true, "cells along x"},
    {"ny", Kind::integer, kAll, true, "cells along y"},
    {"nz", Kind::integer, kQuantitative | kThermal, false, "cells along z (dimension = 3)"},
    {"dx", Kind::real, kAll, true, "grid spacing"},
    {"dt", Kind::real, kAll, true, "time step"},
    {"t_end", Kind::real, kAll, true, "end of the run"},
    {"output_interval", Kind::real, kAll, true, "time between snapshots"},
    {"integrals_interval", Kind::real, kThermal, false, "time between lines of integrals.csv"},
    {"lambda", Kind::real, kAlloy, true, "coupling constant"},
    {"omega", Kind::real, kAlloy, true, "supersaturation"},
    {"partition", Kind::real, kAlloy, true, "partition coefficient k"},
    {"D", Kind::real, kThermal, true, "thermal diffusivity, length^2 / time"},
    {"W0", Kind::real, kThermal, true, "interface width, length"},
    {"tau0", Kind::real, kThermal, true, "relaxation time, time"},
    {"undercooling", Kind::real, kThermal, true, "Delta: U = -Delta in the melt at the start"},
    {"epsilon_4", Kind::real, kAll, true, "anisotropy strength"},
    {"initial", Kind::word, kAll, false, "\"seed\" (at the corner) or \"planar\" (a front across x)"},
    {"seed_radius", Kind::real, kAll, true, "seed radius, or the front's x"},
    {"noise", Kind::real, kQuantitative, false, "thermal noise strength F"},
    {"noise_seed", Kind::integer, kQuantitative, false, "stream of the noise's random numbers"},
    {"thermal_length", Kind::real, kQuantitative, false, "directional: l_T, freezing range over the gradient"},
    {"pulling_speed", Kind::real, kQuantitative, false, "directional: V_p"},
    {"front_position", Kind::real, kQuantitative, false, "directional: x of the T0 isotherm and the front at t = 0"},
    {"start", Kind::word, kQuantitative, false, "directional: melt of c_inf, \"melt\" or \"boundary_layer\""},
    {"perturbation_amplitude", Kind::real, kQuantitative, false, "directional: the front's displacement"},
    {"perturbation_mode", Kind::integer, kQuantitative, false, "directional: cos(m pi y / L); 0 random per row"},
    {"perturbation_seed", Kind::integer, kQuantitative, false, "directional: stream of the random displacements"},
    {"lateral", Kind::word, kQuantitative, false, "directional: the sides, \"mirror\""},
    {"melt_concentration", Kind::real, kQuantitative, false, "directional: c_inf / c_l0 far ahead (default k)"},
    {"snapshots", Kind::word, kAll, false, "\"text\" or \"vti\" (binary field files)"},
    {"snapshot_precision", Kind::word, kAll, false, "of binary field files: \"double\" or \"single\""},
};

// Returns null for an unknown name. The pointer goes into the static table, so it and the name it
// holds stay valid for the whole program.
const RunKey* find_key(std::string_view name) {
  for (const RunKey& key : kRunKeys)
    if (key.name == name) return &key;
  return nullptr;
}

std::string key_names(unsigned families) {
  std::string names;
  for (const RunKey& key : kRunKeys)
    if (key.families & families) names += (names.empty() ? "" : ", ") + std::string(key.name);
  return names;
}

std::string at(int line, std::string_view key) {
  return std::string(kRunFile) + ": line " + std::to_string(line) + " (" + shown(key) + ")";
}

// The byte offset of a position of the text; toml++ counts columns in
// characters, which UTF-8 may spread over several bytes.
std::size_t offset_of(std::string_view text, const toml::source_position& pos) {
  std::size_t offset = 0;
  for (toml::source_index line = 1; line < pos.line; ++line) offset = text.find('\n', offset) + 1;
  // A column ends where the next byte is not a UTF-8 continuation byte (10xxxxxx). In "é=1" column
  // 2 is offset 2: the step from byte 0 to byte 1 leaves the column at 1, and the step to "="
  // raises it. The end of the text counts as a column's end, so the loop stops there.
  for (toml::source_index column = 1; column < pos.column; ++offset)
    if (offset + 1 >= text.size() || (static_cast<unsigned char>(text[offset + 1]) & 0xC0) != 0x80) ++column;
  return offset;
}

// The text of a value as the file writes it.
std::string_view value_text(std::string_view text, const toml::node& node) {
  const std::size_t begin = offset_of(text, node.source().begin);
  const std::size_t end = std::max(begin, offset_of(text, node.source().end));
  // At most 64 bytes, because the text goes into a one-line message and a value can be very long.
  return text.substr(begin, std::min<std::size_t>(end - begin, 64));
}

// The run file's key of a value of the parameter file: the run file names
// times and the seed in its own words, and the thermal model's undercooling
// stands in omega.
std::string_view run_file_key(std::string_view parameter, Model model) {
  if (parameter == "tmax") return "t_end";
  if (parameter == "file_skip") return "output_interval";
  if (parameter == "rad") return "seed_radius";
  if (parameter == "omega" && model == Model::thermal) return "undercooling";
  return parameter;
}

// A real in a form TOML reads as a float: the shortest digits that read back
// exactly, with a point where they have neither point nor exponent.
std::string toml_real(double x) {
  std::string text = shortest_real(x);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Whole steps of dt in a time: the nearest whole number where the quotient
// is one to within a relative 1e-9 (the rounding of a product n dt), else none.
std::optional<double> whole_steps(double time, double dt) {
  const double steps = time / dt;
  const double nearest = std::round(steps);
  if (std::fabs(steps - nearest) <= 1e-9 * std::max(1.0, nearest)) return nearest;
  return std::nullopt;
}

// The values of a parsed file by key, with their lines, read into a setup.
class RunFileReader {
 public:
  RunFileReader(std::string_view text, const toml::table& table, int processes)
      : text_(text), processes_(processes) {
    for (auto&& [name, node] : table) entries_.push_back({std::string(name.str()), &node, line_of(node)});
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.line < b.line; });
  }

  RunSetup read() {
    for (const Entry& entry : entries_) check_form(entry);
    RunSetup setup;
    setup.from_run_file = true;
    require(*find_key("model"), "");
    read_model(setup);
    const unsigned family = family_of(setup.model);
    for (const Entry& entry : entries_)
      if (!(find_key(entry.name)->families & family))
        throw RunError(at(entry.line, entry.name) + ": not a key of the " + std::string(family_name(setup.model)) +
                       " model (its keys are " + key_names(family) + ")");
    const bool directional = find("thermal_length") != nullptr;
    for (const RunKey& key : kRunKeys)
      if ((key.families & family) && key.required && !(directional && directional_replaces(key.name)))
        require(key, family_name(setup.model));
    read_common(setup);
    if (setup.model == Model::thermal)
      read_thermal(setup);
    else
      read_alloy(setup);
    return setup;
  }

 private:
  // The node is borrowed from the parsed table, not owned.
  struct Entry {
    std::string name;
    const toml::node* node;
    int line;
  };

  // Refuses a file without the key; `model` names the model that needs it.
  void require(const RunKey& key, std::string_view model) const {
    // An empty model leaves out the last clause of the message; it is passed where the need does
    // not come from the model.
    if (find(key.name)) return;
    throw RunError(std::string(kRunFile) + ": no key '" + std::string(key.name) + "' (" + std::string(key.meaning) +
                   ")" + (model.empty() ? "" : ", which the " + std::string(model) + " model needs"));
  }

  // Keys whose place a directional run's own keys take.
  static bool directional_replaces(std::string_view name) { return name == "omega" || name == "seed_radius"; }

  static int line_of(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

  // Both anti-trapping models fall through to the quantitative family, as they differ in the value
  // of "relaxation" and not in their keys.
  static unsigned family_of(Model model) {
    return model == Model::specified ? kSpecified : model == Model::thermal ? kThermal : kQuantitative;
  }

  static std::string_view family_name(Model model) {
    return model == Model::specified ? "specified" : model == Model::thermal ? "thermal" : "quantitative";
  }

  const Entry* find(std::string_view name) const {
    for (const Entry& entry : entries_)
      if (entry.name == name) return &entry;
    return nullptr;
  }

  // The key must be in the file, because its entry is used without a test. Checks on optional keys
  // keep to this, as the defaults given to word_or pass them and just a written value can fail.
  [[noreturn]] void refuse(std::string_view name, const std::string& why) const {
    const Entry* entry = find(name);
    throw RunError(at(entry->line, name) + ": " + shown(value_text(text_, *entry->node)) + ": " + why);
  }

  void check_form(const Entry& entry) const {
    const RunKey* key = find_key(entry.name);
    if (key == nullptr)
      throw RunError(at(entry.line, entry.name) + ": no such key (the keys are " + key_names(kAll) + ")");
    const toml::node& node = *entry.node;
    // A real takes an integer too, so dx = 1 is accepted, but nx = 100.0 is refused as not an
    // integer.
    const bool fits = key->kind == Kind::word      ? node.is_string()
                      : key->kind == Kind::integer ? node.is_integer()
                                                   : node.is_number();
    static constexpr std::string_view kKindNames[] = {"a quoted word", "an integer", "a number"};
    if (!fits) refuse(entry.name, "not " + std::string(kKindNames[static_cast<int>(key->kind)]));
  }

  // The key has to be present and of its kind: a required key, or one that find has just
  // confirmed, after check_form has passed.
  std::string word(std::string_view name) const { return find(name)->node->value<std::string>().value(); }

  std::int64_t integer(std::string_view name) const { return find(name)->node->value<std::int64_t>().value(); }

  // A real value, finite.
  double real(std::string_view name) const {
    const double value = find(name)->node->value<double>().value();
    // TOML has inf and nan as floats, and check_form lets them through as numbers.
    if (!std::isfinite(value)) refuse(name, "not a finite number");
    return value;
  }

  double positive(std::string_view name) const {
    const double value = real(name);
    if (!(value > 0)) refuse(name, "must be greater than 0");
    return value;
  }

  // A value in [low, high) (high included when `closed`).
  double within(std::string_view name, double low, double high, bool closed, const std::string& range) const {
    const double value = real(name);
    // With high = INFINITY there is no upper limit, as real has already refused an infinite value.
    // With limits 0 and 1, omega = 1 passes because it is closed, while partition = 1 is refused.
    if (!(value >= low && (value < high || (closed && value == high)))) refuse(name, "must be " + range);
    return value;
  }

  // Cells along an axis; along the one whose slabs the processes share
  // (z in a box, y in a plane), the limit holds for each slab.
  int extent(std::string_view name, Model model, const Params& p) const {
    const std::int64_t cells = integer(name);
    if (cells < 2) refuse(name, "the mirror boundary needs at least 2 cells");
    const bool shared = name == (p.three_dimensional() ? "nz" : "ny");
    const std::int64_t largest = p.three_dimensional() ? kMaxBoxInterior : max_interior(model);
    if (cells > largest * (shared ? std::min(processes_, kMaxSlabs) : 1)) refuse(name, grid_limit_text(p, model));
    return static_cast<int>(cells);
  }

  void read_model(RunSetup& setup) const {
    const std::string model = word("model");
    if (model == "specified") {
      setup.model = Model::specified;
    } else if (model == "quantitative") {
      setup.model = Model::anti_trapping_constant_tau;
      if (!find("relaxation")) return;  // refused as a missing key
      const std::string relaxation = word("relaxation");
      const bool directional = find("thermal_length") != nullptr;
      if (relaxation == "frozen" && !directional)
        refuse("relaxation", "\"frozen\" follows a frozen thermal gradient: it goes with thermal_length");
      if (relaxation != "constant" && relaxation != "exp-u" && relaxation != "frozen")
        refuse("relaxation", "the relaxation time is \"constant\" or \"exp-u\"" +
                                 std::string(directional ? " or \"frozen\"" : ""));
      setup.model = relaxation == "exp-u" ? Model::anti_trapping_tau_eu : Model::anti_trapping_constant_tau;
      setup.directional.frozen_relaxation = relaxation == "frozen";
    } else if (model == "thermal") {
      setup.model = Model::thermal;
    } else {
      refuse("model", "the models are \"specified\", \"quantitative\" and \"thermal\"");
    }
  }

  // Text snapshots hold planes; a box writes binary field files by default.
  SnapshotFormat snapshot_format(bool box) const {
    // The default follows the dimension, so "text" in a box can only have been written by the
    // user, and the refusal has a line to point at.
    const std::string format = word_or("snapshots", box ? "vti" : "text");
    if (box && format == "text") refuse("snapshots", "text snapshots hold planes; a box writes \"vti\"");
    if (format != "text" && format != "vti") refuse("snapshots", "snapshots are \"text\" or \"vti\"");
    const std::string precision = word_or("snapshot_precision", "double");
    if (precision != "double" && precision != "single")
      refuse("snapshot_precision", "the precision is \"double\" or \"single\"");
    if (format == "text") {
      // A precision with text snapshots would have no effect, so it is refused instead of being
      // passed over.
      if (find("snapshot_precision")) refuse("snapshot_precision", "goes with snapshots = \"vti\"");
      return SnapshotFormat::text;
    }
    return precision == "single" ? SnapshotFormat::vti_single : SnapshotFormat::vti_double;
  }

  // The keys every model has: the grid, the times, the anisotropy, the start.
  void read_common(RunSetup& setup) const {
    Params& p = setup.p;
    const std::int64_t dimension = integer("dimension");
    if (dimension != 2 && dimension != 3) refuse("dimension", "the dimension is 2 or 3");
    if (dimension == 3 && setup.model == Model::specified)
      refuse("dimension", "the specified model grows crystals in a plane (dimension = 2); a box takes the "
                          "quantitative or the thermal model");
    if (dimension == 3 && !find("nz")) require(*find_key("nz"), "");
    if (dimension == 2 && find("nz")) refuse("nz", "goes with dimension = 3");
    p.nx = p.ny = 2;  // the memory estimate of a refusal takes the other extent as small
    if (dimension == 3) p.nz = 2;
    p.nx = extent("nx", setup.model, p);
    p.ny = extent("ny", setup.model, p);
    if (dimension == 3) p.nz = extent("nz", setup.model, p);
    p.dx = positive("dx");
    p.dt = positive("dt");
    p.tmax = step_count("t_end", within("t_end", 0, INFINITY, false, "0 or more"), p.dt, false);
    p.file_skip = step_count("output_interval", positive("output_interval"), p.dt, true);
    p.epsilon_4 = within("epsilon_4", 0, 1.0 / 3.0, false, "from 0 up to 1/3, not 1/3");
    if (word_or("initial", "seed") != "seed" && word_or("initial", "seed") != "planar")
      refuse("initial", "the initial state is \"seed\" or \"planar\"");
    setup.initial = word_or("initial", "seed") == "planar" ? InitialShape::planar : InitialShape::seed;
    setup.snapshots = snapshot_format(p.three_dimensional());
    for (const char* parameter : {"dx", "dt", "file_skip", "tmax", "nx", "ny", "epsilon_4", "rad"})
      if (const Entry* entry = find(run_file_key(parameter, setup.model))) p.line[*find_parameter(parameter)] = entry->line;
  }

  void read_alloy(RunSetup& setup) const {
    Params& p = setup.p;
    p.lambda = positive("lambda");
    p.partition = within("partition", 0, 1, false, "from 0 up to 1, not 1");
    if (find("thermal_length")) {
      read_directional(setup);
    } else {
      for (const char* key : kDirectionalKeys)
        if (find(key)) refuse(key, "goes with thermal_length (a directional run)");
      read_seeded(setup);
    }
    read_noise(setup);
    for (const std::string_view key : {"lambda", "partition"}) p.line[*find_parameter(key)] = find(key)->line;
  }

  static constexpr const char* kDirectionalKeys[] = {"pulling_speed",          "front_position",
                                                     "start",                  "perturbation_amplitude",
                                                     "perturbation_mode",      "perturbation_seed",
                                                     "lateral",                "melt_concentration"};

  // A directional run: the gradient, the speed, the front and its
  // perturbation; the melt's supersaturation and the seed have no place.
  void read_directional(RunSetup& setup) const {
    Params& p = setup.p;
    Directional& d = setup.directional;
    for (const char* key : {"omega", "seed_radius", "initial"})
      if (find(key))
        refuse(key, "has no meaning in a directional run (the melt far ahead is at c_inf = k c_l0, U = -1, and "
                    "the front starts at front_position)");
    for (const char* key : {"pulling_speed", "front_position"})
      if (!find(key)) require(*find_key(key), "directional");
    d.on = true;
    d.thermal_length = real("thermal_length");
    if (!(d.thermal_length > 0)) refuse("thermal_length", "must be greater than 0");
    d.pulling_speed = real("pulling_speed");
    if (!(d.pulling_speed > 0)) refuse("pulling_speed", "must be greater than 0 (the melt moves toward +x)");
    d.front_position = within("front_position", 0, static_cast<double>(p.nx - 1) * p.dx, false,
                              "from 0 up to the grid's length " + free_real(static_cast<double>(p.nx - 1) * p.dx));
    const std::string start = word_or("start", "melt");
    if (start != "melt" && start != "boundary_layer") refuse("start", "the start is \"melt\" or \"boundary_layer\"");
    d.boundary_layer = start == "boundary_layer";
    if (find("perturbation_amplitude"))
      d.amplitude = within("perturbation_amplitude", 0, INFINITY, false, "0 or more");
    if (find("perturbation_mode")) {
      if (integer("perturbation_mode") < 0 || integer("perturbation_mode") > p.ny)
        refuse("perturbation_mode", "must be from 0 (random) to ny");
      d.mode = static_cast<int>(integer("perturbation_mode"));
    }
    if (find("perturbation_seed")) {
      if (integer("perturbation_seed") < 0) refuse("perturbation_seed", "must be 0 or more");
      d.perturbation_seed = static_cast<std::uint64_t>(integer("perturbation_seed"));
    }
    if (find("melt_concentration")) {
      d.melt = within("melt_concentration", 0, 1, true, "above 0 and at most 1 (c_l0)");
      if (!(d.melt > 0)) refuse("melt_concentration", "must be above 0");
    }
    const std::string lateral = word_or("lateral", "mirror");
    if (lateral == "periodic")
      refuse("lateral", "periodic sides are not built yet: the sides are mirror planes (\"mirror\")");
    if (lateral != "mirror") refuse("lateral", "the sides are \"mirror\"");
    p.omega = 0;
    p.rad = frame_row(d, p) - 1;
    p.line[*find_parameter("omega")] = find("thermal_length")->line;
    p.line[*find_parameter("rad")] = find("front_position")->line;
  }

  // An isothermal run: the melt's supersaturation and the seed.
  void read_seeded(RunSetup& setup) const {
    Params& p = setup.p;
    p.omega = within("omega", 0, 1, true, "from 0 to 1");
    const double radius = within("seed_radius", 0, INFINITY, false, "0 or more");
    const auto cells = whole_steps(radius, p.dx);
    if (!cells || *cells > INT_MAX)
      refuse("seed_radius", "the alloy models' seed radius is a whole number of cells of dx " + free_real(p.dx));
    p.rad = static_cast<int>(*cells);
    p.line[*find_parameter("omega")] = find("omega")->line;
  }

  // The thermal model's values: lambda derived from D, W0 and tau0, the
  // undercooling in omega, the U sub-steps from the time step's limit.
  void read_thermal(RunSetup& setup) const {
    Params& p = setup.p;
    ThermalParams& t = setup.thermal;
    t.D = positive("D");
    t.W0 = positive("W0");
    t.tau0 = positive("tau0");
    t.seed_radius = within("seed_radius", 0, INFINITY, false, "0 or more");
    p.omega = positive("undercooling");
    // Needs D, W0 and tau0 set first. Each of them is positive and finite, but the result can
    // still overflow or vanish, which the next line refuses.
    p.lambda = thermal_lambda(t);
    if (!std::isfinite(p.lambda) || !(p.lambda > 0)) refuse("D", "with W0 and tau0 gives lambda " + free_real(p.lambda));
    const int dimensions = p.three_dimensional() ? 3 : 2;
    // The step and the spacing go in as multiples of tau0 and W0. A result of 0 means that more
    // than kMaxSubsteps would be needed; the message multiplies the limit by tau0 to give it in
    // the file's own unit of time.
    t.u_substeps = u_substeps_for(p.dt / t.tau0, p.dx / t.W0, t, dimensions);
    if (t.u_substeps == 0)
      refuse("dt", "needs more than " + std::to_string(kMaxSubsteps) + " steps of U of its stability limit " +
                       free_real(thermal_dt_limit(p.dx / t.W0, t, dimensions) * t.tau0));
    // Without the key the integrals are written on the same steps as the snapshots.
    t.integrals_skip = find("integrals_interval")
                           ? step_count("integrals_interval", positive("integrals_interval"), p.dt, true)
                           : p.file_skip;
    p.line[*find_parameter("omega")] = find("undercooling")->line;
    // The thermal model has no key lambda, so a message about it points to the line of D, one of
    // the values it comes from.
    p.line[*find_parameter("lambda")] = find("D")->line;
  }

  // The steps of dt a time spans: a whole number of them where `whole` is
  // asked for, else the first step at or after the time.
  int step_count(std::string_view name, double time, double dt, bool whole) const {
    const auto exact = whole_steps(time, dt);
    if (whole && !exact)
      refuse(name, "not a whole number of time steps (" + free_real(time / dt) + " steps of dt " + free_real(dt) + ")");
    // ceil is used just where the quotient is not whole within the tolerance. Otherwise a quotient
    // of 3.0000000000000004 would become 4 steps.
    const double steps = exact ? *exact : std::ceil(time / dt);
    // Compared as a double, because converting a value beyond int's range is undefined.
    if (steps > INT_MAX) refuse(name, "more than " + std::to_string(INT_MAX) + " time steps of dt " + free_real(dt));
    return static_cast<int>(steps);
  }

  std::string word_or(std::string_view name, std::string_view otherwise) const {
    return find(name) ? word(name) : std::string(otherwise);
  }

  void read_noise(RunSetup& setup) const {
    if (!find("noise")) {
      // A seed without a strength would do nothing, so it is refused and not ignored.
      if (find("noise_seed")) refuse("noise_seed", "goes with the key noise");
      return;
    }
    setup.noise.strength = within("noise", 0, INFINITY, false, "0 or more (0: no noise)");
    // The stream used when the file gives a strength but no noise_seed.
    setup.noise.seed = 1;
    if (find("noise_seed")) {
      // TOML integers are signed; a negative one would wrap to a huge seed in the conversion
      // below.
      if (integer("noise_seed") < 0) refuse("noise_seed", "must be 0 or more");
      setup.noise.seed = static_cast<std::uint64_t>(integer("noise_seed"));
    }
  }

  std::string_view text_;
  int processes_;  // that share the slabs of the run
  std::vector<Entry> entries_;
};

toml::table parse_toml(std::string_view text) {
  try {
    return toml::parse(text, std::string_view(kRunFile));
  } catch (const toml::parse_error& e) {
    // The parser's exception is turned into the RunError that other refusals use, so callers have
    // one type to handle.
    throw RunError(std::string(kRunFile) + ": line " + std::to_string(e.source().begin.line) + ": " +
                   shown(e.description()));
  }
}

// Compares bits, so 0.0 and -0.0 differ and a NaN equals a NaN of the same bits.
bool same_real(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_setup(const RunSetup& a, const RunSetup& b) {
  for (const ParameterInfo& info : kParameters)
    if (!same_bits(a.p, b.p, info)) return false;
  const ThermalParams &s = a.thermal, &t = b.thermal;
  const Directional &x = a.directional, &y = b.directional;
  const bool same_directional = x.on == y.on && same_real(x.thermal_length, y.thermal_length) &&
                                same_real(x.pulling_speed, y.pulling_speed) &&
                                same_real(x.front_position, y.front_position) && same_real(x.amplitude, y.amplitude) &&
                                x.mode == y.mode && x.perturbation_seed == y.perturbation_seed &&
                                x.lateral == y.lateral && x.boundary_layer == y.boundary_layer &&
                                x.frozen_relaxation == y.frozen_relaxation && same_real(x.melt, y.melt);
  return same_directional && a.p.nz == b.p.nz && a.model == b.model && a.initial == b.initial && a.snapshots == b.snapshots && a.noise.seed == b.noise.seed &&
         same_real(a.noise.strength, b.noise.strength) && same_real(s.D, t.D) && same_real(s.W0, t.W0) &&
         same_real(s.tau0, t.tau0) && same_real(s.seed_radius, t.seed_radius) && s.u_substeps == t.u_substeps &&
         s.integrals_skip == t.integrals_skip;
}

// The written text of a setting's value for its key's kind.
std::string setting_text(const RunKey& key, const ParameterSetting& setting) {
  const std::string what = "--set " + shown(setting.name) + "=" + shown(setting.value);
  const std::string_view v = setting.value;
  switch (key.kind) {
    case Kind::word:
      // None of these characters needs an escape in a TOML string, so the word can be put between
      // quotes as it is.
      if (v.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") !=
          std::string_view::npos)
        throw RunError(what + ": not a word of letters, digits, '_', '.' and '-'");
      return std::string(1, '"').append(v).append(1, '"');
    case Kind::integer: {
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      if (ec != std::errc() || end != v.data() + v.size()) throw RunError(what + ": not an integer");
      // Written anew from the number, not copied: "007" is read in full and becomes 7, as TOML
      // allows no leading zeros.
      return std::to_string(value);
    }
    case Kind::real: break;
  }
  double value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  // from_chars stops at the first character it cannot use, so the end is tested to refuse "1.5x".
  // It also reads "inf" and "nan", which the last test refuses.
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(value))
    throw RunError(what + ": not a finite number");
  return toml_real(value);
}

}  // namespace

RunSetup parse_run_file(std::string_view text, int processes) {
  const toml::table table = parse_toml(text);
  return RunFileReader(text, table, processes).read();
}

std::string run_file_text(const RunSetup& setup) {
  const Params& p = setup.p;
  const bool thermal = setup.model == Model::thermal;
  const bool quantitative = setup.model != Model::specified && !thermal;
  std::string text = thermal ? "# A run of dendrite: lengths and times in the units of W0 and tau0 below\n"
                             : "# A run of dendrite: lengths in W0, times in tau0\n";
  const auto line = [&](std::string_view name, const std::string& value) {
    std::string entry = std::string(name) + " = " + value;
    entry.resize(std::max<std::size_t>(entry.size() + 2, 30), ' ');
    text += entry + "# " + std::string(find_key(name)->meaning) + "\n";
  };
  const auto time = [&](int steps) { return toml_real(static_cast<double>(steps) * p.dt); };
  line("model", thermal ? "\"thermal\"" : quantitative ? "\"quantitative\"" : "\"specified\"");
  const Directional& d = setup.directional;
  if (quantitative)
    line("relaxation", setup.model == Model::anti_trapping_tau_eu ? "\"exp-u\""
                       : d.frozen_relaxation                     ? "\"frozen\""
                                                                 : "\"constant\"");
  line("dimension", p.three_dimensional() ? "3" : "2");
  line("nx", std::to_string(p.nx));
  line("ny", std::to_string(p.ny));
  if (p.three_dimensional()) line("nz", std::to_string(p.nz));
  line("dx", toml_real(p.dx));
  line("dt", toml_real(p.dt));
  line("t_end", time(p.tmax));
  line("output_interval", time(std::abs(p.file_skip)));
  if (thermal) {
    line("integrals_interval", time(setup.thermal.integrals_skip));
    line("D", toml_real(setup.thermal.D));
    line("W0", toml_real(setup.thermal.W0));
    line("tau0", toml_real(setup.thermal.tau0));
    line("undercooling", toml_real(p.omega));
  } else {
    line("lambda", toml_real(p.lambda));
    if (!d.on) line("omega", toml_real(p.omega));
    line("partition", toml_real(p.partition));
  }
  line("epsilon_4", toml_real(p.epsilon_4));
  if (d.on) {
    line("thermal_length", toml_real(d.thermal_length));
    line("pulling_speed", toml_real(d.pulling_speed));
    line("front_position", toml_real(d.front_position));
    line("start", d.boundary_layer ? "\"boundary_layer\"" : "\"melt\"");
    line("perturbation_amplitude", toml_real(d.amplitude));
    line("perturbation_mode", std::to_string(d.mode));
    line("perturbation_seed", std::to_string(d.perturbation_seed));
    line("lateral", "\"mirror\"");
    if (d.melt > 0) line("melt_concentration", toml_real(d.melt));
  } else {
    line("initial", setup.initial == InitialShape::planar ? "\"planar\"" : "\"seed\"");
    line("seed_radius", toml_real(thermal ? setup.thermal.seed_radius : static_cast<double>(p.rad) * p.dx));
  }
  if (setup.noise.on()) {
    line("noise", toml_real(setup.noise.strength));
    line("noise_seed", std::to_string(setup.noise.seed));
  }
  if (setup.snapshots != SnapshotFormat::text || p.three_dimensional()) {
    line("snapshots", "\"vti\"");
    line("snapshot_precision", setup.snapshots == SnapshotFormat::vti_single ? "\"single\"" : "\"double\"");
  }
  RunSetup reread = parse_run_file(text);
  RunSetup expected = setup;
  expected.p.file_skip = std::abs(expected.p.file_skip);  // the run takes the interval's magnitude
  if (!setup.noise.on()) reread.noise = expected.noise = {};
  if (!same_setup(reread, expected)) throw std::logic_error("the run file does not read back as the same run");
  return text;
}

// Changes only the bytes of the values set, so the file's comments and layout stay. The text must
// be valid TOML from the start, but it may lack a key or hold a refused value, provided the
// settings put that right.
std::string run_file_with_values(std::string_view text, const std::vector<ParameterSetting>& settings) {
  const toml::table table = parse_toml(text);
  struct Replacement {
    std::size_t begin, end;
    std::string text;
  };
  std::vector<Replacement> replacements;
  std::vector<std::pair<std::string_view, std::string>> appended;  // keys the file lacks, in the order set
  for (const ParameterSetting& setting : settings) {
    const RunKey* key = find_key(setting.name);
    if (key == nullptr)
      throw RunError("--set " + shown(setting.name) + "=" + shown(setting.value) +
                     ": no key of that name (the keys are " + key_names(kAll) + ")");
    const std::string value = setting_text(*key, setting);
    const toml::node* node = table.get(key->name);
    if (node == nullptr) {
      // A replaced key and an appended one are kept apart, and in both lists an earlier setting of
      // the same key is dropped, so nx=100 followed by nx=200 leaves 200 alone.
      std::erase_if(appended, [&](const auto& a) { return a.first == key->name; });  // a later one wins
      appended.emplace_back(key->name, value);
      continue;
    }
    const std::size_t begin = offset_of(text, node->source().begin);
    std::erase_if(replacements, [&](const Replacement& r) { return r.begin == begin; });  // a later one wins
    replacements.push_back({begin, offset_of(text, node->source().end), value});
  }
  // The offsets refer to the unchanged text. Going from the last to the first, a replacement of
  // another length moves only what lies behind it, where the work is already done.
  std::sort(replacements.begin(), replacements.end(), [](auto& a, auto& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const Replacement& r : replacements) out.replace(r.begin, r.end - r.begin, r.text);
  // Without this, a last line lacking its newline would run together with the first appended key.
  if (!appended.empty() && !out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [name, value] : appended) out += std::string(name) + " = " + value + "\n";
  // Called for its refusals; the setup it returns is not needed. The checks apply to all settings
  // together, so two that are valid only as a pair can be given in any order.
  parse_run_file(out);
  return out;
}

// Names the first difference only and returns an empty string when there is none. The dimension is
// compared first and on its own, through nz.
std::string run_file_difference(const Params& checkpoint, const Params& file, Model model) {
  if (checkpoint.nz != file.nz) {
    const auto grid = [](const Params& p) {
      return p.three_dimensional() ? "dimension 3, nz " + std::to_string(p.nz) : std::string("dimension 2");
    };
    return "dimension: checkpoint " + grid(checkpoint) + ", run file " + grid(file);
  }
  for (const ParameterInfo& info : kParameters) {
    if (same_bits(checkpoint, file, info)) continue;
    const std::string_view name = info.name;
    // Steps and cells are shown as the run file writes them: tmax 1000 with dt 0.01 reads 10.0.
    // Each side is converted with its own dt or dx.
    const auto value = [&](const Params& p) {
      if (name == "tmax") return toml_real(static_cast<double>(p.tmax) * p.dt);
      if (name == "file_skip") return toml_real(static_cast<double>(std::abs(p.file_skip)) * p.dt);
      if (name == "rad") return toml_real(static_cast<double>(p.rad) * p.dx);
      return parameter_value_text(p, info);
    };
    return std::string(run_file_key(name, model)) + ": checkpoint " + value(checkpoint) + ", run file " + value(file);
  }
  return {};
}

RunSetup read_run_file() {
  // The size limit keeps a huge file given by mistake from being read into memory whole.
  const std::string text = read_whole_file(kRunFile, kMaxRunFile);
  RunSetup setup = parse_run_file(text);
  check_parameters(setup.p, setup.model);
  return setup;
}

std::vector<std::string> run_file_warnings(const RunSetup& setup) {
  const Params& p = setup.p;
  if (const Directional& d = setup.directional; d.on) {
    // The melt ahead of the front must hold the boundary layer's decay to
    // e^-8 before the far end's mirror.
    const double ahead = static_cast<double>(p.nx - 1) * p.dx - d.front_position;
    const double layer = derive_constants(p, setup.model).d_bar / d.pulling_speed;  // D / V_p
    if (ahead >= 8 * layer) return {};
    return {at(p.line[*find_parameter("rad")], "front_position") + ": the grid ahead of the front (" +
            free_real(ahead) + ") is shorter than 8 D/V_p = " + free_real(8 * layer) +
            ": the far end's mirror holds back the boundary layer; the run goes on, but is this meant?"};
  }
  const int extent = setup.initial == InitialShape::planar ? p.nx
                     : p.three_dimensional()                ? std::min({p.nx, p.ny, p.nz})
                                                            : std::min(p.nx, p.ny);
  const double radius =
      setup.model == Model::thermal ? setup.thermal.seed_radius : static_cast<double>(p.rad) * p.dx;
  if (radius < static_cast<double>(extent) * p.dx) return {};
  return {at(p.line[*find_parameter("rad")], "seed_radius") + ": " + free_real(radius) +
          " is a crystal that reaches past the grid's edge; the run goes on, but is this meant?"};
}

}  // namespace dendrite
