// Raw deflate: our decoder against zlib and libdeflate output, our encoder
// output through zlib, hand-made corrupt streams, and the encoder arena.
#include "compression/compression.h"
#include "compression/inflate_core.h"
#include "compression/zlib_backend.h"
#include "tests/codec/lib/bit_writer.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>

using namespace codec_test;

namespace {

Bytes zlib_raw(const Bytes &in, int level, int window_bits, int strategy)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, level, Z_DEFLATED, window_bits, 8, strategy), Z_OK);
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// zlib's inflate of raw deflate; empty optional on failure.
bool zlib_inflate(const Bytes &in, size_t expect, Bytes &out)
{
    z_stream zs{};
    if (inflateInit2(&zs, -15) != Z_OK)
        return false;
    out.assign(expect + 16, 0);
    zs.next_in = const_cast<Bytef *>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END;
}

void expect_decodes(const Bytes &enc, const Bytes &in, std::mt19937_64 &rng)
{
    Bytes dec = decode_buffer(COMPRESSION_ZLIB, enc, in.size() + 16);
    ASSERT_EQ(dec.size(), in.size());
    EXPECT_TRUE(dec == in);
    StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_ZLIB, enc, {}, rng);
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(s.out == in);
}

// A fixed-code block writer: literals and matches with the fixed codes.
struct FixedBlock {
    DeflateBits b;
    explicit FixedBlock(bool final_block = true)
    {
        b.put(final_block ? 1 : 0, 1);
        b.put(1, 2);
    }
    void lit(unsigned v)
    {
        if (v < 144)
            b.code(0x30 + v, 8);
        else
            b.code(0x190 + v - 144, 9);
    }
    void sym(unsigned s) // 256..287
    {
        if (s < 280)
            b.code(s - 256, 7);
        else
            b.code(0xC0 + s - 280, 8);
    }
    void match3(unsigned dist_code) // length 3 (symbol 257), distance code without extra bits
    {
        sym(257);
        b.code(dist_code, 5);
    }
    Bytes end()
    {
        sym(256);
        return b.bytes();
    }
};

// A dynamic block whose literal/length code is over-subscribed: three
// codes of length 1.
Bytes oversubscribed_block()
{
    DeflateBits b;
    b.put(1, 1);
    b.put(2, 2);
    b.put(0, 5);  // 257 literal/length codes
    b.put(0, 5);  // 1 distance code
    b.put(14, 4); // 18 code-length code lengths
    const unsigned order_lens[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (unsigned l : order_lens)
        b.put(l, 3);
    // code-length code: 1 -> "0", 0 -> "10", 18 -> "11"
    for (int i = 0; i < 3; i++)
        b.code(0, 1);
    b.code(3, 2);
    b.put(127, 7); // 138 zeros
    b.code(3, 2);
    b.put(117 - 11, 7); // 117 zeros
    b.code(2, 2);       // the distance length 0
    return b.bytes();
}

} // namespace

TEST(Deflate, ZlibLevelsStrategiesAndWindows)
{
    std::mt19937_64 rng(zemt_test::seed());
    Bytes in = make_corpus(CorpusKind::mixed, 256 * 1024, 5);
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    for (int level = 0; level <= 9; level++)
        for (int strategy : strategies)
            for (int wb = 9; wb <= 15; wb++) {
                SCOPED_TRACE(testing::Message() << "level " << level << " strategy " << strategy
                                                << " window " << wb);
                expect_decodes(zlib_raw(in, level, -wb, strategy), in, rng);
                if (HasFatalFailure())
                    return;
            }
}

TEST(Deflate, LibdeflateLevels)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (CorpusKind kind : kAllKinds) {
        Bytes in = make_corpus(kind, 300000, 9);
        for (int level : {1, 6, 12}) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " level " << level);
            libdeflate_compressor *c = libdeflate_alloc_compressor(level);
            ASSERT_NE(c, nullptr);
            Bytes enc(libdeflate_deflate_compress_bound(c, in.size()));
            enc.resize(libdeflate_deflate_compress(c, in.data(), in.size(), enc.data(), enc.size()));
            libdeflate_free_compressor(c);
            ASSERT_FALSE(enc.empty());
            expect_decodes(enc, in, rng);
        }
    }
}

TEST(Deflate, OurEncoderOutputInflatesWithZlib)
{
    std::mt19937_64 rng(zemt_test::seed());
    for (CorpusKind kind : kAllKinds)
        for (size_t n : {size_t{0}, size_t{1}, size_t{4097}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << n);
            Bytes in = make_corpus(kind, n, 2);
            Bytes enc = encode_buffer(COMPRESSION_ZLIB, in, n + n / 8 + 64);
            ASSERT_FALSE(enc.empty());
            Bytes out;
            ASSERT_TRUE(zlib_inflate(enc, n, out));
            EXPECT_TRUE(out == in);
            StreamRun s = run_stream(COMPRESSION_STREAM_ENCODE, COMPRESSION_ZLIB, in, {}, rng);
            ASSERT_EQ(s.status, 1);
            ASSERT_TRUE(zlib_inflate(s.out, n, out));
            EXPECT_TRUE(out == in);
        }
}

TEST(Deflate, EncoderArenaFitsZlibAndShrinksInput)
{
    Bytes in = make_corpus(CorpusKind::text, 200000, 4);
    std::vector<uint8_t> scratch(zlib_encode_scratch_size());
    Bytes out(in.size());
    size_t n = zlib_encode_buffer(out.data(), out.size(), in.data(), in.size(), scratch.data());
    ASSERT_GT(n, 0u);
    EXPECT_LT(n, in.size() / 2);
    // Too little output room is a failure, not a cut stream.
    EXPECT_EQ(zlib_encode_buffer(out.data(), n - 1, in.data(), in.size(), scratch.data()), 0u);
}

TEST(Deflate, ArenaAllocatorAlignsAndRefuses)
{
    alignas(16) uint8_t mem[4096];
    struct Head {
        size_t used, capacity;
    };
    auto *h = reinterpret_cast<Head *>(mem);
    h->used = 16;
    h->capacity = sizeof mem;
    void *a = zlib_malloc(mem, 3, 5);
    void *b = zlib_malloc(mem, 1, 1);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
    EXPECT_EQ(static_cast<uint8_t *>(b) - static_cast<uint8_t *>(a), 16);
    EXPECT_EQ(zlib_malloc(mem, 0x10000, 0x10000), nullptr);     // more than is left
    EXPECT_EQ(zlib_malloc(mem, 0xFFFFFFFFu, 0xFFFFFFFFu), nullptr); // count x size wraps 32 bits
    EXPECT_NE(zlib_malloc(mem, 1, 4096 - 48), nullptr);
    EXPECT_EQ(zlib_malloc(mem, 1, 1), nullptr); // full
}

TEST(Deflate, StoredBlocks)
{
    // NLEN is not compared with LEN.
    Bytes nlen_wrong = {0x01, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'};
    EXPECT_EQ(decode_buffer(COMPRESSION_ZLIB, nlen_wrong, 16), (Bytes{'a', 'b', 'c'}));
    // A final empty stored block is 0 bytes, which the buffer call reports as 0.
    Bytes empty = {0x01, 0x00, 0x00, 0xFF, 0xFF};
    EXPECT_TRUE(decode_buffer(COMPRESSION_ZLIB, empty, 16).empty());
    std::mt19937_64 rng(1);
    StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_ZLIB, empty, {}, rng);
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(s.out.empty());
}

TEST(Deflate, CorruptStreams)
{
    struct Case {
        const char *name;
        Bytes data;
    };
    std::vector<Case> cases;

    // A match one byte before the output start: 'a' then length 3, distance 2.
    {
        FixedBlock f;
        f.lit('a');
        f.match3(1);
        cases.push_back({"distance before start", f.end()});
    }
    // Length symbols 286/287 and distance codes 30/31 exist in the fixed code
    // but mean nothing.
    {
        FixedBlock f;
        f.lit('a');
        f.sym(286);
        cases.push_back({"length symbol 286", f.end()});
        FixedBlock g;
        g.lit('a');
        g.sym(257);
        g.b.code(30, 5);
        cases.push_back({"distance code 30", g.end()});
    }
    cases.push_back({"over-subscribed code", oversubscribed_block()});
    // Incomplete code (only 'A' and end of block): the unused code "11" is read.
    {
        DeflateBits b;
        b.put(1, 1);
        b.put(2, 2);
        b.put(0, 5);
        b.put(0, 5);
        b.put(14, 4);
        // order: 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1
        const unsigned order_lens[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
        for (unsigned l : order_lens)
            b.put(l, 3);
        // code-length code: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11
        b.code(3, 2);
        b.put(65 - 11, 7); // 65 zeros
        b.code(1, 2);      // 'A' has length 1
        b.code(3, 2);
        b.put(138 - 11, 7);
        b.code(3, 2);
        b.put(52 - 11, 7); // 190 zeros
        b.code(2, 2);      // end of block has length 2
        b.code(0, 2);      // no distance codes
        DeflateBits good = b;
        good.code(0, 1); // 'A'
        good.code(2, 2); // end of block
        EXPECT_EQ(decode_buffer(COMPRESSION_ZLIB, good.bytes(), 16), Bytes{'A'});
        b.code(0, 1);
        b.code(3, 2); // no symbol has this code
        b.code(2, 2);
        cases.push_back({"unused code read", b.bytes()});
    }
    std::mt19937_64 rng(1);
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes out(1024, 0xAA);
        EXPECT_EQ(compression_decode_buffer(out.data(), 1024, c.data.data(),
                                            static_cast<uint32_t>(c.data.size()), nullptr,
                                            COMPRESSION_ZLIB),
                  0u);
        StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_ZLIB, c.data, {}, rng);
        EXPECT_EQ(s.status, -1);
    }
}

// 'A', then a match of length 3 at distance 1, then end of block; the
// distance code has one code of length dist_len (0: none at all).
Bytes single_distance_code_block(unsigned dist_len)
{
    DeflateBits b;
    b.put(1, 1);
    b.put(2, 2);
    b.put(1, 5);  // 258 literal/length codes
    b.put(0, 5);  // 1 distance code
    b.put(14, 4); // 18 code-length code lengths
    const unsigned order_lens[18] = {0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
    for (unsigned l : order_lens)
        b.put(l, 3);
    // code-length code: 0 -> 00, 1 -> 01, 2 -> 10, 18 -> 11
    b.code(3, 2);
    b.put(65 - 11, 7); // 65 zeros
    b.code(2, 2);      // 'A': length 2
    b.code(3, 2);
    b.put(138 - 11, 7);
    b.code(3, 2);
    b.put(52 - 11, 7); // 190 zeros
    b.code(2, 2);      // end of block: length 2
    b.code(1, 2);      // length symbol 257: length 1
    b.code(dist_len == 1 ? 1 : 0, 2); // the one distance length
    // literal/length codes: 257 -> 0, 'A' -> 10, end -> 11
    b.code(2, 2);
    b.code(0, 1);
    b.code(0, 1); // distance code 0, when it exists
    b.code(3, 2);
    return b.bytes();
}

TEST(Deflate, SingleAndEmptyDistanceCodes)
{
    // One distance code is a legal, incomplete code; with none, the match
    // reads a code that does not exist.
    EXPECT_EQ(decode_buffer(COMPRESSION_ZLIB, single_distance_code_block(1), 16),
              (Bytes{'A', 'A', 'A', 'A'}));
    Bytes zl;
    ASSERT_TRUE(zlib_inflate(single_distance_code_block(1), 16, zl));
    EXPECT_EQ(zl, (Bytes{'A', 'A', 'A', 'A'}));
    EXPECT_TRUE(decode_buffer(COMPRESSION_ZLIB, single_distance_code_block(0), 16).empty());
}

TEST(Deflate, Btype3FailsAtOnceWithOneMessage)
{
    Bytes bad = {0x07, 0x00, 0x00, 0x00};
    testing::internal::CaptureStderr();
    EXPECT_TRUE(decode_buffer(COMPRESSION_ZLIB, bad, 64).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid BTYPE 3 block\n");

    // The stream reports the error at once, without finalize, and stays failed.
    compression_stream s{};
    ASSERT_EQ(compression_stream_init(&s, COMPRESSION_STREAM_DECODE, COMPRESSION_ZLIB), 0);
    uint8_t out[64];
    s.src_ptr = bad.data();
    s.src_size = bad.size();
    s.dst_ptr = out;
    s.dst_size = sizeof out;
    testing::internal::CaptureStderr();
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid BTYPE 3 block\n");
    EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(Deflate, CorruptDataAfterGoodBlocksIsAnErrorNotAWait)
{
    // A good stored block, then an impossible code: the stream must fail
    // while input is still being offered, not ask for more.
    Bytes bad = {0x00, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
    Bytes tail = oversubscribed_block();
    bad.insert(bad.end(), tail.begin(), tail.end());
    compression_stream s{};
    ASSERT_EQ(compression_stream_init(&s, COMPRESSION_STREAM_DECODE, COMPRESSION_ZLIB), 0);
    uint8_t out[64];
    s.src_ptr = bad.data();
    s.src_size = bad.size();
    s.dst_ptr = out;
    s.dst_size = sizeof out;
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(compression_stream_destroy(&s), 0);
}

TEST(Deflate, OutputOneByteShort)
{
    Bytes in = make_corpus(CorpusKind::mixed, 70000, 8);
    Bytes enc = zlib_raw(in, 6, -15, Z_DEFAULT_STRATEGY);
    Bytes out = decode_buffer(COMPRESSION_ZLIB, enc, in.size() - 1);
    ASSERT_EQ(out.size(), in.size() - 1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), in.begin()));
}

TEST(Deflate, CarefulLoopAloneDecodesEverything)
{
    // The careful loop normally sees only the last bytes; run it over whole
    // streams of every block kind, in small output steps.
    for (CorpusKind kind : kAllKinds)
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY}) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << strategy);
            Bytes in = make_corpus(kind, 100000, 71);
            // Random data at level 0 gives stored blocks.
            int level = strategy != Z_DEFAULT_STRATEGY ? 6 : kind == CorpusKind::random ? 0 : 9;
            Bytes enc = zlib_raw(in, level, -15, strategy);
            auto z = std::make_unique<zemt_codec::Inflater>();
            zemt_codec::zlibDecodeStateInit(*z);
            Bytes out(in.size());
            z->in = enc.data();
            z->in_end = enc.data() + enc.size();
            z->out_begin = out.data();
            z->out = out.data();
            zemt_codec::InflateResult r;
            do {
                z->out_end = std::min(z->out + 777, out.data() + out.size());
                r = zemt_codec::zlibDecodeBufferSafe(*z);
            } while (r == zemt_codec::INFLATE_OUTPUT_FULL && z->out < out.data() + out.size());
            if (r == zemt_codec::INFLATE_OUTPUT_FULL) {
                z->out_end = out.data() + out.size();
                r = zemt_codec::zlibDecodeBufferSafe(*z);
            }
            EXPECT_EQ(r, zemt_codec::INFLATE_DONE);
            EXPECT_EQ(static_cast<size_t>(z->out - out.data()), in.size());
            EXPECT_TRUE(out == in);
        }
}
