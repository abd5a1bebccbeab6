"""dendrite-sweep on a real one-node SLURM cluster, started on this machine for these tests.

The cluster needs root and the Debian packages slurm-wlm and munge (tools/install-deps).
SLURM holds a requeued job until the job credential's lifetime has passed
(AuthInfo cred_expire, 120 s by default); the test cluster sets it to 10 s.
"""

import json
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from sweep_helpers import (
    BASE, BOX, EXE, FOUR_POINTS, SWEEP, TOOLS, output_files, results, sweep, without_timing, write_study)

CLUSTER = TOOLS / "slurm" / "test-cluster"
needs = [shutil.which(p) for p in ("munged", "slurmctld", "slurmd", "sbatch")]
pytestmark = pytest.mark.skipif(os.geteuid() != 0 or not all(needs),
                                reason="the test cluster needs root and slurm-wlm and munge")


@pytest.fixture(scope="module")
def slurm(tmp_path_factory):
    state = tmp_path_factory.mktemp("cluster")
    started = subprocess.run([str(CLUSTER), "start", str(state)], capture_output=True, text=True)
    assert started.returncode == 0, started.stderr
    conf = started.stdout.strip().removeprefix("SLURM_CONF=")
    yield {"SLURM_CONF": conf}
    subprocess.run([str(CLUSTER), "stop", str(state)], check=True)


def test_four_point_study_gives_the_same_results_on_the_cluster(slurm, tmp_path):
    here = write_study(tmp_path / "here", FOUR_POINTS)
    there = write_study(tmp_path / "there", FOUR_POINTS)
    assert sweep("run", here, "--local", "-j", "2").returncode == 0
    on_cluster = sweep("run", there, "--slurm", env_extra=slurm, timeout=600)
    assert on_cluster.returncode == 0, on_cluster.stderr
    assert without_timing(results(there)) == without_timing(results(here))
    assert all(r["status"] == "done" for r in results(there))
    assert list((tmp_path / "there" / "study" / "omega=0.5_epsilon_4=0.01").glob("slurm-*.out"))


def job_of(study: Path, deadline: float) -> str:
    """The id of the study's one job, once the dendrite-sweep tool has submitted it."""
    jobs = study.with_suffix("") / ".sweep" / "jobs"
    while not list(jobs.glob("*.run")):
        assert time.monotonic() < deadline, "no job was submitted"
        time.sleep(0.1)
    return next(jobs.glob("*.run")).stem


def test_a_run_warned_before_its_time_limit_is_requeued_and_resumed(slurm, tmp_path):
    """The requeue path, with the scheduler's warning sent when the run is under way: the signal
    goes to the batch shell alone, as SLURM's own warning (sbatch --signal=B:USR1@N) does, so
    nothing depends on when SLURM looks at time limits or on how fast the run is."""
    base = BASE.replace("24   nx", "200  nx").replace("20   ny", "200  ny")
    base = base.replace("60   tmax", "30000 tmax").replace("20   file_skip", "7500 file_skip")
    study = write_study(tmp_path, '[vary]\nomega = [0.6]\n[cluster]\ntime = "10:00"\nsignal_before = 60\n', base=base)
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "input").write_bytes(ds_input(study))
    reference = subprocess.Popen([EXE], cwd=alone, stdout=subprocess.DEVNULL, env=dict(os.environ, OMP_NUM_THREADS="1"))
    env = dict(os.environ, DENDRITE_EXE=EXE, **slurm)
    command = subprocess.Popen([sys.executable, SWEEP, "run", str(study), "--slurm"], env=env,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 900  # only against a hang
    job = job_of(study, deadline)
    run = tmp_path / "study" / "omega=0.6"
    while not ((run / "Int_position").is_file() and (run / "Int_position").stat().st_size > 50_000):
        assert time.monotonic() < deadline and command.poll() is None
        time.sleep(0.05)
    shown = subprocess.run(["scontrol", "show", "job", "-o", job], capture_output=True, text=True, env=env).stdout
    assert "TimeLimit=00:10:00" in shown and "Requeue=1" in shown, shown
    subprocess.run(["scancel", "--batch", "--signal=USR1", job], check=True, env=env)
    assert command.wait(timeout=900) == 0, command.stderr.read()
    assert reference.wait() == 0
    record = json.loads((run / "sweep.json").read_text())
    assert record["status"] == "done" and record["attempts"] == 2, record
    assert record["command"][-1] == "--resume"
    assert "stopped by signal 10 (User defined signal 1)" in (run / "run.err").read_text()
    assert output_files(run) == output_files(alone)


def ds_input(study: Path) -> bytes:
    from dendrite_tools.sweep.study import load_study

    s = load_study(study)
    return s.input_text(s.points()[0])


def test_a_box_runs_on_two_processes_of_a_job_with_the_plain_runs_bytes(slurm, tmp_path):
    """cluster.processes: the job's two tasks started by srun (Debian's SLURM serves Open MPI through
    PMIx), the run's files those of the plain program."""
    (tmp_path / "run.toml").write_text(BOX)
    study = tmp_path / "study.toml"
    study.write_text('base = "run.toml"\n[vary]\nundercooling = [0.5]\n[cluster]\nprocesses = 2\n')
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "run.toml").write_text(BOX)
    assert subprocess.run([EXE], cwd=alone, capture_output=True, env=dict(os.environ, OMP_NUM_THREADS="1")).returncode == 0
    # Shared memory without the single-copy mechanism a container may forbid.
    env = dict(slurm, OMPI_MCA_btl_vader_single_copy_mechanism="none")
    on_cluster = sweep("run", study, "--slurm", env_extra=env, timeout=600)
    assert on_cluster.returncode == 0, on_cluster.stderr
    run = tmp_path / "study" / "undercooling=0.5"
    record = json.loads((run / "sweep.json").read_text())
    assert record["status"] == "done" and record["command"][:3] == ["srun", "--mpi=pmix", "--kill-on-bad-exit=1"]
    assert output_files(run) == output_files(alone) and output_files(run)
    assert (run / "integrals.csv").read_bytes() == (alone / "integrals.csv").read_bytes()
