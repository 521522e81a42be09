"""One geometry for every function: the face lists, graphs and grids that
tfce, tfce_stack and permtest take all go through the engine's readers, so
a face list reads the same in every class and layout, and a study sees the
same neighbourhood (results and digest) whichever form it came in."""

import numpy as np
import pytest
import scipy.sparse as sp

import vorn

# A strip of six triangles over eight vertices; vertex 7 in none.
FACES = np.array([[0, 1, 2], [1, 3, 2], [2, 3, 4], [3, 5, 4], [4, 5, 6], [5, 3, 1]],
                 dtype=np.int64)
V = 8
T = np.float32([1.0, 3.0, 2.0, 4.0, -1.0, -3.0, 2.5, 1.5])
RNG = np.random.default_rng(27)
Y = (RNG.standard_normal((V, 7)) + 0.4).astype(np.float32)


def wide(f):
    """f as every other column of a 6-column array: a strided view."""
    out = np.zeros((f.shape[0], 6), f.dtype)
    out[:, ::2] = f
    return out[:, ::2]


LAYOUTS = {
    "C order": lambda f: np.ascontiguousarray(f),
    "Fortran order": np.asfortranarray,
    "rows reversed (negative stride)": lambda f: f[::-1],
    "strided view": wide,
    "other byte order": lambda f: f.astype(f.dtype.newbyteorder("S")),
}
CLASSES = [np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32, np.int64, np.uint64,
           np.float32, np.float64]


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: np.dtype(c).name)
def test_a_face_list_reads_alike_in_every_class_and_layout(cls, layout):
    faces = LAYOUTS[layout](FACES.astype(cls))
    want = vorn.tfce(T, 1, 2, faces=FACES)
    assert np.array_equal(vorn.tfce(T, 1, 2, faces=faces), want)
    assert np.array_equal(vorn.tfce_stack(np.r_[[T], [-T]], 1, 2, faces)[0], want)
    digest = vorn.permtest(Y.T, None, None, FACES, n_perm=20).digest
    assert vorn.permtest(Y.T, None, None, faces, n_perm=20).digest == digest


@pytest.mark.parametrize("cls", [bool, np.float16, np.longdouble, np.complex64, object],
                         ids=lambda c: np.dtype(c).name)
def test_other_classes_are_refused(cls):
    faces = FACES.astype(cls)
    with pytest.raises(TypeError, match="faces must be a real numeric F x 3 array."):
        vorn.tfce(T, 1, 2, faces=faces)
    with pytest.raises(ValueError, match=r"geom must be grid sizes \[nx ny nz\]"):
        vorn.permtest(Y.T, None, None, faces)


# One corner of the first face replaced: 0-based numbers as each host's
# reader takes them (floating ones shifted to the modules' 1-based, then
# truncated), and whether they name a vertex of the eight.
CORNERS = [
    ("last vertex", np.int64, V - 1, True),
    ("one past the last", np.int64, V, False),
    ("minus one", np.int64, -1, False),
    ("2^32 (0 if wrapped to int32)", np.int64, 2**32, False),
    ("2^63 unsigned", np.uint64, 2**63, False),
    ("0.9 (vertex 0)", np.float64, 0.9, True),
    ("-0.5 (the modules' 0.5)", np.float64, -0.5, False),
    ("NaN", np.float64, np.nan, False),
    ("infinity", np.float32, np.inf, False),
]


@pytest.mark.parametrize("name, cls, value, names_a_vertex", CORNERS, ids=[c[0] for c in CORNERS])
def test_a_vertex_number_names_a_vertex_or_is_refused_everywhere(name, cls, value,
                                                                 names_a_vertex):
    faces = FACES.astype(cls)
    faces[0, 2] = value
    calls = [lambda: vorn.tfce(T, 1, 2, faces=faces),
             lambda: vorn.tfce_stack(np.r_[[T], [T]], 1, 2, faces),
             lambda: vorn.permtest(Y.T, None, None, faces, n_perm=8)]
    for call in calls:
        if names_a_vertex:
            call()
        else:
            with pytest.raises(ValueError, match="faces name a vertex that is not in the data."):
                call()


def edges(faces, n):
    """The graph of a face list's edges as a COO matrix, every edge stored
    as often as faces hold it, with a few diagonal entries."""
    r = np.r_[faces[:, 0], faces[:, 1], faces[:, 2], faces[:, 1], faces[:, 2], faces[:, 0], 0, 3]
    c = np.r_[faces[:, 1], faces[:, 2], faces[:, 0], faces[:, 0], faces[:, 1], faces[:, 2], 0, 3]
    return sp.coo_matrix((np.ones(r.size), (r, c)), shape=(n, n))


@pytest.mark.parametrize("fmt", ["coo", "csr", "csc"])
def test_a_graph_and_the_faces_it_came_from_give_one_study(fmt):
    X = np.c_[np.ones(7), np.arange(7.0)]
    C = np.array([[0.0, 1.0]])
    a = edges(FACES, V).asformat(fmt)
    assert np.array_equal(vorn.tfce(T, 1, 2, adjacency=a), vorn.tfce(T, 1, 2, faces=FACES))
    from_faces = vorn.permtest(Y.T, X, C, FACES, n_perm=60, seed=4)
    from_graph = vorn.permtest(Y.T, X, C, a, n_perm=60, seed=4)
    assert from_graph.digest == from_faces.digest
    for field in ("t", "tfce", "counts", "p_fwe", "null_tfce"):
        assert np.array_equal(getattr(from_graph, field), getattr(from_faces, field)), field


def test_an_asymmetric_graph_is_refused_by_every_function():
    a = sp.csr_matrix(([1.0], ([0], [1])), shape=(V, V))
    for call in (lambda: vorn.tfce(T, 1, 2, adjacency=a),
                 lambda: vorn.tfce_stack(np.r_[[T], [T]], 1, 2, a),
                 lambda: vorn.permtest(Y.T, None, None, a, n_perm=8)):
        with pytest.raises(ValueError, match="The adjacency matrix must be symmetric."):
            call()
