"""One filter over many pictures in a pool of worker processes.

The library's error message is one per process, so parallel work needs
processes: each worker calls the library for one picture at a time.
"""

from __future__ import annotations

import concurrent.futures
import inspect
import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union

import vantri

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
    try:
        inspect.signature(vantri.FILTERS[name]).bind("src", "dst", **params)
    except TypeError as error:
        raise TypeError(f"{name}: {error}") from None
    for key, value in params.items():
        vantri.PARAMETERS[name][key](value, key)
    return listed


def run_one(name: str, src: Any, dst: Any, params: Dict[str, Any]) -> Tuple[bool, str]:
    """One picture; a library failure becomes (False, message)."""
    try:
        vantri.FILTERS[name](src, dst, **params)
    except vantri.Error as error:
        return False, error.message
    return True, ""


def _run_chunk(name: str, chunk: Sequence[Tuple[Any, Any]], params: Dict[str, Any]) -> List[Tuple[bool, str]]:
    return [run_one(name, src, dst, params) for src, dst in chunk]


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
    **params: Any,
) -> List[Result]:
    """Runs ``filter`` with ``params`` on every (src, dst) pair in a pool of
    ``workers`` processes (default: the processors this process may use).

    Returns one :class:`Result` per pair, in the order of ``pairs``. A
    picture that fails does not stop the others and raises nothing; wrong
    argument types raise ``TypeError`` before any work starts, and a library
    that cannot be loaded raises ``OSError``. ``progress(done, total)`` is
    called in this process as pictures finish. Output folders must exist.
    """
    name = filter_name(filter)
    listed = check_call(name, pairs, params)
    if workers is None:
        workers = default_workers()
    if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
        raise ValueError(f"workers must be a whole number >= 1, got {workers!r}")
    vantri.load()  # fail here, once, rather than in every worker

    total = len(listed)
    outcomes: List[Optional[Tuple[bool, str]]] = [None] * total
    if total == 0:
        return []
    workers = min(workers, total)
    # Small chunks: few enough round trips, and still a fair share for each
    # worker when pictures differ in size.
    size = max(1, min(8, total // (workers * 4)))
    chunks = [(start, listed[start:start + size]) for start in range(0, total, size)]
    done = 0
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(_run_chunk, name, chunk, params): (start, len(chunk)) for start, chunk in chunks}
        for future in concurrent.futures.as_completed(futures):
            start, count = futures[future]
            try:
                results = future.result()
            except concurrent.futures.process.BrokenProcessPool:
                results = [(False, f"{name}: worker process ended unexpectedly")] * count
            outcomes[start:start + count] = results
            done += count
            if progress is not None:
                progress(done, total)
    return [Result(src, dst, ok, message) for (src, dst), (ok, message) in zip(listed, outcomes)]
