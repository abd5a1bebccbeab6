// Output files of a run and their writers: snapshots of two fields over the
// interior ("out_N"), profiles of one field along a row ("centre_conc_N"),
// and the digits of a step number for those names.
#pragma once

#include <array>
#include <cstdio>
#include <string>
#include <string_view>

#include "io/files.hpp"
#include "setup/variables.hpp"

namespace dendrite {

// Snapshot: one line per interior cell, i outer and j inner, each holding
// a(i, j) and b(i, j) in the exponent field E23.16 separated by a blank.
void print_2dfields(const Grid& a, const Grid& b, int nx, int ny, OutputFile& out);

// The same lines for `count` columns of `rows` values each, a[column *
// rows + j - 1] and b likewise (a part of a snapshot, column after column).
void print_columns(const double* a, const double* b, int count, int rows, OutputFile& out);

// Profile: for i = 1..n one line with the position (i - 1) dx and a[i].
void print_1dfield(const double* a, int n, double dx, OutputFile& out);

// Decimal digits of a step number n >= 1 into the first `count` characters
// of text; numbers above 999,999,999 are first reduced to nine digits in
// single precision. For n < 1 neither text nor count is changed.
void chari(int n, std::array<char, 9>& text, int& count);

// The digits of chari as a string, for file names.
std::string step_digits(int n);

// One snapshot line for a pair of values, 47 characters and a line feed.
inline constexpr int kSnapshotLineLength = 48;
char* format_snapshot_line(char* out, double a, double b);

}  // namespace dendrite
