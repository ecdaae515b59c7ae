"""Fixtures: small pictures made on the spot, the project's photographs, the
hostile set's bomb, the command-line tool (as the reference a Python call
must match), and a look at this process's children."""

import os
import random
import struct
from pathlib import Path

import pytest

SOURCE_TREE = Path(__file__).resolve().parents[2]


def write_bmp(path, width, height, seed):
    """A 24-bit bottom-up BMP of random pixels."""
    rng = random.Random(seed)
    row = (width * 3 + 3) & ~3
    pixels = b"".join(
        bytes(rng.randrange(256) for _ in range(width * 3)) + b"\0" * (row - width * 3)
        for _ in range(height)
    )
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    Path(path).write_bytes(header + info + pixels)
    return path


@pytest.fixture
def picture(tmp_path):
    """A small random BMP; fast enough for many calls."""
    return write_bmp(tmp_path / "in.bmp", 24, 16, seed=1)


@pytest.fixture
def photo():
    return SOURCE_TREE / "images" / "coffee_600x400.jpg"


@pytest.fixture
def cli():
    path = os.environ.get("VANTRI_CLI") or str(SOURCE_TREE / "build" / "vantri")
    if not os.access(path, os.X_OK):
        pytest.skip("the command-line tool is not built (set VANTRI_CLI)")
    return path


@pytest.fixture
def bomb():
    """308 bytes of JPEG declaring 23000x23000: seconds and gigabytes to
    decode without a limit, nothing with one."""
    return SOURCE_TREE / "tests" / "hostile" / "jpeg-bomb-23000x23000.jpg"


def children():
    """The pids of this process's living children (zombies excepted)."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    # The name in brackets may hold spaces; the fields after it do not.
                    fields = stat.read().rpartition(")")[2].split()
            except OSError:
                continue
            if fields[0] != "Z" and int(fields[1]) == os.getpid():
                found.append(int(entry))
    return found


def address_space(pid):
    """A process's address space in bytes, 0 once it has gone."""
    try:
        with open(f"/proc/{pid}/statm") as statm:
            return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, IndexError):
        return 0


def sanitized():
    """Whether the library carries AddressSanitizer, whose terabytes of
    shadow memory no address-space limit leaves room for. (An interpreter
    cannot load such a library anyway; this keeps a memory-limit test honest
    if one ever does.)"""
    import vantri

    vantri.load()
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()
