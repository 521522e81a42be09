/* Random small maps and geometries for the comparison tests. */
#ifndef VORN_UNIT_MAPS_H
#define VORN_UNIT_MAPS_H

#include <stdint.h>

#include <vector>

#include "helpers.h"

enum ValueMode {
    VALUES_TIES,       /* multiples of 0.5 in [-2, 2.5]: many ties, both signs */
    VALUES_CONTINUOUS, /* uniform in (-2, 3) */
    VALUES_PLATEAUS,   /* mostly 0, 1 and 2 */
    VALUES_SPECIAL,    /* ties with NaN, -0, +-Inf, denormals, huge values */
    VALUES_MODES
};

/* A map of n values in the given mode; ties are drawn from few levels. */
std::vector<float> random_values(Rng *r, int32_t n, int mode);

/* A grid of at most max_n voxels, each dimension sometimes 1; its voxel
 * count in *n. */
Neighbourhood random_grid(Rng *r, int32_t max_n, int32_t *n);

/* Adjacency runs a pass must take as stored: unsorted, with repeats, the
 * element itself, empty runs and links that go one way only; some too long
 * for a row. */
void random_runs(Rng *r, int32_t N, MeshAdj *m);

/* A random mesh of N vertices into m: of random faces (up to 3N), or with
 * `runs`, raw runs; returns the adjacency's result (ADJ_OK). */
int32_t random_mesh(Rng *r, int32_t N, bool runs, MeshAdj *m);

#endif
