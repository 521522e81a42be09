"""Grid connectivity and the cluster labeller against references built on
SciPy: TFCE at 6, 18 and 26 from its definition with scipy.ndimage.label
and the matching structure, the engine's components against the same
labelling, and the study's option through its digest and chunks."""

import numpy as np
import pytest
import scipy.ndimage as ndi
import scipy.sparse as sp
import scipy.sparse.csgraph as csgraph

import vorn
from vorn import _vorn

# The structure of each connectivity: voxels within squared distance 1, 2
# or 3 of the centre.
STRUCTURES = {6: 1, 18: 2, 26: 3}


def reference_tfce(vol, E, H, conn):
    """TFCE of the voxels above zero from its definition: for each distinct
    positive level h, the components of {vol >= h} under the connectivity,
    every voxel gaining area^E times the integral of h^H over the step up
    to h; in double."""
    structure = ndi.generate_binary_structure(3, STRUCTURES[conn])
    out = np.zeros(vol.shape)
    below = 0.0
    for h in np.unique(vol[vol > 0]).astype(np.float64):
        labels, _ = ndi.label(vol >= h, structure=structure)
        area = np.bincount(labels.ravel())
        step = (h ** (H + 1) - below ** (H + 1)) / (H + 1)
        inside = labels > 0
        out[inside] += area[labels[inside]].astype(np.float64) ** E * step
        below = h
    return out


def both_signs(vol, E, H, conn):
    return reference_tfce(vol, E, H, conn) - reference_tfce(-vol, E, H, conn)


def small_volumes(seed, count):
    """Random small volumes, some axes of size 1, with ties and plateaus."""
    rng = np.random.default_rng(seed)
    for k in range(count):
        shape = tuple(int(s) for s in rng.integers(1, 7, size=3))
        vol = rng.standard_normal(shape).astype(np.float32)
        if k % 3 == 1:
            vol = np.round(vol * 2).astype(np.float32) / 2
        yield vol


@pytest.mark.parametrize("conn", [6, 18, 26])
def test_tfce_matches_the_definition_at_each_connectivity(conn):
    for k, vol in enumerate(small_volumes(conn, 40)):
        for E, H in ((0.5, 2.0), (1.0, 1.0), (2.0 / 3.0, 2.0)):
            want = both_signs(vol, E, H, conn)
            got = vorn.tfce(vol, E, H, connectivity=conn)
            np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-30,
                                       err_msg=f"volume {k}, E {E}, H {H}")
            # tfce_stack is the same pass, bit for bit, on a stack of one.
            stack = vorn.tfce_stack(vol[None], E, H, connectivity=conn)
            assert np.array_equal(stack[0].view(np.uint32), got.view(np.uint32))


def test_connectivity_changes_what_touches():
    # Two voxels meeting at an edge, and a third at a corner of the second.
    vol = np.zeros((3, 3, 3), np.float32)
    vol[0, 0, 0] = vol[0, 1, 1] = vol[1, 2, 2] = 1.0
    areas = {conn: vorn.tfce(vol, 1.0, 1.0, connectivity=conn)[0, 0, 0] for conn in (6, 18, 26)}
    # TFCE with E = H = 1 of a plateau of height 1 is area / 2.
    assert areas == {6: 0.5, 18: 1.0, 26: 1.5}


@pytest.mark.parametrize("value, message", [
    (7, vorn._api.MSG_CONNECTIVITY), (0, vorn._api.MSG_CONNECTIVITY),
    (True, vorn._api.MSG_CONNECTIVITY), ("6", vorn._api.MSG_CONNECTIVITY),
    (6.5, vorn._api.MSG_CONNECTIVITY), (None, vorn._api.MSG_CONNECTIVITY)])
def test_tfce_refuses_other_connectivities(value, message):
    vol = np.ones((2, 2, 2), np.float32)
    with pytest.raises(ValueError, match=message):
        vorn.tfce(vol, 0.5, 2, connectivity=value)
    with pytest.raises(ValueError, match=message):
        vorn.tfce_stack(vol[None], 0.5, 2, connectivity=value)


def test_a_mesh_or_graph_takes_26_only():
    t = np.float32([1, 2, 3])
    faces = [[0, 1, 2]]
    graph = sp.csr_matrix(np.ones((3, 3)) - np.eye(3))
    assert np.array_equal(vorn.tfce(t, 1, 2, faces=faces, connectivity=26),
                          vorn.tfce(t, 1, 2, faces=faces))
    for kw in (dict(faces=faces), dict(adjacency=graph)):
        with pytest.raises(ValueError, match=vorn._api.MSG_CONNECTIVITY_MESH):
            vorn.tfce(t, 1, 2, connectivity=6, **kw)
    for geom in (np.array(faces), graph):
        with pytest.raises(ValueError, match=vorn._api.MSG_CONNECTIVITY_MESH):
            vorn.tfce_stack(t[None], 1, 2, geom, connectivity=18)
        with pytest.raises(ValueError, match=vorn._study.MSG_CONNECTIVITY_MESH):
            vorn.permtest(np.ones((4, 3), np.float32), None, None, geom, connectivity=18)


# ------------------------------------------------------------ the labeller

def labelled(vol, threshold, conn):
    """The engine's labelling of a volume (C order: the grid with its last
    axis fastest) at a threshold."""
    nz, ny, nx = vol.shape
    labels, extents, masses, max_extent, max_mass = _vorn.label_clusters(
        np.ascontiguousarray(vol.reshape(-1)), _vorn.grid(nx, ny, nz, conn), threshold)
    return labels.reshape(vol.shape), extents, masses, max_extent, max_mass


def direct_masses(vol, labels, count):
    """Each component's sum, taken in ascending element order in double, as
    the labeller documents."""
    masses = [0.0] * count
    for v, lab in zip(vol.reshape(-1).tolist(), labels.reshape(-1).tolist()):
        if lab:
            masses[lab - 1] += float(np.float32(v))
    return masses


@pytest.mark.parametrize("conn", [6, 18, 26])
def test_labels_match_scipy_at_each_structure(conn):
    structure = ndi.generate_binary_structure(3, STRUCTURES[conn])
    rng = np.random.default_rng(100 + conn)
    for k in range(60):
        shape = tuple(int(s) for s in rng.integers(1, 9, size=3))
        vol = rng.standard_normal(shape).astype(np.float32)
        if k % 4 == 0:
            vol[rng.random(shape) < 0.1] = np.nan
        for threshold in (0.0, 0.8, float(vol.flat[0]), -np.inf):
            labels, extents, masses, max_extent, max_mass = labelled(vol, threshold, conn)
            want, count = ndi.label(vol > threshold, structure=structure)
            # scipy numbers components in raster order, by their first voxel,
            # as the labeller does.
            assert np.array_equal(labels, want), (k, threshold)
            assert np.array_equal(extents, np.bincount(want.ravel(), minlength=count + 1)[1:])
            assert masses.tolist() == direct_masses(vol, want, count)
            assert max_extent == (extents.max() if count else 0)
            assert max_mass == (masses.max() if count else 0.0)


def test_labels_on_a_graph_match_scipy_connected_components():
    rng = np.random.default_rng(3)
    for _ in range(30):
        n = int(rng.integers(1, 60))
        a = sp.random(n, n, density=0.06, random_state=rng, format="csr")
        a = ((a + a.T) > 0).astype(np.float64)
        values = rng.standard_normal(n).astype(np.float32)
        labels, extents, masses, _, _ = _vorn.label_clusters(
            values, vorn._api.adjacency_geometry(sp.csr_matrix(a), n), 0.3)
        keep = np.flatnonzero(values > 0.3)
        _, comp = csgraph.connected_components(a[keep][:, keep], directed=False)
        # The same partition of the elements beyond the threshold.
        pairs = {(int(c), int(lab)) for c, lab in zip(comp, labels[keep])}
        assert len(pairs) == len(set(comp.tolist())) == len(set(labels[keep].tolist()))
        assert np.all(labels[values <= 0.3] == 0)
        assert sorted(extents.tolist()) == sorted(np.bincount(comp).tolist())


# ------------------------------------------------------------ the study

def test_study_chunks_at_6_merge_into_one_call():
    rng = np.random.default_rng(8)
    Y = (rng.standard_normal((10, 6 * 5 * 4)) + 0.3).astype(np.float32)
    grid = (6, 5, 4)
    one = vorn.permtest(Y, None, None, grid, n_perm=200, seed=5, connectivity=6)
    assert one.connectivity == 6
    parts = [vorn.permtest(Y, None, None, grid, n_perm=200, seed=5, connectivity=6,
                           perms=r) for r in ((101, 200), (1, 100))]
    merged = vorn.merge(parts)
    for name in vorn._study.FIELDS:
        a, b = getattr(one, name), getattr(merged, name)
        assert (np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b), name
    # Another connectivity is another study: another digest, no merge.
    at26 = vorn.permtest(Y, None, None, grid, n_perm=200, seed=5, perms=(1, 100))
    assert at26.connectivity == 26 and at26.digest != parts[1].digest
    assert vorn.permtest(Y, None, None, grid, n_perm=200, seed=5, connectivity=26,
                         perms=(1, 100)).digest == at26.digest
    with pytest.raises(ValueError, match="their digests differ"):
        vorn.merge([parts[0], at26])
    assert not np.array_equal(one.tfce, vorn.permtest(Y, None, None, grid, n_perm=200,
                                                      seed=5).tfce)


def test_study_refuses_other_connectivities():
    Y = np.ones((4, 8), np.float32)
    for value in (7, 0, True, "26", 6.5, None):
        with pytest.raises(ValueError, match=vorn._study.MSG_CONNECTIVITY):
            vorn.permtest(Y, None, None, (2, 2, 2), connectivity=value)
    res = vorn.permtest(np.ones((4, 3), np.float32) + np.arange(12).reshape(4, 3), None, None,
                        np.array([[0, 1, 2]]), n_perm=10)
    assert res.connectivity == 0
