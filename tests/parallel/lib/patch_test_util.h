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

// A BXDIFF50 delta patch from raw streams: one diff stream and digest per
// input variant, control records of (n_diff, n_archive, one delta per
// variant), xz streams; the sizes in the header are the streams' own.
struct Bx50Record {
    int64_t nDiff;
    int64_t nArchive;
    std::vector<int64_t> deltas;
};
Bytes bx50_control(const std::vector<Bx50Record> &records);
Bytes bx50_delta(const std::vector<Bytes> &inputs, const std::vector<Bytes> &diffs, const Bytes &control,
                 const Bytes &archive, const Bytes &output, uint32_t flags);
// The same with the output's digest given rather than computed.
Bytes bx50_delta_digest(const std::vector<Bytes> &inputs, const std::vector<Bytes> &diffs, const Bytes &control,
                        const Bytes &archive, uint64_t outputSize, const uint8_t outputDigest[20], uint32_t flags);
// A full-replacement BXDIFF50 patch carrying `output` as one xz stream.
Bytes bx50_full(const Bytes &output, uint32_t flags);
void put_le32(uint8_t *p, uint32_t v);
void put_le64(uint8_t *p, uint64_t v);

// Pairs of related files: edits, inserted and deleted runs, moved blocks.
Bytes related(const Bytes &old, uint64_t seed);
// A binary-like file: code-ish repeats with a sprinkle of random bytes.
Bytes binary_like(size_t size, uint64_t seed);

// bsdiff, bspatch and v4patch.py through the shell; 0 on success.
int bsdiff(const std::string &old, const std::string &neu, const std::string &patch);
int bspatch(const std::string &old, const std::string &out, const std::string &patch);
int v4patch(const std::string &in, const std::string &out, const std::string &form, const std::string &input = "");
// bx50.py with its arguments (already quoted where needed).
int bx50(const std::string &args);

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
