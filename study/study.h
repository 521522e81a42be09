/*
 * The permutation study core: a GLM t statistic per element and contrast,
 * its TFCE, and a permutation null (sign flips, permutations or both, with
 * Freedman-Lane for nuisance columns), family-wise corrected by the maximum
 * over the map. It knows no host: plain records in and out, int32 status
 * codes with a message for every refusal, malloc/free, no exceptions, no
 * global state. Two calls: study_plan checks everything and does the design
 * algebra (nothing is allocated before every check has passed), the host
 * then provides the output buffers the plan sizes, and study_run fills them.
 *
 * Rearrangement k (1-based) is a function of (seed, k) alone; number 1 is
 * always the unpermuted data. Results are bit-identical whatever the thread
 * count and whatever the chunking of 1..n_perm.
 */
#ifndef VORN_STUDY_H
#define VORN_STUDY_H

#include <stddef.h>
#include <stdint.h>

#include "engine.h"

enum StudyStatus {
    STUDY_OK = 0,
    STUDY_BAD_INPUT = 1,     /* a refusal of the arguments; message says which */
    STUDY_NO_MEMORY = 2,     /* "Memory allocation error." */
    STUDY_WORKER_MEMORY = 3, /* "Memory allocation error in worker thread." */
    STUDY_MUTEX = 4,         /* "Mutex init failed." */
    STUDY_STOPPED = 5        /* the host's poll asked to stop; no result */
};

enum StudyGeomKind { STUDY_GRID = 0, STUDY_FACES = 1, STUDY_GRAPH = 2, STUDY_NEIGHBOURHOOD = 3 };
enum StudyScheme { STUDY_SCHEME_DEFAULT = -1, STUDY_FLIP = 0, STUDY_PERM = 1, STUDY_BOTH = 2 };

/* Room for any message the core writes (the hosts' buffers are this size). */
enum { STUDY_MESSAGE_BYTES = 256 };

/* Largest n_perm: rows of the null and counts stay int32. */
enum { STUDY_MAX_PERM = 2147483647 };

/* Most numbers (N x n_perm) save_rearrangements keeps: 1 GiB of doubles. */
enum { STUDY_MAX_SAVED = 134217728 };

/* The data, design, contrasts and geometry, all column-major. Exactly one of
 * y_single / y_double is set. Only read, by study_plan and study_run, and
 * must outlive both. */
struct StudyInput {
    const float *y_single; /* M x N: every element, or the mask's only (M) */
    const double *y_double;
    int32_t V;       /* elements */
    int32_t N;       /* subjects (maps) */
    const double *X; /* N x P */
    int32_t P;
    const double *C; /* K x P, one t-contrast per row */
    int32_t K;
    int32_t geom_kind;    /* StudyGeomKind */
    int32_t nx, ny, nz;   /* STUDY_GRID: nx * ny * nz == V */
    const int32_t *faces; /* STUDY_FACES: F x 3, 1-based vertex numbers */
    int32_t F;
    /* STUDY_GRAPH: compressed columns of a V x V symmetric adjacency,
     * 0-based: the neighbours of element j are graph_list[graph_offsets[j] ..
     * graph_offsets[j + 1] - 1], in any order; the diagonal is ignored. */
    const int64_t *graph_offsets;
    const int64_t *graph_list;
    /* STUDY_NEIGHBOURHOOD: a grid or mesh the host has built already (a
     * mesh's arrays as the engine's faces.h and adjacency make them, for V
     * elements), only read, which must outlive the plan. */
    const Neighbourhood *nbhd;
    const uint8_t *mask; /* V entries (nonzero = in), or null for the default */
    /* Rows of Y: V, one per element; or fewer, one per element of the
     * mask (which must be given and have M elements), in ascending element
     * order, so that a host need not hold the data outside the mask. Such
     * a Y is the whole one with zeros outside the mask: the same results
     * and the same digest. */
    int32_t M;
    /* Exchangeability blocks: N x L whole numbers, column-major, highest
     * level first (Winkler et al. 2015), or null for none (L = 0). With one
     * column the numbers are labels and opts.whole_block says how they
     * move; with more, a positive number lets the sub-blocks under it move
     * as wholes and a negative one keeps them in place. */
    const int32_t *blocks;
    int32_t L;
    /* Variance groups: N labels (any int32 values), or null for one group
     * (or for the groups opts.vg_auto derives from the blocks). */
    const int32_t *vg;
    /* F-tests: J x K, column-major; row j's nonzero entries select the rows
     * of C tested jointly (null when J = 0). */
    const double *ftests;
    int32_t J;
};

/* Where the time of a run went, for benchmarks: seconds on the calling
 * thread (mask, observed, pool, pvalues) and seconds summed over the
 * workers (statistic, passes, counts, tail). */
struct StudyTimes {
    double mask;      /* the default mask */
    double observed;  /* the observed maps */
    double pool;      /* the pool, from its start to its last join */
    double statistic; /* rearrangements, their weights and statistic maps */
    double passes;    /* TFCE */
    double counts;    /* maxima and counts */
    double tail;      /* each worker's wait from its last claim to the last join */
    double pvalues;   /* the counts summed and the p-values */
    int32_t workers;
};

/* Every option; study_options_default gives the documented defaults. */
struct StudyOptions {
    int64_t n_perm; /* rearrangements, the unpermuted data included */
    int32_t scheme; /* StudyScheme; DEFAULT: flip for one constant column, else perm */
    double E;       /* NaN: 0.5 on a grid, 1 on a mesh or graph */
    double H;       /* NaN: 2 */
    int32_t tail;   /* 0 two-sided (|TFCE|, both signs enhanced), 1, -1 */
    uint64_t seed;  /* generator key */
    int64_t first;  /* chunk [first, last]; 0, 0: the whole 1..n_perm */
    int64_t last;
    int32_t n_threads; /* 0: cores; at most 256 */
    /* Called from the calling thread only, between its own rearrangements,
     * at most every five seconds once a call has run for five seconds
     * (null: silent). */
    void (*progress)(void *context, int64_t done, int64_t total, double elapsed_s);
    void *progress_context;
    /* One column of blocks: 0 shuffles rows within each block (randomise's
     * -e), 1 shuffles whole blocks of equal size (--permuteBlocks). Refused
     * with more than one column. */
    int32_t whole_block;
    /* Variance groups from the blocks: rows that a rearrangement can swap
     * share a group (refused together with in->vg). */
    int32_t vg_auto;
    /* Asked from the calling thread between its rearrangements, at most
     * about every 50 ms; nonzero stops the study (STUDY_STOPPED) within a
     * claim of every worker. Null: never stops. */
    int32_t (*poll)(void *context);
    void *poll_context;
    /* The family-wise p-values: StudyAccel (NONE, the exact counts; TAIL,
     * the null's tail fitted where it helps). */
    int32_t accel;
    /* Keep every rearrangement of the chunk in the result (its
     * rearrangements field). */
    int32_t save_rearrangements;
    /* Filled by study_run when not null; null (the default) reads no
     * clock. */
    StudyTimes *times;
    /* Family-wise correction across every test of the call, the contrasts
     * and F-tests together, beside each test's own (the p_cfwe fields). */
    int32_t correct_contrasts;
    /* Cluster inference at a cluster-forming threshold: a value of the
     * statistic oriented by the tail (|t|, t or -t; F), or with cluster_p
     * the value whose parametric p (t with N - rank degrees of freedom,
     * two-sided when tail is 0; F with (s, N - rank)) is cluster_p, per
     * test. NaN for none (the default). */
    double cluster_threshold;
    double cluster_p;
    /* A grid's neighbours: 6, 18 or 26 (0: the default, 26); a mesh or
     * graph takes its edges and refuses anything but 26. */
    int32_t connectivity;
};

void study_options_default(StudyOptions *o);

enum StudyTestKind { STUDY_TEST_T = 0, STUDY_TEST_F = 1 };

/* One test's algebra, in the coordinates of Q (the orthonormal basis of
 * the columns of X, N x rank): the tested space is spanned by the columns
 * of u, the nuisance (the model under the null hypothesis, X null(C') for
 * the contrasts C tested, after Smith et al. 2007 and Winkler et al. 2014,
 * Appendix A) by qz = Q times an orthonormal basis of the complement of
 * u. Freedman-Lane rearranges the residuals e = y - qz qz'y; for a
 * rearranged w, with g = Q'w and ResSS = ||w||^2 - ||g||^2,
 *   t = u'g / sqrt(ResSS / dof * cvc)             (s = 1, cvc = u'u)
 *   F = ||u'g||^2 / (s ResSS / dof)                (u orthonormal)
 * and, with variance groups, Aspin-Welch's v and the G statistic. */
struct StudyTest {
    int32_t kind; /* StudyTestKind */
    int32_t s;    /* rank of the tested space: 1 for t */
    int32_t tail; /* the plan's tail for t, 1 for F */
    double *a;    /* N, t only: (c pinv(X))', so that c beta = a'y */
    double *u;    /* rank x s */
    double cvc;   /* c pinv(X'X) c' for t, 1 for F */
    double *qz;   /* N x rz */
    int32_t rz;
};

/* The exchangeability tree of the blocks, flattened. Node 0 is the root;
 * a node's children are child_list[child_start[n] .. child_start[n + 1]),
 * in the order that matches the leaves of exchangeable siblings; leaves
 * are the rows. */
struct StudyTree {
    void *block; /* every array below lies in this one allocation */
    int32_t n_nodes;
    int32_t *child_start; /* n_nodes + 1 */
    int32_t *child_list;  /* children: node numbers, or -1 - row for a row */
    int8_t *whole;        /* n_nodes: children move as wholes */
    int32_t *leaf_start;  /* n_nodes: first of the node's rows in leaves */
    int32_t *leaf_count;  /* n_nodes */
    int32_t *leaves;      /* N rows in canonical order */
    /* Sign flips: independent units (a row, or a whole sub-block), each row
     * flipped by the product of its units' bits. */
    int32_t n_units;
    int32_t *unit_of_row_start; /* N + 1 */
    int32_t *unit_of_row;       /* the units of each row */
};

/* A study's settings as the plan settles them, the defaults resolved and
 * n_perm the distinct count when exhaustive: the one record the hosts
 * show a study's settings from and its chunks carry. */
struct StudySettings {
    int32_t V, N, P, K, J; /* elements, subjects, design columns, contrasts, F-tests */
    int64_t n_perm;        /* rearrangements of the whole study */
    int32_t exhaustive;
    int64_t first, last, rows; /* the chunk; rows = last - first + 1 */
    int32_t scheme;            /* STUDY_FLIP, STUDY_PERM or STUDY_BOTH */
    double E, H;
    int32_t tail;
    uint64_t seed;
    int32_t n_threads; /* as asked: 0 for the processors the process may use */
    int32_t n_vg;      /* variance groups; more than one: v and G */
    int32_t whole_block, vg_auto;
    int32_t accel;               /* StudyAccel */
    int32_t save_rearrangements; /* the rearrangements field holds N x rows */
    int32_t correct_contrasts;
    int32_t clusters;     /* cluster inference asked (cluster_threshold or cluster_p) */
    int32_t connectivity; /* a grid's 6, 18 or 26; 0 on a mesh or graph */
};

/* What study_plan settles: the settings, the algebra, the Neighbourhood,
 * the mask, the variance groups and the rearrangements' structure. Owned
 * by the plan; study_plan_free releases it (also a partly filled one). A
 * plan made without a mask in the input holds the default mask only once
 * study_run has made it (the plan alone never reads all of Y), so a host
 * may plan a call once just to check it and size its outputs. */
struct StudyPlan {
    const StudyInput *in;
    StudySettings set;
    int32_t T; /* tests: the K contrasts, then the J F-tests */
    int32_t rank;
    double *q;        /* N x rank, orthonormal basis of the columns of X */
    StudyTest *tests; /* T */
    Neighbourhood nbhd;
    int32_t *owned_offsets; /* adjacency arrays of a mesh or graph */
    int32_t *owned_list;
    int32_t *owned_rows;
    uint8_t *mask;      /* V: as given, or the default one made by study_run */
    int32_t *vg_of_row; /* N: the variance group of every row (0-based) */
    /* With more than one group, per group g: the sum of its rows' diagonal
     * of I - QQ' (its residual degrees of freedom), its row count and
     * Q_g'Q_g (rank x rank), in one allocation; null otherwise. */
    double *vg_dof, *vg_rows, *vg_qq;
    /* Exhaustive permutations without blocks: the group of every row (rows
     * with identical design rows and variance groups share one) and the
     * lexicographic rank of the identity. */
    int32_t *group; /* N */
    int32_t n_groups;
    int64_t perm_count; /* distinct permutations (1 for 'flip') */
    int64_t identity_rank;
    int32_t has_tree; /* blocks were given: rearrangements follow tree */
    StudyTree tree;
    void (*progress)(void *, int64_t, int64_t, double);
    void *progress_context;
    int32_t (*poll)(void *);
    void *poll_context;
    StudyTimes *times;
    double *cluster_thr; /* T: each test's cluster-forming threshold, oriented (or null) */
    /* The widest forms of the statistic's kernel the run may take, on
     * wide_level's scale (engine/cpu.h): the processor's, as study_plan
     * sets it, or lower, to hold the forms side by side. */
    int32_t widest;
};

/* Checks the input and options, does the design algebra, builds the
 * geometry and copies a given mask. Returns STUDY_OK, or a status with a full sentence in
 * message (STUDY_MESSAGE_BYTES). On any status the plan may be passed to
 * study_plan_free. */
int32_t study_plan(const StudyInput *in, const StudyOptions *opts, StudyPlan *plan, char *message);
void study_plan_free(StudyPlan *plan);

/* Sets the chunk a made plan runs, [first, last] of 1..n_perm (0, 0: all
 * of them), as opts.first and opts.last do in study_plan (which calls it),
 * so that one plan serves every chunk a host runs of it. STUDY_OK, or
 * STUDY_BAD_INPUT with the message (the plan then unchanged). */
int32_t study_plan_chunk(StudyPlan *plan, int64_t first, int64_t last, char *message);

/* The results of one call (a chunk or the whole study), in buffers the host
 * provides with the sizes below; study_run writes every element.
 * Orientation of "extreme": tail 0 |x|, tail 1 x, tail -1 -x. A p-value is
 * the number of the record's rearrangements at least as extreme as the
 * observed (the observed included when 1 is among them) over their number. */
struct StudyResult {
    float *t;          /* V x K, 0 outside the mask (v with variance groups) */
    float *tfce;       /* V x K */
    double *p_fwe;     /* V x K: TFCE against the null of the map maxima */
    double *p_unc;     /* V x K: counts / rows */
    double *p_fwe_t;   /* V x K: t against the null of its own maxima */
    double *counts;    /* V x K: rearrangements at least as extreme */
    double *null_tfce; /* rows x K: oriented maximum of each rearrangement's TFCE */
    double *null_t;    /* rows x K: same for t */
    uint8_t *mask;     /* V */
    uint64_t *digest;  /* 2: the plan's digest (study_plan_digest), made beside the run */
    /* The F-tests, the same for J columns (F, or G with variance groups;
     * always one-sided: larger is more extreme). Null when J is 0. */
    float *f, *f_tfce;
    double *f_p_fwe, *f_p_unc, *f_p_fwe_f, *f_counts;
    double *null_f_tfce, *null_f; /* rows x J */
    /* Per family-wise p field, the mark of the elements whose p came from
     * the tail's fit (1), all 0 with accel 'none', and every test's fit
     * (STUDY_TAIL_FIT_ROWS x K or x J, study_tail_fit_row). */
    uint8_t *p_fwe_gpd, *p_fwe_t_gpd, *f_p_fwe_gpd, *f_p_fwe_f_gpd;
    double *p_fwe_gpdfit, *p_fwe_t_gpdfit, *f_p_fwe_gpdfit, *f_p_fwe_f_gpdfit;
    /* With save_rearrangements, N x rows: entry (i, k) is the 1-based
     * source row that position i takes in the chunk's k-th rearrangement,
     * negative where that row's sign is flipped (study_rearrangement's perm
     * and signs); 0 x 0 otherwise. */
    double *rearrangements;
    /* The statistic element by element: its uncorrected p and the counts
     * it comes from, and Benjamini-Hochberg adjusted p-values within the
     * mask of TFCE's p_unc (p_fdr) and of p_unc_t (p_fdr_t); V x K, the
     * F-tests' V x J. */
    double *p_unc_t, *counts_t, *p_fdr, *p_fdr_t;
    double *f_p_unc_f, *f_counts_f, *f_p_fdr, *f_p_fdr_f;
    /* With correct_contrasts, TFCE and the statistic corrected over every
     * test of the call together (null otherwise). */
    double *p_cfwe, *p_cfwe_t, *f_p_cfwe, *f_p_cfwe_f;
    /* Cluster inference (null without it): each test's threshold (1 x K),
     * the observed clusters' numbers per element (V x K, 0 outside any,
     * numbered by extent, largest first), each rearrangement's largest
     * extent and mass (rows x K), the FWE p of each element's cluster's
     * extent and mass (V x K, 1 outside), and with correct_contrasts those
     * across every test; the F-tests' the same by J. */
    double *cluster_threshold, *cluster_labels, *null_clustere, *null_clusterm;
    double *p_clustere, *p_clusterm, *p_cfwe_clustere, *p_cfwe_clusterm;
    double *f_cluster_threshold, *f_cluster_labels, *null_f_clustere, *null_f_clusterm;
    double *f_p_clustere, *f_p_clusterm, *f_p_cfwe_clustere, *f_p_cfwe_clusterm;
};

/* Runs the plan's chunk: the default mask when none was given, the
 * observed maps on the calling thread, the rearrangements on a pool of
 * n_threads (0: the cores, at most 256) with the calling thread among them,
 * the digest on a thread of its own beside them. A thread that cannot be
 * started is no error. Returns STUDY_OK, STUDY_NO_MEMORY,
 * STUDY_WORKER_MEMORY (the results are complete, but a worker could not get
 * its memory) or STUDY_MUTEX (message filled). res->digest may be null. */
int32_t study_run(const StudyPlan *plan, const StudyResult *res, char *message);

/* ---------------------------------------------------------------------- */
/* The result's fields                                                     */
/* ---------------------------------------------------------------------- */

/* A field's class and shape in a host's terms: single, double or logical
 * arrays, or text; maps are V x K (contrasts) or V x J (F-tests), maxima
 * rows x K or rows x J. */
enum StudyFieldClass {
    STUDY_CLASS_SINGLE,
    STUDY_CLASS_DOUBLE,
    STUDY_CLASS_LOGICAL,
    STUDY_CLASS_TEXT,
    STUDY_CLASS_TABLE /* the clusters' table, which a host makes by study_cluster_table */
};
enum StudyFieldShape {
    STUDY_SHAPE_V_K,
    STUDY_SHAPE_ROWS_K,
    STUDY_SHAPE_V_J,
    STUDY_SHAPE_ROWS_J,
    STUDY_SHAPE_V, /* V x 1 */
    STUDY_SHAPE_SCALAR,
    STUDY_SHAPE_PAIR, /* 1 x 2: perms, [first last] */
    STUDY_SHAPE_TEXT,
    STUDY_SHAPE_FIT_K, /* STUDY_TAIL_FIT_ROWS x K */
    STUDY_SHAPE_FIT_J,
    STUDY_SHAPE_N_SAVED, /* N x rows with save_rearrangements, 0 x 0 without */
    STUDY_SHAPE_ONE_K,   /* 1 x K */
    STUDY_SHAPE_ONE_J,
    STUDY_SHAPE_TABLE /* rows of STUDY_CLUSTER_COLUMNS, as many as there are clusters */
};
/* When a field has columns: always, or only with a setting on (0 columns
 * otherwise). */
enum StudyFieldWhen {
    STUDY_WHEN_ALWAYS,
    STUDY_WHEN_CORRECT_CONTRASTS,
    STUDY_WHEN_CLUSTERS,
    STUDY_WHEN_CLUSTERS_ACROSS /* clusters and correct_contrasts */
};

/* The fields in their order (fields.cpp). */
enum StudyFieldId {
    STUDY_FIELD_T,
    STUDY_FIELD_TFCE,
    STUDY_FIELD_P_FWE,
    STUDY_FIELD_P_UNC,
    STUDY_FIELD_P_FWE_T,
    STUDY_FIELD_NULL_TFCE,
    STUDY_FIELD_NULL_T,
    STUDY_FIELD_COUNTS,
    STUDY_FIELD_F,
    STUDY_FIELD_F_TFCE,
    STUDY_FIELD_F_P_FWE,
    STUDY_FIELD_F_P_UNC,
    STUDY_FIELD_F_P_FWE_F,
    STUDY_FIELD_NULL_F_TFCE,
    STUDY_FIELD_NULL_F,
    STUDY_FIELD_F_COUNTS,
    /* voxelwise, FDR and across contrasts */
    STUDY_FIELD_P_UNC_T,
    STUDY_FIELD_COUNTS_T,
    STUDY_FIELD_P_FDR,
    STUDY_FIELD_P_FDR_T,
    STUDY_FIELD_F_P_UNC_F,
    STUDY_FIELD_F_COUNTS_F,
    STUDY_FIELD_F_P_FDR,
    STUDY_FIELD_F_P_FDR_F,
    STUDY_FIELD_P_CFWE,
    STUDY_FIELD_P_CFWE_T,
    STUDY_FIELD_F_P_CFWE,
    STUDY_FIELD_F_P_CFWE_F,
    /* clusters */
    STUDY_FIELD_CLUSTER_THRESHOLD,
    STUDY_FIELD_CLUSTER_LABELS,
    STUDY_FIELD_NULL_CLUSTERE,
    STUDY_FIELD_NULL_CLUSTERM,
    STUDY_FIELD_P_CLUSTERE,
    STUDY_FIELD_P_CLUSTERM,
    STUDY_FIELD_P_CFWE_CLUSTERE,
    STUDY_FIELD_P_CFWE_CLUSTERM,
    STUDY_FIELD_F_CLUSTER_THRESHOLD,
    STUDY_FIELD_F_CLUSTER_LABELS,
    STUDY_FIELD_NULL_F_CLUSTERE,
    STUDY_FIELD_NULL_F_CLUSTERM,
    STUDY_FIELD_F_P_CLUSTERE,
    STUDY_FIELD_F_P_CLUSTERM,
    STUDY_FIELD_F_P_CFWE_CLUSTERE,
    STUDY_FIELD_F_P_CFWE_CLUSTERM,
    STUDY_FIELD_CLUSTERS,
    STUDY_FIELD_N_PERM,
    STUDY_FIELD_PERMS,
    STUDY_FIELD_EXHAUSTIVE,
    STUDY_FIELD_SCHEME,
    STUDY_FIELD_SEED,
    STUDY_FIELD_E,
    STUDY_FIELD_H,
    STUDY_FIELD_TAIL,
    STUDY_FIELD_N_VG,
    STUDY_FIELD_CORRECT_CONTRASTS,
    STUDY_FIELD_CLUSTER_INFERENCE,
    STUDY_FIELD_CONNECTIVITY,
    STUDY_FIELD_MASK,
    STUDY_FIELD_DIGEST,
    /* the tail of the null and the rearrangements */
    STUDY_FIELD_P_FWE_GPD,
    STUDY_FIELD_P_FWE_T_GPD,
    STUDY_FIELD_F_P_FWE_GPD,
    STUDY_FIELD_F_P_FWE_F_GPD,
    STUDY_FIELD_P_FWE_GPDFIT,
    STUDY_FIELD_P_FWE_T_GPDFIT,
    STUDY_FIELD_F_P_FWE_GPDFIT,
    STUDY_FIELD_F_P_FWE_F_GPDFIT,
    STUDY_FIELD_ACCEL,
    STUDY_FIELD_SAVE_REARRANGEMENTS,
    STUDY_FIELD_REARRANGEMENTS,
    STUDY_FIELD_COUNT
};

struct StudyField {
    const char *name;
    int32_t cls;   /* StudyFieldClass */
    int32_t shape; /* StudyFieldShape */
    int32_t chunk; /* a chunk carries it (the p-values are remade by the merge) */
    int32_t when;  /* StudyFieldWhen */
};
extern const StudyField STUDY_FIELDS[STUDY_FIELD_COUNT];

/* Whether a field is an array (a map, maxima, the mask), not a setting. */
int32_t study_field_is_array(int32_t field);
/* The rows and columns of a field for a study of these settings. */
void study_field_size(int32_t field, const StudySettings *s, size_t *rows, size_t *cols);
/* Points the result's array of an array field at data (settings: nothing). */
void study_result_bind(StudyResult *res, int32_t field, void *data);
/* The value of a numeric setting field (n_perm, exhaustive, seed, E, H,
 * tail, n_vg, correct_contrasts, connectivity). */
double study_setting_number(int32_t field, const StudySettings *s);
/* Sets a numeric setting field from its value (study_setting_number's
 * inverse; the host has checked that the value is one the field holds). */
void study_setting_put(int32_t field, StudySettings *s, double x);
/* The text of a text setting field (scheme, accel; not the digest). */
const char *study_setting_text(int32_t field, const StudySettings *s);
/* Sets a text setting field from its text; 0 when it holds no such text. */
int32_t study_setting_text_put(int32_t field, StudySettings *s, const char *text);
/* 'none' or 'tail'. */
const char *study_accel_name(int32_t accel);
/* The accel of that name, or -1. */
int32_t study_accel_code(const char *name);
/* 'flip', 'perm' or 'both'. */
const char *study_scheme_name(int32_t scheme);
/* The scheme of that name, or -1. */
int32_t study_scheme_code(const char *name);

/* ---------------------------------------------------------------------- */
/* Chunks and their merge                                                  */
/* ---------------------------------------------------------------------- */

/* A chunk as a host reads it back: the settings and the arrays of its
 * result, only read. */
struct StudyChunk {
    int32_t V, K, J;
    int64_t n_perm, first, last;
    int32_t exhaustive;
    uint64_t digest[2];
    const float *t, *tfce;
    const double *counts;
    const double *null_tfce, *null_t;
    const uint8_t *mask;
    int32_t tail;
    const float *f, *f_tfce; /* the F-tests' arrays, as StudyResult's */
    const double *f_counts;
    const double *null_f_tfce, *null_f;
    int32_t N, accel, save_rearrangements;
    const double *rearrangements;        /* N x (last - first + 1), or none */
    const double *counts_t, *f_counts_f; /* the statistics' counts */
    int32_t correct_contrasts;
    int32_t clusters; /* and then the clusters' arrays: */
    const double *cluster_threshold, *cluster_labels, *null_clustere, *null_clusterm;
    const double *f_cluster_threshold, *f_cluster_labels, *null_f_clustere, *null_f_clusterm;
};

/* A chunk as a host read it back by the table: its settings, its digest
 * and the arrays of the fields a chunk carries (bound with
 * study_result_bind; null for the F-tests' when J is 0). */
void study_chunk_read(StudyChunk *c, const StudySettings *s, const uint64_t digest[2],
                      const StudyResult *arrays);

/* Checks that the chunks come from one study (same digest and sizes) and
 * cover 1..n_perm exactly once, in any order. On success *order holds the
 * chunk numbers sorted by their first rearrangement (malloc'd, n entries).
 * Messages name the chunk or the range. */
int32_t study_merge_check(const StudyChunk *chunks, int32_t n, int32_t **order, char *message);

/* Writes the merged result (n_perm rows) into res, sized as a single call's
 * result: the observed maps and the mask from the first chunk, counts
 * summed, the null rows in order, the p-values from them. */
int32_t study_merge(const StudyChunk *chunks, int32_t n, const int32_t *order,
                    const StudyResult *res, char *message);

/* Every p-value of a result from its observed maps, counts and null rows
 * (the settings' V, K, J, rows, tail and correct_contrasts): the one
 * function behind a call and a merge (pvalues.cpp). STUDY_OK or
 * STUDY_NO_MEMORY. */
int32_t study_pvalues(const StudySettings *s, const StudyResult *res);

/* The table of the observed clusters, one row per cluster of every test
 * (the contrasts' first, each test's clusters by their number), the
 * columns below: the test (1-based, contrasts 1..K then F-tests K+1..K+J),
 * the cluster's number, its extent (elements), its mass (the sum of the
 * oriented statistic), its peak element (1-based; the largest oriented
 * value, the lowest element among equals) and the statistic there, and
 * the p-values of its extent and mass, within its test and across the
 * tests (NaN without correct_contrasts). study_cluster_rows counts the
 * rows; study_cluster_table writes them into the columns (each of room for
 * the rows), from a result whose p-values are made. */
enum { STUDY_CLUSTER_COLUMNS = 10 };
extern const char *const STUDY_CLUSTER_COLUMN_NAMES[STUDY_CLUSTER_COLUMNS];
int64_t study_cluster_rows(const StudySettings *s, const StudyResult *res);
void study_cluster_table(const StudySettings *s, const StudyResult *res,
                         double *const columns[STUDY_CLUSTER_COLUMNS]);

/* ---------------------------------------------------------------------- */
/* Family-wise p-values against a null of maxima (tail.cpp)                */
/* ---------------------------------------------------------------------- */

/* How a family-wise p is made from a null of maxima: the exact count, or
 * with TAIL the null's upper tail approximated by a generalised Pareto
 * distribution (Winkler et al. 2016), which gives p below 1 / rows. */
enum StudyAccel { STUDY_ACCEL_NONE = 0, STUDY_ACCEL_TAIL = 1 };

/* The tail's fit: the threshold u, the shape and scale of the exceedances
 * z = x - u, P(Z > z) = (1 + shape z / scale)^(-1 / shape), how many
 * maxima lie above u, and the Anderson-Darling statistic of the fit with
 * its p. Unfitted: every number 0 (exceedances 0 says so). A host shows it as
 * STUDY_TAIL_FIT_ROWS numbers in that order (study_tail_fit_row). */
struct StudyTailFit {
    double threshold, shape, scale, exceedances, ad, ad_p;
};
enum { STUDY_TAIL_FIT_ROWS = 6 };
void study_tail_fit_row(const StudyTailFit *fit, double *out);

/* A null of maxima made ready for p-values: sorted, and fitted. */
struct StudyNull {
    const double *sorted; /* rows, ascending */
    int64_t rows;
    int32_t fitted; /* accel was TAIL and a threshold was accepted */
    StudyTailFit fit;
};

/* Copies the rows maxima of null (oriented: larger is more extreme) into
 * sorted and sorts them; with STUDY_ACCEL_TAIL fits the tail, using
 * scratch (room for rows doubles; unused, and may be null, with
 * STUDY_ACCEL_NONE). Allocates nothing. */
void study_null_prepare(StudyNull *nl, const double *null, int64_t rows, int32_t accel,
                        double *sorted, double *scratch);

/* The family-wise p of an oriented observed value x: with a fit and x above
 * its threshold, (exceedances / rows) P(Z > x - threshold), *from_tail set
 * to 1; otherwise the rows whose maximum is at least x over rows (x itself
 * among them when the observed data are), *from_tail 0. Every family-wise
 * p of a study is made here. */
double study_null_p(const StudyNull *nl, double x, uint8_t *from_tail);

/* The digest of a plan: a 128-bit hash of the data, design, contrasts,
 * geometry, mask (as given), settings and seed (not the chunk range, not the
 * thread count). Reads all of Y, so it is asked for separately. */
void study_plan_digest(const StudyPlan *plan, uint64_t digest[2]);

/* The digest as 32 lower-case hex digits and a terminating zero. */
void study_digest_hex(const uint64_t digest[2], char out[33]);
int32_t study_digest_parse(const char *hex, uint64_t digest[2]);

/* ---------------------------------------------------------------------- */
/* The generator                                                           */
/* ---------------------------------------------------------------------- */

/* Counter-based: draw d (0, 1, ...) of rearrangement k is
 *   key = mix64(seed + GOLDEN * k)
 *   draw = mix64(key + GOLDEN * (d + 1))
 * with GOLDEN = 0x9E3779B97F4A7C15 and mix64 the SplitMix64 finaliser
 * (z ^= z >> 30; z *= 0xBF58476D1CE4E5B9; z ^= z >> 27;
 * z *= 0x94D049BB133111EB; z ^= z >> 31), all modulo 2^64. */
uint64_t study_mix64(uint64_t z);
uint64_t study_draw(uint64_t seed, int64_t k, uint64_t d);

/* An integer uniform in [0, n) (n >= 1), by rejection: draws x until
 * x >= 2^64 mod n, returns x mod n. *d is the next draw index. */
uint64_t study_bounded(uint64_t seed, int64_t k, uint64_t *d, uint64_t n);

/* Rearrangement k as a permutation perm (position i takes source row
 * perm[i]) and signs (of source rows, +1 or -1). Random ones: Fisher-Yates
 * (for i = N-1 down to 1, swap i with a bounded draw in [0, i]) when the
 * scheme permutes, then one bit per row (bit i % 64 of the next draw per 64
 * rows, set = -1) when it flips. Under blocks, the same draws taken by the
 * tree (blocks.cpp): Fisher-Yates over the children of each positive node
 * in node order, then one bit per flip unit. Exhaustive ones: enumerated
 * (see rearrange.cpp and blocks.cpp). k == 1 is always the identity with
 * all signs +1. scratch has room for study_rearrangement_scratch(plan). */
void study_rearrangement(const StudyPlan *plan, int64_t k, int32_t *perm, double *signs,
                         int32_t *scratch);
size_t study_rearrangement_scratch(const StudyPlan *plan);

#endif
