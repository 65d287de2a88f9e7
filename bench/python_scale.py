#!/usr/bin/python3
"""Data at scale from Python: the two figures of docs/python-at-scale.md.

    /usr/bin/python3 bench/python_scale.py window [--runs 3]
    /usr/bin/python3 bench/python_scale.py convert [--copies 100] [--workers 1,2,4] [--lossless]

window: a 16384 x 16384 tiled codestream (256 tiles of 1024 x 1024, made as
python/tests/huge_tiled.py makes it) read through korvax.dask.imread, the
window [8000:9000, 3000:5000] against korvax.decode of the whole file. Each
run is a fresh process (time from before the open to the array in hand, and
its peak RSS from getrusage), the two kinds alternating.

convert: the photos of ../shared/bench (KORVAX_SHARED_DIR) copied --copies
times each into a temporary folder, converted by korvax.dask.convert on a
distributed.LocalCluster of 1, 2 and 4 worker processes on 127.0.0.1 (one
thread each, KORVAX_THREADS=1 so that a worker is one core), at --bpp 1
with the 9/7 wavelet unless --lossless. Prints files per second and the
speed-up against one worker, with the core count and the load average.

The module must be importable (installed, or PYTHONPATH=build/python/python).
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROJECT = pathlib.Path(__file__).resolve().parents[1]
SHARED = pathlib.Path(os.environ.get("KORVAX_SHARED_DIR", PROJECT.parent / "shared"))

WINDOW_RUN = """
import resource, sys, time
import korvax, korvax.dask
start = time.perf_counter()
if sys.argv[2] == "window":
    pixels = korvax.dask.imread(sys.argv[1])[8000:9000, 3000:5000].compute(scheduler="threads")
else:
    pixels = korvax.decode(sys.argv[1])
seconds = time.perf_counter() - start
print(seconds, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, pixels.shape[0], pixels.shape[1],
      korvax.tiles_decoded())
"""


def situation():
    load = os.getloadavg()
    return f"{os.cpu_count()} cores, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f}"


def window(args):
    sys.path.insert(0, str(PROJECT / "python" / "tests"))
    import huge_tiled

    folder = pathlib.Path(tempfile.mkdtemp(prefix="korvax-window-"))
    try:
        path = folder / "huge.j2k"
        huge_tiled.make(path, 16, 16)
        print(f"16384 x 16384, 256 tiles, {path.stat().st_size} bytes; {situation()}")
        figures = {"window": [], "whole": []}
        for _ in range(args.runs):
            for kind in figures:
                run = subprocess.run([sys.executable, "-c", WINDOW_RUN, str(path), kind], capture_output=True,
                                     text=True, check=True)
                seconds, rss, rows, columns, tiles = run.stdout.split()
                figures[kind].append((float(seconds), int(rss), f"{rows} x {columns}", int(tiles)))
        for kind, runs in figures.items():
            times = sorted(r[0] for r in runs)
            print(f"{kind:>6}: {runs[0][2]:>13} samples, {runs[0][3]:3d} tiles decoded, "
                  f"median {statistics.median(times) * 1000:8.1f} ms (best {times[0] * 1000:.1f}), "
                  f"peak RSS {max(r[1] for r in runs) / 1024:.0f} MiB")
        print(f"after: {situation()}")
    finally:
        shutil.rmtree(folder)


def convert(args):
    os.environ["KORVAX_THREADS"] = "1"
    import distributed

    import korvax.dask

    photos = sorted((SHARED / "bench").glob("*.ppm"))
    if not photos:
        sys.exit(f"no photos in {SHARED / 'bench'} (set KORVAX_SHARED_DIR)")
    folder = pathlib.Path(tempfile.mkdtemp(prefix="korvax-convert-"))
    try:
        sources = folder / "sources"
        sources.mkdir()
        for k in range(args.copies):
            for photo in photos:
                copy = sources / f"{photo.stem}-{k:03d}.ppm"
                try:
                    os.link(photo, copy)  # the same bytes, no disk space
                except OSError:
                    shutil.copyfile(photo, copy)
        count = args.copies * len(photos)
        options = {"lossless": True} if args.lossless else {"bpp": 1, "irreversible": True}
        print(f"{count} files ({len(photos)} photos x {args.copies}), {options}; {situation()}")
        timed = []
        for workers in [int(w) for w in args.workers.split(",")]:
            target = folder / f"jp2-{workers}"
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          host="127.0.0.1", dashboard_address=None, silence_logs=40) as cluster, \
                    distributed.Client(cluster) as client:
                client.wait_for_workers(workers)
                start = time.perf_counter()
                results = korvax.dask.convert(sources, target, client=client, progress=False, **options)
                seconds = time.perf_counter() - start
            timed.append((workers, seconds, len(results.failed()), situation()))
            shutil.rmtree(target)
        # The speed-up against the run on one worker, wherever it came in
        # the order (--workers 4,2,1 puts it last, against a load that drifts).
        one = next((seconds for workers, seconds, _, _ in timed if workers == 1), timed[0][1])
        for workers, seconds, failed, load in timed:
            print(f"{workers} worker process{'es' if workers > 1 else '  '}: {seconds:7.1f} s, "
                  f"{count / seconds:6.1f} files/s, speed-up {one / seconds:4.2f}, {failed} failed; {load}")
    finally:
        shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    w = commands.add_parser("window")
    w.add_argument("--runs", type=int, default=3)
    c = commands.add_parser("convert")
    c.add_argument("--copies", type=int, default=100)
    c.add_argument("--workers", default="1,2,4")
    c.add_argument("--lossless", action="store_true")
    args = parser.parse_args()
    window(args) if args.command == "window" else convert(args)


if __name__ == "__main__":
    main()
