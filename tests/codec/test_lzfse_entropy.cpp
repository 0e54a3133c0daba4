// LZFSE entropy layer on its own: frequency-table code, FSE tables, value
// symbols and frequency normalisation.
#include "compression/lzfse_internal.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace zemt_lzfse;

namespace {

// The code of a frequency value written straight from the format's table:
// low bits (from bit 0 up) and length.
void note_code(uint32_t v, uint32_t *bits, int *len)
{
    // The code is read from bit 0 upwards and no code is the start of another. Low bits 00 and 10
    // are complete, 01 takes one more bit, 011 takes two more, 0111 takes four more and 1111 takes
    // ten more.
    switch (v) {
    case 0: *bits = 0b00; *len = 2; return;
    case 1: *bits = 0b10; *len = 2; return;
    case 2: *bits = 0b001; *len = 3; return;
    case 3: *bits = 0b101; *len = 3; return;
    case 4: *bits = 0b00011; *len = 5; return;
    case 5: *bits = 0b01011; *len = 5; return;
    case 6: *bits = 0b10011; *len = 5; return;
    case 7: *bits = 0b11011; *len = 5; return;
    }
    // The payload sits above the 4-bit prefix. For example 10 gives 0b0111 | 2 << 4 = 0x27 in 8
    // bits, and 1047 gives 1023 << 4 | 15 = 0x3FFF in 14 bits.
    if (v < 24) {
        *bits = 0b0111 | (v - 8) << 4;
        *len = 8;
    } else {
        *bits = 0b1111 | (v - 24) << 4;
        *len = 14;
    }
}

TEST(LzfseFreqCode, EveryValueMatchesTheTableAndReadsBack)
{
    // 1047 is the largest value the code can hold: 24 plus a 10-bit payload of 1023.
    for (uint32_t v = 0; v <= 1047; v++) {
        uint32_t want_bits, bits;
        int want_len, len;
        note_code(v, &want_bits, &want_len);
        freq_code(v, &bits, &len);
        ASSERT_EQ(len, want_len) << v;
        ASSERT_EQ(bits, want_bits) << v;

        // Alone in a table of zeros, at the front and at the back.
        for (int at : {0, kFreqCount - 1}) {
            // At the back, the tested code starts at bit 718, after 359 two-bit zeros, so it
            // begins inside a byte and may cross into the next ones.
            uint16_t freq[kFreqCount] = {};
            freq[at] = static_cast<uint16_t>(v);
            // Room for the worst case: 360 codes of 14 bits are 5040 bits, or 630 bytes.
            uint8_t buf[800];
            uint32_t n = encode_freq_table(buf, sizeof buf, freq);
            // The bit count is rounded up to whole bytes: for 1047 it is 718 + 14 = 732 bits,
            // hence 92 bytes.
            ASSERT_EQ(n, (2 * (kFreqCount - 1) + want_len + 7) / 8u);
            uint16_t back[kFreqCount];
            ASSERT_TRUE(decode_freq_table(back, buf, n)) << v;
            ASSERT_EQ(0, std::memcmp(back, freq, sizeof freq)) << v;
        }
    }
}

TEST(LzfseFreqCode, RejectsShortCodesAndLeftoverBytes)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (int round = 0; round < 50; round++) {
        uint16_t freq[kFreqCount];
        // About a third of the values come from the full range and the rest from 0 to 7, so short
        // and long codes mix and the table ends at varying bit positions.
        for (auto &f : freq)
            f = static_cast<uint16_t>(rng() % 3 == 0 ? rng() % 1048 : rng() % 8);
        // Zeroed because the n + 1 call below also reads the byte after the code, which the
        // encoder need not have written.
        uint8_t buf[800] = {};
        uint32_t n = encode_freq_table(buf, sizeof buf, freq);
        ASSERT_GT(n, 0u);
        uint16_t back[kFreqCount];
        EXPECT_TRUE(decode_freq_table(back, buf, n));
        // The last byte holds at least one bit of the final code, so dropping it must be noticed.
        // One byte too many leaves 8 or more unused bits, while up to 7 are normal padding.
        EXPECT_FALSE(decode_freq_table(back, buf, n - 1)) << "code ends early";
        EXPECT_FALSE(decode_freq_table(back, buf, n + 1)) << "8 bits left over";
    }
    // 359 zeros and one 2 need 721 bits: 91 bytes with 7 bits spare is fine.
    uint16_t freq[kFreqCount] = {};
    freq[0] = 2;
    uint8_t buf[100] = {};
    ASSERT_EQ(encode_freq_table(buf, sizeof buf, freq), 91u);
    uint16_t back[kFreqCount];
    EXPECT_TRUE(decode_freq_table(back, buf, 91));
    EXPECT_EQ(back[0], 2);
}

TEST(LzfseSymbols, ValueToSymbolAtEveryBase)
{
    struct Case {
        const int32_t *base;
        const uint8_t *bits;
        int n;
        int (*sym)(uint32_t);
        uint32_t largest;
    };
    // The last column is the largest value each alphabet can express. For L and M these are the
    // 315 and 2359 at which lzfsePushMatch splits long runs and matches.
    const Case cases[] = {
        {kLSymbolVBase, kLSymbolVBits, 20, l_symbol, 315},
        {kMSymbolVBase, kMSymbolVBits, 20, m_symbol, 2359},
        {kDSymbolVBase, kDSymbolVBits, 64, d_symbol, 262139},
    };
    for (const Case &c : cases) {
        for (int s = 0; s < c.n; s++) {
            uint32_t b = static_cast<uint32_t>(c.base[s]);
            EXPECT_EQ(c.sym(b), s) << b;
            if (s > 0) {
                EXPECT_EQ(c.sym(b - 1), s - 1) << b - 1;
            }
            // A symbol covers 2^bits values from its base, and the next base must follow directly,
            // without gap or overlap. D symbol 4 has base 4 and one extra bit, so it covers 4 and
            // 5, and symbol 5 starts at 6.
            if (s + 1 < c.n) {
                EXPECT_EQ(b + (1u << c.bits[s]), static_cast<uint32_t>(c.base[s + 1])) << s;
            }
        }
        // The last symbol has no successor to compare with, so the end of its range is checked
        // against the stated maximum.
        uint32_t top = static_cast<uint32_t>(c.base[c.n - 1]) + (1u << c.bits[c.n - 1]) - 1;
        EXPECT_EQ(top, c.largest);
        EXPECT_EQ(c.sym(c.largest), c.n - 1);
    }
}

// Every encoder step must land on a decoder state that reads the same bits
// back and returns to the encoder's state.
void check_inverse(const std::vector<uint16_t> &freq, int nstates)
{
    // The frequencies must not add up to more than nstates: dec has one entry per state and is
    // indexed by their running sum. A failed ASSERT leaves only this function, so the calling test
    // goes on to its next table.
    int nsym = static_cast<int>(freq.size());
    std::vector<LitDecoderEntry> dec(nstates);
    std::vector<EncoderEntry> enc(nsym);
    build_lit_decoder(dec.data(), nstates, nsym, freq.data());
    build_encoder(enc.data(), nstates, nsym, freq.data());
    int offset = 0;
    for (int s = 0; s < nsym; s++) {
        int f = freq[s];
        for (int j = 0; j < f; j++)
            ASSERT_EQ(dec[offset + j].symbol, s) << "states are owned in symbol order";
        // From here on symbol s owns the states from offset - f up to, but not including, offset,
        // which is what the range checks below rely on.
        offset += f;
        if (f == 0)
            continue;
        for (int x = 0; x < nstates; x++) {
            const EncoderEntry &e = enc[s];
            // The encoder writes the low nb bits of state x and moves to a state found from the
            // remaining high bits. States from s0 up write k bits, lower ones one bit less.
            int nb = x >= e.s0 ? e.k : e.k - 1;
            int next = x >= e.s0 ? e.delta0 + (x >> e.k) : e.delta1 + (x >> (e.k - 1));
            ASSERT_GE(next, 0);
            ASSERT_LT(next, offset) << "lands in symbol " << s;
            ASSERT_GE(next, offset - f);
            const LitDecoderEntry &d = dec[next];
            ASSERT_EQ(d.symbol, s);
            ASSERT_EQ(d.bits, nb) << "N=" << nstates << " s=" << s << " x=" << x;
            // The decoder adds the bits it reads to delta and must get x back. With 128 of 256
            // states starting at 128, x = 5 writes the bit 1 and lands on 128 + 2 = 130; there
            // delta is 4, and 4 + 1 = 5.
            ASSERT_EQ(d.delta + (x & ((1 << nb) - 1)), x) << "N=" << nstates << " f=" << f;
        }
    }
}

TEST(LzfseFse, EncoderEntriesInvertDecoderEntries)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (int n : {64, 256, 1024}) {
        // These are the three table shapes in use: 20 symbols on 64 states for L and M, 64 on 256
        // for D, and 256 on 1024 for literals.
        int nsym = n == 1024 ? 256 : n == 256 ? 64 : 20;
        // One symbol owns every state.
        std::vector<uint16_t> f(nsym, 0);
        f[nsym / 2] = static_cast<uint16_t>(n);
        check_inverse(f, n);
        // Frequency 1 beside a large one, both orders.
        f.assign(nsym, 0);
        // A symbol with a single state is reached from every x, so its step has to carry the whole
        // state: 6, 8 or 10 bits for the three sizes.
        f[0] = 1;
        f[nsym - 1] = static_cast<uint16_t>(n - 1);
        check_inverse(f, n);
        f.assign(nsym, 0);
        f[0] = static_cast<uint16_t>(n - 1);
        f[1] = 1;
        check_inverse(f, n);
        // Every symbol 1, the rest on the last one.
        f.assign(nsym, 1);
        // The other nsym - 1 symbols take one state each, so this fills the table exactly: 19 + 45
        // = 64 for the smallest shape.
        f[nsym - 1] = static_cast<uint16_t>(n - nsym + 1);
        check_inverse(f, n);
        // Random tables, some not using every state.
        for (unsigned round = 0; round < 20 * zemt_test::scale(); round++) {
            f.assign(nsym, 0);
            // Odd rounds use every state and even rounds stop at a random total from 1 to n. The
            // shares handed out below add up to that total even when several fall on the same
            // symbol, so n is never exceeded.
            int total = round % 2 ? n : static_cast<int>(rng() % n) + 1;
            for (int left = total; left > 0;) {
                int take = std::min<int>(left, static_cast<int>(rng() % (total / 4 + 1)) + 1);
                f[rng() % nsym] += static_cast<uint16_t>(take);
                left -= take;
            }
            check_inverse(f, n);
        }
    }
}

TEST(LzfseFse, ValueDecoderSplitsStateAndExtraBits)
{
    // D symbols 3 and 4 sharing 256 states: one state bit each; symbol 4
    // adds one extra bit below it.
    uint16_t freq[64] = {};
    freq[3] = 128;
    freq[4] = 128;
    ValueDecoderEntry t[256];
    build_value_decoder(t, 256, 64, freq, kDSymbolVBits, kDSymbolVBase);
    EXPECT_EQ(63 - t[0].shift, 1);  // bits read: state plus extra
    EXPECT_EQ(t[0].vbase, 3);
    // State 130 is the third state of symbol 4, whose states start at 128. It reads two bits, one
    // that selects next state 4 or 5 and one that selects the value 4 or 5.
    EXPECT_EQ(63 - t[130].shift, 2);
    EXPECT_EQ(t[130].value_bits, 1);
    EXPECT_EQ(t[130].vbase, 4);
    EXPECT_EQ(t[130].delta, 4);  // j = 2: next = 2j + state bit
}

TEST(LzfseNormalize, SumsToStateCountAndKeepsUsedSymbols)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (int variant = 0; variant < 2; variant++) {
        for (unsigned round = 0; round < 300 * zemt_test::scale(); round++) {
            static constexpr int shapes[4][2] = {{20, 64}, {64, 256}, {256, 1024}, {20, 64}};
            int nsym = shapes[round % 4][0], n = shapes[round % 4][1];
            std::vector<uint32_t> counts(nsym);
            int mode = static_cast<int>(rng() % 3);
            // The modes give counts of 0 or 1, counts spread up to 39999, and mostly zeros with a
            // few small counts.
            for (auto &c : counts)
                c = mode == 0   ? static_cast<uint32_t>(rng() % 2)
                    : mode == 1 ? static_cast<uint32_t>(rng() % 40000)
                                : (rng() % 4 ? 0u : static_cast<uint32_t>(rng() % 10));
            // Guarantees at least one used symbol, since with all counts zero the two checks below
            // would contradict each other. It also often makes one symbol dominate, which squeezes
            // the rare ones.
            counts[rng() % nsym] += 1 + static_cast<uint32_t>(rng() % 40000);
            std::vector<uint16_t> f(nsym);
            if (variant)
                normalize_freqs_sorted(f.data(), counts.data(), nsym, n);
            else
                normalize_freqs(f.data(), counts.data(), nsym, n);
            EXPECT_EQ(freq_sum(f.data(), nsym), static_cast<uint32_t>(n));
            // A used symbol rounded down to 0 would have no state and could not be coded, and a
            // state given to an unused symbol would be wasted.
            for (int i = 0; i < nsym; i++)
                EXPECT_EQ(counts[i] != 0, f[i] != 0) << "variant " << variant << " symbol " << i;
        }
    }
}

TEST(LzfseNormalize, SharedDictionaryOfZeroStatistics)
{
    std::vector<uint64_t> stats(kFreqCount, 0);
    uint16_t tables[kFreqCount];
    ASSERT_EQ(lzfse_stream_build_shared_dict(tables, stats.data()), 0);
    // With no statistics every symbol still gets a share, unlike in the normalisers above. 64
    // states over 20 symbols give 3 each, and the first symbol takes the 4 left over: 7 + 19 * 3 =
    // 64.
    for (int g : {kFreqL, kFreqM}) {
        EXPECT_EQ(tables[g], 7);
        for (int i = 1; i < 20; i++)
            EXPECT_EQ(tables[g + i], 3);
    }
    // This range spans both D and the literals, which divide evenly: 256 / 64 and 1024 / 256 are
    // both 4.
    for (int i = kFreqD; i < kFreqCount; i++)
        EXPECT_EQ(tables[i], 4) << i;
}

} // namespace
