#include <string.h>

#include "engine.h"

/* LSD radix sort on the float bit patterns: for positive floats the
 * unsigned order of the patterns is the numeric order, so no comparison is
 * needed. Four 8-bit passes always run (entries -> scratch -> entries ->
 * scratch -> entries), then a reversal turns ascending into descending;
 * stability plus the reversal puts equal values in descending input order,
 * which the pass relies on for its node numbering. */
void sort_desc(SortEntry *entries, SortEntry *scratch, int32_t count)
{
    if (count < 2) return;
    SortEntry *source = entries;
    SortEntry *target = scratch;
    for (int shift = 0; shift < 32; shift += 8) {
        int32_t counts[256];
        int32_t position[256];
        memset(counts, 0, sizeof counts);
        for (int32_t i = 0; i < count; ++i) {
            uint32_t key;
            memcpy(&key, &source[i].value, sizeof key);
            counts[(key >> shift) & 0xFFu]++;
        }
        int32_t running = 0;
        for (int v = 0; v < 256; ++v) {
            position[v] = running;
            running += counts[v];
        }
        for (int32_t i = 0; i < count; ++i) {
            uint32_t key;
            memcpy(&key, &source[i].value, sizeof key);
            target[position[(key >> shift) & 0xFFu]++] = source[i];
        }
        SortEntry *t = source;
        source = target;
        target = t;
    }
    for (int32_t i = 0, j = count - 1; i < j; ++i, --j) {
        SortEntry t = entries[i];
        entries[i] = entries[j];
        entries[j] = t;
    }
}
