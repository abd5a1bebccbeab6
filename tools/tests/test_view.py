"""dendrite-view on a small run made by the real program."""

import os
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from dendrite_tools import program
from dendrite_tools import run_dir as rd
from dendrite_tools import view as dv

EXE = os.environ.get("DENDRITE_EXE", str(Path(__file__).resolve().parents[2] / "build/release/dendrite"))
NX, NY, DX, DT = 24, 20, 0.8, 0.05


@pytest.fixture(scope="module")
def run_dir(tmp_path_factory):
    run = tmp_path_factory.mktemp("run")
    (run / "input").write_text(f"{DX}\n{DT}\n20\n40\n{NX}\n{NY}\n3.0\n0.55\n0.02\n5\n0.15\n")
    subprocess.run([EXE], cwd=run, check=True, stdout=subprocess.DEVNULL)
    return run


@pytest.fixture(scope="module")
def rendered(run_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("view")
    rendered = dv.view(run_dir, out, quiet=True)
    assert rendered.problems == []
    return out, rendered.written


def test_renders_every_product(rendered):
    out, written = rendered
    names = {p.name for p in written}
    for step in (0, 20, 40):
        assert f"out_{step}.png" in names and f"out_{step}.vti" in names
    assert {"tip.png", "profiles.png", "snapshots.pvd", "growth.gif"} <= names
    for p in written:
        assert p.exists() and p.stat().st_size > 0
    with Image.open(out / "out_40.png") as im:
        width, height = im.size
        assert 1000 <= width <= 1400 and 0.35 < height / width < 0.5  # two panels side by side
    with Image.open(out / "tip.png") as im:
        assert im.size == (800, 1000)  # position, speed and, measured on the snapshots, the tip's radius
    with Image.open(out / "growth.gif") as im:
        assert im.n_frames == 3


def test_mirrored_crystal_is_symmetric_about_both_axes(run_dir):
    grid = rd.infer_grid(run_dir, None)
    psi, _ = rd.read_snapshot(run_dir / "out_40", grid)
    full = rd.mirror(psi)
    assert full.shape == (2 * NX - 1, 2 * NY - 1)
    np.testing.assert_array_equal(full, full[::-1, :])
    np.testing.assert_array_equal(full, full[:, ::-1])
    assert full[NX - 1, NY - 1] == psi[0, 0]
    assert full[NX - 1 + 5, NY - 1 + 3] == psi[5, 3]


def test_snapshot_values_are_read_exactly(run_dir):
    grid = rd.infer_grid(run_dir, None)
    psi, c = rd.read_snapshot(run_dir / "out_20", grid)
    lines = (run_dir / "out_20").read_text().splitlines()
    i, j = 3, 7  # line k = (i) * NY + j for zero-based i, j
    a, b = lines[i * NY + j].split()
    assert psi[i, j] == float(a) and c[i, j] == float(b)


def test_vti_files_read_back_with_vtk(rendered, run_dir):
    from vtkmodules.util.numpy_support import vtk_to_numpy
    from vtkmodules.vtkIOXML import vtkXMLImageDataReader

    out, _ = rendered
    grid = rd.infer_grid(run_dir, None)
    psi, c = rd.read_snapshot(run_dir / "out_40", grid)
    for path in (out / "out_40.vti", _hand_written_vti(out, psi, c, grid)):
        reader = vtkXMLImageDataReader()
        reader.SetFileName(str(path))
        reader.Update()
        image = reader.GetOutput()
        assert image.GetDimensions() == (NX, NY, 1)
        assert image.GetSpacing() == pytest.approx((DX, DX, 1.0))
        assert image.GetOrigin() == (0.0, 0.0, 0.0)
        data = image.GetPointData()
        np.testing.assert_array_equal(vtk_to_numpy(data.GetArray("psi")).reshape(NY, NX).T, psi)
        np.testing.assert_array_equal(vtk_to_numpy(data.GetArray("c")).reshape(NY, NX).T, c)


def _hand_written_vti(out, psi, c, grid):
    path = out / "hand.vti"
    dv._write_vti_xml(psi, c, grid, path)
    return path


def test_pvd_lists_every_snapshot_with_its_time(rendered):
    out, _ = rendered
    sets = ET.parse(out / "snapshots.pvd").getroot().findall("./Collection/DataSet")
    assert [(float(s.get("timestep")), s.get("file")) for s in sets] == [
        (0.0, "out_0.vti"), (20 * DT, "out_20.vti"), (40 * DT, "out_40.vti")]


def test_pvd_keeps_the_files_of_an_earlier_render(run_dir, tmp_path):
    out = tmp_path / "view"
    dv.view(run_dir, out, quiet=True, animation=False)
    dv.view(run_dir, out, wanted="last", quiet=True, animation=False)
    sets = ET.parse(out / "snapshots.pvd").getroot().findall("./Collection/DataSet")
    assert [s.get("file") for s in sets] == ["out_0.vti", "out_20.vti", "out_40.vti"]


def test_tip_speed_of_a_constant_speed_history(tmp_path):
    t = np.arange(0, 50, 0.05)
    x = 3.0 + 0.25 * t
    x[:3] = np.nan  # no crossing yet in the first steps
    (tmp_path / "Int_position").write_text("".join(f" {a!r} {b!r}\n" for a, b in zip(t, x)).replace("nan", "NaN"))
    tt, xx = rd.read_history(tmp_path / "Int_position")
    np.testing.assert_allclose(rd.tip_speed(tt, xx), 0.25, rtol=1e-9)
    assert rd.steady_speed(tt, xx) == pytest.approx(0.25, rel=1e-12)


@pytest.mark.parametrize("history, growth", [
    (lambda t: 3.0 + 0.25 * t, "settled"),              # constant speed
    (lambda t: 3.0 + 0.25 * t - 0.5 * np.log1p(t), "settled"),  # slowing by 0.2 % over the last tenth
    (lambda t: np.sqrt(t), "still transient"),          # diffusive growth: 5 % slower over the last tenth
    (lambda t: 3.0 + 0.25 * t + 0.0005 * t**2, "still transient"),  # speeding up by 4 %
])
def test_the_summary_tells_settled_growth_from_transient(history, growth):
    t = np.arange(1, 1001) * 1.0
    fit = rd.late_time_fit(t, history(t))
    assert fit.growth_text().startswith(growth + ":"), fit.growth_text()
    assert fit.settled == (growth == "settled")
    few = rd.late_time_fit(t[:30], history(t[:30]))  # three points in the window: no halves to compare
    assert few.growth_text().startswith("not known") and not few.settled


def test_grid_is_inferred_without_the_input_file(run_dir, tmp_path):
    copy = tmp_path / "run"
    shutil.copytree(run_dir, copy)
    (copy / "input").unlink()
    grid = rd.infer_grid(copy, None)
    assert (grid.nx, grid.ny) == (NX, NY)
    assert grid.dx == pytest.approx(DX) and grid.dt == pytest.approx(DT)


def test_run_in_progress_uses_complete_files(run_dir, tmp_path):
    copy = tmp_path / "run"
    shutil.copytree(run_dir, copy)
    (copy / ".out_60.partial").write_text("half a snap")
    with open(copy / "Int_position", "a") as f:
        f.write(" 2.0 3.")  # a line still being written
    rendered = dv.view(copy, tmp_path / "view", "last", quiet=True, animation=False)
    assert (tmp_path / "view" / "out_40.png") in rendered.written


def test_exponents_beyond_99_and_non_finite_fields(tmp_path):
    path = tmp_path / "out_1"
    path.write_text(" 0.1000000000000000+101 -0.1000000000000000-100\n"
                    "                    NaN" + " " + "                   +Inf\n")
    pairs = rd.read_pairs(path)
    assert pairs[0, 0] == 1e100 and pairs[0, 1] == -1e-101
    assert np.isnan(pairs[1, 0]) and pairs[1, 1] == np.inf


@pytest.mark.parametrize("damage", ["truncate", "garble"])
def test_damaged_file_gives_a_one_line_error(run_dir, tmp_path, damage):
    copy = tmp_path / "run"
    shutil.copytree(run_dir, copy)
    snap = copy / "out_20"
    data = snap.read_bytes()
    snap.write_bytes(data[:-10] if damage == "truncate" else data[:48] + b"x" * 47 + b"\n" + data[96:])
    result = view_command(copy, "-q")
    # A file cut short does not fit the grid and is left out; one that fits but
    # holds no numbers stops the render.
    assert result.returncode == (dv.EXIT_PROBLEMS if damage == "truncate" else 1)
    assert result.stderr.count("\n") == 1 and "out_20" in result.stderr and "Traceback" not in result.stderr


def view_command(run, *args):
    return subprocess.run([sys.executable, str(Path(__file__).resolve().parents[1] / "dendrite-view"), str(run), *args],
                          capture_output=True, text=True)


# -------------------------------------------- the parameter file's grammar --

ITEMS = Path(__file__).resolve().parents[2] / "tests" / "data" / "number_items.tsv"
BASE = ["0.8", "0.05", "20", "40", "24", "20", "3.0", "0.55", "0.02", "5", "0.15"]


def item_table():
    rows = []
    for line in ITEMS.read_text().splitlines():
        if line and not line.startswith("#"):
            rows.append(tuple(line.split("\t")))
    return rows


def read_with_viewer(tmp_path, values):
    path = tmp_path / "input"
    path.write_text("\n".join(values) + "\n")
    return program.read_input(path)


@pytest.mark.parametrize("kind,item,expected", item_table(), ids=lambda v: str(v))
def test_viewer_reads_every_number_form_as_the_program_does(tmp_path, kind, item, expected):
    # A real goes into dt, an integer into tmax: the run accepts any value there.
    values = list(BASE)
    slot, name = (1, "dt") if kind == "real" else (3, "tmax")
    values[slot] = item
    if expected in ("bad_real", "bad_integer", "integer_overflow"):
        with pytest.raises(dv.ViewError, match=f"line {slot + 1} \\({name}"):
            read_with_viewer(tmp_path, values)
        return
    got = read_with_viewer(tmp_path, values)[name]
    if kind == "integer":
        assert got == int(expected)
    elif expected == "nan":
        assert np.isnan(got)
    else:
        want = float(expected) if expected in ("inf", "-inf") else float.fromhex(expected)
        assert got == want and np.signbit(got) == np.signbit(want)


def test_viewer_takes_a_null_value_as_zero_and_keeps_the_rest_in_place(tmp_path):
    values = list(BASE)
    values[0] = "8.0-1"
    values[6] = ","
    p = read_with_viewer(tmp_path, values)
    assert (p["dx"], p["lambda"], p["omega"], p["nx"], p["ny"]) == (0.8, 0.0, 0.55, 24, 20)


def test_viewer_refuses_what_the_program_refuses(tmp_path):
    values = list(BASE)
    values[4] = "1200"
    with pytest.raises(dv.ViewError, match="One of the system dimensions exceeds array dimensions"):
        read_with_viewer(tmp_path, values)


# ------------------------------------------------- one colour scale, faults --


def test_concentration_range_spans_every_snapshot(run_dir):
    grid = rd.infer_grid(run_dir, None)
    snapshots = rd.numbered(run_dir, rd.SNAPSHOT)
    lo, hi = dv.concentration_range(snapshots, grid)
    each = [rd.read_snapshot(path, grid)[1] for _, path in snapshots]
    assert lo == min(float(c.min()) for c in each)
    assert hi == max(float(c.max()) for c in each)


def test_constant_field_gets_a_readable_band():
    lo, hi = dv.concentration_range_of(np.full(10, 0.49))
    assert lo < 0.49 < hi and hi - lo == pytest.approx(2 * 0.49e-3)


def test_cells_that_are_not_finite_are_drawn_in_magenta(run_dir, tmp_path):
    grid = rd.infer_grid(run_dir, None)
    psi, c = rd.read_snapshot(run_dir / "out_0", grid)
    c[3:6, 3:6] = np.nan
    png = tmp_path / "nan.png"
    dv.render_snapshot(psi, c, grid, "planted NaN", png, "viridis", c_range=(0.0, 1.0))
    pixels = np.asarray(Image.open(png).convert("RGB")).reshape(-1, 3)
    assert np.any(np.all(pixels == (255, 0, 255), axis=1))
    clean = tmp_path / "clean.png"
    dv.render_snapshot(*rd.read_snapshot(run_dir / "out_0", grid), grid, "clean", clean, "viridis")
    assert not np.any(np.all(np.asarray(Image.open(clean).convert("RGB")).reshape(-1, 3) == (255, 0, 255), axis=1))


def test_tip_speed_equals_a_window_by_window_fit():
    rng = np.random.default_rng(5)
    t = np.arange(400) * 0.05
    x = 3 + 0.2 * t + 0.01 * rng.standard_normal(400)
    speed = rd.tip_speed(t, x, window=21)
    for k in (0, 5, 10, 200, 395, 399):
        lo, hi = max(0, k - 10), min(400, k + 11)
        assert speed[k] == pytest.approx(np.polyfit(t[lo:hi], x[lo:hi], 1)[0], rel=1e-9)


def test_unknown_snapshot_lists_the_steps_there_are(run_dir):
    with pytest.raises(dv.ViewError, match="its snapshots are at steps 0, 20, 40"):
        dv.choose(rd.numbered(run_dir, rd.SNAPSHOT), "30")


def test_missing_run_directory_is_named_as_missing(tmp_path):
    with pytest.raises(dv.ViewError, match="no such directory"):
        dv.view(tmp_path / "nowhere", tmp_path / "out", quiet=True)


THERMAL_RUN_FILE = (
    'model = "thermal"\ndimension = 2\nnx = 30\nny = 26\ndx = 0.8\ndt = 0.1\nt_end = 2\noutput_interval = 1\n'
    "integrals_interval = 1\nD = 10\nW0 = 1\ntau0 = 1\nundercooling = 0.3\nepsilon_4 = 0.05\nseed_radius = 8\n")


def thermal_run(tmp_path: Path, name: str, extra: str = "") -> Path:
    run = tmp_path / name
    run.mkdir()
    (run / "run.toml").write_text(THERMAL_RUN_FILE + extra)
    subprocess.run([EXE], cwd=run, check=True, stdout=subprocess.DEVNULL)
    return run


def test_a_thermal_run_is_drawn_with_its_temperature_and_read_from_its_run_file(tmp_path):
    run = thermal_run(tmp_path, "run")
    rendered = dv.view(run, tmp_path / "view", "last", quiet=True)
    assert rendered.problems == []
    stamp = dv.png_stamp(tmp_path / "view" / "out_20.png")
    assert dv.TEMPERATURE_PANEL[0] in stamp and dv.CONCENTRATION_PANEL[0] not in stamp


def test_binary_field_files_hold_the_text_snapshots_values_and_are_drawn_alike(tmp_path):
    text = thermal_run(tmp_path, "text")
    binary = thermal_run(tmp_path, "binary", 'snapshots = "vti"\n')
    single = thermal_run(tmp_path, "single", 'snapshots = "vti"\nsnapshot_precision = "single"\n')
    grid = rd.infer_grid(text, None)
    assert rd.infer_grid(binary, None) == rd.Grid(grid.nx, grid.ny, grid.dx, grid.dt)
    assert [s for s, _ in rd.numbered(binary, rd.SNAPSHOT)] == [0, 10, 20]
    sixteen_digits = np.vectorize(lambda v: f"{v:.15e}")  # the text snapshots' precision
    for step in (0, 10, 20):
        expected = rd.read_snapshot(text / f"out_{step}", grid)
        doubles = rd.read_snapshot(binary / f"out_{step}.vti", grid)
        for got, want in zip(doubles, expected):
            np.testing.assert_array_equal(sixteen_digits(got), sixteen_digits(want))
        for got, want in zip(rd.read_snapshot(single / f"out_{step}.vti", grid), doubles):
            np.testing.assert_array_equal(got, want.astype(np.float32))
    assert rd.read_field_file(binary / "out_20.vti").time == 2.0
    rendered = dv.view(binary, tmp_path / "view", quiet=True)
    assert rendered.problems == []
    assert {"out_0.png", "out_20.png", "out_20.vti", "snapshots.pvd"} <= {p.name for p in rendered.written}
    # A file cut short is refused with its name and the reason.
    cut = binary / "out_10.vti"
    cut.write_bytes(cut.read_bytes()[:-100])
    with pytest.raises(rd.RunFileError, match="out_10.vti: not a field file of the program .its field U runs past"):
        rd.read_snapshot(cut, grid)
