/*
 * The table of cases (tests/cases/calls.txt) through the stand-in host:
 * every case's call gives the message, the result or the class and sizes
 * the table expects, a failed call hands back no output, and no call leaves
 * a stand-in array behind. The table's path may be given as the argument.
 */
#include <stdio.h>

#include "case_table.h"
#include "host_test.h"

namespace
{

const char *g_path = VORN_CASES_PATH;

// Adds nothing of its own; it inherits the check that a test leaves no live array behind.
class CaseTableTest : public HostTest
{
};

TEST_F(CaseTableTest, EveryCaseGivesWhatTheTableSays)
{
    CaseTable table;
    std::string error;
    ASSERT_TRUE(table_read(g_path, &table, &error)) << error;
    int run = 0;
    for (const TableCase &c : table.cases) {
        // Cases that table_runs rules out for "standin" are skipped and not counted in run.
        if (!table_runs(&c, "standin")) continue;
        const HostModule *m = module_named(c.module.c_str());
        // An assertion that fails here ends the whole test, so later cases are not run; a mismatch
        // in the result below only gets reported and the loop goes on.
        ASSERT_NE(m, nullptr) << c.key << ": no module " << c.module;
        std::vector<mxArray *> args;
        ASSERT_TRUE(table_args(&table, &c, &args, &error)) << error;
        Outcome o = outcome_of(m, args);
        std::string why;
        EXPECT_TRUE(table_check(&table, &c, &o, &why))
            << c.key << " (line " << c.line << "): " << why;
        if (!o.ok) {
            EXPECT_EQ(o.out, nullptr) << c.key;
        }
        // Cleared inside the loop because the fixture compares live arrays at the end and would
        // count anything the outcome or the arguments still hold.
        outcome_clear(&o);
        table_free_args(&args);
        ++run;
    }
    // Without this, a table with no matching case would pass.
    EXPECT_GT(run, 0);
}

/* The call syntax reads as MATLAB does where the two could differ. */
TEST(CallSyntax, ReadsAsMatlabDoes)
{
    CaseTable table;
    // dims and re are the expected shape and real parts, the latter in column-major order: [1 2; 3
    // 4].' has columns 1 2 and 3 4. The rows below pin the less obvious rules: a blank before a
    // minus but none after starts a new element, integer conversion saturates and rounds halves
    // away from zero (2.5 gives 3, 200 gives 127 as int8), NaN becomes 0, and repeated sparse
    // positions add up, here 1 + 1 = 2 at row 2, column 2.
    struct Expr {
        const char *text;
        mxClassID cls;
        std::vector<size_t> dims;
        std::vector<double> re;
    } exprs[] = {
        {"[1 -2]", mxDOUBLE_CLASS, {1, 2}, {1, -2}},
        {"[1 - 2]", mxDOUBLE_CLASS, {1, 1}, {-1}},
        {"[1 -2 + 3]", mxDOUBLE_CLASS, {1, 2}, {1, 1}},
        {"[2^32 + 1 1]", mxDOUBLE_CLASS, {1, 2}, {4294967297.0, 1}},
        {"-2^2", mxDOUBLE_CLASS, {1, 1}, {-4}},
        {"2^-1", mxDOUBLE_CLASS, {1, 1}, {0.5}},
        {"[1 2; 3 4].'", mxDOUBLE_CLASS, {2, 2}, {1, 2, 3, 4}},
        {"int8([200 -200 2.5 -2.5 NaN])", mxINT8_CLASS, {1, 5}, {127, -128, 3, -3, 0}},
        {"uint32(-1)", mxUINT32_CLASS, {1, 1}, {0}},
        {"single(0.1)", mxSINGLE_CLASS, {1, 1}, {(double)0.1f}},
        {"int16(3) * 2.6", mxINT16_CLASS, {1, 1}, {8}},
        {"reshape(1:6, 2, 3)", mxDOUBLE_CLASS, {2, 3}, {1, 2, 3, 4, 5, 6}},
        {"repmat([1; 2], 1, 2)", mxDOUBLE_CLASS, {2, 2}, {1, 2, 1, 2}},
        {"zeros(2, 0, 'int32')", mxINT32_CLASS, {2, 0}, {}},
        {"ones(1, 1, 3, 1)", mxDOUBLE_CLASS, {1, 1, 3}, {1, 1, 1}},
        {"'it''s'", mxCHAR_CLASS, {1, 4}, {'i', 't', '\'', 's'}},
        {"['ab'; 'cd']", mxCHAR_CLASS, {2, 2}, {'a', 'c', 'b', 'd'}},
        {"[true false]", mxLOGICAL_CLASS, {1, 2}, {1, 0}},
        {"[single(1) 2.5]", mxSINGLE_CLASS, {1, 2}, {1, 2.5}},
        {"sparse([1 2 2], [1 2 2], [5 1 1], 2, 3)", mxDOUBLE_CLASS, {2, 3}, {5, 0, 0, 2, 0, 0}},
        {"1:0", mxDOUBLE_CLASS, {1, 0}, {}},
        {"0:0.5:1", mxDOUBLE_CLASS, {1, 3}, {0, 0.5, 1}},
    };
    for (const Expr &e : exprs) {
        Value v;
        std::string error;
        ASSERT_TRUE(parse_value(&table, e.text, &v, &error)) << e.text << ": " << error;
        EXPECT_EQ(v.cls, e.cls) << e.text;
        EXPECT_EQ(v.dims, e.dims) << e.text;
        // Exact comparison, which is why single(0.1) expects 0.1f widened to double and not 0.1.
        EXPECT_EQ(v.re, e.re) << e.text;
    }
    Value v;
    std::string error;
    ASSERT_TRUE(parse_value(&table, "1 + 2i", &v, &error)) << error;
    EXPECT_TRUE(v.complex && v.re[0] == 1 && v.im[0] == 2);
    ASSERT_TRUE(parse_value(&table, "struct('n', 3, 'name', 'a')", &v, &error)) << error;
    EXPECT_EQ(v.fields, (std::vector<std::string>{"n", "name"}));
    ASSERT_EQ(v.elems.size(), 2u);
    EXPECT_EQ(v.elems[0].re, std::vector<double>{3});
    ASSERT_TRUE(parse_value(&table, "{1, 'a'; 2, {}}", &v, &error)) << error;
    EXPECT_EQ(v.dims, (std::vector<size_t>{2, 2}));
    ASSERT_EQ(v.elems.size(), 4u);
    EXPECT_EQ(v.elems[1].re, std::vector<double>{2});
    EXPECT_EQ(v.elems[2].cls, mxCHAR_CLASS);
    EXPECT_TRUE(v.elems[0].elems.empty() && v.elems[3].cls == mxCELL_CLASS);
    // In turn: rows of unequal length, mismatched sizes, an unknown function, an unclosed bracket,
    // an unclosed string and a missing operand.
    for (const char *bad : {"[1 2; 3]", "zeros(2) + ones(3)", "f(1)", "[1 2", "'abc", "1 +"})
        EXPECT_FALSE(parse_value(&table, bad, &v, &error)) << bad;
}

/* What a host hands a module: a struct's fields, a cell's elements and a
 * sparse matrix's pattern, as the modules read them. */
TEST(CallSyntax, ArraysCarryTheirContents)
{
    CaseTable table;
    Value v;
    std::string error;
    ASSERT_TRUE(parse_value(&table, "struct('n_perm', 10, 'scheme', 'flip')", &v, &error));
    mxArray *a = value_array(&v);
    ASSERT_EQ(mxGetNumberOfFields(a), 2);
    EXPECT_EQ(mxGetScalar(mxGetField_730(a, 0, "n_perm")), 10.0);
    char text[8];
    EXPECT_EQ(mxGetString_730(mxGetField_730(a, 0, "scheme"), text, sizeof text), 0);
    EXPECT_STREQ(text, "flip");
    host_destroy(a);
    ASSERT_TRUE(parse_value(&table, "{5, 'a'; [], {2}}", &v, &error));
    a = value_array(&v);
    // Cell elements are column-major too: index 0 is 5, 1 is [], 2 is 'a' and 3 is the nested cell
    // {2}.
    EXPECT_EQ(mxGetScalar(mxGetCell_730(a, 0)), 5.0);
    EXPECT_TRUE(mxIsChar(mxGetCell_730(a, 2)));
    EXPECT_EQ(mxGetScalar(mxGetCell_730(mxGetCell_730(a, 3), 0)), 2.0);
    host_destroy(a);
    ASSERT_TRUE(parse_value(&table, "sparse([2 1 3], [1 3 3], [4 5 6], 3, 4)", &v, &error));
    a = value_array(&v);
    ASSERT_TRUE(mxIsSparse(a));
    const mwIndex *jc = mxGetJc_730(a), *ir = mxGetIr_730(a);
    // jc[c] to jc[c + 1] bounds the entries of column c: column 0 has one, column 1 none, column 2
    // has two and column 3 none. The row numbers in ir count from 0, so row 2 is stored as 1.
    EXPECT_EQ(std::vector<mwIndex>(jc, jc + 5), (std::vector<mwIndex>{0, 1, 1, 3, 3}));
    EXPECT_EQ(std::vector<mwIndex>(ir, ir + 3), (std::vector<mwIndex>{1, 0, 2}));
    EXPECT_EQ(std::vector<double>(mxGetPr(a), mxGetPr(a) + 3), (std::vector<double>{4, 5, 6}));
    host_destroy(a);
    /* 64-bit integers at their bounds, exactly (a seed may be 2^64 - 1). */
    ASSERT_TRUE(parse_value(&table, "uint64([2^64 2^63 -1])", &v, &error));
    // 2^63 fits and must survive unchanged; 2^64 is one past the largest value and saturates, and
    // -1 clamps to 0.
    a = value_array(&v);
    const uint64_t *u = (const uint64_t *)mxGetData(a);
    EXPECT_EQ(std::vector<uint64_t>(u, u + 3),
              (std::vector<uint64_t>{UINT64_MAX, (uint64_t)1 << 63, 0}));
    host_destroy(a);
    ASSERT_TRUE(parse_value(&table, "int64([2^63 -2^63 -2^64])", &v, &error));
    a = value_array(&v);
    // 2^63 is one above INT64_MAX and clamps to it, -2^63 is exactly INT64_MIN, and -2^64 clamps
    // there.
    const int64_t *k = (const int64_t *)mxGetData(a);
    EXPECT_EQ(std::vector<int64_t>(k, k + 3),
              (std::vector<int64_t>{INT64_MAX, INT64_MIN, INT64_MIN}));
    host_destroy(a);
    // This test has no HostTest fixture, so it checks for leaks itself; expecting 0 also means
    // that tests run earlier in the process left nothing alive.
    EXPECT_EQ(standin_live_arrays(), 0);
}

/* A message template takes the words after its key, one for each %d or
 * %s; a case with too few or too many words is an error of the table. */
TEST(CaseLines, MessageTemplatesTakeTheWordsAfterTheKey)
{
    const std::string path = testing::TempDir() + "vorn_message_words.txt";
    const struct {
        const char *expect;
        const char *message; /* NULL: the table is refused */
    } lines[] = {
        {"error PERM_ZERO_CONTRAST 2 2", "Contrast 2 (row 2 of C) is all zeros."},
        {"error PERM_UNKNOWN  nperm",
         "opts.nperm is not an option of vornperm (see help vornperm)."},
        {"error PERM_ZERO_CONTRAST 2", NULL},
        {"error PERM_TAIL 1", NULL},
    };
    for (const auto &l : lines) {
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fprintf(f, "a case | vornperm() | %s\n", l.expect);
        fclose(f);
        CaseTable table;
        std::string error;
        const int read = table_read(path.c_str(), &table, &error);
        // table_read must return exactly 1 on success, as it is compared with a bool.
        EXPECT_EQ(read, l.message != NULL) << l.expect << ": " << error;
        if (read && l.message != NULL) {
            EXPECT_EQ(table.cases[0].message, l.message) << l.expect;
        }
    }
    remove(path.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so the first argument left is
    // the table path.
    if (argc > 1) g_path = argv[1];
    return RUN_ALL_TESTS();
}
