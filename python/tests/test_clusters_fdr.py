"""Voxelwise and FDR p-values and the correction across contrasts, against
references written here from their definitions: Benjamini-Hochberg by a
plain sort, the family's maxima from the null rows, and chunks merged equal
to one call."""

import dataclasses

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


@pytest.mark.parametrize("correct_contrasts,clusters", [(False, None), (True, "p=0.05")])
def test_chunks_merged_equal_one_call(correct_contrasts, clusters):
    Y, X, shape, mask = study(2)
    options = dict(n_perm=120, mask=mask, seed=5, ftests=[[1, 1]],
                   correct_contrasts=correct_contrasts, cluster_threshold=clusters)
    C = [[0, 1], [1, 0]]
    whole = vorn.permtest(Y, X, C, shape, **options)
    parts = [vorn.permtest(Y, X, C, shape, perms=r, **options)
             for r in ((61, 120), (1, 1), (2, 60))]
    merged = vorn.merge(parts)
    for name, value in whole.as_dict().items():
        other = getattr(merged, name)
        if isinstance(value, np.ndarray):
            assert value.dtype == other.dtype and np.array_equal(value, other), name
        elif name == "clusters":
            assert value == other and (clusters is None or len(value) > 0)
        else:
            assert value == other, name


DAMAGED = ("Chunk 1's {field} of {test} {k} are damaged: each must be 0 or the number of a "
           "cluster, the clusters numbered from 1 with none skipped.")


@pytest.mark.parametrize("field,k,bad", [
    ("cluster_labels", 0, -1.0), ("cluster_labels", 0, 0.5), ("cluster_labels", 1, np.nan),
    ("cluster_labels", 1, np.inf), ("cluster_labels", 1, 2.0 ** 31), ("cluster_labels", 0, "V + 1"),
    ("cluster_labels", 1, "a number skipped"), ("f_cluster_labels", 0, -3.0),
    ("f_cluster_labels", 0, "a number skipped")])
def test_a_chunk_of_damaged_cluster_labels_is_refused_in_a_sentence(field, k, bad):
    # the labels index the clusters' sums and table: a merge must not follow
    # a damaged number outside them
    Y, X, shape, mask = study(2)
    options = dict(n_perm=40, mask=mask, seed=5, ftests=[[1, 1]], cluster_threshold="p=0.05")
    parts = [vorn.permtest(Y, X, [[0, 1], [1, 0]], shape, perms=r, **options)
             for r in ((1, 20), (21, 40))]
    labels = getattr(parts[0], field).copy()
    row = labels[k]
    assert row.max() >= 1
    if bad == "V + 1":
        row[0] = row.size + 1
    elif bad == "a number skipped":
        row[row == row.max()] = row.max() + 1
    else:
        row[row.size // 2] = bad
    parts[0] = dataclasses.replace(parts[0], **{field: labels})
    with pytest.raises(ValueError) as e:
        vorn.merge(parts)
    test = "contrast" if field == "cluster_labels" else "F-test"
    assert str(e.value) == DAMAGED.format(field=field, test=test, k=k + 1)
    # the same chunks undamaged merge
    assert vorn.merge([dataclasses.replace(parts[0], **{field: getattr(parts[1], field)}),
                       parts[1]]).clusters


def oriented(x, tail):
    return np.abs(x) if tail == 0 else (x if tail > 0 else -x)


def reference_clusters(stat, tail, threshold, components):
    """(size, mass, sign) of every component of the elements beyond the
    threshold, each sign apart, by the given labeller; the mass summed in
    ascending element order, as the definition's sum is taken."""
    out = []
    for sign in (1, -1):
        if (sign > 0 and tail < 0) or (sign < 0 and tail > 0):
            continue
        beyond = (sign * stat) > threshold
        for members in components(beyond):
            mass = 0.0
            for v in sorted(members):
                mass += float(np.float32(sign * stat.reshape(-1)[v]))
            out.append((len(members), mass, sign))
    return sorted(out, key=lambda c: (-c[0], -c[1]))


def grid_components(shape):
    """Components by scipy.ndimage.label with the 26-neighbour structure."""
    import scipy.ndimage as nd

    def components(beyond):
        labels, n = nd.label(beyond.reshape(shape), structure=np.ones((3, 3, 3)))
        flat = labels.reshape(-1)
        return [np.flatnonzero(flat == k).tolist() for k in range(1, n + 1)]
    return components


def graph_components(faces, V):
    """Components by a breadth-first search over a mesh's edges."""
    links = [set() for _ in range(V)]
    for a, b, c in faces:
        for u, w in ((a, b), (b, c), (c, a)):
            links[u].add(w)
            links[w].add(u)

    def components(beyond):
        seen = np.zeros(V, bool)
        found = []
        for start in np.flatnonzero(beyond):
            if seen[start]:
                continue
            seen[start] = True
            queue, members = [int(start)], []
            while queue:
                v = queue.pop()
                members.append(v)
                for w in links[v]:
                    if beyond[w] and not seen[w]:
                        seen[w] = True
                        queue.append(w)
            found.append(members)
        return found
    return components


def check_clusters(res, tail, components):
    """The table, the labels, the p-values and the null's first row (the
    observed data's) against the references."""
    t = res.t[0].reshape(-1).astype(np.float64)
    threshold = float(res.cluster_threshold[0, 0])
    want = reference_clusters(res.t[0].reshape(-1), tail, threshold, components)
    got = [(c.size, c.mass, 1 if c.peak_value > 0 else -1) for c in res.clusters if c.test == 0]
    assert got == want
    labels = res.cluster_labels[0].reshape(-1)
    assert int(labels.max()) == len(want)
    if want:
        assert res.null_clustere[0, 0] == want[0][0]
        assert res.null_clusterm[0, 0] == max(m for _, m, _ in want)
    for c in (c for c in res.clusters if c.test == 0):
        members = np.flatnonzero(labels == c.cluster)
        assert len(members) == c.size
        assert c.peak in members and np.abs(t[c.peak]) == np.abs(t[members]).max()
        p_e = np.mean(res.null_clustere[:, 0] >= c.size)
        p_m = np.mean(res.null_clusterm[:, 0] >= c.mass)
        assert np.all(res.p_clustere[0].reshape(-1)[members] == p_e) and c.p_clustere == p_e
        assert np.all(res.p_clusterm[0].reshape(-1)[members] == p_m) and c.p_clusterm == p_m
    outside = labels == 0
    assert np.all(res.p_clustere[0].reshape(-1)[outside] == 1)


@pytest.mark.parametrize("tail", [0, 1, -1])
def test_clusters_on_a_grid_against_scipy_label(tail):
    rng = np.random.default_rng(7)
    shape = (9, 8, 7)
    Y = rng.standard_normal((10,) + shape)
    Y[:, 2:5, 2:6, 1:4] += 1.2 * (1 if tail >= 0 else -1)
    Y[:, 6:8, 5:7, 4:6] -= 1.0
    res = vorn.permtest(Y, None, None, shape, n_perm=80, seed=1, tail=tail,
                        cluster_threshold=2.0)
    assert res.cluster_inference and res.null_clustere.shape == (80, 1)
    check_clusters(res, tail, grid_components(shape))


def test_clusters_on_a_mesh_against_a_breadth_first_search():
    from vorn.meshes import icosphere
    vertices, faces = icosphere(2)
    V = len(vertices)
    rng = np.random.default_rng(3)
    Y = rng.standard_normal((12, V))
    Y[:, vertices[:, 2] > 0.5] += 1.0
    res = vorn.permtest(Y, None, None, faces, n_perm=60, seed=2, cluster_threshold="p=0.05")
    assert np.isclose(res.cluster_threshold[0, 0], scipy.stats.t.isf(0.025, 11), rtol=1e-12)
    check_clusters(res, 0, graph_components(faces, V))


def test_a_cluster_threshold_is_refused_in_a_sentence():
    Y, X, shape, mask = study()
    for bad in (0, -1.0, float("nan"), "p=1", "p=0", "p=x", "0.01", [1.0, 2.0], True):
        with pytest.raises(ValueError) as e:
            vorn.permtest(Y, X, [[0, 1]], shape, n_perm=10, cluster_threshold=bad)
        assert str(e.value) == vorn._study.MSG_CLUSTER_THRESHOLD
    with pytest.raises(ValueError, match="variance groups"):
        vorn.permtest(Y, X, [[0, 1]], shape, n_perm=10, scheme="flip",
                      vg=np.arange(12) % 2, cluster_threshold="p=0.01")
