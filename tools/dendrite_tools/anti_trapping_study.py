"""The anti-trapping current against the specified model: a study the user can rerun.

    tools/anti-trapping-study [-o DIR] [--widths] [--separate] [-j N]

For each run it reports, in both models (the specified one and --anti-trapping):
- solute trapping: on the x axis, e^u in the solid 10 to 25 cells behind the tip
  over e^u where psi crosses 0 at the tip (1 when the solid holds k times the
  liquid's concentration at the interface);
- the dimensionless tip speed V d0 / D against the time t D / d0^2, with
  d0 = a1 W / lambda (a1 = 5 sqrt(2) / 8, W = 1) and D = 0.6267 lambda;
- the total solute of the interior at the start and at the end.

The base case is the classical isothermal dendrite (dx 0.4, dt 0.008,
lambda 3.19, omega 0.55, epsilon_4 0.02, k 0.15, 400 x 400 cells, 30000 steps).
With --widths it also runs one physical problem (a domain of 300 d0, a seed of
21.7 d0, up to t D / d0^2 = 4800) at three interface widths, d0 / W = 0.277,
0.4 and 0.552, with dx / W = 0.4, and the narrowest again with dx / W = 0.2,
which has the grid spacing in units of d0 of the widest. With --separate it runs that
problem again with one thing changed at a time (the seed radius, the grid spacing, the
domain size), to tell the causes of the width dependence apart. Results go to DIR (default
anti-trapping-study): the runs are parameter studies of dendrite-sweep, one per model
(DIR/specified.toml and DIR/anti-trapping.toml, each case a point, its run directory in
DIR/specified/ or DIR/anti-trapping/), and study.md and study.png.
"""

from __future__ import annotations

import argparse
import functools
import math
import shutil
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import run_dir as rd
from .errors import ToolError
from .program import EXAMPLE_INPUT, find_program, scales_of
from .sweep import engine
from .sweep.study import Point, load_study


@dataclass
class Case:
    name: str
    dx: float
    dt: float
    file_skip: int
    tmax: int
    n: int
    lam: float
    rad: int
    omega: float = 0.55
    epsilon_4: float = 0.02
    partition: float = 0.15

    def values(self) -> dict:
        """The eleven parameters of the case's run."""
        return {"dx": self.dx, "dt": self.dt, "file_skip": self.file_skip, "tmax": self.tmax, "nx": self.n,
                "ny": self.n, "lambda": self.lam, "omega": self.omega, "epsilon_4": self.epsilon_4, "rad": self.rad,
                "partition": self.partition}

    @property
    def d0(self) -> float:
        return scales(self.lam)[0]

    @property
    def diffusivity(self) -> float:
        return scales(self.lam)[1]


@functools.lru_cache
def scales(lam: float) -> tuple[float, float]:
    """The program's d0 and D for a coupling constant lambda."""
    found = scales_of({"lambda": lam})
    return found["d0"], found["D"]


def classical() -> Case:
    return Case("classical", 0.4, 0.008, 3000, 30000, 400, 3.19, 8)


def problem(name: str, lam: float, dx: float, domain: float = 300, seed: float = 21.7, until: float = 4800,
            dt: float | None = None) -> Case:
    """One physical problem in units of d0: a domain and a seed radius, grown up to t D / d0^2 = until;
    the time step 0.008 or four fifths of the diffusion limit, whichever is smaller, unless given."""
    d0, diffusivity = scales(lam)
    n = round(domain * d0 / dx)
    rad = round(seed * d0 / dx)
    if dt is None:
        dt = min(0.008, 0.8 * dx * dx / (4 * diffusivity))
    tmax = math.ceil(until * d0 * d0 / diffusivity / dt)
    return Case(name, dx, dt, max(1, tmax // 6), tmax, n, lam, rad)


def width_series() -> list[Case]:
    """One physical problem at three interface widths, dx / W = 0.4 throughout, and the
    narrowest width again at dx / W = 0.2, the grid spacing in units of d0 of the widest."""
    return [problem(f"width_{scales(lam)[0]:.3f}_dx_{dx}", lam, dx)
            for lam, dx in ((3.19, 0.4), (2.21, 0.4), (1.6, 0.4), (3.19, 0.2))]


def separation_series() -> list[Case]:
    """The width series' problem changed one thing at a time, up to t D / d0^2 = 3000, to tell
    the causes of its width dependence apart: the seed radius (10.85 and 43.4 d0 instead of
    21.7), the time step (halved at both outer widths), the grid spacing (dx / W = 0.3 at both outer widths) and the
    domain (600 d0 instead of 300 at both outer widths)."""
    narrow, wide = 3.19, 1.6
    return [
        problem("seed_10.9_narrow", narrow, 0.4, seed=10.85, until=3000),
        problem("seed_43.4_narrow", narrow, 0.4, seed=43.4, until=3000),
        problem("dt_0.004_narrow", narrow, 0.4, until=3000, dt=0.004),
        problem("dt_0.004_wide", wide, 0.4, until=3000, dt=0.004),
        problem("dx_0.3_narrow", narrow, 0.3, until=3000),
        problem("dx_0.3_wide", wide, 0.3, until=3000),
        problem("domain_600_narrow", narrow, 0.4, domain=600, until=3000),
        problem("domain_600_wide", wide, 0.4, domain=600, until=3000),
        # Late times on the larger domain, each width on a grid and time step it has converged on.
        problem("late_narrow", narrow, 0.3, domain=600, until=8000, dt=0.002),
        problem("late_narrow_seed_10.9", narrow, 0.3, domain=600, seed=10.85, until=8000, dt=0.002),
        problem("late_wide", wide, 0.4, domain=600, until=8000),
    ]


MODELS = ("specified", "anti-trapping")


def run_cases(jobs: list[tuple[Case, str]], out: Path, parallel: int) -> list[Path]:
    """Runs the cases as parameter studies of dendrite-sweep, one per model, each case a point
    of zipped values (every parameter given, on the shipped example's parameter file), `parallel`
    runs at a time; the run directory of each job."""
    out.mkdir(parents=True, exist_ok=True)
    shutil.copyfile(EXAMPLE_INPUT, out / "input")
    folders = {}
    for model in MODELS:
        cases = [case for case, m in jobs if m == model]
        if not cases:
            continue
        names = list(cases[0].values())
        vary = "\n".join(f"{name} = [{', '.join(repr(c.values()[name]) for c in cases)}]" for name in names)
        path = out / f"{model}.toml"
        path.write_text(f'combine = "zip"\nanti_trapping = {str(model == "anti-trapping").lower()}\n'
                        f"[vary]\n{vary}\n")
        study = load_study(path)
        if engine.run(study, "local", parallel, retry_failed=False, quiet=True) != 0:
            raise ToolError(f"{path}: some runs did not complete (see {study.folder / 'results.csv'})")
        folders[model] = study.folder
    return [folders[model] / Point(case.values()).name for case, model in jobs]


def eu_of(psi: np.ndarray, c: np.ndarray, k: float) -> np.ndarray:
    return 2 * c / ((1 + k) - (1 - k) * psi)


def trapping(run_dir: Path, case: Case) -> tuple[float, float, float]:
    """e^u in the solid 10 to 25 cells behind the tip, e^u at the tip, and their ratio, on the last snapshot."""
    step, path = rd.numbered(run_dir, rd.SNAPSHOT)[-1]
    psi, c = rd.read_snapshot(path, rd.Grid(case.n, case.n, case.dx, case.dt))
    axis_psi, axis_eu = psi[:, 0], eu_of(psi[:, 0], c[:, 0], case.partition)
    tip = int(np.nonzero((axis_psi[:-1] > 0) & (axis_psi[1:] <= 0))[0][0])
    w = axis_psi[tip] / (axis_psi[tip] - axis_psi[tip + 1])
    at_tip = axis_eu[tip] + w * (axis_eu[tip + 1] - axis_eu[tip])
    solid = float(np.mean(axis_eu[tip - 25:tip - 9]))
    return solid, float(at_tip), solid / float(at_tip)


def solute(run_dir: Path, case: Case) -> tuple[float, float]:
    """Total c of the interior in the first and the last snapshot."""
    snapshots = rd.numbered(run_dir, rd.SNAPSHOT)
    grid = rd.Grid(case.n, case.n, case.dx, case.dt)
    totals = [float(np.sum(rd.read_snapshot(path, grid)[1])) for _, path in (snapshots[0], snapshots[-1])]
    return totals[0], totals[1]


def speed_curve(run_dir: Path, case: Case) -> tuple[np.ndarray, np.ndarray]:
    """Dimensionless time and tip speed, the speed smoothed over a window of 1% of the run."""
    t, x = rd.read_history(run_dir / "Int_position")
    keep = np.isfinite(x)
    t, x = t[keep], x[keep]
    v = rd.tip_speed(t, x, window=max(5, len(t) // 100))
    return t * case.diffusivity / case.d0**2, v * case.d0 / case.diffusivity


def at_times(tau: np.ndarray, speed: np.ndarray, times: list[float]) -> list[float]:
    """The speed at the given times; a run that ends within a step or two of a time gives its last value."""
    end = tau[-1] + 2 * (tau[-1] - tau[-2])
    return [float(np.interp(T, tau, speed)) if tau[0] <= T <= end else float("nan") for T in times]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("-o", "--out", type=Path, default=Path("anti-trapping-study"))
    parser.add_argument("--widths", action="store_true", help="also run the interface-width series")
    parser.add_argument("--separate", action="store_true",
                        help="also run the width series' problem with one thing changed at a time (seed, grid, "
                        "domain), with the anti-trapping current only")
    parser.add_argument("-j", "--jobs", type=int, default=1, help="runs at a time (threads are shared among them)")
    args = parser.parse_args(argv)
    if args.jobs < 1:
        raise ToolError(f"-j {args.jobs}: at least one run at a time")
    if find_program() is None:
        raise ToolError("the dendrite program was not found (build it, or set DENDRITE_EXE)")
    cases = [classical()] + (width_series() if args.widths else [])
    jobs = [(case, model) for case in cases for model in MODELS]
    if args.separate:
        extra = separation_series()
        cases += extra
        jobs += [(case, "anti-trapping") for case in extra]
    dirs = run_cases(jobs, args.out, args.jobs)

    lines = ["| case | model | d0/W | e^u solid | e^u tip | ratio | solute start | solute end | drift |",
             "|---|---|---|---|---|---|---|---|---|"]
    curves = []
    times = [250, 500, 1000, 2000, 3000, 4000, 4750, 6000, 8000]
    speed_lines = ["| case | model | " + " | ".join(f"V d0/D at {T}" for T in times) + " |",
                   "|---|---|" + "---|" * len(times)]
    for (case, model), run_dir in zip(jobs, dirs):
        solid, tip, ratio = trapping(run_dir, case)
        start, end = solute(run_dir, case)
        lines.append(f"| {case.name} | {model} | {case.d0:.3f} | {solid:.4f} | {tip:.4f} | {ratio:.4f} | "
                     f"{start:.2f} | {end:.2f} | {(end - start) / start:+.2e} |")
        tau, speed = speed_curve(run_dir, case)
        curves.append((case, model, tau, speed))
        speed_lines.append(f"| {case.name} | {model} | " +
                           " | ".join(f"{v:.4f}" for v in at_times(tau, speed, times)) + " |")
    report = "\n".join(lines) + "\n\n" + "\n".join(speed_lines) + "\n"
    (args.out / "study.md").write_text(report)
    print(report)

    plt = rd.pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5))
    colours = {case.name: f"C{k}" for k, case in enumerate(cases)}
    for case, model, tau, speed in curves:
        ax.plot(tau, speed, "-" if model == "anti-trapping" else "--", color=colours[case.name],
                label=f"{case.name}, {model}")
    ax.set_xlabel("t D / d0²")
    ax.set_ylabel("V d0 / D")
    ax.set_ylim(0, 0.08)
    ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(args.out / "study.png", dpi=100)
    if args.separate:
        plot_separation(curves, args.out / "separation.png")
    return 0


def plot_separation(curves, path: Path):
    """The outer widths of the width series and the runs that change one thing, all with the current."""
    plt = rd.pyplot()
    fig, ax = plt.subplots(figsize=(7.5, 4.8))
    shown = [c for c in curves if c[1] == "anti-trapping" and not c[0].name.startswith(("classical", "width_0.400"))]
    for k, (case, _, tau, speed) in enumerate(shown):
        style = "-" if case.name.startswith("width") else "--"
        ax.plot(tau, speed, style, color=plt.cm.tab20(k % 20), label=case.name)
    ax.set_xlabel("t D / d0²")
    ax.set_ylabel("V d0 / D (with the anti-trapping current)")
    ax.set_xlim(0, 8000)
    ax.set_ylim(0, 0.06)
    ax.legend(fontsize=7, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)

