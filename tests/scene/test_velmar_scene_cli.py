"""velmar-scene used as a user would: generated ENVI scenes denoised,
unmixed and previewed; outputs checked with numpy and, where installed,
with python3-spectral (an independent ENVI reader); each error; runs
interrupted mid-way.  Needs VELMAR_BIN (the folder of velmar-scene and
make_scene)."""
import os
import signal
import struct
import subprocess
import time

import numpy as np
import pytest

BIN = os.environ["VELMAR_BIN"]
SCENE = os.path.join(BIN, "velmar-scene")
MAKE = os.path.join(BIN, "make_scene")


def velmar(*args, expect=0):
    result = subprocess.run([SCENE, *map(str, args)], capture_output=True, text=True)
    assert result.returncode == expect, result.stdout + result.stderr
    return result


def make(tmp_path, name, size, *extra):
    path = tmp_path / (name + ".hdr")
    subprocess.check_call([MAKE, "--size", size, "--out", str(path), *map(str, extra)])
    return path


def header(path):
    """ENVI header fields (values in braces joined into one line)."""
    text = open(str(path).rsplit(".", 1)[0] + ".hdr").read()
    fields, key, value = {}, None, ""
    for line in text.splitlines()[1:]:
        if key is None and "=" in line:
            key, value = (part.strip() for part in line.split("=", 1))
        elif key is not None:
            value += " " + line.strip()
        if key is not None and (not value.startswith("{") or value.endswith("}")):
            fields[key] = value
            key = None
    return fields


def numbers(text):
    return [float(v) for v in text.strip("{} ").split(",")]


def read_bsq(path, dtype="<f4"):
    h = header(path)
    rows, cols, bands = int(h["lines"]), int(h["samples"]), int(h["bands"])
    assert h["interleave"] == "bsq"
    data = np.fromfile(str(path).rsplit(".", 1)[0] + ".img", dtype)
    return data.reshape(bands, rows, cols).transpose(1, 2, 0)


def psnr(clean, estimate):
    return 10 * np.log10(np.abs(clean).max() ** 2 / np.mean((clean - estimate) ** 2))


def test_info_describes_the_scene(tmp_path):
    scene = make(tmp_path, "s", "20x30x8", "--nodata-border", 2, "--bad-band", 3)
    out = velmar("info", scene).stdout
    assert "size: 20 rows x 30 columns x 8 bands" in out
    assert "data type: Float32" in out
    assert "interleave: BSQ" in out
    assert "wavelengths: 400 to 2500 Nanometers, with FWHM" in out
    assert "no-data value: -9999" in out
    assert "bad bands: 1 (3)" in out
    assert "georeferenced: yes" in out


def test_denoise_masks_no_data_and_bad_bands_and_keeps_metadata(tmp_path):
    scene = make(tmp_path, "s", "60x70x12", "--sigma", 0.03, "--nodata-border", 2, "--bad-band", 3,
                 "--clean", tmp_path / "clean.hdr")
    out = tmp_path / "den.hdr"
    result = velmar("denoise", scene, out, "--sigma", "auto", "--tile", 32, "--halo", 8, "--quiet")
    sigma = float(result.stdout.split()[1])
    assert abs(sigma - 0.03) < 0.003  # the estimate, printed
    den = read_bsq(out)
    noisy = read_bsq(scene)
    clean = read_bsq(tmp_path / "clean.hdr")
    border = np.zeros((60, 70), bool)
    border[:2, :] = border[-2:, :] = border[:, :2] = border[:, -2:] = True
    assert (den[border] == -9999).all()
    assert (den[:, :, 2] == -9999).all()  # the bad band
    inner = ~border
    good = [b for b in range(12) if b != 2]
    assert np.isfinite(den[inner][:, good]).all()
    assert psnr(clean[inner][:, good], den[inner][:, good]) > psnr(clean[inner][:, good], noisy[inner][:, good]) + 3
    h, hin = header(out), header(scene)
    assert numbers(h["wavelength"]) == numbers(hin["wavelength"])
    assert numbers(h["fwhm"]) == numbers(hin["fwhm"])
    assert h["band names"] == hin["band names"]
    assert h["map info"] == hin["map info"]
    assert float(h["data ignore value"]) == -9999
    assert numbers(h["bbl"]) == numbers(hin["bbl"])


def test_spectral_reads_our_envi_output_alike(tmp_path):
    spectral = pytest.importorskip("spectral")
    scene = make(tmp_path, "s", "24x20x6", "--sigma", 0.02)
    out = tmp_path / "den.hdr"
    velmar("denoise", scene, out, "--sigma", 0.02, "--tile", 16, "--halo", 4, "--quiet",
           "--type", "float64", "--precision", "double")
    image = spectral.open_image(str(out))
    ours = read_bsq(out, "<f8")
    np.testing.assert_array_equal(np.asarray(image.open_memmap()), ours)  # native float64
    np.testing.assert_allclose(image.bands.centers, numbers(header(scene)["wavelength"]))


def test_geotiff_output_keeps_metadata(tmp_path):
    scene = make(tmp_path, "s", "24x20x6", "--sigma", 0.02)
    velmar("denoise", scene, tmp_path / "den.tif", "--sigma", 0.02, "--quiet")
    info = velmar("info", tmp_path / "den.tif").stdout
    assert "format: GTiff" in info
    assert "wavelengths: 400 to 2500 Nanometers, with FWHM" in info
    assert "georeferenced: yes (origin 500000, 4200000; pixel 30 x -30)" in info


def test_one_tile_reports_no_blend(tmp_path):
    scene = make(tmp_path, "s", "24x20x6", "--sigma", 0.02)
    printed = velmar("denoise", scene, tmp_path / "o.hdr", "--sigma", 0.02).stdout
    assert "in 1 tiles" in printed and "blended" not in printed, printed


def test_denoise_fits_each_tiles_rank_to_its_materials(tmp_path):
    # Left tile: one material under varying light (one spectral component);
    # right tile: four materials mixed.
    rows, cols, bands = 48, 96, 16
    u, v, w = np.meshgrid(np.linspace(0, 1, rows), np.linspace(0, 1, cols), np.linspace(0, 1, bands),
                          indexing="ij")
    clean = (0.3 + 0.1 * np.sin(3 * u + 2 * v)) * (0.5 + w)
    spectra = [np.sin((k + 1) * 2.5 * w + k) for k in range(4)]
    abundances = [np.cos(5 * u), np.sin(4 * v + 2), np.sin(6 * u * v + 1), np.cos(3 * (u - v) + 3)]
    right = clean + sum(0.15 * a * s for a, s in zip(abundances, spectra))
    clean[:, 48:] = right[:, 48:]
    noisy = clean + np.random.default_rng(3).normal(0, 0.05, clean.shape)
    scene = tmp_path / "s.npy"
    np.save(scene, np.asfortranarray(noisy.astype(np.float32)))
    common = ["--sigma", 0.05, "--tile", 48, "--halo", 0, "--precision", "double", "--type", "float64"]
    fitted = velmar("denoise", scene, tmp_path / "fit.hdr", *common).stdout
    fixed = velmar("denoise", scene, tmp_path / "fixed.hdr", *common, "--fixed-rank").stdout
    assert "rank 1 to 4," in fitted
    assert "rank 4," in fixed
    fit, keep = read_bsq(tmp_path / "fit.hdr", "<f8"), read_bsq(tmp_path / "fixed.hdr", "<f8")
    # The four-material tile is called alike; the one-material tile gains.
    np.testing.assert_array_equal(fit[:, 48:], keep[:, 48:])
    assert psnr(clean[:, :48], fit[:, :48]) > psnr(clean[:, :48], keep[:, :48]) + 2


def blend_weights(start, end, length, blend):
    """Weights along one axis of a tile whose core is [start, end) in a scene
    of `length` pixels: 1 in the core, falling linearly over the 2 * blend
    pixels about each border shared with another tile, 0 elsewhere."""
    x = np.arange(length) + 0.5
    rise = np.clip((x - (start - blend)) / (2 * blend), 0, 1) if start > 0 else np.ones(length)
    fall = np.clip(((end + blend) - x) / (2 * blend), 0, 1) if end < length else np.ones(length)
    return np.minimum(rise, fall)


def test_tiles_blend_into_each_other_at_their_borders(tmp_path):
    # Each tile denoised on its own (one velmar-scene run on its read window),
    # then blended by hand: the tiled run must give the same values.
    rows, cols, bands, tile, halo = 44, 50, 6, 22, 8
    rng = np.random.default_rng(11)
    u, v, w = np.meshgrid(np.linspace(0, 1, rows), np.linspace(0, 1, cols),
                          np.linspace(0, 1, bands), indexing="ij")
    noisy = (0.4 + 0.2 * np.sin(4 * u + 3 * v) * (0.5 + w)) + rng.normal(0, 0.03, (rows, cols, bands))
    np.save(tmp_path / "s.npy", np.asfortranarray(noisy))
    common = ["--sigma", 0.03, "--precision", "double", "--type", "float64", "--fixed-rank",
              "--patch-size", 3, "--search-radius", 4, "--grid-step", 2, "--group-size", 20]
    printed = velmar("denoise", tmp_path / "s.npy", tmp_path / "tiled.hdr", "--tile", tile,
                     "--halo", halo, *common).stdout
    assert "blended over 8 pixels" in printed
    tiled = read_bsq(tmp_path / "tiled.hdr", "<f8")

    expected = np.zeros_like(noisy)
    # Cores of 22; the 6 columns left are merged (the minimum edge is 3 + 4).
    row_cores, col_cores = [(0, 22), (22, 44)], [(0, 22), (22, 50)]
    for r0, r1 in row_cores:
        for c0, c1 in col_cores:
            top, left = max(0, r0 - halo), max(0, c0 - halo)
            bottom, right = min(rows, r1 + halo), min(cols, c1 + halo)
            np.save(tmp_path / "t.npy", np.asfortranarray(noisy[top:bottom, left:right]))
            velmar("denoise", tmp_path / "t.npy", tmp_path / "t.hdr", "--tile", 1000, "--halo", 0,
                   "--force", "--quiet", *common)
            alone = np.zeros_like(noisy)
            alone[top:bottom, left:right] = read_bsq(tmp_path / "t.hdr", "<f8")
            weight = np.outer(blend_weights(r0, r1, rows, 4), blend_weights(c0, c1, cols, 4))
            expected += weight[:, :, None] * alone
    np.testing.assert_allclose(tiled, expected, rtol=0, atol=1e-12)
    # Away from the borders each value is its tile's own.
    np.testing.assert_array_equal(tiled[:18, :18], expected[:18, :18])

    # GeoTIFF output (written and read back through the same blocks) agrees.
    gdal = pytest.importorskip("osgeo.gdal")
    velmar("denoise", tmp_path / "s.npy", tmp_path / "tiled.tif", "--tile", tile, "--halo", halo,
           "--quiet", *common)
    dataset = gdal.Open(str(tmp_path / "tiled.tif"))
    np.testing.assert_array_equal(dataset.ReadAsArray().transpose(1, 2, 0), tiled)


@pytest.mark.parametrize("mode", ["--sum-to-one", "--nonneg"])
def test_unmix_recovers_a_clean_scene(tmp_path, mode):
    scene = make(tmp_path, "s", "30x40x16", "--nodata-border", 1, "--endmembers", tmp_path / "em.csv")
    out = tmp_path / "ab.hdr"
    velmar("unmix", scene, tmp_path / "em.csv", out, mode, "--residual", tmp_path / "res.hdr", "--quiet")
    h = header(out)
    assert h["band names"].replace(" ", "") == "{water,vegetation,soil,concrete}"
    ab = read_bsq(out)
    assert (ab[0, :, :] == -9999).all()
    inner = ab[1:-1, 1:-1, :]
    assert (inner >= -1e-6).all()
    # Exact mixtures: sum to one by constraint, or (non-negative only) nearly,
    # the scene being stored as float32.
    np.testing.assert_allclose(inner.sum(axis=2), 1, atol=1e-4 if mode == "--sum-to-one" else 5e-3)
    residual = read_bsq(tmp_path / "res.hdr")
    assert residual.shape == (30, 40, 1)
    assert (residual[0] == -9999).all()
    assert 0 <= residual[1:-1, 1:-1].min() and residual[1:-1, 1:-1].max() < 1e-4


def test_unmix_resamples_a_micrometre_library_and_notes_bands_left_out(tmp_path):
    scene = make(tmp_path, "s", "10x12x22", "--endmembers", tmp_path / "em.csv")
    rows = [line.split(",") for line in open(tmp_path / "em.csv").read().splitlines()]
    # Every other library band, in micrometres, cut at 2000 nm.
    with open(tmp_path / "um.csv", "w") as f:
        f.write("wavelength (um)," + ",".join(rows[0][1:]) + "\n")
        for row in rows[1::2]:
            if float(row[0]) <= 2000:
                f.write("%g,%s\n" % (float(row[0]) / 1000, ",".join(row[1:])))
    result = velmar("unmix", scene, tmp_path / "um.csv", tmp_path / "ab.hdr", "--quiet")
    assert "lie outside the library's wavelength range and are left out" in result.stderr
    assert "unmixed" not in result.stdout
    ab = read_bsq(tmp_path / "ab.hdr")
    np.testing.assert_allclose(ab.sum(axis=2), 1, atol=1e-4)


def test_preview_pictures(tmp_path):
    scene = make(tmp_path, "s", "40x50x16", "--endmembers", tmp_path / "em.csv")
    velmar("unmix", scene, tmp_path / "em.csv", tmp_path / "ab.hdr", "--quiet")
    for source, picture, size in [(scene, "scene.png", (50, 40)),
                                  (tmp_path / "ab.hdr", "ab.png", None)]:
        result = velmar("preview", source, tmp_path / picture)
        data = open(tmp_path / picture, "rb").read()
        assert data[:8] == b"\x89PNG\r\n\x1a\n"
        width, height = struct.unpack(">II", data[16:24])
        if size:
            assert (width, height) == size
        else:
            assert "grid of 1,2,3,4 bands" in result.stdout
            assert width > 2 * 50 and height > 2 * 40


def write_raw_envi(path, data_type, size_bytes, samples=4, lines=3, bands=2):
    open(str(path) + ".img", "wb").write(b"\0" * size_bytes)
    open(str(path) + ".hdr", "w").write(
        "ENVI\nsamples = %d\nlines = %d\nbands = %d\nheader offset = 0\ndata type = %d\n"
        "interleave = bsq\nbyte order = 0\n" % (samples, lines, bands, data_type))


def test_each_error_is_clear_and_exits_1(tmp_path):
    write_raw_envi(tmp_path / "short", 4, 40)  # 96 bytes declared
    write_raw_envi(tmp_path / "complex", 6, 4 * 3 * 2 * 8)
    write_raw_envi(tmp_path / "orphan", 4, 96)
    os.remove(tmp_path / "orphan.hdr")
    empty = make(tmp_path, "empty", "8x8x4", "--nodata-border", 4)
    scene = make(tmp_path, "s", "8x8x4")
    mixed = make(tmp_path, "m", "8x8x4", "--endmembers", tmp_path / "em.csv")
    open(tmp_path / "far.csv", "w").write("wavelength_nm,a\n3000,0.1\n4000,0.2\n")
    (tmp_path / "taken.tif").write_text("x")
    cases = [
        (["info", tmp_path / "orphan.img"], "missingHeader"),
        (["info", tmp_path / "short.hdr"], "sizeMismatch"),
        (["denoise", tmp_path / "complex.hdr", tmp_path / "o.hdr", "--sigma", 0.1], "unsupportedType"),
        (["denoise", empty, tmp_path / "o.hdr", "--sigma", 0.1], "allNoData"),
        (["denoise", empty, tmp_path / "o.hdr", "--sigma", "auto"], "cannotEstimate"),
        (["unmix", empty, tmp_path / "far.csv", tmp_path / "o.hdr"], "noOverlap"),
        (["unmix", scene, tmp_path / "far.csv", tmp_path / "o.hdr"], "noOverlap"),
        # The residual would replace the abundances.
        (["unmix", mixed, tmp_path / "em.csv", tmp_path / "o.hdr", "--residual", tmp_path / "o.img"],
         "badOutputName"),
        (["unmix", mixed, tmp_path / "em.csv", tmp_path / "o.tif", "--residual",
          tmp_path / "sub" / ".." / "o.tif", "--force"], "badOutputName"),
        (["denoise", scene, tmp_path / "taken.tif", "--sigma", 0.1], "exists"),
        (["denoise", scene, tmp_path / "o.png", "--sigma", 0.1], "badOutputName"),
        (["denoise", scene, tmp_path / "o.hdr", "--sigma", 0.1, "--tile", 11], "badTile"),
        (["denoise", scene, tmp_path / "o.hdr", "--sigma", 0], "badSigma"),
        (["preview", scene, tmp_path / "o.png", "--rgb", "5000,550,460"], "badRgb"),
        (["info", tmp_path / "absent.hdr"], "notFound"),
    ]
    for args, reason in cases:
        result = velmar(*args, expect=1)
        last = result.stderr.splitlines()[-1]  # after any progress lines
        assert last.startswith("error: velmar-scene:" + reason + ": "), (args, result.stderr)
    assert not [p for p in os.listdir(tmp_path) if p.startswith("o.") or ".partial-" in p]
    # Bad usage is exit 2 with the usage text.
    assert "usage:" in velmar("denoise", scene, tmp_path / "o.hdr", expect=2).stderr
    assert "usage:" in velmar("frobnicate", expect=2).stderr
    assert "no option --tile" in velmar("unmix", scene, "a.csv", "o.hdr", "--tile", 3, expect=2).stderr
    assert "--group-size must be at least 11\n" in velmar("denoise", scene, tmp_path / "o.hdr", "--sigma", 0.1,
                                                       "--group-size", 3, expect=2).stderr


@pytest.mark.parametrize("command, limit_kb, reason", [
    ("denoise {scene} {out}.hdr --sigma 0.05 --quiet", 100, "(disk full?)"),  # GDAL's words
    ("preview {scene} {out}.png", 1, ": File too large")])
def test_a_full_disk_fails_cleanly(tmp_path, command, limit_kb, reason):
    scene = make(tmp_path, "s", "64x64x16", "--sigma", 0.05)
    # A file-size limit stands in for a full disk: writes fail with EFBIG.
    result = subprocess.run("ulimit -f %d; exec %s %s" % (
                                limit_kb, SCENE, command.format(scene=scene, out=tmp_path / "o")),
                            shell=True, capture_output=True, text=True)
    assert result.returncode == 1, result.stderr
    last = result.stderr.splitlines()[-1]
    assert last.startswith("error: velmar-scene:writeFailed: "), result.stderr
    assert reason in last, result.stderr
    assert not [p for p in os.listdir(tmp_path) if p.startswith("o.") or ".partial-" in p]


@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL])
def test_an_interrupted_run_leaves_no_finished_looking_file(tmp_path, signal_number):
    scene = make(tmp_path, "s", "192x192x16", "--sigma", 0.05)
    process = subprocess.Popen([SCENE, "denoise", scene, tmp_path / "o.hdr", "--sigma", "0.05",
                                "--tile", "24"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    # Wait until the output is being written, then interrupt.
    deadline = time.monotonic() + 30
    while not [p for p in os.listdir(tmp_path) if ".partial-" in p] and time.monotonic() < deadline:
        time.sleep(0.05)
    time.sleep(0.5)
    assert process.poll() is None, "finished before it could be interrupted"
    process.send_signal(signal_number)
    process.wait()
    names = os.listdir(tmp_path)
    assert "o.hdr" not in names and "o.img" not in names
    if signal_number != signal.SIGKILL:  # handled: temporary files removed
        assert not [p for p in names if ".partial-" in p]
    # What is left cannot be opened as a scene.
    for name in names:
        if ".partial-" in name and name.endswith(".img"):
            velmar("info", tmp_path / name, expect=1)


def test_netcdf_container_and_its_subdatasets(tmp_path):
    import shutil
    if shutil.which("gdal_translate") is None:
        pytest.skip("gdal-bin absent")
    scene = make(tmp_path, "s", "12x10x3", "--sigma", 0.01)
    nc = tmp_path / "s.nc"
    subprocess.check_call(["gdal_translate", "-q", "-of", "netCDF", str(scene)[:-4] + ".img", str(nc)])
    listing = velmar("info", nc).stdout
    name = 'NETCDF:"%s":Band2' % nc
    assert "bands: none (a container)" in listing and name in listing
    assert "size: 12 rows x 10 columns x 1 bands" in velmar("info", name).stdout
    result = velmar("denoise", nc, tmp_path / "o.hdr", "--sigma", 0.01, expect=1)
    assert result.stderr.startswith("error: velmar-scene:noBands: ") and name in result.stderr
