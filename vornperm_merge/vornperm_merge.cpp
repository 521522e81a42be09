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

static int whole(const mxArray *f, double lo, double hi, int64_t *out)
{
    const double x = mxGetScalar(f);
    if (!is_whole(x, lo, hi)) return 0;
    *out = (int64_t)x;
    return 1;
}

/* Reads part i into c; NULL or the message (in buf). */
static const char *read_chunk(const mxArray *part, int32_t i, StudyChunk *c, char *buf)
{
    snprintf(buf, STUDY_MESSAGE_BYTES,
             "parts{%d} is not a vornperm result: a field is missing or has the wrong class or "
             "size.",
             i + 1);
    if (part == NULL || !mxIsStruct(part) || mxGetNumberOfElements(part) != 1) return buf;
    const mxArray *t = mxGetField_730(part, 0, "t");
    if (t == NULL || !mxIsSingle(t) || mxGetNumberOfDimensions_730(t) != 2) return buf;
    const size_t V = mxGetM(t), K = mxGetN(t);
    if (V > (size_t)INT32_MAX || K > (size_t)INT32_MAX) return buf;
    /* The F-tests' count is that of the columns of f. */
    const mxArray *f = mxGetField_730(part, 0, "f");
    if (f == NULL || !mxIsSingle(f) || mxGetNumberOfDimensions_730(f) != 2 || mxGetM(f) != V ||
        mxGetN(f) > (size_t)INT32_MAX)
        return buf;
    const size_t J = mxGetN(f);
    const mxArray *n_perm = field(part, "n_perm", mxDOUBLE_CLASS, 1, 1);
    const mxArray *perms = field(part, "perms", mxDOUBLE_CLASS, 1, 2);
    const mxArray *exh = field(part, "exhaustive", mxLOGICAL_CLASS, 1, 1);
    const mxArray *tail = field(part, "tail", mxDOUBLE_CLASS, 1, 1);
    const mxArray *dg = mxGetField_730(part, 0, "digest");
    if (n_perm == NULL || perms == NULL || exh == NULL || tail == NULL || dg == NULL ||
        !mxIsChar(dg) || mxGetNumberOfElements(dg) != 32)
        return buf;
    int64_t np, first, last, tl;
    if (!whole(n_perm, 1, STUDY_MAX_PERM, &np) || !whole(tail, -1, 1, &tl)) return buf;
    const double *pr = mxGetPr(perms);
    /* any whole number a double holds exactly; the range is checked by
     * the merge, which names it */
    if (!is_whole(pr[0], -PERMS_EXACT, PERMS_EXACT) || !is_whole(pr[1], -PERMS_EXACT, PERMS_EXACT))
        return buf;
    first = (int64_t)pr[0];
    last = (int64_t)pr[1];
    char hex[40];
    if (mxGetString_730(dg, hex, sizeof hex) != 0 || !study_digest_parse(hex, c->digest))
        return buf;
    const size_t rows = (first >= 1 && last >= first) ? (size_t)(last - first + 1) : 0;
    const mxArray *tfce = field(part, "tfce", mxSINGLE_CLASS, V, K);
    const mxArray *counts = field(part, "counts", mxDOUBLE_CLASS, V, K);
    const mxArray *nt = field(part, "null_tfce", mxDOUBLE_CLASS, rows, K);
    const mxArray *ntt = field(part, "null_t", mxDOUBLE_CLASS, rows, K);
    const mxArray *mask = field(part, "mask", mxLOGICAL_CLASS, V, 1);
    const mxArray *f_tfce = field(part, "f_tfce", mxSINGLE_CLASS, V, J);
    const mxArray *f_counts = field(part, "f_counts", mxDOUBLE_CLASS, V, J);
    const mxArray *nf = field(part, "null_f_tfce", mxDOUBLE_CLASS, rows, J);
    const mxArray *nff = field(part, "null_f", mxDOUBLE_CLASS, rows, J);
    if (tfce == NULL || counts == NULL || mask == NULL || f_tfce == NULL || f_counts == NULL)
        return buf;
    c->V = (int32_t)V;
    c->K = (int32_t)K;
    c->J = (int32_t)J;
    c->n_perm = np;
    c->first = first;
    c->last = last;
    c->exhaustive = mxGetLogicals(exh)[0] ? 1 : 0;
    c->tail = (int32_t)tl;
    c->t = (const float *)mxGetData(t);
    c->tfce = (const float *)mxGetData(tfce);
    c->counts = mxGetPr(counts);
    c->mask = (const uint8_t *)mxGetLogicals(mask);
    if (J > 0) {
        c->f = (const float *)mxGetData(f);
        c->f_tfce = (const float *)mxGetData(f_tfce);
        c->f_counts = mxGetPr(f_counts);
    }
    /* A range outside 1..n_perm is reported by the merge check, by name. */
    if (rows == 0) return NULL;
    if (nt == NULL || ntt == NULL || nf == NULL || nff == NULL) return buf;
    c->null_tfce = mxGetPr(nt);
    c->null_t = mxGetPr(ntt);
    if (J > 0) {
        c->null_f_tfce = mxGetPr(nf);
        c->null_f = mxGetPr(nff);
    }
    return NULL;
}

/* Reads and checks every part; on success *chunks and *order are held. */
static void read_parts(const mxArray *parts, int32_t n, StudyChunk **chunks, int32_t **order,
                       char *msg)
{
    *chunks = (StudyChunk *)calloc((size_t)n, sizeof(StudyChunk));
    *order = NULL;
    if (*chunks == NULL) mexErrMsgTxt(MSG_NO_MEMORY);
    for (int32_t i = 0; i < n; ++i) {
        const char *m = read_chunk(mxGetCell_730(parts, (size_t)i), i, &(*chunks)[i], msg);
        if (m != NULL) {
            free(*chunks);
            mexErrMsgTxt(m);
        }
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
    read_parts(parts, n, &chunks, &order, msg);
    /* The settings of the merged study: the first chunk's, which every
     * other chunk shares (same digest). */
    const mxArray *p0 = mxGetCell_730(parts, 0);
    StudySettings s;
    memset(&s, 0, sizeof s);
    s.V = chunks[0].V;
    s.K = chunks[0].K;
    s.J = chunks[0].J;
    s.n_perm = chunks[0].n_perm;
    s.first = 1;
    s.last = chunks[0].n_perm;
    s.rows = chunks[0].n_perm;
    s.exhaustive = chunks[0].exhaustive;
    s.tail = chunks[0].tail;
    const uint64_t digest[2] = {chunks[0].digest[0], chunks[0].digest[1]};
    free(chunks);
    free(order);
    char scheme[8] = {0};
    const mxArray *sc = mxGetField_730(p0, 0, "scheme");
    const mxArray *seed = mxGetField_730(p0, 0, "seed");
    const mxArray *E = mxGetField_730(p0, 0, "E");
    const mxArray *H = mxGetField_730(p0, 0, "H");
    const mxArray *n_vg = field(p0, "n_vg", mxDOUBLE_CLASS, 1, 1);
    int64_t groups = 0;
    if (sc == NULL || !mxIsChar(sc) || mxGetString_730(sc, scheme, sizeof scheme) != 0 ||
        seed == NULL || !is_real_full_number(seed) || E == NULL || !is_real_full_number(E) ||
        H == NULL || !is_real_full_number(H) || n_vg == NULL ||
        !whole(n_vg, 1, INT32_MAX, &groups)) {
        snprintf(msg, sizeof msg,
                 "parts{1} is not a vornperm result: a field is missing or has the wrong class or "
                 "size.");
        mexErrMsgTxt(msg);
    }
    s.scheme = strcmp(scheme, "flip") == 0   ? STUDY_FLIP
               : strcmp(scheme, "perm") == 0 ? STUDY_PERM
                                             : STUDY_BOTH;
    s.seed = (uint64_t)mxGetScalar(seed);
    s.E = mxGetScalar(E);
    s.H = mxGetScalar(H);
    s.n_vg = (int32_t)groups;
    StudyResult res;
    result_create(&s, digest, &res, &plhs[OUT_RES]);

    read_parts(parts, n, &chunks, &order, msg);
    const int32_t status = study_merge(chunks, n, order, &res, msg);
    free(chunks);
    free(order);
    if (status != STUDY_OK) mexErrMsgTxt(msg);
}
