"""Bad calls, as one table: each a TypeError or ValueError with the modules'
message; where the module has the same bad call, Octave's message is
checked to be the same words. A failed allocation is a MemoryError, and the
interpreter goes on. permtest's bad calls that the module shares are rows
of the table of cases (test_case_table.py); the ones here are Python's own."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest
import scipy.sparse as sp

import vorn

from conftest import PYDIR

f32 = np.float32
vol = np.zeros((3, 3, 3), f32)
vec = np.zeros(5, f32)
tri = [[0, 1, 2]]
Y = np.zeros((4, 3), f32)
B = np.zeros((4, 2), f32)
X = np.zeros((3, 2))
Yp = np.ones((8, 6), f32)

# (id, call, exception, message, the same bad call to the module or None)
BAD_CALLS = [
    ("tfce int map", lambda: vorn.tfce(np.zeros((3, 3, 3), np.int32), 1, 1), TypeError,
     "First argument must be a real single or double array.", "vornmap(int32(zeros(3,3,3)), 1, 1)"),
    ("tfce complex map", lambda: vorn.tfce(np.zeros((3, 3, 3), complex), 1, 1), TypeError,
     "First argument must be a real single or double array.", "vornmap(complex(zeros(3,3,3)), 1, 1)"),
    ("tfce bool map", lambda: vorn.tfce(np.zeros((3, 3, 3), bool), 1, 1), TypeError,
     "First argument must be a real single or double array.", "vornmap(false(3,3,3), 1, 1)"),
    ("tfce text map", lambda: vorn.tfce("abc", 1, 1), TypeError,
     "First argument must be a real single or double array.", "vornmap('abc', 1, 1)"),
    ("tfce 4-D map", lambda: vorn.tfce(np.zeros((2, 2, 2, 2), f32), 1, 1), ValueError,
     vorn._api.MSG_VOLUME, None),
    ("tfce 0-D map", lambda: vorn.tfce(np.float32(1), 1, 1), ValueError, vorn._api.MSG_VOLUME, None),
    ("tfce E not a number", lambda: vorn.tfce(vol, "a", 1), TypeError, vorn._api.USAGE_TFCE, None),
    ("tfce faces 2 columns", lambda: vorn.tfce(vec, 1, 1, faces=[[0, 1]]), ValueError,
     "faces must be F x 3.", "vornmap(single(zeros(5,1)), 1, 1, 1, [1 2])"),
    ("tfce faces text", lambda: vorn.tfce(vec, 1, 1, faces=np.array([["a", "b", "c"]])), TypeError,
     "faces must be a real numeric F x 3 array.", "vornmap(single(zeros(5,1)), 1, 1, 1, 'abc')"),
    ("tfce faces bool", lambda: vorn.tfce(vec, 1, 1, faces=np.ones((1, 3), bool)), TypeError,
     "faces must be a real numeric F x 3 array.", "vornmap(single(zeros(5,1)), 1, 1, 1, true(1,3))"),
    ("tfce faces vertex N", lambda: vorn.tfce(vec, 1, 1, faces=[[0, 1, 5]]), ValueError,
     "faces name a vertex that is not in the data.", "vornmap(single(zeros(5,1)), 1, 1, 1, [1 2 6])"),
    ("tfce faces vertex -1", lambda: vorn.tfce(vec, 1, 1, faces=[[0, 1, -1]]), ValueError,
     "faces name a vertex that is not in the data.", "vornmap(single(zeros(5,1)), 1, 1, 1, [1 2 0])"),
    ("tfce faces NaN", lambda: vorn.tfce(vec, 1, 1, faces=[[0, 1, np.nan]]), ValueError,
     "faces name a vertex that is not in the data.", "vornmap(single(zeros(5,1)), 1, 1, 1, [1 2 NaN])"),
    ("tfce faces 2^31", lambda: vorn.tfce(vec, 1, 1, faces=np.array([[0, 1, 2**31]], np.uint32)),
     ValueError, "faces name a vertex that is not in the data.", None),
    ("tfce faces and adjacency", lambda: vorn.tfce(vec, 1, 1, faces=tri, adjacency=sp.eye(5)),
     ValueError, vorn._api.MSG_BOTH_GEOMS, None),
    ("tfce adjacency dense", lambda: vorn.tfce(vec, 1, 1, adjacency=np.eye(5)), TypeError,
     vorn._api.MSG_ADJ_SPARSE, None),
    ("tfce adjacency size", lambda: vorn.tfce(vec, 1, 1, adjacency=sp.eye(4)), ValueError,
     vorn._api.MSG_ADJ_SHAPE, None),
    ("tfce adjacency asymmetric",
     lambda: vorn.tfce(vec, 1, 1, adjacency=sp.csr_matrix(np.triu(np.ones((5, 5)), 1))),
     ValueError, "The adjacency matrix must be symmetric.", None),
    ("stack int T", lambda: vorn.tfce_stack(np.zeros((2, 8), np.int16), 1, 1, (2, 2, 2)), TypeError,
     "T must be a real single or double matrix.", "vornstack(int16(zeros(8,2)), 1, 1, 1, [2 2 2])"),
    # Shapes of the old V x B order, or of no stack, named in the message.
    ("stack 1-D T", lambda: vorn.tfce_stack(np.zeros(8, f32), 1, 1, (2, 2, 2)), ValueError,
     "T has the shape 8; it must hold one map per row: B x V with geom, or B x n1 [x n2 [x n3]] "
     "for a grid of that shape.", None),
    ("stack 5-D T", lambda: vorn.tfce_stack(np.zeros((2, 1, 2, 1, 2), f32), 1, 1), ValueError,
     "T has the shape 2 x 1 x 2 x 1 x 2; it must hold one map per row: B x V with geom, or "
     "B x n1 [x n2 [x n3]] for a grid of that shape.", None),
    ("stack grid and another geom", lambda: vorn.tfce_stack(np.zeros((2, 3, 2), f32), 1, 1,
                                                            (2, 3, 1)), ValueError,
     "T of shape 2 x 3 x 2 holds maps on a grid of 3 x 2, its own shape; give geom=None (or those "
     "sizes), or T as B x V.", None),
    ("stack V x B", lambda: vorn.tfce_stack(np.zeros((8, 2), f32), 1, 1, (2, 2, 2)), ValueError,
     "The grid sizes in geom make 8 elements, but each map has 2.", None),
    ("stack grid product", lambda: vorn.tfce_stack(np.zeros((2, 8), f32), 1, 1, (2, 2, 3)),
     ValueError, "The grid sizes in geom make 12 elements, but each map has 8.", None),
    ("stack grid negative", lambda: vorn.tfce_stack(np.zeros((2, 4), f32), 1, 1, (-2, -2, 1)),
     ValueError, vorn._api.MSG_GEOM_SIZES, None),
    ("stack geom 4 values", lambda: vorn.tfce_stack(np.zeros((2, 8), f32), 1, 1, (2, 2, 2, 1)),
     ValueError, vorn._api.MSG_GEOM, None),
    ("stack geom 3x1", lambda: vorn.tfce_stack(np.zeros((2, 8), f32), 1, 1, [[2], [2], [2]]),
     ValueError, vorn._api.MSG_GEOM, None),
    ("stack faces vertex", lambda: vorn.tfce_stack(np.zeros((2, 3), f32), 1, 1, np.array([[0, 1, 3]])),
     ValueError, "faces name a vertex that is not in the data.",
     "vornstack(single(zeros(3,2)), 1, 1, 1, [1 2 4; 1 2 3])"),
    ("stack n_threads text", lambda: vorn.tfce_stack(np.zeros((2, 8), f32), 1, 1, (2, 2, 2),
                                                     n_threads="4"),
     TypeError, vorn._api.MSG_THREADS, None),
    ("fit double Y", lambda: vorn.fit_rss(Y.astype(float), B, X), TypeError,
     "Y and Beta must be single.", "vornfit(zeros(4,3), single(zeros(4,2)), zeros(3,2))"),
    ("fit double Beta", lambda: vorn.fit_rss(Y, B.astype(float), X), TypeError,
     "Y and Beta must be single.", "vornfit(single(zeros(4,3)), zeros(4,2), zeros(3,2))"),
    ("fit single X", lambda: vorn.fit_rss(Y, B, X.astype(f32)), TypeError, "X must be double.",
     "vornfit(single(zeros(4,3)), single(zeros(4,2)), single(zeros(3,2)))"),
    ("fit sparse X", lambda: vorn.fit_rss(Y, B, sp.csr_matrix(X)), TypeError,
     "X must be a full (not sparse) matrix.",
     "vornfit(single(zeros(4,3)), single(zeros(4,2)), sparse(zeros(3,2)))"),
    ("fit Beta rows", lambda: vorn.fit_rss(Y, B[:3], X), ValueError,
     "Beta must have as many rows as Y.", "vornfit(single(zeros(4,3)), single(zeros(3,2)), zeros(3,2))"),
    ("fit X rows", lambda: vorn.fit_rss(Y, B, X[:2]), ValueError,
     "X must have as many rows as Y has columns.",
     "vornfit(single(zeros(4,3)), single(zeros(4,2)), zeros(2,2))"),
    ("fit X columns", lambda: vorn.fit_rss(Y, B, X[:, :1]), ValueError,
     "X must have as many columns as Beta.",
     "vornfit(single(zeros(4,3)), single(zeros(4,2)), zeros(3,1))"),
    ("fit 1-D Y", lambda: vorn.fit_rss(Y[:, 0], B, X), ValueError, vorn._api.MSG_MATRICES, None),
    ("perm unknown option", lambda: vorn.permtest(Yp, None, None, (2, 3), nperm=10), TypeError,
     "permtest() got an unexpected keyword argument 'nperm'", None),
    ("perm V x N", lambda: vorn.permtest(Yp.T, None, None, (2, 3)), ValueError,
     "The grid sizes in geom make 6 elements, but each map has 8.", None),
    ("perm 1-D Y", lambda: vorn.permtest(Yp[0], None, None, (2, 3)), ValueError,
     "Y has the shape 6; it must hold one map per row: N x V with geom, or N x n1 [x n2 [x n3]] "
     "for a grid of that shape.", None),
    ("perm X rows", lambda: vorn.permtest(Yp, np.ones((6, 1)), None, (2, 3)), ValueError,
     vorn._study.MSG_X[:-1] + ": Y has 8 maps, X has 6 rows, as many as each map of Y has "
     "elements (Y must be N x V, one map per row: transpose it).", None),
    ("perm mask shape", lambda: vorn.permtest(Yp.reshape(8, 2, 3), None, None,
                                              mask=np.ones((3, 2), bool)), ValueError,
     vorn._study.MSG_MASK[:-1] + ": it is 3 x 2, each map of Y has 6 elements (2 x 3).", None),
    ("merge not a list", lambda: vorn.merge("x"), TypeError, vorn._study.MSG_PARTS, None),
    ("merge empty", lambda: vorn.merge([]), ValueError, "parts must hold at least one chunk.", None),
]


@pytest.mark.parametrize("case", BAD_CALLS, ids=[c[0] for c in BAD_CALLS])
def test_bad_call(case):
    _, call, exc, message, _ = case
    with pytest.raises(exc) as info:
        call()
    if message is not None:
        assert str(info.value) == message


def test_messages_are_the_modules(octave, workdir):
    """The rows with a module call: Octave's message is the package's."""
    rows = [(c[0], c[4]) for c in BAD_CALLS if c[4] is not None]
    script = "fid = fopen('messages.txt', 'w');\n"
    for i, (_, expr) in enumerate(rows):
        script += (f"try, {expr}; fprintf(fid, '%d\\t(no error)\\n', {i}); "
                   f"catch err, fprintf(fid, '%d\\t%s\\n', {i}, err.message); end\n")
    script += "fclose(fid);\n"
    octave(script, workdir)
    got = {}
    for line in open(os.path.join(workdir, "messages.txt")):
        i, msg = line.rstrip("\n").split("\t", 1)
        # Octave puts the module's name before its message.
        got[rows[int(i)][0]] = re.sub(r"^\w+: ", "", msg)
    mismatched = []
    for name, _ in rows:
        (_, call, exc, message, _), = [c for c in BAD_CALLS if c[0] == name]
        try:
            call()
            mine = "(no error)"
        except (TypeError, ValueError) as e:
            mine = str(e)
        if mine != got[name]:
            mismatched.append((name, mine, got[name]))
    assert not mismatched, "\n".join(f"{n}: package {a!r}, module {b!r}" for n, a, b in mismatched)


def test_failed_allocation_is_memory_error():
    """With the address space capped, the Workspaces of a large map cannot
    be had: a MemoryError, after which the interpreter still works."""
    code = textwrap.dedent(f"""
        import resource, sys
        sys.path.insert(0, {PYDIR!r})
        import numpy as np, vorn
        t = np.ones((100, 100, 300), np.float32)
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        used = int(open('/proc/self/statm').read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + 200 * 2**20, hard))
        for call in (lambda: vorn.tfce(t, 0.5, 2),
                     lambda: vorn.tfce_stack(t.reshape(1, -1), 0.5, 2, t.shape)):
            try:
                call()
                print('no error')
            except MemoryError as e:
                print('MemoryError:', e)
        print(vorn.tfce(np.float32([1, 3, 2, 3, 1]).reshape(5, 1, 1), 1, 1).ravel())
    """)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == "MemoryError: Memory allocation error."
    assert lines[1] == "MemoryError: Memory allocation error in worker thread."
    assert lines[2] == "[2.5 9.5 7.  9.5 2.5]"
