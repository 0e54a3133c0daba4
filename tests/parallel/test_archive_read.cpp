// Archive reader: archives of independent producers (GNU cpio, bsdtar, the
// fixture script) in every outer form, the callback sequence of each entry
// format, cut archives, hostile lengths and inline pbz blobs.
#include "parallel/archive_read.h"
#include "parallel/pbz_codec.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using arct::Bytes;
using pbzt::quote;

// Puts each item on a line of its own, so a failed EXPECT_EQ on two lists shows which line differs
// and a change of order counts as a difference. {"a", "b"} becomes "a\nb\n".
std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (const std::string &x : v)
        s += x + "\n";
    return s;
}

// The inverse of join: getline drops the newline of each line, and a last line without one is
// still returned. Empty text gives an empty list.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l))
        out.push_back(l);
    return out;
}

// The source tree is made once for the suite and shared through the static dir. Tests put their
// archives next to "t", never inside it, because an archive written into the tree would turn up in
// the next producer's `find .` and in the comparison with the tree.
struct TreeFixture : ::testing::Test {
    static std::string dir;
    static void SetUpTestSuite()
    {
        dir = pbzt::temp_dir();
        arct::make_tree(dir + "/t");
    }
    static void TearDownTestSuite() { pbzt::sh("rm -rf " + quote(dir)); }
    std::string tree() const { return dir + "/t"; }
};
std::string TreeFixture::dir;

// Lists four foreign archives and checks each listing two ways: against the tree on disk, and
// against the names and order that GNU cpio reports for the same archive.
TEST_F(TreeFixture, IndependentProducersListAsTheTree)
{
    const std::string t = quote(tree());
    // Each command changes into the tree first, so the stored paths are relative to it. cpio
    // prints its block count to stderr, which is discarded.
    const std::vector<std::pair<std::string, std::string>> producers = {
        {"cpio newc", "cd " + t + " && find . | cpio -o -H newc 2>/dev/null"},
        {"cpio odc", "cd " + t + " && find . | cpio -o -H odc 2>/dev/null"},
        {"bsdtar newc", "cd " + t + " && bsdtar --format newc -cf - ."},
        {"bsdtar odc", "cd " + t + " && bsdtar --format odc -cf - ."},
    };
    for (const auto &[name, command] : producers) {
        SCOPED_TRACE(name);
        const std::string archive = dir + "/a.cpio";
        // The redirection belongs to the last command and is opened after the cd, so the archive
        // path has to be absolute. The status checked is also that of the last command, the
        // archiver.
        ASSERT_EQ(pbzt::sh(command + " > " + quote(archive)), 0);
        // Starting from -1 makes the check below fail if no exit status is ever stored.
        int st = -1;
        const std::string listing = arct::run(arct::vuktool() + " list < " + quote(archive), &st);
        ASSERT_EQ(st, 0);
        auto entries = arct::parse_listing(listing);
        EXPECT_EQ(arct::compare_with_tree(entries, tree()), "");
        std::vector<std::string> paths, want;
        // Both name lists go through the same normalisation, so a different spelling of one path
        // does not count as a difference.
        for (auto &e : entries)
            paths.push_back(arct::normalized(e["PAT"]));
        for (const std::string &l : lines(arct::run("cpio -it --quiet < " + quote(archive) + " 2>/dev/null")))
            want.push_back(arct::normalized(l));
        EXPECT_EQ(join(paths), join(want));
        // A lower bound on the count keeps two equally short listings from agreeing with each
        // other and passing.
        EXPECT_GE(entries.size(), 16u);
    }
}

// One newc archive is wrapped in ten ways and listed through a pipe. The listings must be
// identical, so the outer form may not influence what the reader reports.
TEST_F(TreeFixture, EveryOuterFormListsAlike)
{
    const std::string raw = dir + "/raw.cpio";
    ASSERT_EQ(pbzt::sh("cd " + quote(tree()) + " && find . | cpio -o -H newc 2>/dev/null > " + quote(raw)), 0);
    // The fixture script's copy blocks wrap the same bytes.
    Bytes rawBytes = pbzt::read_file(raw);
    // The finished archive goes in as one "raw" entry. "trailer" is false because these bytes
    // already end with the trailer that cpio wrote; a second one would make the content differ
    // from the other forms.
    Bytes copyBlocks = arct::mkarchive(R"({"format": "newc", "trailer": false, "entries": [{"raw": ")" +
                                       arct::hex(rawBytes) + R"("}], "pbz": {"codec": "copy", "block": 100000}})");
    ASSERT_FALSE(copyBlocks.empty());
    pbzt::write_file(dir + "/copy.pbz", copyBlocks);
    Bytes lzmaBlocks = arct::mkarchive(R"({"format": "newc", "trailer": false, "entries": [{"raw": ")" +
                                       arct::hex(rawBytes) + R"("}], "pbz": {"codec": "lzma6", "block": 262144}})");
    ASSERT_FALSE(lzmaBlocks.empty());
    pbzt::write_file(dir + "/lzma.pbz", lzmaBlocks);
    const std::string r = quote(raw);
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"raw", "cat " + r},
        {"gzip", "gzip -c " + r},
        {"gzip -n", "gzip -n -c " + r},
        {"bzip2", "bzip2 -c " + r},
        {"xz", "xz -c " + r},
        {"xz --check=none", "xz --check=none -c " + r},
        {"pigz -z", "pigz -z -c " + r},
        {"pbzfilter lzma6", std::string(PBZFILTER_PATH) + " -e -a lzma6 -b 64k < " + r},
        {"mkarchive copy blocks", "cat " + quote(dir + "/copy.pbz")},
        {"mkarchive lzma6 blocks", "cat " + quote(dir + "/lzma.pbz")},
    };
    // The first listing, that of the raw form, becomes the reference for the others. Equal
    // listings could still be equally wrong, so the reference is compared with the tree after the
    // loop.
    std::string first;
    for (const auto &[name, command] : forms) {
        SCOPED_TRACE(name);
        int st = -1;
        // A pipeline reports the status of its last command, so st tells how vuktool ended and not
        // how the compressor did.
        std::string listing = arct::run(command + " | " + arct::vuktool() + " list -t 3", &st);
        EXPECT_EQ(st, 0);
        if (first.empty())
            first = listing;
        EXPECT_EQ(listing, first);
    }
    EXPECT_EQ(arct::compare_with_tree(arct::parse_listing(first), tree()), "");
}

// The callback sequence of small archives of each format.
TEST(ArchiveRead, CallbackSequences)
{
    // spec is the JSON description given to mkarchive; events is the exact callback sequence
    // expected, each with its byte count where it has one.
    struct Case {
        const char *name;
        std::string spec;
        std::vector<std::string> events;
    };
    const std::string five = R"("data": "6869212121")";
    // newc pads header plus name, and then the data, to a multiple of 4. "ab" with its NUL makes
    // 110 + 3 = 113, so 3 bytes follow; "a" makes 112 and needs none. Five data bytes need 3 more.
    // The trailer is 110 + 11 = 121 plus 3. An odc header is 76 bytes and unpadded, so its trailer
    // is 87. In the last case the 3 padding bytes and the 8 zero bytes arrive together as 11.
    const std::vector<Case> cases = {
        {"newc file with a two-character name", R"({"format": "newc", "entries": [{"path": "ab", )" + five + "}]}",
         {"begin", "padding 3", "blob DAT 5", "payload 5", "padding 3", "end", "trailer 121", "trailer 3"}},
        {"newc file with a one-character name", R"({"format": "newc", "entries": [{"path": "a", )" + five + "}]}",
         {"begin", "blob DAT 5", "payload 5", "padding 3", "end", "trailer 121", "trailer 3"}},
        {"newc symlink: target in the header, one byte of padding",
         R"({"format": "newc", "entries": [{"path": "s", "mode": 41471, "data": "746774"}]})",
         {"begin", "padding 1", "end", "trailer 121", "trailer 3"}},
        {"odc has no padding",
         R"({"format": "odc", "entries": [{"path": "ab", )" + five + R"(}, {"path": "d", "mode": 16877}]})",
         {"begin", "blob DAT 5", "payload 5", "end", "begin", "end", "trailer 87"}},
        {"VUK blobs: XAT, then the extra blob field",
         R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 70], ["DAT", "A", 0], ["XAT", "A", 10],
            ["YBL", "A", 4]], "blobs": ["00112233445566778899", "01020304"]}]})",
         {"begin", "blob XAT 10", "payload 10", "blob YBL 4", "payload 4", "end"}},
        {"zero bytes after a cpio trailer go to the trailer",
         R"({"format": "newc", "entries": [], "tail": "0000000000000000"})",
         {"trailer 121", "trailer 11"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes a = arct::mkarchive(c.spec);
        ASSERT_FALSE(a.empty());
        // Each archive is read with chunk 0 and again with chunk 13. The second pass checks only
        // the result code, so the expected sequences describe chunk 0 alone.
        for (size_t chunk : {size_t{0}, size_t{13}}) {
            arct::Recording r = arct::read_archive(a, 1, chunk);
            EXPECT_EQ(r.rc, 0) << r.log;
            if (chunk == 0) {
                EXPECT_EQ(join(r.events), join(c.events));
            }
        }
    }
    // The symbolic link's raw header ends with its target.
    arct::Recording r = arct::read_archive(arct::mkarchive(
        R"({"format": "newc", "entries": [{"path": "s", "mode": 41471, "data": "746774"}]})"));
    ASSERT_EQ(r.entries.size(), 1u);
    // The 110-byte header, "s" with its NUL, and the three bytes of the target. The target has no
    // NUL in the archive, yet h.link must be a terminated string for the next comparison.
    EXPECT_EQ(r.entries[0].raw.size(), 110u + 2 + 3);
    EXPECT_STREQ(r.entries[0].h.link, "tgt");
    EXPECT_EQ(r.entries[0].h.type, static_cast<uint32_t>(VUK_TYPE_SYMLINK));
}

// Checks how cpio header numbers become VUK fields, with values chosen to exceed narrower types: a
// uid above 16 bits and a time above the signed 32-bit range.
TEST(ArchiveRead, HeaderMapping)
{
    // Mode 8612 is octal 020644. The file type bits select the character device type and only 0644
    // stays in h.mode.
    Bytes newc = arct::mkarchive(R"({"format": "newc", "entries": [{"path": "dev", "mode": 8612, "uid": 70000,
        "gid": 5, "ino": 77, "mtime": 4000000000, "rdevmajor": 8, "rdevminor": 1048577}]})");
    arct::Recording r = arct::read_archive(newc);
    ASSERT_EQ(r.rc, 0);
    ASSERT_EQ(r.entries.size(), 1u);
    const VukHeader &h = r.entries[0].h;
    EXPECT_EQ(h.type, static_cast<uint32_t>(VUK_TYPE_CHAR));
    EXPECT_EQ(h.mode, 0644u);
    EXPECT_EQ(h.uid, 70000u);
    EXPECT_EQ(h.gid, 5u);
    EXPECT_EQ(h.ino, 77u);
    EXPECT_EQ(h.mtime.seconds, 4000000000);
    // DEV keeps the major number in the top 8 bits and the minor in the low 24. The minor 1048577
    // is 2^20 + 1, so it would show a split that allows the minor only 20 bits.
    EXPECT_EQ(h.dev, (8u << 24) | 1048577u);
    // The mask is compared for equality, so a field the entry does not have, such as a link, must
    // not be marked as present.
    EXPECT_EQ(h.fieldMask, VUK_TYP | VUK_UID | VUK_GID | VUK_MOD | VUK_DEV | VUK_INO | VUK_MTM | VUK_PAT);

    // odc's rdev is the producer's number, split the host's way.
    Bytes odc = arct::mkarchive(R"({"format": "odc", "entries": [{"path": "b", "mode": 25008, "rdev": 2049}]})");
    r = arct::read_archive(odc);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.entries[0].h.dev, (8u << 24) | 1u);
    EXPECT_EQ(r.entries[0].h.type, static_cast<uint32_t>(VUK_TYPE_BLOCK));

    // A newc major above 255 cannot be held by the 32-bit DEV.
    r = arct::read_archive(arct::mkarchive(
        R"({"format": "newc", "entries": [{"path": "c", "mode": 8612, "rdevmajor": 256}]})"));
    // 256 shifted left by 24 is 2^32, one more than DEV can hold. The read has to fail, because a
    // cut value would silently name another device.
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("value out of range for field DEV"), std::string::npos);
}

// Wraps bytes in a pbz stream of stored blocks, so an archive can be given an outer form without a
// codec. Raw and stored size are equal in each block and the last one may be shorter: 150 bytes
// become blocks of 64, 64 and 22.
Bytes pbz_copy(const Bytes &inner)
{
    std::vector<std::pair<uint64_t, Bytes>> blocks;
    for (size_t i = 0; i < inner.size(); i += 64) {
        Bytes b(inner.begin() + static_cast<long>(i), inner.begin() + static_cast<long>(std::min(inner.size(), i + 64)));
        blocks.push_back({b.size(), b});
    }
    return pbzt::make_stream('-', 64, blocks);
}

// One entry of each kind: 2 is a directory, 1 a file, 3 a symbolic link and 4 a hard link. The
// mtime lies above the signed 32-bit range and the uid is the largest 16-bit value. The cut test
// uses the same archive.
const char *kOldSpec = R"({"format": "old", "entries": [
    {"kind": 2, "path": "d", "mode": 16877, "mtime": 2208988800},
    {"kind": 1, "path": "d/f", "mode": 33188, "uid": 65535, "gid": 7, "flags": 2, "data": "616263"},
    {"kind": 3, "path": "d/l", "mode": 41471, "link": "f"},
    {"kind": 4, "path": "d/h", "mode": 33188, "link": "d/f"}]})";

// The old binary format is accepted only within a pbz stream, so the same bytes are read twice:
// wrapped, where the fields must come through, and bare, where the read must fail.
TEST(ArchiveRead, OldBinaryInsidePbz)
{
    Bytes inner = arct::mkarchive(kOldSpec);
    ASSERT_FALSE(inner.empty());
    arct::Recording r = arct::read_archive(pbz_copy(inner));
    ASSERT_EQ(r.rc, 0) << r.log;
    ASSERT_EQ(r.entries.size(), 4u);
    EXPECT_EQ(r.entries[0].h.type, static_cast<uint32_t>(VUK_TYPE_DIR));
    EXPECT_EQ(r.entries[0].h.mtime.seconds, 2208988800);
    EXPECT_EQ(r.entries[1].h.type, static_cast<uint32_t>(VUK_TYPE_FILE));
    // The mode keeps its file type bits here, unlike the cpio mapping, which leaves only the
    // permission bits.
    EXPECT_EQ(r.entries[1].h.mode, 0100644u);
    EXPECT_EQ(r.entries[1].h.uid, 65535u);
    EXPECT_EQ(r.entries[1].h.flags, 2u);
    EXPECT_EQ(std::string(r.entries[1].dat.begin(), r.entries[1].dat.end()), "abc");
    EXPECT_STREQ(r.entries[2].h.link, "f");
    EXPECT_EQ(r.entries[3].h.type, static_cast<uint32_t>(VUK_TYPE_HARDLINK));
    EXPECT_STREQ(r.entries[3].h.link, "d/f");
    // A hard link entry names its target and brings no data of its own.
    EXPECT_EQ(r.entries[3].blobs.size(), 0u);
    // Raw, an old binary archive is nothing the reader recognises.
    r = arct::read_archive(inner);
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("Could not identify payload format"), std::string::npos);
}

// Offsets where an entry of the archive ends (the VUK and old binary
// boundaries a cut may fall on).
std::vector<size_t> boundaries(const Bytes &a, bool vuk)
{
    std::vector<size_t> b;
    size_t pos = 0;
    while (pos < a.size()) {
        if (vuk) {
            uint32_t extras = 0;
            uint64_t blobs = 0;
            // The return value is the header's length and blobs the total of the blob sizes behind
            // it, so their sum leads to the next header. A header that does not decode ends the
            // walk, and the caller notices that the last boundary is not the archive's end.
            int hs = vuk_decodeHeaderInfo(a.data() + pos, a.size() - pos, &extras, &blobs);
            if (hs < 0)
                break;
            pos += static_cast<size_t>(hs) + blobs;
        } else {
            // The size is a big-endian 64-bit number at offset 2 and the path length a big-endian
            // 16-bit number at offset 22. Path and content follow the 30 fixed bytes: a path
            // length of 3 and a size of 3 give an entry of 36 bytes. The fields are read without a
            // length check, so the archive passed in must be whole.
            uint64_t size = pbz_load_be64(a.data() + pos + 2);
            uint16_t plen = static_cast<uint16_t>(a[pos + 22] << 8 | a[pos + 23]);
            pos += 30 + plen + size;
        }
        b.push_back(pos);
    }
    return b;
}

// Cuts each archive at each length from 12 bytes up to its full size. VUK and old binary have no
// trailer, so a cut between two entries leaves a valid shorter archive. A cpio archive must reach
// its trailer, so there a cut between entries is an error too.
TEST(ArchiveRead, EveryCutFailsUnlessAtAnEntryBoundary)
{
    const std::string five = R"("data": "6869212121")";
    struct Case {
        const char *name;
        Bytes archive;
        bool vuk, old;
        size_t trailerPadding;  // bytes after the trailer header: a cut there loses nothing
    };
    const std::vector<Case> cases = {
        {"vuk", arct::mkarchive(R"({"format": "vuk", "entries": [
            {"fields": [["TYP", "1", 68], ["PAT", "P", "dir"]]},
            {"fields": [["TYP", "1", 70], ["PAT", "P", "dir/f"], ["DAT", "A", 5], ["YXB", "A", 2]],
             "blobs": ["6869212121", "0102"]},
            {"fields": [["TYP", "1", 76], ["PAT", "P", "l"], ["LNK", "P", "dir/f"]]}]})"),
         true, false, 0},
        {"newc", arct::mkarchive(R"({"format": "newc", "entries": [{"path": "abc", )" + five +
                                 R"(}, {"path": "l", "mode": 41471, "data": "6162"}]})"),
         false, false, 3},
        {"odc", arct::mkarchive(R"({"format": "odc", "entries": [{"path": "abc", )" + five + "}]}"), false, false, 0},
        {"old binary in pbz", arct::mkarchive(kOldSpec), false, true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.archive.empty());
        std::vector<size_t> ok;
        // For cpio the list stays empty, which leaves the end of the archive, less the trailer's
        // padding, as the only place where a cut may pass.
        if (c.vuk || c.old)
            ok = boundaries(c.archive, c.vuk);
        // The boundaries must end exactly at the end of the archive; otherwise the walk went wrong
        // and the expectations below would mean nothing.
        ASSERT_EQ(ok.empty() ? c.archive.size() : ok.back(), c.archive.size());
        size_t passed = 0;
        for (size_t cut = 12; cut <= c.archive.size(); cut++) {
            Bytes a(c.archive.begin(), c.archive.begin() + static_cast<long>(cut));
            // The cut is made before wrapping. The pbz stream is therefore complete, and only the
            // archive reader inside it can notice the missing bytes.
            if (c.old)
                a = pbz_copy(a);
            // With 3 bytes of trailer padding, the newc archive may lose 0 to 3 bytes at its end
            // and still be read without error.
            const bool boundary = std::find(ok.begin(), ok.end(), cut) != ok.end() ||
                                  cut + c.trailerPadding >= c.archive.size();
            // The chunk argument runs through 7 to 11 as the cut moves.
            arct::Recording r = arct::read_archive(a, 2, 7 + cut % 5);
            // Tests both directions at once: a harmful cut must not pass, and a cut on a boundary
            // must not be refused.
            EXPECT_EQ(r.rc == 0, boundary) << "cut " << cut << "\n" << r.log;
            if (!boundary) {
                // Either message will do, since the input can stop within an entry or while the
                // next magic is being read.
                const bool reported = r.log.find("truncated archive") != std::string::npos ||
                                      r.log.find("Error reading magic") != std::string::npos;
                EXPECT_TRUE(reported) << "cut " << cut << "\n" << r.log;
                // Entries before the last must have been ended; the last may be the one that was
                // cut. Writing i + 1 < size() avoids size() - 1, which would wrap around for an
                // empty list.
                for (size_t i = 0; i + 1 < r.entries.size(); i++)
                    EXPECT_TRUE(r.entries[i].ended);
            } else {
                passed++;
            }
        }
        // The uncut archive is the final round of the loop, so at least one round has to pass.
        EXPECT_GE(passed, 1u);
    }
    // A cpio archive without its trailer is cut too.
    arct::Recording r = arct::read_archive(arct::mkarchive(
        R"({"format": "newc", "trailer": false, "entries": [{"path": "abc", "data": "61"}]})"));
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("truncated archive"), std::string::npos);
    ASSERT_EQ(r.entries.size(), 1u);
    // The entry itself was complete and got its end callback; the error comes only afterwards,
    // when the trailer is not there.
    EXPECT_TRUE(r.entries[0].ended);
}

// Header fields that claim impossible lengths or values must give an error with a specific
// message. Matching the message shows that the intended check fired and not some later failure.
TEST(ArchiveRead, HostileHeaders)
{
    struct Case {
        const char *name;
        std::string spec;
        const char *message;
    };
    // The lengths sit at the edges of their fields. A 1023-byte name needs 1024 bytes with its
    // NUL. 4294967295 is 2^32 - 1, where one more wraps a 32-bit sum. 8589934591 is the largest
    // number that fits odc's 11 octal digits. The UID 4294967296 is the first value beyond 32
    // bits. Zero bytes are accepted after a cpio trailer but not after a VUK entry.
    const std::string longName(2000, 'n');
    const std::vector<Case> cases = {
        {"2000-byte newc name", R"({"format": "newc", "entries": [{"path": ")" + longName + R"("}]})",
         "path too long in header"},
        {"1023-byte odc name", R"({"format": "odc", "entries": [{"path": ")" + std::string(1023, 'o') + R"("}]})",
         "path too long in header"},
        {"newc name size near 2^32", R"({"format": "newc", "entries": [{"path": "a", "namesize": 4294967295}]})",
         "path too long in header"},
        {"newc link target of 2^32 - 1", R"({"format": "newc", "entries": [{"path": "l", "mode": 41471,
            "filesize": 4294967295}]})", "path too long in header"},
        {"odc link target of 2^33 - 1", R"({"format": "odc", "entries": [{"path": "l", "mode": 41471,
            "filesize": 8589934591}]})", "path too long in header"},
        {"junk after a VUK entry", R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 68]]}],
            "tail": "4a554e4b2121"})", "Invalid header"},
        {"zero bytes after a VUK entry", R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 68]]}],
            "tail": "000000000000000000"})", "Invalid header"},
        {"VUK header with a bad field", R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 68],
            ["UID", "8", 4294967296]]}]})", "invalid VUK header"},
        {"unrecognised stream", R"({"format": "vuk", "entries": [], "tail": "3132333435363738393031323334"})",
         "Could not identify payload format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes a = arct::mkarchive(c.spec);
        ASSERT_FALSE(a.empty());
        arct::Recording r = arct::read_archive(a);
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
    }
    // An old binary link size of 2^64 - 1 inside pbz.
    Bytes old = arct::mkarchive(R"({"format": "old", "entries": [{"kind": 3, "path": "l", "link": "x",
        "size": 18446744073709551615}]})");
    arct::Recording r = arct::read_archive(pbz_copy(old));
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("path too long in header"), std::string::npos) << r.log;
}

// A VUK file entry whose DAT blob holds a pbz block stream.
Bytes inline_entry(const Bytes &stream, uint64_t decodedSize)
{
    // DAT declares the decoded size, while the blob holds the encoded stream, whose length is
    // different. A reader that takes the declared size as the stored length therefore misses the
    // second entry. Finding "after" shows that reading resumed exactly behind the stream.
    std::string spec = R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 70], ["PAT", "P", "f"],
        ["DAT", "C", )" + std::to_string(decodedSize) + R"(]], "blobs": [")" + arct::hex(stream) + R"("]},
        {"fields": [["TYP", "1", 68], ["PAT", "P", "after"]]}]})";
    return arct::mkarchive(spec);
}

// The 8-byte big-endian form of the pbz size fields: 16 becomes seven zero bytes and 0x10.
Bytes be64(uint64_t v)
{
    Bytes b(8);
    pbz_store_be64(b.data(), v);
    return b;
}

// Writes a pbz stream without checking anything, so tests can state sizes that contradict each
// other. The layout is "pbz" and the key, the block size, then raw size, stored size and payload
// per block. The stored size is taken from the payload, the raw size from the caller. One block of
// 4 bytes makes 12 + 16 + 4 = 32 bytes.
Bytes raw_stream(char key, uint64_t blockSize, const std::vector<std::pair<uint64_t, Bytes>> &blocks)
{
    Bytes s = {'p', 'b', 'z', static_cast<uint8_t>(key)};
    Bytes bs = be64(blockSize);
    s.insert(s.end(), bs.begin(), bs.end());
    for (const auto &[raw, payload] : blocks) {
        Bytes r = be64(raw), st = be64(payload.size());
        s.insert(s.end(), r.begin(), r.end());
        s.insert(s.end(), st.begin(), st.end());
        s.insert(s.end(), payload.begin(), payload.end());
    }
    return s;
}

// Decodes pbz streams held in a DAT blob while the archive is read: first intact streams of three
// codecs, then streams that each break one rule of the format.
TEST(ArchiveRead, InlinePbzBlobs)
{
    const Bytes data = pbzt::corpus(8000, 5);
    for (int codec : {PBZ_CODEC_LZFSE, PBZ_CODEC_LZ4, PBZ_CODEC_LZMA}) {
        SCOPED_TRACE(PCompressGetEncoderKey(codec));
        std::vector<std::pair<uint64_t, Bytes>> blocks;
        // 8000 bytes make seven full blocks of 1024 and a last one of 832, so a short final block
        // is covered as well.
        for (size_t i = 0; i < data.size(); i += 1024) {
            const size_t n = std::min<size_t>(1024, data.size() - i);
            // The buffer is four times the block size, which leaves room for output longer than
            // its input. The failure value must be ruled out before k is used as a length.
            Bytes out(4096);
            uint32_t k = PCompressGetEncoderFilter(codec)(out.data(), static_cast<uint32_t>(out.size()),
                                                          data.data() + i, static_cast<uint32_t>(n));
            ASSERT_NE(k, kPbzFailed);
            out.resize(k);
            if (k >= n)  // what the encoder does: an incompressible block is stored
                out.assign(data.begin() + static_cast<long>(i), data.begin() + static_cast<long>(i + n));
            blocks.push_back({n, out});
        }
        // The stream's fourth byte is the codec's decoder key; the encoder key above serves only
        // as the trace label.
        Bytes a = inline_entry(raw_stream(PCompressGetDecoderKey(codec), 1024, blocks), data.size());
        // The last argument names the blobs to decode inline. Without it the reader treats DAT as
        // plain stored bytes.
        arct::Recording r = arct::read_archive(a, 1, 0, {"DAT"});
        ASSERT_EQ(r.rc, 0) << r.log;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_TRUE(r.entries[0].dat == data);
        EXPECT_STREQ(r.entries[1].h.path, "after");
        // Read as stored bytes, the same archive is garbage after the entry.
        EXPECT_EQ(arct::read_archive(a).rc, -1);
    }

    const Bytes four = {1, 2, 3, 4};
    struct Case {
        const char *name;
        Bytes stream;
        uint64_t declared;
        const char *message;
    };
    // The zlib payload is really encoded, so the rejection comes from the codec's key and not from
    // damaged data.
    Bytes zlibBlock(64);
    zlibBlock.resize(PCompressZLIB5Encode(zlibBlock.data(), 64, four.data(), 4));
    // Sizes are 64 bits wide in the stream, so two cases use values that look valid in their low
    // 32 bits: 2^32 + 16 would become 16, and 2^32 + 4 would become 4, the stored size. The
    // non-pbz case has a good block size, so only its magic is wrong. In the lzfse case raw 8 and
    // stored 4 both fit the block size of 16, so the error can come only from decoding.
    const std::vector<Case> cases = {
        {"zlib is not decoded inline", raw_stream('z', 64, {{4, zlibBlock}}), 4, "decoder not supported"},
        {"block size 0", raw_stream('-', 0, {}), 4, "invalid ParallelCompression header"},
        {"block size 2^32 + 16 (16 once cut)", raw_stream('-', (1ull << 32) + 16, {}), 4,
         "invalid ParallelCompression header"},
        {"raw size above the block size", raw_stream('e', 16, {{17, four}}), 17, "invalid block header in blob"},
        {"stored size above the block size", raw_stream('-', 2, {{4, four}}), 4, "invalid block header in blob"},
        {"raw size cut to 32 bits would pass", raw_stream('-', 16, {{(1ull << 32) + 4, four}}), 4,
         "invalid block header in blob"},
        {"stored 0 with raw above 0", raw_stream('e', 16, {{4, {}}}), 4, "invalid block header in blob"},
        {"decoded past the blob", raw_stream('-', 16, {{4, four}}), 3, "decoded size larger than remaining blob size"},
        {"not a pbz stream", Bytes{'x', 'y', 'z', '-', 0, 0, 0, 0, 0, 0, 0, 16}, 4, "invalid ParallelCompression header"},
        {"lzfse block that is not lzfse", raw_stream('e', 16, {{8, four}}), 8, "decoded size doesn't match block size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        arct::Recording r = arct::read_archive(inline_entry(c.stream, c.declared), 1, 0, {"DAT"});
        EXPECT_EQ(r.rc, -1);
        EXPECT_NE(r.log.find(c.message), std::string::npos) << r.log;
        // The entry's header is valid, so it is begun before the blob is found to be bad, and the
        // end callback must then never come.
        ASSERT_GE(r.entries.size(), 1u);
        EXPECT_FALSE(r.entries[0].ended);
    }
}

// Reads only the leading metadata entry, with buffers that are deliberately too small: one field
// slot for two fields and 5 blob bytes for 7.
TEST(ArchiveRead, Metadata)
{
    Bytes a = arct::mkarchive(R"({"format": "vuk", "entries": [{"fields": [["TYP", "1", 77], ["YAF", "A", 3],
        ["YUU", "A", 4]], "blobs": ["616263", "01020304"]}, {"fields": [["TYP", "1", 68]]}]})");
    // The second pass gives the same archive gzipped, so the metadata call has to get through an
    // outer compression too.
    for (bool gz : {false, true}) {
        Bytes in = a;
        if (gz) {
            std::string dir = pbzt::temp_dir();
            pbzt::write_file(dir + "/a", a);
            // gzip replaces the file by one with the suffix .gz, which is the name read back next.
            pbzt::sh("gzip " + quote(dir + "/a"));
            in = pbzt::read_file(dir + "/a.gz");
            pbzt::sh("rm -rf " + quote(dir));
        }
        pbzt::Source src;
        src.data = in.data();
        src.size = in.size();
        VukHeader h;
        VukHeaderField f[1];
        uint8_t blob[5] = {};
        ParallelArchiveReadMetadataParams p{};
        p.readProc = pbzt::Source::read;
        p.readState = &src;
        p.header = &h;
        p.fields = f;
        p.fieldCapacity = 1;
        p.blobData = blob;
        p.blobCapacity = sizeof blob;
        ASSERT_EQ(ParallelArchiveReadMetadata(&p), 0);
        EXPECT_EQ(h.type, static_cast<uint32_t>(VUK_TYPE_METADATA));
        // The counts report what the entry holds, not what fitted, so a caller can tell that its
        // buffers were too small. TYP is not among the two fields; it is returned in the header.
        EXPECT_EQ(p.fieldCount, 2u);
        EXPECT_EQ(p.blobSize, 7u);
        EXPECT_STREQ(f[0].key, "YAF");
        // The blobs lie one after the other: all 3 bytes of YAF, then the first 2 of YUU's 4.
        EXPECT_EQ(memcmp(blob, "abc\x01\x02", 5), 0);
    }
}

} // namespace
