"""Picture files for korvax.dask.convert: PNG, TIFF, JPEG, binary PNM and
PGX through the korvax tool's own readers (those of `korvax encode` and
korvax.encode_file), with what the file says beside its samples.

read_picture(path) gives a Picture: the samples as korvax.encode takes
them, their bits (a 12-bit PGM or TIFF stays 12-bit), the format read and
the metadata a JP2 file carries on (ICC profile, resolution, XMP).
"""

from __future__ import annotations

import dataclasses
import os

import numpy as np

from . import _korvax

# Extensions the glob of a folder picks up.
EXTENSIONS = (".png", ".pnm", ".ppm", ".pgm", ".pgx", ".tif", ".tiff", ".jpg", ".jpeg")


@dataclasses.dataclass
class Picture:
    samples: np.ndarray  # (height, width) or (height, width, channels)
    bits: int
    format: str
    metadata: dict  # read_metadata's: icc, x_per_metre, y_per_metre, xmp, warning ({} for PGX)


def read_picture(path):
    """The samples and metadata of a PNG, TIFF, JPEG, PNM or PGX file.
    Raises korvax.Error for other files (with the reader's reason) and
    OSError when the file cannot be read."""
    with open(path, "rb") as file:
        data = file.read()
    samples, bits, kind = _korvax.read_image(data)
    return Picture(samples, int(bits), kind, _korvax.read_metadata(data))


def is_picture_name(path):
    return os.path.splitext(os.fspath(path))[1].lower() in EXTENSIONS
