/*
 * Reads, checks, edits and prints the eleven parameters of the "input" file, driven by one table
 * that ties each name to a member of Params and a check. Text goes through parse_parameters, which
 * notes the line of each value, and then check_parameters, whose refusals cite those lines. Edits
 * change a parsed copy, are spliced into the original bytes, and the result is parsed again before
 * it is returned. Bad input ends in a RunError, while std::logic_error marks a fault in the
 * program itself.
 */
#include "setup/variables.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "io/numtext.hpp"

namespace dendrite {

namespace {

// Opened by read_parameter_file and named in the messages, also where the text handed to
// parse_parameters came from elsewhere.
constexpr const char* kParameterFile = "input";

// The check of a parameter with no refused values: an empty answer means usable. Some of these
// values still draw a line from parameter_warnings.
std::string_view accept(const Params&) { return {}; }

}  // namespace

// The order is the order of the values in the file, which are read by position. Params::line, the
// item spans, the setting texts and kParameterMeanings use the same index, so a new or moved row
// must be matched there. A row has an integer member or a real one, and the other pointer is null.
const std::array<ParameterInfo, Params::kCount> kParameters = {{
    {"dx", nullptr, &Params::dx,
     [](const Params& p) -> std::string_view { return p.dx == 0 ? "the grid spacing must not be 0" : ""; }},
    {"dt", nullptr, &Params::dt, accept},
    {"file_skip", &Params::file_skip, nullptr,
     [](const Params& p) -> std::string_view { return p.file_skip == 0 ? "the output interval must not be 0" : ""; }},
    {"tmax", &Params::tmax, nullptr, accept},
    {"nx", &Params::nx, nullptr,
     [](const Params& p) -> std::string_view { return p.nx < 2 ? "the mirror boundary needs at least 2 cells" : ""; }},
    {"ny", &Params::ny, nullptr,
     [](const Params& p) -> std::string_view { return p.ny < 2 ? "the mirror boundary needs at least 2 cells" : ""; }},
    {"lambda", nullptr, &Params::lambda, accept},
    {"omega", nullptr, &Params::omega, accept},
    // a_s = 1 - 3 epsilon_4 divides every anisotropy term: it must not vanish.
    {"epsilon_4", nullptr, &Params::epsilon_4,
     [](const Params& p) -> std::string_view {
       // 1/3 has no exact double, so a_s may miss zero by rounding alone. Within 8 machine
       // epsilons, about 1.8e-15, it counts as zero; 0.3333 leaves about 0.0001 and passes.
       const double a_s = anisotropy_factor(p.epsilon_4);
       return std::fabs(a_s) <= 8 * std::numeric_limits<double>::epsilon() ? "an anisotropy of 1/3 divides by zero"
                                                                           : "";
     }},
    {"rad", &Params::rad, nullptr, accept},
    {"partition", nullptr, &Params::partition,
     [](const Params& p) -> std::string_view {
       return p.partition == 1 ? "a partition coefficient of 1 divides by zero" : "";
     }},
}};

namespace {

// What each value means, in file order, as a new parameter file says it.
constexpr std::array<std::string_view, Params::kCount> kParameterMeanings = {
    "grid spacing",         "time step",  "steps between snapshots", "number of steps", "cells along x",
    "cells along y",        "coupling constant", "supersaturation", "anisotropy strength", "seed radius in cells",
    "partition coefficient k"};
constexpr std::size_t kValueColumn = 10;  // the names start in this column where the value leaves room

std::string where(const Params& p, std::size_t index) {
  return std::string(kParameterFile) + ": line " + std::to_string(p.line[index]) + " (" +
         std::string(kParameters[index].name) + ")";
}

// Throws the refusal of one value; a first_line, where given, stands above it as a headline of its
// own.
[[noreturn]] void refuse(const Params& p, std::size_t index, std::string_view why, std::string_view first_line = {}) {
  std::string message(first_line);
  if (!message.empty()) message += '\n';
  message +=
      where(p, index) + ": refused value " + parameter_value_text(p, kParameters[index]) + ": " + std::string(why);
  throw RunError(message);
}

// For names written in this code, where a miss is a programming error; names a user typed go
// through find_parameter instead.
std::size_t index_of(std::string_view name) {
  if (const auto index = find_parameter(name)) return *index;
  throw std::logic_error("no parameter named " + std::string(name));
}

}  // namespace

// A real in JSON: the shortest digits that read back exactly, always with a
// point or an exponent so that a reader takes it for a real; JSON has no
// words for the non-finite values, so they go as strings.
std::string json_real(double x) {
  if (std::isnan(x)) return "\"NaN\"";
  if (std::isinf(x)) return x > 0 ? "\"Inf\"" : "\"-Inf\"";
  std::string text = shortest_real(x);
  // A whole number's text such as "3" becomes "3.0", while "0.5" or "1e-07" already shows that it
  // is a real.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// Keeps the text up to the end of the eleventh line that is not blank. Blank lines are kept but
// not counted, so the line numbers of later messages match the file. What follows the eleventh
// value line is neither kept nor checked for its length.
std::string read_parameter_text(const char* name) {
  std::string text;
  int lines = 0, value_lines = 0;
  std::size_t line_start = 0;
  bool blank = true;
  read_blocks(name, [&](std::string_view block) {
    for (const char ch : block) {
      // A block can reach past the last value line; the rest of it is dropped here.
      if (value_lines == Params::kCount) return false;
      text += ch;
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') blank = false;
      if (ch == '\n') {
        ++lines;
        if (!blank) ++value_lines;
        blank = true;
        // The next line starts after the line feed just appended, so line feeds do not count
        // towards a line's length.
        line_start = text.size();
      } else if (text.size() - line_start > kMaxParameterLine) {
        // Thrown at the first byte too many, so that an endless line is not gathered whole. Only
        // finished lines are counted so far, hence the 1 added.
        throw RunError(std::string(name) + ": line " + std::to_string(lines + 1) + ": longer than " +
                       std::to_string(kMaxParameterLine) + " bytes");
      }
    }
    return value_lines < Params::kCount;
  });
  return text;
}

// Reads the values by position and stops at the first that cannot be read; no range is checked
// here. Where items is given, it receives the place of each value in text, which with_values needs
// to write over it.
Params parse_parameters(std::string_view text, std::array<TextSpan, Params::kCount>* items) {
  Params p;
  FreeInputReader reader(text);
  for (std::size_t index = 0; index < kParameters.size(); ++index) {
    const ParameterInfo& info = kParameters[index];
    try {
      p.line[index] = info.is_integer() ? reader.read_integer(p.*info.integer) : reader.read_real(p.*info.real);
      // Must follow its own read directly, as the next read moves the reader on to another item.
      if (items != nullptr) (*items)[index] = reader.last_item();
    } catch (const ReadError& e) {
      std::string message = std::string(kParameterFile) + ": line " + std::to_string(e.line) + " (" +
                            std::string(info.name) + ", value " + std::to_string(index + 1) + " of " +
                            std::to_string(Params::kCount) + "): " + e.what();
      if (!e.item.empty()) message += " \"" + shown(e.item) + "\"";
      throw RunError(message);
    }
  }
  return p;
}

const ParameterInfo& parameter_info(std::string_view name) { return kParameters[index_of(name)]; }

std::optional<std::size_t> find_parameter(std::string_view name) {
  for (std::size_t k = 0; k < kParameters.size(); ++k)
    if (kParameters[k].name == name) return k;
  return std::nullopt;
}

namespace {

// Sets one parameter from the text of a setting, read as the file's own
// items are; returns the parameter's index and the value's shortest exact text.
std::pair<std::size_t, std::string> apply_setting(Params& p, const ParameterSetting& setting) {
  const auto index = find_parameter(setting.name);
  const std::string what = "--set " + shown(setting.name) + "=" + shown(setting.value);
  if (!index) {
    std::string names;
    for (const ParameterInfo& info : kParameters) names += (names.empty() ? "" : ", ") + std::string(info.name);
    throw RunError(what + ": no parameter of that name (the parameters are " + names + ")");
  }
  const ParameterInfo& info = kParameters[*index];
  // The text has to stand as a single item in the file, so a setting such as "1 2", "1,2" or "2*5"
  // is refused whole rather than read in part.
  const bool one_item = !setting.value.empty() && setting.value.find_first_of(" \t\r\n,/*") == std::string_view::npos;
  try {
    if (!one_item) throw ReadError(info.is_integer() ? ReadFault::bad_integer : ReadFault::bad_real, 0, "");
    if (info.is_integer()) {
      p.*info.integer = parse_integer_item(setting.value);
      return {*index, std::to_string(p.*info.integer)};
    }
    p.*info.real = parse_real_item(setting.value);
  } catch (const ReadError& e) {
    throw RunError(what + ": " + std::string(describe(e.fault)));
  }
  // The value's own shortest text goes into the file, not the text typed: "0.50" is written as
  // 0.5.
  return {*index, shortest_real(p.*info.real)};
}

// The settings applied in order (a later one of a name wins); the shortest
// exact text of each parameter's new value, where one is set.
using SettingTexts = std::array<std::optional<std::string>, Params::kCount>;
SettingTexts apply_settings(Params& p, const std::vector<ParameterSetting>& settings) {
  SettingTexts written;
  for (const ParameterSetting& setting : settings) {
    auto [index, value] = apply_setting(p, setting);
    written[index] = std::move(value);
  }
  return written;
}

// A longer value may push a line past what a run reads; such a file is
// refused here rather than handed on.
void refuse_lines_a_run_cannot_read(std::string_view text) {
  // The last line needs no line feed: min turns a failed search into the text's end, and
  // line_start then passes text.size() and ends the loop. In "ab\ncd" the lines start at 0 and 3,
  // and the next start, 6, exceeds the size 5.
  std::size_t line_start = 0;
  for (int line = 1; line_start <= text.size(); ++line) {
    const std::size_t end = std::min(text.find('\n', line_start), text.size());
    if (end - line_start > kMaxParameterLine)
      throw RunError("input: line " + std::to_string(line) + ": longer than " + std::to_string(kMaxParameterLine) +
                     " bytes with its new value, more than a run reads");
    line_start = end + 1;
  }
}

}  // namespace

// Stricter than == for reals: 0.0 and -0.0 differ, while two NaNs of the same bits are the same.
bool same_bits(const Params& a, const Params& b, const ParameterInfo& info) {
  if (info.is_integer()) return a.*info.integer == b.*info.integer;
  return std::memcmp(&(a.*info.real), &(b.*info.real), sizeof(double)) == 0;
}

// Everything in the text outside the replaced values is kept byte for byte. With no settings the
// text comes back unchanged, having passed the same checks, which new_parameter_text relies on.
std::string with_values(std::string_view text, const std::vector<ParameterSetting>& settings, Model model) {
  std::array<TextSpan, Params::kCount> items;
  Params p = parse_parameters(text, &items);
  const SettingTexts written = apply_settings(p, settings);
  std::string out(text);
  for (std::size_t index = Params::kCount; index-- > 0;)  // from the end, so that earlier items keep their place
    if (written[index]) out.replace(items[index].begin, items[index].end - items[index].begin, *written[index]);
  // The new file must read back as exactly these values, each on its line
  // (a NaN as a NaN: its text keeps no payload).
  const Params reread = parse_parameters(out);
  for (std::size_t index = 0; index < Params::kCount; ++index) {
    const ParameterInfo& info = kParameters[index];
    const bool both_nan = !info.is_integer() && std::isnan(reread.*info.real) && std::isnan(p.*info.real);
    if (!(same_bits(reread, p, info) || both_nan) || reread.line[index] != p.line[index])
      throw std::logic_error("the new parameter file does not read back as written: " + std::string(info.name));
  }
  refuse_lines_a_run_cannot_read(out);
  // The values were just shown to keep their lines, so a refusal based on p cites the right line
  // of the new text too.
  check_parameters(p, model);
  return out;
}

// Needs a setting for each of the eleven parameters, as there is no file to take the others from.
// The absent names are gathered first, so that one message lists them all.
std::string new_parameter_text(const std::vector<ParameterSetting>& settings, Model model) {
  Params p;
  const SettingTexts written = apply_settings(p, settings);
  std::string missing, text;
  for (std::size_t index = 0; index < Params::kCount; ++index) {
    const std::string_view name = kParameters[index].name;
    if (!written[index]) {
      missing += (missing.empty() ? "" : ", ") + std::string(name);
      continue;
    }
    std::string line = *written[index];
    // Pads the value to 10 characters, or by one blank if it is longer: "0.4" gets seven blanks, a
    // value of 12 characters gets one. The blank keeps value and name apart when the line is read.
    line.resize(std::max(line.size() + 1, kValueColumn), ' ');
    text += line + std::string(name) + ": " + std::string(kParameterMeanings[index]) + "\n";
  }
  if (!missing.empty())
    throw RunError(std::string(kParameterFile) + ": no such file; a new one needs all eleven values (no --set for " +
                   missing + ")");
  // No settings remain to be applied; the call reads the text back and checks line lengths and
  // ranges.
  return with_values(text, {}, model);
}

std::string parameter_value_text(const Params& p, const ParameterInfo& info) {
  return info.is_integer() ? std::to_string(p.*info.integer) : free_real(p.*info.real);
}

// An estimate in bytes. A box of 98 x 98 x 98 cells has 100 layers each way with its ghosts, so
// six arrays of doubles take 48 MB. The arithmetic is in double because sizes about to be refused
// come here too, and their products would overflow an int.
double run_memory_bytes(const Params& p) {
  if (p.three_dimensional())  // psi, c, e^u, dpsi and the box stepper's two spare arrays
    return static_cast<double>(sizeof(double)) * 6.0 * (p.nx + 2.0) * (p.ny + 2.0) * (p.nz + 2.0);
  // The max with 1 keeps the estimate positive for zero or negative extents.
  const double columns = std::max(p.nx, 1) + 2.0, rows = std::max(p.ny, 1) + 2.0;
  const double state = std::max<double>(columns, kCapacity) * std::max<double>(rows, kCapacity);
  // The second term is 9 doubles for each cell, ghosts included: 72 MB for 998 x 998 cells. The
  // first does not fall below the full kCapacity arrays, however small the grid.
  return static_cast<double>(sizeof(double)) * (2 * state + 6 * 1.5 * columns * rows);
}

// check_parameters builds this text before it compares the extents, so it must cope with any
// values of nx and ny.
std::string grid_limit_text(const Params& p, Model model) {
  const int largest = p.three_dimensional() ? kMaxBoxInterior : max_interior(model);
  std::string limit = "more than " + std::to_string(largest) + " cells do not fit the grid";
  if (model == Model::specified) return limit;
  char gigabytes[32];
  // Three extents at the largest int give about 4.8e20, which is 21 digits, a point and one
  // decimal, so 32 characters suffice.
  std::snprintf(gigabytes, sizeof gigabytes, "%.1f", run_memory_bytes(p) / 1e9);
  return limit + " of the " + std::string(model == Model::thermal ? "thermal" : "quantitative") + " model (" +
         std::to_string(p.nx) + " x " + std::to_string(p.ny) +
         (p.three_dimensional() ? " x " + std::to_string(p.nz) : std::string()) + " cells would need about " + gigabytes + " GB of memory)";
}

// Throws at the first fault: nx and ny too large, then nz, then the table's checks in file order.
// Values that are merely doubtful pass and are left to parameter_warnings.
void check_parameters(const Params& p, Model model) {
  // A grid beyond the model's limit is refused first, under its own headline.
  constexpr std::string_view kTooLarge = "One of the system dimensions exceeds array dimensions";
  const std::string limit = grid_limit_text(p, model);
  const int largest = p.three_dimensional() ? kMaxBoxInterior : max_interior(model);
  for (std::string_view extent : {"nx", "ny"})
    if (p.*parameter_info(extent).integer > largest) refuse(p, index_of(extent), limit, kTooLarge);
  // nz has no row in the table and so no line of the file to cite.
  if (p.nz > kMaxBoxInterior) throw RunError("nz: " + std::to_string(p.nz) + ": " + limit);
  for (std::size_t index = 0; index < kParameters.size(); ++index)
    if (const std::string_view why = kParameters[index].unusable(p); !why.empty()) refuse(p, index, why);
}

std::vector<std::string> parameter_warnings(const Params& p, InitialShape shape) {
  // A seed is measured against the shorter side, other shapes against x alone: on 400 x 200 cells
  // a rad of 250 is doubtful for a seed only.
  const int extent = shape == InitialShape::seed ? std::min(p.nx, p.ny) : p.nx;
  // The conditions on dt, omega and partition are negated so that a NaN, for which every
  // comparison is false, counts as doubtful too.
  const struct {
    std::string_view parameter;
    bool doubtful;
    std::string_view why;
  } kDoubts[] = {
      {"dt", !(p.dt > 0), "a time step that is not positive"},
      {"file_skip", p.file_skip < 0, "a negative output interval, taken as its magnitude"},
      {"tmax", p.tmax < 0, "a negative number of steps: the run takes none"},
      {"omega", !(p.omega >= 0 && p.omega <= 1), "a supersaturation outside 0..1"},
      {"rad", p.rad < 0, "a negative seed radius: the grid starts without a crystal"},
      {"rad", p.rad >= extent, "a crystal that reaches past the grid's edge"},
      {"partition", !(p.partition >= 0 && p.partition <= 1), "a partition coefficient outside 0..1"},
  };
  std::vector<std::string> warnings;
  for (const auto& doubt : kDoubts)
    if (doubt.doubtful) {
      const std::size_t index = index_of(doubt.parameter);
      warnings.push_back(where(p, index) + ": " + parameter_value_text(p, kParameters[index]) + " is " +
                         std::string(doubt.why) + "; the run goes on, but is this meant?");
    }
  return warnings;
}

namespace {

struct ModelWords {
  std::string_view name, options;
};

// The names are those a run leaves in its model file and the checkpoint's
// description shows; they stay as stored runs have them.
ModelWords model_words(Model model) {
  // The two models without options share the empty string, so only the name tells them apart.
  switch (model) {
    case Model::anti_trapping_tau_eu: return {"anti-trapping", "--anti-trapping --tau-exp-u"};
    case Model::anti_trapping_constant_tau: return {"anti-trapping-constant-tau", "--anti-trapping"};
    case Model::thermal: return {"thermal", ""};
    case Model::specified: break;
  }
  return {"specified", ""};
}

}  // namespace

std::string_view model_name(Model model) { return model_words(model).name; }

std::string_view model_options(Model model) { return model_words(model).options; }

// The members come without the enclosing braces, for the caller to place in an object. The names
// are the table's fixed words and need no escaping; nz is not among them.
std::string parameter_members_json(const Params& p) {
  std::string json;
  for (const ParameterInfo& info : kParameters) {
    if (!json.empty()) json += ", ";
    json += '"';
    json += info.name;
    json += "\": ";
    json += info.is_integer() ? std::to_string(p.*info.integer) : json_real(p.*info.real);
  }
  return json;
}

std::string parameter_summary(const Params& p) {
  // The summary's lines between the rules: a label and the value in a field
  // of `width` characters, reals with `decimals` digits after the point.
  static constexpr struct {
    std::string_view label, parameter;
    int width, decimals;
  } kLines[] = {
      {" DELTA=", "omega", 8, 4},
      {" epsilon_4=", "epsilon_4", 8, 4},
      {" lambda=", "lambda", 8, 4},
      {" dt =", "dt", 6, 4},
      {" dx = ", "dx", 6, 4},
      {" tmax=", "tmax", 6, 0},
      {" file_skip=", "file_skip", 6, 0},
      {" Nx=", "nx", 6, 0},
      {" Ny=", "ny", 6, 0},
  };
  const std::string rule(33, '_');
  std::string text;
  text += list_record({std::string_view("Global data:")});
  text += list_record({std::string_view(rule)});
  for (const auto& line : kLines) {
    // The label is only what is printed; the value is looked up by the table's name, and a
    // misspelt one ends in a std::logic_error. Integer rows make no use of their decimals.
    const ParameterInfo& info = parameter_info(line.parameter);
    text += std::string(line.label) +
            (info.is_integer() ? integer_field(p.*info.integer, line.width)
                               : fixed_field(p.*info.real, line.width, line.decimals)) +
            "\n";
  }
  // Added for a box alone, so a plane's summary has no Nz line.
  if (p.three_dimensional()) text += " Nz=" + integer_field(p.nz, 6) + "\n";
  text += list_record({std::string_view(rule)});
  return text;
}

// All eleven values are read before any is checked, so an unreadable value is reported ahead of an
// unusable one on an earlier line.
Params read_parameter_file(Model model) {
  const Params p = parse_parameters(read_parameter_text(kParameterFile));
  check_parameters(p, model);
  return p;
}

}  // namespace dendrite
