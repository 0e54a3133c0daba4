// LZVN: hand-made streams for every opcode form, corrupt input, the
// resumable decoder's stop reasons and the encoder's limits.
#include "compression/compression.h"
#include "compression/lzvn.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

using namespace codec_test;

namespace {

const Bytes kEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};

Bytes with_end(Bytes b)
{
    b.insert(b.end(), kEnd.begin(), kEnd.end());
    return b;
}

// One stream with every opcode form, and what it decodes to.
Bytes every_form()
{
    Bytes b = {
        0xE3, 'a', 'b', 'c', // small literal
        0x0E,                // no-op
        0x40, 0x03, 'x',     // small distance: L 1, M 3, D 3
        0xA0, 0x1E, 0x00,    // medium distance: L 0, M 5, D 7
        0x16,                // no-op
        0x0F, 0x0B, 0x00,    // large distance: L 0, M 4, D 11
        0x46, 'y',           // previous distance: L 1, M 3
        0xF2,                // small match: M 2
        0xF0, 0x00,          // large match: M 16
        0xE0, 0x00,          // large literal: 16 bytes
    };
    const char *lits = "0123456789ABCDEF";
    b.insert(b.end(), lits, lits + 16);
    return with_end(b);
}

const std::string kEveryFormOutput = "abcxbcxabcxbbcxbyxabcxbbcxbyxabcxbbcxb0123456789ABCDEF";

Bytes decode(const Bytes &enc, size_t cap)
{
    Bytes out(cap);
    out.resize(lzvn_decode_buffer(out.data(), cap, enc.data(), enc.size()));
    return out;
}

} // namespace

TEST(Lzvn, EveryOpcodeForm)
{
    Bytes got = decode(every_form(), 256);
    EXPECT_EQ(std::string(got.begin(), got.end()), kEveryFormOutput);
    // The stream decoder, one byte at a time, after the stream signature.
    Bytes framed = {0x0E, 0x16, 0x16, 0x0E};
    Bytes body = every_form();
    framed.insert(framed.end(), body.begin(), body.end());
    std::mt19937_64 rng(1);
    StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZVN, framed, {1, 1, 1}, rng);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(std::string(s.out.begin(), s.out.end()), kEveryFormOutput);
    // Cut output: dst_size with the bytes that fit.
    Bytes cut = decode(every_form(), 20);
    EXPECT_EQ(std::string(cut.begin(), cut.end()), kEveryFormOutput.substr(0, 20));
}

TEST(Lzvn, CorruptInputFails)
{
    struct Case {
        const char *name;
        Bytes data;
        bool stream_fails = true; // the stream form needs no end padding
    };
    const Case cases[] = {
        {"opcode 0x70", with_end({0xE1, 'a', 0x70})},
        {"opcode 0x1E", with_end({0xE1, 'a', 0x1E})},
        {"opcode 0xD5", with_end({0xE1, 'a', 0xD5})},
        {"match before any distance", with_end({0xE1, 'a', 0xF1})},
        {"previous distance before any", with_end({0x46, 'a'})},
        {"distance before the start", with_end({0xE1, 'a', 0x00, 0x05})},
        {"distance zero", with_end({0xE2, 'a', 'b', 0x00, 0x00})},
        {"no end padding", {0xE1, 'a', 0x06}, false},
        {"literals run past the end", {0xE0, 0xFF, 'a', 0x06, 0, 0, 0, 0, 0, 0, 0}},
    };
    std::mt19937_64 rng(1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(256, 0);
        EXPECT_EQ(lzvn_decode_buffer(out.data(), out.size(), c.data.data(), c.data.size()), 0u);
        StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZVN, c.data, {}, rng);
        EXPECT_EQ(s.status, c.stream_fails ? -1 : 1);
    }
    // The end opcode alone: an empty output, which the buffer call cannot
    // tell from failure.
    Bytes out(64);
    EXPECT_EQ(lzvn_decode_buffer(out.data(), out.size(), kEnd.data(), kEnd.size()), 0u);
}

TEST(Lzvn, InvalidOpcodeStopsTheStreamForGood)
{
    Bytes bad = {0x0E, 0x16, 0x16, 0x0E, 0xE1, 'a', 0x70, 0x06, 0, 0, 0, 0, 0, 0, 0};
    compression_stream s{};
    ASSERT_EQ(compression_stream_init(&s, COMPRESSION_STREAM_DECODE, COMPRESSION_LZVN), 0);
    uint8_t out[64];
    s.src_ptr = bad.data();
    s.src_size = bad.size();
    s.dst_ptr = out;
    s.dst_size = sizeof out;
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(Lzvn, ResumableDecoderReportsWhyItStopped)
{
    Bytes enc = every_form();
    uint8_t out[64];
    lzvn_decoder_state st{};
    st.dst = st.dst_begin = out;
    st.dst_end = out + 10;
    st.src = enc.data();
    st.src_end = enc.data() + 6; // cuts the small-distance opcode
    EXPECT_EQ(lzvnDecode(&st), LZVN_DECODE_NEEDS_INPUT);
    EXPECT_EQ(st.dst - out, 3);
    EXPECT_EQ(st.src - enc.data(), 5); // the cut opcode is not consumed
    st.src_end = enc.data() + enc.size();
    EXPECT_EQ(lzvnDecode(&st), LZVN_DECODE_OUTPUT_FULL);
    EXPECT_EQ(st.dst - out, 10);
    st.dst_end = out + sizeof out;
    EXPECT_EQ(lzvnDecode(&st), LZVN_DECODE_END);
    EXPECT_EQ(st.end_of_stream, 1u);
    EXPECT_EQ(std::string(out, st.dst), kEveryFormOutput);

    Bytes bad = {0xE1, 'a', 0x70};
    lzvn_decoder_state b{};
    b.dst = b.dst_begin = out;
    b.dst_end = out + sizeof out;
    b.src = bad.data();
    b.src_end = bad.data() + bad.size();
    EXPECT_EQ(lzvnDecode(&b), LZVN_DECODE_INVALID);
    EXPECT_EQ(b.src - bad.data(), 2);
}

TEST(Lzvn, EncoderLimits)
{
    std::vector<uint8_t> scratch(lzvn_encode_scratch_size());
    Bytes zeros(1000, 0);
    Bytes enc(2000);
    size_t n = lzvn_encode_buffer(enc.data(), enc.size(), zeros.data(), zeros.size(), scratch.data());
    ASSERT_GT(n, 8u);
    EXPECT_LT(n, 40u);
    enc.resize(n);
    EXPECT_TRUE(std::equal(kEnd.begin(), kEnd.end(), enc.end() - 8));
    EXPECT_TRUE(decode(enc, 1000) == zeros);

    // Output too small for the whole encoding: 0.
    EXPECT_EQ(lzvn_encode_buffer(enc.data(), 7, zeros.data(), zeros.size(), scratch.data()), 0u);
    Bytes rnd = make_corpus(CorpusKind::random, 5000, 1);
    Bytes big(6000);
    EXPECT_EQ(lzvn_encode_buffer(big.data(), 4000, rnd.data(), rnd.size(), scratch.data()), 0u);
    // The partial encoder covers a prefix that decodes on its own.
    size_t used = 0;
    size_t part = lzvn_encode_partial(big.data(), 4000, rnd.data(), rnd.size(), &used, scratch.data());
    EXPECT_GT(used, 0u);
    EXPECT_LT(used, rnd.size());
    EXPECT_LE(part, 4000u);

    // Buffer calls refuse sizes below 8.
    EXPECT_EQ(compression_encode_buffer(big.data(), 100, rnd.data(), 7, nullptr, COMPRESSION_LZVN), 0u);
    // The stream encoder refuses a whole input under 4 bytes.
    std::mt19937_64 rng(1);
    EXPECT_EQ(run_stream(COMPRESSION_STREAM_ENCODE, COMPRESSION_LZVN, Bytes{1, 2, 3}, {}, rng).status, -1);
    StreamRun four = run_stream(COMPRESSION_STREAM_ENCODE, COMPRESSION_LZVN, Bytes{1, 2, 3, 4}, {}, rng);
    ASSERT_EQ(four.status, 1);
    EXPECT_EQ(run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZVN, four.out, {}, rng).out, (Bytes{1, 2, 3, 4}));
}

TEST(Lzvn, EncoderUsesEveryDistanceForm)
{
    // Repeats at short, medium and long distances, and a repeat of the last
    // distance, must all come back intact.
    Bytes in = make_corpus(CorpusKind::random, 60000, 4);
    for (size_t d : {size_t{5}, size_t{700}, size_t{3000}, size_t{20000}, size_t{65535}})
        for (size_t i = 0; i < 8; i++) {
            size_t at = (d + 97 * i * 31) % (in.size() - 40);
            if (at >= d)
                std::copy(in.begin() + static_cast<ptrdiff_t>(at - d),
                          in.begin() + static_cast<ptrdiff_t>(at - d + 20 + i * 5),
                          in.begin() + static_cast<ptrdiff_t>(at));
        }
    std::vector<uint8_t> scratch(lzvn_encode_scratch_size());
    Bytes enc(in.size() + 1024);
    size_t n = lzvn_encode_buffer(enc.data(), enc.size(), in.data(), in.size(), scratch.data());
    ASSERT_GT(n, 0u);
    enc.resize(n);
    EXPECT_TRUE(decode(enc, in.size()) == in);
}
