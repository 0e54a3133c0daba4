// Word bitmaps against a std::vector<bool> model.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "nx/core_bitmap.h"
#include "tests/common/test_env.h"

namespace {

// Checks the word-bitmap functions by doing the same work bit by bit on a plain bool vector and
// comparing results. Random words are mirrored into the model, the function under test changes the
// words, the test makes the same change to the model, and the two are compared over their full
// length. Fixed cases pin down what random input rarely hits: empty ranges, ties between runs and
// odd wanted lengths. The generators are seeded, so a failure can be repeated with the same seed.
constexpr size_t kWords = 6;
constexpr uint64_t kBits = kWords * 64;

// Bit i of the model stands for bit i % 64 of words[i / 64]. Nothing keeps the two in step by
// itself: after changing words, a test either makes the same change to the model or calls
// sync_model().
struct Pair {
    std::vector<uint64_t> words = std::vector<uint64_t>(kWords);
    std::vector<bool> model = std::vector<bool>(kBits);

    void randomize(std::mt19937_64 &rng)
    {
        // Mix dense, sparse and random words so runs of both values appear.
        for (auto &w : words) {
            switch (rng() % 4) {
            case 0: w = 0; break;
            case 1: w = ~0ull; break;
            // ANDing three random words leaves each bit set with a chance of one in eight, which
            // gives the sparse case.
            case 2: w = rng() & rng() & rng(); break;
            default: w = rng(); break;
            }
        }
        sync_model();
    }
    void sync_model()
    {
        for (uint64_t i = 0; i < kBits; i++)
            model[i] = (words[i / 64] >> (i % 64)) & 1;
    }
    // Compares all 384 bits, not just the range worked on, so a stray write next to the range also
    // shows up.
    bool agrees() const
    {
        for (uint64_t i = 0; i < kBits; i++)
            if (model[i] != (((words[i / 64] >> (i % 64)) & 1) != 0))
                return false;
        return true;
    }
};

// Exactly the words a range covers, on the heap, so that touching any other
// word is an out-of-bounds access the sanitizer reports.
struct Tight {
    std::vector<uint64_t> v;
    uint64_t first;
    // Needs count >= 1, as the last bit is start + count - 1. For start 60 and count 10 that is
    // bit 69, so words 0 and 1 are copied.
    Tight(const std::vector<uint64_t> &src, uint64_t start, uint64_t count)
    {
        first = start / 64;
        uint64_t last = (start + count - 1) / 64;
        v.assign(src.begin() + static_cast<long>(first), src.begin() + static_cast<long>(last) + 1);
    }
    // Offset by first, so callers keep using bit numbers of the whole bitmap rather than of the
    // copy.
    uint64_t *base() { return v.data() - first; }
    void back(std::vector<uint64_t> &dst) const
    {
        std::copy(v.begin(), v.end(), dst.begin() + static_cast<long>(first));
    }
};

TEST(Bitmap, RangeOpsModel)
{
    std::mt19937_64 rng(zemt_test::seed());
    Pair p;
    // Takes every bit offset within a word with lengths up to three words. The widest case, start
    // 63 and count 192, ends at bit 254 and so touches four words.
    for (uint64_t start = 0; start < 64; start++) {
        for (uint64_t count = 1; count <= 192; count++) {
            p.randomize(rng);
            {
                Tight t(p.words, start, count);
                bool set = true, clear = true;
                // Each bit disproves one of the two claims: a set bit means the range is not
                // clear, a clear bit that it is not set.
                for (uint64_t i = start; i < start + count; i++)
                    (p.model[i] ? clear : set) = false;
                ASSERT_EQ(bitmap_range_is_set(t.base(), start, count), set ? 1 : 0);
                ASSERT_EQ(bitmap_range_is_clear(t.base(), start, count), clear ? 1 : 0);
                uint64_t n1 = 0;
                for (uint64_t i = start; i < start + count; i++)
                    n1 += p.model[i];
                ASSERT_EQ(bitmap_count_bits(t.base(), 1, start, start + count), n1);
                ASSERT_EQ(bitmap_count_bits(t.base(), 0, start, start + count), count - n1);

                for (int value = 0; value < 2; value++) {
                    // All ones means "no such bit", which cannot clash with a real position below
                    // 384.
                    uint64_t want = ~0ull;
                    for (uint64_t i = start; i < start + count; i++)
                        if (p.model[i] == (value != 0)) {
                            want = i;
                            break;
                        }
                    // A marker value: a search that finds nothing must return 0 and leave pos
                    // untouched.
                    uint64_t pos = 0xABCD;
                    int r = bitmap_find_next(value, t.base(), start, count, &pos);
                    ASSERT_EQ(r, want != ~0ull ? 1 : 0);
                    ASSERT_EQ(pos, want != ~0ull ? want : 0xABCD);
                }
                uint64_t last = ~0ull;
                // The test compares before it decrements, so the body sees start + count - 1 down
                // to start and the loop also ends properly when start is 0.
                for (uint64_t i = start + count; i-- > start;)
                    if (p.model[i]) {
                        last = i;
                        break;
                    }
                uint64_t pos = 0xABCD;
                ASSERT_EQ(bitmap_find_last_set(t.base(), start, count, &pos), last != ~0ull ? 1 : 0);
                ASSERT_EQ(pos, last != ~0ull ? last : 0xABCD);
            }
            // Odd counts set the range and even ones clear it. The function works on the tight
            // copy, which is written back before the comparison with the model.
            if (count & 1) {
                Tight t(p.words, start, count);
                bitmap_set_range(t.base(), start, count);
                t.back(p.words);
                for (uint64_t i = start; i < start + count; i++)
                    p.model[i] = true;
            } else {
                Tight t(p.words, start, count);
                bitmap_clear_range(t.base(), start, count);
                t.back(p.words);
                for (uint64_t i = start; i < start + count; i++)
                    p.model[i] = false;
            }
            ASSERT_TRUE(p.agrees()) << start << " " << count;
        }
    }
}

// An empty range counts as both set and clear, even at bit 0, which is set here. Searches find
// nothing and leave pos at 9, and setting an empty range changes no bit.
TEST(Bitmap, EmptyRanges)
{
    uint64_t w[2] = {0x5, 0};
    EXPECT_EQ(bitmap_range_is_set(w, 3, 0), 1);
    EXPECT_EQ(bitmap_range_is_clear(w, 0, 0), 1);
    EXPECT_EQ(bitmap_count_bits(w, 1, 10, 10), 0u);
    uint64_t pos = 9;
    EXPECT_EQ(bitmap_find_next(1, w, 3, 0, &pos), 0);
    EXPECT_EQ(bitmap_find_last_set(w, 0, 0, &pos), 0);
    EXPECT_EQ(pos, 9u);
    bitmap_set_range(w, 7, 0);
    EXPECT_EQ(w[0], 0x5u);
}

TEST(Bitmap, CopyModel)
{
    std::mt19937_64 rng(zemt_test::seed() + 1);
    unsigned rounds = 4000 * zemt_test::scale();
    for (unsigned i = 0; i < rounds; i++) {
        Pair a, b;
        a.randomize(rng);
        b.randomize(rng);
        uint64_t count = 1 + rng() % 192;
        // Both starts are at most kBits - count, so source and destination end inside the bitmap;
        // a count of 192 allows starts 0 to 192.
        uint64_t s = rng() % (kBits - count + 1);
        uint64_t d = rng() % (kBits - count + 1);
        // The nearby destination goes with a single bitmap only when i is also even, so every
        // sixth round; odd rounds use the same close offsets between two bitmaps.
        if (i % 3 == 0) {
            // Overlapping in one bitmap, destination a few positions either side.
            int64_t delta = static_cast<int64_t>(rng() % 9) - 4;
            int64_t dd = static_cast<int64_t>(s) + delta;
            // A destination that would leave the bitmap falls back to s, which makes the copy land
            // on its own position.
            if (dd < 0 || static_cast<uint64_t>(dd) + count > kBits)
                dd = static_cast<int64_t>(s);
            d = static_cast<uint64_t>(dd);
        }
        if (i % 2 == 0) {
            // The model copies through a temporary because the ranges may overlap; the function
            // must give the result as if the source had been read in full first.
            std::vector<bool> tmp(a.model.begin() + static_cast<long>(s), a.model.begin() + static_cast<long>(s + count));
            bitmap_copy_bits(a.words.data(), s, a.words.data(), d, count);
            std::copy(tmp.begin(), tmp.end(), a.model.begin() + static_cast<long>(d));
            ASSERT_TRUE(a.agrees()) << "same bitmap s=" << s << " d=" << d << " n=" << count;
        } else {
            bitmap_copy_bits(a.words.data(), s, b.words.data(), d, count);
            std::copy(a.model.begin() + static_cast<long>(s), a.model.begin() + static_cast<long>(s + count),
                      b.model.begin() + static_cast<long>(d));
            ASSERT_TRUE(b.agrees()) << "two bitmaps s=" << s << " d=" << d << " n=" << count;
        }
    }
}

// Moves bits 5 to 204 up to 8 to 207 in place. A plain low-to-high copy would overwrite source
// bits before reading them, so the expected words are built through a separate buffer.
TEST(Bitmap, CopyThreeUpMatchesTemporary)
{
    std::mt19937_64 rng(3);
    Pair a;
    a.randomize(rng);
    std::vector<uint64_t> tmp(kWords);
    bitmap_copy_bits(a.words.data(), 5, tmp.data(), 0, 200);
    std::vector<uint64_t> expect = a.words;
    bitmap_copy_bits(tmp.data(), 0, expect.data(), 8, 200);
    bitmap_copy_bits(a.words.data(), 5, a.words.data(), 8, 200);
    EXPECT_EQ(a.words, expect);
}

TEST(Bitmap, ShiftModel)
{
    std::mt19937_64 rng(zemt_test::seed() + 2);
    for (uint64_t words = 1; words <= 4; words++) {
        // Runs past the full width, so shifts that push out every bit, by whole words and more,
        // must leave zeros.
        for (uint64_t shift = 0; shift <= words * 64 + 70; shift++) {
            for (int up = 0; up < 2; up++) {
                std::vector<uint64_t> w(words);
                for (auto &x : w)
                    x = rng();
                std::vector<bool> m(words * 64);
                for (uint64_t i = 0; i < words * 64; i++)
                    m[i] = (w[i / 64] >> (i % 64)) & 1;
                std::vector<bool> want(words * 64, false);
                for (uint64_t i = 0; i < words * 64; i++) {
                    // Up moves bits to higher positions: with shift 3, bit 5 lands at 8, or at 2
                    // when going down. Positions with no source stay clear.
                    if (up && i >= shift)
                        want[i] = m[i - shift];
                    if (!up && i + shift < words * 64)
                        want[i] = m[i + shift];
                }
                if (up)
                    bitmap_shift_up(w.data(), words, shift);
                else
                    bitmap_shift_down(w.data(), words, shift);
                for (uint64_t i = 0; i < words * 64; i++)
                    ASSERT_EQ(((w[i / 64] >> (i % 64)) & 1) != 0, want[i])
                        << "words " << words << " shift " << shift << " up " << up << " bit " << i;
            }
        }
    }
}

// Runs of clear bits in [start, end): the first maximal run of at least
// `wanted`, else the first longest.
void model_clear_run(const std::vector<bool> &m, int64_t wanted, uint64_t start, uint64_t end, int *found,
                     uint64_t *rs, uint64_t *rl)
{
    uint64_t best_s = 0, best_l = 0;
    uint64_t i = start;
    while (i < end) {
        if (m[i]) {
            i++;
            continue;
        }
        uint64_t j = i;
        // Stopping at end cuts off a run that continues beyond the range.
        while (j < end && !m[j])
            j++;
        uint64_t len = j - i;
        // The first run that is long enough wins, even if a later one fits better, and its length
        // is reported as wanted: a run of 8 with wanted 5 gives 5.
        if (len >= static_cast<uint64_t>(wanted)) {
            *found = 1;
            *rs = i;
            *rl = static_cast<uint64_t>(wanted);
            return;
        }
        // The strict comparison keeps the earlier run on a tie. With no clear bit at all, the
        // length stays 0.
        if (len > best_l) {
            best_l = len;
            best_s = i;
        }
        i = j;
    }
    *found = 0;
    *rs = best_s;
    *rl = best_l;
}

TEST(Bitmap, FindClearRunPattern)
{
    // 3 clear, 1 set, 4 clear, 1 set, 5 clear.
    uint64_t w[1] = {(1ull << 3) | (1ull << 8)};
    uint64_t rs = 0, rl = 0;
    // The clear runs are 0-2, 4-7 and 9-13, the last one cut by end 14. Only that one holds 5.
    EXPECT_EQ(bitmap_find_clear_run(w, 5, 0, 14, &rs, &rl), 1);
    EXPECT_EQ(rs, 9u);
    EXPECT_EQ(rl, 5u);
    // No run holds 6, so the call returns 0 but still reports the longest run, 5 bits at 9.
    EXPECT_EQ(bitmap_find_clear_run(w, 6, 0, 14, &rs, &rl), 0);
    EXPECT_EQ(rs, 9u);
    EXPECT_EQ(rl, 5u);
    EXPECT_EQ(bitmap_find_clear_run(w, 4, 0, 14, &rs, &rl), 1);
    EXPECT_EQ(rs, 4u);
    EXPECT_EQ(rl, 4u);
    EXPECT_EQ(bitmap_find_clear_run(w, 1, 0, 14, &rs, &rl), 1);
    EXPECT_EQ(rs, 0u);
    EXPECT_EQ(rl, 1u);
    // Two longest runs of equal length: the first.
    uint64_t two[1] = {(1ull << 3) | (1ull << 7) | (1ull << 8)};
    // End 11 holds the last run to bits 9 and 10, leaving 0-2 and 4-6 tied at 3.
    EXPECT_EQ(bitmap_find_clear_run(two, 5, 0, 11, &rs, &rl), 0);
    EXPECT_EQ(rs, 0u);
    EXPECT_EQ(rl, 3u);
    // Wanted 0 and negative.
    EXPECT_EQ(bitmap_find_clear_run(w, 0, 0, 14, &rs, &rl), 1);
    // Success with length 0 comes with a start of all ones, which is not a usable position.
    EXPECT_EQ(rs, ~0ull);
    EXPECT_EQ(rl, 0u);
    EXPECT_EQ(bitmap_find_clear_run(w, -1, 0, 14, &rs, &rl), 0);
    EXPECT_EQ(rl, 0u);
    // Nothing clear.
    uint64_t full[1] = {~0ull};
    EXPECT_EQ(bitmap_find_clear_run(full, 3, 0, 64, &rs, &rl), 0);
    EXPECT_EQ(rl, 0u);
}

TEST(Bitmap, FindClearRunModel)
{
    std::mt19937_64 rng(zemt_test::seed() + 3);
    unsigned rounds = 20000 * zemt_test::scale();
    for (unsigned i = 0; i < rounds; i++) {
        Pair p;
        p.randomize(rng);
        uint64_t start = rng() % kBits;
        // End lies between start + 1 and kBits, so the range is never empty; start 383 gives 384.
        uint64_t end = start + 1 + rng() % (kBits - start);
        // Lengths up to 80 exceed a word, so some runs must be joined across word boundaries.
        int64_t wanted = 1 + static_cast<int64_t>(rng() % 80);
        int f;
        uint64_t ms, ml;
        model_clear_run(p.model, wanted, start, end, &f, &ms, &ml);
        uint64_t rs = 0, rl = 0;
        ASSERT_EQ(bitmap_find_clear_run(p.words.data(), wanted, start, end, &rs, &rl), f)
            << "start " << start << " end " << end << " wanted " << wanted;
        ASSERT_EQ(rl, ml);
        // With length 0 there is no run, so the start is not compared.
        if (ml) {
            ASSERT_EQ(rs, ms) << "start " << start << " end " << end << " wanted " << wanted;
        }
    }
}

} // namespace
