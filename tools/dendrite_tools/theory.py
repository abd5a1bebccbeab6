"""dendrite-theory: the sharp-interface theory of the isothermal dendrite the program grows, and of
a planar front's stability in directional solidification.

    tools/dendrite-theory --omega OMEGA --epsilon-4 E --partition K [--nodes N] [--json]
    tools/dendrite-theory --model directional --partition K --diffusivity D --pulling-speed V
                          --thermal-length L --d0 D0 [--epsilon-4 E] [--wavenumbers Q...] [--json]

The 2-D Ivantsov Peclet number P of a supersaturation Omega (Omega = sqrt(pi P) e^P erfc(sqrt P)),
and the steady needle crystal of the one-sided dilute-alloy model that the fourfold anisotropy
selects: in the frame of the tip, lengths in the Ivantsov radius rho (P = rho V / (2 D)), the
liquid's u = U + Omega obeys lap u + 2P du/dz = 0, u -> 0 far away; on the interface
U = -d0 (1 - 15 eps4 cos 4 theta) kappa (d0 / rho = sigma P) and the solute rejected by the
growing solid leaves by diffusion, -dU/dn = 2P n_z [1 + (1 - k) U]; the solid does not diffuse.

Green's second identity with the fundamental solution of the adjoint operator,
G(r'; r) = e^{P (z' - z)} K0(P |r' - r|) / (2 pi), turns this into an equation on the interface
alone: at every point r of it

    u(r) / 2 = int [ 2P G n_z' (1 - Omega - k U') - u' dG/dn_s' ] ds'

(n_s the normal into the solid). The interface is the even curve z(x), x = c sinh(s) on a uniform
grid of s (dense at the tip), out to x = L and continued by the Ivantsov parabola to 2L; the
integrals are trapezoid sums in s with the logarithm of K0 subtracted and integrated exactly. The
equation is collocated at every node from the tip to L, one more equation than there are unknown
heights (the tip's is fixed): the selection constant sigma = 2 D d0 / (rho^2 V) is the further
unknown, and only discrete values of it give a smooth, symmetric tip. Then V d0 / D = 2 sigma P^2,
rho / d0 = 1 / (sigma P), and the solid grown at the tip holds c_s / c_l0 = k (1 + (1 - k) U_tip).
"""

from __future__ import annotations

import argparse
import atexit
import json
import math
import sys
import time
from dataclasses import asdict, dataclass

import numpy as np

from .errors import ToolError

EULER_GAMMA = 0.5772156649015329
STRETCH = 1.0  # x = STRETCH sinh(s): nodes STRETCH h apart at the tip
DEFAULT_NODES = 60


def ivantsov(peclet: float) -> float:
    """The supersaturation of the 2-D Ivantsov parabola of this Peclet number, sqrt(pi P) e^P
    erfc(sqrt P); also that of a planar front X = 2 sqrt(P D t), which obeys the same relation."""
    if peclet > 700:  # e^P overflows: the scaled complementary error function e^x^2 erfc(x) instead
        from scipy.special import erfcx
        return math.sqrt(math.pi * peclet) * float(erfcx(math.sqrt(peclet)))
    return math.sqrt(math.pi * peclet) * math.exp(peclet) * math.erfc(math.sqrt(peclet))


def increasing_inverse(function, value: float) -> float:
    """The x > 0 with function(x) = value, for a function increasing from function(0) < value, by
    bisection to the last bits."""
    low, high = 0.0, 1.0
    while function(high) < value:
        high *= 2
    for _ in range(200):
        middle = 0.5 * (low + high)
        if function(middle) > value:
            high = middle
        else:
            low = middle
    return 0.5 * (low + high)


def ivantsov_peclet(omega: float) -> float:
    """The Peclet number P with ivantsov(P) = omega (0 < omega < 1), by bisection to the last bits."""
    if not 0 < omega < 1:
        raise ValueError("omega lies between 0 and 1")
    return increasing_inverse(ivantsov, omega)


@dataclass
class Curve:
    """The interface on the symmetric grid of s, derived quantities at every node."""

    x: np.ndarray
    z: np.ndarray
    length: np.ndarray  # d(arc length)/ds
    normal_x: np.ndarray  # the liquid's normal
    normal_z: np.ndarray
    curvature: np.ndarray  # positive where the solid is convex

    @classmethod
    def of(cls, s: np.ndarray, z: np.ndarray) -> Curve:
        h = s[1] - s[0]
        x = STRETCH * np.sinh(s)
        x_s, x_ss = STRETCH * np.cosh(s), STRETCH * np.sinh(s)
        z_s, z_ss = derivatives(z, h)
        length = np.hypot(x_s, z_s)
        return cls(x, z, length, -z_s / length, x_s / length, -(x_s * z_ss - z_s * x_ss) / length**3)


def derivatives(values: np.ndarray, h: float) -> tuple[np.ndarray, np.ndarray]:
    """First and second derivatives by fourth-order central differences (second order at the ends)."""
    first, second = np.gradient(values, h), np.gradient(np.gradient(values, h), h)
    inner = slice(2, -2)
    first[inner] = (values[:-4] - 8 * values[1:-3] + 8 * values[3:-1] - values[4:]) / (12 * h)
    second[inner] = (-values[:-4] + 16 * values[1:-3] - 30 * values[2:-2] + 16 * values[3:-1] - values[4:]) / (
        12 * h * h)
    return first, second


DEPTH = 8.25  # P times the depth of the last node below the tip, at most


def reach_for(peclet: float) -> float:
    """How far the unknown shape reaches, in rho: 8, or less where the last node would lie deeper
    than DEPTH / P below the tip. The kernel's range is 1/P while the nodes' spacing along the
    curve grows as x^2 h; beyond that depth it weighs the shape by less than e^-8, and reaching
    further leaves the last nodes coarser than the kernel (at Omega 0.8, L = 8: a residual of 9 for
    the exact Ivantsov parabola). At Omega 0.55 (P 0.257) the reach stays 8 (6 or 10 change sigma by
    1e-4 of itself)."""
    return min(8.0, math.sqrt(2 * DEPTH / peclet))


@dataclass
class Problem:
    omega: float
    epsilon_4: float
    partition: float
    nodes: int = DEFAULT_NODES  # from the tip to x = L
    reach: float | None = None  # L in rho; by default reach_for(P)

    def __post_init__(self):
        self.peclet = ivantsov_peclet(self.omega)
        self.reach = self.reach or reach_for(self.peclet)
        s_end = math.asinh(self.reach / STRETCH)
        self.h = s_end / self.nodes
        tail = math.ceil((math.asinh(2 * self.reach / STRETCH) - s_end) / self.h)
        self.last = self.nodes + tail
        self.s = np.arange(-self.last, self.last + 1) * self.h
        self.x_tail = STRETCH * np.sinh(self.s[self.last + self.nodes + 1:])

    scan_from = 1e-3  # the first selection constant of the scan

    def describe(self) -> str:
        return f"Omega {self.omega:g}, eps4 {self.epsilon_4:g}, k {self.partition:g}"

    def heights(self, unknowns: np.ndarray) -> np.ndarray:
        """z at every node of the symmetric grid: z(0) = 0, the unknown heights to L, then the
        Ivantsov parabola through the last of them."""
        own = np.concatenate(([0.0], unknowns))
        tail = own[-1] + (STRETCH * math.sinh(self.nodes * self.h)) ** 2 / 2 - self.x_tail**2 / 2
        half = np.concatenate((own, tail))
        return np.concatenate((half[:0:-1], half))

    def capillarity(self, curve: Curve, sigma: float) -> np.ndarray:
        """U on the interface from the anisotropic Gibbs-Thomson relation."""
        cos_2 = curve.normal_z**2
        cos_4theta = 8 * cos_2 * cos_2 - 8 * cos_2 + 1
        return -sigma * self.peclet * (1 - 15 * self.epsilon_4 * cos_4theta) * curve.curvature

    def residual(self, unknowns: np.ndarray) -> np.ndarray:
        """The boundary integral equation at the nodes from the tip to L; the last unknown is sigma.
        A shape far from any solution may overflow: its residual is then not finite, which Newton's
        method steps back from."""
        with np.errstate(over="ignore", invalid="ignore"):
            return self._residual(unknowns)

    def _residual(self, unknowns: np.ndarray) -> np.ndarray:
        from scipy.special import k0, k1

        sigma = unknowns[-1]
        curve = Curve.of(self.s, self.heights(unknowns[:-1]))
        p, k = self.peclet, self.partition
        cap = self.capillarity(curve, sigma)
        u = self.omega + cap
        single = p / (2 * math.pi) * curve.normal_z * (2 * (1 - self.omega - k * cap) + u) * curve.length
        rows = np.arange(self.last, self.last + self.nodes + 1)  # the collocation nodes, tip first
        dx = curve.x[None, :] - curve.x[rows, None]
        dz = curve.z[None, :] - curve.z[rows, None]
        distance = np.hypot(dx, dz)
        gap = np.abs(self.s[None, :] - self.s[rows, None])
        own = gap == 0
        distance[own], gap[own] = 1.0, 1.0  # placeholders, replaced below
        growth = np.exp(p * dz)
        log_gap = np.log(gap)
        smooth_k0 = k0(p * distance) + log_gap
        smooth_k0[own] = -np.log(p * curve.length[rows] / 2) - EULER_GAMMA
        log_gap[own] = 0.0
        # The double layer: its kernel tends to -curvature / 2 at the node itself.
        into_solid = -(dx * curve.normal_x[None, :] + dz * curve.normal_z[None, :])
        double = p * k1(p * distance) * into_solid / distance
        double[own] = -curve.curvature[rows] / 2
        double *= growth * u[None, :] * curve.length[None, :] / (2 * math.pi)
        weighted = growth * single[None, :]
        # Trapezoid sums: half weights at the ends, where the subtracted logarithm's integrand is not small.
        weights = np.full(len(self.s), self.h)
        weights[[0, -1]] /= 2
        total = (smooth_k0 * weighted + double) @ weights
        total -= (log_gap * (weighted - single[rows, None])) @ weights
        total -= single[rows] * log_integral(self.s[0] - self.s[rows], self.s[-1] - self.s[rows])
        return total - u[rows] / 2


THERMAL_DEPTH = 8.25  # as DEPTH: P times the last node's depth below the tip, for the thermal model's reach


@dataclass
class ThermalProblem(Problem):
    """The symmetric model of a pure melt (the thermal model): U diffuses with the same D in both phases,
    U = -Delta far away, U = -d0 (1 - 15 eps4 cos 4 theta) kappa on the interface, and the latent heat
    released where the interface advances, V n_z per length. The fundamental solution of the moving
    frame, e^{-P (z - z')} K0(P |r - r'|) / (2 pi) in units of rho, turns this into an equation with a
    single layer only (the double layers of the two phases cancel, U being continuous):

        Delta + U(r) = (P / pi) int e^{-P (z - z')} K0(P |r - r'|) dx'

    which the Ivantsov parabola z = -x^2/2 solves with U = 0 at Delta = sqrt(pi P) e^P erfc(sqrt P).
    `omega` holds Delta; `partition` is not used. The reach is not capped at 8 rho: at Delta 0.3
    (P 0.045) the diffusion length 1/P is 22 rho."""

    partition: float = 0.0
    # The single-layer equation is of the first kind in the shape: only the capillary term makes it well
    # posed, and below sigma 0.03 Newton's method on the shapes stalls at residuals of 1e-4 (the exact
    # parabola's Jacobian has a condition number of 1e7). The scan starts there.
    scan_from = 0.03

    def __post_init__(self):
        self.reach = self.reach or math.sqrt(2 * THERMAL_DEPTH / ivantsov_peclet(self.omega))
        super().__post_init__()

    def describe(self) -> str:
        return f"Delta {self.omega:g}, eps4 {self.epsilon_4:g}"

    def _residual(self, unknowns: np.ndarray) -> np.ndarray:
        from scipy.special import k0

        sigma = unknowns[-1]
        curve = Curve.of(self.s, self.heights(unknowns[:-1]))
        p = self.peclet
        u = self.capillarity(curve, sigma)
        source = p / math.pi * STRETCH * np.cosh(self.s)  # (P / pi) dx'/ds
        rows = np.arange(self.last, self.last + self.nodes + 1)
        dx = curve.x[None, :] - curve.x[rows, None]
        dz = curve.z[None, :] - curve.z[rows, None]
        distance = np.hypot(dx, dz)
        gap = np.abs(self.s[None, :] - self.s[rows, None])
        own = gap == 0
        distance[own], gap[own] = 1.0, 1.0
        log_gap = np.log(gap)
        smooth_k0 = k0(p * distance) + log_gap
        smooth_k0[own] = -np.log(p * curve.length[rows] / 2) - EULER_GAMMA
        log_gap[own] = 0.0
        weighted = np.exp(p * dz) * source[None, :]
        weights = np.full(len(self.s), self.h)
        weights[[0, -1]] /= 2
        total = (smooth_k0 * weighted) @ weights
        total -= (log_gap * (weighted - source[rows, None])) @ weights
        total -= source[rows] * log_integral(self.s[0] - self.s[rows], self.s[-1] - self.s[rows])
        return total - (self.omega + u[rows])


def log_integral(a: np.ndarray, b: np.ndarray) -> np.ndarray:
    """The integral of ln|t| from a < 0 to b > 0."""
    return (b * np.log(b) - b) - (a * np.log(-a) - a)


@dataclass
class Needle:
    """The selected needle crystal."""

    peclet: float
    sigma: float
    v_d0_over_d: float
    rho_over_d0: float
    tip_solid_over_cl0: float
    tip_radius_of_curvature: float  # in rho
    nodes: int
    residual: float  # the largest of the equation's residuals at the solution


def jacobian_of(residual, point: np.ndarray, value: np.ndarray) -> np.ndarray:
    """The Jacobian by forward differences."""
    jacobian = np.empty((len(value), len(point)))
    for j in range(len(point)):
        moved = point.copy()
        moved[j] += 1e-7 * max(1.0, abs(point[j]))
        jacobian[:, j] = (residual(moved) - value) / (moved[j] - point[j])
    return jacobian


class Newton:
    """Newton's method with a finite-difference Jacobian that is kept while it serves: a step must
    at least halve the largest residual, else the Jacobian is formed anew at the current point (the
    scan's shapes change little from one sigma to the next, so one Jacobian serves many steps).
    Each step is halved until it lowers the largest residual."""

    def __init__(self):
        self.jacobian = None

    def solve(self, residual, start: np.ndarray, tolerance: float = 1e-12,
              iterations: int = 60) -> tuple[np.ndarray, float]:
        point, value = start.copy(), residual(start)
        fresh = False
        for _ in range(iterations):
            worst = float(np.max(np.abs(value)))
            if worst < tolerance:
                break
            if self.jacobian is None or self.jacobian.shape != (len(value), len(point)):
                self.jacobian, fresh = jacobian_of(residual, point, value), True
            if not (np.all(np.isfinite(self.jacobian)) and np.all(np.isfinite(value))):
                raise ArithmeticError("the equations' values exceed double precision")
            step = np.linalg.lstsq(self.jacobian, -value, rcond=None)[0]
            trial, trial_value = self._shortened(residual, point, step, worst)
            if trial is None or np.max(np.abs(trial_value)) > worst / 2:
                if not fresh:
                    self.jacobian = None  # stale: form it again here and retry
                    continue
                if trial is None:
                    break
            fresh = False
            point, value = trial, trial_value
        return point, float(np.max(np.abs(value)))

    @staticmethod
    def _shortened(residual, point, step, worst):
        fraction = 1.0
        while fraction > 1e-4:
            trial = point + fraction * step
            trial_value = residual(trial)
            if np.all(np.isfinite(trial_value)) and np.max(np.abs(trial_value)) < worst:
                return trial, trial_value
            fraction /= 2
        return None, None


SCAN_FROM, SCAN_TO, SCAN_FACTOR = 1e-3, 1.0, 1.25  # the selection constants tried, geometrically
# The scan's shapes need only the tip residual's sign (its values are 1e-4 and more): 1e-10 is
# reached in a few steps, where 1e-12 sits at the sums' rounding and costs fresh Jacobians.
SCAN_TOLERANCE = 1e-10


def solve(problem: Problem, progress=None) -> Needle:
    """The needle crystal of the largest selection constant (the one that grows); `progress`, when
    given, is called with a short text at each step. Where the computation breaks down (values beyond
    double precision, a singular system: near Omega 1, say) it says so in one line."""
    try:
        with np.errstate(all="ignore"):
            return _solve(problem, progress or (lambda _text: None))
    except (ArithmeticError, np.linalg.LinAlgError) as e:
        raise ToolError(f"no steady needle found for {problem.describe()} with {problem.nodes} nodes: the "
                        f"computation broke down ({e})") from None


def _solve(problem: Problem, progress) -> Needle:
    """For each sigma of a geometric scan the heights solve the equation at every node but the tip
    (a family with a corner at the tip); the tip's residual changes sign from negative to positive
    where a smooth tip exists. From the last such change, Newton's method on heights and sigma
    together gives the needle."""
    x = STRETCH * np.sinh(np.arange(1, problem.nodes + 1) * problem.h)
    heights = -x**2 / 2
    negative = last_negative = solved = None
    sigma = problem.scan_from
    scan = Newton()
    while sigma < SCAN_TO:
        progress(f"scanning sigma {sigma:.4g} (up to {SCAN_TO:g})")
        heights, worst = scan.solve(lambda z: problem.residual(np.append(z, sigma))[1:], heights, SCAN_TOLERANCE)
        if worst > 1e-8:
            break  # the family is lost: larger sigma would start from no shape
        solved = sigma
        tip = problem.residual(np.append(heights, sigma))[0]
        if tip < 0:
            negative = np.append(heights, sigma)
        elif negative is not None:
            last_negative, negative = negative, None  # a crossing; a larger one may follow
        sigma *= SCAN_FACTOR
    if last_negative is None:
        raise ToolError(f"no steady needle found for {problem.describe()} with {problem.nodes} nodes: " + (
                            f"no shape solves the equations at sigma {problem.scan_from:g}, the scan's start"
                            if solved is None else
                            f"no selection constant from {problem.scan_from:g} to {solved:.3g} gives a smooth tip"))
    progress(f"converging on sigma near {last_negative[-1]:.4g}")
    found, worst = Newton().solve(problem.residual, last_negative)
    if worst > 1e-9 or not found[-1] > 0:
        raise ToolError(f"the needle crystal did not converge for {problem.describe()} (residual {worst:.1e})")
    sigma = float(found[-1])
    curve = Curve.of(problem.s, problem.heights(found[:-1]))
    tip = problem.last
    u_tip = float(problem.capillarity(curve, sigma)[tip])
    p = problem.peclet
    return Needle(p, sigma, 2 * sigma * p * p, 1 / (sigma * p), problem.partition * (1 + (1 - problem.partition) * u_tip),
                  float(1 / curve.curvature[tip]), problem.nodes, worst)


def terminal_progress(tool: str = "dendrite-theory"):
    """A progress line on standard error when it is a terminal, else None."""
    if not sys.stderr.isatty():
        return None
    started = time.monotonic()

    def show(text: str):
        sys.stderr.write(f"\r\033[K{tool}: {text}, {time.monotonic() - started:.0f} s")
        sys.stderr.flush()

    atexit.register(lambda: sys.stderr.write("\r\033[K"))
    return show


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="dendrite-theory", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__)
    p.add_argument("--model", choices=("alloy", "thermal", "directional"), default="alloy",
                   help="the one-sided dilute alloy (default), the symmetric model of a pure melt, or the "
                        "linear stability of a planar front in directional solidification")
    p.add_argument("--omega", type=float, help="alloy: the supersaturation, between 0 and 1")
    p.add_argument("--undercooling", type=float, help="thermal: the undercooling Delta, between 0 and 1")
    p.add_argument("--epsilon-4", type=float, help="the anisotropy's strength, 0 to 1/15 (directional: 0 "
                                                  "by default)")
    p.add_argument("--partition", type=float, help="alloy: k, from 0 to 1")
    p.add_argument("--nodes", type=int, help=f"nodes from the tip to L (default {DEFAULT_NODES}, thermal "
                                            f"{THERMAL_NODES})")
    directional = p.add_argument_group("directional (one system of units for all)")
    directional.add_argument("--diffusivity", type=float, help="D of the liquid")
    directional.add_argument("--pulling-speed", type=float, help="V")
    directional.add_argument("--thermal-length", type=float, help="l_T = Delta T0 / G")
    directional.add_argument("--d0", type=float, help="the capillary length")
    directional.add_argument("--kinetic", type=float, default=0.0, help="the kinetic coefficient beta (0)")
    directional.add_argument("--wavenumbers", type=float, nargs="+", help="the growth rates of these modes")
    directional.add_argument("--upto", type=float, help="the largest wavenumber searched (3 sqrt(V / (D d0)) "
                                                        "by default)")
    p.add_argument("--json", action="store_true")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    if args.model == "directional":
        return main_directional(args)
    if args.epsilon_4 is None:
        raise ToolError("--epsilon-4 is needed")
    if args.model == "thermal":
        return main_thermal(args)
    for name, value in (("--omega", args.omega), ("--partition", args.partition)):
        if value is None:
            raise ToolError(f"{name} is needed for the alloy model")
    if args.undercooling is not None:
        raise ToolError("--undercooling goes with --model thermal (the alloy takes --omega)")
    args.nodes = args.nodes or DEFAULT_NODES
    checks = [("--omega", args.omega, 0 < args.omega < 1, "between 0 and 1"),
              ("--epsilon-4", args.epsilon_4, 0 < args.epsilon_4 < 1 / 15, "above 0 and below 1/15 (the "
               "stiffness 1 - 15 eps4 stays positive)"),
              ("--partition", args.partition, 0 <= args.partition <= 1, "from 0 to 1"),
              ("--nodes", args.nodes, 40 <= args.nodes <= 240,
               "from 40 to 240 (the time grows as its cube: 9 s at 60, 27 s at 90)")]
    for name, value, holds, wanted in checks:
        if not holds:
            raise ToolError(f"{name} {value}: {wanted}")
    needle = solve(Problem(args.omega, args.epsilon_4, args.partition, args.nodes), terminal_progress())
    found = {"omega": args.omega, "epsilon_4": args.epsilon_4, "partition": args.partition} | asdict(needle)
    if args.json:
        print(json.dumps(found, indent=1))
    else:
        print(f"Peclet number P      {needle.peclet:.6f} (Ivantsov)\n"
              f"selection sigma*     {needle.sigma:.5f}\n"
              f"V d0 / D             {needle.v_d0_over_d:.5f}\n"
              f"rho / d0             {needle.rho_over_d0:.4f} (the Ivantsov parabola's radius)\n"
              f"tip c_s / c_l0       {needle.tip_solid_over_cl0:.5f}\n"
              f"tip curvature radius {needle.tip_radius_of_curvature:.4f} rho\n"
              f"nodes                {needle.nodes} (largest residual {needle.residual:.1e})")
    return 0


THERMAL_NODES = 150  # sigma* at Delta 0.3, eps4 0.05: 0.16973 at 90 nodes, 0.16946 at 120 (docs/theory.md)


def main_thermal(args) -> int:
    """The steady needle crystal of the symmetric model."""
    for name, value in (("--omega", args.omega), ("--partition", args.partition)):
        if value is not None:
            raise ToolError(f"{name} goes with the alloy model (the thermal model takes --undercooling)")
    args.nodes = args.nodes or THERMAL_NODES
    checks = [("--undercooling", args.undercooling, args.undercooling is not None and 0 < args.undercooling < 1,
               "between 0 and 1 (needed with --model thermal)"),
              ("--epsilon-4", args.epsilon_4, 0 < args.epsilon_4 < 1 / 15, "above 0 and below 1/15 (the "
               "stiffness 1 - 15 eps4 stays positive)"),
              ("--nodes", args.nodes, 40 <= args.nodes <= 240, "from 40 to 240")]
    for name, value, holds, wanted in checks:
        if not holds:
            raise ToolError(f"{name} {value}: {wanted}")
    needle = solve(ThermalProblem(args.undercooling, args.epsilon_4, nodes=args.nodes), terminal_progress())
    found = {"undercooling": args.undercooling, "epsilon_4": args.epsilon_4, "peclet": needle.peclet,
             "sigma": needle.sigma, "v_d0_over_d": needle.v_d0_over_d, "rho_over_d0": needle.rho_over_d0,
             "tip_radius_of_curvature": needle.tip_radius_of_curvature, "nodes": needle.nodes,
             "residual": needle.residual}
    if args.json:
        print(json.dumps(found, indent=1, allow_nan=False))
    else:
        print(f"Peclet number P      {needle.peclet:.6f} (Ivantsov)\n"
              f"selection sigma*     {needle.sigma:.5f}\n"
              f"V d0 / D             {needle.v_d0_over_d:.6g}\n"
              f"rho / d0             {needle.rho_over_d0:.4f} (the Ivantsov parabola's radius)\n"
              f"tip curvature radius {needle.tip_radius_of_curvature:.4f} rho\n"
              f"nodes                {needle.nodes} (largest residual {needle.residual:.1e})")
    return 0


def main_directional(args) -> int:
    """The growth rates of a planar front's modes in directional solidification."""
    from .directional import Directional

    for name, value in (("--omega", args.omega), ("--undercooling", args.undercooling), ("--nodes", args.nodes)):
        if value is not None:
            raise ToolError(f"{name} does not go with --model directional")
    positive = [("--diffusivity", args.diffusivity), ("--pulling-speed", args.pulling_speed),
                ("--thermal-length", args.thermal_length), ("--d0", args.d0)]
    for name, value in positive:
        if value is None or not (math.isfinite(value) and value > 0):
            raise ToolError(f"{name} {value}: a finite number above 0 (needed with --model directional)")
    epsilon = 0.0 if args.epsilon_4 is None else args.epsilon_4
    checks = [("--partition", args.partition, args.partition is not None and 0 <= args.partition < 1,
               "from 0 to below 1 (needed with --model directional)"),
              ("--epsilon-4", epsilon, 0 <= epsilon < 1 / 15, "from 0 to below 1/15"),
              ("--kinetic", args.kinetic, math.isfinite(args.kinetic) and args.kinetic >= 0, "a finite number >= 0")]
    wavenumbers = args.wavenumbers or []
    if len(wavenumbers) > 1000 or not all(math.isfinite(q) and q > 0 for q in wavenumbers):
        raise ToolError(f"--wavenumbers: at most 1000 finite numbers above 0, not {wavenumbers[:3]}...")
    for name, value, holds, wanted in checks:
        if not holds:
            raise ToolError(f"{name} {value}: {wanted}")
    front = Directional(args.partition, args.diffusivity, args.pulling_speed, args.thermal_length, args.d0, epsilon,
                        args.kinetic)
    upto = args.upto if args.upto is not None else 3 * math.sqrt(args.pulling_speed / (args.diffusivity * args.d0))
    if not (math.isfinite(upto) and upto > 0):
        raise ToolError(f"--upto {upto}: a finite number above 0")
    fastest, fastest_rate = front.fastest(upto)
    rates = [front.growth_rate(q) for q in wavenumbers]
    found = {"partition": args.partition, "diffusivity": args.diffusivity, "pulling_speed": args.pulling_speed,
             "thermal_length": args.thermal_length, "d0": args.d0, "epsilon_4": epsilon, "kinetic": args.kinetic,
             "critical_speed": front.critical_speed, "neutral_wavenumbers": front.neutral_wavenumbers(upto),
             "searched_upto": upto, "fastest_wavenumber": fastest, "fastest_rate": fastest_rate,
             "modes": [{"wavenumber": q, "rate": w.real, "frequency": w.imag} for q, w in zip(wavenumbers, rates)]}
    if args.json:
        print(json.dumps(found, indent=1, allow_nan=False))
        return 0
    neutral = ", ".join(f"{q:.6g}" for q in found["neutral_wavenumbers"]) or "none (stable up to the search's end)"
    print(f"V_c = D / l_T        {front.critical_speed:.6g} (V / V_c = {args.pulling_speed / front.critical_speed:.4g})\n"
          f"neutral wavenumbers  {neutral}\n"
          f"fastest mode         {fastest:.6g}, rate {fastest_rate:.6g} (searched up to {upto:.6g})")
    for q, w in zip(wavenumbers, rates):
        print(f"  wavenumber {q:<12.6g} rate {w.real:.6g}" + (f" (oscillating, frequency {w.imag:.3g})" if w.imag else ""))
    return 0
