"""vorn slurm's scripts and submissions, without a cluster.

The scripts are run by bash with a stand-in for the interpreter that records
the arguments it gets, and sbatch and squeue are stand-ins on PATH that record
theirs. The real cluster runs in scripts/slurm-check.
"""

import json
import os
import shlex
import subprocess
import sys
import types

import pytest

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
