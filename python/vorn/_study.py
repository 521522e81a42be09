"""A whole permutation study in one call, and the merge of its chunks (the
``vornperm`` and ``vornperm_merge`` modules).

The result's fields, their types and shapes, and which of them a chunk
carries, come from the study core's table (``_vorn.result_fields()``); each
option's check and message from its table of options
(``_vorn.option_messages()``): this module reads the arguments into the
core's layout and hands the options over as they are."""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, fields
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt
from numpy.typing import NDArray

from . import _api, _vorn

SCHEMES = {"flip": 0, "perm": 1, "both": 2}
SCHEME_NAMES = {v: k for k, v in SCHEMES.items()}

MSG_Y = ("Y must be a real single or double array, one map per row: N x V, or N x n1 [x n2 "
         "[x n3]] for a grid.")
MSG_X = "X must be a real double N x P matrix, one row per map of Y."
MSG_C = ("C must be a real double K x P matrix, one contrast per row, with as many columns as "
         "X.")
MSG_TOO_LARGE = "Y, X and C must have at most 2147483647 rows and columns."
MSG_GEOM = (
    "geom must be grid sizes [nx ny nz], an F x 3 face list or a V x V sparse adjacency matrix."
)
MSG_ADJ_SHAPE = ("The adjacency matrix must be V x V, V being the number of elements of each "
                 "map of Y.")
MSG_GRID_SIZES = "geom's grid sizes must be whole numbers from 0 to 2147483647."
MSG_PARTS = "parts must be a list of chunk results."

# Each option's messages, as the study core words them for every host, but
# for the one phrase that names MATLAB's layout: there a map of Y is a column,
# here (observations first) it is a row, so Python says "map of Y".
_OPTION_MESSAGES = {name: tuple(text.replace("column of Y", "map of Y") for text in texts)
                    for name, texts in _vorn.option_messages().items()}
MSG_N_PERM = _OPTION_MESSAGES["n_perm"][0]
MSG_SCHEME = _OPTION_MESSAGES["scheme"][0]
MSG_TAIL = _OPTION_MESSAGES["tail"][0]
MSG_E = _OPTION_MESSAGES["E"][0]
MSG_H = _OPTION_MESSAGES["H"][0]
MSG_MASK = ("mask must be a logical array of V elements, or of the grid's shape, V being the "
            "number of elements of each map of Y.")
MSG_SEED = _OPTION_MESSAGES["seed"][0]
MSG_PERMS = _OPTION_MESSAGES["perms"][0]
MSG_PERMS_ORDER = _OPTION_MESSAGES["perms"][1]
MSG_THREADS = _OPTION_MESSAGES["n_threads"][0]
MSG_PROGRESS = _OPTION_MESSAGES["progress"][0]
MSG_BLOCKS = _OPTION_MESSAGES["blocks"][0]
MSG_WHOLE_BLOCK = _OPTION_MESSAGES["whole_block"][0]
MSG_VG = _OPTION_MESSAGES["vg"][0]
MSG_FTESTS = _OPTION_MESSAGES["ftests"][0]
MSG_ACCEL = _OPTION_MESSAGES["accel"][0]
MSG_SAVE_REARRANGEMENTS = _OPTION_MESSAGES["save_rearrangements"][0]
MSG_CORRECT_CONTRASTS = _OPTION_MESSAGES["correct_contrasts"][0]
MSG_CLUSTER_THRESHOLD = _OPTION_MESSAGES["cluster_threshold"][0]
MSG_CONNECTIVITY, MSG_CONNECTIVITY_MESH = _OPTION_MESSAGES["connectivity"]

# The table of a result's fields: (name, class, shape, chunk, when), the
# shape named by its sizes ('V', 'K', 'J', 'rows', 'fit' for a tail's fit,
# 'N_saved' and 'rows_saved' for the rearrangements kept; 2 for a pair; ()
# a scalar), when the setting without which the field has no columns (''
# for none).
RESULT_FIELDS: Tuple[Tuple[str, str, Tuple[Any, ...], bool, str], ...] = _vorn.result_fields()
# The field names, in order.
FIELDS = tuple(row[0] for row in RESULT_FIELDS)
# The arrays of a result, as the core gives them.
ARRAYS = tuple(row[0] for row in RESULT_FIELDS if row[2] and row[2] != (2,))
# The arrays a merge reads from each chunk (the rest it computes or takes
# from the first), which a chunk file holds.
CHUNK_ARRAYS = tuple(row[0] for row in RESULT_FIELDS if row[3] and row[0] in ARRAYS)
# Each array's element type in the core (a mask's logical as uint8) and its
# sizes by name.
DTYPES = {row[0]: np.dtype({"single": np.float32, "double": np.float64,
                            "logical": np.uint8}[row[1]])
          for row in RESULT_FIELDS if row[0] in ARRAYS}
SHAPES = {row[0]: row[2] for row in RESULT_FIELDS if row[0] in ARRAYS}
WHEN = {row[0]: row[4] for row in RESULT_FIELDS if row[0] in ARRAYS}


# The rows of a tail's fit: threshold, shape, scale, exceedances, A^2, its p.
TAIL_FIT_ROWS = ("threshold", "shape", "scale", "exceedances", "ad", "ad_p")
# Arrays whose two axes NumPy's order swaps, so that the tests (a tail's
# fits) or the rearrangements come first, as the null rows do.
SWAPPED = tuple(name for name, shape in SHAPES.items()
                if shape in (("fit", "K"), ("fit", "J"), ("N_saved", "rows_saved")))


def from_core(name: str, value: np.ndarray, shape: Tuple[int, ...]) -> np.ndarray:
    """A result array as the core makes it (V x K, elements first, the
    MATLAB side's layout) in NumPy's order for maps of the given shape:
    (K,) + shape, each contrast's map a C-ordered view; a mask of the
    shape; a tail's fits (K, 6) and the rearrangements (rows, N); the null
    rows (rows x K) as they are."""
    if name in SWAPPED:
        return value.T
    if SHAPES[name][:1] != ("V",):
        return value
    if value.ndim == 1:
        return value.reshape(shape)
    return value.T.reshape((value.shape[1],) + tuple(shape))


def to_core(name: str, value: np.ndarray) -> np.ndarray:
    """The inverse of from_core: the core's V x K (a view when the array is
    from_core's)."""
    if name in SWAPPED:
        return value.T
    if SHAPES[name][:1] != ("V",):
        return value
    if len(SHAPES[name]) == 1:
        return value.reshape(-1)
    return value.reshape(value.shape[0], math.prod(value.shape[1:])).T


def array_shapes(V: int, K: int, J: int, rows: int, N_saved: int = 0, *,
                 correct_contrasts: bool = False, clusters: bool = False
                 ) -> Dict[str, Tuple[int, ...]]:
    """The shape of every array field for a study of these sizes and
    settings in the core's layout (N_saved the rows of Y when the
    rearrangements are kept, else 0; a field that a setting off leaves out
    has no columns)."""
    size = {"V": V, "K": K, "J": J, "rows": rows, "fit": len(TAIL_FIT_ROWS), "one": 1,
            "N_saved": N_saved, "rows_saved": rows if N_saved else 0}
    on = {"": True, "correct_contrasts": bool(correct_contrasts), "clusters": bool(clusters),
          "clusters_across": bool(clusters and correct_contrasts)}
    return {name: tuple(size[s] if (i == 0 or on[WHEN[name]]) else 0
                        for i, s in enumerate(shape))
            for name, shape in SHAPES.items()}


@dataclass(frozen=True)
class Cluster:
    """One observed cluster of a study with cluster inference (a row of
    PermResult.clusters, made by the study core)."""

    test: int  # 0-based: the contrasts 0..K-1, then the F-tests K..K+J-1
    cluster: int  # its number in cluster_labels (1 the largest)
    size: int  # elements
    mass: float  # the sum of the statistic over it, oriented by the tail
    peak: int  # its peak element: a flat index into one map (np.unravel_index)
    peak_value: float  # the statistic there
    p_clustere: float  # the FWE p of its extent
    p_clusterm: float  # ... and of its mass
    p_cfwe_clustere: Optional[float]  # across every test (correct_contrasts), or None
    p_cfwe_clusterm: Optional[float]


@dataclass(repr=False, eq=False)
class PermResult:
    """The result of :func:`permtest` or :func:`merge`, with vornperm's
    fields as attributes.

    Attributes
    ----------
    Maps come in the layout of Y, observations first: ``res.t[k]`` is
    contrast k's map, of the shape of one map of Y (``(V,)``, or the
    grid's shape), ``res.t`` of shape ``(K, V)`` or ``(K, n1, n2, n3)``
    (written ``(K, ...)`` below). The null distributions keep one row per
    rearrangement, ``(rows, K)``, as Y keeps one row per observation.

    t, tfce : ndarray of float32, shape (K, ...)
        The observed t statistic and its TFCE, one map per contrast; 0
        outside the mask.
    p_fwe : ndarray of float64, shape (K, ...)
        TFCE corrected by the null distribution of each rearrangement's
        maximum over the map.
    p_unc : ndarray of float64, shape (K, ...)
        TFCE, uncorrected.
    p_fwe_t : ndarray of float64, shape (K, ...)
        The t statistic corrected by its own maximum.
    null_tfce, null_t : ndarray of float64, shape (rows, K)
        The oriented maximum of each rearrangement (row 0 the first of
        `perms`; the observed data when that is rearrangement 1).
    counts : ndarray of float64, shape (K, ...)
        Rearrangements at least as extreme as the observed, per element.
    f, f_tfce : ndarray of float32, shape (J, ...)
        The F statistic of each F-test (one map per row of `ftests`) and
        its TFCE; J = 0 without F-tests. F-tests are one-sided whatever
        `tail`: larger is more extreme.
    f_p_fwe, f_p_unc, f_p_fwe_f : ndarray of float64, shape (J, ...)
        The F-tests' TFCE corrected and uncorrected, and F corrected by its
        own maximum.
    null_f_tfce, null_f : ndarray of float64, shape (rows, J)
        Each rearrangement's maximum of the F-tests' TFCE and of F.
    f_counts : ndarray of float64, shape (J, ...)
        Rearrangements at least as large as the observed F-test TFCE.
    p_unc_t : ndarray of float64, shape (K, ...)
        The t statistic's own uncorrected permutation p-value (its count
        over the rearrangements).
    counts_t : ndarray of float64, shape (K, ...)
        Rearrangements whose t is at least as extreme as the observed.
    p_fdr, p_fdr_t : ndarray of float64, shape (K, ...)
        Benjamini-Hochberg adjusted p-values of `p_unc` (TFCE) and of
        `p_unc_t` over the elements of the mask (1 outside): an element is
        significant at false discovery rate q where it is at most q.
    f_p_unc_f, f_counts_f, f_p_fdr, f_p_fdr_f : ndarray of float64, shape (J, ...)
        The same for the F-tests (F's own uncorrected p and its counts, and
        the FDR of the F-tests' TFCE and of F).
    p_cfwe, p_cfwe_t : ndarray of float64, shape (K, ...), or (0, ...)
        With ``correct_contrasts=True``, TFCE and t corrected over every
        test of the call together (the contrasts and F-tests); empty
        otherwise.
    f_p_cfwe, f_p_cfwe_f : ndarray of float64, shape (J, ...), or (0, ...)
        The same for the F-tests' TFCE and F.
    n_perm : int
        Rearrangements of the whole study (the distinct count when
        exhaustive).
    perms : tuple of int
        ``(first, last)``, the rearrangements this result holds (1-based).
    exhaustive : bool
    scheme : str
        ``'flip'``, ``'perm'`` or ``'both'``.
    seed : int
    E, H : float
    tail : int
    n_vg : int
        Variance groups. With more than one, `t` holds Aspin-Welch's v and
        `f` the G statistic (Winkler et al. 2014) instead of t and F.
    correct_contrasts : bool
        Whether the ``p_cfwe`` fields were made.
    cluster_threshold, f_cluster_threshold : ndarray of float64, shape (1, K), (1, J)
        With ``cluster_threshold`` given, each test's cluster-forming
        threshold of the statistic oriented by the tail (|t|, t or -t; F);
        the cluster fields are empty without it.
    cluster_labels, f_cluster_labels : ndarray of float64, shape (K, ...), (J, ...)
        Each element's observed cluster (1 the largest, by extent), 0
        outside every cluster; two-sided, the signs' clusters apart.
    null_clustere, null_clusterm, null_f_clustere, null_f_clusterm : ndarray, shape (rows, K or J)
        Each rearrangement's largest cluster extent (elements) and mass
        (the sum of the oriented statistic over a cluster).
    p_clustere, p_clusterm, f_p_clustere, f_p_clusterm : ndarray of float64
        The FWE p of each element's cluster's extent and mass (1 outside).
    p_cfwe_clustere, p_cfwe_clusterm, f_p_cfwe_clustere, f_p_cfwe_clusterm : ndarray
        The same across every test (with ``correct_contrasts``).
    clusters : list of Cluster
        The observed clusters, test by test, largest first.
    cluster_inference : bool
        Whether the cluster fields were made.
    connectivity : int
        A grid's connectivity (6, 18 or 26); 0 on a mesh or graph.
    mask : ndarray of bool, of one map's shape
    digest : str
        32 hex digits identifying the data, design, settings and seed; the
        chunks of one study share it.
    p_fwe_gpd, p_fwe_t_gpd : ndarray of bool, shape (K, ...)
    f_p_fwe_gpd, f_p_fwe_f_gpd : ndarray of bool, shape (J, ...)
        Where p_fwe, p_fwe_t, f_p_fwe and f_p_fwe_f came from the tail's
        generalised Pareto fit instead of the count (``accel='tail'``; all
        False otherwise).
    p_fwe_gpdfit, p_fwe_t_gpdfit : ndarray of float64, shape (K, 6)
    f_p_fwe_gpdfit, f_p_fwe_f_gpdfit : ndarray of float64, shape (J, 6)
        Each test's fit of its null's tail, one row per test, the columns
        `TAIL_FIT_ROWS`: the threshold u, the shape and scale of the
        exceedances over u, how many maxima lie above u, the
        Anderson-Darling statistic of the fit and its p; all 0
        (exceedances 0) when no fit was made or accepted.
    accel : str
        ``'none'`` or ``'tail'``.
    save_rearrangements : bool
    rearrangements : ndarray of float64, shape (rows, N) or (0, 0)
        With ``save_rearrangements``: row k is the result's k-th
        rearrangement (k = 0 the first of `perms`), entry i the 1-based
        source row that position i
        takes, negative where that row's sign is flipped.
    """

    # The fields in the core's order (checked against its table below). The
    # p-values are None in the chunks `vorn merge` reads back, which hold
    # what a merge needs only.
    t: np.ndarray
    tfce: np.ndarray
    p_fwe: Optional[np.ndarray]
    p_unc: Optional[np.ndarray]
    p_fwe_t: Optional[np.ndarray]
    null_tfce: np.ndarray
    null_t: np.ndarray
    counts: np.ndarray
    f: np.ndarray
    f_tfce: np.ndarray
    f_p_fwe: Optional[np.ndarray]
    f_p_unc: Optional[np.ndarray]
    f_p_fwe_f: Optional[np.ndarray]
    null_f_tfce: np.ndarray
    null_f: np.ndarray
    f_counts: np.ndarray
    p_unc_t: Optional[np.ndarray]
    counts_t: np.ndarray
    p_fdr: Optional[np.ndarray]
    p_fdr_t: Optional[np.ndarray]
    f_p_unc_f: Optional[np.ndarray]
    f_counts_f: np.ndarray
    f_p_fdr: Optional[np.ndarray]
    f_p_fdr_f: Optional[np.ndarray]
    p_cfwe: Optional[np.ndarray]
    p_cfwe_t: Optional[np.ndarray]
    f_p_cfwe: Optional[np.ndarray]
    f_p_cfwe_f: Optional[np.ndarray]
    cluster_threshold: np.ndarray
    cluster_labels: np.ndarray
    null_clustere: np.ndarray
    null_clusterm: np.ndarray
    p_clustere: Optional[np.ndarray]
    p_clusterm: Optional[np.ndarray]
    p_cfwe_clustere: Optional[np.ndarray]
    p_cfwe_clusterm: Optional[np.ndarray]
    f_cluster_threshold: np.ndarray
    f_cluster_labels: np.ndarray
    null_f_clustere: np.ndarray
    null_f_clusterm: np.ndarray
    f_p_clustere: Optional[np.ndarray]
    f_p_clusterm: Optional[np.ndarray]
    f_p_cfwe_clustere: Optional[np.ndarray]
    f_p_cfwe_clusterm: Optional[np.ndarray]
    clusters: Optional[List[Cluster]]
    n_perm: int
    perms: Tuple[int, int]
    exhaustive: bool
    scheme: str
    seed: int
    E: float
    H: float
    tail: int
    n_vg: int
    correct_contrasts: bool
    cluster_inference: bool
    connectivity: int
    mask: np.ndarray
    digest: str
    p_fwe_gpd: Optional[np.ndarray]
    p_fwe_t_gpd: Optional[np.ndarray]
    f_p_fwe_gpd: Optional[np.ndarray]
    f_p_fwe_f_gpd: Optional[np.ndarray]
    p_fwe_gpdfit: Optional[np.ndarray]
    p_fwe_t_gpdfit: Optional[np.ndarray]
    f_p_fwe_gpdfit: Optional[np.ndarray]
    f_p_fwe_f_gpdfit: Optional[np.ndarray]
    accel: str
    save_rearrangements: bool
    rearrangements: np.ndarray

    def __repr__(self) -> str:
        V, K, J = self.mask.size, self.t.shape[0], self.f.shape[0]
        first, last = self.perms
        tests = f", J={J}" if J else ""
        return (
            f"PermResult(V={V}, K={K}{tests}, n_perm={self.n_perm}, perms=({first}, {last}), "
            f"scheme={self.scheme!r}, exhaustive={self.exhaustive}, seed={self.seed})"
        )

    def as_dict(self) -> dict:
        """The fields as a dict (arrays not copied)."""
        return {f.name: getattr(self, f.name) for f in fields(self)}

    @property
    def is_chunk(self) -> bool:
        """Whether this result holds only part of 1..n_perm."""
        return tuple(self.perms) != (1, self.n_perm)


if tuple(f.name for f in fields(PermResult)) != FIELDS:
    raise ImportError("vorn: PermResult's fields are not the study core's "
                      f"({', '.join(FIELDS)}); the package and its _vorn do not belong together")


def _matrix(value: Any, message: str, dtypes: Sequence[Any]) -> np.ndarray:
    if _api._is_sparse(value):
        raise TypeError(message)
    arr = value if isinstance(value, np.ndarray) else None
    if arr is None:
        try:
            arr = np.asarray(value, dtype=np.float64)
        except Exception:  # noqa: BLE001
            raise TypeError(message) from None
    if arr.dtype.kind in "iu" and tuple(dtypes) == (np.float64,):
        # A design or contrasts of whole numbers, as plain text often gives.
        arr = arr.astype(np.float64)
    if arr.dtype.newbyteorder("=") not in dtypes:
        # Either byte order of the types taken (as tfce takes them), made
        # native below.
        raise TypeError(message)
    if arr.ndim == 1:
        arr = arr.reshape(-1, 1)
    if arr.ndim != 2:
        raise ValueError(message)
    if not arr.dtype.isnative or not arr.flags.aligned:
        arr = arr.astype(arr.dtype.newbyteorder("="))
    return np.asfortranarray(arr)


def _geometry(geom: Any, V: int) -> Callable[[], Any]:
    """geom in the core's terms (grid sizes the first axis fastest, a face
    list or a sparse adjacency matrix; _api.maps_first's), checked, and
    what makes the Geometry tfce makes of it, which the study core takes as
    built. A grid and a graph are made
    here; a face list's vertex numbers are read when it is made, after the
    options are checked, where the core read them before."""
    if _api._is_sparse(geom):
        if geom.ndim != 2 or geom.shape != (V, V):
            raise ValueError(sized(MSG_ADJ_SHAPE, "it is " + _api._shape_text(geom.shape),
                                   f"each map of Y has {count(V, 'element')}"))
        graph = _study_mesh(_api.graph_geometry(geom, V))
        return lambda: graph
    try:
        arr = np.asarray(geom)
    except Exception:  # noqa: BLE001
        raise ValueError(MSG_GEOM) from None
    if arr.dtype.kind not in "iuf":
        raise ValueError(MSG_GEOM)
    if arr.ndim == 1 and arr.shape[0] == 3:
        sizes = []
        for v in arr.tolist():
            if not (math.isfinite(v) and 0 <= v < 2**31 and v == math.floor(v)):
                raise ValueError(MSG_GRID_SIZES)
            sizes.append(int(v))
        if sizes[0] * sizes[1] * sizes[2] != V:
            raise ValueError(_api.msg_product(sizes, V))
        grid = _vorn.grid(*sizes)
        return lambda: grid
    faces = _api.face_numbers(arr) if arr.ndim == 2 and arr.shape[1] == 3 else None
    if faces is None:
        raise ValueError(MSG_GEOM)
    return lambda: _study_mesh(_vorn.mesh_from_faces(faces, V))


def _study_mesh(geometry: Any) -> Any:
    """A mesh Geometry with its rows ordered around their vertices: a study
    runs thousands of maps on its mesh, and the core orders the rows of the
    meshes it builds itself always."""
    _vorn.ring_rows(geometry, _api.INT32_MAX)
    return geometry


def _data(Y: npt.ArrayLike, X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike],
          geom: Any) -> Tuple[np.ndarray, np.ndarray, np.ndarray, _api.Maps]:
    """Y, X and C in the core's types and layout (Y V x N, a view of Y's
    rows when they are C-ordered; X None: one constant column; C None:
    [[1]]), their sizes checked, and Y's layout (_api.maps_first's)."""
    maps = _api.maps_first(_api._float_array(Y, MSG_Y), geom, name="Y", count="N")
    y = np.asfortranarray(maps.rows.T)
    x, c = _design(X, C, y.shape[1], y.shape[0], transposable=np.ndim(Y) == 2)
    return y, x, c, maps


def _masked_data(Y: np.ndarray, X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike],
                 geom: Any, V: int) -> Tuple[np.ndarray, np.ndarray, np.ndarray, _api.Maps]:
    """_data's for a Y of the mask's elements only, in the core's layout
    (M x N, Fortran order), of maps of V elements on geom: Y as it is."""
    if not isinstance(Y, np.ndarray) or Y.ndim != 2 or not Y.flags.f_contiguous or \
            Y.dtype not in (np.float32, np.float64):
        raise TypeError(MSG_Y)
    # the maps' layout, from a stand-in of their size that holds no memory
    maps = _api.maps_first(np.broadcast_to(np.zeros((), Y.dtype), (Y.shape[1], V)), geom,
                           name="Y", count="N")
    x, c = _design(X, C, Y.shape[1], V, transposable=True)
    return Y, x, c, maps


def _design(X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike], N: int, V: int, *,
            transposable: bool) -> Tuple[np.ndarray, np.ndarray]:
    """X and C in the core's types and layout for N maps of V elements,
    their sizes checked (transposable: a Y of two axes, which a refusal
    may tell to transpose)."""
    x = np.ones((N, 1)) if X is None else _matrix(X, MSG_X, (np.float64,))
    c = np.ones((1, 1)) if C is None else _matrix(C, MSG_C, (np.float64,))
    if C is not None and np.ndim(C) == 1:
        c = np.asfortranarray(c.reshape(1, -1))
    if x.shape[0] != N:
        sizes = [f"Y has {count(N, 'map')}", f"X has {count(x.shape[0], 'row')}"]
        if x.shape[0] == V and transposable:
            sizes.append("as many as each map of Y has elements (Y must be N x V, one map "
                         "per row: transpose it)")
        raise ValueError(sized(MSG_X, *sizes))
    if c.shape[1] != x.shape[1]:
        raise ValueError(sized(MSG_C, f"X has {count(x.shape[1], 'column')}",
                               f"C has {count(c.shape[1], 'column')}"))
    if max(V, N, x.shape[1], c.shape[0]) > _api.INT32_MAX:
        raise ValueError(MSG_TOO_LARGE)
    return x, np.asfortranarray(c)


def count(n: int, noun: str) -> str:
    """n and its noun, plural but for 1: '1 row', '3 rows'."""
    return f"{n} {noun}{'' if n == 1 else 's'}"


def sized(rule: str, *sizes: str) -> str:
    """A refusal of sizes that disagree: the rule, then the sizes it
    compared ("..., one row per map of Y: Y has 16 maps, X has 20 rows.")."""
    return f"{rule[:-1] if rule.endswith('.') else rule}: {', '.join(sizes)}."


def _it_is(shape: Tuple[int, ...]) -> str:
    """An array's shape in a refusal: 'it has 7 elements', 'it is 3 x 3'."""
    if len(shape) == 1:
        return f"it has {count(shape[0], 'element')}"
    return "it is " + _api._shape_text(shape)


def _mask_layout(mask: npt.ArrayLike, V: int, shape: Tuple[int, ...]) -> np.ndarray:
    """A mask (V elements, or a map's shape) as V uint8 in C order."""
    ma = np.asarray(mask)
    if ma.dtype.kind not in "biu":
        raise ValueError(MSG_MASK)
    if ma.size != V or (ma.shape != tuple(shape) and max(ma.shape, default=0) != ma.size):
        raise ValueError(sized(MSG_MASK, _it_is(ma.shape),
                               f"each map of Y has {count(V, 'element')}"
                               + (f" ({_api._shape_text(shape)})" if len(shape) > 1 else "")))
    return np.ascontiguousarray(ma.reshape(-1) != 0, dtype=np.uint8)


def _mask(mask: npt.ArrayLike, y: np.ndarray, shape: Tuple[int, ...]) -> np.ndarray:
    """A mask (V elements, or a map's shape) as V uint8 in C order, without
    the elements whose values are not all finite (which is said)."""
    m, dropped = finite_mask(y, _mask_layout(mask, y.shape[0], shape))
    if dropped:
        # Pointed at the caller of permtest or settings.
        warnings.warn(msg_not_finite(dropped), RuntimeWarning, stacklevel=5)
    return m


def _blocks(blocks: npt.ArrayLike, N: int) -> np.ndarray:
    """Blocks as N x L int32, Fortran order."""
    b = _whole_array(blocks, MSG_BLOCKS)
    if b.ndim == 1:
        b = b.reshape(-1, 1)
    if b.ndim != 2 or b.shape[1] == 0:
        raise ValueError(MSG_BLOCKS)
    if b.shape[0] != N:
        raise ValueError(sized(MSG_BLOCKS, f"it has {count(b.shape[0], 'row')}",
                               f"Y has {count(N, 'map')}"))
    return np.asfortranarray(b)


def _groups(vg: Any, N: int) -> Any:
    """Variance-group labels as N int32 group numbers (only which rows share
    a label matters, to the core too); a word is the core's to read."""
    if isinstance(vg, str):
        return vg
    try:
        labels = np.asarray(vg)
    except Exception:  # noqa: BLE001
        raise ValueError(MSG_VG) from None
    if labels.size != N or max(labels.shape, default=0) != N:
        raise ValueError(sized(MSG_VG, _it_is(labels.shape),
                               f"Y has {count(N, 'map')}"))
    try:
        _, inverse = np.unique(labels.reshape(-1), return_inverse=True)
    except TypeError:
        raise ValueError(MSG_VG) from None
    return np.ascontiguousarray(inverse.reshape(-1), dtype=np.int32)


def _ftests(ftests: npt.ArrayLike, K: int) -> Optional[np.ndarray]:
    """F-tests as J x K float64 of 0 and 1, Fortran order (None for none)."""
    try:
        fa = np.asarray(ftests)
    except Exception:  # noqa: BLE001
        raise ValueError(MSG_FTESTS) from None
    if fa.dtype.kind not in "biuf" or fa.ndim not in (1, 2):
        raise ValueError(MSG_FTESTS)
    fa = np.atleast_2d(fa).astype(np.float64)
    if fa.shape[1] != K:
        raise ValueError(sized(MSG_FTESTS, f"it has {count(fa.shape[1], 'column')}",
                               f"C has {count(K, 'row')}"))
    if not np.all((fa == 0) | (fa == 1)):
        raise ValueError(MSG_FTESTS)
    return np.asfortranarray(fa) if fa.shape[0] > 0 else None


def _core_options(options: Dict[str, Any], y: np.ndarray, K: int, shape: Tuple[int, ...],
                  masked: bool = False) -> Dict[str, Any]:
    """The options as the core takes them: the arrays in its types and
    layout, every other value as given (the core checks it); masked, for a
    Y of the mask's elements only (whose mask is taken as it is)."""
    out = dict(options)
    N = y.shape[1]
    read_mask: Callable[[Any], Any] = (lambda v: _mask_layout(v, math.prod(shape), shape)) \
        if masked else (lambda v: _mask(v, y, shape))
    readers: Dict[str, Callable[[Any], Any]] = {
        "mask": read_mask, "blocks": lambda v: _blocks(v, N),
        "vg": lambda v: _groups(v, N), "ftests": lambda v: _ftests(v, K)}
    for name, read in readers.items():
        if out.get(name) is not None:
            out[name] = read(out[name])
    return out


def _core_call(core: Callable[..., Dict[str, Any]], Y: npt.ArrayLike,
               X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike], geom: Any,
               options: Dict[str, Any]) -> Tuple[Dict[str, Any], Tuple[int, ...]]:
    """core (_vorn.permtest, digest or plan_settings) on the arguments read,
    and the shape of one map of Y; the core makes the geometry (calls what
    _geometry gives) once it has checked the options."""
    y, x, c, maps = _data(Y, X, C, geom)
    g = _geometry(maps.geom, y.shape[0])
    return core(y, x, c, g, **_core_options(options, y, c.shape[0], maps.shape)), maps.shape


Progress = Union[bool, Callable[[int, int, float], Any], None]


@dataclass
class PlannedStudy:
    """A study planned once by the core (plan_study): the plan, which holds
    the study's arguments, and the shape of one map. run_planned,
    planned_settings and planned_digest take it without planning again."""

    plan: Any  # the core's
    shape: Tuple[int, ...]


def plan_study(Y: npt.ArrayLike, X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike],
               geom: Any = None, *, masked: bool = False, **options: Any) -> PlannedStudy:
    """The core's plan of permtest(Y, X, C, geom, **options), made once.

    masked=True: Y is in the core's layout (M x N, Fortran order) and holds
    the mask's elements only, row i the i-th element of ``options['mask']``
    (of one map's V elements) in ascending order, its values finite
    (finite_rows); it is not copied, and the results are those of the
    whole Y with zeros outside the mask, bit for bit, the digest too."""
    if masked:
        if options.get("mask") is None:
            raise TypeError("plan_study: a Y of the mask's elements only needs its mask")
        V = int(np.asarray(options["mask"]).size)
        y, x, c, maps = _masked_data(np.asarray(Y), X, C, geom, V)
        opts = dict(_core_options(options, y, c.shape[0], maps.shape, masked=True), elements=V)
    else:
        y, x, c, maps = _data(Y, X, C, geom)
        opts = _core_options(options, y, c.shape[0], maps.shape)
    return PlannedStudy(_vorn.plan(y, x, c, _geometry(maps.geom, math.prod(maps.shape)), **opts),
                        maps.shape)


def run_planned(p: PlannedStudy, *, perms: Optional[Sequence[int]] = None,
                progress: Progress = False) -> PermResult:
    """permtest's result of a planned study, or of the chunk perms of it."""
    return _result(_vorn.permtest(p.plan, perms=perms, progress=progress), p.shape)


def planned_settings(p: PlannedStudy) -> Dict[str, Any]:
    """plan()'s fields of a planned study."""
    return _vorn.plan_settings(p.plan)


def planned_digest(p: PlannedStudy) -> str:
    """The digest of a planned study (a pass over its Y)."""
    return str(_vorn.digest(p.plan)["digest"])


def permtest(Y: npt.ArrayLike, X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike],
             geom: Any = None, *, n_perm: int = 5000, scheme: Optional[str] = None,
             E: Optional[float] = None, H: Optional[float] = None, tail: int = 0,
             mask: Optional[npt.ArrayLike] = None, seed: int = 0,
             perms: Optional[Sequence[int]] = None, n_threads: Optional[int] = None,
             progress: Progress = False, blocks: Optional[npt.ArrayLike] = None,
             whole_block: bool = False, vg: Union[str, npt.ArrayLike, None] = None,
             ftests: Optional[npt.ArrayLike] = None, accel: str = "none",
             save_rearrangements: bool = False, correct_contrasts: bool = False,
             cluster_threshold: Union[float, str, None] = None,
             connectivity: int = 26) -> PermResult:
    """A whole permutation study: GLM t statistics, their TFCE and family-wise
    corrected p-values, in one call (the ``vornperm`` module).

    Parameters
    ----------
    Y : ndarray of float32 or float64, shape (N, V) or (N, n1[, n2[, n3]])
        One map per subject (or observation), observations first as NumPy
        lays them out: with `geom`, each row a map of V elements; without,
        each ``Y[j]`` a grid of its own shape, a line (a time course), a
        plane (time x frequency) or a volume; (N, V) without geom is N time
        courses. C-ordered rows are read in place.
    X : array_like of float, shape (N, P), or None
        The design (None: one constant column, a one-sample test).
    C : array_like of float, shape (K, P), or None
        One t-contrast per row (None: ``[[1]]``).
    geom : sequence of 1 to 3 ints, array of shape (F, 3), scipy.sparse matrix, or None
        Grid sizes in NumPy's order (``Y[j]`` is ``v.ravel()`` of a map
        ``v`` of that shape), an F x 3 face list of **0-based** vertex
        numbers, or a V x V symmetric sparse adjacency matrix of any graph
        (channels x times from ``mne.stats.combine_adjacency``, say). None:
        the grid is the shape of ``Y[j]``. A grid's elements connect to
        every element within one step along each axis (2 neighbours on a
        line, 8 on a plane, 26 in a volume).
    n_perm : int, default 5000
        Rearrangements, the unpermuted data (always number 1) included;
        when the scheme allows no more distinct ones, all are used and
        ``exhaustive`` is True.
    scheme : {'flip', 'perm', 'both'}
        Sign flips (symmetric errors), permutations (exchangeable
        errors), or both. Default 'flip' when X is one constant column,
        else 'perm'. Each contrast c splits the model into the effect
        tested and the nuisance, the part of the model c does not test
        (``X @ null(c)`` for a full-rank X; Winkler et al. 2014,
        Appendix A), whose residuals Freedman-Lane rearranges; so
        designs with the same column space and contrasts of the same
        estimable function give the same p-values.
    E, H : float
        TFCE exponents; defaults 0.5, 2 on a grid, 1, 2 on a mesh or graph.
        Time courses and time x frequency maps, as grids, take the grid's
        0.5 and 2, the values MNE-Python uses for every map (and
        :mod:`vorn.mne` with it); give E=0.5, H=2 for channels x times on
        the graph of ``mne.stats.combine_adjacency`` too, a graph's
        default being a surface's. Mensen and Khatami (2013) use E = 2/3,
        H = 2 for EEG channels x times.
    tail : {0, 1, -1}, default 0
        0 two-sided on |TFCE|, both signs enhanced; 1 or -1 one-sided.
    mask : array_like of bool, V elements or one map's shape
        Default: the elements whose N values are all finite and not all
        zero.
    seed : int, default 0
        From 0 to 2^64 - 1 (above 2^53 an int, not a float); rearrangement
        k is a function of (seed, k) alone.
    perms : (first, last)
        Compute only that chunk of 1..n_perm; chunks combine with
        :func:`merge`.
    n_threads : int
        Workers; default: the cores, at most 256. No effect on results.
    progress : bool or callable(done, total, elapsed_s), default False
        True prints vornperm's progress line on standard error now and
        then on long calls; a callable is called instead, from the
        calling thread.
    blocks : array_like of whole numbers, shape (N,) or (N, L)
        Exchangeability blocks (Winkler et al. 2015): rows that only
        move among each other. One column: block labels, the rows
        shuffled (and flipped) within each block, or with
        ``whole_block=True`` the blocks (of equal size) moved and flipped
        as wholes. More columns: a tree, highest level first; a positive
        number lets the sub-blocks under it move as wholes, a negative
        one keeps them in place and rearranges inside them. All
        rearrangements are used when they are no more than `n_perm`.
        A paired design: ``blocks`` = the subject of each row,
        ``scheme='perm'``.
    whole_block : bool, default False
        With one column of blocks, move whole blocks instead of rows.
    vg : 'auto' or array_like of N labels
        Variance groups: rows whose errors may have a variance of their
        own (any hashable labels; only which rows share one matters).
        'auto' derives them from the blocks. With more than one group
        the statistics are Aspin-Welch's v and the G statistic, and
        permutations must keep each group's rows among themselves (sign
        flips, or blocks within the groups); others are refused.
    ftests : array_like of 0 and 1, shape (J, K)
        F-tests, one per row, each testing jointly the contrasts (rows
        of C) it marks with 1, as FSL's ``.fts`` files do; always
        one-sided. Their results are the ``f...`` fields.
    accel : {'none', 'tail'}, default 'none'
        'tail' fits a generalised Pareto distribution to the upper tail
        of each null of maxima (Winkler et al. 2016, "Faster permutation
        inference in brain imaging"): the threshold is the lowest of the
        0.75, 0.76, ..., 0.99 quantiles at which an Anderson-Darling test
        (Choulakian and Stephens 2001) accepts the maximum-likelihood fit
        at 0.05, with at least 25 maxima above it; an observed value
        above the threshold gets (m / n) P(Z > x - u), m maxima of n above
        u, which goes below 1 / n beyond the largest maximum. Those
        p-values are marked in the ``..._gpd`` fields, the fits are the
        ``..._gpdfit`` fields, and the counts stay exact. A merge fits
        the merged null when its first part was made with 'tail'.
    save_rearrangements : bool, default False
        Keep every rearrangement in the result's `rearrangements` (N x
        rows), to run another tool on the same ones; refused when N x
        n_perm exceeds 2^27 numbers.
    correct_contrasts : bool, default False
        Also correct every p-value over all tests of the call together
        (the contrasts and the F-tests), as PALM's ``-corrcon``: the
        ``p_cfwe`` fields. A rearrangement's maximum over the family is the
        largest of its tests' maxima as they are when all tests are
        contrasts (they share their statistic and degrees of freedom);
        with F-tests among them, t and F are on different scales, so each
        test's maximum is first ranked in its own null and the family
        takes the smallest rank (min-p; Westfall and Young 1993).
    cluster_threshold : float or str
        Cluster inference at this cluster-forming threshold: a value of the
        statistic oriented by the tail (|t| two-sided, each sign's clusters
        apart; t; -t; F for the F-tests), or ``'p=0.001'``-style, the value
        whose parametric p that is (t with the residual degrees of freedom,
        the p shared between the signs when two-sided; F with the F-test's
        rank and those degrees), refused with variance groups (v and G
        follow no such distribution). The same for every test. Clusters
        are the connected components of the elements strictly beyond it on
        the study's geometry; each rearrangement's largest extent and mass
        make the nulls of the ``p_clustere`` and ``p_clusterm`` fields.
    connectivity : {26, 18, 6}, default 26
        Which voxels of a grid touch: a shared face, edge or corner (26),
        a face or an edge (18), or a face (6, the default of FSL's
        randomise and PALM for 3-D TFCE). A mesh or graph is connected by
        its own edges and refuses anything but 26.

    Returns
    -------
    PermResult
        The fields of vornperm's result. A p-value is the number of
        rearrangements at least as extreme as the observed, the observed
        included, over their number.
    """
    options = dict(n_perm=n_perm, scheme=scheme, E=E, H=H, tail=tail, mask=mask, seed=seed,
                   perms=perms, n_threads=n_threads, progress=progress, blocks=blocks,
                   whole_block=whole_block, vg=vg, ftests=ftests, accel=accel,
                   save_rearrangements=save_rearrangements,
                   correct_contrasts=correct_contrasts, cluster_threshold=cluster_threshold,
                   connectivity=connectivity)
    return _result(*_core_call(_vorn.permtest, Y, X, C, geom, options))


def settings(Y: npt.ArrayLike, X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike],
             geom: Any = None, **options: Any) -> Dict[str, Any]:
    """What permtest(Y, X, C, geom, **options) settles without running the
    study: n_perm (the distinct count when exhaustive), first, last,
    exhaustive, scheme (0 flip, 1 perm, 2 both), seed, E, H, tail, n_vg,
    connectivity and the digest (a pass over Y). The options are permtest's;
    another name is a TypeError."""
    return _core_call(_vorn.digest, Y, X, C, geom, options)[0]


def plan(Y: npt.ArrayLike, X: Optional[npt.ArrayLike], C: Optional[npt.ArrayLike],
         geom: Any = None, **options: Any) -> Dict[str, Any]:
    """What the study's plan settles, without reading all of Y: settings()'s
    fields but the digest, and dof (N - rank X, the t maps' degrees of
    freedom) and ftest_ranks (each F-test's numerator degrees of freedom)."""
    return _core_call(_vorn.plan_settings, Y, X, C, geom, options)[0]


def msg_not_finite(n: int) -> str:
    return (f"{n} element{'s' if n != 1 else ''} of the mask {'have' if n != 1 else 'has'} "
            "values that are not finite in some map; left out of the mask")


def _finite_rows(Y: np.ndarray) -> NDArray[np.bool_]:
    """Whether each row of Y (the core's layout) holds finite values only,
    read a few columns at a time."""
    finite = np.ones(Y.shape[0], dtype=bool)
    for j in range(0, Y.shape[1], 8):
        finite &= np.isfinite(Y[:, j:j + 8]).all(axis=1)
    return finite


def finite_mask(Y: np.ndarray, mask: np.ndarray):
    """The mask (V uint8) without its elements whose row of Y (V x N, the
    core's layout) holds
    a value that is not finite, which no statistic can be made of, and
    their number."""
    keep = (mask != 0) & _finite_rows(Y)
    dropped = int(np.count_nonzero(mask != 0)) - int(np.count_nonzero(keep))
    return (np.ascontiguousarray(keep, dtype=np.uint8) if dropped else mask), dropped


def finite_rows(Y: np.ndarray, mask: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int]:
    """finite_mask's for a Y of the mask's elements only (M x N, Fortran
    order): Y and the mask (V, nonzero in) without the elements whose row
    holds a value that is not finite, and their number. The rows kept move
    up in Y's own memory (no copy of Y)."""
    finite = _finite_rows(Y)
    M, N = Y.shape
    kept = int(np.count_nonzero(finite))
    if kept == M:
        return Y, mask, 0
    flat = Y.reshape(-1, order="F")
    for j in range(N):
        # (each column's rows copied out before they are written, below
        # where they were)
        flat[j * kept:(j + 1) * kept] = flat[j * M:(j + 1) * M][finite]
    out = np.array(mask != 0, dtype=np.uint8)
    out[np.flatnonzero(out)[~finite]] = 0
    return flat[:kept * N].reshape((kept, N), order="F"), out, M - kept


def _whole_array(value: Any, message: str) -> np.ndarray:
    """An array of whole numbers within int32, as int32."""
    if _api._is_sparse(value):
        raise ValueError(message)
    try:
        arr = np.asarray(value)
    except Exception:  # noqa: BLE001
        raise ValueError(message) from None
    if arr.dtype.kind not in "biuf":
        raise ValueError(message)
    if arr.dtype.kind == "f":
        with np.errstate(invalid="ignore"):
            ok = np.isfinite(arr) & (arr == np.floor(arr))
        if not np.all(ok):
            raise ValueError(message)
    if arr.size and (arr.min() < -2**31 or arr.max() > 2**31 - 1):
        raise ValueError(message)
    return arr.astype(np.int32)


def _result(d: Dict[str, Any], shape: Tuple[int, ...]) -> PermResult:
    """A PermResult of the core's dict for maps of the given shape: its
    arrays by the table, in NumPy's order, and the plan's settings (first
    and last as perms, the scheme by its name)."""
    res = PermResult(
        **_arrays(d, shape), n_perm=d["n_perm"], perms=(d["first"], d["last"]),
        exhaustive=bool(d["exhaustive"]), scheme=SCHEME_NAMES[d["scheme"]], seed=d["seed"],
        E=d["E"], H=d["H"], tail=d["tail"], n_vg=d["n_vg"],
        correct_contrasts=bool(d["correct_contrasts"]),
        cluster_inference=bool(d["cluster_inference"]), digest=d["digest"],
        accel=d["accel"], save_rearrangements=bool(d["save_rearrangements"]), clusters=None,
        connectivity=d["connectivity"])
    res.clusters = cluster_table(res)
    return res


def cluster_table(p: PermResult) -> List[Cluster]:
    """The observed clusters of a result (empty without cluster
    inference), as the study core's table makes them."""
    if not p.cluster_inference:
        return []
    d = _chunk(p)
    for name in ("p_clustere", "p_clusterm", "p_cfwe_clustere", "p_cfwe_clusterm"):
        for field in (name, "f_" + name):
            d[field] = np.asfortranarray(to_core(field, getattr(p, field)), dtype=np.float64)
    table, columns = _vorn.cluster_table(d)
    rows = []
    for r in table:
        row = dict(zip(columns, r.tolist()))
        rows.append(Cluster(
            test=int(row["test"]) - 1, cluster=int(row["cluster"]), size=int(row["size"]),
            mass=row["mass"], peak=int(row["peak"]) - 1, peak_value=row["peak_value"],
            p_clustere=row["p_clustere"], p_clusterm=row["p_clusterm"],
            p_cfwe_clustere=None if p.correct_contrasts is False else row["p_cfwe_clustere"],
            p_cfwe_clusterm=None if p.correct_contrasts is False else row["p_cfwe_clusterm"]))
    return rows


def _arrays(d: Dict[str, Any], shape: Tuple[int, ...]) -> Dict[str, Any]:
    """The core's arrays by the table in NumPy's order for maps of the
    given shape, its logical ones (the mask, the tail's marks) as bool."""
    arrays = {name: from_core(name, d[name], shape) for name in ARRAYS}
    return {name: a.astype(bool) if DTYPES[name] == np.uint8 else a
            for name, a in arrays.items()}


def _chunk(p: PermResult) -> Dict[str, Any]:
    """What the core's merge reads of a chunk: the arrays a chunk carries,
    in the core's types and layout, and its settings."""
    chunk: Dict[str, Any] = {name: np.asfortranarray(to_core(name, getattr(p, name)),
                                                     dtype=DTYPES[name])
                             for name in CHUNK_ARRAYS}
    chunk.update(n_perm=int(p.n_perm), perms=(int(p.perms[0]), int(p.perms[1])),
                 exhaustive=int(bool(p.exhaustive)), tail=int(p.tail), digest=p.digest,
                 correct_contrasts=int(bool(p.correct_contrasts)),
                 cluster_inference=int(bool(p.cluster_inference)),
                 accel=str(p.accel), save_rearrangements=int(bool(p.save_rearrangements)))
    return chunk


def merge(parts: Sequence[PermResult]) -> PermResult:
    """The result of a whole study from chunks that cover 1..n_perm exactly
    once, in any order (the ``vornperm_merge`` module): equal to a single
    :func:`permtest` call, bit for bit, in every field.

    Refuses chunks from different data, design, settings or seed (their
    digests differ), overlapping chunks, and missing ranges, naming them.
    """
    if isinstance(parts, PermResult) or not isinstance(parts, (list, tuple)) or \
            not all(isinstance(p, PermResult) for p in parts):
        raise TypeError(MSG_PARTS)
    d = _vorn.merge([_chunk(p) for p in parts])
    p0 = parts[0]
    res = PermResult(
        **_arrays(d, p0.mask.shape), n_perm=p0.n_perm, perms=(1, p0.n_perm),
        exhaustive=p0.exhaustive,
        scheme=p0.scheme, seed=p0.seed, E=p0.E, H=p0.H, tail=p0.tail, n_vg=p0.n_vg,
        correct_contrasts=p0.correct_contrasts, cluster_inference=p0.cluster_inference,
        digest=p0.digest, accel=p0.accel, save_rearrangements=p0.save_rearrangements,
        clusters=None, connectivity=p0.connectivity)
    res.clusters = cluster_table(res)
    return res
