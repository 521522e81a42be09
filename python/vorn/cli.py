"""The `vorn` command line: a whole permutation study on NIfTI or GIfTI
files (`vorn perm`), the merge of its chunks (`vorn merge`), and, where the
SLURM helper is installed, a job array of chunks (`vorn slurm`).

Exit status: 0 done; 1 the computation failed (memory); 2 bad arguments or
input files; 3 `vorn merge` refused missing or bad chunks.
"""

from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import re
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from typing import (Any, Callable, Dict, Iterator, List, NoReturn, Optional, Sequence, Tuple,
                    TypeVar)

import numpy as np

from . import __version__, chunks, designs, naming, report
from ._api import default_threads
from ._study import ARRAYS as RESULT_ARRAYS
from ._study import TAIL_FIT_ROWS
from ._study import (FIELDS, SCHEME_NAMES, WHEN, PermResult, PlannedStudy, finite_rows,
                     from_core, merge, msg_not_finite, planned_settings, run_planned, to_core)
from ._study import plan_study as _plan_study
from .files import write_together
from .images import InputError, Study, load_study, map_bytes, permtest_arguments

EXIT_OK, EXIT_FAILED, EXIT_INPUT, EXIT_CHUNKS = 0, 1, 2, 3

Number = TypeVar("Number", int, float)

# (vorn's file stem, result field, is a p-value, intent) of each map of a
# contrast, and of an F-test: the rows of vorn.naming's table whose fields
# the result has.
MAPS = tuple((n.vorn, f, n.is_p, n.intent) for f, n in naming.maps(FIELDS, ftests=False))
F_MAPS = tuple((n.vorn, f, n.is_p, n.intent) for f, n in naming.maps(FIELDS, ftests=True))

OUTPUTS_HELP = """\
outputs (in --out, one file per contrast c = 1, 2, ... and map, in the
inputs' format: .nii or .nii.gz with their header and affine, .func.gii
in the surface's vertex order, or .dscalar.nii with the CIFTI inputs'
brain models; a CIFTI study's grayordinates are one graph, each cortex's
vertices joined by its surface's triangles and each subcortical
structure's voxels by its grid, with no edge between structures, and its
corrected p-values come from the maxima over all of them):
  vorn_t_c<c>            the t statistic
  vorn_tfce_c<c>         its TFCE (both signs enhanced when --tail 0)
  vorn_tfce_p_fwe_c<c>   TFCE p-value, family-wise corrected (null of the
                         map maximum of each rearrangement)
  vorn_tfce_p_unc_c<c>   TFCE p-value, uncorrected
  vorn_t_p_fwe_c<c>      t p-value, corrected by the maximum of t
  vorn_p_unc_t_c<c>      t p-value, uncorrected (its own permutation count)
  vorn_p_fdr_c<c>        TFCE p-value, FDR-adjusted (Benjamini-Hochberg over
                         the mask): significant at FDR q where at most q
  vorn_p_fdr_t_c<c>      t p-value, FDR-adjusted
  vorn_p_cfwe_c<c>       with --correct-contrasts, TFCE p-value corrected over
                         every contrast and F-test of the run together
  vorn_p_cfwe_t_c<c>     with --correct-contrasts, t p-value corrected so
and, with --ftests, one file per F-test f = 1, 2, ... (a row of the file)
and map; F-tests are one-sided (larger F is more extreme) whatever --tail:
  vorn_f_f<f>            the F statistic
  vorn_tfce_f<f>         its TFCE
  vorn_tfce_p_fwe_f<f>   TFCE p-value, family-wise corrected
  vorn_tfce_p_unc_f<f>   TFCE p-value, uncorrected
  vorn_f_p_fwe_f<f>      F p-value, corrected by the maximum of F
  vorn_p_unc_f_f<f>      F p-value, uncorrected
  vorn_p_fdr_f<f>        TFCE p-value, FDR-adjusted
  vorn_p_fdr_f_f<f>      F p-value, FDR-adjusted
  vorn_p_cfwe_f<f>       with --correct-contrasts, TFCE p-value corrected over
                         every test of the run
  vorn_p_cfwe_f_f<f>     with --correct-contrasts, F p-value corrected so
with --logp the p maps hold -log10(p) instead (brighter is more
significant), named with logp in place of p: vorn_tfce_logp_fwe_c<c>,
vorn_tfce_logp_unc_c<c>, vorn_t_logp_fwe_c<c>, vorn_logp_unc_t_c<c>,
vorn_logp_fdr_c<c>, vorn_logp_fdr_t_c<c>, vorn_logp_cfwe_c<c>,
vorn_logp_cfwe_t_c<c>, vorn_tfce_logp_fwe_f<f>, vorn_tfce_logp_unc_f<f>,
vorn_f_logp_fwe_f<f>, vorn_logp_unc_f_f<f>, vorn_logp_fdr_f<f>,
vorn_logp_fdr_f_f<f>, vorn_logp_cfwe_f<f>, vorn_logp_cfwe_f_f<f>.
Outside the mask t, F and TFCE are 0 and p is 1. --correct-contrasts
corrects over all tests together (PALM's -corrcon): with contrasts only,
by the largest of their maxima; with F-tests among them, t and F being on
different scales, by each maximum's rank in its own test's null (min-p).
With more than one variance group (--vg) the t files hold Aspin-Welch's v
and the F files the G statistic. A p-value is the number of rearrangements
at least as extreme as the observed data, the observed included, over their
number. Beside the maps, vorn_run.json records the run: the command, vorn's
version, the digest, the settings, the UTC time and the files; report.html
is a page to read (settings, design, each test's clusters of elements at
TFCE p(FWE) < 0.05 and its pictures, self-contained), and
vorn_clusters_c<c>.tsv (_f<f> for F-tests) each test's clusters as a table.
With --accel tail the corrected p maps (TFCE's and the statistic's) take,
where the observed value lies above the tail's threshold, the generalised
Pareto tail's p instead of the count, which goes below 1/n-perm; the maps
vorn_tfce_p_fwe_gpd_c<c>, vorn_t_p_fwe_gpd_c<c> (vorn_tfce_p_fwe_gpd_f<f>,
vorn_f_p_fwe_gpd_f<f>) are 1 there and 0 elsewhere, those p maps'
descriptions say so, and vorn_run.json's "tail_fits" holds each null's fit
(threshold, shape, scale, exceedances, Anderson-Darling statistic ad and its
p ad_p; exceedances 0 where no fit was accepted and every p is the count).
With --save-rearrangements, vorn_rearrangements.txt holds one rearrangement
per line (line k: rearrangement k, the first the unpermuted data): for each
of the N maps in the design's order, the 1-based number of the map whose
values it takes, negative where that map's sign is flipped.
A run's files appear together or not at all; maps an earlier run left that
this one does not write are removed.

A paired design (each subject's maps under two conditions): --design with a
column for the condition (1 and -1) and one column per subject, --blocks
with the subject's number on each row, --scheme perm; the conditions are
then swapped within each subject only. Repeated measures: a column per
condition and per subject, --blocks the subjects, and --ftests over the
contrasts between conditions.

with --chunk i/K only the chunk file <out>/chunks/chunk-IIII-of-KKKK.vornchunk
is written; `vorn merge <out>` then writes the outputs above, the very files
one whole run writes.
"""


# ---------------------------------------------------------------- arguments


def _chunk_spec(text: str) -> Tuple[int, int]:
    try:
        i_text, n_text = text.split("/")
        i, n_chunks = int(i_text), int(n_text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not i/K (say 3/10)") from None
    if n_chunks < 1 or not 1 <= i <= n_chunks:
        raise argparse.ArgumentTypeError(f"'{text}': needs 1 <= i <= K")
    return i, n_chunks


def _argument(convert: Callable[[str], Number], kind: str, valid: Callable[[Number], bool],
              bounds: str) -> Callable[[str], Number]:
    """The type of a numeric option: text converted by convert (else "is
    not <kind>") and then within its bounds (else "<text>: <bounds>"), for
    `vorn perm` and `vorn slurm` alike."""
    def check(text: str) -> Number:
        try:
            v = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"'{text}' is not {kind}") from None
        if not valid(v):
            raise argparse.ArgumentTypeError(f"'{text}': {bounds}")
        return v
    return check


positive = _argument(int, "a whole number", lambda v: v >= 1, "must be at least 1")
_seed = _argument(lambda t: int(t, 0), "a whole number", lambda v: 0 <= v < 2**64,
                  "must be from 0 to 2^64 - 1")
_finite = _argument(float, "a number", math.isfinite, "must be finite")
seconds = _argument(float, "a number", lambda v: 0 <= v < 86400,
                    "must be a number of seconds below a day")


def add_perm_arguments(p: argparse.ArgumentParser, *, tasks: bool = False) -> None:
    """Every argument and option of `vorn perm` (also used by `vorn slurm`,
    tasks=True, whose tasks each get their own --chunk: it is read there,
    to be refused with a reason, but not listed)."""
    p.add_argument("inputs", nargs="+", metavar="MAPS",
                   help="the subjects' maps: one 4-D NIfTI, or 3-D NIfTI files, or GIfTI "
                        "functional files (with --surface), or CIFTI-2 .dscalar.nii or "
                        ".dtseries.nii files (every map of each; with --surface-left and "
                        "--surface-right), in the order of the design's rows")
    # The inputs read from files: each a flag, its metavar and its help.
    for flag, metavar, text in (
        ("--surface", "SURF.gii",
         "GIfTI surface whose triangles connect the vertices of GIfTI inputs"),
        ("--surface-left", "LEFT.gii",
         "GIfTI surface of the left cortex, for CIFTI inputs (.dscalar.nii, .dtseries.nii) "
         "that hold CIFTI_STRUCTURE_CORTEX_LEFT"),
        ("--surface-right", "RIGHT.gii",
         "GIfTI surface of the right cortex, for CIFTI inputs"),
        ("--mask", "FILE",
         "mask on the inputs' grid (NIfTI), surface (GIfTI) or grayordinates (a CIFTI "
         ".dscalar.nii of one map), nonzero = in; "
         "default: elements whose maps are all finite and not all zero"),
        ("--design", "X.txt",
         "design matrix, one row per map: FSL's design.mat, CSV, TSV or plain text "
         "(default: one column of ones, a one-sample test)"),
        ("--contrasts", "C.txt",
         "t-contrasts, one per row, one column per design column: FSL's design.con (its "
         "contrast names kept), CSV, TSV or plain text (default: 1 for a one-column design)"),
        ("--ftests", "F.txt",
         "F-tests of 0 and 1, one per row, one column per contrast (FSL's design.fts, CSV, "
         "TSV or plain text): "
         "row f tests jointly the contrasts it marks with 1"),
        ("--blocks", "B.txt",
         "exchangeability blocks of whole numbers (FSL's design.grp, CSV, TSV or plain "
         "text), one row per map "
         "(or one line of a number per map): "
         "rearrangements keep rows within their block (one column), or follow "
         "the tree of several columns, highest level first (positive: the "
         "sub-blocks move as wholes; negative: they stay in place)"),
        ("--vg", "FILE|auto",
         "variance groups: a file of one group number per map (as --blocks), or 'auto' to "
         "derive them from --blocks; with more than one group, the statistics "
         "are Aspin-Welch's v and G instead of t and F, and permutations must "
         "keep each group's maps among themselves (--scheme flip, or --blocks "
         "within the groups)"),
    ):
        p.add_argument(flag, metavar=metavar, help=text)
    p.add_argument("--whole-block", action="store_true",
                   help="with one column of --blocks, move whole blocks (of equal size) "
                        "instead of rows within them")
    p.add_argument("--n-perm", type=positive, default=5000, metavar="N",
                   help="rearrangements, the unpermuted data included (default 5000; all of "
                        "them when fewer are possible)")
    p.add_argument("--scheme", choices=("flip", "perm", "both"),
                   help="sign flips, permutations or both (default: flip for a one-sample "
                        "design, otherwise perm)")
    p.add_argument("--tail", type=int, choices=(0, 1, -1), default=0,
                   help="0 two-sided (default), 1 positive, -1 negative effects")
    p.add_argument("-E", "--E", dest="E", type=_finite, metavar="E",
                   help="TFCE extent exponent (default 0.5 on volumes, 1 on surfaces and "
                        "CIFTI's grayordinates)")
    p.add_argument("-H", "--H", dest="H", type=_finite, metavar="H",
                   help="TFCE height exponent (default 2)")
    p.add_argument("--seed", type=_seed, default=0, help="generator seed (default 0)")
    p.add_argument("--connectivity", type=int, choices=(6, 18, 26), metavar="{6,18,26}",
                   help="which voxels of a volume touch: a face (6, FSL randomise's and PALM's "
                        "default), a face or an edge (18), or also a corner (26, the default); "
                        "surfaces are connected by their triangles")
    p.add_argument("--threads", type=positive, metavar="N",
                   help="worker threads (default: all cores, or SLURM_CPUS_PER_TASK inside a "
                        "SLURM job); results do not depend on it")
    p.add_argument("--chunk", type=_chunk_spec, metavar="i/K",
                   help=argparse.SUPPRESS if tasks else
                   "compute only chunk i of K equal chunks of the rearrangements, into "
                   "<out>/chunks/; combine them with `vorn merge <out>`")
    p.add_argument("--cluster-threshold", metavar="T|p=P",
                   help="cluster inference at this cluster-forming threshold: a value of the "
                        "statistic (|t| two-sided, each sign apart; F for F-tests), or p=0.001 "
                        "for the value of that parametric p (t with the residual degrees of "
                        "freedom, two-sided when --tail 0; F); the vorn_p_clustere and "
                        "vorn_p_clusterm maps and the table vorn_clusters_c<c>.tsv")
    p.add_argument("--correct-contrasts", action="store_true",
                   help="also correct the p-values over all contrasts and F-tests together "
                        "(the vorn_p_cfwe maps)")
    p.add_argument("--logp", action="store_true",
                   help="write -log10(p) instead of p in the p-value maps")
    p.add_argument("--accel", choices=("none", "tail"), default="none",
                   help="'tail': fit a generalised Pareto distribution to the upper tail of "
                        "each null of maxima (Winkler et al. 2016), giving family-wise p below "
                        "1/n-perm where the observed lies in the tail; maps vorn_*_gpd_* mark "
                        "those p, vorn_run.json records the fits (default none: exact counts)")
    p.add_argument("--save-rearrangements", action="store_true",
                   help=f"write every rearrangement to {REARRANGEMENTS}: one per line, the "
                        "1-based source row of each position, negative where its sign is "
                        "flipped")
    add_naming_argument(p)
    p.add_argument("--out", required=True, metavar="DIR", help="output folder (made if needed)")
    p.add_argument("--no-progress", action="store_true",
                   help="no progress bar (there is none when stderr is not a terminal)")


def add_naming_argument(p: argparse.ArgumentParser) -> None:
    p.add_argument("--naming", choices=naming.SCHEMES, default="vorn",
                   help="the output maps' names: vorn's (default), FSL randomise's "
                        "(vorn_tstat1, vorn_tfce_corrp_tstat1, ...; its p files hold 1 - p, as "
                        "randomise's do, so not with --logp) or PALM's "
                        "(vorn_tfce_tstat_fwep_c1, ...; p or, with --logp, -log10(p)); "
                        "the table of names is below")


def naming_request(args: argparse.Namespace, template: Dict[str, Any],
                   contrast_names: Sequence[str]) -> None:
    """The outputs' scheme of names and the contrasts' names, into the
    template the outputs are written from (a chunk carries it to vorn
    merge)."""
    scheme = getattr(args, "naming", "vorn")
    if scheme == "randomise" and args.logp:
        raise InputError("--logp does not go with --naming randomise, whose p files hold 1 - p "
                         "as randomise writes them; use --naming palm for -log10(p) files")
    template["naming"] = scheme
    template["contrast_names"] = [str(n) for n in contrast_names]


def threads_from(args: argparse.Namespace) -> int:
    if getattr(args, "threads", None):
        return min(int(args.threads), 256)
    env = os.environ.get("SLURM_CPUS_PER_TASK", "")
    if env.strip().isdigit() and int(env) >= 1:
        return min(int(env), 256)
    return default_threads()


# ---------------------------------------------------------------- helpers


class ProgressBar:
    """Rearrangements done, their rate and the time left, on one line of a
    terminal; called by the study from the calling thread."""

    def __init__(self, stream, label: str) -> None:
        self.stream = stream
        self.label = label
        self.shown = False

    def __call__(self, done: int, total: int, elapsed: float) -> None:
        width = 30
        frac = done / total if total else 1.0
        filled = int(round(width * frac))
        rate = done / elapsed if elapsed > 0 else 0.0
        left = (total - done) / rate if rate > 0 else float("nan")
        left_text = _duration(left) if math.isfinite(left) else "?"
        self.stream.write(f"\r{self.label} [{'#' * filled}{'.' * (width - filled)}] "
                          f"{done}/{total} rearrangements, {rate:,.0f}/s, {left_text} left  ")
        self.stream.flush()
        self.shown = True

    def finish(self) -> None:
        if self.shown:
            self.stream.write("\n")
            self.stream.flush()


def _duration(seconds: float) -> str:
    s = int(round(seconds))
    h, rem = divmod(s, 3600)
    m, s = divmod(rem, 60)
    return f"{h}:{m:02d}:{s:02d}" if h else f"{m}:{s:02d}"


def _progress(args: argparse.Namespace, label: str) -> Optional[ProgressBar]:
    if getattr(args, "no_progress", False) or not sys.stderr.isatty():
        return None
    return ProgressBar(sys.stderr, label)


def _text_matrix(path: str, what: str) -> designs.TextMatrix:
    """A --design, --contrasts, --ftests, --blocks or --vg file, in any of
    the forms vorn.designs reads."""
    try:
        return designs.read_matrix(path, what=what)
    except designs.DesignFileError as e:
        raise InputError(str(e)) from None


def _matrix_file(path: str, what: str) -> np.ndarray:
    return _text_matrix(path, what).values


def design_and_contrasts(args: argparse.Namespace,
                         n_maps: int) -> Tuple[np.ndarray, np.ndarray, Tuple[str, ...]]:
    """X, C and the contrasts' names (a .con file's /ContrastName<k>, a
    CSV's first column of names; "" where none is given)."""
    if args.design is None:
        X = np.ones((n_maps, 1))
    else:
        X = _matrix_file(args.design, "design")
        if X.shape[0] != n_maps:
            raise InputError(f"{args.design}: the design has {X.shape[0]} rows, but there are "
                             f"{n_maps} maps (one row per map, in the order of the inputs)")
    if args.contrasts is None:
        if X.shape[1] != 1:
            raise InputError(f"a design of {X.shape[1]} columns needs --contrasts")
        C = np.ones((1, 1))
        names: Tuple[str, ...] = ("",)
    else:
        read = _text_matrix(args.contrasts, "contrasts")
        C = read.values
        names = read.row_names or ("",) * C.shape[0]
        if C.shape[1] != X.shape[1]:
            raise InputError(f"{args.contrasts}: the contrasts have {C.shape[1]} columns, but "
                             f"the design has {X.shape[1]}")
    return X, C, names


def design_options(args: argparse.Namespace, n_maps: int, n_contrasts: int) -> Dict[str, Any]:
    """The blocks, variance groups and F-tests of the command line, as
    vorn.permtest's keywords."""
    options: Dict[str, Any] = {}
    if args.blocks is not None:
        B = _matrix_file(args.blocks, "blocks")
        if B.shape[0] == 1 and B.shape[1] == n_maps > 1:
            B = B.T  # one line of labels, one per map
        if B.shape[0] != n_maps:
            raise InputError(f"{args.blocks}: the blocks have {B.shape[0]} rows, but there are "
                             f"{n_maps} maps (one row per map, in the order of the inputs)")
        options["blocks"] = B
    if args.whole_block:
        options["whole_block"] = True
    if args.vg == "auto":
        options["vg"] = "auto"
    elif args.vg is not None:
        G = _matrix_file(args.vg, "variance groups")
        if G.size != n_maps or min(G.shape) != 1:
            raise InputError(f"{args.vg}: the variance groups hold {G.size} labels in "
                             f"{G.shape[0]} x {G.shape[1]}, but there are {n_maps} maps (one "
                             "label per map)")
        options["vg"] = G.reshape(-1)
    if args.ftests is not None:
        F = _matrix_file(args.ftests, "F-tests")
        if F.shape[1] != n_contrasts:
            raise InputError(f"{args.ftests}: the F-tests have {F.shape[1]} columns, but there "
                             f"are {n_contrasts} contrasts (one column per contrast)")
        options["ftests"] = F
    return options


def output_paths(out_dir: str, template: Dict[str, Any], n_contrasts: int, logp: bool,
                 n_ftests: int = 0, n_vg: int = 1, accel: str = "none", *,
                 correct_contrasts: bool = False, clusters: bool = False
                 ) -> List[Tuple[str, int, Tuple[str, str, bool, str]]]:
    """(path, test number from 0, its MAPS or F_MAPS entry) of every map,
    named by the template's scheme (vorn.naming); the tail's marks only
    with accel 'tail', the maps across contrasts only with
    correct_contrasts, the clusters' only with cluster inference."""
    scheme = template.get("naming", "vorn")
    on = {"": True, "correct_contrasts": correct_contrasts, "clusters": clusters,
          "clusters_across": clusters and correct_contrasts}
    paths = []
    for maps, n, ftest in ((MAPS, n_contrasts, False), (F_MAPS, n_ftests, True)):
        for k in range(n):
            for entry in maps:
                if (entry[1] in naming.TAIL_MARKS and accel != "tail") or not on[WHEN[entry[1]]]:
                    continue
                stem = naming.file_stem(naming.MAP_NAMES[entry[1]], scheme, k + 1, ftest=ftest,
                                        logp=logp, n_vg=n_vg)
                paths.append((os.path.join(out_dir, stem + template["ext"]), k, entry))
    return paths


PROVENANCE = "vorn_run.json"
# With --save-rearrangements: one rearrangement per line, N signed 1-based
# source rows (negative: that row's sign flipped), line k rearrangement k.
REARRANGEMENTS = "vorn_rearrangements.txt"
# Names of output maps, whichever run and scheme wrote them.
OUTPUT_NAME = naming.OUTPUT_NAME


def input_files(args: argparse.Namespace) -> List[str]:
    """The files a `vorn perm` command line reads, which no output may
    replace or remove."""
    names = list(args.inputs) + [getattr(args, k, None) for k in (
        "surface", "surface_left", "surface_right", "mask", "design", "contrasts", "blocks",
        "vg", "ftests")]
    return [os.path.realpath(n) for n in names if n and n != "auto" and os.path.lexists(n)]


def check_outputs_spare_inputs(paths: Sequence[str], inputs: Sequence[str]) -> None:
    """Refuses (InputError) outputs whose names are the inputs' own."""
    clash = [p for p in paths if os.path.realpath(p) in set(inputs)]
    if clash:
        raise InputError(f"{clash[0]}: an input, which the outputs would replace; give another "
                         "--out")


# The columns of a cluster table file, from the core's table (Cluster).
CLUSTER_COLUMNS = ("cluster", "size", "mass", "peak", "peak_value", "p_clustere", "p_clusterm",
                   "p_cfwe_clustere", "p_cfwe_clusterm")


def cluster_tables(out_dir: str, res: PermResult) -> List[Tuple[str, bytes]]:
    """vorn_clusters_c<k>.tsv (and _f<j>) of a result with cluster
    inference: a header line of CLUSTER_COLUMNS, then one line per cluster,
    largest first; peak is the 0-based element (voxel in the file's order,
    vertex), and the p across the tests are empty without
    --correct-contrasts."""
    if not res.cluster_inference or res.clusters is None:
        return []
    K, J = res.t.shape[0], res.f.shape[0]
    out = []
    for test in range(K + J):
        name = f"vorn_clusters_{'c' if test < K else 'f'}{(test if test < K else test - K) + 1}.tsv"
        lines = ["\t".join(CLUSTER_COLUMNS)]
        for c in (c for c in res.clusters if c.test == test):
            cells = [getattr(c, col) for col in CLUSTER_COLUMNS]
            lines.append("\t".join("" if v is None else repr(v) if isinstance(v, float)
                                   else str(v) for v in cells))
        out.append((os.path.join(out_dir, name), ("\n".join(lines) + "\n").encode("utf-8")))
    return out


def write_outputs(out_dir: str, template: Dict[str, Any], res: PermResult, logp: bool,
                  provenance: Dict[str, Any], ftest_ranks: Sequence[int] = (),
                  inputs: Sequence[str] = (),
                  report_inputs: Optional[report.Inputs] = None) -> List[str]:
    """The output maps and the run's record (PROVENANCE: the command, vorn's
    version, the digest, the settings, the time and the files), all of them
    or none: each is written under a temporary name first, and renamed once
    every one is on the disk. Maps an earlier run left in out_dir that this
    run does not write are then removed, so that the folder never mixes two
    runs; inputs (input_files) are neither replaced nor removed. ftest_ranks
    (the numerator degrees of freedom of each F-test) go into the F maps'
    NIfTI headers. With report_inputs, the report and its tables of
    clusters (vorn.report) are written with the maps. Returns the paths
    written."""
    os.makedirs(out_dir, exist_ok=True)
    paths = output_paths(out_dir, template, res.t.shape[0], logp, res.f.shape[0], res.n_vg,
                         res.accel, correct_contrasts=res.correct_contrasts,
                         clusters=res.cluster_inference)
    tables = cluster_tables(out_dir, res)
    scheme = template.get("naming", "vorn")
    contrast_names = list(template.get("contrast_names", []))
    names = [os.path.basename(p) for p, _, _ in paths]
    settings = dict(provenance.get("settings", {}), naming=scheme, contrast_names=contrast_names)
    extra = [] if report_inputs is None else report.safe_report_files(
        out_dir, res=res, template=template, inputs=report_inputs, settings=settings,
        files=names)
    # With cluster inference the tables are the study core's (the report's
    # own, of the TFCE maps, give way under the same names).
    made = {os.path.basename(p) for p, _ in tables}
    extra = [(p, data) for p, data in extra if os.path.basename(p) not in made]
    check_outputs_spare_inputs([p for p, _, _ in paths] + [p for p, _ in extra]
                               + [os.path.join(out_dir, n) for n in (PROVENANCE, REARRANGEMENTS)],
                               inputs)
    record = dict(provenance, format="vorn-run-1", vorn_version=__version__,
                  utc=datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
                  digest=res.digest, files=names + [os.path.basename(p) for p, _ in extra]
                  + [os.path.basename(p) for p, _ in tables])
    record["settings"] = settings
    if res.accel == "tail":
        record["tail_fits"] = tail_fits(res)
    kept = [os.path.join(out_dir, REARRANGEMENTS)] if res.save_rearrangements else []
    record["files"] += [os.path.basename(p) for p in kept]

    def one_map(entry: Tuple[str, int, Tuple[str, str, bool, str]]) -> Tuple[str, bytes]:
        path, k, (stem, field, is_p, intent) = entry
        values = np.asarray(getattr(res, field)[k])
        params: Tuple[float, ...] = ()
        if is_p and scheme == "randomise":
            # randomise's convention: brighter is more significant.
            values = 1.0 - values
            intent = "none"
        elif is_p and logp:
            # + 0.0: -log10(1) is -0.0, which a map should not hold.
            values = -np.log10(values) + 0.0
            intent = "none"
        elif intent in ("t test", "f test") and res.n_vg > 1:
            # v and G follow no t or F distribution of known degrees.
            intent = "none"
        elif intent == "f test" and template.get("dof") and k < len(ftest_ranks):
            params = (float(ftest_ranks[k]), float(template["dof"]))
        # (the tail's note before the contrast's name, which NIfTI's 79
        # characters may cut)
        tail = res.accel == "tail" and f"{field}_gpd" in naming.MAP_NAMES
        desc = _description(path, contrast_names[k] if not naming.is_ftest(field) and
                            k < len(contrast_names) else "",
                            " (GPD tail where its _gpd map is 1)" if tail else "")
        return path, map_bytes(template, values, desc, intent, params)

    def files() -> Iterator[Tuple[str, bytes]]:
        # The maps are encoded (and compressed) on threads of their own and
        # written in their order as they come.
        with ThreadPoolExecutor(max(1, min(len(paths), default_threads()))) as pool:
            yield from pool.map(one_map, paths)
        yield from extra
        yield from tables
        for path in kept:
            yield path, rearrangements_text(res.rearrangements)
        yield (os.path.join(out_dir, PROVENANCE),
               (json.dumps(record, indent=1, sort_keys=True) + "\n").encode("utf-8"))

    earlier = _earlier_outputs(out_dir)
    written = write_together(files())
    keep = {os.path.basename(p) for p in written}
    stale = sorted(n for n in earlier if n not in keep and
                   os.path.realpath(os.path.join(out_dir, n)) not in set(inputs))
    for name in list(stale):
        try:
            os.unlink(os.path.join(out_dir, name))
        except FileNotFoundError:
            stale.remove(name)
        except OSError as e:
            stale.remove(name)
            print(f"vorn: {os.path.join(out_dir, name)}: a map of an earlier run, cannot be "
                  f"removed ({e.strerror or e})", file=sys.stderr)
    if stale:
        print(f"removed {len(stale)} map{'s' if len(stale) > 1 else ''} of an earlier run in "
              f"{out_dir}: {', '.join(stale)}")
    return written


def tail_fits(res: PermResult) -> Dict[str, List[Dict[str, float]]]:
    """The tail's fit of every corrected p map's null, per test, for the
    run's record: {field: [{threshold, shape, scale, exceedances, ad,
    ad_p}, ...]} (exceedances 0: no fit was accepted, the p exact)."""
    out: Dict[str, List[Dict[str, float]]] = {}
    for field in naming.TAIL_MARKS:
        fits = np.asarray(getattr(res, field + "fit"))
        out[field[:-len("_gpd")]] = [dict(zip(TAIL_FIT_ROWS, map(float, row))) for row in fits]
    return out


def rearrangements_text(table: np.ndarray) -> bytes:
    """REARRANGEMENTS' text of a result's rearrangements (rows, N)."""
    return "".join(" ".join(str(int(x)) for x in row) + "\n" for row in table).encode("ascii")


def _description(path: str, contrast_name: str, note: str = "") -> str:
    """A map's description (a NIfTI header's descrip, a GIfTI array's Name):
    its file's name after vorn_, a note, and its contrast's name when the
    contrasts' file gives one."""
    what = os.path.basename(path).split(".")[0][len(naming.PREFIX) + 1:] + note
    return f"vorn {what}: {contrast_name}" if contrast_name else f"vorn {what}"


def _is_output(name: str) -> bool:
    """Whether a file's name is one a run writes: a map of any scheme, the
    report or one of its tables, the rearrangements."""
    return bool(OUTPUT_NAME.match(name) or report.TABLE_NAME.match(name) or
                name in (REARRANGEMENTS, report.REPORT))


def _earlier_outputs(out_dir: str) -> List[str]:
    """The output maps in out_dir: those an earlier run's record lists, and
    any file named as vorn names its maps."""
    names = set()
    try:
        with open(os.path.join(out_dir, PROVENANCE), encoding="utf-8") as f:
            listed = json.load(f).get("files", [])
        names |= {n for n in listed if isinstance(n, str) and _is_output(n)}
    except (OSError, ValueError, AttributeError):
        pass
    try:
        names |= {e.name for e in os.scandir(out_dir) if _is_output(e.name)}
    except OSError:
        pass
    # Files only (a folder of such a name is not a map).
    return sorted(n for n in names if os.path.islink(os.path.join(out_dir, n)) or
                  os.path.isfile(os.path.join(out_dir, n)))


def check_out_dir(out: str, *sub: str) -> None:
    """Fails (InputError, naming it) when the output folder, or its folder
    sub, is an existing file, or when it could not be made or written into
    (its nearest existing folder is a file, or not writable): before
    anything is computed, and without making anything."""
    for folder in (out, os.path.join(out, *sub)) if sub else (out,):
        if os.path.lexists(folder) and not os.path.isdir(folder):
            raise InputError(f"{folder}: exists and is not a folder (--out names the folder "
                             "the outputs go to)")
    here = os.path.abspath(out)
    while not os.path.lexists(here) and os.path.dirname(here) != here:
        here = os.path.dirname(here)
    if not os.path.isdir(here):
        raise InputError(f"{out}: cannot be made, {here} is not a folder")
    if not os.access(here, os.W_OK | os.X_OK):
        raise InputError(f"{out}: cannot write into {here}")


def print_summary(res: PermResult, written: Sequence[str], stream=None,
                  contrast_names: Sequence[str] = ()) -> None:
    """The run in a few lines: its settings, each test's largest statistic,
    smallest corrected p and elements at p < 0.05 (a contrast under its
    name, when its file gives one), and the files written."""
    stream = stream or sys.stdout
    first, last = res.perms
    print(f"{res.n_perm} rearrangements ({res.scheme}{', all there are' if res.exhaustive else ''}"
          f", seed {res.seed}), E = {res.E:g}, H = {res.H:g}, tail {res.tail}, "
          f"{int(res.mask.sum())} of {res.mask.size} elements in the mask", file=stream)
    if res.n_vg > 1:
        print(f"{res.n_vg} variance groups: the statistics are v (contrasts) and G (F-tests)",
              file=stream)
    inside = res.mask
    for what, stat, tests, p_fwe in (("contrast", "|t|", res.t, res.p_fwe),
                                     ("F-test", "F", res.f, res.f_p_fwe)):
        for k in range(tests.shape[0]):
            p = np.asarray(p_fwe)[k]
            n_sig = int(np.sum((p < 0.05) & inside))
            pmin = float(p[inside].min()) if inside.any() else 1.0
            name = contrast_names[k] if what == "contrast" and k < len(contrast_names) else ""
            label = f"{what} {k + 1}" + (f" ({name})" if name else "")
            print(f"{label}: max {stat} {float(np.abs(tests[k]).max(initial=0)):.3f}, "
                  f"min p (TFCE, corrected) {pmin:.4g}, {n_sig} elements at p < 0.05",
                  file=stream)
    for path in written:
        print(f"wrote {path}", file=stream)


def in_flags(text: str, args: argparse.Namespace) -> str:
    """A refusal of the study core in the command's own words: the core
    names an option as vornperm's opts do (opts.whole_block), the command
    line by its flag (--whole-block), wherever the command has that flag."""
    def flag(m: "re.Match[str]") -> str:
        return "--" + m.group(1).replace("_", "-") if hasattr(args, m.group(1)) else m.group(0)
    return re.sub(r"\bopts\.([a-z_]+)", flag, text)


def _fail(command: str, message: str, status: int) -> int:
    print(f"vorn {command}: {message}", file=sys.stderr)
    return status


# ---------------------------------------------------------------- perm


def load_request(args: argparse.Namespace) -> Tuple[Study, np.ndarray, np.ndarray,
                                                    Dict[str, Any]]:
    """The study of a `vorn perm` command line: the inputs, design and
    contrasts, and permtest's options, the blocks, groups and F-tests among
    them (InputError for a bad input). An explicit mask loses the elements
    with values that are not finite, which is said."""
    study = load_study(list(args.inputs), args.surface, args.mask,
                       surface_left=getattr(args, "surface_left", None),
                       surface_right=getattr(args, "surface_right", None),
                       connectivity=getattr(args, "connectivity", None) or 26)
    X, C, contrast_names = design_and_contrasts(args, study.n_maps)
    naming_request(args, study.template, contrast_names)
    design = design_options(args, study.n_maps, C.shape[0])
    options: Dict[str, Any] = dict(n_perm=args.n_perm, tail=args.tail, seed=args.seed,
                                   n_threads=threads_from(args))
    if args.accel != "none":
        options["accel"] = args.accel
    if args.save_rearrangements:
        options["save_rearrangements"] = True
    if args.scheme is not None:
        options["scheme"] = args.scheme
    if args.E is not None:
        options["E"] = args.E
    if args.H is not None:
        options["H"] = args.H
    if args.connectivity is not None and study.template["format"] != "cifti":
        # (A CIFTI study's graph is made with it, vorn.cifti, and its
        # template keeps it.)
        options["connectivity"] = args.connectivity
    if study.mask is not None:
        # (the study holds the mask's elements only: those left out leave Y too)
        study.Y, mask, dropped = finite_rows(study.Y, study.mask)
        study.mask = mask != 0
        if dropped:
            print(f"vorn {args.command}: {args.mask}: {msg_not_finite(dropped)}",
                  file=sys.stderr)
        options["mask"] = mask
    options.update(design)
    if args.correct_contrasts:
        options["correct_contrasts"] = True
    if args.cluster_threshold is not None:
        text = args.cluster_threshold
        try:
            options["cluster_threshold"] = float(text)
        except ValueError:
            options["cluster_threshold"] = text  # 'p=...', which the core reads
    return study, X, C, options


def plan_study(study: Study, X: np.ndarray, C: np.ndarray,
               options: Dict[str, Any]) -> PlannedStudy:
    """The study core's plan of load_request's study, made once, without
    reading all of the maps (vorn._study.plan_study; of the mask's elements
    only where the study holds those): the run, its chunks and the digest
    take it, and planned_settings gives what it settles (n_perm, the
    defaults resolved, dof and the F-tests' ranks). The t maps' degrees of
    freedom, which NIfTI keeps beside a t statistic, go into the study's
    template."""
    planned = _plan_study(*permtest_arguments(study, X, C), masked=study.mask is not None,
                          **options)
    study.template["dof"] = int(planned_settings(planned)["dof"])
    return planned


def n_ftests(options: Dict[str, Any]) -> int:
    """The F-tests of load_request's options (rows of --ftests)."""
    return len(options["ftests"]) if "ftests" in options else 0


def chunk_record(args: argparse.Namespace, study: Study, C: np.ndarray,
                 options: Dict[str, Any], planned: Dict[str, Any], digest: str, i: int,
                 n_chunks: int) -> Dict[str, Any]:
    """The record of chunk i of n_chunks of the study of options
    (load_request's), whose settings are planned (plan_study's) and whose
    study digest is digest: what write_chunk stores, and what
    --resubmit-missing compares each chunk with."""
    n_perm = int(planned["n_perm"])
    ftests = np.asarray(options.get("ftests", [])).tolist()
    ranks = [int(r) for r in planned["ftest_ranks"]]
    first, last = chunks.chunk_range(i, n_chunks, n_perm)
    return {
        "i": i, "K": n_chunks, "n_perm": n_perm, "first": first, "last": last,
        "exhaustive": bool(planned["exhaustive"]), "scheme": SCHEME_NAMES[planned["scheme"]],
        "seed": int(planned["seed"]), "E": float(planned["E"]), "H": float(planned["H"]),
        "tail": int(planned["tail"]), "logp": bool(args.logp), "study_digest": digest,
        "template": study.template, "V": study.n_elements, "n_contrasts": int(C.shape[0]),
        "contrasts": C.tolist(), "n_ftests": len(ranks), "ftests": ftests, "ftest_ranks": ranks,
        "n_vg": int(planned["n_vg"]), "version": __version__, "accel": str(planned["accel"]),
        "save_rearrangements": bool(planned["save_rearrangements"]), "N": int(study.Y.shape[1]),
        "correct_contrasts": bool(planned["correct_contrasts"]),
        "cluster_inference": bool(planned["cluster_inference"]),
        "connectivity": int(planned["connectivity"]),
    }


def _provenance(args: argparse.Namespace, res: PermResult, **more: Any) -> Dict[str, Any]:
    return dict(command=list(getattr(args, "command_line", None) or sys.argv),
                settings=dict(n_perm=int(res.n_perm), exhaustive=bool(res.exhaustive),
                              scheme=res.scheme, seed=int(res.seed), E=float(res.E),
                              H=float(res.H), tail=int(res.tail), V=int(res.mask.size),
                              n_contrasts=int(res.t.shape[0]), n_ftests=int(res.f.shape[0]),
                              n_vg=int(res.n_vg), accel=res.accel,
                              save_rearrangements=bool(res.save_rearrangements),
                              correct_contrasts=bool(res.correct_contrasts),
                              cluster_inference=bool(res.cluster_inference),
                              connectivity=int(res.connectivity),
                              mask_elements=int(np.count_nonzero(res.mask)), **more))


def run_perm(args: argparse.Namespace) -> int:
    """One `vorn perm` run: the whole study, or with --chunk i/K one chunk
    file. Returns the exit status."""
    inputs = input_files(args)
    try:
        study, X, C, options = load_request(args)
        check_out_dir(args.out, *(("chunks",) if args.chunk is not None else ()))
        if args.chunk is None:
            names = [p for p, _, _ in output_paths(
                args.out, study.template, C.shape[0], args.logp, n_ftests(options),
                accel=args.accel, correct_contrasts=bool(options.get("correct_contrasts")),
                clusters="cluster_threshold" in options)]
            names += [os.path.join(args.out, n) for n in (PROVENANCE, REARRANGEMENTS)]
            check_outputs_spare_inputs(names, inputs)
    except InputError as e:
        return _fail("perm", str(e), EXIT_INPUT)
    try:
        planned = plan_study(study, X, C, options)
        if args.chunk is None:
            return _whole_study(args, study, X, C, options, planned, inputs)
        return _one_chunk(args, study, X, C, options, planned)
    except (ValueError, TypeError) as e:
        return _fail("perm", in_flags(str(e), args), EXIT_INPUT)
    except MemoryError as e:
        return _fail("perm", str(e) or "out of memory", EXIT_FAILED)


def _whole_study(args: argparse.Namespace, study: Study, X: np.ndarray, C: np.ndarray,
                 options: Dict[str, Any], planned: PlannedStudy, inputs: List[str]) -> int:
    """The whole study of run_perm, its outputs and its summary."""
    bar = _progress(args, "vorn perm")
    started = time.perf_counter()
    settings = planned_settings(planned)
    # What the report needs that no result changes is made on a thread
    # while the study runs without the interpreter lock.
    early = report.begin(lambda: _report_inputs(args, study, X, options),
                         template=study.template, connectivity=int(settings["connectivity"]))
    res = run_planned(planned, progress=bar)
    if bar:
        bar.finish()
    written = write_outputs(args.out, study.template, res, args.logp,
                            _provenance(args, res, logp=bool(args.logp), contrasts=C.tolist()),
                            settings["ftest_ranks"], inputs, early)
    print_summary(res, written, contrast_names=study.template.get("contrast_names", ()))
    print(f"({time.perf_counter() - started:.1f} s)")
    return EXIT_OK


def _report_inputs(args: argparse.Namespace, study: Study, X: np.ndarray,
                   options: Dict[str, Any]) -> report.ReportInputs:
    """What the report needs of a run beyond its result (a chunk keeps it)."""
    return report.report_inputs(study=study, design=X, ftests=options.get("ftests"),
                                surfaces={k: getattr(args, k, None) for k in report.SURFACE_FLAGS})


def _one_chunk(args: argparse.Namespace, study: Study, X: np.ndarray, C: np.ndarray,
               options: Dict[str, Any], planned: PlannedStudy) -> int:
    """Chunk i of K of run_perm's study, into its chunk file."""
    i, n_chunks = args.chunk
    settings = planned_settings(planned)
    # The number of rearrangements is settled by the plan (all of them when
    # fewer than asked for are possible).
    n_perm = int(settings["n_perm"])
    if n_chunks > n_perm:
        return _fail("perm", f"--chunk {i}/{n_chunks}: the study has {n_perm} rearrangements, "
                             f"so at most {n_perm} chunks", EXIT_INPUT)
    first, last = chunks.chunk_range(i, n_chunks, n_perm)
    bar = _progress(args, f"vorn perm chunk {i}/{n_chunks}")
    started = time.perf_counter()
    # What `vorn merge` needs to write the report one run writes, made on a
    # thread while the chunk runs without the interpreter lock.
    with ThreadPoolExecutor(1) as pool:
        report_record = pool.submit(lambda: _report_inputs(args, study, X, options).to_record())
        res = run_planned(planned, perms=(first, last), progress=bar)
    if bar:
        bar.finish()
    # The run makes the study digest (a pass over the maps) the chunk carries.
    meta = chunk_record(args, study, C, options, settings, res.digest, i, n_chunks)
    # Where and how long it ran, for `vorn status`'s estimate of the time left.
    meta.update(chunks.run_facts(time.perf_counter() - started))
    meta["report"] = report_record.result()
    # The chunk file holds the arrays in the core's layout, as the merge reads them.
    arrays = {name: to_core(name, getattr(res, name)) for name in chunks.ARRAYS}
    arrays["mask"] = arrays["mask"].astype(np.uint8)
    path = chunks.chunk_path(args.out, i, n_chunks)
    try:
        chunks.write_chunk(path, meta, arrays, scratch=os.environ.get(chunks.SCRATCH_VARIABLE))
    except OSError as e:
        return _fail("perm", f"{path}: cannot be written ({e.strerror or e})", EXIT_FAILED)
    print(f"wrote chunk {i} of {n_chunks} (rearrangements {first}-{last}): {path}")
    return EXIT_OK


# ---------------------------------------------------------------- merge


def _ranges_text(numbers: Sequence[int], n_chunks: int, n_perm: Optional[int]) -> str:
    parts = []
    for i in numbers:
        if n_perm is not None and n_chunks <= n_perm:
            first, last = chunks.chunk_range(i, n_chunks, n_perm)
            parts.append(f"chunk {i} (rearrangements {first}-{last})")
        else:
            parts.append(f"chunk {i}")
    return ", ".join(parts)


def run_merge(args: argparse.Namespace) -> int:
    """`vorn merge OUT`: the outputs of a whole run from OUT/chunks/*."""
    out = args.out
    found = chunks.chunk_files(out)
    if not found:
        return _fail("merge", f"no chunk files in {os.path.join(out, 'chunks')}", EXIT_CHUNKS)
    splits = sorted({n for _, _, n in found})
    if len(splits) > 1:
        listing = "; ".join(f"of {n}: " + ", ".join(os.path.basename(p)
                                                    for p, _, k in found if k == n)
                            for n in splits)
        return _fail("merge", f"{os.path.join(out, 'chunks')} holds chunks of "
                              f"{len(splits)} different splits ({listing}); keep one",
                     EXIT_CHUNKS)
    n_chunks = splits[0]
    stray = [p for p, i, _ in found if not 1 <= i <= n_chunks]
    loaded: Dict[int, Tuple[Dict[str, Any], Dict[str, np.ndarray]]] = {}
    done, missing, bad = chunks.survey(out, n_chunks, loaded)
    n_perm = int(loaded[done[-1]][0]["n_perm"]) if done else None
    if missing or bad or stray:
        if missing:
            print(f"vorn merge: {len(missing)} of {n_chunks} chunks missing: "
                  f"{_ranges_text(missing, n_chunks, n_perm)}", file=sys.stderr)
        for i, reason in bad.items():
            print(f"vorn merge: chunk {i} of {n_chunks} is bad "
                  f"({os.path.basename(chunks.chunk_path(out, i, n_chunks))}): {reason}",
                  file=sys.stderr)
        for p in stray:
            print(f"vorn merge: {p}: its number lies outside 1 to {n_chunks}", file=sys.stderr)
        print("vorn merge: nothing written; run the missing or bad chunks again", file=sys.stderr)
        return EXIT_CHUNKS
    m0 = loaded[done[0]][0]
    early = report.begin(lambda: report.ReportInputs.from_record(m0.get("report")),
                         template=m0["template"], connectivity=int(m0["connectivity"]))
    parts = []
    for i in done:
        m, a = loaded[i]
        arrays = {name: from_core(name, a[name], (int(m["V"]),))
                  for name in chunks.ARRAYS if name != "mask"}
        # the fields a merge makes anew (the p-values, the tail's)
        remade: Dict[str, Any] = {name: None for name in RESULT_ARRAYS
                                  if name not in chunks.ARRAYS}
        parts.append(PermResult(
            **arrays, **remade, n_perm=int(m["n_perm"]), perms=(int(m["first"]), int(m["last"])),
            exhaustive=bool(m["exhaustive"]), scheme=m["scheme"], seed=int(m["seed"]),
            E=float(m["E"]), H=float(m["H"]), tail=int(m["tail"]), n_vg=int(m["n_vg"]),
            correct_contrasts=bool(m["correct_contrasts"]),
            cluster_inference=bool(m["cluster_inference"]), clusters=None,
            mask=a["mask"].astype(bool), digest=m["study_digest"], accel=m["accel"],
            save_rearrangements=bool(m["save_rearrangements"]),
            connectivity=int(m["connectivity"])))
    try:
        res = merge(parts)
    except (ValueError, TypeError) as e:
        return _fail("merge", str(e), EXIT_CHUNKS)
    except MemoryError as e:
        return _fail("merge", str(e) or "out of memory", EXIT_FAILED)
    written = write_outputs(out, m0["template"], res, bool(m0["logp"]),
                            _provenance(args, res, logp=bool(m0["logp"]),
                                        contrasts=m0["contrasts"], chunks=n_chunks),
                            m0["ftest_ranks"],
                            report_inputs=early)
    print(f"merged {n_chunks} chunks")
    print_summary(res, written, contrast_names=m0["template"].get("contrast_names", ()))
    return EXIT_OK


# ---------------------------------------------------------------- main


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="vorn",
        description="Exact TFCE permutation studies on NIfTI volumes and GIfTI surfaces.")
    parser.add_argument("--version", action="version", version=f"vorn {__version__}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND")
    sub.required = True
    pp = sub.add_parser("perm", help="run a permutation study (or one chunk of it)",
                        description="Run a permutation study: GLM t statistics, their TFCE, "
                                    "and family-wise corrected p-values.",
                        epilog=OUTPUTS_HELP + "\n" + naming.help_table(FIELDS),
                        formatter_class=argparse.RawDescriptionHelpFormatter)
    add_perm_arguments(pp)
    pp.set_defaults(func=run_perm)
    mp = sub.add_parser("merge", help="merge the chunk files of a study into its outputs",
                        description="Merge OUT/chunks/* into the outputs one whole `vorn perm "
                                    "--out OUT` run writes. Refuses (exit status 3, writing "
                                    "nothing) when chunks are missing, damaged, duplicated or "
                                    "from other inputs or settings, naming them.")
    mp.add_argument("out", metavar="OUT", help="the --out folder of the chunk runs")
    mp.set_defaults(func=run_merge)
    try:
        from . import slurm, status
    except ImportError:
        return parser
    sp = sub.add_parser("slurm", help="run the study as a SLURM job array of chunks",
                        description="Run a permutation study as a SLURM job array: write the "
                                    "batch scripts of K tasks, each computing one chunk of the "
                                    "rearrangements with `vorn perm`, and of one merge job "
                                    "that writes the outputs one whole `vorn perm` run "
                                    "writes; with --submit, submit them. Takes the arguments "
                                    "of `vorn perm` (but --chunk, which it sets for each "
                                    "task) and the scheduler's.")
    add_perm_arguments(sp, tasks=True)
    slurm.add_arguments(sp)
    sp.set_defaults(func=slurm.run)
    st = sub.add_parser("status", help=status.HELP, description=status.DESCRIPTION)
    status.add_arguments(st)
    st.set_defaults(func=status.run)
    # What vorn slurm's merge job runs; not listed (no help).
    jp = sub.add_parser(slurm.MERGE_COMMAND, description=slurm.merge_job.__doc__)
    slurm.add_merge_job_arguments(jp)
    jp.set_defaults(func=slurm.merge_job)
    return parser


def parse_words(parser: argparse.ArgumentParser, words: List[str]) -> argparse.Namespace:
    """The command line read; words no option knows are refused by the
    command's own parser (its usage, not the top level's), with vorn's name
    for options of randomise and PALM."""
    args, unknown = parser.parse_known_args(words)
    if unknown:
        hints = [h for h in (naming.other_option_hint(w) for w in unknown) if h]
        command = next((a.choices.get(args.command, parser) for a in parser._actions
                        if isinstance(a, argparse._SubParsersAction)), parser)
        command.error("unrecognized arguments: " + " ".join(unknown) +
                      "".join(f"\n  ({h})" for h in hints))
    return args


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    words = list(sys.argv[1:] if argv is None else argv)
    args = parse_words(parser, words)
    # For the record written beside the outputs.
    args.command_line = ["vorn"] + words
    # The command's own words, after its name, as given: vorn slurm's tasks
    # get them.
    args.words = words[words.index(args.command) + 1:]
    try:
        return int(args.func(args))
    except InputError as e:
        return _fail(args.command, str(e), EXIT_INPUT)
    except OSError as e:
        where = f"{e.filename}: " if getattr(e, "filename", None) else ""
        return _fail(args.command, f"{where}{e.strerror or e}", EXIT_FAILED)
    except KeyboardInterrupt:
        print(f"vorn {args.command}: interrupted", file=sys.stderr)
        return 130
    except Exception as e:  # noqa: BLE001 -- a fault of ours: say so, then show where
        print(f"vorn {args.command}: unexpected error ({type(e).__name__}: {e}); please report "
              "it with the lines below", file=sys.stderr)
        raise


def exit_with(status: int) -> NoReturn:
    """Ends the command with status once what it printed is out, without
    the interpreter's teardown of every module (a fifth of a second once
    the report has loaded matplotlib): by then every file the command
    wrote is closed, and no thread of its has work that matters left (the
    report's preparation, if the study stopped before the report)."""
    try:
        sys.stdout.flush()
        sys.stderr.flush()
    except OSError:
        # (a reader gone away: the status Python's own exit gives then)
        status = status or 120
    os._exit(status)


if __name__ == "__main__":  # pragma: no cover
    exit_with(main())
