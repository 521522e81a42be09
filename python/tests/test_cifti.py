"""CIFTI-2 studies on files made here with nibabel: two cortex surfaces and
two subcortical structures that touch on their grid, as one graph with no
edge between structures. The statistic and its TFCE equal, structure by
structure, those of each part run alone (the surfaces as meshes, each
structure's voxels as a masked grid), and the corrected p-values are those
of the per-rearrangement maxima over all the parts; one file of N maps, N
files of one map and a dense series give the very same files."""

import json
import os

import nibabel as nib
import numpy as np
import pytest
from nibabel.cifti2 import cifti2_axes as axes
from nibabel.gifti import GiftiDataArray, GiftiImage

import vorn
from vorn import cifti
from vorn.meshes import icosphere

from conftest import run_cli

N = 8
GRID = (6, 5, 4)
E, H = 1.0, 2.0
OPTS = dict(n_perm=64, seed=5, E=E, H=H)


def surface(path, xyz, faces):
    img = GiftiImage(darrays=[
        GiftiDataArray(xyz.astype(np.float32), intent="NIFTI_INTENT_POINTSET",
                       datatype="NIFTI_TYPE_FLOAT32"),
        GiftiDataArray(faces.astype(np.int32), intent="NIFTI_INTENT_TRIANGLE",
                       datatype="NIFTI_TYPE_INT32")])
    nib.save(img, path)


@pytest.fixture
def hcp(workdir):
    """Left and right cortex (icospheres of 162 vertices, the left missing
    a medial wall of 10) and a thalamus and a caudate side by side on a
    6 x 5 x 4 grid; N maps with an effect in each part."""
    xyz, faces = icosphere(2)
    surface(os.path.join(workdir, "lh.surf.gii"), xyz, faces)
    surface(os.path.join(workdir, "rh.surf.gii"), xyz * 1.1, faces)
    left = np.ones(len(xyz), bool)
    left[150:160] = False
    thalamus = np.zeros(GRID, bool)
    thalamus[1:3, 1:4, 1:3] = True
    caudate = np.zeros(GRID, bool)
    caudate[3:5, 1:4, 1:3] = True  # touches the thalamus along x
    models = (axes.BrainModelAxis.from_mask(left, name="CortexLeft") +
              axes.BrainModelAxis.from_mask(np.ones(len(xyz), bool), name="CortexRight") +
              axes.BrainModelAxis.from_mask(thalamus, affine=np.eye(4), name="ThalamusLeft") +
              axes.BrainModelAxis.from_mask(caudate, affine=np.eye(4), name="CaudateLeft"))
    rng = np.random.default_rng(4)
    data = rng.standard_normal((N, len(models))).astype(np.float32)
    data[:, :40] += 1.0
    data[:, -20:-14] += 1.5
    j = lambda n: os.path.join(workdir, n)  # noqa: E731
    nib.save(nib.Cifti2Image(data, header=(axes.ScalarAxis([f"s{i}" for i in range(N)]),
                                           models)), j("all.dscalar.nii"))
    for i in range(N):
        nib.save(nib.Cifti2Image(data[i:i + 1], header=(axes.ScalarAxis([f"s{i}"]), models)),
                 j(f"s{i}.dscalar.nii"))
    nib.save(nib.Cifti2Image(data, header=(axes.SeriesAxis(0, 1, N), models)),
             j("all.dtseries.nii"))
    return workdir, models, data, faces, (left, thalamus, caudate)


def parts(models, data, faces, masks):
    """(name, grayordinates, the part's own study) of each structure."""
    left, thalamus, caudate = masks
    out = []
    for name, where, sub in models.iter_structures():
        Y = data[:, where]
        if sub.surface_mask.any():
            keep = left if name.endswith("LEFT") else np.ones(len(left), bool)
            full = np.zeros((N, len(keep)), np.float32)
            full[:, keep] = Y
            res = vorn.permtest(full, None, None, faces, mask=keep, **OPTS)
            out.append((name, where, res, np.flatnonzero(keep)))
        else:
            vol = np.zeros((N,) + GRID, np.float32)
            ijk = sub.voxel
            vol[:, ijk[:, 0], ijk[:, 1], ijk[:, 2]] = Y
            mask = np.zeros(GRID, bool)
            mask[ijk[:, 0], ijk[:, 1], ijk[:, 2]] = True
            res = vorn.permtest(vol.reshape(N, -1), None, None, GRID, mask=mask.reshape(-1),
                                **OPTS)
            out.append((name, where, res, np.ravel_multi_index(ijk.T, GRID)))
    return out


def test_graph_joins_each_structure_alone(hcp):
    _, models, _, faces, _ = hcp
    for connectivity in (6, 18, 26):
        graph = cifti.adjacency(models, {"CIFTI_STRUCTURE_CORTEX_LEFT": faces,
                                         "CIFTI_STRUCTURE_CORTEX_RIGHT": faces}, connectivity)
        assert (graph != graph.T).nnz == 0 and graph.diagonal().sum() == 0
        rows, cols = graph.nonzero()
        assert np.all(models.name[rows] == models.name[cols])
        # Each structure's voxels: as many neighbours as on their grid alone.
        for name, where, sub in models.iter_structures():
            if sub.surface_mask.any():
                continue
            mask = np.zeros(GRID, bool)
            mask[tuple(sub.voxel.T)] = True
            want = []
            for i, j, k in sub.voxel:
                box = mask[max(i - 1, 0):i + 2, max(j - 1, 0):j + 2, max(k - 1, 0):k + 2]
                near = np.argwhere(box) + [max(i - 1, 0), max(j - 1, 0), max(k - 1, 0)]
                steps = np.abs(near - [i, j, k]).sum(axis=1)
                want.append(int(np.sum((steps >= 1) & (steps <= {6: 1, 18: 2, 26: 3}
                                                       [connectivity]))))
            got = np.asarray(graph[where][:, where].sum(axis=1)).ravel()
            assert got.tolist() == want, (name, connectivity)


def test_study_is_its_parts_with_joint_maxima(hcp, capsys):
    d, models, data, faces, masks = hcp
    j = lambda n: os.path.join(d, n)  # noqa: E731
    study = cifti.load_cifti_study([j("all.dscalar.nii")], surface_left=j("lh.surf.gii"),
                                   surface_right=j("rh.surf.gii"), mask=None)
    res = vorn.permtest(study.Y.T, None, None, study.geom, **OPTS)
    joint = np.zeros(res.null_tfce.shape[0])
    for name, where, part, index in parts(models, data, faces, masks):
        assert np.array_equal(res.t[0, where], part.t[0].reshape(-1)[index]), name
        np.testing.assert_allclose(res.tfce[0, where], part.tfce[0].reshape(-1)[index],
                                   rtol=1e-6, err_msg=name)
        joint = np.maximum(joint, part.null_tfce[:, 0])
    np.testing.assert_allclose(res.null_tfce[:, 0], joint, rtol=1e-6)
    # Corrected by the maxima over every structure: the share of them at
    # least as large as the observed, the observed (row 0) included.
    observed = np.abs(res.tfce[0].astype(np.float64))
    want = np.array([np.sum(res.null_tfce[:, 0] >= o) / len(joint) for o in observed])
    assert np.array_equal(res.p_fwe[0], want)

    # The command line writes the same, as CIFTI maps of the inputs' models.
    common = ["--surface-left", j("lh.surf.gii"), "--surface-right", j("rh.surf.gii"),
              "--n-perm", "64", "--seed", "5", "-E", "1", "-H", "2", "--no-progress"]
    runs = {"one": [j("all.dscalar.nii")], "each": [j(f"s{i}.dscalar.nii") for i in range(N)],
            "series": [j("all.dtseries.nii")]}
    for name, inputs in runs.items():
        status, _, err = run_cli(["perm", *inputs, *common, "--out", j(name)], capsys)
        assert status == 0, (name, err)
    files = sorted(os.listdir(j("one")))
    assert "vorn_tfce_p_fwe_c1.dscalar.nii" in files
    for name in ("each", "series"):
        assert sorted(os.listdir(j(name))) == files
        for f in files:
            if f.endswith(".dscalar.nii"):
                with open(os.path.join(j("one"), f), "rb") as a, \
                        open(os.path.join(j(name), f), "rb") as b:
                    assert a.read() == b.read(), (name, f)
    img = nib.load(os.path.join(j("one"), "vorn_tfce_p_fwe_c1.dscalar.nii"))
    assert img.header.get_axis(1) == models
    assert np.array_equal(np.asarray(img.dataobj)[0], res.p_fwe[0].astype(np.float32))
    t = nib.load(os.path.join(j("one"), "vorn_t_c1.dscalar.nii"))
    assert np.array_equal(np.asarray(t.dataobj)[0], res.t[0])
    assert json.load(open(os.path.join(j("one"), "vorn_run.json")))["settings"]["V"] == \
        len(models)


def test_chunks_of_a_cifti_study_merge_into_its_files(hcp, capsys):
    d, *_ = hcp
    j = lambda n: os.path.join(d, n)  # noqa: E731
    argv = ["perm", j("all.dscalar.nii"), "--surface-left", j("lh.surf.gii"),
            "--surface-right", j("rh.surf.gii"), "--n-perm", "40", "--naming", "palm"]
    for i in (1, 2):
        status, _, err = run_cli(argv + ["--out", j("chunked"), "--chunk", f"{i}/2"], capsys)
        assert status == 0, err
    assert run_cli(["merge", j("chunked")], capsys)[0] == 0
    assert run_cli(argv + ["--out", j("whole")], capsys)[0] == 0
    maps = sorted(f for f in os.listdir(j("whole")) if f.endswith(".dscalar.nii"))
    assert "vorn_tfce_tstat_fwep_c1.dscalar.nii" in maps
    for f in maps:
        with open(os.path.join(j("whole"), f), "rb") as a, \
                open(os.path.join(j("chunked"), f), "rb") as b:
            assert a.read() == b.read(), f


def test_cifti_refusals(hcp, capsys):
    d, models, data, *_ = hcp
    j = lambda n: os.path.join(d, n)  # noqa: E731
    other = axes.BrainModelAxis.from_mask(np.ones(12, bool), name="CortexLeft")
    nib.save(nib.Cifti2Image(np.ones((1, 12), np.float32),
                             header=(axes.ScalarAxis(["x"]), other)), j("other.dscalar.nii"))
    both = ["--surface-left", j("lh.surf.gii"), "--surface-right", j("rh.surf.gii")]
    cases = [
        ([j("all.dscalar.nii"), "--surface-left", j("lh.surf.gii")],
         "all.dscalar.nii: holds CIFTI_STRUCTURE_CORTEX_RIGHT; give its surface (GIfTI) with "
         "--surface-right"),
        ([j("all.dscalar.nii"), "--surface-left", j("rh.surf.gii"), "--surface-right",
          j("other.dscalar.nii")], "other.dscalar.nii: not a GIfTI image"),
        ([j("all.dscalar.nii"), j("other.dscalar.nii"), *both],
         "other.dscalar.nii: its brain models (structures, vertices or voxels) differ from"),
        ([j("all.dscalar.nii"), j("lh.surf.gii"), *both],
         "lh.surf.gii: not a CIFTI file name (.dscalar.nii, .dtseries.nii)"),
        ([j("all.dscalar.nii"), "--surface", j("lh.surf.gii")],
         "--surface is for GIfTI inputs; CIFTI inputs take --surface-left and --surface-right"),
        ([j("all.dscalar.nii"), *both, "--mask", j("other.dscalar.nii")],
         "other.dscalar.nii: the mask must be one map on the inputs' grayordinates"),
    ]
    for argv, message in cases:
        status, _, err = run_cli(["perm", *argv, "--out", j("out")], capsys)
        assert status == 2 and message in err, (argv, err)


def test_a_cifti_mask_leaves_its_zeros_out(hcp, capsys):
    d, models, *_ = hcp
    j = lambda n: os.path.join(d, n)  # noqa: E731
    keep = np.ones(len(models), np.float32)
    keep[::3] = 0
    nib.save(nib.Cifti2Image(keep[None], header=(axes.ScalarAxis(["mask"]), models)),
             j("mask.dscalar.nii"))
    status, _, err = run_cli(["perm", j("all.dscalar.nii"), "--surface-left", j("lh.surf.gii"),
                              "--surface-right", j("rh.surf.gii"), "--mask", j("mask.dscalar.nii"),
                              "--n-perm", "20", "--out", j("masked")], capsys)
    assert status == 0, err
    t = np.asarray(nib.load(os.path.join(j("masked"), "vorn_t_c1.dscalar.nii")).dataobj)[0]
    p = np.asarray(nib.load(os.path.join(j("masked"), "vorn_tfce_p_fwe_c1.dscalar.nii"))
                   .dataobj)[0]
    assert np.all(t[keep == 0] == 0) and np.all(p[keep == 0] == 1)
    assert np.all(t[keep != 0] != 0)


def test_a_template_that_would_unpack_into_all_of_memory_is_refused():
    import base64
    import gzip

    bomb = gzip.compress(b"\0" * (64 << 20), mtime=0)  # 64 MiB in about 64 KiB
    template = {"format": "cifti", "ext": ".dscalar.nii", "n_grayordinates": 10,
                "models": base64.b64encode(bomb).decode("ascii")}
    with pytest.raises(ValueError, match="larger than their grayordinates allow"):
        cifti.models_of(template)


def test_connectivity_reaches_the_subcortical_voxels(hcp, capsys):
    d, *_ = hcp
    j = lambda n: os.path.join(d, n)  # noqa: E731
    surfaces = dict(surface_left=j("lh.surf.gii"), surface_right=j("rh.surf.gii"), mask=None)
    for connectivity in (6, 26):
        study = cifti.load_cifti_study([j("all.dscalar.nii")], connectivity=connectivity,
                                       **surfaces)
        want = vorn.permtest(study.Y.T, None, None, study.geom, n_perm=20, E=E, H=H)
        status, _, err = run_cli(["perm", j("all.dscalar.nii"), "--surface-left",
                                  j("lh.surf.gii"), "--surface-right", j("rh.surf.gii"),
                                  "--connectivity", str(connectivity), "--n-perm", "20", "-E",
                                  "1", "-H", "2", "--out", j(f"c{connectivity}")], capsys)
        assert status == 0, err
        got = np.asarray(nib.load(os.path.join(j(f"c{connectivity}"), "vorn_tfce_c1.dscalar.nii"))
                         .dataobj)[0]
        assert np.array_equal(got, want.tfce[0]), connectivity
    six = np.asarray(nib.load(os.path.join(j("c6"), "vorn_tfce_c1.dscalar.nii")).dataobj)[0]
    all26 = np.asarray(nib.load(os.path.join(j("c26"), "vorn_tfce_c1.dscalar.nii")).dataobj)[0]
    assert not np.array_equal(six[-36:], all26[-36:])  # the voxels' TFCE
    assert np.array_equal(six[:-36], all26[:-36])  # the surfaces' alike
