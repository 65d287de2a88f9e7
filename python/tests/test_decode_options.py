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
    return array, korvax.encode(array, lossless=True, tile=(48, 64))  # 48 rows, 64 columns


# Regions in NumPy's order, (row0, col0, row1, col1): decode(region=...)
# is the array's own slice.
@pytest.mark.parametrize("region", [(0, 0, 150, 210), (20, 10, 61, 74), (47, 63, 49, 65), (140, 200, 150, 210),
                                    (140, 200, 400, 300)])
def test_a_region_of_a_lossless_file_is_that_window(lossless, region):
    array, data = lossless
    row0, col0, row1, col1 = region
    np.testing.assert_array_equal(korvax.decode(data, region=region), array[row0:row1, col0:col1])
    window = np.s_[row0:row1, col0:col1]
    np.testing.assert_array_equal(korvax.decode(data, region=window), array[window])
    np.testing.assert_array_equal(korvax.decode_components(data, region=window)[1], array[window][..., 1])


@pytest.mark.parametrize("region", [np.s_[10:20, 5:], np.s_[10:20:2, 5:9], np.s_[20:10, 5:9], (1, 2, 3),
                                    (5, 5, 5, 9), "0,0,10,10"])
def test_regions_that_are_not_windows_are_refused(lossless, region):
    with pytest.raises(korvax.Error, match="region"):
        korvax.decode(lossless[1], region=region)


def test_tiles_are_rows_and_columns_as_numpy_orders_them():
    # tile=(rows, columns): 64 x 48 (rows x columns) tiles of a 150 x 210 picture, 3 x 5 of them.
    array = np.zeros((150, 210), np.uint8)
    about = korvax.info(korvax.encode(array, lossless=True, tile=(64, 48)))
    assert (about["tiles"]["height"], about["tiles"]["width"]) == (64, 48)


@pytest.mark.parametrize("reduce", [1, 2, 3])
def test_a_region_of_a_reduced_decode_is_that_window_at_its_resolution(lossless, reduce):
    array, data = lossless
    x0, y0, x1, y1 = 21, 30, 101, 91
    scale = 1 << reduce
    whole = korvax.decode(data, reduce=reduce)
    window = whole[-(-y0 // scale):-(-y1 // scale), -(-x0 // scale):-(-x1 // scale)]
    np.testing.assert_array_equal(korvax.decode(data, reduce=reduce, region=np.s_[y0:y1, x0:x1]), window)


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
