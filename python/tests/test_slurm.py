"""vorn slurm's scripts and submissions, without a cluster.

The scripts are run by bash with a stand-in for the interpreter that records
the arguments it gets, and sbatch and squeue are stand-ins on PATH that record
theirs. The real cluster runs in scripts/slurm-check.
"""

import json
import os
import shlex
import socket
import subprocess
import sys
import types

import pytest

from vorn import chunks as chunkfile  # the name chunks is a fixture's here
from vorn import cli, slurm  # the build's package, which conftest puts first on the path

from conftest import recorder_script


def parser():
    """The command line's own parser, vorn slurm taking vorn perm's arguments."""
    return cli.build_parser()


def perm_args(argv):
    """argv as vorn perm reads it."""
    return vars(cli.build_parser().parse_args(["perm", *argv]))


@pytest.fixture
def study(tmp_path, monkeypatch):
    """A folder to run in, a recording interpreter, and stand-ins for sbatch and squeue."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    log = tmp_path / "calls.jsonl"
    recorder = recorder_script(log)
    py = bin_dir / "python"
    py.write_text(recorder)
    sbatch = bin_dir / "sbatch"
    sbatch.write_text(recorder + """
if os.environ.get("FAKE_SBATCH_REPLY") == "fail":
    sys.stderr.write("sbatch: error: Batch job submission failed: "
                     "Invalid partition name specified\\n")
    sys.exit(1)
with open(LOG) as f:
    n = sum(1 for line in f if '"prog": "sbatch"' in line)
print(f"{100 + n};vorn" if n % 2 else str(100 + n))
""".replace("LOG", repr(str(log))))
    squeue = bin_dir / "squeue"
    squeue.write_text(recorder + 'print(os.environ.get("FAKE_SQUEUE", ""), end="")\n')
    for f in (py, sbatch, squeue):
        f.chmod(0o755)
    monkeypatch.setenv("PATH", f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    monkeypatch.setattr(slurm, "vorn_command", lambda: [str(py), "-m", "vorn"])
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)

    def calls(prog=None):
        if not log.exists():
            return []
        rows = [json.loads(line) for line in log.read_text().splitlines()]
        return [r["argv"] for r in rows if prog is None or r["prog"] == prog]

    def vorn(*argv):
        args = parser().parse_args(["slurm", *argv])
        args.words = list(argv)  # as vorn.cli.main keeps them
        return args.func(args)

    return types.SimpleNamespace(dir=work, calls=calls, vorn=vorn, log=log)


def run_script(path, env):
    full = dict(os.environ, **env)
    r = subprocess.run(["bash", str(path)], env=full, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


HOSTILE = ["a b.nii", "$(touch pwned).nii", "x;y'z\".nii", "-dash.nii", "tab\there.nii"]


def test_each_task_runs_its_chunk_with_the_arguments_unchanged(study, capsys):
    out = study.dir / "out $(touch pwned)"
    perm = ["--mask", "m;rm -rf x.nii", "--n-perm", "1000", "--tail", "-1", "-E", "0.5",
            "--logp", "--seed", "7", "--out", str(out)]
    sched = ["--chunks", "4", "--cpus-per-task", "6", "--partition", "short", "--time", "1:00:00",
             "--mem", "4G", "--account", "lab", "--sbatch-option=--qos=long",
             "--sbatch-option=--comment=two words", "--sbatch-option=--exclusive"]
    assert study.vorn(*perm, *sched, "--", *HOSTILE) == 0
    printed = capsys.readouterr().out
    perm_sh = out / "slurm" / "perm.sbatch"
    merge_sh = out / "slurm" / "merge.sbatch"
    assert str(perm_sh) in printed and str(merge_sh) in printed
    assert "--dependency=afterany:" in printed
    text = perm_sh.read_text()
    for line in ['#SBATCH --array="1-4"', '#SBATCH --cpus-per-task="6"',
                 '#SBATCH --partition="short"', '#SBATCH --time="1:00:00"', '#SBATCH --mem="4G"',
                 '#SBATCH --account="lab"', '#SBATCH --qos="long"', '#SBATCH --comment="two words"',
                 "#SBATCH --exclusive", f'#SBATCH --chdir="{study.dir}"']:
        assert line + "\n" in text
    assert (out / "slurm" / "logs").is_dir() and (out / "chunks").is_dir()
    assert study.calls("sbatch") == []

    run_script(perm_sh, {"SLURM_ARRAY_TASK_ID": "3", "SLURM_CPUS_PER_TASK": "6"})
    run_script(merge_sh, {})
    task, merged = study.calls("python")
    assert task[:3] == ["-m", "vorn", "perm"]
    again = perm_args(task[3:])
    given = perm_args(perm + ["--", *HOSTILE])
    assert again == dict(given, threads=6, chunk=(3, 4))
    assert merged == ["-m", "vorn", "slurm-merge", str(out), "--retries", "2", "--round", "0"]
    assert not any(p.name == "pwned" for p in study.dir.parent.rglob("pwned"))


@pytest.mark.parametrize("env, threads", [
    ({"SLURM_CPUS_PER_TASK": "8", "SLURM_CPUS_ON_NODE": "16"}, "8"),
    ({"SLURM_CPUS_ON_NODE": "2"}, "2"),
    ({}, "1"),
])
def test_threads_follow_the_allocation(study, env, threads):
    assert study.vorn("in.nii", "--out", "o", "--chunks", "2") == 0
    env = dict(env, SLURM_ARRAY_TASK_ID="1")
    full = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
    r = subprocess.run(["bash", str(study.dir / "o" / "slurm" / "perm.sbatch")],
                       env=dict(full, **env), capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    assert study.calls("python")[0][-5:] == ["--threads", threads, "--chunk", "1/2", "in.nii"]


def test_threads_alone_set_the_cpus_and_a_relative_out_becomes_absolute(study):
    assert study.vorn("in.nii", "--threads", "3", "--out", "rel/o", "--chunks", "2") == 0
    text = (study.dir / "rel" / "o" / "slurm" / "perm.sbatch").read_text()
    assert '#SBATCH --cpus-per-task="3"\n' in text
    assert shlex.quote(f"--out={study.dir / 'rel' / 'o'}") in text
    merge = (study.dir / "rel" / "o" / "slurm" / "merge.sbatch").read_text()
    assert '#SBATCH --cpus-per-task="1"\n' in merge


def test_submit_chains_the_merge_after_the_array(study, capsys):
    assert study.vorn("in.nii", "--out", "o", "--chunks", "3", "--max-running", "2",
                      "--submit") == 0
    lines = capsys.readouterr().out.splitlines()
    first, second = study.calls("sbatch")
    o = study.dir / "o"
    assert first == ["--parsable", str(o / "slurm" / "perm.sbatch")]
    # The first reply carries a cluster name after the id ("101;vorn").
    assert second == ["--parsable", "--dependency=afterany:101", str(o / "slurm" / "merge.sbatch"),
                      "0"]
    assert lines[0].startswith("array job 101: chunks 1-3 of 3")
    assert lines[1].startswith("merge job 102: ")
    assert '#SBATCH --array="1-3%2"\n' in (o / "slurm" / "perm.sbatch").read_text()
    jobs = (o / "slurm" / "jobs").read_text().split()
    assert jobs[1:] == ["array", "101", "1-3", "merge", "102", "round", "0"]


@pytest.fixture
def chunks(monkeypatch):
    state = {}
    fake = types.ModuleType("vorn.chunks")

    def survey(out_dir, K, loaded=None, expected=None):
        state["asked"] = (out_dir, K)
        return state["result"]

    fake.survey = survey
    fake.chunk_files = lambda out_dir: []
    monkeypatch.setitem(sys.modules, "vorn.chunks", fake)
    # The inputs are not read: these tests give the survey's answer.
    monkeypatch.setattr(slurm, "current_record", lambda args, K: None)
    monkeypatch.setattr(sys.modules["vorn"], "chunks", fake, raising=False)
    return state


def test_resubmit_missing_submits_only_the_missing_and_bad_chunks(study, chunks, capsys):
    chunks["result"] = ([1, 3, 4, 6], [2], {5: "its inputs differ from chunk 1's"})
    assert study.vorn("in.nii", "--out", "o", "--chunks", "6", "--submit") == 0
    assert study.vorn("in.nii", "--out", "o", "--chunks", "6", "--submit",
                      "--resubmit-missing") == 0
    o = study.dir / "o"
    assert chunks["asked"] == (str(o), 6)
    retry = o / "slurm" / "perm-retry-1.sbatch"
    assert '#SBATCH --array="2,5"\n' in retry.read_text()
    assert "--chunk \"$SLURM_ARRAY_TASK_ID/6\"" in retry.read_text()
    sb = study.calls("sbatch")
    assert sb[2] == ["--parsable", str(retry)]
    assert sb[3][1:] == ["--dependency=afterany:103", str(o / "slurm" / "merge.sbatch"), "0"]
    assert study.calls("squeue") == [["-h", "-o", "%i", "-j", job] for job in ("101", "102")]
    printed = capsys.readouterr().out
    assert "missing: chunk 2" in printed and "chunk 5 (its inputs differ" in printed
    assert "array job 103: chunks 2,5 of 6" in printed


def test_resubmit_missing_with_nothing_missing_submits_nothing(study, chunks, capsys):
    chunks["result"] = ([1, 2], [], {})
    assert study.vorn("in.nii", "--out", "o", "--chunks", "2", "--resubmit-missing",
                      "--submit") == 0
    assert study.calls("sbatch") == []
    assert "nothing to resubmit" in capsys.readouterr().out


@pytest.mark.parametrize("again", [["--resubmit-missing"], []])
def test_no_submission_while_the_earlier_array_runs(study, chunks, capsys, monkeypatch, again):
    chunks["result"] = ([1], [2], {})
    assert study.vorn("in.nii", "--out", "o", "--chunks", "2", "--submit") == 0
    monkeypatch.setenv("FAKE_SQUEUE", "101_2\n")
    assert study.vorn("in.nii", "--out", "o", "--chunks", "2", "--submit", *again) == 1
    assert "still queued or running (101_2)" in capsys.readouterr().err
    assert len(study.calls("sbatch")) == 2


@pytest.mark.parametrize("argv, message", [
    (["--chunk", "1/4"], "--chunk is set by vorn slurm"),
    (["--n-perm", "3"], "--chunks 4 is more than the 3 rearrangements"),
    (["--sbatch-option", "qos=long"], "is not an sbatch option"),
    (["--sbatch-option=--array=1-3"], "--array is set by vorn slurm itself"),
    (["--sbatch-option=-o x"], "-o (sbatch reads it as --output) is set by vorn slurm itself"),
    (["--partition", "a\n#!/bin/sh"], "the value of --partition contains a line break"),
])
def test_bad_requests(study, capsys, argv, message):
    assert study.vorn("in.nii", "--out", "o", "--chunks", "4", *argv) == 1
    assert message in capsys.readouterr().err


@pytest.mark.parametrize("argv", [["--chunks", "0"], ["--chunks", "x"], []])
def test_bad_chunk_counts_are_usage_errors(study, argv):
    with pytest.raises(SystemExit) as e:
        study.vorn("in.nii", "--out", "o", *argv)
    assert e.value.code == 2


@pytest.mark.parametrize("reply, message", [
    ("fail", "sbatch "),
    ("no-sbatch", "cannot run sbatch"),
])
def test_scheduler_failures(study, capsys, monkeypatch, reply, message):
    if reply == "no-sbatch":
        monkeypatch.setenv("PATH", "/nonexistent")
    monkeypatch.setenv("FAKE_SBATCH_REPLY", reply)
    assert study.vorn("in.nii", "--out", "o", "--chunks", "2", "--submit") == 1
    err = capsys.readouterr().err
    assert message in err
    if reply == "fail":
        assert "Invalid partition name" in err


@pytest.mark.parametrize("indices, ranges", [
    ([1], "1"), ([1, 2, 3, 4], "1-4"), ([2, 5], "2,5"), ([1, 2, 3, 5, 7, 8], "1-3,5,7-8"),
    ([5, 3, 4, 3], "3-5"),
])
def test_array_ranges(indices, ranges):
    assert slurm.array_ranges(indices) == ranges


def test_blocks_variance_groups_and_ftests_pass_through(study):
    """vorn perm's arguments of blocks, variance groups and F-tests pass
    through unchanged too."""
    argv = ["a b.nii", "c.nii", "--n-perm", "100", "--seed", "3", "--blocks", "b 1.txt",
            "--whole-block", "--vg", "auto", "--ftests", "f.txt", "--design", "X.txt",
            "--contrasts", "C.txt", "--out", "o", "--chunks", "4"]
    assert study.vorn(*argv) == 0
    run_script(study.dir / "o" / "slurm" / "perm.sbatch",
               {"SLURM_ARRAY_TASK_ID": "2", "SLURM_CPUS_PER_TASK": "2"})
    task = study.calls("python")[0]
    again = perm_args(task[3:])
    want = perm_args(argv[:-2] + ["--threads", "2", "--chunk", "2/4"])
    want["out"] = again["out"]
    assert again == want


# ---- the merge job's rounds, vorn status and the tasks' scratch, on chunks made here ----

AFFINE = [[2.0, 0, 0, 0], [0, 2.0, 0, 0], [0, 0, 2.0, 0], [0, 0, 0, 1]]


@pytest.fixture
def split_study(study, capsys, monkeypatch):
    """A small volume study written by vorn slurm into o (4 chunks, --retries
    2, at most 2 tasks at once), its chunk files computed here through a
    scratch folder, and a run of the command line (status, out, err)."""
    import nibabel as nib
    import numpy as np

    rng = np.random.default_rng(8)
    data = rng.standard_normal((6, 5, 4, 10)).astype(np.float32)
    data[1:4, 1:4, 1:3] += 1.0
    nib.save(nib.Nifti1Image(data, np.array(AFFINE)), str(study.dir / "maps.nii.gz"))
    words = ["maps.nii.gz", "--n-perm", "80", "--seed", "5"]
    assert study.vorn(*words, "--out", "o", "--chunks", "4", "--max-running", "2") == 0
    out = study.dir / "o"

    def vorn(*argv):
        code = cli.main(list(argv))
        printed = capsys.readouterr()
        return code, printed.out, printed.err

    scratch = study.dir / "scratch"
    scratch.mkdir()
    monkeypatch.setenv("VORN_SCRATCH", str(scratch))
    for i in range(1, 5):
        assert vorn("perm", *words, "--out", str(out), "--chunk", f"{i}/4")[0] == 0
    assert os.listdir(scratch) == []
    monkeypatch.delenv("VORN_SCRATCH")
    return types.SimpleNamespace(out=out, words=words, vorn=vorn, study=study,
                                 chunk=lambda i: chunkfile.chunk_path(str(out), i, 4))


def flip_bytes(path):
    # 8 bytes in the middle of the largest array's data, whatever the
    # archive's layout (a flip of a time stamp or of padding is harmless)
    import zipfile
    with zipfile.ZipFile(path) as z:
        info = max((i for i in z.infolist() if i.filename != "meta.npy"),
                   key=lambda i: i.compress_size)
    raw = bytearray(open(path, "rb").read())
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    at = start + info.compress_size // 2
    raw[at:at + 8] = bytes(b ^ 0x5A for b in raw[at:at + 8])
    open(path, "wb").write(bytes(raw))


def spoil(s, kind):
    """Chunks 2 and 3 made unusable: gone, damaged on disk, or of another study."""
    os.remove(s.chunk(2))
    if kind == "damaged":
        flip_bytes(s.chunk(3))
    else:  # another seed, its file under chunk 3's name
        other = s.study.dir / "other"
        assert s.vorn("perm", *s.words[:-1], "6", "--out", str(other), "--chunk", "3/4")[0] == 0
        os.replace(chunkfile.chunk_path(str(other), 3, 4), s.chunk(3))


def outputs(out):
    return sorted(n for n in os.listdir(out) if n not in ("chunks", "slurm"))


@pytest.mark.parametrize("kind", ["damaged", "other study"])
@pytest.mark.parametrize("round_", [0, 1, 2])
def test_the_merge_job_submits_the_bad_chunks_again_until_its_rounds_are_spent(
        split_study, kind, round_):
    s = split_study
    spoil(s, kind)
    code, printed, err = s.vorn("slurm-merge", str(s.out), "--retries", "2", "--round",
                                str(round_))
    slurm_dir = s.out / "slurm"
    assert outputs(s.out) == []  # nothing merged with chunks missing
    sb = s.study.calls("sbatch")
    if round_ < 2:
        assert code == 0, err
        # The array script's own range replaced by the two chunks, its task limit kept.
        assert sb == [["--parsable", "--array=2-3%2", str(slurm_dir / "perm.sbatch")],
                      ["--parsable", "--dependency=afterany:101", str(slurm_dir / "merge.sbatch"),
                       str(round_ + 1)]]
        assert f"round {round_ + 1} of 2: submitted chunks 2-3 of 4 again as array job 101" \
            in printed
        line = (slurm_dir / "jobs").read_text().splitlines()[-1].split()
        assert line[1:] == ["array", "101", "2-3", "merge", "102", "round", str(round_ + 1)]
    else:
        assert code == 3 and sb == []
        assert ("2 of 4 chunks (chunk 2 (rearrangements 21-40), chunk 3 (rearrangements 41-60)) "
                "still missing or damaged after 2 rounds of resubmission; nothing written. "
                "Submit them again with the same vorn slurm command and --resubmit-missing."
                ) in err
    assert "missing: chunk 2" in printed
    if kind == "damaged":
        assert "unusable: chunk 3 (damaged" in printed
    else:
        assert "of another study: chunk 3 (belongs to another study (its " in printed
        assert "--seed: 6 there, 5 now" in printed
    # The inputs were read once, by the first merge job, and their record kept.
    assert json.loads((slurm_dir / "study.json").read_text())["record"]["seed"] == 5


def test_the_merge_job_merges_a_whole_set_into_the_files_of_one_run(split_study):
    s = split_study
    one = s.study.dir / "one"
    assert s.vorn("perm", *s.words, "--out", str(one))[0] == 0
    code, printed, err = s.vorn("slurm-merge", str(s.out), "--round", "0")
    assert code == 0, err
    assert "4 of 4 chunks done" in printed and "merged 4 chunks" in printed
    assert s.study.calls("sbatch") == []
    for name in outputs(one):
        if name != cli.PROVENANCE:
            assert (one / name).read_bytes() == (s.out / name).read_bytes(), name


@pytest.mark.parametrize("state, message", [
    (None, "study.json is missing: this folder was not written by vorn slurm."),
    ("{", "study.json cannot be read"),
    ('{"format": "vorn-slurm-1", "chunks": 0}', "study.json cannot be read"),
])
def test_the_merge_job_refuses_a_folder_vorn_slurm_did_not_write(split_study, state, message):
    s = split_study
    path = s.out / "slurm" / "study.json"
    path.unlink()
    if state is not None:
        path.write_text(state)
    code, _, err = s.vorn("slurm-merge", str(s.out))
    assert code == 1 and message in err
    assert "Traceback" not in err and outputs(s.out) == []


def set_seconds(path, seconds):
    """A chunk file rewritten with the compute time its record gives."""
    meta, arrays = chunkfile.read_chunk(path)
    meta["seconds"] = seconds
    chunkfile.write_chunk(path, meta, arrays)


def test_status_of_a_study_under_way(split_study, monkeypatch):
    s = split_study
    set_seconds(s.chunk(1), 10.0)
    set_seconds(s.chunk(4), 30.0)
    os.remove(s.chunk(2))
    flip_bytes(s.chunk(3))
    (s.out / "slurm" / "jobs").write_text(
        "2026-01-01T00:00:00 array 40 1-4 merge 41 round 0\n"
        "2026-01-01T00:10:00 array 50 2-3 merge 51 round 1\n")
    # squeue as the scheduler answers for array 50 and merge job 51.
    monkeypatch.setenv("FAKE_SQUEUE", "50_2|RUNNING|vorn-n3|0:05\n50_3|PENDING||0:00\n")
    code, printed, err = s.vorn("status", str(s.out))
    assert code == 0, err
    lines = printed.splitlines()
    assert lines[0] == f"vorn status: {s.out} (4 chunks of 80 rearrangements)"
    assert lines[1:8] == [
        "done:      2 of 4 (chunks 1,4)",
        "running:   1: chunk 2 (job 50_2 on vorn-n3, 5 s)",
        "queued:    1: chunk 3 (job 50_3)",
        "missing:   0",
        "damaged:   0",
        lines[6],
        "rearrangements: 40 of 80 done (50.0 %)",
    ]
    assert lines[6].startswith("           chunk 3's file is unusable (damaged")
    # 20 s a chunk on average; chunk 2 has run 5 s of its 20, chunk 3 none: 35 s on one task.
    assert lines[8] == "time left: about 35 s (2 chunks left, 20.0 s each on average, 1 at a time)"
    # Only the latest array of each chunk not done is asked after, and the merge jobs.
    asked = [c for c in s.study.calls("squeue") if "-r" in c]
    assert [c[c.index("-j") + 1] for c in asked] == ["50", "41", "51"]


def test_status_after_the_merge_job_gave_up(split_study):
    s = split_study
    os.remove(s.chunk(2))
    (s.out / "slurm" / "jobs").write_text("2026-01-01T00:00:00 array 40 1-4 merge 41 round 0\n")
    (s.out / "slurm" / "logs" / "merge-41.out").write_text(
        "vorn slurm: 1 of 4 chunk (chunk 2 (rearrangements 21-40)) still missing or damaged "
        "after 0 rounds of resubmission; nothing written.\n")
    code, printed, err = s.vorn("status", str(s.out))
    assert code == 0, err
    assert "missing:   1 (chunk 2)" in printed
    assert ("merge job: 41 ended without merging, its rounds of resubmission spent "
            f"({s.out / 'slurm' / 'logs' / 'merge-41.out'}); submit the rest with the same vorn "
            "slurm command and --resubmit-missing") in printed


def test_status_without_squeue_says_what_was_submitted(split_study, monkeypatch):
    s = split_study
    os.remove(s.chunk(4))
    (s.out / "slurm" / "jobs").write_text("2026-01-01T00:00:00 array 40 1-4 merge 41 round 0\n")
    monkeypatch.setenv("PATH", "/nonexistent")
    code, printed, err = s.vorn("status", str(s.out))
    assert code == 0, err
    assert ("submitted: 1: chunk 4 (job 40_4) (squeue cannot be run here: queued, running or "
            "ended)") in printed
    assert "rearrangements: 60 of 80 done (75.0 %)" in printed


def test_status_when_done_and_merged_and_of_no_study(split_study, workdir):
    s = split_study
    assert s.vorn("merge", str(s.out))[0] == 0
    code, printed, _ = s.vorn("status", str(s.out))
    assert code == 0
    assert "done:      4 of 4 (chunks 1-4)" in printed and "time left: none" in printed
    assert f"merged:    yes ({s.out / 'vorn_run.json'})" in printed
    code, _, err = s.vorn("status", workdir)
    assert code == 2 and "holds no study" in err
    # Each chunk records where it ran and for how long, outside the run's digest.
    meta, _ = chunkfile.read_chunk(s.chunk(1))
    assert meta["host"] == socket.gethostname() and 0 <= meta["seconds"] < 60


@pytest.mark.parametrize("where", ["same file system", "other file system", "no scratch",
                                   "copy fails"])
def test_a_chunk_goes_through_the_node_scratch_and_appears_whole(workdir, monkeypatch, where):
    import errno

    from vorn import files

    dest = os.path.join(workdir, "shared", "chunk.bin")
    os.makedirs(os.path.dirname(dest))
    scratch = os.path.join(workdir, "scratch")
    if where != "no scratch":
        os.makedirs(scratch)
    real_replace = os.replace

    def replace(src, dst):
        # A rename out of the scratch folder crosses file systems.
        if where in ("other file system", "copy fails") and src.startswith(scratch):
            raise OSError(errno.EXDEV, "Invalid cross-device link")
        return real_replace(src, dst)

    def copy(src, dst, size):
        raise OSError(errno.ENOSPC, "No space left on device")

    monkeypatch.setattr(os, "replace", replace)
    if where == "copy fails":
        monkeypatch.setattr(files.shutil, "copyfileobj", copy)
        with pytest.raises(OSError) as e:
            files.write_through(dest, b"x" * 1000, scratch)
        assert e.value.filename == dest and e.value.errno == errno.ENOSPC
        assert os.listdir(os.path.dirname(dest)) == []
    else:
        files.write_through(dest, b"x" * 1000, scratch)
        assert os.listdir(os.path.dirname(dest)) == ["chunk.bin"]
        assert open(dest, "rb").read() == b"x" * 1000
    if where != "no scratch":
        assert os.listdir(scratch) == []


def test_a_task_writes_through_its_node_scratch(study, tmp_path):
    """The task script hands the node's TMPDIR (or SLURM_TMPDIR) to vorn
    perm as the folder to write its chunk in first."""
    assert study.vorn("in.nii", "--out", "o", "--chunks", "2") == 0
    py = study.dir.parent / "bin" / "python"
    py.write_text(f"#!{sys.executable}\nimport os, sys\n"
                  f"open({str(tmp_path / 'scratch.txt')!r}, 'w')"
                  ".write(os.environ['VORN_SCRATCH'])\n")
    for env, want in (({"TMPDIR": "/node/tmp"}, "/node/tmp"), ({"SLURM_TMPDIR": "/st"}, "/st"),
                      ({}, "")):
        full = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "SLURM_TMPDIR")}
        r = subprocess.run(["bash", str(study.dir / "o" / "slurm" / "perm.sbatch")],
                           env=dict(full, SLURM_ARRAY_TASK_ID="1", **env), capture_output=True,
                           text=True)
        assert r.returncode == 0, r.stderr
        assert (tmp_path / "scratch.txt").read_text() == want
        assert ("node-local scratch" in r.stdout) == bool(want)
