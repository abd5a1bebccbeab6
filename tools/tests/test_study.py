"""The anti-trapping study's measurements on runs made by the real program."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

from dendrite_tools import anti_trapping_study as study
from dendrite_tools import program

EXE = os.environ.get("DENDRITE_EXE", str(Path(__file__).resolve().parents[2] / "build/release/dendrite"))


@pytest.fixture(scope="module")
def seed_only(tmp_path_factory):
    """The initial state alone: a seed of 30 cells in a liquid of uniform e^u."""
    case = study.Case("seed", 0.4, 0.008, 10, 0, 60, 3.19, 30)
    run = tmp_path_factory.mktemp("seed")
    (run / "input").write_bytes(program.input_with_values(program.EXAMPLE_INPUT.read_bytes(), case.values(), "seed"))
    subprocess.run([EXE], cwd=run, check=True, stdout=subprocess.DEVNULL)
    return case, run


def test_trapping_ratio_is_one_where_eu_is_uniform(seed_only):
    case, run = seed_only
    solid, tip, ratio = study.trapping(run, case)
    eu0 = 1 - (1 - case.partition) * case.omega
    assert solid == pytest.approx(eu0, rel=1e-12)
    assert tip == pytest.approx(eu0, rel=1e-12)
    assert ratio == pytest.approx(1.0, abs=1e-12)


def test_solute_total_of_a_single_snapshot_is_the_sum_of_c(seed_only):
    case, run = seed_only
    start, end = study.solute(run, case)
    assert start == end
    data = np.loadtxt(run / "out_0")
    assert start == pytest.approx(data[:, 1].sum(), rel=1e-12)


def test_width_series_keeps_the_physical_problem():
    for case in study.width_series():
        assert case.n * case.dx / case.d0 == pytest.approx(300, rel=0.01)
        assert case.rad * case.dx / case.d0 == pytest.approx(21.7, rel=0.05)
        assert case.tmax * case.dt * case.diffusivity / case.d0**2 == pytest.approx(4800, rel=0.001)
        assert case.dt <= case.dx**2 / (4 * case.diffusivity)
