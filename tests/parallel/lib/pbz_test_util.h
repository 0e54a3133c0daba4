// Shared helpers of the parallel library tests: corpora, memory streams
// with fault injection, a pbz framing walker and small process helpers.
#pragma once

#include "parallel/pbz_filter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pbzt {

using Bytes = std::vector<uint8_t>;

// Text, random bytes and zero runs mixed, deterministic for a seed.
Bytes corpus(size_t size, uint64_t seed = 1);
Bytes random_bytes(size_t size, uint64_t seed = 2);

// Sequential source over memory; each read hands out at most `chunk`
// bytes (0: all asked), fails with -1 from byte `failAt` on.
struct Source {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t pos = 0;
    size_t chunk = 0;
    size_t failAt = SIZE_MAX;
    int readsAfterEnd = 0;
    static int64_t read(void *self, void *buf, uint64_t n);
};

// Sink collecting the bytes; counts end signals and writes after them;
// fails from byte `failAt` on.
struct Sink {
    Bytes out;
    int ends = 0;
    int writesAfterEnd = 0;
    size_t failAt = SIZE_MAX;
    static int64_t write(void *self, const void *buf, uint64_t n);
    static int64_t pwrite(void *self, const void *buf, uint64_t n, uint64_t offset);
};

struct FilterResult {
    int rc = 0;
    Bytes out;
    int ends = 0;
    std::string err;  // standard error while filtering
};

FilterResult encode(const Bytes &in, int codec, uint64_t blockSize, int workers, int verbosity = 0);
FilterResult decode(const Bytes &in, int workers, int verbosity = 0);

struct Block {
    uint64_t raw;
    uint64_t stored;
    size_t payload;  // offset of the payload in the stream
};

// Walks the framing of a pbz stream; false when it is malformed.
bool walk(const Bytes &stream, int *codec, uint64_t *blockSize, std::vector<Block> *blocks);

// Builds a pbz stream from explicit blocks (raw size, payload).
Bytes make_stream(char key, uint64_t blockSize, const std::vector<std::pair<uint64_t, Bytes>> &blocks);

// Files and processes.
std::string temp_dir();
void write_file(const std::string &path, const Bytes &data);
Bytes read_file(const std::string &path);
int sh(const std::string &command);
std::string quote(const std::string &s);

} // namespace pbzt
