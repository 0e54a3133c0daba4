// The patch driver on scripted assets directories: identification and
// sizes, hostile removal and link lists, patch runs over a tree checked
// against bsdiff's own outputs, and the payload chunk list.
#include "parallel/parallel_patch.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_compression.h"
#include "platform/pc_threads.h"
#include "tests/parallel/lib/archive_test_util.h"
#include "tests/parallel/lib/patch_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <map>

using namespace patcht;
using pbzt::quote;
using pbzt::read_file;
using pbzt::sh;
using pbzt::write_file;

namespace {

// Every test starts with three sibling directories under one fresh temporary directory. Because
// outside sits next to target, a list entry such as ../outside/sentinel really does lead from
// target to an existing file, so a driver that followed it would leave visible damage instead of
// failing on a missing path.
class Driver : public testing::Test {
protected:
    void SetUp() override
    {
        dir = pbzt::temp_dir();
        assets = dir + "/assets";
        target = dir + "/target";
        outside = dir + "/outside";
        for (const std::string &d : {assets, target, outside})
            mkdir(d.c_str(), 0755);
        write_file(outside + "/sentinel", {'s'});
    }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    // Creates the parent directories first, so callers can name nested files directly. The path
    // must contain a slash: without one, rfind returns npos, the whole path counts as the
    // directory, and mkdir would take the file's own name.
    void put(const std::string &path, const std::string &text)
    {
        std::string d = path.substr(0, path.rfind('/'));
        sh("mkdir -p " + quote(d));
        write_file(path, Bytes(text.begin(), text.end()));
    }
    // Uses lstat so that a symbolic link counts by itself, whether or not its destination exists.
    // The removal cases need this: they expect target/ldir to be gone while the directory it
    // pointed to is still there. Links in the middle of a path are still followed.
    bool exists(const std::string &path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }
    std::string dir, assets, target, outside;
};

TEST_F(Driver, IdentifyAssets)
{
    struct Case {
        const char *name;
        std::vector<std::string> present;  // names ending in '/' are directories
        int expected;
    } cases[] = {
        {"full", {"patches/", "payload", "removed.txt", "links.txt", "prepare_patches/", "prepare_payload"}, 1},
        {"payload only", {"payload", "links.txt", "prepare_payload"}, 2},
        {"multi-pass",
         {"patches/", "payload_chunks.txt", "payload.000", "removed.txt", "links.txt", "prepare_patches/",
          "prepare_payload"},
         3},
        {"chunk list beside a payload",
         {"patches/", "payload", "payload_chunks.txt", "payload.000", "removed.txt", "links.txt", "prepare_patches/",
          "prepare_payload"},
         -1},
        {"multi-pass without chunk 0",
         {"patches/", "payload_chunks.txt", "payload.001", "removed.txt", "links.txt", "prepare_patches/",
          "prepare_payload"},
         -1},
        {"nothing", {}, -1},
    };
    // The assets directory is rebuilt for each case, because a leftover name from the previous one
    // would change the identification. For example, a surviving payload would turn the multi-pass
    // case from 3 into -1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sh("rm -rf " + quote(assets) + " && mkdir " + quote(assets));
        for (const std::string &n : c.present) {
            if (n.back() == '/')
                mkdir((assets + "/" + n).c_str(), 0755);
            else
                put(assets + "/" + n, "x");
        }
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParallelPatchIdentifyAssets(assets.c_str()), c.expected);
        testing::internal::GetCapturedStderr();
        // The full message is compared only for the empty directory, where all eight presence
        // flags are zero. The other two -1 cases are checked by their result alone.
        if (c.expected == -1 && c.present.empty()) {
            EXPECT_TRUE(log.has("Invalid assets: patches=0 payload=0 multipass_payload=0 removed=0 links=0 "
                                "prepare_patches=0 prepare_payload=0 chunk_list=0"));
        }
    }
}

TEST_F(Driver, AssetSizes)
{
    // Patch bytes are summed through subdirectories: 100 for patches/a plus 50 for patches/d/b
    // gives the 150 expected below. The file in prepare_patches must not be added in this mode.
    put(assets + "/patches/a", std::string(100, 'a'));
    put(assets + "/patches/d/b", std::string(50, 'b'));
    put(assets + "/prepare_patches/c", std::string(7, 'c'));
    put(assets + "/payload", std::string(1000, 'p'));
    put(assets + "/payload.000", std::string(10, '0'));
    // There is no payload.001, so the total is 1000 for payload plus 10 for payload.000, and these
    // 20 bytes stay out of it.
    put(assets + "/payload.002", std::string(20, '2'));
    ParallelPatchAssetsSize s;
    ASSERT_EQ(ParallelPatchGetAssetsSize(assets.c_str(), 0, &s), 0);
    EXPECT_EQ(s.patchBytes, 150u);
    EXPECT_EQ(s.payloadBytes, 1010u);  // the scan stops at the gap
    ASSERT_EQ(ParallelPatchGetAssetsSize(assets.c_str(), 1, &s), 0);
    EXPECT_EQ(s.patchBytes, 7u);  // prepare mode counts what it walks
    EXPECT_EQ(s.payloadBytes, 0u);
    unlink((assets + "/payload.000").c_str());
    unlink((assets + "/payload.002").c_str());
    // With chunks 000 and 002 gone, the first chunk present is number 5, and it is still counted:
    // 1000 + 5 = 1005. Missing numbers before the first chunk therefore do not end the scan; only
    // a gap after a found chunk does.
    put(assets + "/payload.005", std::string(5, '5'));
    ASSERT_EQ(ParallelPatchGetAssetsSize(assets.c_str(), 0, &s), 0);
    EXPECT_EQ(s.payloadBytes, 1005u);
    PatchCounts c;
    ASSERT_EQ(countPatches((assets + "/patches").c_str(), &c), 0);
    // Two regular files are counted; the directory d that holds one of them is not.
    EXPECT_EQ(c.count, 2);
    EXPECT_EQ(c.bytes, 150u);
}

TEST_F(Driver, RemovalList)
{
    struct Case {
        const char *name;
        std::string list;
        int rc;
        std::vector<std::string> gone, kept;  // relative to dir
    };
    // The line is 1107 characters long and ends in /victim. It has to be refused as a whole, and
    // the victim file in target shows that no part of it was used as an entry of its own.
    std::string longLine = std::string(1100, 'x') + "/victim";
    // Entries take effect one by one, with no rollback: in "a\n..\n" the file a is already gone
    // when the parent reference makes the run return -1. A name that does not exist, such as
    // missing in the first case, is not an error.
    std::vector<Case> cases = {
        {"plain entries, an empty line skipped", "a\n\nd\nmissing\n", 0, {"target/a", "target/d"}, {"target"}},
        {"an absolute line stays inside", "/a\n", 0, {"target/a"}, {"target/d"}},
        {"parent reference", "a\n..\n", -1, {"target/a"}, {"target", "outside/sentinel"}},
        {"parent inside the path", "d/../../outside/sentinel\n", -1, {}, {"outside/sentinel", "target/d"}},
        {"overlong line", longLine + "\n", -1, {}, {"target/victim"}},
        {"through a link", "ldir/sentinel\n", -1, {}, {"outside/sentinel"}},
        {"trailing slash on a linked directory removes the link", "ldir/\n", 0, {"target/ldir"},
         {"outside/sentinel"}},
        {"the target itself", "/\n.\n", -1, {}, {"target", "target/a"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Target is rebuilt for each case, since earlier ones delete from it. The outside
        // directory is not, so a sentinel lost in one case also fails the later cases that list it
        // as kept.
        sh("rm -rf " + quote(target) + " && mkdir " + quote(target));
        put(target + "/a", "a");
        put(target + "/d/e", "e");
        put(target + "/victim", "v");
        symlink(outside.c_str(), (target + "/ldir").c_str());
        put(assets + "/removed.txt", c.list);
        ParallelPatchListParameters p{0, target.c_str(), assets.c_str(), 0};
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParallelPatchRemoveFiles(&p), c.rc);
        testing::internal::GetCapturedStderr();
        // The list is deleted only after a run without errors. After a failure it has to remain,
        // so its presence must match a non-zero result exactly.
        EXPECT_EQ(exists(assets + "/removed.txt"), c.rc != 0);
        for (const std::string &g : c.gone)
            EXPECT_FALSE(exists(dir + "/" + g)) << g;
        for (const std::string &k : c.kept)
            EXPECT_TRUE(exists(dir + "/" + k)) << k;
        // An entry that passes through a linked directory is also refused with -1, but it is
        // exempt from the check for this message, which covers entries rejected for their own
        // text.
        if (c.rc != 0 && std::string(c.name) != "through a link") {
            EXPECT_NE(log.all().find("unsafe path in removal list: "), std::string::npos) << log.all();
        }
    }
    // No list: nothing to do.
    unlink((assets + "/removed.txt").c_str());
    // This call relies on the unlink above: the last case failed and so left its list in place. A
    // missing list counts as success.
    ParallelPatchListParameters p{1, target.c_str(), assets.c_str(), 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParallelPatchRemoveFiles(&p), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("List of files to remove is missing, OK"),
              std::string::npos);
}

TEST_F(Driver, LinkList)
{
    struct Case {
        const char *name;
        std::string list;
        int rc;
        std::vector<std::pair<std::string, std::string>> linked;  // link, source
        std::vector<std::string> kept, absent;
    };
    // A line starting with = sets the current source, and each + line links a name to it. In the
    // first case b and p/q/r share the file of a, then the source changes to d/e and the existing
    // old is replaced by a link to that.
    std::vector<Case> cases = {
        {"links, missing parents, a file replaced", "=a\n+b\n+p/q/r\n=d/e\n+old\n", 0,
         {{"b", "a"}, {"p/q/r", "a"}, {"old", "d/e"}}, {}, {}},
        {"a link before any source", "+old\n=a\n+c\n", -1, {{"c", "a"}}, {"old"}, {}},
        {"parent reference in a source", "=../outside/sentinel\n+s\n", -1, {}, {"old"}, {"s"}},
        {"parent reference in a link", "=a\n+../outside/x\n", -1, {}, {}, {"../outside/x"}},
        {"through a linked directory", "=a\n+ldir/x\n", -1, {}, {}, {"../outside/x"}},
        {"an invalid line", "#x\n=a\n+c\n", -1, {{"c", "a"}}, {}, {}},
    };
    // A bad line makes the result -1 but does not end the run. In "+old\n=a\n+c\n" the first line
    // has no source and leaves old alone, yet c is still linked to a afterwards.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sh("rm -rf " + quote(target) + " && mkdir " + quote(target));
        put(target + "/a", "a");
        put(target + "/d/e", "e");
        put(target + "/old", "o");
        symlink(outside.c_str(), (target + "/ldir").c_str());
        put(assets + "/links.txt", c.list);
        ParallelPatchListParameters p{0, target.c_str(), assets.c_str(), 0};
        testing::internal::CaptureStderr();
        EXPECT_EQ(ParallelPatchLinkFiles(&p), c.rc);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(exists(assets + "/links.txt"), c.rc != 0);
        for (const auto &[link, source] : c.linked) {
            struct stat a, b;
            ASSERT_EQ(stat((target + "/" + link).c_str(), &a), 0) << link;
            ASSERT_EQ(stat((target + "/" + source).c_str(), &b), 0);
            // Equal inode numbers show that both names lead to one file. Comparing contents would
            // not be enough, because a plain copy would pass too.
            EXPECT_EQ(a.st_ino, b.st_ino) << link;
        }
        // Every name in kept is expected to hold the single byte o, so this list can only name the
        // file old as it was written at the top of the loop.
        for (const std::string &k : c.kept) {
            EXPECT_EQ(read_file(target + "/" + k), Bytes{'o'}) << k;
        }
        // Names are resolved from target, so ../outside/x checks that nothing was created in the
        // sibling directory.
        for (const std::string &g : c.absent)
            EXPECT_FALSE(exists(target + "/" + g)) << g;
        EXPECT_TRUE(exists(outside + "/sentinel"));
    }
}

// Collects each reported percentage in order. The callback is a static function with an untyped
// argument, so the object has to be passed as progressArg and must outlive the run.
struct Progress {
    std::vector<int> seen;
    static void call(void *arg, int percent) { static_cast<Progress *>(arg)->seen.push_back(percent); }
};

TEST_F(Driver, PatchRunOverATree)
{
    // Originals in orig/, their patched forms expected in target/.
    std::string orig = dir + "/orig";
    std::map<std::string, Bytes> expected;
    std::vector<std::string> names = {"a", "d/b", "d/e/c", "f"};
    // Builds four originals of 3000, 8000, 13000 and 18000 bytes at different depths. The patch
    // for each is produced by bsdiff itself, and the new version is kept in memory as the result
    // to compare with.
    for (size_t i = 0; i < names.size(); i++) {
        Bytes old = pbzt::corpus(3000 + 5000 * i, 40 + i), neu = related(old, 50 + i);
        write_file(dir + "/old", old);
        write_file(dir + "/new", neu);
        // The empty put is there for its side effect of creating the parent directories;
        // write_file then stores the real bytes. The patch path below is prepared the same way
        // before bsdiff writes to it.
        put(orig + "/" + names[i], "");
        write_file(orig + "/" + names[i], old);
        put(assets + "/patches/" + names[i], "");
        ASSERT_EQ(bsdiff(dir + "/old", dir + "/new", assets + "/patches/" + names[i]), 0);
        expected[names[i]] = neu;
    }
    // The patch for f is rewritten with xz and moved over the original one, so a single run has to
    // handle patches with different compression.
    ASSERT_EQ(v4patch(assets + "/patches/f", assets + "/patches/f.xz", "xz"), 0);
    sh("mv " + quote(assets + "/patches/f.xz") + " " + quote(assets + "/patches/f"));
    // Two patches that cannot be recognised: one has only five bytes, fewer than the eight of a
    // BSDIFF40 signature, and the other is long enough but starts with unknown bytes. Both have an
    // original, so a missing input is not the reason for their rejection.
    put(assets + "/patches/short", "BSDIF");
    put(assets + "/patches/d/unknown", "ZZDIFF40 and more bytes than eight");
    put(orig + "/short", "x");
    put(orig + "/d/unknown", "x");
    // A patch whose output path runs through a link out of the target.
    symlink(outside.c_str(), (target + "/ldir").c_str());
    put(orig + "/ldir/sentinel", "");
    put(assets + "/patches/ldir/sentinel", "");
    // The patch is a valid copy of the one for a, and the original written next has the bytes of
    // a. The patch would therefore apply, and only the output path through ldir can cause its
    // rejection.
    sh("cp " + quote(assets + "/patches/a") + " " + quote(assets + "/patches/ldir/sentinel"));
    write_file(orig + "/ldir/sentinel", read_file(orig + "/a"));

    std::vector<std::string> rejected;
    Progress progress;
    ParallelPatchParameters p{};
    p.origDir = orig.c_str();
    p.targetDir = target.c_str();
    p.assetsDir = assets.c_str();
    p.nWorkerThreads = 8;
    p.rejected = &rejected;
    p.progress = Progress::call;
    p.progressArg = &progress;
    testing::internal::CaptureStderr();
    // Rejected patches do not fail the run: the result is 0 and their names are returned through
    // the rejected vector, relative to the patches directory.
    ASSERT_EQ(ParallelPatchApplyPatches(&p), 0);
    testing::internal::GetCapturedStderr();
    for (const auto &[name, bytes] : expected) {
        EXPECT_TRUE(read_file(target + "/" + name) == bytes) << name;
    }
    // Eight workers finish in no fixed order, so the names are sorted before they are compared.
    std::sort(rejected.begin(), rejected.end());
    EXPECT_EQ(rejected, (std::vector<std::string>{"d/unknown", "ldir/sentinel", "short"}));
    EXPECT_EQ(read_file(outside + "/sentinel"), Bytes{'s'});
    // Since keepAssets is left at zero, the patch directory is removed after the run even though
    // three of its patches were rejected.
    EXPECT_FALSE(exists(assets + "/patches"));
    ASSERT_FALSE(progress.seen.empty());
    EXPECT_TRUE(std::is_sorted(progress.seen.begin(), progress.seen.end()));
    EXPECT_EQ(progress.seen.back(), 100);
    // Values may repeat but never go back, and 100 must be reported exactly once, as the last
    // value.
    EXPECT_EQ(std::count(progress.seen.begin(), progress.seen.end(), 100), 1);
}

TEST_F(Driver, PatchRunEntriesAndChoices)
{
    ParallelPatchParameters p{};
    p.targetDir = target.c_str();
    p.assetsDir = assets.c_str();
    p.nWorkerThreads = 0;
    // The parameters are checked before any work, and each refusal has its own code: 256 for a
    // null pointer and 257 for a worker count of zero.
    EXPECT_EQ(ParallelPatchApplyPatches(nullptr), pc_composite_code(1, 0, 256));
    EXPECT_EQ(ParallelPatchApplyPatches(&p), pc_composite_code(1, 0, 257));
    p.nWorkerThreads = 1;
    EXPECT_EQ(ParallelPatchApplyPatches(&p), 0);  // no patch directory
    std::string missing = dir + "/missing";
    p.origDir = target.c_str();
    p.targetDir = missing.c_str();
    testing::internal::CaptureStderr();
    // There is still no patch directory at this point, which alone would give 0 as above. The
    // missing target is reported all the same, so it is checked first.
    EXPECT_EQ(ParallelPatchApplyPatches(&p), pc_composite_code(1, 0, 273));
    testing::internal::GetCapturedStderr();
    // With no original directory, the patches below read their old file from target and write the
    // result to the same path.
    p.origDir = nullptr;
    p.targetDir = target.c_str();

    // BXDIFF50: the in-place engine only for the same path, an in-place
    // patch and an uncompressed file; otherwise the file patcher. A full
    // replacement cannot be applied in place and is rejected there.
    Bytes hello{'h', 'e', 'l', 'l', 'o'};
    Bytes delta = bx50_delta({{'i'}}, {Bytes{}}, bx50_control({{0, 5, {0}}}), hello, hello, 1);
    write_file(target + "/inplace", {'i'});
    put(assets + "/patches/inplace", "");
    write_file(assets + "/patches/inplace", delta);
    write_file(target + "/copy", {'c'});
    put(assets + "/patches/copy", "");
    write_file(assets + "/patches/copy", bx50_full(hello, 0));
    write_file(target + "/full", {'f'});
    put(assets + "/patches/full", "");
    write_file(assets + "/patches/full", bx50_full(hello, 1));
    Bytes broken = bx50_full(hello, 0);
    broken[40] ^= 1;  // the output digest
    write_file(target + "/broken", {'b'});
    put(assets + "/patches/broken", "");
    write_file(assets + "/patches/broken", broken);
    std::vector<std::string> rejected;
    p.rejected = &rejected;
    // The patches have to survive this run, because the two failing runs at the end use the same
    // directory again.
    p.keepAssets = 1;
    LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParallelPatchApplyPatches(&p), 0);
    testing::internal::GetCapturedStderr();
    std::sort(rejected.begin(), rejected.end());
    EXPECT_EQ(rejected, (std::vector<std::string>{"broken", "full"}));
    EXPECT_TRUE(log.has("Input doesn't match any of the expected patch inputs")) << log.all();
    EXPECT_EQ(read_file(target + "/inplace"), hello);
    EXPECT_EQ(read_file(target + "/copy"), hello);
    EXPECT_EQ(read_file(target + "/full"), Bytes{'f'});  // the in-place refusal leaves it alone
    EXPECT_EQ(read_file(target + "/broken"), Bytes{'b'});  // a failed same-path patch gives the file back
    EXPECT_TRUE(exists(assets + "/patches/inplace"));

    // No compression queue: no patch is walked; no patch thread: the same.
    rejected.clear();
    pc_file_compression_fail_after(PCCompressionFault::QueueCreate, 0);
    EXPECT_EQ(ParallelPatchApplyPatches(&p), pc_composite_code(1, 0, 326));
    pc_thread_fail_after(0);
    // The different code shows that this run got past the queue creation and failed at the thread
    // start. The thread fault is then switched off with -1, since it would otherwise reach threads
    // started by later tests.
    EXPECT_EQ(ParallelPatchApplyPatches(&p), pc_composite_code(1, 0, 350));
    pc_thread_fail_after(-1);
    EXPECT_TRUE(rejected.empty());
}

TEST_F(Driver, ProgressPercent)
{
    EXPECT_EQ(patchProgressPercent(0, 10), 0);
    // Patch progress is rounded down: 99.9 percent gives 99, so 100 appears only when everything
    // is done.
    EXPECT_EQ(patchProgressPercent(999, 1000), 99);
    EXPECT_EQ(patchProgressPercent(99999, 100000), 99);
    EXPECT_EQ(patchProgressPercent(1000, 1000), 100);
    EXPECT_EQ(patchProgressPercent(uint64_t{5} << 32, uint64_t{10} << 32), 50);  // past 4 GiB
    // Payload progress rounds up instead, so 0.1 percent already shows as 1. It is still held at
    // 99 until the last byte, as the next line checks with one byte missing out of a billion.
    EXPECT_EQ(payloadProgressPercent(1, 1000), 1);
    EXPECT_EQ(payloadProgressPercent(999999999, 1000000000), 99);
    EXPECT_EQ(payloadProgressPercent(7, 7), 100);
}

TEST_F(Driver, PayloadReadsReportProgressOverTheWholeSet)
{
    put(dir + "/payload", std::string(1000, 'p'));
    Progress progress;
    // The total of 1500 covers both files read below, 1000 and 500 bytes. The byte count is
    // reached through a pointer into the same object, so the state must not be copied after the
    // next line sets it.
    PayloadReadState state{-1, nullptr, 1500, Progress::call, &progress, 0};
    state.bytesRead = &state.counter;
    state.fd = open((dir + "/payload").c_str(), O_RDONLY);
    ASSERT_GE(state.fd, 0);
    uint8_t buf[300];
    // A read of zero bytes returns 0 and reports nothing; the list of percentages below starts at
    // 20, not at 0.
    EXPECT_EQ(fdRead(&state, buf, 0), 0);
    int64_t n, total = 0;
    while ((n = fdRead(&state, buf, sizeof buf)) > 0)
        total += n;
    EXPECT_EQ(total, 1000);
    close(state.fd);
    // The second file of the set carries on where the first ended.
    put(dir + "/chunk", std::string(500, 'c'));
    state.fd = open((dir + "/chunk").c_str(), O_RDONLY);
    EXPECT_EQ(fdRead(&state, buf, 300), 300);
    EXPECT_EQ(fdRead(&state, buf, 300), 200);
    close(state.fd);
    // The reads end at 300, 600, 900, 1000, 1300 and 1500 of 1500 bytes. 1000 is 66.7 percent and
    // shows as 67, and 1300 is 86.7 and shows as 87. The read that found the end of the first file
    // adds no entry.
    EXPECT_EQ(progress.seen, (std::vector<int>{20, 40, 60, 67, 87, 100}));
    state.fd = -1;
    EXPECT_EQ(fdRead(&state, buf, 10), -1);
}

// Records the size passed to each resize request and returns 0 to let the extraction continue.
struct Resizes {
    std::vector<size_t> usage;
    static int call(void *arg, const char *, size_t u)
    {
        static_cast<Resizes *>(arg)->usage.push_back(u);
        return 0;
    }
};

TEST_F(Driver, PayloadChunkList)
{
    ParallelPatchExtractParameters p{};
    p.targetDir = target.c_str();
    p.assetsDir = assets.c_str();
    p.nWorkerThreads = 1;
    Resizes resizes;
    p.resize = Resizes::call;
    p.resizeArg = &resizes;
    EXPECT_EQ(ParallelPatchExtractPayload(&p), 0);  // nothing to extract

    // The list names chunks 0 and 1, but only payload.001 exists, as after a first pass that has
    // used up chunk 0. The run must go on with chunk 1, so the only resize request carries its
    // value, 200.
    put(assets + "/payload_chunks.txt", "0: 100\n1: 200\n");
    put(assets + "/payload.001", "chunk");
    LogCapture log;
    testing::internal::CaptureStderr();
    int32_t rc = ParallelPatchExtractPayload(&p);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(resizes.usage, (std::vector<size_t>{200}));
    // Not an archive: the reader's failure is the result and the chunk stays.
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(exists(assets + "/payload.001"));

    // Chunk numbers in the list must follow each other; going from 0 to 2 is refused with its own
    // code, although payload.001 is still there.
    put(assets + "/payload_chunks.txt", "0: 100\n2: 200\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParallelPatchExtractPayload(&p), pc_composite_code(1, 1, 468));
    testing::internal::GetCapturedStderr();

    // A missing target is created.
    std::string fresh = dir + "/fresh";
    p.targetDir = fresh.c_str();
    unlink((assets + "/payload_chunks.txt").c_str());
    // The chunk file payload.001 is still in the assets directory, but without the list it is not
    // considered, so there is nothing to extract and the result is 0.
    EXPECT_EQ(ParallelPatchExtractPayload(&p), 0);
    EXPECT_TRUE(exists(fresh));
}

TEST_F(Driver, PatchtoolRunRefusesHostileLists)
{
    put(target + "/keep", "k");
    symlink(outside.c_str(), (target + "/ldir").c_str());
    put(assets + "/removed.txt", "\n..\nldir/sentinel\n" + std::string(1500, 'y') + "/keep\n");
    // No line here may create a link: +keep comes before any source, the source on the second line
    // is refused, and +stolen is therefore left without one.
    put(assets + "/links.txt", "+keep\n=../outside/sentinel\n+stolen\n");
    std::string out = dir + "/out.txt";
    int rc = sh(std::string(PATCHTOOL_PATH) + " run " + quote(assets) + " " + quote(target) + " > " + quote(out) +
                " 2>/dev/null");
    EXPECT_EQ(rc, 1);
    Bytes text = read_file(out);
    std::string s(text.begin(), text.end());
    // Both results must appear in the output, so a failed removal does not keep the tool from
    // going on to the link list.
    EXPECT_NE(s.find("remove -1"), std::string::npos) << s;
    EXPECT_NE(s.find("link -1"), std::string::npos) << s;
    EXPECT_TRUE(exists(target + "/keep"));
    EXPECT_TRUE(exists(outside + "/sentinel"));
    EXPECT_FALSE(exists(target + "/stolen"));
    EXPECT_TRUE(exists(assets + "/removed.txt"));
    EXPECT_TRUE(exists(assets + "/links.txt"));
}

} // namespace

namespace {

// Lists path, type, mode, numeric owner and group, size and link destination of each entry,
// followed by a checksum of each regular file. Sorting makes two trees comparable whatever order
// find visits them in. The root itself and all timestamps are left out, so they may differ.
std::string tree_listing(const std::string &root)
{
    return arct::run("cd " + quote(root) +
                         " && find . -mindepth 1 -printf '%p %y %m %U %G %s %l\\n' | sort && "
                         "find . -type f -exec sha256sum {} + | sort");
}

} // namespace

TEST_F(Driver, PayloadsExtractLikeCpio)
{
    const std::string src = dir + "/src", ref = dir + "/ref";
    // The tree holds one entry of each kind the extraction must reproduce: a small and a larger
    // file, directories, a relative link and a FIFO. Changing the owner to 5:6 normally needs
    // root, and without that right this assertion stops the test.
    ASSERT_EQ(sh("mkdir -p " + quote(src) + "/d/e && cd " + quote(src) +
                 " && printf hello > f && seq 20000 > d/big && ln -s ../f d/lnk && mkfifo p && "
                 "chown 5:6 d/big && chmod 0600 d/big"),
              0);
    const std::string cpio = dir + "/a.cpio";
    ASSERT_EQ(sh("cd " + quote(src) + " && find . | cpio -o -H newc > " + quote(cpio) + " 2>/dev/null"), 0);
    ASSERT_EQ(sh("mkdir " + quote(ref) + " && cd " + quote(ref) + " && cpio -idm --no-absolute-filenames < " +
                 quote(cpio) + " 2>/dev/null"),
              0);
    // The reference is what cpio itself extracts from the archive, not the source tree, so the
    // driver is compared with cpio's own handling of modes and owners.
    const std::string want = tree_listing(ref);
    ParallelPatchExtractParameters p{};
    p.targetDir = target.c_str();
    p.assetsDir = assets.c_str();
    p.nWorkerThreads = 2;
    // A single pbz payload, then the same archive as a gzip chunk.
    ASSERT_EQ(sh(std::string(PBZFILTER_PATH) + " -e -b 64k < " + quote(cpio) + " > " + quote(assets + "/payload")),
              0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParallelPatchExtractPayload(&p), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree_listing(target), want);
    EXPECT_FALSE(exists(assets + "/payload"));

    sh("rm -rf " + quote(target) + " && mkdir " + quote(target));
    put(assets + "/payload_chunks.txt", "0: 100\n");
    // The chunk holds the same archive in gzip form, and no parameter announces the change, so the
    // format has to be recognised from the data. No resize callback is set either, which must not
    // stop the extraction.
    ASSERT_EQ(sh("gzip -c < " + quote(cpio) + " > " + quote(assets + "/payload.000")), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(ParallelPatchExtractPayload(&p), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tree_listing(target), want);
    EXPECT_FALSE(exists(assets + "/payload.000"));
}
