// LZFSE buffer entries: the encoder's choice of block kinds, its triple
// queue, round trips of every variant and the large-input windows.
#include "compression/lzfse_internal.h"
#include "tests/codec/lzfse_test_util.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <memory>

using namespace lzfse_test;

namespace {

TEST(LzfseEncodeBuffer, BlockKindsAtTheThresholds)
{
    // Under 8 bytes: a raw block, 19 bytes for 7; one byte less room fails.
    Bytes seven = {'a', 'b', 'c', 'd', 'e', 'f', 'g'};
    Bytes out = encode(Variant::normal, seven, 64);
    // The raw block is an 8-byte header (the magic and a 32-bit count, low byte first) followed by
    // the data, and the 4-byte "bvx$" marker ends the stream: 8 + 7 + 4 = 19.
    Bytes want = {'b', 'v', 'x', '-', 7, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'b', 'v', 'x', '$'};
    EXPECT_EQ(out, want);
    EXPECT_TRUE(encode(Variant::normal, seven, 18).empty());
    EXPECT_EQ(encode(Variant::pbz, seven, 64), want);

    struct Case {
        Variant v;
        Bytes in;
        const char *magics;
    };
    // Each block shows up in magics as the last character of its magic, with '$' for the end
    // marker. The runs of 4095 and 4096 bytes sit on either side of the size where the normal
    // variant changes from LZVN to LZFSE, while random bytes of the same length gain nothing from
    // LZVN and end up raw.
    const Case cases[] = {
        {Variant::normal, Bytes(4095, 'x'), "n$"},
        {Variant::normal, Bytes(4096, 'x'), "2$"},
        {Variant::small, Bytes(4095, 'x'), "n$"},
        {Variant::normal, make_input(Kind::random, 4095), "-$"},
        {Variant::pbz, Bytes(100, 'x'), "2$"},  // the pbz build never tries LZVN
        {Variant::pbz, Bytes(8, 'x'), "2$"},
    };
    for (const Case &c : cases) {
        Bytes enc = encode(c.v, c.in);
        BlockSummary s;
        EXPECT_EQ(walk_blocks(enc, c.v == Variant::small, false, &s), "");
        EXPECT_EQ(s.magics, c.magics) << variant_name(c.v) << " " << c.in.size();
        // The spare output byte lets an overlong result show up as a size mismatch instead of
        // being cut off at the input's length.
        EXPECT_EQ(decode(enc, c.in.size() + 1, c.v == Variant::small), c.in);
    }
    // Raw storage adds 12 bytes to the data: 4095 + 8 + 4 = 4107.
    EXPECT_EQ(encode(Variant::normal, make_input(Kind::random, 4095)).size(), 4107u);

    // Without a scratch the entries bring their own.
    Bytes text = make_input(Kind::text, 50000);
    Bytes a(60000), b(60000);
    uint32_t na = lzfse_encode_buffer(a.data(), 60000, text.data(), 50000, nullptr, 0, 0);
    uint32_t nb = pc_lzfse_encode_buffer(b.data(), 60000, text.data(), 50000, nullptr);
    a.resize(na);
    b.resize(nb);
    // The direct calls must give the same bytes as the helper, which ties lzfse_encode_buffer to
    // the normal variant and pc_lzfse_encode_buffer to pbz.
    EXPECT_EQ(a, encode(Variant::normal, text));
    EXPECT_EQ(b, encode(Variant::pbz, text));
    Bytes back(50000);
    EXPECT_EQ(lzfse_decode_buffer(back.data(), 50000, a.data(), na, nullptr, 1), 50000u);
    EXPECT_EQ(back, text);
}

TEST(LzfseEncodeBuffer, FallsBackToRawThenFails)
{
    // Random bytes grow under LZFSE: with room for the raw block only, the
    // encoder runs out of room and writes the raw block instead.
    Bytes in = make_input(Kind::random, 100000);
    // Guards the premise: if this input came out at 100012 bytes or fewer, the calls below could
    // succeed without taking the fallback.
    ASSERT_GT(encode(Variant::normal, in).size(), in.size() + 12);
    for (Variant v : {Variant::normal, Variant::small, Variant::pbz}) {
        Bytes raw = encode(v, in, in.size() + 12);
        BlockSummary s;
        // The small flag stays false even for the small variant, because the only data block
        // expected here is raw.
        EXPECT_EQ(walk_blocks(raw, false, false, &s), "");
        EXPECT_EQ(s.magics, "-$") << variant_name(v);
        EXPECT_EQ(decode(raw, in.size(), false), in);
        EXPECT_TRUE(encode(v, in, in.size() + 11).empty()) << variant_name(v);
    }
}

// A queue inspected after a single push of a crafted match.
struct EncoderFixture : ::testing::Test {
    std::unique_ptr<lzfse_encoder_state> s{new lzfse_encoder_state()};
    Bytes src = make_input(Kind::text, 20000);
    void SetUp() override
    {
        // The source is set after the init call, so the init cannot overwrite it. A push copies
        // literals out of src_base, so src must not be resized or freed while a test is pushing.
        lzfseEncodeInitState(s.get());
        s->src_base = src.data();
        s->src_end = static_cast<int32_t>(src.size());
    }
};

TEST_F(EncoderFixture, LongLiteralRunIsSplitAt315)
{
    // The match at 1000 copies from 900, a distance of 100. Nothing was pushed before, so all 1000
    // bytes in front of it are literals: 1000 = 3 * 315 + 55, giving three literal-only triples
    // and a fourth that carries the last 55 literals and the match.
    lzfse_match m{1000, 900, 4};
    ASSERT_EQ(lzfsePushMatch(s.get(), &m), 0);
    ASSERT_EQ(s->n_matches, 4);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->l_values[i], 315u);
        EXPECT_EQ(s->m_values[i], 0u);
        // A triple with M 0 copies nothing, so its distance is only a placeholder, and the queue
        // stores 1 there.
        EXPECT_EQ(s->d_values[i], 1u);
    }
    EXPECT_EQ(s->l_values[3], 55u);
    EXPECT_EQ(s->m_values[3], 4u);
    EXPECT_EQ(s->d_values[3], 100u);
    EXPECT_EQ(s->n_literals, 1000);
    EXPECT_EQ(0, std::memcmp(s->literals, src.data(), 1000));
    // The next literal run starts right behind the match: 1000 + 4.
    EXPECT_EQ(s->lit_start, 1004);
}

TEST_F(EncoderFixture, LongMatchIsSplitAndRepeatsSendDZero)
{
    // The distance is 10 - 3 = 7, and 5000 = 2 * 2359 + 282. Only the first piece carries the
    // literals. The queue keeps the real distance in every piece; the switch to D 0 for a repeat
    // happens when the block is written.
    lzfse_match m{10, 3, 5000};
    ASSERT_EQ(lzfsePushMatch(s.get(), &m), 0);
    ASSERT_EQ(s->n_matches, 3);
    const uint32_t want[3][2] = {{10, 2359}, {0, 2359}, {0, 282}};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(s->l_values[i], want[i][0]);
        EXPECT_EQ(s->m_values[i], want[i][1]);
        EXPECT_EQ(s->d_values[i], 7u);
    }
    // Statistics of the written block show the repeats coded as D 0.
    std::vector<uint64_t> stats(360, 0);
    // In mode 1 lzfseEncodeMatches adds its symbol counts to the 360 counters behind tables. They
    // are laid out like a frequency table, so the kFreqL, kFreqM, kFreqD and kFreqLit offsets
    // index them too.
    s->mode = 1;
    s->tables = stats.data();
    ASSERT_EQ(lzfseEncodeMatches(s.get()), 0);
    EXPECT_EQ(s->n_matches, 0);
    using namespace zemt_lzfse;
    EXPECT_EQ(stats[kFreqD + 0], 2u);
    EXPECT_EQ(stats[kFreqD + d_symbol(7)], 1u);
    // 2359 is the largest value that the last M symbol, 19, can express, so both full pieces are
    // counted there.
    EXPECT_EQ(stats[kFreqM + 19], 2u);
    EXPECT_EQ(stats[kFreqM + m_symbol(282)], 1u);
    EXPECT_EQ(stats[kFreqL + 10], 1u);
    EXPECT_EQ(stats[kFreqL + 0], 2u);
    uint64_t lit = 0;
    // Literals fill the table from kFreqLit to its end. Padding brings their number to a multiple
    // of four, in line with the four literal states of a block.
    for (int i = kFreqLit; i < 360; i++)
        lit += stats[i];
    EXPECT_EQ(lit, 12u) << "10 literals padded to 12";
}

TEST_F(EncoderFixture, FullQueueRollsBackTheWholeMatch)
{
    s->small_blocks = 1;
    // Fill to the margin with one-literal triples.
    lzfse_match m{0, 0, 0};
    int32_t pos = 0;
    for (;;) {
        // Each round queues one literal and a one-byte match at distance 1, so pos moves on by 2
        // and stays level with the end of the last match. The loop ends at the first refused push.
        m = lzfse_match{pos + 1, pos, 1};
        if (lzfsePushMatch(s.get(), &m) != 0)
            break;
        pos += 2;
    }
    // A push of one triple is accepted while n_matches + 9 <= kSmallMatchesPerBlock, so the queue
    // stops eight triples short of the limit.
    EXPECT_EQ(s->n_matches + 9u, zemt_lzfse::kSmallMatchesPerBlock + 1);
    const uint16_t n = s->n_matches;
    const int32_t start = s->lit_start;
    // Length 6000 splits into 2359 + 2359 + 1282. A refused push must leave both the count and
    // lit_start alone, otherwise pushing the same match again would lose literals or queue a piece
    // twice.
    lzfse_match big{start + 10, start, 6000};  // three triples
    EXPECT_EQ(lzfsePushMatch(s.get(), &big), -2);
    EXPECT_EQ(s->n_matches, n);
    EXPECT_EQ(s->lit_start, start);
}

TEST(LzfseRoundTrip, EveryVariantKindAndSize)
{
    // The sizes cover empty input, both sides of the 8-byte and 4096-byte thresholds, and inputs
    // of 64 KiB and just over 1 MiB.
    const size_t sizes[] = {0, 1, 7, 8, 100, 4095, 4096, 4097, 65536, (1u << 20) + 1};
    for (Variant v : kVariants) {
        for (Kind k : kKinds) {
            for (size_t n : sizes) {
                Bytes in = make_input(k, n, n);
                Bytes enc = encode(v, in);
                // An empty result stands for failure, and even an input of 0 bytes has to produce
                // a stream.
                ASSERT_FALSE(enc.empty());
                BlockSummary s;
                ASSERT_EQ(walk_blocks(enc, v == Variant::small, false, &s), "")
                    << variant_name(v) << " " << n;
                EXPECT_EQ(s.raw_bytes, n);
                uint32_t r;
                Bytes out = decode(enc, n + 16, v == Variant::small, &r);
                ASSERT_EQ(out.size(), n) << variant_name(v) << " " << static_cast<int>(k) << " " << n;
                ASSERT_TRUE(out == in) << variant_name(v) << " " << static_cast<int>(k) << " " << n;
            }
        }
    }
    // A 3 MiB input once per variant.
    Bytes big = make_input(Kind::mixed, 3u << 20, 3);
    for (Variant v : kVariants) {
        Bytes enc = encode(v, big);
        BlockSummary s;
        EXPECT_EQ(walk_blocks(enc, v == Variant::small, false, &s), "");
        // The output buffer is exactly as long as the data here, so the decoder has to finish
        // without spare room.
        EXPECT_TRUE(decode(enc, big.size(), v == Variant::small) == big) << variant_name(v);
    }
}

TEST(LzfseRoundTrip, OutputOneByteShortForEachBlockKind)
{
    struct Case {
        Bytes in;
        char magic;
    };
    const Case cases[] = {
        {make_input(Kind::random, 3000), '-'},
        {Bytes(4000, 'q'), 'n'},
        {make_input(Kind::text, 4000), 'n'},
        {make_input(Kind::text, 200000), '2'},
        {make_input(Kind::runs, 100000), '2'},
    };
    for (const Case &c : cases) {
        Bytes enc = encode(Variant::normal, c.in);
        BlockSummary s;
        ASSERT_EQ(walk_blocks(enc, false, false, &s), "");
        // Makes sure the stream starts with the intended block kind; otherwise the cuts below
        // would exercise a different decoder path.
        ASSERT_EQ(s.magics[0], c.magic);
        const size_t n = c.in.size();
        uint32_t r;
        EXPECT_TRUE(decode(enc, n, false, &r) == c.in);
        EXPECT_EQ(r, n);
        // A buffer that is too small is not an error for the buffer entry: it returns the
        // capacity, and the bytes written are a correct prefix. The size_t{1} keeps the braced
        // list to one element type, which the loop needs.
        for (size_t cut : {n - 1, n / 2, size_t{1}}) {
            Bytes out = decode(enc, cut, false, &r);
            EXPECT_EQ(r, cut) << c.magic;
            EXPECT_TRUE(std::equal(out.begin(), out.end(), c.in.begin())) << c.magic << " cut " << cut;
        }
    }
}

TEST(LzfseRoundTrip, LargeInputWindows)
{
    // The window path that inputs above 0x7FFFFFFE bytes take, run on a few
    // MiB with the threshold lowered: sizes that end inside, on and just
    // past a window boundary.
    std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
    // Measured in steps of the 0x40000 passed below, these are 2 steps plus 1 byte, exactly 3,
    // exactly 4, 4 plus 7 bytes, 5 less 1 byte, and 12 plus 5 bytes.
    const size_t sizes[] = {0x80001, 0xC0000, 0x100000, 0x100007, 0x13FFFF, (3u << 20) + 5};
    for (size_t n : sizes) {
        for (int pbz = 0; pbz < 2; pbz++) {
            Bytes in = make_input(Kind::mixed, n, n);
            Bytes out(n + n / 8 + 4096);
            uint32_t c = zemt_lzfse::encode_buffer_windowed(out.data(), static_cast<uint32_t>(out.size()),
                                                            in.data(), static_cast<uint32_t>(n),
                                                            scratch.data(), 0, 0, pbz, 0x40000);
            ASSERT_GT(c, 0u);
            out.resize(c);
            BlockSummary s;
            EXPECT_EQ(walk_blocks(out, false, false, &s), "");
            EXPECT_EQ(s.raw_bytes, n);
            EXPECT_TRUE(decode(out, n, false) == in) << n;
            // Matches reach across the slides: the same data twice in a row
            // must compress to about half.
            if (n == 0x100000 && !pbz) {
                // The test input is three copies of these 0x30000 random bytes. The second copy
                // crosses offset 0x40000 and the third crosses 0x80000, and the repeat distance of
                // 196608 is within the largest D value, 262139.
                Bytes half = make_input(Kind::random, 0x30000, 9);
                Bytes twice = half;
                twice.insert(twice.end(), half.begin(), half.end());
                twice.insert(twice.end(), half.begin(), half.end());
                Bytes o2(twice.size() + 8192);
                uint32_t c2 = zemt_lzfse::encode_buffer_windowed(
                    o2.data(), static_cast<uint32_t>(o2.size()), twice.data(),
                    static_cast<uint32_t>(twice.size()), scratch.data(), 0, 0, 0, 0x40000);
                ASSERT_GT(c2, 0u);
                // The limit is one and a quarter copies, 245760 of 589824 bytes. Random data does
                // not shrink by itself, so this is met only if the later copies are coded as
                // matches.
                EXPECT_LT(c2, half.size() + half.size() / 4);
                o2.resize(c2);
                EXPECT_TRUE(decode(o2, twice.size(), false) == twice);
            }
        }
    }
}

} // namespace
