"""permtest's options as the study core's table reads them for every host:
keyword-only, an unknown one Python's own TypeError, and one seed limit
(2^64 - 1) whose studies are the same in Python and in the module."""

import numpy as np
import pytest

import vorn

from conftest import octave_has

Y = np.asfortranarray(np.random.default_rng(7).standard_normal((8, 6)).astype(np.float32))
GRID = (2, 2, 2)


@pytest.mark.parametrize("seed", [2**64 - 1, np.uint64(2**63), 2**53, 2.0**53])
def test_a_seed_up_to_2_64_is_kept_exactly(seed):
    res = vorn.permtest(Y.T, None, None, GRID, n_perm=8, seed=seed)
    assert res.seed == int(seed) and type(res.seed) is int


@pytest.mark.parametrize("seed", [2**64, -1, 2.0**53 + 2, 1.5, True, "1"])
def test_a_seed_beyond_or_not_whole_is_refused(seed):
    with pytest.raises(ValueError) as info:
        vorn.permtest(Y.T, None, None, GRID, n_perm=8, seed=seed)
    assert str(info.value) == vorn._study.MSG_SEED


def test_options_are_keywords_and_an_unknown_one_is_pythons_type_error():
    with pytest.raises(TypeError, match="positional"):
        vorn.permtest(Y.T, None, None, GRID, 8)  # type: ignore[misc]
    with pytest.raises(TypeError, match="unexpected keyword argument 'nperm'"):
        vorn.permtest(Y.T, None, None, GRID, nperm=8)  # type: ignore[call-arg]
    with pytest.raises(TypeError, match="unexpected keyword argument 'nperm'"):
        vorn._study.settings(Y.T, None, None, GRID, nperm=8)


def test_a_large_seed_is_the_same_study_in_python_and_in_the_module(octave, tmp_path):
    if not octave_has("vornperm"):
        pytest.skip("vornperm is not built for Octave in this build")
    seed = 2**64 - 2
    res = vorn.permtest(Y.T, None, None, GRID, n_perm=20, seed=seed, scheme="both")
    np.savetxt(tmp_path / "y.txt", Y.astype(np.float64), fmt="%.9g")
    # Octave reads whole numbers above 2^53 as doubles: the seed in two halves.
    s = f"bitshift(uint64({seed >> 32}), 32) + uint64({seed & 0xFFFFFFFF})"
    proc = octave(
        "Y = single(load('y.txt'));\n"
        f"s = {s};\n"
        "r = vornperm(Y, ones(6, 1), 1, [2 2 2], struct('n_perm', 20, 'scheme', 'both', "
        "'seed', s, 'progress', false));\n"
        "printf('%s %s %d\\n', r.digest, class(r.seed), r.seed == s);\n", str(tmp_path))
    digest, cls, same = proc.stdout.split()[-3:]
    assert (digest, cls, same) == (res.digest, "uint64", "1")
