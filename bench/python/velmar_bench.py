#!/usr/bin/python3
"""Benchmark of the Python package, each comparison measured side by side in
one run (ratios matter; absolute times depend on the machine's load).

    velmar_bench.py BUILD_DIR [--quick]

1. velmar.posfit calls/s at n = 10 against scipy.optimize.nnls on the same
   problems (the n x n least-squares form min |R x - R^-T b|, A = R^T R),
   for two problem families (see nnls_problems).
2. velmar.posfit at n = 40 from two Python threads against one: calls/s,
   each thread looping over problems of its own,
   beside two processes against one (what the machine gives at the time).
3. velmar.sumfit on 200 bands x 10 endmembers x 100,000 pixels against the
   same call through the C++ loader (python_bench_loader): seconds per call.
4. Resident-memory rise during velmar.cubeclean on a Fortran-ordered
   512 x 512 x 31 double cube against the same call through the C++ loader.
--quick shrinks every problem (a smoke run, not the acceptance figures).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np


def rate(call, seconds=1.0, windows=5):
    """Calls/s of call(), the best of `windows` windows."""
    best = 0.0
    for _ in range(windows):
        done, start = 0, time.perf_counter()
        while True:
            call()
            done += 1
            elapsed = time.perf_counter() - start
            if elapsed >= seconds / windows:
                break
        best = max(best, done / elapsed)
    return best


def nnls_problems(n, count, rng, family):
    """A = E.T @ E, b = E.T @ y with E uniform in [0, 1] (3n x n) and y:
    "uniform": uniform in [-0.5, 1.5] (bench/unmix's family: few members
    join, short calls); "sparse": E x for an x with 40% zeros, plus 1%
    noise (most members join, longer calls)."""
    problems = []
    for _ in range(count):
        E = rng.random((3 * n, n))
        if family == "uniform":
            y = rng.uniform(-0.5, 1.5, 3 * n)
        else:
            x = np.where(rng.random(n) < 0.4, 0.0, rng.random(n))
            y = E @ x + 0.01 * rng.standard_normal(3 * n)
        problems.append((E.T @ E, E.T @ y))
    return problems


FAMILIES = ("uniform", "sparse")


def bench_posfit_vs_scipy(velmar, rng, seconds):
    from scipy.linalg import cholesky, solve_triangular
    from scipy.optimize import nnls

    # Each round calls every problem once, so the loop costs both sides the
    # same few tens of nanoseconds per call.
    def round_of(function, arguments):
        def run():
            for a, b in arguments:
                function(a, b)
        return run

    rows = []
    for family in FAMILIES:
        problems = nnls_problems(10, 64, rng, family)
        scipy_problems = []
        for A, b in problems:
            R = cholesky(A)
            scipy_problems.append((R, solve_triangular(R, b, trans="T")))
        # The same solutions, within rounding.
        for (A, b), (R, d) in zip(problems[:8], scipy_problems[:8]):
            assert np.allclose(velmar.posfit(A, b), nnls(R, d)[0], atol=1e-8)
        ours = theirs = 0.0
        for _ in range(3):  # alternate, keep each side's best
            ours = max(ours, rate(round_of(velmar.posfit, problems), seconds) * len(problems))
            theirs = max(theirs, rate(round_of(nnls, scipy_problems), seconds) * len(problems))
        rows.append((f"posfit n=10 {family}, calls/s", f"{ours:,.0f}", f"scipy nnls {theirs:,.0f}",
                     f"{ours / theirs:.1f}x", ">= 5x"))
    return rows


# The seed of the n = 40 problems, which the threads and the processes
# below solve alike.
THREAD_PROBLEMS_SEED = 9


def bench_posfit_threads(velmar, seconds, family):
    problems = nnls_problems(40, 32, np.random.default_rng(THREAD_PROBLEMS_SEED), family)

    def calls_per_second(threads):
        """(calls/s, cores the threads got: their CPU time over the wall time)."""
        counts = [0] * threads
        cpu = [0.0] * threads
        stop = threading.Event()

        # The loop of the processes below, so that both rows time the same
        # Python: each thread on problems of its own (as each process has),
        # checking the stop flag once per pass over them.
        def loop(t):
            mine = [(A.copy(), b.copy()) for A, b in problems]
            posfit = velmar.posfit
            done = 0
            begin = time.thread_time()
            while not stop.is_set():
                for A, b in mine:
                    posfit(A, b)
                done += len(mine)
            cpu[t] = time.thread_time() - begin
            counts[t] = done

        workers = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        wall = time.perf_counter() - start
        return sum(counts) / wall, sum(cpu) / wall

    def processes_calls_per_second(count):
        """The same loop in `count` separate processes: what the machine gives.
        The processes start their loops at one moment, after their imports,
        so that none runs part of its time alone."""
        script = ("import sys, time, numpy as np, velmar, velmar_bench\n"
                  f"problems = velmar_bench.nnls_problems(40, 32, np.random.default_rng("
                  f"{THREAD_PROBLEMS_SEED}), {family!r})\n"
                  "velmar.posfit(*problems[0])\n"
                  "time.sleep(max(0.0, float(sys.argv[1]) - time.time()))\n"
                  "posfit = velmar.posfit; done = 0; start = time.perf_counter()\n"
                  f"while time.perf_counter() - start < {seconds}:\n"
                  "    for A, b in problems: posfit(A, b)\n"
                  "    done += len(problems)\n"
                  "print(done / (time.perf_counter() - start))\n")
        package = os.path.dirname(os.path.dirname(velmar.__file__))
        env = dict(os.environ, PYTHONPATH=f"{package}:{os.path.dirname(__file__)}")
        start = str(time.time() + 2.0)  # after every process's imports
        workers = [subprocess.Popen([sys.executable, "-c", script, start], stdout=subprocess.PIPE,
                                    text=True, env=env) for _ in range(count)]
        return sum(float(w.communicate()[0]) for w in workers)

    best1 = best2 = (0.0, 0.0)
    process1 = process2 = 0.0
    thread_ratios, process_ratios = [], []
    for _ in range(3):  # alternate, keep each side's best
        one, two = calls_per_second(1), calls_per_second(2)
        best1, best2 = max(best1, one), max(best2, two)
        thread_ratios.append(two[0] / one[0])
        one, two = processes_calls_per_second(1), processes_calls_per_second(2)
        process1, process2 = max(process1, one), max(process2, two)
        process_ratios.append(two / one)
    # The cores each side got show whether the machine had two to give; the
    # median of the rounds' own ratios shows how much the bests owe to luck.
    return [(f"posfit n=40 {family}, calls/s",
             f"2 threads {best2[0]:,.0f} ({best2[1]:.2f} cores)",
             f"1 thread {best1[0]:,.0f} ({best1[1]:.2f} cores)",
             f"{best2[0] / best1[0]:.2f}x (rounds' median {np.median(thread_ratios):.2f}x)",
             ">= 1.7x"),
            ("  the same in processes", f"2 processes {process2:,.0f}",
             f"1 process {process1:,.0f}",
             f"{process2 / process1:.2f}x (rounds' median {np.median(process_ratios):.2f}x)",
             "(ceiling)")]


def bench_sumfit(velmar, loader, modules, rng, folder, pixels, rounds):
    bands, count = 200, 10
    E = np.asfortranarray(rng.random((bands, count)))
    abundances = rng.dirichlet(np.ones(count) * 0.5, size=pixels)
    B = np.asfortranarray((abundances @ E.T).T + 0.001 * rng.standard_normal((bands, pixels)))
    np.save(f"{folder}/E.npy", E)
    np.save(f"{folder}/B.npy", B)
    B = np.load(f"{folder}/B.npy")  # as the loader side reads it (Fortran order)
    python_best = loader_best = python_cpu = loader_cpu = 1e300
    for _ in range(rounds):  # interleaved, each side's best
        cpu_start = time.process_time()
        start = time.perf_counter()
        velmar.sumfit(E, B)
        python_best = min(python_best, time.perf_counter() - start)
        python_cpu = min(python_cpu, time.process_time() - cpu_start)
        out = subprocess.run([loader, modules, "sumfit", f"{folder}/E.npy", f"{folder}/B.npy", "1"],
                             check=True, capture_output=True, text=True).stdout.split()
        loader_best = min(loader_best, float(out[0]))
        loader_cpu = min(loader_cpu, float(out[1]))
    # CPU seconds (all threads) count the work whatever share of a loaded
    # machine each side got; wall seconds are the throughput.
    name = f"sumfit {bands}x{count}x{pixels:,}"
    return [(f"{name}, wall s/call", f"{python_best:.3f}", f"C++ loader {loader_best:.3f}",
             f"{python_best / loader_best - 1:+.1%}", "within 5%"),
            (f"{name}, CPU s/call", f"{python_cpu:.3f}", f"C++ loader {loader_cpu:.3f}",
             f"{python_cpu / loader_cpu - 1:+.1%}", "within 5%")]


RSS_SCRIPT = """
import sys, time, numpy as np, velmar
cube = np.load(sys.argv[1])
assert cube.flags.f_contiguous
p = [float(v) for v in sys.argv[2:]]
def status(field):
    for line in open('/proc/self/status'):
        if line.startswith(field + ':'):
            return int(line.split()[1]) * 1024
open('/proc/self/clear_refs', 'w').write('5')
before = status('VmRSS')
start = time.perf_counter()
denoised = velmar.cubeclean(cube, p[6], patch_size=p[0], search_radius=p[1], grid_step=p[2],
                            iterations=p[3], subspace_rank=p[4], group_size=p[5], weight=p[7],
                            noise_scale=p[8])
print(status('VmHWM') - before, time.perf_counter() - start)
"""


def bench_cubeclean_rss(loader, modules, package, rng, folder, shape, settings):
    x = np.linspace(0, 1, shape[0])[:, None, None]
    z = np.linspace(0, 1, shape[2])[None, None, :]
    cube = np.asfortranarray(0.5 + 0.3 * np.sin(5 * x) * np.cos(3 * z)
                             + 0.04 * rng.standard_normal(shape))
    np.save(f"{folder}/cube.npy", cube)
    del cube
    values = [str(v) for v in settings]
    env = dict(os.environ, PYTHONPATH=package)
    # Each side in a fresh process, so neither inherits the other's heap.
    out = subprocess.run([sys.executable, "-c", RSS_SCRIPT, f"{folder}/cube.npy", *values],
                         check=True, capture_output=True, text=True, env=env).stdout.split()
    python_rise = int(out[0])
    out = subprocess.run([loader, modules, "rss", f"{folder}/cube.npy", *values], check=True,
                         capture_output=True, text=True).stdout.split()
    loader_rise = int(out[0])
    mib = 1024 * 1024
    return [(f"cubeclean {'x'.join(map(str, shape))} F-order, RSS rise MiB",
             f"{python_rise / mib:.1f}", f"C++ loader {loader_rise / mib:.1f}",
             f"{python_rise / loader_rise - 1:+.2%}", "<= +1%")]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    package = os.path.join(build, "python")
    sys.path.insert(0, package)
    import velmar

    loader = os.path.join(build, "bin", "python_bench_loader")
    modules = os.path.join(build, "modules")
    rng = np.random.default_rng(5)
    seconds = 0.5 if args.quick else 2.0
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        rows += bench_posfit_vs_scipy(velmar, rng, seconds)
        for family in FAMILIES:
            rows += bench_posfit_threads(velmar, seconds, family)
        rows += bench_sumfit(velmar, loader, modules, rng, folder,
                             10_000 if args.quick else 100_000, 2 if args.quick else 7)
        # Defaults of the shared table, one iteration (the memory is that of
        # every iteration; the time is not).
        settings = [4, 8, 3, 1, 4, 45, 0.04, 1, 1]
        rows += bench_cubeclean_rss(loader, modules, package, rng, folder,
                                    (128, 128, 31) if args.quick else (512, 512, 31), settings)
    header = ("measure", "velmar (Python)", "compared with", "ratio", "target")
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    for row in [header] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(row, widths)))
    print(f"({os.cpu_count()} cores; the machine may be shared: compare ratios, not times)")


if __name__ == "__main__":
    main()
