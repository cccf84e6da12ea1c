"""What velmar.dask's tasks run where they are scheduled (a distributed
worker or the local scheduler's threads): the thread limit, blocks of
unmixing and denoising, scene windows read and result blocks written.

Everything here is a plain function or a small picklable object, so that
tasks travel to worker processes by reference to this module.
"""

import os
import threading

import numpy as np

from . import _denoise, _threads, _unmix

# The dual-value threshold velmar-scene unmix --nonneg gives posfit.
POSFIT_TOLERANCE = 1e-12


def limit_threads():
    """On a distributed worker, limits the process's module threads to the
    worker's thread count, its share of the machine's cores (a worker per
    core gets 1), so that worker processes do not oversubscribe the cores.
    Elsewhere (the local schedulers, the client) leaves the limit alone."""
    try:
        from distributed import get_worker
        worker = get_worker()
    except (ImportError, ValueError):
        return
    share = getattr(worker, "state", worker).nthreads
    if _threads.get_num_threads() != share:
        _threads.set_num_threads(share)


def unmix_block(block, endmembers, sum_to_one):
    """Abundances (rows, cols, p) of a (rows, cols, bands) block; NaN for
    pixels with a non-finite value in any band (no-data pixels)."""
    limit_threads()
    rows, cols, bands = block.shape
    count = endmembers.shape[1]
    cube = np.ascontiguousarray(block, dtype=np.float64)
    if sum_to_one:
        # sumfit itself gives NaN abundances for a pixel with a non-finite
        # value, and the others' as alone; a C-ordered cube is lent as it is.
        return _unmix.sumfit(endmembers, cube)
    pixels = cube.reshape(rows * cols, bands)
    valid = np.isfinite(pixels).all(axis=1)
    abundances = np.full((rows * cols, count), np.nan)
    if valid.any():
        abundances[valid] = _nonnegative(endmembers, pixels[valid])
    return abundances.reshape(rows, cols, count)


def _nonnegative(endmembers, packed):
    """posfit on E'E and E'y for each spectrum y (a row of ``packed``)."""
    gram = np.asfortranarray(endmembers.T @ endmembers)
    products = packed @ endmembers
    return np.stack([_unmix.posfit(gram, b, POSFIT_TOLERANCE) for b in products])


def denoised_dtype(dtype):
    """The class cubeclean gives a cube of ``dtype``: float32 in either byte
    order stays float32 (native), any other becomes float64."""
    return np.dtype(np.float32 if dtype.type is np.float32 else np.float64)


def clean_block(block, sigma, settings, fit_rank):
    """cubeclean of one tile's read window (core and halo).  Pixels with a
    non-finite value in any band are filled with the window's mean spectrum
    of the others before the call and come back NaN, as velmar-scene
    denoise treats no-data; a window without data comes back NaN.  With
    ``fit_rank`` the first subspace rank is lowered to the window's count of
    spectral components above the noise, as velmar-scene's (at least 1)."""
    limit_threads()
    dtype = denoised_dtype(block.dtype)
    cube = block if block.ndim == 3 else block[:, :, np.newaxis]
    valid = np.isfinite(cube).all(axis=2)
    if not valid.any():
        return np.full(block.shape, np.nan, dtype)
    from . import _scene
    # velmar-scene's own fill, so that both give the same filled tile to the last bit.
    filled = _scene.fill_invalid(cube, valid)
    if fit_rank:
        settings = _rank_fitted(filled, valid, sigma, settings)
    filled = filled.astype(dtype, order="F", copy=False)
    result = _denoise.cubeclean(filled if block.ndim == 3 else filled[:, :, 0], sigma, **settings)
    result[~valid] = np.nan
    return result


def blend_core(core, neighbours, dtype):
    """One tile core of the blended result, as velmar-scene denoise writes
    it.  ``neighbours``: for the tiles around it (itself included), in plan
    order, (read window, (extent, row weights, column weights), estimate of
    the read window).  A pixel takes the weighted estimates of the tiles
    whose extents hold it, added in plan order and rounded to ``dtype``
    after each, as velmar-scene's output file holds the partial sums."""
    row, col, rows, cols = core
    result = None
    touched = np.zeros((rows, cols), bool)
    for read, (extent, row_weights, col_weights), estimate in neighbours:
        top, left = max(row, extent[0]), max(col, extent[1])
        bottom = min(row + rows, extent[0] + extent[2])
        right = min(col + cols, extent[1] + extent[3])
        if top >= bottom or left >= right:
            continue
        if result is None:
            result = np.empty((rows, cols) + estimate.shape[2:], dtype)
        weight = np.outer(row_weights[top - extent[0]:bottom - extent[0]],
                          col_weights[left - extent[1]:right - extent[1]])
        values = estimate[top - read[0]:bottom - read[0],
                          left - read[1]:right - read[1]].astype(np.float64)
        if values.ndim == 3:
            weight = weight[:, :, np.newaxis]
        here = (slice(top - row, bottom - row), slice(left - col, right - col))
        weighted = weight * values
        earlier = touched[here][:, :, np.newaxis] if values.ndim == 3 else touched[here]
        result[here] = np.where(earlier, weighted + result[here].astype(np.float64), weighted)
        touched[here] = True
    return result


def _rank_fitted(filled, valid, sigma, settings):
    """Every setting, as velmar.cubeclean would complete ``settings`` for
    this window, with the first rank bounded by the window's signal rank."""
    from . import _scene
    full = _denoise.completed_settings(settings, filled.shape[2])
    rank = _scene.signal_rank(filled, valid, sigma)
    full["subspace_rank"] = max(1, min(rank, int(full["subspace_rank"])))
    return full


_readers = threading.local()


def _scene_reader(path):
    """This thread's open reader of ``path`` (scene readers serve one thread
    at a time); reopened when the file changed since it was opened."""
    from . import _scene
    info = os.stat(path)
    key = (info.st_mtime_ns, info.st_size)
    cache = _readers.__dict__.setdefault("scenes", {})
    entry = cache.get(path)
    if entry is None or entry[0] != key:
        entry = (key, _scene.Scene(path))
        cache[path] = entry
    return entry[1]


class SceneSource:
    """Bands of a scene file as an array-like for dask.array.from_array:
    indexing with slices reads that window, on the thread that asks, with
    no-data pixels NaN.  Holds only the path and the band list, so it
    pickles small."""

    def __init__(self, path, bands, rows, cols):
        self.path = path
        self.bands = list(bands)
        self.shape = (rows, cols, len(self.bands))
        self.dtype = np.dtype(np.float64)
        self.ndim = 3

    def __getitem__(self, key):
        (row, rows), (col, cols), (band, count) = (
            _span(k, n) for k, n in zip(key, self.shape))
        values = _scene_reader(self.path).read(row, col, rows, cols,
                                               self.bands[band:band + count])
        return values


def _span(key, length):
    start, stop, step = key.indices(length)
    if step != 1:
        raise IndexError("scene windows are read with unit steps")
    return start, stop - start


class BandSequentialTarget:
    """The pre-sized band-sequential data file of an output being written,
    as a target of dask.array.store: assigning a (rows, cols, bands) block to
    a region writes it at its offsets, NaN as the output's no-data value.  A
    retried task writes the same bytes again.  Holds only the path and the
    layout, so it pickles small; each assignment opens the file."""

    def __init__(self, path, shape, dtype, no_data):
        self.path = path
        self.shape = shape  # rows, cols, bands
        self.dtype = np.dtype(dtype)
        self.no_data = no_data

    def __setitem__(self, key, block):
        block = np.asarray(block, dtype=np.float64)
        if block.ndim == 2:
            block = block[:, :, np.newaxis]
            key = tuple(key) + (slice(0, 1),)
        if not np.isnan(self.no_data):
            block = np.where(np.isnan(block), self.no_data, block)
        rows, cols, bands = self.shape
        data = np.memmap(self.path, dtype=self.dtype, mode="r+", shape=(bands, rows, cols))
        data[key[2], key[0], key[1]] = block.transpose(2, 0, 1)
        data.flush()
        del data
