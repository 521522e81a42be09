/*
 * The options' table (options.h): what a value of each option may be, in
 * the host's terms and in the record's, and the sentence that says so.
 *
 * One rule for every host: a number is one real number of any numeric type
 * (not the true/false type, which only the true-or-false options take, as
 * 0 and 1 do); a whole number is one that type holds exactly. Seeds go to
 * 2^64 - 1, the generator's whole key; a double holds every whole number
 * only up to 2^53, so beyond that a seed must come as an integer type, and
 * a record made from it (a MEX result's seed, a chunk's) holds it exactly.
 */
#include "options.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char MSG_N_PERM[] = "opts.n_perm must be a whole number from 1 to 2147483647.";
static const char MSG_SCHEME[] = "opts.scheme must be 'flip', 'perm' or 'both'.";
static const char MSG_E[] = "opts.E must be a finite real number.";
static const char MSG_H[] = "opts.H must be a finite real number.";
static const char MSG_TAIL[] = "opts.tail must be 0, 1 or -1.";
static const char MSG_MASK[] =
    "opts.mask must be a V x 1 logical vector, V being the number of rows of Y.";
static const char MSG_SEED[] =
    "opts.seed must be a whole number from 0 to 2^64 - 1 (above 2^53, of an integer type).";
static const char MSG_PERMS[] = "opts.perms must be [first last], two whole numbers.";
static const char MSG_PERMS_ORDER[] =
    "opts.perms must be [first last], two whole numbers with 1 <= first <= last.";
static const char MSG_THREADS[] = "opts.n_threads must be a whole number from 1 to 256.";
static const char MSG_PROGRESS[] = "opts.progress must be true or false.";
static const char MSG_BLOCKS[] =
    "opts.blocks must be an N x L matrix of whole numbers, one row per column of Y.";
static const char MSG_WHOLE_BLOCK[] = "opts.whole_block must be true or false.";
static const char MSG_VG[] =
    "opts.vg must be 'auto' or N group labels (whole numbers), one per column of Y.";
static const char MSG_CLUSTER_THRESHOLD[] =
    "opts.cluster_threshold must be a positive number (a value of the statistic, oriented by "
    "the tail) or 'p=' and a p-value between 0 and 1, such as 'p=0.001'.";
static const char MSG_CORRECT_CONTRASTS[] = "opts.correct_contrasts must be true or false.";
static const char MSG_FTESTS[] = "opts.ftests must be a J x K matrix of zeros and ones, one "
                                 "F-test per row, one column per contrast.";

static const char MSG_ACCEL[] = "opts.accel must be 'none' or 'tail'.";
static const char MSG_SAVE_REARRANGEMENTS[] = "opts.save_rearrangements must be true or false.";
/* grid connectivity */
static const char MSG_CONNECTIVITY[] = "opts.connectivity must be 6, 18 or 26.";
static const char MSG_CONNECTIVITY_MESH[] =
    "opts.connectivity is for grids: a mesh or graph is connected by its own edges, so it must "
    "be left at 26.";

/* Every whole number up to here is a double. */
static const double DOUBLE_EXACT = 9007199254740992.0; /* 2^53 */
enum { MAX_THREADS = 256 };

/* One number, not of the true/false type. */
static int32_t one_number(const StudyValue *v)
{
    return v->kind == STUDY_VALUE_NUMBERS && v->count == 1 && !v->logical;
}

/* A whole number from lo to hi (both at most 2^53). */
static int32_t whole_in(double x, double lo, double hi)
{
    return isfinite(x) && x == floor(x) && x >= lo && x <= hi;
}

/* true, false, 0 or 1. */
static int32_t true_or_false(const StudyValue *v, int32_t *out)
{
    if (v->kind != STUDY_VALUE_NUMBERS || v->count != 1) return 0;
    const double x = v->number[0];
    if (!v->logical && x != 0.0 && x != 1.0) return 0;
    *out = x != 0.0;
    return 1;
}

/* A count from 1 to hi, or -1. */
static double whole_count(const StudyValue *v, double hi)
{
    return one_number(v) && whole_in(v->number[0], 1, hi) ? v->number[0] : -1.0;
}

static const char *take_n_perm(const StudyValue *v, StudyOptions *o)
{
    const double n = whole_count(v, STUDY_MAX_PERM);
    if (n > 0) o->n_perm = (int64_t)n;
    return n > 0 ? NULL : MSG_N_PERM;
}

static const char *check_n_perm(const StudyOptions *o)
{
    return o->n_perm >= 1 && o->n_perm <= STUDY_MAX_PERM ? NULL : MSG_N_PERM;
}

static const char *take_scheme(const StudyValue *v, StudyOptions *o)
{
    const int32_t s = v->kind == STUDY_VALUE_TEXT ? study_scheme_code(v->text) : -1;
    if (s < 0) return MSG_SCHEME;
    o->scheme = s;
    return NULL;
}

static const char *check_scheme(const StudyOptions *o)
{
    return o->scheme >= STUDY_SCHEME_DEFAULT && o->scheme <= STUDY_BOTH ? NULL : MSG_SCHEME;
}

static const char *take_E(const StudyValue *v, StudyOptions *o)
{
    if (!one_number(v) || !isfinite(v->number[0])) return MSG_E;
    o->E = v->number[0];
    return NULL;
}

static const char *take_H(const StudyValue *v, StudyOptions *o)
{
    if (!one_number(v) || !isfinite(v->number[0])) return MSG_H;
    o->H = v->number[0];
    return NULL;
}

/* NaN is the default (settled by the geometry). */
static const char *check_E(const StudyOptions *o)
{
    return isnan(o->E) || isfinite(o->E) ? NULL : MSG_E;
}

static const char *check_H(const StudyOptions *o)
{
    return isnan(o->H) || isfinite(o->H) ? NULL : MSG_H;
}

static const char *take_tail(const StudyValue *v, StudyOptions *o)
{
    const double t = one_number(v) ? v->number[0] : NAN;
    if (t != 0.0 && t != 1.0 && t != -1.0) return MSG_TAIL;
    o->tail = (int32_t)t;
    return NULL;
}

static const char *check_tail(const StudyOptions *o)
{
    return o->tail == 0 || o->tail == 1 || o->tail == -1 ? NULL : MSG_TAIL;
}

static const char *take_seed(const StudyValue *v, StudyOptions *o)
{
    if (!one_number(v)) return MSG_SEED;
    if (v->has_unsigned) {
        o->seed = v->unsigned_value;
        return NULL;
    }
    /* A double, or an integer beyond what the host could say exactly. */
    if (!whole_in(v->number[0], 0, DOUBLE_EXACT)) return MSG_SEED;
    o->seed = (uint64_t)v->number[0];
    return NULL;
}

static const char *take_perms(const StudyValue *v, StudyOptions *o)
{
    if (v->kind != STUDY_VALUE_NUMBERS || v->count != 2 || v->logical) return MSG_PERMS;
    const double first = v->number[0], last = v->number[1];
    if (!whole_in(first, 1, STUDY_MAX_PERM) || !whole_in(last, 1, STUDY_MAX_PERM) || first > last)
        return MSG_PERMS_ORDER;
    o->first = (int64_t)first;
    o->last = (int64_t)last;
    return NULL;
}

/* 0, 0 is the whole study; a range beyond n_perm is the plan's to refuse,
 * which knows n_perm. */
static const char *check_perms(const StudyOptions *o)
{
    if (o->first == 0 && o->last == 0) return NULL;
    return o->first >= 1 && o->first <= o->last && o->last <= STUDY_MAX_PERM ? NULL
                                                                             : MSG_PERMS_ORDER;
}

/* 0 is the default: the processors the process may use. */
static const char *check_n_threads(const StudyOptions *o)
{
    return o->n_threads >= 0 && o->n_threads <= MAX_THREADS ? NULL : MSG_THREADS;
}

static const char *take_n_threads(const StudyValue *v, StudyOptions *o)
{
    const double n = whole_count(v, MAX_THREADS);
    if (n > 0) o->n_threads = (int32_t)n;
    return n > 0 ? NULL : MSG_THREADS;
}

static const char *take_progress(const StudyValue *v, StudyOptions *o)
{
    (void)o;
    int32_t on;
    return true_or_false(v, &on) ? NULL : MSG_PROGRESS;
}

/* A true-or-false option into its field; NULL or its message. */
static const char *take_flag(const StudyValue *v, int32_t *field, const char *message)
{
    int32_t on;
    if (!true_or_false(v, &on)) return message;
    *field = on;
    return NULL;
}

static const char *check_flag(int32_t field, const char *message)
{
    return field == 0 || field == 1 ? NULL : message;
}

static const char *take_whole_block(const StudyValue *v, StudyOptions *o)
{
    return take_flag(v, &o->whole_block, MSG_WHOLE_BLOCK);
}

static const char *check_whole_block(const StudyOptions *o)
{
    return check_flag(o->whole_block, MSG_WHOLE_BLOCK);
}

/* The word 'auto'; the labels are an array the host reads. */
static const char *take_vg(const StudyValue *v, StudyOptions *o)
{
    if (v->kind != STUDY_VALUE_TEXT || strcmp(v->text, "auto") != 0) return MSG_VG;
    o->vg_auto = 1;
    return NULL;
}

static const char *check_vg(const StudyOptions *o) { return check_flag(o->vg_auto, MSG_VG); }

static const char *take_correct_contrasts(const StudyValue *v, StudyOptions *o)
{
    return take_flag(v, &o->correct_contrasts, MSG_CORRECT_CONTRASTS);
}

static const char *check_correct_contrasts(const StudyOptions *o)
{
    return check_flag(o->correct_contrasts, MSG_CORRECT_CONTRASTS);
}

static const char *take_accel(const StudyValue *v, StudyOptions *o)
{
    const int32_t a = v->kind == STUDY_VALUE_TEXT ? study_accel_code(v->text) : -1;
    if (a < 0) return MSG_ACCEL;
    o->accel = a;
    return NULL;
}

static const char *check_accel(const StudyOptions *o)
{
    return o->accel == STUDY_ACCEL_NONE || o->accel == STUDY_ACCEL_TAIL ? NULL : MSG_ACCEL;
}

static const char *take_save_rearrangements(const StudyValue *v, StudyOptions *o)
{
    int32_t on;
    if (!true_or_false(v, &on)) return MSG_SAVE_REARRANGEMENTS;
    o->save_rearrangements = on;
    return NULL;
}

static const char *check_save_rearrangements(const StudyOptions *o)
{
    return o->save_rearrangements == 0 || o->save_rearrangements == 1 ? NULL
                                                                      : MSG_SAVE_REARRANGEMENTS;
}

/* A number beyond 0, or the text p=<p> with 0 < p < 1 (the whole text a
 * number after p=, as strtod reads it). */
static const char *take_cluster_threshold(const StudyValue *v, StudyOptions *o)
{
    if (one_number(v)) {
        const double x = v->number[0];
        if (!(isfinite(x) && x > 0.0)) return MSG_CLUSTER_THRESHOLD;
        o->cluster_threshold = x;
        o->cluster_p = NAN;
        return NULL;
    }
    if (v->kind != STUDY_VALUE_TEXT || strncmp(v->text, "p=", 2) != 0 || v->text[2] == 0 ||
        isspace((unsigned char)v->text[2]))
        return MSG_CLUSTER_THRESHOLD;
    char *end = NULL;
    const double p = strtod(v->text + 2, &end);
    if (end == NULL || *end != 0 || !(p > 0.0 && p < 1.0)) return MSG_CLUSTER_THRESHOLD;
    o->cluster_p = p;
    o->cluster_threshold = NAN;
    return NULL;
}

/* NaN for none; at most one of the two forms. */
static const char *check_cluster_threshold(const StudyOptions *o)
{
    const double x = o->cluster_threshold, p = o->cluster_p;
    if (!isnan(x) && !isnan(p)) return MSG_CLUSTER_THRESHOLD;
    if (!isnan(x) && !(isfinite(x) && x > 0.0)) return MSG_CLUSTER_THRESHOLD;
    if (!isnan(p) && !(p > 0.0 && p < 1.0)) return MSG_CLUSTER_THRESHOLD;
    return NULL;
}

/* Voxels sharing a face (6), a face or an edge (18), or any of these or a
 * corner (26); 0 is the default, 26. */
static const char *take_connectivity(const StudyValue *v, StudyOptions *o)
{
    const double c = one_number(v) ? v->number[0] : NAN;
    if (c != 6.0 && c != 18.0 && c != 26.0) return MSG_CONNECTIVITY;
    o->connectivity = (int32_t)c;
    return NULL;
}

static const char *check_connectivity(const StudyOptions *o)
{
    const int32_t c = o->connectivity;
    return c == 0 || c == 6 || c == 18 || c == 26 ? NULL : MSG_CONNECTIVITY;
}

const char *study_connectivity_on_mesh(const StudyOptions *o)
{
    return o->connectivity == 0 || o->connectivity == 26 ? NULL : MSG_CONNECTIVITY_MESH;
}

const StudyOptionRow STUDY_OPTIONS[STUDY_OPTION_COUNT] = {
    {"n_perm", MSG_N_PERM, NULL, take_n_perm, check_n_perm},
    {"scheme", MSG_SCHEME, NULL, take_scheme, check_scheme},
    {"E", MSG_E, NULL, take_E, check_E},
    {"H", MSG_H, NULL, take_H, check_H},
    {"tail", MSG_TAIL, NULL, take_tail, check_tail},
    {"mask", MSG_MASK, NULL, NULL, NULL},
    {"seed", MSG_SEED, NULL, take_seed, NULL},
    {"perms", MSG_PERMS, MSG_PERMS_ORDER, take_perms, check_perms},
    {"n_threads", MSG_THREADS, NULL, take_n_threads, check_n_threads},
    {"progress", MSG_PROGRESS, NULL, take_progress, NULL},
    {"blocks", MSG_BLOCKS, NULL, NULL, NULL},
    {"whole_block", MSG_WHOLE_BLOCK, NULL, take_whole_block, check_whole_block},
    {"vg", MSG_VG, NULL, take_vg, check_vg},
    {"ftests", MSG_FTESTS, NULL, NULL, NULL},
    {"accel", MSG_ACCEL, NULL, take_accel, check_accel},
    {"save_rearrangements", MSG_SAVE_REARRANGEMENTS, NULL, take_save_rearrangements,
     check_save_rearrangements},
    /* inference across the call's tests */
    {"correct_contrasts", MSG_CORRECT_CONTRASTS, NULL, take_correct_contrasts,
     check_correct_contrasts},
    {"cluster_threshold", MSG_CLUSTER_THRESHOLD, NULL, take_cluster_threshold,
     check_cluster_threshold},
    /* grid connectivity */
    {"connectivity", MSG_CONNECTIVITY, MSG_CONNECTIVITY_MESH, take_connectivity,
     check_connectivity},
};

int32_t study_option_find(const char *name)
{
    for (int32_t i = 0; i < STUDY_OPTION_COUNT; ++i)
        if (strcmp(name, STUDY_OPTIONS[i].name) == 0) return i;
    return -1;
}

const char *study_option_take(int32_t id, const StudyValue *v, StudyOptions *o)
{
    if (id < 0 || id >= STUDY_OPTION_COUNT) return NULL;
    const StudyOptionRow *row = &STUDY_OPTIONS[id];
    return row->take != NULL ? row->take(v, o) : row->message;
}

int32_t study_options_check(const StudyOptions *o, char *message)
{
    for (int32_t i = 0; i < STUDY_OPTION_COUNT; ++i) {
        const char *m = STUDY_OPTIONS[i].check != NULL ? STUDY_OPTIONS[i].check(o) : NULL;
        if (m != NULL) {
            snprintf(message, STUDY_MESSAGE_BYTES, "%s", m);
            return STUDY_BAD_INPUT;
        }
    }
    return STUDY_OK;
}

void study_progress_line(char *line, int64_t done, int64_t total, double elapsed_s)
{
    const double left = done > 0 ? elapsed_s * (double)(total - done) / (double)done : 0.0;
    snprintf(line, STUDY_MESSAGE_BYTES,
             "vornperm: %lld of %lld rearrangements, %.0f s elapsed, about %.0f s left\n",
             (long long)done, (long long)total, elapsed_s, left);
}
