/*
 * Computes TFCE the slow, obvious way, as a yardstick for faster code. One of the two link
 * builders turns a grid or a face list into 0-based neighbour lists, and reference_tfce floods
 * those lists afresh at each distinct positive value. No state outlives a call.
 */
#include "reference.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

std::vector<std::vector<int32_t>> reference_grid_links(int32_t nx, int32_t ny, int32_t nz,
                                                       int32_t connectivity)
{
    const int32_t n = nx * ny * nz;
    const int32_t reach = connectivity == 6 ? 1 : connectivity == 18 ? 2 : 3;
    std::vector<std::vector<int32_t>> links((size_t)n);
    for (int32_t p = 0; p < n; ++p) {
        const int32_t px = p % nx, py = (p / nx) % ny, pz = p / (nx * ny);
        // Testing every pair costs n * n steps, so grids must stay small; q rises, so each list
        // comes out sorted.
        for (int32_t q = 0; q < n; ++q) {
            const int32_t qx = q % nx, qy = (q / nx) % ny, qz = q / (nx * ny);
            const int32_t dx = px - qx, dy = py - qy, dz = pz - qz;
            if (q != p && abs(dx) <= 1 && abs(dy) <= 1 && abs(dz) <= 1 &&
                dx * dx + dy * dy + dz * dz <= reach)
                links[(size_t)p].push_back(q);
        }
    }
    return links;
}

std::vector<std::vector<int32_t>> reference_mesh_links(const std::vector<Face> &faces, int32_t N)
{
    std::vector<std::vector<int32_t>> links((size_t)N);
    // Corners must lie in 1..N, as nothing here checks them. Face {1, 1, 2} gives vertex 0 the
    // list {0, 1} and vertex 1 the list {0}, once repeats go.
    for (const Face &f : faces)
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                if (a != b) links[(size_t)(f[a] - 1)].push_back(f[b] - 1);
    for (std::vector<int32_t> &l : links) {
        std::sort(l.begin(), l.end());
        l.erase(std::unique(l.begin(), l.end()), l.end());
    }
    return links;
}

std::vector<double> reference_tfce(const std::vector<float> &values,
                                   const std::vector<std::vector<int32_t>> &links, double E,
                                   double H)
{
    const size_t n = values.size();
    std::vector<double> tfce(n, 0.0);
    std::vector<float> levels;
    for (float v : values)
        if (v > 0.0f) levels.push_back(v);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());

    const double H1 = H + 1.0;
    std::vector<int32_t> label(n);
    std::vector<int32_t> stack;
    std::vector<int32_t> area;
    double below = 0.0; /* previous level, h_0 = 0 */
    // Levels must rise, since each step starts where the last ended. Two linked elements of values
    // 1 and 2 with E = H = 1: level 1 adds 2 * 0.5 to both, level 2 adds 1 * 1.5 to the second,
    // giving 1 and 2.5.
    for (float level : levels) {
        const double h = (double)level;
        const double step = (pow(h, H1) - pow(below, H1)) / H1;
        std::fill(label.begin(), label.end(), -1);
        area.clear();
        for (size_t s = 0; s < n; ++s) {
            // Written as a negated >= so that NaN is skipped too.
            if (!(values[s] >= level) || label[s] >= 0) continue;
            const int32_t id = (int32_t)area.size();
            int32_t count = 0;
            label[s] = id;
            stack.assign(1, (int32_t)s);
            while (!stack.empty()) {
                const int32_t p = stack.back();
                stack.pop_back();
                ++count;
                for (int32_t q : links[(size_t)p]) {
                    if (values[(size_t)q] >= level && label[(size_t)q] < 0) {
                        // Labelled when pushed, not when popped, so an element enters the stack
                        // once and is counted once.
                        label[(size_t)q] = id;
                        stack.push_back(q);
                    }
                }
            }
            area.push_back(count);
        }
        // Waits for the floods to finish, because a component's area is known only then.
        for (size_t p = 0; p < n; ++p)
            if (label[p] >= 0) tfce[p] += pow((double)area[(size_t)label[p]], E) * step;
        below = h;
    }
    return tfce;
}
