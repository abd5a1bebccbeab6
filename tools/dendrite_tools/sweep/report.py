"""What a study's runs have grown: results.csv and the plots, also of a study in progress."""

from __future__ import annotations

import csv
import json
import math
import os
import socket
from pathlib import Path

from ..branches import BANDS
from ..errors import ToolError
from ..run_dir import (SNAPSHOT, infer_grid, mirror, numbered, parameter_file_of, pyplot, read_history, read_snapshot,
                       summarise)
from ..view_directional import directional_run, is_directional
from .study import Point, Study, model_of_run, value_text

RECORD = "sweep.json"  # a run's record: status, attempts, wall time, message


def read_record(run: Path) -> dict:
    try:
        return json.loads((run / RECORD).read_text())
    except (OSError, ValueError):
        return {}


# ----------------------------------------------------------------- report --

# A directional run's front at its last snapshot (empty for other runs).
DIRECTIONAL_COLUMNS = ["tip_theta", "tip_undercooling", "cells", "cell_spacing", "cell_spacing_spread"]

COLUMNS = ["status", "model", "options", "program_version", "steps_done", "wall_seconds", "final_tip", "tip_speed",
           "tip_speed_uncertainty", "fit_t_from", "fit_t_to", "speed_change", "growth", "V_d0_over_D", "t_D_over_d0_squared", "tip_radius",
           "tip_radius_uncertainty", "tip_curvature_radius", "rho_over_d0", "peclet", "selection_constant",
           "solid_over_cl0", "box_diffusion_lengths",
           *(f"branch_{kind}_{near:g}-{far:g}" for near, far in BANDS for kind in ("amplitude", "spacing", "floor")),
           *DIRECTIONAL_COLUMNS, "message"]


# The units of the parameters that have one (the others are pure numbers).
PARAMETER_UNITS = {"dx": "W", "dt": "τ0", "file_skip": "steps", "tmax": "steps", "nx": "cells", "ny": "cells",
                   "rad": "cells"}


def run_status(run: Path) -> tuple[str, dict]:
    record = read_record(run)
    status = record.get("status", "pending")
    if status == "running" and record.get("host") == socket.gethostname() and not record.get("job"):
        try:
            os.kill(int(record["pid"]), 0)
        except (OSError, ValueError, KeyError):
            status = "stopped"  # its worker is gone: it goes on from its checkpoint at the next run
    return status, record


def report_row(study: Study, point: Point) -> dict:
    run = study.folder / point.name
    status, record = run_status(run)
    row = {"run": point.name, **{name: value_text(v) for name, v in point.values.items()}, "status": status,
           # to the millisecond: a small run takes a few hundredths of a second
           "wall_seconds": f"{record['wall_seconds']:.3f}" if "wall_seconds" in record else "",
           "model": model_of_run(run) or "", "options": " ".join(record.get("options", [])),
           "program_version": record.get("program_version", ""), "message": record.get("message", "")}
    try:
        s = summarise(run) if parameter_file_of(run) is not None and numbered(run, SNAPSHOT) else None
    except (ToolError, OSError) as e:
        s, row["message"] = None, row["message"] or str(e)
    if s is not None:
        if status == "done" and s.first_nan is not None:
            row["status"] = "diverged"
            row["message"] = f"NaN or infinite values from step {s.first_nan[0]}"
        row["steps_done"] = s.steps_done
        row["final_tip"] = f"{s.tip:.10g}" if s.tip is not None else ""
        if s.fit is not None:
            row.update(tip_speed=f"{s.fit.speed:.8g}", tip_speed_uncertainty=f"{s.fit.uncertainty:.3g}",
                       fit_t_from=f"{s.fit.t_from:.8g}", fit_t_to=f"{s.fit.t_to:.8g}",
                       speed_change=f"{s.fit.change:.3g}" if math.isfinite(s.fit.change) else "",
                       growth=s.fit.growth)
            if (scaled := s.dimensionless()) is not None:
                row["V_d0_over_D"], row["t_D_over_d0_squared"] = (f"{v:.8g}" for v in scaled[:2])
        row.update(tip_row(s))
        row.update(directional_row(run, row))
    return {k: row.get(k, "") for k in ["run", *point.values, *COLUMNS]}


def directional_row(run: Path, row: dict) -> dict:
    """A directional run's columns: where its leading tip stands (theta, and its undercooling below the
    liquidus of c_inf in units of the freezing range) and its cells at the last snapshot."""
    from .. import directional_runs

    try:
        found = directional_run(run)
        if found is None:
            return {}
        snapshots = directional_runs.snapshots(found)
        shifts = directional_runs.read_frame(found)
        if not snapshots or snapshots[-1][0] not in shifts:
            return {}
        step, path = snapshots[-1]
        last = directional_runs.cell_array(found, directional_runs.read_psi(found, path), step * found.dt, shifts[step])
    except (ToolError, OSError) as e:
        return {"message": row.get("message") or f"the front was not measured: {e}"}
    found_row = {"tip_theta": f"{last.tip_theta:.6g}", "tip_undercooling": f"{last.undercooling:.6g}",
                 "cells": str(len(last.tips))}
    if last.spacing is not None:
        found_row.update(cell_spacing=f"{last.spacing:.6g}", cell_spacing_spread=f"{last.spread:.3g}")
    return found_row


def tip_row(s) -> dict:
    """The tip's columns of a run's row and the box in diffusion lengths; empty cells for what was
    not measured."""
    box = s.diffusion_lengths()
    row = {"box_diffusion_lengths": f"{box[0] / box[1]:.3g}" if box else ""}
    tip = s.tip_shape
    if tip is None:
        return row
    row.update(tip_radius=f"{tip.radius:.6g}", tip_radius_uncertainty=f"{tip.radius_error:.3g}",
               tip_curvature_radius=f"{tip.curvature_radius:.6g}",
               solid_over_cl0=f"{tip.solid:.6g}" if math.isfinite(tip.solid) else "")
    if numbers := s.tip_numbers():
        row.update(rho_over_d0=f"{numbers['rho_over_d0']:.6g}", peclet=f"{numbers['peclet']:.6g}",
                   selection_constant=f"{numbers['sigma']:.6g}")
    for band in s.branches or []:
        for kind, value in (("amplitude", band.amplitude), ("spacing", band.spacing), ("floor", band.floor)):
            row[f"branch_{kind}_{band.name}"] = f"{value:.6g}" if math.isfinite(value) else ""
    return row


def report(study: Study) -> list[dict]:
    """results.csv and the plots of the study's folder, from whatever runs have files."""
    points = study.points()
    rows = [report_row(study, p) for p in points]
    folder = study.folder
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "results.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]) if rows else ["run"])
        writer.writeheader()
        writer.writerows(rows)
    plot_speeds(study, points, rows, folder / "speed.png")
    if "noise" in study.vary:
        noise_summary(study, rows, folder / "branches.csv", folder / "branches.png")
    plot_tips(study, points, folder / "tips.png")
    if any(row["tip_undercooling"] != "" for row in rows):
        plot_cells(study, points, rows, folder / "cells.png")
    contact_sheet(study, points, folder / "crystals.png")
    return rows


def plot_speeds(study: Study, points: list[Point], rows: list[dict], path: Path):
    """The late-time tip speed against each varied parameter, one line per value of the others; a run
    whose speed has not settled is drawn as an open circle: its speed is no late-time value."""
    plt = pyplot()
    names = list(study.vary)
    fig, axes = plt.subplots(1, len(names), figsize=(5.5 * len(names), 4.2), squeeze=False, constrained_layout=True)
    for ax, name in zip(axes[0], names):
        others = [n for n in names if n != name]
        lines: dict[tuple, list] = {}
        for point, row in zip(points, rows):
            if row["tip_speed"] != "":
                key = tuple(point.values[n] for n in others)
                lines.setdefault(key, []).append((point.values[name], float(row["tip_speed"]),
                                                  row["growth"] == "settled"))
        for key, pairs in lines.items():
            pairs.sort()
            label = ", ".join(f"{n} {value_text(v)}" for n, v in zip(others, key)) or None
            (line,) = ax.plot([p[0] for p in pairs], [p[1] for p in pairs], "-", label=label)
            for settled, face in ((True, line.get_color()), (False, "none")):
                chosen = [p for p in pairs if p[2] == settled]
                if chosen:
                    ax.plot([p[0] for p in chosen], [p[1] for p in chosen], "o", color=line.get_color(),
                            markerfacecolor=face)
        if any(row["growth"] == "transient" for row in rows):
            ax.plot([], [], "o", color="0.4", markerfacecolor="none", label="still transient (not settled)")
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small")
        ax.set_xlabel(f"{name} / {PARAMETER_UNITS[name]}" if name in PARAMETER_UNITS else name)
        ax.set_ylabel("late-time tip speed V / (W/τ0)")
        if not lines:
            ax.text(0.5, 0.5, "no run with a tip speed yet", transform=ax.transAxes, ha="center")
    fig.suptitle(f"{study.path.name}: tip speed")
    fig.savefig(path)
    plt.close(fig)


def plot_tips(study: Study, points: list[Point], path: Path):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(8, 5), constrained_layout=True)
    for point in points:
        history = study.folder / point.name / "Int_position"
        if history.is_file():
            try:
                t, x = read_history(history)
            except ToolError:
                continue
            ax.plot(t, x, label=point.name, linewidth=1)
    ax.set_xlabel("t / τ0")
    ax.set_ylabel("tip position x / W")
    ax.set_title(f"{study.path.name}: tip histories")
    if ax.lines and len(ax.lines) <= 16:
        ax.legend(fontsize="x-small")
    fig.savefig(path)
    plt.close(fig)


def plot_cells(study: Study, points: list[Point], rows: list[dict], path: Path):
    """A directional study's cells against each varied parameter: the primary spacing at the last
    snapshot with its spread as bars, and the leading tip's undercooling below the liquidus of c_inf."""
    plt = pyplot()
    names = list(study.vary)
    fig, axes = plt.subplots(2, len(names), figsize=(5.5 * len(names), 7.5), squeeze=False, constrained_layout=True)
    for column, name in enumerate(names):
        pairs = sorted(((point.values[name], row) for point, row in zip(points, rows) if row["tip_undercooling"] != ""),
                       key=lambda pair: pair[0])
        cellular = [(v, r) for v, r in pairs if r["cell_spacing"] != ""]
        ax, bx = axes[0][column], axes[1][column]
        ax.errorbar([v for v, _ in cellular], [float(r["cell_spacing"]) for _, r in cellular],
                    yerr=[float(r["cell_spacing_spread"]) for _, r in cellular], fmt="o-", capsize=3)
        ax.set_ylabel("primary spacing / W0 (bars: spread)")
        bx.plot([v for v, _ in pairs], [float(r["tip_undercooling"]) for _, r in pairs], "o-")
        bx.set_ylabel("tip undercooling below the liquidus / ΔT0")
        bx.set_xlabel(name)
    fig.suptitle(f"{study.path.name}: the cells at the last snapshot")
    fig.savefig(path)
    plt.close(fig)


def contact_sheet(study: Study, points: list[Point], path: Path):
    """The phase field of each run's last snapshot (a box's on its mirror plane z = 0), the whole crystal
    mirrored, side by side."""
    plt = pyplot()
    import numpy as np

    cols = min(4, max(1, len(points)))
    rows = math.ceil(len(points) / cols) if points else 1
    fig, axes = plt.subplots(rows, cols, figsize=(3.2 * cols, 3.4 * rows), squeeze=False, constrained_layout=True)
    for ax in axes.ravel():
        ax.set_axis_off()
    for ax, point in zip(axes.ravel(), points):
        run = study.folder / point.name
        snapshots = numbered(run, SNAPSHOT) if run.is_dir() else []
        ax.set_title("\n".join(f"{k} = {value_text(v)}" for k, v in point.values.items()), fontsize="small")
        if not snapshots:
            ax.text(0.5, 0.5, "no snapshot yet", transform=ax.transAxes, ha="center")
            continue
        try:
            psi, _ = read_snapshot(snapshots[-1][1], infer_grid(run, None))
        except ToolError as e:
            ax.text(0.5, 0.5, str(e)[:40], transform=ax.transAxes, ha="center", fontsize="x-small")
            continue
        if psi.ndim == 3:  # a box: its mirror plane z = 0
            psi = psi[:, :, 0]
        ax.imshow(np.ma.masked_invalid(mirror(psi, not is_directional(run)).T), origin="lower", cmap="viridis", vmin=-1,
                  vmax=1, interpolation="nearest")
        ax.text(0.02, 0.02, f"step {snapshots[-1][0]}", transform=ax.transAxes, color="white", fontsize="x-small")
    fig.suptitle(f"{study.path.name}: the crystals of the last snapshots")
    fig.savefig(path)
    plt.close(fig)




def noise_summary(study: Study, rows: list[dict], table: Path, path: Path):
    """The side branches against the noise strength F, averaged over the seeds: for each F (and each
    value of the other varied keys) the mean late-time tip speed and the mean amplitude and spacing
    of every band, their scatter (standard deviation over the seeds) and the seeds counted;
    branches.csv and branches.png."""
    import numpy as np

    others = [n for n in study.vary if n not in ("noise", "noise_seed")]
    groups: dict[tuple, list[dict]] = {}
    for row in rows:
        if row["status"] in ("done", "partial", "stopped", "running") and row.get("noise", "") != "":
            groups.setdefault((*(row[n] for n in others), float(row["noise"])), []).append(row)
    names = [band_name for band_name in (f"{near:g}-{far:g}" for near, far in BANDS)]
    out = []
    for key, members in sorted(groups.items()):
        entry = {**dict(zip(others, key[:-1])), "noise": f"{key[-1]:.6g}", "seeds": len(members)}
        speeds = [float(r["tip_speed"]) for r in members if r.get("tip_speed")]
        entry["tip_speed"] = f"{np.mean(speeds):.6g}" if speeds else ""
        entry["tip_speed_scatter"] = f"{np.std(speeds, ddof=1):.2g}" if len(speeds) > 1 else ""
        for name in names:
            for kind in ("amplitude", "spacing"):
                values = [float(r[f"branch_{kind}_{name}"]) for r in members if r.get(f"branch_{kind}_{name}")]
                entry[f"{kind}_{name}"] = f"{np.mean(values):.4g}" if values else ""
                entry[f"{kind}_{name}_scatter"] = f"{np.std(values, ddof=1):.2g}" if len(values) > 1 else ""
        out.append(entry)
    with open(table, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(out[0]) if out else ["noise"])
        writer.writeheader()
        writer.writerows(out)
    plt = pyplot()
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2), constrained_layout=True)
    for name in names:
        line = None
        for ax, kind in zip(axes, ("amplitude", "spacing")):
            points = [(float(e["noise"]), float(e[f"{kind}_{name}"]), float(e[f"{kind}_{name}_scatter"] or 0))
                      for e in out if e[f"{kind}_{name}"] and float(e["noise"]) > 0]
            if not points:
                continue
            f_values, means, scatter = zip(*points)
            drawn = ax.errorbar(f_values, means, yerr=scatter, marker="o", capsize=3,
                                color=line.get_color() if line else None, label=f"{name} rho behind the tip")
            line = line or drawn.lines[0]
            floor = [float(e[f"amplitude_{name}"]) for e in out if float(e["noise"]) == 0 and e[f"amplitude_{name}"]]
            if kind == "amplitude" and floor:
                ax.axhline(floor[0], linestyle="--", linewidth=1, color=line.get_color())
            if kind == "amplitude" and name == names[0]:
                reference = np.array(f_values)
                ax.plot(reference, means[0] * np.sqrt(reference / reference[0]), ":", color="black",
                        label="∝ √F through the weakest noise")
    axes[0].set_yscale("log")
    axes[0].set_ylabel("side-branch amplitude (rms, W); dashed: F = 0")
    axes[1].set_ylabel("side-branch spacing (rho)")
    for ax in axes:
        ax.set_xscale("log")
        ax.set_xlabel("noise strength F")
        if ax.get_legend_handles_labels()[0]:
            ax.legend(fontsize="small")
    fig.suptitle(f"{study.path.name}: side branches, mean and scatter over the seeds")
    fig.savefig(path)
    plt.close(fig)


TABLE_COLUMNS = [("run", "run"), ("status", "status"), ("steps_done", "steps"), ("final_tip", "tip (W)"),
                 ("tip_speed", "speed (W/tau0)"), ("tip_speed_uncertainty", "+-"), ("V_d0_over_D", "V d0/D")]


def table_text(rows: list[dict]) -> str:
    """The report's main columns as a table for a terminal, one line per run."""
    cells = [[title for _, title in TABLE_COLUMNS]]
    cells += [[str(row.get(key, "")) or "-" for key, _ in TABLE_COLUMNS] for row in rows]
    widths = [max(len(line[k]) for line in cells) for k in range(len(TABLE_COLUMNS))]
    return "".join("  ".join(cell.ljust(width) for cell, width in zip(line, widths)).rstrip() + "\n"
                   for line in cells)
