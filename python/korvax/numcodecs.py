"""A numcodecs codec for Zarr arrays: each chunk becomes one JPEG 2000
codestream (needs numcodecs; zarr 2.13 uses it as a compressor).

    >>> import zarr, numpy as np
    >>> from korvax.numcodecs import JPEG2000
    >>> z = zarr.open("scan.zarr", mode="w", shape=(4096, 4096), chunks=(512, 512),
    ...               dtype="uint16", compressor=JPEG2000())
    >>> z[:] = np.random.default_rng(1).integers(0, 4096, (4096, 4096), dtype=np.uint16)
    >>> bool((zarr.open("scan.zarr")[:100, :100] == z[:100, :100]).all())
    True

Chunks are 2-D (rows, columns) or 3-D (rows, columns, channels) with 1 to
4 channels, of uint8, uint16 or int16, in C order. Lossless (the default)
decodes to the very samples; bpp (bits per pixel, one value or a list of
growing layer targets) or psnr (dB) make lossy codestreams. The codec is
registered under the id "korvax_jpeg2000" when this module is imported,
and through the "numcodecs.codecs" entry point when korvax is installed
(zarr then reads such arrays without an import of korvax).
"""

from __future__ import annotations

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ensure_ndarray, ndarray_copy
from numcodecs.registry import register_codec

from . import _korvax
from . import decode as _decode
from . import encode as _encode

__all__ = ["JPEG2000"]

_DTYPES = (np.dtype(np.uint8), np.dtype(np.uint16), np.dtype(np.int16))


def _refuse(text):
    error = _korvax.Error(text)
    error.reason = "invalid_argument"
    return error


class JPEG2000(Codec):
    """JPEG 2000 codestreams of 2-D and 3-D chunks.

    lossless      every coding pass with the reversible 5/3 wavelet: exact
                  (the default; bpp or psnr turn it off).
    bpp           bits per pixel of each chunk's codestream; a list makes
                  one quality layer per value.
    psnr          the smallest codestream whose decode reaches this PSNR (dB).
    levels        decomposition levels (0 to 32; the encoder's default 5).
    irreversible  the 9/7 wavelet for lossy chunks.
    layers        quality layers (with one bpp target, each below it has
                  half the bytes of the next).
    order         progression order ('LRCP', 'RLCP', 'RPCL', 'PCRL', 'CPRL').
    tile          (rows, columns) of tiles inside each chunk, as encode()
                  takes it; None for one.
    """

    codec_id = "korvax_jpeg2000"

    def __init__(self, lossless=True, bpp=None, psnr=None, levels=None, irreversible=False, layers=None,
                 order=None, tile=None):
        lossy = bpp is not None or psnr is not None
        self.lossless = bool(lossless) and not lossy
        self.bpp = list(bpp) if isinstance(bpp, (list, tuple)) else bpp
        self.psnr = psnr
        self.levels = levels
        self.irreversible = bool(irreversible)
        self.layers = layers
        self.order = order
        self.tile = list(tile) if isinstance(tile, (list, tuple)) else tile
        if not self.lossless and not lossy:
            raise _refuse("lossless=False needs a target: bpp or psnr")

    def _options(self):
        options = {"lossless": self.lossless, "bpp": self.bpp, "psnr": self.psnr, "levels": self.levels,
                   "irreversible": self.irreversible, "layers": self.layers, "order": self.order,
                   "tile": None if self.tile is None else tuple(self.tile)}
        return {name: value for name, value in options.items() if value not in (None, False)}

    def encode(self, buf):
        array = ensure_ndarray(buf)
        if array.ndim not in (2, 3):
            raise _refuse(f"JPEG2000 codes 2-D chunks (rows, columns) and 3-D ones (rows, columns, channels), "
                          f"not {array.ndim}-D ones")
        if array.dtype.newbyteorder("=") not in _DTYPES:
            raise _refuse(f"JPEG2000 codes uint8, uint16 and int16 chunks, not {array.dtype}")
        if not array.flags.c_contiguous and array.flags.f_contiguous and array.ndim > 1:
            # The decoder gives C order, which zarr would reshape as F order.
            raise _refuse("JPEG2000 needs zarr arrays of order 'C'")
        array = np.ascontiguousarray(array, dtype=array.dtype.newbyteorder("="))
        return _encode(array, format="j2k", **self._options())

    def decode(self, buf, out=None):
        data = ensure_contiguous_ndarray(buf)
        array = _decode(data)
        if out is not None:
            return ndarray_copy(array, out)
        return array


register_codec(JPEG2000)
