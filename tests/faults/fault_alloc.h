/*
 * The fault allocator of vorn_faults, the allocation hook of the seam
 * (host.h). The executable defines malloc, calloc, realloc and free (glibc
 * lets a program replace them) and exports them, so the modules it loads
 * allocate through it. They forward to the C library's own allocator; only
 * requests made from a module's code (the caller's return address lies
 * inside one of the module images registered with fault_watch_module) go to
 * the seam, and only while armed; the seam counts them and fails the
 * k-th. Blocks a module obtains while armed are recorded until freed, so
 * that a call can be checked to end with nothing held.
 * Allocations of the C library itself (thread stacks and TLS of
 * pthread_create, stdio) and of the stand-in libmx never count.
 */
#ifndef VORN_FAULT_ALLOC_H
#define VORN_FAULT_ALLOC_H

#include <stddef.h>

/* Registers the loaded image that holds `symbol` (e.g. mexFunction). */
void fault_watch_module(const void *symbol);

/* Forgets earlier records and arms the seam (host_alloc_arm): the
 * fail_at-th module request (1-based) returns null, 0 fails none. */
void fault_arm(long fail_at);
void fault_disarm(void);

/* Blocks obtained by modules while armed and not yet freed. */
long fault_live_blocks(void);
size_t fault_live_bytes(void);

#endif
