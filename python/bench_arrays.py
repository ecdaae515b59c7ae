"""What a call on a NumPy array or a file object costs beside the same call
on files, on the 12-megapixel photograph.

    PYTHONPATH=python taskset -c 3 python3 python/bench_arrays.py [--rounds N] [--choices]

(after `make build`; the package finds build/libvantri.so.1). Every call of
a round runs once per round, the rounds one after the other, and each
figure is the median over the rounds in milliseconds and in milliseconds
per megapixel. The files are in a folder on /dev/shm, and a file call
writes over its output of the round before, as a loop of calls does. The
array rows give the difference to the file call from BMP to BMP: the same
decoding and encoding the array call does inside, so the difference is the
array call's own cost.

--choices times the ways a call could hand a picture in memory to the
library and take its result back (the choices _places.py makes).
"""

from __future__ import annotations

import argparse
import ctypes
import io
import mmap
import os
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import vantri
from vantri import _library, _pictures, _places

PHOTO = Path(__file__).resolve().parent.parent / "images" / "sunset_4272x2848_q90.jpg"


def median_ms(times):
    return statistics.median(times) * 1000


def run_rounds(calls, rounds):
    times = {name: [] for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            started = time.perf_counter()
            result = call()
            times[name].append(time.perf_counter() - started)
            del result
    return {name: median_ms(t) for name, t in times.items()}


def calls_compared(folder, pixels, rounds):
    megapixels = pixels.shape[0] * pixels.shape[1] / 1e6
    bmp, jpg = os.path.join(folder, "in.bmp"), os.path.join(folder, "in.jpg")
    vantri.write(pixels, bmp)
    shutil.copy(PHOTO, jpg)
    encoded = Path(jpg).read_bytes()
    rgb = np.ascontiguousarray(pixels[..., :3])
    grey = np.ascontiguousarray(pixels[..., 1])
    out = os.path.join(folder, "out")
    print(f"{PHOTO.name}: {pixels.shape[1]}x{pixels.shape[0]}, {megapixels:.2f} MP; "
          f"{rounds} rounds; files in {folder}")
    for name, parameters in [("pixelate", {"block_size": 1}), ("blur", {"radius": 2.0})]:
        f = vantri.FILTERS[name]
        calls = {
            "file BMP to BMP": lambda: f(bmp, out + ".bmp", **parameters),
            "array RGBA to array": lambda: f(pixels, **parameters),
            "array RGB to array": lambda: f(rgb, **parameters),
            "array grey to array": lambda: f(grey, **parameters),
            "file JPEG to JPEG": lambda: f(jpg, out + ".jpg", **parameters),
            "file object JPEG to bytes": lambda: f(io.BytesIO(encoded), format="jpg", **parameters),
        }
        figures = run_rounds(calls, rounds)
        base = figures["file BMP to BMP"]
        jpeg = figures["file JPEG to JPEG"]
        print(f"\n{name} {parameters}")
        print(f"  {'call':28} {'ms':>8} {'ms/MP':>7} {'beyond the file call, ms/MP':>30}")
        for call, ms in figures.items():
            reference = jpeg if "JPEG" in call and call != "file JPEG to JPEG" else base
            beyond = "" if call.startswith("file ") else f"{(ms - reference) / megapixels:+.2f}"
            if call == "file object JPEG to bytes":
                beyond = f"{(ms - reference) / megapixels:+.2f} (to JPEG to JPEG)"
            print(f"  {call:28} {ms:8.1f} {ms / megapixels:7.2f} {beyond:>30}")


def choices(folder, pixels, rounds):
    """The pieces of an array call, each way it could be done."""
    lib = _library.load_io()
    height, width = pixels.shape[:2]
    megapixels = width * height / 1e6
    carried, _ = _pictures.carrier(lib, pixels.ctypes.data, width, height)
    size = carried.length
    source = (ctypes.c_char * size).from_address(carried.address)
    kept = os.memfd_create("kept", os.MFD_CLOEXEC)
    os.ftruncate(kept, size)
    kept_map = mmap.mmap(kept, size)
    kept_address = ctypes.addressof(ctypes.c_char.from_buffer(kept_map))

    def fresh_memfd():
        fd = os.memfd_create("fresh", os.MFD_CLOEXEC)
        os.write(fd, source)
        os.close(fd)

    def named(where):
        def write():
            path = os.path.join(where, "carrier.bmp")
            with open(path, "wb") as file:
                file.write(source)
            os.unlink(path)
        return write

    written = os.path.join(folder, "written.bmp")
    with open(written, "wb") as file:
        file.write(source)

    def read_back():
        with open(written, "rb") as file:
            data = file.read()
        _pictures.decode(lib, data, len(data))

    def mapped(populate):
        def read():
            fd = os.open(written, os.O_RDONLY)
            flags = mmap.MAP_SHARED | (mmap.MAP_POPULATE if populate else 0)
            m = mmap.mmap(fd, size, flags=flags, prot=mmap.PROT_READ)
            os.close(fd)
            view = np.frombuffer(m, np.uint8)
            _pictures.decode(lib, view.ctypes.data, size)
            del view
            m.close()
        return read

    calls = {
        "the carrier (vantri_io_carrier)": lambda: _pictures.carrier(lib, pixels.ctypes.data,
                                                                     width, height)[0].free(),
        "into a new anonymous file, closed": fresh_memfd,
        "into the kept anonymous file": lambda: ctypes.memmove(kept_address, carried.address, size),
        "into a new file in /dev/shm, removed": named("/dev/shm"),
        f"into a new file in {tempfile.gettempdir()}, removed": named(tempfile.gettempdir()),
        "back: read() and decode": read_back,
        "back: mmap and decode": mapped(False),
        "back: mmap, MAP_POPULATE, and decode": mapped(True),
    }
    figures = run_rounds(calls, rounds)
    print(f"\nthe pieces, {width}x{height} RGBA ({size / 2**20:.0f} MiB carrier)")
    for call, ms in figures.items():
        print(f"  {call:44} {ms:8.1f} ms {ms / megapixels:7.2f} ms/MP")
    function = _library.load().vantri_pixelate
    for place in ["/dev/shm", tempfile.gettempdir()]:
        out = tempfile.mkdtemp(prefix="vantri-bench-", dir=place)
        try:
            target = os.path.join(out, "out.bmp").encode()

            def into_fifo():
                output = _places.Output(target, np.empty(size, np.uint8))
                try:
                    function(written.encode(), target, 1)
                finally:
                    output.finish()
                os.unlink(target)

            def into_file():
                function(written.encode(), target, 1)
                os.unlink(target)

            figures = run_rounds({"a new file": into_file, "a FIFO read by a thread": into_fifo},
                                 rounds)
            for how, ms in figures.items():
                print(f"  the library's pixelate(1) into {how} in {place}: "
                      f"{ms:.1f} ms {ms / megapixels:.2f} ms/MP")
        finally:
            shutil.rmtree(out)
    kept_map.close()
    os.close(kept)
    carried.free()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--choices", action="store_true")
    arguments = parser.parse_args()
    pixels = vantri.read(PHOTO)
    folder = tempfile.mkdtemp(prefix="vantri-bench-", dir="/dev/shm" if os.path.isdir("/dev/shm")
                              else None)
    try:
        calls_compared(folder, pixels, arguments.rounds)
        if arguments.choices:
            choices(folder, pixels, arguments.rounds)
    finally:
        shutil.rmtree(folder)
    return 0


if __name__ == "__main__":
    sys.exit(main())
