"""A study file: the base parameter file, the parameters to vary and how, the options of every run
and the resources of a cluster job; its points and each point's parameter file."""

from __future__ import annotations

import concurrent.futures
import itertools
import math
import os
import re
import sys
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from ..errors import ToolError
from ..files import read_regular
from ..program import MODEL_OPTIONS, ProgramError, input_with_values, model_named, parameters_of_text

TOP_KEYS = {"base", "combine", "anti_trapping", "constant_tau", "tau_exp_u", "checkpoint_every", "vary", "cluster"}
CLUSTER_KEYS = {"time", "partition", "signal_before", "max_jobs", "threads", "processes"}
RANGE_KEYS = {"from", "to", "count", "scale"}
# Keys of the vary table that are no parameters but the noise options of the
# quantitative model's runs: F >= 0 (0 no noise) and the seed.
NOISE_KEYS = {"noise": "--noise", "noise_seed": "--noise-seed"}
MAX_SEED = 2**64 - 1

# Limits of what a study file may ask for, checked before anything is expanded.
MAX_STUDY_BYTES = 1 << 20
MAX_BASE_BYTES = 1 << 20
MAX_POINTS = 100_000
MAX_NAME_BYTES = 255  # a run directory's name: the longest most file systems take
# The cluster's values, as SLURM takes them: a duration (minutes, m:s, h:m:s,
# d-h, d-h:m, d-h:m:s), partition names, and bounds of the whole numbers.
SLURM_TIME = re.compile(r"[0-9]{1,6}(:[0-5]?[0-9]){0,2}|[0-9]{1,4}-[0-9]{1,2}(:[0-5]?[0-9]){0,2}")
SLURM_PARTITION = re.compile(r"[A-Za-z0-9_.-]{1,64}(,[A-Za-z0-9_.-]{1,64}){0,15}")
CLUSTER_COUNTS = {"signal_before": 65535, "max_jobs": 10_000, "threads": 1024, "processes": 65536}
CHECKPOINT_EVERY = re.compile(r"[1-9][0-9]{0,9}[smh]?")
MAX_CHECKPOINT_EVERY = 1_000_000_000  # the program's own bound
# A run directory's name is made of parameter names and the digits of values;
# it must never hold a character a shell or a path would read as syntax.
RUN_NAME = re.compile(r"[A-Za-z0-9_.=+-]+")


class StudyError(ToolError):
    """A study that cannot run; the message names the file and the key."""


@dataclass
class Point:
    values: dict  # parameter name -> value, in the order of the study's vary table

    @property
    def noisy(self) -> bool:
        return float(self.values.get("noise", 0)) != 0

    @property
    def name_without_seed(self) -> str:
        return _joined({k: v for k, v in self.values.items() if k != "noise_seed"})

    @property
    def name(self) -> str:
        return _joined(self.values)


def _joined(values: dict) -> str:
    """A run directory's name: the values as the study gives them, name=value joined by _."""
    return "_".join(f"{k}={value_text(v)}" for k, v in values.items())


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
    tau_exp_u: bool = False
    base_model: str = ""  # the model a run-file base names, as the program names it
    inputs: dict[str, bytes] = field(default_factory=dict, repr=False)  # each point's parameter file, once made
    notes: list[str] = field(default_factory=list)  # what the tool tells of the study before it acts

    @property
    def folder(self) -> Path:
        return self.path.with_suffix("")

    @property
    def run_file(self) -> bool:
        """Whether the base is a run file ("run.toml"), which states the model and the noise itself."""
        return self.base.suffix == ".toml"

    @property
    def parameter_file(self) -> str:
        """The name of each run's parameter file."""
        return "run.toml" if self.run_file else "input"

    @property
    def model(self) -> str:
        """The model every run computes, named as the program names it."""
        return self.base_model if self.run_file else model_named(self.anti_trapping, self.tau_exp_u)

    @property
    def model_options(self) -> list[str]:
        return [] if self.run_file else list(MODEL_OPTIONS[self.model])

    @property
    def options(self) -> list[str]:
        return self.model_options + (
            ["--checkpoint-every", self.checkpoint_every] if self.checkpoint_every else [])

    def point_options(self, point: Point) -> list[str]:
        """The noise options of a point (none where its noise is 0 or not varied)."""
        strength = point.values.get("noise", 0)
        if strength == 0 or self.run_file:  # a run file takes the noise as its keys
            return []
        return ["--noise", repr(float(strength)), "--noise-seed", str(point.values.get("noise_seed", 1))]

    def points(self) -> list[Point]:
        names = list(self.vary)
        if self.combine == "zip":
            rows = zip(*self.vary.values())
        else:
            rows = itertools.product(*self.vary.values())
        points, noiseless = [], set()
        for row in rows:
            point = Point(dict(zip(names, row)))
            if "noise_seed" in point.values and not point.noisy:  # one run for all seeds, the first's
                if (values := point.name_without_seed) in noiseless:
                    continue
                noiseless.add(values)
            points.append(point)
        return points

    def input_text(self, point: Point) -> bytes:
        """The base parameter file with the point's values written by the program over the ones a run
        reads (the rest of their lines, comments included, kept); raises ProgramError for values the
        program refuses."""
        if point.name not in self.inputs:
            values = {k: v for k, v in point.values.items() if self.run_file or k not in NOISE_KEYS}
            self.inputs[point.name] = input_with_values(self.base_text, values, f"{self.base} ({point.name})",
                                                        tuple(self.model_options), self.parameter_file)
        return self.inputs[point.name]


def value_text(value) -> str:
    return str(value) if isinstance(value, int) else repr(float(value))


def _read_study_text(path: Path) -> str:
    where = str(path)
    if path.suffix != ".toml":
        raise StudyError(f"{where}: a study file's name ends in .toml (its runs go to the folder of the name "
                         f"without it)")
    try:
        data = read_regular(path, MAX_STUDY_BYTES)
    except ToolError as e:
        raise StudyError(str(e)) from None
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        raise StudyError(f"{where}: not UTF-8 text (byte {e.start})") from None


def load_study(path: Path) -> Study:
    """The study in a TOML file; every fault found is reported at once, with the file and the key."""
    where = str(path)
    text = _read_study_text(path)
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        raise StudyError(f"{where}: not a TOML file: {e}") from None
    except RecursionError:
        raise StudyError(f"{where}: not a TOML file: nested too deeply") from None
    faults = [f"{where}: {_key(key)}: unknown key (the keys are {', '.join(sorted(TOP_KEYS))})"
              for key in data if key not in TOP_KEYS]
    anti_trapping = data.get("anti_trapping", False)
    if not isinstance(anti_trapping, bool):
        faults.append(f"{where}: anti_trapping: true or false, not {_shown(anti_trapping)}")
    tau = {key: _relaxation_switch(data, key, anti_trapping, where, faults) for key in ("constant_tau", "tau_exp_u")}
    if tau["constant_tau"] and tau["tau_exp_u"]:
        faults.append(f"{where}: constant_tau and tau_exp_u exclude each other")
    tau_exp_u = tau["tau_exp_u"]
    model_options = MODEL_OPTIONS[model_named(anti_trapping is True, tau_exp_u)]
    base, base_text, base_values = _base(path, data.get("base", "input"), faults, model_options)
    combine = data.get("combine", "product")
    if combine not in ("product", "zip"):
        faults.append(f"{where}: combine: \"product\" or \"zip\", not {_shown(combine)}")
    checkpoint_every = _checkpoint_every(data.get("checkpoint_every"), where, faults)
    run_file = base.suffix == ".toml"
    if run_file:
        faults += [f"{where}: {key}: the base is a run file, which states the model itself" for key in
                   ("anti_trapping", "constant_tau", "tau_exp_u") if key in data]
        base_values = _run_file_values(base_text, base_values["model"]) if base_values else {}
    quantitative = base_values.get("model", "").startswith("anti-trapping") if run_file else anti_trapping is True
    vary = _vary(data.get("vary"), where, faults, base_values, quantitative)
    if combine == "zip" and len({len(v) for v in vary.values()}) > 1:
        lengths = ", ".join(f"{k} {len(v)}" for k, v in vary.items())
        faults.append(f"{where}: vary: zipped lists must be of one length, not {lengths}")
    cluster = _cluster(data.get("cluster", {}), where, faults)
    if cluster.get("processes", 1) > 1 and not quantitative and base_values.get("model") != "thermal":
        faults.append(f"{where}: cluster.processes: the specified model runs on one process (its sweeps update the "
                      f"cells in place, in order); several take the quantitative or the thermal model")
    folder = path.with_suffix("")
    if folder.exists() and not folder.is_dir():
        faults.append(f"{where}: its runs go to the folder {folder}, which is a file; rename the study file or move "
                      f"that file away")
    if faults:
        raise StudyError("\n".join(faults))
    study = Study(path, base, base_text, combine, anti_trapping, checkpoint_every, vary, cluster, tau_exp_u,
                  base_values.get("model", "") if run_file else "")
    _check_point_names(study, where)
    _note_seeds_without_noise(study, where)
    return study


def _note_seeds_without_noise(study: Study, where: str):
    """Seeds of no noise make one run: refused where no point has noise, else noted (the points of
    noise 0 run once, with the first seed)."""
    seeds = study.vary.get("noise_seed", [])
    if len(seeds) < 2:
        return
    points = study.points()
    if not any(point.noisy for point in points):
        raise StudyError(f"{where}: vary.noise_seed: seeds without noise make the same run; vary noise too")
    if any(not point.noisy for point in points):
        study.notes.append(f"{where}: vary.noise_seed: the seed changes nothing where the noise is 0: those "
                           f"points run once each, with the seed {seeds[0]}")


def _relaxation_switch(data: dict, key: str, anti_trapping, where: str, faults: list) -> bool:
    """The switch of the quantitative model's relaxation time under KEY; false when absent or faulty."""
    value = data.get(key, False)
    if not isinstance(value, bool):
        faults.append(f"{where}: {key}: true or false, not {_shown(value)}")
        return False
    if value and anti_trapping is False:
        faults.append(f"{where}: {key}: goes with anti_trapping = true")
    return value


def _key(name: str) -> str:
    """A key of the study file in a message: as written when it is a plain name, else quoted and short."""
    return name if re.fullmatch(r"[A-Za-z0-9_-]{1,40}", name) else _shown(name)


def _shown(value) -> str:
    """A value of the study file in a message: short, on one line."""
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _base(path: Path, name, faults: list[str], model_options: tuple[str, ...]) -> tuple[Path, bytes, dict]:
    """The base parameter file: in the study file's folder or below it, read and checked by the program
    as a run of the study's model reads it."""
    where = f"{path}: base"
    folder = path.parent.resolve()
    if not isinstance(name, str) or not name or "\0" in name:
        faults.append(f"{where}: a file name in quotes")
        return path.parent / "input", b"", {}
    base = path.parent / name
    resolved = base.resolve()
    if Path(name).is_absolute() or not resolved.is_relative_to(folder):
        faults.append(f"{where}: {_shown(name)} is outside the study file's folder; name a file in it or below it")
        return base, b"", {}
    try:
        text = read_regular(resolved, MAX_BASE_BYTES, f"{where}: {_shown(name)}")
    except ToolError as e:
        faults.append(str(e))
        return base, b"", {}
    try:
        if base.suffix == ".toml":
            return base, text, parameters_of_text(text, str(base), (), "run.toml")
        return base, text, parameters_of_text(text, str(base), model_options)
    except ProgramError as e:
        faults.append(f"{where}: {e}")
        return base, b"", {}


def _checkpoint_every(value, where: str, faults: list[str]) -> str | None:
    """--checkpoint-every's value: a whole number of steps, or "Ns", "Nm", "Nh", as the program takes it."""
    if value is None:
        return None
    text = str(value) if isinstance(value, int) and not isinstance(value, bool) else value
    if (not isinstance(text, str) or not CHECKPOINT_EVERY.fullmatch(text)
            or int(text.rstrip("smh")) > MAX_CHECKPOINT_EVERY):
        faults.append(f"{where}: checkpoint_every: N steps, or \"Ns\", \"Nm\", \"Nh\" of wall time, N from 1 to "
                      f"{MAX_CHECKPOINT_EVERY}, not {_shown(value)}")
        return None
    return text


def _cluster(table, where: str, faults: list[str]) -> dict:
    """The resources of a cluster job, each of the form SLURM takes."""
    if not isinstance(table, dict):
        faults.append(f"{where}: cluster: a table")
        return {}
    faults += [f"{where}: cluster.{_key(key)}: unknown key (the keys are {', '.join(sorted(CLUSTER_KEYS))})"
               for key in table if key not in CLUSTER_KEYS]
    for key, largest in CLUSTER_COUNTS.items():
        value = table.get(key)
        if key in table and not (isinstance(value, int) and not isinstance(value, bool) and 1 <= value <= largest):
            faults.append(f"{where}: cluster.{key}: a whole number from 1 to {largest}, not {_shown(value)}")
    if "time" in table and not (isinstance(table["time"], str) and SLURM_TIME.fullmatch(table["time"])):
        faults.append(f"{where}: cluster.time: a SLURM time limit in quotes (\"minutes\", \"h:mm:ss\", "
                      f"\"days-hours\", \"d-hh:mm:ss\"), not {_shown(table['time'])}")
    if "partition" in table and not (isinstance(table["partition"], str)
                                     and SLURM_PARTITION.fullmatch(table["partition"])):
        faults.append(f"{where}: cluster.partition: a partition name in quotes (letters, digits, _ . -; several "
                      f"separated by commas), not {_shown(table['partition'])}")
    return {key: value for key, value in table.items() if key in CLUSTER_KEYS}


def _check_point_names(study: Study, where: str):
    """Refuses studies that are too large, points that repeat and run directory names a file system or
    a shell would not take; nothing is expanded before its size is known."""
    lengths = [len(values) for values in study.vary.values()]
    count = (lengths[0] if lengths else 0) if study.combine == "zip" else math.prod(lengths)
    if count > MAX_POINTS:
        raise StudyError(f"{where}: vary: {count} points; a study holds at most {MAX_POINTS}")
    seen = {}
    for point in study.points():
        name = point.name
        if len(name.encode()) > MAX_NAME_BYTES:
            raise StudyError(f"{where}: vary: the run directory name {name[:40]}... is {len(name.encode())} bytes "
                             f"long, more than the {MAX_NAME_BYTES} a file system takes; vary fewer parameters")
        if not RUN_NAME.fullmatch(name):
            raise StudyError(f"{where}: vary: the values of {name!r} do not make a run directory name")
        run = _run_of(point)
        if run in seen:
            if seen[run] == name:
                raise StudyError(f"{where}: vary: the point {name} comes more than once; each point runs once")
            raise StudyError(f"{where}: vary: the points {seen[run]} and {name} are the same run (equal numbers); "
                             f"each point runs once")
        seen[run] = name


def _run_of(point: Point) -> tuple:
    """What makes a point's run: its values as numbers (1 and 1.0 are one value; the seeds of no
    noise are one point already)."""
    return tuple((key, float(value)) for key, value in point.values.items())


def _run_file_values(text: bytes, model: str) -> dict:
    """The numeric keys of a run file the program has read, by key (a study varies these), and its model
    as the program names it."""
    import tomllib
    values = tomllib.loads(text.decode())
    return {key: value for key, value in values.items() if isinstance(value, (int, float))} | {"model": model}


def _vary(table, where: str, faults: list[str], base_values: dict, anti_trapping: bool) -> dict[str, list]:
    """The values of each varied parameter; the names and which take whole numbers are the program's
    (from its reading of the base file). The noise keys go with anti_trapping = true."""
    names = [name for name in base_values if name not in ("model", "scales")]
    if not isinstance(table, dict) or not table:
        faults.append(f"{where}: vary: a table of the parameters to vary, such as omega = [0.5, 0.55]")
        return {}
    vary = {}
    for name, entry in table.items():
        key = f"{where}: vary.{_key(name)}"
        if name in NOISE_KEYS:
            if (values := _noise_values(name, entry, key, faults, anti_trapping)) is not None:
                vary[name] = values
            continue
        if names and name not in names:
            faults.append(f"{key}: not a parameter (the parameters are {', '.join(names)}; or the noise keys "
                          f"{', '.join(NOISE_KEYS)})")
            continue
        if not names:
            continue  # the base file is at fault, and says so
        values = _values(entry, key, faults)
        if values is None:
            continue
        if isinstance(base_values[name], int):
            if not all(float(v).is_integer() for v in values):
                faults.append(f"{key}: {name} takes whole numbers, not {_shown(values)}")
                continue
            values = [int(v) for v in values]
        vary[name] = values
    return vary


def _noise_values(name: str, entry, key: str, faults: list[str], anti_trapping: bool) -> list | None:
    """The strengths (finite, >= 0) or the seeds (whole numbers 0 to 2^64 - 1) of the noise."""
    if not anti_trapping:
        faults.append(f"{key}: the noise goes with anti_trapping = true")
        return None
    values = _values(entry, key, faults)
    if values is None:
        return None
    if name == "noise_seed":
        if not all(float(v).is_integer() and 0 <= v <= MAX_SEED for v in values):
            faults.append(f"{key}: whole numbers from 0 to {MAX_SEED}, not {_shown(values)}")
            return None
        return [int(v) for v in values]
    if not all(math.isfinite(v) and v >= 0 for v in values):
        faults.append(f"{key}: finite numbers >= 0 (0 is no noise), not {_shown(values)}")
        return None
    return [float(v) for v in values]


def _values(entry, key: str, faults: list[str]) -> list | None:
    """A list of numbers, or the values of a range {from, to, count[, scale]}."""
    if isinstance(entry, list):
        if not entry or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in entry):
            faults.append(f"{key}: a list of numbers, not {_shown(entry)}")
            return None
        if len(entry) > MAX_POINTS:
            faults.append(f"{key}: {len(entry)} values; a study holds at most {MAX_POINTS} points")
            return None
        return entry
    if not isinstance(entry, dict):
        faults.append(f"{key}: a list of values or a range {{ from = A, to = B, count = N }}, not {_shown(entry)}")
        return None
    unknown = [k for k in entry if k not in RANGE_KEYS]
    if unknown:
        faults.append(f"{key}.{_key(unknown[0])}: unknown key (a range has {', '.join(sorted(RANGE_KEYS))})")
        return None
    ends = [entry.get("from"), entry.get("to")]
    if "count" not in entry or not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in ends):
        faults.append(f"{key}: a range needs numbers from and to and a count")
        return None
    low, high, count = float(ends[0]), float(ends[1]), entry["count"]
    scale = entry.get("scale", "linear")
    if not isinstance(count, int) or isinstance(count, bool) or not 1 <= count <= MAX_POINTS:
        faults.append(f"{key}.count: a whole number from 1 to {MAX_POINTS}, not {_shown(count)}")
        return None
    if not (math.isfinite(low) and math.isfinite(high)):
        faults.append(f"{key}: a range needs finite ends")
        return None
    if scale not in ("linear", "log"):
        faults.append(f"{key}.scale: \"linear\" or \"log\", not {_shown(scale)}")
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
    """Every point's parameter file, read and checked by the program (one call per point, as many at
    a time as there are cores): the faults, with the key at fault, in the order of the points. On a
    terminal, a line counts the points checked."""
    points = study.points()

    def fault_of(point: Point) -> str | None:
        try:
            study.input_text(point)
        except ProgramError as e:
            return f"{study.path}: vary ({point.name}): the program refuses this point: {e.reason}"
        return None

    shown = sys.stderr.isatty()
    faults = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        for done, fault in enumerate(pool.map(fault_of, points), start=1):
            if fault:
                faults.append(fault)
            if shown and (done % 10 == 0 or done == len(points)):
                sys.stderr.write(f"\r\033[Kdendrite-sweep: {study.path}: checked {done} of {len(points)} points")
                sys.stderr.flush()
    if shown:
        sys.stderr.write("\r\033[K")
    return faults



def model_of_run(run: Path) -> str | None:
    """The model a run directory's run computes, from the program's own files (its "model" file names
    any model but the specified one); None before the run has started."""
    if not (run / "out_0").is_file():
        return None
    try:
        lines = (run / "model").read_bytes()[:64].decode(errors="replace").splitlines()
        return (lines[0].strip() if lines else "") or "unknown"
    except FileNotFoundError:
        return "specified"
    except OSError as e:
        return f"unknown ({e.strerror})"


def prepare(study: Study) -> list[Point]:
    """The run directories with their parameter files; an existing one must hold the same file and
    have been run with the study's model: a changed study never takes old runs for its own."""
    points = study.points()
    faults = check_points(study)
    for point in points:
        run = study.folder / point.name
        existing = run / study.parameter_file
        if existing.is_file() and existing.read_bytes() != study.input_text(point):
            faults.append(f"{existing}: differs from the study's parameter file for this point (the study or its "
                          f"base changed?); remove the run directory to run it again")
        model = model_of_run(run)
        if model is not None and model != study.model:
            faults.append(f"{run}: was run with the {model} model, the study now asks for the {study.model} one "
                          f"(anti_trapping or tau_exp_u changed?); set it back, or remove the run directory to run it again")
    if faults:
        raise StudyError("\n".join(faults))
    for point in points:
        run = study.folder / point.name
        try:
            run.mkdir(parents=True, exist_ok=True)
            if not (run / study.parameter_file).is_file():
                (run / study.parameter_file).write_bytes(study.input_text(point))
        except OSError as e:
            raise StudyError(f"{e.filename or run}: cannot make the run directory: {e.strerror}") from None
    return points


