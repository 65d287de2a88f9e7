"""JPEG 2000 files as lazy Dask arrays, and archives converted to JP2 on a
Dask scheduler (Dask must be installed; the package korvax does not need it).

    >>> import korvax.dask
    >>> scan = korvax.dask.imread("scan.jp2")          # reads the headers only
    >>> window = scan[8000:9000, 3000:5000].compute()    # decodes the tiles it meets

imread() gives an array of the image's shape and dtype (those of
korvax.decode) whose chunks are the image's tiles, or a grid of regions for
an image of one tile; each chunk is decoded by the region decoder when it is
computed, from the main header and its tiles' own tile-parts. The graph holds
the file's name and byte ranges only, so it runs on a distributed.Client too.

convert() encodes image files to JP2 files on the scheduler in use: see
korvax.dask.convert.
"""

from __future__ import annotations

import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from . import _korvax, _layout, _sources
from . import decode as _decode
from ._convert import ConvertResult, ConvertResults, convert, format_results

__all__ = ["imread", "convert", "ConvertResult", "ConvertResults", "format_results"]

# Chunks of an image of one tile: regions of this many pixels a side.
DEFAULT_REGION = 2048
# A graph of more chunks is refused: its tasks alone would fill memory (a
# 2^32 x 2^32 image in regions of 2048 has 4 * 10^12).
MAX_CHUNKS = 1 << 20
_MAX_REDUCE = 32


def _refuse(text):
    error = _korvax.Error(text)
    error.reason = "invalid_argument"
    return error


def _dtype_of(component):
    if component.precision > 16:
        return np.dtype(np.int32)
    if component.signed:
        return np.dtype(np.int16)
    return np.dtype(np.uint8 if component.precision <= 8 else np.uint16)


def _ceil_div(a, b):
    return -(-a // b)


def _layout_from_info(data):
    """The geometry of a file the index does not reach (this system's
    scrambled files), from the codec's description of its bytes."""
    from . import info

    description = info(data)
    if description.get("damage") or not description.get("complete", False):
        raise _korvax.Error(f"damaged data: {description.get('damage') or 'the codestream is incomplete'}")
    tiles = description["tiles"]
    components = tuple(_layout.Component(c["precision"], c["signed"], c["dx"], c["dy"])
                       for c in description["components"])
    x0, y0 = description["x0"], description["y0"]
    return _layout.Layout(x0, y0, x0 + description["width"], y0 + description["height"], tiles["width"],
                          tiles["height"], tiles["x0"], tiles["y0"], components, description["coding"]["levels"],
                          None, None)


def _read_layout(source):
    with _sources.open_source(source) as file:
        layout = _layout.read_layout(file)
        if layout is None:
            file.seek(0)
            layout = _layout_from_info(file.read())
    return layout


def _edges(start, end, factor, cuts):
    """Chunk edges on the reduced grid: the image's ends and the cuts (on the
    reference grid) that fall inside, each at ceil(x / factor), merged where
    the reduction makes them meet."""
    edges = [_ceil_div(start, factor)]
    for cut in cuts:
        position = _ceil_div(cut, factor)
        if start < cut < end and position > edges[-1]:
            edges.append(position)
    last = _ceil_div(end, factor)
    if last > edges[-1]:
        edges.append(last)
    return edges


def _tile_span(a, b, origin, size, start, end, factor, count):
    """The tile indices along one axis whose reduced extent meets [a, b)."""
    first = max(0, (a * factor - origin) // size - 1)
    tiles = []
    for t in range(first, count):
        t0 = max(origin + t * size, start)
        t1 = min(origin + (t + 1) * size, end)
        r0, r1 = _ceil_div(t0, factor), _ceil_div(t1, factor)
        if r0 >= b:
            break
        if r1 > a and r1 > r0:
            tiles.append(t)
    return tiles


def _normalise_chunks(chunks):
    if chunks is None:
        return None
    if isinstance(chunks, int) and not isinstance(chunks, bool):
        chunks = (chunks, chunks)
    try:
        rows, columns = (int(v) for v in chunks)
    except (TypeError, ValueError):
        raise _refuse(f"chunks must be one number or (rows, columns), not {chunks!r}") from None
    if rows < 1 or columns < 1:
        raise _refuse(f"chunks must be at least 1 a side, not {chunks!r}")
    return rows, columns


def _decode_chunk(source, ranges, region, reduce, layers, strict, shape):
    """One chunk: the main header and the tile-parts of the tiles it meets
    (or the whole file when ranges is None), decoded through the window."""
    with _sources.open_source(source) as file:
        if ranges is None:
            data = file.read()
        else:
            pieces = []
            for offset, length in ranges:
                file.seek(offset)
                piece = file.read(length)
                if len(piece) != length:
                    raise OSError(f"{_sources.source_name(source)} is shorter than when it was opened")
                pieces.append(piece)
            pieces.append(_layout.EOC_BYTES)
            data = b"".join(pieces)
    array = _decode(data, reduce=reduce, region=region, layers=layers, strict=strict)
    if array.shape != shape:
        raise _korvax.Error(f"damaged data: a chunk of {_sources.source_name(source)} decoded to "
                            f"{array.shape}, not {shape}: the file changed since it was opened")
    return array


def imread(path_or_url, reduce=0, layers=None, chunks=None, *, strict=True, storage_options=None):
    """A lazy Dask array over a JPEG 2000 file.

    path_or_url      a local path, or a URL fsspec opens ("file://...",
                     "memory://...", "s3://..." with storage_options).
    reduce           discard this many of the highest resolution levels.
    layers           decode only the first this many quality layers.
    chunks           None: one chunk per tile (for an image of one tile,
                     regions of DEFAULT_REGION pixels a side); or a number or
                     (rows, columns): regions of that size (at the reduced
                     resolution), each decoding the tiles it meets.
    strict           True (the default): a chunk is whole or refused, so a
                     chunk of a file cut short or with damaged packets
                     raises korvax.Error when computed; False: it decodes
                     what it has with a korvax.PartialDecodeWarning, as
                     decode() does.
    storage_options  passed to fsspec for URLs.

    The array has the shape and dtype korvax.decode gives the file with the
    same reduce and layers, (height, width) or (height, width, components);
    computing any part of it gives the same samples as that decode. Only
    the headers are read here (the main header and each tile-part's SOT); a
    chunk reads the main header and its tiles' tile-parts when it is
    computed. Components must agree in precision, sign and sub-sampling
    (else korvax.Error, as decode() raises).
    """
    reduce = int(reduce)
    if not 0 <= reduce <= _MAX_REDUCE:
        raise _refuse(f"reduce must be 0 to {_MAX_REDUCE}, not {reduce}")
    if layers is not None and int(layers) < 1:
        raise _refuse(f"layers must be at least 1, not {layers}")
    layers = None if layers is None else int(layers)
    chunks = _normalise_chunks(chunks)
    source = _sources.make_source(path_or_url, storage_options)
    layout = _read_layout(source)
    first = layout.components[0]
    if any(c != first for c in layout.components):
        raise _korvax.Error("unsupported feature: the components differ in size, precision or sign; "
                            "korvax.decode_components returns one array for each")
    if layout.levels is not None and reduce > layout.levels:
        raise _refuse(f"reduce {reduce} is beyond the {layout.levels} decomposition levels of the file")
    fx, fy = first.dx << reduce, first.dy << reduce
    tiled = layout.tiles_wide * layout.tiles_high > 1
    if chunks is None and tiled:
        columns = _edges(layout.x0, layout.x1, fx,
                         [layout.grid_x0 + k * layout.tile_width for k in range(1, layout.tiles_wide)])
        rows = _edges(layout.y0, layout.y1, fy,
                      [layout.grid_y0 + k * layout.tile_height for k in range(1, layout.tiles_high)])
    else:
        rows_each, columns_each = chunks or (DEFAULT_REGION, DEFAULT_REGION)
        x0, x1 = _ceil_div(layout.x0, fx), _ceil_div(layout.x1, fx)
        y0, y1 = _ceil_div(layout.y0, fy), _ceil_div(layout.y1, fy)
        if _ceil_div(x1 - x0, columns_each) * _ceil_div(y1 - y0, rows_each) > MAX_CHUNKS:
            raise _refuse(f"regions of {rows_each} x {columns_each} make more than {MAX_CHUNKS} chunks of "
                          f"{y1 - y0} x {x1 - x0}: give larger chunks")
        columns = list(range(x0, x1, columns_each)) + [x1]
        rows = list(range(y0, y1, rows_each)) + [y1]
    chunk_count = (len(rows) - 1) * (len(columns) - 1)
    if chunk_count > MAX_CHUNKS:
        raise _refuse(f"{chunk_count} chunks, more than {MAX_CHUNKS}: give larger chunks")
    count = len(layout.components)
    dtype = _dtype_of(first)
    name = "korvax-imread-" + tokenize(source, reduce, layers, strict, rows, columns, layout)
    graph = {}
    for i in range(len(rows) - 1):
        for j in range(len(columns) - 1):
            a, b = columns[j], columns[j + 1]
            c, d = rows[i], rows[i + 1]
            # The window on the reference grid whose reduction is [a, b) x [c, d).
            region = (c * fy, a * fx, d * fy, b * fx)  # decode()'s (row0, col0, row1, col1)
            shape = (d - c, b - a) if count == 1 else (d - c, b - a, count)
            ranges = None
            if layout.tile_parts is not None:
                xs = _tile_span(a, b, layout.grid_x0, layout.tile_width, layout.x0, layout.x1, fx, layout.tiles_wide)
                ys = _tile_span(c, d, layout.grid_y0, layout.tile_height, layout.y0, layout.y1, fy,
                                layout.tiles_high)
                parts = [p for ty in ys for tx in xs for p in layout.tile_parts[ty * layout.tiles_wide + tx]]
                ranges = (layout.main_header, *sorted(parts))
            key = (name, i, j) if count == 1 else (name, i, j, 0)
            graph[key] = (_decode_chunk, source, ranges, region, reduce, layers, bool(strict), shape)
    chunk_sizes = (tuple(np.diff(rows).tolist()), tuple(np.diff(columns).tolist()))
    if count > 1:
        chunk_sizes += ((count,),)
    return da.Array(HighLevelGraph.from_collections(name, graph, dependencies=()), name, chunk_sizes, dtype=dtype,
                    meta=np.empty((0,) * len(chunk_sizes), dtype=dtype))
