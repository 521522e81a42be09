#include "iat_patch.h"

#include <string.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

void *iat_patch(void *module, const char *dll, const char *function, void *replacement)
{
    /* A loaded image: the DOS header points at the NT headers, whose data
     * directory locates the import descriptors, one per imported DLL. All
     * addresses inside the image are RVAs, offsets from its base. */
    unsigned char *base = (unsigned char *)module;
    const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return NULL;
    const IMAGE_NT_HEADERS64 *nt = (const IMAGE_NT_HEADERS64 *)(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE ||
        nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return NULL;
    const IMAGE_DATA_DIRECTORY *dir =
        &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir->VirtualAddress == 0) return NULL;

    for (const IMAGE_IMPORT_DESCRIPTOR *desc =
             (const IMAGE_IMPORT_DESCRIPTOR *)(base + dir->VirtualAddress);
         desc->Name != 0; ++desc) {
        if (_stricmp((const char *)(base + desc->Name), dll) != 0) continue;
        /* Two parallel arrays: the lookup table (names, never written by the
         * loader) and the address table the loader filled in, which the
         * module's calls go through. An image without a lookup table keeps
         * the names in the address table itself until it is bound, so then
         * nothing can be matched by name any more. */
        if (desc->OriginalFirstThunk == 0) return NULL;
        const IMAGE_THUNK_DATA64 *names =
            (const IMAGE_THUNK_DATA64 *)(base + desc->OriginalFirstThunk);
        IMAGE_THUNK_DATA64 *slots = (IMAGE_THUNK_DATA64 *)(base + desc->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL64(names->u1.Ordinal)) continue;
            const IMAGE_IMPORT_BY_NAME *by_name =
                (const IMAGE_IMPORT_BY_NAME *)(base + names->u1.AddressOfData);
            if (strcmp((const char *)by_name->Name, function) != 0) continue;
            /* The table may lie in a read-only section: open it for the one
             * store and put the old protection back. */
            DWORD old_protect = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                                &old_protect))
                return NULL;
            void *previous = (void *)(ULONG_PTR)slots->u1.Function;
            slots->u1.Function = (ULONGLONG)(ULONG_PTR)replacement;
            DWORD ignored = 0;
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, old_protect, &ignored);
            FlushInstructionCache(GetCurrentProcess(), NULL, 0);
            return previous;
        }
    }
    return NULL;
}
