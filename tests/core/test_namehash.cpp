// Name normalisation, case folding and the directory-record name hash.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nx/core_util.h"
#include "nx/jobj/name_hash.h"

#include "tests/support/fs_objects.h"

using zemt_test::utf8;

namespace {

// Checks name hashing and comparison from the bottom up: the checksum, the UTF-8 decoder and the
// one-character decomposition by themselves, then whole names. For whole names, norm() passes
// collect() as the callback, which gathers the runs and carries a checksum across them in a Norm,
// while compare() wraps the two-name routine. The tables then pin down return codes, run
// boundaries, hashes and the point at which invalid input starts to matter.
struct Norm {
    int rc;
    std::vector<uint32_t> cps;
    std::vector<size_t> runs; // length of each run
    uint32_t hash;
};

// The size arrives in bytes, so a run of 12 bytes holds 3 code points. It may be called several
// times for one name, and the order of the calls is the order of the runs.
void collect(const uint32_t *cps, size_t bytes, void *ctx)
{
    Norm *n = static_cast<Norm *>(ctx);
    n->runs.push_back(bytes / 4);
    for (size_t i = 0; i < bytes / 4; i++) {
        n->cps.push_back(cps[i]);
        // Bytes are laid out low end first, so the hash does not depend on the host's byte order:
        // 0x301 is hashed as 01 03 00 00.
        uint8_t le[4] = {uint8_t(cps[i]), uint8_t(cps[i] >> 8), uint8_t(cps[i] >> 16), uint8_t(cps[i] >> 24)};
        // The checksum continues from run to run without a mark between them, so where a run ends
        // does not affect the hash.
        n->hash = crc32c_update(n->hash, le, 4);
    }
}

Norm norm(const std::string &s)
{
    // The checksum starts from all ones and is not inverted at the end.
    Norm n{0, {}, {}, 0xFFFFFFFF};
    n.rc = normalizeCaseFoldAndHash(reinterpret_cast<const uint8_t *>(s.data()), s.size(), collect, &n);
    // Masking happens on failure too, so the hash stands for the whole name only when rc is 0.
    n.hash &= NAME_HASH_MASK;
    return n;
}

struct Cmp {
    int rc;
    int equal;
};

Cmp compare(const std::string &a, const std::string &b)
{
    // -1 is neither answer, so a comparison that writes no result cannot pass for equal or
    // different.
    Cmp c{0, -1};
    c.rc = normalizeCaseFoldAndCompare(reinterpret_cast<const uint8_t *>(a.data()), a.size(),
                                       reinterpret_cast<const uint8_t *>(b.data()), b.size(), &c.equal);
    return c;
}

// Cycles through U+0300 to U+030F, which share one combining class, so they extend the current run
// and keep their order. The seventeenth mark is U+0300 again.
std::string marks(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += utf8(0x300 + i % 16);
    return s;
}

TEST(NameHash, Crc32cCheckValueAndSplitInvariance)
{
    // Usable before initialisation: the table is a constant.
    EXPECT_EQ(crc32c_update(0xFFFFFFFF, "123456789", 9), 0x1CF96D7Cu);
    // Initialising twice must be harmless.
    crc32c_init();
    crc32c_init();
    EXPECT_TRUE(crc32c_is_initialised());
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char(i * 131 + 7);
    uint32_t whole = crc32c_update(0xFFFFFFFF, data.data(), data.size());
    // The cuts include empty pieces at both ends and lengths around 8, where code working on eight
    // bytes at a time would change path.
    for (size_t cut : {0, 1, 7, 8, 9, 63, 500, 999, 1000}) {
        uint32_t a = crc32c_update(0xFFFFFFFF, data.data(), cut);
        EXPECT_EQ(crc32c_update(a, data.data() + cut, data.size() - cut), whole) << cut;
    }
}

TEST(NameHash, Utf8Decoder)
{
    // The valid rows sit at the edges of the encoded ranges: C2 80 gives 2 << 6 | 0 = 0x80, the
    // lowest code point that needs two bytes, with one byte consumed after the lead.
    struct Case {
        std::vector<uint8_t> bytes;
        int32_t cp;
        size_t used; // bytes consumed after the lead on success
    } cases[] = {
        {{0xC2, 0x80}, 0x80, 1},
        {{0xDF, 0xBF}, 0x7FF, 1},
        {{0xE0, 0xA0, 0x80}, 0x800, 2},
        {{0xE1, 0x80, 0x80}, 0x1000, 2},
        {{0xED, 0x9F, 0xBF}, 0xD7FF, 2},
        {{0xEE, 0x80, 0x80}, 0xE000, 2},
        {{0xEF, 0xBF, 0xBD}, 0xFFFD, 2},
        {{0xF0, 0x90, 0x80, 0x80}, 0x10000, 3},
        {{0xF4, 0x8F, 0xBF, 0xBF}, 0x10FFFF, 3},
        {{0xC0, 0x80}, -1, 0},                   // overlong NUL
        {{0xC1, 0xBF}, -1, 0},                   // overlong
        {{0xE0, 0x9F, 0xBF}, -1, 0},             // overlong three-byte
        {{0xF0, 0x8F, 0xBF, 0xBF}, -1, 0},       // overlong four-byte
        {{0xED, 0xA0, 0x80}, -1, 0},             // surrogate
        {{0xED, 0xBF, 0xBF}, -1, 0},             // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, -1, 0},       // above U+10FFFF
        {{0xF5, 0x80, 0x80, 0x80}, -1, 0},
        {{0x80}, -1, 0},                         // stray continuation
        {{0xBF, 0x80}, -1, 0},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, -1, 0}, // five-byte form
        {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, -1, 0},
        {{0xFF}, -1, 0},
        {{0xE1, 0x80}, -1, 0},                   // truncated
        {{0xF0, 0x90, 0x80}, -1, 0},
        {{0xC2}, -1, 0},
        {{0xC2, 0x41}, -1, 0},                   // bad continuation
        {{0xE1, 0x80, 0xC0}, -1, 0},
    };
    for (const Case &c : cases) {
        // The lead byte is passed by value, so the cursor starts at the byte after it.
        const uint8_t *cur = c.bytes.data() + 1;
        const uint8_t *end = c.bytes.data() + c.bytes.size();
        int32_t cp = utf8_decode_char(c.bytes[0], &cur, end);
        EXPECT_EQ(cp, c.cp) << std::hex << int(c.bytes[0]) << " len " << c.bytes.size();
        if (c.cp >= 0) {
            EXPECT_EQ(size_t(cur - (c.bytes.data() + 1)), c.used);
        }
        // Checked for rejected input as well: a truncated sequence must not move the cursor beyond
        // the end.
        EXPECT_LE(cur, end);
    }
}

TEST(NameHash, DecomposeChar)
{
    // Decomposition and case folding are tested as one step, and n = -1 marks a rejected code
    // point. Hangul is computed: 0xD7A3 - 0xAC00 = 11171 = 18 * 588 + 20 * 28 + 27, giving 0x1100
    // + 18, 0x1161 + 20 and 0x11A7 + 27. U+0345 alone yields an iota of class 0, but inside U+1F80
    // the iota has class 240.
    struct Case {
        uint32_t cp;
        int n;
        std::vector<uint32_t> out;
        std::vector<uint8_t> cls;
    } cases[] = {
        {'A', 1, {'a'}, {0}},
        {0x00C0, 2, {0x61, 0x300}, {0, 230}},
        {0x00DF, 2, {0x73, 0x73}, {0, 0}},
        {0x1E9E, 2, {0x73, 0x73}, {0, 0}},
        {0x0300, 1, {0x300}, {230}},
        {0x0340, 1, {0x300}, {230}}, // singleton with a non-zero class
        {0x0344, 2, {0x308, 0x301}, {230, 230}},
        {0x1F80, 3, {0x3B1, 0x313, 0x3B9}, {0, 230, 240}},
        {0x1FFC, 2, {0x3C9, 0x3B9}, {0, 240}},
        {0x0345, 1, {0x3B9}, {0}},
        {0xAC00, 2, {0x1100, 0x1161}, {0, 0}},
        {0xD7A3, 3, {0x1112, 0x1175, 0x11C2}, {0, 0, 0}},
        {0x212B, 2, {0x61, 0x30A}, {0, 230}},
        {0x1F6D2, 1, {0x1F6D2}, {0}},
        {0xE0100, 1, {0xE0100}, {0}}, // variation selector through the remap
        {0xF0000, 1, {0xF0000}, {0}},
        {0x10FFFD, 1, {0x10FFFD}, {0}},
        {0x20BF, -1, {}, {}},
        {0x1F6D3, -1, {}, {}},
        {0xFDD0, -1, {}, {}},
        {0xFFFE, -1, {}, {}},
        {0x1FFFF, -1, {}, {}},
        {0xD800, -1, {}, {}},
        {0x2FB00, -1, {}, {}},
        {0xE0000, -1, {}, {}},
        {0xE01F0, -1, {}, {}},
        {0xEFFFF, -1, {}, {}},
        {0x10FFFF, -1, {}, {}},
        {0x110000, -1, {}, {}},
    };
    for (const Case &c : cases) {
        uint32_t out[4] = {};
        uint8_t cls[4] = {};
        int n = unicode_decompose_char(c.cp, out, cls);
        // Fatal, because n bounds the indexes into the expected vectors; for -1 the loop below
        // does not run.
        ASSERT_EQ(n, c.n) << std::hex << c.cp;
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(out[i], c.out[i]) << std::hex << c.cp << " at " << i;
            EXPECT_EQ(cls[i], c.cls[i]) << std::hex << c.cp << " at " << i;
        }
    }
}

TEST(NameHash, HashesAndComparisons)
{
    EXPECT_EQ(norm("Ab").hash, 0x0FF614u);
    EXPECT_EQ(norm("aB").hash, 0x0FF614u);
    EXPECT_EQ(norm("\xC3\x9F").hash, 0x201E6Bu);
    EXPECT_EQ(norm("ss").hash, 0x201E6Bu);
    // No run is delivered for an empty name, so this is the all-ones start value after masking.
    EXPECT_EQ(norm("").hash, 0x3FFFFFu);
    EXPECT_EQ(norm("").rc, 0);
    EXPECT_TRUE(norm("").runs.empty());

    // U+1F80 U+0301: the iota keeps class 240 and sorts after the accent.
    Norm iota = norm(utf8(0x1F80) + utf8(0x301));
    ASSERT_EQ(iota.rc, 0);
    EXPECT_EQ(iota.cps, (std::vector<uint32_t>{0x3B1, 0x313, 0x301, 0x3B9}));
    EXPECT_EQ(iota.hash, 0x39F4FBu);
    EXPECT_EQ(iota.runs, (std::vector<size_t>{4}));

    // A character whose expansion holds a later starter starts a further run.
    Norm ss = norm("x" + utf8(0xDF) + utf8(0x301));
    // The runs are x, then the first s, then the second s together with the accent.
    EXPECT_EQ(ss.runs, (std::vector<size_t>{1, 1, 2}));

    // Marks are ordered by class before comparing: U+0323 has a lower class than U+0301, so both
    // spellings become a, U+0323, U+0301. A prefix is not equal to the longer name, in either
    // argument order.
    struct Pair {
        std::string a, b;
        int equal;
    } pairs[] = {
        {"Ab", "aB", 1},
        {utf8(0xC0), "a" + utf8(0x300), 1},
        {utf8(0xDF), "ss", 1},
        {utf8(0x1E9E), "ss", 1},
        {utf8(0x1E9E), utf8(0xDF), 1},
        {"a" + utf8(0x301) + utf8(0x323), "a" + utf8(0x323) + utf8(0x301), 1},
        {utf8(0xAC00), utf8(0x1100) + utf8(0x1161), 1},
        {utf8(0x212B), utf8(0xE5), 1},
        {"abc", "abd", 0},
        {"abc", "abcd", 0},
        {"abcd", "abc", 0},
        {"", "", 1},
        {"", "a", 0},
        // Same code points, different runs: a capital iota is a starter.
        {utf8(0x1F80), utf8(0x1F00) + utf8(0x399), 0},
        {"a" + utf8(0x300) + utf8(0x300), "a" + utf8(0x300), 0},
    };
    for (const Pair &p : pairs) {
        Cmp c = compare(p.a, p.b);
        EXPECT_EQ(c.rc, 0) << p.a << " / " << p.b;
        EXPECT_EQ(c.equal, p.equal) << p.a << " / " << p.b;
        // The check goes one way only. Unequal names can share a hash: U+1F80 and U+1F00 with
        // U+0399 give the same code points in the same order and differ just in their runs.
        if (p.equal) {
            EXPECT_EQ(norm(p.a).hash, norm(p.b).hash) << p.a;
        }
    }
}

TEST(NameHash, InvalidNames)
{
    // Names containing a zero byte need an explicit length, or the string would end before it. The
    // last two rows exceed the limit of 32 code points in a run: a letter with 32 marks makes 33,
    // as do 33 marks alone.
    const std::string bad[] = {
        "a/b", "/", std::string("a\0b", 3), std::string(1, '\0'),
        "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE1\x80", "\x80", "\xF8\x88\x80\x80\x80",
        utf8(0x20BF), utf8(0x1F6D3), utf8(0xFFFF), utf8(0xFDEF), "\xF4\x8F\xBF\xBF",
        "a" + marks(32), marks(33),
    };
    for (const std::string &s : bad) {
        EXPECT_EQ(norm(s).rc, 22) << s;
        // Comparing a bad name with itself must still fail, so identical bytes cannot be used as a
        // shortcut past validation.
        Cmp c = compare(s, s);
        EXPECT_EQ(c.rc, 22) << s;
    }
    // Exactly 32 code points in one run are accepted, whether or not the run begins with a letter.
    EXPECT_EQ(norm("a" + marks(31)).rc, 0);
    EXPECT_EQ(norm(marks(32)).rc, 0);
    EXPECT_EQ(norm(utf8(0x1F6D2)).rc, 0);
    EXPECT_EQ(compare("a" + marks(31), "a" + marks(31)).equal, 1);

    // The hash has seen the runs before the failure.
    Norm partial = norm("ab/");
    EXPECT_EQ(partial.rc, 22);
    EXPECT_EQ(partial.cps, (std::vector<uint32_t>{'a', 'b'}));

    // Invalid input after the first differing run does not matter; before
    // it, or within equal runs, it does.
    struct Case {
        std::string a, b;
        int rc, equal;
    } cases[] = {
        {"ab/", "ac/", 0, 0},
        {"abc\xFF", "abd", 0, 0},
        {"x" + utf8(0x1F6D3), "y/", 0, 0},
        {"ab", "ab/", 22, -1},
        {"ab/", "ab/", 22, -1},
        {"a/", "b", 0, 0},
        {"/", "b", 22, -1},
        {"a", "a" + marks(33), 22, -1},
    };
    for (const Case &c : cases) {
        Cmp r = compare(c.a, c.b);
        EXPECT_EQ(r.rc, c.rc) << c.a << " / " << c.b;
        // The result has meaning only when the call succeeds, so -1 in the table is a placeholder.
        if (c.rc == 0) {
            EXPECT_EQ(r.equal, c.equal) << c.a << " / " << c.b;
        }
    }
}

TEST(NameHash, AllocatesNothing)
{
    int64_t before = core_alloc_bytes();
    // Combines a three-part expansion, a computed Hangul syllable and a run filled to its limit of
    // 32.
    std::string name = "Hello " + utf8(0x1F80) + utf8(0xAC00) + "a" + marks(31);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(norm(name).rc, 0);
        ASSERT_EQ(compare(name, name).equal, 1);
    }
    EXPECT_EQ(core_alloc_bytes(), before);
}

} // namespace
