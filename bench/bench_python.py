#!/usr/bin/python3
"""vorn.permtest against MNE-Python's TFCE permutation test on one surface
study, in one run: two icospheres of 10,242 vertices (20,484 in all), 20
subjects, a one-sample design (sign flips).

    bench/bench_python.py BUILD      (called by scripts/bench)

MNE: mne.stats.permutation_cluster_1samp_test with
threshold=dict(start=0, step=0.2) (TFCE by thresholds 0.2 apart), one job,
on the same maps and the mesh's adjacency; it is timed over a few
permutations (BENCH_MNE_PERMS, default 40) and taken per permutation. vorn:
10,000 rearrangements (the observed data included) at 1 thread and on all
cores, per rearrangement. BENCH_QUICK=1 runs fewer of both.
"""

import os
import sys
import time

import numpy as np

build = sys.argv[1] if len(sys.argv) > 1 else "build"
sys.path.insert(0, os.path.join(build, "python"))

import scipy.sparse as sp  # noqa: E402

import vorn  # noqa: E402
from vorn.meshes import icosphere  # noqa: E402
from figures import record  # noqa: E402  (bench/figures.py, beside this script)

quick = os.environ.get("BENCH_QUICK", "0") == "1"
n_vorn = 1000 if quick else 10000
n_mne = int(os.environ.get("BENCH_MNE_PERMS", "4" if quick else "40"))
cores = vorn._api.default_threads()

xyz, faces = icosphere(5)
V1 = len(xyz)
tris = np.vstack([faces, faces + V1])
V = 2 * V1
edges = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]])
A = sp.coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(V, V))
A = ((A + A.T) > 0).astype(np.float64).tocsr()

rng = np.random.default_rng(1)
N = 20
smooth = sp.diags(1.0 / (np.asarray(A.sum(1)).ravel() + 1)) @ (A + sp.eye(V))
Y = rng.standard_normal((V, N))
for _ in range(6):
    Y = smooth @ Y
Y = Y / Y.std()
Y[: V1 // 8] += 0.8
Y = np.ascontiguousarray(Y.T.astype(np.float32))  # N x V, observations first


def vorn_ms(threads):
    # E = 0.5, H = 2: the exponents MNE's TFCE uses by default.
    vorn.permtest(Y, None, None, tris, n_perm=200, n_threads=threads, E=0.5, H=2)  # warm-up
    t0 = time.perf_counter()
    res = vorn.permtest(Y, None, None, tris, n_perm=n_vorn, n_threads=threads, E=0.5, H=2)
    return 1e3 * (time.perf_counter() - t0) / res.n_perm, res


print(f"\nvorn.permtest in Python, surface study: {V} vertices (two icospheres), N = {N}, "
      "one-sample sign flips")
ms1, res = vorn_ms(1)
print(f"vorn.permtest, 1 thread       : {ms1:9.3f} ms per rearrangement ({n_vorn} rearrangements)")
msn, _ = vorn_ms(cores)
print(f"vorn.permtest, {cores:2d} threads     : {msn:9.3f} ms per rearrangement")
record("permtest_1_ms", ms1)

try:
    import mne
except ImportError:
    print("MNE-Python is not installed (Debian: python3-mne): no comparison")
    sys.exit(0)

X = Y.astype(np.float64)  # observations x vertices, as vorn's
mne.set_log_level("ERROR")
t0 = time.perf_counter()
T_obs, _, p_mne, H0 = mne.stats.permutation_cluster_1samp_test(
    X, threshold=dict(start=0, step=0.2), n_permutations=n_mne, tail=0, adjacency=A,
    n_jobs=1, seed=0, out_type="indices", verbose=False)
mne_ms = 1e3 * (time.perf_counter() - t0) / n_mne
print(f"MNE permutation_cluster_1samp_test, TFCE step 0.2, 1 job: {mne_ms:9.1f} ms per "
      f"permutation ({n_mne} permutations)")
# With TFCE, MNE's T_obs holds its stepped TFCE scores; its t statistic is
# that of its default statistic function.
t_mne = mne.stats.ttest_1samp_no_p(X)
dt = float(np.max(np.abs(t_mne - res.t[0])))
print(f"(the same t statistic: largest difference from MNE's {dt:.1e}, vorn's t being single; "
      f"observed TFCE maxima: vorn exact {float(np.abs(res.tfce).max()):.1f}, MNE stepped "
      f"{float(np.abs(T_obs).max()):.1f} on its own scale)")

print()
print(f"{'ratio':46s} {'measured':>10s}  goal")
print(f"{'surface study: MNE TFCE / vorn.permtest, 1 thr.':46s} {mne_ms / ms1:10.0f}  >= 1000")
record("permtest_mne_1", mne_ms / ms1)
print(f"{f'surface study: MNE TFCE / vorn.permtest, {cores} thr.':46s} {mne_ms / msn:10.0f}  >= 10000")
