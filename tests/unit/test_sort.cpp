#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "engine.h"
#include "helpers.h"

namespace
{

const float kInf = std::numeric_limits<float>::infinity();
const float kMinDenorm = std::numeric_limits<float>::denorm_min();
const float kMinNormal = std::numeric_limits<float>::min();
const float kMax = std::numeric_limits<float>::max();

std::vector<SortEntry> sorted(std::vector<SortEntry> e)
{
    std::vector<SortEntry> scratch(e.size() + 1);
    const SortEntry *at = sort_desc(e.data(), scratch.data(), (int32_t)e.size());
    EXPECT_TRUE(at == e.data() || at == scratch.data());
    return std::vector<SortEntry>(at, at + e.size());
}

/* Bit patterns, so that -0/+0 or NaN could never compare equal by mistake. */
std::vector<std::pair<uint32_t, int32_t>> as_bits(const std::vector<SortEntry> &e)
{
    std::vector<std::pair<uint32_t, int32_t>> v;
    for (const SortEntry &s : e) v.emplace_back(float_bits(s.value), s.index);
    return v;
}

/* Input positions are the indices here, so descending value then
 * descending index is the order of a stable sort reversed. */
std::vector<SortEntry> expected_order(std::vector<SortEntry> e)
{
    std::stable_sort(e.begin(), e.end(),
                     [](const SortEntry &a, const SortEntry &b) { return a.value < b.value; });
    std::reverse(e.begin(), e.end());
    return e;
}

std::vector<SortEntry> indexed(const std::vector<float> &values)
{
    std::vector<SortEntry> e;
    for (size_t i = 0; i < values.size(); ++i) e.push_back(SortEntry{values[i], (int32_t)i});
    return e;
}

TEST(SortDesc, CountsZeroAndOneLeaveEntries)
{
    SortEntry e[2] = {{2.0f, 7}, {5.0f, 3}};
    SortEntry scratch[2] = {{9.0f, 9}, {9.0f, 9}};
    EXPECT_EQ(sort_desc(e, scratch, 0), e);
    EXPECT_EQ(e[0].index, 7);
    EXPECT_EQ(e[1].index, 3);
    EXPECT_EQ(sort_desc(e, scratch, 1), e);
    EXPECT_EQ(e[0].index, 7);
    EXPECT_EQ(e[0].value, 2.0f);
    EXPECT_EQ(e[1].index, 3);
}

TEST(SortDesc, LiteralCases)
{
    struct Case {
        const char *name;
        std::vector<SortEntry> in, out;
    };
    const float one_up = nextafterf(1.0f, 2.0f);
    const float two_up = nextafterf(one_up, 2.0f);
    const Case cases[] = {
        {"mixed", {{2, 0}, {1, 1}, {2, 2}, {3, 3}}, {{3, 3}, {2, 2}, {2, 0}, {1, 1}}},
        {"ties",
         {{4, 0}, {4, 1}, {4, 2}, {4, 3}, {4, 4}},
         {{4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}}},
        {"two", {{1, 0}, {2, 1}}, {{2, 1}, {1, 0}}},
        {"lowest bit",
         {{1.0f, 0}, {two_up, 1}, {one_up, 2}},
         {{two_up, 1}, {one_up, 2}, {1.0f, 0}}},
        {"denormals",
         {{kMinDenorm, 0}, {kMinNormal, 1}, {2 * kMinDenorm, 2}, {kMinNormal - kMinDenorm, 3}},
         {{kMinNormal, 1}, {kMinNormal - kMinDenorm, 3}, {2 * kMinDenorm, 2}, {kMinDenorm, 0}}},
        {"infinity and large",
         {{1e30f, 0}, {kInf, 1}, {kMax, 2}, {1.0f, 3}, {kInf, 4}},
         {{kInf, 4}, {kInf, 1}, {kMax, 2}, {1e30f, 0}, {1.0f, 3}}},
        /* Keys that differ in one byte or one 11-bit digit only, each in
         * turn: 1 + 2^-12 and 1.5 flip bits 11 and 22 of 1's pattern. */
        {"one digit each",
         {{1.0f, 0}, {nextafterf(1.0f, 2.0f), 1}, {1.0000305f, 2}, {1.0078125f, 3}, {2.0f, 4}},
         {{2.0f, 4}, {1.0078125f, 3}, {1.0000305f, 2}, {nextafterf(1.0f, 2.0f), 1}, {1.0f, 0}}},
        {"one 11-bit digit each",
         {{1.5f, 0}, {1.0f, 1}, {1.000244140625f, 2}, {1.0f, 3}, {nextafterf(1.0f, 2.0f), 4}},
         {{1.5f, 0}, {1.000244140625f, 2}, {nextafterf(1.0f, 2.0f), 4}, {1.0f, 3}, {1.0f, 1}}},
    };
    for (const Case &c : cases) EXPECT_EQ(as_bits(sorted(c.in)), as_bits(c.out)) << c.name;
}

/* Random keys across the whole positive range with many ties, against a
 * comparison sort; the sizes straddle the 2048-entry digit tables and the
 * count from which the top digit goes first, and keys that share digits
 * skip passes, an odd number of them too (in the large form: every low
 * digit, the first, the second, or the top digit, which leaves one
 * bucket), and small buckets hold ties. */
TEST(SortDesc, MatchesStableSortReversed)
{
    Rng r{42};
    const int32_t counts[] = {2,    3,    17,    255,    256,    257,   2047,
                              2048, 2049, 50000, 262143, 262144, 600000};
    for (int32_t count : counts) {
        for (int mode = 0; mode < 8; ++mode) {
            std::vector<float> v((size_t)count);
            for (float &x : v) {
                uint32_t bits = 0;
                if (mode == 0) /* any positive pattern up to +Inf */
                    bits = 1u + (uint32_t)(rng_next(&r) % 0x7F800000u);
                else if (mode == 1) /* few distinct values: many ties */
                    bits = 0x3F800000u + (uint32_t)rng_below(&r, 5) * 0x00010101u;
                else if (mode == 2) /* denormals and near-equal normals */
                    bits = rng_below(&r, 2) ? 1u + (uint32_t)rng_below(&r, 300)
                                            : 0x40000000u + (uint32_t)rng_below(&r, 300);
                else if (mode == 3) /* the top digit alone differs */
                    bits = 0x3F800000u + ((uint32_t)rng_below(&r, 5) << 23);
                else if (mode == 4) /* the lowest and the top digit differ */
                    bits = 0x3F800000u + ((uint32_t)rng_below(&r, 3) << 23) +
                           (uint32_t)rng_below(&r, 3);
                else if (mode == 5) /* the top and a middle digit differ */
                    bits = 0x3F800000u + ((uint32_t)rng_below(&r, 3) << 23) +
                           ((uint32_t)rng_below(&r, 3) << 12);
                else if (mode == 7) /* one large top bucket, small ones with ties */
                    bits = rng_below(&r, 4) != 0 ? 0x3F800000u + (uint32_t)rng_below(&r, 1000)
                                                 : ((1u + (uint32_t)rng_below(&r, 4000)) << 19) +
                                                       (uint32_t)rng_below(&r, 2);
                if (mode == 6) /* a statistic's values: a few exponents, hardly a tie */
                    x = (float)(rng_unit(&r) * rng_unit(&r) * 4.0) + 1e-6f;
                else
                    memcpy(&x, &bits, sizeof x);
            }
            const std::vector<SortEntry> e = indexed(v);
            ASSERT_EQ(as_bits(sorted(e)), as_bits(expected_order(e)))
                << "count " << count << " mode " << mode;
        }
    }
}

} // namespace
