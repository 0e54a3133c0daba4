/*
 * Converts names between UTF-16 and UTF-8 and compares big-endian UTF-16 names. Both converters
 * pass units through unicode_map_special, where flags choose replacements for characters such as
 * the slash, and the hfs_ wrappers fix those flags. Output lengths go both ways: the caller passes
 * the capacity and gets the used size back. The case-insensitive comparison folds each unit
 * through a two-level table and skips units that fold to 0, while the binary one compares the raw
 * units.
 */
#include "hfs/hfs_unicode.h"

#include <cstring>
#include <initializer_list>

#include "nx/core_errors.h"

// Two-level fold table: the high byte of a unit selects an entry here, which is 0 or a page number
// counted from 1.
extern const uint8_t hfs_fold_page_index[256];
extern const uint16_t hfs_fold_pages[][256];

namespace {

uint16_t swap16(uint16_t v)
{
    return static_cast<uint16_t>(v >> 8 | v << 8);
}

// Reads unit i, not byte i, one byte at a time, so it works for any alignment and host byte order.
uint16_t load_be(const void *p, uint32_t i)
{
    const uint8_t *b = static_cast<const uint8_t *>(p) + 2 * static_cast<size_t>(i);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

} // namespace

// Makes at most one replacement per unit and does not chain them, so a slash turned into a colon
// is not turned back when the colon flag is set too. If both slash flags are set, the colon wins.
uint16_t unicode_map_special(uint16_t c, uint32_t flags)
{
    switch (c) {
    case '/':
        if (flags & UNI_SLASH_TO_COLON)
            return ':';
        if (flags & UNI_SLASH_TO_BACKSLASH)
            return '\\';
        return c;
    case '\\':
        return (flags & UNI_BACKSLASH_TO_SLASH) ? '/' : c;
    case 0:
        return (flags & UNI_NUL_TO_2400) ? 0x2400 : c;
    case 0x2400:
        return (flags & UNI_2400_TO_NUL) ? 0 : c;
    case ':':
        return (flags & UNI_COLON_TO_SLASH) ? '/' : c;
    default:
        return c;
    }
}

int unicode_utf16_to_utf8(const uint16_t *units, size_t count, uint8_t *out, size_t *out_len, uint32_t flags)
{
    size_t space = *out_len;
    // Each unit needs at least one byte, and a surrogate pair needs four for its two units, so
    // less space than units can never be enough.
    if (space < count)
        return ZE_ENAMETOOLONG;
    size_t w = 0;
    auto unit = [&](size_t i) {
        uint16_t u;
        std::memcpy(&u, units + i, sizeof u);
        return (flags & UNI_BIG_ENDIAN) ? swap16(u) : u;
    };
    auto put = [&](std::initializer_list<uint8_t> bytes) {
        // Writes a whole sequence or nothing, so a character is not cut in the middle.
        if (space - w < bytes.size())
            return false;
        for (uint8_t b : bytes)
            out[w++] = b;
        return true;
    };
    for (size_t i = 0; i < count; i++) {
        uint32_t c = unicode_map_special(unit(i), flags);
        bool ok;
        // The two-byte form keeps zero bytes out of the output, so a NUL inside a name does not
        // end it early.
        if (c == 0) {
            ok = put({0xC0, 0x80});
        } else if (c < 0x80) {
            ok = put({static_cast<uint8_t>(c)});
        } else if (c < 0x800) {
            ok = put({static_cast<uint8_t>(0xC0 | c >> 6), static_cast<uint8_t>(0x80 | (c & 0x3F))});
        } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < count) {
            uint32_t lo = unit(i + 1);
            // A high surrogate must be followed by a low one. D83D DE00 gives 0x10000 + 0xF400 +
            // 0x200 = U+1F600, written as F0 9F 98 80. A high surrogate in last position does not
            // get here and takes the three-byte form below.
            if (lo < 0xDC00 || lo > 0xDFFF)
                return ZE_EINVAL;
            i++;
            uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
            ok = put({static_cast<uint8_t>(0xF0 | cp >> 18), static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F)),
                      static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F)), static_cast<uint8_t>(0x80 | (cp & 0x3F))});
        } else if (c == 0xFFFF) {
            return ZE_EINVAL;
        } else {
            ok = put({static_cast<uint8_t>(0xE0 | c >> 12), static_cast<uint8_t>(0x80 | (c >> 6 & 0x3F)),
                      static_cast<uint8_t>(0x80 | (c & 0x3F))});
        }
        if (!ok)
            return ZE_ENAMETOOLONG;
    }
    *out_len = w;
    return 0;
}

int unicode_utf8_to_utf16(const uint8_t *in, size_t len, uint16_t *out, size_t *out_units, uint32_t flags)
{
    size_t space = *out_units;
    size_t n = 0;
    // Counts units even when they no longer fit, so on ZE_ENAMETOOLONG out_units holds the size
    // the whole text needs.
    auto emit = [&](uint32_t u) {
        uint16_t v = unicode_map_special(static_cast<uint16_t>(u), flags);
        if (flags & UNI_BIG_ENDIAN)
            v = swap16(v);
        if (n < space)
            std::memcpy(out + n, &v, sizeof v);
        n++;
    };
    size_t i = 0;
    // A zero byte ends the input early. The pair C0 80 does not: it decodes to unit 0, which
    // undoes the form unicode_utf16_to_utf8 writes.
    while (i < len && in[i] != 0) {
        uint8_t b = in[i];
        int extra;
        uint32_t cp;
        if (b < 0x80) {
            extra = 0;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            extra = -1;
            cp = 0;
        }
        bool valid = extra >= 0;
        for (int k = 1; valid && k <= extra; k++) {
            if (i + k >= len || (in[i + k] & 0xC0) != 0x80)
                valid = false;
            else
                cp = cp << 6 | (in[i + k] & 0x3F);
        }
        // Four bytes can also encode values that belong in shorter forms or lie above the Unicode
        // range; neither can be split into a surrogate pair.
        if (valid && extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            valid = false;
        if (!valid) {
            if (!(flags & UNI_INVALID_TO_QUESTION))
                return ZE_EINVAL;
            emit('?');
            // Skips just the offending byte and tries again at the next, so E2 82 41 becomes two
            // question marks and an A.
            i++;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600 here; its upper ten bits 0x3D and lower ten bits 0x200 give
            // D83D and DE00.
            cp -= 0x10000;
            emit(0xD800 + (cp >> 10));
            emit(0xDC00 + (cp & 0x3FF));
        } else {
            emit(cp);
        }
    }
    *out_units = n;
    return n > space ? ZE_ENAMETOOLONG : 0;
}

int hfs_utf16_to_utf8(const uint16_t *name, size_t units, uint8_t *out, size_t *out_len)
{
    return unicode_utf16_to_utf8(name, units, out, out_len, HFS_UTF16_TO_UTF8_FLAGS);
}

int hfs_utf8_to_utf16(const uint8_t *in, size_t len, uint16_t *out, size_t *out_units)
{
    return unicode_utf8_to_utf16(in, len, out, out_units, HFS_UTF8_TO_UTF16_FLAGS);
}

uint16_t hfs_fold_unit(uint16_t c)
{
    // Page index 0 is the identity; the page of units up to 0xFF is always stored.
    uint8_t page = hfs_fold_page_index[c >> 8];
    // Page numbers start at 1 because 0 stands for no change, hence the subtraction.
    return page ? hfs_fold_pages[page - 1][c & 0xFF] : c;
}

int hfs_unicode_compare(const void *a, uint32_t na, const void *b, uint32_t nb)
{
    uint32_t i = 0, j = 0;
    for (;;) {
        uint16_t ca = 0, cb = 0;
        // Units that fold to 0 are skipped on either side, so names of different length can
        // compare equal.
        while (i < na && (ca = hfs_fold_unit(load_be(a, i))) == 0)
            i++;
        while (j < nb && (cb = hfs_fold_unit(load_be(b, j))) == 0)
            j++;
        bool enda = i >= na, endb = j >= nb;
        // If one name runs out first, it sorts before the other; both ending together means equal.
        if (enda || endb)
            return enda && endb ? 0 : enda ? -1 : 1;
        if (ca != cb)
            return ca < cb ? -1 : 1;
        i++;
        j++;
    }
}

// Orders by raw unit value without folding or skipping, then by length: 0041 sorts before 0041
// 0042. Surrogates sort below units from E000 up, so this is not code point order.
int hfs_binary_compare(const void *a, uint32_t na, const void *b, uint32_t nb)
{
    uint32_t n = na < nb ? na : nb;
    for (uint32_t i = 0; i < n; i++) {
        uint16_t ca = load_be(a, i), cb = load_be(b, i);
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return na == nb ? 0 : na < nb ? -1 : 1;
}
