"""The process's thread limit for module calls."""

from . import _arguments, _core

# The largest limit the host takes (a C int).
_MOST_THREADS = 2**31 - 1


def set_num_threads(n):
    """Limits the threads module calls use in this process to ``n``.

    Sets TBB's worker limit (the parallel loops of cubeclean and sumfit run
    on at most ``n`` threads, the caller included) and the OpenBLAS thread
    count the modules use outside their parallel loops, so that several
    processes can share a machine.  ``n = 0`` lifts the limit; n is an
    int of at most 2**31 - 1.  Calls already
    running keep the BLAS count they started with.

    Example::

        >>> velmar.set_num_threads(1)   # one core per process
    """
    count = _arguments.count(n, "n")
    if count < 0:
        raise ValueError(f"n must be 0 (no limit) or more; it is {count}")
    if count > _MOST_THREADS:
        raise ValueError(f"n must be at most {_MOST_THREADS} (0 lifts the limit); it is {count}")
    _core.set_thread_limit(count)


def get_num_threads():
    """The limit set by set_num_threads; 0 when none is set."""
    return _core.thread_limit()
