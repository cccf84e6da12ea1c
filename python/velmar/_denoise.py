"""velmar.cubeclean: denoising a hyperspectral cube."""

import numpy as np

from . import _arguments, _core
from ._modules import module

# The parameter table the fronts share (names, defaults, limits, units).
_PARAMETERS = _core.cubeclean_parameters()


def _table():
    lines = ["    ==============  =======  =======  =================  ======================",
             "    keyword         default  minimum  unit               meaning",
             "    ==============  =======  =======  =================  ======================"]
    for row in _PARAMETERS:
        lines.append(f"    {row['name']:<14}  {row['default']:<7g}  {row['minimum']:<7g}  "
                     f"{row['unit'] or '-':<17}  {row['meaning']}")
    lines.append(lines[0])
    return "\n".join(lines)


def completed_settings(given, bands):
    """Every cubeclean setting for a cube of ``bands`` bands: those in
    ``given`` (keyword: value; None or missing: not given) checked, the
    others the shared table's defaults, with the rank schedule fitted to the
    bands when neither iterations nor subspace_rank is given."""
    settings = _core.cubeclean_defaults()
    if given.get("iterations") is None and given.get("subspace_rank") is None:
        # The schedule is fitted on the defaults alone: the caller's values
        # go to the module as given, whatever their size.
        fitted = _core.fit_rank_schedule(settings, bands)
        settings["iterations"] = fitted["iterations"]
        settings["subspace_rank"] = fitted["subspace_rank"]
    for row in _PARAMETERS:
        value = given.get(row["name"])
        if value is not None:
            settings[row["name"]] = _arguments.number(
                value, row["name"], minimum=row["minimum"], integral=row["integral"])
    return settings


def cubeclean(cube, sigma, *, patch_size=None, search_radius=None, grid_step=None,
              iterations=None, subspace_rank=None, group_size=None, weight=None,
              noise_scale=None):
    given = dict(patch_size=patch_size, search_radius=search_radius, grid_step=grid_step,
                 iterations=iterations, subspace_rank=subspace_rank, group_size=group_size,
                 weight=weight, noise_scale=noise_scale)
    cube = _arguments.array(cube, "cube", ndims=(2, 3), dtypes=(np.float64, np.float32))
    if cube.size == 0:
        raise ValueError(f"cube is empty (shape {cube.shape})")
    sigma = _arguments.number(sigma, "sigma", minimum=0)
    s = completed_settings(given, cube.shape[2] if cube.ndim == 3 else 1)
    result = module("cubeclean").call(
        (cube, s["patch_size"], s["search_radius"], s["grid_step"], s["iterations"],
         s["subspace_rank"], s["group_size"], sigma, s["weight"], s["noise_scale"]), 1,
        ("cube", "patch_size", "search_radius", "grid_step", "iterations", "subspace_rank",
         "group_size", "sigma", "weight", "noise_scale"))
    # A cube of one band comes back M x N from the host: give it its shape.
    return result.reshape(cube.shape, order="F")


cubeclean.__doc__ = f"""Denoises a hyperspectral cube (NGmeet: spectral subspace, non-local
    low-rank patch groups), on every core (see set_num_threads).

    cube: numpy array (rows, cols, bands) or (rows, cols), float64 or
        float32 (kept; other numeric classes become float64).  Values must be
        finite.  The result has the cube's shape and class.
    sigma: the noise's standard deviation, in the cube's units (>= 0).
    Keywords (None: the default below), from the table the fronts share:

{_table()}

    The subspace rank grows to subspace_rank + (iterations-1)*iterations in
    the last iteration and must stay within the bands; when neither
    iterations nor subspace_rank is given, both are lowered as far as a cube
    with few bands needs (iterations first).  group_size must fit the
    search window: (min(search_radius, rows-patch_size)+1) *
    (min(search_radius, cols-patch_size)+1) patches, plus 10.  Limits the
    module checks (it raises ModuleError "cubeclean:<reason>") include these.

    Copies:
        cube Fortran-ordered (rows, cols, bands), float64 or float32,
            aligned, native byte order ........ lent, no copy
        cube in any other order, a strided or negative-stride view,
            or another class .................... one copy (cast to float64)
        result .............................. the module's buffer, no copy
            (Fortran order)

    Example::

        >>> noisy = np.asfortranarray(clean + 0.05 * rng.standard_normal(clean.shape))
        >>> denoised = velmar.cubeclean(noisy, 0.05, iterations=2)
    """

__all__ = ["cubeclean"]
