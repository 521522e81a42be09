/*
 * Turns a mask into a packed grid in two steps. packed_grid_plan finds each row's window and the
 * total, which sizes the element arrays; packed_grid_fill then numbers the held voxels
 * consecutively, row after row. Both need the same mask and sizes, and a plan of -1 must not be
 * filled. packed_neighbourhood attaches the arrays to a grid record, and packed_elements reads the
 * total back from them.
 */
#include "packed.h"

#include <string.h>

#include <algorithm>

size_t packed_window_words(int32_t ny, int32_t nz)
{
    return 4 * (size_t)(ny > 0 ? ny : 0) * (size_t)(nz > 0 ? nz : 0);
}

/* Each row's masked stretch of x first (lo, hi; lo > hi: none), then its
 * window: the stretches of the row and of its eight neighbouring rows, one
 * voxel wider on each side, clipped to the grid. */
int64_t packed_grid_plan(int32_t nx, int32_t ny, int32_t nz, const uint8_t *mask, int32_t *window)
{
    if (nx < 1 || ny < 1 || nz < 1) return 0;
    const size_t rows = (size_t)ny * (size_t)nz;
    // Scratch behind the 2 * rows result words, so writing a window never overwrites a stretch
    // that later rows still read.
    int32_t *lo = window + 2 * rows, *hi = window + 3 * rows;
    for (size_t r = 0; r < rows; ++r) {
        const uint8_t *m = mask + (size_t)nx * r;
        int32_t a = 0, b = nx - 1;
        while (a < nx && !m[a]) ++a;
        while (b >= a && !m[b]) --b;
        lo[r] = a;
        hi[r] = b;
    }
    int64_t total = 0;
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y) {
            int32_t a = nx, b = -1;
            for (int32_t dz = -1; dz <= 1; ++dz)
                for (int32_t dy = -1; dy <= 1; ++dy) {
                    if (z + dz < 0 || z + dz >= nz || y + dy < 0 || y + dy >= ny) continue;
                    const size_t q = (size_t)(y + dy) + (size_t)ny * (size_t)(z + dz);
                    if (lo[q] > hi[q]) continue;
                    a = std::min(a, lo[q]);
                    b = std::max(b, hi[q]);
                }
            const size_t r = (size_t)y + (size_t)ny * (size_t)z;
            // With nx = 10 and masked stretches 4..4 and 6..7 nearby, the window is 3..8, six
            // elements. An empty window is 0..-1, which adds nothing to total.
            window[2 * r] = a > b ? 0 : std::max(a - 1, 0);
            window[2 * r + 1] = a > b ? -1 : std::min(b + 1, nx - 1);
            total += window[2 * r + 1] - window[2 * r] + 1;
            // Stopping here leaves the later windows unwritten.
            if (total > INT32_MAX) return -1;
        }
    return total;
}

void packed_grid_fill(int32_t nx, int32_t ny, int32_t nz, const uint8_t *mask,
                      const int32_t *window, int32_t *start, int32_t *shift, int32_t *row,
                      int32_t *pos)
{
    if (nx < 1 || ny < 1 || nz < 1) {
        start[0] = 0;
        return;
    }
    const int32_t rows = ny * nz;
    int32_t e = 0, m = 0;
    for (int32_t r = 0; r < rows; ++r) {
        const int32_t a = window[2 * r], b = window[2 * r + 1];
        start[r] = e;
        // Voxel x of row r is element shift[r] + x: a window from 3 starting at element 10 gives
        // shift 7, so x = 5 is element 12. The shift can be negative.
        shift[r] = e - a;
        const uint8_t *mr = mask + (size_t)nx * (size_t)r;
        for (int32_t x = a; x <= b; ++x, ++e) {
            row[e] = r;
            if (mr[x]) pos[m++] = e;
        }
    }
    start[rows] = e;
}

Neighbourhood packed_neighbourhood(const Neighbourhood *grid, const int32_t *start,
                                   const int32_t *shift, const int32_t *row)
{
    // Only the pointers are copied, so the arrays must outlive the result.
    Neighbourhood n = *grid;
    n.packed_start = start;
    n.packed_shift = shift;
    n.packed_row = row;
    return n;
}

int32_t packed_elements(const Neighbourhood *nbhd)
{
    if (nbhd->nx < 1 || nbhd->ny < 1 || nbhd->nz < 1) return 0;
    return nbhd->packed_start[(size_t)nbhd->ny * (size_t)nbhd->nz];
}
