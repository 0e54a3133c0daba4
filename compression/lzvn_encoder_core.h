// LZVN encoder core shared by the buffer encoder and the stream encoder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zemt_codec {

// History table: 16384 buckets of four positions and the four bytes found
// there, newest first.
struct LzvnBucket {
    int32_t pos[4];
    uint32_t val[4];
};
constexpr size_t kLzvnBuckets = 16384;
static_assert(sizeof(LzvnBucket) == 32);
static_assert(sizeof(LzvnBucket) * kLzvnBuckets == 524288);

struct LzvnEncoder {
    // Source window: positions are offsets from src.
    const uint8_t *src;
    int64_t src_end;       // first position not searched (encode end)
    int64_t src_current;   // next position to look at
    int64_t src_literal;   // first literal not yet emitted
    // Output: the encoder writes below dst_end - 1 only.
    uint8_t *dst;
    uint8_t *dst_end;
    // Pending match.
    bool has_pending;
    int64_t m_begin, m_end;
    int64_t m_dist;
    int64_t d_prev;
    LzvnBucket *table;
};

// Fills every bucket with position 0 and the first four source bytes.
void lzvn_init_table(LzvnBucket *table, const uint8_t *first4);
// Searches and emits from src_current up to src_end. Returns false when the
// output had no room for something (the positions show how far it got).
bool lzvn_encode_run(LzvnEncoder &e);
// Emits the pending match and the literals up to src_total, then the end
// opcode. Returns false (resumable) when something did not fit.
bool lzvn_encode_tail(LzvnEncoder &e, int64_t src_total);

} // namespace zemt_codec
