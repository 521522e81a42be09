"""Chunk files of a study split into K equal parts.

A chunk file (``<out>/chunks/chunk-IIII-of-KKKK.vornchunk``) is a NumPy
``.npz`` archive: the chunk's result arrays and one JSON record with its
number, its range of rearrangements, the study's settings, the template the
outputs are written from, the study core's digest of data, design, settings
and seed, and a digest of all that (``run_digest``), which every chunk of one
run shares. It is written under a temporary name in the same folder and
renamed, so a killed task leaves no file of the chunk's name; the archive's
CRCs catch a file damaged later.
"""

from __future__ import annotations

import glob
import hashlib
import io
import json
import os
import re
import zipfile
import zlib
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from .images import write_atomic

# 2: the F-tests' arrays and the settings of blocks, groups and F-tests.
FORMAT = "vorn-chunk-2"
ARRAYS = ("t", "tfce", "counts", "null_tfce", "null_t", "mask",
          "f", "f_tfce", "f_counts", "null_f_tfce", "null_f")
NAME_RE = re.compile(r"^chunk-(\d{4,})-of-(\d{4,})\.vornchunk$")


class ChunkError(ValueError):
    """A chunk file that cannot be used, with the reason."""


def chunk_path(out_dir: str, i: int, K: int) -> str:
    """``<out_dir>/chunks/chunk-{i:04d}-of-{K:04d}.vornchunk``."""
    return os.path.join(out_dir, "chunks", f"chunk-{i:04d}-of-{K:04d}.vornchunk")


def chunk_range(i: int, K: int, n_perm: int) -> Tuple[int, int]:
    """Rearrangements (first, last), 1-based and inclusive, of chunk i of K
    equal chunks of 1..n_perm (sizes differ by at most one)."""
    if not 1 <= i <= K:
        raise ValueError(f"chunk {i} of {K}: the chunk number must be from 1 to {K}")
    if K > n_perm:
        raise ValueError(f"{K} chunks of {n_perm} rearrangements: at most {n_perm} chunks")
    return (i - 1) * n_perm // K + 1, i * n_perm // K


def run_digest(meta: Dict[str, Any]) -> str:
    """The digest every chunk of one run shares: the study core's digest,
    the settings, the number of chunks and the output template."""
    keys = ("study_digest", "K", "n_perm", "exhaustive", "scheme", "seed", "E", "H", "tail",
            "logp", "template", "contrasts", "ftests", "ftest_ranks", "n_vg")
    text = json.dumps({k: meta.get(k) for k in keys}, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


def write_chunk(path: str, meta: Dict[str, Any], arrays: Dict[str, np.ndarray]) -> None:
    """Writes a chunk file whole or not at all."""
    meta = dict(meta, format=FORMAT)
    meta["run_digest"] = run_digest(meta)
    buf = io.BytesIO()
    payload = {name: np.asarray(arrays[name]) for name in ARRAYS}
    payload["meta"] = np.frombuffer(json.dumps(meta, sort_keys=True).encode("utf-8"),
                                    dtype=np.uint8)
    np.savez_compressed(buf, **payload)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    write_atomic(path, buf.getvalue())


def read_chunk(path: str) -> Tuple[Dict[str, Any], Dict[str, np.ndarray]]:
    """(meta, arrays) of a chunk file; ChunkError when it cannot be read or
    is not whole."""
    try:
        with zipfile.ZipFile(path) as z:
            bad = z.testzip()
            if bad is not None:
                raise ChunkError(f"damaged (bad checksum in {bad})")
        with np.load(path, allow_pickle=False) as z:
            meta = json.loads(bytes(z["meta"]).decode("utf-8"))
            arrays = {name: z[name] for name in ARRAYS}
    except ChunkError:
        raise
    except FileNotFoundError:
        raise ChunkError("missing") from None
    except (zipfile.BadZipFile, zlib.error, KeyError, ValueError, OSError, EOFError) as e:
        raise ChunkError(f"unreadable or incomplete ({type(e).__name__}: {e})") from None
    if not isinstance(meta, dict) or meta.get("format") != FORMAT:
        raise ChunkError("not a vorn chunk file")
    if meta.get("run_digest") != run_digest(meta):
        raise ChunkError("its record does not match its digest (edited or damaged)")
    V, K, J = int(meta["V"]), int(meta["n_contrasts"]), int(meta["n_ftests"])
    rows = int(meta["last"]) - int(meta["first"]) + 1
    shapes = {"t": (V, K), "tfce": (V, K), "counts": (V, K), "null_tfce": (rows, K),
              "null_t": (rows, K), "mask": (V,), "f": (V, J), "f_tfce": (V, J),
              "f_counts": (V, J), "null_f_tfce": (rows, J), "null_f": (rows, J)}
    for name, shape in shapes.items():
        if tuple(arrays[name].shape) != shape:
            raise ChunkError(f"its array {name} has the shape {arrays[name].shape}, not {shape}")
    return meta, arrays


def chunk_files(out_dir: str) -> List[Tuple[str, int, int]]:
    """(path, i, K) of every file in <out_dir>/chunks named like a chunk."""
    found = []
    for path in sorted(glob.glob(os.path.join(out_dir, "chunks", "*.vornchunk"))):
        m = NAME_RE.match(os.path.basename(path))
        if m:
            found.append((path, int(m.group(1)), int(m.group(2))))
    return found


def survey(out_dir: str, K: int,
           loaded: Optional[dict] = None) -> Tuple[List[int], List[int], Dict[int, str]]:
    """Which of chunks 1..K of the run in out_dir are present and valid
    (done), absent (missing), or present but unusable (bad, with the
    reason): unreadable or damaged, holding another chunk than its name
    says (a duplicate), or from other inputs or settings than the rest.
    Given a dict `loaded`, it also keeps there each done chunk's (meta,
    arrays) as read, for a caller that needs them not to read them again."""
    done: List[int] = []
    missing: List[int] = []
    bad: Dict[int, str] = {}
    metas: Dict[int, Dict[str, Any]] = {}
    read: Dict[int, Dict[str, np.ndarray]] = {}
    for i in range(1, K + 1):
        path = chunk_path(out_dir, i, K)
        if not os.path.exists(path):
            missing.append(i)
            continue
        try:
            meta, arrays = read_chunk(path)
        except ChunkError as e:
            bad[i] = str(e)
            continue
        if int(meta.get("i", -1)) != i or int(meta.get("K", -1)) != K:
            bad[i] = (f"duplicate: it holds chunk {meta.get('i')} of {meta.get('K')}, "
                      "not the chunk its name says")
            continue
        first, last = chunk_range(i, K, int(meta["n_perm"]))
        if (int(meta["first"]), int(meta["last"])) != (first, last):
            bad[i] = (f"holds rearrangements {meta['first']}-{meta['last']}, not chunk {i}'s "
                      f"{first}-{last}")
            continue
        metas[i] = meta
        if loaded is not None:
            read[i] = arrays
    if metas:
        digests = [m["run_digest"] for m in metas.values()]
        common = max(sorted(set(digests)), key=digests.count)
        for i, m in metas.items():
            if m["run_digest"] != common:
                bad[i] = ("from other inputs or settings than the other chunks "
                          f"(digest {m['run_digest']}, theirs {common})")
            else:
                done.append(i)
                if loaded is not None:
                    loaded[i] = (m, read[i])
    return sorted(done), missing, dict(sorted(bad.items()))
