"""velmar.strictpipe and velmar.quickpipe: compiled pipelines over arrays."""

import numpy as np

from . import _arguments
from ._modules import module

_CLASSES = (np.float64, np.float32, np.uint8, np.int16)


def _pipe(name, array_count, arrays, offset, steps):
    if isinstance(arrays, np.ndarray) or not isinstance(arrays, (list, tuple)):
        raise TypeError(f"arrays must be a list or tuple of {array_count} numpy arrays; "
                        f"it is {type(arrays).__name__}")
    if len(arrays) != array_count:
        raise ValueError(f"{name} takes {array_count} arrays; {len(arrays)} were given")
    checked = []
    for k, value in enumerate(arrays):
        label = f"arrays[{k}]"
        if not isinstance(value, np.ndarray):
            raise TypeError(f"{label} must be a numpy array; it is {type(value).__name__}")
        if value.dtype.type not in _CLASSES:
            raise TypeError(f"{label} has dtype {value.dtype}; the pipelines take float64, "
                            "float32, uint8 or int16")
        if checked and (value.dtype.type is not checked[0].dtype.type
                        or value.shape != checked[0].shape):
            raise ValueError(f"{label} is {value.dtype} {value.shape}; every array must match "
                             f"arrays[0] ({checked[0].dtype} {checked[0].shape})")
        if value.ndim not in (2, 3):
            raise ValueError(f"{label} must have 2 or 3 dimensions; its shape is {value.shape}")
        checked.append(value)
    offset = _arguments.number(offset, "offset")
    if not isinstance(steps, (list, tuple)) or len(steps) != 3:
        raise TypeError("steps must be a list or tuple of three numbers")
    steps = [_arguments.number(s, f"steps[{i}]") for i, s in enumerate(steps)]
    arguments = (*checked[:-1], offset, *steps, checked[-1])
    names = tuple(f"arrays[{k}]" for k in range(array_count - 1)) + (
        "offset", "steps[0]", "steps[1]", "steps[2]", f"arrays[{array_count - 1}]")
    result = module(name).call(arguments, 1, names)
    return result.reshape(checked[0].shape, order="F")


_DOC = """Runs the {variant} pipeline of the {name} library over {count} arrays:

        result[i, j(, k)] = sum over m of (m+1) * arrays[m][i, j(, k)]
                            + offset + steps[0]*i + steps[1]*j (+ steps[2]*k)

    {precision}, converted to the arrays' class (integers saturate and
    truncate toward zero).

    arrays: a list of {count} numpy arrays of one class (float64, float32,
        uint8 or int16) and one shape, 2-D or 3-D.
    offset, steps: real numbers (steps: three of them).
    Returns an array of arrays[0]'s class and shape.  A pipeline failure
    raises ModuleError "{name}:pipelineFailed".

    Copies:
        arrays Fortran-ordered, aligned, native byte order .. lent, no copy
        arrays otherwise .................................... one copy each
        result .............................................. the module's
            buffer, no copy

    Example::

        >>> ones = [np.ones((4, 5)) for _ in range({count})]
        >>> velmar.{name}(ones, offset=1.0)[0, 0]     # 1 + 2 + ... + {count}, plus 1
        {example}
    """


def strictpipe(arrays, offset=0.0, steps=(0.0, 0.0, 0.0)):
    return _pipe("strictpipe", 21, arrays, offset, steps)


def quickpipe(arrays, offset=0.0, steps=(0.0, 0.0, 0.0)):
    return _pipe("quickpipe", 19, arrays, offset, steps)


strictpipe.__doc__ = _DOC.format(variant="reference", name="strictpipe", count=21,
                                 precision="Summed in double precision",
                                 example=f"{21 * 22 // 2 + 1:.1f}")
quickpipe.__doc__ = _DOC.format(variant="approximate", name="quickpipe", count=19,
                                precision="Every term converted to single precision and summed "
                                          "in single precision",
                                example=f"{19 * 20 // 2 + 1:.1f}")
