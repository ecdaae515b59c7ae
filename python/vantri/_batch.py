"""One filter over many pictures in a pool of worker processes.

The library's error message is one per process, so parallel work needs
processes: each worker calls the library for one picture at a time, and the
next picture goes to whichever worker answers first. Since the parent knows
which picture each worker holds, a worker that dies (a signal, the kernel's
out-of-memory killer, its deadline) fails that picture alone, with the
reason: the parent sees the process end, removes the temporary file the call
left, and starts a fresh worker for the rest. (A ProcessPoolExecutor breaks
as a whole when one of its workers dies, failing every picture not yet
done.)
"""

from __future__ import annotations

import inspect
import multiprocessing
import multiprocessing.connection
import os
import signal
import time
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Set, Tuple, Union

import vantri
from vantri import _library, _limits

FilterArg = Union[str, Callable[..., None]]


@dataclass(frozen=True)
class Result:
    """What became of one (src, dst) pair: ``ok`` tells whether the output
    was written; ``message`` is the library's text on failure, "" on
    success."""

    src: Any
    dst: Any
    ok: bool
    message: str


def filter_name(filter: FilterArg) -> str:
    """The filter's C name from a name ("edge-detect" and "edge_detect"
    both work) or one of the package's filter functions."""
    if callable(filter):
        name = getattr(filter, "__name__", "")
        if vantri.FILTERS.get(name) is filter:
            return name
        raise ValueError(f"{filter!r} is not one of vantri's filters")
    if not isinstance(filter, str):
        raise TypeError(f"filter must be a name or a vantri filter, not {type(filter).__name__}")
    name = filter.replace("-", "_")
    if name not in vantri.FILTERS:
        raise ValueError(f"unknown filter {filter!r}; the filters are {', '.join(vantri.FILTERS)}")
    return name


# The filters' keywords that a batch does not pass on: it reads and writes
# paths, and a call's temporary folder could outlive a worker killed at its
# deadline.
_SINGLE_CALLS = {"format", "keep_metadata", "auto_orient"}


def check_call(name: str, pairs: Iterable[Tuple[Any, Any]], params: Dict[str, Any]) -> List[Tuple[Any, Any]]:
    """Checks every path and parameter before any work is sent out, so that
    a wrong type raises here rather than once per picture. Returns the pairs
    as a list."""
    listed = [tuple(pair) for pair in pairs]
    for pair in listed:
        if len(pair) != 2:
            raise ValueError(f"each pair must be (src, dst), got {pair!r}")
        vantri._path(pair[0], "src")
        vantri._path(pair[1], "dst")
    for key in _SINGLE_CALLS.intersection(params):
        raise TypeError(f"{name}: {key} is for single calls; a batch takes paths and the "
                        "filter's parameter")
    signature = inspect.signature(vantri.FILTERS[name])
    try:
        signature.bind("src", "dst", **params)
    except TypeError as error:
        raise TypeError(f"{name}: {error}") from None
    # The kernel's weights default to None only so that dst may be omitted
    # before them; they are still required.
    for key in vantri.PARAMETERS[name]:
        if key not in params and signature.parameters[key].default is None:
            raise TypeError(f"{name}: missing the parameter {key!r}")
    for key, value in params.items():
        vantri.PARAMETERS[name][key](value, key)
    return listed


def check_limits(max_pixels: Any, max_memory: Any, timeout: Any) -> Tuple[Any, Any, Any]:
    """The limits as numbers (None where unset), or TypeError/ValueError
    before any work is sent out."""
    return (_limits.max_pixels(max_pixels), _limits.max_memory(max_memory),
            _limits.timeout(timeout))


def run_one(name: str, src: Any, dst: Any, params: Dict[str, Any],
            max_pixels: Optional[int] = None) -> Tuple[bool, str]:
    """One picture; a library failure (or a refusal by max_pixels) becomes
    (False, message)."""
    try:
        vantri.FILTERS[name](src, dst, max_pixels=max_pixels, **params)
    except vantri.Error as error:
        return False, error.message
    return True, ""


def _make_folder(name: str, dst: Any, made: Set[bytes]) -> str:
    """Creates the output's folder, as the tool's batch mode does; the
    message if it cannot, else ""."""
    folder = os.path.dirname(os.fsencode(dst))
    if folder and folder not in made:
        try:
            os.makedirs(folder, exist_ok=True)
        except FileExistsError:
            pass  # a file in the folder's place: the library's write message says so
        except OSError as error:
            reason = os.strerror(error.errno) if error.errno else str(error)
            return f"{name}: cannot create the folder for '{_limits.shown(dst)}' ({reason})"
        made.add(folder)
    return ""


_READY = "ready"  # a worker's first word, once it can take a picture


def _work(orders: Any, name: str, params: Dict[str, Any], max_pixels: Optional[int],
          max_memory: Optional[int]) -> None:
    """A worker: one picture at a time, as the parent orders, until it is
    told to end (None) or the parent's end is gone."""
    # Ctrl-C reaches the whole process group; the parent stops the workers
    # itself, and cleans up after those it stops in a call.
    _limits.forget_parents_signals()
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    if max_memory is not None:
        _limits.limit_address_space(max_memory)
    # A picture's time starts once this is said, not while a spawned worker
    # is still importing the package.
    orders.send(_READY)
    made: Set[bytes] = set()
    while True:
        try:
            order = orders.recv()
        except EOFError:
            return
        if order is None:
            return
        src, dst = order
        problem = _make_folder(name, dst, made)
        # run_one is looked up at each call, so that a test's stand-in for it
        # reaches forked workers.
        orders.send((False, problem) if problem else run_one(name, src, dst, params, max_pixels))


class _Worker:
    def __init__(self, context: Any, args: Tuple[Any, ...]) -> None:
        self.orders, theirs = context.Pipe()
        self.process = context.Process(target=_work, args=(theirs, *args), daemon=True)
        try:
            self.process.start()
        except BaseException:
            self.orders.close()
            raise
        finally:
            theirs.close()
        self.ready = False
        self.index: Optional[int] = None  # the picture in hand
        self.deadline: Optional[float] = None
        self.place: Tuple[bytes, bytes] = (b"", b"")  # its output's folder, temporary's prefix


class _Run:
    def __init__(self, name: str, listed: List[Tuple[Any, Any]], params: Dict[str, Any],
                 limits: Tuple[Any, Any, Any], progress: Optional[Callable[[int, int], None]]) -> None:
        self.name, self.listed, self.progress = name, listed, progress
        self.max_pixels, self.max_memory, self.timeout = limits
        self.args = (name, params, self.max_pixels, self.max_memory)
        self.context = multiprocessing.get_context()
        self.outcomes: List[Tuple[bool, str]] = [(False, "")] * len(listed)
        self.workers: List[_Worker] = []
        self.idle: List[_Worker] = []  # told to end: nothing is left to hand out
        self.next = 0
        self.done = 0
        # Per output folder, the temporary files there before this run first
        # wrote into it: what a killed call leaves is the difference.
        self.before: Dict[bytes, Set[bytes]] = {}

    def start_worker(self) -> None:
        try:
            self.workers.append(_Worker(self.context, self.args))
        except OSError:
            pass  # no process to be had: the others go on, or the rest fails below

    def finish(self, index: int, ok: bool, message: str) -> None:
        self.outcomes[index] = (ok, message)
        self.done += 1
        if self.progress is not None:
            self.progress(self.done, len(self.listed))

    def hand_out(self, worker: _Worker) -> None:
        worker.index = self.next
        self.next += 1
        src, dst = self.listed[worker.index]
        worker.place = _limits.output_place(dst)
        folder = worker.place[0]
        if folder not in self.before:
            self.before[folder] = _limits.temporaries(folder)
        if self.timeout is not None:
            worker.deadline = time.monotonic() + self.timeout
        try:
            worker.orders.send((src, dst))
        except OSError:
            pass  # it has ended: check() sees it and fails the picture with the reason

    def retire(self, worker: _Worker) -> None:
        # Told in words: a worker forked after this one holds a copy of the
        # parent's end of its pipe, so closing that end would not be seen.
        try:
            worker.orders.send(None)
        except OSError:
            pass  # it has ended already
        worker.orders.close()
        self.workers.remove(worker)
        self.idle.append(worker)

    def take(self, worker: _Worker) -> None:
        """Takes whatever the worker has said: that it is ready, its answer."""
        while True:
            try:
                if not worker.orders.poll():
                    return
                said = worker.orders.recv()
            except (EOFError, OSError):
                return
            if said == _READY:
                worker.ready = True
            else:
                index, worker.index = worker.index, None
                self.finish(index, *said)

    def check(self, worker: _Worker, now: float) -> None:
        alive = worker.process.exitcode is None
        self.take(worker)
        overdue = (alive and worker.index is not None and worker.deadline is not None
                   and now >= worker.deadline)
        if alive and not overdue:
            return
        if overdue:
            worker.process.kill()
        worker.process.join()
        self.take(worker)  # an answer written as its time ran out is still the picture's
        if worker.index is not None:
            folder, prefix = worker.place
            _limits.remove_new_temporaries(folder, prefix, self.before[folder])
            src = self.listed[worker.index][0]
            if overdue:
                message = _limits.timeout_message(src, self.timeout)
            else:
                message = _limits.ended_message(self.name, src, worker.process.exitcode,
                                                "worker process")
            index, worker.index = worker.index, None
            self.finish(index, False, message)
        self.workers.remove(worker)
        worker.orders.close()
        worker.process.close()
        # One that died before it was ready is not started again: whatever
        # killed it would kill the next one too, and the run would never end.
        if worker.ready and self.next < len(self.listed):
            self.start_worker()

    def run(self, count: int) -> None:
        for _ in range(count):
            self.start_worker()
        while self.done < len(self.listed):
            for worker in list(self.workers):
                if worker.index is None and self.next == len(self.listed):
                    self.retire(worker)
                elif worker.index is None and worker.ready:
                    self.hand_out(worker)
            if not self.workers:
                for index in range(self.next, len(self.listed)):
                    self.finish(index, False, f"{self.name}: '{_limits.shown(self.listed[index][0])}': "
                                              "not processed, no worker process left")
                return
            deadlines = [w.deadline for w in self.workers if w.index is not None and w.deadline]
            wait = max(0.0, min(deadlines) - time.monotonic()) if deadlines else None
            multiprocessing.connection.wait([w.orders for w in self.workers]
                                            + [w.process.sentinel for w in self.workers], wait)
            now = time.monotonic()
            for worker in list(self.workers):
                self.check(worker, now)

    def stop(self) -> None:
        """Ends every worker: those with nothing in hand as asked, the others
        (only after an exception, Ctrl-C or one from progress) killed, with
        what their calls left half-written removed."""
        for worker in list(self.workers):
            if worker.index is None:
                self.retire(worker)
            else:
                worker.process.kill()
                worker.orders.close()
        for worker in self.workers + self.idle:
            worker.process.join(5)
            if worker.process.exitcode is None:  # an idle worker that did not end
                worker.process.kill()
                worker.process.join()
            if worker.index is not None:
                folder, prefix = worker.place
                _limits.remove_new_temporaries(folder, prefix, self.before[folder])
            worker.process.close()
        self.workers, self.idle = [], []


def default_workers() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


def run_many(
    filter: FilterArg,
    pairs: Iterable[Tuple[Any, Any]],
    workers: Optional[int] = None,
    progress: Optional[Callable[[int, int], None]] = None,
    *,
    max_pixels: Optional[int] = None,
    max_memory: Union[int, str, None] = None,
    timeout: Optional[float] = None,
    **params: Any,
) -> List[Result]:
    """Runs ``filter`` with ``params`` on every (src, dst) pair in a pool of
    ``workers`` processes (default: the processors this process may use),
    each taking one picture at a time. Output folders are created as needed.
    ``src`` and ``dst`` are paths, as the tool's batch mode takes them;
    arrays and file objects go to the filters themselves, and so do
    ``format``, ``keep_metadata`` and ``auto_orient`` (refused here with
    ``TypeError``).

    Returns one :class:`Result` per pair, in the order of ``pairs``. A
    picture that fails does not stop the others and raises nothing, nor
    does a worker that dies: only the picture it held fails, with the signal
    or exit status in its message, and a fresh worker takes its place.
    Wrong argument types raise ``TypeError`` (a limit out of range
    ``ValueError``) before any work starts, and a library that cannot be
    loaded raises ``OSError``. ``progress(done, total)`` is called in this
    process as pictures finish.

    Limits, for pictures from strangers (each None by default, no limit):

    - ``max_pixels``: a picture whose header declares more pixels is refused
      before it is decoded (see :func:`vantri.edge_detect` and the others).
    - ``max_memory``: bytes (an int, or a str such as "512M" or "2G", K, M,
      G and T being powers of 1024) that each worker's address space may
      grow by beyond what it starts with (RLIMIT_AS): a picture that needs
      more fails with the library's own out-of-memory message.
    - ``timeout``: seconds a picture may take; then its worker is killed and
      the picture fails with ``PATH: stopped after N s (--timeout)``.

    A call that is killed leaves no temporary file and an existing output
    as it was. Ctrl-C (or an exception from ``progress``) stops the run:
    the workers are killed and waited for, the calls they were in cleaned
    up as above, nothing is returned and the exception propagates; the
    outputs already written stay.
    """
    name = filter_name(filter)
    listed = check_call(name, pairs, params)
    if workers is None:
        workers = default_workers()
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a whole number >= 1, got {workers!r}")
    limits = check_limits(max_pixels, max_memory, timeout)
    vantri.load()  # fail here, once, rather than in every worker
    if limits[0] is not None:
        _library.load_io()
    if not listed:
        return []
    run = _Run(name, listed, params, limits, progress)
    try:
        run.run(min(workers, len(listed)))
    finally:
        run.stop()
    return [Result(src, dst, ok, message) for (src, dst), (ok, message) in zip(listed, run.outcomes)]
