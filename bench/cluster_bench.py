#!/usr/bin/python3
"""The study's time per rearrangement with cluster inference on against
off (run by scripts/bench):

  /usr/bin/python3 bench/cluster_bench.py BUILD [--quick] [--base BASE]

The bench volume's study of bench/tail_bench.py (91 x 109 x 91, a
brain-shaped mask of about 228,000 voxels, N = 20, sign flips) by
vorn.permtest in this process on all cores, 200 rearrangements a call,
with cluster_threshold='p=0.01' and without, the two alternated in 5 pairs
so that both see the same load; the time per rearrangement is a call's
over its rearrangements, and the figure is the median over the pairs of
on / off (goal: at most 1.10). --quick: the 46 x 55 x 46 grid, 100
rearrangements, 3 pairs.

--base BASE sets another build (main before a change, say) beside BUILD
in the same run: each build measures its pairs in a process of its own,
the two taken in turn twice (BASE, BUILD, BASE, BUILD), and each gets the
median of its ratios over all its pairs; the headline figure stays
BUILD's.
"""
import json
import os
import subprocess
import sys
import time
from typing import Dict, List

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROUNDS = 2  # turns of each build with --base


def measure(build: str, quick: bool) -> Dict[str, List[float]]:
    """The pairs of one build, in this process: ms per rearrangement with
    clusters on and off."""
    sys.path.insert(0, os.path.join(build, "python"))
    import vorn
    from tail_bench import study  # bench/tail_bench.py, beside this script

    grid = (46, 55, 46) if quick else (91, 109, 91)
    perms, pairs = (100, 3) if quick else (200, 5)
    Y, mask = study(grid, 20)
    vorn.permtest(Y, None, None, n_perm=20, seed=1, mask=mask)  # threads and pages warm

    times: Dict[str, List[float]] = {"on": [], "off": [], "cpu_on": [], "cpu_off": []}
    for i in range(pairs):
        # the order within a pair alternates, so neither always goes first
        for clusters in ((True, False) if i % 2 == 0 else (False, True)):
            options = {"cluster_threshold": "p=0.01"} if clusters else {}
            t0, c0 = time.perf_counter(), time.process_time()
            vorn.permtest(Y, None, None, n_perm=perms, seed=1, mask=mask, **options)
            name = "on" if clusters else "off"
            times[name].append((time.perf_counter() - t0) * 1e3 / perms)
            times["cpu_" + name].append((time.process_time() - c0) * 1e3 / perms)
    return dict(times, voxels=[float(mask.sum())], load=[os.getloadavg()[0]])


def child(build: str, quick: bool) -> Dict[str, List[float]]:
    """measure() in a process of its own, so that two builds' packages
    never meet in one interpreter."""
    argv = [sys.executable, os.path.abspath(__file__), build, "--child"]
    out = subprocess.run(argv + (["--quick"] if quick else []), check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def summary(name: str, runs: Dict[str, List[float]], grid: str, perms: int) -> float:
    """Prints a build's pairs; returns the median of their ratios."""
    on, off = np.array(runs["on"]), np.array(runs["off"])
    ratio = float(np.median(on / off))
    cpu = float(np.median(np.array(runs["cpu_on"]) / np.array(runs["cpu_off"])))
    load = ", ".join(f"{x:.2f}" for x in runs["load"])
    print(f"clusters{name}, {grid}, {int(runs['voxels'][0])} voxels, N = 20, {perms} "
          f"rearrangements a call, {len(on)} pairs: with cluster_threshold 'p=0.01' "
          f"{np.median(on):.2f} ms per rearrangement, without {np.median(off):.2f} ms "
          f"(on {', '.join(f'{x:.2f}' for x in on)}; off {', '.join(f'{x:.2f}' for x in off)}); "
          f"the process's CPU time on / off {cpu:.3f}; load {load} (the 1-minute average at "
          f"the end of each measuring process) on {os.cpu_count()} cores")
    return ratio


def main() -> None:
    build = sys.argv[1] if len(sys.argv) > 1 and not sys.argv[1].startswith("-") else "build"
    quick = "--quick" in sys.argv
    sys.path.insert(0, HERE)
    if "--child" in sys.argv:
        print(json.dumps(measure(build, quick)))
        return
    base = sys.argv[sys.argv.index("--base") + 1] if "--base" in sys.argv else None
    grid = "46 x 55 x 46" if quick else "91 x 109 x 91"
    perms = 100 if quick else 200
    label = "clusters: time per rearrangement, on / off (median)"
    if base is None:
        runs = measure(build, quick)
    else:
        both: Dict[str, Dict[str, List[float]]] = {}
        for _ in range(ROUNDS):
            for name, path in (("base", base), ("build", build)):
                got = child(path, quick)
                into = both.setdefault(name, {"voxels": got["voxels"]})
                for key, value in got.items():
                    if key != "voxels":
                        into[key] = into.get(key, []) + value
        ratio_base = summary(f" (base {base})", both["base"], grid, perms)
        base_label = "clusters (base): time per rearrangement, on / off"
        print(f"{base_label:<56} {ratio_base:8.3f}   goal <= 1.10")
        runs = both["build"]
    ratio = summary("" if base is None else f" ({build})", runs, grid, perms)
    print(f"{label:<56} {ratio:8.3f}   goal <= 1.10")
    from figures import record  # bench/figures.py, beside this script
    record("cluster_on_ms", float(np.median(runs["on"])))
    record("cluster_off_ms", float(np.median(runs["off"])))
    record("cluster_over_off", ratio)


if __name__ == "__main__":
    main()
