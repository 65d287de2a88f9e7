"""The shared conformance and interop codestreams decode in Python to what the
korvax tool decodes from them (its PGX files, one per component), and what
the tool refuses raises korvax.Error."""

import pathlib
import subprocess

import numpy as np
import pytest

import korvax
from conftest import shared_codestreams


def read_pgx(path):
    data = pathlib.Path(path).read_bytes()
    end = data.index(b"\n")
    fields = data[:end].decode().replace("+", " + ").replace("-", " - ").split()
    assert fields[0] == "PG"
    order, rest = fields[1], fields[2:]
    signed = rest[0] == "-"
    depth, width, height = (int(v) for v in (rest[1:] if rest[0] in "+-" else rest))
    size = 1 if depth <= 8 else 2
    kind = ("i" if signed else "u") + str(size)
    dtype = np.dtype(kind).newbyteorder(">" if order == "ML" else "<")
    samples = np.frombuffer(data, dtype, width * height, end + 1)
    return samples.reshape(height, width), depth, signed


def tool_decode(tool, path, folder, *options):
    """The tool's components of path, or None when it refuses the file (exit
    3) or the request for it (exit 1: a --reduce beyond its levels)."""
    out = folder / (path.stem + ".pgx")
    run = subprocess.run([tool, "decode", "-q", *options, str(path), str(out)], capture_output=True, text=True)
    if run.returncode == 3 or (run.returncode == 1 and options):
        return None
    assert run.returncode == 0, run.stderr
    planes = sorted(folder.glob(path.stem + "-*.pgx"), key=lambda p: int(p.stem.rsplit("-")[-1]))
    return [read_pgx(p) for p in planes]


def assert_planes_equal(planes, expected):
    assert len(planes) == len(expected)
    for plane, (reference, depth, signed) in zip(planes, expected):
        assert plane.shape == reference.shape
        assert plane.dtype.kind == ("i" if signed else "u")
        np.testing.assert_array_equal(plane, reference)


@pytest.mark.parametrize("path", shared_codestreams() or [None], ids=lambda p: p.name if p else "absent")
def test_decodes_equal_the_tools(shared_dir, tool, tmp_path, path):
    expected = tool_decode(tool, path, tmp_path)
    data = path.read_bytes()
    if expected is None:
        with pytest.raises(korvax.Error):
            korvax.decode_components(data)
        return
    planes = korvax.decode_components(data)
    assert_planes_equal(planes, expected)
    alike = len({(r.shape, d, s) for r, d, s in expected}) == 1
    if not alike:
        with pytest.raises(korvax.Error, match="decode_components"):
            korvax.decode(path)
        return
    image = korvax.decode(path)
    stacked = image if image.ndim == 2 else np.moveaxis(image, -1, 0)
    np.testing.assert_array_equal(stacked.reshape(len(planes), *planes[0].shape), np.stack(planes))


@pytest.mark.parametrize("path", shared_codestreams() or [None], ids=lambda p: p.name if p else "absent")
def test_reduced_and_windowed_decodes_equal_the_tools(shared_dir, tool, tmp_path, path):
    """reduce=1 and a window in the middle of the image (the tool's window is
    x, y, width, height), each against the tool with the same option."""
    whole = tool_decode(tool, path, tmp_path)
    if whole is None:
        pytest.skip(f"the tool refuses {path.name}")
    height, width = whole[0][0].shape
    x0, y0, x1, y1 = width // 4, height // 3, max(width // 4 + 1, 3 * width // 4), max(height // 3 + 1, height // 2)
    cases = [({"reduce": 1}, ["--reduce", "1"]),
             ({"region": np.s_[y0:y1, x0:x1]}, ["--region", f"{x0},{y0},{x1 - x0},{y1 - y0}"])]
    for options, tool_options in cases:
        folder = tmp_path / tool_options[0].strip("-")
        folder.mkdir()
        expected = tool_decode(tool, path, folder, *tool_options)
        if expected is None:
            with pytest.raises(korvax.Error):
                korvax.decode_components(path, **options)
            continue
        assert_planes_equal(korvax.decode_components(path, **options), expected)
