"""Running a study's points: the worker that runs one point in its directory, the workflow
engine (Snakemake) on this machine or on a SLURM cluster, and the study's lock."""

from __future__ import annotations

import fcntl
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

from ..program import BIN, find_program, version
from .report import RECORD, read_record, report, run_status
from .study import Point, Study, StudyError, prepare

HERE = Path(__file__).resolve().parent
ENTRY = BIN / "dendrite-sweep"  # the entry script the engine calls back for a worker, a job, a state
STATE = ".sweep"  # the study folder's bookkeeping: configuration, job records, lock
FINISHED = ".finished"  # a run's mark: it completed or failed and is not run again
SUBMIT_ERROR = "submit-error"  # in STATE: sbatch's first refusal; no later job is offered to it
EXIT_STOPPED = 3  # the program's status after a stop signal, with the checkpoint written
EXIT_STOPPED_BEFORE_START = 4  # a stop signal before the run wrote anything: nothing to resume
EXIT_DIVERGED = 5  # a value that is not finite: the run stopped there; running it again changes nothing


# ----------------------------------------------------------------- worker --


def write_record(run: Path, record: dict):
    temporary = run / f".{RECORD}.partial"
    temporary.write_text(json.dumps(record, indent=1) + "\n")
    temporary.replace(run / RECORD)


STOP_SIGNALS = (signal.SIGUSR1, signal.SIGTERM, signal.SIGINT)


def worker(run_name: str) -> int:
    """Runs one point in its directory (the current directory is the study folder): resumes from
    the checkpoint when there is one; records the outcome. A stop signal is passed on to the run,
    which writes its checkpoint; under SLURM the job is then requeued to go on in a new job. The
    stop signals are caught before anything is recorded, so that one arriving at any moment either
    stops the run it reached or leaves the point pending, never a run without its worker."""
    received = []
    run_process = []

    def pass_on(number, _frame):
        received.append(number)
        if len(received) == 1 and run_process:  # one signal only: a second would end the run before its checkpoint
            run_process[0].send_signal(number)

    for number in STOP_SIGNALS:
        signal.signal(number, pass_on)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)  # one pending from before is delivered here
    config = json.loads((Path(STATE) / "config.json").read_text())
    run = Path(run_name)
    record = read_record(run)
    options = [*config["options"], *config.get("point_options", {}).get(run_name, [])]
    command = [config["program"], *options]
    if config.get("processes", 1) > 1:
        command = [*mpi_launcher(config["processes"]), *command]
    if (run / "checkpoint").is_file():
        command.append("--resume")
    job = os.environ.get("SLURM_JOB_ID")
    record.update(status="running", host=socket.gethostname(), pid=os.getpid(), job=job,
                  attempts=record.get("attempts", 0) + 1, command=command, options=options,
                  program_version=config["program_version"])
    write_record(run, record)
    if job:
        (Path(STATE) / "jobs" / f"{job}.pid").write_text(f"{os.getpid()}\n")
    started = time.monotonic()
    with open(run / "run.log", "ab") as log, open(run / "run.err", "ab") as err:
        # The run is started with the stop signals blocked here, so that one
        # arriving meanwhile is passed on once it is started (or, arrived
        # before, keeps it from starting). It inherits them blocked and
        # unblocks them once it catches them: what is passed on before waits.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        try:
            if not received:
                # In a session of its own, so that a stop signal reaches the run once, from here.
                run_process.append(subprocess.Popen(command, cwd=run, stdout=log, stderr=err,
                                                    start_new_session=True))
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP_SIGNALS)
        status = run_process[0].wait() if run_process else EXIT_STOPPED_BEFORE_START
    record["wall_seconds"] = record.get("wall_seconds", 0.0) + time.monotonic() - started
    record["exit_status"] = status
    if status == 0:
        record.update(status="done", message="")
    elif status == EXIT_STOPPED:
        record.update(status="stopped", message="stopped by a signal; goes on from its checkpoint")
    elif status == EXIT_DIVERGED:
        record.update(status="diverged", message=last_message(run / "run.err", status))
    elif status == EXIT_STOPPED_BEFORE_START:
        record.update(status="pending", message="stopped by a signal before it began; starts at the next run")
    else:
        record.update(status="failed", message=last_message(run / "run.err", status))
    write_record(run, record)
    if record["status"] == "stopped":
        if job and signal.SIGUSR1 in received:
            subprocess.run(["scontrol", "requeue", job], check=False)
        return EXIT_STOPPED
    if record["status"] == "pending":  # neither finished nor resumable: not requeued
        return EXIT_STOPPED_BEFORE_START
    (run / FINISHED).write_text(record["status"] + "\n")
    return 0


def mpi_launcher(processes: int) -> list[str]:
    """The words that start a run's processes inside its job: srun where the cluster's MPI plugin for
    Open MPI (PMIx) serves, else mpirun; either ends every process of the run when one fails. srun
    and mpirun both pass the stop signal SIGUSR1 on to every process."""
    try:
        listed = subprocess.run(["srun", "--mpi=list"], capture_output=True, text=True, timeout=60)
        plugins = listed.stdout + listed.stderr
    except (OSError, subprocess.TimeoutExpired):
        plugins = ""
    if re.search(r"^\s*pmix\s*$", plugins, re.MULTILINE):
        return ["srun", "--mpi=pmix", "--kill-on-bad-exit=1", f"--ntasks={processes}"]
    return ["mpirun", "-n", str(processes)]


def last_message(err_file: Path, status: int) -> str:
    lines = [line for line in err_file.read_text(errors="replace").splitlines() if line.strip()]
    text = lines[-1] if lines else "no message"
    return f"{text} (exit status {status})" if status > 0 else f"{text} (killed by signal {-status})"


# ------------------------------------------------------------ cluster jobs --


def submit(run_name: str, jobscript: str) -> int:
    """Submits a run's job with sbatch, prints its id for Snakemake and records which run it is. The
    study's checked resources come from the configuration, as separate arguments: no value of the
    study file passes through a shell."""
    config = json.loads((Path(STATE) / "config.json").read_text())
    if run_name not in config["runs"]:
        sys.stderr.write(f"dendrite-sweep: submit: {run_name!r} is not a run of this study\n")
        return 1
    refused = Path(STATE) / SUBMIT_ERROR
    if refused.exists():  # the cluster refused a job already: the run stays pending
        return 1
    sbatch = [*config["sbatch"], f"--job-name=dendrite-{run_name}", f"--output={run_name}/slurm-%j.out", jobscript]
    done = subprocess.run(sbatch, capture_output=True, text=True)
    if done.returncode != 0:
        record_submit_error(refused, done.stderr, done.returncode)
        return done.returncode
    job = done.stdout.strip().split(";")[0]
    jobs = Path(STATE) / "jobs"
    jobs.mkdir(parents=True, exist_ok=True)
    (jobs / f"{job}.run").write_text(run_name + "\n")
    print(job)
    return 0


def record_submit_error(path: Path, stderr: str, status: int):
    """Keeps sbatch's last line of the first refusal for `run` to quote (later ones are not asked)."""
    lines = [line.strip() for line in stderr.splitlines() if line.strip()]
    text = lines[-1] if lines else f"sbatch exited with status {status}"
    try:
        with open(path, "x") as f:
            f.write(text + "\n")
    except FileExistsError:
        pass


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
        program = str(Path(program).resolve())
        current_version = version()
        warn_of_other_versions(study, points, current_version)
        cores = os.cpu_count() or 1
        threads = study.cluster.get("threads", 1) if where == "slurm" else max(1, cores // max(1, jobs))
        processes = study.cluster.get("processes", 1) if where == "slurm" else 1
        config = {"runs": [p.name for p in points], "program": program, "program_version": current_version,
                  "options": study.options, "threads": threads, "processes": processes,
                  "sbatch": sbatch_arguments(study, threads),
                  "point_options": {p.name: study.point_options(p) for p in points if study.point_options(p)},
                  "worker": f"{callback()} worker"}
        (folder / STATE / "config.json").write_text(json.dumps(config, indent=1) + "\n")
        (folder / STATE / SUBMIT_ERROR).unlink(missing_ok=True)
        command = [sys.executable, "-m", "snakemake", "--snakefile", str(HERE / "Snakefile"),
                   "--configfile", f"{STATE}/config.json", "--nolock", "--rerun-incomplete", "--keep-going",
                   "--quiet", "all"]
        if where == "slurm":
            command += slurm_arguments(study, threads)
        else:
            command += ["--cores", str(max(jobs * threads, 1)), "--jobs", str(jobs)]
        env = dict(os.environ, DENDRITE_EXE=config["program"])
        # The engine holds the study's lock too: were this process killed, a
        # second `run` would still be refused while the engine's runs go on.
        engine = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL if quiet else None, pass_fds=(lock.file.fileno(),))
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
        show_progress(study, points, engine)
        wait_for(stopped)
    finally:
        lock.release()
    rows = report(study)
    failed = [r for r in rows if r["status"] == "failed"]
    for r in failed:
        print(f"dendrite-sweep: {r['run']}: failed: {r['message']}", file=sys.stderr)
    unfinished = [r for r in rows if r["status"] not in ("done", "diverged", "failed")]
    refused = folder / STATE / SUBMIT_ERROR
    if refused.is_file():
        print(f"dendrite-sweep: cannot submit to the cluster ({refused.read_text().strip()}); "
              f"{counts_text(rows)} of {len(rows)} runs", file=sys.stderr)
        return 1
    if engine.returncode != 0 and not failed and not unfinished:
        print("dendrite-sweep: the workflow engine reported an error (see above)", file=sys.stderr)
    print(f"dendrite-sweep: {counts_text(rows)} of {len(rows)} runs; results in {study.folder / 'results.csv'}",
          file=sys.stderr)
    return 0 if engine.returncode == 0 and not failed and not unfinished else 1


def warn_of_other_versions(study: Study, points: list[Point], current: str):
    """Names the runs made with another version of the program: they are kept, not run again."""
    other = {}
    for point in points:
        made_with = read_record(study.folder / point.name).get("program_version")
        if made_with and made_with != current:
            other.setdefault(made_with, []).append(point.name)
    for version, names in other.items():
        print(f"dendrite-sweep: {len(names)} run(s) were made with {version}, the program is now {current}; they "
              f"are kept (remove a run's directory to run it again), e.g. {names[0]}", file=sys.stderr)


def counts_text(rows: list[dict]) -> str:
    counts = {}
    for row in rows:
        counts[row["status"]] = counts.get(row["status"], 0) + 1
    order = ["done", "running", "stopped", "failed", "diverged", "pending"]
    return ", ".join(f"{counts[s]} {s}" for s in sorted(counts, key=lambda s: order.index(s) if s in order else 99))


def show_progress(study: Study, points: list[Point], engine: subprocess.Popen, every: float = 1.0):
    """Waits for the engine; on a terminal, a line that says how many runs are done, running and
    failed, of the total, and the time so far."""
    shown = sys.stderr.isatty()
    started = time.monotonic()
    while True:
        try:
            engine.wait(timeout=every)
            break
        except subprocess.TimeoutExpired:
            pass
        if shown:
            rows = [{"status": run_status(study.folder / p.name)[0]} for p in points]
            elapsed = int(time.monotonic() - started)
            sys.stderr.write(f"\r\033[Kdendrite-sweep: {counts_text(rows)} of {len(points)} runs, "
                             f"{elapsed // 3600}:{elapsed // 60 % 60:02d}:{elapsed % 60:02d}")
            sys.stderr.flush()
    if shown:
        sys.stderr.write("\r\033[K")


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


def callback() -> str:
    """The shell words with which the workflow engine calls this tool back (its own paths, quoted)."""
    return f"{shlex.quote(sys.executable)} {shlex.quote(str(ENTRY))}"


def sbatch_arguments(study: Study, threads: int) -> list[str]:
    """The sbatch command of every job, from the study's checked resources (the run's name and job
    script are added by `submit`)."""
    c = study.cluster
    sbatch = ["sbatch", "--parsable", "--requeue", f"--signal=B:USR1@{c.get('signal_before', 120)}",
              f"--ntasks={c.get('processes', 1)}", f"--cpus-per-task={threads}"]
    if "time" in c:
        sbatch.append(f"--time={c['time']}")
    if "partition" in c:
        sbatch.append(f"--partition={c['partition']}")
    return sbatch


def slurm_arguments(study: Study, threads: int) -> list[str]:
    """The engine's cluster commands: fixed words and the run's name, which the study's checks keep
    to letters, digits and _ . = + - (no value of the study file goes through the engine's shell)."""
    c = study.cluster
    sweep = callback()
    return ["--cluster", f"{sweep} submit {{wildcards.run}}",
            "--cluster-status", f"{sweep} status", "--cluster-cancel", "scancel",
            "--jobscript", str(HERE / "jobscript.sh"), "--jobs", str(c.get("max_jobs", 100)),
            "--latency-wait", "30", "--max-status-checks-per-second", "2"]


