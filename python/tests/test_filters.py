"""The package's filters: arguments reach the library as the C tool passes
them, failures raise vantri.Error with the library's text, wrong types never
reach the library, and threads each read their own message."""

import os
import pickle
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import vantri
from vantri import _errors, _limits

from conftest import sanitized

SHARPEN_3X3 = [0, -1, 0, -1, 5, -1, 0, -1, 0]
SOFT_5X5 = [0.04] * 12 + [0.0625] + [0.04] * 12

# (filter, keyword arguments, the same call's options for the tool). Values
# with fractions show that a float arrives as a float.
CALLS = [
    ("pixelate", {"block_size": 12}, ["--block-size", "12"]),
    ("blur", {"radius": 2.5}, ["--radius", "2.5"]),
    ("blur", {}, []),
    ("sharpen", {"amount": 1.5}, ["--amount", "1.5"]),
    ("emboss", {}, []),
    ("edge_detect", {}, []),
    ("kernel", {"weights": SHARPEN_3X3}, ["--weights", ",".join(map(str, SHARPEN_3X3))]),
    ("kernel", {"weights": tuple(SOFT_5X5)}, ["--weights", ",".join(map(str, SOFT_5X5))]),
    ("vignette", {"strength": 0.8}, ["--strength", "0.8"]),
    ("denoise", {"strength": 5}, ["--strength", "5"]),
    ("oil_paint", {"radius": 4}, ["--radius", "4"]),
]


@pytest.mark.parametrize("name,kwargs,options", CALLS, ids=[f"{c[0]}{c[1]}" for c in CALLS])
def test_each_filter_writes_what_the_tool_writes(tmp_path, photo, cli, name, kwargs, options):
    ours, theirs = tmp_path / "python.png", tmp_path / "tool.png"
    assert getattr(vantri, name)(photo, ours, **kwargs) is None
    subprocess.run([cli, name, str(photo), str(theirs), *options], check=True)
    assert ours.read_bytes() == theirs.read_bytes()


def test_failures_raise_the_librarys_message_by_kind(tmp_path, picture, bomb):
    missing = tmp_path / "missing.png"
    junk = tmp_path / "junk.jpg"
    junk.write_bytes(b"not a picture")
    cut = tmp_path / "cut.bmp"
    cut.write_bytes(picture.read_bytes()[:60])
    out = tmp_path / "out.png"
    unwritable = tmp_path / "no such folder" / "out.png"
    cases = [
        (lambda: vantri.blur(picture, out, radius=0), "blur", "blur: radius must be positive, got 0",
         vantri.ParameterError, ValueError),
        (lambda: vantri.blur(picture, out, radius=float("nan")), "blur",
         "blur: radius must be positive, got nan", vantri.ParameterError, ValueError),
        (lambda: vantri.denoise(picture, out, strength=11), "denoise",
         "denoise: strength 11 out of range 1..10", vantri.ParameterError, ValueError),
        (lambda: vantri.edge_detect(missing, out), "edge_detect",
         f"edge_detect: cannot read input file '{missing}'", vantri.InputError, OSError),
        (lambda: vantri.emboss(junk, out), "emboss",
         f"emboss: unsupported image format for '{junk}'", vantri.InputError, OSError),
        (lambda: vantri.emboss(cut, out), "emboss", f"emboss: cannot decode '{cut}' (",
         vantri.InputError, OSError),
        (lambda: vantri.emboss(bomb, out, max_pixels=10**6), "emboss",
         f"emboss: '{bomb}' is 23000x23000 (529000000 pixels), more than --max-pixels 1000000",
         vantri.InputError, OSError),
        (lambda: vantri.emboss(picture, unwritable), "emboss",
         f"emboss: cannot write output file '{unwritable}'", vantri.OutputError, OSError),
    ]
    for call, filter_name, message, kind, builtin in cases:
        with pytest.raises(kind) as caught:
            call()
        error = caught.value
        assert isinstance(error, vantri.Error) and isinstance(error, builtin)
        if message.endswith("("):
            assert error.message.startswith(message), error.message
        else:
            assert error.message == message
        assert error.filter == filter_name
        assert str(error) == error.message
        assert not out.exists()
        # As it comes back from a worker process.
        back = pickle.loads(pickle.dumps(error))
        assert (type(back), back.filter, back.message) == (kind, filter_name, error.message)


def test_memory_exhausted_is_its_own_kind_and_crosses_processes(tmp_path, bomb):
    """The bomb under a 512 MiB address space: the decoder's "(outofmem)",
    raised in a child process and sent back whole."""
    if sanitized():
        pytest.skip("no address-space limit fits AddressSanitizer's shadow memory")

    def call():
        try:
            vantri.edge_detect(bomb, tmp_path / "out.png")
        except vantri.Error as error:
            return error
        return None

    error = _limits.call_in_child("edge_detect", bomb, tmp_path / "out.png", call,
                                  512 * 2**20, 60)
    assert type(error) is vantri.OutOfMemoryError and isinstance(error, MemoryError)
    assert error.message == f"edge_detect: cannot decode '{bomb}' (outofmem)"
    assert error.filter == "edge_detect"


def test_the_kind_is_read_from_the_message_not_from_a_path_in_it():
    for filter, message, kind in [
        ("blur", "blur: memory allocation failed for horizontal pass", vantri.OutOfMemoryError),
        ("sharpen", "sharpen: memory allocation failed", vantri.OutOfMemoryError),
        ("blur", "blur: cannot decode 'a.jpg' (outofmem)", vantri.OutOfMemoryError),
        ("blur", "blur: cannot read input file 'x (outofmem)'", vantri.InputError),
        ("blur", "blur: cannot write output file 'radius must be positive'", vantri.OutputError),
        ("kernel", "kernel: weights pointer is NULL", vantri.ParameterError),
        ("kernel", "kernel: size must be 3 or 5, got 4", vantri.ParameterError),
        ("sharpen", "sharpen: amount 9 out of range 0.0..5.0", vantri.ParameterError),
        ("vignette", "vignette: strength must be non-negative, got -1", vantri.ParameterError),
        ("blur", "blur: empty image", vantri.Error),
    ]:
        assert _errors.kind_of(filter, message) is kind, message


def test_max_pixels_refuses_a_larger_picture_before_decoding_it(tmp_path, picture, bomb):
    out = tmp_path / "out.png"
    broken = tmp_path / "broken.jpg"
    broken.write_bytes(b"not a picture")
    refusals = [
        (lambda: vantri.edge_detect(bomb, out, max_pixels=100_000_000), "edge_detect",
         f"edge_detect: '{bomb}' is 23000x23000 (529000000 pixels), more than --max-pixels 100000000"),
        (lambda: vantri.blur(str(picture), out, radius=1.5, max_pixels=383), "blur",
         f"blur: '{picture}' is 24x16 (384 pixels), more than --max-pixels 383"),
        # What the probe cannot read is the library's to report, in its words.
        (lambda: vantri.emboss(broken, out, max_pixels=10), "emboss",
         f"emboss: unsupported image format for '{broken}'"),
        (lambda: vantri.emboss(tmp_path / "missing.bmp", out, max_pixels=10), "emboss",
         f"emboss: cannot read input file '{tmp_path / 'missing.bmp'}'"),
    ]
    for call, filter_name, message in refusals:
        with pytest.raises(vantri.Error) as caught:
            call()
        assert (caught.value.filter, caught.value.message) == (filter_name, message)
        assert not out.exists()
    vantri.blur(picture, out, radius=1.5, max_pixels=384)  # exactly the limit
    vantri.blur(picture, tmp_path / "unlimited.png", radius=1.5)
    assert out.read_bytes() == (tmp_path / "unlimited.png").read_bytes()
    for value, error in [("384", TypeError), (384.0, TypeError), (True, TypeError), (0, ValueError)]:
        with pytest.raises(error):
            vantri.emboss(picture, tmp_path / "never.png", max_pixels=value)
    assert not (tmp_path / "never.png").exists()


class BytesPath:
    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


def test_paths_may_be_str_bytes_or_pathlike(tmp_path, picture):
    vantri.emboss(str(picture), str(tmp_path / "reference.png"))
    expected = (tmp_path / "reference.png").read_bytes()
    outputs = [
        str(tmp_path / "as str.png"),
        os.fsencode(tmp_path / "as-bytes.png"),
        tmp_path / "as-path.png",
        BytesPath(tmp_path / "as-bytes-pathlike.png"),
        str(tmp_path / "n\u00e4me.png"),
    ]
    for out in outputs:
        vantri.emboss(out.__class__(picture) if isinstance(out, Path) else str(picture), out)
        assert Path(os.fsdecode(os.fspath(out))).read_bytes() == expected, out


def test_wrong_types_raise_before_the_library_is_called(tmp_path, picture):
    out = tmp_path / "out.png"
    cases = [
        (vantri.pixelate, {"block_size": 2.0}, TypeError),
        (vantri.pixelate, {"block_size": True}, TypeError),
        (vantri.pixelate, {"block_size": 2**31}, OverflowError),
        (vantri.denoise, {"strength": "3"}, TypeError),
        (vantri.blur, {"radius": "2"}, TypeError),
        (vantri.blur, {"radius": False}, TypeError),
        (vantri.blur, {"radius": None}, TypeError),
        (vantri.blur, {"radius": 1e39}, OverflowError),
        (vantri.kernel, {"weights": "123456789"}, TypeError),
        (vantri.kernel, {"weights": [1] * 8 + ["1"]}, TypeError),
        (vantri.kernel, {"weights": [1] * 8}, ValueError),
        (vantri.kernel, {"weights": [1] * 16}, ValueError),
    ]
    for function, kwargs, error in cases:
        with pytest.raises(error):
            function(picture, out, **kwargs)
        assert not out.exists(), kwargs
    for src, dst, error in [(42, out, TypeError), (picture, 42, TypeError),
                            (picture, str(out) + "\0.bmp", ValueError)]:
        with pytest.raises(error):
            vantri.emboss(src, dst)
        assert not out.exists()


def test_threads_read_their_own_messages(tmp_path, picture):
    """8 threads, failing and succeeding calls interleaved: without the
    lock a failure can read the text of another thread's call."""
    wrong = []

    def work(thread):
        for i in range(50):
            if (i + thread) % 2:
                missing = tmp_path / f"missing-{thread}-{i}.png"
                try:
                    vantri.sharpen(missing, tmp_path / "never.png", amount=1.0)
                    wrong.append((thread, i, "succeeded"))
                except vantri.Error as error:
                    if error.message != f"sharpen: cannot read input file '{missing}'":
                        wrong.append((thread, i, error.message))
            else:
                try:
                    vantri.sharpen(picture, tmp_path / f"out-{thread}.png", amount=1.0)
                except vantri.Error as error:
                    wrong.append((thread, i, error.message))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert wrong == []


def test_a_library_that_cannot_be_loaded_is_named(tmp_path):
    missing = str(tmp_path / "libvantri.so.1")
    for library, reason in [(missing, "cannot open shared object file"),
                            ("libm.so.6", "not the vantri library")]:
        run = subprocess.run(
            [sys.executable, "-c", "import vantri; vantri.emboss('a.png', 'b.png')"],
            env={**os.environ, "VANTRI_LIBRARY": library},
            capture_output=True, text=True,
        )
        assert run.returncode != 0
        assert "OSError: cannot load the vantri library" in run.stderr
        assert library in run.stderr and reason in run.stderr
