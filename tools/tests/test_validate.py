"""tools/validate --quick: the planar front and the conservation of the solute, with the page's assertions."""

import re
import subprocess
import sys
from pathlib import Path

TOOLS = Path(__file__).resolve().parents[1]


def test_quick_validation_holds_and_writes_its_page(tmp_path):
    page = tmp_path / "validation.md"
    done = subprocess.run([sys.executable, str(TOOLS / "validate"), "--quick", "-o", str(page), "--runs",
                           str(tmp_path / "runs")], capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.endswith(f"validate: {page}: 3 of 3 checks hold\n")
    text = page.read_text()
    rows = dict((model, (float(p), float(solid))) for model, p, solid in re.findall(
        r"^\| 0\.4 \| 0\.008 \| (\S+) \| ([0-9.]+) \| [^|]+ \| ([0-9.]+) \|", text, re.M))
    p = 0.256934  # Omega = 0.55
    assert abs(rows["anti-trapping"][0] / p - 1) < 0.01
    assert abs(rows["anti-trapping"][1] - 1) < 0.005
    assert rows["specified"][1] > 1.02  # the trapping the current removes
    assert (tmp_path / "validation-planar.png").stat().st_size > 0
