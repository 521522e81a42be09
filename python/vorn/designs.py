"""Design, contrast, F-test and group files as researchers have them.

One reader takes every form, decided by the file's content rather than
its name:

- FSL's VEST text files (``design.mat``, ``design.con``, ``design.fts``,
  ``design.grp``, as ``Glm`` and ``design_ttest2`` write them): header
  lines starting with ``/`` (``/NumWaves`` the columns, ``/NumPoints`` or
  ``/NumContrasts`` the rows, ``/ContrastName1`` ... the contrasts' names,
  others such as ``/PPheights`` ignored), then ``/Matrix`` and the rows;
- CSV and TSV: values separated by commas, tabs or blanks, an optional
  first line of column names, an optional first column of row names
  (a header whose first field is empty, as pandas writes, or one name
  fewer than the values, as R writes, or a first field that is no number
  on every row), and ``#`` comments;
- plain matrices of numbers, one row a line, as ``numpy.savetxt`` and
  MATLAB's ``save -ascii`` write them.

A malformed file is refused with its path, line and column
(``design.csv:4:9: ...``, as compilers point into a file) and what was
expected there.
"""

from __future__ import annotations

import os
import re
from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np
from numpy.typing import NDArray

__all__ = ["TextMatrix", "DesignFileError", "read_matrix", "read_design", "read_contrasts",
           "read_ftests", "read_groups"]

# A number as the text formats write one: no underscores, hex or words.
_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?\Z")
_NOT_FINITE = re.compile(r"[+-]?(?:nan|inf|infinity)\Z", re.IGNORECASE)
# The largest file read: a design of a million rows of a hundred columns
# is far below; a device or a stray image is refused before it is read.
_MAX_BYTES = 1 << 30


class DesignFileError(ValueError):
    """A design, contrast, F-test or group file that cannot be read, with a
    message naming the file (and the line and column of the fault)."""


@dataclass(frozen=True)
class TextMatrix:
    """A matrix read from a text file, with the names the file gives.

    Attributes
    ----------
    values : ndarray of float64, shape (rows, columns)
    row_names : tuple of str
        One per row (a VEST file's ``/ContrastName<k>``, "" where absent;
        a CSV's first column of names), or () when the file names no row.
    column_names : tuple of str
        A header line's names, one per column, or ().
    format : str
        ``'vest'``, ``'csv'``, ``'tsv'`` or ``'text'`` (blank-separated).
    path : str
    """

    values: NDArray[np.float64]
    row_names: Tuple[str, ...]
    column_names: Tuple[str, ...]
    format: str
    path: str

    @property
    def shape(self) -> Tuple[int, int]:
        return (int(self.values.shape[0]), int(self.values.shape[1]))


def _fault(path: str, line: int, column: int, text: str) -> DesignFileError:
    return DesignFileError(f"{path}:{line}:{column}: {text}")


def _text_of(path: str, what: str) -> str:
    """The file's text: UTF-8 (a byte-order mark, as spreadsheets write,
    dropped), its line ends any of LF, CRLF or CR."""
    if not os.path.lexists(path):
        raise DesignFileError(f"{path}: no such file (the {what})")
    if not os.path.isfile(path):
        raise DesignFileError(f"{path}: not a regular file, so not the {what}")
    try:
        size = os.path.getsize(path)
        if size > _MAX_BYTES:
            raise DesignFileError(f"{path}: {size} bytes, too large for the {what} (a text "
                                  f"file of at most {_MAX_BYTES} bytes)")
        with open(path, "rb") as f:
            raw = f.read(_MAX_BYTES + 1)
    except OSError as e:
        raise DesignFileError(f"{path}: cannot be read ({e.strerror or e})") from None
    if b"\0" in raw:
        raise DesignFileError(f"{path}: a binary file, not the {what} (a text file of numbers)")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        line = raw[:e.start].count(b"\n") + 1
        raise DesignFileError(f"{path}:{line}: not UTF-8 text (byte {e.start + 1}); the {what} "
                              "must be a text file") from None
    if text.startswith("\ufeff"):
        text = text[1:]
    return text.replace("\r\n", "\n").replace("\r", "\n")


def _strip_comment(line: str) -> str:
    """line without a # comment (a # inside double quotes is kept)."""
    quoted = False
    for i, ch in enumerate(line):
        if ch == '"':
            quoted = not quoted
        elif ch == "#" and not quoted:
            return line[:i]
    return line


# A field: its text, and the 1-based column of its first character.
Field = Tuple[str, int]


def _split(line: str, delimiter: Optional[str]) -> List[Field]:
    """The fields of a line: separated by delimiter (each stripped of
    blanks, double quotes around a field removed), or by runs of blanks
    when delimiter is None."""
    if delimiter is None:
        return [(m.group(0), m.start() + 1) for m in re.finditer(r"[^ \t]+", line)]
    fields: List[Field] = []
    start, quoted = 0, False
    for i, ch in enumerate(line + delimiter):
        if ch == '"':
            quoted = not quoted
        elif ch == delimiter and not quoted and i <= len(line):
            raw = line[start:i]
            lead = len(raw) - len(raw.lstrip(" \t"))
            value = raw.strip(" \t")
            if len(value) >= 2 and value[0] == value[-1] == '"':
                value = value[1:-1].replace('""', '"')
            fields.append((value, start + lead + 1))
            start = i + 1
    return fields


def _is_name(text: str) -> bool:
    """A row's name: no number, and a letter in it (so that a mangled
    number, 1 2 or 0x1, is refused as one rather than taken for a name)."""
    return not _is_number(text) and re.search(r"[A-Za-z_]", text) is not None and \
        re.match(r"[+-]?\d", text) is None


def _values(n: int) -> str:
    return f"{n} value{'s' if n != 1 else ''}"


def _is_number(text: str) -> bool:
    return bool(_NUMBER.match(text))


def _number(path: str, line: int, field: Field, what: str, how: str) -> float:
    """A field's value, or the refusal saying what was expected there."""
    text, column = field
    if _NUMBER.match(text):
        value = float(text)
        if np.isfinite(value):
            return value
    if text == "":
        raise _fault(path, line, column, f"expected a number in the {what} ({how}), found "
                                         "an empty field")
    if _NOT_FINITE.match(text) or _NUMBER.match(text):
        raise _fault(path, line, column, f"'{text}' in the {what} is not a finite number")
    hint = ""
    if ";" in text:
        hint = "; fields are separated by commas, tabs or blanks, not semicolons"
    elif "," in text and how != "comma-separated":
        hint = "; write decimals with a point"
    raise _fault(path, line, column, f"expected a number in the {what} ({how}), found "
                                     f"'{text[:40]}'{hint}")


def _rows_of(path: str, numbered: List[Tuple[int, List[Field]]], what: str, how: str,
             first_names: bool) -> Tuple[NDArray[np.float64], Tuple[str, ...]]:
    """The values of the data lines (line number, fields), each row as long
    as the first, the first field a row's name when first_names."""
    names: List[str] = []
    rows: List[List[float]] = []
    width = -1
    for line, fields in numbered:
        if first_names:
            names.append(fields[0][0])
            fields = fields[1:]
        if width < 0:
            width, first_line = len(fields), line
        elif len(fields) != width:
            at = fields[width][1] if len(fields) > width else (fields[-1][1] if fields else 1)
            raise _fault(path, line, at, f"{_values(len(fields))} in a row of the {what}, but "
                                         f"line {first_line} has {width} (every row needs as "
                                         "many)")
        rows.append([_number(path, line, f, what, how) for f in fields])
    if not rows or width == 0:
        raise DesignFileError(f"{path}: the {what} is empty (no rows of numbers)")
    return np.array(rows, dtype=np.float64).reshape(len(rows), width), tuple(names)


def _read_delimited(path: str, text: str, what: str) -> TextMatrix:
    lines = [(i + 1, _strip_comment(raw)) for i, raw in enumerate(text.split("\n"))]
    content = [(n, s) for n, s in lines if s.strip(" \t")]
    if not content:
        raise DesignFileError(f"{path}: the {what} is empty (no rows of numbers)")
    head_line, head = content[0]
    delimiter: Optional[str]
    if "\t" in head and (path.lower().endswith(".tsv") or
                         not all(_is_number(t) for t, _ in _split(head, None))):
        # A header of tab-separated names, which may hold blanks and commas;
        # numbers split on tabs or blanks alike.
        delimiter, fmt, how = "\t", "tsv", "tab-separated"
    elif any("," in s for _, s in content):
        delimiter, fmt, how = ",", "csv", "comma-separated"
    else:
        delimiter, fmt, how = None, "text", "blank-separated"
    split = [(n, _split(s, delimiter)) for n, s in content]
    header_fields = split[0][1]
    body = split[1:]
    column_names: Tuple[str, ...] = ()
    first_names = False
    # A line of names holds no number (its first field may be empty: the
    # column of row names, as pandas writes it).
    named = [t for t, _ in header_fields]
    if named[0] == "" and len(named) > 1:
        first_names, named = True, named[1:]
    # (Fields joined by semicolons are a row of another delimiter, not a
    # name, which the refusal below says.)
    if not any(_is_number(t) or ";" in t for t in named):
        column_names = tuple(named)
        # One name fewer than the values: the first column names the rows
        # (as R writes it).
        if body and len(body[0][1]) == len(named) + 1:
            first_names = True
    else:
        first_names = False
        body = split
    if not first_names and body and len(body[0][1]) > 1 and \
            all(_is_name(fields[0][0]) for _, fields in body):
        # Every row starts with a name (a subject's or a contrast's).
        first_names = True
        if len(column_names) == len(body[0][1]):
            column_names = column_names[1:]
    if not body:
        # A lone line of words is a row that is not numbers, not a header.
        body, column_names, first_names = split, (), False
    values, row_names = _rows_of(path, body, what, how, first_names)
    if column_names and len(column_names) != values.shape[1]:
        raise _fault(path, head_line, 1, f"{len(column_names)} names in the header line of "
                                         f"the {what}, but its rows have {values.shape[1]} "
                                         "values")
    return TextMatrix(values, row_names, column_names, fmt, path)


def _header_count(path: str, line: int, fields: List[Field]) -> int:
    name = fields[0][0]
    if len(fields) != 2 or not re.fullmatch(r"\d+", fields[1][0]):
        at = fields[1][1] if len(fields) > 1 else len(name) + 1
        raise _fault(path, line, at, f"expected one whole number after {name}")
    return int(fields[1][0])


def _read_vest(path: str, text: str, what: str) -> TextMatrix:
    """FSL's VEST format: /Name value header lines, then /Matrix and the
    rows, blank-separated."""
    counts = {}
    names = {}
    matrix_line = 0
    data: List[Tuple[int, List[Field]]] = []
    for i, raw in enumerate(text.split("\n")):
        n = i + 1
        if matrix_line:
            s = _strip_comment(raw)
            if s.strip(" \t"):
                if s.lstrip(" \t").startswith("/"):
                    at = len(s) - len(s.lstrip(" \t")) + 1
                    raise _fault(path, n, at, f"a header line after /Matrix (line "
                                              f"{matrix_line}); the headers come first")
                data.append((n, _split(s, None)))
            continue
        s = raw.strip(" \t")
        if not s or s.startswith("#"):
            continue
        if not s.startswith("/"):
            at = len(raw) - len(raw.lstrip(" \t")) + 1
            raise _fault(path, n, at, "expected a header line starting with / (such as "
                                      "/NumWaves) or /Matrix before the rows of a VEST file")
        fields = _split(raw, None)
        key = fields[0][0]
        if key == "/Matrix":
            if len(fields) > 1:
                raise _fault(path, n, fields[1][1], "expected nothing after /Matrix on its "
                                                    "line")
            matrix_line = n
        elif key in ("/NumWaves", "/NumPoints", "/NumContrasts"):
            counts[key] = (_header_count(path, n, fields), n)
        else:
            m = re.fullmatch(r"/ContrastName(\d+)", key)
            if m:
                rest = raw.lstrip(" \t")[len(key):].strip(" \t")
                names[int(m.group(1))] = (rest, n)
    if not matrix_line:
        raise DesignFileError(f"{path}: a VEST file (its lines start with /) without a /Matrix "
                              f"line, so without the {what}'s rows")
    if not data:
        raise DesignFileError(f"{path}:{matrix_line}: no rows after /Matrix; the {what} is "
                              "empty")
    values, _ = _rows_of(path, data, what, "blank-separated", False)
    rows, columns = values.shape
    if "/NumWaves" in counts and counts["/NumWaves"][0] != columns:
        count, line = counts["/NumWaves"]
        raise _fault(path, line, 1, f"/NumWaves is {count}, but the rows after /Matrix have "
                                    f"{_values(columns)}")
    for key in ("/NumPoints", "/NumContrasts"):
        if key in counts and counts[key][0] != rows:
            count, line = counts[key]
            raise _fault(path, line, 1, f"{key} is {count}, but /Matrix is followed by {rows} "
                                        f"row{'s' if rows != 1 else ''}")
    row_names: Tuple[str, ...] = ()
    if names:
        for k, (_, line) in names.items():
            if not 1 <= k <= rows:
                raise _fault(path, line, 1, f"/ContrastName{k}, but the file has {rows} "
                                            f"row{'s' if rows != 1 else ''} after /Matrix")
        row_names = tuple(names[k][0] if k in names else "" for k in range(1, rows + 1))
    return TextMatrix(values, row_names, (), "vest", path)


def read_matrix(path: str, *, what: str = "matrix") -> TextMatrix:
    """A matrix from a VEST, CSV, TSV or plain-text file, decided by its
    content (a first line that is not blank or a comment and starts with
    ``/`` makes a VEST file).

    Parameters
    ----------
    path : str
    what : str
        What the file holds, for the messages (``'design'``,
        ``'contrasts'``, ...).

    Returns
    -------
    TextMatrix

    Raises
    ------
    DesignFileError
        A missing, unreadable or malformed file: the message names the
        path, and the line and column (``path:line:column: ...``) of a
        value that is not a finite number, a row of another length or a
        header that disagrees with the rows.
    """
    text = _text_of(path, what)
    for raw in text.split("\n"):
        s = raw.strip(" \t")
        if s and not s.startswith("#"):
            if s.startswith("/"):
                return _read_vest(path, text, what)
            break
    return _read_delimited(path, text, what)


def read_design(path: str) -> TextMatrix:
    """The design matrix (rows the observations, columns the regressors)
    of a ``design.mat``, CSV, TSV or plain-text file; see
    :func:`read_matrix`."""
    return read_matrix(path, what="design")


def read_contrasts(path: str) -> TextMatrix:
    """The t-contrasts, one per row, of a ``design.con``, CSV, TSV or
    plain-text file; their names (``/ContrastName<k>``, or a CSV's first
    column of names) are `row_names`. See :func:`read_matrix`."""
    return read_matrix(path, what="contrasts")


def read_ftests(path: str) -> TextMatrix:
    """The F-tests, one per row of 0 and 1 over the contrasts, of a
    ``design.fts``, CSV, TSV or plain-text file; see :func:`read_matrix`."""
    return read_matrix(path, what="F-tests")


def read_groups(path: str, *, what: str = "groups") -> TextMatrix:
    """Exchangeability blocks or variance groups, one row per observation,
    of a ``design.grp``, CSV, TSV or plain-text file; see
    :func:`read_matrix`."""
    return read_matrix(path, what=what)
