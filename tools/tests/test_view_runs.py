"""dendrite-view on runs that went wrong, its run summary, the drawn window and renders that redraw only what changed."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from dendrite_tools import run_dir as rd
from dendrite_tools import view as dv

EXE = os.environ.get("DENDRITE_EXE", str(Path(__file__).resolve().parents[2] / "build/release/dendrite"))
VIEW = str(Path(__file__).resolve().parents[1] / "dendrite-view")
BASE = {"dx": 0.8, "dt": 0.05, "file_skip": 20, "tmax": 40, "nx": 24, "ny": 20, "lambda": 3.0, "omega": 0.55,
        "epsilon_4": 0.02, "rad": 5, "partition": 0.15}


def make_run(run: Path, *options, status: int = 0, **changes) -> Path:
    run.mkdir(parents=True, exist_ok=True)
    values = {**BASE, **changes}
    (run / "input").write_text("".join(f"{v}\n" for v in values.values()))
    done = subprocess.run([EXE, *options], cwd=run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert done.returncode == status
    return run


def view_command(run: Path, *args):
    return subprocess.run([sys.executable, VIEW, str(run), *args], capture_output=True, text=True)


@pytest.fixture(scope="module")
def good_run(tmp_path_factory):
    return make_run(tmp_path_factory.mktemp("good") / "run")


# ------------------------------------------------ runs that went wrong --


def test_diverged_run_is_reported_with_its_first_non_finite_snapshot(tmp_path):
    run = make_run(tmp_path / "run", dt=5, tmax=40, file_skip=10, status=5)
    result = view_command(run, "-q", "--no-animation")
    assert result.returncode == dv.EXIT_PROBLEMS
    assert "the run diverged: out_10 is the first snapshot holding NaN or infinite values" in result.stderr
    assert sorted(p.name for p in run.glob("out_*")) == ["out_0", "out_10"]  # the run stopped there
    summary = (run / "view" / "summary.txt").read_text()
    assert "non-finite values   from step 10 (out_10): the run diverged" in summary
    assert view_command(run, "-q", "--no-animation", "--force").returncode == 0


def test_a_shorter_rerun_leaves_the_older_snapshots_out_unless_forced(tmp_path):
    run = make_run(tmp_path / "run", tmax=60)
    make_run(run, tmax=20)
    result = view_command(run, "-q", "--no-animation", "--no-vtk")
    assert result.returncode == dv.EXIT_PROBLEMS
    assert ("4 files beyond tmax = 20 (left by an earlier, longer run): out_40, out_60, centre_conc_40, "
            "centre_conc_60") in result.stderr
    assert "older than input" in result.stderr
    drawn = sorted(p.name for p in (run / "view").glob("out_*.png"))
    assert drawn == ["out_0.png", "out_20.png"]
    forced = view_command(run, "-q", "--no-animation", "--no-vtk", "--force")
    assert forced.returncode == 0 and "beyond tmax" in forced.stderr
    assert (run / "view" / "out_60.png").exists()


def test_swapped_grid_size_is_caught_by_the_profile_length(good_run, tmp_path):
    run = tmp_path / "run"
    shutil.copytree(good_run, run)
    text = (run / "input").read_text().splitlines()
    text[4], text[5] = text[5], text[4]
    (run / "input").write_text("\n".join(text) + "\n")
    for f in run.iterdir():  # the files are as new as the parameter file
        os.utime(f)
    result = view_command(run, "-q", "--no-animation", "--no-vtk")
    assert result.returncode == dv.EXIT_PROBLEMS
    assert ("2 profile files of 1152 bytes, but the grid of nx = 20 cells makes 960 (are nx and ny swapped in the "
            "parameter file?): centre_conc_20, centre_conc_40") in result.stderr
    assert not list((run / "view").glob("out_*.png"))  # scrambled pictures are not drawn


def test_run_without_a_tip_crossing_says_so(tmp_path):
    run = make_run(tmp_path / "run", tmax=20, rad=40)  # a seed larger than the grid: solid all along the axis
    result = view_command(run, "--summary")
    assert result.returncode == dv.EXIT_PROBLEMS
    assert "final tip position  none: the interface has not crossed the x axis" in result.stdout
    assert "no interface crossing on the x axis in 20 steps" in result.stderr


# ------------------------------------------------------------ the summary --


def test_summary_states_the_run_in_numbers(good_run):
    result = view_command(good_run, "--summary")
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(None, 1) if " " not in line[:20] else (line[:20].strip(), line[20:])
                 for line in result.stdout.splitlines())
    t, x = rd.read_history(good_run / "Int_position")
    fit = rd.late_time_fit(t, x)
    assert lines["model"] == "specified (from no model file: runs with --anti-trapping leave one)"
    assert lines["steps done"] == "40 of 40 (t = 1.95); 3 snapshots"
    assert lines["final tip position"] == f"x = {x[-1]:.6g}"
    assert lines["late-time speed"].startswith(f"V = {fit.speed:.5g} ± ")
    assert f"fitted over t = {t[-4]:.6g} to {t[-1]:.6g}" in lines["late-time speed"]
    assert lines["non-finite values"] == "none"
    assert not (good_run / "view").exists()  # --summary writes nothing


def test_summary_names_the_anti_trapping_model_and_warns_near_the_boundary(tmp_path):
    run = make_run(tmp_path / "run", "--anti-trapping", "--tau-exp-u", rad=12)
    text = view_command(run, "--summary").stdout
    assert "model               anti-trapping (from the run's model file)" in text
    assert "warning             the crystal is" in text and "from the far boundary along y" in text


def test_summary_of_a_quantitative_run_on_a_grid_the_specified_model_refuses(tmp_path):
    run = make_run(tmp_path / "run", "--anti-trapping", nx=1250, ny=3, tmax=20, rad=3)
    text = view_command(run, "--summary").stdout
    assert "model               anti-trapping-constant-tau (from the run's model file)" in text
    assert "nx 1250, ny 3" in text, text


def test_late_time_fit_reports_its_window_and_uncertainty():
    t = np.arange(1000) * 0.1
    x = 2 + 0.3 * t + 0.001 * (t - 50) ** 2 / 100  # a slowly rising speed
    fit = rd.late_time_fit(t, x)
    assert (fit.t_from, fit.t_to, fit.points) == (t[900], t[999], 100)
    first, second = (np.polyfit(t[a:b], x[a:b], 1)[0] for a, b in ((900, 950), (950, 1000)))
    assert fit.speed == pytest.approx(np.polyfit(t[900:], x[900:], 1)[0], rel=1e-12)
    assert fit.uncertainty == pytest.approx((second - first) / 2, rel=1e-9)


# ------------------------------------------------------- the drawn window --


def picture_size(run: Path, *args) -> tuple[int, int]:
    out = run / "sized"
    shutil.rmtree(out, ignore_errors=True)
    result = view_command(run, "-q", "--no-animation", "--no-vtk", "-s", "last", "-o", str(out), *args)
    assert result.returncode == 0, result.stderr
    with Image.open(out / "out_40.png") as im:
        return im.size


def test_wide_grid_gets_panels_one_above_the_other(tmp_path):
    wide = make_run(tmp_path / "wide", nx=60, ny=16)
    width, height = picture_size(wide)
    assert width > 900 and height > 0.4 * width  # not two thin strips side by side


def test_window_options_change_what_is_drawn(good_run, tmp_path):
    run = tmp_path / "run"
    shutil.copytree(good_run, run)
    whole = picture_size(run)
    assert picture_size(run, "--dpi", "200") == pytest.approx((2 * whole[0], 2 * whole[1]), abs=2)
    grid = rd.infer_grid(run, None)
    quadrant = dv.make_window(grid, True, None)
    assert (quadrant.i1 + 1, quadrant.j1 + 1) == (24, 20) and quadrant.extent[0] == -0.4
    region = dv.make_window(grid, False, (0.0, 4.0, -2.0, 2.0))
    assert region.extent == pytest.approx((-0.4, 4.4, -2.0, 2.0))
    with pytest.raises(dv.ViewError, match="holds no cell"):
        dv.make_window(grid, False, (100.0, 200.0, 0.0, 1.0))
    psi, _ = rd.read_snapshot(run / "out_40", grid)
    reach_x, _ = rd.crystal_reach(psi, grid.dx)
    assert dv.crop_region(psi, grid, False)[1] == pytest.approx(reach_x + 10.0)
    assert picture_size(run, "--crop") != whole


# ---------------------------------------------------------------- renders --


def test_second_render_redraws_only_what_changed(good_run, tmp_path):
    run = tmp_path / "run"
    shutil.copytree(good_run, run)
    assert dv.view(run, run / "view", quiet=True, animation=False, jobs=2).problems == []
    pictures = {p.name: p.stat().st_mtime_ns for p in (run / "view").glob("out_*")}
    os.utime(run / "out_20")  # as if written again
    dv.view(run, run / "view", quiet=True, animation=False, jobs=2)
    changed = {p.name for p in (run / "view").glob("out_*") if p.stat().st_mtime_ns != pictures[p.name]}
    assert changed == {"out_20.png", "out_20.vti"}
    dv.view(run, run / "view", quiet=True, animation=False, cmap="magma")
    assert all(p.stat().st_mtime_ns != pictures[p.name] for p in (run / "view").glob("out_*.png"))
    pictures = {p.name: p.stat().st_mtime_ns for p in (run / "view").glob("out_*.png")}
    dv.view(run, run / "view", quiet=True, animation=False, cmap="magma", units="d0")
    assert all(p.stat().st_mtime_ns != pictures[p.name] for p in (run / "view").glob("out_*.png"))


def test_lengths_in_d0_scale_the_region_and_need_the_parameter_file(good_run, tmp_path):
    d0 = rd.read_run_input(good_run, good_run / "input")["scales"]["d0"]
    lengths = dv.Units.named("d0", rd.read_run_input(good_run, good_run / "input"))
    assert lengths.per_w == pytest.approx(1 / d0) and lengths.label("x") == "x / d0"
    # The same region given in d0 draws the same cells as in W.
    in_w = dv._window([], rd.infer_grid(good_run, None), dv.Options(region=(0.0, 4.0, -2.0, 2.0)), dv.Units())
    in_d0 = dv._window([], rd.infer_grid(good_run, None),
                       dv.Options(region=(0.0, 4.0 / d0, -2.0 / d0, 2.0 / d0)), lengths)
    assert (in_w.i0, in_w.i1, in_w.j0, in_w.j1) == (in_d0.i0, in_d0.i1, in_d0.j0, in_d0.j1)
    # The summary in d0 gives times in d0^2/D and speeds in D/d0 too: the numbers of theory.
    params = rd.read_run_input(good_run, good_run / "input")
    diffusivity = params["scales"]["D"]
    in_w, in_d0 = (view_command(good_run, "--summary", *units).stdout for units in ((), ("--units", "d0")))
    speed = re.search(r"^late-time speed +V = (\S+) ± (\S+), fitted over t = (\S+) to", in_w, re.M)
    scaled = re.search(r"^late-time speed +V d0/D = (\S+) ± (\S+), fitted over t D/d0\^2 = (\S+) to", in_d0, re.M)
    assert speed and scaled, in_d0
    for w, theory, per in zip(speed.groups(), scaled.groups(), (d0 / diffusivity, d0 / diffusivity,
                                                                 diffusivity / d0**2)):
        assert float(theory) == pytest.approx(float(w) * per, rel=0.05)  # the uncertainty has two digits
    tip = float(re.search(r"^final tip position +x = (\S+)$", in_w, re.M).group(1))
    assert re.search(r"^final tip position +x = (\S+) d0$", in_d0, re.M).group(1) == f"{tip / d0:.6g}"
    bare = tmp_path / "run"
    shutil.copytree(good_run, bare)
    (bare / "input").unlink()
    refused = view_command(bare, "--units", "d0")
    assert refused.returncode == 1
    assert refused.stderr == ("dendrite-view: --units d0 needs the run's parameter file with lambda above 0 "
                              "(d0 follows from it)\n")


def test_worker_processes_draw_the_same_pictures(good_run, tmp_path):
    for jobs in (1, 2):
        dv.view(good_run, tmp_path / str(jobs), quiet=True, animation=False, vtk=False, jobs=jobs)
    for name in ("out_0.png", "out_20.png", "out_40.png"):
        assert (tmp_path / "1" / name).read_bytes() == (tmp_path / "2" / name).read_bytes()


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg is not installed")
def test_animation_has_one_palette_for_the_whole_run(good_run, tmp_path):
    written = dv.view(good_run, tmp_path, quiet=True, vtk=False).written
    assert tmp_path / "growth.mp4" in written
    with Image.open(tmp_path / "growth.gif") as gif:
        assert gif.n_frames == 3
    colours = set()
    with Image.open(tmp_path / "growth.gif") as gif:
        assert gif.n_frames == 3
        for k in range(gif.n_frames):
            gif.seek(k)
            colours.update(map(tuple, np.asarray(gif.convert("RGB")).reshape(-1, 3)))
    assert len(colours) <= 256  # the frames share the 256 colours chosen for the whole run


def test_profiles_are_coloured_by_time_with_a_colour_bar(tmp_path):
    run = make_run(tmp_path / "run", tmax=120, file_skip=2)  # 60 profiles
    grid = rd.infer_grid(run, None)
    profiles = rd.numbered(run, rd.PROFILE)
    assert len(profiles) == 60
    fig = dv.profiles_figure(profiles, grid, "viridis")
    plot, bar = fig.axes
    assert plot.get_legend() is None and bar.get_ylabel() == "t / τ0"
    colours = [tuple(line.get_color()) for line in plot.lines]
    assert len(colours) == 60 and len(set(colours)) > 30  # one colour per time, not one per legend slot
    assert tuple(fig.get_size_inches()) == (8.0, 5.0)


def test_small_faults_get_one_line_each(good_run, tmp_path):
    missing_input = view_command(good_run, "--input", str(tmp_path / "nope"))
    assert missing_input.returncode == 1
    assert missing_input.stderr == f"dendrite-view: {tmp_path / 'nope'}: no such parameter file\n"
    fake = tmp_path / "site" / "numpy"
    fake.mkdir(parents=True)
    (fake / "__init__.py").write_text("raise ModuleNotFoundError(\"No module named 'numpy'\", name='numpy')\n")
    without_numpy = subprocess.run([sys.executable, VIEW, str(good_run)], capture_output=True, text=True,
                                   env=dict(os.environ, PYTHONPATH=str(tmp_path / "site")))
    assert without_numpy.returncode == 1
    assert "the Python package numpy is missing; tools/install-deps installs it" in without_numpy.stderr
    assert "Traceback" not in without_numpy.stderr


# --------------------------------------------------------------- boxes --

BOX = """model = "thermal"
dimension = 3
nx = 24
ny = 20
nz = 16
dx = 0.8
dt = 0.048
t_end = 4.8
output_interval = 2.4
D = 2
W0 = 1
tau0 = 1
undercooling = 0.55
epsilon_4 = 0.05
seed_radius = 6
"""


def test_a_box_is_drawn_as_its_surface_and_its_mirror_planes(tmp_path):
    run = tmp_path / "box"
    run.mkdir()
    (run / "run.toml").write_text(BOX)
    assert subprocess.run([EXE], cwd=run, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
    psi, u = rd.read_snapshot(run / "out_100.vti", rd.Grid(24, 20, 0.8, 0.048, 16))
    assert psi.shape == (24, 20, 16) and psi[0, 0, 0] > 0 > psi[-1, 0, 0] and psi[0, 0, -1] < 0
    result = view_command(run, "-q", "-s", "0,last")
    assert result.returncode == 0, result.stderr
    out = run / "view"
    for name in ("out_0_surface.png", "out_100_sections.png", "tip.png", "growth.gif", "snapshots.pvd"):
        assert (out / name).is_file(), name
    surface = np.asarray(Image.open(out / "out_100_surface.png").convert("L"), dtype=float)
    assert surface.std() > 10  # a crystal drawn, not a blank canvas
    assert 'file="../out_50.vti"' in (out / "snapshots.pvd").read_text()
    summary = (out / "summary.txt").read_text()
    assert "box                 the tip radius and numbers above" in summary or "tip radius          none" in summary
    assert "nz 16" in summary
