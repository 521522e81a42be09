/*
 * Replays the cases export_cases.m ran through the Octave modules: the same
 * inputs through the MATLAB-flavour modules in the stand-in host must give
 * the same output, bit for bit. The case directory is the first argument.
 */
#include <stdio.h>

#include <string>
#include <vector>

#include "host_test.h"

namespace
{

// Each case file holds a module number, an argument count, the arguments and, last, the expected
// output. The test loads a file into a Reader, decodes it in that order with read_u32 and
// read_array, runs the module and compares. g_dir must be set by main before the tests run.
std::string g_dir;

/* A little-endian reader over one case file; any short read marks it bad. */
struct Reader {
    std::vector<unsigned char> data;
    size_t pos;
    int bad;
};

bool read_bytes(Reader *r, void *dst, size_t n)
{
    // The bad mark sticks: once one read falls short, later reads fail too, so a caller may do
    // several reads and check once.
    if (r->bad || r->pos + n > r->data.size()) {
        r->bad = 1;
        return false;
    }
    memcpy(dst, r->data.data() + r->pos, n);
    r->pos += n;
    return true;
}

uint32_t read_u32(Reader *r)
{
    // A failed read gives 0, which read_array then rejects as a class or as a dimension count.
    uint32_t v = 0;
    read_bytes(r, &v, sizeof v);
    return v;
}

// The size 0 stands for a class the case files may not use. read_array needs just that answer, and
// takes the byte count from host_bytes.
size_t element_size(uint32_t cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS: return 8;
    case mxSINGLE_CLASS:
    case mxINT32_CLASS:
    case mxUINT32_CLASS: return 4;
    case mxINT16_CLASS:
    case mxUINT16_CLASS: return 2;
    default: return 0;
    }
}

mxArray *read_array(Reader *r)
{
    const uint32_t cls = read_u32(r);
    const uint32_t ndim = read_u32(r);
    if (element_size(cls) == 0 || ndim < 2 || ndim > 8) {
        r->bad = 1;
        return NULL;
    }
    mwSize dims[8];
    for (uint32_t d = 0; d < ndim; ++d) {
        // Dimensions are stored as doubles. If one cannot be read it becomes 0, the array is
        // empty, and the caller learns of it from the bad mark.
        double v = 0;
        read_bytes(r, &v, sizeof v);
        dims[d] = (mwSize)v;
    }
    mxArray *a = host_array((mxClassID)cls, ndim, dims, 0, 0);
    if (host_bytes(a) > 0 && !read_bytes(r, mxGetData(a), host_bytes(a))) {
        host_destroy(a);
        return NULL;
    }
    return a;
}

class OctaveReplay : public HostTest
{
};

TEST_F(OctaveReplay, MatlabFlavourGivesOctavesBits)
{
    ASSERT_FALSE(g_dir.empty()) << "usage: host_octave_replay_test <case directory>";
    int count = 0;
    FILE *f = fopen((g_dir + "/cases.txt").c_str(), "r");
    ASSERT_NE(f, nullptr) << "no cases.txt in " << g_dir;
    ASSERT_EQ(fscanf(f, "%d", &count), 1);
    fclose(f);
    // A count of zero would let the test pass without comparing anything.
    ASSERT_GT(count, 0);
    int seen[3] = {0, 0, 0};
    for (int k = 0; k < count; ++k) {
        char name[32];
        snprintf(name, sizeof name, "/case_%02d.bin", k);
        SCOPED_TRACE(name);
        Reader r;
        r.data = read_file((g_dir + name).c_str());
        r.pos = 0;
        r.bad = r.data.empty();
        const uint32_t id = read_u32(&r);
        const uint32_t nargs = read_u32(&r);
        // This must come before the arrays are read: id later indexes seen, which has three
        // entries.
        ASSERT_TRUE(!r.bad && id < 3 && nargs <= 8);
        Args args;
        for (uint32_t i = 0; i < nargs; ++i) args.a.push_back(read_array(&r));
        mxArray *want = read_array(&r);
        ASSERT_FALSE(r.bad) << "unreadable case";
        // Bytes left over mean that the file was decoded with the wrong layout, even if each read
        // succeeded.
        ASSERT_EQ(r.pos, r.data.size()) << "trailing bytes";
        std::vector<const mxArray *> prhs(args.a.begin(), args.a.end());
        Outcome got = call_n((ModuleId)id, prhs.data(), (int)nargs);
        EXPECT_TRUE(got.ok) << got.message;
        EXPECT_TRUE(same_array(got.out, want));
        ++seen[id];
        host_destroy(got.out);
        host_destroy(want);
        destroy_all(&args);
    }
    EXPECT_GT(seen[VORNMAP], 0);
    EXPECT_GT(seen[VORNSTACK], 0);
    EXPECT_GT(seen[VORNFIT], 0);
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, so the first entry left is the
    // directory.
    if (argc > 1) g_dir = argv[1];
    return RUN_ALL_TESTS();
}
