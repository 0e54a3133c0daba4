// The converter end to end on kit images through the program, its options
// and statistics, the watchdog, and what a failing or dry run leaves of the
// HFS Plus volume.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hfs/dazu.h"
#include "hfs/hfs2zemt.h"
#include "hfs/hfs_io.h"
#include "hfs/hfs_unicode.h"
#include "hfs/hfs_btree.h"
#include "hfs/hfs_vol.h"
#include "platform/crypto_mount.h"
#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_mount.h"
#include "nx/zemt.h"
#include "tests/hfs/lib/hfs_fixture_file.h"
#include "tests/hfs/lib/hfs_format_into.h"

namespace {

// status stays -1 until run fills it with an exit code, or with 128 plus a signal number.
struct Result {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened reads as an empty string, so callers see missing output as text
// that fails to match.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Result run(const std::string &cmd)
{
    static int n = 0;
    // The process id keeps parallel test processes apart, the counter keeps the commands of one
    // process apart.
    std::string base = ::testing::TempDir() + "hfs2zemt_run" + std::to_string(getpid()) + "_" + std::to_string(n++);
    // The redirections are appended to the command text, so in a pipeline they bind to the last
    // program only. The text goes through the shell, which is why callers may put variable
    // assignments in front of the program and why they quote paths.
    std::string full = cmd + " > " + base + ".out 2> " + base + ".err";
    Result r;
    int s = std::system(full.c_str());
    r.status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    r.out = slurp(base + ".out");
    r.err = slurp(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return r;
}

// key=value words of the line starting with `prefix`.
std::map<std::string, std::string> stats_line(const std::string &text, const std::string &prefix)
{
    // Words of all matching lines go into one map, where a later value replaces an earlier one.
    // With no matching line the map is empty, and a lookup with [] yields an empty string that
    // fails the comparison with an expected number.
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The prefix may stand anywhere in the line, and words before it are ignored. For "postV=1
        // r=0 p=100" the map gets postV, r and p; a word without '=' is dropped.
        size_t at = line.find(prefix);
        if (at == std::string::npos)
            continue;
        std::istringstream words(line.substr(at));
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            if (eq != std::string::npos)
                kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
    }
    return kv;
}

// Bytes of every block the image's HFS Plus bitmap marks in use.
std::map<uint64_t, std::vector<uint8_t>> allocated_blocks(const std::string &path)
{
    std::map<uint64_t, std::vector<uint8_t>> out;
    hfs_kit::Opened o;
    // Read-only use: a volume refused for conversion still has its bitmap.
    const uint8_t force = g_hfs_settings.force;
    g_hfs_settings.force = 1;
    testing::internal::CaptureStderr();
    bool opened = hfs_kit::open_device(path, &o) && hfs_kit::open_slice(&o) == 0;
    testing::internal::GetCapturedStderr();
    // Restored before the early return, so a volume that fails to open does not leave force set
    // for later code in this process.
    g_hfs_settings.force = force;
    // An empty map means that the volume or its bitmap could not be read. Two such maps would
    // compare equal, so a caller that compares before and after needs a first map that is not
    // empty, as FixtureTable asserts.
    if (!opened)
        return out;
    std::vector<uint8_t> bitmap(static_cast<size_t>(hfs_stream_alloc_bytes(o.vol.allocation)));
    if (hfs_read(o.vol.allocation, 0, static_cast<uint32_t>(bitmap.size()), bitmap.data()) != 0)
        return out;
    std::vector<uint8_t> bytes = hfs_kit::read_file(path);
    const uint32_t bs = o.vol.block_size;
    // The bitmap starts at the most significant bit of each byte. Block 0 is bit 7 of byte 0, and
    // block 10 is in byte 1, shifted down by 7 - 2 = 5.
    for (uint64_t b = 0; b < o.vol.total_blocks; b++)
        if ((bitmap[b / 8] >> (7 - b % 8)) & 1)
            out[b] = std::vector<uint8_t>(bytes.begin() + b * bs, bytes.begin() + (b + 1) * bs);
    return out;
}

// path -> data fork bytes of every regular file, read through the HFS Plus
// readers before the conversion.
std::map<std::string, std::vector<uint8_t>> source_files(const std::string &path)
{
    std::map<std::string, std::vector<uint8_t>> out;
    hfs_kit::Opened o;
    if (!hfs_kit::open_device(path, &o) || hfs_kit::open_slice(&o) != 0)
        return out;
    struct File {
        uint32_t parent, id;
        std::string name;
        std::vector<uint8_t> rec;
    };
    // The scan only collects. Paths are built after it, because a file's record may come before
    // those of the folders above it.
    struct Walk {
        std::vector<File> files;
        std::map<uint32_t, std::pair<uint32_t, std::string>> folders;
    } w;
    // The lambda captures nothing, so that it converts to the plain function pointer the scan
    // takes; its state comes in through arg. It returns 0 for records it has no use for, so a
    // short record or a thread does not count as an error.
    auto cb = [](void *arg, const hfs_record *r, int *) {
        auto *w = static_cast<Walk *>(arg);
        if (r->data_len < 2 || r->key_len < 8)
            return 0;
        uint16_t type = be16(r->data);
        uint8_t name[1024];
        size_t len = sizeof name;
        // Catalog key layout: a 2-byte key length, the parent id at byte 2, the name's length in
        // UTF-16 units at 6 and the name itself at 8. A name that fails to convert is kept as
        // empty.
        if (hfs_utf16_to_utf8(reinterpret_cast<const uint16_t *>(r->key + 8), be16(r->key, 6), name, &len) != 0)
            len = 0;
        std::string n(reinterpret_cast<char *>(name), len);
        uint32_t parent = be32(r->key, 2);
        if (type == HFSP_FOLDER_RECORD && r->data_len >= 12)
            w->folders[be32(r->data, 8)] = {parent, n};
        // Only regular files are taken: the top four bits of the mode at byte 42 must be 8, which
        // leaves out symbolic links. The whole record is copied, because its fork data is used
        // after the scan has returned.
        if (type == HFSP_FILE_RECORD && r->data_len >= sizeof(hfsp_file) && (be16(r->data, 42) & 0xF000) == 0x8000)
            w->files.push_back({parent, be32(r->data, 8), n, std::vector<uint8_t>(r->data, r->data + r->data_len)});
        return 0;
    };
    if (hfs_btree_scan_b(o.vol.catalog, cb, &w) != 0)
        return out;
    for (const File &f : w.files) {
        // The special files are HFS Plus metadata, not converted.
        if (f.id == o.vol.journal_id || f.id == o.vol.journal_info_id || f.id == o.vol.hotfiles_id)
            continue;
        std::string p = f.name;
        bool under_root = false;
        // Puts folder names in front until the root is reached: "f" becomes "b/f", then "a/b/f".
        // The limit of 64 steps ends the walk even if the parent links form a loop. A file whose
        // chain breaks or runs too long never sets under_root and is left out.
        for (uint32_t at = f.parent, depth = 0; depth < 64; depth++) {
            if (at == HFSP_ROOT_FOLDER_ID) {
                under_root = true;
                break;
            }
            auto it = w.folders.find(at);
            if (it == w.folders.end())
                break;
            p = it->second.second + "/" + p;
            at = it->second.first;
        }
        if (!under_root)
            continue;
        hfs_stream *s = nullptr;
        // The data fork starts at byte 88 of a file record: the logical size (8 bytes), clump size
        // (4) and block count (4), then the extent descriptors at 88 + 16 = 104.
        if (hfs_stream_create(&o.vol, reinterpret_cast<const hfsp_extent_desc *>(f.rec.data() + 104), f.id, &s) != 0)
            continue;
        std::vector<uint8_t> data(be64(f.rec.data(), 88));
        // An empty fork is recorded without a read. A file whose read fails is left out of the
        // map, so it is not compared later.
        if (data.empty() || hfs_read(s, 0, uint32_t(data.size()), data.data()) == 0)
            out[p] = data;
        hfs_stream_dispose(s);
    }
    return out;
}

std::string tool(const char *p) { return std::string(p); }

// The program paths are macros that the build has to define.
std::string hfs2zemt() { return tool(HFS2ZEMT_BIN); }
// The text starts with a variable assignment, so it must come first in the command line given to
// run. The log goes to /dev/null, which leaves the results on the two captured streams.
std::string fsck() { return "FSCK_ZEMT_LOG=/dev/null " + tool(FSCK_ZEMT_BIN) + " -n"; }

// Owns a fixture file on disk and removes it at the end of the scope, also when an ASSERT leaves
// the test early. hfs_kit::Image, in contrast, is the image's bytes in memory.
struct Image {
    std::string path;
    explicit Image(const std::string &fixture) : path(hfs_kit::fixture_file(fixture)) { EXPECT_FALSE(path.empty()); }
    ~Image() { unlink(path.c_str()); }
};

// ---- Fixture table ------------------------------------------------------------------------------

TEST(Hfs2zemt, FixtureTable)
{
    // One run of the program. location and error are the fl and r values expected in the exit
    // line, and status is the exit status of the process.
    struct Case {
        const char *fixture;
        const char *args;
        int status;
        int location;     // -1: success
        int error;
        const char *text; // expected on standard error ("" none)
    };
    // The same fixture appears with and without --force where the option changes the outcome:
    // journal-full stops at location 49 without it and converts with it, and inconsistent does the
    // same at location 90.
    const Case cases[] = {
        {"clean", "", 0, -1, 0, ""},
        {"hfsx", "", 0, -1, 0, ""},
        {"clean", "-i", 0, -1, 0, ""},
        {"bs8192", "", 0, -1, 0, ""},
        {"fragmented", "", 0, -1, 0, ""},
        {"fork-attr", "", 0, -1, 0, ""},
        {"freed-leaf", "", 0, -1, 0, ""},
        {"many", "", 0, -1, 0, ""},
        {"protected", "", 0, -1, 0, ""},
        {"journal-empty", "", 0, -1, 0, ""},
        {"journal-init", "", 0, -1, 0, ""},
        {"journal-full", "", 1, 49, -119, "Journal is not empty!  Cannot convert."},
        {"journal-full", "--force", 0, -1, 0, "Continuing (but not freeing journal)."},
        {"dir-hardlink", "", 1, 56, 45, "Cannot convert HFS volumes with directory hard links."},
        {"inconsistent", "", 1, 90, -121, "Cannot convert."},
        {"inconsistent", "--force", 0, -1, 0, "Continuing."},
        {"unclean", "", 1, 91, -122, "Cannot convert."},
        {"bs512", "", 1, 69, 22, "fs block size too small"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.args);
        Image img(c.fixture);
        auto before = allocated_blocks(img.path);
        ASSERT_FALSE(before.empty());
        const uint8_t force = g_hfs_settings.force;
        // source_files opens the volume in this process, where the --force given to the program
        // has no effect. Without the setting, the forced fixtures could not be read for the later
        // comparison.
        g_hfs_settings.force = 1;
        testing::internal::CaptureStderr();
        auto files = c.location < 0 ? source_files(img.path) : std::map<std::string, std::vector<uint8_t>>{};
        testing::internal::GetCapturedStderr();
        g_hfs_settings.force = force;
        Result r = run(hfs2zemt() + " --no-warning -S - " + c.args + " " + img.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        auto post = stats_line(r.out, "postV=");
        // The exit line is required on failure as well as on success, so a run that dies before
        // printing it fails here and not in the comparisons that follow.
        ASSERT_EQ(post.count("r"), 1u) << r.out;
        EXPECT_EQ(post["r"], std::to_string(c.error));
        if (c.text[0]) {
            // The text is looked for in both streams joined, so the test does not depend on which
            // of them carries it.
            EXPECT_NE((r.err + r.out).find(c.text), std::string::npos) << r.err;
        }
        if (c.location >= 0) {
            EXPECT_EQ(post["fl"], std::to_string(c.location));
            // A failed run leaves every block HFS Plus uses as it was.
            EXPECT_TRUE(allocated_blocks(img.path) == before);
            continue;
        }
        // The location key appears only in the exit line of a failed run, so its absence is part
        // of success.
        EXPECT_EQ(post.count("fl"), 0u);
        EXPECT_EQ(post["p"], "100");
        Result f = run(fsck() + " " + img.path);
        EXPECT_EQ(f.status, 0) << f.out << f.err;
        std::vector<uint8_t> bytes = hfs_kit::read_file(img.path);
        ASSERT_GE(bytes.size(), 4096u);
        // The container's magic follows the 32-byte object header at the start of block 0.
        EXPECT_EQ(std::memcmp(bytes.data() + 32, "NXSB", 4), 0);
        // Files read back through the volume layer as they were (a sample of
        // large trees; a protected volume's data needs its keys).
        if (std::string(c.fixture) == "protected")
            continue;
        EXPECT_FALSE(files.empty());
        const std::string got = ::testing::TempDir() + "hfs2zemt_get" + std::to_string(getpid());
        size_t n = 0;
        for (auto &[p, data] : files) {
            // Reads the first 16 files and then every 200th. n is compared before it is
            // incremented and divided after, so files 1 to 16 pass the first test, and later ones
            // pass only as number 200, 400 and so on.
            if (n++ >= 16 && n % 200 != 0)
                continue;
            SCOPED_TRACE(p);
            // The single quotes keep spaces and shell characters in a name from splitting the
            // command.
            Result g = run(tool(NXTOOL_BIN) + " get " + img.path + " '/" + p + "' " + got);
            ASSERT_EQ(g.status, 0) << g.err;
            EXPECT_TRUE(hfs_kit::read_file(got) == data);
        }
        unlink(got.c_str());
    }
}

TEST(Hfs2zemt, StatisticsLines)
{
    Image img("clean");
    // -S is given twice on purpose, for the count of exit lines below.
    Result r = run(hfs2zemt() + " --no-warning -S - -S - " + img.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto pre = stats_line(r.out, "preV=");
    // An exact size as well as a check of each name, so that an added key is noticed as much as a
    // missing one.
    EXPECT_EQ(pre.size(), 22u);   // the version and 21 keys
    for (const char *k : {"sz", "sf", "ca", "aa", "ea", "ba", "ja", "ta", "cu", "au", "eu", "tu", "n_d", "n_f", "n_s",
                          "n_h", "n_lf", "n_le", "n_ea", "ss", "es"})
        EXPECT_EQ(pre.count(k), 1u) << k;
    // A repeated -S keeps one registration: one exit line.
    size_t lines = 0;
    for (size_t at = r.out.find("postV="); at != std::string::npos; at = r.out.find("postV=", at + 1))
        lines++;
    EXPECT_EQ(lines, 1u);

    // Already a container: nothing done, the failure record's initial values.
    Result again = run(hfs2zemt() + " --no-warning -S - " + img.path);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("appears to be ZEMT.  Skipping conversion."), std::string::npos);
    auto post = stats_line(again.out, "postV=");
    EXPECT_EQ(post["r"], "-1");
    EXPECT_EQ(post["fs"], "-1");
    EXPECT_EQ(post["fp"], "1");
    EXPECT_EQ(post["fl"], "-1");

    // A failure before the pre-conversion line starts the exit line anew.
    Result bad = run(hfs2zemt() + " --no-warning -S - -F 9 " + img.path);
    EXPECT_EQ(bad.status, 1);
    // rfind with position 0 tests for a prefix: the output must begin with a newline and then the
    // exit line.
    EXPECT_EQ(bad.out.rfind("\npostV=", 0), 0u) << bad.out;
}

TEST(Hfs2zemt, DryRunLeavesHfsPlus)
{
    // This fixture has a journal that the converter can free, so the test also covers the one
    // change a dry run makes to blocks in use.
    Image img("journal-empty");
    std::vector<uint8_t> orig = hfs_kit::read_file(img.path);
    auto before = allocated_blocks(img.path);
    Result r = run(hfs2zemt() + " --no-warning -n -S - " + img.path);
    ASSERT_EQ(r.status, 0) << r.err;
    auto post = stats_line(r.out, "postV=");
    EXPECT_EQ(post["r"], "0");
    std::vector<uint8_t> after = hfs_kit::read_file(img.path);
    ASSERT_EQ(after.size(), orig.size());
    EXPECT_TRUE(std::equal(orig.begin(), orig.begin() + 4096, after.begin())) << "block 0 changed";
    // Every in-use block but the journal info block, whose flags say the
    // journal was freed, reads as before.
    auto now = allocated_blocks(img.path);
    // Equal counts show that no block was newly marked in use or released in the bitmap, so the
    // loop over the old blocks covers the new set too.
    ASSERT_EQ(now.size(), before.size());
    // The volume header lies 1024 bytes into the volume, and its fields are big-endian.
    const uint32_t jib_block = be32(orig.data(), 1024 + offsetof(hfsp_volume_header, journal_info_block));
    const uint32_t bs = be32(orig.data(), 1024 + offsetof(hfsp_volume_header, block_size));
    const uint8_t *jib = orig.data() + uint64_t(jib_block) * bs;
    // The journal info block holds 4 bytes of flags and 32 bytes of device signature, then the
    // journal's byte offset at 36 and its size at 44. Both become block numbers of a half-open
    // range: offset 65536 and size 524288 with 4096-byte blocks give blocks 16 up to, but not
    // including, 144.
    const uint64_t journal_first = be64(jib, 36) / bs, journal_end = (be64(jib, 36) + be64(jib, 44)) / bs;
    size_t changed = 0;
    for (auto &[b, bytes] : before) {
        // The freed journal's blocks are the container's to use.
        if (b >= journal_first && b < journal_end)
            continue;
        if (b == jib_block) {
            // Freeing the journal sets the need-init flag, which tells a later HFS Plus mount to
            // create the journal afresh and not to replay blocks that now hold other data.
            EXPECT_EQ(be32(now[b].data()) & HFSP_JIB_NEED_INIT, HFSP_JIB_NEED_INIT);
            continue;
        }
        // Adds 1 for each differing block. A block that is no longer in the map compares as an
        // empty vector and so counts as changed.
        changed += now[b] != bytes;
    }
    EXPECT_EQ(changed, 0u);
    // Guards against a dry run that passes the checks above because it wrote nothing at all.
    EXPECT_NE(after, orig) << "the container was written into free space";
    // The volume still opens as HFS Plus and then converts.
    Result fin = run(hfs2zemt() + " --no-warning " + img.path);
    EXPECT_EQ(fin.status, 0) << fin.err;
    Result f = run(fsck() + " " + img.path);
    EXPECT_EQ(f.status, 0) << f.out;
}

// ---- Options in process ------------------------------------------------------------------------

struct Args {
    std::vector<std::string> words;
    std::vector<char *> argv;
    // Builds an argument vector as main receives it, with writable strings and a closing null
    // pointer. All words are stored before the first pointer is taken, since a growing vector
    // moves its strings and would leave argv pointing at old storage. For the same reason words
    // must not change afterwards.
    explicit Args(std::initializer_list<const char *> w)
    {
        words.emplace_back("hfs2zemt");
        for (const char *x : w)
            words.emplace_back(x);
        for (auto &s : words)
            argv.push_back(s.data());
        argv.push_back(nullptr);
    }
    // Counts the words, not argv, whose closing null pointer is not an argument.
    int argc() const { return int(words.size()); }
};

TEST(Hfs2zemtOptions, Table)
{
    struct Case {
        std::initializer_list<const char *> argv;
        int location;   // -1: accepted
        int32_t watchdog;
        uint8_t finalize;
        uint32_t fixed;
        int32_t verbose;
    };
    // Each -F value sets the bit of that number: 3 gives 0x8, and 7 with 0 gives 0x80 + 0x1 =
    // 0x81. -n alone sets the watchdog to 900, but an explicit --watchdog wins, whether it comes
    // before or after -n. A rejected case uses only its location; its other columns are fillers.
    const Case cases[] = {
        {{"-F", "0x3", "dev"}, -1, 0, 1, 0x8, 0},
        {{"-F", "7", "-F", "0", "dev"}, -1, 0, 1, 0x81, 0},
        {{"-n", "dev"}, -1, 900, 0, 0, 0},
        {{"-n", "--watchdog=0", "dev"}, -1, 0, 0, 0, 0},
        {{"--watchdog=30", "-n", "dev"}, -1, 30, 0, 0, 0},
        {{"--verbose=0x10", "dev"}, -1, 0, 1, 0, 16},
        {{"-v", "dev"}, -1, 0, 1, 0, 1},
        {{"-o", "a=1", "-o", "b", "dev"}, -1, 0, 1, 0, 0},
        {{"-F", "8", "dev"}, 78, 0, 0, 0, 0},
        {{"-F", "1x", "dev"}, 78, 0, 0, 0, 0},
        {{"-F", "-1", "dev"}, 78, 0, 0, 0, 0},
        {{"--verbose=abc", "dev"}, 79, 0, 0, 0, 0},
        {{"--watchdog=1z", "dev"}, 80, 0, 0, 0, 0},
        {{"-f", "dev"}, 81, 0, 0, 0, 0},
        {{"dev", "dev2"}, 82, 0, 0, 0, 0},
        {{}, 82, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Args a(c.argv);
        std::string shown;
        for (auto &w : a.words)
            shown += w + " ";
        SCOPED_TRACE(shown);
        // The settings are global, so without a reset each case would start from the options of
        // the case before it, and the -F bits would add up.
        hfs2zemt_settings_reset();
        if (c.location >= 0) {
            // Verbose failures say where they stopped.
            std::vector<char *> v(a.argv.begin(), a.argv.end() - 1);
            // -v goes in right after the program name, so it has been read by the time the bad
            // option is reached. The copy leaves out the closing null pointer, which is appended
            // again below, and the count passed on is therefore size() - 1.
            v.insert(v.begin() + 1, const_cast<char *>("-v"));
            v.push_back(nullptr);
            // The parser ends the process on a bad option, so the call runs in the child that
            // EXPECT_EXIT creates. That also keeps the child's settings out of this process. The
            // pattern is matched against standard error.
            EXPECT_EXIT(hfs2zemt_parse_options(int(v.size() - 1), v.data()), ::testing::ExitedWithCode(1),
                        "location=" + std::to_string(c.location) + " error=-4");
            continue;
        }
        testing::internal::CaptureStderr();
        const char *op = hfs2zemt_parse_options(a.argc(), a.argv.data());
        testing::internal::GetCapturedStderr();
        // The return value is the one operand left after the options, the device path.
        EXPECT_STREQ(op, "dev");
        EXPECT_EQ(g_hfs_settings.watchdog, c.watchdog);
        EXPECT_EQ(g_hfs_settings.finalize, c.finalize);
        EXPECT_EQ(g_hfs_settings.fixed_mask, c.fixed);
        EXPECT_EQ(g_hfs_settings.verbose, c.verbose);
    }
    // Leaves default settings behind for the tests that run later in this process.
    hfs2zemt_settings_reset();
}

TEST(Hfs2zemtOptions, RoundingAndLeeway)
{
    // Halves round away from zero: 150 goes up to 200, 149 down to 100, and minus 1.5 MiB becomes
    // -2, not -1.
    EXPECT_EQ(hfs_round_hundred(149), 100);
    EXPECT_EQ(hfs_round_hundred(150), 200);
    EXPECT_EQ(hfs_round_hundred(49), 0);
    EXPECT_EQ(hfs_round_mib(3 << 19), 2);          // 1.5 MiB
    EXPECT_EQ(hfs_round_mib((3 << 19) - 1), 1);
    EXPECT_EQ(hfs_round_mib(-(3 << 19)), -2);
    // The three values fit ten times the argument with a ceiling of 10000: 50 gives 500, 1000 just
    // reaches the ceiling and 2000 stays at it.
    EXPECT_EQ(watchdog_leeway_ms(2000), 10000u);
    EXPECT_EQ(watchdog_leeway_ms(1000), 10000u);
    EXPECT_EQ(watchdog_leeway_ms(50), 500u);
}

TEST(Hfs2zemtOptions, UsageTextAsWritten)
{
    testing::internal::CaptureStderr();
    usage();
    std::string u = testing::internal::GetCapturedStderr();
    // Anchored at position 0, so nothing may be printed before the usage line. The two checks
    // below accept their text anywhere.
    EXPECT_EQ(u.rfind("Usage: hfs2zemt [-e] [-v] [-i] [-S <path>] [-n] [-F n] [-M <mount_path>] [-o <option>] "
                      "[--no-warning] <device_path>\n",
                      0),
              0u);
    EXPECT_NE(u.find("    -f    Force conversion if volume is dirty.\n"), std::string::npos);
    EXPECT_NE(u.find("Default is 600 seconds for dry run, unlimited otherwise.\n"), std::string::npos);
}

// ---- Watchdog ----------------------------------------------------------------------------------

ssize_t slow_pread(int fd, void *buf, size_t len, off_t off)
{
    // At 0.2 seconds a read, five reads use up the one-second watchdog. Every read still
    // completes, so the conversion keeps moving and gets the chance to stop by itself.
    usleep(200 * 1000);
    return pread(fd, buf, len, off);
}

// Stands for a device that never answers. pause returns after a signal handler has run, hence the
// loop around it: no handled signal can make this read come back.
ssize_t stuck_pread(int, void *, size_t, off_t)
{
    for (;;)
        pause();
}

// Ends the process, so it must be called in a child: under EXPECT_EXIT or after a fork. Only the
// read hook is replaced.
void convert_with_hook(const std::string &path, ssize_t (*hook)(int, void *, size_t, off_t))
{
    hfs2zemt_settings_reset();
    // Although h is a local variable, it lasts as long as the conversion and the exit handlers
    // need it, because std::exit does not unwind the stack.
    hfs_io_hooks h{hook, nullptr, nullptr};
    hfs_io_set_hooks(&h);
    Args a({"--no-warning", "--watchdog=1", "-S", "-", path.c_str()});
    std::exit(hfs2zemt_main(a.argc(), a.argv.data()));
}

TEST(Hfs2zemtWatchdog, FiresAtABoundary)
{
    // The large fixture needs enough slow reads to pass the limit of one second.
    Image img("many");
    auto before = allocated_blocks(img.path);
    EXPECT_EXIT(convert_with_hook(img.path, slow_pread), ::testing::ExitedWithCode(2),
                "Conversion is taking too long!");
    // A conversion stopped by the watchdog has to leave the blocks that HFS Plus uses as they
    // were, just like a failed one.
    EXPECT_TRUE(allocated_blocks(img.path) == before);
}

TEST(Hfs2zemtWatchdog, EndsAStuckRead)
{
    Image img("clean");
    auto t0 = std::chrono::steady_clock::now();
    // The conversion's own thread is held inside the hook, so the exit with status 2 has to come
    // from elsewhere in the process.
    EXPECT_EXIT(convert_with_hook(img.path, stuck_pread), ::testing::ExitedWithCode(2),
                "Conversion is taking too long!");
    // The bound covers the one-second watchdog and the 10 seconds that watchdog_leeway_ms gives
    // for 1000, which makes 11, with one second to spare.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(12));
}

TEST(Hfs2zemtWatchdog, StatusLineOfAFiring)
{
    Image img("many");
    std::string out = ::testing::TempDir() + "wd_stats" + std::to_string(getpid());
    // Forks by hand because the exit line goes to standard output, while EXPECT_EXIT can match
    // standard error only. The child sends descriptor 1 to a file that the parent reads after the
    // wait.
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        // Does not return, so the child cannot run on into the parent's part of the test.
        convert_with_hook(img.path, slow_pread);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 2);
    auto post = stats_line(slurp(out), "postV=");
    EXPECT_EQ(post["r"], "-2");
    unlink(out.c_str());
}

} // namespace

// ---- Fault sweep ---------------------------------------------------------------------------------

namespace sweep {

// The counters are changed only in the forked child. The parent's copies stay at zero, so each run
// starts counting at its first call without a reset.
int g_fail_at = 0;     // the k-th call fails
int g_calls = 0;
// Chooses which kind of call is counted: false for writes, true for barriers. The other hook then
// passes its calls straight through.
bool g_barriers = false;

// Only call number g_fail_at fails; the calls after it work again. This models one bad write, not
// a dead device, so the test also sees what the converter still writes after an error. The failure
// is reported as pwrite does it, with -1 and errno.
ssize_t failing_pwrite(int fd, const void *buf, size_t len, off_t off)
{
    if (!g_barriers && ++g_calls == g_fail_at) {
        errno = EIO;
        return -1;
    }
    return pwrite(fd, buf, len, off);
}

// Unlike the write hook, this one returns the error number itself and 0 for success.
int failing_fsync(int fd)
{
    if (g_barriers && ++g_calls == g_fail_at)
        return EIO;
    return fsync(fd) == 0 ? 0 : errno;
}

// Runs a conversion in a child whose k-th write (or barrier) fails; the
// child reports through its status how many calls it made (as 100 + n
// when it never reached k, capped).
int convert_failing(const std::string &path, int k, bool barriers)
{
    pid_t pid = fork();
    if (pid == 0) {
        // With the variable set, the child keeps its output on the terminal, which helps when
        // looking into a single k.
        if (!getenv("HFS2ZEMT_SWEEP_SHOW")) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
        }
        // A conversion that hangs after the injected failure is killed by SIGALRM, and the parent
        // then sees 128 + 14 = 142.
        alarm(60);
        hfs2zemt_settings_reset();
        g_fail_at = k;
        g_barriers = barriers;
        hfs_io_hooks h{nullptr, failing_pwrite, failing_fsync};
        hfs_io_set_hooks(&h);
        Args a({"--no-warning", "-v", path.c_str()});
        int rc = hfs2zemt_main(a.argc(), a.argv.data());
        // _exit skips the flushing of stdio buffers as well as the exit handlers inherited from
        // the test program, so the output has to be flushed by hand first.
        std::fflush(nullptr);
        // 100 is returned without a count, and only when the run succeeded with fewer than k
        // calls. If a conversion makes 40 writes, k = 41 yields 100, while k = 40 does fail a
        // write and yields the converter's own result.
        _exit(rc == 0 && g_calls < k ? 100 : rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

} // namespace sweep

// Fails each write in turn, then each barrier in turn, until a run finishes without reaching its
// k-th call. Block 0 decides what is expected: as long as it holds no container, the volume must
// be untouched, and from then on the container must check out.
TEST(Hfs2zemtFaults, EveryWriteAndBarrier)
{
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::make_fixture("clean", &img, &err)) << err;
    const std::string path = ::testing::TempDir() + "hfs2zemt_sweep" + std::to_string(getpid()) + ".img";
    for (bool barriers : {false, true}) {
        int finished = 0;
        const char *only = getenv("HFS2ZEMT_SWEEP_SHOW");
        // The variable gives the k to start from, and the sweep goes on upwards from there. If it
        // reaches 2000, finished stays 0 and the check after the loop fails.
        for (int k = only ? atoi(only) : 1; k < 2000 && !finished; k++) {
            SCOPED_TRACE((barriers ? "barrier " : "write ") + std::to_string(k));
            // A fresh copy for every k, because the run before may have converted or half
            // converted the file.
            ASSERT_TRUE(img.save(path));
            auto before = allocated_blocks(path);
            int status = sweep::convert_failing(path, k, barriers);
            if (status == 100) {
                finished = k;
                break;
            }
            std::vector<uint8_t> now = hfs_kit::read_file(path);
            const bool converted = std::memcmp(now.data() + 32, "NXSB", 4) == 0;
            if (!converted) {
                // Before block 0: a failure, and the HFS Plus volume as it was.
                EXPECT_EQ(status, 1);
                EXPECT_TRUE(allocated_blocks(path) == before);
            } else {
                // Both results are possible here, as a failure late in the run need not fail the
                // conversion. Anything else, such as a signal's 128 + n, is an error.
                EXPECT_TRUE(status == 0 || status == 1) << status;
                Result f = run(fsck() + " " + path);
                // A run that reports success leaves a sound container. One
                // whose commit failed after block 0 stops writing at once:
                // the newest checkpoint in the ring is still whole (block 0
                // may be older and name another container object map), and
                // both the checker's own walk and the core's mount take it
                // and check clean.
                EXPECT_EQ(f.status, 0) << f.out;
                if (status != 0) {
                    // Only needed after a failed run: the second way of checking has to accept the
                    // container that was left behind too.
                    Result n = run(fsck() + " --nxcheck " + path);
                    EXPECT_EQ(n.status, 0) << n.out;
                }
            }
            // One defect tends to show at many values of k, so the sweep ends at the first and
            // leaves its trace.
            if (HasFailure())
                break;
        }
        // More than 1 means that at least one run really had a call fail. A hook that was never
        // called would finish at k = 1.
        EXPECT_GT(finished, 1) << "the sweep reached a run with no failure";
    }
    // With the variable set, the image of the last run is kept for inspection.
    if (!getenv("HFS2ZEMT_SWEEP_SHOW"))
        unlink(path.c_str());
}

// ---- Dazu on a loop device ------------------------------------------------------------------------

// A loop device of 4096-byte sectors over a file ("" when this machine
// cannot make one: not root, no loop support).
// With a length, the loop covers only [offset, offset + length) of the file.
std::string loop_attach(const std::string &file, std::string *why, uint64_t offset = 0, uint64_t length = 0)
{
    if (geteuid() != 0) {
        *why = "not root: no loop device";
        return "";
    }
    // The range is used only when a length is given; an offset alone has no effect. For example,
    // 24576 and 67063808 become "-o 24576 --sizelimit 67063808".
    std::string range = length ? " -o " + std::to_string(offset) + " --sizelimit " + std::to_string(length) : "";
    // -f picks a free loop device and --show prints its name, which is the only way the caller
    // learns which one it got.
    Result r = run("losetup -b 4096" + range + " -f --show " + file);
    if (r.status != 0 || r.out.empty()) {
        *why = "losetup -b 4096 failed: " + r.err;
        return "";
    }
    // Cuts the newline from the printed name, since the name is pasted into further commands.
    std::string dev = r.out.substr(0, r.out.find('\n'));
    return dev;
}

void loop_detach(const std::string &dev)
{
    // An empty name, the result of a failed attach, is ignored.
    if (!dev.empty())
        run("losetup -d " + dev);
}

// A stand-in mount program: "mount_zemt -C DEVICE DIR" gives DIR the
// special files nx and zemt, both the device itself.
std::string write_script(const std::string &name, const std::string &body)
{
    std::string p = ::testing::TempDir() + name + std::to_string(getpid());
    // The temporary stream closes the file at the end of this statement. The script is therefore
    // complete, and no longer open for writing, when it is made executable and run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    chmod(p.c_str(), 0755);
    return p;
}

// reaped: children are reaped for the run (SIGCHLD ignored), so waiting
// for the mount program finds no status.
int convert_with_mounter(const std::string &program, const std::vector<std::string> &args, std::string *out,
                         bool reaped = false)
{
    // Both output streams of the child go to one file, so callers find the exit line and the error
    // messages in the same string.
    std::string file = ::testing::TempDir() + "hfs2zemt_dazu_out" + std::to_string(getpid());
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // Ends a run that waits for ever on its mount program; the caller then gets 128 + 14 =
        // 142.
        alarm(120);
        // While SIGCHLD is ignored, the kernel discards the status of children that end, and
        // waitpid fails with ECHILD.
        if (reaped)
            signal(SIGCHLD, SIG_IGN);
        hfs2zemt_settings_reset();
        // Static, because the configuration keeps a pointer into prog and is itself handed over by
        // address, so both have to outlast this block's local variables.
        static pf_crypto_mount_config cfg;
        static std::string prog;
        prog = program;
        cfg = {prog.c_str(), "/private/var"};
        pf_crypto_mount_set_config(&cfg);
        std::vector<std::string> words{"hfs2zemt"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int rc = hfs2zemt_main(int(words.size()), argv.data());
        // As in the fault sweep, the buffers are flushed by hand because _exit does not do it.
        std::fflush(nullptr);
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    *out = slurp(file);
    unlink(file.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Drives the conversion into each way the mount program can fail: it cannot be started, its status
// is lost, it dies of a signal, or it exits with a non-zero status. Each has its own location in
// the exit line, so a mix-up between the stages shows.
TEST(Hfs2zemtDazu, MountProgramStages)
{
    hfs_kit::Image hfs;
    std::string err;
    ASSERT_TRUE(hfs_kit::make_fixture("clean", &hfs, &err)) << err;
    hfs_kit::DazuSpec spec;
    spec.device_size = 64ull << 20;
    spec.sector_size = 4096;
    std::vector<uint8_t> dev_bytes;
    ASSERT_TRUE(hfs_kit::wrap_dazu(hfs, spec, &dev_bytes, &err)) << err;
    const std::string file = ::testing::TempDir() + "hfs2zemt_dazu" + std::to_string(getpid()) + ".img";
    hfs_kit::write_file(file, dev_bytes);
    std::string why;
    std::string dev = loop_attach(file, &why);
    if (dev.empty()) {
        // Removed here because GTEST_SKIP returns from the test at once.
        unlink(file.c_str());
        GTEST_SKIP() << why;
    }
    const std::string seen = ::testing::TempDir() + "hfs2zemt_dazu_seen" + std::to_string(getpid());
    struct Case {
        const char *what;
        std::string program;
        int location, error;
        bool reaped = false;
    };
    // error is an errno value in the first two rows, 2 being ENOENT, and a negative code of the
    // converter in the others. The kill script first records the permissions of its third
    // argument, the directory in "-C DEVICE DIR", and then sends itself signal 9.
    const Case cases[] = {
        {"missing program", ::testing::TempDir() + "no-such-mount_zemt", 60, 2},
        {"wait finds no status", write_script("mz_exit0", "exit 0\n"), 61, ECHILD, true},
        {"killed by a signal", write_script("mz_kill", "stat -c %a \"$3\" > " + seen + "\nkill -9 $$\n"), 62, -8},
        {"exit status 3", write_script("mz_exit3", "exit 3\n"), 63, -9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the record of an earlier case, so the check below can only see what this case's
        // script wrote.
        unlink(seen.c_str());
        std::string out;
        int status = convert_with_mounter(c.program, {"--no-warning", "-S", "-", dev}, &out, c.reaped);
        EXPECT_EQ(status, 1) << out;
        auto post = stats_line(out, "postV=");
        EXPECT_EQ(post["fl"], std::to_string(c.location)) << out;
        EXPECT_EQ(post["r"], std::to_string(c.error)) << out;
        // The mount directory was private to the run, and the run removed it.
        if (c.location == 62) {
            // Mode 700 shows that only the owner could enter the directory while the mount program
            // ran.
            EXPECT_EQ(slurp(seen), "700\n");
        }
        if (c.location == 61) {
            EXPECT_NE(out.find("waitpid(mount_zemt) failed (pid="), std::string::npos) << out;
        }
        // A directory that could not be removed would be reported with the word rmdir.
        EXPECT_EQ(out.find("rmdir"), std::string::npos) << out;
    }
    // The first case names a program that does not exist, so its unlink fails, which does no harm.
    for (const Case &c : cases)
        unlink(c.program.c_str());
    unlink(seen.c_str());
    loop_detach(dev);
    unlink(file.c_str());
}

// Writes only the non-zero MiBs of a device image: the rest stays a hole.
void write_sparse(const std::string &path, const std::vector<uint8_t> &bytes)
{
    // The function returns void because the ASSERT macros need that. A failed ASSERT leaves only
    // this function, not the test that called it.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // Gives the file its full length first. Ranges that are not written afterwards read back as
    // zeros, so they can be left out, which matters for the 600 MiB devices.
    ASSERT_EQ(ftruncate(fd, off_t(bytes.size())), 0);
    constexpr size_t kStep = 1 << 20;
    for (size_t at = 0; at < bytes.size(); at += kStep) {
        // The last step may be shorter than 1 MiB.
        size_t n = std::min(kStep, bytes.size() - at);
        if (std::any_of(bytes.begin() + at, bytes.begin() + at + n, [](uint8_t b) { return b != 0; })) {
            ASSERT_EQ(pwrite(fd, bytes.data() + at, n, off_t(at)), ssize_t(n));
        }
    }
    close(fd);
}

std::vector<uint8_t> read_at(const std::string &path, uint64_t offset, size_t n)
{
    std::vector<uint8_t> out(n);
    int fd = open(path.c_str(), O_RDONLY);
    // A short read counts as a failure and gives an empty vector, so callers have to check the
    // size before using the bytes.
    if (fd < 0 || pread(fd, out.data(), n, off_t(offset)) != ssize_t(n))
        out.clear();
    if (fd >= 0)
        close(fd);
    return out;
}

// Slice 0's bytes as wrap_dazu_slices laid them out: logical chunk l at
// physical chunk l + 1, or chunks - l when shuffled.
std::vector<uint8_t> dazu_slice_bytes(const std::string &path, const hfs_kit::DazuSpec &spec, size_t size)
{
    dazu_geometry geo;
    dazu_geometry_init(&geo, spec.device_size, spec.sector_size);
    // Rounded up, so a slice that ends inside a chunk still gets that chunk.
    const uint64_t cs = geo.chunk_size, chunks = (size + cs - 1) / cs;
    std::vector<uint8_t> out(size);
    for (uint64_t l = 0; l < chunks; l++) {
        // With three chunks, logical 0, 1, 2 lie at physical 1, 2, 3, or at 3, 2, 1 when shuffled.
        // Physical chunk 0 is not used for slice data in either layout: it holds the map's header.
        uint64_t phys = spec.shuffle ? chunks - l : l + 1;
        size_t n = std::min<size_t>(cs, size - l * cs);
        std::vector<uint8_t> part = read_at(path, phys * cs, n);
        // A short read gives an empty result, which makes the later comparison fail rather than
        // compare half a slice.
        if (part.size() != n)
            return {};
        std::memcpy(out.data() + l * cs, part.data(), n);
    }
    return out;
}

// A real Dazu conversion: the built mount program makes the conversion
// mount, the container lands in the new GPT partition, and what the
// partition holds (through a loop device at the partition's offset) checks
// clean and gives the files back. Slices of 8192- and 4096-byte blocks
// share a container of 4096-byte blocks (a second volume needs a container
// above 512 MiB). A dry run leaves the Dazu map, its backup and every block
// the slice uses as they were.
TEST(Hfs2zemtDazu, ConvertsEndToEnd)
{
    // One device and one run of the program. block_size is the size expected in the container's
    // superblock, which for slices of 8192 and 4096 bytes together is the smaller one.
    struct Case {
        const char *fixture;
        const char *second;   // a second slice, or null
        bool shuffle;
        bool dry_run;
        uint32_t block_size;  // the container's
        bool own_dir;         // -M: the test's mount directory
    };
    const Case cases[] = {
        {"clean", nullptr, false, false, 4096, false},
        {"clean", nullptr, true, false, 4096, true},
        {"fragmented", nullptr, true, false, 4096, false},
        {"bs8192", nullptr, false, false, 8192, false},
        {"bs8192", "clean", true, false, 4096, true},
        {"protected", nullptr, false, false, 4096, false},
        {"protected", "protected", false, false, 4096, true},
        {"clean", nullptr, true, true, 4096, false},
        {"protected", nullptr, false, true, 4096, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + (c.second ? std::string(" + ") + c.second : "") +
                     (c.shuffle ? " shuffled" : "") + (c.dry_run ? " dry run" : ""));
        const std::string base = ::testing::TempDir() + "hfs2zemt_dazu_e2e" + std::to_string(getpid());
        const std::string file = base + ".img", got = base + ".got", slice = base + ".slice";
        std::vector<std::string> names{c.fixture};
        if (c.second)
            names.push_back(c.second);
        std::vector<hfs_kit::Image> hfs(names.size());
        std::vector<std::map<std::string, std::vector<uint8_t>>> files(names.size());
        std::map<uint64_t, std::vector<uint8_t>> used;
        std::string err;
        for (size_t i = 0; i < names.size(); i++) {
            ASSERT_TRUE(hfs_kit::make_fixture(names[i], &hfs[i], &err)) << err;
            // Each slice's volume identifier (the last word of the header's
            // Finder information) of its own: the volumes' UUIDs differ.
            hfs[i].bytes[1024 + 111] ^= static_cast<uint8_t>(i);
            const std::string hfs_path = base + ".hfs";
            ASSERT_TRUE(hfs[i].save(hfs_path));
            // A protected volume's data needs its keys.
            if (names[i] != "protected")
                files[i] = source_files(hfs_path);
            // Only slice 0 is kept for comparison, since the dry-run cases have a single slice.
            if (i == 0)
                used = allocated_blocks(hfs_path);
            unlink(hfs_path.c_str());
        }
        hfs_kit::DazuSpec spec;
        // Two slices get 600 MiB, above the 512 MiB that a second volume needs; one slice gets 64
        // MiB.
        spec.device_size = (c.second ? 600ull : 64ull) << 20;
        spec.sector_size = 4096;
        spec.shuffle = c.shuffle;
        std::vector<const hfs_kit::Image *> slices;
        for (auto &h : hfs)
            slices.push_back(&h);
        std::vector<uint8_t> head, backup_before;
        dazu_geometry geo;
        dazu_geometry_init(&geo, spec.device_size, spec.sector_size);
        // The backup header fills the last sector of physical chunk 0.
        const uint64_t backup = geo.chunk_size - spec.sector_size;
        {
            // Held in a scope of its own, so that up to 600 MiB are freed before the conversion
            // starts. Only the two pieces needed for comparison are copied out.
            std::vector<uint8_t> dev_bytes;
            ASSERT_TRUE(hfs_kit::wrap_dazu_slices(slices, spec, &dev_bytes, &err)) << err;
            write_sparse(file, dev_bytes);
            head.assign(dev_bytes.begin(), dev_bytes.begin() + DAZU_HEADER_SIZE);
            backup_before.assign(dev_bytes.begin() + backup, dev_bytes.begin() + backup + spec.sector_size);
        }
        std::string why;
        std::string dev = loop_attach(file, &why);
        if (dev.empty()) {
            unlink(file.c_str());
            GTEST_SKIP() << why;
        }
        const std::string mnt = base + ".mnt";
        if (c.own_dir)
            mkdir(mnt.c_str(), 0700);
        Result r = run(hfs2zemt() + " --no-warning -S - " + (c.dry_run ? "-n " : "") +
                       (c.own_dir ? "-M " + mnt + " " : "") + dev);
        // The partition table is read while the loop device still exists, because the tool has to
        // see its 4096-byte sectors. The file alone would be taken to have 512-byte ones.
        Result gpt = run("sfdisk --json " + dev);
        // Detached before any check, so an ASSERT that leaves the test cannot leave the device
        // attached.
        loop_detach(dev);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(stats_line(r.out, "postV=")["r"], "0") << r.out;
        if (c.own_dir) {
            // The conversion mount is gone with both its special files; the
            // directory, not the run's own, stays.
            EXPECT_EQ(rmdir(mnt.c_str()), 0) << std::strerror(errno);
        }
        if (c.dry_run) {
            EXPECT_TRUE(read_at(file, 0, DAZU_HEADER_SIZE) == head);
            EXPECT_TRUE(read_at(file, backup, spec.sector_size) == backup_before);
            // Puts the slice's chunks back in logical order as a plain HFS Plus image, because
            // allocated_blocks opens a volume and knows nothing of the Dazu map.
            hfs_kit::write_file(slice, dazu_slice_bytes(file, spec, hfs[0].bytes.size()));
            EXPECT_TRUE(allocated_blocks(slice) == used);
            unlink(slice.c_str());
            unlink(file.c_str());
            continue;
        }
        // One partition of the container type, right after the map.
        EXPECT_EQ(gpt.status, 0) << gpt.err;
        EXPECT_NE(gpt.out.find("\"label\": \"gpt\""), std::string::npos) << gpt.out;
        EXPECT_NE(gpt.out.find("7C3457EF-0000-11AA-AA11-00306543ECAC"), std::string::npos) << gpt.out;
        // Sector 0 holds the protective MBR, sector 1 the GPT header, and sectors 2 to 5 the 128
        // entries of 128 bytes (16384 bytes in 4096-byte sectors), so the first free sector is 6.
        EXPECT_NE(gpt.out.find("\"start\": 6,"), std::string::npos) << gpt.out;
        // The backup Dazu header is gone.
        EXPECT_FALSE(read_at(file, backup, spec.sector_size) == backup_before);
        // The backup GPT takes 5 sectors at the end: 4 of entries and 1 header. For 64 MiB that
        // leaves 67108864 - 24576 - 20480 = 67063808 bytes.
        const uint64_t off = 6ull * spec.sector_size, len = spec.device_size - off - 5ull * spec.sector_size;
        std::vector<uint8_t> block0 = read_at(file, off, 4096);
        ASSERT_EQ(block0.size(), 4096u);
        EXPECT_EQ(std::memcmp(block0.data() + 32, "NXSB", 4), 0);
        nx_superblock_t sb;
        std::memcpy(&sb, block0.data(), sizeof sb);
        EXPECT_EQ(sb.nx_block_size, c.block_size);
        // Rounded down: those 67063808 bytes are 16373 blocks of 4096, or 8186 of 8192 with half a
        // block left over.
        EXPECT_EQ(sb.nx_block_count, len / c.block_size);
        // Protected volumes share one block of the container for the key
        // locker, recorded in the superblock.
        const bool protect = std::string(c.fixture) == "protected";
        EXPECT_EQ(sb.nx_keylocker.pr_block_count, protect ? 1u : 0u);
        if (protect) {
            EXPECT_GT(sb.nx_keylocker.pr_start_paddr, 0u);
            EXPECT_LT(sb.nx_keylocker.pr_start_paddr, sb.nx_block_count);
        }
        // An ASSERT here, and not a skip, because the first attach has already shown that this
        // machine can make loop devices.
        std::string part = loop_attach(file, &why, off, len);
        ASSERT_FALSE(part.empty()) << why;
        Result f = run(fsck() + " " + part);
        EXPECT_EQ(f.status, 0) << f.out << f.err;
        // For protected slices the map is empty, so the container check above is their only check
        // of content. The -v option selects the volume by slice number, which also tests that the
        // slices became volumes in order.
        for (size_t i = 0; i < files.size(); i++)
            for (auto &[p, data] : files[i]) {
                SCOPED_TRACE("slice " + std::to_string(i) + ": " + p);
                Result g = run(tool(NXTOOL_BIN) + " get " + part + " '/" + p + "' " + got + " -v " + std::to_string(i));
                EXPECT_EQ(g.status, 0) << g.err;
                EXPECT_TRUE(hfs_kit::read_file(got) == data);
            }
        loop_detach(part);
        unlink(got.c_str());
        unlink(file.c_str());
    }
}

// ---- Content protection ----------------------------------------------------------------------------

std::string cprotect(uint16_t major, uint32_t pclass, uint32_t key_len, uint8_t flags = 0)
{
    // Version 4 has a 36-byte header before the key, other versions 20 bytes: a 40-byte key makes
    // 76 bytes in version 4, a 32-byte key 52 bytes in version 5. All bytes not set below stay
    // zero.
    std::string v(major == 4 ? 36 + key_len : 20 + key_len, '\0');
    // The attribute is little-endian, unlike the HFS Plus structures around it: version 5 is
    // stored as 05 00.
    auto put16 = [&](size_t o, uint16_t x) { v[o] = char(x & 255); v[o + 1] = char(x >> 8); };
    auto put32 = [&](size_t o, uint32_t x) { put16(o, uint16_t(x)); put16(o + 2, uint16_t(x >> 16)); };
    put16(0, major);
    v[4] = char(flags);
    put32(8, pclass);
    // Version 4 stores the key length as 32 bits at byte 12, the others as 16 bits at byte 18,
    // directly before the key.
    if (major == 4)
        put32(12, key_len);
    else
        put16(18, uint16_t(key_len));
    // A recognisable run of bytes, A0, A1 and so on, stands in the place of a wrapped key.
    for (uint32_t i = 0; i < key_len; i++)
        v[(major == 4 ? 36 : 20) + i] = char(0xA0 + i);
    return v;
}

// The first three fields come from the file's crypto state record, inode_class from its inode.
// found says whether the record exists, because zeros alone would not tell.
struct Protected {
    uint32_t pclass, refcnt, key_len, inode_class;
    bool found;
};

// Runs fn over volume 0 of a converted image, mounted read-only.
template <typename Fn>
void with_volume(const std::string &path, Fn fn)
{
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_mount_options_parse("rdonly", &mo);
    nx_t *nx = nullptr;
    testing::internal::CaptureStderr();
    int err = nx_mount(path.c_str(), nullptr, &mo, &nx);
    zemt_t *fs = nullptr;
    if (!err)
        err = zemt_get(nx, nx->nx_raw->nx_fs_oid[0], &fs);
    // fn runs only if both the container and the volume opened. Otherwise its checks are skipped,
    // and the EXPECT at the end reports the error instead.
    if (!err) {
        fn(fs);
        // Taken down in the reverse order of opening: the cached trees, the volume and, further
        // below, the container.
        zemt_release_cached_trees(fs);
        zemt_release(fs);
    }
    // Tested apart from err, since the container may be mounted even though the volume could not
    // be opened.
    if (nx)
        nx_unmount(nx);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, 0);
}

// The crypto state record and inode class of a converted file, read back
// through the container layer.
Protected read_protection(const std::string &path, uint64_t id)
{
    Protected p{0, 0, 0, 0, false};
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_mount_options_parse("rdonly", &mo);
    nx_t *nx = nullptr;
    testing::internal::CaptureStderr();
    int err = nx_mount(path.c_str(), nullptr, &mo, &nx);
    zemt_t *fs = nullptr;
    if (!err)
        err = zemt_get(nx, nx->nx_raw->nx_fs_oid[0], &fs);
    if (!err) {
        // The query is an object that carries only the key: the record type and the file's id,
        // under which the converter stores the file's crypto state.
        jobj_t *q = jobj_alloc(JOBJ_CRYPTO_STATE, 0, id), *got = nullptr;
        if (lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got) == 0) {
            auto *c = reinterpret_cast<jobj_crypto_t *>(got);
            // Assigns every field, including a zero inode_class, so the inode has to be read after
            // this.
            p = {c->state.persistent_class, c->refcnt, c->state.key_len, 0, true};
        }
        jobj_release(q);
        jobj_release(got);
        // Looked up whether or not the crypto record was found, so a failing test shows which of
        // the two is missing.
        if (jobj_inode_t *ino = fs_get_inode(fs, id)) {
            p.inode_class = ino->default_protection_class;
            inode_release(ino);
        }
        zemt_release_cached_trees(fs);
        zemt_release(fs);
    }
    if (nx)
        nx_unmount(nx);
    testing::internal::GetCapturedStderr();
    return p;
}

TEST(Hfs2zemtProtection, CryptoStatesAndClasses)
{
    // Makes a volume of two protected files. Only a.bin's attribute changes from case to case;
    // b.txt keeps a valid version 4 attribute, so both layouts go through the same conversion.
    auto spec_with = [](const std::string &a_attr) {
        hfs_kit::Spec s;
        s.attributes = (1u << 8) | (1u << 30);
        s.spare_blocks = 1024;
        hfs_kit::Entry a;
        a.path = "a.bin";
        // 20580 bytes, which fill 5 blocks and part of a sixth, enough for three separate extents.
        a.data = std::string(5 * 4096 + 100, 'a');
        a.extents = 3;
        a.attrs.push_back({"com.tazel.system.cprotect", a_attr, 0});
        hfs_kit::Entry b;
        b.path = "b.txt";
        b.data = "four\n";
        b.attrs.push_back({"com.tazel.system.cprotect", cprotect(4, 1, 40), 0});
        s.entries = {a, b};
        return s;
    };
    struct Case {
        const char *what;
        std::string attr;
        int status, location, error;
    };
    // The last row cuts a 52-byte attribute to 40 bytes: it still claims a key of 32 bytes but
    // holds only 20 of them. The second row differs from the first in its flags byte alone.
    const Case cases[] = {
        {"version 5, class C", cprotect(5, 3, 32), 0, -1, 0},
        {"version 5 dirty", cprotect(5, 3, 32, 0x80), 1, 22, -107},
        {"version 6", cprotect(6, 3, 32), 1, 20, -104},
        {"version 5, short key", cprotect(5, 3, 32).substr(0, 40), 1, 26, -106},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        hfs_kit::Image img;
        std::string err;
        ASSERT_TRUE(hfs_kit::build(spec_with(c.attr), &img, &err)) << err;
        const std::string path = ::testing::TempDir() + "hfs2zemt_cp" + std::to_string(getpid()) + ".img";
        ASSERT_TRUE(img.save(path));
        // Taken before the run, so that the failing cases can show that the volume was left as it
        // was.
        auto before = allocated_blocks(path);
        Result r = run(hfs2zemt() + " --no-warning -S - " + path);
        EXPECT_EQ(r.status, c.status) << r.err;
        auto post = stats_line(r.out, "postV=");
        if (c.location >= 0) {
            EXPECT_EQ(post["fl"], std::to_string(c.location));
            EXPECT_EQ(post["fp"], "8");
            EXPECT_EQ(post["r"], std::to_string(c.error));
            EXPECT_TRUE(allocated_blocks(path) == before);
        } else {
            // One for the file and one per data extent.
            Protected a = read_protection(path, img.ids.at("a.bin"));
            EXPECT_TRUE(a.found);
            EXPECT_EQ(a.pclass, 3u);
            EXPECT_EQ(a.inode_class, 3u);
            // a.bin has three extents, so the count is 1 + 3 = 4. b.txt has one, which gives 1 + 1
            // = 2 below.
            EXPECT_EQ(a.refcnt, 4u);
            EXPECT_EQ(a.key_len, 32u);
            Protected b = read_protection(path, img.ids.at("b.txt"));
            EXPECT_TRUE(b.found);
            EXPECT_EQ(b.pclass, 1u);
            EXPECT_EQ(b.refcnt, 2u);
            EXPECT_EQ(b.key_len, 40u);
        }
        unlink(path.c_str());
    }
}

TEST(Hfs2zemt, CaseInsensitiveOnlyWithDashI)
{
    struct Case {
        const char *fixture, *args;
        bool insensitive;
    };
    // -i has no effect on the case-sensitive HFSX volume; the result stays case-sensitive.
    const Case cases[] = {
        {"clean", "-i", true},
        {"clean", "", false},
        {"hfsx", "-i", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " " + c.args);
        Image img(c.fixture);
        Result r = run(hfs2zemt() + " --no-warning " + c.args + " " + img.path);
        ASSERT_EQ(r.status, 0) << r.err;
        with_volume(img.path, [&](zemt_t *fs) {
            EXPECT_EQ((fs->zm_sb->zemt_incompatible_features & ZEMT_INCOMPAT_CASE_INSENSITIVE) != 0, c.insensitive);
            uint32_t hash = c.insensitive ? DREC_HASH_NONE : 0;
            jobj_drec_t *d = nullptr;
            const char other[] = "HELLO.TXT";
            // The file is named hello.txt, so this upper-case lookup may succeed only on a
            // case-insensitive volume. sizeof counts the closing zero byte, hence the - 1.
            int e = lookup_drec_by_name(fs, FS_ROOT_DIR_INO, reinterpret_cast<const uint8_t *>(other),
                                        sizeof other - 1, nullptr, &hash, &d);
            EXPECT_EQ(e == 0, c.insensitive) << e;
            jobj_release(d ? &d->hdr : nullptr);
            const char same[] = "hello.txt";
            // Set again, because the first lookup received the hash by address and may have
            // changed it.
            hash = c.insensitive ? DREC_HASH_NONE : 0;
            d = nullptr;
            // The exact name must be found in both kinds of volume, which shows that a failed
            // lookup above was due to case and not to a missing file.
            EXPECT_EQ(lookup_drec_by_name(fs, FS_ROOT_DIR_INO, reinterpret_cast<const uint8_t *>(same),
                                          sizeof same - 1, nullptr, &hash, &d),
                      0);
            jobj_release(d ? &d->hdr : nullptr);
        });
    }
}

TEST(Hfs2zemt, XmlReportOnceAndWellFormed)
{
    Image img("clean");
    // One report context and one registration however often -x is given.
    Result r = run(hfs2zemt() + " -x -x --no-warning " + img.path);
    ASSERT_EQ(r.status, 0) << r.err;
    size_t post = 0;
    for (size_t at = r.out.find("postConvStats"); at != std::string::npos; at = r.out.find("postConvStats", at + 1))
        post++;
    EXPECT_EQ(post, 1u) << r.out;
    EXPECT_NE(r.out.find("prevConvStats"), std::string::npos);
    const std::string file = ::testing::TempDir() + "hfs2zemt_report" + std::to_string(getpid()) + ".xml";
    hfs_kit::write_file(file, std::vector<uint8_t>());
    // The report is a series of elements, while an XML document needs a single root, so the output
    // is wrapped in one before it is checked.
    std::ofstream(file) << "<report>\n" << r.out << "</report>\n";
    Result lint = run("xmllint --noout " + file);
    EXPECT_EQ(lint.status, 0) << lint.err;
    unlink(file.c_str());
}

TEST(Hfs2zemt, DeclinedWarningOnATerminal)
{
    Image img("clean");
    std::vector<uint8_t> before = hfs_kit::read_file(img.path);
    // The warning waits for an answer on a terminal: "n" declines.
    Result r = run("printf 'n\\n' | script -qec '" + hfs2zemt() + " -v " + img.path + "' /dev/null");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("location=83 error=-5"), std::string::npos) << r.out;
    // The whole file is compared, not just the blocks in use: declining must come before the first
    // write.
    EXPECT_TRUE(hfs_kit::read_file(img.path) == before);
}

TEST(Hfs2zemt, SymlinksInBatches)
{
    hfs_kit::Spec s;
    s.catalog_node_size = 32768;
    s.spare_blocks = 4096;
    hfs_kit::Entry d;
    d.kind = hfs_kit::Kind::Dir;
    d.path = "links";
    s.entries.push_back(d);
    // 40000 links are more than one full list of 32760, so the conversion has to write the list
    // once on the way and a rest of 40000 - 32760 = 7240 at the end.
    constexpr int kLinks = 40000;
    for (int i = 0; i < kLinks; i++) {
        hfs_kit::Entry l;
        l.kind = hfs_kit::Kind::Symlink;
        l.path = "links/l" + std::to_string(i);
        // Each target holds seven times the link's number, so a target attached to the wrong link
        // is noticed.
        l.data = "target/" + std::to_string(i * 7);
        s.entries.push_back(l);
    }
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(s, &img, &err)) << err;
    const std::string path = ::testing::TempDir() + "hfs2zemt_links" + std::to_string(getpid()) + ".img";
    ASSERT_TRUE(img.save(path));
    // The C locale keeps the number format of the messages fixed for the searches below.
    Result r = run("LC_ALL=C " + hfs2zemt() + " --no-warning -v " + path);
    ASSERT_EQ(r.status, 0) << r.err;
    // A full list is written during the catalog pass, the rest at its end.
    size_t full = r.out.find("Updating 32760 symlinks");
    size_t rest = r.out.find("Updating 7240 symlinks");
    EXPECT_NE(full, std::string::npos) << r.out;
    EXPECT_NE(rest, std::string::npos);
    // The order matters: a full list that is written only after the rest would mean it was not
    // emptied during the pass.
    EXPECT_LT(full, rest);
    Result m = run(tool(NXTOOL_BIN) + " manifest " + path);
    ASSERT_EQ(m.status, 0) << m.err;
    size_t links = 0;
    std::istringstream in(m.out);
    std::string line;
    while (std::getline(in, line)) {
        auto tab = line.find('\t');
        std::string p = line.substr(0, tab);
        // Skips the line of the directory "links" and anything else in the volume.
        if (p.rfind("links/l", 0) != 0)
            continue;
        links++;
        // The prefix "links/l" has 7 characters, so "links/l12" gives 12 and the expected target
        // is "target/84". The number comes from the name because the manifest need not list links
        // in the order they were made.
        int i = std::stoi(p.substr(7));
        EXPECT_NE(line.find("\tsymlink\t"), std::string::npos) << line;
        EXPECT_NE(line.find("\ttarget/" + std::to_string(i * 7) + "\t"), std::string::npos) << line;
    }
    // The loop checks only the lines it finds, so this count is what catches links that are
    // missing.
    EXPECT_EQ(links, size_t(kLinks));
    unlink(path.c_str());
}
