"""What a directional run's files say: the front of every row, its cosine modes and their growth
rates, the initial transient of theory, and the files' refusals; on a real run of the program."""

import math
import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from dendrite_tools import directional_runs as dr
from dendrite_tools.errors import ToolError
from dendrite_tools.run_dir import RunFileError

TOOLS = Path(__file__).resolve().parents[1]
EXE = os.environ.get("DENDRITE_EXE", str(TOOLS.parent / "build/release/dendrite"))

RUN_FILE = """model = "quantitative"
relaxation = "frozen"
dimension = 2
nx = 120
ny = 41
dx = 0.8
dt = 0.02
t_end = 40.0
output_interval = 4.0
lambda = 3.1913
partition = 0.15
epsilon_4 = 0.02
thermal_length = 100.0
pulling_speed = 0.08
front_position = 28.0
start = "boundary_layer"
perturbation_amplitude = 0.05
perturbation_mode = 3
snapshots = "vti"
"""


def test_the_front_of_a_row_is_found_between_cells_to_the_profile_s_accuracy():
    # The equilibrium profile -tanh((x - X)/sqrt 2) sampled at dx 0.8: X found to rounding wherever
    # it lies in its cell; a profile twice as wide, to the share of its departure that the
    # weighting leaves (a linear interpolation alone is off by up to 0.04 W0 on the first).
    x = np.arange(60) * 0.8
    fronts = [20.0, 20.13, 20.4, 20.79]
    psi = np.array([-np.tanh((x - front) / math.sqrt(2)) for front in fronts])
    assert dr.front_of_rows(psi, 0.8) == pytest.approx(fronts, abs=1e-12)
    wide = np.array([-np.tanh((x - front) / (2 * math.sqrt(2))) for front in fronts])
    assert dr.front_of_rows(wide, 0.8) == pytest.approx(fronts, abs=0.02)
    # A row of melt alone (a groove past the near end) has none; a row solid to the far end is refused.
    assert np.isnan(dr.front_of_rows(-np.ones((2, 10)), 0.8)).all()
    with pytest.raises(RunFileError, match="row 1 holds no front"):
        dr.front_of_rows(np.ones((2, 10)), 0.8)


def test_cosine_modes_and_their_rates_are_recovered_from_a_synthetic_front():
    # Two modes between mirror rows, one growing at 0.01, one decaying at -0.03, on a mean of 30.
    rows, dx = 101, 0.8
    run = dr.DirectionalRun(Path("."), 50, rows, dx, 0.02, 0.15, 0.277, 2.0, 100.0, 0.04, 30.0, 0.0)
    y = np.arange(rows) / (rows - 1)
    times = np.linspace(0, 400, 41)
    fronts = [30 + 1e-4 * math.exp(0.01 * t) * np.cos(4 * math.pi * y) + 2e-3 * math.exp(-0.03 * t) *
              np.cos(9 * math.pi * y) for t in times]
    amplitudes = np.array([dr.cosine_modes(f, 12) for f in fronts])
    assert amplitudes[0, [0, 4, 9]] == pytest.approx([60.0, 1e-4, 2e-3], rel=1e-9)  # a_0 is twice the mean
    history = dr.ModeHistory(times, amplitudes, np.arange(12) * math.pi / ((rows - 1) * dx))
    rates = {r.mode: r for r in dr.fit_rates(run, history, 0.0, 0.05)}
    assert rates[4].rate == pytest.approx(0.01, rel=1e-6)
    assert rates[9].rate == pytest.approx(-0.03, rel=1e-6)
    assert set(rates) == {4, 9}  # the others hold rounding only, below the floor
    # The window closes once a mode passes the roughness limit: here at t = 1e-4 e^(0.01 t) = 0.05.
    late = dr.ModeHistory(times * 2, amplitudes, history.wavenumbers)
    assert dr.fit_rates(run, late, 0.0, 1e-4 * math.exp(0.01 * 300))[0].points < 41


def test_the_neutral_wavenumber_is_the_last_change_from_growth_to_decay():
    assert dr.neutral_wavenumber([0.1, 0.2, 0.3, 0.4], [-1.0, 2.0, 1.0, -3.0]) == pytest.approx(0.325)
    assert dr.neutral_wavenumber([0.1, 0.2], [-1.0, -2.0]) is None


def test_the_initial_transient_rises_from_k_to_one():
    z = np.array([0.0, 1e3, 1e6])
    values = dr.smith_tiller_rutter(z, 0.15, 2.0, 0.01)
    assert values[0] == pytest.approx(0.15)
    assert 0.15 < values[1] < values[2] == pytest.approx(1.0, abs=1e-12)
    # At k = 1/2 the exponential's term vanishes: c_s / c_inf = (1 + erf(sqrt(V z / 4D))) / 2.
    assert dr.smith_tiller_rutter(z[1:2], 0.5, 2.0, 0.01)[0] == pytest.approx((1 + math.erf(math.sqrt(1.25))) / 2)


@pytest.fixture(scope="module")
def run_dir(tmp_path_factory):
    run = tmp_path_factory.mktemp("directional")
    (run / "run.toml").write_text(RUN_FILE)
    done = subprocess.run([EXE], cwd=run, capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"))
    assert done.returncode == 0, done.stderr
    return run


def test_a_run_s_mode_grows_and_the_record_holds_the_solid(run_dir, monkeypatch):
    monkeypatch.setenv("DENDRITE_EXE", EXE)
    run = dr.read_run(run_dir)
    assert (run.speed, run.thermal_length, run.ny) == (0.08, 100.0, 41)
    assert run.d0 == pytest.approx(5 * math.sqrt(2) / 8 / 3.1913)
    history = dr.mode_history(run, 8)
    assert len(history.times) == 11
    # The front moved with the pulling (the frame with it) and kept the mode it started with.
    assert history.amplitudes[-1, 0] / 2 == pytest.approx(28 + 0.08 * 40, abs=0.5)
    assert abs(history.amplitudes[0, 3]) == pytest.approx(0.05, rel=0.02)
    assert np.max(np.abs(history.amplitudes[:, [1, 2, 4, 5]])) < 1e-3 * 0.05
    record = dr.read_segregation(run)
    assert record.shape[1] == 41 and len(record) > 0
    assert record[0] == pytest.approx(0.15, rel=1e-3)  # the solid of the start, at c_inf


@pytest.mark.parametrize("name, content, message", [
    ("frame.csv", "step,t\n", "not a frame file of the program"),
    ("frame.csv", "step,t,shift_cells,x_of_first_column\n0,0,zero,0\n", "line 2"),
    ("segregation", "1234567", "bytes are not whole columns of 41 values"),
])
def test_damaged_files_are_refused_in_one_line(run_dir, tmp_path, monkeypatch, name, content, message):
    monkeypatch.setenv("DENDRITE_EXE", EXE)
    copy = tmp_path / "run"
    copy.mkdir()
    for path in run_dir.iterdir():
        (copy / path.name).write_bytes(path.read_bytes())
    (copy / name).write_text(content)
    run = dr.read_run(copy)
    with pytest.raises(ToolError, match=message):
        dr.mode_history(run, 4) if name == "frame.csv" else dr.read_segregation(run)


def test_an_isothermal_run_is_not_taken_for_a_directional_one(tmp_path, monkeypatch):
    monkeypatch.setenv("DENDRITE_EXE", EXE)
    text = RUN_FILE.split("thermal_length")[0].replace('"frozen"', '"constant"') + "omega = 0.5\nseed_radius = 4.0\n"
    (tmp_path / "run.toml").write_text(text)
    with pytest.raises(RunFileError, match="not a directional run"):
        dr.read_run(tmp_path)


def test_cells_are_the_prominent_maxima_and_their_spacing_that_of_the_mirrored_array():
    # Cells of wavelength 40 W0 with tips on both mirror rows of a front 100 W0 wide, a ripple of
    # 0.5 W0 between them that is no cell; then an uneven array.
    dx = 0.5
    y = np.arange(201) * dx
    front = 50 + 6 * np.cos(2 * math.pi * y / 40) + 0.25 * np.cos(2 * math.pi * y / 4)
    tips = dr.cell_tips(front, dx)
    assert tips == pytest.approx([0, 40, 80], abs=dx)
    mean, spread = dr.spacing_of([0.0, 40.0, 80.0], 100.0)  # images at 120, 160: gaps 40, 40, 40, 40, 40
    assert (mean, spread) == pytest.approx((40.0, 0.0))
    mean, spread = dr.spacing_of([10.0, 60.0], 100.0)  # images at 140, 190: gaps 50, 80, 50, 20
    assert (mean, spread) == pytest.approx((50.0, math.sqrt(450)))
    assert dr.spacing_of([], 100.0) == (None, None)
    assert dr.cell_tips(50 + 0.5 * np.cos(2 * math.pi * y / 40), dx) == []  # a planar front


def test_the_viewer_draws_the_cells_and_says_where_the_tip_stands(run_dir, tmp_path, monkeypatch):
    monkeypatch.setenv("DENDRITE_EXE", EXE)
    out = tmp_path / "view"
    done = subprocess.run([str(TOOLS / "dendrite-view"), str(run_dir), "-o", str(out), "--no-animation"],
                          capture_output=True, text=True, env=dict(os.environ, DENDRITE_EXE=EXE))
    assert done.returncode == 0, done.stderr
    assert (out / "cells.png").stat().st_size > 0
    summary = (out / "summary.txt").read_text()
    assert "directional: V_p 0.08 W0/tau0 (4 V_c" in summary
    assert "the front is planar" in summary  # its displacement of 0.05 W0 is no cell
    assert "far boundary" not in summary


def test_a_long_history_is_sampled_evenly_with_its_last_line(tmp_path):
    history = tmp_path / "Int_position"
    history.write_text("".join(f" {n * 0.5} {n * 0.01 + 3}\n" for n in range(1001)))
    t, x = dr.sampled_history(history, samples=100)
    assert t[0] == 0 and t[1] == 5.0 and t[-1] == 500.0 and len(t) == 101
    assert x[-1] == pytest.approx(13.0)
    history.write_text(" 0 1\n 0.5 garbage\n")
    with pytest.raises(RunFileError, match="line 2 is not a time and a position"):
        dr.sampled_history(history, samples=2)
