"""The typed functions against the same calls through velmar-run, their
copy tables and their argument checks."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import velmar
from velmar import _core
from conftest import assert_bitwise, fixture_path, owned_by_host

rng = np.random.default_rng(7)


def nnls_problem(n, rows=None):
    E = rng.random((rows or 2 * n, n))
    y = E @ np.where(rng.random(n) < 0.5, 0.0, rng.random(n)) + 0.01 * rng.standard_normal(len(E))
    return E.T @ E, E.T @ y


@pytest.mark.parametrize("n", [1, 3, 10, 40])
@pytest.mark.parametrize("order", ["C", "F"])
def test_posfit_matches_velmar_run(velmar_run, n, order):
    A, b = nnls_problem(n)
    A = np.array(A, order=order)
    x = velmar.posfit(A, b, tol=1e-12)
    assert x.shape == (n,)
    assert_bitwise(x, velmar_run("posfit", A, b, 1e-12).reshape(n))
    assert np.all(x >= 0)
    assert velmar.posfit(A, b.reshape(n, 1), tol=1e-12).shape == (n, 1)


def test_posfit_default_tol_and_other_classes():
    A, b = nnls_problem(4)
    np.testing.assert_array_equal(velmar.posfit(A, b), velmar.posfit(A, b, 1e-10))
    x32 = velmar.posfit(A.astype(np.float32), b.astype(np.float32))
    expected = velmar.posfit(A.astype(np.float32).astype(np.float64),
                             b.astype(np.float32).astype(np.float64))
    assert x32.dtype == np.float64
    np.testing.assert_array_equal(x32, expected)


# velmar.posfit is a compiled function that reads its arguments itself:
# every way Python allows of passing them gives the same result.
A4, b4 = nnls_problem(4)
POSFIT_CALL_FORMS = [
    ("positional", lambda f: f(A4, b4, 1e-10)),
    ("default tol", lambda f: f(A4, b4)),
    ("tol by keyword", lambda f: f(A4, b4, tol=1e-10)),
    ("all by keyword, reordered", lambda f: f(tol=1e-10, b=b4, A=A4)),
    ("b by keyword", lambda f: f(A4, b=b4)),
    ("int tol", lambda f: f(A4, b4, 0)),
    ("numpy float tol (general path)", lambda f: f(A4, b4, np.float64(1e-10))),
]


@pytest.mark.parametrize("form,call", POSFIT_CALL_FORMS, ids=[c[0] for c in POSFIT_CALL_FORMS])
def test_posfit_argument_forms(velmar_run, form, call):
    tol = 0.0 if form == "int tol" else 1e-10
    assert_bitwise(call(velmar.posfit), velmar_run("posfit", A4, b4, tol).reshape(4))


@pytest.mark.parametrize("call,words", [
    (lambda: velmar.posfit(A4), "missing 1 required positional argument: 'b'"),
    (lambda: velmar.posfit(A4, b4, 1e-10, 1), "takes from 2 to 3 positional arguments"),
    (lambda: velmar.posfit(A4, b4, tolerance=1e-10), "unexpected keyword argument 'tolerance'"),
    (lambda: velmar.posfit(A4, b4, A=A4), "multiple values for argument 'A'"),
])
def test_posfit_argument_form_errors(call, words):
    with pytest.raises(TypeError, match=words):
        call()


def test_posfit_signature_and_docstring():
    import inspect
    assert str(inspect.signature(velmar.posfit)) == "(A, b, tol=1e-10)"
    assert velmar.posfit.__doc__.startswith("Non-negative least squares")
    assert velmar.posfit.__module__ == "velmar"


def unmixing_scene(rows, cols, bands, count):
    E = rng.random((bands, count))
    abundances = rng.dirichlet(np.ones(count), size=rows * cols)
    cube = (abundances @ E.T).reshape(rows, cols, bands) + 0.001 * rng.standard_normal(
        (rows, cols, bands))
    return E, cube


@pytest.mark.parametrize("layout", ["C", "F", "strided", "reversed"])
def test_sumfit_cube_matches_velmar_run_on_the_pixel_matrix(velmar_run, layout):
    E, cube = unmixing_scene(6, 7, 12, 3)
    matrix = np.asfortranarray(cube.reshape(-1, 12).T)  # bands x pixels, pixels in C order
    expected = velmar_run("sumfit", E, matrix)
    given = {"C": cube, "F": np.asfortranarray(cube),
             "strided": np.repeat(cube, 2, axis=1)[:, ::2],
             "reversed": cube[::-1, ::-1][::-1, ::-1]}[layout]
    abundances = velmar.sumfit(E, given)
    assert abundances.shape == (6, 7, 3)
    assert_bitwise(abundances.reshape(-1, 3).T, expected)
    assert_bitwise(velmar.sumfit(E, matrix), expected)


def test_sumfit_abundances_sum_to_one():
    E, cube = unmixing_scene(5, 5, 20, 4)
    abundances = velmar.sumfit(E, cube)
    np.testing.assert_allclose(abundances.sum(axis=2), 1.0, atol=1e-12)
    assert np.all(abundances >= 0)


def cubeclean_cube(rows, cols, bands, dtype=np.float64):
    x = np.linspace(0, 1, rows)[:, None, None]
    y = np.linspace(0, 1, cols)[None, :, None]
    z = np.linspace(0, 1, bands)[None, None, :]
    clean = 0.5 + 0.3 * np.sin(3 * x + 2 * y) * np.cos(2 * z)
    return np.asfortranarray(clean + 0.05 * rng.standard_normal(clean.shape)).astype(dtype)


SMALL = dict(patch_size=3, search_radius=4, grid_step=2, iterations=2, subspace_rank=2,
             group_size=20)


def module_arguments(settings, sigma):
    s = settings
    return [s["patch_size"], s["search_radius"], s["grid_step"], s["iterations"],
            s["subspace_rank"], s["group_size"], sigma, s["weight"], s["noise_scale"]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_cubeclean_matches_velmar_run(velmar_run, dtype):
    cube = cubeclean_cube(16, 18, 10, dtype)
    settings = {**_core.cubeclean_defaults(), **SMALL}
    expected = velmar_run("cubeclean", cube, *module_arguments(settings, 0.05))
    denoised = velmar.cubeclean(cube, 0.05, **SMALL)
    assert_bitwise(denoised, expected)
    # Another order gives the same bits.
    assert_bitwise(velmar.cubeclean(np.ascontiguousarray(cube), 0.05, **SMALL), expected)


def test_cubeclean_defaults_come_from_the_shared_table(velmar_run):
    cube = cubeclean_cube(24, 24, 31)
    defaults = _core.cubeclean_defaults()
    expected = velmar_run("cubeclean", cube, *module_arguments(defaults, 0.05))
    assert_bitwise(velmar.cubeclean(cube, 0.05), expected)
    for row in _core.cubeclean_parameters():
        assert f"{row['name']:<14}  {row['default']:<7g}" in velmar.cubeclean.__doc__


def test_cubeclean_fits_the_rank_schedule_to_few_bands(velmar_run):
    cube = cubeclean_cube(20, 20, 5)
    fitted = _core.fit_rank_schedule(_core.cubeclean_defaults(), 5)
    assert (fitted["iterations"], fitted["subspace_rank"]) != (
        _core.cubeclean_defaults()["iterations"], _core.cubeclean_defaults()["subspace_rank"])
    expected = velmar_run("cubeclean", cube, *module_arguments(fitted, 0.05))
    assert_bitwise(velmar.cubeclean(cube, 0.05), expected)
    # A schedule the caller chose is used as given: the module refuses it.
    with pytest.raises(velmar.ModuleError, match="subspace rank grows"):
        velmar.cubeclean(cube, 0.05, iterations=3)


def test_cubeclean_keeps_the_shape_of_one_band():
    cube = cubeclean_cube(20, 20, 1)
    denoised = velmar.cubeclean(cube, 0.05, patch_size=3, search_radius=4, grid_step=2,
                                group_size=20)
    assert denoised.shape == (20, 20, 1)
    assert velmar.cubeclean(cube[:, :, 0], 0.05, patch_size=3, search_radius=4, grid_step=2,
                            group_size=20).shape == (20, 20)


def test_saved_model_json_matches_velmar_run(velmar_run):
    path = fixture_path("tensorflow", "half_plus_two_tf2", "saved_model.pb")
    text = velmar.saved_model_json(path)
    assert text == velmar_run("graphport", "saved_model", path, text_results=(0,))
    assert isinstance(json.loads(text), dict)


def test_checkpoint_variable_reverses_tensorflow_dimensions(velmar_run):
    folder = fixture_path("tensorflow", "keras_dense_mnist_tf2")
    index = folder + "/variables/variables.index"
    kernel = np.load(folder + "/kernel1.npy")  # TensorFlow's [100, 10]
    values, rank = velmar.checkpoint_variable(index, 34)
    assert rank == 2 and isinstance(rank, int)
    assert values.shape == (10, 100) and values.dtype == np.float32
    np.testing.assert_array_equal(values.T, kernel)
    assert owned_by_host(values)
    expected_values, expected_rank = velmar_run("graphport", "checkpoint", index, 34, nargout=2)
    assert_bitwise(values, expected_values)
    assert expected_rank[0, 0] == rank
    bias, bias_rank = velmar.checkpoint_variable(index, 27)
    assert bias.shape == (100, 1) and bias_rank == 1


@pytest.mark.parametrize("name,count", [("strictpipe", 21), ("quickpipe", 19)])
@pytest.mark.parametrize("dtype,shape", [(np.float64, (4, 5)), (np.uint8, (3, 4, 2)),
                                         (np.int16, (6, 2)), (np.float32, (2, 3, 4))])
def test_pipelines_match_velmar_run(velmar_run, name, count, dtype, shape):
    arrays = [np.array(rng.integers(0, 5, shape), dtype=dtype, order="CF"[k % 2])
              for k in range(count)]
    result = getattr(velmar, name)(arrays, offset=1.0, steps=(0.5, 2.0, 3.0))
    expected = velmar_run(name, *arrays[:-1], 1.0, 0.5, 2.0, 3.0, arrays[-1])
    assert_bitwise(result, expected.reshape(shape, order="F"))
    if dtype == np.float64:
        weights = np.arange(1, count + 1).reshape(-1, 1, 1)
        i, j = np.indices(shape)
        np.testing.assert_array_equal(result, (weights * np.array(arrays)).sum(0) + 1 + 0.5 * i
                                      + 2 * j)


# (call, exception, words the message must hold)
A3, b3 = nnls_problem(3)
E3, cube3 = unmixing_scene(3, 3, 6, 2)
BAD_CALLS = [
    ("posfit A None", lambda: velmar.posfit(None, b3), TypeError, "A must be a numpy array"),
    ("posfit A str", lambda: velmar.posfit("A", b3), TypeError, "A must be a numpy array"),
    ("posfit A complex", lambda: velmar.posfit(A3 + 0j, b3), TypeError, "A is complex"),
    ("posfit A object", lambda: velmar.posfit(A3.astype(object), b3), TypeError,
     "A must be a numeric array"),
    ("posfit A not square", lambda: velmar.posfit(A3[:2], b3), ValueError, "A must be square"),
    ("posfit A 3-D", lambda: velmar.posfit(A3[None], b3), ValueError, "A must have 2"),
    ("posfit b short", lambda: velmar.posfit(A3, b3[:2]), ValueError, "b must have shape (3,)"),
    ("posfit tol str", lambda: velmar.posfit(A3, b3, "1e-9"), TypeError, "tol must be a real"),
    ("posfit tol array", lambda: velmar.posfit(A3, b3, np.ones(2)), TypeError, "tol"),
    ("sumfit pixels None", lambda: velmar.sumfit(E3, None), TypeError, "pixels must be"),
    ("sumfit bands differ", lambda: velmar.sumfit(E3, cube3[:, :, :5]), ValueError,
     "pixels has 5 bands"),
    ("sumfit wide endmembers", lambda: velmar.sumfit(E3.T, cube3), ValueError,
     "at least as many bands"),
    ("sumfit pixels 4-D", lambda: velmar.sumfit(E3, cube3[None]), ValueError,
     "pixels must have 2 or 3"),
    ("cubeclean cube str", lambda: velmar.cubeclean("cube", 0.1), TypeError, "cube must be"),
    ("cubeclean empty", lambda: velmar.cubeclean(np.zeros((0, 3, 3)), 0.1), ValueError,
     "cube is empty"),
    ("cubeclean sigma None", lambda: velmar.cubeclean(cube3, None), TypeError, "sigma"),
    ("cubeclean sigma negative", lambda: velmar.cubeclean(cube3, -1), ValueError, "sigma"),
    ("cubeclean sigma nan", lambda: velmar.cubeclean(cube3, float("nan")), ValueError,
     "sigma must be finite"),
    ("cubeclean patch 0", lambda: velmar.cubeclean(cube3, 0.1, patch_size=0), ValueError,
     "patch_size must be at least 1"),
    ("cubeclean patch 2.5", lambda: velmar.cubeclean(cube3, 0.1, patch_size=2.5), ValueError,
     "patch_size must be a whole number"),
    ("cubeclean group small", lambda: velmar.cubeclean(cube3, 0.1, group_size=5), ValueError,
     "group_size must be at least 11"),
    ("cubeclean weight str", lambda: velmar.cubeclean(cube3, 0.1, weight="1"), TypeError,
     "weight must be a real"),
    ("cubeclean unknown keyword", lambda: velmar.cubeclean(cube3, 0.1, patch=3), TypeError,
     "patch"),
    ("checkpoint path None", lambda: velmar.checkpoint_variable(None, 1), TypeError,
     "path must be"),
    ("checkpoint node str", lambda: velmar.checkpoint_variable("x.index", "3"), TypeError,
     "node must be"),
    ("saved_model bytes path", lambda: velmar.saved_model_json(b"x.pb"), TypeError, "bytes"),
    ("strictpipe not a list", lambda: velmar.strictpipe(np.zeros((2, 2))), TypeError,
     "arrays must be a list"),
    ("strictpipe too few", lambda: velmar.strictpipe([np.zeros((2, 2))] * 3), ValueError,
     "takes 21 arrays"),
    ("quickpipe mixed classes",
     lambda: velmar.quickpipe([np.zeros((2, 2))] * 18 + [np.zeros((2, 2), np.float32)]),
     ValueError, "arrays[18]"),
    ("quickpipe int32", lambda: velmar.quickpipe([np.zeros((2, 2), np.int32)] * 19), TypeError,
     "int32"),
    ("posfit tol int beyond float", lambda: velmar.posfit(A3, b3, 10**400), ValueError,
     "tol is an int too large"),
    ("cubeclean sigma int beyond float", lambda: velmar.cubeclean(cube3, 10**400), ValueError,
     "sigma is an int too large"),
    ("checkpoint path with NUL",
     lambda: velmar.checkpoint_variable("variables.index\0.bak", 1), ValueError,
     "path holds a NUL character"),
    ("saved_model path with NUL", lambda: velmar.saved_model_json("saved_model.pb\0x"),
     ValueError, "path holds a NUL character"),
    # A masked array's mask would be lost in the module's copy of its data.
    ("posfit A masked", lambda: velmar.posfit(np.ma.masked_array(A3, mask=np.eye(3)), b3),
     ValueError, "A has masked values"),
    ("posfit b masked", lambda: velmar.posfit(A3, np.ma.masked_greater(b3, b3.min())),
     ValueError, "b has masked values"),
    ("sumfit pixels masked",
     lambda: velmar.sumfit(E3, np.ma.masked_greater(cube3, 0.5).astype(np.float32)),
     ValueError, "pixels has masked values"),
    ("cubeclean cube masked", lambda: velmar.cubeclean(np.ma.masked_less(cube3, 0.5), 0.1),
     ValueError, "cube has masked values"),
    ("strictpipe masked array",
     lambda: velmar.strictpipe([np.ma.masked_array(np.ones((2, 2)), mask=[[1, 0], [0, 0]])] * 21),
     ValueError, "arrays[0] has masked values"),
]


@pytest.mark.parametrize("case,call,error,words", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_arguments_raise_before_any_work(case, call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_masked_arrays_without_masked_values_pass_their_data():
    np.testing.assert_array_equal(velmar.posfit(np.ma.masked_array(A3), np.ma.masked_array(b3)),
                                  velmar.posfit(A3, b3))
    np.testing.assert_array_equal(velmar.sumfit(E3, np.ma.masked_invalid(cube3)),
                                  velmar.sumfit(E3, cube3))


def outcome(call):
    """A call's result as (class, shape, bytes), or its error as (type, text)."""
    try:
        x = call()
    except Exception as error:
        return type(error), str(error)
    return x.dtype, x.shape, x.tobytes()


# velmar.posfit solves float64 arrays with a float tol itself and hands any
# other call to the package's Python function, which an np.float64 tol
# takes: both give the same bits or the same error.
POSFIT_PATHS = [
    ("plain", A3, b3, 1e-10),
    ("b a column", A3, b3.reshape(3, 1), 0.0),
    ("NaN in A", np.where(np.eye(3) > 0, np.nan, A3), b3, 1e-10),
    ("inf in b", A3, np.array([np.inf, 1.0, 1.0]), 1e-10),
    ("tol NaN", A3, b3, float("nan")),
    ("tol negative", A3, b3, -1.0),
    ("tol inf", A3, b3, float("inf")),
]


@pytest.mark.parametrize("case,A,b,tol", POSFIT_PATHS, ids=[c[0] for c in POSFIT_PATHS])
def test_posfit_compiled_and_python_paths_agree(case, A, b, tol):
    compiled = outcome(lambda: velmar.posfit(A, b, tol))
    assert compiled == outcome(lambda: velmar.posfit(A, b, np.float64(tol)))
    refusal = {"NaN in A": "posfit:nonFinite", "inf in b": "posfit:nonFinite",
               "tol NaN": "posfit:badTol", "tol negative": "posfit:badTol"}.get(case)
    if refusal:
        assert compiled[0] is velmar.ModuleError and refusal in compiled[1]


MISSING_POSFIT = """
import numpy as np, velmar
velmar._core.set_module_path("/nonexistent")
for tol in (1e-10, np.float64(1e-10)):  # the compiled path, then the Python one
    try:
        velmar.posfit(np.eye(2), np.ones(2), tol)
    except velmar.ModuleError as error:
        print(error.identifier)
"""


def test_posfit_without_its_module_raises_module_error_on_both_paths():
    done = subprocess.run([sys.executable, "-c", MISSING_POSFIT], capture_output=True, text=True)
    assert done.stdout.split() == ["Velmar:moduleNotFound"] * 2, done.stderr


@pytest.mark.parametrize("keyword", ["group_size", "search_radius", "patch_size"])
def test_cubeclean_passes_whole_numbers_beyond_an_int_as_given(keyword):
    # The module's error names the value the caller gave, not a wrapped one.
    cube = cubeclean_cube(16, 16, 8)
    settings = dict(patch_size=3, search_radius=4, group_size=20)
    settings[keyword] = 2**32 + 25
    with pytest.raises(velmar.ModuleError) as raised:
        velmar.cubeclean(cube, 0.05, **settings)
    message = raised.value.message
    assert "4294967321" in message or "4.29497e+09" in message, message
    assert "-2147483648" not in message and "-2.14748e+09" not in message


def test_pipelines_take_one_class_in_either_byte_order():
    arrays = [np.full((2, 3), k, np.float64) for k in range(21)]
    swapped = [a.astype(">f8") if k % 2 else a for k, a in enumerate(arrays)]
    np.testing.assert_array_equal(velmar.strictpipe(swapped), velmar.strictpipe(arrays))


class Spy:
    """Stands in for a loaded module: records where the module would read
    each argument, then makes the real call."""

    def __init__(self, real):
        self.real = real
        self.addresses = None

    def call(self, arguments, nargout, names):
        arrays = [a for a in arguments if isinstance(a, np.ndarray)]
        self.addresses = [int(v) for v in velmar.call("python_probe", "address", *arrays)[0]]
        self.arrays = arrays
        return self.real.call(arguments, nargout, names)


@pytest.fixture
def spy(monkeypatch):
    spies = {}

    def fake_module(name):
        spies.setdefault(name, Spy(velmar.module(name)))
        return spies[name]

    for where in ("_unmix", "_denoise"):
        monkeypatch.setattr(f"velmar.{where}.module", fake_module)
    return spies


def lent(spy, name, position, caller_array):
    return spy[name].addresses[position] == caller_array.ctypes.data


POSFIT_ADDRESSES = """
import numpy as np, velmar
rng = np.random.default_rng(3)
E = rng.random((12, 4))
cases = {
    "Fortran A": (np.asfortranarray(E.T @ E), True),
    "symmetric C-ordered A": (E.T @ E, True),
    "unsymmetric C-ordered A": (E.T @ E + np.triu(np.ones((4, 4)), 1), False),
    "strided A": (np.asfortranarray(np.repeat(E.T @ E, 2, axis=1))[:, ::2], False),
    "float32 A": (np.asfortranarray(E.T @ E, dtype=np.float32), False),
}
b = E.T @ rng.random(12)
for name, (A, lent) in cases.items():
    for vector in (b, b.reshape(4, 1)):
        x = velmar.posfit(A, vector)
        assert x.shape == vector.shape, name
        assert (int(x.flat[0]) == A.ctypes.data) == lent, name
        assert int(x.flat[1]) == vector.ctypes.data, name
print("ok")
"""


def test_posfit_copy_table_through_a_stand_in_module():
    # posfit's fast path calls the module from C++: a stand-in posfit.so
    # that returns the addresses it was given shows what is lent.
    folder = os.environ.get("VELMAR_STAND_IN_DIR")
    if not folder:
        pytest.skip("stand-in module folder not given")
    env = dict(os.environ, VELMAR_MODULE_PATH=folder)
    done = subprocess.run([sys.executable, "-c", POSFIT_ADDRESSES], env=env,
                          capture_output=True, text=True)
    assert done.stdout.strip() == "ok", done.stderr


def test_copy_tables_no_copy_rows(spy):
    E, cube = unmixing_scene(4, 6, 8, 3)
    E = np.asfortranarray(E)
    abundances = velmar.sumfit(E, cube)  # C-ordered (rows, cols, bands)
    assert lent(spy, "sumfit", 0, E) and lent(spy, "sumfit", 1, cube)
    assert owned_by_host(abundances) and abundances.flags.c_contiguous
    matrix = np.asfortranarray(cube.reshape(-1, 8).T)
    velmar.sumfit(E, matrix)
    assert lent(spy, "sumfit", 1, matrix)

    noisy = cubeclean_cube(12, 12, 6)
    denoised = velmar.cubeclean(noisy, 0.05, patch_size=3, search_radius=3, grid_step=2,
                                iterations=1, subspace_rank=2, group_size=12)
    assert lent(spy, "cubeclean", 0, noisy) and owned_by_host(denoised)


def test_copy_tables_copied_rows(spy):
    E, cube = unmixing_scene(4, 6, 8, 3)
    band_sequential = np.asfortranarray(cube)  # needs the transpose
    velmar.sumfit(E, band_sequential)
    assert not lent(spy, "sumfit", 1, band_sequential)
    strided = cubeclean_cube(12, 24, 6)[:, ::2]
    velmar.cubeclean(strided, 0.05, patch_size=3, search_radius=3, grid_step=2, iterations=1,
                     subspace_rank=2, group_size=12)
    assert not lent(spy, "cubeclean", 0, strided)


@pytest.mark.parametrize("order", ["C", "F"])
def test_arrays_of_another_class_are_copied_once(spy, order):
    # The conversion to float64 is the one copy: it is made in the layout
    # the module reads, so the call lends it.
    E, cube = unmixing_scene(4, 6, 8, 3)
    single = np.array(cube, np.float32, order=order)
    abundances = velmar.sumfit(np.array(E, np.float32, order=order), single)
    assert lent(spy, "sumfit", 0, spy["sumfit"].arrays[0])
    assert lent(spy, "sumfit", 1, spy["sumfit"].arrays[1])
    assert_bitwise(abundances, velmar.sumfit(E.astype(np.float32).astype(np.float64),
                                             single.astype(np.float64)))
    velmar.sumfit(E, single.reshape(-1, 8).T)  # a pixel matrix
    assert lent(spy, "sumfit", 1, spy["sumfit"].arrays[1])
    velmar.cubeclean(np.array(cubeclean_cube(12, 12, 6), np.int16, order=order), 0.05,
                     patch_size=3, search_radius=3, grid_step=2, iterations=1, subspace_rank=2,
                     group_size=12)
    assert lent(spy, "cubeclean", 0, spy["cubeclean"].arrays[0])
