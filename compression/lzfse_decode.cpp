// LZFSE block decoder: the resumable state machine over "bvx-", "bvx1",
// "bvx2", "bvxn" and "bvx$" blocks, and the buffer entry.
#include "compression/codec_internal.h"
#include "compression/lzfse_internal.h"
#include "compression/lzvn.h"

#include <cstdlib>

using namespace zemt_lzfse;
using zemt_codec::load_u16;
using zemt_codec::load_u32;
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

// Decodes the literal payload into the literal buffer, four per step.
bool decode_literals(lzfse_decoder_state *s, const BlockHeader &h, const uint8_t *payload)
{
    BitReader in;
    if (!in.init(payload, h.lit_payload, h.lit_bits))
        return false;
    uint32_t st[4] = {h.lit_state[0], h.lit_state[1], h.lit_state[2], h.lit_state[3]};
    const LitDecoderEntry *table = s->lit_table;
    uint8_t *out = s->literals;
    for (uint32_t i = 0; i < h.n_literals; i += 4) {
        in.refill();
        if (in.count >= 40) {
            for (int q = 0; q < 4; q++) {
                LitDecoderEntry e = table[st[q]];
                out[i + q] = e.symbol;
                st[q] = static_cast<uint32_t>(e.delta + static_cast<int32_t>(in.read(e.k)));
            }
        } else {
            for (int q = 0; q < 4; q++) {
                LitDecoderEntry e = table[st[q]];
                uint32_t v;
                if (!in.read_checked(e.k, &v))
                    return false;
                out[i + q] = e.symbol;
                st[q] = static_cast<uint32_t>(e.delta + static_cast<int32_t>(v));
            }
        }
    }
    return true;
}

inline int32_t decode_value(BitReader &in, const ValueDecoderEntry *table, uint16_t *state)
{
    ValueDecoderEntry e = table[*state];
    uint32_t v = in.read(e.total_bits);
    *state = static_cast<uint16_t>(e.delta + static_cast<int32_t>(v >> e.value_bits));
    return e.vbase + static_cast<int32_t>(v & ((1u << e.value_bits) - 1));
}

inline bool decode_value_checked(BitReader &in, const ValueDecoderEntry *table, uint16_t *state,
                                 int32_t *value)
{
    if (in.count < table[*state].total_bits)
        return false;
    *value = decode_value(in, table, state);
    return true;
}

// Row d: the byte indices i mod d of a 16-byte vector repeating a d-byte
// pattern (lanes of row 0 unused), and how far one such vector advances.
struct PatternTable {
    uint8_t index[16][16];
    uint8_t step[16];
    constexpr PatternTable() : index(), step()
    {
        for (int d = 1; d < 16; d++) {
            for (int i = 0; i < 16; i++)
                index[d][i] = static_cast<uint8_t>(i % d);
            step[d] = static_cast<uint8_t>(16 - 16 % d);
        }
    }
};
constexpr PatternTable kPattern;

// Copies a match of m bytes from d back, writing at most 32 bytes past the
// match's end (the caller guarantees the room).
inline void copy_match_wide(uint8_t *dst, uint32_t d, uint32_t m)
{
    const uint8_t *src = dst - d;
    if (d >= 32) {
        std::memcpy(dst, src, 16);
        std::memcpy(dst + 16, src + 16, 16);
        for (uint32_t i = 32; i < m; i += 16)
            std::memcpy(dst + i, src + i, 16);
        return;
    }
    if (d >= 16) {
        std::memcpy(dst, src, 16);
        for (uint32_t i = 16; i < m; i += 16)
            std::memcpy(dst + i, src + i, 16);
        return;
    }
    uint64_t lo, hi;
    switch (d) {
    case 1:
        lo = hi = 0x0101010101010101ull * src[0];
        break;
    case 2:
        lo = hi = 0x0001000100010001ull * load_u16(src);
        break;
    case 4:
        lo = hi = 0x0000000100000001ull * load_u32(src);
        break;
    case 8:
        lo = hi = load_u64(src);
        break;
    default: {
        uint8_t pat[16];
        for (int j = 0; j < 16; j++)
            pat[j] = src[kPattern.index[d][j]];
        std::memcpy(&lo, pat, 8);
        std::memcpy(&hi, pat + 8, 8);
        break;
    }
    }
    // Advancing by a multiple of d keeps the pattern's phase.
    const uint32_t step = kPattern.step[d];
    for (uint32_t i = 0; i < m; i += step) {
        std::memcpy(dst + i, &lo, 8);
        std::memcpy(dst + i + 8, &hi, 8);
    }
}

// Decodes and copies triples of the current compressed block.
int decode_lmd(lzfse_decoder_state *s)
{
    uint8_t *const dst_begin = s->dst_begin;
    uint8_t *dst = dst_begin + s->dst_pos;
    uint8_t *const dst_end = dst_begin + s->dst_end;
    const uint8_t *lit = s->literals + s->lit_pos;
    const uint8_t *const lit_end = s->literals + s->n_literals;
    int32_t L = s->L, M = s->M, D = s->D;
    uint16_t l_state = s->l_state, m_state = s->m_state, d_state = s->d_state;
    uint32_t matches_left = s->matches_left;

    BitReader in;
    in.begin = s->src_begin + s->src_pos;
    in.p = in.begin + s->bit_pos;
    in.acc = s->bits;
    in.count = s->bit_count;

    int status = 0;
    for (;;) {
        if (L == 0 && M == 0) {
            if (matches_left == 0)
                break;
            in.refill();
            int32_t nl, nm, nd;
            if (in.count >= 56) {
                nl = decode_value(in, s->l_table, &l_state);
                nm = decode_value(in, s->m_table, &m_state);
                nd = decode_value(in, s->d_table, &d_state);
            } else if (!decode_value_checked(in, s->l_table, &l_state, &nl) ||
                       !decode_value_checked(in, s->m_table, &m_state, &nm) ||
                       !decode_value_checked(in, s->d_table, &d_state, &nd)) {
                status = LZFSE_STATUS_ERROR;
                break;
            }
            matches_left--;
            D = nd != 0 ? nd : D;
            if (D < 0 || nl > lit_end - lit ||
                (nm > 0 && static_cast<int64_t>(D) > (dst - dst_begin) + nl)) {
                status = LZFSE_STATUS_ERROR;
                break;
            }
            L = nl;
            M = nm;
            if (dst_end - dst >= static_cast<ptrdiff_t>(L) + M + 32) {
                // Most runs fit two 16-byte steps: take them without a loop test.
                std::memcpy(dst, lit, 16);
                std::memcpy(dst + 16, lit + 16, 16);
                for (int32_t i = 32; i < L; i += 16)
                    std::memcpy(dst + i, lit + i, 16);
                dst += L;
                lit += L;
                if (M > 0)
                    copy_match_wide(dst, static_cast<uint32_t>(D), static_cast<uint32_t>(M));
                dst += M;
                L = M = 0;
                continue;
            }
        }
        // Near the end of the destination: one byte at a time.
        while (L > 0 && dst < dst_end) {
            *dst++ = *lit++;
            L--;
        }
        while (L == 0 && M > 0 && dst < dst_end) {
            *dst = *(dst - D);
            dst++;
            M--;
        }
        if (L > 0 || M > 0) {
            status = LZFSE_STATUS_DST_FULL;
            break;
        }
    }

    s->dst_pos = static_cast<uint32_t>(dst - dst_begin);
    s->lit_pos = static_cast<uint32_t>(lit - s->literals);
    s->L = L;
    s->M = M;
    s->D = D;
    s->l_state = l_state;
    s->m_state = m_state;
    s->d_state = d_state;
    s->matches_left = matches_left;
    s->bits = in.acc;
    s->bit_count = static_cast<int8_t>(in.count);
    s->bit_pos = static_cast<uint32_t>(in.p - in.begin);
    if (status == 0) {
        // Block finished: its payload is consumed.
        s->src_pos += s->lmd_size;
        s->magic = 0;
    }
    return status;
}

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
