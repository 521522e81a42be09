/*
 * Turns a byte stream into arrays by consuming it strictly in order: decode_array reads the kind,
 * flags and shape, then filled_array reads one byte per element through take and decode_value. The
 * shared Reader moves forward with each byte, so successive calls decode successive arrays.
 */
#include "decode.h"
#include "host.h"

#include <math.h>
#include <string.h>

// Repeated entries weight the draw: double and single each hold three of the 16 places.
static const mxClassID KIND_CLASSES[16] = {
    mxDOUBLE_CLASS,  mxDOUBLE_CLASS, mxDOUBLE_CLASS, mxSINGLE_CLASS, mxSINGLE_CLASS, mxSINGLE_CLASS,
    mxLOGICAL_CLASS, mxCHAR_CLASS,   mxCELL_CLASS,   mxSTRUCT_CLASS, mxINT8_CLASS,   mxUINT8_CLASS,
    mxINT16_CLASS,   mxUINT16_CLASS, mxINT32_CLASS,  mxUINT32_CLASS};

/* Byte values 200 .. 255. */
static const double SPECIAL[] = {
    NAN,          INFINITY,     -INFINITY,    1e300,         -1e300,        1e-50,
    -0.0,         2147483648.0, 2147483647.0, -2147483648.0, -2147483649.0, 4294967295.0,
    4294967296.0, 1e10,         -1e10,        3.4e38,        3.5e38,        1e-45,
    1.5e-45,      0.1,          0.5,          0.9,           1.0,           2.0,
    2.9,          3.0,          4.0,          5.0,           6.0,           7.0,
    8.0,          9.0,          10.0,         11.0,          12.0,          13.0,
    15.0,         16.0,         20.0,         31.0,          32.0,          63.0,
    64.0,         100.0,        255.0,        256.0,         1000.0,        4096.0,
    4097.0,       65535.0,      65536.0,      -1.0,          -2.0,          1e308,
    5e-324,       1.0 / 3.0};
static_assert(sizeof SPECIAL / sizeof SPECIAL[0] == 56, "one value for each byte 200 .. 255");

uint8_t take(Reader *r)
{
    if (r->n == 0) return 0;
    const uint8_t b = *r->p;
    ++r->p;
    --r->n;
    return b;
}

double decode_value(uint8_t b)
{
    if (b >= 200) return SPECIAL[b - 200];
    // Runs from -10 to 10 in halves: byte 20 gives 0, byte 199 gives 7.5. A value read past the
    // end is byte 0 and so becomes -10, not 0.
    return (double)((int)(b % 41) - 20) / 2.0;
}

mxArray *filled_array(Reader *r, mxClassID cls, mwSize ndim, const mwSize *dims, int complex,
                      int sparse)
{
    mxArray *a = standin_new(cls, ndim, dims, complex, sparse);
    if (a == NULL) return NULL;
    // An array without a data pointer consumes no value bytes.
    const size_t n = mxGetData(a) != NULL ? mxGetNumberOfElements(a) : 0;
    for (size_t i = 0; i < n; ++i) host_set(a, i, decode_value(take(r)));
    return a;
}

mxArray *decode_array(Reader *r)
{
    const uint8_t kind = take(r) % 20;
    if (kind >= 16) {
        const mwSize one[2] = {1, 1};
        return filled_array(r, mxDOUBLE_CLASS, 2, one, 0, 0);
    }
    const mxClassID cls = KIND_CLASSES[kind];
    const uint8_t flags = take(r);
    const int complex = (flags & 7) == 1;
    const int sparse = (flags & 7) == 2;
    const mwSize ndim = 1 + take(r) % 4;
    mwSize dims[4] = {1, 1, 1, 1};
    size_t count = 1;
    for (mwSize d = 0; d < ndim; ++d) {
        // Dimensions 12, 12, 12 become 12, 12, 4, since 144 * 4 = 576 fits in 600 and 144 * 5 does
        // not. A zero dimension is left out of count, so later ones are still limited.
        dims[d] = take(r) % (MAX_DIM + 1);
        /* Keep the element count bounded. */
        while (dims[d] > 0 && count * dims[d] > MAX_ELEMENTS) --dims[d];
        if (dims[d] > 0) count *= dims[d];
    }
    // One dimension is passed as two, with dims[1] still 1: a column.
    return filled_array(r, cls, ndim < 2 ? 2 : ndim, dims, complex, sparse);
}
