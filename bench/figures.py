"""The headline figures of one `make bench` run: scripts/bench names a file
in BENCH_FIGURES, every stage adds "key value" lines to it, and the last
table sets them beside bench/before.txt."""
import os


def record(key, value):
    """Adds a headline figure to the run's list, if it keeps one."""
    path = os.environ.get("BENCH_FIGURES")
    if path:
        with open(path, "a") as f:
            f.write(f"{key} {value}\n")
