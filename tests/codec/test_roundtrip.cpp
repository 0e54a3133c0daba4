// Round trips through the interface, buffers and streams, for the codecs
// that both encode and decode.
#include "compression/compression.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <random>

using namespace codec_test;

namespace {

// Raw LZ4 appears here but not in kStreamCodecs, so only the buffer tests exercise it.
constexpr int32_t kCodecs[] = {COMPRESSION_LZ4, COMPRESSION_LZ4_RAW, COMPRESSION_ZLIB,
                               COMPRESSION_LZVN};
constexpr int32_t kStreamCodecs[] = {COMPRESSION_LZ4, COMPRESSION_ZLIB, COMPRESSION_LZVN};

// Leaves room for data that grows when encoded: 0 bytes get 1024, and 65536 get 65536 + 8192 +
// 1024 = 74752.
size_t bound(size_t n) { return n + n / 8 + 1024; }

// Inputs the buffer coder refuses by design: LZVN below 8 bytes, raw LZ4
// when empty.
bool refused(int32_t alg, size_t n)
{
    // The LZVN limit holds for the buffer coder only; the stream test below expects refusal under
    // 4 bytes instead.
    return (alg == COMPRESSION_LZVN && n < 8) || (alg == COMPRESSION_LZ4_RAW && n == 0);
}

} // namespace

TEST(RoundTrip, BufferAllKindsAndSizes)
{
    for (int32_t alg : kCodecs)
        for (CorpusKind kind : kAllKinds)
            for (size_t n : corpus_sizes()) {
                // std::hex is sticky, so without std::dec the size would print in hex as well.
                SCOPED_TRACE(testing::Message() << std::hex << alg << std::dec << " "
                                                << kind_name(kind) << " " << n);
                Bytes in = make_corpus(kind, n, zemt_test::seed());
                Bytes enc = encode_buffer(alg, in, bound(n));
                // This has to come before the non-empty assertion, because an empty result is the
                // correct outcome for these sizes.
                if (refused(alg, n)) {
                    EXPECT_TRUE(enc.empty());
                    continue;
                }
                // Holds for n == 0 too: LZ4 and ZLIB must still produce some bytes for empty
                // input.
                ASSERT_FALSE(enc.empty());
                // The 64 spare bytes let a decoder that produces too much show up as a wrong size
                // instead of being cut at n.
                Bytes dec = decode_buffer(alg, enc, n + 64);
                if (n == 0) {
                    EXPECT_TRUE(dec.empty());
                    continue;
                }
                ASSERT_EQ(dec.size(), n);
                EXPECT_TRUE(dec == in);
                // Small texts are exempt from the ratio check; at 4096 bytes the encoding must
                // stay below 3072.
                if (kind == CorpusKind::text && n >= 4096) {
                    EXPECT_LT(enc.size(), n * 3 / 4);
                }
            }
}

TEST(RoundTrip, StreamsInRandomPiecesBothWays)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (int32_t alg : kStreamCodecs)
        for (CorpusKind kind : kAllKinds)
            for (size_t n : corpus_sizes()) {
                SCOPED_TRACE(testing::Message() << std::hex << alg << std::dec << " "
                                                << kind_name(kind) << " " << n);
                Bytes in = make_corpus(kind, n, zemt_test::seed() + 7);
                StreamRun enc = run_stream(COMPRESSION_STREAM_ENCODE, alg, in, {}, rng);
                // Sizes 4 to 7, which the LZVN buffer coder refuses, must pass the full round trip
                // here.
                if (alg == COMPRESSION_LZVN && n < 4) {
                    EXPECT_EQ(enc.status, -1); // the stream encoder refuses tiny inputs
                    continue;
                }
                ASSERT_EQ(enc.status, 1);
                StreamRun dec = run_stream(COMPRESSION_STREAM_DECODE, alg, enc.out, {}, rng);
                ASSERT_EQ(dec.status, 1);
                ASSERT_EQ(dec.out.size(), n);
                EXPECT_TRUE(dec.out == in);
                // Stream output is also valid buffer input.
                if (n > 0) {
                    Bytes b = decode_buffer(alg, enc.out, n + 64);
                    EXPECT_TRUE(b == in);
                }
            }
}

TEST(RoundTrip, StreamsOneBytePieces)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (int32_t alg : kStreamCodecs)
        for (CorpusKind kind : {CorpusKind::text, CorpusKind::random, CorpusKind::mixed}) {
            SCOPED_TRACE(testing::Message() << std::hex << alg << std::dec << " " << kind_name(kind));
            // The fixed seed 3 keeps the input the same whatever seed() returns.
            Bytes in = make_corpus(kind, 65536, 3);
            Pieces one{1, 1, 1};
            StreamRun enc = run_stream(COMPRESSION_STREAM_ENCODE, alg, in, one, rng);
            ASSERT_EQ(enc.status, 1);
            StreamRun dec = run_stream(COMPRESSION_STREAM_DECODE, alg, enc.out, one, rng);
            ASSERT_EQ(dec.status, 1);
            EXPECT_TRUE(dec.out == in);
        }
}

TEST(RoundTrip, LongStreamsSlideTheirWindows)
{
    // Several MiB so that every window slides and every history wraps,
    // with repeats reaching back across the slides.
    std::mt19937_64 rng(zemt_test::seed());
    Bytes base = make_corpus(CorpusKind::mixed, 3 << 20, 11);
    // Copies 60000 bytes to a place 65000 further on, leaving a 5000-byte gap, so source and
    // target never overlap. A distance of 65000 is still within LZ4's 65535 limit but beyond
    // deflate's 32768-byte window. The last pass, i = 3000000, writes up to 3125000 of the 3145728
    // bytes.
    for (size_t i = 0; i + 70000 < base.size(); i += 300000)
        std::copy(base.begin() + static_cast<ptrdiff_t>(i), base.begin() + static_cast<ptrdiff_t>(i + 60000),
                  base.begin() + static_cast<ptrdiff_t>(i + 65000));
    for (int32_t alg : kStreamCodecs) {
        SCOPED_TRACE(alg);
        StreamRun enc = run_stream(COMPRESSION_STREAM_ENCODE, alg, base, {0, 0, 300000}, rng);
        ASSERT_EQ(enc.status, 1);
        StreamRun dec = run_stream(COMPRESSION_STREAM_DECODE, alg, enc.out, {0, 0, 300000}, rng);
        ASSERT_EQ(dec.status, 1);
        EXPECT_TRUE(dec.out == base);
        // The capacity is exactly the data's size, so the decoder has to finish with no spare
        // output room.
        Bytes b = decode_buffer(alg, enc.out, base.size());
        EXPECT_TRUE(b == base);
    }
}

TEST(RoundTrip, RandomSizesUpToOneMegabyte)
{
    // The XOR gives this test a different random sequence from the others that start at the same
    // seed.
    std::mt19937_64 rng(zemt_test::seed() ^ 0x77);
    for (unsigned round = 0; round < 12 * zemt_test::scale(); round++) {
        // Sizes start at 8, the smallest that no codec in kCodecs refuses, so the loop below needs
        // no refused() check. Size, kind and corpus seed come from one generator in this order; an
        // extra draw would change every later case.
        size_t n = 8 + rng() % (1 << 20);
        CorpusKind kind = kAllKinds[rng() % 5];
        Bytes in = make_corpus(kind, n, rng());
        for (int32_t alg : kCodecs) {
            SCOPED_TRACE(testing::Message() << alg << " " << kind_name(kind) << " " << n);
            Bytes enc = encode_buffer(alg, in, bound(n));
            ASSERT_FALSE(enc.empty());
            EXPECT_TRUE(decode_buffer(alg, enc, n) == in);
        }
    }
}
