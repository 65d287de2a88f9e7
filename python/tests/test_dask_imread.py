"""korvax.dask.imread: lazy arrays whose chunks are the tiles (or regions),
decoded by the region decoder on compute. Any part computed equals the same
part of korvax.decode; opening reads headers only; a window decodes only the
tiles it meets (the library's count of reconstructed tiles says so); the
graph holds names and numbers, no pixels or handles; fsspec URLs work."""

import pickle

import numpy as np
import pytest

import korvax

dask = pytest.importorskip("dask", reason="Dask is not installed (Debian: python3-dask)")
import korvax.dask  # noqa: E402  (needs dask)

import huge_tiled  # noqa: E402
from conftest import shared_codestreams  # noqa: E402


@pytest.fixture(scope="module")
def colour():
    rng = np.random.default_rng(3)
    y, x = np.mgrid[0:203, 0:301]
    return np.stack([(x + y) % 256, rng.integers(0, 256, x.shape), (x * y) % 251], axis=-1).astype(np.uint8)


@pytest.fixture(scope="module")
def files(colour, tmp_path_factory):
    """The colour picture tiled 64 x 48 as a JP2 file, a codestream and
    this system's scrambled file (which the index does not reach), and in
    one tile as a codestream, with 3 layers."""
    folder = tmp_path_factory.mktemp("imread")
    made = {}
    for name, options in [("tiled.jp2", {"tile": (48, 64), "lossless": True}),
                          ("tiled.j2k", {"tile": (48, 64), "bpp": [1, 2, 4]}),
                          ("tiled.kvx", {"tile": (48, 64), "lossless": True}),
                          ("whole.j2k", {"bpp": [0.5, 1, 3]})]:
        path = folder / name
        korvax.encode(colour, path, **options)
        made[name] = path
    return made


@pytest.mark.parametrize("name", ["tiled.jp2", "tiled.j2k", "tiled.kvx", "whole.j2k"])
@pytest.mark.parametrize("reduce, layers, chunks", [(0, None, None), (1, None, None), (3, None, 50),
                                                    (0, 2, (17, 90)), (2, 1, None), (0, None, 1000)])
def test_arrays_compute_to_the_whole_decode(files, name, reduce, layers, chunks):
    whole = korvax.decode(files[name], reduce=reduce, layers=layers)
    array = korvax.dask.imread(files[name], reduce=reduce, layers=layers, chunks=chunks)
    assert array.shape == whole.shape and array.dtype == whole.dtype
    np.testing.assert_array_equal(array.compute(scheduler="threads"), whole)


def test_chunks_follow_the_tile_grid_or_the_regions(files):
    tiled = korvax.dask.imread(files["tiled.jp2"])
    assert tiled.chunks == ((48, 48, 48, 48, 11), (64, 64, 64, 64, 45), (3,))
    # At reduce 2 a tile of 64 x 48 is 16 x 12.
    assert korvax.dask.imread(files["tiled.jp2"], reduce=2).chunks[:2] == ((12,) * 4 + (3,), (16,) * 4 + (12,))
    assert korvax.dask.imread(files["whole.j2k"], chunks=(100, 120)).chunks[:2] == ((100, 100, 3), (120, 120, 61))
    whole = korvax.dask.imread(files["whole.j2k"])
    assert whole.chunks[:2] == ((203,), (301,))  # one region of DEFAULT_REGION a side covers it


def test_a_slice_decodes_only_the_tiles_it_meets(files, colour):
    array = korvax.dask.imread(files["tiled.jp2"])
    before = korvax.tiles_decoded()
    part = array[50:100, 100:130].compute(scheduler="sync")
    # Rows 50-99 are in tile rows 1 and 2, columns 100-129 in tile columns 1 and 2.
    assert korvax.tiles_decoded() - before == 4
    np.testing.assert_array_equal(part, colour[50:100, 100:130])


def test_opening_reads_the_headers_only(files, tmp_path):
    """A file whose tile data is nonsense opens; computing it fails."""
    data = bytearray(files["tiled.j2k"].read_bytes())
    first_sod = data.index(b"\xff\x93")
    for k in range(first_sod + 2, first_sod + 200):
        data[k] = 0xFF
    damaged = tmp_path / "damaged.j2k"
    damaged.write_bytes(bytes(data))
    before = korvax.tiles_decoded()
    array = korvax.dask.imread(damaged)
    assert korvax.tiles_decoded() == before
    with pytest.raises(korvax.Error):
        array.compute(scheduler="sync")
    # The other tiles still decode.
    np.testing.assert_array_equal(array[100:, 100:].compute(scheduler="sync"),
                                  korvax.decode(files["tiled.j2k"])[100:, 100:])


def test_a_file_cut_short_still_reads_what_it_has(files, tmp_path):
    """Without a usable tile-part chain the chunks hand the decoder the whole
    file, which refuses the damage (strict, the default) or decodes what the
    file has."""
    data = files["tiled.j2k"].read_bytes()
    cut = tmp_path / "cut.j2k"
    cut.write_bytes(data[:len(data) // 2])
    array = korvax.dask.imread(cut)
    assert array.shape == (203, 301, 3)
    with pytest.raises(korvax.Error):
        array.compute(scheduler="sync")
    # Not strict: what decode() gives, with its warning.
    with pytest.warns(korvax.PartialDecodeWarning):
        lenient = korvax.dask.imread(cut, strict=False).compute(scheduler="sync")
    with pytest.warns(korvax.PartialDecodeWarning):
        np.testing.assert_array_equal(lenient, korvax.decode(cut))


def contents(graph):
    for task in graph.values():
        stack = [task]
        while stack:
            item = stack.pop()
            if isinstance(item, (tuple, list)):
                stack.extend(item)
            else:
                yield item


def test_the_graph_holds_names_and_numbers(files):
    array = korvax.dask.imread(files["tiled.jp2"])
    graph = dict(array.__dask_graph__())
    kinds = {type(item) for item in contents(graph)}
    assert not kinds & {np.ndarray, bytes, bytearray, memoryview}
    assert not any(hasattr(item, "read") for item in contents(graph))
    # 25 chunks: a few hundred bytes each, however big the tiles.
    assert len(pickle.dumps(graph)) < 25 * 600
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(array)).compute(scheduler="sync"),
                                  korvax.decode(files["tiled.jp2"]))


def test_urls_through_fsspec(files):
    fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (Debian: python3-fsspec)")
    expected = korvax.decode(files["tiled.jp2"])
    local = korvax.dask.imread("file://" + str(files["tiled.jp2"]))
    np.testing.assert_array_equal(local.compute(scheduler="threads"), expected)
    with fsspec.open("memory://korvax-tests/tiled.jp2", "wb") as file:
        file.write(files["tiled.jp2"].read_bytes())
    try:
        remote = korvax.dask.imread("memory://korvax-tests/tiled.jp2", reduce=1)
        np.testing.assert_array_equal(remote[20:80].compute(scheduler="threads"),
                                      korvax.decode(files["tiled.jp2"], reduce=1)[20:80])
    finally:
        fsspec.filesystem("memory").rm("korvax-tests", recursive=True)


@pytest.mark.parametrize("call, error", [
    (lambda f: korvax.dask.imread(f["tiled.jp2"], reduce=6), korvax.Error),
    (lambda f: korvax.dask.imread(f["tiled.jp2"], layers=0), korvax.Error),
    (lambda f: korvax.dask.imread(f["tiled.jp2"], chunks=(0, 5)), korvax.Error),
    (lambda f: korvax.dask.imread(f["tiled.jp2"].with_name("absent.jp2")), FileNotFoundError),
    (lambda f: korvax.dask.imread(f["tiled.jp2"], storage_options={"anon": True}), TypeError),
])
def test_refusals(files, call, error):
    with pytest.raises(error):
        call(files)


def test_not_jpeg2000_is_refused(tmp_path):
    path = tmp_path / "text.jp2"
    path.write_bytes(b"not a picture at all" * 10)
    with pytest.raises(korvax.Error):
        korvax.dask.imread(path)


@pytest.fixture(scope="module")
def huge(tmp_path_factory):
    """16384 x 16384 samples in 256 tiles of 1024 x 1024."""
    path = tmp_path_factory.mktemp("huge") / "huge.j2k"
    decoded = huge_tiled.make(path, 16, 16)
    return path, decoded


def test_a_window_of_a_huge_file_decodes_its_six_tiles(huge):
    path, decoded = huge
    array = korvax.dask.imread(path)
    assert array.shape == (16384, 16384) and array.numblocks == (16, 16)
    before = korvax.tiles_decoded()
    window = array[8000:9000, 3000:5000].compute()
    # Rows 8000-8999 meet tile rows 7 and 8, columns 3000-4999 tile columns 2 to 4.
    assert korvax.tiles_decoded() - before == 6
    np.testing.assert_array_equal(window, huge_tiled.expected_window(decoded, 1024, (8000, 9000), (3000, 5000)))


def test_windows_of_a_huge_file_at_lower_resolutions(huge):
    path, decoded = huge
    array = korvax.dask.imread(path, reduce=3)
    assert array.shape == (2048, 2048)
    before = korvax.tiles_decoded()
    window = array[1000:1100, 380:390].compute()
    assert korvax.tiles_decoded() - before == 4  # tile rows 7 and 8, tile columns 2 and 3
    tiles = [korvax.decode(korvax.encode(t, format="j2k", bpp=0.5), reduce=3)
             for t in huge_tiled.tile_pictures(1024)]
    np.testing.assert_array_equal(window, huge_tiled.expected_window(tiles, 128, (1000, 1100), (380, 390)))


@pytest.mark.parametrize("path", shared_codestreams() or [None], ids=lambda p: p.name if p else "absent")
def test_other_encoders_files(shared_dir, path):
    """Origins, tile grids off the origin, sub-sampling, many tile-parts:
    every shared codestream that decode() takes as one array computes to it."""
    try:
        whole = korvax.decode(path)
    except korvax.Error:
        pytest.skip(f"{path.name}: decode() gives no single array for it")
    array = korvax.dask.imread(path, chunks=None)
    assert array.shape == whole.shape
    np.testing.assert_array_equal(array.compute(scheduler="sync"), whole)


def test_damaged_headers_never_mislead_the_index(colour):
    """Seeded changes to the bytes of a tiled file: opening and computing
    either raise korvax.Error (or OSError) or give what decode() gives the
    same bytes whenever decode() takes them."""
    original = bytearray(korvax.encode(colour[:64, :80], format="j2k", tile=(16, 24), lossless=True))
    header_end = original.index(b"\xff\x93")  # the first tile-part's data
    rng = np.random.default_rng(31)
    compared = 0
    for case in range(150):
        data = bytearray(original)
        for _ in range(1 + case % 3):
            at = int(rng.integers(0, header_end if case % 2 else len(data)))
            data[at] = int(rng.integers(0, 256))
        if case % 7 == 0:
            data = data[:int(rng.integers(len(data) // 2, len(data)))]
        try:
            expected = korvax.decode(bytes(data), strict=True)
        except korvax.Error:
            expected = None
        with fsspec_memory(bytes(data)) as url:
            try:
                got = korvax.dask.imread(url).compute(scheduler="sync")
            except (korvax.Error, OSError):
                continue
        if expected is not None:
            np.testing.assert_array_equal(got, expected)
            compared += 1
    assert compared > 20


class fsspec_memory:
    """The bytes as memory://korvax-damage/file.j2k for the with block."""

    def __init__(self, data):
        self.fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed (Debian: python3-fsspec)")
        self.data = data

    def __enter__(self):
        with self.fsspec.open("memory://korvax-damage/file.j2k", "wb") as file:
            file.write(self.data)
        return "memory://korvax-damage/file.j2k"

    def __exit__(self, *exc):
        self.fsspec.filesystem("memory").rm("korvax-damage", recursive=True)
