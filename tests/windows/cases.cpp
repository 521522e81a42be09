#include "cases.h"

#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

/* ---------------------------------------------------------------------- */
/* Deterministic inputs                                                    */
/* ---------------------------------------------------------------------- */

/* splitmix64: integer only, so both builds draw the same numbers. */
static uint64_t next_random(uint64_t *state)
{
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
    const uint64_t r = next_random(state);
    switch (kind) {
    case FILL_WIDE: return ((double)(r % 2000001) - 1000000.0) / 1024.0;
    case FILL_FRACTIONS: return ((double)(r % 2000001) - 1000000.0) / 3000.0;
    case FILL_SPECIAL:
        if (i % 5 == 0) {
            static const double special[] = {NAN,    INFINITY, -INFINITY, -0.0, 1e-42,
                                             -1e-42, FLT_MAX,  -FLT_MAX,  0.0,  1e-30};
            return special[(i / 5) % (sizeof special / sizeof special[0])];
        }
        return ((double)(r % 41) - 20.0) / 4.0;
    case FILL_CONSTANT: return 1.5;
    case FILL_POSITIVE: return (double)(r % 40 + 1) / 4.0;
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
    const int cells = (gx - 1) * (gy - 1);
    const int base = 2 * cells;
    const int F = repeat ? 2 * base : base;
    double *v = (double *)calloc((size_t)F * 3 + 1, sizeof(double));
    int f = 0;
    for (int y = 0; y + 1 < gy; ++y)
        for (int x = 0; x + 1 < gx; ++x) {
            const int a = 1 + x + gx * y, b = a + 1, c = a + gx, d = c + 1;
            const int tri[2][3] = {{a, b, d}, {a, d, c}};
            for (int t = 0; t < 2; ++t, ++f)
                for (int k = 0; k < 3; ++k) {
                    int vertex = tri[t][k];
                    /* Fold the vertices to be isolated onto the first one. */
                    if (vertex > gx * gy - isolated) vertex = 1;
                    v[f + (size_t)F * k] = vertex;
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
    args->n = 0;
}

static void push(CallArgs *args, mxArray *a)
{
    if (args->n < CASE_MAX_ARGS) args->a[args->n++] = a;
}

static uint64_t fnv(uint64_t h, const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001B3ull;
    return h;
}

uint64_t result_hash(const mxArray *a)
{
    uint64_t h = 0xCBF29CE484222325ull;
    const uint64_t cls = (uint64_t)mxGetClassID(a);
    const uint64_t ndim = (uint64_t)mxGetNumberOfDimensions_730(a);
    h = fnv(h, &cls, sizeof cls);
    h = fnv(h, &ndim, sizeof ndim);
    const mwSize *dims = mxGetDimensions_730(a);
    for (uint64_t d = 0; d < ndim; ++d) {
        const uint64_t size = (uint64_t)dims[d];
        h = fnv(h, &size, sizeof size);
    }
    const void *data = mxGetData(a);
    if (data != NULL) h = fnv(h, data, host_bytes(a));
    /* A struct (vornperm's result): every field's name and hash, in order. */
    if (mxIsStruct(a))
        for (int f = 0; f < mxGetNumberOfFields(a); ++f) {
            const char *name = mxGetFieldNameByNumber(a, f);
            h = fnv(h, name, strlen(name));
            const mxArray *v = mxGetField_730(a, 0, name);
            const uint64_t fh = v != NULL ? result_hash(v) : 0;
            h = fnv(h, &fh, sizeof fh);
        }
    return h;
}

int run_call(const HostModule *m, const CallArgs *args, char *line, size_t size, uint64_t *hash)
{
    mxArray *out[1] = {NULL};
    char message[512];
    const int ok =
        host_call(m, 1, out, args->n, (const mxArray **)args->a, message, sizeof message);
    if (!ok) {
        snprintf(line, size, "error %s", message);
        return 0;
    }
    if (out[0] == NULL) {
        snprintf(line, size, "no output");
        return 1;
    }
    const uint64_t h = result_hash(out[0]);
    if (hash != NULL) *hash = h;
    int n = snprintf(line, size, "class=%d dims=", (int)mxGetClassID(out[0]));
    const mwSize *dims = mxGetDimensions_730(out[0]);
    for (mwSize d = 0; d < mxGetNumberOfDimensions_730(out[0]) && n > 0 && (size_t)n < size; ++d)
        n +=
            snprintf(line + n, size - (size_t)n, d ? "x%llu" : "%llu", (unsigned long long)dims[d]);
    if (n > 0 && (size_t)n < size)
        snprintf(line + n, size - (size_t)n, " fnv=%016llx", (unsigned long long)h);
    host_destroy(out[0]);
    return 1;
}

static void print_case(const HostModule *m, const char *module, const char *name, CallArgs *args,
                       FILE *out)
{
    char line[768];
    run_call(m, args, line, sizeof line, NULL);
    fprintf(out, "case %s/%s %s\n", module, name, line);
    args_free(args);
}

/* ---------------------------------------------------------------------- */
/* vornmap                                                                 */
/* ---------------------------------------------------------------------- */

enum Geometry { GEO_VOLUME, GEO_SHEET, GEO_SHEET_REPEATED, GEO_NO_FACES };

struct MapCase {
    const char *name;
    int geometry;
    int nx, ny, nz; /* volume sizes, or sheet gx, gy and isolated vertices */
    mxClassID cls;
    int fill;
    double E, H;
    double calc_neg; /* NAN: not given */
    mxClassID face_cls;
};

static const MapCase MAP_CASES[] = {
    {"vol_single", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, NAN, mxDOUBLE_CLASS},
    {"vol_no_neg", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, 0.0, mxDOUBLE_CLASS},
    {"vol_neg_half", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, 0.5, mxDOUBLE_CLASS},
    {"vol_neg_minus1", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, -1.0,
     mxDOUBLE_CLASS},
    {"vol_double", GEO_VOLUME, 8, 6, 7, mxDOUBLE_CLASS, FILL_FRACTIONS, 0.5, 2.0, NAN,
     mxDOUBLE_CLASS},
    {"vol_special", GEO_VOLUME, 7, 7, 7, mxSINGLE_CLASS, FILL_SPECIAL, 0.5, 2.0, 1.0,
     mxDOUBLE_CLASS},
    {"vol_special_double", GEO_VOLUME, 7, 7, 7, mxDOUBLE_CLASS, FILL_SPECIAL, 0.5, 2.0, 1.0,
     mxDOUBLE_CLASS},
    {"vol_constant", GEO_VOLUME, 4, 4, 4, mxSINGLE_CLASS, FILL_CONSTANT, 0.5, 2.0, NAN,
     mxDOUBLE_CLASS},
    {"vol_e1_h1", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_TIES, 1.0, 1.0, NAN, mxDOUBLE_CLASS},
    {"vol_e06_h17", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_WIDE, 0.6, 1.7, NAN, mxDOUBLE_CLASS},
    {"vol_e2_h05", GEO_VOLUME, 9, 7, 5, mxSINGLE_CLASS, FILL_WIDE, 2.0, 0.5, NAN, mxDOUBLE_CLASS},
    {"vol_e0_h0", GEO_VOLUME, 6, 5, 4, mxSINGLE_CLASS, FILL_TIES, 0.0, 0.0, NAN, mxDOUBLE_CLASS},
    {"vol_wide_large", GEO_VOLUME, 24, 20, 18, mxSINGLE_CLASS, FILL_WIDE, 0.5, 2.0, NAN,
     mxDOUBLE_CLASS},
    {"vol_line", GEO_VOLUME, 1, 40, 3, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, NAN, mxDOUBLE_CLASS},
    {"vol_positive", GEO_VOLUME, 6, 6, 6, mxSINGLE_CLASS, FILL_POSITIVE, 0.5, 2.0, NAN,
     mxDOUBLE_CLASS},
    {"vol_empty", GEO_VOLUME, 0, 3, 4, mxSINGLE_CLASS, FILL_TIES, 0.5, 2.0, NAN, mxDOUBLE_CLASS},
    {"mesh_double_faces", GEO_SHEET, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxDOUBLE_CLASS},
    {"mesh_single_faces", GEO_SHEET, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxSINGLE_CLASS},
    {"mesh_int16_faces", GEO_SHEET, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxINT16_CLASS},
    {"mesh_uint16_faces", GEO_SHEET, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxUINT16_CLASS},
    {"mesh_int32_faces", GEO_SHEET, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxINT32_CLASS},
    {"mesh_uint32_faces", GEO_SHEET, 9, 8, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxUINT32_CLASS},
    {"mesh_double_values", GEO_SHEET, 9, 8, 0, mxDOUBLE_CLASS, FILL_FRACTIONS, 1.0, 2.0, NAN,
     mxINT32_CLASS},
    {"mesh_repeated_isolated", GEO_SHEET_REPEATED, 12, 10, 7, mxSINGLE_CLASS, FILL_WIDE, 1.0, 2.0,
     NAN, mxDOUBLE_CLASS},
    {"mesh_special", GEO_SHEET, 10, 10, 0, mxSINGLE_CLASS, FILL_SPECIAL, 1.0, 2.0, NAN,
     mxDOUBLE_CLASS},
    {"mesh_no_faces", GEO_NO_FACES, 30, 0, 0, mxSINGLE_CLASS, FILL_TIES, 1.0, 2.0, NAN,
     mxDOUBLE_CLASS},
};

static void map_args(const MapCase *c, CallArgs *args)
{
    args->n = 0;
    const int mesh = c->geometry != GEO_VOLUME;
    if (!mesh) {
        push(args, volume(c->cls, c->nx, c->ny, c->nz, c->fill, 11));
    } else {
        const int N = c->geometry == GEO_NO_FACES ? c->nx : c->nx * c->ny;
        push(args, matrix(c->cls, N, 1, c->fill, 13));
    }
    push(args, host_scalar(c->E));
    push(args, host_scalar(c->H));
    if (!mesh && isnan(c->calc_neg)) return;
    push(args, isnan(c->calc_neg) ? host_empty() : host_scalar(c->calc_neg));
    if (c->geometry == GEO_SHEET) push(args, sheet_faces(c->face_cls, c->nx, c->ny, 0, 0));
    if (c->geometry == GEO_SHEET_REPEATED)
        push(args, sheet_faces(c->face_cls, c->nx, c->ny, 1, c->nz));
    if (c->geometry == GEO_NO_FACES) push(args, host_matrix(c->face_cls, 0, 3));
}

/* ---------------------------------------------------------------------- */
/* vornstack                                                               */
/* ---------------------------------------------------------------------- */

struct StackCase {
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
    const int N = c->mesh ? c->nx * c->ny : c->nx * c->ny * c->nz;
    push(args, matrix(c->cls, N, c->B, c->fill, 17));
    push(args, host_scalar(c->mesh ? 1.0 : 0.5));
    push(args, host_scalar(2.0));
    push(args, host_scalar(c->calc_neg));
    if (c->mesh)
        push(args, sheet_faces(mxINT32_CLASS, c->nx, c->ny, 0, 0));
    else if (strcmp(c->name, "grid_truncated_size") == 0)
        push(args, case_row3(2.7, 2.0, 2.0));
    else
        push(args, case_row3(c->nx, c->ny, c->nz));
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
    int M, N, P;
    int twist;
    double n_threads; /* NAN: not given */
};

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
        for (int i = 0; i < c->M; ++i) b[i + c->M] = i % 2 ? NAN : INFINITY;
        for (int j = 0; j < c->N; ++j) d[j + c->N] = j % 2 ? 0.0 : -0.0;
    }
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

static const PermCase PERM_CASES[] = {
    {"grid_flips_exhaustive", PERM_GRID, 6, mxSINGLE_CLASS, 0, "flip", 100, 0, 1},
    {"grid_flips_threads", PERM_GRID, 6, mxSINGLE_CLASS, 0, "flip", 100, 0, 7},
    {"grid_covariate_random", PERM_GRID, 9, mxDOUBLE_CLASS, 1, "perm", 50, 0, 3},
    {"faces_both_positive", PERM_FACES, 8, mxSINGLE_CLASS, 1, "both", 40, 1, 2},
    {"graph_flips_negative", PERM_GRAPH, 7, mxDOUBLE_CLASS, 0, "flip", 30, -1, 4},
};

static mxArray *perm_opts(const PermCase *c)
{
    const char *names[4] = {"scheme", "n_perm", "tail", "n_threads"};
    mxArray *o = standin_new_struct(1, 1, 4, names);
    mxSetField_730(o, 0, "scheme", host_char(c->scheme));
    mxSetField_730(o, 0, "n_perm", host_scalar(c->n_perm));
    mxSetField_730(o, 0, "tail", host_scalar(c->tail));
    mxSetField_730(o, 0, "n_threads", host_scalar(c->n_threads));
    return o;
}

/* The 9 x 8 sheet's edges as a sparse symmetric adjacency. */
static mxArray *sheet_graph(int gx, int gy)
{
    const int V = gx * gy;
    mxArray *a = standin_new_sparse((mwSize)V, (mwSize)V, (mwSize)(4 * V));
    mwIndex *jc = mxGetJc_730(a), *ir = mxGetIr_730(a);
    mwIndex n = 0;
    for (int v = 0; v < V; ++v) {
        jc[v] = n;
        const int x = v % gx, y = v / gx;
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
    const int V = c->geometry == PERM_GRID ? 6 * 5 * 4 : 9 * 8;
    push(args, matrix(c->cls, V, c->N, FILL_FRACTIONS, 29));
    double x[2 * 16];
    for (int j = 0; j < c->N; ++j) {
        x[j] = 1.0;
        x[j + c->N] = 0.3 * j - 1.0;
    }
    push(args, host_matrix_from(mxDOUBLE_CLASS, (mwSize)c->N, c->covariate ? 2 : 1, x));
    const double contrast[2] = {c->covariate ? 0.0 : 1.0, 1.0};
    push(args, host_matrix_from(mxDOUBLE_CLASS, 1, c->covariate ? 2 : 1, contrast));
    if (c->geometry == PERM_GRID) push(args, case_row3(6, 5, 4));
    if (c->geometry == PERM_FACES) push(args, sheet_faces(mxINT32_CLASS, 9, 8, 0, 0));
    if (c->geometry == PERM_GRAPH) push(args, sheet_graph(9, 8));
    push(args, perm_opts(c));
}

int print_cases(const HostModule *m, const char *module, FILE *out)
{
    CallArgs args;
    int lines = 0;
    if (strcmp(module, "vornmap") == 0) {
        for (const MapCase &c : MAP_CASES) {
            map_args(&c, &args);
            print_case(m, module, c.name, &args, out);
            ++lines;
        }
    } else if (strcmp(module, "vornstack") == 0) {
        for (const StackCase &c : STACK_CASES) {
            stack_args(&c, &args);
            print_case(m, module, c.name, &args, out);
            ++lines;
        }
    } else if (strcmp(module, "vornfit") == 0) {
        for (const FitCase &c : FIT_CASES) {
            fit_args(&c, &args);
            print_case(m, module, c.name, &args, out);
            ++lines;
        }
    } else if (strcmp(module, "vornperm") == 0) {
        for (const PermCase &c : PERM_CASES) {
            perm_args(&c, &args);
            print_case(m, module, c.name, &args, out);
            ++lines;
        }
    } else {
        return -1;
    }
    return lines;
}

/* ---------------------------------------------------------------------- */
/* Bad calls                                                               */
/* ---------------------------------------------------------------------- */

static mxArray *complex_of(mxClassID cls, mwSize m, mwSize n)
{
    const mwSize dims[2] = {m, n};
    return host_array(cls, 2, dims, 1, 0);
}

static mxArray *sparse_of(mxClassID cls, mwSize m, mwSize n)
{
    const mwSize dims[2] = {m, n};
    return host_array(cls, 2, dims, 0, 1);
}

static mxArray *array4(mxClassID cls, mwSize a, mwSize b, mwSize c, mwSize d)
{
    const mwSize dims[4] = {a, b, c, d};
    return host_array(cls, 4, dims, 0, 0);
}

/* A face list of one row naming vertices a, b, c. */
static mxArray *one_face(mxClassID cls, double a, double b, double c)
{
    const double v[6] = {a, a, b, b, c, c};
    return host_matrix_from(cls, 2, 3, v);
}

struct BadCall {
    const char *name;
    const char *expected;
    CallArgs args;
};

static const char MAP_USAGE[] = "Usage: tfce = vornmap(t, E, H [, calc_neg, faces])";
static const char MAP_FIRST[] = "First argument must be a real single or double array.";
static const char MAP_VOLUME[] = "Volume input must have 3 dimensions (or pass faces).";
static const char FACES_COLUMNS[] = "faces must be F x 3.";
static const char FACES_NUMERIC[] = "faces must be a real numeric F x 3 array.";
static const char FACES_CLASS[] = "faces must be double, single, int16/uint16 or int32/uint32.";
static const char FACES_VERTEX[] = "faces name a vertex that is not in the data.";
static const char STACK_USAGE[] = "Usage: tfce = vornstack(T, E, H, calc_neg, geom [, n_threads])";
static const char STACK_CLASS[] = "T must be a real single or double matrix.";
static const char STACK_SHAPE[] = "T must be an N x B matrix, one map per column.";
static const char STACK_PRODUCT[] = "prod(geom) does not match the number of rows of T.";
static const char STACK_GEOM[] = "geom must be [nx ny nz] or an F x 3 face list.";
static const char FIT_USAGE[] = "Usage: ResSS = vornfit(Y, Beta, X [, n_threads])";
static const char FIT_SINGLE[] = "Y and Beta must be single.";
static const char FIT_DOUBLE[] = "X must be double.";
static const char FIT_BETA_ROWS[] = "Beta must have as many rows as Y.";
static const char FIT_X_ROWS[] = "X must have as many rows as Y has columns.";
static const char FIT_X_COLS[] = "X must have as many columns as Beta.";
static const char FIT_SPARSE[] = "X must be a full (not sparse) matrix.";

/* Appends one bad call: its name, the expected message, then `count`
 * arguments (mxArray pointers), which the call takes over. */
static void add(BadCall *calls, int *n, int capacity, const char *name, const char *expected,
                int count, ...)
{
    va_list ap;
    va_start(ap, count);
    BadCall *c = *n < capacity ? &calls[(*n)++] : NULL;
    if (c != NULL) {
        c->name = name;
        c->expected = expected;
        c->args.n = 0;
    }
    for (int i = 0; i < count; ++i) {
        mxArray *a = va_arg(ap, mxArray *);
        if (c != NULL)
            push(&c->args, a);
        else
            host_destroy(a);
    }
    va_end(ap);
}

static mxArray *num(double v) { return host_scalar(v); }
static mxArray *vol(void) { return case_volume(mxSINGLE_CLASS, 3, 3, 3, 5); }
static mxArray *six_values(void) { return case_matrix(mxSINGLE_CLASS, 6, 1, 3); }
static mxArray *stack_T(void) { return case_matrix(mxSINGLE_CLASS, 8, 3, 7); }
static mxArray *fit_Y(void) { return case_matrix(mxSINGLE_CLASS, 10, 4, 1); }
static mxArray *fit_Beta(void) { return case_matrix(mxSINGLE_CLASS, 10, 2, 2); }
static mxArray *fit_X(void) { return case_design(4, 2, 3); }
static mxArray *doubles(mwSize m, mwSize n, double a, double b, double c, double d)
{
    const double v[4] = {a, b, c, d};
    return host_matrix_from(mxDOUBLE_CLASS, m, n, v);
}

/* Fills calls[] with the bad calls of module; returns how many. */
static int bad_calls(const char *module, BadCall *calls, int cap)
{
    int n = 0;
    if (strcmp(module, "vornmap") == 0) {
        add(calls, &n, cap, "two_args", MAP_USAGE, 2, vol(), num(0.5));
        add(calls, &n, cap, "no_args", MAP_USAGE, 0);
        add(calls, &n, cap, "int32_map", MAP_FIRST, 3, host_matrix(mxINT32_CLASS, 4, 4), num(0.5),
            num(2));
        add(calls, &n, cap, "complex_map", MAP_FIRST, 3, complex_of(mxSINGLE_CLASS, 4, 4), num(0.5),
            num(2));
        add(calls, &n, cap, "sparse_map", MAP_FIRST, 3, sparse_of(mxDOUBLE_CLASS, 4, 4), num(0.5),
            num(2));
        add(calls, &n, cap, "char_map", MAP_FIRST, 3, host_char("abc"), num(0.5), num(2));
        add(calls, &n, cap, "E_empty", MAP_USAGE, 3, vol(), host_empty(), num(2));
        add(calls, &n, cap, "H_char", MAP_USAGE, 3, vol(), num(0.5), host_char("h"));
        add(calls, &n, cap, "calc_neg_cell", MAP_USAGE, 4, vol(), num(0.5), num(2),
            host_cell(1, 1));
        add(calls, &n, cap, "matrix_no_faces", MAP_VOLUME, 3, case_matrix(mxSINGLE_CLASS, 5, 4, 3),
            num(0.5), num(2));
        add(calls, &n, cap, "4d_no_faces", MAP_VOLUME, 3, array4(mxSINGLE_CLASS, 2, 2, 2, 2),
            num(0.5), num(2));
        add(calls, &n, cap, "1x1x1_volume", MAP_VOLUME, 3, case_volume(mxSINGLE_CLASS, 1, 1, 1, 3),
            num(0.5), num(2));
        add(calls, &n, cap, "faces_two_columns", FACES_COLUMNS, 5, six_values(), num(1), num(2),
            num(1), host_matrix(mxDOUBLE_CLASS, 5, 2));
        add(calls, &n, cap, "faces_int8", FACES_CLASS, 5, six_values(), num(1), num(2), num(1),
            one_face(mxINT8_CLASS, 1, 2, 3));
        add(calls, &n, cap, "faces_int64", FACES_CLASS, 5, six_values(), num(1), num(2), num(1),
            one_face(mxINT64_CLASS, 1, 2, 3));
        add(calls, &n, cap, "faces_complex", FACES_NUMERIC, 5, six_values(), num(1), num(2), num(1),
            complex_of(mxDOUBLE_CLASS, 2, 3));
        add(calls, &n, cap, "faces_char", FACES_NUMERIC, 5, six_values(), num(1), num(2), num(1),
            host_char("abc"));
        add(calls, &n, cap, "faces_past_last_vertex", FACES_VERTEX, 5, six_values(), num(1), num(2),
            num(1), one_face(mxINT32_CLASS, 1, 2, 7));
        add(calls, &n, cap, "faces_vertex_zero", FACES_VERTEX, 5, six_values(), num(1), num(2),
            num(1), one_face(mxDOUBLE_CLASS, 0, 2, 3));
        add(calls, &n, cap, "faces_vertex_nan", FACES_VERTEX, 5, six_values(), num(1), num(2),
            num(1), one_face(mxDOUBLE_CLASS, 1, NAN, 3));
        add(calls, &n, cap, "faces_uint32_high", FACES_VERTEX, 5, six_values(), num(1), num(2),
            num(1), one_face(mxUINT32_CLASS, 1, 2, 4294967295.0));
    } else if (strcmp(module, "vornstack") == 0) {
        add(calls, &n, cap, "four_args", STACK_USAGE, 4, stack_T(), num(0.5), num(2), num(1));
        add(calls, &n, cap, "int32_T", STACK_CLASS, 5, host_matrix(mxINT32_CLASS, 8, 3), num(0.5),
            num(2), num(1), case_row3(2, 2, 2));
        add(calls, &n, cap, "complex_T", STACK_CLASS, 5, complex_of(mxDOUBLE_CLASS, 8, 3), num(0.5),
            num(2), num(1), case_row3(2, 2, 2));
        add(calls, &n, cap, "3d_T", STACK_SHAPE, 5, case_volume(mxSINGLE_CLASS, 2, 3, 2, 1),
            num(0.5), num(2), num(1), case_row3(1, 1, 2));
        add(calls, &n, cap, "E_empty", STACK_USAGE, 5, stack_T(), host_empty(), num(2), num(1),
            case_row3(2, 2, 2));
        add(calls, &n, cap, "calc_neg_char", STACK_USAGE, 5, stack_T(), num(0.5), num(2),
            host_char("y"), case_row3(2, 2, 2));
        add(calls, &n, cap, "product_mismatch", STACK_PRODUCT, 5, stack_T(), num(0.5), num(2),
            num(1), case_row3(2, 2, 3));
        add(calls, &n, cap, "negative_size", STACK_PRODUCT, 5, stack_T(), num(0.5), num(2), num(1),
            case_row3(2, -2, 2));
        add(calls, &n, cap, "one_triangle_as_sizes", STACK_PRODUCT, 5,
            case_matrix(mxSINGLE_CLASS, 5, 2, 1), num(1), num(2), num(1), case_row3(1, 2, 3));
        add(calls, &n, cap, "geom_column", STACK_GEOM, 5, stack_T(), num(0.5), num(2), num(1),
            doubles(3, 1, 2, 2, 2, 0));
        add(calls, &n, cap, "geom_four", STACK_GEOM, 5, stack_T(), num(0.5), num(2), num(1),
            doubles(1, 4, 2, 2, 2, 1));
        add(calls, &n, cap, "faces_int8", FACES_CLASS, 5, stack_T(), num(1), num(2), num(1),
            one_face(mxINT8_CLASS, 1, 2, 3));
        add(calls, &n, cap, "faces_past_last_vertex", FACES_VERTEX, 5, stack_T(), num(1), num(2),
            num(1), one_face(mxUINT16_CLASS, 1, 2, 9));
        add(calls, &n, cap, "n_threads_char", STACK_USAGE, 6, stack_T(), num(0.5), num(2), num(1),
            case_row3(2, 2, 2), host_char("4"));
    } else if (strcmp(module, "vornfit") == 0) {
        add(calls, &n, cap, "two_args", FIT_USAGE, 2, fit_Y(), fit_Beta());
        add(calls, &n, cap, "double_Y", FIT_SINGLE, 3, case_matrix(mxDOUBLE_CLASS, 10, 4, 1),
            fit_Beta(), fit_X());
        add(calls, &n, cap, "double_Beta", FIT_SINGLE, 3, fit_Y(),
            case_matrix(mxDOUBLE_CLASS, 10, 2, 2), fit_X());
        add(calls, &n, cap, "single_X", FIT_DOUBLE, 3, fit_Y(), fit_Beta(),
            case_matrix(mxSINGLE_CLASS, 4, 2, 3));
        add(calls, &n, cap, "sparse_X", FIT_SPARSE, 3, fit_Y(), fit_Beta(),
            sparse_of(mxDOUBLE_CLASS, 4, 2));
        add(calls, &n, cap, "beta_rows", FIT_BETA_ROWS, 3, fit_Y(),
            case_matrix(mxSINGLE_CLASS, 9, 2, 2), fit_X());
        add(calls, &n, cap, "x_rows", FIT_X_ROWS, 3, fit_Y(), fit_Beta(), case_design(5, 2, 3));
        add(calls, &n, cap, "x_columns", FIT_X_COLS, 3, fit_Y(), fit_Beta(), case_design(4, 3, 3));
        add(calls, &n, cap, "n_threads_char", FIT_USAGE, 4, fit_Y(), fit_Beta(), fit_X(),
            host_char("2"));
    } else if (strcmp(module, "vornperm") == 0) {
        const double ones[4] = {1, 1, 1, 1};
        add(calls, &n, cap, "three_args", "Usage: res = vornperm(Y, X, C, geom [, opts])", 3,
            case_matrix(mxSINGLE_CLASS, 8, 4, 1), host_matrix_from(mxDOUBLE_CLASS, 4, 1, ones),
            num(1));
        add(calls, &n, cap, "int32_Y",
            "Y must be a real single or double V x N matrix, one map per column.", 4,
            host_matrix(mxINT32_CLASS, 8, 4), host_matrix_from(mxDOUBLE_CLASS, 4, 1, ones), num(1),
            case_row3(2, 2, 2));
        add(calls, &n, cap, "no_degrees_of_freedom",
            "The design leaves no degrees of freedom: Y must have more columns than the rank of X.",
            4, case_matrix(mxSINGLE_CLASS, 8, 1, 1), host_matrix_from(mxDOUBLE_CLASS, 1, 1, ones),
            num(1), case_row3(2, 2, 2));
        add(calls, &n, cap, "product_mismatch",
            "prod(geom) does not match the number of rows of Y.", 4,
            case_matrix(mxSINGLE_CLASS, 8, 4, 1), host_matrix_from(mxDOUBLE_CLASS, 4, 1, ones),
            num(1), case_row3(2, 2, 3));
    }
    return n;
}

int check_bad_calls(const HostModule *m, const char *module, FILE *out)
{
    enum { CAPACITY = 64 };
    static BadCall calls[CAPACITY];
    const int n = bad_calls(module, calls, CAPACITY);
    int failures = 0;
    for (int i = 0; i < n; ++i) {
        BadCall *c = &calls[i];
        const long live_before = standin_live_arrays();
        char line[768];
        const int returned = run_call(m, &c->args, line, sizeof line, NULL);
        const long live_after = standin_live_arrays();
        fprintf(out, "case %s/bad_%s %s\n", module, c->name, line);
        const int message_ok = !returned && strcmp(line + 6, c->expected) == 0;
        if (message_ok && live_after == live_before) {
            fprintf(out, "ok %s bad call %s\n", module, c->name);
        } else {
            ++failures;
            fprintf(out, "FAIL %s bad call %s: got \"%s\", expected \"error %s\"%s\n", module,
                    c->name, line, c->expected,
                    live_after != live_before ? " (an array was left behind)" : "");
        }
        args_free(&c->args);
    }
    return failures;
}
