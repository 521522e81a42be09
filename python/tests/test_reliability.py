"""Hostile calls of the package, the command line, the chunk files and the
SLURM scripts: each must end in a named refusal or the right result, never a
crash, a hang, a silently wrong study or half a run's outputs. The real
sbatch reading of the scripts is in scripts/slurm-check."""

import errno
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
import types
import zipfile

import nibabel as nib
import numpy as np
import pytest
import scipy.sparse as sp

import vorn
from vorn import _vorn, chunks, cli, files, slurm

from conftest import PYDIR, ROOT, recorder_script, run_cli

AFFINE = np.diag([2.0, 2.0, 2.0, 1.0])


run = run_cli


@pytest.fixture
def small_study(workdir):
    """Ten maps on a 6 x 5 x 4 grid, a mask, a two-column design and two
    contrasts."""
    rng = np.random.default_rng(3)
    data = rng.standard_normal((6, 5, 4, 10)).astype(np.float32)
    data[1:4, 1:4, 1:3] += 1.0
    nib.save(nib.Nifti1Image(data, AFFINE), os.path.join(workdir, "maps.nii.gz"))
    mask = np.ones((6, 5, 4), np.uint8)
    mask[0] = 0
    nib.save(nib.Nifti1Image(mask, AFFINE), os.path.join(workdir, "mask.nii.gz"))
    np.savetxt(os.path.join(workdir, "X.txt"), np.c_[np.ones(10), rng.standard_normal(10)])
    np.savetxt(os.path.join(workdir, "C2.txt"), [[1, 0], [0, 1]])
    np.savetxt(os.path.join(workdir, "C1.txt"), [[0, 1]])
    np.savetxt(os.path.join(workdir, "F.txt"), [[1, 1]])
    return workdir, data, mask


def perm_args(d, *more):
    return ["perm", os.path.join(d, "maps.nii.gz"), "--mask", os.path.join(d, "mask.nii.gz"),
            "--n-perm", "60", "--seed", "5", *more]


# ---------------------------------------------------------------- sbatch lines


def sbatch_words(line):
    """The words sbatch takes from an #SBATCH line, by the rules it reads
    them with (observed on Slurm 22.05): a backslash makes the next
    character plain, also inside quotes; ' and " group, and are dropped;
    an unquoted blank ends a word even after a backslash; an unquoted #
    ends the line."""
    assert line.startswith("#SBATCH ")
    text, words, word, quote, escape, started = line[len("#SBATCH "):], [], [], None, False, False
    for ch in text:
        if escape:
            word.append(ch)
            escape, started = False, True
        elif ch == "\\":
            escape = True
        elif quote:
            if ch == quote:
                quote = None
            else:
                word.append(ch)
        elif ch in "'\"":
            quote, started = ch, True
        elif ch == "#":
            break
        elif ch in " \t":
            if started:
                words.append("".join(word))
            word, started = [], False
        else:
            word.append(ch)
            started = True
    if started:
        words.append("".join(word))
    return words


HOSTILE_VALUES = ["w#1", "a\\b", "two words", "it's \"x\"", "#", "\\", "\\#", "a\\", "\t x \t",
                  "--array=1-9", "", "é$(id)`x`", "hetjob", "a%b"]


@pytest.mark.parametrize("value", HOSTILE_VALUES)
def test_an_sbatch_value_reaches_sbatch_as_it_is(value):
    # Before: w#1 was read as w, a\b as ab, "two words" split only where quoted.
    line = slurm._sbatch_line("--comment", value)
    assert sbatch_words(line) == [f"--comment={value}"]


@pytest.mark.parametrize("value", ["a\nb", "a\rb", "a\0b"])
def test_an_sbatch_value_that_would_end_its_line_is_refused(value):
    with pytest.raises(slurm.SlurmError, match="line break"):
        slurm._sbatch_line("--comment", value)


# What each --sbatch-option word becomes: the #SBATCH lines, or the refusal.
SBATCH_OPTIONS = [
    ("--qos=long", ['--qos="long"']),
    ("--qos long", ['--qos="long"']),
    ("--comment=a\\b", ['--comment="a\\\\b"']),
    ("--comm=x", ['--comment="x"']),                      # an abbreviation, written in full
    ("-Qvpshort", ["--quiet", "--verbose", '--partition="short"']),
    ("-p short", ['--partition="short"']),
    ("--exclusive", ["--exclusive"]),
    ("--exclusive=user", ['--exclusive="user"']),
    ("-k", ["--no-kill"]),
    ("--some-new-option=3", ['--some-new-option="3"']),  # unknown here: only with its value
    ("--qos\n#SBATCH --array=1-9", ['--qos="#SBATCH --array=1-9"']),
    # refused: what vorn slurm sets, under any name sbatch reads as it
    ("--array=1-7", "--array is set by vorn slurm itself"),
    ("--arr=1-7", "--arr (sbatch reads it as --array) is set by vorn slurm itself"),
    ("--a=1-7", "--a (sbatch may read it as --array)"),
    ("-a1-7", "-a (sbatch reads it as --array)"),
    ("-Qa1-7", "-a (sbatch reads it as --array)"),
    ("-D/elsewhere", "-D (sbatch reads it as --chdir)"),
    ("--ch=/elsewhere", "--ch (sbatch reads it as --chdir)"),
    ("--workdir=/elsewhere", "--workdir is set by vorn slurm itself"),
    ("--outp=elsewhere.log", "--outp (sbatch reads it as --output)"),
    ("-oelsewhere.log", "-o (sbatch reads it as --output)"),
    ("-e x", "-e (sbatch reads it as --error)"),
    ("--err=x", "--err (sbatch reads it as --error)"),
    ("--dep=afterok:1", "--dep (sbatch reads it as --dependency)"),
    ("-d afterok:1", "-d (sbatch reads it as --dependency)"),
    ("--kill-on=no", "--kill-on (sbatch reads it as --kill-on-invalid-dep)"),
    ("--wrap=rm -rf x", "--wrap would stop the submission or replace the script"),
    ("--te", "--te (sbatch reads it as --test-only) would stop the submission"),
    ("-h", "-h (sbatch reads it as --help)"),
    ("--vers", "--vers (sbatch reads it as --version)"),
    # refused: words whose reading is not certain
    ("--comment", "--comment needs a value"),     # would take the next line as its value
    ("-p", "-p (--partition) needs a value"),
    ("--hold=1", "--hold takes no value"),
    ("--cpus=3", "--cpus is ambiguous for sbatch (--cpus-per-gpu, --cpus-per-task)"),
    ("--brand-new", "give its value as --brand-new=VALUE"),
    ("-X", "-X is not an sbatch option"),
    ("-Qz", "-z is not an sbatch option"),
    ("--", "names no sbatch option"),
    ('--a"rray=1-7', "is not the name of an sbatch option"),  # sbatch would read --array
    ("--arr\\ay=1-7", "is not the name of an sbatch option"),
    ("qos=long", "is not an sbatch option"),
]


@pytest.mark.parametrize("word, want", SBATCH_OPTIONS)
def test_sbatch_options_are_judged_as_sbatch_reads_them(word, want):
    if isinstance(want, list):
        lines = [slurm._sbatch_line(n, v) for n, v in slurm.sbatch_option_words(word)]
        assert lines == [f"#SBATCH {w}" for w in want]
    else:
        with pytest.raises(slurm.SlurmError) as e:
            slurm.sbatch_option_words(word)
        assert want in str(e.value)


@pytest.fixture
def fake_sbatch(tmp_path, monkeypatch):
    """sbatch, squeue and the task's interpreter as recorders on PATH."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.jsonl"
    recorder = recorder_script(log) + f"""if os.path.basename(sys.argv[0]) == "sbatch":
    print(100 + sum(1 for line in open({str(log)!r}) if '"sbatch"' in line))
"""
    for name in ("sbatch", "squeue", "python"):
        (bin_dir / name).write_text(recorder)
        (bin_dir / name).chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(slurm, "vorn_command", lambda: [str(bin_dir / "python"), "-m", "vorn"])

    def calls(prog):
        if not log.exists():
            return []
        rows = [json.loads(line) for line in log.read_text().splitlines()]
        return [r["argv"] for r in rows if r["prog"] == prog]

    return types.SimpleNamespace(calls=calls)


def test_a_percent_in_out_reaches_the_log_names_as_it_is(workdir, fake_sbatch, capsys):
    out = os.path.join(workdir, "o%x#1")
    assert run(["slurm", "in.nii", "--out", out, "--chunks", "2"], capsys)[0] == 0
    text = open(os.path.join(out, "slurm", "perm.sbatch")).read()
    line = next(x for x in text.splitlines() if x.startswith("#SBATCH --output="))
    # sbatch reads %% as %, and fills in %A and %a.
    assert sbatch_words(line) == [f"--output={out.replace('%', '%%')}/slurm/logs/perm-%A_%a.out"]


@pytest.mark.parametrize("words", [
    # abbreviations of vorn perm's options and of vorn slurm's, values joined by "="
    ["a.nii", "--n-p", "40", "--tai=-1", "--part", "short", "--se", "7", "--out", "o"],
    # an attached short value, a negative one, a flag, a later option winning
    ["--seed", "3", "-E0.5", "-H", "-2", "--logp", "a.nii", "b.nii", "--seed", "4", "--out", "o"],
    # inputs named like options after "--", vorn slurm's options among vorn perm's
    ["--out", "o", "--cpus-per-task", "2", "--threads", "9", "--sbatch-option=--qos=x",
     "--no-progress", "--", "--chunks", "-a.nii", "--"],
])
def test_the_tasks_get_the_words_of_the_command_line(workdir, fake_sbatch, capsys, monkeypatch,
                                                     words):
    """Each task reads as vorn perm what the user gave (--out made absolute,
    --threads and --chunk the task's), however the words were written."""
    monkeypatch.chdir(workdir)
    assert run(["slurm", "--chunks", "4", *words], capsys)[0] == 0
    env = dict(os.environ, SLURM_ARRAY_TASK_ID="2", SLURM_CPUS_PER_TASK="3")
    proc = subprocess.run(["bash", os.path.join(workdir, "o", "slurm", "perm.sbatch")], env=env,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    task = fake_sbatch.calls("python")[0]
    assert task[:3] == ["-m", "vorn", "perm"]
    parser = cli.build_parser()
    got = vars(parser.parse_args(task[2:]))
    want = vars(parser.parse_args(["slurm", "--chunks", "4", *words]))
    slurm_only = {"chunks", "submit", "resubmit_missing", "partition", "time", "cpus_per_task",
                  "mem", "account", "max_running", "sbatch_option", "task_sleep", "retries", "func",
                  "command"}
    want = {k: v for k, v in want.items() if k not in slurm_only}
    assert {k: v for k, v in got.items() if k not in ("func", "command")} == dict(
        want, out=os.path.join(workdir, "o"), threads=3, chunk=(2, 4))


def test_a_backslash_in_out_is_refused_for_the_log_names(workdir, fake_sbatch, capsys):
    # sbatch turns off its log name patterns for a path with a backslash:
    # every task would write one log, and the job fails to start.
    status, _, err = run(["slurm", "in.nii", "--out", os.path.join(workdir, "a\\b"), "--chunks",
                          "2"], capsys)
    assert status == 1 and "backslash" in err


# ---------------------------------------------------------------- resubmission


@pytest.mark.parametrize("change, differs", [
    (["--seed", "6"], "--seed: 5 there, 6 now"),
    (["--n-perm", "61"], "--n-perm: 60 there, 61 now"),
    (["--contrasts", "C1.txt"], "contrasts"),
    (["--tail", "1"], "--tail: 0 there, 1 now"),
    (["--logp"], "--logp: False there, True now"),
    (["-E", "0.6"], "-E: 0.5 there, 0.6 now"),
    (["--design", "X.txt", "--contrasts", "C1.txt", "--scheme", "perm"], "study digest"),
    (["--ftests", "F.txt"], "--ftests: [] there, [[1.0, 1.0]] now"),
    ([], None),
])
def test_resubmit_missing_compares_chunks_with_the_current_study(
        small_study, fake_sbatch, capsys, change, differs):
    # Before: "4 of 4 chunks done ... nothing to resubmit" whatever changed.
    d = small_study[0]
    base = perm_args(d, "--design", os.path.join(d, "X.txt"), "--contrasts",
                     os.path.join(d, "C2.txt"))
    out = os.path.join(d, "study")
    for i in (1, 2, 3):
        assert run(base + ["--out", out, "--chunk", f"{i}/3"], capsys)[0] == 0
    # A later option wins, as argparse reads them.
    again = base + [os.path.join(d, w) if w.endswith(".txt") else w for w in change]
    status, stdout, err = run(["slurm"] + again[1:] + ["--out", out, "--chunks", "3",
                                                       "--resubmit-missing"], capsys)
    assert status == 0, err
    if differs is None:
        assert "3 of 3 chunks done" in stdout and "nothing to resubmit" in stdout
        return
    assert "0 of 3 chunks done" in stdout
    for i in (1, 2, 3):
        assert f"of another study: chunk {i} (belongs to another study" in stdout
    assert differs in stdout
    retry = open(os.path.join(out, "slurm", "perm-retry-1.sbatch")).read()
    assert '#SBATCH --array="1-3"' in retry


def test_chunks_of_another_split_are_refused_before_submitting(small_study, fake_sbatch, capsys):
    # Before: submitted; the merge then refused the folder's two splits.
    d = small_study[0]
    out = os.path.join(d, "study")
    for i in (1, 2):
        assert run(perm_args(d, "--out", out, "--chunk", f"{i}/2"), capsys)[0] == 0
    for again in ([], ["--resubmit-missing"]):
        status, _, err = run(["slurm"] + perm_args(d, "--out", out)[1:] + [
            "--chunks", "3", "--submit", *again], capsys)
        assert status == 1 and "holds chunk files of 2 chunks" in err
    assert fake_sbatch.calls("sbatch") == []


# ---------------------------------------------------------------- adjacency


def corrupt(fmt, how):
    a = sp.csr_matrix(np.ones((6, 6)) - np.eye(6)).asformat(fmt)
    if how == "index out of range":
        (a.indices if fmt in ("csr", "csc", "bsr") else a.col)[0] = 77
    elif how == "negative index":
        (a.indices if fmt in ("csr", "csc", "bsr") else a.row)[-1] = -2
    elif how == "pointer beyond":
        a.indptr[-1] = 10**6
    elif how == "pointers decrease":
        a.indptr[2] = 0
    elif how == "pointers too short":
        a.indptr = a.indptr[:-2]
    elif how == "indices float":
        a.indices = a.indices.astype(np.float64)
    elif how == "data short":
        a.data = a.data[:3]
    return a


CORRUPTIONS = [(f, h) for f in ("csr", "csc", "bsr") for h in (
    "index out of range", "negative index", "pointer beyond", "pointers decrease",
    "pointers too short", "indices float", "data short")] + [
    ("coo", "index out of range"), ("coo", "negative index"), ("coo", "data short")]


@pytest.mark.parametrize("fmt, how", CORRUPTIONS)
def test_a_corrupt_adjacency_is_refused_everywhere_it_enters(fmt, how):
    # Before: a segfault, a ValueError then a segfault at exit, or a result.
    v = np.arange(6, dtype=np.float32)
    calls = [lambda a: vorn.tfce(v, 1, 1, adjacency=a),
             lambda a: vorn.tfce_stack(np.r_[[v], [v]], 1, 1, a),
             lambda a: vorn.permtest((np.ones((6, 5), np.float32) + np.arange(5)).T, None, None, a,
                                     n_perm=8)]
    for call in calls:
        with pytest.raises(ValueError, match="adjacency matrix is malformed"):
            call(corrupt(fmt, how))


def test_a_lil_adjacency_with_a_bad_column_is_refused():
    a = sp.lil_matrix(np.ones((6, 6)))
    a.rows[0][0] = 77
    with pytest.raises(ValueError):
        vorn.tfce(np.arange(6, dtype=np.float32), 1, 1, adjacency=a)


@pytest.mark.parametrize("fmt", ["csr", "csc", "coo", "bsr", "lil", "dok", "dia"])
def test_every_sparse_format_gives_the_same_graph(fmt):
    rng = np.random.default_rng(1)
    a = sp.random(30, 30, density=0.15, random_state=2)
    a = ((a + a.T) != 0).astype(np.float64)
    v = rng.standard_normal(30).astype(np.float32)
    want = vorn.tfce(v, 1, 2, adjacency=sp.csr_matrix(a))
    assert np.array_equal(vorn.tfce(v, 1, 2, adjacency=a.asformat(fmt)), want)
    Y = rng.standard_normal((30, 6)).astype(np.float32)
    r = vorn.permtest(Y.T, None, None, a.asformat(fmt), n_perm=16, seed=3)
    assert np.array_equal(r.tfce, vorn.permtest(Y.T, None, None, sp.csc_matrix(a), n_perm=16,
                                                seed=3).tfce)


# ---------------------------------------------------------------- chunk files


@pytest.fixture
def one_chunk(workdir):
    """A small chunk file, written as vorn perm --chunk writes one."""
    rng = np.random.default_rng(0)
    Y = rng.standard_normal((8, 6)).astype(np.float32)
    res = vorn.permtest(Y.T, None, None, (2, 2, 2), n_perm=20, perms=(1, 10), seed=1)
    meta = {"i": 1, "K": 2, "n_perm": 20, "first": 1, "last": 10, "exhaustive": False,
            "scheme": "flip", "seed": 1, "E": 0.5, "H": 2.0, "tail": 0, "logp": False,
            "study_digest": res.digest, "V": 8, "n_contrasts": 1, "contrasts": [[1.0]],
            "template": {"format": "gifti", "ext": ".func.gii", "n_vertices": 8, "meta": {}},
            "n_ftests": 0, "ftests": [], "ftest_ranks": [], "n_vg": 1, "correct_contrasts": False,
            "cluster_inference": False,
            "version": vorn.__version__, "accel": "none", "save_rearrangements": False, "N": 6}
    arrays = {name: getattr(res, name) for name in chunks.ARRAYS}
    arrays["mask"] = res.mask.astype(np.uint8)
    path = chunks.chunk_path(workdir, 1, 2)
    chunks.write_chunk(path, meta, arrays)
    return path, meta, arrays


def test_every_single_bit_flip_is_a_named_refusal_or_harmless(one_chunk):
    # Before: some flips raised RuntimeError ("File is encrypted") or
    # NotImplementedError (compression method) out of the zip reader.
    path, _, arrays = one_chunk
    raw = open(path, "rb").read()
    outcomes = {"refused": 0, "same": 0}
    # One bit of every byte, each bit position in turn.
    for at in range(len(raw)):
        flipped = bytearray(raw)
        flipped[at] ^= 1 << (at % 8)
        with open(path, "wb") as f:
            f.write(flipped)
        try:
            _, got = chunks.read_chunk(path)
        except chunks.ChunkError:
            outcomes["refused"] += 1
            continue
        # A flip the archive does not use (a time stamp, say) changes nothing.
        for name, a in arrays.items():
            assert np.array_equal(got[name], a), (at, name)
        outcomes["same"] += 1
    assert outcomes["refused"] > len(raw) // 2


def zip_variant(path, kind):
    """Writes path again with one property of its archive changed."""
    raw = bytearray(open(path, "rb").read())
    cd = raw.rfind(b"PK\x05\x06")
    start = int.from_bytes(raw[cd + 16:cd + 20], "little")
    if kind == "encrypted":
        raw[start + 8] |= 1            # central directory flag bit 0 of the first member
    elif kind == "compression method":
        raw[start + 10] = 99
    elif kind == "flag bits":
        raw[start + 8] |= 0x20         # compressed patched data
    elif kind == "huge member":
        raw[start + 24:start + 28] = (2**31).to_bytes(4, "little")
    elif kind == "many members":
        raw[cd + 10:cd + 12] = (60000).to_bytes(2, "little")
    open(path, "wb").write(bytes(raw))


def repack(path, members):
    """The chunk's archive with its members changed: {name: bytes or None}."""
    with zipfile.ZipFile(path) as z:
        have = {n: z.read(n) for n in z.namelist()}
    have.update(members)
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in have.items():
            if data is not None:
                z.writestr(n, data)


def npy(a):
    import io
    buf = io.BytesIO()
    np.save(buf, a, allow_pickle=True)
    return buf.getvalue()


def forged(path, meta, **changes):
    """A record edited and its run digest made again (a forgery the digest
    cannot catch; the checks of its fields must)."""
    m = dict(meta, format=chunks.FORMAT)
    for k, v in changes.items():
        if v is KeyError:
            m.pop(k)
        else:
            m[k] = v
    m["run_digest"] = chunks.run_digest(m)
    repack(path, {"meta.npy": npy(np.frombuffer(json.dumps(m).encode(), np.uint8))})


DAMAGED = [
    ("encrypted", lambda p, m, a: zip_variant(p, "encrypted"), "unreadable"),
    ("compression method", lambda p, m, a: zip_variant(p, "compression method"), "unreadable"),
    ("flag bits", lambda p, m, a: zip_variant(p, "flag bits"), "unreadable"),
    ("member larger than declared", lambda p, m, a: zip_variant(p, "huge member"), ""),
    ("directory of 60000 members", lambda p, m, a: zip_variant(p, "many members"),
     "directory is too large"),
    ("empty file", lambda p, m, a: open(p, "wb").close(), "unreadable"),
    ("not a zip", lambda p, m, a: open(p, "wb").write(b"hello" * 100), "unreadable"),
    ("extra member", lambda p, m, a: repack(p, {"extra.npy": npy(np.zeros(3))}),
     "holds other members"),
    ("missing member", lambda p, m, a: repack(p, {"t.npy": None}), "holds other members"),
    ("object array", lambda p, m, a: repack(p, {"t.npy": npy(np.array([{}], dtype=object))}),
     "unreadable"),
    ("t of float64", lambda p, m, a: repack(p, {"t.npy": npy(a["t"].astype(np.float64))}),
     "holds float64, not float32"),
    ("t of the wrong shape",
     lambda p, m, a: repack(p, {"t.npy": npy(np.zeros((7, 1), np.float32))}), "has the shape"),
    ("a zip bomb of a mask",
     lambda p, m, a: repack(p, {"mask.npy": npy(np.zeros(10**7, np.uint8))}),
     "larger than its settings imply"),
    ("record not JSON",
     lambda p, m, a: repack(p, {"meta.npy": npy(np.frombuffer(b"{x", np.uint8))}), "unreadable"),
    ("record edited", lambda p, m, a: repack(p, {"meta.npy": npy(np.frombuffer(json.dumps(
        dict(m, format=chunks.FORMAT, run_digest="0" * 32, seed=2)).encode(), np.uint8))}),
     "does not match its digest"),
    ("chunk of an older version", lambda p, m, a: forged(p, m, format="vorn-chunk-2"),
     "a chunk of another vorn version (its format is 'vorn-chunk-2'"),
    ("record of another kind", lambda p, m, a: forged(p, m, format="zip"),
     "not a vorn chunk file"),
    ("V a string", lambda p, m, a: forged(p, m, V="8"), "V is not a whole number"),
    ("V huge", lambda p, m, a: forged(p, m, V=2**40), "V is not a whole number"),
    ("K missing", lambda p, m, a: forged(p, m, K=KeyError), "K is not a whole number"),
    ("range beyond n_perm", lambda p, m, a: forged(p, m, last=99), "last is not a whole number"),
    ("scheme unknown", lambda p, m, a: forged(p, m, scheme="swap"), "scheme"),
    ("E not finite", lambda p, m, a: forged(p, m, E=float("inf")), "E is not a finite number"),
    ("digest not hex", lambda p, m, a: forged(p, m, study_digest="zz"), "study digest"),
    ("extension leaving the folder", lambda p, m, a: forged(
        p, m, template=dict(m["template"], ext="/../../escape.gii")), "file extension"),
    ("vertex count not V", lambda p, m, a: forged(p, m, template=dict(m["template"], n_vertices=9)),
     "vertex count"),
    ("contrasts not a matrix", lambda p, m, a: forged(p, m, contrasts="1"), "contrasts"),
    ("NIfTI header not one", lambda p, m, a: forged(p, m, template=dict(
        format="nifti", ext=".nii", shape=[2, 2, 2], affine=np.eye(4).tolist(),
        **{"class": "Nifti1Image"}, header="aGVsbG8=")), "no NIfTI header"),
    ("affine not finite", lambda p, m, a: forged(p, m, template=dict(
        format="nifti", ext=".nii", shape=[2, 2, 2], affine=[[float("nan")] * 4] * 4,
        **{"class": "Nifti1Image"}, header="")), "affine"),
]


@pytest.mark.parametrize("kind, spoil, reason", DAMAGED, ids=[d[0] for d in DAMAGED])
def test_a_damaged_chunk_is_a_named_refusal(one_chunk, kind, spoil, reason):
    path, meta, arrays = one_chunk
    spoil(path, meta, arrays)
    with pytest.raises(chunks.ChunkError) as e:
        chunks.read_chunk(path)
    assert reason in str(e.value)


def not_regular(kind, path):
    os.remove(path)
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "symlink to /dev/zero":
        os.symlink("/dev/zero", path)
    elif kind == "folder":
        os.mkdir(path)
    elif kind == "sparse file of 1 TB":
        with open(path, "wb") as f:
            f.truncate(2**40)
    elif kind == "dangling symlink":
        os.symlink(path + ".nowhere", path)


@pytest.mark.parametrize("kind", ["fifo", "symlink to /dev/zero", "folder", "sparse file of 1 TB",
                                  "dangling symlink"])
def test_merge_refuses_a_chunk_name_that_is_no_chunk_at_once(one_chunk, kind):
    # Before: a FIFO hung vorn merge; /dev/zero was read until memory ran out.
    path, _, _ = one_chunk
    out = os.path.dirname(os.path.dirname(path))
    not_regular(kind, path)
    proc = subprocess.run([sys.executable, "-m", "vorn", "merge", out], capture_output=True,
                          text=True, timeout=60, env=dict(os.environ, PYTHONPATH=PYDIR))
    assert proc.returncode == 3, proc.stderr
    if kind == "dangling symlink":
        assert "2 of 2 chunks missing: chunk 1, chunk 2" in proc.stderr
    else:
        assert "chunk 1 of 2 is bad (chunk-0001-of-0002.vornchunk)" in proc.stderr
    assert "Traceback" not in proc.stderr


def test_merge_names_a_chunk_the_zip_reader_chokes_on(one_chunk, capsys):
    path, _, _ = one_chunk
    zip_variant(path, "encrypted")
    status, _, err = run(["merge", os.path.dirname(os.path.dirname(path))], capsys)
    assert status == 3 and "chunk 1 of 2 is bad (chunk-0001-of-0002.vornchunk): unreadable" in err


@pytest.mark.parametrize("which", ["inputs", "--mask", "--design"])
@pytest.mark.parametrize("kind", ["fifo", "symlink to /dev/zero"])
def test_an_input_that_is_no_regular_file_is_refused_at_once(small_study, which, kind):
    # A FIFO would hang the reader, /dev/zero be read until memory runs out.
    d = small_study[0]
    bad = os.path.join(d, "bad.nii" if which != "--design" else "bad.txt")
    if kind == "fifo":
        os.mkfifo(bad)
    else:
        os.symlink("/dev/zero", bad)
    argv = perm_args(d, "--out", os.path.join(d, "out"))
    if which == "inputs":
        argv[1] = bad
    elif which == "--mask":
        argv[3] = bad
    else:
        argv += ["--design", bad]
    proc = subprocess.run([sys.executable, "-m", "vorn"] + argv, capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=PYDIR))
    assert proc.returncode == 2 and f"{bad}: not a regular file" in proc.stderr


def test_slurm_refuses_an_out_that_is_a_file(workdir, fake_sbatch, capsys):
    open(os.path.join(workdir, "o"), "w").close()
    status, _, err = run(["slurm", "in.nii", "--out", os.path.join(workdir, "o"), "--chunks",
                          "2"], capsys)
    assert status == 1 and f"{os.path.join(workdir, 'o')}: exists and is not a folder" in err


def test_chunks_are_found_under_a_folder_named_like_a_pattern(workdir, capsys):
    d = os.path.join(workdir, "res[1]*")
    rng = np.random.default_rng(2)
    img = nib.Nifti1Image(rng.standard_normal((3, 3, 2, 6)).astype(np.float32), AFFINE)
    nib.save(img, os.path.join(workdir, "m.nii"))
    for i in (1, 2):
        assert run(["perm", os.path.join(workdir, "m.nii"), "--n-perm", "20", "--out", d,
                    "--chunk", f"{i}/2"], capsys)[0] == 0
    status, _, err = run(["merge", d], capsys)
    assert status == 0, err


# ---------------------------------------------------------------- Ctrl-C


INTERRUPTED = """
import os, signal, sys, threading, time
import numpy as np
import vorn
Y = np.random.default_rng(0).standard_normal((30 ** 3, 16)).astype(np.float32)
progress = {progress}
threading.Timer(1.0, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
t0 = time.monotonic()
try:
    vorn.permtest(Y.T, None, None, (30, 30, 30), n_perm=10 ** 6, progress=progress, n_threads=2)
    print("returned")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - t0)
"""


@pytest.mark.parametrize("progress", ["False", "True", "lambda d, t, e: None"])
def test_ctrl_c_stops_a_study_at_once(progress):
    # Before: raised only when the study ended; with progress=True printed as
    # "Exception ignored" and lost, the call returning normally.
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED.format(progress=progress)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=PYDIR))
    assert proc.stdout.startswith("interrupted"), proc.stdout + proc.stderr
    # A million rearrangements would take many minutes; the interrupt came at 1 s.
    assert float(proc.stdout.split()[1]) < 30
    assert "Exception ignored" not in proc.stderr


def test_an_error_in_the_progress_callable_stops_the_study_and_propagates():
    Y = np.random.default_rng(0).standard_normal((20 ** 3, 40)).astype(np.float32)
    seen = []

    def progress(done, total, elapsed):
        seen.append(done)
        raise ZeroDivisionError("from the callable")

    with pytest.raises(ZeroDivisionError, match="from the callable"):
        vorn.permtest(Y.T, None, None, (20, 20, 20), n_perm=10 ** 6, progress=progress)
    assert len(seen) == 1


def test_interrupted_studies_leak_nothing():
    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    Y = np.random.default_rng(0).standard_normal((40 ** 3, 10)).astype(np.float32)

    def interrupted():
        # SIGINT while the study runs, from another thread, as Ctrl-C comes.
        timer = threading.Timer(0.1, os.kill, (os.getpid(), signal.SIGINT))
        with pytest.raises(KeyboardInterrupt):
            timer.start()
            vorn.permtest(Y.T, None, None, (40, 40, 40), n_perm=10 ** 6)
        timer.join()

    for _ in range(3):
        interrupted()
    before = rss()
    for _ in range(20):
        interrupted()
    # Each call's outputs alone are 40^3 * 4 maps * 8 bytes: 20 of them leaked
    # would be some 40 MB.
    assert rss() - before < 8 << 20


# ---------------------------------------------------------------- outputs


def test_a_full_disk_leaves_the_earlier_run_whole(small_study, capsys, monkeypatch):
    # Before: "No space left on device" naming no file, vorn_t_c1 of the new
    # run beside the earlier run's other maps.
    d = small_study[0]
    out = os.path.join(d, "out")
    assert run(perm_args(d, "--out", out), capsys)[0] == 0
    before = {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
    real_fsync, calls = os.fsync, []

    def full(fd):
        calls.append(fd)
        if len(calls) == 3:
            raise OSError(errno.ENOSPC, "No space left on device")
        return real_fsync(fd)

    monkeypatch.setattr(os, "fsync", full)
    status, _, err = run(perm_args(d, "--seed", "6", "--out", out), capsys)
    monkeypatch.setattr(os, "fsync", real_fsync)
    assert status == 1
    assert re.search(r"vorn perm: .*out/vorn_tfce_p_fwe_c1\.nii\.gz: No space left on device", err)
    assert {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)} == before


def test_a_folder_of_an_output_name_fails_the_run_before_any_file_changes(small_study, capsys):
    d = small_study[0]
    out = os.path.join(d, "out")
    assert run(perm_args(d, "--out", out), capsys)[0] == 0
    before = {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)}
    os.remove(os.path.join(out, "vorn_t_p_fwe_c1.nii.gz"))
    os.mkdir(os.path.join(out, "vorn_t_p_fwe_c1.nii.gz"))
    del before["vorn_t_p_fwe_c1.nii.gz"]
    status, _, err = run(perm_args(d, "--seed", "6", "--out", out), capsys)
    assert status == 1 and "vorn_t_p_fwe_c1.nii.gz: exists and is not a file" in err
    assert {n: open(os.path.join(out, n), "rb").read() for n in os.listdir(out)
            if n != "vorn_t_p_fwe_c1.nii.gz"} == before


def test_outputs_never_replace_or_remove_an_input(small_study, capsys):
    d, data, _ = small_study
    out = os.path.join(d, "out")
    assert run(perm_args(d, "--out", out), capsys)[0] == 0
    # An earlier run's maps taken as the inputs of a study written there: with
    # --logp they are not written again, and stay.
    maps = [os.path.join(out, n)
            for n in ("vorn_tfce_p_fwe_c1.nii.gz", "vorn_tfce_p_unc_c1.nii.gz")]
    kept = {m: open(m, "rb").read() for m in maps}
    status, _, err = run(["perm", *maps, "--n-perm", "10", "--out", out], capsys)
    assert status == 2 and f"{maps[0]}: an input, which the outputs would replace" in err
    status, _, err = run(["perm", *maps, "--n-perm", "10", "--logp", "--out", out], capsys)
    assert status == 0, err
    assert {m: open(m, "rb").read() for m in maps} == kept


def test_a_run_replaces_every_map_of_an_earlier_one(small_study, capsys):
    d = small_study[0]
    out = os.path.join(d, "out")
    two = ["--design", os.path.join(d, "X.txt"), "--contrasts", os.path.join(d, "C2.txt")]
    assert run(perm_args(d, *two, "--out", out), capsys)[0] == 0
    assert run(perm_args(d, "--logp", "--out", out), capsys)[0] == 0
    names = sorted(os.listdir(out))
    record = json.load(open(os.path.join(out, cli.PROVENANCE)))
    assert names == sorted(record["files"] + [cli.PROVENANCE])
    assert all("_c2" not in n and "_p_" not in n for n in names)
    assert record["command"][:2] == ["vorn", "perm"] and "--logp" in record["command"]
    assert record["vorn_version"] == vorn.__version__
    assert re.fullmatch("[0-9a-f]{32}", record["digest"])
    assert record["settings"]["seed"] == 5 and record["settings"]["logp"] is True
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", record["utc"])


@pytest.mark.parametrize("where", ["out", "out/chunks"])
def test_an_out_that_is_a_file_fails_before_any_computation(small_study, capsys, monkeypatch,
                                                            where):
    d = small_study[0]
    os.makedirs(os.path.join(d, "out"), exist_ok=True)
    open(os.path.join(d, where), "w").close() if where != "out" else None
    if where == "out":
        os.rmdir(os.path.join(d, "out"))
        open(os.path.join(d, "out"), "w").close()
    monkeypatch.setattr(cli, "run_planned", lambda *a, **k: pytest.fail("computed"))
    monkeypatch.setattr(cli, "_plan_study", lambda *a, **k: pytest.fail("computed"))
    chunk = ["--chunk", "1/2"] if where.endswith("chunks") else []
    status, _, err = run(perm_args(d, "--out", os.path.join(d, "out"), *chunk), capsys)
    assert status == 2
    assert f"{os.path.join(d, where)}: exists and is not a folder" in err


def test_logp_maps_hold_no_negative_zero(small_study, capsys):
    d = small_study[0]
    out = os.path.join(d, "out")
    assert run(perm_args(d, "--logp", "--out", out), capsys)[0] == 0
    for name in ("vorn_tfce_logp_fwe_c1.nii.gz", "vorn_t_logp_fwe_c1.nii.gz"):
        v = np.asarray(nib.load(os.path.join(out, name)).dataobj)
        assert not np.any(np.signbit(v)), name


def test_temporary_names_are_unique_across_hosts(workdir):
    a, b = files.temp_path(os.path.join(workdir, "x")), files.temp_path(os.path.join(workdir,
                                                                                     "x"))
    assert a != b
    import socket
    host = re.sub(r"[^A-Za-z0-9.-]", "_", socket.gethostname())[:40]
    assert f".{host}.{os.getpid()}." in os.path.basename(a)


# ---------------------------------------------------------------- threads


def test_default_worker_counts_follow_the_affinity():
    # Before: vorn.permtest started as many workers as the machine has
    # processors, whatever the process's affinity.
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs three processors")
    code = """
import os, threading, time
import numpy as np
os.sched_setaffinity(0, {0, 1})
import vorn
from vorn import _vorn
peak = [0]
done = threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], len(os.listdir("/proc/self/task")))
        time.sleep(0.002)
w = threading.Thread(target=watch)
w.start()
Y = np.random.default_rng(0).standard_normal((25 ** 3, 12)).astype(np.float32)
vorn.permtest(Y.T, None, None, (25, 25, 25), n_perm=400)
done.set()
w.join()
print(_vorn.processors(), vorn._api.default_threads(), peak[0])
"""
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=PYDIR))
    assert proc.returncode == 0, proc.stderr
    processors, default, peak = map(int, proc.stdout.split())
    assert processors == 2 and default == 2
    # The main thread, the watcher, one more worker and the digest's thread.
    assert peak <= 4


def write_cgroup(root, v2_max=None, v2_parent=None, v1=None, escaped=False):
    """A fake /proc/self/cgroup and mountinfo, with the cgroup folders."""
    mount = os.path.join(root, "sys fs" if escaped else "sysfs")
    lines, cg = [], []
    if v2_max is not None or v2_parent is not None:
        leaf = os.path.join(mount, "unified", "job_7", "step_0")
        os.makedirs(leaf)
        if v2_max is not None:
            open(os.path.join(leaf, "cpu.max"), "w").write(v2_max + "\n")
        if v2_parent is not None:
            open(os.path.join(mount, "unified", "job_7", "cpu.max"), "w").write(v2_parent + "\n")
        point = os.path.join(mount, "unified").replace(" ", "\\040")
        lines.append(f"46 36 0:42 / {point} rw,relatime - cgroup2 cgroup2 rw")
        cg.append("0::/job_7/step_0")
    if v1 is not None:
        leaf = os.path.join(mount, "cpu,cpuacct", "slurm", "uid_0")
        os.makedirs(leaf)
        open(os.path.join(leaf, "cpu.cfs_quota_us"), "w").write(f"{v1[0]}\n")
        open(os.path.join(leaf, "cpu.cfs_period_us"), "w").write(f"{v1[1]}\n")
        point = os.path.join(mount, "cpu,cpuacct").replace(" ", "\\040")
        lines.append(f"37 36 0:33 / {point} rw,relatime shared:9 - cgroup cgroup rw,cpu,cpuacct")
        cg.append("4:cpu,cpuacct:/slurm/uid_0")
    lines.append("40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory")
    cg.append("5:memory:/slurm/uid_0")
    open(os.path.join(root, "mountinfo"), "w").write("\n".join(lines) + "\n")
    open(os.path.join(root, "cgroup"), "w").write("\n".join(cg) + "\n")
    return os.path.join(root, "cgroup"), os.path.join(root, "mountinfo")


@pytest.mark.parametrize("setup, cpus", [
    (dict(v2_max="max 100000"), 0),
    (dict(v2_max="200000 100000"), 2),
    (dict(v2_max="250000 100000"), 3),               # rounded up
    (dict(v2_max="max 100000", v2_parent="400000 100000"), 4),  # a limit above the cgroup
    (dict(v2_max="800000 100000", v2_parent="300000 100000"), 3),
    (dict(v1=(-1, 100000)), 0),
    (dict(v1=(150000, 100000)), 2),
    (dict(v1=(50000, 100000)), 1),
    (dict(v2_max="600000 100000", escaped=True), 6),  # a blank in the mount point
])
def test_cgroup_cpu_quotas(tmp_path, setup, cpus):
    assert _vorn.cgroup_cpu_limit(*write_cgroup(str(tmp_path), **setup)) == cpus


def test_cgroup_files_that_are_missing_mean_no_quota(tmp_path):
    assert _vorn.cgroup_cpu_limit(str(tmp_path / "none"), str(tmp_path / "none")) == 0


@pytest.mark.parametrize("n, workers", [(2**70, 256), (-2**70, 1), (np.int64(3), 3), (2.9, 2),
                                        (float("inf"), 1), (float("nan"), 1)])
def test_thread_counts_of_any_size(n, workers):
    # Before: 2**70 raised numpy's "ufunc 'isfinite' not supported".
    assert vorn._api._threads(n) == workers
    T = np.ones((3, 8), np.float32)
    assert np.array_equal(vorn.tfce_stack(T, 1, 1, (2, 2, 2), n_threads=n),
                          vorn.tfce_stack(T, 1, 1, (2, 2, 2), n_threads=1))


# ---------------------------------------------------------------- small ones


def test_big_endian_arrays_are_taken_by_permtest_as_by_tfce():
    # Before: permtest refused '>f4' with its type message; tfce converted it.
    rng = np.random.default_rng(4)
    Y = rng.standard_normal((8, 6)).astype(np.float32)
    X = np.c_[np.ones(6), rng.standard_normal(6)]
    want = vorn.permtest(Y.T, X, [0, 1], (2, 2, 2), n_perm=20, seed=2)
    got = vorn.permtest(Y.astype(">f4").T, X.astype(">f8"), np.array([[0, 1]], ">f8"), (2, 2, 2),
                        n_perm=20, seed=2)
    assert np.array_equal(got.t, want.t) and np.array_equal(got.p_fwe, want.p_fwe)
    assert got.digest == want.digest
    assert np.array_equal(vorn.tfce(Y[:, 0].reshape(2, 2, 2).astype(">f4"), 0.5, 2),
                          vorn.tfce(Y[:, 0].reshape(2, 2, 2), 0.5, 2))


def test_a_nan_inside_an_explicit_mask_is_left_out_and_counted(small_study, capsys):
    # Before: the element became t = 0, p = 1 and stayed in the mask's count.
    rng = np.random.default_rng(5)
    Y = rng.standard_normal((8, 6)).astype(np.float32)
    Y[3, 2] = np.nan
    with pytest.warns(RuntimeWarning, match="1 element of the mask has values that are not "
                                            "finite"):
        r = vorn.permtest(Y.T, None, None, (2, 2, 2), n_perm=20, mask=np.ones(8, bool))
    assert r.mask.sum() == 7 and not r.mask[3]
    d, data, mask = small_study
    data = data.copy()
    data[2, 2, 2, 4] = np.nan
    nib.save(nib.Nifti1Image(data, AFFINE), os.path.join(d, "maps.nii.gz"))
    status, stdout, err = run(perm_args(d, "--out", os.path.join(d, "out")), capsys)
    assert status == 0
    assert "mask.nii.gz: 1 element of the mask has values that are not finite" in err
    assert f"{int(mask.sum()) - 1} of {mask.size} elements in the mask" in stdout


def test_make_octave_builds_the_study_modules():
    # Before: only vornmap, vornstack and vornfit, though scripts/demo needs
    # vornperm and vornperm_merge.
    proc = subprocess.run(["make", "-n", "octave", f"BUILD={os.path.dirname(PYDIR)}"], cwd=ROOT,
                          capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    for target in ("vornperm_octave", "vornperm_merge_octave", "vornmap_octave"):
        assert re.search(rf"--target .*\b{target}\b", proc.stdout, re.S), proc.stdout


def test_ctrl_c_ends_the_command_line_with_130_and_no_temporary_file(workdir):
    data = np.random.default_rng(7).standard_normal((20, 20, 20, 40)).astype(np.float32)
    nib.save(nib.Nifti1Image(data, AFFINE), os.path.join(workdir, "big.nii"))
    out = os.path.join(workdir, "out")
    proc = subprocess.Popen([sys.executable, "-m", "vorn", "perm", os.path.join(workdir, "big.nii"),
                             "--n-perm", "1000000", "--out", out],
                            env=dict(os.environ, PYTHONPATH=PYDIR),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(2.0)
    proc.send_signal(signal.SIGINT)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 130 and "interrupted" in err
    assert not os.path.exists(out) or os.listdir(out) == []
