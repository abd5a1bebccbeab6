"""Parameter studies of dendrite runs, on this machine or on a SLURM cluster.

    dendrite-sweep check STUDY.toml                  checks the study and every point's input
    dendrite-sweep run STUDY.toml --local [-j N]     runs what is left, N at a time
    dendrite-sweep run STUDY.toml --slurm            one batch job per run on a SLURM cluster
    dendrite-sweep report STUDY.toml                 results.csv and plots, also of a study in progress

A study file names a base parameter file, the parameters to vary and how, the
program's options for every run and, for a cluster, the resources of a job:

    base = "input"                       # relative to the study file
    combine = "product"                  # or "zip": the i-th values of every list together
    anti_trapping = false
    checkpoint_every = "2m"              # passed to --checkpoint-every

    [vary]
    omega = [0.5, 0.55, 0.6]                              # a list of values
    epsilon_4 = { from = 0.01, to = 0.05, count = 3 }     # a range with a count
    lambda = { from = 1, to = 10, count = 3, scale = "log" }

    [cluster]
    time = "01:00:00"       # a job's time limit
    partition = "compute"
    signal_before = 120     # seconds before the limit at which the run checkpoints and the job is requeued
    max_jobs = 100          # jobs queued at once
    threads = 1             # cores of a run

Runs go to one directory per point in the study's folder (the study file's
name without ".toml", beside it), named by the varied values. The bookkeeping
is Snakemake's: a run is finished when it has completed or failed (its message
kept); finished runs are not run again (failed ones with --retry-failed), and a
run that was stopped goes on from its checkpoint.
"""

from __future__ import annotations

import argparse
import csv
import fcntl
import itertools
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from run_files import (  # noqa: E402
    SNAPSHOT, RunFileError, find_program, infer_grid, mirror, numbered, parameters_of_text, pyplot, read_history,
    read_snapshot, summarise)

TOOLS = Path(__file__).resolve().parent
PARAMETERS = ("dx", "dt", "file_skip", "tmax", "nx", "ny", "lambda", "omega", "epsilon_4", "rad", "partition")
INTEGERS = {"file_skip", "tmax", "nx", "ny", "rad"}
TOP_KEYS = {"base", "combine", "anti_trapping", "checkpoint_every", "vary", "cluster"}
CLUSTER_KEYS = {"time", "partition", "signal_before", "max_jobs", "threads"}
RANGE_KEYS = {"from", "to", "count", "scale"}
STATE = ".sweep"  # the study folder's bookkeeping: configuration, job records, lock
FINISHED = ".finished"  # a run's mark: it completed or failed and is not run again
RECORD = "sweep.json"  # a run's record: status, attempts, wall time, message
EXIT_STOPPED = 3  # the program's status after a stop signal, with the checkpoint written


class StudyError(Exception):
    """A study that cannot run; the message names the file and the key."""


# ------------------------------------------------------------------ study --


@dataclass
class Point:
    values: dict  # parameter name -> value, in the order of the study's vary table

    @property
    def name(self) -> str:
        return "_".join(f"{k}={value_text(v)}" for k, v in self.values.items())


@dataclass
class Study:
    path: Path
    base: Path
    base_lines: list[str]
    combine: str
    anti_trapping: bool
    checkpoint_every: str | None
    vary: dict[str, list]
    cluster: dict = field(default_factory=dict)

    @property
    def folder(self) -> Path:
        return self.path.with_suffix("")

    @property
    def options(self) -> list[str]:
        return (["--anti-trapping"] if self.anti_trapping else []) + (
            ["--checkpoint-every", self.checkpoint_every] if self.checkpoint_every else [])

    def points(self) -> list[Point]:
        names = list(self.vary)
        if self.combine == "zip":
            rows = zip(*self.vary.values())
        else:
            rows = itertools.product(*self.vary.values())
        return [Point(dict(zip(names, row))) for row in rows]

    def input_text(self, point: Point) -> str:
        """The base parameter file with the point's values in place of the base values (comments kept)."""
        lines = list(self.base_lines)
        for name, value in point.values.items():
            k = PARAMETERS.index(name)
            line = lines[k].lstrip()
            old_value = line.split(None, 1)[0] if line.strip() else ""
            lines[k] = value_text(value) + line[len(old_value):]
        return "\n".join(lines) + "\n"


def value_text(value) -> str:
    return str(value) if isinstance(value, int) else repr(float(value))


def load_study(path: Path) -> Study:
    """The study in a TOML file; every fault found is reported at once, with the file and the key."""
    where = str(path)
    try:
        data = tomllib.loads(path.read_text())
    except OSError as e:
        raise StudyError(f"{where}: {e.strerror}") from None
    except tomllib.TOMLDecodeError as e:
        raise StudyError(f"{where}: not a TOML file: {e}") from None
    faults = [f"{where}: {key}: unknown key (the keys are {', '.join(sorted(TOP_KEYS))})"
              for key in data if key not in TOP_KEYS]
    base = path.parent / str(data.get("base", "input"))
    base_lines = []
    if not isinstance(data.get("base", "input"), str):
        faults.append(f"{where}: base: a file name in quotes")
    elif not base.is_file():
        faults.append(f"{where}: base: no parameter file {base}")
    else:
        base_lines = base.read_text().splitlines()
        if len(base_lines) < len(PARAMETERS):
            faults.append(f"{where}: base: {base} holds {len(base_lines)} lines, a parameter file has "
                          f"{len(PARAMETERS)}")
    combine = data.get("combine", "product")
    if combine not in ("product", "zip"):
        faults.append(f"{where}: combine: \"product\" or \"zip\", not {combine!r}")
    anti_trapping = data.get("anti_trapping", False)
    if not isinstance(anti_trapping, bool):
        faults.append(f"{where}: anti_trapping: true or false, not {anti_trapping!r}")
    checkpoint_every = data.get("checkpoint_every")
    if checkpoint_every is not None:
        checkpoint_every = str(checkpoint_every)
        if not re.fullmatch(r"[1-9][0-9]*[smh]?", checkpoint_every):
            faults.append(f"{where}: checkpoint_every: N steps, or \"Ns\", \"Nm\", \"Nh\" of wall time, not "
                          f"{checkpoint_every!r}")
    vary = _vary(data.get("vary"), where, faults)
    if combine == "zip" and len({len(v) for v in vary.values()}) > 1:
        lengths = ", ".join(f"{k} {len(v)}" for k, v in vary.items())
        faults.append(f"{where}: vary: zipped lists must be of one length, not {lengths}")
    cluster = data.get("cluster", {})
    if not isinstance(cluster, dict):
        faults.append(f"{where}: cluster: a table")
        cluster = {}
    faults += [f"{where}: cluster.{key}: unknown key (the keys are {', '.join(sorted(CLUSTER_KEYS))})"
               for key in cluster if key not in CLUSTER_KEYS]
    for key in ("signal_before", "max_jobs", "threads"):
        if key in cluster and not (isinstance(cluster[key], int) and cluster[key] > 0):
            faults.append(f"{where}: cluster.{key}: a positive whole number, not {cluster[key]!r}")
    if faults:
        raise StudyError("\n".join(faults))
    return Study(path, base, base_lines, combine, anti_trapping, checkpoint_every, vary, cluster)


def _vary(table, where: str, faults: list[str]) -> dict[str, list]:
    if not isinstance(table, dict) or not table:
        faults.append(f"{where}: vary: a table of the parameters to vary, such as omega = [0.5, 0.55]")
        return {}
    vary = {}
    for name, entry in table.items():
        key = f"{where}: vary.{name}"
        if name not in PARAMETERS:
            faults.append(f"{key}: not a parameter (the parameters are {', '.join(PARAMETERS)})")
            continue
        values = _values(entry, key, faults)
        if values is None:
            continue
        if name in INTEGERS:
            if not all(float(v).is_integer() for v in values):
                faults.append(f"{key}: {name} takes whole numbers, not {values}")
                continue
            values = [int(v) for v in values]
        vary[name] = values
    return vary


def _values(entry, key: str, faults: list[str]) -> list | None:
    """A list of numbers, or the values of a range {from, to, count[, scale]}."""
    if isinstance(entry, list):
        if not entry or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in entry):
            faults.append(f"{key}: a list of numbers, not {entry!r}")
            return None
        return entry
    if not isinstance(entry, dict):
        faults.append(f"{key}: a list of values or a range {{ from = A, to = B, count = N }}, not {entry!r}")
        return None
    unknown = [k for k in entry if k not in RANGE_KEYS]
    if unknown:
        faults.append(f"{key}.{unknown[0]}: unknown key (a range has {', '.join(sorted(RANGE_KEYS))})")
        return None
    try:
        low, high, count = float(entry["from"]), float(entry["to"]), entry["count"]
    except (KeyError, TypeError, ValueError):
        faults.append(f"{key}: a range needs numbers from and to and a count")
        return None
    scale = entry.get("scale", "linear")
    if not isinstance(count, int) or count < 1:
        faults.append(f"{key}.count: a positive whole number, not {count!r}")
        return None
    if scale not in ("linear", "log"):
        faults.append(f"{key}.scale: \"linear\" or \"log\", not {scale!r}")
        return None
    if scale == "log" and (low <= 0 or high <= 0):
        faults.append(f"{key}: a log range needs positive ends")
        return None
    if count == 1:
        return [low]
    if scale == "log":
        return [float(f"{math.exp(math.log(low) + (math.log(high) - math.log(low)) * k / (count - 1)):.12g}")
                for k in range(count)]
    return [float(f"{low + (high - low) * k / (count - 1):.12g}") for k in range(count)]


def check_points(study: Study) -> list[str]:
    """Every point's parameter file, read and checked by the program: the faults, with the key at fault."""
    faults = []
    options = tuple(["--anti-trapping"] if study.anti_trapping else [])
    for point in study.points():
        try:
            parameters_of_text(study.input_text(point).encode(), point.name, options)
        except RunFileError as e:
            reason = str(e).removeprefix(point.name + ": ")
            faults.append(f"{study.path}: vary ({point.name}): the program refuses this point: {reason}")
    return faults


def prepare(study: Study) -> list[Point]:
    """The run directories with their parameter files; an existing one must hold the same file."""
    points = study.points()
    faults = check_points(study)
    for point in points:
        existing = study.folder / point.name / "input"
        if existing.is_file() and existing.read_text() != study.input_text(point):
            faults.append(f"{existing}: differs from the study's parameter file for this point (the study or its "
                          f"base changed?); remove the run directory to run it again")
    if faults:
        raise StudyError("\n".join(faults))
    for point in points:
        run = study.folder / point.name
        run.mkdir(parents=True, exist_ok=True)
        if not (run / "input").is_file():
            (run / "input").write_text(study.input_text(point))
    return points


# ----------------------------------------------------------------- worker --


def read_record(run: Path) -> dict:
    try:
        return json.loads((run / RECORD).read_text())
    except (OSError, ValueError):
        return {}


def write_record(run: Path, record: dict):
    temporary = run / f".{RECORD}.partial"
    temporary.write_text(json.dumps(record, indent=1) + "\n")
    temporary.replace(run / RECORD)


def worker(run_name: str) -> int:
    """Runs one point in its directory (the current directory is the study folder): resumes from
    the checkpoint when there is one; records the outcome. A stop signal is passed on to the run,
    which writes its checkpoint; under SLURM the job is then requeued to go on in a new job."""
    config = json.loads((Path(STATE) / "config.json").read_text())
    run = Path(run_name)
    record = read_record(run)
    command = [config["program"], *config["options"]]
    if (run / "checkpoint").is_file():
        command.append("--resume")
    job = os.environ.get("SLURM_JOB_ID")
    record.update(status="running", host=socket.gethostname(), pid=os.getpid(), job=job,
                  attempts=record.get("attempts", 0) + 1, command=command)
    write_record(run, record)
    if job:
        (Path(STATE) / "jobs" / f"{job}.pid").write_text(f"{os.getpid()}\n")
    started = time.monotonic()
    with open(run / "run.log", "ab") as log, open(run / "run.err", "ab") as err:
        # In a session of its own, so that a stop signal reaches the run once,
        # from here: a second one would end it before its checkpoint is written.
        process = subprocess.Popen(command, cwd=run, stdout=log, stderr=err, start_new_session=True)
        received = []

        def pass_on(number, _frame):
            if not received:  # one signal only: a second would end the run before its checkpoint
                process.send_signal(number)
            received.append(number)

        for number in (signal.SIGUSR1, signal.SIGTERM, signal.SIGINT):
            signal.signal(number, pass_on)
        status = process.wait()
    record["wall_seconds"] = record.get("wall_seconds", 0.0) + time.monotonic() - started
    record["exit_status"] = status
    if status == 0:
        record.update(status="done", message="")
    elif status == EXIT_STOPPED:
        record.update(status="stopped", message="stopped by a signal; goes on from its checkpoint")
    else:
        record.update(status="failed", message=last_message(run / "run.err", status))
    write_record(run, record)
    if record["status"] == "stopped":
        if job and signal.SIGUSR1 in received:
            subprocess.run(["scontrol", "requeue", job], check=False)
        return EXIT_STOPPED
    (run / FINISHED).write_text(record["status"] + "\n")
    return 0


def last_message(err_file: Path, status: int) -> str:
    lines = [line for line in err_file.read_text(errors="replace").splitlines() if line.strip()]
    text = lines[-1] if lines else "no message"
    return f"{text} (exit status {status})" if status > 0 else f"{text} (killed by signal {-status})"


# ------------------------------------------------------------ cluster jobs --


def submit(run_name: str, sbatch: list[str]) -> int:
    """Submits a job with sbatch, prints its id for Snakemake and records which run it is."""
    done = subprocess.run(sbatch, capture_output=True, text=True)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        return done.returncode
    job = done.stdout.strip().split(";")[0]
    jobs = Path(STATE) / "jobs"
    jobs.mkdir(parents=True, exist_ok=True)
    (jobs / f"{job}.run").write_text(run_name + "\n")
    print(job)
    return 0


RUNNING_STATES = {"PENDING", "RUNNING", "REQUEUED", "REQUEUE_HOLD", "REQUEUE_FED", "CONFIGURING", "COMPLETING",
                  "SUSPENDED", "RESIZING", "SIGNALING", "STAGE_OUT", "PREEMPTED", "RESV_DEL_HOLD", "SPECIAL_EXIT"}


def job_status(job: str) -> str:
    """A job's state for Snakemake: "running", "success" or "failed". From slurmctld while it
    remembers the job, else from accounting where there is one, else from the run's mark."""
    state = None
    shown = subprocess.run(["scontrol", "show", "job", "-o", job], capture_output=True, text=True)
    if shown.returncode == 0:
        for word in shown.stdout.split():
            if word.startswith("JobState="):
                state = word.split("=", 1)[1]
    if state is None and shutil.which("sacct"):
        accounted = subprocess.run(["sacct", "-n", "-X", "-P", "-o", "State", "-j", job], capture_output=True,
                                   text=True)
        if accounted.returncode == 0 and accounted.stdout.strip():
            state = accounted.stdout.split()[0].split()[0]
    if state is None:
        record = Path(STATE) / "jobs" / f"{job}.run"
        run = record.read_text().strip() if record.is_file() else None
        return "success" if run and (Path(run) / FINISHED).is_file() else "failed"
    if state == "COMPLETED":
        return "success"
    return "running" if state in RUNNING_STATES else "failed"


# -------------------------------------------------------------------- run --


class StudyLock:
    """One `run` of a study at a time."""

    def __init__(self, folder: Path):
        (folder / STATE).mkdir(parents=True, exist_ok=True)
        self.file = open(folder / STATE / "lock", "w")
        try:
            fcntl.flock(self.file, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise StudyError(f"{folder}: another dendrite-sweep run is working on this study") from None

    def release(self):
        self.file.close()


def run(study: Study, where: str, jobs: int, retry_failed: bool, quiet: bool) -> int:
    points = prepare(study)
    folder = study.folder
    lock = StudyLock(folder)
    try:
        if retry_failed:
            for point in points:
                mark = folder / point.name / FINISHED
                if mark.is_file() and mark.read_text().strip() == "failed":
                    mark.unlink()
        program = find_program()
        if program is None:
            raise StudyError("cannot find the dendrite program (build it, or set DENDRITE_EXE)")
        cores = os.cpu_count() or 1
        threads = study.cluster.get("threads", 1) if where == "slurm" else max(1, cores // max(1, jobs))
        config = {"runs": [p.name for p in points], "program": str(Path(program).resolve()),
                  "options": study.options, "threads": threads,
                  "worker": f"{sys.executable} {TOOLS / 'dendrite_sweep.py'} worker"}
        (folder / STATE / "config.json").write_text(json.dumps(config, indent=1) + "\n")
        command = [sys.executable, "-m", "snakemake", "--snakefile", str(TOOLS / "sweep" / "Snakefile"),
                   "--configfile", f"{STATE}/config.json", "--nolock", "--rerun-incomplete", "--keep-going",
                   "--quiet", "all"]
        if where == "slurm":
            command += slurm_arguments(study, threads)
        else:
            command += ["--cores", str(max(jobs * threads, 1)), "--jobs", str(jobs)]
        env = dict(os.environ, DENDRITE_EXE=config["program"])
        # The engine holds the study's lock too: were this process killed, a
        # second `run` would still be refused while the engine's runs go on.
        engine = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL if quiet else None,
                                  pass_fds=(lock.file.fileno(),))
        # A stop signal has the engine start no more runs and the runs on this
        # machine write their checkpoints and stop; they go on from them at the
        # next `run`. (Jobs on a cluster go on; the next `run` waits for them.)
        stopped = []

        def stop(_number, _frame):
            engine.send_signal(signal.SIGINT)
            if where == "local" and not stopped:
                stopped.extend(stop_local_runs(study, points))

        for number in (signal.SIGTERM, signal.SIGINT):
            signal.signal(number, stop)
        engine.wait()
        wait_for(stopped)
    finally:
        lock.release()
    rows = report(study)
    failed = [r for r in rows if r["status"] == "failed"]
    for r in failed:
        print(f"dendrite-sweep: {r['run']}: failed: {r['message']}", file=sys.stderr)
    unfinished = [r for r in rows if r["status"] not in ("done", "diverged", "failed")]
    if engine.returncode != 0 and not failed and not unfinished:
        print("dendrite-sweep: the workflow engine reported an error (see above)", file=sys.stderr)
    return 0 if engine.returncode == 0 and not failed and not unfinished else 1


def stop_local_runs(study: Study, points: list[Point]) -> list[int]:
    """Asks the workers of the runs in progress on this machine to stop; their process ids."""
    signalled = []
    for point in points:
        record = read_record(study.folder / point.name)
        if record.get("status") == "running" and record.get("host") == socket.gethostname() and not record.get("job"):
            try:
                os.kill(int(record["pid"]), signal.SIGTERM)
                signalled.append(int(record["pid"]))
            except (OSError, ValueError, KeyError):
                pass  # finished in between
    return signalled


def wait_for(pids: list[int], seconds: float = 120):
    """Until the processes have ended (the workers write their runs' checkpoints and records first)."""
    deadline = time.monotonic() + seconds
    for pid in pids:
        while time.monotonic() < deadline:
            try:
                os.kill(pid, 0)
            except OSError:
                break
            time.sleep(0.05)


def slurm_arguments(study: Study, threads: int) -> list[str]:
    c = study.cluster
    sbatch = ["sbatch", "--parsable", "--requeue", f"--signal=B:USR1@{c.get('signal_before', 120)}",
              f"--cpus-per-task={threads}", "--job-name=dendrite-{wildcards.run}",
              "--output={wildcards.run}/slurm-%j.out"]
    if "time" in c:
        sbatch.append(f"--time={c['time']}")
    if "partition" in c:
        sbatch.append(f"--partition={c['partition']}")
    sweep = f"{sys.executable} {TOOLS / 'dendrite_sweep.py'}"
    return ["--cluster", f"{sweep} submit {{wildcards.run}} -- {' '.join(sbatch)}",
            "--cluster-status", f"{sweep} status", "--cluster-cancel", "scancel",
            "--jobscript", str(TOOLS / "sweep" / "jobscript.sh"), "--jobs", str(c.get("max_jobs", 100)),
            "--latency-wait", "30", "--max-status-checks-per-second", "2"]


# ----------------------------------------------------------------- report --

COLUMNS = ["status", "steps_done", "wall_seconds", "final_tip", "tip_speed", "tip_speed_uncertainty", "fit_t_from",
           "fit_t_to", "V_d0_over_D", "t_D_over_d0_squared", "message"]


def run_status(run: Path) -> tuple[str, dict]:
    record = read_record(run)
    status = record.get("status", "pending")
    if status == "running" and record.get("host") == socket.gethostname() and not record.get("job"):
        try:
            os.kill(int(record["pid"]), 0)
        except (OSError, ValueError, KeyError):
            status = "stopped"  # its worker is gone: it goes on from its checkpoint at the next run
    return status, record


def report_row(study: Study, point: Point) -> dict:
    run = study.folder / point.name
    status, record = run_status(run)
    row = {"run": point.name, **{name: value_text(v) for name, v in point.values.items()}, "status": status,
           # to the millisecond: a small run takes a few hundredths of a second
           "wall_seconds": f"{record['wall_seconds']:.3f}" if "wall_seconds" in record else "",
           "message": record.get("message", "")}
    try:
        s = summarise(run) if (run / "input").is_file() and numbered(run, SNAPSHOT) else None
    except (RunFileError, OSError) as e:
        s, row["message"] = None, row["message"] or str(e)
    if s is not None:
        if status == "done" and s.first_nan is not None:
            row["status"] = "diverged"
            row["message"] = f"NaN or infinite values from step {s.first_nan[0]}"
        row["steps_done"] = s.steps_done
        row["final_tip"] = f"{s.tip:.10g}" if s.tip is not None else ""
        if s.fit is not None:
            row.update(tip_speed=f"{s.fit.speed:.8g}", tip_speed_uncertainty=f"{s.fit.uncertainty:.3g}",
                       fit_t_from=f"{s.fit.t_from:.8g}", fit_t_to=f"{s.fit.t_to:.8g}")
            if (scaled := s.dimensionless()) is not None:
                row["V_d0_over_D"], row["t_D_over_d0_squared"] = (f"{v:.8g}" for v in scaled)
    return {k: row.get(k, "") for k in ["run", *point.values, *COLUMNS]}


def report(study: Study) -> list[dict]:
    """results.csv and the plots of the study's folder, from whatever runs have files."""
    points = study.points()
    rows = [report_row(study, p) for p in points]
    folder = study.folder
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder / "results.csv", "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]) if rows else ["run"])
        writer.writeheader()
        writer.writerows(rows)
    plot_speeds(study, points, rows, folder / "speed.png")
    plot_tips(study, points, folder / "tips.png")
    contact_sheet(study, points, folder / "crystals.png")
    return rows


def plot_speeds(study: Study, points: list[Point], rows: list[dict], path: Path):
    """The late-time tip speed against each varied parameter, one line per value of the others."""
    plt = pyplot()
    names = list(study.vary)
    fig, axes = plt.subplots(1, len(names), figsize=(5.5 * len(names), 4.2), squeeze=False, constrained_layout=True)
    for ax, name in zip(axes[0], names):
        others = [n for n in names if n != name]
        lines: dict[tuple, list] = {}
        for point, row in zip(points, rows):
            if row["tip_speed"] != "":
                key = tuple(point.values[n] for n in others)
                lines.setdefault(key, []).append((point.values[name], float(row["tip_speed"])))
        for key, pairs in lines.items():
            pairs.sort()
            label = ", ".join(f"{n} {value_text(v)}" for n, v in zip(others, key)) or None
            ax.plot([p[0] for p in pairs], [p[1] for p in pairs], "o-", label=label)
        if any(len(n) > 0 for n in others) and lines:
            ax.legend(fontsize="small")
        ax.set_xlabel(name)
        ax.set_ylabel("late-time tip speed V")
        if not lines:
            ax.text(0.5, 0.5, "no run with a tip speed yet", transform=ax.transAxes, ha="center")
    fig.suptitle(f"{study.path.name}: tip speed")
    fig.savefig(path)
    plt.close(fig)


def plot_tips(study: Study, points: list[Point], path: Path):
    plt = pyplot()
    fig, ax = plt.subplots(figsize=(8, 5), constrained_layout=True)
    for point in points:
        history = study.folder / point.name / "Int_position"
        if history.is_file():
            try:
                t, x = read_history(history)
            except RunFileError:
                continue
            ax.plot(t, x, label=point.name, linewidth=1)
    ax.set_xlabel("time")
    ax.set_ylabel("tip position x")
    ax.set_title(f"{study.path.name}: tip histories")
    if ax.lines and len(ax.lines) <= 16:
        ax.legend(fontsize="x-small")
    fig.savefig(path)
    plt.close(fig)


def contact_sheet(study: Study, points: list[Point], path: Path):
    """The phase field of each run's last snapshot, the whole crystal mirrored, side by side."""
    plt = pyplot()
    import numpy as np

    cols = min(4, max(1, len(points)))
    rows = math.ceil(len(points) / cols) if points else 1
    fig, axes = plt.subplots(rows, cols, figsize=(3.2 * cols, 3.4 * rows), squeeze=False, constrained_layout=True)
    for ax in axes.ravel():
        ax.set_axis_off()
    for ax, point in zip(axes.ravel(), points):
        run = study.folder / point.name
        snapshots = numbered(run, SNAPSHOT) if run.is_dir() else []
        ax.set_title("\n".join(f"{k} = {value_text(v)}" for k, v in point.values.items()), fontsize="small")
        if not snapshots:
            ax.text(0.5, 0.5, "no snapshot yet", transform=ax.transAxes, ha="center")
            continue
        try:
            psi, _ = read_snapshot(snapshots[-1][1], infer_grid(run, None))
        except RunFileError as e:
            ax.text(0.5, 0.5, str(e)[:40], transform=ax.transAxes, ha="center", fontsize="x-small")
            continue
        ax.imshow(np.ma.masked_invalid(mirror(psi).T), origin="lower", cmap="viridis", vmin=-1, vmax=1,
                  interpolation="nearest")
        ax.text(0.02, 0.02, f"step {snapshots[-1][0]}", transform=ax.transAxes, color="white", fontsize="x-small")
    fig.suptitle(f"{study.path.name}: the crystals of the last snapshots")
    fig.savefig(path)
    plt.close(fig)


# ------------------------------------------------------------------- main --


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="dendrite-sweep", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter,
                                epilog="Exit status: 0 when every run is finished and none failed; 1 otherwise "
                                "(the faults are named on standard error); 2 for a bad command line.")
    commands = p.add_subparsers(dest="command", required=True)
    check = commands.add_parser("check", help="check the study file and every point's parameter file")
    check.add_argument("study", type=Path)
    go = commands.add_parser("run", help="run what is left of the study, then report")
    go.add_argument("study", type=Path)
    where = go.add_mutually_exclusive_group(required=True)
    where.add_argument("--local", action="store_true", help="on this machine")
    where.add_argument("--slurm", action="store_true", help="on a SLURM cluster, one batch job per run")
    go.add_argument("-j", "--jobs", type=int, default=1, help="runs at a time on this machine (default 1)")
    go.add_argument("--retry-failed", action="store_true", help="run the failed runs again")
    go.add_argument("-q", "--quiet", action="store_true", help="less output from the workflow engine")
    rep = commands.add_parser("report", help="write results.csv and the plots")
    rep.add_argument("study", type=Path)
    # Used by the workflow: one run, a job submission, a job's state.
    hidden = commands.add_parser("worker")
    hidden.add_argument("run_name")
    sub = commands.add_parser("submit")
    sub.add_argument("run_name")
    sub.add_argument("sbatch", nargs=argparse.REMAINDER)
    status = commands.add_parser("status")
    status.add_argument("job")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "worker":
            return worker(args.run_name)
        if args.command == "submit":
            return submit(args.run_name, [a for a in args.sbatch if a != "--"])
        if args.command == "status":
            print(job_status(args.job))
            return 0
        study = load_study(args.study)
        if args.command == "check":
            faults = check_points(study)
            if faults:
                raise StudyError("\n".join(faults))
            print(f"dendrite-sweep: {args.study}: {len(study.points())} runs, all accepted by the program")
            return 0
        if args.command == "run":
            if args.jobs < 1:
                raise StudyError(f"-j {args.jobs}: at least one run at a time")
            return run(study, "slurm" if args.slurm else "local", args.jobs, args.retry_failed, args.quiet)
        rows = report(study)
        counts = {}
        for r in rows:
            counts[r["status"]] = counts.get(r["status"], 0) + 1
        print(f"dendrite-sweep: {study.folder / 'results.csv'}: " +
              ", ".join(f"{n} {s}" for s, n in sorted(counts.items())))
        return 0
    except StudyError as e:
        for line in str(e).splitlines():
            print(f"dendrite-sweep: {line}" if not line.startswith("dendrite-sweep") else line, file=sys.stderr)
        return 1
    except ModuleNotFoundError as missing:
        print(f"dendrite-sweep: the Python package {missing.name} is missing; tools/install-deps installs it",
              file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
