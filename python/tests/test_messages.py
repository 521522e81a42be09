"""Messages that say what to fix: an option of another tool refused under
vorn perm's own usage with vorn's name for it, and vorn slurm's help,
which describes the command and lists no option it refuses."""

import numpy as np
import pytest
import scipy.sparse as sp

import vorn

from vorn import cli


def test_other_tools_options_are_named_in_vorns_words(capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["perm", "maps.nii.gz", "--out", "o", "--fcontrasts", "design.fts", "-T",
                  "--no-such-option"])
    assert e.value.code == 2
    err = capsys.readouterr().err
    assert err.startswith("usage: vorn perm ")
    assert err.endswith("vorn perm: error: unrecognized arguments: --fcontrasts design.fts -T "
                        "--no-such-option\n"
                        "  (--fcontrasts of randomise or PALM: use --ftests)\n"
                        "  (-T of randomise or PALM: not needed, TFCE is always computed)\n")


def test_slurm_help_describes_and_lists_only_what_it_takes(capsys):
    if "slurm" not in cli.build_parser()._subparsers._group_actions[0].choices:
        pytest.skip("vorn slurm is not installed")
    with pytest.raises(SystemExit):
        cli.main(["slurm", "--help"])
    text = capsys.readouterr().out
    assert "Run a permutation study as a SLURM job array" in text
    assert "--chunks K" in text and "--chunk i/K" not in text and "--chunk " not in text


Y = (np.arange(24, dtype=np.float32).reshape(3, 8) + 1.0)  # 3 maps of 8 elements
# (call's arguments, keywords, the sizes its refusal names after the rule)
SIZED = [
    ((Y, np.ones((4, 1)), None, (2, 2, 2)), {}, "Y has 3 maps, X has 4 rows."),
    ((Y.T.copy(), np.ones((3, 1)), None, (2, 2, 2)), {},
     "Y has 8 maps, X has 3 rows, as many as each map of Y has elements (Y must be N x V, one "
     "map per row: transpose it)."),
    ((Y, np.ones((3, 1)), [1, 0], (2, 2, 2)), {}, "X has 1 column, C has 2 columns."),
    ((Y, None, None, sp.eye(9, format="csc")), {}, "it is 9 x 9, each map of Y has 8 elements."),
    ((Y, None, None, (2, 2, 2)), {"mask": np.ones(7, bool)},
     "it has 7 elements, each map of Y has 8 elements."),
    ((Y.reshape(3, 2, 2, 2), None, None, None), {"mask": np.ones((2, 2, 3), bool)},
     "it is 2 x 2 x 3, each map of Y has 8 elements (2 x 2 x 2)."),
    ((Y, None, None, (2, 2, 2)), {"blocks": [1, 2]}, "it has 2 rows, Y has 3 maps."),
    ((Y, None, None, (2, 2, 2)), {"vg": np.ones((3, 3))}, "it is 3 x 3, Y has 3 maps."),
    ((Y, None, None, (2, 2, 2)), {"ftests": [1, 1]}, "it has 2 columns, C has 1 row."),
]


def test_permtest_names_the_sizes_it_compared():
    for args, keywords, sizes in SIZED:
        with pytest.raises(ValueError) as e:
            vorn.permtest(*args, **keywords)
        assert str(e.value).endswith(": " + sizes), (sizes, str(e.value))
