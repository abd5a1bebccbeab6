"""The directional part of the validation page: a planar front below the threshold of constitutional
supercooling against its steady state, its initial transient against Smith, Tiller and Rutter, and
the Mullins-Sekerka spectrum against the linear stability of theory (directional.py).

docs/directional/run-all.sh makes the runs; `tools/validate --measure-directional WORK` measures
them into small CSV files (docs/directional/*.csv), from which the page's section is rebuilt.
"""

from __future__ import annotations

import csv
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import directional_runs as dr
from .errors import ToolError
from .run_dir import pyplot, read_history

PLANAR_CASES = ("planar-frozen", "planar-constant", "planar-exp-u")
TRANSIENT_CASE = "transient-frozen"
SPECTRUM_CASES = ("spectrum-v0.04", "spectrum-v0.04-dx0.6", "spectrum-v0.04-dx0.4", "spectrum-v0.08")
CELLS_CASE = "cells"
KINETIC_CASES = tuple(f"kinetic-{relaxation}-v{speed}" for relaxation in ("constant", "exp-u", "frozen")
                      for speed in ("0.05", "0.1", "0.2"))
STUDY_CASE = "study-pulling-speed"
SPECTRUM_MODES = 80
SPECTRUM_START = {"spectrum-v0.04": 100.0, "spectrum-v0.04-dx0.6": 100.0, "spectrum-v0.04-dx0.4": 100.0, "spectrum-v0.08": 20.0}
ROUGHNESS_LIMIT = 0.05  # W0: the largest mode at which the front is taken as linear
LAYER_FROM = 5.0  # W0 ahead of the front: where the boundary layer is compared (out of the interface)
TRANSIENT_RUSH = 100.0  # W0 of solid grown in the initial transient's rush ahead of the isotherm


def _rel(name: str) -> str:
    return name.split("-", 1)[1]


# ------------------------------------------------------------------ measuring the runs --


def measure_planar(run: dr.DirectionalRun, name: str) -> dict:
    """The front's offset from the T0 isotherm (the solidus of c_inf) at the end and its change over the
    last fifth of the run, the solid that froze after the first fifth (its mean c over c_inf, from the
    segregation record), and the boundary layer ahead of the front at the end against
    c_inf [1 + (1 - k)/k e^(-V (x - front) / D)]: the largest relative difference from LAYER_FROM W0 ahead
    to the far end."""
    t, x = read_history(run.path / "Int_position")
    offset = x - run.isotherm(t)
    last_fifth = t >= 0.8 * t[-1]
    record = dr.read_segregation(run)
    z = np.arange(len(record)) * run.dx
    frozen_late = z >= run.front_position + run.speed * 0.2 * t[-1]
    if not frozen_late.any():
        raise ToolError(f"{run.path}: no solid froze after the first fifth of the run")
    _, path = dr.snapshots(run)[-1]
    psi, c = dr.read_fields(run, path)
    front = dr.front_of_rows(psi, run.dx)[0]
    xs = np.arange(run.nx) * run.dx
    ahead = xs >= front + LAYER_FROM
    k, cinf = run.partition, run.partition
    layer = cinf * (1 + (1 - k) / k * np.exp(-run.speed * (xs[ahead] - front) / run.diffusivity))
    return {"case": name, "relaxation": _rel(name), "t_end": float(t[-1]), "speed": run.speed,
            "critical_speed": run.diffusivity / run.thermal_length,
            "ahead_over_layer": (xs[-1] - front) / (run.diffusivity / run.speed),
            "front_offset": float(offset[-1]), "offset_drift": float(offset[-1] - offset[last_fifth][0]),
            "offset_extrapolated": _settled_offset(run, t, offset),
            "solid_over_cinf": float(record[frozen_late].mean() / cinf),
            "layer_error": float(np.max(np.abs(c[0, ahead] / layer - 1)))}


def _settled_offset(run: dr.DirectionalRun, t: np.ndarray, offset: np.ndarray) -> float:
    """The offset the front tends to: a + b e^(-k V^2 t / D) fitted (least squares in a and b) over the
    second half of the run, the rate that of a planar front's uniform shift in theory."""
    rate = run.partition * run.speed ** 2 / run.diffusivity
    late = t >= 0.5 * t[-1]
    basis = np.column_stack([np.ones(np.count_nonzero(late)), np.exp(-rate * t[late])])
    (settled, _), *_ = np.linalg.lstsq(basis, offset[late], rcond=None)
    return float(settled)


def measure_transient(run: dr.DirectionalRun) -> list[dict]:
    """The solid's concentration (mean over the rows) as the frame shed it, against the initial
    transient of theory from the front's start, every 25th column."""
    record = dr.read_segregation(run).mean(axis=1)
    z = np.arange(len(record)) * run.dx
    grown = z - run.front_position
    theory = dr.smith_tiller_rutter(np.maximum(grown, 0.0), run.partition, run.diffusivity, run.speed)
    return [{"z": float(z[n]), "grown": float(grown[n]), "solid_over_cinf": float(record[n] / run.partition),
             "theory": float(theory[n])} for n in range(0, len(record), 25) if grown[n] >= 0]


def measure_spectrum(run: dr.DirectionalRun, name: str) -> list[dict]:
    history = dr.mode_history(run, SPECTRUM_MODES)
    theory = run.theory()
    rates = dr.fit_rates(run, history, SPECTRUM_START[name], ROUGHNESS_LIMIT)
    return [{"case": name, "speed": run.speed, "dx": run.dx, "mode": r.mode, "wavenumber": r.wavenumber,
             "rate": r.rate, "spread": r.spread, "points": r.points,
             "theory": theory.growth_rate(r.wavenumber).real} for r in rates]


def _write(path: Path, rows: list[dict]) -> None:
    if not rows:
        return
    with path.open("w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        for row in rows:
            writer.writerow({key: (f"{value:.10g}" if isinstance(value, float) else value) for key, value in row.items()})


def measure(work: Path, data: Path) -> list[str]:
    """Measures the runs of work/ that have finished (a "done" file beside them) into data/; returns
    the names of those not finished."""
    data.mkdir(parents=True, exist_ok=True)
    missing = []

    def finished(name: str) -> dr.DirectionalRun | None:
        if not (work / name / "done").exists():
            missing.append(name)
            return None
        return dr.read_run(work / name)

    planar = [measure_planar(run, name) for name in PLANAR_CASES if (run := finished(name))]
    _write(data / "planar.csv", planar)
    if run := finished(TRANSIENT_CASE):
        _write(data / "transient.csv", measure_transient(run))
        _write(data / "transient-front.csv", _front_history(run))
    spectra = [row for name in SPECTRUM_CASES if (run := finished(name)) for row in measure_spectrum(run, name)]
    _write(data / "spectrum.csv", spectra)
    kinetic = [measure_kinetic(run, name) for name in KINETIC_CASES if (run := finished(name))]
    _write(data / "kinetic.csv", kinetic)
    if run := finished(CELLS_CASE):
        _write(data / "cells.csv", [_cells_row(a) for a in dr.cell_history(run)])
    if (work / STUDY_CASE / "done").exists():
        _write(data / "study.csv", measure_study(work / STUDY_CASE / "study" / "results.csv"))
    elif STUDY_CASE not in missing:
        missing.append(STUDY_CASE)
    return missing


def measure_kinetic(run: dr.DirectionalRun, name: str) -> dict:
    """A planar front's offset from the isotherm where it would rest without kinetics (its start's,
    moved at V_p) at the end, and its change over the last sixth (one relaxation time D/(k V_p^2))."""
    t, x = dr.sampled_history(run.path / "Int_position", samples=600)
    offset = x - run.isotherm(t)
    last = t >= t[-1] * 5 / 6
    return {"case": name, "relaxation": name.split("-v")[0].removeprefix("kinetic-"), "speed": run.speed,
            "thermal_length": run.thermal_length, "t_end": float(t[-1]), "offset": float(offset[-1]),
            "drift": float(offset[-1] - offset[last][0])}


def kinetic_fits(rows: list[dict]) -> list[dict]:
    """For each relaxation: offset = a - beta V_p l_T fitted over the speeds, beta with the standard
    error of the slope (None with fewer than three speeds)."""
    fits = []
    for relaxation in dict.fromkeys(r["relaxation"] for r in rows):
        own = [r for r in rows if r["relaxation"] == relaxation]
        if len(own) < 2:
            continue
        v = np.array([r["speed"] * r["thermal_length"] for r in own])
        y = np.array([r["offset"] for r in own])
        slope, intercept = np.polyfit(v, y, 1)
        error = None
        if len(own) > 2:
            residual = y - (slope * v + intercept)
            error = math.sqrt(np.sum(residual ** 2) / (len(own) - 2) / np.sum((v - v.mean()) ** 2))
        fits.append({"relaxation": relaxation, "beta": -slope, "beta_error": error, "intercept": intercept,
                     "largest_drift": max(abs(r["drift"]) for r in own)})
    return fits


def _cells_row(a: dr.CellArray) -> dict:
    return {"t": a.time, "tip_theta": a.tip_theta, "tip_undercooling": a.undercooling, "cells": len(a.tips),
            "spacing": a.spacing if a.spacing is not None else "", "spread": a.spread if a.spread is not None else ""}


def measure_study(results: Path) -> list[dict]:
    """The study's runs at the last snapshot, from its report (dendrite-sweep report writes it)."""
    rows = []
    for row in csv.DictReader(results.open()):
        rows.append({"pulling_speed": float(row["pulling_speed"]), "status": row["status"],
                     "tip_undercooling": float(row["tip_undercooling"]) if row["tip_undercooling"] else "",
                     "cells": row["cells"], "spacing": float(row["cell_spacing"]) if row["cell_spacing"] else "",
                     "spread": float(row["cell_spacing_spread"]) if row["cell_spacing_spread"] else "",
                     "wall_seconds": float(row["wall_seconds"]) if row["wall_seconds"] else ""})
    return rows


def _front_history(run: dr.DirectionalRun) -> list[dict]:
    """The front's offset from its isotherm at about 400 times of the history."""
    t, x = dr.sampled_history(run.path / "Int_position")
    return [{"t": float(a), "offset": float(b - run.isotherm(a))} for a, b in zip(t, x)]


# ---------------------------------------------------------------------- reading back --


def _read(path: Path) -> list[dict] | None:
    if not path.exists():
        return None
    try:
        return [{key: _number(value) for key, value in row.items()} for row in csv.DictReader(path.open())]
    except (ValueError, TypeError) as error:
        raise ToolError(f"{path}: not a file of the directional validation ({error})") from None


def _number(text: str):
    try:
        return float(text)
    except ValueError:
        return text


@dataclass
class Results:
    planar: list[dict] | None
    transient: list[dict] | None
    transient_front: list[dict] | None
    spectrum: list[dict] | None
    cells: list[dict] | None = None
    study: list[dict] | None = None
    cost: list[dict] | None = None  # each run's threads and wall seconds, from its files' times
    kinetic: list[dict] | None = None


def read_results(data: Path) -> Results:
    return Results(_read(data / "planar.csv"), _read(data / "transient.csv"), _read(data / "transient-front.csv"),
                   _read(data / "spectrum.csv"), _read(data / "cells.csv"), _read(data / "study.csv"),
                   _read(data / "cost.csv"), _read(data / "kinetic.csv"))


def _spectra(results: Results) -> dict[str, list[dict]]:
    cases: dict[str, list[dict]] = {}
    for row in results.spectrum or []:
        cases.setdefault(row["case"], []).append(row)
    return cases


@dataclass
class SpectrumVerdict:
    largest_rate: float
    within: int  # wavenumbers within 5 % of the largest rate of theory
    stable_within: int
    unstable_within: int
    worst: float  # the largest |measured - theory| / largest, over the modes with k W0 <= 0.4
    neutral: float | None
    neutral_theory: float


def spectrum_verdict(rows: list[dict], run_values: dict) -> SpectrumVerdict:
    from .directional import Directional
    theory = Directional(**run_values)
    largest = max(r["theory"] for r in rows)
    off = [abs(r["rate"] - r["theory"]) / largest for r in rows]
    within = [r for r, o in zip(rows, off) if o <= 0.05]
    ks = [r["wavenumber"] for r in rows]
    return SpectrumVerdict(largest, len(within), sum(1 for r in within if r["theory"] < 0),
                           sum(1 for r in within if r["theory"] > 0),
                           max(o for r, o in zip(rows, off) if r["wavenumber"] <= 0.4),
                           dr.neutral_wavenumber(ks, [r["rate"] for r in rows]),
                           dr.theory_neutral(theory, max(ks)))


# The values of theory for each spectrum run: D and d0 as the program derives them from lambda 3.1913.
SPECTRUM_THEORY = {"partition": 0.15, "diffusivity": 3.1913 * float(np.float32(0.6267)), "thermal_length": 100.0,
                   "d0": 5 * math.sqrt(2) / 8 / 3.1913, "epsilon_4": 0.02}


def checks(results: Results) -> list:
    found = []
    for row in results.planar or []:
        rel = row["relaxation"]
        found.append((f"directional planar front below V_c ({rel}): the solid within 0.5 % of c_inf",
                      abs(row["solid_over_cinf"] - 1) <= 0.005))
        found.append((f"directional planar front below V_c ({rel}): the boundary layer within 1 % of theory "
                      f"({row['ahead_over_layer']:.1f} D/V_p ahead)", row["layer_error"] <= 0.01))
    # At each speed its finest grid; the coarser ones stand in the page's table.
    finest: dict[float, tuple[str, list[dict]]] = {}
    for name, rows in _spectra(results).items():
        speed = rows[0]["speed"]
        if speed not in finest or rows[0]["dx"] < finest[speed][1][0]["dx"]:
            finest[speed] = (name, rows)
    for speed, (name, rows) in sorted(finest.items()):
        v = spectrum_verdict(rows, {**SPECTRUM_THEORY, "speed": speed})
        where = f"Mullins-Sekerka spectrum at V_p {speed:g}, dx {rows[0]['dx']:g} ({name})"
        found.append((f"{where}: six or more wavenumbers, stable and unstable, within 5 % of the largest rate of "
                      f"theory", v.within >= 6 and v.stable_within >= 1 and v.unstable_within >= 1))
        found.append((f"{where}: the neutral wavenumber within 2 % of theory",
                      v.neutral is not None and abs(v.neutral / v.neutral_theory - 1) <= 0.02))
    return found


# ----------------------------------------------------------------------------- page --


def plot_spectra(results: Results, path: Path) -> None:
    from .directional import Directional
    plt = pyplot()
    cases = _spectra(results)
    fig, axes = plt.subplots(1, len(cases), figsize=(5.5 * len(cases), 4.2), constrained_layout=True, squeeze=False)
    for ax, (name, rows) in zip(axes[0], cases.items()):
        theory = Directional(**SPECTRUM_THEORY, speed=rows[0]["speed"])
        ks = np.linspace(0.002, max(r["wavenumber"] for r in rows), 300)
        ax.plot(ks, [theory.growth_rate(k).real for k in ks], "-k", label="theory (one-sided, frozen temperature)")
        ax.errorbar([r["wavenumber"] for r in rows], [r["rate"] for r in rows],
                    yerr=[2 * r["spread"] for r in rows], fmt="o", ms=3, label="measured (2 standard errors)")
        ax.axhline(0, color="grey", lw=0.5)
        ax.set_xlabel("k W0")
        ax.set_ylabel("growth rate tau0")
        ax.set_title(f"{name}: V_p = {rows[0]['speed']:g}, dx = {rows[0]['dx']:g}")
        top = max(r["theory"] for r in rows)
        ax.set_ylim(-4 * top, 1.5 * top)
        ax.legend(fontsize="small")
    fig.savefig(path)
    plt.close(fig)


def plot_transient(results: Results, path: Path) -> None:
    plt = pyplot()
    fig, (ax, bx) = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    rows = results.transient
    ax.plot([r["grown"] for r in rows], [r["solid_over_cinf"] for r in rows], ".", ms=3, label="measured")
    ax.plot([r["grown"] for r in rows], [r["theory"] for r in rows], "-k", label="Smith, Tiller and Rutter (1955)")
    ax.set_xlabel("solid grown, z - z0 (W0)")
    ax.set_ylabel("c_s / c_inf")
    ax.legend(fontsize="small")
    front = results.transient_front or []
    bx.plot([r["t"] for r in front], [r["offset"] for r in front])
    bx.set_xlabel("t / tau0")
    bx.set_ylabel("front - T0 isotherm (W0)")
    fig.savefig(path)
    plt.close(fig)


CONVERGENCE_WAVENUMBERS = (0.1, 0.2, 0.25, 0.3, 0.4)


def convergence_text(cases: dict[str, list[dict]]) -> str:
    """The measured rate less theory's at a few wavenumbers for each grid of one speed, where the
    spectrum was measured on more than one grid."""
    by_speed: dict[float, list[list[dict]]] = {}
    for rows in cases.values():
        by_speed.setdefault(rows[0]["speed"], []).append(rows)
    text = ""
    for speed, grids in by_speed.items():
        if len(grids) < 2:
            continue
        grids.sort(key=lambda rows: -rows[0]["dx"])
        header = " | ".join(f"k W0 = {k:g}" for k in CONVERGENCE_WAVENUMBERS)
        lines = []
        for rows in grids:
            nearest = [min(rows, key=lambda r: abs(r["wavenumber"] - k)) for k in CONVERGENCE_WAVENUMBERS]
            cells = " | ".join(f"{1e5 * (r['rate'] - r['theory']):+.1f}" if abs(r["wavenumber"] - k) < 0.01 else "–"
                               for r, k in zip(nearest, CONVERGENCE_WAVENUMBERS))
            lines.append(f"| {rows[0]['dx']:g} | {cells} |")
        body = "\n".join(lines)
        text += f"""
At V_p = {speed:g} on {len(grids)} grids, the measured rate less theory's (in 1e-5 / tau0; the nearest mode,
within 0.01 of k):

| dx | {header} |
|---|{'---|' * len(CONVERGENCE_WAVENUMBERS)}
{body}

Where the difference shrinks as the grid is refined it is the grid's; what stays as dx falls is the
model's own departure from the sharp-interface problem, which grows as k W0 stops being small (the
wavelength 2 pi / k is 16 W0 at k W0 = 0.4).
"""
    return text


def _cost_text(results: Results) -> str:
    if not results.cost:
        return ""
    hours = sum(r["threads"] * r["wall_s"] for r in results.cost) / 3600
    return (f" The runs took {hours:.1f} core-hours on an AMD EPYC (threads times wall time of each, "
            "`docs/directional/cost.csv`).")


def plot_cells(results: Results, path: Path) -> None:
    plt = pyplot()
    fig, axes = plt.subplots(1, 3, figsize=(16, 4.4), constrained_layout=True)
    rows = [r for r in results.cells or [] if r["spacing"] != ""]
    axes[0].errorbar([r["t"] for r in rows], [r["spacing"] for r in rows], yerr=[r["spread"] for r in rows],
                     fmt="o-", ms=3, capsize=2)
    axes[0].set_xlabel("t / tau0")
    axes[0].set_ylabel("primary spacing / W0 (bars: spread)")
    axes[0].set_title("examples/directional: the cells against time")
    axes[1].plot([r["t"] for r in results.cells or []], [r["tip_undercooling"] for r in results.cells or []], "o-")
    axes[1].set_xlabel("t / tau0")
    axes[1].set_ylabel("tip undercooling below the liquidus / Delta T0")
    study = [r for r in results.study or [] if r["spacing"] != ""]
    if study:
        speeds = np.array([r["pulling_speed"] for r in study])
        spacing = np.array([r["spacing"] for r in study])
        axes[2].errorbar(speeds, spacing, yerr=[r["spread"] for r in study], fmt="o", capsize=3,
                         label="measured at the last snapshot (bars: spread)")
        middle = len(speeds) // 2
        line = spacing[middle] * (speeds / speeds[middle]) ** -0.25
        axes[2].plot(speeds, line, "--k", label="V^(-1/4) through the middle point (Hunt's scaling; orientation only)")
        axes[2].set_xscale("log")
        axes[2].set_yscale("log")
        axes[2].set_xlabel("V_p / (W0/tau0)")
        axes[2].set_ylabel("primary spacing / W0")
        axes[2].legend(fontsize="small")
        axes[2].set_title("the study of the pulling speed")
    fig.savefig(path)
    plt.close(fig)


def kinetic_text(results: Results) -> str:
    if not results.kinetic:
        return ""
    rows = "\n".join(f"| {r['relaxation']} | {r['speed']:g} | {r['t_end']:.0f} | {r['offset']:+.4f} | {r['drift']:+.1e} |"
                      for r in results.kinetic)
    fits = "\n".join(
        f"| {f['relaxation']} | {f['beta']:.4f}" + (f" ± {f['beta_error']:.4f}" if f["beta_error"] is not None else "") +
        f" | {f['beta'] * SPECTRUM_THEORY['diffusivity'] / SPECTRUM_THEORY['d0']:.3f} | {f['intercept']:+.3f} | "
        f"{f['largest_drift']:.1e} |"
        for f in kinetic_fits(results.kinetic))
    intercepts = [f["intercept"] for f in kinetic_fits(results.kinetic)]
    spread = max(intercepts) - min(intercepts)
    return f"""
### The kinetic coefficient of a front away from U = 0

A planar front always holds U = 0 in a melt of k c_l0 (its solid at c_inf, the liquid at it at c_l0),
where every relaxation factor is 1. In a melt of c_inf = k c_l0 / 2 (`melt_concentration = 0.075`) the
liquid at a front at rest holds c_l0 / 2: U = -0.588 there, about the U at the tip of the published
isothermal dendrite, and the factors differ (constant 1; e^u and the frozen factor 0.5). Without
kinetics the front rests on the isotherm theta = 0.588; a kinetic coefficient beta holds it
beta V_p l_T behind. Three rows (no lateral mode fits: the front stays planar at any V_p), eight D/V_p
of melt ahead, started with its boundary layer, for six relaxation times D/(k V_p^2); the offset at
the end, and its change over the last sixth:

| relaxation | V_p | t_end (tau0) | offset (W0) | change over the last sixth |
|---|---|---|---|---|
{rows}

offset = a - beta V_p l_T fitted over the three speeds (beta with the slope's standard error, one
degree of freedom; in tau0/W0, and as beta D/d0 with d0 = 0.277 W0, D = 2.0):

| relaxation | beta (tau0/W0) | beta D/d0 | a (W0) | largest change over a last sixth |
|---|---|---|---|---|
{fits}

a, the same for every form within {spread:.2f} W0, is an offset at every speed, not kinetics. These are one
grid (dx 0.8 W0) and one interface width, and the fronts at V_p 0.2 still move by up to 0.05 W0 over
their last sixth; no thin-interface formula for beta is written here yet.
"""


def cells_text(results: Results, output: Path) -> str:
    if not (results.cells or results.study):
        return ""
    plot_cells(results, output.with_name(output.stem + "-directional-cells.png"))
    text = """
### Cells

`examples/directional` (V_p = 0.08 = 4 V_c, 401 x 200 cells, a random displacement of up to 0.5 W0
in each row; the frame's room behind the tip 120 W0) to t = 4000 tau0, and the study
`examples/directional/study.toml` of the same run 500 rows wide (about ten cells) to t = 8000 tau0 at
five pulling speeds (its wall times with five runs at once on a shared host). A tip is a maximum of the
front 2 W0 or more above the grooves on both sides; the spacing is the mean tip-to-tip distance of the
array mirrored at the sides (its standard deviation the spread), the tip's undercooling that below the
liquidus of c_inf in units of the freezing range. The spacing is this model's result; the V^(-1/4) line
(Hunt's scaling of the primary spacing) is drawn for orientation only. These runs are short: the
spacing still coarsens and the tips still move at the end (below), so neither is a steady value.
"""
    if results.cells:
        rows = "\n".join(f"| {r['t']:.0f} | {int(r['cells'])} | "
                          f"{(format(r['spacing'], '.1f') if r['spacing'] != '' else 'planar')} | "
                          f"{(format(r['spread'], '.1f') if r['spread'] != '' else '')} | {r['tip_undercooling']:.3f} |"
                          for r in results.cells[::2])
        text += f"""
| t (tau0) | tips | spacing (W0) | spread (W0) | tip undercooling / Delta T0 |
|---|---|---|---|---|
{rows}
"""
    if results.study:
        rows = "\n".join(f"| {r['pulling_speed']:g} | {r['pulling_speed'] / 0.02:g} | {r['status']} | {int(r['cells'])} | "
                          f"{(format(r['spacing'], '.1f') if r['spacing'] != '' else 'planar')} | "
                          f"{(format(r['spread'], '.1f') if r['spread'] != '' else '')} | {r['tip_undercooling']:.3f} | "
                          f"{r['wall_seconds']:.0f} s |" for r in results.study)
        text += f"""
| V_p (W0/tau0) | V_p / V_c | status | tips | spacing (W0) | spread (W0) | tip undercooling / Delta T0 | wall time (2 threads) |
|---|---|---|---|---|---|---|---|
{rows}
"""
    return text + "\n![The cells against time and against the pulling speed](validation-directional-cells.png)\n"


def section(results: Results, output: Path) -> str:
    if not (results.planar or results.transient or results.spectrum or results.cells or results.study or
            results.kinetic):
        return ""
    text = """
## Directional solidification

The quantitative model in a frozen thermal gradient pulled at V_p (`docs/models.md`, "Directional
solidification"): lambda 3.1913 (D = 2.0 W0^2/tau0, d0 = 0.2770 W0), k 0.15, epsilon_4 0.02, the
thermal length l_T = 100 W0, so V_c = D/l_T = 0.02 W0/tau0; dx 0.8 W0, dt 0.02 tau0 (within k times
the phase field's limit, as the melt relaxes with k tau0), but for the spectrum's finer grids (dx 0.6
with dt 0.01, dx 0.4 with dt 0.005). `docs/directional/run-all.sh` makes the runs
(each resumes from its checkpoint); `tools/validate --measure-directional WORK` measures them into
`docs/directional/*.csv`.""" + _cost_text(results) + "\n"
    if results.planar:
        rows = "\n".join(
            f"| {r['relaxation']} | {r['speed']:g} ({r['speed'] / r['critical_speed']:.3g} V_c) | {r['t_end']:.0f} | "
            f"{r['ahead_over_layer']:.2f} | {r['front_offset']:+.4f} | {r['offset_drift']:+.1e} | "
            f"{r['offset_extrapolated']:+.4f} | "
            f"{r['solid_over_cinf']:.5f} | {100 * r['layer_error']:.2f} % |" for r in results.planar)
        text += f"""
### A planar front below V_c

A front started at the solidus isotherm with the steady boundary layer in place, 1800 x 8 cells, run
for 50000 tau0 = 2.5 D/V_p^2 (the boundary layer's response time is D/V_p^2). Theory: the front stays on the T0 isotherm (the solidus of c_inf) with
the solid at c_inf and the melt ahead at c_inf [1 + (1 - k)/k e^(-V_p (x - front)/D)]. The solid is
that which froze after the first fifth of the run (from the segregation record); the boundary layer is
compared from {LAYER_FROM:g} W0 ahead of the front to the far end at the end of the run (the largest
relative difference); the offset is that of the front on the row y = 0 in the lab frame. The front has
not settled: a uniform shift of a planar front relaxes at k V_p^2 / D in theory, over 1.3 10^5 tau0 here,
longer than the run; the extrapolated offset fits a + b e^(-k V_p^2 t / D) to the second half of the run
with that rate (an extrapolation that assumes it). Theory with no interface kinetics puts the front on
the isotherm; a kinetic coefficient beta would hold it -beta V_p l_T behind.

| relaxation | V_p | t_end (tau0) | melt ahead (D/V_p) | front - isotherm (W0) | its change over the last fifth | extrapolated (W0) | c_s / c_inf | boundary layer, largest difference |
|---|---|---|---|---|---|---|---|---|
{rows}
"""
    if results.transient:
        plot_transient(results, output.with_name(output.stem + "-directional-transient.png"))
        late = [r for r in results.transient if r["grown"] >= 0.8 * results.transient[-1]["grown"]]
        # The solid of the rush ahead (the first RUSH W0) and the solid after it.
        rush = [r for r in results.transient if r["grown"] < TRANSIENT_RUSH]
        after = [r for r in results.transient if r["grown"] >= TRANSIENT_RUSH]
        worst_rush = max((abs(r["solid_over_cinf"] - r["theory"]) for r in rush), default=math.nan)
        worst_after = max((abs(r["solid_over_cinf"] - r["theory"]) for r in after), default=math.nan)
        front = results.transient_front or [{"t": 0.0, "offset": math.nan}]
        farthest, front_end = max(front, key=lambda r: r["offset"]), front[-1]
        text += f"""
### The initial transient from a melt of c_inf

The same front (frozen relaxation) started at the solidus isotherm in a melt of c_inf throughout, for
600000 tau0 (the solid grown 6000 W0, 4.5 times the transient's length D/(k V_p)). Theory for a front
that grows at V_p from the start (Smith, Tiller and Rutter, Can. J. Phys. 33, 723 (1955)) gives
c_s/c_inf rising from k to 1 over about D/(k V_p) = 1333 W0. The front here first runs ahead of its
isotherm toward the liquidus of c_inf (100 W0 ahead), where the melt is not yet enriched (up to
{farthest['offset']:.1f} W0 ahead, at t = {farthest['t']:.0f} tau0), and falls back as the boundary layer
builds, {front_end['offset']:.2f} W0 ahead at the end. The solid of that rush, the first {TRANSIENT_RUSH:g} W0,
traps solute (c_s/c_inf up to {max(r['solid_over_cinf'] for r in rush):.2f}; largest difference from theory
{worst_rush:.3f}); from there on the solid follows theory to within {worst_after:.4f} in c_s/c_inf, and
the late solid (last fifth) is at c_s/c_inf {np.mean([r['solid_over_cinf'] for r in late]):.5f} against
{np.mean([r['theory'] for r in late]):.5f} of theory (theory's front keeps to V_p from the start; this one
does not, so the two are not the same problem in the first part of the transient).

![The solid's concentration of the initial transient, and the front's offset from its isotherm](validation-directional-transient.png)
"""
    cases = _spectra(results)
    if cases:
        plot_spectra(results, output.with_name(output.stem + "-directional-spectrum.png"))
        rows = []
        for name, case_rows in cases.items():
            v = spectrum_verdict(case_rows, {**SPECTRUM_THEORY, "speed": case_rows[0]["speed"]})
            neutral = f"{v.neutral:.4f}" if v.neutral is not None else "none"
            off = f"{100 * (v.neutral / v.neutral_theory - 1):+.2f} %" if v.neutral is not None else ""
            rows.append(f"| {name} | {case_rows[0]['speed']:g} | {case_rows[0]['dx']:g} | {len(case_rows)} | "
                        f"{v.largest_rate:.5f} | {v.within} ({v.unstable_within} growing, {v.stable_within} decaying) | "
                        f"{100 * v.worst:.1f} % | {neutral} | {v.neutral_theory:.4f} | {off} |")
        table = "\n".join(rows)
        text += f"""
### The Mullins-Sekerka spectrum

The steady planar front (started with its boundary layer) is given a random displacement of up to
0.01 W0 in each row; its cosine modes a_m cos(m pi y / L) between the mirror planes (L about 314 W0
at V_p = 0.04, 210 W0 at 0.08) grow or decay at their own rates while the front is linear. The front of
each row is the psi = 0 crossing (where the equilibrium profile through the two cells around it puts
it), in the lab frame; each
mode's rate is the least-squares slope of ln|a_m| against t over its linear window: from three decay
times of the melt's own response to the start (1/|D((V/2D)^2 + k^2)|; the displacement starts without
its solute field) until any mode reaches {ROUGHNESS_LIMIT:g} W0, its points above 10 k A^2 (A the largest mode:
below it the largest modes' quadratic coupling feeds it) only. Theory: the one-sided sharp-interface
model with the frozen temperature, not quasi-static, stiffness d0 (1 - 15 epsilon_4), no kinetics
(`dendrite-theory --model directional`). "Within 5 %" counts the modes whose |measured - theory| is at
most 5 % of the largest rate of theory; "worst" is the largest such difference over k W0 <= 0.4.

| run | V_p | dx | modes fitted | largest rate of theory (1/tau0) | within 5 % | worst, k W0 <= 0.4 | neutral k, measured | theory | off |
|---|---|---|---|---|---|---|---|---|---|
{table}

![Growth rates against theory](validation-directional-spectrum.png)

{convergence_text(cases)}"""
    return text + kinetic_text(results) + cells_text(results, output)
