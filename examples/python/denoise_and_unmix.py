#!/usr/bin/python3
"""Denoises and unmixes a hyperspectral scene with velmar, and saves a figure:
noisy and denoised false colour, the abundance maps, and one pixel's spectrum
before and after denoising.

    denoise_and_unmix.py OUTPUT.png [--cube CUBE.npy --endmembers E.npy] [--sigma S]

Without --cube a synthetic scene is built: four materials with smooth
spectra mixed over a lake, fields, soil and a road, plus Gaussian noise.
A cube file holds (rows, cols, bands); the endmembers file (bands, materials).
"""

import argparse
import time

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import velmar  # noqa: E402


def synthetic_scene(rows=96, cols=96, bands=48, seed=3):
    """(clean cube, endmembers, abundances) of a small made-up landscape."""
    wavelengths = np.linspace(400, 2500, bands)
    bump = lambda centre, width: np.exp(-(((wavelengths - centre) / width) ** 2))  # noqa: E731
    endmembers = np.stack([
        0.08 * bump(480, 120) + 0.01,                          # water
        0.05 + 0.45 / (1 + np.exp(-(wavelengths - 720) / 15)) * bump(900, 900),  # vegetation
        0.15 + 0.25 * (wavelengths - 400) / 2100,             # soil
        0.30 + 0.05 * bump(1200, 600),                        # concrete
    ], axis=1)
    y, x = np.mgrid[0:rows, 0:cols] / max(rows, cols)
    water = np.clip(1.5 - 6 * np.hypot(x - 0.25, y - 0.3), 0, 1)
    road = np.clip(1 - 40 * np.abs(y - 0.7 - 0.1 * x), 0, 1)
    fields = (1 - water) * (1 - road) * (0.5 + 0.5 * np.sin(12 * x) * np.cos(7 * y))
    soil = np.clip(1 - water - road - fields, 0, None)
    abundances = np.stack([water, fields, soil, road], axis=2)
    abundances /= abundances.sum(axis=2, keepdims=True)
    cube = abundances @ endmembers.T                             # (rows, cols, bands), C order
    return cube, endmembers, abundances


def false_colour(cube, bands):
    rgb = cube[:, :, bands]
    low, high = np.percentile(rgb, [1, 99])
    return np.clip((rgb - low) / (high - low), 0, 1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("output")
    parser.add_argument("--cube")
    parser.add_argument("--endmembers")
    parser.add_argument("--sigma", type=float, default=0.02,
                        help="noise added to the synthetic scene, and the denoiser's sigma")
    args = parser.parse_args()

    if args.cube:
        noisy = np.load(args.cube).astype(np.float64)
        endmembers = np.load(args.endmembers)
        truth = None
        names = [f"endmember {k + 1}" for k in range(endmembers.shape[1])]
    else:
        clean, endmembers, truth = synthetic_scene()
        names = ["water", "vegetation", "soil", "road"]
        rng = np.random.default_rng(11)
        noisy = clean + args.sigma * rng.standard_normal(clean.shape)
    # Fortran order is the layout cubeclean reads: lent without a copy.
    noisy = np.asfortranarray(noisy)

    start = time.perf_counter()
    denoised = velmar.cubeclean(noisy, args.sigma)
    denoise_seconds = time.perf_counter() - start
    start = time.perf_counter()
    abundances = velmar.sumfit(endmembers, denoised)
    unmix_seconds = time.perf_counter() - start
    print(f"cube {noisy.shape}: cubeclean {denoise_seconds:.2f} s, sumfit {unmix_seconds:.2f} s")
    if truth is not None:
        peak = np.abs(clean).max()
        for name, cube in (("noisy", noisy), ("denoised", denoised)):
            psnr = 20 * np.log10(peak / np.sqrt(np.mean((cube - clean) ** 2)))
            print(f"  PSNR {name}: {psnr:.1f} dB")
        noisy_error = np.abs(velmar.sumfit(endmembers, noisy) - truth).mean()
        print(f"  mean abundance error: noisy {noisy_error:.4f}, "
              f"denoised {np.abs(abundances - truth).mean():.4f}")

    bands = noisy.shape[2]
    rgb = [int(bands * f) for f in (0.15, 0.3, 0.6)]
    count = abundances.shape[2]
    figure, axes = plt.subplots(2, max(3, count), figsize=(3.2 * max(3, count), 6.4))
    for ax in axes.ravel():
        ax.axis("off")
    axes[0, 0].imshow(false_colour(noisy, rgb))
    axes[0, 0].set_title("noisy (false colour)")
    axes[0, 1].imshow(false_colour(denoised, rgb))
    axes[0, 1].set_title("denoised")
    row, col = noisy.shape[0] // 3, noisy.shape[1] // 2
    spectrum = axes[0, 2]
    spectrum.axis("on")
    spectrum.plot(noisy[row, col], label="noisy", lw=0.8)
    spectrum.plot(denoised[row, col], label="denoised", lw=1.5)
    spectrum.set_title(f"pixel ({row}, {col})")
    spectrum.set_xlabel("band")
    spectrum.legend()
    for k in range(count):
        axes[1, k].imshow(abundances[:, :, k], vmin=0, vmax=1, cmap="viridis")
        axes[1, k].set_title(f"abundance: {names[k]}")
    figure.tight_layout()
    figure.savefig(args.output, dpi=80)
    print(f"figure: {args.output}")


if __name__ == "__main__":
    main()
