"""``vorn status OUT``: how far a study split into chunks has come.

It reads every chunk file in ``OUT/chunks/`` (each checked as the merge
checks it: whole, undamaged, and of this study, against the record vorn
slurm keeps in ``OUT/slurm/study.json`` when there is one) and, for the
chunks not done, the jobs vorn slurm submitted (``OUT/slurm/jobs``): their
states from squeue where it answers, else what was submitted. The time left
is estimated from the finished chunks' own times, which each chunk file
records.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import subprocess
import sys
import zipfile
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Sequence

import numpy as np

from . import chunks
from .cli import EXIT_INPUT, EXIT_OK
from .slurm import SlurmError, array_ranges, read_jobs, read_state

HELP = ("show a study's progress: chunks done, running or queued (with their job ids), "
        "missing or damaged, the rearrangements done of the total, and the time left")
DESCRIPTION = (
    "Show how far the study in OUT has come: the chunks done; those running or queued, with "
    "their SLURM job ids and nodes (from squeue where it answers, else from the submissions "
    "vorn slurm recorded in OUT/slurm/jobs); those missing or damaged (every chunk file is "
    "read and checked, as vorn merge checks it); the rearrangements done of the total; and "
    "an estimate of the time left from the finished chunks' own times. It changes nothing.")


def add_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("out", metavar="OUT", help="the study's --out folder")


@dataclass
class Task:
    """A job of the scheduler's that computes a chunk: its id (array_task),
    its state (squeue's, or None when squeue did not answer), its node and
    the seconds it has run."""
    job: str
    state: Optional[str]
    node: str = ""
    elapsed: float = 0.0


@dataclass
class Progress:
    """What `vorn status` reports of a study folder."""
    out: str
    n_chunks: int
    n_perm: Optional[int]
    done: List[int]
    missing: List[int]
    bad: Dict[int, str]
    tasks: Dict[int, Task]
    sizes: Dict[int, int]
    seconds: Dict[int, float]
    merges: List[Task] = field(default_factory=list)
    # The total asked for, when neither a chunk nor the record says it.
    n_perm_asked: Optional[int] = None
    # The merge job of the latest submission.
    last_merge: Optional[str] = None
    squeue: bool = True
    other_splits: List[int] = field(default_factory=list)


def run(args: argparse.Namespace) -> int:
    try:
        progress = survey(args.out)
    except SlurmError as e:
        print(f"vorn status: {e}", file=sys.stderr)
        return EXIT_INPUT
    if progress is None:
        print(f"vorn status: {os.path.abspath(args.out)} holds no study: no chunk files in its "
              "chunks folder and no record of vorn slurm's.", file=sys.stderr)
        return EXIT_INPUT
    print("\n".join(report(progress)))
    return EXIT_OK


def survey(out: str) -> Optional[Progress]:
    """The Progress of the study in out; None when out holds none."""
    out = os.path.abspath(out)
    state = read_state(out)
    found = chunks.chunk_files(out)
    splits = sorted({k for _, _, k in found})
    if state is not None:
        n_chunks = state.chunks
    elif splits:
        n_chunks = max(splits, key=lambda k: sum(1 for _, _, n in found if n == k))
    else:
        return None
    record = state.record if state is not None else None
    done, missing, bad = chunks.survey(out, n_chunks, expected=record)
    n_perm = record.get("n_perm") if record else None
    seconds: Dict[int, float] = {}
    for i in done:
        meta = _record(chunks.chunk_path(out, i, n_chunks))
        if n_perm is None and isinstance(meta.get("n_perm"), int):
            n_perm = meta["n_perm"]
        s = meta.get("seconds")
        if isinstance(s, (int, float)) and not isinstance(s, bool) and math.isfinite(s) and s >= 0:
            seconds[i] = float(s)
    sizes = {}
    if isinstance(n_perm, int) and n_chunks <= n_perm:
        sizes = {i: last - first + 1 for i in range(1, n_chunks + 1)
                 for first, last in [chunks.chunk_range(i, n_chunks, n_perm)]}
    progress = Progress(out=out, n_chunks=n_chunks, n_perm=n_perm if isinstance(n_perm, int)
                        else None, done=done, missing=missing, bad=bad, tasks={}, sizes=sizes,
                        seconds=seconds, other_splits=[k for k in splits if k != n_chunks],
                        n_perm_asked=state.n_perm_asked if state is not None else None)
    _find_tasks(progress, set(missing) | set(bad))
    return progress


def _record(path: str) -> dict:
    """The JSON record of a chunk file that chunks.survey has found whole
    ({} if it has changed since into something else)."""
    try:
        with zipfile.ZipFile(path) as z, z.open("meta.npy") as m:
            meta = json.loads(bytes(np.lib.format.read_array(m, allow_pickle=False)))
    except (OSError, KeyError, ValueError, zipfile.BadZipFile):
        return {}
    return meta if isinstance(meta, dict) else {}


def _find_tasks(progress: Progress, wanted: set) -> None:
    """The jobs that compute the chunks not done, and the merge jobs, from
    squeue for the submissions OUT/slurm/jobs records (the latest array of
    a chunk wins); without squeue, each such chunk's latest submission,
    its state unknown."""
    submissions = read_jobs(progress.out)
    latest: Dict[int, str] = {}
    for array_id, indices, _ in submissions:
        for i in indices:
            if i in wanted:
                latest[i] = array_id
    arrays = sorted(set(latest.values()), key=int)
    merges = [merge_id for _, _, merge_id in submissions[-3:]]
    if submissions:
        progress.last_merge = submissions[-1][2]
    try:
        for array_id in arrays:
            for job, task in _squeue(array_id).items():
                m = re.fullmatch(rf"{array_id}_(\d+)", job)
                if m and latest.get(int(m.group(1))) == array_id:
                    progress.tasks[int(m.group(1))] = task
        for merge_id in merges:
            progress.merges += _squeue(merge_id).values()
    except (OSError, subprocess.TimeoutExpired):
        progress.squeue = False
        progress.tasks = {i: Task(job=f"{a}_{i}", state=None) for i, a in latest.items()}
        progress.merges = []


def _squeue(job: str) -> Dict[str, Task]:
    """squeue's jobs of one id (an array's tasks one by one); {} when the
    scheduler no longer knows it. OSError when squeue cannot be run,
    TimeoutExpired when it does not answer within a minute."""
    r = subprocess.run(["squeue", "-h", "-r", "-j", job, "-o", "%i|%T|%N|%M"],
                       capture_output=True, text=True, timeout=60)
    found = {}
    if r.returncode == 0:
        for line in r.stdout.splitlines():
            w = line.strip().split("|")
            if len(w) == 4:
                found[w[0]] = Task(job=w[0], state=w[1], node=w[2], elapsed=_clock(w[3]))
    return found


def _clock(text: str) -> float:
    """Seconds of squeue's [days-][hours:]minutes:seconds; 0 if not that."""
    m = re.fullmatch(r"(?:(\d+)-)?(?:(\d+):)?(\d+):(\d+)", text.strip())
    if not m:
        return 0.0
    d, h, mi, s = (int(g) if g else 0 for g in m.groups())
    return float(((d * 24 + h) * 60 + mi) * 60 + s)


def _duration(seconds: float) -> str:
    if seconds < 0.5:
        return "under a second"
    seconds = int(round(seconds))
    if seconds < 60:
        return f"{seconds} s"
    if seconds < 3600:
        return f"{seconds // 60} min {seconds % 60:02d} s"
    return f"{seconds // 3600} h {seconds % 3600 // 60:02d} min"


def report(p: Progress) -> List[str]:
    """The lines `vorn status` prints."""
    K = p.n_chunks
    running = {i: t for i, t in p.tasks.items() if t.state in ("RUNNING", "COMPLETING")}
    queued = {i: t for i, t in p.tasks.items() if t.state is not None and i not in running}
    submitted = {i: t for i, t in p.tasks.items() if t.state is None}
    active = set(running) | set(queued) | set(submitted)
    missing = [i for i in p.missing if i not in active]
    bad = {i: r for i, r in p.bad.items() if i not in active}
    total = (f" of {p.n_perm} rearrangements" if p.n_perm is not None else
             f" of {p.n_perm_asked} rearrangements asked for" if p.n_perm_asked else "")
    lines = [f"vorn status: {p.out} ({K} chunk{'s' if K > 1 else ''}{total})"]
    lines.append(f"done:      {len(p.done)} of {K}" + _ranges(p.done))
    lines.append(f"running:   {len(running)}" + _tasks(running, True))
    lines.append(f"queued:    {len(queued)}" + _tasks(queued, False))
    if submitted:
        lines.append(f"submitted: {len(submitted)}" + _tasks(submitted, False)
                     + " (squeue cannot be run here: queued, running or ended)")
    lines.append(f"missing:   {len(missing)}" + _ranges(missing))
    lines.append(f"damaged:   {len(bad)}" + ("" if not bad else ": " + "; ".join(
        f"chunk {i} ({why})" for i, why in bad.items())))
    for i in sorted(set(p.bad) & active):
        lines.append(f"           chunk {i}'s file is unusable ({p.bad[i]}); "
                     f"job {p.tasks[i].job} computes it again")
    if p.other_splits:
        lines.append("           beside them, chunk files of "
                     + " and ".join(map(str, p.other_splits))
                     + " chunks, which vorn merge refuses")
    if p.sizes:
        n_done = sum(p.sizes[i] for i in p.done)
        pct = 100.0 * n_done / p.n_perm if p.n_perm else 0.0
        lines.append(f"rearrangements: {n_done} of {p.n_perm} done ({pct:.1f} %)")
    elif p.n_perm_asked:
        lines.append(f"rearrangements: 0 of {p.n_perm_asked} asked for done")
    else:
        lines.append("rearrangements: unknown (no chunk and no record says how many)")
    lines.append("time left: " + _time_left(p, running))
    for t in p.merges:
        lines.append(f"merge job: {t.job} {t.state.lower() if t.state else ''}".rstrip())
    gave_up = _gave_up(p)
    if gave_up:
        lines.append(gave_up)
    merged = os.path.join(p.out, "vorn_run.json")
    if len(p.done) == K and os.path.isfile(merged):
        lines.append(f"merged:    yes ({merged})")
    return lines


def _estimate(seconds: float) -> str:
    text = _duration(seconds)
    return text if text.startswith("under") else f"about {text}"


def _gave_up(p: Progress) -> str:
    """When the latest merge job has ended without merging, having spent
    its rounds of resubmission: a line that says so (its log tells)."""
    if p.last_merge is None or p.merges or not p.squeue or len(p.done) == p.n_chunks:
        return ""
    log = os.path.join(p.out, "slurm", "logs", f"merge-{p.last_merge}.out")
    try:
        with open(log, "rb") as f:
            text = f.read(1 << 20).decode("utf-8", "replace")
    except OSError:
        return ""
    if "still missing or damaged after" not in text:
        return ""
    return (f"merge job: {p.last_merge} ended without merging, its rounds of resubmission spent "
            f"({log}); submit the rest with the same vorn slurm command and --resubmit-missing")


def _ranges(indices: Sequence[int]) -> str:
    word = "chunks" if len(indices) > 1 else "chunk"
    return f" ({word} {array_ranges(indices)})" if indices else ""


def _tasks(tasks: Dict[int, Task], with_node: bool) -> str:
    if not tasks:
        return ""
    words = []
    for i, t in sorted(tasks.items()):
        where = f" on {t.node}, {_duration(t.elapsed)}" if with_node and t.node else ""
        words.append(f"chunk {i} (job {t.job}{where})")
    return ": " + ", ".join(words)


def _time_left(p: Progress, running: Dict[int, Task]) -> str:
    """The chunks left times the finished chunks' mean time per
    rearrangement, less what the running ones have done, spread over the
    tasks running now (one when none is)."""
    left = [i for i in range(1, p.n_chunks + 1) if i not in set(p.done)]
    if not left:
        return "none"
    timed = [i for i in p.done if i in p.seconds and p.sizes.get(i)]
    if not timed:
        return "unknown (no finished chunk records its time yet)"
    per_perm = sum(p.seconds[i] for i in timed) / sum(p.sizes[i] for i in timed)
    work = 0.0
    for i in left:
        own = per_perm * p.sizes[i]
        work += max(0.0, own - running[i].elapsed) if i in running else own
    at_once = max(1, len(running))
    mean = per_perm * sum(p.sizes[i] for i in timed) / len(timed)
    text = (f"{_estimate(work / at_once)} ({len(left)} chunk{'s' if len(left) > 1 else ''}"
            f" left, {mean:.1f} s each on average, {at_once} at a time)")
    if not p.tasks:
        text += "; no task is queued or running for them"
    return text
