"""Picture files written by the tests themselves: PNG (filter 0 rows, one
zlib stream), binary PNM and PGX, so that conversions start from files
whose samples are known."""

import struct
import zlib

import numpy as np

_PNG_COLOUR = {1: 0, 2: 4, 3: 2, 4: 6}  # channels -> PNG colour type


def _chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def write_png(path, samples, per_metre=None, xmp=None):
    """uint8 or uint16 samples, (h, w) or (h, w, 1 to 4 channels); per_metre
    (pixels per metre, pHYs) and an XMP packet (iTXt) when given."""
    samples = np.asarray(samples)
    channels = 1 if samples.ndim == 2 else samples.shape[2]
    depth = 8 * samples.dtype.itemsize
    height, width = samples.shape[:2]
    rows = samples.reshape(height, width * channels).astype(">u2" if depth == 16 else np.uint8)
    raw = b"".join(b"\x00" + row.tobytes() for row in rows)
    header = struct.pack(">IIBBBBB", width, height, depth, _PNG_COLOUR[channels], 0, 0, 0)
    extra = b""
    if per_metre is not None:
        extra += _chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1))
    if xmp is not None:
        extra += _chunk(b"iTXt", b"XML:com.adobe.xmp\x00\x00\x00\x00\x00" + xmp.encode())
    with open(path, "wb") as file:
        file.write(b"\x89PNG\r\n\x1a\n" + _chunk(b"IHDR", header) + extra + _chunk(b"IDAT", zlib.compress(raw, 6))
                   + _chunk(b"IEND", b""))


def write_pnm(path, samples, maxval):
    samples = np.asarray(samples)
    kind = b"P5" if samples.ndim == 2 else b"P6"
    height, width = samples.shape[:2]
    body = samples.astype(">u2" if maxval > 255 else np.uint8).tobytes()
    with open(path, "wb") as file:
        file.write(kind + f"\n{width} {height}\n{maxval}\n".encode() + body)


def write_pgx(path, samples, depth):
    samples = np.asarray(samples)
    signed = samples.dtype.kind == "i"
    height, width = samples.shape
    size = 1 if depth <= 8 else 2
    body = samples.astype((">i" if signed else ">u") + str(size)).tobytes()
    with open(path, "wb") as file:
        file.write(f"PG ML {'-' if signed else '+'}{depth} {width} {height}\n".encode() + body)


def photo(height, width, channels, dtype=np.uint8, bits=None, seed=0):
    """Gradients, edges and noise of the given bits (default the dtype's)."""
    bits = bits or 8 * np.dtype(dtype).itemsize
    top = (1 << bits) - 1
    y, x = np.mgrid[0:height, 0:width]
    rng = np.random.default_rng(seed)
    planes = [((x * (c + 1) + y * (3 - c)) * top // (width + height) * 2 + rng.integers(0, top // 16 + 1, x.shape)
               + (top // 3) * ((x // 13 + y // 7) % 2)) % (top + 1) for c in range(channels)]
    samples = np.stack(planes, axis=-1) if channels > 1 else planes[0]
    return samples.astype(dtype)
