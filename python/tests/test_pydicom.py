"""korvax.pydicom: datasets made here with pydicom, their frames encoded into
encapsulated JPEG 2000 pixel data, written and read back as files, decode
through ds.pixel_array (korvax's handler) to the source: exact for lossless
frames, within the target for lossy ones, with the attributes that say so."""

import io

import numpy as np
import pytest

import korvax
from conftest import psnr

pydicom = pytest.importorskip("pydicom", reason="pydicom is not installed (Debian: python3-pydicom)")
import korvax.pydicom  # noqa: E402  (needs pydicom)
from pydicom.dataset import Dataset, FileMetaDataset  # noqa: E402
from pydicom.uid import JPEG2000, JPEG2000Lossless, SecondaryCaptureImageStorage, generate_uid  # noqa: E402


@pytest.fixture(autouse=True)
def handler():
    korvax.pydicom.enable()
    yield
    korvax.pydicom.disable()


def new_dataset(**attributes):
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = SecondaryCaptureImageStorage
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.SOPClassUID = SecondaryCaptureImageStorage
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.Modality = "OT"
    for name, value in attributes.items():
        setattr(ds, name, value)
    return ds


def written_and_read(ds):
    buffer = io.BytesIO()
    pydicom.dcmwrite(buffer, ds, write_like_original=False)
    buffer.seek(0)
    return pydicom.dcmread(buffer)


def frames(shape, dtype, low, high, seed=1):
    rng = np.random.default_rng(seed)
    field = np.linspace(low, high, int(np.prod(shape))).reshape(shape)
    noise = rng.integers(-(high - low) // 40, (high - low) // 40 + 1, shape)
    return np.clip(field + noise, low, high).astype(dtype)


LOSSLESS = [
    ("grey 8-bit", (64, 48), np.uint8, 0, 255, {}),
    ("grey 12-bit, 5 frames", (5, 40, 30), np.uint16, 0, 4095, {"BitsStored": 12}),
    ("signed 12-bit, 3 frames", (3, 33, 27), np.int16, -2048, 2047, {"BitsStored": 12}),
    ("signed 16-bit", (50, 41), np.int16, -32768, 32767, {}),
    ("unsigned 16-bit, 2 frames", (2, 20, 30), np.uint16, 0, 65535, {}),
    ("signed 8-bit", (30, 30), np.int8, -128, 127, {}),
    ("RGB 8-bit", (40, 50, 3), np.uint8, 0, 255, {}),
    ("RGB 8-bit, 4 frames", (4, 24, 32, 3), np.uint8, 0, 255, {}),
    ("RGB 10-bit", (20, 22, 3), np.uint16, 0, 1023, {"BitsStored": 10}),
    ("MONOCHROME1 kept", (16, 16), np.uint8, 0, 255, {"PhotometricInterpretation": "MONOCHROME1"}),
]


@pytest.mark.parametrize("name, shape, dtype, low, high, attributes", LOSSLESS, ids=[c[0] for c in LOSSLESS])
def test_lossless_frames_read_back_exact(name, shape, dtype, low, high, attributes):
    source = frames(shape, dtype, low, high)
    ds = korvax.pydicom.encode(new_dataset(**attributes), source)
    assert ds.file_meta.TransferSyntaxUID == JPEG2000Lossless
    back = written_and_read(ds)
    pixels = back.pixel_array
    assert pixels.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(pixels, source)
    colour = shape[-1] == 3
    count = shape[0] if len(shape) == (4 if colour else 3) else 1
    assert back.SamplesPerPixel == (3 if colour else 1)
    assert (back.Rows, back.Columns) == (shape[-3:-1] if colour else shape[-2:])
    assert back.get("NumberOfFrames", 1) == count
    assert back.BitsStored == attributes.get("BitsStored", 8 * np.dtype(dtype).itemsize)
    assert back.HighBit == back.BitsStored - 1
    assert back.BitsAllocated == (8 if back.BitsStored <= 8 else 16)
    assert back.PixelRepresentation == (np.dtype(dtype).kind == "i")
    assert back.PhotometricInterpretation == attributes.get("PhotometricInterpretation",
                                                            "YBR_RCT" if colour else "MONOCHROME2")
    assert back.LossyImageCompression == "00"
    assert "LossyImageCompressionRatio" not in back


def test_lossy_frames_say_so():
    source = frames((2, 96, 128, 3), np.uint8, 0, 255)
    ds = korvax.pydicom.encode(new_dataset(), source, lossless=False, bpp=2)
    assert ds.file_meta.TransferSyntaxUID == JPEG2000
    back = written_and_read(ds)
    assert back.PhotometricInterpretation == "YBR_ICT"
    assert back.LossyImageCompression == "01"
    assert back.LossyImageCompressionMethod == "ISO_15444_1"
    ratio = float(back.LossyImageCompressionRatio)
    assert 11 < ratio <= 12.5  # 24 bits per pixel coded in 2
    assert psnr(back.pixel_array, source) > 30
    # Compressed again with loss: a second ratio and method follow the first.
    again = korvax.pydicom.encode(back, back.pixel_array, lossless=False, psnr=35)
    assert list(again.LossyImageCompressionMethod) == ["ISO_15444_1", "ISO_15444_1"]
    assert len(again.LossyImageCompressionRatio) == 2
    # Lossless after loss stays marked lossy.
    assert korvax.pydicom.encode(again, again.pixel_array).LossyImageCompression == "01"


def test_lossy_grey_12_bit_frames_reach_their_quality():
    source = frames((3, 64, 64), np.uint16, 0, 4095)
    ds = written_and_read(korvax.pydicom.encode(new_dataset(BitsStored=12), source, lossless=False, psnr=50))
    assert ds.BitsStored == 12 and ds.PhotometricInterpretation == "MONOCHROME2"
    for got, want in zip(ds.pixel_array, source):
        assert psnr(got, want, 4095) >= 50


def test_frames_given_as_a_list_and_other_encoders_fragments():
    source = [frames((20, 30), np.uint16, 0, 4000, seed=k) for k in range(3)]
    ds = korvax.pydicom.encode(new_dataset(), source, bits=12)
    np.testing.assert_array_equal(written_and_read(ds).pixel_array, np.stack(source))
    # The same codestreams in several fragments each and no offset table.
    codestreams = [korvax.encode(f, format="j2k", lossless=True, bits=12) for f in source]
    ds.PixelData = pydicom.encaps.encapsulate(codestreams, fragments_per_frame=3, has_bot=False)
    np.testing.assert_array_equal(written_and_read(ds).pixel_array, np.stack(source))


def test_planar_configuration_does_not_matter():
    """JPEG 2000 pixel data is interleaved whatever PlanarConfiguration says
    (pydicom takes it as 0 for these transfer syntaxes)."""
    source = frames((20, 24, 3), np.uint8, 0, 255)
    ds = korvax.pydicom.encode(new_dataset(), source)
    ds.PlanarConfiguration = 1
    np.testing.assert_array_equal(written_and_read(ds).pixel_array, source)


def test_without_the_handler_pydicom_has_nothing_to_decode_with():
    ds = written_and_read(korvax.pydicom.encode(new_dataset(), frames((16, 16), np.uint8, 0, 255)))
    korvax.pydicom.disable()
    korvax.pydicom.disable()  # twice is harmless
    with pytest.raises(Exception):
        ds.pixel_array
    korvax.pydicom.enable()
    korvax.pydicom.enable()
    assert pydicom.config.pixel_data_handlers.count(korvax._pydicom_handler) == 1
    assert ds.pixel_array.shape == (16, 16)


@pytest.mark.parametrize("call", [
    lambda ds: korvax.pydicom.encode(ds, np.zeros((8, 8), np.float32)),
    lambda ds: korvax.pydicom.encode(ds, np.zeros((2, 8, 8, 4), np.uint8)),
    lambda ds: korvax.pydicom.encode(ds, [np.zeros((8, 8), np.uint8), np.zeros((8, 9), np.uint8)]),
    lambda ds: korvax.pydicom.encode(ds, []),
    lambda ds: korvax.pydicom.encode(ds, np.zeros((8, 8), np.uint8), lossless=False),
    lambda ds: korvax.pydicom.encode(ds, np.zeros((8, 8), np.uint8), bpp=1),
    lambda ds: korvax.pydicom.encode(ds, np.zeros((8, 8), np.uint8), irreversible=True),
    lambda ds: korvax.pydicom.encode(ds, np.full((8, 8), 300, np.uint16), bits=8),
], ids=["float", "4 samples", "shapes differ", "no frames", "lossy without target", "bpp lossless",
        "irreversible lossless", "samples beyond bits"])
def test_refusals(call):
    ds = new_dataset()
    with pytest.raises(korvax.Error):
        call(ds)


def test_damaged_pixel_data_raises():
    ds = korvax.pydicom.encode(new_dataset(), frames((2, 16, 16), np.uint8, 0, 255))
    ds.NumberOfFrames = 3
    with pytest.raises(korvax.Error):
        written_and_read(ds).pixel_array
