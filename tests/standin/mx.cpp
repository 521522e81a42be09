/*
 * Implements arrays as one heap struct that owns its buffers and, for cells and structs, its child
 * arrays. Creation calls made by a module count down an armed failure and raise an error when it
 * fires, while the standin_new functions return NULL on failure and leave the countdown alone.
 * Arrays that get built raise the live count and standin_destroy lowers it, children included.
 * Errors go to the installed handler, which must unwind and not return. The handler, countdown and
 * live count are plain globals without locking.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "standin.h"

enum { MAX_DIMS = 32 };

// Starts zeroed by calloc, so a pointer that does not apply to the class stays NULL and can still
// be passed to free. The buffers, names and index arrays belong to this struct alone.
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
    /* cells: numel slots; structs: numel * nfields slots, field-major per
     * element; sparse: column starts (n + 1) and row numbers */
    mxArray **slots;
    char **names;
    int nfields;
    mwIndex *jc;
    mwIndex *ir;
};

/* The stand-in is test infrastructure, not a module: it may keep state. */
static StandinErrorHandler g_handler = NULL;
static void *g_context = NULL;
// Nested arrays count too: a cell holding two arrays adds three.
static long g_live = 0;
// Creations left until the failing one; 0 means disarmed.
static long g_fail_create_at = 0;

extern "C" {

void standin_set_error_handler(StandinErrorHandler handler, void *context)
{
    g_handler = handler;
    g_context = context;
}

// Callers carry on as if this never returns, for example by using a NULL array after it, so a
// handler that does return ends in abort.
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
    // Cells and structs get size 0, which leaves them without a data buffer.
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
    // Dimensions past MAX_DIMS are ignored. Trailing dimensions of 1 are then dropped down to two:
    // {3, 1, 4, 1} is kept as 3 x 1 x 4 with 12 elements, and a single dimension {5} becomes 5 x
    // 1.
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
            // Plain free, not standin_destroy: the live count has not been raised yet.
            free(a->real);
            free(a->imag);
            free(a);
            return NULL;
        }
    }
    if (cls == mxCELL_CLASS && a->numel > 0) {
        a->slots = (mxArray **)calloc(a->numel, sizeof(mxArray *));
        if (a->slots == NULL) {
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
    const size_t nslots = a->cls == mxSTRUCT_CLASS ? a->numel * (size_t)a->nfields
                          : a->cls == mxCELL_CLASS ? a->numel
                                                   : 0;
    if (a->slots != NULL)
        for (size_t i = 0; i < nslots; ++i) standin_destroy(a->slots[i]);
    free(a->slots);
    for (int f = 0; f < a->nfields; ++f) free(a->names[f]);
    free(a->names);
    free(a->jc);
    free(a->ir);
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
    // Armed with 2, the first call leaves 1 and goes on, the second reaches 0 and raises. The
    // counter then rests at 0, so later calls are not failed.
    if (g_fail_create_at > 0 && --g_fail_create_at == 0) standin_raise("Out of memory.");
    mxArray *a = standin_new(cls, ndim, dims, flag == mxCOMPLEX, 0);
    if (a == NULL) standin_raise("Out of memory.");
    return a;
}

bool mxIsSingle(const mxArray *a) { return a->cls == mxSINGLE_CLASS; }
bool mxIsDouble(const mxArray *a) { return a->cls == mxDOUBLE_CLASS; }
bool mxIsComplex(const mxArray *a) { return a->complex != 0; }
// Relies on the numeric class ids forming one unbroken range from double to uint64.
bool mxIsNumeric(const mxArray *a) { return a->cls >= mxDOUBLE_CLASS && a->cls <= mxUINT64_CLASS; }
bool mxIsLogical(const mxArray *a) { return a->cls == mxLOGICAL_CLASS; }
bool mxIsChar(const mxArray *a) { return a->cls == mxCHAR_CLASS; }
bool mxIsCell(const mxArray *a) { return a->cls == mxCELL_CLASS; }
bool mxIsStruct(const mxArray *a) { return a->cls == mxSTRUCT_CLASS; }
bool mxIsSparse(const mxArray *a) { return a->sparse != 0; }
bool mxIsEmpty(const mxArray *a) { return a->numel == 0; }
mxClassID mxGetClassID(const mxArray *a) { return a->cls; }

size_t mxGetM(const mxArray *a) { return a->dims[0]; }
// Folds the dimensions after the first into one: 2 x 3 x 4 reports 12 columns.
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
    // Cells and structs have no data buffer and also give 0.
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
    // Beyond 2^53 the conversion to double may round.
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

/* ---- structs, cells, logicals, strings, sparse patterns ---- */

static void fail_if_armed(void)
{
    if (g_fail_create_at > 0 && --g_fail_create_at == 0) standin_raise("Out of memory.");
}

static int field_number(const mxArray *a, const char *name)
{
    for (int f = 0; f < a->nfields; ++f)
        if (strcmp(a->names[f], name) == 0) return f;
    return -1;
}

mxArray *mxGetField_730(const mxArray *a, mwIndex i, const char *name)
{
    if (a->cls != mxSTRUCT_CLASS || i >= a->numel) return NULL;
    const int f = field_number(a, name);
    // With 3 fields, field 2 of element 1 sits at slot 1 * 3 + 2 = 5.
    return f < 0 ? NULL : a->slots[i * (size_t)a->nfields + (size_t)f];
}

// The struct takes ownership of value and destroys what the slot held, unless it is the same
// array. With a wrong class, index or name nothing is stored and value stays the caller's.
void mxSetField_730(mxArray *a, mwIndex i, const char *name, mxArray *value)
{
    if (a->cls != mxSTRUCT_CLASS || i >= a->numel) return;
    const int f = field_number(a, name);
    if (f < 0) return;
    mxArray **slot = &a->slots[i * (size_t)a->nfields + (size_t)f];
    if (*slot != NULL && *slot != value) standin_destroy(*slot);
    *slot = value;
}

/* A struct array with the given fields, every value empty (NULL). */
mxArray *standin_new_struct(mwSize m, mwSize n, int nfields, const char **names)
{
    const mwSize dims[2] = {m, n};
    mxArray *a = standin_new(mxSTRUCT_CLASS, 2, dims, 0, 0);
    if (a == NULL) return NULL;
    // At least one entry is requested here and for the slots, since calloc of zero bytes may
    // return NULL and would look like a failure.
    a->names = (char **)calloc((size_t)(nfields > 0 ? nfields : 1), sizeof(char *));
    a->slots = (mxArray **)calloc(a->numel * (size_t)nfields + 1, sizeof(mxArray *));
    if (a->names == NULL || a->slots == NULL) {
        standin_destroy(a);
        return NULL;
    }
    for (int f = 0; f < nfields; ++f) {
        a->names[f] = (char *)malloc(strlen(names[f]) + 1);
        if (a->names[f] == NULL) {
            standin_destroy(a);
            return NULL;
        }
        strcpy(a->names[f], names[f]);
        // Raised one name at a time so that standin_destroy frees just the names already copied if
        // a later malloc fails.
        a->nfields = f + 1;
    }
    a->nfields = nfields;
    return a;
}

mxArray *mxCreateStructMatrix_730(mwSize m, mwSize n, int nfields, const char **names)
{
    // Struct creation bypasses create_for_module, so it takes its turn in the same countdown here.
    fail_if_armed();
    mxArray *a = standin_new_struct(m, n, nfields, names);
    if (a == NULL) standin_raise("Out of memory.");
    return a;
}

int mxGetNumberOfFields(const mxArray *a) { return a->cls == mxSTRUCT_CLASS ? a->nfields : 0; }
const char *mxGetFieldNameByNumber(const mxArray *a, int n)
{
    return (a->cls == mxSTRUCT_CLASS && n >= 0 && n < a->nfields) ? a->names[n] : NULL;
}

mxArray *mxGetCell_730(const mxArray *a, mwIndex i)
{
    return (a->cls == mxCELL_CLASS && i < a->numel) ? a->slots[i] : NULL;
}

// Takes ownership of value; the previous occupant, if there was one, is destroyed.
void standin_set_cell(mxArray *a, mwIndex i, mxArray *value)
{
    if (a->cls != mxCELL_CLASS || i >= a->numel) return;
    standin_destroy(a->slots[i]);
    a->slots[i] = value;
}

mxArray *mxCreateLogicalMatrix_730(mwSize m, mwSize n)
{
    const mwSize dims[2] = {m, n};
    return create_for_module(2, dims, mxLOGICAL_CLASS, mxREAL);
}

mxLogical *mxGetLogicals(const mxArray *a) { return (mxLogical *)a->real; }

mxArray *mxCreateString(const char *s)
{
    const size_t n = strlen(s);
    // An empty string becomes 0 x 0, while "abc" becomes 1 x 3.
    const mwSize dims[2] = {n > 0 ? (mwSize)1 : (mwSize)0, n};
    mxArray *a = create_for_module(2, dims, mxCHAR_CLASS, mxREAL);
    // Going through unsigned char keeps bytes above 127 from being sign-extended in the 16-bit
    // characters.
    for (size_t i = 0; i < n; ++i) ((uint16_t *)a->real)[i] = (unsigned char)s[i];
    return a;
}

int mxGetString_730(const mxArray *a, char *buf, mwSize n)
{
    if (a->cls != mxCHAR_CLASS || n == 0) return 1;
    size_t i = 0;
    for (; i < a->numel && i + 1 < n; ++i) buf[i] = (char)((const uint16_t *)a->real)[i];
    buf[i] = 0;
    // A cut string is still terminated: "flip" with n = 4 leaves "fli" and returns 1, with n = 5
    // it fits and returns 0.
    return i < a->numel ? 1 : 0;
}

mxArray *mxCreateDoubleScalar(double v)
{
    const mwSize dims[2] = {1, 1};
    mxArray *a = create_for_module(2, dims, mxDOUBLE_CLASS, mxREAL);
    *(double *)a->real = v;
    return a;
}

mwIndex *mxGetIr_730(const mxArray *a) { return a->ir; }
mwIndex *mxGetJc_730(const mxArray *a) { return a->jc; }

/* An m x n sparse double with room for nnz entries, jc all zero. */
mxArray *standin_new_sparse(mwSize m, mwSize n, mwSize nnz)
{
    const mwSize dims[2] = {m, n};
    mxArray *a = standin_new(mxDOUBLE_CLASS, 2, dims, 0, 1);
    if (a == NULL) return NULL;
    // The dense m * n buffer gives way to one sized by stored entries, but numel remains m * n, so
    // mxGetNumberOfElements does not tell how many values real holds. The extra entry keeps the
    // allocations non-empty when nnz is 0.
    free(a->real);
    a->real = calloc(nnz + 1, sizeof(double));
    a->jc = (mwIndex *)calloc(n + 1, sizeof(mwIndex));
    a->ir = (mwIndex *)calloc(nnz + 1, sizeof(mwIndex));
    if (a->real == NULL || a->jc == NULL || a->ir == NULL) {
        standin_destroy(a);
        return NULL;
    }
    return a;
}

} /* extern "C" */
