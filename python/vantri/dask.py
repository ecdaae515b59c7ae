"""One filter over a collection of pictures on a Dask distributed cluster.

::

    from distributed import Client
    import vantri.dask

    client = Client("tcp://scheduler:8786")
    results = vantri.dask.run_many(client, "blur", pairs, radius=2.5)

Every worker must have vantri (and the C library) installed and see the
paths as they are written in ``pairs``: the pictures are read and written
by the workers, not sent through the scheduler.

The library keeps one error message per process, so a worker that runs
several tasks at once in threads could hand one task another's message (or
run them one at a time behind the package's lock). Workers must therefore
have one thread each (``dask-worker --nthreads 1``, with as many worker
processes per machine as it has cores); a client whose workers have more is
refused.
"""

from __future__ import annotations

from typing import Any, Callable, Iterable, List, Optional, Tuple, Union

import vantri
from vantri._batch import Result, check_call, filter_name, run_one

__all__ = ["run_many", "check_workers"]


def check_workers(client: Any) -> int:
    """Returns the number of workers, or raises ValueError if there are
    none or any has more than one thread."""
    workers = client.scheduler_info().get("workers", {})
    if not workers:
        raise ValueError("the Dask cluster has no workers")
    threaded = sorted(address for address, info in workers.items() if info.get("nthreads", 1) != 1)
    if threaded:
        raise ValueError(
            "vantri needs Dask workers with one thread each (the library's error "
            "message is one per process), but these have more: "
            + ", ".join(threaded)
            + "; start them with --nthreads 1, or LocalCluster(threads_per_worker=1)"
        )
    return len(workers)


def run_many(
    client: Any,
    filter: Union[str, Callable[..., None]],
    pairs: Iterable[Tuple[Any, Any]],
    progress: Optional[Callable[[int, int], None]] = None,
    **params: Any,
) -> List[Result]:
    """Runs ``filter`` with ``params`` on every (src, dst) pair, one task per
    picture, on the workers of ``client`` (a ``distributed.Client``).

    Returns one :class:`vantri.Result` per pair in the order of ``pairs``; a
    picture that fails raises nothing. Wrong argument types raise
    ``TypeError`` before anything is submitted, and a cluster whose workers
    have more than one thread raises ``ValueError``.
    """
    from distributed import as_completed

    name = filter_name(filter)
    listed = check_call(name, pairs, params)
    check_workers(client)
    if not listed:
        return []
    futures = [
        client.submit(run_one, name, src, dst, params, pure=False) for src, dst in listed
    ]
    index = {future.key: i for i, future in enumerate(futures)}
    outcomes: List[Tuple[bool, str]] = [(False, "")] * len(listed)
    done = 0
    try:
        for future in as_completed(futures):
            outcomes[index[future.key]] = future.result()
            done += 1
            if progress is not None:
                progress(done, len(listed))
    finally:
        for future in futures:
            future.release()
    return [Result(src, dst, ok, message) for (src, dst), (ok, message) in zip(listed, outcomes)]
