"""The validation page: what the program computes against what theory gives, measured by one command.

    tools/validate [--quick] [-o docs/validation.md] [--runs DIR]

Runs the cases in DIR (default build/validation, one directory per run) and writes the page with
its tables and plot. Every stated assertion is checked: the tool exits 1 when one fails. --quick
runs the small cases only (the planar front at the published resolution and the conservation
check), as the test suite does.
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import program
from .run_dir import pyplot, read_history, read_pairs

OMEGA, PARTITION, LAMBDA = 0.55, 0.15, 3.19  # the published isothermal problem: d0/W = 0.277
D = 0.6267 * LAMBDA  # the solute diffusivity in W^2/tau


def peclet_of_planar_front(omega: float) -> float:
    """p with omega = sqrt(pi p) e^p erfc(sqrt p): the front of a planar crystal growing into a
    supersaturated liquid is X = 2 sqrt(p D t) (the one-dimensional similarity solution)."""
    low, high = 1e-12, 50.0
    for _ in range(200):
        middle = 0.5 * (low + high)
        if math.sqrt(math.pi * middle) * math.exp(middle) * math.erfc(math.sqrt(middle)) > omega:
            high = middle
        else:
            low = middle
    return 0.5 * (low + high)


@dataclass
class Planar:
    """A planar front grown from x = 0.8 W for t = 320 tau0 in a box of 200 W (eight diffusion lengths
    sqrt(D t) at the end), one row of cells (ny 2)."""
    dx: float
    dt: float
    model: str  # "anti-trapping" or "specified"

    @property
    def name(self) -> str:
        return f"planar_{self.model}_dx{self.dx}_dt{self.dt}"

    def values(self) -> dict:
        steps = round(320 / self.dt)
        return {"dx": self.dx, "dt": self.dt, "file_skip": steps, "tmax": steps, "nx": round(200 / self.dx), "ny": 2,
                "lambda": LAMBDA, "omega": OMEGA, "epsilon_4": 0.0, "rad": round(0.8 / self.dx),
                "partition": PARTITION}

    def options(self) -> list[str]:
        return ["--initial", "planar"] + (["--anti-trapping"] if self.model == "anti-trapping" else [])


def prepare(run: Path, values: dict) -> None:
    run.mkdir(parents=True, exist_ok=True)
    base = program.EXAMPLE_INPUT.read_bytes()
    (run / "input").write_bytes(program.input_with_values(base, values, str(run)))


def measure_planar(case: Planar, runs: Path) -> dict:
    """The front's Peclet number from X against sqrt(t) over the second half of the run (the late
    slope of X^2 against t with the offset of the start removed), and the solid grown after the first
    quarter of the run, out of the interface's tail, as a fraction of k c_l0 (c_l0 = 1: the liquid at
    a flat interface in equilibrium)."""
    run = runs / case.name
    prepare(run, case.values())
    program.run_in(run, case.options())
    t, x = read_history(run / "Int_position")
    late = t >= t[-1] / 2
    slope = np.polyfit(np.sqrt(t[late]), x[late], 1)[0]
    profile = read_pairs(run / f"centre_conc_{case.values()['tmax']}")
    grown = (profile[:, 0] > np.interp(t[-1] / 4, t, x)) & (profile[:, 0] < x[-1] - 6.0)
    return {"peclet": (slope / 2) ** 2 / D, "solid_over_k": float(profile[grown, 1].mean()) / PARTITION,
            "front": float(x[-1])}


def solute_total(c: np.ndarray) -> float:
    """The quadrant's solute: cells on a mirror plane count half, corners a quarter (math.fsum)."""
    weights = np.ones_like(c)
    weights[[0, -1], :] *= 0.5
    weights[:, [0, -1]] *= 0.5
    return math.fsum((c * weights).ravel())


def measure_conservation(model: str, runs: Path) -> float:
    """The relative change of the total solute over 1500 steps of a dendrite on 120 x 120 cells."""
    run = runs / f"conservation_{model}"
    prepare(run, {"dx": 0.8, "dt": 0.05, "file_skip": 1500, "tmax": 1500, "nx": 120, "ny": 120, "lambda": 2.0,
                  "omega": 0.6, "epsilon_4": 0.05, "rad": 10, "partition": PARTITION})
    program.run_in(run, ["--anti-trapping"] if model == "anti-trapping" else [])
    start, end = (solute_total(read_pairs(run / name)[:, 1].reshape(120, 120)) for name in ("out_0", "out_1500"))
    return (end - start) / start


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="validate", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the small cases only")
    parser.add_argument("-o", "--output", type=Path, default=program.TOOLS.parent / "docs" / "validation.md")
    parser.add_argument("--runs", type=Path, default=program.TOOLS.parent / "build" / "validation")
    args = parser.parse_args(argv)
    resolutions = [(0.4, 0.008)] if args.quick else [(0.4, 0.008), (0.4, 0.004), (0.2, 0.004)]
    p = peclet_of_planar_front(OMEGA)
    planar = {(dx, dt, model): measure_planar(Planar(dx, dt, model), args.runs)
              for dx, dt in resolutions for model in ("anti-trapping", "specified")}
    conservation = {model: measure_conservation(model, args.runs) for model in ("anti-trapping", "specified")}
    checks = [
        (f"planar front, dx {dx}, dt {dt}: Peclet number within 1 % of {p:.6f}",
         abs(planar[dx, dt, "anti-trapping"]["peclet"] / p - 1) < 0.01) for dx, dt in resolutions] + [
        (f"planar front, dx {dx}, dt {dt}: new solid within 0.5 % of k c_l0 with the current",
         abs(planar[dx, dt, "anti-trapping"]["solid_over_k"] - 1) < 0.005) for dx, dt in resolutions] + [
        ("dendrite on 120 x 120, 1500 steps: total solute conserved to 1e-13 with the current",
         abs(conservation["anti-trapping"]) < 1e-13)]
    args.output.parent.mkdir(parents=True, exist_ok=True)
    plot_planar(args.runs, resolutions, p, args.output.with_name(args.output.stem + "-planar.png"))
    args.output.write_text(page(args.quick, p, resolutions, planar, conservation, checks))
    failed = [text for text, holds in checks if not holds]
    for text in failed:
        print(f"validate: does not hold: {text}")
    print(f"validate: {args.output}: {len(checks) - len(failed)} of {len(checks)} checks hold")
    return 1 if failed else 0


def plot_planar(runs: Path, resolutions: list, p: float, path: Path) -> None:
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5), constrained_layout=True)
    for model, style in (("anti-trapping", "-"), ("specified", "--")):
        t, x = read_history(runs / Planar(*resolutions[0], model).name / "Int_position")
        ax.plot(t, x, style, label=f"{model} model (dx {resolutions[0][0]}, dt {resolutions[0][1]})")
    t = np.linspace(0, 320, 200)
    ax.plot(t, 0.8 + 2 * np.sqrt(p * D * t), ":k", label="theory: X = X0 + 2 sqrt(p D t)")
    ax.set_xlabel("t / tau0")
    ax.set_ylabel("front position X / W")
    ax.set_title(f"Planar front, Omega = {OMEGA}, k = {PARTITION}, d0/W = 0.277")
    ax.legend(fontsize="small")
    fig.savefig(path)
    plt.close(fig)


def page(quick: bool, p: float, resolutions: list, planar: dict, conservation: dict, checks: list) -> str:
    rows = "\n".join(
        f"| {dx} | {dt} | {model} | {m['peclet']:.6f} | {100 * (m['peclet'] / p - 1):+.2f} % | "
        f"{m['solid_over_k']:.4f} | {m['front']:.2f} |"
        for (dx, dt, model), m in planar.items())
    check_rows = "\n".join(f"| {text} | {'holds' if holds else '**does not hold**'} |" for text, holds in checks)
    return f"""# Validation

Made by `tools/validate{' --quick' if quick else ''}` (every number below is measured by it; the runs are in
`build/validation`). {'This is the quick subset; `tools/validate` without `--quick` adds two resolutions.' if quick else ''}

## A planar front

A flat crystal grows into a liquid of supersaturation Omega = {OMEGA} (k = {PARTITION}, lambda = {LAMBDA},
d0/W = 0.277, epsilon_4 = 0), started with `--initial planar` at x = 0.8 W in a box of 200 W (eight
diffusion lengths at the end), for t = 320 tau0. The sharp-interface theory gives X = 2 sqrt(p D t) with
Omega = sqrt(pi p) e^p erfc(sqrt p): p = {p:.6f}, so the late slope of X^2 against t is 4 p D = {4 * p * D:.5f}
W^2/tau0 (D = 0.6267 lambda = {D:.5f}). The measured p is (slope of X against sqrt t over the second half)^2 / (4 D),
the late slope of X^2 with the offset of the start removed. The solid grown after the first quarter of
the run, more than 6 W behind the final front (out of the interface's tail), is compared with k c_l0 (c_l0 = 1, the liquid at a flat interface in equilibrium); above 1 the solid traps
solute.

| dx / W | dt / tau0 | model | p | off | c_s / (k c_l0) | X at the end / W |
|---|---|---|---|---|---|---|
{rows}

![Front position against time](validation-planar.png)

## Conservation of the solute

A dendrite (example physics on 120 x 120 cells, seed of 10 cells, 1500 steps); the total solute from the
snapshots (16 digits; cells on a mirror plane half, corners a quarter), relative change over the run:
quantitative model {conservation['anti-trapping']:.2e}, specified model (in-place sweeps)
{conservation['specified']:.2e}.

## Checks

| assertion | |
|---|---|
{check_rows}

The published isothermal dendrite (Omega 0.55, epsilon_4 0.02, box 400 W) and the convergence of the
dendrite's speed in dx and dt are not on this page yet: they need grids beyond the 1199 cells the program
takes and some core-hours of runs.
"""
