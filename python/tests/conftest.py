"""Shared fixtures: the build under test (VORN_BUILD, default <repo>/build),
its Python package first on the path, and Octave with the build's modules."""

import os
import shutil
import subprocess
import sys
import tempfile

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.path.abspath(os.environ.get("VORN_BUILD", os.path.join(ROOT, "build")))
PYDIR = os.path.join(BUILD, "python")
OCTDIR = os.path.join(BUILD, "octave")

if not os.path.isdir(os.path.join(PYDIR, "vorn")):
    raise SystemExit(f"{PYDIR}/vorn is missing: build first (make python)")
sys.path.insert(0, PYDIR)


def run_octave(script: str, cwd: str) -> subprocess.CompletedProcess:
    """Runs an Octave script with the build's modules on the path; fails the
    test with Octave's output when Octave fails."""
    path = os.path.join(cwd, "vorn_case_script.m")
    with open(path, "w") as f:
        f.write(script)
    proc = subprocess.run(
        ["octave-cli", "--no-history", "--norc", "--quiet", "--path", OCTDIR, "--eval",
         "try, source('vorn_case_script.m'); catch err, disp(['error: ' err.message]); "
         "exit(1); end"],
        cwd=cwd, capture_output=True, text=True, timeout=600)
    if proc.returncode != 0:
        pytest.fail("Octave failed:\n" + proc.stdout[-3000:] + proc.stderr[-3000:])
    return proc


@pytest.fixture(scope="session")
def octave():
    """run(script, cwd) in Octave; skips when Octave or the modules are missing."""
    if shutil.which("octave-cli") is None:
        pytest.skip("octave-cli is not installed")
    if not os.path.exists(os.path.join(OCTDIR, "vornmap.mex")):
        pytest.skip(f"the Octave modules are not built in {OCTDIR}")
    return run_octave


def octave_has(module: str) -> bool:
    return os.path.exists(os.path.join(OCTDIR, module + ".mex"))


def recorder_script(log) -> str:
    """A stand-in for a program (sbatch, squeue, the task's interpreter):
    it appends its name and arguments to the JSON-lines file log."""
    return f"""#!{sys.executable}
import json, os, sys
with open({str(log)!r}, "a") as f:
    f.write(json.dumps({{"prog": os.path.basename(sys.argv[0]), "argv": sys.argv[1:]}}) + "\\n")
"""


def run_cli(argv, capsys):
    """vorn's command line on argv: its exit status and what it printed."""
    from vorn import cli

    status = cli.main(argv)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def workdir():
    with tempfile.TemporaryDirectory(prefix="vorn-test-") as d:
        yield d
