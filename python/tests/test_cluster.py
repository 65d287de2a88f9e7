"""korvax.dask on a real distributed.LocalCluster: two worker processes on
127.0.0.1. Arrays computed there equal the whole decode and decode only the
tiles they meet (the workers' own counts say so); a conversion completes
with every output valid even when a worker is killed in the middle of it.
Every test is bounded in time: an alarm fails it."""

import os
import signal

import numpy as np
import pytest

import korvax

pytest.importorskip("dask", reason="Dask is not installed (Debian: python3-dask)")
distributed = pytest.importorskip("distributed", reason="distributed is not installed (Debian: python3-distributed)")
import korvax.dask  # noqa: E402

import pictures  # noqa: E402
from conftest import psnr  # noqa: E402

TEST_SECONDS = 240


class TookTooLong(Exception):
    pass


@pytest.fixture(autouse=True)
def bounded():
    """Fails the test (raising in it) once TEST_SECONDS have passed."""

    def expire(signum, frame):
        raise TookTooLong(f"the test ran for more than {TEST_SECONDS} s")

    previous = signal.signal(signal.SIGALRM, expire)
    signal.alarm(TEST_SECONDS)
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="module")
def client():
    signal.alarm(TEST_SECONDS)  # the cluster's start is bounded too
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                       dashboard_address=None, silence_logs=40)
    with distributed.Client(cluster) as connected:
        connected.wait_for_workers(2, timeout=120)
        signal.alarm(0)
        yield connected
    cluster.close(timeout=60)


def worker_counts(client):
    return client.run(korvax.tiles_decoded)


def test_arrays_compute_on_the_cluster(client, tmp_path):
    picture = pictures.photo(300, 400, 3)
    path = tmp_path / "tiled.jp2"
    korvax.encode(picture, path, tile=(64, 64), lossless=True)
    array = korvax.dask.imread(path)
    before = worker_counts(client)
    window = client.compute(array[70:140, 200:300]).result(timeout=120)
    after = worker_counts(client)
    np.testing.assert_array_equal(window, picture[70:140, 200:300])
    # Rows 70-139 meet tile rows 1 and 2, columns 200-299 tile columns 3 and 4.
    assert sum(after[w] - before.get(w, 0) for w in after) == 4
    np.testing.assert_array_equal(client.compute(array).result(timeout=120), picture)


def make_archive(folder, count):
    folder.mkdir()
    made = {}
    for k in range(count):
        samples = pictures.photo(240 + 8 * (k % 5), 320, 3, seed=k)
        pictures.write_png(folder / f"photo{k:03d}.png", samples)
        made[f"photo{k:03d}"] = samples
    return made


def check_archive(results, target, made):
    assert len(results) == len(made)
    for r in results:
        assert r.status == "converted", r.error
    for stem, samples in made.items():
        np.testing.assert_array_equal(korvax.decode(target / f"{stem}.jp2"), samples)
    assert sorted(p.name for p in target.iterdir()) == sorted(f"{stem}.jp2" for stem in made)


def test_convert_on_the_cluster(client, tmp_path):
    made = make_archive(tmp_path / "archive", 12)
    target = tmp_path / "jp2"
    results = korvax.dask.convert(tmp_path / "archive", target, client=client, progress=False)
    check_archive(results, target, made)
    again = korvax.dask.convert(tmp_path / "archive", target, client=client, progress=False)
    assert {r.status for r in again} == {"skipped"}


class KillAWorker:
    """A progress receiver that, at the first file done, kills (SIGKILL) a
    worker process that has files in hand, in the middle of one."""

    def __init__(self, client):
        self.client = client
        self.killed = None
        self.done = 0
        self.pids = client.run(os.getpid)

    def update(self, result):
        self.done += 1
        if self.killed is not None:
            return
        workers = list(self.client.scheduler_info()["workers"])
        busy = self.client.processing()
        victims = [w for w in workers if busy.get(w)]
        self.killed = victims[-1] if victims else workers[-1]
        os.kill(self.pids[self.killed], signal.SIGKILL)


def test_a_worker_killed_mid_conversion(client, tmp_path):
    made = make_archive(tmp_path / "archive", 40)
    target = tmp_path / "jp2"
    killer = KillAWorker(client)
    results = korvax.dask.convert(tmp_path / "archive", target, client=client, progress=killer, bpp=[1, 4])
    assert killer.killed is not None and killer.done == 40
    assert killer.killed not in client.scheduler_info()["workers"]
    # Every file done, each output valid, nothing temporary left behind. A
    # file whose result was held by the killed worker is done again, and
    # then finds its output there (skipped).
    assert {r.status for r in results} <= {"converted", "skipped"}, [r.error for r in results if r.error]
    for r in results:
        description = korvax.info(r.target)
        assert description["container"] == "jp2" and description["complete"]
        assert psnr(korvax.decode(r.target), made[os.path.basename(r.target)[:-4]]) > 25
    assert sorted(p.name for p in target.iterdir()) == sorted(f"{stem}.jp2" for stem in made)
    client.wait_for_workers(2, timeout=120)  # the nanny starts it again for the next test
