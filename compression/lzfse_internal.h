// LZFSE internals shared by the decoder, the encoder, the stream coder and
// the tests: block limits, state records and the entropy layer.
#pragma once

#include "compression/lzfse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zemt_lzfse {

// ---- Block framing ----

constexpr uint32_t kMagicEnd = 0x24787662;   // "bvx$"
constexpr uint32_t kMagicRaw = 0x2d787662;   // "bvx-"
constexpr uint32_t kMagicV1 = 0x31787662;    // "bvx1"
constexpr uint32_t kMagicV2 = 0x32787662;    // "bvx2"
constexpr uint32_t kMagicLzvn = 0x6e787662;  // "bvxn"

constexpr uint32_t kMatchesPerBlock = 10000;
constexpr uint32_t kLiteralsPerBlock = 40000;
constexpr uint32_t kSmallMatchesPerBlock = 3750;
constexpr uint32_t kSmallLiteralsPerBlock = 15000;

constexpr uint32_t kV1HeaderSize = 772;
constexpr uint32_t kV2FixedHeaderSize = 32;
// 32 fixed bytes and 360 codes of at most 14 bits.
constexpr uint32_t kV2MaxHeaderSize = 662;

// ---- Alphabets ----

constexpr int kLSymbols = 20, kMSymbols = 20, kDSymbols = 64, kLitSymbols = 256;
constexpr int kLStates = 64, kMStates = 64, kDStates = 256, kLitStates = 1024;
constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLitSymbols; // 360
// Group offsets in the 360-entry frequency and statistics arrays.
constexpr int kFreqL = 0, kFreqM = 20, kFreqD = 40, kFreqLit = 104;

constexpr uint8_t kLSymbolVBits[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8};
constexpr int32_t kLSymbolVBase[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 20, 28, 60};
constexpr uint8_t kMSymbolVBits[20] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11};
constexpr int32_t kMSymbolVBase[20] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 24, 56, 312};
constexpr uint8_t kDSymbolVBits[64] = {
    0,  0,  0,  0,  1,  1,  1,  1,  2,  2,  2,  2,  3,  3,  3,  3,  4,  4,  4,  4,  5,  5,
    5,  5,  6,  6,  6,  6,  7,  7,  7,  7,  8,  8,  8,  8,  9,  9,  9,  9,  10, 10, 10, 10,
    11, 11, 11, 11, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15};
constexpr int32_t kDSymbolVBase[64] = {
    0,      1,      2,      3,      4,      6,      8,      10,     12,     16,     20,
    24,     28,     36,     44,     52,     60,     76,     92,     108,    124,    156,
    188,    220,    252,    316,    380,    444,    508,    636,    764,    892,    1020,
    1276,   1532,   1788,   2044,   2556,   3068,   3580,   4092,   5116,   6140,   7164,
    8188,   10236,  12284,  14332,  16380,  20476,  24572,  28668,  32764,  40956,  49148,
    57340,  65532,  81916,  98300,  114684, 131068, 163836, 196604, 229372};

constexpr uint32_t kMaxLValue = 315;
constexpr uint32_t kMaxMValue = 2359;
constexpr uint32_t kMaxDValue = 262139;

// Symbol of a value: the largest symbol whose base does not exceed it.
int l_symbol(uint32_t value);
int m_symbol(uint32_t value);
int d_symbol(uint32_t value);

// ---- Frequency-table code of "bvx2" headers ----

// Writes the 360 frequencies; returns the bytes written (the last byte padded
// with zero bits), or 0 when they do not fit in room.
uint32_t encode_freq_table(uint8_t *out, uint32_t room, const uint16_t freq[kFreqCount]);
// Reads 360 frequencies from exactly size bytes; false when a code runs past
// the end, or when 8 or more bits are left unread.
bool decode_freq_table(uint16_t freq[kFreqCount], const uint8_t *in, uint32_t size);
// One value's code: bits (from bit 0 up) and length.
void freq_code(uint32_t value, uint32_t *bits, int *length);

// ---- FSE tables ----

// The decoder loads an entry as one little-endian word: the symbol byte can
// be stored straight from it. A literal entry keeps its bit count k as it is,
// so that the accumulator moves on by a plain shift (one step less on its
// chain from literal to literal); a value entry keeps 63 - bits, which
// measured faster there.
struct LitDecoderEntry {  // 4 bytes
    uint8_t symbol;
    uint8_t bits;         // state bits to read
    uint16_t delta;
};
static_assert(sizeof(LitDecoderEntry) == 4);

struct ValueDecoderEntry {  // 8 bytes
    uint8_t shift;          // 63 - (state bits plus extra bits, read as one field)
    uint8_t value_bits;     // extra bits (low part of the field)
    uint16_t delta;
    int32_t vbase;
};
static_assert(sizeof(ValueDecoderEntry) == 8);

struct EncoderEntry {
    int16_t s0;
    int16_t k;
    int16_t delta0;
    int16_t delta1;
};

// Sum of a group of frequencies.
uint32_t freq_sum(const uint16_t *freq, int nsymbols);

// Builders assume the sum does not exceed nstates.
void build_lit_decoder(LitDecoderEntry *table, int nstates, int nsymbols, const uint16_t *freq);
void build_value_decoder(ValueDecoderEntry *table, int nstates, int nsymbols, const uint16_t *freq,
                         const uint8_t *vbits, const int32_t *vbase);
void build_encoder(EncoderEntry *table, int nstates, int nsymbols, const uint16_t *freq);

// Normalises counts to frequencies summing to nstates (every used symbol at
// least 1). The block writer's rule, and the sorted proportional rule of the
// pbz configuration.
void normalize_freqs(uint16_t *freq, const uint32_t *counts, int nsymbols, int nstates);
void normalize_freqs_sorted(uint16_t *freq, const uint32_t *counts, int nsymbols, int nstates);

// ---- Bit streams: written forwards, read backwards ----

// Forward writer of a payload; fields go to increasing bit positions.
struct BitWriter {
    uint8_t *out;
    uint8_t *end;
    uint64_t acc;
    int count;
    bool overflow;

    void init(uint8_t *p, uint8_t *e)
    {
        out = p;
        end = e;
        acc = 0;
        count = 0;
        overflow = false;
    }
    // n <= 32, count + n <= 64
    void put(uint64_t bits, int n)
    {
        acc |= bits << count;
        count += n;
    }
    void flush()
    {
        if (end - out < 8) {
            flush_slow();
            return;
        }
        std::memcpy(out, &acc, 8);
        int bytes = count >> 3;
        out += bytes;
        acc = bytes == 8 ? 0 : acc >> (bytes * 8);
        count &= 7;
    }
    void flush_slow()
    {
        while (count >= 8) {
            if (out == end) {
                overflow = true;
                count = 0;
                return;
            }
            *out++ = static_cast<uint8_t>(acc);
            acc >>= 8;
            count -= 8;
        }
    }
    // Pads the last byte; returns the bit count (0 to -7).
    int finish()
    {
        int pad = (8 - (count & 7)) & 7;
        count += pad;
        flush_slow();
        return -pad;
    }
};

// ---- States ----

struct HistoryBucket {
    int32_t pos[4];
    uint32_t value[4];
};
static_assert(sizeof(HistoryBucket) == 32);

constexpr int kHashBits = 14;
constexpr int32_t kEmptyPosition = -4 * static_cast<int32_t>(kMaxDValue); // -1048556
constexpr uint32_t kGoodMatch = 40;
constexpr uint32_t kMaxMatchLength = 235900;
constexpr int32_t kLiteralFlush = 2521;

#pragma pack(push, 4)
}  // namespace zemt_lzfse

// Encoder scratch. Positions are 32-bit offsets from src_base, destination
// positions offsets from dst_base.
struct lzfse_encoder_state {
    const uint8_t *src_base;
    int32_t src_end;
    int32_t lit_start;
    int32_t enc_pos;
    int32_t enc_end;
    uint8_t *dst_base;
    uint32_t dst_pos;
    uint32_t dst_begin;
    uint32_t dst_end;
    void *tables;  // statistics (mode 1) or shared tables (mode 2)
    int32_t pend_pos;
    int32_t pend_ref;
    uint32_t pend_len : 18;
    uint32_t mode : 2;          // 0 normal, 1 statistics, 2 shared tables
    uint32_t small_blocks : 1;  // 3750 matches and 15000 literals per block
    uint32_t pbz_variant : 1;   // sorted normalisation of the pbz configuration
    uint16_t n_matches;
    uint16_t n_literals;
    zemt_lzfse::HistoryBucket history[1 << zemt_lzfse::kHashBits];
    uint32_t l_values[zemt_lzfse::kMatchesPerBlock];
    uint32_t m_values[zemt_lzfse::kMatchesPerBlock];
    uint32_t d_values[zemt_lzfse::kMatchesPerBlock];
    uint8_t literals[zemt_lzfse::kLiteralsPerBlock];
};
#pragma pack(pop)
static_assert(sizeof(lzfse_encoder_state) == 684356);
static_assert(offsetof(lzfse_encoder_state, history) == 68);

// Decoder scratch. Source positions are offsets from src_begin, destination
// positions from dst_begin (the earliest byte a match may reach).
struct lzfse_decoder_state {
    const uint8_t *src_begin;
    uint8_t *dst_begin;
    const uint16_t *shared_tables;  // mode 2
    uint64_t bits;                  // L/M/D reader accumulator
    uint32_t src_pos;
    uint32_t src_end;
    uint32_t dst_pos;
    uint32_t dst_end;
    uint32_t magic;           // current block, 0 between blocks
    uint32_t raw_left;        // "bvx-" and "bvxn" bytes still to produce
    uint32_t payload_left;    // "bvxn" payload bytes still to consume
    uint32_t prev_distance;   // "bvxn"
    uint32_t matches_left;    // compressed block: triples not yet decoded
    uint32_t lmd_size;        // compressed block: L/M/D payload bytes at src_pos
    uint32_t lit_pos;         // next literal in the literal buffer
    uint32_t n_literals;      // literals decoded for the current block
    int32_t L, M, D;          // pending triple; D -1 before a block's first
    uint32_t bit_pos;         // L/M/D reader position, from src_pos
    uint16_t l_state, m_state, d_state;
    int8_t bit_count;
    uint8_t end_of_stream;
    uint8_t mode;             // 0 normal, 2 shared tables
    uint8_t lzvn_ended;       // "bvxn": end opcode seen, skipping padding
    uint8_t unused[2];
    uint32_t literal_capacity;
    zemt_lzfse::ValueDecoderEntry l_table[zemt_lzfse::kLStates];
    zemt_lzfse::ValueDecoderEntry m_table[zemt_lzfse::kMStates];
    zemt_lzfse::ValueDecoderEntry d_table[zemt_lzfse::kDStates];
    zemt_lzfse::LitDecoderEntry lit_table[zemt_lzfse::kLitStates];
    uint8_t literals[zemt_lzfse::kLiteralsPerBlock + 64];
};
static_assert(offsetof(lzfse_decoder_state, l_table) == 112);
static_assert(sizeof(lzfse_decoder_state) == 47344);
static_assert(offsetof(lzfse_decoder_state, literals) + zemt_lzfse::kSmallLiteralsPerBlock + 64 ==
              22344);

namespace zemt_lzfse {

// Buffer encoder with the window threshold as a parameter, so that the
// large-input path can be exercised on a few MiB.
uint32_t encode_buffer_windowed(uint8_t *dst, uint32_t dst_size, const uint8_t *src,
                                uint32_t src_size, void *scratch, int three_byte_hash,
                                int small_blocks, int pbz_variant, uint32_t window_threshold);

// Sets the source and destination of a zeroed decoder.
void decoder_init(lzfse_decoder_state *s, uint32_t literal_capacity);

}  // namespace zemt_lzfse
