"""vantri.info: a picture's size and container from its header alone, from a
path or a file object, through the companion library; and where that
library is found."""

import io
import os
import shutil
import struct
import subprocess
import sys

import pytest

import vantri
from vantri import _library


def test_info_reads_the_header_of_each_container(tmp_path, picture, bomb):
    png = tmp_path / "in.png"
    vantri.pixelate(picture, png, block_size=1)
    for src, expected in [(bomb, (23000, 23000, "jpeg")),
                          (picture, (24, 16, "bmp")),
                          (str(png), (24, 16, "png")),
                          (os.fsencode(png), (24, 16, "png"))]:
        found = vantri.info(src)
        assert found == expected and isinstance(found, vantri.Info), src
        assert (found.width, found.height, found.format) == expected
    with open(bomb, "rb") as stream:
        assert vantri.info(stream) == (23000, 23000, "jpeg")
    stream = io.BytesIO(bomb.read_bytes())
    assert vantri.info(stream) == (23000, 23000, "jpeg")


def test_a_file_object_is_read_from_where_it_is_and_only_as_far_as_needed(bomb):
    data = bomb.read_bytes()
    # Two 64 KiB APP1 segments before the frame header: the first two reads
    # (64 and 128 KiB) end before it, the third (256 KiB) reaches it, and the
    # megabyte after the picture is never read.
    app = b"\xff\xe1" + struct.pack(">H", 65535) + b"\0" * 65533
    picture = data[:2] + app + app + data[2:]
    stream = io.BytesIO(b"ahead" + picture + b"\0" * 2**20)
    stream.seek(5)
    assert vantri.info(stream) == (23000, 23000, "jpeg")
    assert stream.tell() == 5 + 256 * 1024
    # A stream that ends before the header answers is read to its end.
    short = io.BytesIO(picture)
    assert vantri.info(short) == (23000, 23000, "jpeg")
    assert short.tell() == len(picture)


def test_info_failures(tmp_path, bomb):
    missing = tmp_path / "missing.jpg"
    cut = bomb.read_bytes()[:40]
    for src, message in [
        (missing, f"info: '{missing}': cannot read '{missing}'"),
        (tmp_path, f"info: '{tmp_path}': cannot read '{tmp_path}'"),
        (io.BytesIO(b"not a picture"), "info: '<file object>': not a JPEG, PNG or BMP picture"),
        (io.BytesIO(b""), "info: '<file object>': not a JPEG, PNG or BMP picture"),
        (io.BytesIO(cut), "info: '<file object>': cannot read the picture's size ("),
    ]:
        with pytest.raises(vantri.Error) as caught:
            vantri.info(src)
        assert caught.value.filter == "info"
        if message.endswith("("):
            assert caught.value.message.startswith(message), caught.value.message
        else:
            assert caught.value.message == message
    for src in [io.StringIO("text"), 42, None]:
        with pytest.raises(TypeError):
            vantri.info(src)


def test_the_companion_library_is_found_beside_libvantri_or_where_named(tmp_path, bomb):
    beside = tmp_path / "lib"
    beside.mkdir()
    shutil.copy(vantri.load()._name, beside / "libvantri.so.1")
    shutil.copy(_library.load_io()._name, beside / "libvantri_io.so.1")
    code = ("import sys, vantri, vantri._library as l; print(vantri.info(sys.argv[1])); "
            "print(l._loaded_io._name)")
    environment = {k: v for k, v in os.environ.items() if k != "VANTRI_IO_LIBRARY"}
    environment["VANTRI_LIBRARY"] = str(beside / "libvantri.so.1")
    run = subprocess.run([sys.executable, "-c", code, str(bomb)], env=environment,
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == ["Info(width=23000, height=23000, format='jpeg')",
                                       str(beside / "libvantri_io.so.1")]

    missing = str(tmp_path / "libvantri_io.so.1")
    run = subprocess.run([sys.executable, "-c", code, str(bomb)],
                         env={**environment, "VANTRI_IO_LIBRARY": missing},
                         capture_output=True, text=True)
    assert run.returncode != 0
    assert "OSError: cannot load the vantri_io library" in run.stderr
    assert missing in run.stderr and "VANTRI_IO_LIBRARY" in run.stderr
