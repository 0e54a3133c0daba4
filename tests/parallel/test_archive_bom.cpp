// BOM stores: bomread.py's dump of what the generator wrote, against the
// archived tree and cksum, and the generator's refusals.
#include "parallel/archive_bom.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <sstream>
#include <string>
#include <vector>

using namespace arct;
using pbzt::quote;
using pbzt::sh;
using pbzt::write_file;

namespace {

const std::string kBomRead = std::string(PYTHON3_PATH) + " " + BOMREAD_PATH;

struct MemSource {
    Bytes data;
    size_t at = 0;
};

int64_t mem_read(void *state, void *buffer, uint64_t size)
{
    auto *s = static_cast<MemSource *>(state);
    // at never passes the end of data, so the difference cannot wrap, and once all is read the
    // function returns 0 as the end of input.
    uint64_t n = std::min<uint64_t>(size, s->data.size() - s->at);
    if (n)
        memcpy(buffer, s->data.data() + s->at, n);
    s->at += n;
    return static_cast<int64_t>(n);
}

// Splits the dump into words per line and drops blank lines. Columns are addressed by position, so
// a name containing a space would shift the ones after it.
std::vector<std::vector<std::string>> lines_of(const std::string &text)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::vector<std::string> words;
        for (std::string s; w >> s;)
            words.push_back(s);
        if (!words.empty())
            out.push_back(words);
    }
    return out;
}

// A VUK entry with every field the generator needs.
std::string entry(char type, const std::string &path, const std::string &extra = "", bool all = true)
{
    // The type is written as the decimal code of its letter, so 'F' becomes 70.
    std::string j = "{\"fields\": [[\"TYP\",\"1\"," + std::to_string(static_cast<int>(type)) + "],[\"PAT\",\"P\",\"" +
                    path + "\"]";
    if (all) {
        // 420 is octal 0644. The file type bits are not part of it, yet the dump shows them:
        // 100644 for a file, 40644 for a directory.
        j += ",[\"MOD\",\"2\",420],[\"UID\",\"4\",7],[\"GID\",\"4\",8],[\"MTM\",\"T\",[1234567890,0]]";
        if (type == 'F')
            j += ",[\"CKS\",\"F\",99]";
        // The default is left out when extra brings its own value, so a case can set FLG or SIZ
        // without the field appearing twice.
        if (type == 'F' && extra.find("FLG") == std::string::npos)
            j += ",[\"FLG\",\"4\",0]";
        if (type == 'F' && extra.find("SIZ") == std::string::npos)
            j += ",[\"SIZ\",\"8\",0]";
    }
    return j + extra + "]}";
}

// Gives each test its own directory. generate keeps the log of its latest run in lastLog, so
// assertions on a message must come before the next call.
class Bom : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    // The generator over the entries; the dump, or "" when it failed.
    std::string generate(const std::vector<std::string> &entries, bool qrv = false, int *rc = nullptr)
    {
        std::string j = "{\"format\": \"vuk\", \"entries\": [";
        for (size_t i = 0; i < entries.size(); i++)
            j += (i ? "," : "") + entries[i];
        MemSource src{mkarchive(j + "]}")};
        const std::string out = dir + "/out.bom";
        // Several runs in one test share this path; removing the old store keeps a dump from
        // showing the result of an earlier run.
        unlink(out.c_str());
        BomGeneratorParams p{0, out.c_str(), 2, mem_read, &src};
        LogCapture log;
        testing::internal::CaptureStderr();
        int r = qrv ? ParallelArchiveGenerateQRVBOM(&p) : ParallelArchiveGenerateBOM(&p);
        testing::internal::GetCapturedStderr();
        lastLog = log.all();
        if (rc)
            *rc = r;
        return r == 0 ? run(kBomRead + " " + quote(out)) : "";
    }
    std::string dir, lastLog;
};

// Packs a real tree, generates its BOM and compares the dumped lines with lstat, cksum and
// readlink. The columns used are path, type, mode, user, group, time, size, checksum, and last the
// link target or device number.
TEST_F(Bom, DumpMatchesTheTreeAndCksum)
{
    const std::string src = dir + "/src";
    make_tree(src);
    const std::string a = dir + "/a.vuk", bom = dir + "/a.bom";
    ASSERT_EQ(sh(vuktool() + " pack " + quote(src) + " > " + quote(a)), 0);
    ASSERT_EQ(sh(vuktool() + " bom " + quote(bom) + " < " + quote(a)), 0);
    auto lines = lines_of(run(kBomRead + " " + quote(bom)));
    ASSERT_GT(lines.size(), 5u);
    EXPECT_EQ(lines[0][0], ".");
    size_t files = 0, links = 0, hlinks = 0;
    for (const auto &l : lines) {
        // An hlink line names a group of paths instead of describing one entry, so it is only
        // counted.
        if (l[0] == "hlink") {
            hlinks++;
            continue;
        }
        if (l[0] == "." || l[0] == "size64")
            continue;
        SCOPED_TRACE(l[0]);
        // Drops the leading "./" of the dumped path.
        const std::string path = src + "/" + l[0].substr(2);
        struct stat st;
        // lstat looks at a symbolic link itself; stat would report its target and the link branch
        // would never be reached.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        char mode[16];
        snprintf(mode, sizeof mode, "%o", st.st_mode & 0xFFFF);
        EXPECT_EQ(l[2], mode);
        EXPECT_EQ(l[3], std::to_string(st.st_uid));
        EXPECT_EQ(l[4], std::to_string(st.st_gid));
        EXPECT_EQ(l[5], std::to_string(st.st_mtime));
        if (S_ISREG(st.st_mode)) {
            files++;
            EXPECT_EQ(l[1], "1");
            EXPECT_EQ(l[6], std::to_string(st.st_size));
            std::string ck = run("cksum < " + quote(path));
            // cksum prints the checksum, then the byte count; only the first word is compared.
            EXPECT_EQ(l[7], ck.substr(0, ck.find(' ')));
        } else if (S_ISLNK(st.st_mode)) {
            links++;
            char target[1024];
            ssize_t n = readlink(path.c_str(), target, sizeof target);
            // readlink does not terminate the buffer, so the string is built from the returned
            // length.
            EXPECT_EQ(l[8], std::string(target, static_cast<size_t>(n)));
        } else if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(l[1], "2");
        } else if (S_ISCHR(st.st_mode)) {
            EXPECT_EQ(l[1], "4");
            // The major number sits above the low 24 bits: major 1, minor 3 is expected as
            // 16777219.
            EXPECT_EQ(l[8], std::to_string((major(st.st_rdev) << 24) | minor(st.st_rdev)));
        }
    }
    // The loop checks only what the dump lists, so these minimums catch a dump that lost its files
    // or links.
    EXPECT_GE(files, 4u);
    EXPECT_GE(links, 1u);
    EXPECT_EQ(hlinks, 1u);  // the tree's link pair
}

TEST_F(Bom, Cases)
{
    // Only the root of an archive of nothing the BOM lists (a FIFO).
    {
        auto root = lines_of(generate({entry('P', "fifo")}));
        ASSERT_EQ(root.size(), 1u) << lastLog;
        // The time column is compared with itself, so any time passes while the other columns are
        // fixed.
        EXPECT_EQ(root[0], (std::vector<std::string>{".", "2", "41775", "0", "80", root[0][5], "0", "-"}));
    }

    // Parents missing from the archive file the entry under the root;
    // reverse path order still finds the hard-link target.
    std::string d = generate({entry('F', "z/y/file"), entry('D', "b"), entry('F', "b/c"),
                              entry('H', "a", ",[\"LNK\",\"P\",\"b/c\"]"),
                              entry('H', "a2", ",[\"LNK\",\"P\",\"b/c\"]")});
    auto l = lines_of(d);
    // One root line, five entries and one hlink line make seven.
    ASSERT_EQ(l.size(), 7u) << d << lastLog;
    EXPECT_EQ(l[1][0], "./file");  // parent z/y absent: under the root
    EXPECT_EQ(l[2][0], "./b");
    EXPECT_EQ(l[5][0], "./b/c");
    // Both links name b/c, so they share a single line with their target.
    EXPECT_EQ(l[6], (std::vector<std::string>{"hlink", "./a", "./a2", "./b/c"}));

    // Large sizes: 4 GiB has a record, 4 GiB - 1 none.
    d = generate({entry('F', "big", ",[\"SIZ\",\"8\",4294967296]"), entry('F', "small", ",[\"SIZ\",\"8\",4294967295]")});
    // 4294967296 is the first size that no longer fits in 32 bits; 4294967295 is the last that
    // does.
    EXPECT_NE(d.find("size64 ./big 4294967296"), std::string::npos) << d << lastLog;
    EXPECT_EQ(d.find("size64 ./small"), std::string::npos) << d;

    // The software-update form: file_info_t everywhere, flag 1 for FLG 0x20
    // and below /usr/standalone/update.
    d = generate({entry('D', "usr"), entry('F', "c", ",[\"FLG\",\"4\",32]"), entry('F', "p"),
                  entry('F', "x/usr/standalone/update/u"), entry('L', "l", ",[\"LNK\",\"P\",\"c\"]")},
                 true);
    // FLG 32 is the 0x20 flag, hence fi=1; p has the default FLG 0 and must show fi=0. The 99 is
    // the CKS value that entry supplies.
    EXPECT_NE(d.find("./c 1 100644 7 8 1234567890 0 99 fi=1"), std::string::npos) << d << lastLog;
    EXPECT_NE(d.find("./p 1 100644 7 8 1234567890 0 99 fi=0"), std::string::npos) << d;
    // u also has FLG 0, so its fi=1 comes from the path alone, and the match works below a leading
    // x/. With its parents absent from the archive it is listed directly under the root.
    EXPECT_NE(d.find("./u 1 100644 7 8 1234567890 0 99 fi=1"), std::string::npos) << d;
    EXPECT_NE(d.find("./usr 2 40644 7 8 1234567890 0 - fi=0"), std::string::npos) << d;
    // A link entry carries no CKS field, so its checksum column is 0, followed by the target.
    EXPECT_NE(d.find("./l 3 120644 7 8 1234567890 0 0 c fi=0"), std::string::npos) << d;

    // Each row breaks one requirement and gives the log text expected for it, ending in the path
    // of the entry at fault.
    struct Bad {
        const char *name;
        std::vector<std::string> entries;
        const char *message;
    } bad[] = {
        {"directory without MOD", {entry('D', "d", "", false), entry('F', "f")}, "missing MOD field: d"},
        {"file without CKS",
         {"{\"fields\": [[\"TYP\",\"1\",70],[\"PAT\",\"P\",\"f\"],[\"MOD\",\"2\",420],[\"UID\",\"4\",0],"
          "[\"GID\",\"4\",0],[\"MTM\",\"T\",[1,0]],[\"SIZ\",\"8\",0],[\"FLG\",\"4\",0]]}"},
         "missing CKS field: f"},
        {"link without LNK", {entry('L', "l")}, "missing LNK field: l"},
        {"hard link before its target", {entry('H', "a", ",[\"LNK\",\"P\",\"b\"]"), entry('F', "b")},
         "missing hard link target entry: a"},
        {"socket type", {entry('B', "dev")}, "missing DEV field: dev"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.name);
        // Starting from 0 means the -1 expected below can only come from the generator. The
        // returned dump is ignored, as it is empty on failure.
        int rc = 0;
        generate(b.entries, false, &rc);
        EXPECT_EQ(rc, -1);
        EXPECT_NE(lastLog.find(b.message), std::string::npos) << lastLog;
        EXPECT_NE(lastLog.find("ParallelArchiveRead"), std::string::npos);
    }
}

// At 510 pairs a leaf, 2000 entries need four leaves, so the reader has to go through the inner
// page to find them all.
TEST_F(Bom, ManyEntriesSpanInnerPages)
{
    // 2000 entries: several leaves of 510 pairs under one inner page.
    std::vector<std::string> e;
    for (int i = 0; i < 2000; i++)
        e.push_back(entry('D', "d" + std::to_string(i)));
    auto l = lines_of(generate(e));
    // The root line comes on top of the 2000 entries.
    ASSERT_EQ(l.size(), 2001u) << lastLog;
    // Sorted by name d999 would be last, so this also checks that the dump keeps the archive's
    // order across leaves.
    EXPECT_EQ(l[2000][0], "./d1999");
}

} // namespace
