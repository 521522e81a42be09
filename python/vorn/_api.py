"""TFCE of maps and residual sums of squares: the modules' three functions.

Arguments are checked here, in the order the modules check theirs and with
their messages (a wrong type a TypeError, a wrong shape or value a
ValueError); arrays are then handed to the compiled core in the layout it
reads, copied only when their layout is not one of those.
"""

from __future__ import annotations

import math
import numbers
from dataclasses import dataclass
from typing import Any, Optional, Sequence, Tuple

import numpy as np
from numpy.typing import ArrayLike

from . import _vorn

MSG_FIRST_ARG = "First argument must be a real single or double array."
MSG_TOO_LARGE = "t must have at most 2147483647 elements."
MSG_VOLUME = ("t must have 1, 2 or 3 dimensions (a line, a plane or a volume, a grid of its own "
              "shape), or come with faces or adjacency.")
MSG_FACE_COLUMNS = "faces must be F x 3."
MSG_FACES_NUMERIC = "faces must be a real numeric F x 3 array."
MSG_BAD_VERTEX = "faces name a vertex that is not in the data."
MSG_T_CLASS = "T must be a real single or double matrix."
MSG_GEOM = ("geom must be grid sizes (n1, n2, n3), an F x 3 face list or a V x V sparse "
            "adjacency matrix.")
MSG_GEOM_SIZES = "geom's grid sizes must be finite numbers from 0 to 2147483647."
MSG_SINGLE = "Y and Beta must be single."
MSG_DOUBLE = "X must be double."
MSG_SPARSE = "X must be a full (not sparse) matrix."
MSG_BETA_ROWS = "Beta must have as many rows as Y."
MSG_X_ROWS = "X must have as many rows as Y has columns."
MSG_X_COLS = "X must have as many columns as Beta."
MSG_MATRICES = "Y, Beta and X must be matrices (2-D arrays)."
MSG_BOTH_GEOMS = "Give faces or adjacency, not both."
MSG_ADJ_SPARSE = "adjacency must be a SciPy sparse matrix."
MSG_ADJ_SHAPE = "adjacency must be a V x V matrix, V the number of elements of the data."
MSG_THREADS = "n_threads must be a whole number or None."
MSG_ADJ_MALFORMED = ("The adjacency matrix is malformed: its index arrays do not describe a "
                     "V x V matrix.")
# grid connectivity
MSG_CONNECTIVITY = "connectivity must be 6, 18 or 26."
MSG_CONNECTIVITY_MESH = ("connectivity is for grids: a mesh or graph is connected by its own "
                         "edges, so it must be left at 26.")

USAGE_TFCE = ("Usage: tfce = vorn.tfce(t, E, H, *, calc_neg=True, faces=None, adjacency=None, "
              "connectivity=26)")
USAGE_STACK = ("Usage: tfce = vorn.tfce_stack(T, E, H, geom, *, calc_neg=True, n_threads=None, "
               "connectivity=26)")

INT32_MAX = 2**31 - 1


def default_threads() -> int:
    """The worker count used when none is given: the processors this
    process may run on (its affinity, a cgroup CPU quota), at most 256."""
    return max(1, min(256, int(_vorn.processors())))


def _threads(n_threads: Optional[int]) -> int:
    if n_threads is None:
        return default_threads()
    if isinstance(n_threads, bool) or not isinstance(n_threads, numbers.Real):
        raise TypeError(MSG_THREADS)
    # Truncated toward zero and held in [1, 256], as the modules do; a whole
    # number of any size is one (no float conversion, which overflows).
    if isinstance(n_threads, numbers.Integral):
        n = int(n_threads)
    else:
        v = float(n_threads)
        n = int(v) if math.isfinite(v) else 1
    return max(1, min(256, n))


def _number(value: Any, usage: str) -> float:
    """E, H: a real number (a NumPy scalar or a one-element array too)."""
    if isinstance(value, (bool, np.bool_)):
        return float(value)
    if isinstance(value, numbers.Real):
        return float(value)
    arr = np.asarray(value) if isinstance(value, np.ndarray) else None
    if arr is not None and arr.size == 1 and arr.dtype.kind in "biuf":
        return float(arr.reshape(-1)[0])
    raise TypeError(usage)


def _float_array(value: Any, message: str) -> np.ndarray:
    """value as a float32 or float64 array (lists of Python floats become
    float64, as MATLAB's literals are double); any other type is refused."""
    arr = value if isinstance(value, np.ndarray) else None
    if arr is None:
        if _is_sparse(value):
            raise TypeError(message)
        try:
            arr = np.asarray(value)
        except Exception:  # noqa: BLE001 -- anything that is not an array
            raise TypeError(message) from None
        if arr.dtype.kind in "iub" and arr.size == 0:
            arr = arr.astype(np.float64)
    if arr.dtype.kind != "f" or arr.dtype.itemsize not in (4, 8):
        raise TypeError(message)
    if not arr.dtype.isnative or not arr.flags.aligned:
        arr = arr.astype(arr.dtype.newbyteorder("="))
    return arr


def _flag(value: Any) -> bool:
    """calc_neg: a bool, or a number truncated toward zero as the modules
    read it (0.5 is off, -1 on)."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Real):
        v = float(value)
        if v != v:
            return False
        return abs(v) >= 1.0
    return bool(value)


def _is_sparse(value: Any) -> bool:
    try:
        import scipy.sparse as sp
    except ImportError:  # pragma: no cover -- SciPy is a dependency of the tests only
        return False
    return sp.issparse(value)


def face_numbers(faces: Any) -> Optional[np.ndarray]:
    """faces as an array the engine's face reader takes in place, whatever
    its layout: any integer type, float32 or float64 (the other byte order
    made the machine's); None for anything else."""
    if _is_sparse(faces):
        return None
    arr = np.asarray(faces)
    native = arr.dtype.newbyteorder("=")
    if arr.dtype.kind not in "iu" and native not in (np.float32, np.float64):
        return None
    return arr if arr.dtype.isnative else arr.astype(native)


def mesh_geometry(faces: Any, n: int):
    """Geometry of a mesh of n vertices from an F x 3 list of 0-based
    vertex numbers."""
    arr = face_numbers(faces)
    if arr is None:
        raise TypeError(MSG_FACES_NUMERIC)
    if arr.ndim != 2 or arr.shape[1] != 3:
        raise ValueError(MSG_FACE_COLUMNS)
    return _vorn.mesh_from_faces(arr, n)


def adjacency_geometry(adjacency: Any, n: int):
    """Geometry of any graph of n elements from a sparse, symmetric V x V
    matrix whose nonzero entries are its edges (explicit zeros are no
    edges; the diagonal is ignored), as vornperm takes it."""
    if not _is_sparse(adjacency):
        raise TypeError(MSG_ADJ_SPARSE)
    if adjacency.ndim != 2 or adjacency.shape != (n, n):
        raise ValueError(MSG_ADJ_SHAPE)
    return graph_geometry(adjacency, n)


def graph_geometry(adjacency: Any, n: int):
    """Geometry of the graph of an n x n sparse matrix of any SciPy format.

    The matrix's own arrays are checked here before anything reads through
    them (SciPy's operations trust indptr and indices, and a damaged one
    makes them read out of bounds); the entries, grouped by row, then go
    to the engine's graph reader, which drops the diagonal, sorts, removes
    repeats and requires a symmetric pattern."""
    r, c = _sparse_entries(adjacency, n)
    order = np.argsort(r, kind="stable")
    indptr = np.zeros(n + 1, dtype=np.int64)
    np.cumsum(np.bincount(r, minlength=n), out=indptr[1:])
    return _vorn.mesh_from_csr(indptr, np.ascontiguousarray(c[order], dtype=np.int64), n)


def _index_array(a: Any, limit: int) -> np.ndarray:
    """A 1-D array of whole numbers in [0, limit), as int64."""
    arr = np.asarray(a)
    if arr.ndim != 1 or arr.dtype.kind not in "iu":
        raise ValueError(MSG_ADJ_MALFORMED)
    if arr.size and (arr.min() < 0 or arr.max() >= limit):
        raise ValueError(MSG_ADJ_MALFORMED)
    return arr.astype(np.int64)


def _compressed(indptr: Any, indices: Any, data: Any, major: int, minor: int,
                block: int = 0) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(major, minor, data) of the entries of compressed arrays, checked:
    indptr major + 1 nondecreasing pointers from 0 into indices, every
    index in [0, minor), data of one value (or block x block values) per
    index."""
    ptr = np.asarray(indptr)
    if ptr.ndim != 1 or ptr.dtype.kind not in "iu" or ptr.size != major + 1:
        raise ValueError(MSG_ADJ_MALFORMED)
    ptr = ptr.astype(np.int64)
    idx = np.asarray(indices)
    if ptr[0] != 0 or np.any(np.diff(ptr) < 0) or ptr[-1] > idx.size:
        raise ValueError(MSG_ADJ_MALFORMED)
    nnz = int(ptr[-1])
    idx = _index_array(idx[:nnz] if idx.ndim == 1 else idx, minor)
    vals = np.asarray(data)
    if vals.ndim < 1 or vals.shape[0] < nnz:
        raise ValueError(MSG_ADJ_MALFORMED)
    vals = vals[:nnz]
    if vals.shape[1:] != ((block, block) if block else ()):
        raise ValueError(MSG_ADJ_MALFORMED)
    return np.repeat(np.arange(major, dtype=np.int64), np.diff(ptr)), idx, vals


def _sparse_entries(a: Any, n: int) -> Tuple[np.ndarray, np.ndarray]:
    """Row and column of every stored nonzero entry of a sparse n x n
    matrix of any SciPy format, its arrays checked first."""
    fmt = getattr(a, "format", None)
    if fmt in ("csr", "csc"):
        major, minor, vals = _compressed(a.indptr, a.indices, a.data, n, n)
        r, c = (major, minor) if fmt == "csr" else (minor, major)
    elif fmt == "bsr":
        bs = tuple(int(b) for b in a.blocksize)
        if len(bs) != 2 or bs[0] != bs[1] or bs[0] < 1 or n % bs[0]:
            raise ValueError(MSG_ADJ_MALFORMED)
        b = bs[0]
        br, bc, blocks = _compressed(a.indptr, a.indices, a.data, n // b, n // b, b)
        off_r, off_c = np.nonzero(np.ones((b, b), bool))
        r = (br[:, None] * b + off_r[None, :]).reshape(-1)
        c = (bc[:, None] * b + off_c[None, :]).reshape(-1)
        vals = blocks.reshape(len(br), -1).reshape(-1)
    else:
        if fmt != "coo":
            # lil, dok, dia: converted in SciPy's Python code, which reads
            # nothing through unchecked indices; the result is checked here.
            a = a.tocoo()
        r = _index_array(a.row, n)
        c = _index_array(a.col, n)
        vals = np.asarray(a.data)
        if vals.ndim != 1 or not (r.size == c.size == vals.size):
            raise ValueError(MSG_ADJ_MALFORMED)
    nonzero = vals != 0
    return r[nonzero], c[nonzero]


def connectivity_of(value: Any, grid: bool) -> int:
    """The connectivity keyword checked: 6, 18 or 26 (a whole number of any
    type, not a bool), and on a mesh or graph 26 only."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real) or \
            value not in (6, 18, 26):
        raise ValueError(MSG_CONNECTIVITY)
    if not grid and value != 26:
        raise ValueError(MSG_CONNECTIVITY_MESH)
    return int(value)


def msg_product(sizes: Sequence[int], n: int) -> str:
    product = 1
    for v in sizes:
        product *= v
    return f"The grid sizes in geom make {product} elements, but each map has {n}."


def grid_geometry(sizes, n: int, connectivity: int = 26):
    """Geometry of a grid from three sizes in the engine's order, the first
    axis fastest (truncated toward zero), which must multiply to n, at a
    checked connectivity."""
    arr = np.asarray(sizes)
    if arr.dtype.kind not in "iuf" or arr.shape != (3,):
        raise ValueError(MSG_GEOM)
    out = []
    for v in arr.tolist():
        if not np.isfinite(v) or not -1 < v < 2**31:
            raise ValueError(MSG_GEOM_SIZES)
        out.append(int(v))
    if out[0] * out[1] * out[2] != n:
        raise ValueError(msg_product(out, n))
    return _vorn.grid(*out, connectivity)


def stack_geometry(geom: Any, n: int, connectivity: Any = 26):
    """geom as vornstack and vornperm take it, in Python's terms: three grid
    sizes (a sequence or a 1-D array of length 3), an F x 3 array of 0-based
    vertex numbers, or a SciPy sparse adjacency matrix; a grid at
    `connectivity`, which a mesh or graph refuses unless it is 26."""
    if _is_sparse(geom):
        connectivity_of(connectivity, False)
        return adjacency_geometry(geom, n)
    try:
        arr = np.asarray(geom)
    except Exception:  # noqa: BLE001
        raise ValueError(MSG_GEOM) from None
    if arr.ndim == 1 and arr.shape[0] == 3 and arr.dtype.kind in "iuf":
        return grid_geometry(arr, n, connectivity_of(connectivity, True))
    if arr.ndim == 2 and arr.shape[1] == 3:
        connectivity_of(connectivity, False)
        return mesh_geometry(arr, n)
    raise ValueError(MSG_GEOM)


@dataclass(frozen=True)
class Maps:
    """Maps given observations first (NumPy's order), as the core reads
    them: ``rows`` holds one map per row, C-ordered (the caller's array
    itself when it is so), ``shape`` is one map's shape as the caller gave
    it, ``(V,)`` or a grid's own, and ``geom`` the geometry in the core's
    terms (a grid's sizes the first axis fastest, which NumPy's last axis
    is in memory)."""

    rows: np.ndarray
    shape: Tuple[int, ...]
    geom: Any


def _shape_text(shape: Sequence[int]) -> str:
    return " x ".join(str(int(v)) for v in shape) if len(shape) else "a scalar"


def core_grid(sizes: Sequence[int]) -> Tuple[int, int, int]:
    """Grid sizes in NumPy's order (C order: the last axis fastest), one to
    three of them, as the engine's three, its first axis fastest. The two
    number the same elements alike, and 6-, 18- and 26-connectivity are the
    same under reversing the axes, so the TFCE of a C-ordered grid is the
    TFCE of the same grid in MATLAB's order."""
    out = [int(v) for v in sizes][::-1]
    return (out + [1, 1, 1])[:3]  # type: ignore[return-value]


def _c_order_sizes(geom: Any) -> Any:
    """geom with grid sizes given in NumPy's order (a sequence of one to
    three numbers) turned into the engine's three; any other geom as it is
    (its reader checks it)."""
    if geom is None or _is_sparse(geom):
        return geom
    try:
        arr = np.asarray(geom)
    except Exception:  # noqa: BLE001 -- the reader says what geom must be
        return geom
    if arr.ndim == 1 and 1 <= arr.shape[0] <= 3 and arr.dtype.kind in "iuf":
        rev = arr[::-1]
        return np.concatenate([rev, np.ones(3 - arr.shape[0], dtype=arr.dtype)])
    return geom


def maps_first(arr: np.ndarray, geom: Any, *, name: str, count: str) -> Maps:
    """arr of one map per row: (count, V) on geom, or (count, n1[, n2[,
    n3]]), a grid of that shape (geom None, or those sizes). A 2-D arr
    without geom is a line, a time course. Shapes that fit neither are
    refused, naming them."""
    if arr.ndim < 2 or arr.ndim > 4:
        raise ValueError(
            f"{name} has the shape {_shape_text(arr.shape)}; it must hold one map per row: "
            f"{count} x V with geom, or {count} x n1 [x n2 [x n3]] for a grid of that shape.")
    shape = tuple(int(v) for v in arr.shape[1:])
    if arr.ndim > 2 or geom is None:
        if geom is not None:
            given = np.asarray(geom) if not _is_sparse(geom) else None
            same = (given is not None and given.ndim == 1 and given.dtype.kind in "iuf"
                    and given.size == len(shape) and np.array_equal(given, shape))
            if not same:
                raise ValueError(
                    f"{name} of shape {_shape_text(arr.shape)} holds maps on a grid of "
                    f"{_shape_text(shape)}, its own shape; give geom=None (or those sizes), "
                    f"or {name} as {count} x V.")
        rows = arr.reshape(arr.shape[0], -1)
        return Maps(rows, shape, np.asarray(core_grid(shape), dtype=np.int64))
    return Maps(arr, shape, _c_order_sizes(geom))


def _map_layout(arr: np.ndarray):
    """A flat C-contiguous view of a map and how to undo it: a C-ordered
    array as it is, a Fortran-ordered one through its transpose (no copy),
    anything else copied."""
    if arr.flags.c_contiguous:
        return arr, False
    if arr.flags.f_contiguous:
        return arr.T, True
    return np.ascontiguousarray(arr), False


def tfce(
    t: ArrayLike,
    E: float,
    H: float,
    *,
    calc_neg: bool = True,
    faces: Optional[ArrayLike] = None,
    adjacency: Optional[Any] = None,
    connectivity: int = 26,
) -> np.ndarray:
    """Exact TFCE of one map (the ``vornmap`` module).

    Parameters
    ----------
    t : ndarray of float32 or float64
        The statistic map: a grid of its own shape, a line (a time course),
        a plane (time x frequency, say) or a volume, whose elements connect
        to their 2, 8 or 26 neighbours (every element within one step along
        each axis; fewer with `connectivity`); or, with `faces` or
        `adjacency`, the values of the V elements of a mesh or graph (any
        shape with V elements, read in C order, usually a vector). C or
        Fortran order: the grid is the array's shape either way.
    E, H : float
        Extent and height exponents (usual: 0.5 and 2 for volumes, 2/3 or 1
        and 2 for surfaces; see :func:`permtest` for time courses).
    calc_neg : bool, default True
        Also enhance the negative values (a second pass on the negated map,
        its scores written with a negative sign).
    faces : array_like of int, shape (F, 3), optional
        Triangles of a surface mesh as **0-based** vertex numbers (as in
        nibabel, MNE and every Python mesh library; the MATLAB modules take
        1-based ones). Two vertices are neighbours when they share a face.
    adjacency : scipy.sparse matrix, shape (V, V), optional
        Any graph, as a symmetric matrix: elements i and j are neighbours
        where entry (i, j) is nonzero (the diagonal is ignored). MNE's
        ``adjacency`` objects pass as they are.
    connectivity : {26, 18, 6}, default 26
        Which voxels of a volume touch: those sharing a face, an edge or a
        corner (26, as vornmap), a face or an edge (18), or a face (6, FSL
        randomise's and PALM's default for 3-D TFCE). On a plane 6 keeps
        the 4 neighbours along the axes, 18 and 26 all 8; on a line all
        three are its 2. A mesh or graph is connected by its edges and
        takes 26 only.

    Returns
    -------
    ndarray
        The TFCE map, of t's shape, type and memory order.

    Raises
    ------
    TypeError, ValueError
        For bad arguments, with the module's messages.
    MemoryError
        When the engine's scratch memory cannot be had.

    Examples
    --------
    >>> import numpy as np, vorn
    >>> vorn.tfce(np.float32([1, 3, 2, 3, 1]), 1, 1, faces=[[0, 1, 2], [2, 3, 4]])
    array([2.5, 9.5, 7. , 9.5, 2.5], dtype=float32)
    """
    arr = _float_array(t, MSG_FIRST_ARG)
    if arr.size > INT32_MAX:
        raise ValueError(MSG_TOO_LARGE)
    e = _number(E, USAGE_TFCE)
    h = _number(H, USAGE_TFCE)
    neg = _flag(calc_neg)
    if faces is not None and adjacency is not None:
        raise ValueError(MSG_BOTH_GEOMS)
    flat, transposed = _map_layout(arr)
    n = int(arr.size)
    conn = connectivity_of(connectivity, faces is None and adjacency is None)
    if faces is not None:
        geom = mesh_geometry(faces, n)
    elif adjacency is not None:
        geom = adjacency_geometry(adjacency, n)
    else:
        if not 1 <= arr.ndim <= 3:
            raise ValueError(MSG_VOLUME)
        geom = _vorn.grid(*core_grid(flat.shape), conn)
    out = _vorn.tfce(flat, e, h, neg, geom)
    return out.T if transposed else out


def tfce_stack(
    T: ArrayLike,
    E: float,
    H: float,
    geom: Any = None,
    *,
    calc_neg: bool = True,
    n_threads: Optional[int] = None,
    connectivity: int = 26,
) -> np.ndarray:
    """Exact TFCE of every map of a stack, one map per row (the ``vornstack``
    module).

    Parameters
    ----------
    T : ndarray of float32 or float64, shape (B, V) or (B, n1[, n2[, n3]])
        B maps on one geometry, observations first as NumPy lays them out:
        with `geom`, each row a map of V elements; without, each ``T[b]``
        a grid of its own shape (a line, a plane or a volume; (B, V)
        without geom is B time courses). C order is read in place, any
        other layout copied once.
    E, H : float
        Extent and height exponents.
    geom : sequence of 1 to 3 ints, array of shape (F, 3), or scipy.sparse matrix, optional
        The grid sizes of a row, in NumPy's order (``T[b]`` is
        ``v.ravel()`` of a volume ``v`` of that shape, its last axis
        fastest); or triangles of a mesh as 0-based vertex numbers; or a
        V x V symmetric sparse adjacency matrix of any graph.
    calc_neg : bool, default True
        Also enhance negative values.
    n_threads : int, optional
        Worker threads, held in [1, 256] and at most B; default: the cores
        available. Results are bit-identical for every count.
    connectivity : {26, 18, 6}, default 26
        A grid's neighbours, as in :func:`tfce`; a mesh or graph takes 26
        only.

    Returns
    -------
    ndarray, of T's shape and type, C order
        ``out[b]`` is ``vorn.tfce`` of ``T[b]`` on the geometry.
    """
    arr = _float_array(T, MSG_T_CLASS)
    e = _number(E, USAGE_STACK)
    h = _number(H, USAGE_STACK)
    neg = _flag(calc_neg)
    maps = maps_first(arr, geom, name="T", count="B")
    rows = maps.rows
    if rows.shape[0] > INT32_MAX or rows.shape[1] > INT32_MAX:
        raise ValueError("T must have at most 2147483647 maps and elements per map.")
    g = stack_geometry(maps.geom, int(rows.shape[1]), connectivity)
    _vorn.ring_rows(g, int(rows.shape[0]))
    workers = _threads(n_threads)
    # The core reads the maps as the columns of a V x B matrix, in either
    # order in place: C-ordered rows are those columns.
    columns = rows.T
    if not (columns.flags.c_contiguous or columns.flags.f_contiguous):
        columns = np.asfortranarray(columns)
    return _vorn.tfce_stack(columns, e, h, neg, g, workers).T.reshape(arr.shape)


def fit_rss(
    Y: ArrayLike, beta: ArrayLike, X: ArrayLike, *, n_threads: Optional[int] = None
) -> np.ndarray:
    """Residual sum of squares of a linear model for every row of Y (the
    ``vornfit`` module).

    ``ResSS[i] = sum_j (Y[i, j] - sum_k beta[i, k] * X[j, k]) ** 2``, in double
    precision, each row's operations in one fixed order (j ascending; k
    ascending, zero entries of X skipped), so the bits do not depend on the
    thread count.

    Parameters
    ----------
    Y : ndarray of float32, shape (M, N)
    beta : ndarray of float32, shape (M, P)
    X : ndarray of float64, shape (N, P)
        Fortran-ordered arrays are read in place, others copied once.
    n_threads : int, optional
        Worker threads over blocks of 4096 rows; default: the cores
        available.

    Returns
    -------
    ndarray of float64, shape (M,)
    """
    if not (isinstance(Y, np.ndarray) and Y.dtype == np.float32 and
            isinstance(beta, np.ndarray) and beta.dtype == np.float32):
        raise TypeError(MSG_SINGLE)
    if _is_sparse(X):
        raise TypeError(MSG_SPARSE)
    if not isinstance(X, np.ndarray) or X.dtype != np.float64:
        raise TypeError(MSG_DOUBLE)
    if Y.ndim != 2 or beta.ndim != 2 or X.ndim != 2:
        raise ValueError(MSG_MATRICES)
    if beta.shape[0] != Y.shape[0]:
        raise ValueError(MSG_BETA_ROWS)
    if X.shape[0] != Y.shape[1]:
        raise ValueError(MSG_X_ROWS)
    if X.shape[1] != beta.shape[1]:
        raise ValueError(MSG_X_COLS)
    workers = _threads(n_threads)
    f = np.asfortranarray
    return _vorn.fit_rss(_native(f(Y)), _native(f(beta)), _native(f(X)), workers)


def _native(a: np.ndarray) -> np.ndarray:
    if a.dtype.isnative and a.flags.aligned:
        return a
    return np.asfortranarray(a.astype(a.dtype.newbyteorder("=")))
