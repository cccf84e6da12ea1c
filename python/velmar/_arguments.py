"""Checks of the typed functions' arguments, made before any work.

Each raises TypeError (wrong kind of value) or ValueError (wrong shape or
value) with a message that names the argument.
"""

import math
import numbers
import operator

import numpy as np

_NUMERIC_KINDS = "fiub"


def array(value, name, *, ndims, dtypes=(np.float64,), orders=None):
    """``value`` as a numpy array of ``ndims`` dimensions (an int or a tuple).

    Arrays of a class in ``dtypes`` come back as they are (the call lends or
    copies them); other numeric or boolean arrays are converted to dtypes[0]
    in the layout the module reads, which is their one copy: Fortran order,
    or ``orders[ndim]`` ("C" or "F") where given.  Lists and tuples are read
    in Fortran order.
    """
    if isinstance(value, np.ndarray):
        result = unmasked(value, name)
    elif isinstance(value, (list, tuple)):
        try:
            result = np.asarray(value, order="F")  # in the host's layout: lent as it is
        except ValueError as error:
            raise ValueError(f"{name} cannot be read as an array: {error}") from None
    else:
        raise TypeError(f"{name} must be a numpy array; it is {type(value).__name__}")
    kind = result.dtype.kind
    if kind == "c":
        raise TypeError(f"{name} is complex ({result.dtype}); only real arrays are supported")
    if kind not in _NUMERIC_KINDS:
        raise TypeError(f"{name} must be a numeric array; its dtype is {result.dtype}")
    allowed = (ndims,) if isinstance(ndims, int) else ndims
    if result.ndim not in allowed:
        wanted = " or ".join(str(n) for n in allowed)
        raise ValueError(f"{name} must have {wanted} dimensions; its shape is {result.shape}")
    if result.dtype.type not in dtypes:
        order = (orders or {}).get(result.ndim, "F")
        result = np.array(result, dtype=dtypes[0], order=order)
    return result


def unmasked(value, name):
    """A masked array's data, when none of it is masked: a mask would be lost
    on the way to the module, which would read the masked values as data.
    Any other value comes back as it is."""
    if not isinstance(value, np.ma.MaskedArray):
        return value
    if np.ma.is_masked(value):
        raise ValueError(f"{name} has masked values, which the modules would read as data; "
                         f"fill them first ({name}.filled(...))")
    return value.data


def number(value, name, *, minimum=None, integral=False, finite=True):
    """``value`` as a float (an int when ``integral``), checked against the limits."""
    if type(value) is float and not integral and minimum is None and not finite:
        return value  # the common tolerance argument, without the checks below
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number; it is {type(value).__name__}")
    if integral:
        if not isinstance(value, numbers.Integral):
            if not float(value).is_integer():
                raise ValueError(f"{name} must be a whole number; it is {value}")
        result = int(value)
    else:
        try:
            result = float(value)
        except OverflowError:
            raise ValueError(f"{name} is an int too large for a double") from None
        if finite and not math.isfinite(result):
            raise ValueError(f"{name} must be finite; it is {result}")
    if minimum is not None and result < minimum:
        raise ValueError(f"{name} must be at least {minimum:g}; it is {result}")
    return result


def count(value, name):
    """``value`` as an int: Python and numpy ints (not bools, not floats)."""
    try:
        if isinstance(value, (bool, np.bool_)):
            raise TypeError
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int; it is {type(value).__name__}") from None


def path(value, name):
    """``value`` (str or os.PathLike of a str) as a str."""
    import os

    try:
        result = os.fspath(value)
    except TypeError:
        raise TypeError(f"{name} must be a str or path; it is {type(value).__name__}") from None
    if not isinstance(result, str):
        raise TypeError(f"{name} must be a str path; bytes paths are not supported")
    if "\0" in result:
        raise ValueError(f"{name} holds a NUL character, which no file name has: {result!r}")
    return result
