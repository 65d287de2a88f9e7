#!/usr/bin/python3
"""Decoding a 1024 x 768 file from Python against the korvax tool's decode of
the same file: paired whole-process runs (the tool writing a PPM; Python
importing korvax and decoding, less Python importing korvax alone), and the
in-process decode beside the cost of one copy of its result.

    /usr/bin/python3 bench/python_decode.py [--tool build/release/tools/korvax/korvax] [--runs 15] [PHOTO.ppm]

The photo defaults to ../shared/bench/kodim23_1024x768.ppm (a generated
frame when that is absent); it is encoded by the tool at rate 75 (1 bit per
pixel) and losslessly into a temporary folder. The module must be importable
(installed, or PYTHONPATH=build/python/python).
"""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import korvax

PROJECT = pathlib.Path(__file__).resolve().parents[1]
THREADS = 6
DEFAULT_PHOTO = PROJECT.parent / "shared" / "bench" / "kodim23_1024x768.ppm"


def generated_frame(path):
    y, x = np.mgrid[0:768, 0:1024]
    noise = np.random.default_rng(1).integers(0, 32, y.shape)
    frame = np.stack([(x + y) % 256, (x * y // 64) % 256, (y * 3 + noise) % 256], axis=-1).astype(np.uint8)
    path.write_bytes(b"P6 1024 768 255\n" + frame.tobytes())


def wall(command):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def median_ms(samples):
    return 1000 * statistics.median(samples)


def in_process(call, runs):
    call()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return median_ms(times)


def measure(tool, path, folder, runs):
    tool_runs, python_runs, import_runs = [], [], []
    decode = [sys.executable, "-c", "import sys, korvax; korvax.decode(sys.argv[1])", str(path)]
    only_import = [sys.executable, "-c", "import sys, korvax"]
    out = str(folder / "out.ppm")
    for _ in range(runs):  # interleaved, so that drift hits all three alike
        tool_runs.append(wall([tool, "decode", "-q", str(path), out]))
        python_runs.append(wall(decode))
        import_runs.append(wall(only_import))
    data = path.read_bytes()
    image = korvax.decode(data)
    batch = [data] * 24
    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        threaded = in_process(lambda: list(pool.map(korvax.decode, batch)), max(3, runs // 5))
    return {
        "24 in threads": threaded,
        "24 serial": in_process(lambda: [korvax.decode(d) for d in batch], max(3, runs // 5)),
        "tool process": median_ms(tool_runs),
        "python process": median_ms(python_runs),
        "python import": median_ms(import_runs),
        "decode(path)": in_process(lambda: korvax.decode(path), runs),
        "decode(bytes)": in_process(lambda: korvax.decode(data), runs),
        "copy of result": in_process(lambda: image.copy(), runs),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("photo", nargs="?", type=pathlib.Path, default=DEFAULT_PHOTO)
    parser.add_argument("--tool", default=str(PROJECT / "build" / "release" / "tools" / "korvax" / "korvax"))
    parser.add_argument("--runs", type=int, default=15)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as name:
        folder = pathlib.Path(name)
        photo = args.photo
        if not photo.exists():
            print(f"{photo} not found: a generated 1024 x 768 frame instead")
            photo = folder / "frame.ppm"
            generated_frame(photo)
        print(f"{photo.name}, {args.runs} runs each, medians in ms; korvax {korvax.__file__}")
        print(f"{'file':>14} {'bytes':>8} {'tool':>8} {'python':>8} {'-import':>8} {'in-proc':>8} "
              f"{'bytes in':>8} {'a copy':>8} {'24 serial':>9} {'threads':>8}")
        for label, options in (("rate 75", ["--rate", "75"]), ("lossless", ["--lossless"])):
            coded = folder / "photo.kvx"
            subprocess.run([args.tool, "encode", "-q", str(photo), str(coded), *options], check=True)
            m = measure(args.tool, coded, folder, args.runs)
            print(f"{label:>14} {coded.stat().st_size:>8} {m['tool process']:8.1f} {m['python process']:8.1f} "
                  f"{m['python process'] - m['python import']:8.1f} {m['decode(path)']:8.1f} "
                  f"{m['decode(bytes)']:8.1f} {m['copy of result']:8.2f} {m['24 serial']:9.0f} {m['24 in threads']:8.0f}")
    print("tool: korvax decode to PPM, whole process; python: a process importing korvax and decoding;")
    print("-import: that less a process that only imports korvax; in-proc: korvax.decode(path) in this")
    print("process; bytes in: korvax.decode(bytes); a copy: ndarray.copy() of the decoded image;")
    print(f"24 serial: 24 decodes one after the other; threads: the same 24 in {THREADS} threads")


if __name__ == "__main__":
    main()
