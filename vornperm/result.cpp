#include "result.h"

#include <string.h>

/* Every whole number up to 2^53 is a double. */
static const uint64_t SEED_DOUBLE_EXACT = (uint64_t)1 << 53;

/* The clusters' table as a struct of columns (STUDY_CLUSTER_COLUMN_NAMES,
 * each rows x 1 double), made once the study's p-values are: host arrays
 * only, each joining the struct as soon as it exists. */
void result_set_clusters(mxArray *result, const StudySettings *s, const StudyResult *res)
{
    const size_t rows = (size_t)study_cluster_rows(s, res);
    mxArray *out = mxCreateStructMatrix_730(1, 1, STUDY_CLUSTER_COLUMNS,
                                            (const char **)STUDY_CLUSTER_COLUMN_NAMES);
    mxSetField_730(result, 0, "clusters", out);
    double *columns[STUDY_CLUSTER_COLUMNS];
    for (int j = 0; j < STUDY_CLUSTER_COLUMNS; ++j) {
        mxArray *col = mxCreateDoubleMatrix_730(rows, 1, mxREAL);
        mxSetField_730(out, 0, STUDY_CLUSTER_COLUMN_NAMES[j], col);
        columns[j] = mxGetPr(col);
    }
    if (rows > 0) study_cluster_table(s, res, columns);
}

void result_create(const StudySettings *s, const uint64_t digest[2], StudyResult *res,
                   mxArray **slot)
{
    const char *names[STUDY_FIELD_COUNT];
    for (int i = 0; i < STUDY_FIELD_COUNT; ++i) names[i] = STUDY_FIELDS[i].name;
    mxArray *r = mxCreateStructMatrix_730(1, 1, STUDY_FIELD_COUNT, names);
    *slot = r;
    memset(res, 0, sizeof *res);
    /* Each field joins the struct as soon as it exists, so a host that
     * cannot create the next one finds everything in plhs. */
    for (int i = 0; i < STUDY_FIELD_COUNT; ++i) {
        const StudyField *fd = &STUDY_FIELDS[i];
        size_t rows, cols;
        study_field_size(i, s, &rows, &cols);
        mxArray *f;
        if (i == STUDY_FIELD_DIGEST) {
            char hex[33];
            study_digest_hex(digest, hex);
            f = mxCreateString(hex);
        } else if (i == STUDY_FIELD_PERMS) {
            f = mxCreateDoubleMatrix_730(1, 2, mxREAL);
            mxGetPr(f)[0] = (double)s->first;
            mxGetPr(f)[1] = (double)s->last;
        } else if (i == STUDY_FIELD_SEED && s->seed > SEED_DOUBLE_EXACT) {
            /* Beyond 2^53 a double would not hold the seed given. */
            f = mxCreateNumericMatrix_730(1, 1, mxUINT64_CLASS, mxREAL);
            ((uint64_t *)mxGetData(f))[0] = s->seed;
        } else if (fd->cls == STUDY_CLASS_TABLE) {
            f = NULL; /* made by result_set_clusters once the p-values are */
        } else if (fd->shape == STUDY_SHAPE_TEXT) {
            f = mxCreateString(study_setting_text(i, s));
        } else if (fd->shape == STUDY_SHAPE_SCALAR && fd->cls == STUDY_CLASS_LOGICAL) {
            f = mxCreateLogicalMatrix_730(1, 1);
            mxGetLogicals(f)[0] = study_setting_number(i, s) != 0.0;
        } else if (fd->shape == STUDY_SHAPE_SCALAR) {
            f = mxCreateDoubleScalar(study_setting_number(i, s));
        } else if (fd->cls == STUDY_CLASS_LOGICAL) {
            f = mxCreateLogicalMatrix_730(rows, cols);
            study_result_bind(res, i, mxGetLogicals(f));
        } else {
            f = mxCreateNumericMatrix_730(
                rows, cols, fd->cls == STUDY_CLASS_SINGLE ? mxSINGLE_CLASS : mxDOUBLE_CLASS,
                mxREAL);
            /* Without F-tests the core leaves their arrays alone (null, as
             * it asks). */
            if (rows * cols > 0) study_result_bind(res, i, mxGetData(f));
        }
        mxSetField_730(r, 0, fd->name, f);
    }
}

void result_set_digest(mxArray *result, const uint64_t digest[2])
{
    char hex[33];
    study_digest_hex(digest, hex);
    mxChar *chars = (mxChar *)mxGetData(mxGetField_730(result, 0, "digest"));
    for (int i = 0; i < 32; ++i) chars[i] = (mxChar)hex[i];
}
