"""The viewer's pictures of a directional run: the cells' spacing and the leading tip's temperature
against time, and the concentration the solid froze with (the segregation record), beside the
summary's lines on them."""

from __future__ import annotations

from pathlib import Path

import numpy as np

from . import directional_runs as dr
from .run_dir import pyplot


def is_directional(run: Path) -> bool:
    """Whether the run's run file names a thermal length (the program checks it when the run is read)."""
    run_file = run / "run.toml"
    try:
        return run_file.is_file() and b"thermal_length" in run_file.read_bytes()
    except OSError:
        return False


def directional_run(run: Path) -> dr.DirectionalRun | None:
    """The run's values where its run file describes a directional run, else None (not read through the
    program at all)."""
    return dr.read_run(run) if is_directional(run) else None


def render_cells(run: dr.DirectionalRun, arrays: list[dr.CellArray], path: Path) -> None:
    """cells.png: the primary spacing (the mirrored array's mean tip-to-tip distance, its spread as
    bars) and the leading tip's undercooling below the liquidus of c_inf against time; the solid's
    concentration as the frame shed it, over the lab's x and y."""
    plt = pyplot()
    fig, (ax, bx, cx) = plt.subplots(1, 3, figsize=(16, 4.6), constrained_layout=True)
    cellular = [a for a in arrays if a.spacing is not None]
    if cellular:
        ax.errorbar([a.time for a in cellular], [a.spacing for a in cellular], yerr=[a.spread for a in cellular],
                    fmt="o-", ms=3, capsize=2)
    else:
        ax.text(0.5, 0.5, "the front is planar in every snapshot", transform=ax.transAxes, ha="center")
    ax.set_xlabel("t / τ0")
    ax.set_ylabel("primary spacing / W0 (bars: spread)")
    ax.set_title(f"cells (tips {dr.CELL_PROMINENCE:g} W0 above their grooves)")
    bx.plot([a.time for a in arrays], [a.undercooling for a in arrays], "o-", ms=3)
    bx.axhline(0, color="grey", lw=0.5)
    bx.set_xlabel("t / τ0")
    bx.set_ylabel("tip undercooling below the liquidus of c_inf / ΔT0")
    bx.set_title(f"leading tip (1: on the solidus, 0: on the liquidus; ΔT0 = G l_T)")
    try:
        record = dr.read_segregation(run)
    except (OSError, ValueError, dr.RunFileError):
        record = np.empty((0, run.ny))
    if len(record):
        extent = (0, len(record) * run.dx, 0, (run.ny - 1) * run.dx)
        scaled = record.T / run.partition
        low, high = np.percentile(scaled, [1, 99])  # melt left in deep grooves would take the whole range
        image = cx.imshow(scaled, origin="lower", extent=extent, aspect="auto", cmap="viridis", vmin=low,
                          vmax=max(high, low * (1 + 1e-6)))
        fig.colorbar(image, ax=cx, label="c / c_inf (1st to 99th percentile)")
    else:
        cx.text(0.5, 0.5, "no solid has left the frame yet", transform=cx.transAxes, ha="center")
    cx.set_xlabel("lab x / W0")
    cx.set_ylabel("y / W0")
    cx.set_title("c as the frame shed it (melt in deep grooves too)")
    fig.savefig(path)
    plt.close(fig)


def summary_lines(run: dr.DirectionalRun, arrays: list[dr.CellArray]) -> str:
    """The summary's lines on a directional run: its gradient and speed, and its last snapshot's
    front."""
    last = arrays[-1]
    lines = [f"directional: V_p {run.speed:g} W0/tau0 ({run.speed * run.thermal_length / run.diffusivity:.3g} V_c, "
             f"V_c = D/l_T), l_T {run.thermal_length:g} W0",
             f"  at t = {last.time:.6g}: the leading tip at x = {last.tip:.6g} W0, "
             f"{last.tip_theta:.4f} l_T ahead of the solidus isotherm: undercooled {last.undercooling:.4f} of the "
             "freezing range below the liquidus of c_inf"]
    if run.melt is not None and run.melt != run.partition:
        lines.append(f"  the melt holds c_inf = {run.melt:g} c_l0: theta and the undercooling are counted from the isotherm "
                     "where a planar front rests, not from T0")
    if last.spacing is None:
        lines.append("  the front is planar (no tip stands 2 W0 above its grooves)")
    else:
        lines.append(f"  {len(last.tips)} cells (tips on the mirror rows counted), primary spacing {last.spacing:.4g} "
                     f"W0, spread {last.spread:.3g} W0 (the mirrored array's tip-to-tip distances)")
    return "\n".join(lines) + "\n"
