"""vorn: exact Threshold-Free Cluster Enhancement and permutation studies.

The same C++ engine as the MATLAB/Octave modules, with results bit-identical
to theirs:

- :func:`tfce` -- TFCE of one map (vornmap);
- :func:`tfce_stack` -- TFCE of the columns of a matrix (vornstack);
- :func:`fit_rss` -- residual sums of squares of a linear model (vornfit);
- :func:`permtest` and :func:`merge` -- a whole permutation study, whole or
  in chunks (vornperm, vornperm_merge);
- :func:`read_design`, :func:`read_contrasts`, :func:`read_ftests`,
  :func:`read_groups` -- FSL's VEST files, CSV, TSV and plain text
  (vorn.designs).

MNE-Python's four cluster permutation tests, with their arguments and
returns, by the exact TFCE, are in :mod:`vorn.mne` (``from vorn.mne import
spatio_temporal_cluster_1samp_test``).

The command line is ``vorn`` (or ``python3 -m vorn``); see ``vorn --help``.
"""

from ._api import fit_rss, tfce, tfce_stack
from ._study import PermResult, merge, permtest
from .designs import TextMatrix, read_contrasts, read_design, read_ftests, read_groups

__all__ = ["tfce", "tfce_stack", "fit_rss", "permtest", "merge", "PermResult", "read_design",
           "read_contrasts", "read_ftests", "read_groups", "TextMatrix"]
__version__ = "0.1.0"
