"""The names of a study's output maps, in vorn's own scheme or in those of
FSL's randomise and of PALM, from one table keyed by the result field.

vorn (the default) names map m of contrast k ``vorn_<m>_c<k>`` and of
F-test j ``vorn_<m>_f<j>``, with ``_logp_`` in the p-value maps' names
under --logp. randomise's scheme is ``vorn_<m><k>`` (``vorn_tstat1``,
``vorn_tfce_corrp_tstat1``, ``vorn_fstat1``), its p files holding 1 - p
as randomise's do, so that its users' thresholds (0.95) keep their meaning.
PALM's is ``vorn_<m>_c<k>`` (``vorn_tfce_tstat_fwep_c1``, ``vorn_dat_fstat_c1``),
p or -log10(p) under --logp in files of the same names, as PALM's -logp
writes them; with variance groups its statistic is named vstat and gstat
(Aspin-Welch's v and the G statistic) instead of tstat and fstat. Each
F-test is numbered from 1 in its own series in every scheme.

Names are those the tools' users know from their documentation and
common use; where a tool writes no such map (FDR and across-contrast
corrections in randomise, say), the name is built from that tool's own
parts and the help says so.
"""

from __future__ import annotations

import re
from dataclasses import dataclass
from typing import Dict, Tuple

__all__ = ["SCHEMES", "MapNames", "MAP_NAMES", "maps", "file_stem", "stored_p",
           "OUTPUT_NAME"]

SCHEMES = ("vorn", "randomise", "palm")
PREFIX = "vorn"


@dataclass(frozen=True)
class MapNames:
    """One output map of a contrast (or F-test): its name in each scheme
    (the test's number and the file extension are added), whether it holds
    p-values, and its NIfTI intent."""

    vorn: str
    randomise: str
    palm: str
    is_p: bool
    intent: str


def _row(vorn: str, randomise: str, palm: str, intent: str = "p value") -> MapNames:
    return MapNames(vorn, randomise, palm, intent == "p value", intent)


# Field of the result -> its map's names, for the contrasts (fields without
# the f_ prefix) and the F-tests (with it), in the order the maps are
# written. A map is written when the study's result has its field, so that
# a field gives its map by a row here. In randomise's and PALM's names the
# word tstat or fstat stands for the statistic (see stat_word).
MAP_NAMES: Dict[str, MapNames] = {
    "t": _row("t", "tstat", "dat_tstat", "t test"),
    "tfce": _row("tfce", "tfce_tstat", "tfce_tstat", "none"),
    "p_fwe": _row("tfce_p_fwe", "tfce_corrp_tstat", "tfce_tstat_fwep"),
    "p_unc": _row("tfce_p_unc", "tfce_p_tstat", "tfce_tstat_uncp"),
    "p_fwe_t": _row("t_p_fwe", "vox_corrp_tstat", "vox_tstat_fwep"),
    "p_unc_t": _row("p_unc_t", "vox_p_tstat", "vox_tstat_uncp"),
    "p_fdr": _row("p_fdr", "tfce_fdrp_tstat", "tfce_tstat_fdrp"),
    "p_fdr_t": _row("p_fdr_t", "vox_fdrp_tstat", "vox_tstat_fdrp"),
    "p_clustere": _row("p_clustere", "clustere_corrp_tstat", "clustere_tstat_fwep"),
    "p_clusterm": _row("p_clusterm", "clusterm_corrp_tstat", "clusterm_tstat_fwep"),
    "p_cfwe": _row("p_cfwe", "tfce_cfwep_tstat", "tfce_tstat_cfwep"),
    "p_cfwe_t": _row("p_cfwe_t", "vox_cfwep_tstat", "vox_tstat_cfwep"),
    "p_cfwe_clustere": _row("p_cfwe_clustere", "clustere_cfwep_tstat", "clustere_tstat_cfwep"),
    "p_cfwe_clusterm": _row("p_cfwe_clusterm", "clusterm_cfwep_tstat", "clusterm_tstat_cfwep"),
    # where the p maps above came from the tail's fit (accel tail): 1 there
    "p_fwe_gpd": _row("tfce_p_fwe_gpd", "tfce_corrp_gpd_tstat", "tfce_tstat_fwep_gpd", "none"),
    "p_fwe_t_gpd": _row("t_p_fwe_gpd", "vox_corrp_gpd_tstat", "vox_tstat_fwep_gpd", "none"),
    "f": _row("f", "fstat", "dat_fstat", "f test"),
    "f_tfce": _row("tfce", "tfce_fstat", "tfce_fstat", "none"),
    "f_p_fwe": _row("tfce_p_fwe", "tfce_corrp_fstat", "tfce_fstat_fwep"),
    "f_p_unc": _row("tfce_p_unc", "tfce_p_fstat", "tfce_fstat_uncp"),
    "f_p_fwe_f": _row("f_p_fwe", "vox_corrp_fstat", "vox_fstat_fwep"),
    "f_p_unc_f": _row("p_unc_f", "vox_p_fstat", "vox_fstat_uncp"),
    "f_p_fdr": _row("p_fdr", "tfce_fdrp_fstat", "tfce_fstat_fdrp"),
    "f_p_fdr_f": _row("p_fdr_f", "vox_fdrp_fstat", "vox_fstat_fdrp"),
    "f_p_clustere": _row("p_clustere", "clustere_corrp_fstat", "clustere_fstat_fwep"),
    "f_p_clusterm": _row("p_clusterm", "clusterm_corrp_fstat", "clusterm_fstat_fwep"),
    "f_p_cfwe": _row("p_cfwe", "tfce_cfwep_fstat", "tfce_fstat_cfwep"),
    "f_p_cfwe_f": _row("p_cfwe_f", "vox_cfwep_fstat", "vox_fstat_cfwep"),
    "f_p_cfwe_clustere": _row("p_cfwe_clustere", "clustere_cfwep_fstat", "clustere_fstat_cfwep"),
    "f_p_cfwe_clusterm": _row("p_cfwe_clusterm", "clusterm_cfwep_fstat", "clusterm_fstat_cfwep"),
    "f_p_fwe_gpd": _row("tfce_p_fwe_gpd", "tfce_corrp_gpd_fstat", "tfce_fstat_fwep_gpd", "none"),
    "f_p_fwe_f_gpd": _row("f_p_fwe_gpd", "vox_corrp_gpd_fstat", "vox_fstat_fwep_gpd", "none"),
}

# The maps written only with accel 'tail' (all 0 otherwise).
TAIL_MARKS = ("p_fwe_gpd", "p_fwe_t_gpd", "f_p_fwe_gpd", "f_p_fwe_f_gpd")

# randomise's and PALM's words that randomise and FSL's tools use in no
# file of their own: said in the help.
RANDOMISE_ADDED = ("fdrp", "cfwep", "gpd")


def is_ftest(field: str) -> bool:
    """Whether a result field is an F-test's (f and the f_ fields)."""
    return field == "f" or field.startswith("f_")


def maps(fields: Tuple[str, ...], *, ftests: bool) -> Tuple[Tuple[str, MapNames], ...]:
    """(field, names) of the maps of a contrast (or, with ftests, of an
    F-test) whose fields the result has, in the table's order."""
    return tuple((f, n) for f, n in MAP_NAMES.items() if f in fields and is_ftest(f) == ftests)


def _logp(stem: str) -> str:
    """vorn's name of a p map under --logp: its p word made logp."""
    return re.sub(r"(^|_)p_", r"\1logp_", stem, count=1)


def stat_word(word: str, n_vg: int) -> str:
    """PALM's statistic word: v and G with variance groups."""
    if n_vg > 1:
        return word.replace("tstat", "vstat").replace("fstat", "gstat")
    return word


def file_stem(names: MapNames, scheme: str, k: int, *, ftest: bool, logp: bool,
              n_vg: int = 1) -> str:
    """The file name, without its extension, of the map of contrast (or
    F-test) number k, 1-based, under a scheme."""
    if scheme == "randomise":
        return f"{PREFIX}_{names.randomise}{k}"
    if scheme == "palm":
        return f"{PREFIX}_{stat_word(names.palm, n_vg)}_c{k}"
    stem = _logp(names.vorn) if (logp and names.is_p) else names.vorn
    return f"{PREFIX}_{stem}_{'f' if ftest else 'c'}{k}"


def stored_p(scheme: str, logp: bool) -> str:
    """What a scheme's p files hold: 'p', '1-p' (randomise's) or
    '-log10p'."""
    if scheme == "randomise":
        return "1-p"
    return "-log10p" if logp else "p"


# The names of output maps of every scheme, whichever run wrote them (an
# earlier run's maps that this one does not write are removed by these).
OUTPUT_NAME = re.compile(
    rf"^{PREFIX}_(?:[a-z_]+_[cf]\d+|[a-z_]+stat\d+)(\.nii|\.nii\.gz|\.func\.gii|"
    r"\.dscalar\.nii)$")


def help_table(fields: Tuple[str, ...]) -> str:
    """The names of every map a study with these result fields writes, in
    each scheme, for contrast 1 and F-test 1: the table of vorn perm's
    help."""
    rows = [list(SCHEMES)]
    for ftest in (False, True):
        for _, n in maps(fields, ftests=ftest):
            rows.append([file_stem(n, s, 1, ftest=ftest, logp=False) for s in SCHEMES])
    width = [max(len(r[i]) for r in rows) for i in range(3)]
    lines = ["  " + "  ".join(r[i].ljust(width[i]) for i in range(3)).rstrip() for r in rows]
    return ("names of the maps of contrast 1 and F-test 1 by --naming (contrast k and "
            "F-test j\nlikewise):\n" + "\n".join(lines) + "\n"
            "randomise's p files hold 1 - p (as randomise writes them: threshold them at "
            "0.95);\nfdrp and cfwep in its names are vorn's words for maps randomise does not "
            "write\n(FDR and the correction across contrasts), taken from PALM's; gpd marks "
            "where\nthe p map of its name came from the tail's fit (--accel tail). PALM's names "
            "hold vstat\nand gstat instead of tstat and fstat with variance groups (--vg).\n")


# Options of randomise and PALM that vorn perm takes under another name
# (or needs not: what it always does), for the hint when one is given.
OTHER_OPTIONS: Dict[str, str] = {
    "-i": "the maps are vorn perm's positional arguments",
    "-o": "use --out DIR (a folder)",
    "-d": "use --design",
    "-t": "use --contrasts",
    "-f": "use --ftests",
    "--fcontrasts": "use --ftests",
    "-e": "use --blocks",
    "-eb": "use --blocks",
    "-vg": "use --vg",
    "-m": "use --mask",
    "-n": "use --n-perm",
    "-s": "use --surface",
    "-T": "not needed, TFCE is always computed",
    "-x": "not needed, the corrected voxelwise maps are always written",
    "-R": "not needed, the statistic's maps are always written",
    "--uncorrp": "not needed, the uncorrected maps are always written",
    "-1": "not needed, with no --design the study is one-sample",
    "-logp": "use --logp",
    "-ee": "use --scheme perm",
    "-ise": "use --scheme flip",
    "-within": "use --blocks (rows move within their block)",
    "-whole": "use --whole-block",
    "-twotail": "use --tail 0 (the default)",
    "-seed": "use --seed",
    "--tfce_H": "use -H",
    "--tfce_E": "use -E",
    "-tfce_H": "use -H",
    "-tfce_E": "use -E",
    "--tfce_C": "use --connectivity",
    "-tfce_C": "use --connectivity",
}


def other_option_hint(word: str) -> str:
    """A line naming vorn's option for another tool's (the word as given,
    or its part before '='), or ''."""
    name = word.split("=", 1)[0]
    if name in OTHER_OPTIONS:
        return f"{name} of randomise or PALM: {OTHER_OPTIONS[name]}"
    return ""
