"""One call, from whatever the caller holds to whatever the caller wants back.

A call from a path to a path goes straight to the library, as it always
has. Any other goes through the places of _places: what the library is to
read from memory (an array's pixels in their carrier, a file object's bytes,
a photograph turned upright) is handed to it as the anonymous file, and a
result that the caller gets back, or that needs work before it reaches its
path (a photograph's metadata, the format of the photograph an upright
picture came from), is written by the library into the call's folder, as
a FIFO that the call reads while the library writes. Either way the bytes
and pixels are the library's
own: the carrier decodes to exactly the pixels it was made from, and the
result is decoded by the library's decoder (vantri_io_decode).
"""

from __future__ import annotations

import ctypes
import os
import sys
import warnings
from typing import Any, NamedTuple, Optional, Tuple

from . import _library, _limits, _pictures, _places
from ._errors import InputError, OutputError, error
from ._pictures import BMP, EXTENSIONS, JPEG, NAMES, PNG

_PACKAGE = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warn(message: str) -> None:
    """warnings.warn, shown at the caller's line rather than the package's."""
    frame, level = sys._getframe(0), 1
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE):
        frame, level = frame.f_back, level + 1
    warnings.warn(message, stacklevel=level)


def path_arg(value: Any, what: str) -> bytes:
    if isinstance(value, (str, bytes, os.PathLike)):
        encoded = os.fsencode(value)
        if isinstance(encoded, bytes):
            if b"\0" in encoded:
                raise ValueError(f"{what} contains a NUL character")
            return encoded
    raise TypeError(f"{what} must be str, bytes or os.PathLike, not {type(value).__name__}")


def flag(value: object, name: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    return value


def _is_path(value: object) -> bool:
    return isinstance(value, (str, bytes, os.PathLike))


class Source:
    """What a call reads: a path, a readable binary file object (its bytes,
    read from where it stands to its end once the work starts) or an
    array. Checked when made; nothing is read before :meth:`read`."""

    def __init__(self, value: object, what: str = "src", arrays: bool = True) -> None:
        self.data: Optional[bytes] = None
        if _is_path(value):
            self.kind = "path"
            self.path = path_arg(value, what)
            self.shown = os.fsdecode(self.path)
        elif callable(getattr(value, "read", None)):
            self.kind = "stream"
            self.stream = value
            self.shown = "<file object>"
        elif arrays and _pictures.is_array(value):
            self.kind = "array"
            self.picture = _pictures.Picture(value, what)
            self.shown = "<array>"
        else:
            arrays_too = ", a readable binary file object or a NumPy array" if arrays else \
                " or a readable binary file object"
            raise TypeError(f"{what} must be a path (str, bytes or os.PathLike){arrays_too}, "
                            f"not {type(value).__name__}")

    def read(self) -> None:
        if self.kind == "stream" and self.data is None:
            data = self.stream.read()
            if isinstance(data, str):
                raise TypeError("src must be a file opened in binary mode, not text mode")
            self.data = b"" if data is None else bytes(data)


class Target:
    """Where a call's result goes: a path, a writable binary file object, or
    back to the caller (``dst`` omitted) as an array or, with ``format``,
    as the encoded file's bytes."""

    def __init__(self, value: object, format: Optional[str]) -> None:
        self.format = None if format is None else _pictures.format_named(format)
        if value is None:
            self.kind = "none"
            self.shown = "<array>" if self.format is None else "<bytes>"
        elif _is_path(value):
            if format is not None:
                raise ValueError("format= names the format for a file object or for the bytes "
                                 "returned; a path's extension names its own")
            self.kind = "path"
            self.path = path_arg(value, "dst")
            self.shown = os.fsdecode(self.path)
        elif callable(getattr(value, "write", None)):
            self.kind = "stream"
            self.stream = value
            self.shown = "<file object>"
        else:
            raise TypeError(f"dst must be a path (str, bytes or os.PathLike), a writable binary "
                            f"file object, or omitted, not {type(value).__name__}")

    def write_stream(self, filter: str, data: bytes) -> None:
        done = self.stream.write(data)
        # A raw file may take part of it; a writer that does not count
        # (returning None) has taken it all.
        while isinstance(done, int) and done < len(data):
            if done <= 0:
                raise OutputError(filter, f"{filter}: cannot write output file '<file object>'")
            data = data[done:]
            done = self.stream.write(data)


# ---- The header probe ----------------------------------------------------------


class Info(NamedTuple):
    """A picture's size and container, as the library's decoder reads them
    from its header."""

    width: int
    height: int
    format: str  # "jpeg", "png" or "bmp"


_INFO_FORMATS = {JPEG: "jpeg", PNG: "png", BMP: "bmp"}


def probed(lib: ctypes.CDLL, probe: Any, *args: object) -> Optional[Info]:
    width, height, format = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    if not probe(*args, ctypes.byref(width), ctypes.byref(height), ctypes.byref(format)):
        return None
    return Info(width.value, height.value, _INFO_FORMATS[format.value])


def refuse_larger(filter: str, source: Source, max_pixels: int) -> None:
    """Raises the tool's --max-pixels message for a picture whose header
    declares more than max_pixels pixels (an array's shape declares its
    own). A file the probe cannot read is left to the library, whose
    message says why in its own words. (The library opens a path again: a
    file replaced in between is decoded as it then is, so a caller bounds
    files that it holds, not files that others may still change.)"""
    if source.kind == "array":
        found: Optional[Tuple[int, int]] = (source.picture.width, source.picture.height)
    else:
        lib = _library.load_io()
        if source.kind == "path":
            found = probed(lib, lib.vantri_io_probe_file, source.path)
        else:
            found = probed(lib, lib.vantri_io_probe, source.data, len(source.data or b""))
        found = found[:2] if found is not None else None
    if found is not None and found[0] * found[1] > max_pixels:
        width, height = found
        raise InputError(filter, f"{filter}: '{source.shown}' is {width}x{height} "
                                 f"({width * height} pixels), more than --max-pixels {max_pixels}")


def _unknown_extension(target: Target, written: Optional[int], array: bool) -> None:
    """The tool's note for an output whose extension names no format."""
    if target.kind == "path" and written is not None and \
            _pictures.format_of_extension(target.path) is None:
        whose = "an array's format" if array else "the input's format"
        warn(f"'{target.shown}' does not end in .jpg, .jpeg, .png or .bmp; "
             f"wrote {NAMES[written]}, {whose}")


# ---- A filter call ---------------------------------------------------------------


def run(filter: str, args: tuple, src: object, dst: object, format: Optional[str],
        max_pixels: Optional[int], keep_metadata: bool, auto_orient: bool) -> Any:
    lib = _library.load()
    function = getattr(lib, "vantri_" + filter)
    source = Source(src)
    target = Target(dst, format)
    limit = _limits.max_pixels(max_pixels)
    keep = flag(keep_metadata, "keep_metadata")
    upright = flag(auto_orient, "auto_orient")
    if source.kind == "path" and target.kind == "path" and not keep and not upright:
        _path_to_path(lib, function, filter, args, source, target, limit)
        return None
    io = _library.load_io()
    source.read()
    if limit is not None:
        refuse_larger(filter, source, limit)
    original, container, pixels = _prepare(io, filter, source, keep, upright)

    # The format to write: format=, else a path's extension, else the
    # input's (for an array, and a result returned as an array, BMP).
    if target.format is not None:
        written = target.format
    elif target.kind == "none":
        written = BMP
    elif target.kind == "path":
        written = _pictures.format_of_extension(target.path) or container
    else:
        written = container
    copy = (keep and original is not None and written in (JPEG, PNG)
            and _pictures.container_of(original[:8]) in (JPEG, PNG))
    # Written by the library straight to a path where it would choose that
    # format itself: from the extension, or from what it reads.
    if target.kind == "path" and not copy:
        chosen = _pictures.format_of_extension(target.path) or (BMP if pixels is not None
                                                                else container)
        direct = chosen == written
    else:
        direct = False

    array_result = target.kind == "none" and target.format is None
    with _places.Folder() as folder:
        if direct:
            output, result = target.path, None
        else:
            output = folder.file("out." + EXTENSIONS[written] if written else "out")
            result = _places.Output(output, _room_for_bmp(io, source, pixels) if array_result
                                    else None)
        try:
            _library_call(lib, io, function, filter, args, source, pixels, folder, output,
                          None if direct else target.shown)
        finally:
            if result is not None:
                result.finish()
    if direct:
        _unknown_extension(target, written, source.kind == "array")
        return None
    if array_result:
        rgba, message = _pictures.decode(io, *result.contiguous())
        if rgba is None:
            raise error(filter, f"{filter}: {message}")
        return _pictures.from_rgba(rgba, source.picture.kind if source.kind == "array" else "rgba")
    data = result.bytes()
    if copy:
        data, notes, message = _pictures.copy_metadata(io, original, data,
                                                       _pictures.UPRIGHT if upright else 0)
        if data is None:
            raise error(filter, f"{filter}: {message}")
        for note in notes:
            warn(f"{filter}: {note}")
    if target.kind == "none":
        return data
    if target.kind == "stream":
        target.write_stream(filter, data)
        return None
    if not _places.put_in_place(target.path, data):
        raise OutputError(filter, f"{filter}: cannot write output file '{target.shown}'")
    _unknown_extension(target, written, source.kind == "array")
    return None


def _room_for_bmp(io: ctypes.CDLL, source: Source, pixels: Any) -> Any:
    """A buffer the size of the BMP file the library writes for the picture
    it reads (a filter keeps the size), for the result to be read into; the
    probe's size for a file. None where the size is not known: the result
    is then read in pieces."""
    if pixels is not None:
        height, width = pixels.shape[:2]
    else:
        if source.kind == "path":
            found = probed(io, io.vantri_io_probe_file, source.path)
        else:
            found = probed(io, io.vantri_io_probe, source.data, len(source.data or b""))
        if found is None or found.width * found.height > 2**31:
            return None
        width, height = found.width, found.height
    return _pictures.numpy().empty(122 + 4 * width * height, _pictures.numpy().uint8)


def _path_to_path(lib: ctypes.CDLL, function: Any, filter: str, args: tuple, source: Source,
                  target: Target, limit: Optional[int]) -> None:
    if limit is not None:
        refuse_larger(filter, source, limit)
    # Looked at before the call: the output may be the input itself.
    unknown = _pictures.format_of_extension(target.path) is None
    container = _pictures.container_of(_places.head(source.path)) if unknown else None
    with _library.lock:
        ok = function(source.path, target.path, *args)
        message = b"" if ok else lib.vantri_last_error()
    if not ok:
        raise error(filter, os.fsdecode(message))
    _unknown_extension(target, container, False)


def _prepare(io: ctypes.CDLL, filter: str, source: Source, keep: bool,
             upright: bool) -> Tuple[Optional[bytes], Optional[int], Any]:
    """The source file's bytes where the call needs them (for its metadata
    or orientation, or held from a file object), its container, and the
    RGBA pixels that go to the library in their carrier instead of a file:
    an array's, or a photograph's turned upright."""
    if source.kind == "array":
        return None, BMP, source.picture.rgba()
    if source.kind == "stream":
        original: Optional[bytes] = source.data
    else:
        original = _places.read_file(source.path) if keep or upright else None
    head = original[:8] if original is not None else _places.head(source.path)
    container = _pictures.container_of(head)
    if not upright or original is None:
        return original, container, None
    turn = _pictures.orientation(io, original)
    if turn == 1:
        return original, container, None
    decoded, _ = _pictures.decode(io, original, len(original))
    if decoded is None:
        # The library refuses the same file, and says so in its own words.
        return original, container, None
    turned, message = _pictures.orient(io, decoded, turn)
    if turned is None:
        raise error(filter, f"{filter}: {message}")
    return original, container, turned


def _library_call(lib: ctypes.CDLL, io: ctypes.CDLL, function: Any, filter: str, args: tuple,
                  source: Source, pixels: Any, folder: _places.Folder, output: bytes,
                  output_shown: Optional[str]) -> None:
    """The library's call, reading the source's path or, for what is held
    in memory, the anonymous file; its message with the call's own places
    named as the caller knows them."""
    carried = None
    if pixels is not None:
        height, width = pixels.shape[:2]
        carried, message = _pictures.carrier(io, pixels.ctypes.data, width, height)
        if carried is None:
            raise error(filter, f"{filter}: {message}")
        memory: Optional[Tuple[Any, int]] = (carried.address, carried.length)
    elif source.kind == "stream":
        memory = (source.data, len(source.data or b""))
    else:
        memory = None
    try:
        with _library.lock:
            if memory is None:
                read_from = source.path
            else:
                scratch = _places.carriers if carried is not None else _places.files
                read_from = scratch.path_for(*memory)
                if read_from is None:  # no anonymous files here: a file in the folder
                    read_from = folder.file("in")
                    with open(read_from, "xb") as file:
                        file.write(ctypes.string_at(*memory) if carried else memory[0])
            try:
                ok = function(read_from, output, *args)
                message = b"" if ok else lib.vantri_last_error()
            finally:
                if memory is not None:
                    scratch.done(memory[1])
    finally:
        if carried is not None:
            carried.free()
    if ok:
        return
    text = os.fsdecode(message)
    if memory is not None:
        text = text.replace(f"'{os.fsdecode(read_from)}'", f"'{source.shown}'")
    if output_shown is not None:
        text = text.replace(f"'{os.fsdecode(output)}'", f"'{output_shown}'")
    raise error(filter, text)


# ---- Reading and writing pictures -------------------------------------------------


def read(src: object, max_pixels: Optional[int]) -> Any:
    source = Source(src, arrays=False)
    limit = _limits.max_pixels(max_pixels)
    io = _library.load_io()
    source.read()
    if limit is not None:
        refuse_larger("read", source, limit)
    if source.kind == "path":
        try:
            with _places.Mapped(source.path) as mapped:
                rgba, message = _pictures.decode(io, mapped.address, mapped.length)
        except OSError:
            raise InputError("read", f"read: cannot read input file '{source.shown}'") from None
    elif not source.data:
        raise InputError("read", "read: cannot read input file '<file object>'")
    else:
        rgba, message = _pictures.decode(io, source.data, len(source.data))
    if rgba is not None:
        return rgba
    # The companion library's reason, in the words of a filter's message.
    if message == "not a JPEG, PNG or BMP picture":
        text = f"read: unsupported image format for '{source.shown}'"
    elif message.startswith("cannot decode ("):
        text = f"read: cannot decode '{source.shown}' {message[len('cannot decode '):]}"
    else:
        text = f"read: {message}"
    raise error("read", text)


def write(array: object, dst: object, format: Optional[str]) -> Optional[bytes]:
    if not _pictures.is_array(array):
        raise TypeError(f"array must be a NumPy array, not {type(array).__name__}")
    picture = _pictures.Picture(array, "array")
    target = Target(dst, format)
    if target.kind == "none":
        target.shown = "<bytes>"
    if target.format is not None:
        written = target.format
    elif target.kind == "path":
        written = _pictures.format_of_extension(target.path) or BMP
    else:
        written = BMP
    io = _library.load_io()
    data, message = _pictures.encode(io, written, picture.rgba())
    if data is None:
        raise error("write", f"write: cannot write output file '{target.shown}' ({message})")
    if target.kind == "none":
        return data
    if target.kind == "stream":
        target.write_stream("write", data)
        return None
    if not _places.put_in_place(target.path, data):
        raise OutputError("write", f"write: cannot write output file '{target.shown}'")
    _unknown_extension(target, written, True)
    return None
