"""The validation page: what the program computes against what theory gives, measured by one command.

    tools/validate [--quick] [-o PAGE] [--runs DIR] [--data DIR] [--box-data DIR]
                   [--directional-data DIR] [--measure-directional WORK]
                   [--case NAME]... [--page-only] [--list] [--threads N]

Runs the cases in --runs (default build/validation, one directory per run) and writes the page with
its tables and plots. Every stated assertion is checked: the tool exits 1 when one fails (or has
not been measured yet). --quick runs the small cases only (the planar front at the published
resolution and the conservation check), as the test suite does; its page goes to
--runs/validation-quick.md, never over the committed docs/validation.md, which only the full
validation rewrites (default -o).

The published dendrite's runs take about four core-hours. Each goes on from its checkpoint when it
was stopped, and its results are kept in a small CSV file in --data (default
docs/validation-data, committed), from which the page is rebuilt: --case NAME runs only the named
runs, --page-only none, --list names them with their state and cost. The box convergence table is
read from --box-data (default docs/box-convergence, whose run-all.sh makes its results.csv); the
tool does not run the boxes. The directional runs are made by docs/directional/run-all.sh WORK;
--measure-directional WORK measures those finished into --directional-data (default
docs/directional) before the page is made.
"""

from __future__ import annotations

import argparse
import csv
import math
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import program
from . import published_dendrite as pd
from . import validate_directional as vd
from .errors import ToolError
from .run_dir import pyplot, read_history, read_pairs
from .theory import ivantsov_peclet

OMEGA, PARTITION, LAMBDA = 0.55, 0.15, 3.19  # the published isothermal problem: d0/W = 0.277
D = 0.6267 * LAMBDA  # the solute diffusivity in W^2/tau


# The quantitative model as --anti-trapping runs it (its relaxation time constant).
QUANTITATIVE = "anti-trapping-constant-tau"


@dataclass
class Planar:
    """A planar front grown from x = 0.8 W for t = 320 tau0 in a box of 200 W (eight diffusion lengths
    sqrt(D t) at the end), one row of cells (ny 2)."""
    dx: float
    dt: float
    model: str  # QUANTITATIVE or "specified"

    @property
    def name(self) -> str:
        return f"planar_{self.model}_dx{self.dx}_dt{self.dt}"

    def values(self) -> dict:
        steps = round(320 / self.dt)
        return {"dx": self.dx, "dt": self.dt, "file_skip": steps, "tmax": steps, "nx": round(200 / self.dx), "ny": 2,
                "lambda": LAMBDA, "omega": OMEGA, "epsilon_4": 0.0, "rad": round(0.8 / self.dx),
                "partition": PARTITION}

    def options(self) -> list[str]:
        return ["--initial", "planar", *program.MODEL_OPTIONS[self.model]]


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
    program.run_in(run, list(program.MODEL_OPTIONS[model]))
    start, end = (solute_total(read_pairs(run / name)[:, 1].reshape(120, 120)) for name in ("out_0", "out_1500"))
    return (end - start) / start


COMMITTED_PAGE = program.TOOLS.parent / "docs" / "validation.md"


def page_path(args: argparse.Namespace) -> Path:
    """The page to write: the quick subset never replaces the committed page of the full validation."""
    if not args.quick:
        return args.output or COMMITTED_PAGE
    if args.output is None:
        return args.runs / "validation-quick.md"
    if args.output.resolve() == COMMITTED_PAGE.resolve():
        raise ToolError(f"-o {args.output}: the committed page is the full validation's; --quick writes elsewhere")
    return args.output


def threads_count(text: str) -> int:
    if not text.isdigit() or not 1 <= int(text) <= 1024:
        raise argparse.ArgumentTypeError(f"a whole number from 1 to 1024, not {text!r}")
    return int(text)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="validate", description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="the small cases only")
    parser.add_argument("-o", "--output", type=Path,
                        help="the page (default docs/validation.md; with --quick, RUNS/validation-quick.md)")
    parser.add_argument("--runs", type=Path, default=program.TOOLS.parent / "build" / "validation")
    parser.add_argument("--data", type=Path, default=program.TOOLS.parent / "docs" / "validation-data",
                        help="the dendrite runs' results (CSV)")
    parser.add_argument("--case", action="append", default=[], metavar="NAME",
                        help="run only this dendrite run (again for more); --list names them")
    parser.add_argument("--page-only", action="store_true", help="run no dendrite: take their results as they are")
    parser.add_argument("--box-data", type=Path, default=program.TOOLS.parent / "docs" / "box-convergence",
                        help="the box convergence study's results (its run-all.sh makes them)")
    parser.add_argument("--directional-data", type=Path, default=program.TOOLS.parent / "docs" / "directional",
                        help="the directional runs' results (CSV)")
    parser.add_argument("--measure-directional", type=Path, metavar="WORK",
                        help="measure the directional runs of WORK (docs/directional/run-all.sh makes them) first")
    parser.add_argument("--list", action="store_true", help="name the dendrite runs, their state and cost, and exit")
    parser.add_argument("--threads", type=threads_count, help="threads of each dendrite run (default: every core)")
    args = parser.parse_args(argv)
    if args.list:
        print(case_list(args.data))
        return 0
    if args.case and (args.page_only or args.quick):
        raise ToolError(f"--case runs a dendrite run; {'--page-only' if args.page_only else '--quick'} runs none")
    args.output = page_path(args)
    unknown = [name for name in args.case if pd.case_named(name) is None]
    if unknown:
        raise ToolError(f"--case {unknown[0]}: no such run (tools/validate --list names them)")
    resolutions = [(0.4, 0.008)] if args.quick else [(0.4, 0.008), (0.4, 0.004), (0.2, 0.004)]
    p = ivantsov_peclet(OMEGA)  # the planar front X = 2 sqrt(p D t)
    planar = {(dx, dt, model): measure_planar(Planar(dx, dt, model), args.runs)
              for dx, dt in resolutions for model in (QUANTITATIVE, "specified")}
    conservation = {model: measure_conservation(model, args.runs) for model in (QUANTITATIVE, "specified")}
    dendrites = {} if args.quick else dendrite_results(args)
    box = None if args.quick else read_box_convergence(args.box_data)
    if args.measure_directional and not args.quick:
        for name in vd.measure(args.measure_directional, args.directional_data):
            print(f"validate: the directional run {name} has not finished; its results are not measured")
    directional = None if args.quick else vd.read_results(args.directional_data)
    checks = [
        (f"planar front, dx {dx}, dt {dt}: Peclet number within 1 % of {p:.6f}",
         abs(planar[dx, dt, QUANTITATIVE]["peclet"] / p - 1) < 0.01) for dx, dt in resolutions] + [
        (f"planar front, dx {dx}, dt {dt}: new solid within 0.5 % of k c_l0 with the current",
         abs(planar[dx, dt, QUANTITATIVE]["solid_over_k"] - 1) < 0.005) for dx, dt in resolutions] + [
        ("dendrite on 120 x 120, 1500 steps: total solute conserved to 1e-13 with the current",
         abs(conservation[QUANTITATIVE]) < 1e-13)] + dendrite_checks(dendrites) + box_checks(box) + (
        vd.checks(directional) if directional else [])
    args.output.parent.mkdir(parents=True, exist_ok=True)
    plot_planar(args.runs, resolutions, p, args.output.with_name(args.output.stem + "-planar.png"))
    text = page(args.quick, p, resolutions, planar, conservation, checks)
    if dendrites:
        text += dendrite_section(dendrites, args.output)
        text += steady_state_section(dendrites, args.output)
    if box:
        text += box_section(box)
    if directional:
        text += vd.section(directional, args.output)
    args.output.write_text(text)
    failed = [(text, holds) for text, holds in checks if not holds]
    for text, holds in failed:
        print(f"validate: {'not measured yet' if holds is None else 'does not hold'}: {text}")
    print(f"validate: {args.output}: {len(checks) - len(failed)} of {len(checks)} checks hold")
    return 1 if failed else 0


def plot_planar(runs: Path, resolutions: list, p: float, path: Path) -> None:
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7, 4.5), constrained_layout=True)
    for model, style in ((QUANTITATIVE, "-"), ("specified", "--")):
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
    verdicts = {True: "holds", False: "**does not hold**", None: "**not measured yet**"}
    check_rows = "\n".join(f"| {text} | {verdicts[holds]} |" for text, holds in checks)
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
quantitative model {conservation[QUANTITATIVE]:.2e}, specified model (in-place sweeps)
{conservation['specified']:.2e}.

## Checks

| assertion | |
|---|---|
{check_rows}
{QUICK_NOTE if quick else ""}"""


QUICK_NOTE = "\nThe published isothermal dendrite is measured by `tools/validate` without `--quick`.\n"


# ------------------------------------------------------------ the published dendrite --


def case_list(data: Path) -> str:
    lines = []
    for case in pd.all_cases():
        results = pd.read_csv(case, data)
        state = "not run" if results is None else f"{results.steps} of {results.tmax} steps"
        lines.append(f"{case.name}  {case.values()['nx']}^2 cells, {state}, about "
                     f"{pd.core_hours([case]):.2f} core-hours in all")
    return "\n".join(lines)


def dendrite_results(args) -> dict:
    """Runs the dendrite runs asked for (each from its checkpoint), writes their CSV files, and
    returns the results of every run that has one."""
    chosen = [] if args.page_only else [pd.case_named(n) for n in args.case] or pd.all_cases()
    for case in chosen:
        print(f"validate: {case.name}", flush=True)
        try:
            pd.run(case, args.runs, args.threads)
        finally:  # also a run stopped part of the way: its results so far
            if (args.runs / case.name / "Int_position").is_file():
                pd.write_csv(case, pd.measure(case, args.runs), args.data)
    return {case: results for case in pd.all_cases() if (results := pd.read_csv(case, args.data)) is not None}


def dendrite_checks(results: dict) -> list:
    """The required agreement with the published run: with a constant tau, both widths within 3 % of
    the speed from t D/d0^2 = 2000 to 9900, and the solid's concentration within 0.003."""
    if not results:
        return []
    checks = []
    for case in pd.published_cases():
        if case.model != "anti-trapping-constant-tau":
            continue
        found = results.get(case)
        done = found is not None and found.complete
        checks.append((f"{case.label()}: V d0/D within 3 % of the published curve from t D/d0^2 = 2000 to 9900",
                       pd.worst_published_deviation(found) <= 0.03 if done else None))
        checks.append((f"{case.label()}: c_s/c_l0 within {pd.PUBLISHED_SOLID_ERROR} of {pd.PUBLISHED_SOLID}",
                       abs(pd.late_solid(found) - pd.PUBLISHED_SOLID) <= pd.PUBLISHED_SOLID_ERROR if done else None))
    return checks


def shown(value: float, digits: int = 4, scale: float = 1.0, unit: str = "") -> str:
    return f"{scale * value:.{digits}f}{unit}" if math.isfinite(value) else "–"


def speed_row(case: pd.Dendrite, results: pd.Results) -> str:
    speeds = " | ".join(shown(results.speed_at(t)) for t, _ in pd.PUBLISHED_SPEED)
    worst = shown(pd.worst_published_deviation(results), 1, 100, " %")
    return f"| {case.label()} | {results.steps} of {results.tmax} | {speeds} | {worst} | {shown(pd.late_solid(results))} |"


def late_speed(results: pd.Results, start: float = 5000, end: float = 9900) -> float:
    """The mean speed over the late part of the run."""
    late = (results.time >= start) & (results.time <= end)
    return float(results.speed[late].mean()) if late.any() else float("nan")


def width_gap(results: dict, model: str, dx_wide: float, dx_narrow: float) -> tuple | None:
    """The late speeds of the two widths and how far apart they are (relative); None until both ran."""
    wide = results.get(pd.Dendrite("wide", model, dx=dx_wide, dt=round(0.02 * dx_wide, 6)))
    narrow = results.get(pd.Dendrite("narrow", model, dx=dx_narrow, dt=round(0.02 * dx_narrow, 6)))
    if wide is None or narrow is None or not (wide.complete and narrow.complete):
        return None
    a, b = late_speed(wide), late_speed(narrow)
    return a, b, abs(a / b - 1)


def width_agreement(results: dict, model: str, dx_wide: float, dx_narrow: float) -> str:
    gap = width_gap(results, model, dx_wide, dx_narrow)
    if gap is None:
        return "not measured yet"
    return f"{gap[0]:.4f} (wide) and {gap[1]:.4f} (narrow), {100 * gap[2]:.1f} % apart"


def relaxation_verdict(results: dict) -> str:
    """Which relaxation time's widths agree better on the finer grids: the one the model takes by default."""
    gaps = {model: width_gap(results, model, 0.2, 0.3) for model in ("anti-trapping-constant-tau", "anti-trapping")}
    if None in gaps.values():
        return "Which relaxation time's widths agree better on the finer grids is not measured yet."
    constant, exp_u = (100 * gaps[m][2] for m in gaps)
    measured = f"({constant:.1f} % apart with a constant tau, {exp_u:.1f} % with tau ~ e^u)"
    if constant <= exp_u:
        return (f"On the finer grids the widths agree better with a constant tau {measured}: the quantitative "
                "model (`--anti-trapping`) keeps tau constant by default; `--tau-exp-u` makes it follow e^u.")
    return (f"On the finer grids the widths agree better with tau ~ e^u {measured}, yet the quantitative model "
            "keeps tau constant by default: **its default no longer follows the measurement**.")


def change_rows(results: dict) -> str:
    """What each further run changes against its run at the published resolution: the mean speed from
    t D/d0^2 = 2000 to 4000 and from 5000 to 9900, as a relative change."""
    rows = []
    for case in pd.further_cases():
        base = pd.Dendrite(case.width, case.model)
        if case.model == "specified" or case not in results or base not in results:
            continue
        what = ("box" if case.narrow_box else "dt" if case.dx == base.dx else "dx and dt")
        cells = []
        for start, end in ((2000, 4000), (5000, 9900)):
            a, b = late_speed(results[base], start, end), late_speed(results[case], start, end)
            cells.append(f"{b:.4f} ({shown(b / a - 1, 1, 100, ' %')})" if results[case].time[-1] >= end - 1 else "–")
        rows.append(f"| {case.label()} | {what} | {results[case].steps} of {results[case].tmax} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def plot_speeds(results: dict, cases: list, path: Path, title: str) -> None:
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7.5, 4.8), constrained_layout=True)
    times = np.array([t for t, _ in pd.PUBLISHED_SPEED])
    published = np.array([v for _, v in pd.PUBLISHED_SPEED])
    ax.fill_between(times, 0.97 * published, 1.03 * published, color="0.85", label="published +- 3 %")
    ax.plot(times, published, "ok", label="published (Fig. 1, digitised)")
    for case in cases:
        if case in results:
            found = results[case]
            ax.plot(found.time, found.speed, "--" if case.model == "specified" else "-", label=case.label())
    ax.set_xlabel("t D / d0^2")
    ax.set_ylabel("V d0 / D")
    ax.set_ylim(0.012, 0.04)
    ax.set_title(title)
    ax.legend(fontsize="x-small")
    fig.savefig(path)
    plt.close(fig)


STEADY_TIMES = (10000, 20000, 30000, 39900)  # t D/d0^2 at which the long run is compared with theory
LATE_FIT_FROM = 20000.0  # the long run's speed is fitted with V_inf + A / t from here on


def late_limit(results: pd.Results) -> float:
    """V_inf of a least-squares fit V = V_inf + A / t to the speed from LATE_FIT_FROM on (NaN before)."""
    late = results.time >= LATE_FIT_FROM
    if np.count_nonzero(late) < 3:
        return float("nan")
    design = np.column_stack([np.ones(np.count_nonzero(late)), 1 / results.time[late]])
    return float(np.linalg.lstsq(design, results.speed[late], rcond=None)[0][0])


def steady_state_section(results: dict, output: Path) -> str:
    """The long run's speed against the steady needle crystal of sharp-interface theory."""
    from .theory import Problem, solve

    case = pd.long_cases()[0]
    found = results.get(case)
    needle = solve(Problem(pd.OMEGA, pd.EPSILON_4, pd.PARTITION, nodes=60))
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(7.5, 4.5), constrained_layout=True)
    if found is not None:
        ax.plot(found.time, found.speed, "-", label=case.label())
    ax.axhline(needle.v_d0_over_d, color="k", linestyle="--", label=f"theory: steady needle, V d0/D = "
                                                                    f"{needle.v_d0_over_d:.5f}")
    ax.set_xlabel("t D / d0^2")
    ax.set_ylabel("V d0 / D")
    ax.set_ylim(0.012, 0.03)
    ax.set_title("Towards the steady state: Omega 0.55, epsilon_4 0.02, k 0.15")
    ax.legend(fontsize="small")
    fig.savefig(output.with_name(output.stem + "-steady.png"))
    plt.close(fig)
    cells = " | ".join(shown(found.speed_at(t)) if found is not None else "–" for t in STEADY_TIMES)
    differences = " | ".join(shown(found.speed_at(t) / needle.v_d0_over_d - 1, 1, 100, " %")
                             if found is not None else "–" for t in STEADY_TIMES)
    steps = f"{found.steps} of {found.tmax}" if found is not None else "not run"
    limit = late_limit(found) if found is not None else float("nan")
    return f"""
## Towards the steady state

`tools/dendrite-theory --omega {pd.OMEGA} --epsilon-4 {pd.EPSILON_4} --partition {pd.PARTITION}` (60 nodes) gives
the steady needle crystal of the sharp-interface model: P = {needle.peclet:.6f} (Ivantsov),
sigma* = {needle.sigma:.5f}, V d0/D = {needle.v_d0_over_d:.5f}, rho/d0 = {needle.rho_over_d0:.2f} (the
Ivantsov parabola's radius), the tip's radius of curvature {needle.tip_radius_of_curvature:.3f} rho =
{needle.tip_radius_of_curvature * needle.rho_over_d0:.1f} d0, and c_s/c_l0 = {needle.tip_solid_over_cl0:.4f} at the tip.
The wide width with a constant tau runs to t D/d0^2 = {case.until:.0f} in the box of {pd.BOX_W:.0f} W
({pd.BOX_W * needle.v_d0_over_d / (2 * case.d0):.1f} diffusion lengths 2D/V at that speed), {steps} steps:

| t D/d0^2 | {" | ".join(str(t) for t in STEADY_TIMES)} |
|---|{"---|" * len(STEADY_TIMES)}
| V d0/D | {cells} |
| against theory | {differences} |

The speed still falls at the end, by about 1/t: a least-squares fit V = V_inf + A / t to the speed
from t D/d0^2 = {LATE_FIT_FROM:.0f} on gives V_inf = {shown(limit, 5)}, {shown(limit / needle.v_d0_over_d - 1, 1, 100, " %")}
from the steady needle of theory (an extrapolation that assumes this form of the approach; the
measured speed at the end is the bound the run itself gives).

![The speed of the long run and the steady state of theory](validation-steady.png)
"""


def dendrite_section(results: dict, output: Path) -> str:
    plot_speeds(results, pd.published_cases() + [pd.Dendrite("wide", "specified")],
                output.with_name(output.stem + "-dendrite.png"),
                "The published dendrite: Omega 0.55, epsilon_4 0.02, k 0.15, box 400 W")
    plot_speeds(results, [pd.Dendrite("wide", "anti-trapping-constant-tau")] +
                [c for c in pd.further_cases() if c.model != "specified"],
                output.with_name(output.stem + "-dendrite-convergence.png"), "Convergence: time step, grid spacing, box")
    header = ("| run | steps | " + " | ".join(str(t) for t, _ in pd.PUBLISHED_SPEED) +
              " | largest difference (points reached) | c_s/c_l0 from 5000 on |\n|---|---|" + "---|" * (len(pd.PUBLISHED_SPEED) + 2))
    published_row = ("| published (Fig. 1) | | " + " | ".join(f"{v:.4f}" for _, v in pd.PUBLISHED_SPEED) +
                     f" | | {pd.PUBLISHED_SOLID} +- {pd.PUBLISHED_SOLID_ERROR} |")
    rows = "\n".join(speed_row(case, results[case]) for case in pd.all_cases() if case in results)
    agreement = "\n".join(
        f"- {name}: at dx 0.4 W {width_agreement(results, model, 0.4, 0.4)}; on the finer grids (dx 0.2 W wide, "
        f"0.3 W narrow) {width_agreement(results, model, 0.2, 0.3)}"
        for name, model in (("tau ~ e^u", "anti-trapping"), ("constant tau", "anti-trapping-constant-tau")))
    wide, narrow = pd.Dendrite("wide", "anti-trapping"), pd.Dendrite("narrow", "anti-trapping")
    return f"""
## The published isothermal dendrite

The quantitative model's test problem (Karma, PRL 87, 115701 (2001), Fig. 1): Omega = {pd.OMEGA},
epsilon_4 = {pd.EPSILON_4}, k = {pd.PARTITION}, a seed of {pd.SEED_D0:.0f} d0 in the corner of a box of
{pd.BOX_W:.0f} W (mirror planes on the axes), dx = 0.4 W, dt = 0.008 tau0, at two interface widths:
d0/W = {wide.d0:.3f} (lambda {pd.WIDTHS["wide"]}, "wide") and {narrow.d0:.3f} (lambda {pd.WIDTHS["narrow"]},
"narrow"), each with the relaxation time constant (`--anti-trapping`, the model's default) and
proportional to e^u (`--anti-trapping --tau-exp-u`). The tip speed is the slope of the tip's position over a window of
t D/d0^2 = {pd.SPEED_WINDOW:.0f} (several passages of the tip through a cell, whose steps it averages out); the solid's concentration the mean of c on the axis
{pd.SOLID_BEHIND_TIP[0]:.0f} to {pd.SOLID_BEHIND_TIP[1]:.0f} W behind the tip at the snapshots from
t D/d0^2 = 5000 on (c_l0 = 1). The published speeds are digitised from the figure (+- 0.001). Further
runs: the wide width in the narrow width's box in units of d0 (to show that the box does not matter), the
time step halved, and the grid spacing made finer with the time step (dx 0.2 W at the wide width, 0.3 W at
the narrow one); the specified model beside them shows what the quantitative model changes.

V d0/D at t D/d0^2 =

{header}
{published_row}
{rows}

![The tip speed against time](validation-dendrite.png)

![Convergence in dt and dx, and the box](validation-dendrite-convergence.png)

What the further runs change against the same width and relaxation time at the published resolution
(mean V d0/D over t D/d0^2 = 2000 to 4000 and 5000 to 9900, and the relative change; "–" where the
run has not got that far):

| run | what changes | steps | 2000–4000 | 5000–9900 |
|---|---|---|---|---|
{change_rows(results)}

How far apart the two widths are (mean V d0/D from t D/d0^2 = 5000 to 9900):

{agreement}

{relaxation_verdict(results)}

The results are in `docs/validation-data/` (one CSV file per run, with the steps it holds);
`tools/validate --list` names the runs, and `tools/validate --case NAME` runs one (from its
checkpoint, if it has one).
"""


# ------------------------------------------------------------ a dendrite in a box --


@dataclass
class BoxRun:
    dx: float
    dt: float
    cells: int
    tip: float  # the tip's position at t = 192 (W0)
    speed: float  # fitted over t = 144 to 192 (W0/tau0)
    wall_s: float


def read_box_convergence(data: Path) -> list[BoxRun] | None:
    """The box study's runs from data/results.csv, finest grid last; None where it has not been run."""
    path = data / "results.csv"
    if not path.exists():
        return None
    try:
        rows = list(csv.DictReader(path.open()))
        runs = [BoxRun(float(r["dx"]), float(r["dt"]), int(r["cells_a_side"]), float(r["tip_at_t192"]),
                       float(r["speed_t144_to_t192"]), float(r["wall_s"])) for r in rows]
    except (KeyError, ValueError, TypeError) as error:
        raise ToolError(f"{path}: not the box study's results ({error})") from None
    return sorted(runs, key=lambda r: (-r.dx, -r.dt))


def box_richardson(runs: list[BoxRun]) -> tuple[BoxRun, BoxRun, float]:
    """The two finest grids at dt/dx^2 near the coarsest's, and the order-2 Richardson estimate of V."""
    grids = sorted({r.dx for r in runs}, reverse=True)
    coarse, fine = (min((r for r in runs if r.dx == dx), key=lambda r: abs(r.dt / r.dx**2 - 0.075)) for dx in grids[-2:])
    ratio = (coarse.dx / fine.dx) ** 2
    return coarse, fine, fine.speed + (fine.speed - coarse.speed) / (ratio - 1)


def box_checks(runs: list[BoxRun] | None) -> list:
    if not runs or len({r.dx for r in runs}) < 2:
        return []
    coarse, fine, limit = box_richardson(runs)
    return [(f"box: the tip speed at dx {fine.dx} within 1 % of the order-2 Richardson estimate from dx {coarse.dx} "
             f"and {fine.dx}", abs(fine.speed / limit - 1) < 0.01)]


def box_section(runs: list[BoxRun]) -> str:
    rows = "\n".join(f"| {r.dx:g} | {r.dt:.4g} | {r.cells}³ | {r.tip:.3f} | {r.speed:.5f} | {r.wall_s:.0f} s |"
                     for r in runs)
    text = f"""
## A dendrite in a box: convergence

The thermal model in three dimensions with the 3-D example's physics (`examples/dendrite3d`: Delta 0.55,
epsilon_4 0.05, D 2 W0^2/tau0, a seed of 8 W0) in a box of 79.2 W0 to t = 192 tau0, at three grids with
dt/dx^2 near 0.075 and at dx 0.8 W0 with dt halved: the tip's position at t = 192 and its speed fitted
over t = 144 to 192 (still rising then, a transient alike on every grid). The runs take about 0.5
core-hours; `docs/box-convergence/run-all.sh` makes them (each resumes from its checkpoint) and their
results are read from `docs/box-convergence/results.csv`.

| dx (W0) | dt (tau0) | cells | tip at t = 192 (W0) | V over t = 144-192 (W0/tau0) | wall time (2 cores) |
|---|---|---|---|---|---|
{rows}
"""
    if len({r.dx for r in runs}) >= 2:
        coarse, fine, limit = box_richardson(runs)
        text += (f"\nThe order-2 Richardson estimate from dx {coarse.dx:g} and {fine.dx:g} is V = {limit:.4f} W0/tau0; "
                 f"dx {fine.dx:g} lies {100 * (fine.speed / limit - 1):+.2f} % from it, dx {runs[0].dx:g} "
                 f"{100 * (runs[0].speed / limit - 1):+.2f} %. The three grids' ratios are uneven, so the observed "
                 "order is not pinned down (docs/models.md, \"Convergence in a box\", discusses it).\n")
    return text

