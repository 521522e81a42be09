"""The report of a study: ``report.html`` beside its maps, one page a person
reads, and each test's table of clusters as TSV.

The page holds the settings, the design and the tests as tables, vorn's
version and the study's digest; for each contrast and F-test a table of the
clusters of significant elements (TFCE p(FWE) < 0.05) and its picture:
orthogonal slices through the peaks of a volume, or lateral and medial views
of a surface (its faces rasterised by NumPy, nearest first at each point),
the significant elements coloured by their statistic over the mean of the
input maps in grey. It is self-contained: its images are PNGs
(matplotlib, Agg) embedded as data: URIs, its style is inline, it has no
script, and its content security policy forbids fetching anything, so it
reads the same offline, from a mail or years later. Every text that comes
from the user (file names, contrast names) is escaped.

The report is made from the result and from a ReportInputs record, which a
chunk file carries, so `vorn merge` writes the very report one run writes:
the page names no command, host or time (vorn_run.json keeps those). What
needs no result (matplotlib's import, the mean map, the surface and its
views) is made on a thread while the study runs (begin), so that little of
the report is left once the study ends.
"""

from __future__ import annotations

import base64
import html
import io
import itertools
import os
import re
import sys
import threading
import zlib
from dataclasses import asdict, dataclass, field
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import numpy as np

from . import __version__
from .images import mean_map

REPORT = "report.html"
# Significance for the clusters and the pictures: TFCE, family-wise.
ALPHA = 0.05
# Peaks a volume's picture goes through, per test (the largest clusters').
PEAKS_DRAWN = 3
# Rows of a table the page shows (the TSV files hold every cluster).
ROWS_SHOWN = 50
DESIGN_ROWS_SHOWN = 200
INPUTS_SHOWN = 40
# The background's range: these percentiles of the mean map's finite
# values, so that a few extreme voxels do not wash the grey out.
BACKGROUND_PERCENTILES = (1.0, 99.5)
# The largest background a chunk's record carries (encoded); a larger one
# is left out, and the pictures are drawn over the mask.
BACKGROUND_BYTES = 8 << 20
# Tests drawn: a study of many contrasts keeps a page of bounded size (the
# tables of every test are there all the same). A surface's views are
# rasterised once for all its pictures, so a picture's time does not grow
# with the mesh.
PICTURES_DRAWN = 24


@dataclass
class ReportInputs:
    """What the report needs of a study beyond its result and the outputs'
    template, as a chunk's record keeps it: each map's source, the design X
    and the F-tests (rows of numbers), the mean of the input maps quantised
    to 8 bits (zlib, base64; "" when not known) with the range its 0 and
    255 stand for, and the surface files (by the option that gave them:
    SURFACE_FLAGS)."""

    sources: List[str] = field(default_factory=list)
    design: List[List[float]] = field(default_factory=list)
    ftests: List[List[float]] = field(default_factory=list)
    background: str = ""
    background_range: Tuple[float, float] = (0.0, 1.0)
    surfaces: Dict[str, str] = field(default_factory=dict)

    def to_record(self) -> Dict[str, Any]:
        return asdict(self)

    @staticmethod
    def from_record(record: Any) -> "ReportInputs":
        """The record to_record made (a chunk's), or an empty one for a
        chunk written before the report (or not a record at all)."""
        if not isinstance(record, dict):
            return ReportInputs()
        r = ReportInputs()
        # Each field taken only when of its kind: a chunk's record is a file
        # anyone could have written.
        if _texts(record.get("sources")):
            r.sources = list(record["sources"])
        for name in ("design", "ftests"):
            rows = record.get(name)
            if isinstance(rows, list) and all(
                    isinstance(row, list) and all(isinstance(v, (int, float)) for v in row)
                    for row in rows):
                setattr(r, name, rows)
        if isinstance(record.get("background"), str):
            r.background = record["background"]
        span = record.get("background_range")
        if isinstance(span, list) and len(span) == 2 and all(
                isinstance(v, (int, float)) for v in span):
            r.background_range = (float(span[0]), float(span[1]))
        surfaces = record.get("surfaces")
        if isinstance(surfaces, dict) and _texts(list(surfaces)) and _texts(
                list(surfaces.values())):
            r.surfaces = {k: v for k, v in surfaces.items() if k in SURFACE_FLAGS}
        return r


# The options that name surface files: a GIfTI study's, a CIFTI study's two.
SURFACE_FLAGS = ("surface", "surface_left", "surface_right")


def _texts(value: Any) -> bool:
    return isinstance(value, list) and all(isinstance(v, str) for v in value)


def report_inputs(*, study: Any, design: np.ndarray, ftests: Any = None,
                  surfaces: Optional[Dict[str, Optional[str]]] = None) -> ReportInputs:
    """The ReportInputs of a study as the command line reads it (a
    vorn.images.Study): its maps' sources and mean, and the design."""
    m = mean_map(study)
    # (one copy of the map at most beside it: this runs beside the study)
    nonzero = m[np.isfinite(m) & (m != 0)]
    lo, hi = (np.percentile(nonzero, BACKGROUND_PERCENTILES, overwrite_input=True).tolist()
              if nonzero.size else (0.0, 1.0))
    del nonzero
    if not hi > lo:
        lo, hi = lo - 0.5, lo + 0.5
    q = np.zeros(m.shape, np.uint8)
    for first in range(0, m.size, 1 << 16):
        part, to = m[first:first + (1 << 16)], q[first:first + (1 << 16)]
        ok = np.isfinite(part)
        to[ok] = np.round(np.clip((part[ok] - lo) / (hi - lo), 0, 1) * 255).astype(np.uint8)
    background = base64.b64encode(zlib.compress(q.tobytes(), 6)).decode("ascii")
    return ReportInputs(
        sources=[str(s) for s in study.sources],
        design=np.asarray(design, dtype=np.float64).tolist(),
        ftests=np.asarray(ftests if ftests is not None else [], dtype=np.float64).tolist(),
        background=background if len(background) <= BACKGROUND_BYTES else "",
        background_range=(float(lo), float(hi)),
        surfaces={k: os.path.abspath(v) for k, v in (surfaces or {}).items() if v})


def _background(inputs: ReportInputs, V: int) -> Optional[np.ndarray]:
    """The mean map in [0, 1], or None when the record has none (or not one
    of V values)."""
    if not inputs.background:
        return None
    try:
        # No more than V + 1 bytes unpacked, whatever a chunk's record holds.
        q = np.frombuffer(zlib.decompressobj().decompress(
            base64.b64decode(inputs.background), V + 1), np.uint8)
    except (ValueError, TypeError, zlib.error):
        return None
    return q.astype(np.float32) / 255 if q.size == V else None


# ---------------------------------------------------------------- tests


@dataclass
class Effect:
    """One contrast or F-test as the report shows it: its label ("contrast
    1"), its name, file suffix ("c1"), the statistic's symbol and values, its
    p-values (TFCE corrected and uncorrected, the statistic corrected) and
    whether it has two signs."""

    label: str
    name: str
    suffix: str
    symbol: str
    stat: np.ndarray
    p_fwe: np.ndarray
    p_unc: np.ndarray
    p_fwe_stat: np.ndarray
    signed: bool


def _column(values: Any, k: int) -> np.ndarray:
    """Test k's map of a result array (one map per test, first), its
    elements in the files' order (x fastest)."""
    return np.asarray(values)[k].reshape(-1)


def result_tests(res: Any, contrast_names: Sequence[str] = ()) -> List[Effect]:
    """The contrasts and F-tests of a result, in the order of the outputs."""
    tests = []
    t_symbol, f_symbol = ("v", "G") if res.n_vg > 1 else ("t", "F")
    for k in range(np.asarray(res.t).shape[0]):
        name = contrast_names[k] if k < len(contrast_names) else ""
        tests.append(Effect(f"contrast {k + 1}", name, f"c{k + 1}", t_symbol,
                            _column(res.t, k), _column(res.p_fwe, k), _column(res.p_unc, k),
                            _column(res.p_fwe_t, k), True))
    for j in range(np.asarray(res.f).shape[0]):
        tests.append(Effect(f"F-test {j + 1}", "", f"f{j + 1}", f_symbol,
                            _column(res.f, j), _column(res.f_p_fwe, j), _column(res.f_p_unc, j),
                            _column(res.f_p_fwe_f, j), False))
    return tests


# ---------------------------------------------------------------- clusters


@dataclass
class Cluster:
    """A connected set of significant elements of one sign: its size, its
    peak (the element of the largest |statistic|) and value there, and the
    smallest p-values within it."""

    size: int
    sign: int
    peak: int
    peak_value: float
    p_fwe: float
    p_fwe_stat: float
    p_unc: float


# A labeller takes a map of elements marked (V booleans) and returns the
# marked elements in ascending order, the component of each (1 to n) and n.
Labeller = Callable[[np.ndarray], Tuple[np.ndarray, np.ndarray, int]]


def grid_labeller(shape: Sequence[int], connectivity: int = 26) -> Labeller:
    """Connected components of a grid's elements (x fastest), neighbours by
    a face (6), also an edge (18) or also a corner (26)."""
    from scipy import ndimage

    structure = ndimage.generate_binary_structure(3, {6: 1, 18: 2, 26: 3}[connectivity])

    def label(on: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int]:
        grid = on.reshape(tuple(shape), order="F")
        # Labelled within the box that holds every element marked (a
        # cluster is found whole there), not over the whole grid.
        held = [np.flatnonzero(grid.any(axis=rest)) for rest in ((1, 2), (0, 2), (0, 1))]
        if not all(i.size for i in held):
            return np.zeros(0, np.int64), np.zeros(0, np.int64), 0
        start = [int(i[0]) for i in held]
        sub, n = ndimage.label(grid[tuple(slice(a, int(i[-1]) + 1) for a, i in zip(start, held))],
                               structure=structure)
        i, j, k = np.nonzero(sub)
        element = (i + start[0]) + shape[0] * ((j + start[1]) + shape[1] * (k + start[2]))
        order = np.argsort(element, kind="stable")
        return element[order], sub[i, j, k][order].astype(np.int64), int(n)
    return label


def mesh_labeller(faces: np.ndarray, V: int) -> Labeller:
    """Connected components of a mesh's vertices, neighbours by an edge."""
    import scipy.sparse as sp

    f = np.asarray(faces, dtype=np.int64)
    edges = np.concatenate([f[:, [0, 1]], f[:, [1, 2]], f[:, [2, 0]]])
    return graph_labeller(sp.coo_matrix((np.ones(len(edges), np.int8),
                                         (edges[:, 0], edges[:, 1])), shape=(V, V)))


def graph_labeller(graph: Any) -> Labeller:
    """Connected components of a graph's elements (a V x V sparse
    adjacency)."""
    from scipy.sparse.csgraph import connected_components

    A = graph.tocsr()

    def label(on: np.ndarray) -> Tuple[np.ndarray, np.ndarray, int]:
        idx = np.flatnonzero(on)
        if idx.size == 0:
            return idx, np.zeros(0, np.int64), 0
        n, sub = connected_components(A[idx][:, idx], directed=False)
        return idx, sub.astype(np.int64) + 1, int(n)
    return label


def find_clusters(test: Effect, mask: np.ndarray, label: Labeller,
                  alpha: float = ALPHA) -> List[Cluster]:
    """The clusters of the elements of mask where test's TFCE p(FWE) is below
    alpha, of each sign apart, largest first (then by |peak|)."""
    stat = np.asarray(test.stat)
    sig = np.asarray(mask, bool) & (np.asarray(test.p_fwe) < alpha)
    found: List[Cluster] = []
    for sign in ((1, -1) if test.signed else (1,)):
        on = (sig & (stat > 0) if sign > 0 else sig & (stat < 0)) if test.signed else sig
        idx, lab, n = label(on)
        if n == 0:
            continue
        # Each cluster's elements together, its largest |statistic| first.
        order = np.lexsort((-np.abs(stat[idx].astype(np.float64)), lab))
        idx, lab = idx[order], lab[order]
        starts = np.flatnonzero(np.r_[True, lab[1:] != lab[:-1]])
        sizes = np.diff(np.r_[starts, len(idx)])
        p_sets = [np.minimum.reduceat(np.asarray(p, np.float64)[idx], starts)
                  for p in (test.p_fwe, test.p_fwe_stat, test.p_unc)]
        for c, s in enumerate(starts):
            peak = int(idx[s])
            found.append(Cluster(int(sizes[c]), sign, peak, float(stat[peak]),
                                 float(p_sets[0][c]), float(p_sets[1][c]), float(p_sets[2][c])))
    found.sort(key=lambda c: (-c.size, -abs(c.peak_value), c.peak))
    return found


# ---------------------------------------------------------------- geometry


@dataclass
class Space:
    """Where a study's elements are: a grid (shape, affine) or a surface
    (vertex coordinates and faces, and the hemisphere if known)."""

    shape: Optional[Tuple[int, int, int]] = None
    affine: Optional[np.ndarray] = None
    xyz: Optional[np.ndarray] = None
    faces: Optional[np.ndarray] = None
    structure: str = ""
    # CIFTI's grayordinates: each element's position, structure and number
    # in it (a vertex, or a voxel's i,j,k), their graph, and the mesh of the
    # cortex (xyz, faces) by the element each of its vertices is (-1: none)
    # and its hemispheres.
    points: Optional[np.ndarray] = None
    structures: Optional[List[str]] = None
    numbers: Optional[List[str]] = None
    graph: Any = None
    mesh_of: Optional[np.ndarray] = None
    parts: Optional[List[Tuple[str, np.ndarray]]] = None

    @property
    def is_volume(self) -> bool:
        return self.shape is not None

    def coordinates(self, element: int) -> Tuple[float, float, float]:
        """An element's position in mm (a voxel's centre by the affine)."""
        if self.shape is not None and self.affine is not None:
            ijk = np.unravel_index(element, self.shape, order="F")
            xyz = self.affine @ np.r_[np.asarray(ijk, np.float64), 1.0]
            return float(xyz[0]), float(xyz[1]), float(xyz[2])
        where = self.points if self.points is not None else self.xyz
        assert where is not None
        x, y, z = where[element]
        return float(x), float(y), float(z)

    def voxel(self, element: int) -> Tuple[int, int, int]:
        assert self.shape is not None
        i, j, k = np.unravel_index(element, self.shape, order="F")
        return int(i), int(j), int(k)

    def voxel_mm3(self) -> float:
        assert self.affine is not None
        return float(abs(np.linalg.det(np.asarray(self.affine)[:3, :3])))


def study_space(template: Dict[str, Any], inputs: ReportInputs,
                connectivity: int = 26) -> Tuple[Space, str]:
    """The Space of the outputs' template, and a note when a surface cannot
    be read ("" otherwise); a CIFTI study's voxels joined by connectivity."""
    if template.get("format") == "nifti":
        return Space(shape=tuple(int(s) for s in template["shape"]),  # type: ignore[arg-type]
                     affine=np.asarray(template["affine"], dtype=np.float64)), ""
    from .images import InputError, load_surface

    if template.get("format") == "cifti":
        try:
            # The voxels' connectivity is the graph's, which the template keeps.
            graph_connectivity = int(template.get("connectivity", connectivity))
            return cifti_space(template, inputs, graph_connectivity), ""
        except InputError as e:
            return Space(), str(e)
    structure = str(template.get("meta", {}).get("AnatomicalStructurePrimary", ""))
    surface = inputs.surfaces.get("surface")
    if not surface:
        return Space(structure=structure), "the surface is not known"
    try:
        xyz, faces = load_surface(surface)
    except InputError as e:
        return Space(structure=structure), str(e)
    V = int(template.get("n_vertices", len(xyz)))
    if len(xyz) != V:
        return Space(structure=structure), (f"{surface}: {len(xyz)} vertices, but the "
                                            f"study has {V}")
    space = Space(xyz=np.asarray(xyz, np.float64), faces=np.asarray(faces, np.int64),
                  structure=structure)
    # Found once for every test's picture and caption.
    space.parts = surface_parts(space)
    return space, ""


# CIFTI's cortex structures: the option of their surface, their name here.
CIFTI_CORTEX = {"CIFTI_STRUCTURE_CORTEX_LEFT": ("surface_left", "CortexLeft"),
                "CIFTI_STRUCTURE_CORTEX_RIGHT": ("surface_right", "CortexRight")}


def cifti_space(template: Dict[str, Any], inputs: ReportInputs, connectivity: int) -> Space:
    """The Space of a CIFTI study's grayordinates: the cortex's vertices on
    their surfaces (InputError when one cannot be read), the other
    structures' voxels by the models' affine, and the graph the study had."""
    from . import cifti
    from .images import InputError, load_surface

    models = cifti.models_of(template)
    G = len(models)
    points = np.zeros((G, 3))
    structures, numbers = [""] * G, [""] * G
    faces: Dict[str, np.ndarray] = {}
    mesh_xyz: List[np.ndarray] = []
    mesh_of: List[np.ndarray] = []
    parts: List[Tuple[str, np.ndarray]] = []
    offset = 0
    for name, where, sub in models.iter_structures():
        index = np.arange(G)[where]
        short = name.replace("CIFTI_STRUCTURE_", "")
        for g in index:
            structures[g] = short
        if sub.surface_mask.any():
            flag, hemisphere = CIFTI_CORTEX.get(name, ("", ""))
            path = inputs.surfaces.get(flag, "")
            if not path:
                raise InputError(f"the surface of {short} is not known")
            xyz, f = load_surface(path)
            if len(xyz) != int(models.nvertices[name]):
                raise InputError(f"{path}: {len(xyz)} vertices, but the study has "
                                 f"{int(models.nvertices[name])} for {short}")
            vertex = np.asarray(sub.vertex, np.int64)
            points[index] = xyz[vertex]
            for g, v in zip(index, vertex):
                numbers[g] = str(int(v))
            faces[name] = np.asarray(f, np.int64)
            of = np.full(len(xyz), -1, np.int64)
            of[vertex] = index
            mesh_xyz.append(np.asarray(xyz, np.float64))
            mesh_of.append(of)
            parts.append((hemisphere, np.asarray(f, np.int64) + offset))
            offset += len(xyz)
        else:
            ijk = np.asarray(sub.voxel, np.int64)
            affine = np.asarray(models.affine, np.float64)
            points[index] = (affine @ np.c_[ijk, np.ones(len(ijk))].T).T[:, :3]
            for g, (i, j, k) in zip(index, ijk):
                numbers[g] = f"{int(i)},{int(j)},{int(k)}"
    return Space(points=points, structures=structures, numbers=numbers,
                 graph=cifti.adjacency(models, faces, connectivity),
                 xyz=np.concatenate(mesh_xyz) if mesh_xyz else None,
                 faces=np.concatenate([f for _, f in parts]) if parts else None,
                 mesh_of=np.concatenate(mesh_of) if mesh_of else None,
                 parts=parts or None)


def space_labeller(space: Space, V: int, connectivity: int) -> Optional[Labeller]:
    if space.shape is not None:
        return grid_labeller(space.shape, connectivity)
    if space.graph is not None:
        return graph_labeller(space.graph)
    if space.faces is not None:
        return mesh_labeller(space.faces, V)
    return None


# ---------------------------------------------------------------- tables


def cluster_columns(space: Space, test: Effect) -> List[str]:
    where = (["x_mm", "y_mm", "z_mm", "i", "j", "k"] if space.is_volume else
             ["x_mm", "y_mm", "z_mm", "structure", "element"] if space.structures is not None
             else ["x_mm", "y_mm", "z_mm", "vertex"])
    size = ["size", "volume_mm3"] if space.is_volume else ["size"]
    return (["cluster", "sign"] + size + [f"peak_{test.symbol}"] + where
            + ["p_fwe_tfce", f"p_fwe_{test.symbol}", "p_unc_tfce"])


def cluster_row(space: Space, number: int, c: Cluster) -> List[str]:
    size = [str(c.size)]
    if space.is_volume:
        size.append(f"{c.size * space.voxel_mm3():.6g}")
    where = [f"{v:.2f}" for v in space.coordinates(c.peak)] if (
        space.is_volume or space.xyz is not None or space.points is not None) else ["", "", ""]
    if space.is_volume:
        where += [str(v) for v in space.voxel(c.peak)]
    elif space.structures is not None and space.numbers is not None:
        where += [space.structures[c.peak], space.numbers[c.peak]]
    else:
        where.append(str(c.peak))
    return ([str(number), "+" if c.sign > 0 else "-"] + size + [f"{c.peak_value:.6g}"] + where
            + [f"{p:.6g}" for p in (c.p_fwe, c.p_fwe_stat, c.p_unc)])


def clusters_tsv(space: Space, test: Effect, clusters: Sequence[Cluster]) -> bytes:
    """The table of a test's clusters: a header line of column names, then
    one cluster a line, tab-separated; voxels 0-based as in the NIfTI file,
    vertices 0-based as in the GIfTI file."""
    lines = ["\t".join(cluster_columns(space, test))]
    lines += ["\t".join(cluster_row(space, n, c)) for n, c in enumerate(clusters, 1)]
    return ("\n".join(lines) + "\n").encode("utf-8")


def tsv_name(test: Effect) -> str:
    return f"vorn_clusters_{test.suffix}.tsv"


# The names of the tables a run writes (an earlier run's that this one does
# not write are removed by these).
TABLE_NAME = re.compile(r"^vorn_clusters_[cf]\d+\.tsv$")


# ---------------------------------------------------------------- pictures


# The pictures' resolution, in pixels an inch.
DPI = 80


def _figure(width: float, height: float) -> Any:
    """A matplotlib figure of width x height inches, drawn by Agg: a
    figure of its own, not pyplot's, so that no state is shared and
    pictures can be drawn on several threads."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    # (white whatever a matplotlibrc says: _png keeps no transparency)
    fig = Figure(figsize=(width, height), dpi=DPI, facecolor="white")
    FigureCanvasAgg(fig)
    return fig


def _png(fig: Any) -> bytes:
    """The figure as a PNG of its RGB (it is opaque: a quarter fewer bytes
    to compress than RGBA), with no software or date in the file: the
    same study draws the same bytes."""
    from PIL import Image

    fig.canvas.draw()
    rgb = np.ascontiguousarray(np.asarray(fig.canvas.buffer_rgba())[..., :3])
    buf = io.BytesIO()
    Image.fromarray(rgb).save(buf, format="png", dpi=(DPI, DPI))
    return buf.getvalue()


def _overlay_maps() -> Tuple[Any, Any]:
    """Colour maps of the positive (red to yellow) and negative (blue to
    light blue) significant elements."""
    from matplotlib.colors import LinearSegmentedColormap

    return (LinearSegmentedColormap.from_list("vorn_pos", ["#d00000", "#ffff30"]),
            LinearSegmentedColormap.from_list("vorn_neg", ["#0020ff", "#30ffff"]))


def _limits(values: np.ndarray) -> Tuple[float, float]:
    a = np.abs(values[np.isfinite(values)])
    if a.size == 0:
        return 0.0, 1.0
    lo, hi = float(a.min()), float(a.max())
    return (lo, hi) if hi > lo else (lo, lo + 1.0)


# The band under a picture's panels that holds its colour bars, in inches.
BAR_BAND = 0.9


def _finish(fig: Any, test: Effect, stat: np.ndarray, on: np.ndarray,
            background: Optional[Tuple[float, float]], grey: Any = "gray") -> bytes:
    """A picture's colour bars, across the band under its panels: the
    statistic of each sign shown, in its units, and the background's grey
    (colour map grey) with the range of the mean map it stands for (none
    without one); then the PNG."""
    from matplotlib.cm import ScalarMappable
    from matplotlib.colors import Normalize

    pos, neg = _overlay_maps()
    shown = stat[on]
    lo, hi = _limits(shown)
    band = BAR_BAND / fig.get_figheight()
    signs = [s for s in ((1, -1) if test.signed else (1,)) if np.any(shown * s > 0)]
    at = f"at TFCE p(FWE) < {ALPHA:g}"
    bars: List[Tuple[Any, Any, str]] = [
        (Normalize(lo, hi), pos, f"{test.symbol}, positive, {at}") if s > 0 else
        (Normalize(-hi, -lo), neg.reversed(), f"{test.symbol}, negative, {at}") for s in signs]
    if background is not None:
        bars.append((Normalize(*background), grey, "mean of the input maps"))
    for b, (norm, cmap, label) in enumerate(bars):
        ax = fig.add_axes((0.04 + b * 0.32, band * 0.55, 0.26, band * 0.14))
        bar = fig.colorbar(ScalarMappable(norm, cmap), cax=ax, orientation="horizontal")
        bar.set_label(label, fontsize=8)
        bar.ax.tick_params(labelsize=7)
    return _png(fig)


def _edge_letters(ax: Any, letters: str, colour: str, panel: Any = None) -> None:
    """The orientation at a panel's left, right, bottom and top edges: an
    axes', or the box that the transform panel maps the unit square to (ax
    then a figure)."""
    for text, x, y, ha, va in ((letters[0], 0.02, 0.5, "left", "center"),
                               (letters[1], 0.98, 0.5, "right", "center"),
                               (letters[2], 0.5, 0.02, "center", "bottom"),
                               (letters[3], 0.5, 0.98, "center", "top")):
        ax.text(x, y, text, transform=ax.transAxes if panel is None else panel, ha=ha, va=va,
                color=colour, fontsize=10, fontweight="bold")


def _overlay_rgba(stat: np.ndarray, on: np.ndarray, lim: Tuple[float, float]) -> np.ndarray:
    """RGBA of the significant elements (on) by their statistic, clear
    elsewhere."""
    pos, neg = _overlay_maps()
    lo, hi = lim
    rel = np.clip((np.abs(stat) - lo) / (hi - lo), 0, 1)
    rgba = np.where((stat >= 0)[..., None], pos(rel), neg(rel))
    rgba[..., 3] = on
    return rgba


def _reoriented(space: Space) -> Tuple[Callable[[np.ndarray], np.ndarray],
                                       Callable[[Sequence[int]], Tuple[int, ...]], np.ndarray]:
    """Functions that turn a volume and a voxel index to the grid axes
    nearest to right, anterior and superior (RAS; nibabel's orientation of
    the affine), and the voxel sizes along them."""
    from nibabel.orientations import apply_orientation, io_orientation

    assert space.affine is not None and space.shape is not None
    ornt = io_orientation(space.affine)
    sizes = np.sqrt((np.asarray(space.affine)[:3, :3] ** 2).sum(axis=0))
    new_sizes = np.empty(3)
    for axis, (to, flip) in enumerate(ornt):
        new_sizes[int(to)] = sizes[axis]
    shape = space.shape

    def volume(v: np.ndarray) -> np.ndarray:
        return apply_orientation(v.reshape(shape, order="F"), ornt)

    def index(ijk: Sequence[int]) -> Tuple[int, ...]:
        out = [0, 0, 0]
        for axis, (to, flip) in enumerate(ornt):
            out[int(to)] = int(ijk[axis]) if flip > 0 else shape[axis] - 1 - int(ijk[axis])
        return tuple(out)
    return volume, index, new_sizes


# The three orthogonal views of a RAS volume: (name, the axis a slice fixes,
# the horizontal and vertical axes, the letters at the left, right, bottom
# and top edges). Left is drawn on the left (neurological convention).
VIEWS = (("sagittal", 0, 1, 2, "PAIS"), ("coronal", 1, 0, 2, "LRIS"),
         ("axial", 2, 0, 1, "LRPA"))
AXIS_NAMES = "xyz"


def volume_picture(space: Space, test: Effect, mask: np.ndarray, background: Optional[np.ndarray],
                   background_range: Tuple[float, float], clusters: Sequence[Cluster]) -> bytes:
    """Sagittal, coronal and axial slices through the peaks of the largest
    clusters (or through the largest |statistic| when nothing is
    significant): the significant elements coloured by their statistic over
    the mean map in grey, a cross at the peak, the orientation at the
    edges, colour bars in units."""
    volume, index, sizes = _reoriented(space)
    # (the maps as they are: only the slices drawn are taken in doubles)
    stat = np.asarray(test.stat)
    on = np.asarray(mask, bool) & (np.asarray(test.p_fwe) < ALPHA)
    peaks = [c.peak for c in clusters[:PEAKS_DRAWN]]
    if not peaks:
        inside = np.flatnonzero(mask)
        peaks = [int(inside[np.argmax(np.abs(stat[inside]))]) if inside.size else 0]
    bg = volume(background if background is not None else np.asarray(mask, np.float32))
    st, sg = volume(stat), volume(on)
    lim = _limits(stat[on]) if on.any() else (0.0, 1.0)
    rows = len(peaks)
    height = 2.9 * rows + BAR_BAND
    fig = _figure(9.6, height)
    row = 2.9 / height
    for r, peak in enumerate(peaks):
        ijk = index(space.voxel(peak))
        where = space.coordinates(peak)
        for c, (name, fixed, h, v, letters) in enumerate(VIEWS):
            ax = fig.add_axes((0.04 + c * 0.32, 1 - (r + 1) * row + 0.04 * row, 0.3, 0.86 * row))
            cut = [slice(None)] * 3
            cut[fixed] = ijk[fixed]  # type: ignore[call-overload]
            extent = (0, bg.shape[h] * sizes[h], 0, bg.shape[v] * sizes[v])
            # Rows of an image are its vertical axis: the slice transposed
            # when the horizontal axis comes first.
            turn = (1, 0) if h < v else (0, 1)
            ax.imshow(np.transpose(bg[tuple(cut)], turn), cmap="gray", vmin=0, vmax=1,
                      origin="lower", extent=extent, interpolation="nearest")
            # (the colours of the slice's elements only)
            rgba = _overlay_rgba(st[tuple(cut)].astype(np.float64), sg[tuple(cut)], lim)
            ax.imshow(np.transpose(rgba, turn + (2,)), origin="lower",
                      extent=extent, interpolation="nearest")
            ph, pv = (ijk[h] + 0.5) * sizes[h], (ijk[v] + 0.5) * sizes[v]
            ax.axvline(ph, color="#00c000", lw=0.6)
            ax.axhline(pv, color="#00c000", lw=0.6)
            _edge_letters(ax, letters, "white")
            ax.set_xticks([])
            ax.set_yticks([])
            ax.set_title(f"{name}, {AXIS_NAMES[fixed]} = {where[fixed]:.1f} mm", fontsize=8)
            if c == 0:
                ax.set_ylabel(f"peak {r + 1}: ({where[0]:.1f}, {where[1]:.1f}, "
                              f"{where[2]:.1f}) mm", fontsize=8)
    return _finish(fig, test, stat, on, background_range if background is not None else None)


def surface_parts(space: Space) -> List[Tuple[str, np.ndarray]]:
    """(structure, faces) of each hemisphere a surface holds: the whole
    surface with the structure its file names, or, when it names none and
    is one mesh of two parts side by side along x (both hemispheres in one
    file), each part as the left or the right cortex."""
    assert space.xyz is not None and space.faces is not None
    if space.parts is not None:
        return space.parts
    whole = [(space.structure, space.faces)]
    if space.structure:
        return whole
    import scipy.sparse as sp
    from scipy.sparse.csgraph import connected_components

    f, V = space.faces, len(space.xyz)
    edges = np.concatenate([f[:, [0, 1]], f[:, [1, 2]]])
    n, labels = connected_components(sp.coo_matrix(
        (np.ones(len(edges), np.int8), (edges[:, 0], edges[:, 1])), shape=(V, V)),
        directed=False)
    used = np.unique(f)
    parts = np.unique(labels[used])
    if len(parts) != 2:
        return whole
    x = space.xyz[:, 0]
    a, b = sorted(parts, key=lambda k: float(x[labels == k].mean()))
    if x[labels == a].max() >= x[labels == b].min():
        return whole
    of_face = labels[f[:, 0]]
    return [("CortexLeft", f[of_face == a]), ("CortexRight", f[of_face == b])]


def surface_views(structure: str) -> List[Tuple[str, np.ndarray, str]]:
    """(title, direction towards the viewer, letters at the left and right
    edges) of a hemisphere's two side views: lateral and medial when the
    hemisphere is known, from the left and the right otherwise."""
    left, right = np.array([-1.0, 0, 0]), np.array([1.0, 0, 0])
    if structure == "CortexLeft":
        return [("left hemisphere, lateral (seen from the left)", left, "AP"),
                ("left hemisphere, medial (seen from the right)", right, "PA")]
    if structure == "CortexRight":
        return [("right hemisphere, lateral (seen from the right)", right, "PA"),
                ("right hemisphere, medial (seen from the left)", left, "AP")]
    return [("seen from the left (-x)", left, "AP"), ("seen from the right (+x)", right, "PA")]


# A mesh's picture is sampled SAMPLES x SAMPLES times a pixel and averaged,
# which smooths its outline and the edges of its clusters.
SAMPLES = 2
# The most faces and sample points of their boxes tested in one go (bounds
# the rasteriser's scratch, about 250 bytes a face and 60 a point: it runs
# beside a study).
POINTS_AT_ONCE = 1 << 16
FACES_AT_ONCE = 1 << 13


@dataclass
class MeshView:
    """A mesh seen from one side with z up, rasterised: the face seen at
    each of SAMPLES x SAMPLES points a pixel (rows from the top; -1 where no
    face is seen), the faces (F x 3 vertex numbers) that can be seen and
    how squarely each faces the viewer (its shade, 0.35 to 1), and the
    screen's box the picture spans (left, right, bottom, top, in the
    mesh's units)."""

    seen: np.ndarray
    faces: np.ndarray
    shade: np.ndarray
    extent: Tuple[float, float, float, float]
    samples: int

    @property
    def size(self) -> Tuple[int, int]:
        """The picture's width and height in pixels."""
        return self.seen.shape[1] // self.samples, self.seen.shape[0] // self.samples


def _along(xyz: np.ndarray, axis: np.ndarray) -> np.ndarray:
    """xyz's coordinates along a unit vector, summed in a fixed order (no
    BLAS, whose sums may differ from one library to another)."""
    return xyz[:, 0] * axis[0] + xyz[:, 1] * axis[1] + xyz[:, 2] * axis[2]


def view_mesh(xyz: np.ndarray, faces: np.ndarray, towards: np.ndarray, *, width: int,
              height: int, samples: int = SAMPLES) -> MeshView:
    """The mesh seen from direction `towards` (z up, or y when seen from
    straight above or below), drawn as large as fits width x height pixels
    without changing its proportions: each sample point shows the face
    nearest the viewer there (a depth buffer over the faces' planes).
    Faces turned away are left out when the mesh's faces are wound one way
    (most face outwards, or most inwards)."""
    xyz = np.asarray(xyz, np.float64)
    w = np.asarray(towards, np.float64) / np.linalg.norm(towards)
    # (seen from straight above or below, y is up)
    up = np.array([0.0, 0, 1]) if abs(w[2]) < 1 - 1e-9 else np.array([0.0, 1, 0])
    right = np.cross(up, w)
    right /= np.linalg.norm(right)
    up = np.cross(w, right)
    f = np.asarray(faces, np.int64)
    # Each face's normal against the direction to the viewer and against
    # the way out from the mesh's centre, some faces at a time.
    facing, outwards = np.empty(len(f)), np.empty(len(f))
    centre = xyz.mean(axis=0)
    for first in range(0, len(f), FACES_AT_ONCE):
        some = f[first:first + FACES_AT_ONCE]
        a, b, c = xyz[some[:, 0]], xyz[some[:, 1]], xyz[some[:, 2]]
        normal = np.cross(b - a, c - a)
        length = np.sqrt(np.sum(normal * normal, axis=1))
        length[length == 0] = 1
        normal /= length[:, None]
        outwards[first:first + len(some)] = np.sum(normal * ((a + b + c) / 3 - centre), axis=1)
        facing[first:first + len(some)] = _along(normal, w)
    # (a face through the centre, as every face of a flat mesh, says
    # nothing of the winding)
    clear = np.abs(outwards) > 1e-6 * float(np.ptp(xyz, axis=0).max(initial=0))
    wound = float(np.mean(outwards[clear] > 0)) if clear.any() else 0.5
    keep = (facing > 0 if wound > 0.9 else facing < 0 if wound < 0.1 else
            np.ones(len(f), bool))
    sx, sy, depth = _along(xyz, right), _along(xyz, up), _along(xyz, w)
    used = np.unique(f)
    used = used[np.isfinite(sx[used]) & np.isfinite(sy[used])]
    x0, x1 = (float(sx[used].min()), float(sx[used].max())) if used.size else (0.0, 1.0)
    y0, y1 = (float(sy[used].min()), float(sy[used].max())) if used.size else (0.0, 1.0)
    # A flat view (a mesh edge on) still gets a box of its own size.
    span = max(x1 - x0, y1 - y0, 1e-12)
    dx, dy = max(x1 - x0, span * 1e-6), max(y1 - y0, span * 1e-6)
    scale = min(width / dx, height / dy)
    W, H = max(1, min(width, round(dx * scale))), max(1, min(height, round(dy * scale)))
    # The box grown to whole pixels about its centre.
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    extent = (cx - W / scale / 2, cx + W / scale / 2, cy - H / scale / 2, cy + H / scale / 2)
    per = scale * samples
    # Sample point (i, j) at column i, row j (from the top): vertices in
    # those units, points at whole numbers.
    u = (sx - extent[0]) * per - 0.5
    v = (extent[3] - sy) * per - 0.5
    kept = f[keep]
    seen = _rasterise(u, v, depth, kept, W * samples, H * samples)
    return MeshView(seen.astype(np.int32), kept.astype(np.int32),
                    0.35 + 0.65 * np.abs(facing[keep]), extent, samples)


def _rasterise(u: np.ndarray, v: np.ndarray, depth: np.ndarray, tri: np.ndarray, width: int,
               height: int) -> np.ndarray:
    """For each point (i, j) of a width x height grid, the triangle of tri
    (rows of vertex numbers into u, v, depth) that covers it with the
    greatest depth (the nearest; the first in tri on a tie), -1 where none
    does. A point on an edge is the two triangles', so that no seam opens
    between neighbours."""
    nearest = np.full(width * height, -np.inf)
    seen = np.full(width * height, -1, np.int64)
    for first in range(0, len(tri), FACES_AT_ONCE):
        _rasterise_some(u, v, depth, tri[first:first + FACES_AT_ONCE], first, width, height,
                        nearest, seen)
    return seen.reshape(height, width)


def _rasterise_some(u: np.ndarray, v: np.ndarray, depth: np.ndarray, tri: np.ndarray,
                    number: int, width: int, height: int, nearest: np.ndarray,
                    seen: np.ndarray) -> None:
    """_rasterise's triangles tri (the first of them number `number`) into
    the depth of each point's nearest triangle so far and its number."""
    P = np.stack([u[tri], v[tri]], axis=2)
    area = ((P[:, 1, 0] - P[:, 0, 0]) * (P[:, 2, 1] - P[:, 0, 1])
            - (P[:, 2, 0] - P[:, 0, 0]) * (P[:, 1, 1] - P[:, 0, 1]))
    with np.errstate(invalid="ignore"):
        lo = np.maximum(np.ceil(P.min(axis=1)), 0)
        hi = np.minimum(np.floor(P.max(axis=1)), [width - 1, height - 1])
    n = hi - lo + 1
    live = np.flatnonzero(np.isfinite(area) & (area != 0) & np.all(n > 0, axis=1))
    lo, hi, n = lo[live].astype(np.int64), hi[live].astype(np.int64), n[live].astype(np.int64)
    sign = np.sign(area[live])
    # Each edge's function e(i, j) = A i + B j + C, at least 0 inside.
    edges = []
    for p, q in ((0, 1), (1, 2), (2, 0)):
        pu, pv, qu, qv = P[live, p, 0], P[live, p, 1], P[live, q, 0], P[live, q, 1]
        edges.append((-(qv - pv) * sign, (qu - pu) * sign,
                      ((qv - pv) * pu - (qu - pu) * pv) * sign))
    # The depth over a triangle's plane: each vertex weighted by the
    # function of the edge facing it, over twice the area.
    d = depth[tri[live]]
    twice = area[live] * sign
    plane = [(edges[1][k] * d[:, 0] + edges[2][k] * d[:, 1] + edges[0][k] * d[:, 2]) / twice
             for k in range(3)]
    # Triangles in bins of boxes of one size (exact up to 8 points a side,
    # powers of two beyond), each bin tested as one array.
    box = np.where(n <= 8, n, 1 << np.ceil(np.log2(np.maximum(n, 1))).astype(np.int64))
    key = box[:, 0] * (1 << 20) + box[:, 1]
    order = np.argsort(key, kind="stable")
    key = key[order]
    starts = np.flatnonzero(np.r_[True, key[1:] != key[:-1]]) if len(key) else np.zeros(0, int)
    for first, last in zip(starts, np.r_[starts[1:], len(key)].astype(int)):
        bw, bh = int(key[first] >> 20), int(key[first] & ((1 << 20) - 1))
        # (a box larger than can be tested at once, in bands of its rows)
        band = max(1, POINTS_AT_ONCE // bw)
        step = max(1, POINTS_AT_ONCE // (bw * bh))
        for top, s in itertools.product(range(0, bh, band), range(first, last, step)):
            rows = min(band, bh - top)
            di, dj = np.tile(np.arange(bw), rows), np.repeat(np.arange(top, top + rows), bw)
            g = order[s:min(s + step, last)]
            ii, jj = lo[g, 0][:, None] + di, lo[g, 1][:, None] + dj
            fi, fj = ii.astype(np.float64), jj.astype(np.float64)
            on = (ii <= hi[g, 0][:, None]) & (jj <= hi[g, 1][:, None])
            for A, B, C in edges:
                # (a hair below 0, so that rounding opens no seam on an edge)
                on &= A[g][:, None] * fi + B[g][:, None] * fj + C[g][:, None] >= -1e-9
            t, k = np.nonzero(on)
            if not t.size:
                continue
            point = jj[t, k] * width + ii[t, k]
            depth_at = plane[0][g][t] * fi[t, k] + plane[1][g][t] * fj[t, k] + plane[2][g][t]
            # The nearest of these at each point (the first in tri on a
            # tie), kept where nearer than what the point shows so far.
            by = np.lexsort((live[g][t], -depth_at, point))
            point, depth_at, who = point[by], depth_at[by], live[g][t][by]
            one = np.r_[True, point[1:] != point[:-1]]
            point, depth_at, who = point[one], depth_at[one], who[one]
            nearer = (depth_at > nearest[point]) | ((depth_at == nearest[point])
                                                    & (number + who < seen[point]))
            nearest[point[nearer]] = depth_at[nearer]
            seen[point[nearer]] = number + who[nearer]


def paint_mesh(view: MeshView, rgb: np.ndarray) -> np.ndarray:
    """The picture of a MeshView (height x width x 4, uint8): each face in
    the mean colour of its vertices (rgb, V x 3 in [0, 1]) times its shade,
    each pixel the mean of its points, clear where no face is seen."""
    f = view.faces
    # One row a face and a last, clear one for the points no face covers
    # (seen -1).
    colours = np.zeros((len(f) + 1, 4), np.float32)
    colours[:-1, :3] = np.clip((rgb[f[:, 0]] + rgb[f[:, 1]] + rgb[f[:, 2]]) / 3
                               * view.shade[:, None], 0, 1)
    colours[:-1, 3] = 1
    s = view.samples
    W, H = view.size
    points = colours[view.seen]
    total = np.zeros((H, W, 4), np.float32)
    for i, j in itertools.product(range(s), range(s)):
        total += points[i::s, j::s]
    out = np.zeros((H, W, 4), np.float32)
    # The points of a pixel averaged, colours over the points covered.
    cover = total[..., 3]
    seen = cover > 0
    out[seen, :3] = total[seen, :3] / cover[seen, None]
    out[..., 3] = cover / (s * s)
    return np.round(out * 255).astype(np.uint8)


def draw_mesh(ax: Any, xyz: np.ndarray, faces: np.ndarray, rgb: np.ndarray,
              towards: np.ndarray, *, dpi: Optional[float] = None) -> None:
    """A mesh on a 2-D matplotlib axes, seen from direction `towards` with z
    up (view_mesh), as large as the axes at dpi (the figure's when None):
    each face in the mean colour of its vertices (rgb, V x 3) shaded by
    how squarely it faces the viewer."""
    fig = ax.get_figure()
    box = ax.get_position()
    at = float(dpi if dpi is not None else fig.dpi)
    inches = fig.get_size_inches()
    width = max(1, int(box.width * inches[0] * at))
    height = max(1, int(box.height * inches[1] * at))
    view = view_mesh(xyz, faces, towards, width=width, height=height)
    ax.imshow(paint_mesh(view, np.asarray(rgb, np.float64)), extent=view.extent,
              interpolation="nearest", origin="upper")
    ax.set_aspect("equal")
    ax.set_axis_off()


# A surface picture's panels (inches): each hemisphere a row of two views,
# each view in a box of PANEL inches, FIRST_PANEL from the left and the
# next one PANEL_STEP further, over the colour bars' band.
FIGURE_WIDTH = 9.6
PANEL = (0.46 * FIGURE_WIDTH, 3.3)
FIRST_PANEL, PANEL_STEP, ROW_STEP = 0.02 * FIGURE_WIDTH, 0.5 * FIGURE_WIDTH, 3.8
# A panel's title above it, in points (matplotlib's axes.titlepad).
TITLE_PAD = 6.0


def surface_panels(space: Space) -> List[List[MeshView]]:
    """Each hemisphere's side views (surface_views) of a surface,
    rasterised for its picture's panels: what no result changes."""
    assert space.xyz is not None
    width, height = (int(v * DPI) for v in PANEL)
    return [[view_mesh(space.xyz, faces, towards, width=width, height=height)
             for _, towards, _ in surface_views(structure)]
            for structure, faces in surface_parts(space)]


def surface_picture(space: Space, test: Effect, mask: np.ndarray, background: Optional[np.ndarray],
                    background_range: Tuple[float, float],
                    panels: Optional[List[List[MeshView]]] = None) -> bytes:
    """Two side views of a surface (lateral and medial): the significant
    vertices coloured by their statistic over the mean map in grey; panels
    are surface_panels(space), made here when not given."""
    from matplotlib.colors import LinearSegmentedColormap
    from matplotlib.transforms import Bbox, BboxTransformTo, TransformedBbox, offset_copy

    assert space.xyz is not None and space.faces is not None

    def on_mesh(values: Any) -> np.ndarray:
        """Values of the elements at the mesh's vertices (0 where a vertex
        is none of the elements, as CIFTI's medial wall)."""
        values = np.asarray(values)
        if space.mesh_of is None:
            return values
        out = np.zeros(len(space.mesh_of), values.dtype)
        have = space.mesh_of >= 0
        out[have] = values[space.mesh_of[have]]
        return out

    stat = on_mesh(np.asarray(test.stat, np.float64))
    on = on_mesh(np.asarray(mask, bool) & (np.asarray(test.p_fwe) < ALPHA))
    # The mean map from dark to light grey, so that the shading stays seen.
    dark, light = 0.3, 0.85
    grey = on_mesh(background if background is not None else np.asarray(mask, np.float64))
    grey = dark + (light - dark) * np.asarray(grey, np.float64)
    rgb = np.repeat(grey[:, None], 3, axis=1)
    lim = _limits(stat[on]) if on.any() else (0.0, 1.0)
    rgb[on] = _overlay_rgba(stat[on], np.ones(int(on.sum()), bool), lim)[:, :3]
    parts = surface_parts(space)
    panels = panels if panels is not None else surface_panels(space)
    height = ROW_STEP * len(parts) + BAR_BAND
    fig = _figure(FIGURE_WIDTH, height)
    across, up = FIGURE_WIDTH * DPI, height * DPI
    for r, (structure, _) in enumerate(parts):
        for c, (title, _, letters) in enumerate(surface_views(structure)):
            view = panels[r][c]
            # The view centred in its panel on whole pixels, where the
            # picture is drawn pixel for pixel.
            W, H = view.size
            x = round((FIRST_PANEL + c * PANEL_STEP) * DPI + (PANEL[0] * DPI - W) / 2)
            y = round((BAR_BAND + 0.1 + ROW_STEP * (len(parts) - 1 - r)) * DPI
                      + (PANEL[1] * DPI - H) / 2)
            # The picture pixel for pixel, and its title and letters where
            # an axes of its box would have them (an axes, of ticks never
            # shown, costs more than the rest of the panel).
            fig.figimage(paint_mesh(view, rgb), xo=x, yo=y, origin="upper")
            panel = BboxTransformTo(TransformedBbox(
                Bbox.from_bounds(x / across, y / up, W / across, H / up), fig.transFigure))
            fig.text(0.5, 1.0, title, fontsize=9, ha="center", va="baseline",
                     transform=offset_copy(panel, fig=fig, y=TITLE_PAD, units="points"))
            _edge_letters(fig, letters + "IS", "black", panel)
    return _finish(fig, test, stat, on, background_range if background is not None else None,
                   LinearSegmentedColormap.from_list("vorn_grey", [(dark,) * 3, (light,) * 3]))


# ---------------------------------------------------------------- the page


STYLE = """
body { font-family: sans-serif; margin: 1.5em auto; max-width: 72em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; border-bottom: 1px solid #ccc; }
table { border-collapse: collapse; margin: 0.5em 0; font-size: 0.9em; }
th, td { border: 1px solid #ccc; padding: 0.15em 0.5em; text-align: right; }
th { background: #f0f0f0; } td.text, th.text { text-align: left; }
img { max-width: 100%; display: block; margin: 0.5em 0; }
.note { color: #555; font-size: 0.9em; }
"""
# Nothing is fetched: images are data: URIs, the style is inline, and no
# script runs.
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"


def _e(text: Any) -> str:
    return html.escape(str(text), quote=True)


def _table(header: Sequence[str], rows: Sequence[Sequence[Any]], text_columns: int = 0) -> str:
    def cell(tag: str, i: int, v: Any) -> str:
        style = ' class="text"' if i < text_columns else ""
        return f"<{tag}{style}>{_e(v)}</{tag}>"
    head = "".join(cell("th", i, h) for i, h in enumerate(header))
    body = "".join("<tr>" + "".join(cell("td", i, v) for i, v in enumerate(r)) + "</tr>"
                   for r in rows)
    return f"<table><tr>{head}</tr>{body}</table>"


def _number(v: float) -> str:
    return f"{v:.6g}"


def _more(shown: int, total: int, what: str) -> str:
    return (f"<p class=\"note\">The first {shown} of {total} {what} are shown.</p>"
            if total > shown else "")


# Settings of how a study was run, not of what it computed, which the page
# leaves to vorn_run.json so that a merge of chunks writes one run's page.
RUN_SETTINGS = ("chunks",)


def _title(test: Effect) -> str:
    """A test's heading: "Contrast 1", and its name when it has one."""
    return f"{test.label[0].upper()}{test.label[1:]}" + (f": {test.name}" if test.name else "")


def _setting_text(name: str, value: Any) -> str:
    # A study on a mesh or graph records connectivity 0: its elements are
    # joined by their own edges, not by one of the grid's 6, 18 or 26.
    if name == "connectivity" and value == 0:
        return "the mesh's or graph's own edges"
    return str(value)


def _settings_rows(settings: Dict[str, Any]) -> List[Tuple[str, str]]:
    return [(str(k), _setting_text(str(k), v)) for k, v in sorted(settings.items())
            if not isinstance(v, (list, dict)) and k not in RUN_SETTINGS]


def report_html(*, res: Any, template: Dict[str, Any], inputs: ReportInputs,
                settings: Dict[str, Any], contrasts: Sequence[Sequence[float]],
                files: Sequence[str], space: Space,
                space_note: str, tests: Sequence[Effect],
                clusters: Sequence[Optional[List[Cluster]]],
                panels: Optional[List[List[MeshView]]] = None) -> bytes:
    """The page (see the module); panels a surface's (surface_panels), made
    here when not given."""
    mask = np.asarray(res.mask, bool).reshape(-1)
    V = int(mask.size)
    background = _background(inputs, V)
    kind = "voxels" if space.is_volume else "vertices"
    parts = [
        "<!DOCTYPE html>", "<html lang=\"en\"><head><meta charset=\"utf-8\">",
        f"<meta http-equiv=\"Content-Security-Policy\" content=\"{POLICY}\">",
        "<title>vorn report</title>", f"<style>{STYLE}</style></head><body>",
        "<h1>vorn permutation study</h1>",
        f"<p>vorn {_e(__version__)}; study digest <code>{_e(res.digest)}</code>. "
        f"{len(inputs.sources) or '?'} maps, {int(mask.sum())} of {V} {kind} in the mask; "
        f"{int(res.n_perm)} rearrangements ({_e(res.scheme)}"
        f"{', all there are' if res.exhaustive else ''}, seed {int(res.seed)}); "
        f"TFCE with E = {res.E:g}, H = {res.H:g}; tail {int(res.tail)}.</p>",
        "<p>" + " &middot; ".join(f"<a href=\"#{_e(t.suffix)}\">{_e(_title(t))}</a>"
                                  for t in tests) + "</p>",
        "<h2>Settings</h2>", _table(("setting", "value"), _settings_rows(settings), 2),
    ]
    if inputs.sources:
        shown = inputs.sources[:INPUTS_SHOWN]
        parts += ["<h2>Input maps</h2>",
                  _table(("row", "map"), [(i + 1, s) for i, s in enumerate(shown)], 0),
                  _more(len(shown), len(inputs.sources), "maps")]
    if inputs.design:
        X = inputs.design
        names = [f"column {j + 1}" for j in range(len(X[0]))]
        parts += ["<h2>Design</h2>",
                  _table(["row"] + names, [[i + 1] + [_number(v) for v in r]
                                           for i, r in enumerate(X[:DESIGN_ROWS_SHOWN])]),
                  _more(min(len(X), DESIGN_ROWS_SHOWN), len(X), "rows")]
    t_tests = [t for t in tests if t.signed]
    parts += ["<h2>Contrasts</h2>",
              _table(["contrast", "name"] + [f"w{j + 1}" for j in range(len(contrasts[0]))],
                     [[t.label, t.name] + [_number(v) for v in c]
                      for t, c in zip(t_tests, contrasts)], 2)]
    ftests = inputs.ftests
    if len(ftests):
        parts += ["<h2>F-tests</h2>",
                  _table(["F-test"] + [f"contrast {k + 1}" for k in range(len(ftests[0]))],
                         [[f"F-test {j + 1}"] + [_number(v) for v in r]
                          for j, r in enumerate(ftests)], 1)]
    drawable = PICTURES_DRAWN
    for drawn, (test, found) in enumerate(zip(tests, clusters)):
        title = _title(test)
        inside = mask & np.isfinite(test.stat)
        n_sig = int(np.sum(inside & (np.asarray(test.p_fwe) < ALPHA)))
        peak = float(np.abs(np.asarray(test.stat)[inside]).max()) if inside.any() else 0.0
        p_min = float(np.asarray(test.p_fwe)[inside].min()) if inside.any() else 1.0
        parts += [f"<h2 id=\"{_e(test.suffix)}\">{_e(title)}</h2>",
                  f"<p>Largest |{_e(test.symbol)}| {peak:.4g}; smallest TFCE p(FWE) "
                  f"{p_min:.4g}; {n_sig} {kind} at TFCE p(FWE) &lt; {ALPHA:g}.</p>"]
        if found is None:
            parts.append(f"<p class=\"note\">No clusters: {_e(space_note)}.</p>")
        else:
            columns = cluster_columns(space, test)
            rows = [cluster_row(space, n, c) for n, c in enumerate(found[:ROWS_SHOWN], 1)]
            numbering = ("voxel indices 0-based, as in the NIfTI file" if space.is_volume
                         else "vertices 0-based")
            parts += [f"<p>Clusters of {kind} at TFCE p(FWE) &lt; {ALPHA:g}, each sign apart "
                      f"(the peak is the element of largest |{_e(test.symbol)}|; "
                      f"{numbering}"
                      f"; p the smallest in the cluster); all of them in "
                      f"<a href=\"{_e(tsv_name(test))}\">{_e(tsv_name(test))}</a>.</p>",
                      _table(columns, rows, 2) if rows else "<p>None.</p>",
                      _more(len(rows), len(found), "clusters")]
        picture = None
        if drawn >= drawable:
            pass
        elif space.is_volume:
            picture = volume_picture(space, test, mask, background, inputs.background_range,
                                     found or [])
        elif space.xyz is not None:
            picture = surface_picture(space, test, mask, background, inputs.background_range,
                                      panels)
        if picture is not None:
            parts.append(f"<img alt=\"{_e(title)}\" src=\"data:image/png;base64,"
                         f"{base64.b64encode(picture).decode('ascii')}\">")
            over = ("the mean of the input maps" if background is not None else
                    "the mask (the chunks merged keep no mean map)")
            parts.append(f"<p class=\"note\">Elements at TFCE p(FWE) &lt; {ALPHA:g} coloured by "
                         f"{_e(test.symbol)}, over {over} in grey. " + (
                             "Slices along the grid's axes nearest to the anatomical ones, left "
                             "on the left; the green cross marks the peak." if space.is_volume
                             else "Views of the surface: " + "; ".join(
                                 v[0] for structure, _ in surface_parts(space)
                                 for v in surface_views(structure)) + ".") + "</p>")
        elif drawn >= drawable:
            parts.append(f"<p class=\"note\">No picture: the page draws the first "
                         f"{drawable} tests' only.</p>")
        else:
            parts.append(f"<p class=\"note\">No picture: {_e(space_note)}.</p>")
    parts += ["<h2>Files</h2>", "<ul>" + "".join(f"<li>{_e(f)}</li>" for f in files) + "</ul>",
              "</body></html>", ""]
    return "\n".join(parts).encode("utf-8")


@dataclass
class Prepared:
    """What a report needs that no result changes: its inputs, where the
    elements are (the Space, and a note when that cannot be known) and a
    surface's views rasterised for its pictures (surface_panels; None for
    a volume or an unknown surface)."""

    inputs: ReportInputs
    space: Space
    note: str
    panels: Optional[List[List[MeshView]]] = None


def prepare(inputs: ReportInputs, *, template: Dict[str, Any], connectivity: int = 26) -> Prepared:
    """The Prepared of a study's report (connectivity: the study's, which
    joins a CIFTI study's voxels when its template does not say)."""
    space, note = study_space(template, inputs, connectivity)
    panels = (surface_panels(space) if not space.is_volume and space.xyz is not None
              and space.faces is not None else None)
    return Prepared(inputs, space, note, panels)


@dataclass
class Early:
    """A report's Prepared being made on a thread of its own (begin), and
    what came of it once the thread is done: the Prepared, or what
    stopped it."""

    thread: threading.Thread
    made: List[Any] = field(default_factory=list)

    def result(self) -> Prepared:
        """The Prepared, once made (waiting for it); raises what stopped it."""
        self.thread.join()
        if not self.made:
            raise RuntimeError("the report's preparation ended without a result")
        if isinstance(self.made[0], BaseException):
            raise self.made[0]
        return self.made[0]


def _warm() -> None:
    """Imports what the pictures and clusters need and draws a text, so
    that matplotlib's fonts are loaded (about half a second, the most of
    it matplotlib's import). Whatever fails here fails again, and is said,
    where the report is made: a study whose report needs no picture needs
    no matplotlib."""
    try:
        import nibabel.orientations  # noqa: F401
        import scipy.ndimage  # noqa: F401
        import scipy.sparse.csgraph  # noqa: F401

        fig = _figure(1, 1)
        fig.text(0.5, 0.5, "0")
        fig.canvas.draw()
    except Exception:  # noqa: BLE001 -- see above
        pass


def begin(inputs: Callable[[], ReportInputs], *, template: Dict[str, Any],
          connectivity: int = 26) -> Early:
    """Starts making a report's Prepared (of the ReportInputs that inputs()
    returns) on a thread of its own, to be done while the study runs (the
    study releases the interpreter lock): matplotlib's import, the mean
    map, the surface read and its views rasterised. Hand the Early to
    report_files as its inputs."""
    early = Early(threading.Thread(name="vorn report", target=lambda: None))

    def work() -> None:
        try:
            _warm()
            early.made.append(prepare(inputs(), template=template, connectivity=connectivity))
        except BaseException as e:  # noqa: BLE001 -- raised again by Early.result
            early.made.append(e)
    # (a daemon: a command that ends without its report, a study refused
    # or interrupted, does not wait for the preparation)
    early.thread = threading.Thread(name="vorn report", target=work, daemon=True)
    early.thread.start()
    return early


# What report_files takes for a study's inputs: its ReportInputs, or the
# Early that begin() returned for them.
Inputs = Union[ReportInputs, Early]


def report_files(out_dir: str, *, res: Any, template: Dict[str, Any], inputs: Inputs,
                 settings: Dict[str, Any],
                 files: Sequence[str]) -> List[Tuple[str, bytes]]:
    """(path, contents) of the report and of each test's clusters' TSV, to
    be written with the maps (files are the maps' names); settings as
    vorn_run.json records them, the contrasts among them."""
    contrasts = settings.get("contrasts") or [[1.0]]
    # A grid's neighbours as the study's TFCE had them (26 unless said).
    connectivity = int(settings.get("connectivity", getattr(res, "connectivity", 26)) or 26)
    connectivity = connectivity if connectivity in (6, 18, 26) else 26
    ready = (inputs.result() if isinstance(inputs, Early) else
             prepare(inputs, template=template, connectivity=connectivity))
    space = ready.space
    V = int(np.asarray(res.mask).size)
    label = space_labeller(space, V, connectivity)
    tests = result_tests(res, list(template.get("contrast_names", [])))
    mask = np.asarray(res.mask, bool).reshape(-1)
    clusters = [find_clusters(t, mask, label) if label else None for t in tests]
    out: List[Tuple[str, bytes]] = []
    for test, found in zip(tests, clusters):
        if found is not None:
            out.append((os.path.join(out_dir, tsv_name(test)), clusters_tsv(space, test, found)))
    listed = list(files) + [os.path.basename(p) for p, _ in out]
    page = report_html(res=res, template=template, inputs=ready.inputs, settings=settings,
                       contrasts=contrasts, files=listed, space=space,
                       space_note=ready.note, tests=tests, clusters=clusters,
                       panels=ready.panels)
    out.append((os.path.join(out_dir, REPORT), page))
    return out


def safe_report_files(out_dir: str, **kwargs: Any) -> List[Tuple[str, bytes]]:
    """report_files, or none when the report cannot be made (matplotlib
    missing, say), which is said: the maps of a long study are not lost
    for the want of its pictures."""
    try:
        return report_files(out_dir, **kwargs)
    except Exception as e:  # noqa: BLE001 -- whatever stops the report, the maps are written
        print(f"vorn: the report could not be made ({type(e).__name__}: {e}); "
              "the maps are written without it", file=sys.stderr)
        return []
