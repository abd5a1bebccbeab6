"""The tip of the arm along x, measured on a snapshot: what solvability theory compares.

The front is the outermost psi = 0 crossing along x in each row of the quadrant (linear
interpolation between cells; cell (i, j) lies at x = i dx, y = j dx, the x axis a mirror plane).
The tip radius rho is that of the parabola x = x_tip - y^2 / (2 rho) fitted to the front over
|y| <= 2 rho, the fit and its window iterated together: the definition the selection constant
sigma = 2 D d0 / (rho^2 V) of solvability theory goes by. Beside it the radius of curvature at the
tip, 1 / (2 b) of x = a - b y^2 + c y^4 over |y| <= rho (at least four rows), which a parabola
shares and a round tip does not.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

SOLID_BEHIND_TIP = (10.0, 25.0)  # the band of the axis behind the tip, in W, where c_s is read
FIT_HALF_WIDTH = 2.0  # the fit takes the rows with |y| <= FIT_HALF_WIDTH rho
MIN_ROWS = 3
MAX_RMS = 0.05  # a parabola follows the front when the rows lie within this fraction of rho of it (rms)
WINDOW_SPREAD = (1.5, 2.5)  # the radius over these windows (in rho) gives its uncertainty
PARABOLIC_TOLERANCE = 0.25  # a parabolic tip's radius of curvature lies within this fraction of rho


@dataclass
class Tip:
    x: float  # the fitted parabola's apex
    radius: float  # rho of the fitted parabola
    radius_error: float  # the larger of the fit's standard error and the change to windows of 1.5 and 2.5 rho
    curvature_radius: float  # at the apex, from a quartic over |y| <= rho (NaN with fewer than 4 rows)
    rows: int  # rows in the fit
    solid: float  # mean c on the axis SOLID_BEHIND_TIP behind the apex (c_l0 = 1); NaN if the band is off the grid

    @property
    def parabolic(self) -> bool:
        """Whether the tip's radius of curvature agrees with the parabola's rho (a round crystal's
        does not: its parabola over 2 rho takes in its flanks; nor does a strongly anisotropic tip,
        sharper than the parabola through its flanks)."""
        return abs(self.curvature_radius / self.radius - 1) <= PARABOLIC_TOLERANCE

    def peclet(self, speed: float, diffusivity: float) -> float:
        """P = rho V / (2 D)."""
        return self.radius * speed / (2 * diffusivity)

    def selection(self, speed: float, diffusivity: float, d0: float) -> float:
        """sigma = 2 D d0 / (rho^2 V)."""
        return 2 * diffusivity * d0 / (self.radius**2 * speed)


def front(psi: np.ndarray, dx: float) -> tuple[np.ndarray, np.ndarray]:
    """y and x of the outermost psi = 0 crossing along x of each row that has one."""
    solid = psi > 0
    ys, xs = [], []
    for j in range(psi.shape[1]):
        column = psi[:, j]
        inside = np.flatnonzero(solid[:-1, j] & ~solid[1:, j])
        if inside.size == 0:
            continue
        i = inside[-1]
        a, b = column[i], column[i + 1]
        ys.append(j * dx)
        xs.append((i + a / (a - b)) * dx)
    return np.array(ys), np.array(xs)


@dataclass
class Fit:
    apex: float
    radius: float
    error: float  # standard error of the radius
    rows: int
    rms: float  # rms distance of the rows from the parabola, along x

    @property
    def describes_front(self) -> bool:
        """Whether the parabola follows the front: rms distance within MAX_RMS of rho."""
        return math.isfinite(self.radius) and self.rms <= MAX_RMS * self.radius


def _parabola(y: np.ndarray, x: np.ndarray) -> Fit:
    """x = x_tip - y^2 / (2 rho) by least squares in y^2."""
    design = np.column_stack([np.ones_like(y), -(y**2)])
    (apex, b), *_ = np.linalg.lstsq(design, x, rcond=None)
    residual = x - (apex - b * y**2)
    rms = float(np.sqrt(np.mean(residual**2)))
    if b <= 0:
        return Fit(float(apex), math.nan, math.nan, len(y), rms)
    error = math.nan
    if len(y) > 2:
        covariance = float(np.dot(residual, residual)) / (len(y) - 2) * np.linalg.inv(design.T @ design)
        error = math.sqrt(covariance[1, 1]) / (2 * b * b)
    return Fit(float(apex), 1 / (2 * b), error, len(y), rms)


def _rows_within(y: np.ndarray, half_width: float) -> np.ndarray:
    """The rows with |y| <= half_width, at least MIN_ROWS of them."""
    return y <= max(half_width, y[min(MIN_ROWS, len(y)) - 1] + 1e-12)


def fitted_parabola(y: np.ndarray, x: np.ndarray, half_width: float = FIT_HALF_WIDTH) -> Fit:
    """The parabola over |y| <= half_width rho, the window iterated with the fit from a few rows on
    (at most 100 times; it settles when the window stops changing)."""
    chosen = _rows_within(y, (MIN_ROWS + 1) * (y[1] - y[0]) if len(y) > 1 else 0.0)
    fit = _parabola(y[chosen], x[chosen])
    for _ in range(100):
        if not math.isfinite(fit.radius):
            break
        wanted = _rows_within(y, half_width * fit.radius)
        if np.array_equal(wanted, chosen):
            break
        chosen = wanted
        fit = _parabola(y[chosen], x[chosen])
    return fit


def curvature_radius(y: np.ndarray, x: np.ndarray) -> float:
    """1 / (2 b) of x = a - b y^2 + c y^4 fitted to the rows given (NaN with fewer than four)."""
    if len(y) < 4:
        return math.nan
    design = np.column_stack([np.ones_like(y), -(y**2), y**4])
    b = np.linalg.lstsq(design, x, rcond=None)[0][1]
    return 1 / (2 * b) if b > 0 else math.nan


def measure(psi: np.ndarray, c: np.ndarray, dx: float) -> Tip | None:
    """The tip of the arm along x in a snapshot's quadrant [i, j]; None where no parabola follows
    the front over |y| <= 2 rho (no crystal, a planar front, or an arm still too short for its
    tip: the window then reaches the crystal's body, and the fit runs away from the tip)."""
    y, x = front(psi, dx)
    if len(y) < MIN_ROWS or y[0] != 0.0:
        return None
    # Only the rows of the arm: from the axis on, up to the first row without a crossing.
    gaps = np.flatnonzero(np.diff(y) > 1.5 * dx)
    if gaps.size:
        y, x = y[: gaps[0] + 1], x[: gaps[0] + 1]
    fit = fitted_parabola(y, x)
    if not fit.describes_front or fit.rows < MIN_ROWS:
        return None
    error = fit.error if math.isfinite(fit.error) else 0.0
    for other in (fitted_parabola(y, x, width) for width in WINDOW_SPREAD):
        if other.describes_front:
            error = max(error, abs(other.radius - fit.radius))
    near = _rows_within(y, fit.radius) | (np.arange(len(y)) < 4)
    return Tip(fit.apex, fit.radius, error, curvature_radius(y[near], x[near]), fit.rows,
               solid_behind(c[:, 0], dx, fit.apex))


def solid_behind(axis_c: np.ndarray, dx: float, tip: float) -> float:
    """Mean c on the axis from SOLID_BEHIND_TIP[1] to SOLID_BEHIND_TIP[0] behind the tip."""
    position = np.arange(len(axis_c)) * dx
    band = (position >= tip - SOLID_BEHIND_TIP[1]) & (position <= tip - SOLID_BEHIND_TIP[0])
    return float(axis_c[band].mean()) if band.any() and tip - SOLID_BEHIND_TIP[1] >= 0 else math.nan
