"""vantri: image filters from Python, over the C library through ctypes.

Each filter reads one picture file (JPEG, PNG or BMP) and writes another;
the output's extension picks its format, as in the C library::

    import vantri
    vantri.blur("photo.jpg", "soft.png", radius=2.5)
    try:
        vantri.pixelate("photo.jpg", "blocks.png", block_size=0)
    except vantri.Error as error:
        print(error.message)   # "pixelate: block_size must be >= 1, got 0"

A filter returns None on success and raises :class:`Error` with the
library's message on failure, of a subclass by its kind, each also the
built-in exception of that kind: :class:`InputError` (an ``OSError``: the
input could not be read or decoded), :class:`ParameterError` (a
``ValueError``), :class:`OutputError` (an ``OSError``) and
:class:`OutOfMemoryError` (a ``MemoryError``). Arguments of the wrong
Python type raise ``TypeError`` (and whole numbers beyond a C ``int``, or
finite ones beyond a C ``float``, raise ``OverflowError``) before the
library is called.

Files from strangers: :func:`info` reads a picture's size from its header
without decoding it, and every filter takes ``max_pixels=N``, which refuses
a picture whose header declares more than N pixels before it is decoded (a
few hundred bytes of JPEG may declare 23000x23000). :func:`run_many` and
:mod:`vantri.dask` also bound each call's memory and time.

Threads: the library keeps one error message for the whole process, so
every call holds a lock until its message has been read. Calls from several
threads are safe but run one at a time; for parallel work use processes,
as :func:`run_many` does (and :mod:`vantri.dask` across machines).
"""

from __future__ import annotations

import ctypes
import math
import numbers
import os
from typing import Any, BinaryIO, Iterable, NamedTuple, Optional, Sequence, Union

from . import _library, _limits
from ._errors import Error, InputError, OutOfMemoryError, OutputError, ParameterError, error
from ._library import load

__all__ = [
    "Error",
    "InputError",
    "ParameterError",
    "OutputError",
    "OutOfMemoryError",
    "Info",
    "Result",
    "blur",
    "denoise",
    "edge_detect",
    "emboss",
    "info",
    "kernel",
    "load",
    "oil_paint",
    "pixelate",
    "run_many",
    "sharpen",
    "vignette",
    "FILTERS",
]

__version__ = "1.0.0"

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


# ---- Argument checks ---------------------------------------------------------

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1


def _path(value: PathArg, what: str) -> bytes:
    if isinstance(value, (str, bytes, os.PathLike)):
        encoded = os.fsencode(value)
        if isinstance(encoded, bytes):
            if b"\0" in encoded:
                raise ValueError(f"{what} contains a NUL character")
            return encoded
    raise TypeError(f"{what} must be str, bytes or os.PathLike, not {type(value).__name__}")


def _int(value: object, name: str) -> int:
    # bool is an int to Python, but True as a block size is a mistake.
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    number = int(value)
    if not _INT_MIN <= number <= _INT_MAX:
        raise OverflowError(f"{name} {number} is out of range for a C int")
    return number


def _float(value: object, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a float or an int, not {type(value).__name__}")
    number = float(value)
    # ctypes would turn a finite value beyond a C float into infinity without
    # a word; inf and nan given as such are passed on for the library to judge.
    if math.isfinite(number) and math.isinf(ctypes.c_float(number).value):
        raise OverflowError(f"{name} {number!r} is out of range for a C float")
    return number


def _weights(values: Iterable[object]) -> "ctypes.Array[ctypes.c_float]":
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        raise TypeError(f"weights must be a sequence of numbers, not {type(values).__name__}")
    numbers_ = [_float(v, "each weight") for v in values]
    if len(numbers_) not in (9, 25):
        raise ValueError(f"weights must hold 9 (3x3) or 25 (5x5) numbers, got {len(numbers_)}")
    return (ctypes.c_float * len(numbers_))(*numbers_)


# ---- The header probe ------------------------------------------------------------


class Info(NamedTuple):
    """A picture's size and container, as the library's decoder reads them
    from its header."""

    width: int
    height: int
    format: str  # "jpeg", "png" or "bmp"


_FORMATS = {1: "jpeg", 2: "png", 3: "bmp"}  # VANTRI_IO_JPEG, _PNG, _BMP


def _probed(lib: ctypes.CDLL, probe: Any, *args: object) -> Optional[Info]:
    width, height, format = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    if not probe(*args, ctypes.byref(width), ctypes.byref(height), ctypes.byref(format)):
        return None
    return Info(width.value, height.value, _FORMATS[format.value])


def _read_up_to(stream: BinaryIO, data: bytearray, size: int) -> bool:
    """Grows `data` to `size` bytes from `stream`; False if the stream ended
    first (a read giving nothing, or None from a non-blocking stream with
    nothing ready)."""
    while len(data) < size:
        chunk = stream.read(size - len(data))
        if isinstance(chunk, str):
            raise TypeError("src must be a file opened in binary mode, not text mode")
        if not chunk:
            return False
        data += chunk
    return True


def info(src: Union[PathArg, BinaryIO]) -> Info:
    """The width, height and container ("jpeg", "png" or "bmp") of the
    picture at ``src``, read from its header alone: time and memory do not
    depend on the size it declares, and nothing is decoded.

    ``src`` is a path, as the filters take, or a readable binary file object
    (``open(..., "rb")``, ``io.BytesIO``, a socket's file), read from its
    current position and left wherever the probe stopped (not rewound): in
    pieces of 64 KiB, then twice as much at each step, until the header
    answers or the stream ends.

    A picture whose size cannot be read raises :class:`InputError` (its
    ``filter`` is ``"info"``) with the message ``info: 'PATH': REASON``,
    PATH being ``<file object>`` for a file object and REASON the probe's:
    ``not a JPEG, PNG or BMP picture``, ``cannot read the picture's size
    (...)`` or, for a path, ``cannot read 'PATH'``.
    """
    if isinstance(src, (str, bytes, os.PathLike)):
        path = _path(src, "src")
        lib = _library.load_io()
        found = _probed(lib, lib.vantri_io_probe_file, path)
        where = os.fsdecode(path)
    else:
        if not callable(getattr(src, "read", None)):
            raise TypeError(f"src must be str, bytes, os.PathLike or a binary file object, "
                            f"not {type(src).__name__}")
        lib = _library.load_io()
        data = bytearray()
        size = 65536
        while True:
            more = _read_up_to(src, data, size)
            found = _probed(lib, lib.vantri_io_probe, bytes(data), len(data))
            if found is not None or not more:
                break
            size *= 2
        where = "<file object>"
    if found is None:
        raise InputError("info", f"info: '{where}': {os.fsdecode(lib.vantri_io_last_error())}")
    return found


def _refuse_larger(filter: str, source: bytes, max_pixels: int) -> None:
    """Raises the tool's --max-pixels message for a picture whose header
    declares more than max_pixels pixels. A file the probe cannot read is
    left to the library, whose message says why in its own words. (The
    library opens the file again: one that is replaced in between is decoded
    as it then is, so a caller bounds files that it holds, not files that
    others may still change.)"""
    lib = _library.load_io()
    found = _probed(lib, lib.vantri_io_probe_file, source)
    if found is not None and found.width * found.height > max_pixels:
        raise InputError(filter, f"{filter}: '{os.fsdecode(source)}' is {found.width}x{found.height} "
                            f"({found.width * found.height} pixels), more than --max-pixels "
                            f"{max_pixels}")


# ---- Calls ---------------------------------------------------------------------


def _call(filter: str, src: PathArg, dst: PathArg, *args: object,
          max_pixels: Optional[int] = None) -> None:
    lib = load()
    function = getattr(lib, "vantri_" + filter)
    source = _path(src, "src")
    destination = _path(dst, "dst")
    limit = _limits.max_pixels(max_pixels)
    if limit is not None:
        _refuse_larger(filter, source, limit)
    with _library.lock:
        ok = function(source, destination, *args)
        message = b"" if ok else lib.vantri_last_error()
    if not ok:
        raise error(filter, os.fsdecode(message))


def pixelate(src: PathArg, dst: PathArg, block_size: int = 8, *,
             max_pixels: Optional[int] = None) -> None:
    """Paints each block_size x block_size block with its mean colour
    (block_size >= 1; 1 leaves the picture as it is)."""
    _call("pixelate", src, dst, _int(block_size, "block_size"), max_pixels=max_pixels)


def blur(src: PathArg, dst: PathArg, radius: float = 2.0, *,
         max_pixels: Optional[int] = None) -> None:
    """Gaussian blur with standard deviation ``radius`` pixels (> 0)."""
    _call("blur", src, dst, _float(radius, "radius"), max_pixels=max_pixels)


def sharpen(src: PathArg, dst: PathArg, amount: float = 1.0, *,
            max_pixels: Optional[int] = None) -> None:
    """Pushes each channel away from its four neighbours' mean; amount
    0.0 to 5.0 (0 changes nothing)."""
    _call("sharpen", src, dst, _float(amount, "amount"), max_pixels=max_pixels)


def emboss(src: PathArg, dst: PathArg, *, max_pixels: Optional[int] = None) -> None:
    """Grey relief around mid-grey."""
    _call("emboss", src, dst, max_pixels=max_pixels)


def edge_detect(src: PathArg, dst: PathArg, *, max_pixels: Optional[int] = None) -> None:
    """Sobel edge magnitude as grey."""
    _call("edge_detect", src, dst, max_pixels=max_pixels)


def kernel(src: PathArg, dst: PathArg, weights: Sequence[float], *,
           max_pixels: Optional[int] = None) -> None:
    """Applies 9 (3x3) or 25 (5x5) weights, row by row from the top, neither
    mirrored nor normalised, to R, G and B."""
    array = _weights(weights)
    _call("kernel", src, dst, array, 3 if len(array) == 9 else 5, max_pixels=max_pixels)


def vignette(src: PathArg, dst: PathArg, strength: float = 0.5, *,
             max_pixels: Optional[int] = None) -> None:
    """Darkens towards the corners: strength 0 to 1, or above 1 up to 100 as
    a percentage."""
    _call("vignette", src, dst, _float(strength, "strength"), max_pixels=max_pixels)


def denoise(src: PathArg, dst: PathArg, strength: int = 3, *,
            max_pixels: Optional[int] = None) -> None:
    """Edge-preserving smoothing, strength 1 to 10."""
    _call("denoise", src, dst, _int(strength, "strength"), max_pixels=max_pixels)


def oil_paint(src: PathArg, dst: PathArg, radius: int = 3, *,
              max_pixels: Optional[int] = None) -> None:
    """Oil-paint effect with a brush of ``radius`` pixels (>= 1; above 30
    acts as 30)."""
    _call("oil_paint", src, dst, _int(radius, "radius"), max_pixels=max_pixels)


FILTERS = {
    f.__name__: f
    for f in (pixelate, blur, sharpen, emboss, edge_detect, kernel, vignette, denoise, oil_paint)
}

# Each filter's parameters and the check each takes, for callers that want
# to refuse wrong arguments before handing work out (run_many, vantri.dask).
# Every filter also takes max_pixels, keyword only.
PARAMETERS = {
    "pixelate": {"block_size": _int},
    "blur": {"radius": _float},
    "sharpen": {"amount": _float},
    "emboss": {},
    "edge_detect": {},
    "kernel": {"weights": lambda value, name: _weights(value)},
    "vignette": {"strength": _float},
    "denoise": {"strength": _int},
    "oil_paint": {"radius": _int},
}


from ._batch import Result, run_many  # noqa: E402  (needs the filters above)
