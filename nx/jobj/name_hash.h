// File-name normalisation, case folding and the CRC32C name hash.
//
// Two names are the same file name on a case-insensitive volume when their
// case-folded canonical decompositions (Unicode 9.0 rules) are equal; the
// directory-record hash is CRC32C over that normalised form as UTF-32LE,
// from 0xFFFFFFFF without final inversion, masked to 22 bits.
#pragma once

#include <cstddef>
#include <cstdint>

// Build the CRC32C table once (later calls do nothing). The table is also
// available at compile time, so crc32c_update works before this is called.
void crc32c_init(void);
// Whether crc32c_init has completed.
bool crc32c_is_initialised(void);
// crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8) for each byte; no inversion.
uint32_t crc32c_update(uint32_t crc, const void *bytes, size_t length);

// Decode one UTF-8 sequence whose lead byte was already consumed; *cursor
// points at the byte after the lead and is advanced past the bytes used.
// Returns the code point or -1 for any ill-formed sequence.
int32_t utf8_decode_char(uint8_t lead, const uint8_t **cursor, const uint8_t *end);

// Case-folded canonical decomposition of one code point with the combining
// class of each result. Returns the count written (1 to 4), -1 for a code
// point that is invalid or unassigned, 0 for a table entry of bad count.
int unicode_decompose_char(uint32_t cp, uint32_t out[4], uint8_t classes[4]);

// Receives each normalised run: bytes = 4 x number of code points.
typedef void (*name_run_fn)(const uint32_t *cps, size_t bytes, void *ctx);

// Feed the normalised form of a name to fn run by run. 0, or 22 for a NUL
// or '/' byte, ill-formed UTF-8, an invalid code point or a run of more than
// 32 code points (fn has then seen the runs before the failure).
int normalizeCaseFoldAndHash(const uint8_t *name, size_t length, name_run_fn fn, void *ctx);

// *equal = 1 when the names normalise alike, else 0. 22 when either name is
// invalid before the first run in which they differ.
int normalizeCaseFoldAndCompare(const uint8_t *name1, size_t length1, const uint8_t *name2, size_t length2,
                                int *equal);

// Longest normalised run.
constexpr size_t NAME_RUN_MAX = 32;
// Width of the directory-record name hash.
constexpr uint32_t NAME_HASH_MASK = 0x3FFFFF;
