"""The shared table of cases (tests/cases/calls.txt): its bad calls of
vornmap, vornstack and vornfit, made through the package.

Octave evaluates each call's arguments (with the table's own evaluator,
tests/octave/vt_case_eval.m) and saves them; each call is then made with
the package's function for that module (faces made 0-based, [] as an
absent faces argument) and must raise TypeError or ValueError with the
message the table names. Calls that have no counterpart in Python are left
out, each kind with its reason (RULES).
"""

import os
import re

import numpy as np
import pytest
import scipy.io
import scipy.sparse as sp

import vorn

from conftest import ROOT

TABLE = os.path.join(ROOT, "tests", "cases", "calls.txt")
MESSAGES = os.path.join(ROOT, "tests", "common", "messages.h")
MODULES = {"vornmap": 3, "vornstack": 5, "vornfit": 3}  # module: arguments it needs

pytestmark = pytest.mark.skipif(not os.path.exists(TABLE), reason="no table of cases here")


def split_args(text):
    """The top-level, comma-separated arguments of a call."""
    args, depth, quote, cur = [], 0, False, ""
    for ch in text:
        after_value = bool(cur) and cur[-1] in "])}.0123456789abcdefghijklmnopqrstuvwxyz"
        if ch == "'" and (not after_value or quote):
            quote = not quote
        elif not quote and ch in "([{":
            depth += 1
        elif not quote and ch in ")]}":
            depth -= 1
        if ch == "," and depth == 0 and not quote:
            args.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        args.append(cur.strip())
    return args


def read_table():
    lets, cases = [], []
    for line in open(TABLE):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if line.startswith("let "):
            name, expr = line[4:].split("=", 1)
            lets.append((name.strip(), expr.strip()))
            continue
        fields = [f.strip() for f in line.split(" | ")]
        call, expect = fields[1], fields[2]
        excluded = fields[3][4:].replace(" ", "").split(",") if len(fields) > 3 else []
        module = call[:call.index("(")].strip()
        if module not in MODULES or not expect.startswith("error ") or "octave" in excluded:
            continue
        inner = call[call.index("(") + 1:call.rindex(")")]
        cases.append((f"{module}: {fields[0]}", module, split_args(inner), expect[6:].strip()))
    return lets, cases


def messages():
    return dict(re.findall(r'X\((\w+), "([^"]*)"\)', open(MESSAGES).read()))


# Kinds of bad call that Python answers otherwise, by design: (test on the
# case, reason). A case matching one is left out.
RULES = [
    (lambda c: len(c["args"]) < MODULES[c["module"]],
     "too few arguments: Python raises its own TypeError for a missing argument"),
    (lambda c: c["key"].endswith("_USAGE"),
     "a usage error of the module's positional call; Python's keywords and types say it otherwise"),
    (lambda c: any(k in ("cell", "struct") for k in c["classes"]),
     "a cell or struct argument, which Python has no counterpart of"),
    (lambda c: c["key"] == "FACES_CLASS",
     "the package takes faces of any integer type (Python meshes use int64)"),
    (lambda c: c["module"] == "vornstack" and c["key"] == "STACK_GEOM"
     and c["classes"][4] not in ("double",),
     "the package reads grid sizes of any numeric type"),
    (lambda c: c["module"] == "vornstack" and c["sparse"][4],
     "a sparse geom is an adjacency matrix to the package (as vornperm takes one)"),
]


@pytest.fixture(scope="module")
def table_cases(octave, tmp_path_factory):
    d = str(tmp_path_factory.mktemp("table"))
    lets, cases = read_table()
    script = "vt__lets = {" + "; ".join(
        f"'{n}', '{e.replace(chr(39), chr(39) * 2)}'" for n, e in lets) + "};\nr = struct();\n"
    script += f"addpath('{os.path.join(ROOT, 'tests', 'octave')}');\n"
    for i, (_, _, args, _) in enumerate(cases):
        for j, expr in enumerate(args):
            e = expr.replace("'", "''")
            script += (f"try, v = vt_case_eval(vt__lets, '{e}'); "
                       f"r.c{i}_{j} = v; r.k{i}_{j} = class(v); r.s{i}_{j} = issparse(v); "
                       f"r.x{i}_{j} = iscomplex(v); catch, r.k{i}_{j} = 'error'; end\n")
    script += "save('-v7', 'args.mat', '-struct', 'r');\n"
    octave(script, d)
    # Characters stay a matrix of characters, NULs and blanks included.
    return cases, scipy.io.loadmat(os.path.join(d, "args.mat"), chars_as_strings=False)


def python_value(value, cls, sparse):
    if sparse:
        return sp.csc_matrix(value)
    if cls == "logical":
        return np.asarray(value, dtype=bool)
    if cls == "char":
        return np.asarray(value, dtype="U1")
    return value


def scalar(v):
    """A 1 x 1 numeric argument as the Python number it stands for."""
    if isinstance(v, np.ndarray) and v.size == 1 and v.dtype.kind in "biuf" and not sp.issparse(v):
        return v.reshape(-1)[0].item()
    return v


def zero_based(f):
    if isinstance(f, np.ndarray) and f.dtype.kind in "iuf" and f.size:
        return f.astype(np.float64 if f.dtype.kind == "f" else np.int64) - 1
    return f


def call_package(module, a):
    if module == "vornmap":
        kw = {}
        if len(a) > 3:
            kw["calc_neg"] = scalar(a[3])
        if len(a) > 4 and not (isinstance(a[4], np.ndarray) and a[4].size == 0 and
                               a[4].dtype.kind != "U"):
            kw["faces"] = zero_based(a[4])
        return vorn.tfce(a[0], scalar(a[1]), scalar(a[2]), **kw)
    if module == "vornstack":
        geom = a[4]
        if isinstance(geom, np.ndarray) and geom.shape == (1, 3):
            geom = geom.reshape(-1)
        elif isinstance(geom, np.ndarray) and geom.ndim == 2 and geom.shape[1] == 3:
            geom = zero_based(geom)
        kw = {"n_threads": scalar(a[5])} if len(a) > 5 and np.size(a[5]) else {}
        return vorn.tfce_stack(a[0], scalar(a[1]), scalar(a[2]), geom, calc_neg=scalar(a[3]), **kw)
    kw = {"n_threads": scalar(a[3])} if len(a) > 3 and np.size(a[3]) else {}
    return vorn.fit_rss(a[0], a[1], a[2], **kw)


def test_bad_calls_of_the_table(table_cases):
    cases, values = table_cases
    texts = messages()
    mismatched, ran, left_out = [], 0, {}
    for i, (name, module, args, key) in enumerate(cases):
        classes = ["".join(np.asarray(values[f"k{i}_{j}"]).reshape(-1)) for j in range(len(args))]
        if "error" in classes:
            continue
        shapes = [np.shape(values.get(f"c{i}_{j}", np.zeros((0, 0)))) for j in range(len(args))]
        sparse = [bool(np.asarray(values.get(f"s{i}_{j}", 0)).reshape(-1)[0])
                  for j in range(len(args))]
        case = {"module": module, "args": args, "key": key, "classes": classes, "shapes": shapes,
                "sparse": sparse}
        rule = next((reason for test, reason in RULES if test(case)), None)
        if rule is not None:
            left_out[rule] = left_out.get(rule, 0) + 1
            continue
        a = [python_value(values[f"c{i}_{j}"], classes[j], bool(values[f"s{i}_{j}"].reshape(-1)[0]))
             for j in range(len(args))]
        ran += 1
        try:
            call_package(module, a)
            got = "(no error)"
        except (TypeError, ValueError) as e:
            got = str(e)
        if got != texts[key]:
            mismatched.append(f"{name}: want {texts[key]!r}, got {got!r}")
    print(f"{ran} bad calls of the table made; left out: {left_out}")
    assert ran > 0
    assert not mismatched, "\n".join(mismatched)
