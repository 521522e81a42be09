"""vorn.permtest's inference against references written here from the
definitions (Winkler, Ridgway, Webster, Smith, Nichols 2014; multi-level
blocks: Winkler, Webster, Vidaurre, Nichols, Smith 2015), black box:

- the allowed rearrangements of a block tree, enumerated by brute force,
  with each one's statistics computed directly (Freedman-Lane on the
  contrast's own nuisance, the model under the null hypothesis), against
  an exhaustive run: its count and the multiset of its null rows;
- t, F, Aspin-Welch v and G on the observed data against their formulas
  and SciPy;
- equal counts for equivalent parameterisations of one model;
- bit-identical results across threads and chunks.
"""

import itertools

import numpy as np
import pytest
import scipy.linalg
import scipy.stats

import vorn

RTOL = 2e-6  # vorn's statistics are single precision

# -- The rearrangements a block tree allows, from its definition ----------
#
# A node is (whole, children): a child is a node or a row number. whole:
# the children are exchangeable as wholes (a positive block number), else
# they stay in place and each is rearranged inside (negative). A node's
# leaves are its rows in canonical order: children in order of first
# appearance, rows ascending; a child moved onto a sibling puts its k-th
# leaf where the sibling's k-th leaf was.


def tree_of_blocks(blocks, whole_block=False):
    """The tree of an N x L block matrix (highest level first; with L > 1
    the first column one number for all rows), or of one column of labels:
    within-block (each block's rows exchangeable) or whole blocks."""
    b = np.asarray(blocks).reshape(len(blocks), -1)
    rows = list(range(b.shape[0]))
    if b.shape[1] == 1:
        parts = split(b[:, 0], rows)
        if whole_block:
            return (True, [(False, p) for p in parts])
        return (False, [(True, p) for p in parts])
    assert len(set(b[:, 0])) == 1, "the reference takes one root block"

    def node(rs, level):
        whole = b[rs[0], level] > 0
        if level == b.shape[1] - 1:
            return (whole, list(rs))
        return (whole, [node(p, level + 1) for p in split(b[:, level + 1], rs)])

    return node(rows, 0)


def split(labels, rows):
    """rows grouped by label, groups in order of first appearance."""
    groups = {}
    for r in rows:
        groups.setdefault(labels[r], []).append(r)
    return list(groups.values())


def leaves(node):
    if isinstance(node, int):
        return [node]
    return [r for c in node[1] for r in leaves(c)]


def arrangements(node):
    """Every permutation the node allows, each a tuple: the source row for
    each of the node's leaves (in canonical order)."""
    if isinstance(node, int):
        return [(node,)]
    whole, children = node
    inner = [arrangements(c) for c in children]
    if not whole:
        return [sum(combo, ()) for combo in itertools.product(*inner)]
    sizes = {len(leaves(c)) for c in children}
    assert len(sizes) == 1, "exchangeable sub-blocks have one shape"
    out = []
    for order in itertools.permutations(range(len(children))):
        for combo in itertools.product(*[inner[j] for j in order]):
            out.append(sum(combo, ()))
    return out


def flip_units(node):
    """Bit masks of the rows that flip as one: every child of a node whose
    children are exchangeable as wholes (a row alone when it is one)."""
    if isinstance(node, int):
        return []
    whole, children = node
    units = []
    for c in children:
        if whole:
            units.append(sum(1 << r for r in leaves(c)))
        units += flip_units(c)
    return units


def distinct_flips(units, N):
    """Every distinct sign pattern the units generate (a flip twice is no
    flip), as an R x N array of +-1."""
    patterns = {0}
    for u in units:
        patterns |= {p ^ u for p in patterns}
    bits = np.array(sorted(patterns), dtype=np.int64)
    return np.where((bits[:, None] >> np.arange(N)) & 1, -1.0, 1.0)


def identity_first(src):
    """Rearrangement 0 is the observed data."""
    first = np.flatnonzero((src == np.arange(src.shape[1])).all(1))
    assert len(first) == 1
    order = np.r_[first, np.delete(np.arange(len(src)), first)]
    return src[order]


def tree_perms(tree, N):
    """R x N source rows: position i of rearrangement r takes row src[r, i]."""
    pos = leaves(tree)
    arr = np.array(sorted(set(arrangements(tree))), dtype=np.int64)
    out = np.empty((len(arr), N), dtype=np.int64)
    out[:, pos] = arr
    return identity_first(out)


def free_perms(X):
    """Without blocks: every distinct assignment of the rows to the design's
    distinct rows (rows with identical design rows are interchangeable and
    counted once), N! / prod(m_g!) of them."""
    N = X.shape[0]
    _, group = np.unique(X, axis=0, return_inverse=True)
    group = group.reshape(-1)
    labellings = sorted(set(itertools.permutations(group.tolist())))
    out = np.empty((len(labellings), N), dtype=np.int64)
    for r, lab in enumerate(labellings):
        lab = np.array(lab)  # lab[src]: the group of the position src goes to
        for g in np.unique(group):
            out[r, group == g] = np.flatnonzero(lab == g)
    return identity_first(out)


def rearrangements(scheme, perms, flips):
    """The (source rows, signs) pairs of a scheme: R x N each."""
    N = perms.shape[1]
    ident_p = np.arange(N)[None, :]
    if scheme == "perm":
        return perms, np.ones(perms.shape)
    if scheme == "flip":
        return np.repeat(ident_p, len(flips), 0), flips
    return (np.repeat(perms, len(flips), 0), np.tile(flips, (len(perms), 1)))


# -- Statistics, directly from their formulas -----------------------------


def nuisance_hat(M, Cs):
    """The hat matrix of the model under the null hypothesis Cs b = 0:
    M null(Cs), the contrast's own nuisance."""
    Z = M @ scipy.linalg.null_space(np.atleast_2d(Cs))
    if Z.shape[1] == 0:
        return np.zeros((M.shape[0], M.shape[0]))
    return Z @ np.linalg.pinv(Z)


def glm_stats(Ys, M, Cs):
    """t (one contrast row) or F of the full model M for every map in the
    last axis of Ys: F = (C'b)'(C'(M'M)+C)+(C'b) / (rank(C) s2)."""
    Cs = np.atleast_2d(Cs)
    N = M.shape[0]
    b = Ys @ np.linalg.pinv(M).T
    res = Ys - b @ M.T
    s2 = (res**2).sum(-1) / (N - np.linalg.matrix_rank(M))
    D = np.linalg.pinv(M.T @ M)
    cb = b @ Cs.T
    if Cs.shape[0] == 1:
        return cb[..., 0] / np.sqrt(s2 * (Cs @ D @ Cs.T)[0, 0])
    A = np.linalg.pinv(Cs @ D @ Cs.T)
    return np.einsum("...i,ij,...j->...", cb, A, cb) / (np.linalg.matrix_rank(Cs) * s2)


def freedman_lane(Y, M, Cs, src, signs):
    """The statistic of every rearrangement, R x V: the residuals of the
    nuisance model rearranged (position i takes signs[i] times the residual
    of row src[i]), its fit added back, the full model refitted."""
    Hz = nuisance_hat(M, Cs)
    fit = Y @ Hz
    e = Y - fit
    Ys = signs[:, None, :] * e[:, src].transpose(1, 0, 2) + fit[None]
    return glm_stats(Ys, M, Cs)


def oriented_max(stat, tail):
    return (np.abs(stat) if tail == 0 else tail * stat).max(axis=-1)


def g_stat(y, M, Cs, groups):
    """G (Winkler et al. 2014) of one map y; with one contrast row also
    Aspin-Welch's v = sign(c'b_W) sqrt(G)."""
    Cs = np.atleast_2d(Cs)
    N = len(y)
    R = np.eye(N) - M @ np.linalg.pinv(M)
    r = R @ y
    w = np.empty(N)
    for g in np.unique(groups):
        m = groups == g
        w[m] = np.diag(R)[m].sum() / (r[m] ** 2).sum()
    W = np.diag(w)
    MWM = np.linalg.pinv(M.T @ W @ M)
    bw = MWM @ M.T @ W @ y
    s = np.linalg.matrix_rank(Cs)
    lam = 1.0
    for g in np.unique(groups):
        m = groups == g
        lam += 2 * (s - 1) / (s * (s + 2)) / np.diag(R)[m].sum() * (1 - w[m].sum() / w.sum()) ** 2
    cb = Cs @ bw
    G = cb @ np.linalg.pinv(Cs @ MWM @ Cs.T) @ cb / (lam * s)
    return G, (np.sign(cb[0]) * np.sqrt(G) if Cs.shape[0] == 1 else None)


# -- Exhaustive enumeration against the brute force -----------------------


def design(N, seed):
    rng = np.random.default_rng(seed)
    M = np.column_stack([np.ones(N), rng.standard_normal(N), rng.standard_normal(N)])
    return M, rng.standard_normal((3, N))


# Contrasts on the two covariates, each with its own nuisance, and their
# joint F-test (whose nuisance is the intercept alone).
C2 = np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
FT = np.array([[1.0, 1.0]])

# (name, blocks, whole_block, schemes): one- and two-level trees; the rows
# of a block need not be adjacent.
TREES = [
    ("within", [1, 2, 1, 1, 2, 2, 2], False, ("perm", "flip", "both")),
    ("whole", [1, 2, 1, 3, 2, 4, 3, 4], True, ("perm", "flip", "both")),
    # blocks swap as wholes and rows move inside them: the block flips add
    # nothing to the rows' own
    ("whole+within", [[1, 1], [1, 1], [1, 2], [1, 3], [1, 2], [1, 3]], None,
     ("perm", "flip", "both")),
    # families stay; the sub-blocks of a family swap as wholes
    ("families", [[-1, 1, -1], [-1, 1, -1], [-1, 1, -2], [-1, 1, -2], [-1, 2, -3], [-1, 1, -4],
                  [-1, 2, -3], [-1, 1, -4], [-1, 2, -5], [-1, 2, -5], [-1, 2, -6], [-1, 2, -6]],
     None, ("perm", "flip", "both")),
    # families swap as wholes, their sub-blocks stay, rows move inside those
    ("three levels", [[1, -1, 1], [1, -1, 1], [1, -1, 2], [1, -1, 2], [1, -2, 3], [1, -2, 3],
                      [1, -2, 4], [1, -2, 4]], None, ("perm", "flip", "both")),
]
TREE_CASES = [(name, b, w, s) for name, b, w, schemes in TREES for s in schemes]


def block_options(blocks, whole_block):
    b = np.asarray(blocks, dtype=np.int32)
    opts = {"blocks": b.reshape(len(b), -1)}
    if whole_block is not None:
        opts["whole_block"] = whole_block
    return opts


def check_null_rows(res, Y, M, C, ftests, src, signs, tail):
    """Every null row of vorn (t per contrast, F per F-test) against the
    brute force's, as multisets."""
    for k in range(C.shape[0]):
        want = oriented_max(freedman_lane(Y, M, C[k], src, signs), tail)
        np.testing.assert_allclose(np.sort(res.null_t[:, k]), np.sort(want), rtol=RTOL * 5,
                                   atol=1e-9, err_msg=f"contrast {k + 1}")
    for j in range(0 if ftests is None else ftests.shape[0]):
        want = freedman_lane(Y, M, C[ftests[j] != 0], src, signs).max(axis=-1)
        np.testing.assert_allclose(np.sort(res.null_f[:, j]), np.sort(want), rtol=RTOL * 10,
                                   atol=1e-9, err_msg=f"F-test {j + 1}")


@pytest.mark.parametrize("name,blocks,whole_block,scheme", TREE_CASES,
                         ids=[f"{c[0]}-{c[3]}" for c in TREE_CASES])
def test_exhaustive_enumeration_under_blocks(name, blocks, whole_block, scheme):
    N = len(blocks)
    tree = tree_of_blocks(blocks, bool(whole_block))
    src, signs = rearrangements(scheme, tree_perms(tree, N),
                                distinct_flips(flip_units(tree), N))
    M, Y = design(N, seed=N + len(name))
    tail = 1 if scheme == "perm" else 0
    res = vorn.permtest(Y.astype(np.float32).T, M, C2, (3,), n_perm=100000, scheme=scheme,
                        tail=tail, ftests=FT, **block_options(blocks, whole_block))
    assert res.exhaustive
    assert res.n_perm == len(src)
    assert res.null_t.shape == (len(src), 2)
    check_null_rows(res, Y.astype(np.float32).astype(np.float64), M, C2, FT, src, signs, tail)
    # The observed data are rearrangement 1.
    np.testing.assert_allclose(res.null_t[0], oriented_max(
        np.stack([glm_stats(Y.astype(np.float32).astype(np.float64), M, c) for c in C2]), tail),
        rtol=RTOL)


def test_blocks_enumerate_the_group_even_with_identical_design_rows():
    """Within blocks of 3 and 4 rows, two groups: every one of the 3! 4!
    permutations is a rearrangement, though many leave the t-map as it is."""
    blocks = [1, 1, 1, 2, 2, 2, 2]
    g = np.array([0.0, 1, 1, 0, 1, 0, 1])
    M = np.column_stack([np.ones(7), g])
    Y = np.random.default_rng(4).standard_normal((3, 7)).astype(np.float32)
    src = tree_perms(tree_of_blocks(blocks), 7)
    res = vorn.permtest(Y.T, M, [[0.0, 1.0]], (3,), n_perm=1000, scheme="perm",
                        blocks=np.array(blocks, dtype=np.int32))
    assert res.exhaustive and res.n_perm == len(src) == 144
    check_null_rows(res, Y.astype(np.float64), M, np.array([[0.0, 1.0]]), None, src,
                    np.ones(src.shape), 0)


@pytest.mark.parametrize("scheme", ["perm", "flip", "both"])
def test_exhaustive_without_blocks_merges_identical_design_rows(scheme):
    """Three groups of 2, 2 and 3: 7! / (2! 2! 3!) = 210 distinct
    permutations, 2^7 flips."""
    g = np.array([0, 1, 2, 0, 2, 1, 2])
    M = np.eye(3)[g]
    C = np.array([[1.0, -1.0, 0.0], [0.0, 1.0, -1.0]])
    Y = np.random.default_rng(7).standard_normal((3, 7)).astype(np.float32)
    src, signs = rearrangements(scheme, free_perms(M),
                                distinct_flips([1 << r for r in range(7)], 7))
    assert len(src) == {"perm": 210, "flip": 128, "both": 210 * 128}[scheme]
    res = vorn.permtest(Y.T, M, C, (3,), n_perm=100000, scheme=scheme, ftests=FT)
    assert res.exhaustive and res.n_perm == len(src)
    check_null_rows(res, Y.astype(np.float64), M, C, FT, src, signs, 0)


@pytest.mark.parametrize("blocks,whole_block,scheme", [
    ([1, 2, 3, 4, 5, 6], False, "perm"),  # blocks of one row
    ([1, 1, 1, 1, 1, 1], True, "perm"),  # one whole block
    ([[-1, -1], [-1, -1], [-1, -2], [-1, -2], [-1, -3], [-1, -3]], None, "perm"),
    ([[-1, -1], [-1, -1], [-1, -2], [-1, -2], [-1, -3], [-1, -3]], None, "flip"),
    ([[-1, -1], [-1, -1], [-1, -2], [-1, -2], [-1, -3], [-1, -3]], None, "both"),
])
def test_blocks_that_allow_only_the_identity_are_refused(blocks, whole_block, scheme):
    tree = tree_of_blocks(blocks, bool(whole_block))
    n = len(set(arrangements(tree))) if scheme != "flip" else 1
    n *= len(distinct_flips(flip_units(tree), 6)) if scheme != "perm" else 1
    assert n == 1  # the reference agrees that nothing moves
    M, Y = design(6, seed=3)
    with pytest.raises(ValueError):
        vorn.permtest(Y.astype(np.float32).T, M, C2[:1], (3,), n_perm=100, scheme=scheme,
                      **block_options(blocks, whole_block))


# -- t, F, v and G against their formulas ---------------------------------


def test_f_against_the_formula_including_a_rank_deficient_selection():
    rng = np.random.default_rng(11)
    N, V = 14, 6
    M = np.column_stack([np.ones(N), rng.standard_normal((N, 3))])
    C = np.array([[0.0, 1, 0, 0], [0.0, 0, 1, 0], [0.0, 0, 0, 1], [0.0, 1, 0, 0]])
    ftests = np.array([[1.0, 1, 0, 0], [1.0, 1, 1, 0], [0.0, 1, 1, 1], [1.0, 0, 0, 1]])
    Y = rng.standard_normal((V, N)).astype(np.float32)
    y = Y.astype(np.float64)
    res = vorn.permtest(Y.T, M, C, (V,), n_perm=20, ftests=ftests)
    assert res.f.shape == (4, V) and res.n_vg == 1
    for k in range(4):
        np.testing.assert_allclose(res.t[k], glm_stats(y, M, C[k]), rtol=RTOL)
    for j in range(4):
        np.testing.assert_allclose(res.f[j], glm_stats(y, M, C[ftests[j] != 0]), rtol=RTOL)
    # Rows 1 and 4 of C are one contrast: the F-test of both has rank 1.
    np.testing.assert_allclose(res.f[3], res.t[0].astype(np.float64) ** 2, rtol=4 * RTOL)


@pytest.mark.parametrize("n_groups", [2, 3])
def test_g_and_v_against_the_formula(n_groups):
    rng = np.random.default_rng(20 + n_groups)
    N, V = 18, 5
    M = np.column_stack([np.ones(N), rng.standard_normal((N, 2)), np.arange(N) % 2])
    C = np.array([[0.0, 1, 0, 0], [0.0, 0, 1, 0], [0.0, 0, 0, 1]])
    ftests = np.array([[1.0, 1, 0], [1.0, 1, 1]])
    groups = np.arange(N) % n_groups
    sd = np.array([1.0, 2.5, 0.5])[groups]
    Y = (rng.standard_normal((V, N)) * sd).astype(np.float32)
    res = vorn.permtest(Y.T, M, C, (V,), n_perm=20, scheme="flip", ftests=ftests,
                        vg=groups + 1)
    assert res.n_vg == n_groups
    for v in range(V):
        y = Y[v].astype(np.float64)
        for k in range(3):
            np.testing.assert_allclose(res.t[k, v], g_stat(y, M, C[k], groups)[1], rtol=RTOL)
        for j in range(2):
            np.testing.assert_allclose(res.f[j, v], g_stat(y, M, C[ftests[j] != 0], groups)[0],
                                       rtol=RTOL)


def test_v_and_g_of_every_rearrangement():
    """The null of v and G: each rearranged data set's own weights, the
    groups staying with the positions, over every sign flip (permutations
    may not cross variance groups) and every permutation within the
    groups."""
    rng = np.random.default_rng(13)
    g = np.array([0, 1, 1, 0, 1, 0, 1])
    M = np.column_stack([g == 0, g == 1, rng.standard_normal(7)]).astype(np.float64)
    C = np.array([[1.0, -1, 0], [0.0, 0, 1]])
    Y = (rng.standard_normal((2, 7)) * np.where(g == 0, 1.0, 2.5)).astype(np.float32)
    y = Y.astype(np.float64)
    flips = np.array(list(itertools.product([1.0, -1.0], repeat=7)))
    within = [p for p in itertools.permutations(range(7)) if np.array_equal(g[list(p)], g)]
    for scheme, blocks, n in (("flip", None, 128), ("perm", g + 1, 144)):
        res = vorn.permtest(Y.T, M, C, (2,), n_perm=10000, scheme=scheme, vg=g, tail=1,
                            ftests=[[1.0, 1.0]], blocks=blocks)
        assert res.exhaustive and res.n_perm == n
        for k, Cs in enumerate([C[:1], C[1:], C]):
            Hz = nuisance_hat(M, Cs)
            fit = y @ Hz
            e = y - fit
            data = ([e[:, list(p)] + fit for p in within] if scheme == "perm"
                    else [e * s + fit for s in flips])
            stat = np.array([[g_stat(d[v], M, Cs, g)[0 if k == 2 else 1] for v in range(2)]
                             for d in data]).max(1)
            got = res.null_f[:, 0] if k == 2 else res.null_t[:, k]
            np.testing.assert_allclose(np.sort(got), np.sort(stat), rtol=10 * RTOL, atol=1e-9)


def test_one_variance_group_is_t_and_f_exactly():
    rng = np.random.default_rng(5)
    N = 12
    M = np.column_stack([np.ones(N), rng.standard_normal((N, 2))])
    Y = rng.standard_normal((8, N)).astype(np.float32)
    plain = vorn.permtest(Y.T, M, C2, (2, 2, 2), n_perm=50, ftests=FT)
    one = vorn.permtest(Y.T, M, C2, (2, 2, 2), n_perm=50, ftests=FT, vg=np.full(N, 4))
    assert one.n_vg == 1
    for field in ("t", "f", "tfce", "f_tfce", "p_fwe", "f_p_fwe", "null_t", "null_f"):
        assert np.array_equal(getattr(one, field), getattr(plain, field)), field
    # and F of one contrast is its t squared
    g = vorn.permtest(Y.T, M, C2[:1], (2, 2, 2), n_perm=5, ftests=[[1.0]], vg=np.full(N, 4))
    np.testing.assert_allclose(g.f[0], g.t[0].astype(np.float64) ** 2, rtol=4 * RTOL)


def test_v_is_welchs_t():
    rng = np.random.default_rng(9)
    n1, n2 = 5, 11
    g = np.r_[np.zeros(n1), np.ones(n2)].astype(int)
    perm = rng.permutation(n1 + n2)  # groups interleaved
    g = g[perm]
    M = np.column_stack([g == 0, g == 1]).astype(np.float64)
    Y = (rng.standard_normal((7, n1 + n2)) * np.where(g == 0, 1.0, 3.0)
         + 0.3 * g).astype(np.float32)
    res = vorn.permtest(Y.T, M, [[1.0, -1.0]], (7,), n_perm=20, scheme="flip", vg=g)
    y = Y.astype(np.float64)
    want = scipy.stats.ttest_ind(y[:, g == 0], y[:, g == 1], axis=1, equal_var=False).statistic
    np.testing.assert_allclose(res.t[0], want, rtol=RTOL)
    assert res.n_vg == 2


# -- Equivalent parameterisations -----------------------------------------


def tfce_counts(stat_maps, tail, geom, E=0.5, H=2.0):
    """Per element: the rearrangements whose TFCE is at least the
    observed's (rearrangement 0), and whether some other rearrangement's
    TFCE lies within rounding of it (a tie whose side rounding decides)."""
    maps = stat_maps.astype(np.float32)  # R x V
    tf = vorn.tfce_stack(maps, E, H, geom, calc_neg=tail <= 0).astype(np.float64).T
    tf = np.abs(tf) if tail == 0 else tail * tf
    obs = tf[:, :1]
    near = np.abs(tf[:, 1:] - obs) <= 1e-5 * np.abs(obs) + 1e-7
    return (tf >= obs).sum(1), near.any(1)


def anova_pair():
    g = np.array([0, 1, 2, 2, 1, 0, 2, 1, 2])  # groups of 2, 3 and 4
    cells = np.eye(3)[g]
    ref = np.column_stack([np.ones(9), cells[:, 1:]])
    Cc = np.array([[-1.0, 1, 0], [-1.0, 0, 1]])
    Cr = np.array([[0.0, 1, 0], [0.0, 0, 1]])
    return (cells, Cc), (ref, Cr)


def ancova_pairs():
    rng = np.random.default_rng(31)
    g = np.array([1, 0, 0, 1, 1, 0, 1])
    age = rng.uniform(20, 70, 7)
    cells = np.column_stack([g, 1 - g, age]).astype(np.float64)
    ref = np.column_stack([np.ones(7), g, age])
    centred = np.column_stack([g, 1 - g, age - age.mean()])
    return [((cells, [[1.0, -1, 0]]), (ref, [[0.0, 1, 0]])),
            ((cells, [[1.0, -1, 0]]), (centred, [[1.0, -1, 0]]))]


@pytest.mark.parametrize("pair", ["cells vs reference", "uncentred vs centred", "anova F"])
def test_equivalent_parameterisations_give_the_same_counts(pair):
    pairs = dict(zip(["cells vs reference", "uncentred vs centred"], ancova_pairs()))
    pairs["anova F"] = anova_pair()
    (Ma, Ca), (Mb, Cb) = pairs[pair]
    Ca, Cb = np.atleast_2d(Ca), np.atleast_2d(Cb)
    ftests = np.ones((1, Ca.shape[0])) if Ca.shape[0] > 1 else None
    N = Ma.shape[0]
    geom = (5, 3, 2)
    rng = np.random.default_rng(N)
    Y = rng.standard_normal((30, N)) + 3.0 + 0.05 * Ma[:, -1]  # a mean and a covariate effect
    Y[:6] += 1.2 * (Ma[:, 0] - Ma[:, 0].mean())
    Y = Y.astype(np.float32)
    extra = {} if ftests is None else {"ftests": ftests}
    runs = [vorn.permtest(Y.T, M, C, geom, n_perm=10000, scheme="perm", **extra)
            for M, C in ((Ma, Ca), (Mb, Cb))]
    src = free_perms(Ma)
    assert len(src) == len(free_perms(Mb))
    signs = np.ones(src.shape)
    y = Y.astype(np.float64)
    for res in runs:
        assert res.exhaustive and res.n_perm == len(src)
    # per test: (vorn's counts of each run, the statistic maps of the
    # brute force)
    tests = [(k, [r.counts[k] for r in runs], freedman_lane(y, Ma, Ca[k], src, signs), 0)
             for k in range(Ca.shape[0])]
    if ftests is not None:
        tests.append(("F", [r.f_counts[0] for r in runs],
                      freedman_lane(y, Ma, Ca, src, signs), 1))
    for name, (ca, cb), maps, tail in tests:
        want, tie = tfce_counts(maps, tail, geom)
        assert tie.mean() < 0.2, f"{name}: too many ties to compare"
        assert np.array_equal(ca[~tie], cb[~tie]), f"{name}: counts differ between the forms"
        assert np.array_equal(ca[~tie], want[~tie]), f"{name}: counts differ from the brute force"
    for field in ("null_t",) + (("null_f",) if ftests is not None else ()):
        a, b = (np.sort(getattr(r, field), axis=0) for r in runs)
        np.testing.assert_allclose(a, b, rtol=1e-5)


# -- Threads and chunks ---------------------------------------------------


def same_result(a, b):
    for field, x in vars(a).items():
        y = getattr(b, field)
        if isinstance(x, np.ndarray):
            assert x.dtype == y.dtype and x.shape == y.shape and x.tobytes() == y.tobytes(), field
        else:
            assert x == y, field


@pytest.mark.parametrize("whole_block,scheme,vg", [
    (False, "perm", "auto"),  # random: 4!^3 permutations within blocks
    (True, "both", None),  # exhaustive: 3! whole-block orders times 2^3 flips
    (False, "flip", "labels"),
])
def test_bit_identical_across_threads_and_chunks(whole_block, scheme, vg):
    rng = np.random.default_rng(2)
    N = 12
    blocks = np.repeat([1, 2, 3], 4).astype(np.int32)
    M = np.column_stack([np.ones(N), rng.standard_normal((N, 2)), np.tile([0.0, 1.0], 6)])
    C = np.array([[0.0, 1, 0, 0], [0.0, 0, 1, 0], [0.0, 0, 0, 1]])
    ftests = np.array([[1.0, 1, 0], [0.0, 1, 1]])
    Y = (rng.standard_normal((6 * 5 * 4, N)) * np.where(blocks == 2, 2.0, 1.0)).astype(np.float32)
    opts = dict(n_perm=200, scheme=scheme, seed=17, blocks=blocks, whole_block=whole_block,
                ftests=ftests)
    if vg == "auto":
        opts["vg"] = "auto"
    elif vg == "labels":
        opts["vg"] = np.tile([1, 2], 6)
    one = vorn.permtest(Y.T, M, C, (4, 5, 6), n_threads=1, **opts)
    assert one.exhaustive == (scheme == "both")
    for threads in (3, None):
        same_result(vorn.permtest(Y.T, M, C, (4, 5, 6), n_threads=threads, **opts), one)
    cut = one.n_perm // 3
    parts = [vorn.permtest(Y.T, M, C, (4, 5, 6), perms=p, **opts)
             for p in ((cut + 1, one.n_perm), (1, cut))]
    same_result(vorn.merge(parts), one)
