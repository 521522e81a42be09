"""vorn perm's --naming: the files each scheme writes for a study with two
contrasts and an F-test, their values (randomise's 1 - p, PALM's p or
-log10 p), the scheme carried by chunks into vorn merge, and an earlier
run's maps of another scheme removed."""

import json
import os

import nibabel as nib
import numpy as np
import pytest

from vorn import _study, report

from conftest import run_cli

# Field: (vorn, randomise, palm) names for contrast (or F-test) 1, as the
# tools' users know them; a row for every field issue 28 names, so that a
# field that lands finds its names checked here.
NAMES = {
    "t": ("t_c1", "tstat1", "dat_tstat_c1"),
    "tfce": ("tfce_c1", "tfce_tstat1", "tfce_tstat_c1"),
    "p_fwe": ("tfce_p_fwe_c1", "tfce_corrp_tstat1", "tfce_tstat_fwep_c1"),
    "p_unc": ("tfce_p_unc_c1", "tfce_p_tstat1", "tfce_tstat_uncp_c1"),
    "p_fwe_t": ("t_p_fwe_c1", "vox_corrp_tstat1", "vox_tstat_fwep_c1"),
    "p_unc_t": ("p_unc_t_c1", "vox_p_tstat1", "vox_tstat_uncp_c1"),
    "p_fdr": ("p_fdr_c1", "tfce_fdrp_tstat1", "tfce_tstat_fdrp_c1"),
    "p_fdr_t": ("p_fdr_t_c1", "vox_fdrp_tstat1", "vox_tstat_fdrp_c1"),
    "p_clustere": ("p_clustere_c1", "clustere_corrp_tstat1", "clustere_tstat_fwep_c1"),
    "p_clusterm": ("p_clusterm_c1", "clusterm_corrp_tstat1", "clusterm_tstat_fwep_c1"),
    "p_cfwe": ("p_cfwe_c1", "tfce_cfwep_tstat1", "tfce_tstat_cfwep_c1"),
    "p_cfwe_t": ("p_cfwe_t_c1", "vox_cfwep_tstat1", "vox_tstat_cfwep_c1"),
    "p_cfwe_clustere": ("p_cfwe_clustere_c1", "clustere_cfwep_tstat1",
                        "clustere_tstat_cfwep_c1"),
    "p_cfwe_clusterm": ("p_cfwe_clusterm_c1", "clusterm_cfwep_tstat1",
                        "clusterm_tstat_cfwep_c1"),
    "f": ("f_f1", "fstat1", "dat_fstat_c1"),
    "f_tfce": ("tfce_f1", "tfce_fstat1", "tfce_fstat_c1"),
    "f_p_fwe": ("tfce_p_fwe_f1", "tfce_corrp_fstat1", "tfce_fstat_fwep_c1"),
    "f_p_unc": ("tfce_p_unc_f1", "tfce_p_fstat1", "tfce_fstat_uncp_c1"),
    "f_p_fwe_f": ("f_p_fwe_f1", "vox_corrp_fstat1", "vox_fstat_fwep_c1"),
    "f_p_unc_f": ("p_unc_f_f1", "vox_p_fstat1", "vox_fstat_uncp_c1"),
    "f_p_fdr": ("p_fdr_f1", "tfce_fdrp_fstat1", "tfce_fstat_fdrp_c1"),
    "f_p_fdr_f": ("p_fdr_f_f1", "vox_fdrp_fstat1", "vox_fstat_fdrp_c1"),
    "f_p_clustere": ("p_clustere_f1", "clustere_corrp_fstat1", "clustere_fstat_fwep_c1"),
    "f_p_clusterm": ("p_clusterm_f1", "clusterm_corrp_fstat1", "clusterm_fstat_fwep_c1"),
    "f_p_cfwe": ("p_cfwe_f1", "tfce_cfwep_fstat1", "tfce_fstat_cfwep_c1"),
    "f_p_cfwe_f": ("p_cfwe_f_f1", "vox_cfwep_fstat1", "vox_fstat_cfwep_c1"),
    "f_p_cfwe_clustere": ("p_cfwe_clustere_f1", "clustere_cfwep_fstat1",
                          "clustere_fstat_cfwep_c1"),
    "f_p_cfwe_clusterm": ("p_cfwe_clusterm_f1", "clusterm_cfwep_fstat1",
                          "clusterm_fstat_cfwep_c1"),
}
SCHEME = {"vorn": 0, "randomise": 1, "palm": 2}
# The maps the result's fields give (fields that are no map: none here).
MAP_FIELDS = [f for f in _study.FIELDS if f in NAMES]


def second(name, field):
    """The name of contrast 2's map, from contrast 1's."""
    assert not (field == "f" or field.startswith("f_"))
    if name.endswith("_c1"):
        return name[:-3] + "_c2"
    return name[:-1] + "2"


def expected_files(scheme, ext=".nii.gz"):
    files = []
    for field in MAP_FIELDS:
        name = NAMES[field][SCHEME[scheme]]
        files.append(name)
        if not (field == "f" or field.startswith("f_")):
            files.append(second(name, field))
    return sorted(f"vorn_{n}{ext}" for n in files)


@pytest.fixture
def study(workdir):
    rng = np.random.default_rng(11)
    data = rng.standard_normal((6, 5, 4, 12)).astype(np.float32)
    data[1:4, 1:4, 1:3, :6] += 1.0
    nib.save(nib.Nifti1Image(data, np.eye(4)), os.path.join(workdir, "data.nii.gz"))
    np.savetxt(os.path.join(workdir, "X.txt"), np.kron(np.eye(2), np.ones((6, 1))), fmt="%g")
    np.savetxt(os.path.join(workdir, "C.txt"), [[1, -1], [-1, 1]], fmt="%g")
    np.savetxt(os.path.join(workdir, "F.txt"), [[1, 1]], fmt="%g")
    j = lambda n: os.path.join(workdir, n)  # noqa: E731
    argv = ["perm", j("data.nii.gz"), "--design", j("X.txt"), "--contrasts", j("C.txt"),
            "--ftests", j("F.txt"), "--n-perm", "40", "--seed", "3", "--no-progress",
            "--correct-contrasts", "--cluster-threshold", "2"]
    return workdir, argv


def values(path):
    return np.asarray(nib.load(path).dataobj)


def test_each_scheme_writes_its_files_with_its_values(study, capsys):
    d, argv = study
    runs = {"vorn": [], "randomise": ["--naming", "randomise"], "palm": ["--naming", "palm"],
            "palm_logp": ["--naming", "palm", "--logp"]}
    for name, extra in runs.items():
        status, _, err = run_cli(argv + extra + ["--out", os.path.join(d, name)], capsys)
        assert status == 0, (name, err)
    for scheme in SCHEME:
        got = sorted(n for n in os.listdir(os.path.join(d, scheme)) if n != "vorn_run.json")
        # The report and its tables keep their names in every scheme.
        assert got == sorted(expected_files(scheme) + [report.REPORT, "vorn_clusters_c1.tsv",
                                                       "vorn_clusters_c2.tsv",
                                                       "vorn_clusters_f1.tsv"]), scheme
        record = json.load(open(os.path.join(d, scheme, "vorn_run.json")))
        assert sorted(record["files"]) == got and record["settings"]["naming"] == scheme
    assert sorted(os.listdir(os.path.join(d, "palm_logp"))) == \
        sorted(os.listdir(os.path.join(d, "palm")))
    for field in MAP_FIELDS:
        for k in ((1, 2) if not field.startswith("f") else (1,)):
            names = [NAMES[field][i] if k == 1 else second(NAMES[field][i], field)
                     for i in range(3)]
            mine = values(os.path.join(d, "vorn", f"vorn_{names[0]}.nii.gz"))
            theirs = values(os.path.join(d, "randomise", f"vorn_{names[1]}.nii.gz"))
            palm = values(os.path.join(d, "palm", f"vorn_{names[2]}.nii.gz"))
            logp = values(os.path.join(d, "palm_logp", f"vorn_{names[2]}.nii.gz"))
            assert np.array_equal(palm, mine), field
            if field.startswith(("p_", "f_p_")):
                # 1 - p of the double p, so within float32's rounding of mine.
                assert np.allclose(theirs, 1.0 - mine.astype(np.float64), rtol=0, atol=1e-7)
                # (atol: an adjusted p just below 1 is 1 in float32)
                assert np.allclose(logp, -np.log10(mine.astype(np.float64)), rtol=1e-6,
                                   atol=1e-7), field
            else:
                assert np.array_equal(theirs, mine) and np.array_equal(logp, mine), field


def test_chunks_carry_the_scheme_and_a_new_scheme_replaces_the_old(study, capsys):
    d, argv = study
    out = os.path.join(d, "out")
    for i in (1, 2):
        status, _, err = run_cli(argv + ["--naming", "randomise", "--out", out, "--chunk",
                                         f"{i}/2"], capsys)
        assert status == 0, err
    status, _, err = run_cli(["merge", out], capsys)
    assert status == 0, err
    whole = os.path.join(d, "whole")
    status, _, err = run_cli(argv + ["--naming", "randomise", "--out", whole], capsys)
    assert status == 0, err
    maps = expected_files("randomise")
    assert sorted(n for n in os.listdir(out) if n.startswith("vorn_") and
                  n != "vorn_run.json" and not n.endswith(".tsv")) == maps
    for m in maps:
        with open(os.path.join(out, m), "rb") as a, open(os.path.join(whole, m), "rb") as b:
            assert a.read() == b.read(), m
    # The same folder under PALM's names: randomise's maps are removed.
    status, stdout, err = run_cli(argv + ["--naming", "palm", "--out", out], capsys)
    assert status == 0, err
    assert sorted(n for n in os.listdir(out) if n.startswith("vorn_") and
                  n != "vorn_run.json" and not n.endswith(".tsv")) == expected_files("palm")
    assert f"removed {len(maps)} maps of an earlier run" in stdout


def test_randomise_names_refuse_logp(study, capsys):
    d, argv = study
    status, _, err = run_cli(argv + ["--naming", "randomise", "--logp", "--out",
                                     os.path.join(d, "out")], capsys)
    assert status == 2
    assert err == ("vorn perm: --logp does not go with --naming randomise, whose p files hold "
                   "1 - p as randomise writes them; use --naming palm for -log10(p) files\n")
