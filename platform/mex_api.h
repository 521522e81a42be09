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
/* Structs, cells, logicals, strings and sparse patterns, for the modules
 * that take options and hand back records (vornperm). */
static inline mxArray *mxGetField_730(const mxArray *a, mwIndex i, const char *name)
{
    return mxGetField(a, i, name);
}
static inline void mxSetField_730(mxArray *a, mwIndex i, const char *name, mxArray *value)
{
    mxSetField(a, i, name, value);
}
static inline mxArray *mxCreateStructMatrix_730(mwSize m, mwSize n, int nfields, const char **names)
{
    return mxCreateStructMatrix(m, n, nfields, names);
}
static inline mxArray *mxGetCell_730(const mxArray *a, mwIndex i) { return mxGetCell(a, i); }
static inline mxArray *mxCreateLogicalMatrix_730(mwSize m, mwSize n)
{
    return mxCreateLogicalMatrix(m, n);
}
static inline mwIndex *mxGetIr_730(const mxArray *a) { return mxGetIr(a); }
static inline mwIndex *mxGetJc_730(const mxArray *a) { return mxGetJc(a); }
static inline int mxGetString_730(const mxArray *a, char *buf, mwSize n)
{
    return mxGetString(a, buf, n);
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

/* Structs, cells, logicals, strings and sparse patterns (vornperm). */
typedef bool mxLogical;
typedef uint16_t mxChar;
VORN_MX_API mxArray *mxGetField_730(const mxArray *a, mwIndex i, const char *name);
VORN_MX_API void mxSetField_730(mxArray *a, mwIndex i, const char *name, mxArray *value);
VORN_MX_API mxArray *mxCreateStructMatrix_730(mwSize m, mwSize n, int nfields, const char **names);
VORN_MX_API int mxGetNumberOfFields(const mxArray *a);
VORN_MX_API const char *mxGetFieldNameByNumber(const mxArray *a, int n);
VORN_MX_API mxArray *mxGetCell_730(const mxArray *a, mwIndex i);
VORN_MX_API mxArray *mxCreateLogicalMatrix_730(mwSize m, mwSize n);
VORN_MX_API mxLogical *mxGetLogicals(const mxArray *a);
VORN_MX_API mxArray *mxCreateString(const char *s);
VORN_MX_API int mxGetString_730(const mxArray *a, char *buf, mwSize n);
VORN_MX_API mxArray *mxCreateDoubleScalar(double v);
VORN_MX_API mwIndex *mxGetIr_730(const mxArray *a);
VORN_MX_API mwIndex *mxGetJc_730(const mxArray *a);
VORN_MX_API int mexPrintf(const char *format, ...);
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

/* ---------------------------------------------------------------------- */
/* Named argument checks, shared by the entry points.                      */
/* ---------------------------------------------------------------------- */

/* A real, full (not sparse) single or double array. */
static inline bool is_real_full_float(const mxArray *a)
{
    return (mxIsSingle(a) || mxIsDouble(a)) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* A value mxGetScalar can read meaningfully: real, full, numeric or
 * logical (users write calc_neg as true). Empty passes here; callers decide
 * whether empty means absent or is refused. */
static inline bool is_real_full_number(const mxArray *a)
{
    return (mxIsNumeric(a) || mxIsLogical(a)) && !mxIsComplex(a) && !mxIsSparse(a);
}

/* A scalar argument that must be given: E and H. */
static inline bool is_given_number(const mxArray *a)
{
    return is_real_full_number(a) && !mxIsEmpty(a);
}

/* An optional argument that counts as absent: [] or any empty array. */
static inline bool is_absent(const mxArray *a) { return mxIsEmpty(a); }

#endif
