// Hostile and failing inputs of the pbz pipeline: every case fails with its
// message and result, never hangs, and never delivers bytes past a lost
// block; plus encoder sinks that fail and threads that cannot start.
#include "parallel/pbz_file.h"
#include "parallel/pc_streams.h"
#include "platform/pc_threads.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pbzt;

namespace {

// An empty needle is found in any text, which lets the table cases without an expected message go
// through the same check.
bool contains(const std::string &hay, const std::string &needle)
{
    return hay.find(needle) != std::string::npos;
}

// Five zlib blocks of 4096 bytes; block `bad` (if any) made undecodable.
Bytes five_blocks(const Bytes &raw, int bad)
{
    // The input has to be 5 * 4096 bytes long for the block count below to hold. With a negative
    // bad the stream is returned as encoded.
    FilterResult e = encode(raw, PBZ_CODEC_ZLIB, 4096, 2);
    EXPECT_EQ(e.rc, 0);
    std::vector<Block> blocks;
    EXPECT_TRUE(walk(e.out, nullptr, nullptr, &blocks));
    EXPECT_EQ(blocks.size(), 5u);
    if (bad >= 0) {
        // Only payload bytes are overwritten, never the block header, so the sizes still look
        // valid and the damage shows only when a worker decodes the block.
        const Block &b = blocks[static_cast<size_t>(bad)];
        EXPECT_LT(b.stored, b.raw);  // compressed, so its payload is decoded
        // After the two skipped bytes, all-ones bits start a block of the
        // reserved type 3.
        memset(e.out.data() + b.payload + 2, 0xff, b.stored - 2);
    }
    return e.out;
}

// Runs of seven equal letters from a to m, repeating every 91 bytes. Such data shrinks well under
// zlib, which the encoder needs to store a block compressed instead of raw.
Bytes compressible(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>((i / 7) % 13 + 'a');
    return b;
}

Bytes header(char key, uint64_t bs)
{
    return make_stream(key, bs, {});
}

// Appends one block: the raw and the stored size as big-endian 64-bit numbers, then payload bytes
// of x. The payload length is a separate argument, so a header can contradict the data behind it.
// The stream is taken by value, so calls can be nested to add several blocks.
Bytes with_block_header(Bytes s, uint64_t raw, uint64_t stored, size_t payload)
{
    uint8_t h[16];
    pbz_store_be64(h, raw);
    pbz_store_be64(h + 8, stored);
    s.insert(s.end(), h, h + 16);
    s.insert(s.end(), payload, 'x');
    return s;
}

TEST(Corrupt, DecodeTable)
{
    const Bytes raw = compressible(5 * 4096);
    const Bytes good = five_blocks(raw, -1);
    struct Case {
        const char *name;
        Bytes input;
        int rc;
        const char *message;  // on standard error at verbosity 1, "" for none
        size_t outputBytes;
    };
    Bytes cutHeader = good;
    {
        std::vector<Block> blocks;
        walk(good, nullptr, nullptr, &blocks);
        // A block header is 16 bytes long and ends where the payload starts, so cutting 9 bytes
        // before the payload leaves 7 bytes of it. Blocks 0 to 2 are complete, which gives the 3 *
        // 4096 bytes of output expected in the table.
        cutHeader.resize(blocks[3].payload - 9);  // inside block 3's header
    }
    Bytes cutPayload = good;
    // Losing one byte is enough to lose the whole last block: the first four are delivered and
    // nothing of the fifth.
    cutPayload.pop_back();
    // The expected size is always a whole number of blocks before the failure. With block 2
    // corrupt, blocks 3 and 4 are intact but must still be held back, because sequential output
    // cannot leave a hole. An empty block with both sizes 0 is no end mark, so the block after it
    // is decoded.
    const Case cases[] = {
        {"header only", header('z', 4096), 0, "", 0},
        {"cut in the stream header", Bytes(good.begin(), good.begin() + 7), -1, "PCompressProcessFileHeader", 0},
        {"unknown codec key", header('q', 4096), -1, "ERROR: invalid header in input stream\n", 0},
        {"block size 0", header('z', 0), -1, "ERROR: invalid blockSize in input stream\n", 0},
        {"block size 2^32", header('z', uint64_t{1} << 32), -1, "ERROR: invalid blockSize in input stream\n", 0},
        {"block size 2^32-1", header('z', 0xffffffffull), -1, "ERROR: invalid blockSize in input stream\n", 0},
        {"raw above block size", with_block_header(header('-', 16), 17, 17, 17), -1,
         "ERROR: invalid block header in input stream\n", 0},
        {"stored above block size", with_block_header(header('z', 16), 16, 17, 17), -1,
         "ERROR: invalid block header in input stream\n", 0},
        {"stored 0 raw 5", with_block_header(header('z', 16), 5, 0, 0), -1,
         "ERROR: invalid block header in input stream\n", 0},
        {"empty block goes on", with_block_header(with_block_header(header('-', 16), 0, 0, 0), 3, 3, 3), 0, "", 3},
        {"cut in a block header", cutHeader, -1, "ERROR: failed to read the entire block to decode\n", 3 * 4096},
        {"cut in a payload", cutPayload, -1, "ERROR: failed to read the entire block to decode\n", 4 * 4096},
        {"block 2 of 5 corrupt", five_blocks(raw, 2), -1,
         "invalid output size: block=2, inSize=", 2 * 4096},
    };
    for (const Case &c : cases) {
        // One worker decodes the blocks strictly in turn, three share the five blocks, and eight
        // are more than there are blocks. The output must not depend on which worker finishes
        // first.
        for (int workers : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
            FilterResult d = decode(c.input, workers, 1);
            EXPECT_EQ(d.rc, c.rc) << d.err;
            EXPECT_TRUE(contains(d.err, c.message)) << d.err;
            ASSERT_EQ(d.out.size(), c.outputBytes);
            // The case with three output bytes is exempt because its data is the filler x and not
            // part of raw.
            EXPECT_TRUE(std::equal(d.out.begin(), d.out.end(), raw.begin()) || c.outputBytes == 3);
            // The end signal promises a complete stream: never after a failure.
            EXPECT_EQ(d.ends, c.rc == 0 ? 1 : 0);
        }
    }
}

TEST(Corrupt, MessagesOnlyWhenVerbose)
{
    const Bytes bad = header('z', 0);
    // At verbosity 0 the detailed reason is left out, but the error line naming the failed step is
    // still printed.
    FilterResult quiet = decode(bad, 2, 0);
    EXPECT_EQ(quiet.rc, -1);
    EXPECT_FALSE(contains(quiet.err, "ERROR: invalid blockSize"));
    EXPECT_TRUE(contains(quiet.err, "Error:PCompressFilter:"));
    EXPECT_TRUE(contains(quiet.err, "PCompressProcessFileHeader"));
}

TEST(Corrupt, PositionedWritersSkipOnlyTheLostBlock)
{
    const Bytes raw = compressible(5 * 4096);
    const Bytes input = five_blocks(raw, 2);
    Source src{input.data(), input.size()};
    Sink sink;
    // The output is filled with 0xee beforehand, a value that raw never contains since it holds
    // only the letters a to m. A block that was never written can therefore be told from one
    // written with wrong data.
    sink.out.assign(5 * 4096, 0xee);
    PCompressParameters p{};
    p.decode = 1;
    p.nWorkerThreads = 4;
    p.nReaderThreads = 1;
    p.nWriterThreads = 3;
    // Only a positioned write is supplied, which is what allows three writers. Each block goes to
    // its own offset, so blocks 3 and 4 can be stored even though block 2 is lost.
    PCompressCallbacks cb{Source::read, nullptr, &src, nullptr, Sink::pwrite, &sink};
    testing::internal::CaptureStderr();
    int rc = PCompressFilter(&p, &cb, nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    for (int b = 0; b < 5; b++) {
        Bytes got(sink.out.begin() + b * 4096, sink.out.begin() + (b + 1) * 4096);
        if (b == 2)
            EXPECT_EQ(got, Bytes(4096, 0xee)) << "block 2 must not be written";
        else
            EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin() + b * 4096)) << "block " << b;
    }
}

TEST(Corrupt, DecoderStreamReportsTheFailure)
{
    const Bytes raw = compressible(5 * 4096);
    for (const Bytes &input : {five_blocks(raw, 2), header('z', 0), Bytes{'p', 'b'}}) {
        // The capacity runs from a single byte, where the decoder has to wait for the reader again
        // and again, to more than the whole 20480 bytes of output. The read size of 777 never
        // lines up with the 4096-byte blocks.
        for (uint32_t capacity : {1u, 1000u, 65536u}) {
            Source src{input.data(), input.size()};
            testing::internal::CaptureStderr();
            IDecoderStream *s = createIDecoderStream(Source::read, &src, capacity, 3);
            ASSERT_NE(s, nullptr);
            Bytes got;
            uint8_t buf[777];
            int64_t r;
            while ((r = IDecoderStreamRead(s, buf, sizeof buf)) > 0)
                got.insert(got.end(), buf, buf + r);
            EXPECT_EQ(r, -1);
            EXPECT_EQ(destroyIDecoderStream(s), -1);
            testing::internal::GetCapturedStderr();
            // Only an upper limit is checked, two blocks for the corrupt stream. What did arrive
            // must be a correct beginning of the data.
            EXPECT_LE(got.size(), 2u * 4096);
            EXPECT_TRUE(std::equal(got.begin(), got.end(), raw.begin()));
        }
    }
    // Destroying without reading must not wait forever either.
    const Bytes bad = five_blocks(raw, 2);
    Source src{bad.data(), bad.size()};
    testing::internal::CaptureStderr();
    // The buffer of 100 bytes is far smaller than a block, so the decoder would wait for room that
    // no reader ever makes. Destroying the stream has to release it and still report the failure.
    IDecoderStream *s = createIDecoderStream(Source::read, &src, 100, 2);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(destroyIDecoderStream(s), -1);
    testing::internal::GetCapturedStderr();
}

TEST(Corrupt, DecoderStreamCleanEnd)
{
    const Bytes raw = compressible(5 * 4096);
    const Bytes good = five_blocks(raw, -1);
    Source src{good.data(), good.size()};
    IDecoderStream *s = createIDecoderStream(Source::read, &src, 5000, 3);
    ASSERT_NE(s, nullptr);
    Bytes got;
    uint8_t buf[3000];
    int64_t r;
    while ((r = IDecoderStreamRead(s, buf, sizeof buf)) > 0)
        got.insert(got.end(), buf, buf + r);
    EXPECT_EQ(r, 0);
    // Reading again after the end must return 0 once more and not block.
    EXPECT_EQ(IDecoderStreamRead(s, buf, sizeof buf), 0);
    EXPECT_EQ(destroyIDecoderStream(s), 0);
    EXPECT_EQ(got, raw);
}

TEST(Corrupt, EncoderStreamWhoseSinkFails)
{
    const Bytes raw = corpus(600000, 3);
    // 0: the header write fails and the encoder never reads its input;
    // later: a block write fails after the header was accepted.
    for (size_t failAt : {size_t{0}, size_t{12}, size_t{5000}, size_t{200000}}) {
        SCOPED_TRACE(failAt);
        Sink sink;
        sink.failAt = failAt;
        testing::internal::CaptureStderr();
        OEncoderStream *s = createOEncoderStream(Sink::write, &sink, 4096, PBZ_CODEC_ZLIB, 65536, 3);
        ASSERT_NE(s, nullptr);
        // The loop does not require a write to fail. Bytes may still fit in the buffer before the
        // encoder's failure is known, so how many calls succeed depends on timing, and only the
        // result of destroying the stream is certain.
        for (size_t pos = 0; pos < raw.size(); pos += 10000) {
            int64_t w = OEncoderStreamWrite(s, raw.data() + pos, std::min<size_t>(10000, raw.size() - pos));
            if (w < 0)
                break;  // a failed encoder refuses further bytes
        }
        EXPECT_EQ(destroyOEncoderStream(s), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(sink.ends, 0);
    }
    // Once the encoder is known to have failed, writes return -1.
    Sink sink;
    sink.failAt = 0;
    testing::internal::CaptureStderr();
    OEncoderStream *s = createOEncoderStream(Sink::write, &sink, 4096, PBZ_CODEC_ZLIB, 65536, 2);
    ASSERT_NE(s, nullptr);
    int64_t w = 0;
    // Repeats small writes with a pause of one millisecond until the failure shows. The limit of
    // 2000 rounds keeps the loop from running forever if it never does.
    for (int i = 0; i < 2000 && w >= 0; i++) {
        w = OEncoderStreamWrite(s, raw.data(), 1000);
        if (w >= 0)
            usleep(1000);
    }
    EXPECT_EQ(w, -1);
    EXPECT_EQ(destroyOEncoderStream(s), -1);
    testing::internal::GetCapturedStderr();
}

TEST(Corrupt, EncoderStreamSuccessAndExtraBytes)
{
    const Bytes raw = corpus(300000, 4);
    Sink sink;
    OEncoderStream *s = createOEncoderStream(Sink::write, &sink, 1000, PBZ_CODEC_LZ4, 65536, 3);
    ASSERT_NE(s, nullptr);
    // One call hands over 300000 bytes although the buffer holds 65536, so it returns only after
    // the encoder has taken enough of them, and it reports the full count.
    EXPECT_EQ(OEncoderStreamWrite(s, raw.data(), raw.size()), static_cast<int64_t>(raw.size()));
    // A write of zero bytes marks the end of the input, and repeating it is harmless. Real bytes
    // after it are refused with -1, but the stream already written stays valid: destroying it
    // gives 0 and the sink gets exactly one end signal.
    EXPECT_EQ(OEncoderStreamWrite(s, nullptr, 0), 0);
    EXPECT_EQ(OEncoderStreamWrite(s, nullptr, 0), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OEncoderStreamWrite(s, raw.data(), 1), -1);
    EXPECT_TRUE(contains(testing::internal::GetCapturedStderr(), "extra bytes written after EOF has been sent"));
    EXPECT_EQ(destroyOEncoderStream(s), 0);
    EXPECT_EQ(sink.ends, 1);
    FilterResult d = decode(sink.out, 2);
    EXPECT_EQ(d.rc, 0);
    EXPECT_EQ(d.out, raw);
}

TEST(Corrupt, SeekableFileWriteFailureIsReported)
{
    // /dev/full refuses every byte.
    testing::internal::CaptureStderr();
    ParallelCompressionFile *f = ParallelCompressionFileOpen("/dev/full", "w,a=zlib,b=64k,t=2");
    ASSERT_NE(f, nullptr);
    const Bytes raw = corpus(400000, 5);
    bool refused = false;
    // Compression runs behind the writes, so an early write may succeed before the device has
    // refused anything. The loop stops at the first refusal but does not demand one; closing the
    // file must report the failure in either case.
    for (size_t pos = 0; pos < raw.size() && !refused; pos += 20000)
        refused = ParallelCompressionFileWrite(f, raw.data() + pos, 20000) < 0;
    EXPECT_EQ(ParallelCompressionFileClose(f), -1);
    testing::internal::GetCapturedStderr();
}

TEST(Corrupt, FailedThreadStart)
{
    const Bytes raw = compressible(50000);
    // 4 workers, 1 reader, 1 writer: every start position of the failure.
    for (int okStarts = 0; okStarts <= 6; okStarts++) {
        SCOPED_TRACE(okStarts);
        for (int decodeMode = 0; decodeMode < 2; decodeMode++) {
            // The input is encoded before the fault is armed, because the encoder starts threads
            // of its own that would use up the allowed starts.
            Bytes input = decodeMode ? encode(raw, PBZ_CODEC_ZLIB, 4096, 2).out : raw;
            pc_thread_fail_after(okStarts);
            FilterResult r = decodeMode ? decode(input, 4, 1) : encode(input, PBZ_CODEC_ZLIB, 4096, 4, 1);
            pc_thread_fail_after(-1);
            if (okStarts < 6) {
                EXPECT_EQ(r.rc, -1);
                EXPECT_TRUE(contains(r.err, "PCompressCreateFilterThreads")) << r.err;
                EXPECT_EQ(r.ends, 0);
            } else {
                EXPECT_EQ(r.rc, 0) << r.err;
            }
        }
    }
    // Through a decoder stream the failure shows as -1, not as a hang.
    const Bytes enc = encode(raw, PBZ_CODEC_ZLIB, 4096, 2).out;
    Source src{enc.data(), enc.size()};
    // Two starts are allowed: the first goes to the stream's own thread, so the stream is created,
    // and the filter it runs then fails while starting its threads. The failure can therefore only
    // come out through the read and the destroy.
    pc_thread_fail_after(2);
    testing::internal::CaptureStderr();
    IDecoderStream *s = createIDecoderStream(Source::read, &src, 4096, 4);
    ASSERT_NE(s, nullptr);
    uint8_t buf[100];
    EXPECT_EQ(IDecoderStreamRead(s, buf, sizeof buf), -1);
    EXPECT_EQ(destroyIDecoderStream(s), -1);
    testing::internal::GetCapturedStderr();
    pc_thread_fail_after(-1);

    // Streams whose own thread cannot start are not created.
    pc_thread_fail_after(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(createIDecoderStream(Source::read, &src, 4096, 4), nullptr);
    Sink sink;
    EXPECT_EQ(createOEncoderStream(Sink::write, &sink, 4096, PBZ_CODEC_ZLIB, 4096, 2), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    pc_thread_fail_after(-1);
    EXPECT_TRUE(contains(err, "Starting decoder thread")) << err;
    EXPECT_TRUE(contains(err, "Starting encoder thread")) << err;
}

TEST(Corrupt, ParameterChecks)
{
    // The four flags choose which callbacks are passed, so each case can leave out exactly the one
    // its rule is about.
    struct Case {
        const char *name;
        PCompressParameters p;
        bool seqRead, seqWrite, posRead, posWrite;
        const char *message;
    };
    // Verbosity is set to 1 because the reasons compared below are printed only then.
    auto P = [](uint32_t decode, int w, int r, int wr, uint64_t bs) {
        PCompressParameters p{};
        p.codec = PBZ_CODEC_COPY;
        p.decode = decode;
        p.nWorkerThreads = w;
        p.nReaderThreads = r;
        p.nWriterThreads = wr;
        p.blockSize = bs;
        p.verbosity = 1;
        return p;
    };
    // Each case breaks one rule and keeps the others. Two readers when decoding, for example, come
    // with all four callbacks, so a missing callback cannot be the complaint. The decoding cases
    // pass block size 0, which is accepted there because the size comes from the stream, while
    // encoding refuses it.
    const Case cases[] = {
        {"no workers", P(0, 0, 1, 1, 16), true, true, false, false, "ERROR: a thread count is <1\n"},
        {"no writers", P(1, 1, 1, 0, 16), true, true, false, false, "ERROR: a thread count is <1\n"},
        {"decode, 2 writers, no positioned write", P(1, 1, 1, 2, 0), true, true, false, false,
         "ERROR: nWriterThreads>1 requires random output callback\n"},
        {"decode, 2 readers", P(1, 1, 2, 1, 0), true, true, true, true,
         "ERROR: nReaderThreads>1 is invalid for decoding\n"},
        {"encode, 2 readers, no positioned read", P(0, 1, 2, 1, 16), true, true, false, false,
         "ERROR: nReaderThreads>1 requires random input callback\n"},
        {"encode, 2 writers", P(0, 1, 1, 2, 16), true, true, true, true,
         "ERROR: nWriterThreads>1 is invalid for encoding\n"},
        {"encode without a write procedure", P(0, 1, 1, 1, 16), true, false, false, true,
         "ERROR: sequential callbacks required\n"},
        {"decode without a read procedure", P(1, 1, 1, 1, 0), false, true, true, false,
         "ERROR: sequential callbacks required\n"},
        {"encode, block size 0", P(0, 1, 1, 1, 0), true, true, false, false, "ERROR: invalid blockSize\n"},
        {"encode, block size 2^32-1", P(0, 1, 1, 1, 0xffffffffull), true, true, false, false,
         "ERROR: invalid blockSize\n"},
    };
    auto posRead = [](void *, void *, uint64_t, uint64_t) -> int64_t { return 0; };
    auto posWrite = [](void *, const void *, uint64_t n, uint64_t) -> int64_t { return static_cast<int64_t>(n); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Source src{};
        Sink sink;
        // The unary plus turns the lambda into a plain function pointer; without it the
        // conditional has no common type with nullptr and does not compile.
        PCompressCallbacks cb{c.seqRead ? Source::read : nullptr, c.posRead ? +posRead : nullptr, &src,
                              c.seqWrite ? Sink::write : nullptr, c.posWrite ? +posWrite : nullptr, &sink};
        PCompressParameters p = c.p;
        testing::internal::CaptureStderr();
        EXPECT_EQ(PCompressFilter(&p, &cb, nullptr), -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(contains(err, c.message)) << err;
        EXPECT_TRUE(contains(err, "PCompressCheckFilterParameters")) << err;
    }
}

TEST(Corrupt, SlotMemoryThatCannotExist)
{
    PCompressParameters p{};
    p.codec = PBZ_CODEC_COPY;
    p.nWorkerThreads = INT32_MAX;
    p.nReaderThreads = p.nWriterThreads = 1;
    // This is one below the block size that the parameter check refuses, so the call gets past the
    // check. About 2^31 workers with nearly 2^32 bytes each would need around 2^63 bytes, so
    // reserving the memory has to fail.
    p.blockSize = 0xfffffffeull;
    Bytes in(10, 1);
    Source src{in.data(), in.size()};
    Sink sink;
    PCompressCallbacks cb{Source::read, nullptr, &src, Sink::write, nullptr, &sink};
    testing::internal::CaptureStderr();
    EXPECT_EQ(PCompressFilter(&p, &cb, nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(contains(err, "PCompressInitFilterState")) << err;
    // The failure must come before any input is consumed, so the source is still at its start.
    EXPECT_EQ(src.pos, 0u);
}

TEST(Corrupt, EncodeSinkFailureStopsSequentialOutput)
{
    // The sink takes the header and some blocks, then fails: nothing may be
    // written after the lost block, the input is still read to its end, and
    // no end signal is sent.
    const Bytes raw = corpus(200000, 9);
    // The copy codec does not shrink the data, so the limits translate directly into blocks of
    // 8192 bytes: 12 and 30 stop the output within the first block, and 70000 lets eight blocks
    // through and stops in the ninth of 25.
    for (size_t failAt : {size_t{12}, size_t{30}, size_t{70000}}) {
        Source src{raw.data(), raw.size()};
        Sink sink;
        sink.failAt = failAt;
        PCompressParameters p{};
        p.codec = PBZ_CODEC_COPY;
        p.nWorkerThreads = 4;
        p.nReaderThreads = p.nWriterThreads = 1;
        p.blockSize = 8192;
        PCompressCallbacks cb{Source::read, nullptr, &src, Sink::write, nullptr, &sink};
        testing::internal::CaptureStderr();
        EXPECT_EQ(PCompressFilter(&p, &cb, nullptr), -1);
        testing::internal::GetCapturedStderr();
        // The reader has to go on to the end of the input even though the output is already lost.
        EXPECT_EQ(src.pos, raw.size());
        EXPECT_EQ(sink.ends, 0);
        EXPECT_LE(sink.out.size(), failAt);
    }
}

} // namespace
