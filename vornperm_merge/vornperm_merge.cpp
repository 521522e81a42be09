/*
 * vornperm_merge: the result of a whole study from chunks computed apart
 * (opts.perms), exactly what one call gives. The chunks are read back from
 * their structs, checked and merged by the study core, the same code the
 * Python package uses.
 *
 * As in vornperm, the chunks are read and checked once, released, the
 * output is created, and then they are read again and merged, so that a
 * host that cannot create the output ends the call with nothing held.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../vornperm/result.h"
#include "mex_api.h"
#include "mex_args.h"
#include "study.h"

enum { IN_PARTS };
enum { OUT_RES };

/* Below 2^53, where every whole number is a double. */
static const double PERMS_EXACT = 1e15;
/* A seed up to 2^53 is a double in a result, beyond it a uint64. */
static const double SEED_EXACT = 9007199254740992.0;

static const char MSG_USAGE[] = "Usage: res = vornperm_merge(parts)";
static const char MSG_PARTS[] = "parts must be a cell array of vornperm results.";

static const mxArray *field(const mxArray *s, const char *name, mxClassID cls, size_t m, size_t n)
{
    const mxArray *f = mxGetField_730(s, 0, name);
    if (f == NULL || mxGetClassID(f) != cls || mxIsComplex(f) || mxIsSparse(f) ||
        mxGetNumberOfDimensions_730(f) != 2 || mxGetM(f) != m || mxGetN(f) != n)
        return NULL;
    return f;
}

static mxClassID mx_class(int32_t cls)
{
    return cls == STUDY_CLASS_SINGLE    ? mxSINGLE_CLASS
           : cls == STUDY_CLASS_LOGICAL ? mxLOGICAL_CLASS
                                        : mxDOUBLE_CLASS;
}

/* The whole numbers a numeric setting field may hold in a result. */
static void setting_range(int32_t i, double *lo, double *hi)
{
    *lo = -PERMS_EXACT, *hi = PERMS_EXACT; /* E and H: any real number */
    if (i == STUDY_FIELD_N_PERM) *lo = 1, *hi = STUDY_MAX_PERM;
    if (i == STUDY_FIELD_TAIL) *lo = -1, *hi = 1;
    if (i == STUDY_FIELD_N_VG) *lo = 1, *hi = INT32_MAX;
    if (i == STUDY_FIELD_CONNECTIVITY) *lo = 0, *hi = 26;
    if (i == STUDY_FIELD_SEED) *lo = 0, *hi = SEED_EXACT;
}

/* Reads setting field i of a part into s (and digest); 0 when it is
 * missing or not what a vornperm result holds there. */
static int read_setting(const mxArray *part, int32_t i, StudySettings *s, uint64_t digest[2])
{
    const mxArray *f = mxGetField_730(part, 0, STUDY_FIELDS[i].name);
    if (f == NULL) return 0;
    if (STUDY_FIELDS[i].shape == STUDY_SHAPE_TEXT) {
        char text[40];
        if (!mxIsChar(f) || mxGetString_730(f, text, sizeof text) != 0) return 0;
        if (i == STUDY_FIELD_DIGEST)
            return mxGetNumberOfElements(f) == 32 && study_digest_parse(text, digest);
        return study_setting_text_put(i, s, text);
    }
    if (i == STUDY_FIELD_PERMS) {
        /* any whole number a double holds exactly; the range is checked
         * by the merge, which names it */
        if (field(part, "perms", mxDOUBLE_CLASS, 1, 2) == NULL) return 0;
        const double *pr = mxGetPr(f);
        if (!is_whole(pr[0], -PERMS_EXACT, PERMS_EXACT) ||
            !is_whole(pr[1], -PERMS_EXACT, PERMS_EXACT))
            return 0;
        s->first = (int64_t)pr[0];
        s->last = (int64_t)pr[1];
        return 1;
    }
    if (i == STUDY_FIELD_SEED && field(part, "seed", mxUINT64_CLASS, 1, 1) != NULL) {
        s->seed = ((const uint64_t *)mxGetData(f))[0]; /* beyond 2^53 */
        return 1;
    }
    if (field(part, STUDY_FIELDS[i].name, mx_class(STUDY_FIELDS[i].cls), 1, 1) == NULL) return 0;
    double lo, hi;
    setting_range(i, &lo, &hi);
    const double x = mxGetScalar(f);
    if (STUDY_FIELDS[i].cls != STUDY_CLASS_LOGICAL && i != STUDY_FIELD_E && i != STUDY_FIELD_H &&
        !is_whole(x, lo, hi))
        return 0;
    study_setting_put(i, s, x);
    return 1;
}

/* Reads part i into c by the table of result fields, its settings into s;
 * NULL or the message (in buf). */
static const char *read_chunk(const mxArray *part, int32_t i, StudyChunk *c, StudySettings *s,
                              char *buf)
{
    snprintf(buf, STUDY_MESSAGE_BYTES,
             "parts{%d} is not a vornperm result: a field is missing or has the wrong class or "
             "size.",
             i + 1);
    if (part == NULL || !mxIsStruct(part) || mxGetNumberOfElements(part) != 1) return buf;
    /* The sizes: the contrasts' of t, the F-tests' count that of f's columns. */
    const mxArray *t = mxGetField_730(part, 0, "t");
    const mxArray *f = mxGetField_730(part, 0, "f");
    if (t == NULL || !mxIsSingle(t) || mxGetNumberOfDimensions_730(t) != 2 || f == NULL ||
        !mxIsSingle(f) || mxGetNumberOfDimensions_730(f) != 2 || mxGetM(f) != mxGetM(t) ||
        mxGetM(t) > (size_t)INT32_MAX || mxGetN(t) > (size_t)INT32_MAX ||
        mxGetN(f) > (size_t)INT32_MAX)
        return buf;
    memset(s, 0, sizeof *s);
    s->V = (int32_t)mxGetM(t);
    s->K = (int32_t)mxGetN(t);
    s->J = (int32_t)mxGetN(f);
    /* N only where the rearrangements are kept, as their rows */
    const mxArray *kept = mxGetField_730(part, 0, "rearrangements");
    if (kept == NULL || mxGetM(kept) > (size_t)INT32_MAX) return buf;
    s->N = (int32_t)mxGetM(kept);
    uint64_t digest[2];
    for (int32_t k = 0; k < STUDY_FIELD_COUNT; ++k)
        if (!study_field_is_array(k) && STUDY_FIELDS[k].cls != STUDY_CLASS_TABLE &&
            !read_setting(part, k, s, digest))
            return buf;
    s->rows = (s->first >= 1 && s->last >= s->first) ? s->last - s->first + 1 : 0;
    StudyResult arrays;
    memset(&arrays, 0, sizeof arrays);
    for (int32_t k = 0; k < STUDY_FIELD_COUNT; ++k) {
        if (!STUDY_FIELDS[k].chunk || !study_field_is_array(k)) continue;
        const int32_t shape = STUDY_FIELDS[k].shape;
        /* A range outside 1..n_perm is reported by the merge check, by name. */
        if (s->rows == 0 && (shape == STUDY_SHAPE_ROWS_K || shape == STUDY_SHAPE_ROWS_J ||
                             shape == STUDY_SHAPE_N_SAVED))
            continue;
        size_t m, n;
        study_field_size(k, s, &m, &n);
        const mxArray *a = field(part, STUDY_FIELDS[k].name, mx_class(STUDY_FIELDS[k].cls), m, n);
        if (a == NULL) return buf;
        if (m * n > 0) study_result_bind(&arrays, k, mxGetData(a));
    }
    study_chunk_read(c, s, digest, &arrays);
    return NULL;
}

/* Reads and checks every part; on success *chunks and *order are held and
 * *first the settings of part 1. */
static void read_parts(const mxArray *parts, int32_t n, StudyChunk **chunks, int32_t **order,
                       StudySettings *first, char *msg)
{
    *chunks = (StudyChunk *)calloc((size_t)n, sizeof(StudyChunk));
    *order = NULL;
    if (*chunks == NULL) mexErrMsgTxt(MSG_NO_MEMORY);
    for (int32_t i = 0; i < n; ++i) {
        StudySettings s;
        const char *m = read_chunk(mxGetCell_730(parts, (size_t)i), i, &(*chunks)[i], &s, msg);
        if (m != NULL) {
            free(*chunks);
            mexErrMsgTxt(m);
        }
        if (i == 0) *first = s;
    }
    if (study_merge_check(*chunks, n, order, msg) != STUDY_OK) {
        free(*chunks);
        mexErrMsgTxt(msg);
    }
}

VORN_DEFINE_API_VERSION

VORN_EXPORT void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    char msg[STUDY_MESSAGE_BYTES];
    if (nrhs < 1) mexErrMsgTxt(MSG_USAGE);
    const mxArray *parts = prhs[IN_PARTS];
    if (!mxIsCell(parts) || mxGetNumberOfElements(parts) < 1) mexErrMsgTxt(MSG_PARTS);
    if (mxGetNumberOfElements(parts) > (size_t)INT32_MAX) mexErrMsgTxt(MSG_PARTS);
    const int32_t n = (int32_t)mxGetNumberOfElements(parts);

    StudyChunk *chunks;
    int32_t *order;
    StudySettings s;
    read_parts(parts, n, &chunks, &order, &s, msg);
    /* The merged study's settings: the first chunk's, which every other
     * chunk shares (same digest), over the whole 1..n_perm. */
    s.first = 1;
    s.last = s.rows = s.n_perm;
    const uint64_t digest[2] = {chunks[0].digest[0], chunks[0].digest[1]};
    free(chunks);
    free(order);
    StudyResult res;
    result_create(&s, digest, &res, &plhs[OUT_RES]);

    read_parts(parts, n, &chunks, &order, &s, msg);
    const int32_t status = study_merge(chunks, n, order, &res, msg);
    free(chunks);
    free(order);
    if (status != STUDY_OK) mexErrMsgTxt(msg);
    result_set_clusters(plhs[OUT_RES], &s, &res);
}
