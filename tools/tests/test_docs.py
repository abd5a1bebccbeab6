"""The README and the user guide: every relative link and image resolves; the program and the tools
installed under a prefix work from there and take the installed program; every shell block marked
to be run (```sh runnable) runs from such an install on the shipped examples, shrunk."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import shutil

import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")
EXE = os.environ.get("DENDRITE_EXE", str(ROOT / "build/release/dendrite"))
RUNNABLE = re.compile(r"^```sh runnable\n(.*?)^```", re.M | re.S)
# The override that keeps the runnable blocks within the test command's time: every shipped
# parameter file, in the copy of the examples the blocks run on, rewritten with these values.
SHRUNK = {"nx": 60, "ny": 60, "tmax": 40, "file_skip": 20}
SHRUNK_DIRECTIONAL = {"nx": 200, "ny": 40, "t_end": 40, "output_interval": 20}


def anchors(page: Path) -> set[str]:
    """The anchors of a page's headings, formed as the usual Markdown renderers form them."""
    found = set()
    for line in page.read_text().splitlines():
        if m := re.match(r"#+ (.*)", line):
            found.add(re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-"))
    return found


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_every_relative_link_and_image_resolves(page):
    broken = []
    for target in LINK.findall(page.read_text()):
        if re.match(r"[a-z]+:", target):
            continue  # a web address
        path, _, anchor = target.partition("#")
        resolved = (page.parent / path).resolve() if path else page
        if not resolved.exists():
            broken.append(target)
        elif anchor and resolved.suffix == ".md" and anchor not in anchors(resolved):
            broken.append(target)
    assert not broken, f"{page.name}: {broken}"


def test_the_front_page_is_short():
    assert len((ROOT / "README.md").read_text().splitlines()) <= 200


@pytest.fixture(scope="module")
def installed(tmp_path_factory) -> tuple[Path, dict]:
    """The program and the tools installed under a fresh prefix, and an environment that has only
    them and the system's programs on its PATH."""
    prefix = tmp_path_factory.mktemp("install") / "prefix"
    subprocess.run(["cmake", "--install", str(Path(EXE).parent), "--prefix", str(prefix)], check=True,
                   capture_output=True)
    env = {k: v for k, v in os.environ.items() if k != "DENDRITE_EXE"}
    env["PATH"] = f"{prefix / 'bin'}:/usr/bin:/bin"
    return prefix, env


def runnable_blocks() -> list[tuple[str, str]]:
    return [(f"{page.name}:{page.read_text()[:m.start()].count(chr(10)) + 1}", m.group(1))
            for page in PAGES for m in RUNNABLE.finditer(page.read_text())]


BLOCKS = runnable_blocks()


@pytest.mark.parametrize("where, block", BLOCKS, ids=[where for where, _ in BLOCKS])
def test_the_guide_s_runnable_blocks_run_from_an_install(installed, where, block, tmp_path):
    prefix, env = installed
    shutil.copytree(prefix / "share" / "dendrite" / "examples", tmp_path / "examples")
    settings = [item for name, value in SHRUNK.items() for item in ("--set", f"{name}={value}")]
    for shipped in (tmp_path / "examples").glob("*/input"):
        subprocess.run(["dendrite", *settings, "--write-input"], cwd=shipped.parent, env=env, check=True,
                       capture_output=True)
    for shipped in (tmp_path / "examples").glob("*/run.toml"):  # a directional example, by its run file's keys
        if "thermal_length" in shipped.read_text():
            subprocess.run(["dendrite", *(item for name, value in SHRUNK_DIRECTIONAL.items()
                                          for item in ("--set", f"{name}={value}")), "--write-input"],
                           cwd=shipped.parent, env=env, check=True, capture_output=True)
    done = subprocess.run(["bash", "-e", "-c", block], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, f"{where}:\n{block}\n{done.stdout}\n{done.stderr}"


def test_there_are_runnable_blocks_on_the_front_page_and_in_the_guide():
    pages = {where.split(":")[0] for where, _ in BLOCKS}
    assert "README.md" in pages and len(pages) >= 2, pages


def test_installed_tools_run_the_installed_program(installed, tmp_path):
    prefix, env = installed
    package = prefix / "lib" / "dendrite"
    found = subprocess.run([sys.executable, "-c", "from dendrite_tools.program import find_program; "
                            "print(find_program())"], env=dict(env, PYTHONPATH=str(package)), capture_output=True,
                           text=True, check=True, cwd=tmp_path)
    assert found.stdout.strip() == str(prefix / "bin" / "dendrite")
    # The first run of the README from the installed example, shortened.
    run = tmp_path / "run"
    run.mkdir()
    example = (prefix / "share" / "dendrite" / "examples" / "dendrite" / "input").read_bytes()
    (run / "input").write_bytes(example)
    shortened = subprocess.run(["dendrite", "--set", "tmax=40", "--set", "file_skip=20", "--set", "nx=60",
                                "--set", "ny=60", "--print-input"], cwd=run, env=env, capture_output=True,
                               check=True)
    (run / "input").write_bytes(shortened.stdout)
    subprocess.run(["dendrite"], cwd=run, env=env, capture_output=True, check=True)
    units = subprocess.run(["dendrite-units", "results", str(run), "--diffusivity", "3e-9", "--gibbs-thomson",
                            "2.4e-7", "--liquidus-slope", "-2.6", "--partition", "0.15", "--composition", "2",
                            "--undercooling", "4.565258", "--json"], env=env, capture_output=True, text=True)
    assert units.returncode == 0, units.stderr
    assert json.loads(units.stdout)["time_s"] > 0
