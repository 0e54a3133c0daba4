// Shared by the archive tests: a recording callback set over the archive
// reader, captured failure lines, the fixture script and small shell helpers.
#pragma once

#include "parallel/archive_read.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <map>
#include <string>
#include <vector>

namespace arct {

using pbzt::Bytes;

// Failure lines mirrored to the platform log while it lives.
struct LogCapture {
    LogCapture();
    ~LogCapture();
    bool has(const std::string &text) const;
    std::string all() const;
};

struct Entry {
    VukHeader h;
    std::vector<VukHeaderField> fields;
    Bytes raw;
    std::vector<std::string> blobs;  // key and size, "DAT 5"
    Bytes dat;                       // payload of the DAT blob
    bool ended = false;
};

// Everything the reader reported, with the callbacks as one event list
// ("begin", "blob DAT 5", "payload 5", "padding 3", "end", "trailer 124").
struct Recording {
    int rc = 0;
    std::vector<Entry> entries;
    std::vector<std::string> events;
    Bytes trailer;
    std::vector<std::string> decodeKeys;  // blobs the reader is asked to decode
    std::string log;
};

Recording read_archive(const Bytes &archive, int threads = 2, size_t chunk = 0,
                       const std::vector<std::string> &decodeKeys = {});

// The fixture script over a JSON description.
Bytes mkarchive_with(const std::string &script, const std::string &json);
#ifdef MKARCHIVE_PATH
inline Bytes mkarchive(const std::string &json) { return mkarchive_with(MKARCHIVE_PATH, json); }
#endif
#ifdef VUKTOOL_PATH
inline std::string vuktool() { return VUKTOOL_PATH; }
#endif

// Runs a shell command; its standard output, and its exit status in *status.
std::string run(const std::string &command, int *status = nullptr);
std::string hex(const Bytes &b);

// vuktool list output: one map of key to value per entry.
std::vector<std::map<std::string, std::string>> parse_listing(const std::string &text);

// A tree of files (0, 1, 5, 4097 bytes, 1 MiB), directories, symbolic
// links, a FIFO, a link pair, names of 100 and 200 bytes, and (as root) a
// character device.
void make_tree(const std::string &dir);
std::string sha256_of(const std::string &path);

// Empty when every listed entry agrees with the lstat facts (and SHA-256)
// of its path below dir, else the first disagreement. Paths may carry a
// leading "./"; "." is dir itself. A regular file with several links may be
// listed with no data (a link group's other names).
std::string compare_with_tree(const std::vector<std::map<std::string, std::string>> &listing,
                              const std::string &dir);
std::string normalized(const std::string &path);

} // namespace arct
