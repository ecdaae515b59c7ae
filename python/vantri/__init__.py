"""vantri: image filters from Python, over the C library through ctypes.

Each filter reads a picture and writes the filtered one. From file to file,
as the C library does, the output's extension picking its format::

    import vantri
    vantri.blur("photo.jpg", "soft.png", radius=2.5)

From and to what a Python program holds: a NumPy array, an open file or an
upload's stream, or the bytes of the file to send (the same pixels and the
same bytes as the call on files)::

    soft = vantri.blur(pixels, radius=2.5)   # uint8 (h, w, 4), (h, w, 3) or (h, w): that shape back
    png = vantri.edge_detect(upload, format="png")        # a file object in, a PNG's bytes out
    vantri.sharpen("photo.jpg", response, format="jpg")   # into a writable file object
    pixels = vantri.read("photo.jpg")        # (h, w, 4) RGBA, as the library decodes it
    vantri.write(pixels, "copy.png")         # the bytes a filter call writes
    vantri.blur("portrait.jpg", "soft.jpg", keep_metadata=True, auto_orient=True)

``keep_metadata=True`` carries a JPEG or PNG photograph's EXIF (without its
thumbnail), ICC profile and XMP into a JPEG or PNG output; ``auto_orient=True``
turns it upright by its EXIF orientation before the filter. NumPy is needed
only where an array is passed or returned.

A filter returns None when it writes ``dst``, or the result when ``dst`` is
omitted. A failure raises a subclass of :class:`Error` by its kind, each
also the built-in exception of that kind, with the library's message::

    try:
        vantri.pixelate("photo.jpg", "blocks.png", block_size=0)
    except vantri.ParameterError as error:     # a ValueError too
        print(error.message)   # "pixelate: block_size must be >= 1, got 0"
    except vantri.InputError:                  # an OSError: unreadable or undecodable input
        ...

(:class:`OutputError`, an ``OSError``, and :class:`OutOfMemoryError`, a
``MemoryError``, are the other kinds.) Arguments of the wrong Python type
raise ``TypeError`` (and whole numbers beyond a C ``int``, or finite ones
beyond a C ``float``, raise ``OverflowError``; an array of the wrong shape
``ValueError``) before any work is done.

Files from strangers: :func:`info` reads a picture's size from its header
without decoding it, and every filter takes ``max_pixels=N``, which refuses
a picture whose header declares more than N pixels before it is decoded (a
few hundred bytes of JPEG may declare 23000x23000). :func:`run_many` and
:mod:`vantri.dask`, which take paths, also bound each call's memory and
time.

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
from typing import Any, BinaryIO, Iterable, Optional, Sequence, Union

from . import _calls, _library
from ._calls import Info, probed as _probed
from ._errors import Error, InputError, OutOfMemoryError, OutputError, ParameterError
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
    "read",
    "release_memory",
    "run_many",
    "sharpen",
    "vignette",
    "write",
    "FILTERS",
]

__version__ = "1.0.0"

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# A path, a readable binary file object, or a NumPy array (uint8: (h, w, 4)
# RGBA, (h, w, 3) RGB or (h, w) grey).
SourceArg = Union[PathArg, BinaryIO, Any]
# A path, a writable binary file object, or None: the result returned.
DestinationArg = Union[PathArg, BinaryIO, None]


# ---- Argument checks ---------------------------------------------------------

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1

_path = _calls.path_arg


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


# ---- Pictures in memory ----------------------------------------------------------


def read(src: Union[PathArg, BinaryIO], *, max_pixels: Optional[int] = None) -> Any:
    """The picture at ``src`` as a new NumPy array of shape (height, width,
    4), RGBA, exactly as the library's filters decode it (the same decoder,
    the same pixels, the same refusals).

    ``src`` is a path or a readable binary file object, read from where it
    stands to its end. ``max_pixels`` refuses, as the filters do, a picture
    whose header declares more pixels. A failure raises :class:`InputError`
    (or :class:`OutOfMemoryError`) with a filter's message, ``read`` for its
    name: ``read: cannot read input file 'PATH'``, ``read: unsupported image
    format for 'PATH'``, ``read: cannot decode 'PATH' (REASON)``.
    """
    return _calls.read(src, max_pixels)


def write(array: Any, dst: DestinationArg, format: Optional[str] = None) -> Optional[bytes]:
    """Writes ``array`` (uint8: (height, width, 4) RGBA, (height, width, 3)
    RGB or (height, width) grey, alpha 255 for the last two) with the
    library's own writers: byte for byte the file a filter call writes for
    those pixels.

    ``dst`` is a path, whose extension picks the format (any other
    extension writes BMP, an array's own format, with a warning), as the
    library writes its outputs: whole or not at all; a writable binary file
    object, written in ``format`` ("png", "jpg" or "bmp"; BMP by default);
    or None, and the file's bytes are returned. A file that cannot be
    written raises :class:`OutputError`.
    """
    return _calls.write(array, dst, format)


# ---- Calls ---------------------------------------------------------------------

_FORMS = """

    ``src`` is a path (str, bytes or os.PathLike); a readable binary file
    object holding a JPEG, PNG or BMP file (``open(..., "rb")``,
    ``io.BytesIO``, an upload's stream), read from where it stands to its
    end; or a NumPy uint8 array of shape (height, width, 4) RGBA,
    (height, width, 3) RGB or (height, width) grey (views and flips too).

    ``dst`` is a path, whose extension picks the format (``.jpg``,
    ``.jpeg``, ``.png``, ``.bmp``; any other writes the input's format, with
    a warning); a writable binary file object, written in ``format``
    (``"png"``, ``"jpg"`` or ``"bmp"``; by default the input's, BMP for an
    array); or omitted, and the result is returned: a new array of the
    input array's shape (RGBA for a file), or with ``format`` the encoded
    file's bytes. The pixels are those of the same call on files.

    ``max_pixels=N`` refuses a picture whose header (or shape) declares more
    than N pixels before it is decoded. ``keep_metadata=True`` carries a
    JPEG or PNG source's EXIF (without its thumbnail), ICC profile and XMP
    into a JPEG or PNG output, with a warning for each block left out.
    ``auto_orient=True`` turns a photograph with an EXIF orientation upright
    before the filter (a kept orientation then says 1).

    A failure raises :class:`InputError`, :class:`ParameterError`,
    :class:`OutputError` or :class:`OutOfMemoryError`, each an
    :class:`Error` with the library's message.
    """


def _filter(function: Any) -> Any:
    if function.__doc__ is not None:  # None under python -OO
        function.__doc__ += _FORMS
    return function


@_filter
def pixelate(src: SourceArg, dst: DestinationArg = None, block_size: int = 8, *,
             max_pixels: Optional[int] = None, format: Optional[str] = None,
             keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Paints each block_size x block_size block with its mean colour
    (block_size >= 1; 1 leaves the picture as it is)."""
    return _calls.run("pixelate", (_int(block_size, "block_size"),), src, dst, format,
                      max_pixels, keep_metadata, auto_orient)


@_filter
def blur(src: SourceArg, dst: DestinationArg = None, radius: float = 2.0, *,
         max_pixels: Optional[int] = None, format: Optional[str] = None,
         keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Gaussian blur with standard deviation ``radius`` pixels (> 0)."""
    return _calls.run("blur", (_float(radius, "radius"),), src, dst, format, max_pixels,
                      keep_metadata, auto_orient)


@_filter
def sharpen(src: SourceArg, dst: DestinationArg = None, amount: float = 1.0, *,
            max_pixels: Optional[int] = None, format: Optional[str] = None,
            keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Pushes each channel away from its four neighbours' mean; amount
    0.0 to 5.0 (0 changes nothing)."""
    return _calls.run("sharpen", (_float(amount, "amount"),), src, dst, format, max_pixels,
                      keep_metadata, auto_orient)


@_filter
def emboss(src: SourceArg, dst: DestinationArg = None, *, max_pixels: Optional[int] = None,
           format: Optional[str] = None, keep_metadata: bool = False,
           auto_orient: bool = False) -> Any:
    """Grey relief around mid-grey."""
    return _calls.run("emboss", (), src, dst, format, max_pixels, keep_metadata, auto_orient)


@_filter
def edge_detect(src: SourceArg, dst: DestinationArg = None, *, max_pixels: Optional[int] = None,
                format: Optional[str] = None, keep_metadata: bool = False,
                auto_orient: bool = False) -> Any:
    """Sobel edge magnitude as grey."""
    return _calls.run("edge_detect", (), src, dst, format, max_pixels, keep_metadata,
                      auto_orient)


@_filter
def kernel(src: SourceArg, dst: DestinationArg = None, weights: Optional[Sequence[float]] = None,
           *, max_pixels: Optional[int] = None, format: Optional[str] = None,
           keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Applies 9 (3x3) or 25 (5x5) weights, row by row from the top, neither
    mirrored nor normalised, to R, G and B. ``weights`` is required (it
    follows ``dst`` only so that ``dst`` may be omitted:
    ``kernel(pixels, weights=[...])``)."""
    if weights is None:
        raise TypeError("kernel() needs weights: 9 (3x3) or 25 (5x5) numbers")
    array = _weights(weights)
    return _calls.run("kernel", (array, 3 if len(array) == 9 else 5), src, dst, format,
                      max_pixels, keep_metadata, auto_orient)


@_filter
def vignette(src: SourceArg, dst: DestinationArg = None, strength: float = 0.5, *,
             max_pixels: Optional[int] = None, format: Optional[str] = None,
             keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Darkens towards the corners: strength 0 to 1, or above 1 up to 100 as
    a percentage."""
    return _calls.run("vignette", (_float(strength, "strength"),), src, dst, format,
                      max_pixels, keep_metadata, auto_orient)


@_filter
def denoise(src: SourceArg, dst: DestinationArg = None, strength: int = 3, *,
            max_pixels: Optional[int] = None, format: Optional[str] = None,
            keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Edge-preserving smoothing, strength 1 to 10."""
    return _calls.run("denoise", (_int(strength, "strength"),), src, dst, format, max_pixels,
                      keep_metadata, auto_orient)


@_filter
def oil_paint(src: SourceArg, dst: DestinationArg = None, radius: int = 3, *,
              max_pixels: Optional[int] = None, format: Optional[str] = None,
              keep_metadata: bool = False, auto_orient: bool = False) -> Any:
    """Oil-paint effect with a brush of ``radius`` pixels (>= 1; above 30
    acts as 30)."""
    return _calls.run("oil_paint", (_int(radius, "radius"),), src, dst, format, max_pixels,
                      keep_metadata, auto_orient)


def release_memory() -> None:
    """Gives back the memory the package keeps between calls.

    Arrays and file objects reach the library through two anonymous
    in-memory files that are kept from one call to the next (each up to
    128 MiB; a larger one is let go after its call), since filling pages
    already held is several times cheaper than filling fresh ones. A
    program that is done with pictures for a while, or that handled
    pictures it must not keep in memory, calls this; the next call makes
    them anew.
    """
    from . import _places

    with _library.lock:
        _places.carriers.forget()
        _places.files.forget()


FILTERS = {
    f.__name__: f
    for f in (pixelate, blur, sharpen, emboss, edge_detect, kernel, vignette, denoise, oil_paint)
}

# Each filter's parameters and the check each takes, for callers that want
# to refuse wrong arguments before handing work out (run_many, vantri.dask).
# Every filter also takes max_pixels, format, keep_metadata and auto_orient,
# keyword only; run_many and vantri.dask take max_pixels alone of them.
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
