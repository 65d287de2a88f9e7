"""The Python examples of docs/python-at-scale.md and of the section on it
in docs/python.md run as they are, each as a script of its own in an empty
folder, and finish without an error."""

import pathlib
import re
import subprocess
import sys

import pytest

PROJECT = pathlib.Path(__file__).resolve().parents[2]
PAGE = PROJECT / "docs" / "python-at-scale.md"
OVERVIEW = PROJECT / "docs" / "python.md"


def examples():
    if not PAGE.is_file():
        return []
    text = PAGE.read_text()
    if OVERVIEW.is_file():
        section = OVERVIEW.read_text().partition("## At scale")[2]
        text += section.split("\n## ", 1)[0]
    return re.findall(r"```python\n(.*?)```", text, flags=re.S)


def test_the_page_has_its_examples():
    if not PAGE.is_file():
        pytest.skip(f"{PAGE} is not beside the tests (an installed copy of them)")
    assert len(examples()) >= 6


@pytest.mark.parametrize("code", examples() or [None], ids=lambda c: c.split("\n")[0][:40] if c else "absent")
def test_example_runs(code, tmp_path):
    if code is None:
        pytest.skip(f"no examples: {PAGE} is absent")
    for module in re.findall(r"^(?:import|from) (\w+)", code, flags=re.M):
        pytest.importorskip(module, reason=f"the example needs {module}")
    script = tmp_path / "example.py"
    script.write_text(code)
    run = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                         stdin=subprocess.DEVNULL)
    assert run.returncode == 0, run.stderr[-3000:]
