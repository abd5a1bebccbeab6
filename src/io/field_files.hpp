// Binary field files: VTK image data (".vti", XML with the values appended
// raw), which ParaView opens directly. The description is fixed text given
// the grid, so the offset of every value is known before any is written: a
// file is the same bytes whoever writes which part of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "io/files.hpp"

namespace dendrite {

// How snapshots are written: the text files of the specified model, or
// binary field files in double or single precision.
enum class SnapshotFormat { text, vti_double, vti_single };

// A field of the file: its name and its values, row after row (x fastest)
// and layer after layer.
struct FieldRows {
  std::string name;
  // The nx values of row j (0..ny - 1) of layer k (0..nz - 1), asked for
  // in order, layer after layer; valid until the next call.
  std::function<const double*(int j, int k)> row;
};

struct ImageGrid {
  int nx, ny, nz;  // nz = 1 for a plane
  double spacing;  // between the points, which sit at the cells' centres, the first at the origin
};

// The file's description, the data's marker "_" included; `time` is
// recorded as the field data TimeValue.
std::string vti_description(const ImageGrid& grid, const std::vector<std::string>& names, bool single, double time);
// The closing text after the data.
std::string_view vti_ending();
// Bytes of one field's block: its 8-byte length and its values.
std::uint64_t vti_field_bytes(const ImageGrid& grid, bool single);

// Writes the fields of a plane or a box into `out` (description, each
// field's block, ending).
void write_vti(OutputFile& out, const ImageGrid& grid, const std::vector<FieldRows>& fields, bool single, double time);

}  // namespace dendrite
