// _omap_get_obj_addr_and_size against the core's object-map lookup, both on
// one container the core wrote with a million mappings (a three-level
// mapping tree): lookups per second and device reads per lookup. The checker
// keeps no node cache, so every lookup reads its whole path; the core reads
// through its object cache.
#include <benchmark/benchmark.h>

#include <fcntl.h>

#include <cstring>
#include <random>

#include "bench/fsck/core_image.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"

namespace {

using fsck_bench::kFirstOid;
using fsck_bench::kMappings;

// Random mapped identifiers through one lookup, the same sequence for both
// sides, with the device reads each lookup cost.
template <class Lookup>
void time_lookups(benchmark::State &state, Lookup lookup)
{
    fsck_bench::g_reads = 0;
    std::mt19937_64 rng(1);
    uint64_t lookups = 0;
    for (auto _ : state) {
        uint64_t paddr = 0;
        int e = lookup(kFirstOid + rng() % kMappings, &paddr);
        benchmark::DoNotOptimize(paddr);
        if (e) {
            state.SkipWithError("lookup failed");
            break;
        }
        lookups++;
    }
    state.SetItemsProcessed(static_cast<int64_t>(lookups));
    state.counters["reads_per_lookup"] = lookups ? double(fsck_bench::g_reads) / double(lookups) : 0;
}

void BM_FsckOmapLookup(benchmark::State &state)
{
    const std::string &path = fsck_bench::core_image();
    setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
    dev_handle_t *dev = nullptr;
    if (dev_init(path.c_str(), O_RDONLY, &dev)) {
        state.SkipWithError("open");
        return;
    }
    int err = 0;
    void *sb0 = fsck_read_nx_sb(dev, &err, 0);
    nx_superblock_t *cp = nullptr;
    if (!sb0 || err) {
        state.SkipWithError("block 0");
        return;
    }
    dev_set_block_size(dev, static_cast<nx_superblock_t *>(sb0)->nx_block_size);
    if (fsck_find_checkpoint(dev, static_cast<nx_superblock_t *>(sb0), &cp)) {
        state.SkipWithError("checkpoint");
        return;
    }
    // The object map's tree height, for the record.
    void *om = read_obj(dev, cp, nullptr, OBJ_PHYSICAL, cp->nx_omap_oid, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr, 0,
                        nullptr);
    void *root = om ? read_obj(dev, cp, nullptr, OBJ_PHYSICAL, le64(om, 48), 0, 0, OBJ_TYPE_BTREE, OBJ_SUBTYPE_OMAP,
                               nullptr, nullptr, 0, nullptr)
                    : nullptr;
    const double levels = root ? le16(root, 34) + 1.0 : 0;
    std::free(root);
    std::free(om);
    fsck_bench::count_reads(dev);
    time_lookups(state, [&](uint64_t oid, uint64_t *paddr) {
        uint32_t size;
        return _omap_get_obj_addr_and_size(dev, cp, nullptr, oid, cp->nx_o.o_xid, paddr, &size);
    });
    state.counters["tree_levels"] = levels;
    std::free(cp);
    std::free(sb0);
    dev_close(dev);
    fsck_run_reset();
}
BENCHMARK(BM_FsckOmapLookup);

// The peer: the core's lookup on a read-only mount of the same image, its
// object cache warm after the first lookups.
void BM_CoreOmapLookup(benchmark::State &state)
{
    nx_t *nx = fsck_bench::core_mount();
    time_lookups(state, [&](uint64_t oid, uint64_t *paddr) {
        uint64_t found = 0;
        uint32_t flags = 0;
        return omap_get_mapping(nx, oid, ~0ull >> 1, paddr, &flags, &found);
    });
    nx_unmount(nx);
}
BENCHMARK(BM_CoreOmapLookup);

} // namespace

BENCHMARK_MAIN();
