"""Finding, loading and calling the modules."""

import os

from . import _arguments, _core
from ._errors import ModuleError

_here = os.path.dirname(os.path.abspath(__file__))

# The most results a call can ask for (the host counts them in a C int).
_MOST_RESULTS = 2**31 - 1


def _search_path():
    """VELMAR_MODULE_PATH's folders, then the installed package's modules/,
    then the build tree's modules/ (the package is built in <build>/python/velmar)."""
    folders = [f for f in os.environ.get("VELMAR_MODULE_PATH", "").split(":") if f]
    folders.append(os.path.join(_here, "modules"))
    folders.append(os.path.normpath(os.path.join(_here, "..", "..", "modules")))
    return ":".join(folders)


_core.set_module_path(_search_path())


def module(name):
    """The loaded module ``name`` (loaded on first use and kept).

    ``name`` is looked up in the folders of VELMAR_MODULE_PATH, then beside
    the package; a path (with a '/' or ending in .so) names a file.  Raises
    ModuleError ("Velmar:moduleNotFound", "Velmar:moduleLoadFailed", ...)
    when it cannot be loaded.
    """
    if not isinstance(name, str):
        raise TypeError("module must be a str (a module name or path); "
                        f"it is {type(name).__name__}")
    return _core.module(name)


def call(module_name, *args, nargout=1):
    """Calls a module with velmar-run's conversions and returns its results.

    Arguments: numpy arrays of class float64, float32, int8..int64,
    uint8..uint64 or bool keep their class and shape (numpy's
    (rows, cols, bands) is the host's M x N x B; a 0-d array is 1 x 1, an
    n-vector n x 1; empty arrays pass empty); Python int and float become
    1 x 1 double, bool a 1 x 1 logical, str a character row (UTF-16), lists
    and tuples go through numpy.asarray.  Complex arrays are refused
    (TypeError): the host's arrays are real; pass real and imaginary parts
    separately.  A masked array passes its data when nothing is masked
    (ValueError when something is: the module would read the masked
    values).  Other values raise TypeError naming the argument.

    Copies: an array that is Fortran-contiguous, aligned and in native byte
    order (any 0-d or 1-d contiguous array, any empty array) is lent to the
    module without a copy, read-only; any other array (C order, strided or
    negative-stride views, swapped byte order) is copied once.

    Results: numeric and logical results are numpy arrays of the host's
    shape in Fortran order over the module's own buffer (no copy); character
    results are str.  ``nargout`` results are requested (default 1): 0 or 1
    give the result itself (None when a 0-result call gives none), more a
    tuple.

    Errors: a module error raises ModuleError with ``identifier`` and
    ``message``.  The GIL is released while the module runs, so calls from
    several threads overlap; Ctrl-C is honoured when the call returns.

    Example::

        >>> velmar.call("posfit", np.eye(2), np.array([1.0, -2.0]), 1e-10)
        array([[1.],
               [0.]])
    """
    count = _arguments.count(nargout, "nargout")
    if not 0 <= count <= _MOST_RESULTS:
        raise ValueError(f"nargout must be from 0 to {_MOST_RESULTS}; it is {count}")
    return module(module_name).call(args, count)


__all__ = ["ModuleError", "call", "module"]
