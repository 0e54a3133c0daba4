// nx_check on a 1 TiB sparse container holding 10^5 object-map mappings,
// each run on a fresh mount so every metadata block is read from the image,
// against the floor: pread of the same blocks in the same order. The
// memory the check leaves cached and its peak resident growth are counters.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/tx.h"

namespace {

void quiet(void *, int, const char *) {}

constexpr uint64_t kTiB = 1ull << 40;
constexpr uint64_t kMappings = 100000;

std::vector<uint64_t> g_reads;     // blocks the check read, in order
bool g_recording = false;
dev_ops_t g_ops;

int recording_read(dev_handle_t *d, uint64_t b, uint32_t n, void *buf, crypto_state_t *cs, uint32_t f)
{
    if (g_recording)
        for (uint32_t i = 0; i < n; i++)
            g_reads.push_back(b + i);
    return dev_plain_ops.read(d, b, n, buf, cs, f);
}

std::string g_path;

// Resident-set figures of the process in bytes ("VmRSS", "VmHWM").
int64_t status_kib(const char *field)
{
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return 0;
    char line[256];
    int64_t v = 0;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f))
        if (!std::strncmp(line, field, n) && line[n] == ':')
            v = std::atoll(line + n + 1);
    std::fclose(f);
    return v * 1024;
}

// Restart the peak (VmHWM) at the current resident size.
void reset_peak()
{
    FILE *f = std::fopen("/proc/self/clear_refs", "w");
    if (f) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

nx_t *mount(bool record)
{
    dev_handle_t *dev = nullptr;
    if (dev_init(g_path.c_str(), O_RDWR, &dev))
        std::abort();
    g_ops = dev_plain_ops;
    g_ops.read = recording_read;
    dev->dh_ops = &g_ops;
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE | NX_MOUNT_OPT_SKIP_SANITY;
    nx_t *nx = nullptr;
    if (nx_mount(nullptr, dev, &mo, &nx))
        std::abort();
    g_recording = record;
    return nx;
}

void build_image()
{
    if (!g_path.empty())
        return;
    core_set_log_sink(quiet, nullptr);
    const char *dir = std::getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/bench_nxcheck.img";
    unlink(g_path.c_str());
    int fd = open(g_path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, off_t(kTiB)) != 0)
        std::abort();
    close(fd);
    nx_t *nx = nullptr;
    if (nx_format(g_path.c_str(), nullptr, nullptr, nullptr, &nx))
        std::abort();
    uint64_t oid = 1u << 20;
    for (uint64_t done = 0; done < kMappings;) {
        uint64_t x = 0;
        if (tx_enter(nx, &x))
            std::abort();
        for (int i = 0; i < 5000 && done < kMappings; i++, done++)
            if (omap_set_mapping(nx, oid++, x, 0, 4096, 1000 + done, x))
                std::abort();
        if (tx_leave(nx, x, TXF_COMMIT))
            std::abort();
    }
    nx_unmount(nx);
}

void BM_NxCheck(benchmark::State &state)
{
    build_image();
    int64_t kept = 0, peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nx_t *nx = mount(true);
        g_reads.clear();
        int64_t base = core_alloc_bytes();
        reset_peak();
        int64_t rss = status_kib("VmRSS");
        state.ResumeTiming();
        if (nx_check(nx) != 0)
            state.SkipWithError("check found something");
        state.PauseTiming();
        kept = std::max<int64_t>(kept, core_alloc_bytes() - base);
        peak = std::max<int64_t>(peak, status_kib("VmHWM") - rss);
        g_recording = false;
        nx_unmount(nx);
        state.ResumeTiming();
    }
    state.counters["blocks_read"] = double(g_reads.size());
    // Library allocations the check left (cached blocks), and the growth of
    // the process's peak resident set over the check.
    state.counters["lib_bytes_after"] = double(kept);
    state.counters["peak_rss_growth"] = double(peak);
}
BENCHMARK(BM_NxCheck)->Unit(benchmark::kMillisecond);

void BM_PreadFloor(benchmark::State &state)
{
    build_image();
    if (g_reads.empty()) {
        nx_t *nx = mount(true);
        g_reads.clear();
        nx_check(nx);
        g_recording = false;
        nx_unmount(nx);
    }
    int fd = open(g_path.c_str(), O_RDONLY);
    std::vector<char> buf(4096);
    for (auto _ : state) {
        for (uint64_t b : g_reads)
            if (pread(fd, buf.data(), buf.size(), off_t(b * 4096)) != ssize_t(buf.size()))
                state.SkipWithError("pread");
    }
    close(fd);
    state.counters["blocks_read"] = double(g_reads.size());
}
BENCHMARK(BM_PreadFloor)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
