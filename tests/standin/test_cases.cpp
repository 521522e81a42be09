/*
 * The table of cases (tests/cases/calls.txt) through the stand-in host:
 * every case's call gives the message, the result or the class and sizes
 * the table expects, a failed call hands back no output, and no call leaves
 * a stand-in array behind. The table's path may be given as the argument.
 */
#include "case_table.h"
#include "host_test.h"

namespace
{

const char *g_path = VORN_CASES_PATH;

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
        if (!table_runs(&c, "standin")) continue;
        const HostModule *m = module_named(c.module.c_str());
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
        outcome_clear(&o);
        table_free_args(&args);
        ++run;
    }
    EXPECT_GT(run, 0);
}

/* The call syntax reads as MATLAB does where the two could differ. */
TEST(CallSyntax, ReadsAsMatlabDoes)
{
    CaseTable table;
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
    for (const char *bad : {"[1 2; 3]", "zeros(2) + ones(3)", "f(1)", "[1 2", "'abc", "1 +"})
        EXPECT_FALSE(parse_value(&table, bad, &v, &error)) << bad;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_path = argv[1];
    return RUN_ALL_TESTS();
}
