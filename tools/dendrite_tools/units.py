"""dendrite-units: from an alloy's properties to the program's inputs, and from a run's results back
to micrometres and seconds.

    tools/dendrite-units inputs  ALLOY --epsilon-4 E --w-over-d0 R [--dx DX] [--target-time T]
                                 [--box-lengths N] [--seed-d0 S] [--json]
    tools/dendrite-units results RUN ALLOY [--json]
    tools/dendrite-units thermal-inputs MELT --epsilon-4 E --w-over-d0 R [--dx DX] [--target-time T]
                                 [--box-lengths N] [--json]

ALLOY is --diffusivity D_l (m^2/s, in the liquid) --gibbs-thomson GAMMA (K m) --liquidus-slope M
(K per unit of composition; its sign is not used: the liquidus falls for k < 1) --partition K
--composition C_INF (far from the crystal, in the unit of M), and the growth temperature as
--undercooling DT (K below the liquidus of C_INF) or --temperature T with --melting-point T_M (K).

The dilute alloy at temperature T: the liquid at a flat interface holds c_l0 = (T_M - T) / |M|, the
supersaturation is Omega = (c_l0 - C_INF) / ((1 - K) c_l0), and the chemical capillary length
d0 = GAMMA / (|M| (1 - K) c_l0). With W = R d0 the program's coupling is lambda = a1 W / d0, and its
time unit tau0 follows from its diffusivity D = a2 lambda (in W^2 / tau0): tau0 = D W^2 / D_l. The
constants a1 and a2 are the program's own, read from `dendrite --print-parameters`.

`inputs` gives all eleven values of a run of the quantitative model (--anti-trapping), and the
parameter file the program makes of them: dt a fraction DT_FRACTION of the smaller stability limit
of the explicit steps; the steady tip speed V of sharp-interface theory (dendrite-theory, with the
anisotropy E); a square box reaching the tip's position at the end plus N diffusion lengths 2D/V
ahead of it (N = 10 by default); tmax for the time T in d0^2/D (10^4 by default); a seed of S d0
(22 by default, at least three critical radii d0/Omega); ten snapshots.

`thermal-inputs` does the same for the thermal model of a pure melt, MELT being --diffusivity D (m^2/s,
the same in both phases), --capillary-length D0 (m), --undercooling DT (K) and --unit-undercooling
L/c_p (K): Delta = DT c_p/L, W0 = R D0, lambda = a1 R, tau0 = a2 lambda W0^2 / D. It writes a run file
(run.toml) in micrometres and seconds, W0, tau0 and D given in them: dt a fraction DT_FRACTION of the
phase-field step's limit (U takes sub-steps of its own), the box and time as for the alloy, with the
steady needle of the symmetric model (dendrite-theory --model thermal).
"""

from __future__ import annotations

import argparse
import functools
import json
import math
from dataclasses import dataclass
from pathlib import Path

from . import program, theory
from .errors import ToolError
from .run_dir import read_run_input, summarise

MICRONS = 1e6
DT_FRACTION = 0.4  # the suggested time step, as a fraction of the smaller stability limit
SNAPSHOTS = 10
QUANTITATIVE = ("--anti-trapping",)
SPECIFIED_WARNING = ("a run of the specified model: it traps solute, and its speeds and radii depend on the "
                     "interface width W, so these are no alloy's; convert runs of the quantitative model "
                     "(--anti-trapping)")


@dataclass
class Alloy:
    diffusivity: float
    gibbs_thomson: float
    liquidus_slope: float
    partition: float
    composition: float
    undercooling: float

    @property
    def c_l0(self) -> float:
        """The liquid's composition at a flat interface at the growth temperature."""
        return self.composition + self.undercooling / abs(self.liquidus_slope)

    @property
    def omega(self) -> float:
        return (self.c_l0 - self.composition) / ((1 - self.partition) * self.c_l0)

    @property
    def d0(self) -> float:
        """The chemical capillary length, in metres."""
        return self.gibbs_thomson / (abs(self.liquidus_slope) * (1 - self.partition) * self.c_l0)


@functools.lru_cache
def model_constants() -> tuple[float, float]:
    """a1 and a2 of the program: d0 = a1 W / lambda and D = a2 lambda, from its scales at lambda 1."""
    scales = program.scales_of({"lambda": 1.0})
    return float(scales["d0"]), float(scales["D"])


@dataclass
class Scales:
    """The program's units in SI for an alloy and an interface width."""

    w_over_d0: float
    lambda_: float
    diffusivity: float  # the program's D, in W^2 / tau0
    w: float  # metres
    tau0: float  # seconds

    @classmethod
    def of(cls, alloy: Alloy, w_over_d0: float) -> Scales:
        a1, a2 = model_constants()
        lambda_ = a1 * w_over_d0
        w = w_over_d0 * alloy.d0
        diffusivity = a2 * lambda_
        return cls(w_over_d0, lambda_, diffusivity, w, diffusivity * w * w / alloy.diffusivity)


@dataclass
class Plan:
    """What a run should span: the anisotropy, the time in d0^2/D, the box in diffusion lengths ahead
    of the tip, the seed in d0."""

    epsilon_4: float
    target_time: float = 1e4
    box_lengths: float = 10.0
    seed_d0: float = 22.0


def stability_limit(dx: float, epsilon_4: float, diffusivity: float) -> float:
    """The smaller of the explicit steps' limits: the phase field's and the solute's."""
    anisotropy = ((1 - abs(epsilon_4)) / (1 + abs(epsilon_4))) ** 2
    return min(dx * dx * anisotropy / 4, dx * dx / (4 * diffusivity))


def inputs(alloy: Alloy, w_over_d0: float, dx: float, plan: Plan, progress=None) -> dict:
    """The program's eleven values for this alloy, width and spacing, the parameter file the
    program makes of them, and the scales and theory's speed they follow from."""
    scales = Scales.of(alloy, w_over_d0)
    dt_limit = stability_limit(dx, plan.epsilon_4, scales.diffusivity)
    dt = float(f"{DT_FRACTION * dt_limit:.3g}")
    found = finite({"c_l0": alloy.c_l0, "omega": alloy.omega, "d0_um": alloy.d0 * MICRONS, "w_over_d0": w_over_d0,
                    "w_um": scales.w * MICRONS, "tau0_s": scales.tau0, "lambda": scales.lambda_,
                    "diffusivity_program": scales.diffusivity, "dt_limit": dt_limit,
                    "values": {"dx": dx, "dt": dt, "lambda": scales.lambda_}}, "these values")
    needle = theory.solve(theory.Problem(alloy.omega, plan.epsilon_4, alloy.partition), progress)
    d0 = 1 / w_over_d0  # in W
    speed = needle.v_d0_over_d * scales.diffusivity / d0  # W / tau0
    length = 2 * scales.diffusivity / speed
    time = plan.target_time * d0 * d0 / scales.diffusivity
    side = speed * time + plan.box_lengths * length
    cells = math.ceil(side / dx) + 1
    file_skip = max(1, math.ceil(time / dt / SNAPSHOTS))
    seed = max(plan.seed_d0, 3 / alloy.omega) * d0
    values = {"dx": dx, "dt": dt, "file_skip": file_skip, "tmax": SNAPSHOTS * file_skip, "nx": cells, "ny": cells,
              "lambda": scales.lambda_, "omega": alloy.omega, "epsilon_4": plan.epsilon_4,
              "rad": max(3, round(seed / dx)), "partition": alloy.partition}
    found.update(finite({"v_d0_over_d": needle.v_d0_over_d, "speed_um_per_s": speed * found["w_um"] / scales.tau0,
                         "diffusion_length": length, "box": (cells - 1) * dx, "time_s": time * scales.tau0},
                        "these values"))
    found.update(plan=vars(plan), values=values, set=[*QUANTITATIVE, *program.settings(values)],
                 input=program.input_with_values(None, values, "these values", QUANTITATIVE).decode())
    return found


def results(run: Path, alloy: Alloy) -> dict:
    """A run's results in SI, its width W / d0 taken from its lambda; notes where the run's omega or
    partition differ from the alloy's."""
    params = read_run_input(run, run / "input")
    if not (math.isfinite(float(params["lambda"])) and float(params["lambda"]) > 0):
        raise ToolError(f"{run / 'input'}: lambda {params['lambda']}: no interface width follows from it")
    a1, _ = model_constants()
    scales = Scales.of(alloy, float(params["lambda"]) / a1)
    summary = summarise(run)
    notes = [f"the run's {name} {params[name]:.6g} is not this alloy's {value:.6g}"
             for name, value in (("omega", alloy.omega), ("partition", alloy.partition))
             if not math.isclose(float(params[name]), value, rel_tol=1e-4)]
    micrometres = scales.w * MICRONS
    found = {"w_um": micrometres, "tau0_s": scales.tau0, "time_s": None, "tip_um": None, "speed_um_per_s": None,
             "rho_um": None, "notes": notes,
             "warning": SPECIFIED_WARNING if summary.model[0] == "specified" else None}
    if summary.time_done is not None:
        found["time_s"] = summary.time_done * scales.tau0
    if summary.tip is not None:
        found["tip_um"] = summary.tip * micrometres
    if summary.fit is not None:
        found["speed_um_per_s"] = summary.fit.speed * micrometres / scales.tau0
    if summary.tip_shape is not None:
        found["rho_um"] = summary.tip_shape.radius * micrometres
    return found


def _number(text: str, above_zero: bool) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"a number, not {text!r}") from None
    if not math.isfinite(value) or (above_zero and value <= 0):
        raise argparse.ArgumentTypeError(f"a finite number{' above 0' if above_zero else ''}, not {text!r}")
    return value


def positive(text: str) -> float:
    return _number(text, above_zero=True)


def partition(text: str) -> float:
    """k from 0 (the solid takes no solute) up to, not including, 1."""
    value = _number(text, above_zero=False)
    if value < 0:
        raise argparse.ArgumentTypeError(f"a number from 0 to below 1, not {text!r}")
    return value


def anisotropy(text: str) -> float:
    """epsilon_4 from 0 up to, not including, 1/15 (beyond it the tip has corners)."""
    value = _number(text, above_zero=False)
    if not 0 <= value < 1 / 15:
        raise argparse.ArgumentTypeError(f"a number from 0 to below 1/15, not {text!r}")
    return value


def real(text: str) -> float:
    return _number(text, above_zero=False)


def _add_dilute_alloy(alloy, partition_help: str) -> None:
    """The options that describe the dilute alloy itself."""
    alloy.add_argument("--diffusivity", type=positive, required=True, help="D_l in the liquid, m^2/s")
    alloy.add_argument("--gibbs-thomson", type=positive, required=True, help="Gamma, K m")
    alloy.add_argument("--liquidus-slope", type=real, required=True, help="m, K per unit of composition")
    alloy.add_argument("--partition", type=partition, required=True, help=partition_help)
    alloy.add_argument("--composition", type=positive, required=True, help="c_inf, far from the crystal")


def add_alloy_options(parser: argparse.ArgumentParser) -> None:
    alloy = parser.add_argument_group("the alloy")
    _add_dilute_alloy(alloy, "k, from 0 to below 1")
    alloy.add_argument("--undercooling", type=positive, help="K below the liquidus of c_inf")
    alloy.add_argument("--temperature", type=positive, help="the growth temperature, K (with --melting-point)")
    alloy.add_argument("--melting-point", type=positive, help="of the pure solvent, K")


def alloy_of(args) -> Alloy:
    """The alloy the options describe; refused in one line where it has no dilute-alloy dendrite."""
    if args.partition >= 1:
        raise ToolError(f"--partition {args.partition:g}: the model's partition coefficient lies below 1")
    if args.liquidus_slope == 0:
        raise ToolError("--liquidus-slope 0: a flat liquidus has no undercooling")
    if (args.undercooling is None) == (args.temperature is None):
        raise ToolError("give the growth temperature as --undercooling, or as --temperature with --melting-point")
    undercooling = args.undercooling
    if args.temperature is not None:
        if args.melting_point is None:
            raise ToolError("--temperature needs --melting-point")
        undercooling = args.melting_point - abs(args.liquidus_slope) * args.composition - args.temperature
        if undercooling <= 0:
            raise ToolError(f"--temperature {args.temperature:g}: not below the liquidus of the composition "
                            f"({args.melting_point - abs(args.liquidus_slope) * args.composition:g} K): no growth")
    alloy = Alloy(args.diffusivity, args.gibbs_thomson, args.liquidus_slope, args.partition, args.composition,
                  undercooling)
    if alloy.omega >= 1:
        raise ToolError(f"an undercooling of {undercooling:g} K reaches the solidus of the composition "
                        f"(Omega = {alloy.omega:.4g}): the model needs Omega below 1")
    return alloy


# The thermal model derives lambda = D tau0 / (a2 W0^2) with a2 = 0.6267 in double precision (the alloy
# models' solute step takes it in single precision, which model_constants reads).
THERMAL_A2 = 0.6267


def thermal_inputs(args, progress=None) -> dict:
    """The run file of the thermal model for a pure melt, in micrometres and seconds, and the scales and
    theory's speed it follows from."""
    a1, _ = model_constants()
    a2 = THERMAL_A2
    delta = args.undercooling / args.unit_undercooling
    if not 0 < delta < 1:
        raise ToolError(f"--undercooling {args.undercooling:g} over --unit-undercooling {args.unit_undercooling:g} "
                        f"is Delta {delta:g}: the thermal model's needle needs 0 < Delta < 1")
    w0 = args.w_over_d0 * args.capillary_length * MICRONS  # um
    lambda_ = a1 * args.w_over_d0
    diffusivity = args.diffusivity * MICRONS**2  # um^2/s
    tau0 = a2 * lambda_ * w0 * w0 / diffusivity  # s
    scaled_d = diffusivity * tau0 / (w0 * w0)  # W0^2 / tau0
    anisotropy = ((1 - args.epsilon_4) / (1 + args.epsilon_4)) ** 2
    dt = float(f"{DT_FRACTION * args.dx * args.dx * anisotropy / 4:.3g}")  # tau0
    if not 40 <= args.nodes <= 240:
        raise ToolError(f"--nodes {args.nodes}: from 40 to 240")
    needle = theory.solve(theory.ThermalProblem(delta, args.epsilon_4, nodes=args.nodes), progress)
    d0 = 1 / args.w_over_d0  # W0
    speed = needle.v_d0_over_d * scaled_d / d0  # W0 / tau0
    length = 2 * scaled_d / speed
    time = args.target_time * d0 * d0 / scaled_d
    cells = math.ceil((speed * time + args.box_lengths * length) / args.dx) + 1
    steps = math.ceil(time / dt / SNAPSHOTS)
    values = {"nx": cells, "ny": cells, "dx": args.dx * w0, "dt": dt * tau0, "t_end": SNAPSHOTS * steps * dt * tau0,
              "output_interval": steps * dt * tau0, "D": diffusivity, "W0": w0, "tau0": tau0,
              "undercooling": delta, "epsilon_4": args.epsilon_4, "seed_radius": max(22 * d0, 3.0) * w0}
    found = finite({"delta": delta, "w0_um": w0, "tau0_s": tau0, "lambda": lambda_, "diffusivity_program": scaled_d,
                    "v_d0_over_d": needle.v_d0_over_d, "speed_um_per_s": speed * w0 / tau0,
                    "diffusion_length": length, "box": (cells - 1) * args.dx, "time_s": time * tau0,
                    "values": {"dx": args.dx, "dt": dt, "lambda": lambda_}}, "these values")
    text = ('model = "thermal"\ndimension = 2\n' +
            "".join(f"{k} = {v if isinstance(v, int) else repr(float(v))}\n" for k, v in values.items()))
    program._call(["--print-parameters"], "the run file", {"run.toml": text.encode()})  # as a run reads it
    return found | {"run_file": text}


def parser() -> argparse.ArgumentParser:
    top = argparse.ArgumentParser(prog="dendrite-units", description=__doc__.split("\n\n")[0],
                                  formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    commands = top.add_subparsers(dest="command", required=True)
    to_inputs = commands.add_parser("inputs", help="the program's inputs for an alloy")
    add_alloy_options(to_inputs)
    to_inputs.add_argument("--epsilon-4", type=anisotropy, required=True,
                           help="the anisotropy of the surface energy, from 0 to below 1/15")
    to_inputs.add_argument("--w-over-d0", type=positive, required=True, help="the interface width in d0")
    to_inputs.add_argument("--dx", type=positive, default=0.4, help="the grid spacing in W (default 0.4)")
    to_inputs.add_argument("--target-time", type=positive, default=1e4,
                           help="the time to grow, in d0^2/D (default 10^4)")
    to_inputs.add_argument("--box-lengths", type=positive, default=10.0,
                           help="diffusion lengths 2D/V ahead of the tip at the end (default 10)")
    to_inputs.add_argument("--seed-d0", type=positive, default=22.0, help="the seed's radius in d0 (default 22)")
    to_inputs.add_argument("--json", action="store_true")
    melt = commands.add_parser("thermal-inputs", help="the thermal model's run file for a pure melt")
    melt.add_argument("--diffusivity", type=positive, required=True, help="D, m^2/s, in both phases")
    melt.add_argument("--capillary-length", type=positive, required=True, help="d0, m")
    melt.add_argument("--undercooling", type=positive, required=True, help="DT, K below the melting point")
    melt.add_argument("--unit-undercooling", type=positive, required=True, help="L/c_p, K")
    melt.add_argument("--epsilon-4", type=anisotropy, required=True, help="from 0 to below 1/15")
    melt.add_argument("--w-over-d0", type=positive, required=True, help="the interface width W0 in d0")
    melt.add_argument("--dx", type=positive, default=0.4, help="the grid spacing in W0 (default 0.4)")
    melt.add_argument("--target-time", type=positive, default=5e6,
                      help="the time to grow, in d0^2/D (default 5 10^6: the dendrite benchmark's 1500 tau0)")
    melt.add_argument("--nodes", type=int, default=theory.THERMAL_NODES,
                      help=f"the needle's nodes (default {theory.THERMAL_NODES}; fewer are faster and rougher)")
    melt.add_argument("--box-lengths", type=positive, default=10.0,
                      help="diffusion lengths 2D/V ahead of the tip at the end (default 10)")
    melt.add_argument("--json", action="store_true")
    back = commands.add_parser("results", help="a run's results in micrometres and seconds")
    back.add_argument("run", type=Path)
    add_alloy_options(back)
    back.add_argument("--json", action="store_true")
    pulled = commands.add_parser("directional-inputs", help="a directional run file for an alloy, G and V_p")
    add_pulled_alloy_options(pulled)
    pulled.add_argument("--epsilon-4", type=anisotropy, required=True, help="from 0 to below 1/15")
    pulled.add_argument("--w-over-d0", type=positive, required=True, help="the interface width W0 in d0")
    pulled.add_argument("--dx", type=positive, default=0.8, help="the grid spacing in W0 (default 0.8)")
    pulled.add_argument("--width", type=positive, help="the run's width in um (default: four fastest wavelengths)")
    pulled.add_argument("--time", type=positive, help="the run's time in s (default: 20 e-folding times of the "
                                                      "fastest mode)")
    pulled.add_argument("--json", action="store_true")
    pulled_back = commands.add_parser("directional-results", help="a directional run's front in um, um/s and K")
    pulled_back.add_argument("run", type=Path)
    add_pulled_alloy_options(pulled_back)
    pulled_back.add_argument("--json", action="store_true")
    return top


def inputs_text(found: dict) -> str:
    v, plan = found["values"], found["plan"]
    file = "".join(f"  {line}\n" for line in found["input"].splitlines())
    return (f"c_l0            {found['c_l0']:.6g} (the liquid at a flat interface)\n"
            f"Omega           {found['omega']:.6g}\n"
            f"d0              {found['d0_um']:.6g} um\n"
            f"W               {found['w_um']:.6g} um (W/d0 = {found['w_over_d0']:g})\n"
            f"tau0            {found['tau0_s']:.6g} s\n"
            f"lambda          {found['lambda']:.6g}\n"
            f"D               {found['diffusivity_program']:.6g} W^2/tau0\n"
            f"time step       dt = {v['dt']:g}, {DT_FRACTION:g} of the stability limit {found['dt_limit']:.4g}\n"
            f"tip speed       V d0/D = {found['v_d0_over_d']:.5g} (dendrite-theory, eps4 {plan['epsilon_4']:g}): "
            f"{found['speed_um_per_s']:.4g} um/s; diffusion length 2D/V = {found['diffusion_length']:.4g} W\n"
            f"box             nx = ny = {v['nx']}: {found['box']:.4g} W, the tip's reach at the end and "
            f"{plan['box_lengths']:g} diffusion lengths ahead of it\n"
            f"time            tmax = {v['tmax']} steps, t D/d0^2 = {plan['target_time']:g} "
            f"({found['time_s']:.4g} s); a snapshot every {v['file_skip']} steps\n"
            f"seed            rad = {v['rad']} cells ({v['rad'] * v['dx'] * found['w_over_d0']:.3g} d0)\n"
            f"parameter file  (the quantitative model's; dendrite --anti-trapping runs it)\n{file}"
            f"command         dendrite {' '.join(found['set'])} --write-input\n"
            f"                (in a new directory: writes this file as input)\n")


def results_text(found: dict) -> str:
    def shown(key: str, unit: str) -> str:
        return "not measured" if found[key] is None else f"{found[key]:.6g} {unit}"

    lines = [f"W               {found['w_um']:.6g} um", f"tau0            {found['tau0_s']:.6g} s",
             f"time            {shown('time_s', 's')}", f"tip position    {shown('tip_um', 'um')}",
             f"tip speed       {shown('speed_um_per_s', 'um/s')}", f"tip radius      {shown('rho_um', 'um')}"]
    warning = [f"warning         {found['warning']}"] if found["warning"] else []
    return "\n".join(lines + [f"note            {n}" for n in found["notes"]] + warning) + "\n"


def finite(found: dict, what: str) -> dict:
    """`found`, refused in one line where a number in it is not finite (or a program value not
    above 0): inputs at the ends of double precision make infinities, not results."""
    for key, value in found.items():
        if isinstance(value, dict):
            finite(value, what)
        elif isinstance(value, float) and not math.isfinite(value):
            raise ToolError(f"{what} give {key} = {value}, beyond double precision: check their units")
    for key, value in found.get("values", {}).items():
        if key in ("dx", "dt", "lambda") and not value > 0:
            raise ToolError(f"{what} give {key} = {value}, too small for double precision: check their units")
    return found


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.command == "thermal-inputs":
        try:
            found = thermal_inputs(args, theory.terminal_progress("dendrite-units"))
        except (ArithmeticError, ValueError) as e:
            raise ToolError(f"these values are beyond double precision ({e}): check their units") from None
        print(json.dumps(found, indent=1, allow_nan=False) if args.json else
              f"Delta           {found['delta']:.6g}\nW0              {found['w0_um']:.6g} um\n"
              f"tau0            {found['tau0_s']:.6g} s\nlambda          {found['lambda']:.6g}\n"
              f"tip speed       V d0/D = {found['v_d0_over_d']:.5g} (dendrite-theory --model thermal): "
              f"{found['speed_um_per_s']:.4g} um/s\nbox             {found['box']:.4g} W0\n"
              f"run file        (write it as run.toml; lengths in um, times in s)\n" +
              "".join(f"  {line}\n" for line in found["run_file"].splitlines()), end="\n" if args.json else "")
        return 0
    if args.command.startswith("directional"):
        return _directional_main(args)
    alloy = alloy_of(args)
    try:
        if args.command == "inputs":
            plan = Plan(args.epsilon_4, args.target_time, args.box_lengths, args.seed_d0)
            found = inputs(alloy, args.w_over_d0, args.dx, plan, theory.terminal_progress("dendrite-units"))
        else:
            if not (args.run / "input").is_file():
                raise ToolError(f"{args.run}: no parameter file input (not a run directory?)")
            found = finite(results(args.run, alloy), f"the alloy and {args.run}")
    except (ArithmeticError, ValueError) as e:
        raise ToolError(f"these values are beyond double precision ({e}): check their units") from None
    text = inputs_text(found) if args.command == "inputs" else results_text(found)
    print(json.dumps(found, indent=1, allow_nan=False) if args.json else text, end="\n" if args.json else "")
    return 0


# ------------------------------------------------------------------ directional solidification --

DIRECTIONAL_DT_FRACTION = 0.9  # of k times the phase field's limit (the melt relaxes with k tau0)
DIRECTIONAL_AHEAD = 8.0  # diffusion lengths D/V_p of melt ahead of the front, as the program asks
DIRECTIONAL_WAVELENGTHS = 4  # of the fastest-growing mode across the width, by default
DIRECTIONAL_GROWTH = 20.0  # e-folding times of the fastest mode run, by default


@dataclass
class PulledAlloy:
    """A dilute alloy c_inf pulled at V_p through a gradient G: T0 is its solidus, the freezing range
    Delta T0 = |m| c_inf (1 - k) / k, the liquid at T0 holds c_l0 = c_inf / k, d0 = Gamma / Delta T0 and
    l_T = Delta T0 / G."""
    diffusivity: float
    gibbs_thomson: float
    liquidus_slope: float
    partition: float
    composition: float
    gradient: float  # K/m
    speed: float  # m/s

    @property
    def freezing_range(self) -> float:
        return abs(self.liquidus_slope) * self.composition * (1 - self.partition) / self.partition

    @property
    def d0(self) -> float:
        return self.gibbs_thomson / self.freezing_range

    @property
    def thermal_length(self) -> float:
        return self.freezing_range / self.gradient


def pulled_alloy_of(args) -> PulledAlloy:
    if args.partition >= 1:
        raise ToolError(f"--partition {args.partition:g}: the model's partition coefficient lies below 1")
    if args.partition == 0:
        raise ToolError("--partition 0: the solid takes no solute, and the freezing range is infinite")
    if args.liquidus_slope == 0:
        raise ToolError("--liquidus-slope 0: a flat liquidus has no freezing range")
    return PulledAlloy(args.diffusivity, args.gibbs_thomson, args.liquidus_slope, args.partition, args.composition,
                       args.gradient, args.pulling_speed)


def _scales(alloy: PulledAlloy, w_over_d0: float) -> tuple[float, float, float, float]:
    """lambda, the program's D (W0^2/tau0), W0 (m) and tau0 (s)."""
    a1, a2 = model_constants()
    lambda_ = a1 * w_over_d0
    diffusivity = a2 * lambda_
    w0 = w_over_d0 * alloy.d0
    return lambda_, diffusivity, w0, diffusivity * w0 * w0 / alloy.diffusivity


def directional_inputs(alloy: PulledAlloy, epsilon_4: float, w_over_d0: float, dx: float,
                       width_um: float | None, time_s: float | None) -> dict:
    """The run file of a directional run of this alloy, and the scales and theory's spectrum it
    follows from: the frame's room behind the front one thermal length (the cells' grooves reach
    back toward the solidus), DIRECTIONAL_AHEAD D/V_p of melt ahead, the width DIRECTIONAL_WAVELENGTHS
    of the fastest-growing wavelength (or --width), the time DIRECTIONAL_GROWTH of its e-folding times
    (or --time), a random displacement of 0.5 W0 to start from, with the boundary layer in place."""
    from .directional import Directional

    lambda_, diffusivity, w0, tau0 = _scales(alloy, w_over_d0)
    d0 = 1 / w_over_d0  # W0
    speed = alloy.speed * tau0 / w0  # W0/tau0
    thermal_length = alloy.thermal_length / w0
    front = Directional(alloy.partition, diffusivity, speed, thermal_length, d0, epsilon_4)
    upto = 3 * math.sqrt(speed / (diffusivity * d0))
    fastest, rate = front.fastest(upto)
    if not rate > 0:
        raise ToolError(f"V_p {alloy.speed:g} m/s in G {alloy.gradient:g} K/m: the planar front is stable (its "
                        f"fastest mode decays at {rate:.3g} per tau0); below V_c = D/l_T = "
                        f"{alloy.diffusivity * alloy.gradient / alloy.freezing_range:.3g} m/s no cells grow")
    anisotropy = ((1 - epsilon_4) / (1 + epsilon_4)) ** 2
    dt_limit = min(alloy.partition * dx * dx * anisotropy / 4, dx * dx / (4 * diffusivity))
    dt = float(f"{DIRECTIONAL_DT_FRACTION * dt_limit:.3g}")
    width = width_um * 1e-6 / w0 if width_um is not None else DIRECTIONAL_WAVELENGTHS * 2 * math.pi / fastest
    behind = max(thermal_length, 20.0)
    ahead = DIRECTIONAL_AHEAD * diffusivity / speed
    t_end = time_s / tau0 if time_s is not None else DIRECTIONAL_GROWTH / rate
    steps = math.ceil(t_end / dt / SNAPSHOTS)
    values = {"nx": math.ceil((behind + ahead) / dx) + 1, "ny": math.ceil(width / dx) + 1, "dx": dx, "dt": dt,
              "t_end": SNAPSHOTS * steps * dt, "output_interval": steps * dt, "lambda": lambda_,
              "partition": alloy.partition, "epsilon_4": epsilon_4, "thermal_length": thermal_length,
              "pulling_speed": speed, "front_position": behind}
    text = ('model = "quantitative"\nrelaxation = "frozen"\ndimension = 2\n' +
            "".join(f"{k} = {v if isinstance(v, int) else repr(float(v))}\n" for k, v in values.items()) +
            'start = "boundary_layer"\nperturbation_amplitude = 0.5\n')
    program._call(["--print-parameters"], "the run file", {"run.toml": text.encode()})  # as a run reads it
    found = finite({"freezing_range_k": alloy.freezing_range, "d0_um": alloy.d0 * MICRONS, "w0_um": w0 * MICRONS,
                    "tau0_s": tau0, "lambda": lambda_, "diffusivity_program": diffusivity,
                    "thermal_length_w0": thermal_length, "speed_w0_per_tau0": speed,
                    "critical_speed_um_per_s": alloy.diffusivity * alloy.gradient / alloy.freezing_range * MICRONS,
                    "fastest_wavelength_um": 2 * math.pi / fastest * w0 * MICRONS,
                    "fastest_rate_per_s": rate / tau0, "time_s": values["t_end"] * tau0,
                    "values": {"dx": dx, "dt": dt, "lambda": lambda_}}, "these values")
    return found | {"cells": values["nx"] * values["ny"], "run_file": text}


def directional_results(run: Path, alloy: PulledAlloy) -> dict:
    """A directional run's front at its last snapshot in micrometres, seconds and kelvin: the scales
    from the run's lambda (W0/d0 = lambda / a1); notes where its l_T, V_p or k are not this alloy's."""
    from . import directional_runs

    found_run = directional_runs.read_run(run)
    _, _, w0, tau0 = _scales(alloy, 1 / found_run.d0)  # the run's d0 is in W0: W0 / d0 = 1 / d0
    arrays = directional_runs.cell_history(found_run)
    if not arrays:
        raise ToolError(f"{run}: no snapshot to measure")
    last = arrays[-1]
    um = w0 * MICRONS
    expected = {"thermal_length": alloy.thermal_length / w0, "speed": alloy.speed * tau0 / w0,
                "partition": alloy.partition}
    notes = [f"the run's {name} {getattr(found_run, name):.6g} is not this alloy's {value:.6g}"
             for name, value in expected.items() if not math.isclose(getattr(found_run, name), value, rel_tol=1e-3)]
    return finite({"w0_um": um, "tau0_s": tau0, "time_s": last.time * tau0, "pulling_speed_um_per_s": found_run.speed * um / tau0,
                   "tip_um": last.tip * um, "tip_undercooling_k": last.undercooling * alloy.freezing_range,
                   "tip_above_solidus_k": last.tip_theta * alloy.freezing_range,
                   "cells": len(last.tips),
                   "spacing_um": last.spacing * um if last.spacing is not None else None,
                   "spacing_spread_um": last.spread * um if last.spread is not None else None,
                   "notes": notes}, f"the alloy and {run}")


def directional_results_text(found: dict) -> str:
    spacing = ("planar (no cells)" if found["spacing_um"] is None else
               f"{found['spacing_um']:.4g} um, spread {found['spacing_spread_um']:.3g} um ({found['cells']} tips)")
    lines = [f"W0              {found['w0_um']:.6g} um", f"tau0            {found['tau0_s']:.6g} s",
             f"time            {found['time_s']:.6g} s", f"pulling speed   {found['pulling_speed_um_per_s']:.6g} um/s",
             f"leading tip     x = {found['tip_um']:.6g} um in the lab; {found['tip_undercooling_k']:.4g} K below the "
             f"liquidus of c_inf ({found['tip_above_solidus_k']:.4g} K above the solidus)",
             f"cells           {spacing}"]
    return "\n".join(lines + [f"note            {n}" for n in found["notes"]]) + "\n"


def add_pulled_alloy_options(parser: argparse.ArgumentParser) -> None:
    alloy = parser.add_argument_group("the alloy and its pulling")
    _add_dilute_alloy(alloy, "k, above 0 and below 1")
    alloy.add_argument("--gradient", type=positive, required=True, help="G, K/m")
    alloy.add_argument("--pulling-speed", type=positive, required=True, help="V_p, m/s")


def _directional_main(args) -> int:
    alloy = pulled_alloy_of(args)
    try:
        if args.command == "directional-inputs":
            found = directional_inputs(alloy, args.epsilon_4, args.w_over_d0, args.dx, args.width, args.time)
            text = (f"freezing range  {found['freezing_range_k']:.6g} K (|m| c_inf (1 - k)/k)\n"
                    f"d0              {found['d0_um']:.6g} um\nW0              {found['w0_um']:.6g} um\n"
                    f"tau0            {found['tau0_s']:.6g} s\nlambda          {found['lambda']:.6g}\n"
                    f"l_T             {found['thermal_length_w0']:.6g} W0\n"
                    f"V_p             {found['speed_w0_per_tau0']:.6g} W0/tau0 (V_c = "
                    f"{found['critical_speed_um_per_s']:.4g} um/s)\n"
                    f"fastest mode    wavelength {found['fastest_wavelength_um']:.4g} um, growing "
                    f"{found['fastest_rate_per_s']:.4g} per s (dendrite-theory --model directional)\n"
                    f"run             {found['cells']} cells, {found['time_s']:.4g} s\n"
                    "run file        (write it as run.toml; lengths in W0, times in tau0)\n" +
                    "".join(f"  {line}\n" for line in found["run_file"].splitlines()))
        else:
            if not (args.run / "run.toml").is_file():
                raise ToolError(f"{args.run}: no run file run.toml (not a directional run directory?)")
            found = directional_results(args.run, alloy)
            text = directional_results_text(found)
    except (ArithmeticError, ValueError) as e:
        raise ToolError(f"these values are beyond double precision ({e}): check their units") from None
    print(json.dumps(found, indent=1, allow_nan=False) if args.json else text, end="\n" if args.json else "")
    return 0
