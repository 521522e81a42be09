/*
 * vornperm: a whole permutation study in one call. The gateway checks the
 * arguments, reads the options, and hands plain records to the study core
 * (study/), which does the algebra, the rearrangements and the TFCE passes
 * on a pool of threads.
 *
 * Order of the work, so that a host that cannot create an output ends the
 * call with nothing of ours held: the core plans the call once to check it
 * and learn the sizes, and releases everything; the outputs are created;
 * then the core plans again (now only memory can fail) and runs.
 */
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine.h"
#include "mex_api.h"
#include "mex_args.h"
#include "mex_tfce.h"
#include "options.h"
#include "result.h"
#include "study.h"

enum { IN_Y, IN_X, IN_C, IN_GEOM, IN_OPTS };
enum { OUT_RES };

static const char MSG_USAGE[] = "Usage: res = vornperm(Y, X, C, geom [, opts])";
static const char MSG_Y[] = "Y must be a real single or double V x N matrix, one map per column.";
static const char MSG_X[] = "X must be a real double N x P matrix, one row per column of Y.";
static const char MSG_C[] = "C must be a real double K x P matrix, one contrast per row, with as "
                            "many columns as X.";
static const char MSG_TOO_LARGE[] = "Y, X and C must have at most 2147483647 rows and columns.";
static const char MSG_GEOM[] = "geom must be grid sizes [nx ny nz], an F x 3 face list or a V x V "
                               "sparse adjacency matrix.";
static const char MSG_PRODUCT[] = "prod(geom) does not match the number of rows of Y.";
static const char MSG_GRAPH_SIZE[] =
    "The adjacency matrix must be V x V, V being the number of rows of Y.";
static const char MSG_OPTS[] = "opts must be a struct with one element.";
/* The refusals of sizes that disagree name both sizes, so that the caller
 * sees which argument to turn or fix: each the rule, then the sizes. */
static const char MSG_X_ROWS[] = "X must be a real double N x P matrix, one row per column of Y: "
                                 "Y has %lld %s, X has %lld %s.";
static const char MSG_X_ROWS_TRANSPOSED[] =
    "X must be a real double N x P matrix, one row per column of Y: Y has %lld %s, X has %lld %s, "
    "as many as Y has rows (Y must be V x N, one map per column: transpose it).";
static const char MSG_C_COLUMNS[] = "C must be a real double K x P matrix, one contrast per row, "
                                    "with as many columns as X: X has %lld %s, C has %lld %s.";
static const char MSG_GRAPH_SIZES[] = "The adjacency matrix must be V x V, V being the number of "
                                      "rows of Y: it is %lld x %lld, Y has %lld %s.";
static const char MSG_MASK_SIZE[] = "opts.mask must be a V x 1 logical vector, V being the number "
                                    "of rows of Y: it is %lld x %lld, Y has %lld %s.";
static const char MSG_BLOCKS_ROWS[] = "opts.blocks must be an N x L matrix of whole numbers, one "
                                      "row per column of Y: it has %lld %s, Y has %lld %s.";
static const char MSG_VG_COUNT[] = "opts.vg must be 'auto' or N group labels (whole numbers), one "
                                   "per column of Y: it is %lld x %lld, Y has %lld %s.";
static const char MSG_FTESTS_COLUMNS[] =
    "opts.ftests must be a J x K matrix of zeros and ones, one F-test per row, one column per "
    "contrast: it has %lld %s, C has %lld %s.";
static const char MSG_FACES_ZERO[] = "faces name vertex 0, but vertex numbers are 1-based in "
                                     "MATLAB and Octave (1 to %lld, the rows of Y): add 1 to a "
                                     "0-based face list.";
static const char MSG_FACES_BEYOND[] = "faces name vertex %.0f, but Y has %lld %s, one per vertex.";

/* "row" or "rows" (of n), for the sizes above. */
static const char *rows_of(long long n) { return n == 1 ? "row" : "rows"; }
static const char *columns_of(long long n) { return n == 1 ? "column" : "columns"; }

/* A sized refusal: format filled by the arguments, in buf (of
 * STUDY_MESSAGE_BYTES). */
static const char *sized(char *buf, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(buf, STUDY_MESSAGE_BYTES, format, args);
    va_end(args);
    return buf;
}

/* The options the core takes in a form of its own (int32 blocks and group
 * numbers, double F-tests) are kept as the arrays given and converted for
 * each plan, like the face list, so that nothing of ours is held while the
 * host creates the outputs. */
struct Gate {
    StudyInput in;
    StudyOptions opts;
    const mxArray *faces;
    const mxArray *blocks;
    const mxArray *vg;
    const mxArray *ftests;
};

/* What a plan's conversions hold; released once the plan (or the run) is done. */
struct Converted {
    int32_t *faces;
    int32_t *blocks;
    int32_t *vg;
    double *ftests;
};

static void progress_line(void *context, int64_t done, int64_t total, double elapsed)
{
    (void)context;
    char line[STUDY_MESSAGE_BYTES];
    study_progress_line(line, done, total, elapsed);
    mexPrintf("%s", line);
}

/* Element i of a real full array of any numeric class or logical, as a
 * double (NaN for another class). */
static double element_double(const mxArray *a, size_t i)
{
    const void *d = mxGetData(a);
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return ((const double *)d)[i];
    case mxSINGLE_CLASS: return (double)((const float *)d)[i];
    case mxINT8_CLASS: return (double)((const int8_t *)d)[i];
    case mxUINT8_CLASS: return (double)((const uint8_t *)d)[i];
    case mxINT16_CLASS: return (double)((const int16_t *)d)[i];
    case mxUINT16_CLASS: return (double)((const uint16_t *)d)[i];
    case mxINT32_CLASS: return (double)((const int32_t *)d)[i];
    case mxUINT32_CLASS: return (double)((const uint32_t *)d)[i];
    case mxINT64_CLASS: return (double)((const int64_t *)d)[i];
    case mxUINT64_CLASS: return (double)((const uint64_t *)d)[i];
    case mxLOGICAL_CLASS: return ((const mxLogical *)d)[i] ? 1.0 : 0.0;
    default: return NAN;
    }
}

/* Every element of a real full array is a whole number within int32. */
static int whole_int32_elements(const mxArray *a)
{
    const size_t n = mxGetNumberOfElements(a);
    for (size_t i = 0; i < n; ++i)
        if (!is_whole(element_double(a, i), -2147483648.0, 2147483647.0)) return 0;
    return 1;
}

/* Element i of an array that whole_int32_elements accepted. */
static int32_t element_int32(const mxArray *a, size_t i) { return (int32_t)element_double(a, i); }

static int is_matrix(const mxArray *a)
{
    return is_real_full_number(a) && mxGetNumberOfDimensions_730(a) == 2;
}

/* An integer class's first element exactly, when it lies in 0..2^64-1. */
static int first_unsigned(const mxArray *a, uint64_t *out)
{
    const void *d = mxGetData(a);
    switch (mxGetClassID(a)) {
    case mxUINT64_CLASS: *out = ((const uint64_t *)d)[0]; return 1;
    case mxINT64_CLASS:
        *out = (uint64_t)((const int64_t *)d)[0];
        return ((const int64_t *)d)[0] >= 0;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS: {
        const double x = element_double(a, 0);
        *out = (uint64_t)(x >= 0.0 ? x : 0.0);
        return x >= 0.0;
    }
    default: return 0;
    }
}

/* An option's value in the core's terms: text, real numbers (their first
 * two), or something else. text has room for a short word. */
static void read_value(const mxArray *v, StudyValue *out, char *text, size_t text_bytes)
{
    memset(out, 0, sizeof *out);
    out->kind = STUDY_VALUE_OTHER;
    if (mxIsChar(v)) {
        if (mxGetString_730(v, text, text_bytes) == 0) {
            out->kind = STUDY_VALUE_TEXT;
            out->text = text;
        }
        return;
    }
    if (!is_real_full_number(v)) return;
    out->kind = STUDY_VALUE_NUMBERS;
    const size_t n = mxGetNumberOfElements(v);
    out->count = n > (size_t)INT32_MAX ? INT32_MAX : (int32_t)n;
    for (size_t i = 0; i < n && i < STUDY_VALUE_NUMBERS_KEPT; ++i)
        out->number[i] = element_double(v, i);
    out->logical = mxIsLogical(v);
    out->has_unsigned = first_unsigned(v, &out->unsigned_value);
}

/* Checks the blocks, group labels and F-tests (their class and shape; what
 * they say is the core's to check) and keeps them for the plans. NULL or
 * the message (in buf when it names sizes). */
static const char *read_array_option(int32_t id, const mxArray *v, Gate *g, char *buf)
{
    const char *message = STUDY_OPTIONS[id].message;
    const size_t N = (size_t)g->in.N;
    const long long rows = (long long)mxGetM(v), cols = (long long)mxGetN(v);
    if (id == STUDY_OPTION_MASK) {
        if (!mxIsLogical(v) || mxIsSparse(v) || mxGetNumberOfDimensions_730(v) != 2) return message;
        if (mxGetN(v) != 1 || mxGetM(v) != (size_t)g->in.V)
            return sized(buf, MSG_MASK_SIZE, rows, cols, (long long)g->in.V, rows_of(g->in.V));
        g->in.mask = (const uint8_t *)mxGetLogicals(v);
    } else if (id == STUDY_OPTION_BLOCKS) {
        /* One row of N labels is taken as the one column it stands for. */
        const int row = N > 1 && mxGetM(v) == 1 && mxGetN(v) == N;
        if (!is_matrix(v) || mxGetN(v) > (size_t)INT32_MAX || !whole_int32_elements(v))
            return message;
        if (mxGetM(v) != N && !row)
            return sized(buf, MSG_BLOCKS_ROWS, rows, rows_of(rows), (long long)N,
                         columns_of((long long)N));
        g->blocks = v;
        g->in.L = row ? 1 : (int32_t)mxGetN(v);
    } else if (id == STUDY_OPTION_VG) {
        if (!is_matrix(v) || !whole_int32_elements(v)) return message;
        if (mxGetNumberOfElements(v) != N || (mxGetM(v) != 1 && mxGetN(v) != 1))
            return sized(buf, MSG_VG_COUNT, rows, cols, (long long)N, columns_of((long long)N));
        g->vg = v;
    } else {
        if (!is_matrix(v) || mxGetM(v) > (size_t)INT32_MAX || !(mxIsDouble(v) || mxIsLogical(v)))
            return message;
        if (mxGetN(v) != (size_t)g->in.K)
            return sized(buf, MSG_FTESTS_COLUMNS, cols, columns_of(cols), (long long)g->in.K,
                         rows_of(g->in.K));
        const size_t n = mxGetNumberOfElements(v);
        for (size_t i = 0; i < n; ++i) {
            const double x = mxIsDouble(v) ? mxGetPr(v)[i] : 0.0;
            if (x != 0.0 && x != 1.0) return message;
        }
        g->ftests = v;
        g->in.J = (int32_t)mxGetM(v);
    }
    return NULL;
}

/* Reads one option into g: the arrays here, every other value by the
 * core's table. NULL or the message. */
static const char *read_option(int32_t id, const mxArray *v, Gate *g, char *buf)
{
    const int array = id == STUDY_OPTION_MASK || id == STUDY_OPTION_BLOCKS ||
                      id == STUDY_OPTION_FTESTS || (id == STUDY_OPTION_VG && !mxIsChar(v));
    if (array) return read_array_option(id, v, g, buf);
    char text[16];
    StudyValue value;
    read_value(v, &value, text, sizeof text);
    const char *m = study_option_take(id, &value, &g->opts);
    if (m == NULL && id == STUDY_OPTION_PROGRESS)
        g->opts.progress = value.number[0] != 0.0 ? progress_line : NULL;
    return m;
}

/* Reads opts into g->opts and g->in; returns NULL or the message. */
static const char *read_options(const mxArray *o, Gate *g, char *buf)
{
    if (!mxIsStruct(o) || mxGetNumberOfElements(o) != 1) return MSG_OPTS;
    const int nf = mxGetNumberOfFields(o);
    for (int i = 0; i < nf; ++i) {
        const char *name = mxGetFieldNameByNumber(o, i);
        const mxArray *v = mxGetField_730(o, 0, name);
        if (v == NULL || mxIsEmpty(v)) continue;
        const int32_t id = study_option_find(name);
        if (id < 0) {
            snprintf(buf, STUDY_MESSAGE_BYTES,
                     "opts.%.64s is not an option of vornperm (see help vornperm).", name);
            return buf;
        }
        const char *m = read_option(id, v, g, buf);
        if (m != NULL) return m;
    }
    return NULL;
}

/* Reads a 1 x 3 double vector into grid sizes (the core compares their
 * product with Y's rows); NULL or the message. */
static const char *read_grid(const mxArray *geom, StudyInput *in)
{
    if (!mxIsDouble(geom) || mxIsComplex(geom) || mxIsSparse(geom)) return MSG_GEOM;
    const double *v = mxGetPr(geom);
    int32_t size[3];
    for (int d = 0; d < 3; ++d) {
        if (!(v[d] >= 0.0 && v[d] < 2147483648.0) || v[d] != floor(v[d])) return MSG_PRODUCT;
        size[d] = (int32_t)v[d];
    }
    in->geom_kind = STUDY_GRID;
    in->nx = size[0];
    in->ny = size[1];
    in->nz = size[2];
    return NULL;
}

static void release(Gate *g, Converted *c)
{
    free(c->faces);
    free(c->blocks);
    free(c->vg);
    free(c->ftests);
    memset(c, 0, sizeof *c);
    g->in.faces = NULL;
    g->in.blocks = NULL;
    g->in.vg = NULL;
    g->in.ftests = NULL;
}

static int32_t *int32_copy(const mxArray *a, size_t n)
{
    int32_t *out = (int32_t *)malloc(n * sizeof(int32_t) + 1);
    if (out != NULL)
        for (size_t i = 0; i < n; ++i) out[i] = element_int32(a, i);
    return out;
}

/* Converts the face list, blocks, groups and F-tests into c for one plan;
 * NULL or the message (nothing is held then). */
static const char *convert(Gate *g, Converted *c)
{
    memset(c, 0, sizeof *c);
    if (g->faces != NULL) {
        const char *m = import_faces(g->faces, &c->faces, &g->in.F);
        if (m != NULL) return m;
        g->in.faces = c->faces;
    }
    const size_t N = (size_t)g->in.N;
    if (g->blocks != NULL) {
        c->blocks = int32_copy(g->blocks, N * (size_t)g->in.L);
        if (c->blocks == NULL) goto no_memory;
        g->in.blocks = c->blocks;
    }
    if (g->vg != NULL) {
        /* Labels: only which rows share one matters to the core. */
        c->vg = int32_copy(g->vg, N);
        if (c->vg == NULL) goto no_memory;
        g->in.vg = c->vg;
    }
    if (g->ftests != NULL) {
        const size_t n = mxGetNumberOfElements(g->ftests);
        c->ftests = (double *)malloc(n * sizeof(double) + 1);
        if (c->ftests == NULL) goto no_memory;
        for (size_t i = 0; i < n; ++i)
            c->ftests[i] = mxIsDouble(g->ftests) ? mxGetPr(g->ftests)[i]
                                                 : (mxGetLogicals(g->ftests)[i] ? 1.0 : 0.0);
        g->in.ftests = c->ftests;
    }
    return NULL;
no_memory:
    release(g, c);
    return MSG_NO_MEMORY;
}

/* Plans the call; on a refusal everything is released and the call ends.
 * The conversions stay in c for the run (the plan keeps its own adjacency,
 * but the run still reads the blocks, groups and F-tests). */
static void plan_or_fail(Gate *g, StudyPlan *plan, Converted *c, char *msg)
{
    const char *m = convert(g, c);
    if (m != NULL) mexErrMsgTxt(m);
    const int32_t status = study_plan(&g->in, &g->opts, plan, msg);
    if (status != STUDY_OK) {
        study_plan_free(plan);
        release(g, c);
        mexErrMsgTxt(msg);
    }
}

/* Reads Y, X and C into g->in; raises on a refusal (nothing is held). */
static void read_data(const mxArray *Y, const mxArray *X, const mxArray *C, Gate *g, char *buf)
{
    if (!is_real_full_float(Y) || mxGetNumberOfDimensions_730(Y) != 2) mexErrMsgTxt(MSG_Y);
    if (!mxIsDouble(X) || mxIsComplex(X) || mxIsSparse(X) || mxGetNumberOfDimensions_730(X) != 2)
        mexErrMsgTxt(MSG_X);
    if (mxGetM(X) != mxGetN(Y)) {
        const long long n = (long long)mxGetN(Y), m = (long long)mxGetM(X);
        mexErrMsgTxt(sized(buf, mxGetM(X) == mxGetM(Y) ? MSG_X_ROWS_TRANSPOSED : MSG_X_ROWS, n,
                           columns_of(n), m, rows_of(m)));
    }
    if (!mxIsDouble(C) || mxIsComplex(C) || mxIsSparse(C) || mxGetNumberOfDimensions_730(C) != 2)
        mexErrMsgTxt(MSG_C);
    if (mxGetN(C) != mxGetN(X)) {
        const long long p = (long long)mxGetN(X), q = (long long)mxGetN(C);
        mexErrMsgTxt(sized(buf, MSG_C_COLUMNS, p, columns_of(p), q, columns_of(q)));
    }
    if (mxGetM(Y) > (size_t)INT32_MAX || mxGetN(Y) > (size_t)INT32_MAX ||
        mxGetN(X) > (size_t)INT32_MAX || mxGetM(C) > (size_t)INT32_MAX)
        mexErrMsgTxt(MSG_TOO_LARGE);
    StudyInput *in = &g->in;
    in->V = (int32_t)mxGetM(Y);
    in->N = (int32_t)mxGetN(Y);
    in->M = in->V; /* the whole Y: a row per element */
    if (mxIsDouble(Y))
        in->y_double = mxGetPr(Y);
    else
        in->y_single = (const float *)mxGetData(Y);
    in->X = mxGetPr(X);
    in->P = (int32_t)mxGetN(X);
    in->C = mxGetPr(C);
    in->K = (int32_t)mxGetM(C);
}

/* A face list whose numbers are whole but name no row of Y: 0 (a list
 * made for a 0-based host, Python's or C's), or beyond V. NULL when it is
 * none of those (the other faults are the face reader's to word). */
static const char *face_numbers(const mxArray *faces, int32_t V, char *buf)
{
    if (!is_real_full_number(faces)) return NULL;
    const size_t n = mxGetNumberOfElements(faces);
    double top = 0.0;
    int zero = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = element_double(faces, i);
        if (!(v == floor(v) && v >= 0.0 && v < 9007199254740992.0)) return NULL;
        zero |= v == 0.0;
        if (v > top) top = v;
    }
    if (zero && top < (double)V) return sized(buf, MSG_FACES_ZERO, (long long)V);
    if (!zero && top > (double)V) {
        return sized(buf, MSG_FACES_BEYOND, top, (long long)V, rows_of(V));
    }
    return NULL;
}

/* Reads geom (grid sizes, a face list kept for the plans, or a sparse
 * adjacency) into g; raises on a refusal. */
static void read_geometry(const mxArray *geom, Gate *g, char *buf)
{
    StudyInput *in = &g->in;
    if (mxIsSparse(geom)) {
        if (mxGetNumberOfDimensions_730(geom) != 2) mexErrMsgTxt(MSG_GRAPH_SIZE);
        if (mxGetM(geom) != (size_t)in->V || mxGetN(geom) != (size_t)in->V)
            mexErrMsgTxt(sized(buf, MSG_GRAPH_SIZES, (long long)mxGetM(geom),
                               (long long)mxGetN(geom), (long long)in->V, rows_of(in->V)));
        static_assert(sizeof(mwIndex) == sizeof(int64_t), "mwIndex must be 64-bit");
        in->geom_kind = STUDY_GRAPH;
        in->graph_offsets = (const int64_t *)mxGetJc_730(geom);
        in->graph_list = (const int64_t *)mxGetIr_730(geom);
    } else if (mxGetNumberOfElements(geom) == 3 && mxGetM(geom) == 1) {
        const char *m = read_grid(geom, in);
        if (m != NULL) mexErrMsgTxt(m);
    } else if (mxGetN(geom) == 3 && mxGetNumberOfDimensions_730(geom) == 2) {
        in->geom_kind = STUDY_FACES;
        g->faces = geom;
        const char *m = face_numbers(geom, in->V, buf);
        if (m != NULL) mexErrMsgTxt(m);
    } else {
        mexErrMsgTxt(MSG_GEOM);
    }
}

/* Plans once to check the call and learn the sizes, releases everything,
 * then creates the result struct in *slot and points res at its arrays. */
static void create_result(Gate *g, StudyResult *res, mxArray **slot, char *msg)
{
    StudyPlan plan;
    Converted conv;
    plan_or_fail(g, &plan, &conv, msg);
    const StudySettings settings = plan.set;
    study_plan_free(&plan);
    release(g, &conv);
    const uint64_t no_digest[2] = {0, 0}; /* made by the run, written in by run_study */
    result_create(&settings, no_digest, res, slot);
}

/* Plans again (only memory can fail now), runs the study into res, and
 * writes its digest into the result; raises on a failure. */
static void run_study(Gate *g, StudyResult *res, mxArray *result, char *msg)
{
    StudyPlan plan;
    Converted conv;
    plan_or_fail(g, &plan, &conv, msg);
    uint64_t digest[2];
    res->digest = digest;
    const int32_t status = study_run(&plan, res, msg);
    const StudySettings settings = plan.set;
    study_plan_free(&plan);
    release(g, &conv);
    if (status != STUDY_OK) mexErrMsgTxt(msg);
    result_set_digest(result, digest);
    result_set_clusters(result, &settings, res);
}

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    Gate g;
    memset(&g, 0, sizeof g);
    char msg[STUDY_MESSAGE_BYTES];
    if (nrhs < 4) mexErrMsgTxt(MSG_USAGE);
    read_data(prhs[IN_Y], prhs[IN_X], prhs[IN_C], &g, msg);
    read_geometry(prhs[IN_GEOM], &g, msg);
    study_options_default(&g.opts);
    g.opts.progress = progress_line;
    if (nrhs > IN_OPTS && !is_absent(prhs[IN_OPTS])) {
        const char *m = read_options(prhs[IN_OPTS], &g, msg);
        if (m != NULL) mexErrMsgTxt(m);
    }
    StudyResult res;
    create_result(&g, &res, &plhs[OUT_RES], msg);
    run_study(&g, &res, plhs[OUT_RES], msg);
}
