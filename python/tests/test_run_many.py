"""run_many: a pool of worker processes over many pictures; results in
input order, one picture's failure reported in its result (a worker's death
included), outputs as a direct call writes, and the limits for pictures from
strangers, on the hostile set's bomb."""

import multiprocessing
import os
import signal
import threading
import time

import pytest

import vantri
import vantri._batch
from conftest import address_space, children, sanitized, write_bmp


def make_pairs(tmp_path, count, broken):
    pairs = []
    for i in range(count):
        src = tmp_path / f"in-{i}.bmp"
        if i == broken:
            src.write_bytes(b"not a picture")
        else:
            write_bmp(src, 20 + i, 10 + i, seed=i)
        pairs.append((src, tmp_path / f"out-{i}.png"))
    return pairs


def test_run_many_reports_each_picture_in_input_order(tmp_path):
    pairs = make_pairs(tmp_path, 7, broken=3)
    seen = []
    results = vantri.run_many("edge-detect", pairs, workers=3, progress=lambda d, t: seen.append((d, t)))
    assert [(r.src, r.dst) for r in results] == pairs
    assert [r.ok for r in results] == [True, True, True, False, True, True, True]
    assert results[3].message == f"edge_detect: unsupported image format for '{pairs[3][0]}'"
    assert all(r.message == "" for r in results if r.ok)
    assert not pairs[3][1].exists()
    for src, dst in pairs[:3] + pairs[4:]:
        direct = tmp_path / "direct.png"
        vantri.edge_detect(src, direct)
        assert dst.read_bytes() == direct.read_bytes()
    assert seen[-1] == (7, 7) and [d for d, _ in seen] == sorted(d for d, _ in seen)


def test_run_many_passes_parameters_and_checks_them_first(tmp_path):
    pairs = make_pairs(tmp_path, 3, broken=None)
    results = vantri.run_many(vantri.blur, pairs, workers=2, radius=3.5)
    assert all(r.ok for r in results)
    vantri.blur(pairs[0][0], tmp_path / "direct.png", radius=3.5)
    assert pairs[0][1].read_bytes() == (tmp_path / "direct.png").read_bytes()

    for filter, params, error in [("blur", {"radius": "2"}, TypeError),
                                  ("blur", {"amount": 1.0}, TypeError),
                                  ("kernel", {}, TypeError),
                                  ("blur", {"keep_metadata": True}, TypeError),
                                  ("blur", {"format": "png"}, TypeError),
                                  ("sepia", {}, ValueError)]:
        fresh = [(src, tmp_path / f"never-{i}.png") for i, (src, _) in enumerate(pairs)]
        with pytest.raises(error):
            vantri.run_many(filter, fresh, workers=2, **params)
        assert not any(dst.exists() for _, dst in fresh)
    with pytest.raises(TypeError):
        vantri.run_many("blur", [(pairs[0][0], 7)])
    assert vantri.run_many("blur", []) == []


def test_run_many_creates_the_output_folders(tmp_path):
    sources = [src for src, _ in make_pairs(tmp_path, 3, broken=None)]
    (tmp_path / "in the way").write_bytes(b"")
    pairs = [(sources[0], tmp_path / "new" / "deeper" / "a.png"),
             (sources[1], tmp_path / "new" / "b.png"),
             (sources[2], tmp_path / "in the way" / "sub" / "c.png")]
    results = vantri.run_many("emboss", pairs, workers=2)
    assert [r.ok for r in results] == [True, True, False]
    assert pairs[0][1].exists() and pairs[1][1].exists()
    assert results[2].message == f"emboss: cannot create the folder for '{pairs[2][1]}' (Not a directory)"


def limited_run(tmp_path, bomb, **limits):
    """The bomb between ordinary pictures, over an output that exists."""
    pairs = make_pairs(tmp_path, 3, broken=None)
    pairs.insert(1, (bomb, tmp_path / "bomb.png"))
    pairs[1][1].write_bytes(b"the old output")
    results = vantri.run_many("edge_detect", pairs, workers=2, **limits)
    assert [r.ok for r in results] == [True, False, True, True], results
    assert pairs[1][1].read_bytes() == b"the old output"
    assert list(tmp_path.glob(".*.tmp")) == []
    return results[1].message


def test_max_pixels_refuses_the_bomb_alone(tmp_path, bomb):
    assert limited_run(tmp_path, bomb, max_pixels=100_000_000) == (
        f"edge_detect: '{bomb}' is 23000x23000 (529000000 pixels), more than --max-pixels 100000000")


def test_max_memory_fails_the_bomb_alone_with_the_librarys_message(tmp_path, bomb):
    if sanitized():
        pytest.skip("an address-space limit leaves no room for a sanitizer's shadow memory")
    message = limited_run(tmp_path, bomb, max_memory="512M")
    assert message in (f"edge_detect: cannot decode '{bomb}' (outofmem)",
                       "edge_detect: memory allocation failed")


def test_timeout_stops_the_bomb_alone(tmp_path, bomb):
    assert limited_run(tmp_path, bomb, timeout=1) == f"{bomb}: stopped after 1 s (--timeout)"


def test_limits_are_checked_before_any_work(tmp_path):
    pairs = make_pairs(tmp_path, 2, broken=None)
    fresh = [(src, tmp_path / f"never-{i}.png") for i, (src, _) in enumerate(pairs)]
    for limits, error in [({"max_pixels": 0}, ValueError), ({"max_pixels": "9"}, TypeError),
                          ({"max_memory": "512 MB"}, ValueError), ({"max_memory": 0}, ValueError),
                          ({"max_memory": 1.5}, TypeError), ({"timeout": 0}, ValueError),
                          ({"timeout": float("inf")}, ValueError), ({"timeout": "1"}, TypeError)]:
        with pytest.raises(error):
            vantri.run_many("emboss", fresh, workers=2, **limits)
    assert not any(dst.exists() for _, dst in fresh)
    # Sizes as a server's configuration writes them.
    assert [vantri._limits.max_memory(v) for v in ("512M", "2g", "64K", "1T", "1000", 4096)] == [
        512 * 2**20, 2 * 2**30, 64 * 2**10, 2**40, 1000, 4096]


def test_a_worker_killed_from_outside_fails_its_picture_alone(tmp_path, bomb):
    # One worker: the bomb first, which it takes seconds over; it is killed
    # once the bomb's planes swell its address space (by half a gigabyte,
    # then two more for the picture), and a fresh worker must do the rest.
    pairs = [(bomb, tmp_path / "bomb.png")] + make_pairs(tmp_path, 3, broken=None)
    before = set(children())
    first_seen = {}
    killed = []
    watching = threading.Event()

    def kill_the_worker_in_the_bomb():
        # A forked worker starts as large as this process, this thread's own
        # memory included once it has run.
        children()
        ours = address_space(os.getpid())
        watching.set()
        deadline = time.monotonic() + 60
        while not killed and time.monotonic() < deadline:
            for pid in set(children()) - before:
                size = address_space(pid)
                if size > min(ours, first_seen.setdefault(pid, size)) + 256 * 2**20:
                    os.kill(pid, signal.SIGKILL)
                    killed.append(pid)
            time.sleep(0.005)

    killer = threading.Thread(target=kill_the_worker_in_the_bomb)
    killer.start()
    watching.wait()
    try:
        results = vantri.run_many("edge_detect", pairs, workers=1)
    finally:
        killed.append("stop")
        killer.join()
    assert len(killed) == 2, "no worker was seen in the bomb"
    assert results[0].message == f"edge_detect: '{bomb}': worker process killed by signal 9 (SIGKILL)"
    assert [r.ok for r in results] == [False, True, True, True]


def test_ctrl_c_stops_the_run_and_every_worker(tmp_path, bomb):
    # Two workers: the small picture finishes while the other worker is deep
    # in the bomb, and the interrupt comes from the progress callback then.
    pairs = make_pairs(tmp_path, 1, broken=None) + [(bomb, tmp_path / "bomb.png")]
    pairs[1][1].write_bytes(b"the old output")
    before = set(children())
    running = []

    def interrupt(done, total):
        running.extend(set(children()) - before)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        vantri.run_many("edge_detect", pairs, workers=2, progress=interrupt)
    assert len(running) == 2
    assert [pid for pid in running if os.path.exists(f"/proc/{pid}")] == []
    assert pairs[0][1].exists()
    assert pairs[1][1].read_bytes() == b"the old output"


fork_only = pytest.mark.skipif(multiprocessing.get_start_method() != "fork",
                               reason="the stand-ins below reach the workers only when they are forked")


@fork_only
def test_a_worker_that_exits_fails_its_picture_alone(tmp_path, monkeypatch):
    pairs = make_pairs(tmp_path, 3, broken=None)
    real = vantri._batch.run_one

    def exits_on_the_second(name, src, dst, params, max_pixels=None):
        if src == pairs[1][0]:
            os._exit(3)
        return real(name, src, dst, params, max_pixels)

    monkeypatch.setattr(vantri._batch, "run_one", exits_on_the_second)
    results = vantri.run_many("emboss", pairs, workers=1)
    assert [r.ok for r in results] == [True, False, True]
    assert results[1].message == f"emboss: '{pairs[1][0]}': worker process ended unexpectedly (exit status 3)"


@fork_only
def test_a_call_stopped_part_way_leaves_no_temporary_file(tmp_path, monkeypatch):
    # The library writes ".<name>.<16 hex>.tmp" beside the output and renames
    # it; a call killed between the two leaves it. One left by someone else
    # before the run is not the run's to remove.
    pairs = make_pairs(tmp_path, 2, broken=None)
    dst = pairs[0][1]
    dst.write_bytes(b"the old output")
    earlier = tmp_path / f".{dst.name}.0123456789abcdef.tmp"
    earlier.write_bytes(b"")
    real = vantri._batch.run_one

    def writes_then_hangs(name, src, out, params, max_pixels=None):
        if out == dst:
            (tmp_path / f".{dst.name}.fedcba9876543210.tmp").write_bytes(b"half a picture")
            time.sleep(60)
        return real(name, src, out, params, max_pixels)

    monkeypatch.setattr(vantri._batch, "run_one", writes_then_hangs)
    results = vantri.run_many("emboss", pairs, workers=2, timeout=0.5)
    assert results[0].message == f"{pairs[0][0]}: stopped after 0.5 s (--timeout)"
    assert results[1].ok
    assert [p.name for p in tmp_path.glob(".*.tmp")] == [earlier.name]
    assert dst.read_bytes() == b"the old output"
