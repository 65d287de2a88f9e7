"""reduce, region and layers: what the decoder gives for them agrees with the
full decode (a window of a lossless file is that window of the image, a
window of a reduced decode that window of the reduced image); test_shared
compares them with the tool's decodes."""

import numpy as np
import pytest

import korvax
from conftest import psnr


@pytest.fixture(scope="module")
def lossless():
    y, x = np.mgrid[0:150, 0:210]
    array = np.stack([(x * 5 + y) % 256, (x ^ y) % 256, (y * 7) % 256], axis=-1).astype(np.uint8)
    return array, korvax.encode(array, lossless=True, tile=(64, 48))


@pytest.mark.parametrize("region", [(0, 0, 210, 150), (10, 20, 74, 61), (63, 47, 65, 49), (200, 140, 210, 150),
                                    (200, 140, 300, 400)])
def test_a_region_of_a_lossless_file_is_that_window(lossless, region):
    array, data = lossless
    x0, y0, x1, y1 = region
    np.testing.assert_array_equal(korvax.decode(data, region=region), array[y0:y1, x0:x1])


@pytest.mark.parametrize("reduce", [1, 2, 3])
def test_a_region_of_a_reduced_decode_is_that_window_at_its_resolution(lossless, reduce):
    array, data = lossless
    x0, y0, x1, y1 = 21, 30, 101, 91
    scale = 1 << reduce
    whole = korvax.decode(data, reduce=reduce)
    window = whole[-(-y0 // scale):-(-y1 // scale), -(-x0 // scale):-(-x1 // scale)]
    np.testing.assert_array_equal(korvax.decode(data, reduce=reduce, region=(x0, y0, x1, y1)), window)


@pytest.mark.parametrize("reduce", [1, 2, 5])
def test_reduce_halves_the_size_at_each_level(reduce):
    y, x = np.mgrid[0:150, 0:210]
    smooth = ((x + 2 * y) * 255 // 510).astype(np.uint8)
    image = korvax.decode(korvax.encode(smooth, lossless=True), reduce=reduce)
    scale = 1 << reduce
    assert image.shape == (-(-150 // scale), -(-210 // scale))
    # Sample (i, j) of the low band stands at (scale * i, scale * j) of the
    # image: on a smooth picture it is close to the sample there.
    assert psnr(smooth[::scale, ::scale], image) > 40


def test_fewer_layers_give_a_coarser_decode():
    y, x = np.mgrid[0:120, 0:160]
    array = ((x * y) % 256).astype(np.uint8)
    data = korvax.encode(array, bpp=[0.5, 1.5, 4])
    full = korvax.decode(data)
    np.testing.assert_array_equal(korvax.decode(data, layers=3), full)
    np.testing.assert_array_equal(korvax.decode(data, layers=7), full)
    quality = [psnr(array, korvax.decode(data, layers=n)) for n in (1, 2)] + [psnr(array, full)]
    assert quality == sorted(quality) and quality[0] < quality[2]
