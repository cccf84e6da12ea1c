#!/usr/bin/python3
"""Benchmark of velmar.dask's unmixing, each figure measured side by side in
one run (ratios matter; absolute times depend on the machine's load).

    dask_bench.py BUILD_DIR [--rows 2048] [--cols 2048] [--bands 64]
                  [--endmembers 4] [--chunk-rows 256] [--repeat 7]

A synthetic scene is generated on the workers and kept there (persist), so
the timed part is the unmixing graph alone: velmar.dask.unmix (sumfit) on a
LocalCluster of 1 and of 2 worker processes (1 thread each); the in-process
velmar.sumfit on the same scene with every core and with one thread; and
two plain processes (no Dask) unmixing half the scene each with
velmar.sumfit on one thread, what the machine gives two processes of this
work: the reference for the workers' scaling.  The five runs take turns
for --repeat rounds (both clusters and both processes stay up), so that a changing load on a shared machine hits all of them; the
table gives each one's best and median time, and the median CPU seconds its
processes used (the worker processes' or this one's), the work done
whatever share of a loaded machine each run got.  Prints the pixel rates
and four ratios: 2 workers over 1, Dask over in-process, and what two
threads and two plain processes gave over one thread at the time.
"""

import argparse
import os
import statistics
import sys
import time


def make_block(endmembers, seed, block_info=None):
    """One chunk of the synthetic scene: Dirichlet abundances of the
    endmembers plus noise, seeded by the chunk's place."""
    import numpy as np
    info = block_info[None]
    rows, cols, bands = info["chunk-shape"]
    place = info["chunk-location"]
    rng = np.random.default_rng([seed, *place])
    abundances = rng.dirichlet(np.ones(endmembers.shape[1]), size=(rows, cols))
    return abundances @ endmembers.T + 0.01 * rng.standard_normal((rows, cols, bands))


def lazy_scene(args, endmembers):
    import dask.array as da
    import numpy as np
    chunks = ((args.chunk_rows,) * (args.rows // args.chunk_rows)
              + ((args.rows % args.chunk_rows,) if args.rows % args.chunk_rows else ()),
              (args.cols,), (args.bands,))
    return da.map_blocks(make_block, endmembers, 7, chunks=chunks, dtype=np.float64,
                         meta=np.empty((0, 0, 0)))


class DaskSide:
    """A LocalCluster of `workers` processes (1 thread each) holding the
    scene; times velmar.dask.unmix on it."""

    def __init__(self, args, endmembers, workers):
        import velmar
        from distributed import Client, LocalCluster
        self.cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                    dashboard_address=":0", silence_logs=40)
        self.client = Client(self.cluster, set_as_default=False)
        self.client.wait_for_workers(workers)
        self.endmembers = endmembers
        with self.client.as_current():
            self.cube = self.spread(lazy_scene(args, endmembers))
        # Load the module on every worker before timing.
        self.client.run(lambda: velmar.sumfit(endmembers, endmembers[:, :1].T[None, :, :]))

    def spread(self, scene):
        """`scene` persisted with each worker holding an equal run of its
        chunks (as a scene read on the workers is spread), so that the
        unmixing tasks run where their blocks lie.  Dask's rebalance moves
        nothing while the workers' memory is below its thresholds."""
        import dask.array as da
        import numpy as np
        from distributed import wait
        workers = sorted(self.client.scheduler_info()["workers"])
        starts = np.cumsum((0,) + scene.chunks[0])
        count = len(scene.chunks[0])
        parts = []
        for k, worker in enumerate(workers):
            first, last = k * count // len(workers), (k + 1) * count // len(workers)
            part = scene[starts[first]:starts[last]]
            parts.append(self.client.persist(part, workers=[worker], allow_other_workers=False))
        wait(parts)
        return da.concatenate(parts, axis=0)

    def seconds(self):
        import velmar.dask
        from distributed import wait
        with self.client.as_current():
            cpu = sum(self.client.run(time.process_time).values())
            start = time.perf_counter()
            abundances = self.client.persist(velmar.dask.unmix(self.endmembers, self.cube))
            wait(abundances)
            elapsed = time.perf_counter() - start
            cpu = sum(self.client.run(time.process_time).values()) - cpu
        del abundances
        return elapsed, cpu

    def close(self):
        self.client.close()
        self.cluster.close()


def plain_process(connection, args, endmembers, rows):
    """A process of ProcessSide: unmixes its lines of the scene with
    velmar.sumfit on one thread each time it is told to."""
    import dask
    import numpy as np
    import velmar
    velmar.set_num_threads(1)
    with dask.config.set(scheduler="synchronous"):
        part = np.ascontiguousarray(lazy_scene(args, endmembers)[rows[0]:rows[1]].compute())
    velmar.sumfit(endmembers, part[:1, :1])
    connection.send("ready")
    while connection.recv() == "go":
        cpu = time.process_time()
        velmar.sumfit(endmembers, part)
        connection.send(time.process_time() - cpu)
    connection.close()


class ProcessSide:
    """`workers` plain processes (no Dask), each holding an equal run of the
    scene's chunks and unmixing it with velmar.sumfit on one thread: what
    the machine gives several processes of this work, the reference for the
    workers' scaling."""

    def __init__(self, args, endmembers, workers):
        import multiprocessing
        import numpy as np
        context = multiprocessing.get_context("spawn")
        count = len(lazy_scene(args, endmembers).chunks[0])
        starts = np.cumsum((0,) + lazy_scene(args, endmembers).chunks[0])
        self.connections, self.processes = [], []
        for k in range(workers):
            rows = (int(starts[k * count // workers]), int(starts[(k + 1) * count // workers]))
            ours, theirs = context.Pipe()
            process = context.Process(target=plain_process, args=(theirs, args, endmembers, rows))
            process.start()
            self.connections.append(ours)
            self.processes.append(process)
        for connection in self.connections:
            connection.recv()

    def seconds(self):
        start = time.perf_counter()
        for connection in self.connections:
            connection.send("go")
        cpu = sum(connection.recv() for connection in self.connections)
        return time.perf_counter() - start, cpu

    def close(self):
        for connection in self.connections:
            connection.send("stop")
        for process in self.processes:
            process.join()


class InProcessSide:
    """`cube` in this process; times velmar.sumfit on it with `threads`
    threads (0: every core)."""

    def __init__(self, cube, endmembers, threads=0):
        import velmar
        self.cube, self.endmembers, self.threads = cube, endmembers, threads
        velmar.sumfit(endmembers, cube[:1, :1])

    def seconds(self):
        import velmar
        velmar.set_num_threads(self.threads)
        try:
            cpu, start = time.process_time(), time.perf_counter()
            velmar.sumfit(self.endmembers, self.cube)
            return time.perf_counter() - start, time.process_time() - cpu
        finally:
            velmar.set_num_threads(0)

    def close(self):
        del self.cube


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("--rows", type=int, default=2048)
    parser.add_argument("--cols", type=int, default=2048)
    parser.add_argument("--bands", type=int, default=64)
    parser.add_argument("--endmembers", type=int, default=4)
    parser.add_argument("--chunk-rows", type=int, default=256,
                        help="lines per chunk (256: 268 MB chunks at the default size, "
                             "a few hundred MB as the README advises)")
    parser.add_argument("--repeat", type=int, default=7,
                        help="rounds, the five runs taking turns")
    args = parser.parse_args()
    package = os.path.join(os.path.abspath(args.build_dir), "python")
    sys.path.insert(0, package)
    # Worker processes find the package the same way.
    os.environ["PYTHONPATH"] = os.pathsep.join(
        [package] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    import numpy as np
    x = np.linspace(0, 1, args.bands)
    endmembers = np.asfortranarray(np.stack(
        [0.3 + 0.25 * np.sin(2 * np.pi * (x * (k + 1) + 0.1 * k)) for k in range(args.endmembers)],
        axis=1))

    import dask
    with dask.config.set(scheduler="threads"):
        cube = np.ascontiguousarray(lazy_scene(args, endmembers).compute())
    sides = {"velmar.dask.unmix, 1 worker process": DaskSide(args, endmembers, 1),
             "velmar.dask.unmix, 2 worker processes": DaskSide(args, endmembers, 2),
             "velmar.sumfit in process, every core": InProcessSide(cube, endmembers),
             "velmar.sumfit in process, 1 thread": InProcessSide(cube, endmembers, threads=1),
             "velmar.sumfit, 2 plain processes": ProcessSide(args, endmembers, 2)}
    del cube

    times = {name: [] for name in sides}
    cpu_times = {name: [] for name in sides}
    for _ in range(args.repeat):
        for name, side in sides.items():
            wall, cpu = side.seconds()
            times[name].append(wall)
            cpu_times[name].append(cpu)
    for side in sides.values():
        side.close()
    pixels = args.rows * args.cols
    best = {name: min(t) for name, t in times.items()}
    median = {name: statistics.median(t) for name, t in times.items()}
    cpu = {name: statistics.median(t) for name, t in cpu_times.items()}
    print(f"unmixing (sumfit) {args.rows} x {args.cols} x {args.bands}, "
          f"{args.endmembers} endmembers, chunks of {args.chunk_rows} lines; "
          f"{os.cpu_count()} cores; {args.repeat} rounds taking turns")
    print(f"{'run':<40} {'best s':>7} {'Mpixel/s':>9} {'median s':>9} {'Mpixel/s':>9} "
          f"{'CPU s':>6}")
    for name in sides:
        print(f"{name:<40} {best[name]:7.2f} {pixels / best[name] / 1e6:9.3f} "
              f"{median[name]:9.2f} {pixels / median[name] / 1e6:9.3f} {cpu[name]:6.2f}")
    one, two, local, local_one, processes = sides
    for label, faster, slower, wanted in (
            ("2 workers / 1 worker", two, one, "(acceptance >= 1.7x)"),
            ("Dask (2 workers) / in-process", two, local, "(acceptance >= 0.8x)"),
            ("in process, every core / 1 thread", local, local_one, "(what two threads gave)"),
            ("2 plain processes / 1 thread", processes, local_one,
             "(what two processes gave, without Dask)")):
        print(f"{label:<34} best {best[slower] / best[faster]:.2f}x, median "
              f"{median[slower] / median[faster]:.2f}x {wanted}")
    print(f"CPU seconds (median, every thread of the processes that ran it): Dask 2 workers / "
          f"in-process {cpu[two] / cpu[local]:.2f}x (the engine's cost whatever the load)")


if __name__ == "__main__":
    main()
