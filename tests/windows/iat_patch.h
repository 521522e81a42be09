/*
 * Import address table patching: redirects one function a loaded module
 * imports from a DLL to a replacement of the same signature, so the test
 * host can make the module's CreateThread fail, or count its malloc and
 * free calls, without touching the module's code. Windows only.
 */
#ifndef VORN_IAT_PATCH_H
#define VORN_IAT_PATCH_H

/* Replaces the address module (an HMODULE) imports for `function` from
 * `dll` (DLL names compared without regard to case) with `replacement`.
 * Returns the address the slot held before, or NULL when the module
 * imports no such function by name (the module is then unchanged). Calling
 * it again with the returned address restores the slot. */
void *iat_patch(void *module, const char *dll, const char *function, void *replacement);

#endif
