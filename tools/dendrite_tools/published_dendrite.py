"""The published isothermal dendrite as runs of the quantitative model: cases, resumable runs, and the
small CSV files of their results from which the validation page is rebuilt.

The problem (Omega 0.55, epsilon_4 0.02, k 0.15, seed 22 d0, box 400 W, dx 0.4 W, dt 0.008 tau0) at two
interface widths, d0/W = 0.277 (lambda 3.19, "wide") and 0.544 (lambda 1.625, "narrow"), each with the
relaxation time proportional to e^u and constant, grown to t D/d0^2 = 10000. A run goes on from its
checkpoint when it was stopped (by a signal, or by the end of a session); its results are written to
DATA/NAME.csv whether or not it has reached its end, with the steps it holds.
"""

from __future__ import annotations

import csv
import functools
import math
import os
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import program
from . import run_dir as rd
from .errors import ToolError
from .tip import SOLID_BEHIND_TIP  # the band of the axis behind the tip, in W, where c_s is read

OMEGA, EPSILON_4, PARTITION = 0.55, 0.02, 0.15
SEED_D0 = 22.0  # the seed's radius in d0
BOX_W = 400.0  # the box in W
WIDTHS = {"wide": 3.19, "narrow": 1.625}  # lambda of each width
# Published V d0/D (digitised, +- 0.001) at t D/d0^2, and the solid's concentration on the axis.
PUBLISHED_SPEED = ((2000, 0.0220), (4000, 0.0187), (5000, 0.0183), (6000, 0.0182), (7000, 0.0182),
                   (8000, 0.0182), (9900, 0.0177))
PUBLISHED_SOLID, PUBLISHED_SOLID_ERROR = 0.144, 0.003
SNAPSHOTS = 10  # snapshots over the run, one every t D/d0^2 = 1000
UNTIL = 10000.0  # t D/d0^2 at the end
SPEED_EVERY = 50.0  # the CSV's speed is sampled every this many t D/d0^2
# The speed is the slope of the tip's position over this window of t D/d0^2: several passages of the
# tip through a cell (about 80 at the wide width, 40 at the narrow one at dx 0.4 W), over which the
# position's steps from cell to cell average out.
SPEED_WINDOW = 200.0


@functools.lru_cache
def scales(lam: float) -> tuple[float, float]:
    """d0 and D of a coupling constant, in W and W^2/tau0, as the program derives them."""
    found = program.scales_of({"lambda": lam})
    return found["d0"], found["D"]


@dataclass(frozen=True)
class Dendrite:
    width: str  # a key of WIDTHS
    model: str  # a key of program.MODEL_OPTIONS
    dx: float = 0.4
    dt: float = 0.008
    narrow_box: bool = False  # the narrow width's box, in d0, instead of 400 W
    until: float = UNTIL  # t D/d0^2 at the end

    @property
    def name(self) -> str:
        box = "_narrow_box" if self.narrow_box else ""
        longer = f"_until{self.until:.0f}" if self.until != UNTIL else ""
        return f"dendrite_{self.width}_{self.model}_dx{self.dx}_dt{self.dt}{box}{longer}"

    @property
    def d0(self) -> float:
        return scales(WIDTHS[self.width])[0]

    @property
    def diffusivity(self) -> float:
        return scales(WIDTHS[self.width])[1]

    @property
    def box(self) -> float:
        """The box's side in W."""
        if not self.narrow_box:
            return BOX_W
        return BOX_W * scales(WIDTHS["narrow"])[0] ** -1 * self.d0

    def values(self) -> dict:
        skip = round(self.until / SNAPSHOTS * self.d0 ** 2 / self.diffusivity / self.dt)
        n = round(self.box / self.dx)
        return {"dx": self.dx, "dt": self.dt, "file_skip": skip, "tmax": SNAPSHOTS * skip, "nx": n, "ny": n,
                "lambda": WIDTHS[self.width], "omega": OMEGA, "epsilon_4": EPSILON_4,
                "rad": round(SEED_D0 * self.d0 / self.dx), "partition": PARTITION}

    def cell_steps(self) -> float:
        v = self.values()
        return float(v["nx"]) * v["ny"] * v["tmax"]

    def label(self) -> str:
        tau = {"anti-trapping": "tau ~ e^u", "anti-trapping-constant-tau": "constant tau",
               "specified": "specified model"}[self.model]
        box = f", box {self.box:.0f} W" if self.narrow_box else ""
        longer = f", to {self.until:.0f}" if self.until != UNTIL else ""
        return f"d0/W {self.d0:.3f}, {tau}, dx {self.dx}, dt {self.dt}{box}{longer}"


def published_cases() -> list[Dendrite]:
    """The required runs: both widths with each relaxation time at the published resolution."""
    return [Dendrite(width, model) for width in ("wide", "narrow")
            for model in ("anti-trapping-constant-tau", "anti-trapping")]


def further_cases() -> list[Dendrite]:
    """The wide width in the narrow width's box (the box does not matter), the specified model beside
    it, the time step halved, and both widths at a finer grid spacing with the time step scaled with
    it: dx 0.2 W at the wide width, 0.3 W at the narrow one (as far as the budget of about four
    core-hours for the page allows)."""
    return [Dendrite("wide", model, narrow_box=True) for model in ("anti-trapping-constant-tau", "anti-trapping")] + [
        Dendrite("wide", "specified"),
        Dendrite("wide", "anti-trapping-constant-tau", dt=0.004),
        Dendrite("wide", "anti-trapping", dt=0.004),
    ] + [Dendrite(width, model, dx=dx, dt=dt) for width, dx, dt in (("wide", 0.2, 0.004), ("narrow", 0.3, 0.006))
         for model in ("anti-trapping-constant-tau", "anti-trapping")]


def long_cases() -> list[Dendrite]:
    """The wide width with a constant tau to t D/d0^2 = 40000 in the box of 400 W (ten diffusion
    lengths 2D/V at the selected needle's speed): how the speed approaches the steady state of
    sharp-interface theory."""
    return [Dendrite("wide", "anti-trapping-constant-tau", until=40000.0)]


def all_cases() -> list[Dendrite]:
    return published_cases() + further_cases() + long_cases()


def case_named(name: str) -> Dendrite | None:
    return next((case for case in all_cases() if case.name == name), None)


def run(case: Dendrite, runs: Path, threads: int | None) -> None:
    """Runs the case, or goes on from its checkpoint; a complete run is left as it is."""
    where = runs / case.name
    resume = (where / "checkpoint").is_file()
    if not resume:
        where.mkdir(parents=True, exist_ok=True)
        base = program.EXAMPLE_INPUT.read_bytes()
        (where / "input").write_bytes(program.input_with_values(base, case.values(), str(where),
                                                                    program.MODEL_OPTIONS[case.model]))
    env = dict(os.environ, OMP_NUM_THREADS=str(threads)) if threads else None
    program.run_in(where, [*program.MODEL_OPTIONS[case.model], "--checkpoint-every", "10m"] + (["--resume"] if resume else []),
                   env=env)


@dataclass
class Results:
    """What a run measured: the tip speed over time and the solid's concentration at each snapshot,
    in the units of the sharp-interface problem."""
    steps: int  # steps the run holds
    tmax: int
    time: np.ndarray  # t D/d0^2
    speed: np.ndarray  # V d0/D
    solid_time: np.ndarray
    solid: np.ndarray  # c_s / c_l0 on the axis, SOLID_BEHIND_TIP behind the tip

    @property
    def complete(self) -> bool:
        return self.steps >= self.tmax

    def speed_at(self, t: float) -> float:
        if len(self.time) == 0 or not self.time[0] <= t <= self.time[-1]:
            return float("nan")
        return float(np.interp(t, self.time, self.speed))


def measure(case: Dendrite, runs: Path) -> Results:
    """Reads the run's tip history and axis profiles."""
    where = runs / case.name
    t, x = rd.read_history(where / "Int_position")
    d0, diffusivity = case.d0, case.diffusivity
    scaled_t = t * diffusivity / d0 ** 2
    v = rd.tip_speed(t, x, window=max(5, round(SPEED_WINDOW * d0 ** 2 / diffusivity / case.dt)))
    samples = np.arange(SPEED_EVERY, scaled_t[-1] + 1e-9, SPEED_EVERY) if len(t) else np.array([])
    speed = np.interp(samples, scaled_t, v * d0 / diffusivity) if len(samples) else samples
    solid_time, solid = [], []
    for step, path in rd.numbered(where, rd.PROFILE):
        if step == 0 or step > len(t):
            continue
        profile = rd.read_pairs(path)
        tip = x[step - 1]
        band = (profile[:, 0] >= tip - SOLID_BEHIND_TIP[1]) & (profile[:, 0] <= tip - SOLID_BEHIND_TIP[0])
        solid_time.append(t[step - 1] * diffusivity / d0 ** 2)
        solid.append(float(profile[band, 1].mean()) if band.any() else float("nan"))
    return Results(len(t), case.values()["tmax"], samples, speed, np.array(solid_time), np.array(solid))


def write_csv(case: Dendrite, results: Results, data: Path) -> Path:
    """The results as DATA/NAME.csv: a comment line with the case and the steps done, then one row per
    sampled time (the speed) and per snapshot (the solid's concentration; the speed column empty)."""
    data.mkdir(parents=True, exist_ok=True)
    path = data / f"{case.name}.csv"
    with open(path, "w", newline="") as f:
        f.write(f"# {case.label()}; steps {results.steps} of {results.tmax}\n")
        out = csv.writer(f)
        out.writerow(["t_D_over_d0sq", "V_d0_over_D", "cs_over_cl0"])
        for t, v in zip(results.time, results.speed):
            out.writerow([f"{t:.1f}", f"{v:.6f}", ""])
        for t, c in zip(results.solid_time, results.solid):
            out.writerow([f"{t:.1f}", "", f"{c:.5f}"])
    return path


def read_csv(case: Dendrite, data: Path) -> Results | None:
    """The results of a case from its CSV file, None when there is none."""
    path = data / f"{case.name}.csv"
    if not path.is_file():
        return None
    try:
        with open(path, newline="", encoding="utf-8") as f:
            first = f.readline(1000)
            rows = list(csv.DictReader(f))
        steps, _, tmax = first.rsplit("steps ", 1)[-1].partition(" of ")
        speed_rows = [r for r in rows if r["V_d0_over_D"]]
        solid_rows = [r for r in rows if r["cs_over_cl0"]]
        column = lambda rows, key: np.array([float(r[key]) for r in rows])  # noqa: E731
        return Results(int(steps), int(tmax), column(speed_rows, "t_D_over_d0sq"), column(speed_rows, "V_d0_over_D"),
                       column(solid_rows, "t_D_over_d0sq"), column(solid_rows, "cs_over_cl0"))
    except (OSError, UnicodeDecodeError, ValueError, KeyError, TypeError, csv.Error) as e:
        raise ToolError(f"{path}: not the results of a run as tools/validate writes them ({e})") from None


def late_solid(results: Results) -> float:
    """c_s / c_l0 averaged over the snapshots from t D/d0^2 = 5000 on."""
    late = results.solid_time >= 5000 - 1
    return float(np.nanmean(results.solid[late])) if late.any() else float("nan")


def worst_published_deviation(results: Results) -> float:
    """The largest relative difference from the published speed over the published points the run has
    reached; NaN when it has reached none."""
    found = [abs(results.speed_at(t) / v - 1) for t, v in PUBLISHED_SPEED]
    reached = [d for d in found if math.isfinite(d)]
    return max(reached) if reached else float("nan")


def core_hours(cases: list[Dendrite], ns_per_cell_step: float = 3.5) -> float:
    """A rough cost of the runs on one core at the quantitative model's speed on large grids."""
    return math.fsum(case.cell_steps() for case in cases) * ns_per_cell_step * 1e-9 / 3600
