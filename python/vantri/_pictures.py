"""Pictures in memory: NumPy arrays, and the companion library's decoder,
writers, carrier, metadata copy and orientation over them.

NumPy is imported only when an array is passed or returned; a call from
files to files never needs it.

Every block the companion library hands out is held by a :class:`Block`,
which releases it with the library when the last array over it goes (or
when the call that asked for it ends, however it ends).

The RGB and grey forms are exact: an RGB or grey picture becomes RGBA with
alpha 255 (grey in all three colours), which the library filters; the
result's RGB is its first three channels, grey its first. NumPy copies a
picture channel by channel, byte by byte, at 4 to 6 ms per megapixel here;
the conversions below move whole pixels as 32-bit words instead, for 0.7
(RGB to RGBA) and 1.0 (RGBA to RGB) on the 12-megapixel photograph.
"""

from __future__ import annotations

import ctypes
from typing import Any, List, Optional, Tuple

JPEG, PNG, BMP = 1, 2, 3  # VANTRI_IO_JPEG, _PNG, _BMP
NAMES = {JPEG: "JPEG", PNG: "PNG", BMP: "BMP"}
EXTENSIONS = {JPEG: "jpg", PNG: "png", BMP: "bmp"}
_BY_NAME = {"jpg": JPEG, "jpeg": JPEG, "png": PNG, "bmp": BMP}
UPRIGHT = 1  # VANTRI_IO_UPRIGHT

# The largest picture the carrier holds (vantri_io_carrier): sides up to
# 2^24 and a file under 2 GiB, 122 bytes of header then 4 bytes a pixel.
_LARGEST_SIDE = 1 << 24
_LARGEST_COUNT = (2**31 - 1 - 122) // 4


def format_named(name: str) -> int:
    """A format= argument: "png", "jpg" (or "jpeg") or "bmp"."""
    if not isinstance(name, str):
        raise TypeError(f"format must be 'png', 'jpg' or 'bmp', not {type(name).__name__}")
    found = _BY_NAME.get(name)
    if found is None:
        raise ValueError(f"format must be 'png', 'jpg' or 'bmp', not {name!r}")
    return found


def container_of(head: bytes) -> Optional[int]:
    """The container the library recognises from a file's first bytes (at
    least 8 for PNG), or None for one it refuses."""
    if len(head) <= 1:
        return None
    if head[0] == 0xFF:
        return JPEG if head[1] == 0xD8 else None
    if len(head) >= 8 and head[0] == 0x89:
        return PNG if head[1:4] == b"PNG" else None
    return BMP if head[:2] == b"BM" else None


def format_of_extension(path: bytes) -> Optional[int]:
    """The format the library writes for an output path, from its last
    extension in any letter case; None for any other, for which it writes
    the input's format. (The last dot of the whole path, as the library
    looks for it: "a.d/out" has the extension "d/out".)"""
    dot = path.rfind(b".")
    return None if dot < 0 else _BY_NAME.get(path[dot + 1:].lower().decode("latin-1"))


# ---- NumPy ---------------------------------------------------------------------

_numpy: Any = None


def numpy() -> Any:
    global _numpy
    if _numpy is None:
        try:
            import numpy
        except ImportError as error:
            raise ImportError("vantri: pictures as arrays need NumPy, which is not installed "
                              "(Debian: apt install python3-numpy; pip install numpy)") from error
        _numpy = numpy
    return _numpy


def is_array(value: object) -> bool:
    """An object NumPy takes as an array without copying it element by
    element: an ndarray, a PIL image, anything with the array interface."""
    return any(hasattr(value, name)
               for name in ("__array_interface__", "__array_struct__", "__array__"))


class Picture:
    """An array given as a picture: checked when it is given, turned into
    contiguous RGBA only once the call's work starts."""

    def __init__(self, value: object, what: str) -> None:
        np = numpy()
        array = np.asarray(value)
        if array.dtype != np.uint8:
            raise TypeError(f"{what} must be an array of uint8, not {array.dtype}")
        shape = array.shape
        if array.ndim == 3 and shape[2] == 4:
            self.kind = "rgba"
        elif array.ndim == 3 and shape[2] == 3:
            self.kind = "rgb"
        elif array.ndim == 2:
            self.kind = "grey"
        else:
            raise ValueError(f"{what} must have the shape (height, width, 4) for RGBA, "
                             f"(height, width, 3) for RGB or (height, width) for grey, not {shape}")
        self.height, self.width = int(shape[0]), int(shape[1])
        if self.height < 1 or self.width < 1:
            raise ValueError(f"{what} holds no pixels: shape {shape}")
        if (self.height > _LARGEST_SIDE or self.width > _LARGEST_SIDE
                or self.height * self.width > _LARGEST_COUNT):
            raise ValueError(f"{what} is {self.width}x{self.height}: no file the library reads "
                             "holds so large a picture")
        self.array = array

    def rgba(self) -> Any:
        return to_rgba(self.array, self.kind)


def to_rgba(array: Any, kind: str) -> Any:
    """A C-contiguous (height, width, 4) copy of an RGB or grey picture,
    alpha 255; an RGBA one as it is when already contiguous."""
    np = numpy()
    if kind == "rgba":
        return np.ascontiguousarray(array)
    height, width = array.shape[:2]
    count = height * width
    out = np.empty((height, width, 4), np.uint8)
    words = out.reshape(-1).view("<u4")  # R | G << 8 | B << 16 | A << 24
    flat = np.ascontiguousarray(array).reshape(-1)
    if kind == "grey":
        np.multiply(flat, 0x010101, out=words, dtype=np.uint32)
        words |= np.uint32(0xFF000000)
        return out
    # Each pixel's three bytes read as one little-endian word (unaligned, 3
    # bytes apart), whose top byte, the next pixel's red, the alpha
    # replaces; the last pixel has no next one and is set by itself.
    if count > 1:
        spans = np.ndarray((count - 1,), "<u4", flat, 0, (3,))
        np.bitwise_or(spans, np.uint32(0xFF000000), out=words[:count - 1])
    last = out.reshape(-1, 4)[count - 1]
    last[:3] = flat[3 * count - 3:]
    last[3] = 255
    return out


def from_rgba(rgba: Any, kind: str) -> Any:
    """The result in the form the input had: RGBA as it is, RGB its first
    three channels, grey its first, each a new contiguous array."""
    np = numpy()
    if kind == "rgba":
        return rgba
    if kind == "grey":
        return rgba[..., 0].copy()
    height, width = rgba.shape[:2]
    count = height * width
    out = np.empty((height, width, 3), np.uint8)
    flat, source = out.reshape(-1), rgba.reshape(-1)
    # Each pixel as one word stored 3 bytes after the last (unaligned): its
    # alpha lands on the next pixel's red, whichever store comes first, and
    # the second pass puts every red back. The last pixel has no room for a
    # word and is copied by itself.
    words = np.ndarray((count - 1,), "<u4", flat, 0, (3,))
    np.copyto(words, source.view("<u4")[:count - 1])
    flat[0::3] = source[0::4]
    flat[3 * count - 3:] = source[4 * count - 4:4 * count - 1]
    return out


# ---- The companion library's blocks ----------------------------------------------


class Block:
    """A block the companion library handed out. An array made by
    :meth:`pixels` keeps it alive; it is released with the library's
    vantri_io_free when nothing holds it any more, or by :meth:`free`."""

    def __init__(self, lib: ctypes.CDLL, address: int, length: int) -> None:
        self._free = lib.vantri_io_free  # kept: the module may be gone when this is released
        self.address = address
        self.length = length

    def free(self) -> None:
        if self.address:
            address, self.address = self.address, 0
            self._free(address)

    def __del__(self) -> None:
        self.free()

    def bytes(self) -> bytes:
        return ctypes.string_at(self.address, self.length)

    def pixels(self, width: int, height: int) -> Any:
        """A (height, width, 4) array over the block, without a copy."""
        self.__array_interface__ = {"shape": (height, width, 4), "typestr": "|u1",
                                    "data": (self.address, False), "version": 3}
        return numpy().asarray(self)


def _message(lib: ctypes.CDLL) -> str:
    return lib.vantri_io_last_error().decode("utf-8", "replace")


def _block(lib: ctypes.CDLL, address: ctypes.c_void_p, length: int) -> Block:
    return Block(lib, address.value or 0, length)


def decode(lib: ctypes.CDLL, data: Any, length: int) -> Tuple[Optional[Any], str]:
    """The picture in `length` bytes at `data` (bytes or an address) as the
    library decodes it, a (height, width, 4) array; or None and the
    companion library's message."""
    address, width, height = ctypes.c_void_p(), ctypes.c_int(), ctypes.c_int()
    if not lib.vantri_io_decode(data, length, ctypes.byref(address), ctypes.byref(width),
                                ctypes.byref(height)):
        return None, _message(lib)
    block = _block(lib, address, width.value * height.value * 4)
    return block.pixels(width.value, height.value), ""


def encode(lib: ctypes.CDLL, format: int, rgba: Any) -> Tuple[Optional[bytes], str]:
    """The file the library writes for these pixels in `format`; or None and
    the message."""
    address, length = ctypes.c_void_p(), ctypes.c_size_t()
    height, width = rgba.shape[:2]
    if not lib.vantri_io_encode(format, rgba.ctypes.data, width, height, ctypes.byref(address),
                                ctypes.byref(length)):
        return None, _message(lib)
    block = _block(lib, address, length.value)
    try:
        return block.bytes(), ""
    finally:
        block.free()


def carrier(lib: ctypes.CDLL, address: int, width: int, height: int) -> Tuple[Optional[Block], str]:
    """The file that the library decodes to exactly these RGBA pixels, in a
    block; or None and the message."""
    file, length = ctypes.c_void_p(), ctypes.c_size_t()
    if not lib.vantri_io_carrier(address, width, height, ctypes.byref(file),
                                 ctypes.byref(length)):
        return None, _message(lib)
    return _block(lib, file, length.value), ""


def orientation(lib: ctypes.CDLL, data: bytes) -> int:
    return lib.vantri_io_orientation(data, len(data))


def orient(lib: ctypes.CDLL, rgba: Any, turn: int) -> Tuple[Optional[Any], str]:
    """The picture turned upright for EXIF orientation `turn`, a new array;
    or None and the message."""
    address, width, height = ctypes.c_void_p(), ctypes.c_int(), ctypes.c_int()
    rows, columns = rgba.shape[:2]
    if not lib.vantri_io_orient(rgba.ctypes.data, columns, rows, turn, ctypes.byref(address),
                                ctypes.byref(width), ctypes.byref(height)):
        return None, _message(lib)
    block = _block(lib, address, width.value * height.value * 4)
    return block.pixels(width.value, height.value), ""


def copy_metadata(lib: ctypes.CDLL, source: bytes, output: bytes,
                  flags: int) -> Tuple[Optional[bytes], List[str], str]:
    """The output file with the source file's EXIF, ICC profile and XMP in
    it, and the notes on what was left out; or None, [] and the message."""
    address, length = ctypes.c_void_p(), ctypes.c_size_t()
    if not lib.vantri_io_copy_metadata(source, len(source), output, len(output), flags,
                                       ctypes.byref(address), ctypes.byref(length)):
        return None, [], _message(lib)
    block = _block(lib, address, length.value)
    try:
        result = block.bytes()
    finally:
        block.free()
    notes = lib.vantri_io_notes().decode("utf-8", "replace")
    return result, notes.split("\n") if notes else [], ""
