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
    tau_exp_u = false                    # with anti_trapping: the relaxation time proportional to e^u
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
    threads = 1             # cores of a run (of each of its processes)
    processes = 1           # MPI processes of a run, each a slab of it (srun, or mpirun in the job)

Runs go to one directory per point in the study's folder (the study file's
name without ".toml", beside it), named by the varied values. The bookkeeping
is Snakemake's: a run is finished when it has completed or failed (its message
kept); finished runs are not run again (failed ones with --retry-failed), and a
run that was stopped goes on from its checkpoint.
"""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from . import engine
from .report import report, table_text
from .study import StudyError, check_points, load_study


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
    go.add_argument("-q", "--quiet", action="store_true", help="none of the workflow engine's own messages")
    rep = commands.add_parser("report", help="write results.csv and the plots")
    rep.add_argument("study", type=Path)
    # Used by the workflow: one run, a job submission, a job's state.
    hidden = commands.add_parser("worker")
    hidden.add_argument("run_name")
    sub = commands.add_parser("submit")
    sub.add_argument("run_name")
    sub.add_argument("jobscript")
    status = commands.add_parser("status")
    status.add_argument("job")
    return p


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        if args.command == "worker":
            return engine.worker(args.run_name)
        if args.command == "submit":
            return engine.submit(args.run_name, args.jobscript)
        if args.command == "status":
            print(engine.job_status(args.job))
            return 0
        study = load_study(args.study)
        for note in study.notes:
            print(f"dendrite-sweep: {note}", file=sys.stderr)
        if args.command == "check":
            faults = check_points(study)
            if faults:
                raise StudyError("\n".join(faults))
            print(f"dendrite-sweep: {args.study}: {len(study.points())} runs, all accepted by the program")
            return 0
        if args.command == "run":
            if args.jobs < 1:
                raise StudyError(f"-j {args.jobs}: at least one run at a time")
            return engine.run(study, "slurm" if args.slurm else "local", args.jobs, args.retry_failed, args.quiet)
        rows = report(study)
        if sys.stdout.isatty():
            print(table_text(rows), end="")
        print(f"dendrite-sweep: {study.folder / 'results.csv'}: {engine.counts_text(rows)}")
        return 0
    except StudyError as e:
        for line in str(e).splitlines():
            print(f"dendrite-sweep: {line}" if not line.startswith("dendrite-sweep") else line, file=sys.stderr)
        return 1
    except ModuleNotFoundError as missing:
        print(f"dendrite-sweep: the Python package {missing.name} is missing; tools/install-deps installs it",
              file=sys.stderr)
        return 1

