// Little-endian field loads and stores at any alignment: node buffers and
// object copies are read byte-wise, never through cast pointers.
#pragma once

#include <cstdint>
#include <cstring>

inline uint16_t le16(const void *p, size_t off = 0)
{
    const auto *b = static_cast<const uint8_t *>(p) + off;
    // The bytes are promoted to int before the shift, so b[1] << 8 keeps its high bits: 34 12
    // loads as 0x1234.
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

inline uint32_t le32(const void *p, size_t off = 0)
{
    const auto *b = static_cast<const uint8_t *>(p) + off;
    // Each byte is widened to uint32_t first, because a top byte of 0x80 or more shifted left by
    // 24 would not fit a signed int.
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

inline uint64_t le64(const void *p, size_t off = 0)
{
    return static_cast<uint64_t>(le32(p, off)) | (static_cast<uint64_t>(le32(p, off + 4)) << 32);
}

inline void put_le16(void *p, size_t off, uint16_t v)
{
    auto *b = static_cast<uint8_t *>(p) + off;
    // The cast keeps only the low byte, so 0x1234 is stored as 34, then 12.
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
}

inline void put_le32(void *p, size_t off, uint32_t v)
{
    put_le16(p, off, static_cast<uint16_t>(v));
    put_le16(p, off + 2, static_cast<uint16_t>(v >> 16));
}

inline void put_le64(void *p, size_t off, uint64_t v)
{
    put_le32(p, off, static_cast<uint32_t>(v));
    put_le32(p, off + 4, static_cast<uint32_t>(v >> 32));
}
