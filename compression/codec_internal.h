// Pieces shared by the back ends of the codec library.
#pragma once

#include "compression/compression.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zemt_codec {

// Stream records carry size_t counts; back ends work in u32 and take a
// larger count as UINT32_MAX so that nothing wraps.
inline uint32_t clamp_u32(size_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// Moves up to room bytes of the caller's input into to, advancing the
// stream record; returns the count moved.
inline size_t stream_take(compression_stream *s, uint8_t *to, size_t room)
{
    size_t n = clamp_u32(s->src_size);
    if (n > room)
        n = room;
    if (n) {
        std::memcpy(to, s->src_ptr, n);
        s->src_ptr += n;
        s->src_size -= n;
    }
    return n;
}

// Moves up to avail bytes from from into the caller's output, advancing
// the stream record; returns the count moved.
inline size_t stream_give(compression_stream *s, const uint8_t *from, size_t avail)
{
    size_t n = clamp_u32(s->dst_size);
    if (n > avail)
        n = avail;
    if (n) {
        std::memcpy(s->dst_ptr, from, n);
        s->dst_ptr += n;
        s->dst_size -= n;
    }
    return n;
}

inline void fill_header(compression_state_header *h, uint32_t operation, uint32_t algorithm)
{
    h->operation = operation;
    h->algorithm = algorithm;
    h->tag = COMPRESSION_STATE_TAG;
}

inline uint32_t load_u32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t load_u16(const uint8_t *p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline uint64_t load_u64(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store_u32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store_u16(uint8_t *p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void store_u64(uint8_t *p, uint64_t v) { std::memcpy(p, &v, 8); }

// Per distance d below 8: the mask keeping d bytes, the factor that repeats
// them across a word, 8 mod d (where the second word of a 16-byte pattern
// starts in the period) and 16 - 16 mod d (how far one 16-byte pattern
// store may advance without breaking the period).
struct ShortDistanceTable {
    uint64_t mask[8];
    uint64_t repeat[8];
    uint8_t phase[8];
    uint8_t step[8];
    constexpr ShortDistanceTable() : mask(), repeat(), phase(), step()
    {
        for (int d = 1; d < 8; d++) {
            mask[d] = (uint64_t{1} << (8 * d)) - 1;
            for (int i = 0; i < 64; i += 8 * d)
                repeat[d] |= uint64_t{1} << i;
            phase[d] = static_cast<uint8_t>(8 % d);
            step[d] = static_cast<uint8_t>(16 - 16 % d);
        }
    }
};
inline constexpr ShortDistanceTable kShortDistance;

// Copies a match of len bytes (len >= 1) from off back (off >= 1);
// overlapping copies repeat the pattern. Writes up to 15 bytes past
// d + len, so the caller keeps that much room.
inline void copy_match_wide(uint8_t *d, size_t off, size_t len)
{
    const uint8_t *m = d - off;
    if (off >= 16) {
        // Each 16-byte source step lies wholly before its destination.
        std::memcpy(d, m, 16);
        for (size_t i = 16; i < len; i += 16)
            std::memcpy(d + i, m + i, 16);
        return;
    }
    if (off >= 8) {
        std::memcpy(d, m, 8);
        std::memcpy(d + 8, m + 8, 8);
        for (size_t i = 16; i < len; i += 8)
            std::memcpy(d + i, m + i, 8);
        return;
    }
    // The off bytes of the period, and the same period from byte 8 % off
    // on, each repeated across a word. The load reaches up to 7 bytes into
    // the match's own (not yet written) room; the mask drops them.
    const ShortDistanceTable &t = kShortDistance;
    uint64_t w = load_u64(m) & t.mask[off];
    unsigned r = 8 * t.phase[off];
    uint64_t rot = ((w >> r) | (w << (8 * off - r))) & t.mask[off];
    uint64_t lo = w * t.repeat[off], hi = rot * t.repeat[off];
    const size_t step = t.step[off];
    for (size_t i = 0; i < len; i += step) {
        std::memcpy(d + i, &lo, 8);
        std::memcpy(d + i + 8, &hi, 8);
    }
}

} // namespace zemt_codec

// Memory for the buffer calls' null-scratch path. Kept alone in one source
// file so that a test can link its own pair; the caller wipes the block
// before releasing it.
extern "C" void *compression_scratch_acquire(size_t size);
extern "C" void compression_scratch_release(void *block, size_t size);
