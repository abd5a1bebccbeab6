/*
 * Turns the parameter file into checked parameters and derived constants, and prints a summary of
 * them. read_globals sets the order: parse, clear the fields, check, derive, print. The check has
 * to come before derive_constants, which divides by dx and a_s. Bad input ends in a RunError that
 * names the file, the line and the parameter.
 */
#include "variables.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "numtext.hpp"

namespace dendrite {

namespace {

constexpr const char* kParameterFile = "input";

// The position in this list is the index used throughout: parse_parameters counts it up with each
// read, p.line is indexed by it, and check_parameters passes it as a literal, such as 4 for nx.
// Moving a name means changing all three.
constexpr std::array<std::string_view, Params::kCount> kNames = {
    "dx", "dt", "file_skip", "tmax", "nx", "ny", "lambda", "omega", "epsilon_4", "rad", "partition"};

std::string where(const Params& p, int index) {
  return std::string(kParameterFile) + ": line " + std::to_string(p.line[static_cast<std::size_t>(index)]) + " (" +
         std::string(kNames[static_cast<std::size_t>(index)]) + ")";
}

// A first_line, if given, is put on a line of its own above the message.
[[noreturn]] void refuse(const Params& p, int index, const std::string& value, std::string_view why,
                         std::string_view first_line = {}) {
  std::string message(first_line);
  if (!message.empty()) message += '\n';
  message += where(p, index) + ": refused value " + value + ": " + std::string(why);
  throw RunError(message);
}

}  // namespace

std::string read_whole_file(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  if (f == nullptr) throw RunError(std::string(name) + ": cannot open: " + std::strerror(errno));
  std::string text;
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 at the end of the file and on an error alike; only ferror tells them apart.
  // errno is saved before fclose can change it.
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) throw RunError(std::string(name) + ": cannot read: " + std::strerror(err));
  return text;
}

Grid& Grid::operator=(const Grid& other) {
  // std::copy must not be given a destination inside its own source range, hence the test for
  // self-assignment.
  if (this != &other) std::copy(other.data(), other.data() + kSize, data());
  return *this;
}

void Grid::fill(double value) { std::fill(data(), data() + kSize, value); }

std::string_view parameter_name(int index) { return kNames.at(static_cast<std::size_t>(index)); }

Params parse_parameters(std::string_view text) {
  Params p;
  FreeInputReader reader(text);
  int index = 0;
  // Reads one value by the type of its target and records the line it came from. The index
  // advances only after a success, so on a failure it still names the value being read: nx has
  // index 4 and is reported as value 5.
  auto read = [&](auto& value) {
    try {
      if constexpr (std::is_same_v<std::remove_reference_t<decltype(value)>, int>)
        p.line[static_cast<std::size_t>(index)] = reader.read_integer(value);
      else
        p.line[static_cast<std::size_t>(index)] = reader.read_real(value);
    } catch (const ReadError& e) {
      std::string message = std::string(kParameterFile) + ": line " + std::to_string(e.line) + " (" +
                            std::string(kNames[static_cast<std::size_t>(index)]) + ", value " +
                            std::to_string(index + 1) + " of " + std::to_string(Params::kCount) + "): " + e.what();
      if (!e.item.empty()) message += " \"" + e.item + "\"";
      throw RunError(message);
    }
    ++index;
  };
  // These calls fix the order of the values in the file.
  read(p.dx);
  read(p.dt);
  read(p.file_skip);
  read(p.tmax);
  read(p.nx);
  read(p.ny);
  read(p.lambda);
  read(p.omega);
  read(p.epsilon_4);
  read(p.rad);
  read(p.partition);
  return p;
}

void check_parameters(const Params& p) {
  constexpr std::string_view kTooLarge = "One of the system dimensions exceeds array dimensions";
  const std::string limit = "more than " + std::to_string(kMaxInterior) + " cells do not fit the grid";
  if (p.nx > kMaxInterior) refuse(p, 4, std::to_string(p.nx), limit, kTooLarge);
  if (p.ny > kMaxInterior) refuse(p, 5, std::to_string(p.ny), limit, kTooLarge);
  const std::string mirror = "the mirror boundary needs at least 2 cells";
  // The mirror fill copies column 2 into ghost column 0 and column nx - 1 into nx + 1. With nx = 1
  // those sources would be ghost columns themselves.
  if (p.nx < 2) refuse(p, 4, std::to_string(p.nx), mirror);
  if (p.ny < 2) refuse(p, 5, std::to_string(p.ny), mirror);
  if (p.file_skip == 0) refuse(p, 2, "0", "the output interval must not be 0");
  if (p.dx == 0) refuse(p, 0, free_real(p.dx), "the grid spacing must not be 0");
  if (p.partition == 1) refuse(p, 10, free_real(p.partition), "a partition coefficient of 1 divides by zero");
  // a_s = 1 - 3 epsilon_4 must not vanish: it divides every anisotropy term.
  const double a_s = p.epsilon_4 * -3.0 + 1.0;
  // The tolerance, about 1.8e-15, allows for rounding in a_s and catches only values next to 1/3:
  // an epsilon_4 of 0.3333 gives a_s = 0.0001 and passes.
  if (std::fabs(a_s) <= 8 * std::numeric_limits<double>::epsilon())
    refuse(p, 8, free_real(p.epsilon_4), "an anisotropy of 1/3 divides by zero");
}

Derived derive_constants(const Params& p) {
  Derived d;
  d.dx2_in = 1.0 / (p.dx * p.dx);
  d.dx_in = 1.0 / p.dx;
  // The factor is rounded to single precision before it is widened; a plain double 0.6267 would
  // change d_bar and every result that depends on it.
  d.d_bar = p.lambda * static_cast<double>(0.6267f);
  d.a_s = p.epsilon_4 * -3.0 + 1.0;
  d.epsilon = (p.epsilon_4 * 4.0) / d.a_s;
  // Apart from rounding this is 16 epsilon_4: for epsilon_4 = 0.05, a_s is 0.85, epsilon about
  // 0.2353 and a_12 0.8.
  d.a_12 = (d.a_s * 4.0) * d.epsilon;
  return d;
}

std::string parameter_summary(const Params& p) {
  const std::string rule(33, '_');
  std::string s;
  s += list_record({std::string_view("Global data:")});
  s += list_record({std::string_view(rule)});
  // The label DELTA stands before the value of omega.
  s += " DELTA=" + fixed_field(p.omega, 8, 4) + "\n";
  s += " epsilon_4=" + fixed_field(p.epsilon_4, 8, 4) + "\n";
  s += " lambda=" + fixed_field(p.lambda, 8, 4) + "\n";
  s += " dt =" + fixed_field(p.dt, 6, 4) + "\n";
  s += " dx = " + fixed_field(p.dx, 6, 4) + "\n";
  s += " tmax=" + integer_field(p.tmax, 6) + "\n";
  s += " file_skip=" + integer_field(p.file_skip, 6) + "\n";
  s += " Nx=" + integer_field(p.nx, 6) + "\n";
  s += " Ny=" + integer_field(p.ny, 6) + "\n";
  s += list_record({std::string_view(rule)});
  return s;
}

void read_globals(State& s) {
  s.p = parse_parameters(read_whole_file(kParameterFile));
  s.psi.fill(0.0);
  s.c.fill(0.0);
  s.eu.fill(0.0);
  check_parameters(s.p);
  s.d = derive_constants(s.p);
  const std::string summary = parameter_summary(s.p);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  // stdout is fully buffered when it goes to a file or a pipe, so without the flush the summary
  // could appear much later.
  std::fflush(stdout);
}

}  // namespace dendrite
