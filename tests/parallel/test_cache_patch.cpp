// QLDIFF10: random plans built by qldiff.py applied in place and between
// paths, and plans refused before the file changes.
#include "parallel/bx_patch.h"
#include "parallel/cache_patch.h"
#include "parallel/pc_utils.h"
#include "tests/common/test_env.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

class Cache : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    std::string dir;
};

int qldiff(const std::string &old, const std::string &neu, const std::string &patch, const std::string &segs)
{
    return sh("python3 " + quote(QLDIFF_PATH) + " " + quote(old) + " " + quote(neu) + " " + quote(patch) + " " + segs);
}

struct FileState {
    Bytes bytes;
    struct timespec mtime;
};

FileState state_of(const std::string &path)
{
    struct stat st{};
    stat(path.c_str(), &st);
    return {read_file(path), st.st_mtim};
}

bool same_state(const FileState &a, const FileState &b)
{
    return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// A plan and the new file it makes: input ranges never share a page and
// are taken in a shuffled order; PATCH slices are edited copies, EXTRACT
// bytes fresh; growth adds EXTRACT segments.
struct Plan {
    Bytes old, neu;
    std::string segs;
};

Plan random_plan(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    Plan p;
    size_t pages = 20 + rng() % 20;
    p.old = pbzt::corpus(pages * 4096 + rng() % 4096, seed);
    struct Range {
        size_t offset, size;
    };
    std::vector<Range> ranges;
    for (size_t page = rng() % 2; page + 3 < pages;) {
        size_t off = page * 4096 + rng() % 2048;
        size_t size = 1 + rng() % (2 * 4096);
        ranges.push_back({off, size});
        page = (off + size + 4095) / 4096 + rng() % 3;
    }
    std::shuffle(ranges.begin(), ranges.end(), rng);
    // Keep a part of the input unused: its pages are the free ones.
    ranges.resize(ranges.size() * 2 / 3);
    for (const Range &r : ranges) {
        Bytes slice(p.old.begin() + static_cast<long>(r.offset), p.old.begin() + static_cast<long>(r.offset + r.size));
        switch (rng() % 3) {
        case 0:
            p.segs += " copy:" + std::to_string(r.offset) + ":" + std::to_string(r.size);
            p.neu.insert(p.neu.end(), slice.begin(), slice.end());
            break;
        case 1: {
            Bytes edited = related(slice, rng());
            p.segs += " patch:" + std::to_string(r.offset) + ":" + std::to_string(r.size) + ":" +
                      std::to_string(edited.size());
            p.neu.insert(p.neu.end(), edited.begin(), edited.end());
            break;
        }
        default: {
            Bytes fresh = pbzt::random_bytes(1 + rng() % 6000, rng());
            p.segs += " extract:" + std::to_string(fresh.size());
            p.neu.insert(p.neu.end(), fresh.begin(), fresh.end());
        }
        }
    }
    if (seed % 2) {  // growth
        Bytes more = pbzt::corpus(p.old.size() + rng() % 30000, rng());
        p.segs += " extract:" + std::to_string(more.size());
        p.neu.insert(p.neu.end(), more.begin(), more.end());
    }
    return p;
}

TEST_F(Cache, RandomPlansApplyInPlaceAndBetweenPaths)
{
    int applied = 0, grown = 0, shrunk = 0;
    const int plans = 8 * static_cast<int>(zemt_test::scale());
    for (int i = 0; i < plans; i++) {
        SCOPED_TRACE("seed " + std::to_string(i));
        Plan p = random_plan(static_cast<uint64_t>(i) + 100);
        std::string old = dir + "/old", neu = dir + "/new", patch = dir + "/patch";
        write_file(old, p.old);
        write_file(neu, p.neu);
        ASSERT_EQ(qldiff(old, neu, patch, p.segs), 0) << p.segs;
        ASSERT_EQ(CachePatchValidate(patch.c_str(), p.old.size()), 0) << p.segs;
        std::string file = dir + "/file";
        write_file(file, p.old);
        ASSERT_EQ(CachePatch(file.c_str(), file.c_str(), patch.c_str(), nullptr, 0), 0) << p.segs;
        EXPECT_EQ(sh("cmp -s " + quote(file) + " " + quote(neu)), 0) << p.segs;
        std::string out = dir + "/out";
        chmod(old.c_str(), 0640);
        ASSERT_EQ(CachePatch(old.c_str(), out.c_str(), patch.c_str(), nullptr, 0), 0) << p.segs;
        EXPECT_EQ(sh("cmp -s " + quote(out) + " " + quote(neu)), 0);
        EXPECT_TRUE(read_file(old) == p.old);
        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        unlink(out.c_str());
        applied++;
        (p.neu.size() > p.old.size() ? grown : shrunk)++;
    }
    EXPECT_EQ(applied, plans);
    EXPECT_GT(grown, 0);
    EXPECT_GT(shrunk, 0);
}

TEST_F(Cache, CopyOntoItsOwnPageMovesTheInputFirst)
{
    Bytes old = pbzt::corpus(5 * 4096 + 100, 3);
    // Output page 0 is input page 0 shifted by 100 bytes; input page 1
    // follows as it was.
    Bytes neu(old.begin() + 100, old.begin() + 4196);
    neu.insert(neu.end(), old.begin() + 8192, old.begin() + 12288);
    std::string o = dir + "/old", n = dir + "/new", patch = dir + "/p";
    write_file(o, old);
    write_file(n, neu);
    ASSERT_EQ(qldiff(o, n, patch, "copy:100:4096 copy:8192:4096"), 0);
    ASSERT_EQ(CachePatch(o.c_str(), o.c_str(), patch.c_str(), nullptr, 0), 0);
    EXPECT_TRUE(read_file(o) == neu);
}

// A QLDIFF10 patch with one PATCH segment whose embedded patch is built by
// hand from control triples.
Bytes embedded_plan(const Bytes &input, uint32_t inOffset, uint32_t inSize, const std::vector<Triple> &triples,
                    const Bytes &diff, const Bytes &extra, uint32_t outSize)
{
    Bytes inner = make_patch(Form::Bxdiff40Xz, control_block(triples), diff, extra, outSize);
    Bytes p(32 + 16);
    memcpy(p.data(), "QLDIFF10", 8);
    put_le32(&p[8], 1);
    getBufferSHA1Digest(input.data(), static_cast<uint32_t>(input.size()), &p[12]);
    put_le32(&p[32], outSize);
    put_le32(&p[36], (1u << 30) | static_cast<uint32_t>(inner.size()));
    put_le32(&p[40], inOffset);
    put_le32(&p[44], inSize);
    p.insert(p.end(), inner.begin(), inner.end());
    return p;
}

TEST_F(Cache, RefusedPlansLeaveTheFileAlone)
{
    Bytes old = pbzt::corpus(3 * 4096 + 50, 5);
    Bytes two = pbzt::corpus(2 * 4096, 6);
    std::string o = dir + "/old", n = dir + "/new", patch = dir + "/p";
    struct Case {
        const char *name;
        const Bytes *input;
        std::string segs;  // qldiff.py segments, or empty with `bytes`
        Bytes bytes;
        const char *message;
    };
    Bytes half(old.begin(), old.begin() + 1000);
    std::vector<Case> cases = {
        {"wrong digest", &old, "--digest " + std::string(40, 'a') + " copy:0:1000", {}, "Invalid file digest: "},
        {"op 3", &old, "raw:3:10:0:10", {}, "op_bits is INVALID"},
        {"input past the end", &old, "raw:0:512:12000:512", {}, "segment input out of range: in_offset=0x2ee0 in_size=512"},
        {"wrapping input", &old, "raw:0:512:4294967040:512", {}, "segment input out of range: in_offset=0xffffff00 in_size=512"},
        {"no input", &old, "raw:1:10:4294967295:0", {}, "segment input out of range: in_offset=0xffffffff in_size=0"},
        {"wrapping output", &old, "raw:2:4294967295:0:0 raw:2:2:0:0", {},
         "segment output out of range: out_offset=0xffffffff out_size=2"},
        {"copy sizes differ", &old, "raw:0:10:0:11", {}, "segment input and output size differ for COPY"},
        {"shared input page", &old, "copy:0:100 copy:100:100", {}, "input page shared between segments: segment 1"},
        {"needs a spare page", &two, "copy:4096:4096 copy:0:4096", {}, "no free page for the output of segment 0"},
        {"position below in_offset", &old, "",
         embedded_plan(old, 4096, 4096, {{10, 0, -20}, {10, 0, 0}}, Bytes(20, 0), {}, 20),
         "invalid control values to_add=10 to_extract=0"},
        {"add past the range", &old, "", embedded_plan(old, 4096, 100, {{101, 0, 0}}, Bytes(101, 0), {}, 101),
         "invalid control values to_add=101 to_extract=0"},
        {"negative add", &old, "", embedded_plan(old, 4096, 100, {{-1, 11, 0}}, {}, Bytes(11, 0), 10),
         "invalid control values to_add=4294967295 to_extract=11"},
        {"output size differs", &old, "", embedded_plan(old, 4096, 100, {{10, 0, 0}}, Bytes(10, 0), {}, 10),
         nullptr},
    };
    // The embedded output size is the segment's: make one differ.
    put_le32(&cases.back().bytes[32], 11);
    cases.back().message = "invalid block sizes in patch control=";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(o, *c.input);
        if (c.segs.empty()) {
            write_file(patch, c.bytes);
        } else {
            // The expected output only matters for COPY checks: reuse the
            // input, whose leading bytes every COPY above names.
            Bytes neu = *c.input;
            neu.resize(std::min<size_t>(neu.size(), 200));
            if (c.segs.find("copy:4096") != std::string::npos)
                neu = Bytes(c.input->begin() + 4096, c.input->end());
            write_file(n, c.segs.find("copy") != std::string::npos ? neu : Bytes{});
            if (c.segs == "copy:4096:4096 copy:0:4096") {
                Bytes swapped(c.input->begin() + 4096, c.input->end());
                swapped.insert(swapped.end(), c.input->begin(), c.input->begin() + 4096);
                write_file(n, swapped);
            } else if (c.segs == "copy:0:100 copy:100:100" || c.segs.find("copy:0:1000") != std::string::npos) {
                write_file(n, Bytes(c.input->begin(), c.input->begin() + 1000));
            }
            ASSERT_EQ(qldiff(o, n, patch, c.segs), 0);
        }
        FileState before = state_of(o);
        LogCapture log;
        EXPECT_EQ(CachePatch(o.c_str(), o.c_str(), patch.c_str(), nullptr, 0), -1);
        bool found = false;
        for (const std::string &l : log.lines)
            found |= l.rfind(c.message, 0) == 0;
        EXPECT_TRUE(found) << log.all();
        EXPECT_TRUE(same_state(before, state_of(o)));
        // Between paths the same plan leaves no output behind.
        std::string out = dir + "/out";
        EXPECT_EQ(CachePatch(o.c_str(), out.c_str(), patch.c_str(), nullptr, 0), -1);
        EXPECT_NE(access(out.c_str(), F_OK), 0);
    }
}

TEST_F(Cache, HeaderAndSizeRefusals)
{
    Bytes old = pbzt::corpus(5000, 8);
    std::string o = dir + "/old", patch = dir + "/p";
    write_file(o, old);
    struct Case {
        const char *name;
        Bytes patch;
        const char *message;
    };
    Bytes good(48, 0);
    memcpy(good.data(), "QLDIFF10", 8);
    put_le32(&good[8], 1);
    getBufferSHA1Digest(old.data(), static_cast<uint32_t>(old.size()), &good[12]);
    std::vector<Case> cases;
    cases.push_back({"short header", Bytes(good.begin(), good.begin() + 31), "header read"});
    Bytes p = good;
    p[0] = 'X';
    cases.push_back({"magic", p, "header magic invalid"});
    p = good;
    put_le32(&p[8], 0);
    cases.push_back({"no segments", p, "header n_segments invalid: 0"});
    p = good;
    put_le32(&p[8], 0xffffffff);
    cases.push_back({"table past the end", p, "segments read"});
    p = good;
    put_le32(&p[32], 10);
    put_le32(&p[36], (2u << 30) | 100);
    cases.push_back({"data past the end", p, "segment data out of range: offset=48 length=100"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(patch, c.patch);
        FileState before = state_of(o);
        LogCapture log;
        EXPECT_EQ(CachePatchInPlace(o.c_str(), patch.c_str(), 0), -1);
        EXPECT_TRUE(log.has(c.message)) << log.all();
        EXPECT_TRUE(same_state(before, state_of(o)));
    }
}

TEST_F(Cache, CorruptExtractDataMidRunFails)
{
    Bytes old = pbzt::corpus(3 * 4096, 9);
    Bytes neu = pbzt::random_bytes(5000, 10);
    std::string o = dir + "/old", n = dir + "/new", patch = dir + "/p";
    write_file(o, old);
    write_file(n, neu);
    ASSERT_EQ(qldiff(o, n, patch, "extract:5000"), 0);
    Bytes p = read_file(patch);
    for (size_t i = p.size() - 200; i < p.size() - 100; i++)
        p[i] ^= 0x41;
    write_file(patch, p);
    EXPECT_EQ(CachePatchInPlace(o.c_str(), patch.c_str(), 0), -1);
}

} // namespace
