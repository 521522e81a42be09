/*
 * Splits the compiled-in list of name=path pairs into static tables once, then loads a library
 * when its id is first asked for. Parsing happens on demand, so no setup call is needed. The flags
 * are plain ints, so the first calls belong on one thread.
 */
#include "modules.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef VORN_TEST_MODULES
#error "VORN_TEST_MODULES must list name=path,name=path..."
#endif

/* Test infrastructure: the loaded modules stay for the whole run. */
static HostModule g_modules[MODULE_COUNT];
static int g_loaded[MODULE_COUNT];
static char g_names[MODULE_COUNT][32];
static char g_paths[MODULE_COUNT][1024];
static int g_parsed = 0;

static void parse_list(void)
{
    if (g_parsed) return;
    const char *p = VORN_TEST_MODULES;
    for (int i = 0; i < MODULE_COUNT; ++i) {
        const char *eq = strchr(p, '=');
        const char *end = eq != NULL ? strchr(eq, ',') : NULL;
        if (end == NULL) end = eq != NULL ? eq + strlen(eq) : p;
        // Both buffers start zero-filled and keep at least one byte unwritten as the terminator: a
        // name of 31 characters fits, one of 32 aborts.
        if (eq == NULL || (size_t)(eq - p) >= sizeof g_names[i] ||
            (size_t)(end - eq - 1) >= sizeof g_paths[i]) {
            fprintf(stderr, "VORN_TEST_MODULES: entry %d unreadable\n", i);
            abort();
        }
        memcpy(g_names[i], p, (size_t)(eq - p));
        memcpy(g_paths[i], eq + 1, (size_t)(end - eq - 1));
        // With a=/x,b=/y the first pass leaves p at b. After the last entry p rests on the
        // terminator, so a list that is too short finds no = and aborts.
        p = *end == ',' ? end + 1 : end;
    }
    g_parsed = 1;
}

const char *module_name(ModuleId id)
{
    parse_list();
    return g_names[id];
}

const char *module_path(ModuleId id)
{
    parse_list();
    return g_paths[id];
}

const HostModule *module(ModuleId id)
{
    if (!g_loaded[id]) {
        if (!host_load(&g_modules[id], module_path(id))) {
            fprintf(stderr, "cannot load %s\n", module_path(id));
            abort();
        }
        g_loaded[id] = 1;
    }
    return &g_modules[id];
}

const HostModule *module_named(const char *name)
{
    for (int i = 0; i < MODULE_COUNT; ++i)
        if (strcmp(module_name((ModuleId)i), name) == 0) return module((ModuleId)i);
    return NULL;
}
