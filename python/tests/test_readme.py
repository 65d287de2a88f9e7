"""The README's Python example runs as it stands, on the file its tour
makes (frame.jp2, the demo frame's size), so that it cannot drift from the
module."""

import os
import re

import numpy as np
import pytest

import korvax

from conftest import PROJECT


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


def test_the_readmes_python_example_runs(tmp_path, monkeypatch):
    readme = PROJECT / "README.md"
    if not readme.is_file():
        pytest.skip(f"{readme} is absent (the module's tests run from the source tree)")
    blocks = python_blocks(readme.read_text())
    assert blocks, "the README shows no Python example"
    monkeypatch.chdir(tmp_path)
    y, x = np.mgrid[0:768, 0:1024]
    frame = np.stack([x % 256, y % 256, (x + y) % 256], axis=-1).astype(np.uint8)
    korvax.encode(frame, "frame.jp2", bpp=2)
    for block in blocks:
        namespace = {}
        exec(compile(block, str(readme), "exec"), namespace)
        # What the example says it gives.
        assert namespace["picture"].shape == (768, 1024, 3)
        assert namespace["picture"].dtype == np.uint8
        assert os.path.getsize("copy.j2k") > 0
        np.testing.assert_array_equal(korvax.decode("copy.j2k"), namespace["picture"])
