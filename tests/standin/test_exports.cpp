/*
 * What each MATLAB-flavour module shows the host: exactly mexFunction and
 * mexfilerequiredapiversion, both under the ELF version "MEX", and nothing
 * of the C++ runtime. Read straight from the ELF dynamic symbol table.
 */
#include <elf.h>
#include <stdio.h>

#include <algorithm>

#include <string>
#include <vector>

#include "host_test.h"

// Parses a module's ELF file into the symbols it defines and the libraries it needs, then checks
// both against what the host may see. read_elf works on the raw bytes without loading the module,
// and reports through ok whether the rest can be used. The other two tests do run module code: one
// asks each module for its API version, the other makes a vornfit call and reads the host's counts
// of mutex set-ups and thread starts.
struct DynSymbol {
    std::string name;
    std::string version;
    int hidden_version; /* "@" rather than the default "@@" */
    int absolute;
};

// ok stays 0 unless parsing reached the end, so test it before reading the two lists: an empty
// needed list alone does not tell a clean parse from a failed one.
struct ElfInfo {
    int ok;
    std::vector<DynSymbol> defined;
    std::vector<std::string> needed;
};

static ElfInfo read_elf(const char *path)
{
    ElfInfo info;
    info.ok = 0;
    const std::vector<unsigned char> d = read_file(path);
    if (d.size() < sizeof(Elf64_Ehdr) || memcmp(d.data(), ELFMAG, SELFMAG) != 0 ||
        d[EI_CLASS] != ELFCLASS64)
        return info;
    Elf64_Ehdr eh;
    memcpy(&eh, d.data(), sizeof eh);
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    // The headers are copied out because a byte buffer promises no alignment for them. The step is
    // e_shentsize, the entry size stated by the file itself.
    for (size_t i = 0; i < sh.size(); ++i)
        memcpy(&sh[i], d.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(Elf64_Shdr));
    const Elf64_Shdr *dynsym = NULL, *versym = NULL, *verdef = NULL, *dynamic = NULL;
    for (const Elf64_Shdr &s : sh) {
        if (s.sh_type == SHT_DYNSYM) dynsym = &s;
        if (s.sh_type == SHT_GNU_versym) versym = &s;
        if (s.sh_type == SHT_GNU_verdef) verdef = &s;
        if (s.sh_type == SHT_DYNAMIC) dynamic = &s;
    }
    if (dynsym == NULL) return info;
    // A symbol table's sh_link is the section index of its string table, and st_name is a byte
    // offset into that table.
    const char *strtab = (const char *)d.data() + sh[dynsym->sh_link].sh_offset;

    /* Version definitions: index -> name. */
    std::vector<std::string> version_names(64);
    if (verdef != NULL) {
        size_t off = verdef->sh_offset;
        // The records form a chain: vd_next is the distance in bytes from this record to the next,
        // and 0 marks the last. Just the first auxiliary entry is read, as it holds the version's
        // own name and later ones name its parents.
        for (;;) {
            Elf64_Verdef vd;
            memcpy(&vd, d.data() + off, sizeof vd);
            Elf64_Verdaux aux;
            memcpy(&aux, d.data() + off + vd.vd_aux, sizeof aux);
            if (vd.vd_ndx < version_names.size())
                version_names[vd.vd_ndx] =
                    (const char *)d.data() + sh[verdef->sh_link].sh_offset + aux.vda_name;
            if (vd.vd_next == 0) break;
            off += vd.vd_next;
        }
    }

    const size_t count = dynsym->sh_size / sizeof(Elf64_Sym);
    // Entry 0 is the reserved null symbol.
    for (size_t i = 1; i < count; ++i) {
        Elf64_Sym sym;
        memcpy(&sym, d.data() + dynsym->sh_offset + i * sizeof sym, sizeof sym);
        // Undefined entries are imports, not something the module shows.
        if (sym.st_shndx == SHN_UNDEF) continue;
        DynSymbol s;
        s.name = strtab + sym.st_name;
        s.absolute = sym.st_shndx == SHN_ABS;
        s.hidden_version = 0;
        if (versym != NULL) {
            Elf64_Half v;
            memcpy(&v, d.data() + versym->sh_offset + i * sizeof v, sizeof v);
            // The version table runs parallel to the symbol table, hence the same index i. The top
            // bit means hidden and the low 15 bits are the version index: 0x8002 is version 2,
            // hidden, while 0x0002 is version 2 as the default.
            s.hidden_version = (v & 0x8000) != 0;
            v &= 0x7fff;
            if (v < version_names.size()) s.version = version_names[v];
        }
        info.defined.push_back(s);
    }

    if (dynamic != NULL) {
        const char *dynstr = (const char *)d.data() + sh[dynamic->sh_link].sh_offset;
        for (size_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic->sh_size;
             off += sizeof(Elf64_Dyn)) {
            Elf64_Dyn dyn;
            memcpy(&dyn, d.data() + dynamic->sh_offset + off, sizeof dyn);
            // DT_NULL ends the list even when the section has room for more entries.
            if (dyn.d_tag == DT_NULL) break;
            if (dyn.d_tag == DT_NEEDED) info.needed.push_back(dynstr + dyn.d_un.d_val);
        }
    }
    info.ok = 1;
    return info;
}

TEST(Exports, ExactlyTheTwoEntryPointsUnderVersionMex)
{
    for (ModuleId id : {VORNMAP, VORNSTACK, VORNFIT}) {
        SCOPED_TRACE(module_path(id));
        const ElfInfo info = read_elf(module_path(id));
        ASSERT_TRUE(info.ok);
        std::vector<std::string> names;
        for (const DynSymbol &s : info.defined) {
            /* GNU ld defines the version name itself as an absolute symbol. */
            if (s.absolute && s.name == "MEX") continue;
            names.push_back(s.name);
            EXPECT_EQ(s.version, "MEX") << s.name;
            EXPECT_FALSE(s.hidden_version) << s.name << " is not the default version";
        }
        // The symbol table has no order to rely on, so the names are sorted first. Comparing whole
        // vectors then catches a missing name, an extra one and a name defined twice.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"mexFunction", "mexfilerequiredapiversion"}));
        /* The C++ runtime is linked in and hidden, never taken from the host. */
        for (const std::string &lib : info.needed) {
            EXPECT_EQ(lib.find("libstdc++"), std::string::npos) << lib;
            EXPECT_EQ(lib.find("libgcc_s"), std::string::npos) << lib;
        }
    }
}

TEST(Exports, ApiVersionIsR2020aLargeArrayApi)
{
    for (ModuleId id : {VORNMAP, VORNSTACK, VORNFIT}) {
        SCOPED_TRACE(module_path(id));
        unsigned int release = 0, api = 0;
        module(id)->api_version(&release, &api);
        EXPECT_EQ(release, 0x2020au);
        EXPECT_EQ(api, 0x07300000u);
    }
}

TEST(Exports, ModulesBindToTheHostsThreadInterposers)
{
    ASSERT_TRUE(host_inject_supported());
    host_inject_reset();
    // 5000 rows make two blocks, 4096 and 904, hence the two thread starts expected below. Beta
    // and X have no columns, so P is 0.
    mxArray *Y = host_matrix(mxSINGLE_CLASS, 5000, 1);
    mxArray *Beta = host_matrix(mxSINGLE_CLASS, 5000, 0);
    mxArray *X = host_matrix(mxDOUBLE_CLASS, 1, 0);
    Outcome r = call(VORNFIT, {Y, Beta, X});
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(host_mutex_inits(), 1);
    EXPECT_EQ(host_thread_starts(), 2);
    host_destroy(r.out);
    host_destroy(Y);
    host_destroy(Beta);
    host_destroy(X);
    host_inject_reset();
}
