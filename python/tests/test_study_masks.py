"""Studies on grids whose masks leave most of the grid out, with holes, or
touch its faces: their results bit for bit as the study gave them before
its workers held only the mask and its neighbours (the digests below were
made by that code, on these very inputs), whatever the threads."""

from __future__ import annotations

import hashlib
from typing import Dict, List, Tuple

import numpy as np
import pytest

import vorn


def _noise(n: int, seed: int) -> np.ndarray:
    """n values in [-1, 1) from a 64-bit linear congruential generator:
    the same inputs on every machine and NumPy."""
    out = np.empty(n, dtype=np.float64)
    x = seed
    for i in range(n):
        x = (x * 6364136223846793005 + 1442695040888963407) % 2**64
        out[i] = (x >> 11) / 2.0**52 - 1.0
    return out


def _smooth(vol: np.ndarray) -> np.ndarray:
    """A box average over each voxel's 3 x 3 x 3 neighbourhood (clipped),
    so that values come in blobs, as brain maps do."""
    acc = np.zeros_like(vol)
    cnt = np.zeros_like(vol)
    nx, ny, nz = vol.shape
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dz in (-1, 0, 1):
                xs = slice(max(dx, 0), nx + min(dx, 0))
                xd = slice(max(-dx, 0), nx + min(-dx, 0))
                ys = slice(max(dy, 0), ny + min(dy, 0))
                yd = slice(max(-dy, 0), ny + min(-dy, 0))
                zs = slice(max(dz, 0), nz + min(dz, 0))
                zd = slice(max(-dz, 0), nz + min(-dz, 0))
                acc[xd, yd, zd] += vol[xs, ys, zs]
                cnt[xd, yd, zd] += 1
    return acc / cnt


def _mask(kind: str, grid: Tuple[int, int, int]) -> np.ndarray:
    nx, ny, nz = grid
    x, y, z = np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz), indexing="ij")
    d = ((x - nx / 2 + 0.5) / nx) ** 2 + ((y - ny / 2 + 0.5) / ny) ** 2 + \
        ((z - nz / 2 + 0.5) / nz) ** 2
    if kind == "ball with holes":
        m = (d < 0.16) & ((x + 2 * y + 3 * z) % 7 != 0)
    elif kind == "faces":
        m = (x == 0) | (y == ny - 1) | (z == 0) | (z == nz - 1) | (d < 0.05)
    elif kind == "two blobs":
        m = (((x - 2) ** 2 + (y - 2) ** 2 + (z - 2) ** 2) < 6) | \
            (((x - nx + 3) ** 2 + (y - ny + 3) ** 2 + (z - nz + 3) ** 2) < 8)
    else:
        raise AssertionError(kind)
    return m.reshape(-1, order="F")


def _data(grid: Tuple[int, int, int], N: int, seed: int, effect: float) -> np.ndarray:
    """V x N maps of smooth noise, an effect in a corner, Fortran order."""
    V = int(np.prod(grid))
    Y = np.empty((V, N), dtype=np.float32, order="F")
    for j in range(N):
        vol = _smooth(_noise(V, seed + 7919 * j).reshape(grid, order="F"))
        vol[: grid[0] // 2, : grid[1] // 2, :] += effect
        Y[:, j] = vol.reshape(-1, order="F")
    return Y


# (name, grid, N, mask kind, X and C builder, options)
CASES = [
    ("one-sample, ball with holes", (14, 12, 11), 9, "ball with holes", "one", {}),
    ("two groups and a covariate, faces", (10, 9, 8), 12, "faces", "groups",
     dict(scheme="perm")),
    ("F-test of two contrasts, two blobs", (12, 10, 9), 10, "two blobs", "two",
     dict(ftests=[[1, 1]])),
    ("one-sided, default mask of the data", (11, 10, 9), 8, "default", "one", dict(tail=1)),
]


def _design(kind: str, N: int):
    if kind == "one":
        return None, None
    g = np.repeat([1.0, 0.0], [N // 2, N - N // 2])
    age = _noise(N, 5)
    if kind == "groups":
        return np.column_stack([g, 1 - g, age]), np.array([[1.0, -1.0, 0.0]])
    return np.column_stack([np.ones(N), g, age]), np.array([[0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])


def _run(case, n_threads: int) -> vorn.PermResult:
    name, grid, N, mask_kind, design, options = case
    Y = _data(grid, N, seed=len(name), effect=0.6)
    if mask_kind == "default":
        # zero outside a ball: the default mask leaves those out
        keep = _mask("ball with holes", grid)
        Y[~keep, :] = 0
        mask = None
    else:
        mask = _mask(mask_kind, grid)
    X, C = _design(design, N)
    # maps as rows, the grid's sizes in C order (x, fastest, last)
    return vorn.permtest(np.ascontiguousarray(Y.T), X, C, grid[::-1], n_perm=300, seed=11,
                         mask=mask, n_threads=n_threads, **options)


FIELDS = ("t", "tfce", "null_tfce", "null_t", "counts", "f", "f_tfce", "null_f_tfce", "null_f",
          "f_counts", "mask")


def _digest(res: vorn.PermResult, V: int, rows: int = 300) -> Dict[str, str]:
    """Each field's bytes, one test's column after another (whichever way
    round the result holds them), as a short hash."""
    out = {}
    for name in FIELDS:
        a = np.asarray(getattr(res, name))
        if a.ndim == 1:
            cols: List[np.ndarray] = [a]
        elif a.shape[0] in (V, rows):
            cols = [a[:, k] for k in range(a.shape[1])]
        else:
            cols = list(a)
        if a.size == 0:
            continue
        h = hashlib.sha256()
        for c in cols:
            h.update(np.ascontiguousarray(c).tobytes())
        out[name] = h.hexdigest()[:16]
    return out


EXPECTED: Dict[str, Dict[str, str]] = {
    'one-sample, ball with holes': {
        't': '8df2c64b3bd9f73a', 'tfce': '3ea72a027e5254bb', 'null_tfce': '21448ad6f2b04e4f',
        'null_t': 'c657298ef5b64f61', 'counts': 'd254febd09ee05f8', 'mask': 'f2cced7c5c732400',
    },
    'two groups and a covariate, faces': {
        't': 'd0f2ded67028fae3', 'tfce': '77169442d604016e', 'null_tfce': 'd6f2a764157151d7',
        'null_t': '0f66947b4002ef0d', 'counts': 'f754188d962ec877', 'mask': '02aad22943fd7458',
    },
    'F-test of two contrasts, two blobs': {
        't': 'c655949fb7922efa', 'tfce': '19d58b8d7678e064', 'null_tfce': 'd359e44edac4a9f6',
        'null_t': 'a6e98b11355af5ee', 'counts': 'caa9ed662b35f653', 'f': 'ac068b68d70e6b82',
        'f_tfce': 'c71e908d1ee13a89', 'null_f_tfce': 'd93a1890e46f05e0',
        'null_f': 'bb964a16077c1457',
        'f_counts': '072ce514285b0c8e', 'mask': '97998e9765d3d5de',
    },
    'one-sided, default mask of the data': {
        't': '8da725af677f2cde', 'tfce': 'c739ed0ec1def5dc', 'null_tfce': '4f3cbeb9b2cd4e6c',
        'null_t': '841f8912a93271f1', 'counts': '9597f4da746f20de', 'mask': '35a5c9f441cf675c',
    },
}


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_results_as_before(case):
    V = int(np.prod(case[1]))
    got = _digest(_run(case, 3), V)
    assert got == EXPECTED[case[0]]
    assert _digest(_run(case, 1), V) == got


# A Y of the mask's elements only (the command line's, read straight from
# its files) against the whole Y with zeros outside the mask: every field
# and the digest bit for bit, planned once for the whole study and its
# chunks. The masks: holes, one voxel, every voxel (where the two forms
# are one), and a mask with non-finite data in some of its rows, which
# finite_rows leaves out of Y (moved up in place) as finite_mask leaves
# them out of the mask (and which, outside it then, are zeros to the
# digest).
MASKED_CASES = [
    ("holes", "ball with holes", None, dict(n_perm=200)),
    ("one voxel", "one", None, dict(n_perm=64, tail=1)),
    ("every voxel", "all", None, dict(n_perm=100, cluster_threshold=1.0)),
    ("NaN rows", "two blobs", "nan", dict(n_perm=150, ftests=[[1, 1]])),
]


def _same_fields(a: vorn.PermResult, b: vorn.PermResult) -> None:
    for name in vorn._study.ARRAYS:
        x, y = np.asarray(getattr(a, name)), np.asarray(getattr(b, name))
        assert x.shape == y.shape and x.tobytes() == y.tobytes(), name
    assert a.digest == b.digest


@pytest.mark.parametrize("case", MASKED_CASES, ids=[c[0] for c in MASKED_CASES])
def test_a_y_of_the_mask_is_the_whole_y_with_zeros_outside(case):
    name, kind, damage, options = case
    grid = (10, 9, 8)
    N = 9
    if kind == "one":
        mask = np.zeros(int(np.prod(grid)), bool)
        mask[137] = True
    elif kind == "all":
        mask = np.ones(int(np.prod(grid)), bool)
    else:
        mask = _mask(kind, grid)
    Y = _data(grid, N, seed=3, effect=0.5)
    X, C = _design("two" if "ftests" in options else "one", N)
    if damage:
        Y[np.flatnonzero(mask)[[0, 5, 40]], [1, 0, N - 1]] = [np.nan, np.inf, -np.inf]
    rows, kept, dropped = vorn._study.finite_rows(np.asfortranarray(Y[mask]), mask)
    assert dropped == (3 if damage else 0)
    assert np.array_equal(kept, vorn._study.finite_mask(Y, mask.astype(np.uint8))[0])
    whole = np.where(kept[:, None] != 0, Y, np.float32(0))
    want = vorn.permtest(np.ascontiguousarray(whole.T), X, C, grid[::-1], mask=kept != 0,
                         seed=5, **options)
    planned = vorn._study.plan_study(rows, X, C, grid[::-1], masked=True, mask=kept, seed=5,
                                     **options)
    _same_fields(vorn._study.run_planned(planned), want)
    assert vorn._study.planned_digest(planned) == want.digest
    # a chunk of the same plan, and then the whole again
    first, last = 3, int(want.n_perm) // 2
    part = vorn._study.run_planned(planned, perms=(first, last))
    assert part.perms == (first, last)
    assert np.array_equal(part.null_tfce, want.null_tfce[first - 1:last])
    assert vorn._study.run_planned(planned).perms == (1, want.n_perm)


def test_a_y_of_the_mask_refused_with_a_sentence():
    grid = (4, 3, 2)
    mask = np.zeros(24, bool)
    mask[[2, 9, 10]] = True
    Y = np.asfortranarray(np.ones((3, 5), np.float32))
    plan = vorn._study.plan_study
    with pytest.raises(ValueError, match=r"^Y holds 2 rows, but the mask has 3 elements: a Y of "
                                         r"the mask's elements has one row per element of the "
                                         r"mask\.$"):
        plan(np.asfortranarray(Y[:2]), None, None, grid[::-1], masked=True, mask=mask)
    with pytest.raises(ValueError, match=r"^The mask holds no element, so a Y of the mask's "
                                         r"elements holds no data to test\.$"):
        plan(Y[:0], None, None, grid[::-1], masked=True, mask=np.zeros(24, bool))
    with pytest.raises(ValueError, match=r"^opts\.perms must be \[first last\] with 1 <= first "
                                         r"<= last <= 32, the number of rearrangements\.$"):
        vorn._study.run_planned(plan(Y, None, None, grid[::-1], masked=True, mask=mask),
                                perms=(2, 40))
