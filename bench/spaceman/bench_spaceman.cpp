// Space manager allocation and freeing over 8192 chunks (1 TiB at 4 KiB
// blocks): 1-block and 256-block runs on an empty and on a 70 % used,
// fragmented geometry, device reads per allocation, and free-plus-drain
// throughput. Peer in the same run: libext2fs allocating from its block
// bitmap with the same fragmentation (when built with libext2fs-dev).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nx/core_bitmap.h"
#include "nx/core_util.h"
#include "nx/spaceman_internal.h"
#include "tests/support/spaceman_fixture.h"

#ifdef ZEMT_HAVE_EXT2FS
#include <ext2fs/ext2fs.h>
#endif

using namespace zemt_test;

namespace {

// Times block allocation and freeing on a prepared volume, with libext2fs doing the same
// allocations on a bitmap of equal size when it is built in. Each benchmark first builds its own
// Geometry or Ext2Geometry outside the measured loop, and fragment gives both the same seeded
// sequence of runs. The allocation benchmarks keep what they take, so their iteration counts are
// fixed, while the free-and-drain one returns its blocks every round. Geometry's x is the id of
// the open transaction: allocations and frees are made under it, and it advances only after a
// commit.
constexpr uint64_t kChunks = 8192;
constexpr uint32_t kBs = 4096;
// Blocks per chunk: one bitmap block of 4096 bytes has 32768 bits, one per block, so a chunk
// covers 128 MiB.
constexpr uint64_t kCb = 8ull * kBs;
// 268435456 blocks, a whole number of chunks; build_fragmentation relies on that when it takes
// every chunk to hold kCb blocks.
constexpr uint64_t kBlocks = kChunks * kCb;

void quiet(void *, int, const char *) {}

// Used and free runs from a seeded generator: used runs of 1..1399 blocks
// (mean 700), free runs of 1..599 (mean 300): 70 % in use, and free runs of
// 256 or more between about half of the used ones.
template <typename F>
void fragment(uint64_t from, F &&mark_used)
{
    // Seeded anew on each call, so every fragmented geometry sees the same run lengths; only the
    // start differs.
    std::mt19937_64 rng(2026);
    uint64_t pos = from;
    while (pos < kBlocks) {
        uint64_t u = 1 + rng() % 1399, f = 1 + rng() % 599;
        // The last used run is clipped at the end of the volume: with 300 blocks left, a run of
        // 1000 becomes 300.
        uint64_t n = std::min(u, kBlocks - pos);
        mark_used(pos, n);
        pos += n + f;
    }
}

// A space manager environment with one transaction open, ready to allocate from.
struct Geometry {
    std::unique_ptr<SpacemanEnv> env;
    uint64_t x = 10;

    explicit Geometry(bool fragmented)
    {
        core_set_log_sink(quiet, nullptr);
        SpacemanEnvOptions o;
        o.block_size = kBs;
        o.block_count = kBlocks;
        env = std::make_unique<SpacemanEnv>(o);
        if (env->setup_error)
            std::abort();
        if (fragmented)
            build_fragmentation();
        // The transaction is opened last, since build_fragmentation edits the device directly and
        // reloads the image.
        env->begin(x, false);
    }

    // Bitmaps written straight into every chunk (as a converted volume's
    // would be), then loaded as a mount would: image reloaded, trim pass
    // refreshing the summaries.
    void build_fragmentation()
    {
        SpacemanEnv &e = *env;
        spaceman_t *sm = e.sm();
        spaceman_phys_t *p = sm_phys(sm);
        std::vector<std::vector<uint64_t>> bits(kChunks);
        // Runs start behind the sm_ip blocks, so the random marks do not fall on them.
        uint64_t meta_end = p->sm_ip_start + p->sm_ip_blocks;
        fragment(meta_end, [&](uint64_t s, uint64_t n) {
            while (n) {
                // Splits a run at chunk borders: 100 blocks from block 32700 become 68 in chunk 0
                // and 32 at offset 0 of chunk 1.
                uint64_t c = s / kCb, off = s % kCb, k = std::min(n, kCb - off);
                if (bits[c].empty())
                    bits[c].assign(kBs / 8, 0);
                bitmap_set_range(bits[c].data(), off, k);
                s += k;
                n -= k;
            }
        });
        // Chunk 0 keeps its metadata marks.
        nx_t *nx = e.nx;
        nx->nx_formatting = 1;
        nx->nx_raw->nx_next_xid = 1;
        std::vector<uint8_t> cib(kBs), bm(kBs);
        for (uint32_t ci = 0; ci < p->sm_dev[0].sd_cib_count; ci++) {
            uint64_t ca = sm->sm_addr[0][ci];
            e.dev.read_bytes(ca * kBs, cib.data(), kBs);
            auto *h = reinterpret_cast<cib_phys_t *>(cib.data());
            for (uint32_t j = 0; j < h->cib_chunk_info_count; j++) {
                chunk_info_t *inf = &cib_entries(h)[j];
                uint64_t c = uint64_t(ci) * p->sm_cib_chunks + j;
                // Free gaps are at most 599 blocks long, so only chunks in front of meta_end can
                // stay without marks.
                if (bits[c].empty())
                    continue;
                // An existing bitmap is merged so that blocks already in use stay marked; a chunk
                // without one first needs a block to hold it.
                if (inf->ci_bitmap_addr) {
                    e.dev.read_bytes(inf->ci_bitmap_addr * kBs, bm.data(), kBs);
                    auto *old = reinterpret_cast<uint64_t *>(bm.data());
                    for (size_t w = 0; w < kBs / 8; w++)
                        bits[c][w] |= old[w];
                } else if (spaceman_ip_block_alloc(nx, sm, 1, &inf->ci_bitmap_addr)) {
                    std::abort();
                }
                // Counted after the merge, so overlapping marks count once. If a chunk had 100
                // blocks in use and now has 23000, its free count becomes 9768 and the device
                // total drops by 22900.
                uint64_t used = bitmap_count_bits(bits[c].data(), 1, 0, kCb);
                uint64_t was = ci_blocks(inf) - ci_free(inf);
                inf->ci_free_count = static_cast<uint32_t>(kCb - used);
                p->sm_dev[0].sd_free_count -= used - was;
                e.dev.write_bytes(inf->ci_bitmap_addr * kBs, bits[c].data(), kBs);
            }
            // The checksum sits in the first 8 bytes and covers the rest, so it is stored after
            // the last entry has changed and before the block is written.
            fletcher64_store(reinterpret_cast<obj_phys_t *>(cib.data()), cib.data() + 8, kBs - 8);
            e.dev.write_bytes(ca * kBs, cib.data(), kBs);
        }
        nx->nx_formatting = 0;
        nx->nx_raw->nx_next_xid = 2;
        if (e.reload())
            std::abort();
        // The device offers unmap for the trim pass only; the benchmarks run with no features set.
        e.dev.set_features(DEV_FEATURE_UNMAP);
        if (spaceman_trim_free_blocks(nx))
            std::abort();
        e.dev.set_features(0);
    }

    // A new transaction every so often keeps the dirty set small.
    void roll()
    {
        env->commit();
        // The committed id has to be reported as durable before x moves on to the next
        // transaction.
        spaceman_set_durable_xid(env->nx, x);
        env->begin(++x);
    }
};

void alloc_bench(benchmark::State &state, bool fragmented, uint64_t count)
{
    Geometry g(fragmented);
    // Read after the geometry is built, so set-up reads are left out. Reads made in roll do count,
    // because pausing the timer does not stop the device's counter.
    uint64_t reads0 = g.env->dev.calls(zemt_test::DevOp::Read), n = 0;
    for (auto _ : state) {
        uint64_t b = 0;
        if (spaceman_alloc(g.env->nx, 0, count, g.x, &b, nullptr)) {
            state.SkipWithError("allocation failed");
            break;
        }
        benchmark::DoNotOptimize(b);
        // 200000 allocations give 48 rolls, all outside the measured time.
        if (++n % 4096 == 0) {
            state.PauseTiming();
            g.roll();
            state.ResumeTiming();
        }
    }
    state.counters["dev_reads_per_alloc"] =
        n ? double(g.env->dev.calls(zemt_test::DevOp::Read) - reads0) / double(n) : 0.0;
    state.SetItemsProcessed(static_cast<int64_t>(n));
    core_set_log_sink(nullptr, nullptr);
}

void BM_SpacemanAlloc1Empty(benchmark::State &s) { alloc_bench(s, false, 1); }
void BM_SpacemanAlloc256Empty(benchmark::State &s) { alloc_bench(s, false, 256); }
void BM_SpacemanAlloc1Fragmented(benchmark::State &s) { alloc_bench(s, true, 1); }
void BM_SpacemanAlloc256Fragmented(benchmark::State &s) { alloc_bench(s, true, 256); }
BENCHMARK(BM_SpacemanAlloc1Empty)->Unit(benchmark::kMicrosecond)->Iterations(200000);
BENCHMARK(BM_SpacemanAlloc256Empty)->Unit(benchmark::kMicrosecond)->Iterations(50000);
BENCHMARK(BM_SpacemanAlloc1Fragmented)->Unit(benchmark::kMicrosecond)->Iterations(200000);
// 50000 runs of 256 take 12.8 million blocks, under 5 % of the volume, and more than half of the
// roughly 268000 free gaps are long enough to hold one.
BENCHMARK(BM_SpacemanAlloc256Fragmented)->Unit(benchmark::kMicrosecond)->Iterations(50000);

// Free runs of 16 blocks in one transaction, then return them all.
void BM_SpacemanFreeDrain(benchmark::State &state)
{
    Geometry g(false);
    uint64_t blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<uint64_t> runs;
        for (int i = 0; i < 512; i++) {
            uint64_t b = 0;
            if (spaceman_alloc(g.env->nx, 0, 16, g.x, &b, nullptr))
                std::abort();
            runs.push_back(b);
        }
        // Commits the allocations, so that the frees below belong to a later transaction.
        g.roll();
        state.ResumeTiming();
        for (uint64_t b : runs)
            spaceman_free(g.env->nx, b, 16, g.x);
        // The measured part goes on past the frees: commit, mark the id durable, open the next
        // transaction, then drain until nothing is pending.
        g.env->commit();
        spaceman_set_durable_xid(g.env->nx, g.x);
        g.env->begin(++g.x, false);
        uint64_t pending = 1;
        while (pending)
            spaceman_pending_free_blocks(g.env->nx, &pending, g.x);
        // 8192 blocks a round.
        blocks += 512 * 16;
    }
    state.counters["blocks_per_s"] = benchmark::Counter(double(blocks), benchmark::Counter::kIsRate);
    core_set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_SpacemanFreeDrain)->Unit(benchmark::kMillisecond);

#ifdef ZEMT_HAVE_EXT2FS
// The peer's counterpart of Geometry, on a temporary image file that is removed with the object.
struct Ext2Geometry {
    ext2_filsys fs = nullptr;
    char path[64] = "/tmp/bench_spaceman_ext2_XXXXXX";
    blk64_t goal = 0;

    explicit Ext2Geometry(bool fragmented)
    {
        // mkstemp replaces the X's in path in place, and the library then opens the file by that
        // name, so the descriptor is not needed.
        int fd = mkstemp(path);
        if (fd < 0)
            std::abort();
        close(fd);
        struct ext2_super_block param {};
        ext2fs_blocks_count_set(&param, kBlocks);
        // The block size is 1024 << 2 = 4096, equal to kBs.
        param.s_log_block_size = 2;
        param.s_feature_incompat = EXT4_FEATURE_INCOMPAT_64BIT;
        if (ext2fs_initialize(path, EXT2_FLAG_64BITS, &param, unix_io_manager, &fs))
            std::abort();
        if (fragmented)
            fragment(1024, [&](uint64_t s, uint64_t n) { ext2fs_mark_block_bitmap_range2(fs->block_map, s, n); });
    }
    ~Ext2Geometry()
    {
        ext2fs_free(fs);
        unlink(path);
    }
};

void ext2_bench(benchmark::State &state, bool fragmented, uint64_t count)
{
    Ext2Geometry g(fragmented);
    for (auto _ : state) {
        blk64_t b = 0;
        // Both calls only search the bitmap; without the marking below, the next search could
        // return the same blocks.
        errcode_t e = count == 1 ? ext2fs_new_block2(g.fs, g.goal, g.fs->block_map, &b)
                                 : ext2fs_get_free_blocks2(g.fs, g.goal, kBlocks - 1, count, g.fs->block_map, &b);
        if (e) {
            std::string why = "ext2fs allocation failed: " + std::to_string(e);
            state.SkipWithError(why.c_str());
            break;
        }
        ext2fs_mark_block_bitmap_range2(g.fs->block_map, b, count);
        // The next search starts right behind this run instead of passing over the used part
        // again.
        g.goal = b + count;
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Ext2fsAlloc1Empty(benchmark::State &s) { ext2_bench(s, false, 1); }
void BM_Ext2fsAlloc256Empty(benchmark::State &s) { ext2_bench(s, false, 256); }
void BM_Ext2fsAlloc1Fragmented(benchmark::State &s) { ext2_bench(s, true, 1); }
void BM_Ext2fsAlloc256Fragmented(benchmark::State &s) { ext2_bench(s, true, 256); }
BENCHMARK(BM_Ext2fsAlloc1Empty)->Unit(benchmark::kMicrosecond)->Iterations(200000);
BENCHMARK(BM_Ext2fsAlloc256Empty)->Unit(benchmark::kMicrosecond)->Iterations(50000);
BENCHMARK(BM_Ext2fsAlloc1Fragmented)->Unit(benchmark::kMicrosecond)->Iterations(200000);
BENCHMARK(BM_Ext2fsAlloc256Fragmented)->Unit(benchmark::kMicrosecond)->Iterations(50000);
#endif

} // namespace

BENCHMARK_MAIN();
