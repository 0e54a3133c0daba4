// The checker's own walk against the core's consistency check, both over one
// container the core wrote with a million object-map mappings: fsck_zemt -n
// as a program of its own (wall time, nodes per second, its peak RSS), the
// core's nx_check on a read-only mount (without the mount itself), and the
// node layout check on full nodes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "bench/fsck/core_image.h"
#include "nx/nx_check.h"
#include "tests/fsck/lib/fsck_kit.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_obj.h"

extern char **environ;

namespace {

// Nodes of the image's mapping tree (its root's bt_node_count).
double mapping_nodes()
{
    static double nodes = -1;
    if (nodes >= 0)
        return nodes;
    nodes = 0;
    setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
    dev_handle_t *dev = nullptr;
    if (dev_init(fsck_bench::core_image().c_str(), O_RDONLY, &dev))
        return nodes;
    int err = 0;
    void *sb0 = fsck_read_nx_sb(dev, &err, 0);
    nx_superblock_t *cp = nullptr;
    if (sb0 && !err && (dev_set_block_size(dev, static_cast<nx_superblock_t *>(sb0)->nx_block_size),
                        fsck_find_checkpoint(dev, static_cast<nx_superblock_t *>(sb0), &cp) == 0)) {
        void *om = read_obj(dev, cp, nullptr, OBJ_PHYSICAL, cp->nx_omap_oid, 0, 0, OBJ_TYPE_OMAP, 0, nullptr, nullptr,
                            0, nullptr);
        void *root = om ? read_obj(dev, cp, nullptr, OBJ_PHYSICAL, le64(om, 48), 0, 0, OBJ_TYPE_BTREE,
                                   OBJ_SUBTYPE_OMAP, nullptr, nullptr, 0, nullptr)
                        : nullptr;
        if (root)
            nodes = double(le64(root, cp->nx_block_size - 8));
        std::free(root);
        std::free(om);
    }
    std::free(cp);
    std::free(sb0);
    dev_close(dev);
    fsck_run_reset();
    return nodes;
}

// The read calls a process has made ("syscr" of /proc/PID/io); 0 when the
// counters cannot be read.
unsigned long long read_calls(pid_t pid)
{
    const std::string path = pid ? "/proc/" + std::to_string(pid) + "/io" : std::string("/proc/self/io");
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return 0;
    char line[128];
    unsigned long long v = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "syscr: %llu", &v) == 1)
            break;
    std::fclose(f);
    return v;
}

// A process's peak RSS includes the memory of whatever it was before exec:
// the program is therefore started from a fresh, small copy of this binary
// ("--measure PROG ARGS..."), which forks it, waits and reports the child's
// own peak on its standard output.
int measure_main(int argc, char **argv)
{
    pid_t pid = fork();
    if (pid < 0)
        return 2;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv);
        _exit(127);
    }
    // The child's read calls, from its I/O counters: readable once it has
    // exited and before it is reaped.
    siginfo_t info{};
    unsigned long long reads = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0)
        reads = read_calls(pid);
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid)
        return 2;
    std::printf("%ld %llu\n", ru.ru_maxrss, reads);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}

std::string g_self;

// Runs "fsck_zemt -n IMG" from a measuring copy of this binary: its peak
// RSS in KiB (and its read calls, when asked), or -1 when the check failed.
long run_measured(const std::string &img, unsigned long long *reads = nullptr)
{
    std::string self = g_self, measure = "--measure", prog = FSCK_ZEMT_BIN, mode = "-n", path = img;
    std::string logenv = "FSCK_ZEMT_LOG=/dev/null";
    char *envp[] = {logenv.data(), nullptr};
    char *argv[] = {self.data(), measure.data(), prog.data(), mode.data(), path.data(), nullptr};
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[64] = {};
    ssize_t n = read(fds[0], buf, sizeof buf - 1);
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0)
        return -1;
    char *end = nullptr;
    long kib = std::strtol(buf, &end, 10);
    if (reads)
        *reads = std::strtoull(end, nullptr, 10);
    return kib;
}

void BM_FsckZemtProgram(benchmark::State &state)
{
    const std::string &img = fsck_bench::core_image();
    const double nodes = mapping_nodes();
    long peak_kib = 0;
    for (auto _ : state) {
        long kib = run_measured(img);
        if (kib < 0) {
            state.SkipWithError("the check failed");
            break;
        }
        peak_kib = std::max(peak_kib, kib);
    }
    state.counters["nodes"] = nodes;
    state.counters["nodes_per_s"] = benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["peak_rss_MiB"] = double(peak_kib) / 1024.0;
}
BENCHMARK(BM_FsckZemtProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peer: the core's consistency check of the same image on a fresh
// read-only mount each time, so its object cache starts cold like the
// checker; the mount is outside the timing.
void BM_CoreNxCheck(benchmark::State &state)
{
    fsck_bench::core_image();
    const double nodes = mapping_nodes();
    int64_t peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nx_t *nx = fsck_bench::core_mount();
        int64_t base = core_alloc_bytes();
        state.ResumeTiming();
        if (nx_check(nx) != 0)
            state.SkipWithError("check found something");
        state.PauseTiming();
        peak = std::max<int64_t>(peak, core_alloc_bytes() - base);
        nx_unmount(nx);
        state.ResumeTiming();
    }
    state.counters["nodes"] = nodes;
    state.counters["nodes_per_s"] = benchmark::Counter(nodes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["mem_after_MiB"] = double(peak) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CoreNxCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

// A kit volume of about `records` file-system records and `snapshots`
// snapshots, written once per shape: its path, record count and the blocks
// it holds (all metadata but one data block).
struct RecordsImage {
    std::string path;
    uint64_t records = 0, blocks = 0;
};

const RecordsImage &records_image(int64_t records, int64_t snapshots)
{
    static std::map<std::pair<int64_t, int64_t>, RecordsImage> cache;
    auto it = cache.find({records, snapshots});
    if (it != cache.end())
        return it->second;
    RecordsImage r;
    const uint64_t files = static_cast<uint64_t>(records) / 5;
    fsck_kit::Image img(4096, 200 + files / 3);
    r.records = fsck_kit::make_records_volume(img, files, static_cast<uint32_t>(snapshots));
    r.blocks = img.alloc();
    r.path = "/tmp/zemt_bench_fsck_records_" + std::to_string(records) + "_" + std::to_string(snapshots) + ".img";
    if (!img.save(r.path))
        r.path.clear();
    return cache[{records, snapshots}] = r;
}

// The peer's read calls over an image: one pread of each of its blocks, in
// order, counted by the same counters as the checker's.
unsigned long long pread_calls(const RecordsImage &ri)
{
    std::vector<uint8_t> buf(4096);
    int fd = open(ri.path.c_str(), O_RDONLY);
    if (fd < 0)
        return 0;
    const unsigned long long before = read_calls(0);
    for (uint64_t b = 0; b < ri.blocks; b++)
        if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(b * 4096)) != 4096)
            break;
    const unsigned long long after = read_calls(0);
    close(fd);
    return after - before;
}

// fsck_zemt -n over a populated volume: records per second, peak RSS, and
// its read calls per node of the image, alone and as a ratio to the peer
// reading each block once, both counted in this run. (The checker's count
// includes the few reads of starting a program.)
void BM_FsckRecords(benchmark::State &state)
{
    const RecordsImage &ri = records_image(state.range(0), state.range(1));
    if (ri.path.empty()) {
        state.SkipWithError("image");
        return;
    }
    long peak_kib = 0;
    unsigned long long reads = 0;
    for (auto _ : state) {
        long kib = run_measured(ri.path, &reads);
        if (kib < 0) {
            state.SkipWithError("the check failed");
            break;
        }
        peak_kib = std::max(peak_kib, kib);
    }
    const unsigned long long peer = pread_calls(ri);
    const double nodes = double(ri.blocks ? ri.blocks - 1 : 0);   // all but the one data block
    if (nodes > 0 && reads && peer) {
        state.counters["reads_per_node"] = double(reads) / nodes;
        state.counters["peer_reads_per_node"] = double(peer) / nodes;
        state.counters["reads_vs_peer"] = double(reads) / double(peer);
    }
    state.counters["records"] = double(ri.records);
    state.counters["records_per_s"] = benchmark::Counter(double(ri.records), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["blocks"] = double(ri.blocks);
    state.counters["peak_rss_MiB"] = double(peak_kib) / 1024.0;
}
BENCHMARK(BM_FsckRecords)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 4, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: one pread of every block the image holds, in order, from a cold
// descriptor each time (the page cache is as warm as for the checker).
void BM_PreadRecordsImage(benchmark::State &state)
{
    const RecordsImage &ri = records_image(state.range(0), state.range(1));
    std::vector<uint8_t> buf(4096);
    for (auto _ : state) {
        int fd = open(ri.path.c_str(), O_RDONLY);
        if (fd < 0) {
            state.SkipWithError("open");
            return;
        }
        for (uint64_t b = 0; b < ri.blocks; b++)
            if (pread(fd, buf.data(), buf.size(), static_cast<off_t>(b * 4096)) != 4096)
                state.SkipWithError("pread");
        close(fd);
    }
    state.counters["records_per_s"] = benchmark::Counter(double(ri.records), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["blocks"] = double(ri.blocks);
}
BENCHMARK(BM_PreadRecordsImage)
    ->ArgsProduct({{100'000, 1'000'000}, {0, 4, 16}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Full nodes: a fixed-entry leaf of object-map records, a variable leaf of
// short keys.
void BM_BtreeNode(benchmark::State &state)
{
    fsck_kit::Image img(4096, 64);
    std::vector<fsck_kit::Entry> e;
    fsck_kit::TreeShape sh;
    if (state.range(0) == 0) {
        sh.bt_flags = 0x04;
        for (uint64_t i = 0; i < 111; i++)
            e.push_back({fsck_kit::omap_key(i, 1), fsck_kit::omap_val(0, 4096, 10 + i), false});
    } else {
        sh.fixed = false;
        sh.key_size = sh.val_size = 0;
        sh.per_node = 125;   // exactly fills a root
        for (uint64_t i = 0; i < 125; i++) {
            std::vector<uint8_t> k(16);
            put_le64(k.data(), 0, i);
            e.push_back({k, std::vector<uint8_t>(8, 1), false});
        }
    }
    uint64_t root = img.build_btree(e, sh);
    std::vector<uint8_t> node(img.block(root), img.block(root) + 4096);
    if (le16(node.data(), 34) != 0) {
        state.SkipWithError("not a single node");
        return;
    }
    btree_walk_state base;
    base.flags = le32(node.data(), 4096 - 40);
    base.node_size = 4096;
    base.key_size = le32(node.data(), 4096 - 32);
    base.val_size = le32(node.data(), 4096 - 28);
    for (auto _ : state) {
        btree_walk_state st = base;
        int rc = fsck_btree_node(node.data(), &st, root);
        benchmark::DoNotOptimize(rc);
        if (rc) {
            state.SkipWithError("node check failed");
            return;
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["entries"] = static_cast<double>(e.size());
}
BENCHMARK(BM_BtreeNode)->Arg(0)->Arg(1);

} // namespace

int main(int argc, char **argv)
{
    if (argc > 2 && std::string(argv[1]) == "--measure")
        return measure_main(argc - 2, argv + 2);
    g_self = "/proc/self/exe";
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0)
        g_self.assign(buf, static_cast<size_t>(n));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
