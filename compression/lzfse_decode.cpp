// LZFSE block decoder: the resumable state machine over "bvx-", "bvx1",
// "bvx2", "bvxn" and "bvx$" blocks, and the buffer entry.
#include "compression/codec_internal.h"
#include "compression/lzfse_internal.h"
#include "compression/lzvn.h"

#include <cstdlib>

using namespace zemt_lzfse;
using zemt_codec::load_u16;
using zemt_codec::load_u32;
using zemt_codec::copy_match_exact;
using zemt_codec::copy_match_wide;
using zemt_codec::load_u64;

namespace {

// Backward bit reader over one payload [begin, end). The next field sits at
// the top of acc; `count` bits there are known. Bits below them may already
// hold the following bytes: a refill ORs the same bits again.
struct BitReader {
    uint64_t acc;
    int count;
    const uint8_t *p;      // bytes below p are still to be loaded
    const uint8_t *begin;

    // Initial load from the payload's end: 4 bytes when the stored bit count
    // is non-zero (its padding bits must be zero), else 3 bytes.
    bool init(const uint8_t *b, uint32_t size, int32_t nbits)
    {
        begin = b;
        uint64_t w;
        if (nbits != 0) {
            if (nbits + 32 < 24 || nbits + 32 > 31 || size < 4)
                return false;
            p = b + size - 4;
            w = load_u32(p);
            count = 32 + nbits;
        } else {
            if (size < 3)
                return false;
            p = b + size - 3;
            w = uint64_t{p[0]} | uint64_t{p[1]} << 8 | uint64_t{p[2]} << 16;
            count = 24;
        }
        if (w >> count)
            return false;
        acc = w << (64 - count);
        return true;
    }
    // Tops the known bits up to 56..63, or with what is left.
    void refill()
    {
        if (p - begin >= 8) {
            int nbytes = (63 - count) >> 3;
            acc |= load_u64(p - 8) >> count;
            p -= nbytes;
            count += 8 * nbytes;
            return;
        }
        while (count <= 56 && p > begin) {
            acc |= uint64_t{*--p} << (56 - count);
            count += 8;
        }
    }
    // Caller guarantees count >= n (n <= 32).
    uint32_t read(int n)
    {
        uint32_t v = static_cast<uint32_t>((acc >> 1) >> (63 - n));
        acc <<= n;
        count -= n;
        return v;
    }
    // Running out of bits is corrupt input.
    bool read_checked(int n, uint32_t *v)
    {
        if (count < n)
            return false;
        *v = read(n);
        return true;
    }
};

// A compressed block's header in its unpacked ("bvx1") form.
struct BlockHeader {
    uint32_t n_raw;
    uint32_t n_literals;
    uint32_t n_matches;
    uint32_t lit_payload;
    uint32_t lmd_payload;
    int32_t lit_bits;
    uint16_t lit_state[4];
    int32_t lmd_bits;
    uint16_t l_state, m_state, d_state;
    uint16_t freq[kFreqCount];
};

void parse_v1(BlockHeader *h, const uint8_t *p)
{
    h->n_raw = load_u32(p + 4);
    h->n_literals = load_u32(p + 12);
    h->n_matches = load_u32(p + 16);
    h->lit_payload = load_u32(p + 20);
    h->lmd_payload = load_u32(p + 24);
    h->lit_bits = static_cast<int32_t>(load_u32(p + 28));
    for (int i = 0; i < 4; i++)
        h->lit_state[i] = load_u16(p + 32 + 2 * i);
    h->lmd_bits = static_cast<int32_t>(load_u32(p + 40));
    h->l_state = load_u16(p + 44);
    h->m_state = load_u16(p + 46);
    h->d_state = load_u16(p + 48);
    for (int i = 0; i < kFreqCount; i++)
        h->freq[i] = load_u16(p + 50 + 2 * i);
}

// Fixed fields of a "bvx2" header; the tables are read separately.
uint32_t parse_v2_fixed(BlockHeader *h, const uint8_t *p)
{
    uint64_t f0 = load_u64(p + 8), f1 = load_u64(p + 16), f2 = load_u64(p + 24);
    h->n_raw = load_u32(p + 4);
    h->n_literals = static_cast<uint32_t>(f0 & 0xFFFFF);
    h->lit_payload = static_cast<uint32_t>((f0 >> 20) & 0xFFFFF);
    h->n_matches = static_cast<uint32_t>((f0 >> 40) & 0xFFFFF);
    h->lit_bits = static_cast<int32_t>((f0 >> 60) & 7) - 7;
    for (int i = 0; i < 4; i++)
        h->lit_state[i] = static_cast<uint16_t>((f1 >> (10 * i)) & 0x3FF);
    h->lmd_payload = static_cast<uint32_t>((f1 >> 40) & 0xFFFFF);
    h->lmd_bits = static_cast<int32_t>((f1 >> 60) & 7) - 7;
    h->l_state = static_cast<uint16_t>((f2 >> 32) & 0x3FF);
    h->m_state = static_cast<uint16_t>((f2 >> 42) & 0x3FF);
    h->d_state = static_cast<uint16_t>((f2 >> 52) & 0x3FF);
    return static_cast<uint32_t>(f2 & 0xFFFFFFFF);
}

bool header_valid(const BlockHeader &h, uint32_t literal_capacity)
{
    if (h.n_matches > kMatchesPerBlock)
        return false;
    if (h.n_literals > kLiteralsPerBlock || h.n_literals > literal_capacity)
        return false;
    if (h.l_state >= kLStates || h.m_state >= kMStates || h.d_state >= kDStates)
        return false;
    for (int i = 0; i < 4; i++)
        if (h.lit_state[i] >= kLitStates)
            return false;
    return freq_sum(h.freq + kFreqL, kLSymbols) <= kLStates &&
           freq_sum(h.freq + kFreqM, kMSymbols) <= kMStates &&
           freq_sum(h.freq + kFreqD, kDSymbols) <= kDStates &&
           freq_sum(h.freq + kFreqLit, kLitSymbols) <= kLitStates;
}

// How many unconditional refills (each needing 8 bytes below p) fit when
// `avail` bytes lie below p, the first moves p by `first` bytes and every
// later one by at most `step`.
inline size_t refills_in_reach(ptrdiff_t avail, int first, int step)
{
    if (avail < 8)
        return 0;
    if (avail - first < 8)
        return 1;
    return 2 + static_cast<size_t>(avail - first - 8) / static_cast<size_t>(step);
}

// One literal: the entry of state st gives the byte (stored with the
// entry's other three bytes, which the next stores overwrite) and the count
// k of state bits, read from the top of acc ((acc >> 1) >> (63 - k) needs
// no test for k = 0).
#define LZFSE_LITERAL(st, q)                                                               \
    do {                                                                                   \
        uint32_t e_ = load_u32(table + 4 * (st));                                          \
        std::memcpy(out + (q), &e_, 4);                                                    \
        uint32_t k_ = (e_ >> 8) & 0xFF;                                                    \
        uint64_t v_ = (acc >> 1) >> (~k_ & 63);                                            \
        count -= static_cast<int>(k_);                                                     \
        acc <<= k_;                                                                        \
        (st) = (e_ >> 16) + v_;                                                            \
    } while (0)

// Where the literal loop stands; copied in and out of registers.
struct LiteralCursor {
    uint64_t acc;
    int count;
    const uint8_t *p;
    uint8_t *out;
    uint32_t st[4];
};

// Decodes `groups` groups of four literals with no bit-count test: the
// caller has made sure every refill finds 8 bytes below p.
__attribute__((noinline)) void literals_fast(LiteralCursor &c, size_t groups, const uint8_t *table)
{
    uint64_t acc = c.acc;
    int64_t count = c.count;
    const uint8_t *p = c.p;
    uint8_t *out = c.out;
    uint64_t s0 = c.st[0], s1 = c.st[1], s2 = c.st[2], s3 = c.st[3];
    do {
        acc |= load_u64(p - 8) >> count;
        // (63 - count) / 8 bytes come in: 7 - count / 8 for count below 64.
        p += (count >> 3) - 7;
        count |= 56;
        LZFSE_LITERAL(s0, 0);
        LZFSE_LITERAL(s1, 1);
        LZFSE_LITERAL(s2, 2);
        LZFSE_LITERAL(s3, 3);
        out += 4;
    } while (--groups);
    c.acc = acc;
    c.count = static_cast<int>(count);
    c.p = p;
    c.out = out;
    c.st[0] = static_cast<uint32_t>(s0);
    c.st[1] = static_cast<uint32_t>(s1);
    c.st[2] = static_cast<uint32_t>(s2);
    c.st[3] = static_cast<uint32_t>(s3);
}
#undef LZFSE_LITERAL

// Decodes the literal payload into the literal buffer, four per step (the
// buffer's 64 spare bytes take a last partial step).
bool decode_literals(lzfse_decoder_state *s, const BlockHeader &h, const uint8_t *payload)
{
    BitReader in;
    if (!in.init(payload, h.lit_payload, h.lit_bits))
        return false;
    LiteralCursor c{in.acc, in.count, in.p, s->literals,
                    {h.lit_state[0], h.lit_state[1], h.lit_state[2], h.lit_state[3]}};
    uint8_t *const out_end = c.out + h.n_literals;
    while (c.out < out_end) {
        // Every refill needs 8 bytes below p. The first moves p down by
        // (63 - count) / 8 bytes; each later one by at most 5, since a
        // group reads at most 40 bits.
        size_t groups = (static_cast<size_t>(out_end - c.out) + 3) / 4;
        size_t safe = refills_in_reach(c.p - in.begin, (63 - c.count) >> 3, 5);
        if (safe < groups)
            groups = safe;
        if (groups == 0)
            break;
        literals_fast(c, groups, reinterpret_cast<const uint8_t *>(s->lit_table));
    }
    in.acc = c.acc;
    in.count = c.count;
    in.p = c.p;
    uint8_t *out = c.out;
    uint32_t *st = c.st;
    const LitDecoderEntry *entries = s->lit_table;
    for (; out < out_end; out += 4) {
        in.refill();
        for (int q = 0; q < 4; q++) {
            LitDecoderEntry e = entries[st[q]];
            uint32_t v;
            if (!in.read_checked(e.bits, &v))
                return false;
            out[q] = e.symbol;
            st[q] = e.delta + v;
        }
    }
    return true;
}

inline int32_t decode_value(BitReader &in, const ValueDecoderEntry *table, uint16_t *state)
{
    ValueDecoderEntry e = table[*state];
    uint32_t v = in.read(63 - e.shift);
    *state = static_cast<uint16_t>(e.delta + (v >> e.value_bits));
    return e.vbase + static_cast<int32_t>(v & ((1u << e.value_bits) - 1));
}

inline bool decode_value_checked(BitReader &in, const ValueDecoderEntry *table, uint16_t *state,
                                 int32_t *value)
{
    if (in.count < 63 - table[*state].shift)
        return false;
    *value = decode_value(in, table, state);
    return true;
}

// Copies one triple's literals and match, writing at most 32 bytes past
// them (the caller guarantees the room and that the triple is valid).
inline void copy_triple(uint8_t *dst, const uint8_t *lit, uint32_t L, uint32_t M, uint32_t D)
{
    if (M - 1 < 32 && D >= L + M) {
        // A short match whose bytes all lie before the literals: loaded
        // before the literals are stored. Loaded after, its 16-byte steps
        // would reach into them whenever the data repeats every L + M bytes
        // (records with a changing field), and a load spanning a younger
        // store waits until that store reaches the cache.
        zemt_codec::Vec16 a = zemt_codec::load_vec16(dst + L - D);
        zemt_codec::Vec16 b = zemt_codec::load_vec16(dst + L - D + 16);
        std::memcpy(dst, lit, 16);
        for (uint32_t i = 16; i < L; i += 16)
            std::memcpy(dst + i, lit + i, 16);
        zemt_codec::store_vec16(dst + L, a);
        zemt_codec::store_vec16(dst + L + 16, b);
        return;
    }
    // Most runs fit one 16-byte step. A second one without a loop test
    // costs more than the test: each extra store delays the match loads
    // that read recently written output.
    std::memcpy(dst, lit, 16);
    for (uint32_t i = 16; i < L; i += 16)
        std::memcpy(dst + i, lit + i, 16);
    if (M > 0)
        copy_match_wide(dst + L, D, M);
}

// Reads one value with its packed entry: `shift` is 63 - (state bits plus
// extra bits); the state bits come first, the extra bits below them. The
// bits are taken from the top of acc, and count gets the shift added (the
// caller takes 63 off per value).
#define LZFSE_VALUE(table, state, value)                                                   \
    do {                                                                                   \
        const ValueDecoderEntry &e_ = (table)[state];                                      \
        uint32_t sh_ = e_.shift, vb_ = e_.value_bits;                                      \
        uint32_t v_ = static_cast<uint32_t>((acc >> sh_) >> 1);                            \
        acc <<= (~sh_ & 63);                                                               \
        count += static_cast<int>(sh_);                                                    \
        uint32_t x_ = v_ >> vb_;                                                           \
        (state) = e_.delta + x_;                                                           \
        (value) = static_cast<uint32_t>(e_.vbase) + v_ - (x_ << vb_);                      \
    } while (0)

// Makes the compiler finish a value and its next state where they are
// decoded: left to itself, GCC defers the arithmetic of all three values to
// the end of the step and then runs out of registers for the states.
#if defined(__GNUC__)
#define LZFSE_SETTLE(value, state) __asm__("" : "+r"(value), "+r"(state))
#else
#define LZFSE_SETTLE(value, state) ((void)0)
#endif

// Where the triple loops stand; copied in and out of registers.
struct LmdCursor {
    uint64_t acc;
    int count;
    const uint8_t *p;
    uint32_t l_state, m_state, d_state;
    int32_t D;
};

// A decoded triple waiting for its copy.
struct Triple {
    uint16_t L, M;  // at most 315 and 2359
    uint32_t D;
};

// Triples read at most 54 bits (14 + 17 + 23): after a refill (56 bits at
// least) no count test is needed, and every refill after the first moves p
// down by at most 7 bytes.
constexpr int kTripleRefillStep = 7;

// Decodes n triples into out (D as coded: 0 for the previous distance)
// without checking them. The caller has made sure n
// refills find 8 bytes below p. Decoding apart from copying keeps this
// loop's state in registers.
__attribute__((noinline)) void decode_triples(LmdCursor &c, size_t n, const ValueDecoderEntry *tables,
                                              Triple *out)
{
    uint64_t acc = c.acc;
    // Full-width locals: no zero or sign extension where they index or
    // move a pointer.
    int64_t count = c.count;
    const uint8_t *p = c.p;
    uint64_t l = c.l_state, m = c.m_state, d = c.d_state;
    const ValueDecoderEntry *const lt = tables, *const mt = tables + kLStates,
                                   *const dt = tables + kLStates + kMStates;
    static_assert(offsetof(lzfse_decoder_state, m_table) ==
                  offsetof(lzfse_decoder_state, l_table) + sizeof(ValueDecoderEntry) * kLStates);
    static_assert(offsetof(lzfse_decoder_state, d_table) ==
                  offsetof(lzfse_decoder_state, m_table) + sizeof(ValueDecoderEntry) * kMStates);
    Triple *const out_end = out + n;
    do {
        acc |= load_u64(p - 8) >> count;
        p += (count >> 3) - 7;
        count = (count | 56) - 3 * 63;
        uint32_t L, M, D;
        LZFSE_VALUE(lt, l, L);
        LZFSE_SETTLE(L, l);
        LZFSE_VALUE(mt, m, M);
        LZFSE_SETTLE(M, m);
        LZFSE_VALUE(dt, d, D);
        LZFSE_SETTLE(D, d);
        out->L = static_cast<uint16_t>(L);
        out->M = static_cast<uint16_t>(M);
        out->D = D;
        out++;
    } while (out != out_end);
    c.acc = acc;
    c.count = static_cast<int>(count);
    c.p = p;
    c.l_state = static_cast<uint32_t>(l);
    c.m_state = static_cast<uint32_t>(m);
    c.d_state = static_cast<uint32_t>(d);
}

// A match right after one of at least D + kLongRun bytes at the same
// distance D continues a run that the encoder cut at kMaxMValue: the
// region from prev_md - D to the new match repeats every D bytes, so
// prev_md - D + prev_M % D holds the period in phase with the new match,
// with D + 15 bytes of the run after it, all written long before. Below a
// distance of 16 the copy keeps the period in registers and reads nothing.
constexpr uint32_t kLongRun = 256;
inline bool continues_run(uint32_t prev_M, int32_t prev_D, uint32_t M, int32_t D)
{
    return M >= kLongRun && D == prev_D && D >= 16 && prev_M >= static_cast<uint32_t>(D) + kLongRun;
}

// Checks and copies n decoded triples, all of which fit in the room left
// (with 32 bytes to spare); -3 on a triple reaching outside the literals or
// the output. *D_io is the previous distance (-1 for none), kept up to date.
__attribute__((noinline)) int copy_triples(const Triple *t, size_t n, uint8_t **dst_io, const uint8_t **lit_io,
                                           int32_t *D_io, const uint8_t *const dst_begin,
                                           const uint8_t *const lit_end)
{
    uint8_t *dst = *dst_io;
    const uint8_t *lit = *lit_io;
    int32_t D = *D_io;
    int status = 0;
    // The last match: where it started, its length and distance.
    uint8_t *prev_md = nullptr;
    uint32_t prev_M = 0;
    int32_t prev_D = 0;
    for (size_t i = 0; i < n; i++) {
        uint32_t L = t[i].L, M = t[i].M;
        int32_t nd = static_cast<int32_t>(t[i].D);
        D = nd != 0 ? nd : D;
        if (__builtin_expect(D < 0 || L > static_cast<size_t>(lit_end - lit) ||
                                 (M > 0 && static_cast<size_t>(D) > static_cast<size_t>(dst - dst_begin) + L),
                             0)) {
            status = LZFSE_STATUS_ERROR;
            break;
        }
        if (L == 0 && continues_run(prev_M, prev_D, M, D) && dst == prev_md + prev_M) {
            // Read from there, not from the bytes just stored (see
            // copy_match_periods).
            size_t d = static_cast<size_t>(D);
            zemt_codec::copy_match_periods(dst, prev_md - d + prev_M % d, d, M);
        } else {
            copy_triple(dst, lit, L, M, static_cast<uint32_t>(D));
        }
        prev_md = dst + L;
        prev_M = M;
        prev_D = D;
        dst += L + M;
        lit += L;
    }
    *dst_io = dst;
    *lit_io = lit;
    *D_io = D;
    return status;
}

// Decodes and copies triples of the current compressed block.
int decode_lmd(lzfse_decoder_state *s)
{
    uint8_t *const dst_begin = s->dst_begin;
    uint8_t *dst = dst_begin + s->dst_pos;
    uint8_t *const dst_end = dst_begin + s->dst_end;
    const uint8_t *lit = s->literals + s->lit_pos;
    const uint8_t *const lit_end = s->literals + s->n_literals;
    int32_t L = s->L, M = s->M;
    uint32_t matches_left = s->matches_left;
    const ValueDecoderEntry *const tables = s->l_table;

    const uint8_t *const payload = s->src_begin + s->src_pos;
    LmdCursor c{s->bits, s->bit_count, payload + s->bit_pos, s->l_state, s->m_state, s->d_state, s->D};

    int status = 0;
    bool near_end = false;
    for (;;) {
        // A triple left over from a full destination: exact copies of what
        // fits.
        if (L != 0 || M != 0) {
            int32_t n = L < dst_end - dst ? L : static_cast<int32_t>(dst_end - dst);
            std::memcpy(dst, lit, static_cast<size_t>(n));
            dst += n;
            lit += n;
            L -= n;
            if (L == 0) {
                n = M < dst_end - dst ? M : static_cast<int32_t>(dst_end - dst);
                copy_match_exact(dst, static_cast<size_t>(c.D), static_cast<size_t>(n));
                dst += n;
                M -= n;
            }
            if (L > 0 || M > 0) {
                status = LZFSE_STATUS_DST_FULL;
                break;
            }
        }
        if (matches_left == 0)
            break;

        if (!near_end) {
            size_t n = refills_in_reach(c.p - payload, (63 - c.count) >> 3, kTripleRefillStep);
            if (n > matches_left)
                n = matches_left;
            // Batches of triples decoded, then copied when all of them fit.
            while (n != 0) {
                constexpr size_t kBatch = 32;
                Triple batch[kBatch];
                size_t k = n < kBatch ? n : kBatch;
                LmdCursor before = c;
                decode_triples(c, k, tables, batch);
                // Far from the end every batch fits (L is at most 315, M
                // 2359); closer in, add up what it needs.
                bool fits = dst_end - dst >= static_cast<ptrdiff_t>(kBatch * (kMaxLValue + kMaxMValue) + 32);
                if (!fits) {
                    uint32_t total = 0;
                    for (size_t i = 0; i < k; i++)
                        total += uint32_t{batch[i].L} + batch[i].M;
                    fits = static_cast<ptrdiff_t>(total) + 32 <= dst_end - dst;
                }
                if (!fits) {
                    // Near the end of the room: one triple at a time below.
                    c = before;
                    near_end = true;
                    break;
                }
                matches_left -= static_cast<uint32_t>(k);
                n -= k;
                if (copy_triples(batch, k, &dst, &lit, &c.D, dst_begin, lit_end) != 0) {
                    status = LZFSE_STATUS_ERROR;
                    break;
                }
            }
            if (status != 0)
                break;
            if (matches_left == 0)
                break;
        }

        // One triple with checked reads and copies.
        BitReader in;
        in.begin = payload;
        in.p = c.p;
        in.acc = c.acc;
        in.count = c.count;
        in.refill();
        int32_t nl, nm, nd;
        uint16_t ls = static_cast<uint16_t>(c.l_state), ms = static_cast<uint16_t>(c.m_state),
                 ds = static_cast<uint16_t>(c.d_state);
        bool ok = decode_value_checked(in, tables, &ls, &nl) &&
                  decode_value_checked(in, tables + kLStates, &ms, &nm) &&
                  decode_value_checked(in, tables + kLStates + kMStates, &ds, &nd);
        c.acc = in.acc;
        c.count = in.count;
        c.p = in.p;
        if (!ok) {
            status = LZFSE_STATUS_ERROR;
            break;
        }
        c.l_state = ls;
        c.m_state = ms;
        c.d_state = ds;
        matches_left--;
        int32_t D = nd != 0 ? nd : c.D;
        c.D = D;
        if (D < 0 || nl > lit_end - lit ||
            (nm > 0 && static_cast<int64_t>(D) > (dst - dst_begin) + nl)) {
            status = LZFSE_STATUS_ERROR;
            break;
        }
        if (dst_end - dst >= static_cast<ptrdiff_t>(nl) + nm + 32) {
            copy_triple(dst, lit, static_cast<uint32_t>(nl), static_cast<uint32_t>(nm), static_cast<uint32_t>(D));
            dst += nl + nm;
            lit += nl;
        } else {
            L = nl;
            M = nm;
        }
    }

    s->dst_pos = static_cast<uint32_t>(dst - dst_begin);
    s->lit_pos = static_cast<uint32_t>(lit - s->literals);
    s->L = L;
    s->M = M;
    s->D = c.D;
    s->l_state = static_cast<uint16_t>(c.l_state);
    s->m_state = static_cast<uint16_t>(c.m_state);
    s->d_state = static_cast<uint16_t>(c.d_state);
    s->matches_left = matches_left;
    s->bits = c.acc;
    s->bit_count = static_cast<int8_t>(c.count);
    s->bit_pos = static_cast<uint32_t>(c.p - payload);
    if (status == 0) {
        // Block finished: its payload is consumed.
        s->src_pos += s->lmd_size;
        s->magic = 0;
    }
    return status;
}
#undef LZFSE_VALUE
#undef LZFSE_SETTLE

// Starts a "bvx1" or "bvx2" block at src_pos; -1 leaves everything as it was.
int start_compressed_block(lzfse_decoder_state *s, uint32_t magic)
{
    const uint8_t *p = s->src_begin + s->src_pos;
    uint32_t avail = s->src_end - s->src_pos;
    BlockHeader h;
    uint32_t header_size;
    if (magic == kMagicV1) {
        if (avail < kV1HeaderSize)
            return LZFSE_STATUS_SRC_EMPTY;
        parse_v1(&h, p);
        header_size = kV1HeaderSize;
    } else {
        if (avail < kV2FixedHeaderSize)
            return LZFSE_STATUS_SRC_EMPTY;
        header_size = parse_v2_fixed(&h, p);
        if (header_size < kV2FixedHeaderSize || header_size > kV2MaxHeaderSize ||
            (header_size == kV2FixedHeaderSize && s->mode != 2))
            return LZFSE_STATUS_ERROR;
        // Wait for the whole block before decoding its tables, so that a
        // stream fed in small pieces does not decode them again and again.
        if (static_cast<uint64_t>(header_size) + h.lit_payload + h.lmd_payload > avail)
            return LZFSE_STATUS_SRC_EMPTY;
        if (header_size == kV2FixedHeaderSize) {
            std::memcpy(h.freq, s->shared_tables, sizeof h.freq);
        } else if (!decode_freq_table(h.freq, p + kV2FixedHeaderSize,
                                      header_size - kV2FixedHeaderSize)) {
            return LZFSE_STATUS_ERROR;
        }
    }
    if (!header_valid(h, s->literal_capacity))
        return LZFSE_STATUS_ERROR;
    if (static_cast<uint64_t>(header_size) + h.lit_payload + h.lmd_payload > avail)
        return LZFSE_STATUS_SRC_EMPTY;

    build_value_decoder(s->l_table, kLStates, kLSymbols, h.freq + kFreqL, kLSymbolVBits, kLSymbolVBase);
    build_value_decoder(s->m_table, kMStates, kMSymbols, h.freq + kFreqM, kMSymbolVBits, kMSymbolVBase);
    build_value_decoder(s->d_table, kDStates, kDSymbols, h.freq + kFreqD, kDSymbolVBits, kDSymbolVBase);
    build_lit_decoder(s->lit_table, kLitStates, kLitSymbols, h.freq + kFreqLit);

    if (!decode_literals(s, h, p + header_size))
        return LZFSE_STATUS_ERROR;

    const uint8_t *lmd = p + header_size + h.lit_payload;
    BitReader in;
    if (!in.init(lmd, h.lmd_payload, h.lmd_bits))
        return LZFSE_STATUS_ERROR;

    s->src_pos += header_size + h.lit_payload;
    s->lmd_size = h.lmd_payload;
    s->bits = in.acc;
    s->bit_count = static_cast<int8_t>(in.count);
    s->bit_pos = static_cast<uint32_t>(in.p - lmd);
    s->l_state = h.l_state;
    s->m_state = h.m_state;
    s->d_state = h.d_state;
    s->matches_left = h.n_matches;
    s->n_literals = h.n_literals;
    s->lit_pos = 0;
    s->L = s->M = 0;
    s->D = -1;
    s->magic = magic;
    return 0;
}

int decode_raw(lzfse_decoder_state *s)
{
    uint32_t n = s->raw_left;
    uint32_t src_left = s->src_end - s->src_pos, dst_left = s->dst_end - s->dst_pos;
    if (n > src_left)
        n = src_left;
    if (n > dst_left)
        n = dst_left;
    if (n)
        std::memcpy(s->dst_begin + s->dst_pos, s->src_begin + s->src_pos, n);
    s->src_pos += n;
    s->dst_pos += n;
    s->raw_left -= n;
    if (s->raw_left == 0) {
        s->magic = 0;
        return 0;
    }
    return s->dst_pos == s->dst_end ? LZFSE_STATUS_DST_FULL : LZFSE_STATUS_SRC_EMPTY;
}

int decode_lzvn_block(lzfse_decoder_state *s)
{
    uint32_t src_left = s->src_end - s->src_pos;
    if (!s->lzvn_ended) {
        uint32_t dst_left = s->dst_end - s->dst_pos;
        bool whole_payload = s->payload_left <= src_left;
        uint32_t in_n = whole_payload ? s->payload_left : src_left;
        uint32_t out_n = s->raw_left < dst_left ? s->raw_left : dst_left;

        lzvn_decoder_state v{};
        v.src = s->src_begin + s->src_pos;
        v.src_end = v.src + in_n;
        v.dst = s->dst_begin + s->dst_pos;
        v.dst_begin = s->dst_begin;
        v.dst_end = v.dst + out_n;
        v.d_prev = s->prev_distance;
        v.L = static_cast<uint32_t>(s->L);
        v.M = static_cast<uint32_t>(s->M);
        v.D = static_cast<uint32_t>(s->D);
        const uint8_t *src0 = v.src;
        uint8_t *dst0 = v.dst;
        lzvn_decode_status st = lzvnDecode(&v);

        uint32_t consumed = static_cast<uint32_t>(v.src - src0);
        uint32_t produced = static_cast<uint32_t>(v.dst - dst0);
        s->src_pos += consumed;
        s->dst_pos += produced;
        s->payload_left -= consumed;
        s->raw_left -= produced;
        src_left -= consumed;
        s->prev_distance = static_cast<uint32_t>(v.d_prev);
        s->L = static_cast<int32_t>(v.L);
        s->M = static_cast<int32_t>(v.M);
        s->D = static_cast<int32_t>(v.D);

        switch (st) {
        case LZVN_DECODE_END:
            if (s->raw_left != 0 || s->L != 0 || s->M != 0)
                return LZFSE_STATUS_ERROR;
            s->lzvn_ended = 1;
            break;
        case LZVN_DECODE_OUTPUT_FULL:
            // Full because the block's declared size is used up: the data
            // goes on past it.
            if (s->raw_left == 0)
                return LZFSE_STATUS_ERROR;
            return LZFSE_STATUS_DST_FULL;
        case LZVN_DECODE_NEEDS_INPUT:
            // With the whole payload in view, the payload itself ran out.
            return whole_payload ? LZFSE_STATUS_ERROR : LZFSE_STATUS_SRC_EMPTY;
        default:
            return LZFSE_STATUS_ERROR;
        }
    }
    // Skip the padding after the end opcode.
    uint32_t n = s->payload_left < src_left ? s->payload_left : src_left;
    s->src_pos += n;
    s->payload_left -= n;
    if (s->payload_left != 0)
        return LZFSE_STATUS_SRC_EMPTY;
    s->magic = 0;
    s->L = s->M = s->D = 0;
    return 0;
}

} // namespace

namespace zemt_lzfse {

void decoder_init(lzfse_decoder_state *s, uint32_t literal_capacity)
{
    s->literal_capacity = literal_capacity;
    s->D = -1;
}

} // namespace zemt_lzfse

extern "C" int lzfseDecode(lzfse_decoder_state *s)
{
    for (;;) {
        int st;
        switch (s->magic) {
        case 0: {
            uint32_t avail = s->src_end - s->src_pos;
            if (avail < 4)
                return LZFSE_STATUS_SRC_EMPTY;
            const uint8_t *p = s->src_begin + s->src_pos;
            uint32_t magic = load_u32(p);
            switch (magic) {
            case kMagicEnd:
                s->src_pos += 4;
                s->end_of_stream = 1;
                return LZFSE_STATUS_OK;
            case kMagicRaw:
                if (avail < 8)
                    return LZFSE_STATUS_SRC_EMPTY;
                s->raw_left = load_u32(p + 4);
                s->src_pos += 8;
                s->magic = magic;
                break;
            case kMagicLzvn:
                if (avail < 12)
                    return LZFSE_STATUS_SRC_EMPTY;
                s->raw_left = load_u32(p + 4);
                s->payload_left = load_u32(p + 8);
                s->prev_distance = 0;
                s->L = s->M = s->D = 0;
                s->lzvn_ended = 0;
                s->src_pos += 12;
                s->magic = magic;
                break;
            case kMagicV1:
            case kMagicV2:
                st = start_compressed_block(s, magic);
                if (st != 0)
                    return st;
                break;
            default:
                return LZFSE_STATUS_ERROR;
            }
            break;
        }
        case kMagicRaw:
            st = decode_raw(s);
            if (st != 0)
                return st;
            break;
        case kMagicLzvn:
            st = decode_lzvn_block(s);
            if (st != 0)
                return st;
            break;
        case kMagicV1:
        case kMagicV2:
            st = decode_lmd(s);
            if (st != 0)
                return st;
            break;
        default:
            return LZFSE_STATUS_ERROR;
        }
    }
}

extern "C" uint32_t lzfse_decode_scratch_size(void) { return sizeof(lzfse_decoder_state); }
extern "C" uint32_t lzfse_small_blocks_decode_scratch_size(void)
{
    return offsetof(lzfse_decoder_state, literals) + kSmallLiteralsPerBlock + 64;
}

extern "C" uint32_t lzfse_decode_buffer(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                                        uint32_t src_size, void *scratch, int small_blocks)
{
    uint32_t size = small_blocks ? lzfse_small_blocks_decode_scratch_size() : lzfse_decode_scratch_size();
    void *own = nullptr;
    if (!scratch) {
        own = std::malloc(size);
        if (!own)
            return 0;
        scratch = own;
    }
    std::memset(scratch, 0, size);
    auto *s = static_cast<lzfse_decoder_state *>(scratch);
    decoder_init(s, small_blocks ? kSmallLiteralsPerBlock : kLiteralsPerBlock);
    s->src_begin = src;
    s->src_end = src_size;
    s->dst_begin = dst;
    s->dst_end = dst_size;
    int st = lzfseDecode(s);
    uint32_t written = s->dst_pos;
    if (own)
        std::free(own);
    if (st == LZFSE_STATUS_OK)
        return written;
    if (st == LZFSE_STATUS_DST_FULL)
        return dst_size;
    return 0;
}
