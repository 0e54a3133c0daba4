// Mount maps: mapread.py's dump of what the builder wrote, against the
// archived trees, and the builder's refusals; the index cache.
#include "parallel/archive_mount_map.h"
#include "tests/parallel/lib/archive_test_util.h"
#include "tests/parallel/lib/mount_map_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

using namespace arct;
using namespace mapt;
using pbzt::quote;
using pbzt::sh;

namespace {

// Fixture that gives each test a temporary directory of its own. Trees, payloads, lists, caches
// and saved maps are all made below `dir`, so fixed names such as m.map cannot clash between
// tests, and TearDown removes the lot.
class MountMap : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }
    std::string dir;
};

// Every entry of the map below `at` equals the tree's file of that path.
// Entries under `skip` belong to another payload.
void expect_tree_matches(const std::vector<MapRow> &rows, const std::string &tree, const std::string &at,
                         bool checkDirTimes = true, const std::string &skip = "")
{
    // Counts the rows compared with a file of the tree. Without it, a map with no rows below `at`
    // would skip every comparison and pass.
    size_t seen = 0;
    for (const MapRow &r : rows) {
        // rfind with position 0 is a starts-with test. The slash added to `at` keeps
        // /System/Library from also taking in a name like /System/LibraryX; the root already ends
        // in its slash, and "//" would match no row.
        if (r.path.rfind(at == "/" ? "/" : at + "/", 0) != 0)
            continue;
        if (r.path == at)
            continue;  // the placement, made by the builder
        // Leaves out the subtree another payload fills. Its files are not in `tree`, so the lstat
        // below would fail on them.
        if (!skip.empty() && (r.path == skip || r.path.rfind(skip + "/", 0) == 0))
            continue;
        SCOPED_TRACE(r.path);
        // Turns a map path back into a tree path by cutting off the placement: with `at`
        // /System/Library, the row /System/Library/x/y becomes tree + "/x/y". For the root nothing
        // is cut, because the row's leading slash is needed as the separator.
        const std::string full = tree + r.path.substr(at == "/" ? 0 : at.size());
        struct stat st;
        // lstat describes a symbolic link itself, not its target, so links that point nowhere can
        // be compared too. A fatal failure here leaves this helper only; the calling test goes on.
        ASSERT_EQ(lstat(full.c_str(), &st), 0);
        seen++;
        // The mask drops the file type bits and keeps the permissions with setuid, setgid and
        // sticky. The type is compared separately below.
        EXPECT_EQ(r.mode, st.st_mode & 07777);
        if (S_ISDIR(st.st_mode)) {
            EXPECT_EQ(r.type, "D");
            // Callers can switch off the time comparison for directories; type and mode are still
            // compared. The times of files and links are compared regardless.
            if (checkDirTimes) {
                EXPECT_EQ(r.mtime, static_cast<uint64_t>(st.st_mtime));
            }
            continue;
        }
        EXPECT_EQ(r.mtime, static_cast<uint64_t>(st.st_mtime));
        if (S_ISLNK(st.st_mode)) {
            char t[4096];
            ssize_t n = readlink(full.c_str(), t, sizeof t);
            ASSERT_GT(n, 0);
            EXPECT_EQ(r.type, "L");
            // readlink writes no terminating zero, so the string has to be built from the returned
            // length.
            EXPECT_EQ(r.link, std::string(t, static_cast<size_t>(n)));
        } else {
            EXPECT_EQ(r.type, "F");
            EXPECT_EQ(r.size, static_cast<uint64_t>(st.st_size));
            // The hash is what proves that the map leads to the right blocks and offsets; mode,
            // size and time could match even if the data came from elsewhere.
            EXPECT_EQ(r.sha256, sha256_of(full));
        }
    }
    EXPECT_GT(seen, 3u);
}

TEST_F(MountMap, PbzfilterPayloadsMatchTheirTrees)
{
    // Small blocks, so files span blocks and blocks hold several files;
    // codecs whose blocks mapread.py decodes itself.
    const std::string a = dir + "/a", b = dir + "/b";
    make_map_tree(a, 1);
    make_map_tree(b, 2);
    const std::string pa = dir + "/a.pbz", pb = dir + "/b.pbz";
    // Running find inside the tree gives names relative to ".", which the map then places below
    // the list's path. The shell reports the status of a pipeline's last command, so the 0
    // expected here is pbzfilter's.
    ASSERT_EQ(sh("cd " + quote(a) + " && find . | cpio -o -H newc 2>/dev/null | " + pbzfilter() +
                 " -e -a lzma6 -b 4k > " + quote(pa)),
              0);
    ASSERT_EQ(sh("cd " + quote(b) + " && find . | cpio -o -H newc 2>/dev/null | " + pbzfilter() +
                 " -e -a zlib5 -b 3000 > " + quote(pb)),
              0);
    // The second path ends in a slash on purpose: the rows checked below must come out under
    // /System/Library without a doubled or trailing slash.
    const std::string list = "file=\"" + pa + "\", path=\"/\"\nfile=\"" + pb + "\", path=\"/System/Library/\"\n";
    // The same checks have to hold with one thread and with several, so the thread count must not
    // change what the map says.
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        Built m = build(list, 0, nullptr, threads);
        ASSERT_EQ(m.rc, 0) << m.err;
        const auto rows = dump_rows(save(m.map, dir + "/m.map"));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows[0].path, "/");
        // Everything below /System comes from the second payload or the builder and has no
        // counterpart in `a`, hence the skip.
        expect_tree_matches(rows, a, "/", true, "/System");
        // The placement's own directory is the archive's "." (dropped), so it
        // and its ancestors are made by the builder.
        expect_tree_matches(rows, b, "/System/Library", false);
        EXPECT_EQ(find_row(rows, "/System").type, "D");
        EXPECT_EQ(find_row(rows, "/System/Library").mode, 0755u);
    }
}

TEST_F(MountMap, FileStartingInABlocksLastBytes)
{
    // 64-byte copy blocks; the first file is padded until the second one's
    // data starts 2 bytes before a block ends and runs on through more
    // blocks. (The DAT size field has a fixed width, so the second header's
    // size does not depend on its data.)
    std::string first;
    // Tries longer and longer padding until the end of the trial archive falls where it is wanted.
    // The limit of 64 tries, one per possible remainder, makes the test fail instead of looping
    // forever if that position is never reached.
    for (size_t n = 0;; n++) {
        ASSERT_LT(n, 64u);
        first = file_entry("./a", std::string(n, 'a'));
        // The trial archive ends with an empty ./b, so its size is the offset at which the data of
        // ./b will start. A remainder of 62 leaves 2 bytes in a 64-byte block.
        const Bytes two = arct::mkarchive("{\"format\": \"vuk\", \"entries\": [" + first + "," +
                                          file_entry("./b", "") + "]}");
        if (two.size() % 64 == 62)
            break;
    }
    // 200 bytes starting at offset 62 put 2 bytes in the first block, fill three blocks (192) and
    // leave 6 for a fifth. The pattern repeats every 43 bytes, which does not divide 64, so
    // neighbouring blocks differ and a swapped or repeated block changes the hash.
    std::string data;
    for (int i = 0; i < 200; i++)
        data += static_cast<char>('0' + i % 43);
    const std::string p = mkpayload(dir + "/p.pbz", {first, file_entry("./b", data)}, 64);
    Built m = build("file=\"" + p + "\", path=\"/\"");
    ASSERT_EQ(m.rc, 0) << m.err;
    const auto rows = dump_rows(save(m.map, dir + "/m.map"));
    EXPECT_EQ(find_row(rows, "/b").sha256, sha256_hex(data));
    // Reads the raw entry as well, since a correct hash alone does not show that the data began at
    // the offset this test is about.
    const MountMapEntry e = entry_at(m.map, row_index(rows, "/b"));
    EXPECT_EQ(e.blockOffset, 62u);
    EXPECT_EQ(e.size, data.size());
}

TEST_F(MountMap, PartCases)
{
    // Also used for the prune cases. With prune=1, ./usr/lib/x becomes lib/x and ./bin/sh becomes
    // sh, while ./usr itself has nothing left and drops out. With prune=2 only x remains, as
    // ./bin/sh has just two components.
    const std::string usrA = mkpayload(dir + "/a.pbz", {dir_entry("./bin"), file_entry("./bin/sh", "first"),
                                                        dir_entry("./usr"), dir_entry("./usr/lib"),
                                                        file_entry("./usr/lib/x", "x")});
    // Shares ./bin and ./bin/sh with the payload above, which makes the 2 duplicates expected
    // below. The contents are 5 and 7 bytes long, the sizes in the "(5 / 7)" message.
    const std::string usrB = mkpayload(dir + "/b.pbz", {dir_entry("./bin"), file_entry("./bin/sh", "second!"),
                                                        file_entry("./bin/ls", "ls")});
    const std::string conflict = mkpayload(dir + "/c.pbz", {file_entry("./bin", "not a dir")});
    const std::string odd = mkpayload(dir + "/d.pbz", {dir_entry("."), dir_entry("./"), file_entry("./top", "t"),
                                                       dir_entry("./usr/"), file_entry("./usr/f", "f")});
    // The map for this one has three entries: the root, /f and /g. That is why the link is
    // expected as number 2 with parent 0.
    const std::string hard = mkpayload(dir + "/h.pbz", {file_entry("./f", "data"), hardlink_entry("./g", "./f")});
    const std::string past = mkpayload(dir + "/p.pbz", {file_entry("./f", "data", 4096)});
    const std::string fifo = mkpayload(dir + "/q.pbz", {typed_entry('P', "./fifo")});
    // Makes one line of a payload list. `more` is appended as it stands, so it must bring its own
    // leading comma.
    auto item = [&](const std::string &file, const std::string &path, const std::string &more = "") {
        return "file=\"" + file + "\", path=\"" + path + "\"" + more + "\n";
    };
    // An empty message means that the standard error is not checked. The path lists are looked at
    // only when the build succeeds, so they have no effect in a case that expects -1.
    struct Case {
        const char *name;
        std::string list;
        int verbosity;
        int rc;
        std::string message;                  // in the standard error
        std::vector<std::string> present;     // paths in the map
        std::vector<std::string> absent;
    } cases[] = {
        {"duplicates: the first listed wins", item(usrA, "/") + item(usrB, "/"), 1, 0,
         "              2 duplicates removed", {"/bin/sh", "/bin/ls", "/usr/lib/x"}, {}},
        {"different sizes are reported at 2", item(usrA, "/") + item(usrB, "/"), 2, 0,
         "regular file entries with same path have different sizes: /bin/sh (5 / 7)", {}, {}},
        {"same path, different types", item(usrA, "/") + item(conflict, "/"), 0, -1,
         "entries with same path have different types: /bin (D / F)", {}, {}},
        {"prune 1 below /System/Library", item(usrA, "/System/Library", ", prune=1"), 0, 0, "",
         {"/System", "/System/Library", "/System/Library/lib/x", "/System/Library/sh"}, {"/System/Library/usr"}},
        {"prune deeper than a path", item(usrA, "/", ", prune=2"), 0, 0, "", {"/x"}, {"/bin", "/sh", "/lib"}},
        {"'.', './' and trailing slashes", item(odd, "/opt"), 0, 0, "", {"/opt", "/opt/top", "/opt/usr/f"},
         {"/opt/.", "/opt/usr/"}},
        {"hard link listed at 3", item(hard, "/"), 3, 0, "H 2, parent=0 next_sibling=4294967295 mode=00 name=g path=/g",
         {"/g"}, {}},
        {"data past the payload's last block", item(past, "/"), 0, -1, "mapping entries to blocks, entry=0", {}, {}},
        {"a FIFO has no place in a map", item(fifo, "/"), 0, -1, "invalid entry type: /fifo (P)", {}, {}},
        {"a bad list line", "file=\"" + usrA + "\", path=\"/\", prune=-1\n", 0, -1, "loading payload list", {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Built m = build(c.list, c.verbosity);
        EXPECT_EQ(m.rc, c.rc) << m.err;
        if (!c.message.empty()) {
            EXPECT_NE(m.err.find(c.message), std::string::npos) << m.err;
        }
        if (m.rc != 0)
            continue;
        const auto rows = dump_rows(save(m.map, dir + "/m.map"));
        // find_row answers with an empty type for a path the map does not hold; both loops rely on
        // that.
        for (const auto &p : c.present)
            EXPECT_NE(find_row(rows, p).type, "") << p;
        for (const auto &p : c.absent)
            EXPECT_EQ(find_row(rows, p).type, "") << p;
        // These extra checks are picked by the start of the case name, so renaming a case would
        // silently drop its check. The hash shows which payload's /bin/sh was kept, which the
        // duplicate count cannot tell.
        if (std::string(c.name).rfind("duplicates", 0) == 0) {
            EXPECT_EQ(find_row(rows, "/bin/sh").sha256, sha256_hex("first"));
        }
        if (std::string(c.name).rfind("hard", 0) == 0) {
            EXPECT_EQ(find_row(rows, "/g").type, "H");
        }
    }
}

TEST_F(MountMap, PayloadRangesOfOneFile)
{
    // Two payloads back to back in one file, each named by its range; the
    // second one's blocks lie at file offsets behind the first.
    const Bytes one = arct::mkarchive(vuk_json({file_entry("./f", "first payload")}, 8));
    const Bytes two = arct::mkarchive(vuk_json({dir_entry("./d"), file_entry("./d/g", "the second payload")}, 8));
    Bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    const std::string p = dir + "/both.pbz";
    pbzt::write_file(p, both);
    // The first line gives no offset and so starts at 0; its size has to stop it before the second
    // archive. The second line starts exactly where the first one ends.
    const std::string list = "file=\"" + p + "\", path=\"/a\", size=" + std::to_string(one.size()) + "\nfile=\"" + p +
                             "\", path=\"/b\", offset=" + std::to_string(one.size()) +
                             ", size=" + std::to_string(two.size()) + "\n";
    const std::string cache = dir + "/cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    // The cast gives both list elements the same type, which a braced list in a range-for needs.
    // The null pointer stands for a build without a cache.
    for (const char *c : {static_cast<const char *>(nullptr), cache.c_str()}) {
        SCOPED_TRACE(c ? "cached" : "direct");
        Built m = build(list, 0, c);
        ASSERT_EQ(m.rc, 0) << m.err;
        const auto rows = dump_rows(save(m.map, dir + "/m.map"));
        EXPECT_EQ(find_row(rows, "/a/f").sha256, sha256_hex("first payload"));
        EXPECT_EQ(find_row(rows, "/b/d/g").sha256, sha256_hex("the second payload"));
        EXPECT_EQ(find_row(rows, "/a/d").type, "");
    }
    // One cache file per range, although both ranges lie in the same file: the cache must tell
    // them apart by more than the file's path.
    EXPECT_EQ(files_in(cache).size(), 2u);
}

TEST_F(MountMap, NamesAreStoredOnce)
{
    std::vector<std::string> entries;
    for (int d = 0; d < 20; d++) {
        entries.push_back(dir_entry("./d" + std::to_string(d)));
        entries.push_back(file_entry("./d" + std::to_string(d) + "/Info.plist", "p"));
        entries.push_back(symlink_entry("./d" + std::to_string(d) + "/link", "target"));
    }
    const std::string p = mkpayload(dir + "/a.pbz", entries);
    Built m = build("file=\"" + p + "\", path=\"/\"");
    ASSERT_EQ(m.rc, 0) << m.err;
    // mapread.py asserts one string per name; count them in the table too.
    const std::string text(m.map.begin(), m.map.end());
    size_t n = 0;
    // The zero bytes on both sides make this match the whole name, not part of a longer one. The
    // length 12 (10 letters plus 2 zeros) must be passed, because a plain C string would end at
    // the leading zero.
    for (size_t at = 0; (at = text.find(std::string("\0Info.plist\0", 12), at)) != std::string::npos; at++)
        n++;
    EXPECT_EQ(n, 1u);
    // 20 directories with 3 entries each, counting the directory itself, plus the root.
    EXPECT_EQ(dump_rows(save(m.map, dir + "/m.map")).size(), 61u);
}

TEST_F(MountMap, EachWriteFailureStopsTheBuild)
{
    const std::string p = mkpayload(dir + "/a.pbz", {file_entry("./f", "data")});
    const std::string list = "file=\"" + p + "\", path=\"/\"";
    // A build without a limit has to succeed first, so that the failures below can come only from
    // the write limit.
    Built whole = build(list);
    ASSERT_EQ(whole.rc, 0);
    // Offsets at which the parts of this map begin: the header takes 24 bytes, the payload info 8,
    // the block info 20, and the two entries (root and /f) 46 each, so the strings start at 144. A
    // change in the map's layout must be carried over here, in step with the messages.
    const size_t parts[] = {0, 24, 32, 52, 52 + 46 * 2};
    const char *messages[] = {"writing header", "writing payload info", "writing block info", "writing entry info",
                              "writing string table"};
    for (size_t i = 0; i < 5; i++) {
        SCOPED_TRACE(messages[i]);
        Built m = build(list, 0, nullptr, 2, parts[i]);
        EXPECT_EQ(m.rc, -1);
        EXPECT_NE(m.err.find(messages[i]), std::string::npos) << m.err;
    }
}

TEST_F(MountMap, IndexCache)
{
    const std::string a = dir + "/a";
    make_map_tree(a, 3);
    const std::string pa = dir + "/a.pbz";
    ASSERT_EQ(sh("cd " + quote(a) + " && find . | cpio -o -H newc 2>/dev/null | " + pbzfilter() +
                 " -e -a lzfse -b 8k > " + quote(pa)),
              0);
    const std::string cache = dir + "/cache";
    ASSERT_EQ(mkdir(cache.c_str(), 0755), 0);
    const std::string list = "file=\"" + pa + "\", path=\"/\"";
    // Built without a cache, as the reference for the map that is later made from the cached
    // index.
    Built direct = build(list);
    Built first = build(list, 2, cache.c_str());
    ASSERT_EQ(first.rc, 0) << first.err;
    EXPECT_NE(first.err.find("Updating cache: " + pa), std::string::npos);
    EXPECT_EQ(files_in(cache).size(), 1u);
    // The same list and cache again: this run must find the index that the first one stored, and
    // its map is the one compared below.
    Built second = build(list, 2, cache.c_str());
    ASSERT_EQ(second.rc, 0) << second.err;
    EXPECT_NE(second.err.find("In cache: " + pa), std::string::npos) << second.err;
    // The builder's own directories carry the time of the run: compare all
    // but the root's.
    const auto d = dump_rows(save(direct.map, dir + "/d.map")), c = dump_rows(save(second.map, dir + "/c.map"));
    ASSERT_EQ(d.size(), c.size());
    // Starts at 1 to leave out the root, the only directory the builder makes itself when the
    // payload is placed at "/".
    for (size_t i = 1; i < d.size(); i++)
        EXPECT_EQ(d[i].line, c[i].line);

    // A payload that cannot be indexed leaves nothing in the cache: neither a
    // cut index a later run would take for a hit, nor a temporary file.
    Bytes cut = mkarchive("{\"format\": \"vuk\", \"pbz\": {\"codec\": \"copy\", \"block\": 4096}, \"entries\": [" +
                          file_entry("./f", "data") + "], \"tail\": \"56554b31ff00\"}");
    const std::string pc = dir + "/cut.pbz";
    pbzt::write_file(pc, cut);
    const std::string empty = dir + "/cache2";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    Built bad = build("file=\"" + pc + "\", path=\"/\"", 2, empty.c_str());
    EXPECT_EQ(bad.rc, -1);
    EXPECT_NE(bad.err.find("updating cache entry"), std::string::npos) << bad.err;
    EXPECT_TRUE(files_in(empty).empty());
    // Runs once more with the same cache directory: the failed attempt must not have turned into a
    // hit, so this build has to fail as well.
    Built again = build("file=\"" + pc + "\", path=\"/\"", 2, empty.c_str());
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.err.find("In cache"), std::string::npos);

    // The payload file doubles as a cache path that exists but is no directory.
    const std::string notDir = dir + "/a.pbz";
    Built nd = build(list, 0, notDir.c_str());
    EXPECT_EQ(nd.rc, -1);
    EXPECT_NE(nd.err.find("cache not found, or is not a directory"), std::string::npos);
}

TEST_F(MountMap, VuktoolMap)
{
    const std::string a = dir + "/a";
    make_map_tree(a, 4);
    const std::string pa = dir + "/a.pbz", list = dir + "/list", out = dir + "/out.map";
    ASSERT_EQ(sh("cd " + quote(a) + " && find . | cpio -o -H newc 2>/dev/null | " + pbzfilter() +
                 " -e -a lzma6 -b 16k > " + quote(pa)),
              0);
    pbzt::write_file(list, to_bytes("# the system\nfile=\"" + pa + "\", path=\"/\"\n"));
    // Goes through the command line tool, so list file, options and output file are covered
    // together. The tool writes the map itself, and dump_rows reads it without a save.
    ASSERT_EQ(sh(vuktool() + " map " + quote(list) + " " + quote(out) + " -t 3"), 0);
    expect_tree_matches(dump_rows(out), a, "/");
    // A failed build leaves no map behind.
    pbzt::write_file(list, to_bytes("file=\"" + pa + "\", path=\"relative\"\n"));
    EXPECT_NE(sh(vuktool() + " map " + quote(list) + " " + quote(out) + " 2>/dev/null"), 0);
    struct stat st;
    // out.map still existed from the successful run above, so this also shows that a failed build
    // takes away an older map of that name.
    EXPECT_NE(stat(out.c_str(), &st), 0);
}

} // namespace
