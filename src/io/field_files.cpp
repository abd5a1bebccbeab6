/*
 * Turns fields on a regular grid into one VTK image file: XML text, then for each field a length
 * and its raw values, then the closing tags. write_vti drives the rest and streams row by row, so
 * no field is held whole here. The offsets in the text and the block lengths both come from
 * vti_field_bytes, and they match because names and blocks follow the same order of fields.
 */
#include "io/field_files.hpp"

#include <bit>
#include <cstring>

#include "io/numtext.hpp"

namespace dendrite {

// Values go out as they lie in memory, without byte swapping, so the byte_order attribute holds
// only on such a machine.
static_assert(std::endian::native == std::endian::little, "the field files are written little-endian");

namespace {

// Each factor is widened before multiplying: 2000 x 2000 x 2000 points would overflow an int.
std::uint64_t points(const ImageGrid& grid) {
  return static_cast<std::uint64_t>(grid.nx) * static_cast<std::uint64_t>(grid.ny) *
         static_cast<std::uint64_t>(grid.nz);
}

}  // namespace

std::uint64_t vti_field_bytes(const ImageGrid& grid, bool single) {
  return sizeof(std::uint64_t) + points(grid) * (single ? sizeof(float) : sizeof(double));
}

// Needs at least one name, since the first becomes the default scalars.
std::string vti_description(const ImageGrid& grid, const std::vector<std::string>& names, bool single, double time) {
  // Extents are inclusive indices: 100 points give "0 99", a plane's single layer "0 0".
  const std::string extent = "0 " + std::to_string(grid.nx - 1) + " 0 " + std::to_string(grid.ny - 1) + " 0 " +
                             std::to_string(grid.nz - 1);
  const std::string h = shortest_real(grid.spacing);
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<VTKFile type=\"ImageData\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
      "  <ImageData WholeExtent=\"" + extent + "\" Origin=\"0 0 0\" Spacing=\"" + h + " " + h + " " + h + "\">\n"
      "    <FieldData>\n"
      "      <DataArray type=\"Float64\" Name=\"TimeValue\" NumberOfTuples=\"1\" format=\"ascii\">" +
      shortest_real(time) + "</DataArray>\n"
      "    </FieldData>\n"
      "    <Piece Extent=\"" + extent + "\">\n"
      "      <PointData Scalars=\"" + names.front() + "\">\n";
  // Offsets count from the byte after the "_" marker. For 100 x 50 x 1 points in single precision,
  // the second field starts at 8 + 5000 * 4 = 20008.
  std::uint64_t offset = 0;
  for (const std::string& name : names) {
    text += "        <DataArray type=\"" + std::string(single ? "Float32" : "Float64") + "\" Name=\"" + name +
            "\" format=\"appended\" offset=\"" + std::to_string(offset) + "\"/>\n";
    offset += vti_field_bytes(grid, single);
  }
  text +=
      "      </PointData>\n"
      "    </Piece>\n"
      "  </ImageData>\n"
      "  <AppendedData encoding=\"raw\">\n_";
  return text;
}

std::string_view vti_ending() { return "\n  </AppendedData>\n</VTKFile>\n"; }

void write_vti(OutputFile& out, const ImageGrid& grid, const std::vector<FieldRows>& fields, bool single, double time) {
  std::vector<std::string> names;
  for (const FieldRows& f : fields) names.push_back(f.name);
  out.write(vti_description(grid, names, single, time));
  std::string row;
  for (const FieldRows& f : fields) {
    // The stored length leaves out its own 8 bytes.
    const std::uint64_t length = vti_field_bytes(grid, single) - sizeof(std::uint64_t);
    out.write({reinterpret_cast<const char*>(&length), sizeof length});
    // One counter covers rows and layers: with ny = 50, n = 120 is row 20 of layer 2.
    for (int n = 0; n < grid.ny * grid.nz; ++n) {
      const double* values = f.row(n % grid.ny, n / grid.ny);
      if (single) {
        row.resize(static_cast<std::size_t>(grid.nx) * sizeof(float));
        for (int i = 0; i < grid.nx; ++i) {
          const float v = static_cast<float>(values[i]);
          std::memcpy(row.data() + static_cast<std::size_t>(i) * sizeof v, &v, sizeof v);
        }
        out.write(row);
      } else {
        out.write({reinterpret_cast<const char*>(values), static_cast<std::size_t>(grid.nx) * sizeof(double)});
      }
    }
  }
  out.write(vti_ending());
}

}  // namespace dendrite
