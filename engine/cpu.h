/*
 * The engine's AVX2 forms. They are built by GCC and clang on x86-64, but
 * not on Windows, whose stack those compilers do not align for the wide
 * registers, and taken where the processor has AVX2; each gives the bits
 * of the baseline form beside it.
 */
#ifndef VORN_CPU_H
#define VORN_CPU_H

#include <stdint.h>

#if (defined(__GNUC__) || defined(__clang__)) && defined(__x86_64__) && !defined(_WIN32)
#define VORN_AVX2_FORMS 1
#define VORN_AVX2_TARGET __attribute__((target("avx2")))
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

#endif
