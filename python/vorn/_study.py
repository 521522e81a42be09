"""A whole permutation study in one call, and the merge of its chunks (the
``vornperm`` and ``vornperm_merge`` modules)."""

from __future__ import annotations

import math
import numbers
import warnings
from dataclasses import dataclass, fields
from typing import Any, ClassVar, Optional, Sequence, Tuple

import numpy as np

from . import _api, _vorn

SCHEMES = {"flip": 0, "perm": 1, "both": 2}
SCHEME_NAMES = {v: k for k, v in SCHEMES.items()}
OPTIONS = ("n_perm", "scheme", "E", "H", "tail", "mask", "seed", "perms", "n_threads", "progress",
           "blocks", "whole_block", "vg", "ftests")

MSG_Y = "Y must be a real single or double V x N matrix, one map per column."
MSG_X = "X must be a real double N x P matrix, one row per column of Y."
MSG_C = ("C must be a real double K x P matrix, one contrast per row, with as many columns as "
         "X.")
MSG_TOO_LARGE = "Y, X and C must have at most 2147483647 rows and columns."
MSG_MASK = "opts.mask must be a V x 1 logical vector, V being the number of rows of Y."
MSG_GEOM = (
    "geom must be grid sizes [nx ny nz], an F x 3 face list or a V x V sparse adjacency matrix."
)
MSG_PRODUCT = "prod(geom) does not match the number of rows of Y."
MSG_ADJ_SHAPE = "The adjacency matrix must be V x V, V being the number of rows of Y."
MSG_N_PERM = "opts.n_perm must be a whole number from 1 to 2147483647."
MSG_SCHEME = "opts.scheme must be 'flip', 'perm' or 'both'."
MSG_TAIL = "opts.tail must be 0, 1 or -1."
MSG_E = "opts.E must be a finite real number."
MSG_H = "opts.H must be a finite real number."
MSG_SEED = "opts.seed must be a whole number from 0 to 2^64 - 1."
MSG_PERMS = "opts.perms must be [first last], two whole numbers."
MSG_PERMS_ORDER = "opts.perms must be [first last], two whole numbers with 1 <= first <= last."
MSG_THREADS = "opts.n_threads must be a whole number from 1 to 256."
MSG_PROGRESS = "opts.progress must be true or false (or a callable)."
MSG_PARTS = "parts must be a list of chunk results."
MSG_BLOCKS = "opts.blocks must be an N x L matrix of whole numbers, one row per column of Y."
MSG_WHOLE_BLOCK = "opts.whole_block must be true or false."
MSG_VG = "opts.vg must be 'auto' or N group labels (whole numbers), one per column of Y."
MSG_FTESTS = ("opts.ftests must be a J x K matrix of zeros and ones, one F-test per row, one "
              "column per contrast.")


@dataclass(repr=False, eq=False)
class PermResult:
    """The result of :func:`permtest` or :func:`merge`, with vornperm's
    fields as attributes.

    Attributes
    ----------
    t, tfce : ndarray of float32, shape (V, K)
        The observed t statistic and its TFCE, one column per contrast; 0
        outside the mask.
    p_fwe : ndarray of float64, shape (V, K)
        TFCE corrected by the null distribution of each rearrangement's
        maximum over the map.
    p_unc : ndarray of float64, shape (V, K)
        TFCE, uncorrected.
    p_fwe_t : ndarray of float64, shape (V, K)
        The t statistic corrected by its own maximum.
    null_tfce, null_t : ndarray of float64, shape (rows, K)
        The oriented maximum of each rearrangement (row 0 the first of
        `perms`; the observed data when that is rearrangement 1).
    counts : ndarray of float64, shape (V, K)
        Rearrangements at least as extreme as the observed, per element.
    f, f_tfce : ndarray of float32, shape (V, J)
        The F statistic of each F-test (one column per row of `ftests`) and
        its TFCE; J = 0 without F-tests. F-tests are one-sided whatever
        `tail`: larger is more extreme.
    f_p_fwe, f_p_unc, f_p_fwe_f : ndarray of float64, shape (V, J)
        The F-tests' TFCE corrected and uncorrected, and F corrected by its
        own maximum.
    null_f_tfce, null_f : ndarray of float64, shape (rows, J)
        Each rearrangement's maximum of the F-tests' TFCE and of F.
    f_counts : ndarray of float64, shape (V, J)
        Rearrangements at least as large as the observed F-test TFCE.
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
    mask : ndarray of bool, shape (V,)
    digest : str
        32 hex digits identifying the data, design, settings and seed; the
        chunks of one study share it.
    """

    # The fields in vornperm's order. The p-values are None in the chunks
    # `vorn merge` reads back, which hold what a merge needs only.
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
    n_perm: int
    perms: Tuple[int, int]
    exhaustive: bool
    scheme: str
    seed: int
    E: float
    H: float
    tail: int
    n_vg: int
    mask: np.ndarray
    digest: str

    # The arrays a merge reads from each chunk (the rest it computes or
    # takes from the first).
    CHUNK_ARRAYS: ClassVar[Tuple[str, ...]] = (
        "t", "tfce", "counts", "null_tfce", "null_t", "mask",
        "f", "f_tfce", "f_counts", "null_f_tfce", "null_f")

    def __repr__(self) -> str:
        V, K = self.t.shape
        J = self.f.shape[1]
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


# The field names, in order.
FIELDS = tuple(f.name for f in fields(PermResult))


def _whole(value: Any, message: str, lo: int, hi: int) -> int:
    """A whole number in [lo, hi] (a float with no fraction too)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(message)
    v = float(value) if not isinstance(value, numbers.Integral) else int(value)
    if isinstance(v, float):
        if not math.isfinite(v) or v != math.floor(v):
            raise ValueError(message)
        v = int(v)
    if not lo <= v <= hi:
        raise ValueError(message)
    return v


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


def _geometry(geom: Any, V: int) -> Any:
    """geom as vornperm takes it (grid sizes, a face list or a sparse
    adjacency matrix), made into the Geometry tfce makes of it, which the
    study core takes as built."""
    if _api._is_sparse(geom):
        if geom.ndim != 2 or geom.shape != (V, V):
            raise ValueError(MSG_ADJ_SHAPE)
        return _study_mesh(_api.graph_geometry(geom, V))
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
                raise ValueError(MSG_PRODUCT)
            sizes.append(int(v))
        if sizes[0] * sizes[1] * sizes[2] != V:
            raise ValueError(MSG_PRODUCT)
        return _vorn.grid(*sizes)
    faces = _api.face_numbers(arr) if arr.ndim == 2 and arr.shape[1] == 3 else None
    if faces is None:
        raise ValueError(MSG_GEOM)
    return _study_mesh(_vorn.mesh_from_faces(faces, V))


def _study_mesh(geometry: Any) -> Any:
    """A mesh Geometry with its rows ordered around their vertices: a study
    runs thousands of maps on its mesh, and the core orders the rows of the
    meshes it builds itself always."""
    _vorn.ring_rows(geometry, _api.INT32_MAX)
    return geometry


def permtest(Y: Any, X: Any, C: Any, geom: Any, **options: Any) -> PermResult:
    """A whole permutation study: GLM t statistics, their TFCE and family-wise
    corrected p-values, in one call (the ``vornperm`` module).

    Parameters
    ----------
    Y : ndarray of float32 or float64, shape (V, N)
        Element v of subject (or map) j.
    X : array_like of float, shape (N, P), or None
        The design (None: one constant column, a one-sample test).
    C : array_like of float, shape (K, P), or None
        One t-contrast per row (None: ``[[1]]``).
    geom : sequence of 3 ints, array of shape (F, 3), or scipy.sparse matrix
        Grid sizes ``(nx, ny, nz)`` (``nx * ny * nz == V``, the first axis
        fastest down a column of Y), an F x 3 face list of **0-based** vertex
        numbers, or a V x V symmetric sparse adjacency matrix of any graph.
    **options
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
        tail : {0, 1, -1}, default 0
            0 two-sided on |TFCE|, both signs enhanced; 1 or -1 one-sided.
        mask : array_like of bool, V elements
            Default: the elements whose N values are all finite and not all
            zero.
        seed : int, default 0
            Rearrangement k is a function of (seed, k) alone.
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

    Returns
    -------
    PermResult
        The fields of vornperm's result. A p-value is the number of
        rearrangements at least as extreme as the observed, the observed
        included, over their number.
    """
    # vorn's own callers ask for the settings alone, with the digest
    # (settings()) or with the ranks (plan()).
    plan_only = options.pop("_plan_only", False)
    unknown = sorted(set(options) - set(OPTIONS))
    if unknown:
        raise TypeError(f"opts.{unknown[0]} is not an option of vornperm (see "
                        "help(vorn.permtest)).")
    y = _matrix(Y, MSG_Y, (np.float32, np.float64))
    V, N = y.shape
    x = np.ones((N, 1)) if X is None else _matrix(X, MSG_X, (np.float64,))
    c = np.ones((1, 1)) if C is None else _matrix(C, MSG_C, (np.float64,))
    if C is not None and np.ndim(C) == 1:
        c = np.asfortranarray(c.reshape(1, -1))
    if x.shape[0] != N:
        raise ValueError(MSG_X)
    if c.shape[1] != x.shape[1]:
        raise ValueError(MSG_C)
    if max(V, N, x.shape[1], c.shape[0]) > _api.INT32_MAX:
        raise ValueError(MSG_TOO_LARGE)
    g = _geometry(geom, V)

    n_perm = _whole(options.get("n_perm", 5000), MSG_N_PERM, 1, 2**31 - 1)
    scheme = options.get("scheme")
    if scheme is None:
        scheme_code = -1
    elif isinstance(scheme, str) and scheme.lower() in SCHEMES:
        scheme_code = SCHEMES[scheme.lower()]
    else:
        raise ValueError(MSG_SCHEME)
    E = options.get("E")
    H = options.get("H")
    e = math.nan if E is None else _finite(E, MSG_E)
    h = math.nan if H is None else _finite(H, MSG_H)
    tail = options.get("tail", 0)
    if isinstance(tail, (bool, np.bool_)) or not isinstance(tail, numbers.Real) or \
            tail not in (0, 1, -1):
        raise ValueError(MSG_TAIL)
    seed = _whole(options.get("seed", 0), MSG_SEED, 0, 2**64 - 1)
    perms = options.get("perms")
    first = last = 0
    if perms is not None:
        p = np.asarray(perms).reshape(-1).tolist() if not isinstance(perms, (list, tuple)) \
            else list(perms)
        if len(p) != 2 or not all(isinstance(v, numbers.Real) and not isinstance(v, bool)
                                  for v in p):
            raise ValueError(MSG_PERMS)
        first = _whole(p[0], MSG_PERMS_ORDER, 1, 2**31 - 1)
        last = _whole(p[1], MSG_PERMS_ORDER, 1, 2**31 - 1)
        if first > last:
            raise ValueError(MSG_PERMS_ORDER)
    n_threads = options.get("n_threads")
    threads = 0 if n_threads is None else _whole(n_threads, MSG_THREADS, 1, 256)
    mask = options.get("mask")
    m = None
    if mask is not None:
        ma = np.asarray(mask)
        if ma.size != V or ma.dtype.kind not in "biu" or max(ma.shape, default=0) != ma.size:
            raise ValueError(MSG_MASK)
        m = np.ascontiguousarray(ma.reshape(-1) != 0, dtype=np.uint8)
        m, dropped = finite_mask(y, m)
        if dropped:
            warnings.warn(msg_not_finite(dropped), RuntimeWarning, stacklevel=2)
    blocks, whole_block, vg, vg_auto, ftests = _design_options(options, N, c.shape[0])
    progress = options.get("progress")
    if progress is True:
        progress = _progress_line
    elif progress is False or progress is None:
        progress = None
    elif not callable(progress):
        raise ValueError(MSG_PROGRESS)

    core = {False: _vorn.permtest, True: _vorn.digest, "plan": _vorn.plan_settings}[plan_only]
    d = core(
        y, x, np.asfortranarray(c), g, m, n_perm, scheme_code, e, h, int(tail), seed, first, last,
        threads, progress, blocks, whole_block, vg, vg_auto, ftests,
    )
    return d if plan_only else _result(d)  # type: ignore[return-value]


def settings(Y: Any, X: Any, C: Any, geom: Any, **options: Any) -> dict:
    """What permtest(Y, X, C, geom, **options) settles without running the
    study: n_perm (the distinct count when exhaustive), first, last,
    exhaustive, scheme, seed, E, H, tail and the digest (a pass over Y)."""
    return permtest(Y, X, C, geom, _plan_only=True, **options)  # type: ignore[return-value]


def plan(Y: Any, X: Any, C: Any, geom: Any, **options: Any) -> dict:
    """What the study's plan settles, without reading all of Y: settings()'s
    fields but the digest, and dof (N - rank X, the t maps' degrees of
    freedom) and ftest_ranks (each F-test's numerator degrees of freedom)."""
    return permtest(Y, X, C, geom, _plan_only="plan", **options)  # type: ignore[return-value]


def msg_not_finite(n: int) -> str:
    return (f"{n} element{'s' if n != 1 else ''} of the mask {'have' if n != 1 else 'has'} "
            "values that are not finite in some map; left out of the mask")


def finite_mask(Y: np.ndarray, mask: np.ndarray):
    """The mask (V uint8) without its elements whose row of Y (V x N) holds
    a value that is not finite, which no statistic can be made of, and
    their number."""
    finite = np.ones(Y.shape[0], dtype=bool)
    for j in range(0, Y.shape[1], 64):
        finite &= np.isfinite(Y[:, j:j + 64]).all(axis=1)
    keep = (mask != 0) & finite
    dropped = int(np.count_nonzero(mask != 0)) - int(np.count_nonzero(keep))
    return (np.ascontiguousarray(keep, dtype=np.uint8) if dropped else mask), dropped


def _design_options(options: dict, N: int,
                    K: int) -> Tuple[Optional[np.ndarray], int, Optional[np.ndarray], int,
                                     Optional[np.ndarray]]:
    """blocks, whole_block, vg and ftests as the study core takes them:
    N x L int32 blocks, 0/1, N int32 group numbers, 0/1 for 'auto', J x K
    float64 F-tests (None where not given). Their type and shape are checked
    here; what they say, by the core."""
    blocks = options.get("blocks")
    b = None
    if blocks is not None:
        b = _whole_array(blocks, MSG_BLOCKS)
        if b.ndim == 1:
            b = b.reshape(-1, 1)
        if b.ndim != 2 or b.shape[0] != N or b.shape[1] == 0:
            raise ValueError(MSG_BLOCKS)
        b = np.asfortranarray(b)
    whole_block = options.get("whole_block", False)
    if not isinstance(whole_block, (bool, np.bool_)) and not (
            isinstance(whole_block, numbers.Real) and whole_block in (0, 1)):
        raise ValueError(MSG_WHOLE_BLOCK)
    vg = options.get("vg")
    groups = None
    vg_auto = 0
    if isinstance(vg, str):
        if vg != "auto":
            raise ValueError(MSG_VG)
        vg_auto = 1
    elif vg is not None:
        try:
            labels = np.asarray(vg)
        except Exception:  # noqa: BLE001
            raise ValueError(MSG_VG) from None
        if labels.size != N or max(labels.shape, default=0) != N:
            raise ValueError(MSG_VG)
        # Only which rows share a group matters (to the core too): any
        # labels become group numbers.
        try:
            _, inverse = np.unique(labels.reshape(-1), return_inverse=True)
        except TypeError:
            raise ValueError(MSG_VG) from None
        groups = np.ascontiguousarray(inverse.reshape(-1), dtype=np.int32)
    ftests = options.get("ftests")
    f = None
    if ftests is not None:
        try:
            fa = np.asarray(ftests)
        except Exception:  # noqa: BLE001
            raise ValueError(MSG_FTESTS) from None
        if fa.dtype.kind not in "biuf" or fa.ndim not in (1, 2):
            raise ValueError(MSG_FTESTS)
        fa = np.atleast_2d(fa).astype(np.float64)
        if fa.shape[1] != K or not np.all((fa == 0) | (fa == 1)):
            raise ValueError(MSG_FTESTS)
        if fa.shape[0] > 0:
            f = np.asfortranarray(fa)
    return b, int(bool(whole_block)), groups, vg_auto, f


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


def _progress_line(done: int, total: int, elapsed: float) -> None:
    """progress=True: vornperm's progress line, on standard error."""
    import sys

    left = elapsed * (total - done) / done if done else float("nan")
    print(f"vornperm: {done} of {total} rearrangements, {elapsed:.0f} s elapsed, about "
          f"{left:.0f} s left", file=sys.stderr, flush=True)


def _finite(v: Any, message: str) -> float:
    if isinstance(v, (bool, np.bool_)) or not isinstance(v, numbers.Real) or not math.isfinite(v):
        raise ValueError(message)
    return float(v)


# The arrays of a result as the core gives them.
ARRAYS = ("t", "tfce", "p_fwe", "p_unc", "p_fwe_t", "null_tfce", "null_t", "counts",
          "f", "f_tfce", "f_p_fwe", "f_p_unc", "f_p_fwe_f", "null_f_tfce", "null_f", "f_counts")


def _result(d: dict) -> PermResult:
    return PermResult(
        **{name: d[name] for name in ARRAYS}, n_perm=d["n_perm"],
        perms=(d["first"], d["last"]), exhaustive=bool(d["exhaustive"]),
        scheme=SCHEME_NAMES[d["scheme"]], seed=d["seed"], E=d["E"], H=d["H"], tail=d["tail"],
        n_vg=d["n_vg"], mask=d["mask"].astype(bool), digest=d["digest"],
    )


def merge(parts: Sequence[PermResult]) -> PermResult:
    """The result of a whole study from chunks that cover 1..n_perm exactly
    once, in any order (the ``vornperm_merge`` module): equal to a single
    :func:`permtest` call, bit for bit, in every field.

    Refuses chunks from different data, design, settings or seed (their
    digests differ), overlapping chunks, and missing ranges, naming them.
    """
    if isinstance(parts, PermResult) or not isinstance(parts, (list, tuple)):
        raise TypeError(MSG_PARTS)
    chunks = []
    for p in parts:
        if not isinstance(p, PermResult):
            raise TypeError(MSG_PARTS)
        chunk = {
            "V": int(p.t.shape[0]), "K": int(p.t.shape[1]), "J": int(np.shape(p.f)[1]),
            "n_perm": int(p.n_perm), "first": int(p.perms[0]), "last": int(p.perms[1]),
            "exhaustive": int(bool(p.exhaustive)), "tail": int(p.tail), "digest": p.digest,
            "mask": np.ascontiguousarray(p.mask, dtype=np.uint8),
        }
        for name in PermResult.CHUNK_ARRAYS:
            if name != "mask":
                kind = np.float32 if name in ("t", "tfce", "f", "f_tfce") else np.float64
                chunk[name] = np.asfortranarray(getattr(p, name), dtype=kind)
        chunks.append(chunk)
    d = _vorn.merge(chunks)
    p0 = parts[0]
    return PermResult(
        **{name: d[name] for name in ARRAYS}, n_perm=p0.n_perm,
        perms=(1, p0.n_perm), exhaustive=p0.exhaustive, scheme=p0.scheme, seed=p0.seed,
        E=p0.E, H=p0.H, tail=p0.tail, n_vg=p0.n_vg, mask=d["mask"].astype(bool),
        digest=p0.digest,
    )
