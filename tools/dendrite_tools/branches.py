"""Side branches along the arm on the x axis, measured on a snapshot.

The flank is the psi = 0 contour of the arm seen from the axis: in each column of the quadrant
behind the tip, the first crossing from solid to liquid going out from the axis (linear
interpolation between cells; cell (i, j) lies at x = i dx, y = j dx). Between side branches that is
the trunk's surface, at a branch the branch's tip; only points below the diagonal y = x belong to
the arm (beyond it lies the crystal's centre and the arm along y). Distances d behind the tip are
counted in units
of the tip radius rho. In each band of d (BANDS) the flank's smoothed shape is the least-squares
fit y = a + b sqrt(d) + c d, which holds the parabolic tip (y = rho sqrt(2 d)) and a slowly widening
trunk but not an oscillation of a few rho; the side branches are what is left:

  amplitude  the rms deviation of the flank from its smoothed shape over the band, in W;
  spacing    the mean distance between successive upward zero crossings of that deviation, in rho
             (NaN with fewer than two crossings);
  floor      the amplitude the same measure finds on a smooth parabolic arm of the same radius
             sampled on the same grid (the largest over a few sub-cell positions of its tip): the
             jitter of a contour interpolated between cells. An amplitude counts as side branches
             only above ABOVE_FLOOR floors (an rms of 2 floors holds a signal of 1.7 floors).

The arm along the x axis branches as mirror images on its two flanks: the quadrant's mirror plane
makes every branch on one flank the image of one on the other.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

BANDS = ((1.0, 8.0), (8.0, 16.0), (16.0, 32.0))  # distances behind the tip, in rho
MIN_COLUMNS = 8  # a band needs at least this many columns of the flank
# A band is measured only where the whole arm is clear of the crystal's centre: every column of it
# at x > CLEAR_OF_CENTRE y. Nearer the corner the flank runs into the arm along y, and its
# "deviation" is the shape of the junction, the same with or without noise.
CLEAR_OF_CENTRE = 2.0
ABOVE_FLOOR = 2.0
FLOOR_OFFSETS = 4  # sub-cell positions of the smooth arm's tip: 0, 1/4, 1/2 and 3/4 of a cell


@dataclass
class Band:
    near: float  # the band's distances behind the tip, in rho
    far: float
    columns: int
    amplitude: float  # rms deviation from the smoothed shape, in W (NaN without enough columns)
    spacing: float  # in rho (NaN with fewer than two upward crossings)
    floor: float = math.nan  # the amplitude on a smooth arm of the same radius and grid, in W

    @property
    def name(self) -> str:
        return f"{self.near:g}-{self.far:g}"

    @property
    def above_floor(self) -> bool:
        """Whether the amplitude tells side branches from the grid's jitter (without a floor, it is
        taken as it is)."""
        return math.isfinite(self.amplitude) and not self.amplitude <= ABOVE_FLOOR * self.floor


def flank(psi: np.ndarray, dx: float) -> tuple[np.ndarray, np.ndarray]:
    """x and y of the first solid-to-liquid crossing out from the axis in each column whose axis
    cell is solid, where it lies below the diagonal."""
    xs, ys = [], []
    for i in range(psi.shape[0]):
        column = psi[i, :]
        if column[0] <= 0:
            continue
        liquid = np.flatnonzero(column <= 0)
        if liquid.size == 0:
            continue
        j = liquid[0] - 1
        a, b = column[j], column[j + 1]
        y = (j + a / (a - b)) * dx
        if y < i * dx:
            xs.append(i * dx)
            ys.append(y)
    return np.array(xs), np.array(ys)


def deviation(d: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The flank's deviation from its smoothed shape a + b sqrt(d) + c d (least squares)."""
    design = np.column_stack([np.ones_like(d), np.sqrt(d), d])
    coefficients, *_ = np.linalg.lstsq(design, y, rcond=None)
    return y - design @ coefficients


def upward_crossings(x: np.ndarray, r: np.ndarray) -> np.ndarray:
    """Where r rises through zero along increasing x (linear interpolation)."""
    order = np.argsort(x)
    x, r = x[order], r[order]
    rising = np.flatnonzero((r[:-1] < 0) & (r[1:] >= 0))
    return x[rising] + (x[rising + 1] - x[rising]) * (-r[rising]) / (r[rising + 1] - r[rising])


def side_branches(psi: np.ndarray, dx: float, tip_x: float, rho: float) -> list[Band]:
    """Amplitude, spacing and floor of the side branches in each band of BANDS behind the tip; NaN
    for a band with too few columns or one that reaches the crystal's centre."""
    bands = measured_bands(psi, dx, tip_x, rho)
    floors = np.full(len(bands), -np.inf)
    for k in range(FLOOR_OFFSETS):
        shifted = tip_x + k * dx / FLOOR_OFFSETS
        smooth = measured_bands(smooth_arm(psi.shape, dx, shifted, rho), dx, shifted, rho)
        floors = np.fmax(floors, [b.amplitude for b in smooth])
    for band, floor in zip(bands, floors):
        band.floor = float(floor) if np.isfinite(floor) else math.nan
    return bands


def smooth_arm(shape: tuple[int, int], dx: float, tip_x: float, rho: float) -> np.ndarray:
    """psi of a smooth arm: the parabola x = tip_x - y^2 / (2 rho) with the equilibrium profile
    tanh(n / sqrt 2) across it (n its distance in W, to first order), on the columns and rows of
    the grid that the bands can reach."""
    columns = min(shape[0], int(tip_x / dx) + 8)
    rows = min(shape[1], int((rho * math.sqrt(2 * BANDS[-1][1]) + 8) / dx) + 2)
    x = np.arange(columns)[:, None] * dx
    y = np.arange(rows)[None, :] * dx
    inside = (tip_x - y * y / (2 * rho) - x) / np.sqrt(1 + (y / rho) ** 2)
    return np.tanh(inside / math.sqrt(2))


def measured_bands(psi: np.ndarray, dx: float, tip_x: float, rho: float) -> list[Band]:
    """Amplitude and spacing in each band (no floor)."""
    x, y = flank(psi, dx)
    d = (tip_x - x) / rho
    bands = []
    for near, far in BANDS:
        chosen = (d >= near) & (d < far)
        if chosen.sum() < MIN_COLUMNS or np.any(x[chosen] <= CLEAR_OF_CENTRE * y[chosen]):
            bands.append(Band(near, far, int(chosen.sum()), math.nan, math.nan))
            continue
        r = deviation(d[chosen], y[chosen])
        crossings = upward_crossings(d[chosen], r)
        spacing = float(np.mean(np.diff(crossings))) if crossings.size >= 2 else math.nan
        bands.append(Band(near, far, int(chosen.sum()), float(np.sqrt(np.mean(r**2))), spacing))
    return bands
