#!/usr/bin/python3
"""velmar-scene unmix on a generated scene (2048 x 2048 x 64 float32 ENVI,
1 GB, by default): peak RSS of the run and its pixel rate against sumfit's
in-memory rate on the scene's first lines (unmix_rate), wall and CPU time.
A run on 8 lines of the same width shows what every run costs besides its
pixels (start-up: loading GDAL's libraries and the module, opening files;
the finish): the rate ratio the command could reach if reading, converting
and writing cost nothing.

  scene_unmix_bench.py --bin BUILD/bin --work DIR [--size RxCxB] [--lines N] [--repeat N]

The two runs take turns --repeat times and each keeps its best wall and CPU
time, so that a shared machine's changing load hits both.
"""
import argparse
import os
import subprocess
import sys
import time


def run(command):
    start = time.monotonic()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("failed: %s\n%s" % (" ".join(command), process.stderr.read().decode()))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--size", default="2048x2048x64")
    parser.add_argument("--lines", type=int, default=512, help="lines for the in-memory rate")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rows, cols, bands = (int(v) for v in args.size.split("x"))
    scene = os.path.join(args.work, "unmix_scene.hdr")
    library = os.path.join(args.work, "unmix_library.csv")
    small = os.path.join(args.work, "unmix_small.hdr")
    small_library = os.path.join(args.work, "unmix_small_library.csv")
    for path, size, endmembers in ((scene, args.size, library),
                                   (small, "8x%dx%d" % (cols, bands), small_library)):
        if not os.path.exists(path):
            subprocess.check_call([os.path.join(args.bin, "make_scene"), "--size", size, "--base",
                                   "512", "--sigma", "0.01", "--out", path, "--endmembers", endmembers])
    memory_wall = memory_cpu = wall = cpu = fixed_wall = fixed_cpu = float("inf")
    peak = 0.0
    for _ in range(args.repeat):
        out = subprocess.check_output([os.path.join(args.bin, "unmix_rate"), scene, library,
                                       str(args.lines)])
        pixels, round_wall, round_cpu = out.split()
        pixels = int(pixels)
        memory_wall, memory_cpu = min(memory_wall, float(round_wall)), min(memory_cpu, float(round_cpu))
        round_wall, round_cpu, round_peak = run(
            [os.path.join(args.bin, "velmar-scene"), "unmix", scene, library,
             os.path.join(args.work, "unmix_out.hdr"), "--force", "--quiet"])
        wall, cpu, peak = min(wall, round_wall), min(cpu, round_cpu), max(peak, round_peak)
        round_wall, round_cpu, _ = run(
            [os.path.join(args.bin, "velmar-scene"), "unmix", small, small_library,
             os.path.join(args.work, "unmix_small_out.hdr"), "--force", "--quiet"])
        fixed_wall, fixed_cpu = min(fixed_wall, round_wall), min(fixed_cpu, round_cpu)
    total = rows * cols
    print("| run | pixels | wall s | CPU s | pixels/s (wall) | pixels/s (CPU) | peak MB |")
    print("|---|---|---|---|---|---|---|")
    print("| sumfit in memory | %d | %.2f | %.2f | %.0f | %.0f | - |" % (
        pixels, memory_wall, memory_cpu, pixels / memory_wall, pixels / memory_cpu))
    print("| velmar-scene unmix %s | %d | %.2f | %.2f | %.0f | %.0f | %.0f |" % (
        args.size, total, wall, cpu, total / wall, total / cpu, peak))
    print("| velmar-scene unmix 8x%dx%d (a run's fixed cost) | %d | %.2f | %.2f | - | - | - |" % (
        cols, bands, 8 * cols, fixed_wall, fixed_cpu))
    print("\nrate ratio (scene / in memory): wall %.2f, CPU %.2f" % (
        (total / wall) / (pixels / memory_wall), (total / cpu) / (pixels / memory_cpu)))
    # The in-memory time of the whole scene plus one run's fixed cost.
    in_memory_wall = total / (pixels / memory_wall)
    in_memory_cpu = total / (pixels / memory_cpu)
    print("ceiling with free reading, conversion and writing: wall %.2f, CPU %.2f" % (
        in_memory_wall / (in_memory_wall + fixed_wall), in_memory_cpu / (in_memory_cpu + fixed_cpu)))


if __name__ == "__main__":
    main()
