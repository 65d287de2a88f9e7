"""Picture files for korvax.dask.convert: PNG, binary PNM, PGX and JPEG
through the korvax tool's readers, TIFF through tifffile (its first image).

read_picture(path) gives a Picture: the samples as korvax.encode takes
them, their bits (a 12-bit PGM or TIFF stays 12-bit) and the format read.
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np

from . import _korvax

_TIFF_SIGNATURES = (b"II*\x00", b"MM\x00*", b"II+\x00", b"MM\x00+")
_ENCODABLE = (np.dtype(np.uint8), np.dtype(np.int8), np.dtype(np.uint16), np.dtype(np.int16))
# Extensions the glob of a folder picks up.
EXTENSIONS = (".png", ".pnm", ".ppm", ".pgm", ".pgx", ".tif", ".tiff", ".jpg", ".jpeg")


@dataclasses.dataclass
class Picture:
    samples: np.ndarray  # (height, width) or (height, width, channels)
    bits: int
    format: str


def _refuse(text):
    error = _korvax.Error(text)
    error.reason = "unsupported"
    return error


def _read_tiff(path):
    import tifffile  # only TIFF input needs it

    with tifffile.TiffFile(path) as tiff:
        page = tiff.pages[0]
        samples = page.asarray()
        bits = int(page.bitspersample)
    if samples.ndim == 3 and samples.shape[0] in (2, 3, 4) and samples.shape[2] not in (2, 3, 4):
        samples = np.moveaxis(samples, 0, -1)  # planar storage
    if samples.ndim not in (2, 3) or (samples.ndim == 3 and not 1 <= samples.shape[2] <= 4):
        raise _refuse(f"a TIFF image of shape {samples.shape}: 1 to 4 samples per pixel are coded")
    if samples.dtype.newbyteorder("=") not in _ENCODABLE:
        raise _refuse(f"TIFF samples of {samples.dtype}: 8- and 16-bit integers are coded")
    samples = np.ascontiguousarray(samples, dtype=samples.dtype.newbyteorder("="))
    bits = bits if 1 <= bits <= 8 * samples.dtype.itemsize else 8 * samples.dtype.itemsize
    return Picture(samples, bits, "tiff")


def read_picture(path):
    """The samples of a PNG, PNM, PGX, TIFF or JPEG file (JPEG through the
    korvax tool's reader, upright by its EXIF orientation). Raises
    korvax.Error for other files and OSError when the file cannot be read."""
    with open(path, "rb") as file:
        head = file.read(4)
    if head in _TIFF_SIGNATURES:
        return _read_tiff(path)
    with open(path, "rb") as file:
        data = file.read()
    samples, bits, kind = _korvax.read_image(data)
    return Picture(samples, int(bits), kind)


def is_picture_name(path):
    return os.path.splitext(os.fspath(path))[1].lower() in EXTENSIONS
