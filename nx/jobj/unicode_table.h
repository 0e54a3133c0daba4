// Layout of the generated case-fold + canonical-decomposition table.
//
// A code point b (U+E0000..U+E01FF looked up as b - UNICODE_TAG_REMAP, just
// above U+2FAFF) is found in three levels: unicode_l1[b >> 8] selects a
// level-2 block, its entry (b >> 4) & 0xF a level-3 block, and that block's
// entry b & 0xF a record. An entry with UNICODE_UNIFORM set stands for a
// whole block whose code points share one record (the low 15 bits).
#pragma once

#include <cstdint>

enum : uint8_t {
    UNICODE_REC_SAME = 0,    // maps to itself; cls is its combining class
    UNICODE_REC_INVALID = 1, // unassigned in 9.0, noncharacter or surrogate
    UNICODE_REC_HANGUL = 2,  // precomposed syllable: algorithmic
    UNICODE_REC_SEQ = 3,     // count code points at unicode_pool[off]
};

struct unicode_rec {
    uint8_t kind;
    uint8_t count; // UNICODE_REC_SEQ: 1 to 4
    uint8_t cls;   // class of the first code point of the result
    uint16_t off;
};

constexpr uint32_t UNICODE_REMAP_LIMIT = 0x2FB00;
constexpr uint32_t UNICODE_TAG_FIRST = 0xE0000;
constexpr uint32_t UNICODE_TAG_LAST = 0xE01FF;
constexpr uint32_t UNICODE_TAG_REMAP = UNICODE_TAG_FIRST - UNICODE_REMAP_LIMIT; // 0xB0500
constexpr uint32_t UNICODE_L1_SIZE = (UNICODE_REMAP_LIMIT + (UNICODE_TAG_LAST - UNICODE_TAG_FIRST + 1)) >> 8;
constexpr uint16_t UNICODE_UNIFORM = 0x8000;

extern const uint16_t unicode_l1[UNICODE_L1_SIZE];
extern const uint16_t unicode_l2[][16];
extern const uint16_t unicode_l3[][16];
extern const unicode_rec unicode_recs[];
extern const uint32_t unicode_pool[];
extern const uint32_t unicode_l2_count;
extern const uint32_t unicode_l3_count;
extern const uint32_t unicode_rec_count;
