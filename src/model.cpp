/*
 * Turns a gradient into fourfold anisotropy terms that depend on its direction, falling back to
 * a_s and 0 where it is too small to divide by.
 */
#include "model.hpp"

namespace dendrite {

Anisotropy set_aniso_parameters(double derx, double dery, const Derived& d) {
  const double dx2 = derx * derx;
  const double dy2 = dery * dery;
  const double mag_sq2 = (dx2 + dy2) * (dx2 + dy2);
  if (mag_sq2 > kAnisotropyFloor) {
    const double fourth = dx2 * dx2 + dy2 * dy2;
    return {d.a_s * (1.0 + fourth * d.epsilon / mag_sq2), d.a_12 * derx * dery * (dx2 - dy2) / mag_sq2, mag_sq2};
  }
  return {d.a_s, 0.0, mag_sq2};
}

}  // namespace dendrite
