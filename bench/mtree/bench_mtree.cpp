// Multi-level trees over an in-memory container, each figure reported next
// to a plain virtual B-tree holding the same keys in the same run: on-disk
// nodes dirtied per 1,000 changes, exact-lookup time with 1 to 4 levels,
// and the keys per second a merge folds into the base.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "nx/btree.h"
#include "nx/mtree.h"
#include "nx/reaper_standin.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;

namespace {

int key_cmp(void *, const void *a, uint32_t, const void *b, uint32_t, int *res)
{
    int c = std::memcmp(a, b, 16);
    *res = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return 0;
}

struct Key {
    uint8_t b[16];
};
Key make_key(uint64_t v)
{
    Key k{};
    for (int i = 0; i < 8; i++)
        k.b[i] = uint8_t(v >> (8 * (7 - i)));
    return k;
}

// A virtual B-tree and a virtual multi-level tree (virtual levels) with the
// same keys; the multi-level tree has `levels` trees, the base included.
struct Pair {
    ObjCacheEnv env;
    btree_node_t *bt = nullptr;
    mtree_t *mt = nullptr;
    uint64_t nkeys;

    Pair(uint64_t n, uint32_t levels) : env(ObjCacheEnvOptions{4096, 1u << 22, 0, 1u << 20, 10}), nkeys(n)
    {
        env.nx->nx_raw->nx_xp_data_blocks = 1u << 30; // nothing is stored unless asked
        btree_create(env.nx, 0, OBJ_SUBTYPE_TEST, 4096, 16, 16, key_cmp, env.open_xid, &bt);
        mtree_create(env.nx, 0, 0, OBJ_SUBTYPE_TEST, 4096, 16, 16, key_cmp, env.open_xid, &mt);
        uint64_t per = n / levels;
        for (uint64_t i = 0; i < n; i++) {
            Key k = make_key(i * 2);
            uint64_t v[2] = {i, ~i};
            bt_insert(bt, 0, k.b, 16, v, 16, env.open_xid);
            mtree_insert(mt, 0, k.b, 16, v, 16, env.open_xid);
            if ((i + 1) % per == 0) {
                mtree_store_ephemeral(mt, nullptr, env.open_xid);
                if (i + 1 == per)
                    mtree_merge(mt, 0, env.open_xid);
            }
        }
        next_tx();
    }
    ~Pair()
    {
        obj_release(&bt->bn_obj);
        obj_release(&mt->mt_obj);
        reaper_standin_reset(env.nx);
    }
    void next_tx()
    {
        obj_cache_flush(env.oc, 0, 0);
        env.open_xid++;
    }
    uint32_t dirty() const { return env.oc->oc_dirty_count + env.oc->oc_phys_dirty_count; }
};

void BM_DirtiedPer1000Changes(benchmark::State &state)
{
    Pair p(20000, 1);
    std::mt19937_64 rng(1);
    double bt_dirty = 0, mt_dirty = 0, mt_stored = 0;
    uint64_t rounds = 0;
    for (auto _ : state) {
        for (int which = 0; which < 2; which++) {
            p.next_tx();
            std::mt19937_64 r(rng());
            for (int i = 0; i < 1000; i++) {
                Key k = make_key(2 * (r() % p.nkeys));
                uint64_t v[2] = {uint64_t(i), 0};
                if (which == 0)
                    bt_insert(p.bt, 0, k.b, 16, v, 16, p.env.open_xid);
                else
                    mtree_insert(p.mt, 0, k.b, 16, v, 16, p.env.open_xid);
            }
            (which == 0 ? bt_dirty : mt_dirty) += p.dirty();
            if (which == 1) {
                // The changes stay in the checkpoint area until a store turns
                // them into a level tree: the worst case stores every 1,000,
                // and merges at four levels as the store decision does.
                mtree_store_ephemeral(p.mt, nullptr, p.env.open_xid);
                if (p.mt->mt_phys->mt_level_count >= 4)
                    mtree_merge(p.mt, 0, p.env.open_xid);
                mt_stored += p.dirty();
            }
        }
        rounds++;
    }
    state.counters["btree_dirtied"] = bt_dirty / double(rounds);
    state.counters["mtree_dirtied"] = mt_dirty / double(rounds);
    state.counters["mtree_dirtied_stored"] = mt_stored / double(rounds);
    state.counters["ratio"] = bt_dirty ? mt_dirty / bt_dirty : 0;
    state.counters["ratio_stored"] = bt_dirty ? mt_stored / bt_dirty : 0;
}
BENCHMARK(BM_DirtiedPer1000Changes)->Unit(benchmark::kMillisecond);

void BM_ExactLookup(benchmark::State &state)
{
    const uint32_t levels = uint32_t(state.range(0));
    Pair p(40000, levels);
    std::mt19937_64 rng(2);
    double t_bt = 0, t_mt = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        std::vector<Key> ks(1000);
        for (auto &k : ks)
            k = make_key(2 * (rng() % p.nkeys));
        uint64_t v[2];
        auto t0 = std::chrono::steady_clock::now();
        for (auto &k : ks) {
            uint32_t kl = 16, vl = 16;
            btree_lookup_eq(p.bt, 0, k.b, &kl, 16, v, &vl, nullptr);
        }
        auto t1 = std::chrono::steady_clock::now();
        for (auto &k : ks) {
            uint32_t kl = 16, vl = 16;
            mtree_lookup_eq(p.mt, 0, k.b, &kl, 16, v, &vl);
        }
        auto t2 = std::chrono::steady_clock::now();
        t_bt += std::chrono::duration<double>(t1 - t0).count();
        t_mt += std::chrono::duration<double>(t2 - t1).count();
        n += ks.size();
    }
    state.counters["levels"] = p.mt->mt_phys->mt_level_count;
    state.counters["btree_ns"] = 1e9 * t_bt / double(n);
    state.counters["mtree_ns"] = 1e9 * t_mt / double(n);
    state.counters["ratio"] = t_bt ? t_mt / t_bt : 0;
}
BENCHMARK(BM_ExactLookup)->DenseRange(1, 4)->Unit(benchmark::kMillisecond);

void BM_Merge(benchmark::State &state)
{
    uint64_t keys = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto *p = new Pair(30000, 4);
        // The base and three full levels wait.
        state.ResumeTiming();
        mtree_merge(p->mt, 0, p->env.open_xid);
        state.PauseTiming();
        keys += 30000 - 30000 / 4;
        delete p;
        state.ResumeTiming();
    }
    state.counters["keys_per_s"] = benchmark::Counter(double(keys), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Merge)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
