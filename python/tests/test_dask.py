"""vantri.dask on local clusters: two single-threaded worker processes, one
that has none when the tasks are submitted, one worker with two threads;
and the limits, applied inside each task."""

import faulthandler
import os
import signal
import threading
import time
import warnings

import distributed
import pytest

import vantri
import vantri.dask
from conftest import sanitized, write_bmp
from vantri import _limits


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


def test_limits_fail_the_bomb_alone_inside_each_task(tmp_path, client, bomb):
    for limits, expected in [
        ({"max_pixels": 100_000_000},
         [f"edge_detect: '{bomb}' is 23000x23000 (529000000 pixels), more than --max-pixels 100000000"]),
        ({"max_memory": "512M"},
         [f"edge_detect: cannot decode '{bomb}' (outofmem)", "edge_detect: memory allocation failed"]),
        ({"timeout": 1}, [f"{bomb}: stopped after 1 s (--timeout)"]),
    ]:
        if "max_memory" in limits and sanitized():
            continue  # no address-space limit leaves room for a sanitizer's shadow memory
        pairs = [(str(write_bmp(tmp_path / f"in-{i}.bmp", 12, 8, seed=i)), str(tmp_path / f"out-{i}.png"))
                 for i in range(3)]
        pairs.insert(1, (str(bomb), str(tmp_path / "bomb.png")))
        (tmp_path / "bomb.png").write_bytes(b"the old output")
        results = vantri.dask.run_many(client, "edge_detect", pairs, **limits)
        assert [r.ok for r in results] == [True, False, True, True], limits
        assert results[1].message in expected, limits
        assert (tmp_path / "bomb.png").read_bytes() == b"the old output"
        assert list(tmp_path.glob(".*.tmp")) == []


def test_a_limited_call_stopped_or_killed_in_its_child_leaves_no_temporary_file(tmp_path):
    # What a task does with max_memory or timeout, here in this process: the
    # call in a forked child, which is stopped part-way through writing.
    dst = tmp_path / "out.png"
    dst.write_bytes(b"the old output")
    earlier = tmp_path / ".out.png.0123456789abcdef.tmp"
    earlier.write_bytes(b"")

    def writes_then_hangs():
        (tmp_path / ".out.png.fedcba9876543210.tmp").write_bytes(b"half a picture")
        time.sleep(60)

    def writes_then_dies():
        (tmp_path / ".out.png.00000000000000ff.tmp").write_bytes(b"half a picture")
        os.kill(os.getpid(), signal.SIGKILL)

    for run, seconds, message in [
        (writes_then_hangs, 0.5, "in.png: stopped after 0.5 s (--timeout)"),
        (writes_then_dies, None, "emboss: 'in.png': child process killed by signal 9 (SIGKILL)"),
    ]:
        assert _limits.call_in_child("emboss", "in.png", dst, run, 2**30, seconds) == (False, message)
        assert [p.name for p in tmp_path.glob(".*.tmp")] == [earlier.name]
        assert dst.read_bytes() == b"the old output"
    assert _limits.call_in_child("emboss", "in.png", dst, lambda: (True, ""), 2**30, 5) == (True, "")


def test_tasks_wait_for_workers_that_join_after_the_submit(tmp_path):
    faulthandler.dump_traceback_later(120, exit=True)
    pairs = [(str(write_bmp(tmp_path / f"in-{i}.bmp", 12, 8, seed=i)), str(tmp_path / f"out-{i}.png"))
             for i in range(3)]
    seen = []
    try:
        with distributed.LocalCluster(n_workers=0, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster, timeout=60) as client:
            # Kept from before, refusing nothing now.
            assert vantri.dask.check_workers(client) == 0

            def scale_once_submitted():
                deadline = time.monotonic() + 60
                while not cluster.scheduler.tasks and time.monotonic() < deadline:
                    time.sleep(0.01)
                seen.append((len(cluster.scheduler.tasks), len(cluster.scheduler.workers)))
                cluster.scale(1)

            scaler = threading.Thread(target=scale_once_submitted)
            scaler.start()
            results = vantri.dask.run_many(client, "emboss", pairs)
            scaler.join()
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert seen == [(3, 0)]  # every task submitted while no worker had joined
    assert [r.ok for r in results] == [True, True, True]


def test_workers_with_two_threads_give_each_call_its_message_and_a_warning(tmp_path, picture):
    faulthandler.dump_traceback_later(120, exit=True)
    pairs = []
    for i in range(16):
        src = picture if i % 2 else tmp_path / f"missing-{i}.bmp"
        pairs.append((str(src), str(tmp_path / f"out-{i}.png")))
    try:
        with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster, timeout=60) as client:
            (address,) = client.scheduler_info()["workers"]
            with warnings.catch_warnings(record=True) as warned:
                warnings.simplefilter("always")
                results = vantri.dask.run_many(client, "sharpen", pairs, amount=1.0)
                # With a limit each call runs in a child process of its own:
                # none waits for another, and there is nothing to warn of.
                limited = vantri.dask.run_many(client, "sharpen", pairs, amount=1.0, timeout=60)
    finally:
        faulthandler.cancel_dump_traceback_later()
    ours = [str(w.message) for w in warned if "more than one thread" in str(w.message)]
    assert len(ours) == 1 and address in ours[0], ours
    for results_ in (results, limited):
        for (src, _), result in zip(pairs, results_):
            if "missing" in src:
                assert result.message == f"sharpen: cannot read input file '{src}'"
            else:
                assert result.ok and result.message == ""


class StubClient:
    def submit(self, *args, **kwargs):
        raise AssertionError("nothing may be submitted")


def test_wrong_arguments_raise_before_anything_is_submitted(tmp_path):
    pairs = [(str(tmp_path / "a.png"), str(tmp_path / "b.png"))]
    for arguments, error in [({"radius": "2"}, TypeError), ({"max_pixels": 2.5}, TypeError),
                             ({"max_memory": "lots"}, ValueError), ({"timeout": -1}, ValueError)]:
        with pytest.raises(error):
            vantri.dask.run_many(StubClient(), "blur", pairs, **arguments)
