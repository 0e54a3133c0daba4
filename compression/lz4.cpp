// LZ4 block coder and its raw and framed buffer forms. The encoder and the
// fast decoder keep 128 bytes away from both ends so that their 16-byte
// copies may overrun; the careful decoder finishes exactly.
#include "compression/lz4.h"
#include "compression/codec_internal.h"

#include <cstring>

using namespace zemt_codec;

namespace {

constexpr size_t kMargin = 128;
static_assert(sizeof(lz4_hash_entry) * LZ4_HASH_ENTRIES == 32768, "the table is the encode scratch");

// Keeps the top 12 bits of the 32-bit product, so the index runs from 0 to 4095 and needs no mask.
// The shift and the table size have to change together.
inline uint32_t hash4(uint32_t x) { return (x * 0x9E3779B1u) >> 20; }

inline void copy16(uint8_t *d, const uint8_t *s, size_t n)
{
    // Copies n bytes in 16-byte steps; may write up to 15 bytes past d + n.
    for (size_t i = 0; i < n; i += 16)
        std::memcpy(d + i, s + i, 16);
}

// Counts the bytes put_ext will write. The encoder reserves output by this count, so the two must
// agree: 14 gives 0 bytes, 15 and 269 give 1, and 270 gives 2.
inline size_t ext_bytes(size_t v) { return v >= 15 ? (v - 15) / 255 + 1 : 0; }

// Adds the length bytes at *s (each 255 continues) to *len; false where the
// input ends inside them.
inline bool add_length_bytes(const uint8_t **s, const uint8_t *end, size_t *len)
{
    // Eight 255s at a time first: a run of n incompressible bytes (or a
    // match as long) carries n / 255 of them, and the careful decoder reads
    // them again after the fast one has stopped short of such a sequence.
    const uint8_t *p = *s;
    while (end - p >= 8 && load_u64(p) == ~uint64_t{0}) {
        *len += 8 * 255;
        p += 8;
    }
    unsigned b;
    do {
        // The caller's pointer moves even on failure. The fast decoder therefore passes a copy of
        // its position, while the careful decoder passes its own because it gives up at that
        // point.
        if (p >= end) {
            *s = p;
            return false;
        }
        b = *p++;
        *len += b;
    } while (b == 255);
    *s = p;
    return true;
}

// Writes the part of a length that does not fit the token's 4 bits. For 270 the remainder is 255,
// so it writes 255 and then 0; that closing byte is needed even when zero, since a reader goes on
// after each 255.
inline uint8_t *put_ext(uint8_t *d, size_t v)
{
    if (v < 15)
        return d;
    v -= 15;
    while (v >= 255) {
        *d++ = 255;
        v -= 255;
    }
    *d++ = static_cast<uint8_t>(v);
    return d;
}

} // namespace

// Greedy encoder with one candidate per hash slot. It advances *dst_pos and *src_pos past whole
// sequences only, so a caller learns how much was encoded by comparing *src_pos with the end of
// its input. Table positions are 32-bit offsets from src_base, which must stay the same for as
// long as the table is kept.
extern "C" void lz4_encode_2gb(uint8_t **dst_pos, size_t dst_size, const uint8_t **src_pos,
                               const uint8_t *src_base, size_t src_size, lz4_hash_entry *table,
                               int no_final_literals)
{
    // With 128 bytes of output or fewer nothing is written and neither position moves, even for a
    // tiny input.
    if (dst_size <= kMargin)
        return;
    uint8_t *d = *dst_pos;
    uint8_t *const d_end = d + dst_size;
    uint8_t *const d_limit = d_end - kMargin;
    const uint8_t *p = *src_pos;
    const uint8_t *const s_end = p + src_size;
    const uint8_t *lit = p;

    if (src_size > kMargin) {
        // Matches are neither searched for nor extended beyond this point, so the last 128 bytes
        // always end up as literals and the 4-byte loads and 16-byte copies stay inside the input.
        const uint8_t *const s_limit = s_end - kMargin;
        while (p < s_limit) {
            uint32_t x = load_u32(p);
            lz4_hash_entry &e = table[hash4(x)];
            uint32_t here = static_cast<uint32_t>(p - src_base);
            uint32_t cand = e.pos;
            uint32_t cval = e.value;
            e.pos = here;
            e.value = x;
            // The offset has to fit 16 bits and must not be 0, which the decoders reject. The
            // subtraction is unsigned, so a stored position ahead of here wraps to a large
            // distance and is normally refused by the same test.
            if (cval != x || here - cand >= 65536u || here == cand) {
                p++;
                continue;
            }
            const uint8_t *m = src_base + cand;
            if (load_u32(m) != x) {
                p++;
                continue;
            }
            // Extend backwards, then forwards.
            while (p > lit && m > src_base && p[-1] == m[-1]) {
                p--;
                m--;
            }
            size_t len = 4;
            while (p + len + 4 <= s_limit) {
                // The lowest set bit of the difference lies in the first unequal byte: if bytes 0
                // and 1 agree and byte 2 differs, ctz is 16 to 23 and the shift gives 2 more
                // matching bytes. This relies on little-endian loads.
                uint32_t diff = load_u32(p + len) ^ load_u32(m + len);
                if (diff) {
                    len += static_cast<size_t>(__builtin_ctz(diff) >> 3);
                    break;
                }
                len += 4;
            }
            if (p + len > s_limit)
                len = static_cast<size_t>(s_limit - p);
            size_t L = static_cast<size_t>(p - lit);
            // A match found within 3 bytes of s_limit can be cut below 4 bytes. Then len - 4
            // wraps, and with a 64-bit size_t need becomes far larger than any room, so the loop
            // stops and those bytes stay literals.
            size_t need = 1 + ext_bytes(L) + L + 2 + ext_bytes(len - 4);
            if (need > static_cast<size_t>(d_limit - d)) {
                // Nothing of this sequence has been written yet, so stopping here leaves d and lit
                // at the end of the last whole sequence.
                p = lit;
                break;
            }
            size_t ml = len - 4;
            *d++ = static_cast<uint8_t>(((L < 15 ? L : 15) << 4) | (ml < 15 ? ml : 15));
            d = put_ext(d, L);
            // The up to 15 surplus bytes land where the offset and later sequences go, or in the
            // margin behind d_limit, so they must be written before the offset is stored.
            copy16(d, lit, L);
            d += L;
            store_u16(d, static_cast<uint16_t>(p - m));
            d += 2;
            d = put_ext(d, ml);
            p += len;
            lit = p;

        }
        if (p < lit)
            p = lit;
    }
    // The closing run has a token and literals but no offset. It is copied exactly, so it may use
    // the output margin too. If it does not fit, *src_pos stays at lit and the caller sees
    // unencoded input.
    if (!no_final_literals) {
        size_t L = static_cast<size_t>(s_end - lit);
        size_t need = 1 + ext_bytes(L) + L;
        if (need <= static_cast<size_t>(d_end - d)) {
            *d++ = static_cast<uint8_t>((L < 15 ? L : 15) << 4);
            d = put_ext(d, L);
            std::memcpy(d, lit, L);
            d += L;
            lit = s_end;
        }
    }
    *dst_pos = d;
    *src_pos = lit;
}

// Returns 1 for a bad offset and 0 for any other stop, leaving both positions at the start of a
// sequence not yet decoded. A stop with 0 is not the end of the data: lz4_decode has to carry on
// from there.
extern "C" int lz4_decode_asm(uint8_t **dst_pos, const uint8_t *dst_begin, const uint8_t *dst_limit,
                              const uint8_t **src_pos, const uint8_t *src_limit)
{
    uint8_t *d = *dst_pos;
    const uint8_t *s = *src_pos;
    int rc = 0;
    // The limits lie 128 bytes before the true ends: a sequence that starts
    // before them may be read and copied in 16-byte steps without checks,
    // as long as its lengths need no extension bytes.
    while (s < src_limit && d < dst_limit) {
        unsigned token = *s;
        // Such a sequence takes at most 1 + 14 + 2 = 17 input bytes and yields at most 14 + 18 =
        // 32 output bytes, so one starting just before the limits ends well within the 128-byte
        // margins.
        if ((token >> 4) < 15 && (token & 15) < 15) {
            size_t L = token >> 4;
            size_t M = (token & 15) + 4;
            const uint8_t *q = s + 1;
            const uint8_t *lits = q;
            q += L;
            size_t off = load_u16(q);
            uint8_t *md = d + L;
            if (off == 0 || off > static_cast<size_t>(md - dst_begin)) {
                rc = 1;
                break;
            }
            // d already points behind the match from here on, so the literals' destination is
            // written as md - L.
            d = md + M;
            s = q + 2;
            if (off >= L + M) {
                // The match lies wholly before the literals: loaded before
                // they are stored. Loaded after, its 18 bytes would reach
                // into them whenever the data repeats every L + M bytes
                // (records with a changing field), and a load spanning a
                // younger store waits until that store reaches the cache.
                Vec16 v = load_vec16(md - off);
                // 16 + 2 bytes cover the longest match without extension bytes, 14 + 4 = 18.
                // Shorter matches copy surplus bytes that the next sequence overwrites.
                uint16_t t = load_u16(md - off + 16);
                std::memcpy(md - L, lits, 16);
                store_vec16(md, v);
                store_u16(md + 16, t);
                continue;
            }
            std::memcpy(md - L, lits, 16);
            // The order of these copies matters: at offset 16 the last two bytes are read from md,
            // which the first store has just filled. Below 16 the second load would reach bytes
            // not yet written.
            if (off >= 16) {
                store_u64(md, load_u64(md - off));
                store_u64(md + 8, load_u64(md - off + 8));
                store_u16(md + 16, load_u16(md - off + 16));
            } else {
                copy_match_wide(md, off, M);
            }
            continue;
        }
        // General sequence: check it whole before committing any of it.
        const uint8_t *q = s + 1;
        size_t L = token >> 4;
        if (L == 15 && !add_length_bytes(&q, src_limit, &L))
            goto stop;
        if (L > static_cast<size_t>(src_limit - q) || L > static_cast<size_t>(dst_limit - d))
            break;
        const uint8_t *lits = q;
        q += L;
        if (q + 2 > src_limit)
            break;
        size_t off = load_u16(q);
        q += 2;
        size_t M = (token & 15) + 4;
        if ((token & 15) == 15 && !add_length_bytes(&q, src_limit, &M))
            goto stop;
        uint8_t *md = d + L;
        // The distance is measured from md, so a match may reach into this sequence's own literals
        // although they are not copied yet.
        if (off == 0 || off > static_cast<size_t>(md - dst_begin)) {
            rc = 1;
            break;
        }
        if (M > static_cast<size_t>(dst_limit - md))
            break;
        // Long literal runs (incompressible stretches) go to the library's
        // copy, which moves them wider than 16 bytes a step.
        if (L > 256)
            std::memcpy(d, lits, L);
        else
            copy16(d, lits, L);
        d = md;
        copy_match_wide(d, off, M);
        d += M;
        s = q;
    }
stop:
    *dst_pos = d;
    *src_pos = s;
    return rc;
}

// Decodes to the exact ends of both buffers. A full output counts as success and returns 0,
// possibly in the middle of a sequence, so decoding cannot be resumed from the returned positions
// in that case.
extern "C" int lz4_decode(uint8_t **dst_pos, const uint8_t *dst_begin, const uint8_t *dst_end,
                          const uint8_t **src_pos, const uint8_t *src_end)
{
    uint8_t *d = *dst_pos;
    const uint8_t *s = *src_pos;
    int rc = 0;
    while (s < src_end) {
        unsigned token = *s++;
        size_t L = token >> 4;
        if (L == 15 && !add_length_bytes(&s, src_end, &L)) {
            rc = 1;
            break;
        }
        if (L > static_cast<size_t>(src_end - s)) {
            rc = 1;
            break;
        }
        if (L > static_cast<size_t>(dst_end - d)) {
            size_t n = static_cast<size_t>(dst_end - d);
            std::memcpy(d, s, n);
            d += n;
            s += n;
            break;
        }
        std::memcpy(d, s, L);
        d += L;
        s += L;
        // A block properly ends after literals, with no offset behind them.
        if (s == src_end)
            break;
        if (src_end - s < 2) {
            rc = 1;
            break;
        }
        size_t off = load_u16(s);
        s += 2;
        if (off == 0 || off > static_cast<size_t>(d - dst_begin)) {
            rc = 1;
            break;
        }
        size_t M = (token & 15) + 4;
        if ((token & 15) == 15 && !add_length_bytes(&s, src_end, &M)) {
            rc = 1;
            break;
        }
        size_t room = static_cast<size_t>(dst_end - d);
        size_t n = M < room ? M : room;
        copy_match_exact(d, off, n);
        d += n;
        if (n < M)
            break;
    }
    *dst_pos = d;
    *src_pos = s;
    return rc;
}

extern "C" void lz4_reset_table(lz4_hash_entry *table)
{
    for (size_t i = 0; i < LZ4_HASH_ENTRIES; i++)
        table[i] = {LZ4_EMPTY_POSITION, 0};
}

extern "C" size_t lz4_encode_scratch_size(void) { return 32768; }
extern "C" size_t lz4_decode_scratch_size(void) { return 0; }

namespace {

// Decodes one run of sequences: fast decoder while wide margins remain,
// then the careful one. Returns false on corrupt data.
bool decode_run(uint8_t *&d, const uint8_t *d_begin, uint8_t *d_end, const uint8_t *&s,
                const uint8_t *s_end)
{
    // Both buffers must exceed the margin, or the limits passed on would lie before the current
    // positions.
    if (d_end - d > static_cast<ptrdiff_t>(kMargin) && s_end - s > static_cast<ptrdiff_t>(kMargin)) {
        if (lz4_decode_asm(&d, d_begin, d_end - kMargin, &s, s_end - kMargin))
            return false;
    }
    return lz4_decode(&d, d_begin, d_end, &s, s_end) == 0;
}

} // namespace

// Returns the encoded size, or 0 for empty input or when the output is too small. scratch must
// hold the whole hash table and be aligned for its entries.
extern "C" size_t lz4raw_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                       size_t src_size, void *scratch)
{
    if (src_size == 0)
        return 0;
    auto *table = static_cast<lz4_hash_entry *>(scratch);
    constexpr size_t kChunk = 0x7FFFF000;
    uint8_t *d = dst;
    uint8_t *const d_end = dst + dst_size;
    const uint8_t *s = src;
    const uint8_t *const s_end = src + src_size;
    while (s < s_end) {
        const uint8_t *chunk_base = s;
        size_t n = static_cast<size_t>(s_end - s);
        bool last = n <= kChunk;
        if (!last)
            n = kChunk;
        // Positions count from chunk_base, which moves with each chunk, so old entries would point
        // at the wrong bytes.
        lz4_reset_table(table);
        lz4_encode_2gb(&d, static_cast<size_t>(d_end - d), &s, chunk_base, n, table, last ? 0 : 1);
        size_t left = n - static_cast<size_t>(s - chunk_base);
        // The last chunk must be used up. An earlier one may leave up to 65535 literal bytes,
        // which become the start of the next chunk because s stays in front of them.
        if (last ? left != 0 : left > 65535)
            return 0;
        if (s == chunk_base)
            return 0;
    }
    return static_cast<size_t>(d - dst);
}

extern "C" size_t lz4raw_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                       size_t src_size)
{
    uint8_t *d = dst;
    const uint8_t *s = src;
    if (!decode_run(d, dst, dst + dst_size, s, src + src_size))
        return 0;
    return static_cast<size_t>(d - dst);
}

// Writes blocks of up to 65536 source bytes, each compressed ("bv41") or stored ("bv4-"), then the
// end mark "bv4$". The table is kept between blocks, so a match may reach into earlier ones; empty
// input gives just the 4-byte mark.
extern "C" size_t lz4_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                    size_t src_size, void *scratch)
{
    auto *table = static_cast<lz4_hash_entry *>(scratch);
    lz4_reset_table(table);
    uint8_t *d = dst;
    uint8_t *const d_end = dst + dst_size;
    const uint8_t *base = src;
    const uint8_t *s = src;
    const uint8_t *const s_end = src + src_size;
    while (s < s_end) {
        size_t n = static_cast<size_t>(s_end - s);
        if (n > 65536)
            n = 65536;
        size_t room = static_cast<size_t>(d_end - d);
        if (room < 12)
            return 0;
        uint8_t *pd = d + 12;
        const uint8_t *ps = s;
        lz4_encode_2gb(&pd, room - 12, &ps, base, n, table, 0);
        size_t payload = static_cast<size_t>(pd - (d + 12));
        // Compressed form must be smaller, headers included: for 65536 bytes the stored form takes
        // 65544, so a payload of 65531 qualifies and 65532 does not. Otherwise the stored block
        // overwrites the attempt at d.
        if (ps == s + n && payload > 0 && payload + 12 < n + 8) {
            std::memcpy(d, "bv41", 4);
            store_u32(d + 4, static_cast<uint32_t>(n));
            store_u32(d + 8, static_cast<uint32_t>(payload));
            d = pd;
        } else {
            if (room < n + 8)
                return 0;
            std::memcpy(d, "bv4-", 4);
            store_u32(d + 4, static_cast<uint32_t>(n));
            std::memcpy(d + 8, s, n);
            d += 8 + n;
        }
        s += n;
        // Moves the base forward before offsets outgrow 32 bits. An entry at 0x50000000 becomes
        // 0x10000000 and still names the same byte; those below 0x40000000 are at least 0x20000000
        // behind s, far out of match range, and are emptied.
        if (static_cast<size_t>(s - base) >= 0x60000000u) {
            for (size_t i = 0; i < LZ4_HASH_ENTRIES; i++) {
                uint32_t p = table[i].pos;
                table[i].pos = p < 0x40000000u || p == LZ4_EMPTY_POSITION ? LZ4_EMPTY_POSITION
                                                                          : p - 0x40000000u;
            }
            base += 0x40000000u;
        }
    }
    if (static_cast<size_t>(d_end - d) < 4)
        return 0;
    std::memcpy(d, "bv4$", 4);
    d += 4;
    return static_cast<size_t>(d - dst);
}

// Returns the decoded size, or 0 for malformed input, a missing end mark or an empty stream. Once
// the output is full it returns dst_size without looking further, so a caller cannot tell an exact
// fit from a cut-off result.
extern "C" size_t lz4_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                    size_t src_size)
{
    if (dst_size == 0)
        return 0;
    uint8_t *d = dst;
    uint8_t *const d_end = dst + dst_size;
    const uint8_t *s = src;
    const uint8_t *const s_end = src + src_size;
    for (;;) {
        if (s_end - s < 4)
            return 0;
        if (std::memcmp(s, "bv4$", 4) == 0)
            return static_cast<size_t>(d - dst);
        if (std::memcmp(s, "bv4-", 4) == 0) {
            if (s_end - s < 8)
                return 0;
            size_t n = load_u32(s + 4);
            if (n > static_cast<size_t>(s_end - s) - 8)
                return 0;
            size_t room = static_cast<size_t>(d_end - d);
            if (n >= room) {
                std::memcpy(d, s + 8, room);
                return dst_size;
            }
            std::memcpy(d, s + 8, n);
            d += n;
            s += 8 + n;
            continue;
        }
        if (std::memcmp(s, "bv41", 4) == 0) {
            if (s_end - s < 12)
                return 0;
            size_t raw = load_u32(s + 4);
            size_t payload = load_u32(s + 8);
            if (payload > static_cast<size_t>(s_end - s) - 12)
                return 0;
            const uint8_t *ps = s + 12;
            const uint8_t *const pe = ps + payload;
            uint8_t *block = d;
            size_t room = static_cast<size_t>(d_end - d);
            // Capping at the block's declared size keeps the wide copies from running past it,
            // while dst is passed as the beginning so that matches can reach earlier blocks.
            uint8_t *limit = raw < room ? d + raw : d_end;
            if (!decode_run(d, dst, limit, ps, pe))
                return 0;
            if (d == d_end)
                return dst_size;
            // With output space left, the block must yield exactly raw bytes and use up exactly
            // its payload.
            if (static_cast<size_t>(d - block) != raw || ps != pe)
                return 0;
            s = pe;
            continue;
        }
        return 0;
    }
}
