"""Repeated calls keep neither references nor memory: the reference counts of
what goes in stay as they were, and the process's resident memory stops
growing after the first calls."""

import gc
import sys

import numpy as np
import pytest

import korvax


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096


@pytest.fixture(scope="module")
def image():
    array = np.random.default_rng(4).integers(0, 256, (200, 300, 3), dtype=np.uint8)
    return array, korvax.encode(array, bpp=3)


def calls(array, data):
    korvax.decode(data)
    korvax.decode_components(memoryview(data))
    korvax.encode(array, bpp=2)
    korvax.encode(array[:, ::2], lossless=True)  # the copy of a strided array
    for bad in (data[:200], b"junk"):
        try:
            korvax.decode(bad)
        except korvax.Error:
            pass
    try:
        korvax.encode(array.astype(np.float32))
    except korvax.Error:
        pass


def test_inputs_keep_their_reference_counts(image):
    array, data = image
    before = sys.getrefcount(array), sys.getrefcount(data)
    for _ in range(20):
        calls(array, data)
    gc.collect()
    assert (sys.getrefcount(array), sys.getrefcount(data)) == before


def test_results_are_owned_by_the_caller_alone(image):
    array, data = image
    decoded = korvax.decode(data)
    assert sys.getrefcount(decoded) == 2  # the name and getrefcount's argument
    assert decoded.base is None or sys.getrefcount(decoded.base) == 2
    encoded = korvax.encode(array, bpp=1)
    assert sys.getrefcount(encoded) == 2


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/self/statm")
def test_memory_and_objects_stay_flat_over_repeated_calls(image):
    array, data = image
    for _ in range(20):
        calls(array, data)
    gc.collect()
    objects = len(gc.get_objects())
    start = resident_bytes()
    for _ in range(100):
        calls(array, data)
    gc.collect()
    # A leak of the smallest result here (a 200 x 300 decode is 180 kB) would
    # add 18 MB over the 100 rounds; a leaked Python object shows in the count.
    assert resident_bytes() - start < 8 << 20
    assert len(gc.get_objects()) - objects < 50
