"""velmar.posfit and velmar.sumfit: spectral unmixing."""

import numpy as np

from . import _arguments, _core
from ._modules import module

_POSFIT_NAMES = ("A", "b", "tol")
_SUMFIT_NAMES = ("endmembers", "pixels")
_POSFIT_TOLERANCE = 1e-10


def posfit(A, b, tol=_POSFIT_TOLERANCE):
    # Every call but the common one (float64 arrays of fitting shapes and a
    # float or int tol), which the compiled velmar.posfit below solves itself.
    A = _arguments.array(A, "A", ndims=2)
    b = _arguments.array(b, "b", ndims=(1, 2))
    n = A.shape[0]
    if A.shape[1] != n:
        raise ValueError(f"A must be square (n, n); its shape is {A.shape}")
    if b.shape not in ((n,), (n, 1)):
        raise ValueError(f"b must have shape ({n},) or ({n}, 1) for A of shape {A.shape}; "
                         f"its shape is {b.shape}")
    tol = _arguments.number(tol, "tol", finite=False)
    x = module("posfit").call((A, b, tol), 1, _POSFIT_NAMES)
    return x.reshape(b.shape)


# velmar.posfit: a compiled function (at n = 10 a call takes about a
# microsecond, of which a Python function's own call would be a twentieth)
# that hands every other case to the one above.
posfit = _core.posfit_function(posfit, _POSFIT_TOLERANCE, """posfit(A, b, tol=1e-10)
--

Non-negative least squares in normal-equation form: the x >= 0 that
minimises |E x - y|^2, given A = E.T @ E and b = E.T @ y.

A: (n, n) float64 array (other numeric classes are converted).
b: (n,) or (n, 1) float64 array.
tol: threshold on the dual values (units of b), zero or more; an index
    joins the solution only while its dual value is above tol, and a
    member at or below tol leaves it.  Default 1e-10; a NaN or negative
    tol raises ModuleError "posfit:badTol".
A NaN or an infinity in A or b raises ModuleError "posfit:nonFinite".
Returns x with b's shape, float64.

Copies:
    A Fortran-ordered float64 ........... lent, no copy
    A C-ordered float64 and symmetric bit
        for bit (as E.T @ E is) ......... lent, no copy (its memory is
        the transpose's, the same matrix)
    A otherwise (C-ordered, strided, other class) .... one copy
    b contiguous float64 ................ lent, no copy
    b strided or other class ............ one copy
    result .............................. the module's buffer, no copy

Example::

    >>> E = rng.random((50, 10)); y = E @ np.abs(rng.random(10))
    >>> x = velmar.posfit(E.T @ E, E.T @ y)
""")


def sumfit(endmembers, pixels):
    """Fully constrained abundances (non-negative, summing to one) of the
    endmembers in every pixel, in parallel (see set_num_threads).

    endmembers: (L, p) float64 array, L bands >= p endmembers.
    pixels: (L, N) float64 array of N pixel spectra, or a cube
        (rows, cols, L) in numpy's natural shape.
    Returns the abundances: (p, N) for a pixel matrix, (rows, cols, p) for
    a cube; float64, zero for endmembers removed from a pixel, NaN for
    every endmember of a pixel holding NaN or inf (no-data).  Endmembers
    must be finite (ModuleError "sumfit:nonFiniteEndmembers").

    Copies:
        endmembers Fortran-ordered float64 .. lent, no copy
        endmembers otherwise ................ one copy
        pixels (L, N) Fortran-ordered ....... lent, no copy
        pixels cube C-ordered (rows, cols, L): its memory is already the
            L x (rows*cols) pixel matrix .... lent, no copy
        pixels in any other order, strided, negative-stride or another
            class ........................... one copy
        result .............................. the module's buffer, no copy
            (a cube's abundances are a (rows, cols, p) C-ordered view of it)

    Example::

        >>> cube = rng.random((100, 120, 200))          # rows, cols, bands
        >>> abundances = velmar.sumfit(E, cube)         # (100, 120, p)
    """
    endmembers = _arguments.array(endmembers, "endmembers", ndims=2)
    # A cube's pixel matrix is its C-ordered memory (see below).
    pixels = _arguments.array(pixels, "pixels", ndims=(2, 3), orders={3: "C"})
    bands, count = endmembers.shape
    if bands < count:
        raise ValueError(f"endmembers must have at least as many bands (rows) as endmembers "
                         f"(columns); its shape is {endmembers.shape}")
    if count == 0:
        raise ValueError(f"endmembers is empty (shape {endmembers.shape})")
    pixel_bands = pixels.shape[-1] if pixels.ndim == 3 else pixels.shape[0]
    if pixel_bands != bands:
        where = "last dimension" if pixels.ndim == 3 else "rows"
        raise ValueError(f"pixels has {pixel_bands} bands ({where}) but endmembers has {bands}; "
                         f"pixels' shape is {pixels.shape}")
    call = module("sumfit").call
    if pixels.ndim == 2:
        return call((endmembers, pixels), 1, _SUMFIT_NAMES)
    rows, cols, _ = pixels.shape
    # (bands, cols, rows) in Fortran order is the pixel matrix with pixels in
    # C order: a view, Fortran-contiguous when the cube is C-contiguous.
    matrix = pixels.transpose(2, 1, 0)
    abundances = call((endmembers, matrix), 1, _SUMFIT_NAMES)
    return abundances.T.reshape(rows, cols, count)
