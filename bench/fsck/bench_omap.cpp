// _omap_get_obj_addr_and_size on a three-level object map of a million
// mappings held in memory: lookups per second and device reads per lookup
// (the reader keeps no node cache, so every lookup reads its whole path).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

#include "tests/fsck/lib/fsck_kit.h"
#include "tests/fsck/lib/mem_device.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

constexpr uint64_t kMappings = 1'000'000;
constexpr uint64_t kFirstOid = 1026;

struct Map {
    std::vector<uint8_t> bytes;
    nx_superblock_t sb{};
    Map()
    {
        fsck_kit::Image img(4096, 12000);
        std::vector<fsck_kit::Entry> entries;
        entries.reserve(kMappings);
        for (uint64_t i = 0; i < kMappings; i++)
            entries.push_back({fsck_kit::omap_key(kFirstOid + i, 5), fsck_kit::omap_val(0, 4096, 100 + i % 5000), false});
        fsck_kit::TreeShape sh;
        uint64_t root = img.build_btree(entries, sh);
        uint64_t om = img.alloc();
        img.header(om, om, img.xid(), OBJ_PHYSICAL | OBJ_TYPE_OMAP, 0);
        std::memcpy(img.block(om) + 40, "\x02\x00\x00\x40\x02\x00\x00\x40", 8);
        std::memcpy(img.block(om) + 48, &root, 8);
        img.seal(om);
        img.sb().nx_omap_oid = om;
        img.finish();
        bytes = std::move(img.bytes());
        std::memcpy(&sb, bytes.data(), sizeof sb);
    }
};

const Map &map()
{
    static Map m;
    return m;
}

void BM_OmapLookup(benchmark::State &state)
{
    const Map &m = map();
    std::vector<uint8_t> bytes = m.bytes;
    fsck_kit::MemDevice dev(&bytes, 4096);
    std::mt19937_64 rng(1);
    uint64_t lookups = 0;
    for (auto _ : state) {
        uint64_t oid = kFirstOid + rng() % kMappings;
        uint64_t paddr;
        uint32_t size;
        int err = _omap_get_obj_addr_and_size(dev.handle(), &m.sb, nullptr, oid, 9, &paddr, &size);
        benchmark::DoNotOptimize(err);
        if (err)
            state.SkipWithError("lookup failed");
        lookups++;
    }
    state.SetItemsProcessed(static_cast<int64_t>(lookups));
    state.counters["reads_per_lookup"] = lookups ? static_cast<double>(dev.reads()) / static_cast<double>(lookups) : 0;
}
BENCHMARK(BM_OmapLookup);

} // namespace

BENCHMARK_MAIN();
