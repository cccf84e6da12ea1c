"""Scene files as Dask arrays: read_scene reads windows lazily on the
workers; to_scene has the workers write their blocks into a staged output
that is renamed when the whole graph is done."""

import numbers
import os
import shutil
import tempfile

import numpy as np

from . import _dask_arrays, _dask_tasks
from ._scene_error import SceneError

_DATA_TYPES = {"float32": ("Float32", np.float32), "float64": ("Float64", np.float64)}


def _scene_module():
    from . import _scene
    return _scene


def scene_info(path):
    """What the scene at ``path`` says about itself: a dict with rows, cols,
    bands, format, data_type, interleave, wavelengths, wavelength_units,
    fwhm, band_names, good_bands (0-based indices of the bands not on the
    bad-band list), no_data (None when the file has none), scale, offset,
    georeferenced, geo_transform, projection and subdatasets."""
    return _scene_module().Scene(os.fspath(path)).metadata


def read_scene(path, chunks=None, *, bands=None):
    import dask.array as da
    from dask.base import tokenize
    path = os.path.abspath(os.fspath(path))
    meta = scene_info(path)
    if bands is None:
        bands = meta["good_bands"]
    else:
        bands = [int(b) for b in bands]
        for b in bands:
            if not 0 <= b < meta["bands"]:
                raise ValueError(f"band {b} is not one of the scene's {meta['bands']} "
                                 f"(0-based indices)")
        if not bands:
            raise ValueError("bands is empty; give at least one band (or None for the good bands)")
    if not bands:
        raise SceneError("velmar.dask:noBands", f"{path}: no bands to read (every band is "
                                                f"on the bad-band list)")
    if chunks is None:
        chunks = ("auto", "auto", -1)
    elif isinstance(chunks, (int, np.integer)):
        chunks = (int(chunks), int(chunks), -1)
    elif len(chunks) == 2:
        chunks = tuple(chunks) + (-1,)
    if any(isinstance(size, numbers.Integral) and size < 1 and size != -1 for size in chunks):
        raise ValueError(f"chunks must be at least 1 (or -1, a whole axis); they are {chunks}")
    source = _dask_tasks.SceneSource(path, bands, meta["rows"], meta["cols"])
    info = os.stat(path)
    name = "velmar-scene-" + tokenize(path, info.st_mtime_ns, info.st_size, bands)
    return da.from_array(source, chunks=chunks, name=name, lock=False, asarray=False,
                         fancy=False, meta=np.empty((0, 0, 0)), inline_array=True)


read_scene.__doc__ = """A lazy Dask array (rows, cols, bands) of float64 over the scene
    at ``path`` (ENVI, GeoTIFF, .npy or any raster GDAL reads; a .hdr names
    its ENVI data file), read window by window by the tasks, through the
    same reader as velmar-scene, with the file's scale applied.

    chunks: None (Dask's automatic spatial chunks), an int (square spatial
        chunks), (rows, cols) or Dask chunks for all three axes.  The band
        axis is one chunk unless given otherwise.
    bands: 0-based band indices to read; default the scene's good bands
        (those not on its bad-band list).

    A pixel holding the no-data value or a non-finite value in any band
    read is NaN in every band, the convention of velmar-scene.  The path
    must be readable wherever the tasks run (a shared filesystem on a
    cluster).  Raises SceneError (velmar-scene:notFound, ...) for a file
    that cannot be opened.

    Example::

        >>> cube = velmar.dask.read_scene("flight.hdr", chunks=256)
    """


def _description(array, like, band_names, data_type):
    rows, cols = array.shape[:2]
    bands = array.shape[2] if array.ndim == 3 else 1
    if like is not None:
        scene = _scene_module().Scene(os.fspath(like))
        d = scene.output_description()
        if (d["rows"], d["cols"]) != (rows, cols):
            raise ValueError(f"the array has {rows} x {cols} pixels but the scene it is like "
                             f"has {d['rows']} x {d['cols']}")
        good = scene.metadata["good_bands"]
        per_band = ("band_names", "wavelengths", "fwhm", "good_bands")
        if bands != d["bands"]:
            if bands == len(good):  # the scene's good bands, as read_scene reads them
                for key in per_band:
                    if d[key]:
                        d[key] = [d[key][b] for b in good]
            else:  # another quantity (abundances, say): no band metadata
                for key in per_band:
                    d[key] = []
                d["wavelength_units"] = ""
            d["bands"] = bands
        if d["good_bands"] and all(d["good_bands"]):
            d["good_bands"] = []
    else:
        d = dict(rows=rows, cols=cols, bands=bands, band_names=[], wavelengths=[], fwhm=[],
                 wavelength_units="", good_bands=[], no_data=float("nan"), georeferenced=False,
                 geo_transform=[0.0, 1.0, 0.0, 0.0, 0.0, 1.0], projection="")
    if band_names is not None:
        if len(band_names) != bands:
            raise ValueError(f"band_names has {len(band_names)} entries for {bands} bands")
        d["band_names"] = [str(n) for n in band_names]
    d["data_type"] = data_type
    return d


def to_scene(array, path, like=None, *, band_names=None, data_type="float32", overwrite=False):
    import dask.array as da
    if data_type not in _DATA_TYPES:
        raise ValueError(f"data_type must be 'float32' or 'float64', not {data_type!r}")
    gdal_type, numpy_type = _DATA_TYPES[data_type]
    cube = _dask_arrays.CubeInput(array, "array", ndims=(2, 3),
                                  band_dim=_band_dim_of(array))
    if band_names is None:
        band_names = cube.band_labels()
    data = cube.array
    scene = _scene_module()
    path = os.path.abspath(os.fspath(path))
    data_file, header = scene.output_files(path)
    finals = [f for f in (data_file, header) if f]
    if not overwrite:
        for name in finals:
            if os.path.exists(name):
                raise SceneError("velmar.dask:exists", f"{name} exists; pass overwrite=True "
                                                       f"to replace it")
    description = _description(data, like, band_names, gdal_type)
    folder = os.path.dirname(data_file)
    staging = tempfile.mkdtemp(prefix="." + os.path.basename(data_file) + ".partial-", dir=folder)
    try:
        # The staged raw file keeps the final name inside the staging folder:
        # an ENVI header records its data file's name.
        stem = os.path.splitext(os.path.basename(data_file))[0]
        staged_data, staged_header = scene.output_files(os.path.join(staging, stem + ".hdr"))
        scene.create_blank(staged_header, description)
        rows, cols, bands = description["rows"], description["cols"], description["bands"]
        os.truncate(staged_data, rows * cols * bands * np.dtype(numpy_type).itemsize)
        target = _dask_tasks.BandSequentialTarget(staged_data, (rows, cols, bands),
                                                  np.dtype(numpy_type).newbyteorder("="),
                                                  description["no_data"])
        da.store(data, target, lock=False, compute=True)
        if header:
            # The data first: until its header arrives an ENVI output is incomplete.
            os.replace(staged_data, data_file)
            os.replace(staged_header, header)
        else:
            staged_tiff = os.path.join(staging, os.path.basename(data_file))
            scene.copy_scene(staged_header, staged_tiff, description)
            os.replace(staged_tiff, data_file)
    finally:
        shutil.rmtree(staging, ignore_errors=True)


def _band_dim_of(array):
    """The dimension of an xarray input that lists bands: 'band', or the
    'endmember' dimension of abundances."""
    dims = getattr(array, "dims", ())
    if _dask_arrays.BAND not in dims and _dask_arrays.ENDMEMBER in dims:
        return _dask_arrays.ENDMEMBER
    return _dask_arrays.BAND


to_scene.__doc__ = """Writes ``array`` (rows, cols[, bands]; a Dask or numpy array, or an
    xarray.DataArray with a 'band' or 'endmember' dimension in any
    position) as the scene ``path``: ENVI (a name ending in .hdr or .img:
    band-sequential data in PATH.img, header in PATH.hdr) or GeoTIFF (.tif,
    .tiff: tiled, one band per plane).  Computes the array and returns None
    when the file is complete.

    like: a scene whose metadata the output takes: georeferencing, and the
        band metadata (wavelengths, FWHM, names, bad-band list) when the
        array has as many bands as the scene, or as its good bands.  Its
        no-data value (NaN when it has none) replaces the array's NaN.
    band_names: one name per band (default: an 'endmember' coordinate's
        values, or like's band names).
    data_type: 'float32' (default) or 'float64'.
    overwrite: replace existing files (default: raise SceneError
        "velmar.dask:exists").

    How it is written: a staging folder beside the output (hidden, named
    after it) gets a blank band-sequential file of the full size; each
    task writes its block at its offsets there (a retried task writes the
    same bytes again).  When the whole graph has run, an ENVI output is
    renamed into place, data first and header last; a GeoTIFF is converted
    from the staged file by the caller's process and renamed into place.
    A failed run leaves no output and removes the staging folder.  The
    output's folder must be writable wherever the tasks run (a shared
    filesystem on a cluster).

    Example::

        >>> velmar.dask.to_scene(abundances, "abundances.hdr", like="flight.hdr")
    """
