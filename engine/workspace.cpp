#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

/* A Workspace for a brain-sized map is tens of megabytes of fresh pages,
 * and every 4 KB page costs a fault on first touch: measured here, touching
 * 65 MB that way takes 60 ms, as long as a whole pass. Where the kernel
 * offers transparent huge pages on request, the 2 MB-aligned inside of each
 * large array asks for them, which cuts those faults about 500-fold. The
 * advice changes no byte and may be refused; elsewhere it is nothing. */
enum { HUGE_PAGE_BYTES = 2 << 20 };

static void advise_huge_pages(void *p, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const uintptr_t begin =
        ((uintptr_t)p + HUGE_PAGE_BYTES - 1) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1);
    const uintptr_t end = ((uintptr_t)p + bytes) & ~(uintptr_t)(HUGE_PAGE_BYTES - 1);
    if (end > begin) (void)madvise((void *)begin, end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

/* The arrays of a Workspace are carved from one block, each on a 64-byte
 * boundary: one request per Workspace, and one huge-page advice that
 * covers nearly all of it (advice on each array alone would miss up to 4 MB
 * of each, its unaligned ends). */
enum { WS_ALIGN = 64 };

/* Reserves `count` items of `size` bytes at the running offset and returns
 * where they start; returns 0 and leaves *offset as it is if the block
 * would pass `limit` bytes. */
static int32_t ws_carve(size_t *offset, size_t count, size_t size, size_t limit, size_t *start)
{
    const size_t at = (*offset + (WS_ALIGN - 1)) & ~(size_t)(WS_ALIGN - 1);
    if (at > limit || count > (limit - at) / size) return 0;
    *start = at;
    *offset = at + count * size;
    return 1;
}

int32_t ws_alloc(Workspace *ws, int32_t n)
{
    memset(ws, 0, sizeof *ws);
    ws->n_elements = n;
    ws->memo_ready = 0;
    /* A zero-size Workspace requests nothing: null is not a failure there
     * even where malloc would answer a zero-byte request with null. */
    if (n <= 0) return 1;
    const size_t N = (size_t)n;
    const size_t limit = SIZE_MAX - WS_ALIGN;
    size_t offset = 0;
    size_t at[12];
    int32_t ok = 1;
    ok &= ws_carve(&offset, N, sizeof(SortEntry), limit, &at[0]);
    ok &= ws_carve(&offset, N, sizeof(SortEntry), limit, &at[1]);
    ok &= ws_carve(&offset, N, sizeof(UfSlot), limit, &at[2]);
    ok &= ws_carve(&offset, N, sizeof(int32_t), limit, &at[3]);
    ok &= ws_carve(&offset, N, sizeof(int32_t), limit, &at[4]);
    ok &= ws_carve(&offset, N, sizeof(int32_t), limit, &at[5]);
    ok &= ws_carve(&offset, N, sizeof(float), limit, &at[6]);
    ok &= ws_carve(&offset, N, sizeof(double), limit, &at[7]);
    ok &= ws_carve(&offset, N, sizeof(int32_t), limit, &at[8]);
    ok &= ws_carve(&offset, done_map_bytes(n), 1, limit, &at[9]);
    ok &= ws_carve(&offset, N, sizeof(float), limit, &at[10]);
    ok &= ws_carve(&offset, N + 1, sizeof(double), limit, &at[11]);
    if (!ok) return 0;
    /* malloc aligns to 16 bytes; the spare lets the arrays start on 64. */
    void *block = malloc(offset + WS_ALIGN);
    if (block == NULL) return 0;
    advise_huge_pages(block, offset + WS_ALIGN);
    ws->block = block;
    uint8_t *base = (uint8_t *)(((uintptr_t)block + (WS_ALIGN - 1)) & ~(uintptr_t)(WS_ALIGN - 1));
    ws->entries = (SortEntry *)(void *)(base + at[0]);
    ws->sort_scratch = (SortEntry *)(void *)(base + at[1]);
    ws->uf = (UfSlot *)(void *)(base + at[2]);
    ws->element_node = (int32_t *)(void *)(base + at[3]);
    ws->node_parent = (int32_t *)(void *)(base + at[4]);
    ws->node_area = (int32_t *)(void *)(base + at[5]);
    ws->node_level = (float *)(void *)(base + at[6]);
    ws->node_value = (double *)(void *)(base + at[7]);
    ws->element_rank = (int32_t *)(void *)(base + at[8]);
    ws->done = base + at[9];
    ws->neg_values = (float *)(void *)(base + at[10]);
    ws->area_memo = (double *)(void *)(base + at[11]);
    return 1;
}

void ws_free(Workspace *ws)
{
    free(ws->block);
    memset(ws, 0, sizeof *ws);
}

void negate_map(const float *src, float *dst, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) {
        uint32_t bits;
        memcpy(&bits, &src[i], sizeof bits);
        bits ^= 0x80000000u;
        memcpy(&dst[i], &bits, sizeof bits);
    }
}

void narrow_to_float(const double *src, float *dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) dst[i] = (float)src[i];
}
