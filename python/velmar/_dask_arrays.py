"""Inputs of velmar.dask as Dask arrays with the band axis last, and results
put back in the input's form (a Dask array, or an xarray.DataArray with its
dimensions in the input's order and its spatial coordinates)."""

import warnings

import numpy as np

from . import _arguments

BAND = "band"
ENDMEMBER = "endmember"


def _is_data_array(value):
    try:
        import xarray
    except ImportError:
        return False
    return isinstance(value, xarray.DataArray)


class CubeInput:
    """An input cube: ``array`` is a Dask array (rows, cols[, bands]) with
    the band axis last; ``wrap`` turns a result with the same spatial axes
    back into the input's form."""

    def __init__(self, value, name, *, band_dim=BAND, ndims=(3,)):
        import dask.array as da
        self._data_array = None
        if _is_data_array(value):
            if band_dim not in value.dims:
                if value.ndim == 2 and 2 in ndims:
                    spatial = list(value.dims)
                else:
                    raise ValueError(f"{name} has dimensions {value.dims}; it needs a "
                                     f"'{band_dim}' dimension")
            else:
                spatial = [d for d in value.dims if d != band_dim]
            if len(spatial) != 2:
                raise ValueError(f"{name} must have two spatial dimensions besides "
                                 f"'{band_dim}'; its dimensions are {value.dims}")
            self._data_array = value
            self._spatial = spatial
            self._band_dim = band_dim
            ordered = value.transpose(*spatial, *([band_dim] if band_dim in value.dims else []))
            data = ordered.data
        elif isinstance(value, np.ndarray):
            data = _arguments.unmasked(value, name)
        elif isinstance(value, da.Array):
            data = value
        else:
            raise TypeError(f"{name} must be a Dask array, a numpy array or an "
                            f"xarray.DataArray; it is {type(value).__name__}")
        if data.ndim not in ndims:
            wanted = " or ".join(str(n) for n in ndims)
            raise ValueError(f"{name} must have {wanted} dimensions (rows, cols, bands); "
                             f"its shape is {data.shape}")
        if data.dtype.kind not in "fiub":
            raise TypeError(f"{name} must be numeric; its dtype is {data.dtype}")
        if not isinstance(data, da.Array):
            chunks = ("auto", "auto", -1)[:data.ndim]
            data = da.from_array(data, chunks=chunks)
        self.array = data

    def whole_bands(self, caller):
        """The array with its band axis in one chunk, rechunked (with a
        warning saying so) when it is split."""
        if self.array.ndim == 3 and self.array.numblocks[2] > 1:
            warnings.warn(f"velmar.dask.{caller}: the band axis is split into "
                          f"{self.array.numblocks[2]} chunks; rechunking it to one chunk "
                          f"(every task needs whole spectra)", stacklevel=3)
            self.array = self.array.rechunk({2: -1})
        return self.array

    def band_labels(self):
        """The endmember names of an xarray input of abundances (its
        'endmember' coordinate), or None."""
        source = self._data_array
        if source is None or self._band_dim != ENDMEMBER or ENDMEMBER not in source.coords:
            return None
        return [str(v) for v in source.coords[ENDMEMBER].values]

    def wrap(self, result, *, band_dim=None, band_coord=None):
        """``result`` (rows, cols[, k]) in the input's form.  For a DataArray
        input, the last axis becomes ``band_dim`` (at the band dimension's
        place) with ``band_coord`` as its coordinate, or keeps the input's
        band dimension and coordinates when ``band_dim`` is None."""
        if self._data_array is None:
            return result
        import xarray
        source = self._data_array
        dims = list(self._spatial)
        if result.ndim == 3:
            dims.append(band_dim or self._band_dim)
        coords = {name: coord for name, coord in source.coords.items()
                  if band_dim is None or self._band_dim not in coord.dims}
        if band_dim is not None and band_coord is not None:
            coords[band_dim] = band_coord
        wrapped = xarray.DataArray(result, dims=dims, coords=coords, attrs=dict(source.attrs))
        order = [band_dim if (d == self._band_dim and band_dim) else d for d in source.dims]
        return wrapped.transpose(*order)


def endmember_matrix(endmembers, names):
    """The (bands, p) float64 Fortran-ordered endmember matrix and the
    endmember names (from ``names``, or an xarray input's coordinate)."""
    if _is_data_array(endmembers):
        others = [d for d in endmembers.dims if d != BAND]
        if BAND not in endmembers.dims or len(others) != 1:
            raise ValueError(f"endmembers as a DataArray needs dimensions ('{BAND}', <endmember "
                             f"dimension>); its dimensions are {endmembers.dims}")
        if names is None and others[0] in endmembers.coords:
            names = [str(n) for n in endmembers.coords[others[0]].values]
        endmembers = endmembers.transpose(BAND, others[0]).values
    matrix = np.asarray(_arguments.unmasked(endmembers, "endmembers"))
    if matrix.ndim != 2 or matrix.dtype.kind not in "fiub":
        raise ValueError(f"endmembers must be a numeric (bands, p) matrix; its shape is "
                         f"{matrix.shape}, dtype {matrix.dtype}")
    bands, count = matrix.shape
    if count == 0 or bands < count:
        raise ValueError(f"endmembers must have at least as many bands (rows) as endmembers "
                         f"(columns), and one or more endmembers; its shape is {matrix.shape}")
    if not np.isfinite(matrix).all():
        raise ValueError("endmembers holds non-finite values")
    if names is not None:
        names = [str(n) for n in names]
        if len(names) != count:
            raise ValueError(f"names has {len(names)} entries for {count} endmembers")
    return np.asfortranarray(matrix, dtype=np.float64), names
