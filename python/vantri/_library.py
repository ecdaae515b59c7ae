"""Finding libvantri and declaring its twelve functions to ctypes.

Every function gets its argument and result types here: without them ctypes
passes a Python float where a C float is expected as garbage, reads a str as
a one-character path and returns the error text as an int.
"""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import List, Optional

SONAME = "libvantri.so.1"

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

_loaded: Optional[ctypes.CDLL] = None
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


def _declare(lib: ctypes.CDLL) -> ctypes.CDLL:
    for name, (argtypes, restype) in SIGNATURES.items():
        fn = getattr(lib, name)
        fn.argtypes = argtypes
        fn.restype = restype
    return lib


def load() -> ctypes.CDLL:
    """The loaded library, loading it on first use.

    Raises OSError naming every place tried and why each failed.
    """
    global _loaded
    if _loaded is not None:
        return _loaded
    with _load_lock:
        if _loaded is not None:
            return _loaded
        tried = []
        for where in candidates():
            try:
                lib = ctypes.CDLL(where)
            except OSError as error:
                tried.append(f"  {where}: {error}")
                continue
            try:
                _loaded = _declare(lib)
            except AttributeError as error:
                tried.append(f"  {where}: not the vantri library ({error})")
                continue
            return _loaded
        raise OSError(
            "cannot load the vantri library; tried:\n"
            + "\n".join(tried)
            + "\nSet VANTRI_LIBRARY to the path of libvantri.so.1, or install the library."
        )
