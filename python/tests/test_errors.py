"""What the module refuses: damaged and foreign files (korvax.Error with the
codec's reason, never a crash), files that cannot be read or written
(OSError), and arrays or settings the codec does not take."""

import errno

import numpy as np
import pytest

import korvax


@pytest.fixture(scope="module")
def coded():
    array = np.random.default_rng(3).integers(0, 256, (40, 56, 3), dtype=np.uint8)
    return array, korvax.encode(array, format="j2k", bpp=4)


def test_error_is_a_value_error_with_a_reason():
    with pytest.raises(korvax.Error) as caught:
        korvax.decode(b"GIF89a, not a codestream")
    assert isinstance(caught.value, ValueError)
    assert caught.value.reason == "not_jpeg2000"
    assert str(caught.value).startswith("not a JPEG 2000 file")
    assert korvax.Error.__module__ == "korvax"


@pytest.mark.filterwarnings("ignore::korvax.PartialDecodeWarning")
def test_every_truncation_is_refused_or_decoded(coded):
    array, data = coded
    for end in sorted({*range(0, 300), *range(300, len(data), 97)}):
        try:
            decoded = korvax.decode(data[:end])
        except korvax.Error as error:
            assert error.reason in ("not_jpeg2000", "damaged", "unsupported", "limit")
        else:
            assert decoded.shape == array.shape


@pytest.mark.filterwarnings("ignore::korvax.PartialDecodeWarning")
def test_damaged_bytes_never_crash_the_interpreter(coded):
    array, data = coded
    rng = np.random.default_rng(11)
    refused = 0
    for trial in range(400):
        damaged = bytearray(data)
        for position in rng.integers(0, min(len(data), 200 if trial % 2 else len(data)), 1 + trial % 4):
            damaged[position] = rng.integers(0, 256)
        try:
            korvax.decode(damaged)
        except korvax.Error:
            refused += 1
    assert refused > 0


def test_components_that_differ_are_refused_by_decode_with_a_hint():
    """A two-component codestream whose SIZ makes the second component
    signed: decode() cannot make one array of it, decode_components() can."""
    array = np.random.default_rng(5).integers(0, 256, (24, 32, 2), dtype=np.uint8)
    data = bytearray(korvax.encode(array, format="j2k", lossless=True))
    # SOC, SIZ marker, Lsiz, Rsiz, eight 32-bit sizes, Csiz: then Ssiz,
    # XRsiz, YRsiz of each component.
    second_ssiz = 2 + 2 + 2 + 2 + 32 + 2 + 3
    assert data[second_ssiz] == 7
    data[second_ssiz] = 0x87
    with pytest.raises(korvax.Error, match="decode_components"):
        korvax.decode(data)
    first, second = korvax.decode_components(data)
    assert (first.dtype, second.dtype) == (np.uint8, np.int16)
    np.testing.assert_array_equal(first, array[..., 0])
    np.testing.assert_array_equal(second, array[..., 1].astype(np.int16) - 128)


def test_file_failures_are_os_errors(tmp_path):
    with pytest.raises(FileNotFoundError):
        korvax.decode(tmp_path / "missing.j2k")
    with pytest.raises(IsADirectoryError):
        korvax.decode(str(tmp_path))
    with pytest.raises(OSError) as caught:
        korvax.encode(np.zeros((8, 8), np.uint8), tmp_path / "no" / "such" / "folder.j2k", lossless=True)
    assert caught.value.errno == errno.ENOENT
    (tmp_path / "empty.kvx").write_bytes(b"")
    with pytest.raises(korvax.Error, match="not a JPEG 2000 file"):
        korvax.decode(tmp_path / "empty.kvx")


@pytest.mark.parametrize("source", [42, None, 3.5, ["a.j2k"]], ids=repr)
def test_sources_that_are_neither_paths_nor_buffers(source):
    with pytest.raises(TypeError, match="expected a path, bytes"):
        korvax.decode(source)


def test_a_non_contiguous_buffer_is_refused():
    with pytest.raises(BufferError):
        korvax.decode(memoryview(bytes(100))[::2])


@pytest.mark.parametrize("array,match", [
    (np.zeros((8, 8), np.float32), "dtype float32"),
    (np.zeros((8, 8), np.int32), "dtype int32"),
    (np.zeros((8, 8), np.uint64), "dtype uint64"),
    (np.zeros((8, 8), bool), "dtype bool"),
    (np.zeros((0, 8), np.uint8), "empty"),
    (np.zeros((8, 0, 3), np.uint8), "empty"),
    (np.zeros((8, 8, 0), np.uint8), "1 to 4 components"),
    (np.zeros((8, 8, 5), np.uint8), "1 to 4 components"),
    (np.zeros((2, 8, 8, 3), np.uint8), "not 4-D"),
    (np.zeros(8, np.uint8), "not 1-D"),
    ([[1, 2], [3, 4]], "dtype int64"),
], ids=lambda v: getattr(v, "dtype", None) and f"{v.dtype}{v.shape}" or str(v))
def test_arrays_the_encoder_refuses(array, match):
    with pytest.raises(korvax.Error, match=match) as caught:
        korvax.encode(array, lossless=True)
    assert caught.value.reason == "invalid_argument"


@pytest.mark.parametrize("view", [
    lambda a: a[:, ::2], lambda a: a[::-1], lambda a: a.transpose(1, 0, 2), lambda a: np.asfortranarray(a),
    lambda a: a[..., ::-1], lambda a: a[3:30, 5:40, 1:],
], ids=["every-other-column", "flipped", "transposed", "fortran", "bgr", "crop"])
def test_non_contiguous_arrays_are_copied(view):
    array = view(np.random.default_rng(9).integers(0, 4096, (40, 60, 3), dtype=np.uint16))
    assert not array.flags.c_contiguous
    data = korvax.encode(array, lossless=True)
    assert data == korvax.encode(np.ascontiguousarray(array), lossless=True)
    np.testing.assert_array_equal(korvax.decode(data), array)


@pytest.mark.parametrize("options,match", [
    ({"rate": 75, "bpp": 1}, "exclude each other"),
    ({"lossless": True, "rate": 75}, "exclude each other"),
    ({"lossless": True, "bpp": 1, "layers": 2}, "one layer per bits-per-pixel value"),
    ({"lossless": True, "irreversible": True}, "reversible"),
    ({"bpp": [2, 1]}, "bpp: bits per pixel that do not fall"),
    ({"bpp": [0.5, 1], "layers": 3}, "layers: as many layers as targets"),
    ({"bpp": 0.0001}, "bpp: a target that gives bytes"),
    ({"rate": 0}, "rate: rates of 1 to"),
    ({"bpp": []}, "empty list"),
    ({"layers": 0, "lossless": True}, "layers: 1 to 100 layers"),
    ({"layers": 101, "lossless": True}, "layers: 1 to 100 layers"),
    ({"rate": list(range(10000, 10101))}, "at most 100 quality layers"),
    ({"levels": -1}, "levels: levels 0 to 32"),
    ({"levels": 33}, "levels: levels 0 to 32"),
    ({"levels": 1 << 40}, "levels: levels 0 to 32"),
    ({"tile": (0, 8)}, "a tile value must be 1 to"),
    ({"tile": 1 << 40}, "a tile value must be 1 to"),
    ({"tile": (1, 2, 3)}, "tile is"),
    ({"order": "XYZW"}, "unknown progression order"),
    ({"format": "png"}, "unknown format"),
    ({"bits": 0}, "bits must be"),
    ({"bits": 1 << 40}, "bits must be 1 to 16"),
    ({"bpp": 1e300}, "bpp: bits per pixel above 0"),
    ({"bpp": float("nan")}, "bpp: bits per pixel above 0"),
    ({"bpp": -1}, "bpp: bits per pixel above 0"),
    ({"rate": 1 << 40}, "rate: rates of 1 to"),
    ({"bits": 9}, "bits must be 1 to 8"),
    ({"psnr": 0}, "psnr: a PSNR above 0"),
    ({"psnr": float("nan")}, "psnr: a PSNR above 0"),
    ({"psnr": 40, "layers": 2}, "layers: one layer with a PSNR target"),
    ({"psnr": 40, "bpp": 1}, "exclude each other"),
], ids=lambda options: str(options)[:60])
def test_settings_the_encoder_refuses(options, match):
    with pytest.raises(korvax.Error, match=match):
        korvax.encode(np.zeros((16, 16), np.uint8), **options)


def test_a_path_without_a_known_extension_needs_a_format(tmp_path):
    with pytest.raises(korvax.Error, match="cannot tell the format"):
        korvax.encode(np.zeros((8, 8), np.uint8), tmp_path / "picture.png")
    assert not (tmp_path / "picture.png").exists()
    korvax.encode(np.zeros((8, 8), np.uint8), tmp_path / "picture.bin", format="jpc", lossless=True)
    assert (tmp_path / "picture.bin").read_bytes().startswith(b"\xff\x4f\xff\x51")


@pytest.mark.parametrize("options,match", [
    ({"reduce": -1}, "reduce must be"),
    ({"reduce": 33}, "reduce must be 0 to 32"),
    ({"reduce": 1 << 40}, "reduce must be 0 to 32"),
    ({"reduce": 1.0}, "reduce must be an integer"),
    ({"region": (0, 0, 0, 5)}, "empty"),
    ({"region": (4, 0, 2, 5)}, "empty"),
    ({"region": (-1, 0, 2, 5)}, "a region coordinate must be 0 to"),
    ({"region": (0, 0, 1 << 70, 5)}, "a region coordinate must be 0 to"),
    ({"region": (0, 0, 5)}, "region is \\(row0, col0, row1, col1\\)"),
    ({"region": 7}, "region is \\(row0, col0, row1, col1\\)"),
    ({"region": (0.5, 0, 4, 4)}, "a region coordinate must be an integer"),
    ({"layers": 0}, "layers must be"),
    ({"layers": 1 << 33}, "layers must be 1 to 65535"),
], ids=str)
def test_decode_options_are_checked(coded, options, match):
    with pytest.raises(korvax.Error, match=match):
        korvax.decode(coded[1], **options)
