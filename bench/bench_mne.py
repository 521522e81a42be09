#!/usr/bin/python3
"""vorn.mne.spatio_temporal_cluster_1samp_test against MNE-Python's, on the
same data in the same run: 64 EEG channels (BioSemi's layout and MNE's
channel adjacency) x 200 time points, 20 subjects, one-sample TFCE
(threshold=dict(start=0, step=0.2): MNE steps it by 0.2, vorn integrates
exactly), per permutation.

    bench/bench_mne.py BUILD      (called by scripts/bench)

MNE runs one job over a few permutations (BENCH_MNE_PERMS, default 5: it
takes about 2 s each here), its time divided by their number; vorn.mne runs
2,000 sign flips on one thread and on all cores, before and after MNE (the
two means taken, so that a change of the machine's load shows as their
spread). BENCH_QUICK=1 runs fewer of both. The goals: MNE / vorn at least
1,000 on one thread and 10,000 on all cores.
"""

import os
import sys
import time

import numpy as np

build = sys.argv[1] if len(sys.argv) > 1 else "build"
sys.path.insert(0, os.path.join(build, "python"))

import vorn  # noqa: E402
import vorn.mne  # noqa: E402
from figures import record  # noqa: E402  (bench/figures.py, beside this script)

try:
    import mne
except ImportError:
    print("\nMNE-Python is not installed (Debian: python3-mne): no vorn.mne comparison")
    sys.exit(0)

quick = os.environ.get("BENCH_QUICK", "0") == "1"
n_vorn = 500 if quick else 2000
n_mne = int(os.environ.get("BENCH_MNE_PERMS", "2" if quick else "5"))
cores = vorn._api.default_threads()
mne.set_log_level("ERROR")

montage = mne.channels.make_standard_montage("biosemi64")
info = mne.create_info(montage.ch_names, 250.0, "eeg")
info.set_montage(montage)
adjacency, _ = mne.channels.find_ch_adjacency(info, "eeg")
rng = np.random.default_rng(64)
X = rng.standard_normal((20, 200, 64))
X[:, 60:90, :12] += 0.8
threshold = dict(start=0, step=0.2)


def vorn_ms(jobs, n):
    t0 = time.perf_counter()
    out = vorn.mne.spatio_temporal_cluster_1samp_test(
        X, threshold=threshold, n_permutations=n, tail=0, adjacency=adjacency, seed=1,
        n_jobs=jobs)
    return 1e3 * (time.perf_counter() - t0) / len(out[3])


vorn_ms(1, 50)  # warm-up
before = (vorn_ms(1, n_vorn), vorn_ms(-1, n_vorn))
t0 = time.perf_counter()
mne.stats.spatio_temporal_cluster_1samp_test(
    X, threshold=threshold, n_permutations=n_mne, tail=0, adjacency=adjacency, seed=1, n_jobs=1)
mne_ms = 1e3 * (time.perf_counter() - t0) / n_mne
after = (vorn_ms(1, n_vorn), vorn_ms(-1, n_vorn))
one, many = (before[0] + after[0]) / 2, (before[1] + after[1]) / 2
load = os.getloadavg()

print(f"\nvorn.mne against MNE, spatio-temporal one-sample TFCE: 64 channels x 200 times, "
      f"N = 20 (load {load[0]:.1f} {load[1]:.1f} {load[2]:.1f})")
print(f"MNE spatio_temporal_cluster_1samp_test, 1 job : {mne_ms:9.1f} ms per permutation "
      f"({n_mne} permutations)")
print(f"vorn.mne, 1 thread   : {one:9.4f} ms per permutation ({n_vorn}; before and after "
      f"MNE {before[0]:.4f}, {after[0]:.4f})")
print(f"vorn.mne, {cores:2d} threads : {many:9.4f} ms per permutation (before and after "
      f"{before[1]:.4f}, {after[1]:.4f})")
print()
print(f"{'ratio':46s} {'measured':>10s}  goal")
print(f"{'sensors: MNE / vorn.mne, 1 thread':46s} {mne_ms / one:10.0f}  >= 1000")
print(f"{f'sensors: MNE / vorn.mne, {cores} threads':46s} {mne_ms / many:10.0f}  >= 10000")
record("mne_sensors_1_ms", one)
record("mne_sensors_cores_ms", many)
record("mne_sensors_over_1", mne_ms / one)
record("mne_sensors_over_cores", mne_ms / many)
