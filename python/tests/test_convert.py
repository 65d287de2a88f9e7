"""korvax.dask.convert on Dask's threads, and `korvax convert` through the
tool: pictures written here (PNG, PNM, PGX, TIFF) become JP2 files that
decode to their samples (lossless by default, bits kept), with a row of
results each; valid outputs are skipped, damaged ones redone; failures stay
in their rows; nothing half-written or temporary is left."""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import korvax

pytest.importorskip("dask", reason="Dask is not installed (Debian: python3-dask)")
import korvax.dask  # noqa: E402

import pictures  # noqa: E402


@pytest.fixture
def archive(tmp_path):
    """A folder of pictures and the samples each holds."""
    folder = tmp_path / "archive"
    folder.mkdir()
    made = {}
    rgb = pictures.photo(60, 80, 3)
    pictures.write_png(folder / "rgb.png", rgb)
    made["rgb.png"] = (rgb, 8)
    rgba16 = pictures.photo(33, 47, 4, np.uint16)
    pictures.write_png(folder / "rgba16.png", rgba16)
    made["rgba16.png"] = (rgba16, 16)
    grey12 = pictures.photo(100, 80, 1, np.uint16, bits=12, seed=1)
    pictures.write_pnm(folder / "grey12.pgm", grey12, 4095)
    made["grey12.pgm"] = (grey12, 12)
    colour = pictures.photo(96, 128, 3, seed=2)
    pictures.write_pnm(folder / "colour.ppm", colour, 255)
    made["colour.ppm"] = (colour, 8)
    signed = pictures.photo(20, 30, 1, np.uint16, bits=10, seed=3).astype(np.int16) - 512
    pictures.write_pgx(folder / "signed.pgx", signed, 10)
    made["signed.pgx"] = (signed, 10)
    tifffile = pytest.importorskip("tifffile", reason="tifffile is not installed (Debian: python3-tifffile)")
    tiff = pictures.photo(40, 36, 3, np.uint16, seed=4)
    tifffile.imwrite(folder / "scan.tif", tiff, photometric="rgb", compression="zlib")
    made["scan.tif"] = (tiff, 16)
    old = 1_000_000_000
    for name in made:
        os.utime(folder / name, (old, old))
    return folder, made


def check_outputs(target, made):
    for name, (samples, bits) in made.items():
        output = target / (pathlib.Path(name).stem + ".jp2")
        description = korvax.info(output)
        assert description["container"] == "jp2" and description["complete"]
        assert {c["precision"] for c in description["components"]} == {bits}
        np.testing.assert_array_equal(korvax.decode(output), samples)
        assert os.stat(output).st_mtime == 1_000_000_000  # the source's time kept
    assert not [p for p in target.iterdir() if p.name.startswith(".")]  # no temporary files


def test_a_folder_converts_lossless_with_its_bits(archive, tmp_path):
    folder, made = archive
    target = tmp_path / "jp2"
    results = korvax.dask.convert(folder, target, progress=False)
    assert [os.path.basename(r.source) for r in results] == sorted(made)
    for r in results:
        assert r.status == "converted", r.error
        assert r.psnr == float("inf") and r.error == ""
        assert r.bytes == os.path.getsize(r.target)
    check_outputs(target, made)
    table = results.table()
    assert "6 files: 6 converted, 0 skipped, 0 failed" in table and table.count("exact") == 6


def test_the_jp2_files_carry_the_pictures_metadata(tmp_path):
    """A PNG's resolution and XMP packet go into its JP2 file, as
    korvax.encode_file puts them."""
    folder = tmp_path / "tagged"
    folder.mkdir()
    xmp = '<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>'
    samples = pictures.photo(40, 50, 3)
    pictures.write_png(folder / "tagged.png", samples, per_metre=11811, xmp=xmp)
    pictures.write_png(folder / "plain.png", samples)
    results = korvax.dask.convert(folder, tmp_path / "jp2", progress=False)
    assert [r.status for r in results] == ["converted", "converted"]
    tagged = korvax.info(tmp_path / "jp2" / "tagged.jp2")["jp2"]
    resolution = tagged.get("capture_resolution") or tagged["display_resolution"]
    assert resolution["horizontal_per_metre"] == pytest.approx(11811, rel=1e-3)
    assert [u["xmp"] for u in tagged["uuid"]] == [True]
    assert (tmp_path / "jp2" / "tagged.jp2").read_bytes() == korvax.encode_file(folder / "tagged.png", format="jp2",
                                                                                lossless=True)
    plain = korvax.info(tmp_path / "jp2" / "plain.jp2")["jp2"]
    assert "capture_resolution" not in plain and plain["uuid"] == []
    np.testing.assert_array_equal(korvax.decode(tmp_path / "jp2" / "tagged.jp2"), samples)


def test_lossy_options_give_their_psnr(archive, tmp_path):
    folder, made = archive
    results = korvax.dask.convert(str(folder / "*.p*m"), tmp_path / "lossy", bpp=2, irreversible=True,
                                  progress=False)
    assert sorted(os.path.basename(r.source) for r in results) == ["colour.ppm", "grey12.pgm"]
    for r in results:
        assert r.status == "converted", r.error
        samples, bits = made[os.path.basename(r.source)]
        decoded = korvax.decode(r.target)
        error = np.mean((decoded.astype(float) - samples.astype(float)) ** 2)
        assert r.psnr == pytest.approx(10 * np.log10(((1 << bits) - 1) ** 2 / error))
        assert 10 < r.psnr < 80  # lossy, not exact
        assert r.bytes <= 2 * samples.shape[0] * samples.shape[1] / 8 + 200  # the JP2 boxes beside


def test_a_second_run_skips_valid_outputs_and_redoes_damaged_ones(archive, tmp_path):
    folder, made = archive
    target = tmp_path / "jp2"
    korvax.dask.convert(folder, target, progress=False)
    damaged = target / "rgb.jp2"
    damaged.write_bytes(damaged.read_bytes()[:200])
    # What a run stopped on its way left: a temporary file.
    stray = target / ".scan.jp2.korvax-part-0123456789ab-cafe"
    stray.write_bytes(b"half")
    results = korvax.dask.convert(folder, target, progress=False)
    status = {os.path.basename(r.source): r.status for r in results}
    assert status == {name: "converted" if name == "rgb.png" else "skipped" for name in made}
    assert not stray.exists()
    check_outputs(target, made)
    again = korvax.dask.convert(folder, target, progress=False, overwrite=True)
    assert {r.status for r in again} == {"converted"}


def test_failures_stay_in_their_rows(archive, tmp_path):
    folder, made = archive
    (folder / "text.png").write_bytes(b"this is not a picture")
    (folder / "cut.png").write_bytes((folder / "rgb.png").read_bytes()[:100])
    (folder / "photo.tif").write_bytes(b"II*\x00" + b"\x00" * 20)
    sources = sorted(str(p) for p in folder.iterdir()) + [str(folder / "absent.png"), str(folder / "sub" / "rgb.png")]
    (folder / "sub").mkdir()
    pictures.write_png(folder / "sub" / "rgb.png", made["rgb.png"][0])
    target = tmp_path / "jp2"
    results = korvax.dask.convert(sources, target, progress=False)
    rows = {os.path.relpath(r.source, folder): r for r in results}
    for name in ("text.png", "cut.png", "photo.tif", "absent.png"):
        assert rows[name].status == "failed" and rows[name].error and rows[name].bytes is None
        assert not (target / (pathlib.Path(name).stem + ".jp2")).exists()
    assert rows[os.path.join("sub", "rgb.png")].status == "failed"
    assert "the same target as" in rows[os.path.join("sub", "rgb.png")].error
    for name in made:
        assert rows[name].status == "converted"
    check_outputs(target, made)
    assert "5 failed" in results.table()


def test_a_failed_write_leaves_nothing(archive, tmp_path, monkeypatch):
    folder, made = archive

    def full_disk(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", full_disk)
    target = tmp_path / "jp2"
    results = korvax.dask.convert(folder, target, progress=False)
    assert {r.status for r in results} == {"failed"}
    assert all("No space left" in r.error for r in results)
    assert list(target.iterdir()) == []


def test_progress_lines(archive, tmp_path, capsys):
    folder, made = archive
    korvax.dask.convert(folder, tmp_path / "jp2", progress=True)
    lines = capsys.readouterr().err.strip().splitlines()
    assert lines and lines[-1].startswith("korvax convert: 6/6 files [")
    assert "files/s]" in lines[-1]


def test_refused_options(archive, tmp_path):
    folder, _ = archive
    with pytest.raises(TypeError):
        korvax.dask.convert(folder, tmp_path, format="j2k")
    with pytest.raises(TypeError):
        korvax.dask.convert(folder, tmp_path, quality=3)


def run_tool(tool, *args, cwd):
    env = dict(os.environ, KORVAX_PYTHON=sys.executable,
               PYTHONPATH=os.pathsep.join([str(pathlib.Path(korvax.__file__).parent.parent)]
                                          + os.environ.get("PYTHONPATH", "").split(os.pathsep)))
    return subprocess.run([tool, "convert", *args], capture_output=True, text=True, cwd=cwd, env=env,
                          timeout=300, stdin=subprocess.DEVNULL)


def test_the_tool_hands_convert_to_python(tool, archive, tmp_path):
    folder, made = archive
    # Names that a shell would take for commands.
    strange = folder / "a;touch injected.png"
    pictures.write_png(strange, made["rgb.png"][0])
    quoted = folder / "$(touch injected2).ppm"
    pictures.write_pnm(quoted, made["colour.ppm"][0], 255)
    os.utime(strange, (1_000_000_000,) * 2)
    os.utime(quoted, (1_000_000_000,) * 2)
    made = dict(made, **{strange.name: made["rgb.png"], quoted.name: made["colour.ppm"]})
    run = run_tool(tool, str(folder), "-o", str(tmp_path / "out"), cwd=tmp_path)
    assert run.returncode == 0, run.stderr
    assert "8 files: 8 converted, 0 skipped, 0 failed" in run.stdout
    check_outputs(tmp_path / "out", made)
    assert not list(tmp_path.glob("injected*")) and not list(folder.glob("injected*"))
    again = run_tool(tool, str(folder / "*.png"), "-o", str(tmp_path / "out"), "-q", cwd=tmp_path)
    assert again.returncode == 0 and again.stdout == ""


def test_the_tool_reports_failures_and_wrong_arguments(tool, archive, tmp_path):
    folder, _ = archive
    (folder / "text.png").write_bytes(b"no picture")
    run = run_tool(tool, str(folder), "-o", str(tmp_path / "out"), "--levels", "3", cwd=tmp_path)
    assert run.returncode == 3
    assert "text.png" in run.stderr and "1 failed" in run.stdout
    assert run_tool(tool, str(folder), cwd=tmp_path).returncode == 1  # no -o
    assert run_tool(tool, str(folder), "-o", str(tmp_path), "--bpp", "x", cwd=tmp_path).returncode == 1
    assert run_tool(tool, str(tmp_path / "none*.png"), "-o", str(tmp_path), cwd=tmp_path).returncode == 2
    helped = subprocess.run([tool, "convert", "--help"], capture_output=True, text=True, timeout=60)
    assert helped.returncode == 0 and helped.stdout.startswith("usage: korvax convert")


def test_the_tool_without_python(tool, tmp_path):
    env = dict(os.environ, KORVAX_PYTHON=str(tmp_path / "no-python-here"))
    run = subprocess.run([tool, "convert", "x.png", "-o", str(tmp_path)], capture_output=True, text=True,
                         env=env, timeout=60)
    assert run.returncode == 2 and "no-python-here" in run.stderr
