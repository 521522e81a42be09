/*
 * The fields of a study's result, in one table: their names, classes and
 * shapes, where their arrays live in a StudyResult, and which of them a
 * chunk carries for its merge. The MEX result struct, the Python result
 * and the chunk files are all made from it, so a field is named and sized
 * once.
 */
#include <string.h>

#include "study.h"

// Describes each field by one row (name, element class, shape, whether a chunk carries it, and
// when it has content) and turns that row into sizes, result pointers and setting values. An array
// field goes through study_field_size and study_result_bind, a numeric setting through
// study_setting_number and study_setting_put, the scheme and accel through the text pair. Rows are
// looked up by the same numbers that the STUDY_FIELD_ cases test, so a row added or moved here
// needs its constant to follow. study_chunk_read gathers the carried arrays for a merge. The
// functions keep no state of their own.
const StudyField STUDY_FIELDS[STUDY_FIELD_COUNT] = {
    /* the contrasts' maps and maxima */
    {"t", STUDY_CLASS_SINGLE, STUDY_SHAPE_V_K, 1, STUDY_WHEN_ALWAYS},
    {"tfce", STUDY_CLASS_SINGLE, STUDY_SHAPE_V_K, 1, STUDY_WHEN_ALWAYS},
    {"p_fwe", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"p_unc", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"p_fwe_t", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"null_tfce", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_K, 1, STUDY_WHEN_ALWAYS},
    {"null_t", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_K, 1, STUDY_WHEN_ALWAYS},
    {"counts", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 1, STUDY_WHEN_ALWAYS},
    /* the F-tests' */
    {"f", STUDY_CLASS_SINGLE, STUDY_SHAPE_V_J, 1, STUDY_WHEN_ALWAYS},
    {"f_tfce", STUDY_CLASS_SINGLE, STUDY_SHAPE_V_J, 1, STUDY_WHEN_ALWAYS},
    {"f_p_fwe", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"f_p_unc", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"f_p_fwe_f", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"null_f_tfce", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_J, 1, STUDY_WHEN_ALWAYS},
    {"null_f", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_J, 1, STUDY_WHEN_ALWAYS},
    {"f_counts", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 1, STUDY_WHEN_ALWAYS},
    /* the statistic element by element, FDR, and across contrasts */
    {"p_unc_t", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"counts_t", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 1, STUDY_WHEN_ALWAYS},
    {"p_fdr", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"p_fdr_t", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"f_p_unc_f", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"f_counts_f", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 1, STUDY_WHEN_ALWAYS},
    {"f_p_fdr", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"f_p_fdr_f", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"p_cfwe", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_CORRECT_CONTRASTS},
    {"p_cfwe_t", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_CORRECT_CONTRASTS},
    {"f_p_cfwe", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_CORRECT_CONTRASTS},
    {"f_p_cfwe_f", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_CORRECT_CONTRASTS},
    /* clusters: the thresholds, the observed clusters and the null rows a
     * chunk carries, the p-values the merge remakes */
    {"cluster_threshold", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ONE_K, 1, STUDY_WHEN_CLUSTERS},
    {"cluster_labels", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 1, STUDY_WHEN_CLUSTERS},
    {"null_clustere", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_K, 1, STUDY_WHEN_CLUSTERS},
    {"null_clusterm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_K, 1, STUDY_WHEN_CLUSTERS},
    {"p_clustere", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_CLUSTERS},
    {"p_clusterm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_CLUSTERS},
    {"p_cfwe_clustere", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_CLUSTERS_ACROSS},
    {"p_cfwe_clusterm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_K, 0, STUDY_WHEN_CLUSTERS_ACROSS},
    {"f_cluster_threshold", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ONE_J, 1, STUDY_WHEN_CLUSTERS},
    {"f_cluster_labels", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 1, STUDY_WHEN_CLUSTERS},
    {"null_f_clustere", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_J, 1, STUDY_WHEN_CLUSTERS},
    {"null_f_clusterm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_ROWS_J, 1, STUDY_WHEN_CLUSTERS},
    {"f_p_clustere", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_CLUSTERS},
    {"f_p_clusterm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_CLUSTERS},
    {"f_p_cfwe_clustere", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_CLUSTERS_ACROSS},
    {"f_p_cfwe_clusterm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_V_J, 0, STUDY_WHEN_CLUSTERS_ACROSS},
    {"clusters", STUDY_CLASS_TABLE, STUDY_SHAPE_TABLE, 0, STUDY_WHEN_ALWAYS},
    /* the settings */
    {"n_perm", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"perms", STUDY_CLASS_DOUBLE, STUDY_SHAPE_PAIR, 1, STUDY_WHEN_ALWAYS},
    {"exhaustive", STUDY_CLASS_LOGICAL, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"scheme", STUDY_CLASS_TEXT, STUDY_SHAPE_TEXT, 1, STUDY_WHEN_ALWAYS},
    {"seed", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"E", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"H", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"tail", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"n_vg", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"correct_contrasts", STUDY_CLASS_LOGICAL, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"cluster_inference", STUDY_CLASS_LOGICAL, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"connectivity", STUDY_CLASS_DOUBLE, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    {"mask", STUDY_CLASS_LOGICAL, STUDY_SHAPE_V, 1, STUDY_WHEN_ALWAYS},
    {"digest", STUDY_CLASS_TEXT, STUDY_SHAPE_TEXT, 1, STUDY_WHEN_ALWAYS},
    /* the tail of the null: where each family-wise p came from the fit,
     * and the fits; the merge makes them anew */
    {"p_fwe_gpd", STUDY_CLASS_LOGICAL, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"p_fwe_t_gpd", STUDY_CLASS_LOGICAL, STUDY_SHAPE_V_K, 0, STUDY_WHEN_ALWAYS},
    {"f_p_fwe_gpd", STUDY_CLASS_LOGICAL, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"f_p_fwe_f_gpd", STUDY_CLASS_LOGICAL, STUDY_SHAPE_V_J, 0, STUDY_WHEN_ALWAYS},
    {"p_fwe_gpdfit", STUDY_CLASS_DOUBLE, STUDY_SHAPE_FIT_K, 0, STUDY_WHEN_ALWAYS},
    {"p_fwe_t_gpdfit", STUDY_CLASS_DOUBLE, STUDY_SHAPE_FIT_K, 0, STUDY_WHEN_ALWAYS},
    {"f_p_fwe_gpdfit", STUDY_CLASS_DOUBLE, STUDY_SHAPE_FIT_J, 0, STUDY_WHEN_ALWAYS},
    {"f_p_fwe_f_gpdfit", STUDY_CLASS_DOUBLE, STUDY_SHAPE_FIT_J, 0, STUDY_WHEN_ALWAYS},
    {"accel", STUDY_CLASS_TEXT, STUDY_SHAPE_TEXT, 1, STUDY_WHEN_ALWAYS},
    {"save_rearrangements", STUDY_CLASS_LOGICAL, STUDY_SHAPE_SCALAR, 1, STUDY_WHEN_ALWAYS},
    /* every rearrangement of the chunk, carried so that a merge has all */
    {"rearrangements", STUDY_CLASS_DOUBLE, STUDY_SHAPE_N_SAVED, 1, STUDY_WHEN_ALWAYS},
};

// Tells the fields whose values lie in an array of a StudyResult from those kept as a number, a
// pair, a text or a table. The answer comes from the shape alone, so it stays 1 for an array that
// the settings leave empty, such as p_cfwe without correct_contrasts. field is not range-checked
// and must be a valid row of the table.
int32_t study_field_is_array(int32_t field)
{
    const int32_t shape = STUDY_FIELDS[field].shape;
    // The test lists the shapes that are not arrays, so a shape added later counts as an array
    // until it is named here.
    return shape != STUDY_SHAPE_SCALAR && shape != STUDY_SHAPE_PAIR && shape != STUDY_SHAPE_TEXT &&
           shape != STUDY_SHAPE_TABLE;
}

// Gives a field's size under the settings s: first the size its shape asks for, then no columns if
// the settings switch the field off. With V = 1000, K = 3 and correct_contrasts 0, p_fwe is 1000 x
// 3 and p_cfwe is 1000 x 0. Callers must accept a size of zero.
void study_field_size(int32_t field, const StudySettings *s, size_t *rows, size_t *cols)
{
    // The sizes are widened to size_t before use, so that a caller's product rows * cols is formed
    // in size_t and not in 32 bits. R is the number of null rows these settings hold, which for a
    // merge is the whole n_perm.
    const size_t V = (size_t)s->V, K = (size_t)s->K, J = (size_t)s->J, R = (size_t)s->rows;
    switch (STUDY_FIELDS[field].shape) {
    case STUDY_SHAPE_V_K: *rows = V, *cols = K; break;
    case STUDY_SHAPE_ROWS_K: *rows = R, *cols = K; break;
    case STUDY_SHAPE_V_J: *rows = V, *cols = J; break;
    case STUDY_SHAPE_ROWS_J: *rows = R, *cols = J; break;
    case STUDY_SHAPE_V: *rows = V, *cols = 1; break;
    case STUDY_SHAPE_PAIR: *rows = 1, *cols = 2; break;
    // A tail fit takes STUDY_TAIL_FIT_ROWS numbers for each test, one column per contrast here and
    // one per F-test in the next case.
    case STUDY_SHAPE_FIT_K: *rows = STUDY_TAIL_FIT_ROWS, *cols = K; break;
    case STUDY_SHAPE_FIT_J: *rows = STUDY_TAIL_FIT_ROWS, *cols = J; break;
    // One threshold per test, which is why study_merge reads it by the test's number and not by an
    // offset of V.
    case STUDY_SHAPE_ONE_K: *rows = 1, *cols = K; break;
    case STUDY_SHAPE_ONE_J: *rows = 1, *cols = J; break;
    // One column of N values per rearrangement. Without save_rearrangements both sizes are 0, not
    // just the columns, so the field is 0 x 0.
    case STUDY_SHAPE_N_SAVED:
        *rows = s->save_rearrangements ? (size_t)s->N : 0;
        *cols = s->save_rearrangements ? R : 0;
        break;
    // Scalars, texts and the cluster table land here as 1 x 1; for a text this is not its length.
    default: *rows = 1, *cols = 1;
    }
    // This must follow the switch, which would otherwise overwrite the zero. The row count is
    // kept, so a field that is switched off still shows its V or its rows.
    const int32_t when = STUDY_FIELDS[field].when;
    // STUDY_WHEN_CLUSTERS_ACROSS needs both settings: with clusters on and correct_contrasts off,
    // p_clustere has K columns and p_cfwe_clustere has none.
    if ((when == STUDY_WHEN_CORRECT_CONTRASTS && !s->correct_contrasts) ||
        (when == STUDY_WHEN_CLUSTERS && !s->clusters) ||
        (when == STUDY_WHEN_CLUSTERS_ACROSS && !(s->clusters && s->correct_contrasts)))
        *cols = 0;
}

// Points the result's member for this field at data. Nothing is copied or allocated, so the memory
// stays the caller's and must outlive every use of res. An array field added to the table needs a
// case here too, or the default drops its pointer silently.
void study_result_bind(StudyResult *res, int32_t field, void *data)
{
    // The same address is viewed as each element type, and the case picks the view. Nothing checks
    // that choice, so the buffer must have the class its table row states: float for
    // STUDY_CLASS_SINGLE, double for STUDY_CLASS_DOUBLE.
    float *f = (float *)data;
    double *d = (double *)data;
    switch (field) {
    case STUDY_FIELD_T: res->t = f; break;
    case STUDY_FIELD_TFCE: res->tfce = f; break;
    case STUDY_FIELD_P_FWE: res->p_fwe = d; break;
    case STUDY_FIELD_P_UNC: res->p_unc = d; break;
    case STUDY_FIELD_P_FWE_T: res->p_fwe_t = d; break;
    case STUDY_FIELD_NULL_TFCE: res->null_tfce = d; break;
    case STUDY_FIELD_NULL_T: res->null_t = d; break;
    case STUDY_FIELD_COUNTS: res->counts = d; break;
    case STUDY_FIELD_F: res->f = f; break;
    case STUDY_FIELD_F_TFCE: res->f_tfce = f; break;
    case STUDY_FIELD_F_P_FWE: res->f_p_fwe = d; break;
    case STUDY_FIELD_F_P_UNC: res->f_p_unc = d; break;
    case STUDY_FIELD_F_P_FWE_F: res->f_p_fwe_f = d; break;
    case STUDY_FIELD_NULL_F_TFCE: res->null_f_tfce = d; break;
    case STUDY_FIELD_NULL_F: res->null_f = d; break;
    case STUDY_FIELD_F_COUNTS: res->f_counts = d; break;
    case STUDY_FIELD_P_UNC_T: res->p_unc_t = d; break;
    case STUDY_FIELD_COUNTS_T: res->counts_t = d; break;
    case STUDY_FIELD_P_FDR: res->p_fdr = d; break;
    case STUDY_FIELD_P_FDR_T: res->p_fdr_t = d; break;
    case STUDY_FIELD_F_P_UNC_F: res->f_p_unc_f = d; break;
    case STUDY_FIELD_F_COUNTS_F: res->f_counts_f = d; break;
    case STUDY_FIELD_F_P_FDR: res->f_p_fdr = d; break;
    case STUDY_FIELD_F_P_FDR_F: res->f_p_fdr_f = d; break;
    case STUDY_FIELD_P_CFWE: res->p_cfwe = d; break;
    case STUDY_FIELD_P_CFWE_T: res->p_cfwe_t = d; break;
    case STUDY_FIELD_F_P_CFWE: res->f_p_cfwe = d; break;
    case STUDY_FIELD_F_P_CFWE_F: res->f_p_cfwe_f = d; break;
    case STUDY_FIELD_CLUSTER_THRESHOLD: res->cluster_threshold = d; break;
    case STUDY_FIELD_CLUSTER_LABELS: res->cluster_labels = d; break;
    case STUDY_FIELD_NULL_CLUSTERE: res->null_clustere = d; break;
    case STUDY_FIELD_NULL_CLUSTERM: res->null_clusterm = d; break;
    case STUDY_FIELD_P_CLUSTERE: res->p_clustere = d; break;
    case STUDY_FIELD_P_CLUSTERM: res->p_clusterm = d; break;
    case STUDY_FIELD_P_CFWE_CLUSTERE: res->p_cfwe_clustere = d; break;
    case STUDY_FIELD_P_CFWE_CLUSTERM: res->p_cfwe_clusterm = d; break;
    case STUDY_FIELD_F_CLUSTER_THRESHOLD: res->f_cluster_threshold = d; break;
    case STUDY_FIELD_F_CLUSTER_LABELS: res->f_cluster_labels = d; break;
    case STUDY_FIELD_NULL_F_CLUSTERE: res->null_f_clustere = d; break;
    case STUDY_FIELD_NULL_F_CLUSTERM: res->null_f_clusterm = d; break;
    case STUDY_FIELD_F_P_CLUSTERE: res->f_p_clustere = d; break;
    case STUDY_FIELD_F_P_CLUSTERM: res->f_p_clusterm = d; break;
    case STUDY_FIELD_F_P_CFWE_CLUSTERE: res->f_p_cfwe_clustere = d; break;
    case STUDY_FIELD_F_P_CFWE_CLUSTERM: res->f_p_cfwe_clusterm = d; break;
    // The STUDY_CLASS_LOGICAL arrays take one byte per element, here and for the four gpd flags
    // below.
    case STUDY_FIELD_MASK: res->mask = (uint8_t *)data; break;
    case STUDY_FIELD_P_FWE_GPD: res->p_fwe_gpd = (uint8_t *)data; break;
    case STUDY_FIELD_P_FWE_T_GPD: res->p_fwe_t_gpd = (uint8_t *)data; break;
    case STUDY_FIELD_F_P_FWE_GPD: res->f_p_fwe_gpd = (uint8_t *)data; break;
    case STUDY_FIELD_F_P_FWE_F_GPD: res->f_p_fwe_f_gpd = (uint8_t *)data; break;
    case STUDY_FIELD_P_FWE_GPDFIT: res->p_fwe_gpdfit = d; break;
    case STUDY_FIELD_P_FWE_T_GPDFIT: res->p_fwe_t_gpdfit = d; break;
    case STUDY_FIELD_F_P_FWE_GPDFIT: res->f_p_fwe_gpdfit = d; break;
    case STUDY_FIELD_F_P_FWE_F_GPDFIT: res->f_p_fwe_f_gpdfit = d; break;
    case STUDY_FIELD_REARRANGEMENTS: res->rearrangements = d; break;
    default: break; /* the settings have no array in a result */
    }
}

// Reads a numeric or true-or-false setting as a double, the one type in which these settings are
// passed to and from a record. study_setting_put is its inverse, so a setting added to one switch
// belongs in the other as well.
double study_setting_number(int32_t field, const StudySettings *s)
{
    switch (field) {
    case STUDY_FIELD_N_PERM: return (double)s->n_perm;
    // Flags are brought to exactly 0 or 1, whatever nonzero value the settings hold.
    case STUDY_FIELD_EXHAUSTIVE: return s->exhaustive ? 1.0 : 0.0;
    // A double holds every whole number only up to 2^53, so this route is exact for seeds up to
    // there.
    case STUDY_FIELD_SEED: return (double)s->seed;
    case STUDY_FIELD_E: return s->E;
    case STUDY_FIELD_H: return s->H;
    case STUDY_FIELD_TAIL: return (double)s->tail;
    case STUDY_FIELD_N_VG: return (double)s->n_vg;
    case STUDY_FIELD_CORRECT_CONTRASTS: return s->correct_contrasts ? 1.0 : 0.0;
    // The field's name differs from the member's: cluster_inference is stored in s->clusters.
    case STUDY_FIELD_CLUSTER_INFERENCE: return s->clusters ? 1.0 : 0.0;
    case STUDY_FIELD_SAVE_REARRANGEMENTS: return s->save_rearrangements ? 1.0 : 0.0;
    case STUDY_FIELD_CONNECTIVITY: return (double)s->connectivity;
    // A field without a case, such as perms, a text or an array, also gives 0, so a 0 does not
    // tell a caller that the field is a number.
    default: return 0.0;
    }
}

// Stores x in the setting that the field names and leaves the others alone; a field without a case
// changes nothing and reports nothing. The values are not checked against the options' rules.
void study_setting_put(int32_t field, StudySettings *s, double x)
{
    switch (field) {
    // The conversion to an integer drops any fraction, and x must fit the member's type, since C++
    // leaves the conversion of a NaN or an out-of-range double undefined.
    case STUDY_FIELD_N_PERM: s->n_perm = (int64_t)x; break;
    case STUDY_FIELD_EXHAUSTIVE: s->exhaustive = x != 0.0; break;
    case STUDY_FIELD_SEED: s->seed = (uint64_t)x; break;
    case STUDY_FIELD_E: s->E = x; break;
    case STUDY_FIELD_H: s->H = x; break;
    case STUDY_FIELD_TAIL: s->tail = (int32_t)x; break;
    case STUDY_FIELD_N_VG: s->n_vg = (int32_t)x; break;
    case STUDY_FIELD_CORRECT_CONTRASTS: s->correct_contrasts = x != 0.0; break;
    case STUDY_FIELD_CLUSTER_INFERENCE: s->clusters = x != 0.0; break;
    case STUDY_FIELD_SAVE_REARRANGEMENTS: s->save_rearrangements = x != 0.0; break;
    case STUDY_FIELD_CONNECTIVITY: s->connectivity = (int32_t)x; break;
    default: break;
    }
}

// Finds the code by comparing name with what study_scheme_name gives for each code, so the words
// are spelled in one place. The match is exact: "Flip" gives -1.
int32_t study_scheme_code(const char *name)
{
    // This relies on the codes being consecutive from STUDY_FLIP to STUDY_BOTH, with STUDY_PERM
    // between them.
    for (int32_t s = STUDY_FLIP; s <= STUDY_BOTH; ++s)
        if (strcmp(name, study_scheme_name(s)) == 0) return s;
    return -1;
}

// Fills a chunk from its settings, its digest and its bound arrays, for study_merge_check and
// study_merge to read. The arrays are shared, not copied: c holds the pointers of arrays, so their
// memory must live until the merge is done.
void study_chunk_read(StudyChunk *c, const StudySettings *s, const uint64_t digest[2],
                      const StudyResult *arrays)
{
    // Clears the chunk first, so that a member not assigned below is zero and not left over from
    // earlier use.
    memset(c, 0, sizeof *c);
    c->V = s->V, c->K = s->K, c->J = s->J;
    // first and last are the chunk's range, counted from 1 with both ends included; the merge
    // derives the row count of the null arrays from them.
    c->n_perm = s->n_perm, c->first = s->first, c->last = s->last;
    c->exhaustive = s->exhaustive, c->tail = s->tail;
    c->digest[0] = digest[0], c->digest[1] = digest[1];
    // From here on the pointers taken are those of the array fields marked as carried in
    // STUDY_FIELDS. The p-values are left out because study_merge computes them again.
    c->t = arrays->t, c->tfce = arrays->tfce, c->counts = arrays->counts;
    c->null_tfce = arrays->null_tfce, c->null_t = arrays->null_t, c->mask = arrays->mask;
    c->f = arrays->f, c->f_tfce = arrays->f_tfce, c->f_counts = arrays->f_counts;
    c->null_f_tfce = arrays->null_f_tfce, c->null_f = arrays->null_f;
    c->counts_t = arrays->counts_t, c->f_counts_f = arrays->f_counts_f;
    c->correct_contrasts = s->correct_contrasts;
    c->clusters = s->clusters;
    c->cluster_threshold = arrays->cluster_threshold, c->cluster_labels = arrays->cluster_labels;
    c->null_clustere = arrays->null_clustere, c->null_clusterm = arrays->null_clusterm;
    c->f_cluster_threshold = arrays->f_cluster_threshold;
    c->f_cluster_labels = arrays->f_cluster_labels;
    c->null_f_clustere = arrays->null_f_clustere, c->null_f_clusterm = arrays->null_f_clusterm;
    // accel travels with the chunk although study_merge_check does not compare it; the merge takes
    // it from the first chunk.
    c->N = s->N, c->accel = s->accel, c->save_rearrangements = s->save_rearrangements;
    c->rearrangements = arrays->rearrangements;
}

// Returns a string constant, which the caller must not free. A code other than STUDY_FLIP and
// STUDY_PERM reads as "both", so an invalid code is not reported here.
const char *study_scheme_name(int32_t scheme)
{
    return scheme == STUDY_FLIP ? "flip" : (scheme == STUDY_PERM ? "perm" : "both");
}

// As with the schemes, an unknown code gets a name, here "none".
const char *study_accel_name(int32_t accel) { return accel == STUDY_ACCEL_TAIL ? "tail" : "none"; }

// The inverse of study_accel_name, with an exact match and -1 for an unknown word; it needs
// STUDY_ACCEL_NONE and STUDY_ACCEL_TAIL to bound the codes in rising order.
int32_t study_accel_code(const char *name)
{
    for (int32_t a = STUDY_ACCEL_NONE; a <= STUDY_ACCEL_TAIL; ++a)
        if (strcmp(name, study_accel_name(a)) == 0) return a;
    return -1;
}

// Serves the fields accel and scheme. Any field other than accel gives the scheme's name, so the
// digest, which is a text field too, must be fetched another way.
const char *study_setting_text(int32_t field, const StudySettings *s)
{
    return field == STUDY_FIELD_ACCEL ? study_accel_name(s->accel) : study_scheme_name(s->scheme);
}

// Returns 1 when the text was stored and 0 when it is no known word. The code is looked up before
// anything is written, so on 0 the settings are unchanged.
int32_t study_setting_text_put(int32_t field, StudySettings *s, const char *text)
{
    const int32_t code =
        field == STUDY_FIELD_ACCEL ? study_accel_code(text) : study_scheme_code(text);
    if (code < 0) return 0;
    if (field == STUDY_FIELD_ACCEL)
        s->accel = code;
    else
        s->scheme = code;
    return 1;
}
