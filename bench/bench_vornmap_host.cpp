/* vornmap's time per call on small and mid-sized maps, through the stand-in
 * MATLAB host: the fixed cost of a call, where starting the second thread
 * can cost more than the pass it runs.
 *
 *   vorn_bench_vornmap_host MODULE [REPS]
 *
 * For each map (cubes of 2 to 60 voxels a side, the 91 x 109 x 91 bench map,
 * and triangulated square meshes) it prints the median time of one call, in microseconds, with
 * one sign, with both signs as the module runs them, and with both signs
 * while every thread start fails, so that both passes run on the calling
 * thread one after the other. The last two columns tell where the second
 * thread starts to pay. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "host.h"
#include "mex_api.h"
#include "smooth_map.h"

namespace
{

double now_s()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + 1e-9 * (double)t.tv_nsec;
}

/* A square mesh of side x side vertices, each quad split into two
 * triangles; 1-based faces, column-major F x 3. */
mxArray *square_mesh(int32_t side)
{
    const int32_t F = 2 * (side - 1) * (side - 1);
    std::vector<double> f(3 * (size_t)F);
    int32_t j = 0;
    for (int32_t y = 0; y + 1 < side; ++y)
        for (int32_t x = 0; x + 1 < side; ++x) {
            const double a = y * side + x + 1, b = a + 1, c = a + side, d = c + 1;
            const double tri[2][3] = {{a, b, c}, {b, d, c}};
            for (const double *t : tri) {
                for (int k = 0; k < 3; ++k) f[(size_t)k * F + j] = t[k];
                ++j;
            }
        }
    return host_matrix_from(mxDOUBLE_CLASS, (mwSize)F, 3, f.data());
}

/* Median over REPS rounds of the time of one call, each round timing
 * enough calls to take about a millisecond. */
double call_us(const HostModule *m, int nrhs, const mxArray **args, int reps)
{
    mxArray *out = NULL;
    char msg[256];
    int per_round = 1;
    for (;;) {
        const double t0 = now_s();
        for (int i = 0; i < per_round; ++i) {
            if (!host_call(m, 1, &out, nrhs, args, msg, sizeof msg)) {
                fprintf(stderr, "vornmap failed: %s\n", msg);
                exit(1);
            }
            host_destroy(out);
        }
        if (now_s() - t0 > 1e-3 || per_round >= 1 << 16) break;
        per_round *= 2;
    }
    std::vector<double> t((size_t)reps);
    for (double &x : t) {
        const double t0 = now_s();
        for (int i = 0; i < per_round; ++i) {
            host_call(m, 1, &out, nrhs, args, msg, sizeof msg);
            host_destroy(out);
        }
        x = (now_s() - t0) / per_round;
    }
    std::sort(t.begin(), t.end());
    return 1e6 * t[t.size() / 2];
}

void row(const HostModule *m, const char *name, size_t n, const mxArray *map, const mxArray *faces,
         int reps)
{
    mxArray *E = host_scalar(0.5), *H = host_scalar(2.0), *one = host_scalar(1.0),
            *zero = host_scalar(0.0);
    const mxArray *pos[5] = {map, E, H, zero, faces};
    const mxArray *both[5] = {map, E, H, one, faces};
    const int nrhs = faces != NULL ? 5 : 4;
    const double t_pos = call_us(m, nrhs, pos, reps);
    const double t_both = call_us(m, nrhs, both, reps);
    host_fail_all_thread_starts(1);
    const double t_inline = call_us(m, nrhs, both, reps);
    host_inject_reset();
    printf("%-14s %9zu %12.1f %12.1f %12.1f\n", name, n, t_pos, t_both, t_inline);
    for (mxArray *a : {E, H, one, zero}) host_destroy(a);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE [REPS]\n", argv[0]);
        return 2;
    }
    const int reps = argc > 2 ? atoi(argv[2]) : 7;
    HostModule m;
    if (!host_load(&m, argv[1])) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    if (!host_inject_supported()) {
        fprintf(stderr, "thread-start injection is not available here\n");
        return 1;
    }
    printf("vornmap per call, microseconds (median of %d rounds)\n", reps);
    printf("%-14s %9s %12s %12s %12s\n", "map", "elements", "one sign", "both signs",
           "both, inline");
    for (int32_t s : {2, 10, 20, 25, 30, 40, 60}) {
        const std::vector<float> v = smooth_map(s, s, s, 12345, 2);
        const mwSize dims[3] = {(mwSize)s, (mwSize)s, (mwSize)s};
        mxArray *map = host_array(mxSINGLE_CLASS, 3, dims, 0, 0);
        float *d = (float *)mxGetData(map);
        std::copy(v.begin(), v.end(), d);
        char name[32];
        snprintf(name, sizeof name, "volume %d^3", s);
        row(&m, name, v.size(), map, NULL, reps);
        host_destroy(map);
    }
    {
        const std::vector<float> v = bench_map();
        const mwSize dims[3] = {BENCH_NX, BENCH_NY, BENCH_NZ};
        mxArray *map = host_array(mxSINGLE_CLASS, 3, dims, 0, 0);
        std::copy(v.begin(), v.end(), (float *)mxGetData(map));
        row(&m, "volume bench", v.size(), map, NULL, reps);
        host_destroy(map);
    }
    for (int32_t side : {10, 32, 100, 150, 200}) {
        const size_t n = (size_t)side * side;
        /* A smooth wave with a little noise over the square. */
        std::vector<double> v(n);
        uint64_t state = 99;
        for (size_t i = 0; i < n; ++i) {
            const double x = (double)(i % side) / side, y = (double)(i / side) / side;
            const double noise = (double)(smooth_map_next(&state) >> 11) * 0x1p-53 - 0.5;
            v[i] = __builtin_sin(6.0 * x + 1.0) * __builtin_cos(5.0 * y) + 0.3 * noise;
        }
        mxArray *map = host_matrix_from(mxSINGLE_CLASS, (mwSize)n, 1, v.data());
        mxArray *faces = square_mesh(side);
        char name[32];
        snprintf(name, sizeof name, "mesh %dx%d", side, side);
        row(&m, name, n, map, faces, reps);
        host_destroy(map);
        host_destroy(faces);
    }
    host_unload(&m);
    return 0;
}
