// Object cache: lookup hits against std::unordered_map, the miss path (read
// and check) against memcpy plus Fletcher-64, flush rate, and the memory one
// cached object holds by block size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <unordered_map>
#include <vector>

#include "nx/core_util.h"
#include "nx/obj/obj_cache.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;

namespace {

constexpr unsigned VERSIONS = 4;    // cached instances per identifier

// Nanoseconds per call of f over n calls.
template <class F>
double ns_per_call(size_t n, F &&f)
{
    // The loop and the call of f are inside the timed span, so the result carries that small cost
    // for each side of a ratio alike. n has to be above zero, because it is the divisor.
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < n; i++)
        f(i);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n);
}

// Lookup of the newest version; each identifier has VERSIONS cached instances.
void BM_GetHit(benchmark::State &state)
{
    const uint32_t objects = static_cast<uint32_t>(state.range(0));
    // The argument counts instances, not identifiers: 1024 gives 256 identifiers with four
    // versions each.
    const uint32_t ids = objects / VERSIONS;
    ObjCacheEnvOptions opt;
    opt.buckets = 0x8000;
    // Twice the number of instances created below, so the set to be looked up stays under the
    // cache's limit.
    opt.limit = objects * 2;
    opt.open_xid = 1;
    ObjCacheEnv env(opt);
    obj_class_t row = ObjCacheEnv::row(0);
    // The identifiers handed to obj_create run from 1024 to 1024 + ids - 1, so the counter is
    // moved past them. With 256 identifiers the last one is 1279 and the counter starts at 1281.
    env.oc->oc_next_oid = 1024 + ids + 1;
    for (unsigned v = 0; v < VERSIONS; v++) {
        for (uint32_t i = 0; i < ids; i++) {
            obj_t *o = nullptr;
            if (obj_create(env.oc, 0, 1024 + i, &row, nullptr, 0, nullptr, env.open_xid, &o) != 0) {
                state.SkipWithError("create failed");
                return;
            }
            obj_release(o);
        }
        // Each pass creates the same identifiers again under a later transaction, which is what
        // makes them further versions: the four passes use transactions 1 to 4.
        env.open_xid++;
    }
    // The fixed seed repeats the same probe order in each run. The 65536 keys match the 0xffff
    // masks below, so changing one means changing the other.
    std::mt19937_64 rng(7);
    std::vector<uint64_t> keys(1 << 16);
    for (auto &k : keys)
        k = 1024 + rng() % ids;
    std::unordered_map<uint64_t, void *> ref;
    for (uint32_t i = 0; i < ids; i++)
        ref.emplace(1024 + i, nullptr);

    size_t i = 0;
    for (auto _ : state) {
        obj_t *o = nullptr;
        obj_get(env.oc, 0, keys[i++ & 0xffff], &row, nullptr, 0, nullptr, 0, 0, 0, &o);
        obj_release(o);
        benchmark::DoNotOptimize(o);
    }
    // The ratio needs both sides timed in the same way, so the lookup is measured again here by
    // hand, over the same keys as the map. The state loop above only feeds the framework's own
    // time column.
    const size_t n = 1 << 20;
    double cache_ns = ns_per_call(n, [&](size_t j) {
        obj_t *o = nullptr;
        obj_get(env.oc, 0, keys[j & 0xffff], &row, nullptr, 0, nullptr, 0, 0, 0, &o);
        obj_release(o);
        benchmark::DoNotOptimize(o);
    });
    double map_ns = ns_per_call(n, [&](size_t j) {
        auto it = ref.find(keys[j & 0xffff]);
        benchmark::DoNotOptimize(it);
    });
    state.counters["get_release_ns"] = cache_ns;
    state.counters["unordered_map_ns"] = map_ns;
    state.counters["ratio"] = cache_ns / map_ns;
}
BENCHMARK(BM_GetHit)->Arg(1024)->Arg(65536);

// A device that is plain memory: no logging, no fault rules.
struct MemDevice {
    // Has to stay the first member: of() casts the handle passed to the callbacks straight back to
    // the device, and the assertion after the struct holds that layout.
    dev_handle_t h{};
    std::vector<uint8_t> data;
    static MemDevice *of(dev_handle_t *d) { return reinterpret_cast<MemDevice *>(d); }
    static int rd(dev_handle_t *d, uint64_t b, uint32_t c, void *buf, crypto_state_t *, uint32_t)
    {
        MemDevice *m = of(d);
        // Block numbers become byte offsets, so block 10 with 4096-byte blocks starts at byte
        // 40960. The caller keeps b + c within the block count given to the constructor.
        std::memcpy(buf, m->data.data() + b * m->h.dh_block_size, size_t{c} * m->h.dh_block_size);
        return 0;
    }
    static int wr(dev_handle_t *d, uint64_t b, uint32_t c, const void *buf, crypto_state_t *, uint32_t)
    {
        MemDevice *m = of(d);
        std::memcpy(m->data.data() + b * m->h.dh_block_size, buf, size_t{c} * m->h.dh_block_size);
        return 0;
    }
    MemDevice(uint32_t bs, uint64_t blocks) : data(bs * blocks)
    {
        // Static, so the table outlives every device that points at it. Only read and write are
        // filled in; the other entries stay zero.
        static dev_ops_t ops{};
        ops.read = rd;
        ops.write = wr;
        h.dh_ops = &ops;
        h.dh_block_size = h.dh_phys_block_size = bs;
        h.dh_block_count = blocks;
        h.dh_writable = 1;
    }
};
static_assert(offsetof(MemDevice, h) == 0);

void BM_GetMiss(benchmark::State &state)
{
    const uint32_t bs = static_cast<uint32_t>(state.range(0));
    ObjCacheEnvOptions opt;
    opt.block_size = bs;
    opt.block_count = 64;
    ObjCacheEnv env(opt);
    MemDevice mem(bs, 64);
    env.nx->nx_dev = &mem.h;
    obj_class_t row = ObjCacheEnv::row(OBJ_PHYSICAL);
    const uint64_t paddr = 10;
    {
        std::vector<uint8_t> img(bs, 0x3c);
        obj_phys_t hdr{0, paddr, 5, OBJ_TYPE_BTREE_NODE | OBJ_PHYSICAL, OBJ_SUBTYPE_TEST};
        std::memcpy(img.data(), &hdr, sizeof hdr);
        // The checksum covers everything after the first eight bytes, so it is computed last, once
        // the header is in the image. Any later change to the image would make the read fail its
        // check.
        fletcher64_store(reinterpret_cast<obj_phys_t *>(img.data()), img.data() + 8, bs - 8);
        std::memcpy(mem.data.data() + paddr * bs, img.data(), bs);
    }
    // Invalidating the object while the reference is still held, then releasing it, keeps it from
    // serving the next call, which has to read and check the block again.
    auto miss = [&](size_t) {
        obj_t *o = nullptr;
        obj_get(env.oc, 0, paddr, &row, nullptr, 0, nullptr, 0, 0, 0, &o);
        obj_invalidate(o);
        obj_release(o);
    };
    for (auto _ : state)
        miss(0);
    std::vector<uint8_t> buf(bs);
    const size_t n = 20000;
    double cache_ns = ns_per_call(n, miss);
    // The floor does the same two pieces of work on the same block, one copy and one checksum
    // pass, without any cache bookkeeping.
    double raw_ns = ns_per_call(n, [&](size_t) {
        std::memcpy(buf.data(), mem.data.data() + paddr * bs, bs);
        int r = fletcher64_verify(reinterpret_cast<obj_phys_t *>(buf.data()), buf.data() + 8, bs - 8);
        benchmark::DoNotOptimize(r);
    });
    state.counters["miss_ns"] = cache_ns;
    state.counters["memcpy_fletcher_ns"] = raw_ns;
    state.counters["ratio"] = cache_ns / raw_ns;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * bs);
}
BENCHMARK(BM_GetMiss)->Arg(4096)->Arg(65536);

// Full flush of freshly dirtied objects, half virtual and half physical.
void BM_Flush(benchmark::State &state)
{
    const unsigned per_kind = static_cast<unsigned>(state.range(0));
    ObjCacheEnvOptions opt;
    opt.block_count = 1 << 22;
    opt.limit = 1 << 20;
    ObjCacheEnv env(opt);
    MemDevice mem(opt.block_size, 1 << 16);
    env.nx->nx_dev = &mem.h;
    obj_class_t vrow = ObjCacheEnv::row(0), prow = ObjCacheEnv::row(OBJ_PHYSICAL);
    env.oc->oc_next_oid = 1024;
    std::vector<obj_t *> objs;
    // The references from obj_create are kept, because each iteration reads the identifier through
    // these pointers.
    for (unsigned i = 0; i < per_kind; i++) {
        for (const obj_class_t *row : {&vrow, &prow}) {
            obj_t *o = nullptr;
            obj_create(env.oc, 0, 0, row, nullptr, 0, nullptr, env.open_xid, &o);
            objs.push_back(o);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        // A new transaction for each iteration, so the objects are dirtied afresh and the flush
        // has the full set to write.
        env.open_xid++;
        env.sm.next = 1000;     // the memory device is small: reuse its blocks
        env.sm.live.clear();
        for (obj_t *o : objs) {
            obj_t *g = nullptr;
            obj_get(env.oc, OBJ_GET_MODIFY | OBJ_GET_RELOCATE, o->o_oid, obj_is_physical(o) ? &prow : &vrow,
                    nullptr, 0, nullptr, 0, 0, env.open_xid, &g);
            obj_dirty(g, env.open_xid, 0);
            obj_release(g);
        }
        // The second reset gives the flush the low blocks again. At one block per object the
        // larger run needs 16384 blocks from 1000 on, which ends at 17384, well inside the 65536
        // the device has.
        env.sm.next = 1000;
        env.sm.live.clear();
        state.ResumeTiming();
        obj_cache_flush(env.oc, 0, 0);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * per_kind * 2);
}
BENCHMARK(BM_Flush)->Arg(1024)->Arg(8192);

// Bytes the core holds per cached object (record plus image), and what the
// object limit of a mount (0x10000 objects) can hold at that block size.
void BM_BytesPerObject(benchmark::State &state)
{
    const uint32_t bs = static_cast<uint32_t>(state.range(0));
    const unsigned n = 256;
    double per = 0;
    for (auto _ : state) {
        ObjCacheEnvOptions opt;
        opt.block_size = bs;
        ObjCacheEnv env(opt);
        obj_class_t row = ObjCacheEnv::row(0);
        // Taken after the environment is built, so its own allocations do not count towards the
        // objects.
        int64_t before = core_alloc_bytes();
        std::vector<obj_t *> objs;
        for (unsigned i = 0; i < n; i++) {
            obj_t *o = nullptr;
            obj_create(env.oc, 0, 0, &row, nullptr, 0, nullptr, env.open_xid, &o);
            objs.push_back(o);
        }
        // Has to be read before the releases below, while all 256 objects are still referenced.
        per = static_cast<double>(core_alloc_bytes() - before) / n;
        for (obj_t *o : objs)
            obj_release(o);
    }
    state.counters["bytes_per_object"] = per;
    // At exactly 4096 bytes per object, 0x10000 objects would come to 0.25 GiB; the record kept
    // beside each image adds to that.
    state.counters["limit_0x10000_GiB"] = per * 0x10000 / (1024.0 * 1024 * 1024);
}
// One iteration is enough: the result is a byte count, not a time, and each pass would overwrite
// it.
BENCHMARK(BM_BytesPerObject)->Arg(4096)->Arg(16384)->Arg(65536)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
