"""TensorFlow checkpoints and SavedModels, read without TensorFlow.

The same code as the velmar-tf command.  CHECKPOINT paths may be an .index
file, a checkpoint prefix, a checkpoint folder with a 'checkpoint' state
file, or a SavedModel folder; SavedModel paths a SavedModel folder or its
saved_model.pb.
"""

import json

from . import _tf

__all__ = ["list_variables", "load_variable", "signatures", "variables"]


def variables(path):
    """Every variable of the checkpoint at `path`, as dicts with the keys
    path, key, dtype ("DT_FLOAT"), shape (TensorFlow's order), shards,
    bytes and partitioned, sorted by path."""
    return json.loads(_tf.list_variables_json(path))["variables"]


def list_variables(path):
    """[(name, shape), ...] for the checkpoint at `path`: each variable's
    object-graph path (its key in a checkpoint without an object graph)
    and its shape as a list."""
    return [(v["path"], v["shape"]) for v in variables(path)]


def load_variable(path, name, raw=False):
    """The variable `name` (a path as list_variables gives it, or a
    checkpoint key) as a numpy array in TensorFlow's shape and C order.
    bfloat16 is widened to float32 unless `raw`, which keeps its bit
    patterns as uint16.  Strings raise TypeError, an unknown name KeyError."""
    return _tf.load_variable(path, name, raw)


def signatures(path):
    """The SavedModel's signatures: {"saved_model": file, "meta_graphs":
    [{"tags": [...], "signatures": [{"key", "method_name", "inputs",
    "outputs"}]}]}, each input/output a dict with key, name, encoding,
    dtype and shape (-1 for an unknown dimension; None for an unknown
    rank)."""
    return json.loads(_tf.signatures_json(path))
