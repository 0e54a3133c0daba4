// Names: UTF-16 to UTF-8 and back with the character maps the two worlds
// need, and the two orders of HFS Plus catalog names.
#pragma once

#include <cstddef>
#include <cstdint>

// Flags of the conversions and of unicode_map_special.
constexpr uint32_t UNI_SLASH_TO_BACKSLASH = 0x01;   // when UNI_SLASH_TO_COLON is clear
constexpr uint32_t UNI_BACKSLASH_TO_SLASH = 0x02;
constexpr uint32_t UNI_BIG_ENDIAN = 0x04;           // the UTF-16 side is big-endian
constexpr uint32_t UNI_NUL_TO_2400 = 0x08;
constexpr uint32_t UNI_2400_TO_NUL = 0x10;
constexpr uint32_t UNI_COLON_TO_SLASH = 0x20;
constexpr uint32_t UNI_SLASH_TO_COLON = 0x40;
constexpr uint32_t UNI_INVALID_TO_QUESTION = 0x80;  // UTF-8 to UTF-16 only

constexpr uint32_t HFS_UTF16_TO_UTF8_FLAGS = UNI_BIG_ENDIAN | UNI_NUL_TO_2400 | UNI_SLASH_TO_COLON;
constexpr uint32_t HFS_UTF8_TO_UTF16_FLAGS = UNI_BIG_ENDIAN | UNI_2400_TO_NUL | UNI_COLON_TO_SLASH;
static_assert(HFS_UTF16_TO_UTF8_FLAGS == 0x4C && HFS_UTF8_TO_UTF16_FLAGS == 0x34);

uint16_t unicode_map_special(uint16_t c, uint32_t flags);

// units: count UTF-16 units as stored (swapped with UNI_BIG_ENDIAN). *out_len:
// space in, bytes written out; no terminator. 0, 22 (bad sequence) or 63 (space).
int unicode_utf16_to_utf8(const uint16_t *units, size_t count, uint8_t *out, size_t *out_len, uint32_t flags);
// len: bytes, or (size_t)-1 for a NUL-terminated string. *out_units: space in,
// units the whole input needs out. 0, 22 or 63.
int unicode_utf8_to_utf16(const uint8_t *in, size_t len, uint16_t *out, size_t *out_units, uint32_t flags);

int hfs_utf16_to_utf8(const uint16_t *name, size_t units, uint8_t *out, size_t *out_len);
int hfs_utf8_to_utf16(const uint8_t *in, size_t len, uint16_t *out, size_t *out_units);

// Names as stored in keys: big-endian units at any alignment. -1, 0 or 1.
int hfs_unicode_compare(const void *a, uint32_t na, const void *b, uint32_t nb);
int hfs_binary_compare(const void *a, uint32_t na, const void *b, uint32_t nb);
// One unit through the case-insensitive order's table (0: ignored).
uint16_t hfs_fold_unit(uint16_t c);
