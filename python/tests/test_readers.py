"""The study's readers: files decoded on threads straight into Y, and the
common GIfTI files by a decoder of their own, give the values nibabel's
reading gives (get_fdata as float32, each data array's data), bit for bit;
files of any other kind go to nibabel whole, with its messages."""

from __future__ import annotations

import gzip
import os
import zlib

import numpy as np
import pytest

nib = pytest.importorskip("nibabel")
from nibabel.gifti import GiftiDataArray, GiftiImage  # noqa: E402

from vorn import images  # noqa: E402
from vorn.images import InputError, load_study  # noqa: E402


def _nibabel_columns(path):
    """A functional file's maps as nibabel gives them."""
    cols = []
    for d in nib.load(path).darrays:
        a = np.asarray(d.data)
        a = a.reshape(-1) if a.ndim == 2 and 1 in a.shape else a
        cols.extend([a.astype(np.float32)] if a.ndim == 1 else
                    [a[:, j].astype(np.float32) for j in range(a.shape[1])])
    return cols


def _same(a, b):
    assert len(a) == len(b)
    for x, y in zip(a, b):
        assert x.dtype == np.float32 and np.array_equal(x.view(np.uint32), y.view(np.uint32))


# (name, data arrays as (values, datatype, encoding, endian)); values of
# each data array as written
V = 50
rng = np.random.default_rng(4)
GIFTI_CASES = [
    ("gzipped float32", [(rng.standard_normal(V).astype(np.float32), "NIFTI_TYPE_FLOAT32",
                          "GIFTI_ENCODING_B64GZ", "little")]),
    ("base64 float64, big-endian", [(rng.standard_normal(V), "NIFTI_TYPE_FLOAT64",
                                     "GIFTI_ENCODING_B64BIN", "big")]),
    ("int16 and uint8 maps", [(np.arange(V, dtype=np.int16) - 20, "NIFTI_TYPE_INT16",
                               "GIFTI_ENCODING_B64GZ", "little"),
                              (np.arange(V, dtype=np.uint8), "NIFTI_TYPE_UINT8",
                               "GIFTI_ENCODING_B64BIN", "little")]),
    ("a column of values", [(rng.standard_normal((V, 1)).astype(np.float32),
                             "NIFTI_TYPE_FLOAT32", "GIFTI_ENCODING_B64GZ", "little")]),
    ("three maps in one array", [(rng.standard_normal((V, 3)).astype(np.float32),
                                  "NIFTI_TYPE_FLOAT32", "GIFTI_ENCODING_B64GZ", "little")]),
    ("ASCII", [(np.arange(V, dtype=np.float32) / 7, "NIFTI_TYPE_FLOAT32", "GIFTI_ENCODING_ASCII",
                "little")]),
    ("NaN and infinities", [(np.array([np.nan, np.inf, -np.inf, -0.0] * (V // 4) + [1, 2],
                                      dtype=np.float32), "NIFTI_TYPE_FLOAT32",
                             "GIFTI_ENCODING_B64GZ", "little")]),
]


@pytest.mark.parametrize("arrays", [c[1] for c in GIFTI_CASES], ids=[c[0] for c in GIFTI_CASES])
def test_gifti_maps_as_nibabel_reads_them(tmp_path, arrays):
    path = str(tmp_path / "f.func.gii")
    darrays = []
    for values, dtype, encoding, endian in arrays:
        d = GiftiDataArray(values, intent="NIFTI_INTENT_NONE", datatype=dtype, encoding=encoding)
        d.endian = nib.gifti.gifti.gifti_endian_codes.code[endian]
        darrays.append(d)
    nib.save(GiftiImage(darrays=darrays), path)
    _same(images._functional_columns(path), _nibabel_columns(path))


def test_gifti_text_the_decoder_does_not_take_goes_to_nibabel(tmp_path):
    """Markup inside the data (here a CDATA section, which XML reads as its
    text) or a data count that does not match the sizes: nibabel reads it."""
    path = str(tmp_path / "f.func.gii")
    values = np.arange(8, dtype=np.float32)
    nib.save(GiftiImage(darrays=[GiftiDataArray(values, datatype="NIFTI_TYPE_FLOAT32",
                                                encoding="GIFTI_ENCODING_B64BIN")]), path)
    text = open(path, "rb").read()
    begin = text.index(b"<Data>") + 6
    end = text.index(b"</Data>")
    with open(path, "wb") as f:
        f.write(text[:begin] + b"<![CDATA[" + text[begin:end] + b"]]>" + text[end:])
    assert images._plain_functional_columns(path) is None
    _same(images._functional_columns(path), [values])
    with open(path, "wb") as f:
        f.write(text.replace(b'Dim0="8"', b'Dim0="9"'))
    assert images._plain_functional_columns(path) is None
    _same(images._functional_columns(path), _nibabel_columns(path))
    # sizes of a damaged file beyond any the text holds, or any byte count
    for dim in (b"100000000000000", b"99999999999999999999999"):
        with open(path, "wb") as f:
            f.write(text.replace(b'Dim0="8"', b'Dim0="' + dim + b'"'))
        assert images._plain_functional_columns(path) is None


@pytest.mark.parametrize("piece", [1 << 22, 1001], ids=["pieces of 4 MiB", "of 1001 bytes"])
@pytest.mark.parametrize("masked", [False, True], ids=["whole", "masked"])
def test_nifti_files_read_into_one_block(tmp_path, monkeypatch, masked, piece):
    """3-D and 4-D files, scaled integers among them, gzipped or not,
    floats big-endian, after a header extension, or in two gzip members:
    Y is what get_fdata gives, file after file, in one Fortran block; with
    a mask, its rows of the mask's voxels only. Read in pieces of 1001
    bytes, a value and a map are split between pieces."""
    monkeypatch.setattr(images, "_PIECE", piece)
    grid = (5, 4, 3)
    affine = np.diag([2.0, 2.0, 2.0, 1.0])
    paths, expected = [], []
    for k in range(7):
        if k == 1:
            data = rng.standard_normal(grid + (3,)).astype(np.float32)
        elif k == 2:
            data = (rng.standard_normal(grid) * 1000).astype(np.int16)
        else:
            data = rng.standard_normal(grid + ((2,) if k == 4 else ())).astype(np.float32)
        img = nib.Nifti1Image(data, affine,
                              header=nib.Nifti1Header(endianness=">") if k == 4 else None)
        if k == 2:
            img.header.set_slope_inter(0.37, -1.5)
        if k == 5:
            img.header.extensions.append(nib.nifti1.Nifti1Extension("comment", b"x" * 37))
        path = str(tmp_path / f"s{k}.nii{'.gz' if k >= 2 else ''}")
        nib.save(img, path)
        if k == 6:
            # the same file as two gzip members, which nibabel reads whole
            raw = gzip.decompress(open(path, "rb").read())
            with open(path, "wb") as f:
                f.write(gzip.compress(raw[:500]) + gzip.compress(raw[500:]))
        paths.append(path)
        got = nib.load(path).get_fdata(dtype=np.float32)
        expected.append(got.reshape((60, -1), order="F"))
    want = np.concatenate(expected, axis=1)
    mask_path = None
    if masked:
        m = rng.random(grid) < 0.4
        mask_path = str(tmp_path / "mask.nii.gz")
        nib.save(nib.Nifti1Image(m.astype(np.uint8) * 3, affine), mask_path)
        want = want[m.reshape(-1, order="F")]
    study = load_study(paths, mask=mask_path)
    assert study.Y.flags.f_contiguous and study.Y.dtype == np.float32
    assert np.array_equal(study.Y.view(np.uint32), want.view(np.uint32))
    assert study.sources[1:4] == [f"{paths[1]}[{j}]" for j in range(3)]


def test_nifti_damaged_data_named(tmp_path):
    """A file whose data end early: its name and nibabel's reason."""
    grid = (6, 5, 4)
    paths = []
    for k in range(3):
        path = str(tmp_path / f"s{k}.nii")
        nib.save(nib.Nifti1Image(np.ones(grid, dtype=np.float32), np.eye(4)), path)
        paths.append(path)
    with open(paths[1], "r+b") as f:
        f.truncate(os.path.getsize(paths[1]) - 100)
    with pytest.raises(InputError, match=f"^{paths[1]}: its data cannot be read"):
        load_study(paths)


@pytest.mark.parametrize("masked", [False, True], ids=["whole", "masked"])
def test_gifti_files_of_any_map_count_read_into_one_block(tmp_path, masked):
    """Files of one map each go straight into Y's columns; a file of three
    maps among them puts its maps in their place, in file order."""
    n_vertices = 12
    xyz = rng.standard_normal((n_vertices, 3)).astype(np.float32)
    faces = np.array([[i, (i + 1) % n_vertices, (i + 2) % n_vertices]
                      for i in range(n_vertices)], np.int32)
    surf = str(tmp_path / "s.surf.gii")
    nib.save(GiftiImage(darrays=[
        GiftiDataArray(xyz, intent="NIFTI_INTENT_POINTSET", datatype="NIFTI_TYPE_FLOAT32"),
        GiftiDataArray(faces, intent="NIFTI_INTENT_TRIANGLE", datatype="NIFTI_TYPE_INT32")]),
        surf)
    maps = rng.standard_normal((5, n_vertices)).astype(np.float32)
    paths = []
    for k, rows in enumerate([maps[:1], maps[1:4], maps[4:]]):
        path = str(tmp_path / f"f{k}.func.gii")
        nib.save(GiftiImage(darrays=[GiftiDataArray(r, datatype="NIFTI_TYPE_FLOAT32")
                                     for r in rows]), path)
        paths.append(path)
    want = maps.T
    mask_path = None
    if masked:
        m = np.arange(n_vertices) % 3 != 1
        mask_path = str(tmp_path / "mask.func.gii")
        nib.save(GiftiImage(darrays=[GiftiDataArray(m.astype(np.float32),
                                                    datatype="NIFTI_TYPE_FLOAT32")]), mask_path)
        want = want[m]
    study = load_study(paths, surf, mask=mask_path)
    assert study.Y.flags.f_contiguous and study.Y.shape == want.shape
    assert np.array_equal(study.Y.view(np.uint32), want.view(np.uint32))
    assert study.sources == [paths[0]] + [f"{paths[1]}[{j}]" for j in range(3)] + [paths[2]]
    assert study.n_elements == n_vertices


def test_an_empty_mask_refused_before_the_maps_are_read(tmp_path):
    grid = (3, 3, 2)
    path = str(tmp_path / "s.nii")
    nib.save(nib.Nifti1Image(np.ones(grid, np.float32), np.eye(4)), path)
    mask = str(tmp_path / "m.nii")
    values = np.zeros(grid, np.float32)
    values[0, 0, 0] = np.nan
    nib.save(nib.Nifti1Image(values, np.eye(4)), mask)
    with pytest.raises(InputError, match=f"^{mask}: the mask holds no voxel \\(every value is 0 "
                                         "or not finite\\)$"):
        load_study([path, path], mask=mask)


def _b64(raw: bytes) -> bytes:
    import base64
    return base64.b64encode(raw)


PAYLOAD = np.arange(1, 12, dtype=np.float32).tobytes() + b"\x07\x08"  # 46 bytes: two pads
# (name, text, zlib, nbytes): what the decoder without the lock takes, to
# the bytes binascii and zlib give, and what it leaves to them (None).
DECODER_CASES = [
    ("two pads", _b64(PAYLOAD), False, 46, PAYLOAD),
    ("lines and blanks", b" \n".join(_b64(PAYLOAD)[i:i + 8] for i in range(0, 64, 8)) + b"\r\n",
     False, 46, PAYLOAD),
    ("one pad", _b64(PAYLOAD[:44]), False, 44, PAYLOAD[:44]),
    ("no pad", _b64(PAYLOAD[:45]), False, 45, PAYLOAD[:45]),
    ("zlib", _b64(zlib.compress(PAYLOAD)), True, 46, PAYLOAD),
    ("a character not base64's", _b64(PAYLOAD)[:8] + b"*" + _b64(PAYLOAD)[8:], False, 46, None),
    ("a pad inside", _b64(PAYLOAD[:3]) + b"=" + _b64(PAYLOAD[3:]), False, 46, None),
    ("pads missing", _b64(PAYLOAD).rstrip(b"="), False, 46, None),
    ("longer than said", _b64(PAYLOAD), False, 45, None),
    ("shorter than said", _b64(PAYLOAD), False, 47, None),
    ("zlib with bytes after it", _b64(zlib.compress(PAYLOAD) + b"\0"), True, 46, None),
    ("zlib cut short", _b64(zlib.compress(PAYLOAD)[:-3]), True, 46, None),
    ("not zlib", _b64(PAYLOAD), True, 46, None),
    ("more than the text holds", _b64(PAYLOAD), False, 10**14, None),
    ("more than zlib makes of it", _b64(zlib.compress(PAYLOAD)), True, 10**14, None),
]


@pytest.mark.parametrize("case", DECODER_CASES, ids=[c[0] for c in DECODER_CASES])
def test_gifti_data_decoded_without_the_lock(case):
    from vorn import _vorn

    _, text, packed, nbytes, want = case
    got = _vorn.gifti_data(text, packed, nbytes)
    assert got == want
    if want is not None:
        import binascii
        raw = binascii.a2b_base64(text)
        assert got == (zlib.decompress(raw) if packed else raw)
