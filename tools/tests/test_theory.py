"""dendrite-theory: the Ivantsov relation, the boundary integral equation and the selected needle."""

import cmath
import json
import math
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from dendrite_tools import theory as th
from dendrite_tools.directional import Directional

THEORY = str(Path(__file__).resolve().parents[1] / "dendrite-theory")


@pytest.mark.parametrize("omega, peclet, within", [
    (0.55, 0.256934, 2e-6),                   # the published problem's
    (0.01, 0.01**2 / math.pi, 0.02),          # small P: Omega -> sqrt(pi P)
    (0.98, 1 / (2 * 0.02) - 1.5, 0.01),       # large P: 1 - Omega -> 1/(2P) - 3/(4P^2)
    (0.9999, 1 / (2 * 1e-4) - 1.5, 1e-4),     # e^P beyond double precision
])
def test_ivantsov_peclet_number(omega, peclet, within):
    found = th.ivantsov_peclet(omega)
    assert found == pytest.approx(peclet, rel=within)
    assert th.ivantsov(found) == pytest.approx(omega, rel=1e-12)


def test_the_ivantsov_parabola_solves_the_equation_without_surface_tension():
    # sigma = 0: no capillarity, and the parabola z = -x^2 / 2 of radius rho with Omega = Iv(P)
    # solves the integral equation; its residual falls with the nodes as the quadrature's error.
    worst = []
    for nodes in (30, 60, 120):
        problem = th.Problem(0.55, 0.02, 0.15, nodes=nodes)
        x = th.STRETCH * np.sinh(np.arange(1, nodes + 1) * problem.h)
        worst.append(np.max(np.abs(problem.residual(np.append(-x**2 / 2, 0.0)))))
    assert worst[0] < 5e-3 and worst[1] < worst[0] / 6 and worst[2] < worst[1] / 6
    # Another supersaturation, or a parabola of another radius, does not solve it.
    wrong = th.Problem(0.55, 0.02, 0.15, nodes=60)
    x = th.STRETCH * np.sinh(np.arange(1, 61) * wrong.h)
    assert np.max(np.abs(wrong.residual(np.append(-x**2 / 2.2, 0.0)))) > 20 * worst[1]


@pytest.mark.parametrize("omega", [0.8, 0.9])
def test_at_large_peclet_numbers_the_shape_reaches_only_as_deep_as_the_kernel_is_resolved(omega):
    # The kernel's range is 1/P; a shape reaching 8 rho at P 1.4 or 3.7 left its last nodes far
    # coarser than that, and the exact parabola's residual was 9 or 23 there: no needle was found.
    problem = th.Problem(omega, 0.02, 0.15, nodes=60)
    x = th.STRETCH * np.sinh(np.arange(1, 61) * problem.h)
    assert np.max(np.abs(problem.residual(np.append(-x**2 / 2, 0.0)))) < 3e-3
    needle = th.solve(th.Problem(omega, 0.02, 0.15, nodes=40))
    assert needle.residual < 1e-9 and 0 < needle.sigma < th.solve(th.Problem(0.55, 0.02, 0.15, nodes=40)).sigma


@pytest.fixture(scope="module")
def needles():
    """The selected needle at Omega 0.55, k 0.15 for three anisotropies, 40 nodes, and one at 50."""
    found = {eps: th.solve(th.Problem(0.55, eps, 0.15, nodes=40)) for eps in (0.005, 0.01, 0.02)}
    found["finer"] = th.solve(th.Problem(0.55, 0.02, 0.15, nodes=50))
    return found


def test_the_selected_needle_is_converged_and_consistent(needles):
    coarse, fine = needles[0.02], needles["finer"]
    assert coarse.v_d0_over_d == pytest.approx(fine.v_d0_over_d, rel=5e-3)
    assert fine.residual < 1e-9
    p = th.ivantsov_peclet(0.55)
    assert fine.v_d0_over_d == pytest.approx(2 * fine.sigma * p * p, rel=1e-12)
    assert fine.rho_over_d0 == pytest.approx(1 / (fine.sigma * p), rel=1e-12)
    # Capillarity lowers the liquid's composition at the tip: the solid holds a little less than k c_l0.
    assert 0.9 * 0.15 < fine.tip_solid_over_cl0 < 0.15
    assert 0.3 < fine.tip_radius_of_curvature < 1.0  # the tip is sharper than the Ivantsov parabola


def test_the_selection_constant_falls_towards_zero_with_the_anisotropy(needles):
    sigmas = [needles[eps].sigma for eps in (0.005, 0.01, 0.02)]
    assert 0 < sigmas[0] < sigmas[1] < sigmas[2]
    # Roughly as eps^(7/4) for small eps: the local exponent grows towards 7/4 as eps falls.
    slopes = [math.log(sigmas[i + 1] / sigmas[i]) / math.log(2) for i in range(2)]
    assert 1.0 < slopes[1] < slopes[0] < 2.2


def test_the_command_gives_its_keys_and_refuses_what_has_no_needle():
    done = subprocess.run([sys.executable, THEORY, "--omega", "0.55", "--epsilon-4", "0.02", "--partition", "0.15",
                           "--nodes", "40", "--json"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert {"peclet", "sigma", "v_d0_over_d", "rho_over_d0", "tip_solid_over_cl0"} <= found.keys()
    for args, message in ((["--omega", "1.2"], "--omega 1.2: between 0 and 1"),
                          (["--epsilon-4", "0.1"], "--epsilon-4 0.1: above 0 and below 1/15 (the stiffness "
                                                   "1 - 15 eps4 stays positive)"),
                          (["--partition", "-1"], "--partition -1.0: from 0 to 1"),
                          (["--nodes", "5"], "--nodes 5: from 40 to 240 (the time grows as its cube: 9 s at 60, "
                                             "27 s at 90)")):
        options = dict(zip(["--omega", "--epsilon-4", "--partition"], ["0.55", "0.02", "0.15"])) | dict([args])
        refused = subprocess.run([sys.executable, THEORY, *[i for kv in options.items() for i in kv]],
                                 capture_output=True, text=True)
        assert refused.returncode == 1 and refused.stderr == f"dendrite-theory: {message}\n", refused.stderr
    # Allowed, but no needle within the scan: said in one line with the range tried.
    for omega, why in (("0.99", "no selection constant from 0.001 to 0.001 gives a smooth tip"),
                       ("0.9999", "no shape solves the equations at sigma 0.001, the scan's start")):
        refused = subprocess.run([sys.executable, THEORY, "--omega", omega, "--epsilon-4", "0.02", "--partition",
                                  "0.15", "--nodes", "40"], capture_output=True, text=True)
        assert refused.returncode == 1 and refused.stderr == (
            f"dendrite-theory: no steady needle found for Omega {omega}, eps4 0.02, k 0.15 with 40 nodes: {why}\n"
        ), refused.stderr


@pytest.mark.parametrize("delta", [0.3, 0.55])
def test_the_ivantsov_parabola_solves_the_thermal_equation_ever_better_on_finer_grids(delta):
    worst = []
    for nodes in (60, 120):
        problem = th.ThermalProblem(delta, 0.05, nodes=nodes)
        x = th.STRETCH * np.sinh(np.arange(1, nodes + 1) * problem.h)
        worst.append(np.max(np.abs(problem.residual(np.append(-x**2 / 2, 0.0)))))
    assert worst[1] < worst[0] / 8 and worst[1] < 2e-4 * delta


def test_the_thermal_needle_and_its_command():
    # 60 nodes give sigma* within 1.5 % of the 150 nodes' 0.16938 (docs/theory.md).
    needle = th.solve(th.ThermalProblem(0.3, 0.05, nodes=60))
    assert needle.sigma == pytest.approx(0.16938, rel=0.015)
    assert needle.v_d0_over_d == pytest.approx(2 * needle.sigma * needle.peclet**2, rel=1e-12)
    assert needle.residual < 1e-9
    done = subprocess.run([sys.executable, THEORY, "--model", "thermal", "--undercooling", "0.3", "--epsilon-4",
                           "0.05", "--nodes", "60", "--json"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["sigma"] == pytest.approx(needle.sigma, rel=1e-9)
    for args, message in ((["--undercooling", "0.3", "--epsilon-4", "0.05"], "--omega is needed for the alloy model"),
                          (["--model", "thermal", "--epsilon-4", "0.05"], "--undercooling None: between 0 and 1"),
                          (["--model", "thermal", "--undercooling", "0.3", "--partition", "0.1", "--epsilon-4", "0.05"],
                           "--partition goes with the alloy model")):
        done = subprocess.run([sys.executable, THEORY, *args], capture_output=True, text=True)
        assert done.returncode != 0 and message in done.stderr and "Traceback" not in done.stderr, done.stderr


# ------------------------------------------------- directional stability --

def uniform_shift_rate(k, d, v, lt):
    """The rate of the mode q_x = 0 in closed form: with s = sqrt((V/2D)^2 + w/D) the dispersion
    relation is D s^2 - (V - D / l_T) s + V^2 / 4D - V / 2 l_T + k V / l_T = 0, and w = D s^2 - V^2 / 4D,
    s the root of positive real part (complex where the front returns in oscillations)."""
    b, c = -(v - d / lt), v * v / (4 * d) - v / (2 * lt) + k * v / lt
    root = cmath.sqrt(b * b - 4 * d * c)
    s = max(((-b + root) / (2 * d), (-b - root) / (2 * d)), key=lambda z: z.real)
    return d * s * s - v * v / (4 * d)


@pytest.mark.parametrize("speed", [0.5, 2.0, 4.0])
def test_a_uniform_shift_of_the_front_relaxes_at_the_closed_form_rate(speed):
    front = Directional(partition=0.15, diffusivity=1.0, speed=speed, thermal_length=1.0, d0=0.01)
    assert front.growth_rate(1e-7) == pytest.approx(uniform_shift_rate(0.15, 1.0, speed, 1.0), rel=1e-6)
    # With k small, about -k V^2 / D (the quasi-static limit).
    small = Directional(partition=0.001, diffusivity=1.0, speed=speed, thermal_length=1.0, d0=0.01)
    assert small.growth_rate(1e-7).real == pytest.approx(-0.001 * speed ** 2, rel=0.05)


@pytest.mark.parametrize("factor, unstable", [(0.95, False), (1.05, True)])
def test_the_front_breaks_up_above_the_constitutional_supercooling_threshold(factor, unstable):
    front = Directional(partition=0.15, diffusivity=1.0, speed=factor, thermal_length=1.0, d0=1e-6)
    assert (front.fastest(5.0)[1] > 0) == unstable
    assert bool(front.neutral_wavenumbers(5.0)) == unstable


@pytest.mark.parametrize("factor, unstable", [(0.9, True), (1.1, False)])
def test_capillarity_restabilises_the_front_above_the_absolute_stability_speed(factor, unstable):
    # V_a = D / (k d0) for the one-sided model with the temperature gradient small beside it.
    front = Directional(partition=0.15, diffusivity=1.0, speed=factor / (0.15 * 0.01), thermal_length=1.0, d0=0.01)
    assert (front.fastest(2000.0)[1] > 0) == unstable


def test_the_directional_command_gives_its_band_and_refuses_bad_values():
    done = subprocess.run([sys.executable, THEORY, "--model", "directional", "--partition", "0.15", "--diffusivity",
                           "1", "--pulling-speed", "2", "--thermal-length", "1", "--d0", "0.01", "--epsilon-4", "0.02",
                           "--wavenumbers", "1", "5", "--json"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    low, high = found["neutral_wavenumbers"]
    front = Directional(0.15, 1.0, 2.0, 1.0, 0.01, 0.02)
    assert abs(front.growth_rate(low).real) < 1e-6 and abs(front.growth_rate(high).real) < 1e-6
    assert low < found["fastest_wavenumber"] < high and found["fastest_rate"] > 0
    assert [m["wavenumber"] for m in found["modes"]] == [1.0, 5.0] and found["critical_speed"] == 1.0
    for words, said in [(["--pulling-speed", "-2"], "--pulling-speed -2.0: a finite number above 0"),
                        (["--pulling-speed", "2", "--partition", "1"], "--partition 1.0: from 0 to below 1"),
                        (["--pulling-speed", "2", "--omega", "0.5"], "--omega does not go with --model directional")]:
        base = ["--model", "directional", "--partition", "0.15", "--diffusivity", "1", "--thermal-length", "1",
                "--d0", "0.01"]
        refused = subprocess.run([sys.executable, THEORY, *base, *words], capture_output=True, text=True)
        assert refused.returncode != 0 and said in refused.stderr and "Traceback" not in refused.stderr
