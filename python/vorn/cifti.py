"""CIFTI-2 studies: dense scalar (.dscalar.nii) and dense series
(.dtseries.nii) files of the grayordinates, as the Human Connectome
Project's pipelines write them, read and written with nibabel.

Every map of every input is one observation, in the order given: a file
of N maps (a .dscalar.nii of N scalar maps, or a .dtseries.nii whose
series are the subjects) or N files of one map each. The grayordinates
are one graph with no edge between structures: the cortex's vertices
joined as the triangles of their surface join them (``--surface-left``,
``--surface-right``, GIfTI; the medial wall's vertices, which CIFTI
leaves out, are left out of it), and each subcortical structure's voxels
as its grid joins them (6, 18 or 26 neighbours; a voxel's neighbour in
another structure is no neighbour). The outputs are .dscalar.nii files
with the inputs' brain models, one map each.
"""

from __future__ import annotations

import base64
import gzip
import itertools
import zlib
from typing import Any, Dict, List, Optional, Tuple

import numpy as np

from .images import InputError, Study, _load, _nib, load_surface, mask_elements

EXTENSIONS = (".dscalar.nii", ".dtseries.nii")
SURFACES = {"CIFTI_STRUCTURE_CORTEX_LEFT": "--surface-left",
            "CIFTI_STRUCTURE_CORTEX_RIGHT": "--surface-right"}


def is_cifti(path: str) -> bool:
    return path.lower().endswith(EXTENSIONS)


def _cifti(path: str):
    nib = _nib()
    img = _load(path)
    if not isinstance(img, nib.cifti2.Cifti2Image):
        raise InputError(f"{path}: not a CIFTI-2 file (its NIfTI-2 header has no CIFTI "
                         "extension)")
    from nibabel.cifti2 import cifti2_axes as axes
    try:
        first, models = img.header.get_axis(0), img.header.get_axis(1)
    except Exception as e:  # noqa: BLE001 -- nibabel raises many kinds
        raise InputError(f"{path}: its CIFTI header cannot be read ({e})") from None
    if not isinstance(models, axes.BrainModelAxis) or \
            not isinstance(first, (axes.ScalarAxis, axes.SeriesAxis)):
        raise InputError(f"{path}: not a dense scalar or dense series file (maps by "
                         "grayordinates); vorn reads .dscalar.nii and .dtseries.nii")
    return img, models


def _offsets(connectivity: int) -> np.ndarray:
    """Half of a voxel's neighbour steps (the other half is their
    negation): those of L1 length 1 (6), up to 2 (18) or all (26)."""
    steps = [d for d in itertools.product((-1, 0, 1), repeat=3)
             if d > (0, 0, 0) and sum(abs(v) for v in d) <= {6: 1, 18: 2, 26: 3}[connectivity]]
    return np.array(steps, dtype=np.int64)


def adjacency(models: Any, faces: Dict[str, np.ndarray], connectivity: int = 26):
    """The grayordinates' graph (a G x G symmetric scipy.sparse matrix of 0
    and 1): a structure's vertices joined by its surface's triangles
    (faces: structure -> F x 3 0-based), its voxels by their grid's
    connectivity; nothing joins two structures."""
    import scipy.sparse as sp

    G = len(models)
    rows: List[np.ndarray] = []
    cols: List[np.ndarray] = []
    for name, where, sub in models.iter_structures():
        index = np.arange(G, dtype=np.int64)[where]
        if sub.surface_mask.any():
            f = faces[name]
            at = np.full(int(models.nvertices[name]), -1, dtype=np.int64)
            at[sub.vertex] = index
            for a, b in ((0, 1), (1, 2), (2, 0)):
                i, j = at[f[:, a]], at[f[:, b]]
                keep = (i >= 0) & (j >= 0) & (i != j)
                rows.append(i[keep])
                cols.append(j[keep])
        else:
            shape = np.asarray(models.volume_shape, dtype=np.int64)
            ijk = np.asarray(sub.voxel, dtype=np.int64)
            at = np.full(tuple(shape), -1, dtype=np.int64)
            at[ijk[:, 0], ijk[:, 1], ijk[:, 2]] = index
            for d in _offsets(connectivity):
                n = ijk + d
                inside = np.all((n >= 0) & (n < shape), axis=1)
                j = np.full(len(ijk), -1, dtype=np.int64)
                j[inside] = at[n[inside, 0], n[inside, 1], n[inside, 2]]
                keep = j >= 0
                rows.append(index[keep])
                cols.append(j[keep])
    i = np.concatenate(rows) if rows else np.zeros(0, np.int64)
    j = np.concatenate(cols) if cols else np.zeros(0, np.int64)
    graph: Any = sp.csc_matrix((np.ones(2 * len(i)), (np.r_[i, j], np.r_[j, i])),
                               shape=(G, G))
    graph.sum_duplicates()
    graph.data[:] = 1.0
    return graph


def _surface_faces(models: Any, surfaces: Dict[str, Optional[str]], path: str
                   ) -> Dict[str, np.ndarray]:
    """The faces of each cortex structure of the models, from its
    surface's file, which must have the structure's vertex count."""
    out = {}
    for name, _, sub in models.iter_structures():
        if not sub.surface_mask.any():
            continue
        if name not in SURFACES:
            raise InputError(f"{path}: holds the surface structure {name}; vorn takes the "
                             "cortex's two (--surface-left, --surface-right) only")
        given = surfaces.get(name)
        if given is None:
            raise InputError(f"{path}: holds {name}; give its surface (GIfTI) with "
                             f"{SURFACES[name]}")
        xyz, f = load_surface(given)
        n = int(models.nvertices[name])
        if xyz.shape[0] != n:
            raise InputError(f"{given}: {xyz.shape[0]} vertices, but {path} has {n} for {name}")
        if int(f.max(initial=-1)) >= n or int(f.min(initial=0)) < 0:
            raise InputError(f"{given}: its triangles name vertices it does not have")
        out[name] = np.asarray(f, dtype=np.int64)
    return out


def _template(img: Any, models: Any) -> Dict[str, Any]:
    """What the outputs need: the brain models (as a file of one map of
    zeros, gzip'd without a time, so that a chunk carries the same bytes)."""
    nib = _nib()
    from nibabel.cifti2 import cifti2_axes as axes
    blank = nib.Cifti2Image(np.zeros((1, len(models)), np.float32),
                            header=(axes.ScalarAxis(["vorn"]), models))
    raw = gzip.compress(blank.to_bytes(), compresslevel=6, mtime=0)
    return {"format": "cifti", "ext": ".dscalar.nii", "n_grayordinates": len(models),
            "models": base64.b64encode(raw).decode("ascii")}


def models_of(template: Dict[str, Any]) -> Any:
    """The brain models of a CIFTI template. Its bytes are inflated up to
    what a file of its grayordinates can need (a header, an index of at
    most 64 bytes and a value each), so that a damaged or hostile chunk
    record cannot unpack into all of memory; more is a ValueError."""
    nib = _nib()
    limit = 64 * int(template["n_grayordinates"]) + (1 << 24)
    inflate = zlib.decompressobj(16 + zlib.MAX_WBITS)  # a gzip stream
    raw = inflate.decompress(base64.b64decode(template["models"], validate=True), limit)
    if inflate.unconsumed_tail or not inflate.eof:
        raise ValueError("the CIFTI template's brain models are larger than their "
                         "grayordinates allow, or cut short")
    return nib.Cifti2Image.from_bytes(raw).header.get_axis(1)


def cifti_bytes(template: Dict[str, Any], values: np.ndarray, description: str) -> bytes:
    """An output map as a .dscalar.nii with the inputs' brain models, the
    map named by its description."""
    nib = _nib()
    from nibabel.cifti2 import cifti2_axes as axes
    models = models_of(template)
    img = nib.Cifti2Image(np.asarray(values, dtype=np.float32).reshape(1, -1),
                          header=(axes.ScalarAxis([description]), models))
    img.nifti_header.set_intent("ConnDenseScalar")
    return img.to_bytes()


def load_cifti_study(inputs: List[str], *, surface_left: Optional[str],
                     surface_right: Optional[str], mask: Optional[str],
                     connectivity: int = 26) -> Study:
    """A study of CIFTI-2 inputs (every map of every file, in order), its
    geometry the grayordinates' graph (adjacency); with a mask, Y of its
    grayordinates only."""
    first = None
    headers = []
    sources: List[str] = []
    for path in inputs:
        if not is_cifti(path):
            raise InputError(f"{path}: not a CIFTI file name (.dscalar.nii, .dtseries.nii); "
                             "the inputs must be of one kind")
        img, models = _cifti(path)
        if first is None:
            first = (path, img, models)
        elif models != first[2]:
            raise InputError(f"{path}: its brain models (structures, vertices or voxels) "
                             f"differ from {first[0]}'s; the maps must be on one set of "
                             "grayordinates")
        if len(img.shape) != 2 or img.shape[1] != len(models):
            raise InputError(f"{path}: its data are not maps by {len(models)} grayordinates")
        n = int(img.shape[0])
        headers.append((path, img, len(sources), n))
        sources.extend(f"{path}[{j}]" if n > 1 else path for j in range(n))
    if first is None:
        raise InputError("no input images given")
    path0, img0, models = first
    faces = _surface_faces(models, {"CIFTI_STRUCTURE_CORTEX_LEFT": surface_left,
                                    "CIFTI_STRUCTURE_CORTEX_RIGHT": surface_right}, path0)
    for name, flag in SURFACES.items():
        given = {"--surface-left": surface_left, "--surface-right": surface_right}[flag]
        if given is not None and name not in faces:
            raise InputError(f"{flag} {given}: {path0} holds no {name}")
    keep = None
    if mask is not None:
        if not is_cifti(mask):
            raise InputError(f"{mask}: the mask of a CIFTI study must be a CIFTI file (.dscalar."
                             "nii) on the same grayordinates")
        mimg, mmodels = _cifti(mask)
        m = np.asarray(mimg.get_fdata(dtype=np.float32))
        if mmodels != models or m.shape[0] != 1:
            raise InputError(f"{mask}: the mask must be one map on the inputs' grayordinates "
                             f"({path0}'s brain models)")
        keep = mask_elements(mask, np.isfinite(m[0]) & (m[0] != 0), "grayordinate")
    # Y made once, each file's maps read into its columns (the mask's
    # grayordinates only, with a mask).
    Y = np.empty((len(models) if keep is None else int(np.count_nonzero(keep)), len(sources)),
                 dtype=np.float32, order="F")
    for path, img, at, n in headers:
        try:
            data = np.asarray(img.get_fdata(dtype=np.float32))
        except Exception as e:  # noqa: BLE001
            raise InputError(f"{path}: its data cannot be read ({e})") from None
        if data.shape != (n, len(models)):
            raise InputError(f"{path}: its data are not maps by {len(models)} grayordinates")
        Y[:, at:at + n] = (data if keep is None else data[:, keep]).T
        img.uncache()
    geom = adjacency(models, faces, connectivity)
    # The graph's voxel connectivity, in the template: a chunk of another
    # one is of another study (the run's digest covers the template).
    template = dict(_template(img0, models), connectivity=int(connectivity))
    return Study(Y, geom, keep, template, sources)


def read_cifti_map(path: str) -> np.ndarray:
    """The values of a one-map CIFTI output, in grayordinate order."""
    img, _ = _cifti(path)
    return np.asarray(img.get_fdata(dtype=np.float32))[0]


def structures(models: Any) -> List[Tuple[str, slice]]:
    """(name, grayordinates) of each structure, in the file's order."""
    return [(name, where) for name, where, _ in models.iter_structures()]
