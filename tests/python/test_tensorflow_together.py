"""velmar.tf and graphport.so (through the module loader) in one process, in
either order, and velmar.tf reached from the built and the installed package.

Each order runs in a fresh interpreter: in this one, velmar and graphport.so
are already loaded by other tests.
"""

import os
import subprocess
import sys

import pytest

from conftest import fixture_path

# Both sets of reads, each checking its results against the other's:
# graphport's checkpoint variable is velmar.tf's in reversed dimensions.
GRAPHPORT_READS = """
import json
import numpy as np
values, rank = velmar.checkpoint_variable(MNIST + "/variables/variables.index", 34)
assert rank == 2 and values.shape == (10, 100), (rank, values.shape)
model = json.loads(velmar.saved_model_json(HALF + "/saved_model.pb"))
assert model["meta_graphs"][0]["meta_info_def"]["tags"] == ["serve"]
"""
TF_READS = """
import numpy as np
import velmar.tf
listed = dict(velmar.tf.list_variables(MNIST))
assert listed["layer_with_weights-1/kernel"] == [100, 10], listed
kernel = velmar.tf.load_variable(MNIST, "layer_with_weights-1/kernel")
np.testing.assert_array_equal(kernel, np.load(MNIST + "/kernel1.npy"))
tags = velmar.tf.signatures(HALF)["meta_graphs"][0]["tags"]
assert tags == ["serve"], tags
"""
SAME_VALUES = """
values, rank = velmar.checkpoint_variable(MNIST + "/variables/variables.index", 34)
np.testing.assert_array_equal(values.T, velmar.tf.load_variable(MNIST, "layer_with_weights-1/kernel"))
print("ok")
"""


def run_python(script, pythonpath=None):
    env = dict(os.environ)
    if pythonpath is not None:
        # That package alone: no other module folder either.
        env["PYTHONPATH"] = pythonpath
        env.pop("VELMAR_MODULE_PATH", None)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)


def fixture_setup():
    mnist = fixture_path("tensorflow", "keras_dense_mnist_tf2")
    half = fixture_path("tensorflow", "half_plus_two_tf2")
    return f"import velmar\nMNIST = {mnist!r}\nHALF = {half!r}\n"


@pytest.mark.parametrize("order", [
    pytest.param([GRAPHPORT_READS, TF_READS], id="graphport first"),
    pytest.param([TF_READS, GRAPHPORT_READS], id="velmar.tf first"),
])
def test_graphport_and_velmar_tf_in_one_process(order):
    result = run_python(fixture_setup() + "".join(order) + SAME_VALUES)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


@pytest.mark.parametrize("statement", [
    "import velmar; velmar.tf",
    "import velmar.tf",
    "from velmar import tf",
    "from velmar.tf import list_variables",
])
def test_velmar_tf_is_reachable(statement):
    result = run_python(statement + "\nimport sys; print('velmar.tf' in sys.modules)")
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["True"]


def test_velmar_tf_is_loaded_on_first_use_only():
    script = ("import sys, velmar; print('velmar.tf' in sys.modules)\n"
              "velmar.tf.list_variables; print('velmar.tf' in sys.modules)\n"
              "print(hasattr(velmar, 'no_such_name'))")
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["False", "True", "False"]


def test_installed_package_has_velmar_tf(tmp_path):
    build = os.environ.get("VELMAR_BUILD_DIR")
    cmake = os.environ.get("VELMAR_CMAKE")
    if not build or not cmake:
        pytest.skip("the build folder is not known")
    prefix = tmp_path / "prefix"
    done = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    packages = list(prefix.glob("lib/python3*/dist-packages"))
    assert len(packages) == 1, packages
    result = run_python(fixture_setup() + "assert velmar.__file__.startswith(%r)\n" %
                        str(packages[0]) + GRAPHPORT_READS + TF_READS + SAME_VALUES,
                        pythonpath=str(packages[0]))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]
