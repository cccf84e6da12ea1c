"""read_scene, to_scene, xarray inputs and argument errors of velmar.dask,
on Dask's local threaded scheduler."""

import os

import dask.array as da
import numpy as np
import pytest
import spectral.io.envi as envi
import xarray as xr

import velmar
import velmar.dask as vd
from conftest import fixture_path, read_envi_values, synthetic_cube, write_envi

WAVELENGTHS = np.linspace(400, 1000, 6)


@pytest.fixture
def int_scene(tmp_path):
    """A 9 x 11 x 6 int16 scene: no-data -1 in one good band of pixel (2, 3),
    in the bad band only at pixel (4, 5); band 4 on the bad-band list."""
    cube = (np.arange(9 * 11 * 6).reshape(9, 11, 6) % 1000).astype(np.int16)
    cube[2, 3, 1] = -1
    cube[4, 5, 4] = -1
    return cube


@pytest.mark.parametrize("interleave", ["bsq", "bil", "bip"])
def test_read_scene_gives_good_bands_with_no_data_pixels_nan(tmp_path, int_scene, interleave):
    path = write_envi(str(tmp_path / "s"), int_scene, interleave=interleave, no_data=-1,
                      wavelengths=WAVELENGTHS, bbl=[1, 1, 1, 1, 0, 1])
    array = vd.read_scene(path, chunks=(4, 5))
    assert array.shape == (9, 11, 5) and array.chunks[2] == (5,)
    assert array.chunks[:2] == ((4, 4, 1), (5, 5, 1))
    values = array.compute()
    expected = int_scene[:, :, [0, 1, 2, 3, 5]].astype(np.float64)
    expected[2, 3, :] = np.nan  # the bad band's no-data at (4, 5) does not count
    np.testing.assert_array_equal(values, expected)


@pytest.mark.parametrize("chunks, expected", [
    (None, ((9,), (11,), (6,))),
    (3, ((3, 3, 3), (3, 3, 3, 2), (6,))),
    ((9, 4), ((9,), (4, 4, 3), (6,))),
    ((5, 11, 2), ((5, 4), (11,), (2, 2, 2))),
])
def test_read_scene_chunks(tmp_path, int_scene, chunks, expected):
    path = write_envi(str(tmp_path / "s"), int_scene)
    assert vd.read_scene(path, chunks=chunks).chunks == expected


@pytest.mark.parametrize("arguments, text", [
    (dict(bands=[]), "bands is empty"),
    (dict(chunks=0), "chunks must be at least 1"),
    (dict(chunks=(4, -2)), "chunks must be at least 1"),
])
def test_read_scene_refuses_bad_arguments(tmp_path, int_scene, arguments, text):
    path = write_envi(str(tmp_path / "s"), int_scene)
    with pytest.raises(ValueError, match=text):
        vd.read_scene(path, **arguments)


def test_read_scene_of_selected_bands_and_a_real_npy_scene(tmp_path, int_scene):
    path = write_envi(str(tmp_path / "s"), int_scene)
    np.testing.assert_array_equal(vd.read_scene(path, bands=[5, 0]).compute(),
                                  int_scene[:, :, [5, 0]].astype(np.float64))
    samson = fixture_path("hyperspectral", "samson", "samson_cube.npy")
    assert vd.read_scene(samson, chunks=40).compute().tobytes() == \
        np.ascontiguousarray(np.load(samson)).tobytes()


@pytest.mark.parametrize("name, reader", [("out.hdr", "spectral"), ("out.img", "spectral"),
                                          ("out.tif", "scene")])
def test_to_scene_keeps_the_input_metadata_and_no_data(tmp_path, name, reader):
    cube, _ = synthetic_cube(12, 10, 6)
    like = write_envi(str(tmp_path / "in"), cube.astype(np.float32), no_data=-9999,
                      wavelengths=WAVELENGTHS,
                      map_info="UTM, 1, 1, 500000, 4100000, 2, 2, 33, North, WGS-84")
    cube[3, 4, :] = np.nan
    vd.to_scene(da.from_array(cube, chunks=(5, 4, 3)), tmp_path / name, like=like,
                data_type="float64")
    expected = np.where(np.isnan(cube), -9999, cube)
    if reader == "spectral":  # an ENVI reader independent of GDAL
        image = envi.open(str(tmp_path / "out.hdr"), str(tmp_path / "out.img"))
        np.testing.assert_array_equal(image.open_memmap(interleave="bip"), expected)
        assert [float(w) for w in image.metadata["wavelength"]] == list(WAVELENGTHS)
        assert float(image.metadata["data ignore value"]) == -9999
    else:
        np.testing.assert_array_equal(vd.read_scene(tmp_path / name, bands=range(6)).compute(),
                                      cube)
    info, source = vd.scene_info(tmp_path / name), vd.scene_info(like)
    for key in ("wavelengths", "no_data", "geo_transform", "georeferenced"):
        assert info[key] == source[key], key
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["in.hdr", "in.img"] + (["out.tif"] if name.endswith(".tif") else ["out.hdr", "out.img"]))


def test_abundances_written_with_endmember_names_and_no_band_metadata(tmp_path):
    cube, endmembers = synthetic_cube(8, 9, 6)
    like = write_envi(str(tmp_path / "in"), cube, wavelengths=WAVELENGTHS)
    scene = xr.DataArray(vd.read_scene(like), dims=("y", "x", "band"))
    spectra = xr.DataArray(endmembers, dims=("band", "material"),
                           coords={"material": ["soil", "tree", "water", "road"]})
    vd.to_scene(vd.unmix(spectra, scene), tmp_path / "ab.hdr", like=like, data_type="float64")
    info = vd.scene_info(tmp_path / "ab.hdr")
    assert info["band_names"] == ["soil", "tree", "water", "road"]
    assert info["wavelengths"] == [] and info["bands"] == 4
    assert read_envi_values(str(tmp_path / "ab.hdr")).tobytes() == \
        velmar.sumfit(endmembers, cube).tobytes()


def test_to_scene_refuses_existing_files_and_leaves_nothing_when_a_task_fails(tmp_path):
    cube, _ = synthetic_cube(8, 8, 3)
    vd.to_scene(cube, tmp_path / "out.hdr")
    before = (tmp_path / "out.img").read_bytes()
    with pytest.raises(vd.SceneError) as error:
        vd.to_scene(cube * 2, tmp_path / "out.img")
    assert error.value.identifier == "velmar.dask:exists"
    vd.to_scene(cube * 2, tmp_path / "out.hdr", overwrite=True)
    assert (tmp_path / "out.img").read_bytes() != before

    def fail_on_the_last_block(block, block_info=None):
        if block_info[0]["chunk-location"] == (1, 1, 0):
            raise RuntimeError("lost the disk")
        return block
    failing = da.from_array(cube, chunks=(4, 4, 3)).map_blocks(fail_on_the_last_block, dtype=cube.dtype)
    with pytest.raises(RuntimeError, match="lost the disk"):
        vd.to_scene(failing, tmp_path / "failed.tif")
    assert sorted(os.listdir(tmp_path)) == ["out.hdr", "out.img"]


@pytest.mark.parametrize("dims", [("band", "y", "x"), ("y", "band", "x"), ("y", "x", "band")])
def test_xarray_keeps_spatial_coordinates_and_names_the_endmember_dimension(dims):
    cube, endmembers = synthetic_cube(6, 7, 8)
    coords = {"y": np.arange(6) * 30.0, "x": 500.0 + np.arange(7) * 30.0,
              "band": np.linspace(450, 950, 8), "time": "2026-06-01"}
    order = [("y", "x", "band").index(d) for d in dims]
    data = xr.DataArray(da.from_array(cube.transpose(order), chunks=3), dims=dims, coords=coords,
                        name="reflectance")
    abundances = vd.unmix(endmembers, data, names=["a", "b", "c", "d"])
    assert abundances.dims == tuple("endmember" if d == "band" else d for d in dims)
    assert list(abundances.coords["endmember"].values) == ["a", "b", "c", "d"]
    for name in ("y", "x", "time"):
        np.testing.assert_array_equal(abundances.coords[name].values, coords[name])
    expected = velmar.sumfit(endmembers, cube)
    assert abundances.transpose("y", "x", "endmember").values.tobytes() == expected.tobytes()

    clean = vd.cubeclean(data.astype(np.float32), 0.01, tile=4, halo=2)
    assert clean.dims == dims and clean.dtype == np.float32
    np.testing.assert_array_equal(clean.coords["band"].values, coords["band"])


def test_cubeclean_tiles_follow_velmar_scenes_plan():
    from velmar import _scene
    cube, _ = synthetic_cube(70, 45, 8)
    clean = vd.cubeclean(da.from_array(cube, chunks=(30, 45, 4)), 0.01, tile=32, halo=5,
                         patch_size=4, search_radius=10)
    assert clean.chunks == ((32, 38), (45,), (8,))  # 70 - 64 = 6 < 4 + 10: merged
    assert _scene.plan_tiles(70, 45, 32, 5, 14)[1] == ((32, 0, 38, 45), (27, 0, 43, 45))


@pytest.mark.parametrize("dtype, expected", [(">f4", np.float32), (">f8", np.float64),
                                             ("<i2", np.float64)])
def test_cubeclean_keeps_the_class_in_either_byte_order(dtype, expected):
    # As velmar.cubeclean: a big-endian float32 cube is denoised in single precision.
    cube, _ = synthetic_cube(24, 20, 6)
    cube = (cube * 1000).astype(dtype) if dtype == "<i2" else cube.astype(dtype)
    clean = vd.cubeclean(cube, 0.01, fixed_rank=True)
    assert clean.dtype == expected
    native = np.asfortranarray(cube.astype(cube.dtype.newbyteorder("=")))
    np.testing.assert_array_equal(clean.compute(), velmar.cubeclean(native, 0.01))


def errors_of(call):
    with pytest.raises(Exception) as error:
        call()
    return error.value


CUBE, ENDMEMBERS = synthetic_cube(10, 12, 6)


@pytest.mark.parametrize("call, kind, text", [
    (lambda: vd.unmix(ENDMEMBERS[:5], CUBE), ValueError, "cube has 6 bands but endmembers has 5"),
    (lambda: vd.unmix(ENDMEMBERS.T, CUBE), ValueError, "at least as many bands"),
    (lambda: vd.unmix(ENDMEMBERS, CUBE[:, :, 0]), ValueError, "must have 3 dimensions"),
    (lambda: vd.unmix(ENDMEMBERS, CUBE.astype(str)), TypeError, "must be numeric"),
    (lambda: vd.unmix(ENDMEMBERS, [[1.0]]), TypeError, "must be a Dask array"),
    (lambda: vd.unmix(ENDMEMBERS, CUBE, names=["a"]), ValueError, "names has 1 entries"),
    (lambda: vd.unmix(ENDMEMBERS, xr.DataArray(CUBE, dims=("y", "x", "wl"))), ValueError,
     "needs a 'band' dimension"),
    (lambda: vd.unmix(ENDMEMBERS, np.ma.masked_greater(CUBE, 0.5)), ValueError,
     "cube has masked values"),
    (lambda: vd.unmix(np.ma.masked_greater(ENDMEMBERS, 0.5), CUBE), ValueError,
     "endmembers has masked values"),
    (lambda: vd.cubeclean(CUBE, -1), ValueError, "sigma must be at least 0"),
    (lambda: vd.cubeclean(CUBE, 0.1, tile=4, halo=5, patch_size=2, search_radius=2), ValueError,
     "halo 5 exceeds the smallest tile core"),
    (lambda: vd.cubeclean(CUBE, 0.1, tile=0), ValueError, "tile must be at least 1"),
    (lambda: vd.read_scene("/nonexistent/scene.hdr"), vd.SceneError, "velmar-scene:"),
    (lambda: vd.to_scene(CUBE, "/tmp/out.png"), vd.SceneError, "velmar-scene:badOutputName"),
    (lambda: vd.to_scene(CUBE, "/tmp/velmar-dask-never.hdr", data_type="int8"), ValueError,
     "data_type must be"),
])
def test_bad_arguments_raise_clear_errors(call, kind, text):
    error = errors_of(call)
    assert isinstance(error, kind) and text in str(error)


DAEMON_READER_AT_EXIT = """
import sys, threading, time
from velmar import _scene
scene = _scene.Scene(sys.argv[1])
def loop():
    while True:
        scene.read(0, 0, 9, 11, [0, 1, 2])
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
print("done", flush=True)
"""


def test_a_daemon_thread_reading_a_scene_at_exit_lets_the_process_end_cleanly(tmp_path, int_scene):
    # A distributed worker's task threads are daemon threads.
    import subprocess
    import sys
    path = write_envi(str(tmp_path / "s"), int_scene)
    for _ in range(2):
        done = subprocess.run([sys.executable, "-c", DAEMON_READER_AT_EXIT, path],
                              capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stdout) == (0, "done\n"), done.stderr
