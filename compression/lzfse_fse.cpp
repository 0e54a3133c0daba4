// LZFSE entropy layer: value-to-symbol maps, the frequency-table code of
// "bvx2" headers, FSE table construction and frequency normalisation.
#include "compression/lzfse_internal.h"

#include <algorithm>
#include <bit>

namespace zemt_lzfse {

namespace {

// Maps L, M and D values to symbols, scales symbol counts to frequencies that fill the FSE state
// space, packs those frequencies into header bytes and back, and builds decoder and encoder tables
// from them. k_of gives the shift that brings f << k into nstates to 2 * nstates - 1, for nstates
// a power of two; a state transition then costs k or k - 1 bits. Both kinds of table hand out
// states in ascending symbol order, so they match only when built from the same frequencies.
// Nothing is kept between calls.
inline int k_of(uint32_t f, int nstates)
{
    return std::countl_zero(f) - std::countl_zero(static_cast<uint32_t>(nstates));
}

} // namespace

int l_symbol(uint32_t v)
{
    if (v < 16)
        return static_cast<int>(v);
    // The limits are the bases of symbols 17 to 19 in kLSymbolVBase. Symbol 19 has 8 extra bits,
    // so 60 + 255 = 315 is the largest value it can carry.
    return v < 20 ? 16 : v < 28 ? 17 : v < 60 ? 18 : 19;
}

int m_symbol(uint32_t v)
{
    if (v < 16)
        return static_cast<int>(v);
    return v < 24 ? 16 : v < 56 ? 17 : v < 312 ? 18 : 19;
}

int d_symbol(uint32_t v)
{
    // Base + 4 of symbol 4e + j is (4 + j) << e.
    uint32_t w = v + 4;
    // w is at least 4, so e is never negative, and w >> e keeps the top three bits, 4 to 7. For v
    // = 100, w is 104 and e is 4, giving symbol 16 + 6 - 4 = 18, whose base is 92.
    int e = std::bit_width(w) - 3;
    return 4 * e + static_cast<int>(w >> e) - 4;
}

// A low nibble of 7 announces four value bits and 15 announces ten, so v must not exceed 24 + 1023
// = 1047, or its bits spill into the next code. v = 10 gives 7 | (2 << 4) = 39 in 8 bits.
void freq_code(uint32_t v, uint32_t *bits, int *length)
{
    static constexpr uint8_t small_bits[8] = {0, 2, 1, 5, 3, 11, 19, 27};
    static constexpr uint8_t small_len[8] = {2, 2, 3, 3, 5, 5, 5, 5};
    if (v < 8) {
        *bits = small_bits[v];
        *length = small_len[v];
    } else if (v < 24) {
        *bits = 7 | ((v - 8) << 4);
        *length = 8;
    } else {
        *bits = 15 | ((v - 24) << 4);
        *length = 14;
    }
}

uint32_t encode_freq_table(uint8_t *out, uint32_t room, const uint16_t freq[kFreqCount])
{
    uint64_t acc = 0;
    int count = 0;
    uint32_t n = 0;
    for (int i = 0; i < kFreqCount; i++) {
        uint32_t bits;
        int len;
        freq_code(freq[i], &bits, &len);
        acc |= static_cast<uint64_t>(bits) << count;
        count += len;
        while (count >= 8) {
            // 360 codes of at least 2 bits take 90 bytes or more, so 0 cannot be mistaken for a
            // real size. Bytes already written stay in out.
            if (n == room)
                return 0;
            out[n++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            count -= 8;
        }
    }
    if (count > 0) {
        if (n == room)
            return 0;
        out[n++] = static_cast<uint8_t>(acc);
    }
    return n;
}

bool decode_freq_table(uint16_t freq[kFreqCount], const uint8_t *in, uint32_t size)
{
    // Indexed by the next five bits; a shorter code fills every slot that shares its low bits.
    // Slots 7 and 23 both mean the 8-bit form, because bit 4 already belongs to its value.
    static constexpr uint8_t len_of[32] = {2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14,
                                           2, 3, 2, 5, 2, 3, 2, 8, 2, 3, 2, 5, 2, 3, 2, 14};
    static constexpr uint8_t value_of[32] = {0, 2, 1, 4, 0, 3, 1, 0, 0, 2, 1, 5, 0, 3, 1, 0,
                                             0, 2, 1, 6, 0, 3, 1, 0, 0, 2, 1, 7, 0, 3, 1, 0};
    uint64_t acc = 0;
    int count = 0;
    uint32_t n = 0;
    for (int i = 0; i < kFreqCount; i++) {
        while (count <= 56 && n < size) {
            acc |= static_cast<uint64_t>(in[n++]) << count;
            count += 8;
        }
        uint32_t b = static_cast<uint32_t>(acc) & 31;
        int len = len_of[b];
        if (len > count)
            return false;  // the code runs past the header
        uint32_t v;
        if (len == 8)
            v = 8 + ((acc >> 4) & 15);
        else if (len == 14)
            v = 24 + ((acc >> 4) & 1023);
        else
            v = value_of[b];
        freq[i] = static_cast<uint16_t>(v);
        acc >>= len;
        count -= len;
    }
    // Every byte read and fewer than 8 bits left over.
    return n == size && count < 8;
}

uint32_t freq_sum(const uint16_t *freq, int nsymbols)
{
    uint32_t sum = 0;
    for (int i = 0; i < nsymbols; i++)
        sum += freq[i];
    return sum;
}

namespace {

// Deals the states out to the symbols in order, f states for a symbol of
// frequency f, and calls entry(state, symbol, k, delta) for each: k state
// bits are read there and added to delta. Returns the count dealt, which
// is below nstates where the frequencies sum to less.
template <typename Entry>
int spread_states(int nstates, int nsymbols, const uint16_t *freq, Entry &&entry)
{
    int n = 0;
    for (int s = 0; s < nsymbols; s++) {
        int f = freq[s];
        if (f == 0)
            continue;
        int k = k_of(static_cast<uint32_t>(f), nstates);
        // j0 states read k bits and the rest k - 1, so their target ranges cover 0 to nstates - 1
        // exactly once. With f = 5 and nstates = 64, k is 4 and j0 is 3: ranges of 16 start at 16,
        // 32 and 48, ranges of 8 at 0 and 8. A power-of-two f has j0 = f, so k - 1 is not used
        // when k is 0.
        int j0 = ((2 * nstates) >> k) - f;
        for (int j = 0; j < f; j++, n++) {
            if (j < j0)
                entry(n, s, k, ((f + j) << k) - nstates);
            else
                entry(n, s, k - 1, (j - j0) << (k - 1));
        }
    }
    return n;
}

} // namespace

void build_lit_decoder(LitDecoderEntry *table, int nstates, int nsymbols, const uint16_t *freq)
{
    int n = spread_states(nstates, nsymbols, freq, [&](int i, int s, int k, int delta) {
        table[i] = LitDecoderEntry{static_cast<uint8_t>(s), static_cast<uint8_t>(k), static_cast<uint16_t>(delta)};
    });
    // States no symbol owns decode as symbol 0 and stay put; such a table
    // codes nothing that lands there.
    for (; n < nstates; n++)
        table[n] = LitDecoderEntry{0, 0, static_cast<uint16_t>(n)};
}

void build_value_decoder(ValueDecoderEntry *table, int nstates, int nsymbols, const uint16_t *freq,
                         const uint8_t *vbits, const int32_t *vbase)
{
    int n = spread_states(nstates, nsymbols, freq, [&](int i, int s, int k, int delta) {
        table[i] = ValueDecoderEntry{static_cast<uint8_t>(63 - k - vbits[s]), vbits[s],
                                     static_cast<uint16_t>(delta), vbase[s]};
    });
    // Unowned states read no bits, yield value 0 and lead back to themselves.
    for (; n < nstates; n++)
        table[n] = ValueDecoderEntry{63, 0, static_cast<uint16_t>(n), 0};
}

void build_encoder(EncoderEntry *table, int nstates, int nsymbols, const uint16_t *freq)
{
    int offset = 0;
    for (int s = 0; s < nsymbols; s++) {
        int f = freq[s];
        EncoderEntry e{};
        if (f != 0) {
            int k = k_of(static_cast<uint32_t>(f), nstates);
            e.k = static_cast<int16_t>(k);
            // Inverse of spread_states: states from s0 up emit k bits and go to (state >> k) +
            // delta0, lower ones emit k - 1 and use delta1. With f = 5 of 64, s0 is 16 and delta0
            // is offset - 1, so state 16 goes to offset, the entry whose range starts at 16.
            e.s0 = static_cast<int16_t>((f << k) - nstates);
            e.delta0 = static_cast<int16_t>(offset - f + (nstates >> k));
            e.delta1 = k > 0 ? static_cast<int16_t>(offset - f + (nstates >> (k - 1))) : 0;
        }
        table[s] = e;
        offset += f;
    }
}

void normalize_freqs(uint16_t *freq, const uint32_t *counts, int nsymbols, int nstates)
{
    uint64_t total = 0;
    for (int i = 0; i < nsymbols; i++)
        total += counts[i];
    int shift = std::countl_zero(static_cast<uint32_t>(nstates)) - 1;
    uint64_t step = total ? (uint64_t{1} << 31) / total : 0;
    int sum = 0, max_f = 0, max_s = 0;
    for (int i = 0; i < nsymbols; i++) {
        // The shift leaves twice the scaled count, so adding 1 and halving rounds to nearest. A
        // count of 1 in 5 with 64 states gives 25, then 13.
        int f = static_cast<int>(((counts[i] * step >> shift) + 1) >> 1);
        if (f == 0 && counts[i] != 0)
            f = 1;
        if (f > max_f) {
            max_f = f;
            max_s = i;
        }
        freq[i] = static_cast<uint16_t>(f);
        sum += f;
    }
    int overrun = sum - nstates;
    // A shortage (negative overrun) or a small excess goes to the most frequent symbol, which
    // keeps over three quarters of its share. With all counts zero, symbol 0 receives every state.
    if (overrun < (max_f >> 2)) {
        freq[max_s] = static_cast<uint16_t>(freq[max_s] - overrun);
        return;
    }
    // Each pass takes a larger part of what symbols hold above 1: an eighth, a quarter, a half,
    // then all of it. None drops to 0, and the excess is used up provided the used symbols do not
    // outnumber the states.
    for (int shift_pass = 3; shift_pass >= 0 && overrun > 0; shift_pass--) {
        for (int i = 0; i < nsymbols && overrun > 0; i++) {
            if (freq[i] <= 1)
                continue;
            int give = std::min((freq[i] - 1) >> shift_pass, overrun);
            freq[i] = static_cast<uint16_t>(freq[i] - give);
            overrun -= give;
        }
    }
}

void normalize_freqs_sorted(uint16_t *freq, const uint32_t *counts, int nsymbols, int nstates)
{
    struct Entry {
        uint32_t count;
        uint32_t symbol;
    };
    Entry e[kLitSymbols];
    int used = 0;
    uint64_t total = 0;
    for (int i = 0; i < nsymbols; i++) {
        freq[i] = 0;
        if (counts[i]) {
            e[used++] = Entry{counts[i], static_cast<uint32_t>(i)};
            total += counts[i];
        }
    }
    if (used == 0) {
        // Nothing to code: give every state to symbol 0 so that the tables
        // stay well formed.
        freq[0] = static_cast<uint16_t>(nstates);
        return;
    }
    // Rarest first, so states spent on raising symbols to 1 come out of the shares of more
    // frequent ones. Ties break on symbol because std::sort is not stable.
    std::sort(e, e + used, [](const Entry &a, const Entry &b) {
        return a.count != b.count ? a.count < b.count : a.symbol < b.symbol;
    });
    int left = nstates;
    for (int i = 0; i < used; i++) {
        int f;
        if (i == used - 1) {
            f = left;
        } else {
            // Share of what remains, not of the whole. Counts 1, 1 and 98 over 64 states give 1, 1
            // and 62.
            f = static_cast<int>(static_cast<double>(left) * e[i].count / static_cast<double>(total));
            if (f < 1)
                f = 1;
        }
        freq[e[i].symbol] = static_cast<uint16_t>(f);
        left -= f;
        total -= e[i].count;
    }
}

} // namespace zemt_lzfse
