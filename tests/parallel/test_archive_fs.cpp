// The archive view over mount maps: files read through the view against
// the payloads extracted, lookups and walks, the block cache, concurrent
// readers and damaged maps.
#include "parallel/archive_fs.h"
#include "tests/parallel/lib/archive_test_util.h"
#include "tests/parallel/lib/mount_map_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace arct;
using namespace mapt;
using pbzt::quote;
using pbzt::sh;

namespace {

// Opens mount maps as a read-only tree and checks what its lookups, walks and reads return against
// files extracted from the same payloads. ArchiveView builds a map from three overlapping
// payloads, and SmallBlocks builds one from 64-byte blocks whose borders are known. Reads hand
// their bytes to collect, and read_all repeats them until a file is complete. Payloads are opened
// when a block has to be loaded, so they must stay in place while a view is used. Each view opened
// is destroyed at the end of its test.
struct Collect {
    std::string bytes;
    int calls = 0;
    bool sawNull = false;
};

// Counts each delivery and tells a null one, which marks the end of the file, from real bytes.
// Bytes are appended, so a caller that wants one read by itself must reset its Collect first.
int collect(void *arg, const void *data, uint64_t size)
{
    auto *c = static_cast<Collect *>(arg);
    c->calls++;
    if (!data)
        c->sawNull = true;
    else
        c->bytes.append(static_cast<const char *>(data), static_cast<size_t>(size));
    return 0;
}

// The whole file through repeated reads; false when a read fails or stops
// delivering.
bool read_all(ArchiveFS *fs, uint32_t e, std::string *out, uint64_t maximum = UINT64_MAX)
{
    // The size from the entry decides when the file is complete, so an empty file succeeds without
    // a single read.
    struct stat st;
    if (ParallelArchiveFSEntryStat(fs, e, &st) != 0)
        return false;
    out->clear();
    while (out->size() < static_cast<size_t>(st.st_size)) {
        Collect c;
        // Each read must deliver exactly once and bring at least one byte. Without the check for
        // empty bytes, a read that stops delivering would keep this loop running for ever, since
        // the next offset is the number of bytes gathered so far.
        if (ParallelArchiveFSEntryRead(fs, e, out->size(), maximum, collect, &c) != 0 || c.calls != 1 ||
            c.bytes.empty())
            return false;
        *out += c.bytes;
    }
    return true;
}

std::string file_text(const std::string &path)
{
    Bytes b = pbzt::read_file(path);
    return std::string(b.begin(), b.end());
}

// Calls f(entry, full path) for every entry below the root, by the walk.
void walk(ArchiveFS *fs, uint32_t dir, const std::function<void(uint32_t, const std::string &)> &f)
{
    // Visits a directory before its children. Entry numbers are all the state it needs, and a
    // directory without children ends the loop at once.
    for (uint32_t c = ParallelArchiveFSEntryFirstChild(fs, dir); c != kArchiveFSNoEntry;
         c = ParallelArchiveFSEntryNextSibling(fs, c)) {
        char path[4096];
        // A failed ASSERT returns only from this level of the recursion; the level above carries
        // on with its next sibling.
        ASSERT_GT(ParallelArchiveFSEntryPath(fs, c, path, sizeof path), 0u);
        EXPECT_EQ(ParallelArchiveFSEntryParent(fs, c), dir);
        f(c, path);
        walk(fs, c, f);
    }
}

class ArchiveView : public testing::Test {
protected:
    void SetUp() override { dir = pbzt::temp_dir(); }
    void TearDown() override { sh("rm -rf " + quote(dir)); }

    // Opens a map and returns null when it is refused, with the messages in err if the caller
    // wants them. The 501 and 20 are the owner and group that the view reports for its entries.
    // The caller destroys the view.
    ArchiveFS *open_view(const std::string &map, uint64_t highWater = 1u << 20, std::string *err = nullptr)
    {
        ArchiveFSParams p{0, map.c_str(), highWater, 501, 20};
        LogCapture log;
        testing::internal::CaptureStderr();
        ArchiveFS *fs = ParallelArchiveFSCreate(&p);
        const std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        return fs;
    }

    // Three overlapping trees as payloads of three codecs, mapped at "/".
    std::string three_payload_map()
    {
        const char *codecs[] = {"lzfse", "lz4", "lzvn"};
        // The sizes differ on purpose from payload to payload, and 3000 is not a power of two, so
        // offsets cannot be worked out with one common block size.
        const char *blocks[] = {"4k", "8k", "3000"};
        std::string list;
        for (int i = 0; i < 3; i++) {
            const std::string t = dir + "/t" + std::to_string(i), p = dir + "/p" + std::to_string(i) + ".pbz";
            make_map_tree(t, i + 1);
            payloads.push_back(p);
            // EXPECT and not ASSERT, because ASSERT may only be used in functions that return
            // void.
            EXPECT_EQ(sh("cd " + quote(t) + " && find . | cpio -o -H newc 2>/dev/null | " + pbzfilter() + " -e -a " +
                         codecs[i] + " -b " + blocks[i] + " > " + quote(p)),
                      0);
            list += "file=\"" + p + "\", path=\"/\"\n";
        }
        Built m = build(list);
        EXPECT_EQ(m.rc, 0) << m.err;
        return save(m.map, dir + "/three.map");
    }

    std::string dir;
    // Filled by three_payload_map in the order of the list, so index 0 is the payload that wins
    // where the trees overlap.
    std::vector<std::string> payloads;
};

TEST_F(ArchiveView, FilesEqualThePayloadsExtractedInReverseOrder)
{
    const std::string map = three_payload_map();
    // The first listed payload wins in the map; extracted last, it wins on
    // disk too.
    const std::string out = dir + "/out";
    // Extracts 2, then 1, then 0 into the same directory, each over the files of the one before.
    for (int i = 2; i >= 0; i--)
        ASSERT_EQ(sh(vuktool() + " extract " + quote(out) + " < " + quote(payloads[static_cast<size_t>(i)])), 0);
    // Runs once with a cache limit of 0 and once with 1 MiB, since the limit may change how often
    // blocks are loaded but never the bytes delivered.
    for (uint64_t hw : {uint64_t{0}, uint64_t{1} << 20}) {
        SCOPED_TRACE(hw);
        ArchiveFS *fs = open_view(map, hw);
        ASSERT_NE(fs, nullptr);
        size_t files = 0, links = 0;
        // Starts at entry 0, the root, which the walk itself does not pass to the lambda. A failed
        // ASSERT inside leaves only this one entry.
        walk(fs, 0, [&](uint32_t e, const std::string &path) {
            SCOPED_TRACE(path);
            struct stat st, want;
            ASSERT_EQ(ParallelArchiveFSEntryStat(fs, e, &st), 0);
            ASSERT_EQ(lstat((out + path).c_str(), &want), 0);
            EXPECT_EQ(st.st_mode & S_IFMT, want.st_mode & S_IFMT);
            // The inode number is the entry number, so a caller can get from one to the other.
            EXPECT_EQ(st.st_ino, e);
            // Owner and group come from the values given to open_view and not from the payload, so
            // they are not compared with the extracted file.
            EXPECT_EQ(st.st_uid, 501u);
            EXPECT_EQ(st.st_gid, 20u);
            EXPECT_EQ(st.st_nlink, 1u);
            if (S_ISREG(st.st_mode)) {
                files++;
                EXPECT_EQ(st.st_mode & 07777, want.st_mode & 07777);
                EXPECT_EQ(st.st_mtime, want.st_mtime);
                std::string got;
                ASSERT_TRUE(read_all(fs, e, &got));
                EXPECT_EQ(got, file_text(out + path));
            } else if (S_ISLNK(st.st_mode)) {
                links++;
                char t[4096];
                // readlink writes no terminating zero, so the string below is built from the
                // returned length.
                const ssize_t n = readlink((out + path).c_str(), t, sizeof t);
                ASSERT_GT(n, 0);
                ASSERT_NE(ParallelArchiveFSEntryLink(fs, e), nullptr);
                EXPECT_EQ(std::string(ParallelArchiveFSEntryLink(fs, e)), std::string(t, static_cast<size_t>(n)));
            }
        });
        // Without the two counts the test would pass on a walk that returned nothing.
        EXPECT_EQ(files, 6u);
        EXPECT_EQ(links, 4u);
        ParallelArchiveFSDestroy(fs);
    }
}

TEST_F(ArchiveView, LookupsAndPaths)
{
    ArchiveFS *fs = open_view(three_payload_map());
    ASSERT_NE(fs, nullptr);
    // A lookup takes only the exact form of a path: it starts with one slash, has no doubled
    // slash, no dot parts and no slash at the end except for the root itself. "/usr" is found
    // while "usr", "/usr/" and "//usr" are not.
    const struct {
        const char *path;
        bool found;
    } cases[] = {
        {"/", true},          {"", false},           {"usr", false},          {"/usr/", false},
        {"/usr", true},       {"/usr/lib", true},    {"/usr/./lib", false},   {"/usr/lib/..", false},
        {"//usr", false},     {"/nothing", false},   {"/usr/lib/deep/Info", true}, {"/usr/lib/Info", true},
        {"/usr/sh1", true},   {"/usr/sh3", true},    {"/etc/empty", true},    {"/zzz", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        const uint32_t e = ParallelArchiveFSEntryLookup(fs, c.path);
        if (!c.found) {
            EXPECT_EQ(e, kArchiveFSNoEntry);
            continue;
        }
        ASSERT_NE(e, kArchiveFSNoEntry);
        const size_t n = strlen(c.path);
        char buf[256];
        // The way back from the entry must give the same text that found it. The result is the
        // length without the zero.
        EXPECT_EQ(ParallelArchiveFSEntryPath(fs, e, buf, sizeof buf), n);
        EXPECT_STREQ(buf, c.path);
        // The path and its zero must fit.
        EXPECT_EQ(ParallelArchiveFSEntryPath(fs, e, buf, n + 1), n);
        // With n bytes the zero has no room and the result is 0. For "/usr", 5 bytes are enough
        // and 4 are not.
        EXPECT_EQ(ParallelArchiveFSEntryPath(fs, e, buf, n), 0u);
        const char *slash = strrchr(c.path, '/');
        // The name is what follows the last slash, so "/usr/lib" gives "lib" and the root gives an
        // empty name.
        EXPECT_STREQ(ParallelArchiveFSEntryName(fs, e), slash + 1);
    }
    EXPECT_EQ(ParallelArchiveFSEntryLookup(fs, "/"), 0u);
    EXPECT_EQ(ParallelArchiveFSEntryParent(fs, 0), kArchiveFSNoEntry);
    // Entries out of range.
    const uint32_t bad = 100000;
    struct stat st;
    char buf[64];
    EXPECT_EQ(ParallelArchiveFSEntryStat(fs, bad, &st), -1);
    EXPECT_EQ(ParallelArchiveFSEntryName(fs, bad), nullptr);
    EXPECT_EQ(ParallelArchiveFSEntryLink(fs, bad), nullptr);
    EXPECT_EQ(ParallelArchiveFSEntryPath(fs, bad, buf, sizeof buf), 0u);
    EXPECT_EQ(ParallelArchiveFSEntryParent(fs, bad), kArchiveFSNoEntry);
    EXPECT_EQ(ParallelArchiveFSEntryFirstChild(fs, bad), kArchiveFSNoEntry);
    EXPECT_EQ(ParallelArchiveFSEntryNextSibling(fs, bad), kArchiveFSNoEntry);
    Collect c;
    EXPECT_EQ(ParallelArchiveFSEntryRead(fs, bad, 0, 10, collect, &c), -1);
    // A refused read must not reach the callback, not even with an empty delivery.
    EXPECT_EQ(c.calls, 0);
    ParallelArchiveFSDestroy(fs);
    ParallelArchiveFSDestroy(nullptr);
}

// A payload of 64-byte copy blocks: "long" runs over several, "tail" starts
// 2 bytes before a block's end; beside it at /big one of 4 KiB blocks, where
// "ten" shares its block with the other entries.
class SmallBlocks : public ArchiveView {
protected:
    void SetUp() override
    {
        // Must come first, since it makes the directory the payloads are written to.
        ArchiveView::SetUp();
        for (int i = 0; i < 300; i++)
            longData += static_cast<char>('A' + i % 26);
        std::string head;
        for (size_t n = 0;; n++) {
            // The padding file ./a grows by a byte each round, and 64 lengths are enough to try
            // every position in a block.
            ASSERT_LT(n, 64u);
            head = file_entry("./a", std::string(n, 'a'));
            const Bytes two = arct::mkarchive(
                "{\"format\": \"vuk\", \"entries\": [" + head + "," + file_entry("./tail", "") + "]}");
            // The trial archive ends where the data of ./tail will begin. A remainder of 62 puts
            // the first byte of that data 2 bytes before the end of a block, whatever the headers
            // take.
            if (two.size() % 64 == 62)
                break;
        }
        // 72 characters: 2 end the first block, 64 fill the next and 6 are left for a third.
        tailData = "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz";
        payload = mkpayload(dir + "/p.pbz",
                            {head, file_entry("./tail", tailData), file_entry("./ten", "0123456789"),
                             file_entry("./long", longData), file_entry("./empty", ""), dir_entry("./d"),
                             symlink_entry("./link", "ten")},
                            64);
        // Uses the default block size, so its small files fit together into one block. It also
        // gives the map a second payload, mounted at /big.
        mkpayload(dir + "/q.pbz", {file_entry("./ten", "0123456789"), file_entry("./other", "other")});
        Built m = build("file=\"" + payload + "\", path=\"/\"\nfile=\"" + dir + "/q.pbz\", path=\"/big\"");
        ASSERT_EQ(m.rc, 0) << m.err;
        // Kept in memory so that the damage test can alter a new copy for each case.
        mapBytes = m.map;
        map = save(m.map, dir + "/small.map");
    }
    std::string payload, map, longData, tailData;
    Bytes mapBytes;
};

TEST_F(SmallBlocks, ReadsDeliverAtMostOneBlock)
{
    ArchiveFS *fs = open_view(map);
    ASSERT_NE(fs, nullptr);
    const uint32_t ten = ParallelArchiveFSEntryLookup(fs, "/big/ten"), tail = ParallelArchiveFSEntryLookup(fs, "/tail"),
                   lng = ParallelArchiveFSEntryLookup(fs, "/long"), empty = ParallelArchiveFSEntryLookup(fs, "/empty");
    ASSERT_NE(ten, kArchiveFSNoEntry);
    Collect c;
    // The limit of 1000 is larger than both the file and what a block still holds. The delivery is
    // cut at the file's 10 bytes.
    ASSERT_EQ(ParallelArchiveFSEntryRead(fs, ten, 0, 1000, collect, &c), 0);
    EXPECT_EQ(c.bytes, "0123456789");  // its block holds other files' bytes too
    // The tail file's first read ends with its block; the next goes on.
    c = {};
    ASSERT_EQ(ParallelArchiveFSEntryRead(fs, tail, 0, 1000, collect, &c), 0);
    EXPECT_EQ(c.bytes, "01");
    c = {};
    ASSERT_EQ(ParallelArchiveFSEntryRead(fs, tail, 2, 1000, collect, &c), 0);
    // From offset 2 the data covers a whole block, so exactly 64 bytes arrive and the last 6 would
    // need another read.
    EXPECT_EQ(c.bytes, tailData.substr(2, 64));
    c = {};
    ASSERT_EQ(ParallelArchiveFSEntryRead(fs, tail, 5, 3, collect, &c), 0);
    // Here the caller's limit is the smallest bound, and the read starts in the middle of a block.
    EXPECT_EQ(c.bytes, "567");
    std::string all;
    ASSERT_TRUE(read_all(fs, lng, &all));
    EXPECT_EQ(all, longData);
    // Pieces of at most 7 bytes make many reads begin inside a block and some end early at its
    // border; the joined text must still be the same.
    ASSERT_TRUE(read_all(fs, lng, &all, 7));
    EXPECT_EQ(all, longData);
    // At or past the end: one empty delivery.
    for (auto [e, at] : {std::pair{ten, uint64_t{10}}, {ten, uint64_t{11}}, {empty, uint64_t{0}}}) {
        c = {};
        EXPECT_EQ(ParallelArchiveFSEntryRead(fs, e, at, 10, collect, &c), 0);
        EXPECT_EQ(c.calls, 1);
        EXPECT_TRUE(c.sawNull);
    }
    // Links and directories have no bytes.
    for (const char *p : {"/link", "/d", "/"}) {
        c = {};
        // Unlike a read at the end of a file, this is an error, and the callback is not called.
        EXPECT_EQ(ParallelArchiveFSEntryRead(fs, ParallelArchiveFSEntryLookup(fs, p), 0, 10, collect, &c), -1) << p;
        EXPECT_EQ(c.calls, 0);
    }
    ParallelArchiveFSDestroy(fs);
}

TEST_F(SmallBlocks, HighWaterMarkBoundsTheCache)
{
    // With the payload gone, only cached blocks can still be read: at a mark
    // of 0 that is the last block loaded, at a large mark every block read.
    // Offsets 0 and 200 of "long" lie in different blocks.
    for (uint64_t hw : {uint64_t{0}, uint64_t{1} << 20}) {
        SCOPED_TRACE(hw);
        ArchiveFS *fs = open_view(map, hw);
        ASSERT_NE(fs, nullptr);
        const uint32_t lng = ParallelArchiveFSEntryLookup(fs, "/long");
        Collect c;
        ASSERT_EQ(ParallelArchiveFSEntryRead(fs, lng, 0, 10, collect, &c), 0);
        // The file may begin late in a block, so this first read can bring fewer than 10 bytes.
        // Later checks compare with what came here and not with a fixed length.
        const std::string head = c.bytes;
        ASSERT_FALSE(head.empty());
        // Loads a second block. With a limit of 0 this pushes out the one holding offset 0.
        ASSERT_EQ(ParallelArchiveFSEntryRead(fs, lng, 200, 10, collect, &c), 0);
        // From here a block that is not in the cache cannot be loaded, because its payload is no
        // longer found under the path in the map.
        ASSERT_EQ(rename(payload.c_str(), (payload + ".away").c_str()), 0);
        c = {};
        // The last block loaded must be served from memory even at a limit of 0.
        EXPECT_EQ(ParallelArchiveFSEntryRead(fs, lng, 200, 10, collect, &c), 0);
        EXPECT_EQ(c.bytes, longData.substr(200, 10));
        c = {};
        LogCapture log;
        testing::internal::CaptureStderr();
        const int rc = ParallelArchiveFSEntryRead(fs, lng, 0, 10, collect, &c);
        const std::string err = testing::internal::GetCapturedStderr();
        if (hw == 0) {
            // The block was evicted, so the read has to open the payload and fails before it
            // delivers anything.
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(c.calls, 0);
            EXPECT_NE(err.find("opening payload"), std::string::npos) << err;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(c.bytes, head);
        }
        // Needed before the next round as well, which opens the map again and loads from the same
        // payload path.
        ASSERT_EQ(rename((payload + ".away").c_str(), payload.c_str()), 0);
        // A failed read left nothing behind: the block loads once it can.
        c = {};
        EXPECT_EQ(ParallelArchiveFSEntryRead(fs, lng, 0, 10, collect, &c), 0);
        EXPECT_EQ(c.bytes, head);
        EXPECT_EQ(head, longData.substr(0, head.size()));
        ParallelArchiveFSDestroy(fs);
    }
}

TEST_F(ArchiveView, EightReaderThreads)
{
    const std::string map = three_payload_map();
    ArchiveFS *fs = open_view(map, 16384);  // a few blocks: eviction all the time
    ASSERT_NE(fs, nullptr);
    std::vector<std::pair<uint32_t, std::string>> files;
    // Collects the expected bytes in one thread before the others start, so the threads are
    // compared with reads that had no competition.
    walk(fs, 0, [&](uint32_t e, const std::string &) {
        struct stat st;
        ParallelArchiveFSEntryStat(fs, e, &st);
        std::string data;
        if (S_ISREG(st.st_mode) && read_all(fs, e, &data))
            files.emplace_back(e, data);
    });
    ASSERT_EQ(files.size(), 6u);
    // One counter per thread, so no two threads write the same element. The counters are checked
    // by the main thread after the joins.
    std::vector<int> bad(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; round++) {
                for (size_t k = 0; k < files.size(); k++) {
                    // Each thread starts at a different file. With 6 files, thread 2 reads 2, 3,
                    // 4, 5, 0, 1, while threads 6 and 7 start at the same files as 0 and 1.
                    const auto &f = files[(k + static_cast<size_t>(t)) % files.size()];
                    std::string got;
                    // Lookups and walks need no lock; mix them in.
                    char path[256];
                    // Goes from entry to path and back to the entry, then reads the whole file.
                    // The limit of 1000 + t gives each thread other offsets, so they ask for
                    // different parts of the same blocks.
                    if (ParallelArchiveFSEntryPath(fs, f.first, path, sizeof path) == 0 ||
                        ParallelArchiveFSEntryLookup(fs, path) != f.first || !read_all(fs, f.first, &got, 1000 + t) ||
                        got != f.second)
                        bad[static_cast<size_t>(t)]++;
                }
            }
        });
    }
    // The view may only be destroyed after the last reader has finished.
    for (auto &th : threads)
        th.join();
    for (int t = 0; t < 8; t++)
        EXPECT_EQ(bad[static_cast<size_t>(t)], 0) << t;
    ParallelArchiveFSDestroy(fs);
}

TEST_F(SmallBlocks, DamagedMapsAreRefused)
{
    const Layout l = layout_of(mapBytes);
    // In this test ten is the row of /tail and lng the row of /long; the damage below is aimed at
    // these rows.
    const size_t ten = row_index(dump_rows(map), "/tail"), lng = row_index(dump_rows(map), "/long");
    ASSERT_NE(ten, SIZE_MAX);
    const uint32_t n = l.h.entryCount;
    // Returns a function that reads entry i, lets f change it and writes it back. The inner lambda
    // captures by value, because it is called long after entry has returned.
    auto entry = [&](size_t i, const std::function<void(MountMapEntry &)> &f) {
        return [=](Bytes &b) {
            MountMapEntry e = entry_at(b, i);
            f(e);
            put_entry(b, i, e);
        };
    };
    // Overwrites 4 bytes at a fixed position in the map, for header, payload and block fields.
    auto u32 = [](size_t at, uint32_t v) {
        return [=](Bytes &b) { memcpy(b.data() + at, &v, 4); };
    };
    const std::string badEntry = "invalid mountMap entry ";
    // Each case breaks one rule and names the message it must cause. The entry cases show the
    // order a map must keep: a parent is numbered lower than its child, and children and siblings
    // higher than the entry that names them. This keeps walks up, down and sideways from running
    // in circles. Offsets into the string table and numbers of blocks and entries must lie below
    // their counts.
    const struct {
        const char *name;
        std::function<void(Bytes &)> damage;
        std::string message;
    } cases[] = {
        {"magic", [](Bytes &b) { b[7] = '1'; }, "invalid mountMap magic"},
        {"cut short", [](Bytes &b) { b.pop_back(); }, "size mismatch in mountMap"},
        {"too short for a header", [](Bytes &b) { b.resize(12); }, "size mismatch in mountMap pos=24 size=12"},
        {"no blocks", [&](Bytes &b) {
             // Sets the number of blocks to 0 and adds the 20 bytes of each former block to the
             // string table. The sizes still add up to the length of the file, so it is the header
             // check that must refuse the map and not the size check.
             u32(12, 0)(b);
             u32(20, l.h.stringTableSize + 20 * l.h.blockCount)(b);
         }, "invalid mountMap header"},
        {"unknown decoder", u32(l.payloads + 4, '?'), "couldn't identify decoder for payload 0"},
        {"payload path outside the table", u32(l.payloads, l.h.stringTableSize), "invalid mountMap payload 0"},
        {"block of no payload", u32(l.blocks, 2), "invalid mountMap block 0"},
        {"name outside the table", entry(ten, [&](MountMapEntry &e) { e.name = l.h.stringTableSize; }),
         badEntry + std::to_string(ten)},
        {"last string unterminated", [](Bytes &b) { b.back() = 'x'; }, badEntry},
        {"link outside the table", entry(ten, [&](MountMapEntry &e) { e.link = l.h.stringTableSize + 5; }),
         badEntry + std::to_string(ten)},
        {"root with a parent", entry(0, [](MountMapEntry &e) { e.parent = 0; }), badEntry + "0"},
        {"own parent", entry(ten, [&](MountMapEntry &e) { e.parent = static_cast<uint32_t>(ten); }),
         badEntry + std::to_string(ten)},
        {"parent numbered higher", entry(1, [&](MountMapEntry &e) { e.parent = n - 1; }), badEntry + "1"},
        {"child loops to the root", entry(0, [](MountMapEntry &e) { e.firstChild = 0; }), badEntry + "0"},
        {"sibling numbered lower", entry(ten, [](MountMapEntry &e) { e.nextSibling = 1; }),
         badEntry + std::to_string(ten)},
        {"sibling past the table", entry(ten, [&](MountMapEntry &e) { e.nextSibling = n; }),
         badEntry + std::to_string(ten)},
        {"block past the table", entry(ten, [&](MountMapEntry &e) { e.block = l.h.blockCount; }),
         badEntry + std::to_string(ten)},
        {"offset past its block", entry(ten, [](MountMapEntry &e) { e.blockOffset = 64; }),
         badEntry + std::to_string(ten)},
        {"data past the last block", entry(lng, [&](MountMapEntry &e) { e.size += 1000; }),
         badEntry + std::to_string(lng)},
    };
    // The undamaged map must open; otherwise the refusals below would prove nothing about the
    // damage.
    ArchiveFS *good = open_view(map);
    ASSERT_NE(good, nullptr);
    ParallelArchiveFSDestroy(good);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the good bytes each time, so that damage does not add up from case to case.
        Bytes b = mapBytes;
        c.damage(b);
        const std::string path = save(b, dir + "/bad.map");
        std::string err;
        EXPECT_EQ(open_view(path, 1u << 20, &err), nullptr);
        // The message is checked too, so a map refused for some other reason than the one intended
        // fails the test.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // Larger than 32 bits (sparse).
    const std::string big = dir + "/big.map";
    save(mapBytes, big);
    // One byte more than 4 GiB. The file grows without data being written, so this takes almost no
    // disk space.
    ASSERT_EQ(truncate(big.c_str(), (off_t{1} << 32) + 1), 0);
    std::string err;
    EXPECT_EQ(open_view(big, 0, &err), nullptr);
    EXPECT_NE(err.find("mountMap is too large"), std::string::npos) << err;
}

TEST_F(ArchiveView, VuktoolFs)
{
    const std::string map = three_payload_map();
    const std::string out = dir + "/out";
    // Payload 0 wins in the map, so its own tree is the right reference for the files read here.
    ASSERT_EQ(sh(vuktool() + " extract " + quote(out) + " < " + quote(payloads[0])), 0);
    for (const char *p : {"/usr/lib/five", "/usr/lib/deep/twenty", "/bin/sh", "/etc/empty"}) {
        SCOPED_TRACE(p);
        // sha256sum prints 64 digits followed by a name, and only the digits are compared.
        EXPECT_EQ(run(vuktool() + " fs " + quote(map) + " cat " + p + " | sha256sum").substr(0, 64),
                  sha256_of(out + p));
    }
    EXPECT_EQ(run(vuktool() + " fs " + quote(map) + " -m 0 cat /usr/lib/deep/twenty | sha256sum").substr(0, 64),
              sha256_of(out + "/usr/lib/deep/twenty"));
    const std::string ls = run(vuktool() + " fs " + quote(map) + " ls /usr");
    // The tab before and the newline after each name make it match as a whole last column, with
    // the target for links.
    for (const char *name : {"\tlib\n", "\tsh1 -> ../bin/sh\n", "\tsh2 -> ../bin/sh\n", "\tsh3 -> ../bin/sh\n"})
        EXPECT_NE(ls.find(name), std::string::npos) << ls;
    const std::string st = run(vuktool() + " fs " + quote(map) + " stat /usr/lib/five");
    EXPECT_NE(st.find("\tmode=100644\t"), std::string::npos) << st;
    EXPECT_NE(st.find("\tsize=5001\t"), std::string::npos) << st;
    EXPECT_NE(st.find("\tmtime=200000000\t"), std::string::npos) << st;
    EXPECT_NE(st.find("\tpath=/usr/lib/five"), std::string::npos) << st;
    int status = 0;
    // A missing path, a directory given to cat and a damaged map must each show in the exit
    // status, since scripts see nothing else once stderr is dropped.
    run(vuktool() + " fs " + quote(map) + " cat /nothing 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    run(vuktool() + " fs " + quote(map) + " cat /usr 2>/dev/null", &status);
    EXPECT_NE(status, 0);
    Bytes damaged = pbzt::read_file(map);
    // Changes the first byte of the map, which is part of its magic.
    damaged[0] = 'X';
    run(vuktool() + " fs " + quote(save(damaged, dir + "/d.map")) + " ls / 2>/dev/null", &status);
    EXPECT_NE(status, 0);
}

} // namespace
