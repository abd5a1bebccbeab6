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


@pytest.fixture(scope="module")
def planned():
    done = units("inputs", *ALLOY, "--epsilon-4", "0.02", "--w-over-d0", "3.61", "--json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_inputs_follow_from_the_alloy_and_the_program_takes_them(planned, tmp_path):
    found = planned
    c_l0 = 2 + 4.565258 / 2.6
    assert found["c_l0"] == pytest.approx(c_l0, rel=1e-12)
    assert found["omega"] == pytest.approx(0.55, abs=1e-7)
    d0 = 2.4e-7 / (2.6 * 0.85 * c_l0)
    assert found["d0_um"] == pytest.approx(d0 * 1e6, rel=1e-12)
    assert found["w_um"] == pytest.approx(3.61 * d0 * 1e6, rel=1e-12)
    assert found["lambda"] == pytest.approx(5 * math.sqrt(2) / 8 * 3.61, rel=1e-12)  # d0 = (5 sqrt 2 / 8) W / lambda
    assert found["tau0_s"] == pytest.approx(0.6267 * found["lambda"] * (3.61 * d0) ** 2 / 3e-9, rel=1e-6)
    # The command makes, in a directory without one, the parameter file of all eleven values, for
    # the quantitative model, which reads back as these values.
    exe = __import__("dendrite_tools.program", fromlist=["find_program"]).find_program()
    assert found["set"][0] == "--anti-trapping"
    subprocess.run([exe, *found["set"], "--write-input"], cwd=tmp_path, capture_output=True, check=True)
    assert (tmp_path / "input").read_text() == found["input"]
    read = json.loads(subprocess.run([exe, "--anti-trapping", "--print-parameters"], cwd=tmp_path,
                                     capture_output=True, check=True).stdout)
    assert {k: read[k] for k in found["values"]} == found["values"] and len(found["values"]) == 11
    v = found["values"]
    # dt below both stability limits; the published set-up's grid, step and seed at W/d0 3.61.
    diffusivity = found["diffusivity_program"]
    assert v["dt"] <= 0.4 * min(v["dx"] ** 2 / (4 * diffusivity), v["dx"] ** 2 * (0.98 / 1.02) ** 2 / 4)
    assert (v["dx"], v["dt"], v["rad"]) == (0.4, 0.008, 15)
    # The box: the tip's reach at t D/d0^2 = 10^4 plus ten diffusion lengths 2D/V, V from theory.
    d0_w = 1 / 3.61
    speed = 0.014824 * diffusivity / d0_w
    time = 1e4 * d0_w**2 / diffusivity
    assert found["v_d0_over_d"] == pytest.approx(0.014824, rel=1e-4)
    assert (v["nx"] - 1) * v["dx"] >= speed * time + 10 * 2 * diffusivity / speed > (v["nx"] - 2) * v["dx"]
    assert v["nx"] == v["ny"] and v["tmax"] == 10 * v["file_skip"] and 0 <= v["tmax"] * v["dt"] - time < v["file_skip"] * v["dt"]
    # The same alloy given by its temperature: 933 K less the liquidus' fall at c_inf less the undercooling.
    from dendrite_tools import units as du

    class Given:
        diffusivity, gibbs_thomson, liquidus_slope, partition, composition = 3e-9, 2.4e-7, -2.6, 0.15, 2.0
        undercooling, temperature, melting_point = None, 933 - 5.2 - 4.565258, 933.0

    assert du.alloy_of(Given).omega == pytest.approx(found["omega"], rel=1e-9)


def test_results_come_back_in_micrometres_and_seconds(tmp_path):
    from test_view_runs import make_run

    from dendrite_tools import units as du

    class Given:
        diffusivity, gibbs_thomson, liquidus_slope, partition, composition = 3e-9, 2.4e-7, -2.6, 0.15, 2.0
        undercooling, temperature, melting_point = 4.565258, None, None

    scale = du.Scales.of(du.alloy_of(Given), 2.0 / (5 * math.sqrt(2) / 8))
    run = make_run(tmp_path / "run", "--anti-trapping", nx=60, ny=40, tmax=200, file_skip=100, omega=0.55,
                   partition=0.15, **{"lambda": 2.0})
    done = units("results", str(run), *ALLOY, "--json")
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found["w_um"] == pytest.approx(scale.w * 1e6) and found["tau0_s"] == pytest.approx(scale.tau0)
    last = (run / "Int_position").read_text().split("\n")[-2].split()
    assert found["time_s"] == pytest.approx(float(last[0]) * found["tau0_s"], rel=1e-9)
    assert found["tip_um"] == pytest.approx(float(last[1]) * found["w_um"], rel=1e-9)
    assert found["notes"] == [] and found["warning"] is None
    # A run of the specified model is converted with a warning, in one line.
    specified = make_run(tmp_path / "specified", nx=60, ny=40, tmax=100, file_skip=100, omega=0.55, partition=0.15,
                         **{"lambda": 2.0})
    warned = units("results", str(specified), *ALLOY)
    assert warned.returncode == 0 and warned.stdout.count("warning") == 1
    assert warned.stdout.endswith("warning         a run of the specified model: it traps solute, and its speeds and "
                                  "radii depend on the interface width W, so these are no alloy's; convert runs of "
                                  "the quantitative model (--anti-trapping)\n")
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
    ({"--epsilon-4": "0.07"}, "argument --epsilon-4: a number from 0 to below 1/15, not '0.07'"),
    # A box of ten diffusion lengths at a small supersaturation: more cells than a run takes.
    ({"--undercooling": "0.5"}, "these values: One of the system dimensions exceeds array dimensions"),
])
def test_refuses_an_alloy_without_a_dendrite_in_one_line(change, message):
    options = dict(zip(ALLOY[::2], ALLOY[1::2])) | change
    options = {"--epsilon-4": "0.02"} | options
    done = units("inputs", *[item for k, v in options.items() if v is not None for item in (k, v)],
                 "--w-over-d0", "3")
    assert done.returncode in (1, 2) and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


def test_thermal_inputs_make_a_run_file_the_program_reads_as_the_same_model(tmp_path):
    done = units("thermal-inputs", "--diffusivity", "1e-9", "--capillary-length", "1e-9", "--undercooling", "0.3",
                 "--unit-undercooling", "1", "--epsilon-4", "0.05", "--w-over-d0", "18.05", "--nodes", "60",
                 "--target-time", "2000", "--json")
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found["delta"] == pytest.approx(0.3) and found["w0_um"] == pytest.approx(18.05e-3)
    # In micrometres and seconds the program derives the same lambda, a1 W0/d0, as in W0 and tau0.
    (tmp_path / "run.toml").write_text(found["run_file"])
    exe = __import__("dendrite_tools.program", fromlist=["find_program"]).find_program()
    read = json.loads(subprocess.run([exe, "--print-parameters"], cwd=tmp_path, capture_output=True,
                                     text=True, check=True).stdout)
    assert read["model"] == "thermal" and read["omega"] == 0.3
    assert read["lambda"] == pytest.approx(found["lambda"], rel=1e-12)
    assert read["scales"]["d0"] == pytest.approx(1e-3, rel=1e-9)  # d0 in micrometres
    assert found["v_d0_over_d"] == pytest.approx(6.797e-4, rel=0.02)
    refused = units("thermal-inputs", "--diffusivity", "1e-9", "--capillary-length", "1e-9", "--undercooling", "2",
                    "--unit-undercooling", "1", "--epsilon-4", "0.05", "--w-over-d0", "18")
    assert refused.returncode != 0 and "is Delta 2: the thermal model's needle needs 0 < Delta < 1" in refused.stderr
    assert "Traceback" not in refused.stderr


# An alloy whose scales at W0 = 3.61 d0 are the validation's directional ones: the freezing range
# 0.85 K (|m| 1, c_inf 0.15, k 0.15), d0 = 10 nm (Gamma 8.5e-9 K m), so W0 = 36.1 nm and tau0 =
# D W0^2 / D_l = 2.6 us; G makes l_T = 100 W0 and V_p is 0.08 W0/tau0 = 4 V_c.
W0_M, D_PROGRAM = 3.61 * 1e-8, 0.6267 * 5 * math.sqrt(2) / 8 * 3.61
TAU0_S = D_PROGRAM * W0_M**2 / 1e-9
PULLED = ["--diffusivity", "1e-9", "--gibbs-thomson", "8.5e-9", "--liquidus-slope", "-1", "--partition", "0.15",
          "--composition", "0.15", "--gradient", repr(0.85 / (100 * W0_M)), "--pulling-speed",
          repr(0.08 * W0_M / TAU0_S)]


def test_directional_inputs_make_a_run_file_whose_results_come_back_in_micrometres_and_kelvin(tmp_path):
    done = units("directional-inputs", *PULLED, "--epsilon-4", "0.02", "--w-over-d0", "3.61",
                 "--width", repr(40 * W0_M * 1e6), "--time", repr(60 * TAU0_S), "--json")
    assert done.returncode == 0, done.stderr
    found = json.loads(done.stdout)
    assert found["freezing_range_k"] == pytest.approx(0.85) and found["w0_um"] == pytest.approx(0.0361)
    assert found["thermal_length_w0"] == pytest.approx(100, rel=1e-9)
    assert found["speed_w0_per_tau0"] == pytest.approx(0.08, rel=1e-6)  # tau0 of the program's own a2 (single precision)
    assert found["critical_speed_um_per_s"] == pytest.approx(0.02 * W0_M / TAU0_S * 1e6, rel=1e-3)
    text = found["run_file"]
    assert 'relaxation = "frozen"' in text and "front_position = 100.0" in text.replace("100.00000000000001", "100.0")
    run = tmp_path / "run"
    run.mkdir()
    (run / "run.toml").write_text(text)
    ran = subprocess.run([str(Path(UNITS).parents[1] / "build/release/dendrite")], cwd=run, capture_output=True,
                         text=True)
    assert ran.returncode == 0, ran.stderr
    back = units("directional-results", str(run), *PULLED, "--json")
    assert back.returncode == 0, back.stderr
    results = json.loads(back.stdout)
    assert results["notes"] == []
    assert results["pulling_speed_um_per_s"] == pytest.approx(0.08 * W0_M / TAU0_S * 1e6, rel=1e-6)
    # A front that started on the solidus and has moved little from it, still planar.
    assert 0.6 < results["tip_undercooling_k"] <= 0.85 and results["spacing_um"] is None
    other = units("directional-results", str(run), *PULLED[:-1], repr(0.09 * W0_M / TAU0_S))
    assert "the run's speed 0.08 is not this alloy's 0.09" in other.stdout


@pytest.mark.parametrize("change, message", [
    ({"--pulling-speed": "1e-9"}, "the planar front is stable"),
    ({"--partition": "0"}, "--partition 0: the solid takes no solute"),
    ({"--gradient": "-3"}, "argument --gradient: a finite number above 0"),
])
def test_directional_inputs_refuse_what_grows_no_cells_in_one_line(change, message):
    options = dict(zip(PULLED[::2], PULLED[1::2])) | change
    done = units("directional-inputs", *[item for pair in options.items() for item in pair], "--epsilon-4", "0.02",
                 "--w-over-d0", "3.61")
    assert done.returncode in (1, 2) and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
