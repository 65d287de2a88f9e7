"""Archives of pictures converted to JP2 files on a Dask scheduler:
korvax.dask.convert. One task per file, each independent and safe to run
again: it reads its picture, encodes it, decodes the result to check it
(and measure its PSNR), writes it to a temporary file beside the target and
renames that over the target. A task that fails reports why in its row of
the results; a worker that dies leaves at most a temporary file, which the
run removes at its end, and the scheduler runs the task again elsewhere.
"""

from __future__ import annotations

import dataclasses
import glob
import inspect
import math
import os
import sys
import time
import uuid

import numpy as np

from . import _images, _korvax
from . import decode as _decode
from . import _encode_picture
from . import encode as _encode
from . import info as _info

_PART_MARK = ".korvax-part-"
_TARGET_OPTIONS = ("rate", "bpp", "psnr", "lossless")


@dataclasses.dataclass
class ConvertResult:
    """One row of convert()'s results.

    status   'converted', 'skipped' (a valid output was there) or 'failed'
    bytes    the output file's size (None when failed)
    psnr     of the decoded output against the picture, over all samples
             (inf when exact; None when skipped or failed)
    error    why the file failed ("" otherwise)
    warning  what the reader said of a file it read ("a TIFF of 3 pages:
             the first is read"), else ""
    seconds  the task's time
    """

    source: str
    target: str
    status: str
    bytes: int | None = None
    psnr: float | None = None
    error: str = ""
    seconds: float = 0.0
    warning: str = ""


class ConvertResults(list):
    """The rows of a conversion, in the order of the sources; str() (and
    table()) is a text table, failed() the rows that failed."""

    def failed(self):
        return [r for r in self if r.status == "failed"]

    def table(self):
        return format_results(self)

    def __str__(self):
        return format_results(self)


def format_results(results):
    """A text table of results: file, status, bytes, PSNR, error; and a
    line of totals."""
    lines = [f"{'file':<32} {'status':<9} {'bytes':>11} {'PSNR dB':>8}  error"]
    for r in results:
        size = "" if r.bytes is None else str(r.bytes)
        quality = "" if r.psnr is None else ("exact" if math.isinf(r.psnr) else f"{r.psnr:.2f}")
        note = r.error or (f"warning: {r.warning}" if r.warning else "")
        lines.append(f"{os.path.basename(r.source):<32} {r.status:<9} {size:>11} {quality:>8}  {note}")
    counts = {s: sum(r.status == s for r in results) for s in ("converted", "skipped", "failed")}
    total = sum(r.bytes or 0 for r in results if r.status != "failed")
    lines.append(f"{len(results)} files: {counts['converted']} converted, {counts['skipped']} skipped, "
                 f"{counts['failed']} failed; {total} bytes of JP2")
    return "\n".join(lines)


def _expand(sources):
    """Paths from a path, a glob, a folder or a list of them, in order,
    each once."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    found = []
    for source in sources:
        source = os.fspath(source)
        if os.path.isdir(source):
            found += sorted(p for p in glob.glob(os.path.join(glob.escape(source), "*"))
                            if _images.is_picture_name(p))
        elif os.path.exists(source) or not glob.has_magic(source):
            found.append(source)
        else:
            found += sorted(glob.glob(source))
    seen = set()
    return [os.path.abspath(p) for p in found if not (os.path.abspath(p) in seen or seen.add(os.path.abspath(p)))]


def _valid_output(target):
    """A complete, undamaged JP2 file at target."""
    try:
        description = _info(target)
    except (OSError, _korvax.Error):
        return False
    return (description.get("container") == "jp2" and description.get("complete", False)
            and not description.get("damage") and not description.get("unsupported"))


def _psnr(decoded, samples, bits):
    error = np.mean((decoded.astype(np.float64) - samples.astype(np.float64)) ** 2)
    peak = float((1 << bits) - 1)
    return math.inf if error == 0 else 10 * math.log10(peak * peak / error)


def _write_replacing(target, data, run, times):
    """data at target through a temporary file beside it: the target is
    there whole or not at all."""
    folder, name = os.path.split(target)
    temporary = os.path.join(folder, f".{name}{_PART_MARK}{run}-{uuid.uuid4().hex[:8]}")
    try:
        with open(temporary, "xb") as file:
            file.write(data)
            file.flush()
            os.fsync(file.fileno())
        os.utime(temporary, ns=times)
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def convert_one(source, target, options, run, overwrite=False):
    """Converts one file; a ConvertResult whatever happens (the error in it)."""
    start = time.perf_counter()
    result = ConvertResult(source, target, "failed")
    try:
        if not overwrite and _valid_output(target):
            result.status = "skipped"
            result.bytes = os.path.getsize(target)
            return result
        stat = os.stat(source)
        picture = _images.read_picture(source)
        result.warning = picture.metadata.get("warning", "")
        # The JP2 file carries the picture's ICC profile, resolution and XMP.
        data = _encode_picture(picture.samples, picture.bits, picture.metadata, None, dict(options, format="jp2"))
        decoded = _decode(data)
        if decoded.shape != picture.samples.shape:
            raise _korvax.Error(f"the JP2 file decodes to {decoded.shape}, not {picture.samples.shape}")
        result.psnr = _psnr(decoded, picture.samples, picture.bits)
        # The source's times go with the output, so that its date survives.
        _write_replacing(target, data, run, (stat.st_atime_ns, stat.st_mtime_ns))
        result.status = "converted"
        result.bytes = len(data)
    except Exception as error:  # noqa: BLE001 - one file's failure, whatever it is, is its row
        result.error = str(error) or type(error).__name__
        result.psnr = None
    finally:
        result.seconds = time.perf_counter() - start
    return result


def _remove_parts(targets, run=None):
    """Temporary files beside the targets: of this run, or of any run."""
    for target in targets:
        folder, name = os.path.split(target)
        pattern = f".{glob.escape(name)}{_PART_MARK}{'' if run is None else run + '-'}*"
        for part in glob.glob(os.path.join(glob.escape(folder), pattern)):
            try:
                os.unlink(part)
            except FileNotFoundError:
                pass


class _ProgressLine:
    """'korvax convert: 37/100 files, 1 failed [00:12<00:20, 3.1 files/s]',
    rewritten in place on a terminal, a line per tenth otherwise."""

    def __init__(self, total, stream):
        self.total, self.stream = total, stream
        self.done = self.failed = 0
        self.start = time.monotonic()
        self.terminal = hasattr(stream, "isatty") and stream.isatty()
        self.shown_tenth = -1

    @staticmethod
    def _clock(seconds):
        seconds = int(seconds)
        return f"{seconds // 60:02d}:{seconds % 60:02d}" if seconds < 3600 else \
            f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"

    def update(self, result):
        self.done += 1
        self.failed += result.status == "failed"
        elapsed = time.monotonic() - self.start
        rate = self.done / elapsed if elapsed > 0 else 0.0
        left = (self.total - self.done) / rate if rate > 0 else 0.0
        failed = f", {self.failed} failed" if self.failed else ""
        text = (f"korvax convert: {self.done}/{self.total} files{failed} "
                f"[{self._clock(elapsed)}<{self._clock(left)}, {rate:.1f} files/s]")
        if self.terminal:
            self.stream.write("\r" + text + ("\n" if self.done == self.total else ""))
        elif self.done * 10 // self.total > self.shown_tenth or self.done == self.total:
            self.shown_tenth = self.done * 10 // self.total
            self.stream.write(text + "\n")
        self.stream.flush()


def _run_on_client(client, tasks, progress):
    from distributed import as_completed
    from distributed import progress as dask_progress

    # A worker that dies takes its tasks with it; the scheduler gives them
    # to the others (each task can run again: it replaces its target whole).
    futures = [client.submit(convert_one, *task, key=f"korvax-convert-{task[3]}-{i}", pure=False)
               for i, task in enumerate(tasks)]
    if progress == "dask":
        dask_progress(futures)
    where = {future.key: i for i, future in enumerate(futures)}
    results = {}
    for future in as_completed(futures):
        index = where[future.key]
        try:
            result = future.result()
        except Exception as error:  # the task could not run at all (its workers kept dying)
            source, target = tasks[index][:2]
            result = ConvertResult(source, target, "failed", error=f"{type(error).__name__}: {error}")
        results[index] = result
        if hasattr(progress, "update"):
            progress.update(result)
    return [results[i] for i in range(len(tasks))]


def _run_on_threads(tasks, progress):
    import dask
    from dask.callbacks import Callback

    class Progress(Callback):
        def _posttask(self, key, result, dsk, state, worker_id):
            if isinstance(result, ConvertResult):
                progress.update(result)

    delayed = [dask.delayed(convert_one, pure=False)(*task) for task in tasks]
    if progress == "dask":
        from dask.diagnostics import ProgressBar

        with ProgressBar(out=sys.stderr):
            return list(dask.compute(*delayed, scheduler="threads"))
    if hasattr(progress, "update"):
        with Progress():
            return list(dask.compute(*delayed, scheduler="threads"))
    return list(dask.compute(*delayed, scheduler="threads"))


def convert(sources, target_dir, *, client=None, progress=None, overwrite=False, **encode_options):
    """Converts picture files to JP2 files in target_dir on a Dask scheduler.

    sources         a path, a glob ('scans/*.tif'), a folder (its PNG, TIFF,
                    JPEG, PNM and PGX files) or a list of them.
    target_dir      where NAME.jp2 goes for each source NAME.ext (made if
                    missing). The bits of the samples are kept (a 12-bit
                    PGM or TIFF gives a 12-bit JP2), the picture's ICC
                    profile (where it qualifies for JP2), resolution and
                    XMP packet, and the source's modification time.
    client          a distributed.Client: the files are converted on its
                    cluster (workers must see the same paths). None: Dask's
                    threads in this process.
    progress        None: a progress line on standard error when it is a
                    terminal; True: always; False: none; 'dask': Dask's own
                    progress bar; or an object whose update(result) is
                    called with each ConvertResult as its file is done.
    overwrite       convert again even where a valid JP2 file is there
                    (without it such files are skipped, so a run that was
                    stopped can be started again).
    encode_options  korvax.encode's options (lossless, bpp, rate, psnr,
                    irreversible, layers, tile, levels, order); with no
                    target among them the files are coded lossless.

    Returns ConvertResults: a ConvertResult per source, in order, with the
    bytes written, the PSNR (inf when exact) and the error of a failed file.
    One file's failure never stops the others; nothing half-written is left
    at a target's name.
    """
    for name in ("path", "format", "bits"):
        if name in encode_options:
            raise TypeError(f"{name}= is not an option of convert: each file's own is used")
    known = inspect.signature(_encode).parameters
    for name in encode_options:
        if name not in known or known[name].kind != inspect.Parameter.KEYWORD_ONLY:
            raise TypeError(f"convert() got an unknown encode option {name!r}")
    options = dict(encode_options)
    if not any(options.get(name) not in (None, False) for name in _TARGET_OPTIONS):
        options["lossless"] = True
    paths = _expand(sources)
    target_dir = os.path.abspath(os.fspath(target_dir))
    os.makedirs(target_dir, exist_ok=True)
    run = uuid.uuid4().hex[:12]
    tasks, rows = [], {}
    owners = {}
    for index, path in enumerate(paths):
        target = os.path.join(target_dir, os.path.splitext(os.path.basename(path))[0] + ".jp2")
        if target in owners:
            rows[index] = ConvertResult(path, target, "failed", error=f"the same target as {owners[target]}")
            continue
        owners[target] = path
        tasks.append((index, (path, target, options, run, overwrite)))
    # Temporary files of runs that were stopped go first.
    _remove_parts(owners)
    if progress is None:
        progress = sys.stderr.isatty()
    line = _ProgressLine(len(tasks), sys.stderr) if progress is True and tasks else progress
    try:
        arguments = [task for _, task in tasks]
        if client is not None:
            done = _run_on_client(client, arguments, line)
        else:
            done = _run_on_threads(arguments, line)
    finally:
        _remove_parts(owners, run)
    for (index, _), result in zip(tasks, done):
        rows[index] = result
    return ConvertResults(rows[i] for i in range(len(paths)))
