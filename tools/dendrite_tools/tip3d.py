"""The tip of the arm along x of a box (a run of three dimensions), measured on a snapshot.

A 3-D tip is no paraboloid of revolution (it grows four fins along the <110> directions between
the arms), so it has several radii:

- in the (100) plane through its axis (the mirror plane z = 0) and in the (110) plane (through the
  x axis and the diagonal y = z), each the radius of the parabola fitted as in a plane (tip.py:
  over |s| <= 2 rho, s the distance from the axis in that plane);
- from the area A(d) of the solid's cross-section at the distance d behind the tip, which a
  paraboloid of revolution x = x_tip - r^2/(2 rho) makes A = 2 pi rho d: rho_A is the slope of a
  straight line fitted to A(d) over 0 < d <= AREA_WINDOW rho_100, over 2 pi.

The cross-section's area counts each cell of a plane x = const by its solid fraction (1 + psi)/2,
cells on the mirror planes y = 0 and z = 0 by half, and the octant's quarter four times.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from . import tip as tip2d

AREA_WINDOW = 2.0  # the area fit takes 0 < d <= AREA_WINDOW rho_100


@dataclass
class Tip3d:
    x: float  # the apex of the (100) plane's parabola
    radius_100: float
    radius_110: float  # NaN where no parabola follows the front in that plane
    radius_area: float  # rho_A from the cross-section's area
    area_points: int  # planes in the area fit

    def peclet(self, speed: float, diffusivity: float) -> float:
        """P = rho_A V / (2 D)."""
        return self.radius_area * speed / (2 * diffusivity)

    def selection(self, speed: float, diffusivity: float, d0: float) -> float:
        """sigma* = 2 D d0 / (rho_A^2 V)."""
        return 2 * diffusivity * d0 / (self.radius_area**2 * speed)


def diagonal_section(field: np.ndarray) -> np.ndarray:
    """The field on the (110) plane through the x axis, [i, n] with n dx the distance from the axis:
    the cells (i, m, m) lie m dx sqrt 2 from it, resampled linearly to steps of dx."""
    n_diagonal = min(field.shape[1], field.shape[2])
    along = np.arange(n_diagonal) * math.sqrt(2)
    diagonal = field[:, np.arange(n_diagonal), np.arange(n_diagonal)]
    steps = np.arange(int(along[-1]) + 1)
    return np.stack([np.interp(steps, along, row) for row in diagonal])


def cross_section_areas(psi: np.ndarray, dx: float) -> np.ndarray:
    """The whole crystal's solid area on each plane i (x = i dx)."""
    weights = np.ones(psi.shape[1:])
    weights[0, :] *= 0.5
    weights[:, 0] *= 0.5
    fraction = np.clip((1 + psi) / 2, 0, 1)
    return 4 * dx * dx * np.einsum("ijk,jk->i", fraction, weights)


def measure(psi: np.ndarray, c: np.ndarray, dx: float) -> Tip3d | None:
    """The tip of the arm along x in a box's octant psi[i, j, k]; None where the (100) plane's front
    has no parabolic tip yet."""
    in_100 = tip2d.measure(psi[:, :, 0], c[:, :, 0], dx)
    if in_100 is None:
        return None
    in_110 = tip2d.measure(diagonal_section(psi), diagonal_section(c), dx)
    areas = cross_section_areas(psi, dx)
    depth = in_100.x - np.arange(psi.shape[0]) * dx
    window = (depth > 0) & (depth <= AREA_WINDOW * in_100.radius)
    radius_area = math.nan
    if window.sum() >= 3:
        slope = np.polyfit(depth[window], areas[window], 1)[0]
        radius_area = float(slope / (2 * math.pi))
    return Tip3d(in_100.x, in_100.radius, in_110.radius if in_110 else math.nan, radius_area, int(window.sum()))


def ivantsov3d(peclet: float) -> float:
    """The supersaturation (or undercooling) of the Ivantsov paraboloid of revolution of this Peclet
    number: P e^P E1(P)."""
    from scipy.special import exp1

    return peclet * math.exp(peclet) * float(exp1(peclet)) if peclet < 700 else 1.0 - 1.0 / peclet


def ivantsov3d_peclet(delta: float) -> float:
    """The Peclet number P with ivantsov3d(P) = delta (0 < delta < 1), by bisection."""
    from .theory import increasing_inverse

    if not 0 < delta < 1:
        raise ValueError("the undercooling lies between 0 and 1")
    return increasing_inverse(ivantsov3d, delta)
