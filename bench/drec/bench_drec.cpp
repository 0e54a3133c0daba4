// fs_obj_create_do of N files in one directory (10^3, 10^5) and
// lookup_drec_by_name of each, on both volume kinds. Peers in the same run:
// tree_insert of the same directory and inode records (serialised alike)
// under a second directory, and tree_lookup of the same keys. Ratios: the
// peer's time per entry over the measured call's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "nx/fs_inode.h"
#include "nx/jobj/fs_records.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Compares file creation and lookup by name with bare tree calls on equal records, in a fresh
// volume for each iteration. The peer's records are serialised up front with the timer paused;
// then four phases run in a fixed order: creates, tree inserts, name lookups, tree lookups. The
// order matters because each lookup phase searches for what an earlier phase wrote into the same
// tree. Each phase adds to its own clock sum, and failed calls are counted in the errors counter
// instead of ending the run, so the rates mean something only when that counter is 0.
constexpr uint64_t CHUNK = 2000;
// The peer's directory has id 2^40 and its files the ids right after it, 2^40 + 1 + i, so that its
// records can share the tree with those of the root directory.
constexpr uint64_t PEER_DIR = 1ull << 40;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The multiplier scatters the middle number so that names do not come in index order, and the
// index at the end keeps them unique: 0, 1 and 2 give file-0-0, file-427799-1 and file-855598-2.
std::string name_of(uint64_t i) { return "file-" + std::to_string(i * 2654435761u % 1000003u) + "-" + std::to_string(i); }

struct Entry {
    std::vector<uint8_t> key, val;
};

// The serialised form of a record.
bool serialise(zemt_t *fs, const jobj_t *j, Entry *e)
{
    e->key.resize(JOBJ_KEY_BUF);
    e->val.resize(JOBJ_VAL_BUF);
    // The lengths go in as buffer capacities and come back as the sizes used, to which both
    // vectors are then cut.
    uint32_t klen = JOBJ_KEY_BUF, vlen = JOBJ_VAL_BUF;
    if (jobj_to_key_val(fs, j, e->key.data(), &klen, e->val.data(), &vlen))
        return false;
    e->key.resize(klen);
    e->val.resize(vlen);
    return true;
}

void BM_CreateAndLookup(benchmark::State &state)
{
    const uint64_t n = uint64_t(state.range(0));
    const bool ci = state.range(1) != 0;
    double t_create = 0, t_insert = 0, t_lookup = 0, t_tree_lookup = 0;
    int errors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        VolumeOptions o;
        o.case_insensitive = ci;
        o.root_dirs = true;
        VolumeFixture v(o, 16 * n + 65536);
        if (v.setup_error) {
            state.SkipWithError("no volume");
            return;
        }
        zemt_t *fs = v.fs;
        jobj_inode_t *root = fs_root_dir(fs);
        std::vector<std::string> names(n);
        for (uint64_t i = 0; i < n; i++)
            names[i] = name_of(i);
        // The peer's records: the same entries under another directory.
        std::vector<Entry> drecs(n), inodes(n);
        for (uint64_t i = 0; i < n; i++) {
            jobj_drec_t *d = nullptr;
            errors += alloc_drec(fs, 1, reinterpret_cast<const uint8_t *>(names[i].data()), names[i].size(),
                                 PEER_DIR, PEER_DIR + 1 + i, &d) != 0;
            jobj_t *ino = jobj_alloc(JOBJ_INODE, 0, PEER_DIR + 1 + i);
            reinterpret_cast<jobj_inode_t *>(ino)->mode = 0100644;
            reinterpret_cast<jobj_inode_t *>(ino)->parent_id = PEER_DIR;
            // Short-circuiting adds at most one error here per entry, and a null record is never
            // serialised.
            errors += !d || !serialise(fs, &d->hdr, &drecs[i]) || !serialise(fs, ino, &inodes[i]);
            jobj_release(d ? &d->hdr : nullptr);
            jobj_release(ino);
        }
        state.ResumeTiming();

        double t0 = now_s();
        for (uint64_t i = 0; i < n; i++) {
            fs_create_req_t req{};
            req.fs = fs;
            req.parent = root;
            req.name = reinterpret_cast<const uint8_t *>(names[i].data());
            req.name_len = names[i].size();
            req.mode = 0100644;
            errors += fs_obj_create_do(&req) != 0;
            inode_release(req.inode);
        }
        t_create += now_s() - t0;

        t0 = now_s();
        // The tree is fetched anew for each transaction's xid and released before leaving it. A
        // batch is 2000 entries, so 4000 records; 100000 entries take 50 batches.
        for (uint64_t done = 0; done < n; done += CHUNK) {
            uint64_t xid = 0;
            errors += tx_enter(v.nx, &xid) != 0;
            obj_t *t = nullptr;
            errors += fs_get_tree_current(fs, FS_TREE_ROOT, xid, &t) != 0;
            for (uint64_t i = done; t && i < std::min(n, done + CHUNK); i++) {
                errors += tree_insert(t, 0, drecs[i].key.data(), uint32_t(drecs[i].key.size()), drecs[i].val.data(),
                                      uint32_t(drecs[i].val.size()), xid) != 0;
                errors += tree_insert(t, 0, inodes[i].key.data(), uint32_t(inodes[i].key.size()),
                                      inodes[i].val.data(), uint32_t(inodes[i].val.size()), xid) != 0;
            }
            if (t)
                obj_release(t);
            tx_leave(v.nx, xid, 0);
        }
        t_insert += now_s() - t0;
        {
            // This transaction asks for a commit and a wait between two clock readings, so its
            // time enters none of the four sums.
            uint64_t xid = 0;
            tx_enter(v.nx, &xid);
            tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT);
        }

        t0 = now_s();
        for (uint64_t i = 0; i < n; i++) {
            uint32_t hash = 0;
            jobj_drec_t *d = nullptr;
            errors += lookup_drec_by_name(fs, FS_ROOT_DIR_INO, reinterpret_cast<const uint8_t *>(names[i].data()),
                                          names[i].size(), nullptr, &hash, &d) != 0;
            jobj_release(d ? &d->hdr : nullptr);
        }
        t_lookup += now_s() - t0;

        t0 = now_s();
        obj_t *t = nullptr;
        errors += fs_get_tree_current(fs, FS_TREE_ROOT, 0, &t) != 0;
        std::vector<uint8_t> key(JOBJ_KEY_BUF), val(JOBJ_VAL_BUF);
        for (uint64_t i = 0; t && i < n; i++) {
            // tree_lookup takes the key's length by pointer along with a buffer capacity, so each
            // call gets a fresh copy and a reset length, and the prepared key stays as it was. The
            // copying counts as peer time.
            std::copy(drecs[i].key.begin(), drecs[i].key.end(), key.begin());
            uint32_t klen = uint32_t(drecs[i].key.size()), vlen = JOBJ_VAL_BUF;
            errors += tree_lookup(t, 0, key.data(), &klen, JOBJ_KEY_BUF, val.data(), &vlen, nullptr) != 0;
        }
        if (t)
            obj_release(t);
        t_tree_lookup += now_s() - t0;
    }
    const double c = double(n) * double(state.iterations());
    state.counters["creates_per_s"] = c / t_create;
    // One entry is two tree inserts for the peer, a directory record and an inode. If those take
    // 10 ms and the creates 40 ms, the ratio is 0.25: a create costs four such pairs.
    state.counters["create_vs_tree_insert"] = t_insert / t_create;
    state.counters["lookups_per_s"] = c / t_lookup;
    state.counters["lookup_vs_tree_lookup"] = t_tree_lookup / t_lookup;
    state.counters["errors"] = errors;
}
// The second argument selects a case-insensitive volume.
BENCHMARK(BM_CreateAndLookup)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
