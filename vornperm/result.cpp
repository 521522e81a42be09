#include "result.h"

#include <string.h>

const char *const RESULT_NAMES[RESULT_FIELDS] = {
    "t",     "tfce",       "p_fwe",  "p_unc", "p_fwe_t", "null_tfce", "null_t", "counts", "n_perm",
    "perms", "exhaustive", "scheme", "seed",  "E",       "H",         "tail",   "mask",   "digest"};

static const char *scheme_name(int32_t scheme)
{
    return scheme == STUDY_FLIP ? "flip" : (scheme == STUDY_PERM ? "perm" : "both");
}

void result_create(const ResultSettings *s, StudyResult *res, mxArray **slot)
{
    const size_t V = (size_t)s->V, K = (size_t)s->K, rows = (size_t)(s->last - s->first + 1);
    mxArray *r = mxCreateStructMatrix_730(1, 1, RESULT_FIELDS, (const char **)RESULT_NAMES);
    *slot = r;
    /* Each field joins the struct as soon as it exists, so a host that
     * cannot create the next one finds everything in plhs. */
    mxArray *f[RESULT_FIELDS];
    for (int i = 0; i < RESULT_FIELDS; ++i) {
        switch (i) {
        case 0:
        case 1: f[i] = mxCreateNumericMatrix_730(V, K, mxSINGLE_CLASS, mxREAL); break;
        case 5:
        case 6: f[i] = mxCreateDoubleMatrix_730(rows, K, mxREAL); break;
        case 2:
        case 3:
        case 4:
        case 7: f[i] = mxCreateDoubleMatrix_730(V, K, mxREAL); break;
        case 8: f[i] = mxCreateDoubleScalar((double)s->n_perm); break;
        case 9:
            f[i] = mxCreateDoubleMatrix_730(1, 2, mxREAL);
            mxGetPr(f[i])[0] = (double)s->first;
            mxGetPr(f[i])[1] = (double)s->last;
            break;
        case 10:
            f[i] = mxCreateLogicalMatrix_730(1, 1);
            mxGetLogicals(f[i])[0] = s->exhaustive != 0;
            break;
        case 11: f[i] = mxCreateString(scheme_name(s->scheme)); break;
        case 12: f[i] = mxCreateDoubleScalar(s->seed); break;
        case 13: f[i] = mxCreateDoubleScalar(s->E); break;
        case 14: f[i] = mxCreateDoubleScalar(s->H); break;
        case 15: f[i] = mxCreateDoubleScalar((double)s->tail); break;
        case 16: f[i] = mxCreateLogicalMatrix_730(V, 1); break;
        default: {
            char hex[33];
            study_digest_hex(s->digest, hex);
            f[i] = mxCreateString(hex);
        }
        }
        mxSetField_730(r, 0, RESULT_NAMES[i], f[i]);
    }
    memset(res, 0, sizeof *res);
    res->t = (float *)mxGetData(f[0]);
    res->tfce = (float *)mxGetData(f[1]);
    res->p_fwe = mxGetPr(f[2]);
    res->p_unc = mxGetPr(f[3]);
    res->p_fwe_t = mxGetPr(f[4]);
    res->null_tfce = mxGetPr(f[5]);
    res->null_t = mxGetPr(f[6]);
    res->counts = mxGetPr(f[7]);
    res->mask = (uint8_t *)mxGetLogicals(f[16]);
}
