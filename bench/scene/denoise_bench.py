#!/usr/bin/python3
"""Denoising quality, time and peak memory of velmar-scene on scenes with
known added noise.

  denoise_bench.py tiles  --bin BUILD/bin --work DIR [--scene synthetic:RxCxB|jasper]...
                          [--sigma S]... [--configs whole,32/12,64/12/fixed,...]
                          [--precision single]
  denoise_bench.py params --bin BUILD/bin --work DIR [--scene ...]... [--sigma S]...

`tiles` runs the whole cube as one cubeclean call (tile >= scene, the
subspace rank as given: --fixed-rank) beside tiled runs (TILE/HALO, each
tile's rank fitted to its data; TILE/HALO/fixed keeps the given rank in
every tile) and prints PSNR to the clean scene, the seam check (PSNR within
8 pixels of inner tile borders against the rest; "seam" is that difference
less the whole cube's in the same regions, which takes their content out;
"worst tile seam" is the same within each tile core, the lowest: when tiles
differ in quality, as with ranks fitted per tile, the pooled figure also
weighs tiles differently near borders and elsewhere; as tiles blend across
their borders, a core's border strips also hold its neighbours' shares),
CPU time and peak RSS of each run (measured on the child process), with
ratios to the whole cube.
`params` runs parameter sets (whole cube) and prints PSNR and time, for
choosing the defaults of the cubeclean parameter table.
Jasper Ridge comes from ../shared/fixtures (raw / 5000 = reflectance).
"""
import argparse
import os
import subprocess
import sys

import numpy as np

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "shared",
                        "fixtures", "hyperspectral", "jasper_ridge", "jasper_cube.npy")
SEAM_BAND = 8  # pixels on each side of an inner tile border


# The commands run in a small process of their own, started before any
# scene is loaded: a child's peak RSS starts at its parent's resident size
# when it is forked (and exec keeps it), so children of this bench, holding
# whole scenes, would report the bench's size instead of their own.
RUNNER = r"""
import os, subprocess, sys
for line in sys.stdin:
    command = line.rstrip("\n").split("\0")
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    error = process.stderr.read().decode().replace("\n", " ") if status else ""
    print(status, usage.ru_utime + usage.ru_stime, usage.ru_maxrss, error, flush=True)
"""
runner = None


def run(command):
    """Runs `command`; returns (CPU seconds, peak RSS in MB).  CPU time (user +
    system) rather than wall time: on a shared, loaded machine it moves less."""
    runner.stdin.write("\0".join(command) + "\n")
    runner.stdin.flush()
    status, seconds, peak, error = (runner.stdout.readline().rstrip("\n").split(" ", 3) + [""])[:4]
    if status != "0":
        sys.exit("failed: %s\n%s" % (" ".join(command), error))
    return float(seconds), int(peak) / 1024.0


def read_envi_bsq(stem, rows, cols, bands):
    return np.fromfile(stem + ".img", "<f4").reshape(bands, rows, cols).transpose(1, 2, 0)


def prepare(scene, sigma, args):
    """Writes the noisy scene; returns (input path, clean cube rows x cols x bands)."""
    name = "%s_%g" % (scene.replace(":", "_"), sigma)
    if scene == "jasper":
        clean = np.load(FIXTURES).astype(np.float64) / 5000
        noisy = clean + np.random.default_rng(7).normal(0, sigma, clean.shape)
        path = os.path.join(args.work, name + ".npy")
        np.save(path, np.asfortranarray(noisy.astype(np.float32)))
        return path, clean
    rows, cols, bands = (int(v) for v in scene.split(":")[1].split("x"))
    path = os.path.join(args.work, name + ".hdr")
    clean_path = os.path.join(args.work, name + "_clean.hdr")
    subprocess.check_call([os.path.join(args.bin, "make_scene"), "--size", "%dx%dx%d" % (rows, cols, bands),
                           "--sigma", str(sigma), "--out", path, "--clean", clean_path])
    return path, read_envi_bsq(clean_path[:-4], rows, cols, bands).astype(np.float64)


def psnr(clean, estimate, mask=None):
    peak = np.abs(clean).max()
    error = (estimate - clean) ** 2
    mse = error[mask].mean() if mask is not None else error.mean()
    return 10 * np.log10(peak * peak / mse)


def core_starts(length, tile, minimum_edge):
    """Starts of the tile cores along an axis (as velmar-scene plans them)."""
    starts = list(range(0, length, tile))
    if len(starts) > 1 and length - starts[-1] < minimum_edge:
        starts.pop()
    return starts


def worst_tile_seam(clean, result, whole, near, tile, minimum_edge):
    """The lowest seam of a tile core with pixels both near its borders and
    elsewhere: (near - elsewhere) of `result` less that of `whole`, in dB."""
    rows, cols = near.shape
    error = ((result - clean) ** 2).sum(axis=2)
    whole_error = ((whole - clean) ** 2).sum(axis=2)
    row_starts = core_starts(rows, tile, minimum_edge) + [rows]
    col_starts = core_starts(cols, tile, minimum_edge) + [cols]
    worst = None
    for r0, r1 in zip(row_starts, row_starts[1:]):
        for c0, c1 in zip(col_starts, col_starts[1:]):
            mask = near[r0:r1, c0:c1]
            if not mask.any() or mask.all():
                continue
            ours, theirs = error[r0:r1, c0:c1], whole_error[r0:r1, c0:c1]
            seam = 10 * np.log10(theirs[mask].mean() / ours[mask].mean()) - 10 * np.log10(
                theirs[~mask].mean() / ours[~mask].mean())
            worst = seam if worst is None else min(worst, seam)
    return worst


def seam_mask(rows, cols, tile, minimum_edge):
    near = np.zeros((rows, cols), bool)
    for start in core_starts(rows, tile, minimum_edge)[1:]:
        near[max(0, start - SEAM_BAND):start + SEAM_BAND, :] = True
    for start in core_starts(cols, tile, minimum_edge)[1:]:
        near[:, max(0, start - SEAM_BAND):start + SEAM_BAND] = True
    return near


def denoise(args, path, out, sigma, extra):
    command = [os.path.join(args.bin, "velmar-scene"), "denoise", path, out, "--sigma", str(sigma),
               "--precision", args.precision, "--force", "--quiet"] + extra
    return run(command)


def tiles(args):
    print("| scene | sigma | tile/halo | PSNR dB | near borders | elsewhere | seam dB | worst tile seam dB | CPU s | peak MB | CPU ratio | memory ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for scene in args.scene:
        for sigma in args.sigma:
            path, clean = prepare(scene, sigma, args)
            rows, cols, bands = clean.shape
            whole = None
            whole_result = None
            for config in args.configs.split(","):
                fields = config.split("/")
                if config == "whole":
                    tile, halo = max(rows, cols), 0
                else:
                    tile, halo = int(fields[0]), int(fields[1])
                extra = ["--tile", str(tile), "--halo", str(halo)]
                if config == "whole" or fields[2:] == ["fixed"]:
                    extra.append("--fixed-rank")
                out = os.path.join(args.work, "out.hdr")
                seconds, peak = denoise(args, path, out, sigma, extra)
                result = read_envi_bsq(out[:-4], rows, cols, bands).astype(np.float64)
                quality = psnr(clean, result)
                if whole is None:
                    whole = (seconds, peak)
                    whole_result = result
                near_text = far_text = seam_text = tile_text = "-"
                near = seam_mask(rows, cols, tile, args.minimum_edge)
                if near.any():
                    near3 = np.broadcast_to(near[:, :, None], clean.shape)
                    near_db, far_db = psnr(clean, result, near3), psnr(clean, result, ~near3)
                    near_text, far_text = "%.2f" % near_db, "%.2f" % far_db
                    # The same regions' PSNR of the whole cube takes their content out.
                    seam = (near_db - psnr(clean, whole_result, near3)) - (
                        far_db - psnr(clean, whole_result, ~near3))
                    seam_text = "%+.2f" % seam
                    tile_seam = worst_tile_seam(clean, result, whole_result, near, tile,
                                                args.minimum_edge)
                    tile_text = "-" if tile_seam is None else "%+.2f" % tile_seam
                print("| %s | %g | %s | %.2f | %s | %s | %s | %s | %.1f | %.0f | %.2f | %.2f |" % (
                    scene, sigma, config, quality, near_text, far_text, seam_text, tile_text,
                    seconds, peak,
                    seconds / whole[0], peak / whole[1]), flush=True)


PARAMETER_SETS = [
    # patch, radius, step, iterations, rank, group
    (4, 8, 3, 3, 4, 45),
    (5, 10, 4, 4, 3, 70),
    (4, 8, 3, 3, 3, 45),
    (5, 8, 3, 3, 4, 45),
    (4, 10, 3, 3, 4, 60),
    (4, 8, 2, 3, 4, 45),
    (4, 8, 3, 2, 4, 45),
    (6, 10, 4, 3, 4, 50),
]
NAMES = ["patch-size", "search-radius", "grid-step", "iterations", "subspace-rank", "group-size"]


def params(args):
    print("| scene | sigma | patch, radius, step, iterations, rank, group | PSNR dB | CPU s |")
    print("|---|---|---|---|---|")
    for scene in args.scene:
        for sigma in args.sigma:
            path, clean = prepare(scene, sigma, args)
            rows, cols, bands = clean.shape
            for values in PARAMETER_SETS:
                extra = ["--tile", str(max(rows, cols)), "--halo", "0", "--fixed-rank"]
                for name, value in zip(NAMES, values):
                    extra += ["--" + name, str(value)]
                out = os.path.join(args.work, "out.hdr")
                seconds, _ = denoise(args, path, out, sigma, extra)
                result = read_envi_bsq(out[:-4], rows, cols, bands).astype(np.float64)
                print("| %s | %g | %s | %.2f | %.1f |" % (scene, sigma, ", ".join(map(str, values)),
                                                        psnr(clean, result), seconds), flush=True)


def main():
    global runner
    runner = subprocess.Popen([sys.executable, "-c", RUNNER], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["tiles", "params"])
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--scene", action="append")
    parser.add_argument("--sigma", action="append", type=float)
    parser.add_argument("--configs", default="whole,32/12,48/12,64/12,96/12,128/12")
    parser.add_argument("--precision", default="single")
    parser.add_argument("--minimum-edge", type=int, default=12, help="patch size + search radius")
    args = parser.parse_args()
    args.scene = args.scene or ["synthetic:256x256x31", "jasper"]
    args.sigma = args.sigma or [0.05]
    os.makedirs(args.work, exist_ok=True)
    if args.scene.count("jasper") and not os.path.exists(FIXTURES):
        print("Jasper Ridge fixture absent; skipped")
        args.scene.remove("jasper")
    (tiles if args.mode == "tiles" else params)(args)


if __name__ == "__main__":
    main()
