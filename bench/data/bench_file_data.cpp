// Stream writes and reads through the volume layer on an image file: 1 MiB
// sequential, 4 KiB aligned and 4 KiB unaligned, each as MB/s and as the
// ratio of pwrite / pread of the same bytes at the same image offsets (the
// file's blocks) over the stream's time, in the same run; FileExtent records
// per MiB of the sequential file; and the blocks copied per overwrite of
// blocks shared with a second reference (only partial head and tail blocks
// should be read back).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/core_util.h"
#include "nx/fs_data.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"

namespace {

constexpr uint64_t B = 4096;
constexpr uint64_t MiB = 1 << 20;

void quiet(void *, int, const char *) {}

// Reads of file data (the copy-on-write's copies) through the device.
uint64_t g_data_reads = 0;
dev_ops_t g_counting;
int counting_read(dev_handle_t *d, uint64_t b, uint32_t n, void *buf, crypto_state_t *cs, uint32_t f)
{
    if (f & DEV_REQ_DATA)
        g_data_reads += n;
    return dev_plain_ops.read(d, b, n, buf, cs, f);
}

// The machine may be shared: the load averages say how far to trust a figure.
std::string load_average()
{
    char buf[64] = "?";
    if (FILE *f = std::fopen("/proc/loadavg", "r")) {
        double a = 0, b = 0, c = 0;
        if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) == 3)
            std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f", a, b, c);
        std::fclose(f);
    }
    return buf;
}

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct Volume {
    std::string path;
    zemt_t *fs = nullptr;
    int fd = -1; // the image, for the peer
    unsigned files = 0;

    explicit Volume(uint64_t bytes)
    {
        const char *dir = std::getenv("TMPDIR");
        path = std::string(dir && *dir ? dir : "/tmp") + "/zemt_bench_file_data.img";
        unlink(path.c_str());
        int f = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (f < 0 || ftruncate(f, off_t(bytes)) != 0)
            std::abort();
        close(f);
        dev_handle_t *dev = nullptr;
        if (dev_init(path.c_str(), O_RDWR, &dev))
            std::abort();
        g_counting = dev_plain_ops;
        g_counting.read = counting_read;
        dev->dh_ops = &g_counting;
        if (format_and_create_volume(nullptr, dev, 4096, "bench", nullptr, nullptr, &fs))
            std::abort();
        fd = open(path.c_str(), O_RDWR);
    }
    ~Volume()
    {
        unmount_container_and_volume(fs);
        close(fd);
        unlink(path.c_str());
    }
    jobj_inode_t *file()
    {
        const std::string name = "f" + std::to_string(files++);
        fs_create_req_t req{};
        req.fs = fs;
        req.parent = fs_root_dir(fs);
        req.name = reinterpret_cast<const uint8_t *>(name.data());
        req.name_len = name.size();
        req.mode = 0100644;
        if (fs_obj_create_do(&req))
            std::abort();
        return req.inode;
    }
    void commit() { tx_finish(fs->zm_nx, TXF_WAIT); }
};

struct Extent {
    uint64_t off, len, phys;
};
int extent_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    static_cast<std::vector<Extent> *>(arg)->push_back({e->logical_addr, e->length, e->phys_block_num});
    return 0;
}
std::vector<Extent> extents(zemt_t *fs, uint64_t stream)
{
    std::vector<Extent> out;
    auto *s = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    s->logical_addr = FEXT_OFFSET_FIRST;
    iterate_jobjs(fs, FS_TREE_ROOT, 0, &s->hdr, extent_cb, &out);
    jobj_release(&s->hdr);
    return out;
}
// The image offset of a file byte.
uint64_t image_offset(const std::vector<Extent> &ext, uint64_t pos)
{
    for (const Extent &e : ext)
        if (pos >= e.off && pos < e.off + e.len)
            return e.phys * B + (pos - e.off);
    std::abort();
}

void fill(std::vector<uint8_t> &buf, uint32_t seed)
{
    std::mt19937 r(seed);
    for (auto &c : buf)
        c = uint8_t(r());
}

void put(Volume &v, jobj_inode_t *ino, uint64_t pos, const uint8_t *p, uint64_t n)
{
    uint64_t w = n;
    if (fs_write_file(v.fs, ino, pos, p, &w) || w != n)
        std::abort();
}

void get(Volume &v, jobj_inode_t *ino, uint64_t pos, uint8_t *p, uint64_t n)
{
    const uint64_t size = inode_get_dstream(ino)->size;
    uint32_t got = 0;
    if (fs_read_stream(v.fs, ino->private_id, size, pos, p, uint32_t(n), &got) || got != n)
        std::abort();
}

// 1 MiB sequential writes and reads of a 64 MiB file (the volume's
// allocations stay far below the write peer's region at 1.25 GiB).
void BM_Sequential(benchmark::State &state)
{
    core_set_log_sink(quiet, nullptr);
    Volume v(2ull << 30);
    const uint64_t total = 64 * MiB;
    std::vector<uint8_t> buf(MiB);
    fill(buf, 1);
    double ws = 0, rs = 0, pw = 0, pr = 0, records = 0;
    unsigned peer_round = 0;
    for (auto _ : state) {
        jobj_inode_t *ino = v.file();
        double t0 = now_s();
        for (uint64_t p = 0; p < total; p += MiB)
            put(v, ino, p, buf.data(), MiB);
        ws += now_s() - t0;
        v.commit();
        t0 = now_s();
        for (uint64_t p = 0; p < total; p += MiB)
            get(v, ino, p, buf.data(), MiB);
        rs += now_s() - t0;
        const std::vector<Extent> ext = extents(v.fs, ino->private_id);
        records += double(ext.size()) / double(total / MiB);
        // The write peer: the same bytes into a part of the image nothing
        // has written yet, as the stream's new blocks were; the read peer:
        // the file's own blocks, extent by extent.
        t0 = now_s();
        const uint64_t fresh = (5ull << 28) + uint64_t(peer_round++) * total;
        for (uint64_t o = 0; o < total; o += MiB)
            if (pwrite(v.fd, buf.data(), MiB, off_t(fresh + o)) != off_t(MiB))
                std::abort();
        pw += now_s() - t0;
        t0 = now_s();
        for (const Extent &e : ext)
            for (uint64_t o = 0; o < e.len; o += MiB)
                if (pread(v.fd, buf.data(), std::min(MiB, e.len - o), off_t(e.phys * B + o)) < 0)
                    std::abort();
        pr += now_s() - t0;
        inode_release(ino);
    }
    const double mb = double(total) / 1e6 * double(state.iterations());
    state.counters["write_MB/s"] = mb / ws;
    state.counters["read_MB/s"] = mb / rs;
    state.counters["write_vs_pwrite"] = pw / ws;
    state.counters["read_vs_pread"] = pr / rs;
    state.counters["fext_per_MiB"] = records / double(state.iterations());
    state.SetLabel("load " + load_average());
    core_set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_Sequential)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4 KiB writes and reads at random places of a 16 MiB file: block aligned
// (argument 0) or 100 bytes past a block boundary (1: two blocks each).
void BM_Small(benchmark::State &state)
{
    core_set_log_sink(quiet, nullptr);
    const uint64_t shift = state.range(0) ? 100 : 0;
    Volume v(1ull << 30);
    const uint64_t size = 16 * MiB;
    std::vector<uint8_t> big(size);
    fill(big, 2);
    jobj_inode_t *ino = v.file();
    put(v, ino, 0, big.data(), size);
    v.commit();
    const std::vector<Extent> ext = extents(v.fs, ino->private_id);
    std::mt19937_64 r(3);
    std::vector<uint64_t> pos(4096);
    for (auto &p : pos)
        p = (r() % (size / B - 1)) * B + shift;
    std::vector<uint8_t> buf(B);
    fill(buf, 4);
    double ws = 0, rs = 0, pw = 0, pr = 0;
    for (auto _ : state) {
        double t0 = now_s();
        for (uint64_t p : pos)
            put(v, ino, p, buf.data(), B);
        ws += now_s() - t0;
        v.commit();
        t0 = now_s();
        for (uint64_t p : pos)
            get(v, ino, p, buf.data(), B);
        rs += now_s() - t0;
        t0 = now_s();
        for (uint64_t p : pos) {
            // Unaligned bytes may cross into a block that is not next on the image.
            const uint64_t a = image_offset(ext, p), n = B - p % B;
            if (pwrite(v.fd, buf.data(), n, off_t(a)) < 0 ||
                (n < B && pwrite(v.fd, buf.data() + n, B - n, off_t(image_offset(ext, p + n))) < 0))
                std::abort();
        }
        pw += now_s() - t0;
        t0 = now_s();
        for (uint64_t p : pos) {
            const uint64_t a = image_offset(ext, p), n = B - p % B;
            if (pread(v.fd, buf.data(), n, off_t(a)) < 0 ||
                (n < B && pread(v.fd, buf.data() + n, B - n, off_t(image_offset(ext, p + n))) < 0))
                std::abort();
        }
        pr += now_s() - t0;
    }
    inode_release(ino);
    const double mb = double(pos.size() * B) / 1e6 * double(state.iterations());
    state.counters["write_MB/s"] = mb / ws;
    state.counters["read_MB/s"] = mb / rs;
    state.counters["write_vs_pwrite"] = pw / ws;
    state.counters["read_vs_pread"] = pr / rs;
    core_set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_Small)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Overwrites of blocks a second reference shares (as a clone or snapshot
// holds them): blocks read back per overwrite, and blocks written new.
void BM_SharedOverwrite(benchmark::State &state)
{
    core_set_log_sink(quiet, nullptr);
    Volume v(1ull << 30);
    const uint64_t size = 8 * MiB;
    std::vector<uint8_t> big(size);
    fill(big, 5);
    std::mt19937_64 r(6);
    const uint64_t lens[] = {1, 100, 5000, 65536 + 17};
    uint64_t copies = 0, overwrites = 0, fresh = 0;
    for (auto _ : state) {
        jobj_inode_t *ino = v.file();
        put(v, ino, 0, big.data(), size);
        uint64_t xid = 0;
        if (fs_tx_enter(v.fs, FS_TX_UPDATE, 8, 0, &xid))
            std::abort();
        for (const Extent &e : extents(v.fs, ino->private_id))
            if (reference_phys_range(v.fs, xid, e.phys, e.len / B))
                std::abort();
        fs_tx_leave(v.fs, FS_TX_UPDATE, 8, 0, xid);
        v.commit();
        for (int i = 0; i < 200; i++) {
            const uint64_t n = lens[i % 4];
            const uint64_t p = r() % (size - n);
            const uint64_t reads0 = g_data_reads, alloc0 = v.fs->zm_sb->zemt_total_blocks_alloced;
            put(v, ino, p, big.data(), n);
            copies += g_data_reads - reads0;
            fresh += v.fs->zm_sb->zemt_total_blocks_alloced - alloc0;
            overwrites++;
        }
        inode_release(ino);
        v.commit();
    }
    state.counters["blocks_copied/overwrite"] = double(copies) / double(overwrites);
    state.counters["new_blocks/overwrite"] = double(fresh) / double(overwrites);
    core_set_log_sink(nullptr, nullptr);
}
BENCHMARK(BM_SharedOverwrite)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
