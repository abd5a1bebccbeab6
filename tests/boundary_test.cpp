// Ghost-cell fills: mirror and wrap-around.
#include <gtest/gtest.h>

#include <cstring>

#include "steppers/solver.hpp"

using namespace dendrite;

namespace {

// Interior 1000 i + j on a 5 x 4 grid, everything else -1.
Grid numbered_field() {
  Grid a;
  // No interior value is -1, so a ghost cell that a fill misses still shows -1 and fails its
  // probe.
  a.fill(-1.0);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 4; ++j) a(i, j) = 1000.0 * i + j;
  return a;
}

// A ghost cell and the value each fill must leave there; the value names its source, so 4003 came
// from cell (4, 3).
struct Probe {
  int i, j;
  double mirror, wrap;
};

}  // namespace

TEST(BoundaryFill, GhostCellsAndCornersFollowTheTable) {
  // With nx = 5, the mirror takes column 0 from 2 and column 6 from 4, while the wrap takes them
  // from 5 and 1. Corners combine both directions: (6, 5) gets 4003 or 1001.
  const Probe probes[] = {
      {0, 3, 2003, 5003}, {6, 3, 4003, 1003}, {3, 0, 3002, 3004}, {3, 5, 3003, 3001},
      {0, 0, 2002, 5004}, {6, 5, 4003, 1001}, {6, 0, 4002, 1004}, {0, 5, 2003, 5001},
  };
  Grid mirrored = numbered_field(), wrapped = numbered_field();
  zero_flux(mirrored, 5, 4);
  periodic(wrapped, 5, 4);
  for (const Probe& p : probes) {
    EXPECT_EQ(mirrored(p.i, p.j), p.mirror) << p.i << "," << p.j;
    EXPECT_EQ(wrapped(p.i, p.j), p.wrap) << p.i << "," << p.j;
  }
}

TEST(BoundaryFill, CopiesSpanTheWholeExtent) {
  Grid a = numbered_field();
  a(4, 900) = 77.0;
  zero_flux(a, 5, 4);
  EXPECT_EQ(a(6, 900), 77.0);  // column 6 := column 4 beyond the active rows
}

TEST(BoundaryFill, LeavesTheInteriorAlone) {
  Grid a = numbered_field();
  const Grid before = a;
  zero_flux(a, 5, 4);
  for (int i = 1; i <= 5; ++i)
    for (int j = 1; j <= 4; ++j) EXPECT_EQ(a(i, j), before(i, j));
}

TEST(BoundaryFill, IsIdempotent) {
  Grid a = numbered_field();
  zero_flux(a, 5, 4);
  const Grid once = a;
  zero_flux(a, 5, 4);
  // Compares the whole storage, so a change outside the active grid would also show.
  EXPECT_EQ(std::memcmp(a.data(), once.data(), a.size() * sizeof(double)), 0) << "not idempotent";
}

TEST(BoundaryFill, LargestGridUsesTheLastIndex) {
  Grid a;
  // Column kMaxInterior - 1 is the mirror source of the last ghost column, so row 17 must arrive
  // there as 17.
  for (int j = 1; j <= kMaxInterior; ++j) a(kMaxInterior - 1, j) = j;
  a(5, kMaxInterior - 1) = 9.0;
  zero_flux(a, kMaxInterior, kMaxInterior);
  EXPECT_EQ(a(kCapacity - 1, 17), 17.0);
  EXPECT_EQ(a(5, kCapacity - 1), 9.0);
}
