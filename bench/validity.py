#!/usr/bin/python3
"""The validity benchmark: null simulations of the designs real studies use,
and the family-wise error of TFCE and of the statistic itself at alpha 0.05
(a null data set is a false positive when any element has p <= 0.05).

    /usr/bin/python3 bench/validity.py BUILD [--quick] [--sets N] [--perms R]
                                             [--base BUILD0]

(make validity; in make check, --quick.) Every data set is smooth Gaussian
noise on a 10 x 10 x 10 grid (sigma 1 voxel, unit variance at every
element), with no effect of interest; 2,000 of them per design (--sets),
each tested by vorn.permtest with 500 rearrangements (--perms; fewer when
the design allows fewer and all are enumerated), seed = the set's number,
on all cores. Each figure of the designs that must be valid has to fall
inside the exact 99 % binomial interval of the false-positive rate around
0.05 (with the 18 figures of those designs, a 95 % interval would be
missed by chance); the run fails otherwise. Beside them, the cases the
fixes are for, expected outside:

- unequal variances without variance groups (t instead of Aspin-Welch v);
- the paired design with free sign flips (no blocks);
- the old partition on the uncentred ANCOVA, the nuisance being the
  columns where c is zero: [g1 g2 age] with c = [1 -1 0] leaves the mean
  out of it. With --base (a build of the code before the contrast's own
  partition) that build runs the design; otherwise it is emulated here,
  outside vorn: the same Freedman-Lane with that nuisance, in numpy, the
  TFCE by vorn.tfce_stack.

Last, for information and not checked, the unequal-variance design
mirrored, the larger variance in the smaller group, with variance groups
under permutations and under sign flips: v is only asymptotically pivotal
when rows of unequal variance are exchanged (Janssen 1997, "Studentized
permutation tests for non-i.i.d. hypotheses and the generalized
Behrens-Fisher problem"), and far in the tail, where the family-wise error
of a map lies, 5 rows are far from that limit.

Cluster inference and the correction across contrasts are tested the
same way, on the same null sets: the family-wise error of the cluster
extent and of the cluster mass at the cluster-forming threshold p = 0.01
(one-sample and two groups), and, the two groups' two signs being two
one-sided contrasts with correct_contrasts, that of p_cfwe and p_cfwe_t.
The false discovery rate takes null-plus-signal data: the one-sample
design with an effect of 1.5 sd in a block of an eighth of the grid; a set's
false discovery proportion is the share of the elements with an
FDR-adjusted p <= 0.05 that lie outside the block, and its mean over the
sets, within its normal interval, must not exceed q = 0.05 for the
statistic (Benjamini and Hochberg 1995 bound it by q m0 / m); TFCE's is
shown beside it.

Run on a build that lacks blocks, variance groups or F-tests, the designs
that need them are reported as not supported (the table before the fix).
The table is printed and written to BUILD/validity/table.txt.

--quick (make check): 200 elements, 150 null sets of 150 rearrangements,
only the designs that must be valid, against a 99.99 % interval: it catches
what is grossly off, and, every seed being fixed, it cannot be flaky.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

import numpy as np
from scipy import ndimage, stats

ALPHA = 0.05
SIGMA = 1.0  # smoothing, voxels
PAD = 4  # voxels of noise beyond each face, cropped off: every element alike


@dataclass
class Case:
    """One design's null data set and the call that tests it."""
    Y: np.ndarray
    X: Optional[np.ndarray]
    C: Optional[np.ndarray]
    options: dict


def noise(rng: np.random.Generator, N: int, grid: tuple, sd: Any = 1.0) -> np.ndarray:
    """N smooth unit-variance maps (V x N, x fastest down a column), scaled
    by sd (a number, or one per map)."""
    shape = tuple(g + 2 * PAD for g in grid)
    raw = rng.standard_normal((N,) + shape[::-1])  # (N, z, y, x)
    sm = ndimage.gaussian_filter(raw, sigma=(0, SIGMA, SIGMA, SIGMA), mode="constant")
    crop = sm[:, PAD:-PAD, PAD:-PAD, PAD:-PAD] / kernel_norm()
    Y = crop.reshape(N, -1).T
    return np.asfortranarray((Y * np.asarray(sd, dtype=np.float64)).astype(np.float32))


def kernel_norm() -> float:
    """The standard deviation that the smoothing leaves to unit-variance
    noise: the 2-norm of its kernel."""
    delta = np.zeros((4 * PAD + 1,) * 3)
    delta[(2 * PAD,) * 3] = 1.0
    return float(np.sqrt((ndimage.gaussian_filter(delta, SIGMA, mode="constant") ** 2).sum()))


def onehot(labels: np.ndarray) -> np.ndarray:
    return (labels[:, None] == np.unique(labels)[None, :]).astype(np.float64)


# -- The designs: each makes a null data set from (rng, grid) -------------

TWO_GROUPS = np.r_[np.ones(5), np.zeros(11)]  # 5 vs 11
SUBJECT2, COND2 = np.repeat(np.arange(8), 2), np.tile([0.0, 1.0], 8)  # paired 8 x 2
SUBJECT3, COND3 = np.repeat(np.arange(8), 3), np.tile([0, 1, 2], 8)  # 3 conditions x 8


def one_sample(rng: np.random.Generator, grid: tuple) -> Case:
    return Case(noise(rng, 16, grid), None, None, {})


def two_groups(rng: np.random.Generator, grid: tuple) -> Case:
    X = np.column_stack([np.ones(16), TWO_GROUPS])
    return Case(noise(rng, 16, grid), X, np.array([[0.0, 1.0]]), {})


def unequal(with_vg: bool, sd5: float = 1.0, sd11: float = 3.0,
            scheme: Optional[str] = None) -> Callable[[np.random.Generator, tuple], Case]:
    def make(rng: np.random.Generator, grid: tuple) -> Case:
        g = TWO_GROUPS
        X = np.column_stack([g, 1 - g])
        Y = noise(rng, 16, grid, np.where(g == 1, sd5, sd11))
        opts: dict = {"vg": g.astype(np.int32) + 1} if with_vg else {}
        if scheme:
            opts["scheme"] = scheme
        return Case(Y, X, np.array([[1.0, -1.0]]), opts)
    return make


def with_tail(make: Callable[[np.random.Generator, tuple], Case]
              ) -> Callable[[np.random.Generator, tuple], Case]:
    """The design's null sets tested with accel='tail': the family-wise p
    near 0.05 then comes from the generalised Pareto tail of the null."""
    def tail(rng: np.random.Generator, grid: tuple) -> Case:
        case = make(rng, grid)
        return Case(case.Y, case.X, case.C, dict(case.options, accel="tail"))
    return tail


def paired(with_blocks: bool) -> Callable[[np.random.Generator, tuple], Case]:
    def make(rng: np.random.Generator, grid: tuple) -> Case:
        # each subject's own mean map under both conditions
        Y = noise(rng, 16, grid) + 2.0 * np.repeat(noise(rng, 8, grid), 2, axis=1)
        X = np.column_stack([COND2, onehot(SUBJECT2)])
        C = np.zeros((1, 9))
        C[0, 0] = 1.0
        if with_blocks:
            return Case(Y, X, C, {"blocks": SUBJECT2.astype(np.int32) + 1, "scheme": "perm"})
        return Case(Y, X, C, {"scheme": "flip"})
    return make


def repeated(rng: np.random.Generator, grid: tuple) -> Case:
    Y = noise(rng, 24, grid) + 2.0 * np.repeat(noise(rng, 8, grid), 3, axis=1)
    X = np.column_stack([COND3 == 1, COND3 == 2, onehot(SUBJECT3)]).astype(np.float64)
    C = np.zeros((2, 10))
    C[0, 0] = C[1, 1] = 1.0
    return Case(Y, X, C, {"blocks": SUBJECT3.astype(np.int32) + 1, "scheme": "perm",
                          "ftests": np.array([[1.0, 1.0]])})


def ancova(form: str) -> Callable[[np.random.Generator, tuple], Case]:
    def make(rng: np.random.Generator, grid: tuple) -> Case:
        g = np.r_[np.ones(8), np.zeros(8)]
        age = rng.uniform(20, 70, 16)  # uncentred
        # the data have a mean and an age effect; the groups do not differ
        Y = noise(rng, 16, grid) + np.float32(3.0) + (0.02 * age).astype(np.float32)
        if form == "cells":
            return Case(Y, np.column_stack([g, 1 - g, age]), np.array([[1.0, -1.0, 0.0]]), {})
        return Case(Y, np.column_stack([np.ones(16), g, age]), np.array([[0.0, 1.0, 0.0]]), {})
    return make


def with_clusters(make: Callable[[np.random.Generator, tuple], Case]
                  ) -> Callable[[np.random.Generator, tuple], Case]:
    """The design's null sets with cluster inference at p = 0.01."""
    def clusters(rng: np.random.Generator, grid: tuple) -> Case:
        case = make(rng, grid)
        return Case(case.Y, case.X, case.C, dict(case.options, cluster_threshold="p=0.01"))
    return clusters


def both_signs(rng: np.random.Generator, grid: tuple) -> Case:
    """Two groups, each sign a one-sided contrast, corrected over both."""
    case = two_groups(rng, grid)
    return Case(case.Y, case.X, np.array([[0.0, 1.0], [0.0, -1.0]]),
                {"tail": 1, "correct_contrasts": True})


SIGNAL = 1.5  # the effect in the signal region, in noise sd: about t = 6 at N = 16


def signal_region(grid: tuple) -> np.ndarray:
    """The elements (x fastest) of a block in one corner, an eighth of the grid."""
    inside = np.zeros(grid[::-1], dtype=bool)
    inside[:(grid[2] + 1) // 2, :(grid[1] + 1) // 2, :(grid[0] + 1) // 2] = True
    return inside.ravel()


def one_sample_signal(rng: np.random.Generator, grid: tuple) -> Case:
    Y = noise(rng, 16, grid)
    Y[signal_region(grid)] += np.float32(SIGNAL)
    return Case(Y, None, None, {})


@dataclass
class Row:
    key: str
    label: str
    stat: str  # 't', 'v' or 'F'
    make: Callable[[np.random.Generator, tuple], Case]
    data: str  # rows with the same data key test the same null data sets
    expect: str  # 'inside', 'outside' (a case a fix is for) or 'info' (not checked)
    runner: str = "vorn"  # 'vorn', or 'old partition' (base build or emulation)
    # What a data set gives: 'fwe' (TFCE, statistic), 'cluster' (extent,
    # mass), 'cfwe' (TFCE, statistic corrected across the contrasts), each a
    # false positive or not; 'fdr' the false discovery proportions.
    measure: str = "fwe"


COLUMNS = {"fwe": ("FWE TFCE", "FWE stat"), "cluster": ("FWE ext.", "FWE mass"),
           "cfwe": ("cFWE TFCE", "cFWE stat"), "fdr": ("FDP TFCE", "FDP stat")}


ROWS = [
    Row("one", "one-sample, N = 16 (flip)", "t", one_sample, "one", "inside"),
    Row("two", "two groups 5 vs 11 (perm)", "t", two_groups, "two", "inside"),
    # Rows of unequal variance are not exchangeable: the groups take sign
    # flips (the study core refuses permutations that cross them).
    Row("vg", "5 (sd 1) vs 11 (sd 3), vg (flip)", "v", unequal(True, scheme="flip"), "unequal",
        "inside"),
    Row("paired", "paired 8 x 2, blocks (perm)", "t", paired(True), "paired", "inside"),
    Row("tail", "one-sample, N = 16, accel tail", "t", with_tail(one_sample), "one", "inside"),
    Row("tail_two", "two groups 5 vs 11, accel tail", "t", with_tail(two_groups), "two",
        "inside"),
    Row("rm", "repeated measures 3 x 8, blocks", "F", repeated, "rm", "inside"),
    Row("ancova_cells", "ANCOVA [g1 g2 age], c = [1 -1 0]", "t", ancova("cells"), "ancova",
        "inside"),
    Row("ancova_ref", "ANCOVA [1 g age], c = [0 1 0]", "t", ancova("ref"), "ancova", "inside"),
    Row("novg", "5 (sd 1) vs 11 (sd 3), no vg", "t", unequal(False), "unequal", "outside"),
    Row("flips", "paired 8 x 2, free flips", "t", paired(False), "paired", "outside"),
    Row("old", "ANCOVA [g1 g2 age], old partition", "t", ancova("cells"), "ancova", "outside",
        "old partition"),
    Row("clusters", "one-sample, N = 16, clusters p = 0.01", "t", with_clusters(one_sample),
        "one", "inside", measure="cluster"),
    Row("clusters_two", "two groups 5 vs 11, clusters p = 0.01", "t", with_clusters(two_groups),
        "two", "inside", measure="cluster"),
    Row("cfwe", "two groups, both signs, corrected", "t", both_signs, "two", "inside",
        measure="cfwe"),
    # Benjamini and Hochberg (1995): at q the expected false discovery
    # proportion is at most q m0 / m (independent or positively dependent
    # p-values, Benjamini and Yekutieli 2001). TFCE's p-values are not
    # voxelwise: the support it lends spreads the signal region into the
    # null elements around it, so its FDP is shown, not checked.
    Row("fdr", "one-sample + signal, FDR q = 0.05", "t", one_sample_signal, "signal", "inside",
        measure="fdr"),
    Row("vg_rev_flip", "5 (sd 3) vs 11 (sd 1), vg (flip)", "v", unequal(True, 3.0, 1.0, "flip"),
        "reversed", "info"),
]


def data_rng(row: Row, i: int) -> np.random.Generator:
    key = sum(ord(ch) * 131**k for k, ch in enumerate(row.data)) % 2**32
    return np.random.default_rng([key, i])


# -- Running ---------------------------------------------------------------


def numpy_order(vorn: Any) -> bool:
    """Whether the build's Python takes maps observations first (N x V, and
    gives K x V); the builds before took V x N, as a base build may."""
    return hasattr(vorn._api, "maps_first")


def false_positives(res: Any, row: Row, rows: bool, grid: tuple) -> tuple:
    """(TFCE, statistic), or (extent, mass): whether any element has a
    corrected p <= alpha; for 'fdr', the false discovery proportions of the
    FDR-adjusted p <= alpha (rows: the maps are rows of the result, else
    columns)."""
    def first(a: np.ndarray) -> np.ndarray:
        return a[0] if rows else a[:, 0]
    stat = row.stat
    if row.measure == "cluster":
        return (bool(first(res.p_clustere).min() <= ALPHA),
                bool(first(res.p_clusterm).min() <= ALPHA))
    if row.measure == "cfwe":
        return bool(res.p_cfwe.min() <= ALPHA), bool(res.p_cfwe_t.min() <= ALPHA)
    if row.measure == "fdr":
        null = ~signal_region(grid)

        def fdp(p: np.ndarray) -> float:
            found = first(p) <= ALPHA
            return float((found & null).sum() / max(int(found.sum()), 1))
        return fdp(res.p_fdr), fdp(res.p_fdr_t)
    if stat == "F":
        return bool(first(res.f_p_fwe).min() <= ALPHA), bool(first(res.f_p_fwe_f).min() <= ALPHA)
    return bool(first(res.p_fwe).min() <= ALPHA), bool(first(res.p_fwe_t).min() <= ALPHA)


def run_vorn(vorn: Any, row: Row, sets: int, perms: int, grid: tuple) -> Optional[np.ndarray]:
    """sets x 2 false positives, or None when the build lacks an option."""
    out = np.zeros((sets, 2), dtype=np.float64 if row.measure == "fdr" else bool)
    rows = numpy_order(vorn)
    # The maps' x runs fastest: the C order of the grid's sizes reversed.
    for i in range(sets):
        case = row.make(data_rng(row, i), grid)
        try:
            res = vorn.permtest(case.Y.T if rows else case.Y, case.X, case.C,
                                grid[::-1] if rows else grid, n_perm=perms, seed=i + 1,
                                **case.options)
        except TypeError as err:
            if "is not an option" in str(err) or "unexpected keyword" in str(err):
                return None
            raise
        out[i] = false_positives(res, row, rows, grid)
    return out


def old_partition_set(args: tuple) -> tuple:
    """One null set under the old rule, emulated: the nuisance is the
    columns of X where c is zero; Freedman-Lane permutes its residuals and
    adds its fit back; t of the full model; TFCE both signs (E 0.5, H 2);
    the null of each rearrangement's maximum; the unpermuted data count."""
    build, row_key, i, perms, grid = args
    import vorn

    row = next(r for r in ROWS if r.key == row_key)
    case = row.make(data_rng(row, i), grid)
    assert case.X is not None and case.C is not None
    X, c = case.X, case.C[0]
    y = case.Y.astype(np.float64)
    Z = X[:, c == 0]
    fit = y @ (Z @ np.linalg.pinv(Z))
    e = y - fit
    rng = np.random.default_rng([7, i])
    src = np.vstack([np.arange(X.shape[0])] + [rng.permutation(X.shape[0]) for _ in range(perms - 1)])
    Ys = e[:, src].transpose(1, 0, 2) + fit[None]  # perms x V x N
    b = Ys @ np.linalg.pinv(X).T
    res = Ys - b @ X.T
    s2 = (res**2).sum(-1) / (X.shape[0] - np.linalg.matrix_rank(X))
    t = (b @ c) / np.sqrt(s2 * (c @ np.linalg.pinv(X.T @ X) @ c))  # perms x V
    maps = t.astype(np.float32)  # perms x V
    if numpy_order(vorn):
        tfmax = np.abs(vorn.tfce_stack(maps, 0.5, 2.0, grid[::-1], n_threads=1)).max(1)
    else:
        tfmax = np.abs(vorn.tfce_stack(np.asfortranarray(maps.T), 0.5, 2.0, grid,
                                       n_threads=1)).max(0)
    tmax = np.abs(maps).max(1)
    return (bool(np.mean(tfmax >= tfmax[0]) <= ALPHA), bool(np.mean(tmax >= tmax[0]) <= ALPHA))


def run_old_partition(build: str, base: Optional[str], row: Row, sets: int, perms: int,
                      grid: tuple, quick: bool) -> tuple:
    """The old rule's figures: by the base build when there is one, else
    emulated (in parallel over the null sets)."""
    if base:
        cmd = [sys.executable, os.path.abspath(__file__), base, "--rows", "ancova_cells",
               "--sets", str(sets), "--perms", str(perms), "--json"] + (["--quick"] if quick else [])
        got = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)
        return np.array(got["ancova_cells"], dtype=bool), f"the build in {base}"
    with multiprocessing.get_context("fork").Pool() as pool:
        out = pool.map(old_partition_set, [(build, row.key, i, perms, grid) for i in range(sets)],
                       chunksize=8)
    return np.array(out, dtype=bool), "emulated in numpy"


def interval(n: int, level: float) -> tuple:
    """The exact binomial interval of the false-positive rate around alpha."""
    lo = stats.binom.ppf((1 - level) / 2, n, ALPHA) / n
    hi = stats.binom.ppf(1 - (1 - level) / 2, n, ALPHA) / n
    return float(lo), float(hi)


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--sets", type=int)
    ap.add_argument("--perms", type=int)
    ap.add_argument("--base", help="a build with the old partition, for its row")
    ap.add_argument("--rows", help="comma-separated row keys (default: all)")
    ap.add_argument("--json", action="store_true", help="print the raw false positives as JSON")
    a = ap.parse_args()
    sys.path.insert(0, os.path.join(a.build, "python"))
    import vorn

    grid = (8, 5, 5) if a.quick else (10, 10, 10)
    sets = a.sets or (150 if a.quick else 2000)
    perms = a.perms or (150 if a.quick else 500)
    level = 0.9999 if a.quick else 0.99
    rows = [r for r in ROWS if not a.quick or r.expect == "inside"]
    if a.rows:
        rows = [r for r in ROWS if r.key in a.rows.split(",")]

    results: dict = {}
    notes = []
    t_all = time.perf_counter()
    for row in rows:
        t0 = time.perf_counter()
        if row.runner == "old partition":
            fp, how = run_old_partition(a.build, a.base, row, sets, perms, grid, a.quick)
            notes.append(f"old partition: {how}")
        else:
            fp = run_vorn(vorn, row, sets, perms, grid)
        results[row.key] = fp
        if not a.json:
            print(f"{row.label:38s} {time.perf_counter() - t0:7.1f} s", file=sys.stderr, flush=True)
    if a.json:
        print(json.dumps({k: None if v is None else v.tolist() for k, v in results.items()}))
        return 0

    lo, hi = interval(sets, level)
    pct = f"{100 * level:g} %"
    lines = [f"vorn validity: {np.prod(grid)} elements ({grid[0]} x {grid[1]} x {grid[2]}, smooth "
             f"noise, sigma {SIGMA:g}), {sets} null sets per design, {perms} rearrangements each "
             f"(fewer when exhaustive), alpha {ALPHA:g}",
             f"{pct} binomial interval of the family-wise error around {ALPHA:g}: "
             f"[{lo:.4f}, {hi:.4f}]", ""]
    failed = []
    for section, expect, measures in (
            ("must be valid", "inside", ("fwe",)),
            ("must be valid: cluster inference, correction across contrasts", "inside",
             ("cluster", "cfwe")),
            ("the cases the fixes are for (expected outside)", "outside", ("fwe",)),
            ("for information, not checked: the larger variance in the smaller group",
             "info", ("fwe",))):
        chosen = [r for r in rows if r.expect == expect and r.measure in measures]
        if not chosen:
            continue
        lines += [f"-- {section}"]
        for r in chosen:
            cols = COLUMNS[r.measure]
            if r is chosen[0] or cols != COLUMNS[chosen[chosen.index(r) - 1].measure]:
                lines.append(f"{'design':38s} {'stat':4s} {cols[0]:>9s} {cols[1]:>9s}  "
                             f"{'interval':17s} inside?")
            fp = results[r.key]
            if fp is None:
                if expect == "inside":
                    failed.append(r.label + " (not supported)")
                lines.append(f"{r.label:38s} {r.stat:4s} {'not supported by this build':>37s}")
                continue
            rate = fp.mean(axis=0)
            inside = [lo <= x <= hi for x in rate]
            verdict = " / ".join("yes" if ok else "no" for ok in inside)
            if expect == "inside" and not all(inside):
                failed.append(r.label)
            lines.append(f"{r.label:38s} {r.stat:4s} {rate[0]:9.4f} {rate[1]:9.4f}  "
                         f"[{lo:.4f}, {hi:.4f}]  {verdict}")
        lines.append("")
    for r in (r for r in rows if r.measure == "fdr"):
        fdp = results[r.key]
        m = int(np.prod(grid))
        bound = ALPHA * (m - int(signal_region(grid).sum())) / m
        lines += [f"-- false discovery rate at q {ALPHA:g}: the mean false discovery proportion "
                  f"over the sets, its {pct} interval (normal), Benjamini-Hochberg's bound "
                  f"q m0 / m = {bound:.4f}; the statistic's must reach no higher than q within "
                  "it, TFCE's is shown",
                  f"{'design':38s} {'of':4s} {'mean FDP':>9s}  {'interval':17s} <= q?"]
        if fdp is None:
            failed.append(r.label + " (not supported)")
            lines += [f"{r.label:38s} {'not supported by this build':>37s}", ""]
            continue
        z = stats.norm.ppf(0.5 + level / 2)
        for j, of in enumerate(("TFCE", "stat")):
            mean = float(fdp[:, j].mean())
            half = z * float(fdp[:, j].std(ddof=1)) / np.sqrt(len(fdp))
            ok = mean - half <= ALPHA
            if of == "stat" and not ok:
                failed.append(r.label)
            verdict = ("yes" if ok else "no") + ("" if of == "stat" else " (shown)")
            lines.append(f"{r.label:38s} {of:4s} {mean:9.4f}  [{mean - half:.4f}, "
                         f"{mean + half:.4f}]  {verdict}")
        lines.append("")
    lines += [f"({n})" for n in notes]
    lines.append(f"(inside? is for TFCE / the statistic; {time.perf_counter() - t_all:.0f} s in all)")
    text = "\n".join(lines)
    print(text)
    out = os.path.join(a.build, "validity")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "table.txt"), "w") as f:
        f.write(text + "\n")
    if failed:
        print("validity: outside the interval: " + "; ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
