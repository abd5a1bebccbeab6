"""The tip's radius, radius of curvature and solid, on shapes of known radius drawn into snapshots."""

import math
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from dendrite_tools import run_dir as rd
from dendrite_tools import tip, tip3d

DX = 0.4


def drawn(level: np.ndarray) -> np.ndarray:
    """psi of a diffuse interface on the zero set of `level` (positive inside the crystal)."""
    return np.tanh(level / math.sqrt(2))


def cells(nx: int, ny: int) -> tuple[np.ndarray, np.ndarray]:
    return np.arange(nx)[:, None] * DX, np.arange(ny)[None, :] * DX


def parabola(rho: float, apex: float = 100.0, nx: int = 400, ny: int = 200) -> np.ndarray:
    x, y = cells(nx, ny)
    return drawn(apex - y**2 / (2 * rho) - x)


@pytest.mark.parametrize("rho", [2.0, 5.0, 12.0])
def test_a_parabola_gives_its_radius_both_ways(rho):
    found = tip.measure(parabola(rho), np.zeros((400, 200)), DX)
    assert found.radius == pytest.approx(rho, rel=2e-3)
    assert found.curvature_radius == pytest.approx(rho, rel=5e-3)
    assert found.x == pytest.approx(100.0, abs=0.01)
    assert found.radius_error < 0.01 * rho
    assert found.parabolic
    assert found.rows == pytest.approx(2 * rho / DX, abs=1.5)  # the rows of |y| <= 2 rho


@pytest.mark.parametrize("radius", [3.0, 8.0, 20.0])
def test_a_circle_gives_its_radius_of_curvature_and_is_not_parabolic(radius):
    x, y = cells(200, 200)
    found = tip.measure(drawn(radius - np.hypot(x, y)), np.zeros((200, 200)), DX)
    assert found.curvature_radius == pytest.approx(radius, rel=0.03)
    # A parabola over |y| <= 2 rho takes in the circle's flanks, which fall away faster.
    assert found.radius < 0.8 * radius
    assert not found.parabolic


def test_the_solid_is_read_on_the_axis_behind_the_tip():
    x, _ = cells(400, 200)
    c = np.where(x < 100 - 25, 0.5, np.where(x <= 100 - 10, 0.145, 0.9)) * np.ones((1, 200))
    assert tip.measure(parabola(5.0), c, DX).solid == pytest.approx(0.145)
    near_the_corner = tip.measure(parabola(5.0, apex=20.0), c, DX)
    assert math.isnan(near_the_corner.solid)  # the band reaches past the mirror plane


@pytest.mark.parametrize("case", ["no crystal", "planar front", "front beyond the grid"])
def test_no_tip_without_a_curved_front(case):
    x, y = cells(100, 60)
    psi = {"no crystal": -np.ones((100, 60)), "planar front": drawn(20.0 - x + 0 * y),
           "front beyond the grid": np.ones((100, 60))}[case]
    assert tip.measure(psi, np.zeros((100, 60)), DX) is None


@pytest.mark.parametrize("options", [(), ("--anti-trapping",)])
def test_the_run_summary_and_the_peclet_number_come_from_the_last_snapshot(tmp_path, options):
    # A real run whose last snapshot is replaced by a parabola of radius 3 W; the
    # tip numbers follow from it and the late-time speed.
    from test_view_runs import make_run

    run = make_run(tmp_path / "run", *options, nx=120, ny=60, tmax=40, file_skip=20)  # dx 0.8
    x, y = np.arange(120)[:, None] * 0.8, np.arange(60)[None, :] * 0.8
    psi = drawn(30.0 - y**2 / 6.0 - x)
    (run / "out_40").write_text("".join(f"{p: .16E} {0.3: .16E}\n" for p in psi.ravel()))  # 48 bytes a line
    summary = rd.summarise(run)
    assert summary.tip_shape.radius == pytest.approx(3.0, rel=0.01)
    numbers = summary.tip_numbers()
    assert numbers["peclet"] == pytest.approx(3.0 * summary.fit.speed / (2 * summary.diffusivity), rel=0.01)
    assert numbers["sigma"] == pytest.approx(2 * summary.diffusivity * summary.d0 / (9.0 * summary.fit.speed),
                                             rel=0.03)
    text = subprocess.run([sys.executable, str(Path(__file__).resolve().parents[1] / "dendrite-view"), str(run),
                           "--summary"], capture_output=True, text=True).stdout
    shown = re.search(r"^tip radius +rho = (\S+) ± \S+ \(parabola .* rows of out_40\)", text, re.M)
    assert shown and float(shown.group(1)) == pytest.approx(3.0, rel=0.01), text
    assert "Peclet P = rho V/(2D)" in text
    assert text.count("warning             a run of the specified model") == (options == ())
    side, length = summary.diffusion_lengths()
    assert side == pytest.approx(47.2) and length == pytest.approx(2 * summary.diffusivity / summary.fit.speed)
    assert f"the box (47.2 W) spans {side / length:.2g} diffusion lengths" in text  # fewer than ten


# ----------------------------------------------------------------- boxes --


def paraboloid(rho: float, apex: float, n: int, dx: float, squash: float = 1.0) -> np.ndarray:
    """psi of a solid x <= apex - (y^2 + (squash z)^2) / (2 rho) in an octant of n^3 cells, the
    interface's profile tanh of the distance along x over sqrt 2."""
    i, j, k = np.meshgrid(*(np.arange(n) * dx,) * 3, indexing="ij")
    return np.tanh((apex - (j**2 + (squash * k) ** 2) / (2 * rho) - i) / math.sqrt(2))


def test_a_paraboloid_of_revolution_has_one_radius_in_every_measure():
    psi = paraboloid(rho=8.0, apex=40.0, n=64, dx=0.8)
    tip = tip3d.measure(psi, np.zeros_like(psi), 0.8)
    for radius in (tip.radius_100, tip.radius_110, tip.radius_area):
        assert radius == pytest.approx(8.0, rel=0.05)
    assert tip.x == pytest.approx(40.0, abs=0.2)


def test_a_tip_narrower_off_its_axes_has_a_smaller_radius_in_the_110_plane():
    # z squashed by 1.5: the (100) plane z = 0 keeps rho, the section y = z has rho / ((1 + 1.5^2) / 2).
    psi = paraboloid(rho=8.0, apex=40.0, n=64, dx=0.8, squash=1.5)
    tip = tip3d.measure(psi, np.zeros_like(psi), 0.8)
    assert tip.radius_100 == pytest.approx(8.0, rel=0.05)
    assert tip.radius_110 == pytest.approx(8.0 / 1.625, rel=0.05)
    assert tip.radius_area == pytest.approx(8.0 / 1.5, rel=0.05)  # the ellipse's area pi r_y r_z


def test_the_ivantsov_relation_of_a_paraboloid_and_its_inverse():
    assert tip3d.ivantsov3d(1.0) == pytest.approx(math.e * 0.21938393439552029, rel=1e-12)  # E1(1), tabulated
    for delta in (0.05, 0.3, 0.55, 0.9):
        assert tip3d.ivantsov3d(tip3d.ivantsov3d_peclet(delta)) == pytest.approx(delta, rel=1e-12)
