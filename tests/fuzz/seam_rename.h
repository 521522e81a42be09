/*
 * Forced into the module and engine sources of the fuzz targets (CMake's
 * -include): their thread starts, locks and allocations become calls of
 * the host's seam (tests/standin/host_inject.cpp, built with
 * VORN_SEAM_RENAMED). The system headers are included first, so that their
 * declarations keep the real names and their include guards keep the
 * module's own includes from undoing the renaming.
 */
#ifndef VORN_FUZZ_SEAM_RENAME_H
#define VORN_FUZZ_SEAM_RENAME_H

#include <pthread.h>
#include <stdlib.h>

#include <cstdlib>

extern "C" {
int vorn_seam_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                             void *arg);
int vorn_seam_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
void *vorn_seam_malloc(size_t n);
void *vorn_seam_calloc(size_t n, size_t size);
void vorn_seam_free(void *p);
}

#define pthread_create vorn_seam_pthread_create
#define pthread_mutex_init vorn_seam_pthread_mutex_init
#define malloc vorn_seam_malloc
#define calloc vorn_seam_calloc
#define free vorn_seam_free

#endif
