/* Small shared pieces of the engine unit tests: a seeded generator, grid and
 * mesh Neighbourhoods held in plain records, and one-shot engine runs. */
#ifndef VORN_UNIT_HELPERS_H
#define VORN_UNIT_HELPERS_H

#include <stdint.h>

#include <array>
#include <vector>

#include "faces.h"

/* splitmix64: tiny, seedable and the same on every platform. */
struct Rng {
    uint64_t state;
};
uint64_t rng_next(Rng *r);
/* Uniform integer in [0, n). */
int32_t rng_below(Rng *r, int32_t n);
/* Uniform double in [0, 1). */
double rng_unit(Rng *r);

typedef std::array<int32_t, 3> Face; /* 1-based corners of one face */

/* Adjacency arrays of a mesh, owned by the record; rows stay empty until
 * mesh_add_rows lays the lists out as rows. */
struct MeshAdj {
    std::vector<int32_t> offsets;
    std::vector<int32_t> list;
    std::vector<int32_t> rows;
};

/* A mesh Neighbourhood of m's arrays, with its rows if it has them. */
Neighbourhood mesh_nbhd(const MeshAdj *m);
/* With ring, the rows are also ordered around their vertices
 * (ring_mesh_rows). */
void mesh_add_rows(MeshAdj *m, bool ring = false);

/* Column-major int32 face array, as faces_to_i32 produces it. */
std::vector<int32_t> faces_column_major(const std::vector<Face> &faces);

/* Runs build_adjacency and copies its arrays into m; returns its result. */
int32_t adjacency_from_faces(const std::vector<Face> &faces, int32_t N, MeshAdj *m);

/* Random face list over N vertices: some vertices stay out of every face,
 * some faces repeat a corner. */
std::vector<Face> random_faces(Rng *r, int32_t N, int32_t F);

/* A surface: a w x h grid of vertices (w, h >= 2), each square cut into two
 * triangles along a random diagonal, with the vertices numbered in a
 * random order. */
std::vector<Face> random_surface(Rng *r, int32_t w, int32_t h);

/* One pass on a fresh Workspace, adding into a copy of init. */
std::vector<float> engine_pass(const std::vector<float> &values, const Neighbourhood *nbhd,
                               double E, double H, double sign, const std::vector<float> &init);

/* Both passes as the single-map module runs them: positive pass on the map,
 * negative pass on its sign-flipped copy, into zeros. */
std::vector<float> engine_both(const std::vector<float> &values, const Neighbourhood *nbhd,
                               double E, double H);

uint32_t float_bits(float f);

/* Index of the first element whose bit patterns differ, or -1. */
int64_t first_bit_difference(const std::vector<float> &a, const std::vector<float> &b);

#endif
