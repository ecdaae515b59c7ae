"""The exceptions a call raises, by kind, and the kind of a library message.

The library reports a failure as one line of text and nothing else, so the
kind is read from that text: what follows the filter's name tells an input
that could not be read or decoded from a parameter out of range, an output
that could not be written, or memory that ran out. A message this table
does not know stays a plain :class:`Error`.
"""

from __future__ import annotations

from typing import Type


class Error(Exception):
    """A filter call that the library refused or could not complete.

    ``message`` is the library's own text (it begins with the filter's
    name); ``filter`` is the filter's name as the C function has it, such as
    ``"edge_detect"``. Each kind of failure is a subclass, also an instance
    of the built-in exception of that kind: :class:`InputError` (an
    ``OSError``), :class:`ParameterError` (a ``ValueError``),
    :class:`OutputError` (an ``OSError``) and :class:`OutOfMemoryError` (a
    ``MemoryError``).
    """

    def __init__(self, filter: str, message: str) -> None:
        super().__init__(message)
        self.filter = filter
        self.message = message

    def __reduce__(self):
        # Rebuilt from both fields when it comes back from another process
        # (a pool or a Dask worker); the default would pass the message alone.
        return (type(self), (self.filter, self.message))


class InputError(Error, OSError):
    """The input could not be read (missing, unreadable, empty, not a
    regular file), is not a JPEG, PNG or BMP picture, its decoder refused
    it, or its header declares more pixels than ``max_pixels`` allows."""


class ParameterError(Error, ValueError):
    """A filter's parameter is outside its range (``blur: radius must be
    positive, got 0``)."""


class OutputError(Error, OSError):
    """The output could not be written: its folder is missing or not
    writable, the disk is full, or the picture is too large for the
    output's format."""


class OutOfMemoryError(Error, MemoryError):
    """Memory ran out: ``memory allocation failed`` from a filter, or
    ``cannot decode '...' (outofmem)`` from a decoder."""


# Shown as vantri.InputError and so on; pickle finds them there too.
for _kind in (Error, InputError, ParameterError, OutputError, OutOfMemoryError):
    _kind.__module__ = "vantri"

_INPUT = ("cannot read input file", "unsupported image format", "cannot decode")
_MEMORY = ("memory allocation failed", "out of memory")


def kind_of(filter: str, message: str) -> Type[Error]:
    """The class for one of the library's messages. Only the text after
    "<filter>: " is looked at, and where it names a path only its
    beginning, or for a decoder's reason its end: a path holds anything."""
    prefix = filter + ": "
    text = message[len(prefix):] if message.startswith(prefix) else message
    if text.startswith(_MEMORY) or (text.startswith("cannot decode")
                                    and text.endswith("(outofmem)")):
        return OutOfMemoryError
    if text.startswith(_INPUT):
        return InputError
    if text.startswith("cannot write output file"):
        return OutputError
    # The filters' own messages hold no path: "radius must be positive, got
    # 0", "amount 9 out of range 0.0..5.0", "weights pointer is NULL".
    if " must be " in text or " out of range " in text or text == "weights pointer is NULL":
        return ParameterError
    return Error


def error(filter: str, message: str) -> Error:
    return kind_of(filter, message)(filter, message)
