#include "result.h"

#include <string.h>

/* The t-contrasts' maps, the F-tests' beside them, then the settings. */
const char *const RESULT_NAMES[RESULT_FIELDS] = {
    "t",      "tfce",     "p_fwe",  "p_unc",   "p_fwe_t",    "null_tfce", "null_t",
    "counts", "f",        "f_tfce", "f_p_fwe", "f_p_unc",    "f_p_fwe_f", "null_f_tfce",
    "null_f", "f_counts", "n_perm", "perms",   "exhaustive", "scheme",    "seed",
    "E",      "H",        "tail",   "n_vg",    "mask",       "digest"};

enum {
    F_T,
    F_TFCE,
    F_P_FWE,
    F_P_UNC,
    F_P_FWE_T,
    F_NULL_TFCE,
    F_NULL_T,
    F_COUNTS,
    F_F,
    F_F_TFCE,
    F_F_P_FWE,
    F_F_P_UNC,
    F_F_P_FWE_F,
    F_NULL_F_TFCE,
    F_NULL_F,
    F_F_COUNTS,
    F_N_PERM,
    F_PERMS,
    F_EXHAUSTIVE,
    F_SCHEME,
    F_SEED,
    F_E,
    F_H,
    F_TAIL,
    F_N_VG,
    F_MASK,
    F_DIGEST
};

static const char *scheme_name(int32_t scheme)
{
    return scheme == STUDY_FLIP ? "flip" : (scheme == STUDY_PERM ? "perm" : "both");
}

void result_create(const StudySettings *s, const uint64_t digest[2], StudyResult *res,
                   mxArray **slot)
{
    const size_t V = (size_t)s->V, K = (size_t)s->K, J = (size_t)s->J,
                 rows = (size_t)(s->last - s->first + 1);
    mxArray *r = mxCreateStructMatrix_730(1, 1, RESULT_FIELDS, (const char **)RESULT_NAMES);
    *slot = r;
    /* Each field joins the struct as soon as it exists, so a host that
     * cannot create the next one finds everything in plhs. */
    mxArray *f[RESULT_FIELDS];
    for (int i = 0; i < RESULT_FIELDS; ++i) {
        switch (i) {
        case F_T:
        case F_TFCE: f[i] = mxCreateNumericMatrix_730(V, K, mxSINGLE_CLASS, mxREAL); break;
        case F_NULL_TFCE:
        case F_NULL_T: f[i] = mxCreateDoubleMatrix_730(rows, K, mxREAL); break;
        case F_P_FWE:
        case F_P_UNC:
        case F_P_FWE_T:
        case F_COUNTS: f[i] = mxCreateDoubleMatrix_730(V, K, mxREAL); break;
        case F_F:
        case F_F_TFCE: f[i] = mxCreateNumericMatrix_730(V, J, mxSINGLE_CLASS, mxREAL); break;
        case F_NULL_F_TFCE:
        case F_NULL_F: f[i] = mxCreateDoubleMatrix_730(rows, J, mxREAL); break;
        case F_F_P_FWE:
        case F_F_P_UNC:
        case F_F_P_FWE_F:
        case F_F_COUNTS: f[i] = mxCreateDoubleMatrix_730(V, J, mxREAL); break;
        case F_N_PERM: f[i] = mxCreateDoubleScalar((double)s->n_perm); break;
        case F_PERMS:
            f[i] = mxCreateDoubleMatrix_730(1, 2, mxREAL);
            mxGetPr(f[i])[0] = (double)s->first;
            mxGetPr(f[i])[1] = (double)s->last;
            break;
        case F_EXHAUSTIVE:
            f[i] = mxCreateLogicalMatrix_730(1, 1);
            mxGetLogicals(f[i])[0] = s->exhaustive != 0;
            break;
        case F_SCHEME: f[i] = mxCreateString(scheme_name(s->scheme)); break;
        case F_SEED: f[i] = mxCreateDoubleScalar((double)s->seed); break;
        case F_E: f[i] = mxCreateDoubleScalar(s->E); break;
        case F_H: f[i] = mxCreateDoubleScalar(s->H); break;
        case F_TAIL: f[i] = mxCreateDoubleScalar((double)s->tail); break;
        case F_N_VG: f[i] = mxCreateDoubleScalar((double)s->n_vg); break;
        case F_MASK: f[i] = mxCreateLogicalMatrix_730(V, 1); break;
        default: {
            char hex[33];
            study_digest_hex(digest, hex);
            f[i] = mxCreateString(hex);
        }
        }
        mxSetField_730(r, 0, RESULT_NAMES[i], f[i]);
    }
    memset(res, 0, sizeof *res);
    res->t = (float *)mxGetData(f[F_T]);
    res->tfce = (float *)mxGetData(f[F_TFCE]);
    res->p_fwe = mxGetPr(f[F_P_FWE]);
    res->p_unc = mxGetPr(f[F_P_UNC]);
    res->p_fwe_t = mxGetPr(f[F_P_FWE_T]);
    res->null_tfce = mxGetPr(f[F_NULL_TFCE]);
    res->null_t = mxGetPr(f[F_NULL_T]);
    res->counts = mxGetPr(f[F_COUNTS]);
    res->mask = (uint8_t *)mxGetLogicals(f[F_MASK]);
    /* Without F-tests the core leaves these alone (null, as it asks). */
    if (J > 0) {
        res->f = (float *)mxGetData(f[F_F]);
        res->f_tfce = (float *)mxGetData(f[F_F_TFCE]);
        res->f_p_fwe = mxGetPr(f[F_F_P_FWE]);
        res->f_p_unc = mxGetPr(f[F_F_P_UNC]);
        res->f_p_fwe_f = mxGetPr(f[F_F_P_FWE_F]);
        res->null_f_tfce = mxGetPr(f[F_NULL_F_TFCE]);
        res->null_f = mxGetPr(f[F_NULL_F]);
        res->f_counts = mxGetPr(f[F_F_COUNTS]);
    }
}
