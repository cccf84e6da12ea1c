"""Shared helpers of velmar.dask's tests: scenes written by hand (not by
the library under test), velmar-scene runs, the shared fixtures."""

import os
import subprocess

import numpy as np
import pytest

FIXTURES = os.environ.get("VELMAR_FIXTURES_DIR", "")

_ENVI_TYPES = {np.dtype(np.int16): 2, np.dtype(np.float32): 4, np.dtype(np.float64): 5}


def fixture_path(*parts):
    """A file of the shared fixtures; skips the test when it is absent."""
    path = os.path.join(FIXTURES, *parts)
    if not FIXTURES or not os.path.exists(path):
        pytest.skip(f"fixture {os.path.join(*parts)} not available")
    return path


def write_envi(stem, cube, *, interleave="bsq", no_data=None, wavelengths=None, bbl=None,
               map_info=None):
    """Writes ``cube`` (rows, cols, bands) as stem.img + stem.hdr, little-endian,
    in ``interleave``; returns the header's path."""
    rows, cols, bands = cube.shape
    order = {"bsq": (2, 0, 1), "bil": (0, 2, 1), "bip": (0, 1, 2)}[interleave]
    data = np.ascontiguousarray(cube.transpose(order)).astype(cube.dtype.newbyteorder("<"))
    data.tofile(stem + ".img")
    lines = ["ENVI", f"samples = {cols}", f"lines = {rows}", f"bands = {bands}",
             "header offset = 0", "file type = ENVI Standard",
             f"data type = {_ENVI_TYPES[cube.dtype]}", f"interleave = {interleave}",
             "byte order = 0"]
    if no_data is not None:
        lines.append(f"data ignore value = {no_data}")
    if wavelengths is not None:
        lines.append("wavelength units = Nanometers")
        lines.append("wavelength = {" + ", ".join(f"{w:g}" for w in wavelengths) + "}")
    if bbl is not None:
        lines.append("bbl = {" + ", ".join(str(int(b)) for b in bbl) + "}")
    if map_info is not None:
        lines.append("map info = {" + map_info + "}")
    with open(stem + ".hdr", "w", encoding="ascii") as header:
        header.write("\n".join(lines) + "\n")
    return stem + ".hdr"


def read_envi_values(header):
    """The values of an ENVI output written band-sequential, as (rows, cols,
    bands), read from the header's fields without GDAL."""
    fields = {}
    for line in open(header, encoding="utf-8"):
        if "=" in line:
            key, value = line.split("=", 1)
            fields[key.strip()] = value.strip()
    assert fields["interleave"].lower() == "bsq" and fields["byte order"] == "0"
    dtype = {"4": "<f4", "5": "<f8"}[fields["data type"]]
    rows, cols, bands = int(fields["lines"]), int(fields["samples"]), int(fields["bands"])
    data = np.fromfile(header[:-4] + ".img", dtype=dtype)
    assert data.size == rows * cols * bands
    return data.reshape(bands, rows, cols).transpose(1, 2, 0)


def velmar_scene(*args):
    """Runs velmar-scene; raises with its error text when it fails."""
    done = subprocess.run([os.environ["VELMAR_SCENE"], *map(str, args), "--quiet"],
                          capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"velmar-scene failed: {done.stderr.strip()}")


def synthetic_cube(rows, cols, bands, endmembers=4, noise=0.01, seed=0):
    """A mixed scene: Dirichlet abundances of smooth endmember spectra, plus
    noise; returns (cube (rows, cols, bands) float64, endmembers (bands, p))."""
    rng = np.random.default_rng(seed)
    x = np.linspace(0, 1, bands)
    spectra = np.stack([0.3 + 0.25 * np.sin(2 * np.pi * (x * (k + 1) + 0.1 * k))
                        for k in range(endmembers)], axis=1)
    abundances = rng.dirichlet(np.ones(endmembers), size=(rows, cols))
    cube = abundances @ spectra.T + noise * rng.standard_normal((rows, cols, bands))
    return cube, spectra
