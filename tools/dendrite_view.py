"""Pictures, plots, an animation and ParaView files from a dendrite run directory.

A run directory holds the snapshots "out_N" (psi and c of every interior cell,
i outer and j inner), the profiles "centre_conc_N" (x and c along the x axis)
and the tip history "Int_position" (time and tip position per step). The run
holds one quadrant of a crystal symmetric about both axes; pictures show the
whole crystal by mirroring it about x = 0 and y = 0.
"""

from __future__ import annotations

import argparse
import io
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

try:
    import numpy as np
except ModuleNotFoundError as missing:  # a clear word instead of a traceback
    sys.exit(f"dendrite-view: the Python package {missing.name} is missing; tools/install-deps installs it")

LINE_BYTES = 48  # two E23.16 fields, a blank between them, a line feed
SNAPSHOT = re.compile(r"out_(\d+)")
PROFILE = re.compile(r"centre_conc_(\d+)")
VTI = re.compile(r"out_(\d+)\.vti")


class ViewError(Exception):
    """A file of the run that cannot be used; the message names it."""


@dataclass
class Grid:
    nx: int
    ny: int
    dx: float
    dt: float | None  # time step, when the run's files tell it


# ----------------------------------------------------------------- reading --


def read_pairs(path: Path) -> np.ndarray:
    """The value pairs of a snapshot or profile file as an (n, 2) array."""
    data = path.read_bytes()
    if len(data) % LINE_BYTES:
        raise ViewError(f"{path}: not a snapshot or profile file (its size is not a whole number of 48-byte lines)")
    n = len(data) // LINE_BYTES
    if n == 0:
        return np.empty((0, 2))
    rows = np.frombuffer(data, dtype=[("a", "S23"), ("gap", "S1"), ("b", "S23"), ("end", "S1")])
    if np.any(rows["end"] != b"\n") or np.any(rows["gap"] != b" "):
        raise ViewError(f"{path}: not a snapshot or profile file (unexpected line layout)")
    out = np.empty((n, 2))
    for col, name in enumerate(("a", "b")):
        field = rows[name]
        try:
            out[:, col] = field.astype(np.float64)
        except ValueError:
            out[:, col] = [_parse_exponent_field(v, path) for v in field]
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
    raise ViewError(f"{path}: not a number: {text!r}")


def read_history(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """Times and tip positions of the complete lines of "Int_position"."""
    text = path.read_text(encoding="ascii", errors="replace")
    lines = text.split("\n")[:-1]  # a last line without its line feed is still being written
    t, x = np.empty(len(lines)), np.empty(len(lines))
    for k, line in enumerate(lines):
        fields = line.split()
        try:
            t[k], x[k] = (float(f.replace("+Inf", "inf")) for f in fields)
        except ValueError:
            raise ViewError(f"{path}: line {k + 1} is not a time and a position: {line!r}") from None
    return t, x


def find_program() -> str | None:
    """The dendrite program: $DENDRITE_EXE, else this checkout's build, else one on the PATH."""
    if os.environ.get("DENDRITE_EXE"):
        return os.environ["DENDRITE_EXE"]
    built = Path(__file__).resolve().parents[1] / "build" / "release" / "dendrite"
    if built.is_file() and os.access(built, os.X_OK):
        return str(built)
    return shutil.which("dendrite")


def read_input(path: Path) -> dict[str, float]:
    """The eleven values of a parameter file, read and checked by the program itself.

    `dendrite --print-parameters` reads the file exactly as a run would, so the
    viewer accepts the same files as the program and reads the same values.
    """
    program = find_program()
    if program is None:
        raise ViewError(f"{path}: cannot read it without the dendrite program (build it, or set DENDRITE_EXE)")
    try:
        text = path.read_bytes()
    except OSError as e:
        raise ViewError(f"{path}: {e.strerror}") from None
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "input").write_bytes(text)
        done = subprocess.run([program, "--print-parameters"], cwd=tmp, capture_output=True, text=True)
    if done.returncode != 0:
        reason = done.stderr.strip().removeprefix("dendrite: ").removeprefix("input: ")
        raise ViewError(f"{path}: {reason}")
    words = {"NaN": float("nan"), "Inf": float("inf"), "-Inf": float("-inf")}
    return {name: words.get(value, value) for name, value in json.loads(done.stdout).items()}


def numbered(run: Path, pattern: re.Pattern) -> list[tuple[int, Path]]:
    found = [(int(m.group(1)), p) for p in run.iterdir() if (m := pattern.fullmatch(p.name))]
    return sorted(found)


def infer_grid(run: Path, input_file: Path | None) -> Grid:
    """Grid size, spacing and time step from the run's own files."""
    dt = None
    history = run / "Int_position"
    if history.exists():
        t, _ = read_history(history)
        if len(t) >= 2:
            dt = float(t[1] - t[0])
    if input_file is None and (run / "input").exists() and find_program() is not None:
        input_file = run / "input"
    if input_file is not None:
        p = read_input(input_file)
        return Grid(p["nx"], p["ny"], p["dx"], p["dt"])
    profiles = numbered(run, PROFILE)
    snapshots = numbered(run, SNAPSHOT)
    if not snapshots:
        raise ViewError(f"{run}: no snapshot files out_N")
    cells = snapshots[0][1].stat().st_size // LINE_BYTES
    if profiles:
        xs = read_pairs(profiles[0][1])[:, 0]
        nx = len(xs)
        dx = float(xs[1] - xs[0]) if nx > 1 else 1.0
    else:
        nx = int(round(cells ** 0.5))
        if nx * nx != cells:
            raise ViewError(f"{run}: cannot tell the grid size without a profile file or the run's input")
        dx = 1.0
    if nx == 0 or cells % nx:
        raise ViewError(f"{snapshots[0][1]}: {cells} lines do not fill rows of {nx} cells")
    return Grid(nx, cells // nx, dx, dt)


def read_snapshot(path: Path, grid: Grid) -> tuple[np.ndarray, np.ndarray]:
    """psi and c of a snapshot as arrays indexed [i, j] (x first)."""
    pairs = read_pairs(path)
    if len(pairs) != grid.nx * grid.ny:
        raise ViewError(f"{path}: {len(pairs)} lines, expected {grid.nx} x {grid.ny}")
    return pairs[:, 0].reshape(grid.nx, grid.ny), pairs[:, 1].reshape(grid.nx, grid.ny)


# ---------------------------------------------------------------- analysis --


def mirror(quadrant: np.ndarray) -> np.ndarray:
    """The whole crystal from the quadrant [i, j], i, j >= 0 on the symmetry axes."""
    half = np.concatenate([quadrant[:0:-1], quadrant], axis=0)
    return np.concatenate([half[:, :0:-1], half], axis=1)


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


LATE_FRACTION = 10  # the late-time speed is fitted over the last tenth of the history


def steady_speed(t: np.ndarray, x: np.ndarray) -> float:
    """Mean tip speed over the last tenth of the run: a straight-line fit."""
    ok = np.isfinite(x) & np.isfinite(t)
    t, x = t[ok], x[ok]
    if len(t) < 2:
        return float("nan")
    tail = max(2, len(t) // LATE_FRACTION)
    slope, _ = np.polyfit(t[-tail:], x[-tail:], 1)
    return float(slope)


# --------------------------------------------------------------- rendering --


def _pyplot():
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


NOT_FINITE_COLOUR = "magenta"


def concentration_range(snapshots: list[tuple[int, Path]], grid: Grid) -> tuple[float, float]:
    """The range of the finite values of c over a set of snapshots: one colour scale for the whole run."""
    finite = [c[np.isfinite(c)] for c in (read_snapshot(path, grid)[1] for _, path in snapshots)]
    return concentration_range_of(np.concatenate(finite) if finite else np.empty(0))


def render_snapshot(psi: np.ndarray, c: np.ndarray, grid: Grid, title: str, path: Path, cmap: str, dpi: int = 100,
                    c_range: tuple[float, float] | None = None):
    """psi on [-1, 1] and c on c_range (the run's range), cells that are not finite in magenta."""
    plt = _pyplot()
    full_psi, full_c = mirror(psi), mirror(c)
    not_finite = int(np.count_nonzero(~np.isfinite(psi)) + np.count_nonzero(~np.isfinite(c)))
    if not_finite:
        title += f" ({not_finite} cells not finite, drawn in {NOT_FINITE_COLOUR})"
    colour_map = plt.get_cmap(cmap).copy()
    colour_map.set_bad(NOT_FINITE_COLOUR)
    limits = {"psi": (-1.0, 1.0), "c": c_range or concentration_range_of(c)}
    reach_x, reach_y = (grid.nx - 1) * grid.dx, (grid.ny - 1) * grid.dx
    extent = (-reach_x - grid.dx / 2, reach_x + grid.dx / 2, -reach_y - grid.dx / 2, reach_y + grid.dx / 2)
    xs = np.linspace(-reach_x, reach_x, full_psi.shape[0])
    ys = np.linspace(-reach_y, reach_y, full_psi.shape[1])
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.4), dpi=dpi, constrained_layout=True)
    for ax, field, label, key in ((axes[0], full_psi, "phase field ψ", "psi"), (axes[1], full_c, "concentration c", "c")):
        shown = np.ma.masked_invalid(field.T)
        image = ax.imshow(shown, origin="lower", extent=extent, cmap=colour_map, interpolation="nearest",
                          vmin=limits[key][0], vmax=limits[key][1])
        if np.any(np.isfinite(full_psi)) and np.nanmin(full_psi) < 0 < np.nanmax(full_psi):
            ax.contour(xs, ys, full_psi.T, levels=[0.0], colors="white", linewidths=0.8)
        ax.set_title(label)
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        fig.colorbar(image, ax=ax, shrink=0.85)
    fig.suptitle(title)
    fig.savefig(path)
    plt.close(fig)


def concentration_range_of(c: np.ndarray) -> tuple[float, float]:
    """The range of the finite values, widened to a small band for a constant field."""
    finite = c[np.isfinite(c)]
    if not finite.size:
        return 0.0, 1.0
    lo, hi = float(finite.min()), float(finite.max())
    if hi - lo <= 1e-9 * max(1.0, abs(lo)):
        pad = max(1e-6, 1e-3 * abs(lo))
        return lo - pad, hi + pad
    return lo, hi


def render_tip(t: np.ndarray, x: np.ndarray, path: Path):
    plt = _pyplot()
    speed = tip_speed(t, x)
    ok = np.isfinite(x)
    v = steady_speed(t, x)
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(8, 7), sharex=True, constrained_layout=True)
    ax1.plot(t[ok], x[ok], color="tab:blue")
    ax1.set_ylabel("tip position x")
    ax1.set_title("Tip of the arm along the x axis")
    if not np.any(ok):
        ax1.text(0.5, 0.5, "no interface crossing on the x axis yet", transform=ax1.transAxes, ha="center")
    late = t[ok][-max(2, int(np.count_nonzero(ok)) // LATE_FRACTION):] if np.any(ok) else t[:0]
    window = f" (line fitted over t = {late[0]:.6g} to {late[-1]:.6g}, the last tenth)" if len(late) else ""
    ax2.plot(t[ok], speed, color="tab:red", label=f"smoothed speed; late-time speed {v:.5g}{window}")
    ax2.set_xlabel("time")
    ax2.set_ylabel("tip speed")
    ax2.legend(loc="upper right")
    fig.savefig(path)
    plt.close(fig)


def render_profiles(profiles: list[tuple[int, Path]], grid: Grid, path: Path, cmap: str):
    plt = _pyplot()
    fig, ax = plt.subplots(figsize=(8, 5), constrained_layout=True)
    # Coloured by time, with a colour bar: a legend entry per profile does not
    # scale past a dozen profiles.
    times = [step * grid.dt if grid.dt else float(step) for step, _ in profiles]
    norm = plt.Normalize(min(times, default=0.0), max(max(times, default=1.0), min(times, default=0.0) + 1e-12))
    colour_map = plt.get_cmap(cmap)
    for (step, file), time in zip(profiles, times):
        pairs = read_pairs(file)
        ax.plot(pairs[:, 0], pairs[:, 1], color=colour_map(norm(time)), linewidth=1)
    ax.set_xlabel("x")
    ax.set_ylabel("concentration c along the x axis")
    ax.set_title(f"Concentration profiles ({len(profiles)})")
    if profiles:
        bar = fig.colorbar(plt.cm.ScalarMappable(norm=norm, cmap=colour_map), ax=ax)
        bar.set_label("time" if grid.dt else "step")
    fig.savefig(path)
    plt.close(fig)


def write_animation(frames: list[Path], out_dir: Path, fps: int = 4) -> list[Path]:
    """A GIF of the frames, and an MP4 where ffmpeg is installed."""
    from PIL import Image

    written = []
    if not frames:
        return written
    images = [Image.open(f).convert("P", palette=Image.Palette.ADAPTIVE) for f in frames]
    gif = out_dir / "growth.gif"
    images[0].save(gif, save_all=True, append_images=images[1:], duration=1000 // fps, loop=0)
    written.append(gif)
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg:
        mp4 = out_dir / "growth.mp4"
        with tempfile.TemporaryDirectory() as tmp:
            for k, f in enumerate(frames):
                os.symlink(f.resolve(), Path(tmp) / f"frame_{k:05d}.png")
            subprocess.run(
                [ffmpeg, "-loglevel", "error", "-y", "-framerate", str(fps), "-i", str(Path(tmp) / "frame_%05d.png"),
                 "-vf", "pad=ceil(iw/2)*2:ceil(ih/2)*2", "-pix_fmt", "yuv420p", str(mp4)],
                check=True)
        written.append(mp4)
    return written


# --------------------------------------------------------------- ParaView --


def write_vti(psi: np.ndarray, c: np.ndarray, grid: Grid, path: Path):
    """ImageData of the quadrant: point data psi and c, cell (i, j) at
    ((i - 1) dx, (j - 1) dx)."""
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
    for name, field in (("psi", psi), ("c", c)):
        array = numpy_to_vtk(np.ascontiguousarray(field.T).ravel(), deep=True)
        array.SetName(name)
        image.GetPointData().AddArray(array)
    image.GetPointData().SetActiveScalars("psi")
    writer = vtkXMLImageDataWriter()
    writer.SetFileName(str(path))
    writer.SetInputData(image)
    if writer.Write() != 1:
        raise ViewError(f"{path}: cannot write")


def _write_vti_xml(psi: np.ndarray, c: np.ndarray, grid: Grid, path: Path):
    """The same file by hand, in VTK's documented XML format with ASCII data."""
    extent = f"0 {grid.nx - 1} 0 {grid.ny - 1} 0 0"
    out = io.StringIO()
    out.write('<?xml version="1.0"?>\n<VTKFile type="ImageData" version="1.0" byte_order="LittleEndian">\n')
    out.write(f'<ImageData WholeExtent="{extent}" Origin="0 0 0" Spacing="{grid.dx!r} {grid.dx!r} 1">\n')
    out.write(f'<Piece Extent="{extent}">\n<PointData Scalars="psi">\n')
    for name, field in (("psi", psi), ("c", c)):
        out.write(f'<DataArray type="Float64" Name="{name}" format="ascii">\n')
        out.write(" ".join(repr(float(v)) for v in field.T.ravel()))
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


# ------------------------------------------------------------------- main --


def choose(snapshots: list[tuple[int, Path]], wanted_steps: str) -> list[tuple[int, Path]]:
    """Snapshots named by a comma list of steps, "last", or "all"."""
    if wanted_steps == "all":
        return snapshots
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
    """A progress bar on standard error, drawn only on a terminal."""

    def __init__(self, total: int, quiet: bool):
        self.total, self.live = total, (not quiet) and sys.stderr.isatty()

    def show(self, done: int, what: str):
        if not self.live:
            return
        width = 30
        filled = width * done // max(1, self.total)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {done}/{self.total} {what}\033[K")
        sys.stderr.flush()

    def close(self):
        if self.live:
            sys.stderr.write("\r\033[K")


def view(run: Path, out_dir: Path, snapshots_spec: str = "all", cmap: str = "viridis", input_file: Path | None = None,
         animation: bool = True, vtk: bool = True, quiet: bool = False,
         c_range: tuple[float, float] | None = None) -> list[Path]:
    """Renders everything for one run directory; returns the files written."""
    if not run.exists():
        raise ViewError(f"{run}: no such directory")
    if not run.is_dir():
        raise ViewError(f"{run}: not a directory")
    grid = infer_grid(run, input_file)
    all_snapshots = numbered(run, SNAPSHOT)
    if not all_snapshots:
        raise ViewError(f"{run}: no snapshot files out_N")
    chosen = choose(all_snapshots, snapshots_spec)
    if c_range is None:
        c_range = concentration_range(chosen, grid)
    out_dir.mkdir(parents=True, exist_ok=True)
    written: list[Path] = []

    progress = Progress(len(chosen), quiet)
    frames, collection = [], []
    for k, (step, file) in enumerate(chosen):
        progress.show(k, file.name)
        psi, c = read_snapshot(file, grid)
        time = step * grid.dt if grid.dt is not None else float(step)
        title = f"{file.name}: step {step}" + (f", t = {time:.6g}" if grid.dt is not None else "")
        png = out_dir / f"{file.name}.png"
        render_snapshot(psi, c, grid, title, png, cmap, c_range=c_range)
        frames.append(png)
        if vtk:
            vti = out_dir / f"{file.name}.vti"
            write_vti(psi, c, grid, vti)
            collection.append(step)
            written.append(vti)
    progress.show(len(chosen), "done")
    progress.close()
    written += frames
    if vtk:
        # Every .vti in the folder, also those of an earlier render of other
        # snapshots, so that the collection never forgets a file that is there.
        steps = sorted({step for step, _ in numbered(out_dir, VTI)} | set(collection))
        write_pvd([(step * grid.dt if grid.dt is not None else float(step), f"out_{step}.vti") for step in steps],
                  out_dir / "snapshots.pvd")
        written.append(out_dir / "snapshots.pvd")

    history = run / "Int_position"
    if history.exists():
        t, x = read_history(history)
        if len(t):
            render_tip(t, x, out_dir / "tip.png")
            written.append(out_dir / "tip.png")
    profiles = numbered(run, PROFILE)
    if profiles:
        render_profiles(profiles, grid, out_dir / "profiles.png", cmap)
        written.append(out_dir / "profiles.png")
    if animation and len(frames) > 1:
        written += write_animation(frames, out_dir)
    return written


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(
        prog="dendrite-view",
        description="Render the snapshots, profiles and tip history of a dendrite run directory as pictures, "
        "plots, an animation and ParaView (.vti/.pvd) files.")
    parser.add_argument("run", type=Path, help="the run directory (holding out_N, centre_conc_N, Int_position)")
    parser.add_argument("-o", "--out", type=Path, help="output folder (default: RUN/view)")
    parser.add_argument("-s", "--snapshots", default="all",
                        help='snapshots to render: "all" (default), "last", or steps such as "0,2000,last"')
    parser.add_argument("--cmap", default="viridis", help="matplotlib colour map (default: viridis)")
    parser.add_argument("--input", type=Path, help="the run's parameter file, if not RUN/input")
    parser.add_argument("--clim", help="the colour range of c, as LOW:HIGH (default: the range over the snapshots)")
    parser.add_argument("--no-animation", action="store_true", help="skip the GIF/MP4 animation")
    parser.add_argument("--no-vtk", action="store_true", help="skip the ParaView files")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no list of files")
    args = parser.parse_args(argv)
    c_range = None
    if args.clim:
        try:
            low, high = (float(v) for v in args.clim.split(":"))
        except ValueError:
            parser.error(f"--clim takes LOW:HIGH, not {args.clim!r}")
        if not low < high:
            parser.error(f"--clim: LOW must be below HIGH, not {args.clim!r}")
        c_range = (low, high)
    if args.input is not None and not args.input.is_file():
        print(f"dendrite-view: {args.input}: no such parameter file", file=sys.stderr)
        return 1
    try:
        import matplotlib  # noqa: F401

        if args.cmap not in matplotlib.colormaps:
            raise ViewError(f"unknown colour map {args.cmap!r}")
        written = view(args.run, args.out or args.run / "view", args.snapshots, args.cmap, args.input,
                       not args.no_animation, not args.no_vtk, args.quiet, c_range)
    except (ViewError, OSError) as e:
        print(f"dendrite-view: {e}", file=sys.stderr)
        return 1
    except ModuleNotFoundError as missing:
        print(f"dendrite-view: the Python package {missing.name} is missing; tools/install-deps installs it",
              file=sys.stderr)
        return 1
    if not args.quiet:
        print(f"dendrite-view: wrote {len(written)} files to {args.out or args.run / 'view'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
