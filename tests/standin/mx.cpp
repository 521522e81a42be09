#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin.h"

enum { MAX_DIMS = 32 };

struct mxArray_tag {
    mxClassID cls;
    int complex;
    int sparse;
    mwSize ndim;
    mwSize dims[MAX_DIMS];
    size_t numel;
    size_t element_size;
    void *real;
    void *imag;
};

/* The stand-in is test infrastructure, not a module: it may keep state. */
static StandinErrorHandler g_handler = NULL;
static void *g_context = NULL;
static long g_live = 0;
static long g_fail_create_at = 0;

extern "C" {

void standin_set_error_handler(StandinErrorHandler handler, void *context)
{
    g_handler = handler;
    g_context = context;
}

void standin_raise(const char *message)
{
    if (g_handler != NULL) g_handler(message, g_context);
    fprintf(stderr, "stand-in: error raised with no handler: %s\n", message);
    abort();
}

static size_t class_size(mxClassID cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS:
    case mxINT64_CLASS:
    case mxUINT64_CLASS: return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS: return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS:
    case mxCHAR_CLASS: return 2;
    case mxINT8_CLASS:
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS: return 1;
    default: return 0;
    }
}

mxArray *standin_new(mxClassID cls, mwSize ndim, const mwSize *dims, int complex, int sparse)
{
    mxArray *a = (mxArray *)calloc(1, sizeof *a);
    if (a == NULL) return NULL;
    a->cls = cls;
    a->complex = complex;
    a->sparse = sparse;
    mwSize nd = ndim < (mwSize)MAX_DIMS ? ndim : (mwSize)MAX_DIMS;
    while (nd > 2 && dims[nd - 1] == 1) --nd;
    a->ndim = nd < 2 ? 2 : nd;
    a->numel = 1;
    for (mwSize d = 0; d < a->ndim; ++d) {
        a->dims[d] = d < nd ? dims[d] : 1;
        a->numel *= a->dims[d];
    }
    a->element_size = class_size(cls);
    size_t bytes = a->numel * a->element_size;
    if (bytes > 0) {
        a->real = calloc(1, bytes);
        if (complex) a->imag = calloc(1, bytes);
        if (a->real == NULL || (complex && a->imag == NULL)) {
            free(a->real);
            free(a->imag);
            free(a);
            return NULL;
        }
    }
    ++g_live;
    return a;
}

void standin_destroy(mxArray *a)
{
    if (a == NULL) return;
    free(a->real);
    free(a->imag);
    free(a);
    --g_live;
}

void *standin_imag(mxArray *a) { return a->imag; }
long standin_live_arrays(void) { return g_live; }
void standin_fail_create_at(long k) { g_fail_create_at = k; }

static mxArray *create_for_module(mwSize ndim, const mwSize *dims, mxClassID cls, mxComplexity flag)
{
    if (g_fail_create_at > 0 && --g_fail_create_at == 0) standin_raise("Out of memory.");
    mxArray *a = standin_new(cls, ndim, dims, flag == mxCOMPLEX, 0);
    if (a == NULL) standin_raise("Out of memory.");
    return a;
}

bool mxIsSingle(const mxArray *a) { return a->cls == mxSINGLE_CLASS; }
bool mxIsDouble(const mxArray *a) { return a->cls == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray *a) { return a->complex != 0; }
bool mxIsNumeric(const mxArray *a) { return a->cls >= mxDOUBLE_CLASS && a->cls <= mxUINT64_CLASS; }
bool mxIsLogical(const mxArray *a) { return a->cls == mxLOGICAL_CLASS; }
bool mxIsChar(const mxArray *a) { return a->cls == mxCHAR_CLASS; }
bool mxIsCell(const mxArray *a) { return a->cls == mxCELL_CLASS; }
bool mxIsStruct(const mxArray *a) { return a->cls == mxSTRUCT_CLASS; }
bool mxIsSparse(const mxArray *a) { return a->sparse != 0; }
bool mxIsEmpty(const mxArray *a) { return a->numel == 0; }
mxClassID mxGetClassID(const mxArray *a) { return a->cls; }

size_t mxGetM(const mxArray *a) { return a->dims[0]; }
size_t mxGetN(const mxArray *a)
{
    size_t n = 1;
    for (mwSize d = 1; d < a->ndim; ++d) n *= a->dims[d];
    return n;
}
size_t mxGetNumberOfElements(const mxArray *a) { return a->numel; }
mwSize mxGetNumberOfDimensions_730(const mxArray *a) { return a->ndim; }
const mwSize *mxGetDimensions_730(const mxArray *a) { return a->dims; }

double mxGetScalar(const mxArray *a)
{
    if (a->numel == 0 || a->real == NULL) return 0.0;
    switch (a->cls) {
    case mxDOUBLE_CLASS: return *(const double *)a->real;
    case mxSINGLE_CLASS: return *(const float *)a->real;
    case mxINT8_CLASS: return *(const int8_t *)a->real;
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS: return *(const uint8_t *)a->real;
    case mxINT16_CLASS: return *(const int16_t *)a->real;
    case mxUINT16_CLASS:
    case mxCHAR_CLASS: return *(const uint16_t *)a->real;
    case mxINT32_CLASS: return *(const int32_t *)a->real;
    case mxUINT32_CLASS: return *(const uint32_t *)a->real;
    case mxINT64_CLASS: return (double)*(const int64_t *)a->real;
    case mxUINT64_CLASS: return (double)*(const uint64_t *)a->real;
    default: return 0.0;
    }
}

void *mxGetData(const mxArray *a) { return a->real; }
double *mxGetPr(const mxArray *a) { return (double *)a->real; }

mxArray *mxCreateNumericArray_730(mwSize ndim, const mwSize *dims, mxClassID cls, mxComplexity flag)
{
    return create_for_module(ndim, dims, cls, flag);
}

mxArray *mxCreateNumericMatrix_730(mwSize m, mwSize n, mxClassID cls, mxComplexity flag)
{
    const mwSize dims[2] = {m, n};
    return create_for_module(2, dims, cls, flag);
}

mxArray *mxCreateDoubleMatrix_730(mwSize m, mwSize n, mxComplexity flag)
{
    const mwSize dims[2] = {m, n};
    return create_for_module(2, dims, mxDOUBLE_CLASS, flag);
}

} /* extern "C" */
