"""The shared table of cases (tests/cases/calls.txt) through the package:
its calls of vornmap, vornstack, vornfit, vornperm and vornperm_merge.

Octave evaluates each call's arguments (with the table's own evaluator,
tests/octave/vt_case_eval.m) and saves them; each call is then made with
the package's function for that module (faces made 0-based, [] as an
absent faces argument, grid sizes a sequence of three, vornperm's opts
struct as permtest's keywords, the modules' V x N matrices the package's
N x V arrays, a grid's sizes in NumPy's order). A bad call must raise TypeError or
ValueError with the message the table names, its template filled with the
words after the key as the other runners fill it; an accepted one must
return, of the class and size the table says, or exactly the value it
gives. Calls that Python answers otherwise by design are left out, each
kind with its reason (RULES, ACCEPTED_RULES).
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
# module: arguments it needs
MODULES = {"vornmap": 3, "vornstack": 5, "vornfit": 3, "vornperm": 4, "vornperm_merge": 1}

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
    """The `let` lines, and the cases Python runs as (name, module, the
    call's arguments, what it expects: the words of the third field)."""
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
        # Octave makes the arguments, so what it cannot make stays out.
        if module not in MODULES or "octave" in excluded or "python" in excluded:
            continue
        inner = call[call.index("(") + 1:call.rindex(")")]
        cases.append((f"{module}: {fields[0]}", module, split_args(inner), expect))
    return lets, cases


def messages():
    return dict(re.findall(r'X\((\w+), "([^"]*)"\)', open(MESSAGES).read()))


def fill_message(template, words):
    """The template with each %d and %s replaced by the next word, as written."""
    parts = re.split(r"%[ds]", template)
    if len(parts) != len(words) + 1:
        return f"({len(words)} words for {template!r})"
    return parts[0] + "".join(w + p for w, p in zip(words, parts[1:]))


# Kinds of bad call that Python answers otherwise, by design: (test on the
# case, reason). A case matching one is left out.
RULES = [
    (lambda c: len(c["args"]) < MODULES[c["module"]],
     "too few arguments: Python raises its own TypeError for a missing argument"),
    (lambda c: c["key"].endswith("_USAGE"),
     "a usage error of the module's positional call; Python's keywords and types say it otherwise"),
    (lambda c: c["module"] == "vornperm_merge",
     "vorn.merge takes a list of chunk results, and words its refusals for one"),
    (lambda c: c["key"] == "PERM_OPTS",
     "an opts argument that is no struct: permtest takes its options as keywords"),
    (lambda c: any(k in ("cell", "struct")
                   for k in c["classes"][:4 if c["module"] == "vornperm" else None]),
     "a cell or struct argument, which Python has no counterpart of"),
    (lambda c: c["key"] == "PERM_UNKNOWN",
     "an option permtest does not know is a keyword it does not take, and says so in Python's "
     "words"),
    (lambda c: c["key"] == "PERM_VG" and np.asarray(c["options"].get("vg", 0)).dtype.kind == "f"
     and bool(np.any(np.mod(c["options"]["vg"], 1) != 0)),
     "permtest's vg labels may be any hashable values, not only whole numbers"),
    (lambda c: c["key"] == "FACES_CLASS",
     "the package takes faces of any integer type (Python meshes use int64)"),
    (lambda c: c["module"] == "vornstack" and c["key"] == "STACK_GEOM"
     and c["classes"][4] not in ("double",),
     "the package reads grid sizes of any numeric type"),
    (lambda c: c["module"] == "vornstack" and c["sparse"][4],
     "a sparse geom is an adjacency matrix to the package (as vornperm takes one)"),
    (lambda c: c["key"] == "MAP_VOLUME",
     "tfce takes a map of 1, 2 or 3 dimensions as a grid of its shape, and words its refusal "
     "of others for that"),
    (lambda c: c["key"] in ("STACK_SHAPE", "STACK_PRODUCT", "STACK_GEOM", "PERM_Y", "PERM_PRODUCT",
                            "PERM_GRAPH_SIZE", "PERM_MASK", "PERM_X", "PERM_BLOCKS", "PERM_VG"),
     "the package's maps are rows, observations first (the module's are columns): it words the "
     "refusals of shapes and sizes for that layout, naming the sizes"),
    (lambda c: c["key"] in ("PERM_X_ROWS", "PERM_X_ROWS_TRANSPOSED", "PERM_C_COLUMNS",
                            "PERM_PRODUCT_SIZES", "PERM_GRAPH_SIZES", "PERM_MASK_SIZE",
                            "PERM_BLOCKS_ROWS", "PERM_VG_COUNT", "PERM_FTESTS_COLUMNS",
                            "PERM_FACES_ZERO", "PERM_FACES_BEYOND"),
     "vornperm names the sizes it compared in MATLAB's terms (columns of Y, 1-based faces); "
     "the package names them in its own layout"),
]

# Keeps an argument in the saved record r under tag: its class, whether it
# is sparse, and its value; a 1 x 1 struct's field count, and its fields
# each under a tag of their own with their names (a struct's fields would
# lose their classes on the way).
KEEP = """function r = vt__keep(r, tag, v)
  r.(['k' tag]) = class(v);
  r.(['s' tag]) = issparse(v);
  if isstruct(v) && numel(v) == 1
    names = fieldnames(v);
    r.(['c' tag]) = [];
    r.(['f' tag]) = numel(names);
    for q = 1:numel(names)
      r = vt__keep(r, sprintf('%s_%d', tag, q), v.(names{q}));
      r.(sprintf('n%s_%d', tag, q)) = names{q};
    end
  else
    r.(['c' tag]) = v;
  end
end
"""


@pytest.fixture(scope="module")
def table_cases(octave, tmp_path_factory):
    d = str(tmp_path_factory.mktemp("table"))
    with open(os.path.join(d, "vt__keep.m"), "w") as f:
        f.write(KEEP)
    lets, cases = read_table()
    script = "vt__lets = {" + "; ".join(
        f"'{n}', '{e.replace(chr(39), chr(39) * 2)}'" for n, e in lets) + "};\nr = struct();\n"
    script += f"addpath('{os.path.join(ROOT, 'tests', 'octave')}');\n"
    keep = []  # (tag, expression)
    for i, (_, _, args, expect) in enumerate(cases):
        keep += [(f"{i}_{j}", expr) for j, expr in enumerate(args)]
        if expect.startswith("="):
            keep.append((f"{i}_want", expect[1:].strip()))
    for tag, expr in keep:
        e = expr.replace("'", "''")
        script += (f"try, r = vt__keep(r, '{tag}', vt_case_eval(vt__lets, '{e}')); "
                   f"catch, r.k{tag} = 'error'; end\n")
    script += "save('-v7', 'args.mat', '-struct', 'r');\n"
    octave(script, d)
    # Characters stay a matrix of characters, NULs and blanks included.
    return cases, scipy.io.loadmat(os.path.join(d, "args.mat"), chars_as_strings=False)


def text(value):
    return "".join(np.asarray(value).reshape(-1, order="F"))


def python_value(values, tag):
    """The saved argument under tag as the package takes it: a sparse
    matrix, bool, characters, an array, or for a struct a dict of its
    fields (permtest's keywords)."""
    cls, value = text(values["k" + tag]), values["c" + tag]
    if "f" + tag in values:
        n = int(np.asarray(values["f" + tag]).reshape(-1)[0])
        names = [text(values[f"n{tag}_{q}"]) for q in range(1, n + 1)]
        return {name: option(values, f"{tag}_{q}", name) for q, name in enumerate(names, 1)}
    if bool(np.asarray(values["s" + tag]).reshape(-1)[0]):
        return sp.csc_matrix(value)
    if cls == "logical":
        return np.asarray(value, dtype=bool)
    if cls == "char":
        return np.asarray(value, dtype="U1")
    return value


# vornperm's options whose values are arrays, a 1 x 1 one among them.
ARRAY_OPTIONS = ("mask", "perms", "blocks", "vg", "ftests")


# Those of them that are vectors, which MATLAB writes as a row or a column
# and Python as one axis.
VECTOR_OPTIONS = ("mask", "perms", "blocks", "vg")


def option(values, tag, name):
    """A field of vornperm's opts as the keyword's value: text a str, one
    number of a scalar option a Python number, a 1 x n row of a vector
    option a vector, anything else the array."""
    v = python_value(values, tag)
    if isinstance(v, np.ndarray) and v.dtype.kind == "U" and v.ndim == 2 and v.shape[0] <= 1:
        return "".join(v.reshape(-1))
    if name in VECTOR_OPTIONS and isinstance(v, np.ndarray) and v.ndim == 2 and v.shape[0] == 1:
        return v.reshape(-1)
    return v if name in ARRAY_OPTIONS else scalar(v)


def scalar(v):
    """A 1 x 1 numeric argument as the Python number it stands for."""
    if isinstance(v, np.ndarray) and v.size == 1 and v.dtype.kind in "biuf" and not sp.issparse(v):
        return v.reshape(-1)[0].item()
    return v


def zero_based(f):
    if isinstance(f, np.ndarray) and f.dtype.kind in "iuf" and f.size:
        return f.astype(np.float64 if f.dtype.kind == "f" else np.int64) - 1
    return f


def rows(T):
    """The module's maps, the columns of a matrix, as the package's rows;
    anything else as it is (the package refuses it in its own words)."""
    if isinstance(T, np.ndarray) and T.ndim == 2 and not sp.issparse(T):
        return T.T
    return T


def geometry(geom):
    """A geom argument as the package reads one: [nx ny nz] a sequence of
    three in NumPy's order (the last axis fastest: reversed), an F x 3 face
    list 0-based, anything else as it is."""
    if isinstance(geom, np.ndarray) and geom.shape == (1, 3):
        return geom.reshape(-1)[::-1]
    if isinstance(geom, np.ndarray) and geom.ndim == 2 and geom.shape[1] == 3:
        return zero_based(geom)
    return geom


def absent(v):
    """[] (or any empty numeric array) in place of an argument: the module
    takes it as not given."""
    return isinstance(v, np.ndarray) and v.size == 0 and v.dtype.kind != "U"


def call_package(module, a):
    if module == "vornmap":
        kw = {}
        if len(a) > 3 and not absent(a[3]):
            kw["calc_neg"] = scalar(a[3])
        if len(a) > 4 and not absent(a[4]):
            kw["faces"] = zero_based(a[4])
        return vorn.tfce(a[0], scalar(a[1]), scalar(a[2]), **kw)
    if module == "vornstack":
        kw = {"n_threads": scalar(a[5])} if len(a) > 5 and np.size(a[5]) else {}
        out = vorn.tfce_stack(rows(a[0]), scalar(a[1]), scalar(a[2]), geometry(a[4]),
                              calc_neg=scalar(a[3]), **kw)
        return out.T
    if module == "vornperm":
        # opts [] is no options, as it is to the module.
        options = a[4] if len(a) > 4 and isinstance(a[4], dict) else {}
        return vorn.permtest(rows(a[0]), a[1], a[2], geometry(a[3]), **options)
    kw = {"n_threads": scalar(a[3])} if len(a) > 3 and np.size(a[3]) else {}
    return vorn.fit_rss(a[0], a[1], a[2], **kw)


def made_cases(table_cases, bad):
    """(name, module, the package's arguments, the case's facts for the
    rules, what it expects) of the bad or the accepted calls."""
    cases, values = table_cases
    for i, (name, module, args, expect) in enumerate(cases):
        if expect.startswith("error ") != bad:
            continue
        classes = [text(values[f"k{i}_{j}"]) for j in range(len(args))]
        if "error" in classes:
            pytest.fail(f"{name}: Octave cannot evaluate its arguments")
        a = [python_value(values, f"{i}_{j}") for j in range(len(args))]
        options = a[4] if module == "vornperm" and len(a) > 4 and isinstance(a[4], dict) else {}
        case = {"module": module, "args": args, "classes": classes, "options": options,
                "shapes": [np.shape(values[f"c{i}_{j}"]) for j in range(len(args))],
                "sparse": [sp.issparse(v) for v in a],
                "complex": [isinstance(v, np.ndarray) and np.iscomplexobj(v) for v in a]}
        if bad:
            case["key"], *case["words"] = expect[6:].split()
        elif expect.startswith("="):
            case["want"] = python_value(values, f"{i}_want")
        yield name, module, a, case, expect


def leave_out(rules, case, left_out):
    """Whether a rule leaves the case out, counting it under its reason."""
    rule = next((reason for test, reason in rules if test(case)), None)
    if rule is not None:
        left_out[rule] = left_out.get(rule, 0) + 1
    return rule is not None


def test_bad_calls_of_the_table(table_cases):
    texts = messages()
    mismatched, ran, left_out = [], 0, {}
    for name, module, a, case, _ in made_cases(table_cases, bad=True):
        if leave_out(RULES, case, left_out):
            continue
        ran += 1
        want = fill_message(texts[case["key"]], case["words"])
        try:
            call_package(module, a)
            got = "(no error)"
        except (TypeError, ValueError) as e:
            got = str(e)
        if got != want:
            mismatched.append(f"{name}: want {want!r}, got {got!r}")
    print(f"{ran} bad calls of the table made; left out: {left_out}")
    assert ran > 0
    assert not mismatched, "\n".join(mismatched)


# Kinds of accepted call that Python refuses, by design.
ACCEPTED_RULES = [
    (lambda c: c["module"] == "vornstack" and len(c["args"]) > 5 and c["classes"][5] == "logical",
     "tfce_stack's n_threads is a whole number or None, not a bool"),
    (lambda c: c["module"] == "vornfit" and c["complex"][0],
     "fit_rss refuses a complex Y instead of reading its real part"),
]

DTYPES = {"single": np.float32, "double": np.float64}


def as_module_gives(module, r):
    """A result as the module's array: fit_rss gives the N x 1 column of
    sums of squares as one axis, permtest a PermResult for the struct."""
    if module == "vornperm":
        return r
    r = np.asarray(r)
    return r.reshape(-1, 1) if module == "vornfit" and r.ndim == 1 else r


def test_accepted_calls_of_the_table(table_cases):
    mismatched, ran, left_out = [], 0, {}
    for name, module, a, case, expect in made_cases(table_cases, bad=False):
        if leave_out(ACCEPTED_RULES, case, left_out):
            continue
        ran += 1
        try:
            r = as_module_gives(module, call_package(module, a))
        except (TypeError, ValueError) as e:
            mismatched.append(f"{name}: raised {e}")
            continue
        words = expect.split()
        if expect.startswith("="):
            want = case["want"]
            same = (r.dtype == want.dtype and r.shape == want.shape
                    and r.tobytes(order="F") == want.tobytes(order="F"))
            if not same:
                mismatched.append(f"{name}: gave {r.dtype} {r.shape} {r.ravel(order='F')[:8]}, "
                                  f"want {want.dtype} {want.shape} {want.ravel(order='F')[:8]}")
        elif len(words) == 3 and words[1] == "struct":
            if not isinstance(r, vorn.PermResult):
                mismatched.append(f"{name}: gave {type(r).__name__}, want a PermResult")
        elif len(words) == 3:
            shape = tuple(int(d) for d in words[2].split("x"))
            if r.dtype != DTYPES[words[1]] or r.shape != shape:
                mismatched.append(f"{name}: gave {r.dtype} {r.shape}, want {expect}")
    print(f"{ran} accepted calls of the table made; left out: {left_out}")
    assert ran > 0
    assert not mismatched, "\n".join(mismatched)
