#!/usr/bin/python3
"""A one-sample surface study in Python: 20 subjects' maps on two spheres of
fsaverage5's size (10,242 vertices a hemisphere), one call of vorn.permtest,
a table of the clusters found and a figure of the corrected p-values.

    PYTHONPATH=build/python /usr/bin/python3 examples/surface_study.py

Settings (environment): VORN_DEMO_SHORT=1 runs 500 rearrangements instead
of 5,000 and checks its own result; VORN_DEMO_THREADS sets the worker
count (default: all cores); VORN_DEMO_OUT the folder of the figure
(default build/demo).
"""

import os
import sys
import time

import numpy as np
import scipy.sparse as sp
from scipy.sparse.csgraph import connected_components

import vorn
from vorn.meshes import icosphere

short = os.environ.get("VORN_DEMO_SHORT", "0") == "1"
n_perm = 500 if short else 5000
threads = int(os.environ["VORN_DEMO_THREADS"]) if os.environ.get("VORN_DEMO_THREADS") else None
out_dir = os.environ.get("VORN_DEMO_OUT", os.path.join("build", "demo"))
rng = np.random.default_rng(2026)

# Two hemispheres: one icosphere each, the right one's vertices numbered
# after the left one's, so that one face list covers both.
xyz, faces = icosphere(5, radius=70.0)
V1 = len(xyz)
verts = np.vstack([xyz - [80.0, 0, 0], xyz + [80.0, 0, 0]])
tris = np.vstack([faces, faces + V1])
hemi = np.r_[np.zeros(V1, int), np.ones(V1, int)]

# Adjacency of the mesh, for smoothing the noise and labelling clusters.
edges = np.concatenate([tris[:, [0, 1]], tris[:, [1, 2]], tris[:, [2, 0]]])
A = sp.coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(2 * V1, 2 * V1))
A = ((A + A.T) > 0).astype(np.float64).tocsr()
degree = np.asarray(A.sum(axis=1)).ravel()
smooth = sp.diags(1.0 / (degree + 1)) @ (A + sp.eye(2 * V1))

# 20 subjects: smooth noise plus two effects, one a hemisphere, of
# different size and strength, in the same place for everyone.
N = 20
noise = rng.standard_normal((2 * V1, N))
for _ in range(8):
    noise = smooth @ noise
noise /= noise.std()
centres = [(0, np.array([0.0, 0.0, 1.0]), 22.0, 0.9), (1, np.array([1.0, 0.0, 0.0]), 14.0, 1.1)]
effect = np.zeros(2 * V1)
for h, direction, width, amplitude in centres:
    on = hemi == h
    d = np.linalg.norm(xyz - 70.0 * direction, axis=1)
    effect[on] = np.maximum(effect[on], amplitude * np.exp(-(d / width) ** 2))
# Observations first, as NumPy lays them out: one subject's map per row.
Y = (noise.T + effect).astype(np.float32)

# The study: sign flips of a one-sample design, TFCE with E = 1, H = 2
# (the mesh defaults), family-wise corrected p-values.
t0 = time.perf_counter()
res = vorn.permtest(Y, None, None, tris, n_perm=n_perm, n_threads=threads)
elapsed = time.perf_counter() - t0
print(f"{2 * V1} vertices, {N} subjects, {res.n_perm} sign flips: {elapsed:.1f} s "
      f"({1e3 * elapsed / res.n_perm:.2f} ms a rearrangement)")

# Clusters: connected sets of vertices at corrected p < 0.05.
p = res.p_fwe[0]
sig = np.flatnonzero(p < 0.05)
n_clusters, labels = connected_components(A[sig][:, sig], directed=False)
rows = []
for c in range(n_clusters):
    members = sig[labels == c]
    peak = members[np.argmax(np.abs(res.t[0, members]))]
    rows.append((len(members), "left" if hemi[peak] == 0 else "right", peak,
                 float(res.t[0, peak]), float(p[members].min()), verts[peak]))
rows.sort(key=lambda r: -r[0])
print(f"{'cluster':>7} {'hemisphere':>10} {'vertices':>8} {'peak t':>7} {'min p':>7}  peak at (mm)")
for k, (size, h, peak, tpk, pmin, where) in enumerate(rows, 1):
    print(f"{k:7d} {h:>10} {size:8d} {tpk:7.2f} {pmin:7.4f}  "
          f"({where[0]:6.1f}, {where[1]:6.1f}, {where[2]:6.1f})")
if not rows:
    print("no cluster at p < 0.05")

# Figure: -log10(p) of the significant vertices over grey, each sphere
# seen from the side of its effect, drawn by the report's mesh painter
# (vorn.report.draw_mesh: faces projected and shaded, the nearest shown). The
# colour limits are the data's: from p = 0.05 to the smallest p there is.
import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.cm import ScalarMappable  # noqa: E402
from matplotlib.colors import LinearSegmentedColormap, Normalize  # noqa: E402

from vorn.report import draw_mesh  # noqa: E402

os.makedirs(out_dir, exist_ok=True)
png = os.path.join(out_dir, "vorn_surface_study.png")
logp = -np.log10(p)
on = p < 0.05
lo = -np.log10(0.05)
hi = max(float(logp.max()), lo + 0.5)
red_yellow = LinearSegmentedColormap.from_list("red_yellow", ["#d00000", "#ffff30"])
rgb = np.full((2 * V1, 3), 0.7)
rgb[on] = red_yellow(Normalize(lo, hi)(logp[on]))[:, :3]
fig = plt.figure(figsize=(11, 5.8))
views = (("left hemisphere\nseen from above and the left", (-0.45, -0.35, 0.82)),
         ("right hemisphere\nseen from the right", (1.0, -0.25, 0.2)))
for h, (title, towards) in enumerate(views):
    ax = fig.add_axes((0.03 + 0.44 * h, 0.04, 0.4, 0.76))
    keep = np.all(hemi[tris] == h, axis=1)
    draw_mesh(ax, verts, tris[keep], rgb, np.array(towards))
    ax.set_title(f"{title}\n{int(np.sum(on & (hemi == h)))} of {V1} vertices at p < 0.05",
                 fontsize=10)
cbar = fig.colorbar(ScalarMappable(Normalize(lo, hi), red_yellow),
                    cax=fig.add_axes((0.9, 0.15, 0.02, 0.65)))
cbar.set_label("-log10 p (TFCE, family-wise corrected); grey: p >= 0.05")
fig.suptitle(f"vorn.permtest: {N} subjects, {res.n_perm} sign flips")
fig.savefig(png, dpi=100)
print(f"figure: {png}")

if short:
    # The two effects are found, each on its own hemisphere, and nothing
    # far from them.
    found = {r[1] for r in rows if r[4] < 0.05}
    far = np.flatnonzero((effect < 0.05) & (p < 0.05))
    ok = found == {"left", "right"} and len(far) == 0
    print("check:", "ok" if ok else f"FAILED (hemispheres {sorted(found)}, {len(far)} far vertices)")
    sys.exit(0 if ok else 1)
