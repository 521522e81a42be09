/*
 * A study's options in one table: each option's name, how a value a host
 * read becomes the StudyOptions field, the check of that field, and the one
 * message that refuses it. The hosts only read a value in their own types
 * (an mxArray, a Python object) into a StudyValue and hand it here; the
 * core's own check of a StudyOptions record uses the same rows, so an
 * option is checked, and its refusal worded, once.
 *
 * The array options (mask, blocks, the labels of vg, ftests) have their
 * class and shape read by the host, which refuses them with the row's
 * message; what their entries say is the core's to check.
 */
#ifndef VORN_STUDY_OPTIONS_H
#define VORN_STUDY_OPTIONS_H

#include <stdint.h>

#include "study.h"

enum StudyOptionId {
    STUDY_OPTION_N_PERM,
    STUDY_OPTION_SCHEME,
    STUDY_OPTION_E,
    STUDY_OPTION_H,
    STUDY_OPTION_TAIL,
    STUDY_OPTION_MASK,
    STUDY_OPTION_SEED,
    STUDY_OPTION_PERMS,
    STUDY_OPTION_N_THREADS,
    STUDY_OPTION_PROGRESS,
    STUDY_OPTION_BLOCKS,
    STUDY_OPTION_WHOLE_BLOCK,
    STUDY_OPTION_VG,
    STUDY_OPTION_FTESTS,
    STUDY_OPTION_ACCEL,
    STUDY_OPTION_SAVE_REARRANGEMENTS,
    STUDY_OPTION_CORRECT_CONTRASTS,
    STUDY_OPTION_CLUSTER_THRESHOLD,
    /* grid connectivity */
    STUDY_OPTION_CONNECTIVITY,
    STUDY_OPTION_COUNT
};

enum StudyValueKind { STUDY_VALUE_NUMBERS, STUDY_VALUE_TEXT, STUDY_VALUE_OTHER };

/* Numbers a value keeps: two, for perms' [first last]. */
enum { STUDY_VALUE_NUMBERS_KEPT = 2 };

/* An option's value as a host read it. */
struct StudyValue {
    int32_t kind;  /* StudyValueKind; OTHER for anything else (a cell, a dict, complex) */
    int32_t count; /* NUMBERS: how many the host holds (the first two are kept) */
    double number[STUDY_VALUE_NUMBERS_KEPT];
    int32_t logical; /* NUMBERS of the host's true/false type (logical, bool) */
    /* NUMBERS of an integer type whose first number lies in 0..2^64-1:
     * that number exactly (a double holds whole numbers exactly up to
     * 2^53 only). */
    int32_t has_unsigned;
    uint64_t unsigned_value;
    const char *text; /* TEXT: zero-terminated */
};

struct StudyOptionRow {
    const char *name;
    const char *message;
    const char *also; /* a second message the option words, or null */
    /* Sets the option from a host's value; returns NULL, or the message
     * that refuses it (the row's, or a second one the option words). Null
     * for the array options, which the host reads. */
    const char *(*take)(const StudyValue *v, StudyOptions *o);
    /* Checks the record's field (its default included): NULL, or the
     * message. Null when the field allows whatever its type holds. */
    const char *(*check)(const StudyOptions *o);
};
extern const StudyOptionRow STUDY_OPTIONS[STUDY_OPTION_COUNT];

/* The row of an option named `name`, or -1. */
int32_t study_option_find(const char *name);

/* Sets option `id` of o from v; returns NULL, or the message that refuses
 * it. progress is checked only (the host installs its own report). */
const char *study_option_take(int32_t id, const StudyValue *v, StudyOptions *o);

/* NULL, or the sentence that refuses o's connectivity for a mesh or a
 * graph: only a grid has a choice of neighbours, so anything but the
 * default (26, or 0) is refused there rather than ignored. */
const char *study_connectivity_on_mesh(const StudyOptions *o);

/* Checks every field of a record by the table; STUDY_OK or STUDY_BAD_INPUT
 * with the option's message. */
int32_t study_options_check(const StudyOptions *o, char *message);

/* The line opts.progress shows: rearrangements done, the time elapsed and
 * an estimate of the time left, with a newline (STUDY_MESSAGE_BYTES). */
void study_progress_line(char *line, int64_t done, int64_t total, double elapsed_s);

#endif
