"""tools/validate --quick: the planar front and the conservation of the solute, with the page's assertions."""

import re
import subprocess
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1]


def test_quick_validation_holds_and_writes_its_page_beside_its_runs(tmp_path):
    committed = (TOOLS.parent / "docs" / "validation.md").read_bytes()
    page = tmp_path / "runs" / "validation-quick.md"
    done = subprocess.run([sys.executable, str(TOOLS / "validate"), "--quick", "--runs",
                           str(tmp_path / "runs")], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith(f"validate: {page}: 3 of 3 checks hold\n")
    text = page.read_text()
    rows = dict((model, (float(p), float(solid))) for model, p, solid in re.findall(
        r"^\| 0\.4 \| 0\.008 \| (\S+) \| ([0-9.]+) \| [^|]+ \| ([0-9.]+) \|", text, re.M))
    p = 0.256934  # Omega = 0.55
    assert abs(rows["anti-trapping-constant-tau"][0] / p - 1) < 0.01
    assert abs(rows["anti-trapping-constant-tau"][1] - 1) < 0.005
    assert rows["specified"][1] > 1.02  # the trapping the current removes
    assert (tmp_path / "runs" / "validation-quick-planar.png").stat().st_size > 0
    assert (TOOLS.parent / "docs" / "validation.md").read_bytes() == committed


def test_dendrite_results_round_trip_through_their_csv_and_the_checks_say_what_is_missing(tmp_path):
    import numpy as np

    from dendrite_tools import published_dendrite as pd
    from dendrite_tools import validate

    case = pd.Dendrite("narrow", "anti-trapping-constant-tau")
    times = np.arange(50.0, 10001.0, 50.0)
    published = np.interp(times, *zip(*pd.PUBLISHED_SPEED))
    done = pd.Results(100, 100, times, published * 1.02, np.array([6000.0, 9000.0]), np.array([0.145, 0.146]))
    pd.write_csv(case, done, tmp_path)
    back = pd.read_csv(case, tmp_path)
    assert (back.steps, back.tmax, back.complete) == (100, 100, True)
    assert np.allclose(back.speed, done.speed, atol=1e-6) and np.allclose(back.solid, done.solid)
    assert abs(pd.worst_published_deviation(back) - 0.02) < 1e-3
    verdicts = dict(validate.dendrite_checks({case: back}))
    narrow = [holds for text, holds in verdicts.items() if text.startswith(case.label())]
    assert narrow == [True, True]
    wide = [holds for text, holds in verdicts.items() if text.startswith("d0/W 0.277")]
    assert wide == [None, None]  # not run: not measured yet, which is no pass
    # A run 4 % fast, or stopped part of the way, does not hold.
    fast = pd.Results(100, 100, times, published * 1.04, done.solid_time, done.solid)
    partial = pd.Results(50, 100, times[:100], published[:100], done.solid_time[:1], done.solid[:1])
    speed_check = next(text for text in verdicts if text.startswith(case.label()) and "V d0/D" in text)
    assert dict(validate.dendrite_checks({case: fast}))[speed_check] is False
    assert dict(validate.dendrite_checks({case: partial}))[speed_check] is None


def test_a_damaged_results_file_is_refused_in_one_line(tmp_path):
    from dendrite_tools import published_dendrite as pd

    case = pd.Dendrite("wide", "anti-trapping")
    (tmp_path / f"{case.name}.csv").write_text("# steps ten of 100\nt_D_over_d0sq,V_d0_over_D,cs_over_cl0\n")
    done = subprocess.run([sys.executable, str(TOOLS / "validate"), "--page-only", "--quick", "--data", str(tmp_path),
                           "--list"], capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr.startswith(f"validate: {tmp_path / (case.name + '.csv')}: not the results of a run")
    assert "Traceback" not in done.stderr


def test_command_line_refusals_are_one_line_and_run_nothing(tmp_path):
    committed = TOOLS.parent / "docs" / "validation.md"
    for arguments, message in ((["--quick", "-o", str(committed)],
                                f"-o {committed}: the committed page is the full validation's; --quick writes elsewhere"),
                               (["--case", "dendrite_nowhere"], "--case dendrite_nowhere: no such run"),
                               (["--case", "dendrite_wide_specified_dx0.4_dt0.008", "--page-only"],
                                "--case runs a dendrite run; --page-only runs none")):
        output = [] if "-o" in arguments else ["-o", str(tmp_path / "page.md")]
        done = subprocess.run([sys.executable, str(TOOLS / "validate"), *arguments, "--runs", str(tmp_path / "runs"),
                               *output], capture_output=True, text=True)
        assert done.returncode == 1 and done.stderr == f"validate: {message}" + (
            " (tools/validate --list names them)\n" if "nowhere" in message else "\n"), done.stderr
        assert not (tmp_path / "runs").exists() and not (tmp_path / "page.md").exists()


def test_the_box_study_is_read_from_its_csv_with_its_richardson_estimate_and_damage_refused(tmp_path):
    import pytest

    from dendrite_tools import validate
    from dendrite_tools.errors import ToolError

    header = "dx,dt,cells_a_side,tip_at_t192,speed_t144_to_t192,wall_s\n"
    # Speeds that fall off as V = 0.36 - 0.02 dx^2: order 2 exactly, so the estimate is 0.36.
    rows = "".join(f"{dx},{dt},{int(80 / dx)},70.0,{0.36 - 0.02 * dx * dx!r},10\n"
                   for dx, dt in ((0.4, 0.012), (0.8, 0.048), (0.6, 0.027), (0.8, 0.024)))
    (tmp_path / "results.csv").write_text(header + rows)
    runs = validate.read_box_convergence(tmp_path)
    assert [(r.dx, r.dt) for r in runs] == [(0.8, 0.048), (0.8, 0.024), (0.6, 0.027), (0.4, 0.012)]
    coarse, fine, limit = validate.box_richardson(runs)
    assert (coarse.dx, fine.dx) == (0.6, 0.4) and abs(limit - 0.36) < 1e-12
    assert validate.box_checks(runs) == [(
        "box: the tip speed at dx 0.4 within 1 % of the order-2 Richardson estimate from dx 0.6 and 0.4", True)]
    page = validate.box_section(runs)
    assert "V = 0.3600 W0/tau0; dx 0.4 lies -0.89 % from it, dx 0.8 -3.56 %" in page
    assert validate.read_box_convergence(tmp_path / "nowhere") is None
    (tmp_path / "results.csv").write_text(header + "0.4,0.012,two hundred,70,0.35,10\n")
    with pytest.raises(ToolError, match="results.csv: not the box study's results"):
        validate.read_box_convergence(tmp_path)
