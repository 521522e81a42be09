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
 * no reversal at the end. */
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

void sort_desc(SortEntry *entries, SortEntry *scratch, int32_t count)
{
    if (count < 2) return;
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
        /* Descending digits: the largest first. Turns counts into starts. */
        int32_t running = 0;
        bool shared = false;
        for (int32_t v = BUCKETS - 1; v >= 0; --v) {
            const int32_t c = position[v];
            if (c == count) shared = true;
            position[v] = running;
            running += c;
        }
        if (shared) continue;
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
    } else if (source != entries) {
        memcpy(entries, source, (size_t)count * sizeof *entries);
    }
}
