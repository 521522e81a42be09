"""The readers of design, contrast, F-test and group files (vorn.designs):
every form a user has them in, written here, read to the same matrix and
names; malformed files refused with their path, line and column; and the
command line given FSL's files running the very study plain text runs."""

import json
import os
import re

import nibabel as nib
import numpy as np
import pytest

import vorn
from vorn import designs

from conftest import run_cli

X3 = [[1.0, 0.0], [1.0, 1.0], [1.0, 2.5]]

# (file name, content, values, row names, column names, format)
GOOD = [
    ("design.mat", "/NumWaves\t2\n/NumPoints\t3\n/PPheights\t\t1.000000e+00\t2.5e+00\n\n"
     "/Matrix\n1.000000e+00\t0.000000e+00\t\n1.000000e+00\t1.000000e+00\t\n1 2.5\n",
     X3, (), (), "vest"),
    ("design.con", "/ContrastName1\tgroup A > B\n/ContrastName2\tage\n/NumWaves\t2\n"
     "/NumContrasts\t2\n/PPheights\t\t1 1\n/RequiredEffect\t\t1.2 1.3\n\n/Matrix\n1 -1\n0 1\n",
     [[1, -1], [0, 1]], ("group A > B", "age"), (), "vest"),
    ("partial.con", "/ContrastName2\tsecond\n/NumWaves 1\n/Matrix\n1\n-1\n",
     [[1], [-1]], ("", "second"), (), "vest"),
    ("design.fts", "/NumWaves\t3\n/NumContrasts\t1\n\n/Matrix\n1 1 0\n", [[1, 1, 0]], (), (),
     "vest"),
    ("design.grp", "/NumWaves\t1\n/NumPoints\t3\n\n/Matrix\n1\n1\n2\n", [[1], [1], [2]], (), (),
     "vest"),
    # Decided by content: a VEST file of any name, blanks in a .csv.
    ("design.txt", "# made by hand\n/NumWaves 2\n/Matrix\n1 0\n1 1\n1 2.5\n", X3, (), (),
     "vest"),
    ("blanks.csv", "1 0\n1 1\n1 2.5\n", X3, (), (), "text"),
    ("header.csv", "intercept,age\n1,0\n1, 1\n 1 ,2.5\n", X3, (), ("intercept", "age"), "csv"),
    ("comments.csv", "# the design\n1,0  # first\n\n1,1\n1,2.5\n", X3, (), (), "csv"),
    ("pandas.csv", ",intercept,age\ns1,1,0\ns2,1,1\ns3,1,2.5\n", X3, ("s1", "s2", "s3"),
     ("intercept", "age"), "csv"),
    ("index.csv", ",a,b\n0,1,0\n1,1,1\n2,1,2.5\n", X3, ("0", "1", "2"), ("a", "b"), "csv"),
    ("r.tsv", "intercept\tage\ns1\t1\t0\ns2\t1\t1\ns3\t1\t2.5\n", X3, ("s1", "s2", "s3"),
     ("intercept", "age"), "tsv"),
    ("spaced.tsv", "group A\tgroup B\n1\t0\n1\t1\n1\t2.5\n", X3, (), ("group A", "group B"),
     "tsv"),
    ("commas.txt", "intercept\tage (years, centred)\n1\t0\n1\t1\n1\t2.5\n", X3, (),
     ("intercept", "age (years, centred)"), "tsv"),
    ("quoted.csv", '"sub, id","x"\n"s,1",1\n"s2",2\n', [[1], [2]], ("s,1", "s2"), ("x",), "csv"),
    ("labels.txt", "s1 1 0\ns2 1 1\ns3 1 2.5\n", X3, ("s1", "s2", "s3"), (), "text"),
    ("contrasts.csv", "name,g1,g2\nA>B,1,-1\nB>A,-1,1\n", [[1, -1], [-1, 1]], ("A>B", "B>A"),
     ("g1", "g2"), "csv"),
    ("excel.csv", "\ufeffa,b\r\n1,0\r\n1,1\r\n1,2.5\r\n", X3, (), ("a", "b"), "csv"),
    ("mac.txt", "1 0\r1 1\r1 2.5\r", X3, (), (), "text"),
    ("column.txt", "1\n-2\n+3.5e-1\n.5\n", [[1], [-2], [0.35], [0.5]], (), (), "text"),
    ("tabs.txt", "1\t0\n1\t1\n1 2.5\n", X3, (), (), "text"),
]

# (file name, content, the message after the path)
BAD = [
    ("word.txt", "1 2\n3 x\n", ":2:3: expected a number in the matrix (blank-separated), found "
     "'x'"),
    ("hole.csv", "1,2\n3,\n", ":2:3: expected a number in the matrix (comma-separated), found "
     "an empty field"),
    ("short.txt", "1 2\n3\n", ":2:1: 1 value in a row of the matrix, but line 1 has 2 (every "
     "row needs as many)"),
    ("long.csv", "1,2\n3,4,5\n", ":2:5: 3 values in a row of the matrix, but line 1 has 2"),
    ("semicolons.csv", "1;2\n3;4\n", ":1:1: expected a number in the matrix (blank-separated), "
     "found '1;2'; fields are separated by commas, tabs or blanks, not semicolons"),
    ("decimal.txt", "1 2,5\n", ":1:1: expected a number in the matrix (comma-separated), found "
     "'1 2'"),
    ("nan.txt", "1 2\n3 NaN\n", ":2:3: 'NaN' in the matrix is not a finite number"),
    ("huge.txt", "1 1e999\n", ":1:3: '1e999' in the matrix is not a finite number"),
    ("underscore.txt", "1_000 2\n", ":1:1: expected a number in the matrix (blank-separated), "
     "found '1_000'"),
    ("header.csv", "a,b,c\n1,2\n", ":1:1: 3 names in the header line of the matrix, but its "
     "rows have 2 values"),
    ("waves.mat", "/NumWaves 3\n/NumPoints 1\n/Matrix\n1 2\n", ":1:1: /NumWaves is 3, but the "
     "rows after /Matrix have 2 values"),
    ("points.mat", "/NumWaves 2\n/NumPoints 4\n/Matrix\n1 2\n3 4\n", ":2:1: /NumPoints is 4, "
     "but /Matrix is followed by 2 rows"),
    ("count.mat", "/NumWaves two\n/Matrix\n1 2\n", ":1:11: expected one whole number after "
     "/NumWaves"),
    ("nomatrix.mat", "/NumWaves 2\n/NumPoints 1\n1 2\n", ":3:1: expected a header line starting "
     "with / (such as /NumWaves) or /Matrix before the rows of a VEST file"),
    ("late.mat", "/NumWaves 1\n/Matrix\n1\n/NumPoints 1\n", ":4:1: a header line after /Matrix "
     "(line 2); the headers come first"),
    ("empty.mat", "/NumWaves 2\n/Matrix\n", ":2: no rows after /Matrix; the matrix is empty"),
    ("headers.mat", "/NumWaves 2\n", ": a VEST file (its lines start with /) without a /Matrix "
     "line, so without the matrix's rows"),
    ("names.con", "/ContrastName3 c\n/NumWaves 1\n/Matrix\n1\n-1\n", ":1:1: /ContrastName3, "
     "but the file has 2 rows after /Matrix"),
    ("vestword.mat", "/NumWaves 2\n/Matrix\n1 0\n1 one\n", ":4:3: expected a number in the "
     "matrix (blank-separated), found 'one'"),
    ("empty.txt", "", ": the matrix is empty (no rows of numbers)"),
    ("comments.txt", "# nothing\n\n  # here\n", ": the matrix is empty (no rows of numbers)"),
    ("words.txt", "intercept age\n", ":1:1: expected a number in the matrix (blank-separated), "
     "found 'intercept'"),
]


def write(d, name, content):
    path = os.path.join(d, name)
    with open(path, "wb") as f:
        f.write(content.encode("utf-8") if isinstance(content, str) else content)
    return path


def test_every_form_reads_to_its_matrix_and_names(workdir):
    for name, content, values, rows, columns, fmt in GOOD:
        m = designs.read_matrix(write(workdir, name, content))
        assert m.values.dtype == np.float64 and m.values.ndim == 2, name
        assert m.values.tolist() == values, name
        assert (m.row_names, m.column_names, m.format) == (rows, columns, fmt), name


def test_plain_text_reads_as_numpy_writes_it(workdir):
    """numpy.savetxt's formats (and so MATLAB's save -ascii ones) read back
    to the very values np.loadtxt gives."""
    a = np.random.default_rng(2).standard_normal((7, 4)) * 10.0 ** np.arange(-3, 5)[:, None][:7]
    for fmt, delimiter in (("%.18e", " "), ("%g", "\t"), ("%.7g", ","), ("%d", " ")):
        path = os.path.join(workdir, "saved.txt")
        np.savetxt(path, a, fmt=fmt, delimiter=delimiter)
        got = designs.read_matrix(path).values
        assert np.array_equal(got, np.loadtxt(path, delimiter=None if delimiter != "," else ",",
                                              ndmin=2)), fmt


def test_malformed_files_name_path_line_and_column(workdir):
    for name, content, message in BAD:
        path = write(workdir, name, content)
        with pytest.raises(designs.DesignFileError) as e:
            designs.read_matrix(path)
        assert str(e.value).startswith(path + message), (name, str(e.value))
    for content, message in ((b"1 2\n\xff\xfe\n", ":2: not UTF-8 text (byte 5)"),
                             (b"\x00\x01", ": a binary file, not the design")):
        path = write(workdir, "raw.txt", content)
        with pytest.raises(designs.DesignFileError, match="^" + re.escape(path + message)):
            vorn.read_design(path)
    for path, message in ((workdir, "not a regular file, so not the contrasts"),
                          (os.path.join(workdir, "absent.con"), "no such file (the contrasts)")):
        with pytest.raises(designs.DesignFileError, match="^" + re.escape(f"{path}: {message}")):
            vorn.read_contrasts(path)


def test_named_readers_say_what_they_read(workdir):
    path = write(workdir, "bad.txt", "1 x\n")
    for read, what in ((vorn.read_design, "design"), (vorn.read_contrasts, "contrasts"),
                       (vorn.read_ftests, "F-tests"), (vorn.read_groups, "groups")):
        with pytest.raises(designs.DesignFileError, match=f"in the {what} "):
            read(path)
    assert vorn.read_contrasts(write(workdir, "c.con", GOOD[1][1])).row_names == \
        ("group A > B", "age")


@pytest.fixture
def fsl_study(workdir):
    """Two groups of 6 with an age covariate, a volume of 6 x 5 x 4, and
    the design as FSL's Glm writes it and as plain text."""
    rng = np.random.default_rng(3)
    data = rng.standard_normal((6, 5, 4, 12)).astype(np.float32)
    data[1:4, 1:4, 1:3, :6] += 1.0
    nib.save(nib.Nifti1Image(data, np.eye(4)), os.path.join(workdir, "data.nii.gz"))
    age = np.round(rng.uniform(20, 60, 12), 1)
    X = np.column_stack([np.r_[np.ones(6), np.zeros(6)], np.r_[np.zeros(6), np.ones(6)],
                         age - age.mean()])
    C = np.array([[1.0, -1, 0], [-1, 1, 0], [0, 0, 1]])
    F = np.array([[1.0, 0, 1]])
    np.savetxt(os.path.join(workdir, "X.txt"), X, fmt="%.18e")
    np.savetxt(os.path.join(workdir, "C.txt"), C, fmt="%g")
    np.savetxt(os.path.join(workdir, "F.txt"), F, fmt="%g")
    rows = "".join("\t".join(f"{v:.18e}" for v in r) + "\t\n" for r in X)
    write(workdir, "design.mat", f"/NumWaves\t3\n/NumPoints\t12\n/PPheights\t\t1 1 40\n\n"
                                 f"/Matrix\n{rows}")
    write(workdir, "design.con", "/ContrastName1\tA > B\n/ContrastName2\tB > A\n"
                                 "/ContrastName3\tage\n/NumWaves\t3\n/NumContrasts\t3\n"
                                 "/PPheights\t\t1 1 1\n\n/Matrix\n1 -1 0\n-1 1 0\n0 0 1\n")
    write(workdir, "design.fts", "/NumWaves\t3\n/NumContrasts\t1\n\n/Matrix\n1 0 1\n")
    write(workdir, "design.csv", "g1,g2,age\n" + "".join(",".join(f"{v:.18e}" for v in r) + "\n"
                                                         for r in X))
    return workdir


def test_fsl_files_run_the_study_plain_text_runs(fsl_study, capsys):
    d = fsl_study
    j = lambda name: os.path.join(d, name)  # noqa: E731
    common = ["perm", j("data.nii.gz"), "--n-perm", "60", "--seed", "2", "--no-progress"]
    runs = {"plain": ["--design", j("X.txt"), "--contrasts", j("C.txt"), "--ftests", j("F.txt")],
            "fsl": ["--design", j("design.mat"), "--contrasts", j("design.con"),
                    "--ftests", j("design.fts")],
            "csv": ["--design", j("design.csv"), "--contrasts", j("design.con"),
                    "--ftests", j("F.txt")]}
    printed = {}
    for name, files in runs.items():
        status, printed[name], err = run_cli(common + files + ["--out", j(name)], capsys)
        assert status == 0, (name, err)
    assert "\ncontrast 3 (age): max |t| " in printed["fsl"]
    assert "\ncontrast 3: max |t| " in printed["plain"]
    maps = sorted(n for n in os.listdir(j("plain")) if n.endswith(".nii.gz"))
    # 3 contrasts and an F-test, 8 maps each
    assert len(maps) == 3 * 8 + 8
    for name in ("fsl", "csv"):
        assert sorted(n for n in os.listdir(j(name)) if n.endswith(".nii.gz")) == maps
        for m in maps:
            a = np.asarray(nib.load(os.path.join(j("plain"), m)).dataobj)
            b = np.asarray(nib.load(os.path.join(j(name), m)).dataobj)
            assert np.array_equal(a, b), (name, m)
    # The contrasts' names go into the maps' descriptions and the run's record.
    descrip = nib.load(os.path.join(j("fsl"), "vorn_tfce_p_fwe_c3.nii.gz")).header["descrip"]
    assert descrip.tobytes().rstrip(b"\0") == b"vorn tfce_p_fwe_c3: age"
    plain = nib.load(os.path.join(j("plain"), "vorn_t_c1.nii.gz")).header["descrip"]
    assert plain.tobytes().rstrip(b"\0") == b"vorn t_c1"
    record = json.load(open(os.path.join(j("fsl"), "vorn_run.json")))
    assert record["settings"]["contrast_names"] == ["A > B", "B > A", "age"]
    record = json.load(open(os.path.join(j("plain"), "vorn_run.json")))
    assert record["settings"]["contrast_names"] == ["", "", ""]


def test_command_line_refuses_a_malformed_design_where_it_is(fsl_study, capsys):
    d = fsl_study
    path = write(d, "bad.mat", "/NumWaves\t3\n/NumPoints\t12\n/Matrix\n" + "1 0 0\n" * 11 +
                 "1 0 O.5\n")
    status, _, err = run_cli(["perm", os.path.join(d, "data.nii.gz"), "--design", path,
                              "--contrasts", os.path.join(d, "design.con"), "--out",
                              os.path.join(d, "out")], capsys)
    assert status == 2
    assert err == (f"vorn perm: {path}:15:5: expected a number in the design (blank-separated), "
                   "found 'O.5'\n")
