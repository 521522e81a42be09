#!/usr/bin/python3
"""The report's cost (run by scripts/bench):

  /usr/bin/python3 bench/bench_report.py BUILD

For the bench's two study sizes, a 91 x 109 x 91 volume of 2 mm voxels
(about 254,000 in an ellipsoidal mask; two blobs of effect) and two
icospheres of 10,242 vertices, N = 20 maps each: one `vorn perm` of 100
rearrangements writes the files, then the report (vorn.report's inputs from
the maps, the clusters, the pictures and the page) is made again five times
from the same result, each timed. Prints the minimum, median and maximum and
the page's size, against the goal of two seconds.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(sys.argv[1] if len(sys.argv) > 1 else "build", "python"))
from vorn import cli, report  # noqa: E402
from vorn.meshes import icosphere  # noqa: E402
from figures import record  # noqa: E402  (bench/figures.py, beside this script)

GOAL_S = 2.0


def write_inputs(folder):
    import nibabel as nib
    from nibabel.gifti import GiftiDataArray, GiftiImage
    from scipy import ndimage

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


def main():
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
            res = cli.permtest(*cli.permtest_arguments(study, X, C), **options)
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


if __name__ == "__main__":
    main()
