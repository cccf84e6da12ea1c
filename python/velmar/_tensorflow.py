"""velmar.saved_model_json and velmar.checkpoint_variable: TensorFlow files."""

from . import _arguments
from ._modules import module


def saved_model_json(path):
    """The JSON text of a TensorFlow SavedModel file (saved_model.pb).

    path: str or os.PathLike; ASCII characters only.
    Returns the JSON as a str.  An unreadable or invalid file raises
    ModuleError.  No array is copied (the text comes back as one str).

    Example::

        >>> import json
        >>> model = json.loads(velmar.saved_model_json("model/saved_model.pb"))
    """
    path = _arguments.path(path, "path")
    return module("graphport").call(("saved_model", path), 1, ("command", "path"))


def checkpoint_variable(path, node):
    """One variable of a TensorFlow checkpoint and its rank.

    path: the checkpoint's index file (str or os.PathLike, e.g.
        "variables/variables.index"); node: the variable's node number in
        the checkpoint's object graph (a whole number).
    Returns (values, rank): values is a float32 or float64 numpy array with
    TensorFlow's dimensions reversed (TensorFlow's row-major (3, 4, 5) kernel
    comes back as shape (5, 4, 3), Fortran-ordered, so values[k, j, i] is
    TensorFlow's kernel[i, j, k] and values.T is TensorFlow's array);
    vectors and scalars come back 2-D (n, 1) and (1, 1).  rank is
    TensorFlow's number of dimensions, an int.  Files that are not
    checkpoints, missing nodes and other data types raise ModuleError.

    Copies: values is the module's buffer, no copy.

    Example::

        >>> values, rank = velmar.checkpoint_variable("variables/variables.index", 3)
        >>> kernel = values.T      # TensorFlow's layout, a view
    """
    path = _arguments.path(path, "path")
    node = _arguments.number(node, "node", integral=True)
    values, rank = module("graphport").call(("checkpoint", path, node), 2,
                                            ("command", "path", "node"))
    return values, int(rank.item())
