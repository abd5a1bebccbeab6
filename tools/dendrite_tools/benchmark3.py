"""The phase-field community's benchmark problem 3 (a dendrite in an undercooled pure melt) with the
thermal model: a run at a chosen grid spacing, and its results in the files the benchmark asks for."""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

import numpy as np

from .errors import ToolError
from .program import _call, run_in
from .run_dir import Grid, RunFileError, read_snapshot

BOX = 960.0          # the square box, W0, between the mirror planes through the first and last cells' centres
T_END = 1500.0       # tau0
EPSILON_4 = 0.05


def steps_per_time_unit(dx: float) -> int:
    """The time step rule: dt = 1/N, the largest such step within 0.75 of the explicit phase-field step's
    limit dx^2 (1 - eps4)^2 / (4 (1 + eps4)^2), so that every time unit is a whole number of steps."""
    ratio = (1 + EPSILON_4) / (1 - EPSILON_4)
    limit = dx * dx / (4 * ratio * ratio)
    return math.ceil(1 / (0.75 * limit))


def resolution_settings(dx: float) -> list[str]:
    """The --set arguments that turn the shipped run file into the run at grid spacing dx."""
    cells = BOX / dx
    if abs(cells - round(cells)) > 1e-9 * cells:
        raise ToolError(f"--dx {dx}: the box of {BOX:g} W0 is not a whole number of cells of it")
    n = round(cells) + 1
    return ["--set", f"nx={n}", "--set", f"ny={n}", "--set", f"dx={dx!r}",
            "--set", f"dt={1.0 / steps_per_time_unit(dx)!r}"]


def prepare(run: Path, base: Path, dx: float | None, t_end: float | None) -> None:
    """The run directory with its run file: the shipped one, at another grid spacing or end if asked."""
    run.mkdir(parents=True, exist_ok=True)
    target = run / "run.toml"
    if not target.exists():
        target.write_bytes(base.read_bytes())
    settings = resolution_settings(dx) if dx is not None else []
    if t_end is not None:
        settings += ["--set", f"t_end={t_end!r}", "--set", f"output_interval={t_end!r}"]
    if settings:
        _call(settings + ["--write-input"], str(target), cwd=run)


def write_series(path: Path, time: np.ndarray, value: np.ndarray) -> None:
    with path.open("w") as f:
        f.write("time,value\n")
        for t, v in zip(time, value):
            f.write(f"{t!r},{v!r}\n")


def contour_points(psi: np.ndarray, dx: float) -> np.ndarray:
    """The psi = 0 contour of the quadrant as one ordered list of (x, y), from the x axis round to the y
    axis (the longest line, should the contouring split it)."""
    import contourpy
    x = np.arange(psi.shape[0]) * dx
    lines = contourpy.contour_generator(x, x[: psi.shape[1]], psi.T).lines(0.0)
    if not lines:
        raise RunFileError("the final snapshot holds no psi = 0 contour")
    line = max(lines, key=len)
    return line if line[0, 1] <= line[-1, 1] else line[::-1]


def write_results(run: Path) -> list[Path]:
    """tip_position.csv, tip_position_half.csv, solid_fraction.csv and free_energy.csv from the integrals
    (every time unit), phase_field_1500.csv from the final snapshot."""
    data = np.genfromtxt(run / "integrals.csv", delimiter=",", names=True)
    time = data["time"]
    written = []
    for name, column in (("tip_position", "tip_x"), ("tip_position_half", "tip_x_half"),
                         ("solid_fraction", "solid_area"), ("free_energy", "free_energy")):
        written.append(run / f"{name}.csv")
        write_series(written[-1], time, data[column])
    params = _parameters(run)
    step = params["tmax"]
    grid = Grid(params["nx"], params["ny"], params["dx"], params["dt"])
    snapshot = run / f"out_{step}"
    if not snapshot.is_file():
        raise RunFileError(f"{snapshot}: missing; the run has not reached its end")
    psi, _ = read_snapshot(snapshot, grid)
    points = contour_points(psi, grid.dx)
    written.append(run / f"phase_field_{round(step * grid.dt)}.csv")
    with written[-1].open("w") as f:
        f.write("x,y\n")
        for x, y in points:
            f.write(f"{x!r},{y!r}\n")
    return written


def _parameters(run: Path) -> dict:
    import json
    return json.loads(_call(["--print-parameters"], str(run / "run.toml"), cwd=run))


def main(argv: list[str] | None = None) -> int:
    """The example's script: its own folder (that of sys.argv[0]) holds the shipped run file."""
    parser = argparse.ArgumentParser(
        prog="run", description="Runs benchmark problem 3 with the thermal model and writes its result files.")
    parser.add_argument("directory", nargs="?", type=Path,
                        help="where to run (default: the folder of the shipped run file itself)")
    parser.add_argument("--dx", type=float, help="grid spacing in W0 (960/dx whole); dt = 1/N by the stated rule")
    parser.add_argument("--t-end", type=float, help="end the run here instead of at 1500 (a shorter trial)")
    parser.add_argument("--results-only", action="store_true", help="write the result files of a finished run")
    parser.add_argument("--compare", nargs="+", type=Path, metavar="RUN",
                        help="instead of running: print the convergence table of these finished runs and draw them "
                             "into DIRECTORY/benchmark3.png")
    args = parser.parse_args(argv)
    base = Path(sys.argv[0]).resolve().parent
    run = args.directory or base
    try:
        if args.compare:
            print(convergence_table(args.compare), end="")
            figures(args.compare, (args.directory or Path(".")) / "benchmark3.png")
            return 0
        if not args.results_only:
            prepare(run, base / "run.toml", args.dx, args.t_end)
            options = ["--checkpoint-every", "10m"] + (["--resume"] if (run / "checkpoint").is_file() else [])
            run_in(run, options)
        for path in write_results(run):
            print(path)
    except (ToolError, OSError) as e:
        print(f"run: {e}", file=sys.stderr)
        return 2
    return 0


def richardson(spacings: list[float], values: list[float]) -> tuple[float, float, float] | None:
    """The converged value of the last three resolutions by Richardson extrapolation: (value, its
    uncertainty, the observed order p). p solves (v1 - v2)/(v2 - v3) = (h1^p - h2^p)/(h2^p - h3^p); the
    uncertainty is the distance to the estimate of the formal order 2 or, with four resolutions or more,
    the distance to the estimate of the three before the last where that is larger. None when the
    differences do not shrink (no order in 0.5..6)."""
    estimate = _richardson_of_three(spacings[-3:], values[-3:])
    if estimate is None or len(values) < 4:
        return estimate
    earlier = _richardson_of_three(spacings[-4:-1], values[-4:-1])
    spread = abs(estimate[0] - earlier[0]) if earlier is not None else 0.0
    return estimate[0], max(estimate[1], spread), estimate[2]


def _richardson_of_three(spacings: list[float], values: list[float]) -> tuple[float, float, float] | None:
    if len(values) < 3:
        return None
    (h1, h2, h3), (v1, v2, v3) = spacings, values

    def mismatch(p):
        return (h1 ** p - h2 ** p) / (h2 ** p - h3 ** p) - (v1 - v2) / (v2 - v3)

    if v2 == v3 or mismatch(0.5) * mismatch(6.0) > 0:
        return None
    low, high = 0.5, 6.0
    for _ in range(100):
        middle = 0.5 * (low + high)
        low, high = (middle, high) if mismatch(low) * mismatch(middle) > 0 else (low, middle)
    p = 0.5 * (low + high)

    def extrapolated(order):
        return v3 + (v3 - v2) * h3 ** order / (h2 ** order - h3 ** order)

    value = extrapolated(p)
    return value, abs(value - extrapolated(2.0)), p


def convergence_table(runs: list[Path]) -> str:
    """A markdown table of the tip position at the end of each run, finest last, with the change from
    the coarser one and the Richardson estimate."""
    rows = []
    for run in runs:
        params = _parameters(run)
        _, value = np.loadtxt(run / "tip_position.csv", delimiter=",", skiprows=1)[-1]
        rows.append((params["dx"], value))
    rows.sort(key=lambda r: -r[0])
    text = "| dx (W0) | tip position at t = 1500 (W0) | change from the coarser grid |\n|---|---|---|\n"
    for k, (dx, value) in enumerate(rows):
        change = f"{value - rows[k - 1][1]:+.3f} ({100 * (value / rows[k - 1][1] - 1):+.2f} %)" if k else ""
        text += f"| {dx:g} | {value:.3f} | {change} |\n"
    estimate = richardson([r[0] for r in rows], [r[1] for r in rows])
    text += ("\nRichardson estimate: not reached (fewer than three resolutions, or differences that do not shrink)\n"
             if estimate is None else
             f"\nRichardson estimate of the converged tip position: {estimate[0]:.2f} ± {estimate[1]:.2f} W0 "
             f"(observed order {estimate[2]:.2f})\n")
    return text


def figures(runs: list[Path], path: Path) -> None:
    """The crystals at the end (psi = 0, mirrored into the half plane), the tip position and the solid
    fraction against time, one line per run."""
    from matplotlib import pyplot
    figure, (crystal, tip, solid) = pyplot.subplots(1, 3, figsize=(15, 4.8))
    spacings = {run: _parameters(run)["dx"] for run in runs}
    for run in sorted(runs, key=lambda r: -spacings[r]):
        label = f"dx = {spacings[run]:g} W0"
        contour = np.loadtxt(next(run.glob("phase_field_*.csv")), delimiter=",", skiprows=1)
        line, = crystal.plot(contour[:, 0], contour[:, 1], lw=0.8, label=label)
        crystal.plot(contour[:, 0], -contour[:, 1], lw=0.8, color=line.get_color())
        for axes, name in ((tip, "tip_position"), (solid, "solid_fraction")):
            series = np.loadtxt(run / f"{name}.csv", delimiter=",", skiprows=1)
            axes.plot(series[:, 0], series[:, 1], lw=0.8, label=label)
    crystal.set(aspect="equal", xlabel="x (W0)", ylabel="y (W0)", title="psi = 0 at t = 1500")
    tip.set(xlabel="t (tau0)", ylabel="tip position (W0)", title="tip position")
    solid.set(xlabel="t (tau0)", ylabel="solid area (W0^2)", title="solid fraction: integral of (psi + 1)/2")
    for axes in (crystal, tip, solid):
        axes.legend(fontsize=8)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
