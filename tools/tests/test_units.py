"""dendrite-units: an alloy to the program's inputs and a run's results back to SI, and its refusals."""

import json
import math
import subprocess
import sys
from pathlib import Path

import pytest

UNITS = str(Path(__file__).resolve().parents[1] / "dendrite-units")
# Of the order of an Al-Cu alloy's: D_l, Gamma, m, k, c_inf, and the undercooling that makes Omega 0.55.
ALLOY = ["--diffusivity", "3e-9", "--gibbs-thomson", "2.4e-7", "--liquidus-slope", "-2.6", "--partition", "0.15",
         "--composition", "2", "--undercooling", "4.565258"]


def units(*args):
    return subprocess.run([sys.executable, UNITS, *args], capture_output=True, text=True)


def test_inputs_follow_from_the_alloy_and_the_program_takes_them(tmp_path):
    done = units("inputs", *ALLOY, "--w-over-d0", "3.61", "--json")
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    c_l0 = 2 + 4.565258 / 2.6
    assert found["c_l0"] == pytest.approx(c_l0, rel=1e-12)
    assert found["omega"] == pytest.approx(0.55, abs=1e-7)
    d0 = 2.4e-7 / (2.6 * 0.85 * c_l0)
    assert found["d0_um"] == pytest.approx(d0 * 1e6, rel=1e-12)
    assert found["w_um"] == pytest.approx(3.61 * d0 * 1e6, rel=1e-12)
    assert found["lambda"] == pytest.approx(5 * math.sqrt(2) / 8 * 3.61, rel=1e-12)  # d0 = (5 sqrt 2 / 8) W / lambda
    assert found["tau0_s"] == pytest.approx(0.6267 * found["lambda"] * (3.61 * d0) ** 2 / 3e-9, rel=1e-6)
    # The --set arguments make a parameter file the program reads back with these values.
    (tmp_path / "input").write_bytes((Path(__file__).resolve().parents[2] / "examples/dendrite/input").read_bytes())
    exe = __import__("dendrite_tools.program", fromlist=["find_program"]).find_program()
    made = subprocess.run([exe, *found["set"], "--print-input"], cwd=tmp_path, capture_output=True, check=True)
    (tmp_path / "input").write_bytes(made.stdout)
    read = json.loads(subprocess.run([exe, "--print-parameters"], cwd=tmp_path, capture_output=True,
                                     check=True).stdout)
    assert (read["lambda"], read["omega"], read["partition"], read["dt"]) == (
        found["lambda"], found["omega"], 0.15, found["values"]["dt"])
    assert read["dt"] < found["dt_limit"]
    # The same alloy given by its temperature: 933 K less the liquidus' fall at c_inf less the undercooling.
    by_temperature = json.loads(units("inputs", *ALLOY[:-2], "--temperature", repr(933 - 5.2 - 4.565258),
                                      "--melting-point", "933", "--w-over-d0", "3.61", "--json").stdout)
    assert by_temperature["omega"] == pytest.approx(found["omega"], rel=1e-9)


def test_results_come_back_in_micrometres_and_seconds(tmp_path):
    from test_view_runs import make_run

    scale = json.loads(units("inputs", *ALLOY, "--w-over-d0", str(2.0 / (5 * math.sqrt(2) / 8)), "--json").stdout)
    run = make_run(tmp_path / "run", "--anti-trapping", nx=60, ny=40, tmax=200, file_skip=100, omega=0.55,
                   partition=0.15, **{"lambda": 2.0})
    done = units("results", str(run), *ALLOY, "--json")
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found["w_um"] == pytest.approx(scale["w_um"]) and found["tau0_s"] == pytest.approx(scale["tau0_s"])
    last = (run / "Int_position").read_text().split("\n")[-2].split()
    assert found["time_s"] == pytest.approx(float(last[0]) * found["tau0_s"], rel=1e-9)
    assert found["tip_um"] == pytest.approx(float(last[1]) * found["w_um"], rel=1e-9)
    assert found["notes"] == []
    other = json.loads(units("results", str(run), *ALLOY[:-1], "5", "--json").stdout)
    assert other["notes"] and other["notes"][0].startswith("the run's omega 0.55 is not this alloy's")
    # A capillary length whose square underflows: no time unit, refused in one line.
    tiny = units("results", str(run), *ALLOY[:2], "--gibbs-thomson", "1e-170", *ALLOY[4:])
    assert tiny.returncode == 1 and tiny.stdout == "" and "Traceback" not in tiny.stderr
    assert tiny.stderr.startswith("dendrite-units: these values are beyond double precision"), tiny.stderr


@pytest.mark.parametrize("change, message", [
    ({"--partition": "1.2"}, "--partition 1.2: the model's partition coefficient lies below 1"),
    ({"--undercooling": "40"}, "an undercooling of 40 K reaches the solidus of the composition"),
    ({"--liquidus-slope": "0"}, "--liquidus-slope 0: a flat liquidus has no undercooling"),
    ({"--diffusivity": "nan"}, "argument --diffusivity: a finite number above 0, not 'nan'"),
    ({"--composition": "two"}, "argument --composition: a number, not 'two'"),
    ({"--undercooling": None, "--temperature": "900"}, "--temperature needs --melting-point"),
    ({"--undercooling": None, "--temperature": "930", "--melting-point": "933"},
     "--temperature 930: not below the liquidus of the composition (927.8 K): no growth"),
    ({"--temperature": "900"}, "give the growth temperature as --undercooling, or as --temperature"),
    ({"--partition": "-0.1"}, "argument --partition: a number from 0 to below 1, not '-0.1'"),
    # Finite inputs whose results leave double precision: refused, never printed as inf or nan.
    ({"--gibbs-thomson": "1e308"}, "these values give d0_um = inf, beyond double precision: check their units"),
    ({"--composition": "1e308", "--undercooling": "1e308", "--liquidus-slope": "1"},
     "these values give c_l0 = inf, beyond double precision: check their units"),
    ({"--dx": "1e-170"}, "these values give dt = 0.0, too small for double precision: check their units"),
])
def test_refuses_an_alloy_without_a_dendrite_in_one_line(change, message):
    options = dict(zip(ALLOY[::2], ALLOY[1::2])) | change
    done = units("inputs", *[item for k, v in options.items() if v is not None for item in (k, v)],
                 "--w-over-d0", "3")
    assert done.returncode in (1, 2) and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""
