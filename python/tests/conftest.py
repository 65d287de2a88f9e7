"""Fixtures of the korvax module's tests: the korvax tool and the shared test
data, both optional (their tests skip with a message when they are absent),
and small images."""

import os
import pathlib
import shutil

import numpy as np
import pytest

PROJECT = pathlib.Path(__file__).resolve().parents[2]


def _shared_dir():
    return pathlib.Path(os.environ.get("KORVAX_SHARED_DIR", PROJECT.parent / "shared"))


@pytest.fixture(scope="session")
def shared_dir():
    folder = _shared_dir()
    if not (folder / "conformance").is_dir():
        pytest.skip(f"shared test data not found at {folder} (set KORVAX_SHARED_DIR)")
    return folder


@pytest.fixture(scope="session")
def tool():
    """The korvax command-line tool: $KORVAX_TOOL, else build/release/tools/korvax/korvax."""
    path = os.environ.get("KORVAX_TOOL") or PROJECT / "build" / "release" / "tools" / "korvax" / "korvax"
    path = shutil.which(str(path))
    if path is None:
        pytest.skip("the korvax tool is not built (build/release/tools/korvax/korvax, or set KORVAX_TOOL)")
    return path


def shared_codestreams():
    """Every codestream of the shared conformance and interop folders."""
    folder = _shared_dir()
    names = ("conformance", "conformance-b", "interop", "interop-c")
    return sorted(path for name in names for path in (folder / name).glob("*.j2k"))


@pytest.fixture
def photo():
    """A 3-component 8-bit image with edges, gradients and noise."""
    y, x = np.mgrid[0:120, 0:160]
    noise = np.random.default_rng(7).integers(0, 24, y.shape)
    return np.stack([(x + y) % 256, (x * 3) % 256, (y * 2 + noise) % 256], axis=-1).astype(np.uint8)


def psnr(a, b, peak=255.0):
    error = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if error == 0 else 10 * np.log10(peak * peak / error)
