// Name conversions and comparisons on hostile units and bytes.
//
// Input: byte 0 picks the flags; the rest is read as UTF-16 units and as UTF-8.
#include <cstdint>
#include <cstring>
#include <vector>

#include "hfs/hfs_unicode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint32_t flags = data[0];
    const uint8_t *rest = data + 1;
    const size_t n = size - 1;
    std::vector<uint16_t> units(n / 2);
    if (!units.empty())
        std::memcpy(units.data(), rest, units.size() * 2);

    // UTF-16 to UTF-8 stays in its buffer and, for names the converter
    // accepts, comes back to the same units through the HFS maps.
    std::vector<uint8_t> u8(3 * units.size() + 1);
    size_t len = u8.size();
    int err = unicode_utf16_to_utf8(units.data(), units.size(), u8.data(), &len, flags & ~UNI_INVALID_TO_QUESTION);
    if (!err && len > u8.size())
        __builtin_trap();
    len = u8.size();
    if (hfs_utf16_to_utf8(units.data(), units.size(), u8.data(), &len) == 0) {
        std::vector<uint16_t> back(units.size() + 1);
        size_t nb = back.size();
        if (hfs_utf8_to_utf16(u8.data(), len, back.data(), &nb) != 0)
            __builtin_trap();
        // The maps are inverse but for ':' (which comes back as '/') and
        // U+2400 (which comes back as NUL); units are big-endian in memory.
        bool colon = false;
        for (uint16_t u : units)
            colon |= u == 0x3A00 || u == 0x0024;
        if (!colon && (nb != units.size() || (nb && std::memcmp(back.data(), units.data(), 2 * nb) != 0)))
            __builtin_trap();
    }

    // UTF-8 to UTF-16 counts what it needs even when it has no room.
    std::vector<uint16_t> out(n / 3 + 1);
    size_t space = out.size();
    err = unicode_utf8_to_utf16(rest, n, out.data(), &space, flags);
    if (err == 0 && space > out.size())
        __builtin_trap();

    // Both orders are antisymmetric and reflexive.
    uint32_t half = static_cast<uint32_t>(units.size() / 2);
    const uint16_t *a = units.data(), *b = units.data() + half;
    uint32_t nbu = static_cast<uint32_t>(units.size()) - half;
    for (auto cmp : {hfs_unicode_compare, hfs_binary_compare}) {
        if (cmp(a, half, b, nbu) != -cmp(b, nbu, a, half))
            __builtin_trap();
        if (cmp(a, half, a, half) != 0)
            __builtin_trap();
    }
    return 0;
}
