"""Bounds on what one picture may cost: its declared size, the memory and the
time of its call; and what a call killed part-way leaves behind.

A header may declare 23000x23000 pixels in a few hundred bytes, and the
library decodes what it is given: a server that takes files from strangers
bounds them here. The pixel count is read from the header (vantri.info's
probe) before anything is decoded; memory and time can only be bounded from
outside the call, so a limited call runs in a process of its own, with its
address space capped by RLIMIT_AS (the library then fails with its own
out-of-memory message) and killed when its time is up.
"""

from __future__ import annotations

import math
import numbers
import os
import pickle
import re
import resource
import select
import signal
import time
from typing import Any, Callable, Optional, Set, Tuple

_UNITS = {"": 1, "K": 2**10, "M": 2**20, "G": 2**30, "T": 2**40}
_SIZE = re.compile(r"([0-9]+)([KMGT]?)", re.IGNORECASE)


def max_pixels(value: object) -> Optional[int]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"max_pixels must be an int or None, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"max_pixels must be >= 1, got {value}")
    return int(value)


def max_memory(value: object) -> Optional[int]:
    """Bytes from an int or a string such as "512M" or "2G" (K, M, G and T
    are powers of 1024, in either case)."""
    if value is None:
        return None
    if isinstance(value, str):
        match = _SIZE.fullmatch(value)
        if not match:
            raise ValueError(f"max_memory must be a number of bytes or a size such as '512M' "
                             f"or '2G', got {value!r}")
        number = int(match.group(1)) * _UNITS[match.group(2).upper()]
    elif isinstance(value, bool) or not isinstance(value, numbers.Integral):
        raise TypeError(f"max_memory must be an int, a str such as '512M', or None, "
                        f"not {type(value).__name__}")
    else:
        number = int(value)
    if number < 1:
        raise ValueError(f"max_memory must be at least one byte, got {value!r}")
    return number


def timeout(value: object) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(value).__name__}")
    seconds = float(value)
    if not (math.isfinite(seconds) and seconds > 0):
        raise ValueError(f"timeout must be a positive number of seconds, got {value!r}")
    return seconds


def shown(path: Any) -> str:
    """A path as messages show it: as given, decoded as the file system
    does (the library's own messages quote the same text)."""
    return os.fsdecode(os.fspath(path))


def timeout_message(src: Any, seconds: float) -> str:
    return "%s: stopped after %g s (--timeout)" % (shown(src), seconds)


def ended_message(name: str, src: Any, exitcode: int, process: str) -> str:
    """What became of a call whose process ended without answering; the
    tool's batch mode says the same of its workers. multiprocessing's
    exitcode is negative for a signal, as os.waitstatus_to_exitcode's."""
    if exitcode < 0:
        number = -exitcode
        try:
            known = f" ({signal.Signals(number).name})"
        except ValueError:
            known = ""
        return f"{name}: '{shown(src)}': {process} killed by signal {number}{known}"
    return f"{name}: '{shown(src)}': {process} ended unexpectedly (exit status {exitcode})"


def limit_address_space(limit: int) -> None:
    """Caps this process's address space at what it already holds plus
    `limit` bytes. What it holds is not the call's to spend: a forked
    process starts with all of its parent's mappings, which may be far more
    than the picture's budget. A lower limit already set is kept."""
    with open("/proc/self/statm") as statm:
        held = int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    target = held + limit
    for existing in (soft, hard):
        if existing != resource.RLIM_INFINITY:
            target = min(target, existing)
    resource.setrlimit(resource.RLIMIT_AS, (target, hard))


def forget_parents_signals() -> None:
    """For a forked process: a signal it gets is its own. Python's wakeup
    descriptor (an event loop's, in a server or a Dask worker) is its
    parent's too, where a signal here would be seen as the parent's; and a
    handler of the parent's would keep it from ending when told to."""
    signal.set_wakeup_fd(-1)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)


# ---- Temporary files of killed calls ----------------------------------------
#
# The library writes an output through ".<name>.<16 hex digits>.tmp" beside
# it (beside the file a symbolic link names) and renames it into place; a
# call killed before the rename leaves that file. A build that writes
# through an unnamed O_TMPFILE file leaves nothing, and the same clean-up
# then finds nothing. Only names that were not there before are removed (in
# run_many, before the run's first call into that folder; in a Dask task,
# before its call): one left earlier, or another process's, is not ours.

_TEMPORARY = re.compile(rb"\..+\.[0-9a-f]{16}\.tmp")


def output_place(dst: Any) -> Tuple[bytes, bytes]:
    """The folder the output's temporary file goes to and its name's
    beginning (".<name>.")."""
    folder, name = os.path.split(os.path.realpath(os.fsencode(dst)))
    return folder, b"." + name + b"."


def temporaries(folder: bytes) -> Set[bytes]:
    """The names in `folder` that have the form of the library's temporary
    files (none if the folder cannot be read)."""
    try:
        with os.scandir(folder) as entries:
            return {e.name for e in entries if _TEMPORARY.fullmatch(e.name)}
    except OSError:
        return set()


def remove_new_temporaries(folder: bytes, prefix: bytes, before: Set[bytes]) -> None:
    pattern = re.compile(re.escape(prefix) + rb"[0-9a-f]{16}\.tmp")
    for name in temporaries(folder) - before:
        if pattern.fullmatch(name):
            try:
                os.unlink(os.path.join(folder, name))
            except OSError:
                pass  # gone already, or not ours to remove


# ---- One call in a child process ------------------------------------------


def _close_inherited(keep: int) -> None:
    # A child forked from a threaded process (a Dask worker) holds every
    # descriptor open there, another task's result pipe included, whose end
    # that task would then not see while this child lives.
    most = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    os.closerange(3, keep)
    os.closerange(keep + 1, most if most > keep else 65536)


def _exitcode(raw: int) -> int:
    return -os.WTERMSIG(raw) if os.WIFSIGNALED(raw) else os.WEXITSTATUS(raw)


def _rest(readable: int) -> bytes:
    os.set_blocking(readable, False)
    rest = b""
    try:
        while True:
            chunk = os.read(readable, 65536)
            if not chunk:
                return rest
            rest += chunk
    except BlockingIOError:
        return rest


def call_in_child(name: str, src: Any, dst: Any, run: Callable[[], Tuple[bool, str]],
                  memory: Optional[int], seconds: Optional[float]) -> Tuple[bool, str]:
    """run() in a forked child whose address space may grow by `memory`
    bytes, killed after `seconds`. A child that does not answer fails the
    picture with the reason (the deadline, or the signal or status it ended
    with); its temporary output file is removed, and an existing output
    stays as it was."""
    folder, prefix = output_place(dst)
    before = temporaries(folder)
    readable, writable = os.pipe()
    started = time.monotonic()
    pid = os.fork()
    if pid == 0:  # the child: the call, its answer, and _exit
        status = 1
        try:
            os.close(readable)
            forget_parents_signals()
            _close_inherited(writable)
            if memory is not None:
                limit_address_space(memory)
            view = memoryview(pickle.dumps(run()))
            while view:
                view = view[os.write(writable, view):]
            status = 0
        finally:
            os._exit(status)
    os.close(writable)
    answer = b""
    stopped = False
    try:
        while True:
            wait = None if seconds is None else started + seconds - time.monotonic()
            if wait is not None and wait <= 0:
                stopped = True
                break
            if select.select([readable], [], [], wait)[0]:
                chunk = os.read(readable, 65536)
                if not chunk:
                    break
                answer += chunk
    except BaseException:
        stopped = True  # interrupted: the child must not outlive its caller
        raise
    finally:
        if stopped:
            os.kill(pid, signal.SIGKILL)
        exitcode = _exitcode(os.waitpid(pid, 0)[1])
        if exitcode == 0:
            answer += _rest(readable)  # it answered just as its time ran out
        else:
            remove_new_temporaries(folder, prefix, before)
        os.close(readable)
    if exitcode == 0:
        return pickle.loads(answer)
    if stopped:
        return False, timeout_message(src, seconds)
    return False, ended_message(name, src, exitcode, "child process")
