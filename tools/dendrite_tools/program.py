"""Every call of the dendrite program that the tools make: the one place that knows its interfaces.

The program is the one reader and writer of its own files: the tools hand it a
parameter file's text and take its values, model and scales as JSON
(`--print-parameters`), have it write a parameter file from new values
(`--set NAME=VALUE ... --print-input`) and describe a checkpoint
(`--describe-checkpoint`). Nothing here parses the parameter file or the
checkpoint itself, and every call passes an argument list, never shell text.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

from .errors import ToolError

TOOLS = Path(__file__).resolve().parents[1]  # the package's folder: a checkout's tools/, or PREFIX/lib/dendrite
INSTALLED = TOOLS.parent.name == "lib" and not (TOOLS.parent.parent / "CMakeLists.txt").is_file()
BIN = TOOLS.parents[1] / "bin" if INSTALLED else TOOLS  # where the entry scripts are
SHARED = TOOLS.parents[1] / "share" / "dendrite" if INSTALLED else TOOLS.parent  # the examples' folder's parent
EXAMPLE_INPUT = SHARED / "examples" / "dendrite" / "input"  # a commented parameter file to start from
NON_FINITE = {"NaN": float("nan"), "Inf": float("inf"), "-Inf": float("-inf")}
# The options that select each model the program computes, by the name it gives the model.
# The quantitative model's relaxation time is constant unless --tau-exp-u makes it follow e^u.
MODEL_OPTIONS = {"specified": (), "anti-trapping": ("--anti-trapping", "--tau-exp-u"),
                 "anti-trapping-constant-tau": ("--anti-trapping",)}


def model_named(anti_trapping: bool, tau_exp_u: bool) -> str:
    """The name of the model that these switches select."""
    if not anti_trapping:
        return "specified"
    return "anti-trapping" if tau_exp_u else "anti-trapping-constant-tau"


class ProgramError(ToolError):
    """The program refused what it was given, or cannot be found; the message says which and why."""

    def __init__(self, where: str, reason: str):
        super().__init__(f"{where}: {reason}")
        self.reason = reason


def find_program() -> str | None:
    """The dendrite program: $DENDRITE_EXE, else the one beside the tools (installed: PREFIX/bin; in a
    checkout, its optimised build), else one on the PATH. An installed tool never takes a checkout's."""
    if os.environ.get("DENDRITE_EXE"):
        return os.environ["DENDRITE_EXE"]
    beside = BIN / "dendrite" if INSTALLED else TOOLS.parent / "build" / "release" / "dendrite"
    if beside.is_file() and os.access(beside, os.X_OK):
        return str(beside)
    return shutil.which("dendrite")


def _call(arguments: list[str], where: str, files: dict[str, bytes] | None = None,
          cwd: Path | None = None) -> bytes:
    """The program's standard output for these arguments, run in `cwd`, else in a fresh directory
    holding `files`; a refusal becomes a ProgramError naming `where` and the program's reason."""
    program = find_program()
    if program is None:
        raise ProgramError(where, "cannot read it without the dendrite program (build it, or set DENDRITE_EXE)")
    if cwd is not None:
        done = subprocess.run([program, *arguments], cwd=cwd, capture_output=True, stdin=subprocess.DEVNULL)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            for name, content in (files or {}).items():
                (Path(tmp) / name).write_bytes(content)
            done = subprocess.run([program, *arguments], cwd=tmp, capture_output=True, stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise ProgramError(where, refusal_text(done.stderr))
    return done.stdout


def refusal_text(stderr: bytes) -> str:
    """The program's refusal on one line: its lines (a headline and the line at fault, for some)
    joined, without the program's name and the names of its own files, which `where` names."""
    lines = []
    for line in stderr.decode(errors="replace").splitlines():
        line = line.strip().removeprefix("dendrite: ")
        for own_name in ("input: ", "checkpoint: "):
            line = line.removeprefix(own_name)
        if line:
            lines.append(line)
    return ": ".join(lines) or "no message"


def _words_to_floats(values: dict) -> dict:
    return {name: NON_FINITE.get(value, value) if isinstance(value, str) else value for name, value in values.items()}


def parameters_of_text(text: bytes, where: str, options: tuple[str, ...] = (), name: str = "input") -> dict:
    """The eleven values of a parameter file's text, read and checked by the program itself, and
    "model" and "scales" (d0 and D): exactly what a run would read. A run file (name "run.toml")
    states its model itself: the options are dropped for it."""
    options = () if name == "run.toml" else options
    return _parameters_json(_call([*options, "--print-parameters"], where, {name: text}))


def _parameters_json(output: bytes) -> dict:
    found = json.loads(output)
    found["scales"] = _words_to_floats(found.get("scales", {}))
    return _words_to_floats(found)


def read_input(path: Path, options: tuple[str, ...] = ()) -> dict:
    """The values of a parameter file (with "model" and "scales"), as parameters_of_text."""
    try:
        text = path.read_bytes()
    except OSError as e:
        raise ProgramError(str(path), e.strerror) from None
    return parameters_of_text(text, str(path), options, "run.toml" if path.suffix == ".toml" else "input")


def setting_text(value) -> str:
    """A value as the program reads it: integers as digits, reals with the shortest exact digits."""
    if isinstance(value, bool):
        raise ProgramError(repr(value), "a number, not true or false")
    return str(value) if isinstance(value, int) else repr(float(value))


def settings(values: dict) -> list[str]:
    """The program's arguments that set these values."""
    return [item for name, value in values.items() for item in ("--set", f"{name}={setting_text(value)}")]


def input_with_values(base: bytes | None, values: dict, where: str, model_options: tuple[str, ...] = (),
                      name: str = "input") -> bytes:
    """The parameter file `base` (named `name`: "input", or the run file "run.toml") with new values,
    written by the program over the items a run reads (every other byte of the lines it reads kept),
    or without a base the new file the program makes of all eleven values; checked as a run of the
    model that the options select would check them."""
    return _call([*model_options, *settings(values), "--print-input"], where,
                 None if base is None else {name: base})


def parameters_with_values(base: bytes, values: dict, where: str) -> dict:
    """What a run would read from `base` with these new values: as parameters_of_text."""
    return _parameters_json(_call([*settings(values), "--print-parameters"], where, {"input": base}))


def scales_of(values: dict) -> dict:
    """d0 and D (keys "d0", "D") of a run with these values (the shipped example's for the others)."""
    return parameters_with_values(EXAMPLE_INPUT.read_bytes(), values, "scales")["scales"]


def run_in(run: Path, options: list[str], env: dict | None = None) -> None:
    """Runs the program with these options (and this environment, else the tool's) in a run directory
    that holds its `input`; its summary goes to "run.log". A run that fails becomes a ProgramError with
    the program's message."""
    program = find_program()
    if program is None:
        raise ProgramError(str(run), "cannot run it without the dendrite program (build it, or set DENDRITE_EXE)")
    with open(run / "run.log", "wb") as log:
        done = subprocess.run([program, *options], cwd=run, stdout=log, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=env)
    if done.returncode != 0:  # the last line says why; the lines before are notes of the run
        last = (done.stderr.decode(errors="replace").strip().splitlines() or ["no message"])[-1]
        raise ProgramError(str(run), last.removeprefix("dendrite: "))


def version() -> str:
    """The program's version line, as `dendrite --version` prints it."""
    return _call(["--version"], "dendrite --version").decode(errors="replace").strip()


def describe_checkpoint(run: Path) -> dict:
    """What the checkpoint of a run directory holds (format version, step, model, parameters), read
    and checked by the program as --resume reads it."""
    return json.loads(_call(["--describe-checkpoint"], str(run / "checkpoint"), cwd=run))
