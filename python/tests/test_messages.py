"""Messages that say what to fix: an option of another tool refused under
vorn perm's own usage with vorn's name for it, and vorn slurm's help,
which describes the command and lists no option it refuses."""

import pytest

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
