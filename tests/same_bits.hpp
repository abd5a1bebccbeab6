// Whether two grids hold the same bits over an active grid, ghost cells
// included: the comparison of the tests that hold two steppers to the same
// results.
#pragma once

#include <cstring>

#include "grid/grid.hpp"

namespace testing_support {

inline bool same_bits(const dendrite::Grid& a, const dendrite::Grid& b, int nx, int ny) {
  for (int j = 0; j <= ny + 1; ++j)
    if (std::memcmp(a.row(j), b.row(j), sizeof(double) * static_cast<std::size_t>(nx + 2)) != 0) return false;
  return true;
}

}  // namespace testing_support
