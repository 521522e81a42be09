#include <string.h>

#include "engine.h"

/* LSD radix sort on the float bit patterns: for positive floats the
 * unsigned order of the patterns is the numeric order, so no comparison is
 * needed. Three digits of 11, 11 and 10 bits cover the 31 bits below the
 * (clear) sign bit; their tables of 2048 counts stay in the first-level
 * cache. One read fills all three tables, and a digit that every key shares
 * moves nothing, so its pass is skipped.
 *
 * Equal values must end in the reverse of their input order, which is a
 * stable ascending sort reversed. That is the same as a stable descending
 * sort of the input read backwards, so the first pass that runs reads its
 * source from the end and every pass places digits in descending order:
 * no reversal at the end.
 *
 * Entries beyond what the caches hold are sorted by their top digit first
 * (see sort_large), then bucket by bucket by the rest. Every stable sort of
 * the input read backwards gives the one same order, so both ways give the
 * same entries in the same places. */
enum { DIGITS = 3, DIGIT_BITS = 11, BUCKETS = 1 << DIGIT_BITS };

static inline uint32_t sort_key(const SortEntry *e)
{
    uint32_t key;
    memcpy(&key, &e->value, sizeof key);
    return key;
}

static inline uint32_t digit_of(uint32_t key, int d)
{
    return (key >> (DIGIT_BITS * d)) & (BUCKETS - 1u);
}

/* Turns the counts of `size` digit values into descending starts; returns
 * whether one value holds all n entries (the pass would move nothing). */
static inline bool descending_starts(int32_t *counts, int32_t size, int32_t n)
{
    int32_t running = 0;
    bool shared = false;
    for (int32_t v = size - 1; v >= 0; --v) {
        const int32_t c = counts[v];
        shared |= c == n;
        counts[v] = running;
        running += c;
    }
    return shared;
}

/* The stable descending LSD sort of count >= 2 entries read backwards,
 * as described above; returns where the result is. */
static SortEntry *sort_lsd(SortEntry *entries, SortEntry *scratch, int32_t count)
{
    int32_t counts[DIGITS][BUCKETS];
    memset(counts, 0, sizeof counts);
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t key = sort_key(&entries[i]);
        for (int d = 0; d < DIGITS; ++d) counts[d][digit_of(key, d)]++;
    }
    SortEntry *source = entries;
    SortEntry *target = scratch;
    bool reversed = false;
    for (int d = 0; d < DIGITS; ++d) {
        int32_t *position = counts[d];
        /* Descending digits: the largest first. */
        if (descending_starts(position, BUCKETS, count)) continue;
        if (!reversed) {
            for (int32_t i = count - 1; i >= 0; --i)
                target[position[digit_of(sort_key(&source[i]), d)]++] = source[i];
            reversed = true;
        } else {
            for (int32_t i = 0; i < count; ++i)
                target[position[digit_of(sort_key(&source[i]), d)]++] = source[i];
        }
        SortEntry *t = source;
        source = target;
        target = t;
    }
    if (!reversed) {
        /* Every key is the same: only the tie order changes. */
        for (int32_t i = 0, j = count - 1; i < j; ++i, --j) {
            const SortEntry t = entries[i];
            entries[i] = entries[j];
            entries[j] = t;
        }
    }
    return source;
}

/* The large form. Three passes of the LSD sort over entries that do not
 * fit the caches take each entry from memory and back three times, and a
 * fourth to copy; here one pass places every entry by its top TOP_BITS
 * bits, read backwards, into its bucket in scratch (the buckets in
 * descending order), and each bucket, a small share of the entries that
 * the caches hold, is sorted there by the LOW_BITS below in two passes
 * (10 and 9 bits), or by insertion when it is small, into its place in
 * entries. Each step is stable, so the order is the LSD sort's. Values
 * are positive, so the top digit's 12 bits are the exponent and three
 * bits of the fraction: a map's values fall into a few hundred buckets. */
enum {
    LARGE_SORT_MIN = 1 << 18,
    TOP_BITS = 12,
    LOW_BITS = 31 - TOP_BITS,
    LOW0_BITS = 10,
    LOW1_BITS = LOW_BITS - LOW0_BITS,
    SMALL_BUCKET = 32
};

/* Places the n entries of src into dst by the digit (key >> shift) & mask,
 * each value of it from its start in starts_desc on, in the order read:
 * one stable pass. */
static inline void place_by(const SortEntry *src, SortEntry *dst, int32_t n, int shift,
                            uint32_t mask, const int32_t *starts_desc)
{
    int32_t position[1 << LOW0_BITS];
    memcpy(position, starts_desc, (mask + 1u) * sizeof *position);
    for (int32_t i = 0; i < n; ++i) dst[position[(sort_key(&src[i]) >> shift) & mask]++] = src[i];
}

/* Sorts the n entries of one bucket, in the order the top pass left them
 * in src, by their low bits into dst (the two do not overlap; src may be
 * overwritten). */
static void sort_bucket(SortEntry *src, SortEntry *dst, int32_t n)
{
    if (n <= SMALL_BUCKET) {
        /* Insertion: an entry moves left only past smaller keys, so equal
         * ones keep their order. */
        for (int32_t i = 0; i < n; ++i) {
            const SortEntry x = src[i];
            const uint32_t k = sort_key(&x);
            int32_t j = i;
            for (; j > 0 && sort_key(&dst[j - 1]) < k; --j) dst[j] = dst[j - 1];
            dst[j] = x;
        }
        return;
    }
    const uint32_t mask0 = (1u << LOW0_BITS) - 1u, mask1 = (1u << LOW1_BITS) - 1u;
    int32_t c0[1 << LOW0_BITS], c1[1 << LOW1_BITS];
    memset(c0, 0, sizeof c0);
    memset(c1, 0, sizeof c1);
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t key = sort_key(&src[i]);
        c0[key & mask0]++;
        c1[(key >> LOW0_BITS) & mask1]++;
    }
    const bool skip0 = descending_starts(c0, 1 << LOW0_BITS, n);
    const bool skip1 = descending_starts(c1, 1 << LOW1_BITS, n);
    if (skip0 && skip1) {
        memcpy(dst, src, (size_t)n * sizeof *dst);
    } else if (skip0) {
        place_by(src, dst, n, LOW0_BITS, mask1, c1);
    } else if (skip1) {
        place_by(src, dst, n, 0, mask0, c0);
    } else {
        /* src to dst and back, then the bucket, in the caches, to dst */
        place_by(src, dst, n, 0, mask0, c0);
        place_by(dst, src, n, LOW0_BITS, mask1, c1);
        memcpy(dst, src, (size_t)n * sizeof *dst);
    }
}

static SortEntry *sort_large(SortEntry *entries, SortEntry *scratch, int32_t count)
{
    static_assert(LOW1_BITS <= LOW0_BITS, "the second low digit uses the first one's table size");
    enum { TOP_BUCKETS = 1 << TOP_BITS };
    int32_t starts[TOP_BUCKETS];
    memset(starts, 0, sizeof starts);
    for (int32_t i = 0; i < count; ++i) starts[sort_key(&entries[i]) >> LOW_BITS]++;
    if (descending_starts(starts, TOP_BUCKETS, count)) {
        /* one bucket would hold them all: the LSD sort skips that digit */
        return sort_lsd(entries, scratch, count);
    }
    /* placing moves each bucket's position to its end */
    int32_t position[TOP_BUCKETS];
    memcpy(position, starts, sizeof position);
    for (int32_t i = count - 1; i >= 0; --i)
        scratch[position[sort_key(&entries[i]) >> LOW_BITS]++] = entries[i];
    for (int32_t v = TOP_BUCKETS - 1; v >= 0; --v) {
        const int32_t n = position[v] - starts[v];
        if (n > 0) sort_bucket(scratch + starts[v], entries + starts[v], n);
    }
    return entries;
}

SortEntry *sort_desc(SortEntry *entries, SortEntry *scratch, int32_t count)
{
    if (count < 2) return entries;
    return count < LARGE_SORT_MIN ? sort_lsd(entries, scratch, count)
                                  : sort_large(entries, scratch, count);
}
