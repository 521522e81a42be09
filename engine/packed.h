/*
 * A grid restricted to a mask, held compactly: the windows of a packed
 * grid's rows (the Neighbourhood's packed_* arrays, see engine.h), made
 * from the mask. A map on a packed grid holds, of each row of the grid,
 * the stretch of x from one voxel before the first masked voxel of the
 * row or of any of its eight neighbouring rows to one voxel after the
 * last, clipped to the grid: every grid neighbour of a masked voxel is
 * held, at most a few voxels more than the mask per row. A pass on such a
 * map, zero outside the mask, gives each masked voxel the bits the pass on
 * the whole grid gives it.
 */
#ifndef VORN_PACKED_H
#define VORN_PACKED_H

#include <stddef.h>
#include <stdint.h>

#include "engine.h"

/* Room packed_grid_plan needs for its windows: int32 words. */
size_t packed_window_words(int32_t ny, int32_t nz);

/* The windows of a packed grid of mask (nx ny nz entries, x fastest,
 * nonzero = in) into window (packed_window_words of room); returns the
 * elements they hold, or -1 when those pass what int32 counts. */
int64_t packed_grid_plan(int32_t nx, int32_t ny, int32_t nz, const uint8_t *mask, int32_t *window);

/* The packed grid of those windows: start (ny nz + 1 entries), shift
 * (ny nz) and row (the elements packed_grid_plan counted), and pos, the
 * element that holds each masked voxel, in ascending voxel order (one
 * entry per masked voxel). */
void packed_grid_fill(int32_t nx, int32_t ny, int32_t nz, const uint8_t *mask,
                      const int32_t *window, int32_t *start, int32_t *shift, int32_t *row,
                      int32_t *pos);

/* The Neighbourhood of grid (a grid record: its sizes and connectivity)
 * held packed in these arrays. */
Neighbourhood packed_neighbourhood(const Neighbourhood *grid, const int32_t *start,
                                   const int32_t *shift, const int32_t *row);

/* The elements a packed Neighbourhood holds. */
int32_t packed_elements(const Neighbourhood *nbhd);

#endif
