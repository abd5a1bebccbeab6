// Text forms of numbers: the free input form of the parameter file, the
// exponent field Ew.d, the fixed field Fw.d, the integer field Iw and the
// list record with its shortest round-trip real form. Every reader and writer
// of the program goes through these, so that all files agree byte for byte.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace dendrite {

// Why a read of one value from the free input form failed.
enum class ReadFault {
  end_of_file,
  bad_integer,
  integer_overflow,
  bad_real,
  bad_repeat_count,
};

std::string_view describe(ReadFault fault);

struct ReadError : std::runtime_error {
  ReadError(ReadFault f, int line_no, std::string item);
  ReadFault fault;
  int line;          // 1-based line of the item (of the end of file for end_of_file)
  std::string item;  // the offending item as written
};

// Where an item stands in a text: bytes [begin, end), a repeat count
// included; empty, at the terminator, for a null value.
struct TextSpan {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Reads one value per record from a text in the free input form: leading
// blanks, tabs and empty records are skipped, one item is taken, and the rest
// of its record is discarded. A null value ("," or "/", or "r*" alone) leaves
// the target unchanged.
class FreeInputReader {
 public:
  explicit FreeInputReader(std::string_view text) : text_(text) {}

  // Both throw ReadError; both return the line number the value stood on.
  int read_integer(int& value);
  int read_real(double& value);

  // The span of the item the last read took.
  TextSpan last_item() const { return last_item_; }

 private:
  // The item of the next read with any repeat count removed; empty for null.
  std::string_view next_item(int& line_no, bool& is_null);
  void skip_rest_of_record();
  template <class T, class Parse>
  int read_value(T& value, Parse parse);

  std::string_view text_;
  std::size_t pos_ = 0;
  int line_ = 1;
  TextSpan last_item_;
};

// Parsers of one item (no repeat count, no terminators). They throw ReadError
// with line 0; FreeInputReader fills in the line.
int parse_integer_item(std::string_view item);
double parse_real_item(std::string_view item);

// Ew.d: sign, "0.", d significant digits, exponent "E+dd" or "+ddd".
// Writes exactly w characters to out and returns out + w.
char* format_exponent(char* out, double x, int w, int d);
std::string exponent_field(double x, int w, int d);

// Fw.d, right-justified with the fitting rules for values that do not fit.
std::string fixed_field(double x, int w, int d);

// Iw, right-justified; asterisks when the number does not fit.
std::string integer_field(long long v, int w);

// The free real form of list output: shortest digits that read back exactly.
std::string free_real(double x);

// std::to_chars's shortest form, which reads back exactly ("0.1", "1e-05",
// "nan", "inf"): the reals of the run file, JSON, CSV and XML texts.
std::string shortest_real(double x);

// One list record: a leading blank, items separated by one blank, and the
// record terminator.
using ListItem = std::variant<std::string_view, double>;
std::string list_record(std::initializer_list<ListItem> items);

}  // namespace dendrite
