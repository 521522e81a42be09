#!/usr/bin/python3
"""The study's time per rearrangement with cluster inference on against
off (run by scripts/bench):

  /usr/bin/python3 bench/cluster_bench.py BUILD [--quick]

The bench volume's study of bench/tail_bench.py (91 x 109 x 91, a
brain-shaped mask of about 228,000 voxels, N = 20, sign flips) by
vorn.permtest in this process on all cores, 200 rearrangements a call,
with cluster_threshold='p=0.01' and without, the two alternated in 5 pairs
so that both see the same load; the time per rearrangement is a call's
over its rearrangements, and the figure is the median over the pairs of
on / off (goal: at most 1.10). --quick: the 46 x 55 x 46 grid, 100
rearrangements, 3 pairs.
"""
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "python"))
import vorn  # noqa: E402
from figures import record  # noqa: E402  (bench/figures.py, beside this script)
from tail_bench import study  # noqa: E402


def main():
    quick = "--quick" in sys.argv
    grid = (46, 55, 46) if quick else (91, 109, 91)
    perms, pairs = (100, 3) if quick else (200, 5)
    Y, mask = study(grid, 20)
    vorn.permtest(Y, None, None, n_perm=20, seed=1, mask=mask)  # threads and pages warm

    def ms_per_rearrangement(**options):
        t0 = time.perf_counter()
        vorn.permtest(Y, None, None, n_perm=perms, seed=1, mask=mask, **options)
        return (time.perf_counter() - t0) * 1e3 / perms

    on, off = [], []
    for i in range(pairs):
        # the order within a pair alternates, so neither always goes first
        for clusters in ((True, False) if i % 2 == 0 else (False, True)):
            if clusters:
                on.append(ms_per_rearrangement(cluster_threshold="p=0.01"))
            else:
                off.append(ms_per_rearrangement())
    ratio = float(np.median(np.array(on) / np.array(off)))
    load = os.getloadavg()
    print(f"clusters, {grid[0]} x {grid[1]} x {grid[2]}, {int(mask.sum())} voxels, N = 20, "
          f"{perms} rearrangements a call, {pairs} pairs: with cluster_threshold 'p=0.01' "
          f"{np.median(on):.2f} ms per rearrangement, without {np.median(off):.2f} ms "
          f"(on {', '.join(f'{x:.2f}' for x in on)}; off {', '.join(f'{x:.2f}' for x in off)}); "
          f"load {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} cores")
    label = "clusters: time per rearrangement, on / off (median)"
    print(f"{label:<56} {ratio:8.3f}   goal <= 1.10")
    record("cluster_on_ms", float(np.median(on)))
    record("cluster_off_ms", float(np.median(off)))
    record("cluster_over_off", ratio)


if __name__ == "__main__":
    main()
