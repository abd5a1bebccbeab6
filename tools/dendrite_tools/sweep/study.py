"""A study file: the base parameter file, the parameters to vary and how, the options of every run
and the resources of a cluster job; its points and each point's parameter file."""

from __future__ import annotations

import itertools
import math
import re
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from ..errors import ToolError
from ..program import ProgramError, input_with_values, parameters_of_text

TOP_KEYS = {"base", "combine", "anti_trapping", "checkpoint_every", "vary", "cluster"}
CLUSTER_KEYS = {"time", "partition", "signal_before", "max_jobs", "threads"}
RANGE_KEYS = {"from", "to", "count", "scale"}


class StudyError(ToolError):
    """A study that cannot run; the message names the file and the key."""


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
    base_text: bytes
    combine: str
    anti_trapping: bool
    checkpoint_every: str | None
    vary: dict[str, list]
    cluster: dict = field(default_factory=dict)
    inputs: dict[str, bytes] = field(default_factory=dict, repr=False)  # each point's parameter file, once made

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

    def input_text(self, point: Point) -> bytes:
        """The base parameter file with the point's values written by the program over the ones a run
        reads (the rest of their lines, comments included, kept); raises ProgramError for values the
        program refuses."""
        if point.name not in self.inputs:
            self.inputs[point.name] = input_with_values(self.base_text, point.values, f"{self.base} ({point.name})")
        return self.inputs[point.name]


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
    base_text, base_values = b"", {}
    if not isinstance(data.get("base", "input"), str):
        faults.append(f"{where}: base: a file name in quotes")
    elif not base.is_file():
        faults.append(f"{where}: base: no parameter file {base}")
    else:
        base_text = base.read_bytes()
        try:
            base_values = parameters_of_text(base_text, str(base))
        except ProgramError as e:
            faults.append(f"{where}: base: {e}")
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
    vary = _vary(data.get("vary"), where, faults, base_values)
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
    return Study(path, base, base_text, combine, anti_trapping, checkpoint_every, vary, cluster)


def _vary(table, where: str, faults: list[str], base_values: dict) -> dict[str, list]:
    """The values of each varied parameter; the names and which take whole numbers are the program's
    (from its reading of the base file)."""
    names = [name for name in base_values if name not in ("model", "scales")]
    if not isinstance(table, dict) or not table:
        faults.append(f"{where}: vary: a table of the parameters to vary, such as omega = [0.5, 0.55]")
        return {}
    vary = {}
    for name, entry in table.items():
        key = f"{where}: vary.{name}"
        if names and name not in names:
            faults.append(f"{key}: not a parameter (the parameters are {', '.join(names)})")
            continue
        if not names:
            continue  # the base file is at fault, and says so
        values = _values(entry, key, faults)
        if values is None:
            continue
        if isinstance(base_values[name], int):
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
    for point in study.points():
        try:
            study.input_text(point)
        except ProgramError as e:
            faults.append(f"{study.path}: vary ({point.name}): the program refuses this point: {e.reason}")
    return faults


def prepare(study: Study) -> list[Point]:
    """The run directories with their parameter files; an existing one must hold the same file."""
    points = study.points()
    faults = check_points(study)
    for point in points:
        existing = study.folder / point.name / "input"
        if existing.is_file() and existing.read_bytes() != study.input_text(point):
            faults.append(f"{existing}: differs from the study's parameter file for this point (the study or its "
                          f"base changed?); remove the run directory to run it again")
    if faults:
        raise StudyError("\n".join(faults))
    for point in points:
        run = study.folder / point.name
        run.mkdir(parents=True, exist_ok=True)
        if not (run / "input").is_file():
            (run / "input").write_bytes(study.input_text(point))
    return points


