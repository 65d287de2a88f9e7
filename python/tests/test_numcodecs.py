"""korvax.numcodecs.JPEG2000: a numcodecs codec and zarr compressor. Lossless
chunks of uint8, uint16 and int16, 2-D and 3-D, come back exact through zarr;
lossy ones within their budget and quality; the configuration round-trips
through JSON; the registry (and, when installed, the entry point) finds it."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import korvax
from conftest import psnr

numcodecs = pytest.importorskip("numcodecs", reason="numcodecs is not installed (Debian: python3-numcodecs)")
from korvax.numcodecs import JPEG2000  # noqa: E402  (needs numcodecs)


def samples(shape, dtype, seed=0):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(seed)
    # Full-range noise over a smooth field: the extremes are reached.
    field = np.linspace(info.min, info.max, shape[0] * shape[1]).reshape(shape[:2])
    if len(shape) == 3:
        field = np.repeat(field[:, :, None], shape[2], axis=2)
    spread = (int(info.max) - int(info.min)) >> 5
    noise = rng.integers(-spread, spread + 1, shape)
    return np.clip(field + noise, info.min, info.max).astype(dtype)


CHUNKS = [((64, 48), np.uint8), ((33, 70), np.uint16), ((40, 40), np.int16), ((32, 24, 3), np.uint8),
          ((30, 20, 3), np.uint16), ((20, 30, 4), np.int16), ((16, 16, 1), np.uint16), ((1, 1), np.int16)]


@pytest.mark.parametrize("shape, dtype", CHUNKS, ids=lambda v: str(v))
def test_lossless_chunks_come_back_exact(shape, dtype):
    codec = JPEG2000()
    chunk = samples(shape, dtype)
    encoded = codec.encode(chunk)
    assert korvax.info(encoded)["container"] == "codestream"
    decoded = codec.decode(encoded)
    assert decoded.dtype == chunk.dtype
    np.testing.assert_array_equal(decoded.reshape(shape), chunk)
    out = np.empty(shape, dtype)
    codec.decode(encoded, out=out)
    np.testing.assert_array_equal(out, chunk)


def test_lossy_chunks_meet_their_budget():
    chunk = samples((128, 128, 3), np.uint8)
    codec = JPEG2000(bpp=2, irreversible=True)
    assert not codec.lossless
    encoded = codec.encode(chunk)
    assert len(encoded) <= 2 * 128 * 128 / 8
    assert psnr(codec.decode(encoded), chunk) > 25
    quality = JPEG2000(psnr=40).encode(chunk)
    assert psnr(korvax.decode(quality), chunk) >= 40


def test_chunks_of_other_kinds_are_refused():
    codec = JPEG2000()
    for chunk in [np.zeros(100, np.uint8), np.zeros((4, 4, 4, 4), np.uint8), np.zeros((8, 8), np.float32),
                  np.zeros((8, 8), np.int32), np.zeros((8, 8, 5), np.uint8), np.asfortranarray(np.zeros((8, 9)))]:
        with pytest.raises(korvax.Error):
            codec.encode(chunk)
    with pytest.raises(korvax.Error):
        JPEG2000(lossless=False)


def test_big_endian_chunks_are_coded_by_value():
    chunk = samples((20, 30), np.uint16).astype(">u2")
    np.testing.assert_array_equal(JPEG2000().decode(JPEG2000().encode(chunk)), chunk)


@pytest.mark.parametrize("codec", [JPEG2000(), JPEG2000(bpp=[0.5, 2], levels=3, order="RPCL", tile=(16, 32)),
                                   JPEG2000(psnr=45.5, irreversible=True, layers=None)], ids=repr)
def test_configuration_round_trips(codec):
    config = codec.get_config()
    assert config["id"] == "korvax_jpeg2000"
    through_json = json.loads(json.dumps(config))
    again = numcodecs.get_codec(through_json)
    assert isinstance(again, JPEG2000)
    assert again.get_config() == through_json
    assert again == codec
    chunk = samples((64, 64), np.uint8)
    assert again.encode(chunk) == codec.encode(chunk)


zarr = pytest.importorskip("zarr", reason="zarr is not installed (Debian: python3-zarr)")


@pytest.mark.parametrize("shape, chunks, dtype", [((300, 200), (128, 96), np.uint16),
                                                  ((100, 90, 3), (64, 64, 3), np.uint8),
                                                  ((70, 50, 2), (32, 32, 2), np.int16)])
def test_zarr_arrays_round_trip(tmp_path, shape, chunks, dtype):
    source = samples(shape, dtype, seed=4)
    path = str(tmp_path / "array.zarr")
    z = zarr.open(path, mode="w", shape=shape, chunks=chunks, dtype=dtype, compressor=JPEG2000())
    z[:] = source
    again = zarr.open(path, mode="r")
    assert again.compressor == JPEG2000()
    np.testing.assert_array_equal(again[:], source)
    np.testing.assert_array_equal(again[10:40, 5:60], source[10:40, 5:60])
    # Every stored chunk is a codestream of one chunk.
    names = [name for name in os.listdir(path) if name[0] != "."]
    assert len(names) == again.nchunks
    for name in names:
        description = korvax.info(os.path.join(path, name))
        assert (description["height"], description["width"]) == chunks[:2]
        assert len(description["components"]) == (chunks[2] if len(chunks) == 3 else 1)


def test_zarr_arrays_of_lossy_chunks(tmp_path):
    source = samples((256, 256), np.uint8, seed=9)
    z = zarr.open(str(tmp_path / "lossy.zarr"), mode="w", shape=source.shape, chunks=(128, 128), dtype=np.uint8,
                  compressor=JPEG2000(bpp=1, irreversible=True))
    z[:] = source
    assert psnr(zarr.open(str(tmp_path / "lossy.zarr"), mode="r")[:], source) > 25


def installed_with_metadata():
    from importlib import metadata

    try:
        metadata.distribution("korvax")
    except metadata.PackageNotFoundError:
        return False
    return True


@pytest.mark.skipif(not installed_with_metadata(),
                    reason="korvax is imported from a build folder, not installed: no entry points to find")
def test_the_entry_point_finds_the_codec_without_an_import_of_korvax(tmp_path):
    source = samples((50, 60, 3), np.uint8)
    path = str(tmp_path / "entry.zarr")
    z = zarr.open(path, mode="w", shape=source.shape, chunks=(32, 32, 3), dtype=np.uint8, compressor=JPEG2000())
    z[:] = source
    np.save(tmp_path / "source.npy", source)
    script = textwrap.dedent(f"""
        import sys, numpy, zarr, numcodecs
        assert "korvax" not in sys.modules
        array = zarr.open({path!r}, mode="r")[:]
        assert "korvax.numcodecs" in sys.modules
        assert (array == numpy.load({str(tmp_path / "source.npy")!r})).all()
        print("read through the entry point")
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         cwd=str(tmp_path))
    assert run.returncode == 0, run.stderr
    assert "read through the entry point" in run.stdout
