import os
from typing import IO
from typing_extensions import Buffer as _Buffer  # the buffer protocol, in typeshed for every Python
from typing import Any, Literal, Sequence, Union

import numpy as np
import numpy.typing as npt

__all__ = ["Error", "PartialDecodeWarning", "__version__", "decode", "decode_components", "encode", "encode_file",
           "info", "tiles_decoded"]

__version__: str

Source = Union[str, os.PathLike[str], os.PathLike[bytes], bytes, bytearray, memoryview, _Buffer, IO[bytes]]
DecodedArray = Union[
    npt.NDArray[np.uint8], npt.NDArray[np.uint16], npt.NDArray[np.int16], npt.NDArray[np.int32]
]
# (row0, col0, row1, col1), or np.s_[row0:row1, col0:col1]
Region = Union[tuple[int, int, int, int], tuple[slice, slice]]
Pair = Union[int, tuple[int, int]]  # (rows, columns), or one number for both
Order = Literal["LRCP", "RLCP", "RPCL", "PCRL", "CPRL", "lrcp", "rlcp", "rpcl", "pcrl", "cprl"]
Format = Literal["kvx", "j2k", "j2c", "jpc", "codestream", "jp2"]
Reason = Literal["not_jpeg2000", "unsupported", "damaged", "limit", "invalid_argument", "budget"]

class Error(ValueError):
    reason: Reason

class PartialDecodeWarning(UserWarning): ...

def decode(
    source: Source, reduce: int = 0, region: Region | None = None, layers: int | None = None, strict: bool = False
) -> DecodedArray: ...
def decode_components(
    source: Source, reduce: int = 0, region: Region | None = None, layers: int | None = None, strict: bool = False
) -> list[DecodedArray]: ...
def encode(
    array: npt.ArrayLike,
    path: str | os.PathLike[str] | os.PathLike[bytes] | IO[bytes] | None = None,
    *,
    rate: int | Sequence[int] | None = None,
    bpp: float | Sequence[float] | None = None,
    psnr: float | None = None,
    lossless: bool = False,
    irreversible: bool = False,
    layers: int | None = None,
    tile: Pair | None = None,
    levels: int | None = None,
    order: Order | None = None,
    format: Format | None = None,
    bits: int | None = None,
    block: Pair | None = None,
    precincts: Pair | list[Pair] | None = None,
    tile_origin: tuple[int, int] | None = None,
    origin: tuple[int, int] | None = None,
    mct: bool = True,
    guard_bits: int | None = None,
    sop: bool = False,
    eph: bool = False,
    tlm: bool = False,
    plt: bool = False,
    styles: str | Sequence[str] | None = None,
) -> bytes: ...
def encode_file(
    source: str | os.PathLike[str] | os.PathLike[bytes],
    path: str | os.PathLike[str] | os.PathLike[bytes] | None = None,
    **options: Any,
) -> bytes: ...
def info(source: Source) -> dict[str, Any]: ...
def tiles_decoded() -> int: ...
