/*
 * vorn_cases MODULE_PATH NAME CASES: the native half of the Windows comparison.
 * Loads one module of this build and prints its case lines and the checks
 * of its calls in the table of cases (the file CASES), for the script to compare with what the
 * Windows build prints under Wine.
 */
#include <stdio.h>

#include "cases.h"

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: vorn_cases MODULE_PATH NAME CASES\n");
        return 2;
    }
    HostModule m;
    if (!host_load(&m, argv[1])) {
        printf("FAIL %s load: cannot load %s\n", argv[2], argv[1]);
        return 1;
    }
    const int lines = print_cases(&m, argv[2], stdout);
    const int failures = check_table(&m, argv[2], argv[3], stdout);
    host_unload(&m);
    return lines < 0 || failures != 0;
}
