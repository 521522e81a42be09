"""The tail of the null (accel='tail') and the rearrangements kept
(save_rearrangements), against references written from their definitions:
SciPy's generalised Pareto fit on the same exceedances, the threshold's
choice on data drawn from a known GPD and on data that is not GPD below a
point (and the Anderson-Darling test's size by a null simulation with its
binomial interval), the exact counts unchanged; the rearrangements from the
generator's definition in study.h and through the null they make."""

import os
import re

import numpy as np
import pytest
from scipy import stats

import vorn
from vorn import _vorn

import gpd_ad

HERE = os.path.dirname(os.path.abspath(__file__))
TAIL_CPP = os.path.join(HERE, "..", "..", "study", "tail.cpp")
MSG_SAVE_TOO_MANY = ("opts.save_rearrangements would keep a table of N x n_perm = {} x {} "
                     "numbers, more than 134217728 (1 GiB of doubles); ask for fewer "
                     "rearrangements or do not save them.")


def null_p(null, x, accel="tail"):
    p, marks, fit = _vorn.null_pvalues(np.ascontiguousarray(null, dtype=np.float64),
                                       np.ascontiguousarray(x, dtype=np.float64), accel)
    return p, marks, dict(zip(vorn._study.TAIL_FIT_ROWS, fit))


def exceedances(null, fit):
    return np.sort(null[null > fit["threshold"]]) - fit["threshold"]


@pytest.mark.parametrize("shape", [-0.3, 0.0, 0.25])
def test_the_fit_is_scipys_maximum_likelihood_on_the_same_exceedances(shape):
    rng = np.random.default_rng(7)
    null = 3.0 + stats.genpareto.rvs(shape, scale=1.5, size=2000, random_state=rng)
    x = np.array([4.0, 8.0, null.max(), null.max() + 5.0])
    p, marks, fit = null_p(null, x)
    z = exceedances(null, fit)
    assert fit["exceedances"] == z.size >= 25
    c, _, scale = stats.genpareto.fit(z, floc=0)
    # SciPy's Nelder-Mead stops at a relative change of 1e-4 in the
    # parameters; our profile search refines to double precision, so its
    # likelihood is at least SciPy's and the parameters agree to its step.
    ll = stats.genpareto.logpdf(z, fit["shape"], scale=fit["scale"]).sum()
    assert ll >= stats.genpareto.logpdf(z, c, scale=scale).sum() - 1e-9
    assert abs(fit["shape"] - c) < 2e-3 and abs(fit["scale"] / scale - 1) < 2e-3
    # the p of the tail, as the paper defines it, from the same parameters
    n = null.size
    tail = x > fit["threshold"]
    want = z.size / n * stats.genpareto.sf(x - fit["threshold"], fit["shape"],
                                           scale=fit["scale"])
    assert np.array_equal(marks, tail)
    np.testing.assert_allclose(p[tail], want[tail], rtol=1e-12)
    # beyond the data, below 1 / n; below the threshold the count
    assert p[-1] < 1.0 / n
    assert np.array_equal(p[~tail], [(null >= v).sum() / n for v in x[~tail]])
    # the statistic the test was given: A^2 of the fit, from its definition
    F = stats.genpareto.cdf(z, fit["shape"], scale=fit["scale"])
    i = np.arange(1, z.size + 1)
    a2 = -z.size - np.mean((2 * i - 1) * (np.log(F) + np.log1p(-F[::-1])))
    assert abs(fit["ad"] - a2) < 1e-9 * max(1.0, a2)


def test_the_threshold_is_the_first_quantile_the_test_accepts():
    """GPD data: the first candidate (a quarter of the maxima above it) is
    accepted as often as a test of size 0.05 allows, over 400 samples (its
    99 % binomial interval); the asymptotic points serve at 125
    exceedances."""
    rng = np.random.default_rng(11)
    first = 0
    n_samples = 400
    for _ in range(n_samples):
        null = stats.genpareto.rvs(0.1, scale=1.0, size=500, random_state=rng)
        _, _, fit = null_p(null, [0.0])
        s = np.sort(null)
        first += fit["exceedances"] == 125 and fit["threshold"] == (s[374] + s[375]) / 2
    lo, hi = stats.binom.interval(0.99, n_samples, 0.95)
    assert lo <= first <= hi, first


def test_a_body_that_is_not_gpd_moves_the_threshold_above_it():
    """Uniform below 10 (70 % of the maxima) and a GPD above: thresholds in
    the uniform part are refused, the one accepted lies at 10 or above and
    its fit is the GPD's."""
    rng = np.random.default_rng(3)
    body = rng.uniform(9.0, 10.0, size=1400)
    top = 10.0 + stats.genpareto.rvs(0.2, scale=2.0, size=600, random_state=rng)
    null = np.concatenate([body, top])
    _, _, fit = null_p(null, [0.0])
    assert fit["exceedances"] > 0 and fit["threshold"] >= 10.0
    assert fit["ad_p"] > 0.05
    assert abs(fit["shape"] - 0.2) < 0.25


@pytest.mark.parametrize("null", [np.ones(500), np.arange(20.0), np.r_[np.zeros(499), 1.0]],
                         ids=["all equal", "too few", "one above"])
def test_no_fit_leaves_the_count(null):
    x = np.array([0.5, 1.0, 100.0])
    p, marks, fit = null_p(null, x)
    assert not marks.any() and fit["exceedances"] == 0
    assert np.array_equal(p, null_p(null, x, "none")[0])


@pytest.fixture(scope="module")
def study():
    rng = np.random.default_rng(2)
    Y = rng.standard_normal((14, 6, 6, 4)).astype(np.float32)
    Y[:, 1:4, 1:4, 1:3] += 1.3
    return Y


def test_a_study_marks_every_p_from_the_tail_and_keeps_the_counts(study):
    exact = vorn.permtest(study, None, None, n_perm=800, seed=5)
    tail = vorn.permtest(study, None, None, n_perm=800, seed=5, accel="tail")
    assert tail.accel == "tail" and exact.accel == "none"
    for name in ("t", "tfce", "null_tfce", "null_t", "counts", "p_unc", "mask"):
        assert np.array_equal(getattr(tail, name), getattr(exact, name)), name
    assert not exact.p_fwe_gpd.any() and not exact.p_fwe_t_gpd.any()
    assert not exact.p_fwe_gpdfit.any()
    n = tail.n_perm
    for p, mark, fits, obs, null in (
            (tail.p_fwe, tail.p_fwe_gpd, tail.p_fwe_gpdfit, tail.tfce, tail.null_tfce),
            (tail.p_fwe_t, tail.p_fwe_t_gpd, tail.p_fwe_t_gpdfit, tail.t, tail.null_t)):
        u = fits[0, 0]
        assert fits[0, 3] > 0, "the tail of this null is fitted"
        # marked exactly where the observed lies above the threshold, in the mask
        assert np.array_equal(mark[0], tail.mask & (np.abs(obs[0]) > u))
        assert mark.any()
        # the others are the exact counts, bit for bit
        exact_p = exact.p_fwe if p is tail.p_fwe else exact.p_fwe_t
        assert np.array_equal(p[~mark], exact_p[~mark])
        # below 1 / n only where marked, and there as the fit says
        assert (p[~mark] >= 1.0 / n).all()
        z = np.abs(obs[0][mark[0]]).astype(np.float64) - u
        want = fits[0, 3] / n * stats.genpareto.sf(z, fits[0, 1], scale=fits[0, 2])
        np.testing.assert_allclose(p[mark], want, rtol=1e-12)
        assert np.array_equal(null_p(null[:, 0], [0.0])[2]["threshold"], u)
    assert (tail.p_fwe < 1.0 / n).any()


def test_chunks_merge_to_one_call_with_the_tail_and_the_rearrangements(study):
    opts = dict(n_perm=300, seed=9, accel="tail", save_rearrangements=True)
    one = vorn.permtest(study, None, None, **opts)
    parts = [vorn.permtest(study, None, None, perms=r, **opts)
             for r in ((151, 300), (1, 60), (61, 150))]
    merged = vorn.merge(parts)
    for f in vorn._study.FIELDS:
        a, b = getattr(merged, f), getattr(one, f)
        if isinstance(a, np.ndarray):
            assert a.dtype == b.dtype and np.array_equal(a.view(np.uint8), b.view(np.uint8)), f
        else:
            assert a == b, f
    # a chunk fits its own rows; the merge fits the merged null
    assert not np.array_equal(parts[0].p_fwe_gpdfit, one.p_fwe_gpdfit)
    # chunks made without the tail merge into the tail's result when the
    # first part asks for it
    plain = [vorn.permtest(study, None, None, perms=r, n_perm=300, seed=9,
                           save_rearrangements=True) for r in ((1, 150), (151, 300))]
    plain[0].accel = "tail"
    assert np.array_equal(vorn.merge(plain).p_fwe, one.p_fwe)


# ---------------------------------------------------------------- the rearrangements

GOLDEN = 0x9E3779B97F4A7C15
M64 = (1 << 64) - 1


def mix64(z):
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def draw(seed, k, d):
    key = mix64((seed + GOLDEN * k) & M64)
    return mix64((key + GOLDEN * (d + 1)) & M64)


def rearrangement(seed, k, N, permutes, flips):
    """study.h's generator: Fisher-Yates by bounded draws, then a sign bit
    per row; number 1 the identity."""
    perm, signs = list(range(N)), [1] * N
    if k == 1:
        return perm, signs
    d = 0
    if permutes:
        for i in range(N - 1, 0, -1):
            n = i + 1
            while True:
                x = draw(seed, k, d)
                d += 1
                if x >= (1 << 64) % n:
                    break
            j = x % n
            perm[i], perm[j] = perm[j], perm[i]
    if flips:
        for i in range(N):
            if i % 64 == 0:
                bits = draw(seed, k, d)
                d += 1
            signs[i] = -1 if bits >> (i % 64) & 1 else 1
    return perm, signs


def test_the_rearrangements_are_the_generators():
    rng = np.random.default_rng(4)
    N = 9
    Y = rng.standard_normal((N, 27)).astype(np.float32)
    X = np.column_stack([np.ones(N), rng.standard_normal(N)])
    res = vorn.permtest(Y, X, [0.0, 1.0], (3, 3, 3), n_perm=40, seed=123, scheme="both",
                        perms=(1, 40), save_rearrangements=True)
    assert res.rearrangements.shape == (40, N)
    for k in range(1, 41):
        perm, signs = rearrangement(123, k, N, True, True)
        want = [(perm[i] + 1) * signs[perm[i]] for i in range(N)]
        assert np.array_equal(res.rearrangements[k - 1], want), k


def test_the_table_applied_by_hand_gives_the_null():
    """Freedman-Lane with the table: the residuals of the nuisance model
    (the mean), position i taking row |r_i| flipped by sign(r_i), refitted;
    each rearrangement's largest |t| is its row of null_t."""
    rng = np.random.default_rng(8)
    N, V = 10, 64
    Y = rng.standard_normal((N, V))
    g = np.r_[np.ones(5), np.zeros(5)]
    X = np.column_stack([g, 1 - g])
    c = np.array([1.0, -1.0])
    res = vorn.permtest(Y, X, c, (4, 4, 4), n_perm=30, seed=2, scheme="both",
                        save_rearrangements=True)
    e = Y - Y.mean(axis=0)
    pinv = np.linalg.pinv(X)
    for k in (0, 1, 7, 29):
        r = res.rearrangements[k].astype(int)
        w = np.sign(r)[:, None] * e[np.abs(r) - 1]
        b = pinv @ w
        resid = w - X @ b
        s2 = (resid ** 2).sum(axis=0) / (N - 2)
        t = (c @ b) / np.sqrt(s2 * (c @ np.linalg.inv(X.T @ X) @ c))
        np.testing.assert_allclose(res.null_t[k, 0], np.abs(t).max(), rtol=1e-5)


def test_too_large_a_table_is_refused_with_a_sentence():
    N, n_perm = 20000, 7000
    Y = np.zeros((N, 1), np.float32)
    with pytest.raises(ValueError) as e:
        vorn.permtest(Y, None, None, (1, 1, 1), n_perm=n_perm, save_rearrangements=True)
    assert str(e.value) == MSG_SAVE_TOO_MANY.format(N, n_perm)
    assert vorn.permtest(Y[:3], None, None, (1, 1, 1)).rearrangements.shape == (0, 0)


# ---------------------------------------------------------------- the test's table

def test_the_tables_points_are_the_asymptotic_distributions():
    """A few rows of study/tail.cpp's table against the distribution of A^2
    recomputed from its definition (gpd_ad), to the table's 4 decimals."""
    text = open(TAIL_CPP).read()
    body = text[text.index("AD_POINTS[AD_SHAPES][AD_LEVELS] = {"):]
    rows = [[float(v) for v in r.split(",")] for r in
            re.findall(r"\{([-0-9., \n]+)\}, /\*", body)[:len(gpd_ad.SHAPES)]]
    assert len(rows) == len(gpd_ad.SHAPES)
    for i in (0, 9, 18, 29):
        lam = gpd_ad.eigenvalues(gpd_ad.SHAPES[i])
        for j in (4, 7, 9):
            assert abs(gpd_ad.critical(gpd_ad.ALPHAS[j], lam) - rows[i][j]) < 1e-4, (i, j)
