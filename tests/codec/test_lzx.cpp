// LZX: wimlib's chunks through our decoder, hand-made chunks judged by
// wimlib's decoder, the chunk table, E8 translation and corrupt input.
#include "compression/compression.h"
#include "compression/lzx.h"
#include "tests/codec/lib/bit_writer.h"
#include "tests/codec/lib/corpus.h"
#include "tests/codec/lib/stream_driver.h"

#include <gtest/gtest.h>
#include <wimlib.h>

#include <cstring>
#include <map>

using namespace codec_test;

namespace {

// Runs chunks compressed by wimlib through our LZX decoder, then chunks written bit by bit for
// cases that need exact control. A source is a table of chunk end offsets followed by the chunks,
// each standing for up to 32768 output bytes. LzxWriter emits the block headers, tree lengths and
// symbols of the hand-made chunks; some are valid, others carry a defect that must give empty
// output. The last test calls the E8 translation directly.
constexpr size_t kChunk = 32768;

// Cuts the input into 32 KiB chunks, compresses each with wimlib (stored
// when it does not shrink) and writes the chunk table in front.
Bytes wimlib_chunks(const Bytes &in, unsigned level)
{
    wimlib_compressor *c = nullptr;
    EXPECT_EQ(wimlib_create_compressor(WIMLIB_COMPRESSION_TYPE_LZX, kChunk, level, &c), 0);
    std::vector<Bytes> chunks;
    for (size_t at = 0; at < in.size(); at += kChunk) {
        size_t n = std::min(kChunk, in.size() - at);
        Bytes out(n);
        // Room for n - 1 bytes makes wimlib return 0 unless the chunk shrinks. The table has no
        // flag for stored chunks, so their length, equal to the output size, is what marks them.
        size_t len = n > 1 ? wimlib_compress(in.data() + at, n, out.data(), n - 1, c) : 0;
        if (len == 0)
            out.assign(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
        else
            out.resize(len);
        chunks.push_back(out);
    }
    wimlib_free_compressor(c);
    Bytes all;
    uint32_t end = 0;
    // The table holds the end of each chunk but the last, counted from the end of the table, low
    // byte first. 70000 bytes make three chunks and so two entries; a single chunk has no table.
    for (size_t i = 0; i + 1 < chunks.size(); i++) {
        end += static_cast<uint32_t>(chunks[i].size());
        for (int k = 0; k < 4; k++)
            all.push_back(static_cast<uint8_t>(end >> (8 * k)));
    }
    for (auto &ch : chunks)
        all.insert(all.end(), ch.begin(), ch.end());
    return all;
}

bool wimlib_decodes(const Bytes &chunk, size_t n, Bytes &out)
{
    wimlib_decompressor *d = nullptr;
    if (wimlib_create_decompressor(WIMLIB_COMPRESSION_TYPE_LZX, kChunk, &d) != 0)
        return false;
    out.assign(n, 0);
    int rc = wimlib_decompress(chunk.data(), chunk.size(), out.data(), n, d);
    wimlib_free_decompressor(d);
    return rc == 0;
}

Bytes ours(const Bytes &src, size_t n)
{
    return decode_buffer(COMPRESSION_LZX, src, n);
}

// Canonical codes (most significant bit first) for code lengths.
std::vector<uint32_t> canonical(const std::vector<uint8_t> &lens)
{
    std::vector<uint32_t> codes(lens.size());
    // Codes count up by symbol within a length and double when the length grows. In the pre-tree,
    // symbols 0-11 get 0 to 11 in 4 bits; the next code, 12, becomes 24, and symbols 12-19 get 24
    // to 31 in 5 bits.
    uint32_t code = 0;
    for (unsigned l = 1; l <= 16; l++) {
        for (size_t s = 0; s < lens.size(); s++)
            if (lens[s] == l)
                codes[s] = code++;
        code <<= 1;
    }
    return codes;
}

// Writes LZX blocks. Every pre-tree is the same complete code: symbols
// 0-11 of length 4, 12-19 of length 5.
struct LzxWriter {
    LzxBits b;
    std::vector<uint8_t> pre_lens = std::vector<uint8_t>(20);
    std::vector<uint32_t> pre_codes;
    std::vector<uint8_t> main_lens = std::vector<uint8_t>(496);
    std::vector<uint8_t> len_lens = std::vector<uint8_t>(249);
    std::vector<uint32_t> main_codes;

    LzxWriter()
    {
        for (int i = 0; i < 20; i++)
            pre_lens[static_cast<size_t>(i)] = i < 12 ? 4 : 5;
        pre_codes = canonical(pre_lens);
    }
    void pre(unsigned sym) { b.put(pre_codes[sym], pre_lens[sym]); }
    // Writes a pre-tree, then the lengths as changes from the previous block's. Those are taken as
    // 0, so a chunk can have one verbatim header from this writer. The 65 zeros before 'A' become
    // symbol 18 for 51 and symbol 17 for 14; a length of 1 becomes symbol 16.
    void lengths(const std::vector<uint8_t> &lens, size_t first, size_t count)
    {
        for (int i = 0; i < 20; i++)
            b.put(pre_lens[static_cast<size_t>(i)], 4);
        size_t i = first, end = first + count;
        while (i < end) {
            size_t run = 0;
            while (i + run < end && lens[i + run] == 0)
                run++;
            if (run >= 20) {
                size_t r = std::min<size_t>(run, 51);
                pre(18);
                b.put(static_cast<uint32_t>(r - 20), 5);
                i += r;
            } else if (run >= 4) {
                pre(17);
                b.put(static_cast<uint32_t>(run - 4), 4);
                i += run;
            } else {
                pre((17 - lens[i]) % 17); // previous lengths are 0
                i++;
            }
        }
    }
    void verbatim_header(uint32_t size, const std::map<unsigned, uint8_t> &main)
    {
        b.put(1, 3);
        b.put(0, 1);
        b.put(size, 16);
        std::fill(main_lens.begin(), main_lens.end(), 0);
        for (auto [s, l] : main)
            main_lens[s] = l;
        // The main tree goes out in two parts, literals and match symbols, each with its own
        // pre-tree. len_lens stays all zero, so matches must be short enough to need no length
        // tree.
        lengths(main_lens, 0, 256);
        lengths(main_lens, 256, 240);
        lengths(len_lens, 0, 249);
        main_codes = canonical(main_lens);
    }
    void sym(unsigned s) { b.put(main_codes[s], main_lens[s]); }
    // Uncompressed block: header, padding to the word boundary (a whole
    // word when already aligned), offsets, bytes and the pad byte.
    void uncompressed(const Bytes &data)
    {
        b.put(3, 3);
        b.put(0, 1);
        b.put(static_cast<uint32_t>(data.size()), 16);
        if (b.bit_count() % 16 == 0)
            b.put(0, 16);
        b.flush_word();
        // The three repeated offsets, all set to 1.
        for (int i = 0; i < 3; i++)
            b.raw_u32(1);
        for (uint8_t c : data)
            b.raw_byte(c);
        if (data.size() & 1)
            b.raw_byte(0);
    }
};

// A verbatim block of k literals 'A'/'B' ending at bit position
// `end_mod` (mod 16), then an uncompressed block.
Bytes verbatim_then_uncompressed(unsigned end_mod, size_t &out_size, Bytes &want)
{
    // The probe measures the header, whose length does not depend on the size value. It is 429
    // bits, 13 modulo 16; at one bit per literal, end_mod 12 needs (12 + 16 - 13) % 16 = 15
    // literals and end_mod 5 needs 8. A result of 0 becomes 16 so that the block is not empty.
    LzxWriter probe;
    probe.verbatim_header(1, {{'A', 1}, {'B', 1}});
    size_t k = (end_mod + 16 - probe.b.bit_count() % 16) % 16;
    if (k == 0)
        k = 16;
    LzxWriter w;
    w.verbatim_header(static_cast<uint32_t>(k), {{'A', 1}, {'B', 1}});
    want.clear();
    for (size_t i = 0; i < k; i++) {
        unsigned s = (i % 3 == 1) ? 'B' : 'A';
        w.sym(s);
        want.push_back(static_cast<uint8_t>(s));
    }
    EXPECT_EQ(w.b.bit_count() % 16, end_mod);
    Bytes tail = {'h', 'e', 'l', 'l', 'o'};
    w.uncompressed(tail);
    want.insert(want.end(), tail.begin(), tail.end());
    out_size = want.size();
    return w.b.bytes();
}

} // namespace

TEST(Lzx, WimlibChunksAtTwoLevels)
{
    // 32768 is one full chunk without a table, 32769 adds a stored one-byte chunk, and 200000
    // gives seven chunks with six table entries.
    for (unsigned level : {20u, 100u})
        for (CorpusKind kind : kAllKinds)
            for (size_t n : {size_t{1}, size_t{100}, size_t{32768}, size_t{32769}, size_t{200000}}) {
                SCOPED_TRACE(testing::Message() << level << " " << kind_name(kind) << " " << n);
                Bytes in = make_corpus(kind, n, 31);
                if (kind == CorpusKind::binary)
                    for (size_t i = 7; i + 5 < in.size(); i += 301)
                        in[i] = 0xE8; // call instructions for the E8 translation
                Bytes src = wimlib_chunks(in, level);
                Bytes out = ours(src, n);
                ASSERT_EQ(out.size(), n);
                EXPECT_TRUE(out == in);
            }
}

TEST(Lzx, UncompressedBlockAfterVerbatimAgreesWithWimlib)
{
    for (unsigned end_mod : {12u, 5u}) { // 12: header ends on a word boundary
        SCOPED_TRACE(end_mod);
        size_t n;
        Bytes want;
        Bytes chunk = verbatim_then_uncompressed(end_mod, n, want);
        Bytes theirs;
        // wimlib reads the chunk first, so a slip in LzxWriter is not blamed on our decoder.
        ASSERT_TRUE(wimlib_decodes(chunk, n, theirs));
        EXPECT_TRUE(theirs == want);
        EXPECT_TRUE(ours(chunk, n) == want);
    }
}

TEST(Lzx, MatchesReachIntoEarlierChunks)
{
    // Chunk 1 begins with a repeated-offset match (R0 = 1, length 2) that
    // copies the end of chunk 0.
    Bytes first(kChunk, 'q');
    first[kChunk - 1] = 'z';
    LzxWriter w;
    // Symbol 256 copies two bytes at R0, so the 'z' ending chunk 0 appears twice more; 'A' then
    // completes the declared size of 3. Chunk 0 is 32768 bytes long and therefore counts as
    // stored.
    w.verbatim_header(3, {{'A', 1}, {256, 1}});
    w.sym(256);
    w.sym('A');
    Bytes second = w.b.bytes();
    Bytes src;
    for (int k = 0; k < 4; k++)
        src.push_back(static_cast<uint8_t>(kChunk >> (8 * k)));
    src.insert(src.end(), first.begin(), first.end());
    src.insert(src.end(), second.begin(), second.end());
    Bytes out = ours(src, kChunk + 3);
    ASSERT_EQ(out.size(), kChunk + 3);
    EXPECT_EQ(std::string(out.end() - 3, out.end()), "zzA");
}

TEST(Lzx, ChunkTableAndCorruptInput)
{
    // A stored one-byte chunk.
    EXPECT_EQ(ours(Bytes{'x'}, 1), Bytes{'x'});
    EXPECT_TRUE(ours(Bytes{'x'}, 0).empty());

    Bytes in = make_corpus(CorpusKind::text, 70000, 32);
    Bytes src = wimlib_chunks(in, 50);
    ASSERT_TRUE(ours(src, in.size()) == in);
    auto with_entry = [&](size_t i, uint32_t v) {
        Bytes b = src;
        std::memcpy(b.data() + 4 * i, &v, 4);
        return b;
    };
    uint32_t e0, e1;
    std::memcpy(&e0, src.data(), 4);
    std::memcpy(&e1, src.data() + 4, 4);
    // Offsets count from the end of the 8-byte table, so src.size() points 8 bytes beyond the
    // source.
    EXPECT_TRUE(ours(with_entry(1, static_cast<uint32_t>(src.size())), in.size()).empty()); // past the source
    EXPECT_TRUE(ours(with_entry(1, e0 - 1), in.size()).empty());                            // decreasing
    EXPECT_TRUE(ours(Bytes(8, 0), in.size()).empty()); // not longer than the table

    struct Case {
        const char *name;
        Bytes data;
    };
    std::vector<Case> cases;
    {
        LzxWriter w; // block type 0
        w.b.put(0, 3);
        w.b.put(1, 1);
        cases.push_back({"block type 0", w.b.bytes()});
    }
    {
        LzxWriter w; // over-subscribed main tree: three codes of length 1
        w.verbatim_header(4, {{'A', 1}, {'B', 1}, {'C', 1}});
        // 'C' would get code 2, which does not fit in one bit, so plain zero bits are written
        // instead of symbols.
        for (int i = 0; i < 8; i++)
            w.b.put(0, 1);
        cases.push_back({"over-subscribed main tree", w.b.bytes()});
    }
    {
        LzxWriter w; // every main length 0: the first read fails
        w.verbatim_header(4, {});
        w.b.put(0, 16);
        cases.push_back({"all-zero main tree", w.b.bytes()});
    }
    {
        LzxWriter w; // pre-tree symbol 19 followed by 17
        w.b.put(1, 3);
        w.b.put(0, 1);
        w.b.put(4, 16);
        for (int i = 0; i < 20; i++)
            w.b.put(w.pre_lens[static_cast<size_t>(i)], 4);
        // Symbol 19 repeats a length given by a second pre-tree symbol, which must be a change
        // from 0 to 16; 17 is a run code. lengths() emits no 19, hence the steps by hand.
        w.pre(19);
        w.b.put(0, 1);
        w.pre(17);
        w.b.put(0, 4);
        cases.push_back({"pre-tree 19 then 17", w.b.bytes()});
    }
    {
        LzxWriter w; // a match reaching before the output start
        w.verbatim_header(3, {{'A', 1}, {256 + 3 * 8, 1}}); // slot 3: distance 1
        w.sym(256 + 3 * 8);
        w.sym('A');
        cases.push_back({"distance before the start", w.b.bytes()});
    }
    {
        LzxWriter w; // block larger than the chunk
        w.b.put(3, 3);
        w.b.put(0, 1);
        w.b.put(9, 16);
        cases.push_back({"block past the chunk", w.b.bytes()});
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes d = c.data;
        // Padding to 16 bytes keeps short input from causing the failure, and keeps the chunk
        // longer than its 4 output bytes, so it is not taken as stored.
        d.resize(std::max<size_t>(d.size(), 16), 0);
        EXPECT_TRUE(ours(d, 4).empty());
    }
}

TEST(Lzx, E8Translation)
{
    auto run = [](int32_t v) {
        Bytes b(40, 0x90);
        b[3] = 0xE8;
        std::memcpy(b.data() + 4, &v, 4);
        lzx_e8_translation(b.data(), b.size());
        int32_t r;
        std::memcpy(&r, b.data() + 4, 4);
        return r;
    };
    // The E8 byte is at position 3. Values from 0 to 11999999 lose the position, 5 - 3 = 2; values
    // from -3 to -1 gain 12000000, so -2 gives 11999998. -4 and 12000000 lie outside both ranges
    // and stay.
    EXPECT_EQ(run(5), 2);
    EXPECT_EQ(run(-2), 11999998);
    EXPECT_EQ(run(-4), -4);
    EXPECT_EQ(run(12000000), 12000000);
    // Within the last 10 bytes nothing changes, and short buffers are left alone.
    Bytes tail(20, 0);
    // Position 10 is the first of the last 10 bytes of 20. If it were translated, 5 would become 5
    // - 10 = -5 and the comparison would fail.
    tail[10] = 0xE8;
    tail[11] = 5;
    Bytes copy = tail;
    lzx_e8_translation(tail.data(), tail.size());
    EXPECT_EQ(tail, copy);
    Bytes small = {0xE8, 5, 0, 0, 0, 0, 0, 0, 0, 0};
    copy = small;
    lzx_e8_translation(small.data(), small.size());
    EXPECT_EQ(small, copy);
}
