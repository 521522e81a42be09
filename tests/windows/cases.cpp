/*
 * Runs the MEX functions of several modules on reproducible inputs and writes one line per call
 * describing its outcome. Rows of static tables are turned into argument lists by a builder for
 * each module; the call is then made, its outcome printed, and both outcome and arguments are
 * released before the next row. A second path reads cases from a table file, runs those meant for
 * this module on Windows and checks each outcome against the table. Both entry points select work
 * by module name and return a count, or -1 when they cannot start.
 */
#include "cases.h"

#include "case_table.h"

#include <float.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------------- */
/* Deterministic inputs                                                    */
/* ---------------------------------------------------------------------- */

/* splitmix64: integer only, so both builds draw the same numbers. */
static uint64_t next_random(uint64_t *state)
{
    // The state only ever moves by this constant, and the mixing works on a copy, so a stream
    // depends on its seed alone. Unsigned overflow wraps by definition.
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

enum Fill {
    FILL_TIES,      /* multiples of 1/4 in [-5, 5]: many equal levels */
    FILL_WIDE,      /* multiples of 1/1024 in about [-977, 977] */
    FILL_FRACTIONS, /* thirds of integers: not representable in single */
    FILL_SPECIAL,   /* ties with NaN, infinities, -0, denormals, FLT_MAX mixed in */
    FILL_CONSTANT,  /* 1.5 everywhere: one level */
    FILL_POSITIVE   /* ties above zero only */
};

/* Every value is computed exactly (integer over a power of two, or one
 * correctly rounded division), so it is the same on every platform. */
static double fill_value(int kind, uint64_t *state, size_t i)
{
    // Drawn before the switch, even where the value goes unused, so element i always gets the draw
    // number i of its stream, whatever the kind.
    const uint64_t r = next_random(state);
    switch (kind) {
    case FILL_WIDE: return ((double)(r % 2000001) - 1000000.0) / 1024.0;
    // Steps of 1/3000 from about -333.3 to 333.3; a remainder of 1001000 gives 1000 / 3000, one
    // third.
    case FILL_FRACTIONS: return ((double)(r % 2000001) - 1000000.0) / 3000.0;
    case FILL_SPECIAL:
        // Every fifth element takes the next of the ten special values, so the cycle repeats after
        // 50 elements: element 0 is NaN, 5 is Inf, 45 is 1e-30 and 50 is NaN again. The elements
        // between are ordinary ties. 1e-42 is denormal only once it is stored in single.
        if (i % 5 == 0) {
            static const double special[] = {NAN,    INFINITY, -INFINITY, -0.0, 1e-42,
                                             -1e-42, FLT_MAX,  -FLT_MAX,  0.0,  1e-30};
            return special[(i / 5) % (sizeof special / sizeof special[0])];
        }
        return ((double)(r % 41) - 20.0) / 4.0;
    case FILL_CONSTANT: return 1.5;
    // Remainders 0 to 39 give 0.25 to 10, so zero never occurs.
    case FILL_POSITIVE: return (double)(r % 40 + 1) / 4.0;
    // FILL_TIES lands here: remainder 0 gives -5, 20 gives 0 and 40 gives 5.
    default: return ((double)(r % 41) - 20.0) / 4.0;
    }
}

static void fill_array(mxArray *a, int kind, uint64_t seed)
{
    if (a == NULL) return;
    const size_t n = mxGetNumberOfElements(a);
    void *data = mxGetData(a);
    uint64_t state = seed;
    for (size_t i = 0; i < n; ++i) {
        const double v = fill_value(kind, &state, i);
        // Any class other than double is written as float, so callers may ask for double or single
        // only. Both classes start from the same double value, which single then rounds.
        if (mxGetClassID(a) == mxDOUBLE_CLASS)
            ((double *)data)[i] = v;
        else
            ((float *)data)[i] = (float)v;
    }
}

static mxArray *volume(mxClassID cls, int nx, int ny, int nz, int kind, uint64_t seed)
{
    const mwSize dims[3] = {(mwSize)nx, (mwSize)ny, (mwSize)nz};
    mxArray *a = host_array(cls, 3, dims, 0, 0);
    fill_array(a, kind, seed);
    return a;
}

static mxArray *matrix(mxClassID cls, int rows, int cols, int kind, uint64_t seed)
{
    mxArray *a = host_matrix(cls, (mwSize)rows, (mwSize)cols);
    fill_array(a, kind, seed);
    return a;
}

mxArray *case_volume(mxClassID cls, int nx, int ny, int nz, uint64_t seed)
{
    return volume(cls, nx, ny, nz, FILL_TIES, seed);
}

mxArray *case_matrix(mxClassID cls, int rows, int cols, uint64_t seed)
{
    return matrix(cls, rows, cols, FILL_TIES, seed);
}

mxArray *case_design(int rows, int cols, uint64_t seed)
{
    mxArray *x = matrix(mxDOUBLE_CLASS, rows, cols, FILL_FRACTIONS, seed);
    double *d = mxGetPr(x);
    const size_t n = (size_t)rows * (size_t)cols;
    // Zeroes every third element in column-major order, across column borders: a 7 x 3 design
    // loses elements 0, 3, 6 and so on up to 18, which puts zeros at different rows of each
    // column.
    for (size_t i = 0; d != NULL && i < n; i += 3) d[i] = 0.0;
    return x;
}

mxArray *case_row3(double a, double b, double c)
{
    const double v[3] = {a, b, c};
    return host_matrix_from(mxDOUBLE_CLASS, 1, 3, v);
}

/* A triangulated gx x gy sheet of vertices, two triangles per cell, as an
 * F x 3 list of 1-based vertex numbers of class cls. With `repeat`, every
 * face appears a second time with its corners rotated, and the last
 * `isolated` vertices are left out of every face. */
static mxArray *sheet_faces(mxClassID cls, int gx, int gy, int repeat, int isolated)
{
    // A 9 x 8 sheet has 8 * 7 = 56 cells and so 112 faces, or 224 with `repeat`.
    const int cells = (gx - 1) * (gy - 1);
    const int base = 2 * cells;
    const int F = repeat ? 2 * base : base;
    // The extra element keeps the request above zero bytes when the sheet has no cells.
    double *v = (double *)calloc((size_t)F * 3 + 1, sizeof(double));
    int f = 0;
    for (int y = 0; y + 1 < gy; ++y)
        for (int x = 0; x + 1 < gx; ++x) {
            // Corners of one cell, numbered from 1 along x first. With gx = 9, the cell at x = 2,
            // y = 1 has a = 12, b = 13, c = 21 and d = 22, giving the triangles (12, 13, 22) and
            // (12, 22, 21), which share the diagonal from a to d.
            const int a = 1 + x + gx * y, b = a + 1, c = a + gx, d = c + 1;
            const int tri[2][3] = {{a, b, d}, {a, d, c}};
            for (int t = 0; t < 2; ++t, ++f)
                for (int k = 0; k < 3; ++k) {
                    // In a 12 x 10 sheet with 7 isolated vertices, 114 to 120 all become 1. The
                    // last cell then yields (107, 108, 1) and (107, 1, 1), so the list also holds
                    // faces that name a vertex twice.
                    int vertex = tri[t][k];
                    /* Fold the vertices to be isolated onto the first one. */
                    if (vertex > gx * gy - isolated) vertex = 1;
                    // Column-major storage: corner k of face f lies k whole columns of F entries
                    // further on.
                    v[f + (size_t)F * k] = vertex;
                    // The copy sits `base` rows below its original with each corner one column to
                    // the right, so (12, 13, 22) comes back as (22, 12, 13), the same triangle in
                    // the same orientation.
                    if (repeat) v[f + base + (size_t)F * ((k + 1) % 3)] = vertex;
                }
        }
    mxArray *faces = host_matrix_from(cls, (mwSize)F, 3, v);
    free(v);
    return faces;
}

/* ---------------------------------------------------------------------- */
/* Calling and hashing                                                     */
/* ---------------------------------------------------------------------- */

void args_free(CallArgs *args)
{
    for (int i = 0; i < args->n; ++i) host_destroy(args->a[i]);
    // With the count back at 0, a second call destroys nothing.
    args->n = 0;
}

static void push(CallArgs *args, mxArray *a)
{
    if (args->n < CASE_MAX_ARGS) args->a[args->n++] = a;
}

Outcome call_args(const HostModule *m, const CallArgs *args)
{
    return outcome_call(m->mex_function, args->n, args->a);
}

// Takes over the arguments: they are destroyed here after the outcome has been printed, so the
// list must be filled anew before each call.
static void print_case(const HostModule *m, const char *module, const char *name, CallArgs *args,
                       FILE *out)
{
    Outcome o = call_args(m, args);
    fprintf(out, "case %s/%s %s\n", module, name, outcome_line(&o).c_str());
    outcome_clear(&o);
    args_free(args);
}

/* ---------------------------------------------------------------------- */
/* vornmap                                                                 */
/* ---------------------------------------------------------------------- */

enum Geometry { GEO_VOLUME, GEO_SHEET, GEO_SHEET_EVERY_CLASS, GEO_SHEET_REPEATED, GEO_NO_FACES };

struct MapCase {
    // Used as a printf format with the face class's name as its argument. Names without %s come
    // out as written; a literal percent sign would have to be doubled.
    const char *name;
    int geometry;
    int nx, ny, nz; /* volume sizes, or sheet gx, gy and isolated vertices */
    mxClassID cls;
    int fill;
    double E, H;
    double calc_neg; /* NAN: not given */
};

/* The classes a face list may have; a GEO_SHEET_EVERY_CLASS case runs once
 * with each, its name formed with the class's. */
static const mxClassID FACE_CLASSES[] = {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT16_CLASS,
                                         mxUINT16_CLASS, mxINT32_CLASS,  mxUINT32_CLASS};
// Indexed by the same k as FACE_CLASSES, so the two arrays must keep the same order and length,
// and print_cases must loop over that many.
static const char *const FACE_CLASS_NAMES[] = {"double", "single", "int16",
                                               "uint16", "int32",  "uint32"};

static const MapCase MAP_CASES[] = {
    {"vol_single", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, NAN},
    {"vol_no_neg", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, 0.0},
    {"vol_neg_half", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, 0.5},
    {"vol_neg_minus1", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, -1.0},
    {"vol_double", GEO_VOLUME, 8, 6, 7, mxDOUBLE_CLASS, FILL_FRACTIONS, 0.5, 2.0, NAN},
    {"vol_special", GEO_VOLUME, 7, 7, 7, mxSINGLE_CLASS, FILL_SPECIAL, 0.5, 2.0, 1.0},
    {"vol_special_double", GEO_VOLUME, 7, 7, 7, mxDOUBLE_CLASS, FILL_SPECIAL, 0.5, 2.0, 1.0},
    {"vol_constant", GEO_VOLUME, 4, 4, 4, mxSINGLE_CLASS, FILL_CONSTANT, 0.5, 2.0, NAN},
    {"vol_e1_h1", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 1.0, 1.0, NAN},
    {"vol_e06_h17", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_WIDE, 0.6, 1.7, NAN},
    {"vol_e2_h05", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_WIDE, 2.0, 0.5, NAN},
    {"vol_e0_h0", GEO_VOLUME, 6, 5, 4, mxSINGLE_CLASS, FILL_TIES, 0.0, 0.0, NAN},
    {"vol_wide_large", GEO_VOLUME, 24, 20, 18, mxSINGLE_CLASS, FILL_WIDE, 0.5, 2.0, NAN},
    {"vol_line", GEO_VOLUME, 1, 40, 3, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, NAN},
    {"vol_positive", GEO_VOLUME, 6, 6, 6, mxSINGLE_CLASS, FILL_POSITIVE, 0.5, 2.0, NAN},
    {"vol_empty", GEO_VOLUME, 0, 3, 4, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, NAN},
    {"mesh_%s_faces", GEO_SHEET_EVERY_CLASS, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN},
    {"mesh_double_values", GEO_SHEET, 9, 8, 0, mxDOUBLE_CLASS, FILL_FRACTIONS, 1.0, 2.0, NAN},
    {"mesh_repeated_isolated", GEO_SHEET_REPEATED, 12, 10, 7, mxSINGLE_CLASS, FILL_WIDE, 1.0, 2.0,
     NAN},
    {"mesh_special", GEO_SHEET, 10, 10, 0, mxSINGLE_CLASS, FILL_SPECIAL, 1.0, 2.0, NAN},
    {"mesh_no_faces", GEO_NO_FACES, 30, 0, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN},
};

static void map_args(const MapCase *c, mxClassID face_cls, CallArgs *args)
{
    // Only the count is reset, nothing is destroyed; the previous arguments must already have been
    // freed.
    args->n = 0;
    const int mesh = c->geometry != GEO_VOLUME;
    if (!mesh) {
        // The seed is fixed, so rows with equal sizes, class and fill get identical data.
        // vol_single and vol_no_neg, for example, differ in calc_neg alone.
        push(args, volume(c->cls, c->nx, c->ny, c->nz, c->fill, 11));
    } else {
        // For a sheet nz is the number of isolated vertices and must not enter the product: 12 x
        // 10 with 7 isolated still has 120 values. Without faces, nx alone is the vertex count.
        const int N = c->geometry == GEO_NO_FACES ? c->nx : c->nx * c->ny;
        push(args, matrix(c->cls, N, 1, c->fill, 13));
    }
    push(args, host_scalar(c->E));
    push(args, host_scalar(c->H));
    // Arguments go by position. A volume can end after H, but a mesh has its faces in fifth place,
    // so a calc_neg that is not given becomes an empty array to hold the fourth.
    if (!mesh && isnan(c->calc_neg)) return;
    push(args, isnan(c->calc_neg) ? host_empty() : host_scalar(c->calc_neg));
    if (c->geometry == GEO_SHEET || c->geometry == GEO_SHEET_EVERY_CLASS)
        push(args, sheet_faces(face_cls, c->nx, c->ny, 0, 0));
    if (c->geometry == GEO_SHEET_REPEATED)
        push(args, sheet_faces(face_cls, c->nx, c->ny, 1, c->nz));
    // Zero rows but three columns: the face argument is present and well shaped, yet names no
    // triangle.
    if (c->geometry == GEO_NO_FACES) push(args, host_matrix(face_cls, 0, 3));
}

/* ---------------------------------------------------------------------- */
/* vornstack                                                               */
/* ---------------------------------------------------------------------- */

struct StackCase {
    // stack_args compares this name for two of the cases, so renaming a row can change its
    // arguments as well as its output line.
    const char *name;
    int mesh;
    int nx, ny, nz; /* grid sizes, or sheet gx, gy */
    int B;
    mxClassID cls;
    int fill;
    double calc_neg;
    double n_threads; /* NAN: not given */
};

static const StackCase STACK_CASES[] = {
    {"grid_single", 0, 6, 5, 4, 37, mxSINGLE_CLASS, FILL_TIES, 1.0, NAN},
    {"grid_double", 0, 6, 5, 4, 37, mxDOUBLE_CLASS, FILL_FRACTIONS, 1.0, NAN},
    {"grid_no_neg", 0, 6, 5, 4, 37, mxSINGLE_CLASS, FILL_TIES, 0.0, NAN},
    {"grid_special", 0, 5, 5, 5, 9, mxSINGLE_CLASS, FILL_SPECIAL, 1.0, NAN},
    {"grid_three_threads", 0, 6, 5, 4, 37, mxSINGLE_CLASS, FILL_TIES, 1.0, 3.0},
    {"grid_zero_threads", 0, 6, 5, 4, 37, mxSINGLE_CLASS, FILL_TIES, 1.0, 0.0},
    {"grid_many_threads", 0, 4, 4, 4, 300, mxSINGLE_CLASS, FILL_WIDE, 1.0, 1000.0},
    {"grid_truncated_size", 0, 2, 2, 2, 5, mxSINGLE_CLASS, FILL_TIES, 1.0, NAN},
    {"grid_no_columns", 0, 6, 5, 4, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, NAN},
    {"grid_no_rows", 0, 0, 4, 5, 3, mxDOUBLE_CLASS, FILL_TIES, 1.0, NAN},
    {"row_vector", 0, 1, 1, 1, 12, mxSINGLE_CLASS, FILL_TIES, 1.0, NAN},
    {"mesh_single", 1, 9, 8, 0, 20, mxSINGLE_CLASS, FILL_TIES, 1.0, NAN},
    {"mesh_double", 1, 9, 8, 0, 20, mxDOUBLE_CLASS, FILL_WIDE, 1.0, 2.9},
};

static void stack_args(const StackCase *c, CallArgs *args)
{
    args->n = 0;
    // Rows of the data matrix, which must agree with the size vector or sheet pushed below: 6 * 5
    // * 4 gives 120. The row_vector case comes to 1 and so passes a 1 x 12 matrix.
    const int N = c->mesh ? c->nx * c->ny : c->nx * c->ny * c->nz;
    push(args, matrix(c->cls, N, c->B, c->fill, 17));
    push(args, host_scalar(c->mesh ? 1.0 : 0.5));
    push(args, host_scalar(2.0));
    push(args, host_scalar(c->calc_neg));
    // grid_truncated_size has 2 * 2 * 2 = 8 rows but passes 2.7 as its first size; the two agree
    // only once 2.7 is cut to 2.
    if (c->mesh)
        push(args, sheet_faces(mxINT32_CLASS, c->nx, c->ny, 0, 0));
    else if (strcmp(c->name, "grid_truncated_size") == 0)
        push(args, case_row3(2.7, 2.0, 2.0));
    else
        push(args, case_row3(c->nx, c->ny, c->nz));
    // The thread count is the sixth argument. The extra string below counts as the seventh only
    // because its case also gives a thread count.
    if (!isnan(c->n_threads)) push(args, host_scalar(c->n_threads));
    /* A seventh argument is ignored. */
    if (strcmp(c->name, "grid_three_threads") == 0) push(args, host_char("ignored"));
}

/* ---------------------------------------------------------------------- */
/* vornfit                                                                 */
/* ---------------------------------------------------------------------- */

enum FitTwist { FIT_PLAIN, FIT_NAN_BETA_ZERO_X, FIT_NAN_X };

struct FitCase {
    const char *name;
    // Y is M x N, Beta M x P and X N x P; any of the three may be 0, which gives empty matrices.
    int M, N, P;
    int twist;
    double n_threads; /* NAN: not given */
};

// The larger row counts sit just past multiples of 4096: 5000 is 4096 + 904, 4097 leaves a single
// row over, and 4096 * 9 + 5 makes nine full blocks and one of five rows.
static const FitCase FIT_CASES[] = {
    {"two_blocks", 5000, 7, 3, FIT_PLAIN, NAN},
    {"one_row_block", 4097, 5, 2, FIT_PLAIN, NAN},
    {"ten_blocks_2_9_threads", 4096 * 9 + 5, 4, 3, FIT_PLAIN, 2.9},
    {"one_thread", 9000, 4, 3, FIT_PLAIN, 0.5},
    {"nan_beta_zero_x", 300, 6, 3, FIT_NAN_BETA_ZERO_X, NAN},
    {"nan_x", 300, 6, 3, FIT_NAN_X, NAN},
    {"no_rows", 0, 6, 3, FIT_PLAIN, NAN},
    {"no_columns", 50, 0, 3, FIT_PLAIN, NAN},
    {"no_coefficients", 50, 6, 0, FIT_PLAIN, NAN},
};

static void fit_args(const FitCase *c, CallArgs *args)
{
    args->n = 0;
    mxArray *y = matrix(mxSINGLE_CLASS, c->M, c->N, FILL_WIDE, 19);
    mxArray *beta = matrix(mxSINGLE_CLASS, c->M, c->P, FILL_TIES, 23);
    mxArray *x = case_design(c->N, c->P, 29);
    if (c->twist == FIT_NAN_BETA_ZERO_X) {
        /* Column 1 of X is all zeros, column 1 of Beta full of NaN and Inf. */
        float *b = (float *)mxGetData(beta);
        double *d = mxGetPr(x);
        // Columns count from 0 here, so the offset M reaches the second one and P must be at least
        // 2. In IEEE arithmetic zero times NaN or Inf is NaN, so the result shows whether a zero
        // in X is multiplied or skipped.
        for (int i = 0; i < c->M; ++i) b[i + c->M] = i % 2 ? NAN : INFINITY;
        for (int j = 0; j < c->N; ++j) d[j + c->N] = j % 2 ? 0.0 : -0.0;
    }
    // Second row of the first column, so N must be at least 2.
    if (c->twist == FIT_NAN_X) mxGetPr(x)[1] = NAN;
    push(args, y);
    push(args, beta);
    push(args, x);
    if (!isnan(c->n_threads)) push(args, host_scalar(c->n_threads));
}

/* ---------------------------------------------------------------------- */
/* vornperm                                                                */
/* ---------------------------------------------------------------------- */

enum PermGeometry { PERM_GRID, PERM_FACES, PERM_GRAPH };

struct PermCase {
    const char *name;
    int geometry;
    int N;
    mxClassID cls;
    int covariate; /* a second column, so Freedman-Lane with the intercept as nuisance */
    const char *scheme;
    double n_perm, tail, n_threads;
};

// Six columns have 2^6 = 64 sign patterns, fewer than the 100 asked for. The first two rows differ
// only in the thread count.
static const PermCase PERM_CASES[] = {
    {"grid_flips_exhaustive", PERM_GRID, 6, mxSINGLE_CLASS, 0, "flip", 100, 0, 1},
    {"grid_flips_threads", PERM_GRID, 6, mxSINGLE_CLASS, 0, "flip", 100, 0, 7},
    {"grid_covariate_random", PERM_GRID, 9, mxDOUBLE_CLASS, 1, "perm", 50, 0, 3},
    {"faces_both_positive", PERM_FACES, 8, mxSINGLE_CLASS, 1, "both", 40, 1, 2},
    {"graph_flips_negative", PERM_GRAPH, 7, mxDOUBLE_CLASS, 0, "flip", 30, -1, 4},
};

static mxArray *perm_opts(const PermCase *c)
{
    // A field set below must also be listed here and included in the count given to the
    // constructor.
    const char *names[4] = {"scheme", "n_perm", "tail", "n_threads"};
    mxArray *o = standin_new_struct(1, 1, 4, names);
    mxSetField_730(o, 0, "scheme", host_char(c->scheme));
    mxSetField_730(o, 0, "n_perm", host_scalar(c->n_perm));
    mxSetField_730(o, 0, "tail", host_scalar(c->tail));
    mxSetField_730(o, 0, "n_threads", host_scalar(c->n_threads));
    return o;
}

/* The gx x gy sheet's edges as a sparse symmetric adjacency. */
static mxArray *sheet_graph(int gx, int gy)
{
    // Only horizontal and vertical edges are entered, without the diagonals of sheet_faces. Each
    // is entered from both ends, which makes the matrix symmetric. No vertex has more than four
    // neighbours, hence room for 4 * V entries; a 9 x 8 sheet uses 254 of 288.
    const int V = gx * gy;
    mxArray *a = standin_new_sparse((mwSize)V, (mwSize)V, (mwSize)(4 * V));
    mwIndex *jc = mxGetJc_730(a), *ir = mxGetIr_730(a);
    mwIndex n = 0;
    for (int v = 0; v < V; ++v) {
        // jc[v] is where column v starts in ir, and jc[V], set after the loop, is the total, so
        // column v ends at jc[v + 1].
        jc[v] = n;
        const int x = v % gx, y = v / gx;
        // The four tests run in order of rising vertex number because row indices within a sparse
        // column must be sorted: with gx = 9, vertex 10 gets 1, 9, 11, 19.
        if (y > 0) ir[n++] = (mwIndex)(v - gx);
        if (x > 0) ir[n++] = (mwIndex)(v - 1);
        if (x + 1 < gx) ir[n++] = (mwIndex)(v + 1);
        if (y + 1 < gy) ir[n++] = (mwIndex)(v + gx);
    }
    jc[V] = n;
    for (mwIndex i = 0; i < n; ++i) mxGetPr(a)[i] = 1.0;
    return a;
}

static void perm_args(const PermCase *c, CallArgs *args)
{
    args->n = 0;
    // Must match the geometry pushed below: 120 points for the 6 x 5 x 4 grid, 72 vertices for the
    // 9 x 8 sheet.
    const int V = c->geometry == PERM_GRID ? 6 * 5 * 4 : 9 * 8;
    push(args, matrix(c->cls, V, c->N, FILL_FRACTIONS, 29));
    // Room for two columns of at most 16 rows, so no case may have N above 16. The second column
    // starts at offset N and is always filled, but is passed on only with a covariate; for N = 9
    // it runs from -1.0 to 1.4.
    double x[2 * 16];
    for (int j = 0; j < c->N; ++j) {
        x[j] = 1.0;
        x[j + c->N] = 0.3 * j - 1.0;
    }
    push(args, host_matrix_from(mxDOUBLE_CLASS, (mwSize)c->N, c->covariate ? 2 : 1, x));
    // With a covariate the contrast is (0, 1) and picks the second column. Without one only the
    // first entry is passed, and it must be 1.
    const double contrast[2] = {c->covariate ? 0.0 : 1.0, 1.0};
    push(args, host_matrix_from(mxDOUBLE_CLASS, 1, c->covariate ? 2 : 1, contrast));
    if (c->geometry == PERM_GRID) push(args, case_row3(6, 5, 4));
    if (c->geometry == PERM_FACES) push(args, sheet_faces(mxINT32_CLASS, 9, 8, 0, 0));
    if (c->geometry == PERM_GRAPH) push(args, sheet_graph(9, 8));
    push(args, perm_opts(c));
}

/* Prints one line per case of a table whose cases each make one call. */
template <typename Case, size_t Count>
static int print_table(const HostModule *m, const char *module, const Case (&cases)[Count],
                       void (*make_args)(const Case *, CallArgs *), FILE *out)
{
    // One list serves all rows: make_args resets and fills it, print_case empties it again.
    CallArgs args;
    for (const Case &c : cases) {
        make_args(&c, &args);
        print_case(m, module, c.name, &args, out);
    }
    return (int)Count;
}

int print_cases(const HostModule *m, const char *module, FILE *out)
{
    CallArgs args;
    int lines = 0;
    if (strcmp(module, "vornmap") == 0) {
        for (const MapCase &c : MAP_CASES) {
            // Must equal the length of FACE_CLASSES. Other geometries run once with k = 0, so
            // their face lists, if they have one, are of class double.
            const int classes = c.geometry == GEO_SHEET_EVERY_CLASS ? 6 : 1;
            for (int k = 0; k < classes; ++k) {
                char name[64];
                snprintf(name, sizeof name, c.name, FACE_CLASS_NAMES[k]);
                map_args(&c, FACE_CLASSES[k], &args);
                print_case(m, module, name, &args, out);
                ++lines;
            }
        }
    } else if (strcmp(module, "vornstack") == 0) {
        lines = print_table(m, module, STACK_CASES, stack_args, out);
    } else if (strcmp(module, "vornfit") == 0) {
        lines = print_table(m, module, FIT_CASES, fit_args, out);
    } else if (strcmp(module, "vornperm") == 0) {
        lines = print_table(m, module, PERM_CASES, perm_args, out);
    } else if (strcmp(module, "vornperm_merge") == 0) {
        /* Its inputs are vornperm's results, which another process makes:
         * its calls are those of the table of cases only. */
        lines = 0;
    } else {
        // Tells an unknown module apart from a known one that has no calls here, which returns 0.
        return -1;
    }
    return lines;
}

/* ---------------------------------------------------------------------- */
/* The table of cases                                                      */
/* ---------------------------------------------------------------------- */

int check_table(const HostModule *m, const char *module, const char *path, FILE *out)
{
    CaseTable table;
    std::string error;
    // An unreadable table returns -1, so a caller can tell it from a count of failed cases.
    if (!table_read(path, &table, &error)) {
        fprintf(out, "FAIL %s table: %s\n", module, error.c_str());
        return -1;
    }
    int failures = 0;
    for (const TableCase &c : table.cases) {
        // Skipped cases print nothing and do not count as failures.
        if (c.module != module || !table_runs(&c, "windows")) continue;
        std::vector<mxArray *> args;
        // Zeroed because the outcome is printed and cleared below even when the arguments could
        // not be built and no call was made.
        Outcome o = {};
        std::string why;
        // `why` carries the verdict: if it is still empty after both steps, the case passed.
        if (table_args(&table, &c, &args, &why)) {
            o = outcome_of(m, args);
            table_check(&table, &c, &o, &why);
        }
        fprintf(out, "case table/%s %s\n", c.key.c_str(), outcome_line(&o).c_str());
        if (why.empty()) {
            fprintf(out, "ok %s\n", c.key.c_str());
        } else {
            ++failures;
            fprintf(out, "FAIL %s (line %d): %s\n", c.key.c_str(), c.line, why.c_str());
        }
        // Reached for passed and failed cases alike, so each turn of the loop releases its own
        // outcome and arguments.
        outcome_clear(&o);
        table_free_args(&args);
    }
    return failures;
}
