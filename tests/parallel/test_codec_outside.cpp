// The pbz codec table checked by outside implementations: our blocks decode
// with xz, zlib's raw inflate and liblz4; blocks made by liblzma, zlib and
// liblz4 decode through PCompressFilter.
#include "tests/parallel/lib/pbz_test_util.h"

#include <gtest/gtest.h>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>

using namespace pbzt;

namespace {

// The index is the codec number used throughout these tests, so the order of both key arrays is
// part of what is checked: 4 must be "lzfse" for encoding and 'e' for decoding.
TEST(CodecTable, Accessors)
{
    const char *keys[] = {"zlib5", "lzma6", "lzvn", "lz4", "lzfse", "copy"};
    const char dkeys[] = {'z', 'x', 'f', '4', 'e', '-'};
    for (int i = 0; i < 6; i++) {
        EXPECT_STREQ(PCompressGetEncoderKey(i), keys[i]);
        EXPECT_EQ(PCompressGetDecoderKey(i), dkeys[i]);
        // Each codec decodes with the decoder of the same number, so one index serves both
        // directions.
        EXPECT_EQ(PCompressGetEncoderDecoder(i), i);
        EXPECT_NE(PCompressGetEncoderFilter(i), nullptr);
        EXPECT_NE(PCompressGetDecoderFilter(i), nullptr);
    }
    EXPECT_STREQ(PCompressGetEncoderDescription(0), "zlib, level 5 (alias: zlib)");
    EXPECT_STREQ(PCompressGetDecoderDescription(1), "lzma");
    // Both sides of the range are tried, with 6 as the first number past the end. Lookups that
    // return pointers answer null, the decoder number answers -1 and the decoder key answers '?'.
    for (int i : {-1, 6, 7, 100}) {
        EXPECT_EQ(PCompressGetEncoderKey(i), nullptr);
        EXPECT_EQ(PCompressGetEncoderFilter(i), nullptr);
        EXPECT_EQ(PCompressGetDecoderFilter(i), nullptr);
        EXPECT_EQ(PCompressGetEncoderDecoder(i), -1);
        EXPECT_EQ(PCompressGetDecoderKey(i), '?');
    }
    // The filler 9 makes any write visible: success must replace all four bytes with "pbz" and the
    // decoder key, here 'e' for codec 4.
    uint8_t h[4] = {9, 9, 9, 9};
    EXPECT_EQ(PCompressGetHeader(4, h), 0);
    EXPECT_EQ(memcmp(h, "pbze", 4), 0);
    // A refused index must leave the caller's buffer alone, which the first filler byte shows.
    uint8_t g[4] = {9, 9, 9, 9};
    EXPECT_EQ(PCompressGetHeader(6, g), -1);
    EXPECT_EQ(g[0], 9);
}

// Checks the two bytes in front of the deflate data and how the zlib and copy adapters answer when
// a buffer is too short.
TEST(CodecTable, ZlibAdapterFraming)
{
    const Bytes in = corpus(5000, 1);
    Bytes out(in.size());
    uint32_t n = PCompressZLIB5Encode(out.data(), static_cast<uint32_t>(out.size()), in.data(), 5000);
    ASSERT_NE(n, kPbzFailed);
    // 0x78 0x5E is a valid zlib header: read as one big-endian number it is 30814, or 31 times
    // 994, and zlib requires a multiple of 31.
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], 0x5E);
    // One byte of room cannot hold even the two-byte header. The call may touch only out[0], which
    // is overwritten next, so the block made above can still be decoded.
    EXPECT_EQ(PCompressZLIB5Encode(out.data(), 1, in.data(), 5000), kPbzFailed);
    // Any two leading bytes are accepted by the decoder.
    out[0] = 0;
    // With 0x00 in front this reads as 255, which is not a multiple of 31, so a decoder that
    // checked the zlib header would refuse the block.
    out[1] = 0xff;
    Bytes back(in.size());
    EXPECT_EQ(PCompressZLIBDecode(back.data(), 5000, out.data(), n), 5000u);
    EXPECT_EQ(back, in);
    // One input byte is less than the two-byte header, so the decoder must fail before it
    // subtracts the header from the length.
    EXPECT_EQ(PCompressZLIBDecode(back.data(), 5000, out.data(), 1), kPbzFailed);
    uint8_t c[3];
    // Copying 3 bytes into room for 2 must fail as a whole, not return a shortened block.
    EXPECT_EQ(PCompressCopyEncode(c, 2, in.data(), 3), kPbzFailed);
    EXPECT_EQ(PCompressCopyDecode(c, 3, in.data(), 3), 3u);
}

TEST(CodecTable, Lzma6IsLiblzmaPreset6WithoutCheck)
{
    // Blocks of one thread reuse one encoder: each must still be exactly
    // what the one-call encoder makes, and a too small output must fail.
    for (size_t size : {size_t{1}, size_t{1000}, size_t{300000}, size_t{5}, size_t{70000}}) {
        // The sizes go up and down on purpose: 5 bytes follow 300000, so state left in the reused
        // encoder by a large block would show up as a difference in the small one.
        const Bytes in = corpus(size, size);
        // The bound is liblzma's worst case for a single-call encode, so neither encoder can fail
        // here for lack of room.
        Bytes want(lzma_stream_buffer_bound(size)), got(want.size());
        size_t pos = 0;
        // The reference block: preset 6, no integrity check and the default allocator. liblzma
        // advances pos from 0 to the number of bytes written, and want is then cut to that.
        ASSERT_EQ(lzma_easy_buffer_encode(6, LZMA_CHECK_NONE, nullptr, in.data(), size, want.data(), &pos,
                                          want.size()),
                  LZMA_OK);
        want.resize(pos);
        uint32_t n = PCompressLZMA6Encode(got.data(), static_cast<uint32_t>(got.size()), in.data(),
                                          static_cast<uint32_t>(size));
        ASSERT_NE(n, kPbzFailed);
        got.resize(n);
        EXPECT_EQ(got, want) << size;
        // One byte less than the block needs must be reported as failure. The next, different size
        // then also shows that the reused encoder recovers from a run that was broken off.
        EXPECT_EQ(PCompressLZMA6Encode(got.data(), n - 1, in.data(), static_cast<uint32_t>(size)), kPbzFailed);
    }
}

// Equal stored and raw sizes are the mark of a raw block, so a codec must fall back to the input
// bytes when it cannot make them smaller.
TEST(CodecTable, StoredOnlyWhenNotSmaller)
{
    // Copy never gains, so its blocks are always raw; incompressible data
    // is stored raw by every codec.
    const Bytes noise = random_bytes(20000, 2);
    // 20000 bytes in blocks of 8192 make two full blocks and a last one of 3616 bytes, so a short
    // final block is covered for every codec.
    for (int codec = 0; codec < 6; codec++) {
        FilterResult e = encode(noise, codec, 8192, 2);
        ASSERT_EQ(e.rc, 0);
        std::vector<Block> blocks;
        ASSERT_TRUE(walk(e.out, nullptr, nullptr, &blocks));
        for (const Block &b : blocks) {
            EXPECT_EQ(b.stored, b.raw) << PCompressGetEncoderKey(codec);
            // The block's index comes from its address inside the vector, so b has to stay a
            // reference. Index 2 gives offset 16384 in the noise, where the last 3616 bytes begin.
            EXPECT_TRUE(std::equal(e.out.begin() + static_cast<long>(b.payload),
                                   e.out.begin() + static_cast<long>(b.payload + b.stored),
                                   noise.begin() + static_cast<long>(&b - blocks.data()) * 8192));
        }
    }
}

// Each payload is a complete .xz stream, so it can be written to a file and handed to the xz
// program, which must be on the path.
TEST(OutsideDecoders, Lzma6BlocksByXz)
{
    // 600000 bytes at 200000 a block give three blocks, and joining their decoded bytes in order
    // must give back the input.
    const Bytes in = corpus(600000, 3);
    FilterResult e = encode(in, PBZ_CODEC_LZMA, 200000, 3);
    ASSERT_EQ(e.rc, 0);
    std::vector<Block> blocks;
    ASSERT_TRUE(walk(e.out, nullptr, nullptr, &blocks));
    const std::string dir = temp_dir();
    Bytes all;
    for (const Block &b : blocks) {
        // A raw block would not be an .xz stream, so the test stops here if the corpus failed to
        // compress.
        ASSERT_LT(b.stored, b.raw);
        write_file(dir + "/b.xz", Bytes(e.out.begin() + static_cast<long>(b.payload),
                                        e.out.begin() + static_cast<long>(b.payload + b.stored)));
        ASSERT_EQ(sh("xz -dc " + quote(dir + "/b.xz") + " > " + quote(dir + "/b")), 0);
        Bytes d = read_file(dir + "/b");
        EXPECT_EQ(d.size(), b.raw);
        all.insert(all.end(), d.begin(), d.end());
        // No integrity check in our blocks.
        EXPECT_EQ(e.out[b.payload + 7] & 0x0f, 0) << "stream flags: check none";
    }
    EXPECT_EQ(all, in);
    sh("rm -rf " + quote(dir));
}

// Decodes each payload with zlib's raw inflate after stepping over the two header bytes, which
// shows that plain deflate data follows them.
TEST(OutsideDecoders, Zlib5BlocksByInflate)
{
    const Bytes in = corpus(500000, 4);
    FilterResult e = encode(in, PBZ_CODEC_ZLIB, 65536, 4);
    ASSERT_EQ(e.rc, 0);
    std::vector<Block> blocks;
    ASSERT_TRUE(walk(e.out, nullptr, nullptr, &blocks));
    Bytes all;
    for (const Block &b : blocks) {
        // A block that did not shrink is stored raw and has no header or deflate data, so its
        // bytes are taken as they are.
        if (b.stored == b.raw) {
            all.insert(all.end(), e.out.begin() + static_cast<long>(b.payload),
                       e.out.begin() + static_cast<long>(b.payload + b.stored));
            continue;
        }
        z_stream z{};
        // Negative window bits select raw deflate with a 32 KiB window: zlib then expects neither
        // its own header nor an Adler-32 trailer.
        ASSERT_EQ(inflateInit2(&z, -15), Z_OK);
        // The 16 spare bytes let a block that decodes to too much show it in total_out instead of
        // being stopped at exactly the raw size.
        Bytes d(b.raw + 16);
        // The const_cast is needed because next_in is a pointer to non-const data by default;
        // inflate does not write through it.
        z.next_in = const_cast<uint8_t *>(e.out.data() + b.payload + 2);
        z.avail_in = static_cast<uInt>(b.stored - 2);
        z.next_out = d.data();
        z.avail_out = static_cast<uInt>(d.size());
        EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
        EXPECT_EQ(z.total_out, b.raw);
        // No input may be left over: the payload ends with the deflate stream, so it carries no
        // checksum behind it.
        EXPECT_EQ(z.avail_in, 0u);
        inflateEnd(&z);
        // Only the raw size is appended, which leaves the spare bytes out of the joined result.
        all.insert(all.end(), d.begin(), d.begin() + static_cast<long>(b.raw));
    }
    EXPECT_EQ(all, in);
}

// Walks the "bv41" (compressed), "bv4-" (raw) and "bv4$" (end) blocks of
// the lz4 codec: a compressed block is raw size (u32 LE), compressed size
// (u32 LE) and an LZ4 block whose matches may reach into earlier blocks.
bool lz4_frames_decode(const uint8_t *p, size_t n, Bytes *out)
{
    size_t pos = 0;
    // Each turn needs four bytes for a block mark. Input that ends without "bv4$" leaves the loop
    // and fails, and so does empty input.
    while (pos + 4 <= n) {
        // The end mark must be the last four bytes of the payload; anything behind it makes the
        // decode fail.
        if (memcmp(p + pos, "bv4$", 4) == 0)
            return pos + 4 == n;
        if (pos + 8 > n)
            return false;
        // memcpy copes with an unaligned position but reads in host byte order, so the
        // little-endian fields need a little-endian host.
        uint32_t raw;
        memcpy(&raw, p + pos + 4, 4);
        // A raw block has an 8-byte header of mark and size, with no compressed size, and its data
        // follows directly.
        if (memcmp(p + pos, "bv4-", 4) == 0) {
            if (pos + 8 + raw > n)
                return false;
            out->insert(out->end(), p + pos + 8, p + pos + 8 + raw);
            pos += 8 + raw;
        } else if (memcmp(p + pos, "bv41", 4) == 0) {
            uint32_t comp;
            // A compressed block's header is 12 bytes, four more than was checked above, so the
            // bounds are checked again before the second size is read.
            if (pos + 12 > n)
                return false;
            memcpy(&comp, p + pos + 8, 4);
            if (pos + 12 + comp > n)
                return false;
            size_t base = out->size();
            // The buffer must grow before the pointers below are taken, since resize can move it
            // and earlier output is also the dictionary.
            out->resize(base + raw + 64);
            // LZ4 offsets reach back less than 64 KiB, so a longer dictionary gains nothing. With
            // 100000 bytes already decoded the dictionary starts at 34464; for the first block it
            // is empty.
            size_t dictLen = std::min<size_t>(base, 65536);
            int r = LZ4_decompress_safe_usingDict(reinterpret_cast<const char *>(p + pos + 12),
                                                  reinterpret_cast<char *>(out->data() + base), static_cast<int>(comp),
                                                  static_cast<int>(raw),
                                                  reinterpret_cast<const char *>(out->data() + base - dictLen),
                                                  static_cast<int>(dictLen));
            // liblz4 returns a negative number for malformed data and the decoded length
            // otherwise, so this one comparison catches both errors and a short block.
            if (r != static_cast<int>(raw))
                return false;
            out->resize(base + raw);
            pos += 12 + comp;
        } else {
            return false;
        }
    }
    return false;
}

// Each pbz block starts with an empty output, so the dictionary only ever reaches earlier lz4
// pieces of the same payload and the pbz blocks prove to be independent.
TEST(OutsideDecoders, Lz4BlocksByLiblz4)
{
    const Bytes in = corpus(700000, 5);
    FilterResult e = encode(in, PBZ_CODEC_LZ4, 300000, 3);
    ASSERT_EQ(e.rc, 0);
    std::vector<Block> blocks;
    ASSERT_TRUE(walk(e.out, nullptr, nullptr, &blocks));
    Bytes all;
    for (const Block &b : blocks) {
        // A raw pbz block would have no "bv4" marks to walk, so the corpus has to compress in each
        // of the three blocks.
        ASSERT_LT(b.stored, b.raw);
        Bytes d;
        ASSERT_TRUE(lz4_frames_decode(e.out.data() + b.payload, b.stored, &d));
        EXPECT_EQ(d.size(), b.raw);
        all.insert(all.end(), d.begin(), d.end());
    }
    EXPECT_EQ(all, in);
}

// Reverse direction: pbz streams whose blocks outside encoders made.
TEST(OutsideEncoders, BlocksDecodeThroughTheFilter)
{
    const uint64_t bs = 100000;
    const Bytes in = corpus(350000, 6);
    // Each entry pairs the raw size of a block with its payload, for make_stream to frame below.
    std::vector<std::pair<uint64_t, Bytes>> xzBlocks, zBlocks, lzBlocks;
    for (uint64_t off = 0; off < in.size(); off += bs) {
        // 350000 bytes give three full blocks and a last one of 50000, so the decoder also meets a
        // short final block.
        const uint64_t n = std::min<uint64_t>(bs, in.size() - off);
        const uint8_t *src = in.data() + off;

        Bytes x(lzma_stream_buffer_bound(n));
        size_t xp = 0;
        // Preset and check differ on purpose from our encoder's plain preset 6 without check: the
        // decoder has to take these settings from the stream.
        ASSERT_EQ(lzma_easy_buffer_encode(6 | LZMA_PRESET_EXTREME, LZMA_CHECK_CRC32, nullptr, src, n, x.data(), &xp,
                                          x.size()),
                  LZMA_OK);
        x.resize(xp);
        xzBlocks.emplace_back(n, x);

        z_stream z{};
        ASSERT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
        // deflateBound covers only the deflate data, so two more bytes are added for the header
        // written by hand.
        Bytes d(deflateBound(&z, n) + 2);
        // 0x78 0xDA is a valid zlib header too (30938 is 31 times 998), but differs from the 0x78
        // 0x5E our encoder writes.
        d[0] = 0x78;
        d[1] = 0xDA;
        z.next_in = const_cast<uint8_t *>(src);
        z.avail_in = static_cast<uInt>(n);
        z.next_out = d.data() + 2;
        z.avail_out = static_cast<uInt>(d.size() - 2);
        ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
        // total_out counts only what deflate wrote, not the two header bytes in front of it.
        d.resize(2 + z.total_out);
        deflateEnd(&z);
        zBlocks.emplace_back(n, d);

        Bytes l(LZ4_compressBound(static_cast<int>(n)));
        int ln = LZ4_compress_default(reinterpret_cast<const char *>(src), reinterpret_cast<char *>(l.data()),
                                      static_cast<int>(n), static_cast<int>(l.size()));
        ASSERT_GT(ln, 0);
        // The eight zeros hold the places of the raw and compressed sizes, which are filled in at
        // offsets 4 and 8 below. The end mark after the data is required as well.
        Bytes framed = {'b', 'v', '4', '1', 0, 0, 0, 0, 0, 0, 0, 0};
        uint32_t raw32 = static_cast<uint32_t>(n), comp32 = static_cast<uint32_t>(ln);
        memcpy(framed.data() + 4, &raw32, 4);
        memcpy(framed.data() + 8, &comp32, 4);
        framed.insert(framed.end(), l.begin(), l.begin() + ln);
        const char end[] = {'b', 'v', '4', '$'};
        framed.insert(framed.end(), end, end + 4);
        lzBlocks.emplace_back(n, framed);
    }
    struct Case {
        const char *name;
        Bytes stream;
    } cases[] = {
        {"liblzma", make_stream('x', bs, xzBlocks)},
        {"zlib", make_stream('z', bs, zBlocks)},
        {"liblz4", make_stream('4', bs, lzBlocks)},
    };
    for (const Case &c : cases) {
        // One worker and several must give the same output in the same order; three workers share
        // four blocks here.
        for (int workers : {1, 3}) {
            SCOPED_TRACE(testing::Message() << c.name << " " << workers);
            FilterResult d = decode(c.stream, workers);
            EXPECT_EQ(d.rc, 0) << d.err;
            EXPECT_EQ(d.out, in);
        }
    }
}

} // namespace
