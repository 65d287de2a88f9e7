"""Arrays through encode and decode: lossless coding gives the array back
exactly for every dtype, component count, size and coding choice; lossy
coding meets its byte target with a sound quality; files take the format of
their extension."""

import subprocess

import numpy as np
import pytest

import korvax
from conftest import psnr

DTYPES = [np.uint8, np.int8, np.uint16, np.int16]
# What decode returns for each: the narrowest of uint8, uint16, int16.
DECODED_DTYPES = {np.uint8: np.uint8, np.int8: np.int16, np.uint16: np.uint16, np.int16: np.int16}


def random_array(shape, dtype, bits=None, seed=0):
    info = np.iinfo(dtype)
    low, high = info.min, info.max
    if bits is not None:
        low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if info.min < 0 else (0, (1 << bits) - 1)
    return np.random.default_rng(seed).integers(low, high, shape, dtype=dtype, endpoint=True)


@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("components", [1, 2, 3, 4])
def test_lossless_round_trip_of_random_samples(dtype, components):
    shape = (37, 53) if components == 1 else (37, 53, components)
    array = random_array(shape, dtype, seed=components)
    decoded = korvax.decode(korvax.encode(array, lossless=True))
    assert decoded.dtype == DECODED_DTYPES[dtype]
    assert decoded.shape == shape
    np.testing.assert_array_equal(decoded, array)


@pytest.mark.parametrize("bits", [12, 16])
def test_lossless_noise_fills_whole_code_blocks(bits):
    """16-bit noise gives 64 x 64 code-blocks of more than 8 kB each."""
    array = random_array((256, 320, 3), np.uint16, bits=bits, seed=bits)
    data = korvax.encode(array, lossless=True)
    assert len(data) > array.nbytes * bits // 16
    np.testing.assert_array_equal(korvax.decode(data), array)


@pytest.mark.parametrize("dtype,bits", [(np.uint8, 1), (np.uint8, 5), (np.uint16, 9), (np.uint16, 12),
                                        (np.int16, 10), (np.int8, 3)])
def test_fewer_bits_than_the_dtype_are_kept(dtype, bits):
    array = random_array((30, 41, 3), dtype, bits=bits, seed=bits)
    decoded = korvax.decode(korvax.encode(array, lossless=True, bits=bits))
    np.testing.assert_array_equal(decoded, array)
    too_wide = array.copy()
    too_wide[3, 4, 1] = (1 << (bits - 1)) if np.iinfo(dtype).min < 0 else (1 << bits)
    with pytest.raises(korvax.Error, match=f"does not fit {bits} bits"):
        korvax.encode(too_wide, lossless=True, bits=bits)


@pytest.mark.parametrize("shape", [(1, 1), (1, 200), (200, 1), (3, 5), (64, 64), (65, 129, 3)])
def test_lossless_at_awkward_sizes(shape):
    array = random_array(shape, np.uint8, seed=sum(shape))
    np.testing.assert_array_equal(korvax.decode(korvax.encode(array, lossless=True)), array)


@pytest.mark.parametrize("options", [
    {"levels": 0}, {"levels": 1}, {"levels": 8}, {"levels": 15}, {"levels": 20},
    {"order": "RLCP"}, {"order": "RPCL"}, {"order": "PCRL"}, {"order": "cprl"},
    {"tile": 64}, {"tile": (70, 50), "order": "RPCL"}, {"tile": (1000, 17)},
    {"layers": 3}, {"layers": 2, "tile": 48, "order": "PCRL"},
], ids=str)
def test_lossless_with_coding_choices(photo, options):
    np.testing.assert_array_equal(korvax.decode(korvax.encode(photo, lossless=True, **options)), photo)


@pytest.mark.parametrize("options,least_db", [
    ({"bpp": 1}, 30), ({"rate": 150}, 33), ({"bpp": 2, "irreversible": True}, 33),
    ({"bpp": [0.5, 1, 2]}, 33), ({"bpp": 2, "layers": 4, "order": "RLCP"}, 33),
    ({"bpp": 2, "tile": 80, "irreversible": True}, 32),
], ids=str)
def test_lossy_targets_are_met_from_below(photo, options, least_db):
    data = korvax.encode(photo, **options)
    pixels = photo.shape[0] * photo.shape[1]
    target = options.get("rate", 0) * pixels // 600 or int(np.max(options.get("bpp", 0)) * pixels / 8)
    assert 0.9 * target <= len(data) <= target
    assert psnr(photo, korvax.decode(data)) >= least_db


def test_the_default_target_is_the_tools_rate_75(photo):
    assert korvax.encode(photo) == korvax.encode(photo, rate=75)


@pytest.mark.parametrize("rate", [75, 300])
def test_rate_encodes_a_frame_as_the_tool_does(tmp_path, tool, rate):
    """The tool's encode goes through KORVAX_WRITE: the same frame at the same
    rate gives the same bytes."""
    y, x = np.mgrid[0:480, 0:640]
    frame = np.stack([x % 256, (x + 2 * y) % 256, (x * y) % 251], axis=-1).astype(np.uint8)
    ppm = tmp_path / "frame.ppm"
    ppm.write_bytes(b"P6 640 480 255\n" + frame.tobytes())
    subprocess.run([tool, "encode", "-q", str(ppm), str(tmp_path / "frame.kvx"), "--rate", str(rate)], check=True)
    ours, tools = korvax.encode(frame, rate=rate), (tmp_path / "frame.kvx").read_bytes()
    # A boolean, not the bytes: pytest's diff of two large byte strings takes minutes.
    same = ours == tools
    assert same, f"{len(ours)} bytes against the tool's {len(tools)}"


def test_lossless_encodes_a_frame_as_the_tool_does(tmp_path, tool):
    """A lossless camera frame is the C interface's file with room for every
    pass, from Python as from the tool (the library chooses the coder)."""
    y, x = np.mgrid[0:480, 0:640]
    frame = np.stack([x % 256, (x + 2 * y) % 256, (x * y) % 251], axis=-1).astype(np.uint8)
    ppm = tmp_path / "frame.ppm"
    ppm.write_bytes(b"P6 640 480 255\n" + frame.tobytes())
    subprocess.run([tool, "encode", "-q", str(ppm), str(tmp_path / "frame.kvx"), "--lossless"], check=True)
    ours, tools = korvax.encode(frame, lossless=True), (tmp_path / "frame.kvx").read_bytes()
    same = ours == tools
    assert same, f"{len(ours)} bytes against the tool's {len(tools)}"
    np.testing.assert_array_equal(korvax.decode(ours), frame)


@pytest.mark.parametrize("name,tool_options,options", [
    ("a.j2k", ["--bpp", "1"], {"bpp": 1}),
    ("a.j2k", ["--rate", "150"], {"rate": 150}),
    ("a.jp2", ["--rate", "300", "--irreversible"], {"rate": 300, "irreversible": True}),
    ("a.j2k", ["--psnr", "36"], {"psnr": 36}),
    ("a.jp2", ["--bpp", "2", "--irreversible"], {"bpp": 2, "irreversible": True}),
    ("a.kvx", ["--bpp", "0.5,1,2", "--order", "RPCL", "--tile", "64x48"],
     {"bpp": [0.5, 1, 2], "order": "RPCL", "tile": (48, 64)}),
    ("a.j2c", ["--lossless", "--levels", "2", "--order", "PCRL"], {"lossless": True, "levels": 2, "order": "PCRL"}),
    ("a.kvx", ["--psnr", "40", "--irreversible", "--levels", "4"], {"psnr": 40, "irreversible": True, "levels": 4}),
], ids=lambda v: " ".join(v) if isinstance(v, list) else None)
def test_encodes_as_the_tool_does_with_the_same_options(tmp_path, tool, photo, name, tool_options, options):
    ppm = tmp_path / "photo.ppm"
    ppm.write_bytes(b"P6 160 120 255\n" + photo.tobytes())
    subprocess.run([tool, "encode", "-q", str(ppm), str(tmp_path / name), *tool_options], check=True)
    assert korvax.encode(photo, tmp_path / ("python-" + name), **options) == (tmp_path / name).read_bytes()


@pytest.mark.parametrize("target", [30, 36, 42])
def test_psnr_gives_the_smallest_file_that_reaches_it(photo, target):
    data = korvax.encode(photo, psnr=target)
    assert psnr(photo, korvax.decode(data)) >= target
    smaller = korvax.encode(photo, bpp=8 * len(data) * 0.97 / (photo.shape[0] * photo.shape[1]))
    assert psnr(photo, korvax.decode(smaller)) < target


def test_more_bytes_give_a_better_decode(photo):
    errors = [psnr(photo, korvax.decode(korvax.encode(photo, bpp=b))) for b in (0.5, 1, 2, 4)]
    assert errors == sorted(errors)


SIGNATURES = {"kvx": bytes([0xFF ^ 0x6B, 0x4F ^ 0x6B]), "codestream": b"\xff\x4f\xff\x51",
              "jp2": b"\x00\x00\x00\x0cjP  \r\n\x87\n"}


@pytest.mark.parametrize("name,kind", [("a.kvx", "kvx"), ("a.j2k", "codestream"), ("a.J2C", "codestream"),
                                       ("a.jpc", "codestream"), ("a.jp2", "jp2")])
def test_the_extension_picks_the_format(tmp_path, photo, name, kind):
    path = tmp_path / name
    data = korvax.encode(photo, path, lossless=True)
    assert path.read_bytes() == data
    assert data.startswith(SIGNATURES[kind])
    np.testing.assert_array_equal(korvax.decode(path), photo)
    np.testing.assert_array_equal(korvax.decode(str(path)), photo)


def test_format_overrides_the_extension_and_defaults_to_kvx(tmp_path, photo):
    assert korvax.encode(photo, lossless=True).startswith(SIGNATURES["kvx"])
    plain = korvax.encode(photo, tmp_path / "x.kvx", lossless=True, format="j2k")
    assert plain.startswith(SIGNATURES["codestream"])
    scrambled = korvax.encode(photo, lossless=True)
    assert bytes(b ^ 0x6B for b in scrambled) == plain


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda d: np.frombuffer(d, np.uint8)],
                         ids=["bytes", "bytearray", "memoryview", "ndarray"])
def test_any_buffer_is_a_source(photo, wrap):
    data = korvax.encode(photo, lossless=True)
    np.testing.assert_array_equal(korvax.decode(wrap(data)), photo)


def test_components_one_by_one(photo):
    planes = korvax.decode_components(korvax.encode(photo, lossless=True))
    assert len(planes) == 3
    for c, plane in enumerate(planes):
        assert plane.dtype == np.uint8
        np.testing.assert_array_equal(plane, photo[..., c])
