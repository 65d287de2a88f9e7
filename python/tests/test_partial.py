"""Files cut short: decode() gives the picture of the complete packets with
a korvax.PartialDecodeWarning in the codec's words, strict=True refuses them
as before, and info() describes them with their damage."""

import warnings

import numpy as np
import pytest

import korvax


@pytest.fixture(scope="module")
def picture():
    y, x = np.mgrid[0:96, 0:128]
    ramp = np.stack([x * 2, y * 2, (x + y)], axis=-1) % 256
    return ramp.astype(np.uint8)


@pytest.mark.parametrize("fmt", ["j2k", "jp2", "kvx"])
def test_a_cut_file_decodes_with_a_warning(picture, fmt):
    data = korvax.encode(picture, format=fmt, bpp=[0.5, 2, 4])
    cut = data[: len(data) * 2 // 3]
    with pytest.warns(korvax.PartialDecodeWarning, match=r"partial picture: the codestream ends before EOC at byte \d+; tile 0: \d+ of \d+ packets"):
        partial = korvax.decode(cut)
    assert partial.shape == picture.shape and partial.dtype == picture.dtype
    # Close to the picture (its first layers are there), and not the whole one.
    error = np.abs(partial.astype(int) - picture.astype(int)).mean()
    assert 0 < error < 8
    with pytest.warns(korvax.PartialDecodeWarning):
        planes = korvax.decode_components(cut)
    assert all((planes[c] == partial[:, :, c]).all() for c in range(3))

    with pytest.raises(korvax.Error, match="the codestream ends before EOC") as refused:
        korvax.decode(cut, strict=True)
    assert refused.value.reason == "damaged"
    with pytest.raises(korvax.Error):
        korvax.decode_components(cut, strict=True)


def test_a_whole_file_gives_no_warning_and_warnings_can_be_errors(picture):
    data = korvax.encode(picture, format="jp2", lossless=True)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert (korvax.decode(data) == picture).all()
        with pytest.raises(korvax.PartialDecodeWarning):
            korvax.decode(data[:-100])


def test_info_describes_a_cut_jp2_file(picture):
    data = korvax.encode(picture, format="jp2", lossless=True)
    about = korvax.info(data[: len(data) // 2])
    assert about["container"] == "jp2"
    assert about["complete"] is False
    assert "ends before EOC" in about["damage"]
    assert about["width"] == 128 and about["height"] == 96


def test_lossy_to_lossless_layers(picture):
    noise = np.random.default_rng(5).integers(0, 24, picture.shape)
    picture = (picture // 2 + noise).astype(np.uint8)
    data = korvax.encode(picture, format="jp2", bpp=[0.25, 0.5, 1], lossless=True)
    assert korvax.info(data)["coding"]["layers"] == 4
    assert (korvax.decode(data) == picture).all()
    previous = None
    for layers, bpp in zip((1, 2, 3), (0.25, 0.5, 1)):
        lossy = korvax.decode(data, layers=layers)
        error = np.abs(lossy.astype(int) - picture.astype(int)).mean()
        assert error > 0
        if previous is not None:
            assert error < previous
        previous = error
    with pytest.raises(korvax.Error, match="reversible"):
        korvax.encode(picture, bpp=[0.5], lossless=True, irreversible=True)
