/* The power shortcuts against the system pow over their whole domains:
 * every positive float level (+Inf included) for the cube, every int32 area
 * for the square root and the identity. Bits must match everywhere; the
 * work is spread over the machine's cores. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "powers.h"

namespace
{

uint64_t double_bits(double x)
{
    uint64_t b;
    memcpy(&b, &x, sizeof b);
    return b;
}

/* Runs check(first, last) over [begin, end) in chunks on every core and
 * returns the number of mismatches; the first one is kept in *example. */
template <typename Check>
uint64_t sweep(uint64_t begin, uint64_t end, Check check, uint64_t *example)
{
    const uint64_t chunk = 1u << 22;
    std::atomic<uint64_t> next(begin);
    std::atomic<uint64_t> bad(0);
    std::atomic<uint64_t> first_bad(UINT64_MAX);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < cores; ++t)
        pool.emplace_back([&] {
            for (;;) {
                const uint64_t lo = next.fetch_add(chunk);
                if (lo >= end) return;
                const uint64_t hi = std::min(end, lo + chunk);
                uint64_t where = UINT64_MAX;
                const uint64_t n = check(lo, hi, &where);
                if (n == 0) continue;
                bad += n;
                uint64_t seen = first_bad.load();
                while (where < seen && !first_bad.compare_exchange_weak(seen, where)) {
                }
            }
        });
    for (std::thread &t : pool) t.join();
    *example = first_bad.load();
    return bad.load();
}

TEST(PowerShortcuts, UsedWhereThePlatformPromisesFaithfulPow)
{
    EXPECT_EQ(level_power_kind(3.0), VORN_POW_SHORTCUTS ? POWER_CUBE : POWER_LIBM);
    EXPECT_EQ(area_power_kind(0.5), VORN_POW_SHORTCUTS ? POWER_SQRT : POWER_LIBM);
    EXPECT_EQ(area_power_kind(1.0), VORN_POW_SHORTCUTS ? POWER_IDENTITY : POWER_LIBM);
    const double others[] = {2.0, 2.5, 3.0000000000000004, 2.0 / 3.0, 0.0, -1.0, NAN};
    for (double y : others) {
        if (y != 3.0) {
            EXPECT_EQ(level_power_kind(y), POWER_LIBM) << y;
        }
        EXPECT_EQ(area_power_kind(y), POWER_LIBM) << y;
    }
}

TEST(PowerShortcuts, CubeOfEveryPositiveFloat)
{
    /* Bit patterns 1 (the least subnormal) to 0x7F800000 (+Inf). */
    uint64_t example;
    const uint64_t bad = sweep(
        1, 0x7F800001u,
        [](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            for (uint64_t b = lo; b < hi; ++b) {
                const uint32_t bits = (uint32_t)b;
                float f;
                memcpy(&f, &bits, sizeof f);
                const double x = (double)f;
                if (double_bits(cube_of_float(x)) != double_bits(pow(x, 3.0))) {
                    if (n == 0) *where = b;
                    ++n;
                }
            }
            return n;
        },
        &example);
    EXPECT_EQ(bad, 0u) << "first float bits 0x" << std::hex << example;
}

TEST(PowerShortcuts, SqrtAndIdentityOfEveryArea)
{
    uint64_t example;
    const uint64_t bad = sweep(
        1, (uint64_t)INT32_MAX + 1,
        [](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            for (uint64_t a = lo; a < hi; ++a) {
                const int32_t area = (int32_t)a;
                const int ok_sqrt = double_bits(area_power(area, 0.5, POWER_SQRT)) ==
                                    double_bits(pow((double)area, 0.5));
                const int ok_one = double_bits(area_power(area, 1.0, POWER_IDENTITY)) ==
                                   double_bits(pow((double)area, 1.0));
                if (!ok_sqrt || !ok_one) {
                    if (n == 0) *where = a;
                    ++n;
                }
            }
            return n;
        },
        &example);
    EXPECT_EQ(bad, 0u) << "first area " << example;
}

/* The batch forms, as the integration uses them: where they vouch, their
 * value must be pow's; where they do not, pow is called. Chunks of odd
 * length leave a scalar tail after the vector lanes. A batch that vouched
 * for nothing would pass that check, so each sweep also counts the values
 * left to pow: about a tenth lie too near a midpoint, never a quarter. */
enum { BATCH = 4095 };

/* Mismatches in the low 32 bits, values left to pow above them (each
 * count is below 2^31, so neither spills). */
const uint64_t LEFT_UNIT = 1ull << 32;

TEST(PowerShortcuts, CubeCandidatesOfEveryPositiveFloat)
{
    uint64_t example;
    const uint64_t bad = sweep(
        1, 0x7F800001u,
        [](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            std::vector<float> level(BATCH);
            std::vector<double> out(BATCH);
            for (uint64_t b0 = lo; b0 < hi; b0 += BATCH) {
                const int32_t count = (int32_t)std::min<uint64_t>(BATCH, hi - b0);
                for (int32_t k = 0; k < count; ++k) {
                    const uint32_t bits = (uint32_t)(b0 + (uint64_t)k);
                    memcpy(&level[(size_t)k], &bits, sizeof bits);
                }
                cube_candidates(level.data(), out.data(), count);
                for (int32_t k = 0; k < count; ++k) {
                    const double x = (double)level[(size_t)k];
                    const double want = pow(x, 3.0);
                    const double got = out[(size_t)k] < 0.0 ? want : out[(size_t)k];
                    if (out[(size_t)k] < 0.0) n += LEFT_UNIT;
                    if (double_bits(got) != double_bits(want)) {
                        if (n % LEFT_UNIT == 0) *where = b0 + (uint64_t)k;
                        ++n;
                    }
                }
            }
            return n;
        },
        &example);
    EXPECT_EQ(bad % LEFT_UNIT, 0u) << "first float bits 0x" << std::hex << example;
    EXPECT_LT(bad / LEFT_UNIT, 0x7F800000u / 4) << "values left to pow";
}

TEST(PowerShortcuts, SqrtCandidatesOfEveryArea)
{
    uint64_t example;
    const uint64_t bad = sweep(
        1, (uint64_t)INT32_MAX + 1,
        [](uint64_t lo, uint64_t hi, uint64_t *where) {
            uint64_t n = 0;
            std::vector<int32_t> area(BATCH);
            std::vector<double> out(BATCH);
            for (uint64_t a0 = lo; a0 < hi; a0 += BATCH) {
                const int32_t count = (int32_t)std::min<uint64_t>(BATCH, hi - a0);
                for (int32_t k = 0; k < count; ++k) area[(size_t)k] = (int32_t)(a0 + (uint64_t)k);
                sqrt_candidates(area.data(), out.data(), count);
                for (int32_t k = 0; k < count; ++k) {
                    const double want = pow((double)area[(size_t)k], 0.5);
                    const double got = out[(size_t)k] < 0.0 ? want : out[(size_t)k];
                    if (out[(size_t)k] < 0.0) n += LEFT_UNIT;
                    if (double_bits(got) != double_bits(want)) {
                        if (n % LEFT_UNIT == 0) *where = a0 + (uint64_t)k;
                        ++n;
                    }
                }
            }
            return n;
        },
        &example);
    EXPECT_EQ(bad % LEFT_UNIT, 0u) << "first area " << example;
    EXPECT_LT(bad / LEFT_UNIT, (uint64_t)INT32_MAX / 4) << "values left to pow";
}

} // namespace
