"""Reading a study's images and writing its maps, with nibabel.

A study's maps are NIfTI volumes (one 4-D file, or 3-D files, all on one
grid) or GIfTI functional files (one or more data arrays of per-vertex
values each) with a GIfTI surface for the triangles. What the outputs need
of the inputs (NIfTI header and affine, or the vertex count) is kept in a
plain dict, the template, so that a chunk file can carry it and `vorn merge`
writes the very bytes a single run writes.
"""

from __future__ import annotations

import base64
import binascii
import gzip
import os
import re
import sys
import zlib
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

import numpy as np
from numpy.typing import NDArray

from . import _vorn


class InputError(ValueError):
    """A bad input file or setting, with a message for the user."""


def _nib():
    try:
        import nibabel
    except ImportError as e:  # pragma: no cover -- a dependency of the command line
        raise InputError(
            "reading images needs nibabel (Debian: apt-get install python3-nibabel)"
        ) from e
    return nibabel


def is_gifti(path: str) -> bool:
    return path.lower().endswith(".gii")


def is_nifti(path: str) -> bool:
    p = path.lower()
    return p.endswith(".nii") or p.endswith(".nii.gz")


def _load(path: str):
    nib = _nib()
    if not os.path.exists(path):
        raise InputError(f"{path}: no such file")
    if os.path.isdir(path):
        raise InputError(f"{path}: is a folder, not an image file")
    check_regular(path, "an image file")
    try:
        return nib.load(path)
    except Exception as e:  # noqa: BLE001 -- nibabel raises many kinds
        raise InputError(f"{path}: not a readable NIfTI or GIfTI file ({e})") from None


def check_regular(path: str, what: str) -> None:
    """Refuses a path that is no regular file (a FIFO would hang the reader,
    a device such as /dev/zero would be read until memory runs out)."""
    if not os.path.isfile(path):
        raise InputError(f"{path}: not a regular file, so not {what}")


def _grid_text(shape) -> str:
    return " x ".join(str(int(s)) for s in shape)


@dataclass
class Study:
    """A study's maps as the command line reads them. With a mask, Y holds
    the mask's elements only, read straight from the files: a study needs
    nothing of the maps outside it, which it takes as zeros (its results,
    digest and report are those of maps that are 0 there)."""

    # V x N, Fortran order: element v of map j; with a mask, M x N: row i
    # the mask's i-th element (ascending)
    Y: NDArray[np.float32]
    # The grid's sizes (nx, ny, nz), a surface's F x 3 0-based faces, or a
    # graph's sparse adjacency (CIFTI's grayordinates).
    geom: Union[Tuple[int, int, int], NDArray[np.int32], Any]
    mask: Optional[NDArray[np.bool_]]  # V, or None for the study's default
    template: Dict[str, Any]  # what the outputs need of the inputs (see the module)
    sources: List[str]  # each map's file (and its number in the file)

    @property
    def n_maps(self) -> int:
        return int(self.Y.shape[1])

    @property
    def n_elements(self) -> int:
        """V, the elements of one map."""
        return int(self.mask.size if self.mask is not None else self.Y.shape[0])


def mean_map(study: Study) -> NDArray[np.float64]:
    """The mean of the study's maps, element by element (V; 0 outside its
    mask, where Y holds nothing)."""
    m = np.asarray(study.Y).mean(axis=1, dtype=np.float64)
    if study.mask is None:
        return m
    whole = np.zeros(study.mask.size, dtype=np.float64)
    whole[study.mask] = m
    return whole


def mask_elements(path: str, mask: NDArray[np.bool_], what: str) -> NDArray[np.bool_]:
    """A mask read from path (V, nonzero and finite in), refused when it
    holds no element: a study of none would have nothing to test."""
    if not mask.any():
        raise InputError(f"{path}: the mask holds no {what} (every value is 0 or not finite)")
    return mask


def permtest_arguments(study: Study, X: Any, C: Any) -> Tuple[np.ndarray, Any, Any, Any]:
    """vorn.permtest's (Y, X, C, geom) for the study, observations first:
    Y's rows (a view, no copy), and a grid's sizes in
    NumPy's order, (nz, ny, nx), whose C order is the files' (x fastest);
    so the core reads the very array and grid it always read, and the
    digest, the maps and the chunks stay what they were. With a mask, Y is
    the core's layout of the mask's elements (vorn._study.plan_study's
    masked form), as it is."""
    geom = study.geom
    if isinstance(geom, tuple):
        geom = geom[::-1]
    return (study.Y if study.mask is not None else study.Y.T), X, C, geom


def load_study(inputs: List[str], surface: Optional[str] = None,
               mask: Optional[str] = None, *, surface_left: Optional[str] = None,
               surface_right: Optional[str] = None, connectivity: int = 26) -> Study:
    """The study of the inputs (NIfTI, GIfTI with its surface, or CIFTI-2
    with the cortex's surfaces, vorn.cifti), and its mask."""
    if not inputs:
        raise InputError("no input images given")
    from . import cifti

    if any(cifti.is_cifti(p) for p in inputs):
        if surface is not None:
            raise InputError("--surface is for GIfTI inputs; CIFTI inputs take --surface-left "
                             "and --surface-right")
        return cifti.load_cifti_study(inputs, surface_left=surface_left,
                                      surface_right=surface_right, mask=mask,
                                      connectivity=connectivity)
    if surface_left is not None or surface_right is not None:
        raise InputError("--surface-left and --surface-right are for CIFTI inputs "
                         "(.dscalar.nii, .dtseries.nii)")
    kinds = {("gifti" if is_gifti(p) else "nifti" if is_nifti(p) else "other") for p in inputs}
    if "other" in kinds:
        bad = [p for p in inputs if not (is_gifti(p) or is_nifti(p))][0]
        raise InputError(f"{bad}: not a NIfTI (.nii, .nii.gz) or GIfTI (.gii) file name")
    if len(kinds) > 1:
        raise InputError("the inputs mix NIfTI and GIfTI files; give one kind")
    if "gifti" in kinds:
        return _load_gifti_study(inputs, surface, mask)
    if surface is not None:
        raise InputError("--surface is for GIfTI inputs; NIfTI volumes need none")
    return _load_nifti_study(inputs, mask)


# ---------------------------------------------------------------- NIfTI


def _readers(n_files: int) -> int:
    """Threads that decode a study's files: the processors this process
    may use, at most one a file. Decompression and the copies into Y run
    without the interpreter lock."""
    from ._api import default_threads

    return max(1, min(n_files, default_threads()))


# Bytes of maps decoded at a time: a file is never held whole, so the
# readers' threads hold a few MiB each beside Y.
_PIECE = 1 << 22


def _stored_float32(img: Any) -> Optional[np.dtype]:
    """The dtype of a NIfTI file's maps when they are float32 as stored (no
    scaling) in Fortran order, the commonest kind, which are read here to
    the values get_fdata(dtype=float32) gives; None for any other file."""
    proxy = img.dataobj
    # the very dtype, offset, order and scaling nibabel's proxy reads by
    dtype = getattr(proxy, "dtype", None)
    if dtype is None or getattr(proxy, "order", None) != "F" or np.dtype(dtype).kind != "f" or \
            np.dtype(dtype).itemsize != 4 or float(getattr(proxy, "slope", 0.0)) != 1.0 or \
            float(getattr(proxy, "inter", 1.0)) != 0.0:
        return None
    return np.dtype(dtype)


def _file_pieces(path: str) -> Iterator[Union[bytes, memoryview]]:
    """A file's bytes a piece at a time, decompressed for a .gz name, which
    runs without the interpreter lock (nibabel decompresses under it); an
    uncompressed file's pieces are one buffer read into again, each good
    until the next is asked for. ValueError at the end of a gzip file of
    more than one member, or one cut short: those are nibabel's to read."""
    with open(path, "rb") as f:
        if not path.lower().endswith(".gz"):
            # (not zeroed: read into)
            buffer = memoryview(np.empty(_PIECE, dtype=np.uint8))  # type: ignore[arg-type]
            while True:
                n = f.readinto(buffer)
                if not n:
                    return
                yield buffer[:n]
        unpack = zlib.decompressobj(wbits=31)
        while not unpack.eof:
            packed = unpack.unconsumed_tail or f.read(_PIECE // 4)
            if not packed:
                raise ValueError("a gzip stream cut short")
            raw = unpack.decompress(packed, _PIECE)
            if raw:
                yield raw
        if unpack.unused_data or f.read(1):
            raise ValueError("more than one gzip member")


def _stream_stored_float32(path: str, img: Any, V: int, n: int,
                           put: Callable[[int, int, np.ndarray], None]) -> bool:
    """The n maps of V values of a file _stored_float32 takes, given in
    order to put(map, first element, values), a piece at a time; False
    for any other file, or one whose data end early (put may have been
    called: nibabel's reading then writes the maps whole)."""
    dtype = _stored_float32(img)
    if dtype is None:
        return False
    skip, total, done = int(img.dataobj.offset), V * n, 0
    carry = b""
    try:
        for raw in _file_pieces(path):
            if skip >= len(raw):
                skip -= len(raw)
                continue
            if done == total:
                continue  # what follows the maps, read to the end of the stream
            # (a copy only where a value was split between pieces)
            piece = carry + raw[skip:] if carry else memoryview(raw)[skip:]
            skip = 0
            take = min(len(piece) // 4, total - done)
            carry = bytes(piece[4 * take:]) if done + take < total else b""
            values = np.frombuffer(piece, dtype=dtype, count=take).astype(np.float32, copy=False)
            while values.size:
                k, v = divmod(done, V)
                m = min(values.size, V - v)
                put(k, v, values[:m])
                values = values[m:]
                done += m
    except (OSError, ValueError, zlib.error):
        return False
    return done == total


def _load_nifti_study(inputs: List[str], mask_path: Optional[str]) -> Study:
    nib = _nib()
    first = None
    images = []
    sources: List[str] = []
    for path in inputs:
        img = _load(path)
        if not isinstance(img, (nib.Nifti1Image, nib.Nifti2Image)):
            raise InputError(f"{path}: not a NIfTI image")
        shape = img.shape
        if len(shape) == 3:
            n = 1
        elif len(shape) == 4:
            n = shape[3]
        elif len(shape) == 5 and shape[3] == 1:
            n = shape[4]
        else:
            raise InputError(f"{path}: a volume must have 3 dimensions, or 4 for several maps, "
                             f"not {len(shape)} ({_grid_text(shape)})")
        grid = (int(shape[0]), int(shape[1]), int(shape[2]))
        if first is None:
            first = (path, img, grid)
        else:
            p0, img0, grid0 = first
            if grid != grid0:
                raise InputError(f"{path}: on a grid of {_grid_text(grid)} voxels, but {p0} is "
                                 f"on {_grid_text(grid0)}")
            if not np.allclose(img.affine, img0.affine, atol=1e-4):
                raise InputError(f"{path}: its affine (voxel-to-world) differs from {p0}'s; "
                                 "the maps must be in one space")
        images.append((path, img, len(sources), n))
        sources.extend(f"{path}[{j}]" if n > 1 else path for j in range(n))
    assert first is not None  # load_study gives one input at least
    path0, img0, grid = first
    V = grid[0] * grid[1] * grid[2]
    mask = None if mask_path is None else _nifti_mask(mask_path, grid, img0.affine, path0)
    # Y is made once, and each file decoded straight into its columns (the
    # mask's elements only, with a mask), the files on threads of their
    # own: the values get_fdata(dtype=float32) gives, without a second copy
    # of all the maps.
    Y = np.empty((V if mask is None else int(np.count_nonzero(mask)), len(sources)),
                 dtype=np.float32, order="F")

    def put(column: int, v: int, values: np.ndarray, row: List[int]) -> None:
        """Map values of elements v, v + 1, ... into Y's column, row[0] the
        next row of a masked column."""
        if mask is None:
            Y[v:v + values.size, column] = values
            return
        inside = mask[v:v + values.size]
        m = int(np.count_nonzero(inside))
        np.compress(inside, values, out=Y[row[0]:row[0] + m, column])
        row[0] = 0 if v + values.size == V else row[0] + m

    def read(item) -> Optional[str]:
        path, img, at, n = item
        try:
            row = [0]
            if not _stream_stored_float32(path, img, V, n,
                                          lambda k, v, values: put(at + k, v, values, row)):
                maps = np.asanyarray(img.dataobj, dtype=np.float32).reshape((V, n), order="F")
                for k in range(n):
                    row[0] = 0
                    put(at + k, 0, maps[:, k], row)
        except Exception as e:  # noqa: BLE001
            return f"{path}: its data cannot be read ({e})"
        return None

    with ThreadPoolExecutor(_readers(len(images))) as pool:
        failed = [m for m in pool.map(read, images) if m is not None]
    if failed:
        raise InputError(failed[0])
    hdr = img0.header
    template = {
        "format": "nifti",
        "class": type(img0).__name__,
        "ext": ".nii.gz" if path0.lower().endswith(".gz") else ".nii",
        "header": base64.b64encode(hdr.binaryblock).decode("ascii"),
        "affine": np.asarray(img0.affine, dtype=np.float64).tolist(),
        "shape": list(grid),
    }
    return Study(Y, grid, mask, template, sources)


def _nifti_mask(mask_path: str, grid: Tuple[int, int, int], affine: np.ndarray,
                path0: str) -> NDArray[np.bool_]:
    """A volume study's mask (V, x fastest), on the data's grid and affine."""
    nib = _nib()
    mimg = _load(mask_path)
    if not isinstance(mimg, (nib.Nifti1Image, nib.Nifti2Image)):
        raise InputError(f"{mask_path}: the mask of a volume study must be a NIfTI image")
    mshape = tuple(int(s) for s in mimg.shape)
    if len(mshape) == 4 and mshape[3] == 1:
        mshape = mshape[:3]
    if mshape != grid:
        raise InputError(f"{mask_path}: the mask is on a grid of {_grid_text(mshape)} voxels, "
                         f"but the data on {_grid_text(grid)}")
    if not np.allclose(mimg.affine, affine, atol=1e-4):
        raise InputError(f"{mask_path}: the mask's affine differs from the data's "
                         f"({path0}); it is on another grid")
    m = np.asarray(mimg.get_fdata(dtype=np.float32)).reshape(-1, order="F")
    return mask_elements(mask_path, np.isfinite(m) & (m != 0), "voxel")


def _nifti_bytes(template: Dict[str, Any], values: np.ndarray, description: str,
                 intent: str, params: Tuple[float, ...]) -> bytes:
    nib = _nib()
    klass = nib.Nifti2Image if template["class"] == "Nifti2Image" else nib.Nifti1Image
    hdr_class = klass.header_class
    hdr = hdr_class(binaryblock=base64.b64decode(template["header"]))
    grid = tuple(template["shape"])
    vol = np.asarray(values, dtype=np.float32).reshape(grid, order="F")
    affine = np.asarray(template["affine"], dtype=np.float64)
    img = klass(vol, affine, header=hdr)
    h = img.header
    h.set_data_dtype(np.float32)
    h.set_data_shape(grid)
    h.set_slope_inter(1.0, 0.0)
    h["cal_min"] = 0
    h["cal_max"] = 0
    h["descrip"] = description.encode("ascii", "replace")[:79]
    if params:
        h.set_intent(intent, params)
    elif intent == "t test" and template.get("dof"):
        h.set_intent(intent, (float(template["dof"]),))
    else:
        h.set_intent(intent)
    data = img.to_bytes()
    if template["ext"] == ".nii.gz":
        # No name or time in the gzip header: the same maps give the same bytes.
        data = gzip.compress(data, compresslevel=6, mtime=0)
    return data


# ---------------------------------------------------------------- GIfTI

def _intent_code(name: str) -> int:
    """A NIfTI intent code by its name in the NIfTI-1 standard."""
    return int(_nib().nifti1.intent_codes.code[name])


def _gifti(path: str):
    nib = _nib()
    img = _load(path)
    if not isinstance(img, nib.gifti.GiftiImage):
        raise InputError(f"{path}: not a GIfTI image")
    return img


def load_surface(path: str):
    """(vertex coordinates V x 3, 0-based faces F x 3) of a GIfTI surface."""
    img = _gifti(path)
    coords = [d for d in img.darrays if d.intent == _intent_code("NIFTI_INTENT_POINTSET")]
    tris = [d for d in img.darrays if d.intent == _intent_code("NIFTI_INTENT_TRIANGLE")]
    if not coords or not tris:
        raise InputError(f"{path}: not a GIfTI surface (it needs a pointset and a triangle "
                         "data array)")
    xyz = np.asarray(coords[0].data)
    faces = np.asarray(tris[0].data)
    if faces.ndim != 2 or faces.shape[1] != 3:
        raise InputError(f"{path}: its triangles are not an F x 3 array")
    return xyz, faces


# A GIfTI file's data arrays as most tools write them: base64 of the bytes,
# gzipped or not, in the file. Those are decoded here, with zlib and
# binascii (which read the bytes as nibabel does, to the same values); any
# other file (ASCII or external data, a surface, anything these patterns
# do not take whole) is nibabel's to read, with its messages.
_GIFTI_ARRAY = re.compile(rb"<DataArray\b([^>]*)>")
_GIFTI_ATTR = re.compile(rb'(\w+)="([^"]*)"')
_GIFTI_TYPES = {b"NIFTI_TYPE_FLOAT32": "f4", b"NIFTI_TYPE_FLOAT64": "f8",
                b"NIFTI_TYPE_INT32": "i4", b"NIFTI_TYPE_INT16": "i2",
                b"NIFTI_TYPE_INT8": "i1", b"NIFTI_TYPE_UINT8": "u1"}
_GIFTI_SURFACE = (b"NIFTI_INTENT_POINTSET", b"NIFTI_INTENT_TRIANGLE")


def _plain_array(attrs: bytes, data: Union[bytes, memoryview]) -> Optional[np.ndarray]:
    """One data array of one map, its start tag's attributes and its Data
    element's text (base64, which like nibabel's decoder this one reads
    skipping any other character), as float32; None for any other kind."""
    a = dict(_GIFTI_ATTR.findall(attrs))
    try:
        dims = [int(a[b"Dim%d" % k]) for k in range(int(a.get(b"Dimensionality", b"0")))]
    except (KeyError, ValueError):
        return None
    kind = _GIFTI_TYPES.get(a.get(b"DataType", b""))
    endian = {b"LittleEndian": "<", b"BigEndian": ">"}.get(a.get(b"Endian", b""))
    if (a.get(b"Intent") in _GIFTI_SURFACE or a.get(b"ExternalFileName", b"") != b"" or
            a.get(b"Encoding") not in (b"GZipBase64Binary", b"Base64Binary") or
            kind is None or endian is None or not dims or min(dims) < 1 or len(dims) > 2 or
            (len(dims) == 2 and 1 not in dims)):
        return None
    dtype = np.dtype(endian + kind)
    nbytes = dtype.itemsize * dims[0] * (dims[1] if len(dims) == 2 else 1)
    gz = a[b"Encoding"] == b"GZipBase64Binary"
    # decoded without the interpreter lock where the text is plain base64
    # (sizes no byte count can be, from a damaged file, go the other way)
    raw = _vorn.gifti_data(data, gz, nbytes) if nbytes <= sys.maxsize else None
    if raw is None:
        try:
            raw = binascii.a2b_base64(data)
            if gz:
                raw = zlib.decompress(raw)
        except (binascii.Error, zlib.error):
            return None
    if len(raw) != nbytes:
        return None
    return np.frombuffer(raw, dtype=dtype).astype(np.float32)


def _plain_functional_columns(path: str) -> Optional[List[np.ndarray]]:
    """The maps of a GIfTI functional file whose data arrays are all one
    map each, base64 (gzipped or not) in the file; None for any other."""
    if not os.path.isfile(path):
        return None  # nibabel's reader says what it is
    try:
        with open(path, "rb") as f:
            text = f.read()
    except OSError:
        return None
    head = re.search(rb'<GIFTI\b[^>]*NumberOfDataArrays="(\d+)"', text[:4096])
    if head is None:
        return None
    cols = []
    at = 0
    for _ in range(int(head.group(1))):
        tag = _GIFTI_ARRAY.search(text, at)
        if tag is None:
            return None
        begin = text.find(b"<Data>", tag.end())
        end = text.find(b"</Data>", begin)
        close = text.find(b"</DataArray>", tag.end())
        # one Data element inside the array, of plain text (no markup, no
        # character references, no CDATA)
        if begin < 0 or end < 0 or close < end or text.find(b"<", begin + 6, end) >= 0 or \
                text.find(b"&", begin + 6, end) >= 0:
            return None
        col = _plain_array(tag.group(1), memoryview(text)[begin + 6:end])
        if col is None:
            return None
        cols.append(col)
        at = close
    if not cols or _GIFTI_ARRAY.search(text, at) is not None:
        return None
    return cols


def _functional_columns(path: str) -> List[np.ndarray]:
    plain = _plain_functional_columns(path)
    if plain is not None:
        return plain
    img = _gifti(path)
    surface = (_intent_code("NIFTI_INTENT_POINTSET"), _intent_code("NIFTI_INTENT_TRIANGLE"))
    cols = []
    for d in img.darrays:
        if d.intent in surface:
            raise InputError(f"{path}: a surface, not a functional file; give the surface "
                             "with --surface")
        a = np.asarray(d.data)
        if a.ndim == 2 and 1 in a.shape:
            a = a.reshape(-1)
        if a.ndim == 1:
            cols.append(a.astype(np.float32))
        elif a.ndim == 2:
            # One map per column (vertices x maps), as many tools write them.
            if a.shape[0] < a.shape[1]:
                a = a.T
            cols.extend(a[:, j].astype(np.float32) for j in range(a.shape[1]))
        else:
            raise InputError(f"{path}: a data array of {a.ndim} dimensions")
    if not cols:
        raise InputError(f"{path}: holds no data arrays")
    return cols


def _columns_or_error(path: str) -> Union[List[np.ndarray], InputError]:
    try:
        return _functional_columns(path)
    except InputError as e:
        return e


def _load_gifti_study(inputs: List[str], surface: Optional[str],
                      mask_path: Optional[str]) -> Study:
    if surface is None:
        raise InputError("GIfTI inputs need the surface for their triangles: --surface FILE.gii")
    xyz, faces = load_surface(surface)
    V = int(xyz.shape[0])
    mask = None
    if mask_path is not None:
        if not is_gifti(mask_path):
            raise InputError(f"{mask_path}: the mask of a surface study must be a GIfTI file")
        mc = _functional_columns(mask_path)
        if len(mc) != 1 or mc[0].shape[0] != V:
            raise InputError(f"{mask_path}: the mask must be one map of {V} values, one per "
                             "vertex of the surface")
        mask = mask_elements(mask_path, np.isfinite(mc[0]) & (mc[0] != 0), "vertex")
    rows = V if mask is None else int(np.count_nonzero(mask))
    # Most files hold one map: Y is made for one a file, and each file's
    # map goes straight into its column, on threads of their own; a file of
    # another count keeps its maps, which go into a Y made again once all
    # are read.
    Y = np.empty((rows, len(inputs)), dtype=np.float32, order="F")

    def read(item: Tuple[int, str]) -> Union[List[np.ndarray], InputError]:
        at, path = item
        c = _columns_or_error(path)
        if isinstance(c, InputError):
            return c
        for col in c:
            if col.shape[0] != V:
                return InputError(f"{path}: {col.shape[0]} values per map, but the surface "
                                  f"{surface} has {V} vertices")
        kept = [col if mask is None else col[mask] for col in c]
        if len(kept) != 1:
            return kept
        Y[:, at] = kept[0]
        return []

    with ThreadPoolExecutor(_readers(len(inputs))) as pool:
        read_maps = list(pool.map(read, enumerate(inputs)))
    sources: List[str] = []
    meta: Dict[str, str] = {}
    kept: List[List[np.ndarray]] = []
    for path, c in zip(inputs, read_maps):
        if isinstance(c, InputError):
            raise c
        kept.append(c)
        n = max(len(c), 1)
        sources.extend(f"{path}[{j}]" if n > 1 else path for j in range(n))
        if not meta:
            meta = _structure_meta(path)
    if not meta:
        meta = _structure_meta(surface)
    del read_maps
    if any(kept):
        whole = np.empty((rows, len(sources)), dtype=np.float32, order="F")
        at = 0
        for k, c in enumerate(kept):
            if not c:
                whole[:, at] = Y[:, k]
            for col in c:
                whole[:, at] = col
                at += 1
            at += not c
            kept[k] = []
        Y = whole
    if int(faces.max(initial=-1)) >= V or int(faces.min(initial=0)) < 0:
        raise InputError(f"{surface}: its triangles name vertices it does not have")
    template = {"format": "gifti", "ext": ".func.gii", "n_vertices": V, "meta": meta}
    return Study(Y, np.ascontiguousarray(faces, dtype=np.int32), mask, template, sources)


def _structure_meta(path: str) -> Dict[str, str]:
    try:
        with open(path, "rb") as f:
            if b"AnatomicalStructure" not in f.read():
                return {}  # what the whole parse below would find
    except OSError:
        pass
    try:
        meta = dict(_gifti(path).meta)
    except InputError:
        return {}
    keep = ("AnatomicalStructurePrimary", "AnatomicalStructureSecondary")
    return {k: str(meta[k]) for k in keep if k in meta}


def _gifti_bytes(template: Dict[str, Any], values: np.ndarray, description: str,
                 intent: str) -> bytes:
    _nib()
    from nibabel.gifti import GiftiDataArray, GiftiImage, GiftiMetaData

    codes = {"none": "NIFTI_INTENT_NONE", "t test": "NIFTI_INTENT_TTEST",
             "f test": "NIFTI_INTENT_FTEST", "p value": "NIFTI_INTENT_PVAL"}
    arr = GiftiDataArray(np.asarray(values, dtype=np.float32), intent=codes[intent],
                         datatype="NIFTI_TYPE_FLOAT32",
                         meta=GiftiMetaData({"Name": description}))
    img = GiftiImage(darrays=[arr], meta=GiftiMetaData(dict(template.get("meta", {}))))
    return img.to_xml()


# ---------------------------------------------------------------- output


def map_bytes(template: Dict[str, Any], values: np.ndarray, description: str,
              intent: str = "none", params: Tuple[float, ...] = ()) -> bytes:
    """The file contents of one output map (V values) in the inputs' format;
    params are the intent's parameters in a NIfTI header (a t map's degrees
    of freedom by default)."""
    if template["format"] == "nifti":
        return _nifti_bytes(template, values, description, intent, params)
    if template["format"] == "cifti":
        from .cifti import cifti_bytes

        return cifti_bytes(template, values, description)
    return _gifti_bytes(template, values, description, intent)


def read_map(path: str) -> np.ndarray:
    """The values of an output map, in element order (x fastest for a
    volume)."""
    img = _load(path)
    nib = _nib()
    if isinstance(img, nib.cifti2.Cifti2Image):
        return np.asarray(img.get_fdata(dtype=np.float32))[0]
    if isinstance(img, nib.gifti.GiftiImage):
        return np.asarray(img.darrays[0].data)
    return np.asarray(img.get_fdata(dtype=np.float32)).reshape(-1, order="F")
