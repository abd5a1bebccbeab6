"""dendrite-sweep on a real one-node SLURM cluster, started on this machine for these tests.

The cluster needs root and the Debian packages slurm-wlm and munge (tools/install-deps).
SLURM holds a requeued job until the job credential's lifetime has passed
(AuthInfo cred_expire, 120 s by default); the test cluster sets it to 10 s, so
the time-limit test takes about two minutes instead of four or more.
"""

import json
import os
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from sweep_helpers import (
    BASE, EXE, FOUR_POINTS, TOOLS, output_files, results, sweep, without_timing, write_study)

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


def steps_for(seconds: float, base: str) -> int:
    """The number of steps of the base run (200 x 200, one thread) that take about so many seconds here."""
    probe = Path(os.environ.get("TMPDIR", "/tmp")) / f"probe-{os.getpid()}"
    probe.mkdir()
    try:
        def seconds_of(steps: int) -> float:
            (probe / "input").write_text(base.replace("60   tmax", f"{steps} tmax").replace("20   file_skip",
                                                                                            f"{steps} file_skip"))
            started = time.monotonic()
            subprocess.run([EXE], cwd=probe, check=True, stdout=subprocess.DEVNULL,
                           env=dict(os.environ, OMP_NUM_THREADS="1"))
            return time.monotonic() - started

        per_step = (seconds_of(6000) - seconds_of(1000)) / 5000  # the cost of a step, without the start
    finally:
        shutil.rmtree(probe)
    return int(seconds / per_step)


def test_a_run_longer_than_its_time_limit_is_requeued_and_resumed(slurm, tmp_path):
    base = BASE.replace("24   nx", "200  nx").replace("20   ny", "200  ny")
    # About 75 s of work alone, more beside the reference run below, under a
    # limit of 60 s with the warning 50 s before it: SLURM looks at time limits
    # every 30 s, so the warning comes 10 to 40 s into a job, before this run
    # is done even when the machine was twice as busy while steps_for measured.
    steps = steps_for(75, base)
    base = base.replace("60   tmax", f"{steps} tmax").replace("20   file_skip", f"{steps // 4} file_skip")
    study = write_study(tmp_path, '[vary]\nomega = [0.6]\n[cluster]\ntime = "1:00"\nsignal_before = 50\n', base=base)
    alone = tmp_path / "alone"
    alone.mkdir()
    (alone / "input").write_bytes(ds_input(study))
    reference = subprocess.Popen([EXE], cwd=alone, stdout=subprocess.DEVNULL, env=dict(os.environ, OMP_NUM_THREADS="1"))
    result = sweep("run", study, "--slurm", env_extra=slurm, timeout=1200)
    assert reference.wait() == 0
    assert result.returncode == 0, result.stderr
    run = tmp_path / "study" / "omega=0.6"
    record = json.loads((run / "sweep.json").read_text())
    assert record["status"] == "done" and record["attempts"] >= 2, record
    assert record["command"][-1] == "--resume"
    assert "stopped by signal 10 (User defined signal 1)" in (run / "run.err").read_text()
    assert output_files(run) == output_files(alone)


def ds_input(study: Path) -> bytes:
    from dendrite_tools.sweep.study import load_study

    s = load_study(study)
    return s.input_text(s.points()[0])
