"""korvax.info gives the dict of `korvax info --json` for the same file:
for own files of every kind, damaged ones, and the shared codestreams."""

import json
import subprocess

import numpy as np
import pytest

import korvax
from conftest import shared_codestreams


def tool_info(tool, path):
    run = subprocess.run([tool, "info", "--json", str(path)], capture_output=True, text=True)
    assert run.returncode in (0, 3), run.stderr
    return json.loads(run.stdout)


@pytest.fixture(scope="module")
def own_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("info")
    rng = np.random.default_rng(8)
    photo = rng.integers(0, 4096, (60, 90, 3), dtype=np.uint16)
    paths = []
    for name, options in [("plain.j2k", {"lossless": True, "bits": 12}),
                          ("layers.kvx", {"bpp": [2, 4, 8], "order": "RPCL", "tile": 45, "bits": 12}),
                          ("grey.j2c", {"lossless": True, "levels": 2})]:
        array = photo[..., 0] if name.startswith("grey") else photo
        korvax.encode(array, folder / name, **options)
        paths.append(folder / name)
    whole = (folder / "plain.j2k").read_bytes()
    (folder / "cut.j2k").write_bytes(whole[: len(whole) // 2])
    paths.append(folder / "cut.j2k")
    return paths


def test_info_equals_the_tools_json_for_own_files(tool, own_files):
    for path in own_files:
        assert korvax.info(path) == tool_info(tool, path), path.name
        assert korvax.info(str(path)) == tool_info(tool, str(path))


def test_info_of_bytes_has_no_file_name(own_files):
    path = own_files[1]
    described = korvax.info(path.read_bytes())
    assert "file" not in described
    assert described == {k: v for k, v in korvax.info(path).items() if k != "file"}
    assert (described["container"], described["width"], described["height"]) == ("scrambled", 90, 60)
    assert described["coding"]["layers"] == 3 and described["coding"]["progression"] == "RPCL"
    assert [c["precision"] for c in described["components"]] == [12, 12, 12]


def test_damaged_files_are_described_and_foreign_ones_refused(own_files):
    cut = korvax.info(own_files[-1])
    assert cut["complete"] is False and "damage" in cut
    with pytest.raises(korvax.Error) as caught:
        korvax.info(b"plain text")
    assert caught.value.reason == "not_jpeg2000"


@pytest.mark.parametrize("path", shared_codestreams() or [None], ids=lambda p: p.name if p else "absent")
def test_info_equals_the_tools_json_for_shared_files(shared_dir, tool, path):
    assert korvax.info(path) == tool_info(tool, path)
