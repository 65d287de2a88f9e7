"""Calls from several threads at once give what the same calls give one
after the other."""

from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import korvax


@pytest.fixture(scope="module")
def files():
    rng = np.random.default_rng(21)
    arrays = [rng.integers(0, 1 << bits, (96 + 8 * k, 128 - 4 * k, 3), dtype=np.uint16)
              for k, bits in enumerate([8, 10, 12, 16] * 3)]
    options = [{"lossless": True}, {"bpp": 2}, {"bpp": 1, "irreversible": True}, {"bpp": [1, 3], "tile": 64}]
    return [(a, korvax.encode(a, bits=max(int(a.max()).bit_length(), 1), **options[k % 4]), options[k % 4])
            for k, a in enumerate(arrays)]


def test_parallel_decodes_equal_serial_ones(files):
    serial = [korvax.decode(data) for _, data, _ in files]
    with ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(4):
            parallel = list(pool.map(korvax.decode, [data for _, data, _ in files]))
            for expected, got in zip(serial, parallel):
                np.testing.assert_array_equal(got, expected)


def test_parallel_encodes_equal_serial_ones(files):
    def encode(item):
        array, data, options = item
        return korvax.encode(array, bits=max(int(array.max()).bit_length(), 1), **options)

    with ThreadPoolExecutor(max_workers=6) as pool:
        for _ in range(2):
            assert list(pool.map(encode, files)) == [data for _, data, _ in files]


def test_parallel_failures_stay_with_their_calls(files):
    good = files[0][1]
    sources = [good, good[: len(good) // 3], b"not a codestream", good] * 6

    def outcome(source):
        try:
            return korvax.decode(source).shape
        except korvax.Error as error:
            return error.reason

    serial = [outcome(s) for s in sources]
    assert {"not_jpeg2000", files[0][0].shape} <= set(serial)
    with ThreadPoolExecutor(max_workers=6) as pool:
        assert list(pool.map(outcome, sources)) == serial


def test_encodes_and_decodes_mixed_in_threads(files):
    jobs = [("decode", data, None) if k % 2 else ("encode", array, options)
            for k, (array, data, options) in enumerate(files * 3)]

    def run(job):
        kind, value, options = job
        if kind == "decode":
            return korvax.decode(value).tobytes()
        return korvax.encode(value, bits=max(int(value.max()).bit_length(), 1), **options)

    serial = [run(job) for job in jobs]
    with ThreadPoolExecutor(max_workers=8) as pool:
        assert list(pool.map(run, jobs)) == serial
