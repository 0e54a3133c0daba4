// Pieces shared by the back ends of the codec library.
#pragma once

#include "compression/compression.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Per distance d below 16: for d below 8, the mask keeping d bytes, the
// factor that repeats them across a word and 8 mod d (where the second word
// of a 16-byte pattern starts in the period); for every d, 16 - 16 mod d
// (how far one 16-byte pattern store may advance without breaking the
// period).
struct ShortDistanceTable {
    uint64_t mask[8];
    uint64_t repeat[8];
    uint8_t phase[8];
    uint8_t step[16];
    constexpr ShortDistanceTable() : mask(), repeat(), phase(), step()
    {
        for (int d = 1; d < 8; d++) {
            mask[d] = (uint64_t{1} << (8 * d)) - 1;
            for (int i = 0; i < 64; i += 8 * d)
                repeat[d] |= uint64_t{1} << i;
            phase[d] = static_cast<uint8_t>(8 % d);
        }
        for (int d = 1; d < 16; d++)
            step[d] = static_cast<uint8_t>(16 - 16 % d);
    }
};
inline constexpr ShortDistanceTable kShortDistance;

// Sixteen bytes held in registers, stored as many times as a pattern needs.
#if defined(__SSE2__)
struct Vec16 {
    __m128i v;
};
inline Vec16 vec16(uint64_t lo, uint64_t hi)
{
    return {_mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo))};
}
inline Vec16 load_vec16(const uint8_t *p) { return {_mm_loadu_si128(reinterpret_cast<const __m128i *>(p))}; }
inline void store_vec16(uint8_t *p, Vec16 x) { _mm_storeu_si128(reinterpret_cast<__m128i *>(p), x.v); }
#else
struct Vec16 {
    uint64_t lo, hi;
};
inline Vec16 vec16(uint64_t lo, uint64_t hi) { return {lo, hi}; }
inline Vec16 load_vec16(const uint8_t *p) { return {load_u64(p), load_u64(p + 8)}; }
inline void store_vec16(uint8_t *p, Vec16 x)
{
    store_u64(p, x.lo);
    store_u64(p + 8, x.hi);
}
#endif

// Long matches at distances of 16 or more that overlap themselves. Only
// the off bytes before d are read, never what this copy has just stored:
// a load spanning recent stores it does not match exactly waits for them to
// reach the cache (a failed store-to-load forward), and at short distances
// that wait, once per 16 bytes, cost more than the copy itself. m is a copy
// of the period in phase with d: d - off, or any earlier one whose next
// off + 15 bytes repeat it too (the middle of an earlier match at the same
// distance, written long enough ago). Writes up to 15 bytes past d + len.
inline void copy_match_periods(uint8_t *d, const uint8_t *m, size_t off, size_t len)
{
    uint8_t *p = d;
    uint8_t *const end = d + len;
    if (off < 32) {
        // The whole period in two vectors (the second may overlap the first).
        const Vec16 a = load_vec16(m), b = load_vec16(m + off - 16);
        for (; static_cast<size_t>(end - p) >= off; p += off) {
            store_vec16(p, a);
            store_vec16(p + off - 16, b);
        }
    } else {
        for (; static_cast<size_t>(end - p) >= off; p += off) {
            for (size_t j = 0; j + 16 < off; j += 16)
                store_vec16(p + j, load_vec16(m + j));
            store_vec16(p + off - 16, load_vec16(m + off - 16));
        }
    }
    // Less than one period left: its bytes from the period's start on. The
    // last load ends below m + off + 15: for m = d - off, inside the first
    // period, already written.
    for (size_t j = 0; p + j < end; j += 16)
        store_vec16(p + j, load_vec16(m + j));
}

// Copies a match of len bytes (len >= 1) from off back (off >= 1);
// overlapping copies repeat the pattern. Writes up to 15 bytes past
// d + len, so the caller keeps that much room.
inline void copy_match_wide(uint8_t *d, size_t off, size_t len)
{
    const uint8_t *m = d - off;
    if (off >= 16) {
        // Each 16-byte source step lies wholly before its destination.
        std::memcpy(d, m, 16);
        if (len <= 16)
            return;
        if (len > off) {
            copy_match_periods(d, m, off, len);
            return;
        }
        for (size_t i = 16; i < len; i += 16)
            std::memcpy(d + i, m + i, 16);
        return;
    }
    // The period from its start (lo) and from byte 8 on (hi), each a word,
    // built in registers so that the stores below never wait on each other.
    const ShortDistanceTable &t = kShortDistance;
    uint64_t lo, hi;
    if (off >= 8) {
        // Both loads end at or before d. tail = the period's last 8 bytes,
        // of which its bytes 8 to off - 1 are the top off - 8.
        lo = load_u64(m);
        uint64_t tail = load_u64(d - 8);
        hi = ((tail >> (8 * (15 - off))) >> 8) | (lo << (8 * (off - 8)));
    } else {
        // The load reaches up to 7 bytes into the match's own (not yet
        // written) room; the mask drops them.
        uint64_t w = load_u64(m) & t.mask[off];
        unsigned r = 8 * t.phase[off];
        uint64_t rot = ((w >> r) | (w << (8 * off - r))) & t.mask[off];
        lo = w * t.repeat[off];
        hi = rot * t.repeat[off];
    }
    const Vec16 v = vec16(lo, hi);
    store_vec16(d, v);
    if (len <= 16)
        return;
    const size_t step = t.step[off];
    size_t i = step;
    for (; i + 3 * step < len; i += 4 * step) {
        store_vec16(d + i, v);
        store_vec16(d + i + step, v);
        store_vec16(d + i + 2 * step, v);
        store_vec16(d + i + 3 * step, v);
    }
    for (; i < len; i += step)
        store_vec16(d + i, v);
}

// The same copy for the careful decoders, which have no room to spare: it
// writes d to d + len and nothing else. Wide steps as far as their overrun
// stays inside the match, the last bytes one at a time.
inline void copy_match_exact(uint8_t *d, size_t off, size_t len)
{
    if (len == 0)
        return; // off need not be valid then
    size_t wide = len > 15 ? len - 15 : 0;
    if (wide)
        copy_match_wide(d, off, wide);
    const uint8_t *m = d - off;
    for (size_t i = wide; i < len; i++)
        d[i] = m[i];
}

} // namespace zemt_codec

// Memory for the buffer calls' null-scratch path. Kept alone in one source
// file so that a test can link its own pair; the caller wipes the block
// before releasing it.
extern "C" void *compression_scratch_acquire(size_t size);
extern "C" void compression_scratch_release(void *block, size_t size);
