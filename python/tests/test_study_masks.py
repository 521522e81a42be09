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
