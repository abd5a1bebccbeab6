"""What a directional run's files say: the front of every row, its cosine modes and their growth
rates (the Mullins-Sekerka spectrum), the planar front's place against its isotherm, the
boundary layer ahead of it and the solid's concentration as the frame shed it.

The program writes, beside the snapshots (in the frame that follows the front), frame.csv (the
frame's shift in cells at every output step) and the segregation record (c / c_l0 of each column
as it left the grid at its near end, described by segregation.json). Lengths and times are those
of the run (W0 and tau0).
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import program
from .directional import Directional
from .errors import ToolError
from .files import read_regular
from .run_dir import SNAPSHOT, Grid, RunFileError, numbered, read_snapshot
LINE_FILE_LIMIT = 1 << 28  # frame.csv and segregation.json
RECORD_LIMIT = 1 << 31  # the segregation record (a larger one is refused)


@dataclass
class DirectionalRun:
    """A directional run's values as the program reads its run file, and its scales."""
    path: Path
    nx: int
    ny: int
    dx: float
    dt: float
    partition: float
    d0: float
    diffusivity: float
    thermal_length: float
    speed: float
    front_position: float
    epsilon_4: float
    melt: float | None = None  # c_inf / c_l0 of the melt far ahead; None: k


    def theory(self, kinetic: float = 0.0) -> Directional:
        return Directional(self.partition, self.diffusivity, self.speed, self.thermal_length, self.d0,
                           self.epsilon_4, kinetic)

    def isotherm(self, t: float) -> float:
        """The lab position at time t of the isotherm where a planar front rests: the T0 isotherm (the
        solidus of c_inf) in the melt of k c_l0, theta = -U_front in another."""
        return self.front_position + self.speed * t


def read_run(path: Path) -> DirectionalRun:
    """The run file of a directional run, read by the program itself."""
    values = program.read_input(path / "run.toml")
    d = values.get("directional")
    if not isinstance(d, dict):
        raise RunFileError(f"{path / 'run.toml'}: not a directional run (no thermal_length)")
    return DirectionalRun(path, values["nx"], values["ny"], values["dx"], values["dt"], values["partition"],
                          values["scales"]["d0"], values["scales"]["D"], d["thermal_length"], d["pulling_speed"],
                          d["front_position"], values["epsilon_4"], d.get("melt_concentration"))


def read_frame(run: DirectionalRun) -> dict[int, int]:
    """The frame's shift in cells at every output step, from frame.csv."""
    where = run.path / "frame.csv"
    text = read_regular(where, LINE_FILE_LIMIT).decode("ascii", errors="replace")
    lines = text.splitlines()
    if not lines or lines[0] != "step,t,shift_cells,x_of_first_column":
        raise RunFileError(f"{where}: not a frame file of the program (its header)")
    shifts = {}
    for number, line in enumerate(lines[1:], start=2):
        fields = line.split(",")
        try:
            shifts[int(fields[0])] = int(fields[2])
        except (ValueError, IndexError):
            raise RunFileError(f"{where}: line {number}: not step,t,shift_cells,x") from None
    return shifts


def snapshots(run: DirectionalRun) -> list[tuple[int, Path]]:
    """The run's snapshots by step."""
    return numbered(run.path, SNAPSHOT)


def read_fields(run: DirectionalRun, path: Path) -> tuple[np.ndarray, np.ndarray]:
    """psi and c of a snapshot of a plane as arrays [j, i] (rows first)."""
    psi, c = read_snapshot(path, Grid(run.nx, run.ny, run.dx, run.dt))
    return psi.T, c.T


def read_psi(run: DirectionalRun, path: Path) -> np.ndarray:
    return read_fields(run, path)[0]


def front_of_rows(psi: np.ndarray, dx: float) -> np.ndarray:
    """The leading psi = 0 crossing of every row, in the grid's frame (x = 0 at the first cell): between
    the last cell with psi >= 0 and its neighbour ahead, each of which places the crossing where the
    front's equilibrium profile -tanh((x - X) / sqrt 2) through its value puts it, X = x + sqrt 2
    atanh(psi); the two places weighted by the linear interpolation's share of each cell. Exact for
    the equilibrium profile, wherever X lies in its cell. A row that holds no solid (a groove between
    cells reaching past the near end) has NaN."""
    rows, nx = psi.shape
    fronts = np.empty(rows)
    for j in range(rows):
        row = psi[j]
        solid = np.nonzero(row >= 0)[0]
        if len(solid) == 0:
            fronts[j] = math.nan
            continue
        if solid[-1] == nx - 1:
            raise RunFileError(f"row {j + 1} holds no front (psi does not fall below 0 ahead of the solid)")
        i = int(solid[-1])
        share = row[i] / (row[i] - row[i + 1])
        low, high = (np.clip(row[n], -1 + 1e-15, 1 - 1e-15) for n in (i, i + 1))
        from_low = i * dx + math.sqrt(2) * math.atanh(low)
        from_high = (i + 1) * dx + math.sqrt(2) * math.atanh(high)
        fronts[j] = (1 - share) * from_low + share * from_high
    return fronts


def cosine_modes(fronts: np.ndarray, modes: int) -> np.ndarray:
    """The amplitudes a_m of the cosine modes cos(m pi y / L), m = 0..modes - 1, of a front between two
    mirror planes at its first and last rows (trapezoid weights: the front is even about both)."""
    rows = len(fronts)
    weights = np.ones(rows)
    weights[0] = weights[-1] = 0.5
    y = np.arange(rows) / (rows - 1)
    return np.array([2 / (rows - 1) * np.sum(weights * fronts * np.cos(m * math.pi * y)) for m in range(modes)])


@dataclass
class ModeHistory:
    times: np.ndarray  # (snapshots,)
    amplitudes: np.ndarray  # (snapshots, modes): a_m in W0
    wavenumbers: np.ndarray  # (modes,): m pi / L


def mode_history(run: DirectionalRun, modes: int) -> ModeHistory:
    """The cosine modes of the front (in the lab frame) at every snapshot."""
    shifts = read_frame(run)
    times, amplitudes = [], []
    for step, path in snapshots(run):
        if step not in shifts:
            raise RunFileError(f"{run.path / 'frame.csv'}: no line for step {step} of {path.name}")
        fronts = front_of_rows(read_psi(run, path), run.dx) + shifts[step] * run.dx
        if not np.isfinite(fronts).all():
            raise ToolError(f"{path}: a row holds no solid: the front is no small displacement of a plane")
        times.append(step * run.dt)
        amplitudes.append(cosine_modes(fronts, modes))
    if len(times) < 3:
        raise ToolError(f"{run.path}: {len(times)} snapshots; a growth rate needs three at least")
    width = (run.ny - 1) * run.dx
    return ModeHistory(np.array(times), np.array(amplitudes), np.arange(modes) * math.pi / width)


@dataclass
class ModeRate:
    mode: int
    wavenumber: float
    rate: float  # fitted d ln|a_m| / dt
    spread: float  # the standard error of the slope
    points: int  # snapshots in the fit


def branch_rate(run: DirectionalRun, wavenumber: float) -> float:
    """The rate at which the melt's own response to a mode's start dies away: the branch point
    -D ((V / 2D)^2 + k^2) of the non-quasi-static dispersion relation, where the decay rate of the
    liquid's perturbation turns complex."""
    return -run.diffusivity * ((run.speed / (2 * run.diffusivity)) ** 2 + wavenumber ** 2)


def fit_rates(run: DirectionalRun, history: ModeHistory, start: float, roughness_limit: float,
              floor: float = 1e-9) -> list[ModeRate]:
    """Each mode's growth rate: the least-squares slope of ln|a_m| against t over its linear window.
    The window opens at `start`, and not before three decay times 1/|branch_rate| of the melt's
    response to the start have passed (the front's displacement starts without its solute field);
    it closes at the last snapshot at which every mode stays below `roughness_limit` (in W0). A
    point counts only above `floor` and above 10 k A^2 (A the largest mode then): below, the mode
    holds rounding, or what the largest modes' quadratic coupling feeds it. Modes with fewer than
    four points are left out."""
    times, amplitudes = history.times, history.amplitudes
    largest = np.max(np.abs(amplitudes[:, 1:]), axis=1)
    beyond = np.nonzero(largest >= roughness_limit)[0]
    end = times[beyond[0] - 1] if len(beyond) else times[-1]
    rates = []
    for m in range(1, amplitudes.shape[1]):
        k = float(history.wavenumbers[m])
        a = np.abs(amplitudes[:, m])
        opens = max(start, 3 / abs(branch_rate(run, k)))
        chosen = (times >= opens) & (times <= end) & (a > floor) & (a > 10 * k * largest ** 2)
        if np.count_nonzero(chosen) < 4:
            continue
        t, y = times[chosen], np.log(a[chosen])
        slope, intercept = np.polyfit(t, y, 1)
        spread = math.sqrt(np.sum((y - (slope * t + intercept)) ** 2) / (len(t) - 2) / np.sum((t - t.mean()) ** 2))
        rates.append(ModeRate(m, k, float(slope), spread, int(len(t))))
    return rates


def neutral_wavenumber(wavenumbers: list[float], rates: list[float]) -> float | None:
    """Where the rates change from growth to decay for the last time along k, linearly interpolated."""
    crossing = None
    for (k1, w1), (k2, w2) in zip(zip(wavenumbers, rates), zip(wavenumbers[1:], rates[1:])):
        if w1 > 0 >= w2:
            crossing = k1 + (k2 - k1) * w1 / (w1 - w2)
    return crossing


def theory_neutral(theory: Directional, upto: float) -> float:
    """The upper neutral wavenumber of theory: the largest zero of the growth rate below `upto`."""
    found = theory.neutral_wavenumbers(upto)
    if not found:
        raise ToolError("theory gives no neutral wavenumber below " + repr(upto))
    return max(found)


def sampled_history(path: Path, samples: int = 400) -> tuple[np.ndarray, np.ndarray]:
    """Times and positions of about `samples` evenly spaced lines of a history and its last line, read
    line by line (a long directional run's history holds tens of millions)."""
    lines = 0
    with open(path, "rb") as f:
        for _ in f:
            lines += 1
    every = max(1, lines // samples)
    t, x = [], []
    with open(path, "rb") as f:
        for number, line in enumerate(f):
            if number % every and number != lines - 1:
                continue
            fields = line.split()
            try:
                t.append(float(fields[0]))
                x.append(float(fields[1]))
            except (ValueError, IndexError):
                raise RunFileError(f"{path}: line {number + 1} is not a time and a position") from None
    return np.array(t), np.array(x)


def read_segregation(run: DirectionalRun) -> np.ndarray:
    """The segregation record as an array [column, row]: c / c_l0 of each column as it left."""
    description = json.loads(read_regular(run.path / "segregation.json", LINE_FILE_LIMIT))
    rows = description.get("rows")
    if not isinstance(rows, int) or rows < 1:
        raise RunFileError(f"{run.path / 'segregation.json'}: no count of rows")
    raw = read_regular(run.path / "segregation", RECORD_LIMIT)
    if len(raw) % (8 * rows):
        raise RunFileError(f"{run.path / 'segregation'}: {len(raw)} bytes are not whole columns of {rows} values")
    return np.frombuffer(raw, "<f8").reshape(-1, rows)


def smith_tiller_rutter(z: np.ndarray, partition: float, diffusivity: float, speed: float) -> np.ndarray:
    """c_s / c_inf of a planar front's initial transient from a melt of c_inf, grown at a constant
    speed from z = 0 (Smith, Tiller and Rutter, Can. J. Phys. 33, 723 (1955)):
    1/2 {1 + erf(sqrt(V z / 4D)) + (2k - 1) e^(-k (1 - k) V z / D) erfc((2k - 1) sqrt(V z / 4D))}."""
    k = partition
    s = np.sqrt(speed * z / (4 * diffusivity))
    erf = np.vectorize(math.erf)
    erfc = np.vectorize(math.erfc)
    return 0.5 * (1 + erf(s) + (2 * k - 1) * np.exp(-k * (1 - k) * speed * z / diffusivity) * erfc((2 * k - 1) * s))


# A tip of a cell stands at least this far (W0) above the grooves on either side of it; a front
# with none is planar.
CELL_PROMINENCE = 2.0


@dataclass
class CellArray:
    """The front of one snapshot: its leading tip and the cells it holds."""
    time: float
    tip: float  # the leading tip's lab position (W0)
    tip_theta: float  # (tip - T0 isotherm) / l_T: 0 on the solidus of c_inf, 1 on its liquidus
    tips: list[float]  # the cells' tips along y (W0), those on the mirror rows included
    spacing: float | None  # the mean tip-to-tip distance of the mirrored array (None: planar)
    spread: float | None  # the standard deviation of those distances

    @property
    def undercooling(self) -> float:
        """The tip's undercooling below the liquidus of c_inf, in units of the freezing range."""
        return 1.0 - self.tip_theta


def cell_tips(front: np.ndarray, dx: float) -> list[float]:
    """The y of the local maxima of a front between mirror rows whose prominence is CELL_PROMINENCE at
    least: the height above the higher of the lowest points on its two sides, each side walked until a
    higher point or a mirror row (beyond which the front comes back as it went). A maximum on a mirror
    row is its own image: its one inner side counts."""
    front = np.nan_to_num(front, nan=-math.inf)
    rows = len(front)
    tips = []
    for j in range(rows):
        if not math.isfinite(front[j]):
            continue  # a row without solid
        inner = [side for side in (-1, 1) if 0 <= j + side < rows]
        if any(front[j + side] > front[j] for side in inner) or (j > 0 and front[j - 1] == front[j]):
            continue  # not a maximum, or not the first row of a plateau
        lows = []
        for side in inner:
            n, low = j + side, front[j]
            while 0 <= n < rows and front[n] <= front[j]:
                low = min(low, front[n])
                n += side
            lows.append(low)
        if lows and front[j] - max(lows) >= CELL_PROMINENCE:
            tips.append(j * dx)
    return tips


def spacing_of(tips: list[float], width: float) -> tuple[float, float] | tuple[None, None]:
    """The mean and standard deviation of the distances between neighbouring tips of the array
    mirrored at y = 0 and y = width (period 2 width), a tip on a mirror row its own image."""
    if not tips:
        return None, None
    period = 2 * width
    points = sorted([y % period for y in tips] + [(period - y) % period for y in tips])
    mirrored = [y for n, y in enumerate(points) if n == 0 or y - points[n - 1] > 1e-6 * width]
    if len(mirrored) > 1 and mirrored[0] + period - mirrored[-1] <= 1e-6 * width:
        mirrored.pop()  # a tip on the row y = 0 and its image one period on
    gaps = np.diff(mirrored + [mirrored[0] + period])
    return float(np.mean(gaps)), float(np.std(gaps))


def cell_array(run: DirectionalRun, psi: np.ndarray, time: float, shift: int) -> CellArray:
    front = front_of_rows(psi, run.dx) + shift * run.dx
    tip = float(np.nanmax(front))
    tips = cell_tips(front, run.dx)
    spacing, spread = spacing_of(tips, (run.ny - 1) * run.dx)
    return CellArray(time, tip, (tip - run.isotherm(time)) / run.thermal_length, tips, spacing, spread)


def cell_history(run: DirectionalRun) -> list[CellArray]:
    """The cell array of every snapshot."""
    shifts = read_frame(run)
    arrays = []
    for step, path in snapshots(run):
        if step not in shifts:
            raise RunFileError(f"{run.path / 'frame.csv'}: no line for step {step} of {path.name}")
        arrays.append(cell_array(run, read_psi(run, path), step * run.dt, shifts[step]))
    return arrays
