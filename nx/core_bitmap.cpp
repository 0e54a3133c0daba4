/*
 * Range operations on word bitmaps, built from masked 64-bit words. Testing, setting, clearing,
 * counting and forward searching pass a lambda to for_each_word, which supplies word indexes and
 * masks; the backward search walks the words itself. Copies move up to 64 bits per step through
 * get_bits and put_bits, and a shift is an overlapping copy followed by clearing the vacated bits.
 * Updates are plain reads and writes, so callers must serialise access to a shared bitmap.
 */
#include "nx/core_bitmap.h"

namespace {

// Shifting a 64-bit value by 64 is undefined, so a full word is handled apart; low_mask(3) is 7.
inline uint64_t low_mask(uint64_t n) { return n >= 64 ? ~0ull : ((1ull << n) - 1); }

// Bits [pos, pos + n) as the low n bits, n <= 64; touches only the words the
// range covers.
inline uint64_t get_bits(const uint64_t *bm, uint64_t pos, uint64_t n)
{
    uint64_t w = pos >> 6, o = pos & 63;
    uint64_t v = bm[w] >> o;
    // With pos 60 and n 10, 4 bits come from this word and 6 from the next. A zero offset cannot
    // spill, which keeps the shift below 64.
    if (o != 0 && o + n > 64)
        v |= bm[w + 1] << (64 - o);
    return v & low_mask(n);
}

inline void put_bits(uint64_t *bm, uint64_t pos, uint64_t n, uint64_t v)
{
    uint64_t w = pos >> 6, o = pos & 63;
    uint64_t m = low_mask(n);
    v &= m;
    bm[w] = (bm[w] & ~(m << o)) | (v << o);
    if (o != 0 && o + n > 64) {
        // hi is how many bits the first word took: at offset 60 it is 4, so v >> 4 starts at bit 0
        // of the next word.
        uint64_t hi = 64 - o;
        bm[w + 1] = (bm[w + 1] & ~(m >> hi)) | (v >> hi);
    }
}

// Visit the words covering [start, start + count) with the mask of the
// range's bits in each; stop when fn returns false.
template <class Fn>
inline bool for_each_word(uint64_t start, uint64_t count, Fn fn)
{
    // An empty range counts as fully visited, so it tests both as set and as clear. Leaving early
    // also keeps end - 1 from wrapping at 0.
    if (count == 0)
        return true;
    uint64_t end = start + count;
    uint64_t w = start >> 6, last = (end - 1) >> 6;
    for (; w <= last; w++) {
        uint64_t m = ~0ull;
        if (w == start >> 6)
            m &= ~0ull << (start & 63);
        // An end on a word boundary leaves the last word whole. For start 60 and count 10 the
        // masks are bits 60..63, then bits 0..5.
        if (w == last && (end & 63))
            m &= low_mask(end & 63);
        if (!fn(w, m))
            return false;
    }
    return true;
}

} // namespace

int bitmap_range_is_set(const uint64_t *bm, uint64_t start, uint64_t count)
{
    return for_each_word(start, count, [&](uint64_t w, uint64_t m) { return (bm[w] & m) == m; });
}

int bitmap_range_is_clear(const uint64_t *bm, uint64_t start, uint64_t count)
{
    return for_each_word(start, count, [&](uint64_t w, uint64_t m) { return (bm[w] & m) == 0; });
}

void bitmap_set_range(uint64_t *bm, uint64_t start, uint64_t count)
{
    for_each_word(start, count, [&](uint64_t w, uint64_t m) { bm[w] |= m; return true; });
}

void bitmap_clear_range(uint64_t *bm, uint64_t start, uint64_t count)
{
    for_each_word(start, count, [&](uint64_t w, uint64_t m) { bm[w] &= ~m; return true; });
}

int bitmap_find_next(int value, const uint64_t *bm, uint64_t start, uint64_t count, uint64_t *pos)
{
    uint64_t found = 0;
    bool hit = !for_each_word(start, count, [&](uint64_t w, uint64_t m) {
        // Inverting the word turns the search for a clear bit into one for a set bit; masking
        // afterwards drops bits outside the range.
        uint64_t v = (value ? bm[w] : ~bm[w]) & m;
        if (!v)
            return true;
        found = (w << 6) + static_cast<uint64_t>(__builtin_ctzll(v));
        return false;
    });
    if (hit)
        *pos = found;
    return hit ? 1 : 0;
}

int bitmap_find_last_set(const uint64_t *bm, uint64_t start, uint64_t count, uint64_t *pos)
{
    if (count == 0)
        return 0;
    uint64_t end = start + count;
    uint64_t first = start >> 6;
    // w is unsigned, so a w >= first condition would not end the loop when first is 0; the check
    // at the bottom does.
    for (uint64_t w = (end - 1) >> 6;; w--) {
        uint64_t m = ~0ull;
        if (w == first)
            m &= ~0ull << (start & 63);
        if (w == (end - 1) >> 6 && (end & 63))
            m &= low_mask(end & 63);
        uint64_t v = bm[w] & m;
        if (v) {
            *pos = (w << 6) + 63 - static_cast<uint64_t>(__builtin_clzll(v));
            return 1;
        }
        if (w == first)
            return 0;
    }
}

int bitmap_find_clear_run(const uint64_t *bm, int64_t wanted, uint64_t start, uint64_t end,
                          uint64_t *run_start, uint64_t *run_len)
{
    // Zero wanted bits succeed without a position, a negative count fails.
    if (wanted <= 0) {
        *run_start = ~0ull;
        *run_len = 0;
        return wanted == 0;
    }
    const uint64_t want = static_cast<uint64_t>(wanted);
    uint64_t best_start = ~0ull, best_len = 0;
    uint64_t pos = start;
    while (pos < end && best_len < want) {
        uint64_t m;
        if (!bitmap_find_next(0, bm, pos, end - pos, &m))
            break;
        // The bits left cannot beat the best run, so the earlier one stands.
        if (m >= end - best_len)
            break;
        if (best_len == 0) {
            best_start = m;
            best_len = 1;
            if (best_len == want || m == end - 1)
                break;
        }
        uint64_t wend = m + best_len + 1 < end ? m + best_len + 1 : end;
        uint64_t s;
        // A run longer than the best one that starts anywhere from m to s would contain the set
        // bit s, so the search jumps past it.
        if (bitmap_find_last_set(bm, m, wend - m, &s)) {
            pos = s + 1;
            continue;
        }
        if (best_len + 1 == want) {
            best_start = m;
            best_len = want;
            break;
        }
        // Capping at want bits keeps a run from exceeding the request. With wanted 4 and bits 2..3
        // and 5..9 clear in [0, 10), the first pass records 2..3 and the second stops at 5..8.
        uint64_t limit = (end - m > want) ? m + want : end;
        uint64_t from = m + best_len + 1;
        uint64_t run_end = limit;
        uint64_t e;
        if (from < limit && bitmap_find_next(1, bm, from, limit - from, &e))
            run_end = e;
        best_start = m;
        best_len = run_end - m;
        pos = run_end;
    }
    *run_start = best_start;
    *run_len = best_len;
    return best_len == want;
}

uint64_t bitmap_count_bits(const uint64_t *bm, int value, uint64_t start, uint64_t end)
{
    if (end <= start)
        return 0;
    uint64_t n = 0;
    for_each_word(start, end - start, [&](uint64_t w, uint64_t m) {
        n += static_cast<uint64_t>(__builtin_popcountll((value ? bm[w] : ~bm[w]) & m));
        return true;
    });
    return n;
}

void bitmap_copy_bits(const uint64_t *src, uint64_t src_start, uint64_t *dst, uint64_t dst_start,
                      uint64_t count)
{
    if (count == 0)
        return;
    // Going upwards is right only if no write reaches source bits still to be read. Overlap is
    // recognised by equal base pointers alone.
    if (src != dst || dst_start < src_start) {
        for (uint64_t i = 0; i < count; i += 64) {
            uint64_t n = count - i < 64 ? count - i : 64;
            put_bits(dst, dst_start + i, n, get_bits(src, src_start + i, n));
        }
        return;
    }
    if (dst_start == src_start)
        return;
    // Same bitmap, destination above the source: move the last step first.
    uint64_t rem = count;
    while (rem > 0) {
        uint64_t n = rem < 64 ? rem : 64;
        // For 100 bits the first step moves bits 36..99, the second 0..35.
        rem -= n;
        put_bits(dst, dst_start + rem, n, get_bits(src, src_start + rem, n));
    }
}

void bitmap_shift_up(uint64_t *bm, uint64_t words, uint64_t shift)
{
    uint64_t total = words * 64;
    if (shift >= total) {
        bitmap_clear_range(bm, 0, total);
        return;
    }
    // The copy must come first: the low bits cleared next are part of its source.
    bitmap_copy_bits(bm, 0, bm, shift, total - shift);
    bitmap_clear_range(bm, 0, shift);
}

void bitmap_shift_down(uint64_t *bm, uint64_t words, uint64_t shift)
{
    uint64_t total = words * 64;
    if (shift >= total) {
        bitmap_clear_range(bm, 0, total);
        return;
    }
    bitmap_copy_bits(bm, shift, bm, 0, total - shift);
    bitmap_clear_range(bm, total - shift, shift);
}
