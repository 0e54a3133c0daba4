// Raw-deflate decoder. A fast loop runs while at least 32 input bytes and
// kFastRoom output bytes remain (one 64-bit refill covers a whole
// length/distance pair, copies may overrun by up to 15 bytes); a careful
// loop decodes each symbol or sequence only when all of its bits are
// present, so a pause for more input or output never leaves a sequence
// half done.
#include "compression/inflate_core.h"
#include "compression/codec_internal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zemt_codec {

namespace {

// Table entry: bits 0-4 bits to consume (codeword plus extra bits),
// bits 8-11 codeword length (second-level index bits for a link), bits
// 12-15 flags, bits 16-31 value (literal, base length or distance, or the
// second-level table's start). An entry with the exceptional flag and
// nothing to consume marks a code that does not exist: corrupt when read.
constexpr uint32_t F_LIT = 1u << 12;
constexpr uint32_t F_EXC = 1u << 13; // end of block, link, bad symbol or no code
constexpr uint32_t F_SUB = 1u << 14;
constexpr uint32_t F_EOB = 1u << 15;
constexpr uint32_t kNoCode = F_EXC;

constexpr uint32_t entry_payload(uint32_t flags, uint32_t extra, uint32_t value)
{
    return flags | extra | (value << 16);
}
inline bool no_code(uint32_t e) { return (e & F_EXC) && !(e & 31); }

constexpr uint16_t kLenBase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
                                   35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
                                   3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistBase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
                                    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097,
                                    6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kClOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Payloads {
    uint32_t lit[288];
    uint32_t dist[32];
    uint32_t cl[19];
    constexpr Payloads() : lit(), dist(), cl()
    {
        for (uint32_t i = 0; i < 256; i++)
            lit[i] = entry_payload(F_LIT, 0, i);
        lit[256] = entry_payload(F_EXC | F_EOB, 0, 0);
        for (uint32_t i = 0; i < 29; i++)
            lit[257 + i] = entry_payload(0, kLenExtra[i], kLenBase[i]);
        lit[286] = lit[287] = entry_payload(F_EXC, 0, 0);
        for (uint32_t i = 0; i < 30; i++)
            dist[i] = entry_payload(0, kDistExtra[i], kDistBase[i]);
        dist[30] = dist[31] = entry_payload(F_EXC, 0, 0);
        for (uint32_t i = 0; i < 19; i++)
            cl[i] = entry_payload(F_LIT, 0, i);
    }
};
constexpr Payloads kPayloads;

// An entry's low 5 bits count the bits it consumes (codeword of at most 15
// plus extra bits); bits 5-7 stay clear, which the fast loop relies on.
constexpr bool consume_fits_five_bits()
{
    for (uint32_t e : kPayloads.lit)
        if ((e & 31) + 15 > 31)
            return false;
    for (uint32_t e : kPayloads.dist)
        if ((e & 31) + 15 > 31)
            return false;
    return true;
}
static_assert(consume_fits_five_bits());

struct ReverseTable {
    uint8_t r[256];
    constexpr ReverseTable() : r()
    {
        for (unsigned i = 0; i < 256; i++) {
            unsigned v = 0;
            for (unsigned b = 0; b < 8; b++)
                v |= ((i >> b) & 1u) << (7 - b);
            r[i] = static_cast<uint8_t>(v);
        }
    }
};
constexpr ReverseTable kReverse;

inline uint32_t reverse_bits(uint32_t code, unsigned len)
{
    uint32_t r16 = (static_cast<uint32_t>(kReverse.r[code & 0xFF]) << 8) | kReverse.r[(code >> 8) & 0xFF];
    return r16 >> (16 - len);
}

inline uint64_t mask(unsigned n) { return (uint64_t{1} << n) - 1; }

} // namespace

// Builds a lookup table from code lengths (canonical codes, RFC 1951).
// Over-subscribed code sets fail; incomplete ones leave entries that fail
// when read. Returns the number of table entries used, 0 on failure.
size_t getDecoderTable(unsigned count, const uint8_t *lens, const uint32_t *payload,
                       unsigned table_bits, size_t capacity, uint32_t *table)
{
    if (count > 288)
        return 0;
    unsigned bl_count[16] = {};
    for (unsigned i = 0; i < count; i++)
        bl_count[lens[i]]++;
    bl_count[0] = 0;
    int left = 1;
    for (unsigned l = 1; l < 16; l++) {
        left = left * 2 - static_cast<int>(bl_count[l]);
        if (left < 0)
            return 0;
    }
    size_t main_size = size_t{1} << table_bits;
    if (main_size > capacity)
        return 0;
    // A complete code writes every entry itself (first level and second);
    // only an incomplete one needs the empty entries laid down first.
    const bool incomplete = left != 0;
    if (incomplete)
        std::fill(table, table + main_size, kNoCode);
    uint32_t next[16];
    uint32_t code = 0;
    for (unsigned l = 1; l < 16; l++) {
        code = (code + bl_count[l - 1]) << 1;
        next[l] = code;
    }
    uint32_t rev[288];
    uint16_t long_syms[288];
    unsigned n_long = 0;
    for (unsigned s = 0; s < count; s++) {
        unsigned l = lens[s];
        if (!l)
            continue;
        rev[s] = reverse_bits(next[l]++, l);
        if (l <= table_bits) {
            uint32_t e = payload[s] + l + (l << 8);
            for (size_t i = rev[s]; i < main_size; i += size_t{1} << l)
                table[i] = e;
        } else {
            long_syms[n_long++] = static_cast<uint16_t>(s);
        }
    }
    size_t used = main_size;
    if (!n_long)
        return used;
    // Second-level tables, one per first-level slot that long codes share,
    // sized for the longest of them.
    uint8_t sub_len[1 << 11];
    const uint32_t slot_mask = static_cast<uint32_t>(main_size - 1);
    for (unsigned k = 0; k < n_long; k++)
        sub_len[rev[long_syms[k]] & slot_mask] = 0;
    for (unsigned k = 0; k < n_long; k++) {
        unsigned s = long_syms[k];
        uint8_t &m = sub_len[rev[s] & slot_mask];
        if (m < lens[s])
            m = lens[s];
    }
    for (unsigned k = 0; k < n_long; k++) {
        unsigned s = long_syms[k];
        unsigned l = lens[s];
        uint32_t slot = rev[s] & slot_mask;
        if (sub_len[slot]) {
            unsigned sb = sub_len[slot] - table_bits;
            size_t n = size_t{1} << sb;
            if (used + n > capacity)
                return 0;
            table[slot] = F_EXC | F_SUB | (sb << 8) | (static_cast<uint32_t>(used) << 16);
            if (incomplete)
                std::fill(table + used, table + used + n, kNoCode);
            used += n;
            sub_len[slot] = 0; // allocated
        }
        uint32_t t = table[slot];
        unsigned sb = (t >> 8) & 15;
        size_t start = t >> 16;
        uint32_t e = payload[s] + l + (l << 8);
        for (size_t i = rev[s] >> table_bits; i < (size_t{1} << sb); i += size_t{1} << (l - table_bits))
            table[start + i] = e;
    }
    return used;
}

namespace {

// Careful lookup: 0 found (e set, its codeword fits avail), 1 needs more
// bits, 2 corrupt.
inline int lookup(const uint32_t *t, unsigned tb, uint64_t bits, unsigned avail, uint32_t &e)
{
    e = t[bits & mask(tb)];
    if (e & F_SUB) {
        unsigned sb = (e >> 8) & 15;
        e = t[(e >> 16) + ((bits >> tb) & mask(sb))];
        if (no_code(e))
            return avail >= tb + sb ? 2 : 1;
    } else if (no_code(e)) {
        return avail >= tb ? 2 : 1;
    }
    return ((e >> 8) & 15) > avail ? 1 : 0;
}

// Bit reader over the whole remaining input, for the dynamic header.
struct HeaderReader {
    const uint8_t *in;
    const uint8_t *in_end;
    uint64_t bb;
    unsigned bc;
    bool need(unsigned n)
    {
        while (bc < n) {
            if (in == in_end)
                return false;
            bb |= static_cast<uint64_t>(*in++) << bc;
            bc += 8;
        }
        return true;
    }
    uint32_t take(unsigned n)
    {
        uint32_t v = static_cast<uint32_t>(bb & mask(n));
        bb >>= n;
        bc -= n;
        return v;
    }
};

} // namespace

// Reads a dynamic block's code description and builds both tables:
// 0 done, 1 needs more input, -1 corrupt.
int readHuffmanTable(HeaderReader &r, Inflater &z)
{
    if (!r.need(14))
        return 1;
    unsigned hlit = r.take(5) + 257;
    unsigned hdist = r.take(5) + 1;
    unsigned hclen = r.take(4) + 4;
    uint8_t cl_lens[19] = {};
    for (unsigned i = 0; i < hclen; i++) {
        if (!r.need(3))
            return 1;
        cl_lens[kClOrder[i]] = static_cast<uint8_t>(r.take(3));
    }
    uint32_t cl_table[128];
    if (!getDecoderTable(19, cl_lens, kPayloads.cl, 7, 128, cl_table))
        return -1;
    uint8_t lens[288 + 32];
    unsigned total = hlit + hdist;
    unsigned i = 0;
    while (i < total) {
        r.need(7 + 7); // as many as there are; checked below
        uint32_t e;
        int st = lookup(cl_table, 7, r.bb, r.bc, e);
        if (st == 1)
            return 1;
        if (st == 2)
            return -1;
        unsigned len = e & 31;
        unsigned sym = e >> 16;
        if (sym < 16) {
            r.take(len);
            lens[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        unsigned extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
        if (r.bc < len + extra)
            return 1;
        r.take(len);
        unsigned rep = r.take(extra) + (sym == 16 ? 3 : sym == 17 ? 3 : 11);
        uint8_t v = 0;
        if (sym == 16) {
            if (i == 0)
                return -1;
            v = lens[i - 1];
        }
        if (i + rep > total)
            return -1;
        std::memset(lens + i, v, rep);
        i += rep;
    }
    if (!getDecoderTable(hlit, lens, kPayloads.lit, kLitBits, kLitTableSize, z.lit))
        return -1;
    if (!getDecoderTable(hdist, lens + hlit, kPayloads.dist, kDistBits, kDistTableSize, z.dist))
        return -1;
    return 0;
}

namespace {

void build_fixed(Inflater &z)
{
    uint8_t lens[288];
    std::memset(lens, 8, 144);
    std::memset(lens + 144, 9, 112);
    std::memset(lens + 256, 7, 24);
    std::memset(lens + 280, 8, 8);
    getDecoderTable(288, lens, kPayloads.lit, kLitBits, kLitTableSize, z.lit);
    std::memset(lens, 5, 32);
    getDecoderTable(32, lens, kPayloads.dist, kDistBits, kDistTableSize, z.dist);
}

// Room the fast loop needs: the longest match plus the overrun of the
// 16-byte copy steps.
constexpr ptrdiff_t kFastRoom = 3 + 258 + 32;

} // namespace

void zlibDecodeStateInit(Inflater &z)
{
    z.bit_buf = 0;
    z.bit_count = 0;
    z.state = ZS_BLOCK_HEADER;
    z.final_block = 0;
    z.stored_left = 0;
    z.match_len = 0;
    z.match_dist = 0;
    z.btype3_reported = 0;
    z.careful_only = 0;
}

namespace {

InflateResult inflate_run(Inflater &z)
{
    const uint8_t *in = z.in;
    const uint8_t *const in_end = z.in_end;
    uint64_t bb = z.bit_buf;
    unsigned bc = z.bit_count;
    uint8_t *out = z.out;
    uint8_t *const out_end = z.out_end;
    uint8_t *const ob = z.out_begin;
    InflateResult res;

#define REFILL_SLOW()                                        \
    while (bc <= 55 && in < in_end) {                        \
        bb |= static_cast<uint64_t>(*in++) << bc;            \
        bc += 8;                                             \
    }
#define CONSUME(n) (bb >>= (n), bc -= (n))
// Consumes an entry's bits. Bits 5-7 of an entry are always clear, so the
// count is the low 6 bits, which the shift takes without a separate mask:
// one step less on the chain from one table read to the next.
#define CONSUME_ENTRY(e) (bb >>= ((e) & 63), bc -= ((e) & 63))

    for (;;) {
        switch (z.state) {
        case ZS_BLOCK_HEADER: {
            if (z.final_block) {
                z.state = ZS_DONE;
                break;
            }
            REFILL_SLOW();
            if (bc < 3) {
                res = INFLATE_NEEDS_INPUT;
                goto leave;
            }
            z.final_block = static_cast<uint32_t>(bb & 1);
            unsigned btype = (bb >> 1) & 3;
            CONSUME(3);
            if (btype == 0) {
                z.state = ZS_STORED_HEADER;
            } else if (btype == 1) {
                build_fixed(z);
                z.state = ZS_DATA;
            } else if (btype == 2) {
                z.state = ZS_DYNAMIC_TABLES;
            } else {
                if (!z.btype3_reported) {
                    std::fputs("Invalid BTYPE 3 block\n", stderr);
                    z.btype3_reported = 1;
                }
                z.state = ZS_ERROR;
            }
            break;
        }
        case ZS_STORED_HEADER:
            CONSUME(bc & 7);
            REFILL_SLOW();
            if (bc < 32) {
                res = INFLATE_NEEDS_INPUT;
                goto leave;
            }
            // NLEN is not compared with LEN.
            z.stored_left = static_cast<uint32_t>(bb & 0xFFFF);
            CONSUME(32);
            z.state = ZS_STORED_COPY;
            break;
        case ZS_STORED_COPY: {
            while (z.stored_left && bc >= 8) {
                if (out == out_end) {
                    res = INFLATE_OUTPUT_FULL;
                    goto leave;
                }
                *out++ = static_cast<uint8_t>(bb);
                CONSUME(8);
                z.stored_left--;
            }
            if (z.stored_left) {
                bb &= mask(bc); // bits above bc are the bytes at in
                size_t n = z.stored_left;
                if (n > static_cast<size_t>(in_end - in))
                    n = static_cast<size_t>(in_end - in);
                if (n > static_cast<size_t>(out_end - out))
                    n = static_cast<size_t>(out_end - out);
                std::memcpy(out, in, n);
                out += n;
                in += n;
                z.stored_left -= static_cast<uint32_t>(n);
                if (z.stored_left) {
                    res = out == out_end ? INFLATE_OUTPUT_FULL : INFLATE_NEEDS_INPUT;
                    goto leave;
                }
            }
            z.state = ZS_BLOCK_HEADER;
            break;
        }
        case ZS_DYNAMIC_TABLES: {
            HeaderReader r{in, in_end, bb & mask(bc), bc};
            int rc = readHuffmanTable(r, z);
            if (rc == 1) {
                res = INFLATE_NEEDS_INPUT;
                goto leave;
            }
            if (rc < 0) {
                z.state = ZS_ERROR;
                break;
            }
            in = r.in;
            bb = r.bb;
            bc = r.bc;
            z.state = ZS_DATA;
            break;
        }
        case ZS_TABLES_READY:
            z.state = ZS_DATA;
            break;
        case ZS_DATA: {
            const uint32_t *lit = z.lit;
            const uint32_t *dtab = z.dist;
            // Fast loop. Refilling never changes the low bits, so the next
            // entry can be looked up before a refill or a copy.
#define REFILL_FAST() (bb |= load_u64(in) << bc, in += (63 - bc) >> 3, bc |= 56)
// First-level lookup only: a link to a second-level table is resolved on
// the rarer non-literal path.
#define LIT_LOOKUP(e) (e = lit[bb & mask(kLitBits)])
            if (!z.careful_only && in_end - in >= 32 && out_end - out >= kFastRoom) {
                const uint8_t *const in_fast_end = in_end - 32;
                const uint8_t *const out_fast_end = out_end - kFastRoom;
                uint32_t e;
                REFILL_FAST();
                LIT_LOOKUP(e);
                while (in <= in_fast_end && out <= out_fast_end) {
                    if (e & F_LIT) {
                        // Up to three literals per refill: 3 x 15 of the 56+ bits.
                        CONSUME_ENTRY(e);
                        *out++ = static_cast<uint8_t>(e >> 16);
                        LIT_LOOKUP(e);
                        if (e & F_LIT) {
                            CONSUME_ENTRY(e);
                            *out++ = static_cast<uint8_t>(e >> 16);
                            LIT_LOOKUP(e);
                            if (e & F_LIT) {
                                CONSUME_ENTRY(e);
                                *out++ = static_cast<uint8_t>(e >> 16);
                                // Three first-level literals took 33 bits at
                                // most: the next 11 are here before the refill.
                                LIT_LOOKUP(e);
                                REFILL_FAST();
                                continue;
                            }
                        }
                        REFILL_FAST();
                    }
                    if (e & F_EXC) {
                        if (e & F_SUB) {
                            e = lit[(e >> 16) + ((bb >> kLitBits) & mask((e >> 8) & 15))];
                            if (e & F_LIT) {
                                CONSUME_ENTRY(e);
                                *out++ = static_cast<uint8_t>(e >> 16);
                                REFILL_FAST();
                                LIT_LOOKUP(e);
                                continue;
                            }
                        }
                        if (e & F_EXC) {
                            if (e & F_EOB) {
                                CONSUME_ENTRY(e);
                                z.state = ZS_BLOCK_HEADER;
                            } else {
                                z.state = ZS_ERROR;
                            }
                            goto data_exit;
                        }
                    }
                    uint64_t saved = bb;
                    unsigned t = e & 31;
                    CONSUME_ENTRY(e);
                    size_t length = (e >> 16) + ((saved & mask(t)) >> ((e >> 8) & 15));
                    uint32_t d = dtab[bb & mask(kDistBits)];
                    if (d & F_EXC) {
                        if (d & F_SUB)
                            d = dtab[(d >> 16) + ((bb >> kDistBits) & mask((d >> 8) & 15))];
                        if (d & F_EXC) {
                            z.state = ZS_ERROR;
                            goto data_exit;
                        }
                    }
                    saved = bb;
                    t = d & 31;
                    CONSUME_ENTRY(d);
                    size_t dist = (d >> 16) + ((saved & mask(t)) >> ((d >> 8) & 15));
                    if (dist > static_cast<size_t>(out - ob)) {
                        z.state = ZS_ERROR;
                        goto data_exit;
                    }
                    // A match leaves 8 bits or more; most leave 11, and then the
                    // lookup need not wait for the refill.
                    {
                        bool enough = bc >= kLitBits;
                        LIT_LOOKUP(e);
                        REFILL_FAST();
                        if (__builtin_expect(!enough, 0))
                            LIT_LOOKUP(e);
                    }
                    copy_match_wide(out, dist, length);
                    out += length;
                }
            }
#undef REFILL_FAST
#undef LIT_LOOKUP
            bb &= mask(bc);
            // Careful loop: each step only when all of its bits are here.
            for (;;) {
                if (!z.careful_only && in_end - in >= 32 && out_end - out >= kFastRoom)
                    break; // back to the fast loop
                REFILL_SLOW();
                uint32_t e;
                int st = lookup(lit, kLitBits, bb, bc, e);
                if (st == 1) {
                    res = INFLATE_NEEDS_INPUT;
                    goto leave;
                }
                if (st == 2 || ((e & F_EXC) && !(e & F_EOB))) {
                    z.state = ZS_ERROR;
                    goto data_exit;
                }
                unsigned total = e & 31;
                if (e & F_LIT) {
                    if (out == out_end) {
                        res = INFLATE_OUTPUT_FULL;
                        goto leave;
                    }
                    CONSUME(total);
                    *out++ = static_cast<uint8_t>(e >> 16);
                    continue;
                }
                if (e & F_EOB) {
                    CONSUME(total);
                    z.state = ZS_BLOCK_HEADER;
                    goto data_exit;
                }
                if (bc < total) {
                    res = INFLATE_NEEDS_INPUT;
                    goto leave;
                }
                size_t length = (e >> 16) + ((bb & mask(total)) >> ((e >> 8) & 15));
                uint64_t rest = bb >> total;
                uint32_t d;
                st = lookup(dtab, kDistBits, rest, bc - total, d);
                if (st == 1) {
                    res = INFLATE_NEEDS_INPUT;
                    goto leave;
                }
                if (st == 2 || (d & F_EXC)) {
                    z.state = ZS_ERROR;
                    goto data_exit;
                }
                unsigned dt = d & 31;
                if (bc < total + dt) {
                    res = INFLATE_NEEDS_INPUT;
                    goto leave;
                }
                size_t dist = (d >> 16) + ((rest & mask(dt)) >> ((d >> 8) & 15));
                if (dist > static_cast<size_t>(out - ob)) {
                    z.state = ZS_ERROR;
                    goto data_exit;
                }
                if (out == out_end) {
                    res = INFLATE_OUTPUT_FULL;
                    goto leave;
                }
                CONSUME(total + dt);
                size_t room = static_cast<size_t>(out_end - out);
                size_t n = length < room ? length : room;
                copy_match_exact(out, dist, n);
                out += n;
                if (n < length) {
                    z.match_len = static_cast<uint32_t>(length - n);
                    z.match_dist = static_cast<uint32_t>(dist);
                    z.state = ZS_MATCH_COPY;
                    res = INFLATE_OUTPUT_FULL;
                    goto leave;
                }
            }
            break; // re-enter ZS_DATA for the fast loop
        data_exit:
            bb &= mask(bc);
            break;
        }
        case ZS_MATCH_COPY: {
            size_t room = static_cast<size_t>(out_end - out);
            size_t n = z.match_len < room ? z.match_len : room;
            copy_match_exact(out, z.match_dist, n);
            out += n;
            z.match_len -= static_cast<uint32_t>(n);
            if (z.match_len) {
                res = INFLATE_OUTPUT_FULL;
                goto leave;
            }
            z.state = ZS_DATA;
            break;
        }
        case ZS_DONE:
            res = INFLATE_DONE;
            goto leave;
        default:
            z.state = ZS_ERROR;
            res = INFLATE_ERROR;
            goto leave;
        }
    }
leave:
    z.in = in;
    z.bit_buf = bb;
    z.bit_count = bc;
    z.out = out;
    return res;
#undef REFILL_SLOW
#undef CONSUME
}

} // namespace

InflateResult zlibDecodeBuffer(Inflater &z)
{
    return inflate_run(z);
}

InflateResult zlibDecodeBufferSafe(Inflater &z)
{
    z.careful_only = 1;
    InflateResult r = inflate_run(z);
    z.careful_only = 0;
    return r;
}

} // namespace zemt_codec
