// Fixed entry headers of the cpio formats read beside VUK, and of the old
// binary entry the old-format writer produces.
#pragma once

#include <cstddef>
#include <cstdint>

// cpio "newc": ASCII hexadecimal fields, 8 digits each.
struct CpioNewcHeader {
    // Each field is fixed-width text with no terminating zero, so a parser has to stop at the
    // field width. Eight hexadecimal digits hold at most 32 bits, which also bounds filesize.
    char magic[6];
    char ino[8];
    char mode[8];
    char uid[8];
    char gid[8];
    char nlink[8];
    char mtime[8];
    char filesize[8];
    char devmajor[8];
    char devminor[8];
    char rdevmajor[8];
    char rdevminor[8];
    char namesize[8];
    char check[8];
};
// Arrays of char need no alignment, so the struct can be laid over raw bytes: 6 for the magic plus
// 13 fields of 8 give 110.
static_assert(sizeof(CpioNewcHeader) == 110);
static_assert(offsetof(CpioNewcHeader, ino) == 6);
static_assert(offsetof(CpioNewcHeader, mode) == 14);
static_assert(offsetof(CpioNewcHeader, uid) == 22);
static_assert(offsetof(CpioNewcHeader, gid) == 30);
static_assert(offsetof(CpioNewcHeader, nlink) == 38);
static_assert(offsetof(CpioNewcHeader, mtime) == 46);
static_assert(offsetof(CpioNewcHeader, filesize) == 54);
static_assert(offsetof(CpioNewcHeader, devmajor) == 62);
static_assert(offsetof(CpioNewcHeader, devminor) == 70);
static_assert(offsetof(CpioNewcHeader, rdevmajor) == 78);
static_assert(offsetof(CpioNewcHeader, rdevminor) == 86);
static_assert(offsetof(CpioNewcHeader, namesize) == 94);
static_assert(offsetof(CpioNewcHeader, check) == 102);

// cpio "odc": ASCII octal fields.
struct CpioOdcHeader {
    char magic[6];
    char dev[6];
    char ino[6];
    char mode[6];
    char uid[6];
    char gid[6];
    char nlink[6];
    char rdev[6];
    // Eleven octal digits carry 33 bits, while the six-digit fields stop at 18 bits, or 262143.
    char mtime[11];
    char namesize[6];
    char filesize[11];
};
// Eight fields of 6 bytes, then 11, 6 and 11, add up to 76.
static_assert(sizeof(CpioOdcHeader) == 76);
static_assert(offsetof(CpioOdcHeader, dev) == 6);
static_assert(offsetof(CpioOdcHeader, ino) == 12);
static_assert(offsetof(CpioOdcHeader, mode) == 18);
static_assert(offsetof(CpioOdcHeader, uid) == 24);
static_assert(offsetof(CpioOdcHeader, gid) == 30);
static_assert(offsetof(CpioOdcHeader, nlink) == 36);
static_assert(offsetof(CpioOdcHeader, rdev) == 42);
static_assert(offsetof(CpioOdcHeader, mtime) == 48);
static_assert(offsetof(CpioOdcHeader, namesize) == 59);
static_assert(offsetof(CpioOdcHeader, filesize) == 65);

// The leading zero makes these octal literals: each is the number whose six octal digits are
// spelled out in the magic.
constexpr uint32_t kCpioNewcMagic = 070701;
constexpr uint32_t kCpioOdcMagic = 070707;
constexpr char kCpioTrailerName[] = "TRAILER!!!";

// Old binary entry: big-endian fields, then path, link target, data.
struct OldBinaryHeader {
    uint8_t tag;
    uint8_t kind;
    // Multi-byte values are byte arrays, which avoids padding and host byte order; load_be and
    // store_be convert them.
    uint8_t size[8];
    uint8_t mtime[8];
    uint8_t flags[4];
    uint8_t pathLength[2];
    uint8_t uid[2];
    uint8_t gid[2];
    uint8_t mode[2];
};
// Two single bytes, two 8-byte fields, one of 4 and four of 2 give 30.
static_assert(sizeof(OldBinaryHeader) == 30);
static_assert(offsetof(OldBinaryHeader, kind) == 1);
static_assert(offsetof(OldBinaryHeader, size) == 2);
static_assert(offsetof(OldBinaryHeader, mtime) == 10);
static_assert(offsetof(OldBinaryHeader, flags) == 18);
static_assert(offsetof(OldBinaryHeader, pathLength) == 22);
static_assert(offsetof(OldBinaryHeader, uid) == 24);
static_assert(offsetof(OldBinaryHeader, gid) == 26);
static_assert(offsetof(OldBinaryHeader, mode) == 28);

constexpr uint8_t kOldBinaryTag = 0x10;
enum : uint8_t {
    OLD_KIND_FILE = 1,
    OLD_KIND_DIR = 2,
    OLD_KIND_SYMLINK = 3,
    OLD_KIND_HARDLINK = 4,
};

// Entry type of a file-type mode (S_IF* bits), or 0.
uint32_t vuk_type_from_mode(uint32_t mode);

// The first byte ends up most significant: 01 02 gives 0x0102. With n above 8 the leading bytes
// are shifted out; n of 0 gives 0.
inline uint64_t load_be(const uint8_t *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v = (v << 8) | p[i];
    return v;
}

// Fills from the last byte backwards, so a value too wide loses its high bytes: 0x12345 in two
// bytes is stored as 23 45.
inline void store_be(uint8_t *p, uint64_t v, size_t n)
{
    for (size_t i = n; i-- > 0; v >>= 8)
        p[i] = static_cast<uint8_t>(v);
}
