// HFS Plus names: the conversions with their character maps, checked by
// table and against Python's UTF-16 codec, and the two catalog orders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hfs/hfs_unicode.h"
#include "nx/core_errors.h"
#include "tests/common/test_env.h"

namespace {

// Checks the conversion of HFS Plus names between big-endian UTF-16 and UTF-8, and the two orders
// used to compare them. Test inputs are written as host-order units and swapped here into the
// stored form before they reach the converter. Fixed tables cover the character maps, malformed
// input and short buffers, while random names are also compared with the output of Python's codec.
// The order tests run through one helper that takes the comparison function as an argument.
std::vector<uint16_t> be_units(std::initializer_list<uint16_t> host)
{
    std::vector<uint16_t> out;
    // Swaps the two bytes of each unit: 0x20AC becomes 0xAC20, which a little-endian host stores
    // as the bytes 20 AC.
    for (uint16_t u : host)
        out.push_back(static_cast<uint16_t>(u >> 8 | u << 8));
    return out;
}

std::string to_utf8(const std::vector<uint16_t> &be, int *err, uint32_t flags = HFS_UTF16_TO_UTF8_FLAGS)
{
    // Four bytes per unit is more than enough: a single unit takes at most three, and a surrogate
    // pair takes four for its two units. The extra 4 keeps the buffer non-empty for an empty name.
    std::vector<uint8_t> out(4 * be.size() + 4);
    // Goes in as the capacity in bytes and comes back as the number of bytes written.
    size_t len = out.size();
    *err = unicode_utf16_to_utf8(be.data(), be.size(), out.data(), &len, flags);
    return *err ? std::string() : std::string(out.begin(), out.begin() + len);
}

TEST(HfsNames, Utf16ToUtf8Table)
{
    struct Case {
        const char *what;
        std::vector<uint16_t> in;
        uint32_t flags;
        int err;
        std::string out;
    };
    // A high surrogate is accepted alone only at the end of the name, where it is encoded as three
    // bytes; followed by anything but a low one it is an error. A lone low surrogate is accepted.
    const Case cases[] = {
        {"slash becomes colon", be_units({'a', '/', 'b'}), HFS_UTF16_TO_UTF8_FLAGS, 0, "a:b"},
        {"NUL becomes U+2400", be_units({0}), HFS_UTF16_TO_UTF8_FLAGS, 0, "\xE2\x90\x80"},
        {"NUL stays NUL without 0x08", be_units({0}), UNI_BIG_ENDIAN, 0, std::string("\xC0\x80", 2)},
        {"slash to backslash with 0x01 only", be_units({'/'}), UNI_BIG_ENDIAN | UNI_SLASH_TO_BACKSLASH, 0, "\\"},
        {"two and three bytes", be_units({0xE9, 0x20AC}), HFS_UTF16_TO_UTF8_FLAGS, 0, "\xC3\xA9\xE2\x82\xAC"},
        {"a surrogate pair", be_units({0xD83D, 0xDE00}), HFS_UTF16_TO_UTF8_FLAGS, 0, "\xF0\x9F\x98\x80"},
        {"a lone high surrogate at the end", be_units({'x', 0xD83D}), HFS_UTF16_TO_UTF8_FLAGS, 0, "x\xED\xA0\xBD"},
        {"a lone low surrogate", be_units({0xDE00}), HFS_UTF16_TO_UTF8_FLAGS, 0, "\xED\xB8\x80"},
        {"high surrogate then no low one", be_units({0xD83D, 'a'}), HFS_UTF16_TO_UTF8_FLAGS, ZE_EINVAL, ""},
        {"U+FFFF", be_units({'a', 0xFFFF}), HFS_UTF16_TO_UTF8_FLAGS, ZE_EINVAL, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        int err;
        std::string out = to_utf8(c.in, &err, c.flags);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(out, c.out);
    }
    // Space: fewer bytes than units fails at once; running out later fails too.
    std::vector<uint16_t> in = be_units({0xE9, 0xE9});
    uint8_t out[4];
    size_t len = 1;
    EXPECT_EQ(hfs_utf16_to_utf8(in.data(), in.size(), out, &len), ZE_ENAMETOOLONG);
    len = 3;
    EXPECT_EQ(hfs_utf16_to_utf8(in.data(), in.size(), out, &len), ZE_ENAMETOOLONG);
}

TEST(HfsNames, Utf8ToUtf16Table)
{
    struct Case {
        const char *what;
        std::string in;
        uint32_t flags;
        int err;
        std::vector<uint16_t> out;   // big-endian as stored
    };
    // Inputs with an embedded NUL need the explicit length, since a std::string made from the bare
    // literal would end at the NUL and the case would not test the converter's own stop.
    const Case cases[] = {
        {"colon becomes slash", "a:b", HFS_UTF8_TO_UTF16_FLAGS, 0, be_units({'a', '/', 'b'})},
        {"U+2400 becomes NUL", "\xE2\x90\x80", HFS_UTF8_TO_UTF16_FLAGS, 0, be_units({0})},
        {"overlong NUL", std::string("\xC0\x80", 2), UNI_BIG_ENDIAN, 0, be_units({0})},
        {"four bytes to a pair", "\xF0\x9F\x98\x80", UNI_BIG_ENDIAN, 0, be_units({0xD83D, 0xDE00})},
        {"a stray continuation byte", "a\x80", UNI_BIG_ENDIAN, ZE_EINVAL, {}},
        {"a stray continuation byte as '?'", "a\x80", UNI_BIG_ENDIAN | UNI_INVALID_TO_QUESTION, 0, be_units({'a', '?'})},
        {"a sequence cut short", "\xE2\x82", UNI_BIG_ENDIAN, ZE_EINVAL, {}},
        {"four bytes below U+10000", "\xF0\x80\x80\x80", UNI_BIG_ENDIAN, ZE_EINVAL, {}},
        {"stops at NUL", std::string("ab\0c", 4), UNI_BIG_ENDIAN, 0, be_units({'a', 'b'})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint16_t> out(16);
        // Counted in 16-bit units, not bytes: the capacity on the way in, the units produced on
        // the way out.
        size_t n = out.size();
        int err = unicode_utf8_to_utf16(reinterpret_cast<const uint8_t *>(c.in.data()), c.in.size(), out.data(), &n,
                                        c.flags);
        EXPECT_EQ(err, c.err);
        if (!err) {
            out.resize(n);
            EXPECT_EQ(out, c.out);
        }
    }
    std::string ascii(300, 'x');
    std::vector<uint16_t> out(255);
    size_t n = out.size();
    // The length of -1 is larger than any real string, so the conversion has to end at the NUL
    // that c_str() supplies.
    EXPECT_EQ(hfs_utf8_to_utf16(reinterpret_cast<const uint8_t *>(ascii.c_str()), static_cast<size_t>(-1), out.data(), &n),
              ZE_ENAMETOOLONG);
    // On overflow the count is the length needed, 300, not the 255 units that fit, so a caller can
    // tell how long the name would be.
    EXPECT_EQ(n, 300u);
}

TEST(HfsNames, MapSpecial)
{
    // When both slash maps are requested, the colon wins.
    EXPECT_EQ(unicode_map_special('/', UNI_SLASH_TO_COLON | UNI_SLASH_TO_BACKSLASH), ':');
    EXPECT_EQ(unicode_map_special('/', UNI_SLASH_TO_BACKSLASH), '\\');
    EXPECT_EQ(unicode_map_special('\\', UNI_BACKSLASH_TO_SLASH), '/');
    EXPECT_EQ(unicode_map_special(':', UNI_COLON_TO_SLASH), '/');
    EXPECT_EQ(unicode_map_special(0x2400, UNI_2400_TO_NUL), 0);
    // Even with all eight low flag bits set, an ordinary character passes unchanged.
    EXPECT_EQ(unicode_map_special('a', 0xFF), 'a');
}

// Random names through the converter and through Python's codec (with
// surrogatepass for lone surrogates, after the same two maps).
TEST(HfsNames, AgreesWithPython)
{
    if (std::system("python3 -c 'pass' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 is not available";
    // A fixed seed gives the same names on each run, so a failing index can be reproduced.
    std::mt19937 rng(2024);
    const int names = 300 * zemt_test::scale();
    std::string dir = ::testing::TempDir();
    std::ofstream in(dir + "/hfs_names_in.txt");
    std::vector<std::string> ours;
    for (int i = 0; i < names; i++) {
        std::vector<uint16_t> host;
        int len = static_cast<int>(rng() % 12);
        for (int k = 0; k < len; k++) {
            // Out of ten, three picks are ASCII, two lie below 0x800, two span nearly the whole
            // range, one is a slash and two are NUL, so the mapped characters come up often. The
            // remainder by 0xFFFF stops at 0xFFFE, which keeps out U+FFFF, a unit the converter
            // rejects.
            uint32_t pick = rng() % 10;
            uint16_t u = pick < 3   ? static_cast<uint16_t>(rng() % 0x80)
                         : pick < 5 ? static_cast<uint16_t>(rng() % 0x800)
                         : pick < 7 ? static_cast<uint16_t>(rng() % 0xFFFF)
                         : pick < 8 ? '/'
                                    : 0;
            // A high surrogate always gets a low one after it, because the converter refuses one
            // followed by another unit and the assertion below expects success. Lone low
            // surrogates can still occur. The added unit means a name can be longer than len.
            if (u >= 0xD800 && u <= 0xDBFF) {
                host.push_back(u);
                u = static_cast<uint16_t>(0xDC00 + rng() % 0x400);
            }
            host.push_back(u);
        }
        std::vector<uint16_t> be;
        for (uint16_t u : host)
            be.push_back(static_cast<uint16_t>(u >> 8 | u << 8));
        int err;
        std::string u8 = to_utf8(be, &err);
        ASSERT_EQ(err, 0);
        ours.push_back(u8);
        for (uint16_t u : host) {
            char hex[8];
            // Four digits per host-order unit spell the bytes in big-endian order, which is what
            // the Python side decodes.
            std::snprintf(hex, sizeof hex, "%04x", u);
            in << hex;
        }
        in << "\n";
    }
    // Flushes the names to disk before the Python process opens the file.
    in.close();
    // The two replacements mirror the converter's maps of NUL to U+2400 and slash to colon. An
    // empty name gives an empty line on both sides, so the line numbers stay in step.
    std::string cmd = "python3 -c \"import sys\nfor l in open(sys.argv[1]):\n"
                      "  b=bytes.fromhex(l.strip())\n"
                      "  s=b.decode('utf-16-be','surrogatepass').replace('\\x00','\\u2400').replace('/',':')\n"
                      "  print(s.encode('utf-8','surrogatepass').hex())\" " +
                      dir + "/hfs_names_in.txt > " + dir + "/hfs_names_out.txt";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(dir + "/hfs_names_out.txt");
    std::string line;
    for (int i = 0; i < names; i++) {
        ASSERT_TRUE(std::getline(out, line));
        std::string hex;
        // With a signed char, a byte such as 0xE2 would be widened to a negative int and print as
        // ffffffe2.
        for (unsigned char c : ours[i]) {
            char h[4];
            std::snprintf(h, sizeof h, "%02x", c);
            hex += h;
        }
        EXPECT_EQ(hex, line) << "name " << i;
    }
}

int cmp(int (*f)(const void *, uint32_t, const void *, uint32_t), std::initializer_list<uint16_t> a,
        std::initializer_list<uint16_t> b)
{
    // Both names are swapped to stored order, and the lengths passed on count units, not bytes.
    auto ba = be_units(a), bb = be_units(b);
    return f(ba.data(), static_cast<uint32_t>(ba.size()), bb.data(), static_cast<uint32_t>(bb.size()));
}

TEST(HfsNames, Orders)
{
    EXPECT_EQ(cmp(hfs_unicode_compare, {'F', 'o', 'o'}, {'f', 'o', 'o'}), 0);
    // The binary order does not fold case, so 0x46 for 'F' sorts before 0x66 for 'f'.
    EXPECT_EQ(cmp(hfs_binary_compare, {'F', 'o', 'o'}, {'f', 'o', 'o'}), -1);
    EXPECT_EQ(cmp(hfs_binary_compare, {'f', 'o'}, {'f', 'o', 'o'}), -1);
    // This pair also catches a missing byte swap: read unswapped on a little-endian host, the
    // units would be 0x0080 and 0xFF7F and the result would be reversed.
    EXPECT_EQ(cmp(hfs_binary_compare, {0x8000}, {0x7FFF}), 1) << "units compare unsigned";
    // Ignorable units are skipped; NUL sorts after everything.
    EXPECT_EQ(cmp(hfs_unicode_compare, {'a', 0x200C, 'b'}, {'a', 'b'}), 0);
    // NUL folds to 0xFFFF, which puts it above 0xFFEE.
    EXPECT_EQ(cmp(hfs_unicode_compare, {0}, {0xFFEE}), 1);
    EXPECT_EQ(cmp(hfs_unicode_compare, {'a'}, {'a', 0xFEFF}), 0);
    EXPECT_EQ(cmp(hfs_unicode_compare, {'a'}, {'a', 'b'}), -1);
    // Greek, Cyrillic, Armenian, Georgian, Roman numerals and full-width Latin fold.
    EXPECT_EQ(cmp(hfs_unicode_compare, {0x0391}, {0x03B1}), 0);
    EXPECT_EQ(cmp(hfs_unicode_compare, {0x0410}, {0x0430}), 0);
    EXPECT_EQ(cmp(hfs_unicode_compare, {0x0531}, {0x0561}), 0);
    EXPECT_EQ(cmp(hfs_unicode_compare, {0x10A0}, {0x10D0}), 0);
    EXPECT_EQ(cmp(hfs_unicode_compare, {0x2160}, {0x2170}), 0);
    EXPECT_EQ(cmp(hfs_unicode_compare, {0xFF21}, {0xFF41}), 0);
    // Precomposed letters and U+01A6 do not fold.
    EXPECT_NE(cmp(hfs_unicode_compare, {0x00C9}, {0x00E9}), 0);
    EXPECT_NE(cmp(hfs_unicode_compare, {0x01A6}, {0x0280}), 0);
    EXPECT_EQ(hfs_fold_unit(0), 0xFFFF);
    int folds = 0, ignored = 0;
    // Starts at 1 because NUL has its own check above. A result of 0 marks a unit to be ignored;
    // any other result that differs from the input is a fold.
    for (uint32_t c = 1; c < 0x10000; c++) {
        uint16_t m = hfs_fold_unit(static_cast<uint16_t>(c));
        folds += m != c && m != 0;
        ignored += m == 0;
    }
    // The totals reveal an entry gained or lost in the folding table, but not one that folds to
    // the wrong letter; the pairs above check some of those.
    EXPECT_EQ(folds, 312);
    EXPECT_EQ(ignored, 16);
}

} // namespace
