// Commits of N changed object-map entries on an image file, with the writes
// and barriers each commit issues, against the floor of the same image:
// pwrite of as many blocks plus one fdatasync, timed in the same run. And
// mount time of 1 GiB and 1 TiB sparse images.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/tx.h"

namespace {

// Swallows log messages, so that printing them neither costs time nor mixes with the results.
void quiet(void *, int, const char *) {}

// Running totals that are never reset; BM_Commit takes differences between two readings.
struct Counts {
    uint64_t writes = 0, blocks = 0, barriers = 0;
} g_counts;

// Global because the device keeps a pointer to it for as long as it is mounted.
dev_ops_t g_counting;

// Counts the call and its blocks, then forwards it: one write of 8 blocks adds 1 to writes and 8
// to blocks. Failed calls are counted too.
int counting_write(dev_handle_t *d, uint64_t b, uint32_t n, const void *buf, crypto_state_t *cs, uint32_t f)
{
    g_counts.writes++;
    g_counts.blocks += n;
    return dev_plain_ops.write(d, b, n, buf, cs, f);
}

int counting_barrier(dev_handle_t *d, uint32_t full)
{
    g_counts.barriers++;
    return dev_plain_ops.barrier(d, full);
}

std::string image(uint64_t bytes, const char *name)
{
    // An empty TMPDIR is treated like an unset one.
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/" + name;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    // Extending the new, empty file with ftruncate writes no data, so even a 1 TiB image takes
    // almost no space at first.
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0)
        std::abort();
    close(fd);
    return path;
}

nx_t *mount_counting(const std::string &path)
{
    dev_handle_t *dev = nullptr;
    if (dev_init(path.c_str(), O_RDWR, &dev))
        std::abort();
    // The whole table is copied before two entries are replaced, so every other operation goes
    // straight to the plain device. It is installed before nx_mount, so the mount uses it from the
    // start.
    g_counting = dev_plain_ops;
    g_counting.write = counting_write;
    g_counting.barrier = counting_barrier;
    dev->dh_ops = &g_counting;
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE | NX_MOUNT_OPT_SKIP_SANITY;
    nx_t *nx = nullptr;
    if (nx_mount(nullptr, dev, &mo, &nx))
        std::abort();
    return nx;
}

void BM_Commit(benchmark::State &state)
{
    core_set_log_sink(quiet, nullptr);
    const uint64_t n = uint64_t(state.range(0));
    std::string path = image(1ull << 30, "zemt_bench_commit.img");
    nx_t *nx = nullptr;
    if (nx_format(path.c_str(), nullptr, nullptr, nullptr, &nx))
        std::abort();
    // Formatting returns a mounted container on the ordinary device; it is closed and mounted
    // again with the counting operations.
    nx_unmount(nx);
    nx = mount_counting(path);
    // Moves on by n after each round, so each commit adds new entries and none replaces an earlier
    // one.
    uint64_t oid = 0x100000;
    Counts total{};
    uint64_t commits = 0;
    double commit_s = 0;
    for (auto _ : state) {
        state.PauseTiming();
        uint64_t xid = 0;
        if (tx_enter(nx, &xid))
            std::abort();
        for (uint64_t i = 0; i < n; i++)
            if (omap_set_mapping(nx, oid + i, xid, OMAP_VAL_NOHEADER, 4096, 5000 + (i % 1000), xid))
                std::abort();
        oid += n;
        // Read after the entries are set, so writes issued while filling the transaction are not
        // charged to the commit.
        Counts before = g_counts;
        state.ResumeTiming();
        auto t0 = std::chrono::steady_clock::now();
        if (tx_leave(nx, xid, TXF_COMMIT))
            std::abort();
        commit_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        total.writes += g_counts.writes - before.writes;
        total.blocks += g_counts.blocks - before.blocks;
        total.barriers += g_counts.barriers - before.barriers;
        commits++;
    }
    state.counters["pwrites/commit"] = double(total.writes) / double(commits);
    state.counters["blocks/commit"] = double(total.blocks) / double(commits);
    state.counters["barriers/commit"] = double(total.barriers) / double(commits);
    nx_unmount(nx);
    // The floor on the same image: as many blocks as a commit wrote, one
    // pwrite each, then one fdatasync, into blocks the container never used.
    const uint64_t blocks = (total.blocks + commits / 2) / commits;
    // blocks, just above, is rounded to the nearest whole number: 25 blocks in 10 commits give (25
    // + 5) / 10 = 3.
    int fd = open(path.c_str(), O_RDWR);
    std::vector<uint8_t> buf(4096, 0xa5);
    const int rounds = 40;
    auto f0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        // The running index wraps after 60000 blocks, so writes stay within blocks 200000 to
        // 259999, below the 262144 of a 1 GiB image. With 100 blocks per round, r = 2 and i = 5
        // give block 200205.
        for (uint64_t i = 0; i < blocks; i++)
            if (pwrite(fd, buf.data(), buf.size(), off_t((200000 + (uint64_t(r) * blocks + i) % 60000) * 4096)) != 4096)
                std::abort();
        fdatasync(fd);
    }
    double floor_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count() / rounds;
    close(fd);
    state.counters["commit_ms"] = 1e3 * commit_s / double(commits);
    state.counters["floor_ms"] = 1e3 * floor_s;
    // Commit time over the floor: 6 ms against 4 ms gives 1.5, and 1 would mean a commit costs no
    // more than the bare writes.
    state.counters["ratio"] = (commit_s / double(commits)) / floor_s;
    unlink(path.c_str());
    core_set_log_sink(nullptr, nullptr);
}
// Wall time is used because waiting for the disk does not count as processor time.
BENCHMARK(BM_Commit)->Arg(10)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Second argument 0: read-only without the consistency check; 1: a default
// mount, writable with the full check.
void BM_Mount(benchmark::State &state)
{
    core_set_log_sink(quiet, nullptr);
    // The first argument is in GiB, so 1024 stands for 1 TiB.
    const uint64_t bytes = uint64_t(state.range(0)) << 30;
    std::string path = image(bytes, "zemt_bench_mount.img");
    nx_t *nx = nullptr;
    if (nx_format(path.c_str(), nullptr, nullptr, nullptr, &nx))
        std::abort();
    nx_unmount(nx);
    nx_mount_options_t mo;
    nx_mount_options_parse(state.range(1) ? nullptr : "ro,skipsanity", &mo);
    for (auto _ : state) {
        // Each iteration times a mount together with its unmount; formatting was done once before
        // the loop.
        if (nx_mount(path.c_str(), nullptr, &mo, &nx))
            std::abort();
        nx_unmount(nx);
    }
    unlink(path.c_str());
    core_set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_Mount)->Args({1, 0})->Args({1024, 0})->Args({1, 1})->Args({1024, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
