// hfs_btree_scan_b in MB/s over the catalog of 100,000 files against pread
// of that catalog file in the same 1 MiB pieces; hfs_utf16_to_utf8 in names
// per second against iconv UTF-16BE to UTF-8; device writes (pwrite calls)
// per 1,000 one-block object writes in runs as the core makes them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hfs/hfs_btree.h"
#include "hfs/hfs_dev_io.h"
#include "hfs/hfs_io.h"
#include "hfs/hfs_unicode.h"
#include "tests/hfs/lib/hfs_fixture_file.h"

namespace {

// Builds the image, writes it to a temporary file and keeps the volume open for as long as the
// object lives. Any failure aborts, so the benchmarks never see a half-built catalog.
struct Catalog {
    std::string path;
    hfs_kit::Opened o;
    uint64_t bytes = 0;
    uint64_t start = 0;   // device offset of the (contiguous) catalog file
    Catalog()
    {
        hfs_kit::Spec spec;
        spec.spare_blocks = 64;
        for (int i = 0; i < 100000; i++) {
            hfs_kit::Entry e;
            char n[48];
            // Spreads the files over 500 directories of 200 each: i = 1234 becomes
            // d234/file-001234.dat.
            std::snprintf(n, sizeof n, "d%03d/file-%06d.dat", i % 500, i);
            e.path = n;
            spec.entries.push_back(e);
        }
        hfs_kit::Image img;
        std::string err;
        if (!hfs_kit::build(spec, &img, &err))
            std::abort();
        path = hfs_kit::temp_image(img.bytes, "bench");
        if (!hfs_kit::open_device(path, &o) || hfs_kit::open_slice(&o) != 0)
            std::abort();
        // Widened before multiplying, so the product is formed in 64 bits. Both catalog benchmarks
        // divide by this same size, which keeps their MB/s comparable.
        bytes = static_cast<uint64_t>(o.vol.catalog->total_nodes) * o.vol.catalog->node_size;
        start = static_cast<uint64_t>(img.catalog_first_block) * o.vol.block_size;
    }
    ~Catalog() { unlink(path.c_str()); }
};

Catalog &catalog()
{
    // Built on the first call and shared by both catalog benchmarks. They call this ahead of their
    // timed loops, so the build isn't measured; the destructor removes the image at exit.
    static Catalog c;
    return c;
}

// One increment per record, so the measured time is nearly all the scan's own.
int count_record(void *arg, const hfs_record *, int *)
{
    ++*static_cast<uint64_t *>(arg);
    return 0;
}

void BM_CatalogScan(benchmark::State &state)
{
    Catalog &c = catalog();
    uint64_t records = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter reports the records of one scan, not a running sum.
        records = 0;
        hfs_btree_scan_b(c.o.vol.catalog, count_record, &records);
        benchmark::DoNotOptimize(records);
    }
    state.counters["records"] = static_cast<double>(records);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_CatalogScan)->Unit(benchmark::kMillisecond);

void BM_CatalogPread(benchmark::State &state)
{
    Catalog &c = catalog();
    std::vector<uint8_t> buf(1 << 20);
    int fd = open(c.path.c_str(), O_RDONLY);
    for (auto _ : state) {
        for (uint64_t off = 0; off < c.bytes; off += buf.size()) {
            // The last piece is cut to what remains: 2.5 MiB is read as 1, 1 and 0.5 MiB.
            size_t n = std::min<uint64_t>(buf.size(), c.bytes - off);
            benchmark::DoNotOptimize(pread(fd, buf.data(), n, static_cast<off_t>(c.start + off)));
        }
    }
    close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_CatalogPread)->Unit(benchmark::kMillisecond);

// The fixed seed gives both converters identical input: 4096 names of 8 to 31 units.
std::vector<std::vector<uint16_t>> sample_names()
{
    std::vector<std::vector<uint16_t>> names;
    std::mt19937 rng(7);
    for (int i = 0; i < 4096; i++) {
        std::vector<uint16_t> n;
        int len = 8 + static_cast<int>(rng() % 24);
        for (int k = 0; k < len; k++) {
            // About one unit in eight is from 0xE0 to 0xFF, which takes two bytes in UTF-8; the
            // rest are ASCII letters.
            uint16_t u = rng() % 8 ? static_cast<uint16_t>('a' + rng() % 26) : static_cast<uint16_t>(0xE0 + rng() % 32);
            // Swaps the bytes so that a little-endian host holds big-endian units in memory:
            // 0x0061 becomes 0x6100, stored as 00 61. The cast drops the bits shifted above 16.
            n.push_back(static_cast<uint16_t>(u >> 8 | u << 8));
        }
        names.push_back(n);
    }
    return names;
}

void BM_Utf16ToUtf8(benchmark::State &state)
{
    auto names = sample_names();
    uint8_t out[1024];
    for (auto _ : state)
        for (auto &n : names) {
            // Set again for each name, because the call gets a pointer to it and may change it.
            size_t len = sizeof out;
            benchmark::DoNotOptimize(hfs_utf16_to_utf8(n.data(), n.size(), out, &len));
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_Utf16ToUtf8);

void BM_IconvUtf16ToUtf8(benchmark::State &state)
{
    auto names = sample_names();
    iconv_t cd = iconv_open("UTF-8", "UTF-16BE");
    char out[1024];
    for (auto _ : state)
        for (auto &n : names) {
            // iconv advances both pointers and lowers both counts as it converts, so all four
            // start afresh for each name. The input length is in bytes, two per unit.
            char *in = reinterpret_cast<char *>(n.data()), *o = out;
            size_t il = n.size() * 2, ol = sizeof out;
            benchmark::DoNotOptimize(iconv(cd, &in, &il, &o, &ol));
        }
    iconv_close(cd);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * names.size()));
}
BENCHMARK(BM_IconvUtf16ToUtf8);

uint64_t g_pwrites = 0;
ssize_t counting_pwrite(int fd, const void *buf, size_t len, off_t off)
{
    g_pwrites++;
    return pwrite(fd, buf, len, off);
}

// 1,000 one-block writes in runs of 1 to 64 consecutive blocks, as object
// writes land in consecutive free blocks with gaps between allocations.
void BM_PwritesPer1000ObjectWrites(benchmark::State &state)
{
    char path[] = "/tmp/hfsbenchdevXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || ftruncate(fd, 256 << 20) != 0)
        std::abort();
    hfs2zemt_ctx ctx;
    hfs2zemt_ctx_init(&ctx);
    ctx.plain_fd = fd;
    ctx.crypto_fd = fd;
    ctx.sector_size = 4096;
    ctx.sector_count = (256 << 20) / 4096;
    dev_handle_t *h;
    hfs_dev_init(&ctx, 0, &h);
    // Writes still reach the file through the counting wrapper; the last hook does nothing and
    // returns 0.
    hfs_io_hooks hooks = {nullptr, counting_pwrite, [](int) { return 0; }};
    hfs_io_set_hooks(&hooks);
    std::vector<uint8_t> block(4096, 1);
    std::mt19937 rng(3);
    uint64_t per = 0;
    for (auto _ : state) {
        g_pwrites = 0;
        // Each pass starts again at block 0. Even 1000 runs of one block with gaps of 8 end by
        // block 9000, well inside the 65536 sectors.
        uint64_t blk = 0;
        for (int i = 0; i < 1000;) {
            int run = 1 + static_cast<int>(rng() % 64);
            // The total also ends a run: with i at 990, a run of 40 writes only 10 blocks.
            for (int k = 0; k < run && i < 1000; k++, i++)
                dev_write(h, blk++, 1, block.data(), nullptr);
            // blk is already one past the run, so adding at least 1 leaves a hole and the next run
            // can't join this one: after blocks 0 to 2, block 3 is skipped.
            blk += 1 + rng() % 8;
        }
        // The barrier comes before the count is read, so writes held back until then are included.
        dev_barrier(h, 0);
        per = g_pwrites;
    }
    state.counters["pwrites_per_1000"] = static_cast<double>(per);
    // The hooks are a local object, so they are unset before the function returns.
    hfs_io_set_hooks(nullptr);
    dev_close(h);
    close(fd);
    unlink(path);
}
// rng runs on from pass to pass and the counter shows the last pass only, so a fixed number of
// passes makes the figure come from the same run pattern every time.
BENCHMARK(BM_PwritesPer1000ObjectWrites)->Iterations(20);

} // namespace

BENCHMARK_MAIN();
