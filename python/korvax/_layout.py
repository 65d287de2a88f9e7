"""Where a file's codestream, main header and tile-parts lie, read from the
headers alone: the codestream's start (a plain codestream or the contiguous
codestream box of a JP2 file), the SIZ fields and, by hopping from one SOT
to the next with their Psot lengths, the byte ranges of every tile's
tile-parts. A window then needs only the main header and the tile-parts of
the tiles it meets.

Every field comes from a file that may be hostile: a layout that does not
hold together (a Psot beyond the end, a tile index outside the grid, a
marker where none belongs) is not refused here but marked unindexed, and
readers then hand the decoder the whole file, which says what is wrong.
"""

from __future__ import annotations

import dataclasses
import struct

from . import _korvax

_SOC = 0xFF4F
_SIZ = 0xFF51
_COD = 0xFF52
_PPM = 0xFF60
_SOT = 0xFF90
_EOC = 0xFFD9
_JP2_SIGNATURE = b"\x00\x00\x00\x0cjP  \r\n\x87\n"
_HEADER_BLOCK = 1 << 16  # bytes read at a time while walking the main header
_MAX_MAIN_HEADER = 1 << 26  # a main header beyond 64 MiB is not indexed
_MAX_TILES = 65535  # what Isot can name
_MAX_PARTS_PER_TILE = 255  # what TPsot can number
_MAX_BOXES = 4096  # JP2 boxes walked before the codestream box
_MAX_COMPONENTS = 16384
EOC_BYTES = b"\xff\xd9"


@dataclasses.dataclass(frozen=True)
class Component:
    precision: int
    signed: bool
    dx: int
    dy: int


@dataclasses.dataclass(frozen=True)
class Layout:
    """The geometry of a codestream and, when indexed, where its parts are.

    x0, y0, x1, y1     the image area on the reference grid
    tile_*, grid_*     the tile size and the tile grid's origin
    levels             decomposition levels in the main header's COD (None
                       without one)
    main_header        (offset, length) of SOC up to the first SOT
    tile_parts         for each tile, its tile-parts' (offset, length), in
                       codestream order; None when the file is not indexed
    """

    x0: int
    y0: int
    x1: int
    y1: int
    tile_width: int
    tile_height: int
    grid_x0: int
    grid_y0: int
    components: tuple
    levels: int
    main_header: tuple | None
    tile_parts: tuple | None

    @property
    def tiles_wide(self):
        return -(-(self.x1 - self.grid_x0) // self.tile_width)

    @property
    def tiles_high(self):
        return -(-(self.y1 - self.grid_y0) // self.tile_height)


class _Unindexed(Exception):
    """The file does not hold together as an index; the decoder will say why."""


def _read_at(file, offset, length):
    file.seek(offset)
    data = file.read(length)
    return data  # a short read is checked by the caller


def _file_size(file):
    return file.seek(0, 2)


def _codestream_span(file, size):
    """(offset, length) of the codestream: the whole file for a plain one,
    the contiguous codestream box of a JP2 file; None for anything else
    (this system's scrambled files are decoded whole)."""
    head = _read_at(file, 0, 12)
    if head[:2] == b"\xff\x4f":
        return 0, size
    if head != _JP2_SIGNATURE:
        return None
    position = 12
    for _ in range(_MAX_BOXES):
        header = _read_at(file, position, 16)
        if len(header) < 8:
            return None
        length, kind = struct.unpack(">I4s", header[:8])
        start = position + 8
        if length == 1:
            if len(header) < 16:
                return None
            (length,) = struct.unpack(">Q", header[8:16])
            start = position + 16
        elif length == 0:
            length = size - position
        if length < start - position or position + length > size:
            return None
        if kind == b"jp2c":
            return start, position + length - start
        position += length
    return None


def _main_header(file, start, end):
    """The main header's bytes from SOC up to the first SOT, and the SOT's
    offset."""
    data = b""
    position = 2  # past SOC
    while True:
        while len(data) < position + 4:
            if len(data) >= _MAX_MAIN_HEADER or start + len(data) >= end:
                raise _Unindexed
            block = _read_at(file, start + len(data), min(_HEADER_BLOCK, end - start - len(data)))
            if not block:
                raise _Unindexed
            data += block
        (code,) = struct.unpack(">H", data[position:position + 2])
        if code == _SOT:
            return data[:position], start + position
        if code < 0xFF00:
            raise _Unindexed
        (length,) = struct.unpack(">H", data[position + 2:position + 4])
        if length < 2:
            raise _Unindexed
        position += 2 + length


def _segments(header):
    """(code, body) of every marker segment after SOC."""
    position = 2
    while position + 4 <= len(header):
        code, length = struct.unpack(">HH", header[position:position + 4])
        yield code, header[position + 4:position + 2 + length]
        position += 2 + length


def _geometry(header):
    siz = cod = None
    packed = False
    for code, body in _segments(header):
        if code == _SIZ and siz is None:
            siz = body
        elif code == _COD and cod is None:
            cod = body
        elif code == _PPM:
            packed = True
    if siz is None or len(siz) < 36:
        raise _korvax.Error("damaged data: no SIZ segment in the main header")
    # Without a COD in the main header every tile-part header has its own.
    levels = cod[5] if cod is not None and len(cod) >= 6 else None
    fields = struct.unpack(">HIIIIIIIIH", siz[:36])
    _, x1, y1, x0, y0, tile_width, tile_height, grid_x0, grid_y0, count = fields
    if not 1 <= count <= _MAX_COMPONENTS or len(siz) < 36 + 3 * count:
        raise _korvax.Error(f"damaged data: SIZ with {count} components")
    components = []
    for c in range(count):
        ssiz, dx, dy = siz[36 + 3 * c:39 + 3 * c]
        components.append(Component((ssiz & 0x7F) + 1, bool(ssiz & 0x80), dx, dy))
    if x1 <= x0 or y1 <= y0 or tile_width < 1 or tile_height < 1 or grid_x0 > x0 or grid_y0 > y0:
        raise _korvax.Error("damaged data: the image or tile grid of SIZ is empty or misplaced")
    if any(c.dx < 1 or c.dy < 1 for c in components):
        raise _korvax.Error("damaged data: a sub-sampling of 0 in SIZ")
    return (x0, y0, x1, y1, tile_width, tile_height, grid_x0, grid_y0, tuple(components), levels, packed)


def _tile_parts(file, first_sot, end, tiles):
    """For each tile, the (offset, length) of its tile-parts."""
    parts = [[] for _ in range(tiles)]
    position = first_sot
    while True:
        head = _read_at(file, position, 12)
        if head[:2] == EOC_BYTES:
            break
        if len(head) < 12:
            raise _Unindexed
        code, length, tile, part_length, _, _ = struct.unpack(">HHHIBB", head)
        if code != _SOT or length != 10 or tile >= tiles:
            raise _Unindexed
        if part_length == 0:  # the last tile-part: up to EOC
            part_length = end - 2 - position
        if part_length < 14 or position + part_length > end:
            raise _Unindexed
        if len(parts[tile]) == _MAX_PARTS_PER_TILE:
            raise _Unindexed
        parts[tile].append((position, part_length))
        position += part_length
        if position >= end - 2:
            break
    return tuple(tuple(p) for p in parts)


def read_layout(file):
    """The Layout of an open binary file (seekable), reading its headers
    only. Raises korvax.Error when even the geometry cannot be read."""
    size = _file_size(file)
    span = _codestream_span(file, size)
    if span is None:
        return None
    start, length = span
    end = start + length
    try:
        header, first_sot = _main_header(file, start, end)
    except _Unindexed:
        raise _korvax.Error("damaged data: the main header does not reach a tile-part") from None
    x0, y0, x1, y1, tw, th, gx0, gy0, components, levels, packed = _geometry(header)
    tiles = (-(-(x1 - gx0) // tw)) * (-(-(y1 - gy0) // th))
    if tiles > _MAX_TILES:
        raise _korvax.Error(f"damaged data: {tiles} tiles, more than a codestream can number")
    main_header = (start, first_sot - start)
    tile_parts = None
    if not packed:
        # Packet headers packed into the main header (PPM) belong to the
        # tile-parts in order: cutting some out would misplace the rest.
        try:
            tile_parts = _tile_parts(file, first_sot, end, tiles)
        except _Unindexed:
            tile_parts = None
    return Layout(x0, y0, x1, y1, tw, th, gx0, gy0, components, levels, main_header, tile_parts)
