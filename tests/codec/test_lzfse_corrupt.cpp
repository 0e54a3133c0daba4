// LZFSE decoder on damaged input: the exact status of lzfseDecode and the
// buffer entry's result for each kind of damage.
#include "compression/lzfse_internal.h"
#include "tests/codec/lzfse_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace lzfse_test;
using namespace zemt_lzfse;

namespace {

// A "bvx2" block taken apart into its fields, to be damaged and put back.
struct Block {
    uint32_t n_raw, n_literals, lit_payload, n_matches, lmd_payload, header_size;
    uint32_t lit_bits, lmd_bits;  // stored form (+7)
    uint32_t lit_state[4], l_state, m_state, d_state;
    uint16_t freq[kFreqCount];
    Bytes lit, lmd;
    Bytes extra_table_bytes;  // appended to the table code
    int table_trim = 0;       // bytes cut from the table code
};

uint64_t rd64(const Bytes &b, size_t at)
{
    uint64_t v;
    std::memcpy(&v, &b[at], 8);
    return v;
}

Block unpack(const Bytes &b)
{
    Block k{};
    uint64_t f0 = rd64(b, 8), f1 = rd64(b, 16), f2 = rd64(b, 24);
    std::memcpy(&k.n_raw, &b[4], 4);
    k.n_literals = f0 & 0xFFFFF;
    k.lit_payload = (f0 >> 20) & 0xFFFFF;
    k.n_matches = (f0 >> 40) & 0xFFFFF;
    k.lit_bits = (f0 >> 60) & 7;
    for (int i = 0; i < 4; i++)
        k.lit_state[i] = (f1 >> (10 * i)) & 0x3FF;
    k.lmd_payload = (f1 >> 40) & 0xFFFFF;
    k.lmd_bits = (f1 >> 60) & 7;
    k.header_size = static_cast<uint32_t>(f2);
    k.l_state = (f2 >> 32) & 0x3FF;
    k.m_state = (f2 >> 42) & 0x3FF;
    k.d_state = (f2 >> 52) & 0x3FF;
    EXPECT_TRUE(decode_freq_table(k.freq, &b[32], k.header_size - 32));
    size_t at = k.header_size;
    k.lit.assign(b.begin() + at, b.begin() + at + k.lit_payload);
    at += k.lit_payload;
    k.lmd.assign(b.begin() + at, b.begin() + at + k.lmd_payload);
    return k;
}

// Packs the block; header_override replaces the computed header size.
Bytes pack(const Block &k, uint32_t header_override = 0)
{
    uint8_t code[800];
    uint32_t n = encode_freq_table(code, sizeof code, k.freq);
    Bytes table(code, code + n - k.table_trim);
    table.insert(table.end(), k.extra_table_bytes.begin(), k.extra_table_bytes.end());
    uint32_t hs = header_override ? header_override : 32 + static_cast<uint32_t>(table.size());
    Bytes b(32);
    std::memcpy(&b[0], "bvx2", 4);
    std::memcpy(&b[4], &k.n_raw, 4);
    uint64_t f0 = uint64_t{k.n_literals} | uint64_t{k.lit_payload} << 20 | uint64_t{k.n_matches} << 40 |
                  uint64_t{k.lit_bits} << 60;
    uint64_t f1 = uint64_t{k.lit_state[0]} | uint64_t{k.lit_state[1]} << 10 |
                  uint64_t{k.lit_state[2]} << 20 | uint64_t{k.lit_state[3]} << 30 |
                  uint64_t{k.lmd_payload} << 40 | uint64_t{k.lmd_bits} << 60;
    uint64_t f2 = uint64_t{hs} | uint64_t{k.l_state} << 32 | uint64_t{k.m_state} << 42 |
                  uint64_t{k.d_state} << 52;
    std::memcpy(&b[8], &f0, 8);
    std::memcpy(&b[16], &f1, 8);
    std::memcpy(&b[24], &f2, 8);
    b.insert(b.end(), table.begin(), table.end());
    b.insert(b.end(), k.lit.begin(), k.lit.end());
    b.insert(b.end(), k.lmd.begin(), k.lmd.end());
    b.insert(b.end(), {'b', 'v', 'x', '$'});
    return b;
}

// The same block in the 772-byte unpacked form.
Bytes pack_v1(const Block &k)
{
    Bytes b(772, 0);
    auto w32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
    auto w16 = [&](size_t at, uint32_t v) {
        uint16_t x = static_cast<uint16_t>(v);
        std::memcpy(&b[at], &x, 2);
    };
    std::memcpy(&b[0], "bvx1", 4);
    w32(4, k.n_raw);
    w32(8, k.lit_payload + k.lmd_payload);
    w32(12, k.n_literals);
    w32(16, k.n_matches);
    w32(20, k.lit_payload);
    w32(24, k.lmd_payload);
    w32(28, static_cast<uint32_t>(static_cast<int32_t>(k.lit_bits) - 7));
    for (int i = 0; i < 4; i++)
        w16(32 + 2 * i, k.lit_state[i]);
    w32(40, static_cast<uint32_t>(static_cast<int32_t>(k.lmd_bits) - 7));
    w16(44, k.l_state);
    w16(46, k.m_state);
    w16(48, k.d_state);
    for (int i = 0; i < kFreqCount; i++)
        w16(50 + 2 * i, k.freq[i]);
    b.insert(b.end(), k.lit.begin(), k.lit.end());
    b.insert(b.end(), k.lmd.begin(), k.lmd.end());
    b.insert(b.end(), {'b', 'v', 'x', '$'});
    return b;
}

// Runs the resumable decoder once over the whole input with ample room.
int decode_status(const Bytes &in, bool small = false, size_t cap = 1 << 20)
{
    std::vector<uint8_t> scratch(lzfse_decode_scratch_size(), 0);
    Bytes out(cap);
    auto *s = reinterpret_cast<lzfse_decoder_state *>(scratch.data());
    decoder_init(s, small ? kSmallLiteralsPerBlock : kLiteralsPerBlock);
    s->src_begin = in.data();
    s->src_end = static_cast<uint32_t>(in.size());
    s->dst_begin = out.data();
    s->dst_end = static_cast<uint32_t>(cap);
    return lzfseDecode(s);
}

uint32_t buffer_result(const Bytes &in, bool small = false, size_t cap = 1 << 20)
{
    uint32_t r;
    decode(in, cap, small, &r);
    return r;
}

Block sample_block(size_t n = 30000, Kind kind = Kind::text)
{
    Bytes in = make_input(kind, n, 5);
    Bytes enc = encode(Variant::normal, in);
    EXPECT_EQ(std::memcmp(enc.data(), "bvx2", 4), 0);
    return unpack(enc);
}

TEST(LzfseCorrupt, EditedBlockStillDecodes)
{
    // The editor itself: unpacked and packed again, both forms decode.
    Bytes in = make_input(Kind::text, 30000, 5);
    Block k = sample_block();
    EXPECT_TRUE(decode(pack(k), in.size(), false) == in);
    EXPECT_TRUE(decode(pack_v1(k), in.size(), false) == in);
}

TEST(LzfseCorrupt, HeaderLimits)
{
    struct Case {
        const char *name;
        std::function<void(Block &)> damage;
        bool v1;
    };
    const Case cases[] = {
        {"10001 matches", [](Block &k) { k.n_matches = 10001; }, false},
        {"40001 literals", [](Block &k) { k.n_literals = 40001; }, false},
        {"L state 64", [](Block &k) { k.l_state = 64; }, false},
        {"M state 64", [](Block &k) { k.m_state = 64; }, false},
        {"D state 256", [](Block &k) { k.d_state = 256; }, false},
        {"literal state 1024", [](Block &k) { k.lit_state[2] = 1024; }, true},
        {"L sum 65", [](Block &k) { k.freq[kFreqL + 19]++; }, false},
        {"M sum 65", [](Block &k) { k.freq[kFreqM + 19]++; }, true},
        {"D sum 257", [](Block &k) { k.freq[kFreqD + 63]++; }, false},
        {"literal sum 1025", [](Block &k) { k.freq[kFreqLit + 255]++; }, false},
        {"literal bit count +1", [](Block &k) { k.lit_bits = 7 + 1; }, true},
    };
    for (const Case &c : cases) {
        Block k = sample_block();
        c.damage(k);
        Bytes b = c.v1 ? pack_v1(k) : pack(k);
        EXPECT_EQ(decode_status(b), LZFSE_STATUS_ERROR) << c.name;
        EXPECT_EQ(buffer_result(b), 0u) << c.name;
    }
}

TEST(LzfseCorrupt, SmallLiteralCapacity)
{
    // A block of more than 15000 literals needs the normal scratch.
    Block k = sample_block(60000, Kind::random);
    ASSERT_GT(k.n_literals, 15000u);
    Bytes b = pack(k);
    EXPECT_EQ(decode_status(b, true), LZFSE_STATUS_ERROR);
    EXPECT_EQ(buffer_result(b, true), 0u);
    EXPECT_NE(buffer_result(b, false), 0u);
}

TEST(LzfseCorrupt, FrequencyCodeAndHeaderSize)
{
    struct Case {
        const char *name;
        std::function<Bytes(Block &)> make;
    };
    const Case cases[] = {
        {"code ends early", [](Block &k) { k.table_trim = 1; return pack(k); }},
        {"8 bits left over", [](Block &k) { k.extra_table_bytes = {0}; return pack(k); }},
        {"header size 31", [](Block &k) { return pack(k, 31); }},
        {"header size 32 outside shared mode", [](Block &k) { return pack(k, 32); }},
        {"header size 663", [](Block &k) { return pack(k, 663); }},
    };
    for (const Case &c : cases) {
        Block k = sample_block();
        Bytes b = c.make(k);
        EXPECT_EQ(decode_status(b), LZFSE_STATUS_ERROR) << c.name;
        EXPECT_EQ(buffer_result(b), 0u) << c.name;
    }
    // An oversized header size is refused before its bytes arrive.
    Block k = sample_block();
    Bytes head = pack(k, 663);
    head.resize(40);
    EXPECT_EQ(decode_status(head), LZFSE_STATUS_ERROR);
}

// The hand-built block of the golden test, rebuilt through the editor:
// "abcdabcdbcd", literals "abcd", triples (4, 4, 4) and (0, 3, 3).
Block tiny_block()
{
    Block k{};
    k.n_raw = 11;
    k.n_literals = 4;
    k.lit_payload = 8;
    k.n_matches = 2;
    k.lmd_payload = 8;
    k.lit_bits = 7;
    k.lmd_bits = 6;
    k.lit_state[0] = 0;
    k.lit_state[1] = 256;
    k.lit_state[2] = 512;
    k.lit_state[3] = 768;
    k.l_state = 33;
    k.m_state = 40;
    k.d_state = 130;
    k.freq[kFreqL + 0] = 32;
    k.freq[kFreqL + 4] = 32;
    k.freq[kFreqM + 3] = 32;
    k.freq[kFreqM + 4] = 32;
    k.freq[kFreqD + 3] = 128;
    k.freq[kFreqD + 4] = 128;
    for (int c = 'a'; c <= 'd'; c++)
        k.freq[kFreqLit + c] = 256;
    k.lit = {0, 0, 0, 0, 0, 0, 0, 0x6C};
    k.lmd = {0, 0, 0, 0, 0, 0, 0, 0x53};
    return k;
}

TEST(LzfseCorrupt, TriplesReachingOutside)
{
    Block ok = tiny_block();
    ASSERT_EQ(decode(pack(ok), 64, false), Bytes({'a', 'b', 'c', 'd', 'a', 'b', 'c', 'd', 'b', 'c', 'd'}));

    // First D's extra bit set: D 5 with only 4 bytes before the match.
    Block far = tiny_block();
    far.lmd[7] = 0x5B;
    EXPECT_EQ(decode_status(pack(far)), LZFSE_STATUS_ERROR);

    // First triple's D symbol 0: "previous distance" with no previous one.
    Block zero = tiny_block();
    zero.freq[kFreqD + 3] = 0;
    zero.freq[kFreqD + 0] = 128;
    zero.d_state = 5;
    EXPECT_EQ(decode_status(pack(zero)), LZFSE_STATUS_ERROR);

    // Literal overrun: a block declaring no literals after a block that
    // left "abcd" in the literal buffer must not emit those stale bytes.
    Block stale = tiny_block();
    stale.n_literals = 0;
    Bytes first = pack(ok);
    first.resize(first.size() - 4);  // drop "bvx$"
    Bytes two = first;
    Bytes second = pack(stale);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(decode_status(two), LZFSE_STATUS_ERROR);
    EXPECT_EQ(buffer_result(two), 0u);

    // Running out of L/M/D bits: two more triples than the payload holds.
    Block more = tiny_block();
    more.n_matches = 40;
    EXPECT_EQ(decode_status(pack(more)), LZFSE_STATUS_ERROR);
}

TEST(LzfseCorrupt, MagicsAndLzvnBlocks)
{
    Bytes avx = {'a', 'v', 'x', '1', 0, 0, 0, 0};
    EXPECT_EQ(decode_status(avx), LZFSE_STATUS_ERROR);
    EXPECT_EQ(buffer_result(avx), 0u);

    Bytes in = make_input(Kind::text, 3000, 2);
    Bytes vn = encode(Variant::normal, in);
    ASSERT_EQ(std::memcmp(vn.data(), "bvxn", 4), 0);
    uint32_t payload;
    std::memcpy(&payload, &vn[8], 4);

    // Truncated inside the payload: more input needed, never "output full".
    Bytes cut(vn.begin(), vn.begin() + 12 + payload / 2);
    EXPECT_EQ(decode_status(cut), LZFSE_STATUS_SRC_EMPTY);
    EXPECT_EQ(buffer_result(cut), 0u);

    // Declared payload shorter than the opcodes: the payload runs out.
    Bytes shortp = vn;
    uint32_t p2 = payload / 2;
    std::memcpy(&shortp[8], &p2, 4);
    EXPECT_EQ(decode_status(shortp), LZFSE_STATUS_ERROR);
    EXPECT_EQ(buffer_result(shortp), 0u);

    // An undefined opcode inside the payload.
    Bytes bad = vn;
    bad[12] = 0x70;
    EXPECT_EQ(decode_status(bad), LZFSE_STATUS_ERROR);

    // Raw count larger or smaller than what the payload produces.
    for (uint32_t raw : {3001u, 2999u}) {
        Bytes wrong = vn;
        std::memcpy(&wrong[4], &raw, 4);
        EXPECT_EQ(decode_status(wrong), LZFSE_STATUS_ERROR) << raw;
        EXPECT_EQ(buffer_result(wrong), 0u) << raw;
    }
}

TEST(LzfseCorrupt, EveryPrefixNeedsMoreInput)
{
    // Raw, LZVN and LZFSE blocks in one stream; every proper prefix stops
    // for input, and the buffer entry gives 0.
    Bytes stream;
    for (Bytes part : {encode(Variant::normal, make_input(Kind::random, 100, 1)),
                       encode(Variant::normal, make_input(Kind::text, 2000, 2)),
                       encode(Variant::normal, make_input(Kind::text, 9000, 3))}) {
        stream.insert(stream.end(), part.begin(), part.end() - 4);
    }
    stream.insert(stream.end(), {'b', 'v', 'x', '$'});
    ASSERT_EQ(buffer_result(stream), 100u + 2000 + 9000);
    for (size_t n = 0; n < stream.size(); n++) {
        Bytes pre(stream.begin(), stream.begin() + static_cast<long>(n));
        ASSERT_EQ(decode_status(pre, false, 16384), LZFSE_STATUS_SRC_EMPTY) << n;
        ASSERT_EQ(buffer_result(pre, false, 16384), 0u) << n;
    }
    EXPECT_EQ(decode_status(stream), LZFSE_STATUS_OK);
}

} // namespace
