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

/* Whether this build has the AVX2 forms and this processor runs them (the
 * check covers the operating system's support for the wide registers
 * too). */
inline int32_t avx2_available(void)
{
#if VORN_AVX2_FORMS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? 1 : 0;
#else
    return 0;
#endif
}

/* The same for AVX-512 (foundation), which the builds with AVX2 forms
 * have too. */
inline int32_t avx512_available(void)
{
#if VORN_AVX2_FORMS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 1 : 0;
#else
    return 0;
#endif
}

#endif
