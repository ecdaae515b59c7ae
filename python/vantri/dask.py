"""One filter over a collection of pictures on a Dask distributed cluster.

::

    from distributed import Client
    import vantri.dask

    client = Client("tcp://scheduler:8786")
    results = vantri.dask.run_many(client, "blur", pairs, radius=2.5)

Every worker must have vantri (and the C library) installed and see the
paths as they are written in ``pairs``: the pictures are read and written
by the workers, not sent through the scheduler. The tasks are submitted
whether or not any worker has joined yet, and wait for one, as Dask's tasks
do: a cluster that is still starting, or that scales with its load, is fine.

The library keeps one error message per process, and the package's lock
keeps each call's message right by letting one call at a time into it. A
worker with several threads therefore gives right results but runs one
picture at a time; the run warns once (``warnings.warn``, naming such
workers) when a picture ran on one. For parallel work give workers one
thread each and more worker processes (``dask-worker --nworkers N --nthreads
1``). With ``max_memory`` or ``timeout`` each call runs in a child process of
its own, so that warning does not apply.

Limits, as for :func:`vantri.run_many`, are applied inside each task:
``max_pixels`` refuses a picture whose header declares more pixels before it
is decoded; with ``max_memory`` or ``timeout`` the task forks a child for its
call, whose address space may grow by ``max_memory`` bytes and which is
killed after ``timeout`` seconds (``PATH: stopped after N s (--timeout)``);
a child that ends without answering fails its picture alone, with the
signal or exit status, its temporary file removed and an existing output as
it was.
"""

from __future__ import annotations

import warnings
from typing import Any, Callable, Iterable, List, Optional, Tuple, Union

from vantri import _limits
from vantri._batch import Result, check_call, check_limits, filter_name, run_one

__all__ = ["run_many", "check_workers"]


def check_workers(client: Any) -> int:
    """The number of workers the scheduler knows of now, as the client last
    heard (0 for a cluster still starting).

    It no longer refuses anything: :func:`run_many` takes a cluster without
    workers (its tasks wait for them) and workers with several threads (with
    a warning). Kept for programs that called it before a run.
    """
    return len(client.scheduler_info().get("workers", {}))


def _worker_threads() -> Tuple[str, int]:
    """The address and thread count of the Dask worker running this task."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return "", 1
    state = getattr(worker, "state", None)  # where distributed 2022.08 and later keep it
    return worker.address, (state.nthreads if state is not None else worker.nthreads)


def _task(name: str, src: Any, dst: Any, params: dict, max_pixels: Optional[int],
          max_memory: Optional[int], timeout: Optional[float]) -> Tuple[bool, str, str, int]:
    """One picture on a worker: (ok, message, the worker's address, its
    thread count)."""
    if max_memory is None and timeout is None:
        ok, message = run_one(name, src, dst, params, max_pixels)
    else:
        ok, message = _limits.call_in_child(
            name, src, dst, lambda: run_one(name, src, dst, params, max_pixels), max_memory, timeout)
    return (ok, message, *_worker_threads())


def _threaded_warning(client: Any, seen: str) -> None:
    try:
        workers = client.scheduler_info().get("workers", {})
    except Exception:  # the names are a courtesy; the warning is what matters
        workers = {}
    names = {address for address, info in workers.items() if info.get("nthreads", 1) > 1}
    names.add(seen)
    warnings.warn(
        "vantri: these Dask workers have more than one thread and run one picture at a time "
        "(the library's error message is one per process, so the package lets one call at a "
        "time into it): " + ", ".join(sorted(names))
        + "; for parallel work start workers with --nthreads 1 (more of them), or "
        "LocalCluster(threads_per_worker=1)",
        stacklevel=3,
    )


def run_many(
    client: Any,
    filter: Union[str, Callable[..., None]],
    pairs: Iterable[Tuple[Any, Any]],
    progress: Optional[Callable[[int, int], None]] = None,
    *,
    max_pixels: Optional[int] = None,
    max_memory: Union[int, str, None] = None,
    timeout: Optional[float] = None,
    **params: Any,
) -> List[Result]:
    """Runs ``filter`` with ``params`` on every (src, dst) pair, one task per
    picture, on the workers of ``client`` (a ``distributed.Client``).
    ``src`` and ``dst`` are paths, as for :func:`vantri.run_many`.

    Returns one :class:`vantri.Result` per pair in the order of ``pairs``; a
    picture that fails raises nothing. Wrong argument types raise
    ``TypeError`` (a limit out of range ``ValueError``) before anything is
    submitted. ``max_pixels``, ``max_memory`` and ``timeout`` are as for
    :func:`vantri.run_many` (see the module's documentation for where they
    apply).
    """
    from distributed import as_completed

    name = filter_name(filter)
    listed = check_call(name, pairs, params)
    limits = check_limits(max_pixels, max_memory, timeout)
    if not listed:
        return []
    futures = [
        client.submit(_task, name, src, dst, params, *limits, pure=False) for src, dst in listed
    ]
    index = {future.key: i for i, future in enumerate(futures)}
    outcomes: List[Tuple[bool, str]] = [(False, "")] * len(listed)
    # In a child of its own, a call does not wait for the lock.
    warned = limits[1] is not None or limits[2] is not None
    done = 0
    try:
        for future in as_completed(futures):
            ok, message, address, threads = future.result()
            outcomes[index[future.key]] = (ok, message)
            if threads > 1 and not warned:
                warned = True
                _threaded_warning(client, address)
            done += 1
            if progress is not None:
                progress(done, len(listed))
    finally:
        for future in futures:
            future.release()
    return [Result(src, dst, ok, message) for (src, dst), (ok, message) in zip(listed, outcomes)]
