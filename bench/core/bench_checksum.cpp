// Fletcher-64 store and verify against zlib's adler32 and memcpy.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "nx/obj/obj.h"

namespace {

// Measures how fast Fletcher-64 is stored into and verified on a block of 4, 16 or 64 KiB, with
// zlib's adler32 and a plain copy as yardsticks. Each benchmark fills its own block before its
// loop, so filling is not timed. The first four report bytes per second from the library's timing,
// while BM_Ratios reads the clock itself and runs the four operations in turn within one
// iteration, so that the times it divides were taken close together.
std::vector<uint8_t> random_block(size_t n)
{
    std::vector<uint8_t> b(n);
    // The fixed seed gives the same bytes in every run; each byte is the low 8 bits of one 64-bit
    // draw.
    std::mt19937_64 rng(1);
    for (auto &x : b)
        x = static_cast<uint8_t>(rng());
    return b;
}

void BM_Fletcher64Store(benchmark::State &st)
{
    auto b = random_block(static_cast<size_t>(st.range(0)));
    for (auto _ : st) {
        obj_checksum_set_phys(nullptr, b.data(), static_cast<uint32_t>(b.size()));
        benchmark::DoNotOptimize(b.data());
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_Fletcher64Verify(benchmark::State &st)
{
    auto b = random_block(static_cast<size_t>(st.range(0)));
    // The checksum sits inside the block, as verify gets only the buffer and its length. It must
    // be stored before the loop, or random bytes would be verified against a sum that was never
    // set.
    obj_checksum_set_phys(nullptr, b.data(), static_cast<uint32_t>(b.size()));
    for (auto _ : st)
        benchmark::DoNotOptimize(obj_checksum_verify_phys(b.data(), static_cast<uint32_t>(b.size())));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_Adler32(benchmark::State &st)
{
    auto b = random_block(static_cast<size_t>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(adler32(1, b.data(), static_cast<uInt>(b.size())));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_Memcpy(benchmark::State &st)
{
    auto b = random_block(static_cast<size_t>(st.range(0)));
    std::vector<uint8_t> d(b.size());
    for (auto _ : st) {
        std::memcpy(d.data(), b.data(), b.size());
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

// All three on the same block in one run; counters are time ratios
// (how many times longer than the peer).
void BM_Ratios(benchmark::State &st)
{
    auto b = random_block(static_cast<size_t>(st.range(0)));
    std::vector<uint8_t> d(b.size());
    const uint32_t n = static_cast<uint32_t>(b.size());
    using clk = std::chrono::steady_clock;
    double t_store = 0, t_verify = 0, t_adler = 0, t_copy = 0;
    // One clock pair spans 64 calls, which spreads the cost of reading the clock: at 4096 bytes a
    // batch covers 256 KiB.
    constexpr int kReps = 64;
    for (auto _ : st) {
        auto t0 = clk::now();
        // Stores go first and leave a matching checksum in the block for the verify batch.
        for (int i = 0; i < kReps; i++)
            obj_checksum_set_phys(nullptr, b.data(), n);
        auto t1 = clk::now();
        for (int i = 0; i < kReps; i++)
            benchmark::DoNotOptimize(obj_checksum_verify_phys(b.data(), n));
        auto t2 = clk::now();
        for (int i = 0; i < kReps; i++)
            benchmark::DoNotOptimize(adler32(1, b.data(), n));
        auto t3 = clk::now();
        for (int i = 0; i < kReps; i++) {
            std::memcpy(d.data(), b.data(), n);
            benchmark::ClobberMemory();
        }
        auto t4 = clk::now();
        t_store += std::chrono::duration<double>(t1 - t0).count();
        t_verify += std::chrono::duration<double>(t2 - t1).count();
        t_adler += std::chrono::duration<double>(t3 - t2).count();
        t_copy += std::chrono::duration<double>(t4 - t3).count();
    }
    // Both sums cover the same number of calls, so the quotient holds per call: 3 ms of stores
    // over 2 ms of adler32 gives 1.5.
    st.counters["store_vs_adler32"] = t_store / t_adler;
    st.counters["verify_vs_adler32"] = t_verify / t_adler;
    st.counters["store_vs_memcpy"] = t_store / t_copy;
    st.counters["verify_vs_memcpy"] = t_verify / t_copy;
}

} // namespace

BENCHMARK(BM_Fletcher64Store)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_Fletcher64Verify)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_Adler32)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(16384)->Arg(65536);
BENCHMARK(BM_Ratios)->Arg(4096)->Arg(16384)->Arg(65536);

BENCHMARK_MAIN();
