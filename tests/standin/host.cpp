/*
 * Loads MATLAB modules, runs their entry function with errors turned into return values, and
 * builds, reads and compares the arrays passed to and from them. A module must be loaded before
 * host_call can use its record. host_call hands over to host_call_function, which installs a
 * process-wide error handler and a jump target, so calls must not overlap. Array values pass
 * through host_store and host_get as doubles, with one conversion rule for each class. Comparison
 * instead works on raw bytes, sized by host_bytes, so no precision is lost there.
 */
#include "host.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

/* ====================================================================== */
/* Operating-system specific: loading modules. Everything else in this     */
/* file is portable; thread and lock injection is in host_inject.cpp.      */
/* ====================================================================== */
#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

static void *os_open(const char *path) { return (void *)LoadLibraryA(path); }
static void os_close(void *handle) { FreeLibrary((HMODULE)handle); }
static void *os_symbol(void *handle, const char *name)
{
    // The bits are copied because a cast between function and object pointers is only
    // conditionally supported in C++.
    FARPROC p = GetProcAddress((HMODULE)handle, name);
    void *q;
    memcpy(&q, &p, sizeof q);
    return q;
}

#else

#include <dlfcn.h>

// RTLD_NOW makes an unresolved function fail here as NULL instead of in the middle of a call.
// RTLD_LOCAL keeps a module's exports out of the global lookup, so several modules that each
// export mexFunction can be loaded side by side.
static void *os_open(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
static void os_close(void *handle) { dlclose(handle); }
static void *os_symbol(void *handle, const char *name) { return dlsym(handle, name); }

#endif
/* ====================================================================== */

int host_load(HostModule *m, const char *path)
{
    // Zeroing comes first so that each failure return leaves a NULL handle, which host_unload
    // skips.
    memset(m, 0, sizeof *m);
    void *handle = os_open(path);
    if (handle == NULL) return 0;
    void *fn = os_symbol(handle, "mexFunction");
    void *ver = os_symbol(handle, "mexfilerequiredapiversion");
    if (fn == NULL || ver == NULL) {
        os_close(handle);
        return 0;
    }
    // The record is filled only once both exports are found, so a non-NULL handle implies usable
    // function pointers.
    m->handle = handle;
    memcpy(&m->mex_function, &fn, sizeof fn);
    memcpy(&m->api_version, &ver, sizeof ver);
    return 1;
}

void host_unload(HostModule *m)
{
    // Function pointers copied from the record are dead after this. Zeroing the record makes a
    // second unload harmless.
    if (m->handle != NULL) os_close(m->handle);
    memset(m, 0, sizeof *m);
}

/* ---- calling ---- */

struct CallContext {
    // Valid only while the host_call_function frame that filled it is still active, since longjmp
    // may not enter a function that has returned.
    jmp_buf env;
    char *message;
    size_t size;
};

static void copy_message(char *dst, size_t size, const char *src)
{
    if (dst == NULL || size == 0) return;
    if (src == NULL) src = "";
    size_t n = strlen(src);
    // Keeps room for the terminator: with size 4, "abcdef" is cut to "abc".
    if (n >= size) n = size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

/* mexErrMsgTxt lands here: unwind straight back into host_call. The
 * module's frames hold only plain data, so skipping them is safe. */
static void on_error(const char *message, void *context)
{
    CallContext *c = (CallContext *)context;
    // Copied before the jump, because the text may live in a frame that the jump abandons.
    copy_message(c->message, c->size, message);
    longjmp(c->env, 1);
}

int host_call(const HostModule *m, int nlhs, mxArray **plhs, int nrhs, const mxArray **prhs,
              char *message, size_t size)
{
    return host_call_function(m->mex_function, nlhs, plhs, nrhs, prhs, message, size);
}

int host_call_function(HostMexFunction fn, int nlhs, mxArray **plhs, int nrhs, const mxArray **prhs,
                       char *message, size_t size)
{
    /* MATLAB always passes room for one output, even when nlhs is 0. */
    const int slots = nlhs > 1 ? nlhs : 1;
    // Needs at least one writable slot even for nlhs 0. Clearing them lets the error path destroy
    // only what the module stored, not stale pointers.
    for (int i = 0; i < slots; ++i) plhs[i] = NULL;
    copy_message(message, size, "");
    CallContext ctx;
    ctx.message = message;
    ctx.size = size;
    standin_set_error_handler(on_error, &ctx);
    // Returns 0 when first reached and 1 when on_error jumps back. The locals read afterwards are
    // not changed after this point, so their values stay defined across the jump.
    if (setjmp(ctx.env) == 0) {
        fn(nlhs, plhs, nrhs, prhs);
        standin_set_error_handler(NULL, NULL);
        return 1;
    }
    // The handler is removed on both paths because ctx disappears when this function returns.
    standin_set_error_handler(NULL, NULL);
    for (int i = 0; i < slots; ++i) {
        standin_destroy(plhs[i]);
        plhs[i] = NULL;
    }
    return 0;
}

/* ---- making arrays ---- */

mxArray *host_array(mxClassID cls, mwSize ndim, const mwSize *dims, int complex, int sparse)
{
    return standin_new(cls, ndim, dims, complex, sparse);
}

mxArray *host_matrix(mxClassID cls, mwSize m, mwSize n)
{
    const mwSize dims[2] = {m, n};
    return standin_new(cls, 2, dims, 0, 0);
}

void host_store(void *d, mxClassID cls, size_t i, double v)
{
    /* Integer classes get a defined conversion of any value: NaN as 0,
     * clamped into int64 (uint64 into its own range), then wrapped to the
     * class's width. 2^63 and 2^64 are exact doubles, so the clamps are too. */
    const double two63 = 9223372036854775808.0;
    // Only NaN differs from itself. The integer classes use c, while double, single and logical
    // use v, so a NaN stays NaN in the first two and becomes 1 as a logical.
    double c = v != v ? 0.0 : v;
    // Values from 2^63 up fit uint64 but not int64, so they are handled before the int64 clamp
    // below.
    if (cls == mxUINT64_CLASS && c >= two63) {
        ((uint64_t *)d)[i] = c >= 2.0 * two63 ? UINT64_MAX : (uint64_t)c;
        return;
    }
    // Clamping precedes the cast because casting an out-of-range double is undefined. The cast
    // truncates toward zero, then the narrower types wrap: 2.9 gives 2, 300 as uint8 gives 44, and
    // -1 as uint64 gives 2^64 - 1.
    const int64_t k = c >= two63 ? INT64_MAX : c < -two63 ? INT64_MIN : (int64_t)c;
    switch (cls) {
    case mxDOUBLE_CLASS: ((double *)d)[i] = v; break;
    case mxSINGLE_CLASS: ((float *)d)[i] = (float)v; break;
    case mxLOGICAL_CLASS: ((uint8_t *)d)[i] = v != 0.0; break;
    case mxINT8_CLASS: ((int8_t *)d)[i] = (int8_t)k; break;
    case mxUINT8_CLASS: ((uint8_t *)d)[i] = (uint8_t)k; break;
    case mxINT16_CLASS: ((int16_t *)d)[i] = (int16_t)k; break;
    case mxUINT16_CLASS:
    case mxCHAR_CLASS: ((uint16_t *)d)[i] = (uint16_t)k; break;
    case mxINT32_CLASS: ((int32_t *)d)[i] = (int32_t)k; break;
    case mxUINT32_CLASS: ((uint32_t *)d)[i] = (uint32_t)k; break;
    case mxINT64_CLASS: ((int64_t *)d)[i] = k; break;
    case mxUINT64_CLASS: ((uint64_t *)d)[i] = (uint64_t)k; break;
    default: break;
    }
}

void host_set(mxArray *a, size_t i, double v)
{
    // Arrays without data are left alone. The index is not checked, so i must be below the element
    // count.
    if (mxGetData(a) != NULL) host_store(mxGetData(a), mxGetClassID(a), i, v);
}

mxArray *host_matrix_from(mxClassID cls, mwSize m, mwSize n, const double *v)
{
    mxArray *a = host_matrix(cls, m, n);
    if (a == NULL || mxGetData(a) == NULL) return a;
    // Values are taken in column-major order: for m = 2, v[2] lands in row 0 of column 1. With no
    // elements v is not read and may be NULL.
    for (size_t i = 0; i < (size_t)m * n; ++i) host_set(a, i, v[i]);
    return a;
}

mxArray *host_scalar(double v) { return host_matrix_from(mxDOUBLE_CLASS, 1, 1, &v); }

mxArray *host_logical(int v)
{
    const double d = v != 0;
    return host_matrix_from(mxLOGICAL_CLASS, 1, 1, &d);
}

mxArray *host_char(const char *s)
{
    const size_t n = strlen(s);
    mxArray *a = host_matrix(mxCHAR_CLASS, 1, n);
    if (a == NULL) return NULL;
    // The unsigned cast keeps bytes above 127 positive: 0xE9 is stored as 233, where a signed char
    // would wrap to 65513.
    for (size_t i = 0; i < n; ++i) host_set(a, i, (double)(unsigned char)s[i]);
    return a;
}

mxArray *host_cell(mwSize m, mwSize n) { return host_matrix(mxCELL_CLASS, m, n); }
mxArray *host_struct(mwSize m, mwSize n) { return host_matrix(mxSTRUCT_CLASS, m, n); }
mxArray *host_empty(void) { return host_matrix(mxDOUBLE_CLASS, 0, 0); }
void host_destroy(mxArray *a) { standin_destroy(a); }

/* ---- reading arrays ---- */

double host_get(const mxArray *a, size_t i)
{
    const void *d = mxGetData(a);
    if (d == NULL) return 0.0;
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: return ((const double *)d)[i];
    case mxSINGLE_CLASS: return ((const float *)d)[i];
    case mxINT8_CLASS: return ((const int8_t *)d)[i];
    case mxUINT8_CLASS:
    case mxLOGICAL_CLASS: return ((const uint8_t *)d)[i];
    case mxINT16_CLASS: return ((const int16_t *)d)[i];
    case mxUINT16_CLASS:
    case mxCHAR_CLASS: return ((const uint16_t *)d)[i];
    case mxINT32_CLASS: return ((const int32_t *)d)[i];
    case mxUINT32_CLASS: return ((const uint32_t *)d)[i];
    // Doubles are exact only up to 2^53, so 2^53 + 1 reads back as 2^53.
    case mxINT64_CLASS: return (double)((const int64_t *)d)[i];
    case mxUINT64_CLASS: return (double)((const uint64_t *)d)[i];
    default: return 0.0;
    }
}

size_t host_bytes(const mxArray *a)
{
    static const struct {
        mxClassID cls;
        size_t bytes;
    } SIZES[] = {{mxDOUBLE_CLASS, 8}, {mxINT64_CLASS, 8},  {mxUINT64_CLASS, 8},
                 {mxSINGLE_CLASS, 4}, {mxINT32_CLASS, 4},  {mxUINT32_CLASS, 4},
                 {mxINT16_CLASS, 2},  {mxUINT16_CLASS, 2}, {mxCHAR_CLASS, 2},
                 {mxINT8_CLASS, 1},   {mxUINT8_CLASS, 1},  {mxLOGICAL_CLASS, 1}};
    // An 8 x 5 single array gives 40 * 4 = 160 bytes. Classes not in the table, such as cell and
    // struct, give 0.
    for (const auto &s : SIZES)
        if (s.cls == mxGetClassID(a)) return mxGetNumberOfElements(a) * s.bytes;
    return 0;
}

/* Describes a difference (what takes up to two %lu) and returns 0; extra
 * arguments of a format are ignored. */
static int differ(char *why, size_t size, const char *what, size_t a, size_t b)
{
    if (why != NULL && size > 0) snprintf(why, size, what, (unsigned long)a, (unsigned long)b);
    return 0;
}

int host_same_bits(const mxArray *a, const void *p, size_t bytes, char *why, size_t size)
{
    if (a == NULL) return differ(why, size, "missing array", 0, 0);
    if (host_bytes(a) != bytes) return differ(why, size, "%lu bytes vs %lu", host_bytes(a), bytes);
    const unsigned char *x = (const unsigned char *)mxGetData(a);
    const unsigned char *y = (const unsigned char *)p;
    // Bytes are compared, not numbers: 0.0 and -0.0 differ, while NaNs with equal bits match.
    for (size_t i = 0; i < bytes; ++i)
        if (x[i] != y[i]) return differ(why, size, "data differ from byte %lu", i, 0);
    return 1;
}

int host_same(const mxArray *a, const mxArray *b, char *why, size_t size)
{
    // Two missing arrays also count as different. The complex and sparse flags and the imaginary
    // part are not compared, so a caller that cares must check them itself.
    if (a == NULL || b == NULL) return differ(why, size, "missing array", 0, 0);
    if (mxGetClassID(a) != mxGetClassID(b))
        return differ(why, size, "class %lu vs %lu", (size_t)mxGetClassID(a),
                      (size_t)mxGetClassID(b));
    const mwSize nd = mxGetNumberOfDimensions_730(a);
    // The counts must agree before the loop below indexes both dimension lists with one bound.
    if (nd != mxGetNumberOfDimensions_730(b))
        return differ(why, size, "%lu dimensions vs %lu", (size_t)nd,
                      (size_t)mxGetNumberOfDimensions_730(b));
    for (mwSize d = 0; d < nd; ++d)
        if (mxGetDimensions_730(a)[d] != mxGetDimensions_730(b)[d])
            return differ(why, size, "size of dimension %lu differs", (size_t)d, 0);
    if (mxIsStruct(a)) {
        /* A struct (vornperm's result) is the same when every field is. */
        const int n = mxGetNumberOfFields(a);
        if (n != mxGetNumberOfFields(b))
            return differ(why, size, "%lu fields vs %lu", (size_t)n,
                          (size_t)mxGetNumberOfFields(b));
        for (int f = 0; f < n; ++f) {
            const char *name = mxGetFieldNameByNumber(a, f);
            // Fields are paired by name, so their order may differ between the two structs.
            const mxArray *fa = mxGetField_730(a, 0, name), *fb = mxGetField_730(b, 0, name);
            // A field unset in both counts as equal.
            if (fa == NULL && fb == NULL) continue;
            if (fa == NULL || fb == NULL)
                return differ(why, size, "field %lu is missing from one", (size_t)f, 0);
            // The nested call has already described the difference in why, so it is passed up
            // unchanged.
            if (!host_same(fa, fb, why, size)) return 0;
        }
        return 1;
    }
    // Cell arrays have 0 bytes here, so they match on class and shape alone, whatever their
    // elements hold.
    return host_same_bits(a, mxGetData(b), host_bytes(b), why, size);
}
