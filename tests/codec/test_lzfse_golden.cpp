// Blocks assembled by hand from the format, bit by bit, decoded by our
// decoder: they tie the decoder (and through round trips the encoder) to the
// format rather than to our own encoder.
#include "compression/lzfse.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void put32(Bytes &b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put64(Bytes &b, size_t at, uint64_t v) { std::memcpy(&b[at], &v, 8); }

// The block decodes to "abcdabcdbcd" (11 bytes):
//   literals "abcd"; triple 0 (L 4, M 4, D 4); triple 1 (L 0, M 3, D 3).
//
// Frequencies (all others 0):
//   L: symbol 0 = 32, symbol 4 = 32  (64 states; one state bit each;
//      symbol 0 owns states 0-31, symbol 4 states 32-63; next = 2j + bit)
//   M: symbol 3 = 32, symbol 4 = 32  (same shape)
//   D: symbol 3 = 128, symbol 4 = 128 (256 states; one state bit; symbol 4
//      has one extra bit: values 4 and 5)
//   literals 'a','b','c','d' = 256 each (1024 states, two state bits:
//      'a' owns 0-255, 'b' 256-511, 'c' 512-767, 'd' 768-1023)
//
// Literal payload: literal i is decoded with state i; initial states 0,
// 256, 512, 768 give a, b, c, d. Each reads 2 bits, taken from the top of
// the last byte down: 01, 10, 11, 00 -> 0b01101100 = 0x6C. No padding bits
// (bit count 0), so zero bytes go in front to make 8 bytes.
//
// L/M/D payload, fields read from the top down, per triple L, M, D:
//   L state 33 (symbol 4, j 1): 1 state bit = 1 -> L 4, next 3
//   M state 40 (symbol 4, j 8): 1 state bit = 0 -> M 4, next 16
//   D state 130 (symbol 4, j 2): 2 bits: state bit 1, extra bit 0 -> D 4, next 5
//   L state 3 (symbol 0): bit 0 -> L 0
//   M state 16 (symbol 3): bit 1 -> M 3
//   D state 5 (symbol 3): bit 1 -> D 3
// 7 bits 1,0,10,0,1,1 from bit 6 down: 0b1010011 = 0x53, one padding bit
// (bit count -1).
const char kText[] = "abcdabcdbcd";

void frequencies(uint16_t freq[360])
{
    std::memset(freq, 0, 360 * sizeof(uint16_t));
    freq[0 + 0] = 32;   // L symbol 0
    freq[0 + 4] = 32;   // L symbol 4
    freq[20 + 3] = 32;  // M symbol 3
    freq[20 + 4] = 32;  // M symbol 4
    freq[40 + 3] = 128; // D symbol 3
    freq[40 + 4] = 128; // D symbol 4
    for (int c = 'a'; c <= 'd'; c++)
        freq[104 + c] = 256;
}

const uint8_t kLitPayload[8] = {0, 0, 0, 0, 0, 0, 0, 0x6C};
const uint8_t kLmdPayload[8] = {0, 0, 0, 0, 0, 0, 0, 0x53};

// The frequency code written from the format's table: 0 is "00"; 32, 128
// and 256 are 14-bit codes "1111" with (v - 24) in bits 4-13.
Bytes frequency_code()
{
    uint16_t freq[360];
    frequencies(freq);
    Bytes out;
    uint64_t acc = 0;
    int n = 0;
    for (uint16_t v : freq) {
        uint32_t bits;
        int len;
        if (v == 0) {
            bits = 0;
            len = 2;
        } else {
            bits = 0xF | (v - 24u) << 4;
            len = 14;
        }
        acc |= uint64_t{bits} << n;
        n += len;
        while (n >= 8) {
            out.push_back(static_cast<uint8_t>(acc));
            acc >>= 8;
            n -= 8;
        }
    }
    // 352 x 2 + 8 x 14 = 816 bits: exactly 102 bytes, no padding.
    EXPECT_EQ(n, 0);
    return out;
}

Bytes v2_block()
{
    Bytes code = frequency_code();
    const uint32_t header = 32 + static_cast<uint32_t>(code.size());
    Bytes b(header);
    std::memcpy(&b[0], "bvx2", 4);
    put32(b, 4, 11);  // raw bytes
    // literal count 4, literal payload 8 bytes, 2 triples, bit count 0 (+7)
    put64(b, 8, 4ull | 8ull << 20 | 2ull << 40 | 7ull << 60);
    // literal states 0, 256, 512, 768; L/M/D payload 8 bytes; bit count -1 (+7)
    put64(b, 16, 0ull | 256ull << 10 | 512ull << 20 | 768ull << 30 | 8ull << 40 | 6ull << 60);
    // header size; L state 33, M state 40, D state 130
    put64(b, 24, uint64_t{header} | 33ull << 32 | 40ull << 42 | 130ull << 52);
    std::memcpy(&b[32], code.data(), code.size());
    b.insert(b.end(), kLitPayload, kLitPayload + 8);
    b.insert(b.end(), kLmdPayload, kLmdPayload + 8);
    b.insert(b.end(), {'b', 'v', 'x', '$'});
    return b;
}

Bytes v1_block()
{
    Bytes b(772, 0);
    std::memcpy(&b[0], "bvx1", 4);
    put32(b, 4, 11);   // raw bytes
    put32(b, 8, 16);   // literal plus L/M/D payload bytes
    put32(b, 12, 4);   // literals
    put32(b, 16, 2);   // triples
    put32(b, 20, 8);   // literal payload bytes
    put32(b, 24, 8);   // L/M/D payload bytes
    put32(b, 28, 0);   // literal bit count, stored as is
    put16(b, 32, 0);
    put16(b, 34, 256);
    put16(b, 36, 512);
    put16(b, 38, 768);
    put32(b, 40, static_cast<uint32_t>(-1));  // L/M/D bit count
    put16(b, 44, 33);
    put16(b, 46, 40);
    put16(b, 48, 130);
    uint16_t freq[360];
    frequencies(freq);
    for (int i = 0; i < 360; i++)
        put16(b, 50 + 2 * i, freq[i]);
    b.insert(b.end(), kLitPayload, kLitPayload + 8);
    b.insert(b.end(), kLmdPayload, kLmdPayload + 8);
    b.insert(b.end(), {'b', 'v', 'x', '$'});
    return b;
}

std::string decode(const Bytes &in, uint32_t cap, uint32_t *result)
{
    std::vector<uint8_t> scratch(lzfse_decode_scratch_size());
    std::string out(cap, '\0');
    *result = lzfse_decode_buffer(reinterpret_cast<uint8_t *>(out.data()), cap, in.data(),
                                  static_cast<uint32_t>(in.size()), scratch.data(), 0);
    out.resize(*result);
    return out;
}

TEST(LzfseGolden, HandBuiltBlocksDecode)
{
    for (const Bytes &block : {v2_block(), v1_block()}) {
        uint32_t r;
        EXPECT_EQ(decode(block, 64, &r), kText);
        EXPECT_EQ(r, 11u);
        // Exactly the size, and one byte short (cut, the bytes right).
        EXPECT_EQ(decode(block, 11, &r), kText);
        EXPECT_EQ(decode(block, 10, &r), std::string(kText, 10));
        EXPECT_EQ(r, 10u);
    }
}

TEST(LzfseGolden, HandBuiltBlockWithSharedTables)
{
    // The same block with a 32-byte header decodes only against the tables.
    Bytes full = v2_block();
    Bytes shared(full.begin(), full.begin() + 32);
    uint64_t f2;
    std::memcpy(&f2, &shared[24], 8);
    f2 = (f2 & ~0xFFFFFFFFull) | 32;
    put64(shared, 24, f2);
    size_t header = 32 + frequency_code().size();
    shared.insert(shared.end(), full.begin() + static_cast<long>(header), full.end());

    uint32_t r;
    EXPECT_EQ(decode(shared, 64, &r), "") << "no tables outside shared mode";
    EXPECT_EQ(r, 0u);

    uint16_t tables[360];
    frequencies(tables);
    compression_stream s{};
    ASSERT_EQ(lzfse_stream_init_with_options(&s, 4, tables), 0);
    std::string out(64, '\0');
    s.src_ptr = shared.data();
    s.src_size = shared.size();
    s.dst_ptr = reinterpret_cast<uint8_t *>(out.data());
    s.dst_size = out.size();
    EXPECT_EQ(lzfse_stream_process(&s, 1), 1);
    out.resize(64 - s.dst_size);
    EXPECT_EQ(out, kText);
    lzfse_stream_end(&s);
}

} // namespace
