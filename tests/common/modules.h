/*
 * The modules under test, for the harnesses that run on the build machine:
 * their names and the paths of their MATLAB-flavour builds (compiled in
 * from CMake's list, VORN_TEST_MODULES), loaded through the stand-in host
 * on first use and kept for the whole run.
 */
#ifndef VORN_TEST_MODULES_H
#define VORN_TEST_MODULES_H

#include "host.h"

/* In the order of the list. */
enum ModuleId { VORNMAP, VORNSTACK, VORNFIT, MODULE_COUNT };

const char *module_name(ModuleId id);
const char *module_path(ModuleId id);
/* Loads the module on first use; ends the program when it cannot. */
const HostModule *module(ModuleId id);
/* The module a call names ("vornmap"), or NULL for an unknown name. */
const HostModule *module_named(const char *name);

#endif
