"""DICOM pixel data in JPEG 2000 through pydicom (2.3): a pixel data handler
for the transfer syntaxes 1.2.840.10008.1.2.4.90 (lossless only) and .91
(lossless or lossy), and an encoder of arrays into a dataset's encapsulated
pixel data. To read such files with ``ds.pixel_array``, two lines:

    import korvax.pydicom
    korvax.pydicom.enable()

and to write them:

    korvax.pydicom.encode(ds, frames)                      # lossless, .90
    korvax.pydicom.encode(ds, frames, lossless=False, bpp=2)  # lossy, .91
"""

from __future__ import annotations

import numpy as np
import pydicom
import pydicom.config
from pydicom.encaps import encapsulate
from pydicom.uid import JPEG2000, JPEG2000Lossless

from . import _korvax, _pydicom_handler
from . import encode as _encode
from . import info as _info

__all__ = ["enable", "disable", "encode", "TRANSFER_SYNTAXES"]

TRANSFER_SYNTAXES = (JPEG2000Lossless, JPEG2000)
_DTYPES = (np.dtype(np.uint8), np.dtype(np.int8), np.dtype(np.uint16), np.dtype(np.int16))
# The colour transform a codestream names (korvax.info) and the photometric
# interpretation that says so.
_COLOUR = {"RCT": "YBR_RCT", "ICT": "YBR_ICT"}
_LOSSY_METHOD = "ISO_15444_1"


def _refuse(text):
    error = _korvax.Error(text)
    error.reason = "invalid_argument"
    return error


def enable():
    """Puts korvax's pixel data handler first in pydicom's list, so that
    ds.pixel_array decodes JPEG 2000 pixel data with korvax. Calling it
    again changes nothing."""
    handlers = pydicom.config.pixel_data_handlers
    if _pydicom_handler not in handlers:
        handlers.insert(0, _pydicom_handler)


def disable():
    """Takes korvax's pixel data handler out of pydicom's list again."""
    handlers = pydicom.config.pixel_data_handlers
    while _pydicom_handler in handlers:
        handlers.remove(_pydicom_handler)


def _frames_of(frames, ds):
    """The frames as a list of 2-D (grey) or 3-D (rows, columns, 3) arrays.

    An array of 4 dimensions is (frames, rows, columns, samples); of 3, one
    colour frame when its last axis is 3 (unless the dataset says it has
    one sample per pixel), else (frames, rows, columns) of grey; of 2, one
    grey frame. A list holds the frames one by one."""
    if isinstance(frames, (list, tuple)):
        listed = [np.asarray(f) for f in frames]
    else:
        array = np.asarray(frames)
        if array.ndim == 4:
            listed = list(array)
        elif array.ndim == 3 and array.shape[-1] == 3 and ds.get("SamplesPerPixel", 3) == 3:
            listed = [array]
        elif array.ndim == 3:
            listed = list(array)
        elif array.ndim == 2:
            listed = [array]
        else:
            raise _refuse(f"frames must be 2-D to 4-D arrays, not {array.ndim}-D")
    if not listed:
        raise _refuse("no frames to encode")
    first = listed[0]
    for frame in listed:
        if frame.shape != first.shape or frame.dtype != first.dtype:
            raise _refuse(f"the frames differ in shape or type ({first.shape} {first.dtype}, "
                          f"{frame.shape} {frame.dtype})")
    if first.ndim not in (2, 3) or (first.ndim == 3 and first.shape[2] not in (1, 3)):
        raise _refuse(f"a frame is (rows, columns) or (rows, columns, 3), not {first.shape}")
    if first.dtype.newbyteorder("=") not in _DTYPES:
        raise _refuse(f"frames of uint8, int8, uint16 or int16 samples, not {first.dtype}")
    if first.ndim == 3 and first.shape[2] == 1:
        listed = [f[:, :, 0] for f in listed]
    return [np.ascontiguousarray(f, dtype=f.dtype.newbyteorder("=")) for f in listed]


def _bits_for(ds, dtype, options):
    """Bits stored: bits= from the options, else the dataset's BitsStored
    where it fits the samples' type, else the type's width."""
    width = 8 * dtype.itemsize
    bits = options.pop("bits", None)
    if bits is None:
        stored = ds.get("BitsStored")
        bits = int(stored) if stored is not None and 1 <= int(stored) <= width else width
    return int(bits)


def _photometric(ds, samples, codestream):
    if samples == 1:
        kept = ds.get("PhotometricInterpretation")
        return kept if kept in ("MONOCHROME1", "MONOCHROME2") else "MONOCHROME2"
    transform = _info(codestream)["coding"]["component_transform"]
    return _COLOUR.get(transform.split()[0], "RGB")


def _append(ds, keyword, value):
    """Adds value to a multi-valued attribute (one value per lossy step)."""
    if keyword in ds:
        old = ds.data_element(keyword).value
        values = list(old) if isinstance(old, (list, pydicom.multival.MultiValue)) else [old]
        setattr(ds, keyword, values + [value])
    else:
        setattr(ds, keyword, value)


def encode(ds, frames, lossless=True, **encode_options):
    """Encodes frames into ds's pixel data as JPEG 2000 codestreams, one per
    frame, encapsulated, and sets the attributes that describe them.

    ds              a pydicom Dataset, changed in place (and returned).
    frames          one frame, an array of frames or a list of them (see
                    below): (rows, columns) grey or (rows, columns, 3) RGB
                    samples of uint8, int8, uint16 or int16, signed types
                    giving signed pixel data.
    lossless        True: transfer syntax 1.2.840.10008.1.2.4.90, every
                    frame exact. False: .91 with a target in the encode
                    options (bpp, psnr or rate; irreversible=True, the 9/7
                    wavelet, unless the options say otherwise).
    encode_options  korvax.encode's options (bpp, psnr, rate, layers, tile,
                    levels, order, irreversible, bits). bits defaults to the
                    dataset's BitsStored where that fits the samples' type.

    An array of 4 dimensions is (frames, rows, columns, samples); one of 3
    dimensions is one colour frame when its last axis is 3 (unless ds has
    SamplesPerPixel 1), else (frames, rows, columns). Sets Rows, Columns,
    SamplesPerPixel, PhotometricInterpretation (MONOCHROME2, or MONOCHROME1
    when ds has it; YBR_RCT or YBR_ICT for colour through the reversible or
    irreversible component transform), PlanarConfiguration, BitsAllocated,
    BitsStored, HighBit, PixelRepresentation, NumberOfFrames (for more than
    one frame, or when ds has it), the transfer syntax in file_meta, and
    LossyImageCompression with, for lossy frames, its ratio and method
    (ISO_15444_1), appended to earlier ones.
    """
    options = dict(encode_options)
    for name in ("path", "format", "lossless"):
        if name in options:
            raise _refuse(f"{name}= is not an option of korvax.pydicom.encode")
    listed = _frames_of(frames, ds)
    first = listed[0]
    bits = _bits_for(ds, first.dtype, options)
    if lossless:
        if any(options.get(name) is not None for name in ("bpp", "psnr", "rate")):
            raise _refuse("bpp, psnr and rate make lossy frames: give lossless=False with them")
        if options.get("irreversible"):
            raise _refuse("lossless frames need the reversible wavelet: irreversible=True excludes it")
        options["lossless"] = True
    else:
        if all(options.get(name) is None for name in ("bpp", "psnr", "rate")):
            raise _refuse("lossless=False needs a target: bpp, psnr or rate")
        options.setdefault("irreversible", True)
    codestreams = [_encode(frame, format="j2k", bits=bits, **options) for frame in listed]
    samples = 1 if first.ndim == 2 else 3
    rows, columns = first.shape[:2]
    allocated = 8 if bits <= 8 else 16
    signed = first.dtype.kind == "i"

    ds.Rows = rows
    ds.Columns = columns
    ds.SamplesPerPixel = samples
    ds.PhotometricInterpretation = _photometric(ds, samples, codestreams[0])
    if samples > 1:
        ds.PlanarConfiguration = 0
    elif "PlanarConfiguration" in ds:
        del ds.PlanarConfiguration
    ds.BitsAllocated = allocated
    ds.BitsStored = bits
    ds.HighBit = bits - 1
    ds.PixelRepresentation = 1 if signed else 0
    if len(listed) > 1 or "NumberOfFrames" in ds:
        ds.NumberOfFrames = len(listed)
    ds.PixelData = encapsulate(codestreams)
    element = ds["PixelData"]
    element.VR = "OB"
    element.is_undefined_length = True

    if not hasattr(ds, "file_meta"):
        ds.file_meta = pydicom.dataset.FileMetaDataset()
    ds.file_meta.TransferSyntaxUID = JPEG2000Lossless if lossless else JPEG2000
    ds.is_little_endian = True
    ds.is_implicit_VR = False

    if lossless:
        if ds.get("LossyImageCompression") != "01":
            ds.LossyImageCompression = "00"
    else:
        ds.LossyImageCompression = "01"
        raw = rows * columns * samples * (allocated // 8) * len(listed)
        ratio = raw / sum(len(c) for c in codestreams)
        _append(ds, "LossyImageCompressionRatio", f"{ratio:.2f}"[:16])
        _append(ds, "LossyImageCompressionMethod", _LOSSY_METHOD)
    return ds
