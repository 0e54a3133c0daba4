// The file patcher: patchtool against bsdiff/bspatch, attributes and
// transparent compression carried over, same-path failures giving the file
// back as it was, and outputs that never follow links.
#include "parallel/bx_patch.h"
#include "platform/pc_file_compression.h"
#include "platform/pc_file_flags.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

constexpr uint32_t kSomeFlag = 0x1000;

class PatchFile : public testing::Test {
protected:
    void SetUp() override
    {
        dir = pbzt::temp_dir();
        queue = pc_compression_queue_create(1);
    }
    void TearDown() override
    {
        pc_compression_queue_finish(queue);
        pc_file_compression_fail_after(PCCompressionFault::Write, -1);
        sh("rm -rf " + quote(dir));
    }
    int patch_file(const std::string &in, const std::string &out, const Bytes &patch, int forceQOMP = 0,
                   bool withQueue = true)
    {
        PatchFileOptions o{0, forceQOMP, 0};
        testing::internal::CaptureStderr();
        int rc = BXPatchFile(in.c_str(), out.c_str(), patch.data(), static_cast<uint32_t>(patch.size()),
                             withQueue ? &queue : nullptr, &o, 0);
        err = testing::internal::GetCapturedStderr();
        return rc;
    }
    std::string dir, err;
    PCFileCompressionQueue *queue = nullptr;
};

struct Attrs {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    uint32_t flags;
    time_t mtime, atime;
    long mtimeNs;
};

Attrs attrs(const std::string &p)
{
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    Attrs a{st.st_uid, st.st_gid, st.st_mode & 07777, 0, st.st_mtim.tv_sec, st.st_atim.tv_sec, st.st_mtim.tv_nsec};
    EXPECT_EQ(pc_lgetflags(p.c_str(), &a.flags), 0);
    return a;
}

void set_attrs(const std::string &p, uint32_t flags)
{
    ASSERT_EQ(chown(p.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(p.c_str(), 0640), 0);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pc_fchflags(fd, flags), 0);
    struct timespec t[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
    ASSERT_EQ(futimens(fd, t), 0);
    close(fd);
}

// Input of 100 bytes; output: 60 added bytes, 10 extra, 20 added.
Bytes good_patch(const Bytes &input)
{
    return make_patch(Form::Bsdiff40, control_block({{60, 10, 20}, {20, 0, 0}}), Bytes(80, 1), Bytes(10, 2), 90,
                      input);
}

Bytes good_output(const Bytes &input)
{
    Bytes out;
    for (int i = 0; i < 60; i++)
        out.push_back(static_cast<uint8_t>(input[i] + 1));
    out.insert(out.end(), 10, 2);
    for (int i = 80; i < 100; i++)
        out.push_back(static_cast<uint8_t>(input[i] + 1));
    return out;
}

TEST_F(PatchFile, PatchtoolAgreesWithBspatch)
{
    Bytes a = pbzt::corpus(1 << 20, 31);
    std::vector<std::pair<Bytes, Bytes>> pairs = {{a, related(a, 32)},
                                                  {read_file("/usr/bin/bsdiff"), read_file("/usr/bin/bspatch")}};
    for (auto &[old, neu] : pairs) {
        write_file(dir + "/old", old);
        write_file(dir + "/new", neu);
        ASSERT_EQ(bsdiff(dir + "/old", dir + "/new", dir + "/p"), 0);
        ASSERT_EQ(v4patch(dir + "/p", dir + "/xz", "xz"), 0);
        ASSERT_EQ(v4patch(dir + "/p", dir + "/alone", "alone"), 0);
        ASSERT_EQ(v4patch(dir + "/p", dir + "/41", "41", dir + "/old"), 0);
        ASSERT_EQ(bspatch(dir + "/old", dir + "/peer", dir + "/p"), 0);
        EXPECT_TRUE(read_file(dir + "/peer") == neu);
        for (const char *form : {"p", "xz", "alone", "41"}) {
            SCOPED_TRACE(form);
            std::string out = dir + "/out-" + form;
            ASSERT_EQ(sh(std::string(PATCHTOOL_PATH) + " apply " + quote(dir + "/old") + " " + quote(out) + " " +
                         quote(dir + "/" + form)),
                      0);
            EXPECT_EQ(sh("cmp -s " + quote(out) + " " + quote(dir + "/new")), 0);
        }
    }
    std::string tool = PATCHTOOL_PATH;
    EXPECT_EQ(sh(tool + " apply 2>/dev/null"), 64);
    EXPECT_EQ(sh(tool + " apply a b c -x 2>/dev/null"), 64);
    // bsdiff's patch for another input fails its checks.
    EXPECT_EQ(sh(tool + " apply " + quote(dir + "/new") + " " + quote(dir + "/o2") + " " + quote(dir + "/41") +
                 " 2>/dev/null"),
              1);
}

TEST_F(PatchFile, AttributesAreCarriedOver)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to give files away";
    Bytes input = pbzt::random_bytes(100, 1);
    write_file(dir + "/in", input);
    set_attrs(dir + "/in", kSomeFlag);
    ASSERT_EQ(patch_file(dir + "/in", dir + "/a/b/out", good_patch(input)), 0) << err;
    Attrs o = attrs(dir + "/a/b/out");  // before reading moves the access time
    EXPECT_TRUE(read_file(dir + "/a/b/out") == good_output(input));
    EXPECT_EQ(o.uid, 1234u);
    EXPECT_EQ(o.gid, 5678u);
    EXPECT_EQ(o.mode, 0640u);
    EXPECT_EQ(o.flags, kSomeFlag);
    EXPECT_EQ(o.atime, 1500000000);
    EXPECT_EQ(o.mtime, 1600000000);
    EXPECT_EQ(o.mtimeNs, 0);
    EXPECT_EQ(attrs(dir + "/a").mode, 0755u);  // missing parents
}

TEST_F(PatchFile, CompressionFollowsTheInputOrForceQOMP)
{
    struct Case {
        const char *name;
        bool compressedInput;
        int forceQOMP;
        bool emptyOutput;
        bool queue;
        bool compressedOutput;
    } cases[] = {
        {"compressed input", true, 0, false, true, true},
        {"forceQOMP", false, 1, false, true, true},
        {"plain", false, 0, false, true, false},
        {"empty output is plain", true, 1, true, true, false},
        {"no queue writes plain", true, 0, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = pbzt::random_bytes(100, 2);
        write_file(dir + "/in", input);
        int fd = open((dir + "/in").c_str(), O_RDONLY);
        ASSERT_EQ(pc_fchflags(fd, c.compressedInput ? PC_UF_COMPRESSED | kSomeFlag : kSomeFlag), 0);
        close(fd);
        Bytes patch = c.emptyOutput ? make_patch(Form::Bsdiff40, {}, {}, {}, 0) : good_patch(input);
        ASSERT_EQ(patch_file(dir + "/in", dir + "/out", patch, c.forceQOMP, c.queue), 0) << err;
        EXPECT_TRUE(read_file(dir + "/out") == (c.emptyOutput ? Bytes{} : good_output(input)));
        uint32_t flags = attrs(dir + "/out").flags;
        EXPECT_EQ((flags & PC_UF_COMPRESSED) != 0, c.compressedOutput);
        EXPECT_EQ(flags & ~PC_UF_COMPRESSED, kSomeFlag);
    }
}

TEST_F(PatchFile, SamePathReplacesTheFile)
{
    Bytes input = pbzt::random_bytes(100, 3);
    std::string f = dir + "/f";
    write_file(f, input);
    set_attrs(f, PC_UF_COMPRESSED);
    ASSERT_EQ(patch_file(f, f, good_patch(input)), 0) << err;
    EXPECT_TRUE(read_file(f) == good_output(input));
    Attrs a = attrs(f);
    EXPECT_EQ(a.mode, 0640u);
    EXPECT_EQ(a.flags, PC_UF_COMPRESSED);
    EXPECT_EQ(a.mtime, 1600000000);
}

TEST_F(PatchFile, FailedSamePathPatchLeavesTheFileAsItWas)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to give files away";
    Bytes input = pbzt::random_bytes(100, 4);
    struct Case {
        const char *name;
        uint32_t flags;
        Bytes patch;
        int failWriteAfter;  // -1: none
    } cases[] = {
        {"cut diff block", kSomeFlag,
         make_patch(Form::Bsdiff40, control_block({{60, 10, 20}, {20, 0, 0}}), Bytes(70, 1), Bytes(10, 2), 90), -1},
        {"cut diff block, compressed", PC_UF_COMPRESSED,
         make_patch(Form::Bxdiff40Xz, control_block({{60, 10, 20}, {20, 0, 0}}), Bytes(70, 1), Bytes(10, 2), 90),
         -1},
        {"failing write", PC_UF_COMPRESSED | kSomeFlag, good_patch(input), 1},
        {"BXDIFF41 for another input", 0, make_patch(Form::Bxdiff41, {}, {}, {}, 0, Bytes(3, 3)), -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = dir + "/f";
        write_file(f, input);
        set_attrs(f, c.flags);
        const Attrs before = attrs(f);
        pc_file_compression_fail_after(PCCompressionFault::Write, c.failWriteAfter);
        LogCapture log;
        EXPECT_EQ(patch_file(f, f, c.patch), -1);
        pc_file_compression_fail_after(PCCompressionFault::Write, -1);
        EXPECT_TRUE(log.has("Patch application failed")) << log.all();
        Attrs after = attrs(f);
        EXPECT_TRUE(read_file(f) == input);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(after.mode, before.mode);
        EXPECT_EQ(after.flags, before.flags);
        EXPECT_EQ(after.mtime, before.mtime);
        EXPECT_EQ(after.atime, before.atime);
    }
}

TEST_F(PatchFile, AFailedRestoreIsReported)
{
    Bytes input = pbzt::random_bytes(100, 7);
    std::string f = dir + "/f";
    write_file(f, input);
    int fd = open(f.c_str(), O_RDONLY);
    ASSERT_EQ(pc_fchflags(fd, PC_UF_COMPRESSED), 0);
    close(fd);
    // The patch's second write fails, then the compressor for writing the
    // input back cannot be had.
    pc_file_compression_fail_after(PCCompressionFault::Write, 1);
    pc_file_compression_fail_after(PCCompressionFault::CompressorCreate, 1);
    LogCapture log;
    EXPECT_EQ(patch_file(f, f, good_patch(input)), -1);
    pc_file_compression_fail_after(PCCompressionFault::CompressorCreate, -1);
    EXPECT_TRUE(log.has("could not restore input: " + f)) << log.all();
}

TEST_F(PatchFile, OutputNeverFollowsALink)
{
    Bytes input = pbzt::random_bytes(100, 5), sentinel = {'k', 'e', 'e', 'p'};
    write_file(dir + "/in", input);
    write_file(dir + "/sentinel", sentinel);
    ASSERT_EQ(symlink((dir + "/sentinel").c_str(), (dir + "/out").c_str()), 0);
    ASSERT_EQ(patch_file(dir + "/in", dir + "/out", good_patch(input)), 0) << err;
    EXPECT_TRUE(read_file(dir + "/sentinel") == sentinel);
    struct stat st;
    ASSERT_EQ(lstat((dir + "/out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(read_file(dir + "/out") == good_output(input));

    // Beneath a root, a linked directory on the way rejects the patch.
    ASSERT_EQ(mkdir((dir + "/root").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/root/d").c_str()), 0);
    for (const char *rel : {"d/f", "d/new/f", "../elsewhere/f"}) {
        SCOPED_TRACE(rel);
        PatchFileOptions o{0, 0, 0};
        Bytes p = good_patch(input);
        testing::internal::CaptureStderr();
        EXPECT_EQ(BXPatchFileBeneath((dir + "/root").c_str(), (dir + "/in").c_str(), rel, p.data(),
                                     static_cast<uint32_t>(p.size()), &queue, &o, 0),
                  -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(sh("test -z \"$(ls -A " + quote(dir + "/elsewhere") + ")\""), 0);
        EXPECT_TRUE(read_file(dir + "/in") == input);
    }
}

TEST_F(PatchFile, ShortAndUnknownPatchesAreRefused)
{
    Bytes input = pbzt::random_bytes(100, 6);
    write_file(dir + "/in", input);
    Bytes full = good_patch(input);
    struct Case {
        Bytes patch;
        const char *message;
    };
    std::vector<Case> cases;
    for (size_t n : {size_t{0}, size_t{5}, size_t{8}, size_t{20}, size_t{31}})
        cases.push_back({Bytes(full.begin(), full.begin() + static_cast<long>(n)), "Invalid patch"});
    Bytes v41(40, 0);
    memcpy(v41.data(), "BXDIFF41", 8);
    cases.push_back({v41, "Invalid patch"});
    Bytes v50(59, 0);
    memcpy(v50.data(), "BXDIFF50", 8);
    cases.push_back({v50, "Invalid patch"});
    Bytes other = full;
    memcpy(other.data(), "ZZDIFF40", 8);
    cases.push_back({other, "Unsupported patch format"});
    v50.resize(60);
    cases.push_back({v50, "Payload stream init failed"});
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.patch.size()) + " " + c.message);
        LogCapture log;
        EXPECT_EQ(patch_file(dir + "/in", dir + "/out", c.patch), -1);
        EXPECT_TRUE(log.has(c.message)) << log.all();
        if (strcmp(c.message, "Payload stream init failed") != 0) {
            EXPECT_NE(access((dir + "/out").c_str(), F_OK), 0);
        }
        unlink((dir + "/out").c_str());
    }
}

} // namespace
