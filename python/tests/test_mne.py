"""vorn.mne beside MNE-Python (Debian's python3-mne, run as a black box):
the same return types, shapes and cluster formats for every out_type; the
statistic MNE computes; p-values equal to MNE's where MNE's own known
differences do not apply, and those differences shown; refusals; and an MNE
script run by changing its import. Without MNE, only the tests that need
no MNE run."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import vorn
import vorn.mne as vm

from conftest import PYDIR

try:
    import mne
    mne.set_log_level("ERROR")
except ImportError:  # pragma: no cover -- where python3-mne is not installed
    mne = None

needs_mne = pytest.mark.skipif(mne is None, reason="MNE-Python is not installed (Debian: "
                                                   "python3-mne); the comparisons with it skip")
TFCE = dict(start=0, step=0.2)
rng = np.random.default_rng(30)


def chain(n):
    """A path graph of n locations, as a sensor adjacency."""
    return sp.diags([np.ones(n - 1), np.ones(n - 1)], [1, -1], format="csr")


# (name, function, X, keywords): the four functions on shared data: a time
# course, a time x frequency map, channels x times (adjacency over the
# channels, and from combine_adjacency), groups.
ONE = rng.standard_normal((8, 12)) + 0.6
TF = rng.standard_normal((8, 4, 5)) + 0.4
ST = rng.standard_normal((8, 5, 6)) + 0.4
GROUPS = [rng.standard_normal((7, 5, 6)) + d for d in (0.0, 0.8, 0.3)]
CASES = [
    ("1samp time course", "permutation_cluster_1samp_test", ONE, {}),
    ("1samp time x frequency", "permutation_cluster_1samp_test", TF, {}),
    ("spatio-temporal, channel adjacency", "spatio_temporal_cluster_1samp_test", ST,
     {"adjacency": chain(6)}),
    ("spatio-temporal, lattice", "spatio_temporal_cluster_1samp_test", ST, {}),
    ("two groups", "permutation_cluster_test", [g[:, 0] for g in GROUPS[:2]], {}),
    ("spatio-temporal groups", "spatio_temporal_cluster_test", GROUPS,
     {"adjacency": chain(6)}),
]


def describe(out):
    """The types, shapes and cluster format of a 4-tuple of returns."""
    t_obs, clusters, pv, H0 = out
    first = clusters[0]
    if isinstance(first, slice):
        fmt: tuple = ("slice",)
    elif isinstance(first, tuple) and isinstance(first[0], slice):
        fmt = ("tuple", "slice")
    elif isinstance(first, tuple):
        fmt = ("tuple",) + tuple((type(a).__name__, a.dtype.kind, a.shape) for a in first)
    else:
        fmt = (type(first).__name__, first.dtype.kind, first.shape)
    return (type(t_obs).__name__, t_obs.dtype, t_obs.shape, type(clusters).__name__,
            len(clusters), fmt, type(pv).__name__, pv.dtype, pv.shape,
            type(H0).__name__, H0.dtype, H0.shape)


@needs_mne
@pytest.mark.parametrize("out_type", ["indices", "mask"])
@pytest.mark.parametrize("name, func, X, kw", CASES, ids=[c[0] for c in CASES])
def test_returns_are_mnes_in_type_shape_and_format(name, func, X, kw, out_type):
    args = dict(kw, threshold=TFCE, n_permutations=20, seed=1, out_type=out_type)
    want = getattr(mne.stats, func)(X, **args)
    got = getattr(vm, func)(X, **args)
    assert describe(got) == describe(want)
    # Each location its own cluster, in the same order.
    for a, b in zip(got[1], want[1]):
        if isinstance(b, slice) or out_type == "mask":
            assert a == b if isinstance(b, slice) else np.array_equal(a, b)
        else:
            assert all(np.array_equal(x, y) for x, y in zip(a, b))


@needs_mne
@pytest.mark.parametrize("name, func, X, kw", CASES, ids=[c[0] for c in CASES])
def test_the_statistic_is_mnes(name, func, X, kw):
    """MNE's t_obs under a cluster-forming threshold is its statistic: vorn's
    (the t or F the same call's study makes) equals it within 1e-5."""
    want = getattr(mne.stats, func)(X, threshold=1e9, n_permutations=2, seed=1, **kw)[0]
    if isinstance(X, list):
        Y = np.concatenate([x.reshape(len(x), -1) for x in X]).astype(np.float32)
        k = len(X)
        design = np.repeat(np.eye(k), [len(x) for x in X], axis=0)
        C = np.hstack([np.eye(k - 1), -np.ones((k - 1, 1))])
        got = vorn.permtest(Y, design, C, n_perm=2, ftests=np.ones((1, k - 1))).f[0]
    else:
        got = vorn.permtest(X.reshape(len(X), -1).astype(np.float32), None, None,
                            n_perm=2).t[0]
    np.testing.assert_allclose(got.reshape(want.shape), want, rtol=1e-5)


def counts(out):
    """Each location's count of rearrangements at least as extreme, and
    their number: p-values as whole numbers."""
    return np.rint(out[2] * len(out[3])).astype(int), len(out[3])


def near_ties(out, step):
    """Locations where some rearrangement's largest |t| lies within two of
    MNE's steps of the observed |t|, which its stepped TFCE may not tell
    apart (vorn's out, each location alone: TFCE = |t|**3 / 3)."""
    t_obs, _, _, H0 = out
    t_max, t_here = np.cbrt(3 * np.abs(H0)), np.cbrt(3 * np.abs(t_obs.ravel()))
    gap = np.abs(t_max[None, :] - t_here[:, None])
    return ((gap > 0) & (gap < 2 * step)).any(1)


@needs_mne
def test_exhaustive_p_values_are_mnes_but_for_its_known_differences():
    """N = 8, each location alone (adjacency=False), so that MNE's stepped
    TFCE orders the rearrangements as the exact one does (both grow with
    |t|), but for statistics within one of its steps. Then:
    - two-sided, n_permutations=128 (MNE's exact test): the counts are
      equal (vorn enumerates all 256 sign flips, which pair into MNE's 128
      of one |t| each);
    - one-sided, n_permutations=256: MNE counts the unpermuted data twice,
      one more than vorn everywhere;
    - 'all': MNE drops one rearrangement (127 and 255 of them), vorn none;
    - tail -1: MNE's null is not the lower tail's (its counts are those of
      another test), so only vorn's is checked, against tail 1 of -X."""
    X = np.random.default_rng(8).standard_normal((8, 10)) + 0.7
    step = dict(start=0, step=0.002)
    run = dict(adjacency=False, seed=0)
    m = mne.stats.permutation_cluster_1samp_test(X, threshold=step, n_permutations=128, **run)
    v = vm.permutation_cluster_1samp_test(X, threshold=step, n_permutations=128, **run)
    (cm, nm), (cv, nv), clear = counts(m), counts(v), ~near_ties(v, 0.002)
    assert (nm, nv) == (128, 256) and clear.sum() >= 7
    assert np.array_equal(cm[clear] * 2, cv[clear])
    m1 = mne.stats.permutation_cluster_1samp_test(X, threshold=step, n_permutations=256, tail=1,
                                                  **run)
    v1 = vm.permutation_cluster_1samp_test(X, threshold=step, n_permutations=256, tail=1, **run)
    (cm, nm), (cv, nv), clear = counts(m1), counts(v1), ~near_ties(v1, 0.002)
    assert nm == nv == 256 and clear.sum() >= 5
    assert np.array_equal(cm[clear], cv[clear] + 1)
    for tail, n_mne in ((0, 127), (1, 255)):
        ma = mne.stats.permutation_cluster_1samp_test(X, threshold=step, n_permutations="all",
                                                      tail=tail, **run)
        va = vm.permutation_cluster_1samp_test(X, threshold=step, n_permutations="all",
                                               tail=tail, **run)
        assert len(ma[3]) == n_mne and len(va[3]) == 256
        np.testing.assert_array_equal(va[2], (v if tail == 0 else v1)[2])
    low = vm.permutation_cluster_1samp_test(-X, threshold=step, n_permutations=256, tail=-1,
                                            **run)
    np.testing.assert_array_equal(low[2], v1[2])
    np.testing.assert_array_equal(low[0], -v1[0])
    np.testing.assert_array_equal(low[3], -v1[3])


@needs_mne
def test_group_p_values_agree_with_mnes_random_permutations():
    """Two groups of 4, each location alone: MNE's groups test draws its
    permutations at random and has no exact form ('all' is refused), so its
    p-values, from 500 permutations, must lie within 4 binomial standard
    errors of vorn's exact ones over all 70 assignments."""
    g = np.random.default_rng(11)
    A, B = g.standard_normal((4, 6)), g.standard_normal((4, 6)) + np.linspace(0, 2, 6)
    kw = dict(threshold=dict(start=0, step=0.05), adjacency=False, seed=0)
    exact = vm.permutation_cluster_test([A, B], n_permutations="all", **kw)
    assert len(exact[3]) == 70
    drawn = mne.stats.permutation_cluster_test([A, B], n_permutations=500, **kw)
    p = exact[2]
    sd = np.sqrt(np.maximum(p * (1 - p), 1 / 70) / 500)
    assert np.all(np.abs(drawn[2] - p) <= 4 * sd), (drawn[2], p)


def exhaustive_flips(N):
    return np.where((np.arange(2**N)[:, None] >> np.arange(N)) & 1, -1.0, 1.0)


def test_p_values_against_a_brute_force_over_every_sign_flip():
    """Two-sided TFCE of a time course (lattice: a line), every sign flip
    of N = 6: each location's corrected p is the share of flips whose
    largest |TFCE| reaches its own (the exact TFCE by vorn.tfce, E 0.5, H
    2, on t computed here)."""
    X = np.random.default_rng(6).standard_normal((6, 9)) + 0.5
    t_obs, clusters, pv, H0 = vm.permutation_cluster_1samp_test(X, threshold="tfce",
                                                                n_permutations="all")
    flips = exhaustive_flips(6)
    Xs = flips[:, :, None] * X[None]
    t = Xs.mean(1) / (Xs.std(1, ddof=1) / np.sqrt(6))
    tf = np.stack([vorn.tfce(ti.astype(np.float32), 0.5, 2.0) for ti in t])
    maxima = np.abs(tf).max(1)
    want = (maxima[None, :] >= np.abs(t_obs).ravel()[:, None] * (1 - 1e-6)).mean(1)
    np.testing.assert_allclose(pv, want)
    np.testing.assert_allclose(np.sort(H0), np.sort(maxima), rtol=1e-6)
    np.testing.assert_allclose(np.abs(t_obs), np.abs(tf[0]), rtol=1e-6, atol=1e-6)
    assert len(clusters) == 9


def tfce_line_from(t, start, E=0.5, H=2.0):
    """The definition on a line, both signs: each location's integral of
    e(h)**E * h**H over h from start to |t| (0 below start), e(h) the run
    of same-signed values at least h that holds it; e is constant between
    consecutive values, where h**H integrates in closed form."""
    out = np.zeros(len(t))
    for sign in (1.0, -1.0):
        v = sign * np.asarray(t, dtype=np.float64)
        levels = np.unique(np.concatenate([[start], v[v > start]]))
        for p in np.flatnonzero(v > start):
            total = 0.0
            for lo, hi in zip(levels[:-1], levels[1:]):
                if hi > v[p]:
                    break
                run = v >= hi  # the set above every h in (lo, hi]
                a = b = p
                while a > 0 and run[a - 1]:
                    a -= 1
                while b < len(v) - 1 and run[b + 1]:
                    b += 1
                total += (b - a + 1) ** E * (hi ** (H + 1) - lo ** (H + 1)) / (H + 1)
            out[p] = sign * total
    return out


@pytest.mark.parametrize("tail", [0, 1])
def test_tfce_from_start_against_the_definition(tail):
    """start = 1: t_obs is the integral from 1 (by the definition, written
    here), and the p-values those of every sign flip of N = 6 under it."""
    X = np.random.default_rng(7).standard_normal((6, 9)) + 0.6
    X[:, 4] -= 1.5
    t_obs, _, pv, H0 = vm.permutation_cluster_1samp_test(
        X, threshold=dict(start=1.0, step=0.1), n_permutations="all", tail=tail)
    flips = exhaustive_flips(6)
    Xs = flips[:, :, None] * X[None]
    t = Xs.mean(1) / (Xs.std(1, ddof=1) / np.sqrt(6))
    ref = np.stack([tfce_line_from(ti, 1.0) for ti in t])
    if tail == 1:
        ref = np.maximum(ref, 0)
    np.testing.assert_allclose(t_obs, ref[0], rtol=1e-5, atol=1e-6)
    oriented = np.abs(ref) if tail == 0 else ref
    maxima = oriented.max(1)
    want = (maxima[None, :] >= oriented[0][:, None] * (1 - 1e-6)).mean(1)
    np.testing.assert_allclose(pv, want)
    np.testing.assert_allclose(np.sort(H0), np.sort(maxima), rtol=1e-5)
    assert np.any(t_obs == 0) and np.any(t_obs != 0)


def test_f_of_groups_is_one_way_anova():
    """permutation_cluster_test's statistic is one-way ANOVA's F (SciPy's),
    its TFCE the exact TFCE of F."""
    import scipy.stats

    groups = [np.random.default_rng(g).standard_normal((5, 7)) + g for g in range(3)]
    t_obs, _, pv, H0 = vm.permutation_cluster_test(groups, threshold=TFCE, n_permutations=50,
                                                   seed=3)
    F = scipy.stats.f_oneway(*groups).statistic
    np.testing.assert_allclose(t_obs, vorn.tfce(F.astype(np.float32), 0.5, 2.0), rtol=1e-5)
    assert H0.shape == (50,) and H0[0] == t_obs.max() and pv.min() == 1 / 50


def test_adjacency_forms_give_one_result():
    """Channels x times: an adjacency over the channels joined over time by
    max_step, the same graph over every location, and (for a chain of
    channels) the lattice, give the same TFCE."""
    X = ST
    a = vm.spatio_temporal_cluster_1samp_test(X, threshold=TFCE, n_permutations=30, seed=2,
                                              adjacency=chain(6))
    whole = sp.kron(sp.eye(5), chain(6)) + sp.kron(chain(5), sp.eye(6))
    b = vm.spatio_temporal_cluster_1samp_test(X, threshold=TFCE, n_permutations=30, seed=2,
                                              adjacency=whole.tocsr())
    c = vm.spatio_temporal_cluster_1samp_test(X, threshold=TFCE, n_permutations=30, seed=2)
    for x, y in ((a, b), (a, c)):
        assert np.array_equal(x[0], y[0]) and np.array_equal(x[2], y[2])
    if mne is not None:
        combined = mne.stats.combine_adjacency(5, chain(6))
        d = vm.spatio_temporal_cluster_1samp_test(X, threshold=TFCE, n_permutations=30, seed=2,
                                                  adjacency=combined)
        assert np.array_equal(a[0], d[0]) and np.array_equal(a[2], d[2])
    two = vm.spatio_temporal_cluster_1samp_test(X, threshold=TFCE, n_permutations=30, seed=2,
                                                adjacency=chain(6), max_step=2)
    assert not np.array_equal(two[0], a[0])


def test_exclude_leaves_locations_out():
    mask = np.zeros(TF.shape[1:], bool)
    mask[0, :2] = True
    t_obs, clusters, pv, _ = vm.permutation_cluster_1samp_test(TF, threshold=TFCE,
                                                               n_permutations=20, exclude=mask)
    assert np.all(t_obs[mask] == 0) and len(clusters) == len(pv) == mask.size - 2
    t_obs, clusters, pv, _ = vm.spatio_temporal_cluster_1samp_test(
        ST, threshold=TFCE, n_permutations=20, spatial_exclude=np.array([0, 5]))
    assert np.all(t_obs[:, [0, 5]] == 0) and len(clusters) == 5 * 4


def own_stat(x):
    return x.mean(0)


# (id, call, message): what these functions refuse, in full sentences.
REFUSALS = [
    ("a threshold against tail 1", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=-2.0, tail=1), vm.MSG_THRESHOLD_SIGN),
    ("a threshold against tail -1", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=2.0, tail=-1), vm.MSG_THRESHOLD_SIGN),
    ("a negative F threshold", lambda: vm.permutation_cluster_test(
        [ONE, ONE + 1], threshold=-1.0), vm.MSG_THRESHOLD_SIGN),
    ("a threshold not finite", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=float("nan")), vm.MSG_THRESHOLD_SIGN),
    ("t_power 2 of clusters", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=2.0, t_power=2), vm.MSG_T_POWER),
    ("t_power as text", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=2.0, t_power="1"), vm.MSG_T_POWER),
    ("start not a number", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=dict(start="0", step=0.1)), vm.MSG_START),
    ("a dict without step", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=dict(start=0)), vm.MSG_THRESHOLD),
    ("another word", lambda: vm.permutation_cluster_1samp_test(ONE, threshold="TFCE"),
     vm.MSG_THRESHOLD),
    ("a statistic of one's own", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=TFCE, stat_fun=own_stat),
     "vorn.mne: stat_fun test_mne.own_stat is not one vorn computes; give None or MNE's own "
     "mne.stats.ttest_1samp_no_p, or call MNE itself for a statistic of your own."),
    ("tail 2", lambda: vm.permutation_cluster_1samp_test(ONE, threshold=TFCE, tail=2),
     vm.MSG_TAIL),
    ("no permutations", lambda: vm.permutation_cluster_1samp_test(ONE, threshold=TFCE,
                                                                  n_permutations=0),
     vm.MSG_N_PERM),
    ("'all' of 30 observations", lambda: vm.permutation_cluster_1samp_test(
        np.ones((30, 3)), threshold=TFCE, n_permutations="all"),
     "vorn.mne: n_permutations='all' would be 1,073,741,824 rearrangements, more than the "
     "16,777,216 it runs at the most; give a number of them instead."),
    ("out_type slices", lambda: vm.permutation_cluster_1samp_test(ONE, threshold=TFCE,
                                                                  out_type="slices"),
     vm.MSG_OUT_TYPE),
    ("step-down", lambda: vm.permutation_cluster_1samp_test(ONE, threshold=TFCE,
                                                            step_down_p=0.05),
     vm.MSG_STEP_DOWN),
    ("one observation axis only", lambda: vm.permutation_cluster_1samp_test(
        ONE[:, 0], threshold=TFCE), vm.MSG_X),
    ("spatio-temporal of 2-D X", lambda: vm.spatio_temporal_cluster_1samp_test(
        ONE, threshold=TFCE), vm.MSG_X_ST),
    ("one group", lambda: vm.permutation_cluster_test([ONE], threshold=TFCE), vm.MSG_GROUPS),
    ("groups of other shapes", lambda: vm.permutation_cluster_test([ONE, TF], threshold=TFCE),
     vm.MSG_GROUPS),
    ("adjacency of another size", lambda: vm.spatio_temporal_cluster_1samp_test(
        ST, threshold=TFCE, adjacency=chain(7)),
     "vorn.mne: adjacency has 7 rows, but must be square with one row per location (30 or 6 "
     "here), or None, or False."),
    ("a dense adjacency", lambda: vm.permutation_cluster_1samp_test(
        ONE, threshold=TFCE, adjacency=np.eye(12)), vm.MSG_ADJ_SPARSE),
    ("one observation", lambda: vm.permutation_cluster_1samp_test(ONE[:1], threshold=TFCE),
     vm.MSG_FEW),
    ("n_jobs as text", lambda: vm.permutation_cluster_1samp_test(ONE, threshold=TFCE,
                                                                 n_jobs="4"), vm.MSG_N_JOBS),
    ("max_step 0", lambda: vm.spatio_temporal_cluster_1samp_test(
        ST, threshold=TFCE, adjacency=chain(6), max_step=0), vm.MSG_MAX_STEP),
    ("exclude of another shape", lambda: vm.permutation_cluster_1samp_test(
        TF, threshold=TFCE, exclude=np.zeros(3, bool)),
     "vorn.mne: exclude must be a boolean array of the shape of one observation, (4, 5)."),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSALS],
                         ids=[c[0] for c in REFUSALS])
def test_refusals(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@needs_mne
def test_mnes_own_statistics_are_taken():
    a = vm.permutation_cluster_1samp_test(ONE, threshold=TFCE, n_permutations=20, seed=4,
                                          stat_fun=mne.stats.ttest_1samp_no_p)
    b = vm.permutation_cluster_1samp_test(ONE, threshold=TFCE, n_permutations=20, seed=4)
    assert np.array_equal(a[0], b[0]) and np.array_equal(a[2], b[2])
    vm.permutation_cluster_test([ONE, ONE + 1], threshold=TFCE, n_permutations=20,
                                stat_fun=mne.stats.f_oneway)
    with pytest.raises(ValueError, match="mne.stats.f_oneway"):
        vm.permutation_cluster_test([ONE, ONE + 1], threshold=TFCE,
                                    stat_fun=mne.stats.ttest_1samp_no_p)


def test_the_module_does_not_import_mne():
    code = ("import sys; sys.path.insert(0, %r); import vorn.mne, numpy as np; "
            "vorn.mne.permutation_cluster_1samp_test(np.ones((4, 3)) + np.arange(4)[:, None], "
            "threshold='tfce', n_permutations=4); print('mne' in sys.modules)" % PYDIR)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "False"


MNE_SCRIPT = textwrap.dedent("""
    import numpy as np
    import mne
    from mne.stats import combine_adjacency
    from mne.stats import spatio_temporal_cluster_1samp_test

    mne.set_log_level("ERROR")
    rng = np.random.default_rng(0)
    X = rng.standard_normal((10, 20, 8))
    X[:, 5:10, 2:4] += 1.0
    adjacency = combine_adjacency(20, mne.stats.combine_adjacency(8))
    T_obs, clusters, cluster_p_values, H0 = spatio_temporal_cluster_1samp_test(
        X, threshold=dict(start=0, step=0.2), n_permutations=100, tail=0,
        adjacency=adjacency, n_jobs=1, seed=0, out_type="indices", buffer_size=None)
    good = np.where(cluster_p_values < 0.05)[0]
    print(T_obs.shape, len(clusters), H0.shape, len(good) > 0)
""")


@needs_mne
def test_an_mne_script_runs_with_only_its_import_changed(workdir):
    converted = MNE_SCRIPT.replace("from mne.stats import spatio_temporal_cluster_1samp_test",
                                   "from vorn.mne import spatio_temporal_cluster_1samp_test")
    assert converted != MNE_SCRIPT
    outs = []
    for text in (MNE_SCRIPT, converted):
        path = os.path.join(workdir, "script.py")
        with open(path, "w") as f:
            f.write(text)
        proc = subprocess.run([sys.executable, path], capture_output=True, text=True,
                              timeout=300, env=dict(os.environ, PYTHONPATH=PYDIR))
        assert proc.returncode == 0, proc.stderr
        outs.append(proc.stdout)
    assert outs[0] == outs[1] == "(20, 8) 160 (100,) True\n"


# -- Time courses, time-frequency maps and channels x times in vorn.permtest


def grid_graph(shape, diagonal):
    """The graph of a line or plane: neighbours one step along each axis,
    and with diagonal also one step along both (the plane's 8)."""
    index = np.arange(int(np.prod(shape))).reshape(shape)
    pairs = []
    diagonals = [(1, 1), (1, -1)] if diagonal else []
    steps = [(1,)] if len(shape) == 1 else [(1, 0), (0, 1)] + diagonals
    for step in steps:
        for pos in np.ndindex(*shape):
            other = tuple(p + s for p, s in zip(pos, step))
            if all(0 <= o < n for o, n in zip(other, shape)):
                pairs.append((index[pos], index[other]))
    r, c = np.array(pairs).T
    n = index.size
    a = sp.coo_matrix((np.ones(len(r)), (r, c)), shape=(n, n))
    return (a + a.T).tocsr()


@pytest.mark.parametrize("shape", [(40,), (12, 9)], ids=["time course", "time x frequency"])
def test_lines_and_planes_are_grids_of_their_shape(shape):
    """(N, nt) and (N, nt, nf) maps are grids of their own shape: a line's
    elements joined to the next, a plane's to its 8 neighbours, with the
    grid's default E = 0.5, H = 2; the same study as on their graph given
    those exponents, bit for bit, and as on their ravel() with the sizes."""
    Y = np.random.default_rng(len(shape)).standard_normal((10,) + shape).astype(np.float32)
    Y[:, 3:9] += 0.9
    grid = vorn.permtest(Y, None, None, n_perm=200, seed=5)
    assert grid.t.shape == (1,) + shape and grid.mask.shape == shape
    assert (grid.E, grid.H) == (0.5, 2.0)
    flat = Y.reshape(10, -1)
    graph = vorn.permtest(flat, None, None, grid_graph(shape, True), n_perm=200, seed=5,
                          E=0.5, H=2)
    sizes = vorn.permtest(flat, None, None, shape, n_perm=200, seed=5)
    for other in (graph, sizes):
        for field in ("t", "tfce", "p_fwe", "null_tfce"):
            assert np.array_equal(getattr(other, field).reshape(getattr(grid, field).shape),
                                  getattr(grid, field)), field


@needs_mne
def test_channels_by_times_on_combine_adjacency():
    """Channels x times as the graph mne.stats.combine_adjacency makes of a
    channel adjacency and the time axis: vorn.permtest on it is vorn.mne's
    study of the same call."""
    adjacency = mne.stats.combine_adjacency(5, chain(6))
    res = vorn.permtest(ST.reshape(8, -1).astype(np.float32), None, None, adjacency,
                        n_perm=30, seed=2, E=0.5, H=2, mask=np.ones(30, bool))
    t_obs, _, pv, H0 = vm.spatio_temporal_cluster_1samp_test(ST, threshold=TFCE,
                                                             n_permutations=30, seed=2,
                                                             adjacency=chain(6))
    assert np.array_equal(res.tfce[0].reshape(5, 6), t_obs.astype(np.float32))
    assert np.array_equal(res.p_fwe[0], pv) and np.array_equal(res.null_tfce[:, 0], H0)


# -- Cluster-forming thresholds


def locations(clusters, shape):
    """Each cluster as the set of its flat C-order locations, in order."""
    out = []
    for c in clusters:
        if isinstance(c, tuple) and isinstance(c[0], slice):
            out.append(set(range(c[0].start, c[0].stop)))
        elif isinstance(c, tuple):
            out.append(set(np.ravel_multi_index(c, shape).tolist()))
        else:
            out.append(set(np.flatnonzero(c).tolist()))
    return out


# Shared data with clusters of both signs, some of one location, so that
# MNE's order (tail 0: positive clusters, then negative, each by its first
# location) and formats are seen.
C_ONE = rng.standard_normal((8, 20)) + 0.2
C_ONE[:, 3:7] += 1.2
C_ONE[:, 12:15] -= 1.5
C_TF = rng.standard_normal((8, 6, 7))
C_TF[:, 0:2, 4:6] += 2
C_TF[:, 3:5, 0:2] += 2
C_TF[:, 4:6, 5:7] -= 2
C_TF[:, 0, 0] -= 3
C_ST = rng.standard_normal((8, 5, 7))
C_ST[:, 0:2, 4:6] += 2
C_ST[:, 3:5, 0:2] += 2
C_ST[:, 2:5, 5:7] -= 2
C_GROUPS = [rng.standard_normal((6, 5, 7)) for _ in range(3)]
C_GROUPS[1][:, 1:3, 2:5] += 1.5
C_GROUPS[2][:, 4, :3] -= 1.5
CLUSTER_CASES = [
    ("1samp time course", "permutation_cluster_1samp_test", C_ONE, {}),
    ("1samp time x frequency", "permutation_cluster_1samp_test", C_TF, {}),
    ("spatio-temporal, channel adjacency", "spatio_temporal_cluster_1samp_test", C_ST,
     {"adjacency": chain(7)}),
    ("spatio-temporal, lattice", "spatio_temporal_cluster_1samp_test", C_ST, {}),
    ("two groups", "permutation_cluster_test", [g[:, 1] for g in C_GROUPS[:2]], {}),
    ("spatio-temporal groups", "spatio_temporal_cluster_test", C_GROUPS,
     {"adjacency": chain(7)}),
]


@needs_mne
@pytest.mark.parametrize("threshold, tail, t_power", [
    (None, 0, 1), (2.5, 0, 0), (2.0, 1, 1), (-2.0, -1, 0), (None, -1, 1)])
@pytest.mark.parametrize("name, func, X, kw", CLUSTER_CASES, ids=[c[0] for c in CLUSTER_CASES])
def test_clusters_are_mnes(name, func, X, kw, threshold, tail, t_power):
    """For both out_types: the statistic within 1e-5, the same clusters (as
    sets of locations) in the same order, the same types, shapes and
    formats (20 random rearrangements: H0 of one length; the groups' F
    takes tail 1, as MNE does)."""
    if isinstance(X, list):
        if tail == -1:
            pytest.skip("F is one-sided: tail -1 has no F clusters")
        tail = 1
    for out_type in ("indices", "mask"):
        args = dict(kw, threshold=threshold, tail=tail, t_power=t_power, n_permutations=20,
                    seed=1, out_type=out_type)
        want = getattr(mne.stats, func)(X, **args)
        got = getattr(vm, func)(X, **args)
        assert len(want[1]) >= 1
        np.testing.assert_allclose(got[0], want[0], rtol=1e-5)
        assert describe(got) == describe(want)
        assert locations(got[1], want[0].shape) == locations(want[1], want[0].shape)
        # The unpermuted data's maximum (MNE's H0 keeps its sign for tail 0).
        assert np.isclose(got[3][0], want[3][0] if tail != 0 else abs(want[3][0]), rtol=1e-5)


@needs_mne
@pytest.mark.parametrize("func, X, kw", [
    ("permutation_cluster_1samp_test", C_ONE, {}),
    ("spatio_temporal_cluster_1samp_test", C_ST, {"adjacency": chain(7)})],
    ids=["time course", "channels x times"])
@pytest.mark.parametrize("t_power", [0, 1], ids=["extent", "mass"])
def test_exhaustive_cluster_p_values_are_mnes_but_for_its_known_differences(func, X, kw,
                                                                            t_power):
    """N = 8, every sign flip, each cluster's p the share of H0 reaching
    its extent or mass (the sum of |t|, from t_obs):
    - two-sided, n_permutations=128 (MNE's exact test; vorn's 256 flips
      pair into its 128 of one |t| each): the p-values are equal;
    - tail 1 and -1, n_permutations=256: MNE's null is vorn's with the
      flip of every row replaced by a second unpermuted data, so its
      count is vorn's plus one, less one where that flip reaches the
      cluster;
    - 'all': MNE drops one rearrangement (127 and 255), vorn none, its
      p-values those of the exhaustive call.
    (MNE's tail -1 null, which differs for TFCE, is the lower tail's here.)"""
    mne_f, vorn_f = getattr(mne.stats, func), getattr(vm, func)
    for tail, threshold, n_perm in ((0, None, 128), (1, 1.5, 256), (-1, -1.5, 256)):
        run = dict(kw, threshold=threshold, tail=tail, t_power=t_power, seed=0)
        m = mne_f(X, n_permutations=n_perm, **run)
        v = vorn_f(X, n_permutations=n_perm, **run)
        assert len(v[3]) == 256 and len(m[3]) == n_perm and len(v[2]) >= 1
        assert locations(v[1], X.shape[1:]) == locations(m[1], X.shape[1:])
        w = np.array([len(c) if t_power == 0 else abs(v[0].reshape(-1)[sorted(c)].sum())
                      for c in locations(v[1], X.shape[1:])])
        H0 = np.abs(v[3])
        np.testing.assert_array_equal(v[2], (H0[None, :] >= w[:, None] * (1 - 1e-6)).mean(1))
        if tail == 0:
            np.testing.assert_array_equal(v[2], m[2])
        else:
            flipped = abs(vorn_f(-X, n_permutations=2, **run)[3][0])
            as_mne = np.append(np.delete(H0, np.argmin(np.abs(H0 - flipped))), H0[0])
            np.testing.assert_allclose(np.sort(np.abs(m[3])), np.sort(as_mne), rtol=1e-5)
            np.testing.assert_array_equal(
                m[2], (as_mne[None, :] >= w[:, None] * (1 - 1e-6)).mean(1))
        a = mne_f(X, n_permutations="all", **run)
        va = vorn_f(X, n_permutations="all", **run)
        assert len(a[3]) == (127 if tail == 0 else 255)
        np.testing.assert_array_equal(va[2], v[2])
        np.testing.assert_array_equal(va[3], v[3])


@needs_mne
def test_group_cluster_p_values_agree_with_mnes_random_permutations():
    """Two groups of 4 on a time course: MNE's groups test has no exact
    form, so its cluster p-values from 500 random permutations must lie
    within 4 binomial standard errors of vorn's exact ones over all 70
    assignments; the clusters are the same."""
    g = np.random.default_rng(12)
    A, B = g.standard_normal((4, 16)), g.standard_normal((4, 16))
    B[:, 3:8] += 2.0
    B[:, 11] += 2.5
    kw = dict(threshold=3.0, seed=0, t_power=1)
    exact = vm.permutation_cluster_test([A, B], n_permutations="all", **kw)
    drawn = mne.stats.permutation_cluster_test([A, B], n_permutations=500, **kw)
    assert len(exact[3]) == 70 and len(exact[1]) >= 2
    assert locations(exact[1], (16,)) == locations(drawn[1], (16,))
    p = exact[2]
    sd = np.sqrt(np.maximum(p * (1 - p), 1 / 70) / 500)
    assert np.all(np.abs(drawn[2] - p) <= 4 * sd), (drawn[2], p)


@pytest.mark.parametrize("tail", [0, 1, -1])
@pytest.mark.parametrize("t_power", [0, 1], ids=["extent", "mass"])
def test_cluster_null_against_a_brute_force_over_every_sign_flip(tail, t_power):
    """A time course, every sign flip of N = 6: each flip's largest cluster
    (scipy.ndimage.label's runs beyond 2, each sign apart for tail 0) by
    extent or by the sum of |t|, 0 without one, makes H0 (negated for tail
    -1); each observed cluster's p is the share of flips reaching its
    own."""
    import scipy.ndimage

    X = np.random.default_rng(16).standard_normal((6, 14)) + 0.3
    X[:, 2:6] += 1.2
    X[:, 9:12] -= 1.2
    threshold = -2.0 if tail == -1 else 2.0
    t_obs, clusters, pv, H0 = vm.permutation_cluster_1samp_test(
        X, threshold=threshold, tail=tail, t_power=t_power, n_permutations="all")
    Xs = exhaustive_flips(6)[:, :, None] * X[None]
    t = Xs.mean(1) / (Xs.std(1, ddof=1) / np.sqrt(6))

    def weights(ti):
        out = []
        for sign in ((1, -1) if tail == 0 else (tail,)):
            labels, n = scipy.ndimage.label(sign * ti > 2.0)
            for j in range(1, n + 1):
                inside = labels == j
                out.append((set(np.flatnonzero(inside)),
                            inside.sum() if t_power == 0 else np.abs(ti[inside]).sum()))
        return out

    maxima = np.array([max([w for _, w in weights(ti)], default=0.0) for ti in t])
    np.testing.assert_allclose(np.sort(H0 * (-1 if tail == -1 else 1)), np.sort(maxima),
                               rtol=1e-5)
    observed = weights(t[0])
    assert sorted(map(sorted, locations(clusters, (14,)))) == sorted(sorted(c) for c, _ in observed)
    assert len(observed) >= (2 if tail == 0 else 1)
    for c, p in zip(locations(clusters, (14,)), pv):
        w = next(w for members, w in observed if members == c)
        assert p == np.mean(maxima >= w * (1 - 1e-6))
    np.testing.assert_allclose(t_obs, t[0], rtol=1e-5)


@needs_mne
def test_no_cluster_and_excluded_locations_are_mnes():
    """Without a cluster the last three returns are empty float arrays, as
    MNE's; excluded locations keep their statistic in t_obs and lie in no
    cluster."""
    for out_type in ("indices", "mask"):
        want = mne.stats.permutation_cluster_1samp_test(C_ONE, threshold=100.0,
                                                        n_permutations=8, out_type=out_type)
        got = vm.permutation_cluster_1samp_test(C_ONE, threshold=100.0, n_permutations=8,
                                                out_type=out_type)
        for a, b in zip(got[1:], want[1:]):
            assert type(a) is type(b) and a.dtype == b.dtype and a.shape == b.shape == (0,)
    exclude = np.zeros(20, bool)
    exclude[[4, 13]] = True
    want = mne.stats.permutation_cluster_1samp_test(C_ONE, threshold=2.0, n_permutations=8,
                                                    exclude=exclude)
    got = vm.permutation_cluster_1samp_test(C_ONE, threshold=2.0, n_permutations=8,
                                            exclude=exclude)
    np.testing.assert_allclose(got[0], want[0], rtol=1e-5)
    assert locations(got[1], (20,)) == locations(want[1], (20,))
    assert not any({4, 13} & c for c in locations(got[1], (20,)))
