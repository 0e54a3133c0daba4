// LZVN encoder: hashed history of four candidates per bucket, one-step lazy
// choice between overlapping matches, and an opcode writer that never
// writes closer than 10 bytes to the end of the output.
#include "compression/lzvn.h"
#include "compression/codec_internal.h"
#include "compression/lzvn_encoder_core.h"

#include <cstring>

using namespace zemt_codec;

namespace zemt_codec {

namespace {

// This is the largest value the two-byte distance field of the longest match opcode can hold.
constexpr int64_t kMaxDistance = 65535;
// Opcode writers ask for their own size plus this margin, so after a successful write at least 10
// bytes remain below the limit and the 8-byte end opcode still fits.
constexpr size_t kMargin = 10;

// The mask drops the fourth byte, so positions that agree in three bytes share a bucket. The
// result is 0..16383, one index per bucket. The bytes 00 01 00 give 256 * 4161 >> 12 = 260.
inline uint32_t hash3(uint32_t x)
{
    return (((x & 0xFFFFFFu) * 4161u) >> 12) & 0x3FFFu;
}

// The range is half open. begin may lie before the searched position, because matches also grow
// backwards. gain is the length minus the bytes of the opcode that would carry it.
struct Match {
    int64_t begin, end, dist, gain;
};

// The difference becomes unsigned, so dst must not pass dst_end - 1. The room check in front of
// each write keeps it that way.
inline size_t room(const LzvnEncoder &e)
{
    // Writable bytes below the limit (one byte short of the end).
    return static_cast<size_t>(e.dst_end - 1 - e.dst);
}

// Literal opcodes for up to the literals e.src_literal .. upto.
// Returns false when one did not fit.
bool emit_literals(LzvnEncoder &e, int64_t upto, bool all)
{
    // Each round writes one whole opcode and advances dst and src_literal together, so a false
    // return can be resumed. 300 literals go out as E0 FF with 271 bytes, then E0 0D with 29.
    // Without all, a rest of 1 to 3 stays behind for the next match opcode to carry.
    for (;;) {
        int64_t L = upto - e.src_literal;
        if (L <= 0)
            return true;
        if (L >= 16) {
            // The length byte stores n - 16, so 255 + 16 = 271 is the longest run per opcode.
            size_t n = static_cast<size_t>(L < 271 ? L : 271);
            if (room(e) < 2 + n + kMargin)
                return false;
            e.dst[0] = 0xE0;
            e.dst[1] = static_cast<uint8_t>(n - 16);
            std::memcpy(e.dst + 2, e.src + e.src_literal, n);
            e.dst += 2 + n;
            e.src_literal += static_cast<int64_t>(n);
            continue;
        }
        if (L >= 4 || all) {
            size_t n = static_cast<size_t>(L);
            if (room(e) < 1 + n + kMargin)
                return false;
            e.dst[0] = static_cast<uint8_t>(0xE0 + n);
            std::memcpy(e.dst + 1, e.src + e.src_literal, n);
            e.dst += 1 + n;
            e.src_literal += static_cast<int64_t>(n);
        }
        return true;
    }
}

// Emits literals up to the match, then the match [begin, end) at dist.
bool emit_match(LzvnEncoder &e, int64_t begin, int64_t end, int64_t dist)
{
    if (!emit_literals(e, begin, false))
        return false;
    size_t L = static_cast<size_t>(begin - e.src_literal); // 0..3
    size_t M = static_cast<size_t>(end - begin);
    // The first opcode covers at most 10, 8, 6 or 4 match bytes for 0, 1, 2 or 3 literals. The
    // falling cap keeps the first byte out of other opcodes' ranges: with L = 2 a length of 7
    // would give 0xA0, which is the medium-distance form.
    size_t M0 = 10 - 2 * L;
    if (M0 > M)
        M0 = M;
    uint8_t op[3];
    size_t n;
    if (dist == e.d_prev) {
        if (L) {
            op[0] = static_cast<uint8_t>(((M0 - 3) << 3) | (L << 6) | 6);
        } else {
            // This form also carries what is left of an interrupted match. Such a rest may be 1 or
            // 2 bytes long, which the other forms cannot express because they store M0 - 3.
            op[0] = static_cast<uint8_t>(0xF0 + M0);
        }
        n = 1;
    } else if (dist < 1536) {
        // Distances below 1536 have a high part of 0..5, which leaves 6 and 7 in the low three
        // bits to mark the repeated and the 16-bit distance. L = 1, M = 8, dist = 1000 gives 0x40
        // | 0x28 | 3 = 0x6B, then 0xE8.
        op[0] = static_cast<uint8_t>((L << 6) | ((M0 - 3) << 3) | (dist >> 8));
        op[1] = static_cast<uint8_t>(dist & 0xFF);
        n = 2;
    } else if (M <= 34 && dist <= 16383 && M > M0) {
        // A length up to 34 fits five bits as M - 3, split three and two around a 14-bit distance.
        // L = 0, M = 20, dist = 2000 gives m3 = 17, first byte 0xA4 and v = 8001. The whole match
        // is covered, so no continuation follows.
        size_t m3 = M - 3;
        op[0] = static_cast<uint8_t>(0xA0 | (L << 3) | (m3 >> 2));
        uint16_t v = static_cast<uint16_t>((dist << 2) | (m3 & 3));
        store_u16(op + 1, v);
        n = 3;
        M0 = M;
    } else {
        op[0] = static_cast<uint8_t>((L << 6) | ((M0 - 3) << 3) | 7);
        store_u16(op + 1, static_cast<uint16_t>(dist));
        n = 3;
    }
    // The opcode was built in op, so a failure here leaves the output, d_prev and the match
    // untouched.
    if (room(e) < n + L + kMargin)
        return false;
    std::memcpy(e.dst, op, n);
    std::memcpy(e.dst + n, e.src + e.src_literal, L);
    e.dst += n + L;
    // This is set before the continuations because their opcodes carry no distance. If one of them
    // does not fit, the rest is retried later with L = 0 and dist equal to d_prev.
    e.d_prev = dist;
    e.src_literal = begin + static_cast<int64_t>(M0);
    // Continuations reuse the distance just written.
    while (e.src_literal < end) {
        // For M = 300 without literals the first opcode covers 10, leaving 290: F0 FF takes 271
        // and F0 03 takes the last 19.
        int64_t rest = end - e.src_literal;
        if (rest >= 16) {
            int64_t k = rest < 271 ? rest : 271;
            if (room(e) < 2 + kMargin)
                return false;
            e.dst[0] = 0xF0;
            e.dst[1] = static_cast<uint8_t>(k - 16);
            e.dst += 2;
            e.src_literal += k;
        } else {
            if (room(e) < 1 + kMargin)
                return false;
            e.dst[0] = static_cast<uint8_t>(0xF0 + rest);
            e.dst += 1;
            e.src_literal += rest;
        }
    }
    return true;
}

// Emits the pending match; on partial output the remainder stays pending
// as a match starting at the literal position.
bool emit_pending(LzvnEncoder &e)
{
    if (!e.has_pending)
        return true;
    bool ok = emit_match(e, e.m_begin, e.m_end, e.m_dist);
    if (ok) {
        e.has_pending = false;
        return true;
    }
    // If the first opcode was written, src_literal has passed m_begin and the covered part must be
    // cut off. If just literals went out, the match is still whole.
    if (e.src_literal > e.m_begin)
        e.m_begin = e.src_literal;
    return false;
}

// Extends a candidate at c for position p (3 leading bytes known equal).
inline Match extend(const LzvnEncoder &e, int64_t p, int64_t c, bool prev)
{
    const uint8_t *s = e.src;
    int64_t len = 0;
    while (p + len + 4 <= e.src_end) {
        uint32_t x = load_u32(s + p + len) ^ load_u32(s + c + len);
        if (x) {
            // The lowest set bit lies in the first differing byte: x = 0x00120000 has 17 trailing
            // zeros, so two bytes are equal.
            len += __builtin_ctz(x) >> 3;
            break;
        }
        len += 4;
    }
    int64_t back = 0;
    // Growing backwards stops at src_literal, since earlier bytes are already encoded, and at the
    // start of the window.
    while (p - back > e.src_literal && c - back > 0 && s[p - back - 1] == s[c - back - 1])
        back++;
    Match m;
    m.begin = p - back;
    m.end = p + len;
    m.dist = p - c;
    int64_t total = m.end - m.begin;
    // The cost is 1 byte for the previous distance, 2 below 1536 and 3 otherwise. Five bytes gain
    // 4, 3 or 2.
    m.gain = prev ? total - 1 : total - (m.dist < 1536 ? 2 : 3);
    return m;
}

} // namespace

void lzvn_init_table(LzvnBucket *table, const uint8_t *first4)
{
    // Each entry describes real data at position 0, so no marker for empty slots is needed. At p =
    // 0 itself the distance is 0 and the candidate is refused.
    uint32_t v = load_u32(first4);
    for (size_t i = 0; i < kLzvnBuckets; i++)
        for (int j = 0; j < 4; j++) {
            table[i].pos[j] = 0;
            table[i].val[j] = v;
        }
}

bool lzvn_encode_run(LzvnEncoder &e)
{
    const uint8_t *s = e.src;
    // On a false return src_current is set to p before p enters its bucket, so a resumed run
    // searches p again and inserts it once. Positions inside an emitted match skip the search but
    // are still inserted.
    for (int64_t p = e.src_current; p < e.src_end; p++) {
        uint32_t x = load_u32(s + p);
        LzvnBucket &b = e.table[hash3(x)];
        if (p >= e.src_literal) {
            Match best{0, 0, 0, 0};
            bool found = false;
            // cached: the four bytes at c as kept in the bucket (0 = read them)
            auto consider = [&](int64_t c, bool prev, uint32_t cached) {
                int64_t dist = p - c;
                // Positions turn negative once the stream encoder has slid their bytes out of the
                // window.
                if (c < 0 || dist < 1 || dist > kMaxDistance)
                    return;
                // Different triples can share a bucket, so the three bytes are compared; the
                // cached copy saves reading the source.
                if (((prev ? load_u32(s + c) : cached) ^ x) & 0xFFFFFFu)
                    return;
                if (p + 3 > e.src_end)
                    return;
                Match m = extend(e, p, c, prev);
                if (m.end - m.begin < 3)
                    return;
                // On equal gain a later candidate must end at least two bytes further: against an
                // end of 100, 101 loses and 102 wins.
                if (!found || m.gain > best.gain || (m.gain == best.gain && m.end > best.end + 1)) {
                    best = m;
                    found = true;
                }
            };
            for (int j = 0; j < 4; j++)
                consider(b.pos[j], false, b.val[j]);
            if (e.d_prev > 0)
                consider(p - e.d_prev, true, 0);

            if (found) {
                if (!e.has_pending) {
                    // A match is held back first, so that a better one found at a later position
                    // can replace it.
                    e.has_pending = true;
                    e.m_begin = best.begin;
                    e.m_end = best.end;
                    e.m_dist = best.dist;
                } else if (e.m_end <= best.begin) {
                    if (!emit_pending(e)) {
                        e.src_current = p;
                        return false;
                    }
                    e.has_pending = true;
                    e.m_begin = best.begin;
                    e.m_end = best.end;
                    e.m_dist = best.dist;
                } else {
                    // The gain is computed anew because d_prev or m_begin may have changed since
                    // the match was stored.
                    int64_t pend_gain = (e.m_end - e.m_begin) -
                                        (e.m_dist == e.d_prev ? 1 : (e.m_dist < 1536 ? 2 : 3));
                    // Ties go to the pending match and best is dropped. A pending 6 bytes at
                    // distance 1000 gains 4; an overlapping 8 bytes at 2000 gains 5 and wins.
                    if (pend_gain >= best.gain) {
                        if (!emit_pending(e)) {
                            e.src_current = p;
                            return false;
                        }
                    } else {
                        e.has_pending = false;
                        if (!emit_match(e, best.begin, best.end, best.dist)) {
                            // Keep what is left of the winner pending.
                            e.has_pending = true;
                            e.m_begin = e.src_literal > best.begin ? e.src_literal : best.begin;
                            e.m_end = best.end;
                            e.m_dist = best.dist;
                            e.src_current = p;
                            return false;
                        }
                    }
                }
            } else if (p - e.src_literal >= 400) {
                if (e.has_pending) {
                    if (!emit_pending(e)) {
                        e.src_current = p;
                        return false;
                    }
                } else {
                    // Flushing at 400 literals bounds how far src_literal lags behind p; the
                    // stream encoder depends on this when it slides its window. 271 literals fill
                    // one opcode, leaving 129.
                    if (!emit_literals(e, e.src_literal + 271, false)) {
                        e.src_current = p;
                        return false;
                    }
                }
            }
        }
        for (int j = 3; j > 0; j--) {
            b.pos[j] = b.pos[j - 1];
            b.val[j] = b.val[j - 1];
        }
        b.pos[0] = static_cast<int32_t>(p);
        b.val[0] = x;
    }
    if (e.src_current < e.src_end)
        e.src_current = e.src_end;
    return true;
}

bool lzvn_encode_tail(LzvnEncoder &e, int64_t src_total)
{
    if (!emit_pending(e))
        return false;
    // No match follows to carry a last 1 to 3 literals, so all is true.
    if (!emit_literals(e, src_total, true))
        return false;
    if (room(e) < 8)
        return false;
    e.dst[0] = 0x06;
    std::memset(e.dst + 1, 0, 7);
    e.dst += 8;
    return true;
}

} // namespace zemt_codec

extern "C" size_t lzvn_encode_scratch_size(void) { return 524288; }
extern "C" size_t lzvn_decode_scratch_size(void) { return 0; }

namespace {

size_t encode_partial(uint8_t *dst, size_t dst_size, const uint8_t *src, size_t src_size,
                      size_t *consumed, void *scratch, bool *ended)
{
    *consumed = 0;
    *ended = false;
    if (dst_size < 8 || src_size < 8)
        return 0;
    // Positions are 32-bit in the table: cut very large inputs.
    if (src_size > 0x7FFF0000u)
        src_size = 0x7FFF0000u;
    // The braces zero the fields: nothing is pending, and d_prev = 0 switches off the
    // repeated-distance candidate until a match has been written.
    LzvnEncoder e{};
    e.src = src;
    // The last 8 bytes are not searched, which keeps the four-byte loads inside src. An 8-byte
    // input gives src_end 0 and comes out as E8, 8 literals and the end opcode: 17 bytes, though
    // the margin asks for a dst_size of 20.
    e.src_end = static_cast<int64_t>(src_size) - 8;
    e.src_current = 0;
    e.src_literal = 0;
    e.dst = dst;
    e.dst_end = dst + dst_size;
    e.table = static_cast<LzvnBucket *>(scratch);
    lzvn_init_table(e.table, src);
    if (lzvn_encode_run(e) && lzvn_encode_tail(e, static_cast<int64_t>(src_size)))
        *ended = true;
    *consumed = static_cast<size_t>(e.src_literal);
    return static_cast<size_t>(e.dst - dst);
}

} // namespace

extern "C" size_t lzvn_encode_partial(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                      size_t src_size, size_t *consumed, void *scratch)
{
    bool ended;
    return encode_partial(dst, dst_size, src, src_size, consumed, scratch, &ended);
}

extern "C" size_t lzvn_encode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                     size_t src_size, void *scratch)
{
    size_t consumed;
    bool ended;
    size_t n = encode_partial(dst, dst_size, src, src_size, &consumed, scratch, &ended);
    // A missing end opcode or an input cut to the 32-bit limit counts as failure, although dst has
    // been written to.
    if (!ended || consumed != src_size)
        return 0;
    return n;
}
