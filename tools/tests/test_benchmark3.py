"""The benchmark example's script: a short trial at a coarse grid, the files it writes, and its refusals."""

import csv
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

RUN = str(Path(__file__).resolve().parents[2] / "examples" / "benchmark3" / "run")
sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from dendrite_tools.benchmark3 import resolution_settings, richardson, steps_per_time_unit  # noqa: E402


def read(path):
    with open(path) as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=float)


@pytest.fixture(scope="module")
def trial(tmp_path_factory):
    run = tmp_path_factory.mktemp("benchmark3") / "trial"
    done = subprocess.run([sys.executable, RUN, str(run), "--dx", "1.2", "--t-end", "40"], capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    return run


def test_the_time_step_rule_gives_whole_steps_per_time_unit_within_the_phase_field_limit():
    for dx, n in ((0.8, 11), (0.6, 19), (0.4, 41), (0.3, 73)):
        assert steps_per_time_unit(dx) == n
        limit = dx * dx / (4 * (1.05 / 0.95) ** 2)
        assert 1 / n <= 0.75 * limit < 1 / (n - 1)
    assert resolution_settings(0.4)[:4] == ["--set", "nx=2401", "--set", "ny=2401"]


def test_richardson_recovers_a_power_law_and_widens_its_error_by_an_earlier_triple():
    spacings = [0.8, 0.6, 0.4, 0.3]
    exact = [10.0 - 3.0 * h ** 2.0 for h in spacings]
    value, error, order = richardson(spacings[:3], exact[:3])
    assert value == pytest.approx(10.0, abs=1e-9) and order == pytest.approx(2.0, abs=1e-6) and error < 1e-6
    # A fourth grid off the law: the estimate from the last three moves, and the error covers the move.
    bent = exact[:3] + [exact[3] - 0.05]
    value, error, _ = richardson(spacings, bent)
    assert error >= abs(value - 10.0) > 0.01
    assert richardson(spacings[:2], exact[:2]) is None
    assert richardson(spacings[:3], [1.0, 2.0, 4.0]) is None  # differences that grow


def test_series_every_time_unit_and_the_contour_from_axis_to_axis(trial):
    for name in ("tip_position", "tip_position_half", "solid_fraction", "free_energy"):
        header, data = read(trial / f"{name}.csv")
        assert header == ["time", "value"]
        assert np.array_equal(data[:, 0], np.arange(41.0))
    _, tip = read(trial / "tip_position.csv")
    _, half = read(trial / "tip_position_half.csv")
    _, solid = read(trial / "solid_fraction.csv")
    assert tip[0, 1] == pytest.approx(8.0, abs=0.05) and np.all(np.diff(tip[:, 1]) > 0)  # the seed, then growth
    assert np.all(half[:, 1] < tip[:, 1])  # psi = 0.5 lies inside psi = 0
    assert np.all(np.diff(solid[:, 1]) > 0)
    header, contour = read(trial / "phase_field_40.csv")
    assert header == ["x", "y"]
    assert contour[0, 1] == 0.0 and contour[0, 0] == pytest.approx(tip[-1, 1], abs=1e-9)
    assert contour[-1, 0] == 0.0
    assert np.all(np.hypot(*np.diff(contour, axis=0).T) < 1.2 * 1.5)  # ordered: neighbours within a cell


def test_refusals_are_one_line(tmp_path):
    for args, message in ((["--dx", "0.7"], "--dx 0.7: the box of 960 W0 is not a whole number of cells"),
                          (["--results-only"], "integrals.csv")):
        done = subprocess.run([sys.executable, RUN, str(tmp_path / "r"), *args], capture_output=True, text=True)
        assert done.returncode != 0
        assert message in done.stderr and "Traceback" not in done.stderr
        assert len(done.stderr.strip().splitlines()) == 1
