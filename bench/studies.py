#!/usr/bin/python3
"""Whole studies at the size of real ones, end to end (make bench-studies):

    /usr/bin/python3 bench/studies.py BUILD [--base BUILD0] [--rows 1,3] [--quick]

Each row is a study run as a user runs it, in a process of its own (so its
peak memory is its own), on data this script makes once and keeps in
BUILD/bench/studies-data (BENCH_STUDIES_DATA elsewhere):

1. 225 subjects x 32,492 vertices (a sphere of fs_LR 32k's size) x 10,000
   rearrangements, E 1, H 2, through `vorn perm` on GIfTI files;
2. 20,484 vertices (two icospheres of 10,242) x N 20 x 9,999 through
   vorn.permtest, and on one thread against MNE-Python's TFCE permutation
   test (Debian python3-mne, a black box) in the same run;
3. 91 x 109 x 91, 212,437 voxels in the mask, N 100, 5,000 through
   `vorn perm` on NIfTI files, against vorn.tfce_stack (vornstack's TFCE)
   of t-maps of the same data;
4. 182 x 218 x 182, 1,698,624 voxels in the mask, N 50, 1,000 through
   `vorn perm` on .nii.gz files;
5. 1,000 subjects x 32,492 vertices x 1,000 through vorn.permtest, against
   a NumPy (OpenBLAS) product of the same multiply-adds.

With --base, every row runs on a second build too (the code before, say),
alternately with BUILD, on the same data in the same run: the "before"
column. A row's time is split into its parts: reading the files, the design
algebra (the study's plan), and inside the study, where the build reports
them, the statistic, the TFCE passes, the maxima and counts, the workers'
waits for work (during the run, and the idle tail of the last
rearrangements; each a share of the pool's wall time), then
the writing. Peak memory (the process's maximum resident size) is printed
against the bound: Y once as float32 over the mask's elements, the
outputs, and one Workspace per worker for the mask's elements. --quick
runs every row smaller (a check that the script works, not a figure).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
from typing import Any, Callable, Dict, List, Optional, Tuple

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PY = "/usr/bin/python3"

# What one element of a Workspace costs (engine/workspace.cpp: eleven
# arrays, 64 bytes an element) and its fixed part (their alignment).
WS_BYTES_PER_ELEMENT = 64
WS_BYTES_FIXED = 12 * 64

# The rows: their sizes and goals. "through" names how a user runs it.
ROWS: Dict[int, Dict[str, Any]] = {
    1: dict(name="225 subj x 32,492 vert x 10,000, E 1 H 2 (vorn perm, GIfTI)", kind="surface_cli",
            V=32492, N=225, n_perm=10000, E=1.0, H=2.0, goal="wall <= 2 s"),
    2: dict(name="20,484 vert x N 20 x 9,999 (vorn.permtest)", kind="surface_api_mne",
            V=20484, N=20, n_perm=9999, E=0.5, H=2.0,
            goal="wall <= 0.5 s; MNE / vorn (1 thread) >= 1,500"),
    3: dict(name="91x109x91, 212,437 in mask, N 100, 5,000 (vorn perm, NIfTI)",
            kind="volume_cli", grid=(91, 109, 91), M=212437, N=100, n_perm=5000, gz=False,
            stack_maps=150, goal="wall <= 1.15 x study; study <= 1.1 x vornstack"),
    4: dict(name="182x218x182, 1,698,624 in mask, N 50, 1,000 (vorn perm, .nii.gz)",
            kind="volume_cli", grid=(182, 218, 182), M=1698624, N=50, n_perm=1000, gz=True,
            no_stack=True, goal="peak <= 1.2 x bound; wall <= 15 s"),
    5: dict(name="1,000 subj x 32,492 vert x 1,000 (vorn.permtest)", kind="surface_api_blas",
            V=32492, N=1000, n_perm=1000, E=1.0, H=2.0,
            goal="<= 1.0 x a NumPy product of the same multiply-adds"),
}

QUICK = {1: dict(N=40, n_perm=1000), 2: dict(n_perm=999), 3: dict(N=20, n_perm=500),
         4: dict(grid=(91, 109, 91), M=212437, N=10, n_perm=100), 5: dict(N=200, n_perm=200)}


# ------------------------------------------------------------------ data


def sphere_mesh(V: int) -> Tuple[np.ndarray, np.ndarray]:
    """V points spread evenly on the unit sphere (a Fibonacci lattice) and
    the triangles of their convex hull: a closed mesh of exactly V
    vertices, each of about six neighbours, as a cortical sphere."""
    from scipy.spatial import ConvexHull

    i = np.arange(V) + 0.5
    z = 1 - 2 * i / V
    r = np.sqrt(1 - z * z)
    phi = np.pi * (1 + 5 ** 0.5) * i
    xyz = np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)
    return xyz, ConvexHull(xyz).simplices.astype(np.int32)


def mesh_adjacency(faces: np.ndarray, V: int):
    import scipy.sparse as sp

    e = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    A = sp.coo_matrix((np.ones(len(e)), (e[:, 0], e[:, 1])), shape=(V, V))
    return ((A + A.T) > 0).astype(np.float64).tocsr()


def smooth_surface_maps(faces: np.ndarray, V: int, N: int, seed: int, steps: int = 6,
                        effect: float = 0.3) -> np.ndarray:
    """N maps (N x V float32) of noise smoothed on the mesh, a bump on the
    first eighth of the vertices."""
    import scipy.sparse as sp

    A = mesh_adjacency(faces, V)
    S = sp.diags(1.0 / (np.asarray(A.sum(1)).ravel() + 1)) @ (A + sp.eye(V))
    rng = np.random.default_rng(seed)
    Y = rng.standard_normal((V, N))
    for _ in range(steps):
        Y = S @ Y
    Y /= Y.std()
    Y[: V // 8] += effect
    return np.ascontiguousarray(Y.T, dtype=np.float32)


def brain_mask(grid: Tuple[int, int, int], M: int) -> np.ndarray:
    """A brain-like mask of exactly M voxels (bool, x fastest in memory as
    NIfTI holds it: shape grid, Fortran order): the M voxels nearest the
    centre of an ellipsoid by a bumpy distance, which leaves a ragged
    boundary and touches no face of the grid."""
    from scipy import ndimage

    nx, ny, nz = grid
    x, y, z = np.meshgrid(np.linspace(-1, 1, nx), np.linspace(-1, 1, ny),
                          np.linspace(-1, 1, nz), indexing="ij")
    bumps = ndimage.gaussian_filter(np.random.default_rng(3).standard_normal(grid), 4.0)
    d = (x / 0.8) ** 2 + (y / 0.85) ** 2 + (z / 0.8) ** 2 + 0.6 * bumps / bumps.std() * 0.05
    order = np.argsort(d, axis=None, kind="stable")[:M]
    mask = np.zeros(d.size, dtype=bool)
    mask[order] = True
    return mask.reshape(grid)


def _volume_subject(args: Tuple[str, Tuple[int, int, int], int, bool, str, str]) -> None:
    """One subject's map: smooth noise over the whole grid (values outside
    the mask too, as unmasked data have), an effect in one corner of the
    mask; written as NIfTI."""
    import nibabel as nib
    from scipy import ndimage

    path, grid, j, gz, mask_path, _ = args
    rng = np.random.default_rng(1000 + j)
    vol = ndimage.gaussian_filter(rng.standard_normal(grid, dtype=np.float32), 1.5)
    vol /= vol.std()
    nx, ny, nz = grid
    vol[: nx // 3, : ny // 3, nz // 3: nz // 2] += 0.4
    img = nib.Nifti1Image(vol.astype(np.float32), np.diag([2.0, 2.0, 2.0, 1.0]))
    nib.save(img, path)


def make_data(row: int, setup: Dict[str, Any], folder: str) -> Dict[str, Any]:
    """The row's files (made once, kept): what the children read."""
    os.makedirs(folder, exist_ok=True)
    stamp = os.path.join(folder, "made.json")
    if os.path.exists(stamp):
        with open(stamp) as f:
            return json.load(f)
    print(f"  making the data of row {row} in {folder} ...", flush=True)
    info: Dict[str, Any] = {}
    if setup["kind"] in ("surface_cli", "surface_api_mne", "surface_api_blas"):
        if setup["kind"] == "surface_api_mne":
            from vorn.meshes import icosphere

            xyz1, f1 = icosphere(5)
            V1 = len(xyz1)
            faces = np.vstack([f1, f1 + V1]).astype(np.int32)
            xyz = np.vstack([xyz1, xyz1 + 3.0])
        else:
            xyz, faces = sphere_mesh(setup["V"])
        V = len(xyz)
        Y = smooth_surface_maps(faces, V, setup["N"], seed=row)
        np.save(os.path.join(folder, "faces.npy"), faces)
        if setup["kind"] == "surface_cli":
            import nibabel as nib
            from nibabel.gifti import GiftiDataArray, GiftiImage

            surf = GiftiImage(darrays=[
                GiftiDataArray(xyz.astype(np.float32), intent="NIFTI_INTENT_POINTSET",
                               datatype="NIFTI_TYPE_FLOAT32"),
                GiftiDataArray(faces, intent="NIFTI_INTENT_TRIANGLE",
                               datatype="NIFTI_TYPE_INT32")])
            nib.save(surf, os.path.join(folder, "sphere.surf.gii"))
            names = []
            for j in range(setup["N"]):
                name = os.path.join(folder, f"sub-{j + 1:03d}.func.gii")
                nib.save(GiftiImage(darrays=[GiftiDataArray(
                    Y[j], intent="NIFTI_INTENT_NONE", datatype="NIFTI_TYPE_FLOAT32")]), name)
                names.append(name)
            info.update(inputs=names, surface=os.path.join(folder, "sphere.surf.gii"))
        else:
            np.save(os.path.join(folder, "Y.npy"), Y)
        info.update(V=V)
    else:
        import nibabel as nib
        from multiprocessing import Pool

        grid = tuple(setup["grid"])
        mask = brain_mask(grid, setup["M"])
        mask_path = os.path.join(folder, "mask.nii" + (".gz" if setup["gz"] else ""))
        nib.save(nib.Nifti1Image(mask.astype(np.uint8), np.diag([2.0, 2.0, 2.0, 1.0])),
                 mask_path)
        ext = ".nii.gz" if setup["gz"] else ".nii"
        names = [os.path.join(folder, f"sub-{j + 1:03d}{ext}") for j in range(setup["N"])]
        with Pool(min(8, os.cpu_count() or 1)) as pool:
            pool.map(_volume_subject, [(n, grid, j, setup["gz"], mask_path, "")
                                       for j, n in enumerate(names)])
        info.update(inputs=names, mask=mask_path, V=int(np.prod(grid)), M=int(mask.sum()))
    with open(stamp, "w") as f:
        json.dump(info, f)
    return info


# ------------------------------------------------------------------ children


def peak_bytes() -> int:
    """This process's peak resident size (VmHWM)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    return 0


def import_vorn(build: str):
    sys.path.insert(0, os.path.join(build, "python"))
    import vorn

    return vorn


def observations_first(vorn) -> bool:
    """Whether this build's vorn.permtest takes Y as N x V (observations
    first, NumPy's order) rather than V x N."""
    try:
        vorn.permtest(np.ones((2, 8), np.float32), None, None, (2, 2, 2), n_perm=2, n_threads=1)
        return True
    except ValueError:
        return False


def timed_core(vorn, parts: Dict[str, float]) -> None:
    """Wraps the build's core study call so that the child learns its time
    and, where the build reports them, the parts of its run (a keyword the
    core of an older build does not know, asked once on a tiny study)."""
    core = vorn._vorn.permtest
    reports = True
    try:
        core(np.ones((8, 2), np.float32, order="F"), np.ones((2, 1), order="F"),
             np.ones((1, 1), order="F"), vorn._vorn.grid(2, 2, 2), n_perm=2, timings=True)
    except TypeError:
        reports = False

    def wrapped(*args: Any, **kwargs: Any) -> Any:
        if reports:
            kwargs["timings"] = True
        t0 = time.perf_counter()
        d = core(*args, **kwargs)
        parts["study"] = parts.get("study", 0.0) + time.perf_counter() - t0
        for k, v in (d.get("timings") or {}).items():
            parts[k] = parts.get(k, 0.0) + float(v)
        return d

    vorn._vorn.permtest = wrapped


def child_cli(build: str, argv: List[str]) -> Dict[str, Any]:
    """`vorn perm ARGV` as the command runs it, with the parts timed."""
    vorn = import_vorn(build)
    import vorn.cli as cli

    parts: Dict[str, float] = {}

    def timing(name: str, fn: Callable[..., Any]) -> Callable[..., Any]:
        def wrapped(*a: Any, **k: Any) -> Any:
            t0 = time.perf_counter()
            try:
                return fn(*a, **k)
            finally:
                parts[name] = parts.get(name, 0.0) + time.perf_counter() - t0
        return wrapped

    cli.load_study = timing("reading", cli.load_study)
    cli.plan_study = timing("plan", cli.plan_study)
    cli.write_outputs = timing("writing", cli.write_outputs)
    report = getattr(cli, "report", None)
    if report is not None and hasattr(report, "safe_report_files"):
        # the report (its figures) is made inside the writing: shown apart
        report.safe_report_files = timing("report", report.safe_report_files)
    timed_core(vorn, parts)
    status = cli.main(["perm"] + argv)
    return dict(status=status, parts=parts)


def child_api(build: str, folder: str, setup: Dict[str, Any], threads: int,
              n_perm: int) -> Dict[str, Any]:
    """vorn.permtest on the row's maps, loaded first (not timed)."""
    vorn = import_vorn(build)
    Y = np.load(os.path.join(folder, "Y.npy"))  # N x V, C order
    faces = np.load(os.path.join(folder, "faces.npy"))
    if not observations_first(vorn):
        Y = Y.T  # V x N, Fortran order: the same bytes
    parts: Dict[str, float] = {}
    timed_core(vorn, parts)
    vorn.permtest(Y, None, None, faces, n_perm=min(200, n_perm), n_threads=threads,
                  E=setup["E"], H=setup["H"])  # warm-up
    parts.clear()
    t0 = time.perf_counter()
    res = vorn.permtest(Y, None, None, faces, n_perm=n_perm, n_threads=threads,
                        E=setup["E"], H=setup["H"])
    wall = time.perf_counter() - t0
    return dict(status=0, api_wall=wall, rows=int(res.n_perm), parts=parts)


def child_mne(folder: str, n_mne: int) -> Dict[str, Any]:
    """MNE-Python's TFCE permutation test on the row's maps, one job."""
    import mne

    mne.set_log_level("ERROR")
    Y = np.load(os.path.join(folder, "Y.npy")).astype(np.float64)
    faces = np.load(os.path.join(folder, "faces.npy"))
    A = mesh_adjacency(faces, Y.shape[1])
    t0 = time.perf_counter()
    mne.stats.permutation_cluster_1samp_test(
        Y, threshold=dict(start=0, step=0.2), n_permutations=n_mne, tail=0, adjacency=A,
        n_jobs=1, seed=0, out_type="indices", verbose=False)
    return dict(status=0, per_perm=(time.perf_counter() - t0) / (n_mne + 1))


def child_blas(folder: str, n_perm: int) -> Dict[str, Any]:
    """The multiply-adds of n_perm rank-one rearrangements as one NumPy
    product: signs (n_perm x N) times Y (N x V), in double."""
    Y = np.load(os.path.join(folder, "Y.npy")).astype(np.float64)
    rng = np.random.default_rng(0)
    S = rng.choice([-1.0, 1.0], size=(n_perm, Y.shape[0]))
    S @ Y[:, :1000]  # warm-up
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        S @ Y
        best = min(best, time.perf_counter() - t0)
    kernel = ""
    try:
        import threadpoolctl

        info = threadpoolctl.threadpool_info()
        kernel = ", ".join(f"{i.get('internal_api')} {i.get('architecture')} "
                           f"{i.get('num_threads')} threads" for i in info)
    except ImportError:
        pass
    return dict(status=0, per_perm=best / n_perm, kernel=kernel)


def child_stack(build: str, folder: str, setup: Dict[str, Any], maps: int) -> Dict[str, Any]:
    """vornstack's TFCE (vorn.tfce_stack, both signs, all cores) of `maps`
    sign-flipped one-sample t-maps of the row's data, made by NumPy: the
    passes a study of the same maps runs, without the study around them."""
    vorn = import_vorn(build)
    import nibabel as nib

    mask = np.asarray(nib.load(os.path.join(folder, "mask.nii" + (".gz" if setup["gz"] else "")))
                      .dataobj).reshape(-1, order="F") != 0
    idx = np.flatnonzero(mask)
    Y = np.stack([np.asarray(nib.load(p).dataobj, dtype=np.float32).reshape(-1, order="F")[idx]
                  for p in json.load(open(os.path.join(folder, "made.json")))["inputs"]])
    rng = np.random.default_rng(0)
    V = int(np.prod(setup["grid"]))
    T = np.zeros((maps, V), dtype=np.float32)
    N = Y.shape[0]
    Yd = Y.astype(np.float64)
    for b in range(maps):
        s = rng.choice([-1.0, 1.0], size=N) if b else np.ones(N)
        w = s[:, None] * Yd
        m = w.mean(0)
        sd = w.std(0, ddof=1)
        T[b, idx] = (m / (sd / np.sqrt(N))).astype(np.float32)
    new = observations_first(vorn)
    # x fastest: NumPy's order gives the grid's sizes slowest first
    grid = tuple(setup["grid"])[::-1] if new else tuple(setup["grid"])
    stack = T if new else T.T  # B x V C order, or V x B Fortran: the same bytes
    vorn.tfce_stack(stack[:8] if new else stack[:, :8], 0.5, 2.0, grid)
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        vorn.tfce_stack(stack, 0.5, 2.0, grid)
        best = min(best, time.perf_counter() - t0)
    return dict(status=0, per_map=best / maps)


def output_bytes(build: str, V: int, rows: int) -> int:
    """The bytes of a one-contrast result's arrays by the build's own table
    of fields (what its `vorn perm` holds as outputs); 0 where it has no
    such table."""
    try:
        vorn = import_vorn(build)
        shapes = vorn._study.array_shapes(V, 1, 0, rows)
        return int(sum(int(np.prod(shape)) * vorn._study.DTYPES[name].itemsize
                       for name, shape in shapes.items()))
    except (AttributeError, TypeError, KeyError):
        return 0


def child_main(argv: List[str]) -> None:
    kind, build = argv[0], argv[1]
    if kind == "cli":
        out = child_cli(build, argv[2:])
    elif kind == "api":
        setup = json.loads(argv[3])
        out = child_api(build, argv[2], setup, int(argv[4]), int(argv[5]))
    elif kind == "mne":
        out = child_mne(argv[2], int(argv[3]))
    elif kind == "blas":
        out = child_blas(argv[2], int(argv[3]))
    elif kind == "stack":
        out = child_stack(build, argv[2], json.loads(argv[3]), int(argv[4]))
    elif kind == "outputs":
        out = dict(status=0, bytes=output_bytes(build, int(argv[2]), int(argv[3])))
    else:
        raise SystemExit(f"studies.py: no child {kind}")
    out["peak"] = peak_bytes()
    print("STUDIES-RESULT " + json.dumps(out), flush=True)
    if kind == "cli":
        # End as the command ends: a build whose vorn skips the
        # interpreter's teardown (cli.exit_with) is timed without it.
        import vorn.cli as cli

        exit_with = getattr(cli, "exit_with", None)
        if exit_with is not None:
            exit_with(0)


# ------------------------------------------------------------------ parent


def run_child(args: List[str], env: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
    """A child of this script, its result, its wall time from start to
    exit and its peak resident size by the kernel's accounting."""
    t0 = time.perf_counter()
    p = subprocess.Popen([PY, os.path.abspath(__file__), "--child"] + args,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    out, err = p.communicate()
    wall = time.perf_counter() - t0
    result = None
    for line in out.splitlines():
        if line.startswith("STUDIES-RESULT "):
            result = json.loads(line[len("STUDIES-RESULT "):])
    if p.returncode != 0 or result is None or result.get("status", 0) != 0:
        raise SystemExit(f"studies.py: a child failed ({' '.join(args[:3])} ...):\n{out}\n{err}")
    result["wall"] = wall
    return result


def bound_bytes(V: int, M: int, N: int, outputs: int, workers: int) -> int:
    """Y once as float32 over the mask, the outputs (the result's arrays,
    by the build's table of fields) and a Workspace per worker for the
    mask's elements."""
    return 4 * N * M + outputs + workers * (WS_BYTES_PER_ELEMENT * M + WS_BYTES_FIXED)


def cores() -> int:
    return len(os.sched_getaffinity(0))


def study_parts(r: Dict[str, Any]) -> Dict[str, float]:
    """The parts of a run in seconds of wall time: the core's thread
    seconds shared out over its workers."""
    p = dict(r["parts"])
    out: Dict[str, float] = {}
    for name in ("reading", "plan"):
        if name in p:
            out[name] = p[name]
    W = p.get("workers", 0.0)
    if W:
        for name in ("statistic", "passes", "counts", "tail"):
            out[name] = p.get(name, 0.0) / W
        out["observed"] = p.get("observed", 0.0)
        out["plan"] = out.get("plan", 0.0) + p.get("core_plan", 0.0)
    if "study" in p:
        out["study"] = p["study"]
    if "writing" in p:
        out["writing"] = p["writing"] - p.get("report", 0.0)
    if "report" in p:
        out["report"] = p["report"]
    return out


def parts_text(parts: Dict[str, float]) -> str:
    names = [("reading", "read"), ("plan", "algebra"), ("statistic", "stat"),
             ("passes", "passes"), ("counts", "max+counts"), ("tail", "waits"),
             ("observed", "observed"), ("study", "study"), ("writing", "write"),
             ("report", "report")]
    return ", ".join(f"{label} {parts[k]:.2f}" for k, label in names if k in parts)


def gib(b: float) -> str:
    return f"{b / 2**20:.0f} MiB" if b < 2**30 else f"{b / 2**30:.2f} GiB"


def volume_args(info: Dict[str, Any], setup: Dict[str, Any], out: str) -> List[str]:
    return info["inputs"] + ["--mask", info["mask"], "--n-perm", str(setup["n_perm"]),
                             "--out", out]


def measure_row(row: int, setup: Dict[str, Any], builds: List[Tuple[str, str]], data: str,
                scratch: str) -> Dict[str, Any]:
    """The row on every build (the base first), and its peers."""
    folder = os.path.join(data, f"row{row}-" + "-".join(
        str(setup.get(k)) for k in ("V", "N", "grid", "M") if k in setup).replace(" ", ""))
    info = make_data(row, setup, folder)
    # Every build reads the files from the page cache, as a second run does.
    for path in info.get("inputs", []) + [info[k] for k in ("mask", "surface") if k in info]:
        with open(path, "rb") as f:
            while f.read(1 << 24):
                pass
    W = min(cores(), setup["n_perm"])
    figures: Dict[str, Any] = {"builds": {}}
    for label, build in builds:
        if setup["kind"] in ("surface_cli", "volume_cli"):
            out = os.path.join(scratch, f"row{row}-{label}")
            if setup["kind"] == "surface_cli":
                argv = info["inputs"] + ["--surface", info["surface"], "--n-perm",
                                         str(setup["n_perm"]), "-E", str(setup["E"]),
                                         "-H", str(setup["H"]), "--out", out]
            else:
                argv = volume_args(info, setup, out)
            r = run_child(["cli", build] + argv)
            M = info.get("M", info["V"])
        else:
            r = run_child(["api", build, folder, json.dumps(setup), str(W), str(setup["n_perm"])])
            r["wall"] = r["api_wall"]
            M = info["V"]
            if setup["kind"] == "surface_api_mne":
                one = run_child(["api", build, folder, json.dumps(setup), "1",
                                 str(min(setup["n_perm"], 1999))])
                r["one_thread"] = one["api_wall"] / one["rows"]
        outputs = run_child(["outputs", build, str(info["V"]), str(setup["n_perm"])])["bytes"]
        # (a build without the table: the six maps and two maxima of before)
        outputs = outputs or info["V"] * 41 + setup["n_perm"] * 16
        r["bound"] = bound_bytes(info["V"], M, setup["N"], outputs, W)
        figures["builds"][label] = r
    if setup["kind"] == "surface_api_mne":
        figures["mne"] = run_child(["mne", "-", folder, str(setup.get("n_mne", 10))])["per_perm"]
    if setup["kind"] == "surface_api_blas":
        # OpenBLAS twice: under this machine's own settings (its
        # OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, as a user's NumPy runs here,
        # and as the issue measured), and with OpenBLAS's own choice of kernel
        # (those two unset: a current processor's widest kernel). Debian's
        # libopenblas0-pthread, or the folder BENCH_OPENBLAS names that holds
        # its libblas.so.3.
        blas = os.environ.get("BENCH_OPENBLAS", "/usr/lib/x86_64-linux-gnu/openblas-pthread")
        figures["blas"] = {}
        for how, drop in (("machine", ()), ("own", ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"))):
            env = {k: v for k, v in os.environ.items() if k not in drop}
            if os.path.isdir(blas):
                env["LD_LIBRARY_PATH"] = blas + os.pathsep + env.get("LD_LIBRARY_PATH", "")
            b = run_child(["blas", "-", folder, str(setup["n_perm"])], env=env)
            figures["blas"][how] = (b["per_perm"], b["kernel"] or "no OpenBLAS")
    if setup["kind"] == "volume_cli" and not setup.get("no_stack"):
        maps = setup.get("stack_maps", 300)
        figures["stack"] = {label: run_child(["stack", build, folder, json.dumps(setup),
                                              str(maps)])["per_map"] for label, build in builds}
    return figures


def goal_figures(setup: Dict[str, Any], fig: Dict[str, Any], label: str) -> str:
    """The figures a row's goal is judged by, for one build."""
    r = fig["builds"][label]
    kind = setup["kind"]
    if kind == "surface_api_mne":
        return f"wall {r['wall']:.2f} s; ratio {fig['mne'] / r['one_thread']:,.0f}"
    if kind == "surface_api_blas":
        per = r["wall"] / r["rows"]
        return "; ".join(f"{per / t:.2f} x ({how})" for how, (t, _) in fig["blas"].items())
    if kind == "volume_cli" and "stack" in fig:
        study = r["parts"].get("study", r["wall"])
        return (f"wall/study {r['wall'] / study:.2f}; "
                f"vornstack {study / setup['n_perm'] / fig['stack'][label]:.2f} x")
    if kind == "volume_cli":
        return f"peak {r['peak'] / r['bound']:.2f} x bound; wall {r['wall']:.2f} s"
    return f"wall {r['wall']:.2f} s"


def row_lines(row: int, setup: Dict[str, Any], fig: Dict[str, Any]) -> List[str]:
    """The row's figures, per build: the headline, the parts, peak memory
    against the bound, and the peers."""
    lines = []
    for label, r in fig["builds"].items():
        parts = study_parts(r)
        head = f"  {label:7s} wall {r['wall']:7.2f} s"
        if setup["kind"] == "surface_api_mne":
            ratio = fig["mne"] / r["one_thread"]
            head += (f"; 1 thread {1e3 * r['one_thread']:.3f} ms per rearrangement, "
                     f"MNE {1e3 * fig['mne']:.0f} ms per permutation: ratio {ratio:,.0f}")
        if setup["kind"] == "surface_api_blas":
            per = r["wall"] / r["rows"]
            head += f"; {1e3 * per:.3f} ms per rearrangement, NumPy product " + "; ".join(
                f"{1e3 * t:.3f} ms ({kernel}, {how} settings): {per / t:.2f} x"
                for how, (t, kernel) in fig["blas"].items())
        if setup["kind"] == "volume_cli" and "stack" in fig:
            study = r["parts"].get("study", r["wall"])
            per = study / setup["n_perm"]
            head += (f"; wall / study {r['wall'] / study:.2f}; study "
                     f"{1e3 * per:.2f} ms per rearrangement, vornstack "
                     f"{1e3 * fig['stack'][label]:.2f} ms per map: "
                     f"{per / fig['stack'][label]:.2f} x")
        lines.append(head)
        lines.append(f"          parts (s): {parts_text(parts)}")
        lines.append(f"          peak {gib(r['peak'])}, bound {gib(r['bound'])}: "
                     f"{r['peak'] / r['bound']:.2f} x")
    return lines


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child_main(sys.argv[2:])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--base", help="a second build folder, run on the same rows (before)")
    ap.add_argument("--rows", default="1,2,3,4,5")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--data", default=os.environ.get("BENCH_STUDIES_DATA"))
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    sys.path.insert(0, os.path.join(build, "python"))
    builds = ([("before", os.path.abspath(args.base))] if args.base else []) + [("now", build)]
    data = args.data or os.path.join(build, "bench", "studies-data" + ("-quick" * args.quick))
    import tempfile

    rows = [int(r) for r in args.rows.split(",") if r]
    free = os.statvfs(data if os.path.isdir(data) else os.path.dirname(data) or ".")
    print(f"bench-studies: {cores()} cores, load {os.getloadavg()[0]:.2f} "
          f"{os.getloadavg()[1]:.2f} {os.getloadavg()[2]:.2f} (1, 5, 15 min); "
          f"{free.f_bavail * free.f_frsize / 2**30:.0f} GiB free on the data's disk; "
          f"builds: {', '.join(f'{a} {b}' for a, b in builds)}")
    results = {}
    with tempfile.TemporaryDirectory(prefix="vorn-studies-") as scratch:
        for row in rows:
            setup = dict(ROWS[row])
            if args.quick:
                setup.update(QUICK[row])
            print(f"row {row}: {setup['name']} ...", flush=True)
            results[row] = measure_row(row, setup, builds, data, scratch)
            for line in row_lines(row, setup, results[row]):
                print(line, flush=True)
    load = os.getloadavg()
    print()
    print(f"{'row':4s} {'study':66s} {'goal':48s} " +
          " ".join(f"{label + ' (wall, peak, / bound)':>24s}" for label, _ in builds))
    for row in rows:
        setup = dict(ROWS[row])
        fig = results[row]
        cells = []
        for label, _ in builds:
            r = fig["builds"][label]
            cells.append(f"{r['wall']:7.2f} s {gib(r['peak']):>9s} {r['peak'] / r['bound']:4.1f}x")
        print(f"{row:<4d} {setup['name']:66s} {setup['goal']:48s} " +
              " ".join(f"{c:>24s}" for c in cells))
        print(f"{'':4s} {'':66s} {'  judged by:':48s} " +
              " | ".join(f"{label} {goal_figures(setup, fig, label)}" for label, _ in builds))
    print(f"(load at the end {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}: the machine is shared, "
          "so absolute figures are under that load; the columns ran alternately in one run)")


if __name__ == "__main__":
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
    main()
