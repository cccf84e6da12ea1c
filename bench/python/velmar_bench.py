#!/usr/bin/python3
"""Benchmark of the Python package, each comparison measured side by side in
one run (ratios matter; absolute times depend on the machine's load).

    velmar_bench.py BUILD_DIR [--quick]

1. velmar.posfit calls/s at n = 10 against scipy.optimize.nnls on the same
   problems (the n x n least-squares form min |R x - R^-T b|, A = R^T R).
2. velmar.posfit at n = 40 from two Python threads against one: calls/s.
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


def nnls_problems(n, count, rng):
    """The problem family of bench/unmix: E uniform in [0, 1] (3n x n), y
    uniform in [-0.5, 1.5]; A = E.T @ E, b = E.T @ y."""
    problems = []
    for _ in range(count):
        E = rng.random((3 * n, n))
        y = rng.uniform(-0.5, 1.5, 3 * n)
        problems.append((E.T @ E, E.T @ y))
    return problems


def cycling(function, problems):
    state = {"k": 0}

    def call():
        k = state["k"]
        state["k"] = (k + 1) % len(problems)
        function(*problems[k])

    return call


def bench_posfit_vs_scipy(velmar, rng, seconds):
    from scipy.linalg import cholesky, solve_triangular
    from scipy.optimize import nnls

    problems = nnls_problems(10, 64, rng)
    scipy_problems = []
    for A, b in problems:
        R = cholesky(A)
        scipy_problems.append((R, solve_triangular(R, b, trans="T")))
    # The same solutions, within rounding.
    for (A, b), (R, d) in zip(problems[:8], scipy_problems[:8]):
        assert np.allclose(velmar.posfit(A, b), nnls(R, d)[0], atol=1e-8)
    # Each round calls every problem once, so the loop costs both sides the
    # same few tens of nanoseconds per call.
    def round_of(function, arguments):
        def run():
            for a, b in arguments:
                function(a, b)
        return run

    ours = theirs = 0.0
    for _ in range(3):  # alternate, keep each side's best
        ours = max(ours, rate(round_of(velmar.posfit, problems), seconds) * len(problems))
        theirs = max(theirs, rate(round_of(nnls, scipy_problems), seconds) * len(problems))
    return [("posfit n=10, calls/s", f"{ours:,.0f}", f"scipy nnls {theirs:,.0f}",
             f"{ours / theirs:.1f}x", ">= 5x")]


def bench_posfit_threads(velmar, rng, seconds):
    problems = nnls_problems(40, 32, rng)

    def calls_per_second(threads):
        counts = [0] * threads
        stop = threading.Event()

        def loop(t):
            call = cycling(velmar.posfit, problems)
            while not stop.is_set():
                call()
                counts[t] += 1

        workers = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
        start = time.perf_counter()
        for w in workers:
            w.start()
        time.sleep(seconds)
        stop.set()
        for w in workers:
            w.join()
        return sum(counts) / (time.perf_counter() - start)

    def processes_calls_per_second(count):
        """The same loop in `count` separate processes: what the machine gives."""
        script = ("import sys, time, numpy as np, velmar\n"
                  "rng = np.random.default_rng(9); E = rng.random((120, 40)); A = E.T @ E\n"
                  "b = E.T @ rng.random(120); done = 0; start = time.perf_counter()\n"
                  f"while time.perf_counter() - start < {seconds}:\n"
                  "    velmar.posfit(A, b); done += 1\n"
                  "print(done / (time.perf_counter() - start))\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(velmar.__file__)))
        workers = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                    text=True, env=env) for _ in range(count)]
        return sum(float(w.communicate()[0]) for w in workers)

    best1 = best2 = process1 = process2 = 0.0
    for _ in range(3):  # alternate, keep each side's best
        best1 = max(best1, calls_per_second(1))
        best2 = max(best2, calls_per_second(2))
        process1 = max(process1, processes_calls_per_second(1))
        process2 = max(process2, processes_calls_per_second(2))
    return [("posfit n=40, calls/s", f"2 threads {best2:,.0f}", f"1 thread {best1:,.0f}",
             f"{best2 / best1:.2f}x", ">= 1.7x"),
            ("  machine reference: processes", f"2 processes {process2:,.0f}",
             f"1 process {process1:,.0f}", f"{process2 / process1:.2f}x", "(ceiling)")]


def bench_sumfit(velmar, loader, modules, rng, folder, pixels, rounds):
    bands, count = 200, 10
    E = np.asfortranarray(rng.random((bands, count)))
    abundances = rng.dirichlet(np.ones(count) * 0.5, size=pixels)
    B = np.asfortranarray((abundances @ E.T).T + 0.001 * rng.standard_normal((bands, pixels)))
    np.save(f"{folder}/E.npy", E)
    np.save(f"{folder}/B.npy", B)
    B = np.load(f"{folder}/B.npy")  # as the loader side reads it (Fortran order)
    python_best = loader_best = 1e300
    for _ in range(rounds):  # interleaved, each side's best
        start = time.perf_counter()
        velmar.sumfit(E, B)
        python_best = min(python_best, time.perf_counter() - start)
        out = subprocess.run([loader, modules, "sumfit", f"{folder}/E.npy", f"{folder}/B.npy", "1"],
                             check=True, capture_output=True, text=True).stdout
        loader_best = min(loader_best, float(out))
    return [(f"sumfit {bands}x{count}x{pixels:,}, s/call", f"{python_best:.3f}",
             f"C++ loader {loader_best:.3f}", f"{python_best / loader_best - 1:+.1%}",
             "within 5%")]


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
        rows += bench_posfit_threads(velmar, rng, seconds)
        rows += bench_sumfit(velmar, loader, modules, rng, folder,
                             10_000 if args.quick else 100_000, 2 if args.quick else 5)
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
