/*
 * vornfit through the stand-in host: bit for bit equal to a plain loop in
 * the fixed order, whatever the thread count or which threads started;
 * the thread-count rule, empty sizes, skipped zeros. Bad calls and their
 * messages are in the table of cases (test_cases.cpp).
 */
#include <math.h>

#include "fit_reference.h"
#include "host_test.h"

namespace
{

// Builds random problems, computes the expected residual sums with fit_reference and compares them
// with what the module returns. A Problem holds the plain data, arrays_of copies it into host
// arrays for the call, and is_result checks the class, shape and bits of the output. The thread
// tests also read the host's counters, which have to be reset before the call they are meant to
// describe.
class Vornfit : public HostTest
{
};

// All three are stored by columns: Y is M x N, Beta is M x P and X is N x P, so element (j, k) of
// X is X[j + k * N].
struct Problem {
    int32_t M, N, P;
    std::vector<float> Y, Beta;
    std::vector<double> X;
};

Problem random_problem(std::mt19937 *rng, int32_t M, int32_t N, int32_t P)
{
    Problem p;
    p.M = M;
    p.N = N;
    p.P = P;
    // The cast comes before the product so that it is formed in size_t and cannot overflow
    // int32_t.
    p.Y.resize((size_t)M * N);
    p.Beta.resize((size_t)M * P);
    p.X.resize((size_t)N * P);
    for (float &y : p.Y) y = (float)((unit_random(rng) - 0.5) * 200.0);
    for (float &b : p.Beta) b = (float)((unit_random(rng) - 0.5) * 4.0);
    for (double &x : p.X) {
        // u picks the kind of value, and a second number is drawn just for the nonzero ones. How
        // far the generator advances therefore depends on the data, and changing one problem
        // changes those drawn after it.
        const double u = unit_random(rng);
        /* Zeros of both signs are skipped, so the design has some. */
        x = u < 0.15 ? 0.0 : u < 0.25 ? -0.0 : (unit_random(rng) - 0.5) * 3.0 + 1e-9 * u;
    }
    return p;
}

std::vector<double> reference(const Problem &p)
{
    return fit_reference(p.M, p.N, p.P, p.Y.data(), p.Beta.data(), p.X.data());
}

struct Arrays {
    mxArray *Y, *Beta, *X;
};

// The arrays are copies that the caller owns and releases with destroy. Editing them later leaves
// the Problem, and a reference computed from it, as they were.
Arrays arrays_of(const Problem &p)
{
    Arrays a;
    a.Y = host_matrix(mxSINGLE_CLASS, (mwSize)p.M, (mwSize)p.N);
    a.Beta = host_matrix(mxSINGLE_CLASS, (mwSize)p.M, (mwSize)p.P);
    a.X = host_matrix(mxDOUBLE_CLASS, (mwSize)p.N, (mwSize)p.P);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.Y.empty()) memcpy(mxGetData(a.Y), p.Y.data(), p.Y.size() * sizeof(float));
    if (!p.Beta.empty()) memcpy(mxGetData(a.Beta), p.Beta.data(), p.Beta.size() * sizeof(float));
    if (!p.X.empty()) memcpy(mxGetPr(a.X), p.X.data(), p.X.size() * sizeof(double));
    return a;
}

void destroy(Arrays *a)
{
    host_destroy(a->Y);
    host_destroy(a->Beta);
    host_destroy(a->X);
}

::testing::AssertionResult is_result(const Outcome &r, const std::vector<double> &want)
{
    if (!r.ok) return ::testing::AssertionFailure() << r.message;
    // The expected vector has one entry per row of Y, so its length stands for M here.
    if (mxGetClassID(r.out) != mxDOUBLE_CLASS || mxGetNumberOfDimensions_730(r.out) != 2 ||
        mxGetM(r.out) != want.size() || mxGetN(r.out) != 1)
        return ::testing::AssertionFailure() << "not an M x 1 double";
    return same_bits(r.out, want.data(), want.size() * sizeof(double));
}

/* ---------------------------------------------------------------------- */

TEST_F(Vornfit, EqualsThePlainLoop)
{
    // The row counts sit around multiples of 4096, the block size: 4096 fills one block, 4097
    // needs a second, 8191 is one short of two, and 12289 = 3 * 4096 + 1 needs a fourth for a
    // single row. The others set M, N or P to zero in turn.
    struct Size {
        int32_t M, N, P;
    } sizes[] = {{100, 7, 3},  {4097, 5, 2}, {4096, 3, 1}, {9000, 4, 0}, {1, 1, 1},
                 {8191, 2, 5}, {50, 0, 2},   {0, 3, 2},    {0, 0, 0},    {12289, 1, 1}};
    std::mt19937 rng(4096);
    for (const Size &s : sizes) {
        SCOPED_TRACE(::testing::Message() << s.M << " x " << s.N << ", P = " << s.P);
        const Problem p = random_problem(&rng, s.M, s.N, s.P);
        const std::vector<double> want = reference(p);
        Arrays a = arrays_of(p);
        // A copy of Y's bytes, to show after all the calls that the input was left alone.
        std::vector<unsigned char> y0((unsigned char *)mxGetData(a.Y),
                                      (unsigned char *)mxGetData(a.Y) + host_bytes(a.Y));
        // Here -1 is a marker for passing an empty array as the fourth argument, not a thread
        // count.
        for (double n : {-1.0, 1.0, 2.0, 3.0, 256.0}) {
            mxArray *nt = n < 0 ? host_empty() : host_scalar(n);
            Outcome r = call(VORNFIT, {a.Y, a.Beta, a.X, nt});
            EXPECT_TRUE(is_result(r, want)) << "n_threads " << n;
            host_destroy(r.out);
            host_destroy(nt);
        }
        Outcome r = call(VORNFIT, {a.Y, a.Beta, a.X});
        EXPECT_TRUE(is_result(r, want)) << "default thread count";
        host_destroy(r.out);
        EXPECT_TRUE(same_bits(a.Y, y0.data(), y0.size())) << "Y was written";
        destroy(&a);
    }
}

TEST_F(Vornfit, EveryThreadCountGivesTheSameBits)
{
    /* 258 blocks, the last one short, so every count up to the cap runs. */
    std::mt19937 rng(258);
    // 257 * 4096 + 5 rows fill 257 blocks and leave 5 rows for the last, so even 256 threads have
    // a block each.
    const Problem p = random_problem(&rng, 257 * 4096 + 5, 2, 2);
    const std::vector<double> want = reference(p);
    Arrays a = arrays_of(p);
    Outcome r = call(VORNFIT, {a.Y, a.Beta, a.X});
    EXPECT_TRUE(is_result(r, want)) << "default";
    host_destroy(r.out);
    for (int n = 1; n <= 256; ++n) {
        mxArray *nt = host_scalar(n);
        Outcome s = call(VORNFIT, {a.Y, a.Beta, a.X, nt});
        EXPECT_TRUE(is_result(s, want)) << "n_threads " << n;
        host_destroy(s.out);
        host_destroy(nt);
    }
    destroy(&a);
}

TEST_F(Vornfit, ThreadCountRule)
{
    ASSERT_TRUE(host_inject_supported());
    // Left out, the count is one thread per block: 4097 rows give 2. A given count is truncated,
    // raised to at least 1 and cut to the number of blocks: 0.5 becomes 0 and then 1, 2.9 becomes
    // 2, and 100 with 9000 rows becomes 3. NaN counts as 1, and no rows mean no threads.
    struct Rule {
        double n_threads;
        bool absent;
        int32_t M;
        long threads;
    } rules[] = {
        {0, true, 5 * 4096, 5},  {0, true, 4097, 2},    {0, true, 0, 0},
        {0, false, 5 * 4096, 1}, {-2, false, 4096, 1},  {0.5, false, 9000, 1},
        {2.9, false, 9000, 2},   {100, false, 9000, 3}, {NAN, false, 9000, 1},
        {1e15, false, 9000, 3},  {3, false, 0, 0},      {1, false, 1, 1},
    };
    std::mt19937 rng(1);
    for (const Rule &u : rules) {
        const Problem p = random_problem(&rng, u.M, 2, 1);
        Arrays a = arrays_of(p);
        mxArray *nt = host_scalar(u.n_threads);
        // The counters add up over calls, so they are cleared for each rule.
        host_inject_reset();
        Outcome r =
            u.absent ? call(VORNFIT, {a.Y, a.Beta, a.X}) : call(VORNFIT, {a.Y, a.Beta, a.X, nt});
        EXPECT_TRUE(is_result(r, reference(p)));
        EXPECT_EQ(host_thread_starts(), u.threads)
            << "n_threads " << u.n_threads << ", M = " << u.M;
        EXPECT_EQ(host_mutex_inits(), 1) << "the lock is set up even with no rows";
        host_destroy(r.out);
        host_destroy(nt);
        destroy(&a);
    }
}

TEST_F(Vornfit, ThreadStartFailureAtEveryPosition)
{
    ASSERT_TRUE(host_inject_supported());
    std::mt19937 rng(20);
    // 20 * 4096 - 100 rows make 20 blocks, so the default call wants 20 threads and each start
    // from 0 to 19 can be made to fail. The last round, i = 20, fails them all.
    const Problem p = random_problem(&rng, 20 * 4096 - 100, 3, 2);
    const std::vector<double> want = reference(p);
    Arrays a = arrays_of(p);
    for (int32_t i = 0; i <= 20; ++i) {
        host_inject_reset();
        if (i < 20)
            host_fail_thread_start(i);
        else
            host_fail_all_thread_starts(1);
        Outcome r = call(VORNFIT, {a.Y, a.Beta, a.X});
        EXPECT_TRUE(is_result(r, want)) << "failure at " << i;
        // Failed attempts are counted too. A failure at i means i good starts and the failed one,
        // after which the module tries no more: i = 3 gives 4. With no thread started at all, the
        // calling thread has to do the whole job.
        EXPECT_EQ(host_thread_starts(), i < 20 ? i + 1 : 1);
        host_destroy(r.out);
    }
    host_inject_reset();
    // Without its lock the module must report an error and not go on, so no thread may have been
    // started.
    host_fail_mutex_init(1);
    Outcome r = call(VORNFIT, {a.Y, a.Beta, a.X});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Mutex init failed.");
    EXPECT_EQ(host_thread_starts(), 0);
    destroy(&a);
}

TEST_F(Vornfit, ZerosInTheDesignAreSkipped)
{
    /* Column 1 of X is all zeros (of both signs), so NaN and Inf in column
     * 1 of Beta never reach ResSS; a NaN in X reaches every row. */
    std::mt19937 rng(0);
    Problem p = random_problem(&rng, 5000, 4, 3);
    for (int32_t j = 0; j < p.N; ++j) p.X[j + 1 * p.N] = j % 2 ? -0.0 : 0.0;
    // Multiplying by zero would not be enough to hide these values, since 0 * NaN and 0 * Inf are
    // both NaN. Row 0 gets -Inf, rows 1 and 2 NaN, row 3 +Inf.
    for (int32_t i = 0; i < p.M; ++i)
        p.Beta[i + 1 * p.M] = i % 3 ? NAN : (i % 2 ? INFINITY : -INFINITY);
    const std::vector<double> want = reference(p);
    // Checks the reference itself: if it let the NaN through, agreeing with it would prove
    // nothing.
    for (double v : want) ASSERT_TRUE(isfinite(v));
    Arrays a = arrays_of(p);
    Outcome r = call(VORNFIT, {a.Y, a.Beta, a.X});
    EXPECT_TRUE(is_result(r, want));
    host_destroy(r.out);

    // This changes row 2, column 2 of the host array alone, so want no longer applies. NaN does
    // not compare equal to zero and is not skipped; it enters the residual of column 2 of Y in
    // each row.
    mxGetPr(a.X)[2 + 2 * p.N] = NAN;
    r = call(VORNFIT, {a.Y, a.Beta, a.X});
    ASSERT_TRUE(r.ok) << r.message;
    for (int32_t i = 0; i < p.M; ++i) ASSERT_TRUE(isnan(host_get(r.out, i))) << "row " << i;
    host_destroy(r.out);
    destroy(&a);
}

TEST_F(Vornfit, OnlyRealPartsAndExtraArgumentsIgnored)
{
    std::mt19937 rng(2);
    const Problem p = random_problem(&rng, 300, 3, 2);
    const std::vector<double> want = reference(p);
    const mwSize dy[2] = {300, 3}, db[2] = {300, 2}, dx[2] = {3, 2};
    mxArray *Y = host_array(mxSINGLE_CLASS, 2, dy, 1, 0);
    mxArray *Beta = host_array(mxSINGLE_CLASS, 2, db, 1, 0);
    mxArray *X = host_array(mxDOUBLE_CLASS, 2, dx, 1, 0);
    memcpy(mxGetData(Y), p.Y.data(), p.Y.size() * sizeof(float));
    memcpy(mxGetData(Beta), p.Beta.data(), p.Beta.size() * sizeof(float));
    memcpy(mxGetPr(X), p.X.data(), p.X.size() * sizeof(double));
    // The imaginary parts get large or NaN values, so that using any of them would show in the
    // result.
    for (size_t i = 0; i < p.Y.size(); ++i) ((float *)standin_imag(Y))[i] = 1e6f;
    for (size_t i = 0; i < p.Beta.size(); ++i) ((float *)standin_imag(Beta))[i] = NAN;
    for (size_t i = 0; i < p.X.size(); ++i) ((double *)standin_imag(X))[i] = 7.0;
    mxArray *nt = host_scalar(2), *extra = host_char("ignored");
    Outcome r = call(VORNFIT, {Y, Beta, X, nt, extra});
    EXPECT_TRUE(is_result(r, want));
    for (mxArray *a : {Y, Beta, X, nt, extra, r.out}) host_destroy(a);
}

} // namespace
