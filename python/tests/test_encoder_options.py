"""The whole encoder from Python: every option of the korvax tool's encode,
in NumPy's (rows, columns) order, gives the tool's bytes; any binary file
object reads and writes; small pictures encode at the default rate;
korvax.__version__ is the library's."""

import io
import subprocess

import numpy as np
import pytest

import korvax

from conftest import psnr

# A picture of 97 rows and 131 columns, and the PPM the tool reads.
_Y, _X = np.mgrid[0:97, 0:131]
_PICTURE = np.stack([(_X * 3 + _Y) % 256, (_X * _Y // 7) % 256, (_Y * 5 - _X) % 256], axis=-1).astype(np.uint8)


def _ppm(path, picture):
    rows, columns = picture.shape[:2]
    path.write_bytes(b"P6 %d %d 255\n" % (columns, rows) + picture.tobytes())


# Python's keywords and the tool's options that say the same.
OPTION_PAIRS = [
    ({"block": (8, 16)}, ["--block", "16x8"]),
    ({"block": 32, "precincts": [(64, 128), (32, 32)]}, ["--block", "32x32", "--precincts", "128x64,32x32"]),
    ({"tile": (16, 24), "tile_origin": (3, 2), "origin": (5, 7)},
     ["--tile", "24x16", "--tile-origin", "2,3", "--origin", "7,5"]),
    ({"mct": False, "guard_bits": 4}, ["--no-mct", "--guard-bits", "4"]),
    ({"sop": True, "eph": True, "tlm": True, "plt": True}, ["--sop", "--eph", "--tlm", "--plt"]),
    ({"styles": "bypass,segsym", "irreversible": True}, ["--styles", "bypass,segsym", "--irreversible"]),
    ({"styles": ["reset", "termall", "vcausal", "pterm"], "order": "RPCL"},
     ["--styles", "reset,termall,vcausal,pterm", "--order", "RPCL"]),
]


@pytest.mark.parametrize("keywords, options", OPTION_PAIRS, ids=lambda v: str(v))
def test_every_tool_option_gives_the_tools_bytes(tool, tmp_path, keywords, options):
    _ppm(tmp_path / "in.ppm", _PICTURE)
    for budget, tool_budget in (({"bpp": 2.0}, ["--bpp", "2"]), ({"lossless": True}, ["--lossless"])):
        if "irreversible" in keywords and "lossless" in budget:
            continue
        out = tmp_path / "tool.j2k"
        run = subprocess.run([tool, "encode", "-q", str(tmp_path / "in.ppm"), str(out), *options, *tool_budget],
                             capture_output=True, text=True)
        assert run.returncode == 0, run.stderr
        data = korvax.encode(_PICTURE, format="j2k", **keywords, **budget)
        assert data == out.read_bytes(), (keywords, budget)
        back = korvax.decode(data)
        if "lossless" in budget:
            np.testing.assert_array_equal(back, _PICTURE)
        else:  # a sanity check of a hard pattern at 2 bits per pixel
            assert psnr(back, _PICTURE) > 15


@pytest.mark.parametrize("keywords, words", [
    ({"block": (8, 12)}, "powers of two"),
    ({"block": (2048, 4)}, "block"),
    ({"precincts": []}, "precincts"),
    ({"styles": "fast"}, "unknown code-block style 'fast'"),
    ({"guard_bits": 8}, "guard_bits: guard bits 0 to 7"),
    ({"tile": (8, 8, 8)}, "tile is (rows, columns)"),
    ({"origin": 5}, "origin is (rows, columns)"),
])
def test_options_out_of_form_are_refused_naming_them(keywords, words):
    with pytest.raises(korvax.Error, match=words.replace("(", r"\(").replace(")", r"\)")):
        korvax.encode(_PICTURE, format="j2k", **keywords)


def test_binary_file_objects_read_and_write(tmp_path):
    sink = io.BytesIO()
    data = korvax.encode(_PICTURE, sink, format="jp2", lossless=True)
    assert sink.getvalue() == data
    np.testing.assert_array_equal(korvax.decode(io.BytesIO(data)), _PICTURE)
    assert korvax.info(io.BytesIO(data))["container"] == "jp2"
    # An open file: its name's extension picks the format.
    with open(tmp_path / "picture.j2k", "wb") as file:
        korvax.encode(_PICTURE, file, lossless=True)
    with open(tmp_path / "picture.j2k", "rb") as file:
        assert korvax.info(file)["container"] == "codestream"
        file.seek(0)
        np.testing.assert_array_equal(korvax.decode_components(file)[2], _PICTURE[..., 2])
    with pytest.raises(TypeError, match="binary mode"):
        korvax.decode(io.StringIO("text"))


@pytest.mark.parametrize("shape", [(1, 1), (4, 4, 3), (10, 12, 3), (32, 32, 3)])
def test_small_pictures_encode_at_the_default_rate(shape):
    picture = (np.arange(np.prod(shape)) * 37 % 256).astype(np.uint8).reshape(shape)
    for format in ("j2k", "jp2", "kvx"):
        back = korvax.decode(korvax.encode(picture, format=format))
        assert back.shape == picture.shape
    # A budget the caller sets is kept, and refused with the smallest size.
    with pytest.raises(korvax.Error, match="alone take"):
        korvax.encode(np.zeros((10, 12, 3), np.uint8), format="jp2", bpp=4)


def test_version_is_the_librarys(tool):
    run = subprocess.run([tool, "--version"], capture_output=True, text=True)
    assert run.stdout.split()[1] == korvax.__version__
    assert korvax.__version__[0].isdigit()


def test_encode_file_takes_file_objects_and_the_whole_encoder(tmp_path):
    _ppm(tmp_path / "in.ppm", _PICTURE)
    with open(tmp_path / "in.ppm", "rb") as file:
        data = korvax.encode_file(file, format="j2k", lossless=True, block=(16, 16), sop=True)
    assert data == korvax.encode(_PICTURE, format="j2k", lossless=True, block=16, sop=True)
    with pytest.raises(TypeError, match="encode\\(\\) takes arrays"):
        korvax.encode_file(_PICTURE)

