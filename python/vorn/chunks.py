"""Chunk files of a study split into equal parts.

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

import base64
import hashlib
import io
import json
import math
import os
import re
import socket
import stat
import zipfile
import zlib
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from . import naming
from ._study import CHUNK_ARRAYS, DTYPES, array_shapes
from .files import write_through

# 2: the F-tests' arrays and the settings of blocks, groups and F-tests;
# 3: accel, and the rearrangements kept (save_rearrangements, N); the
# statistics' counts and the correction across contrasts.
FORMAT = "vorn-chunk-3"
# The arrays a chunk file holds: those of the study core's result fields
# that a chunk carries, in the core's element types (the mask as uint8).
ARRAYS = CHUNK_ARRAYS
NAME_RE = re.compile(r"^chunk-(\d{4,})-of-(\d{4,})\.vornchunk$")


class ChunkError(ValueError):
    """A chunk file that cannot be used, with the reason."""


def chunk_path(out_dir: str, i: int, n_chunks: int) -> str:
    """``<out_dir>/chunks/chunk-{i:04d}-of-{n_chunks:04d}.vornchunk``."""
    return os.path.join(out_dir, "chunks", f"chunk-{i:04d}-of-{n_chunks:04d}.vornchunk")


def chunk_range(i: int, n_chunks: int, n_perm: int) -> Tuple[int, int]:
    """Rearrangements (first, last), 1-based and inclusive, of chunk i of n_chunks
    equal chunks of 1..n_perm (sizes differ by at most one)."""
    if not 1 <= i <= n_chunks:
        raise ValueError(f"chunk {i} of {n_chunks}: the chunk number must be from 1 to {n_chunks}")
    if n_chunks > n_perm:
        raise ValueError(f"{n_chunks} chunks of {n_perm} rearrangements: at most {n_perm} chunks")
    return (i - 1) * n_perm // n_chunks + 1, i * n_perm // n_chunks


# The environment variable that names a node-local scratch folder, where a
# chunk is written before it is moved into the shared chunks folder (vorn
# slurm's tasks set it from the node's TMPDIR).
SCRATCH_VARIABLE = "VORN_SCRATCH"


def run_facts(seconds: float) -> Dict[str, Any]:
    """The fields of a chunk's record that say how it was computed (outside
    its run's digest): the seconds its rearrangements took and the host."""
    return {"seconds": round(float(seconds), 3), "host": socket.gethostname()}


# The fields of a chunk's record that its run's digest covers.
RUN_KEYS = ("study_digest", "K", "n_perm", "exhaustive", "scheme", "seed", "E", "H", "tail",
            "logp", "template", "contrasts", "ftests", "ftest_ranks", "n_vg", "accel",
            "save_rearrangements", "correct_contrasts", "cluster_inference",
            # grid connectivity
            "connectivity")

# Settings whose default leaves them out of the run's digest, so that runs
# made before the setting existed keep theirs (as the study core's digest
# leaves out a grid's 26-connectivity): (key, default).
RUN_DEFAULTS = (("connectivity", 26),)


def run_digest(meta: Dict[str, Any]) -> str:
    """The digest every chunk of one run shares: the study core's digest,
    the settings, the number of chunks and the output template."""
    keys = {k: meta.get(k) for k in RUN_KEYS}
    for key, default in RUN_DEFAULTS:
        if keys[key] in (default, None):
            del keys[key]
    text = json.dumps(keys, sort_keys=True)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:32]


def write_chunk(path: str, meta: Dict[str, Any], arrays: Dict[str, np.ndarray],
                scratch: Optional[str] = None) -> None:
    """Writes a chunk file whole or not at all; given a scratch folder (a
    node's local disk), there first, and then moved into place."""
    meta = dict(meta, format=FORMAT)
    meta["run_digest"] = run_digest(meta)
    buf = io.BytesIO()
    payload = {name: np.asarray(arrays[name], dtype=DTYPES[name]) for name in ARRAYS}
    payload["meta"] = np.frombuffer(json.dumps(meta, sort_keys=True).encode("utf-8"),
                                    dtype=np.uint8)
    np.savez_compressed(buf, **payload)
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    write_through(path, buf.getvalue(), scratch)


# Bounds that hold for any chunk vorn writes: its record, a .npy header, and
# the zip archive's own directory and records.
META_BYTES = 16 << 20
NPY_HEADER_BYTES = 1 << 16
ZIP_DIRECTORY_BYTES = 1 << 16
ZIP_MEMBERS = 64
SCHEMES = ("flip", "perm", "both")
EXTENSIONS = {"nifti": (".nii", ".nii.gz"), "gifti": (".func.gii",), "cifti": (".dscalar.nii",)}
INT32_MAX = 2**31 - 1


class OtherStudy(ChunkError):
    """A whole chunk of another study than the one asked for."""


def read_chunk(path: str, expected: Optional[Dict[str, Any]] = None
               ) -> Tuple[Dict[str, Any], Dict[str, np.ndarray]]:
    """(meta, arrays) of a chunk file; ChunkError, with the reason, for
    anything that keeps it from being used: not a regular file, a size
    beyond what its settings imply, an archive or record that cannot be
    read, damaged data, arrays of the wrong type or shape. Given the record
    `expected` of the current run (the fields run_digest reads), a chunk of
    any other run is refused (OtherStudy), saying what differs, before its
    arrays are read."""
    try:
        return _read_chunk(path, expected)
    except ChunkError:
        raise
    except FileNotFoundError:
        raise ChunkError("missing") from None
    except MemoryError:
        raise ChunkError("too large to read") from None
    except Exception as e:  # noqa: BLE001 -- whatever the reader raises, the chunk is unusable
        raise ChunkError(f"unreadable or incomplete ({type(e).__name__}: {e})") from None


def _read_chunk(path: str, expected: Optional[Dict[str, Any]]
                ) -> Tuple[Dict[str, Any], Dict[str, np.ndarray]]:
    # Opened without blocking (a FIFO of the chunk's name would otherwise
    # hang here), then judged by what was opened, not by its name.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0)
                 | getattr(os, "O_BINARY", 0))
    with os.fdopen(fd, "rb") as f:
        st = os.fstat(f.fileno())
        if not stat.S_ISREG(st.st_mode):
            raise ChunkError("not a regular file")
        _check_directory_size(f, st.st_size)
        with zipfile.ZipFile(f) as z:
            infos = z.infolist()
            by_name = {i.filename: i for i in infos}
            wanted = {f"{name}.npy" for name in ARRAYS} | {"meta.npy"}
            if len(by_name) != len(infos) or set(by_name) != wanted:
                raise ChunkError("not a vorn chunk file (its archive holds other members)")
            if by_name["meta.npy"].file_size > META_BYTES:
                raise ChunkError("its record is larger than any chunk's")
            record = _member(z, by_name["meta.npy"])
            if record.dtype != np.uint8 or record.ndim != 1:
                raise ChunkError("not a vorn chunk file (its record is not text)")
            meta = json.loads(bytes(record).decode("utf-8"))
            shapes = _check_meta(meta)
            if expected is not None and meta["run_digest"] != run_digest(expected):
                raise OtherStudy(other_study(meta, expected))
            total = 0
            for name, shape in shapes.items():
                info = by_name[f"{name}.npy"]
                size = int(np.prod(shape, dtype=np.int64)) * np.dtype(DTYPES[name]).itemsize
                if info.file_size > size + NPY_HEADER_BYTES:
                    raise ChunkError(f"its array {name} is larger than its settings imply")
                total += info.compress_size
            total += by_name["meta.npy"].compress_size
            if st.st_size > total + ZIP_DIRECTORY_BYTES + 1024 * len(infos):
                raise ChunkError("larger than its settings imply")
            # Damage inside a compressed member shows as a bad checksum or,
            # where the bytes no longer inflate, as an error of the inflater:
            # the same damage either way.
            try:
                bad = z.testzip()
            except zlib.error as e:
                raise ChunkError(f"damaged (its data do not inflate: {e})") from None
            if bad is not None:
                raise ChunkError(f"damaged (bad checksum in {bad})")
            arrays = {}
            for name, shape in shapes.items():
                a = _member(z, by_name[f"{name}.npy"])
                want = np.dtype(DTYPES[name])
                if a.dtype.newbyteorder("=") != want:
                    raise ChunkError(f"its array {name} holds {a.dtype}, not {want}")
                if tuple(a.shape) != shape:
                    raise ChunkError(f"its array {name} has the shape {a.shape}, not {shape}")
                arrays[name] = a.astype(want, copy=False)
    return meta, arrays


def other_study(meta: Dict[str, Any], expected: Dict[str, Any]) -> str:
    """Why a chunk is not of the current run: the settings that differ."""
    names = {"study_digest": "inputs, design, contrasts, mask or settings (the study digest)",
             "K": "number of chunks", "n_perm": "--n-perm", "exhaustive": "exhaustive",
             "scheme": "--scheme", "seed": "--seed", "E": "-E", "H": "-H", "tail": "--tail",
             "logp": "--logp", "template": "output template (the inputs' header or surface)",
             "contrasts": "contrasts", "ftests": "--ftests", "ftest_ranks": "F-test ranks",
             "n_vg": "variance groups (--vg)", "accel": "--accel",
             "save_rearrangements": "--save-rearrangements",
             "correct_contrasts": "--correct-contrasts", "connectivity": "--connectivity",
             "cluster_inference": "--cluster-threshold"}
    differ = [f"{names[k]}: {meta.get(k)!r} there, {expected.get(k)!r} now"
              if k not in ("study_digest", "template") else names[k]
              for k in RUN_KEYS if meta.get(k) != expected.get(k)]
    return ("belongs to another study (its " + "; ".join(differ or ["digest"]) + ")")


def _member(z: zipfile.ZipFile, info: zipfile.ZipInfo) -> np.ndarray:
    with z.open(info) as m:
        return np.lib.format.read_array(m, allow_pickle=False)


def _check_directory_size(f, size: int) -> None:
    """Refuses an archive whose directory is larger than a chunk's could be,
    before the zip reader takes it in: its end record (and the zip64 one it
    may point to) give the number of members and the directory's size."""
    tail_bytes = min(size, 22 + 65535)
    f.seek(size - tail_bytes)
    tail = f.read(tail_bytes)
    at = tail.rfind(b"PK\x05\x06")
    if at < 0 or len(tail) - at < 22:
        raise ChunkError("unreadable or incomplete (no zip end record)")
    entries = int.from_bytes(tail[at + 10:at + 12], "little")
    directory = int.from_bytes(tail[at + 12:at + 16], "little")
    if entries == 0xFFFF or directory == 0xFFFFFFFF:
        locator = tail[at - 20:at] if at >= 20 else b""
        if not locator.startswith(b"PK\x06\x07"):
            raise ChunkError("unreadable or incomplete (its zip64 records are missing)")
        offset = int.from_bytes(locator[8:16], "little")
        if offset > size - 56:
            raise ChunkError("unreadable or incomplete (its zip64 record lies outside it)")
        f.seek(offset)
        record = f.read(56)
        if not record.startswith(b"PK\x06\x06"):
            raise ChunkError("unreadable or incomplete (no zip64 end record)")
        entries = int.from_bytes(record[32:40], "little")
        directory = int.from_bytes(record[40:48], "little")
    if entries > ZIP_MEMBERS or directory > ZIP_DIRECTORY_BYTES:
        raise ChunkError("not a vorn chunk file (its archive directory is too large)")
    f.seek(0)


def _whole(meta: Dict[str, Any], key: str, lo: int, hi: int) -> int:
    v = meta.get(key)
    if isinstance(v, bool) or not isinstance(v, int) or not lo <= v <= hi:
        raise ChunkError(f"its record's {key} is not a whole number from {lo} to {hi}")
    return v


def _check_meta(meta: Any) -> Dict[str, Tuple[int, ...]]:
    """Checks every field of a chunk's record that the merge and the
    outputs use; returns the shapes its arrays must have."""
    if not isinstance(meta, dict) or not str(meta.get("format", "")).startswith("vorn-chunk-"):
        raise ChunkError("not a vorn chunk file")
    if meta["format"] != FORMAT:
        # A chunk of another vorn version is no damage: say so, so that the
        # user makes it again instead of looking for a fault in the file.
        raise ChunkError(f"a chunk of another vorn version (its format is "
                         f"{str(meta['format'])[:40]!r}, this vorn reads {FORMAT!r}); make it "
                         "again with this version")
    if meta.get("run_digest") != run_digest(meta):
        raise ChunkError("its record does not match its digest (edited or damaged)")
    n_chunks = _whole(meta, "K", 1, INT32_MAX)
    _whole(meta, "i", 1, n_chunks)
    n_perm = _whole(meta, "n_perm", n_chunks, INT32_MAX)
    first = _whole(meta, "first", 1, n_perm)
    last = _whole(meta, "last", first, n_perm)
    V = _whole(meta, "V", 1, INT32_MAX)
    n_contrasts = _whole(meta, "n_contrasts", 1, INT32_MAX)
    _whole(meta, "seed", 0, 2**64 - 1)
    if meta.get("tail") not in (0, 1, -1) or isinstance(meta.get("tail"), bool):
        raise ChunkError("its record's tail is not 0, 1 or -1")
    if meta.get("scheme") not in SCHEMES:
        raise ChunkError("its record's scheme is not one of flip, perm, both")
    for key in ("E", "H"):
        v = meta.get(key)
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not np.isfinite(v):
            raise ChunkError(f"its record's {key} is not a finite number")
    if meta.get("accel") not in ("none", "tail"):
        raise ChunkError("its record's accel is not none or tail")
    for key in ("exhaustive", "logp", "save_rearrangements", "correct_contrasts",
                "cluster_inference"):
        if not isinstance(meta.get(key), bool):
            raise ChunkError(f"its record's {key} is not true or false")
    d = meta.get("study_digest")
    if not isinstance(d, str) or not re.fullmatch(r"[0-9a-f]{32}", d):
        raise ChunkError("its record's study digest is not 32 hex digits")
    c = meta.get("contrasts")
    if not (isinstance(c, list) and len(c) == n_contrasts and
            all(isinstance(r, list) and all(isinstance(x, (int, float)) and
                                            not isinstance(x, bool) for x in r) for r in c)):
        raise ChunkError("its record's contrasts are not a matrix of one row per contrast")
    J = _whole(meta, "n_ftests", 0, INT32_MAX)
    _whole(meta, "n_vg", 1, INT32_MAX)
    # A chunk written before the setting existed was made at 26.
    meta.setdefault("connectivity", 26)
    if meta["connectivity"] not in (0, 6, 18, 26) or isinstance(meta["connectivity"], bool):
        raise ChunkError("its record's connectivity is not 0, 6, 18 or 26")
    f = meta.get("ftests")
    if not (isinstance(f, list) and len(f) == J and
            all(isinstance(r, list) and len(r) == n_contrasts and
                all(x in (0, 1) and not isinstance(x, bool) for x in r) for r in f)):
        raise ChunkError("its record's F-tests are not a matrix of 0 and 1, one row per F-test")
    ranks = meta.get("ftest_ranks")
    if not (isinstance(ranks, list) and len(ranks) == J and
            all(isinstance(r, int) and not isinstance(r, bool) and r >= 0 for r in ranks)):
        raise ChunkError("its record's F-test ranks are not one whole number per F-test")
    _check_template(meta.get("template"), V)
    N = _whole(meta, "N", 1, INT32_MAX)
    shapes = array_shapes(V, n_contrasts, J, last - first + 1,
                          N if meta["save_rearrangements"] else 0,
                          correct_contrasts=meta["correct_contrasts"],
                          clusters=meta["cluster_inference"])
    return {name: shapes[name] for name in ARRAYS}


def _check_template(t: Any, V: int) -> None:
    """The template the outputs are written from: its format, a file
    extension of that format (the outputs' names are made from it), and a
    grid or vertex count of V elements."""
    if not isinstance(t, dict) or t.get("format") not in EXTENSIONS:
        raise ChunkError("its record's template is not a NIfTI, GIfTI or CIFTI one")
    if t.get("ext") not in EXTENSIONS[t["format"]]:
        raise ChunkError("its record's template has no file extension of its format")
    if t.get("naming", "vorn") not in naming.SCHEMES:
        raise ChunkError("its record's template names its maps by no scheme vorn knows")
    names = t.get("contrast_names", [])
    if not (isinstance(names, list) and all(isinstance(n, str) for n in names)):
        raise ChunkError("its record's template contrast names are not text")
    if t["format"] == "nifti":
        shape = t.get("shape")
        if not (isinstance(shape, list) and len(shape) == 3 and
                all(isinstance(v, int) and not isinstance(v, bool) and v >= 1 for v in shape)
                and shape[0] * shape[1] * shape[2] == V):
            raise ChunkError("its record's template grid does not hold its V elements")
        affine = t.get("affine")
        if not (isinstance(affine, list) and len(affine) == 4 and
                all(isinstance(r, list) and len(r) == 4 and
                    all(isinstance(x, (int, float)) and not isinstance(x, bool) and
                        math.isfinite(x) for x in r) for r in affine)):
            raise ChunkError("its record's template affine is not 4 x 4 finite numbers")
        # The header the outputs are made from: base64 of a NIfTI-1 (348
        # bytes) or NIfTI-2 (540 bytes) header.
        sizes = {"Nifti1Image": 348, "Nifti2Image": 540}
        header = t.get("header")
        try:
            raw = base64.b64decode(header, validate=True) if isinstance(header, str) else b""
        except ValueError:
            raw = b""
        if len(raw) != sizes.get(str(t.get("class")), -1):
            raise ChunkError("its record's template has no NIfTI header")
        if "dof" in t and (isinstance(t["dof"], bool) or not isinstance(t["dof"], int)):
            raise ChunkError("its record's template degrees of freedom are not a whole number")
    elif t["format"] == "cifti":
        _check_cifti_template(t, V)
    else:
        n = t.get("n_vertices")
        if n != V or isinstance(n, bool):
            raise ChunkError("its record's template vertex count is not its V")
        meta = t.get("meta", {})
        if not (isinstance(meta, dict) and all(isinstance(k, str) and isinstance(v, str)
                                               for k, v in meta.items())):
            raise ChunkError("its record's template metadata are not text")


def _check_cifti_template(t: Dict[str, Any], V: int) -> None:
    """A CIFTI template's brain models: a gzip'd CIFTI file of V
    grayordinates, read back whole."""
    from .cifti import models_of

    n = t.get("n_grayordinates")
    if n != V or isinstance(n, bool) or not isinstance(t.get("models"), str):
        raise ChunkError("its record's template grayordinate count is not its V")
    if t.get("connectivity", 26) not in (6, 18, 26) or isinstance(t.get("connectivity"), bool):
        raise ChunkError("its record's template connectivity is not 6, 18 or 26")
    try:
        ok = len(models_of(t)) == V
    except Exception:  # noqa: BLE001 -- any fault of the bytes is the same refusal
        ok = False
    if not ok:
        raise ChunkError("its record's template brain models do not read back")


def chunk_files(out_dir: str) -> List[Tuple[str, int, int]]:
    """(path, i, n_chunks) of every file in <out_dir>/chunks named like a chunk (the
    folder listed, not globbed: its path may hold [ or *)."""
    folder = os.path.join(out_dir, "chunks")
    try:
        names = sorted(os.listdir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    found = []
    for name in names:
        m = NAME_RE.match(name)
        if m:
            found.append((os.path.join(folder, name), int(m.group(1)), int(m.group(2))))
    return found


def survey(out_dir: str, n_chunks: int, loaded: Optional[dict] = None,
           expected: Optional[Dict[str, Any]] = None
           ) -> Tuple[List[int], List[int], Dict[int, str]]:
    """Which of chunks 1..n_chunks of the run in out_dir are present and valid
    (done), absent (missing), or present but unusable (bad, with the
    reason): unreadable or damaged, holding another chunk than its name
    says (a duplicate), or from other inputs or settings than the rest --
    or, given the current run's record `expected`, than the current run.
    Given a dict `loaded`, it also keeps there each done chunk's (meta,
    arrays) as read, for a caller that needs them not to read them again."""
    done: List[int] = []
    missing: List[int] = []
    bad: Dict[int, str] = {}
    metas: Dict[int, Dict[str, Any]] = {}
    read: Dict[int, Dict[str, np.ndarray]] = {}
    for i in range(1, n_chunks + 1):
        path = chunk_path(out_dir, i, n_chunks)
        if not os.path.exists(path):
            missing.append(i)
            continue
        try:
            meta, arrays = read_chunk(path, expected)
        except ChunkError as e:
            bad[i] = str(e)
            continue
        if meta["i"] != i or meta["K"] != n_chunks:
            bad[i] = (f"duplicate: it holds chunk {meta.get('i')} of {meta.get('K')}, "
                      "not the chunk its name says")
            continue
        first, last = chunk_range(i, n_chunks, meta["n_perm"])
        if (meta["first"], meta["last"]) != (first, last):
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
