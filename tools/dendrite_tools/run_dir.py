"""Reading a dendrite run directory, checking it, and summarising what it grew.

A run directory holds the parameter file "input", the snapshots "out_N" (psi
and c of every interior cell, i outer and j inner), the profiles
"centre_conc_N" (x and c along the x axis), the tip history "Int_position"
(time and tip position, one line per step) and, for runs that take
checkpoints, "checkpoint". Lengths are in interface widths W and times in
relaxation times tau, the program's units.

Used by dendrite-view (pictures and the run summary) and dendrite-sweep (the
results table of a study).
"""

from __future__ import annotations

import math
import re
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

from .branches import Band, side_branches
from .errors import ToolError
from .program import MODEL_OPTIONS, ProgramError, describe_checkpoint, find_program, read_input
from .tip import PARABOLIC_TOLERANCE, SOLID_BEHIND_TIP, Tip, measure as measure_tip

LINE_BYTES = 48  # two E23.16 fields, a blank between them, a line feed
SNAPSHOT = re.compile(r"out_(\d+)(?:\.vti)?")  # text snapshots, or binary field files (VTK image data)
PROFILE = re.compile(r"centre_conc_(\d+)")

LATE_FRACTION = 10  # the late-time speed is fitted over the last tenth of the history
SETTLED_CHANGE = 0.01  # growth has settled when the speed changes by less than this fraction over the fit window
NEAR_BOUNDARY = 10.0  # interface widths between the crystal and the far boundary that call for a warning
FREE_GROWTH_BOX = 10.0  # diffusion lengths 2D/V a box should span for the growth of a free crystal


class RunFileError(ToolError):
    """A file of the run that cannot be used; the message names it."""


@dataclass(frozen=True)
class Units:
    """The units numbers are shown in: the program's (W and tau0), or the capillary length's (lengths
    in d0, times in d0^2/D, speeds in D/d0), the units of sharp-interface theory."""

    unit: str = "W"
    per_w: float = 1.0  # units in one W
    per_tau: float = 1.0  # time units in one tau0

    @classmethod
    def named(cls, unit: str, params: dict | None) -> "Units":
        if unit == "W":
            return cls()
        if params is None or not params["lambda"] > 0:
            raise ToolError("--units d0 needs the run's parameter file with lambda above 0 (d0 follows from it)")
        d0, diffusivity = params["scales"]["d0"], params["scales"]["D"]
        return cls("d0", 1.0 / d0, diffusivity / d0**2)

    @property
    def per_speed(self) -> float:
        return self.per_w / self.per_tau

    def label(self, name: str) -> str:
        return f"{name} / {self.unit}"

    def time_label(self) -> str:
        return "t / τ0" if self.unit == "W" else "t D / d0²"

    def speed_label(self, name: str) -> str:
        return f"{name} V / (W/τ0)" if self.unit == "W" else f"{name} V d0 / D"

    @property
    def time_name(self) -> str:
        return "t" if self.unit == "W" else "t D/d0^2"

    @property
    def speed_name(self) -> str:
        return "V" if self.unit == "W" else "V d0/D"


@dataclass
class Grid:
    nx: int
    ny: int
    dx: float
    dt: float | None  # time step, when the run's files tell it
    nz: int = 1  # cells along z: more than 1 for a box (a run of three dimensions)

    @property
    def box(self) -> bool:
        return self.nz > 1

    @property
    def extent(self) -> tuple[int, int, int]:
        return self.nx, self.ny, self.nz

    def shape_text(self) -> str:
        return f"{self.nx} x {self.ny}" + (f" x {self.nz}" if self.box else "")


# ----------------------------------------------------------------- reading --


def read_pairs(path: Path) -> np.ndarray:
    """The value pairs of a snapshot or profile file as an (n, 2) array."""
    data = path.read_bytes()
    if len(data) % LINE_BYTES:
        raise RunFileError(f"{path}: not a snapshot or profile file (its size is not a whole number of 48-byte lines)")
    n = len(data) // LINE_BYTES
    if n == 0:
        return np.empty((0, 2))
    rows = np.frombuffer(data, dtype=[("a", "S23"), ("gap", "S1"), ("b", "S23"), ("end", "S1")])
    if np.any(rows["end"] != b"\n") or np.any(rows["gap"] != b" "):
        raise RunFileError(f"{path}: not a snapshot or profile file (unexpected line layout)")
    out = np.empty((n, 2))
    for col, name in enumerate(("a", "b")):
        values = rows[name]
        try:
            out[:, col] = values.astype(np.float64)
        except ValueError:
            out[:, col] = [_parse_exponent_field(v, path) for v in values]
    return out


def _parse_exponent_field(raw: bytes, path: Path) -> float:
    """One E23.16 field, including the three-digit exponents written without E."""
    text = raw.decode("ascii", "replace").strip()
    m = re.fullmatch(r"(-?)0?\.(\d+)(?:E([+-]\d\d)|([+-]\d{3}))", text)
    if m:
        exponent = m.group(3) or m.group(4)
        return float(f"{m.group(1)}0.{m.group(2)}e{exponent}")
    if text in ("NaN", "+Inf", "-Inf"):
        return float(text.replace("+", ""))
    raise RunFileError(f"{path}: not a number: {text!r}")


def read_history(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """Times and tip positions of the complete lines of "Int_position"."""
    text = path.read_text(encoding="ascii", errors="replace")
    text = text[: text.rfind("\n") + 1]  # a last line without its line feed is still being written
    fields = text.split()
    lines = text.count("\n")
    if len(fields) == 2 * lines:
        try:
            values = np.array(fields, dtype=np.float64).reshape(lines, 2)
            return values[:, 0], values[:, 1]
        except ValueError:
            pass
    for k, line in enumerate(text.split("\n")):  # find the line at fault
        try:
            float_pair = [float(f) for f in line.split()]
        except ValueError:
            float_pair = []
        if len(float_pair) != 2:
            raise RunFileError(f"{path}: line {k + 1} is not a time and a position: {line!r}")
    raise RunFileError(f"{path}: not a tip history")


def numbered(run: Path, pattern: re.Pattern) -> list[tuple[int, Path]]:
    found = [(int(m.group(1)), p) for p in run.iterdir() if (m := pattern.fullmatch(p.name)) and p.is_file()]
    return sorted(found)


def parameter_file_of(run: Path) -> Path | None:
    """The run's parameter file: its input, or its run file, or none."""
    return next((run / name for name in ("input", "run.toml") if (run / name).is_file()), None)


def read_run_input(run: Path, input_file: Path) -> dict:
    """A run's parameter file, read by the program as a run of the run's model reads it (the
    quantitative model takes grids the specified one refuses)."""
    return read_input(input_file, MODEL_OPTIONS.get(model_of(run)[0], ()))


def infer_grid(run: Path, input_file: Path | None) -> Grid:
    """Grid size, spacing and time step: from the parameter file when there is
    one (read by the program), else from the run's own files."""
    if input_file is None and (run / "input").exists() and find_program() is not None:
        input_file = run / "input"
    if input_file is not None:
        p = read_run_input(run, input_file)
        return Grid(p["nx"], p["ny"], p["dx"], p["dt"], p.get("nz", 1))
    dt = None
    history = run / "Int_position"
    if history.exists():
        t, _ = read_history(history)
        if len(t) >= 2:
            dt = float(t[1] - t[0])
    profiles = numbered(run, PROFILE)
    snapshots = numbered(run, SNAPSHOT)
    if not snapshots:
        raise RunFileError(f"{run}: no snapshot files out_N")
    if snapshots[0][1].suffix == ".vti":
        first = read_field_file(snapshots[0][1])
        return Grid(first.extent[0], first.extent[1], first.spacing, dt, first.extent[2])
    cells = snapshots[0][1].stat().st_size // LINE_BYTES
    if profiles:
        xs = read_pairs(profiles[0][1])[:, 0]
        nx = len(xs)
        dx = float(xs[1] - xs[0]) if nx > 1 else 1.0
    else:
        nx = int(round(cells**0.5))
        if nx * nx != cells:
            raise RunFileError(f"{run}: cannot tell the grid size without a profile file or the run's input")
        dx = 1.0
    if nx == 0 or cells % nx:
        raise RunFileError(f"{snapshots[0][1]}: {cells} lines do not fill rows of {nx} cells")
    return Grid(nx, cells // nx, dx, dt)


@dataclass
class FieldFile:
    """A binary field file of the program: its points, spacing, time and fields (x fastest)."""
    extent: tuple[int, int, int]
    spacing: float
    time: float
    fields: dict[str, np.ndarray]


VTI_TYPES = {"Float64": "<f8", "Float32": "<f4"}
VTI_LIMIT = 1 << 40  # the largest field file read


def read_field_file(path: Path) -> FieldFile:
    """A .vti file as the program writes it (raw appended data, 64-bit block lengths), checked for its form."""
    def refuse(why: str):
        raise RunFileError(f"{path}: not a field file of the program ({why})")

    size = path.stat().st_size
    if size > VTI_LIMIT:
        refuse("larger than 1 TiB")
    with open(path, "rb") as f:
        head = f.read(1 << 16)
        marker = head.find(b'<AppendedData encoding="raw">')
        if marker < 0:
            refuse("no raw appended data in its first 64 KiB")
        start = head.find(b"_", marker)
        if start < 0:
            refuse("no data marker")
        description = head[:start].decode("ascii", errors="replace")
        if 'byte_order="LittleEndian"' not in description or 'header_type="UInt64"' not in description:
            refuse("not little-endian with 64-bit block lengths")
        whole = re.search(r'WholeExtent="0 (\d+) 0 (\d+) 0 (\d+)"', description)
        spacing = re.search(r'Spacing="([^" ]+) ', description)
        time = re.search(r'Name="TimeValue" NumberOfTuples="1" format="ascii">([^<]+)<', description)
        arrays = re.findall(r'<DataArray type="(Float64|Float32)" Name="(\w+)" format="appended" offset="(\d+)"/>',
                            description)
        if not (whole and spacing and time and arrays):
            refuse("its description lacks the extent, spacing, time or arrays")
        try:
            extent = tuple(int(n) + 1 for n in whole.groups())
            h, t = float(spacing.group(1)), float(time.group(1))
        except ValueError:
            refuse("a number of its description does not read")
        points = extent[0] * extent[1] * extent[2]
        fields = {}
        for kind, name, offset in arrays:
            dtype = np.dtype(VTI_TYPES[kind])
            at = start + 1 + int(offset)
            if at + 8 + points * dtype.itemsize > size:
                refuse(f"its field {name} runs past the end of the file")
            f.seek(at)
            length = int(np.frombuffer(f.read(8), "<u8")[0])
            if length != points * dtype.itemsize:
                refuse(f"the field {name} holds {length} bytes, its extent makes {points * dtype.itemsize}")
            fields[name] = np.frombuffer(f.read(length), dtype).astype(np.float64)
    return FieldFile(extent, h, t, fields)


def read_snapshot(path: Path, grid: Grid) -> tuple[np.ndarray, np.ndarray]:
    """psi and c (U for the thermal model) of a snapshot as arrays indexed [i, j] (x first), or
    [i, j, k] for a box."""
    if path.suffix == ".vti":
        data = read_field_file(path)
        if data.extent != grid.extent:
            raise RunFileError(f"{path}: {data.extent[0]} x {data.extent[1]} x {data.extent[2]} points, "
                               f"expected {grid.shape_text()}")
        values = list(data.fields.values())
        if len(values) != 2:
            raise RunFileError(f"{path}: {len(values)} fields, expected psi and c or U")
        if grid.box:
            return tuple(v.reshape(grid.nz, grid.ny, grid.nx).transpose(2, 1, 0) for v in values)
        return tuple(v.reshape(grid.ny, grid.nx).T for v in values)
    pairs = read_pairs(path)
    if len(pairs) != grid.nx * grid.ny:
        raise RunFileError(f"{path}: {len(pairs)} lines, expected {grid.nx} x {grid.ny}")
    return pairs[:, 0].reshape(grid.nx, grid.ny), pairs[:, 1].reshape(grid.nx, grid.ny)


def holds_non_finite(path: Path) -> bool:
    """Whether a snapshot holds NaN or an infinity: a byte search, fast on large text files."""
    if path.suffix == ".vti":
        return not all(np.isfinite(v).all() for v in read_field_file(path).fields.values())
    data = path.read_bytes()
    return b"NaN" in data or b"Inf" in data


def model_of(run: Path) -> tuple[str, str]:
    """The model the run was made with, and where that was read."""
    marker = run / "model"
    if marker.is_file():
        lines = marker.read_text(encoding="ascii", errors="replace").splitlines()
        return (lines[0].strip() if lines else ""), "the run's model file"
    if (run / "checkpoint").is_file():
        try:
            return describe_checkpoint(run)["model"], "the checkpoint"
        except ProgramError as e:
            return "unknown", f"the checkpoint, which the program refuses: {e}"
    return "specified", "no model file: runs with --anti-trapping leave one"


def noise_of(run: Path) -> tuple[float, int] | None:
    """The noise strength F and seed of a run made with --noise (its model file's second line,
    "noise F seed N"), or None."""
    marker = run / "model"
    if not marker.is_file():
        return None
    for line in marker.read_text(encoding="ascii", errors="replace").splitlines()[1:]:
        words = line.split()
        if len(words) == 4 and words[0] == "noise" and words[2] == "seed":
            try:
                return float(words[1]), int(words[3])
            except ValueError:
                return None
    return None


# ---------------------------------------------------------------- analysis --


def tip_speed(t: np.ndarray, x: np.ndarray, window: int | None = None) -> np.ndarray:
    """Smoothed derivative of the tip position: a least-squares slope over a
    centred window (shrinking at the ends). NaN positions are skipped. The sums
    of every window come from running sums, so a long history takes no longer
    than a few array passes."""
    ok = np.isfinite(x) & np.isfinite(t)
    t, x = t[ok], x[ok]
    n = len(t)
    if n < 2:
        return np.full(n, np.nan)
    if window is None:
        window = max(5, n // 50)
    half = window // 2
    k = np.arange(n)
    lo, hi = np.maximum(0, k - half), np.minimum(n, k + half + 1)
    tc, xc = t - t.mean(), x - x.mean()  # centred, so that the sums keep their digits

    def window_sums(values: np.ndarray) -> np.ndarray:
        running = np.concatenate(([0.0], np.cumsum(values)))
        return running[hi] - running[lo]

    m = (hi - lo).astype(float)
    st, sx, stt, stx = window_sums(tc), window_sums(xc), window_sums(tc * tc), window_sums(tc * xc)
    denominator = m * stt - st * st
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(denominator > 0, (m * stx - st * sx) / denominator, np.nan)


@dataclass
class SpeedFit:
    """A straight line through the tip positions of a window of the history."""

    speed: float
    uncertainty: float  # the larger of the slope's standard error and half the change between the window's halves
    t_from: float
    t_to: float
    points: int
    change: float = math.nan  # the speed of the window's second half over its first's, less 1 (NaN: too few points)

    @property
    def settled(self) -> bool:
        """Whether the speed has stopped changing: its change over the window below SETTLED_CHANGE."""
        return abs(self.change) < SETTLED_CHANGE

    @property
    def growth(self) -> str:
        """settled, transient, or unknown (too few steps in the window to tell)."""
        if not math.isfinite(self.change):
            return "unknown"
        return "settled" if self.settled else "transient"

    def growth_text(self) -> str:
        if self.growth == "unknown":
            return "not known: too few steps in the fit window to tell whether the speed still changes"
        changed = f"the speed changed by {100 * self.change:+.2g} % over the fit window"
        if self.settled:
            return f"settled: {changed} (below {100 * SETTLED_CHANGE:g} %)"
        return (f"still transient: {changed} ({100 * SETTLED_CHANGE:g} % or more): the late-time speed is not "
                "a steady one")


def _slope(t: np.ndarray, x: np.ndarray) -> tuple[float, float]:
    """Least-squares slope and its standard error."""
    tc = t - t.mean()
    stt = float(np.dot(tc, tc))
    slope = float(np.dot(tc, x - x.mean()) / stt)
    if len(t) <= 2:
        return slope, 0.0
    residual = x - x.mean() - slope * tc
    return slope, math.sqrt(float(np.dot(residual, residual)) / (len(t) - 2) / stt)


def late_time_fit(t: np.ndarray, x: np.ndarray) -> SpeedFit | None:
    """The tip speed over the last tenth of the crossings, or None with fewer than two."""
    ok = np.isfinite(x) & np.isfinite(t)
    t, x = t[ok], x[ok]
    if len(t) < 2:
        return None
    tail = max(2, len(t) // LATE_FRACTION)
    t, x = t[-tail:], x[-tail:]
    speed, error = _slope(t, x)
    half = tail // 2
    change = math.nan
    if half >= 2:
        first, second = _slope(t[:half], x[:half])[0], _slope(t[half:], x[half:])[0]
        error = max(error, abs(second - first) / 2)
        if first > 0:
            change = second / first - 1
    return SpeedFit(speed, error, float(t[0]), float(t[-1]), tail, change)


def steady_speed(t: np.ndarray, x: np.ndarray) -> float:
    """Mean tip speed over the last tenth of the run: a straight-line fit."""
    fit = late_time_fit(t, x)
    return fit.speed if fit else float("nan")


def crystal_reach(psi: np.ndarray, dx: float) -> tuple[float, float]:
    """How far the solid (psi > 0) reaches along x and along y, from the corner; -1 without solid."""
    solid = psi > 0
    along_x = np.flatnonzero(solid.any(axis=1))
    along_y = np.flatnonzero(solid.any(axis=0))
    return (float(along_x[-1]) * dx if along_x.size else -1.0, float(along_y[-1]) * dx if along_y.size else -1.0)


# ------------------------------------------------------------------ checks --


@dataclass
class Examined:
    """What a look over a run's files found: problems in words, files left out."""

    problems: list[str] = field(default_factory=list)
    in_doubt: set[Path] = field(default_factory=set)  # drawn only when forced
    unusable: set[Path] = field(default_factory=set)  # never drawn: their size does not fit the grid


def examine(run: Path, grid: Grid, params: dict | None, input_file: Path | None) -> Examined:
    """Files that do not belong to the run described by its parameter file."""
    found = Examined()
    snapshots, profiles = numbered(run, SNAPSHOT), numbered(run, PROFILE)
    expected = {"snapshot": grid.nx * grid.ny * LINE_BYTES, "profile": grid.nx * LINE_BYTES}
    for kind, files in (("snapshot", snapshots), ("profile", profiles)):
        by_size: dict[int, list[Path]] = {}
        for _, path in files:
            size = path.stat().st_size
            if path.suffix == ".vti":
                if read_field_file(path).extent != grid.extent:
                    found.problems.append(f"{path.name}: its points do not fill the grid of {grid.shape_text()}")
                    found.unusable.add(path)
            elif size != expected[kind]:
                by_size.setdefault(size, []).append(path)
        for size, paths in by_size.items():
            shape = f"{grid.nx} x {grid.ny}" if kind == "snapshot" else f"nx = {grid.nx}"
            hint = ""
            if kind == "profile" and size == grid.ny * LINE_BYTES and grid.nx != grid.ny:
                hint = " (are nx and ny swapped in the parameter file?)"
            found.problems.append(f"{len(paths)} {kind} files of {size} bytes, but the grid of {shape} cells makes "
                                  f"{expected[kind]}{hint}: " + _names(paths))
            found.unusable.update(paths)
    if profiles and all(path in found.unusable for _, path in profiles):
        # Profiles that all disagree with nx put the whole grid in doubt, and
        # with it the pictures of every snapshot.
        found.in_doubt.update(path for _, path in snapshots if path not in found.unusable)
    if params is not None and input_file is not None:
        tmax = int(params["tmax"])
        beyond = [path for step, path in snapshots + profiles if step > tmax]
        if beyond:
            found.problems.append(f"{len(beyond)} files beyond tmax = {tmax} (left by an earlier, longer run): "
                                  + _names(beyond))
        input_time = input_file.stat().st_mtime_ns
        older = [path for _, path in snapshots + profiles if path.stat().st_mtime_ns < input_time]
        if older:
            found.problems.append(f"{len(older)} files older than {input_file.name} (left by an earlier run, or "
                                  f"the parameter file changed after the run): " + _names(older))
        found.in_doubt.update(beyond, older)
    return found


def _names(paths: list[Path], shown: int = 6) -> str:
    names = [p.name for p in sorted(paths, key=lambda p: (len(p.name), p.name))]
    return ", ".join(names[:shown]) + (f" and {len(names) - shown} more" if len(names) > shown else "")


def first_non_finite(snapshots: list[tuple[int, Path]]) -> tuple[int, Path] | None:
    for step, path in snapshots:
        if holds_non_finite(path):
            return step, path
    return None


def mirror(quadrant: np.ndarray, along_x: bool = True) -> np.ndarray:
    """The whole crystal from the quadrant [i, j], i, j >= 0 on the symmetry axes (without `along_x`,
    mirrored about y = 0 alone: a directional run's x is its growth axis)."""
    half = np.concatenate([quadrant[:0:-1], quadrant], axis=0) if along_x else quadrant
    return np.concatenate([half[:, :0:-1], half], axis=1)


def pyplot():
    """matplotlib's pyplot, drawing to files only."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


# ----------------------------------------------------------------- summary --


@dataclass
class Summary:
    """The state of a run in numbers, and its findings."""

    run: Path
    params: dict | None
    model: tuple[str, str]
    steps_done: int
    time_done: float | None
    snapshots: int
    tip: float | None  # last tip position on the x axis
    fit: SpeedFit | None
    d0: float | None
    diffusivity: float | None
    first_nan: tuple[int, Path] | None
    boundary_gap: tuple[float, str] | None  # smallest distance of the crystal to a far boundary, and along which axis
    problems: list[str]
    tip_shape: Tip | None = None  # measured on the last snapshot
    tip_snapshot: str | None = None  # its name
    noise: tuple[float, int] | None = None  # strength F and seed of a run with noise
    branches: list[Band] | None = None  # side branches behind the tip, measured on the last snapshot
    tip3d: object | None = None  # a box's tip (tip3d.Tip3d), measured on the last snapshot

    def tip_numbers(self) -> dict:
        """rho / d0, the Peclet number and the selection constant, from the tip radius and the
        late-time speed; empty without either, or without the scales."""
        if self.tip_shape is None or self.fit is None or not (self.d0 and self.diffusivity) or self.fit.speed <= 0:
            return {}
        rho, v, diffusivity = self.tip_shape.radius, self.fit.speed, self.diffusivity
        rho_part, v_part = self.tip_shape.radius_error / rho, self.fit.uncertainty / v  # relative
        peclet, sigma = self.tip_shape.peclet(v, diffusivity), self.tip_shape.selection(v, diffusivity, self.d0)
        # First-order propagation, the two errors taken as independent.
        return {"rho_over_d0": rho / self.d0, "rho_error": rho_part * rho / self.d0,
                "peclet": peclet, "peclet_error": peclet * math.hypot(rho_part, v_part),
                "sigma": sigma, "sigma_error": sigma * math.hypot(2 * rho_part, v_part)}

    @property
    def status(self) -> str:
        if self.first_nan is not None:
            return "diverged"
        if self.params is not None and self.steps_done >= int(self.params["tmax"]):
            return "done"
        return "partial"

    def dimensionless(self) -> tuple[float, float, float] | None:
        """V d0 / D of the late-time fit, t D / d0^2 of the middle of its window, and the speed's
        uncertainty in D / d0."""
        if self.fit is None or not (self.d0 and self.diffusivity):
            return None
        middle = (self.fit.t_from + self.fit.t_to) / 2
        per_speed = self.d0 / self.diffusivity
        return self.fit.speed * per_speed, middle * self.diffusivity / self.d0**2, self.fit.uncertainty * per_speed

    def diffusion_lengths(self) -> tuple[float, float] | None:
        """The box's smaller side and the diffusion length 2D/V of the late-time speed, in W."""
        if self.params is None or self.fit is None or not self.diffusivity or self.fit.speed <= 0:
            return None
        side = (min(int(self.params["nx"]), int(self.params["ny"])) - 1) * float(self.params["dx"])
        return side, 2 * self.diffusivity / self.fit.speed

    def text(self, units: Units = Units()) -> str:
        """The summary's lines, lengths, times and speeds in the units given."""
        u = units
        lines = [f"run                 {self.run}"]
        lines.append(f"model               {self.model[0]} (from {self.model[1]})")
        if self.noise is not None:
            lines.append(f"noise               F = {self.noise[0]:.6g}, seed {self.noise[1]}")
        if self.params:
            values = ", ".join(f"{k} {_short(v)}" for k, v in self.params.items() if k not in ("model", "scales"))
            lines.append(f"parameters          {values}")
        if u.unit != "W":
            lines.append(f"units               lengths in d0 = {self.d0:.5g} W, times in d0^2/D, speeds in D/d0 "
                         f"(D = {self.diffusivity:.5g} W^2/tau0)")
        of = f" of {int(self.params['tmax'])}" if self.params else ""
        at = f" ({u.time_name} = {self.time_done * u.per_tau:.6g})" if self.time_done is not None else ""
        lines.append(f"steps done          {self.steps_done}{of}{at}; {self.snapshots} snapshots")
        if self.tip is None:
            lines.append("final tip position  none: the interface has not crossed the x axis")
        else:
            lines.append(f"final tip position  x = {self.tip * u.per_w:.6g}{_unit(u)}")
        if self.fit is not None:
            f = self.fit
            lines.append(f"late-time speed     {u.speed_name} = {f.speed * u.per_speed:.5g} ± "
                         f"{f.uncertainty * u.per_speed:.2g}, fitted over {u.time_name} = {f.t_from * u.per_tau:.6g} "
                         f"to {f.t_to * u.per_tau:.6g} (the last tenth of the history, {f.points} steps)")
            if (scaled := self.dimensionless()) is not None and u.unit == "W":
                lines.append(f"dimensionless       V d0/D = {scaled[0]:.5g} ± {scaled[2]:.2g} at t D/d0^2 = "
                             f"{scaled[1]:.5g} (d0 = {self.d0:.5g}, D = {self.diffusivity:.5g})")
            lines.append(f"growth              {f.growth_text()}")
        lines += self._tip_lines(u)
        if self.model[0] == "specified" and (u.unit != "W" or self.dimensionless() is not None):
            lines.append("warning             a run of the specified model, which traps solute and whose speeds "
                         "depend on the interface width: its numbers in d0 and D are not those of sharp-interface "
                         "theory; compare the quantitative model's (--anti-trapping)")
        if self.first_nan is None:
            lines.append("non-finite values   none")
        else:
            lines.append(f"non-finite values   from step {self.first_nan[0]} ({self.first_nan[1].name}): the run diverged")
        if self.boundary_gap is not None:
            gap, axis = self.boundary_gap
            shown = f"{gap * u.per_w:.4g} {'interface widths' if u.unit == 'W' else 'd0'}"
            if gap < NEAR_BOUNDARY:
                lines.append(f"warning             the crystal is {shown} from the far boundary along {axis}: its "
                             f"growth is no longer that of a free crystal")
            else:
                lines.append(f"far boundary        {shown} from the crystal (along {axis})")
        lines += [f"problem             {p}" for p in self.problems]
        return "\n".join(lines) + "\n"

    def _tip3d_lines(self, u: Units) -> list[str]:
        from . import tip3d as measure3d

        tip = self.tip3d
        if tip is None:
            return []
        lines = [f"tip in 3-D          radii rho_100 = {tip.radius_100 * u.per_w:.4g} (the (100) plane), rho_110 = "
                 f"{tip.radius_110 * u.per_w:.4g} (the (110) plane), rho_A = {tip.radius_area * u.per_w:.4g} (the "
                 f"cross-section's area A = 2 pi rho_A d over d <= {measure3d.AREA_WINDOW:g} rho_100 behind the tip, "
                 f"{tip.area_points} planes){_unit(u)}"]
        if self.fit is not None and self.fit.speed > 0 and self.d0 and self.diffusivity and math.isfinite(tip.radius_area):
            v, diffusivity = self.fit.speed, self.diffusivity
            delta = float(self.params["omega"])
            theory = f"{measure3d.ivantsov3d_peclet(delta):.4g}" if 0 < delta < 1 else "none"
            lines.append(f"tip numbers in 3-D  Peclet P = rho_A V/(2D) = {tip.peclet(v, diffusivity):.4g} (the "
                         f"paraboloid of revolution's Ivantsov relation P e^P E1(P) = {delta:g} gives {theory}); "
                         f"sigma* = 2 D d0/(rho_A^2 V) = {tip.selection(v, diffusivity, self.d0):.4g}, this model's "
                         "result (no 3-D selection theory in the tool)")
        return lines

    def _tip_lines(self, u: Units) -> list[str]:
        tip = self.tip_shape
        if tip is None:
            return ["tip radius          none: no parabola follows the psi = 0 contour of the last snapshot over "
                    "|y| <= 2 rho (no crystal yet, or an arm too short for its tip)"] if self.tip_snapshot else []
        lines = [f"tip radius          rho = {tip.radius * u.per_w:.4g} ± {tip.radius_error * u.per_w:.2g}{_unit(u)} "
                 f"(parabola x = x_tip - y^2/(2 rho) fitted to the psi = 0 contour over |y| <= 2 rho, {tip.rows} "
                 f"rows of {self.tip_snapshot}); radius of curvature at the tip {tip.curvature_radius * u.per_w:.4g}"]
        if not tip.parabolic:
            lines.append(f"note                the radius of curvature at the tip and the parabola's rho differ by "
                         f"{100 * abs(tip.curvature_radius / tip.radius - 1):.0f} % (more than "
                         f"{100 * PARABOLIC_TOLERANCE:.0f} %): the tip is far from a parabola (a crystal still round, "
                         "or a strongly anisotropic tip), and rho depends on the fit's window")
        if self.params and self.params.get("dimension") == 3:
            lines.append("box                 the tip radius and numbers above and the side branches are measured in "
                         "the mirror plane z = 0, the (100) plane through the tip's axis")
            lines += self._tip3d_lines(u)
        if numbers := self.tip_numbers():
            lines.append(f"tip numbers         rho/d0 = {numbers['rho_over_d0']:.4g} ± {numbers['rho_error']:.2g}, "
                         f"Peclet P = rho V/(2D) = {numbers['peclet']:.4g} ± {numbers['peclet_error']:.2g}, selection "
                         f"sigma = 2 D d0/(rho^2 V) = {numbers['sigma']:.4g} ± {numbers['sigma_error']:.2g} (with the "
                         "late-time speed and this rho: theory's sigma* is formed with the Ivantsov radius instead)")
        if (box := self.diffusion_lengths()) is not None and box[0] < FREE_GROWTH_BOX * box[1]:
            lines.append(f"warning             the box ({box[0] * u.per_w:.4g} {u.unit}) spans {box[0] / box[1]:.2g} "
                         f"diffusion lengths 2D/V ({box[1] * u.per_w:.3g} {u.unit}), under {FREE_GROWTH_BOX:g}: the "
                         "solute the crystal rejects reaches the far boundary, and the growth is not that of a free "
                         "crystal")
        if math.isfinite(tip.solid) and self.model[0] != "thermal":  # the thermal model's c holds U
            lines.append(f"solid behind tip    c_s/c_l0 = {tip.solid:.4f} (mean c on the axis {SOLID_BEHIND_TIP[0]:g} to "
                         f"{SOLID_BEHIND_TIP[1]:g} W behind the tip)")
        if self.branches:
            bands = "; ".join(_band_text(b, u) for b in self.branches if math.isfinite(b.amplitude))
            if bands:
                lines.append(f"side branches       {bands} (rms deviation of the flank's psi = 0 contour from its "
                             f"smoothed shape, by distance behind the tip; the floor is the same measure on a smooth "
                             f"parabola of this rho on this grid)")
        return lines


def _unit(u: Units) -> str:
    return " d0" if u.unit == "d0" else ""


def _band_text(band: Band, u: Units) -> str:
    amplitude = f"{band.amplitude * u.per_w:.3g} {u.unit}"
    floor = f"floor {band.floor * u.per_w:.2g} {u.unit}" if math.isfinite(band.floor) else "no floor measured"
    if not band.above_floor:
        return f"{band.name} rho: none above the floor (amplitude {amplitude}, {floor})"
    return f"{band.name} rho: amplitude {amplitude} ({floor}), spacing {band.spacing:.3g} rho"


def _short(value) -> str:
    return f"{value:g}" if isinstance(value, float) else str(value)


def summarise(run: Path, input_file: Path | None = None, examined: Examined | None = None,
              first_nan: tuple[int, Path] | None | bool = False) -> Summary:
    """A summary of the run from its files; `first_nan` when the caller knows it already."""
    if input_file is None:
        input_file = parameter_file_of(run)
    params = read_run_input(run, input_file) if input_file is not None else None
    grid = infer_grid(run, input_file)
    if examined is None:
        examined = examine(run, grid, params, input_file)
    snapshots = [(s, p) for s, p in numbered(run, SNAPSHOT) if p not in examined.unusable | examined.in_doubt]
    problems = list(examined.problems)
    t = x = np.empty(0)
    history = run / "Int_position"
    if history.exists():
        t, x = read_history(history)
    else:
        problems.append("no tip history Int_position")
    crossed = np.isfinite(x)
    tip = float(x[crossed][-1]) if crossed.any() else None
    if len(t) and tip is None:
        problems.append(f"no interface crossing on the x axis in {len(t)} steps: the crystal has not reached "
                        f"the first cell, or has melted")
    if first_nan is False:
        first_nan = first_non_finite(snapshots)
    if first_nan is not None:
        problems.append(f"the run diverged: {first_nan[1].name} is the first snapshot holding NaN or infinite values")
    gap = tip_shape = branches = box_tip = None
    if snapshots and first_nan is None:
        psi, c = read_snapshot(snapshots[-1][1], grid)
        z_reach = None
        if grid.box:  # the plane's tip and branch measures look at the mirror plane z = 0
            from . import tip3d as measure3d

            z_reach = crystal_reach(psi[:, 0, :], grid.dx)[1]
            box_tip = measure3d.measure(psi, c, grid.dx) if np.isfinite(psi).all() else None
            psi, c = psi[:, :, 0], c[:, :, 0]
        # A directional run's cells are no free dendrite: its own lines say where its front stands.
        directional = bool(params and "directional" in params)
        tip_shape = None if directional else measure_tip(psi, c, grid.dx)
        if tip_shape is not None:
            branches = side_branches(psi, grid.dx, tip_shape.x, tip_shape.radius)
        reach_x, reach_y = crystal_reach(psi, grid.dx)
        if tip is not None:
            reach_x = max(reach_x, tip)
        # A directional run's frame follows its front, which spans the grid across y: no far boundary.
        if reach_x >= 0 and not directional:
            gaps = [((grid.nx - 1) * grid.dx - reach_x, "x"), ((grid.ny - 1) * grid.dx - reach_y, "y")]
            if z_reach is not None:
                gaps.append(((grid.nz - 1) * grid.dx - z_reach, "z"))
            gap = min(gaps)
    d0 = diffusivity = None
    if params and params["lambda"] > 0:
        d0, diffusivity = params["scales"]["d0"], params["scales"]["D"]
    return Summary(run, params, model_of(run), len(t), float(t[-1]) if len(t) else None, len(snapshots), tip,
                   late_time_fit(t, x), d0, diffusivity, first_nan, gap, problems, tip_shape,
                   snapshots[-1][1].name if snapshots and first_nan is None else None, noise_of(run), branches,
                   box_tip)
