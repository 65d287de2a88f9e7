"""korvax's pixel data handler for pydicom: the module pydicom calls for
datasets of the JPEG 2000 transfer syntaxes once korvax.pydicom.enable() has
put it into pydicom.config.pixel_data_handlers. pydicom asks a handler
module for these names and functions."""

from __future__ import annotations

import numpy as np
from pydicom.encaps import generate_pixel_data_frame
from pydicom.pixel_data_handlers.util import pixel_dtype
from pydicom.uid import JPEG2000, JPEG2000Lossless

from . import _korvax
from . import decode as _decode

HANDLER_NAME = "korvax JPEG 2000"
DEPENDENCIES = {"numpy": ("https://numpy.org/", "NumPy")}
SUPPORTED_TRANSFER_SYNTAXES = [JPEG2000Lossless, JPEG2000]
_REQUIRED = ("PixelData", "BitsAllocated", "Rows", "Columns", "PixelRepresentation", "SamplesPerPixel")


def is_available():
    return True


def supports_transfer_syntax(transfer_syntax):
    return transfer_syntax in SUPPORTED_TRANSFER_SYNTAXES


def needs_to_convert_to_RGB(ds):
    # The decoder undoes the codestream's own component transform (YBR_RCT,
    # YBR_ICT): the samples come out as they went in.
    return False


def should_change_PhotometricInterpretation_to_RGB(ds):
    return False


def _frame_array(codestream, rows, columns, samples, dtype, index):
    frame = _decode(codestream)
    shape = (rows, columns) if samples == 1 else (rows, columns, samples)
    if frame.shape != shape:
        raise _korvax.Error(f"damaged data: frame {index} decodes to {frame.shape}, the dataset says {shape}")
    return frame.astype(dtype, copy=False)


def get_pixeldata(ds):
    """The dataset's frames decoded, as one 1-D array of pixel_dtype(ds),
    samples interleaved: pydicom takes JPEG 2000 pixel data as of planar
    configuration 0 whatever the dataset says."""
    if ds.file_meta.TransferSyntaxUID not in SUPPORTED_TRANSFER_SYNTAXES:
        raise NotImplementedError(f"the korvax handler decodes JPEG 2000 pixel data, not transfer syntax "
                                  f"{ds.file_meta.TransferSyntaxUID}")
    missing = [name for name in _REQUIRED if name not in ds]
    if missing:
        raise AttributeError("the dataset lacks " + ", ".join(missing) + " to decode its pixel data")
    rows, columns, samples = int(ds.Rows), int(ds.Columns), int(ds.SamplesPerPixel)
    count = int(ds.get("NumberOfFrames", 1) or 1)
    dtype = pixel_dtype(ds)
    frames = []
    for index, codestream in enumerate(generate_pixel_data_frame(ds.PixelData, count)):
        if index >= count:
            break
        frames.append(_frame_array(codestream, rows, columns, samples, dtype, index))
    if len(frames) != count:
        raise _korvax.Error(f"damaged data: {len(frames)} frames of pixel data, NumberOfFrames says {count}")
    return np.concatenate([f.ravel() for f in frames])
