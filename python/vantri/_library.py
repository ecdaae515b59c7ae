"""Finding libvantri and its companion libvantri_io, and declaring their
functions to ctypes.

Every function gets its argument and result types here: without them ctypes
passes a Python float where a C float is expected as garbage, reads a str as
a one-character path and returns the error text as an int.
"""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import List, Optional, Tuple

SONAME = "libvantri.so.1"
IO_SONAME = "libvantri_io.so.1"

# The library's error text is one buffer for the whole process and ctypes
# lets go of the GIL during a call, so each call and the reading of its
# message happen under this lock: a thread always reads its own message.
# Calls from threads therefore run one at a time; processes run in parallel.
lock = threading.Lock()


def _reset_lock_in_child() -> None:
    # A process forked while another thread held the lock would otherwise
    # start with it held for ever.
    global lock
    lock = threading.Lock()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_reset_lock_in_child)

_c_char_p = ctypes.c_char_p
_c_int = ctypes.c_int
_c_float = ctypes.c_float

# name: (argument types, result type)
SIGNATURES = {
    "vantri_last_error": ([], _c_char_p),
    "vantri_init": ([], _c_int),
    "vantri_cleanup": ([], None),
    "vantri_pixelate": ([_c_char_p, _c_char_p, _c_int], _c_int),
    "vantri_blur": ([_c_char_p, _c_char_p, _c_float], _c_int),
    "vantri_sharpen": ([_c_char_p, _c_char_p, _c_float], _c_int),
    "vantri_emboss": ([_c_char_p, _c_char_p], _c_int),
    "vantri_edge_detect": ([_c_char_p, _c_char_p], _c_int),
    "vantri_kernel": ([_c_char_p, _c_char_p, ctypes.POINTER(_c_float), _c_int], _c_int),
    "vantri_vignette": ([_c_char_p, _c_char_p, _c_float], _c_int),
    "vantri_denoise": ([_c_char_p, _c_char_p, _c_int], _c_int),
    "vantri_oil_paint": ([_c_char_p, _c_char_p, _c_int], _c_int),
}

_c_int_p = ctypes.POINTER(_c_int)
_void_p = ctypes.c_void_p
_size_t = ctypes.c_size_t
_block_p = ctypes.POINTER(ctypes.c_void_p)  # where a function puts a block it hands out
_size_p = ctypes.POINTER(ctypes.c_size_t)

# The companion library's functions. Its message is kept per thread, so its
# calls need no lock. Bytes and pixels go in as void pointers: a bytes
# object, or the address of an array or of a mapped file.
IO_SIGNATURES = {
    "vantri_io_probe": ([_c_char_p, _size_t, _c_int_p, _c_int_p, _c_int_p], _c_int),
    "vantri_io_probe_file": ([_c_char_p, _c_int_p, _c_int_p, _c_int_p], _c_int),
    "vantri_io_last_error": ([], _c_char_p),
    "vantri_io_free": ([_void_p], None),
    "vantri_io_decode": ([_void_p, _size_t, _block_p, _c_int_p, _c_int_p], _c_int),
    "vantri_io_encode": ([_c_int, _void_p, _c_int, _c_int, _block_p, _size_p], _c_int),
    "vantri_io_carrier": ([_void_p, _c_int, _c_int, _block_p, _size_p], _c_int),
    "vantri_io_copy_metadata": ([_void_p, _size_t, _void_p, _size_t, _c_int, _block_p, _size_p],
                                _c_int),
    "vantri_io_notes": ([], _c_char_p),
    "vantri_io_orientation": ([_void_p, _size_t], _c_int),
    "vantri_io_orient": ([_void_p, _c_int, _c_int, _c_int, _block_p, _c_int_p, _c_int_p], _c_int),
}

_loaded: Optional[ctypes.CDLL] = None
_loaded_path: Optional[str] = None
_loaded_io: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()


def candidates() -> List[str]:
    """The places tried, in order: $VANTRI_LIBRARY alone when it is set;
    otherwise the installed library (as the dynamic loader finds it), then
    the source tree's build/."""
    env = os.environ.get("VANTRI_LIBRARY")
    if env:
        # Named on purpose: no other library may stand in for it.
        return [env]
    found = [SONAME]
    source_tree = Path(__file__).resolve().parent.parent.parent
    found.append(str(source_tree / "build" / SONAME))
    return found


def io_candidates() -> List[str]:
    """The places tried for libvantri_io, in order: $VANTRI_IO_LIBRARY alone
    when it is set; otherwise the folder libvantri was loaded from (the two
    are built and installed side by side), then the dynamic loader's
    search."""
    env = os.environ.get("VANTRI_IO_LIBRARY")
    if env:
        return [env]
    found = []
    try:
        load()
    except OSError:
        pass  # the loader's search may still find the companion alone
    if _loaded_path:
        found.append(os.path.join(os.path.dirname(_loaded_path), IO_SONAME))
    found.append(IO_SONAME)
    return found


def _declare(lib: ctypes.CDLL, signatures: dict) -> ctypes.CDLL:
    for name, (argtypes, restype) in signatures.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = restype
    return lib


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", _c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", _c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _file_of(lib: ctypes.CDLL, where: str) -> Optional[str]:
    """The file a library was loaded from. A bare soname says nothing of
    where the dynamic loader found it; dladdr on one of its functions does."""
    if "/" in where:
        return os.path.abspath(where)
    try:
        dladdr = ctypes.CDLL(None).dladdr
    except (OSError, AttributeError):
        return None
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = _c_int
    found = _DlInfo()
    if not dladdr(ctypes.cast(lib.vantri_last_error, ctypes.c_void_p), ctypes.byref(found)):
        return None
    return os.path.abspath(os.fsdecode(found.dli_fname)) if found.dli_fname else None


def _first_loadable(places: List[str], signatures: dict, what: str, variable: str,
                    soname: str) -> Tuple[ctypes.CDLL, str]:
    tried = []
    for where in places:
        try:
            lib = ctypes.CDLL(where)
        except OSError as error:
            tried.append(f"  {where}: {error}")
            continue
        try:
            return _declare(lib, signatures), where
        except AttributeError as error:
            tried.append(f"  {where}: not the {what} library ({error})")
    raise OSError(
        f"cannot load the {what} library; tried:\n"
        + "\n".join(tried)
        + f"\nSet {variable} to the path of {soname}, or install the library."
    )


def load() -> ctypes.CDLL:
    """The loaded library, loading it on first use.

    Raises OSError naming every place tried and why each failed.
    """
    global _loaded, _loaded_path
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is None:
            lib, where = _first_loadable(candidates(), SIGNATURES, "vantri", "VANTRI_LIBRARY",
                                         SONAME)
            _loaded_path = _file_of(lib, where)
            _loaded = lib
    return _loaded


def load_io() -> ctypes.CDLL:
    """The companion library, loading it on first use: the header probe
    (vantri.info, max_pixels), and every call that takes or gives a picture
    in memory, keeps metadata or turns a picture upright, need it; a call
    from path to path needs it not. Raises OSError as load() does."""
    global _loaded_io
    if _loaded_io is not None:
        return _loaded_io
    places = io_candidates()  # before taking the lock: it may load libvantri
    with _load_lock:
        if _loaded_io is None:
            _loaded_io, _ = _first_loadable(places, IO_SIGNATURES, "vantri_io",
                                            "VANTRI_IO_LIBRARY", IO_SONAME)
    return _loaded_io
