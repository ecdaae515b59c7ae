"""vantri.dask on a local cluster of two single-threaded worker processes."""

import faulthandler

import distributed
import pytest

import vantri
import vantri.dask
from conftest import write_bmp


@pytest.fixture
def client():
    # A cluster that does not come up, or a task that never returns, must
    # not hold the test run: dump where it hangs and leave.
    faulthandler.dump_traceback_later(120, exit=True)
    try:
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster, timeout=60) as c:
            yield c
    finally:
        faulthandler.cancel_dump_traceback_later()


def test_cluster_writes_what_direct_calls_write(tmp_path, client):
    pairs = []
    for i in range(5):
        src = tmp_path / f"in-{i}.bmp"
        if i == 2:
            src.write_bytes(b"BM broken")
        else:
            write_bmp(src, 16 + i, 12, seed=i)
        pairs.append((str(src), str(tmp_path / f"out-{i}.png")))
    results = vantri.dask.run_many(client, "oil_paint", pairs, radius=2)
    assert [(r.src, r.dst) for r in results] == pairs
    assert [r.ok for r in results] == [True, True, False, True, True]
    assert results[2].message.startswith(f"oil_paint: cannot decode '{pairs[2][0]}'")
    for src, dst in pairs[:2] + pairs[3:]:
        vantri.oil_paint(src, tmp_path / "direct.png", radius=2)
        assert open(dst, "rb").read() == (tmp_path / "direct.png").read_bytes()


class StubClient:
    def __init__(self, threads):
        self.threads = threads

    def scheduler_info(self):
        return {"workers": {f"tcp://w{i}:1": {"nthreads": n} for i, n in enumerate(self.threads)}}

    def submit(self, *args, **kwargs):
        raise AssertionError("nothing may be submitted")


def test_workers_with_more_than_one_thread_are_refused(tmp_path):
    pairs = [(str(tmp_path / "a.png"), str(tmp_path / "b.png"))]
    with pytest.raises(ValueError, match=r"one thread each.*tcp://w1:1"):
        vantri.dask.run_many(StubClient([1, 4]), "blur", pairs)
    with pytest.raises(ValueError, match="no workers"):
        vantri.dask.run_many(StubClient([]), "blur", pairs)
    with pytest.raises(TypeError):
        vantri.dask.run_many(StubClient([1]), "blur", pairs, radius="2")
