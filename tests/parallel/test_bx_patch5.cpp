// BXDIFF50: bsdiff's patches rewritten by bx50.py applied in memory and in
// place against bspatch, the edge cases of both engines, and hostile
// patches that the in-place engine must refuse before the file changes.
#include "parallel/bx_patch.h"
#include "parallel/pc_utils.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

// Runs the two BXDIFF50 engines side by side: BXPatch5 reads a buffer and writes through a
// callback, while BXPatch5InPlace rewrites the file it is given. Working patches start at bsdiff
// and pass through bx50; broken ones are assembled record by record with bx50_control and
// bx50_delta_digest. Because the in-place engine consumes its input, a test writes the file afresh
// before each such run. Where a refusal must leave the file alone, state_of() is taken before and
// after and compared.
class Patch5 : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    std::string dir;
};

int apply(const Bytes &input, const Bytes &patch, Bytes *out, int verbosity = 0)
{
    return BXPatch5(input.data(), static_cast<uint32_t>(input.size()), patch.data(),
                    static_cast<uint32_t>(patch.size()), collect, out, verbosity);
}

// The result replaces the contents of path, so there is no output argument; callers read the file
// back to check it.
int in_place(const std::string &path, const Bytes &patch)
{
    return BXPatch5InPlace(path.c_str(), patch.data(), static_cast<uint32_t>(patch.size()), 0);
}

// What a refused in-place patch must leave alone.
struct FileState {
    Bytes bytes;
    // Reveals a write that puts back identical bytes, which comparing contents would miss.
    struct timespec mtime;
    off_t size;
};

FileState state_of(const std::string &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return {read_file(path), st.st_mtim, st.st_size};
}

// timespec has no comparison of its own, so seconds and nanoseconds are compared one by one.
bool same_state(const FileState &a, const FileState &b)
{
    return a.bytes == b.bytes && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST_F(Patch5, BsdiffPairsAgreeWithBspatchInMemoryAndInPlace)
{
    struct Pair {
        const char *name;
        Bytes old, neu;
    };
    std::vector<Pair> pairs;
    for (size_t size : {size_t{1}, size_t{4096}, size_t{150000}}) {
        Bytes old = binary_like(size, size + 3);
        pairs.push_back({"related", old, related(old, size + 11)});
    }
    {
        Bytes old = binary_like(20000, 5);
        // The file has to end up at 100 bytes after starting at 20000.
        pairs.push_back({"shrunk", old, Bytes(old.begin() + 1000, old.begin() + 1100)});
        Bytes grown = old;
        Bytes more = binary_like(30000, 9);
        // 30000 new bytes go in at 7000, so the remaining 13000 bytes of the old file move to
        // 37000. In place, the output grows to 50000 bytes while that tail is still needed as
        // input.
        grown.insert(grown.begin() + 7000, more.begin(), more.end());
        pairs.push_back({"grown", old, grown});
    }
    for (const Pair &p : pairs) {
        SCOPED_TRACE(std::string(p.name) + " " + std::to_string(p.old.size()));
        std::string old = dir + "/old", old2 = dir + "/old2", neu = dir + "/new", bs = dir + "/p";
        write_file(old, p.old);
        write_file(neu, p.neu);
        Bytes second = p.old;
        // Changes every 97th byte starting at 0, so the second variant differs from the first even
        // for the one-byte pair.
        for (size_t i = 0; i < second.size(); i += 97)
            second[i] = static_cast<uint8_t>(second[i] ^ 0x5a);
        write_file(old2, second);
        ASSERT_EQ(bsdiff(old, neu, bs), 0);
        ASSERT_EQ(bspatch(old, dir + "/out", bs), 0);
        ASSERT_EQ(read_file(dir + "/out"), p.neu) << "bspatch disagrees";
        for (const char *form : {"", "--pbzx"}) {
            for (bool variant : {false, true}) {
                SCOPED_TRACE(std::string(form) + (variant ? " two variants" : ""));
                std::string out = dir + "/bx50";
                // With --variant one patch serves two different inputs, and both must lead to the
                // same new file.
                ASSERT_EQ(bx50(quote(bs) + " " + quote(old) + " " + quote(out) + " --inplace " + form +
                               (variant ? " --variant " + quote(old2) : "")),
                          0);
                Bytes patch = read_file(out);
                std::vector<const Bytes *> inputs{&p.old};
                if (variant)
                    inputs.push_back(&second);
                for (const Bytes *in : inputs) {
                    Bytes got;
                    ASSERT_EQ(apply(*in, patch, &got), 0);
                    EXPECT_TRUE(got == p.neu);
                    std::string file = dir + "/inplace";
                    // Written again for each input, since the previous run left the new contents
                    // behind.
                    write_file(file, *in);
                    ASSERT_EQ(in_place(file, patch), 0);
                    EXPECT_TRUE(read_file(file) == p.neu);
                }
            }
            std::string full = dir + "/full";
            ASSERT_EQ(bx50("--full " + quote(neu) + " " + quote(full) + " " + form), 0);
            Bytes got;
            // A full replacement carries the whole new file, so it is applied to an empty input.
            ASSERT_EQ(apply({}, read_file(full), &got), 0);
            EXPECT_TRUE(got == p.neu);
            // The pieces are appended, so the previous result has to go before the same patch is
            // run through the dedicated entry point.
            got.clear();
            ASSERT_EQ(fullReplacementBXPatch5(read_file(full).data(), static_cast<uint32_t>(read_file(full).size()),
                                              collect, &got, 0),
                      0);
            EXPECT_TRUE(got == p.neu);
        }
    }
}

// A small pair and its patch, for the edge cases.
struct Fixture {
    Bytes old, neu, patch;
};

// Leaves old, new, p and bx in dir, overwriting those of an earlier call. options is passed to
// bx50 as it stands. The checks are EXPECT because gtest's ASSERT macros return without a value
// and cannot be used in a function that returns a Fixture.
Fixture small_fixture(const std::string &dir, const std::string &options)
{
    Fixture f;
    f.old = binary_like(30000, 21);
    f.neu = related(f.old, 22);
    write_file(dir + "/old", f.old);
    write_file(dir + "/new", f.neu);
    EXPECT_EQ(bsdiff(dir + "/old", dir + "/new", dir + "/p"), 0);
    EXPECT_EQ(bx50(quote(dir + "/p") + " " + quote(dir + "/old") + " " + quote(dir + "/bx") + " " + options), 0);
    f.patch = read_file(dir + "/bx");
    return f;
}

TEST_F(Patch5, EdgeCasesOfBothEngines)
{
    Fixture f = small_fixture(dir, "--inplace");
    std::string file = dir + "/file";
    {
        SCOPED_TRACE("no-op input");
        Bytes got;
        // The input is already the patched result, which must be recognised and accepted rather
        // than refused as an unknown input.
        ASSERT_EQ(apply(f.neu, f.patch, &got), 0);
        EXPECT_TRUE(got == f.neu);
        write_file(file, f.neu);
        FileState before = state_of(file);
        // Gives the clock time to move on, so that a needless rewrite would get a visibly
        // different mtime.
        usleep(10000);
        EXPECT_EQ(in_place(file, f.patch), 0);
        EXPECT_TRUE(same_state(before, state_of(file)));
    }
    {
        SCOPED_TRACE("third input");
        Bytes third = f.old;
        // One flipped bit makes the input neither the old file nor the new one.
        third[100] ^= 1;
        LogCapture log;
        Bytes got;
        EXPECT_EQ(apply(third, f.patch, &got), -1);
        EXPECT_TRUE(log.has("Input doesn't match any of the expected patch inputs")) << log.all();
        write_file(file, third);
        EXPECT_EQ(in_place(file, f.patch), -1);
        EXPECT_TRUE(log.has("Input doesn't match any of the expected patch inputs")) << log.all();
        EXPECT_EQ(read_file(file), third);
    }
    {
        SCOPED_TRACE("flag clear");
        // Built without --inplace, so only the in-place engine may object; the same patch must
        // still work in memory.
        Fixture g = small_fixture(dir, "");
        LogCapture log;
        write_file(file, g.old);
        EXPECT_EQ(in_place(file, g.patch), -1);
        EXPECT_TRUE(log.has("Patch can't be applied in-place")) << log.all();
        Bytes got;
        EXPECT_EQ(apply(g.old, g.patch, &got), 0);
        EXPECT_TRUE(got == g.neu);
    }
    {
        SCOPED_TRACE("longer control stream");
        // Control records left over once the output is complete must not be an error for either
        // engine.
        Fixture g = small_fixture(dir, "--inplace --extra-records 7");
        Bytes got;
        EXPECT_EQ(apply(g.old, g.patch, &got), 0);
        EXPECT_TRUE(got == g.neu);
        write_file(file, g.old);
        EXPECT_EQ(in_place(file, g.patch), 0);
        EXPECT_TRUE(read_file(file) == g.neu);
    }
    {
        SCOPED_TRACE("full replacement");
        write_file(dir + "/new", f.neu);
        ASSERT_EQ(bx50("--full " + quote(dir + "/new") + " " + quote(dir + "/full")), 0);
        Bytes full = read_file(dir + "/full");
        Bytes longer = full;
        longer.push_back(0);
        Bytes got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(apply({}, longer, &got), 0);
        // The comparison is exact: this text has no newline and no "Warning:", unlike the one for
        // a delta patch at the end of this test.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Extra bytes in patch (ignored)");
        EXPECT_TRUE(got == f.neu);
        LogCapture log;
        // Claims one byte more than there is: 60 bytes of header plus size - 59 comes to size + 1.
        put_le64(&full[32], full.size() - 59);
        EXPECT_EQ(apply({}, full, &got), -1);
        EXPECT_TRUE(log.has("Missing bytes in patch")) << log.all();
        // Read again because the length field was just spoiled; the next damage should hit the
        // data alone.
        full = read_file(dir + "/full");
        full[full.size() / 2] ^= 0xff;
        got.clear();
        EXPECT_EQ(apply({}, full, &got), -1);
    }
    {
        SCOPED_TRACE("short, foreign, digest");
        LogCapture log;
        Bytes got;
        // One byte short of the fixed 60-byte header.
        EXPECT_EQ(apply(f.old, Bytes(f.patch.begin(), f.patch.begin() + 59), &got), -1);
        EXPECT_TRUE(log.has("Invalid patch size")) << log.all();
        Bytes other = f.patch;
        other[7] = '1';
        EXPECT_EQ(apply(f.old, other, &got), -1);
        EXPECT_TRUE(log.has("Invalid patch header")) << log.all();
        Bytes wrong = f.patch;
        // This byte belongs to the recorded output digest. The input and the streams are still
        // good, so the mismatch can only show once the output has been produced.
        wrong[45] ^= 1;
        EXPECT_EQ(apply(f.old, wrong, &got), -1);
        EXPECT_TRUE(log.has("Invalid output digest after patch application")) << log.all();
        write_file(file, f.old);
        EXPECT_EQ(in_place(file, wrong), -1);
        EXPECT_TRUE(log.has("Invalid output digest")) << log.all();
    }
    {
        SCOPED_TRACE("extra bytes warn");
        Bytes longer = f.patch;
        longer.push_back(7);
        Bytes got;
        testing::internal::CaptureStderr();
        EXPECT_EQ(apply(f.old, longer, &got), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: extra bytes in patch (ignored)\n");
        EXPECT_TRUE(got == f.neu);
    }
}

// Hostile patches over a 40000-byte input: refused before the file changes.
TEST_F(Patch5, HostileInPlacePatchesLeaveTheFileAlone)
{
    Bytes old = binary_like(40000, 31);
    // A made-up digest is enough, as the cases below must be refused before any output could be
    // compared with it.
    uint8_t someDigest[20];
    memset(someDigest, 0x42, 20);
    auto one = [](int64_t nDiff, int64_t nArchive, int64_t delta) { return Bx50Record{nDiff, nArchive, {delta}}; };
    // Supplies as many archive bytes as the whole output and by default 2000 diff bytes, so that a
    // refusal comes from the records and not from a stream running dry.
    auto patch_of = [&](const std::vector<Bx50Record> &records, uint64_t outputSize, uint64_t diffBytes = 2000) {
        return bx50_delta_digest({old}, {Bytes(diffBytes, 0)}, bx50_control(records), Bytes(outputSize, 1),
                                 outputSize, someDigest, 1);
    };
    struct Case {
        const char *name;
        Bytes patch;
        const char *message;
    };
    std::vector<Case> cases;
    // Consistent in its sizes (1000 + 500 = 1500) and used as the base for the header damage; it
    // is not applied itself.
    Bytes good = patch_of({one(1000, 500, 0)}, 1500, 1000);
    {
        Bytes p = good;
        // Offset 24 holds the control stream's size. Set to the size of the whole patch, it leaves
        // no room for the header before it.
        put_le64(&p[24], p.size());  // the control stream runs past the end
        cases.push_back({"stream past the end", p, "Invalid patch header"});
        p = good;
        // Offset 60 is the diff size of the only input. Adding 11 or more to this value wraps past
        // zero, so a plain sum could look small enough.
        put_le64(&p[60], UINT64_MAX - 10);  // the sum wraps
        cases.push_back({"wrapping diff size", p, "Invalid patch header"});
        p = good;
        // Offset 8 is the number of inputs. A table entry takes 28 bytes, so this many could never
        // fit in the patch.
        put_le32(&p[8], 0x10000000);
        cases.push_back({"huge n", p, "Invalid patch header"});
    }
    // The lengths still add up to 1500, so checking the total alone would not notice the negative
    // one; the next case does the same for the archive length.
    cases.push_back({"negative n_diff", patch_of({one(-5, 1505, 0)}, 1500), "Invalid in segment in patch"});
    cases.push_back({"negative n_archive", patch_of({one(1000, -1, 0), one(0, 501, 0)}, 1500),
                     "Invalid out segment in patch"});
    // After 1000 bytes the input stands at 1000 + 39500 = 40500, beyond the 40000 available, and
    // the second record tries to read there. The next two cases go to -1000 and past INT64_MAX in
    // the same way.
    cases.push_back({"beyond the input", patch_of({one(1000, 0, 39500), one(1000, 0, 0)}, 2000),
                     "Invalid in segment in patch"});
    cases.push_back({"before the input", patch_of({one(1000, 0, -2000), one(1000, 0, 0)}, 2000),
                     "Invalid in segment in patch"});
    cases.push_back({"wrapping delta", patch_of({one(1000, 0, INT64_MAX), one(1000, 0, 0)}, 2000),
                     "Invalid in segment in patch"});
    // The second record ends at 1000 + 1000 + 1 = 2001, one byte past the output.
    cases.push_back({"overlapping output", patch_of({one(1000, 0, 0), one(1000, 1, 0)}, 2000),
                     "Invalid out segment in patch"});
    // The records cover 1000 of 2000 bytes and then the stream ends.
    cases.push_back({"gap at the end", patch_of({one(1000, 0, 0)}, 2000), "Error reading from control stream"});
    {
        // Twelve records that produce nothing come before the one that fills all 10 output bytes.
        // The result would be complete, but the number of records is out of proportion to it.
        std::vector<Bx50Record> bomb(12, one(0, 0, 0));
        bomb.push_back(one(10, 0, 0));
        cases.push_back({"bomb of empty records", patch_of(bomb, 10), "too many controls in patch"});
        Bytes control = bx50_control({one(1000, 500, 0)});
        // A record with one delta is three 8-byte numbers, so cutting 3 bytes leaves the 21 named
        // in the message.
        control.resize(control.size() - 3);
        Bytes p = bx50_delta_digest({old}, {Bytes(1000, 0)}, control, Bytes(500, 1), 1500, someDigest, 1);
        cases.push_back({"partial record", p, "reading from control stream S=21"});
    }
    std::string file = dir + "/file";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, old);
        FileState before = state_of(file);
        LogCapture log;
        EXPECT_EQ(in_place(file, c.patch), -1);
        EXPECT_TRUE(log.has(c.message)) << log.all();
        EXPECT_TRUE(same_state(before, state_of(file)));
        // The memory engine refuses the same records.
        Bytes got;
        // The two exempt messages are required of the in-place engine only. The memory engine gets
        // its own log, so a message left by the first run cannot satisfy the check.
        if (strcmp(c.message, "too many controls in patch") != 0 && strncmp(c.message, "reading", 7) != 0) {
            LogCapture mlog;
            EXPECT_EQ(apply(old, c.patch, &got), -1);
            EXPECT_TRUE(mlog.has(c.message)) << mlog.all();
        }
    }
}

// Output page q holds the first halves of input pages 2q and 2q + 1, and
// every input page stays half referenced until the second half of the
// output: past the cache and the spare pages there is no room left.
TEST_F(Patch5, LayoutWithoutFreePagesIsRefusedBeforeAnyWrite)
{
    const uint32_t pages = 6144;  // 24 MiB, beyond the 10 MiB cache
    Bytes old(static_cast<size_t>(pages) * 4096, 0);
    for (size_t i = 0; i < old.size(); i += 4096)
        old[i] = static_cast<uint8_t>(i >> 12);
    std::vector<Bx50Record> records;
    // Each record takes 2048 bytes and skips 2048, landing on the next page. The last one stands
    // at 6143 * 4096 + 2048 and jumps back by 6143 * 4096, so the second pass starts at 2048 and
    // collects the second halves.
    for (uint32_t p = 0; p < pages; p++)
        records.push_back({2048, 0, {p + 1 < pages ? 2048 : -static_cast<int64_t>(pages - 1) * 4096}});
    for (uint32_t p = 0; p < pages; p++)
        records.push_back({2048, 0, {2048}});
    uint8_t digest[20];
    memset(digest, 7, 20);
    // The two passes make 2 * 6144 * 2048 bytes, exactly the input size. The 16 diff bytes are
    // nowhere near enough for that, so the refusal has to come from the layout before the diff
    // data is used up.
    Bytes patch = bx50_delta_digest({old}, {Bytes(16, 0)}, bx50_control(records), {}, old.size(), digest, 1);
    std::string file = dir + "/file";
    write_file(file, old);
    FileState before = state_of(file);
    LogCapture log;
    EXPECT_EQ(in_place(file, patch), -1);
    EXPECT_TRUE(log.has("no free pages in file")) << log.all();
    EXPECT_TRUE(same_state(before, state_of(file)));
}

TEST_F(Patch5, CorruptDiffStreamMidRunFails)
{
    Bytes old = binary_like(60000, 41);
    Bytes neu = related(old, 42);
    write_file(dir + "/old", old);
    write_file(dir + "/new", neu);
    ASSERT_EQ(bsdiff(dir + "/old", dir + "/new", dir + "/p"), 0);
    ASSERT_EQ(bx50(quote(dir + "/p") + " " + quote(dir + "/old") + " " + quote(dir + "/bx") + " --inplace --pbzx"),
              0);
    Bytes patch = read_file(dir + "/bx");
    // The diff stream follows the 88-byte header and table and the control
    // stream; its first pbzx block is stored plain or xz: damage its tail.
    uint64_t controlSize = 0, diffSize = 0;
    for (int i = 7; i >= 0; i--) {
        // Both sizes are little-endian, so the bytes are taken from the highest down.
        controlSize = controlSize << 8 | patch[24 + i];
        diffSize = diffSize << 8 | patch[60 + i];
    }
    // 60 bytes of fixed header plus one 28-byte table entry make 88.
    size_t diffAt = 88 + controlSize;
    // Keeps the damaged range, 40 to 8 bytes before the end, inside the diff stream.
    ASSERT_GT(diffSize, 64u);
    for (size_t i = diffAt + diffSize - 40; i < diffAt + diffSize - 8; i++)
        patch[i] ^= 0x33;
    Bytes got;
    EXPECT_EQ(apply(old, patch, &got), -1);
    write_file(dir + "/file", old);
    // Only the result is checked. The damage sits near the end of the stream, so the file may
    // already have been partly rewritten by the time it is found.
    EXPECT_EQ(in_place(dir + "/file", patch), -1);
}

} // namespace
