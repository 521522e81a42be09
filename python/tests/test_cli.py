"""The command line end to end on small NIfTI and GIfTI files written here:
every output read back against vorn.permtest on the same data, chunks merged
into the very bytes of one run, merge refusing bad chunk sets, and bad
inputs answered with a message, not a traceback."""

import argparse
import json
import os
import shutil
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest
from nibabel.gifti import GiftiDataArray, GiftiImage

import vorn
from vorn import chunks, cli, report
from vorn._study import DTYPES, array_shapes
from vorn.meshes import icosphere

from conftest import BUILD, PYDIR, run_cli

STATS = ("t", "tfce", "tfce_p_fwe", "tfce_p_unc", "t_p_fwe", "p_unc_t", "p_fdr", "p_fdr_t")
FIELD = {"t": "t", "tfce": "tfce", "tfce_p_fwe": "p_fwe", "tfce_p_unc": "p_unc",
         "t_p_fwe": "p_fwe_t", "p_unc_t": "p_unc_t", "p_fdr": "p_fdr", "p_fdr_t": "p_fdr_t"}
F_STATS = ("f", "tfce", "tfce_p_fwe", "tfce_p_unc", "f_p_fwe", "p_unc_f", "p_fdr", "p_fdr_f")
F_FIELD = {"f": "f", "tfce": "f_tfce", "tfce_p_fwe": "f_p_fwe", "tfce_p_unc": "f_p_unc",
           "f_p_fwe": "f_p_fwe_f", "p_unc_f": "f_p_unc_f", "p_fdr": "f_p_fdr",
           "p_fdr_f": "f_p_fdr_f"}
# --logp's names of the p maps
LOGP = {"tfce_p_fwe": "tfce_logp_fwe", "tfce_p_unc": "tfce_logp_unc", "t_p_fwe": "t_logp_fwe",
        "p_unc_t": "logp_unc_t", "p_fdr": "logp_fdr", "p_fdr_t": "logp_fdr_t",
        "f_p_fwe": "f_logp_fwe", "p_unc_f": "logp_unc_f", "p_fdr_f": "logp_fdr_f"}
AFFINE = np.array([[2.0, 0, 0, -9], [0, 2.5, 0, -11], [0, 0, 3, -7], [0, 0, 0, 1]])


def report_files(*suffixes):
    """The report and the clusters' table of each test (c1, f2, ...)."""
    return [report.REPORT] + [f"vorn_clusters_{s}.tsv" for s in suffixes]


run = run_cli


@pytest.fixture
def volume_study(workdir):
    rng = np.random.default_rng(5)
    data = rng.standard_normal((9, 8, 7, 10)).astype(np.float32)
    data[2:6, 2:6, 2:5] += 1.2
    img = nib.Nifti1Image(data, AFFINE)
    img.header.set_xyzt_units("mm", "sec")
    nib.save(img, os.path.join(workdir, "data.nii.gz"))
    mask = np.zeros((9, 8, 7), np.uint8)
    mask[1:8, 1:7, 1:6] = 1
    nib.save(nib.Nifti1Image(mask, AFFINE), os.path.join(workdir, "mask.nii.gz"))
    return workdir, data, mask


def test_volume_study_outputs(volume_study, capsys):
    d, data, mask = volume_study
    out = os.path.join(d, "out")
    status, stdout, err = run([
        "perm", os.path.join(d, "data.nii.gz"), "--mask", os.path.join(d, "mask.nii.gz"),
        "--n-perm", "150", "--seed", "4", "--out", out], capsys)
    assert status == 0, err
    assert "\r" not in err  # no bar when stderr is not a terminal
    # The maps in NumPy's order, subjects first, the grid their shape: the
    # files' own values, bit for bit.
    res = vorn.permtest(np.moveaxis(data, 3, 0), None, None, n_perm=150, seed=4, mask=mask != 0)
    files = sorted(os.listdir(out))
    assert files == sorted([f"vorn_{s}_c1.nii.gz" for s in STATS] + [cli.PROVENANCE]
                           + report_files("c1"))
    for s in STATS:
        img = nib.load(os.path.join(out, f"vorn_{s}_c1.nii.gz"))
        assert img.shape == data.shape[:3]
        assert np.array_equal(img.affine, AFFINE)
        assert img.header.get_xyzt_units() == ("mm", "sec")
        assert img.get_data_dtype() == np.float32
        assert img.header.get_intent() == (("t test", (9.0,), "") if s == "t" else
                                           ("p value", (), "") if s in LOGP else ("none", (), ""))
        got = np.asarray(img.dataobj)
        want = getattr(res, FIELD[s])[0].astype(np.float32)
        assert np.array_equal(got, want), s
    p = nib.load(os.path.join(out, "vorn_tfce_p_fwe_c1.nii.gz")).get_fdata()
    assert np.all(p[mask == 0] == 1)
    assert f"wrote {out}" in stdout


def test_logp_and_file_list_with_design(workdir, capsys):
    """3-D files, a two-group design with contrasts from plain text, -log10(p)."""
    rng = np.random.default_rng(9)
    maps = rng.standard_normal((8, 6, 5, 6, 12)).astype(np.float32).transpose(4, 0, 1, 2, 3)
    paths = []
    for j, m in enumerate(maps[..., 0]):
        if j < 6:
            m = m + 0.9
        p = os.path.join(workdir, f"s{j:02d}.nii")
        nib.save(nib.Nifti1Image(m, AFFINE), p)
        paths.append(p)
    X = np.column_stack([np.r_[np.ones(6), np.zeros(6)], np.r_[np.zeros(6), np.ones(6)]])
    C = np.array([[1.0, -1], [-1, 1]])
    np.savetxt(os.path.join(workdir, "X.txt"), X, fmt="%g")
    np.savetxt(os.path.join(workdir, "C.txt"), C, fmt="%g")
    out = os.path.join(workdir, "out")
    status, _, err = run(["perm", *paths, "--design", os.path.join(workdir, "X.txt"),
                          "--contrasts", os.path.join(workdir, "C.txt"), "--n-perm", "120",
                          "--logp", "--tail", "1", "-E", "0.6", "-H", "1.8", "--out", out],
                         capsys)
    assert status == 0, err
    Y = np.stack([m.reshape(-1, order="F") for m in
                  (nib.load(p).get_fdata(dtype=np.float32) for p in paths)], axis=1)
    res = vorn.permtest(Y.T, X, C, (5, 6, 8), n_perm=120, tail=1, E=0.6, H=1.8)
    assert res.scheme == "perm"
    for k in (1, 2):
        for s, field in (("tfce_logp_fwe", "p_fwe"), ("tfce_logp_unc", "p_unc"),
                         ("t_logp_fwe", "p_fwe_t"), ("t", "t"), ("tfce", "tfce")):
            got = nib.load(os.path.join(out, f"vorn_{s}_c{k}.nii")).get_fdata(dtype=np.float32)
            want = getattr(res, field)[k - 1]
            if "logp" in s:
                want = -np.log10(want)
            assert np.array_equal(got.reshape(-1, order="F"), want.astype(np.float32)), (s, k)


@pytest.fixture
def paired_study(workdir):
    """Four subjects under two conditions (maps 1-4, then 5-8) on a small
    grid, with the design, contrasts, blocks (one line), F-tests and
    variance groups as plain text (two groups of subjects: permutations
    within a subject stay within its group)."""
    rng = np.random.default_rng(14)
    data = rng.standard_normal((6, 5, 4, 8)).astype(np.float32)
    data[1:4, 1:4, 1:3, :4] += 1.0
    nib.save(nib.Nifti1Image(data, AFFINE), os.path.join(workdir, "paired.nii.gz"))
    X = np.column_stack([np.r_[np.ones(4), -np.ones(4)], np.vstack([np.eye(4), np.eye(4)])])
    files = {"X": X, "C": np.array([[1.0, 0, 0, 0, 0], [0, 1, -1, 0, 0]]),
             "F": np.array([[1.0, 0], [1, 1]]), "B": np.tile(np.arange(1, 5), 2)[None, :],
             "G": np.tile([1.0, 1, 2, 2], 2)[:, None]}
    for name, m in files.items():
        np.savetxt(os.path.join(workdir, f"{name}.txt"), m, fmt="%g")
    args = ["perm", os.path.join(workdir, "paired.nii.gz"), "--scheme", "perm"]
    for option, name in (("--design", "X"), ("--contrasts", "C"), ("--blocks", "B"),
                         ("--ftests", "F")):
        args += [option, os.path.join(workdir, f"{name}.txt")]
    return workdir, data.reshape(-1, 8, order="F"), files, args


def test_ftests_blocks_and_groups_outputs(paired_study, capsys):
    d, Y, m, args = paired_study
    for groups in (False, True):
        out = os.path.join(d, f"out{int(groups)}")
        extra = ["--vg", os.path.join(d, "G.txt")] if groups else []
        status, stdout, err = run(args + extra + ["--n-perm", "40", "--seed", "2", "--out", out],
                                  capsys)
        assert status == 0, err
        res = vorn.permtest(Y.T, m["X"], m["C"], (4, 5, 6), n_perm=40, seed=2, scheme="perm",
                            blocks=m["B"][0], ftests=m["F"], vg=m["G"][:, 0] if groups else None)
        assert res.n_vg == (2 if groups else 1) and res.exhaustive and res.n_perm == 16
        assert sorted(os.listdir(out)) == sorted(
            [f"vorn_{s}_c{k}.nii.gz" for s in STATS for k in (1, 2)]
            + [f"vorn_{s}_f{k}.nii.gz" for s in F_STATS for k in (1, 2)] + [cli.PROVENANCE]
            + report_files("c1", "c2", "f1", "f2"))
        for k in (1, 2):
            for s in F_STATS:
                img = nib.load(os.path.join(out, f"vorn_{s}_f{k}.nii.gz"))
                got = np.asarray(img.dataobj).reshape(-1, order="F")
                assert np.array_equal(got, getattr(res, F_FIELD[s])[k - 1].astype(np.float32)), \
                    (s, k)
            intent = nib.load(os.path.join(out, f"vorn_f_f{k}.nii.gz")).header.get_intent()
            # F-test k spans k dimensions; the residuals keep 8 - 5 = 3.
            assert intent == (("none", (), "") if groups else ("f test", (float(k), 3.0), ""))
            intent = nib.load(os.path.join(out, f"vorn_t_c{k}.nii.gz")).header.get_intent()
            assert intent == (("none", (), "") if groups else ("t test", (3.0,), ""))
        assert "F-test 2: max F" in stdout
        assert ("2 variance groups" in stdout) == groups


@pytest.fixture
def surface_study(workdir):
    xyz, faces = icosphere(2)
    surf = GiftiImage(darrays=[
        GiftiDataArray(xyz.astype(np.float32), intent="NIFTI_INTENT_POINTSET"),
        GiftiDataArray(faces, intent="NIFTI_INTENT_TRIANGLE")])
    surf.meta["AnatomicalStructurePrimary"] = "CortexLeft"
    nib.save(surf, os.path.join(workdir, "lh.surf.gii"))
    rng = np.random.default_rng(2)
    Y = rng.standard_normal((len(xyz), 9)).astype(np.float32)
    Y[xyz[:, 2] > 0.6] += 1.0
    paths = []
    for j in range(9):
        p = os.path.join(workdir, f"sub{j}.func.gii")
        nib.save(GiftiImage(darrays=[GiftiDataArray(Y[:, j])]), p)
        paths.append(p)
    return workdir, paths, Y, faces


def test_surface_study_outputs(surface_study, capsys):
    d, paths, Y, faces = surface_study
    out = os.path.join(d, "out")
    status, _, err = run(["perm", *paths, "--surface", os.path.join(d, "lh.surf.gii"),
                          "--n-perm", "100", "--out", out], capsys)
    assert status == 0, err
    res = vorn.permtest(Y.T, None, None, faces, n_perm=100)
    for s in STATS:
        img = nib.load(os.path.join(out, f"vorn_{s}_c1.func.gii"))
        assert img.meta["AnatomicalStructurePrimary"] == "CortexLeft"
        (arr,) = img.darrays
        assert arr.data.shape == (Y.shape[0],)
        assert np.array_equal(arr.data, getattr(res, FIELD[s])[0].astype(np.float32)), s


def chunked(argv, out, K, capsys):
    for i in range(1, K + 1):
        status, stdout, err = run(argv + ["--out", out, "--chunk", f"{i}/{K}"], capsys)
        assert status == 0, err
        assert os.path.exists(chunks.chunk_path(out, i, K))
    assert sorted(os.listdir(out)) == ["chunks"]  # no outputs before the merge


def same_files(a, b):
    names = sorted(os.listdir(a))
    names.remove("chunks") if "chunks" in names else None
    other = sorted(n for n in os.listdir(b) if n != "chunks")
    assert names == other
    # The runs' records differ in their command and time, not in their files.
    records = [json.load(open(os.path.join(x, cli.PROVENANCE))) for x in (a, b)]
    assert records[0]["files"] == records[1]["files"]
    assert records[0]["digest"] == records[1]["digest"]
    for n in names:
        if n == cli.PROVENANCE:
            continue
        with open(os.path.join(a, n), "rb") as fa, open(os.path.join(b, n), "rb") as fb:
            assert fa.read() == fb.read(), n


def test_chunks_merge_into_the_bytes_of_one_run(volume_study, surface_study, paired_study, capsys):
    d, data, _ = volume_study
    vol_args = ["perm", os.path.join(d, "data.nii.gz"), "--mask", os.path.join(d, "mask.nii.gz"),
                "--n-perm", "100", "--logp"]
    sd, paths, _, _ = surface_study
    surf_args = ["perm", *paths, "--surface", os.path.join(sd, "lh.surf.gii"), "--n-perm", "90",
                 "--scheme", "flip", "--seed", "12"]
    pd, _, _, paired_args = paired_study
    paired_args = paired_args + ["--vg", "auto", "--n-perm", "12", "--logp"]
    for args, K, base in ((vol_args, 3, os.path.join(d, "vol")),
                          (surf_args, 4, os.path.join(sd, "surf")),
                          (paired_args, 3, os.path.join(pd, "paired"))):
        one = os.path.join(base, "one")
        assert run(args + ["--out", one, "--threads", "2"], capsys)[0] == 0
        split = os.path.join(base, "split")
        chunked(args, split, K, capsys)
        status, stdout, err = run(["merge", split], capsys)
        assert status == 0, err
        assert f"merged {K} chunks" in stdout
        same_files(one, split)


def test_connectivity_reaches_the_study_and_its_chunks(volume_study, capsys):
    d, data, mask = volume_study
    args = ["perm", os.path.join(d, "data.nii.gz"), "--mask", os.path.join(d, "mask.nii.gz"),
            "--n-perm", "60", "--connectivity", "6"]
    one = os.path.join(d, "conn6")
    status, _, err = run(args + ["--out", one], capsys)
    assert status == 0, err
    res = vorn.permtest(np.moveaxis(data, 3, 0), None, None, n_perm=60, mask=mask != 0,
                        connectivity=6)
    got = np.asarray(nib.load(os.path.join(one, "vorn_tfce_c1.nii.gz")).dataobj)
    assert np.array_equal(got, res.tfce[0])
    record = json.load(open(os.path.join(one, cli.PROVENANCE)))
    assert record["settings"]["connectivity"] == 6
    split = os.path.join(d, "conn6-split")
    chunked(args, split, 2, capsys)
    assert run(["merge", split], capsys)[0] == 0
    same_files(one, split)


def test_chunk_ranges_cover_every_rearrangement():
    for n_perm, K in ((10, 3), (5000, 7), (7, 7), (1, 1)):
        ranges = [chunks.chunk_range(i, K, n_perm) for i in range(1, K + 1)]
        covered = [k for first, last in ranges for k in range(first, last + 1)]
        assert covered == list(range(1, n_perm + 1))
        sizes = [last - first + 1 for first, last in ranges]
        assert max(sizes) - min(sizes) <= 1
    with pytest.raises(ValueError):
        chunks.chunk_range(1, 8, 7)
    assert chunks.chunk_path("o", 3, 12) == os.path.join("o", "chunks",
                                                         "chunk-0003-of-0012.vornchunk")


@pytest.fixture
def four_chunks(volume_study, capsys):
    d, _, _ = volume_study
    args = ["perm", os.path.join(d, "data.nii.gz"), "--n-perm", "80"]
    out = os.path.join(d, "split")
    chunked(args, out, 4, capsys)
    return d, args, out


def damage(kind, d, args, out, capsys):
    c = lambda i: chunks.chunk_path(out, i, 4)  # noqa: E731
    if kind == "missing":
        os.remove(c(3))
        return ["1 of 4 chunks missing: chunk 3 (rearrangements 41-60)"]
    if kind == "truncated":
        with open(c(2), "r+b") as f:
            f.truncate(os.path.getsize(c(2)) // 2)
        return ["chunk 2 of 4 is bad (chunk-0002-of-0004.vornchunk): unreadable"]
    if kind == "bit flip":
        raw = bytearray(open(c(4), "rb").read())
        raw[len(raw) // 3] ^= 0xFF
        open(c(4), "wb").write(bytes(raw))
        return ["chunk 4 of 4 is bad (chunk-0004-of-0004.vornchunk)"]
    if kind == "duplicate":
        shutil.copy(c(1), c(2))
        return ["chunk 2 of 4 is bad", "duplicate: it holds chunk 1 of 4"]
    if kind == "mismatched":
        other = os.path.join(d, "other")
        assert run(args + ["--seed", "99", "--out", other, "--chunk", "3/4"], capsys)[0] == 0
        shutil.copy(chunks.chunk_path(other, 3, 4), c(3))
        return ["chunk 3 of 4 is bad", "from other inputs or settings"]
    if kind == "another split":
        other = os.path.join(d, "other")
        assert run(args + ["--out", other, "--chunk", "1/2"], capsys)[0] == 0
        shutil.copy(chunks.chunk_path(other, 1, 2), os.path.join(out, "chunks"))
        return ["chunks of 2 different splits", "chunk-0001-of-0002.vornchunk"]
    raise AssertionError(kind)


@pytest.mark.parametrize("kind", ["missing", "truncated", "bit flip", "duplicate", "mismatched",
                                  "another split"])
def test_merge_refuses_bad_chunk_sets(four_chunks, kind, capsys):
    d, args, out = four_chunks
    needles = damage(kind, d, args, out, capsys)
    status, stdout, err = run(["merge", out], capsys)
    assert status == 3
    for needle in needles:
        assert needle in err, err
    assert "Traceback" not in err
    assert sorted(os.listdir(out)) == ["chunks"]  # nothing written


def test_survey_reports_each_chunk(four_chunks, capsys):
    d, args, out = four_chunks
    damage("missing", d, args, out, capsys)
    damage("duplicate", d, args, out, capsys)
    done, missing, bad = chunks.survey(out, 4)
    assert done == [1, 4] and missing == [3] and list(bad) == [2]


def test_chunk_file_written_whole_or_not_at_all(workdir, monkeypatch):
    path = chunks.chunk_path(workdir, 1, 2)
    shapes = array_shapes(2, 1, 0, 1)
    arrays = {name: np.zeros(shapes[name], DTYPES[name]) for name in chunks.ARRAYS}

    def broken(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", broken)
    with pytest.raises(OSError):
        chunks.write_chunk(path, {"i": 1, "K": 2}, arrays)
    assert os.listdir(os.path.dirname(path)) == []


def bad_inputs(d):
    """(argv, words the message must hold), each a bad input file."""
    j = lambda *p: os.path.join(d, *p)  # noqa: E731
    nib.save(nib.Nifti1Image(np.zeros((9, 8), np.float32), AFFINE), j("flat.nii"))
    nib.save(nib.Nifti1Image(np.ones((9, 8, 6), np.uint8), AFFINE), j("mask_small.nii"))
    shifted = AFFINE.copy()
    shifted[0, 3] += 4
    nib.save(nib.Nifti1Image(np.ones((9, 8, 7), np.uint8), shifted), j("mask_shifted.nii"))
    np.savetxt(j("X9.txt"), np.ones((9, 1)))
    np.savetxt(j("X2.txt"), np.ones((10, 2)))
    np.savetxt(j("C3.txt"), np.ones((1, 3)))
    np.savetxt(j("B9.txt"), np.ones((9, 1)))
    np.savetxt(j("G9.txt"), np.ones((9, 1)))
    np.savetxt(j("G2.txt"), np.ones((10, 2)))
    np.savetxt(j("F2.txt"), np.ones((1, 2)))
    np.savetxt(j("F3.txt"), [[3]])
    open(j("words.txt"), "w").write("one two\nthree four\n")
    open(j("notes.nii"), "w").write("not an image")
    data = j("data.nii.gz")
    return [
        (["perm", j("absent.nii.gz")], ["absent.nii.gz: no such file"]),
        (["perm", j("notes.nii")], ["notes.nii: not a readable NIfTI or GIfTI file"]),
        (["perm", j("words.txt")], ["words.txt: not a NIfTI"]),
        (["perm", j("flat.nii")], ["flat.nii: a volume must have 3 dimensions"]),
        (["perm", data, "--mask", j("mask_small.nii")],
         ["the mask is on a grid of 9 x 8 x 6 voxels, but the data on 9 x 8 x 7"]),
        (["perm", data, "--mask", j("mask_shifted.nii")], ["the mask's affine differs"]),
        (["perm", data, "--design", j("X9.txt")],
         ["X9.txt: the design has 9 rows, but there are 10 maps"]),
        (["perm", data, "--design", j("words.txt")],
         ["words.txt:2:7: expected a number in the design (blank-separated), found 'four'"]),
        (["perm", data, "--design", j("X2.txt")], ["a design of 2 columns needs --contrasts"]),
        (["perm", data, "--design", j("X2.txt"), "--contrasts", j("C3.txt")],
         ["the contrasts have 3 columns, but the design has 2"]),
        (["perm", data, "--blocks", j("B9.txt")],
         ["B9.txt: the blocks have 9 rows, but there are 10 maps"]),
        (["perm", data, "--vg", j("G9.txt")],
         ["G9.txt: the variance groups hold 9 labels", "one label per map"]),
        (["perm", data, "--vg", j("G2.txt")], ["G2.txt: the variance groups hold 20 labels"]),
        (["perm", data, "--vg", j("absent.txt")],
         ["absent.txt: no such file (the variance groups)"]),
        (["perm", data, "--ftests", j("F2.txt")],
         ["F2.txt: the F-tests have 2 columns, but there are 1 contrasts"]),
        (["perm", data, "--ftests", j("words.txt")],
         ["words.txt:2:7: expected a number in the F-tests (blank-separated), found 'four'"]),
        (["perm", data, "--ftests", j("F3.txt")], ["--ftests must be a J x K matrix"]),
        (["perm", data, "--whole-block"], ["--whole-block needs --blocks."]),
        (["perm", data, "--surface", j("lh.surf.gii")], ["--surface is for GIfTI inputs"]),
        (["perm", j("sub0.func.gii")], ["GIfTI inputs need the surface"]),
        (["perm", j("sub0.func.gii"), "--surface", j("sub1.func.gii")],
         ["sub1.func.gii: not a GIfTI surface"]),
        (["perm", j("lh.surf.gii"), "--surface", j("lh.surf.gii")],
         ["a surface, not a functional file"]),
        (["perm", data, j("sub0.func.gii")], ["mix NIfTI and GIfTI"]),
        (["perm", data, "--n-perm", "10", "--chunk", "3/20"], ["at most 10 chunks"]),
    ]


def test_bad_input_files(volume_study, surface_study, capsys):
    d = volume_study[0]
    for argv, needles in bad_inputs(d):
        status, _, err = run(argv + ["--out", os.path.join(d, "out")], capsys)
        assert status == 2, (argv, err)
        assert err.startswith("vorn perm: "), err
        for needle in needles:
            assert needle in err, (argv, err)
        assert not os.path.exists(os.path.join(d, "out"))


def test_unwritable_output_folder(volume_study, capsys):
    d = volume_study[0]
    blocker = os.path.join(d, "file")
    open(blocker, "w").close()
    status, _, err = run(["perm", os.path.join(d, "data.nii.gz"), "--n-perm", "20", "--out",
                          os.path.join(blocker, "out")], capsys)
    assert status == 2 and err.startswith("vorn perm: ") and "Traceback" not in err
    assert os.path.join(blocker, "out") in err


def test_bad_options_are_usage_errors(capsys):
    for argv in (["perm", "x.nii", "--out", "o", "--chunk", "5/4"],
                 ["perm", "x.nii", "--out", "o", "--n-perm", "0"],
                 ["perm", "x.nii", "--out", "o", "--tail", "2"],
                 ["perm", "x.nii", "--out", "o", "--connectivity", "8"],
                 ["perm", "x.nii"]):
        with pytest.raises(SystemExit) as e:
            cli.main(argv)
        assert e.value.code == 2
        assert "usage: vorn perm" in capsys.readouterr().err


def test_threads_follow_slurm(monkeypatch):
    args = argparse.Namespace(threads=None)
    monkeypatch.setenv("SLURM_CPUS_PER_TASK", "3")
    assert cli.threads_from(args) == 3
    assert cli.threads_from(argparse.Namespace(threads=5)) == 5
    monkeypatch.delenv("SLURM_CPUS_PER_TASK")
    assert cli.threads_from(args) == vorn._api.default_threads()


def test_help_names_every_output(capsys):
    with pytest.raises(SystemExit):
        cli.main(["perm", "--help"])
    text = capsys.readouterr().out
    for stem in STATS + ("tfce_logp_fwe", "tfce_logp_unc", "t_logp_fwe", "p_cfwe", "p_cfwe_t"):
        assert f"vorn_{stem}_c<c>" in text
    for stem in F_STATS + ("tfce_logp_fwe", "tfce_logp_unc", "f_logp_fwe", "p_cfwe", "p_cfwe_f"):
        assert f"vorn_{stem}_f<f>" in text
    for option in ("--blocks", "--whole-block", "--vg", "--ftests", "--correct-contrasts"):
        assert option in text


def test_commands_start_as_installed(volume_study):
    """python3 -m vorn and the build's launcher both run the command line."""
    d = volume_study[0]
    env = dict(os.environ, PYTHONPATH=PYDIR)
    launcher = os.path.join(BUILD, "python", "bin", "vorn")
    for cmd in ([sys.executable, "-m", "vorn"], [launcher]):
        proc = subprocess.run(cmd + ["perm", os.path.join(d, "absent.nii"), "--out",
                                     os.path.join(d, "o")], capture_output=True, text=True,
                              env=env if cmd[0] == sys.executable else None, timeout=120)
        assert proc.returncode == 2
        assert proc.stderr.startswith("vorn perm: ") and "Traceback" not in proc.stderr
        proc = subprocess.run(cmd + ["merge", os.path.join(d, "o")], capture_output=True,
                              text=True, env=env if cmd[0] == sys.executable else None)
        assert proc.returncode == 3 and "no chunk files" in proc.stderr
        # A whole run, its summary into a pipe (buffered): all of it out
        # before the process ends (it skips the interpreter's teardown).
        out = os.path.join(d, "o")
        buffered = {k: v for k, v in (env if cmd[0] == sys.executable else os.environ).items()
                    if k != "PYTHONUNBUFFERED"}
        proc = subprocess.run(cmd + ["perm", os.path.join(d, "data.nii.gz"), "--n-perm", "20",
                                     "--no-progress", "--out", out], capture_output=True, text=True,
                              env=buffered, timeout=120)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.endswith(" s)\n") and os.path.join(out, cli.PROVENANCE) in proc.stdout


def test_progress_bar_line():
    import io

    stream = io.StringIO()
    bar = cli.ProgressBar(stream, "vorn perm")
    bar(2500, 10000, 5.0)
    bar.finish()
    text = stream.getvalue()
    assert text.startswith("\rvorn perm [########")
    assert "2500/10000 rearrangements, 500/s, 0:15 left" in text and text.endswith("\n")


def test_accel_tail_and_saved_rearrangements_in_the_files(volume_study, capsys):
    """--accel tail writes the marks beside the p maps, the fits into the
    run's record and says so in the p maps' descriptions;
    --save-rearrangements writes one rearrangement a line; chunks merged give
    the same files."""
    d, data, mask = volume_study
    out, parted = os.path.join(d, "out"), os.path.join(d, "parted")
    argv = ["perm", os.path.join(d, "data.nii.gz"), "--mask", os.path.join(d, "mask.nii.gz"),
            "--n-perm", "200", "--seed", "4", "--accel", "tail", "--save-rearrangements"]
    status, _, err = run(argv + ["--out", out], capsys)
    assert status == 0, err
    res = vorn.permtest(np.moveaxis(data, 3, 0), None, None, n_perm=200, seed=4,
                        mask=mask != 0, accel="tail", save_rearrangements=True)
    for stem, field in (("tfce_p_fwe_gpd", "p_fwe_gpd"), ("t_p_fwe_gpd", "p_fwe_t_gpd")):
        img = nib.load(os.path.join(out, f"vorn_{stem}_c1.nii.gz"))
        assert np.array_equal(np.asarray(img.dataobj) != 0, getattr(res, field)[0])
    p = nib.load(os.path.join(out, "vorn_tfce_p_fwe_c1.nii.gz"))
    assert "GPD tail" in p.header["descrip"].item().decode()
    record = json.load(open(os.path.join(out, cli.PROVENANCE)))
    assert record["settings"]["accel"] == "tail"
    fit = record["tail_fits"]["p_fwe"][0]
    assert [fit[k] for k in vorn._study.TAIL_FIT_ROWS] == res.p_fwe_gpdfit[0].tolist()
    table = np.loadtxt(os.path.join(out, cli.REARRANGEMENTS), dtype=np.int64)
    assert np.array_equal(table, res.rearrangements)
    assert cli.REARRANGEMENTS in record["files"]
    for i in (1, 2):
        status, _, err = run(argv + ["--chunk", f"{i}/2", "--out", parted], capsys)
        assert status == 0, err
    status, _, err = run(["merge", parted], capsys)
    assert status == 0, err
    for name in os.listdir(out):
        if name.startswith("vorn_") and name != cli.PROVENANCE:
            assert open(os.path.join(out, name), "rb").read() == \
                open(os.path.join(parted, name), "rb").read(), name
    # a run without them removes what the earlier one wrote
    status, _, err = run(argv[:-3] + ["--out", out], capsys)
    assert status == 0, err
    assert not [n for n in os.listdir(out) if "gpd" in n or n == cli.REARRANGEMENTS]
