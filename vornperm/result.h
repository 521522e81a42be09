/* The result record both vornperm and vornperm_merge hand back: one struct
 * whose fields are created in one place, so that a merge has exactly the
 * layout and classes of a single call. */
#ifndef VORN_PERM_RESULT_H
#define VORN_PERM_RESULT_H

#include "mex_api.h"
#include "study.h"

/* Creates the struct in *slot (plhs[0]) and every field, the scalar ones
 * from the study's settings and its digest, and points res at the arrays
 * the core fills. The seed is a double, or a uint64 beyond 2^53. Only host calls: the caller holds
 * no memory of its own then, so a host that cannot create an array ends the call cleanly. */
void result_create(const StudySettings *s, const uint64_t digest[2], StudyResult *res,
                   mxArray **slot);

/* Replaces the result's clusters field by the table of the observed
 * clusters of res (a study's or merge's, p-values made). */
void result_set_clusters(mxArray *result, const StudySettings *s, const StudyResult *res);

/* Writes a digest into the result's digest field (32 characters, made by
 * result_create). */
void result_set_digest(mxArray *result, const uint64_t digest[2]);

#endif
