// Shared by the mount-map and archive-view tests: VUK entries for the
// fixture script, payload files, the builder run in memory and mapread.py's
// dump of a map.
#pragma once

#include "parallel/archive_mount_map.h"
#include "tests/parallel/lib/archive_test_util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <openssl/evp.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace mapt {

using arct::Bytes;

inline Bytes to_bytes(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

// File contents go into the JSON as hex, so any byte can be used.
inline std::string hex_of(const std::string &s)
{
    return arct::hex(to_bytes(s));
}

inline std::string sha256_hex(const std::string &s)
{
    uint8_t d[32];
    unsigned n = 0;
    // SHA-256 always yields 32 bytes, so the length in n isn't needed.
    EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
    return arct::hex(Bytes(d, d + 32));
}

// VUK entries in the fixture script's JSON, with MOD and MTM.
inline std::string vuk_entry(char type, const std::string &path, unsigned mode, const std::string &extra = "",
                             const std::string &blob = "")
{
    // Type and mode go in as decimal numbers: 'F' is 70 and 0644 is 420. The path is pasted in
    // unescaped, so it must hold no quote or backslash, and extra must begin with its own comma.
    std::string j = "{\"fields\": [[\"TYP\",\"1\"," + std::to_string(static_cast<int>(type)) + "],[\"PAT\",\"P\",\"" +
                    path + "\"],[\"MOD\",\"2\"," + std::to_string(mode) + "],[\"MTM\",\"T\",[1234567890,0]]" + extra +
                    "]";
    // Empty data adds no blobs list, so an empty file has a DAT size of 0 and nothing else.
    if (!blob.empty())
        j += ", \"blobs\": [\"" + blob + "\"]";
    return j + "}";
}

// siz >= 0 adds a SIZ field of that value.
inline std::string file_entry(const std::string &path, const std::string &data, long long siz = -1)
{
    // DAT always states the real length, so a test can pass a different siz to make the two
    // disagree.
    std::string extra = ",[\"DAT\",\"C\"," + std::to_string(data.size()) + "]";
    if (siz >= 0)
        extra += ",[\"SIZ\",\"8\"," + std::to_string(siz) + "]";
    return vuk_entry('F', path, 0644, extra, hex_of(data));
}

inline std::string dir_entry(const std::string &path)
{
    return vuk_entry('D', path, 0755);
}

inline std::string symlink_entry(const std::string &path, const std::string &target)
{
    return vuk_entry('L', path, 0777, ",[\"LNK\",\"P\",\"" + target + "\"]");
}

// Carries the same LNK field as a symbolic link; the type letter tells them apart.
inline std::string hardlink_entry(const std::string &path, const std::string &target)
{
    return vuk_entry('H', path, 0644, ",[\"LNK\",\"P\",\"" + target + "\"]");
}

// Holds only the common fields, with no LNK, DAT or other type-specific field.
inline std::string typed_entry(char type, const std::string &path)
{
    return vuk_entry(type, path, 0644);
}

inline std::string vuk_json(const std::vector<std::string> &entries, int block = 4096)
{
    std::string j = "{\"format\": \"vuk\", \"pbz\": {\"codec\": \"copy\", \"block\": " + std::to_string(block) +
                    "}, \"entries\": [";
    // The comma goes before each entry but the first, so an empty list still gives valid JSON.
    for (size_t i = 0; i < entries.size(); i++)
        j += (i ? "," : "") + entries[i];
    return j + "]}";
}

// A pbz-wrapped VUK archive of the entries (copy blocks); its path.
inline std::string mkpayload(const std::string &path, const std::vector<std::string> &entries, int block = 4096)
{
    // If the fixture script fails, mkarchive returns no bytes and an empty file is written here.
    pbzt::write_file(path, arct::mkarchive(vuk_json(entries, block)));
    return path;
}

inline std::string pbzfilter()
{
    // The build has to define this macro, even for a test that never calls the function.
    return PBZFILTER_PATH;
}

// Directories, files of several sizes (random bytes, so blocks stay as
// large as they are), symbolic links and names repeated across
// directories; a different tree per seed.
inline void make_map_tree(const std::string &dir, int seed)
{
    const std::string q = pbzt::quote(dir);
    // The seed sets the text of bin/sh, a file size, and a link's name and time. Seed 3 gives 5003
    // bytes in usr/lib/five and a link usr/sh3 dated 1000003. The random contents differ even
    // between runs with the same seed.
    const std::string s = std::to_string(seed);
    pbzt::sh("set -e; mkdir -p " + q + "/bin " + q + "/usr/lib/deep " + q + "/etc; cd " + q +
             "; : > etc/empty; printf 'seed " + s + "' > bin/sh; head -c " + std::to_string(5000 + seed) +
             " /dev/urandom > usr/lib/five; head -c 20000 /dev/urandom > usr/lib/deep/twenty;"
             " printf abc > usr/lib/deep/Info; printf abcd > usr/lib/Info; ln -s ../bin/sh usr/sh" + s +
             "; ln -s /etc/none etc/abs; chmod 0700 usr/lib/deep; chmod 0600 usr/lib/Info;"
             " touch -h -d @100000" + s + " usr/sh" + s + "; touch -d @200000000 usr/lib/five");
}

// The map is filled in whatever rc says, so check rc before reading it.
struct Built {
    int rc = 0;
    Bytes map;
    std::string err;  // standard error of the run, failure lines included
};

// The list is only borrowed for the call. failAt is handed to the sink to make a write fail, and
// its default is too large to be reached.
inline Built build(const std::string &list, int verbosity = 0, const char *cache = nullptr, int threads = 2,
                   size_t failAt = SIZE_MAX)
{
    pbzt::Source src;
    src.data = reinterpret_cast<const uint8_t *>(list.data());
    src.size = list.size();
    pbzt::Sink sink;
    sink.failAt = failAt;
    MountMapParams p{verbosity, threads, pbzt::Source::read, &src, pbzt::Sink::write, &sink, cache};
    Built b;
    // Googletest allows one stderr capture at a time, so the caller must not have one open.
    testing::internal::CaptureStderr();
    b.rc = ParallelArchiveCreateMountMap(&p);
    b.err = testing::internal::GetCapturedStderr();
    b.map = sink.out;
    return b;
}

inline std::string save(const Bytes &map, const std::string &path)
{
    pbzt::write_file(path, map);
    return path;
}

// Columns of one dump line, with the untouched text in line for comparing whole rows.
struct MapRow {
    std::string path, type, link, sha256, line;
    unsigned mode = 0;
    uint64_t size = 0, mtime = 0;
};

// The entry lines of mapread.py's dump, in table order; a failed check
// fails the test.
inline std::vector<MapRow> dump_rows(const std::string &mapPath)
{
    int status = 0;
    // Standard error is folded into the output so that a failing check prints the script's own
    // message.
    const std::string out = arct::run(std::string("/usr/bin/python3 ") + MAPREAD_PATH + " " +
                                      pbzt::quote(mapPath) + " 2>&1", &status);
    // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
    // Parsing goes on after a failure.
    EXPECT_EQ(status, 0) << out;
    std::vector<MapRow> rows;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("payload ", 0) == 0 || line.rfind("block ", 0) == 0)
            continue;
        std::vector<std::string> f;
        std::string cell;
        std::istringstream ls(line);
        while (std::getline(ls, cell, '\t'))
            f.push_back(cell);
        // getline yields no cell after a final tab, so a row with an empty last column comes up
        // short. Padding keeps f[5] and f[6] in range.
        while (f.size() < 7)
            f.emplace_back();
        MapRow r;
        r.path = f[0];
        r.type = f[1];
        // The mode column is octal: "644" becomes 420.
        r.mode = static_cast<unsigned>(strtoul(f[2].c_str(), nullptr, 8));
        r.size = strtoull(f[3].c_str(), nullptr, 10);
        r.mtime = strtoull(f[4].c_str(), nullptr, 10);
        r.link = f[5];
        r.sha256 = f[6];
        r.line = line;
        rows.push_back(r);
    }
    return rows;
}

inline MapRow find_row(const std::vector<MapRow> &rows, const std::string &path)
{
    for (const MapRow &r : rows)
        if (r.path == path)
            return r;
    // A missing path gives a row with an empty path and zero numbers, so check path before
    // trusting the rest.
    return {};
}

inline size_t row_index(const std::vector<MapRow> &rows, const std::string &path)
{
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i].path == path)
            return i;
    // SIZE_MAX means not found; rule it out before comparing positions, as it sorts after every
    // real index.
    return SIZE_MAX;
}

// Byte positions of the tables in a map.
struct Layout {
    MountMapHeader h;
    size_t payloads, blocks, entries, strings;
};

// The tables lie back to back, so each start is the previous start plus its count times its entry
// size. The map must hold at least a whole header.
inline Layout layout_of(const Bytes &map)
{
    Layout l{};
    memcpy(&l.h, map.data(), sizeof l.h);
    l.payloads = sizeof(MountMapHeader);
    l.blocks = l.payloads + sizeof(MountMapPayload) * l.h.payloadCount;
    l.entries = l.blocks + sizeof(MountMapBlock) * l.h.blockCount;
    l.strings = l.entries + sizeof(MountMapEntry) * l.h.entryCount;
    return l;
}

// Returns a copy, so a changed entry has to go back through put_entry. The index must be below
// entryCount.
inline MountMapEntry entry_at(const Bytes &map, size_t i)
{
    MountMapEntry e;
    memcpy(&e, map.data() + layout_of(map).entries + sizeof e * i, sizeof e);
    return e;
}

// Overwrites in place and updates no count. The position comes from the header in the map, so
// editing the counts first moves where this lands.
inline void put_entry(Bytes &map, size_t i, const MountMapEntry &e)
{
    memcpy(map.data() + layout_of(map).entries + sizeof e * i, &e, sizeof e);
}

inline std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    // A directory that can't be opened gives the same empty list as an empty one. Names come in
    // readdir order, which isn't sorted.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

} // namespace mapt
