/* vornfit against a plain read of its Y, through the stand-in MATLAB host:
 * vornfit streams Y once, so the time of one sum over all of Y's elements
 * on the same number of threads is the floor it can be set against.
 *
 *   vorn_bench_fit_host MODULE [THREADS [REPS]]
 *
 * Y is M x N single of a brain mask's size (228,453 x 100, as in
 * bench_modules.m), Beta M x 5, X N x 5. On 1 thread and on THREADS
 * (default: the machine's cores), the median of REPS (default 7) runs,
 * each call of vornfit alternating with one plain read, whose threads each
 * sum one contiguous share of Y in double. Prints "key value" lines. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <thread>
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

/* Sums y[0 .. n) on `threads` threads, each over a contiguous share, in
 * four running sums so that the adds do not wait on each other. */
double plain_read(const float *y, size_t n, int threads)
{
    std::vector<double> part((size_t)threads, 0.0);
    std::vector<std::thread> pool;
    auto body = [&](int t) {
        const size_t lo = n * (size_t)t / (size_t)threads;
        const size_t hi = n * (size_t)(t + 1) / (size_t)threads;
        double s[4] = {0.0, 0.0, 0.0, 0.0};
        size_t i = lo;
        for (; i + 4 <= hi; i += 4)
            for (int k = 0; k < 4; ++k) s[k] += (double)y[i + (size_t)k];
        for (; i < hi; ++i) s[0] += (double)y[i];
        part[(size_t)t] = (s[0] + s[1]) + (s[2] + s[3]);
    };
    for (int t = 1; t < threads; ++t) pool.emplace_back(body, t);
    body(0);
    for (std::thread &th : pool) th.join();
    double total = 0.0;
    for (double v : part) total += v;
    return total;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s MODULE [THREADS [REPS]]\n", argv[0]);
        return 2;
    }
    const int cores = argc > 2 ? atoi(argv[2]) : (int)std::thread::hardware_concurrency();
    const int reps = argc > 3 ? atoi(argv[3]) : 7;
    HostModule m;
    if (!host_load(&m, argv[1])) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    const mwSize M = 228453, N = 100, P = 5;
    mxArray *Y = host_matrix(mxSINGLE_CLASS, M, N);
    mxArray *Beta = host_matrix(mxSINGLE_CLASS, M, P);
    mxArray *X = host_matrix(mxDOUBLE_CLASS, N, P);
    if (Y == NULL || Beta == NULL || X == NULL) {
        fprintf(stderr, "out of memory\n");
        return 1;
    }
    uint64_t state = 3;
    auto draw = [&state]() { return (double)(smooth_map_next(&state) >> 11) * 0x1p-53 - 0.5; };
    float *y = (float *)mxGetData(Y);
    for (size_t i = 0; i < (size_t)M * N; ++i) y[i] = (float)draw();
    for (size_t i = 0; i < (size_t)M * P; ++i) ((float *)mxGetData(Beta))[i] = (float)draw();
    for (size_t i = 0; i < (size_t)N * P; ++i) mxGetPr(X)[i] = draw();

    double checksum = 0.0;
    for (int threads : {1, cores}) {
        mxArray *n_threads = host_scalar((double)threads);
        const mxArray *args[4] = {Y, Beta, X, n_threads};
        std::vector<double> t_fit, t_read;
        for (int r = 0; r <= reps; ++r) {
            mxArray *out = NULL;
            char msg[256];
            const double t0 = now_s();
            if (!host_call(&m, 1, &out, 4, args, msg, sizeof msg)) {
                fprintf(stderr, "vornfit failed: %s\n", msg);
                return 1;
            }
            const double t1 = now_s();
            checksum += plain_read(y, (size_t)M * N, threads);
            const double t2 = now_s();
            host_destroy(out);
            if (r == 0) continue; /* warm-up */
            t_fit.push_back(t1 - t0);
            t_read.push_back(t2 - t1);
        }
        const double fit = median(t_fit), read = median(t_read);
        printf("fit_host_threads_%s %d\n", threads == 1 ? "one" : "cores", threads);
        printf("fit_host_ms_%s %.3f\n", threads == 1 ? "one" : "cores", 1e3 * fit);
        printf("fit_host_read_ms_%s %.3f\n", threads == 1 ? "one" : "cores", 1e3 * read);
        printf("fit_host_over_read_%s %.3f\n", threads == 1 ? "one" : "cores", fit / read);
        host_destroy(n_threads);
    }
    /* Keeps the reads from being optimised away. */
    if (checksum == 0.123456789) printf("\n");
    host_destroy(Y);
    host_destroy(Beta);
    host_destroy(X);
    host_unload(&m);
    return 0;
}
