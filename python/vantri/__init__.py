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
library's message on failure. Arguments of the wrong Python type raise
``TypeError`` (and whole numbers beyond a C ``int``, or finite ones beyond a
C ``float``, raise ``OverflowError``) before the library is called.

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
from typing import Iterable, Sequence, Union

from . import _library
from ._library import load

__all__ = [
    "Error",
    "Result",
    "blur",
    "denoise",
    "edge_detect",
    "emboss",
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


class Error(Exception):
    """A filter call that the library refused or could not complete.

    ``message`` is the library's own text (it begins with the filter's
    name); ``filter`` is the filter's name as the C function has it, such as
    ``"edge_detect"``.
    """

    def __init__(self, filter: str, message: str) -> None:
        super().__init__(message)
        self.filter = filter
        self.message = message

    def __reduce__(self):
        # Rebuilt from both fields when it comes back from another process
        # (a pool or a Dask worker); the default would pass the message alone.
        return (type(self), (self.filter, self.message))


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


# ---- Calls ---------------------------------------------------------------------


def _call(filter: str, src: PathArg, dst: PathArg, *args: object) -> None:
    lib = load()
    function = getattr(lib, "vantri_" + filter)
    source = _path(src, "src")
    destination = _path(dst, "dst")
    with _library.lock:
        ok = function(source, destination, *args)
        message = b"" if ok else lib.vantri_last_error()
    if not ok:
        raise Error(filter, os.fsdecode(message))


def pixelate(src: PathArg, dst: PathArg, block_size: int = 8) -> None:
    """Paints each block_size x block_size block with its mean colour
    (block_size >= 1; 1 leaves the picture as it is)."""
    _call("pixelate", src, dst, _int(block_size, "block_size"))


def blur(src: PathArg, dst: PathArg, radius: float = 2.0) -> None:
    """Gaussian blur with standard deviation ``radius`` pixels (> 0)."""
    _call("blur", src, dst, _float(radius, "radius"))


def sharpen(src: PathArg, dst: PathArg, amount: float = 1.0) -> None:
    """Pushes each channel away from its four neighbours' mean; amount
    0.0 to 5.0 (0 changes nothing)."""
    _call("sharpen", src, dst, _float(amount, "amount"))


def emboss(src: PathArg, dst: PathArg) -> None:
    """Grey relief around mid-grey."""
    _call("emboss", src, dst)


def edge_detect(src: PathArg, dst: PathArg) -> None:
    """Sobel edge magnitude as grey."""
    _call("edge_detect", src, dst)


def kernel(src: PathArg, dst: PathArg, weights: Sequence[float]) -> None:
    """Applies 9 (3x3) or 25 (5x5) weights, row by row from the top, neither
    mirrored nor normalised, to R, G and B."""
    array = _weights(weights)
    _call("kernel", src, dst, array, 3 if len(array) == 9 else 5)


def vignette(src: PathArg, dst: PathArg, strength: float = 0.5) -> None:
    """Darkens towards the corners: strength 0 to 1, or above 1 up to 100 as
    a percentage."""
    _call("vignette", src, dst, _float(strength, "strength"))


def denoise(src: PathArg, dst: PathArg, strength: int = 3) -> None:
    """Edge-preserving smoothing, strength 1 to 10."""
    _call("denoise", src, dst, _int(strength, "strength"))


def oil_paint(src: PathArg, dst: PathArg, radius: int = 3) -> None:
    """Oil-paint effect with a brush of ``radius`` pixels (>= 1; above 30
    acts as 30)."""
    _call("oil_paint", src, dst, _int(radius, "radius"))


FILTERS = {
    f.__name__: f
    for f in (pixelate, blur, sharpen, emboss, edge_detect, kernel, vignette, denoise, oil_paint)
}

# Each filter's parameters and the check each takes, for callers that want
# to refuse wrong arguments before handing work out (run_many, vantri.dask).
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
