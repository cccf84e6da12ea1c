"""Velmar's unmixing and denoising on Dask arrays, for a Dask cluster.

unmix(endmembers, cube, sum_to_one=True): abundances by map_blocks.
cubeclean(cube, sigma, ..., tile=None, halo=None, fixed_rank=False): denoising by
    map_overlap over velmar-scene denoise's own tiles, blended as it blends them.
read_scene(path, chunks=None): a lazy array over a scene file.
to_scene(array, path, like=None): writes a scene file from the workers.
scene_info(path): a scene file's metadata.

Arrays are (rows, cols, bands) with the band axis last, or xarray
DataArrays with a 'band' dimension in any position.  No-data pixels are NaN
in every band.  On a distributed worker each task limits the modules'
threads to the worker's thread count (velmar.set_num_threads), its share of
the cores.  Workers need the velmar package installed (or on PYTHONPATH)
and, for scene files, the files on a path they can read and write.
"""

import dask.array as da
import numpy as np
from dask import delayed
from dask.base import tokenize

from . import _arguments, _core, _dask_arrays, _dask_tasks
from ._dask_scene import read_scene, scene_info, to_scene
from ._scene_error import SceneError

_CUBECLEAN_KEYWORDS = ("patch_size", "search_radius", "grid_step", "iterations",
                       "subspace_rank", "group_size", "weight", "noise_scale")


def unmix(endmembers, cube, sum_to_one=True, *, names=None):
    """Abundances of the endmembers in every pixel of ``cube``, lazily.

    endmembers: (bands, p) matrix (numpy, or a DataArray with a 'band'
        dimension and one endmember dimension whose coordinate names them).
    cube: Dask array (rows, cols, bands) chunked in space, a numpy array,
        or an xarray.DataArray with a 'band' dimension in any position.  A
        band axis split into several chunks is rechunked to one (with a
        warning), as every task needs whole spectra.
    sum_to_one: True: sumfit (non-negative, summing to one), bitwise what
        velmar.sumfit gives for the same pixels.  False: non-negative only,
        posfit on E'E and E'y per pixel, as velmar-scene unmix --nonneg.
    names: endmember names for an xarray result's 'endmember' coordinate.

    Returns a Dask array (rows, cols, p) of float64 with the cube's spatial
    chunks, NaN in pixels with a non-finite value (no-data) in any band; for
    a DataArray input, a DataArray with the 'endmember' dimension in the
    band dimension's place and the spatial coordinates kept.

    Example::

        >>> cube = velmar.dask.read_scene("flight.hdr", chunks=512)
        >>> abundances = velmar.dask.unmix(E, cube).compute()
    """
    matrix, names = _dask_arrays.endmember_matrix(endmembers, names)
    source = _dask_arrays.CubeInput(cube, "cube")
    bands, count = matrix.shape
    if source.array.shape[2] != bands:
        raise ValueError(f"cube has {source.array.shape[2]} bands but endmembers has {bands}")
    array = source.whole_bands("unmix")
    result = array.map_blocks(_dask_tasks.unmix_block, matrix, bool(sum_to_one),
                              dtype=np.float64, chunks=array.chunks[:2] + ((count,),),
                              meta=np.empty((0, 0, 0)),
                              name="velmar-unmix-" + tokenize(array, matrix, bool(sum_to_one)))
    return source.wrap(result, band_dim=_dask_arrays.ENDMEMBER,
                       band_coord=names if names is not None else np.arange(count))


def cubeclean(cube, sigma, *, patch_size=None, search_radius=None, grid_step=None,
              iterations=None, subspace_rank=None, group_size=None, weight=None,
              noise_scale=None, tile=None, halo=None, fixed_rank=False):
    """Denoises ``cube`` lazily, tile by tile, as velmar-scene denoise does.

    cube: Dask array (rows, cols, bands) or (rows, cols), a numpy array, or
        an xarray.DataArray with a 'band' dimension in any position;
        float32 stays float32, other classes become float64.
    sigma and the keywords patch_size ... noise_scale: as velmar.cubeclean
        (None: its default and its fitting to few bands).
    tile, halo: the tile core's edge and the halo read around it, in
        pixels (None: velmar-scene denoise's defaults, the same constants).
    fixed_rank: False: each tile's first subspace rank is lowered to the
        number of spectral components its window shows above the noise (at
        least 1), as velmar-scene denoise does; True: the rank as given in
        every tile (velmar-scene's --fixed-rank).

    The cube is rechunked to velmar-scene's tile plan (cores of ``tile``
    pixels, an edge tile shorter than patch_size + search_radius merged
    into its neighbour) and map_overlap (boundary='none') hands each task
    its core with up to ``halo`` pixels around it; the task denoises that
    window, and each core is then blended with its neighbours' estimates
    over halo / 2 pixels on each side of their borders, as velmar-scene
    blends its tiles.  So a run gives the same values as
    velmar-scene denoise with the same --tile, --halo, sigma, precision and
    rank choice on the same bands.  Pixels with a non-finite value in any band
    (no-data) are filled with the window's mean spectrum for the call and
    come back NaN.  The halo must not exceed the smallest core (ValueError).

    Returns a Dask array (or DataArray, dimensions and coordinates kept) of
    the cube's shape, chunked by the tile cores.

    Example::

        >>> clean = velmar.dask.cubeclean(cube.astype(np.float32), 0.02).compute()
    """
    sigma = _arguments.number(sigma, "sigma", minimum=0)
    given = dict(patch_size=patch_size, search_radius=search_radius, grid_step=grid_step,
                 iterations=iterations, subspace_rank=subspace_rank, group_size=group_size,
                 weight=weight, noise_scale=noise_scale)
    settings = {name: value for name, value in given.items() if value is not None}
    source = _dask_arrays.CubeInput(cube, "cube", ndims=(2, 3))
    array = source.whole_bands("cubeclean")
    from . import _scene
    tile = _scene.DEFAULT_TILE if tile is None else _arguments.number(tile, "tile", minimum=1,
                                                                        integral=True)
    halo = _scene.DEFAULT_HALO if halo is None else _arguments.number(halo, "halo", minimum=0,
                                                                        integral=True)
    defaults = _core.cubeclean_defaults()
    minimum_edge = _scene.minimum_tile_edge(
        int(settings.get("patch_size", defaults["patch_size"])),
        int(settings.get("search_radius", defaults["search_radius"])))
    rows, cols = array.shape[:2]
    if rows == 0 or cols == 0:
        raise ValueError(f"cube is empty (shape {array.shape})")
    plan = _scene.plan_tiles(rows, cols, tile, halo, minimum_edge)
    row_cores = tuple(core[2] for core, _ in plan if core[1] == 0)
    col_cores = tuple(core[3] for core, _ in plan if core[0] == 0)
    depth = {0: halo if len(row_cores) > 1 else 0, 1: halo if len(col_cores) > 1 else 0}
    for axis, cores in ((0, row_cores), (1, col_cores)):
        if depth[axis] > min(cores):
            raise ValueError(f"halo {halo} exceeds the smallest tile core ({min(cores)} pixels "
                             f"along axis {axis}); use a smaller halo or a larger tile")
    if array.ndim == 3:
        depth[2] = 0
    dtype = _dask_tasks.denoised_dtype(array.dtype)
    array = array.rechunk((row_cores, col_cores) + array.chunks[2:])
    # Each task's block is its tile's read window, denoised whole (trim=False).
    estimates = array.map_overlap(_dask_tasks.clean_block, depth=depth, boundary="none",
                                  trim=False, allow_rechunk=False, dtype=dtype,
                                  meta=np.empty((0,) * array.ndim, dtype), sigma=sigma,
                                  settings=settings, fit_rank=not fixed_rank)
    blends = _scene.tile_blends(rows, cols, tile, halo, minimum_edge)
    return source.wrap(_blend_tiles(estimates, plan, blends, len(row_cores), len(col_cores), dtype))


def _blend_tiles(estimates, plan, blends, row_count, col_count, dtype):
    """The tiled result, chunked by the tile cores: each core blended from
    the estimates of its tile and of the neighbours whose blend extents
    reach into it (_dask_tasks.blend_core)."""
    blocks = estimates.to_delayed().reshape(row_count, col_count)
    bands = estimates.shape[2:]
    rows = []
    for i in range(row_count):
        row = []
        for j in range(col_count):
            core = plan[i * col_count + j][0]
            neighbours = [(plan[a * col_count + b][1], blends[a * col_count + b], blocks[a, b])
                          for a in range(max(0, i - 1), min(row_count, i + 2))
                          for b in range(max(0, j - 1), min(col_count, j + 2))]
            piece = delayed(_dask_tasks.blend_core, pure=True)(core, neighbours, dtype)
            row.append(da.from_delayed(piece, shape=tuple(core[2:]) + bands, dtype=dtype,
                                       meta=np.empty((0,) * estimates.ndim, dtype)))
        rows.append(da.concatenate(row, axis=1))
    return da.concatenate(rows, axis=0)


__all__ = ["unmix", "cubeclean", "read_scene", "to_scene", "scene_info", "SceneError"]
