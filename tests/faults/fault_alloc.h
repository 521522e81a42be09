/*
 * The fault allocator of vorn_faults. The executable defines malloc,
 * calloc, realloc and free (glibc lets a program replace them) and exports
 * them, so the modules it loads allocate through it. They forward to the C
 * library's own allocator; only requests made from a module's code (the
 * caller's return address lies inside one of the module images registered
 * with fault_watch_module) are counted, and only while armed. The k-th
 * counted request fails. Blocks a module obtains while armed are recorded
 * until freed, so that a call can be checked to end with nothing held.
 * Allocations of the C library itself (thread stacks and TLS of
 * pthread_create, stdio) and of the stand-in libmx never count.
 */
#ifndef VORN_FAULT_ALLOC_H
#define VORN_FAULT_ALLOC_H

#include <stddef.h>

/* Registers the loaded image that holds `symbol` (e.g. mexFunction). */
void fault_watch_module(const void *symbol);

/* Starts counting module requests from zero; the fail_at-th one (1-based)
 * returns null, 0 fails none. Also forgets earlier records. */
void fault_arm(long fail_at);
void fault_disarm(void);

/* Module requests counted since fault_arm, the failed one included. */
long fault_requests(void);
/* Whether the armed failure was reached, and where: on the thread that
 * armed it or another, and how many mutex initialisations the host had
 * seen by then. */
int fault_injected(void);
int fault_injected_on_arming_thread(void);
long fault_mutex_inits_at_failure(void);

/* Blocks obtained by modules while armed and not yet freed. */
long fault_live_blocks(void);
size_t fault_live_bytes(void);

#endif
