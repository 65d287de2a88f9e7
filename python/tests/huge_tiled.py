"""A huge tiled codestream made in milliseconds: a few different tiles are
encoded once each as an image of one tile, and the big codestream repeats
their tile-parts with the tile index of each place. Tiles on a grid of
multiples of 2^levels have the same code-blocks and precincts wherever they
lie, so every tile decodes to what its small image decodes to, and the
expected samples of any window follow from those few decodes.

The benchmarks (bench/python_dask.py) use it too."""

import struct

import numpy as np

import korvax

SOT = b"\xff\x90"
EOC = b"\xff\xd9"


def _split(codestream):
    """(main header, tile-part after its SOT's 12 bytes) of a one-tile codestream."""
    first_sot = codestream.index(SOT)
    assert codestream.endswith(EOC)
    return codestream[:first_sot], codestream[first_sot:-2]


def _with_size(main_header, width, height):
    """The main header with SIZ's image size set (tiles stay as they are)."""
    siz = main_header.index(b"\xff\x51")
    return main_header[:siz + 6] + struct.pack(">II", width, height) + main_header[siz + 14:]


def tile_pictures(side, kinds=4, seed=5):
    """kinds different grey tiles of side x side samples: gradients, edges and noise."""
    y, x = np.mgrid[0:side, 0:side]
    rng = np.random.default_rng(seed)
    tiles = []
    for k in range(kinds):
        noise = rng.integers(0, 32, (side, side))
        tiles.append((((x * (k + 1) + y * (3 - k)) // 4 + noise + 60 * ((x // 97 + y // 61 + k) % 2)) % 256)
                     .astype(np.uint8))
    return tiles


def which_tile(tx, ty, kinds):
    return (tx * 7 + ty * 3) % kinds


def make(path, tiles_wide, tiles_high, side=1024, kinds=4, **options):
    """Writes a codestream of tiles_wide x tiles_high tiles of side x side at
    path; returns the decoded sample tiles (what tile (tx, ty) decodes to is
    decoded[which_tile(tx, ty, kinds)])."""
    options = options or {"bpp": 0.5}
    pictures = tile_pictures(side, kinds)
    encoded = [korvax.encode(p, format="j2k", **options) for p in pictures]
    decoded = [korvax.decode(e) for e in encoded]
    main_header = _with_size(_split(encoded[0])[0], side * tiles_wide, side * tiles_high)
    for e in encoded[1:]:
        assert _split(e)[0] == _split(encoded[0])[0], "the tiles' main headers differ"
    parts = [_split(e)[1] for e in encoded]
    with open(path, "wb") as file:
        file.write(main_header)
        for ty in range(tiles_high):
            for tx in range(tiles_wide):
                part = parts[which_tile(tx, ty, kinds)]
                file.write(part[:4] + struct.pack(">H", ty * tiles_wide + tx) + part[6:])
        file.write(EOC)
    return decoded


def expected_window(decoded, side, rows, columns):
    """The samples of rows (start, stop) x columns (start, stop) of the big image."""
    kinds = len(decoded)
    out = np.empty((rows[1] - rows[0], columns[1] - columns[0]), decoded[0].dtype)
    for ty in range(rows[0] // side, (rows[1] - 1) // side + 1):
        for tx in range(columns[0] // side, (columns[1] - 1) // side + 1):
            y0, y1 = max(rows[0], ty * side), min(rows[1], (ty + 1) * side)
            x0, x1 = max(columns[0], tx * side), min(columns[1], (tx + 1) * side)
            tile = decoded[which_tile(tx, ty, kinds)]
            out[y0 - rows[0]:y1 - rows[0], x0 - columns[0]:x1 - columns[0]] = \
                tile[y0 - ty * side:y1 - ty * side, x0 - tx * side:x1 - tx * side]
    return out
