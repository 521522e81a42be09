"""MNE-Python's cluster permutation tests, by vorn's exact TFCE.

The four functions take the arguments of their namesakes in
``mne.stats`` and return what those return, ``(t_obs, clusters,
cluster_pv, H0)`` in MNE's layout and types, so that an MNE script runs
on vorn by changing its import::

    from vorn.mne import spatio_temporal_cluster_1samp_test

This module does not import MNE. What differs from MNE, by design:

- TFCE is vorn's exact integral (Smith and Nichols 2009) of
  ``e(h)**E * h**H`` over the thresholds h from 0 to each element's value,
  with MNE's exponents E = 0.5, H = 2, not a sum over stepped thresholds:
  ``threshold=dict(start=..., step=...)`` (or ``'tfce'``, start 0) asks
  for it, and ``step`` is accepted and ignored. ``start`` is the
  integral's lower limit (its size; MNE's is negative for tail -1): the
  integral runs from ``start`` to each value, the height term still
  ``h**H`` (the statistic is not shifted), 0 where the value is below
  ``start``; it is the TFCE of the map less the TFCE of the map held
  within +-start, computed over the very rearrangements of the study.
  ``t_obs`` holds the TFCE map, as MNE's does, on the exact integral's
  scale.
- A cluster-forming threshold (a number, or None for MNE's default: the
  t or F whose parametric p is 0.05, shared between the signs for tail
  0, as MNE takes it) runs the study's cluster inference: clusters are
  the connected locations strictly beyond it (each sign apart for tail
  0), ``t_power`` 0 weighs a cluster by its extent, 1 by its mass (the
  sum of the statistic over it; other powers are refused). ``t_obs`` is
  then the statistic, the clusters come in MNE's order (for tail 0 the
  positive ones, then the negative ones, each by its first location in C
  order), ``cluster_pv`` holds each one's family-wise corrected p-value,
  and with no cluster the last three are empty, as MNE's are.
- Rearrangements come from vorn's generator (rearrangement k a function
  of the seed and k), the unpermuted data always the first; when
  ``n_permutations`` is at least the number of distinct rearrangements, or
  ``'all'``, all of them are used, each once. MNE's ``'all'`` drops one,
  and its one-sided exhaustive count takes the unpermuted data twice, in
  place of the flip of every row; vorn does neither.
- ``stat_fun`` may be None or MNE's own ``ttest_1samp_no_p`` (one sample)
  or ``f_oneway`` (groups), recognised by module and name, which vorn
  computes itself; any other function is refused.
- ``n_jobs`` sets vorn's threads (-1 or None: all cores; the results are
  the same for any number); ``t_power`` with TFCE, ``buffer_size``,
  ``check_disjoint`` and ``verbose`` are accepted and change nothing;
  ``step_down_p`` must be 0 (MNE's step-down of clusters is not run).
- ``H0`` holds one value per rearrangement of vorn's, the unpermuted
  data's first: its largest TFCE, or its largest cluster extent or mass
  (of |t| for tail 0, 0 where it has no cluster), negated for tail -1 (the
  most negative); two-sided and exhaustive, all 2**N sign flips, which
  pair into MNE's 2**(N-1) of one |t| each. MNE's own H0 of clusters
  keeps the sign of each maximum's cluster for tail 0.

E and H for other data: MNE, and these functions, use E = 0.5 and H = 2 on
every kind of map, time courses (1-D), time x frequency (2-D) and channels
x times included, as Smith and Nichols (2009) proposed them for volumes;
Mensen and Khatami (2013) use E = 2/3, H = 2 for EEG channels x times; on
a surface vorn's default is E = 1, H = 2. :func:`vorn.permtest` takes any E
and H, on the same grids (a time course ``(N, nt)``, a time-frequency map
``(N, nt, nf)``) or on the graph of ``mne.stats.combine_adjacency``.
"""

from __future__ import annotations

import numbers
from typing import Any, List, Optional, Sequence, Tuple

import numpy as np

from . import _api
from ._study import PermResult, permtest

# MNE's own statistic functions, by module and name (MNE is not imported).
MNE_STATS = "mne.stats.parametric"
E_MNE, H_MNE = 0.5, 2.0

MSG_THRESHOLD_SIGN = ("vorn.mne: a cluster-forming threshold must be a finite number of at "
                      "least 0 for tail 0 or 1 (and for the F of groups), of at most 0 for tail "
                      "-1, as MNE takes it.")
MSG_T_POWER = ("vorn.mne: t_power must be 0 (a cluster's extent) or 1 (its mass, the sum of the "
               "statistic) with a cluster-forming threshold.")
MSG_THRESHOLD = ("vorn.mne: threshold must be a number, None, 'tfce' or a dict with the keys "
                 "'start' and 'step'.")
MSG_START = ("vorn.mne: threshold['start'] must be a finite number, the TFCE integral's lower "
             "limit (threshold['step'] is ignored: the integral is exact).")
MSG_TAIL = "vorn.mne: tail must be -1, 0 or 1."
MSG_N_PERM = "vorn.mne: n_permutations must be a whole number of at least 1, or 'all'."
MSG_OUT_TYPE = "vorn.mne: out_type must be 'indices' or 'mask'."
MSG_STEP_DOWN = ("vorn.mne: step_down_p must be 0: vorn does not run MNE's step-down test of "
                 "clusters (and TFCE's p-values need none).")
MSG_X = ("vorn.mne: X must be an array of real numbers, observations first: (n_observations, "
         "p[, q[, r]]).")
MSG_X_ST = ("vorn.mne: X must be an array of real numbers of shape (n_observations, n_times, "
            "n_vertices).")
MSG_GROUPS = ("vorn.mne: X must be a list of at least two arrays, one per group, each of shape "
              "(n_observations, p[, q[, r]]) with the same p[, q[, r]].")
MSG_MAX_STEP = "vorn.mne: max_step must be a whole number of at least 1."
MSG_SEED = "vorn.mne: seed must be None or a whole number from 0 to 2**32 - 1."
MSG_N_JOBS = "vorn.mne: n_jobs must be a whole number (-1: all cores) or None."
MSG_FEW = "vorn.mne: X must hold at least 2 observations (of each group), for a statistic."
MSG_ADJ_SPARSE = ("vorn.mne: adjacency must be a SciPy sparse matrix (as "
                  "mne.channels.find_ch_adjacency and mne.stats.combine_adjacency make it), "
                  "None or False.")


def _msg_stat_fun(name: str, allowed: str) -> str:
    return (f"vorn.mne: stat_fun {name} is not one vorn computes; give None or MNE's own "
            f"mne.stats.{allowed}, or call MNE itself for a statistic of your own.")


def _msg_adjacency(n: int, sizes: Sequence[int]) -> str:
    return (f"vorn.mne: adjacency has {n} rows, but must be square with one row per location "
            f"({' or '.join(str(s) for s in sizes)} here), or None, or False.")


def _msg_exclude(shape: Tuple[int, ...]) -> str:
    return f"vorn.mne: exclude must be a boolean array of the shape of one observation, {shape}."


# 'all' beyond this many rearrangements would run for hours: a number is
# asked for instead.
ALL_AT_MOST = 2**24


def _msg_all(distinct: int) -> str:
    many = f"{distinct:,}" if distinct < 2**62 else "more than 2**62"
    return (f"vorn.mne: n_permutations='all' would be {many} rearrangements, more than the "
            f"{ALL_AT_MOST:,} it runs at the most; give a number of them instead.")


def _stat_name(stat_fun: Any) -> str:
    return f"{getattr(stat_fun, '__module__', '?')}.{getattr(stat_fun, '__name__', repr(stat_fun))}"


def _check_stat_fun(stat_fun: Any, allowed: str) -> None:
    """None, or MNE's own function of that name (its module and name: a
    wrapper or a partial of it is another statistic)."""
    if stat_fun is None:
        return
    if getattr(stat_fun, "__module__", None) == MNE_STATS and \
            getattr(stat_fun, "__name__", None) == allowed:
        return
    raise ValueError(_msg_stat_fun(_stat_name(stat_fun), allowed))


def _is_cluster_threshold(threshold: Any) -> bool:
    """A cluster-forming threshold (a number, or None: MNE's default), not
    TFCE's."""
    return threshold is None or (isinstance(threshold, numbers.Real)
                                 and not isinstance(threshold, bool))


def _cluster_threshold(threshold: Any, tail: int) -> Any:
    """The study's cluster_threshold of MNE's: None is the value of p 0.05
    (the study's 'p=' rule takes the residual degrees of freedom, halves p
    for tail 0, and takes F's numerator and denominator degrees, as MNE's
    default does); a number must have the tail's sign and is taken by its
    size."""
    if threshold is None:
        return "p=0.05"
    value = float(threshold)
    if not np.isfinite(value) or (value < 0 and tail >= 0) or (value > 0 and tail < 0):
        raise ValueError(MSG_THRESHOLD_SIGN)
    # MNE's clusters lie strictly beyond the threshold; the study refuses
    # 0, and the smallest positive double excludes no float32 statistic
    # but 0 itself.
    return abs(value) if value != 0 else float(np.nextafter(0.0, 1.0))


def _weighting(t_power: Any) -> str:
    """'e' (extent) or 'm' (mass) for MNE's t_power, the suffix of the
    study's cluster fields."""
    if isinstance(t_power, numbers.Real) and not isinstance(t_power, bool) and \
            float(t_power) in (0.0, 1.0):
        return "e" if float(t_power) == 0.0 else "m"
    raise ValueError(MSG_T_POWER)


def _tfce_start(threshold: Any) -> float:
    """The lower limit of the TFCE integral threshold asks for (its size:
    MNE's start is negative for tail -1), or refused."""
    if isinstance(threshold, str):
        if threshold != "tfce":
            raise ValueError(MSG_THRESHOLD)
        return 0.0
    if isinstance(threshold, dict):
        if set(threshold) != {"start", "step"}:
            raise ValueError(MSG_THRESHOLD)
        start = threshold["start"]
        if not isinstance(start, numbers.Real) or isinstance(start, bool) or \
                not np.isfinite(float(start)):
            raise ValueError(MSG_START)
        return abs(float(start))
    raise ValueError(MSG_THRESHOLD)


def _tail(tail: Any) -> int:
    if isinstance(tail, bool) or not isinstance(tail, numbers.Integral) or tail not in (-1, 0, 1):
        raise ValueError(MSG_TAIL)
    return int(tail)


def _n_perm(n_permutations: Any, distinct: int, classes: int) -> int:
    """vorn's n_perm: all distinct rearrangements for 'all' or for at least
    as many as MNE counts (classes: two-sided sign flips come in pairs of
    one |statistic|, which MNE counts once and vorn twice)."""
    if isinstance(n_permutations, str) and n_permutations == "all":
        if distinct > ALL_AT_MOST:
            raise ValueError(_msg_all(distinct))
        return distinct
    if isinstance(n_permutations, bool) or not isinstance(n_permutations, numbers.Integral) \
            or int(n_permutations) < 1:
        raise ValueError(MSG_N_PERM)
    return distinct if int(n_permutations) >= classes else int(n_permutations)


def _seed(seed: Any) -> int:
    if seed is None:
        return int(np.random.SeedSequence().generate_state(1)[0])
    if isinstance(seed, np.random.RandomState):
        return int(seed.randint(0, 2**31 - 1))
    if isinstance(seed, bool) or not isinstance(seed, numbers.Integral) or \
            not 0 <= int(seed) < 2**32:
        raise ValueError(MSG_SEED)
    return int(seed)


def _threads(n_jobs: Any) -> Optional[int]:
    if n_jobs is None or (isinstance(n_jobs, numbers.Integral) and n_jobs == -1):
        return None
    if isinstance(n_jobs, bool) or not isinstance(n_jobs, numbers.Integral):
        raise ValueError(MSG_N_JOBS)
    return _api._threads(int(n_jobs))


def _observations(X: Any, message: str) -> np.ndarray:
    try:
        arr = np.asarray(X)
    except Exception:  # noqa: BLE001 -- anything that is not an array
        raise ValueError(message) from None
    if arr.dtype.kind not in "biuf" or arr.ndim < 2 or arr.ndim > 4 or arr.size == 0:
        raise ValueError(message)
    return np.ascontiguousarray(arr, dtype=np.float64)


def _lattice(shape: Tuple[int, ...]) -> Any:
    """MNE's regular lattice over a map of this shape: each location joined
    to its neighbours one step along each axis (C order)."""
    import scipy.sparse as sp

    n = int(np.prod(shape))
    index = np.arange(n).reshape(shape)
    rows, cols = [], []
    for axis in range(len(shape)):
        a = np.take(index, np.arange(shape[axis] - 1), axis=axis).ravel()
        b = np.take(index, np.arange(1, shape[axis]), axis=axis).ravel()
        rows += [a, b]
        cols += [b, a]
    r = np.concatenate(rows) if rows else np.zeros(0, np.int64)
    c = np.concatenate(cols) if cols else np.zeros(0, np.int64)
    return sp.csr_matrix((np.ones(r.size), (r, c)), shape=(n, n))


def _space_time(space: Any, n_times: int, max_step: int) -> Any:
    """The graph of n_times copies of a spatial graph (C order: time first,
    space fastest, as X's (n_times, n_vertices) maps), each location also
    joined to itself up to max_step time points away."""
    import scipy.sparse as sp

    n_space = space.shape[0]
    steps = sp.diags([np.ones(n_times - d) for d in range(1, max_step + 1)] +
                     [np.ones(n_times - d) for d in range(1, max_step + 1)],
                     list(range(1, max_step + 1)) + [-d for d in range(1, max_step + 1)],
                     shape=(n_times, n_times)) if n_times > 1 else sp.csr_matrix((1, 1))
    return (sp.kron(sp.eye(n_times), space) + sp.kron(steps, sp.eye(n_space))).tocsr()


def _geometry(adjacency: Any, shape: Tuple[int, ...], max_step: Any, spatio_temporal: bool) -> Any:
    """The graph of one observation's locations (shape, C order), from
    adjacency as MNE takes it: None a lattice (over space, joined over
    time, for the spatio-temporal functions), False no neighbours, a
    matrix over every location, or over the last axis alone (space), its
    copies joined along the time axis up to max_step apart."""
    import scipy.sparse as sp

    n = int(np.prod(shape))
    if isinstance(max_step, bool) or not isinstance(max_step, numbers.Integral) or max_step < 1:
        raise ValueError(MSG_MAX_STEP)
    if adjacency is False:
        return sp.csr_matrix((n, n))
    if adjacency is None:
        if spatio_temporal:
            return _space_time(_lattice(shape[-1:]), shape[0], int(max_step))
        return _lattice(shape)
    if not _api._is_sparse(adjacency):
        raise ValueError(MSG_ADJ_SPARSE)
    rows = int(adjacency.shape[0])
    if adjacency.shape == (n, n):
        return adjacency
    if len(shape) == 2 and adjacency.shape == (shape[-1], shape[-1]):
        return _space_time(sp.csr_matrix(adjacency), shape[0], int(max_step))
    raise ValueError(_msg_adjacency(rows, (n, shape[-1]) if len(shape) == 2 else (n,)))


def _mask(exclude: Any, shape: Tuple[int, ...], spatial: bool) -> np.ndarray:
    """The locations tested: all but exclude's (a boolean map; for the
    spatio-temporal functions, spatial_exclude's vertex numbers at every
    time point)."""
    if exclude is None:
        # Every location, those of all-zero data too (vorn's own default
        # leaves those out; MNE tests them).
        return np.ones(shape, dtype=bool)
    if spatial:
        keep = np.ones(shape, dtype=bool)
        idx = np.asarray(exclude)
        if idx.dtype.kind not in "iu" or idx.ndim != 1 or \
                (idx.size and (idx.min() < 0 or idx.max() >= shape[-1])):
            raise ValueError(f"vorn.mne: spatial_exclude must be vertex numbers from 0 to "
                             f"{shape[-1] - 1}.")
        keep[:, idx] = False
        return keep
    ex = np.asarray(exclude)
    if ex.dtype != bool or ex.shape != shape:
        raise ValueError(_msg_exclude(shape))
    return ~ex


def _clusters(shape: Tuple[int, ...], out_type: str, where: np.ndarray,
              lattice: bool) -> List[Any]:
    """MNE's clusters of TFCE: each location tested its own, in C order
    (as MNE gives them: a mask of a time course on its lattice as a
    slice)."""
    n = int(np.prod(shape))
    if out_type == "mask" and lattice and len(shape) == 1:
        return [slice(int(i), int(i) + 1) for i in where]
    if out_type == "indices":
        coords = np.unravel_index(where, shape)
        return [tuple(c[i:i + 1] for c in coords) for i in range(where.size)]
    out = []
    for i in where:
        m = np.zeros(n, dtype=bool)
        m[i] = True
        out.append(m.reshape(shape))
    return out


def _returns(res: PermResult, stat: str, shape: Tuple[int, ...], out_type: str, tail: int,
             lattice: bool) -> Tuple[np.ndarray, List[Any], np.ndarray, np.ndarray]:
    """(t_obs, clusters, cluster_pv, H0) of a study: the TFCE map, one
    cluster per location, their corrected p-values, and each
    rearrangement's maximum (the unpermuted data's first), oriented as the
    tail tests it."""
    tfce, p, null = ((res.f_tfce, res.f_p_fwe, res.null_f_tfce) if stat == "f" else
                     (res.tfce, res.p_fwe, res.null_tfce))
    assert p is not None  # a whole study's result has its p-values
    return _outputs(np.asarray(tfce[0], dtype=np.float64), np.asarray(p[0], dtype=np.float64),
                    np.asarray(null[:, 0], dtype=np.float64), res.mask, shape, out_type, tail,
                    lattice)


def _outputs(tfce: np.ndarray, p: np.ndarray, null: np.ndarray, mask: np.ndarray,
             shape: Tuple[int, ...], out_type: str, tail: int,
             lattice: bool) -> Tuple[np.ndarray, List[Any], np.ndarray, np.ndarray]:
    """The four returns of a TFCE map, its p-values and the null of the
    oriented maxima."""
    H0 = -null if tail == -1 else null  # tail -1: the most negative TFCE of each
    where = np.flatnonzero(mask.reshape(-1))
    return (tfce.reshape(shape), _clusters(shape, out_type, where, lattice),
            p.reshape(-1)[where], H0)


def _cluster_format(members: np.ndarray, shape: Tuple[int, ...], out_type: str,
                    lattice: bool) -> Any:
    """One cluster (its flat C-order locations, ascending) as MNE gives
    it: a tuple of index arrays, or a mask (a time course's on its lattice
    a tuple of one slice: its clusters are runs)."""
    if out_type == "indices":
        return tuple(np.unravel_index(members, shape))
    if lattice and len(shape) == 1:
        return (slice(int(members[0]), int(members[-1]) + 1),)
    m = np.zeros(int(np.prod(shape)), dtype=bool)
    m[members] = True
    return m.reshape(shape)


def _cluster_returns(res: PermResult, stat: str, weighting: str, observed: np.ndarray,
                     shape: Tuple[int, ...], out_type: str, tail: int,
                     lattice: bool) -> Tuple[np.ndarray, Any, np.ndarray, np.ndarray]:
    """(t_obs, clusters, cluster_pv, H0) of a study with cluster inference:
    the statistic (observed: its values at every location, the excluded
    ones too, as MNE's t_obs has them), the observed clusters in MNE's
    order (the positive ones before the negative ones, each by its first
    location), their FWE p of extent ('e') or mass ('m'), and each
    rearrangement's largest extent or mass, negated for tail -1."""
    f = "f_" if stat == "f" else ""
    labels = np.asarray(getattr(res, f + "cluster_labels")[0]).reshape(-1)
    p_map = getattr(res, f + "p_cluster" + weighting)
    null = np.asarray(getattr(res, "null_" + f + "cluster" + weighting)[:, 0], dtype=np.float64)
    assert p_map is not None  # a whole study's result has its p-values
    p_flat = np.asarray(p_map[0], dtype=np.float64).reshape(-1)
    t_obs = observed.reshape(shape)
    flat = observed.reshape(-1)
    order = np.argsort(labels, kind="stable")
    counts = np.bincount(labels.astype(np.int64), minlength=1)
    starts = np.cumsum(counts)[:-1]
    groups = np.split(order, starts)[1:]  # label 0 is no cluster
    found = [g for g in groups if g.size]
    if not found:
        empty = np.array([], dtype=np.float64)
        return t_obs, empty.copy(), empty.copy(), empty
    # Within a label the stable sort kept C order; MNE lists tail 0's
    # positive clusters first.
    found.sort(key=lambda g: (bool(flat[g[0]] < 0), int(g[0])))
    clusters = [_cluster_format(g, shape, out_type, lattice) for g in found]
    pv = np.array([p_flat[g[0]] for g in found], dtype=np.float64)
    return t_obs, clusters, pv, -null if tail == -1 else null


def _observed(stat_map: np.ndarray, data: np.ndarray, statistic: Any,
              mask: np.ndarray) -> np.ndarray:
    """The study's statistic map (float64), its excluded locations (which
    the study leaves 0) filled by statistic from the data."""
    out = np.asarray(stat_map, dtype=np.float64).reshape(-1).copy()
    off = ~mask.reshape(-1)
    if off.any():
        out[off] = statistic(data[None][:, :, off])[0]
    return out


def _tfce_from(stat: np.ndarray, start: float, geom: Any, tail: int,
               threads: Optional[int]) -> np.ndarray:
    """TFCE of each row of stat integrated from start: the integral of
    e(h)**E * h**H over h from start to each value (0 below start), exact,
    as the TFCE of the map less that of the map held within +-start (below
    start the two have the same super-level sets, so the same integrand).
    The negative side too for tail 0; tail -1 enhances -stat."""
    o = (-stat if tail == -1 else stat).astype(np.float32)
    neg = tail == 0
    full = _api.tfce_stack(o, E_MNE, H_MNE, geom, calc_neg=neg, n_threads=threads)
    held = _api.tfce_stack(np.clip(o, -start, start), E_MNE, H_MNE, geom, calc_neg=neg,
                           n_threads=threads)
    out = full.astype(np.float64) - held.astype(np.float64)
    return -out if tail == -1 else out


def _from_start(res: PermResult, Y: np.ndarray, statistic: Any, start: float, geom: Any,
                tail: int, threads: Optional[int]) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The TFCE map integrated from start, its corrected p-values and the
    null of maxima, over the study's own rearrangements (res.rearrangements:
    the 1-based source row of each position, negative where flipped), the
    statistic of each made by statistic(Ys) from the rearranged data Ys
    (batch x N x V)."""
    R = np.asarray(res.rearrangements)
    keep = res.mask.reshape(-1)
    rows = max(1, int(2**26 // max(1, Y.size * 8)))
    maxima, observed = [], None
    for b in range(0, R.shape[0], rows):
        part = R[b:b + rows]
        src = np.abs(part).astype(np.int64) - 1
        Ys = np.sign(part)[:, :, None] * Y.astype(np.float64)[src]
        tf = _tfce_from(statistic(Ys), start, geom, tail, threads)
        tf[:, ~keep] = 0.0
        o = np.abs(tf) if tail == 0 else tail * tf
        maxima.append(o.max(1))
        if observed is None:
            observed = tf[0]
    assert observed is not None
    null = np.concatenate(maxima)
    o_obs = np.abs(observed) if tail == 0 else tail * observed
    p = (null[None, :] >= o_obs[:, None]).mean(1)
    return observed, p, null


def _t_of(Ys: np.ndarray) -> np.ndarray:
    """One-sample t of each rearranged batch (batch x N x V)."""
    n = Ys.shape[1]
    sd = Ys.std(1, ddof=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t = Ys.mean(1) / (sd / np.sqrt(n))
    return np.where(sd > 0, t, 0.0)


def _f_of(sizes: Sequence[int]) -> Any:
    """One-way ANOVA's F of each rearranged batch, the rows in groups of
    these sizes, in order."""
    edges = np.cumsum([0] + list(sizes))
    k, N = len(sizes), int(edges[-1])

    def f(Ys: np.ndarray) -> np.ndarray:
        grand = Ys.mean(1)
        between = np.zeros(grand.shape)
        within = np.zeros(grand.shape)
        for j in range(k):
            g = Ys[:, edges[j]:edges[j + 1]]
            m = g.mean(1)
            between += g.shape[1] * (m - grand) ** 2
            within += ((g - m[:, None]) ** 2).sum(1)
        with np.errstate(divide="ignore", invalid="ignore"):
            F = (between / (k - 1)) / (within / (N - k))
        return np.where(within > 0, F, 0.0)
    return f


def _check_common(out_type: Any, step_down_p: Any) -> None:
    if out_type not in ("indices", "mask"):
        raise ValueError(MSG_OUT_TYPE)
    if step_down_p != 0:
        raise ValueError(MSG_STEP_DOWN)


def _one_sample(X: Any, threshold: Any, n_permutations: Any, tail: Any, stat_fun: Any,
                adjacency: Any, n_jobs: Any, seed: Any, max_step: Any, exclude: Any,
                step_down_p: Any, t_power: Any, out_type: Any, spatio_temporal: bool):
    data = _observations(X, MSG_X_ST if spatio_temporal else MSG_X)
    if spatio_temporal and data.ndim != 3:
        raise ValueError(MSG_X_ST)
    if data.shape[0] < 2:
        raise ValueError(MSG_FEW)
    _check_stat_fun(stat_fun, "ttest_1samp_no_p")
    clustered = _is_cluster_threshold(threshold)
    t = _tail(tail)
    start = 0.0 if clustered else _tfce_start(threshold)
    cluster_threshold = _cluster_threshold(threshold, t) if clustered else None
    weighting = _weighting(t_power) if clustered else ""
    _check_common(out_type, step_down_p)
    shape = tuple(int(s) for s in data.shape[1:])
    geom = _geometry(adjacency, shape, max_step, spatio_temporal)
    mask = _mask(exclude, shape, spatio_temporal).reshape(-1)
    N = data.shape[0]
    distinct = 2**N if N < 62 else 2**62
    Y = data.reshape(N, -1).astype(np.float32)
    res = permtest(Y, None, None, geom, save_rearrangements=start > 0,
                   n_perm=_n_perm(n_permutations, distinct, distinct // 2 if t == 0 else distinct),
                   scheme="flip", E=E_MNE, H=H_MNE,
                   tail=t, mask=mask, cluster_threshold=cluster_threshold,
                   seed=_seed(seed), n_threads=_threads(n_jobs))
    if clustered:
        observed = _observed(res.t[0], Y.astype(np.float64), _t_of, mask)
        return _cluster_returns(res, "t", weighting, observed, shape, str(out_type), t,
                                adjacency is None)
    if start > 0:
        return _outputs(*_from_start(res, Y, _t_of, start, geom, t, _threads(n_jobs)), res.mask,
                        shape, str(out_type), t, adjacency is None)
    return _returns(res, "t", shape, str(out_type), t, adjacency is None)


def _groups(X: Any, threshold: Any, n_permutations: Any, tail: Any, stat_fun: Any,
            adjacency: Any, n_jobs: Any, seed: Any, max_step: Any, exclude: Any,
            step_down_p: Any, t_power: Any, out_type: Any, spatio_temporal: bool):
    if not isinstance(X, (list, tuple)) or len(X) < 2:
        raise ValueError(MSG_GROUPS)
    groups = [_observations(x, MSG_GROUPS) for x in X]
    if len({g.shape[1:] for g in groups}) != 1 or (spatio_temporal and groups[0].ndim != 3):
        raise ValueError(MSG_X_ST if spatio_temporal else MSG_GROUPS)
    if min(g.shape[0] for g in groups) < 2:
        raise ValueError(MSG_FEW)
    _check_stat_fun(stat_fun, "f_oneway")
    clustered = _is_cluster_threshold(threshold)
    start = 0.0 if clustered else _tfce_start(threshold)
    # F is one-sided: larger is more extreme, whatever tail says (MNE
    # ignores it too, with a warning).
    _tail(tail)
    cluster_threshold = _cluster_threshold(threshold, 1) if clustered else None
    weighting = _weighting(t_power) if clustered else ""
    _check_common(out_type, step_down_p)
    shape = tuple(int(s) for s in groups[0].shape[1:])
    geom = _geometry(adjacency, shape, max_step, spatio_temporal)
    sizes = [g.shape[0] for g in groups]
    k = len(groups)
    Y = np.concatenate([g.reshape(g.shape[0], -1) for g in groups]).astype(np.float32)
    # One column per group; the F-test of every difference from the last
    # is one-way ANOVA's F, the statistic of MNE's f_oneway.
    design = np.repeat(np.eye(k), sizes, axis=0)
    C = np.hstack([np.eye(k - 1), -np.ones((k - 1, 1))])
    distinct = _multinomial(sizes)
    mask = _mask(exclude, shape, spatio_temporal).reshape(-1)
    res = permtest(Y, design, C, geom, n_perm=_n_perm(n_permutations, distinct, distinct),
                   save_rearrangements=start > 0,
                   scheme="perm",
                   E=E_MNE, H=H_MNE, tail=1, mask=mask, cluster_threshold=cluster_threshold,
                   seed=_seed(seed), n_threads=_threads(n_jobs), ftests=np.ones((1, k - 1)))
    if clustered:
        observed = _observed(res.f[0], Y.astype(np.float64), _f_of(sizes), mask)
        return _cluster_returns(res, "f", weighting, observed, shape, str(out_type), 1,
                                adjacency is None)
    if start > 0:
        return _outputs(*_from_start(res, Y, _f_of(sizes), start, geom, 1, _threads(n_jobs)),
                        res.mask, shape, str(out_type), 1, adjacency is None)
    return _returns(res, "f", shape, str(out_type), 1, adjacency is None)


def _multinomial(sizes: Sequence[int]) -> int:
    """The distinct assignments of the rows to groups of these sizes (held
    below 2**62)."""
    total, out = 0, 1
    for s in sizes:
        for i in range(1, s + 1):
            total += 1
            out = out * total // i
            if out >= 2**62:
                return 2**62
    return out


def permutation_cluster_1samp_test(X, threshold=None, n_permutations=1024, tail=0,
                                   stat_fun=None, adjacency=None, n_jobs=None, seed=None,
                                   max_step=1, exclude=None, step_down_p=0, t_power=1,
                                   out_type="indices", check_disjoint=False, buffer_size=1000,
                                   verbose=None):
    """MNE's ``permutation_cluster_1samp_test`` by vorn: a one-sample test
    by sign flips of X (n_observations, p[, q[, r]]), by clusters at a
    cluster-forming threshold (a number, or None: MNE's default) or by
    exact TFCE (a dict or 'tfce'); see the module's help for what differs
    from MNE. Returns ``(t_obs, clusters, cluster_pv, H0)``: the t map
    (X.shape[1:]) and its clusters, or the TFCE map and one cluster per
    location (C order, as ``out_type`` says); each cluster's family-wise
    corrected p-value; and each rearrangement's largest cluster extent or
    mass (``t_power`` 0 or 1), or TFCE (the unpermuted data's first)."""
    return _one_sample(X, threshold, n_permutations, tail, stat_fun, adjacency, n_jobs, seed,
                       max_step, exclude, step_down_p, t_power, out_type, False)


def spatio_temporal_cluster_1samp_test(X, threshold=None, n_permutations=1024, tail=0,
                                       stat_fun=None, adjacency=None, n_jobs=None, seed=None,
                                       max_step=1, spatial_exclude=None, step_down_p=0,
                                       t_power=1, out_type="indices", check_disjoint=False,
                                       buffer_size=1000, verbose=None):
    """MNE's ``spatio_temporal_cluster_1samp_test`` by vorn: X of shape
    (n_observations, n_times, n_vertices), adjacency over the vertices
    (joined over time up to max_step apart) or over every location (as
    ``mne.stats.combine_adjacency`` makes it). Returns as
    :func:`permutation_cluster_1samp_test`."""
    return _one_sample(X, threshold, n_permutations, tail, stat_fun, adjacency, n_jobs, seed,
                       max_step, spatial_exclude, step_down_p, t_power, out_type, True)


def permutation_cluster_test(X, threshold=None, n_permutations=1024, tail=0, stat_fun=None,
                             adjacency=None, n_jobs=None, seed=None, max_step=1, exclude=None,
                             step_down_p=0, t_power=1, out_type="indices", check_disjoint=False,
                             buffer_size=1000, verbose=None):
    """MNE's ``permutation_cluster_test`` by vorn: one-way ANOVA's F of the
    groups X (a list of arrays, observations first), the rows permuted
    across groups, TFCE exact (tail 1: F is one-sided). Returns as
    :func:`permutation_cluster_1samp_test`."""
    return _groups(X, threshold, n_permutations, tail, stat_fun, adjacency, n_jobs, seed,
                   max_step, exclude, step_down_p, t_power, out_type, False)


def spatio_temporal_cluster_test(X, threshold=None, n_permutations=1024, tail=0, stat_fun=None,
                                 adjacency=None, n_jobs=None, seed=None, max_step=1,
                                 spatial_exclude=None, step_down_p=0, t_power=1,
                                 out_type="indices", check_disjoint=False, buffer_size=1000,
                                 verbose=None):
    """MNE's ``spatio_temporal_cluster_test`` by vorn: groups of arrays
    (n_observations, n_times, n_vertices), as
    :func:`permutation_cluster_test`, the adjacency as
    :func:`spatio_temporal_cluster_1samp_test` takes it."""
    return _groups(X, threshold, n_permutations, tail, stat_fun, adjacency, n_jobs, seed,
                   max_step, spatial_exclude, step_down_p, t_power, out_type, True)
