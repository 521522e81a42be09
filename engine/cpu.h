/*
 * The one rule for wide (vector) forms of the project's kernels: built by
 * GCC and clang on x86-64, but not on Windows, whose stack those compilers
 * do not align for the wide registers, and taken where the processor has
 * them. Each wide form gives the bits of the baseline form beside it (no
 * multiply-add is contracted anywhere), so the choice changes speed only.
 */
#ifndef VORN_CPU_H
#define VORN_CPU_H

#include <stdint.h>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_WIN32)
#define VORN_AVX2_FORMS 1
#define VORN_AVX2_TARGET __attribute__((target("avx2")))
#define VORN_AVX512_TARGET __attribute__((target("avx512f")))
#include <immintrin.h>
#else
#define VORN_AVX2_FORMS 0
#endif

/* The widest forms this build has and this processor runs: 2 for
 * AVX-512 (foundation), 1 for AVX2, 0 for the baseline (the check covers
 * the operating system's support for the wide registers too). */
inline int32_t wide_level(void)
{
#if VORN_AVX2_FORMS
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 2;
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

inline int32_t avx2_available(void) { return wide_level() >= 1; }

#endif
