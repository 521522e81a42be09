/*
 * vornstack through the stand-in host: every column equals vornmap on that
 * column, the bits do not depend on the worker count or on which threads
 * started, the worker-count rule and empty shapes. Bad calls and their
 * messages are in the table of cases (test_cases.cpp).
 */
#include <math.h>

#include <functional>

#include "host_test.h"

namespace
{

// The fixture adds no state of its own; it gives the tests below one suite name on top of
// HostTest.
class Vornstack : public HostTest
{
};

/* T as an N x B array of class cls from floats (or from doubles). */
mxArray *stack_of(mxClassID cls, int32_t N, int32_t B, const std::vector<double> &v)
{
    // v is read in column-major order: entry r + N * c belongs to row r of column c. The engine
    // comparison further down slices v by the same rule.
    return make_matrix(cls, (mwSize)N, (mwSize)B, v);
}

// With fine_bits a nonzero entry gets a small offset scaled by 1e-6 and added in double, so the
// value need not be exact in float. Exact zeros stay zero. Tests that compare with the float
// engine pass false, so that narrowing loses nothing.
std::vector<double> random_stack(std::mt19937 *rng, size_t count, bool fine_bits)
{
    const std::vector<float> base = random_map(rng, count, true);
    std::vector<double> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = fine_bits && base[i] != 0 ? base[i] + unit_random(rng) * 1e-6 : base[i];
    return v;
}

// The 1 x 3 double row that geom takes as grid sizes; the values stay doubles, so fractional sizes
// can be passed too.
mxArray *row3(double a, double b, double c) { return make_matrix(mxDOUBLE_CLASS, 1, 3, {a, b, c}); }

/* Column c of out (N rows). */
const unsigned char *column_bytes(const mxArray *out, int32_t N, int32_t c)
{
    // Anything that is not double counts as 4 bytes an element, so this suits single and double
    // arrays and no other class.
    const size_t element = mxIsDouble(out) ? 8 : 4;
    // The cast on c makes the whole product size_t. Column 6 of a double stack with 24 rows starts
    // at byte 6 * 24 * 8 = 1152.
    return (const unsigned char *)mxGetData(out) + (size_t)c * N * element;
}

/* ---------------------------------------------------------------------- */

TEST_F(Vornstack, EveryColumnEqualsVornmapOnThatColumn)
{
    struct Geometry {
        // {4, 3, 2, 7} is a grid of 24 elements in 7 columns; {60, 0, 0, 6} is a mesh of 60
        // vertices in 6 columns.
        int32_t nx, ny, nz; /* grid, or nx vertices of a random mesh when ny == 0 */
        int32_t B;
    } geometries[] = {{4, 3, 2, 7}, {3, 3, 3, 5}, {1, 2, 9, 4}, {60, 0, 0, 6}};
    // One generator runs through all the cases, so each case gets other data, yet a given build
    // sees the same sequence on each run. Adding a case in the middle changes the data of the ones
    // after it.
    std::mt19937 rng(31337);
    for (const Geometry &g : geometries)
        for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS})
            for (double calc_neg : {1.0, 0.0, 0.5, -1.0}) {
                const bool mesh = g.ny == 0;
                const int32_t N = mesh ? g.nx : g.nx * g.ny * g.nz;
                SCOPED_TRACE(::testing::Message() << (mesh ? "mesh " : "grid ") << N << " x " << g.B
                                                  << " class " << cls << " calc_neg " << calc_neg);
                // Double stacks carry bits below float precision, so both functions must treat
                // those bits alike for the outputs to agree bit for bit.
                const std::vector<double> v =
                    random_stack(&rng, (size_t)N * g.B, cls == mxDOUBLE_CLASS);
                const std::vector<double> faces =
                    mesh ? random_faces(&rng, N, N) : std::vector<double>();
                mxArray *T = stack_of(cls, N, g.B, v);
                // A byte copy taken before the call; comparing T with it afterwards shows that the
                // input was left alone.
                const std::vector<unsigned char> before(
                    (unsigned char *)mxGetData(T), (unsigned char *)mxGetData(T) + host_bytes(T));
                mxArray *E = host_scalar(0.6), *H = host_scalar(1.8), *cn = host_scalar(calc_neg);
                // The stack call gets the faces as uint16 and the vornmap call below gets the same
                // faces as doubles, so the comparison also covers the class of the face list.
                mxArray *geom = mesh ? make_faces(mxUINT16_CLASS, faces) : row3(g.nx, g.ny, g.nz);
                Outcome r = call(VORNSTACK, {T, E, H, cn, geom});
                // ASSERT rather than EXPECT, because the checks that follow read r.out.
                ASSERT_TRUE(r.ok) << r.message;
                EXPECT_EQ(mxGetClassID(r.out), cls);
                EXPECT_EQ(mxGetNumberOfDimensions_730(r.out), 2u);
                EXPECT_EQ(mxGetM(r.out), (size_t)N);
                EXPECT_EQ(mxGetN(r.out), (size_t)g.B);
                EXPECT_TRUE(same_bits(T, before.data(), before.size())) << "T was written";
                // vornmap takes the grid from the shape of its input, so a grid column has to
                // become an nx x ny x nz volume, while a mesh column stays N x 1.
                const mwSize vol[3] = {(mwSize)g.nx, (mwSize)g.ny, (mwSize)g.nz};
                const mwSize col[2] = {(mwSize)N, 1};
                for (int32_t c = 0; c < g.B; ++c) {
                    mxArray *t = host_array(cls, mesh ? 2 : 3, mesh ? col : vol, 0, 0);
                    // The column is copied as raw bytes with no conversion, so vornmap starts from
                    // exactly the bits that the stack call saw.
                    memcpy(mxGetData(t), column_bytes(T, N, c), host_bytes(t));
                    mxArray *f = mesh ? make_faces(mxDOUBLE_CLASS, faces) : NULL;
                    // For a grid no geometry argument is passed, since the shape of t already says
                    // it; a mesh needs its faces as the fifth argument.
                    Outcome m =
                        mesh ? call(VORNMAP, {t, E, H, cn, f}) : call(VORNMAP, {t, E, H, cn});
                    ASSERT_TRUE(m.ok) << m.message;
                    EXPECT_TRUE(same_bits(m.out, column_bytes(r.out, N, c), host_bytes(m.out)))
                        << "column " << c;
                    // For a grid f is NULL, so host_destroy is also called with NULL here.
                    for (mxArray *a : {t, f, m.out}) host_destroy(a);
                }
                for (mxArray *a : {T, E, H, cn, geom, r.out}) host_destroy(a);
            }
}

/* Geometries vornmap cannot take (N x 1 x 1 grids, 0 x 3 face lists), and
 * the accepted odd forms of geom, against the engine run directly. */
TEST_F(Vornstack, GeometryFormsAgainstTheEngine)
{
    std::mt19937 rng(5);
    struct Form {
        const char *what;
        int32_t N;
        // A factory and not an array: the loop over the two classes destroys geom at the end of
        // each pass, so each pass needs a new one.
        std::function<mxArray *()> geom;
        // The product of these sizes must equal N. Sizes 2.7, 2 and 2.2 truncate to 2 x 2 x 2 = 8
        // rows, and the row 1, 2, 3 stands for a 1 x 2 x 3 grid of 6 elements although it could
        // also be one triangle.
        int32_t nx, ny, nz; /* the grid it stands for; nx < 0: isolated vertices */
    } forms[] = {
        {"N x 1 x 1", 30, [] { return row3(30, 1, 1); }, 30, 1, 1},
        {"one triangle read as sizes", 6, [] { return row3(1, 2, 3); }, 1, 2, 3},
        {"fractional sizes truncate", 8, [] { return row3(2.7, 2, 2.2); }, 2, 2, 2},
        {"0 x 3 face list", 9, [] { return host_matrix(mxINT32_CLASS, 0, 3); }, -1, 0, 0},
        {"1 x 1 x 1", 1, [] { return row3(1, 1, 1); }, 1, 1, 1},
    };
    for (const Form &f : forms)
        for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS}) {
            SCOPED_TRACE(f.what);
            const int32_t B = 3;
            // The values are exact floats, so single and double stacks must both give what the
            // engine gives for the float column cut from v below.
            const std::vector<double> v = random_stack(&rng, (size_t)f.N * B, false);
            mxArray *T = stack_of(cls, f.N, B, v);
            mxArray *E = host_scalar(1), *H = host_scalar(2), *cn = host_scalar(1);
            mxArray *geom = f.geom();
            mxArray *empty = host_empty(), *extra = host_cell(1, 1);
            // The call passes [] for the worker count and a cell as a seventh argument, and still
            // has to succeed.
            Outcome r = call(VORNSTACK, {T, E, H, cn, geom, empty, extra});
            ASSERT_TRUE(r.ok) << r.message;
            for (int32_t c = 0; c < B; ++c) {
                std::vector<float> col(v.begin() + (size_t)c * f.N,
                                       v.begin() + (size_t)(c + 1) * f.N);
                // The constants 1, 2 and true repeat E, H and cn from the call above; change them
                // together. An empty face list leaves the vertices without neighbours.
                const std::vector<float> want =
                    f.nx < 0 ? engine_mesh(col.data(), f.N, {}, 1, 2, true)
                             : engine_grid(col.data(), f.nx, f.ny, f.nz, 1, 2, true);
                // The comparison is exact: a float widens to double without rounding.
                for (int32_t i = 0; i < f.N; ++i)
                    ASSERT_EQ(host_get(r.out, (size_t)c * f.N + i), (double)want[i])
                        << "column " << c << " element " << i;
            }
            for (mxArray *a : {T, E, H, cn, geom, empty, extra, r.out}) host_destroy(a);
        }
}

/* ---------------------------------------------------------------------- */

/* The same bits for every worker count, default and [] included, with
 * more columns than the 256-thread cap and with fewer. */
TEST_F(Vornstack, WorkerCountNeverChangesTheBits)
{
    std::mt19937 rng(77);
    // 300 columns exceed the cap of 256 threads, so some threads must take more than one column.
    // With 3 columns, counts from 4 up ask for more workers than there are columns.
    for (int32_t B : {300, 3}) {
        SCOPED_TRACE(::testing::Message() << "B = " << B);
        const int32_t N = 8;
        mxArray *T = stack_of(mxSINGLE_CLASS, N, B, random_stack(&rng, (size_t)N * B, false));
        mxArray *E = host_scalar(0.5), *H = host_scalar(2), *cn = host_scalar(1);
        mxArray *geom = row3(2, 2, 2);
        mxArray *empty = host_empty();
        // The reference leaves the worker count out, so the default is what the other counts are
        // measured against.
        Outcome ref = call(VORNSTACK, {T, E, H, cn, geom});
        ASSERT_TRUE(ref.ok) << ref.message;
        Outcome r = call(VORNSTACK, {T, E, H, cn, geom, empty});
        // r.ok is tested first, so the output is compared only after a call that succeeded.
        EXPECT_TRUE(r.ok && same_array(r.out, ref.out)) << "n_threads = []";
        host_destroy(r.out);
        for (int n = 1; n <= 256; ++n) {
            mxArray *nt = host_scalar(n);
            Outcome s = call(VORNSTACK, {T, E, H, cn, geom, nt});
            EXPECT_TRUE(s.ok && same_array(s.out, ref.out)) << "n_threads = " << n;
            host_destroy(s.out);
            host_destroy(nt);
        }
        for (mxArray *a : {T, E, H, cn, geom, empty, ref.out}) host_destroy(a);
    }
}

// The rule in the table: truncate the number, raise it to at least 1, then limit it to the smaller
// of B and 256. So 2.9 gives 2, 0.5 gives 1, 1000 with 300 columns gives 256, and NaN gives 1.
// With no argument the count is the smaller of B and 256.
TEST_F(Vornstack, WorkerCountRule)
{
    ASSERT_TRUE(host_inject_supported());
    struct Rule {
        // In the rows marked absent this value appears in the failure message but is not passed to
        // the call.
        double n_threads; /* NAN with `absent`: not passed */
        bool absent;
        int32_t B;
        long workers;
    } rules[] = {
        {0, true, 5, 5},        {0, true, 300, 256}, {0, false, 5, 1},    {-3, false, 5, 1},
        {0.5, false, 5, 1},     {2.9, false, 5, 2},  {7, false, 5, 5},    {1000, false, 300, 256},
        {257, false, 300, 256}, {NAN, false, 5, 1},  {1e12, false, 5, 5}, {-1e12, false, 5, 1},
    };
    std::mt19937 rng(3);
    for (const Rule &u : rules) {
        mxArray *T = stack_of(mxDOUBLE_CLASS, 2, u.B, random_stack(&rng, 2 * (size_t)u.B, false));
        mxArray *E = host_scalar(1), *H = host_scalar(1), *cn = host_scalar(1),
                *geom = row3(2, 1, 1);
        mxArray *nt = host_scalar(u.n_threads);
        // The counters are reset just before the call, so that the thread and mutex counts read
        // below belong to this call alone.
        host_inject_reset();
        Outcome r = u.absent ? call(VORNSTACK, {T, E, H, cn, geom})
                             : call(VORNSTACK, {T, E, H, cn, geom, nt});
        EXPECT_TRUE(r.ok) << r.message;
        // A single worker is a started thread as well: n_threads 0 with 5 columns expects one
        // start, not none.
        EXPECT_EQ(host_thread_starts(), u.workers)
            << "n_threads " << (u.absent ? "absent" : "") << u.n_threads << ", B = " << u.B;
        // One mutex is set up whatever the number of workers, even for one.
        EXPECT_EQ(host_mutex_inits(), 1);
        for (mxArray *a : {T, E, H, cn, geom, nt, r.out}) host_destroy(a);
    }
}

/* A thread that cannot start at position i, or none at all: the calling
 * thread takes over and the output is the same. */
TEST_F(Vornstack, ThreadStartFailureAtEveryPosition)
{
    ASSERT_TRUE(host_inject_supported());
    std::mt19937 rng(11);
    const int32_t N = 27, B = 20;
    for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS}) {
        mxArray *T = stack_of(cls, N, B, random_stack(&rng, (size_t)N * B, true));
        mxArray *E = host_scalar(0.5), *H = host_scalar(2), *cn = host_scalar(1),
                *geom = row3(3, 3, 3);
        Outcome ref = call(VORNSTACK, {T, E, H, cn, geom});
        ASSERT_TRUE(ref.ok) << ref.message;
        // The loop goes one past the last column: i from 0 to B - 1 fails that one start, and i ==
        // B fails them all.
        for (int32_t i = 0; i <= B; ++i) {
            host_inject_reset();
            if (i < B)
                host_fail_thread_start(i);
            else
                host_fail_all_thread_starts(1);
            Outcome r = call(VORNSTACK, {T, E, H, cn, geom});
            EXPECT_TRUE(r.ok && same_array(r.out, ref.out)) << "failure at " << i << r.message;
            // The failed attempt is counted too: a failure at position 3 means 4 starts, and when
            // all fail the pool gives up after 1.
            EXPECT_EQ(host_thread_starts(), i < B ? i + 1 : 1)
                << "the pool stops at the first failure";
            host_destroy(r.out);
        }
        for (mxArray *a : {T, E, H, cn, geom, ref.out}) host_destroy(a);
    }
}

// The mutex is set up before any thread, so its failure must end the call with an error and with
// no thread started.
TEST_F(Vornstack, MutexInitFailure)
{
    ASSERT_TRUE(host_inject_supported());
    for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS}) {
        mxArray *T = stack_of(cls, 4, 3, std::vector<double>(12, 1.0));
        mxArray *E = host_scalar(1), *H = host_scalar(1), *cn = host_scalar(1);
        mxArray *geom = make_faces(mxDOUBLE_CLASS, {1, 2, 2, 3, 3, 4});
        host_inject_reset();
        // Armed after the reset, so that the reset cannot clear it.
        host_fail_mutex_init(1);
        Outcome r = call(VORNSTACK, {T, E, H, cn, geom});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, "Mutex init failed.");
        EXPECT_EQ(host_thread_starts(), 0);
        EXPECT_EQ(host_mutex_inits(), 1);
        for (mxArray *a : {T, E, H, cn, geom, r.out}) host_destroy(a);
    }
}

TEST_F(Vornstack, NoColumnsOrNoRows)
{
    ASSERT_TRUE(host_inject_supported());
    // nx * ny * nz equals N in each row, so the shapes are valid input and the calls must succeed
    // with an output of the same empty size.
    struct Shape {
        int32_t N, B;
        double nx, ny, nz;
    } shapes[] = {{8, 0, 2, 2, 2}, {0, 4, 0, 4, 5}, {0, 0, 3, 0, 1}};
    for (const Shape &s : shapes)
        for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS}) {
            mxArray *T = host_matrix(cls, (mwSize)s.N, (mwSize)s.B);
            mxArray *E = host_scalar(1), *H = host_scalar(1), *cn = host_scalar(1);
            mxArray *geom = row3(s.nx, s.ny, s.nz);
            host_inject_reset();
            Outcome r = call(VORNSTACK, {T, E, H, cn, geom});
            ASSERT_TRUE(r.ok) << r.message;
            EXPECT_EQ(mxGetClassID(r.out), cls);
            EXPECT_EQ(mxGetM(r.out), (size_t)s.N);
            EXPECT_EQ(mxGetN(r.out), (size_t)s.B);
            // The worker rule looks at columns and not at rows: the 0 x 4 stack still starts 4
            // threads, while no columns means no thread. The mutex is set up in either case.
            EXPECT_EQ(host_thread_starts(), s.B > 256 ? 256 : s.B) << s.N << " x " << s.B;
            EXPECT_EQ(host_mutex_inits(), 1);
            for (mxArray *a : {T, E, H, cn, geom, r.out}) host_destroy(a);
        }
}

/* ---------------------------------------------------------------------- */

/* calc_neg forms: 0.5 truncates to 0, -1 and true are on, NaN converts
 * to 0. */
TEST_F(Vornstack, CalcNegForms)
{
    std::mt19937 rng(8);
    mxArray *T = stack_of(mxSINGLE_CLASS, 8, 4, random_stack(&rng, 32, false));
    mxArray *E = host_scalar(1), *H = host_scalar(2), *geom = row3(2, 2, 2);
    mxArray *one = host_scalar(1), *zero = host_scalar(0);
    Outcome on = call(VORNSTACK, {T, E, H, one, geom});
    Outcome off = call(VORNSTACK, {T, E, H, zero, geom});
    ASSERT_TRUE(on.ok && off.ok);
    struct Form {
        // The arrays are made in the table and destroyed one by one in the loop. The want pointers
        // refer to on and off, whose outputs must therefore live until the loop is over.
        mxArray *value;
        const Outcome *want;
    } forms[] = {{host_scalar(0.5), &off}, {host_scalar(-1), &on},   {host_logical(1), &on},
                 {host_scalar(NAN), &off}, {host_scalar(1e40), &on}, {host_logical(0), &off}};
    for (const Form &f : forms) {
        Outcome r = call(VORNSTACK, {T, E, H, f.value, geom});
        // 1e40 is beyond the range of int32 and of float, and still has to count as on.
        EXPECT_TRUE(r.ok && same_array(r.out, f.want->out)) << "calc_neg " << host_get(f.value, 0);
        host_destroy(r.out);
        host_destroy(f.value);
    }
    for (mxArray *a : {T, E, H, geom, one, zero, on.out, off.out}) host_destroy(a);
}

} // namespace
