// Object-map lookups per second at 10^3 to 10^6 mappings, for the newest
// version and for a past transaction, with std::map lookups of the same
// keys in the same run (their ratio is the cost of the on-disk tree), and
// the time of one reap step of a whole map (1024 blocks freed).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <random>
#include <vector>

#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/tx_standin.h"

namespace {

constexpr uint64_t kOld = 100, kNew = 200;

uint64_t g_next_block = 100;
int bump_alloc(void *, uint32_t, uint64_t count, uint64_t, uint64_t *paddr, uint64_t *out)
{
    *paddr = g_next_block;
    g_next_block += count;
    if (out)
        *out = count;
    return 0;
}
int no_op_free(void *, uint64_t, int64_t, uint64_t) { return 0; }
int no_op_reserve(void *, int64_t, uint64_t) { return 0; }
int no_op_unreserve(void *, int64_t) { return 0; }

// A container whose map and trees stay in the cache: one transaction open
// for the whole run, a cache large enough never to write.
struct Container {
    obj_cache_t *oc = nullptr;
    nx_t *nx = nullptr;
    obj_cache_services_t saved{};
    uint64_t xid = 0;
    explicit Container(uint64_t mappings)
    {
        obj_cache_init(0, 1u << 24, &oc);
        obj_class_t row{};
        obj_class_lookup(OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK, nullptr, &row);
        nx_init_args_t args{};
        args.ia_dev_block_size = args.ia_block_size = 4096;
        args.ia_block_count = 1ull << 40;
        args.ia_next_xid = 1000;
        obj_t *o = nullptr;
        obj_create_bootstrap(oc, OBJ_EPHEMERAL, 1, &row, &args, 4096, nullptr, 1000, &o);
        nx = reinterpret_cast<nx_t *>(o);
        obj_cache_set_container(oc, nx);
        saved = *obj_cache_services();
        obj_cache_services_t svc = saved;
        svc.spaceman_alloc = bump_alloc;
        svc.spaceman_free = no_op_free;
        svc.spaceman_reserve = no_op_reserve;
        svc.spaceman_unreserve = no_op_unreserve;
        obj_cache_set_services(&svc);
        tx_standin_attach(nx);
        tx_enter(nx, &xid);
        omap_t *om = nullptr;
        omap_create(nx, OBJ_PHYSICAL, 0, OMAP_DEFAULT_TREE_TYPE, xid, &om);
        nx->nx_raw->nx_omap_oid = obj_oid(&om->om_obj);
        omap_put(om);
        for (uint64_t i = 0; i < mappings; i++) {
            omap_set_mapping(nx, oid(i), kOld, 0, 4096, 1 << 20 | i, xid);
            omap_set_mapping(nx, oid(i), kNew, 0, 4096, 1 << 21 | i, xid);
        }
    }
    ~Container()
    {
        tx_standin_detach(nx);
        obj_cache_destroy(oc);
        obj_cache_set_services(&saved);
    }
    static uint64_t oid(uint64_t i) { return 1024 + i * 7; }
};

void lookups(benchmark::State &state, uint64_t at)
{
    const uint64_t n = uint64_t(state.range(0));
    Container c(n);
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> ref;
    for (uint64_t i = 0; i < n; i++) {
        ref[{Container::oid(i), kOld}] = 1 << 20 | i;
        ref[{Container::oid(i), kNew}] = 1 << 21 | i;
    }
    std::mt19937_64 rng(7);
    std::vector<uint64_t> probe(4096);
    for (auto &p : probe)
        p = Container::oid(rng() % n);
    uint64_t sink = 0;
    // std::map over the same keys, timed in the same run.
    auto t0 = std::chrono::steady_clock::now();
    for (int rep = 0; rep < 64; rep++)
        for (uint64_t o : probe) {
            auto it = std::prev(ref.upper_bound({o, at ? at : UINT64_MAX}));
            sink += it->second;
        }
    double map_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                    (64.0 * probe.size());
    size_t i = 0;
    auto t1 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        uint64_t paddr = 0;
        omap_get_mapping(c.nx, probe[i++ & 4095], at, &paddr, nullptr, nullptr);
        sink += paddr;
    }
    double omap_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() /
                     double(state.iterations() ? state.iterations() : 1);
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(int64_t(state.iterations()));
    state.counters["std_map_ns"] = map_ns;
    state.counters["x_std_map"] = map_ns > 0 ? omap_ns / map_ns : 0;
}

void BM_GetNewest(benchmark::State &state) { lookups(state, 0); }
void BM_GetPast(benchmark::State &state) { lookups(state, (kOld + kNew) / 2); }

// One call of the whole-map reap: frees 1024 blocks and asks to be called again.
void BM_ReapStep(benchmark::State &state)
{
    Container c(1 << 17);
    omap_t *om = nullptr;
    omap_get(c.nx, 0, 0, &om);
    std::vector<uint8_t> st(3984, 0);
    for (auto _ : state) {
        int r = omap_reap(&om->om_obj, 0, st.data(), uint32_t(st.size()), c.xid);
        if (r != 36)
            state.SkipWithError("the map ran out before the steps did");
    }
    omap_put(om);
    state.SetItemsProcessed(int64_t(state.iterations()) * 1024);
}

} // namespace

BENCHMARK(BM_GetNewest)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_GetPast)->RangeMultiplier(10)->Range(1000, 1000000)->Unit(benchmark::kNanosecond);
// 2^18 one-block versions: 256 steps of 1024 blocks.
BENCHMARK(BM_ReapStep)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
