/*
 * Turning fuzz bytes into stand-in MATLAB arrays. Every byte read past the
 * end is 0, so any input decodes to something. Sizes are bounded so that
 * one run stays small: at most MAX_DIM per dimension and MAX_ELEMENTS per
 * array. The encoding, which the seed corpus follows:
 *
 *   array   := kind [flags ndim dim... values...]
 *   kind    := byte % 20: 0..15 a class from KIND_CLASSES with a shape;
 *              16..19 a 1 x 1 double whose value is one value byte
 *   flags   := byte: (b & 7) == 1 complex, (b & 7) == 2 sparse
 *   ndim    := 1 + byte % 4 dimensions, each byte % (MAX_DIM + 1)
 *   value   := byte: below 200 the number (b % 41 - 20) / 2 (for integer
 *              classes its truncation), 200 and above SPECIAL[b - 200]
 *              (NaN, +-Inf, huge, tiny, -0, 2^31, ...)
 */
#ifndef VORN_FUZZ_DECODE_H
#define VORN_FUZZ_DECODE_H

#include <stddef.h>
#include <stdint.h>

#include "standin.h"

enum { MAX_DIM = 12, MAX_ELEMENTS = 600 };

struct Reader {
    const uint8_t *p;
    size_t n;
};

uint8_t take(Reader *r);
/* A value as described above. */
double decode_value(uint8_t b);
/* A whole array (never null unless memory runs out). */
mxArray *decode_array(Reader *r);
/* An array of class cls and the given shape filled from value bytes. */
mxArray *filled_array(Reader *r, mxClassID cls, mwSize ndim, const mwSize *dims, int complex,
                      int sparse);

#endif
