"""Overlapping calls from Python threads, and the process's thread limit."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import velmar
from test_typed import cubeclean_cube, nnls_problem, unmixing_scene

CUBECLEAN = dict(patch_size=3, search_radius=4, grid_step=2, iterations=2, subspace_rank=2,
                 group_size=20)


def run_in_threads(jobs):
    """Runs every job on its own thread, all at once; returns their results."""
    results = [None] * len(jobs)
    errors = []
    barrier = threading.Barrier(len(jobs))

    def run(k):
        try:
            barrier.wait()
            results[k] = jobs[k]()
        except BaseException as error:  # reported on the main thread
            errors.append(error)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(jobs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    return results


def test_posfit_at_n40_in_two_threads_matches_sequential_calls():
    problems = [nnls_problem(40) for _ in range(6)]
    sequential = [velmar.posfit(A, b) for A, b in problems]

    def loop(offset):
        return [velmar.posfit(*problems[(k + offset) % 6]) for k in range(60)]

    for offset, results in enumerate(run_in_threads([lambda: loop(0), lambda: loop(3)])):
        for k, x in enumerate(results):
            np.testing.assert_array_equal(x, sequential[(k + offset * 3) % 6])


def test_cubeclean_in_two_threads_matches_sequential_calls():
    cubes = [cubeclean_cube(20, 22, 10), cubeclean_cube(18, 20, 12)]
    sequential = [velmar.cubeclean(c, 0.05, **CUBECLEAN) for c in cubes]
    for _ in range(2):
        concurrent = run_in_threads([lambda c=c: velmar.cubeclean(c, 0.05, **CUBECLEAN)
                                     for c in cubes])
        for got, expected in zip(concurrent, sequential):
            np.testing.assert_array_equal(got, expected)


def test_sumfit_in_two_threads_matches_sequential_calls():
    scenes = [unmixing_scene(30, 30, 40, 5), unmixing_scene(25, 40, 40, 4)]
    sequential = [velmar.sumfit(E, cube) for E, cube in scenes]
    concurrent = run_in_threads([lambda s=s: velmar.sumfit(*s) for s in scenes])
    for got, expected in zip(concurrent, sequential):
        np.testing.assert_array_equal(got, expected)


def cpu_ticks_per_thread():
    ticks = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        ticks[tid] = int(fields[11]) + int(fields[12])  # utime + stime
    return ticks


def busy_threads(work):
    """The number of threads that used at least 30 ms of CPU during work()."""
    before = cpu_ticks_per_thread()
    work()
    after = cpu_ticks_per_thread()
    minimum = 0.03 * os.sysconf("SC_CLK_TCK")
    return sum(1 for tid, t in after.items() if t - before.get(tid, 0) >= minimum)


@pytest.mark.skipif((os.cpu_count() or 1) < 2, reason="needs two cores")
def test_set_num_threads_limits_the_threads_a_call_uses():
    cube = cubeclean_cube(64, 64, 31)

    def denoise():
        velmar.cubeclean(cube, 0.05, patch_size=4, search_radius=6, grid_step=2)

    assert velmar.get_num_threads() == 0
    assert busy_threads(denoise) >= 2  # unlimited, the workers share the work
    try:
        velmar.set_num_threads(1)
        assert velmar.get_num_threads() == 1
        # OpenBLAS's workers spin for a while after the unlimited call's last
        # product; a first limited call lets them fall asleep.
        denoise()
        assert busy_threads(denoise) == 1  # the calling thread alone
    finally:
        velmar.set_num_threads(0)
    assert busy_threads(denoise) >= 2


@pytest.mark.parametrize("value,error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError),
                                         (None, TypeError), (True, TypeError),
                                         (np.bool_(True), TypeError),
                                         (2**31, ValueError), (10**30, ValueError)])
def test_set_num_threads_rejects(value, error):
    with pytest.raises(error, match="n must"):
        velmar.set_num_threads(value)


DAEMON_AT_EXIT = """
import threading, time
import numpy as np, velmar
A, b = np.eye(3), np.ones(3)
cube = np.asfortranarray(np.random.default_rng(1).random((24, 24, 6)))
def loop():
    while True:
        velmar.{call}
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("done", flush=True)
"""


@pytest.mark.parametrize("call", [
    "posfit(A, b)",
    "cubeclean(cube, 0.05, patch_size=3, search_radius=3, grid_step=2, iterations=1, "
    "subspace_rank=2, group_size=12)",
], ids=["posfit", "cubeclean"])
def test_daemon_threads_calling_at_exit_let_the_process_end_cleanly(call):
    # The interpreter exits while a daemon thread is inside (or between)
    # module calls: the process ends with the main thread's status.
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", DAEMON_AT_EXIT.format(call=call)],
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr


FINALIZER_AT_EXIT = """
import numpy as np, velmar
velmar.posfit(np.eye(2), np.ones(2))
class Holder:
    def __del__(self, posfit=velmar.posfit, A=np.eye(2), b=np.ones(2)):
        print("x", posfit(A, b)[0], flush=True)
holder = Holder()
"""


def test_a_call_from_a_finalizer_while_the_interpreter_exits_runs():
    # The main thread finalises the interpreter and may still call modules then.
    done = subprocess.run([sys.executable, "-c", FINALIZER_AT_EXIT], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "x 1.0\n"), done.stderr
