// Resumable raw-deflate decoder shared by the buffer and stream entries.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemt_codec {

// Table sizes: an 11-bit (literal/length) or 8-bit (distance) first level
// with second-level tables for longer codes.
constexpr unsigned kLitBits = 11;
constexpr unsigned kDistBits = 8;
constexpr size_t kLitTableSize = 2048 + 288 * 16;
constexpr size_t kDistTableSize = 256 + 32 * 128;

enum InflateState : uint32_t {
    ZS_BLOCK_HEADER = 0,
    ZS_STORED_HEADER = 1,
    ZS_STORED_COPY = 2,
    ZS_DYNAMIC_TABLES = 3,
    ZS_TABLES_READY = 4,
    ZS_DATA = 5,
    ZS_MATCH_COPY = 10,
    ZS_DONE = 11,
    ZS_ERROR = 12,
};

enum InflateResult { INFLATE_DONE, INFLATE_NEEDS_INPUT, INFLATE_OUTPUT_FULL, INFLATE_ERROR };

struct Inflater {
    // Input: bytes from in to in_end; bit_buf holds bit_count unread bits
    // taken from before in.
    const uint8_t *in;
    const uint8_t *in_end;
    uint64_t bit_buf;
    uint32_t bit_count;
    // Output: matches may reach back to out_begin.
    uint8_t *out_begin;
    uint8_t *out;
    uint8_t *out_end;

    uint32_t state;
    uint32_t final_block;
    uint32_t stored_left;
    uint32_t match_len;   // rest of an interrupted match
    uint32_t match_dist;
    uint32_t btype3_reported;
    uint32_t careful_only; // never take the fast loop

    uint32_t lit[kLitTableSize];
    uint32_t dist[kDistTableSize];
};

// Sets the scalars; the tables are built when a block needs them.
void zlibDecodeStateInit(Inflater &z);
// Decodes as far as the input and output allow. Running out of input gives
// INFLATE_NEEDS_INPUT with nothing half consumed; for a whole buffer that
// means truncated data. The fast loop runs wherever the margins allow.
InflateResult zlibDecodeBuffer(Inflater &z);
// The same with every symbol decoded by the careful loop.
InflateResult zlibDecodeBufferSafe(Inflater &z);

} // namespace zemt_codec
