#!/usr/bin/python3
"""vornperm's benchmark rows (run by scripts/bench):

  /usr/bin/python3 bench/study_bench.py BUILD [--quick]

1. The volume study through the stand-in MATLAB host
   (vorn_bench_study_host): 91 x 109 x 91 grid, a brain-shaped mask of
   about 228,000 voxels, N = 20 and N = 100, 1,000 rearrangements on all
   cores, against vornstack alone on the same t-maps; and the call's peak
   memory against its bound.
2. The surface study: two icospheres of 10,242 vertices, N = 20, 10,000
   rearrangements, vornperm in Octave on one thread and on all cores, against
   mne.stats.permutation_cluster_1samp_test with TFCE
   (threshold=dict(start=0, step=0.2), n_jobs=1) on the same data in the
   same run, per rearrangement (MNE on fewer of them, its time divided by
   their number). Both use E = 0.5, H = 2, MNE's defaults.
Prints each ratio beside its goal.
"""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "python"))
from vorn.meshes import icosphere  # noqa: E402
from figures import record  # noqa: E402  (bench/figures.py, beside this script)


def host_volume(build, n, perms):
    exe = os.path.join(build, "bench", "vorn_bench_study_host")
    out = subprocess.run([exe, os.path.join(build, "matlab", "vornperm.mexa64"),
                          os.path.join(build, "matlab", "vornstack.mexa64"), str(n), str(perms)],
                         check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines() if len(line.split()) == 2)}


def main():
    build = sys.argv[1]
    quick = "--quick" in sys.argv
    cores = os.cpu_count()
    rows = []

    # ---- the volume study ----
    perms = 200 if quick else 1000
    for n in (20, 100):
        v = host_volume(build, n, perms)
        over = v["study_ms_per_rearrangement"] / v["study_vornstack_ms_per_map"] - 1
        print(f"volume, N = {n:3d}: vornperm {v['study_ms_per_rearrangement']:.3f} ms per rearrangement "
              f"({v['study_perms']:.0f}, {v['study_voxels']:.0f} voxels, {v['study_cores']:.0f} cores), "
              f"vornstack alone {v['study_vornstack_ms_per_map']:.3f} ms per map; peak memory grew by "
              f"{v['study_peak_growth_mb']:.0f} MB, bound {v['study_peak_allowed_mb']:.0f} MB")
        rows.append((f"volume N = {n}: vornperm / vornstack - 1", over, "<= 0.10"))
        record(f"study_volume_{n}_ms", v["study_ms_per_rearrangement"])
        record(f"study_volume_{n}_over", over)
        rows.append((f"volume N = {n}: peak memory / bound", v["study_peak_growth_mb"] / v["study_peak_allowed_mb"], "<= 1"))

    # ---- the surface study ----
    P, F = icosphere(5)
    V1 = len(P)
    faces = np.concatenate([F, F + V1])  # two hemispheres
    V = 2 * V1
    N = 20
    rng = np.random.default_rng(7)
    adj = sp.coo_matrix((np.ones(6 * len(faces)),
                         (faces[:, [0, 1, 2, 0, 1, 2]].ravel(), faces[:, [1, 2, 0, 2, 0, 1]].ravel())),
                        shape=(V, V)).tocsr()
    adj.data[:] = 1
    deg = np.asarray(adj.sum(1)).ravel()
    Y = rng.standard_normal((V, N))
    for _ in range(20):  # smooth noise on the mesh
        Y = (Y + adj @ Y) / (1 + deg)[:, None]
    Y /= Y.std(axis=0, keepdims=True)
    pole = np.array([0.3, 0.5, 0.81]) / np.linalg.norm([0.3, 0.5, 0.81])
    bump = np.exp(20 * (P @ pole - 1))
    Y[:V1] += 0.8 * bump[:, None]
    Y = Y.astype(np.float32)
    n_perm = 1000 if quick else 10000
    n_mne = 5 if quick else 40
    with tempfile.TemporaryDirectory() as tmp:
        Y.T.tofile(os.path.join(tmp, "y.f32"))  # column-major V x N
        (faces + 1).astype(np.int32).T.tofile(os.path.join(tmp, "faces.i32"))
        script = f"""
fid = fopen('{tmp}/y.f32'); Y = reshape(fread(fid, Inf, 'single=>single'), {V}, {N}); fclose(fid);
fid = fopen('{tmp}/faces.i32'); F = reshape(fread(fid, Inf, 'int32=>int32'), [], 3); fclose(fid);
X = ones({N}, 1);
o = struct('n_perm', {n_perm}, 'E', 0.5, 'H', 2, 'progress', false);
vornperm(Y, X, 1, F, setfield(o, 'n_perm', 50));
for n = [1 {cores}]
  o.n_threads = n;
  best = Inf;
  for rep = 1:(1 + (n > 1) * 2)
    t0 = tic; r = vornperm(Y, X, 1, F, o); best = min(best, toc(t0));
  end
  printf('surface_ms_%d %.6f\\n', n, 1e3 * best / r.n_perm);
end
"""
        out = subprocess.run(["octave-cli", "--no-history", "--norc", "--path",
                              os.path.join(build, "octave"), "--eval", script],
                             check=True, capture_output=True, text=True).stdout
        vals = {k: float(v) for k, v in (line.split() for line in out.splitlines() if len(line.split()) == 2)}

    import mne  # Debian python3-mne, run as a black box
    mne.set_log_level("ERROR")
    X = np.ascontiguousarray(Y.T.astype(np.float64))  # observations x vertices
    t0 = time.perf_counter()
    mne.stats.permutation_cluster_1samp_test(X, threshold=dict(start=0, step=0.2), adjacency=adj,
                                             n_permutations=n_mne, tail=0, n_jobs=1, seed=0,
                                             out_type="mask", verbose=False)
    mne_ms = 1e3 * (time.perf_counter() - t0) / (n_mne + 1)
    one, many = vals["surface_ms_1"], vals[f"surface_ms_{cores}"]
    print(f"surface: {V} vertices, N = {N}: vornperm {one:.3f} ms per rearrangement on 1 thread, "
          f"{many:.4f} ms on {cores} ({n_perm} rearrangements); MNE {mne_ms:.1f} ms per rearrangement "
          f"({n_mne} permutations and the observed, one job)")
    rows.append(("surface: MNE / vornperm, 1 thread", mne_ms / one, ">= 1000"))
    record("study_surface_1_ms", one)
    record("study_surface_cores_ms", many)
    record("study_surface_mne_1", mne_ms / one)
    rows.append((f"surface: MNE / vornperm, {cores} threads", mne_ms / many, ">= 10000"))

    print()
    print(f"{'vornperm ratio':46s} {'measured':>10s}  goal")
    for name, value, goal in rows:
        print(f"{name:46s} {value:10.3f}  {goal}")


if __name__ == "__main__":
    main()
