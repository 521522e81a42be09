/*
 * Reads a text table of test cases, evaluates the MATLAB-style expressions in it and judges what a
 * tested call returned. table_read fills a CaseTable with the let values and the cases, whose
 * arguments stay text until table_args parses them into mxArrays; table_check later compares an
 * Outcome with what the case expects. Expressions go through a recursive-descent parser whose
 * functions share one Parser (position and first error) and build Value objects, which hold
 * numbers as doubles in column order. value_array turns a finished Value into an mxArray. The
 * table must be read first, since names in expressions are looked up in it.
 */
#include "case_table.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "messages.h"

// Each entry of VORN_TEST_MESSAGES expands to one strcmp against its key spelled as a string, so a
// new entry in that list needs no change here. An unlisted key gives NULL, which parse_expect
// reports as an unknown message.
const char *test_message(const char *key)
{
#define VORN_TEST_MESSAGE_ENTRY(k, text)                                                           \
    if (strcmp(key, #k) == 0) return text;
    VORN_TEST_MESSAGES(VORN_TEST_MESSAGE_ENTRY)
#undef VORN_TEST_MESSAGE_ENTRY
    return NULL;
}

/* ====================================================================== */
/* Classes                                                                 */
/* ====================================================================== */

struct ClassInfo {
    mxClassID cls;
    const char *name;
    double lo, hi; /* range of an integer class; lo > hi for the others */
};

// The names are the spellings a table may use: as a cast such as int8(x), as the last argument of
// zeros and its kin, and after ok in the expected field. A class that is not listed makes
// class_info return NULL, and its callers must allow for that.
static const ClassInfo CLASSES[] = {
    {mxDOUBLE_CLASS, "double", 1, 0},
    {mxSINGLE_CLASS, "single", 1, 0},
    {mxINT8_CLASS, "int8", -128.0, 127.0},
    {mxUINT8_CLASS, "uint8", 0.0, 255.0},
    {mxINT16_CLASS, "int16", -32768.0, 32767.0},
    {mxUINT16_CLASS, "uint16", 0.0, 65535.0},
    {mxINT32_CLASS, "int32", -2147483648.0, 2147483647.0},
    {mxUINT32_CLASS, "uint32", 0.0, 4294967295.0},
    {mxINT64_CLASS, "int64", -9223372036854775808.0, 9223372036854775807.0},
    {mxUINT64_CLASS, "uint64", 0.0, 18446744073709551615.0},
    {mxLOGICAL_CLASS, "logical", 1, 0},
    {mxCHAR_CLASS, "char", 0.0, 65535.0},
    {mxCELL_CLASS, "cell", 1, 0},
    {mxSTRUCT_CLASS, "struct", 1, 0},
};

static const ClassInfo *class_info(mxClassID cls)
{
    for (const ClassInfo &c : CLASSES)
        if (c.cls == cls) return &c;
    return NULL;
}

static const ClassInfo *class_named(const std::string &name)
{
    for (const ClassInfo &c : CLASSES)
        if (name == c.name) return &c;
    return NULL;
}

const char *class_name(mxClassID cls)
{
    const ClassInfo *c = class_info(cls);
    return c != NULL ? c->name : "unknown";
}

// Tells integers by a non-empty range. char has a range too, for narrow, but is left out so that
// arithmetic on text gives a double: 'a' + 1 is 98 of class double.
static bool is_integer(mxClassID cls)
{
    const ClassInfo *c = class_info(cls);
    return c != NULL && c->lo <= c->hi && cls != mxCHAR_CLASS;
}

// Cells and structs keep their contents in elems and leave re empty, so code that indexes re has
// to ask this first.
static bool has_data(mxClassID cls) { return cls != mxCELL_CLASS && cls != mxSTRUCT_CLASS; }

/* A number as an element of cls holds it: rounded to single, or rounded
 * to the nearest integer (halves away from zero), NaN as 0 and saturated. */
static double narrow(double x, mxClassID cls)
{
    if (cls == mxSINGLE_CLASS) return (double)(float)x;
    if (cls == mxLOGICAL_CLASS) return x != 0.0 ? 1.0 : 0.0;
    const ClassInfo *c = class_info(cls);
    // Classes with lo > hi keep x as it is. The rest round and clamp: for int8, 2.5 becomes 3, 200
    // becomes 127 and -300 becomes -128.
    if (c == NULL || c->lo > c->hi) return x;
    // Only NaN differs from itself. It must go before the clamp, where both comparisons would be
    // false and let it through.
    if (x != x) return 0.0;
    x = round(x);
    return x < c->lo ? c->lo : x > c->hi ? c->hi : x;
}

static size_t numel(const std::vector<size_t> &dims)
{
    size_t n = 1;
    for (size_t d : dims) n *= d;
    return n;
}

// Builds a zero-filled real value and settles its shape: at least two sizes, and no trailing 1
// past the second. {2, 3, 1} becomes {2, 3} and {4} becomes {4, 1}, so shapes can be compared as
// plain vectors. Callers fill re, im or elems afterwards.
static Value make_value(mxClassID cls, std::vector<size_t> dims)
{
    while (dims.size() > 2 && dims.back() == 1) dims.pop_back();
    while (dims.size() < 2) dims.push_back(dims.empty() ? 0 : 1);
    Value v;
    v.cls = cls;
    v.dims = dims;
    v.re.assign(has_data(cls) ? numel(dims) : 0, 0.0);
    v.complex = 0;
    v.sparse = 0;
    return v;
}

static Value scalar(double x, mxClassID cls = mxDOUBLE_CLASS)
{
    Value v = make_value(cls, {1, 1});
    v.re[0] = narrow(x, cls);
    return v;
}

// Changes the class and narrows the stored numbers to fit; the shape and the flags stay.
// Converting 1.5 and 300 to int8 leaves 2 and 127.
static void convert(Value *v, mxClassID cls)
{
    v->cls = cls;
    for (double &x : v->re) x = narrow(x, cls);
    for (double &x : v->im) x = narrow(x, cls);
}

/* ====================================================================== */
/* The expression parser                                                   */
/* ====================================================================== */

struct Parser {
    // Borrowed, NUL-terminated text; the NUL is what stops the scanning loops.
    const char *s;
    size_t pos;
    const CaseTable *table;
    std::string error;
};

// Records a failure and returns false, so callers can write return fail(...). The first message is
// kept, because the innermost function is nearest to the cause and the outer ones just pass false
// on. Columns count from 1: a failure at pos 0 is column 1.
static bool fail(Parser *p, const std::string &what)
{
    if (p->error.empty()) p->error = what + " at column " + std::to_string(p->pos + 1);
    return false;
}

// Looks at a character without moving. Asking one ahead stays within the text only when the
// current character is not the NUL, so callers test that character first.
static char peek(const Parser *p, size_t ahead = 0) { return p->s[p->pos + ahead]; }

/* Skips blanks; returns whether there were any. */
static bool skip_blanks(Parser *p)
{
    const size_t start = p->pos;
    while (peek(p) == ' ' || peek(p) == '\t') ++p->pos;
    return p->pos != start;
}

static bool parse_range(Parser *p, Value *v, bool in_matrix);

/* ---- element-wise arithmetic ---- */

/* The class of a result of two operands, as MATLAB picks it. */
static mxClassID result_class(mxClassID a, mxClassID b)
{
    // The left integer wins over the right one: int8 with int16 gives int8. Two operands of class
    // char or logical reach the last line and compute as double.
    if (is_integer(a)) return a;
    if (is_integer(b)) return b;
    if (a == mxSINGLE_CLASS || b == mxSINGLE_CLASS) return mxSINGLE_CLASS;
    return mxDOUBLE_CLASS;
}

// Applies op element by element; a one-element operand is paired with each element of the other.
// out is reset before the operands' numbers are read, so it must not be a or b; callers pass a
// separate Value and copy it back.
static bool binary(Parser *p, char op, const Value &a, const Value &b, Value *out)
{
    if (!has_data(a.cls) || !has_data(b.cls)) return fail(p, "arithmetic on a cell or struct");
    const bool sa = a.re.size() == 1, sb = b.re.size() == 1;
    if (!sa && !sb && a.dims != b.dims) return fail(p, "operands of different sizes");
    *out = make_value(result_class(a.cls, b.cls), sa ? b.dims : a.dims);
    const bool cplx = a.complex || b.complex;
    if (cplx && op != '+' && op != '-' && op != '*') return fail(p, "complex operand of / or ^");
    if (cplx) out->im.assign(out->re.size(), 0.0);
    for (size_t i = 0; i < out->re.size(); ++i) {
        const double x = a.re[sa ? 0 : i], y = b.re[sb ? 0 : i];
        const double xi = a.complex ? a.im[sa ? 0 : i] : 0.0;
        const double yi = b.complex ? b.im[sb ? 0 : i] : 0.0;
        double r = 0.0, m = 0.0;
        switch (op) {
        case '+': r = x + y, m = xi + yi; break;
        case '-': r = x - y, m = xi - yi; break;
        case '*': r = x * y - xi * yi, m = x * yi + xi * y; break;
        case '/': r = x / y; break;
        default: r = pow(x, y); break;
        }
        // The result is formed in double and narrowed once: int8(100) + int8(100) is 200 here and
        // is stored as 127.
        out->re[i] = narrow(r, out->cls);
        if (cplx) out->im[i] = narrow(m, out->cls);
    }
    out->complex = cplx;
    return true;
}

/* ---- concatenation ---- */

static mxClassID concat_class(const std::vector<const Value *> &parts)
{
    // char beats the rest, then the first integer class in reading order, then single, then
    // double; logical survives only if every part is logical. [int8(1) int16(300)] is therefore
    // int8 and holds 1 and 127.
    mxClassID cls = mxLOGICAL_CLASS;
    bool all_logical = true;
    for (const Value *v : parts) {
        if (v->cls == mxCHAR_CLASS) return mxCHAR_CLASS;
        if (v->cls != mxLOGICAL_CLASS) all_logical = false;
    }
    if (all_logical) return cls;
    cls = mxDOUBLE_CLASS;
    for (const Value *v : parts) {
        if (is_integer(v->cls)) return v->cls;
        if (v->cls == mxSINGLE_CLASS) cls = mxSINGLE_CLASS;
    }
    return cls;
}

/* [a b; c d]: rows of parts side by side, the rows stacked. Empty parts
 * (0 x 0) drop out, as in MATLAB. */
static bool concatenate(Parser *p, const std::vector<std::vector<Value>> &rows, Value *out)
{
    // Pointers into rows, in reading order across all of them, which is the order concat_class
    // needs to find the first integer class.
    std::vector<const Value *> all;
    std::vector<Value> joined;
    for (const std::vector<Value> &row : rows) {
        std::vector<const Value *> parts;
        for (const Value &v : row)
            if (!(v.dims.size() == 2 && v.dims[0] == 0 && v.dims[1] == 0)) parts.push_back(&v);
        if (parts.empty()) continue;
        size_t r = parts[0]->dims[0], c = 0;
        for (const Value *v : parts) {
            if (!has_data(v->cls)) return fail(p, "a cell or struct inside [ ]");
            if (v->dims.size() != 2 || v->dims[0] != r) return fail(p, "rows of different heights");
            c += v->dims[1];
            all.push_back(v);
        }
        // Joined as double whatever the parts are, so no value is narrowed before the final class
        // is known from all rows.
        Value j = make_value(mxDOUBLE_CLASS, {r, c});
        j.im.assign(j.re.size(), 0.0);
        size_t col = 0;
        for (const Value *v : parts) {
            for (size_t i = 0; i < v->re.size(); ++i) {
                // The parts share the height r and are stored by column, so a part moves as one
                // block, shifted by the columns before it: with r = 2 and one column already
                // placed, element 3 of the next part goes to 1 * 2 + 3 = 5.
                j.re[col * r + i] = v->re[i];
                if (v->complex) j.im[col * r + i] = v->im[i];
            }
            j.complex |= v->complex;
            col += v->dims[1];
        }
        joined.push_back(j);
    }
    const mxClassID cls = all.empty() ? mxDOUBLE_CLASS : concat_class(all);
    if (joined.empty()) {
        *out = make_value(cls, {0, 0});
        return true;
    }
    size_t rows_total = 0;
    const size_t c = joined[0].dims[1];
    int cplx = 0;
    for (const Value &j : joined) {
        if (j.dims[1] != c) return fail(p, "rows of different widths");
        rows_total += j.dims[0];
        cplx |= j.complex;
    }
    *out = make_value(cls, {rows_total, c});
    if (cplx) out->im.assign(out->re.size(), 0.0);
    size_t row0 = 0;
    for (const Value &j : joined) {
        for (size_t col = 0; col < c; ++col)
            for (size_t i = 0; i < j.dims[0]; ++i) {
                // Rows cannot be copied as blocks, since each output column takes a piece from
                // every one of them. In [1 2; 3 4] the 4 is element 1 of the second row (height 1,
                // row0 = 1) and goes to 1 * 2 + 1 + 0 = 3.
                out->re[col * rows_total + row0 + i] = j.re[col * j.dims[0] + i];
                if (cplx) out->im[col * rows_total + row0 + i] = j.im[col * j.dims[0] + i];
            }
        row0 += j.dims[0];
    }
    out->complex = cplx;
    convert(out, cls);
    return true;
}

/* Elements of [ ] or { }, up to the closing bracket. */
static bool parse_rows(Parser *p, char close, std::vector<std::vector<Value>> *rows)
{
    // Blanks and commas both separate elements, because the loop skips either and then parses the
    // next one with in_matrix set. Empty rows at the end are dropped, so [1;] has one row and []
    // has none.
    rows->assign(1, std::vector<Value>());
    for (;;) {
        skip_blanks(p);
        const char c = peek(p);
        if (c == close) {
            ++p->pos;
            break;
        }
        if (c == '\0') return fail(p, std::string("missing ") + close);
        if (c == ';') {
            ++p->pos;
            rows->push_back(std::vector<Value>());
            continue;
        }
        if (c == ',') {
            ++p->pos;
            continue;
        }
        Value v;
        if (!parse_range(p, &v, true)) return false;
        rows->back().push_back(v);
    }
    while (!rows->empty() && rows->back().empty()) rows->pop_back();
    return true;
}

static bool parse_cell(Parser *p, Value *out)
{
    std::vector<std::vector<Value>> rows;
    if (!parse_rows(p, '}', &rows)) return false;
    const size_t r = rows.size(), c = r ? rows[0].size() : 0;
    for (const std::vector<Value> &row : rows)
        if (row.size() != c) return fail(p, "cell rows of different widths");
    *out = make_value(mxCELL_CLASS, {r, c});
    // Elements are kept in column order like numbers: {1, 2; 3, 4} stores 1, 3, 2, 4.
    for (size_t j = 0; j < c; ++j)
        for (size_t i = 0; i < r; ++i) out->elems.push_back(rows[i][j]);
    return true;
}

/* Element k of a cell or struct array: one value, or a struct's fields. */
static void copy_element(const Value &from, size_t k, Value *to)
{
    // A struct array stores all fields of element 0, then all of element 1, and so on: with two
    // fields, element 3 starts at elems[6].
    const size_t per = from.cls == mxSTRUCT_CLASS ? from.fields.size() : 1;
    for (size_t f = 0; f < per && !from.elems.empty(); ++f)
        to->elems.push_back(from.elems[k * per + f]);
}

/* ---- functions ---- */

/* Sizes from arguments: (n) is n x n, ([a b c]) or (a, b, c) as given. */
static bool sizes_of(Parser *p, const std::vector<Value> &args, size_t first,
                     std::vector<size_t> *dims)
{
    dims->clear();
    for (size_t i = first; i < args.size(); ++i) {
        if (!has_data(args[i].cls) || args[i].cls == mxCHAR_CLASS) return fail(p, "bad size");
        // Each number of each argument is one size, so ([2 3]) and (2, 3) give the same list.
        // Negative sizes and NaN count as 0.
        for (double x : args[i].re) dims->push_back(x > 0 ? (size_t)x : 0);
    }
    // No sizes at all means a single element, as in ones().
    if (args.size() == first) dims->assign(2, 1);
    if (dims->size() == 1) dims->push_back((*dims)[0]);
    return true;
}

/* sparse(A), sparse(m, n), sparse(i, j, v) and sparse(i, j, v, m, n), as
 * MATLAB reads them (repeated subscripts add up). The value is held in
 * full layout with the sparse flag. */
static bool make_sparse(Parser *p, const std::vector<Value> &args, Value *out)
{
    for (const Value &a : args)
        if (a.cls != mxDOUBLE_CLASS && a.cls != mxLOGICAL_CLASS)
            return fail(p, "sparse takes double or logical arrays");
    if (args.size() == 1) {
        *out = args[0];
    } else if (args.size() == 2) {
        std::vector<size_t> dims;
        if (!sizes_of(p, args, 0, &dims)) return false;
        *out = make_value(mxDOUBLE_CLASS, dims);
    } else if (args.size() == 3 || args.size() == 5) {
        const Value &i = args[0], &j = args[1], &v = args[2];
        const size_t n = i.re.size();
        if (j.re.size() != n || (v.re.size() != n && v.re.size() != 1))
            return fail(p, "sparse(i, j, v): vectors of one length");
        size_t rows = 0, cols = 0;
        // Subscripts are checked before they are used as an index; the largest ones give the size
        // when m and n are absent.
        for (size_t k = 0; k < n; ++k) {
            if (i.re[k] < 1 || j.re[k] < 1) return fail(p, "sparse subscripts start at 1");
            rows = (size_t)i.re[k] > rows ? (size_t)i.re[k] : rows;
            cols = (size_t)j.re[k] > cols ? (size_t)j.re[k] : cols;
        }
        if (args.size() == 5) {
            if (args[3].re.size() != 1 || args[4].re.size() != 1 || args[3].re[0] < (double)rows ||
                args[4].re[0] < (double)cols)
                return fail(p, "sparse: sizes smaller than the subscripts");
            rows = (size_t)args[3].re[0];
            cols = (size_t)args[4].re[0];
        }
        *out = make_value(v.cls, {rows, cols});
        // Subscripts count from 1 and elements lie by column. sparse([1 1], [2 2], [3 4]) is 1 x 2
        // and adds 3 and 4 into index (2 - 1) * 1 + 1 - 1 = 1.
        for (size_t k = 0; k < n; ++k)
            out->re[((size_t)j.re[k] - 1) * rows + (size_t)i.re[k] - 1] +=
                v.re[v.re.size() == 1 ? 0 : k];
        // Sums can leave the class: two true values at one place add to 2, which becomes 1 for
        // logical.
        convert(out, v.cls);
    } else {
        return fail(p, "sparse takes 1, 2, 3 or 5 arguments");
    }
    out->sparse = 1;
    return true;
}

static bool call_function(Parser *p, const std::string &fn, std::vector<Value> &args, Value *out)
{
    // Class names act as casts and are tried first. cell and struct are class names too, but have
    // no numbers to convert, so they fall through to the functions of those names below.
    const ClassInfo *cast = class_named(fn);
    if (cast != NULL && has_data(cast->cls)) {
        if (args.size() != 1 || !has_data(args[0].cls)) return fail(p, fn + " takes one array");
        *out = args[0];
        convert(out, cast->cls);
        return true;
    }
    if (fn == "zeros" || fn == "ones" || fn == "true" || fn == "false" || fn == "NaN" ||
        fn == "Inf") {
        mxClassID cls = fn == "true" || fn == "false" ? mxLOGICAL_CLASS : mxDOUBLE_CLASS;
        size_t n = args.size();
        // A text argument at the end names the class, as in zeros(2, 3, 'int8'); it is taken off
        // before the rest are read as sizes.
        if (n > 0 && args[n - 1].cls == mxCHAR_CLASS) {
            std::string name;
            for (double x : args[n - 1].re) name += (char)x;
            const ClassInfo *c = class_named(name);
            if (c == NULL || !has_data(c->cls)) return fail(p, "unknown class " + name);
            cls = c->cls;
            --n;
        }
        args.resize(n);
        std::vector<size_t> dims;
        if (!sizes_of(p, args, 0, &dims)) return false;
        *out = make_value(cls, dims);
        const double fill = fn == "ones" || fn == "true" ? 1.0
                            : fn == "NaN"                ? NAN
                            : fn == "Inf"                ? INFINITY
                                                         : 0.0;
        for (double &x : out->re) x = narrow(fill, cls);
        return true;
    }
    if (fn == "reshape" || fn == "repmat") {
        if (args.size() < 2) return fail(p, fn + " needs sizes");
        std::vector<size_t> dims;
        if (!sizes_of(p, args, 1, &dims)) return false;
        const Value x = args[0];
        if (fn == "reshape") {
            if (numel(dims) != numel(x.dims)) return fail(p, "reshape changes the element count");
            *out = make_value(x.cls, dims);
            out->re = x.re;
            out->im = x.im;
            out->complex = x.complex;
            return true;
        }
        // Both lists are brought to one length with ones: repmat([1 2], 2) has src {1, 2}, dims
        // {2, 2} and total {2, 4}.
        std::vector<size_t> src = x.dims, total;
        while (src.size() < dims.size()) src.push_back(1);
        while (dims.size() < src.size()) dims.push_back(1);
        for (size_t d = 0; d < src.size(); ++d) total.push_back(src[d] * dims[d]);
        *out = make_value(x.cls, total);
        out->fields = x.fields;
        for (size_t i = 0; i < numel(total); ++i) {
            /* Element i of the result comes from the source element at the
             * same subscripts modulo the source's sizes. */
            size_t rest = i, from = 0, stride = 1;
            // With a 2 x 3 source and total {2, 6}, i = 7 splits into row 1 and column 3; 3 % 3 is
            // column 0, so from is 1 + 0 * 2 = 1. A zero size makes numel(total) 0, so no division
            // by it is reached.
            for (size_t d = 0; d < total.size(); ++d) {
                const size_t sub = rest % total[d];
                rest /= total[d];
                from += (sub % src[d]) * stride;
                stride *= src[d];
            }
            if (has_data(x.cls))
                out->re[i] = x.re[from];
            else
                copy_element(x, from, out);
        }
        return true;
    }
    if (fn == "complex") {
        if (args.empty() || args.size() > 2 || !has_data(args[0].cls))
            return fail(p, "complex takes one or two arrays");
        // One argument gets a zero imaginary part. The first argument sets the shape, so b must
        // have the same sizes or be a single number.
        Value b = args.size() == 2 ? args[1] : scalar(0.0);
        const Value &a = args[0];
        if (b.re.size() != 1 && b.dims != a.dims)
            return fail(p, "complex parts of different sizes");
        *out = a;
        convert(out, result_class(a.cls, b.cls));
        out->im.assign(a.re.size(), 0.0);
        for (size_t i = 0; i < a.re.size(); ++i)
            out->im[i] = narrow(b.re[b.re.size() == 1 ? 0 : i], out->cls);
        // Set even when im is all zero: complex(1, 0) stays complex.
        out->complex = 1;
        return true;
    }
    if (fn == "sparse") return make_sparse(p, args, out);
    if (fn == "struct") {
        *out = make_value(mxSTRUCT_CLASS, {1, 1});
        // Arguments go in pairs; an odd one left over is noticed by the return below.
        for (size_t i = 0; i + 1 < args.size(); i += 2) {
            if (args[i].cls != mxCHAR_CLASS) return fail(p, "struct field names are text");
            std::string name;
            for (double x : args[i].re) name += (char)x;
            /* struct('a', {x}) holds x; a larger cell would make a struct
             * array, which the syntax leaves out. */
            const Value &v = args[i + 1];
            if (v.cls == mxCELL_CLASS && v.elems.size() != 1)
                return fail(p, "struct arrays from cells are not part of the syntax");
            out->fields.push_back(name);
            out->elems.push_back(v.cls == mxCELL_CLASS ? v.elems[0] : v);
        }
        return args.size() % 2 == 0 || fail(p, "struct takes names and values");
    }
    if (fn == "cell") {
        std::vector<size_t> dims;
        if (!sizes_of(p, args, 0, &dims)) return false;
        *out = make_value(mxCELL_CLASS, dims);
        out->elems.assign(numel(out->dims), make_value(mxDOUBLE_CLASS, {0, 0}));
        return true;
    }
    if (fn == "num2cell") {
        if (args.size() != 1 || !has_data(args[0].cls)) return fail(p, "num2cell takes one array");
        *out = make_value(mxCELL_CLASS, args[0].dims);
        for (size_t i = 0; i < args[0].re.size(); ++i) {
            Value e = scalar(args[0].re[i], args[0].cls);
            if (args[0].complex) e.im.assign(1, args[0].im[i]), e.complex = 1;
            out->elems.push_back(e);
        }
        return true;
    }
    return fail(p, "unknown function " + fn);
}

/* ---- primaries ---- */

static bool parse_number(Parser *p, Value *v)
{
    char *end = NULL;
    // strtod finds the end of the number itself. Signs are left to parse_unary, so the text here
    // starts with a digit, or with a point and a digit.
    const double x = strtod(p->s + p->pos, &end);
    if (end == p->s + p->pos) return fail(p, "a number expected");
    p->pos = (size_t)(end - p->s);
    *v = scalar(x);
    // An i or j makes the number imaginary only when no letter or digit follows: 2i is imaginary,
    // while 2in stops after the 2.
    if ((peek(p) == 'i' || peek(p) == 'j') && !isalnum((unsigned char)peek(p, 1))) {
        ++p->pos;
        v->re[0] = 0.0;
        v->im.assign(1, x);
        v->complex = 1;
    }
    return true;
}

static bool parse_string(Parser *p, Value *v)
{
    std::string text;
    ++p->pos;
    for (;;) {
        const char c = peek(p);
        if (c == '\0') return fail(p, "unterminated string");
        ++p->pos;
        // A doubled quote stands for one character, so 'it''s' gives it's; a single quote ends the
        // text.
        if (c == '\'') {
            if (peek(p) != '\'') break;
            ++p->pos;
        }
        text += c;
    }
    *v = make_value(mxCHAR_CLASS, {text.empty() ? 0u : 1u, text.size()});
    // Goes through unsigned char so that bytes above 127 give codes 128 to 255 and not negative
    // numbers.
    for (size_t i = 0; i < text.size(); ++i) v->re[i] = (unsigned char)text[i];
    return true;
}

// Reads a name and decides by the very next character: with ( it is a call, otherwise a constant
// or a let name. No blank is skipped before the (, so [a (1)] has two elements.
static bool parse_name(Parser *p, Value *v)
{
    std::string name;
    while (isalnum((unsigned char)peek(p)) || peek(p) == '_') name += p->s[p->pos++];
    if (peek(p) == '(') {
        ++p->pos;
        std::vector<Value> args;
        skip_blanks(p);
        if (peek(p) == ')') {
            ++p->pos;
        } else {
            for (;;) {
                Value a;
                // in_matrix is false between the parentheses even when the call stands in [ ], so
                // f(1 -2) has the one argument -1.
                if (!parse_range(p, &a, false)) return false;
                args.push_back(a);
                skip_blanks(p);
                if (peek(p) == ',') {
                    ++p->pos;
                    continue;
                }
                if (peek(p) == ')') {
                    ++p->pos;
                    break;
                }
                return fail(p, ", or ) expected");
            }
        }
        return call_function(p, name, args, v);
    }
    // The assignment runs first and the comma then yields the return value. The constants are
    // tested before the table, so a let of the same name is not reached.
    if (name == "NaN" || name == "nan") return *v = scalar(NAN), true;
    if (name == "Inf" || name == "inf") return *v = scalar(INFINITY), true;
    if (name == "true" || name == "false")
        return *v = scalar(name == "true", mxLOGICAL_CLASS), true;
    for (const std::pair<std::string, Value> &n : p->table->names)
        if (n.first == name) return *v = n.second, true;
    return fail(p, "unknown name " + name);
}

// Picks the kind of operand from its first character. A quote here opens a string; a quote right
// after an operand is taken by parse_postfix instead.
static bool parse_primary(Parser *p, Value *v)
{
    skip_blanks(p);
    const char c = peek(p);
    if (isdigit((unsigned char)c) || (c == '.' && isdigit((unsigned char)peek(p, 1))))
        return parse_number(p, v);
    if (c == '\'') return parse_string(p, v);
    if (isalpha((unsigned char)c)) return parse_name(p, v);
    if (c == '(') {
        ++p->pos;
        if (!parse_range(p, v, false)) return false;
        skip_blanks(p);
        if (peek(p) != ')') return fail(p, ") expected");
        ++p->pos;
        return true;
    }
    if (c == '[') {
        ++p->pos;
        std::vector<std::vector<Value>> rows;
        return parse_rows(p, ']', &rows) && concatenate(p, rows, v);
    }
    if (c == '{') {
        ++p->pos;
        return parse_cell(p, v);
    }
    return fail(p, "a value expected");
}

/* A primary and its transposes: .' always, ' right after the operand. */
static bool parse_postfix(Parser *p, Value *v)
{
    if (!parse_primary(p, v)) return false;
    // No blanks are skipped in this loop: in [a 'x'] the blank keeps the quote from being read as
    // a transpose.
    for (;;) {
        size_t skip = 0;
        if (peek(p) == '.' && peek(p, 1) == '\'')
            skip = 2;
        else if (peek(p) == '\'')
            skip = 1;
        if (skip == 0) return true;
        p->pos += skip;
        if (v->dims.size() != 2) return fail(p, "transpose of an N-D array");
        Value t = *v;
        t.dims = {v->dims[1], v->dims[0]};
        if (!has_data(v->cls)) {
            t.elems.clear();
            // Walking along the old rows appends the elements in the column order of the new
            // shape.
            for (size_t r = 0; r < v->dims[0]; ++r)
                for (size_t c = 0; c < v->dims[1]; ++c) copy_element(*v, c * v->dims[0] + r, &t);
        }
        for (size_t r = 0; r < v->dims[0] && has_data(v->cls); ++r)
            for (size_t c = 0; c < v->dims[1]; ++c) {
                // In a 2 x 3 value, row 0, column 1 lies at 1 * 2 + 0 = 2 and moves to 0 * 3 + 1 =
                // 1.
                t.re[r * v->dims[1] + c] = v->re[c * v->dims[0] + r];
                if (v->complex) t.im[r * v->dims[1] + c] = v->im[c * v->dims[0] + r];
            }
        *v = t;
    }
}

static bool parse_unary(Parser *p, Value *v, bool in_matrix);

/* a ^ b binds tighter than unary minus: -2^2 is -4, 2^-1 is 0.5. */
static bool parse_power(Parser *p, Value *v)
{
    if (!parse_postfix(p, v)) return false;
    for (;;) {
        // The position goes back when no operator follows, so the blanks are still there for the
        // callers. Without that, [1 -2] would lose the blank that element_ends asks about, and
        // parse_sum would subtract.
        const size_t save = p->pos;
        skip_blanks(p);
        size_t skip = peek(p) == '^' ? 1 : peek(p) == '.' && peek(p, 1) == '^' ? 2 : 0;
        if (skip == 0) {
            p->pos = save;
            return true;
        }
        p->pos += skip;
        skip_blanks(p);
        // The exponent is a postfix operand with at most one minus, so the loop groups from the
        // left: 2^3^2 is 8^2 = 64.
        Value e;
        bool negate = false;
        if (peek(p) == '-') {
            negate = true;
            ++p->pos;
        }
        if (!parse_postfix(p, &e)) return false;
        Value exponent = e, r;
        if (negate && !binary(p, '-', scalar(0.0), e, &exponent)) return false;
        if (!binary(p, '^', *v, exponent, &r)) return false;
        *v = r;
    }
}

static bool parse_unary(Parser *p, Value *v, bool in_matrix)
{
    skip_blanks(p);
    if (peek(p) == '-' || peek(p) == '+') {
        const char op = p->s[p->pos++];
        if (!parse_unary(p, v, in_matrix)) return false;
        if (op == '-') {
            if (!has_data(v->cls)) return fail(p, "minus of a cell or struct");
            // Negated as double: -true is -1, which logical could not hold.
            if (v->cls == mxLOGICAL_CLASS || v->cls == mxCHAR_CLASS) convert(v, mxDOUBLE_CLASS);
            for (double &x : v->re) x = -x;
            for (double &x : v->im) x = -x;
        }
        return true;
    }
    return parse_power(p, v);
}

/* Inside [ ] a blank before a sign that is not followed by one starts a
 * new element: [1 -2] is two numbers, [1 - 2] and [1-2] are one. */
static bool element_ends(Parser *p, bool in_matrix, bool blank_before)
{
    // Called with the position on the sign, so one ahead is the character after it.
    return in_matrix && blank_before && peek(p, 1) != ' ' && peek(p, 1) != '\t';
}

static bool parse_term(Parser *p, Value *v, bool in_matrix)
{
    if (!parse_unary(p, v, in_matrix)) return false;
    for (;;) {
        const size_t save = p->pos;
        skip_blanks(p);
        // The plain and the dotted sign yield the same op, so both work by element: [1 2]*[3 4] is
        // [3 8].
        char op = 0;
        size_t skip = 0;
        if (peek(p) == '*' || peek(p) == '/')
            op = peek(p), skip = 1;
        else if (peek(p) == '.' && (peek(p, 1) == '*' || peek(p, 1) == '/'))
            op = peek(p, 1), skip = 2;
        if (op == 0) {
            p->pos = save;
            return true;
        }
        p->pos += skip;
        Value b, r;
        // The right side is a unary expression, so 2*-3 needs no parentheses.
        if (!parse_unary(p, &b, in_matrix) || !binary(p, op, *v, b, &r)) return false;
        *v = r;
    }
}

static bool parse_sum(Parser *p, Value *v, bool in_matrix)
{
    if (!parse_term(p, v, in_matrix)) return false;
    for (;;) {
        const size_t save = p->pos;
        const bool blank = skip_blanks(p);
        const char op = peek(p);
        if ((op != '+' && op != '-') || element_ends(p, in_matrix, blank)) {
            // Either the sum is over or the sign belongs to the next element; going back lets
            // parse_rows start a new element there.
            p->pos = save;
            return true;
        }
        ++p->pos;
        Value b, r;
        if (!parse_term(p, &b, in_matrix) || !binary(p, op, *v, b, &r)) return false;
        *v = r;
    }
}

/* a:b and a:s:b, as a row of doubles. */
static bool parse_range(Parser *p, Value *v, bool in_matrix)
{
    Value parts[3];
    int n = 0;
    if (!parse_sum(p, &parts[n++], in_matrix)) return false;
    for (;;) {
        const size_t save = p->pos;
        skip_blanks(p);
        // After three parts a further colon is left in place for the caller to reject.
        if (peek(p) != ':' || n == 3) {
            p->pos = save;
            break;
        }
        ++p->pos;
        if (!parse_sum(p, &parts[n++], in_matrix)) return false;
    }
    if (n == 1) {
        *v = parts[0];
        return true;
    }
    for (int i = 0; i < n; ++i)
        if (parts[i].re.size() != 1) return fail(p, "range bounds must be scalars");
    const double a = parts[0].re[0], step = n == 3 ? parts[1].re[0] : 1.0, b = parts[n - 1].re[0];
    // The small addend absorbs rounding: for 0:0.1:0.3 the quotient comes out just under 3, and
    // floor alone would lose the last element; here the count is 3 + 1 = 4. A zero step, or one
    // pointing away from b as in 5:1, gives a 1 x 0 row.
    const double count = step == 0 || (b - a) / step < 0 ? 0 : floor((b - a) / step + 1e-10) + 1;
    *v = make_value(mxDOUBLE_CLASS, {1, (size_t)count});
    // Computed from a each time, so rounding errors do not add up along the row.
    for (size_t i = 0; i < v->re.size(); ++i) v->re[i] = a + step * (double)i;
    return true;
}

// Parses a whole expression and returns 1, or 0 on failure. Text left after a complete value is a
// failure too, so "1 2" is rejected. error is written on failure only, and v may already hold a
// value by then.
int parse_value(const CaseTable *t, const char *text, Value *v, std::string *error)
{
    Parser p = {text, 0, t, ""};
    if (parse_range(&p, v, false)) {
        skip_blanks(&p);
        if (peek(&p) == '\0') return 1;
        fail(&p, "unexpected text");
    }
    *error = p.error;
    return 0;
}

/* ====================================================================== */
/* Arrays                                                                  */
/* ====================================================================== */

mxArray *value_array_full(const Value *v)
{
    std::vector<mwSize> dims(v->dims.begin(), v->dims.end());
    mxArray *a = host_array(v->cls, (mwSize)dims.size(), dims.data(), v->complex, v->sparse);
    // Without a data pointer there is nothing to store into, and the result goes back as it is.
    if (a == NULL || mxGetData(a) == NULL) return a;
    for (size_t i = 0; i < v->re.size(); ++i) host_store(mxGetData(a), v->cls, i, v->re[i]);
    for (size_t i = 0; i < v->im.size() && v->complex; ++i)
        host_store(standin_imag(a), v->cls, i, v->im[i]);
    return a;
}

/* A real double sparse matrix as MATLAB hands one to a module: column
 * starts, row numbers and the nonzero values only. */
static mxArray *sparse_array(const Value *v)
{
    const size_t m = v->dims[0], n = v->dims[1];
    size_t nnz = 0;
    // Counted first because the array is created with room for nnz entries; this test must stay
    // the same as the one in the fill loop. NaN counts as nonzero.
    for (double x : v->re) nnz += x != 0.0;
    mxArray *a = standin_new_sparse((mwSize)m, (mwSize)n, (mwSize)nnz);
    if (a == NULL) return NULL;
    mwIndex *jc = mxGetJc_730(a), *ir = mxGetIr_730(a);
    double *pr = mxGetPr(a);
    size_t k = 0;
    // jc[j] is the number of nonzeros before column j. For [0 5; 7 0] the columns hold 7 and 5, so
    // jc is 0, 1, 2, ir is 1, 0 and pr is 7, 5. Row numbers rise within a column because i does.
    for (size_t j = 0; j < n; ++j) {
        jc[j] = (mwIndex)k;
        for (size_t i = 0; i < m; ++i)
            if (v->re[j * m + i] != 0.0) {
                ir[k] = (mwIndex)i;
                pr[k++] = v->re[j * m + i];
            }
    }
    jc[n] = (mwIndex)k;
    return a;
}

/* A cell's elements or a struct's field values, each an array of its own
 * that the container owns (host_destroy frees them with it). */
static mxArray *container_array(const Value *v)
{
    // For a struct, the sizes past the first are folded into n: 2 x 3 x 4 becomes 2 x 12, with the
    // elements in the same order. The guard avoids a division by zero rows.
    const size_t m = v->dims[0], n = numel(v->dims) / (m > 0 ? m : 1);
    mxArray *a = NULL;
    if (v->cls == mxCELL_CLASS) {
        std::vector<mwSize> dims(v->dims.begin(), v->dims.end());
        a = host_array(mxCELL_CLASS, (mwSize)dims.size(), dims.data(), 0, 0);
    } else {
        std::vector<const char *> names;
        // The pointers borrow from v->fields, which must stay unchanged while names is in use.
        for (const std::string &f : v->fields) names.push_back(f.c_str());
        a = standin_new_struct((mwSize)m, (mwSize)(m > 0 ? n : 0), (int)names.size(), names.data());
    }
    if (a == NULL) return NULL;
    const size_t per = v->cls == mxSTRUCT_CLASS ? v->fields.size() : 1;
    for (size_t k = 0; per > 0 && k < v->elems.size(); ++k) {
        // Elements can be cells or structs themselves, so this goes back through value_array. A
        // failure at any depth drops the whole container and gives NULL.
        mxArray *e = value_array(&v->elems[k]);
        if (e == NULL) {
            host_destroy(a);
            return NULL;
        }
        // For a struct, k runs through the fields of one element before the next: with two fields,
        // k = 3 is field 1 of element 1.
        if (v->cls == mxCELL_CLASS)
            standin_set_cell(a, (mwIndex)k, e);
        else
            mxSetField_730(a, (mwIndex)(k / per), v->fields[k % per].c_str(), e);
    }
    return a;
}

// Picks the layout. Compressed columns are built for real double matrices only; a sparse logical
// or complex value takes the full layout, with its flag passed to host_array.
mxArray *value_array(const Value *v)
{
    if (!has_data(v->cls)) return container_array(v);
    if (v->sparse && v->cls == mxDOUBLE_CLASS && !v->complex && v->dims.size() == 2)
        return sparse_array(v);
    return value_array_full(v);
}

void table_free_args(std::vector<mxArray *> *args)
{
    for (mxArray *a : *args) host_destroy(a);
    args->clear();
}

// Parses a case's arguments in order. The arrays then belong to the caller until table_free_args;
// on failure those already built are freed here, args is left empty and the error names the case
// and the argument.
int table_args(const CaseTable *t, const TableCase *c, std::vector<mxArray *> *args,
               std::string *error)
{
    // Empties the list without freeing, so the arrays of an earlier case must be released before
    // this call.
    args->clear();
    for (const std::string &text : c->args) {
        Value v;
        if (!parse_value(t, text.c_str(), &v, error)) {
            *error = c->key + ": " + text + ": " + *error;
            table_free_args(args);
            return 0;
        }
        args->push_back(value_array(&v));
    }
    return 1;
}

/* ====================================================================== */
/* The file                                                                */
/* ====================================================================== */

static std::string trim(const std::string &s)
{
    size_t a = 0, b = s.size();
    while (a < b && isspace((unsigned char)s[a])) ++a;
    while (b > a && isspace((unsigned char)s[b - 1])) --b;
    return s.substr(a, b - a);
}

/* Splits "f(a, g(b, c), [1, 2])" into f and its top-level arguments. */
static int split_call(const std::string &call, std::string *fn, std::vector<std::string> *args)
{
    const size_t open = call.find('(');
    if (open == std::string::npos || call.back() != ')') return 0;
    *fn = trim(call.substr(0, open));
    args->clear();
    int depth = 0;
    bool quoted = false;
    size_t start = open + 1;
    // The bound leaves out the closing parenthesis and keeps call[i + 1] in range.
    for (size_t i = open + 1; i + 1 < call.size(); ++i) {
        const char c = call[i];
        // Strings have to be tracked so that their commas and brackets do not count: f(a', 'x,y')
        // splits into a' and 'x,y'. Inside a string two quotes in a row are one character and are
        // stepped over together.
        if (c == '\'') {
            /* A quote right after an operand is a transpose. */
            const char before = call[i - 1];
            if (quoted && call[i + 1] == '\'')
                ++i;
            else if (quoted || !(isalnum((unsigned char)before) || strchr(")]}.'", before)))
                quoted = !quoted;
            continue;
        }
        if (quoted) continue;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == ']' || c == '}') --depth;
        if (c == ',' && depth == 0) {
            args->push_back(trim(call.substr(start, i - start)));
            start = i + 1;
        }
    }
    // The last argument has no comma after it. f() leaves args empty and is accepted, while f(a,)
    // pushes an empty text that the check below rejects.
    const std::string last = trim(call.substr(start, call.size() - 1 - start));
    if (!last.empty() || !args->empty()) args->push_back(last);
    for (const std::string &a : *args)
        if (a.empty()) return 0;
    return !fn->empty();
}

// n separators give n + 1 trimmed parts, empty ones included, so the result has at least one
// element and parse_expect can read words[0] unchecked.
static std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(trim(s.substr(start, at == std::string::npos ? at : at - start)));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

/* A message template's %d and %s, in turn, replaced by the words that
 * follow its key in the case line: one word for each, as written. */
static int fill_message(const std::string &tpl, const std::vector<std::string> &args,
                        std::string *out, std::string *why)
{
    out->clear();
    size_t next = 0;
    for (size_t i = 0; i < tpl.size(); ++i) {
        // A % before any other character is copied as it stands. The words put in are not scanned
        // again, so a %d inside one of them stays text.
        if (tpl[i] != '%' || i + 1 == tpl.size() || (tpl[i + 1] != 'd' && tpl[i + 1] != 's')) {
            *out += tpl[i];
            continue;
        }
        if (next == args.size()) return *why = "too few words for the message", 0;
        *out += args[next++];
        ++i;
    }
    // Too few and too many words are both errors, so a case line that does not fit its message is
    // found when the table is read.
    if (next != args.size()) return *why = "more words than the message takes", 0;
    return 1;
}

// Reads one of three forms: error KEY with its words, = with a value, or ok with an optional class
// and sizes. The value stays text until table_check parses it.
static int parse_expect(TableCase *c, const std::string &text, std::string *why)
{
    if (text.compare(0, 6, "error ") == 0) {
        c->expect = EXPECT_ERROR;
        std::vector<std::string> words;
        // Runs of blanks give empty parts, which must go or they would be taken as words for the
        // message.
        for (const std::string &w : split(trim(text.substr(6)), ' '))
            if (!w.empty()) words.push_back(w);
        c->message_key = words.empty() ? "" : words[0];
        if (words.size() > 1) c->message_args.assign(words.begin() + 1, words.end());
        const char *m = test_message(c->message_key.c_str());
        if (m == NULL) return *why = "unknown message " + c->message_key, 0;
        return fill_message(m, c->message_args, &c->message, why);
    }
    if (text.compare(0, 1, "=") == 0) {
        c->expect = EXPECT_VALUE;
        c->value = trim(text.substr(1));
        return 1;
    }
    std::vector<std::string> words = split(text, ' ');
    if (words[0] != "ok") return *why = "expected error KEY, ok or = value", 0;
    c->expect = EXPECT_OK;
    // ok double 2x3 sets the class to double and dims to {2, 3}. A bare ok leaves has_shape 0, and
    // table_check then compares neither class nor sizes.
    c->has_shape = words.size() > 1;
    if (!c->has_shape) return 1;
    const ClassInfo *cls = class_named(words[1]);
    if (cls == NULL || words.size() != 3) return *why = "ok CLASS D1xD2...", 0;
    c->cls = cls->cls;
    for (const std::string &d : split(words[2], 'x')) c->dims.push_back(strtoul(d.c_str(), 0, 10));
    return 1;
}

// Replaces the contents of t and returns 1, or 0 with the path and line number in error. Reading
// stops at the first bad line; the names and cases before it stay in t.
int table_read(const char *path, CaseTable *t, std::string *error)
{
    t->names.clear();
    t->cases.clear();
    FILE *f = fopen(path, "r");
    if (f == NULL) return *error = std::string("cannot open ") + path, 0;
    // Each table line has to fit in this buffer, since fgets would hand over a longer one in
    // pieces.
    char buf[4096];
    int line = 0;
    std::string why;
    // A non-empty why ends the loop before another line is counted, so line still names the bad
    // one afterwards. The continue statements below rely on this, and so does the single fclose.
    while (why.empty() && fgets(buf, sizeof buf, f) != NULL) {
        ++line;
        const std::string text = trim(buf);
        if (text.empty() || text[0] == '#') continue;
        if (text.compare(0, 4, "let ") == 0) {
            // The first = separates name and value. It lies at index 4 or later, because the text
            // starts with "let ", so eq - 4 cannot wrap. The value can use the names of earlier
            // let lines, which are already in t.
            const size_t eq = text.find('=');
            Value v;
            if (eq == std::string::npos) {
                why = "let NAME = VALUE";
            } else if (parse_value(t, trim(text.substr(eq + 1)).c_str(), &v, &why)) {
                t->names.push_back({trim(text.substr(4, eq - 4)), v});
            }
            continue;
        }
        // The line is cut at each | before anything else is read, so an expression cannot contain
        // that character.
        const std::vector<std::string> fields = split(text, '|');
        TableCase c;
        c.line = line;
        c.expect = EXPECT_OK;
        c.has_shape = 0;
        c.cls = mxUNKNOWN_CLASS;
        if (fields.size() < 3 || fields.size() > 4) {
            why = "NAME | CALL | EXPECTED [| not RUNNERS]";
            continue;
        }
        c.name = fields[0];
        c.call = fields[1];
        if (!split_call(c.call, &c.module, &c.args)) {
            why = "a call f(...) expected";
            continue;
        }
        c.key = c.module + "/" + c.name;
        // Blanks are replaced before the duplicate test, so the names "a b" and "a_b" clash within
        // one module.
        for (char &ch : c.key)
            if (ch == ' ') ch = '_';
        for (const TableCase &o : t->cases)
            if (o.key == c.key) why = "a second case " + c.key;
        if (!why.empty() || !parse_expect(&c, fields[2], &why)) continue;
        if (fields.size() == 4) {
            if (fields[3].compare(0, 4, "not ") != 0) {
                why = "the fourth field is not RUNNER, RUNNER...";
                continue;
            }
            for (const std::string &r : split(fields[3].substr(4), ',')) c.not_on.push_back(r);
        }
        t->cases.push_back(c);
    }
    fclose(f);
    if (!why.empty()) *error = std::string(path) + ":" + std::to_string(line) + ": " + why;
    return why.empty();
}

// A case runs on each runner except those its fourth field lists; the names must match exactly.
int table_runs(const TableCase *c, const char *runner)
{
    for (const std::string &r : c->not_on)
        if (r == runner) return 0;
    return 1;
}

// Returns 1 when why stays empty. An expected error must match the filled-in message exactly; in
// the other cases any raised error is a failure, whatever shape or value was expected.
int table_check(const CaseTable *t, const TableCase *c, const Outcome *o, std::string *why)
{
    why->clear();
    if (c->expect == EXPECT_ERROR) {
        if (o->ok)
            *why = "returned, expected \"" + c->message + "\"";
        else if (o->message != c->message)
            *why = "raised \"" + o->message + "\", expected \"" + c->message + "\"";
    } else if (!o->ok) {
        *why = "raised \"" + o->message + "\"";
    } else if (c->expect == EXPECT_OK && c->has_shape) {
        if (o->cls != c->cls || o->dims != c->dims) {
            std::string got = class_name(o->cls), want = class_name(c->cls);
            for (size_t d : o->dims) got += " " + std::to_string(d);
            for (size_t d : c->dims) want += " " + std::to_string(d);
            *why = "returned " + got + ", expected " + want;
        }
    } else if (c->expect == EXPECT_VALUE) {
        Value v;
        std::string err;
        if (!parse_value(t, c->value.c_str(), &v, &err)) {
            *why = "bad expected value: " + err;
        } else {
            // want is built for this comparison and destroyed right after it; o->out is not freed
            // here.
            mxArray *want = value_array(&v);
            char diff[128];
            if (!host_same(o->out, want, diff, sizeof diff)) *why = std::string("result: ") + diff;
            host_destroy(want);
        }
    }
    // Leftover arrays are reported only when nothing else went wrong, so they do not overwrite the
    // main failure. The test also applies to a case that raised its expected error.
    if (why->empty() && o->arrays_left != 0)
        *why = std::to_string(o->arrays_left) + " stand-in arrays left behind";
    return why->empty();
}
