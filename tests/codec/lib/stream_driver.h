// Drives a compression stream over an input in pieces, as a caller would.
#pragma once

#include "compression/compression.h"
#include "tests/codec/lib/corpus.h"

#include <cstdint>
#include <random>

namespace codec_test {

struct StreamRun {
    int status = 0;      // last process result: 1 end, -1 error, 0 gave up
    Bytes out;
    size_t calls = 0;
};

// Piece sizes: fixed > 0 gives that size for input and output pieces;
// 0 draws random sizes from rng (1 to max_piece).
struct Pieces {
    size_t in_piece = 0;
    size_t out_piece = 0;
    size_t max_piece = 70000;
};

// Runs init, process until 1 or -1 (or max_calls), destroy. The finalize
// flag is passed once all input has been handed over.
StreamRun run_stream(int32_t operation, int32_t algorithm, const Bytes &input, Pieces pieces,
                     std::mt19937_64 &rng, size_t max_calls = SIZE_MAX);

// Buffer helpers: output capacity `cap` (the result is resized to what the
// call returned).
Bytes encode_buffer(int32_t algorithm, const Bytes &in, size_t cap);
Bytes decode_buffer(int32_t algorithm, const Bytes &in, size_t cap);

} // namespace codec_test
