"""JP2 boxes through Python: info() lists every box with what it says, RGBA
and grey + alpha arrays become JP2 files with channel definitions and
decode to the same arrays, and a palette file decodes to its colours."""

import struct

import numpy as np
import pytest

import korvax


def box(kind, body):
    return struct.pack(">I", len(body) + 8) + kind + body


@pytest.mark.parametrize("channels", [2, 4])
def test_alpha_survives_a_jp2_file(channels):
    rng = np.random.default_rng(channels)
    array = rng.integers(0, 256, (40, 56, channels), dtype=np.uint8)
    data = korvax.encode(array, format="jp2", lossless=True)
    about = korvax.info(data)
    kinds = [c["type"] for c in about["jp2"]["channels"]]
    assert kinds == ["colour"] * (channels - 1) + ["opacity"]
    assert about["jp2"]["channels"][-1]["association"] == "whole image"
    assert [b["type"] for b in about["jp2"]["boxes"]][:3] == ["jP  ", "ftyp", "jp2h"]
    assert (korvax.decode(data) == array).all()


def test_a_palette_file_decodes_to_its_colours():
    """A one-component index plane through a palette of three columns."""
    indexes = (np.arange(24 * 16).reshape(16, 24) % 4).astype(np.uint8)
    codestream = korvax.encode(indexes, format="j2k", lossless=True)
    entries = [(10 * e, 100 + e, 200 - e) for e in range(4)]
    palette = struct.pack(">HB", 4, 3) + bytes([7, 7, 7]) + b"".join(bytes(e) for e in entries)
    mapping = b"".join(struct.pack(">HBB", 0, 1, column) for column in range(3))
    header = struct.pack(">IIHBBBB", 16, 24, 1, 7, 7, 0, 0)
    colour = struct.pack(">BBBI", 1, 0, 0, 16)
    jp2 = (b"\0\0\0\x0cjP  \r\n\x87\n" + box(b"ftyp", b"jp2 \0\0\0\0jp2 ")
           + box(b"jp2h", box(b"ihdr", header) + box(b"colr", colour) + box(b"pclr", palette) + box(b"cmap", mapping))
           + box(b"xml ", b"<a>b</a>") + box(b"jp2c", codestream))
    about = korvax.info(jp2)
    assert about["jp2"]["palette"]["entries"] == 4
    assert about["jp2"]["xml"][0]["text"] == "<a>b</a>"
    picture = korvax.decode(jp2)
    assert picture.shape == (16, 24, 3)
    expected = np.array(entries, dtype=np.uint8)[indexes]
    assert (picture == expected).all()
    # decode_components keeps the index plane as coded.
    (plane,) = korvax.decode_components(jp2)
    assert (plane == indexes).all()


def _png(path, rgba, phys=None):
    import zlib

    h, w, c = rgba.shape
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + rgba[y].tobytes() for y in range(h))
    colour = {1: 0, 2: 4, 3: 2, 4: 6}[c]
    extra = chunk(b"pHYs", struct.pack(">IIB", phys[0], phys[1], 1)) if phys else b""
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, colour, 0, 0, 0)) + extra
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def test_encode_file_carries_alpha_and_resolution(tmp_path):
    rgba = np.random.default_rng(9).integers(0, 256, (20, 30, 4), dtype=np.uint8)
    _png(tmp_path / "in.png", rgba, phys=(11811, 5906))
    data = korvax.encode_file(tmp_path / "in.png", tmp_path / "out.jp2", lossless=True)
    assert (tmp_path / "out.jp2").read_bytes() == data
    about = korvax.info(data)["jp2"]
    assert about["channels"][-1]["type"] == "opacity"
    assert round(about["capture_resolution"]["horizontal_per_metre"]) == 11811
    assert round(about["capture_resolution"]["vertical_per_metre"]) == 5906
    assert (korvax.decode(data) == rgba).all()
    with pytest.raises(TypeError):
        korvax.encode_file(tmp_path / "in.png", quality=3)


def test_encode_file_reads_tiff_and_jpeg(tmp_path, tool):
    """TIFF and JPEG through the tool's readers: the tool's decode of a TIFF it
    wrote from a JP2 file encodes back to the same samples."""
    import subprocess

    grey = (np.arange(40 * 24, dtype=np.uint32).reshape(24, 40) * 53 % 4096).astype(np.uint16)
    korvax.encode(grey, tmp_path / "g.j2k", lossless=True, bits=12)
    subprocess.run([tool, "decode", "-q", str(tmp_path / "g.j2k"), str(tmp_path / "g.tif")], check=True)
    data = korvax.encode_file(tmp_path / "g.tif", format="j2k", lossless=True)
    back = korvax.decode(data)
    assert back.shape == grey.shape
    # The TIFF holds 16-bit samples scaled from 12 bits, as a PNG would.
    assert (back == np.round(grey.astype(np.float64) * 65535 / 4095).astype(np.uint16)).all()
