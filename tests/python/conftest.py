"""Shared fixtures: the package as built and the same calls through velmar-run."""

import os
import subprocess

import numpy as np
import pytest

import velmar

FIXTURES = os.environ.get("VELMAR_FIXTURES_DIR", "")


def fixture_path(*parts):
    """A file of the shared fixtures; skips the test when it is absent."""
    path = os.path.join(FIXTURES, *parts)
    if not FIXTURES or not os.path.exists(path):
        pytest.skip(f"fixture {os.path.join(*parts)} not available")
    return path


class VelmarRun:
    """Runs a module through velmar-run: arrays go through .npy files,
    numbers and text on the command line, results come back from -o files."""

    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    def _file(self, suffix):
        self.count += 1
        return os.path.join(self.folder, f"v{self.count}{suffix}")

    def __call__(self, module, *args, nargout=1, text_results=()):
        command = [os.environ["VELMAR_RUN"], "--nargout", str(nargout)]
        outputs = []
        for k in range(nargout):
            outputs.append(self._file(".txt" if k in text_results else ".npy"))
            command += ["-o", outputs[-1]]
        command.append(module)
        for value in args:
            if isinstance(value, np.ndarray):
                path = self._file(".npy")
                np.save(path, value)
                command.append(path)
            elif isinstance(value, str):
                command.append("s:" + value)
            else:
                command.append(repr(float(value)))
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"velmar-run failed: {done.stderr.strip()}")
        results = [open(p, encoding="utf-8").read() if p.endswith(".txt") else np.load(p)
                   for p in outputs]
        return results[0] if nargout == 1 else tuple(results)


@pytest.fixture
def velmar_run(tmp_path):
    return VelmarRun(str(tmp_path))


def assert_bitwise(actual, expected):
    """Same class, same shape, same bytes."""
    assert isinstance(actual, np.ndarray)
    assert actual.dtype == expected.dtype
    assert actual.shape == expected.shape
    assert np.ascontiguousarray(actual).tobytes() == np.ascontiguousarray(expected).tobytes()


def address_of(array):
    """The address the module sees for ``array`` when it is passed alone."""
    return int(velmar.call("python_probe", "address", array)[0, 0])


def owned_by_host(array):
    """Whether ``array``'s memory is a host array's (a capsule ends its base chain)."""
    base = array
    while isinstance(base, np.ndarray):
        base = base.base
    return type(base).__name__ == "PyCapsule"
