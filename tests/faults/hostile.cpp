/*
 * Every call of the table of cases (tests/cases/calls.txt) with the fault
 * allocator watching, and the hostile arguments no host can pass as a
 * call: sizes beyond int32, faked cheaply (an array header with huge
 * dimensions and no data). Each gives what it must, and leaves no module
 * block, stand-in array or thread behind.
 */
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "fault_alloc.h"
#include "faults.h"
#include "messages.h"
#include "support.h"

namespace
{

/* The stand-in's array header, as mx.cpp lays it out. Used only to fake
 * huge dimensions over an array with no data; the layout is verified
 * against the stand-in's own accessors before any case relies on it. */
struct StandinHeader {
    mxClassID cls;
    int complex;
    int sparse;
    mwSize ndim;
    mwSize dims[32];
    size_t numel;
    size_t element_size;
    void *real;
    void *imag;
};

bool g_fakes_ok = false;

void verify_header_layout(void)
{
    const mwSize dims[3] = {2, 3, 4};
    mxArray *a = host_array(mxSINGLE_CLASS, 3, dims, 1, 0);
    const StandinHeader *h = (const StandinHeader *)a;
    g_fakes_ok = h->cls == mxGetClassID(a) && h->ndim == mxGetNumberOfDimensions_730(a) &&
                 h->dims[0] == 2 && h->dims[1] == 3 && h->dims[2] == 4 &&
                 h->numel == mxGetNumberOfElements(a) && h->real == mxGetData(a) &&
                 h->imag == standin_imag(a) && h->complex == 1 && h->sparse == 0;
    host_destroy(a);
    if (!g_fakes_ok) printf("hostile: stand-in header layout changed; huge-size cases skipped\n");
}

/* An array of class cls that claims dims but holds no data. */
mxArray *fake(mxClassID cls, std::vector<mwSize> dims)
{
    const mwSize zero[2] = {0, 0};
    mxArray *a = host_array(cls, 2, zero, 0, 0);
    StandinHeader *h = (StandinHeader *)a;
    h->ndim = dims.size();
    h->numel = 1;
    for (size_t d = 0; d < dims.size(); ++d) {
        h->dims[d] = dims[d];
        h->numel *= dims[d];
    }
    return a;
}

/* ---- arguments of the faked cases ---- */

mxArray *num1() { return num(1); }
mxArray *mesh_t() { return matrix_of(mxSINGLE_CLASS, 1, 10, test_map(43, 10)); }
mxArray *faces() { return matrix_of(mxDOUBLE_CLASS, 8, 3, test_faces(44, 10, 8)); }
mxArray *geom() { return matrix_of(mxDOUBLE_CLASS, 1, 3, {4, 3, 5}); }
mxArray *fit_Y() { return matrix_of(mxSINGLE_CLASS, 10, 3, test_map(46, 30)); }
mxArray *fit_B() { return matrix_of(mxSINGLE_CLASS, 10, 2, test_map(47, 20)); }
mxArray *fit_X() { return matrix_of(mxDOUBLE_CLASS, 3, 2, {1, 2, 3, 0, -1, 0.5}); }

typedef std::vector<mxArray *> (*Make)(void);

struct FakedCase {
    ModuleId id;
    const char *name;
    Make make;
    const char *want;
};

#define ARGS(...) []() -> std::vector<mxArray *> { return {__VA_ARGS__}; }

const FakedCase FAKED[] = {
    {VORNMAP, "t with 2^31 elements", ARGS(fake(mxSINGLE_CLASS, {2147483648u, 1}), num1(), num(2)),
     TEST_MSG_MAP_TOO_LARGE},
    {VORNMAP, "t 2^31 x 0 x 2", ARGS(fake(mxSINGLE_CLASS, {2147483648u, 0, 2}), num1(), num(2)),
     TEST_MSG_MAP_TOO_LARGE},
    {VORNMAP, "t of 2^40 elements in mesh mode",
     ARGS(fake(mxDOUBLE_CLASS, {1048576, 1048576}), num1(), num(2), num1(), faces()),
     TEST_MSG_MAP_TOO_LARGE},
    {VORNMAP, "faces with 4e8 rows",
     ARGS(mesh_t(), num1(), num(2), num1(), fake(mxDOUBLE_CLASS, {400000000, 3})),
     TEST_MSG_FACES_TOO_MANY},
    {VORNSTACK, "T with 2^31 rows",
     ARGS(fake(mxSINGLE_CLASS, {2147483648u, 1}), num1(), num(2), num1(), geom()),
     TEST_MSG_STACK_TOO_LARGE},
    {VORNSTACK, "T with 2^31 columns",
     ARGS(fake(mxDOUBLE_CLASS, {0, 2147483648u}), num1(), num(2), num1(), geom()),
     TEST_MSG_STACK_TOO_LARGE},
    {VORNSTACK, "faces with 4e8 rows",
     ARGS(matrix_of(mxSINGLE_CLASS, 10, 2, {}), num1(), num(2), num1(),
          fake(mxINT32_CLASS, {400000000, 3})),
     TEST_MSG_FACES_TOO_MANY},
    {VORNFIT, "Y with 2^31 rows", ARGS(fake(mxSINGLE_CLASS, {2147483648u, 3}), fit_B(), fit_X()),
     TEST_MSG_FIT_TOO_LARGE},
    {VORNFIT, "Y with 2147479553 rows",
     ARGS(fake(mxSINGLE_CLASS, {2147479553u, 3}), fit_B(), fit_X()), TEST_MSG_FIT_TOO_LARGE},
    {VORNFIT, "Y with 2^31 columns",
     ARGS(fake(mxSINGLE_CLASS, {10, 2147483648u}), fit_B(), fit_X()), TEST_MSG_FIT_TOO_LARGE},
    {VORNFIT, "Beta with 2^31 columns",
     ARGS(fit_Y(), fake(mxSINGLE_CLASS, {10, 2147483648u}), fit_X()), TEST_MSG_FIT_TOO_LARGE},
    {VORNFIT, "Beta with 2^32 + 10 rows",
     ARGS(fit_Y(), fake(mxSINGLE_CLASS, {4294967306u, 2}), fit_X()), TEST_MSG_FIT_BETA_ROWS},
    {VORNFIT, "X with 2^32 + 3 rows",
     ARGS(fit_Y(), fit_B(), fake(mxDOUBLE_CLASS, {4294967299u, 2})), TEST_MSG_FIT_X_ROWS},
    {VORNFIT, "X with 2^32 + 2 columns",
     ARGS(fit_Y(), fit_B(), fake(mxDOUBLE_CLASS, {3, 4294967298u})), TEST_MSG_FIT_X_COLS},
};

/* One call with the allocator watching but failing nothing. */
Outcome watched_call(const HostModule *m, const std::vector<mxArray *> &args,
                     const std::string &name)
{
    watchdog(60, name.c_str());
    fault_arm(0);
    Outcome o = outcome_of(m, args);
    fault_disarm();
    watchdog(0, "");
    return o;
}

void run_table(void)
{
    CaseTable table;
    std::string error;
    if (!table_read(VORN_CASES_PATH, &table, &error)) {
        check(false, "the table of cases is read", error);
        return;
    }
    for (const TableCase &c : table.cases) {
        if (!table_runs(&c, "faults")) continue;
        const std::string name = c.module + " case: " + c.name;
        const HostModule *m = module_named(c.module.c_str());
        std::vector<mxArray *> args;
        if (m == NULL || !table_args(&table, &c, &args, &error)) {
            check(false, name, m == NULL ? "no such module" : error);
            continue;
        }
        Outcome o = watched_call(m, args, name);
        std::string why;
        check(table_check(&table, &c, &o, &why), name, why);
        outcome_clear(&o);
        table_free_args(&args);
        hostile_check_clean(name);
    }
}

} // namespace

void run_hostile(void)
{
    run_table();
    verify_header_layout();
    if (!g_fakes_ok) return;
    for (const FakedCase &c : FAKED) {
        const std::string name = std::string(module_name(c.id)) + " faked: " + c.name;
        std::vector<mxArray *> args = c.make();
        Outcome o = watched_call(module(c.id), args, name);
        check(!o.ok && o.message == c.want, name, o.ok ? "call succeeded" : o.message);
        outcome_clear(&o);
        destroy_args(&args);
        hostile_check_clean(name);
    }
}
