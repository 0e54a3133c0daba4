// Encode/decode round trips through PCompressFilter over the codec table,
// thread counts, block sizes and input shapes, with the framing checked by
// an independent walker; and pbzfilter over pipes.
#include "tests/parallel/lib/pbz_test_util.h"
#include "tests/common/test_env.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace pbzt;

namespace {

// Compresses and decompresses in memory and through the command-line tool, and expects the
// original bytes back. The in-memory tests run PCompressFilter, either through the encode and
// decode helpers or with their own callbacks, and this function checks the encoded stream's header
// and block sizes against the input length. The tool tests run shell commands and judge them by
// exit status. This function returns void because ASSERT macros need that, and a failed ASSERT
// leaves only this function, so its caller carries on.
void check_framing(const Bytes &stream, int codec, uint64_t bs, size_t inputSize)
{
    int c = -1;
    uint64_t b = 0;
    std::vector<Block> blocks;
    ASSERT_TRUE(walk(stream, &c, &b, &blocks));
    EXPECT_EQ(c, codec);
    EXPECT_EQ(b, bs);
    // Rounds up, and gives 0 blocks for empty input. For 300001 bytes in blocks of 32768 the
    // result is 10.
    size_t expect = (inputSize + bs - 1) / bs;
    ASSERT_EQ(blocks.size(), expect);
    for (size_t i = 0; i < blocks.size(); i++) {
        // Only the last block may be short. In the same example it holds 300001 - 9 * 32768 = 5089
        // bytes.
        uint64_t raw = i + 1 < blocks.size() ? bs : inputSize - bs * i;
        EXPECT_EQ(blocks[i].raw, raw) << "block " << i;
        // A block is never stored larger than its raw size, even for data that does not compress;
        // with the copy codec the two are equal.
        EXPECT_LE(blocks[i].stored, blocks[i].raw);
        if (codec == PBZ_CODEC_COPY) {
            EXPECT_EQ(blocks[i].stored, blocks[i].raw);
        }
    }
}

// The parameter is the codec number.
class RoundTrip : public testing::TestWithParam<int> {};

TEST_P(RoundTrip, AllShapes)
{
    const int codec = GetParam();
#if defined(__SANITIZE_THREAD__)
    // Under ThreadSanitizer the hand-overs matter, not the volume of data.
    const uint64_t sizes[] = {1, 4097, 65536, 1 << 18};
#else
    const uint64_t sizes[] = {1, 4097, 65536, 1 << 20};
#endif
    // 15 workers outnumber the blocks of many of the inputs, so some workers get end-of-data
    // without ever receiving a block.
    const int workerCounts[] = {1, 2, 4, 15};
    for (uint64_t bs : sizes) {
        // Single-byte blocks make every byte a codec call: keep that corpus tiny.
        const size_t corpusSize = bs == 1 ? 40 : bs == 4097 ? 70000 : 300000;
        const Bytes mixed = corpus(corpusSize, bs);
        // Long enough for the largest slice taken from it below. For bs = 1 the integer division
        // gives 3, so this makes 4 bytes, and the 3.5B shape adds one to use all 4.
        const Bytes big = corpus(bs * 7 / 2 + 1, bs + 1);
        struct Shape {
            const char *name;
            Bytes data;
        };
        // These lengths sit on either side of a block boundary. For bs = 4097 the 3.5B shape has
        // 14339 bytes: three full blocks and a tail of 2048. For bs = 1 the B-1 shape is empty.
        std::vector<Shape> shapes = {
            {"empty", {}},
            {"one byte", {0x5a}},
            {"B-1", Bytes(big.begin(), big.begin() + static_cast<long>(bs - 1))},
            {"B", Bytes(big.begin(), big.begin() + static_cast<long>(bs))},
            {"3.5B", Bytes(big.begin(), big.begin() + static_cast<long>(bs * 7 / 2 + (bs == 1)))},
            {"mixed", mixed},
        };
        for (int workers : workerCounts) {
            for (const Shape &s : shapes) {
                SCOPED_TRACE(testing::Message() << "bs=" << bs << " workers=" << workers << " input=" << s.name
                                                << " (" << s.data.size() << " bytes)");
                FilterResult e = encode(s.data, codec, bs, workers);
                ASSERT_EQ(e.rc, 0) << e.err;
                // The end must be signalled exactly once, however many workers took part.
                EXPECT_EQ(e.ends, 1);
                check_framing(e.out, codec, bs, s.data.size());
                FilterResult d = decode(e.out, workers);
                ASSERT_EQ(d.rc, 0) << d.err;
                EXPECT_EQ(d.ends, 1);
                ASSERT_EQ(d.out.size(), s.data.size());
                EXPECT_TRUE(d.out == s.data);
            }
        }
    }
}

// Runs codecs 0 to 5. The codec key becomes part of the test name, and GoogleTest requires such
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codecs, RoundTrip, testing::Range(0, 6), [](const testing::TestParamInfo<int> &i) {
    return std::string(PCompressGetEncoderKey(i.param));
});

TEST(RoundTrip, EmptyInputIsHeaderAndEndOnly)
{
    FilterResult e = encode({}, PBZ_CODEC_ZLIB, 65536, 4);
    ASSERT_EQ(e.rc, 0);
    // Empty input produces no blocks, only the 4-byte magic and the 8-byte block size, and this
    // must decode back to nothing without an error.
    ASSERT_EQ(e.out.size(), 12u);
    EXPECT_EQ(memcmp(e.out.data(), "pbzz", 4), 0);
    EXPECT_EQ(pbz_load_be64(e.out.data() + 4), 65536u);
    EXPECT_EQ(e.ends, 1);
    FilterResult d = decode(e.out, 3);
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.out.empty());
    EXPECT_EQ(d.ends, 1);
}

TEST(RoundTrip, SourceNotReadAgainAfterItsEnd)
{
    // A source that has reported its end may not be able to report it twice
    // (a terminal, a socket): the reader sends end-of-data to every worker
    // without another read.
    Bytes in = corpus(10000);
    for (int workers : {1, 4, 15}) {
        Source src{in.data(), in.size()};
        Sink sink;
        PCompressParameters p{};
        p.codec = PBZ_CODEC_COPY;
        p.nWorkerThreads = workers;
        p.nReaderThreads = p.nWriterThreads = 1;
        p.blockSize = 4096;
        // The first three members describe the input: sequential read, positioned read and their
        // context. The last three do the same for the output.
        PCompressCallbacks cb{Source::read, nullptr, &src, Sink::write, nullptr, &sink};
        ASSERT_EQ(PCompressFilter(&p, &cb, nullptr), 0);
        // One read has to run into the end to discover it, so the count is 1 and not 0, and it
        // must not grow with the number of workers.
        EXPECT_EQ(src.readsAfterEnd, 1) << workers;
    }
}

TEST(RoundTrip, PositionedInputAndOutput)
{
    // Several readers need positioned reads when encoding; several writers
    // positioned writes when decoding; each block lands at b x block size.
    const Bytes in = corpus(300001, 7);
    // Keeps no cursor, so several reader threads can call it at once. It returns 0 at or past the
    // end and a short count for the final block, 5089 bytes at offset 294912.
    struct PSource {
        const Bytes *d;
        static int64_t pread(void *self, void *buf, uint64_t n, uint64_t off)
        {
            const Bytes &d = *static_cast<PSource *>(self)->d;
            if (off >= d.size())
                return 0;
            uint64_t k = std::min<uint64_t>(n, d.size() - off);
            memcpy(buf, d.data() + off, k);
            return static_cast<int64_t>(k);
        }
    } ps{&in};
    Sink enc;
    PCompressParameters p{};
    p.codec = PBZ_CODEC_ZLIB;
    p.nWorkerThreads = 5;
    p.nReaderThreads = 3;
    // Compressed blocks vary in length, so the place of each one depends on those before it, and a
    // single writer puts them out in sequence.
    p.nWriterThreads = 1;
    p.blockSize = 32768;
    PCompressCallbacks cb{nullptr, PSource::pread, &ps, Sink::write, nullptr, &enc};
    PCompressStatistics st{};
    ASSERT_EQ(PCompressFilter(&p, &cb, &st), 0);
    EXPECT_EQ(st.bytesRead, in.size());
    EXPECT_EQ(st.bytesWritten, enc.out.size());
    check_framing(enc.out, PBZ_CODEC_ZLIB, 32768, in.size());

    Source src{enc.out.data(), enc.out.size()};
    Sink dec;
    // Codec and block size stay zero here; the filter fills them in from the stream header, which
    // is checked after the call.
    PCompressParameters q{};
    q.decode = 1;
    q.nWorkerThreads = 4;
    q.nReaderThreads = 1;
    q.nWriterThreads = 3;
    PCompressCallbacks cb2{Source::read, nullptr, &src, nullptr, Sink::pwrite, &dec};
    ASSERT_EQ(PCompressFilter(&q, &cb2, &st), 0);
    EXPECT_EQ(q.blockSize, 32768u);
    EXPECT_EQ(q.codec, static_cast<uint32_t>(PBZ_CODEC_ZLIB));
    // The same statistics object is reused, so the second run must replace the earlier counts and
    // not add to them.
    EXPECT_EQ(st.bytesRead, enc.out.size());
    EXPECT_EQ(st.bytesWritten, in.size());
    EXPECT_TRUE(dec.out == in);
}

TEST(Pbzfilter, PipesForEveryCodec)
{
    const std::string dir = temp_dir();
    ASSERT_FALSE(dir.empty());
    const std::string f = dir + "/input";
    write_file(f, corpus(3 * 1024 * 1024 + 12345, 11));
    const std::string tool = PBZFILTER_PATH;
    for (int c = 0; c < 6; c++) {
        std::string key = PCompressGetEncoderKey(c);
        SCOPED_TRACE(key);
        // Without pipefail only the status of cmp would count, and a failing encoder or decoder
        // could go unnoticed. It is set through an explicit bash because a plain sh may not
        // support it.
        std::string cmd = "set -o pipefail; " + quote(tool) + " -e -a " + key + " -b 1m -t 15 < " + quote(f) +
                          " | " + quote(tool) + " -d -t 15 | cmp - " + quote(f);
        EXPECT_EQ(sh("bash -c " + quote(cmd)), 0);
    }
    sh("rm -rf " + quote(dir));
}

TEST(Pbzfilter, ExitStatuses)
{
    const std::string tool = quote(PBZFILTER_PATH);
    // Bad arguments exit with 64 and undecodable input with 1. Empty input is an error for -d,
    // which needs at least a header. A block size of 4096m is refused here, while the file mode
    // string falls back to its default.
    struct Case {
        const char *args;
        const char *input;
        int status;
    } cases[] = {
        {"", "", 64},
        {"-e -d", "", 64},
        {"-e -a nosuch", "", 64},
        {"-e -b 0", "", 64},
        {"-e -b 4096m", "", 64},
        {"-e -t 0", "", 64},
        {"-e extra", "", 64},
        {"-d", "not a pbz stream", 1},
        {"-d", "", 1},
        {"-e -a copy -b 4k", "hello", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        // printf %s passes the input on unchanged, with no added newline. The status of the
        // pipeline is that of its last command, the tool.
        std::string cmd = "printf %s " + quote(c.input) + " | " + tool + " " + c.args + " >/dev/null 2>&1";
        EXPECT_EQ(sh(cmd), c.status);
    }
}

} // namespace
