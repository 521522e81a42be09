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

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) g_path = argv[1];
    return RUN_ALL_TESTS();
}
