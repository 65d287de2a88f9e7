"""KORVAX: JPEG 2000 files to and from NumPy arrays.

    >>> import numpy as np, korvax
    >>> picture = np.random.default_rng(1).integers(0, 256, (480, 640, 3), dtype=np.uint8)
    >>> data = korvax.encode(picture, "picture.j2k", lossless=True)
    >>> bool((korvax.decode("picture.j2k") == picture).all())
    True

decode() reads this system's scrambled .kvx files, plain codestreams
(.j2k, .j2c, .jpc) and JP2 files, from a path or from bytes in memory;
encode() writes any of them; info() describes a file's codestream. Refused input raises korvax.Error (a
ValueError) with the codec's reason; a file that cannot be read or written
raises OSError. The codec runs without the GIL, so threads decode and
encode in parallel.
"""

from __future__ import annotations

import json
import operator
import os
import warnings

import numpy as np

from . import _korvax
from ._korvax import Error

__all__ = ["Error", "PartialDecodeWarning", "__version__", "decode", "decode_components", "encode", "encode_file",
           "info", "tiles_decoded"]

# The library's version ("Version 2.2 Release" is 2.2).
__version__ = _korvax.version().split()[1] if len(_korvax.version().split()) > 1 else _korvax.version()

Error.__module__ = __name__
Error.__doc__ = """The codec refused the input or the settings.

str(error) is the codec's reason and detail ("damaged data: ..."); the
attribute ``reason`` names the kind: 'not_jpeg2000', 'unsupported',
'damaged', 'limit', 'invalid_argument' or 'budget'."""


class PartialDecodeWarning(UserWarning):
    """A damaged or cut-short file was decoded from the packets it holds whole.

    str(warning) says what was missing and why, in the codec's words
    ("partial picture: the codestream ends before EOC at byte 5000; tile 0:
    17 of 96 packets (...)"). warnings.simplefilter("error",
    korvax.PartialDecodeWarning) turns it into an exception; strict=True
    refuses such files with korvax.Error instead."""


def _warn_partial(partial):
    if partial is not None:
        warnings.warn(PartialDecodeWarning("partial picture: " + partial), stacklevel=3)


# Extensions and the file format each stands for, as in the korvax tool.
_FORMATS = {".kvx": "kvx", ".j2k": "codestream", ".j2c": "codestream", ".jpc": "codestream", ".jp2": "jp2"}
_FORMAT_NAMES = {"kvx": "kvx", "j2k": "codestream", "j2c": "codestream", "jpc": "codestream",
                 "codestream": "codestream", "jp2": "jp2"}
_MAX_CODESTREAM_LAYERS = 65535  # what COD can signal
_MAX_REDUCE = 32
_MAX_COORDINATE = (1 << 32) - 1  # SIZ's 32-bit grid
_MAX_INT32 = (1 << 31) - 1
_ORDERS = {"LRCP": 0, "RLCP": 1, "RPCL": 2, "PCRL": 3, "CPRL": 4}


def _refuse(text: str) -> Error:
    error = Error(text)
    error.reason = "invalid_argument"
    return error


def _integer(value, name, low, high):
    """value as an int in [low, high], else korvax.Error naming the range."""
    try:
        number = operator.index(value)
    except TypeError:
        raise _refuse(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise _refuse(f"{name} must be {low} to {high}, not {number}")
    return number


def _file_bytes(source):
    """The bytes of a path's file, of a binary file object (anything with
    read(): open(..., "rb"), io.BytesIO, a socket's makefile), or source
    itself when it is a buffer."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as file:
            return file.read()
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"the file object gave {type(data).__name__}, not bytes: open it in binary mode")
        return data
    return source


def _write_file(path, data):
    """data into a path's file, or into a binary file object (write())."""
    if hasattr(path, "write") and not isinstance(path, (str, os.PathLike)):
        path.write(data)
        return
    with open(path, "wb") as file:
        file.write(data)


def _region_bounds(region):
    """(x0, y0, x1, y1) on the reference grid of a region in NumPy's order:
    (row0, col0, row1, col1), or two slices (np.s_[row0:row1, col0:col1])."""
    if isinstance(region, tuple) and len(region) == 2 and all(isinstance(r, slice) for r in region):
        for r in region:
            if r.step not in (None, 1) or r.start is None or r.stop is None:
                raise _refuse(f"region slices need a start and a stop and no step, not {region!r}")
        values = [region[0].start, region[1].start, region[0].stop, region[1].stop]
    else:
        try:
            values = list(region)
        except TypeError:
            values = []
        if len(values) != 4:
            raise _refuse(f"region is (row0, col0, row1, col1) or np.s_[row0:row1, col0:col1], not {region!r}")
    row0, col0, row1, col1 = (_integer(v, "a region coordinate", 0, _MAX_COORDINATE) for v in values)
    if not (row0 < row1 and col0 < col1):
        raise _refuse(f"region {region!r} is empty: row0 < row1 and col0 < col1 are needed")
    return col0, row0, col1, row1


def _decode_options(reduce, region, layers):
    reduce = _integer(reduce, "reduce", 0, _MAX_REDUCE)
    if region is not None:
        region = _region_bounds(region)
    layers = 0 if layers is None else _integer(layers, "layers", 1, _MAX_CODESTREAM_LAYERS)
    return reduce, region, layers


def decode(source, reduce=0, region=None, layers=None, strict=False):
    """Decode a JPEG 2000 file into a NumPy array.

    source   a path (str or os.PathLike), or the file's bytes: bytes,
             bytearray, memoryview, mmap or any contiguous buffer. Scrambled
             .kvx files, plain codestreams and JP2 files are all read.
    reduce   discard this many of the highest resolution levels: each
             halves the width and height.
    region   a window in NumPy's order, as the array is indexed: rows and
             columns of the image's reference grid (full resolution), as
             np.s_[row0:row1, col0:col1] or (row0, col0, row1, col1), the
             stops exclusive, clipped to the image: only that window is
             decoded and returned (with reduce, the same window at the
             reduced resolution). decode(f, region=np.s_[a:b, c:d]) equals
             decode(f)[a:b, c:d] for an image at the origin.
    layers   decode only the first this many quality layers.
    strict   refuse a file cut short or with damaged packet data
             (korvax.Error, reason 'damaged'). Without it such a file gives
             the picture of its complete packets (the rest as if its
             coefficients were 0, a blurred or grey area) with a
             korvax.PartialDecodeWarning that says what was missing.

    Returns an array of shape (height, width) for one component and
    (height, width, components) for more; its dtype follows the samples'
    precision and sign: uint8 (unsigned, up to 8 bits), uint16 (unsigned,
    up to 16 bits), int16 (signed, up to 16 bits), int32 (more bits).
    Components of different sizes, precisions or signs do not fit one
    array: decode() raises korvax.Error then, and decode_components()
    returns them one by one.

    Raises korvax.Error for what the codec refuses (not JPEG 2000, damaged,
    unsupported, beyond its limits), with its reason in str(error) and
    error.reason; OSError when the file cannot be read.
    """
    options = _decode_options(reduce, region, layers)
    array, partial = _korvax.decode(_file_bytes(source), *options, bool(strict))
    _warn_partial(partial)
    return array


def decode_components(source, reduce=0, region=None, layers=None, strict=False):
    """Decode a JPEG 2000 file into one 2-D array per component.

    Takes the arguments of decode(). Each array has its component's own
    size (sub-sampled components are smaller) and the dtype of its own
    precision and sign (uint8, uint16, int16 or int32).
    """
    options = _decode_options(reduce, region, layers)
    arrays, partial = _korvax.decode_components(_file_bytes(source), *options, bool(strict))
    _warn_partial(partial)
    return arrays


def info(source):
    """Describe a JPEG 2000 file's codestream without decoding it.

    source   a path or the file's bytes, as for decode().

    Returns a dict of the structure `korvax info --json` prints: "file" (for
    a path), "container" ('codestream', 'scrambled' or 'jp2'), "width",
    "height", "components" (precision, signed, dx, dy of each), "tiles",
    "coding" (progression, layers, levels, wavelet, code-blocks ...),
    "quantisation", "markers" and more. A damaged file or one with features
    the decoder does not take is described too: "complete" is False or
    "damage" says what is wrong, "unsupported" lists what decode() refuses.

    Raises korvax.Error only for bytes of no JPEG 2000 kind, OSError when
    the file cannot be read.
    """
    name = os.fsdecode(source) if isinstance(source, (str, os.PathLike)) else ""
    return json.loads(_korvax.describe(_file_bytes(source), name))


def tiles_decoded():
    """How many tiles the decodes of this process have reconstructed so far.

    A window decode (decode's region, korvax.dask.imread's chunks) counts
    only the tiles it reaches; the count is the library's own, read without
    a lock, and grows across threads.
    """
    return _korvax.tiles_decoded()


def _format_for(path, format):
    if format is not None:
        name = _FORMAT_NAMES.get(str(format).lower().lstrip("."))
        if name is None:
            raise _refuse(f"unknown format {format!r}: use kvx, j2k (or j2c, jpc) or jp2")
        return name
    if path is not None and hasattr(path, "write") and not isinstance(path, (str, os.PathLike)):
        # A file object: the extension of its name, if it has one.
        name = getattr(path, "name", None)
        path = name if isinstance(name, (str, bytes)) and os.path.splitext(name)[1] else None
    if path is None:
        return "kvx"
    extension = os.path.splitext(os.fspath(path))[1].lower()
    if isinstance(extension, bytes):
        extension = extension.decode(errors="replace")
    name = _FORMATS.get(extension)
    if name is None:
        raise _refuse(f"cannot tell the format from {extension or 'no extension'!r}: "
                      "name the file .kvx, .j2k, .j2c, .jpc or .jp2, or give format=")
    return name


def _as_list(value):
    if isinstance(value, (list, tuple)):
        if not value:
            raise _refuse("an empty list of targets")
        return list(value)
    return [value]


def _whole_numbers(value, name):
    """value (one or a list) as a list of ints; the library checks their range."""
    values = _as_list(value)
    numbers = []
    for v in values:
        try:
            number = operator.index(v)
        except TypeError:
            raise _refuse(f"{name} must be an integer, not {type(v).__name__}") from None
        numbers.append(max(-(1 << 63), min(number, (1 << 63) - 1)))
    return numbers


def _numbers(value, name):
    """value (one or a list) as a list of floats; the library checks their range."""
    values = _as_list(value)
    try:
        return [float(v) for v in values]
    except (TypeError, ValueError):
        raise _refuse(f"{name} must be a number or a list of numbers, not {value!r}") from None


def encode(array, path=None, *, rate=None, bpp=None, psnr=None, lossless=False, irreversible=False,
           layers=None, tile=None, levels=None, order=None, format=None, bits=None, block=None, precincts=None,
           tile_origin=None, origin=None, mct=True, guard_bits=None, sop=False, eph=False, tlm=False, plt=False,
           styles=None):
    """Encode a NumPy array as JPEG 2000 and return the file's bytes.

    array         shape (height, width) or (height, width, components) with 1
                  to 4 components (grey, grey + alpha, RGB, RGBA), dtype
                  uint8, uint16, int8 or int16 (signed arrays are coded as
                  signed samples). Arrays that are not C-contiguous are
                  copied first.
    path          when given, the bytes are also written to this file, and
                  its extension picks the format as in the korvax tool: .kvx
                  this system's scrambled codestream, .j2k, .j2c or .jpc a
                  plain codestream, .jp2 a JP2 file.
    rate          the tool's rate: a budget of rate * width * height / 600
                  bytes for the whole file, as the tool counts it (75, the
                  default, is 1 bit per pixel); a picture of a few hundred
                  pixels gets its headers and the rate's bytes on top.
    bpp           bits per pixel (pixels, not samples) of the whole file,
                  a JP2 file's boxes included, as the tool counts them.
    psnr          a quality target in dB: the smallest file (found by
                  bisection over its size, to within 1/500) whose decode
                  reaches it, PSNR over every sample, peak 2^bits - 1.
    lossless      every coding pass: the decode equals the array. With
                  bpp, a lossy-to-lossless file: one layer per bpp value,
                  then a last layer that restores the array exactly
                  (decode(..., layers=len(bpp)) gives the lossy picture).
    irreversible  the 9/7 wavelet (and the irreversible colour transform)
                  instead of the reversible 5/3.
    layers        the number of quality layers; rate and bpp also take a
                  list of growing targets, one per layer. With one target,
                  each layer below it has half the bytes of the next.
    tile          (rows, columns) of the tiles, NumPy's order as in
                  array.shape, or one number for square tiles; default one
                  tile.
    levels        decomposition levels (0 to 32; default 5).
    order         progression order: 'LRCP' (default), 'RLCP', 'RPCL',
                  'PCRL' or 'CPRL'.
    format        'kvx', 'j2k' (or 'j2c', 'jpc') or 'jp2', overriding the
                  extension; without a path the default is 'kvx'.
    bits          bits per sample, 1 to the dtype's width (default the
                  dtype's width); every sample must fit.
    block         (rows, columns) of the code-blocks, powers of two 4 to
                  1024, at most 4096 samples (default (64, 64)).
    precincts     (rows, columns) of the precincts, or a list of them from
                  the highest resolution down, the last repeating; powers of
                  two (default: one precinct per resolution).
    tile_origin   (row, column) of the tile grid's origin, at most origin.
    origin        (row, column) of the image's origin on the reference grid.
    mct           the component transform for three components or more
                  (default True; False codes the components as they are).
    guard_bits    0 to 7 (default 2).
    sop, eph      SOP markers before and EPH markers after packet headers.
    tlm, plt      index segments: tile-part lengths in the main header,
                  packet lengths in every tile-part header.
    styles        code-block styles: names among 'bypass', 'reset',
                  'termall', 'vcausal', 'pterm', 'segsym' (a list or a
                  comma-separated string).

    These are the korvax tool's encode options (--block, --precincts,
    --tile-origin, --origin, --no-mct, --guard-bits, --sop, --eph, --tlm,
    --plt, --styles), with Python's (rows, columns) order where the tool
    says WxH or X,Y: the same options give the tool's bytes.

    Raises korvax.Error for arrays and settings the codec refuses, and
    OSError when the file cannot be written.
    """
    more = _more_choices(block=block, precincts=precincts, tile_origin=tile_origin, origin=origin, mct=mct,
                         guard_bits=guard_bits, sop=sop, eph=eph, tlm=tlm, plt=plt, styles=styles)
    return _encode_array(array, path, None, rate=rate, bpp=bpp, psnr=psnr, lossless=lossless,
                         irreversible=irreversible, layers=layers, tile=tile, levels=levels, order=order,
                         format=format, bits=bits, more=more)


# encode()'s other settings and their defaults (the tool's).
_MORE_DEFAULTS = {"block": None, "precincts": None, "tile_origin": None, "origin": None, "mct": True,
                  "guard_bits": None, "sop": False, "eph": False, "tlm": False, "plt": False, "styles": None}

_STYLES = {"bypass": 0x01, "reset": 0x02, "termall": 0x04, "vcausal": 0x08, "pterm": 0x10, "segsym": 0x20}


def _pair(value, name, high=_MAX_INT32, square=True):
    """(rows, columns) of a pair, or one number for both when square."""
    sides = [value, value] if square and not isinstance(value, (tuple, list)) else list(value) \
        if isinstance(value, (tuple, list)) else []
    if len(sides) != 2:
        raise _refuse(f"{name} is (rows, columns){' or one number' if square else ''}, not {value!r}")
    return tuple(_integer(v, f"a {name} value", 0 if not square else 1, high) for v in sides)


def _exponent(side, name):
    """log2 of a power of two."""
    if side < 1 or side & (side - 1):
        raise _refuse(f"{name} sides are powers of two, not {side}")
    return side.bit_length() - 1


def _more_choices(*, block, precincts, tile_origin, origin, mct, guard_bits, sop, eph, tlm, plt, styles):
    """The binding's dict of the encoder's other settings, in its (x, y)
    order, of encode()'s (rows, columns) arguments."""
    more = {}
    if block is not None:
        rows, columns = _pair(block, "block")
        more["block"] = (_exponent(columns, "block"), _exponent(rows, "block"))
    if precincts is not None:
        sizes = [precincts] if not isinstance(precincts, list) else precincts
        if not sizes:
            raise _refuse("precincts is a (rows, columns) pair or a list of them, not an empty list")
        more["precincts"] = []
        for size in sizes:
            rows, columns = _pair(size, "precincts")
            more["precincts"].append((_exponent(columns, "precinct"), _exponent(rows, "precinct")))
    if tile_origin is not None:
        row, column = _pair(tile_origin, "tile_origin", square=False)
        more["tile_origin"] = (column, row)
    if origin is not None:
        row, column = _pair(origin, "origin", square=False)
        more["origin"] = (column, row)
    if not mct:
        more["mct"] = False
    if guard_bits is not None:
        more["guard_bits"] = _whole_numbers(guard_bits, "guard_bits")[0]
    for key, value in (("sop", sop), ("eph", eph), ("tlm", tlm), ("plt", plt)):
        if value:
            more[key] = True
    if styles is not None:
        names = [n.strip() for n in styles.split(",")] if isinstance(styles, str) else list(styles)
        bits = 0
        for name in names:
            if name not in _STYLES:
                raise _refuse(f"unknown code-block style {name!r}: use {', '.join(_STYLES)}")
            bits |= _STYLES[name]
        more["styles"] = bits
    return more


def _encode_array(array, path, jp2, *, rate, bpp, psnr, lossless, irreversible, layers, tile, levels, order, format,
                  bits, more=None):
    """encode() with a JP2 file's metadata (read_metadata's dict) or None."""
    more = dict(more or {})
    array = np.asarray(array)
    if array.ndim < 2:
        raise _refuse(f"expected an array of shape (height, width) or (height, width, components), "
                      f"not {array.ndim}-D")
    file_format = _format_for(path, format)
    # The library checks the targets and settings and makes the layers, in
    # its words after the parameter's name.
    rates = None if rate is None else _whole_numbers(rate, "rate")
    bpp_values = None if bpp is None else _numbers(bpp, "bpp")
    psnr_value = None if psnr is None else _numbers(psnr, "psnr")[0]
    layer_count = None if layers is None else _whole_numbers(layers, "layers")[0]
    if tile is not None:
        rows, columns = _pair(tile, "tile")
        tile = (columns, rows)  # the binding's (width, height)
    if levels is not None:
        levels = _whole_numbers(levels, "levels")[0]
    order_index = 0
    if order is not None:
        order_index = _ORDERS.get(str(order).upper(), -1)
        if order_index < 0:
            raise _refuse(f"unknown progression order {order!r}: use one of {', '.join(_ORDERS)}")
    if bits is not None:
        bits = _integer(bits, "bits", 1, 16)
    data = _korvax.encode(array, bits or 0, rates, bpp_values, psnr_value, bool(lossless), layer_count,
                          bool(irreversible), tile, levels, order_index, file_format, jp2, more)
    if path is not None:
        _write_file(path, data)
    return data


def encode_file(source, path=None, **options):
    """Encode a picture file as JPEG 2000 and return the file's bytes.

    source   the path of a PNG, TIFF, JPEG, binary PGM/PPM or PGX file (or
             a binary file object holding one), read
             by the korvax tool's own readers: TIFF of 1 to 16 bits, grey to
             RGBA, chunky or planar, striped or tiled, any compression
             libtiff decodes, classic or BigTIFF (its first page); JPEG
             upright by its EXIF orientation.
    path     where the JPEG 2000 file goes, also choosing its format by the
             extension as encode() does (.jp2 for a JP2 file).
    options  encode()'s keyword arguments (bpp, lossless, layers, format,
             ...); bits defaults to the picture's own (a 12-bit TIFF or
             PGM is coded as 12 bits).

    A JP2 file carries what the picture file says beside its samples: alpha
    as the opacity of the whole image (channel definitions), the ICC
    profile where it qualifies as a restricted one, the resolution and the
    XMP packet; a TIFF of several pages warns that its first is read
    (UserWarning). Returns the bytes; raises korvax.Error for pictures the
    readers refuse (with the reason: "floating-point samples are not
    supported ...") and OSError when a file cannot be read or written.
    """
    if not isinstance(source, (str, os.PathLike)) and not hasattr(source, "read"):
        raise TypeError("encode_file takes the path of a picture file or a binary file object; encode() takes arrays")
    data = _file_bytes(source)
    samples, bits, _kind = _korvax.read_image(data)
    meta = _korvax.read_metadata(data)
    if meta.get("warning"):
        name = os.fsdecode(source) if isinstance(source, (str, os.PathLike)) else getattr(source, "name", "picture")
        warnings.warn(f"{name}: {meta['warning']}", stacklevel=2)
    return _encode_picture(samples, int(bits), meta, path, options)


def _encode_picture(samples, bits, meta, path, options):
    """encode() of a picture file's samples (read_image) with what the file
    says beside them (read_metadata's dict) for a JP2 file: encode_file's
    and korvax.dask.convert's way."""
    settings = {"rate": None, "bpp": None, "psnr": None, "lossless": False, "irreversible": False, "layers": None,
                "tile": None, "levels": None, "order": None, "format": None, "bits": bits}
    more = dict(_MORE_DEFAULTS)
    unknown = set(options) - set(settings) - set(more)
    if unknown:
        raise TypeError(f"encode_file() got unexpected keyword arguments {sorted(unknown)}")
    for key, value in options.items():
        (more if key in more else settings)[key] = value
    return _encode_array(samples, path, meta or None, **settings, more=_more_choices(**more))
