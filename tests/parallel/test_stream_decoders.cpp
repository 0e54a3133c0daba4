// Decoders that recognise or assume their input's format: the single-thread
// decoder (pbz, xz, bzip2, zlib, gzip), the in-memory xz/pbzx stream and the
// xz file reader. Outside tools make the inputs.
#include "parallel/lzma_file_decoder.h"
#include "parallel/pc_streams.h"
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <lzma.h>

#include <cstring>
#include <random>

using namespace pbzt;

namespace {

// The directory belongs to the whole suite, so every test shares it and each run() overwrites the
// same two files in it. A result has to be kept in memory before the next call.
class Tools : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    static void TearDownTestSuite() { sh("rm -rf " + quote(dir_)); }

    // Runs `command` with `input` on standard input; its standard output.
    static Bytes run(const std::string &command, const Bytes &input)
    {
        const std::string in = dir_ + "/in", out = dir_ + "/out";
        write_file(in, input);
        // A failing tool is reported with its command, but the helper goes on and returns whatever
        // reached the output file. A fatal ASSERT can't be used here, because it needs a function
        // returning void.
        EXPECT_EQ(sh(command + " < " + quote(in) + " > " + quote(out)), 0) << command;
        return read_file(out);
    }

    static std::string dir_;
};
std::string Tools::dir_;

// When creation is refused, `last` keeps its initial 0, which is also the value of a clean end of
// stream. Check `created` as well, or use fails(), before reading anything into `last`.
struct DecodeResult {
    bool created = false;
    int64_t last = 0;
    Bytes out;
    std::string err;
};

// Decodes through the single-thread decoder with a source that hands out
// `chunk` bytes per read and requests of random sizes.
DecodeResult st_decode(const Bytes &in, size_t chunk = 0, uint32_t capacity = 4096, uint64_t seed = 1)
{
    DecodeResult r;
    Source src{in.data(), in.size(), 0, chunk};
    // Capture starts ahead of the factory call, so messages written while the format is being
    // recognised land in `err` too.
    testing::internal::CaptureStderr();
    ISingleThreadDecoderStream *s = createISingleThreadDecoderStream(Source::read, &src, capacity);
    r.created = s != nullptr;
    if (s) {
        std::mt19937_64 rng(seed);
        Bytes buf(70000);
        for (;;) {
            // Half of the requests are 1 to 100 bytes and the others 1 to 70000, never more than
            // the buffer holds. A request is never 0, so a return of 0 can only stand for the end
            // of the stream.
            uint64_t want = 1 + rng() % (rng() % 2 ? 100 : buf.size());
            r.last = ISingleThreadDecoderStreamRead(s, buf.data(), want);
            if (r.last <= 0)
                break;
            // A read may deliver fewer bytes than were asked for, so only the returned count is
            // appended.
            r.out.insert(r.out.end(), buf.begin(), buf.begin() + r.last);
        }
        destroyISingleThreadDecoderStream(s);
    }
    // This also ends the capture, on both the created and the refused path. GoogleTest allows one
    // stderr capture at a time, so a capture left open would break the next decode.
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// Counts a refusal at creation and an error during reading alike, since damaged input may be
// noticed at either point.
bool fails(const DecodeResult &r)
{
    return !r.created || r.last < 0;
}

// A gzip member with every optional header field, from a `gzip -n` one.
Bytes gzip_with_all_fields(const Bytes &plain)
{
    // 18 bytes is the 10-byte fixed header plus the 8-byte trailer. The flag byte checked next
    // must be 0, because only then does the deflate data start at offset 10, where it is cut
    // below.
    EXPECT_GE(plain.size(), 18u);
    EXPECT_EQ(plain[3], 0);
    Bytes g(plain.begin(), plain.begin() + 10);
    // Sets the flags for header CRC, extra field, name and comment. The format fixes their order
    // after the header as extra, name, comment, CRC, so the insertions below must keep that order.
    g[3] = 0x02 | 0x04 | 0x08 | 0x10;
    // The first two bytes are the little-endian length 5. It covers the subfield that follows: two
    // identifier bytes, the two-byte length 1 and one data byte.
    const uint8_t extra[] = {5, 0, 'A', 'B', 1, 0, 'z'};
    g.insert(g.end(), extra, extra + sizeof extra);
    const char name[] = "a.txt";
    // sizeof counts the terminating zero, which is what ends the name in the header; the comment
    // below relies on the same.
    g.insert(g.end(), name, name + sizeof name);
    const char comment[] = "made by hand";
    g.insert(g.end(), comment, comment + sizeof comment);
    g.push_back(0x12);
    g.push_back(0x34);  // header CRC16: not checked
    // The added fields take 7 + 6 + 13 + 2 = 28 bytes, so the deflate data moves from offset 10 to
    // 38. The trailer stays valid because it covers only the uncompressed data.
    g.insert(g.end(), plain.begin() + 10, plain.end());
    return g;
}

TEST_F(Tools, SingleThreadDecoderMatchesOutsideEncoders)
{
    const Bytes data = corpus(400000, 21);
    struct Form {
        const char *name;
        Bytes bytes;
    };
    const Bytes gz = run("gzip -c", data);
    // The member without a name or time stamp is kept separately, as it is the one
    // gzip_with_all_fields() rebuilds.
    const Bytes gzn = run("gzip -n -c", data);
    std::vector<Form> forms = {
        {"gzip", gz},
        {"gzip -n", gzn},
        {"gzip, all header fields", gzip_with_all_fields(gzn)},
        {"bzip2", run("bzip2 -c", data)},
        {"xz", run("xz -c", data)},
        {"xz --check=none", run("xz -c --check=none", data)},
        {"pigz -z", run("pigz -z -c", data)},
        {"pbz lzma6", encode(data, PBZ_CODEC_LZMA, 65536, 4).out},
        {"pbz zlib5", encode(data, PBZ_CODEC_ZLIB, 100000, 4).out},
        {"pbz lz4", encode(data, PBZ_CODEC_LZ4, 4096, 4).out},
    };
    for (const Form &f : forms) {
        for (size_t chunk : {size_t{0}, size_t{1}, size_t{4095}}) {
            SCOPED_TRACE(testing::Message() << f.name << ", source chunk " << chunk);
            // The seed follows the chunk size, so the three passes use seeds 1, 2 and 4096 and ask
            // for different request sizes. The 4095-byte pass also uses a capacity of 10000, which
            // is no multiple of the chunk.
            DecodeResult r = st_decode(f.bytes, chunk, chunk == 4095 ? 10000 : 4096, chunk + 1);
            ASSERT_TRUE(r.created) << r.err;
            EXPECT_EQ(r.last, 0) << r.err;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing the two buffers.
            EXPECT_TRUE(r.out == data);
        }
    }
}

TEST_F(Tools, SmallAndEmptyInputs)
{
    for (const char *cmd : {"gzip -c", "pigz -z -c", "bzip2 -c", "xz -c --check=none"}) {
        // Empty data still makes a complete container with header and end, so creation must
        // succeed and the very first read must return 0.
        for (const Bytes &data : {Bytes{}, Bytes{'x'}}) {
            SCOPED_TRACE(testing::Message() << cmd << ", " << data.size() << " bytes");
            DecodeResult r = st_decode(run(cmd, data));
            ASSERT_TRUE(r.created) << r.err;
            EXPECT_EQ(r.last, 0) << r.err;
            EXPECT_EQ(r.out, data);
        }
    }
}

TEST_F(Tools, EveryCutAndEveryBadCheckFails)
{
    const Bytes data = corpus(150000, 22);
    struct Form {
        const char *name;
        Bytes bytes;
        // In gzip, 8 from the end is the first CRC32 byte, ahead of the four size bytes. In zlib,
        // 2 from the end lies inside the four-byte Adler-32. In xz, the footer takes 12 bytes, so
        // 20 from the end lies in the index before it, which has its own CRC32. A bzip2 stream
        // ends on a bit position, so its check has no fixed byte offset.
        size_t checkAt;  // offset from the end of a byte of the integrity check, 0: none
    };
    std::vector<Form> forms = {
        {"gzip", run("gzip -c", data), 8},
        {"bzip2", run("bzip2 -c", data), 0},
        {"xz", run("xz -c", data), 20},
        {"xz --check=none", run("xz -c --check=none", data), 0},
        {"pigz -z", run("pigz -z -c", data), 2},
        {"pbz", encode(data, PBZ_CODEC_ZLIB, 16384, 2).out, 0},
    };
    for (const Form &f : forms) {
        const size_t n = f.bytes.size();
        // The cuts at 3 and 11 fall in or just after the headers, the last four around the
        // trailers. For gzip, n - 9 loses the whole 8-byte trailer and one deflate byte, while n -
        // 1 loses just the top byte of the size.
        for (size_t cut : {size_t{3}, size_t{11}, n / 3, n / 2, n - 9, n - 5, n - 3, n - 1}) {
            SCOPED_TRACE(testing::Message() << f.name << " cut to " << cut << " of " << n);
            DecodeResult r = st_decode(Bytes(f.bytes.begin(), f.bytes.begin() + static_cast<long>(cut)));
            EXPECT_TRUE(fails(r));
        }
        {
            SCOPED_TRACE(testing::Message() << f.name << " with a damaged middle");
            Bytes bad = f.bytes;
            for (size_t i = n / 2; i < n / 2 + 8; i++)
                bad[i] ^= 0x55;
            DecodeResult r = st_decode(bad);
            // Without an integrity check, damaged data may still decode to the end, so wrong
            // output is accepted in place of an error. Forms with a check have to report the
            // damage, which the next test demands.
            EXPECT_TRUE(fails(r) || r.out != data);
            if (f.checkAt) {
                EXPECT_TRUE(fails(r));
            }
        }
        if (f.checkAt) {
            SCOPED_TRACE(testing::Message() << f.name << " with a bad check value");
            Bytes bad = f.bytes;
            // One flipped bit leaves the compressed data intact, so only the comparison of the
            // check can notice it.
            bad[n - f.checkAt] ^= 0x01;
            EXPECT_TRUE(fails(st_decode(bad)));
        }
    }
}

TEST_F(Tools, GzipTrailerAndWhatFollowsIt)
{
    const Bytes data = corpus(50000, 23);
    Bytes gz = run("gzip -n -c", data);
    Bytes two = gz;
    // The second member is complete in itself, and the gzip format lets members follow one
    // another. The expectation below pins that this decoder ends with 0 after the first one
    // instead of reading on or failing.
    const Bytes second = run("gzip -n -c", Bytes{'t', 'a', 'i', 'l'});
    two.insert(two.end(), second.begin(), second.end());
    DecodeResult r = st_decode(two);
    ASSERT_TRUE(r.created);
    EXPECT_EQ(r.last, 0) << r.err;
    EXPECT_EQ(r.out, data) << "only the first member is decoded";

    Bytes badSize = gz;
    // The size is stored little-endian, so the last byte is its highest. Flipping the top bit
    // turns 50000 into 50000 + 2^31 while the CRC stays right, so the size must be compared on its
    // own.
    badSize[badSize.size() - 1] ^= 0x80;  // ISIZE
    EXPECT_TRUE(fails(st_decode(badSize)));
}

TEST_F(Tools, GzipHeaderEdgeCases)
{
    const Bytes gzn = run("gzip -n -c", Bytes{'a', 'b', 'c'});
    Bytes emptyName(gzn.begin(), gzn.begin() + 10);
    emptyName[3] = 0x08;
    // The name flag is set and the name is just its terminating zero. The deflate data must then
    // be found at offset 11.
    emptyName.push_back(0);
    emptyName.insert(emptyName.end(), gzn.begin() + 10, gzn.end());
    DecodeResult r = st_decode(emptyName);
    ASSERT_TRUE(r.created) << r.err;
    EXPECT_EQ(r.out, (Bytes{'a', 'b', 'c'}));

    Bytes longExtra(gzn.begin(), gzn.begin() + 10);
    longExtra[3] = 0x04;
    // Reads as the little-endian length 0x7fff, or 32767, while only a few bytes follow the
    // header. The parser has to run out of input and refuse at creation.
    longExtra.push_back(0xff);
    longExtra.push_back(0x7f);
    longExtra.insert(longExtra.end(), gzn.begin() + 10, gzn.end());
    r = st_decode(longExtra);
    EXPECT_FALSE(r.created);
    EXPECT_NE(r.err.find("parsing gzip header"), std::string::npos) << r.err;

    Bytes unterminated(gzn.begin(), gzn.begin() + 10);
    unterminated[3] = 0x10;
    // There is no terminating zero in these 5000 bytes, and they exceed the 4096 capacity
    // st_decode() passes by default.
    unterminated.insert(unterminated.end(), 5000, 'c');
    r = st_decode(unterminated);
    EXPECT_FALSE(r.created);
    EXPECT_NE(r.err.find("parsing gzip header"), std::string::npos) << r.err;
}

TEST(SingleThreadDecoder, RecognitionFailures)
{
    struct Case {
        const char *name;
        Bytes in;
        const char *message;
    };
    // 2^32 is the first block size that no longer fits 32 bits; cut to that width it would read as
    // 0.
    Bytes pbzHuge = make_stream('z', uint64_t{1} << 32, {});
    const Case cases[] = {
        {"nothing", {}, "Couldn't read enough header bytes from compressed file"},
        {"unknown", Bytes(20, 'q'), "couldn't identify compressed stream format"},
        {"short pbz", {'p', 'b', 'z', 'z', 0, 0}, "Couldn't read enough header bytes from compressed file"},
        {"pbz block size 0", make_stream('z', 0, {}), "invalid block size"},
        {"pbz block size 2^32", pbzHuge, "invalid block size"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeResult r = st_decode(c.in);
        // These inputs must be refused by the factory itself, not by the first read.
        EXPECT_FALSE(r.created);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST(SingleThreadDecoder, PbzBlockFailures)
{
    struct Case {
        const char *name;
        Bytes in;
        const char *message;
        // The most output bytes allowed before the error, that is, the raw size of the intact
        // blocks ahead of the bad one. It is an upper bound, since the error may come back before
        // those bytes are handed out.
        size_t good;
    };
    const Case cases[] = {
        {"raw above block size", make_stream('-', 4, {{5, Bytes(5, 'a')}}), "invalid block header", 0},
        {"stored 0 raw 5", make_stream('-', 8, {{5, {}}}), "invalid block header", 0},
        {"cut header", [] {
             Bytes b = make_stream('-', 8, {{3, Bytes(3, 'a')}});
             // Five zero bytes after a complete block are the start of a further block header that
             // never finishes. The end of input is accepted only between blocks.
             b.resize(b.size() + 5, 0);
             return b;
         }(),
         "reading block header", 3},
        {"cut payload", [] {
             Bytes b = make_stream('-', 8, {{3, Bytes(3, 'a')}, {8, Bytes(8, 'b')}});
             b.pop_back();
             return b;
         }(),
         "reading block payload", 3},
        {"undecodable", make_stream('z', 64, {{3, Bytes(3, 'a')}, {40, Bytes(20, 0xff)}}), "decoding block payload", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        DecodeResult r = st_decode(c.in);
        ASSERT_TRUE(r.created);
        EXPECT_EQ(r.last, -1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_LE(r.out.size(), c.good);
    }
    // Blocks of raw size 0 surround a real one. If the decoder passed the first on as a read of 0
    // bytes, st_decode() would take it for the end and miss the two bytes after it.
    DecodeResult ok = st_decode(make_stream('-', 8, {{0, {}}, {2, Bytes(2, 'z')}, {0, {}}}));
    EXPECT_EQ(ok.last, 0);
    EXPECT_EQ(ok.out, Bytes(2, 'z'));
}

Bytes xz_of(const Bytes &data, lzma_check check = LZMA_CHECK_CRC64)
{
    // The bound covers the worst case, so the one-shot encoder can't run out of room. It moves
    // `pos` to the size really written, and the buffer is then cut to that.
    Bytes out(lzma_stream_buffer_bound(data.size()));
    size_t pos = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(6, check, nullptr, data.data(), data.size(), out.data(), &pos, out.size()),
              LZMA_OK);
    out.resize(pos);
    return out;
}

Bytes pbzx(const std::vector<std::pair<uint64_t, Bytes>> &blocks)
{
    // The magic is followed by a big-endian 64-bit block size, here 0x100000 or 1 MiB. Each block
    // then has two big-endian 64-bit numbers, raw size and payload size, ahead of its payload.
    Bytes s = {'p', 'b', 'z', 'x', 0, 0, 0, 0, 0, 0x10, 0, 0};
    for (const auto &[raw, payload] : blocks) {
        uint8_t h[16];
        pbz_store_be64(h, raw);
        pbz_store_be64(h + 8, payload.size());
        s.insert(s.end(), h, h + 16);
        s.insert(s.end(), payload.begin(), payload.end());
    }
    return s;
}

// Returns the last read result, 0 at a proper end or a negative error, and -2 when no stream could
// be created, so tests can tell a refusal from a read error. Output is appended, so the caller
// clears `out` between uses.
int64_t lzma_mem_read_all(const Bytes &in, Bytes *out, uint64_t seed = 5)
{
    ILZMAMemStream *s = createILZMAMemStream(in.data(), in.size());
    if (!s)
        return -2;
    std::mt19937_64 rng(seed);
    Bytes buf(50000);
    int64_t r;
    while ((r = ILZMAMemStreamRead(s, buf.data(), 1 + rng() % buf.size())) > 0)
        out->insert(out->end(), buf.begin(), buf.begin() + r);
    destroyILZMAMemStream(s);
    return r;
}

TEST(LZMAMemStream, XzAndPbzx)
{
    const Bytes a = corpus(100000, 31), b = corpus(3000, 32);
    const Bytes xa = xz_of(a);
    Bytes out;
    EXPECT_EQ(lzma_mem_read_all(xa, &out), 0);
    EXPECT_EQ(out, a);

    Bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    both.insert(both.end(), a.begin(), a.end());
    // Three kinds of block in a row: xz with a CRC64, plain bytes whose payload size equals the
    // raw size, and xz without a check. Reads of up to 50000 bytes start and stop inside them.
    const Bytes px = pbzx({{a.size(), xa}, {b.size(), b}, {a.size(), xz_of(a, LZMA_CHECK_NONE)}});
    out.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lzma_mem_read_all(px, &out), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, both);

    // Every cut ends in -1, never in a spin or a silently short result.
    for (size_t cut : {size_t{20}, size_t{40}, px.size() / 2, px.size() - 1}) {
        // The file header takes 12 bytes and a block header 16, so the first payload starts at 28.
        // The cut at 20 is therefore inside the first block header, and the one at 40 is 12 bytes
        // into the xz payload.
        SCOPED_TRACE(cut);
        Bytes part(px.begin(), px.begin() + static_cast<long>(cut));
        Bytes o;
        testing::internal::CaptureStderr();
        EXPECT_EQ(lzma_mem_read_all(part, &o), -1);
        testing::internal::GetCapturedStderr();
    }
    for (size_t cut : {size_t{6}, xa.size() / 2, xa.size() - 1}) {
        SCOPED_TRACE(cut);
        Bytes o;
        testing::internal::CaptureStderr();
        // Six bytes are exactly the xz magic. The expected -1 rather than -2 shows that the stream
        // is still created from them and the missing rest is reported by the read.
        EXPECT_EQ(lzma_mem_read_all(Bytes(xa.begin(), xa.begin() + static_cast<long>(cut)), &o), -1);
        testing::internal::GetCapturedStderr();
    }
    // Stored bytes left behind after the xz stream ended.
    Bytes trailing = pbzx({{a.size(), [&] {
                                Bytes t = xa;
                                t.push_back(0);
                                return t;
                            }()}});
    Bytes o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(lzma_mem_read_all(trailing, &o), -1);
    testing::internal::GetCapturedStderr();

    EXPECT_EQ(createILZMAMemStream("xxxxx", 5), nullptr);
    // The magic is right, but 8 bytes are less than the 12-byte header. The length is passed
    // explicitly because the literal contains zeros.
    EXPECT_EQ(createILZMAMemStream("pbzx\0\0\0\0", 8), nullptr);
}

TEST(LZMAFileDecoder, EmbeddedStreamInRandomCounts)
{
    const std::string dir = temp_dir();
    const std::string path = dir + "/embedded";
    const Bytes data = corpus(300000, 41);
    for (lzma_check check : {LZMA_CHECK_CRC32, LZMA_CHECK_NONE}) {
        // Random bytes lie before and after the stream, so the reader must start exactly at the
        // offset it is given and stop at the stream's own end.
        Bytes file = random_bytes(12345, 42);
        const Bytes x = xz_of(data, check);
        file.insert(file.end(), x.begin(), x.end());
        const Bytes after = random_bytes(1000, 43);
        file.insert(file.end(), after.begin(), after.end());
        write_file(path, file);

        LZMA_StreamDecoder *d = LZMA_StreamDecoderOpen(path.c_str(), 12345);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(LZMA_StreamDecoderRead(d, nullptr, 0), 0);
        std::mt19937_64 rng(44);
        Bytes out, buf(100000);
        while (out.size() < data.size()) {
            // The request is capped at what is left, because each read is expected to deliver the
            // full count. Going past the end is tested separately below.
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(1 + rng() % 70000, data.size() - out.size()));
            ASSERT_EQ(LZMA_StreamDecoderRead(d, buf.data(), n), static_cast<int64_t>(n));
            out.insert(out.end(), buf.begin(), buf.begin() + n);
        }
        EXPECT_EQ(out, data);
        testing::internal::CaptureStderr();
        EXPECT_EQ(LZMA_StreamDecoderRead(d, buf.data(), 1), -1) << "past the stream's end";
        // Asked again, the reader must still report the error.
        EXPECT_EQ(LZMA_StreamDecoderRead(d, buf.data(), 1), -1);
        testing::internal::GetCapturedStderr();
        LZMA_StreamDecoderClose(d);
    }
    // A file that ends inside the stream.
    Bytes x = xz_of(data);
    x.resize(x.size() / 2);
    write_file(path, x);
    LZMA_StreamDecoder *d = LZMA_StreamDecoderOpen(path.c_str(), 0);
    ASSERT_NE(d, nullptr);
    Bytes buf(data.size());
    testing::internal::CaptureStderr();
    // The request covers all the data while only half of the stream is there. It must fail as a
    // whole instead of returning the part that could be decoded.
    EXPECT_EQ(LZMA_StreamDecoderRead(d, buf.data(), static_cast<uint32_t>(buf.size())), -1);
    testing::internal::GetCapturedStderr();
    LZMA_StreamDecoderClose(d);
    LZMA_StreamDecoderClose(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(LZMA_StreamDecoderOpen((dir + "/missing").c_str(), 0), nullptr);
    testing::internal::GetCapturedStderr();
    sh("rm -rf " + quote(dir));
}

} // namespace
