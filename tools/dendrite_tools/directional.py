"""The linear stability of a planar front in directional solidification: the one-sided dilute
alloy (no diffusion in the solid) in a frozen temperature field T = T0 + G (z - V t), the
front pulled at V along z.

In the frame of the pulling, lengths and times in any one system of units, U the solute's
dimensionless supersaturation (U = 0 at the liquidus of the solid's concentration, -1 in the
far liquid of c_inf), the front at its steady place and a perturbation z = zeta e^{i q_x x + w t}:

    liquid           dU/dt = D lap U + V dU/dz, so u1 ~ e^{-q z} with
                     q = V / 2D + sqrt((V / 2D)^2 + q_x^2 + w / D)   (not quasi-static)
    interface        U = -d0 (1 - 15 eps4) kappa - beta v_n - zeta / l_T
    solute balance   [1 + (1 - k) U] v_n = -D dU/dn

The steady front holds U = 0 (its solid has c_inf) and U0 = -1 + e^{-V z / D} ahead of it. To
first order in zeta, with L(w) = d0 (1 - 15 eps4) q_x^2 + 1 / l_T + beta w,

    w = -V^2 / D + q(w) (V - D L(w)) + (1 - k) V L(w)

whose root of largest real part (on the branch Re q > 0) is the growth rate of the mode q_x.
For q_x -> 0 a uniform shift of the front relaxes at w = -k V^2 / D; the front is stable for all
q_x below the threshold of constitutional supercooling, about V_c = D / l_T.
"""

from __future__ import annotations

import cmath
from dataclasses import dataclass


@dataclass(frozen=True)
class Directional:
    partition: float  # k
    diffusivity: float  # D of the liquid
    speed: float  # V, the pulling speed
    thermal_length: float  # l_T = Delta T0 / G
    d0: float  # the capillary length
    epsilon_4: float = 0.0  # the stiffness d0 (1 - 15 eps4) along <100>
    kinetic: float = 0.0  # beta

    @property
    def critical_speed(self) -> float:
        """D / l_T, the threshold of constitutional supercooling without capillarity."""
        return self.diffusivity / self.thermal_length

    def _residual(self, rate: complex, wavenumber: float) -> complex:
        d, v = self.diffusivity, self.speed
        load = self.d0 * (1 - 15 * self.epsilon_4) * wavenumber ** 2 + 1 / self.thermal_length + self.kinetic * rate
        q = v / (2 * d) + cmath.sqrt((v / (2 * d)) ** 2 + wavenumber ** 2 + rate / d)
        return -v * v / d + q * (v - d * load) + (1 - self.partition) * v * load - rate

    def growth_rate(self, wavenumber: float) -> complex:
        """The rate w of the mode of wavenumber q_x: the root of largest real part of the dispersion
        relation, by Newton's method from several starts (complex where the mode oscillates)."""
        d, v = self.diffusivity, self.speed
        branch = -d * ((v / (2 * d)) ** 2 + wavenumber ** 2)  # below it q turns complex on the real axis
        scale = max(abs(branch), v * v / d, 1e-300)
        starts = [0.0, -self.partition * v * v / d, 0.5 * branch, branch + 1e-9 * scale, scale, -scale,
                  complex(0.5 * branch, 0.5 * scale), complex(0.5 * branch, -0.5 * scale)]
        roots = []
        for start in starts:
            root = self._newton(complex(start), wavenumber, scale)
            if root is not None and all(abs(root - r) > 1e-9 * scale for r in roots):
                roots.append(root)
        if not roots:
            raise ArithmeticError(f"no growth rate found for the wavenumber {wavenumber}")
        best = max(roots, key=lambda r: r.real)
        return complex(best.real, 0.0) if abs(best.imag) <= 1e-10 * scale else best

    def _newton(self, rate: complex, wavenumber: float, scale: float) -> complex | None:
        for _ in range(200):
            f = self._residual(rate, wavenumber)
            h = 1e-7 * max(abs(rate), scale)
            slope = (self._residual(rate + h, wavenumber) - f) / h
            if slope == 0:
                return None
            step = f / slope
            rate -= step
            if abs(step) <= 1e-14 * max(abs(rate), scale):
                return rate if abs(self._residual(rate, wavenumber)) <= 1e-9 * scale else None
        return None

    def neutral_wavenumbers(self, upto: float) -> list[float]:
        """The wavenumbers from 0 to `upto` at which the growth rate's real part changes sign: the
        ends of the unstable band (none below the threshold), by bisection on a fine scan."""
        count = 2000
        grid = [upto * (n + 1) / count for n in range(count)]
        rates = [self.growth_rate(q).real for q in grid]
        found = []
        for (a, ra), (b, rb) in zip(zip(grid, rates), zip(grid[1:], rates[1:])):
            if (ra > 0) != (rb > 0):
                for _ in range(100):
                    m = 0.5 * (a + b)
                    if (self.growth_rate(m).real > 0) == (ra > 0):
                        a = m
                    else:
                        b = m
                found.append(0.5 * (a + b))
        return found

    def fastest(self, upto: float) -> tuple[float, float]:
        """The wavenumber of the largest growth rate up to `upto`, and that rate."""
        count = 2000
        best = max(((upto * (n + 1) / count) for n in range(count)), key=lambda q: self.growth_rate(q).real)
        return best, self.growth_rate(best).real

