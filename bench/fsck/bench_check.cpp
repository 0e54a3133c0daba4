// The checker's own walk: fsck_zemt -n over a container whose object map
// holds a million mappings (nodes per second, wall time, peak RSS), and the
// node layout check on full nodes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/fsck/lib/fsck_kit.h"
#include "tools/fsck_zemt/fsck_container.h"
#include "tools/fsck_zemt/fsck_le.h"
#include "tools/fsck_zemt/fsck_log.h"
#include "tools/fsck_zemt/fsck_zemt.h"

namespace {

constexpr uint64_t kMappings = 1'000'000;

struct Container {
    int fd = -1;
    uint64_t nodes = 0;
    Container()
    {
        setenv("FSCK_ZEMT_LOG", "/dev/null", 1);
        fsck_kit::Image img(4096, 12000);
        std::vector<fsck_kit::Entry> entries;
        entries.reserve(kMappings);
        for (uint64_t i = 0; i < kMappings; i++)
            entries.push_back({fsck_kit::omap_key(1026 + i, 5), fsck_kit::omap_val(0, 4096, 100 + i % 5000), false});
        fsck_kit::TreeShape sh;
        sh.bt_flags = 0x04;
        uint64_t root = img.build_btree(entries, sh);
        nodes = le64(img.block(root), 4096 - 8);
        uint64_t om = img.build_omap({});
        fsck_kit::kit_patch(img, om, 48, 8, root, true);
        img.sb().nx_omap_oid = om;
        fsck_kit::add_container_objects(img);
        img.finish();
        fd = memfd_create("fsck_bench", 0);
        if (fd >= 0 && pwrite(fd, img.bytes().data(), img.bytes().size(), 0) != static_cast<ssize_t>(img.bytes().size())) {
            close(fd);
            fd = -1;
        }
    }
};

const Container &container()
{
    static Container c;
    return c;
}

void BM_CheckContainer(benchmark::State &state)
{
    const Container &c = container();
    if (c.fd < 0) {
        state.SkipWithError("no image");
        return;
    }
    std::string path = "/proc/self/fd/" + std::to_string(c.fd);
    std::string prog = "fsck_zemt", mode = "-n";
    int quiet = open("/dev/null", O_WRONLY);
    int out = dup(1), err = dup(2);
    int status = 0;
    for (auto _ : state) {
        char *argv[] = {prog.data(), mode.data(), path.data(), nullptr};
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(quiet, 1);
        dup2(quiet, 2);
        status = fsck_main_with(3, argv, nullptr);
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(out, 1);
        dup2(err, 2);
        fsck_run_reset();
        if (status != 0)
            break;
    }
    close(quiet);
    close(out);
    close(err);
    if (status != 0) {
        state.SkipWithError("the check failed");
        return;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    state.counters["nodes_per_s"] = benchmark::Counter(static_cast<double>(c.nodes), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["nodes"] = static_cast<double>(c.nodes);
    state.counters["peak_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_CheckContainer)->Unit(benchmark::kMillisecond)->UseRealTime();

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
BENCHMARK_MAIN();
