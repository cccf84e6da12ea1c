"""velmar.tf and the velmar-tf command on the shared fixtures, and velmar.tf
in one process with graphport.so loaded through the host loader.

The build passes its folders through the environment (see CMakeLists.txt).
velmar.tf is imported from a package folder made for the test, holding the
built add-on files and an empty __init__.py.
"""

import atexit
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

PACKAGE_DIR = os.environ["VELMAR_TF_PACKAGE_DIR"]
PROBE_DIR = os.environ["VELMAR_TF_PROBE_DIR"]
GRAPHPORT = os.path.join(os.environ["VELMAR_MODULE_DIR"], "graphport.so")
TOOL = os.environ["VELMAR_TF_TOOL"]
FIXTURES = os.path.join(os.environ["VELMAR_FIXTURES_DIR"], "tensorflow")

needs_fixtures = pytest.mark.skipif(not os.path.isdir(FIXTURES), reason="no TensorFlow fixtures")


def _package_root():
    root = tempfile.mkdtemp(prefix="velmar-tf-test-")
    atexit.register(shutil.rmtree, root, ignore_errors=True)
    package = os.path.join(root, "velmar")
    os.mkdir(package)
    open(os.path.join(package, "__init__.py"), "w").close()
    for name in os.listdir(PACKAGE_DIR):
        if name == "tf.py" or name.startswith("_tf."):
            os.symlink(os.path.join(PACKAGE_DIR, name), os.path.join(package, name))
    return root


PACKAGE_ROOT = _package_root()
sys.path.insert(0, PACKAGE_ROOT)
sys.path.insert(0, PROBE_DIR)

import velmar.tf as tf  # noqa: E402


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


def run_tool(*args, check=True):
    result = subprocess.run([TOOL, *args], capture_output=True)
    if check:
        assert result.returncode == 0, result.stderr.decode()
    return result


@needs_fixtures
def test_list_variables_gives_paths_and_shapes():
    listed = dict(tf.list_variables(fixture("keras_dense_mnist_tf2")))
    assert listed["layer_with_weights-0/kernel"] == [784, 100]
    assert listed["layer_with_weights-1/bias"] == [10]
    assert len(listed) == 8
    tf1 = tf.variables(fixture("estimator_sharded_ckpt_tf1"))
    step = next(v for v in tf1 if v["path"] == "global_step")
    assert step == {"path": "global_step", "key": "global_step", "dtype": "DT_INT64", "shape": [],
                    "shards": [0], "bytes": 8, "partitioned": False}


@needs_fixtures
@pytest.mark.parametrize("name,reference", [("layer_with_weights-0/bias", "bias0.npy"),
                                            ("layer_with_weights-1/kernel", "kernel1.npy")])
def test_load_variable_matches_the_reference_arrays(name, reference):
    loaded = tf.load_variable(fixture("keras_dense_mnist_tf2"), name)
    expected = np.load(fixture("keras_dense_mnist_tf2", reference))
    assert loaded.dtype == np.float32 and loaded.flags.c_contiguous
    np.testing.assert_array_equal(loaded, expected)


@needs_fixtures
@pytest.mark.parametrize("path,name,dtype,value", [
    ("int64_multiply_tf2", "v1", np.int64, 3),
    ("multi_output_tf2", "two", np.int32, 2),
    ("multi_output_tf2", "v/.ATTRIBUTES/VARIABLE_VALUE", np.float32, 3),
    ("estimator_sharded_ckpt_tf1/model.ckpt-10000", "global_step", np.int64, 10000),
])
def test_load_variable_keeps_the_type(path, name, dtype, value):
    loaded = tf.load_variable(fixture(path), name)
    assert loaded.dtype == dtype and loaded.shape == () and loaded == value


@needs_fixtures
def test_errors_name_their_identifier():
    with pytest.raises(KeyError, match="velmar_tf:NoSuchVariable"):
        tf.load_variable(fixture("counter_tf1"), "absent")
    with pytest.raises(FileNotFoundError, match="velmar_tf:NotFound"):
        tf.list_variables(fixture("no_such_model"))
    with pytest.raises(ValueError, match="velmar_tf:BadSavedModel"):
        tf.signatures(fixture("counter_tf1", "variables", "variables.index"))


@needs_fixtures
def test_signatures_list_tags_and_tensors():
    model = tf.signatures(fixture("half_plus_two_tf2"))
    (graph,) = model["meta_graphs"]
    assert graph["tags"] == ["serve"]
    keys = [s["key"] for s in graph["signatures"]]
    assert keys == sorted(["serving_default", "regress_x_to_y", "regress_x_to_y2",
                           "regress_x2_to_y3", "classify_x_to_y", "classify_x2_to_y3",
                           "__saved_model_init_op"])


@needs_fixtures
def test_velmar_tf_and_graphport_share_a_process():
    import _tf_host_probe
    model = fixture("half_plus_two_tf2", "saved_model.pb")
    before = tf.list_variables(fixture("half_plus_two_tf2"))
    text = _tf_host_probe.saved_model_json(GRAPHPORT, model)
    assert json.loads(text)["meta_graphs"][0]["meta_info_def"]["tags"] == ["serve"]
    assert tf.list_variables(fixture("half_plus_two_tf2")) == before
    assert tf.signatures(model)["meta_graphs"][0]["tags"] == ["serve"]
    assert run_tool("json", model).stdout.decode().strip() == text


@needs_fixtures
def test_graphport_first_then_velmar_tf():
    script = (
        "import sys; sys.path[:0] = [%r, %r]\n"
        "import _tf_host_probe\n"
        "_tf_host_probe.saved_model_json(%r, %r)\n"
        "import velmar.tf as tf\n"
        "print(len(tf.list_variables(%r)), len(tf.signatures(%r)['meta_graphs']))\n"
    ) % (PROBE_DIR, PACKAGE_ROOT, GRAPHPORT, fixture("counter_tf1", "saved_model.pb"),
         fixture("counter_tf1"), fixture("counter_tf1"))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True)
    assert result.returncode == 0, result.stderr.decode()
    assert result.stdout.decode().split() == ["1", "1"]


# ------------------------------------------------------------ the command

def test_usage_errors_exit_with_2():
    for args in [(), ("ls",), ("frobnicate", "x"), ("ls", "x", "--indent", "2"),
                 ("json", "x", "--indent", "many"), ("get", "x", "y", "-o", "")]:
        result = run_tool(*args, check=False)
        assert result.returncode == 2, args
    assert b"velmar_tf:Usage" in run_tool("ls", check=False).stderr


@needs_fixtures
def test_ls_json_is_what_python_lists():
    listed = json.loads(run_tool("ls", fixture("keras_adam_slots_tf2"), "--json").stdout)
    assert listed["object_graph"] is True
    assert listed["variables"] == tf.variables(fixture("keras_adam_slots_tf2"))
    table = run_tool("ls", fixture("keras_adam_slots_tf2")).stdout.decode().splitlines()
    assert table[0].split() == ["PATH", "KEY", "DTYPE", "SHAPE", "SHARD", "BYTES"]
    assert len(table) == 1 + len(listed["variables"])


@needs_fixtures
def test_get_writes_npy(tmp_path):
    out = tmp_path / "kernel.npy"
    run_tool("get", fixture("keras_dense_mnist_tf2"), "layer_with_weights-1/kernel", "-o", str(out))
    np.testing.assert_array_equal(np.load(out), np.load(fixture("keras_dense_mnist_tf2", "kernel1.npy")))
    missing = run_tool("get", fixture("keras_dense_mnist_tf2"), "nope", "-o", str(tmp_path / "x.npy"),
                       check=False)
    assert missing.returncode == 1 and b"velmar_tf:NoSuchVariable" in missing.stderr
    assert not (tmp_path / "x.npy").exists()


@needs_fixtures
def test_export_writes_every_numeric_variable(tmp_path):
    out = tmp_path / "all.npz"
    run_tool("export", fixture("keras_adam_slots_tf2"), str(out))
    with np.load(out) as archive:
        names = sorted(archive.files)
        assert names == sorted(v["path"] for v in tf.variables(fixture("keras_adam_slots_tf2")))
        for name in names:
            np.testing.assert_array_equal(archive[name],
                                          tf.load_variable(fixture("keras_adam_slots_tf2"), name))
    run_tool("export", fixture("keras_adam_slots_tf2"), str(out), "--exclude", r"\.OPTIMIZER_SLOT/")
    with np.load(out) as archive:
        assert len(archive.files) == len(names) - 12
        assert not any("OPTIMIZER_SLOT" in name for name in archive.files)
    bad = run_tool("export", fixture("counter_tf1"), str(out), "--exclude", "(", check=False)
    assert bad.returncode == 2 and b"not a regular expression" in bad.stderr


@needs_fixtures
def test_standard_output_takes_an_archive_only_when_it_is_a_file(tmp_path):
    model = fixture("multi_output_tf2")
    out = tmp_path / "stdout.npz"
    with open(out, "wb") as stdout:
        written = subprocess.run([TOOL, "export", model, "-"], stdout=stdout, stderr=subprocess.PIPE)
    assert written.returncode == 0, written.stderr.decode()
    with np.load(out) as archive:
        assert sorted(archive.files) == ["two", "v"]
    # An archive's entry headers are rewritten once their data is written,
    # which a pipe cannot take: refused before any byte goes down it.
    piped = run_tool("export", model, "-", check=False)
    assert piped.returncode == 1 and b"velmar_tf:WriteFailed" in piped.stderr
    assert piped.stdout == b""
    assert np.load(io.BytesIO(run_tool("get", model, "v", "-o", "-").stdout)) == 3


@needs_fixtures
def test_json_indent_and_signatures_json(tmp_path):
    model = fixture("multi_output_tf2")
    compact = run_tool("json", model).stdout
    indented = run_tool("json", model, "--indent", "3").stdout
    assert json.loads(compact) == json.loads(indented)
    assert b'\n   "meta_graphs": [' in indented
    printed = json.loads(run_tool("signatures", model, "--json").stdout)
    assert printed == tf.signatures(model)


@needs_fixtures
@pytest.mark.parametrize("damage", ["overwritten", "swapped"])
def test_a_damaged_checkpoint_is_refused_by_every_front(tmp_path, damage):
    model = tmp_path / "model"
    shutil.copytree(fixture("half_plus_two_tf2"), model)
    shard = model / "variables" / "variables.data-00000-of-00001"
    if damage == "overwritten":
        # The first 4 bytes of the shard hold variable a (0.5).
        with open(shard, "r+b") as f:
            f.write(bytes([0x12, 0x34, 0x56, 0x78]))
    else:
        # Plausible values in the wrong places: a (0.5) and b (2.0) swapped.
        data = bytearray(shard.read_bytes())
        data[0:4], data[4:8] = data[4:8], data[0:4]
        shard.write_bytes(bytes(data))
    variable = "a"
    for command in (["get", str(model), variable, "-o", str(tmp_path / "a.npy")],
                    ["export", str(model), str(tmp_path / "all.npz")]):
        result = run_tool(*command, check=False)
        assert result.returncode == 1, result.stderr.decode()
        assert b"velmar_tf:BadCheckpoint" in result.stderr
        assert b"Checksum mismatch in entry" in result.stderr
    assert not (tmp_path / "a.npy").exists() and not (tmp_path / "all.npz").exists()
    with pytest.raises(Exception, match="velmar_tf:BadCheckpoint: Checksum mismatch"):
        tf.load_variable(str(model), variable)


DAEMON_AT_EXIT = """
import sys, threading, time
sys.path.insert(0, {root!r})
import velmar.tf as tf
def loop():
    while True:
        try:
            tf.{call}
        except (FileNotFoundError, ValueError):
            pass
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("done", flush=True)
"""


@pytest.mark.parametrize("call, reads_fixture", [
    ("variables({missing!r})", False),
    ("load_variable({variables!r}, 'a')", True),
], ids=["refused", "read"])
def test_daemon_threads_calling_at_exit_let_the_process_end_cleanly(tmp_path, call, reads_fixture):
    # The interpreter exits while a daemon thread is inside (or between)
    # calls that release the GIL: the process ends with the main thread's
    # status.
    if reads_fixture and not os.path.isdir(FIXTURES):
        pytest.skip("no TensorFlow fixtures")
    variables = fixture("half_plus_two_tf2", "variables", "variables")
    script = DAEMON_AT_EXIT.format(root=PACKAGE_ROOT, call=call.format(
        missing=str(tmp_path / "missing"), variables=variables))
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=60)
        assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
