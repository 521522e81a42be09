#include "engine.h"

#include <string.h>

Neighbourhood grid_neighbourhood(int32_t nx, int32_t ny, int32_t nz)
{
    Neighbourhood n;
    memset(&n, 0, sizeof n);
    n.nx = nx;
    n.ny = ny;
    n.nz = nz;
    return n;
}

int32_t grid_connectivity(const Neighbourhood *nbhd)
{
    const int32_t c = nbhd->connectivity;
    return c == 6 || c == 18 ? c : 26;
}

/*
 * The 26-neighbourhood of voxel p = x + nx*(y + ny*z) is the 3 x 3 x 3 box
 * around it, clipped to the grid, without p itself. Walking z outermost and
 * x innermost gives the neighbours in ascending index order; 18 and 6 keep
 * the steps of that box that move along at most two or one axis:
 *
 *          z - 1              z                 z + 1
 *     . . . . . . .     . . . . . . .     . . . . . . .
 *     .  0  1  2  .     .  9 10 11  .     . 17 18 19  .     y - 1
 *     .  3  4  5  .     . 12  p 13  .     . 20 21 22  .     y
 *     .  6  7  8  .     . 14 15 16  .     . 23 24 25  .     y + 1
 *       x-1 x x+1         x-1 x x+1         x-1 x x+1
 */
int32_t grid_neighbours(const Neighbourhood *nbhd, int32_t p, int32_t buf[GRID_MAX_NEIGHBOURS])
{
    const int32_t nx = nbhd->nx;
    const int32_t ny = nbhd->ny;
    const int32_t nz = nbhd->nz;
    const int32_t plane = nx * ny;
    const int32_t z = p / plane;
    const int32_t r = p - z * plane;
    const int32_t y = r / nx;
    const int32_t x = r - y * nx;
    const int32_t x_lo = x > 0 ? x - 1 : 0;
    const int32_t x_hi = x + 1 < nx - 1 ? x + 1 : nx - 1;
    const int32_t y_lo = y > 0 ? y - 1 : 0;
    const int32_t y_hi = y + 1 < ny - 1 ? y + 1 : ny - 1;
    const int32_t z_lo = z > 0 ? z - 1 : 0;
    const int32_t z_hi = z + 1 < nz - 1 ? z + 1 : nz - 1;
    const int32_t conn = grid_connectivity(nbhd);
    int32_t count = 0;
    for (int32_t zz = z_lo; zz <= z_hi; ++zz) {
        for (int32_t yy = y_lo; yy <= y_hi; ++yy) {
            const int32_t row = nx * (yy + ny * zz);
            for (int32_t xx = x_lo; xx <= x_hi; ++xx)
                if (grid_step_in(conn, xx - x, yy - y, zz - z)) buf[count++] = xx + row;
        }
    }
    return count;
}
