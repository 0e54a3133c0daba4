// zemt_invert's fold of an inner volume of 10^5 and 10^6 records (one outer
// transaction holds them all) against an iterate_jobjs walk of the same
// inner trees in the same run: records per second of each, their ratio, and
// the peak resident size after the fold.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "nx/fs_inode.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/fs_objects.h"
#include "tests/support/test_device.h"
#include "tests/tools/invert/kit.h"
#include "tools/zemt_invert/zemt_invert.h"

namespace {

using namespace zemt_test;

// An inner image of about n records: embedded attributes on one file, in
// transactions of 10^4.
InnerImage image_of(uint64_t n, uint64_t bytes)
{
    // The early return below leaves before img.ok is set to true here, and BM_Fold tests that flag
    // before it uses the bytes.
    InnerImage img;
    TestDevice dev(kInvertBs, bytes / kInvertBs);
    zemt_t *fs = nullptr;
    if (format_and_create_volume(nullptr, dev.handle(), kInvertBs, "Bench", nullptr, nullptr, &fs))
        return img;
    jobj_inode_t *ino = create_object(fs, nullptr, "f");
    // i counts records across all transactions and k only within one, so n = 100000 takes ten
    // transactions of 10000. A null ino skips the loop altogether.
    for (uint64_t i = 0; ino && i < n;) {
        uint64_t xid = 0;
        if (tx_enter(fs->zm_nx, &xid))
            break;
        for (uint64_t k = 0; k < 10000 && i < n; k++, i++) {
            char name[32];
            // Zero-padding to eight digits gives every name the same length: i = 42 becomes
            // user.00000042.
            std::snprintf(name, sizeof name, "user.%08llu", (unsigned long long)i);
            fs_set_xattr(fs, ino->hdr.oid, name, "v", 1, xid);
        }
        tx_leave(fs->zm_nx, xid, TXF_COMMIT);
    }
    if (ino)
        inode_release(ino);
    // The bytes are copied out after the unmount, so whatever unmounting writes is part of the
    // image too.
    unmount_container_and_volume(fs);
    img.bytes.resize(bytes);
    dev.read_bytes(0, img.bytes.data(), bytes);
    img.ok = true;
    return img;
}

int count_cb(jobj_t *, void *arg)
{
    ++*static_cast<uint64_t *>(arg);
    return 0;
}

// Loads the image into a device of its own and mounts it read-only, so the walk leaves img as it
// was for the fold.
double walk_seconds(const InnerImage &img, uint64_t *records)
{
    TestDevice dev(kInvertBs, img.bytes.size() / kInvertBs);
    dev.write_bytes(0, img.bytes.data(), img.bytes.size());
    zemt_t *fs = nullptr;
    if (mount_container_and_volume(nullptr, dev.handle(), "rdonly", &fs))
        return 0;
    // Filling the device and mounting lie outside the clock. Both walks add to the same counter,
    // so records ends as the sum over the two trees.
    auto t0 = std::chrono::steady_clock::now();
    jobj_t start{};
    *records = 0;
    iterate_jobjs(fs, FS_TREE_EXTENTREF, 0, &start, count_cb, records);
    iterate_jobjs(fs, FS_TREE_ROOT, 0, &start, count_cb, records);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    unmount_container_and_volume(fs);
    return s;
}

void BM_Fold(benchmark::State &state)
{
    const uint64_t n = uint64_t(state.range(0));
    // The threshold lies between the two registered sizes: 100000 records get a 64 MiB image,
    // 1000000 get 512 MiB.
    const uint64_t bytes = n > 200000 ? (512ull << 20) : (64ull << 20);
    InnerImage img = image_of(n, bytes);
    if (!img.ok) {
        state.SkipWithError("inner image");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        // The outer device has three times the inner size, 192 MiB or 1536 MiB, and is built anew
        // so that each fold starts from the same state.
        auto outer = std::make_unique<TestDevice>(kInvertBs, (bytes * 3) / kInvertBs);
        make_outer_volume(nullptr, outer->handle(), img);
        uint64_t walked = 0;
        // Runs while the benchmark's timer is paused; its time comes from the clock inside
        // walk_seconds.
        const double walk = walk_seconds(img, &walked);
        invert_ctx ctx;
        std::memset(&ctx, 0, sizeof ctx);
        ctx.image_name = "inner.img";
        ctx.inner_index = ~0ull;
        nx_mount_options_t mo;
        nx_mount_options_parse(nullptr, &mo);
        // This flag goes with the null path given to nx_mount: the device arrives as an open
        // handle.
        mo.nmo_flags |= NX_MOUNT_OPT_DEV_HANDLE;
        nx_mount(nullptr, outer->handle(), &mo, &ctx.outer_nx);
        zemt_mount(ctx.outer_nx, ctx.outer_nx->nx_raw->nx_fs_oid[0], nullptr, &ctx.outer);
        state.ResumeTiming();
        // A separate clock is kept because the rates below need this one fold's seconds,
        // check_outer_volume included.
        auto t0 = std::chrono::steady_clock::now();
        int err = check_outer_volume(&ctx);
        if (!err)
            err = invert_mounted_volume(&ctx);
        const double fold = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.PauseTiming();
        if (err) {
            state.SkipWithError("fold failed");
            return;
        }
        const uint64_t copied = ctx.fs_records + ctx.orig_extents;
        state.counters["fold_records_per_s"] = double(copied) / fold;
        state.counters["walk_records_per_s"] = double(walked) / walk;
        // Above 1 the fold is the faster. With 100000 records on each side, a fold of 0.5 s
        // against a walk of 0.1 s gives 200000 / 1000000 = 0.2.
        state.counters["fold_to_walk_ratio"] = (double(copied) / fold) / (double(walked) / walk);
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        // Linux reports ru_maxrss in KiB, hence the division. It is the peak of the whole process
        // so far, with image building and earlier runs included.
        state.counters["peak_rss_mib"] = double(ru.ru_maxrss) / 1024;
        // Teardown runs inwards out: the two tree roots held by ctx, then the volume, then its
        // container.
        obj_release(ctx.new_fs_root);
        obj_release(ctx.new_extentref);
        zemt_unmount(ctx.outer);
        nx_unmount(ctx.outer_nx);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_Fold)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
