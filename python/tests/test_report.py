"""The report beside a study's maps: its clusters against a labelling
written from the definition, peaks in mm by the affine, the orientation of
its slices, the escaping of the user's names, a self-contained page, and a
report that cannot be made costing no map."""

import base64
import csv
import itertools
import os
import re
import sys

import nibabel as nib
import numpy as np
import pytest

from vorn import cifti, cli, report
from vorn.report import Cluster, Space, Effect

from conftest import run_cli
from test_cifti import hcp  # noqa: F401 (a fixture)
from test_cli import surface_study  # noqa: F401 (a fixture)


def brute_clusters(on, stat, neighbours):
    """Clusters of the elements marked on, of one sign, by a breadth-first
    search over neighbours(element): {(size, sign, peak): members}."""
    seen, found = set(), {}
    for start in np.flatnonzero(on):
        if start in seen:
            continue
        sign = np.sign(stat[start])
        members, front = {start}, [start]
        while front:
            e = front.pop()
            for n in neighbours(e):
                if on[n] and n not in members and np.sign(stat[n]) == sign:
                    members.add(n)
                    front.append(n)
        seen |= members
        peak = max(members, key=lambda m: (abs(stat[m]), -m))
        found[(len(members), int(sign), int(peak))] = sorted(members)
    return found


def grid_neighbours(shape, connectivity):
    steps = [d for d in itertools.product((-1, 0, 1), repeat=3)
             if 0 < sum(map(abs, d)) <= {6: 1, 18: 2, 26: 3}[connectivity]]

    def around(e):
        ijk = np.unravel_index(e, shape, order="F")
        for d in steps:
            q = [a + b for a, b in zip(ijk, d)]
            if all(0 <= q[i] < shape[i] for i in range(3)):
                yield int(np.ravel_multi_index(q, shape, order="F"))
    return around


def a_test(stat, p_fwe):
    stat = np.asarray(stat, np.float64)
    p = np.asarray(p_fwe, np.float64)
    return Effect("contrast 1", "", "c1", "t", stat, p, p / 2, p * 2, True)


@pytest.mark.parametrize("connectivity", (6, 18, 26))
def test_clusters_are_the_connected_significant_elements(connectivity):
    """Random significant voxels of both signs, labelled on a 6 x 5 x 4 grid
    at each connectivity, against the search; the smallest p within each."""
    rng = np.random.default_rng(connectivity)
    shape = (6, 5, 4)
    stat = rng.standard_normal(int(np.prod(shape)))
    p = rng.uniform(0, 0.1, stat.size)
    mask = rng.uniform(size=stat.size) < 0.9
    test = a_test(stat, p)
    got = report.find_clusters(test, mask, report.grid_labeller(shape, connectivity))
    want = brute_clusters(mask & (p < report.ALPHA), stat, grid_neighbours(shape, connectivity))
    assert {(c.size, c.sign, c.peak) for c in got} == set(want)
    assert [c.size for c in got] == sorted((c.size for c in got), reverse=True)
    for c in got:
        members = want[(c.size, c.sign, c.peak)]
        least = p[members].min()
        assert (c.p_fwe, c.p_unc, c.p_fwe_stat) == (least, least / 2, least * 2)
        assert c.peak_value == stat[c.peak]


def test_clusters_at_a_corner_and_of_two_signs():
    """Two voxels meeting at a corner are one cluster at 26 only; a positive
    and a negative voxel side by side are two clusters; an F-test's one
    sign takes both."""
    shape = (3, 3, 3)
    stat = np.zeros(27)
    p = np.ones(27)
    for ijk, v in (((0, 0, 0), 3.0), ((1, 1, 1), 4.0), ((2, 1, 1), -2.0)):
        e = np.ravel_multi_index(ijk, shape, order="F")
        stat[e], p[e] = v, 0.01
    mask = np.ones(27, bool)
    sizes = {k: sorted(c.size for c in report.find_clusters(
        a_test(stat, p), mask, report.grid_labeller(shape, k))) for k in (6, 18, 26)}
    assert sizes == {6: [1, 1, 1], 18: [1, 1, 1], 26: [1, 2]}
    f = a_test(np.abs(stat), p)
    f.signed = False
    assert [c.size for c in report.find_clusters(f, mask, report.grid_labeller(shape, 6))] == [2, 1]


def test_mesh_clusters_follow_the_edges():
    # A strip of four triangles: vertices 0-5; 0 and 5 share no edge.
    faces = np.array([[0, 1, 2], [1, 3, 2], [2, 3, 4], [3, 5, 4]])
    stat = np.array([2.0, 0, 0, 0, 0, 3.0])
    p = np.array([0.01, 1, 1, 1, 1, 0.02])
    got = report.find_clusters(a_test(stat, p), np.ones(6, bool), report.mesh_labeller(faces, 6))
    assert [(c.size, c.peak) for c in got] == [(1, 5), (1, 0)]
    p[1:5] = 0.03
    stat[1:5] = 1.0
    got = report.find_clusters(a_test(stat, p), np.ones(6, bool), report.mesh_labeller(faces, 6))
    assert [(c.size, c.peak, c.p_fwe) for c in got] == [(6, 5, 0.01)]


# Affines whose nearest anatomical axes differ: RAS, LAS (randomise's MNI
# files), voxel axes permuted (PSL), and an oblique one.
AFFINES = {
    "RAS": np.diag([2.0, 2.0, 2.0, 1.0]),
    "LAS": np.array([[-2.0, 0, 0, 90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]]),
    "PSL": np.array([[0, 0, -3.0, 10], [-2.0, 0, 0, 5], [0, 2.5, 0, 0], [0, 0, 0, 1]]),
    "oblique": np.array([[1.9, 0.3, 0, 0], [-0.3, 1.9, 0, 0], [0, 0, 2, 0], [0, 0, 0, 1]]),
}


@pytest.mark.parametrize("name", sorted(AFFINES))
def test_slices_are_turned_to_right_anterior_superior(name):
    """In the turned volume, the voxel farthest right (largest world x) is
    at the end of the first axis, the farthest anterior at the end of the
    second and the highest at the end of the third; the turned index of a
    voxel finds its value again."""
    affine = AFFINES[name]
    shape = (5, 6, 7)
    space = Space(shape=shape, affine=affine)
    volume, index, sizes = report._reoriented(space)
    world = np.array([space.coordinates(e) for e in range(int(np.prod(shape)))])
    for axis in range(3):
        turned = volume(world[:, axis])
        assert np.all(np.diff(turned, axis=axis) > 0), (name, axis)
    values = np.arange(int(np.prod(shape)), dtype=np.float64)
    turned = volume(values)
    for e in (0, 17, 101, values.size - 1):
        assert turned[index(space.voxel(e))] == e
    assert sorted(sizes.tolist()) == sorted(np.sqrt((affine[:3, :3] ** 2).sum(0)).tolist())


@pytest.fixture
def blob_study(workdir):
    """Ten maps on an LAS grid, a positive blob and a negative one, and a
    file name with characters HTML gives meaning to."""
    rng = np.random.default_rng(8)
    data = rng.standard_normal((10, 9, 8, 10)).astype(np.float32) * 0.5
    data[1:4, 1:4, 1:4] += 1.5
    data[6:9, 5:8, 4:7] -= 1.5
    name = os.path.join(workdir, "<b>sub&1\".nii.gz")
    nib.save(nib.Nifti1Image(data, AFFINES["LAS"]), name)
    return workdir, name, data


def read_tsv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f, delimiter="\t"))


def test_report_tables_peaks_in_mm_and_a_page_that_stands_alone(blob_study, capsys):
    d, name, data = blob_study
    out = os.path.join(d, "out")
    contrasts = os.path.join(d, "C.csv")
    with open(contrasts, "w") as f:
        f.write('contrast,mean\n<i>up</i> & "more",1\n')
    status, _, err = run_cli(["perm", name, "--contrasts", contrasts, "--n-perm", "100",
                              "--out", out], capsys)
    assert status == 0, err
    t = np.asarray(nib.load(os.path.join(out, "vorn_t_c1.nii.gz")).dataobj)
    p = np.asarray(nib.load(os.path.join(out, "vorn_tfce_p_fwe_c1.nii.gz")).dataobj)
    rows = read_tsv(os.path.join(out, "vorn_clusters_c1.tsv"))
    assert {r["sign"] for r in rows} == {"+", "-"}
    assert sum(int(r["size"]) for r in rows) == int(np.sum(p < 0.05))
    for r in rows:
        ijk = tuple(int(r[a]) for a in "ijk")
        xyz = AFFINES["LAS"] @ np.r_[ijk, 1.0]
        assert [float(r[a]) for a in ("x_mm", "y_mm", "z_mm")] == pytest.approx(xyz[:3])
        assert float(r["peak_t"]) == pytest.approx(float(t[ijk]), rel=1e-5)
        assert float(r["volume_mm3"]) == int(r["size"]) * 8
        assert p[ijk] < 0.05 and np.sign(t[ijk]) == (1 if r["sign"] == "+" else -1)
    # The largest |t| of each sign among the significant voxels is a peak.
    for sign, text in ((1, "+"), (-1, "-")):
        same = (p < 0.05) & (np.sign(t) == sign)
        assert np.abs(t[same]).max() == pytest.approx(max(abs(float(r["peak_t"])) for r in rows
                                                          if r["sign"] == text), rel=1e-5)

    page = open(os.path.join(out, report.REPORT), encoding="utf-8").read()
    # The user's file and contrast names are text, never markup.
    assert "<b>sub" not in page and "&lt;b&gt;sub&amp;1&quot;.nii.gz" in page
    assert "<i>up" not in page
    assert "Contrast 1: &lt;i&gt;up&lt;/i&gt; &amp; &quot;more&quot;" in page
    # Nothing to fetch: every image a data: URI, no script, a policy
    # that forbids fetching, and each PNG whole.
    assert "<script" not in page and "http" not in page.replace("http-equiv", "")
    assert "Content-Security-Policy" in page and "default-src 'none'" in page
    sources = re.findall(r'<img [^>]*src="([^"]*)"', page)
    assert len(sources) == 1 and all(s.startswith("data:image/png;base64,") for s in sources)
    png = base64.b64decode(sources[0].split(",", 1)[1])
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[-8:] == b"IEND\xaeB`\x82"
    # (the orientation's code is no text of the page; the images' base64
    # may hold any letters)
    text = re.sub(r'src="data:[^"]*"', "", page)
    assert "vorn_clusters_c1.tsv" in text and "LAS" not in text
    record = cli.json.load(open(os.path.join(out, cli.PROVENANCE)))
    assert {report.REPORT, "vorn_clusters_c1.tsv"} <= set(record["files"])


def _broken(*args, **kwargs):
    raise RuntimeError("no pictures today")


def _without_matplotlib(monkeypatch):
    for name in ("matplotlib", "matplotlib.figure", "matplotlib.backends.backend_agg",
                 "matplotlib.colors", "matplotlib.cm"):
        monkeypatch.setitem(sys.modules, name, None)


# How a report fails: while it is made after the study, on the thread that
# prepares it beside the study, and for the want of matplotlib (whose
# import that thread tries first).
FAILURES = {
    "after": (lambda m: m.setattr(report, "report_files", _broken),
              "the report could not be made (RuntimeError: no pictures today)"),
    "beside": (lambda m: m.setattr(report, "prepare", _broken),
               "the report could not be made (RuntimeError: no pictures today)"),
    "no matplotlib": (_without_matplotlib, "the report could not be made (ModuleNotFoundError: "),
}


@pytest.mark.parametrize("how", sorted(FAILURES))
def test_a_report_that_fails_costs_no_map(blob_study, capsys, monkeypatch, how):
    """The maps are written and the failure is said, and an earlier run's
    report and tables, which are not this run's, are removed."""
    d, name, _ = blob_study
    out = os.path.join(d, "out")
    np.savetxt(os.path.join(d, "X.txt"), np.ones((10, 1)))
    np.savetxt(os.path.join(d, "C.txt"), [[1.0], [-1.0]])
    status, _, err = run_cli(["perm", name, "--design", os.path.join(d, "X.txt"), "--contrasts",
                              os.path.join(d, "C.txt"), "--n-perm", "20", "--out", out], capsys)
    assert status == 0, err
    assert os.path.exists(os.path.join(out, "vorn_clusters_c2.tsv"))

    breaks, said = FAILURES[how]
    breaks(monkeypatch)
    status, stdout, err = run_cli(["perm", name, "--n-perm", "20", "--out", out], capsys)
    assert status == 0
    assert said in err
    # The earlier run's report and tables are gone: none of them is this run's.
    names = sorted(os.listdir(out))
    assert "vorn_t_c1.nii.gz" in names
    assert report.REPORT not in names and not any(n.endswith(".tsv") for n in names)
    record = cli.json.load(open(os.path.join(out, cli.PROVENANCE)))
    assert report.REPORT not in record["files"]


def test_surface_report_names_the_hemisphere_views(surface_study, capsys):  # noqa: F811
    d, paths, _, _ = surface_study
    out = os.path.join(d, "out")
    status, _, err = run_cli(["perm", *paths, "--surface", os.path.join(d, "lh.surf.gii"),
                              "--n-perm", "100", "--out", out], capsys)
    assert status == 0, err
    xyz = nib.load(os.path.join(d, "lh.surf.gii")).darrays[0].data
    rows = read_tsv(os.path.join(out, "vorn_clusters_c1.tsv"))
    assert rows and all(float(r["z_mm"]) == pytest.approx(xyz[int(r["vertex"]), 2], abs=0.01)
                        for r in rows)
    page = open(os.path.join(out, report.REPORT), encoding="utf-8").read()
    assert ("left hemisphere, lateral (seen from the left)" in page
            and "left hemisphere, medial (seen from the right)" in page)
    assert page.count("data:image/png;base64,") == 1
    # a mesh's connectivity is its edges, not a grid's number (0 in the record)
    assert report._e("the mesh's or graph's own edges") in page


def test_cluster_rows_of_a_volume_and_of_an_unknown_surface():
    space = Space(shape=(4, 4, 4), affine=np.diag([3.0, 3.0, 3.0, 1.0]))
    c = Cluster(size=5, sign=-1, peak=21, peak_value=-4.25, p_fwe=0.002, p_fwe_stat=0.01,
                p_unc=0.001)
    test = a_test(np.zeros(64), np.ones(64))
    assert dict(zip(report.cluster_columns(space, test), report.cluster_row(space, 2, c))) == {
        "cluster": "2", "sign": "-", "size": "5", "volume_mm3": "135", "peak_t": "-4.25",
        "x_mm": "3.00", "y_mm": "3.00", "z_mm": "3.00", "i": "1", "j": "1", "k": "1",
        "p_fwe_tfce": "0.002", "p_fwe_t": "0.01", "p_unc_tfce": "0.001"}
    row = report.cluster_row(Space(), 1, c)
    assert row[3:7] == ["-4.25", "", "", ""] and row[7] == "21"


def test_chunks_written_before_the_report_still_merge(blob_study, capsys):
    """Chunks whose records hold nothing for the report (vorn before it):
    the merge writes the maps and a report of the tables and slices over
    the mask, without the inputs' list or the design."""
    from vorn import chunks

    d, name, _ = blob_study
    out = os.path.join(d, "out")
    for i in (1, 2):
        assert run_cli(["perm", name, "--n-perm", "40", "--out", out, "--chunk", f"{i}/2"],
                       capsys)[0] == 0
        path = chunks.chunk_path(out, i, 2)
        meta, arrays = chunks.read_chunk(path)
        del meta["report"]
        chunks.write_chunk(path, meta, arrays)
    status, _, err = run_cli(["merge", out], capsys)
    assert status == 0, err
    page = open(os.path.join(out, report.REPORT), encoding="utf-8").read()
    assert "Input maps" not in page and "<h2>Design</h2>" not in page
    assert page.count("data:image/png;base64,") == 1 and "over the mask" in page
    assert os.path.exists(os.path.join(out, "vorn_clusters_c1.tsv"))


def test_a_mesh_of_two_hemispheres_is_drawn_as_two():
    """Two spheres side by side along x, in one file that names no
    structure, are the left and the right cortex; one sphere, or two one
    above the other, stay one surface seen from either side."""
    from vorn.meshes import icosphere

    xyz, faces = icosphere(1, radius=10.0)
    V = len(xyz)
    for shift, want in (((30.0, 0, 0), ["CortexLeft", "CortexRight"]), ((0, 0, 30.0), [""])):
        space = Space(xyz=np.vstack([xyz + shift, xyz]), faces=np.vstack([faces, faces + V]))
        parts = report.surface_parts(space)
        assert [s for s, _ in parts] == want
        assert sum(len(f) for _, f in parts) == 2 * len(faces)
        if len(parts) == 2:
            # The left part is the sphere of smaller x, given second.
            assert np.array_equal(parts[0][1], faces + V)
    assert [s for s, _ in report.surface_parts(Space(xyz=xyz, faces=faces))] == [""]
    assert [s for s, _ in report.surface_parts(
        Space(xyz=xyz, faces=faces, structure="CortexRight"))] == ["CortexRight"]


def test_cifti_report_keeps_each_structure_apart(hcp, capsys):  # noqa: F811
    """A CIFTI study's clusters: the cortex's at their vertices' positions,
    the voxels' by the models' affine, each in one structure; both
    hemispheres drawn."""
    d, models, data, faces, masks = hcp
    j = lambda n: os.path.join(d, n)  # noqa: E731
    out = j("out")
    status, _, err = run_cli(["perm", j("all.dscalar.nii"), "--surface-left", j("lh.surf.gii"),
                              "--surface-right", j("rh.surf.gii"), "--n-perm", "64",
                              "--out", out], capsys)
    assert status == 0, err
    rows = read_tsv(os.path.join(out, "vorn_clusters_c1.tsv"))
    lh = nib.load(j("lh.surf.gii")).darrays[0].data
    seen = set()
    for r in rows:
        seen.add(r["structure"])
        where = [float(r[a]) for a in ("x_mm", "y_mm", "z_mm")]
        if r["structure"].startswith("CORTEX"):
            assert r["structure"] != "CORTEX_LEFT" or where == pytest.approx(
                lh[int(r["element"])].tolist(), abs=0.01)
        else:
            assert where == [float(v) for v in r["element"].split(",")]  # the affine is eye(4)
    assert {"CORTEX_LEFT", "THALAMUS_LEFT"} <= seen
    p = cifti.read_cifti_map(os.path.join(out, "vorn_tfce_p_fwe_c1.dscalar.nii"))
    assert sum(int(r["size"]) for r in rows) == int(np.sum(p < 0.05))
    page = open(os.path.join(out, report.REPORT), encoding="utf-8").read()
    assert "left hemisphere, lateral" in page and "right hemisphere, medial" in page


def test_the_mesh_painter_draws_the_near_side_over_the_far():
    """Two squares one behind the other, seen from the left (-x): the
    nearer (red) covers the farther (blue) where they overlap, whichever
    comes first in the face list; a sphere seen from the left shows its
    left half (the vertices' colours) only."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def centre_colour(xyz, faces, rgb):
        fig = plt.figure(figsize=(1, 1), dpi=50)
        ax = fig.add_axes((0, 0, 1, 1))
        report.draw_mesh(ax, xyz, faces, rgb, np.array([-1.0, 0, 0]))
        fig.canvas.draw()
        pixels = np.asarray(fig.canvas.buffer_rgba())[..., :3]
        plt.close(fig)
        return pixels[25, 25]

    square = np.array([[0, -1, -1], [0, 1, -1], [0, 1, 1], [0, -1, 1]], float)
    near, far = square + [-1.0, 0, 0], square * [1, 2, 2] + [1.0, 0, 0]
    quads = np.array([[0, 1, 2], [0, 2, 3]])
    xyz = np.vstack([far, near])
    rgb = np.vstack([np.tile([0.0, 0, 1], (4, 1)), np.tile([1.0, 0, 0], (4, 1))])
    for faces in (np.vstack([quads, quads + 4]), np.vstack([quads + 4, quads])):
        colour = centre_colour(xyz, faces, rgb)
        assert colour[0] > 100 and colour[2] == 0, colour
    from vorn.meshes import icosphere

    xyz, faces = icosphere(3)
    rgb = np.where((xyz[:, 0] < 0)[:, None], [[0.0, 1, 0]], [[1.0, 0, 1]])
    colour = centre_colour(xyz, faces, rgb)
    assert colour[1] > 100 and colour[0] == 0 and colour[2] == 0, colour


@pytest.mark.parametrize("record", [
    None, [], {"sources": "a.nii"}, {"design": [[1, "x"]]}, {"ftests": {"a": 1}},
    {"background": 5}, {"background_range": [0, "1"]}, {"surfaces": {"surface": 3}},
    {"surfaces": ["/etc/passwd"]},
])
def test_a_chunks_record_of_the_wrong_kinds_is_left_out(record):
    """Whatever a chunk file's record holds, the report takes only fields
    of their kinds (a merge then writes a report without them)."""
    r = report.ReportInputs.from_record(record)
    assert r == report.ReportInputs()


def test_a_background_that_unpacks_beyond_its_size_is_left_out():
    import zlib

    bomb = base64.b64encode(zlib.compress(bytes(50_000_000), 9)).decode("ascii")
    assert report._background(report.ReportInputs(background=bomb), 1000) is None
    fine = base64.b64encode(zlib.compress(bytes(range(256)) * 4)).decode("ascii")
    got = report._background(report.ReportInputs(background=fine), 1024)
    assert got is not None and got[255] == 1.0 and got[256] == 0.0


def test_clusters_follow_the_studys_connectivity(workdir, capsys):
    """Three strong voxels along a diagonal, touching at corners only: one
    cluster at the default 26, three at --connectivity 6."""
    rng = np.random.default_rng(1)
    data = rng.standard_normal((8, 8, 8, 12)).astype(np.float32) * 0.3
    for i in (2, 3, 4):
        data[i, i, i] += 3.0
    nib.save(nib.Nifti1Image(data, np.eye(4)), os.path.join(workdir, "d.nii.gz"))
    sizes = {}
    for c in (6, 26):
        out = os.path.join(workdir, f"o{c}")
        status, _, err = run_cli(["perm", os.path.join(workdir, "d.nii.gz"), "--n-perm", "200",
                                  "--connectivity", str(c), "--out", out], capsys)
        assert status == 0, err
        sizes[c] = [r["size"] for r in read_tsv(os.path.join(out, "vorn_clusters_c1.tsv"))]
    assert sizes == {6: ["1", "1", "1"], 26: ["3"]}


def test_the_painter_leaves_no_seam_and_keeps_the_first_of_two_faces_alike():
    """A square of triangles seen face on covers every pixel of its
    picture whatever its size, its edges at odd angles (jittered) or
    through the sample points themselves (a plain grid of 8 x 8 cells, 16
    pixels of 2 x 2 points: no point on a shared edge is lost to either
    triangle); the same square twice in two colours shows the first one's."""
    rng = np.random.default_rng(4)
    k = 8
    cell = np.arange(k * (k + 1)).reshape(k, k + 1)[:, :k].ravel()
    faces = np.r_[np.c_[cell, cell + 1, cell + k + 2], np.c_[cell, cell + k + 2, cell + k + 1]]
    for jitter in (0.0, 0.3):
        y, z = np.meshgrid(np.linspace(0, 1, k + 1), np.linspace(0, 1, k + 1), indexing="ij")
        inner = (y > 0) & (y < 1) & (z > 0) & (z < 1)
        y = y + inner * rng.uniform(-jitter, jitter, y.shape) / k
        z = z + inner * rng.uniform(-jitter, jitter, z.shape) / k
        xyz = np.c_[np.zeros(y.size), y.ravel(), z.ravel()]
        for size in (7, 16, 40, 101, 256):
            view = report.view_mesh(xyz, faces, np.array([-1.0, 0, 0]), width=size, height=size)
            picture = report.paint_mesh(view, np.full((len(xyz), 3), 0.5))
            assert picture.shape == (size, size, 4), size
            assert np.all(picture[..., 3] == 255), (jitter, size)
    twice = np.r_[faces, faces + len(xyz)]
    rgb = np.r_[np.tile([0.0, 1, 0], (len(xyz), 1)), np.tile([1.0, 0, 0], (len(xyz), 1))]
    view = report.view_mesh(np.r_[xyz, xyz], twice, np.array([-1.0, 0, 0]), width=64, height=64)
    picture = report.paint_mesh(view, rgb)
    assert np.all(picture[..., 0] == 0) and np.all(picture[..., 1] > 0)


@pytest.mark.parametrize("kind", ("surface", "volume"))
def test_the_report_made_beside_the_study_is_the_one_made_after_it(request, capsys, monkeypatch,
                                                                   kind):
    """A study's report, prepared on a thread while the study runs, is byte
    for byte the report made after it, and the same on every run."""
    if kind == "surface":
        d, paths, _, _ = request.getfixturevalue("surface_study")
        argv = [*paths, "--surface", os.path.join(d, "lh.surf.gii")]
    else:
        d, name, _ = request.getfixturevalue("blob_study")
        argv = [name]
    pages = []
    for run in ("beside", "beside again", "after"):
        if run == "after":
            monkeypatch.setattr(report, "begin", lambda inputs, **_: inputs())
        out = os.path.join(d, run)
        status, _, err = run_cli(["perm", *argv, "--n-perm", "50", "--out", out], capsys)
        assert status == 0, err
        with open(os.path.join(out, report.REPORT), "rb") as f:
            pages.append(f.read())
    assert pages[0] == pages[1] == pages[2]
    assert pages[0].count(b"data:image/png;base64,") == 1
