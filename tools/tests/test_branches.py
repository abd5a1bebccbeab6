"""Side branches measured on flanks of known amplitude and spacing drawn into snapshots, and the
noise keys of a study."""

import math
from pathlib import Path

import numpy as np
import pytest

from dendrite_tools import branches
from dendrite_tools.sweep.study import StudyError, load_study

DX = 0.4
RHO = 5.0
APEX = 300.0


def arm(amplitude: float, spacing: float, nx: int = 800, ny: int = 200, apex: float = APEX) -> np.ndarray:
    """psi of an arm along x: a parabolic tip (radius RHO at x = apex) whose flank carries a sine
    of the given amplitude (W) and spacing (in RHO) along the distance behind the tip."""
    x = np.arange(nx)[:, None] * DX
    y = np.arange(ny)[None, :] * DX
    d = np.maximum(apex - x, 0) / RHO
    flank = RHO * np.sqrt(2 * d) + amplitude * np.sin(2 * math.pi * d / spacing) * np.minimum(d, 1)
    return np.tanh((flank - y) / math.sqrt(2)) * (x <= apex) - 1.0 * (x > apex)


@pytest.mark.parametrize("amplitude, spacing", [(0.5, 2.5), (1.5, 3.0), (0.2, 2.0)])
def test_a_drawn_sine_on_the_flank_gives_its_amplitude_and_spacing(amplitude, spacing):
    found = branches.side_branches(arm(amplitude, spacing), DX, APEX, RHO)
    assert [(b.near, b.far) for b in found] == list(branches.BANDS)
    for band in found:
        # The rms of a sine is its amplitude over sqrt 2; the smooth fit takes a little of it.
        assert band.amplitude == pytest.approx(amplitude / math.sqrt(2), rel=0.06), band
        assert band.spacing == pytest.approx(spacing, rel=0.03), band
        assert band.above_floor and band.floor < 0.01 * DX, band


def test_a_smooth_flank_has_no_branches_above_the_floor_of_its_grid():
    # The floor is the measure on a smooth parabola of the same radius on the same grid: the
    # jitter of the interpolated contour, which grows with the cell.
    for band in branches.side_branches(arm(0.0, 3.0), DX, APEX, RHO):
        assert band.amplitude < 0.01 * DX and 0 < band.floor and not band.above_floor, band
    coarse = 2 * DX
    x = np.arange(400)[:, None] * coarse
    y = np.arange(100)[None, :] * coarse
    smooth = np.tanh((RHO * np.sqrt(2 * np.maximum(APEX - x, 0) / RHO) - y) / math.sqrt(2)) * (x <= APEX) - (x > APEX)
    bands = branches.side_branches(smooth, coarse, APEX, RHO)
    assert all(b.floor > 2 * max(c.floor for c in branches.side_branches(arm(0.0, 3.0), DX, APEX, RHO))
               for b in bands)
    assert not any(b.above_floor for b in bands), bands


def test_bands_beyond_the_arm_or_at_the_centre_are_not_measured():
    # A tip at 150 W: the band 8-16 rho ends at x = 70 W, where the flank stands 28 W high, clear
    # of the centre; the band 16-32 rho reaches x = 0, where the flank stands higher than x / 2.
    found = branches.side_branches(arm(0.5, 2.5, apex=150.0), DX, 150.0, RHO)
    assert all(math.isfinite(b.amplitude) for b in found[:2])
    assert math.isnan(found[2].amplitude) and math.isnan(found[2].spacing)
    # A tip at 60 W: the arm is 12 rho long, the band 16-32 rho has no columns, and even the band
    # 1-8 rho reaches x = 20 W, where the flank stands 20 W high.
    short = branches.side_branches(arm(0.5, 2.5, nx=400, apex=60.0), DX, 60.0, RHO)
    assert short[2].columns == 0 and all(math.isnan(b.amplitude) for b in short)


def study_file(tmp_path: Path, vary: str, anti_trapping: bool = True) -> Path:
    (tmp_path / "input").write_text(Path(__file__).parents[2].joinpath("examples/dendrite/input").read_text())
    path = tmp_path / "noise.toml"
    path.write_text(f"anti_trapping = {'true' if anti_trapping else 'false'}\n[vary]\n{vary}\n")
    return path


def test_the_noise_keys_become_run_options_not_parameters(tmp_path):
    study = load_study(study_file(tmp_path, "noise = [0, 1e-4]\nnoise_seed = [1, 2]"))
    options = {p.name: study.point_options(p) for p in study.points()}
    assert options["noise=0.0_noise_seed=1"] == []
    assert options["noise=0.0001_noise_seed=2"] == ["--noise", "0.0001", "--noise-seed", "2"]
    point = study.points()[-1]
    assert study.input_text(point) == (tmp_path / "input").read_bytes()


@pytest.mark.parametrize("vary, anti_trapping, fault", [
    ("noise = [1e-4]", False, "vary.noise: the noise goes with anti_trapping = true"),
    ("noise = [-1e-4]", True, "vary.noise: finite numbers >= 0"),
    ("noise = [1e-4]\nnoise_seed = [1.5]", True, "vary.noise_seed: whole numbers from 0 to"),
    ("noise = [1e-4]\nnoise_seed = [-1]", True, "vary.noise_seed: whole numbers from 0 to"),
])
def test_faulty_noise_keys_are_refused(tmp_path, vary, anti_trapping, fault):
    with pytest.raises(StudyError, match=fault.replace(".", r"\.")):
        load_study(study_file(tmp_path, vary, anti_trapping))


def test_the_summary_reports_an_amplitude_within_two_floors_as_none_above_the_floor():
    from dendrite_tools import run_dir as rd

    smooth = branches.side_branches(arm(0.0, 3.0), DX, APEX, RHO)[0]
    branched = branches.side_branches(arm(0.2, 2.0), DX, APEX, RHO)[0]
    assert rd._band_text(smooth, rd.Units()) == (
        f"1-8 rho: none above the floor (amplitude {smooth.amplitude:.3g} W, floor {smooth.floor:.2g} W)")
    assert rd._band_text(branched, rd.Units()).startswith(f"1-8 rho: amplitude {branched.amplitude:.3g} W (floor ")
    assert rd._band_text(branched, rd.Units()).endswith(f"spacing {branched.spacing:.3g} rho")
