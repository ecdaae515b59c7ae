"""Pictures held in memory: NumPy arrays, file objects and bytes in and out
of every filter give the pixels and the bytes of the same call on files;
vantri.read and vantri.write are the library's decoder and writers; wrong
arrays are refused before any work; and no call leaves anything behind."""

import io
import os
import stat
import sys
import threading
import warnings

import pytest

np = pytest.importorskip("numpy")

import vantri  # noqa: E402
from vantri import _pictures, _places  # noqa: E402

SHARPEN_3X3 = [0, -1, 0, -1, 5, -1, 0, -1, 0]
IDENTITY_3X3 = [0, 0, 0, 0, 1, 0, 0, 0, 0]

# A parameter for each filter of the list, to call every one.
PARAMETERS = {
    "pixelate": {"block_size": 3},
    "blur": {"radius": 1.5},
    "sharpen": {"amount": 2.0},
    "emboss": {},
    "edge_detect": {},
    "kernel": {"weights": SHARPEN_3X3},
    "vignette": {"strength": 0.8},
    "denoise": {"strength": 5},
    "oil_paint": {"radius": 2},
}


def random_rgba(height, width, seed, alpha=None):
    rng = np.random.default_rng(seed)
    pixels = rng.integers(0, 256, (height, width, 4), dtype=np.uint8)
    if alpha is not None:
        pixels[..., 3] = alpha
    return pixels


def as_rgba(array):
    """What an RGB or grey array stands for: RGBA with alpha 255."""
    if array.ndim == 2:
        array = np.repeat(array[..., None], 3, axis=2)
    if array.shape[2] == 3:
        array = np.concatenate([array, np.full(array.shape[:2] + (1,), 255, np.uint8)], axis=2)
    return array


def file_call(tmp_path, name, rgba, kwargs, ext="png"):
    """The same call on files: the picture in a PNG (which keeps every
    alpha), the library's output file."""
    src, dst = tmp_path / "file-call-in.png", tmp_path / f"file-call-out.{ext}"
    vantri.write(np.ascontiguousarray(rgba), src)
    vantri.FILTERS[name](src, dst, **kwargs)
    return dst


def file_call_pixels(tmp_path, name, rgba, kwargs):
    return vantri.read(file_call(tmp_path, name, rgba, kwargs))


@pytest.fixture
def rgba():
    return random_rgba(19, 23, seed=7, alpha=255)


def test_every_input_kind_gives_the_file_calls_pixels(tmp_path, rgba):
    translucent = random_rgba(19, 23, seed=8)
    png = tmp_path / "in.png"
    vantri.write(translucent, png)
    encoded = png.read_bytes()
    # (what is passed, the RGBA picture it stands for, the form the result takes)
    kinds = {
        "path": (lambda: png, translucent, lambda r: r),
        "BytesIO": (lambda: io.BytesIO(encoded), translucent, lambda r: r),
        "open file": (lambda: open(png, "rb"), translucent, lambda r: r),
        "RGBA": (lambda: translucent, translucent, lambda r: r),
        "RGB": (lambda: rgba[..., :3].copy(), rgba, lambda r: r[..., :3]),
        "grey": (lambda: rgba[..., 1].copy(), as_rgba(rgba[..., 1]), lambda r: r[..., 0]),
        "flipped view": (lambda: translucent[::-1, ::-2], translucent[::-1, ::-2], lambda r: r),
        "RGB of an RGBA view": (lambda: rgba[:, 3:, :3], rgba[:, 3:], lambda r: r[..., :3]),
        "Fortran order": (lambda: np.asfortranarray(translucent), translucent, lambda r: r),
    }
    for name, kwargs in [("blur", {"radius": 1.5}), ("kernel", {"weights": SHARPEN_3X3}),
                         ("oil_paint", {"radius": 2})]:
        for kind, (make, stands_for, form) in kinds.items():
            src = make()
            expected = form(file_call_pixels(tmp_path, name, stands_for, kwargs))
            result = vantri.FILTERS[name](src, **kwargs)
            if hasattr(src, "close"):
                src.close()
            assert result.dtype == np.uint8 and result.flags.c_contiguous and result.flags.writeable
            assert result.shape == expected.shape, (name, kind)
            assert np.array_equal(result, expected), (name, kind)


@pytest.mark.parametrize("alpha", ["transparent", "random"])
def test_every_alpha_survives_an_identity_kernel(tmp_path, alpha):
    # Colours under alpha 0 too: the carrier keeps them, where a BMP without
    # masks would turn an alpha of 0 everywhere into 255.
    pixels = random_rgba(16, 21, seed=3, alpha=0 if alpha == "transparent" else None)
    for name, kwargs in [("kernel", {"weights": IDENTITY_3X3}), ("pixelate", {"block_size": 1})]:
        assert np.array_equal(vantri.FILTERS[name](pixels, **kwargs), pixels), name
        assert np.array_equal(file_call_pixels(tmp_path, name, pixels, kwargs), pixels), name
        # And through bytes of each lossless container.
        for format in ["png", "bmp"]:
            data = vantri.FILTERS[name](pixels, format=format, **kwargs)
            assert np.array_equal(vantri.read(io.BytesIO(data)), pixels), (name, format)


@pytest.mark.parametrize("name", list(vantri.FILTERS))
def test_a_grey_picture_stays_grey_and_its_result_is_one_channel(name):
    grey = random_rgba(18, 25, seed=11)[..., 0].copy()
    filtered = vantri.FILTERS[name](as_rgba(grey), **PARAMETERS[name])
    assert np.array_equal(filtered[..., 0], filtered[..., 1]), name
    assert np.array_equal(filtered[..., 0], filtered[..., 2]), name
    result = vantri.FILTERS[name](grey, **PARAMETERS[name])
    assert result.shape == grey.shape and np.array_equal(result, filtered[..., 0]), name


def test_rgb_results_are_the_rgba_result_without_its_alpha(rgba):
    for name in ["vignette", "denoise", "edge_detect"]:
        full = vantri.FILTERS[name](rgba, **PARAMETERS[name])
        assert np.all(full[..., 3] == 255), name
        assert np.array_equal(vantri.FILTERS[name](rgba[..., :3], **PARAMETERS[name]),
                              full[..., :3]), name


def kept_files():
    """The package's anonymous input files this process holds open."""
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            if "vantri-input" in os.readlink(f"/proc/self/fd/{fd}"):
                found.append(fd)
        except OSError:  # the descriptor listdir itself had open
            pass
    return found


def test_release_memory_lets_go_of_the_kept_files_and_calls_go_on(rgba):
    first = vantri.pixelate(rgba, block_size=2)
    assert kept_files()  # kept from the call
    vantri.release_memory()
    assert kept_files() == []
    assert np.array_equal(vantri.pixelate(rgba, block_size=2), first)


def test_bytes_and_file_objects_out_are_the_file_calls_file(tmp_path, rgba):
    for format, ext in [("png", "png"), ("jpg", "jpg"), ("jpeg", "jpg"), ("bmp", "bmp")]:
        expected = file_call(tmp_path, "sharpen", rgba, {"amount": 1.5}, ext).read_bytes()
        assert vantri.sharpen(rgba, format=format, amount=1.5) == expected, format
        stream = io.BytesIO()
        assert vantri.sharpen(rgba, stream, format=format, amount=1.5) is None
        assert stream.getvalue() == expected, format
        path = tmp_path / f"from-array.{ext}"
        assert vantri.sharpen(rgba, path, amount=1.5) is None
        assert path.read_bytes() == expected, format
    # A file object written without format= gets the input's format, as a
    # path without a known extension does: an array's is BMP.
    png = tmp_path / "in.png"
    vantri.write(rgba, png)
    stream = io.BytesIO()
    vantri.emboss(io.BytesIO(png.read_bytes()), stream)
    vantri.emboss(png, tmp_path / "emboss.png")
    assert stream.getvalue() == (tmp_path / "emboss.png").read_bytes()
    assert vantri.emboss(rgba, io.BytesIO()) is None
    assert vantri.emboss(rgba, format="bmp") == file_call(tmp_path, "emboss", rgba, {}, "bmp").read_bytes()


def test_an_extension_the_library_does_not_know_writes_the_inputs_format_with_a_warning(tmp_path,
                                                                                         rgba):
    png = tmp_path / "in.png"
    vantri.write(rgba, png)
    cases = [(png, tmp_path / "out.webp", "PNG, the input's format", b"\x89PNG"),
             (io.BytesIO(png.read_bytes()), tmp_path / "stream.tif", "PNG, the input's format",
              b"\x89PNG"),
             (rgba, tmp_path / "array", "BMP, an array's format", b"BM")]
    for src, dst, wrote, signature in cases:
        with pytest.warns(UserWarning) as caught:
            vantri.blur(src, dst)
        assert [str(w.message) for w in caught] == [
            f"'{dst}' does not end in .jpg, .jpeg, .png or .bmp; wrote {wrote}"]
        assert caught[0].filename == __file__  # shown at the caller's line
        assert dst.read_bytes().startswith(signature)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vantri.blur(rgba, tmp_path / "OUT.JPEG")
        vantri.write(rgba, tmp_path / "written.Png")


def test_read_and_write_are_the_librarys_decoder_and_writers(tmp_path, rgba):
    photo = vantri.read(os.path.join(os.path.dirname(__file__), "..", "..", "images",
                                     "coffee_600x400.jpg"))
    assert photo.shape == (400, 600, 4) and photo.flags.c_contiguous
    small = np.ascontiguousarray(photo[100:140, 200:260])
    for format, ext in [("png", "png"), ("jpg", "jpg"), ("bmp", "bmp")]:
        # pixelate with blocks of 1 changes nothing: the file call's output
        # is the writer's file for the picture it decoded.
        src = tmp_path / f"in.{ext}"
        vantri.write(small, src)
        assert vantri.write(small, None, format) == src.read_bytes(), format
        vantri.pixelate(src, tmp_path / f"again.{ext}", block_size=1)
        decoded = vantri.read(src)
        assert (tmp_path / f"again.{ext}").read_bytes() == vantri.write(decoded, None, format)
        assert np.array_equal(vantri.pixelate(src, block_size=1), decoded), format
        with open(src, "rb") as stream:
            assert np.array_equal(vantri.read(stream), decoded), format
        if ext != "jpg":
            assert np.array_equal(decoded, small), format  # the lossless ones
    # RGB and grey are written as RGBA with alpha 255, grey in all three.
    for form in [rgba[..., :3], rgba[..., 0]]:
        stream = io.BytesIO()
        vantri.write(form, stream, format="png")
        assert np.array_equal(vantri.read(io.BytesIO(stream.getvalue())), as_rgba(form))
        filtered = vantri.pixelate(form, format="png", block_size=1)
        assert np.array_equal(vantri.read(io.BytesIO(filtered)), as_rgba(form))
    assert vantri.write(rgba[..., 0], None)[:2] == b"BM"


def test_read_fails_with_a_filters_messages(tmp_path, picture):
    junk = tmp_path / "junk.png"
    junk.write_bytes(b"GIF89a, not one of the three")
    cut = tmp_path / "cut.bmp"
    cut.write_bytes(picture.read_bytes()[:70])
    empty = tmp_path / "empty.png"
    empty.write_bytes(b"")
    # What a filter says of each file, under the name "read".
    for src in [tmp_path / "missing.png", tmp_path, empty, junk, cut]:
        with pytest.raises(vantri.InputError) as filtered:
            vantri.emboss(src, tmp_path / "out.png")
        with pytest.raises(vantri.InputError) as caught:
            vantri.read(src)
        assert caught.value.filter == "read"
        assert caught.value.message == "read" + filtered.value.message[len("emboss"):]
        with pytest.raises(vantri.InputError) as streamed:
            vantri.read(io.BytesIO(src.read_bytes() if src.is_file() else b""))
        assert streamed.value.message == caught.value.message.replace(str(src), "<file object>") \
            if src.is_file() else "read: cannot read input file '<file object>'"
    with pytest.raises(vantri.InputError) as caught:
        vantri.read(picture, max_pixels=383)
    assert caught.value.message == f"read: '{picture}' is 24x16 (384 pixels), more than --max-pixels 383"
    with pytest.raises(TypeError):
        vantri.read(np.zeros((2, 2, 4), np.uint8))


def test_write_puts_the_file_in_place_as_the_library_does(tmp_path, rgba):
    target = tmp_path / "kept.png"
    target.write_bytes(b"the old file")
    os.chmod(target, 0o640)
    link = tmp_path / "link.png"
    link.symlink_to(target.name)
    vantri.write(rgba, link)
    assert link.is_symlink() and stat.S_IMODE(target.stat().st_mode) == 0o640
    assert target.read_bytes() == vantri.write(rgba, None, "png")
    missing = tmp_path / "no such folder" / "out.png"
    with pytest.raises(vantri.OutputError) as caught:
        vantri.write(rgba, missing)
    assert caught.value.message == f"write: cannot write output file '{missing}'"
    with pytest.raises(vantri.OutputError):
        vantri.write(rgba, "/dev/full")
    assert sorted(os.listdir(tmp_path)) == ["kept.png", "link.png"]  # no temporary file


def test_wrong_arrays_and_arguments_are_refused_before_any_work(tmp_path, rgba):
    out = tmp_path / "never.png"
    wrong = [
        (rgba.astype(np.float32), TypeError),
        (rgba.astype(np.int16), TypeError),
        (rgba[..., 0] > 128, TypeError),
        (rgba[..., :2], ValueError),
        (np.zeros((4, 4, 5), np.uint8), ValueError),
        (np.zeros(12, np.uint8), ValueError),
        (np.zeros((4, 4, 4, 1), np.uint8), ValueError),
        (np.zeros((0, 4, 4), np.uint8), ValueError),
        (np.zeros((3, 0), np.uint8), ValueError),
    ]
    for array, error in wrong:
        stream = io.BytesIO()
        for call in [lambda: vantri.blur(array, out), lambda: vantri.blur(array, stream),
                     lambda: vantri.blur(array), lambda: vantri.write(array, out)]:
            with pytest.raises(error):
                call()
        assert not out.exists() and stream.getvalue() == b""
    source = io.BytesIO(vantri.write(rgba, None, "png"))
    for kwargs, error in [({"format": "gif"}, ValueError), ({"format": 1}, TypeError),
                          ({"keep_metadata": 1}, TypeError), ({"auto_orient": "yes"}, TypeError)]:
        with pytest.raises(error):
            vantri.emboss(source, **kwargs)
        assert source.tell() == 0  # not read
    with pytest.raises(ValueError):
        vantri.emboss(source, out, format="png")  # a path names its format
    with pytest.raises(TypeError):
        vantri.emboss(io.StringIO("text"))
    with pytest.raises(TypeError):
        vantri.emboss(rgba, np.zeros_like(rgba))
    with pytest.raises(TypeError):
        vantri.kernel(rgba)  # the weights are required
    assert not out.exists()


def test_arrays_and_file_objects_meet_max_pixels_and_the_error_kinds(tmp_path, rgba, bomb):
    cases = [
        (lambda: vantri.blur(rgba, max_pixels=436), vantri.InputError,
         "blur: '<array>' is 23x19 (437 pixels), more than --max-pixels 436"),
        (lambda: vantri.blur(io.BytesIO(bomb.read_bytes()), max_pixels=10**8), vantri.InputError,
         "blur: '<file object>' is 23000x23000 (529000000 pixels), more than --max-pixels 100000000"),
        (lambda: vantri.blur(io.BytesIO(b"GIF89a"), format="png"), vantri.InputError,
         "blur: unsupported image format for '<file object>'"),
        (lambda: vantri.blur(io.BytesIO(b""), io.BytesIO(), format="png"), vantri.InputError,
         "blur: cannot read input file '<file object>'"),
        (lambda: vantri.blur(rgba, radius=-1), vantri.ParameterError,
         "blur: radius must be positive, got -1"),
        (lambda: vantri.blur(rgba, tmp_path / "missing" / "out.png"), vantri.OutputError,
         f"blur: cannot write output file '{tmp_path / 'missing' / 'out.png'}'"),
        (lambda: vantri.blur(rgba, "/dev/full", format=None), vantri.OutputError,
         "blur: cannot write output file '/dev/full'"),
    ]
    for call, kind, message in cases:
        with pytest.raises(kind) as caught:
            call()
        assert (caught.value.filter, caught.value.message) == ("blur", message)
    assert vantri.blur(rgba, max_pixels=437).shape == rgba.shape


def test_nothing_is_left_behind_after_any_call(tmp_path, monkeypatch, rgba, picture):
    base = tmp_path / "ram"
    base.mkdir()
    monkeypatch.setattr(_places, "_base", str(base))
    png = vantri.write(rgba, None, "png")
    vantri.blur(rgba)  # the anonymous file and the library are there from here on
    descriptors = len(os.listdir("/proc/self/fd"))
    threads = threading.active_count()

    def interrupted(*args):
        raise KeyboardInterrupt

    calls = [
        lambda: vantri.blur(rgba),
        lambda: vantri.blur(rgba, format="jpg"),
        lambda: vantri.blur(io.BytesIO(png), io.BytesIO()),
        lambda: vantri.blur(picture, auto_orient=True, keep_metadata=True),
        lambda: vantri.blur(rgba, radius=0),
        lambda: vantri.blur(io.BytesIO(b"junk")),
        lambda: vantri.blur(io.BytesIO(png), tmp_path / "missing" / "out.png", keep_metadata=True),
    ]
    for call in calls:
        try:
            call()
        except vantri.Error:
            pass
        assert os.listdir(base) == []
    # Interrupted once the library has written its result, and before.
    for where in ["decode", "carrier"]:
        monkeypatch.setattr(_pictures, where, interrupted)
        with pytest.raises(KeyboardInterrupt):
            vantri.blur(rgba)
        monkeypatch.undo()
        monkeypatch.setattr(_places, "_base", str(base))
        assert os.listdir(base) == []
    assert len(os.listdir("/proc/self/fd")) == descriptors
    assert threading.active_count() == threads


def test_threads_each_get_their_own_pictures():
    pictures = [random_rgba(30 + t, 20 + 2 * t, seed=t) for t in range(6)]
    expected = [vantri.sharpen(p, amount=2.0) for p in pictures]
    wrong = []

    def work(t):
        for _ in range(8):
            if not np.array_equal(vantri.sharpen(pictures[t], amount=2.0), expected[t]):
                wrong.append(t)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert wrong == []


def test_numpy_is_needed_only_for_arrays(tmp_path, monkeypatch, picture):
    monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy now fails
    monkeypatch.setattr(_pictures, "_numpy", None)
    vantri.emboss(picture, tmp_path / "out.png")
    data = vantri.emboss(io.BytesIO(picture.read_bytes()), format="png")
    assert data == (tmp_path / "out.png").read_bytes()
    for call in [lambda: vantri.emboss(picture), lambda: vantri.read(picture)]:
        with pytest.raises(ImportError, match="need NumPy"):
            call()


def test_the_same_results_without_anonymous_files_or_fifos(tmp_path, monkeypatch, rgba):
    """Where memfd_create or FIFOs are not to be had, the input and the
    result are files in the call's folder."""
    png = vantri.write(rgba, None, "png")
    expected = [vantri.blur(rgba), vantri.blur(io.BytesIO(png), format="jpg")]
    base = tmp_path / "ram"
    base.mkdir()
    monkeypatch.setattr(_places, "_base", str(base))
    for kind in ["carriers", "files"]:
        monkeypatch.setattr(_places, kind, _places.Scratch())
        monkeypatch.setattr(getattr(_places, kind), "_usable", False)

    def no_fifo(*args):
        raise PermissionError("no FIFOs here")

    monkeypatch.setattr(os, "mkfifo", no_fifo)
    assert np.array_equal(vantri.blur(rgba), expected[0])
    assert vantri.blur(io.BytesIO(png), format="jpg") == expected[1]
    with pytest.raises(vantri.InputError) as caught:
        vantri.blur(io.BytesIO(b"junk"))
    assert caught.value.message == "blur: unsupported image format for '<file object>'"
    assert os.listdir(base) == []
