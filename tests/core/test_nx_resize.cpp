// Growing and shrinking a container on the recording device: the refusals,
// grow and shrink with a remount and the consistency check after each, the
// free count against the layouts of both sizes, the planner of the new
// areas, and a shrink into space the volumes use.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include "nx/nx_blockout.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t kBlocks = 65536; // 256 MiB of 4 KiB blocks

struct Resize : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{5};
    LogCapture logs;
    std::unique_ptr<TestDevice> dev;
    nx_t *nx = nullptr;

    // The device has room for growth; the container starts at kBlocks.
    void SetUp() override
    {
        dev = make_container_device(4096, kBlocks);
        testing::internal::CaptureStdout();
        int err = format_device(*dev, &nx);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(err, 0);
        nx_unmount(nx);
        nx = nullptr;
        dev->set_block_count(kBlocks * 4);
        ASSERT_EQ(mount_device(*dev, &nx), 0);
    }
    void TearDown() override
    {
        if (nx)
            nx_unmount(nx);
    }
    void remount()
    {
        nx_unmount(nx);
        nx = nullptr;
        ASSERT_EQ(mount_device(*dev, &nx), 0);
    }
    uint64_t free_blocks() { return container_free_blocks(nx); }
    static uint64_t fixed_blocks(uint64_t count)
    {
        nx_metadata_params_t mp{};
        EXPECT_EQ(calc_metadata_params(4096, count, 0, &mp), 0);
        return mp.mp_ip_blocks + mp.mp_ip_bm_area_blocks + mp.mp_xp_desc_blocks + mp.mp_xp_data_blocks;
    }
    std::string dump() const
    {
        std::string s;
        for (const std::string &l : logs.lines())
            s += l;
        return s;
    }
    // Resize, then a remount: contents of the superblock and the checker agree.
    void resize_and_check(uint64_t to)
    {
        const uint64_t from = nx->nx_raw->nx_block_count;
        const uint64_t before = free_blocks();
        logs.clear();
        ASSERT_EQ(nx_resize(nx, to), 0) << dump();
        EXPECT_EQ(nx->nx_raw->nx_block_count, to);
        EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u);
        EXPECT_EQ(nx_check(nx), 0) << dump();
        remount();
        EXPECT_EQ(nx->nx_raw->nx_block_count, to);
        EXPECT_EQ(nx_check(nx), 0) << dump();
        const int64_t moved = int64_t(to) - int64_t(from) - (int64_t(fixed_blocks(to)) - int64_t(fixed_blocks(from)));
        EXPECT_EQ(int64_t(free_blocks()) - int64_t(before), moved) << from << " -> " << to;
    }
};

TEST_F(Resize, RefusalsChangeNothing)
{
    EXPECT_EQ(nx_resize(nx, kBlocks), 0) << "the same size";
    EXPECT_EQ(nx_resize(nx, kBlocks * 4 + 1), ZE_EINVAL) << "past the device";
    nx->nx_blockout_guard = 1;
    EXPECT_EQ(nx_resize(nx, kBlocks * 2), ZE_EBUSY);
    nx->nx_blockout_guard = 0;
    spaceman_t *sm = nullptr;
    ASSERT_EQ(spaceman_get(nx, &sm), 0);
    sm_phys(sm)->sm_dev[SM_DEV_FAST].sd_block_count = 1024;
    logs.clear();
    EXPECT_EQ(nx_resize(nx, kBlocks * 2), ZE_ENOTSUP);
    EXPECT_TRUE(logs.contains("resizing fusion config not supported"));
    sm_phys(sm)->sm_dev[SM_DEV_FAST].sd_block_count = 0;
    obj_release(&sm->sm_obj);
    EXPECT_EQ(nx->nx_raw->nx_block_count, kBlocks);
    remount();
    EXPECT_EQ(nx->nx_raw->nx_block_count, kBlocks);
    nx_unmount(nx);
    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "demomode"), 0);
    EXPECT_EQ(nx_resize(nx, kBlocks * 2), ZE_EPERM);
}

TEST_F(Resize, GrowShrinkGrowKeepsTheContainerSound)
{
    resize_and_check(kBlocks + kBlocks / 10);
    resize_and_check(kBlocks);
    resize_and_check(kBlocks * 3);
    resize_and_check(kBlocks * 2 + 77);
}

TEST_F(Resize, AVolumeSurvivesGrowthAndShrink)
{
    zemt_t *fs = nullptr;
    VolumeOptions o;
    o.root_dirs = true;
    ASSERT_EQ(make_volume(nx, o, &fs), 0);
    const uint64_t fs_oid = nx->nx_raw->nx_fs_oid[0];
    put_volume(fs);
    ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_WAIT), 0);
    resize_and_check(kBlocks * 2);
    resize_and_check(kBlocks / 2);
    ASSERT_EQ(zemt_get(nx, fs_oid, &fs), 0);
    EXPECT_LT(zemt_sb(fs)->zemt_omap_oid, kBlocks / 2);
    zemt_release(fs);
}

TEST_F(Resize, ShrinkingIntoUsedSpaceFailsUnchanged)
{
    // Blocks in use that nothing owns, so nothing can move them: most of
    // the container low down (the range to empty is larger than the space
    // left: 22), and a run near the top (the range is not empty after the
    // eviction: 35).
    const struct {
        uint64_t hint, count;
        int err;
    } rows[] = {{1, kBlocks * 3 / 4, ZE_EINVAL}, {kBlocks * 3 / 4, 8000, ZE_EAGAIN}};
    for (const auto &row : rows) {
        uint64_t xid = 0, at = 0, got = 0, want = row.count;
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        ASSERT_EQ(tx_enter(nx, &xid), 0);
        while (want) {
            at = row.hint;
            ASSERT_EQ(spaceman_alloc(nx, SM_ALLOC_HINT, want, xid, &at, &got), 0);
            runs.emplace_back(at, got);
            want -= got;
        }
        ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        const uint64_t before = free_blocks();
        logs.clear();
        EXPECT_EQ(nx_resize(nx, kBlocks / 2), row.err) << dump();
        EXPECT_TRUE(logs.contains("nx_resize failed with error"));
        EXPECT_EQ(nx->nx_raw->nx_block_count, kBlocks);
        EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u);
        EXPECT_EQ(free_blocks(), before);
        ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_WAIT), 0);
        EXPECT_EQ(nx_check(nx), 0) << dump();
        remount();
        EXPECT_EQ(nx->nx_raw->nx_block_count, kBlocks);
        EXPECT_EQ(free_blocks(), before);
        xid = 0;
        ASSERT_EQ(tx_enter(nx, &xid), 0);
        for (auto [s, n] : runs)
            ASSERT_EQ(spaceman_free(nx, s, n, xid), 0);
        ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_WAIT), 0);
    }
}

// Every place the power can fail during a grow and then a shrink: each
// crash image mounts, read-only and then writable (undoing a recorded
// range), at the old or the new size, and passes the check.
TEST_F(Resize, EveryCrashImageMountsAtTheOldOrTheNewSize)
{
    zemt_t *fs = nullptr;
    ASSERT_EQ(make_volume(nx, VolumeOptions{}, &fs), 0);
    put_volume(fs);
    ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_WAIT), 0);
    const struct {
        uint64_t from, to;
    } steps[] = {{kBlocks, kBlocks * 2}, {kBlocks * 2, kBlocks / 2}};
    for (const auto &step : steps) {
        const uint64_t first_barrier = dev->barriers();
        ASSERT_EQ(nx_resize(nx, step.to), 0) << dump();
        nx_unmount(nx);
        nx = nullptr;
        const uint64_t last = dev->barriers();
        std::mt19937_64 pick(step.to);
        unsigned images = 0;
        for (uint64_t epoch = first_barrier; epoch <= last; epoch++) {
            const size_t n = dev->writes_in_interval(epoch);
            const std::vector<std::vector<PendingChoice>> choices = crash_cut_choices(n, pick);
            for (const auto &c : choices) {
                auto img = dev->crash_image(epoch, c);
                img->set_writable(true);
                images++;
                for (const char *words : {"ro", static_cast<const char *>(nullptr)}) {
                    nx_t *cnx = nullptr;
                    ASSERT_EQ(mount_device(*img, &cnx, words), 0)
                        << "epoch " << epoch << " of " << last << ", " << c.size() << " of " << n << " writes";
                    const uint64_t bc = cnx->nx_raw->nx_block_count;
                    EXPECT_TRUE(bc == step.from || bc == step.to) << bc;
                    EXPECT_EQ(cnx->nx_raw->nx_blocked_out_prange.pr_block_count != 0 && !words, false);
                    nx_unmount(cnx);
                }
            }
        }
        EXPECT_GT(images, 10u);
        ASSERT_EQ(mount_device(*dev, &nx), 0);
        EXPECT_EQ(nx->nx_raw->nx_block_count, step.to);
    }
}

// A device write failing at any point of a grow or a shrink: an error or
// success, never a hang; the next mount finds a sound container of the old
// or the new size, and a success (or a failure reported after the commit)
// of the new one.
TEST(ResizeFaults, AFailedWriteLeavesASoundContainer)
{
    FakeClock clock;
    FakeRandom rnd{3};
    LogCapture logs;
    const struct {
        uint64_t from, to;
    } steps[] = {{kBlocks, kBlocks * 2}, {kBlocks, kBlocks / 2}};
    for (const auto &step : steps) {
        auto fresh = [&](std::unique_ptr<TestDevice> &dev, nx_t **nx) {
            dev = make_container_device(4096, step.from);
            testing::internal::CaptureStdout();
            ASSERT_EQ(format_device(*dev, nx), 0);
            testing::internal::GetCapturedStdout();
            zemt_t *fs = nullptr;
            ASSERT_EQ(make_volume(*nx, VolumeOptions{}, &fs), 0);
            put_volume(fs);
            ASSERT_EQ(commit_once(*nx, TXF_COMMIT | TXF_WAIT), 0);
            nx_unmount(*nx);
            dev->set_block_count(kBlocks * 2);
            ASSERT_EQ(mount_device(*dev, nx), 0);
        };
        std::unique_ptr<TestDevice> dev;
        nx_t *nx = nullptr;
        fresh(dev, &nx);
        const uint64_t w0 = dev->calls(DevOp::Write);
        ASSERT_EQ(nx_resize(nx, step.to), 0);
        const uint64_t writes = dev->calls(DevOp::Write) - w0;
        nx_unmount(nx);
        for (uint64_t k = 1; k <= writes; k += std::max<uint64_t>(1, writes / 24)) {
            fresh(dev, &nx);
            dev->fail(DevOp::Write, dev->calls(DevOp::Write) + k, ZE_EIO);
            int err = nx_resize(nx, step.to);
            const uint64_t in_memory = nx->nx_raw->nx_block_count;
            dev->clear_faults();
            nx_unmount(nx);
            nx = nullptr;
            ASSERT_EQ(mount_device(*dev, &nx), 0) << "write " << k << " of " << writes << ", resize gave " << err;
            const uint64_t bc = nx->nx_raw->nx_block_count;
            EXPECT_TRUE(bc == step.from || bc == step.to) << bc;
            if (!err) {
                EXPECT_EQ(bc, step.to) << "write " << k;
            }
            if (err && in_memory == step.from) {
                EXPECT_EQ(bc, step.from) << "write " << k << ": a resize reported failed took effect";
            }
            EXPECT_EQ(nx->nx_raw->nx_blocked_out_prange.pr_block_count, 0u);
            nx_unmount(nx);
            nx = nullptr;
        }
    }
}

TEST(ResizePlan, AreasGoToTheTopOfTheHighestGapsBelowTheNewEnd)
{
    // Current areas at 1..100 (descriptor ring), 100..300 (data ring),
    // 300..310 (pool bitmaps), 310..1310 (pool); old end 10000.
    nx_meta_areas_t cur{};
    cur.ma_desc_base = 1, cur.ma_desc_blocks = 99;
    cur.ma_data_base = 100, cur.ma_data_blocks = 200;
    cur.ma_ip_bm_start = 300, cur.ma_ip_bm_blocks = 10;
    cur.ma_ip_start = 310, cur.ma_ip_blocks = 1000;
    nx_meta_areas_t want{};
    want.ma_desc_blocks = 50, want.ma_data_blocks = 100, want.ma_ip_bm_blocks = 5, want.ma_ip_blocks = 500;
    ASSERT_EQ(nx_find_clear_range_for_metadata(&cur, 10000, 5000, &want), 0);
    // The pool first, at the top of the only gap below 5000, then the rest below it.
    EXPECT_EQ(want.ma_ip_start, 4500u);
    EXPECT_EQ(want.ma_data_base, 4400u);
    EXPECT_EQ(want.ma_desc_base, 4350u);
    EXPECT_EQ(want.ma_ip_bm_start, 4345u);
    // Growth plans below the old end.
    nx_meta_areas_t grow = want;
    ASSERT_EQ(nx_find_clear_range_for_metadata(&cur, 10000, 20000, &grow), 0);
    EXPECT_EQ(grow.ma_ip_start, 9500u);
    // Nothing fits above the current areas: 28.
    nx_meta_areas_t tight = want;
    tight.ma_ip_blocks = 4000;
    EXPECT_EQ(nx_find_clear_range_for_metadata(&cur, 10000, 4000, &tight), ZE_ENOSPC);
}

} // namespace
