/* vornfit's result as its definition reads, one row at a time: for each row
 * i, j ascending, the fit starts at 0 and adds Beta(i,k) * X(j,k), k
 * ascending, skipping the k where X(j,k) is 0 (of either sign); then the
 * squared residual is added. Every product and sum is rounded to double on
 * its own. Shared by the kernel's unit test and the module's host test. */
#ifndef VORN_TESTS_FIT_REFERENCE_H
#define VORN_TESTS_FIT_REFERENCE_H

#include <stdint.h>

#include <vector>

/* Y (M x N) and Beta (M x P) single, X (N x P) double, column-major. */
inline std::vector<double> fit_reference(int32_t M, int32_t N, int32_t P, const float *Y,
                                         const float *Beta, const double *X)
{
    std::vector<double> out((size_t)(M > 0 ? M : 0));
    for (int64_t i = 0; i < M; ++i) {
        double ss = 0.0;
        for (int64_t j = 0; j < N; ++j) {
            double fitted = 0.0;
            for (int64_t k = 0; k < P; ++k) {
                const double x = X[j + k * N];
                if (x == 0.0) continue;
                fitted = fitted + (double)Beta[i + k * M] * x;
            }
            const double d = (double)Y[i + j * M] - fitted;
            ss = ss + d * d;
        }
        out[(size_t)i] = ss;
    }
    return out;
}

#endif
