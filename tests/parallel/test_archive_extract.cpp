// Archive extraction: hostile entry paths against a sentinel tree beside the
// target, the worker's failure sites, and agreement with cpio.
#include "parallel/archive_extract.h"
#include "parallel/confined_path.h"
#include "parallel/pc_utils.h"
#include "platform/pc_file_compression.h"
#include "platform/pc_file_flags.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace arct;
using pbzt::quote;
using pbzt::sh;
using pbzt::read_file;
using pbzt::write_file;

namespace {

// Builds small archives from fixture scripts, unpacks them into a scratch directory and checks
// both the result code and what landed on disk. Most tests describe entries as a list of E, which
// vuk_archive turns into archive bytes; extract feeds these from memory and hands back the code,
// which site, detail and module_of take apart. The fixture keeps a target t beside a sentinel tree
// s, and fresh must run before either is used. Hostile archives are judged by comparing a snapshot
// of s from before with one from after. The last tests compare whole trees with cpio and with a
// packed source tree.
struct MemSource {
    const Bytes *data;
    size_t at;
};

// Copies at most what is left of the archive and moves the position on by that much, so the sum in
// at never passes the end. Once the bytes are used up the copy length is 0, and that 0 is what the
// extractor sees as the end of its input.
int64_t mem_read(void *state, void *buffer, uint64_t size)
{
    auto *s = static_cast<MemSource *>(state);
    uint64_t n = std::min<uint64_t>(size, s->data->size() - s->at);
    memcpy(buffer, s->data->data() + s->at, n);
    s->at += n;
    return static_cast<int64_t>(n);
}

// Runs one extraction of an archive held in memory and returns the raw result code. The empty
// initialiser leaves the parameters not set below at zero. Stderr is captured and dropped, because
// the hostile archives are expected to make the extractor complain.
int32_t extract(const Bytes &archive, const std::string &target, int compressAll = 0)
{
    MemSource src{&archive, 0};
    ParallelArchiveExtractParams p{};
    p.targetDir = target.c_str();
    p.compressAll = compressAll;
    p.nReaderThreads = 2;
    p.readProc = mem_read;
    p.readState = &src;
    testing::internal::CaptureStderr();
    int32_t rc = ParallelArchiveExtract(&p);
    testing::internal::GetCapturedStderr();
    return rc;
}

// A result code is a packed number: the site in bits 0 to 10, the detail in bits 11 to 25 and the
// module in bits 26 to 30. Module 3, detail 1, site 150 is 0x0C000896: the low 11 bits give 0x96,
// or 150, the next 15 give 1 and the next 5 give 3. The cast to unsigned keeps the shifts free of
// a sign bit.
uint32_t site(int32_t code) { return static_cast<uint32_t>(code) & 0x7ff; }
uint32_t detail(int32_t code) { return (static_cast<uint32_t>(code) >> 11) & 0x7fff; }
uint32_t module_of(int32_t code) { return (static_cast<uint32_t>(code) >> 26) & 0x1f; }

std::string hexs(const std::string &s)
{
    return hex(Bytes(s.begin(), s.end()));
}

// One VUK entry of the fixture script.
struct E {
    // The TYP letter, which vuk_archive writes as its character number: F file, D directory, L
    // symbolic link, H hard link, P fifo, S socket.
    char type;
    std::string path;
    // The link's target for L and the path of the existing name for H. When empty, no LNK field is
    // written.
    std::string link;
    std::string data;     // DAT (regular files)
    std::string xat;      // raw XAT blob
    int64_t flags = -1;   // FLG when set
    // Leaves the DAT field out altogether, which differs from empty data: that still gets a DAT
    // field of size 0.
    bool noDat = false;
};

// Encodes one well-formed attribute record: a 4-byte little-endian size, the name, a zero byte and
// the value. The size counts its own 4 bytes, so "bad" with value "1" has 4 + 3 + 1 + 1 = 9 and
// starts with 09 00 00 00.
std::string xat_record(const std::string &name, const std::string &value)
{
    uint32_t size = static_cast<uint32_t>(4 + name.size() + 1 + value.size());
    std::string r(4, '\0');
    for (int i = 0; i < 4; i++)
        r[i] = static_cast<char>(size >> (8 * i));
    return r + name + std::string(1, '\0') + value;
}

// Writes the size exactly as given, whatever the length of rest, so that a record can claim a size
// that does not match its content.
std::string xat_raw(uint32_t size, const std::string &rest)
{
    std::string r(4, '\0');
    for (int i = 0; i < 4; i++)
        r[i] = static_cast<char>(size >> (8 * i));
    return r + rest;
}

// Escapes only quotes and backslashes, which is enough for the paths used here. A control
// character would go into the JSON unescaped.
std::string json_str(const std::string &s)
{
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            o += '\\';
        o += c;
    }
    return o + "\"";
}

// Writes the entries as one JSON script and lets mkarchive turn it into bytes. Owner, mode and
// time are fixed, so rows differ only in what they set in E. The modes are octal in the source but
// reach the script in decimal, 0755 as 493.
Bytes vuk_archive(const std::vector<E> &entries)
{
    std::string j = "{\"format\": \"vuk\", \"entries\": [";
    bool first = true;
    for (const E &e : entries) {
        if (!first)
            j += ",";
        first = false;
        j += "{\"fields\": [[\"TYP\",\"1\"," + std::to_string(static_cast<int>(e.type)) + "],[\"PAT\",\"P\"," +
             json_str(e.path) + "]";
        if (!e.link.empty())
            j += ",[\"LNK\",\"P\"," + json_str(e.link) + "]";
        j += ",[\"UID\",\"4\",0],[\"GID\",\"4\",0],[\"MOD\",\"2\"," +
             std::to_string(e.type == 'D' ? 0755 : 0644) + "],[\"MTM\",\"T\",[1000000000,0]]";
        if (e.flags >= 0)
            j += ",[\"FLG\",\"4\"," + std::to_string(e.flags) + "]";
        // The blobs must follow the order of the fields that announce them, DAT before XAT, since
        // nothing else in the script ties a blob to its field.
        std::string blobs;
        if (e.type == 'F' && !e.noDat) {
            j += ",[\"DAT\",\"C\"," + std::to_string(e.data.size()) + "]";
            blobs += "\"" + hexs(e.data) + "\"";
        }
        if (!e.xat.empty()) {
            j += ",[\"XAT\",\"C\"," + std::to_string(e.xat.size()) + "]";
            // The comma depends on whether a DAT blob came first. An empty file still contributes
            // a pair of quotes, so blobs is not empty and the comma is placed correctly.
            blobs += std::string(blobs.empty() ? "" : ",") + "\"" + hexs(e.xat) + "\"";
        }
        j += "], \"blobs\": [" + blobs + "]}";
    }
    return mkarchive(j + "]}");
}

// What must not change in the sentinel tree: identity, links, mode, owner,
// times (ctime too: a chown, chmod or link changes it), attributes, bytes.
std::string snapshot(const std::string &root)
{
    std::string out;
    // A std::function rather than auto, because the lambda calls itself by name. It uses lstat, so
    // a symbolic link is recorded as a link and never descended into.
    std::function<void(const std::string &)> walk = [&](const std::string &p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            return;
        char line[512];
        snprintf(line, sizeof line, "%s ino=%llu n=%llu m=%o u=%u g=%u mt=%lld.%ld ct=%lld.%ld", p.c_str(),
                 static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_nlink),
                 st.st_mode, st.st_uid, st.st_gid, static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec,
                 static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec);
        out += line;
        char names[4096];
        // The call fills the buffer with zero-terminated names back to back, so each step skips
        // one name and its zero. A failed call returns a negative count and adds no names.
        ssize_t n = llistxattr(p.c_str(), names, sizeof names);
        for (ssize_t i = 0; n > 0 && i < n; i += static_cast<ssize_t>(strlen(names + i)) + 1)
            out += std::string(" x:") + (names + i);
        if (S_ISREG(st.st_mode))
            out += " " + sha256_of(p);
        out += "\n";
        if (S_ISDIR(st.st_mode)) {
            std::vector<std::string> kids;
            if (DIR *d = opendir(p.c_str())) {
                while (dirent *e = readdir(d))
                    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, ".."))
                        kids.push_back(e->d_name);
                closedir(d);
            }
            // readdir gives names in no fixed order, so without the sort two snapshots of the same
            // tree could differ.
            std::sort(kids.begin(), kids.end());
            for (const std::string &k : kids)
                walk(p + "/" + k);
        }
    };
    walk(root);
    return out;
}

class Extract : public testing::Test {
protected:
    // Sets only the paths. The directories t and s do not exist until a test calls fresh.
    void SetUp() override
    {
        dir = pbzt::temp_dir();
        t = dir + "/t";
        s = dir + "/s";
    }
    void TearDown() override
    {
        // The walk-only switch lives outside the fixture and would carry over into the next test,
        // also when an ASSERT leaves this one early.
        confinedUseWalkOnly(false);
        sh("rm -rf " + quote(dir));
    }
    // Throws away both trees and makes them anew, so no row sees what an earlier one left. A
    // snapshot is only comparable with others taken after the same call, since new files get new
    // inodes and times.
    void fresh()
    {
        sh("rm -rf " + quote(t) + " " + quote(s) + " && mkdir -p " + quote(t) + " " + quote(s + "/d"));
        write_file(s + "/f", {'s', 'e', 'n'});
        setxattr((s + "/f").c_str(), "k", "v", 1, 0);
    }
    // Uses lstat so that a dangling or outward link counts as present, whatever it points to.
    bool exists(const std::string &p) const
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0;
    }
    std::string dir, t, s;
};

TEST_F(Extract, HostileArchivesStayInsideTheTarget)
{
    struct Row {
        const char *name;
        // Runs on the fresh target before extraction and plants links there, as if an earlier
        // extraction or another user had left them.
        std::function<void(const std::string &t, const std::string &s)> setup;
        std::function<std::vector<E>(const std::string &s)> entries;
        // Several values are listed where more than one outcome is acceptable, for example a
        // refusal or a success that stays inside. Whether the sentinel tree changed is checked
        // separately for each row.
        std::set<uint32_t> sites;             // of the result; {0}: success
        std::vector<std::string> madeInside;  // below t/
        std::vector<std::string> absentInside;
    };
    auto none = [](const std::string &, const std::string &) {};
    // The table reads s while it is being built: the absolute-path row drops the leading slash of
    // s to name the place below t where the file must appear. The entry lambdas receive s as an
    // argument instead.
    const std::vector<Row> rows = {
        {"dot-dot", none, [](const std::string &) { return std::vector<E>{{'F', "../s/x", "", "bad"}}; },
         {150}, {}, {}},
        {"inner dot-dot", none,
         [](const std::string &) { return std::vector<E>{{'F', "a/../../s/x", "", "bad"}}; }, {150}, {}, {}},
        {"directory a/..", none, [](const std::string &) { return std::vector<E>{{'D', "a/.."}}; }, {150}, {}, {}},
        {"link to ../s, then entries under it", none,
         [](const std::string &) {
             // If the link a were followed, the file would overwrite s/f and the directory would
             // appear as s/d2. Either shows up in the snapshot.
             return std::vector<E>{{'L', "a", "../s"}, {'F', "a/f", "", "bad"}, {'D', "a/d2"}};
         },
         {0, 150}, {"a"}, {}},
        {"absolute link to s, then every type under it", none,
         [](const std::string &sp) {
             // Built on its own because it also carries an attribute record, so writing data and
             // setting attributes through the link are both tried.
             E x{'F', "a/x", "", "bad"};
             x.xat = xat_record("bad", "1");
             return std::vector<E>{{'L', "a", sp}, {'F', "a/f", "", "bad"}, {'D', "a/d"}, x,
                                   {'H', "a/h", "ok0"}, {'L', "a/l", "/etc"}, {'P', "a/p"}};
         },
         {0, 150, 183}, {"a"}, {}},
        {"link to s planted beforehand",
         [](const std::string &tp, const std::string &sp) { symlink(sp.c_str(), (tp + "/b").c_str()); },
         [](const std::string &) { return std::vector<E>{{'F', "b/f", "", "bad"}, {'D', "b/d"}}; }, {0, 150},
         {}, {}},
        {"hard link source outside", none,
         [](const std::string &) { return std::vector<E>{{'H', "h", "../s/f"}}; }, {151}, {}, {"h"}},
        {"hard link source through a planted link",
         [](const std::string &tp, const std::string &sp) { symlink(sp.c_str(), (tp + "/b").c_str()); },
         [](const std::string &) { return std::vector<E>{{'H', "h", "b/f"}}; }, {151, 183}, {}, {"h"}},
        {"hard link naming a planted link links the link",
         [](const std::string &tp, const std::string &sp) { symlink((sp + "/f").c_str(), (tp + "/lf").c_str()); },
         [](const std::string &) { return std::vector<E>{{'H', "h", "lf"}}; }, {0}, {"h"}, {}},
        {"file over a planted link",
         [](const std::string &tp, const std::string &sp) { symlink((sp + "/f").c_str(), (tp + "/lf").c_str()); },
         [](const std::string &) { return std::vector<E>{{'F', "lf", "", "new"}}; }, {0}, {"lf"}, {}},
        {"dot as directory and file", none,
         [](const std::string &) { return std::vector<E>{{'D', "."}, {'F', ".", "", "bad"}}; }, {150}, {}, {}},
        {"absolute path lands inside", none,
         [](const std::string &sp) { return std::vector<E>{{'F', sp + "/f", "", "in"}}; }, {0},
         {s.substr(1) + "/f"}, {}},
    };
    // Each row runs with both ways of resolving confined paths, and the same expectations hold for
    // both.
    for (bool walkOnly : {false, true}) {
        confinedUseWalkOnly(walkOnly);
        for (const Row &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (walkOnly ? " (walk)" : " (openat2)"));
            fresh();
            r.setup(t, s);
            const std::string before = snapshot(s);
            // Harmless entries frame the row's own. ok0 has index 0, so a failure must carry a
            // detail of 1 or more, and the presence of ok at the end shows that a refused entry
            // does not stop the rest.
            std::vector<E> entries = {{'F', "ok0", "", "first"}};
            for (const E &e : r.entries(s))
                entries.push_back(e);
            entries.push_back({'F', "ok", "", "good"});
            int32_t rc = extract(vuk_archive(entries), t);
            // Success is mapped to 0, the value rows use for it in their sets.
            EXPECT_TRUE(r.sites.count(rc == 0 ? 0 : site(rc))) << std::hex << rc;
            if (rc != 0) {
                EXPECT_EQ(module_of(rc), 3u);
                EXPECT_GE(detail(rc), 1u);  // never the good first entry
            }
            EXPECT_EQ(snapshot(s), before);
            EXPECT_EQ(read_file(t + "/ok"), (Bytes{'g', 'o', 'o', 'd'}));
            for (const std::string &m : r.madeInside)
                EXPECT_TRUE(exists(t + "/" + m)) << m;
            for (const std::string &m : r.absentInside)
                EXPECT_FALSE(exists(t + "/" + m)) << m;
        }
    }
    // The planted link itself was linked, and a file replaced the other.
    fresh();
    symlink((s + "/f").c_str(), (t + "/lf").c_str());
    ASSERT_EQ(extract(vuk_archive({{'H', "h", "lf"}}), t), 0);
    struct stat st;
    ASSERT_EQ(lstat((t + "/h").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // Two names, lf and h, now share the link's inode. Had the link been followed, h would be a
    // regular file and s/f would have gained a name.
    EXPECT_EQ(st.st_nlink, 2u);
    ASSERT_EQ(extract(vuk_archive({{'F', "lf", "", "new"}}), t), 0);
    ASSERT_EQ(lstat((t + "/lf").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Extract, HostileCpioArchives)
{
    for (bool walkOnly : {false, true}) {
        SCOPED_TRACE(walkOnly ? "walk" : "openat2");
        confinedUseWalkOnly(walkOnly);
        fresh();
        const std::string before = snapshot(s);
        auto file = [](const std::string &path, const std::string &data) {
            // Modes are decimal because JSON has no octal: 33188 is 0100644, a regular file, and
            // 41471 below is 0120777, a symbolic link, whose data is its target.
            return "{\"path\": " + json_str(path) + ", \"mode\": 33188, \"data\": \"" + hexs(data) + "\"}";
        };
        const std::string link = "{\"path\": \"a\", \"mode\": 41471, \"data\": \"" + hexs(s) + "\"}";
        // Indexes run from 0: ok0, then two paths that climb out, the link at 3, the file below it
        // at 4 and ok at 5. The second path enters d and goes up twice, which ends beside the
        // target.
        Bytes a = mkarchive("{\"format\": \"newc\", \"entries\": [" + file("ok0", "x") + "," +
                            file("../s/x", "bad") + "," + file("d/../../s/y", "bad") + "," + link + "," +
                            file("a/f", "bad") + "," + file("ok", "good") + "]}");
        int32_t rc = extract(a, t);
        EXPECT_EQ(site(rc), 150u);
        // The first refused entry is the one reported, although index 2 is refused as well.
        EXPECT_EQ(detail(rc), 1u);
        EXPECT_EQ(snapshot(s), before);
        EXPECT_EQ(read_file(t + "/ok"), (Bytes{'g', 'o', 'o', 'd'}));
        char target[1024];
        ssize_t n = readlink((t + "/a").c_str(), target, sizeof target);
        // readlink adds no terminating zero, so the string is cut to the returned length. A failed
        // call gives an empty string, which cannot equal s.
        EXPECT_EQ(std::string(target, n > 0 ? static_cast<size_t>(n) : 0), s);  // stored as it stands
    }
}

TEST_F(Extract, WorkerFailureSites)
{
    const std::string big(2u << 20, 'x');
    struct Row {
        const char *name;
        std::vector<E> entries;
        uint32_t site;
        // The index of the failing entry, counted from 0 in the row's list.
        uint32_t detail;
        // Names that must exist after the failure. An entry with a bad attribute record is listed
        // too: its file is still created.
        std::vector<std::string> made;
    };
    // A size of 0 would never move a reader forward, and a size of 4 leaves no room for a name.
    // The third claims 1048577 bytes with 64 behind it, and the last has size 4 + 1 + 1 = 6, a
    // name and its zero but no value.
    E xat0{'F', "x0", "", "d"}, xat4{'F', "x4", "", "d"}, xatBig{'F', "xb", "", "d"}, xatShort{'F', "xs", "", "d"},
        acl{'F', "acl", "", "d"};
    xat0.xat = xat_raw(0, "abcdefgh") + xat_record("after", "1");
    xat4.xat = xat_raw(4, "") + xat_record("after", "1");
    xatBig.xat = xat_raw((1u << 20) + 1, std::string(64, 'a'));
    xatShort.xat = xat_record("k", "");  // no value
    // In the last row the socket at index 1 must be the one reported, whatever happens to the
    // entries at 2 and 3.
    const std::vector<Row> rows = {
        {"attribute record of size 0", {{'F', "a", "", "1"}, xat0, {'F', "z", "", "z"}}, 283, 1, {"a", "x0", "z"}},
        {"attribute record of size 4", {xat4, {'F', "z", "", "z"}}, 283, 0, {"x4", "z"}},
        {"attribute record over 1 MiB", {xatBig, {'F', "z", "", "z"}}, 283, 0, {"xb", "z"}},
        {"attribute record without a value", {xatShort, {'F', "z", "", "z"}}, 283, 0, {"xs", "z"}},
        {"file without data", {[] { E e{'F', "nd"}; e.noDat = true; return e; }(), {'F', "z", "", "z"}}, 117, 0,
         {"z"}},
        {"socket", {{'S', "sock"}, {'F', "z", "", "z"}}, 239, 0, {"z"}},
        {"first of two failures", {{'F', "a", "", "1"}, {'S', "s1"}, {'D', "."}, {'F', "../x", "", "2"}}, 239, 1,
         {"a"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        int32_t rc = extract(vuk_archive(r.entries), t);
        EXPECT_EQ(module_of(rc), 3u);
        EXPECT_EQ(site(rc), r.site);
        EXPECT_EQ(detail(rc), r.detail);
        for (const std::string &m : r.made)
            EXPECT_TRUE(exists(t + "/" + m)) << m;
    }
    // Records around the refused ones: the one after a bad size is dropped,
    // a split record applied once.
    char v[8];
    EXPECT_LT(getxattr((t + "/x0").c_str(), "user.after", v, sizeof v), 0);
    // Records of 300000 bytes: the 1 MiB buffer ends inside the fourth. The
    // file system may refuse values that large (288); the small record
    // behind them is still found and applied.
    fresh();
    // Each big record takes 4 + 2 + 1 + 300000 = 300007 bytes. Three end at 900021 and the fourth
    // ends at 1200028, past the 1048576 bytes of the buffer, so it has to be put together from two
    // fills before "last" can be found behind it.
    E many{'F', "many", "", "d"};
    for (int i = 0; i < 4; i++)
        many.xat += xat_record("r" + std::to_string(i), std::string(300000, static_cast<char>('a' + i)));
    many.xat += xat_record("last", "ok");
    int32_t rc = extract(vuk_archive({many}), t);
    EXPECT_TRUE(rc == 0 || site(rc) == 288) << std::hex << rc;
    // The name in the record is "last", and it is read back as user.last. The result 2 is the
    // length of "ok".
    EXPECT_EQ(getxattr((t + "/many").c_str(), "user.last", v, sizeof v), 2);

    // Data larger than the worker's buffer arrives whole.
    fresh();
    ASSERT_EQ(extract(vuk_archive({{'F', "big", "", big}}), t), 0);
    Bytes got = read_file(t + "/big");
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), big.begin()));
}

TEST_F(Extract, TransparentCompression)
{
    struct Row {
        const char *name;
        int compressAll;
        int64_t flg;
        // The compression step that is made to fail, or -1 to leave everything working.
        int fault;  // PCCompressionFault or -1
        uint32_t site;
        // Checked only in rows that succeed. When no queue can be made, the file is expected to be
        // written plain and the extraction to succeed.
        bool compressed;
    };
    const Row rows[] = {
        {"FLG 0x20", 0, 0x20, -1, 0, true},
        {"compress-all", 1, -1, -1, 0, true},
        {"plain", 0, -1, -1, 0, false},
        {"no queue: plain", 1, -1, static_cast<int>(PCCompressionFault::QueueCreate), 0, false},
        {"compressor creation fails", 1, -1, static_cast<int>(PCCompressionFault::CompressorCreate), 138, false},
        {"write fails", 1, -1, static_cast<int>(PCCompressionFault::Write), 258, false},
        {"close fails", 1, -1, static_cast<int>(PCCompressionFault::Close), 263, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fresh();
        E e{'F', "c", "", "compress me"};
        // A value of -1 makes vuk_archive leave out FLG, so only compressAll can then ask for
        // compression.
        e.flags = r.flg;
        Bytes a = vuk_archive({e, {'F', "z", "", "z"}});
        if (r.fault >= 0)
            pc_file_compression_fail_after(static_cast<PCCompressionFault>(r.fault), 0);
        int32_t rc = extract(a, t, r.compressAll);
        // The fault outlives the call, so it is switched off before any check can leave the test
        // and before the next row runs.
        if (r.fault >= 0)
            pc_file_compression_fail_after(static_cast<PCCompressionFault>(r.fault), -1);
        EXPECT_EQ(rc == 0 ? 0 : site(rc), r.site);
        EXPECT_TRUE(exists(t + "/z"));
        uint32_t flags = 0;
        if (r.site == 0) {
            EXPECT_EQ(read_file(t + "/c"), (Bytes{'c', 'o', 'm', 'p', 'r', 'e', 's', 's', ' ', 'm', 'e'}));
            ASSERT_EQ(pc_lgetflags((t + "/c").c_str(), &flags), 0);
            EXPECT_EQ((flags & PC_UF_COMPRESSED) != 0, r.compressed);
        }
    }
}

// The count includes the dot entries and the descriptor opendir itself uses. That does not matter,
// because two counts taken the same way are compared.
int open_fds()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            n++;
        closedir(d);
    }
    return n;
}

TEST_F(Extract, CutDataLeavesNoDescriptorOpen)
{
    fresh();
    Bytes a = vuk_archive({{'F', "cut", "", std::string(1000, 'c')}});
    // The DAT field still promises 1000 bytes, but the input ends 500 bytes early, so the
    // extractor fails in the middle of writing the file.
    a.resize(a.size() - 500);
    // Taken after the archive is built, so that only the extraction lies between the two counts.
    int before = open_fds();
    EXPECT_NE(extract(a, t), 0);
    EXPECT_EQ(open_fds(), before);
    // Shows that the failure came after the file had been created, which is when a descriptor
    // could be left behind.
    EXPECT_TRUE(exists(t + "/cut"));
}

// Listing of a tree for comparison: type, mode, owner, size, link target,
// device, and the mtime of everything but directories and links (cpio
// sets neither).
std::string listing(const std::string &root)
{
    // The underscore fills $0 of the inner shell, so the path arrives as $1. A regular file gets
    // its mtime and 16 digits of its hash, a device or fifo its mtime with major and minor number.
    // Sorting removes the order in which find meets the names.
    return run("cd " + quote(root) +
               " && find . -mindepth 1 -printf '%p %y %m %U %G %s %l ' -exec sh -c "
               "'if [ -d \"$1\" ] || [ -L \"$1\" ]; then echo -; elif [ -f \"$1\" ]; then "
               "echo $(stat -c %Y \"$1\") $(sha256sum < \"$1\" | cut -c1-16); "
               "else echo $(stat -c %Y.%t.%T \"$1\"); fi' _ {} \\; | sort");
}

TEST_F(Extract, AgreesWithCpio)
{
    fresh();
    const std::string src = dir + "/src";
    // Covers the kinds of file cpio can carry, with an odd owner and a set-user-ID mode. Making
    // devices and giving files away needs root, and without it this assertion ends the test.
    ASSERT_EQ(sh("mkdir -p " + quote(src) + "/d/e && cd " + quote(src) +
                 " && printf hello > f && seq 50000 > d/big && : > empty && ln -s ../f d/lnk && "
                 "ln -s /abs/target abs && mkfifo p && mknod c c 1 3 && mknod b b 7 0 && "
                 "chown 12:34 d/big && chmod 0640 d/big && chmod 4755 f && touch -d 2001-01-01 f d/big empty && "
                 "printf one > pair1 && ln pair1 pair2"),
              0);
    const std::string raw = dir + "/a.cpio";
    ASSERT_EQ(sh("cd " + quote(src) + " && find . | cpio -o -H newc > " + quote(raw) + " 2>/dev/null && gzip -c " +
                 quote(raw) + " > " + quote(raw) + ".gz"),
              0);
    // cpio unpacks the same archive to give the reference, so the comparison is with what cpio
    // restores and not with the source tree.
    const std::string ref = dir + "/ref";
    ASSERT_EQ(sh("mkdir " + quote(ref) + " && cd " + quote(ref) + " && cpio -idm --no-absolute-filenames < " +
                 quote(raw) + " 2>/dev/null"),
              0);
    // newc link groups: every name but the last arrives with no data, so
    // the names come out as separate files.
    auto drop_pair1 = [](std::string l) {
        std::string out;
        size_t at = 0;
        while (at < l.size()) {
            size_t e = l.find('\n', at);
            // Takes the line with its newline. The text must end in one, as the output of sort
            // does, because the next start is computed from the newline found.
            std::string line = l.substr(at, e - at + 1);
            // rfind with position 0 tests only the start of the line. The space in the pattern
            // keeps longer names that begin the same from matching.
            if (line.rfind("./pair1 ", 0) != 0)
                out += line;
            at = e + 1;
        }
        return out;
    };
    const std::string want = drop_pair1(listing(ref));
    for (const char *form : {"", ".gz"}) {
        SCOPED_TRACE(form[0] ? "gzip" : "raw");
        // Each form gets its own directory, so files from the raw run cannot hide ones the gzip
        // run failed to make.
        const std::string out = dir + "/out" + form;
        int status = 0;
        run(vuktool() + " extract " + quote(out) + " < " + quote(raw + form), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(drop_pair1(listing(out)), want);
        // Guards against two empty listings agreeing, and proves that the owner and mode set above
        // reached the reference.
        EXPECT_NE(want.find("./d/big f 640 12 34"), std::string::npos);
    }
}

TEST_F(Extract, PackedTreeRoundTrip)
{
    fresh();
    const std::string src = dir + "/src";
    make_tree(src);
    // Sets an attribute on one top-level file. The closing true lets the test go on where the file
    // system takes no attributes, and the last comparison then finds none on either side.
    ASSERT_EQ(sh("setfattr -n user.note -v hello " + quote(src) + "/$(cd " + quote(src) +
                 " && find . -maxdepth 1 -type f | head -1) 2>/dev/null; true"),
              0);
    const std::string a = dir + "/a.vuk", out = dir + "/out";
    ASSERT_EQ(sh(vuktool() + " pack " + quote(src) + " > " + quote(a)), 0);
    int status = 0;
    run(vuktool() + " extract " + quote(out) + " < " + quote(a), &status);
    EXPECT_EQ(status, 0);
    std::string l = run(vuktool() + " list < " + quote(a));
    // Directory attributes precede their children: their mtimes move.
    auto all = parse_listing(l);
    decltype(all) entries;
    for (auto &e : all) {
        // A hard link is proved by its inode being that of the name it links to, and is then left
        // out of the list given to compare_with_tree.
        if (e["TYP"] == "H") {
            struct stat a, b;
            ASSERT_EQ(lstat((out + "/" + e["PAT"]).c_str(), &a), 0);
            ASSERT_EQ(lstat((out + "/" + e["LNK"]).c_str(), &b), 0);
            EXPECT_EQ(a.st_ino, b.st_ino) << e["PAT"];
            continue;
        }
        entries.push_back(e);
    }
    for (auto &e : entries)
        if (e["TYP"] == "D") {
            struct stat st;
            // Puts the directory's present mtime in place of the archived one, so this field
            // cannot cause a difference while the others are still compared.
            if (stat((out + "/" + e["PAT"]).c_str(), &st) == 0)
                e["MTM"] = std::to_string(st.st_mtime);
        }
    EXPECT_EQ(compare_with_tree(entries, out), "");
    // Both dumps run from inside their tree, so the paths they print are relative and can be
    // compared as text.
    EXPECT_EQ(run("cd " + quote(src) + " && getfattr -R -d . 2>/dev/null"),
              run("cd " + quote(out) + " && getfattr -R -d . 2>/dev/null"));
}

} // namespace
