// Helpers of the patch tests: hand-built version-4 patches, pairs of
// related files, the bsdiff tools and a capture of the library's log.
#pragma once

#include "tests/parallel/lib/pbz_test_util.h"

#include <cstdint>
#include <string>
#include <vector>

namespace patcht {

using pbzt::Bytes;

struct Triple {
    int64_t add;
    int64_t extra;
    int64_t seek;
};

// An 8-byte sign-magnitude value; the raw form writes any 64 bits.
void put_offset(uint8_t *p, int64_t v);
void put_offset_raw(uint8_t *p, uint64_t raw);

Bytes bzip2(const Bytes &raw);
Bytes xz(const Bytes &raw);
Bytes lzma_alone(const Bytes &raw);

enum class Form { Bsdiff40, Bxdiff40Xz, Bxdiff40Alone, Bxdiff41 };

// A version-4 patch from its three raw blocks. The digest of `input` goes
// into a BXDIFF41 header.
Bytes make_patch(Form form, const Bytes &control, const Bytes &diff, const Bytes &extra, int64_t outputSize,
                 const Bytes &input = {});
Bytes control_block(const std::vector<Triple> &triples);

// Pairs of related files: edits, inserted and deleted runs, moved blocks.
Bytes related(const Bytes &old, uint64_t seed);

// bsdiff, bspatch and v4patch.py through the shell; 0 on success.
int bsdiff(const std::string &old, const std::string &neu, const std::string &patch);
int bspatch(const std::string &old, const std::string &out, const std::string &patch);
int v4patch(const std::string &in, const std::string &out, const std::string &form, const std::string &input = "");

// Collects the lines the library mirrors to the platform log while alive.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    bool has(const std::string &line) const;
    std::string all() const;
    std::vector<std::string> lines;
};

// Write procedure collecting into a vector.
int64_t collect(void *arg, const void *bytes, uint64_t n);

} // namespace patcht
