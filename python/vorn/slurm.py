"""``vorn slurm``: a permutation study as a SLURM job array.

Rearrangement k of a study depends only on the seed and k, and chunks merge
exactly, so a study splits into array tasks that never talk to each other.
``vorn slurm`` takes the arguments of ``vorn perm`` and writes, into
``OUT/slurm/``:

- ``perm.sbatch``: an array job of K tasks; task i runs
  ``vorn perm ... --chunk i/K`` with as many threads as its allocation has
  CPUs, and writes ``OUT/chunks/chunk-000i-of-000K.vornchunk``;
- ``merge.sbatch``: one task, submitted to run when the array has ended,
  whatever its tasks' outcome: it checks every chunk file against the
  digest and settings of the study's inputs, which it reads (and keeps in
  ``OUT/slurm/study.json``), and merges them into the study's output files
  in OUT; when some
  are missing or damaged (a lost node, a time limit, a disk fault), it
  submits just those again as a new array, and itself again after it, at
  most ``--retries`` times. If chunks are still missing then, it writes
  nothing and names them, and the same command line with
  ``--resubmit-missing`` submits only those as a new array, and a new merge.

With ``--submit`` both are submitted with ``sbatch``; without it the two
commands to submit them are printed. Each task computes its chunk in the
node's local scratch (``$TMPDIR``) and moves the finished file into
``OUT/chunks/``, so the shared folder never holds part of a chunk.

The scripts call vorn by absolute paths recorded here (this interpreter and
this package's folder), and every value that comes from the command line is
quoted, so file names and options cannot inject shell code.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import shlex
import subprocess
import sys
import time
from dataclasses import asdict, dataclass
from typing import Any, List, Optional, Sequence, Tuple

from .chunks import SCRATCH_VARIABLE
from .cli import EXIT_CHUNKS, EXIT_INPUT, _argument, check_out_dir, positive, seconds
from .images import InputError

# The options of `vorn perm` that `vorn slurm` sets itself in each task.
_CHUNK = "--chunk"
_THREADS = "--threads"
_OUT = "--out"

# Exit status when the scheduler refuses a submission or cannot be reached.
EXIT_SCHEDULER = 1

# What vorn slurm records of a study for its merge job and `vorn status`.
STATE = "study.json"
STATE_FORMAT = "vorn-slurm-1"
# The hidden command the merge job runs (vorn.cli registers it).
MERGE_COMMAND = "slurm-merge"
DEFAULT_RETRIES = 2
_retries = _argument(int, "a whole number", lambda v: 0 <= v <= 100, "must be from 0 to 100")


class SlurmError(Exception):
    """A problem with the request or the scheduler, reported as one message."""


def add_arguments(p: argparse.ArgumentParser) -> None:
    """Add the options of ``vorn slurm`` to a parser that has ``vorn perm``'s.

    The words of the command line that are not these options are ``vorn
    perm``'s, and every task gets them as the user wrote them (``run``).
    """
    g = p.add_argument_group(
        "SLURM",
        "The study runs as an array of K tasks, one chunk of the rearrangements "
        "each, then one merge job, which submits the missing or damaged chunks "
        "again (--retries). Scripts and logs go to OUT/slurm/, chunk files to "
        "OUT/chunks/ (each written in its node's scratch, $TMPDIR, and moved there "
        "whole). Each task runs as many threads as it has CPUs "
        "(--cpus-per-task; if only --threads is given, that many). `vorn status "
        "OUT` shows how far it has come.",
    )
    _add_options(g)


def _add_options(g: Any) -> None:
    """vorn slurm's own options, on a parser or a group of one."""
    g.add_argument("--chunks", type=positive, required=True, metavar="K",
                   help="number of chunks, one array task each")
    g.add_argument("--submit", action="store_true",
                   help="submit the array and the merge job with sbatch and print their job ids; "
                        "without it, print the scripts' paths and the commands that submit them")
    g.add_argument("--retries", type=_retries, default=DEFAULT_RETRIES, metavar="R",
                   help="the merge job runs when the array has ended, whatever its outcome, "
                        "checks every chunk against the study's digest, and submits the missing "
                        "or damaged ones again with a new merge job, at most R times "
                        f"(default {DEFAULT_RETRIES}); if chunks are still missing then, it "
                        "writes nothing and names them (resume with --resubmit-missing)")
    g.add_argument("--resubmit-missing", action="store_true",
                   help="submit only the chunks that are missing from OUT/chunks/, unusable, "
                        "or of another study than these inputs and settings give (read here), "
                        "as a new array, and a new merge job")
    g.add_argument("--partition", metavar="NAME", help="sbatch --partition")
    g.add_argument("--time", metavar="LIMIT", help="sbatch --time, per task (e.g. 2:00:00)")
    g.add_argument("--cpus-per-task", type=positive, metavar="N",
                   help="sbatch --cpus-per-task: CPUs, and so threads, of each task")
    g.add_argument("--mem", metavar="SIZE", help="sbatch --mem, per task (e.g. 8G)")
    g.add_argument("--account", metavar="NAME", help="sbatch --account")
    g.add_argument("--max-running", type=positive, metavar="M",
                   help="at most M array tasks at a time (sbatch --array=...%%M)")
    g.add_argument("--sbatch-option", action="append", default=[], metavar="OPT",
                   help="any other sbatch option, for both jobs, written as one word: "
                        "--sbatch-option=--qos=long (repeatable); one that sbatch would read "
                        "as an option vorn slurm sets (--array, --chdir, --output, --error, "
                        "--dependency, any abbreviation or short form) is refused")
    # For the tests of a cancelled task: each task sleeps this long before it
    # starts, so that it can be caught while running.
    g.add_argument("--task-sleep", type=seconds, default=0.0, help=argparse.SUPPRESS)


def run(args: argparse.Namespace) -> int:
    """Write the scripts, and submit them when asked. Returns the exit status.

    args is the parse of the command line, and args.words its words after
    ``slurm`` as the user gave them (vorn.cli.main keeps them), which the
    tasks are given."""
    try:
        return _run(args)
    except SlurmError as e:
        print(f"vorn slurm: {e}", file=sys.stderr)
        return EXIT_SCHEDULER


def _run(args: argparse.Namespace) -> int:
    out = _checked_request(args)
    task_words = perm_arguments(getattr(args, "words", None))
    cpus = args.cpus_per_task
    threads = getattr(args, "threads", None)
    if cpus is None and isinstance(threads, int):
        cpus = threads
    sched = scheduler_lines(args, cpus)
    merge_sched = scheduler_lines(args, 1)

    slurm_dir = os.path.join(out, "slurm")
    os.makedirs(os.path.join(slurm_dir, "logs"), exist_ok=True)
    os.makedirs(os.path.join(out, "chunks"), exist_ok=True)
    _refuse_other_splits(out, args.chunks)
    # Only a resubmission reads the inputs here; otherwise the merge job
    # does, on the cluster, to check the chunks against them.
    record = current_record(args, args.chunks) if args.resubmit_missing else None
    todo = _chunks_to_run(args, out, record)
    if todo is None:
        return 0
    indices, perm_path = todo
    merge_path = os.path.join(slurm_dir, "merge.sbatch")
    if args.submit or args.resubmit_missing:
        _refuse_if_running(slurm_dir)
    _write_script(perm_path, perm_script(task_words, out, args.chunks, indices, sched,
                                         args.max_running, args.task_sleep))
    _write_script(merge_path, merge_script(out, merge_sched, args.retries))
    write_state(out, StudyState(chunks=args.chunks, retries=args.retries,
                                max_running=args.max_running, perm_script=perm_path,
                                merge_script=merge_path, words=task_words,
                                n_perm_asked=args.n_perm, record=record))
    chunk_word = (f"chunk{'s' if len(indices) > 1 else ''} {array_ranges(indices)} of "
                  f"{args.chunks}")
    if args.submit:
        _submit(out, indices, chunk_word, perm_path, merge_path)
    else:
        _print_submission(indices, chunk_word, perm_path, merge_path)
    return 0


def _checked_request(args: argparse.Namespace) -> str:
    """Refuses what the tasks could not run (a --chunk of the user's, no
    --out, an --out that cannot be made, more chunks than rearrangements)
    before anything is written; the absolute --out."""
    if getattr(args, "chunk", None) is not None:
        raise SlurmError("--chunk is set by vorn slurm for each task; give --chunks K instead.")
    out = getattr(args, "out", None)
    if not out:
        raise SlurmError("--out DIR is required: the chunk files and the results go there.")
    try:
        check_out_dir(out, "slurm")
        check_out_dir(out, "chunks")
    except InputError as e:
        raise SlurmError(str(e))
    n_perm = getattr(args, "n_perm", None)
    if isinstance(n_perm, int) and args.chunks > n_perm:
        raise SlurmError(f"--chunks {args.chunks} is more than the {n_perm} rearrangements "
                         "(--n-perm).")
    return os.path.abspath(out)


def _chunks_to_run(args: argparse.Namespace, out: str,
                   record: Optional[dict]) -> Optional[Tuple[List[int], str]]:
    """The chunks this call submits and the array script that runs them: all
    of them into perm.sbatch, or with --resubmit-missing those missing or
    unusable into a new perm-retry-N.sbatch (None, said, when none are)."""
    n_chunks = args.chunks
    slurm_dir = os.path.join(out, "slurm")
    if not args.resubmit_missing:
        return list(range(1, n_chunks + 1)), os.path.join(slurm_dir, "perm.sbatch")
    indices, report = _missing_chunks(out, n_chunks, record)
    print(report)
    if not indices:
        merge_cmd = _shell_join(vorn_command() + ["merge", out])
        print(f"vorn slurm: nothing to resubmit; merge with: {merge_cmd}")
        return None
    n = 1
    while os.path.exists(os.path.join(slurm_dir, f"perm-retry-{n}.sbatch")):
        n += 1
    return indices, os.path.join(slurm_dir, f"perm-retry-{n}.sbatch")


def _print_submission(indices: Sequence[int], chunk_word: str, perm_path: str,
                      merge_path: str) -> None:
    """Without --submit: the scripts written, and the commands that submit them."""
    print(f"vorn slurm: wrote {perm_path} (an array of {len(indices)} task"
          f"{'s' if len(indices) > 1 else ''}: {chunk_word})")
    print(f"vorn slurm: wrote {merge_path} (the merge, to run when the array has ended)")
    print("Submit them with:")
    for line in submit_commands(perm_path, merge_path):
        print(f"  {line}")


def _submit(out: str, indices: Sequence[int], chunk_word: str, perm_path: str,
            merge_path: str) -> None:
    """The array, then the merge after it, submitted; their ids kept in
    OUT/slurm/jobs and said."""
    slurm_dir = os.path.join(out, "slurm")
    array_id, merge_id = _submit_pair([perm_path], merge_path, 0, chunk_word)
    record_jobs(out, array_id, indices, merge_id, 0)
    print(f"array job {array_id}: {chunk_word}, logs in {os.path.join(slurm_dir, 'logs')}")
    print(f"merge job {merge_id}: vorn merge {out}, after array job {array_id} ends")


def _submit_pair(array_words: List[str], merge_path: str, round_: int,
                 chunk_word: str) -> Tuple[str, str]:
    """Submits an array (sbatch array_words) and the merge job of round
    round_ after it; their ids. A merge that cannot be submitted is said
    with the command that submits it."""
    array_id = sbatch(array_words)
    merge_words = merge_dependency(array_id) + [merge_path, str(round_)]
    try:
        merge_id = sbatch(merge_words)
    except SlurmError as e:
        raise SlurmError(f"submitted array job {array_id} ({chunk_word}), but not the merge job: "
                         f"{e} Submit it with: {_shell_join(['sbatch'] + merge_words)}")
    return array_id, merge_id


def record_jobs(out: str, array_id: str, indices: Sequence[int], merge_id: str,
                round_: int) -> None:
    """One line of OUT/slurm/jobs: the time, the array's id and chunks, its
    merge job's id and round; what `vorn status` and the refusal of a second
    submission read."""
    with open(os.path.join(out, "slurm", "jobs"), "a", encoding="utf-8") as f:
        f.write(f"{time.strftime('%Y-%m-%dT%H:%M:%S')} array {array_id} {array_ranges(indices)} "
                f"merge {merge_id} round {round_}\n")


def read_jobs(out: str) -> List[Tuple[str, List[int], str]]:
    """(array id, its chunks, merge id) of each submission OUT/slurm/jobs
    records, oldest first; lines it cannot read are skipped."""
    path = os.path.join(out, "slurm", "jobs")
    if not os.path.lexists(path):
        return []
    if not os.path.isfile(path):
        raise SlurmError(f"{path}: not a regular file (vorn slurm keeps its job ids there).")
    found = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            w = line.split()
            if len(w) >= 6 and w[1] == "array" and w[4] == "merge" and w[2].isdigit():
                indices = _parse_ranges(w[3])
                if indices is not None:
                    found.append((w[2], indices, w[5]))
    return found


def _parse_ranges(text: str) -> Optional[List[int]]:
    """'1-3,5' -> [1, 2, 3, 5] (array_ranges' form); None if it is not one."""
    out: List[int] = []
    for part in text.split(","):
        m = re.fullmatch(r"(\d+)(?:-(\d+))?", part)
        if not m:
            return None
        a, b = int(m.group(1)), int(m.group(2) or m.group(1))
        if b < a or b - a > 1 << 20:
            return None
        out.extend(range(a, b + 1))
    return out


# ---- what the tasks run ------------------------------------------------------

def vorn_command() -> List[str]:
    """The command that runs vorn on a node: this interpreter, by its absolute path."""
    exe = sys.executable if sys.executable and os.path.isabs(sys.executable) else "/usr/bin/python3"
    return [exe, "-m", "vorn"]


def vorn_pythonpath() -> str:
    """PYTHONPATH for the tasks: this package's folder, then this process's own entries."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parts = [here]
    for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep):
        if entry:
            entry = os.path.abspath(entry)
            if entry not in parts:
                parts.append(entry)
    return os.pathsep.join(parts)


def perm_arguments(words: Optional[Sequence[str]]) -> List[str]:
    """The ``vorn perm`` arguments of a ``vorn slurm`` command line, words
    (those after ``slurm``): the user's own words, in their order, without
    vorn slurm's options and without --out and --threads, which each task
    is given (before these words, so that they stay options whatever the
    words hold, a "--" among them).

    The words are split by parsers of those options alone, which read them
    as the command line's parser did: every word is an option of vorn slurm
    or of vorn perm (exactly, or a prefix the parser took as that option),
    and vorn perm's exact names are no prefix of vorn slurm's options but
    --chunk's, which the tasks set and so is refused before."""
    if words is None:
        raise SlurmError("the command line's words were not kept (vorn.cli.main keeps them "
                         "in args.words).")
    own = _StrictParser(add_help=False)
    _add_options(own)
    set_here = _StrictParser(add_help=False)
    set_here.add_argument(_OUT)
    set_here.add_argument(_THREADS)
    try:
        _, perm_words = own.parse_known_args(list(words))
        _, perm_words = set_here.parse_known_args(perm_words)
    except ValueError as e:
        raise SlurmError(f"cannot pass the vorn perm arguments to the tasks: {e}")
    return perm_words


class _StrictParser(argparse.ArgumentParser):
    def error(self, message):  # raise instead of exiting
        raise ValueError(message)


# ---- scripts -------------------------------------------------------------------

def scheduler_lines(args: argparse.Namespace, cpus: Optional[int]) -> List[str]:
    """The #SBATCH lines that both jobs share, from the scheduler options."""
    lines = []
    if cpus is not None:
        lines.append(_sbatch_line("--cpus-per-task", str(cpus)))
    for opt, value in (("--partition", args.partition), ("--time", args.time),
                       ("--mem", args.mem), ("--account", args.account)):
        if value is not None:
            lines.append(_sbatch_line(opt, value))
    for raw in args.sbatch_option:
        for name, value in sbatch_option_words(raw):
            lines.append(_sbatch_line(name, value))
    return lines


# sbatch's own options (Slurm 22.05, as its getopt table takes them): those
# that need a value, those whose value is optional (given only as
# --name=value) and those that take none, and the short forms.
_SBATCH_NEEDS_VALUE = frozenset("""
account acctg-freq array batch bb bbf begin chdir cluster-constraint clusters comment
constraint container core-spec cores-per-socket cpu-freq cpus-per-gpu cpus-per-task deadline
delay-boot dependency distribution error exclude export export-file extra-node-info gid
gpu-bind gpu-freq gpus gpus-per-node gpus-per-socket gpus-per-task gres gres-flags hint input
job-name kill-on-invalid-dep licenses mail-type mail-user mcs-label mem mem-bind mem-per-cpu
mem-per-gpu mincpus network nodefile nodelist nodes ntasks ntasks-per-core ntasks-per-gpu
ntasks-per-node ntasks-per-socket open-mode output partition power prefer priority profile
qos reservation signal sockets-per-node switches thread-spec threads-per-core time time-min
tmp uid wait-all-nodes wckey wrap""".split())
_SBATCH_MAY_TAKE_VALUE = frozenset("exclusive get-user-env nice no-kill propagate".split())
_SBATCH_NO_VALUE = frozenset("""
contiguous help hold ignore-pbs no-requeue overcommit oversubscribe parsable quiet reboot
requeue spread-job test-only usage use-min-nodes verbose version wait""".split())
_SBATCH_LONG = _SBATCH_NEEDS_VALUE | _SBATCH_MAY_TAKE_VALUE | _SBATCH_NO_VALUE
_SBATCH_SHORT = {
    "a": "array", "A": "account", "b": "begin", "B": "extra-node-info", "c": "cpus-per-task",
    "C": "constraint", "d": "dependency", "D": "chdir", "e": "error", "F": "nodefile",
    "G": "gpus", "h": "help", "H": "hold", "i": "input", "J": "job-name", "k": "no-kill",
    "L": "licenses", "m": "distribution", "M": "clusters", "n": "ntasks", "N": "nodes",
    "o": "output", "O": "overcommit", "p": "partition", "q": "qos", "Q": "quiet",
    "s": "oversubscribe", "S": "core-spec", "t": "time", "v": "verbose", "V": "version",
    "w": "nodelist", "W": "wait", "x": "exclude",
}
# Short forms that take their value from the rest of the word or the next one.
_SBATCH_SHORT_VALUE = frozenset("aAbBcCdDeFGiJLmMnNopqStwx")
# What vorn slurm sets itself, and what would stop the submission or replace
# the script: refused under any name sbatch reads as one of them (an
# abbreviation, a short form, or the older name of --chdir).
_SBATCH_SET = ("array", "dependency", "kill-on-invalid-dep", "chdir", "workdir", "output",
               "error")
_SBATCH_STOPS = ("wrap", "help", "usage", "version", "test-only")
_SBATCH_OWN = _SBATCH_SET + _SBATCH_STOPS


def sbatch_option_words(raw: str) -> List[Tuple[str, Optional[str]]]:
    """The options one --sbatch-option word gives sbatch, as (full long
    name, value or None), decided as sbatch's getopt reads them: a long
    name or any unique prefix of one, with its value after "=" or a blank;
    short forms, several in one word, a value attached or after a blank.
    Refuses what vorn slurm sets itself, and words whose reading is not
    certain (an ambiguous or unknown name, a missing or unexpected value)."""
    word = f"--sbatch-option {raw!r}"
    if raw.startswith("--"):
        m = re.match(r"--([^=\s]*)(?:(=)|\s+)?(.*)$", raw, re.S)
        assert m is not None
        name, value = m.group(1), (m.group(3) if (m.group(2) or m.group(3)) else None)
        if not name:
            raise SlurmError(f"{word} names no sbatch option.")
        if not re.fullmatch(r"[A-Za-z0-9][A-Za-z0-9_-]*", name):
            # sbatch would drop quotes and backslashes from the name itself.
            raise SlurmError(f"{word}: --{name} is not the name of an sbatch option.")
        _refuse_own(word, f"--{name}", [o for o in _SBATCH_OWN if o.startswith(name)],
                    name in _SBATCH_OWN or
                    len({o for o in _SBATCH_LONG | set(_SBATCH_OWN) if o.startswith(name)}) == 1)
        if name in _SBATCH_LONG:
            full = name
        else:
            matches = sorted(o for o in _SBATCH_LONG if o.startswith(name))
            if len(matches) > 1:
                raise SlurmError(f"{word}: --{name} is ambiguous for sbatch (--"
                                 + ", --".join(matches) + ").")
            if not matches:
                if value is None:
                    raise SlurmError(f"{word}: --{name} is not an sbatch option vorn slurm "
                                     f"knows; give its value as --{name}=VALUE.")
                return [(name, value)]
            full = matches[0]
        return [(full, _checked_value(word, full, value))]
    if not raw.startswith("-") or raw == "-":
        raise SlurmError(f"{word} is not an sbatch option (it starts with -).")
    out: List[Tuple[str, Optional[str]]] = []
    i = 1
    while i < len(raw):
        c = raw[i]
        if c not in _SBATCH_SHORT:
            raise SlurmError(f"{word}: -{c} is not an sbatch option.")
        full = _SBATCH_SHORT[c]
        _refuse_own(word, f"-{c}", [full] if full in _SBATCH_OWN else [], True)
        if c in _SBATCH_SHORT_VALUE:
            value = raw[i + 1:].lstrip()
            if not value:
                raise SlurmError(f"{word}: -{c} (--{full}) needs a value.")
            out.append((full, value))
            break
        out.append((full, None))
        i += 1
    return out


def _refuse_own(word: str, written: str, own: List[str], certain: bool) -> None:
    if not own:
        return
    full = f"--{own[0]}"
    reads = (written if written == full else
             f"{written} (sbatch {'reads' if certain else 'may read'} it as {full})")
    what = ("is set by vorn slurm itself" if own[0] in _SBATCH_SET else
            "would stop the submission or replace the script")
    raise SlurmError(f"{word}: {reads} {what}.")


def _checked_value(word: str, full: str, value: Optional[str]) -> Optional[str]:
    if full in _SBATCH_NEEDS_VALUE and value is None:
        raise SlurmError(f"{word}: --{full} needs a value (--{full}=VALUE).")
    if full in _SBATCH_NO_VALUE and value is not None:
        raise SlurmError(f"{word}: --{full} takes no value.")
    return value


def _sbatch_line(opt: str, value: Optional[str]) -> str:
    """One #SBATCH line: `#SBATCH --name` or `#SBATCH --name="value"`.

    sbatch reads these lines itself, with no shell: an unquoted # starts a
    comment, a blank ends the word, and a backslash makes the next
    character plain, inside quotes too. So every value goes in double
    quotes with each backslash and double quote escaped; a line break,
    which would end the line and start shell code, is refused."""
    name = opt if opt.startswith("--") else f"--{opt}"
    if value is None:
        return f"#SBATCH {name}"
    if any(c in value for c in "\n\r\0"):
        raise SlurmError(f"the value of {name} contains a line break or a NUL.")
    escaped = value.replace("\\", "\\\\").replace('"', '\\"')
    return f'#SBATCH {name}="{escaped}"'


def _log_pattern(path: str) -> str:
    """A log path as sbatch's --output takes it: sbatch expands %-patterns
    in it (so a literal % is written %%), and a backslash anywhere turns
    that expansion off, which would leave every task the same log name."""
    if "\\" in path:
        raise SlurmError(f"{path}: sbatch cannot write the task logs under a path holding a "
                         "backslash; give an --out without one.")
    return path.replace("%", "%%")


def array_ranges(indices: Sequence[int]) -> str:
    """1,2,3,5,7,8 -> '1-3,5,7-8': the form sbatch --array takes."""
    parts = []
    idx = sorted(set(indices))
    i = 0
    while i < len(idx):
        j = i
        while j + 1 < len(idx) and idx[j + 1] == idx[j] + 1:
            j += 1
        parts.append(str(idx[i]) if i == j else f"{idx[i]}-{idx[j]}")
        i = j + 1
    return ",".join(parts)


def _header(name: str, out: str, log: str, lines: List[str]) -> List[str]:
    return ["#!/bin/bash",
            _sbatch_line("--job-name", name),
            _sbatch_line("--chdir", os.getcwd()),
            _sbatch_line("--output", _log_pattern(os.path.join(out, "slurm", "logs")) + "/" + log)
            ] + lines


def perm_script(perm_words: Sequence[str], out: str, n_chunks: int,
                indices: Sequence[int], sched: List[str], max_running: Optional[int] = None,
                task_sleep: float = 0.0) -> str:
    """The array job: task i computes chunk i of n_chunks, from the user's
    vorn perm words (perm_arguments) and the options set here first."""
    array_option = array_ranges(indices) + (f"%{max_running}" if max_running else "")
    head = _header("vorn-perm", out, "perm-%A_%a.out",
                   [_sbatch_line("--array", array_option)] + sched)
    cmd = (_shell_join(vorn_command() + ["perm", f"{_OUT}={out}"])
           + f' {_THREADS} "$threads" {_CHUNK} "$SLURM_ARRAY_TASK_ID/{n_chunks}" '
           + _shell_join(perm_words)).rstrip()
    scratch = SCRATCH_VARIABLE
    body = [
        "",
        f"# Written by vorn slurm: task i of this array computes chunk i of {n_chunks} into",
        "# OUT/chunks/; the chunk file is written in the node's scratch ($TMPDIR) and",
        "# moved there whole, so that it appears whole or not at all.",
        "set -eu",
        f"export PYTHONPATH={shlex.quote(vorn_pythonpath())}${{PYTHONPATH:+:$PYTHONPATH}}",
        f'export {scratch}="${{TMPDIR:-${{SLURM_TMPDIR:-}}}}"',
        "threads=${SLURM_CPUS_PER_TASK:-${SLURM_CPUS_ON_NODE:-1}}",
        f'echo "vorn slurm: chunk $SLURM_ARRAY_TASK_ID of {n_chunks} on $(hostname), '
        '$threads threads"',
        f'[ -z "${scratch}" ] || echo "vorn slurm: node-local scratch ${scratch}"',
    ]
    if task_sleep > 0:
        body.append(f"sleep {task_sleep:g}")
    body.append(f"exec {cmd}")
    return "\n".join(head + body) + "\n"


def merge_script(out: str, sched: List[str], retries: int = DEFAULT_RETRIES) -> str:
    """The merge job of round $1 (0 when not given): the chunk files
    checked and merged into the study's output files, or the missing ones
    submitted again with the merge job of the next round."""
    head = _header("vorn-merge", out, "merge-%j.out", sched)
    body = [
        "",
        "# Written by vorn slurm: checks every chunk file against the study's digest and",
        "# merges them into the output files. Missing or damaged chunks are submitted",
        f"# again, with this job after them (its argument: the round), at most {retries} times;",
        "# then it names those still missing, writes nothing and exits with 3.",
        "set -eu",
        f"export PYTHONPATH={shlex.quote(vorn_pythonpath())}${{PYTHONPATH:+:$PYTHONPATH}}",
        f"exec {_shell_join(vorn_command() + [MERGE_COMMAND, out, '--retries', str(retries)])}"
        ' --round "${1:-0}"',
    ]
    return "\n".join(head + body) + "\n"


def _write_script(path: str, text: str) -> None:
    from .files import write_atomic
    # Names and values come from the command line as the system gave them,
    # bytes that are no UTF-8 included.
    write_atomic(path, text.encode("utf-8", "surrogateescape"))
    os.chmod(path, 0o755)


def _shell_join(words: Sequence[str]) -> str:
    return " ".join(shlex.quote(w) for w in words)


# ---- the scheduler -------------------------------------------------------------

def merge_dependency(array_id: str) -> List[str]:
    # afterany: the merge runs however the tasks ended (a lost node, a time
    # limit), so that it can submit again what is missing.
    return [f"--dependency=afterany:{array_id}"]


def submit_commands(perm_path: str, merge_path: str) -> List[str]:
    return [f"jid=$(sbatch --parsable {shlex.quote(perm_path)})",
            f"sbatch --dependency=afterany:${{jid%%;*}} {shlex.quote(merge_path)}"]


def sbatch(words: List[str]) -> str:
    """Submits with sbatch --parsable; returns the job id. Inside a job (the
    merge job submitting again), the job's own SLURM_ variables are left
    out, so that the new job's come from its script alone."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_") or k == "SLURM_CONF"}
    try:
        r = subprocess.run(["sbatch", "--parsable"] + words, capture_output=True, text=True,
                           env=env)
    except OSError as e:
        raise SlurmError(f"cannot run sbatch ({e.strerror}); is SLURM's client on the PATH?")
    if r.returncode != 0:
        raise SlurmError(f"sbatch {words[-1]} failed: {(r.stderr or r.stdout).strip()}")
    # --parsable prints "jobid" or "jobid;cluster".
    job = r.stdout.strip().splitlines()[-1].split(";")[0] if r.stdout.strip() else ""
    if not job.isdigit():
        raise SlurmError(f"sbatch gave no job id: {r.stdout.strip()!r}")
    return job


def current_record(args: argparse.Namespace, n_chunks: int) -> Optional[dict]:
    """The chunk record this command line gives its chunks (the inputs, read
    here, and the settings), which every finished chunk must match to count
    as done: a chunk of other inputs or settings belongs to another study."""
    from . import _study, cli
    try:
        study, X, C, options = cli.load_request(args)
        planned = cli.plan_study(study, X, C, options)
        digest = _study.planned_digest(planned)
    except (InputError, ValueError, TypeError) as e:
        raise SlurmError("cannot read the study, against which its chunks are checked: "
                         + cli.in_flags(str(e), args))
    settings = _study.planned_settings(planned)
    if n_chunks > int(settings["n_perm"]):
        raise SlurmError(f"--chunks {n_chunks} is more than the study's {settings['n_perm']} "
                         "rearrangements.")
    return cli.chunk_record(args, study, C, options, settings, digest, 1, n_chunks)


def _missing_chunks(out: str, n_chunks: int,
                    expected: Optional[dict]) -> Tuple[List[int], str]:
    from . import chunks
    done, missing, bad = chunks.survey(out, n_chunks, expected=expected)
    todo = sorted(set(missing) | set(bad))
    lines = [f"vorn slurm: {len(done)} of {n_chunks} chunks done"]
    if missing:
        lines.append(f"vorn slurm: missing: chunk{'s' if len(missing) > 1 else ''} "
                     f"{', '.join(map(str, sorted(missing)))}")
    for i in sorted(bad):
        what = "of another study" if bad[i].startswith("belongs to another study") else "unusable"
        lines.append(f"vorn slurm: {what}: chunk {i} ({bad[i]})")
    return todo, "\n".join(lines)


def _refuse_other_splits(out: str, n_chunks: int) -> None:
    """Chunk files of another number of chunks in OUT/chunks would make the
    merge refuse the folder once every task has run: refused now."""
    from . import chunks
    other = sorted({k for _, _, k in chunks.chunk_files(out) if k != n_chunks})
    if other:
        raise SlurmError(f"{os.path.join(out, 'chunks')} holds chunk files of "
                         f"{' and '.join(map(str, other))} chunks, which vorn merge would refuse "
                         f"beside these {n_chunks}: remove them, or give --chunks "
                         f"{other[0]}.")


def _refuse_if_running(slurm_dir: str) -> None:
    """Submitting while tasks of an earlier array for the same folder still
    run would compute their chunks twice, and a resubmission would count
    their chunks as missing; refuse while squeue lists any of them."""
    ids = [job for array_id, _, merge_id in read_jobs(os.path.dirname(slurm_dir))
           for job in (array_id, merge_id)]
    if not ids:
        return
    active = []
    for job in ids:
        # One id at a time: squeue fails on an id the scheduler has forgotten,
        # and a forgotten job has ended.
        try:
            r = subprocess.run(["squeue", "-h", "-o", "%i", "-j", job],
                               capture_output=True, text=True)
        except OSError:
            return
        active += [line.strip() for line in r.stdout.splitlines()
                   if line.strip() and line.strip() not in active]
    if active:
        raise SlurmError(f"jobs of an earlier submission are still queued or running "
                         f"({', '.join(active)}); wait for them or scancel them, then submit "
                         "again.")


# ---- the study's record and the merge job ---------------------------------------

@dataclass
class StudyState:
    """What vorn slurm records of a study in OUT/slurm/study.json, for the
    merge job and `vorn status`: the number of chunks, the merge job's
    rounds of resubmission, the array scripts, the tasks' vorn perm words,
    the rearrangements asked for (--n-perm; fewer when fewer exist), and
    the record every chunk of this study carries (cli.chunk_record of
    chunk 1, whose run digest a chunk must match), once the inputs have
    been read (by --resubmit-missing, or by the first merge job)."""
    chunks: int
    retries: int
    max_running: Optional[int]
    perm_script: str
    merge_script: str
    words: List[str]
    n_perm_asked: int
    record: Optional[dict]


def write_state(out: str, state: StudyState) -> None:
    from .files import write_atomic
    text = json.dumps(dict(asdict(state), format=STATE_FORMAT), sort_keys=True, indent=1)
    write_atomic(os.path.join(out, "slurm", STATE), text.encode("utf-8", "surrogateescape"))


def read_state(out: str) -> Optional[StudyState]:
    """The StudyState vorn slurm wrote for the study in out, None where
    there is none; SlurmError for a file that is not one."""
    path = os.path.join(out, "slurm", STATE)
    if not os.path.lexists(path):
        return None
    try:
        if not os.path.isfile(path) or os.path.getsize(path) > 64 << 20:
            raise ValueError("not a regular file of vorn slurm's")
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            raw = json.load(f)
        if not isinstance(raw, dict) or raw.pop("format", None) != STATE_FORMAT:
            raise ValueError("not a record of vorn slurm's")
        state = StudyState(**raw)
        if not (_whole(state.chunks, 1) and _whole(state.retries, 0) and
                (state.max_running is None or _whole(state.max_running, 1)) and
                isinstance(state.perm_script, str) and isinstance(state.merge_script, str) and
                isinstance(state.words, list) and all(isinstance(w, str) for w in state.words) and
                _whole(state.n_perm_asked, 1) and
                (state.record is None or isinstance(state.record, dict))):
            raise ValueError("its fields are not those vorn slurm writes")
    except (OSError, ValueError, TypeError) as e:
        raise SlurmError(f"{path} cannot be read ({e}); write it again with the vorn slurm "
                         "command of this study.")
    return state


def _whole(v: Any, lo: int) -> bool:
    return isinstance(v, int) and not isinstance(v, bool) and v >= lo


def add_merge_job_arguments(p: argparse.ArgumentParser) -> None:
    """The arguments of the command the merge job runs (vorn.cli registers it)."""
    p.add_argument("out", metavar="OUT", help="the study's --out folder")
    p.add_argument("--retries", type=_retries, default=DEFAULT_RETRIES, metavar="R",
                   help="rounds of resubmission in all")
    p.add_argument("--round", type=_retries, default=0, metavar="N",
                   help="this merge job's round (0: after the first array)")


def merge_job(args: argparse.Namespace) -> int:
    """The merge job of round args.round: every chunk checked against the
    study's record; all there, they are merged (vorn merge); otherwise the
    missing and damaged ones are submitted again as an array, with the
    merge job of the next round after it, or, after args.retries rounds,
    named, with nothing written. Returns the exit status."""
    out = os.path.abspath(args.out)
    try:
        state = read_state(out)
        if state is None:
            raise SlurmError(f"{os.path.join(out, 'slurm', STATE)} is missing: this folder was "
                             "not written by vorn slurm.")
        if args.round > args.retries:
            raise SlurmError(f"--round {args.round} is beyond --retries {args.retries}.")
        if state.record is None:
            state.record = _study_record(out, state)
        todo, report = _missing_chunks(out, state.chunks, state.record)
        print(report)
        if not todo:
            from .cli import run_merge
            return run_merge(argparse.Namespace(out=out, command_line=["vorn", "merge", out]))
        n_perm = (state.record or {}).get("n_perm")
        listing = _chunk_list(todo, state.chunks, n_perm if isinstance(n_perm, int) else None)
        if args.round >= args.retries:
            print(f"vorn slurm: {listing} still missing or damaged after {args.retries} "
                  f"round{'s' if args.retries != 1 else ''} of resubmission; nothing written. "
                  "Submit them again with the same vorn slurm command and --resubmit-missing.",
                  file=sys.stderr)
            return EXIT_CHUNKS
        return _resubmit(out, state, todo, args.round + 1, args.retries)
    except SlurmError as e:
        print(f"vorn slurm: {e}", file=sys.stderr)
        return EXIT_SCHEDULER
    except InputError as e:
        print(f"vorn slurm: {e}", file=sys.stderr)
        return EXIT_INPUT


def _study_record(out: str, state: StudyState) -> Optional[dict]:
    """The record the study's chunks must carry, from its inputs read now
    (the tasks' words, in the folder the scripts run in), kept in the
    study's state for later rounds and `vorn status`. None, said, when the
    inputs cannot be read: the chunks are then checked against each other."""
    from .cli import build_parser
    try:
        args = build_parser().parse_args(["perm", f"--out={out}", *state.words])
        record = current_record(args, state.chunks)
    except (SlurmError, SystemExit) as e:
        print(f"vorn slurm: the chunks are checked against each other only: "
              f"{e if isinstance(e, SlurmError) else 'the recorded words do not parse'}",
              file=sys.stderr)
        return None
    if record is not None:
        try:
            write_state(out, StudyState(**dict(asdict(state), record=record)))
        except OSError:
            pass  # the next round reads the inputs again
    return record


def _chunk_list(indices: Sequence[int], n_chunks: int, n_perm: Optional[int]) -> str:
    from .cli import _ranges_text
    word = "chunks" if len(indices) > 1 else "chunk"
    return f"{len(indices)} of {n_chunks} {word} ({_ranges_text(indices, n_chunks, n_perm)})"


def _resubmit(out: str, state: StudyState, todo: List[int], round_: int, retries: int) -> int:
    """The chunks todo submitted again from the study's array script, and
    the merge job of round round_ after them."""
    array = array_ranges(todo) + (f"%{state.max_running}" if state.max_running else "")
    chunk_word = f"chunk{'s' if len(todo) > 1 else ''} {array_ranges(todo)} of {state.chunks}"
    array_id, merge_id = _submit_pair([f"--array={array}", state.perm_script],
                                      state.merge_script, round_, chunk_word)
    record_jobs(out, array_id, todo, merge_id, round_)
    print(f"vorn slurm: round {round_} of {retries}: submitted {chunk_word} again as array job "
          f"{array_id}, and merge job {merge_id} after it")
    return 0
