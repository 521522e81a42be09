/* TFCE by brute force, straight from its definition and sharing nothing
 * with the engine: for each distinct positive level h, the connected
 * components of {value >= h}; every element gains area^E times the
 * integral of h^H over the step up to that level. In double. */
#ifndef VORN_UNIT_REFERENCE_H
#define VORN_UNIT_REFERENCE_H

#include <stdint.h>

#include <vector>

#include "helpers.h"

/* Neighbour lists of an nx x ny x nz grid at connectivity 6, 18 or 26,
 * found by comparing coordinates of every pair: two voxels touch when
 * their squared distance is at most 1, 2 or 3. */
std::vector<std::vector<int32_t>> reference_grid_links(int32_t nx, int32_t ny, int32_t nz,
                                                       int32_t connectivity = 26);

/* The connectivities a grid can have. */
const int32_t kConnectivities[] = {6, 18, 26};

/* Neighbour lists of N vertices: u and v touch when one face has them in
 * two different corners (a vertex named twice is its own neighbour). */
std::vector<std::vector<int32_t>> reference_mesh_links(const std::vector<Face> &faces, int32_t N);

/* TFCE of the elements above zero (others get 0). */
std::vector<double> reference_tfce(const std::vector<float> &values,
                                   const std::vector<std::vector<int32_t>> &links, double E,
                                   double H);

#endif
