#!/usr/bin/python3
"""The tail of the null (accel='tail') against the exact count (run by
scripts/bench):

  /usr/bin/python3 bench/tail_bench.py BUILD [--quick]

The bench volume's study (the 91 x 109 x 91 grid, a brain-shaped mask of
about 228,000 voxels as bench/studies.py makes it, N = 20 smooth maps with
an effect in a blob, sign flips): p_fwe from 500 rearrangements with the
tail against 10,000 without, in the same run on all cores. Prints their
agreement (the largest difference of p_fwe where either is below 0.05, the
voxels significant at 0.05 by one and not the other) and the time saved;
--quick (make check's form) the same on a 46 x 55 x 46 grid, 250 against
5,000.
"""
import os
import sys
import time

import numpy as np
from scipy import ndimage

sys.path.insert(0, os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "python"))
import vorn  # noqa: E402
from figures import record  # noqa: E402  (bench/figures.py, beside this script)
from studies import brain_mask  # noqa: E402


def study(grid, N):
    """N smooth maps inside the mask, an effect of 0.9 standard deviations
    in a ball: (N,) + grid float32, the mask."""
    M = int(np.prod(grid) * 228_000 / (91 * 109 * 91))
    mask = brain_mask(grid, M)
    rng = np.random.default_rng(12)
    x, y, z = np.meshgrid(*(np.arange(n) for n in grid), indexing="ij")
    c = [n * f for n, f in zip(grid, (0.6, 0.45, 0.55))]
    r = grid[0] * 0.1
    ball = ((x - c[0]) ** 2 + (y - c[1]) ** 2 + (z - c[2]) ** 2) <= r * r
    Y = np.empty((N,) + tuple(grid), np.float32)
    for j in range(N):
        m = ndimage.gaussian_filter(rng.standard_normal(grid), 2.0)
        Y[j] = np.where(mask, m / m.std() + 0.9 * ball, 0.0)
    return Y, mask


def main():
    quick = "--quick" in sys.argv
    grid = (46, 55, 46) if quick else (91, 109, 91)
    few, many = (250, 5000) if quick else (500, 10000)
    Y, mask = study(grid, 20)
    runs = {}
    for name, n, accel in (("tail", few, "tail"), ("exact", many, "none")):
        t0 = time.perf_counter()
        runs[name] = vorn.permtest(Y, None, None, n_perm=n, seed=1, mask=mask, accel=accel)
        runs[name + "_s"] = time.perf_counter() - t0
    tail, exact = runs["tail"], runs["exact"]
    inside = tail.mask[None]
    a, b = tail.p_fwe[inside], exact.p_fwe[inside]
    low = (a < 0.05) | (b < 0.05)
    diff = float(np.abs(a - b)[low].max()) if low.any() else 0.0
    disagree = int(((a < 0.05) != (b < 0.05)).sum())
    fit = tail.p_fwe_gpdfit[0]
    print(f"tail, {grid[0]} x {grid[1]} x {grid[2]}, {int(inside.sum())} voxels, N = 20: "
          f"{few} rearrangements with the tail {runs['tail_s']:.1f} s, {many} without "
          f"{runs['exact_s']:.1f} s ({runs['exact_s'] / runs['tail_s']:.1f} x); "
          f"p_fwe below 0.05 at {int((a < 0.05).sum())} and {int((b < 0.05).sum())} voxels, "
          f"{disagree} disagree; largest |difference| where either is below 0.05: {diff:.4f}; "
          f"{int(tail.p_fwe_gpd.sum())} p from the tail (threshold {fit[0]:.1f}, shape "
          f"{fit[1]:.3f}, {fit[3]:.0f} exceedances, A^2 p {fit[5]:.2f}); smallest p "
          f"{a.min():.2e} and {b.min():.2e}")
    print(f"{'tail: time of ' + str(many) + ' exact / ' + str(few) + ' with the tail':<56} "
          f"{runs['exact_s'] / runs['tail_s']:8.2f}   goal >= 10")
    print(f"{'tail: largest |p_fwe difference| where either < 0.05':<56} {diff:8.4f}   goal <= 0.01")
    record("tail_speedup", runs["exact_s"] / runs["tail_s"])
    record("tail_max_diff", diff)
    record("tail_disagree", disagree)
    os.system("uptime")


if __name__ == "__main__":
    main()
