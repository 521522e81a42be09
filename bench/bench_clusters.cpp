/* The cluster labeller beside the TFCE pass it rides along with in a
 * study, on one thread, on the map a study's worker holds: the bench map
 * (bench/smooth_map.h) inside an ellipsoid of about the bench volume's
 * 228,000 voxels, on the packed grid of that mask, and on the whole grid
 * for the labelling of the observed map. At cluster-forming thresholds
 * that leave 5 %, 2 % and 1 % of the mask beyond, both signs together
 * (p = 0.05 and 0.01 two-sided leave 5 % and 1 % of a t-map's null), and
 * at 0, each line gives
 * the median of REPS timings, taken in turn with the others:
 *
 *   vorn_bench_clusters [reps]
 *
 * - pass: one one-sign TFCE pass (maxtree_pass), the unit of the rest;
 * - maxima: cluster_maxima of both signs, what a two-sided rearrangement
 *   costs with cluster inference;
 * - labels: label_clusters of one sign on the packed grid, what every
 *   rearrangement cost per sign before cluster_maxima;
 * - whole grid: the same on the whole grid, what the observed map costs
 *   per sign. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "clusters.h"
#include "engine.h"
#include "packed.h"
#include "smooth_map.h"

namespace
{

double now_ms()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

/* The map's magnitude that a fraction `beyond` of the masked voxels pass. */
double quantile_of_magnitude(const std::vector<float> &map, const std::vector<uint8_t> &mask,
                             double beyond)
{
    std::vector<float> a;
    for (size_t i = 0; i < map.size(); ++i)
        if (mask[i]) a.push_back(fabsf(map[i]));
    std::sort(a.begin(), a.end());
    return (double)a[(size_t)((1.0 - beyond) * (double)(a.size() - 1))];
}

} // namespace

int main(int argc, char **argv)
{
    const int reps = argc > 1 ? atoi(argv[1]) : 15;
    const int32_t nx = BENCH_NX, ny = BENCH_NY, nz = BENCH_NZ;
    const int32_t V = nx * ny * nz;
    std::vector<float> map = bench_map();
    /* an ellipsoid of about 228,000 voxels, the map zero outside it */
    std::vector<uint8_t> mask((size_t)V, 0);
    int32_t M = 0;
    for (int32_t z = 0; z < nz; ++z)
        for (int32_t y = 0; y < ny; ++y)
            for (int32_t x = 0; x < nx; ++x) {
                const double u = (x - 45.0) / 37.4, v = (y - 54.0) / 45.8, w = (z - 45.0) / 31.8;
                const size_t p = (size_t)x + (size_t)nx * ((size_t)y + (size_t)ny * z);
                mask[p] = u * u + v * v + w * w <= 1.0;
                M += mask[p];
                if (!mask[p]) map[p] = 0.0f;
            }
    const Neighbourhood grid = grid_neighbourhood(nx, ny, nz);
    std::vector<int32_t> window(packed_window_words(ny, nz) + 1);
    const int64_t P = packed_grid_plan(nx, ny, nz, mask.data(), window.data());
    std::vector<int32_t> start((size_t)ny * nz + 1), shift((size_t)ny * nz + 1);
    std::vector<int32_t> row((size_t)P + 1), pos((size_t)M + 1);
    packed_grid_fill(nx, ny, nz, mask.data(), window.data(), start.data(), shift.data(), row.data(),
                     pos.data());
    const Neighbourhood packed =
        packed_neighbourhood(&grid, start.data(), shift.data(), row.data());
    std::vector<float> pmap((size_t)P, 0.0f), out((size_t)P, 0.0f);
    for (int32_t v = 0, i = 0; v < V; ++v)
        if (mask[v]) pmap[(size_t)pos[(size_t)i++]] = map[(size_t)v];

    Workspace ws;
    ClusterWorkspace cp, cg;
    if (!ws_alloc(&ws, (int32_t)P) || !cluster_ws_alloc(&cp, (int32_t)P) ||
        !cluster_ws_alloc(&cg, V)) {
        fprintf(stderr, "bench: out of memory\n");
        return 1;
    }
    printf("bench map %d x %d x %d, %d voxels in the mask, %lld held packed; one thread, "
           "median of %d\n",
           nx, ny, nz, M, (long long)P, reps);
    printf("%-22s %10s %10s %10s %10s %10s\n", "threshold", "pass ms", "maxima ms", "/ pass",
           "labels ms", "whole grid");
    const double beyond[] = {0.05, 0.02, 0.01, -1.0};
    for (double b : beyond) {
        const double t = b > 0 ? quantile_of_magnitude(map, mask, b) : 0.0;
        std::vector<double> pass, maxima, labels, whole;
        int64_t check = 0;
        for (int r = 0; r < reps; ++r) {
            double t0 = now_ms();
            maxtree_pass(&ws, pmap.data(), out.data(), &packed, 0.5, 2.0, 1.0);
            pass.push_back(now_ms() - t0);
            t0 = now_ms();
            const ClusterSummary s = cluster_maxima(&cp, pmap.data(), &packed, t, 0);
            maxima.push_back(now_ms() - t0);
            t0 = now_ms();
            const ClusterSummary l = label_clusters(&cp, pmap.data(), &packed, t);
            labels.push_back(now_ms() - t0);
            t0 = now_ms();
            const ClusterSummary g = label_clusters(&cg, map.data(), &grid, t);
            whole.push_back(now_ms() - t0);
            check += s.max_extent + l.max_extent + g.max_extent;
        }
        char name[64];
        snprintf(name, sizeof name, b > 0 ? "%.3f (%.0f %% beyond)" : "%.0f", t, 100.0 * b);
        printf("%-22s %10.3f %10.3f %10.3f %10.3f %10.3f\n", name, median(pass), median(maxima),
               median(maxima) / median(pass), median(labels), median(whole));
        if (check < 0) return 1;
    }
    ws_free(&ws);
    cluster_ws_free(&cp);
    cluster_ws_free(&cg);
    return 0;
}
