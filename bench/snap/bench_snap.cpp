// delete_clone_fs of a snapshot whose delta tree holds N one-block records
// (10^4, 10^5), all dropped by the live volume after the snapshot, so that
// every block is freed: delta blocks per second and volume transactions per
// 10^6 delta blocks. The peer, in the same run on a second volume without a
// snapshot, dereferences the same records with zemt_update_phys_range in
// transactions of the same 2048 blocks. The ratio is the peer's time per
// block over the deletion's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>
#include <cstdio>

#include "nx/fs_snap.h"
#include "nx/fs_tx.h"
#include "nx/jobj/phys_extent.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t CHUNK = 2048;

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

using Runs = std::vector<std::pair<uint64_t, uint64_t>>; // (first block, blocks)

// N blocks, one record each (two owners in turn keep neighbours apart), in
// runs of at most CHUNK blocks; empty on failure.
Runs make_records(VolumeFixture &v, uint64_t n)
{
    Runs runs;
    for (uint64_t done = 0; done < n;) {
        uint64_t xid = 0;
        if (int err = fs_tx_enter(v.fs, FS_TX_UPDATE, CHUNK, CHUNK, &xid)) {
            std::fprintf(stderr, "fs_tx_enter: %d\n", err);
            return {};
        }
        const uint64_t want = std::min(CHUNK, n - done);
        uint64_t p = 0, got = 0;
        int err = spaceman_alloc(v.fs, 0, want, xid, &p, &got);
        for (uint64_t i = 0; i < got && !err; i++)
            err = allocate_phys_range(v.fs, xid, p + i, 1, 1000 + ((done + i) & 1));
        fs_tx_leave(v.fs, FS_TX_UPDATE, CHUNK, CHUNK, xid);
        if (err || !got) {
            std::fprintf(stderr, "allocation: %d (%llu blocks)\n", err, (unsigned long long)got);
            return {};
        }
        runs.push_back({p, got});
        done += got;
    }
    return runs;
}

// Every block's reference goes, one record at a time, in transactions of
// one run each.
int drop_all(VolumeFixture &v, const Runs &runs)
{
    int errors = 0;
    for (const auto &[p, k] : runs) {
        uint64_t xid = 0;
        if (fs_tx_enter(v.fs, FS_TX_DELETE, 6 * k, 0, &xid))
            return 1;
        for (uint64_t i = 0; i < k; i++)
            errors += dereference_phys_range(v.fs, xid, p + i, 1) != 0;
        fs_tx_leave(v.fs, FS_TX_DELETE, 6 * k, 0, xid);
    }
    return errors;
}

void BM_DeleteSnapshot(benchmark::State &state)
{
    const uint64_t n = uint64_t(state.range(0));
    double t_delete = 0, t_peer = 0;
    uint64_t transactions = 0;
    int errors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        VolumeFixture v({}, 8 * n + 131072), peer({}, 8 * n + 131072);
        const Runs runs = v.setup_error ? Runs{} : make_records(v, n);
        const Runs peer_runs = peer.setup_error ? Runs{} : make_records(peer, n);
        int err = 0;
        jobj_snap_metadata_t *m =
            runs.empty() ? nullptr : clone_fs(v.fs, reinterpret_cast<const uint8_t *>("bench"), 5, &err);
        if (!m || peer_runs.empty() || drop_all(v, runs)) {
            state.SkipWithError("could not build the snapshot");
            return;
        }
        const uint64_t x = m->hdr.oid;
        jobj_release(&m->hdr);
        const uint64_t tx0 = v.fs->zm_tx_completed;
        state.ResumeTiming();
        double t0 = now_s();
        bool again = false;
        do {
            errors += delete_clone_fs(v.fs, x, &again) != 0;
        } while (again);
        t_delete += now_s() - t0;
        transactions += v.fs->zm_tx_completed - tx0;
        t0 = now_s();
        errors += drop_all(peer, peer_runs);
        t_peer += now_s() - t0;
    }
    const double blocks = double(n) * double(state.iterations());
    state.counters["delta_blocks_per_s"] = blocks / t_delete;
    state.counters["dereference_blocks_per_s"] = blocks / t_peer;
    state.counters["deletion_vs_dereference"] = t_peer / t_delete;
    state.counters["tx_per_1M_blocks"] = double(transactions) * 1e6 / blocks;
    state.counters["errors"] = errors;
}
BENCHMARK(BM_DeleteSnapshot)->Arg(10000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
