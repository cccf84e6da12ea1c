"""SciPy baseline for the unmixing benchmark: prints one rate on stdout.

  scipy_baseline.py posfit A.npy b.npy   calls/s of scipy.optimize.nnls on the
      same normal-equation problems, handed over as the equivalent n-by-n
      least-squares problems min |R x - R^-T b| with A = R^T R.
  scipy_baseline.py sumfit E.npy B.npy   pixels/s of nnls per pixel with the
      sum-to-one row appended (weight 1e3).
"""
import sys
import time

import numpy as np
from scipy.linalg import cholesky, solve_triangular
from scipy.optimize import nnls


def timed_rate(calls, minimum_seconds=1.0, windows=5):
    """Cycles through `calls` in `windows` windows of at least
    minimum_seconds / windows each; returns the calls/s of the fastest."""
    best = 0.0
    for _ in range(windows):
        done = 0
        start = time.perf_counter()
        while True:
            for call in calls:
                call()
            done += len(calls)
            elapsed = time.perf_counter() - start
            if elapsed >= minimum_seconds / windows:
                break
        best = max(best, done / elapsed)
    return best


def posfit_rate(a_file, b_file):
    A = np.load(a_file)
    b = np.load(b_file)
    calls = []
    for c in range(A.shape[2]):
        R = cholesky(A[:, :, c])
        d = solve_triangular(R, b[:, c], trans='T')
        calls.append(lambda R=R, d=d: nnls(R, d))
    return timed_rate(calls)


def sumfit_rate(e_file, b_file):
    E = np.load(e_file)
    B = np.load(b_file)
    weight = 1e3
    augmented = np.vstack([E, weight * np.ones((1, E.shape[1]))])
    columns = [np.append(B[:, j], weight) for j in range(B.shape[1])]
    start = time.perf_counter()
    for y in columns:
        nnls(augmented, y)
    return len(columns) / (time.perf_counter() - start)


if __name__ == '__main__':
    mode = sys.argv[1]
    rate = posfit_rate(*sys.argv[2:4]) if mode == 'posfit' else sumfit_rate(*sys.argv[2:4])
    print(f'{rate:.1f}')
