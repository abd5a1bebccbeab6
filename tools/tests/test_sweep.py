"""dendrite-sweep on this machine: the study file, the runs, what is left after an interruption, the report."""

import fcntl
import json
import os
import pty
import re
import signal
import subprocess
import sys
import time

import pytest

from dendrite_tools import program
from dendrite_tools.sweep import engine
from dendrite_tools.sweep import study as ds
from sweep_helpers import (
    BASE, BOX, EXE, FOUR_POINTS, SWEEP, output_files, results, sweep, without_timing, write_study)

# ------------------------------------------------------------- the study --

BAD_STUDIES = [
    ("unknown key", "combin = \"zip\"\n" + FOUR_POINTS, "study.toml: combin: unknown key"),
    ("not a parameter", "[vary]\nomegaa = [0.5]\n", "study.toml: vary.omegaa: not a parameter (the parameters are dx,"),
    # The program's two-line refusal of a grid beyond its limit, on the study's one line with the key.
    ("refused value", "[vary]\nnx = [24, 1300]\n",
     "study.toml: vary (nx=1300): the program refuses this point: One of the system dimensions exceeds array "
     "dimensions: line 5 (nx): refused value 1300: more than 1199 cells do not fit the grid\n"),
    ("refused by the line", "[vary]\nfile_skip = [0]\n",
     "study.toml: vary (file_skip=0): the program refuses this point: line 3 (file_skip): refused value 0"),
    ("whole numbers", "[vary]\nnx = [24.5]\n", "study.toml: vary.nx: nx takes whole numbers"),
    ("bad range", "[vary]\nomega = { from = 0.5, count = 3 }\n", "study.toml: vary.omega: a range needs numbers"),
    ("unknown range key", "[vary]\nomega = { from = 0.5, to = 0.6, count = 3, step = 1 }\n",
     "study.toml: vary.omega.step: unknown key"),
    ("zip lengths", "combine = \"zip\"\n[vary]\nomega = [0.5, 0.6]\nrad = [4]\n",
     "study.toml: vary: zipped lists must be of one length, not omega 2, rad 1"),
    ("cluster key", FOUR_POINTS + "[cluster]\ntime_limit = \"1:00\"\n", "study.toml: cluster.time_limit: unknown key"),
    ("checkpoint interval", "checkpoint_every = \"5 minutes\"\n" + FOUR_POINTS, "study.toml: checkpoint_every: N steps"),
    ("constant tau alone", "constant_tau = true\n" + FOUR_POINTS,
     "study.toml: constant_tau: goes with anti_trapping = true"),
    ("tau exp u alone", "tau_exp_u = true\n" + FOUR_POINTS, "study.toml: tau_exp_u: goes with anti_trapping = true"),
    ("both relaxation times", "anti_trapping = true\nconstant_tau = true\ntau_exp_u = true\n" + FOUR_POINTS,
     "study.toml: constant_tau and tau_exp_u exclude each other"),
    ("tau exp u not a switch", "anti_trapping = true\ntau_exp_u = 1\n" + FOUR_POINTS,
     "study.toml: tau_exp_u: true or false, not 1"),
    ("not TOML", "[vary\n", "study.toml: not a TOML file"),
    # Values that would reach a shell, or a file system, or hang: each checked for its form first.
    ("shell in time", FOUR_POINTS + "[cluster]\ntime = \"1:00; touch x\"\n",
     "study.toml: cluster.time: a SLURM time limit in quotes"),
    ("shell in partition", FOUR_POINTS + "[cluster]\npartition = \"x$(touch y)\"\n",
     "study.toml: cluster.partition: a partition name in quotes"),
    ("time not text", FOUR_POINTS + "[cluster]\ntime = 60\n", "study.toml: cluster.time: a SLURM time limit"),
    ("threads true", FOUR_POINTS + "[cluster]\nthreads = true\n",
     "study.toml: cluster.threads: a whole number from 1 to 1024, not True"),
    ("no processes", FOUR_POINTS + "[cluster]\nprocesses = 0\n",
     "study.toml: cluster.processes: a whole number from 1 to 65536, not 0"),
    ("processes for the specified model", FOUR_POINTS + "[cluster]\nprocesses = 2\n",
     "study.toml: cluster.processes: the specified model runs on one process"),
    ("huge count", "[vary]\nomega = { from = 0.5, to = 0.6, count = 1000000000 }\n",
     "study.toml: vary.omega.count: a whole number from 1 to 100000, not 1000000000"),
    ("count true", "[vary]\nomega = { from = 0.5, to = 0.6, count = true }\n",
     "study.toml: vary.omega.count: a whole number from 1 to 100000, not True"),
    ("too many points", "[vary]\nomega = { from = 0.1, to = 0.9, count = 1000 }\n"
     "lambda = { from = 1, to = 2, count = 1000 }\n", "study.toml: vary: 1000000 points; a study holds at most 100000"),
    ("checkpoint beyond the program", "checkpoint_every = 2000000000\n" + FOUR_POINTS,
     "study.toml: checkpoint_every: N steps, or \"Ns\", \"Nm\", \"Nh\" of wall time, N from 1 to 1000000000"),
    ("checkpoint true", "checkpoint_every = true\n" + FOUR_POINTS, "study.toml: checkpoint_every: N steps"),
    ("duplicate points", "[vary]\nomega = [0.5, 0.6, 0.5]\n",
     "study.toml: vary: the point omega=0.5 comes more than once"),
    ("equal numbers", "[vary]\nlambda = [2, 2.0]\n",
     "study.toml: vary: the points lambda=2 and lambda=2.0 are the same run"),
    ("seeds without noise", "anti_trapping = true\n[vary]\nnoise = [0.0, 0]\nnoise_seed = [1, 2]\n",
     "study.toml: vary.noise_seed: seeds without noise make the same run; vary noise too"),
    ("deep nesting", "a = " + "[" * 50000 + "]" * 50000 + "\n", "study.toml: not a TOML file: nested too deeply"),
    ("not UTF-8", b"[vary]\nomega = [0.5] # \xff\xfe\n", "study.toml: not UTF-8 text (byte 23)"),
    ("base above", "base = \"../input\"\n" + FOUR_POINTS,
     "study.toml: base: '../input' is outside the study file's folder"),
    ("base elsewhere", "base = \"/etc/passwd\"\n" + FOUR_POINTS,
     "study.toml: base: '/etc/passwd' is outside the study file's folder"),
    ("key with a newline", "\"a\\nb\" = 1\n" + FOUR_POINTS, "study.toml: 'a\\nb': unknown key"),
]


@pytest.mark.parametrize("case,text,message", BAD_STUDIES, ids=[c[0] for c in BAD_STUDIES])
def test_faults_of_a_study_are_reported_before_anything_runs(tmp_path, case, text, message):
    study = write_study(tmp_path, text)
    result = sweep("run", study, "--local")
    assert result.returncode == 1
    assert message in result.stderr, result.stderr
    assert "Traceback" not in result.stderr
    assert not (tmp_path / "study").exists()


def test_a_study_whose_files_are_not_what_they_seem_is_refused(tmp_path):
    # The runs' folder taken by a file, or by the base file itself; a study file or base that is a
    # FIFO (opening it would wait for a writer forever).
    taken = write_study(tmp_path / "taken", FOUR_POINTS)
    (tmp_path / "taken" / "study").write_text("x\n")
    own_base = write_study(tmp_path / "own", FOUR_POINTS, name="input.toml")
    os.mkfifo(tmp_path / "fifo.toml")
    fifo_base = write_study(tmp_path / "fifo_base", "base = \"pipe\"\n" + FOUR_POINTS)
    os.mkfifo(tmp_path / "fifo_base" / "pipe")
    for study, command, message in [
            (taken, "run", "study.toml: its runs go to the folder " + str(tmp_path / "taken" / "study") + ", which is a file"),
            (own_base, "run", "input.toml: its runs go to the folder " + str(tmp_path / "own" / "input") + ", which is a file"),
            (tmp_path / "fifo.toml", "check", "fifo.toml: not a regular file"),
            (fifo_base, "check", "study.toml: base: 'pipe': not a regular file")]:
        result = sweep(command, study, *(["--local"] if command == "run" else []), timeout=60)
        assert result.returncode == 1 and message in result.stderr, result.stderr
        assert "Traceback" not in result.stderr
    assert (tmp_path / "taken" / "study").read_text() == "x\n" and not (tmp_path / "own" / ".sweep").exists()


def test_check_counts_the_points_on_a_terminal(tmp_path):
    study = write_study(tmp_path, "[vary]\nomega = { from = 0.4, to = 0.6, count = 12 }\n")
    leader, follower = pty.openpty()
    command = subprocess.Popen([sys.executable, SWEEP, "check", str(study)], stdout=subprocess.PIPE,
                               stderr=follower, env=dict(os.environ, DENDRITE_EXE=EXE))
    os.close(follower)
    shown = b""
    while chunk := _read_terminal(leader):
        shown += chunk
    os.close(leader)
    assert command.wait() == 0, shown
    lines = shown.decode().split("\r\x1b[K")
    assert f"dendrite-sweep: {study}: checked 10 of 12 points" in lines, lines
    assert f"dendrite-sweep: {study}: checked 12 of 12 points" in lines, lines
    assert command.stdout.read().decode() == f"dendrite-sweep: {study}: 12 runs, all accepted by the program\n"


def _read_terminal(leader: int) -> bytes:
    try:
        return os.read(leader, 4096)
    except OSError:  # the terminal's other end closed
        return b""


def test_seeds_of_no_noise_make_one_run_and_say_so(tmp_path):
    study = write_study(tmp_path, "anti_trapping = true\n[vary]\nnoise = [0, 1e-3]\nnoise_seed = [1, 2]\n")
    assert [p.name for p in ds.load_study(study).points()] == [
        "noise=0.0_noise_seed=1", "noise=0.001_noise_seed=1", "noise=0.001_noise_seed=2"]
    result = sweep("check", study)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ("dendrite-sweep: " + str(study) + ": vary.noise_seed: the seed changes nothing where "
                             "the noise is 0: those points run once each, with the seed 1\n")


def test_points_are_checked_in_the_study_s_model(tmp_path):
    # The quantitative model takes grids the specified one refuses, in the base file and in a point.
    large = BASE.replace("24   nx", "1300 nx")
    study = ds.load_study(write_study(tmp_path, "anti_trapping = true\n[vary]\nny = [1250]\n", base=large))
    assert (study.model, study.model_options) == ("anti-trapping-constant-tau", ["--anti-trapping"])
    assert b"1250" in study.input_text(study.points()[0])
    study = ds.load_study(write_study(tmp_path, "anti_trapping = true\ntau_exp_u = true\n[vary]\nny = [1250]\n",
                                      base=large))
    assert (study.model, study.model_options) == ("anti-trapping", ["--anti-trapping", "--tau-exp-u"])
    refused = sweep("check", write_study(tmp_path / "specified", "[vary]\nny = [1250]\n"))
    assert refused.returncode == 1 and "exceeds array dimensions" in refused.stderr


def test_names_a_file_system_or_the_tool_would_refuse(tmp_path):
    study = write_study(tmp_path, FOUR_POINTS, name="study.txt")
    result = sweep("run", study, "--local")
    assert result.returncode == 1 and "study.txt: a study file's name ends in .toml" in result.stderr
    # One point whose directory name (273 bytes) is longer than a file system takes.
    longest = {**{k: -1.2345678901234567e-300 for k in ("dx", "dt", "lambda", "omega", "epsilon_4", "partition")},
               **{k: -1000000007 for k in ("file_skip", "tmax", "nx", "ny", "rad")}}
    vary = "\n".join(f"{k} = [{v!r}]" for k, v in longest.items())
    study = write_study(tmp_path / "long", f"combine = \"zip\"\n[vary]\n{vary}\n")
    result = sweep("check", study)
    assert result.returncode == 1, result.stderr
    assert "more than the 255 a file system takes" in result.stderr and "Traceback" not in result.stderr
    assert not (tmp_path / "long" / "study").exists()


def test_cluster_values_reach_sbatch_as_arguments_and_no_shell(tmp_path):
    study = ds.load_study(write_study(tmp_path, FOUR_POINTS + "[cluster]\ntime = \"1-02:00:00\"\n"
                                      "partition = \"compute,debug\"\nthreads = 2\n"))
    assert engine.sbatch_arguments(study, 2)[-4:] == ["--ntasks=1", "--cpus-per-task=2", "--time=1-02:00:00",
                                                      "--partition=compute,debug"]
    cluster = engine.slurm_arguments(study, 2)
    command = cluster[cluster.index("--cluster") + 1]
    assert command == f"{engine.callback()} submit {{wildcards.run}}"
    assert all("compute" not in word and "02:00" not in word for word in cluster)


def test_a_cluster_that_refuses_a_job_is_asked_once_and_named_in_one_line(tmp_path):
    fake = tmp_path / "bin"
    fake.mkdir()
    calls = tmp_path / "sbatch-calls"
    (fake / "sbatch").write_text(f"#!/bin/sh\necho called >> {calls}\necho 'sbatch: error: something' >&2\n"
                                 "echo 'sbatch: error: Batch job submission failed: Invalid partition name' >&2\n"
                                 "exit 1\n")
    (fake / "sbatch").chmod(0o755)
    study = write_study(tmp_path, FOUR_POINTS)
    result = sweep("run", "--slurm", study, env_extra={"PATH": f"{fake}:{os.environ['PATH']}"}, timeout=300)
    assert result.returncode == 1
    assert result.stderr == ("dendrite-sweep: cannot submit to the cluster (sbatch: error: Batch job submission "
                             "failed: Invalid partition name); 4 pending of 4 runs\n")
    assert calls.read_text() == "called\n"
    assert [row["status"] for row in results(study)] == ["pending"] * 4


@pytest.mark.parametrize("shipped, runs", [("study/growth.toml", 8), ("noise/sidebranches.toml", 13),
                                           ("directional/study.toml", 5)])
def test_the_shipped_studies_are_accepted(shipped, runs):
    shipped = program.TOOLS.parent / "examples" / shipped
    result = sweep("check", shipped)
    assert result.returncode == 0, result.stderr
    assert result.stdout == f"dendrite-sweep: {shipped}: {runs} runs, all accepted by the program\n"


def test_all_faults_are_reported_at_once(tmp_path):
    study = write_study(tmp_path, "colour = 1\n[vary]\nomegaa = [1]\nrad = [2.5]\n")
    lines = sweep("check", study).stderr.splitlines()
    assert len(lines) == 3 and all(line.startswith("dendrite-sweep: ") for line in lines)


def test_points_of_products_zips_and_ranges(tmp_path):
    study = ds.load_study(write_study(tmp_path, FOUR_POINTS))
    assert [p.name for p in study.points()] == ["omega=0.5_epsilon_4=0.01", "omega=0.5_epsilon_4=0.03",
                                                "omega=0.6_epsilon_4=0.01", "omega=0.6_epsilon_4=0.03"]
    zipped = ds.load_study(write_study(tmp_path, "combine = \"zip\"\n[vary]\nomega = [0.5, 0.6]\nrad = [4, 6]\n"))
    assert [p.values for p in zipped.points()] == [{"omega": 0.5, "rad": 4}, {"omega": 0.6, "rad": 6}]
    logs = ds.load_study(write_study(tmp_path, "[vary]\nlambda = { from = 1, to = 100, count = 3, scale = \"log\" }\n"))
    assert logs.vary["lambda"] == [1.0, 10.0, 100.0]
    point = logs.points()[1]
    text = logs.input_text(point).decode().splitlines()
    assert text[6] == "10  lambda" and text[7] == "0.55 omega"  # the value replaced, the comment kept


# A base file as people write them: a blank first line, comments after the
# values, a null value (rad reads as 0), a repeat count and a value ended by a slash.
COMMENTED_BASE = ("\n0.8 dx: grid spacing\n0.05 dt\n20 file_skip\n\n60 tmax\n24 nx\n20 ny\n1*3.0 lambda\n0.55/ omega\n"
                  "0.02 epsilon_4\n, rad\n0.15 partition\n")
NEW_VALUES = {"dx": 0.4, "dt": 0.008, "file_skip": 10, "tmax": 30, "nx": 30, "ny": 26, "lambda": 2.5, "omega": 0.6,
              "epsilon_4": 0.05, "rad": 4, "partition": 0.2}


def test_each_varied_parameter_lands_where_the_program_reads_it(tmp_path):
    vary = "\n".join(f"{name} = [{value}]" for name, value in NEW_VALUES.items())
    study = ds.load_study(write_study(tmp_path, f"combine = \"zip\"\n[vary]\n{vary}\n", base=COMMENTED_BASE))
    written = study.input_text(study.points()[0])
    read = program.parameters_of_text(written, "point")
    assert {name: read[name] for name in NEW_VALUES} == NEW_VALUES
    assert written.decode().splitlines() == [
        "", "0.4 dx: grid spacing", "0.008 dt", "10 file_skip", "", "30 tmax", "30 nx", "26 ny", "2.5 lambda",
        "0.6/ omega", "0.05 epsilon_4", "4, rad", "0.2 partition"]
    # Each one alone: the others keep the base's values.
    base = program.parameters_of_text(COMMENTED_BASE.encode(), "base")
    for name, value in NEW_VALUES.items():
        one = ds.load_study(write_study(tmp_path / name, f"[vary]\n{name} = [{value}]\n", base=COMMENTED_BASE))
        read = program.parameters_of_text(one.input_text(one.points()[0]), name)
        assert read == {**base, name: value, "scales": read["scales"]}, name


# -------------------------------------------------------------- the runs --


def test_four_point_study_runs_and_reports(tmp_path):
    study = write_study(tmp_path, "checkpoint_every = 20\n" + FOUR_POINTS)
    result = sweep("run", study, "--local", "-j", "2")
    assert result.returncode == 0, result.stderr
    rows = results(study)
    assert [r["status"] for r in rows] == ["done"] * 4
    for row in rows:
        run = tmp_path / "study" / row["run"]
        assert row["steps_done"] == "60" and float(row["wall_seconds"]) > 0
        record = json.loads((run / "sweep.json").read_text())
        assert record["attempts"] == 1
        # The run is the program's own run of the point's parameter file.
        alone = tmp_path / "alone" / row["run"]
        alone.mkdir(parents=True)
        (alone / "input").write_text((run / "input").read_text())
        subprocess.run([EXE], cwd=alone, check=True, stdout=subprocess.DEVNULL)
        assert output_files(run) == output_files(alone)
    assert float(rows[2]["tip_speed"]) > float(rows[0]["tip_speed"])  # more supersaturation, a faster tip
    for picture in ("speed.png", "tips.png", "crystals.png"):
        assert (tmp_path / "study" / picture).stat().st_size > 0
    again = sweep("run", study, "--local", "-j", "2")
    assert again.returncode == 0
    assert all(json.loads((tmp_path / "study" / r["run"] / "sweep.json").read_text())["attempts"] == 1 for r in rows)
    assert without_timing(results(study)) == without_timing(rows)


def test_a_box_study_runs_and_draws_its_crystals_mirror_plane(tmp_path):
    (tmp_path / "run.toml").write_text(BOX)
    study = tmp_path / "study.toml"
    study.write_text('base = "run.toml"\n[vary]\nundercooling = [0.5]\n')
    result = sweep("run", study, "--local", "-j", "1")
    assert result.returncode == 0, result.stderr
    assert [r["status"] for r in results(study)] == ["done"]
    assert (tmp_path / "study" / "crystals.png").stat().st_size > 0


def test_a_directional_study_reports_its_cells_against_what_it_varies(tmp_path):
    # The directional example, small and short: its front still planar at the lower speed, cells
    # beginning at the higher; ny varied with one value (equal values of a key sort no rows).
    example = (program.TOOLS.parent / "examples" / "directional" / "run.toml").read_text()
    (tmp_path / "run.toml").write_text(example.replace("nx = 401", "nx = 300").replace("t_end = 4000.0", "t_end = 600.0"))
    study = tmp_path / "study.toml"
    study.write_text('base = "run.toml"\n[vary]\npulling_speed = [0.02, 0.16]\nny = [60]\n')
    result = sweep("run", study, "--local", "-j", "2")
    assert result.returncode == 0, result.stderr
    rows = results(study)
    assert [r["status"] for r in rows] == ["done", "done"]
    assert all(0 < float(r["tip_undercooling"]) < 1.01 for r in rows)  # at V_c the front sits on the solidus
    assert float(rows[0]["tip_undercooling"]) > float(rows[1]["tip_undercooling"])  # the faster tip nearer the liquidus
    assert rows[0]["cell_spacing"] == "" and rows[0]["cells"] == "0"  # V_c: the front stays planar
    assert (tmp_path / "study" / "cells.png").stat().st_size > 0


def test_a_changed_study_never_reports_old_runs_as_its_own(tmp_path):
    study = write_study(tmp_path, "checkpoint_every = 20\n" + FOUR_POINTS)
    first = sweep("run", study, "--local", "-j", "2")
    assert first.returncode == 0, first.stderr
    assert first.stderr.endswith(f"dendrite-sweep: 4 done of 4 runs; results in {tmp_path / 'study' / 'results.csv'}\n")
    rows = results(study)
    version = subprocess.run([EXE, "--version"], capture_output=True, text=True).stdout.strip()
    assert {(r["model"], r["options"], r["program_version"]) for r in rows} == {
        ("specified", "--checkpoint-every 20", version)}
    # Another model: refused, with what changed and how to go on; nothing run, the results kept.
    study.write_text("anti_trapping = true\n" + FOUR_POINTS)
    changed = sweep("run", study, "--local")
    assert changed.returncode == 1
    assert ("was run with the specified model, the study now asks for the anti-trapping-constant-tau one "
            "(anti_trapping or tau_exp_u changed?); set it back, or remove the run directory to run it again"
            ) in changed.stderr
    assert results(study) == rows
    # Another version of the program: reported, the runs kept.
    study.write_text("checkpoint_every = 20\n" + FOUR_POINTS)
    record_file = tmp_path / "study" / rows[0]["run"] / "sweep.json"
    record = json.loads(record_file.read_text())
    record_file.write_text(json.dumps({**record, "program_version": "dendrite 0.0"}))
    again = sweep("run", study, "--local")
    assert again.returncode == 0
    assert f"1 run(s) were made with dendrite 0.0, the program is now {version}; they are kept" in again.stderr
    assert json.loads(record_file.read_text())["attempts"] == 1


def test_progress_is_shown_on_a_terminal(tmp_path):
    longer = BASE.replace("60   tmax", "6000 tmax").replace("24   nx", "100  nx").replace("20   ny", "100  ny")
    study = write_study(tmp_path, "[vary]\nomega = [0.5, 0.6]\n", base=longer)
    leader, follower = pty.openpty()
    command = subprocess.Popen([sys.executable, SWEEP, "run", str(study), "--local"], stdout=subprocess.DEVNULL,
                               stderr=follower, env=dict(os.environ, DENDRITE_EXE=EXE))
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal's other end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    assert command.wait() == 0, shown
    lines = shown.decode().split("\r\x1b[K")
    assert any(re.fullmatch(r"dendrite-sweep: (\d \w+, )*\d \w+ of 2 runs, 0:00:\d\d", line) for line in lines), lines
    assert lines[-1].endswith("dendrite-sweep: 2 done of 2 runs; results in " + str(tmp_path / "study" / "results.csv")
                              + "\r\n")


def test_a_run_stopped_before_it_began_is_left_to_start_again(tmp_path):
    folder = tmp_path / "study"
    (folder / ".sweep").mkdir(parents=True)
    (folder / "omega=0.5").mkdir()
    stopped_early = tmp_path / "stopped-early"
    stopped_early.write_text("#!/bin/sh\necho 'dendrite: stopped by SIGTERM before the run began' >&2\nexit 4\n")
    stopped_early.chmod(0o755)
    (folder / ".sweep" / "config.json").write_text(json.dumps(
        {"program": str(stopped_early), "program_version": "dendrite 0.1", "options": []}))
    assert sweep("worker", "omega=0.5", cwd=folder).returncode == 4
    record = json.loads((folder / "omega=0.5" / "sweep.json").read_text())
    assert record["status"] == "pending" and record["exit_status"] == 4
    assert not (folder / "omega=0.5" / ".finished").exists()


def test_a_stop_before_the_worker_could_catch_it_leaves_the_point_pending(tmp_path):
    # The signal is sent while the worker still has it blocked (as at any instant before its
    # handlers exist): delivered once the worker catches it, it keeps the run from starting, and
    # none goes on without its worker.
    folder = tmp_path / "study"
    (folder / ".sweep").mkdir(parents=True)
    (folder / "omega=0.5").mkdir()
    (folder / "omega=0.5" / "input").write_text(BASE)
    (folder / ".sweep" / "config.json").write_text(json.dumps(
        {"program": EXE, "program_version": "dendrite 0.1", "options": []}))
    worker = subprocess.Popen([sys.executable, SWEEP, "worker", "omega=0.5"], cwd=folder,
                              preexec_fn=lambda: signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM}))
    os.kill(worker.pid, signal.SIGTERM)
    assert worker.wait(timeout=60) == 4
    record = json.loads((folder / "omega=0.5" / "sweep.json").read_text())
    assert record["status"] == "pending" and record["exit_status"] == 4
    assert sorted(p.name for p in (folder / "omega=0.5").iterdir()) == ["input", "run.err", "run.log", "sweep.json"]


def test_a_failing_run_is_reported_and_the_others_finish(tmp_path):
    study = write_study(tmp_path, FOUR_POINTS)
    blocked = tmp_path / "study" / "omega=0.6_epsilon_4=0.01"
    (blocked / "out_20").mkdir(parents=True)  # the run cannot write its snapshot at step 20
    result = sweep("run", study, "--local", "-j", "2")
    assert result.returncode == 1
    assert "omega=0.6_epsilon_4=0.01: failed: dendrite: out_20" in result.stderr
    statuses = {r["run"]: r["status"] for r in results(study)}
    assert statuses.pop("omega=0.6_epsilon_4=0.01") == "failed"
    assert set(statuses.values()) == {"done"}
    assert sweep("run", study, "--local").returncode == 1  # not run again unless asked
    assert json.loads((blocked / "sweep.json").read_text())["attempts"] == 1
    (blocked / "out_20").rmdir()
    assert sweep("run", study, "--local", "--retry-failed").returncode == 0
    assert {r["status"] for r in results(study)} == {"done"}


def test_diverged_run_is_reported_as_diverged(tmp_path):
    study = write_study(tmp_path, "[vary]\ndt = [0.05, 5.0]\n")
    assert sweep("run", study, "--local").returncode == 0
    rows = {r["run"]: r for r in results(study)}
    assert rows["dt=0.05"]["status"] == "done"
    assert rows["dt=5.0"]["status"] == "diverged" and "the run diverged: after step" in rows["dt=5.0"]["message"]
    assert rows["dt=5.0"]["message"].endswith("(exit status 5)")
    # Finished: not run again, not even with --retry-failed.
    again = sweep("run", study, "--local", "--retry-failed")
    assert again.returncode == 0 and "1 diverged" in again.stderr, again.stderr
    assert json.loads((study.with_suffix("") / "dt=5.0" / "sweep.json").read_text())["attempts"] == 1


def test_an_interrupted_study_runs_only_what_is_left(tmp_path):
    # Runs of some seconds each, one at a time.
    longer = BASE.replace("60   tmax", "25000 tmax").replace("20   file_skip", "5000 file_skip")
    longer = longer.replace("24   nx", "140  nx").replace("20   ny", "140  ny")
    study = write_study(tmp_path, "checkpoint_every = 2000\n[vary]\nomega = [0.5, 0.55, 0.6]\n", base=longer)
    command = subprocess.Popen([sys.executable, SWEEP, "run", str(study), "--local", "-j", "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    runs = [tmp_path / "study" / f"omega={omega}" for omega in ("0.5", "0.55", "0.6")]
    deadline = time.monotonic() + 900  # only against a hang: a busy machine or a slow build takes its time
    while not (any((r / ".finished").exists() for r in runs)
               and any((r / "checkpoint").exists() and not (r / ".finished").exists() for r in runs)):
        assert time.monotonic() < deadline and command.poll() is None
        time.sleep(0.05)
    command.send_signal(signal.SIGTERM)
    assert command.wait(timeout=900) != 0
    statuses = {r["run"]: r["status"] for r in results(study)}
    assert sorted(statuses.values()) == ["done", "pending", "stopped"], statuses
    stopped = tmp_path / "study" / next(run for run, status in statuses.items() if status == "stopped")
    assert sweep("run", study, "--local").returncode == 0
    for run, status in statuses.items():
        record = json.loads((tmp_path / "study" / run / "sweep.json").read_text())
        assert record["status"] == "done"
        assert record["attempts"] == (2 if status == "stopped" else 1)
    assert json.loads((stopped / "sweep.json").read_text())["command"][-1] == "--resume"
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "input").write_text((stopped / "input").read_text())
    subprocess.run([EXE], cwd=alone, check=True, stdout=subprocess.DEVNULL)
    assert output_files(stopped) == output_files(alone)


def test_report_of_a_study_not_yet_run(tmp_path):
    study = write_study(tmp_path, FOUR_POINTS)
    result = sweep("report", study)
    assert result.returncode == 0 and "4 pending" in result.stdout
    assert [r["status"] for r in results(study)] == ["pending"] * 4
    # On a terminal, a table of the runs before the counts.
    leader, follower = pty.openpty()
    shown = subprocess.Popen([sys.executable, SWEEP, "report", str(study)], stdout=follower,
                             stderr=subprocess.DEVNULL, env=dict(os.environ, DENDRITE_EXE=EXE))
    os.close(follower)
    text = b""
    while chunk := _read_terminal(leader):
        text += chunk
    os.close(leader)
    assert shown.wait() == 0
    lines = text.decode().splitlines()
    assert lines[0].split() == ["run", "status", "steps", "tip", "(W)", "speed", "(W/tau0)", "+-", "V", "d0/D"]
    assert [line.split()[:2] for line in lines[1:5]] == [[r["run"], "pending"] for r in results(study)]


def test_a_second_run_is_refused_while_the_engine_of_a_killed_one_works(tmp_path):
    longer = BASE.replace("60   tmax", "12000 tmax").replace("20   file_skip", "4000 file_skip")
    longer = longer.replace("24   nx", "200  nx").replace("20   ny", "200  ny")
    study = write_study(tmp_path, "[vary]\nomega = [0.5, 0.6]\n", base=longer)
    command = subprocess.Popen([sys.executable, SWEEP, "run", str(study), "--local", "-j", "1"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 900  # only against a hang
    while not any((r / "sweep.json").exists() for r in (tmp_path / "study").glob("omega=*")):
        assert time.monotonic() < deadline
        time.sleep(0.05)
    command.kill()  # no chance to stop anything: its engine and runs go on
    command.wait()
    second = sweep("run", study, "--local")
    assert second.returncode == 1
    assert "another dendrite-sweep run is working on this study" in second.stderr
    with open(tmp_path / "study" / ".sweep" / "lock") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # until the orphaned engine is done
    assert sweep("run", study, "--local").returncode == 0
    assert [r["status"] for r in results(study)] == ["done", "done"]


RUN_FILE_BASE = """model = "quantitative"
relaxation = "constant"
dimension = 2
nx = 24
ny = 20
dx = 0.8
dt = 0.02
t_end = 0.4   # a short run
output_interval = 0.2
lambda = 3.0
omega = 0.55
partition = 0.15
epsilon_4 = 0.02
seed_radius = 4.0
"""


def test_a_run_file_base_varies_its_keys_and_the_noise_in_the_runs_files(tmp_path):
    (tmp_path / "base.toml").write_text(RUN_FILE_BASE)
    path = tmp_path / "study.toml"
    path.write_text('base = "base.toml"\ncombine = "zip"\n[vary]\nt_end = [0.2, 0.4]\nnoise = [0.0, 1e-6]\n')
    study = ds.load_study(path)
    assert study.model == "anti-trapping-constant-tau" and study.options == []
    written = study.input_text(study.points()[1]).decode()
    assert "t_end = 0.4   # a short run\n" in written and written.endswith("noise = 1e-06\n")
    done = sweep("run", "--local", path)
    assert done.returncode == 0, done.stderr
    rows = results(path)
    assert [row["status"] for row in rows] == ["done", "done"]
    assert [row["steps_done"] for row in rows] == ["10", "20"]
    run = path.with_suffix("") / study.points()[1].name
    assert (run / "run.toml").read_text() == written and not (run / "input").exists()
    assert (run / "model").read_text() == "anti-trapping-constant-tau\nnoise 1e-06 seed 1\n"
    # The run file states the model: the study's switches of the model are refused beside it.
    path.write_text('base = "base.toml"\nanti_trapping = true\n[vary]\nt_end = [0.2]\n')
    refused = sweep("check", path)
    assert refused.returncode != 0 and "anti_trapping: the base is a run file, which states the model itself" in \
        refused.stderr
    path.write_text('base = "base.toml"\n[vary]\nrad = [3]\n')
    refused = sweep("check", path)
    assert refused.returncode != 0 and "vary.rad: not a parameter (the parameters are dimension, nx, ny, dx" in \
        refused.stderr
