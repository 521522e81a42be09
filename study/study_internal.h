/* What the study core's files share and the hosts do not need. */
#ifndef VORN_STUDY_INTERNAL_H
#define VORN_STUDY_INTERNAL_H

#include "study.h"

/* Writes text into message (STUDY_MESSAGE_BYTES) and returns status. */
int32_t study_say(char *message, int32_t status, const char *text);

int32_t study_svd(const double *A, int32_t n, int32_t p, double *u, double *v, double *s);
int64_t study_identity_rank(const StudyPlan *plan, int32_t *scratch);

#endif
