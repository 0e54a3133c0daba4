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

// Copies a match of len bytes from off back (off >= 1); overlapping
// copies repeat the pattern. Writes up to 15 bytes past d + len, so the
// caller keeps that much room.
inline void copy_match_wide(uint8_t *d, size_t off, size_t len)
{
    const uint8_t *m = d - off;
    // Most matches are short: the first 16 bytes go without a loop.
    if (off >= 16) {
        store_u64(d, load_u64(m));
        store_u64(d + 8, load_u64(m + 8));
        for (size_t i = 16; i < len; i += 16) {
            store_u64(d + i, load_u64(m + i));
            store_u64(d + i + 8, load_u64(m + i + 8));
        }
    } else if (off >= 8) {
        store_u64(d, load_u64(m));
        store_u64(d + 8, load_u64(m + 8));
        for (size_t i = 16; i < len; i += 8)
            store_u64(d + i, load_u64(m + i));
    } else if (off == 1) {
        uint64_t v = 0x0101010101010101ull * *m;
        for (size_t i = 0; i < len; i += 8)
            store_u64(d + i, v);
    } else {
        // Lay down one period of at least 8 bytes, then copy words from
        // that far back: a multiple of off keeps the pattern.
        size_t step = off * ((8 + off - 1) / off);
        size_t first = step < len ? step : len;
        size_t i = 0;
        for (; i < first; i++)
            d[i] = m[i];
        for (; i < len; i += 8)
            store_u64(d + i, load_u64(d + i - step));
    }
}

} // namespace zemt_codec

// Memory for the buffer calls' null-scratch path. Kept alone in one source
// file so that a test can link its own pair; the caller wipes the block
// before releasing it.
extern "C" void *compression_scratch_acquire(size_t size);
extern "C" void compression_scratch_release(void *block, size_t size);
