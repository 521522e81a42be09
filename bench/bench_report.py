#!/usr/bin/python3
"""The report's cost (run by scripts/bench):

  /usr/bin/python3 bench/bench_report.py BUILD
  /usr/bin/python3 bench/bench_report.py BUILD --rows 1,3,4 [--base BUILD0] [--reps 5]
                                         [--n-perm 200] [--data DIR]

Without --rows, for the bench's two study sizes, a 91 x 109 x 91 volume of
2 mm voxels (about 254,000 in an ellipsoidal mask; two blobs of effect) and
two icospheres of 10,242 vertices, N = 20 maps each: one `vorn perm` of 100
rearrangements writes the files, then the report (vorn.report's inputs from
the maps, the clusters, the pictures and the page) is made again five times
from the same result, each timed. Prints the minimum, median and maximum and
the page's size, against the goal of two seconds.

With --rows, on the data of bench/studies.py's rows (made there once and
kept, in BUILD/bench/studies-data or --data): each measurement is a process
of its own, so that matplotlib's import is paid as a command pays it, the
builds taking turns (BUILD0 first) --reps times. A process reads the row's
files as `vorn perm` does and runs the study with --n-perm rearrangements
(the report's work does not grow with them), then makes the report in two
ways:

- after: all of it once the study is done (what every build before the
  report was prepared beside the study did);
- beside (a build with vorn.report.begin): its preparation begun on a
  thread as the study starts, as `vorn perm` does; then "wait" is how long
  the preparation still ran once the study was done (none when the study
  outlasts it, as a row's full study does) and "after" what is left.

Printed per row and build: the minimum, median and maximum of each part,
the study's time beside them, and the load (uptime's figures).
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL_S = 2.0
PY = "/usr/bin/python3"


def import_vorn(build):
    sys.path.insert(0, os.path.join(build, "python"))
    from vorn import cli, report

    return cli, report


def run_study(cli, study, X, C, options):
    """The study as `vorn perm` runs it: planned once, then run (a build
    from before the plan was kept calls permtest)."""
    if hasattr(cli, "run_planned"):
        return cli.run_planned(cli.plan_study(study, X, C, options))
    return cli.permtest(*cli.permtest_arguments(study, X, C), **options)


def write_inputs(folder):
    import nibabel as nib
    from nibabel.gifti import GiftiDataArray, GiftiImage
    from scipy import ndimage
    from vorn.meshes import icosphere

    rng = np.random.default_rng(0)
    shape = (91, 109, 91)
    affine = np.array([[-2.0, 0, 0, 90], [0, 2, 0, -126], [0, 0, 2, -72], [0, 0, 0, 1]])
    grid = np.indices(shape)
    radii = (np.array(shape) * np.array([0.4, 0.42, 0.4]))[:, None, None, None]
    mask = (((grid - (np.array(shape)[:, None, None, None] - 1) / 2) / radii) ** 2).sum(0) <= 1
    data = np.empty(shape + (20,), np.float32)
    for j in range(20):
        data[..., j] = ndimage.gaussian_filter(rng.standard_normal(shape).astype(np.float32),
                                               1.5) * 4
    data[55:62, 40:48, 40:47] += 1.0
    data[20:26, 70:78, 50:56] -= 1.0
    data *= mask[..., None]
    nib.save(nib.Nifti1Image(data, affine), os.path.join(folder, "maps.nii.gz"))
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), os.path.join(folder, "mask.nii.gz"))
    xyz, faces = icosphere(5, radius=70.0)
    verts = np.vstack([xyz - [80.0, 0, 0], xyz + [80.0, 0, 0]])
    tris = np.vstack([faces, faces + len(xyz)]).astype(np.int32)
    nib.save(GiftiImage(darrays=[
        GiftiDataArray(verts.astype(np.float32), intent="NIFTI_INTENT_POINTSET"),
        GiftiDataArray(tris, intent="NIFTI_INTENT_TRIANGLE")]),
        os.path.join(folder, "both.surf.gii"))
    Y = rng.standard_normal((len(verts), 20)).astype(np.float32)
    Y[np.linalg.norm(verts - [-80, 0, 70], axis=1) < 25] += 1.0
    nib.save(GiftiImage(darrays=[GiftiDataArray(Y[:, j]) for j in range(20)]),
             os.path.join(folder, "maps.func.gii"))
    return {"volume": ["maps.nii.gz", "--mask", "mask.nii.gz"],
            "surface": ["maps.func.gii", "--surface", "both.surf.gii"]}


def main_synthetic(build):
    cli, report = import_vorn(build)
    from figures import record  # bench/figures.py, beside this script

    with tempfile.TemporaryDirectory(prefix="vorn-bench-report-") as d:
        studies = write_inputs(d)
        os.chdir(d)
        for name, inputs in studies.items():
            out = f"out-{name}"
            argv = ["perm", *inputs, "--n-perm", "100", "--no-progress", "--out", out]
            if cli.main(argv) != 0:
                raise SystemExit(f"bench_report: vorn perm failed for the {name} study")
            args = cli.build_parser().parse_args(argv)
            study, X, C, options = cli.load_request(args)
            res = run_study(cli, study, X, C, options)
            record_json = cli.json.load(open(os.path.join(out, cli.PROVENANCE)))
            times, size = [], 0
            for _ in range(5):
                t0 = time.perf_counter()
                inputs_record = cli._report_inputs(args, study, X, options)
                files = report.report_files(out, res=res, template=study.template,
                                            inputs=inputs_record,
                                            settings=record_json["settings"],
                                            files=record_json["files"])
                times.append(time.perf_counter() - t0)
                size = len(dict(files)[os.path.join(out, report.REPORT)])
            print(f"report, {name} ({res.mask.sum()} elements in the mask): min "
                  f"{min(times):.2f} s, median {statistics.median(times):.2f} s, max "
                  f"{max(times):.2f} s (goal <= {GOAL_S:g} s); report.html {size / 1e3:.0f} kB")
            record(f"report_{name}_s", min(times))


# ------------------------------------------------------------------ rows


def row_argv(info, setup, n_perm, out):
    """The row's `vorn perm` arguments (bench/studies.py's), with n_perm."""
    argv = ["perm", *info["inputs"]]
    if "surface" in info:
        argv += ["--surface", info["surface"], "-E", str(setup["E"]), "-H", str(setup["H"])]
    else:
        argv += ["--mask", info["mask"]]
    return argv + ["--n-perm", str(n_perm), "--no-progress", "--out", out]


def child(build, how, argv):
    """One measurement (see the module), its figures as one JSON line."""
    cli, report = import_vorn(build)
    args = cli.build_parser().parse_args(argv)
    study, X, C, options = cli.load_request(args)
    settings = {"contrasts": C.tolist(), "connectivity": 26}
    inputs = lambda: cli._report_inputs(args, study, X, options)  # noqa: E731
    figures = {}
    t0 = time.perf_counter()
    early = report.begin(inputs, template=study.template) if how == "beside" else None
    res = run_study(cli, study, X, C, options)
    t1 = time.perf_counter()
    figures["study"] = t1 - t0
    if early is not None:
        early.thread.join()
        figures["wait"] = time.perf_counter() - t1
    t2 = time.perf_counter()
    files = report.report_files(args.out, res=res, template=study.template,
                                inputs=early if early is not None else inputs(),
                                settings=settings, files=[])
    figures["after"] = time.perf_counter() - t2
    figures["kB"] = len(dict(files)[os.path.join(args.out, report.REPORT)]) / 1e3
    print("BENCH-REPORT " + json.dumps(figures))


def run_child(build, how, argv):
    p = subprocess.run([PY, os.path.abspath(__file__), "--child", build, how,
                        *argv], capture_output=True, text=True, timeout=900)
    for line in p.stdout.splitlines():
        if line.startswith("BENCH-REPORT "):
            return json.loads(line[len("BENCH-REPORT "):])
    raise SystemExit(f"bench_report: a measurement failed ({how}, {build}):\n{p.stdout}\n"
                     f"{p.stderr}")


def spread(values):
    return (f"{statistics.median(values):.3f} s (min {min(values):.3f}, "
            f"max {max(values):.3f})")


def main_rows(args):
    sys.path.insert(0, HERE)
    import studies

    build = os.path.abspath(args.build)
    builds = ([("before", os.path.abspath(args.base))] if args.base else []) + [("now", build)]
    data = args.data or os.path.join(build, "bench", "studies-data")
    print(f"bench_report: {studies.cores()} cores, load {load()} (1, 5, 15 min); {args.reps} "
          f"turns of each build, {args.n_perm} rearrangements; "
          f"builds: {', '.join(f'{a} {b}' for a, b in builds)}")
    for row in [int(r) for r in args.rows.split(",") if r]:
        setup = studies.ROWS[row]
        if setup["kind"] not in ("surface_cli", "volume_cli"):
            raise SystemExit(f"bench_report: row {row} is not a `vorn perm` row")
        folder = os.path.join(data, f"row{row}-" + "-".join(
            str(setup.get(k)) for k in ("V", "N", "grid", "M") if k in setup).replace(" ", ""))
        sys.path.insert(0, os.path.join(build, "python"))
        info = studies.make_data(row, setup, folder)
        print(f"row {row}: {setup['name']}", flush=True)
        found = {}
        with tempfile.TemporaryDirectory(prefix="vorn-bench-report-") as scratch:
            for _ in range(args.reps):
                for label, b in builds:
                    ways = ["after"] + (["beside"] if has_begin(b) else [])
                    for how in ways:
                        argv = row_argv(info, setup, args.n_perm, os.path.join(scratch, label))
                        found.setdefault((label, how), []).append(run_child(b, how, argv))
        for (label, how), runs in found.items():
            parts = ["study", "after"] + (["wait"] if how == "beside" else [])
            print(f"  {label:6s} {how:6s} " + "; ".join(
                f"{p} {spread([r[p] for r in runs])}" for p in parts)
                + f"; report.html {runs[0]['kB']:.0f} kB")
    print(f"bench_report: load at the end {load()}")


def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def has_begin(build):
    with open(os.path.join(build, "python", "vorn", "report.py")) as f:
        return "\ndef begin(" in f.read()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4:])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--rows", help="bench/studies.py's rows to take the data of (1, 3, 4)")
    ap.add_argument("--base", help="a second build, measured in turn with BUILD (before)")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--n-perm", type=int, default=200)
    ap.add_argument("--data", default=os.environ.get("BENCH_STUDIES_DATA"))
    args = ap.parse_args()
    if args.rows:
        main_rows(args)
    else:
        main_synthetic(os.path.abspath(args.build))


if __name__ == "__main__":
    main()
