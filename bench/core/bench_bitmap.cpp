// Bitmap scans a word at a time against a bit-by-bit loop.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "nx/core_bitmap.h"

namespace {

constexpr uint64_t kBits = 1u << 22;   // a 512 KiB bitmap: 64 blocks of space-manager bitmap at 4 KiB

// Starts with all bits set and clears random ones. A position may be drawn twice, so the fraction
// is an upper limit: 0.0001 gives 419 draws and at most 419 clear bits. The fixed seed makes the
// bitmap the same on each call with the same fraction, so a scan and its naive partner see the
// same data.
std::vector<uint64_t> mostly_full(double clear_fraction)
{
    std::vector<uint64_t> w(kBits / 64, ~0ull);
    std::mt19937_64 rng(2);
    uint64_t clears = static_cast<uint64_t>(kBits * clear_fraction);
    for (uint64_t i = 0; i < clears; i++) {
        uint64_t b = rng() % kBits;
        w[b / 64] &= ~(1ull << (b % 64));
    }
    return w;
}

// Bit 70 is bit 6 of word 1.
inline bool bit(const std::vector<uint64_t> &w, uint64_t i) { return (w[i / 64] >> (i % 64)) & 1; }

void BM_FindNextClear(benchmark::State &st)
{
    auto w = mostly_full(0.0001);
    for (auto _ : st) {
        uint64_t pos = 0, n = 0, p;
        // Each search resumes one past the last hit, with the length reduced to match; it ends
        // when nothing more is found or the last bit was the hit.
        while (pos < kBits && bitmap_find_next(0, w.data(), pos, kBits - pos, &p)) {
            n++;
            pos = p + 1;
        }
        benchmark::DoNotOptimize(n);
    }
    // Items are bits of the bitmap, so the rates of a pair can be compared directly.
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBits));
}

void BM_FindNextClearNaive(benchmark::State &st)
{
    auto w = mostly_full(0.0001);
    for (auto _ : st) {
        uint64_t n = 0;
        // Visits each bit and adds 1 for a clear one, which gives the same total as the search
        // loop above.
        for (uint64_t i = 0; i < kBits; i++)
            n += !bit(w, i);
        benchmark::DoNotOptimize(n);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBits));
}

void BM_CountBits(benchmark::State &st)
{
    auto w = mostly_full(0.3);
    // Starting at bit 3 puts the beginning of the range inside a word, so the partial word at the
    // edge is part of the work.
    for (auto _ : st)
        benchmark::DoNotOptimize(bitmap_count_bits(w.data(), 0, 3, kBits - 5));
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBits));
}

void BM_CountBitsNaive(benchmark::State &st)
{
    auto w = mostly_full(0.3);
    for (auto _ : st) {
        uint64_t n = 0;
        for (uint64_t i = 3; i < kBits - 5; i++)
            n += !bit(w, i);
        benchmark::DoNotOptimize(n);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBits));
}

void BM_FindClearRun(benchmark::State &st)
{
    // With about 5% of the bits clear, 64 in a row practically never arise by chance, so the scan
    // has to go almost to the end of the bitmap.
    auto w = mostly_full(0.05);
    // One run of 64 clear bits near the end.
    bitmap_clear_range(w.data(), kBits - 1000, 64);
    for (auto _ : st) {
        uint64_t s, l;
        benchmark::DoNotOptimize(bitmap_find_clear_run(w.data(), 64, 0, kBits, &s, &l));
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBits));
}

void BM_FindClearRunNaive(benchmark::State &st)
{
    auto w = mostly_full(0.05);
    // The run starts at bit 4193304, which is bit 24 of its word, so it covers 40 bits of one word
    // and 24 of the next.
    bitmap_clear_range(w.data(), kBits - 1000, 64);
    for (auto _ : st) {
        uint64_t run = 0, found = ~0ull;
        for (uint64_t i = 0; i < kBits; i++) {
            // A set bit resets the count. If the bit before the placed run is set, the count
            // reaches 64 at i = 4193367, and i - 63 gives the start, 4193304.
            run = bit(w, i) ? 0 : run + 1;
            if (run == 64) {
                found = i - 63;
                break;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    st.SetItemsProcessed(static_cast<int64_t>(st.iterations() * kBits));
}

} // namespace

BENCHMARK(BM_FindNextClear);
BENCHMARK(BM_FindNextClearNaive);
BENCHMARK(BM_CountBits);
BENCHMARK(BM_CountBitsNaive);
BENCHMARK(BM_FindClearRun);
BENCHMARK(BM_FindClearRunNaive);

BENCHMARK_MAIN();
