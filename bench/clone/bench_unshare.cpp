// clone_extents_if_needed on a clone of a file of N one-block extents (10^3,
// 10^5): its time and the most counted bytes it holds at once, beside
// fs_write_stream writing the same N blocks of data once into a new file in
// the same run (the peer: allocation, extent records and the device writes
// of the data). The ratio is the unshare's time over the write's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "nx/core_util.h"
#include "nx/fs_clone.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// The block size in bytes; extent addresses, extent lengths and the size of the written data are
// all multiples of it.
constexpr uint64_t B = 4096;
constexpr uint64_t CHUNK = 2000; // extents a transaction while building

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// n one-block extents on a file of the root directory, as writes of one
// block each leave them; null on failure.
jobj_inode_t *make_file(VolumeFixture &v, const char *name, uint64_t n)
{
    // Building takes three kinds of transaction in turn: one for the dstream, one for each run of
    // extents, and a last one that stores the sizes. Each successful fs_tx_enter is paired with an
    // fs_tx_leave given the same counts and xid.
    int err = 0;
    jobj_inode_t *ino = create_object(v.fs, nullptr, name, 0100644, &err);
    if (!ino)
        return nullptr;
    uint64_t xid = 0;
    if (fs_tx_enter(v.fs, FS_TX_UPDATE, 2, 0, &xid))
        return nullptr;
    // If the dstream can't be created, the inode update is skipped, but control still reaches the
    // leave below.
    bool ok = fs_create_dstream(v.fs, ino, xid, &err) && !inode_update(v.fs, ino, xid);
    fs_tx_leave(v.fs, FS_TX_UPDATE, 2, 0, xid);
    for (uint64_t done = 0; ok && done < n;) {
        // The last batch is cut to what remains, and the cap keeps one transaction's reservation
        // bounded. For n = 100000 that makes 50 transactions if each allocation returns all it was
        // asked for.
        const uint64_t want = std::min(CHUNK, n - done);
        ok = fs_tx_enter(v.fs, FS_TX_UPDATE, 3 * want, want, &xid) == 0;
        if (!ok)
            break;
        uint64_t p = 0, got = 0;
        // The allocator may return fewer blocks than wanted, so everything after this uses got,
        // and a run of zero counts as failure because the loop could not advance. The whole run is
        // entered under the file's object id with one call, while the loop below makes a separate
        // extent for each block.
        ok = !spaceman_alloc(v.fs, 0, want, xid, &p, &got) && got &&
             !allocate_phys_range(v.fs, xid, p, got, ino->hdr.oid);
        for (uint64_t i = 0; ok && i < got; i++) {
            auto *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, ino->private_id));
            // With done = 2000 and i = 5 the extent starts at byte 2005 * 4096 = 8212480 and maps
            // to block p + 5.
            fe->logical_addr = (done + i) * B;
            fe->length = B;
            fe->phys_block_num = p + i;
            ok = insert_jobj(v.fs, FS_TREE_ROOT, &fe->hdr, xid) == 0;
            // The local reference is dropped whether or not the insert succeeded.
            jobj_release(&fe->hdr);
        }
        fs_tx_leave(v.fs, FS_TX_UPDATE, 3 * want, want, xid);
        done += got;
    }
    if (ok) {
        j_dstream_t *ds = inode_get_dstream(ino);
        // The sizes are set only once all n extents are in the tree, and the inode update in the
        // next transaction stores them.
        ds->size = ds->alloced_size = n * B;
        ok = fs_tx_enter(v.fs, FS_TX_UPDATE, 1, 0, &xid) == 0;
        if (ok) {
            ok = inode_update(v.fs, ino, xid) == 0;
            fs_tx_leave(v.fs, FS_TX_UPDATE, 1, 0, xid);
        }
    }
    if (!ok) {
        inode_release(ino);
        return nullptr;
    }
    return ino;
}

// Times the two halves with its own clock, because the library's time for an iteration covers both
// together.
void BM_Unshare(benchmark::State &state)
{
    const uint64_t n = uint64_t(state.range(0));
    double t_unshare = 0, t_write = 0;
    int64_t peak = 0;
    int errors = 0;
    std::vector<uint8_t> data(n * B, 0x5a);
    for (auto _ : state) {
        state.PauseTiming();
        VolumeOptions o = with_root_dirs();
        VolumeFixture v(o, 4 * n + 65536);
        // Each step yields null when the one before it failed, so the single test of peer covers
        // the fixture, the source file and the clone as well.
        jobj_inode_t *src = v.setup_error ? nullptr : make_file(v, "src", n);
        int err = 0;
        jobj_inode_t *c = src ? fs_obj_clone(v.fs, fs_root_dir(v.fs), reinterpret_cast<const uint8_t *>("c"), 0, src,
                                             nullptr, &err, 0)
                              : nullptr;
        jobj_inode_t *peer = c ? create_object(v.fs, nullptr, "peer", 0100644, &err) : nullptr;
        if (!peer) {
            state.SkipWithError("could not build the files");
            return;
        }
        uint64_t xid = 0;
        // The peer needs its dstream before the clock starts, since the timed part fetches it from
        // the inode. Finishing the transaction here keeps the work of building the files out of
        // the measured calls.
        fs_tx_enter(v.fs, FS_TX_UPDATE, 2, 0, &xid);
        fs_create_dstream(v.fs, peer, xid, &err);
        inode_update(v.fs, peer, xid);
        fs_tx_leave(v.fs, FS_TX_UPDATE, 2, 0, xid);
        tx_finish(v.nx, TXF_WAIT);
        state.ResumeTiming();

        core_alloc_peak_reset();
        // Bytes already held by the fixture and the inodes are subtracted later, so only growth
        // during the unshare counts.
        const int64_t base = core_alloc_bytes();
        double t0 = now_s();
        errors += clone_extents_if_needed(v.fs, c, 0) != 0;
        t_unshare += now_s() - t0;
        // This must be read before the peer write starts, or the write's allocations could raise
        // the peak.
        peak = std::max(peak, core_alloc_peak_bytes() - base);

        t0 = now_s();
        j_dstream_t *ds = inode_get_dstream(peer);
        uint64_t written = 0;
        errors += fs_write_stream(v.fs, peer, &ds, 0, data.data(), data.size(), &written, 0) != 0;
        // A write that reports success but stores fewer bytes also counts as an error. Errors are
        // added up and shown as a counter, so they don't stop the run.
        errors += written != data.size();
        t_write += now_s() - t0;

        state.PauseTiming();
        // The inodes are released while the fixture that owns their file system still exists.
        for (jobj_inode_t *i : {src, c, peer})
            inode_release(i);
        state.ResumeTiming();
    }
    const double it = double(state.iterations());
    state.counters["unshare_ms"] = 1000 * t_unshare / it;
    state.counters["write_once_ms"] = 1000 * t_write / it;
    state.counters["unshare_vs_write"] = t_unshare / t_write;
    state.counters["unshare_peak_bytes"] = double(peak);
    // Comparing this figure between the two sizes shows how memory grows: a peak of 1000000 bytes
    // gives 1000 for each extent at n = 1000, but 10 at n = 100000.
    state.counters["peak_bytes_per_extent"] = double(peak) / double(n);
    state.counters["errors"] = errors;
}
// A fixed single iteration stops the library from repeating the costly, untimed volume build to
// fill its minimum time.
BENCHMARK(BM_Unshare)->Arg(1000)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
