// Archive indexer, searcher and sorter: index offsets that reparse the
// source, searches against a naive scan, and sorted cpio archives that GNU
// cpio and bsdtar read back.
#include "parallel/archive_tools.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using arct::Bytes;
using pbzt::quote;

// Indexes an archive held in memory. The result code goes through rc, and whatever was written is
// returned even if indexing failed, so callers have to check rc before they use the bytes.
Bytes index_of(const Bytes &source, int *rc)
{
    pbzt::Source src;
    src.data = source.data();
    src.size = source.size();
    pbzt::Sink sink;
    ParallelArchiveIndexParams p{0, 2, pbzt::Source::read, &src, pbzt::Sink::write, &sink};
    *rc = ParallelArchiveIndex(&p);
    return sink.out;
}

// Looks up a numeric extra field by its key. A missing field gives 0, which is also a valid
// offset, so a caller that must tell the two apart passes found.
uint64_t extra(const arct::Entry &e, const char *key, bool *found = nullptr)
{
    for (const VukHeaderField &f : e.fields)
        if (strcmp(f.key, key) == 0) {
            if (found)
                *found = true;
            return f.value.u;
        }
    if (found)
        *found = false;
    return 0;
}

// Every index entry points back into the source: its header reparses to the
// same path, YDO starts the data, YEO + YES is the next entry's YEO.
void check_index(const Bytes &source, bool sourceHasMetadata)
{
    // A failed ASSERT in this helper returns from the helper only; the calling test carries on
    // with its next statement.
    int rc = -1;
    Bytes index = index_of(source, &rc);
    ASSERT_EQ(rc, 0);
    arct::Recording idx = arct::read_archive(index);
    ASSERT_EQ(idx.rc, 0) << idx.log;
    arct::Recording src = arct::read_archive(source);
    ASSERT_EQ(src.rc, 0);
    // An index holds its own metadata entry and at least one entry for the source.
    ASSERT_GE(idx.entries.size(), 2u);
    EXPECT_EQ(idx.entries[0].h.type, static_cast<uint32_t>(VUK_TYPE_METADATA));
    // The index starts with a metadata entry of its own, so a metadata entry in the source has no
    // counterpart. With one in the source, index entry 1 belongs to source entry 1; without one,
    // to source entry 0.
    const size_t skip = sourceHasMetadata ? 1 : 0;
    ASSERT_EQ(idx.entries.size() - 1, src.entries.size() - skip);
    for (size_t i = 1; i < idx.entries.size(); i++) {
        const arct::Entry &e = idx.entries[i];
        const arct::Entry &s = src.entries[i - 1 + skip];
        SCOPED_TRACE(s.h.path);
        EXPECT_STREQ(e.h.path, s.h.path);
        // Only these standard fields may appear. DAT is not among them: the index has no data, and
        // the file size is given in SIZ instead.
        EXPECT_EQ(e.h.fieldMask & ~(VUK_TYP | VUK_UID | VUK_GID | VUK_MOD | VUK_SIZ | VUK_MTM | VUK_PAT | VUK_LNK), 0u);
        EXPECT_EQ(e.blobs.size(), 0u);
        const uint64_t yeo = extra(e, "YEO"), yes = extra(e, "YES");
        // This has to hold before the tail is built, since an iterator past the end of the source
        // would be invalid.
        ASSERT_LT(yeo, source.size());
        // The bytes at YEO start this very entry.
        Bytes tail(source.begin() + static_cast<long>(yeo), source.end());
        // Tails shorter than 12 bytes are not reparsed. Of the others only the first entry
        // matters, as the later ones get their own turn in the loop.
        if (tail.size() >= 12) {
            arct::Recording again = arct::read_archive(tail);
            ASSERT_FALSE(again.entries.empty());
            EXPECT_STREQ(again.entries[0].h.path, s.h.path);
        }
        // Entries follow each other without gaps, so YES has to count everything up to the next
        // header, including padding. The last entry has no successor to compare with.
        if (i + 1 < idx.entries.size()) {
            EXPECT_EQ(yeo + yes, extra(idx.entries[i + 1], "YEO"));
        }
        bool hasYdo = false;
        const uint64_t ydo = extra(e, "YDO", &hasYdo);
        // A recorded blob starts with its key and a space, and rfind at position 0 is a prefix
        // test. YDO must be present exactly when the source entry's first blob is its data.
        EXPECT_EQ(hasYdo, s.blobs.size() > 0 && s.blobs[0].rfind("DAT ", 0) == 0);
        if (hasYdo) {
            EXPECT_EQ(e.h.size, s.dat.size());
            // std::equal does not check the end of its second range, so the data must be known to
            // lie within the source first.
            ASSERT_LE(ydo + s.dat.size(), source.size());
            EXPECT_TRUE(std::equal(s.dat.begin(), s.dat.end(), source.begin() + static_cast<long>(ydo)));
        }
    }
}

// Checks the offsets for a cpio archive made by GNU cpio and a VUK archive made by vuktool, then
// for a tiny archive whose offsets can be worked out by hand.
TEST(ArchiveIndex, OffsetsReparseTheSource)
{
    std::string dir = pbzt::temp_dir();
    arct::make_tree(dir + "/t");
    const std::string newc = dir + "/a.newc";
    ASSERT_EQ(pbzt::sh("cd " + quote(dir + "/t") + " && find . | cpio -o -H newc 2>/dev/null > " + quote(newc)), 0);
    ASSERT_EQ(pbzt::sh(arct::vuktool() + " pack " + quote(dir + "/t") + " > " + quote(dir + "/a.vuk")), 0);
    {
        // The braces end the trace label with the block, so a failure is reported under one format
        // only.
        SCOPED_TRACE("newc");
        check_index(pbzt::read_file(newc), false);
    }
    {
        SCOPED_TRACE("vuk");
        check_index(pbzt::read_file(dir + "/a.vuk"), false);
    }
    pbzt::sh("rm -rf " + quote(dir));

    // A regular file at offset 0 with a 100-byte header and 5 bytes of data.
    Bytes one = arct::mkarchive(R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 70], ["PAT", "P", "f"],
        ["DAT", "A", 5], ["YPP", "P", ")" + std::string(70, 'p') + R"("]], "blobs": ["6869212121"]},
        {"fields": [["TYP", "1", 68], ["PAT", "P", "d"]]}]})");
    int rc = -1;
    arct::Recording idx = arct::read_archive(index_of(one, &rc));
    ASSERT_EQ(rc, 0);
    // The metadata entry, the file and the directory.
    ASSERT_EQ(idx.entries.size(), 3u);
    EXPECT_EQ(extra(idx.entries[1], "YEO"), 0u);
    // The entry starts at 0 and its header takes 100 bytes, so the data starts at 100, and 5 bytes
    // later, at 105, the entry ends.
    EXPECT_EQ(extra(idx.entries[1], "YDO"), 100u);
    EXPECT_EQ(extra(idx.entries[1], "YES"), 105u);
    EXPECT_EQ(idx.entries[1].h.size, 5u);
    // The metadata entry lists the index fields and carries no identifier.
    ASSERT_EQ(idx.entries[0].fields.size(), 1u);
    EXPECT_STREQ(idx.entries[0].fields[0].key, "YAF");
    // The blob's length is that of the index field list, 40 characters.
    EXPECT_EQ(idx.entries[0].fields[0].value.u, 40u);
}

// An index made from an archive with an identifier carries that identifier on, after the field
// list, so both files can be matched.
TEST(ArchiveIndex, KeepsTheArchiveIdentifier)
{
    // 32 hex digits make the 16 bytes that the YUU field declares.
    const std::string uuid = "00112233445566778899aabbccddeeff";
    Bytes src = arct::mkarchive(R"({"format": "vuk", "entries": [
        {"fields": [["TYP", "1", 77], ["YUU", "A", 16]], "blobs": [")" + uuid + R"("]},
        {"fields": [["TYP", "1", 70], ["PAT", "P", "f"], ["DAT", "A", 2]], "blobs": ["6162"]}]})");
    check_index(src, true);
    int rc = -1;
    Bytes index = index_of(src, &rc);
    ASSERT_EQ(rc, 0);
    // The metadata entry's blobs: YAF's text, then the identifier.
    arct::Recording r;
    {
        // The metadata call is used here because it hands over the blob bytes themselves, which
        // are compared below.
        pbzt::Source s;
        s.data = index.data();
        s.size = index.size();
        VukHeader h;
        VukHeaderField f[4];
        uint8_t blob[64];
        ParallelArchiveReadMetadataParams p{};
        p.readProc = pbzt::Source::read;
        p.readState = &s;
        p.header = &h;
        p.fields = f;
        p.fieldCapacity = 4;
        p.blobData = blob;
        p.blobCapacity = sizeof blob;
        ASSERT_EQ(ParallelArchiveReadMetadata(&p), 0);
        ASSERT_EQ(p.fieldCount, 2u);
        EXPECT_STREQ(f[1].key, "YUU");
        // The 40 bytes of the field list and the 16 of the identifier; the 64-byte buffer holds
        // both.
        ASSERT_EQ(p.blobSize, 56u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), 40), kIndexFieldList);
        EXPECT_EQ(arct::hex(Bytes(blob + 40, blob + 56)), uuid);
    }
    // A cut source fails the index.
    Bytes cut(src.begin(), src.end() - 1);
    // The source lacks its last data byte. Indexing must fail even though the headers are
    // complete.
    index_of(cut, &rc);
    EXPECT_EQ(rc, -1);
}

// Collects matches from several search threads. The mutex guards the insertions; the multiset
// removes the arrival order, which depends on scheduling, and still keeps duplicates, so a match
// reported twice is noticed.
struct Found {
    std::mutex m;
    std::multiset<std::tuple<std::string, uint64_t, std::string>> matches;
};

// Copies path and context into strings, so the collection keeps no pointers into the match.
void on_match(void *arg, const ParallelArchiveSearchMatch *m)
{
    auto *f = static_cast<Found *>(arg);
    std::lock_guard<std::mutex> lock(f->m);
    f->matches.insert({m->path, m->offset, std::string(m->contextStart, m->contextEnd)});
}

// Runs one search over an archive in memory. Matches are added to found, which is not cleared, so
// separate counts need separate objects. The pattern count is the vector's size, and a null
// pattern is passed on as it is.
int search(const Bytes &archive, const std::vector<const char *> &patterns, Found *found, int threads = 8,
           uint32_t context = 0, bool ignoreCase = false)
{
    pbzt::Source src;
    src.data = archive.data();
    src.size = archive.size();
    ParallelArchiveSearchParams p{};
    p.nReaderThreads = 2;
    p.nSearchThreads = threads;
    p.contextSize = context;
    p.ignoreCase = ignoreCase;
    p.readProc = pbzt::Source::read;
    p.readState = &src;
    p.matchProc = on_match;
    p.matchArg = found;
    p.patterns = patterns.data();
    p.patternCount = static_cast<uint32_t>(patterns.size());
    return ParallelArchiveSearch(&p);
}

// Small searches with known results: patterns of one and two bytes, a match within the header, a
// null pattern and a cut archive.
TEST(ArchiveSearch, SmallCases)
{
    Bytes a = arct::mkarchive(R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 70], ["PAT", "P", "f"],
        ["DAT", "A", 3]], "blobs": ["616161"]}]})");
    Found f;
    // A one-byte pattern is no error, but it finds nothing although the data is full of it.
    ASSERT_EQ(search(a, {"a"}, &f), 0);
    EXPECT_TRUE(f.matches.empty());
    ASSERT_EQ(search(a, {"aa"}, &f, 2, 1), 0);
    // "aa" occurs in "aaa" at 0 and at 1, so overlapping matches count. The set is ordered by path
    // and then offset, which puts offset 0 first. One byte of context on each side of the second
    // match covers bytes 0 to 2, the whole data.
    ASSERT_EQ(f.matches.size(), 2u);
    EXPECT_EQ(std::get<1>(*f.matches.begin()), 0u);
    EXPECT_EQ(std::get<1>(*f.matches.rbegin()), 1u);
    EXPECT_EQ(std::get<2>(*f.matches.rbegin()), "aaa");
    // A match in the header has no data offset; case folding finds "PAT".
    Found h;
    // The pattern matches the field key in the header only because case is ignored.
    ASSERT_EQ(search(a, {"pat"}, &h, 1, 0, true), 0);
    ASSERT_EQ(h.matches.size(), 1u);
    EXPECT_EQ(std::get<1>(*h.matches.begin()), kSearchMatchInHeader);
    // A pattern missing from the collection is reported and fails the search.
    Found m;
    arct::LogCapture log;
    // The null pattern is at index 1, the number that the message names.
    EXPECT_EQ(search(a, {"aa", nullptr}, &m, 1), -1);
    EXPECT_TRUE(log.has("missing pattern 1"));
    // A cut archive fails without leaving a search thread behind.
    Bytes cut(a.begin(), a.end() - 1);
    Found c;
    EXPECT_EQ(search(cut, {"aa"}, &c, 3), -1);
}

// Searches 10000 small files with eight threads and compares the matches with those of a plain
// string search, which would show matches lost or doubled between threads.
TEST(ArchiveSearch, ManyEntriesAgreeWithANaiveScan)
{
    // The fixed seed gives the same archive in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    const int n = 10000;
    std::string spec = R"({"format": "vuk", "entries": [)";
    std::vector<std::pair<std::string, std::string>> entries;
    const char alphabet[] = "abcxyz";
    for (int i = 0; i < n; i++) {
        // Lengths run from 0 to 63, so empty files and files shorter than a pattern occur. Six
        // letters keep the patterns frequent.
        std::string data(rng() % 64, ' ');
        for (char &c : data)
            c = alphabet[rng() % 6];
        // A path is "e" and digits, so no pattern can match within it.
        const std::string path = "e" + std::to_string(i);
        entries.push_back({path, data});
        Bytes d(data.begin(), data.end());
        spec += std::string(i ? "," : "") + R"({"fields": [["TYP", "1", 70], ["PAT", "P", ")" + path +
                R"("], ["DAT", "A", )" + std::to_string(data.size()) + R"(]], "blobs": [")" + arct::hex(d) + R"("]})";
    }
    spec += "]}";
    Bytes a = arct::mkarchive(spec);
    ASSERT_FALSE(a.empty());
    const std::vector<const char *> patterns = {"xyz", "aa", "cab"};
    Found f;
    ASSERT_EQ(search(a, patterns, &f, 8, 2), 0);
    std::multiset<std::tuple<std::string, uint64_t, std::string>> want;
    // The search resumes one byte after each hit and not behind it, so overlapping hits count as
    // they do in the searcher. For a 3-byte pattern at 2 in 8 bytes of data, the context runs from
    // 0 to min(8, 2 + 3 + 2) = 7.
    for (const auto &[path, data] : entries)
        for (const char *pat : patterns)
            for (size_t pos = data.find(pat); pos != std::string::npos; pos = data.find(pat, pos + 1)) {
                const size_t m = strlen(pat);
                const size_t end = std::min(data.size(), pos + m + 2);
                // Context before the data reaches into the entry's header.
                if (pos >= 2)
                    want.insert({path, pos, data.substr(pos - 2, end - (pos - 2))});
                else
                    want.insert({path, pos, ""});
            }
    // Compare paths and offsets everywhere, contexts where they lie in the data.
    auto strip = [](const std::multiset<std::tuple<std::string, uint64_t, std::string>> &s) {
        std::multiset<std::tuple<std::string, uint64_t, std::string>> out;
        for (const auto &[p, o, c] : s)
            out.insert({p, o, o >= 2 ? c : ""});
        return out;
    };
    // The sizes are compared first because a failed comparison of the sets reports only false,
    // while this one shows both counts.
    EXPECT_EQ(f.matches.size(), want.size());
    EXPECT_TRUE(strip(f.matches) == want);
}

// What one sort leaves behind: its result code, the archive written and the text sent to stderr.
struct SortRun {
    int rc;
    Bytes out;
    std::string err;
};

// Sorts a file into memory and captures stderr meanwhile. Capturing must end before another
// capture starts, so nothing may return between the two calls.
SortRun sort_file(const std::string &path, int verbosity = 1)
{
    pbzt::Sink sink;
    ParallelArchiveSortParams p{verbosity, path.c_str(), pbzt::Sink::write, &sink};
    testing::internal::CaptureStderr();
    SortRun r;
    r.rc = ParallelArchiveSort(&p);
    r.err = testing::internal::GetCapturedStderr();
    r.out = sink.out;
    return r;
}

// Sorts archives with entries in random order and lets other tools judge the result: cpio for the
// order, bsdtar for readability, and an extraction for links and contents.
TEST(ArchiveSort, ShuffledCpioComesOutInPathOrder)
{
    std::string dir = pbzt::temp_dir();
    const std::string q = quote(dir);
    arct::make_tree(dir + "/t");
    for (const char *format : {"newc", "odc"}) {
        SCOPED_TRACE(format);
        const std::string in = dir + "/in." + format, out = dir + "/out." + format;
        // `-mindepth 1` leaves out the tree's own "." entry, and shuf gives a new order in each
        // run.
        ASSERT_EQ(pbzt::sh("cd " + q + "/t && find . -mindepth 1 | shuf | cpio -o -H " + format + " 2>/dev/null > " +
                           quote(in)),
                  0);
        int st = -1;
        arct::run(arct::vuktool() + " sort " + quote(in) + " > " + quote(out), &st);
        ASSERT_EQ(st, 0);
        struct stat a, b;
        ASSERT_EQ(stat(in.c_str(), &a), 0);
        ASSERT_EQ(stat(out.c_str(), &b), 0);
        // Sorting moves entries and renumbers inodes in fields of fixed width, so the size must
        // not change.
        EXPECT_EQ(a.st_size, b.st_size);
        // The C locale makes sort compare bytes; another locale could order the same paths
        // differently. The status is that of `sort -c`, which fails at the first line out of
        // order.
        EXPECT_EQ(pbzt::sh("cpio -it --quiet < " + quote(out) + " | LC_ALL=C sort -c"), 0);
        EXPECT_EQ(pbzt::sh("bsdtar -tf " + quote(out) + " > /dev/null"), 0);
        const std::string x = dir + "/x." + format;
        ASSERT_EQ(pbzt::sh("mkdir -p " + quote(x) + " && cd " + quote(x) + " && cpio -idm --quiet < " + quote(out)), 0);
        struct stat p1, p2;
        ASSERT_EQ(stat((x + "/pair1").c_str(), &p1), 0);
        ASSERT_EQ(stat((x + "/sub/pair2").c_str(), &p2), 0);
        // Both names must refer to one inode after extraction, so the renumbering has kept the
        // pair together.
        EXPECT_EQ(p1.st_ino, p2.st_ino) << "the link pair is one file again";
        // Contents are compared too, because a cpio archive may hold a linked file's data at only
        // one of its names, and moving the entries must not lose it.
        EXPECT_EQ(arct::sha256_of(x + "/pair1"), arct::sha256_of(dir + "/t/pair1"));
        EXPECT_EQ(arct::sha256_of(x + "/sub/deeper/mib"), arct::sha256_of(dir + "/t/sub/deeper/mib"));
        // Sorting again changes nothing and says so.
        SortRun again = sort_file(out);
        ASSERT_EQ(again.rc, 0);
        EXPECT_NE(again.err.find("Input archive is already sorted\n"), std::string::npos);
        EXPECT_TRUE(again.out == pbzt::read_file(out));
    }
    pbzt::sh("rm -rf " + q);
}

// Inodes are numbered from 0 in output order, and a later name of the same file takes the number
// of the first. The input is built by hand so that each changed byte can be accounted for.
TEST(ArchiveSort, SortedOdcChangesOnlyInodesAndLinksShareTheFirstNumber)
{
    std::string dir = pbzt::temp_dir();
    // The paths are already in order, so no entry moves. "a" and "c" share inode 500 and both
    // become 0; "b" goes from 77 to 1.
    Bytes odc = arct::mkarchive(R"({"format": "odc", "entries": [
        {"path": "a", "ino": 500, "nlink": 2, "data": "6869"},
        {"path": "b", "ino": 77, "data": "21"},
        {"path": "c", "ino": 500, "nlink": 2}]})");
    pbzt::write_file(dir + "/in", odc);
    SortRun r = sort_file(dir + "/in");
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find("Input archive is already sorted\n"), std::string::npos);
    ASSERT_EQ(r.out.size(), odc.size());
    arct::Recording got = arct::read_archive(r.out);
    ASSERT_EQ(got.rc, 0);
    ASSERT_EQ(got.entries.size(), 3u);
    EXPECT_EQ(got.entries[0].h.ino, 0u);
    EXPECT_EQ(got.entries[1].h.ino, 1u);
    EXPECT_EQ(got.entries[2].h.ino, 0u);
    size_t differing = 0;
    for (size_t i = 0; i < odc.size(); i++)
        differing += odc[i] != r.out[i];
    // Shows that the numbers were really rewritten, as an untouched copy would pass the comparison
    // below as well.
    EXPECT_GT(differing, 0u);
    // Only the ino digits (offsets 12-17 of each header) may change.
    Bytes a = odc, b = r.out;
    // The digits are set to 0 in both copies, so the comparison covers all other bytes, the
    // trailer included. odc has no padding, so header with name plus data leads to the next
    // header: for "a" this is 76 + 2 + 2 = 80.
    for (size_t pos = 0, e = 0; e < 3; e++) {
        for (size_t k = 12; k < 18; k++)
            a[pos + k] = b[pos + k] = 0;
        pos += got.entries[e].raw.size() + got.entries[e].dat.size();
    }
    EXPECT_TRUE(a == b);

    // A newc input with two names for one inode, in reverse path order.
    Bytes newc = arct::mkarchive(R"({"format": "newc", "entries": [
        {"path": "z", "ino": 9, "nlink": 2},
        {"path": "m", "ino": 3},
        {"path": "k", "ino": 9, "nlink": 2, "data": "6b"}]})");
    pbzt::write_file(dir + "/in2", newc);
    r = sort_file(dir + "/in2", 0);
    ASSERT_EQ(r.rc, 0);
    got = arct::read_archive(r.out);
    ASSERT_EQ(got.entries.size(), 3u);
    // The order becomes k, m, z. "k" comes first and takes 0, "m" takes 1, and "z", the other name
    // of inode 9, gets 0 again.
    EXPECT_STREQ(got.entries[0].h.path, "k");
    EXPECT_EQ(got.entries[0].h.ino, 0u);
    EXPECT_EQ(got.entries[1].h.ino, 1u);
    EXPECT_EQ(got.entries[2].h.ino, 0u);

    // Inputs that are no raw cpio archive.
    pbzt::write_file(dir + "/bad", Bytes{'V', 'U', 'K', '1', 6, 0});
    arct::LogCapture log;
    // A VUK header is a known format elsewhere, but the sorter takes raw cpio only and says so.
    EXPECT_EQ(sort_file(dir + "/bad").rc, -1);
    EXPECT_TRUE(log.has("Invalid input file: 'odc' or 'newc' raw cpio archive expected"));
    // A path that does not exist must come back as an error code as well.
    EXPECT_EQ(sort_file(dir + "/missing").rc, -1);
    pbzt::sh("rm -rf " + quote(dir));
}

} // namespace
