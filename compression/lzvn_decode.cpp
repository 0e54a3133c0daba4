// LZVN decoders: the whole-buffer decoder with wide margins and the
// resumable decoder that LZFSE blocks and the stream decoder drive.
#include "compression/lzvn.h"
#include "compression/codec_internal.h"

#include <cstring>

using namespace zemt_codec;

namespace {

// Turns LZVN opcodes into output by copying literals from the input and matches from earlier
// output. A compile-time table maps each opcode byte to a kind, and parse reads the counts and
// distance for that kind. lzvn_decode_buffer decodes a whole buffer in one call, with a fast path
// that copies more than it needs and a careful path for the edges. lzvnDecode can stop when input
// or output runs out and resume later, because unfinished copies and the previous distance stay in
// the caller's state.
enum OpKind : uint8_t {
    K_SMALL_D,  // LLMMMDDD, 11-bit distance
    K_MEDIUM_D, // 101LLMMM, 14-bit distance
    K_LARGE_D,  // LLMMM111, 16-bit distance
    K_PREV_D,   // LLMMM110 with L != 0
    K_END,      // 0x06
    K_NOP,      // 0x0E, 0x16
    K_UNDEF,
    K_LARGE_L,  // 0xE0
    K_SMALL_L,  // 0xE1-0xEF
    K_LARGE_M,  // 0xF0
    K_SMALL_M,  // 0xF1-0xFF
};

// The order of the tests matters, since the ranges overlap the low-bit patterns: 0xA7 ends in 111
// but must come out as a medium distance, and 0x06 and 0x0E must be caught before the test for low
// bits 110.
constexpr OpKind kind_of(unsigned op)
{
    if (op == 0x06)
        return K_END;
    if (op == 0x0E || op == 0x16)
        return K_NOP;
    if ((op >= 0x70 && op <= 0x7F) || (op >= 0xD0 && op <= 0xDF))
        return K_UNDEF;
    if (op >= 0xA0 && op <= 0xBF)
        return K_MEDIUM_D;
    if (op == 0xE0)
        return K_LARGE_L;
    if (op >= 0xE1 && op <= 0xEF)
        return K_SMALL_L;
    if (op == 0xF0)
        return K_LARGE_M;
    if (op >= 0xF1)
        return K_SMALL_M;
    if ((op & 7) == 7)
        return K_LARGE_D;
    if ((op & 7) == 6)
        return (op >> 6) ? K_PREV_D : K_UNDEF; // 0x1E..0x3E
    return K_SMALL_D;
}

struct OpTable {
    OpKind k[256];
    constexpr OpTable() : k()
    {
        for (unsigned i = 0; i < 256; i++)
            k[i] = kind_of(i);
    }
};
constexpr OpTable kOps;

// One decoded opcode: size of the opcode and its operands, literal count,
// match length and distance (0 = previous distance).
struct Op {
    size_t n, L, M, D;
    // This flag, not a zero D, selects the previous distance: a distance encoded as 0 is rejected
    // by both decoders.
    bool uses_prev;
};

// Parses the opcode at s (at least 3 readable bytes are not guaranteed:
// avail says how many there are). Returns false when the opcode's operand
// bytes are not all present.
inline bool parse(const uint8_t *s, size_t avail, OpKind k, Op &o)
{
    // Needs avail of at least 1. Only operand bytes are checked here; callers compare n + L with
    // their input to cover the literals.
    unsigned op = s[0];
    o.uses_prev = false;
    o.L = o.M = o.D = 0;
    switch (k) {
    case K_SMALL_D:
        if (avail < 2)
            return false;
        // The bytes 0x4A 0x10 give L = 1, M = 1 + 3 = 4 and D = 0x210 = 528.
        o.n = 2;
        o.L = op >> 6;
        o.M = ((op >> 3) & 7) + 3;
        o.D = (static_cast<size_t>(op & 7) << 8) | s[1];
        return true;
    case K_MEDIUM_D: {
        if (avail < 3)
            return false;
        unsigned v = load_u16(s + 1);
        // The two low bits of v extend M and the other 14 are the distance: op 0xA9 with v =
        // 0x010A gives L = 1, M = 6 + 3 = 9 and D = 66.
        o.n = 3;
        o.L = (op >> 3) & 3;
        o.M = (((op & 7u) << 2) | (v & 3u)) + 3;
        o.D = v >> 2;
        return true;
    }
    case K_LARGE_D:
        if (avail < 3)
            return false;
        o.n = 3;
        o.L = op >> 6;
        o.M = ((op >> 3) & 7) + 3;
        o.D = load_u16(s + 1);
        return true;
    case K_PREV_D:
        o.n = 1;
        o.L = op >> 6;
        o.M = ((op >> 3) & 7) + 3;
        o.uses_prev = true;
        return true;
    case K_LARGE_L:
        if (avail < 2)
            return false;
        o.n = 2;
        o.L = static_cast<size_t>(s[1]) + 16;
        return true;
    case K_SMALL_L:
        o.n = 1;
        o.L = op & 15;
        return true;
    case K_LARGE_M:
        if (avail < 2)
            return false;
        o.n = 2;
        o.M = static_cast<size_t>(s[1]) + 16;
        o.uses_prev = true;
        return true;
    case K_SMALL_M:
        o.n = 1;
        o.M = op & 15;
        o.uses_prev = true;
        return true;
    default:
        o.n = 1;
        return true;
    }
}

} // namespace

extern "C" size_t lzvn_decode_buffer(uint8_t *dst, size_t dst_size, const uint8_t *src,
                                     size_t src_size)
{
    if (dst_size < 8 || src_size < 8)
        return 0;
    const uint8_t *s = src;
    const uint8_t *const s_end = src + src_size;
    uint8_t *d = dst;
    uint8_t *const d_end = dst + dst_size;
    // Zero means no match has been made yet, so an opcode that reuses the previous distance too
    // early fails the distance test.
    size_t d_prev = 0;
    for (;;) {
        size_t avail = static_cast<size_t>(s_end - s);
        // Fast path: with 32 input bytes and room for the whole opcode plus
        // 16 bytes, the common opcodes need no further checks.
        if (avail >= 32) {
            unsigned op = *s;
            size_t room = static_cast<size_t>(d_end - d);
            size_t L, M, D, n;
            switch (kOps.k[op]) {
            case K_SMALL_D:
                L = op >> 6;
                M = ((op >> 3) & 7) + 3;
                D = (static_cast<size_t>(op & 7) << 8) | s[1];
                n = 2;
                break;
            case K_MEDIUM_D: {
                unsigned v = load_u16(s + 1);
                L = (op >> 3) & 3;
                M = (((op & 7u) << 2) | (v & 3u)) + 3;
                D = v >> 2;
                n = 3;
                break;
            }
            case K_LARGE_D:
                L = op >> 6;
                M = ((op >> 3) & 7) + 3;
                D = load_u16(s + 1);
                n = 3;
                break;
            case K_PREV_D:
                L = op >> 6;
                M = ((op >> 3) & 7) + 3;
                D = d_prev;
                n = 1;
                break;
            case K_SMALL_M:
                L = 0;
                M = op & 15;
                D = d_prev;
                n = 1;
                break;
            case K_LARGE_M:
                L = 0;
                M = static_cast<size_t>(s[1]) + 16;
                D = d_prev;
                n = 2;
                break;
            case K_SMALL_L:
                if (room < 32)
                    goto careful;
                // Copies 16 bytes whatever the count and advances by the real one; later output
                // overwrites the surplus.
                std::memcpy(d, s + 1, 16);
                d += op & 15;
                s += 1 + (op & 15);
                continue;
            case K_NOP:
                s++;
                continue;
            default:
                goto careful;
            }
            // Neither s nor d has moved yet, so the careful path can parse the same opcode again.
            if (room < L + M + 16)
                goto careful;
            store_u32(d, load_u32(s + n));
            d += L;
            s += n + L;
            // Tested after the literals are in, because a match may reach back into them but not
            // before dst.
            if (D == 0 || D > static_cast<size_t>(d - dst))
                return 0;
            d_prev = D;
            copy_match_wide(d, D, M);
            d += M;
            continue;
        }
    careful:
        // Every opcode, with its operands and literals, must leave the 7
        // bytes of end padding after it.
        if (avail < 8)
            return 0;
        OpKind k = kOps.k[*s];
        Op o;
        // Hiding the last 7 bytes keeps operands out of the end padding; with 8 bytes left, only a
        // one-byte opcode such as the end marker fits.
        if (!parse(s, avail - 7, k, o))
            return 0;
        if (k == K_UNDEF)
            return 0;
        if (o.n + o.L + 7 > avail)
            return 0;
        if (k == K_END)
            return static_cast<size_t>(d - dst);
        const uint8_t *lit = s + o.n;
        s += o.n + o.L;
        if (o.L) {
            size_t room = static_cast<size_t>(d_end - d);
            // Cut output reports dst_size, as does output that fits exactly, so the result alone
            // does not tell the two apart.
            if (o.L > room) {
                std::memcpy(d, lit, room);
                return dst_size;
            }
            if (o.L <= 3 && room >= 4)
                store_u32(d, load_u32(lit)); // 7 readable bytes follow the literals
            else
                std::memcpy(d, lit, o.L);
            d += o.L;
        }
        if (!o.M)
            continue;
        size_t dist = o.uses_prev ? d_prev : o.D;
        if (dist == 0 || dist > static_cast<size_t>(d - dst))
            return 0;
        d_prev = dist;
        size_t room = static_cast<size_t>(d_end - d);
        if (o.M > room) {
            copy_match_exact(d, dist, room);
            return dst_size;
        }
        if (room >= o.M + 16)
            copy_match_wide(d, dist, o.M);
        else
            copy_match_exact(d, dist, o.M);
        d += o.M;
    }
}

// Each pass first finishes pending copies, then reads one opcode. Exits break out of the loop, so
// the positions are written back in one place. An opcode is consumed only when complete and valid,
// which lets the caller retry it with more input.
extern "C" lzvn_decode_status lzvnDecode(lzvn_decoder_state *st)
{
    const uint8_t *s = st->src;
    const uint8_t *const s_end = st->src_end;
    uint8_t *d = st->dst;
    uint8_t *const d_end = st->dst_end;
    lzvn_decode_status status;

    for (;;) {
        // Pending literals: they are in the source already.
        if (st->L) {
            size_t room = static_cast<size_t>(d_end - d);
            size_t n = st->L < room ? st->L : room;
            // No check against src_end is needed because an opcode is accepted only with all its
            // literals present; after a full output, the next call has to start at the saved src
            // with those literals still there.
            std::memcpy(d, s, n);
            d += n;
            s += n;
            st->L -= n;
            if (st->L) {
                status = LZVN_DECODE_OUTPUT_FULL;
                break;
            }
        }
        if (st->M) {
            size_t room = static_cast<size_t>(d_end - d);
            size_t n = st->M < room ? st->M : room;
            copy_match_exact(d, st->D, n);
            d += n;
            st->M -= n;
            if (st->M) {
                status = LZVN_DECODE_OUTPUT_FULL;
                break;
            }
        }
        if (s >= s_end) {
            status = LZVN_DECODE_NEEDS_INPUT;
            break;
        }
        // No-op and end opcodes write nothing, so they are handled even with a full destination; a
        // stream that fills it exactly can still report its end.
        if (d >= d_end && kOps.k[*s] != K_NOP && kOps.k[*s] != K_END) {
            status = LZVN_DECODE_OUTPUT_FULL;
            break;
        }
        size_t avail = static_cast<size_t>(s_end - s);
        OpKind k = kOps.k[*s];
        Op o;
        if (!parse(s, avail, k, o) || o.n + o.L > avail) {
            status = LZVN_DECODE_NEEDS_INPUT;
            break;
        }
        if (k == K_UNDEF) {
            status = LZVN_DECODE_INVALID;
            break;
        }
        if (k == K_END) {
            s += 1;
            st->end_of_stream = 1;
            status = LZVN_DECODE_END;
            break;
        }
        if (k == K_NOP) {
            s += 1;
            continue;
        }
        if (o.M) {
            size_t dist = o.uses_prev ? st->d_prev : o.D;
            // The opcode's own literals count as reachable, as they are copied before the match:
            // after 10 bytes with L = 2, distance 12 is valid and 13 is not.
            size_t before = static_cast<size_t>(d - st->dst_begin) + o.L;
            if (dist == 0 || dist > before) {
                status = LZVN_DECODE_INVALID;
                break;
            }
            st->d_prev = dist;
            st->D = dist;
        }
        // Only now is the opcode consumed; the next pass does the copying.
        s += o.n;
        st->L = o.L;
        st->M = o.M;
    }
    st->src = s;
    st->dst = d;
    return status;
}
