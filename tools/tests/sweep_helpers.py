"""Studies for the tests of dendrite-sweep: a base parameter file, study files, reading the results."""

import csv
import os
import subprocess
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1]
EXE = os.environ.get("DENDRITE_EXE", str(TOOLS.parent / "build/release/dendrite"))
SWEEP = str(TOOLS / "dendrite-sweep")
BASE = "0.8  dx\n0.05 dt\n20   file_skip\n60   tmax\n24   nx\n20   ny\n3.0  lambda\n0.55 omega\n0.02 epsilon_4\n5    rad\n0.15 partition\n"
FOUR_POINTS = """\
[vary]
omega = [0.5, 0.6]
epsilon_4 = { from = 0.01, to = 0.03, count = 2 }
"""
# A small box of the thermal model (a run-file base).
BOX = """\
model = "thermal"
dimension = 3
nx = 20
ny = 16
nz = 13
dx = 0.4
dt = 0.004
t_end = 0.4
output_interval = 0.2
integrals_interval = 0.04
D = 8
W0 = 1
tau0 = 1
undercooling = 0.5
epsilon_4 = 0.05
seed_radius = 2.4
snapshots = "vti"
"""
# Columns that differ between two executions of the same runs.
TIMING = {"wall_seconds"}


def write_study(folder: Path, text: str | bytes, base: str = BASE, name: str = "study.toml") -> Path:
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "input").write_text(base)
    path = folder / name
    path.write_bytes(text if isinstance(text, bytes) else text.encode())
    return path


def sweep(*args, env_extra=None, **kwargs) -> subprocess.CompletedProcess:
    env = dict(os.environ, DENDRITE_EXE=EXE, **(env_extra or {}))
    return subprocess.run([sys.executable, SWEEP, *map(str, args)], capture_output=True, text=True, env=env,
                          **kwargs)


def results(study: Path) -> list[dict]:
    with open(study.with_suffix("") / "results.csv", newline="") as f:
        return list(csv.DictReader(f))


def without_timing(rows: list[dict]) -> list[dict]:
    return [{k: v for k, v in row.items() if k not in TIMING} for row in rows]


def output_files(run: Path) -> dict[str, bytes]:
    """The files a run writes itself: snapshots, profiles and the tip history."""
    return {p.name: p.read_bytes() for p in run.iterdir()
            if p.name == "Int_position" or p.name.startswith(("out_", "centre_conc_"))}
