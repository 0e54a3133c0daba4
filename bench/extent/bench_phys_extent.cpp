// zemt_update_phys_range on a volume whose extent-reference tree holds 10^3
// to 10^6 records: a split (+1 on the middle block of a 3-block record,
// which rewrites it as three) and a merge (-1 on that block, which folds
// the three back into one) per second, each beside tree_insert and
// tree_remove of single records in the same tree in the same run. The
// ratios are the peer's time per call over the change's: how many plain
// record writes one split or merge costs is 1 / ratio.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tree.h"
#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_records_volume.h"

using namespace zemt_test;

namespace {

constexpr uint64_t OWN = 0x77, PEER = 0x78;
constexpr uint64_t SLOT = 4; // a record of 3 blocks every 4 blocks; block 3 of a slot is for the peers
constexpr int BATCH = 1000;

struct Volume {
    ObjCacheEnv env;
    std::unique_ptr<FakeRecordsVolume> vol;
    obj_t *tree = nullptr;
    uint64_t n;

    explicit Volume(uint64_t records)
        : env(ObjCacheEnvOptions{4096, 1ull << 28, 0, 1u << 20, 10}), n(records)
    {
        FakeRecordsVolumeOptions opt;
        opt.tree_type = TREE_TYPE_BTREE;
        vol = std::make_unique<FakeRecordsVolume>(env, opt);
        fs_get_tree_current(vol->fs(), FS_TREE_EXTENTREF, vol->xid(), &tree);
        for (uint64_t i = 0; i < n; i++)
            put(first_of(i), 3, OWN);
    }
    ~Volume()
    {
        if (tree)
            obj_release(tree);
        vol.reset();
    }
    static uint64_t first_of(uint64_t i) { return 16 + i * SLOT; }
    void put(uint64_t first, uint64_t len, uint64_t owner)
    {
        const uint64_t k = jkey_make(first, JOBJ_PHYS_EXTENT);
        const phys_ext_val_t v{len | uint64_t(PEXT_KIND_NEW) << OBJ_TYPE_SHIFT, owner, 1};
        tree_insert(tree, 0, &k, sizeof k, &v, sizeof v, vol->xid());
    }
    void remove(uint64_t first)
    {
        const uint64_t k = jkey_make(first, JOBJ_PHYS_EXTENT);
        tree_remove(tree, 0, &k, sizeof k, vol->xid());
    }
    int update(uint64_t first, int32_t delta)
    {
        return zemt_update_phys_range(vol->fs(), vol->xid(), tree, first, 1, delta, -1, false, 0);
    }
};

double seconds_of(const std::function<void()> &f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_SplitAndMerge(benchmark::State &state)
{
    Volume v(uint64_t(state.range(0)));
    std::mt19937_64 rng(7);
    double t_split = 0, t_merge = 0, t_insert = 0, t_remove = 0;
    uint64_t calls = 0;
    int errors = 0;
    for (auto _ : state) {
        // Distinct slots, so that no change meets another's pieces.
        std::vector<uint64_t> slots;
        std::vector<bool> taken(v.n);
        while (slots.size() < std::min<uint64_t>(BATCH, v.n)) {
            const uint64_t i = rng() % v.n;
            if (!taken[i]) {
                taken[i] = true;
                slots.push_back(i);
            }
        }
        t_split += seconds_of([&] {
            for (uint64_t i : slots)
                errors += v.update(Volume::first_of(i) + 1, 1) != 0;
        });
        t_merge += seconds_of([&] {
            for (uint64_t i : slots)
                errors += v.update(Volume::first_of(i) + 1, -1) != 0;
        });
        // The peers: one record per call, in the block each slot keeps free,
        // under another owner so that no change would merge with them.
        t_insert += seconds_of([&] {
            for (uint64_t i : slots)
                v.put(Volume::first_of(i) + 3, 1, PEER);
        });
        t_remove += seconds_of([&] {
            for (uint64_t i : slots)
                v.remove(Volume::first_of(i) + 3);
        });
        calls += slots.size();
    }
    const double c = double(calls);
    state.counters["splits_per_s"] = c / t_split;
    state.counters["merges_per_s"] = c / t_merge;
    state.counters["tree_insert_per_s"] = c / t_insert;
    state.counters["tree_remove_per_s"] = c / t_remove;
    state.counters["split_vs_insert"] = t_insert / t_split;
    state.counters["merge_vs_remove"] = t_remove / t_merge;
    state.counters["errors"] = errors;
}
BENCHMARK(BM_SplitAndMerge)->Arg(1000)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
