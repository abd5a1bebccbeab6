"""Pictures, plots, an animation, ParaView files and a summary of a dendrite run directory.

The run holds one quadrant of a crystal symmetric about both axes; pictures
show the whole crystal by mirroring it about x = 0 and y = 0 (or the quadrant
alone with --quadrant). Rendering runs on every core, and a second render of
the same run redraws only what is out of date.
"""

from __future__ import annotations

import argparse
import io
import json
import math
import multiprocessing
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from concurrent.futures import ProcessPoolExecutor
from dataclasses import asdict, dataclass
from pathlib import Path

from . import branches as branch_measure
from . import tip as tip_measure
from . import directional_runs
from . import view_directional
from .errors import ToolError
from .run_dir import (
    PROFILE, SNAPSHOT, Grid, Units, crystal_reach, examine, infer_grid, late_time_fit, mirror, np, numbered, parameter_file_of,
    model_of, pyplot, read_history, read_pairs, read_run_input, read_snapshot, summarise, tip_speed)

ViewError = ToolError
VTI = re.compile(r"out_(\d+)\.vti")
NOT_FINITE_COLOUR = "magenta"
CACHE = ".view-cache.json"  # per snapshot: size, time, range of c, count of non-finite cells, the tip
EXIT_PROBLEMS = 3  # rendered, but the run or its files have problems (see standard error)


@dataclass
class Options:
    snapshots: str = "all"
    cmap: str = "viridis"
    input_file: Path | None = None
    animation: bool = True
    vtk: bool = True
    quiet: bool = False
    c_range: tuple[float, float] | None = None
    force: bool = False  # draw files in doubt too, and report problems without failing
    region: tuple[float, float, float, float] | None = None  # x0, x1, y0, y1
    crop: bool = False
    quadrant: bool = False
    dpi: int = 100
    jobs: int = 0  # 0: every core
    units: str = "W"  # lengths in interface widths W and times in tau0, or in d0 and d0^2/D


@dataclass
class Rendered:
    written: list[Path]
    problems: list[str]
    summary: str


# ----------------------------------------------------------------- window --


@dataclass(frozen=True)
class Window:
    """The part of the crystal drawn: index ranges of the drawn array and its extent in x and y."""

    quadrant: bool
    i0: int
    i1: int  # inclusive
    j0: int
    j1: int
    dx: float
    x_origin: float  # x of index 0 of the drawn array
    y_origin: float
    mirror_x: bool = True  # mirrored about x = 0 too (not a directional run's growth axis)

    @property
    def extent(self) -> tuple[float, float, float, float]:
        h = self.dx / 2
        return (self.x_origin + self.i0 * self.dx - h, self.x_origin + self.i1 * self.dx + h,
                self.y_origin + self.j0 * self.dx - h, self.y_origin + self.j1 * self.dx + h)

    @property
    def aspect(self) -> float:
        return (self.j1 - self.j0 + 1) / (self.i1 - self.i0 + 1)

    def cut(self, quadrant_field: np.ndarray) -> np.ndarray:
        drawn = quadrant_field if self.quadrant else mirror(quadrant_field, self.mirror_x)
        return drawn[self.i0:self.i1 + 1, self.j0:self.j1 + 1]


def make_window(grid: Grid, quadrant: bool, region: tuple[float, float, float, float] | None,
                mirror_x: bool = True) -> Window:
    """The drawn window: the whole crystal (or quadrant; a directional run mirrored about y = 0 alone),
    or the cells that cover `region`."""
    reach_x, reach_y = (grid.nx - 1) * grid.dx, (grid.ny - 1) * grid.dx
    whole_x = not quadrant and mirror_x
    x_origin, y_origin = (-reach_x if whole_x else 0.0), (0.0 if quadrant else -reach_y)
    n_i, n_j = (2 * grid.nx - 1 if whole_x else grid.nx), (grid.ny if quadrant else 2 * grid.ny - 1)
    if region is None:
        return Window(quadrant, 0, n_i - 1, 0, n_j - 1, grid.dx, x_origin, y_origin, mirror_x)
    x0, x1, y0, y1 = region

    def span(lo: float, hi: float, origin: float, n: int) -> tuple[int, int]:
        # A bound on the border of two cells takes the inner one.
        first = max(0, math.floor((lo - origin) / grid.dx + 0.5 + 1e-9))
        last = min(n - 1, math.ceil((hi - origin) / grid.dx - 0.5 - 1e-9))
        if first > last:
            raise ViewError(f"--region {x0:g}:{x1:g},{y0:g}:{y1:g} holds no cell of the grid "
                            f"(x from {x_origin:g} to {reach_x:g}, y from {y_origin:g} to {reach_y:g})")
        return first, last

    (i0, i1), (j0, j1) = span(x0, x1, x_origin, n_i), span(y0, y1, y_origin, n_j)
    return Window(quadrant, i0, i1, j0, j1, grid.dx, x_origin, y_origin, mirror_x)


def crop_region(psi: np.ndarray, grid: Grid, quadrant: bool) -> tuple[float, float, float, float]:
    """The crystal of a snapshot with a margin of a sixth of its size, at least ten interface widths."""
    reach_x, reach_y = crystal_reach(psi, grid.dx)
    reach = max(reach_x, reach_y, 0.0)
    margin = max(10.0, reach / 6)
    x1, y1 = max(reach_x, 0.0) + margin, max(reach_y, 0.0) + margin
    return (0.0 if quadrant else -x1, x1, 0.0 if quadrant else -y1, y1)


# --------------------------------------------------------------- painting --


_pyplot = pyplot


def figure_layout(window: Window) -> tuple[int, int, float, float]:
    """Rows, columns and the size in inches of one panel, from the window's aspect ratio:
    side by side for a squarish window, one above the other for a wide one."""
    aspect = window.aspect
    rows, cols, width = (2, 1, 10.0) if aspect < 0.6 else (1, 2, 5.0)
    height = width * aspect
    if height > 8.0:
        height, width = 8.0, 8.0 / aspect
    return rows, cols, max(width, 1.0), max(height, 1.0)


# The title and colour-bar label of the second panel: the snapshot's second field is the
# concentration of the alloy models and U of the thermal model.
CONCENTRATION_PANEL = ("concentration", "c / c_l0")
TEMPERATURE_PANEL = ("dimensionless temperature", "U = (T - T_m) / (L / c_p)")


def second_panel_of(model: str) -> tuple[str, str]:
    return TEMPERATURE_PANEL if model == "thermal" else CONCENTRATION_PANEL


@dataclass(frozen=True)
class PaintSettings:
    """Everything a snapshot's picture depends on besides the snapshot; recorded in the PNG."""

    grid: tuple
    window: tuple
    cmap: str
    c_range: tuple[float, float]
    dpi: int
    shown_in: tuple
    second_panel: tuple[str, str]

    @classmethod
    def of(cls, grid: Grid, window: Window, cmap: str, c_range: tuple[float, float], dpi: int,
           shown_in: Units = Units(), second_panel: tuple[str, str] = CONCENTRATION_PANEL) -> "PaintSettings":
        return cls((grid.nx, grid.ny, grid.dx), tuple(asdict(window).values()), cmap, tuple(c_range), dpi,
                   tuple(asdict(shown_in).values()), tuple(second_panel))

    def stamp(self) -> str:
        return json.dumps(asdict(self), sort_keys=True)


class Painter:
    """Draws snapshots into one figure built once, so that a frame costs only its own drawing."""

    def __init__(self, grid: Grid, window: Window, cmap: str, c_range: tuple[float, float], dpi: int,
                 shown_in: Units = Units(), second_panel: tuple[str, str] = CONCENTRATION_PANEL):
        self.grid, self.window, self.dpi, self.shown_in = grid, window, dpi, shown_in
        self.settings = PaintSettings.of(grid, window, cmap, c_range, dpi, shown_in, second_panel)
        plt = self.plt = _pyplot()
        rows, cols, width, height = figure_layout(window)
        self.fig, axes = plt.subplots(rows, cols, figsize=(cols * (width + 1.4), rows * (height + 0.7) + 0.5),
                                      dpi=dpi, constrained_layout=True)
        colour_map = plt.get_cmap(cmap).copy()
        colour_map.set_bad(NOT_FINITE_COLOUR)
        empty = np.full((window.j1 - window.j0 + 1, window.i1 - window.i0 + 1), np.nan)
        self.images, self.axes, self.contours = [], list(np.ravel(axes)), []
        extent = tuple(shown_in.per_w * e for e in window.extent)
        panels = (("phase field ψ", "ψ", (-1.0, 1.0)), (*second_panel, c_range))
        for ax, (title, quantity, limits) in zip(self.axes, panels):
            image = ax.imshow(empty, origin="lower", extent=extent, cmap=colour_map, interpolation="nearest",
                              vmin=limits[0], vmax=limits[1])
            ax.set_title(title)
            ax.set_xlabel(shown_in.label("x"))
            ax.set_ylabel(shown_in.label("y"))
            self.fig.colorbar(image, ax=ax, shrink=0.85, label=quantity)
            self.images.append(image)
        self.title = self.fig.suptitle("layout")
        # The layout is worked out once, on the empty figure, and kept for every frame.
        self.fig.canvas.draw()
        self.fig.set_layout_engine("none")
        self.samples = [self._samples(self.axes[0], 0), self._samples(self.axes[0], 1)]

    def _samples(self, ax, axis: int) -> np.ndarray | None:
        """The cells a panel shows along an axis when it has fewer pixels than
        cells: one per pixel, the nearest, as nearest-neighbour resampling would
        take them; None when every cell gets a pixel of its own."""
        box = ax.get_window_extent()
        pixels = int(box.width if axis == 0 else box.height)
        first, last = (self.window.i0, self.window.i1) if axis == 0 else (self.window.j0, self.window.j1)
        cells = last - first + 1
        if pixels <= 0 or cells <= pixels:
            return None
        return np.rint((np.arange(pixels) + 0.5) * cells / pixels - 0.5).astype(int)

    def paint(self, psi: np.ndarray, c: np.ndarray, title: str, path: Path):
        shown_psi, shown_c = (self._sampled(self.window.cut(f)) for f in (psi, c))
        not_finite = int(np.count_nonzero(~np.isfinite(psi)) + np.count_nonzero(~np.isfinite(c)))
        if not_finite:
            title += f" ({not_finite} cells not finite, drawn in {NOT_FINITE_COLOUR})"
        for image, values in zip(self.images, (shown_psi, shown_c)):
            image.set_data(np.ma.masked_invalid(values.T))
        for contour in self.contours:
            for collection in contour.collections:
                collection.remove()
        self.contours = []
        if np.any(np.isfinite(shown_psi)) and np.nanmin(shown_psi) < 0 < np.nanmax(shown_psi):
            xs, ys = self._centres(0), self._centres(1)
            for ax in self.axes:
                self.contours.append(ax.contour(xs, ys, shown_psi.T, levels=[0.0], colors="white", linewidths=0.8))
        self.title.set_text(title)
        self.fig.savefig(path, metadata={"dendrite-view": self.settings.stamp()})

    def _sampled(self, values: np.ndarray) -> np.ndarray:
        for axis, picked in enumerate(self.samples):
            if picked is not None:
                values = np.take(values, picked, axis=axis)
        return values

    def _centres(self, axis: int) -> np.ndarray:
        """x (axis 0) or y (axis 1) of the drawn cells."""
        w = self.window
        first, last, origin = (w.i0, w.i1, w.x_origin) if axis == 0 else (w.j0, w.j1, w.y_origin)
        index = np.arange(first, last + 1) if self.samples[axis] is None else first + self.samples[axis]
        return (origin + index * w.dx) * self.shown_in.per_w

    def close(self):
        self.plt.close(self.fig)


def render_snapshot(psi: np.ndarray, c: np.ndarray, grid: Grid, title: str, path: Path, cmap: str, dpi: int = 100,
                    c_range: tuple[float, float] | None = None, window: Window | None = None):
    """One picture: psi on [-1, 1] and c on c_range (the run's range), cells that are not finite in magenta."""
    painter = Painter(grid, window or make_window(grid, False, None), cmap, c_range or concentration_range_of(c), dpi)
    painter.paint(psi, c, title, path)
    painter.close()


def concentration_range_of(c: np.ndarray) -> tuple[float, float]:
    """The range of the finite values, widened to a small band for a constant field."""
    finite = c[np.isfinite(c)]
    if not finite.size:
        return 0.0, 1.0
    return widened(float(finite.min()), float(finite.max()))


def widened(lo: float, hi: float) -> tuple[float, float]:
    if hi - lo <= 1e-9 * max(1.0, abs(lo)):
        pad = max(1e-6, 1e-3 * abs(lo))
        return lo - pad, hi + pad
    return lo, hi


def concentration_range(snapshots: list[tuple[int, Path]], grid: Grid) -> tuple[float, float]:
    """The range of the finite values of c over a set of snapshots: one colour scale for the whole run."""
    stats = [concentration_stats(read_snapshot(path, grid)[1]) for _, path in snapshots]
    return run_range(stats)


TIP_KEYS = ("radius", "radius_error", "curvature_radius")


def concentration_stats(c: np.ndarray) -> dict:
    finite = c[np.isfinite(c)]
    return {"lo": float(finite.min()) if finite.size else None, "hi": float(finite.max()) if finite.size else None,
            "not_finite": int(c.size - finite.size)}


def snapshot_stats(psi: np.ndarray, c: np.ndarray, dx: float) -> dict:
    """The range of c, its non-finite cells and the tip's radii (None where no tip is measured)."""
    stats = concentration_stats(c)
    found = tip_measure.measure(psi, c, dx) if not stats["not_finite"] and np.isfinite(psi).all() else None
    return stats | {"tip": {key: getattr(found, key) for key in TIP_KEYS} if found else None}


def cached_stats_usable(stats) -> bool:
    """Whether cached statistics have every entry this version reads, of the right type (the cache is
    a file in the output folder, which an older version or a hand may have written)."""
    if not isinstance(stats, dict) or not {"lo", "hi", "not_finite", "tip"} <= stats.keys():
        return False
    tip = stats["tip"]
    return tip is None or (isinstance(tip, dict) and all(isinstance(tip.get(k), (int, float)) for k in TIP_KEYS))


def run_range(stats: list[dict]) -> tuple[float, float]:
    lows = [s["lo"] for s in stats if s["lo"] is not None]
    highs = [s["hi"] for s in stats if s["hi"] is not None]
    return widened(min(lows), max(highs)) if lows else (0.0, 1.0)


# ----------------------------------------------------- per-snapshot stages --
# The two stages run in worker processes; each takes and returns plain data.

_worker: dict = {}


def _prepare(job: dict) -> dict:
    """Reads a snapshot: its statistics, its .vti when out of date, and a copy
    in single precision for the painting stage."""
    path, grid = Path(job["path"]), job["grid"]
    psi, c = read_snapshot(path, grid)
    if job["vti"]:
        write_vti(psi, c, grid, Path(job["vti"]))
    np.save(job["npy"], np.stack([psi, c]).astype(np.float32))
    return snapshot_stats(psi, c, grid.dx)


def _paint(job: dict) -> None:
    key = job["settings_key"]
    if _worker.get("key") != key:
        if "painter" in _worker:
            _worker["painter"].close()
        _worker["painter"], _worker["key"] = Painter(*job["painter_args"]), key
    npy = Path(job["npy"])
    if npy.exists():
        psi, c = np.load(npy)
    else:
        psi, c = read_snapshot(Path(job["path"]), job["painter_args"][0])
    _worker["painter"].paint(psi, c, job["title"], Path(job["png"]))


class Pool:
    """Worker processes, or the calling process alone for one job at a time."""

    def __init__(self, jobs: int):
        self.executor = None
        if jobs > 1:
            self.executor = ProcessPoolExecutor(jobs, mp_context=multiprocessing.get_context("fork"))

    def map(self, function, jobs: list, progress: "Progress", label: str) -> list:
        results = []
        mapped = self.executor.map(function, jobs) if self.executor else map(function, jobs)
        for job, result in zip(jobs, mapped):
            progress.advance(f"{label} {Path(job['path']).name}")
            results.append(result)
        return results

    def close(self):
        if self.executor:
            self.executor.shutdown()
            self.executor = None


def newer(product: Path, source: Path) -> bool:
    return product.exists() and product.stat().st_mtime_ns >= source.stat().st_mtime_ns


def png_stamp(png: Path) -> str | None:
    from PIL import Image

    try:
        with Image.open(png) as image:
            return image.info.get("dendrite-view")
    except OSError:
        return None


# ------------------------------------------------------------------ plots --


def render_tip(t: np.ndarray, x: np.ndarray, path: Path, radii: list | None = None, shown_in: Units = Units()):
    """The tip's position and speed over time and, from the snapshots' (time, tip) pairs where a
    tip was measured, its radius, in the units given."""
    t, x = t * shown_in.per_tau, x * shown_in.per_w
    plt = _pyplot()
    ok = np.isfinite(x)
    speed = tip_speed(t, x)
    fit = late_time_fit(t, x)
    measured = [(time, tip) for time, tip in radii or [] if tip is not None]
    fig, axes = plt.subplots(3 if measured else 2, 1, figsize=(8, 10 if measured else 7), sharex=True,
                             constrained_layout=True)
    ax1, ax2 = axes[0], axes[1]
    ax1.plot(t[ok], x[ok], color="tab:blue")
    ax1.set_ylabel(shown_in.label("tip position x"))
    ax1.set_title("Tip of the arm along the x axis")
    if not np.any(ok):
        ax1.text(0.5, 0.5, "no interface crossing on the x axis yet", transform=ax1.transAxes, ha="center")
    ax2.plot(t[ok], speed, color="tab:red", label="smoothed speed")
    if fit is not None:
        ax2.plot([fit.t_from, fit.t_to], [fit.speed, fit.speed], color="black", linewidth=2.5,
                 label=f"late-time speed {fit.speed:.5g} ± {fit.uncertainty:.2g}, fitted over "
                       f"t = {fit.t_from:.6g} to {fit.t_to:.6g} (the last tenth)")
    axes[-1].set_xlabel(shown_in.time_label())
    ax2.set_ylabel(shown_in.speed_label("tip speed"))
    ax2.legend(loc="upper right")
    if measured:
        times = shown_in.per_tau * np.array([time for time, _ in measured])
        rho, error, curvature = (shown_in.per_w * np.array([tip[key] for _, tip in measured], dtype=float)
                                 for key in TIP_KEYS)
        parabolic = np.abs(curvature / rho - 1) <= tip_measure.PARABOLIC_TOLERANCE
        axes[2].plot(times, rho, "-", color="tab:green", alpha=0.5)
        for chosen, face, label in ((parabolic, "tab:green", "rho: parabola over |y| <= 2 rho"),
                                    (~parabolic, "none", "rho where the tip is far from a parabola")):
            if chosen.any():
                axes[2].errorbar(times[chosen], rho[chosen], yerr=error[chosen], fmt="o", color="tab:green",
                                 markerfacecolor=face, label=label)
        axes[2].plot(times, curvature, "s--", color="tab:purple", label="radius of curvature at the tip")
        axes[2].set_ylabel(shown_in.label("tip radius"))
        axes[2].legend(loc="upper right")
    fig.savefig(path)
    plt.close(fig)


def render_branches(psi: np.ndarray, dx: float, tip, path: Path, title: str, shown_in: Units = Units()):
    """The flank of the arm along x against the distance behind the tip (in rho), each band's
    smoothed shape over it, and below the deviation from that shape: the side branches."""
    plt = _pyplot()
    x, y = branch_measure.flank(psi, dx)
    d = (tip.x - x) / tip.radius
    bands = branch_measure.side_branches(psi, dx, tip.x, tip.radius)
    fig, (upper, lower) = plt.subplots(2, 1, figsize=(9, 7), sharex=True, constrained_layout=True)
    shown = (d >= 0) & (d < branch_measure.BANDS[-1][1])
    upper.plot(d[shown], shown_in.per_w * y[shown], ".", markersize=3, color="0.3", label="flank (psi = 0 from the axis)")
    for band in bands:
        chosen = (d >= band.near) & (d < band.far)
        if not math.isfinite(band.amplitude):
            continue
        deviation = branch_measure.deviation(d[chosen], y[chosen])
        order = np.argsort(d[chosen])
        (line,) = upper.plot(d[chosen][order], shown_in.per_w * (y[chosen] - deviation)[order], "-", linewidth=2)
        spacing = f", spacing {band.spacing:.3g} rho" if math.isfinite(band.spacing) else ""
        lower.plot(d[chosen][order], shown_in.per_w * deviation[order], "-", color=line.get_color(),
                   label=f"{band.name} rho: amplitude {shown_in.per_w * band.amplitude:.3g} {shown_in.unit} "
                         f"(floor {shown_in.per_w * band.floor:.2g}){spacing}")
    upper.set_ylabel(shown_in.label("flank y"))
    upper.set_title(f"{title}: side branches of the arm along x (rho = {shown_in.per_w * tip.radius:.3g} {shown_in.unit})")
    upper.legend(loc="upper left", fontsize="small")
    lower.axhline(0, color="0.6", linewidth=0.8)
    lower.set_xlabel("distance behind the tip / rho")
    lower.set_ylabel(shown_in.label("deviation from the smoothed flank"))
    if lower.get_legend_handles_labels()[0]:
        lower.legend(loc="upper left", fontsize="small")
    fig.savefig(path)
    plt.close(fig)


def render_profiles(profiles: list[tuple[int, Path]], grid: Grid, path: Path, cmap: str,
                    shown_in: Units = Units()):
    plt = _pyplot()
    fig = profiles_figure(profiles, grid, cmap, shown_in)
    fig.savefig(path)
    plt.close(fig)


def profiles_figure(profiles: list[tuple[int, Path]], grid: Grid, cmap: str, shown_in: Units = Units()):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 5), constrained_layout=True)
    # Coloured by time, with a colour bar: a legend entry per profile does not
    # scale past a dozen profiles.
    times = [step * grid.dt * shown_in.per_tau if grid.dt else float(step) for step, _ in profiles]
    norm = plt.Normalize(min(times, default=0.0), max(max(times, default=1.0), min(times, default=0.0) + 1e-12))
    colour_map = plt.get_cmap(cmap)
    for (step, file), time in zip(profiles, times):
        pairs = read_pairs(file)
        ax.plot(shown_in.per_w * pairs[:, 0], pairs[:, 1], color=colour_map(norm(time)), linewidth=1)
    ax.set_xlabel(shown_in.label("x"))
    ax.set_ylabel("c / c_l0 along the x axis")
    ax.set_title(f"Concentration profiles ({len(profiles)})")
    if profiles:
        bar = fig.colorbar(plt.cm.ScalarMappable(norm=norm, cmap=colour_map), ax=ax)
        bar.set_label(shown_in.time_label() if grid.dt else "step")
    return fig


def write_animation(frames: list[Path], out_dir: Path, fps: int = 4) -> list[Path]:
    """growth.gif and growth.mp4 through ffmpeg, which reads the frames from the
    disk one at a time; the GIF's 256 colours are chosen once for the whole run
    and dithered, so that smooth fields show no bands. Without ffmpeg, a GIF
    alone, made in memory with the palette of the last frame."""
    if not frames:
        return []
    ffmpeg = shutil.which("ffmpeg")
    if not ffmpeg:
        return [_gif_without_ffmpeg(frames, out_dir / "growth.gif", fps)]
    gif, mp4 = out_dir / "growth.gif", out_dir / "growth.mp4"
    with tempfile.TemporaryDirectory() as tmp:
        for k, f in enumerate(frames):
            os.symlink(f.resolve(), Path(tmp) / f"frame_{k:05d}.png")
        source = ["-framerate", str(fps), "-i", str(Path(tmp) / "frame_%05d.png")]
        palette = Path(tmp) / "palette.png"
        for command in (
            [*source, "-vf", "palettegen=stats_mode=full", str(palette)],
            [*source, "-i", str(palette), "-lavfi", "paletteuse=dither=sierra2_4a", str(gif)],
            # One encoder thread and a short look-ahead keep the encoder's memory near 140 MB.
            [*source, "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p", "-threads", "1",
             "-x264-params", "rc-lookahead=10", str(mp4)],
        ):
            done = subprocess.run([ffmpeg, "-loglevel", "error", "-y", *command], capture_output=True, text=True)
            if done.returncode != 0:
                raise ViewError(f"ffmpeg failed making the animation: {done.stderr.strip()}")
    return [gif, mp4]


def _gif_without_ffmpeg(frames: list[Path], gif: Path, fps: int) -> Path:
    from PIL import Image

    with Image.open(frames[-1]) as last:
        palette = last.convert("RGB").quantize(256)
    images = [Image.open(f).convert("RGB").quantize(palette=palette) for f in frames]
    images[0].save(gif, save_all=True, append_images=images[1:], duration=1000 // fps, loop=0)
    return gif


# --------------------------------------------------------------- ParaView --


def write_vti(psi: np.ndarray, c: np.ndarray, grid: Grid, path: Path):
    """ImageData of the quadrant: point data psi and c, cell (i, j) at
    ((i - 1) dx, (j - 1) dx), compressed with LZ4 (fast to write and to read)."""
    try:
        from vtkmodules.util.numpy_support import numpy_to_vtk
        from vtkmodules.vtkCommonDataModel import vtkImageData
        from vtkmodules.vtkIOXML import vtkXMLImageDataWriter
    except ImportError:
        _write_vti_xml(psi, c, grid, path)
        return
    image = vtkImageData()
    image.SetDimensions(grid.nx, grid.ny, 1)
    image.SetOrigin(0.0, 0.0, 0.0)
    image.SetSpacing(grid.dx, grid.dx, 1.0)
    for name, values in (("psi", psi), ("c", c)):
        array = numpy_to_vtk(np.ascontiguousarray(values.T).ravel(), deep=True)
        array.SetName(name)
        image.GetPointData().AddArray(array)
    image.GetPointData().SetActiveScalars("psi")
    writer = vtkXMLImageDataWriter()
    writer.SetFileName(str(path))
    writer.SetInputData(image)
    writer.SetCompressorTypeToLZ4()
    if writer.Write() != 1:
        raise ViewError(f"{path}: cannot write")


def _write_vti_xml(psi: np.ndarray, c: np.ndarray, grid: Grid, path: Path):
    """The same file by hand, in VTK's documented XML format with ASCII data."""
    extent = f"0 {grid.nx - 1} 0 {grid.ny - 1} 0 0"
    out = io.StringIO()
    out.write('<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian">\n')
    out.write(f'<ImageData WholeExtent="{extent}" Origin="0 0 0" Spacing="{grid.dx!r} {grid.dx!r} 1">\n')
    out.write(f'<Piece Extent="{extent}">\n<PointData Scalars="psi">\n')
    for name, values in (("psi", psi), ("c", c)):
        out.write(f'<DataArray type="Float64" Name="{name}" format="ascii">\n')
        out.write(" ".join(repr(float(v)) for v in values.T.ravel()))
        out.write("\n</DataArray>\n")
    out.write("</PointData>\n<CellData/>\n</Piece>\n</ImageData>\n</VTKFile>\n")
    path.write_text(out.getvalue())


def write_pvd(entries: list[tuple[float, str]], path: Path):
    root = ET.Element("VTKFile", type="Collection", version="0.1")
    collection = ET.SubElement(root, "Collection")
    for time, name in entries:
        ET.SubElement(collection, "DataSet", timestep=repr(float(time)), group="", part="0", file=name)
    ET.indent(root)
    ET.ElementTree(root).write(path, xml_declaration=True, encoding="utf-8")


# ------------------------------------------------------------------- view --


def choose(snapshots: list[tuple[int, Path]], wanted_steps: str) -> list[tuple[int, Path]]:
    """Snapshots named by a comma list of steps, "last", or "all"."""
    if wanted_steps == "all":
        return snapshots
    if not snapshots:
        return []
    wanted = []
    by_step = dict(snapshots)
    for item in wanted_steps.split(","):
        item = item.strip()
        if item == "last":
            wanted.append(snapshots[-1][0])
        elif item.isdigit() and int(item) in by_step:
            wanted.append(int(item))
        else:
            have = ", ".join(str(step) for step, _ in snapshots)
            raise ViewError(f"no snapshot out_{item} in the run; its snapshots are at steps {have}")
    return [(s, by_step[s]) for s in sorted(set(wanted))]


class Progress:
    """A progress bar over every stage, on standard error, drawn only on a terminal."""

    def __init__(self, total: int, quiet: bool):
        self.total, self.done, self.live = total, 0, (not quiet) and sys.stderr.isatty()

    def advance(self, what: str):
        self.done += 1
        if not self.live:
            return
        width = 30
        filled = width * self.done // max(1, self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} {what}\033[K")
        sys.stderr.flush()

    def close(self):
        if self.live:
            sys.stderr.write("\r\033[K")


class Cache:
    """Statistics of each snapshot, kept in the output folder while the snapshot is unchanged."""

    def __init__(self, path: Path):
        self.path = path
        try:
            self.entries = json.loads(path.read_text())
        except (OSError, ValueError):
            self.entries = {}

    @staticmethod
    def identity(snapshot: Path) -> list[int]:
        status = snapshot.stat()
        return [status.st_size, status.st_mtime_ns]

    def get(self, snapshot: Path) -> dict | None:
        entry = self.entries.get(snapshot.name)
        return entry["stats"] if entry and entry["identity"] == self.identity(snapshot) else None

    def put(self, snapshot: Path, stats: dict):
        self.entries[snapshot.name] = {"identity": self.identity(snapshot), "stats": stats}

    def save(self):
        self.path.write_text(json.dumps(self.entries))


def view(run: Path, out_dir: Path, wanted: str = "all", **settings) -> Rendered:
    """Renders everything for one run directory; returns the files written and the problems found."""
    options = Options(snapshots=wanted, **settings)
    if not run.exists():
        raise ViewError(f"{run}: no such directory")
    if not run.is_dir():
        raise ViewError(f"{run}: not a directory")
    input_file = options.input_file or parameter_file_of(run)
    grid = infer_grid(run, input_file)
    params = read_run_input(run, input_file) if input_file is not None else None
    examined = examine(run, grid, params, input_file)
    shown_in = Units.named(options.units, params)
    left_out = examined.unusable | (set() if options.force else examined.in_doubt)
    all_snapshots = numbered(run, SNAPSHOT)
    if not all_snapshots:
        raise ViewError(f"{run}: no snapshot files out_N")
    chosen = [(s, p) for s, p in choose(all_snapshots, options.snapshots) if p not in left_out]
    out_dir.mkdir(parents=True, exist_ok=True)
    if grid.box:
        return _view_box(run, out_dir, grid, chosen, all_snapshots, examined, left_out, input_file, options, shown_in)
    cache = Cache(out_dir / CACHE)
    jobs = options.jobs or os.cpu_count() or 1
    pool = Pool(min(jobs, max(1, len(chosen))))
    progress = Progress(2 * len(chosen) + 3, options.quiet)
    written: list[Path] = []
    try:
        with tempfile.TemporaryDirectory(dir=out_dir, prefix=".frames-") as scratch:
            stats = _prepare_stage(chosen, grid, out_dir, Path(scratch), cache, options, pool, progress)
            c_range = options.c_range or run_range(list(stats.values()))
            # A directional run's x is its growth axis, not a mirror plane.
            window = _window(chosen, grid, options, shown_in, not (params and "directional" in params))
            painted = _paint_stage(chosen, grid, window, c_range, out_dir, Path(scratch), options, pool, progress,
                                   shown_in, second_panel_of(model_of(run)[0]))
        pool.close()  # the workers' memory is given back before the animation's encoder starts
        cache.save()
        frames = [out_dir / f"{path.stem}.png" for _, path in chosen]
        written += frames + ([out_dir / f"{p.stem}.vti" for _, p in chosen] if options.vtk else [])
        if options.vtk:
            written.append(_write_collection(out_dir, grid))
        radii = [(step * (grid.dt if grid.dt is not None else 1.0), stats[p.name]["tip"]) for step, p in chosen]
        written += _plots(run, grid, out_dir, options, left_out, progress, radii, shown_in)
        directional = _directional(run, out_dir, written)
        if options.animation and len(frames) > 1:
            written += _animation(frames, painted, out_dir, cache, progress)
        progress.advance("done")
    finally:
        pool.close()
        progress.close()
    first_nan = next(((s, p) for s, p in chosen if stats[p.name]["not_finite"]), None)
    return _summarised(run, out_dir, input_file, examined, (chosen, all_snapshots, left_out), first_nan, shown_in,
                       written, directional)


def _directional(run: Path, out_dir: Path, written: list[Path]) -> str:
    """cells.png of a directional run (appended to `written`) and the summary's lines on it; nothing
    for another run, or for one whose front has not been measured (a run holding NaN)."""
    found = view_directional.directional_run(run)
    if found is None:
        return ""
    try:
        arrays = directional_runs.cell_history(found)
    except ToolError as e:
        return f"directional: the front was not measured: {e}\n"
    if not arrays:
        return ""
    view_directional.render_cells(found, arrays, out_dir / "cells.png")
    written.append(out_dir / "cells.png")
    return view_directional.summary_lines(found, arrays)


def _summarised(run: Path, out_dir: Path, input_file, examined, looked_at, first_nan, shown_in: Units,
                written: list[Path], extra: str = "") -> Rendered:
    """Writes summary.txt and gives what the run's rendering wrote and found. `looked_at` is the
    snapshots drawn, all of them and those left out; `first_nan` the first drawn that holds NaN."""
    chosen, all_snapshots, left_out = looked_at
    if chosen != [(s, p) for s, p in all_snapshots if p not in left_out]:
        first_nan = False  # only some snapshots were looked at: the summary searches them all
    summary = summarise(run, input_file, examined, first_nan)
    text = summary.text(shown_in) + extra
    (out_dir / "summary.txt").write_text(text)
    written.append(out_dir / "summary.txt")
    return Rendered(written, summary.problems, text)


def _view_box(run: Path, out_dir: Path, grid: Grid, chosen, all_snapshots, examined, left_out, input_file,
              options: Options, shown_in: Units) -> Rendered:
    """A box's pictures: for each snapshot its surface and its mirror-plane sections; the tip history; an
    animation of the surfaces; a ParaView collection of the run's own field files; the summary."""
    from . import view3d

    progress = Progress(2 * len(chosen) + 3, options.quiet)
    second = second_panel_of(model_of(run)[0])
    ranges, first_nan = [], None
    for step, path in chosen:  # the colour range over every snapshot first
        _, field = read_snapshot(path, grid)
        finite = field[np.isfinite(field)]
        if finite.size < field.size and first_nan is None:
            first_nan = (step, path)
        if finite.size:
            ranges.append((float(finite.min()), float(finite.max())))
        progress.advance(f"read {path.name}")
    c_range = options.c_range or ((min(r[0] for r in ranges), max(r[1] for r in ranges)) if ranges else (0.0, 1.0))
    written, frames = [], []
    for step, path in chosen:
        psi, field = read_snapshot(path, grid)
        time = f"t = {step * grid.dt:.6g}" if grid.dt is not None else f"step {step}"
        surface, sections = out_dir / f"{path.stem}_surface.png", out_dir / f"{path.stem}_sections.png"
        view3d.render_surface(np.nan_to_num(psi, nan=-1.0), grid, surface, f"{path.name}: the crystal, {time}",
                              options.dpi)
        view3d.render_sections(psi, field, grid, sections, f"{path.name}: mirror planes, {time}", second, c_range,
                               options.cmap, options.dpi)
        written += [surface, sections]
        frames.append(surface)
        progress.advance(f"drew {path.name}")
    written += _tip_plot(run, out_dir, None, shown_in, progress)
    if options.animation and len(frames) > 1:
        written += write_animation(frames, out_dir)
    if options.vtk:  # the run's field files open in ParaView as they are
        pvd = out_dir / "snapshots.pvd"
        write_pvd([(step * grid.dt if grid.dt is not None else float(step), os.path.relpath(p.resolve(), out_dir.resolve()))
                   for step, p in all_snapshots],
                  pvd)
        written.append(pvd)
    progress.advance("done")
    progress.close()
    return _summarised(run, out_dir, input_file, examined, (chosen, all_snapshots, left_out), first_nan, shown_in,
                       written)


def _prepare_stage(chosen, grid, out_dir, scratch, cache, options, pool, progress) -> dict[str, dict]:
    stats, jobs = {}, []
    for step, path in chosen:
        vti = out_dir / f"{path.stem}.vti"
        need_vti = options.vtk and not newer(vti, path)
        known = cache.get(path)
        if cached_stats_usable(known) and not need_vti:
            stats[path.name] = known
            progress.advance(f"known {path.name}")
            continue
        jobs.append({"path": str(path), "grid": grid, "vti": str(vti) if need_vti else None,
                     "npy": str(scratch / f"{path.stem}.npy")})
    for job, result in zip(jobs, pool.map(_prepare, jobs, progress, "reading")):
        stats[Path(job["path"]).name] = result
        cache.put(Path(job["path"]), result)
    return stats


def _window(chosen, grid: Grid, options: Options, shown_in: Units, mirror_x: bool = True) -> Window:
    region = options.region
    if region is not None:
        region = tuple(v / shown_in.per_w for v in region)
    if options.crop and chosen:
        psi, _ = read_snapshot(chosen[-1][1], grid)
        region = crop_region(psi, grid, options.quadrant)
    return make_window(grid, options.quadrant, region, mirror_x)


def _paint_stage(chosen, grid, window, c_range, out_dir, scratch, options, pool, progress, shown_in,
                 second_panel) -> list[Path]:
    painter_args = (grid, window, options.cmap, c_range, options.dpi, shown_in, second_panel)
    settings = PaintSettings.of(*painter_args).stamp()
    jobs = []
    for step, path in chosen:
        png = out_dir / f"{path.stem}.png"
        if newer(png, path) and png_stamp(png) == settings:
            progress.advance(f"up to date {png.name}")
            continue
        time = step * grid.dt if grid.dt is not None else float(step)
        title = f"{path.name}: step {step}" + (f", t = {time:.6g}" if grid.dt is not None else "")
        jobs.append({"path": str(path), "png": str(png), "npy": str(scratch / f"{path.stem}.npy"), "title": title,
                     "painter_args": painter_args, "settings_key": settings})
    pool.map(_paint, jobs, progress, "drawing")
    return [Path(job["png"]) for job in jobs]


def _write_collection(out_dir: Path, grid: Grid) -> Path:
    # Every .vti in the folder, also those of an earlier render of other
    # snapshots, so that the collection never forgets a file that is there.
    steps = sorted(step for step, _ in numbered(out_dir, VTI))
    pvd = out_dir / "snapshots.pvd"
    write_pvd([(step * grid.dt if grid.dt is not None else float(step), f"out_{step}.vti") for step in steps], pvd)
    return pvd


def _tip_plot(run: Path, out_dir: Path, radii: list | None, shown_in: Units, progress) -> list[Path]:
    """tip.png from the run's history, if it has one."""
    written = []
    history = run / "Int_position"
    if history.exists():
        t, x = read_history(history)
        if len(t):
            render_tip(t, x, out_dir / "tip.png", radii, shown_in)
            written.append(out_dir / "tip.png")
    progress.advance("tip history")
    return written


def _plots(run: Path, grid: Grid, out_dir: Path, options: Options, left_out: set[Path], progress,
           radii: list, shown_in: Units) -> list[Path]:
    written = _tip_plot(run, out_dir, radii, shown_in, progress)
    snapshots = [(s, p) for s, p in numbered(run, SNAPSHOT) if p not in left_out]
    if snapshots:
        psi, c = read_snapshot(snapshots[-1][1], grid)
        tip = tip_measure.measure(psi, c, grid.dx) if np.isfinite(psi).all() else None
        if tip is not None:
            render_branches(psi, grid.dx, tip, out_dir / "branches.png", snapshots[-1][1].name, shown_in)
            written.append(out_dir / "branches.png")
    profiles = [(s, p) for s, p in numbered(run, PROFILE) if p not in left_out]
    if profiles:
        render_profiles(profiles, grid, out_dir / "profiles.png", options.cmap, shown_in)
        written.append(out_dir / "profiles.png")
    progress.advance("profiles")
    return written


def _animation(frames: list[Path], painted: list[Path], out_dir: Path, cache: Cache, progress) -> list[Path]:
    names = [f.name for f in frames]
    products = [out_dir / "growth.gif"] + ([out_dir / "growth.mp4"] if shutil.which("ffmpeg") else [])
    up_to_date = (not painted and cache.entries.get("animation") == names
                  and all(p.exists() and all(newer(p, f) for f in frames) for p in products))
    progress.advance("animation")
    if up_to_date:
        return products
    written = write_animation(frames, out_dir)
    cache.entries["animation"] = names
    cache.save()
    return written


# ------------------------------------------------------------------- main --


def parse_region(text: str) -> tuple[float, float, float, float]:
    try:
        xs, ys = text.split(",")
        x0, x1 = (float(v) for v in xs.split(":"))
        y0, y1 = (float(v) for v in ys.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes X0:X1,Y0:Y1, not {text!r}") from None
    if not (x0 < x1 and y0 < y1):
        raise argparse.ArgumentTypeError(f"wants X0 < X1 and Y0 < Y1, not {text!r}")
    return x0, x1, y0, y1


def parse_clim(text: str) -> tuple[float, float]:
    try:
        low, high = (float(v) for v in text.split(":"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"takes LOW:HIGH, not {text!r}") from None
    if not low < high:
        raise argparse.ArgumentTypeError(f"LOW must be below HIGH, not {text!r}")
    return low, high


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="dendrite-view",
        description="Render the snapshots, profiles and tip history of a dendrite run directory as pictures, "
        "plots, an animation and ParaView (.vti/.pvd) files, and summarise the run (summary.txt).",
        epilog=f"Exit status: 0 when all is well; 1 when nothing could be rendered; {EXIT_PROBLEMS} when the run "
        "or its files have problems (NaN or infinite values, no tip crossing, files older than the parameter file or "
        "beyond its tmax, files whose size does not fit nx and ny), which are named on standard error; --force "
        "draws the files in doubt as well and exits 0.")
    p.add_argument("run", type=Path, help="the run directory (holding out_N, centre_conc_N, Int_position)")
    p.add_argument("-o", "--out", type=Path, help="output folder (default: RUN/view)")
    p.add_argument("-s", "--snapshots", default="all",
                   help='snapshots to render: "all" (default), "last", or steps such as "0,2000,last"')
    p.add_argument("--summary", action="store_true", help="print the run summary alone, and render nothing")
    p.add_argument("--cmap", default="viridis", help="matplotlib colour map (default: viridis)")
    p.add_argument("--input", type=Path, help="the run's parameter file, if not RUN/input")
    p.add_argument("--clim", type=parse_clim, help="the colour range of c, as LOW:HIGH (default: the range over "
                   "the snapshots)")
    p.add_argument("--region", type=parse_region, help="draw only X0:X1,Y0:Y1 (in the unit of --units)")
    p.add_argument("--units", choices=("W", "d0"), default="W",
                   help="shown_in in the pictures in interface widths W (default) or in d0; time is in tau0")
    p.add_argument("--crop", action="store_true", help="draw only the crystal of the last snapshot, with a margin")
    p.add_argument("--quadrant", action="store_true", help="draw the computed quadrant, not the mirrored crystal")
    p.add_argument("--dpi", type=int, default=100, help="pixels per inch of the pictures (default: 100)")
    p.add_argument("-j", "--jobs", type=int, default=0, help="processes drawing at once (default: one per core)")
    p.add_argument("--force", action="store_true", help="draw files in doubt too, and exit 0 despite problems")
    p.add_argument("--no-animation", action="store_true", help="skip the GIF/MP4 animation")
    p.add_argument("--no-vtk", action="store_true", help="skip the ParaView files")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar, summary or list of files")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.input is not None and not args.input.is_file():
        print(f"dendrite-view: {args.input}: no such parameter file", file=sys.stderr)
        return 1
    if args.dpi < 10:
        print(f"dendrite-view: --dpi {args.dpi}: too small to draw anything", file=sys.stderr)
        return 1
    try:
        if args.summary:
            if not args.run.is_dir():
                raise ViewError(f"{args.run}: no such directory")
            summary = summarise(args.run, args.input)
            text, problems = summary.text(Units.named(args.units, summary.params)), summary.problems
            print(text, end="")
        else:
            import matplotlib

            if args.cmap not in matplotlib.colormaps:
                raise ViewError(f"unknown colour map {args.cmap!r}")
            out = args.out or args.run / "view"
            rendered = view(args.run, out, args.snapshots, cmap=args.cmap, input_file=args.input,
                            animation=not args.no_animation, vtk=not args.no_vtk, quiet=args.quiet,
                            c_range=args.clim, force=args.force, region=args.region, crop=args.crop,
                            quadrant=args.quadrant, dpi=args.dpi, jobs=args.jobs, units=args.units)
            problems = rendered.problems
            if not args.quiet:
                print(rendered.summary, end="")
                print(f"dendrite-view: wrote {len(rendered.written)} files to {out}")
    except (ViewError, OSError) as e:
        print(f"dendrite-view: {e}", file=sys.stderr)
        return 1
    except ModuleNotFoundError as missing:
        print(f"dendrite-view: the Python package {missing.name} is missing; tools/install-deps installs it",
              file=sys.stderr)
        return 1
    for problem in problems:
        print(f"dendrite-view: {problem}", file=sys.stderr)
    return EXIT_PROBLEMS if problems and not args.force else 0

