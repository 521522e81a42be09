"""Voxelwise and FDR p-values and the correction across contrasts, against
references written here from their definitions: Benjamini-Hochberg by a
plain sort, the family's maxima from the null rows, and chunks merged equal
to one call."""

import numpy as np
import pytest
import scipy.stats

import vorn


def plain_bh(p):
    """Benjamini and Hochberg (1995): the i-th smallest of m p-values gets
    min over j >= i of p_(j) m / j, at most 1."""
    order = np.argsort(p, kind="stable")
    m = len(p)
    adjusted = np.empty(m)
    running = 1.0
    for rank in range(m, 0, -1):
        running = min(running, p[order[rank - 1]] * (m / rank))
        adjusted[order[rank - 1]] = running
    return adjusted


def study(seed=0, N=12, shape=(6, 5, 4)):
    """Y (N, V) with an effect of the covariate in a quarter of the
    elements, the design, the grid and a mask with holes."""
    rng = np.random.default_rng(seed)
    V = int(np.prod(shape))
    Y = rng.standard_normal((N, V))
    X = np.column_stack([np.ones(N), rng.standard_normal(N)])
    Y[:, : V // 4] += 0.8 + 0.9 * X[:, 1:]
    mask = np.ones(V, bool)
    mask[::7] = False
    return Y, X, shape, mask


def test_fdr_is_benjamini_hochberg_within_the_mask():
    Y, X, shape, mask = study()
    res = vorn.permtest(Y, X, [[0, 1], [1, 0]], shape, n_perm=199, mask=mask, seed=3,
                        ftests=[[1, 1]])
    for unc, fdr in (("p_unc", "p_fdr"), ("p_unc_t", "p_fdr_t"), ("f_p_unc", "f_p_fdr"),
                     ("f_p_unc_f", "f_p_fdr_f")):
        for k in range(getattr(res, unc).shape[0]):
            p = getattr(res, unc)[k]
            got = getattr(res, fdr)[k]
            want = np.ones_like(p)
            want[mask] = plain_bh(p[mask])
            assert np.array_equal(got, want), (fdr, k)
            if hasattr(scipy.stats, "false_discovery_control"):
                assert np.allclose(got[mask], scipy.stats.false_discovery_control(p[mask]),
                                   rtol=1e-13, atol=0)
            assert np.all(got[~mask] == 1)
    # the statistic's own uncorrected p is its count over the rearrangements
    assert np.array_equal(res.p_unc_t[:, mask], res.counts_t[:, mask] / res.n_perm)
    assert np.array_equal(res.f_p_unc_f[:, mask], res.f_counts_f[:, mask] / res.n_perm)


def test_correction_across_contrasts_is_the_largest_maximum():
    Y, X, shape, mask = study(1)
    C = [[0, 1], [0, -1], [1, 0]]
    res = vorn.permtest(Y, X, C, shape, n_perm=150, mask=mask, seed=2, tail=1,
                        correct_contrasts=True)
    assert res.correct_contrasts
    for obs, null, got in (("tfce", "null_tfce", "p_cfwe"), ("t", "null_t", "p_cfwe_t")):
        family = getattr(res, null).max(axis=1)
        x = getattr(res, obs).astype(np.float64)
        want = (family[None, None, :] >= x[:, :, None]).mean(axis=2)
        want[:, ~mask] = 1
        assert np.array_equal(getattr(res, got), want), got
        own = getattr(res, {"p_cfwe": "p_fwe", "p_cfwe_t": "p_fwe_t"}[got])
        assert np.all(getattr(res, got) >= own)
    off = vorn.permtest(Y, X, C, shape, n_perm=150, mask=mask, seed=2, tail=1)
    assert off.p_cfwe.shape == (0, Y.shape[1]) and not off.correct_contrasts
    assert np.array_equal(off.p_fwe, res.p_fwe)


@pytest.mark.parametrize("correct_contrasts", [False, True])
def test_chunks_merged_equal_one_call(correct_contrasts):
    Y, X, shape, mask = study(2)
    options = dict(n_perm=120, mask=mask, seed=5, ftests=[[1, 1]],
                   correct_contrasts=correct_contrasts)
    C = [[0, 1], [1, 0]]
    whole = vorn.permtest(Y, X, C, shape, **options)
    parts = [vorn.permtest(Y, X, C, shape, perms=r, **options)
             for r in ((61, 120), (1, 1), (2, 60))]
    merged = vorn.merge(parts)
    for name, value in whole.as_dict().items():
        other = getattr(merged, name)
        if isinstance(value, np.ndarray):
            assert value.dtype == other.dtype and np.array_equal(value, other), name
        else:
            assert value == other, name
