// LZ4: our blocks through liblz4 and liblz4's blocks through ours, framing
// rules, and corrupt input.
#include "compression/compression.h"
#include "compression/lz4.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>

#include <cstring>
#include <random>

using namespace codec_test;

namespace {

// Copies the bytes in host order, and memcpy allows any alignment. This agrees with put_u32 on a
// little-endian machine. The caller must make sure that four bytes exist at the position.
uint32_t u32_at(const Bytes &b, size_t at)
{
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

// Appends the low byte first whatever the host order: 65537 becomes 01 00 01 00.
void put_u32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Copies exactly four characters and leaves out the terminator, so the string must have at least
// four.
void put_magic(Bytes &b, const char *m) { b.insert(b.end(), m, m + 4); }

// raw is the decoded size and payload the number of bytes held in the frame. They are equal for
// "bv4-" blocks and both 0 for the end marker.
struct Block {
    std::string magic;
    uint32_t raw, payload;
    size_t at; // payload offset in the frame
};

// Lists the blocks by hopping from header to header, without decoding. It is meant for our
// encoder's own output: sizes are not checked against the buffer, and a magic other than "bv4$"
// and "bv4-" is read as a compressed block. An empty frame gives an empty list, which the callers'
// count checks catch.
std::vector<Block> parse_frames(const Bytes &f)
{
    std::vector<Block> blocks;
    size_t at = 0;
    while (at + 4 <= f.size()) {
        std::string m(f.begin() + static_cast<ptrdiff_t>(at), f.begin() + static_cast<ptrdiff_t>(at + 4));
        if (m == "bv4$") {
            blocks.push_back({m, 0, 0, at + 4});
            break;
        }
        // A stored block has one size field, so its header is 8 bytes and the next block starts at
        // 8 + n.
        if (m == "bv4-") {
            uint32_t n = u32_at(f, at + 4);
            blocks.push_back({m, n, n, at + 8});
            at += 8 + n;
        } else {
            // A compressed block has a raw size and then a payload size, so its header is 12
            // bytes. The step to the next block uses the payload size, not the raw one.
            uint32_t n = u32_at(f, at + 4), p = u32_at(f, at + 8);
            blocks.push_back({m, n, p, at + 12});
            at += 12 + p;
        }
    }
    return blocks;
}

// Leaves room for data that does not shrink: 65536 input bytes get 67584. Without the slack,
// random input would not fit and the empty result would look like an encoder failure.
Bytes raw_encode(const Bytes &in)
{
    return encode_buffer(COMPRESSION_LZ4_RAW, in, in.size() + in.size() / 64 + 1024);
}

} // namespace

TEST(Lz4, OurRawBlocksDecodeWithLiblz4)
{
    for (CorpusKind kind : kAllKinds)
        for (size_t n : corpus_sizes()) {
            if (n == 0)
                continue;
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << n);
            Bytes in = make_corpus(kind, n, 21);
            Bytes enc = raw_encode(in);
            ASSERT_FALSE(enc.empty());
            Bytes out(n);
            // The output room is exactly n and liblz4 returns the decoded count, or a negative
            // value on bad input. A block that decodes to too much or too little therefore fails
            // the check below.
            int got = LZ4_decompress_safe(reinterpret_cast<const char *>(enc.data()),
                                          reinterpret_cast<char *>(out.data()),
                                          static_cast<int>(enc.size()), static_cast<int>(n));
            ASSERT_EQ(got, static_cast<int>(n));
            EXPECT_TRUE(out == in);
        }
}

TEST(Lz4, Liblz4BlocksDecodeWithOurs)
{
    for (CorpusKind kind : kAllKinds)
        for (size_t n : {size_t{1}, size_t{129}, size_t{4097}, size_t{65537}, size_t{1} << 20}) {
            SCOPED_TRACE(testing::Message() << kind_name(kind) << " " << n);
            Bytes in = make_corpus(kind, n, 22);
            Bytes enc(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
            // The fast and the high-compression encoder choose different matches, so our decoder
            // sees two different blocks for the same input.
            for (int hc : {0, 1}) {
                int len = hc ? LZ4_compress_HC(reinterpret_cast<const char *>(in.data()),
                                               reinterpret_cast<char *>(enc.data()), static_cast<int>(n),
                                               static_cast<int>(enc.size()), 9)
                             : LZ4_compress_default(reinterpret_cast<const char *>(in.data()),
                                                    reinterpret_cast<char *>(enc.data()),
                                                    static_cast<int>(n), static_cast<int>(enc.size()));
                ASSERT_GT(len, 0);
                Bytes out(n);
                // Only the first len bytes of enc belong to the block. The buffer has the
                // worst-case size and is used again for the second encoder.
                EXPECT_EQ(lz4raw_decode_buffer(out.data(), n, enc.data(), static_cast<size_t>(len)), n);
                EXPECT_TRUE(out == in);
                // One byte short: the bytes that fit.
                Bytes cut(n - 1 + 1);
                // Running out of room is not an error for the raw decoder, which returns the count
                // it could write. For n = 1 the room is 0, and so is the expected result.
                EXPECT_EQ(lz4raw_decode_buffer(cut.data(), n - 1, enc.data(), static_cast<size_t>(len)), n - 1);
                EXPECT_TRUE(std::equal(cut.begin(), cut.begin() + static_cast<ptrdiff_t>(n - 1), in.begin()));
            }
        }
}

// Decodes each payload of our frame with liblz4, giving it the earlier output as a dictionary.
// This shows that blocks may refer to data before their own start and that another decoder can
// follow those references.
TEST(Lz4, FramedPayloadsDecodeWithLiblz4AndTheirHistory)
{
    Bytes in = make_corpus(CorpusKind::mixed, 600000, 23);
    // Each step copies 4000 bytes from 60000 bytes back, which is within LZ4's largest offset of
    // 65535. The first copy goes from 10000 to 70000, that is from block 0 into block 1. Stepping
    // by 65536 keeps the target 4464 bytes into its block, so the source always lies in the block
    // before.
    for (size_t i = 70000; i + 5000 < in.size(); i += 65536) // repeats across blocks
        std::copy(in.begin() + static_cast<ptrdiff_t>(i - 60000), in.begin() + static_cast<ptrdiff_t>(i - 56000),
                  in.begin() + static_cast<ptrdiff_t>(i));
    Bytes frame = encode_buffer(COMPRESSION_LZ4, in, in.size() + 4096);
    ASSERT_FALSE(frame.empty());
    Bytes out;
    size_t reached_back = 0;
    for (const Block &b : parse_frames(frame)) {
        if (b.magic == "bv4$")
            break;
        if (b.magic == "bv4-") {
            // Stored bytes join the output too, because later blocks may refer to them.
            out.insert(out.end(), frame.begin() + static_cast<ptrdiff_t>(b.at),
                       frame.begin() + static_cast<ptrdiff_t>(b.at + b.raw));
            continue;
        }
        // The history is the last 64 KiB of output, or less at the start: 0 bytes for the first
        // block.
        size_t dict = std::min<size_t>(out.size(), 65536);
        // The history sits directly before the room for the new block, so offsets that reach past
        // the block start land on the right bytes.
        Bytes buf(dict + b.raw);
        std::copy(out.end() - static_cast<ptrdiff_t>(dict), out.end(), buf.begin());
        int got = LZ4_decompress_safe_usingDict(
            reinterpret_cast<const char *>(frame.data() + b.at), reinterpret_cast<char *>(buf.data() + dict),
            static_cast<int>(b.payload), static_cast<int>(b.raw), reinterpret_cast<const char *>(buf.data()),
            static_cast<int>(dict));
        ASSERT_EQ(got, static_cast<int>(b.raw));
        // The same payload without history must fail or differ once matches reach back.
        Bytes alone(b.raw);
        int solo = LZ4_decompress_safe(reinterpret_cast<const char *>(frame.data() + b.at),
                                       reinterpret_cast<char *>(alone.data()), static_cast<int>(b.payload),
                                       static_cast<int>(b.raw));
        // A negative result means that some match pointed before the block. At least one such
        // block is required at the end; otherwise the test would pass without using any history.
        if (solo < 0)
            reached_back++;
        // Only the new bytes are appended, since the dictionary part is already in out.
        out.insert(out.end(), buf.begin() + static_cast<ptrdiff_t>(dict), buf.end());
    }
    EXPECT_TRUE(out == in);
    EXPECT_GT(reached_back, 0u);
}

TEST(Lz4, LinkedForeignBlocksOfAnySize)
{
    // liblz4 blocks linked to the previous 64 KiB, including short middle
    // blocks, framed here: both our decoders must keep the right history.
    Bytes in = make_corpus(CorpusKind::text, 400000, 24);
    // The sizes add up to 333151, so the 400000 input bytes never run out. After the blocks of
    // 30000 and 7, the 64 KiB of history spans three blocks: those 30007 bytes and 35529 from the
    // one before.
    const size_t sizes[] = {65536, 1000, 65536, 30000, 7, 65536, 65536, 40000};
    LZ4_stream_t *ls = LZ4_createStream();
    Bytes frame;
    size_t at = 0;
    for (size_t n : sizes) {
        n = std::min(n, in.size() - at);
        Bytes payload(static_cast<size_t>(LZ4_compressBound(static_cast<int>(n))));
        // The encoder refers back to earlier input at its original address, so all pieces must
        // come from one buffer that stays in place.
        int len = LZ4_compress_fast_continue(ls, reinterpret_cast<const char *>(in.data() + at),
                                             reinterpret_cast<char *>(payload.data()), static_cast<int>(n),
                                             static_cast<int>(payload.size()), 1);
        ASSERT_GT(len, 0);
        // Each piece is framed as compressed even if it grew: 7 bytes are too short for a match
        // and become a token and 7 literals, 8 bytes in all.
        put_magic(frame, "bv41");
        put_u32(frame, static_cast<uint32_t>(n));
        put_u32(frame, static_cast<uint32_t>(len));
        frame.insert(frame.end(), payload.begin(), payload.begin() + len);
        at += n;
    }
    LZ4_freeStream(ls);
    put_magic(frame, "bv4$");
    Bytes want(in.begin(), in.begin() + static_cast<ptrdiff_t>(at));
    // The room is 10 bytes more than needed, so the decoder has to stop at the end marker and not
    // because the output is full.
    EXPECT_TRUE(decode_buffer(COMPRESSION_LZ4, frame, at + 10) == want);
    std::mt19937_64 rng(zemt_test::seed());
    StreamRun s = run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZ4, frame, {}, rng);
    EXPECT_EQ(s.status, 1);
    EXPECT_TRUE(s.out == want);
}

TEST(Lz4, FramingRules)
{
    // Empty input still gives a frame, which holds just the end marker.
    EXPECT_EQ(encode_buffer(COMPRESSION_LZ4, Bytes{}, 16), (Bytes{'b', 'v', '4', '$'}));

    // One byte more than a block, which forces a second block holding a single byte.
    Bytes zeros(65537, 0);
    auto blocks = parse_frames(encode_buffer(COMPRESSION_LZ4, zeros, 70000));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].magic, "bv41");
    EXPECT_EQ(blocks[0].raw, 65536u);
    EXPECT_EQ(blocks[1].magic, "bv4-"); // a one-byte payload never shrinks
    EXPECT_EQ(blocks[1].raw, 1u);
    EXPECT_EQ(blocks[2].magic, "bv4$");

    Bytes rnd = make_corpus(CorpusKind::random, 200000, 25);
    blocks = parse_frames(encode_buffer(COMPRESSION_LZ4, rnd, 210000));
    // Random data does not shrink, so there are four stored blocks, the last of 200000 - 196608 =
    // 3392 bytes, and the end marker.
    ASSERT_EQ(blocks.size(), 5u);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(blocks[static_cast<size_t>(i)].magic, "bv4-");
        EXPECT_EQ(blocks[static_cast<size_t>(i)].raw, i < 3 ? 65536u : 200000u - 3 * 65536u);
    }
    // Too little room: 0, not a cut frame.
    EXPECT_TRUE(encode_buffer(COMPRESSION_LZ4, rnd, 100000).empty());
}

TEST(Lz4, CorruptInput)
{
    // token (1 literal, match 4), 'a', offset, then 5 final literals
    auto seq = [](uint16_t offset) {
        Bytes b = {0x10, 'a', static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), 0x50,
                   '1', '2', '3', '4', '5'};
        return b;
    };
    Bytes out(64);
    // The valid case comes first, to show that the hand-made block itself is good: 1 literal, 4
    // copied bytes and 5 literals make 10 bytes, "aaaaa12345".
    EXPECT_EQ(lz4raw_decode_buffer(out.data(), out.size(), seq(1).data(), 10), 10u);
    // Offset 0 is not allowed in LZ4. Offset 2 in the next check points before the output, as only
    // one byte has been written by then.
    EXPECT_EQ(lz4raw_decode_buffer(out.data(), out.size(), seq(0).data(), 10), 0u);
    EXPECT_EQ(lz4raw_decode_buffer(out.data(), out.size(), seq(2).data(), 10), 0u);
    // The 15 in the token calls for more length bytes, and 0xFF says that yet another follows, but
    // the input ends there.
    Bytes trunc_len = {0xF0, 0xFF};
    EXPECT_EQ(lz4raw_decode_buffer(out.data(), out.size(), trunc_len.data(), 2), 0u);

    // "bv41" whose raw size differs from what the payload gives.
    std::mt19937_64 rng(1);
    for (int delta : {-1, 1}) {
        Bytes f;
        put_magic(f, "bv41");
        // The payload decodes to 10 bytes, so the header claims 9 or 11. Both the buffer call and
        // the stream must reject it, not return the bytes they have.
        put_u32(f, static_cast<uint32_t>(10 + delta));
        put_u32(f, 10);
        Bytes p = seq(1);
        f.insert(f.end(), p.begin(), p.end());
        put_magic(f, "bv4$");
        SCOPED_TRACE(delta);
        EXPECT_TRUE(decode_buffer(COMPRESSION_LZ4, f, 64).empty());
        EXPECT_EQ(run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZ4, f, {}, rng).status, -1);
    }
    // A payload with bytes left over after its raw size.
    {
        Bytes f;
        put_magic(f, "bv41");
        put_u32(f, 10);
        // The extra zero byte is counted in the payload size. The raw size of 10 is right, so the
        // leftover input is the only fault.
        put_u32(f, 11);
        Bytes p = seq(1);
        f.insert(f.end(), p.begin(), p.end());
        f.push_back(0x00);
        put_magic(f, "bv4$");
        EXPECT_TRUE(decode_buffer(COMPRESSION_LZ4, f, 64).empty());
        EXPECT_EQ(run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZ4, f, {}, rng).status, -1);
    }
    // A stored block above 64 KiB in a stream: -1, and -1 from then on.
    Bytes big;
    put_magic(big, "bv4-");
    // Only the header is supplied, so the error has to come from the size field alone, before any
    // payload is seen.
    put_u32(big, 65537);
    compression_stream s{};
    ASSERT_EQ(compression_stream_init(&s, COMPRESSION_STREAM_DECODE, COMPRESSION_LZ4), 0);
    uint8_t o[16];
    s.src_ptr = big.data();
    s.src_size = big.size();
    s.dst_ptr = o;
    s.dst_size = sizeof o;
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    // The same input is offered again, so the second -1 comes from a stream that has data to read.
    s.src_ptr = big.data();
    s.src_size = big.size();
    EXPECT_EQ(compression_stream_process(&s, 0), -1);
    EXPECT_EQ(compression_stream_destroy(&s), 0);
    // Unknown magic.
    Bytes junk = {'b', 'v', '4', 'x', 0, 0, 0, 0};
    EXPECT_TRUE(decode_buffer(COMPRESSION_LZ4, junk, 64).empty());
    EXPECT_EQ(run_stream(COMPRESSION_STREAM_DECODE, COMPRESSION_LZ4, junk, {}, rng).status, -1);
}

TEST(Lz4, EncoderStreamEndsOnce)
{
    // After "bv4$" the encoder takes no more input: -1, and -1 again.
    Bytes in = make_corpus(CorpusKind::text, 1000, 1);
    compression_stream s{};
    ASSERT_EQ(compression_stream_init(&s, COMPRESSION_STREAM_ENCODE, COMPRESSION_LZ4), 0);
    Bytes out(4096);
    s.src_ptr = in.data();
    s.src_size = in.size();
    s.dst_ptr = out.data();
    s.dst_size = out.size();
    ASSERT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), 1);
    out.resize(out.size() - s.dst_size);
    EXPECT_TRUE(decode_buffer(COMPRESSION_LZ4, out, 2000) == in);
    // No new input has been set, so a repeated finalize just reports the end again.
    EXPECT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), 1);
    s.src_ptr = in.data();
    // A single byte offered after the end marker is enough to turn the finished stream into a
    // failed one.
    s.src_size = 1;
    EXPECT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), -1);
    EXPECT_EQ(compression_stream_process(&s, COMPRESSION_STREAM_FINALIZE), -1);
    compression_stream_destroy(&s);
}

TEST(Lz4, CarefulDecoderAlone)
{
    // The careful decoder normally finishes only the last bytes; it must
    // decode whole blocks on its own too.
    for (CorpusKind kind : kAllKinds) {
        SCOPED_TRACE(kind_name(kind));
        Bytes in = make_corpus(kind, 200000, 26);
        Bytes enc(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))));
        int len = LZ4_compress_default(reinterpret_cast<const char *>(in.data()), reinterpret_cast<char *>(enc.data()),
                                       static_cast<int>(in.size()), static_cast<int>(enc.size()));
        ASSERT_GT(len, 0);
        Bytes out(in.size());
        uint8_t *d = out.data();
        const uint8_t *s = enc.data();
        // The decoder moves both pointers forward. The output start is passed separately, as the
        // limit for how far back a match may reach.
        EXPECT_EQ(lz4_decode(&d, out.data(), out.data() + out.size(), &s, enc.data() + len), 0);
        // Both pointers must stop exactly at their ends: all output written and all input used.
        // The return value alone would not show that.
        EXPECT_EQ(d, out.data() + out.size());
        EXPECT_EQ(s, enc.data() + len);
        EXPECT_TRUE(out == in);
    }
}
