/*
 * Hostile arguments for the three modules: wrong classes (complex, sparse,
 * char, cell, struct, logical, integer) where numbers are expected, NaN and
 * Inf exponents and values, geometry that does not match the data, and
 * sizes beyond int32 faked cheaply (an array header with huge dimensions
 * and no data). Each case gives its fixed message, or a result of the right
 * class and shape, and leaves nothing behind.
 */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fault_alloc.h"
#include "faults.h"
#include "support.h"

namespace
{

const char *const OK = NULL;

/* vornmap */
const char MAP_USAGE[] = "Usage: tfce = vornmap(t, E, H [, calc_neg, faces])";
const char MAP_FIRST[] = "First argument must be a real single or double array.";
const char MAP_TOO_LARGE[] = "t must have at most 2147483647 elements.";
const char MAP_VOLUME[] = "Volume input must have 3 dimensions (or pass faces).";
const char MAP_FACE_COLS[] = "faces must be F x 3.";
/* face lists (both TFCE modules) */
const char FACES_NUMERIC[] = "faces must be a real numeric F x 3 array.";
const char FACES_CLASS[] = "faces must be double, single, int16/uint16 or int32/uint32.";
const char FACES_TOO_MANY[] = "faces must have at most 357913941 rows.";
const char FACES_VERTEX[] = "faces name a vertex that is not in the data.";
/* vornstack */
const char STACK_USAGE[] = "Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])";
const char STACK_CLASS[] = "T must be a real single or double matrix.";
const char STACK_SHAPE[] = "T must be an N x B matrix, one map per column.";
const char STACK_TOO_LARGE[] = "T must have at most 2147483647 rows and columns.";
const char STACK_PRODUCT[] = "prod(geom) does not match the number of rows of T.";
const char STACK_GEOM[] = "geom must be [nx ny nz] or an F x 3 face list.";
/* vornfit */
const char FIT_USAGE[] = "Usage: ResSS = vornfit(Y, Beta, X [, n_threads])";
const char FIT_SINGLE[] = "Y and Beta must be single.";
const char FIT_DOUBLE[] = "X must be double.";
const char FIT_SPARSE[] = "X must be a full (not sparse) matrix.";
const char FIT_TOO_LARGE[] = "Y must have at most 2147479552 rows and 2147483647 columns.";
const char FIT_BETA_ROWS[] = "Beta must have as many rows as Y.";
const char FIT_X_ROWS[] = "X must have as many rows as Y has columns.";
const char FIT_X_COLS[] = "X must have as many columns as Beta.";

const double NaN = NAN;
const double Inf = INFINITY;

/* ---- odd arrays ---- */

mxArray *flagged(mxClassID cls, mwSize m, mwSize n, int complex, int sparse, double fill)
{
    const mwSize dims[2] = {m, n};
    mxArray *a = host_array(cls, 2, dims, complex, sparse);
    const size_t count = (size_t)m * n;
    for (size_t i = 0; i < count; ++i) {
        if (cls == mxDOUBLE_CLASS) ((double *)mxGetData(a))[i] = fill;
        if (cls == mxSINGLE_CLASS) ((float *)mxGetData(a))[i] = (float)fill;
    }
    return a;
}
mxArray *cplx(double v) { return flagged(mxDOUBLE_CLASS, 1, 1, 1, 0, v); }
mxArray *sparse1(double v) { return flagged(mxDOUBLE_CLASS, 1, 1, 0, 1, v); }
mxArray *chr() { return host_char("1"); }
mxArray *cell() { return host_cell(1, 1); }
mxArray *strct() { return host_struct(1, 1); }
mxArray *empty() { return host_empty(); }
mxArray *row(std::vector<double> v, mxClassID cls = mxDOUBLE_CLASS)
{
    return matrix_of(cls, 1, v.size(), v);
}

/* The stand-in's array header, as mx.cpp lays it out. Used only to fake
 * huge dimensions over an array with no data; the layout is verified
 * against the stand-in's own accessors before any case relies on it. */
struct StandinHeader {
    mxClassID cls;
    int complex;
    int sparse;
    mwSize ndim;
    mwSize dims[32];
    size_t numel;
    size_t element_size;
    void *real;
    void *imag;
};

bool g_fakes_ok = false;

void verify_header_layout(void)
{
    const mwSize dims[3] = {2, 3, 4};
    mxArray *a = host_array(mxSINGLE_CLASS, 3, dims, 1, 0);
    const StandinHeader *h = (const StandinHeader *)a;
    g_fakes_ok = h->cls == mxGetClassID(a) && h->ndim == mxGetNumberOfDimensions_730(a) &&
                 h->dims[0] == 2 && h->dims[1] == 3 && h->dims[2] == 4 &&
                 h->numel == mxGetNumberOfElements(a) && h->real == mxGetData(a) &&
                 h->imag == standin_imag(a) && h->complex == 1 && h->sparse == 0;
    host_destroy(a);
    if (!g_fakes_ok) printf("hostile: stand-in header layout changed; huge-size cases skipped\n");
}

/* An array of class cls that claims dims but holds no data. */
mxArray *fake(mxClassID cls, std::vector<mwSize> dims)
{
    const mwSize zero[2] = {0, 0};
    mxArray *a = host_array(cls, 2, zero, 0, 0);
    StandinHeader *h = (StandinHeader *)a;
    h->ndim = dims.size();
    h->numel = 1;
    for (size_t d = 0; d < dims.size(); ++d) {
        h->dims[d] = dims[d];
        h->numel *= dims[d];
    }
    return a;
}

/* ---- standard arguments ---- */

mxArray *vol() { return array_of(mxSINGLE_CLASS, {4, 3, 5}, test_map(41, 60)); }
mxArray *vol_with(double v)
{
    std::vector<double> x = test_map(42, 60);
    for (size_t i = 0; i < x.size(); i += 3) x[i] = v;
    return array_of(mxDOUBLE_CLASS, {4, 3, 5}, x);
}
mxArray *mesh_t() { return matrix_of(mxSINGLE_CLASS, 1, 10, test_map(43, 10)); }
mxArray *faces_of(mxClassID cls, double bad = 1)
{
    std::vector<double> f = test_faces(44, 10, 8);
    f[5] = bad;
    return matrix_of(cls, 8, 3, f);
}
mxArray *faces_flagged(int complex, int sparse)
{
    const mwSize dims[2] = {8, 3};
    mxArray *a = host_array(mxDOUBLE_CLASS, 2, dims, complex, sparse);
    const std::vector<double> f = test_faces(44, 10, 8);
    memcpy(mxGetData(a), f.data(), f.size() * sizeof(double));
    return a;
}

mxArray *stack_T() { return matrix_of(mxSINGLE_CLASS, 60, 5, test_map(45, 300)); }
mxArray *geom() { return row({4, 3, 5}); }

mxArray *fit_Y() { return matrix_of(mxSINGLE_CLASS, 10, 3, test_map(46, 30)); }
mxArray *fit_B() { return matrix_of(mxSINGLE_CLASS, 10, 2, test_map(47, 20)); }
mxArray *fit_X() { return matrix_of(mxDOUBLE_CLASS, 3, 2, {1, 2, 3, 0, -1, 0.5}); }

typedef std::vector<mxArray *> (*Make)(void);

struct Case {
    ModuleId id;
    const char *name;
    Make make;
    const char *want; /* OK: a result of the first argument's shape */
    bool fake;        /* uses fake(): needs the verified header layout */
};

#define ARGS(...) []() -> std::vector<mxArray *> { return {__VA_ARGS__}; }

const Case CASES[] = {
    /* ---- vornmap ---- */
    {VORNMAP, "two arguments", ARGS(vol(), num(1)), MAP_USAGE, false},
    {VORNMAP, "t complex", ARGS(flagged(mxSINGLE_CLASS, 4, 5, 1, 0, 1), num(1), num(2)), MAP_FIRST,
     false},
    {VORNMAP, "t sparse", ARGS(flagged(mxDOUBLE_CLASS, 4, 5, 0, 1, 1), num(1), num(2)), MAP_FIRST,
     false},
    {VORNMAP, "t char", ARGS(chr(), num(1), num(2)), MAP_FIRST, false},
    {VORNMAP, "t cell", ARGS(cell(), num(1), num(2)), MAP_FIRST, false},
    {VORNMAP, "t struct", ARGS(strct(), num(1), num(2)), MAP_FIRST, false},
    {VORNMAP, "t logical", ARGS(host_logical(1), num(1), num(2)), MAP_FIRST, false},
    {VORNMAP, "t int32", ARGS(matrix_of(mxINT32_CLASS, 2, 2, {1, 2, 3, 4}), num(1), num(2)),
     MAP_FIRST, false},
    {VORNMAP, "E complex", ARGS(vol(), cplx(1), num(2)), MAP_USAGE, false},
    {VORNMAP, "E sparse", ARGS(vol(), sparse1(1), num(2)), MAP_USAGE, false},
    {VORNMAP, "E char", ARGS(vol(), chr(), num(2)), MAP_USAGE, false},
    {VORNMAP, "E cell", ARGS(vol(), cell(), num(2)), MAP_USAGE, false},
    {VORNMAP, "E struct", ARGS(vol(), strct(), num(2)), MAP_USAGE, false},
    {VORNMAP, "E empty", ARGS(vol(), empty(), num(2)), MAP_USAGE, false},
    {VORNMAP, "H cell", ARGS(vol(), num(1), cell()), MAP_USAGE, false},
    {VORNMAP, "H complex", ARGS(vol(), num(1), cplx(2)), MAP_USAGE, false},
    {VORNMAP, "E logical", ARGS(vol(), host_logical(1), num(2)), OK, false},
    {VORNMAP, "E NaN", ARGS(vol(), num(NaN), num(2)), OK, false},
    {VORNMAP, "E Inf", ARGS(vol(), num(Inf), num(2)), OK, false},
    {VORNMAP, "E -Inf, H Inf", ARGS(vol(), num(-Inf), num(Inf)), OK, false},
    {VORNMAP, "E 1e308, H -1e308", ARGS(vol(), num(1e308), num(-1e308)), OK, false},
    {VORNMAP, "H NaN", ARGS(vol(), num(1), num(NaN)), OK, false},
    {VORNMAP, "values NaN", ARGS(vol_with(NaN), num(0.5), num(2)), OK, false},
    {VORNMAP, "values Inf", ARGS(vol_with(Inf), num(0.5), num(2)), OK, false},
    {VORNMAP, "values -Inf", ARGS(vol_with(-Inf), num(0.5), num(2)), OK, false},
    {VORNMAP, "values 1e300 (Inf in single)", ARGS(vol_with(1e300), num(0.5), num(2)), OK, false},
    {VORNMAP, "values 1e-50 (0 in single)", ARGS(vol_with(1e-50), num(0.5), num(2)), OK, false},
    {VORNMAP, "calc_neg NaN", ARGS(vol(), num(1), num(2), num(NaN)), OK, false},
    {VORNMAP, "calc_neg -Inf", ARGS(vol(), num(1), num(2), num(-Inf)), OK, false},
    {VORNMAP, "calc_neg 1e300", ARGS(vol(), num(1), num(2), num(1e300)), OK, false},
    {VORNMAP, "calc_neg logical", ARGS(vol(), num(1), num(2), host_logical(1)), OK, false},
    {VORNMAP, "calc_neg empty", ARGS(vol(), num(1), num(2), empty()), OK, false},
    {VORNMAP, "calc_neg cell", ARGS(vol(), num(1), num(2), cell()), MAP_USAGE, false},
    {VORNMAP, "calc_neg struct", ARGS(vol(), num(1), num(2), strct()), MAP_USAGE, false},
    {VORNMAP, "calc_neg char", ARGS(vol(), num(1), num(2), chr()), MAP_USAGE, false},
    {VORNMAP, "calc_neg complex", ARGS(vol(), num(1), num(2), cplx(1)), MAP_USAGE, false},
    {VORNMAP, "calc_neg sparse", ARGS(vol(), num(1), num(2), sparse1(1)), MAP_USAGE, false},
    {VORNMAP, "2-D t, no faces", ARGS(matrix_of(mxSINGLE_CLASS, 4, 5, {}), num(1), num(2)),
     MAP_VOLUME, false},
    {VORNMAP, "4-D t, no faces", ARGS(array_of(mxSINGLE_CLASS, {2, 2, 2, 2}, {}), num(1), num(2)),
     MAP_VOLUME, false},
    {VORNMAP, "faces 0 x 3 means volume",
     ARGS(mesh_t(), num(1), num(2), num(1), matrix_of(mxDOUBLE_CLASS, 0, 3, {})), MAP_VOLUME,
     false},
    {VORNMAP, "faces 8 x 2",
     ARGS(mesh_t(), num(1), num(2), num(1), matrix_of(mxDOUBLE_CLASS, 8, 2, test_faces(1, 10, 8))),
     MAP_FACE_COLS, false},
    {VORNMAP, "faces char", ARGS(mesh_t(), num(1), num(2), num(1), host_char("abc")), FACES_NUMERIC,
     false},
    {VORNMAP, "faces logical",
     ARGS(mesh_t(), num(1), num(2), num(1), matrix_of(mxLOGICAL_CLASS, 2, 3, {})), FACES_NUMERIC,
     false},
    {VORNMAP, "faces cell", ARGS(mesh_t(), num(1), num(2), num(1), host_cell(2, 3)), FACES_NUMERIC,
     false},
    {VORNMAP, "faces struct", ARGS(mesh_t(), num(1), num(2), num(1), host_struct(2, 3)),
     FACES_NUMERIC, false},
    {VORNMAP, "faces complex", ARGS(mesh_t(), num(1), num(2), num(1), faces_flagged(1, 0)),
     FACES_NUMERIC, false},
    {VORNMAP, "faces sparse", ARGS(mesh_t(), num(1), num(2), num(1), faces_flagged(0, 1)),
     FACES_NUMERIC, false},
    {VORNMAP, "faces int8", ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxINT8_CLASS)),
     FACES_CLASS, false},
    {VORNMAP, "faces uint64", ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxUINT64_CLASS)),
     FACES_CLASS, false},
    {VORNMAP, "faces vertex 0", ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS, 0)),
     FACES_VERTEX, false},
    {VORNMAP, "faces vertex N + 1",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS, 11)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex -1",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxINT16_CLASS, -1)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex 0.5",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS, 0.5)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex NaN",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS, NaN)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex Inf",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxSINGLE_CLASS, Inf)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex -Inf",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS, -Inf)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex 1e300",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS, 1e300)), FACES_VERTEX, false},
    {VORNMAP, "faces vertex 2^31 (uint32)",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxUINT32_CLASS, 2147483648.0)), FACES_VERTEX,
     false},
    {VORNMAP, "faces vertex 4294967295 (uint32)",
     ARGS(mesh_t(), num(1), num(2), num(1), faces_of(mxUINT32_CLASS, 4294967295.0)), FACES_VERTEX,
     false},
    {VORNMAP, "faces on an empty map",
     ARGS(matrix_of(mxSINGLE_CLASS, 1, 0, {}), num(1), num(2), num(1), faces_of(mxDOUBLE_CLASS)),
     FACES_VERTEX, false},
    {VORNMAP, "faces name more vertices than t has",
     ARGS(matrix_of(mxSINGLE_CLASS, 1, 9, test_map(1, 9)), num(1), num(2), num(1),
          faces_of(mxDOUBLE_CLASS, 10)),
     FACES_VERTEX, false},
    {VORNMAP, "t with 2^31 elements (faked)",
     ARGS(fake(mxSINGLE_CLASS, {2147483648u, 1}), num(1), num(2)), MAP_TOO_LARGE, true},
    {VORNMAP, "t 2^31 x 0 x 2 (faked)",
     ARGS(fake(mxSINGLE_CLASS, {2147483648u, 0, 2}), num(1), num(2)), MAP_TOO_LARGE, true},
    {VORNMAP, "t of 2^40 elements in mesh mode (faked)",
     ARGS(fake(mxDOUBLE_CLASS, {1048576, 1048576}), num(1), num(2), num(1),
          faces_of(mxDOUBLE_CLASS)),
     MAP_TOO_LARGE, true},
    {VORNMAP, "faces with 4e8 rows (faked)",
     ARGS(mesh_t(), num(1), num(2), num(1), fake(mxDOUBLE_CLASS, {400000000, 3})), FACES_TOO_MANY,
     true},

    /* ---- vornstack ---- */
    {VORNSTACK, "four arguments", ARGS(stack_T(), num(1), num(2), num(1)), STACK_USAGE, false},
    {VORNSTACK, "T complex",
     ARGS(flagged(mxSINGLE_CLASS, 60, 2, 1, 0, 1), num(1), num(2), num(1), geom()), STACK_CLASS,
     false},
    {VORNSTACK, "T sparse",
     ARGS(flagged(mxDOUBLE_CLASS, 60, 2, 0, 1, 1), num(1), num(2), num(1), geom()), STACK_CLASS,
     false},
    {VORNSTACK, "T char", ARGS(chr(), num(1), num(2), num(1), geom()), STACK_CLASS, false},
    {VORNSTACK, "T cell", ARGS(cell(), num(1), num(2), num(1), geom()), STACK_CLASS, false},
    {VORNSTACK, "T struct", ARGS(strct(), num(1), num(2), num(1), geom()), STACK_CLASS, false},
    {VORNSTACK, "T logical", ARGS(host_logical(0), num(1), num(2), num(1), geom()), STACK_CLASS,
     false},
    {VORNSTACK, "T uint16",
     ARGS(matrix_of(mxUINT16_CLASS, 60, 1, {}), num(1), num(2), num(1), geom()), STACK_CLASS,
     false},
    {VORNSTACK, "T 3-D",
     ARGS(array_of(mxSINGLE_CLASS, {60, 2, 2}, {}), num(1), num(2), num(1), geom()), STACK_SHAPE,
     false},
    {VORNSTACK, "E char", ARGS(stack_T(), chr(), num(2), num(1), geom()), STACK_USAGE, false},
    {VORNSTACK, "E empty", ARGS(stack_T(), empty(), num(2), num(1), geom()), STACK_USAGE, false},
    {VORNSTACK, "H struct", ARGS(stack_T(), num(1), strct(), num(1), geom()), STACK_USAGE, false},
    {VORNSTACK, "H sparse", ARGS(stack_T(), num(1), sparse1(2), num(1), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "E NaN, H Inf", ARGS(stack_T(), num(NaN), num(Inf), num(1), geom()), OK, false},
    {VORNSTACK, "E -Inf, H -1e308", ARGS(stack_T(), num(-Inf), num(-1e308), num(1), geom()), OK,
     false},
    {VORNSTACK, "calc_neg cell", ARGS(stack_T(), num(1), num(2), cell(), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "calc_neg char", ARGS(stack_T(), num(1), num(2), chr(), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "calc_neg complex", ARGS(stack_T(), num(1), num(2), cplx(1), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "calc_neg sparse", ARGS(stack_T(), num(1), num(2), sparse1(1), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "calc_neg struct", ARGS(stack_T(), num(1), num(2), strct(), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "calc_neg empty", ARGS(stack_T(), num(1), num(2), empty(), geom()), STACK_USAGE,
     false},
    {VORNSTACK, "calc_neg NaN", ARGS(stack_T(), num(1), num(2), num(NaN), geom()), OK, false},
    {VORNSTACK, "calc_neg logical", ARGS(stack_T(), num(1), num(2), host_logical(1), geom()), OK,
     false},
    {VORNSTACK, "n_threads cell", ARGS(stack_T(), num(1), num(2), num(1), geom(), cell()),
     STACK_USAGE, false},
    {VORNSTACK, "n_threads char", ARGS(stack_T(), num(1), num(2), num(1), geom(), chr()),
     STACK_USAGE, false},
    {VORNSTACK, "n_threads complex", ARGS(stack_T(), num(1), num(2), num(1), geom(), cplx(2)),
     STACK_USAGE, false},
    {VORNSTACK, "n_threads sparse", ARGS(stack_T(), num(1), num(2), num(1), geom(), sparse1(2)),
     STACK_USAGE, false},
    {VORNSTACK, "n_threads struct", ARGS(stack_T(), num(1), num(2), num(1), geom(), strct()),
     STACK_USAGE, false},
    {VORNSTACK, "n_threads NaN", ARGS(stack_T(), num(1), num(2), num(1), geom(), num(NaN)), OK,
     false},
    {VORNSTACK, "n_threads Inf", ARGS(stack_T(), num(1), num(2), num(1), geom(), num(Inf)), OK,
     false},
    {VORNSTACK, "n_threads -Inf", ARGS(stack_T(), num(1), num(2), num(1), geom(), num(-Inf)), OK,
     false},
    {VORNSTACK, "n_threads 1e300", ARGS(stack_T(), num(1), num(2), num(1), geom(), num(1e300)), OK,
     false},
    {VORNSTACK, "n_threads logical",
     ARGS(stack_T(), num(1), num(2), num(1), geom(), host_logical(1)), OK, false},
    {VORNSTACK, "values NaN, Inf, 1e300",
     ARGS(matrix_of(mxDOUBLE_CLASS, 60, 2, std::vector<double>(120, 1e300)), num(1), num(2), num(1),
          geom()),
     OK, false},
    {VORNSTACK, "geom single",
     ARGS(stack_T(), num(1), num(2), num(1), row({4, 3, 5}, mxSINGLE_CLASS)), STACK_GEOM, false},
    {VORNSTACK, "geom int32",
     ARGS(stack_T(), num(1), num(2), num(1), row({4, 3, 5}, mxINT32_CLASS)), STACK_GEOM, false},
    {VORNSTACK, "geom logical",
     ARGS(stack_T(), num(1), num(2), num(1), matrix_of(mxLOGICAL_CLASS, 1, 3, {})), STACK_GEOM,
     false},
    {VORNSTACK, "geom char", ARGS(stack_T(), num(1), num(2), num(1), host_char("abc")), STACK_GEOM,
     false},
    {VORNSTACK, "geom cell 1 x 3", ARGS(stack_T(), num(1), num(2), num(1), host_cell(1, 3)),
     STACK_GEOM, false},
    {VORNSTACK, "geom struct 1 x 3", ARGS(stack_T(), num(1), num(2), num(1), host_struct(1, 3)),
     STACK_GEOM, false},
    {VORNSTACK, "geom complex",
     ARGS(stack_T(), num(1), num(2), num(1), flagged(mxDOUBLE_CLASS, 1, 3, 1, 0, 4)), STACK_GEOM,
     false},
    {VORNSTACK, "geom sparse",
     ARGS(stack_T(), num(1), num(2), num(1), flagged(mxDOUBLE_CLASS, 1, 3, 0, 1, 4)), STACK_GEOM,
     false},
    {VORNSTACK, "geom 3 x 1",
     ARGS(stack_T(), num(1), num(2), num(1), matrix_of(mxDOUBLE_CLASS, 3, 1, {4, 3, 5})),
     STACK_GEOM, false},
    {VORNSTACK, "geom 1 x 4", ARGS(stack_T(), num(1), num(2), num(1), row({4, 3, 5, 1})),
     STACK_GEOM, false},
    {VORNSTACK, "geom empty", ARGS(stack_T(), num(1), num(2), num(1), empty()), STACK_GEOM, false},
    {VORNSTACK, "geom [4 3 6]", ARGS(stack_T(), num(1), num(2), num(1), row({4, 3, 6})),
     STACK_PRODUCT, false},
    {VORNSTACK, "geom [4 3 NaN]", ARGS(stack_T(), num(1), num(2), num(1), row({4, 3, NaN})),
     STACK_PRODUCT, false},
    {VORNSTACK, "geom [4 Inf 5]", ARGS(stack_T(), num(1), num(2), num(1), row({4, Inf, 5})),
     STACK_PRODUCT, false},
    {VORNSTACK, "geom [-4 -3 5]", ARGS(stack_T(), num(1), num(2), num(1), row({-4, -3, 5})),
     STACK_PRODUCT, false},
    {VORNSTACK, "geom [2^31 1 1]",
     ARGS(stack_T(), num(1), num(2), num(1), row({2147483648.0, 1, 1})), STACK_PRODUCT, false},
    {VORNSTACK, "geom [2^30 2^30 0] on 0 rows",
     ARGS(matrix_of(mxSINGLE_CLASS, 0, 2, {}), num(1), num(2), num(1),
          row({1073741824.0, 1073741824.0, 0})),
     OK, false},
    {VORNSTACK, "geom [2147483647 2147483647 2147483647]",
     ARGS(stack_T(), num(1), num(2), num(1), row({2147483647.0, 2147483647.0, 2147483647.0})),
     STACK_PRODUCT, false},
    {VORNSTACK, "geom [4.9 3.9 5.9] truncates",
     ARGS(stack_T(), num(1), num(2), num(1), row({4.9, 3.9, 5.9})), OK, false},
    {VORNSTACK, "faces 0 x 3",
     ARGS(stack_T(), num(1), num(2), num(1), matrix_of(mxDOUBLE_CLASS, 0, 3, {})), OK, false},
    {VORNSTACK, "faces vertex N + 1",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1),
          faces_of(mxDOUBLE_CLASS, 11)),
     FACES_VERTEX, false},
    {VORNSTACK, "faces NaN",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1),
          faces_of(mxSINGLE_CLASS, NaN)),
     FACES_VERTEX, false},
    {VORNSTACK, "faces char",
     ARGS(stack_T(), num(1), num(2), num(1), matrix_of(mxCHAR_CLASS, 4, 3, {})), FACES_NUMERIC,
     false},
    {VORNSTACK, "faces complex",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1), faces_flagged(1, 0)),
     FACES_NUMERIC, false},
    {VORNSTACK, "faces sparse",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1), faces_flagged(0, 1)),
     FACES_NUMERIC, false},
    {VORNSTACK, "faces int64",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1), faces_of(mxINT64_CLASS)),
     FACES_CLASS, false},
    {VORNSTACK, "faces uint8",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1), faces_of(mxUINT8_CLASS)),
     FACES_CLASS, false},
    {VORNSTACK, "T with 2^31 rows (faked)",
     ARGS(fake(mxSINGLE_CLASS, {2147483648u, 1}), num(1), num(2), num(1), geom()), STACK_TOO_LARGE,
     true},
    {VORNSTACK, "T with 2^31 columns (faked)",
     ARGS(fake(mxDOUBLE_CLASS, {0, 2147483648u}), num(1), num(2), num(1), geom()), STACK_TOO_LARGE,
     true},
    {VORNSTACK, "faces with 4e8 rows (faked)",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num(1), num(2), num(1),
          fake(mxINT32_CLASS, {400000000, 3})),
     FACES_TOO_MANY, true},

    /* ---- vornfit ---- */
    {VORNFIT, "two arguments", ARGS(fit_Y(), fit_B()), FIT_USAGE, false},
    {VORNFIT, "Y double", ARGS(matrix_of(mxDOUBLE_CLASS, 10, 3, {}), fit_B(), fit_X()), FIT_SINGLE,
     false},
    {VORNFIT, "Y char", ARGS(chr(), fit_B(), fit_X()), FIT_SINGLE, false},
    {VORNFIT, "Y cell", ARGS(cell(), fit_B(), fit_X()), FIT_SINGLE, false},
    {VORNFIT, "Y struct", ARGS(strct(), fit_B(), fit_X()), FIT_SINGLE, false},
    {VORNFIT, "Beta logical", ARGS(fit_Y(), host_logical(1), fit_X()), FIT_SINGLE, false},
    {VORNFIT, "Beta int32", ARGS(fit_Y(), matrix_of(mxINT32_CLASS, 10, 2, {}), fit_X()), FIT_SINGLE,
     false},
    {VORNFIT, "X single", ARGS(fit_Y(), fit_B(), matrix_of(mxSINGLE_CLASS, 3, 2, {})), FIT_DOUBLE,
     false},
    {VORNFIT, "X cell", ARGS(fit_Y(), fit_B(), host_cell(3, 2)), FIT_DOUBLE, false},
    {VORNFIT, "X char", ARGS(fit_Y(), fit_B(), host_char("ab")), FIT_DOUBLE, false},
    {VORNFIT, "X sparse", ARGS(fit_Y(), fit_B(), flagged(mxDOUBLE_CLASS, 3, 2, 0, 1, 1)),
     FIT_SPARSE, false},
    {VORNFIT, "Beta 9 rows", ARGS(fit_Y(), matrix_of(mxSINGLE_CLASS, 9, 2, {}), fit_X()),
     FIT_BETA_ROWS, false},
    {VORNFIT, "X 4 rows", ARGS(fit_Y(), fit_B(), matrix_of(mxDOUBLE_CLASS, 4, 2, {})), FIT_X_ROWS,
     false},
    {VORNFIT, "X 3 columns", ARGS(fit_Y(), fit_B(), matrix_of(mxDOUBLE_CLASS, 3, 3, {})),
     FIT_X_COLS, false},
    {VORNFIT, "n_threads cell", ARGS(fit_Y(), fit_B(), fit_X(), cell()), FIT_USAGE, false},
    {VORNFIT, "n_threads char", ARGS(fit_Y(), fit_B(), fit_X(), chr()), FIT_USAGE, false},
    {VORNFIT, "n_threads complex", ARGS(fit_Y(), fit_B(), fit_X(), cplx(2)), FIT_USAGE, false},
    {VORNFIT, "n_threads sparse", ARGS(fit_Y(), fit_B(), fit_X(), sparse1(2)), FIT_USAGE, false},
    {VORNFIT, "n_threads struct", ARGS(fit_Y(), fit_B(), fit_X(), strct()), FIT_USAGE, false},
    {VORNFIT, "n_threads NaN", ARGS(fit_Y(), fit_B(), fit_X(), num(NaN)), OK, false},
    {VORNFIT, "n_threads Inf", ARGS(fit_Y(), fit_B(), fit_X(), num(Inf)), OK, false},
    {VORNFIT, "n_threads -1e300", ARGS(fit_Y(), fit_B(), fit_X(), num(-1e300)), OK, false},
    {VORNFIT, "n_threads empty", ARGS(fit_Y(), fit_B(), fit_X(), empty()), OK, false},
    {VORNFIT, "Y complex (real part read)",
     ARGS(flagged(mxSINGLE_CLASS, 10, 3, 1, 0, 1), fit_B(), fit_X()), OK, false},
    {VORNFIT, "NaN, Inf everywhere",
     ARGS(flagged(mxSINGLE_CLASS, 10, 3, 0, 0, Inf), flagged(mxSINGLE_CLASS, 10, 2, 0, 0, NaN),
          matrix_of(mxDOUBLE_CLASS, 3, 2, {NaN, Inf, -Inf, 0, 1e308, -0.0})),
     OK, false},
    {VORNFIT, "Y with 2^31 rows (faked)",
     ARGS(fake(mxSINGLE_CLASS, {2147483648u, 3}), fit_B(), fit_X()), FIT_TOO_LARGE, true},
    {VORNFIT, "Y with 2147479553 rows (faked)",
     ARGS(fake(mxSINGLE_CLASS, {2147479553u, 3}), fit_B(), fit_X()), FIT_TOO_LARGE, true},
    {VORNFIT, "Y with 2^31 columns (faked)",
     ARGS(fake(mxSINGLE_CLASS, {10, 2147483648u}), fit_B(), fit_X()), FIT_TOO_LARGE, true},
    {VORNFIT, "Beta with 2^31 columns (faked)",
     ARGS(fit_Y(), fake(mxSINGLE_CLASS, {10, 2147483648u}), fit_X()), FIT_TOO_LARGE, true},
    {VORNFIT, "Beta with 2^32 + 10 rows (faked)",
     ARGS(fit_Y(), fake(mxSINGLE_CLASS, {4294967306u, 2}), fit_X()), FIT_BETA_ROWS, true},
    {VORNFIT, "X with 2^32 + 3 rows (faked)",
     ARGS(fit_Y(), fit_B(), fake(mxDOUBLE_CLASS, {4294967299u, 2})), FIT_X_ROWS, true},
    {VORNFIT, "X with 2^32 + 2 columns (faked)",
     ARGS(fit_Y(), fit_B(), fake(mxDOUBLE_CLASS, {3, 4294967298u})), FIT_X_COLS, true},
};

/* A result of the shape the module promises. */
bool right_shape(ModuleId id, const mxArray *out, const mxArray *first)
{
    if (out == NULL) return false;
    if (id == VORNFIT) return mxIsDouble(out) && mxGetM(out) == mxGetM(first) && mxGetN(out) == 1;
    const mwSize nd = mxGetNumberOfDimensions_730(out);
    return mxGetClassID(out) == mxGetClassID(first) && nd == mxGetNumberOfDimensions_730(first) &&
           memcmp(mxGetDimensions_730(out), mxGetDimensions_730(first), nd * sizeof(mwSize)) == 0;
}

} // namespace

void run_hostile(void)
{
    verify_header_layout();
    for (const Case &c : CASES) {
        if (c.fake && !g_fakes_ok) continue;
        const std::string name = std::string(module_name(c.id)) + " hostile: " + c.name;
        std::vector<mxArray *> args = c.make();
        watchdog(60, name.c_str());
        fault_arm(0);
        Outcome o = call_module(c.id, args);
        fault_disarm();
        watchdog(0, "");
        if (c.want == OK)
            check(o.ok && right_shape(c.id, o.out, args[0]), name,
                  o.ok ? "wrong output shape" : o.message);
        else
            check(!o.ok && o.message == c.want, name, o.ok ? "call succeeded" : o.message);
        outcome_clear(&o);
        destroy_args(&args);
        hostile_check_clean(name);
    }
}
