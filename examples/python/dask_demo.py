#!/usr/bin/python3
"""Denoising and unmixing a scene on a Dask cluster with velmar.dask.

    PYTHONPATH=build/release/python /usr/bin/python3 examples/python/dask_demo.py OUT_DIR
        [--scheduler tcp://HOST:8786]

Writes a synthetic noisy scene (ENVI) into OUT_DIR, then on the cluster
(a local one of 2 worker processes unless --scheduler names one) reads it
lazily, denoises it tile by tile, unmixes the denoised scene, writes both
results as ENVI files beside it, and saves a figure (dask_demo.png) of a
noisy band, the same band denoised, and the abundance maps.  On a real
cluster OUT_DIR must be on a filesystem every worker reads and writes.
"""

import argparse
import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import velmar.dask  # noqa: E402

NAMES = ["soil", "vegetation", "water"]


def synthetic_scene(rows=160, cols=200, bands=32, sigma=0.03, seed=1):
    """Smooth abundance fields of three spectra, plus Gaussian noise: the
    noisy cube, the clean one, the spectra, their wavelengths and sigma."""
    rng = np.random.default_rng(seed)
    wavelengths = np.linspace(420, 2400, bands)
    x = (wavelengths - 420) / 1980
    spectra = np.stack([0.15 + 0.25 * x, 0.05 + 0.45 / (1 + np.exp(-(x - 0.2) * 40)) * (1.2 - x),
                        0.08 * np.exp(-4 * x)], axis=1)
    yy, xx = np.mgrid[0:rows, 0:cols] / max(rows, cols)
    fields = np.stack([np.sin(6 * xx) + 1.2, np.cos(5 * yy + 3 * xx) + 1.1,
                       np.exp(-((xx - 0.6) ** 2 + (yy - 0.4) ** 2) * 20) * 3], axis=2)
    abundances = fields / fields.sum(axis=2, keepdims=True)
    clean = abundances @ spectra.T
    noisy = clean + sigma * rng.standard_normal(clean.shape)
    return noisy, clean, spectra, wavelengths, sigma


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("out_dir")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    args = parser.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    path = lambda name: os.path.join(os.path.abspath(args.out_dir), name)  # noqa: E731

    cluster = None
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    print(f"cluster: {len(client.scheduler_info()['workers'])} workers")

    noisy, clean, spectra, wavelengths, sigma = synthetic_scene()
    velmar.dask.to_scene(noisy, path("noisy.hdr"), overwrite=True)

    scene = velmar.dask.read_scene(path("noisy.hdr"), chunks=80).astype(np.float32)
    denoised = velmar.dask.cubeclean(scene, sigma)
    velmar.dask.to_scene(denoised, path("denoised.hdr"), like=path("noisy.hdr"), overwrite=True)

    abundances = velmar.dask.unmix(spectra, velmar.dask.read_scene(path("denoised.hdr"), chunks=80))
    velmar.dask.to_scene(abundances, path("abundances.hdr"), like=path("noisy.hdr"),
                         band_names=NAMES, overwrite=True)
    maps = velmar.dask.read_scene(path("abundances.hdr")).compute()
    cleaned = velmar.dask.read_scene(path("denoised.hdr")).compute()

    band = 20
    figure, axes = plt.subplots(1, 2 + len(NAMES), figsize=(3.2 * (2 + len(NAMES)), 3.4))
    limits = np.percentile(noisy[:, :, band], [1, 99])
    axes[0].imshow(noisy[:, :, band], cmap="gray", vmin=limits[0], vmax=limits[1])
    axes[0].set_title(f"noisy, {wavelengths[band]:.0f} nm")
    axes[1].imshow(cleaned[:, :, band], cmap="gray", vmin=limits[0], vmax=limits[1])
    axes[1].set_title("denoised")
    for k, name in enumerate(NAMES):
        axes[2 + k].imshow(maps[:, :, k], cmap="viridis", vmin=0, vmax=1)
        axes[2 + k].set_title(f"abundance: {name}")
    for axis in axes:
        axis.set_axis_off()
    figure.tight_layout()
    figure.savefig(path("dask_demo.png"), dpi=90)
    rms = lambda cube: np.sqrt(np.mean((cube - clean) ** 2))  # noqa: E731
    print(f"noise sigma {sigma}: RMS error to the clean scene {rms(noisy):.4f} noisy, "
          f"{rms(cleaned):.4f} denoised")
    print(f"wrote {path('denoised.hdr')}, {path('abundances.hdr')}, {path('dask_demo.png')}")
    client.close()
    if cluster is not None:
        cluster.close()


if __name__ == "__main__":
    main()
