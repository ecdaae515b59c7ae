"""run_many: a process pool over many pictures; results in input order, one
picture's failure reported in its result, outputs as a direct call writes."""

import multiprocessing
import os

import pytest

import vantri
import vantri._batch
from conftest import write_bmp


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
                                  ("sepia", {}, ValueError)]:
        fresh = [(src, tmp_path / f"never-{i}.png") for i, (src, _) in enumerate(pairs)]
        with pytest.raises(error):
            vantri.run_many(filter, fresh, workers=2, **params)
        assert not any(dst.exists() for _, dst in fresh)
    with pytest.raises(TypeError):
        vantri.run_many("blur", [(pairs[0][0], 7)])
    assert vantri.run_many("blur", []) == []


@pytest.mark.skipif(multiprocessing.get_start_method() != "fork",
                    reason="the stand-in below reaches the workers only when they are forked")
def test_a_worker_that_dies_fails_its_pictures_without_raising(tmp_path, monkeypatch):
    pairs = make_pairs(tmp_path, 3, broken=None)
    real = vantri._batch.run_one

    def dies_on_the_second(name, src, dst, params):
        if src == pairs[1][0]:
            os._exit(3)
        return real(name, src, dst, params)

    monkeypatch.setattr(vantri._batch, "run_one", dies_on_the_second)
    results = vantri.run_many("emboss", pairs, workers=1)
    assert len(results) == 3
    assert not results[1].ok
    assert results[1].message == "emboss: worker process ended unexpectedly"
