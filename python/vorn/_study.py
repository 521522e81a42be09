"""A whole permutation study in one call, and the merge of its chunks (the
``vornperm`` and ``vornperm_merge`` modules)."""

from __future__ import annotations

import math
import numbers
import warnings
from typing import Any, Sequence

import numpy as np

from . import _api, _vorn

SCHEMES = {"flip": 0, "perm": 1, "both": 2}
SCHEME_NAMES = {v: k for k, v in SCHEMES.items()}
OPTIONS = ("n_perm", "scheme", "E", "H", "tail", "mask", "seed", "perms", "n_threads", "progress")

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
    mask : ndarray of bool, shape (V,)
    digest : str
        32 hex digits identifying the data, design, settings and seed; the
        chunks of one study share it.
    """

    FIELDS = (
        "t", "tfce", "p_fwe", "p_unc", "p_fwe_t", "null_tfce", "null_t", "counts", "n_perm",
        "perms", "exhaustive", "scheme", "seed", "E", "H", "tail", "mask", "digest",
    )

    def __init__(self, **fields: Any) -> None:
        for name in self.FIELDS:
            setattr(self, name, fields[name])

    def __repr__(self) -> str:
        V, K = self.t.shape
        first, last = self.perms
        return (
            f"PermResult(V={V}, K={K}, n_perm={self.n_perm}, perms=({first}, {last}), "
            f"scheme={self.scheme!r}, exhaustive={self.exhaustive}, seed={self.seed})"
        )

    def as_dict(self) -> dict:
        """The fields as a dict (arrays not copied)."""
        return {name: getattr(self, name) for name in self.FIELDS}

    @property
    def is_chunk(self) -> bool:
        """Whether this result holds only part of 1..n_perm."""
        return tuple(self.perms) != (1, self.n_perm)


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


def _geometry(geom: Any, V: int) -> dict:
    """geom as the study core takes it: kind, grid sizes, 1-based faces or
    compressed columns of a graph."""
    out = {"kind": 0, "grid": (0, 0, 0), "faces": None, "indptr": None, "indices": None}
    if _api._is_sparse(geom):
        if geom.ndim != 2 or geom.shape != (V, V):
            raise ValueError(MSG_ADJ_SHAPE)
        indptr, indices = _api.adjacency_lists(geom, V, rows=False)
        out.update(kind=2, indptr=indptr, indices=indices)
        return out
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
        out.update(kind=0, grid=tuple(sizes))
        return out
    if arr.ndim == 2 and arr.shape[1] == 3:
        # 0-based in Python; the core takes the modules' 1-based numbers.
        # Numbers with no int32 value become 0, which it refuses.
        if arr.dtype.kind == "f":
            # v is the modules' v + 1, truncated as they truncate theirs.
            with np.errstate(invalid="ignore"):
                w = np.trunc(arr.astype(np.float64) + 1)
                ok = np.isfinite(w) & (w >= 1) & (w < 2**31)
            f = np.where(ok, w, 0)
        else:
            # uint64 numbers of 2^63 and more turn negative here, and fail.
            a64 = arr.astype(np.int64)
            ok = (a64 >= 0) & (a64 < 2**31 - 1)
            f = np.where(ok, a64, -1).astype(np.int64) + 1
        return dict(out, kind=1, faces=np.asfortranarray(f.astype(np.int32)))
    raise ValueError(MSG_GEOM)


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
            else 'perm'. Columns of X that a contrast leaves at zero are
            nuisance, handled by Freedman-Lane.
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

    Returns
    -------
    PermResult
        The fields of vornperm's result. A p-value is the number of
        rearrangements at least as extreme as the observed, the observed
        included, over their number.
    """
    # vorn's own callers ask for the settings and digest alone (settings()).
    plan_only = bool(options.pop("_plan_only", False))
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
    if isinstance(tail, (bool, np.bool_)) or not isinstance(tail, numbers.Real) or tail not in (0, 1, -1):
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
    progress = options.get("progress")
    if progress is True:
        progress = _progress_line
    elif progress is False or progress is None:
        progress = None
    elif not callable(progress):
        raise ValueError(MSG_PROGRESS)

    core = _vorn.digest if plan_only else _vorn.permtest
    d = core(
        y, x, np.asfortranarray(c), g["kind"], g["grid"], g["faces"], g["indptr"],
        g["indices"], m, n_perm, scheme_code, e, h, int(tail), seed, first, last, threads,
        progress,
    )
    return d if plan_only else _result(d)  # type: ignore[return-value]


def settings(Y: Any, X: Any, C: Any, geom: Any, **options: Any) -> dict:
    """What permtest(Y, X, C, geom, **options) settles without running the
    study: n_perm (the distinct count when exhaustive), first, last,
    exhaustive, scheme, seed, E, H, tail and the digest (a pass over Y)."""
    return permtest(Y, X, C, geom, _plan_only=True, **options)  # type: ignore[return-value]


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


def _result(d: dict) -> PermResult:
    return PermResult(
        t=d["t"], tfce=d["tfce"], p_fwe=d["p_fwe"], p_unc=d["p_unc"], p_fwe_t=d["p_fwe_t"],
        null_tfce=d["null_tfce"], null_t=d["null_t"], counts=d["counts"], n_perm=d["n_perm"],
        perms=(d["first"], d["last"]), exhaustive=bool(d["exhaustive"]),
        scheme=SCHEME_NAMES[d["scheme"]], seed=d["seed"], E=d["E"], H=d["H"], tail=d["tail"],
        mask=d["mask"].astype(bool), digest=d["digest"],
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
        chunks.append({
            "V": int(p.t.shape[0]), "K": int(p.t.shape[1]), "n_perm": int(p.n_perm),
            "first": int(p.perms[0]), "last": int(p.perms[1]), "exhaustive": int(bool(p.exhaustive)),
            "tail": int(p.tail), "digest": p.digest,
            "t": np.asfortranarray(p.t, dtype=np.float32),
            "tfce": np.asfortranarray(p.tfce, dtype=np.float32),
            "counts": np.asfortranarray(p.counts, dtype=np.float64),
            "null_tfce": np.asfortranarray(p.null_tfce, dtype=np.float64),
            "null_t": np.asfortranarray(p.null_t, dtype=np.float64),
            "mask": np.ascontiguousarray(p.mask, dtype=np.uint8),
        })
    d = _vorn.merge(chunks)
    p0 = parts[0]
    return PermResult(
        t=d["t"], tfce=d["tfce"], p_fwe=d["p_fwe"], p_unc=d["p_unc"], p_fwe_t=d["p_fwe_t"],
        null_tfce=d["null_tfce"], null_t=d["null_t"], counts=d["counts"], n_perm=p0.n_perm,
        perms=(1, p0.n_perm), exhaustive=p0.exhaustive, scheme=p0.scheme, seed=p0.seed,
        E=p0.E, H=p0.H, tail=p0.tail, mask=d["mask"].astype(bool), digest=p0.digest,
    )
