/*
 * The engine's scratch blocks: several map-sized arrays carved from one
 * allocation, each on a 64-byte boundary, so that a record of arrays costs
 * one request and one huge-page advice. Internal to the engine.
 */
#ifndef VORN_CARVE_H
#define VORN_CARVE_H

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#if defined(__linux__)
#include <sys/mman.h>
#endif

/* A block for a brain-sized map is tens of megabytes of fresh pages, and
 * every 4 KB page costs a fault on first touch, which on a fresh block adds
 * up to the time of a whole pass. Where the kernel offers transparent huge
 * pages on request, the 2 MB-aligned inside of the block asks for them, a
 * fault per 2 MB instead. The advice changes no byte and may be refused;
 * elsewhere it is nothing. Advice on each array alone would miss up to 4 MB
 * of each, its unaligned ends. */
enum { HUGE_PAGE_BYTES = 2 << 20, CARVE_ALIGN = 64 };

static inline void advise_huge_pages(void *p, size_t bytes)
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

/* A running layout of a block from `base`; with a null base it only
 * measures. ok turns 0 once the block would pass what size_t can count. */
struct Carve {
    uint8_t *base;
    size_t offset;
    int32_t ok;
};

/* Reserves `count` items of `size` bytes on the next boundary and returns
 * where they start (null while measuring or once the layout has failed). */
static inline void *carve(Carve *c, size_t count, size_t size)
{
    const size_t limit = SIZE_MAX - CARVE_ALIGN;
    const size_t at = (c->offset + (CARVE_ALIGN - 1)) & ~(size_t)(CARVE_ALIGN - 1);
    if (!c->ok || at > limit || count > (limit - at) / size) {
        c->ok = 0;
        return NULL;
    }
    c->offset = at + count * size;
    return c->base != NULL ? c->base + at : NULL;
}

/* The first 64-byte boundary in a block from malloc, which aligns to 16
 * bytes only; a block of a layout's size plus CARVE_ALIGN holds it. */
static inline uint8_t *carve_start(void *block)
{
    return (uint8_t *)(((uintptr_t)block + (CARVE_ALIGN - 1)) & ~(uintptr_t)(CARVE_ALIGN - 1));
}

/* What the alloc and bytes functions of the engine's records share, for a
 * record whose `layout(rec, base, n)` points its arrays into the block at
 * base for n > 0 elements (with a null base only measuring, every array
 * null) and returns the block's size, 0 if too large. */
template <typename Rec>
static inline size_t carve_bytes(int32_t n, size_t (*layout)(Rec *, uint8_t *, int32_t))
{
    if (n <= 0) return 0;
    Rec probe;
    const size_t bytes = layout(&probe, NULL, n);
    return bytes == 0 ? 0 : bytes + CARVE_ALIGN;
}

/* Lays rec's arrays out in a fresh block for n > 0 elements, advised for
 * huge pages unless `huge` is 0 (for a block whose use touches a few of
 * its pages: a huge page is zeroed whole at its first touch), and returns
 * the block (released by free); null when it cannot be had (rec's arrays
 * are null then). The spare CARVE_ALIGN bytes let the arrays start on a
 * boundary. */
template <typename Rec>
static inline void *carve_alloc(Rec *rec, int32_t n, size_t (*layout)(Rec *, uint8_t *, int32_t),
                                int32_t huge = 1)
{
    const size_t bytes = layout(rec, NULL, n);
    if (bytes == 0) return NULL;
    void *block = malloc(bytes + CARVE_ALIGN);
    if (block == NULL) return NULL;
    if (huge) advise_huge_pages(block, bytes + CARVE_ALIGN);
    layout(rec, carve_start(block), n);
    return block;
}

#endif
