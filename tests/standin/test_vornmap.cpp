/*
 * vornmap through the stand-in host: results bit for bit equal to the
 * engine run directly, the output's class and shape, and the negative pass
 * falling back to the calling thread. Bad calls and their messages are in
 * the table of cases (test_cases.cpp).
 */
#include <math.h>

#include "host_test.h"

namespace
{

// Compares the module's maps with three kinds of expectation: numbers worked out by hand, the
// engine called directly on the same data, and another call of the module that must give the same
// map. A non-empty face list as fifth argument selects mesh mode, otherwise the map is treated as
// a volume. The last tests make array creation or a thread start fail through the host, and have
// to clear that setting or the counters around the calls they check.
const mwSize VOL_DIMS[3] = {3, 2, 2};

mxArray *volume(mxClassID cls)
{
    mxArray *a = host_array(cls, 3, VOL_DIMS, 0, 0);
    // The 12 values run from -5 to 6, so the map has both signs and a zero. Classes other than
    // single and double get no values here.
    for (size_t i = 0; i < 12; ++i) {
        if (cls == mxSINGLE_CLASS) ((float *)mxGetData(a))[i] = (float)i - 5.0f;
        if (cls == mxDOUBLE_CLASS) mxGetPr(a)[i] = (double)i - 5.0;
    }
    return a;
}

// The values are listed by columns and the column count follows from their number: 12 values in 4
// rows give 3 columns. With no rows the division is by 1 instead of 0.
mxArray *faces_of(mxClassID cls, mwSize rows, const std::vector<double> &v)
{
    return make_matrix(cls, rows, v.size() / (rows ? rows : 1), v);
}

class Vornmap : public HostTest
{
};

/* ---------------------------------------------------------------------- */

TEST_F(Vornmap, WorkedExampleOnAChain)
{
    /* 1, 3, 2, 3, 1 along x, with a plane of zeros so that the array stays
     * three-dimensional; and the same chain as a mesh whose faces name a
     * vertex twice (self-neighbours change nothing). */
    const std::vector<float> chain = {1, 3, 2, 3, 1, 0, 0, 0, 0, 0};
    // With E = H = 1 a point gains the integral of extent times height up to its own value. Up to
    // height 1 all five points are joined: 5 * 1/2 = 2.5. From 1 to 2 the middle three remain: 3 *
    // 3/2 = 4.5, so the 2 reaches 7. From 2 to 3 each peak stands alone and gains 5/2, reaching
    // 9.5.
    const float expect[10] = {2.5f, 9.5f, 7.0f, 9.5f, 2.5f, 0, 0, 0, 0, 0};
    const mwSize dims[3] = {5, 1, 2};
    for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS}) {
        for (int negated = 0; negated < 2; ++negated) {
            std::vector<float> v = chain;
            if (negated)
                for (float &x : v) x = -x;
            mxArray *t = cls == mxSINGLE_CLASS ? make_single(3, dims, v) : make_double(3, dims, v);
            // The mesh map is the first five values. Passing 2 as the number of dimensions makes
            // it 5 x 1, as the final 2 in dims is then not used.
            const std::vector<float> w(v.begin(), v.begin() + 5);
            mxArray *m = cls == mxSINGLE_CLASS ? make_single(2, dims, w) : make_double(2, dims, w);
            mxArray *E = host_scalar(1), *H = host_scalar(1), *one = host_scalar(1);
            // Read by columns, the faces are (1,2,1), (2,3,2), (3,4,3) and (4,5,4), which join
            // each vertex to the next just as the volume does.
            mxArray *faces = faces_of(mxDOUBLE_CLASS, 4, {1, 2, 3, 4, 2, 3, 4, 5, 1, 2, 3, 4});
            // calc_neg is left out here and given as 1 for the mesh; both mean that negative
            // values are handled.
            Outcome vol = call(VORNMAP, {t, E, H});
            Outcome mesh = call(VORNMAP, {m, E, H, one, faces});
            ASSERT_TRUE(vol.ok) << vol.message;
            ASSERT_TRUE(mesh.ok) << mesh.message;
            for (int i = 0; i < 10; ++i) {
                const double want = negated ? -expect[i] : expect[i];
                // This compares values and not bits, so the -0 expected for the zero elements of
                // the negated map also matches +0. The other expected numbers are exact in float.
                EXPECT_EQ(host_get(vol.out, i), want) << "volume element " << i;
                if (i < 5) {
                    EXPECT_EQ(host_get(mesh.out, i), want) << "mesh vertex " << i;
                }
            }
            for (mxArray *a : {t, m, E, H, one, faces, vol.out, mesh.out}) host_destroy(a);
        }
    }
}

/* Random volumes and meshes, single and double, with calc_neg 0, 1, 0.5
 * and -1: the output is what the engine gives (widened exactly for a
 * double map), has t's class and shape, and t is not changed. */
struct MapCase {
    // A mesh case has ndim 2, and its third dimension is then left out of the element count.
    mwSize dims[3];
    mwSize ndim;
    bool mesh;
    bool steps;
};

void check_against_engine(const MapCase &c, mxClassID cls, double calc_neg, std::mt19937 *rng)
{
    const size_t n = c.dims[0] * c.dims[1] * (c.ndim == 3 ? c.dims[2] : 1);
    std::vector<double> values(n);
    std::vector<float> narrowed(n);
    const std::vector<float> base = random_map(rng, n, c.steps);
    for (size_t i = 0; i < n; ++i) {
        /* A double map carries bits below float precision: the engine must
         * see the nearest float. */
        values[i] =
            cls == mxDOUBLE_CLASS && base[i] != 0 ? base[i] + unit_random(rng) * 1e-6 : base[i];
        narrowed[i] = (float)values[i];
    }
    const std::vector<double> faces =
        c.mesh ? random_faces(rng, (int32_t)n, (int32_t)n) : std::vector<double>();
    const double E = 0.5 + unit_random(rng), H = 1.0 + unit_random(rng) * 2.0;
    // Follows the module's rule that calc_neg is truncated to an integer first: 0.5 becomes 0 and
    // is off, -1 stays nonzero and is on.
    const bool neg = (int32_t)calc_neg != 0;
    // The engine works on floats, so it is given the narrowed map even when the module gets
    // doubles. That makes the module's own narrowing part of what is compared.
    const std::vector<float> want =
        c.mesh ? engine_mesh(narrowed.data(), (int32_t)n, faces, E, H, neg)
               : engine_grid(narrowed.data(), (int32_t)c.dims[0], (int32_t)c.dims[1],
                             (int32_t)c.dims[2], E, H, neg);

    mxArray *t = host_array(cls, c.ndim, c.dims, 0, 0);
    for (size_t i = 0; i < n; ++i) {
        if (cls == mxDOUBLE_CLASS)
            mxGetPr(t)[i] = values[i];
        else
            ((float *)mxGetData(t))[i] = narrowed[i];
    }
    // Taken before the call, so that a write into t shows up afterwards.
    std::vector<unsigned char> before((unsigned char *)mxGetData(t),
                                      (unsigned char *)mxGetData(t) + host_bytes(t));
    mxArray *aE = host_scalar(E), *aH = host_scalar(H), *aN = host_scalar(calc_neg);
    mxArray *f = c.mesh ? make_faces(mxDOUBLE_CLASS, faces) : NULL;
    Outcome r = c.mesh ? call(VORNMAP, {t, aE, aH, aN, f}) : call(VORNMAP, {t, aE, aH, aN});
    // A fatal failure leaves just this function; the calling loop goes on with the next
    // combination.
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(mxGetClassID(r.out), cls);
    ASSERT_EQ(mxGetNumberOfDimensions_730(r.out), mxGetNumberOfDimensions_730(t));
    for (mwSize d = 0; d < mxGetNumberOfDimensions_730(t); ++d)
        EXPECT_EQ(mxGetDimensions_730(r.out)[d], mxGetDimensions_730(t)[d]);
    if (cls == mxDOUBLE_CLASS) {
        // Each float has an exact double, so widening adds no rounding and the bits can still be
        // compared.
        std::vector<double> widened(want.begin(), want.end());
        EXPECT_TRUE(same_bits(r.out, widened.data(), n * sizeof(double)));
    } else {
        EXPECT_TRUE(same_bits(r.out, want.data(), n * sizeof(float)));
    }
    EXPECT_TRUE(same_bits(t, before.data(), before.size())) << "t was written";
    for (mxArray *a : {t, aE, aH, aN, f, r.out}) host_destroy(a);
}

TEST_F(Vornmap, EqualsTheEngineOnRandomVolumesAndMeshes)
{
    // The mesh maps come both as columns (80 x 1) and as rows (1 x 90), since the output must keep
    // t's shape either way.
    const MapCase cases[] = {
        {{4, 3, 2}, 3, false, true},   {{7, 6, 5}, 3, false, false}, {{9, 9, 9}, 3, false, true},
        {{1, 1, 40}, 3, false, false}, {{2, 17, 3}, 3, false, true}, {{80, 1, 1}, 2, true, true},
        {{1, 90, 1}, 2, true, false},  {{300, 1, 1}, 2, true, true},
    };
    // One generator serves all the combinations in turn, so adding, removing or moving a case
    // changes the data of those after it.
    std::mt19937 rng(20240611);
    for (const MapCase &c : cases)
        for (mxClassID cls : {mxSINGLE_CLASS, mxDOUBLE_CLASS})
            for (double calc_neg : {0.0, 1.0, 0.5, -1.0}) {
                SCOPED_TRACE(::testing::Message() << c.dims[0] << "x" << c.dims[1] << "x"
                                                  << c.dims[2] << (c.mesh ? " mesh" : " volume")
                                                  << " class " << cls << " calc_neg " << calc_neg);
                check_against_engine(c, cls, calc_neg, &rng);
            }
}

/* Accepted forms of the optional arguments, each compared with the plain
 * call it must equal. */
TEST_F(Vornmap, OptionalArgumentsAndFaceClasses)
{
    std::mt19937 rng(7);
    const int32_t n = 50;
    const std::vector<float> v = random_map(&rng, n, true);
    const std::vector<double> faces = random_faces(&rng, n, 60);
    const mwSize col[2] = {(mwSize)n, 1};
    mxArray *t = make_single(2, col, v);
    mxArray *E = host_scalar(0.5), *H = host_scalar(2), *one = host_scalar(1),
            *zero = host_scalar(0);
    mxArray *f = make_faces(mxDOUBLE_CLASS, faces);
    // The two reference maps differ in calc_neg alone. The calls below must match the first when
    // the option means on and the second when it means off.
    Outcome ref = call(VORNMAP, {t, E, H, one, f});
    Outcome ref_pos = call(VORNMAP, {t, E, H, zero, f});
    ASSERT_TRUE(ref.ok && ref_pos.ok) << ref.message << ref_pos.message;

    /* Every accepted face class gives the same map. */
    for (mxClassID cls :
         {mxSINGLE_CLASS, mxINT16_CLASS, mxUINT16_CLASS, mxINT32_CLASS, mxUINT32_CLASS}) {
        mxArray *g = make_faces(cls, faces);
        Outcome r = call(VORNMAP, {t, E, H, one, g});
        EXPECT_TRUE(r.ok && same_array(r.out, ref.out)) << "face class " << cls << r.message;
        host_destroy(g);
        host_destroy(r.out);
    }
    /* Fractions truncate: 2.9 names vertex 2. */
    std::vector<double> fractional = faces;
    // The shift stays below 1, so truncation brings each number back to the vertex it named
    // before.
    for (double &x : fractional) x += 0.9;
    mxArray *g = make_faces(mxDOUBLE_CLASS, fractional);
    Outcome r = call(VORNMAP, {t, E, H, one, g});
    EXPECT_TRUE(r.ok && same_array(r.out, ref.out)) << r.message;
    host_destroy(g);
    host_destroy(r.out);

    /* calc_neg: [] and true mean on; NaN and 0.5 mean off; values beyond
     * int32 saturate and are on. An argument after the fifth is ignored. */
    struct Opt {
        // A fraction between -1 and 1 truncates to 0, so -0.9 is off although it is negative and
        // nonzero. Each entry owns its array, which the loop releases after use.
        mxArray *calc_neg;
        const Outcome *want;
    } opts[] = {
        {host_empty(), &ref},          {host_logical(1), &ref},      {host_scalar(1e30), &ref},
        {host_scalar(-1e30), &ref},    {host_scalar(NAN), &ref_pos}, {host_scalar(0.5), &ref_pos},
        {host_scalar(-0.9), &ref_pos},
    };
    mxArray *extra = host_char("ignored");
    for (const Opt &o : opts) {
        // The sixth argument is a char array, which would be no valid number if it were looked at.
        Outcome s = call(VORNMAP, {t, E, H, o.calc_neg, f, extra});
        EXPECT_TRUE(s.ok && same_array(s.out, o.want->out))
            << "calc_neg " << host_get(o.calc_neg, 0) << s.message;
        host_destroy(s.out);
        host_destroy(o.calc_neg);
    }
    for (mxArray *a : {t, E, H, one, zero, f, extra, ref.out, ref_pos.out}) host_destroy(a);
}

TEST_F(Vornmap, EmptyAndSingletonShapes)
{
    /* A 0 x 4 x 2 volume gives an empty volume back; an empty face list
     * means volume mode; a 0 x 1 map with no faces is not a volume. */
    const mwSize dims[3] = {0, 4, 2};
    mxArray *t = host_array(mxDOUBLE_CLASS, 3, dims, 0, 0);
    mxArray *E = host_scalar(1), *H = host_scalar(1), *one = host_scalar(1);
    mxArray *no_faces = host_matrix(mxDOUBLE_CLASS, 0, 3);
    // The face list is 0 x 3 and not simply left out, so the call shows that having no rows,
    // rather than a missing argument, selects volume mode.
    Outcome r = call(VORNMAP, {t, E, H, one, no_faces});
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(mxGetClassID(r.out), mxDOUBLE_CLASS);
    // The output must keep all three dimensions: the 4 has to survive although there are no
    // elements.
    ASSERT_EQ(mxGetNumberOfDimensions_730(r.out), 3u);
    EXPECT_EQ(mxGetDimensions_730(r.out)[1], 4u);
    EXPECT_EQ(mxGetNumberOfElements(r.out), 0u);
    host_destroy(r.out);

    /* An isolated vertex gains v^(H+1)/(H+1) with 1^E for its area. */
    mxArray *s = make_matrix(mxSINGLE_CLASS, 1, 2, {2, -3});
    mxArray *H2 = host_scalar(2);
    // The face names vertex 1 three times, so it adds no neighbours, and vertex 2 is in no face. A
    // non-empty list is still needed to get mesh mode.
    mxArray *f = faces_of(mxDOUBLE_CLASS, 1, {1, 1, 1});
    Outcome q = call(VORNMAP, {s, E, H2, one, f});
    ASSERT_TRUE(q.ok) << q.message;
    // With E = 1 and H = 2, the value 2 gives 2^3 / 3 = 8/3, and -3 gives -(3^3) / 3 = -9. The
    // casts round as the single output does, because 8/3 is not exact in float.
    EXPECT_EQ(host_get(q.out, 0), (double)(float)(8.0 / 3.0));
    EXPECT_EQ(host_get(q.out, 1), (double)(float)(-27.0 / 3.0));
    for (mxArray *a : {t, E, H, one, no_faces, s, H2, f, q.out}) host_destroy(a);
}

/* ---------------------------------------------------------------------- */

TEST_F(Vornmap, FailedOutputCreationHoldsNothing)
{
    mxArray *t = volume(mxDOUBLE_CLASS);
    mxArray *E = host_scalar(1), *H = host_scalar(1);
    // Armed after the inputs exist, so that it is the module's own creation that fails, and set
    // back to 0 straight after the call so that later creations work.
    standin_fail_create_at(1);
    Outcome r = call(VORNMAP, {t, E, H});
    standin_fail_create_at(0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Out of memory.");
    for (mxArray *a : {t, E, H}) host_destroy(a);
}

/* ---------------------------------------------------------------------- */

TEST_F(Vornmap, NegativePassFallsBackToTheCallingThread)
{
    ASSERT_TRUE(host_inject_supported());
    std::mt19937 rng(99);
    const mwSize dims[3] = {8, 7, 6};
    mxArray *t = make_single(3, dims, random_map(&rng, 8 * 7 * 6, false));
    const mwSize col[2] = {120, 1};
    mxArray *m = make_double(2, col, random_map(&rng, 120, true));
    mxArray *f = make_faces(mxINT32_CLASS, random_faces(&rng, 120, 150));
    mxArray *E = host_scalar(0.5), *H = host_scalar(2), *one = host_scalar(1),
            *zero = host_scalar(0);
    for (int mesh = 0; mesh < 2; ++mesh) {
        const mxArray *x = mesh ? m : t;
        host_inject_reset();
        // The volume call leaves calc_neg out, which also turns the negative pass on, so both
        // forms expect one thread.
        Outcome ref = mesh ? call(VORNMAP, {x, E, H, one, f}) : call(VORNMAP, {x, E, H});
        ASSERT_TRUE(ref.ok) << ref.message;
        EXPECT_EQ(host_thread_starts(), 1) << "the negative pass runs on one extra thread";

        // The counters are cleared before each call, so that each expected number belongs to one
        // call.
        host_inject_reset();
        host_fail_thread_start(0);
        Outcome failed = mesh ? call(VORNMAP, {x, E, H, one, f}) : call(VORNMAP, {x, E, H});
        // The failed start is still counted as an attempt; a 2 here would mean that the module had
        // tried again.
        EXPECT_EQ(host_thread_starts(), 1);
        // The map must be the same as with the thread, so the negative pass was done after all and
        // not dropped.
        EXPECT_TRUE(failed.ok && same_array(failed.out, ref.out)) << failed.message;

        host_inject_reset();
        // Here calc_neg is 0 for the volume as well, since leaving it out would turn the pass on.
        Outcome pos = mesh ? call(VORNMAP, {x, E, H, zero, f}) : call(VORNMAP, {x, E, H, zero});
        EXPECT_TRUE(pos.ok) << pos.message;
        EXPECT_EQ(host_thread_starts(), 0) << "no thread without the negative pass";
        EXPECT_EQ(host_mutex_inits(), 0);
        for (mxArray *a : {ref.out, failed.out, pos.out}) host_destroy(a);
    }
    for (mxArray *a : {t, m, f, E, H, one, zero}) host_destroy(a);
}

} // namespace
