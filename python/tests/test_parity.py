"""Every function of the package against the Octave modules, bit for bit.

The cases are written once, into one .mat file; Octave reads it, calls the
modules and writes their results into another; the package computes the
same cases from the same file and must give the very bits (NaN patterns
included). Volumes go in C and in Fortran order, faces 0-based to the
package and 1-based to the modules.
"""

import os

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import vorn
from vorn.meshes import icosphere

from conftest import octave_has


def lattice_faces(nx, ny):
    """1-based faces of a triangulated nx x ny lattice (row-major vertices)."""
    faces = []
    for y in range(ny - 1):
        for x in range(nx - 1):
            a = y * nx + x
            faces.append([a, a + 1, a + nx])
            faces.append([a + 1, a + nx + 1, a + nx])
    return np.array(faces, dtype=np.float64) + 1


def make_cases():
    """(name, module, ordered (argument, value) pairs); values as the modules
    take them (1-based faces)."""
    rng = np.random.default_rng(20261224)
    cases = []
    vol = rng.standard_normal((7, 6, 5))
    ties = np.round(rng.standard_normal((6, 5, 4)) * 2) / 2  # plateaus at every level
    odd = rng.standard_normal((5, 4, 3)).astype(np.float32)
    odd.flat[[3, 17, 40]] = [np.nan, np.inf, -np.inf]
    odd.flat[[5, 6]] = [0.0, -0.0]
    cases += [
        ("map_vol_single", "vornmap", [("t", vol.astype(np.float32)), ("E", 0.5), ("H", 2.0)]),
        ("map_vol_double_pos", "vornmap",
         [("t", vol), ("E", 2 / 3), ("H", 1.0), ("calc_neg", 0.0)]),
        ("map_vol_ties", "vornmap", [("t", ties.astype(np.float32)), ("E", 0.5), ("H", 2.0)]),
        ("map_vol_nan_inf", "vornmap", [("t", odd), ("E", 0.5), ("H", 2.0)]),
    ]
    faces = lattice_faces(12, 10)
    tmesh = rng.standard_normal(120)
    dup = np.vstack([faces, faces[:5, [1, 2, 0]]])  # repeated faces; vertex 121 in none
    cases += [
        ("map_mesh_single", "vornmap",
         [("t", tmesh.astype(np.float32)), ("E", 1.0), ("H", 2.0), ("calc_neg", 1.0),
          ("faces", faces)]),
        ("map_mesh_double_dup", "vornmap",
         [("t", np.append(tmesh, 2.5)), ("E", 2 / 3), ("H", 2.0), ("calc_neg", 1.0),
          ("faces", dup)]),
    ]
    _, ico = icosphere(2)
    T = rng.standard_normal((6 * 5 * 4, 9)).astype(np.float32)
    Tm = rng.standard_normal((162, 7))
    cases += [
        ("stack_grid_single", "vornstack",
         [("T", T), ("E", 0.5), ("H", 2.0), ("calc_neg", 1.0), ("geom", np.array([[6.0, 5, 4]])),
          ("n_threads", 4.0)]),
        ("stack_grid_double_pos", "vornstack",
         [("T", T.astype(np.float64) * 3), ("E", 0.5), ("H", 2.0), ("calc_neg", 0.0),
          ("geom", np.array([[6.0, 5, 4]]))]),
        ("stack_mesh_double", "vornstack",
         [("T", Tm), ("E", 1.0), ("H", 2.0), ("calc_neg", 1.0),
          ("geom", ico.astype(np.float64) + 1)]),
    ]
    M, N, P = 5000, 7, 3
    X = rng.standard_normal((N, P))
    X[2, 1] = 0.0
    X[:, 0] = 1.0
    Beta = rng.standard_normal((M, P)).astype(np.float32)
    Beta[10, 1] = np.nan  # reaches only the rows of column 1's nonzero design entries
    cases += [
        ("fit_two_blocks", "vornfit",
         [("Y", rng.standard_normal((M, N)).astype(np.float32)), ("Beta", Beta), ("X", X),
          ("n_threads", 3.0)]),
        ("fit_no_coefs", "vornfit",
         [("Y", rng.standard_normal((10, 4)).astype(np.float32)),
          ("Beta", np.zeros((10, 0), np.float32)), ("X", np.zeros((4, 0)))]),
    ]
    return cases


def make_perm_cases():
    """Study cases for vornperm: (name, Y, X, C, geom as the module takes it,
    options)."""
    rng = np.random.default_rng(7)
    out = []
    Y = rng.standard_normal((6 * 5 * 4, 8)).astype(np.float32) + 0.4
    out.append(("perm_grid_exhaustive", Y, np.ones((8, 1)), np.ones((1, 1)),
                np.array([[6.0, 5, 4]]), {"n_perm": 1000.0}))
    Y2 = rng.standard_normal((6 * 5 * 4, 12)) + 0.3
    out.append(("perm_grid_tail", Y2, np.ones((12, 1)), np.ones((1, 1)),
                np.array([[6.0, 5, 4]]), {"n_perm": 300.0, "seed": 11.0, "tail": 1.0}))
    out.append(("perm_grid_connectivity", Y2, np.ones((12, 1)), np.ones((1, 1)),
                np.array([[6.0, 5, 4]]), {"n_perm": 300.0, "seed": 11.0, "connectivity": 6.0}))
    _, ico = icosphere(2)
    n = 14
    group = np.r_[np.ones(7), np.zeros(7)]
    age = rng.standard_normal(n)
    X = np.column_stack([group, 1 - group, age])
    C = np.array([[1.0, -1, 0], [0, 0, 1]])
    Y3 = rng.standard_normal((162, n)).astype(np.float32)
    Y3[:40, :7] += 0.8
    out.append(("perm_mesh_groups", Y3, X, C, ico.astype(np.float64) + 1,
                {"n_perm": 200.0, "scheme": "perm", "seed": 3.0, "ftests": np.array([[1.0, 1]])}))
    A = sp.lil_matrix((60, 60))
    for i in range(59):
        A[i, i + 1] = A[i + 1, i] = 1
    for i in range(0, 50, 10):
        A[i, i + 10] = A[i + 10, i] = 1
    Y4 = rng.standard_normal((60, 10)) + 0.2
    mask = np.ones(60, bool)
    mask[[5, 6, 33]] = False
    out.append(("perm_graph_both", Y4, np.column_stack([np.ones(10), rng.standard_normal(10)]),
                np.array([[0.0, 1.0]]), sp.csc_matrix(A),
                {"n_perm": 150.0, "scheme": "both", "mask": mask, "E": 0.8, "H": 1.5,
                 "accel": "tail", "save_rearrangements": True}))
    # Six subjects under two conditions: swaps within the subjects, two
    # variance groups, an F-test beside the contrasts.
    Y5 = rng.standard_normal((5 * 4 * 3, 12)).astype(np.float32)
    Y5[:20, :6] += 0.7
    Xp = np.column_stack([np.r_[np.ones(6), -np.ones(6)], np.vstack([np.eye(6), np.eye(6)])])
    Cp = np.zeros((2, 7))
    Cp[0, 0] = 1
    Cp[1, 1:3] = [1, -1]
    out.append(("perm_paired_blocks", Y5, Xp, Cp, np.array([[5.0, 4, 3]]),
                {"n_perm": 50.0, "scheme": "perm", "seed": 8.0,
                 "blocks": np.tile(np.arange(1.0, 7), 2), "vg": np.tile([1.0, 1, 1, 2, 2, 2], 2),
                 "ftests": np.array([[1.0, 0], [1, 1]])}))
    # Three blocks of four moved as wholes and flipped, groups from them.
    Y6 = rng.standard_normal((5 * 4 * 3, 12)) + 0.3
    Xw = np.column_stack([np.ones(12), np.repeat([1.0, 0, -1], 4)])
    out.append(("perm_whole_blocks", Y6, Xw, np.array([[0.0, 1]]), np.array([[5.0, 4, 3]]),
                {"n_perm": 100.0, "scheme": "both", "blocks": np.repeat([1.0, 2, 3], 4),
                 "whole_block": 1.0, "vg": "auto"}))
    # Two levels: two halves that swap as wholes, each of two sub-blocks of
    # three rows, shuffled inside (a column-major N x 2 matrix to pass).
    two = np.column_stack([np.repeat([1.0, 2], 6), np.repeat([1.0, 2, 3, 4], 3)])
    out.append(("perm_two_levels", Y6, np.column_stack([np.ones(12), rng.standard_normal(12)]),
                np.array([[0.0, 1]]), np.array([[5.0, 4, 3]]),
                {"n_perm": 80.0, "scheme": "both", "seed": 4.0, "blocks": two, "vg": "auto"}))
    return out


def python_call(module, args):
    a = dict(args)
    if module == "vornmap":
        kw = {}
        if "calc_neg" in a:
            kw["calc_neg"] = a["calc_neg"]
        if "faces" in a:
            kw["faces"] = a["faces"].astype(np.int64) - 1
        return vorn.tfce(a["t"], a["E"], a["H"], **kw)
    if module == "vornstack":
        # The module's N x B columns are the package's B x N rows; a grid's
        # sizes, first axis fastest there, are NumPy's in reverse.
        geom = a["geom"]
        geom = geom.reshape(-1)[::-1] if geom.shape == (1, 3) else geom.astype(np.int64) - 1
        return vorn.tfce_stack(a["T"].T, a["E"], a["H"], geom, calc_neg=a["calc_neg"],
                               n_threads=a.get("n_threads")).T
    if module == "vornfit":
        return vorn.fit_rss(a["Y"], a["Beta"], a["X"], n_threads=a.get("n_threads"))
    raise AssertionError(module)


def same_bits(a, b):
    a = np.asarray(a)
    b = np.asarray(b)
    if a.dtype != b.dtype or a.size != b.size:
        return False
    a = np.ravel(a, order="F")
    b = np.ravel(b, order="F")
    if a.dtype.kind == "f":
        return np.array_equal(a.view(f"u{a.dtype.itemsize}"), b.view(f"u{b.dtype.itemsize}"))
    return np.array_equal(a, b)


def octave_call(name, module, args):
    names = [f"{name}__{arg}" for arg, _ in args]
    return f"r.{name} = {module}({', '.join(names)});\n"


@pytest.fixture(scope="module")
def module_results(octave, tmp_path_factory):
    d = str(tmp_path_factory.mktemp("parity"))
    cases = make_cases()
    data = {}
    script = "load('cases.mat');\nr = struct();\n"
    for name, module, args in cases:
        for arg, value in args:
            data[f"{name}__{arg}"] = value
        script += octave_call(name, module, args)
    script += "save('-v7', 'results.mat', '-struct', 'r');\n"
    scipy.io.savemat(os.path.join(d, "cases.mat"), data, do_compression=True)
    octave(script, d)
    # The package reads the very inputs Octave read.
    back = scipy.io.loadmat(os.path.join(d, "cases.mat"))
    results = scipy.io.loadmat(os.path.join(d, "results.mat"))
    return cases, back, results


@pytest.mark.parametrize("name", [c[0] for c in make_cases()])
def test_module_functions_match_octave(module_results, name):
    cases, back, results = module_results
    (module, args), = [(m, a) for n, m, a in cases if n == name]
    args = [(arg, back[f"{name}__{arg}"]) for arg, _ in args]
    # Scalars come back from the .mat file as 1 x 1 arrays.
    args = [(a, float(v[0, 0]) if v.size == 1 and a not in ("t", "T", "Y", "Beta", "X") else v)
            for a, v in args]
    if module == "vornmap" and dict(args)["t"].shape[0] == 1 and dict(args)["t"].ndim == 2:
        args = [(a, v.reshape(-1) if a == "t" else v) for a, v in args]
    want = results[name]
    got = python_call(module, args)
    assert same_bits(got, want.reshape(got.shape, order="F") if want.size == got.size else want)
    if module in ("vornmap", "vornstack"):
        # The other memory order of the same data gives the same bits.
        flip = [(a, np.ascontiguousarray(v) if a in ("t", "T") and v.flags.f_contiguous
                 else np.asfortranarray(v) if a in ("t", "T") else v) for a, v in args]
        assert same_bits(python_call(module, flip), got)


def test_adjacency_matches_faces(module_results):
    """A sparse adjacency matrix built from the faces (as MNE builds its
    own) gives what the face list gives."""
    cases, back, results = module_results
    t = back["map_mesh_single__t"].reshape(-1)
    faces = back["map_mesh_single__faces"].astype(np.int64) - 1
    rows = np.concatenate([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
    A = sp.coo_matrix((np.ones(len(rows)), (rows[:, 0], rows[:, 1])), shape=(t.size, t.size))
    A = ((A + A.T) > 0).astype(np.float64)
    got = vorn.tfce(t, 1.0, 2.0, adjacency=A)
    assert same_bits(got, results["map_mesh_single"].reshape(-1))
    got = vorn.tfce_stack(t[None], 1.0, 2.0, sp.csr_matrix(A))
    assert same_bits(got[0], results["map_mesh_single"].reshape(-1))


@pytest.mark.parametrize("name", ["stack_grid_single", "stack_grid_double_pos"])
def test_a_grid_in_its_numpy_shape_is_the_modules_grid(module_results, name):
    """Maps on a 6 x 5 x 4 grid given as NumPy arrays of that shape (C
    order, the last axis fastest) give vornstack's TFCE of the same grid
    (MATLAB's order, the first axis fastest), element for element and bit
    for bit; and the maps' ravel() with the grid's sizes gives the same:
    a NumPy ravel() no longer changes the TFCE."""
    cases, back, results = module_results
    T, geom = back[f"{name}__T"], tuple(int(v) for v in back[f"{name}__geom"].reshape(-1))
    E, H = float(back[f"{name}__E"][0, 0]), float(back[f"{name}__H"][0, 0])
    neg = bool(back[f"{name}__calc_neg"][0, 0])
    vols = np.ascontiguousarray([T[:, b].reshape(geom, order="F") for b in range(T.shape[1])])
    want = np.stack([results[name][:, b].reshape(geom, order="F") for b in range(T.shape[1])])
    assert vols.flags.c_contiguous and vols.shape[1:] == (6, 5, 4)
    assert same_bits(vorn.tfce_stack(vols, E, H, calc_neg=neg), want)
    assert same_bits(vorn.tfce_stack(vols.reshape(len(vols), -1), E, H, geom, calc_neg=neg),
                     want.reshape(len(vols), -1))
    for b in (0, len(vols) - 1):
        assert same_bits(vorn.tfce(vols[b], E, H, calc_neg=neg), want[b])


FIELDS = vorn._study.FIELDS


@pytest.fixture(scope="module")
def perm_results(octave, tmp_path_factory):
    if not (octave_has("vornperm") and octave_has("vornperm_merge")):
        pytest.skip("vornperm is not built for Octave in this build")
    d = str(tmp_path_factory.mktemp("perm"))
    cases = make_perm_cases()
    data = {}
    script = "load('cases.mat');\nr = struct();\n"
    for name, Y, X, C, geom, opts in cases:
        data.update({f"{name}__Y": Y, f"{name}__X": X, f"{name}__C": C, f"{name}__geom": geom})
        fields = []
        for k, v in opts.items():
            data[f"{name}__o_{k}"] = v
            fields.append(f"'{k}', {name}__o_{k}")
        o = f"struct({', '.join(fields)}, 'progress', false)"
        if "mask" in opts:
            script += f"{name}__o_mask = logical({name}__o_mask(:));\n"
        script += f"r.{name} = vornperm({name}__Y, {name}__X, {name}__C, {name}__geom, {o});\n"
    # One study in two chunks, merged by Octave; the package merges its own.
    name = "perm_mesh_groups"
    base = ("struct('n_perm', perm_mesh_groups__o_n_perm, 'scheme', 'perm', 'seed', 3, "
            "'ftests', perm_mesh_groups__o_ftests, 'progress', false")
    script += (f"a = vornperm({name}__Y, {name}__X, {name}__C, {name}__geom, {base}, "
               "'perms', [121 200]));\n"
               f"b = vornperm({name}__Y, {name}__X, {name}__C, {name}__geom, {base}, "
               "'perms', [1 120]));\n"
               "r.chunk_a = a;\nr.merged = vornperm_merge({a, b});\n")
    script += "save('-v7', 'results.mat', '-struct', 'r');\n"
    scipy.io.savemat(os.path.join(d, "cases.mat"), data, do_compression=True)
    octave(script, d)
    return cases, scipy.io.loadmat(os.path.join(d, "results.mat"), simplify_cells=True)


def same_clusters(got, want):
    """Python's list of Cluster records against MATLAB's struct of columns
    (1-based test and peak there, NaN for the p across tests without
    correct_contrasts)."""
    for column, value in want.items():
        mine = [getattr(c, column) for c in got]
        if column in ("test", "peak"):
            mine = [m + 1 for m in mine]
        mine = [np.nan if m is None else m for m in mine]
        if not np.array_equal(np.asarray(mine, dtype=np.float64),
                              np.ravel(np.asarray(value, dtype=np.float64)), equal_nan=True):
            return False
    return True


def same_field(field, got, want):
    if field == "clusters":
        return same_clusters(got, want)
    if field in ("scheme", "digest", "accel"):
        return got == want
    if field == "perms":
        return list(got) == [int(x) for x in np.ravel(want)]
    if field in ("n_perm", "seed", "tail", "n_vg", "connectivity"):
        return int(got) == int(want)
    if field in ("E", "H"):
        return np.float64(got).view(np.uint64) == np.float64(want).view(np.uint64)
    if field in ("exhaustive", "save_rearrangements", "correct_contrasts", "cluster_inference"):
        return bool(got) == bool(want)
    want = np.asarray(want)
    got = np.asarray(got)
    if got.dtype == bool:
        got = vorn._study.to_core(field, got)
        return np.array_equal(got.reshape(-1, order="F"), want.reshape(-1, order="F").astype(bool))
    # The package's maps, one per row, are the module's columns.
    return same_bits(np.squeeze(vorn._study.to_core(field, got)), np.squeeze(want))


def perm_python(Y, X, C, geom, opts, **extra):
    o = dict(opts)
    if "n_perm" in o:
        o["n_perm"] = int(o["n_perm"])
    if "seed" in o:
        o["seed"] = int(o["seed"])
    for key in ("tail", "connectivity"):
        if key in o:
            o[key] = int(o[key])
    o.update(extra)
    if not sp.issparse(geom):
        geom = geom.reshape(-1)[::-1] if geom.shape == (1, 3) else geom.astype(np.int64) - 1
    return vorn.permtest(Y.T, X, C, geom, **o)


@pytest.mark.parametrize("name", [c[0] for c in make_perm_cases()])
def test_permtest_matches_vornperm(perm_results, name):
    cases, results = perm_results
    (Y, X, C, geom, opts), = [c[1:] for c in cases if c[0] == name]
    want = results[name]
    for threads in (1, 5):
        got = perm_python(Y, X, C, geom, opts, n_threads=threads)
        bad = [f for f in FIELDS if not same_field(f, getattr(got, f), want[f])]
        assert not bad, f"fields differing from vornperm: {bad}"


def test_chunks_and_merge_match_vornperm(perm_results):
    cases, results = perm_results
    (Y, X, C, geom, opts), = [c[1:] for c in cases if c[0] == "perm_mesh_groups"]
    a = perm_python(Y, X, C, geom, opts, perms=(121, 200))
    b = perm_python(Y, X, C, geom, opts, perms=(1, 120))
    bad = [f for f in FIELDS if not same_field(f, getattr(a, f), results["chunk_a"][f])]
    assert not bad, f"chunk fields differing from vornperm: {bad}"
    assert a.f.shape == (1, a.t.shape[1])
    merged = vorn.merge([a, b])
    for want in (results["merged"], results["perm_mesh_groups"]):
        bad = [f for f in FIELDS if not same_field(f, getattr(merged, f), want[f])]
        assert not bad, f"merged fields differing: {bad}"


def test_mne_adjacency_passes_as_it_is(module_results):
    """MNE's own adjacency of a triangle mesh (run as a black box) gives
    what the face list gives."""
    mne = pytest.importorskip("mne")
    cases, back, results = module_results
    t = back["map_mesh_single__t"].reshape(-1)
    faces = back["map_mesh_single__faces"].astype(np.int64) - 1
    adjacency = mne.spatial_tris_adjacency(faces, verbose=False)
    assert same_bits(vorn.tfce(t, 1.0, 2.0, adjacency=adjacency),
                     results["map_mesh_single"].reshape(-1))
