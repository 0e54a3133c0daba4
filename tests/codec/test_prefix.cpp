// Truncated input: every proper prefix of valid data fails, both as a
// buffer and as a finalized stream, and a one byte short output is cut.
#include "compression/compression.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <random>

using namespace codec_test;

namespace {

struct Codec {
    const char *name;
    int32_t alg;
    size_t stream_tail; // trailing bytes the stream form does not need
};

// LZVN buffers end with 7 bytes of padding that the stream decoder does
// not read.
constexpr Codec kCodecs[] = {
    {"lzvn", COMPRESSION_LZVN, 7},
    {"lz4", COMPRESSION_LZ4, 0},
    {"deflate", COMPRESSION_ZLIB, 0},
};

} // namespace

TEST(Prefix, EveryProperPrefixFails)
{
    std::mt19937_64 rng(zemt_test::seed());
    Bytes in = make_corpus(CorpusKind::mixed, 3000, 41);
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(c.name);
        Bytes enc = encode_buffer(c.alg, in, 8192);
        ASSERT_FALSE(enc.empty());
        StreamRun full = run_stream(COMPRESSION_STREAM_ENCODE, c.alg, in, {}, rng);
        ASSERT_EQ(full.status, 1);
        for (size_t n = 0; n < enc.size(); n++) {
            Bytes p(enc.begin(), enc.begin() + static_cast<ptrdiff_t>(n));
            Bytes out = decode_buffer(c.alg, p, in.size() + 64);
            EXPECT_TRUE(out.empty()) << "buffer prefix " << n;
        }
        for (size_t n = 0; n + c.stream_tail < full.out.size(); n++) {
            Bytes p(full.out.begin(), full.out.begin() + static_cast<ptrdiff_t>(n));
            Pieces pieces{0, 0, 1 + n / 3 + rng() % 64};
            StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, c.alg, p, pieces, rng, 100000);
            EXPECT_EQ(s.status, -1) << "stream prefix " << n << " after " << s.calls << " calls";
        }
    }
}

TEST(Prefix, OutputOneByteShortIsCut)
{
    for (const Codec &c : kCodecs)
        for (CorpusKind kind : kAllKinds) {
            SCOPED_TRACE(testing::Message() << c.name << " " << kind_name(kind));
            Bytes in = make_corpus(kind, 70001, 42);
            Bytes enc = encode_buffer(c.alg, in, 90000);
            ASSERT_FALSE(enc.empty());
            Bytes out = decode_buffer(c.alg, enc, in.size() - 1);
            ASSERT_EQ(out.size(), in.size() - 1);
            EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
        }
}
