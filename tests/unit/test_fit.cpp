/* The residual kernel of vornfit against the row-by-row reference, bit for
 * bit, in its baseline build and, where the processor has it, its AVX2
 * build. */
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <limits>
#include <vector>

#include "fit_reference.h"
#include "fit_rows.h"
#include "helpers.h"

namespace
{

struct Data {
    int32_t M, N, P;
    std::vector<float> y, beta;
    std::vector<double> x;
};

std::vector<double> kernel_fit(const Data &d, int32_t wide)
{
    std::vector<double> out((size_t)d.M, -1.0);
    const FitProblem f = {d.y.data(), d.beta.data(), d.x.data(), out.data(), d.M, d.N, d.P};
    for (int32_t r0 = 0; r0 < d.M; r0 += FIT_BLOCK_ROWS) {
        const int32_t n = d.M - r0 < FIT_BLOCK_ROWS ? d.M - r0 : FIT_BLOCK_ROWS;
        fit_rows(&f, r0, n, wide);
    }
    return out;
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

/* Sizes around the vector widths and the block, coefficient counts on both
 * sides of the fused limit, designs with zeros (some columns all zero), and
 * NaN and Inf in Beta where the design has no weight. */
TEST(FitRows, MatchesLiteralInEveryBuild)
{
    struct Case {
        int32_t M, N, P;
    };
    const Case cases[] = {{1, 1, 1},   {3, 4, 0},    {7, 5, 2},     {33, 9, 5},
                          {100, 3, 8}, {65, 6, 9},   {4097, 3, 5},  {5000, 2, 12},
                          {9, 0, 3},   {8193, 1, 1}, {300, 20, 16}, {17, 4, 7}};
    const float inf = std::numeric_limits<float>::infinity();
    Rng r{77};
    for (const Case &c : cases) {
        Data d;
        d.M = c.M;
        d.N = c.N;
        d.P = c.P;
        d.y.resize((size_t)c.M * c.N);
        d.beta.resize((size_t)c.M * c.P);
        d.x.resize((size_t)c.N * c.P);
        for (float &v : d.y) v = (float)(rng_unit(&r) * 8.0 - 4.0);
        for (float &v : d.beta) v = (float)(rng_unit(&r) * 2.0 - 1.0);
        for (double &v : d.x) v = rng_below(&r, 3) == 0 ? 0.0 : rng_unit(&r) * 2.0 - 1.0;
        /* Coefficient 0 has no weight anywhere: its Beta may be anything. */
        if (c.P > 0) {
            for (int32_t j = 0; j < c.N; ++j) d.x[(size_t)j] = 0.0;
            for (int32_t i = 0; i < c.M; ++i) d.beta[(size_t)i] = i % 2 ? inf : NAN;
        }
        const std::vector<double> want =
            fit_reference(d.M, d.N, d.P, d.y.data(), d.beta.data(), d.x.data());
        EXPECT_TRUE(same_bits(kernel_fit(d, 0), want)) << c.M << " x " << c.N << " x " << c.P;
        for (int32_t wide = 1; wide <= fit_wide_available(); ++wide)
            EXPECT_TRUE(same_bits(kernel_fit(d, wide), want))
                << "wide " << wide << ", " << c.M << " x " << c.N << " x " << c.P;
    }
}

} // namespace
