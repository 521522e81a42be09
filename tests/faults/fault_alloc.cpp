/*
 * Replaces the program's malloc family so that requests from registered module code can be
 * counted, refused and tracked until freed. fault_watch_module has to record the executable
 * address ranges first; malloc, calloc and realloc then compare their caller's address with them
 * while the seam is armed. Admitted blocks go into a fixed hash table under a spin lock, with the
 * live totals in atomics. fault_arm wipes that state; fault_disarm leaves it readable, and later
 * frees still update it.
 */
#include "fault_alloc.h"

#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

#include <atomic>

#include "host.h"

extern "C" {
// glibc's own entry points; calling malloc by name from here would re-enter the replacement.
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
}

/* ---- module images ---- */

enum { MAX_RANGES = 64 };
struct Range {
    uintptr_t lo, hi;
};
static Range g_ranges[MAX_RANGES];
static std::atomic<int> g_range_count(0);

struct FindImage {
    uintptr_t base;
};

static int add_image_segments(struct dl_phdr_info *info, size_t, void *data)
{
    const FindImage *f = (const FindImage *)data;
    if ((uintptr_t)info->dlpi_addr != f->base) return 0;
    int n = g_range_count.load();
    for (int i = 0; i < info->dlpi_phnum && n < MAX_RANGES; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        g_ranges[n].lo = info->dlpi_addr + ph.p_vaddr;
        g_ranges[n].hi = g_ranges[n].lo + ph.p_memsz;
        ++n;
    }
    g_range_count.store(n);
    return 1;
}

void fault_watch_module(const void *symbol)
{
    Dl_info info;
    if (dladdr(symbol, &info) == 0) return;
    /* dli_fbase is the image's load address; for a shared object that is
     * dlpi_addr plus the first segment's vaddr (zero for our modules). */
    FindImage f = {(uintptr_t)info.dli_fbase};
    dl_iterate_phdr(add_image_segments, &f);
}

static bool from_module(const void *ret)
{
    const uintptr_t a = (uintptr_t)ret;
    const int n = g_range_count.load(std::memory_order_relaxed);
    for (int i = 0; i < n; ++i)
        if (a >= g_ranges[i].lo && a < g_ranges[i].hi) return true;
    return false;
}

/* ---- live blocks: open addressing, guarded by a spin lock ---- */

enum { TABLE_SIZE = 1 << 16 };
// Marks a removed entry. Zero would end a probe early and hide a block that had collided and been
// stored further on; 1 cannot be a block address because of malloc's alignment.
static const uintptr_t TOMBSTONE = 1;
struct Slot {
    uintptr_t p;
    size_t n;
};
static Slot g_table[TABLE_SIZE];
static std::atomic_flag g_table_lock = ATOMIC_FLAG_INIT;
static std::atomic<long> g_live(0);
static std::atomic<size_t> g_live_bytes(0);
static std::atomic<int> g_table_full(0);

static void lock_table(void)
{
    while (g_table_lock.test_and_set(std::memory_order_acquire)) {
    }
}
static void unlock_table(void) { g_table_lock.clear(std::memory_order_release); }

// Drops the low four bits, which alignment leaves at zero on 64-bit glibc, then scatters
// neighbours: 0x1000 and 0x1020 land in slots 0xB100 and 0xA462.
static size_t slot_of(uintptr_t p) { return (size_t)((p >> 4) * 2654435761u) & (TABLE_SIZE - 1); }

static void track_add(void *p, size_t n)
{
    lock_table();
    size_t i = slot_of((uintptr_t)p);
    for (size_t probes = 0; probes < TABLE_SIZE; ++probes, i = (i + 1) & (TABLE_SIZE - 1)) {
        if (g_table[i].p == 0 || g_table[i].p == TOMBSTONE) {
            g_table[i].p = (uintptr_t)p;
            g_table[i].n = n;
            g_live.fetch_add(1);
            g_live_bytes.fetch_add(n);
            unlock_table();
            return;
        }
    }
    g_table_full.store(1);
    unlock_table();
}

static void track_remove(void *p)
{
    lock_table();
    size_t i = slot_of((uintptr_t)p);
    for (size_t probes = 0; probes < TABLE_SIZE; ++probes, i = (i + 1) & (TABLE_SIZE - 1)) {
        // A never-used slot ends the chain: the block was not recorded, so the totals stay as they
        // are.
        if (g_table[i].p == 0) break;
        if (g_table[i].p == (uintptr_t)p) {
            g_live.fetch_sub(1);
            g_live_bytes.fetch_sub(g_table[i].n);
            g_table[i].p = TOMBSTONE;
            break;
        }
    }
    unlock_table();
}

void fault_arm(long fail_at)
{
    // Disarming first keeps new module requests from being recorded during the wipe; arming last
    // lets the counting start from zero.
    host_alloc_disarm();
    lock_table();
    memset(g_table, 0, sizeof g_table);
    unlock_table();
    g_live.store(0);
    g_live_bytes.store(0);
    g_table_full.store(0);
    host_alloc_arm(fail_at);
}

void fault_disarm(void) { host_alloc_disarm(); }
/* A full table would hide blocks: report it as a leak that cannot be
 * cleared. */
long fault_live_blocks(void) { return g_live.load() + (g_table_full.load() ? 1 : 0); }
size_t fault_live_bytes(void) { return g_live_bytes.load(); }

/* ---- the replaced allocator ---- */

extern "C" {

// Must not be inlined: __builtin_return_address(0) has to give the address in the code that called
// malloc.
__attribute__((visibility("default"), noinline)) void *malloc(size_t n)
{
    if (host_alloc_armed() && from_module(__builtin_return_address(0))) {
        if (!host_admit_alloc()) return NULL;
        void *p = __libc_malloc(n);
        if (p != NULL) track_add(p, n);
        return p;
    }
    return __libc_malloc(n);
}

__attribute__((visibility("default"), noinline)) void *calloc(size_t n, size_t size)
{
    if (host_alloc_armed() && from_module(__builtin_return_address(0))) {
        if (!host_admit_alloc()) return NULL;
        void *p = __libc_calloc(n, size);
        if (p != NULL) track_add(p, n * size);
        return p;
    }
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"), noinline)) void *realloc(void *old, size_t n)
{
    const bool counted = host_alloc_armed() && from_module(__builtin_return_address(0));
    if (counted && !host_admit_alloc()) return NULL;
    void *p = __libc_realloc(old, n);
    // A failed realloc leaves old allocated, so its record stays; with n of 0, glibc frees old and
    // returns null, which is no failure.
    if (p != NULL || n == 0) {
        if (old != NULL && g_live.load(std::memory_order_relaxed) > 0) track_remove(old);
        if (p != NULL && counted) track_add(p, n);
    }
    return p;
}

__attribute__((visibility("default"), noinline)) void free(void *p)
{
    if (p == NULL) return;
    // Removal comes before the release: once freed, the address could go to another thread, whose
    // new record would then be erased. The live check avoids the lock when nothing is recorded.
    if (g_live.load(std::memory_order_relaxed) > 0) track_remove(p);
    __libc_free(p);
}

} /* extern "C" */
