// remove_extents_of_file over a file of N one-block extents (10^4, 10^5):
// the whole file, and its last 10 %, in extents per second, each beside
// remove_jobj of the same records of a second file in the same run (the
// peer does no block or crypto accounting and runs in one transaction).
// The ratio is the peer's time per extent over the removal's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Times the removal of a file's extents against the removal of bare extent records with the same
// offsets. Each iteration builds a new volume with two streams: 1000, a file with allocated
// blocks, and 2000, records alone. Both then lose the same range, the file through
// remove_extents_of_file and the records one by one. Building is done in batches with the timer
// paused; a failed build skips the benchmark, while failed removals only raise the errors counter.
constexpr uint64_t CHUNK = 2000; // extents a transaction while building

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Holds a transaction open for one scope: the constructor enters it and marks the volume as
// modified in it, and the destructor leaves it with the commit flag, also on a break or an early
// return. The braces around a use therefore decide when the transaction ends.
struct Xt {
    nx_t *nx;
    uint64_t xid = 0;
    Xt(nx_t *n, zemt_t *fs) : nx(n)
    {
        tx_enter(nx, &xid);
        zemt_svc_modify(fs, xid);
    }
    ~Xt() { tx_leave(nx, xid, TXF_COMMIT); }
};

// Block i of the stream becomes a record at byte i * 4096, so block 3 starts at 12288. The caller
// must release the result.
jobj_file_extent_t *extent(uint64_t stream, uint64_t i, uint64_t p)
{
    auto *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    fe->logical_addr = i * 4096;
    fe->length = 4096;
    fe->phys_block_num = p;
    return fe;
}

// A file of n one-block extents, made as writes make them; null on failure.
jobj_inode_t *make_file(VolumeFixture &v, uint64_t id, uint64_t n)
{
    auto *ino = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, id));
    // The stream id equals the inode id, so the extents below and the later removal can both use
    // the one number.
    ino->private_id = id;
    ino->mode = 0x81a4;
    ino->nchildren_or_nlink = 1;
    int err = 0;
    {
        Xt t(v.nx, v.fs);
        if (!fs_create_dstream(v.fs, ino, t.xid, &err))
            return nullptr;
    }
    for (uint64_t done = 0; done < n && !err;) {
        Xt t(v.nx, v.fs);
        // The allocator may return fewer blocks than wanted, so the loop advances by what it got:
        // 1500 of 2000 makes the next batch start at block 1500.
        const uint64_t want = std::min(CHUNK, n - done);
        uint64_t p = 0, got = 0;
        if ((err = spaceman_alloc(v.fs, 0, want, t.xid, &p, &got)) || !got ||
            (err = allocate_phys_range(v.fs, t.xid, p, got, id)))
            break;
        // The range is contiguous and allocated as a whole, but each block gets its own record.
        for (uint64_t i = 0; i < got && !err; i++) {
            jobj_file_extent_t *fe = extent(id, done + i, p + i);
            err = insert_jobj(v.fs, FS_TREE_ROOT, &fe->hdr, t.xid);
            jobj_release(&fe->hdr);
        }
        done += got;
    }
    inode_get_dstream(ino)->size = inode_get_dstream(ino)->alloced_size = n * 4096;
    if (err) {
        jobj_release(&ino->hdr);
        return nullptr;
    }
    return ino;
}

// Plain records of another stream, for the peer.
bool make_records(VolumeFixture &v, uint64_t id, uint64_t n)
{
    for (uint64_t done = 0; done < n; done += CHUNK) {
        Xt t(v.nx, v.fs);
        for (uint64_t i = done; i < std::min(n, done + CHUNK); i++) {
            // Physical block 0 is a filler, as no blocks are allocated for these records.
            jobj_file_extent_t *fe = extent(id, i, 0);
            int err = insert_jobj(v.fs, FS_TREE_ROOT, &fe->hdr, t.xid);
            jobj_release(&fe->hdr);
            if (err)
                return false;
        }
    }
    return true;
}

void BM_RemoveExtents(benchmark::State &state)
{
    const uint64_t n = uint64_t(state.range(0));
    const bool tail = state.range(1) != 0;
    // With n = 10000 the tail starts at block 9000 and count is 1000; rates use count, not n.
    const uint64_t first = tail ? n - n / 10 : 0, count = n - first;
    double t_remove = 0, t_peer = 0;
    int errors = 0;
    for (auto _ : state) {
        state.PauseTiming();
        VolumeFixture v({}, 4 * n + 65536);
        jobj_inode_t *ino = v.setup_error ? nullptr : make_file(v, 1000, n);
        if (!ino || !make_records(v, 2000, n)) {
            state.SkipWithError("could not build the file");
            return;
        }
        state.ResumeTiming();
        dstream_remove_ctx_t c{};
        c.fs = v.fs;
        c.inode = ino;
        c.stream_id = 1000;
        // The start is in bytes: block 9000 is 36864000.
        c.start = first * 4096;
        double t0 = now_s();
        errors += remove_extents_of_file(&c) != 0;
        t_remove += now_s() - t0;
        t0 = now_s();
        {
            // The inner scope ends before the clock is read, so leaving the transaction counts as
            // peer time.
            Xt t(v.nx, v.fs);
            for (uint64_t i = first; i < n; i++) {
                jobj_file_extent_t *fe = extent(2000, i, 0);
                errors += remove_jobj(v.fs, FS_TREE_ROOT, &fe->hdr, t.xid) != 0;
                jobj_release(&fe->hdr);
            }
        }
        t_peer += now_s() - t0;
        state.PauseTiming();
        jobj_release(&ino->hdr);
        state.ResumeTiming();
    }
    const double c = double(count) * double(state.iterations());
    state.counters["extents_per_s"] = c / t_remove;
    state.counters["remove_jobj_per_s"] = c / t_peer;
    state.counters["removal_vs_remove_jobj"] = t_peer / t_remove;
    state.counters["errors"] = errors;
}
BENCHMARK(BM_RemoveExtents)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
