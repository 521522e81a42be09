/*
 * Checks which voxels a grid lists as neighbours of a voxel, and in what order. A small helper
 * builds the grid record, overwrites its connectivity, has the neighbours written to a stack
 * buffer and returns them as a vector, which the tests compare whole or by size. Expected values
 * come from hand-written lists, from counts by position and connectivity, and from a reference
 * built independently of the lister. Voxels are numbered with x fastest, then y, then z, so p = x
 * + nx * (y + ny * z).
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine.h"
#include "helpers.h"
#include "reference.h"

namespace
{

// The default connectivity of 0 reads as 26, so callers that leave it out get faces, edges and
// corners.
std::vector<int32_t> neighbours(int32_t nx, int32_t ny, int32_t nz, int32_t p,
                                int32_t connectivity = 0)
{
    Neighbourhood n = grid_neighbourhood(nx, ny, nz);
    n.connectivity = connectivity;
    int32_t buf[GRID_MAX_NEIGHBOURS];
    const int32_t count = grid_neighbours(&n, p, buf);
    // Only the first count entries of buf have been written; the rest are indeterminate and must
    // not be copied.
    return std::vector<int32_t>(buf, buf + count);
}

// Both ends are inclusive, and skip is the voxel itself, which is not its own neighbour. For p = 4
// in 3x3x3, at (1, 1, 0), layers 0 and 1 are in reach: 0 to 17 without 4, 17 values.
std::vector<int32_t> range_without(int32_t lo, int32_t hi, int32_t skip)
{
    std::vector<int32_t> v;
    for (int32_t i = lo; i <= hi; ++i)
        if (i != skip) v.push_back(i);
    return v;
}

struct NeighbourCase {
    const char *name;
    int32_t nx, ny, nz, p;
    std::vector<int32_t> expected;
};

TEST(GridNeighbours, ListsInAscendingOrder)
{
    // The last case has three different sizes, so swapped strides would show: 2 + 4 * (1 + 3 * 1)
    // = 18.
    const NeighbourCase cases[] = {
        {"3x3x3 centre", 3, 3, 3, 13, range_without(0, 26, 13)},
        {"3x3x3 corner", 3, 3, 3, 0, {1, 3, 4, 9, 10, 12, 13}},
        {"3x3x3 far corner", 3, 3, 3, 26, {13, 14, 16, 17, 22, 23, 25}},
        {"3x3x3 face centre", 3, 3, 3, 4, range_without(0, 17, 4)},
        {"3x3x3 edge", 3, 3, 3, 1, {0, 2, 3, 4, 5, 9, 10, 11, 12, 13, 14}},
        {"5x1x1 middle", 5, 1, 1, 2, {1, 3}},
        {"5x1x1 first", 5, 1, 1, 0, {1}},
        {"5x1x1 last", 5, 1, 1, 4, {3}},
        {"1x1x1", 1, 1, 1, 0, {}},
        {"1x5x1 middle", 1, 5, 1, 2, {1, 3}},
        {"1x1x5 middle", 1, 1, 5, 2, {1, 3}},
        {"3x3x1 centre", 3, 3, 1, 4, {0, 1, 2, 3, 5, 6, 7, 8}},
        {"2x1x3 middle layer", 2, 1, 3, 2, {0, 1, 3, 4, 5}},
        {"4x3x2 x=2 y=1 z=1",
         4,
         3,
         2,
         18,
         {1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, 17, 19, 21, 22, 23}},
    };
    for (const NeighbourCase &c : cases)
        EXPECT_EQ(neighbours(c.nx, c.ny, c.nz, c.p), c.expected) << c.name;
}

/* Interior 26, face 17, edge 11, corner 7 on a grid at least 3 wide. */
TEST(GridNeighbours, CountsByPosition)
{
    struct Case {
        int32_t x, y, z, count;
    };
    // Each axis on a border offers 2 coordinates instead of 3, and the voxel itself is taken off:
    // an edge has 2 * 2 * 3 - 1 = 11.
    const Case cases[] = {{2, 2, 3, 26}, {0, 2, 3, 17}, {2, 4, 3, 17}, {2, 2, 5, 17}, {0, 0, 3, 11},
                          {4, 2, 0, 11}, {2, 4, 5, 11}, {0, 0, 0, 7},  {4, 4, 5, 7},  {0, 4, 5, 7}};
    const int32_t nx = 5, ny = 5, nz = 6;
    for (const Case &c : cases)
        EXPECT_EQ((int32_t)neighbours(nx, ny, nz, c.x + nx * (c.y + ny * c.z)).size(), c.count)
            << c.x << "," << c.y << "," << c.z;
}

/* Every voxel of many shapes, size-1 dimensions included, at every
 * connectivity, against a comparison of coordinates. */
TEST(GridNeighbours, MatchCoordinateDistance)
{
    const int32_t shapes[][3] = {{1, 1, 1}, {2, 1, 1}, {1, 2, 1}, {1, 1, 2}, {4, 1, 3},
                                 {1, 4, 3}, {3, 4, 1}, {2, 2, 2}, {5, 4, 3}, {3, 5, 4}};
    for (const auto &s : shapes)
        for (int32_t conn : kConnectivities) {
            const std::vector<std::vector<int32_t>> links =
                reference_grid_links(s[0], s[1], s[2], conn);
            for (int32_t p = 0; p < s[0] * s[1] * s[2]; ++p)
                ASSERT_EQ(neighbours(s[0], s[1], s[2], p, conn), links[(size_t)p])
                    << s[0] << "x" << s[1] << "x" << s[2] << " p=" << p << " conn " << conn;
        }
}

/* Interior counts at each connectivity, and the record's 0 (and any value
 * that is no connectivity) read as 26. */
TEST(GridNeighbours, ConnectivityCounts)
{
    const struct {
        int32_t conn, count;
    } cases[] = {{6, 6}, {18, 18}, {26, 26}, {0, 26}, {7, 26}, {-6, 26}};
    for (const auto &c : cases) {
        EXPECT_EQ((int32_t)neighbours(3, 3, 3, 13, c.conn).size(), c.count) << c.conn;
        Neighbourhood n = grid_neighbourhood(3, 3, 3);
        n.connectivity = c.conn;
        EXPECT_EQ(grid_connectivity(&n), c.count) << c.conn;
    }
    // With faces only, the steps from 13 are 1, 3 and 9 either way.
    EXPECT_EQ(neighbours(3, 3, 3, 13, 6), (std::vector<int32_t>{4, 10, 12, 14, 16, 22}));
}

/* A negative size empties the clipped range of its axis. */
TEST(GridNeighbours, NegativeSizeGivesNone)
{
    const int32_t shapes[][3] = {{-1, -1, 1}, {-1, 1, -1}, {1, -1, -1}, {2, -1, -3},
                                 {-3, 2, -1}, {-2, -2, 2}, {3, 1, -1}};
    for (const auto &s : shapes) {
        // The last shape has a product of -3; without abs its loop would check no voxel.
        const int32_t n = abs(s[0] * s[1] * s[2]);
        for (int32_t p = 0; p < n; ++p)
            EXPECT_TRUE(neighbours(s[0], s[1], s[2], p).empty())
                << s[0] << "x" << s[1] << "x" << s[2] << " p=" << p;
    }
}

} // namespace
