/*
 * vorn_fuzz_seeds TABLE OUT: the fuzz targets' seed inputs made from the
 * table of cases. Every call of a module whose arguments the fuzz encoding
 * (decode.h) can hold exactly becomes one input of fuzz_<module>, written
 * to OUT/<module>/<case>; each is decoded again and must give the table's
 * arrays bit for bit. Calls it cannot hold (an int64 array, a value no byte
 * stands for, a size above MAX_DIM) are counted and left out. Prints
 * "fuzz seeds: N written, M left out"; exits nonzero when an input does not
 * decode to its call, or when no input was written. The encoding holds a
 * cell or struct by its class and size, without its elements or fields,
 * and a sparse array as its flag over data in full layout: all the TFCE
 * modules (the fuzz targets) read of any of them before refusing it.
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "decode.h"
#include "host.h"

namespace
{

/* The kind byte of a class with a shape (decode.cpp's KIND_CLASSES). */
int kind_of(mxClassID cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS: return 0;
    case mxSINGLE_CLASS: return 3;
    case mxLOGICAL_CLASS: return 6;
    case mxCHAR_CLASS: return 7;
    case mxCELL_CLASS: return 8;
    case mxSTRUCT_CLASS: return 9;
    case mxINT8_CLASS: return 10;
    case mxUINT8_CLASS: return 11;
    case mxINT16_CLASS: return 12;
    case mxUINT16_CLASS: return 13;
    case mxINT32_CLASS: return 14;
    case mxUINT32_CLASS: return 15;
    default: return -1;
    }
}

/* The byte whose value, stored as one element of a, gives element i's bits. */
int value_byte(mxArray *probe, const void *want, size_t element)
{
    for (int b = 0; b < 256; ++b) {
        host_set(probe, 0, decode_value((uint8_t)b));
        if (memcmp(mxGetData(probe), want, element) == 0) return b;
    }
    return -1;
}

/* Appends the encoding of v; 0 when the encoding cannot hold it. */
int encode(const Value *v, std::vector<uint8_t> *out)
{
    const int kind = kind_of(v->cls);
    if (kind < 0 || (v->complex && v->sparse) || v->dims.size() > 4) return 0;
    for (double x : v->im)
        if (x != 0.0) return 0; /* only real parts are decoded */
    size_t count = 1;
    for (size_t d : v->dims) {
        if (d > MAX_DIM) return 0;
        if (d > 0) count *= d;
    }
    if (count > MAX_ELEMENTS) return 0;
    out->push_back((uint8_t)kind);
    out->push_back(v->complex ? 1 : v->sparse ? 2 : 0);
    out->push_back((uint8_t)(v->dims.size() - 1));
    for (size_t d : v->dims) out->push_back((uint8_t)d);
    if (v->re.empty()) return 1;
    mxArray *a = value_array_full(v);
    const mwSize one[2] = {1, 1};
    mxArray *probe = standin_new(v->cls, 2, one, 0, 0);
    const size_t element = host_bytes(a) / v->re.size();
    int ok = 1;
    for (size_t i = 0; i < v->re.size() && ok; ++i) {
        const int b = value_byte(probe, (const char *)mxGetData(a) + i * element, element);
        ok = b >= 0;
        out->push_back((uint8_t)b);
    }
    host_destroy(probe);
    host_destroy(a);
    return ok;
}

/* The decoded input gives the same arrays, flags included. A sparse array
 * is compared as the encoding holds it, its flag over data in full layout:
 * the TFCE modules, the fuzz targets, read no more of one than that before
 * refusing it. */
int decodes_to(const std::vector<uint8_t> &input, const std::vector<Value> &values)
{
    Reader r = {input.data(), input.size()};
    take(&r);
    if ((int)(take(&r) % 8) != (int)values.size()) return 0;
    int same = 1;
    for (const Value &v : values) {
        mxArray *want = value_array_full(&v);
        mxArray *got = decode_array(&r);
        same &= host_same(got, want, NULL, 0) && mxIsComplex(got) == mxIsComplex(want) &&
                mxIsSparse(got) == mxIsSparse(want);
        host_destroy(got);
        host_destroy(want);
    }
    return same && r.n == 0;
}

std::string file_name(const std::string &name)
{
    std::string f;
    for (char c : name) f += (isalnum((unsigned char)c) || c == '-') ? c : '_';
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: vorn_fuzz_seeds TABLE OUT\n");
        return 2;
    }
    CaseTable table;
    std::string error;
    if (!table_read(argv[1], &table, &error)) {
        fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    mkdir(argv[2], 0777);
    long written = 0, left_out = 0, wrong = 0;
    for (const TableCase &c : table.cases) {
        if (!table_runs(&c, "fuzz")) continue;
        std::vector<uint8_t> input = {0, (uint8_t)c.args.size()};
        std::vector<Value> values(c.args.size());
        int fits = c.args.size() < 8;
        for (size_t i = 0; i < c.args.size() && fits; ++i)
            fits = parse_value(&table, c.args[i].c_str(), &values[i], &error) &&
                   encode(&values[i], &input);
        if (!fits) {
            ++left_out;
            continue;
        }
        if (!decodes_to(input, values)) {
            fprintf(stderr, "FAIL %s: the input does not decode to the call\n", c.key.c_str());
            ++wrong;
        }
        const std::string dir = std::string(argv[2]) + "/" + c.module;
        mkdir(dir.c_str(), 0777);
        const std::string path = dir + "/" + file_name(c.name);
        FILE *f = fopen(path.c_str(), "wb");
        if (f == NULL || fwrite(input.data(), 1, input.size(), f) != input.size()) {
            fprintf(stderr, "FAIL cannot write %s\n", path.c_str());
            ++wrong;
        }
        if (f != NULL) fclose(f);
        ++written;
    }
    printf("fuzz seeds: %ld written, %ld left out\n", written, left_out);
    return wrong > 0 || written == 0;
}
