"""Velmar's modules on numpy arrays, in process.

Generic call: call(module, *args, nargout=1).  Typed functions with keyword
arguments and argument checks: cubeclean, posfit, sumfit, saved_model_json,
checkpoint_variable, strictpipe, quickpipe.  set_num_threads(n) limits the
threads module calls use.  Module errors raise ModuleError (a RuntimeError)
with .identifier and .message.  The GIL is released while a module runs.
velmar.tf reads TensorFlow checkpoints and SavedModels by variable name
(list_variables, load_variable, signatures); it is imported on first use.
"""

import importlib

from ._denoise import cubeclean
from ._errors import ModuleError
from ._modules import call, module
from ._pipelines import quickpipe, strictpipe
from ._tensorflow import checkpoint_variable, saved_model_json
from ._threads import get_num_threads, set_num_threads
from ._unmix import posfit, sumfit

__all__ = [
    "ModuleError", "call", "module", "cubeclean", "posfit", "sumfit", "saved_model_json",
    "checkpoint_variable", "strictpipe", "quickpipe", "set_num_threads", "get_num_threads",
]


def __getattr__(name):
    # velmar.tf loads the TensorFlow schema, which most callers never need:
    # it is imported when first asked for, as `velmar.tf` or `import velmar.tf`.
    if name == "tf":
        return importlib.import_module(".tf", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
