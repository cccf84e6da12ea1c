"""velmar.call: conversions, copies, results and errors of the generic call."""

import os
import signal
import threading
import time

import numpy as np
import pytest

import velmar
from conftest import address_of, assert_bitwise, owned_by_host

CLASSES = [np.float64, np.float32, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16,
           np.uint32, np.uint64, np.bool_]


def sample(dtype, shape, order="C"):
    values = (np.arange(int(np.prod(shape))) * 37 % 11 - 3).reshape(shape)
    if dtype is np.bool_:
        values = values > 0
    return np.array(values, dtype=dtype, order=order)


@pytest.mark.parametrize("dtype", CLASSES, ids=lambda d: d.__name__)
@pytest.mark.parametrize("shape,order", [((3, 4), "C"), ((3, 4), "F"), ((2, 3, 4), "C"),
                                         ((5,), "C"), ((), "C"), ((0, 3), "C")])
def test_arrays_convert_as_velmar_run_does(velmar_run, dtype, shape, order):
    value = sample(dtype, shape, order)
    echoed = velmar.call("python_probe", "echo", value)
    assert_bitwise(echoed, velmar_run("python_probe", "echo", value))
    # The host's shape is numpy's (a 0-d array 1 x 1, a vector a column).
    expected_shape = {(): (1, 1), (5,): (5, 1)}.get(shape, shape)
    assert echoed.shape == expected_shape
    np.testing.assert_array_equal(echoed.reshape(value.shape), value)


@pytest.mark.parametrize("value,dtype,expected", [
    (3, np.float64, 3.0), (-0.75, np.float64, -0.75), (2**53 + 1, np.float64, 2.0**53),
    (True, np.bool_, True), (np.float32(1.5), np.float32, 1.5), (np.int16(-4), np.int16, -4),
    (np.uint64(2**64 - 1), np.uint64, 2**64 - 1)])
def test_python_scalars(value, dtype, expected):
    echoed = velmar.call("python_probe", "echo", value)
    assert echoed.shape == (1, 1) and echoed.dtype == dtype and echoed[0, 0] == expected


def test_numbers_match_velmar_run(velmar_run):
    for number in (3, -0.7, float("nan"), float("inf")):
        assert_bitwise(velmar.call("python_probe", "echo", number),
                       velmar_run("python_probe", "echo", number))


def test_lists_go_through_numpy():
    np.testing.assert_array_equal(velmar.call("python_probe", "echo", [[1, 2], [3, 4]]),
                                  np.array([[1, 2], [3, 4]]))


@pytest.mark.parametrize("text", ["", "saved_model", "café", "日本語", "clef 𝄞 (two units)"])
def test_text_round_trips_through_utf16(text):
    assert velmar.call("python_probe", "echo", text) == text


def test_text_matches_velmar_run(velmar_run):
    assert velmar.call("python_probe", "echo", "plain ascii") == velmar_run(
        "python_probe", "echo", "plain ascii", text_results=(0,))


@pytest.mark.parametrize("value,error,words", [
    (np.zeros(3, complex), TypeError, "complex"),
    (np.array([1, "a"], dtype=object), TypeError, "dtype object"),
    (np.zeros(2, np.float16), TypeError, "float16"),
    (np.array(["ab"]), TypeError, "<U2"),
    (None, TypeError, "NoneType"),
    ({"a": 1}, TypeError, "dict"),
    (b"bytes", TypeError, "bytes"),
    (1j, TypeError, "complex"),
    ("lone \ud800 surrogate", ValueError, "surrogate"),
    (10**400, ValueError, "too large"),
    ([[1, 2], [3]], ValueError, "cannot be read"),
    (np.ma.masked_array([1.0, 2.0], mask=[1, 0]), ValueError, "masked values"),
])
def test_bad_arguments_name_the_argument(value, error, words):
    with pytest.raises(error, match="argument 2") as raised:
        velmar.call("python_probe", "echo", value)
    assert words in str(raised.value)


def test_nargout():
    assert velmar.call("python_probe", "sleep", 0, nargout=0)[0, 0] == 1
    values, address = velmar.call("python_probe", "buffer", [2.0, 3.0], nargout=2)
    assert values.shape == (2, 3) and address.dtype == np.uint64
    assert velmar.call("python_probe", "echo", 1, nargout=np.int64(1))[0, 0] == 1
    for bad in (-1, 2**31, True, np.bool_(True), 1.0):
        with pytest.raises((ValueError, TypeError), match="nargout"):
            velmar.call("python_probe", "echo", 1, nargout=bad)


def test_module_errors_carry_identifier_and_message():
    with pytest.raises(velmar.ModuleError) as raised:
        velmar.call("python_probe", "nonsense")
    error = raised.value
    assert isinstance(error, RuntimeError)
    assert error.identifier == "python_probe:badCommand"
    assert error.message == "Unknown command nonsense."
    assert str(error) == "python_probe:badCommand: Unknown command nonsense."
    with pytest.raises(velmar.ModuleError) as raised:
        velmar.call("no_such_module")
    assert raised.value.identifier == "Velmar:moduleNotFound"
    with pytest.raises(velmar.ModuleError) as raised:
        velmar.call("graphport", "checkpoint", "/nonexistent/variables.index", 1, nargout=2)
    # An error without identifier: the message alone.
    assert raised.value.identifier == "" and str(raised.value) == raised.value.message
    assert "No such file" in raised.value.message


def test_module_errors_survive_pickling():
    # How a Dask worker sends a task's error to its client.
    import pickle
    error = pickle.loads(pickle.dumps(velmar.ModuleError("posfit:badTol", "tol is NaN.")))
    assert isinstance(error, velmar.ModuleError)
    assert (error.identifier, error.message) == ("posfit:badTol", "tol is NaN.")
    assert str(error) == "posfit:badTol: tol is NaN."


def _unaligned_doubles(count):
    raw = np.zeros(count * 8 + 1, np.uint8)
    view = np.frombuffer(raw.data, dtype=np.float64, count=count, offset=1)
    return view


# (case, array factory, whether the module reads the caller's memory)
COPY_TABLE = [
    ("Fortran 2-D float64", lambda: np.asfortranarray(sample(np.float64, (4, 5))), True),
    ("Fortran 3-D int16", lambda: np.asfortranarray(sample(np.int16, (2, 3, 4))), True),
    ("vector", lambda: sample(np.float32, (7,)), True),
    ("0-d", lambda: np.array(2.5), True),
    ("read-only Fortran", lambda: _read_only(np.asfortranarray(sample(np.uint8, (3, 3)))), True),
    ("C-ordered 2-D", lambda: sample(np.float64, (4, 5)), False),
    ("strided view", lambda: np.asfortranarray(sample(np.float64, (4, 6)))[:, ::2], False),
    ("negative stride", lambda: sample(np.float64, (9,))[::-1], False),
    ("swapped byte order", lambda: sample(np.float64, (6,)).astype(">f8"), False),
    ("unaligned", lambda: _unaligned_doubles(5), False),
]


def _read_only(array):
    array.flags.writeable = False
    return array


@pytest.mark.parametrize("case,make,lent", COPY_TABLE, ids=[c[0] for c in COPY_TABLE])
def test_inputs_are_lent_or_copied_once(case, make, lent):
    value = make()
    assert (address_of(value) == value.ctypes.data) == lent
    # Either way the module reads the caller's values.
    np.testing.assert_array_equal(
        velmar.call("python_probe", "echo", value).reshape(value.shape, order="F"), value)


def test_empty_arrays_pass_empty():
    for shape in [(0,), (0, 4), (3, 0, 2)]:
        echoed = velmar.call("python_probe", "echo", np.zeros(shape, np.int32))
        assert echoed.size == 0 and echoed.dtype == np.int32
        assert echoed.shape == {(0,): (0, 1)}.get(shape, shape)


@pytest.mark.parametrize("dims", [[3.0, 4.0], [2.0, 3.0, 5.0], [100.0, 100.0]])
def test_results_are_the_host_buffer(dims):
    values, address = velmar.call("python_probe", "buffer", dims, nargout=2)
    assert values.ctypes.data == int(address[0, 0])
    assert values.flags.f_contiguous and owned_by_host(values)
    np.testing.assert_array_equal(values.ravel(order="F"), np.arange(values.size))
    view = values[1:]
    del values
    assert view[(0,) * view.ndim] == 1.0  # the host buffer lives as long as a view of it


def test_gil_is_released_during_a_call():
    started, done = threading.Event(), threading.Event()

    def worker():
        started.set()
        velmar.call("python_probe", "sleep", 2.0)
        done.set()

    thread = threading.Thread(target=worker)
    thread.start()
    started.wait()
    time.sleep(0.2)  # needs the GIL back while the module sleeps
    assert not done.is_set()
    thread.join()


def test_ctrl_c_is_raised_when_the_call_returns():
    timer = threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT))
    timer.start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        velmar.call("python_probe", "sleep", 1.0)
    assert time.monotonic() - start >= 1.0  # the call ran to its end
    timer.join()
