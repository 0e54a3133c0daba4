// Matches of every short distance, with lengths around each step of the
// wide match copies, through every decoder: the output must equal the input
// and nothing may land past the destination, also when the match ends
// exactly at its end or the destination is one byte short of the data.
#include "compression/compression.h"
#include "compression/inflate_core.h"
#include "compression/lz4.h"
#include "compression/lzfse.h"
#include "compression/lzvn.h"
#include "tests/codec/lib/bit_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Input shape: a prefix ending in kRandom random bytes, then `len` bytes
// repeating the last `dist` of them (one match), then `tail` random bytes.
struct Case {
    size_t dist, len, tail;
};
constexpr size_t kRandom = 80; // at least the largest distance
// No tail: the match ends the data; one byte: it ends one short; 300: the
// fast loops (which keep wide margins) copy the match.
constexpr size_t kTails[] = {0, 1, 300};
constexpr size_t kFastTail = 300;

std::vector<size_t> lengths()
{
    // Every length up to past two 16-byte steps, around three and four of
    // them (where the unrolled store loops start), then around the larger
    // boundaries: 128, deflate's 258, the LZFSE match limit 2359 (beyond
    // it, runs of several matches at one distance).
    std::vector<size_t> v;
    for (size_t n = 3; n <= 34; n++)
        v.push_back(n);
    for (size_t n : {44, 45, 46, 47, 48, 49, 58, 59, 60, 61, 62, 63, 64, 65, 66, 127, 128, 129, 255, 256, 257,
                     258, 259, 260, 1000, 2359, 2360, 4097, 7500})
        v.push_back(n);
    return v;
}

Bytes make_input(const Case &c, std::mt19937_64 &rng)
{
    Bytes b;
    if (c.tail == kFastTail) {
        // Before the match, many short ones (some over 16 bytes): the LZFSE
        // decoder takes its batched loop only where the payload is long
        // enough.
        const char *const words[] = {"extent", "inode", "volume", "record", "checkpoint-superblock",
                                     "transaction-object-map"};
        for (int i = 0; i < 150; i++) {
            for (int k = 0; k < 3; k++)
                b.push_back(static_cast<uint8_t>(rng()));
            const char *w = words[rng() % 6];
            b.insert(b.end(), w, w + std::strlen(w));
        }
    }
    for (size_t i = 0; i < kRandom; i++)
        b.push_back(static_cast<uint8_t>(rng()));
    for (size_t i = 0; i < c.len; i++)
        b.push_back(b[b.size() - c.dist]);
    for (size_t i = 0; i < c.tail; i++)
        b.push_back(static_cast<uint8_t>(rng()));
    return b;
}

// LZ4 sequences: the prefix as literals with the match, then the tail as
// the last, literal-only sequence.
void lz4_length(Bytes &out, size_t v)
{
    v -= 15;
    for (; v >= 255; v -= 255)
        out.push_back(255);
    out.push_back(static_cast<uint8_t>(v));
}
size_t prefix_of(const Bytes &in, const Case &c) { return in.size() - c.len - c.tail; }
Bytes lz4_sequences(const Bytes &in, const Case &c)
{
    const size_t prefix = prefix_of(in, c);
    Bytes out;
    size_t m = c.len - 4;
    out.push_back(static_cast<uint8_t>(0xF0 | (m < 15 ? m : 15)));
    lz4_length(out, prefix);
    out.insert(out.end(), in.begin(), in.begin() + static_cast<ptrdiff_t>(prefix));
    out.push_back(static_cast<uint8_t>(c.dist));
    out.push_back(static_cast<uint8_t>(c.dist >> 8));
    if (m >= 15)
        lz4_length(out, m);
    out.push_back(static_cast<uint8_t>((c.tail < 15 ? c.tail : 15) << 4));
    if (c.tail >= 15)
        lz4_length(out, c.tail);
    out.insert(out.end(), in.end() - static_cast<ptrdiff_t>(c.tail), in.end());
    return out;
}

// One fixed-code deflate block; the match goes out in pieces of at most
// 258 bytes (none shorter than 3), all at the same distance.
struct FixedCodes {
    codec_test::DeflateBits b;
    void lit(unsigned v)
    {
        if (v < 144)
            b.code(0x30 + v, 8);
        else
            b.code(0x190 + v - 144, 9);
    }
    void sym(unsigned s)
    {
        if (s < 280)
            b.code(s - 256, 7);
        else
            b.code(0xC0 + s - 280, 8);
    }
    void match(unsigned len, unsigned dist)
    {
        static const unsigned base[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
                                          31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static const unsigned extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        unsigned i = 28;
        while (base[i] > len)
            i--;
        sym(257 + i);
        b.put(len - base[i], extra[i]);
        // Distances 1 to 4 have codes 0 to 3; then two codes per doubling.
        unsigned code, ebits, dbase;
        if (dist <= 4) {
            code = dist - 1, ebits = 0, dbase = dist;
        } else {
            unsigned top = 31 - static_cast<unsigned>(__builtin_clz(dist - 1));
            ebits = top - 1;
            unsigned half = ((dist - 1) >> ebits) & 1;
            code = 2 * top + half;
            dbase = (1u << top) + half * (1u << ebits) + 1;
        }
        b.code(code, 5);
        b.put(dist - dbase, ebits);
    }
};
Bytes deflate_block(const Bytes &in, const Case &c)
{
    FixedCodes f;
    f.b.put(1, 1); // final
    f.b.put(1, 2); // fixed codes
    for (size_t i = 0; i < prefix_of(in, c); i++)
        f.lit(in[i]);
    for (size_t left = c.len; left;) {
        size_t n = left > 258 ? (left - 258 < 3 ? left - 3 : 258) : left;
        f.match(static_cast<unsigned>(n), static_cast<unsigned>(c.dist));
        left -= n;
    }
    for (size_t i = in.size() - c.tail; i < in.size(); i++)
        f.lit(in[i]);
    f.sym(256);
    return f.b.bytes();
}

// A decoder under test: writes at most dst_size bytes at dst from the
// stream, returns what its entry returns.
using Decode = std::function<size_t(uint8_t *dst, size_t dst_size, const Bytes &stream)>;
struct Decoder {
    const char *name;
    std::function<Bytes(const Bytes &in, const Case &c)> stream;
    Decode decode;
};

size_t lz4_careful(uint8_t *dst, size_t dst_size, const Bytes &s)
{
    uint8_t *d = dst;
    const uint8_t *p = s.data();
    if (lz4_decode(&d, dst, dst + dst_size, &p, s.data() + s.size()) != 0)
        return 0;
    return static_cast<size_t>(d - dst);
}

size_t inflate_careful(uint8_t *dst, size_t dst_size, const Bytes &s)
{
    static const auto z = std::make_unique<zemt_codec::Inflater>();
    zemt_codec::zlibDecodeStateInit(*z);
    z->in = s.data();
    z->in_end = s.data() + s.size();
    z->out_begin = z->out = dst;
    z->out_end = dst + dst_size;
    zemt_codec::InflateResult r = zemt_codec::zlibDecodeBufferSafe(*z);
    if (r != zemt_codec::INFLATE_DONE && r != zemt_codec::INFLATE_OUTPUT_FULL)
        return 0;
    return static_cast<size_t>(z->out - dst);
}

Bytes framed_lz4(const Bytes &in, const Case &c)
{
    Bytes seq = lz4_sequences(in, c);
    Bytes out;
    auto put32 = [&out](const char *magic, uint32_t v) {
        out.insert(out.end(), magic, magic + 4);
        for (int i = 0; i < 4; i++)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32("bv41", static_cast<uint32_t>(in.size()));
    for (int i = 0; i < 4; i++)
        out.push_back(static_cast<uint8_t>(seq.size() >> (8 * i)));
    out.insert(out.end(), seq.begin(), seq.end());
    out.insert(out.end(), {'b', 'v', '4', '$'});
    return out;
}

// The pbz configuration writes compressed blocks at every size; the normal
// one writes LZVN blocks below 4096 bytes.
Bytes lzfse_stream(const Bytes &in, const Case &)
{
    static std::vector<uint8_t> scratch(pc_lzfse_encode_scratch_size());
    Bytes out(in.size() + 1024);
    out.resize(pc_lzfse_encode_buffer(out.data(), static_cast<uint32_t>(out.size()), in.data(),
                                      static_cast<uint32_t>(in.size()), scratch.data()));
    return out;
}
Bytes lzfse_lzvn_stream(const Bytes &in, const Case &)
{
    static std::vector<uint8_t> scratch(lzfse_encode_scratch_size());
    Bytes out(in.size() + 1024);
    out.resize(lzfse_encode_buffer(out.data(), static_cast<uint32_t>(out.size()), in.data(),
                                   static_cast<uint32_t>(in.size()), scratch.data(), 0, 0));
    return out;
}
size_t lzfse_decode(uint8_t *d, size_t n, const Bytes &s)
{
    static std::vector<uint8_t> scratch(lzfse_decode_scratch_size());
    return lzfse_decode_buffer(d, static_cast<uint32_t>(n), s.data(), static_cast<uint32_t>(s.size()), scratch.data(), 0);
}

Bytes lzvn_stream(const Bytes &in, const Case &)
{
    static std::vector<uint8_t> scratch(lzvn_encode_scratch_size());
    Bytes out(in.size() + 1024);
    out.resize(lzvn_encode_buffer(out.data(), out.size(), in.data(), in.size(), scratch.data()));
    return out;
}

const std::vector<Decoder> &decoders()
{
    static const std::vector<Decoder> all = {
        {"lz4 raw", lz4_sequences,
         [](uint8_t *d, size_t n, const Bytes &s) { return lz4raw_decode_buffer(d, n, s.data(), s.size()); }},
        {"lz4 careful", lz4_sequences, lz4_careful},
        {"lz4 framed", framed_lz4,
         [](uint8_t *d, size_t n, const Bytes &s) { return lz4_decode_buffer(d, n, s.data(), s.size()); }},
        {"inflate", deflate_block,
         [](uint8_t *d, size_t n, const Bytes &s) {
             return size_t{compression_decode_buffer(d, static_cast<uint32_t>(n), s.data(),
                                                     static_cast<uint32_t>(s.size()), nullptr, COMPRESSION_ZLIB)};
         }},
        {"inflate careful", deflate_block, inflate_careful},
        {"lzfse", lzfse_stream, lzfse_decode},
        {"lzfse lzvn blocks", lzfse_lzvn_stream, lzfse_decode},
        {"lzvn", lzvn_stream,
         [](uint8_t *d, size_t n, const Bytes &s) { return lzvn_decode_buffer(d, n, s.data(), s.size()); }},
    };
    return all;
}

constexpr size_t kGuard = 64;
constexpr uint8_t kGuardByte = 0xA5;

// Decodes into exactly the data's size, one byte less and room to spare
// (where the decoders' fast loops run to the end), each destination
// followed by a guard region; false (with a failure recorded) on the first
// mismatch.
bool decodes_within(const Decoder &dec, const Bytes &in, const Bytes &stream)
{
    for (size_t dst_size : {in.size(), in.size() - 1, in.size() + 8192}) {
        const size_t n = std::min(dst_size, in.size());
        Bytes buf(dst_size + kGuard, kGuardByte);
        size_t got = dec.decode(buf.data(), dst_size, stream);
        EXPECT_EQ(got, n) << "destination " << dst_size;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n), in.begin()))
            << "destination " << dst_size;
        EXPECT_TRUE(std::all_of(buf.begin() + static_cast<ptrdiff_t>(dst_size), buf.end(),
                                [](uint8_t x) { return x == kGuardByte; }))
            << "written past the destination of " << dst_size;
        if (testing::Test::HasFailure())
            return false;
    }
    return true;
}

} // namespace

TEST(MatchCopy, EveryShortDistanceAndLengthThroughEveryDecoder)
{
    std::mt19937_64 rng(36);
    const std::vector<size_t> lens = lengths();
    for (const Decoder &dec : decoders())
        for (size_t dist = 1; dist <= 64; dist++)
            for (size_t len : lens)
                for (size_t tail : kTails) {
                    Case c{dist, len, tail};
                    // LZ4 matches are at least 4 bytes long.
                    if (len < 4 && std::string(dec.name).rfind("lz4", 0) == 0)
                        continue;
                    SCOPED_TRACE(testing::Message() << dec.name << ": distance " << dist << ", length "
                                                    << len << ", tail " << tail);
                    Bytes in = make_input(c, rng);
                    Bytes stream = dec.stream(in, c);
                    ASSERT_FALSE(stream.empty());
                    if (!decodes_within(dec, in, stream))
                        return;
                }
}

TEST(MatchCopy, Lz4ShortSequencesWhoseMatchReachesIntoTheirLiterals)
{
    // The fast decoder's one-token sequences (under 15 literals, matches of
    // 4 to 18 bytes) at every distance up to just past literals plus match:
    // the match source lies before the literals, ends inside them or
    // overlaps the match itself. Each sequence comes three times in a row,
    // then enough literals that the fast loop decodes all of them.
    std::mt19937_64 rng(37);
    for (size_t L = 0; L < 15; L++)
        for (size_t M = 4; M <= 18; M++)
            for (size_t off = 1; off <= L + M + 2; off++) {
                SCOPED_TRACE(testing::Message() << "literals " << L << ", match " << M << ", distance " << off);
                Bytes stream, want;
                auto literals = [&](size_t n) {
                    for (size_t i = 0; i < n; i++) {
                        uint8_t x = static_cast<uint8_t>(rng());
                        stream.push_back(x);
                        want.push_back(x);
                    }
                };
                // 32 literals and a 4-byte match 32 back, so that every
                // distance below has bytes to reach.
                stream.push_back(0xF0);
                stream.push_back(32 - 15);
                literals(32);
                stream.push_back(32);
                stream.push_back(0);
                for (size_t i = 0; i < 4; i++)
                    want.push_back(want[want.size() - 32]);
                for (int rep = 0; rep < 3; rep++) {
                    stream.push_back(static_cast<uint8_t>(L << 4 | (M - 4)));
                    literals(L);
                    stream.push_back(static_cast<uint8_t>(off));
                    stream.push_back(0);
                    for (size_t i = 0; i < M; i++)
                        want.push_back(want[want.size() - off]);
                }
                stream.push_back(0xF0);
                stream.push_back(200 - 15);
                literals(200);
                Bytes buf(want.size() + kGuard, kGuardByte);
                ASSERT_EQ(lz4raw_decode_buffer(buf.data(), want.size(), stream.data(), stream.size()), want.size());
                ASSERT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
                ASSERT_TRUE(std::all_of(buf.begin() + static_cast<ptrdiff_t>(want.size()), buf.end(),
                                        [](uint8_t x) { return x == kGuardByte; }));
            }
}
