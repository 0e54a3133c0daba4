// Archive writers: the directory archiver against cksum, sha1sum, sha256sum
// and lstat, hard-link groups, files changing size while archived, and the
// old-format writer's entries, times, limits and failing sinks.
#include "parallel/archive_write.h"
#include "platform/pc_file_flags.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

using arct::Bytes;
using pbzt::quote;

// Runs two archive writers over small trees built by shell commands and checks the result. The
// directory archiver is reached through pack, which keeps its output in memory with the return
// code and log, or through the command-line tool; the old-format writer is driven through the tool
// or by create, add entry and destroy. Successful archives are read back as a listing or a
// recording and compared with the source files. Trees that a test builds live in a TempDir, whose
// destructor first tries to unmount t/m1 and t/m2, which matters when a test stops early with a
// mount in place.
struct TempDir {
    std::string path = pbzt::temp_dir();
    ~TempDir() { pbzt::sh("umount -q " + quote(path) + "/t/m1 " + quote(path) + "/t/m2 2>/dev/null; rm -rf " + quote(path)); }
};

// The seventeen low field bits without the ACL bit. The archiver refuses a mask that contains
// VUK_ACL, as MasksAndEmptyInput checks, so a run meant to succeed has to leave it out.
constexpr uint32_t kAllButAcl = 0x1FFFF & ~VUK_ACL;

// rc is the archiver's own result: the number of bytes written, 0 if the directory held nothing,
// or -1 on failure.
struct Packed {
    int64_t rc = 0;
    Bytes bytes;
    std::string log;
};

// Archives the contents of dir into memory. A failed run is reported through rc and log rather
// than by a test failure here, so tests of refusals can use the same helper.
Packed pack(const std::string &dir, uint32_t mask, ParallelArchiveEntryProc proc = nullptr, void *arg = nullptr,
            int threads = 3)
{
    Packed p;
    pbzt::Sink sink;
    ParallelArchiveWriterParams wp{0, pbzt::Sink::write, &sink};
    ParallelArchiveWriter *w = ParallelArchiveWriterCreate(&wp);
    EXPECT_NE(w, nullptr);
    ParallelArchiveWriteDirOptions o{};
    o.inDir = dir.c_str();
    o.fieldMask = mask;
    o.nThreads = threads;
    // Room for what an entry callback may add to one entry. add_extras uses one field and three
    // data bytes, well inside these limits; a callback that adds more needs larger values here.
    o.extraFieldCapacity = 4;
    o.extraDataCapacity = 64;
    o.entryProc = proc;
    o.entryArg = arg;
    // Capturing starts after the writer exists, so p.log holds only what is logged from the
    // archiving call on.
    arct::LogCapture log;
    p.rc = ParallelArchiveWriteDirContents(w, &o);
    p.log = log.all();
    // Destroy reports the total number of bytes written, which must match what the sink received
    // even when the archiving call failed.
    EXPECT_EQ(ParallelArchiveWriterDestroy(w), sink.out.size());
    p.bytes = sink.out;
    return p;
}

// Returns the first word of a command's output. cksum prints checksum, size and name, and the sha
// tools print digest and name, so cutting at the first blank leaves just the value; output without
// a blank or newline comes back whole.
std::string field(const std::string &command)
{
    std::string out = arct::run(command);
    return out.substr(0, out.find_first_of(" \n"));
}

TEST(ArchiveWrite, DirectoryArchiverAgreesWithTheTools)
{
    TempDir d;
    const std::string t = d.path + "/t";
    arct::make_tree(t);
    // Some file systems keep no user attributes: then neither XAT nor FLG
    // has anything to show.
    const bool xattrs = pbzt::sh("setfattr -n user.color -v blue " + quote(t + "/five") + " 2>/dev/null") == 0;
    if (xattrs) {
        ASSERT_EQ(pc_file_flags_set(AT_FDCWD, (t + "/one").c_str(), 0x8002), 0);
    }
    int st = -1;
    const std::string listing = arct::run(arct::vuktool() + " pack " + quote(t) + " | " + arct::vuktool() + " list", &st);
    ASSERT_EQ(st, 0);
    auto entries = arct::parse_listing(listing);
    std::vector<std::map<std::string, std::string>> plain;
    int hardLinks = 0;
    // Starting from the empty string with a strict comparison means that an entry with an empty
    // path or a repeated path fails, not just one out of order.
    std::string previous;
    for (auto &e : entries) {
        EXPECT_LT(previous, e["PAT"]) << "path order";
        previous = e["PAT"];
        if (e["TYP"] == "H") {
            // The later name of the pair refers to the first and carries no data.
            EXPECT_EQ(e["PAT"], "sub/pair2");
            EXPECT_EQ(e["LNK"], "pair1");
            // count is used because looking up a missing key with [] would insert an empty value
            // and hide the difference between absent and empty.
            EXPECT_EQ(e.count("DAT"), 0u);
            hardLinks++;
            continue;
        }
        // The copy is taken before the lookups below can add empty keys to e. Hard links have
        // already been passed over, so the tree comparison at the end sees only the other entries.
        plain.push_back(e);
        if (e["TYP"] != "F")
            continue;
        const std::string f = quote(t + "/" + e["PAT"]);
        EXPECT_EQ(e["CKS"], field("cksum " + f)) << e["PAT"];
        EXPECT_EQ(e["SH1"], field("sha1sum " + f)) << e["PAT"];
        EXPECT_EQ(e["SH2"], field("sha256sum " + f)) << e["PAT"];
        EXPECT_EQ(e["SH2"], e["sha256"]) << e["PAT"];
        EXPECT_EQ(e["SIZ"], e["DAT"]);
        if (e["PAT"] == "five") {
            EXPECT_EQ(e["MTM"], "1000000000.000000000");
        }
        if (e["PAT"] == "five" && xattrs) {
            EXPECT_EQ(e["XAT"], "14");
        } else {
            EXPECT_EQ(e.count("XAT"), 0u) << e["PAT"];
        }
        // 0x8002, set on "one" above, is 32770 in decimal. FLG is expected in every listed file,
        // as 0 where no flags are set, while XAT is missing when there are no attributes.
        EXPECT_EQ(e["FLG"], e["PAT"] == "one" && xattrs ? "32770" : "0");
    }
    EXPECT_EQ(hardLinks, 1);
    EXPECT_EQ(arct::compare_with_tree(plain, t), "");

    // The attribute record, name without its namespace.
    Packed p = pack(t, kAllButAcl);
    ASSERT_GT(p.rc, 0);
    // On success the return value is the archive's size in bytes, not a count of entries.
    EXPECT_EQ(static_cast<size_t>(p.rc), p.bytes.size());
    arct::Recording r = arct::read_archive(p.bytes);
    ASSERT_EQ(r.rc, 0);
    bool seen = false;
    for (const arct::Entry &e : r.entries) {
        if (strcmp(e.h.path, "five") != 0)
            continue;
        seen = true;
        ASSERT_EQ(e.h.xatSize, xattrs ? 14u : 0u);
    }
    EXPECT_TRUE(seen);
    char name[64];
    // Names must survive the way into the archive and back. user.color loses its namespace in
    // between and gets it again here, while trusted.x must not come back as a user attribute.
    ASSERT_EQ(pc_xattr_system_name(pc_xattr_archive_name("user.color"), name, sizeof name), 0);
    EXPECT_STREQ(name, "user.color");
    ASSERT_EQ(pc_xattr_system_name(pc_xattr_archive_name("trusted.x"), name, sizeof name), 0);
    EXPECT_STREQ(name, "trusted.x");
}

TEST(ArchiveWrite, MasksAndEmptyInput)
{
    TempDir d;
    const std::string t = d.path + "/t";
    ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + "/e && printf ab > " + quote(t) + "/a && ln " + quote(t) + "/a " +
                       quote(t) + "/b"),
              0);
    Packed p = pack(t, kAllButAcl & ~(VUK_UID | VUK_GID));
    ASSERT_GT(p.rc, 0);
    arct::Recording r = arct::read_archive(p.bytes);
    ASSERT_EQ(r.rc, 0);
    // The entries come in path order: a, its second name b, then the empty directory e. The root
    // itself gets no entry.
    ASSERT_EQ(r.entries.size(), 3u);
    for (const arct::Entry &e : r.entries)
        EXPECT_EQ(e.h.fieldMask & (VUK_UID | VUK_GID), 0u);
    EXPECT_EQ(r.entries[0].h.type, static_cast<uint32_t>(VUK_TYPE_FILE));
    EXPECT_EQ(r.entries[1].h.type, static_cast<uint32_t>(VUK_TYPE_HARDLINK));
    EXPECT_STREQ(r.entries[1].h.link, "a");
    EXPECT_EQ(r.entries[1].h.fieldMask & VUK_DAT, 0u);

    // An unsupported field must be refused before any output, so the sink stays empty instead of
    // holding half an archive.
    p = pack(t, VUK_TYP | VUK_PAT | VUK_ACL);
    EXPECT_EQ(p.rc, -1);
    EXPECT_TRUE(p.bytes.empty());
    EXPECT_NE(p.log.find("ACL archive not supported yet"), std::string::npos);

    // An empty directory is a success with nothing written: the result is 0, not -1, and there is
    // not even a header or an end mark.
    p = pack(t + "/e", kAllButAcl);
    EXPECT_EQ(p.rc, 0);
    EXPECT_TRUE(p.bytes.empty());
}

struct Mutator {
    std::string victim;
    int mode;  // 0 truncate, 1 append
};

// Entry callback that changes the victim's size after the archiver has found the file. With ten
// bytes in the file, O_TRUNC leaves 0 and O_APPEND makes it 14. It returns 1 in every case so that
// the entry is kept and the archiver goes on to meet the changed file.
int mutate(void *arg, ParallelArchiveEntryInfo *info)
{
    auto *m = static_cast<Mutator *>(arg);
    if (m->victim == info->fullPath) {
        int fd = open(info->fullPath, O_WRONLY | (m->mode ? O_APPEND : O_TRUNC));
        if (fd >= 0) {
            if (m->mode)
                (void)!write(fd, "more", 4);
            close(fd);
        }
    }
    return 1;
}

TEST(ArchiveWrite, FileChangingSizeFailsTheCall)
{
    // The second mask asks for nothing but type and path. The change must be noticed there too,
    // although no size or digest is wanted in the header.
    for (uint32_t mask : {kAllButAcl, VUK_TYP | VUK_PAT}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::to_string(mask) + (mode ? " append" : " truncate"));
            TempDir d;
            const std::string t = d.path + "/t";
            ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + " && printf 0123456789 > " + quote(t) + "/a && printf z > " +
                               quote(t) + "/b"),
                      0);
            // mutate compares full paths as text, so the victim has to be spelled the way the
            // archiver reports it, with symbolic links in the temporary path resolved. Otherwise
            // nothing would match and the file would stay unchanged.
            char real[PATH_MAX];
            ASSERT_NE(realpath(t.c_str(), real), nullptr);
            Mutator m{std::string(real) + "/a", mode};
            Packed p = pack(t, mask, mutate, &m, 1);
            EXPECT_EQ(p.rc, -1);
            EXPECT_NE(p.log.find("file size changed while archiving"), std::string::npos) << p.log;
        }
    }
}

// sysfs files declare a page in lstat and hold a few bytes: a file that
// ends before its declared size, without racing anything.
const char *kSysDir = "/sys/kernel/mm/transparent_hugepage";
const char *kSysFile = "enabled";

// Checks the assumption behind the next test on the running kernel: the file exists, is regular,
// and yields fewer bytes than lstat declares. If it does not, the test is skipped.
bool sysfs_file_reads_short()
{
    struct stat st;
    const std::string f = std::string(kSysDir) + "/" + kSysFile;
    if (lstat(f.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    return static_cast<off_t>(pbzt::read_file(f).size()) < st.st_size;
}

TEST(ArchiveWrite, FileEndingEarlyFailsBothWriters)
{
    if (!sysfs_file_reads_short())
        GTEST_SKIP() << "no sysfs file shorter than its size";
    for (uint32_t mask : {VUK_TYP | VUK_PAT, kAllButAcl}) {
        Packed p = pack(kSysDir, mask);
        EXPECT_EQ(p.rc, -1);
        EXPECT_NE(p.log.find("file size changed while archiving"), std::string::npos) << p.log;
    }
    pbzt::Sink sink;
    ParallelArchiveOLDWriterParams op{};
    op.root = kSysDir;
    op.codec = PBZ_CODEC_COPY;
    op.nThreads = 1;
    op.blockSize = 65536;
    op.writeProc = pbzt::Sink::write;
    op.writeState = &sink;
    ParallelArchiveOLDWriter *w = ParallelArchiveOLDWriterCreate(&op);
    ASSERT_NE(w, nullptr);
    // The first failure sticks: the entry after it fails as well, and Destroy returns -1, so a
    // caller that ignores the result of each add still learns of it at the end.
    EXPECT_EQ(ParallelArchiveOLDWriterAddEntry(w, kSysFile), -1);
    EXPECT_EQ(ParallelArchiveOLDWriterAddEntry(w, "."), -1) << "the writer stays failed";
    EXPECT_EQ(ParallelArchiveOLDWriterDestroy(w), -1);
}

// The counter is atomic because pack asks for three threads by default, and calls arriving on
// several of them must not lose a count.
struct Extras {
    std::atomic<int> calls{0};
};

// Drops an entry by returning 0, or adds one blob field and returns 1. The field holds only the
// blob's size in value.u; the bytes go into info->data, and both sizes must agree, here 3. The key
// is copied with its terminating zero, hence 4 bytes for "YBL".
int add_extras(void *arg, ParallelArchiveEntryInfo *info)
{
    auto *x = static_cast<Extras *>(arg);
    x->calls++;
    if (strstr(info->fullPath, "skip"))
        return 0;
    VukHeaderField &f = info->fields[0];
    memcpy(f.key, "YBL", 4);
    f.valueType = VUK_VALUE_BLOB;
    f.value.u = 3;
    memcpy(info->data, "xyz", 3);
    *info->fieldCount = 1;
    *info->dataSize = 3;
    return 1;
}

TEST(ArchiveWrite, EntryCallbackExtrasAndRejects)
{
    TempDir d;
    const std::string t = d.path + "/t";
    ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + " && printf ab > " + quote(t) + "/a && : > " + quote(t) + "/skip"), 0);
    Extras x;
    Packed p = pack(t, kAllButAcl, add_extras, &x);
    ASSERT_GT(p.rc, 0);
    // The callback sees both files, including the one it rejects; only "a" reaches the archive.
    EXPECT_EQ(x.calls.load(), 2);
    arct::Recording r = arct::read_archive(p.bytes);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.entries.size(), 1u);
    ASSERT_EQ(r.entries[0].fields.size(), 1u);
    EXPECT_STREQ(r.entries[0].fields[0].key, "YBL");
    EXPECT_EQ(r.events.back(), "end");
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "blob YBL 3"), r.events.end());
}

// Two fresh tmpfs mounts hand out the same inode numbers: two files with two
// links each on either must stay two groups.
TEST(ArchiveWrite, EqualInodeNumbersOnTwoFileSystems)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to mount tmpfs";
    TempDir d;
    const std::string t = d.path + "/t";
    ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + "/m1 " + quote(t) + "/m2"), 0);
    for (const char *m : {"/m1", "/m2"}) {
        if (mount("none", (t + m).c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "tmpfs mount refused";
        // m[2] is the digit in "/m1" or "/m2". Both contents are three bytes long, so size cannot
        // tell the two files apart and a mixed-up group shows only in the digest.
        ASSERT_EQ(pbzt::sh("cd " + quote(t + m) + " && printf " + (m[2] == '1' ? "one" : "two") + " > f && ln f g"), 0);
    }
    struct stat a, b;
    ASSERT_EQ(lstat((t + "/m1/f").c_str(), &a), 0);
    ASSERT_EQ(lstat((t + "/m2/f").c_str(), &b), 0);
    // Without equal inode numbers the test would pass even if groups were keyed by inode alone, so
    // it is skipped rather than counted as proof.
    if (a.st_ino != b.st_ino)
        GTEST_SKIP() << "tmpfs gave different inode numbers";
    for (int old = 0; old < 2; old++) {
        SCOPED_TRACE(old ? "old-format writer" : "directory archiver");
        int st = -1;
        const std::string cmd = old ? " packold " + quote(t) + " m1/f m1/g m2/f m2/g" : " pack " + quote(t);
        auto entries = arct::parse_listing(arct::run(arct::vuktool() + cmd + " | " + arct::vuktool() + " list", &st));
        ASSERT_EQ(st, 0);
        std::map<std::string, std::map<std::string, std::string>> byPath;
        for (auto &e : entries)
            byPath[e["PAT"]] = e;
        EXPECT_EQ(byPath["m1/f"]["TYP"], "F");
        // Keyed by inode alone, m2/f would be taken for another name of m1/f and come out as a
        // hard link with the wrong content.
        EXPECT_EQ(byPath["m2/f"]["TYP"], "F");
        EXPECT_EQ(byPath["m2/f"]["sha256"], arct::sha256_of(t + "/m2/f"));
        EXPECT_EQ(byPath["m1/g"]["LNK"], "m1/f");
        EXPECT_EQ(byPath["m2/g"]["LNK"], "m2/f");
    }
    umount((t + "/m1").c_str());
    umount((t + "/m2").c_str());
}

TEST(ArchiveWrite, OldFormatWriterThroughTheReader)
{
    TempDir d;
    const std::string t = d.path + "/t";
    // 700000 random bytes at a block size of 64k spread big over eleven blocks. The time is set on
    // dir/f after the links are made; wide stays out of this archive and serves the owner check
    // below.
    ASSERT_EQ(pbzt::sh("set -e; mkdir -p " + quote(t) + "/dir; cd " + quote(t) +
                       "; printf data > dir/f; ln dir/f second; ln -s dir/f sym; head -c 700000 /dev/urandom > big;"
                       " touch -h -d @2222121600 dir/f; : > wide"),
              0);
    int st = -1;
    auto entries = arct::parse_listing(arct::run(
        arct::vuktool() + " packold " + quote(t) + " -a lzma6 -b 64k dir dir/f second sym big | " + arct::vuktool() +
            " list", &st));
    ASSERT_EQ(st, 0);
    // Entries follow the order of the arguments, not path order, so big comes last and second can
    // refer back to dir/f.
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0]["TYP"], "D");
    EXPECT_EQ(entries[1]["TYP"], "F");
    EXPECT_EQ(entries[1]["MTM"], "2222121600.000000000");  // 2040, past 32 bits
    // Octal file type and permissions together: 100000 for a regular file plus 0644, which a shell
    // redirection gives under a umask of 022.
    EXPECT_EQ(entries[1]["MOD"], "100644");
    EXPECT_EQ(entries[1]["sha256"], arct::sha256_of(t + "/dir/f"));
    EXPECT_EQ(entries[2]["TYP"], "H");
    EXPECT_EQ(entries[2]["LNK"], "dir/f");
    EXPECT_EQ(entries[3]["TYP"], "L");
    EXPECT_EQ(entries[3]["LNK"], "dir/f");
    EXPECT_EQ(entries[4]["sha256"], arct::sha256_of(t + "/big"));

    // uid 65536 does not fit the format; an absolute path is refused.
    if (geteuid() == 0) {
        // 65536 is one more than sixteen bits can hold. Giving a file away to another owner needs
        // root, hence the condition.
        ASSERT_EQ(pbzt::sh("chown 65536 " + quote(t + "/wide")), 0);
        arct::run(arct::vuktool() + " packold " + quote(t) + " wide > /dev/null 2>&1", &st);
        EXPECT_EQ(st, 1);
    }
    arct::run(arct::vuktool() + " packold " + quote(t) + " /etc/passwd > /dev/null 2>&1", &st);
    EXPECT_EQ(st, 1);
}

TEST(ArchiveWrite, OldFormatWriterWithAFailingSink)
{
    TempDir d;
    const std::string t = d.path + "/t";
    ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + " && head -c 3000000 /dev/urandom > " + quote(t) + "/big && printf s > " +
                       quote(t) + "/s"),
              0);
    // The sink fails at once, within the first few bytes, or in the middle of the data. The copy
    // codec does not shrink the input, and big is added twice, 6000000 bytes in all, so even the
    // last limit is surely reached.
    for (size_t failAt : {size_t{0}, size_t{5}, size_t{200000}}) {
        SCOPED_TRACE(failAt);
        pbzt::Sink sink;
        sink.failAt = failAt;
        ParallelArchiveOLDWriterParams p{};
        const std::string root = t;
        p.root = root.c_str();
        p.codec = PBZ_CODEC_COPY;
        p.nThreads = 2;
        p.blockSize = 65536;
        p.writeProc = pbzt::Sink::write;
        p.writeState = &sink;
        arct::LogCapture log;
        ParallelArchiveOLDWriter *w = ParallelArchiveOLDWriterCreate(&p);
        ASSERT_NE(w, nullptr);
        // The producer must never block once the encoder stops reading; once
        // the encoder has given up, every entry fails. (A sink failing late
        // leaves the encoder reading to the end: only Destroy can tell.)
        ParallelArchiveOLDWriterAddEntry(w, "big");
        ParallelArchiveOLDWriterAddEntry(w, "big");
        int rc = 0;
        // The encoder fails on its own time, so the loop keeps adding small entries until the
        // failure shows, for at most 2000 rounds of 5 ms, about ten seconds.
        for (int i = 0; i < 2000 && rc == 0 && failAt < 100; i++) {
            rc = ParallelArchiveOLDWriterAddEntry(w, "s");
            if (rc == 0)
                usleep(5000);
        }
        if (failAt < 100) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(ParallelArchiveOLDWriterAddEntry(w, "s"), -1);
        }
        EXPECT_EQ(ParallelArchiveOLDWriterDestroy(w), -1);
    }
}

TEST(ArchiveWrite, FileFlagsLiveInAnAttribute)
{
    TempDir d;
    const std::string t = d.path + "/t";
    ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + " && printf x > " + quote(t) + "/f && ln -s f " + quote(t) + "/l"), 0);
    int dirfd = open(t.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirfd, 0);
    // A value other than 0 shows that the call really stores 0 for a file without flags, instead
    // of leaving the variable alone.
    uint32_t flags = 7;
    ASSERT_EQ(pc_file_flags_get(dirfd, "f", &flags), 0);
    EXPECT_EQ(flags, 0u);
    // The setter returns the error number itself, not -1 with errno.
    if (pc_file_flags_set(dirfd, "f", 0x12) == ENOTSUP) {
        close(dirfd);
        GTEST_SKIP() << "no user attributes here";
    }
    ASSERT_EQ(pc_file_flags_get(dirfd, "f", &flags), 0);
    EXPECT_EQ(flags, 0x12u);
    EXPECT_EQ(pbzt::sh("getfattr -n user.zemt.flags " + quote(t + "/f") + " > /dev/null 2>&1"), 0);
    // Setting 0 removes the attribute rather than storing a zero, so a file without flags carries
    // no trace, as the failing getfattr shows.
    ASSERT_EQ(pc_file_flags_set(dirfd, "f", 0), 0);
    EXPECT_NE(pbzt::sh("getfattr -n user.zemt.flags " + quote(t + "/f") + " > /dev/null 2>&1"), 0);
    if (geteuid() == 0) {
        // On the link itself, never on its target.
        ASSERT_EQ(pc_file_flags_set(dirfd, "l", 0x40), 0);
        ASSERT_EQ(pc_file_flags_get(dirfd, "l", &flags), 0);
        EXPECT_EQ(flags, 0x40u);
        ASSERT_EQ(pc_file_flags_get(dirfd, "f", &flags), 0);
        EXPECT_EQ(flags, 0u);
    }
    close(dirfd);
}

// Work for one thread. failures is touched only by that thread and read after the join, so it
// needs no lock.
struct Adder {
    ParallelArchiveOLDWriter *w;
    int first;
    int failures = 0;
};

// Adds fifty entries, f<first> to f<first+49>. The starts 0, 50, 100 and 150 cover all 200 files
// once, with all threads calling the same writer. Failures are counted, not asserted, and the test
// checks them after joining.
void *add_files(void *arg)
{
    auto *a = static_cast<Adder *>(arg);
    for (int i = a->first; i < a->first + 50; i++)
        if (ParallelArchiveOLDWriterAddEntry(a->w, ("f" + std::to_string(i)).c_str()) != 0)
            a->failures++;
    return nullptr;
}

TEST(ArchiveWrite, OldFormatWriterFromSeveralThreads)
{
    TempDir d;
    const std::string t = d.path + "/t";
    // File i has i * 997 bytes: f0 is empty, f65 with 64805 bytes still fits in one block of
    // 65536, f66 with 65802 does not, and f199 has 198403.
    ASSERT_EQ(pbzt::sh("mkdir -p " + quote(t) + " && cd " + quote(t) +
                       " && for i in $(seq 0 199); do head -c $((i * 997)) /dev/urandom > f$i; done"),
              0);
    pbzt::Sink sink;
    ParallelArchiveOLDWriterParams p{};
    p.root = t.c_str();
    p.codec = PBZ_CODEC_LZ4;
    p.nThreads = 2;
    p.blockSize = 1 << 16;
    p.writeProc = pbzt::Sink::write;
    p.writeState = &sink;
    ParallelArchiveOLDWriter *w = ParallelArchiveOLDWriterCreate(&p);
    ASSERT_NE(w, nullptr);
    // The vector is filled before the first thread starts, because a later push_back could move
    // the elements the threads point to.
    std::vector<Adder> adders;
    for (int k = 0; k < 4; k++)
        adders.push_back({w, k * 50});
    std::vector<pthread_t> threads(4);
    for (int k = 0; k < 4; k++)
        ASSERT_EQ(pthread_create(&threads[static_cast<size_t>(k)], nullptr, add_files, &adders[static_cast<size_t>(k)]), 0);
    for (pthread_t &th : threads)
        pthread_join(th, nullptr);
    // Destroy comes after the joins, as no thread may still be adding, and before the sink is
    // read, since it finishes the archive.
    ASSERT_EQ(ParallelArchiveOLDWriterDestroy(w), 0);
    for (const Adder &a : adders)
        EXPECT_EQ(a.failures, 0);
    arct::Recording r = arct::read_archive(sink.out);
    ASSERT_EQ(r.rc, 0) << r.log;
    ASSERT_EQ(r.entries.size(), 200u);
    // The order of entries depends on the threads, so each one is matched by its path. Data mixed
    // between entries added at the same time would show here.
    for (const arct::Entry &e : r.entries)
        ASSERT_TRUE(e.dat == pbzt::read_file(t + "/" + e.h.path)) << e.h.path;
}

} // namespace
