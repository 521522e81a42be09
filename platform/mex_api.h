/*
 * The MEX boundary shared by all modules: the calls a module makes into the
 * host's matrix and MEX libraries, and the two exports. One source builds
 * two flavours:
 *  - MATLAB (default): our own declarations of the large-array API, in
 *    which the size-bearing calls carry the _730 suffix and mwSize is size_t;
 *  - Octave (VORN_OCTAVE): the installed Octave headers, with the _730 names
 *    mapped onto Octave's calls.
 * Only the thread MATLAB calls mexFunction on may use any of these calls.
 */
#ifndef VORN_MEX_API_H
#define VORN_MEX_API_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VORN_EXPORT extern "C" __declspec(dllexport)
#else
#define VORN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#if defined(VORN_OCTAVE)

#include <mex.h>

static inline mwSize mxGetNumberOfDimensions_730(const mxArray *a)
{
    return mxGetNumberOfDimensions(a);
}
static inline const mwSize *mxGetDimensions_730(const mxArray *a) { return mxGetDimensions(a); }
static inline mxArray *mxCreateNumericArray_730(mwSize ndim, const mwSize *dims, mxClassID cls,
                                                mxComplexity flag)
{
    return mxCreateNumericArray(ndim, dims, cls, flag);
}
static inline mxArray *mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID cls,
                                                 mxComplexity flag)
{
    return mxCreateNumericMatrix(m, n, cls, flag);
}
static inline mxArray *mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag)
{
    return mxCreateDoubleMatrix(m, n, flag);
}

#else

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS = 1,
    mxSTRUCT_CLASS = 2,
    mxLOGICAL_CLASS = 3,
    mxCHAR_CLASS = 4,
    mxVOID_CLASS = 5,
    mxDOUBLE_CLASS = 6,
    mxSINGLE_CLASS = 7,
    mxINT8_CLASS = 8,
    mxUINT8_CLASS = 9,
    mxINT16_CLASS = 10,
    mxUINT16_CLASS = 11,
    mxINT32_CLASS = 12,
    mxUINT32_CLASS = 13,
    mxINT64_CLASS = 14,
    mxUINT64_CLASS = 15,
    mxFUNCTION_CLASS = 16
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

#if defined(_WIN32) && defined(VORN_BUILDING_STANDIN)
#define VORN_MX_API __declspec(dllexport)
#elif defined(_WIN32)
#define VORN_MX_API __declspec(dllimport)
#else
#define VORN_MX_API __attribute__((visibility("default")))
#endif

extern "C" {
VORN_MX_API void mexErrMsgTxt(const char *message);

VORN_MX_API bool mxIsSingle(const mxArray *a);
VORN_MX_API bool mxIsDouble(const mxArray *a);
VORN_MX_API bool mxIsComplex(const mxArray *a);
VORN_MX_API bool mxIsNumeric(const mxArray *a);
VORN_MX_API bool mxIsLogical(const mxArray *a);
VORN_MX_API bool mxIsChar(const mxArray *a);
VORN_MX_API bool mxIsCell(const mxArray *a);
VORN_MX_API bool mxIsStruct(const mxArray *a);
VORN_MX_API bool mxIsSparse(const mxArray *a);
VORN_MX_API bool mxIsEmpty(const mxArray *a);
VORN_MX_API mxClassID mxGetClassID(const mxArray *a);

VORN_MX_API size_t mxGetM(const mxArray *a);
VORN_MX_API size_t mxGetN(const mxArray *a);
VORN_MX_API size_t mxGetNumberOfElements(const mxArray *a);
VORN_MX_API mwSize mxGetNumberOfDimensions_730(const mxArray *a);
VORN_MX_API const mwSize *mxGetDimensions_730(const mxArray *a);

VORN_MX_API double mxGetScalar(const mxArray *a);
VORN_MX_API void *mxGetData(const mxArray *a);
VORN_MX_API double *mxGetPr(const mxArray *a);

VORN_MX_API mxArray *mxCreateNumericArray_730(mwSize ndim, const mwSize *dims, mxClassID cls,
                                              mxComplexity flag);
VORN_MX_API mxArray *mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID cls,
                                               mxComplexity flag);
VORN_MX_API mxArray *mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag);
}

#endif

/* Release numbers reported to the host: the oldest MATLAB each platform's
 * build targets, with the large-array (7.3) API. */
#if defined(_WIN32)
#define VORN_MEX_RELEASE 0x2022a
#elif defined(__APPLE__) && defined(__aarch64__)
#define VORN_MEX_RELEASE 0x2024a
#else
#define VORN_MEX_RELEASE 0x2020a
#endif
#define VORN_MEX_TARGET_API 0x07300000

/* Every module defines its exports with these two macros. */
#define VORN_DEFINE_API_VERSION                                                                    \
    VORN_EXPORT void mexfilerequiredapiversion(unsigned int *built_by_rel,                         \
                                               unsigned int *target_api_ver)                       \
    {                                                                                              \
        *built_by_rel = VORN_MEX_RELEASE;                                                          \
        *target_api_ver = VORN_MEX_TARGET_API;                                                     \
    }

#endif
