/* A deterministic smooth statistic map for benchmarks: white noise from a
 * fixed-seed generator, smoothed along each axis by three passes of a box
 * filter (close to a Gaussian of sigma sqrt(radius (radius + 1))), then
 * centred and scaled to unit variance, so about half the voxels are above
 * zero. Only integer arithmetic and + - * / sqrt are used, so every
 * platform produces the same map. Element order is column-major, x fastest. */
#ifndef VORN_BENCH_SMOOTH_MAP_H
#define VORN_BENCH_SMOOTH_MAP_H

#include <math.h>
#include <stdint.h>

#include <vector>

/* splitmix64 */
inline uint64_t smooth_map_next(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* Box mean of half-width radius along one axis (stride, length), clipped
 * at the borders, for every line of the volume. */
inline void smooth_map_box(std::vector<double> *v, int32_t nx, int32_t ny, int32_t nz, int axis,
                           int32_t radius)
{
    const int64_t dims[3] = {nx, ny, nz};
    const int64_t strides[3] = {1, nx, (int64_t)nx * ny};
    const int64_t len = dims[axis], stride = strides[axis];
    const int64_t total = (int64_t)nx * ny * nz;
    std::vector<double> line((size_t)len);
    std::vector<double> prefix((size_t)len + 1);
    for (int64_t base = 0; base < total; ++base) {
        /* base runs over the first element of each line */
        if ((base / stride) % len != 0) continue;
        for (int64_t i = 0; i < len; ++i) line[(size_t)i] = (*v)[(size_t)(base + i * stride)];
        prefix[0] = 0.0;
        for (int64_t i = 0; i < len; ++i)
            prefix[(size_t)i + 1] = prefix[(size_t)i] + line[(size_t)i];
        for (int64_t i = 0; i < len; ++i) {
            const int64_t lo = i - radius < 0 ? 0 : i - radius;
            const int64_t hi = i + radius + 1 > len ? len : i + radius + 1;
            (*v)[(size_t)(base + i * stride)] =
                (prefix[(size_t)hi] - prefix[(size_t)lo]) / (double)(hi - lo);
        }
    }
}

inline std::vector<float> smooth_map(int32_t nx, int32_t ny, int32_t nz, uint64_t seed,
                                     int32_t radius)
{
    const size_t n = (size_t)nx * ny * nz;
    std::vector<double> v(n);
    uint64_t state = seed;
    for (double &x : v) {
        /* Sum of four uniforms: mean 2, close enough to normal. */
        double s = 0.0;
        for (int k = 0; k < 4; ++k) s += (double)(smooth_map_next(&state) >> 11) * 0x1p-53;
        x = s - 2.0;
    }
    for (int pass = 0; pass < 3; ++pass)
        for (int axis = 0; axis < 3; ++axis) smooth_map_box(&v, nx, ny, nz, axis, radius);
    double mean = 0.0;
    for (double x : v) mean += x;
    mean /= (double)n;
    double var = 0.0;
    for (double x : v) var += (x - mean) * (x - mean);
    const double scale = var > 0.0 ? 1.0 / sqrt(var / (double)n) : 1.0;
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = (float)((v[i] - mean) * scale);
    return out;
}

/* The benchmark map: MNI 2 mm volume size, smoothing of about 6 voxels
 * full width at half maximum. */
enum { BENCH_NX = 91, BENCH_NY = 109, BENCH_NZ = 91 };
inline std::vector<float> bench_map() { return smooth_map(BENCH_NX, BENCH_NY, BENCH_NZ, 12345, 2); }

#endif
