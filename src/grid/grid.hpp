// The fields' storage: a grid array of doubles with ghost cells around the
// interior, on huge pages where the system grants them.
#pragma once

#include <cmath>
#include <cstddef>
#include <memory>

namespace dendrite {

// A grid array holds at least kCapacity x kCapacity cells, indices from 0
// in both directions, the x index varying fastest. Interior cells are
// 1..nx x 1..ny; columns 0 and nx+1 and rows 0 and ny+1 are ghost cells.
// The specified model takes grids up to kMaxInterior cells a side; the
// quantitative one also larger ones, up to kMaxQuantitativeInterior, in
// arrays just large enough for them.
inline constexpr int kCapacity = 1201;
inline constexpr int kMaxInterior = kCapacity - 2;  // largest nx, ny of the specified model
// A run of 8190 x 8190 cells needs about 5.9 GB (a quarter of the 24 GB of
// the development machine; see run_memory_bytes).
inline constexpr int kMaxQuantitativeInterior = 8190;
// A box takes up to 2046 cells a side (2048^3 cells of six doubles are
// 412 GB: beyond one machine).
inline constexpr int kMaxBoxInterior = 2046;

// The cells of a grid array: columns x rows x layers. A plane has one
// layer, k = 0; a box has ghost layers 0 and nz + 1 around its interior
// layers 1..nz.
struct GridExtent {
  int columns = kCapacity;
  int rows = kCapacity;
  int layers = 1;
  bool operator==(const GridExtent&) const = default;
};

// Storage for a large array of doubles, all zero bits when allocated, on
// huge pages where the system grants them: a run touches every page of its
// fields at once, and on small pages that is tens of thousands of page
// faults. The zeros cost nothing until a page is touched, so a small grid
// in a large array uses only the pages of its own cells.
struct FreeLargeArray {
  std::size_t bytes = 0;
  void operator()(double* p) const;
};
using LargeArray = std::unique_ptr<double[], FreeLargeArray>;
LargeArray allocate_large_array(std::size_t count);

// One field of doubles over a grid array, zero when created.
class Grid {
 public:
  explicit Grid(GridExtent extent = {}) : extent_(extent) { hold(); }
  Grid(const Grid& other);
  Grid& operator=(const Grid& other);

  GridExtent extent() const { return extent_; }
  std::size_t size() const { return layer_size() * static_cast<std::size_t>(extent_.layers); }
  // Doubles from one layer to the next.
  std::size_t layer_size() const {
    return static_cast<std::size_t>(extent_.columns) * static_cast<std::size_t>(extent_.rows);
  }
  std::size_t index(int i, int j, int k = 0) const {
    return static_cast<std::size_t>(i) +
           static_cast<std::size_t>(extent_.columns) *
               (static_cast<std::size_t>(j) + static_cast<std::size_t>(extent_.rows) * static_cast<std::size_t>(k));
  }

  double& operator()(int i, int j, int k = 0) { return data_[index(i, j, k)]; }
  double operator()(int i, int j, int k = 0) const { return data_[index(i, j, k)]; }
  double* data() { return data_.get(); }
  const double* data() const { return data_.get(); }
  // Row j of layer k as a one-dimensional array indexed by i.
  const double* row(int j, int k = 0) const { return data_.get() + index(0, j, k); }
  double* row(int j, int k = 0) { return data_.get() + index(0, j, k); }
  void fill(double value);

  // A stepper that keeps its own copy of a field can let go of the cells
  // here; hold(value) brings them back, all of that value, before the field
  // is used again (a held field is left as it is).
  void release() { data_.reset(); }
  void hold(double value = 0.0) {
    if (data_) return;
    data_ = allocate_large_array(size());
    if (value != 0.0 || std::signbit(value)) fill(value);  // else it is zero already
  }
  bool held() const { return data_ != nullptr; }

  // Exchanges the cells (and extents) of two grids without copying them.
  void swap(Grid& other) noexcept {
    std::swap(extent_, other.extent_);
    data_.swap(other.data_);
  }

 private:
  GridExtent extent_;
  LargeArray data_;
};

// The weight of cell (i, j) in a sum over the quadrant between the mirror
// planes through the centres of the first and last cells: 1/2 on a plane,
// 1/4 at a corner (the trapezoid rule), 1 inside.
inline double mirror_weight(int i, int j, int nx, int ny) {
  return ((j == 1 || j == ny) ? 0.5 : 1.0) * ((i == 1 || i == nx) ? 0.5 : 1.0);
}

// The same in a box: 1/2 on each mirror plane the cell lies on.
inline double mirror_weight(int i, int j, int k, int nx, int ny, int nz) {
  return mirror_weight(i, j, nx, ny) * ((k == 1 || k == nz) ? 0.5 : 1.0);
}

// A field at a cell of a box and its six faces' neighbours.
template <class V>
struct Star3 {
  V centre, xp, xm, yp, ym, zp, zm;
};

// A sum with Neumaier's compensation, so that the sum itself adds no
// rounding of note; its bits depend on the order of the terms only.
class CompensatedSum {
 public:
  void add(double x) {
    const double t = sum_ + x;
    compensation_ += std::fabs(sum_) >= std::fabs(x) ? (sum_ - t) + x : (x - t) + sum_;
    sum_ = t;
  }
  double value() const { return sum_ + compensation_; }

 private:
  double sum_ = 0, compensation_ = 0;
};

}  // namespace dendrite
