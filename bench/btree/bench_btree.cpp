// B-tree lookups, inserts, iteration and removals over an in-memory object
// cache, each reported with its time relative to std::map and to LMDB for
// the same keys in the same run, plus the structural work per 1,000
// operations and the check's time per million keys.
#include <benchmark/benchmark.h>
#include <lmdb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "nx/btree.h"
#include "nx/nx.h"
#include "nx/obj/obj_cache.h"
#include "nx/tx_standin.h"

namespace {

using Key = std::array<uint8_t, 16>;

// Compares 16 bytes and ignores the lengths passed in, so the tree may hold only 16-byte keys. The
// order goes out through res as -1, 0 or 1; the return value is the error code.
int key_cmp(void *, const void *a, uint32_t, const void *b, uint32_t, int *res)
{
    int c = std::memcmp(a, b, 16);
    *res = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return 0;
}

// Puts v big-endian into the first eight bytes, so byte order equals numeric order: 255 ends in 00
// ff and 256 in 01 00, which sorts after it. The tree, std::map and LMDB then all keep the keys in
// the same order.
Key make_key(uint64_t v)
{
    Key k{};
    for (int i = 0; i < 8; i++)
        k[size_t(i)] = uint8_t(v >> (8 * (7 - i)));
    return k;
}

// A cache with a container object and a non-persistent ephemeral tree:
// nothing reaches a device or a space manager.
struct Cache {
    obj_cache_t *oc = nullptr;
    nx_t *nx = nullptr;
    Cache()
    {
        obj_cache_init(0, 0, &oc);
        obj_class_t row{};
        obj_class_lookup(OBJ_EPHEMERAL | OBJ_TYPE_NX_SUPERBLOCK, nullptr, &row);
        nx_init_args_t args{};
        // Only describes a container, here of 2^20 blocks of 4096 bytes.
        args.ia_dev_block_size = args.ia_block_size = 4096;
        args.ia_block_count = 1 << 20;
        args.ia_next_xid = 1;
        obj_t *o = nullptr;
        obj_create_bootstrap(oc, OBJ_EPHEMERAL, 1, &row, &args, 4096, nullptr, 1, &o);
        nx = reinterpret_cast<nx_t *>(o);
        obj_cache_set_container(oc, nx);
        // Transaction 1 stays open for the whole run.
        saved = *obj_cache_services();
        // Starts from the current table, so only the two transaction hooks change and the other
        // services stay as they were.
        obj_cache_services_t svc = saved;
        svc.tx_xid_is_current = tx_xid_is_current;
        svc.tx_open_xid = tx_open_xid;
        obj_cache_set_services(&svc);
        tx_standin_attach(nx);
        // Must match the transaction number 1 that Tree passes when it creates, fills and deletes,
        // and that BM_Remove passes too.
        tx_standin_set_open(nx, 1);
    }
    ~Cache()
    {
        // The cache is destroyed while the replaced hooks are still installed; the old table comes
        // back last. That table is not tied to one cache, so overlapping Cache objects would have
        // to end in reverse order of creation.
        tx_standin_detach(nx);
        obj_cache_destroy(oc);
        obj_cache_set_services(&saved);
    }
    obj_cache_services_t saved{};
};

// c is declared before root and destroyed after the destructor body, so the cache still exists
// while the tree is being deleted.
struct Tree {
    Cache c;
    btree_node_t *root = nullptr;
    explicit Tree(uint32_t flags = 0)
    {
        btree_create(c.nx, BTREE_EPHEMERAL | BTREE_NONPERSISTENT | flags, OBJ_SUBTYPE_TEST, 4096, 16, 16, key_cmp, 1,
                     &root);
    }
    ~Tree()
    {
        btree_delete(root, 1, nullptr);
        btree_node_put(root, 0);
    }
    // The key doubles as the value, as in the std::map and LMDB runs, so the three stores hold the
    // same pairs.
    void insert(const Key &k) { bt_insert(root, 0, k.data(), 16, k.data(), 16, 1); }
};

struct Lmdb {
    MDB_env *env = nullptr;
    MDB_dbi dbi = 0;
    std::string dir;
    Lmdb()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/bench_btree_lmdb_XXXXXX";
        dir = mkdtemp(tmpl);
        mdb_env_create(&env);
        // Upper limit of the map, 4 GiB; LMDB refuses puts that would need more.
        mdb_env_set_mapsize(env, size_t(4) << 30);
        // Without the syncs a commit does not wait for the disk, which keeps the comparison with
        // the in-memory tree about the data structure.
        mdb_env_open(env, dir.c_str(), MDB_NOSYNC | MDB_WRITEMAP | MDB_NOMETASYNC, 0600);
        MDB_txn *t;
        mdb_txn_begin(env, nullptr, 0, &t);
        // A null name opens the unnamed main database. The handle stays valid for later
        // transactions once this one commits.
        mdb_dbi_open(t, nullptr, 0, &dbi);
        mdb_txn_commit(t);
    }
    ~Lmdb()
    {
        mdb_env_close(env);
        std::string cmd = "rm -rf " + dir;
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    // Puts the whole set in one write transaction, so a timed call contains a single commit
    // however many keys there are.
    void put_all(const std::vector<Key> &keys)
    {
        MDB_txn *t;
        mdb_txn_begin(env, nullptr, 0, &t);
        for (const Key &k : keys) {
            // MDB_val has a non-const pointer, hence the casts; mdb_put only reads the key and
            // value here.
            MDB_val mk{16, const_cast<uint8_t *>(k.data())}, mv{16, const_cast<uint8_t *>(k.data())};
            mdb_put(t, dbi, &mk, &mv, 0);
        }
        mdb_txn_commit(t);
    }
};

// Ascending keys are 0, 2, 4 and so on; otherwise they are random 63-bit values in no order. The
// default seed gives every benchmark the same random sequence, of which a smaller n takes the
// beginning.
std::vector<Key> keys_of(size_t n, bool ascending, uint64_t seed = 42)
{
    std::vector<Key> v;
    v.reserve(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; i++)
        v.push_back(make_key(ascending ? i * 2 : rng() >> 1));
    return v;
}

template <class F> double seconds(F &&f)
{
    auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A ratio below 1 means the tree was faster: 2 ms against 4 ms gives 0.5. The time the framework
// prints covers the peers as well, so these counters are the figures to compare.
void report(benchmark::State &st, double ours, double map, double lmdb, size_t ops)
{
    st.counters["ns_per_op"] = ours * 1e9 / double(ops);
    st.counters["x_std_map"] = ours / map;
    st.counters["x_lmdb"] = ours / lmdb;
}

// Scales totals to 1,000 operations: 2,500 splits in 100,000 inserts are reported as 25.
void structure_counters(benchmark::State &st, const btree_op_counters_t &c, size_t ops)
{
    double per = 1000.0 / double(ops);
    st.counters["splits_per_1k"] = double(c.splits) * per;
    st.counters["shifts_per_1k"] = double(c.shifts) * per;
    st.counters["compactions_per_1k"] = double(c.compactions) * per;
    st.counters["merges_per_1k"] = double(c.merges) * per;
    st.counters["collapses_per_1k"] = double(c.collapses) * per;
}

// ---- lookups --------------------------------------------------------------------

void BM_Lookup(benchmark::State &st)
{
    size_t n = size_t(st.range(0));
    auto mode = btree_lookup_mode_t(st.range(1));
    bool hint = st.range(2);
    std::vector<Key> keys = keys_of(n, false);
    Tree t;
    std::map<Key, Key> m;
    Lmdb l;
    for (const Key &k : keys) {
        t.insert(k);
        m[k] = k;
    }
    l.put_all(keys);
    std::vector<Key> probe(keys.begin(), keys.end());
    std::sort(probe.begin(), probe.end()); // neighbouring probes: what the hint is for
    for (auto _ : st) {
        // The hint carries over from one probe to the next within a pass and starts again at 0 for
        // each pass.
        uint64_t h = 0;
        double ours = seconds([&] {
            for (const Key &k : probe) {
                // Key and lengths are passed through non-const pointers, so they are set afresh
                // for each probe and neither the probe list nor the next lookup can be affected.
                Key kb = k, vb;
                uint32_t kl = 16, vl = 16;
                benchmark::DoNotOptimize(btree_lookup(t.root, 0, kb.data(), &kl, 16, vb.data(), &vl, mode,
                                                      hint ? &h : nullptr));
            }
        });
        double mp = seconds([&] {
            for (const Key &k : probe) {
                // Every probe is a stored key, so find always hits. For LE the map runs
                // upper_bound, a descent of like cost that ends one past the key. Results are not
                // compared between the stores.
                auto it = mode == BTREE_LOOKUP_EQ ? m.find(k) : (mode == BTREE_LOOKUP_GE ? m.lower_bound(k) : m.upper_bound(k));
                benchmark::DoNotOptimize(it);
            }
        });
        double lm = seconds([&] {
            MDB_txn *tx;
            MDB_cursor *cur;
            // The read transaction and its cursor are opened once per pass, inside the timing, and
            // shared by all probes.
            mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &tx);
            mdb_cursor_open(tx, l.dbi, &cur);
            for (const Key &k : probe) {
                MDB_val mk{16, const_cast<uint8_t *>(k.data())}, mv;
                benchmark::DoNotOptimize(mdb_cursor_get(cur, &mk, &mv, mode == BTREE_LOOKUP_EQ ? MDB_SET : MDB_SET_RANGE));
            }
            mdb_cursor_close(cur);
            mdb_txn_abort(tx);
        });
        report(st, ours, mp, lm, probe.size());
    }
}
// Makes 3 * 3 * 2 = 18 cases, in the order range(0) to range(2) are read. One iteration is enough
// because a pass already makes n lookups.
BENCHMARK(BM_Lookup)
    ->ArgsProduct({{10000, 100000, 1000000}, {BTREE_LOOKUP_EQ, BTREE_LOOKUP_LE, BTREE_LOOKUP_GE}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- inserts --------------------------------------------------------------------

void BM_Insert(benchmark::State &st)
{
    size_t n = size_t(st.range(0));
    bool asc = st.range(1);
    std::vector<Key> keys = keys_of(n, asc);
    for (auto _ : st) {
        btree_op_counters_t c{};
        double ours;
        {
            Tree t;
            // The counters are shared, not kept per tree. Resetting after the tree exists leaves
            // out its creation, and copying them before the scope closes leaves out its deletion.
            btree_op_counters_reset();
            ours = seconds([&] {
                for (const Key &k : keys)
                    t.insert(k);
            });
            c = btree_op_counters();
        }
        double mp = seconds([&] {
            std::map<Key, Key> m;
            for (const Key &k : keys)
                m[k] = k;
        });
        double lm;
        {
            Lmdb l;
            // Opening and removing the environment stay outside the timing; the puts and their
            // commit are inside.
            lm = seconds([&] { l.put_all(keys); });
        }
        report(st, ours, mp, lm, n);
        structure_counters(st, c, n);
    }
}
BENCHMARK(BM_Insert)->ArgsProduct({{100000, 1000000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- iteration --------------------------------------------------------------------

void BM_Iterate(benchmark::State &st)
{
    size_t n = size_t(st.range(0));
    std::vector<Key> keys = keys_of(n, false);
    Tree t;
    std::map<Key, Key> m;
    Lmdb l;
    for (const Key &k : keys) {
        t.insert(k);
        m[k] = k;
    }
    l.put_all(keys);
    for (auto _ : st) {
        double ours = seconds([&] {
            Key kb{}, vb;
            btree_iter_t it;
            uint64_t hint = 0;
            // The iterator is given the addresses of kb, vb and hint, so they have to live as long
            // as the loop below.
            btree_iter_init(&it, t.root, 0, 0, kb.data(), 16, 16, vb.data(), 16, &hint);
            while (btree_iter_done(&it) == 0)
                btree_iter_next(&it);
        });
        double mp = seconds([&] {
            uint64_t sum = 0;
            // Reading a byte of each value and keeping the sum stops the optimiser from dropping
            // the walk.
            for (auto &e : m)
                sum += e.second[0];
            benchmark::DoNotOptimize(sum);
        });
        double lm = seconds([&] {
            MDB_txn *tx;
            MDB_cursor *cur;
            mdb_txn_begin(l.env, nullptr, MDB_RDONLY, &tx);
            mdb_cursor_open(tx, l.dbi, &cur);
            MDB_val mk, mv;
            // On a cursor not yet positioned MDB_NEXT returns the first entry, so no separate
            // start is needed. The call after the last entry returns nonzero and ends the loop.
            while (mdb_cursor_get(cur, &mk, &mv, MDB_NEXT) == 0)
                benchmark::DoNotOptimize(mv);
            mdb_cursor_close(cur);
            mdb_txn_abort(tx);
        });
        report(st, ours, mp, lm, n);
    }
}
BENCHMARK(BM_Iterate)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- removals ---------------------------------------------------------------------

void BM_Remove(benchmark::State &st)
{
    size_t n = size_t(st.range(0));
    bool asc = st.range(1);
    std::vector<Key> keys = keys_of(n, false);
    // The same keys in removal order: as inserted, which is random, or sorted when range(1) is 1.
    std::vector<Key> order = keys;
    if (asc)
        std::sort(order.begin(), order.end());
    for (auto _ : st) {
        // Removal empties the stores, so each iteration builds and fills new ones outside the
        // timed calls.
        Tree t;
        std::map<Key, Key> m;
        Lmdb l;
        for (const Key &k : keys) {
            t.insert(k);
            m[k] = k;
        }
        l.put_all(keys);
        // Drops what the fill above counted, so the figures describe the removals alone.
        btree_op_counters_reset();
        double ours = seconds([&] {
            for (const Key &k : order)
                bt_remove(t.root, 0, k.data(), 16, 1);
        });
        btree_op_counters_t c = btree_op_counters();
        double mp = seconds([&] {
            for (const Key &k : order)
                m.erase(k);
        });
        double lm = seconds([&] {
            MDB_txn *tx;
            mdb_txn_begin(l.env, nullptr, 0, &tx);
            for (const Key &k : order) {
                MDB_val mk{16, const_cast<uint8_t *>(k.data())};
                // A null value deletes the key whatever it holds.
                mdb_del(tx, l.dbi, &mk, nullptr);
            }
            mdb_txn_commit(tx);
        });
        report(st, ours, mp, lm, n);
        structure_counters(st, c, n);
    }
}
BENCHMARK(BM_Remove)->ArgsProduct({{100000, 1000000}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- check ------------------------------------------------------------------------

void BM_Check(benchmark::State &st)
{
    size_t n = size_t(st.range(0));
    std::vector<Key> keys = keys_of(n, false);
    Tree t;
    for (const Key &k : keys)
        t.insert(k);
    for (auto _ : st) {
        double s = seconds([&] { benchmark::DoNotOptimize(btree_check(t.root, false, 0)); });
        // Normalises to a million keys: 2 s for 4,000,000 keys would be 0.5.
        st.counters["seconds_per_1M_keys"] = s * 1e6 / double(n);
    }
}
BENCHMARK(BM_Check)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
