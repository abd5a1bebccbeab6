#include "run/whole_plane.hpp"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "grid/slab.hpp"

namespace dendrite {

namespace {

// psi and c, then e^u and dpsi with `all_fields`, of a state or a const one.
template <class S>
auto fields_of(S& s, bool all_fields) {
  std::vector<decltype(&s.psi)> fields{&s.psi, &s.c};
  if (all_fields) fields.insert(fields.end(), {&s.eu, &s.dpsi});
  return fields;
}

}  // namespace

WholePlane::WholePlane(const State& slab, Processes& processes) : processes_(processes) {
  if (processes.rank() != 0) return;
  Params p = slab.p;
  p.ny = slab.slab.total;
  whole_ = slab.model == Model::thermal ? make_thermal_state(p, slab.thermal) : make_state(p, slab.model);
  whole_->noise = slab.noise;
  if (whole_->psi.extent().columns != slab.psi.extent().columns)
    throw std::logic_error("a plane's slab and the whole plane have rows of other lengths");
}

// Local row 0 of a slab is the plane's row `offset`; its rows 0..rows + 1,
// ghost rows included, are the plane's rows offset..offset + rows + 1.
void WholePlane::hand_out(State& slab) {
  const std::size_t columns = slab.psi.extent().columns;
  if (processes_.rank() != 0) {
    for (Grid* field : fields_of(slab, true))
      processes_.receive_from_first(field->row(0), static_cast<std::size_t>(slab.p.ny + 2) * columns);
    return;
  }
  const int depth = slab.slab.halo_above;
  for (int part = 0; part < processes_.size(); ++part) {
    const PlaneSlabShare share = plane_slab_of(slab.slab.total, processes_.size(), part, depth);
    const std::size_t count = static_cast<std::size_t>(share.rows + 2) * columns;
    const std::vector<Grid*> to = fields_of(slab, true);
    std::size_t n = 0;
    for (Grid* from : fields_of(*whole_, true)) {
      const double* rows = from->row(share.slab.offset);
      if (part == 0)
        std::copy(rows, rows + count, to[n]->row(0));
      else
        processes_.send_from_first(part, rows, count);
      ++n;
    }
  }
}

// A slab's own rows are its rows after the lower halo, the last slab's
// with the plane's top ghost row; the first slab's from its ghost row 0.
void WholePlane::gather(const State& slab, bool all_fields) {
  const std::size_t columns = slab.psi.extent().columns;
  const auto own_rows = [](const Slab& s, int rows) {
    const bool top = s.halo_above == 0, bottom = s.halo_below == 0 && s.offset == 0;
    struct {
      int first, count;
    } own{bottom ? 0 : s.halo_below + 1, rows - s.halo_below - s.halo_above + (top ? 1 : 0) + (bottom ? 1 : 0)};
    return own;
  };
  if (processes_.rank() != 0) {
    const auto own = own_rows(slab.slab, slab.p.ny);
    for (const Grid* field : fields_of(slab, all_fields))
      processes_.send_to_first(field->row(own.first), static_cast<std::size_t>(own.count) * columns);
    return;
  }
  const int depth = slab.slab.halo_above;
  for (int part = 0; part < processes_.size(); ++part) {
    const PlaneSlabShare share = plane_slab_of(slab.slab.total, processes_.size(), part, depth);
    const auto own = own_rows(share.slab, share.rows);
    const std::size_t count = static_cast<std::size_t>(own.count) * columns;
    const std::vector<Grid*> to = fields_of(*whole_, all_fields);
    std::size_t n = 0;
    for (const Grid* from : fields_of(slab, all_fields)) {
      double* rows = to[n++]->row(share.slab.offset + own.first);
      if (part == 0)
        std::copy(from->row(own.first), from->row(own.first) + count, rows);
      else
        processes_.receive_from(part, rows, count);
    }
  }
}

}  // namespace dendrite
