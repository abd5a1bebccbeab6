// The run parameters: the one description of the parameter file's eleven
// values, reading, checking and rewriting that file, the summary; and the
// model a run computes.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "grid/grid.hpp"
#include "io/files.hpp"
#include "io/numtext.hpp"

namespace dendrite {

// The eleven values of the parameter file, in file order.
struct Params {
  double dx = 0;
  double dt = 0;
  int file_skip = 0;
  int tmax = 0;
  int nx = 0;
  int ny = 0;
  double lambda = 0;
  double omega = 0;  // supersaturation, shown as DELTA in the summary
  double epsilon_4 = 0;
  int rad = 0;
  double partition = 0;
  // Cells along z of a box (the run file's dimension = 3); 0 for a plane.
  // Not one of the parameter file's values: that file describes planes.
  int nz = 0;

  bool three_dimensional() const { return nz > 0; }
  // The layer of the x axis and of the first interior cells: 1 in a box,
  // 0 (the only layer) in a plane.
  int first_layer() const { return three_dimensional() ? 1 : 0; }

  static constexpr int kCount = 11;
  std::array<int, kCount> line{};  // line of each value in the file, 0 if unread
};

// One parameter of the file: its name, where its value lives in Params (an
// integer or a real), and why the run cannot work with a value, if it cannot.
struct ParameterInfo {
  std::string_view name;
  int Params::*integer = nullptr;  // set for an integer parameter
  double Params::*real = nullptr;  // set for a real parameter
  // Empty when the run can use the parameter's value, else the reason.
  std::string_view (*unusable)(const Params&) = nullptr;

  bool is_integer() const { return integer != nullptr; }
};

// The parameters in file order: the one description that reading, refusing,
// the summary and --print-parameters all go by.
extern const std::array<ParameterInfo, Params::kCount> kParameters;

// The model a run computes: the specified one, whose anti-trapping current
// has a zero coefficient, or the quantitative one with the current switched
// on, its relaxation time proportional to e^u or constant; or the thermal
// model of a pure melt (thermal.hpp).
enum class Model { specified, anti_trapping_tau_eu, anti_trapping_constant_tau, thermal };

// The command-line options that select the model ("" for the specified one).
std::string_view model_options(Model model);

// The lines of the parameter file that its eleven values can stand on: up to
// and including the eleventh line that holds anything but blanks, or the
// whole file if it is shorter. A line longer than kMaxParameterLine bytes is
// refused (RunError naming the file and the line), so that a file without
// end is never read into memory.
inline constexpr std::size_t kMaxParameterLine = std::size_t{1} << 20;
std::string read_parameter_text(const char* name);

// Reads the parameter file text; throws RunError naming the parameter, its
// line and the fault on a malformed or short file. Values the run cannot work
// with are not checked here (see check_parameters). With `items`, each
// value's item in the text is recorded there, in file order.
Params parse_parameters(std::string_view text, std::array<TextSpan, Params::kCount>* items = nullptr);

// A new value for one parameter, both as written by whoever asks for it.
struct ParameterSetting {
  std::string_view name;
  std::string_view value;
};

// The parameter file text with new values: each is written, in its shortest
// exact form, over the item it replaces, on the line a run reads it from;
// every other byte (blank lines, comments, null values of other parameters)
// is kept. Throws RunError for an unknown name, a value that is not one of
// the parameter's type, and values a run of the model would refuse.
std::string with_values(std::string_view text, const std::vector<ParameterSetting>& settings,
                        Model model = Model::specified);

// A new parameter file holding the eleven values of the settings, one per
// line with its name and what it means, checked as with_values checks them.
// Throws RunError naming the values that no setting gives.
std::string new_parameter_text(const std::vector<ParameterSetting>& settings, Model model = Model::specified);

// Refuses a grid larger than the model takes and values that would make
// every step read outside the arrays or divide by zero. Throws RunError.
void check_parameters(const Params& p, Model model);

// Why a grid larger than the model takes is refused: the limit and, for the
// quantitative model, the memory the grid would need.
std::string grid_limit_text(const Params& p, Model model);

// The largest nx and ny a run of the model takes.
constexpr int max_interior(Model model) { return model == Model::specified ? kMaxInterior : kMaxQuantitativeInterior; }

// About the most memory a run of this grid holds at once: psi and c of its
// state (eu and dpsi are let go of while the stepper holds them) and the
// stepper's six fields in their skewed layout, about one and a half times
// the grid each: an estimate from above (a 4096 x 4096 run of the
// quantitative model held 1.35 GB at most, this gives 1.48 GB).
double run_memory_bytes(const Params& p);

// The crystal at the start: the circular seed of radius rad cells around
// cell (1, 1), or a planar front at x = rad dx across the whole grid (the
// one-dimensional growth whose speed the sharp-interface theory gives
// exactly).
enum class InitialShape { seed, planar };

// Values a run works with that are almost surely mistakes (a time step that
// is not positive, a seed larger than the grid, ...): one line each, naming
// the file, line, parameter and value.
std::vector<std::string> parameter_warnings(const Params& p, InitialShape shape = InitialShape::seed);

// The description of the parameter of that name; throws std::logic_error for
// a name that is none.
const ParameterInfo& parameter_info(std::string_view name);

// The index of the parameter of that name in kParameters, none for a name
// that is no parameter.
std::optional<std::size_t> find_parameter(std::string_view name);

// Whether one parameter has the same value in both, bit for bit.
bool same_bits(const Params& a, const Params& b, const ParameterInfo& info);

// The value of one parameter in the free real form (integers as digits).
std::string parameter_value_text(const Params& p, const ParameterInfo& info);

// The eleven values as the members of a JSON object (without its braces),
// names as in the parameter file's description, numbers exact (reals always
// with a point or an exponent), "NaN", "Inf" and "-Inf" as strings.
std::string parameter_members_json(const Params& p);

// A real as a JSON value in that form.
std::string json_real(double x);

// The model's name in messages and in the JSON of the parameters.
std::string_view model_name(Model model);

// The twelve-line parameter summary, exactly as printed.
std::string parameter_summary(const Params& p);

// Reads and checks "input" from the current directory as a run of the model does.
Params read_parameter_file(Model model);

// The factor a_s = 1 - 3 epsilon_4 of every anisotropy term.
constexpr double anisotropy_factor(double epsilon_4) { return epsilon_4 * -3.0 + 1.0; }

}  // namespace dendrite
