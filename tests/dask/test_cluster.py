"""velmar.dask on a real local cluster of two worker processes: results
against the in-process calls and velmar-scene on the same data, a worker
killed mid-run, the worker thread limit."""

import os
import signal
import threading
import time
import warnings

import dask
import dask.array as da
import numpy as np
import pytest
from distributed import Client, LocalCluster

import velmar
import velmar.dask as vd
from conftest import (fixture_path, read_envi_values, synthetic_cube, velmar_scene,
                      write_envi)


@pytest.fixture(scope="module")
def client():
    # With root-task queuing on, distributed 2022.12 can leave a key lost
    # with a killed worker 'released' while tasks wait for it, and the run
    # never ends; without queuing the scheduler recomputes it (README).
    with dask.config.set({"distributed.scheduler.worker-saturation": float("inf")}):
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               dashboard_address=":0", silence_logs=40)
    with Client(cluster) as connected:
        yield connected
    cluster.close()


@pytest.fixture(scope="module")
def scenes(tmp_path_factory):
    """ENVI scenes of float32 and float64 with no-data pixels: one scattered,
    one block of a tile without any data."""
    cube, _ = synthetic_cube(54, 70, 12, noise=0.02, seed=3)
    cube[5, 9, :] = -9999
    cube[30, 41, 4] = -9999
    cube[40:54, 60:70, :] = -9999
    folder = tmp_path_factory.mktemp("scene")
    return {np.dtype(dtype).name: write_envi(
        str(folder / np.dtype(dtype).name), cube.astype(dtype), no_data=-9999,
        wavelengths=np.linspace(450, 900, 12),
        map_info="UTM, 1, 1, 500000, 4100000, 2, 2, 33, North, WGS-84")
        for dtype in (np.float32, np.float64)}


@pytest.fixture(scope="module")
def one_material_half(tmp_path_factory):
    """An ENVI scene whose left half holds one material, so that its tiles
    take a lower rank than the mixed right half's."""
    left, _ = synthetic_cube(54, 36, 12, endmembers=1, noise=0.02, seed=5)
    right, _ = synthetic_cube(54, 34, 12, noise=0.02, seed=6)
    folder = tmp_path_factory.mktemp("halves")
    return write_envi(str(folder / "halves"), np.concatenate([left, right], axis=1).astype(np.float32),
                      no_data=-9999, wavelengths=np.linspace(450, 900, 12))


def test_cubeclean_fits_the_rank_per_tile_as_velmar_scene(client, one_material_half, tmp_path):
    cube = vd.read_scene(one_material_half, chunks=20).astype(np.float32)
    outputs = {}
    for fixed in (False, True):
        name = "fixed" if fixed else "fitted"
        velmar_scene("denoise", one_material_half, tmp_path / f"cli_{name}.hdr", "--sigma", 0.02,
                     "--tile", 24, "--halo", 6, *(["--fixed-rank"] if fixed else []))
        vd.to_scene(vd.cubeclean(cube, 0.02, tile=24, halo=6, fixed_rank=fixed),
                    tmp_path / f"dask_{name}.hdr", like=one_material_half)
        outputs[name] = read_envi_values(str(tmp_path / f"dask_{name}.hdr"))
        assert outputs[name].tobytes() == read_envi_values(str(tmp_path / f"cli_{name}.hdr")).tobytes()
    # The one-material tiles were called with a lower rank.
    assert not np.array_equal(outputs["fitted"][:, :24], outputs["fixed"][:, :24])


def samson():
    cube_path = fixture_path("hyperspectral", "samson", "samson_cube.npy")
    return cube_path, np.load(fixture_path("hyperspectral", "samson", "samson_endmembers.npy"))


SPLIT_CASES = [
    # chunks of the Dask array, whether the band axis is split
    pytest.param((16, 16, -1), False, id="square-chunks"),
    pytest.param((40, 95, -1), False, id="line-blocks"),
    pytest.param((95, 95, -1), False, id="one-block"),
    pytest.param((32, 50, 40), True, id="bands-split"),
]


@pytest.mark.parametrize("chunks, split", SPLIT_CASES)
def test_sumfit_bitwise_equal_to_the_in_process_call(client, chunks, split):
    cube_path, endmembers = samson()
    cube = np.load(cube_path)
    expected = velmar.sumfit(endmembers, cube)
    array = da.from_array(cube, chunks=chunks)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = vd.unmix(endmembers, array)
    assert any("band axis is split" in str(w.message) for w in caught) == split
    assert result.chunks[:2] == array.chunks[:2]
    computed = result.compute()
    assert computed.dtype == np.float64
    assert computed.tobytes() == expected.tobytes()


def test_no_data_pixels_are_nan_and_the_others_unchanged(client):
    cube, endmembers = synthetic_cube(30, 40, 10)
    cube[3, 4, 7] = np.nan
    cube[10:12, 20, :] = np.inf
    bad = ~np.isfinite(cube).all(axis=2)
    result = vd.unmix(endmembers, da.from_array(cube, chunks=(8, 16, -1))).compute()
    assert np.isnan(result[bad]).all()
    expected = velmar.sumfit(endmembers, np.ascontiguousarray(cube[~bad].T))
    assert result[~bad].T.tobytes() == expected.tobytes()


@pytest.mark.parametrize("mode, option, tolerance", [
    pytest.param(True, "--sum-to-one", 0.0, id="sum-to-one"),
    pytest.param(False, "--nonneg", 1e-9, id="nonneg"),
])
def test_unmix_from_a_scene_file_matches_velmar_scene(client, tmp_path, mode, option, tolerance):
    cube_path, endmembers = samson()
    library = tmp_path / "library.npy"
    np.save(library, endmembers)
    velmar_scene("unmix", cube_path, library, tmp_path / "cli.hdr", option, "--type", "float64")
    abundances = vd.unmix(endmembers, vd.read_scene(cube_path, chunks=(24, 95)), mode)
    vd.to_scene(abundances, tmp_path / "dask.hdr", like=cube_path, data_type="float64",
                band_names=[f"endmember {k + 1}" for k in range(endmembers.shape[1])])
    cli = read_envi_values(str(tmp_path / "cli.hdr"))
    ours = read_envi_values(str(tmp_path / "dask.hdr"))
    assert np.max(np.abs(cli - ours)) <= tolerance
    assert vd.scene_info(tmp_path / "dask.hdr")["band_names"] == \
        vd.scene_info(tmp_path / "cli.hdr")["band_names"]


@pytest.mark.parametrize("tile, halo, dtype, fixed_rank", [
    pytest.param(24, 6, "float32", False, id="tile24-halo6"),  # 70 columns: a merged edge tile
    pytest.param(32, 0, "float32", False, id="tile32-no-halo"),
    pytest.param(64, 12, "float32", False, id="one-tile-per-axis"),  # 54 x 70
    # Doubles: the fill of no-data pixels must sum as velmar-scene does.
    pytest.param(24, 6, "float64", False, id="double-precision"),
    pytest.param(24, 6, "float32", True, id="fixed-rank"),
])
def test_cubeclean_equals_velmar_scene_denoise(client, scenes, tmp_path, tile, halo, dtype,
                                               fixed_rank):
    scene = scenes[dtype]
    precision = {"float32": "single", "float64": "double"}[dtype]
    velmar_scene("denoise", scene, tmp_path / "cli.hdr", "--sigma", 0.02, "--tile", tile,
                 "--halo", halo, "--precision", precision, "--type", dtype,
                 *(["--fixed-rank"] if fixed_rank else []))
    cube = vd.read_scene(scene, chunks=20).astype(dtype)
    clean = vd.cubeclean(cube, 0.02, tile=tile, halo=halo, fixed_rank=fixed_rank)
    vd.to_scene(clean, tmp_path / "dask.hdr", like=scene, data_type=dtype)
    cli = read_envi_values(str(tmp_path / "cli.hdr"))
    ours = read_envi_values(str(tmp_path / "dask.hdr"))
    assert (ours == -9999).sum() > 14 * 10 * 12  # the no-data pixels stay no-data
    assert ours.tobytes() == cli.tobytes()
    assert vd.scene_info(tmp_path / "dask.hdr")["wavelengths"] == \
        vd.scene_info(tmp_path / "cli.hdr")["wavelengths"]


def _kill_a_worker_when_busy(client, killed):
    """Kills one worker process (SIGKILL) once both are running tasks."""
    pids = client.run(os.getpid)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        busy = [address for address, tasks in client.processing().items() if tasks]
        if len(busy) == 2:
            time.sleep(0.2)
            os.kill(pids[busy[0]], signal.SIGKILL)
            killed.append(pids[busy[0]])
            return
        time.sleep(0.02)


def test_a_worker_killed_mid_run_still_gives_the_complete_result(client, tmp_path):
    cube, _ = synthetic_cube(96, 96, 10, noise=0.02, seed=5)
    path = write_envi(str(tmp_path / "in"), cube.astype(np.float32))
    clean = vd.cubeclean(vd.read_scene(path, chunks=48).astype(np.float32), 0.02, tile=16, halo=4)
    with dask.config.set(scheduler="synchronous"):
        expected = clean.compute()
    killed = []
    killer = threading.Thread(target=_kill_a_worker_when_busy, args=(client, killed))
    killer.start()
    vd.to_scene(clean, tmp_path / "out.hdr")
    killer.join()
    assert killed, "no worker was busy long enough to be killed"
    client.wait_for_workers(2, timeout=60)
    assert killed[0] not in client.run(os.getpid).values()
    assert read_envi_values(str(tmp_path / "out.hdr")).tobytes() == expected.tobytes()
    assert sorted(os.listdir(tmp_path)) == ["in.hdr", "in.img", "out.hdr", "out.img"]


def test_a_module_error_on_a_worker_reaches_the_client_as_module_error(client):
    cube, _ = synthetic_cube(20, 20, 6)
    with pytest.raises(velmar.ModuleError) as raised:
        vd.cubeclean(cube, 0.05, patch_size=3, search_radius=4, group_size=10**6,
                     fixed_rank=True).compute()
    assert raised.value.identifier == "cubeclean:badGroupSize"
    assert "groupSize 1000000" in raised.value.message


def test_each_worker_limits_module_threads_to_its_share(client):
    cube, endmembers = synthetic_cube(20, 20, 8)
    client.run(velmar.set_num_threads, 0)
    vd.unmix(endmembers, da.from_array(cube, chunks=(10, 10, -1))).compute()
    limits = client.run(velmar.get_num_threads)
    assert len(limits) == 2 and set(limits.values()) == {1}
