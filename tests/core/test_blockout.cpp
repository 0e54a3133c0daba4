// Block-out of a container range on the recording device: the refusals, a
// block-out of the top of a container with metadata in it, allocations kept
// out while the range is recorded, the failure that leaves nothing recorded,
// and the mount's undo of an interrupted one.
#include <gtest/gtest.h>

#include <cstring>

#include "nx/checkpoint.h"
#include "nx/nx_blockout.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t kBlocks = 65536; // 256 MiB of 4 KiB blocks

struct Blockout : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{11};
    LogCapture logs;
    std::unique_ptr<TestDevice> dev;
    nx_t *nx = nullptr;

    void SetUp() override
    {
        dev = make_container_device(4096, kBlocks);
        testing::internal::CaptureStdout();
        int err = format_device(*dev, &nx);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(err, 0);
        nx_unmount(nx);
        nx = nullptr;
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
    const prange_t &recorded() const { return nx->nx_raw->nx_blocked_out_prange; }
    // Allocates n blocks at a hint in one committed transaction.
    uint64_t alloc_at(uint64_t hint, uint64_t n)
    {
        uint64_t xid = 0, at = hint;
        EXPECT_EQ(tx_enter(nx, &xid), 0);
        EXPECT_EQ(spaceman_alloc(nx, SM_ALLOC_HINT, n, xid, &at, nullptr), 0);
        EXPECT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        return at;
    }
    std::string dump() const
    {
        std::string s;
        for (const std::string &l : logs.lines())
            s += l;
        return s;
    }
};

TEST_F(Blockout, BadRangesAreRefusedWithTheirMessages)
{
    const struct {
        prange_t r;
        const char *msg;
    } rows[] = {
        {{1000, 0}, "Requested zero length blocked-out range"},
        {{kBlocks, 1}, "Requested block-out range start 65536 is outside container (size=65536)"},
        {{kBlocks - 10, 11}, "Requested block-out range [65526,65536] is outside container (size=65536)"},
        {{kBlocks - 10, ~0ull - 5}, "is outside container"}, // a count that would wrap the end
    };
    for (const auto &row : rows) {
        logs.clear();
        EXPECT_EQ(nx_block_out_physical_range(nx, row.r), ZE_EINVAL) << row.msg;
        EXPECT_TRUE(logs.contains(row.msg)) << dump();
        EXPECT_EQ(recorded().pr_block_count, 0u);
    }
    // Neither reaching the end nor a chunk long: the space manager refuses it.
    EXPECT_EQ(nx_block_out_physical_range(nx, {kBlocks / 2, 16}), ZE_EINVAL);
    EXPECT_EQ(recorded().pr_block_count, 0u);
}

TEST_F(Blockout, TopTenthMovesTheMetadataOutAndTheMountUndoesTheRange)
{
    const uint64_t before = free_blocks();
    const uint64_t start = kBlocks - kBlocks / 10;
    // Container metadata written since the format lands where the cursor is;
    // some of it is placed inside the range on purpose.
    uint64_t at = alloc_at(start + 100, 8);
    ASSERT_GE(at, start);
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(spaceman_free(nx, at, 8, xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);

    ASSERT_EQ(nx_block_out_physical_range(nx, {start, NX_BLOCK_OUT_TO_END}), 0) << dump();
    EXPECT_TRUE(logs.contains("block out range eviction suceeded!"));
    EXPECT_EQ(recorded().pr_start_paddr, start);
    EXPECT_EQ(recorded().pr_block_count, kBlocks - start);
    EXPECT_EQ(nx->nx_raw->nx_evict_mapping_tree_oid, 0u);
    EXPECT_LE(free_blocks(), before - (kBlocks - start) + 64) << "the range's free blocks left the free count";

    // While recorded, no allocation lands inside.
    xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    for (int i = 0; i < 64; i++) {
        uint64_t p = start + 50;
        ASSERT_EQ(spaceman_alloc(nx, SM_ALLOC_HINT, 16, xid, &p, nullptr), 0);
        EXPECT_TRUE(p + 16 <= start) << p;
        ASSERT_EQ(spaceman_free(nx, p, 16, xid), 0);
    }
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    EXPECT_EQ(nx_check(nx), 0);

    remount();
    EXPECT_EQ(recorded().pr_block_count, 0u);
    EXPECT_EQ(nx_check(nx), 0);
    EXPECT_EQ(free_blocks(), before);
}

TEST_F(Blockout, AnotherRangeIsRefusedAndTheSameOneContinues)
{
    const uint64_t start = kBlocks - kBlocks / 8;
    ASSERT_EQ(nx_block_out_physical_range(nx, {start, kBlocks - start}), 0) << dump();
    logs.clear();
    EXPECT_EQ(nx_block_out_physical_range(nx, {start - 4096, 4096}), ZE_EINVAL);
    EXPECT_TRUE(logs.contains("NX already has a blocked-out range"));
    EXPECT_EQ(nx_block_out_physical_range(nx, {start, kBlocks - start}), 0);
    EXPECT_TRUE(logs.contains("Continue eviction (possibly after power fail)"));
    EXPECT_EQ(recorded().pr_start_paddr, start);
}

TEST_F(Blockout, UsedBlocksInTheRangeFailItAndLeaveNothingRecorded)
{
    const uint64_t before = free_blocks();
    const uint64_t start = kBlocks - kBlocks / 10;
    // Blocks the container hands out and nothing owns: no eviction moves them.
    uint64_t at = alloc_at(start + 7, 3);
    ASSERT_GE(at, start);
    logs.clear();
    EXPECT_EQ(nx_block_out_physical_range(nx, {start, kBlocks - start}), ZE_EAGAIN);
    EXPECT_TRUE(logs.contains("Blocked out range is not free after eviction")) << dump();
    EXPECT_TRUE(logs.contains("nx_block_out_physical_range failed with error 35"));
    EXPECT_EQ(recorded().pr_block_count, 0u);
    EXPECT_EQ(free_blocks(), before - 3);
    EXPECT_EQ(nx_check(nx), 0);
}

TEST_F(Blockout, TheGuardExcludesASecondBlockOut)
{
    nx->nx_blockout_guard = 1;
    EXPECT_EQ(nx_block_out_physical_range(nx, {kBlocks - 8192, 8192}), ZE_EBUSY);
    EXPECT_EQ(recorded().pr_block_count, 0u);
    nx->nx_blockout_guard = 0;
}

TEST_F(Blockout, ARangeLargerThanTheSpaceLeftIsRefused)
{
    // Most of the container in use: a range of half of it cannot be emptied.
    uint64_t xid = 0, at = 0, got = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    uint64_t want = free_blocks() - 4096;
    while (want) {
        at = 0;
        ASSERT_EQ(spaceman_alloc(nx, 0, want, xid, &at, &got), 0);
        want -= got;
    }
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    logs.clear();
    EXPECT_EQ(nx_block_out_physical_range(nx, {kBlocks / 2, kBlocks / 2}), ZE_EINVAL);
    EXPECT_TRUE(logs.contains("which is larger than max allowed eviction range")) << dump();
    EXPECT_EQ(recorded().pr_block_count, 0u);
}

TEST_F(Blockout, AVolumeWithASnapshotRefusesTheBlockOut)
{
    // The snapshot count is all a block-out looks at.
    zemt_t *fs = nullptr;
    ASSERT_EQ(make_volume(nx, VolumeOptions{}, &fs), 0);
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(zemt_svc_modify(fs, xid), 0);
    zemt_sb(fs)->zemt_num_snapshots = 1;
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    put_volume(fs);
    logs.clear();
    EXPECT_EQ(nx_block_out_physical_range(nx, {kBlocks - 8192, 8192}), ZE_EPERM);
    EXPECT_TRUE(logs.contains("num of snapshots 1")) << dump();
    EXPECT_EQ(recorded().pr_block_count, 0u);
}

TEST_F(Blockout, AVolumeWithoutFileDataMovesOutWithTheContainer)
{
    const uint64_t before = free_blocks();
    zemt_t *fs = nullptr;
    VolumeOptions o;
    o.root_dirs = true;
    // Space taken first puts the volume's trees high in the container.
    const uint64_t filler = alloc_at(1, kBlocks / 4);
    ASSERT_EQ(make_volume(nx, o, &fs), 0);
    const uint64_t omap_at = zemt_sb(fs)->zemt_omap_oid, extentref_at = zemt_sb(fs)->zemt_extentref_tree_oid;
    put_volume(fs);
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(spaceman_free(nx, filler, kBlocks / 4, xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_WAIT), 0);
    const uint64_t with_volume = free_blocks();
    // Everything above the first eighth: the volume's trees and object map
    // were placed wherever the allocator put them.
    const uint64_t start = kBlocks / 8;
    ASSERT_GE(omap_at, start);
    ASSERT_GE(extentref_at, start);
    logs.clear();
    ASSERT_EQ(nx_block_out_physical_range(nx, {start, kBlocks - start}), 0) << dump();
    ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_WAIT), 0);
    EXPECT_EQ(nx_check(nx), 0) << dump();
    remount();
    EXPECT_EQ(nx_check(nx), 0);
    EXPECT_EQ(free_blocks(), with_volume);
    EXPECT_LT(with_volume, before);
    ASSERT_EQ(zemt_get(nx, nx->nx_raw->nx_fs_oid[0], &fs), 0);
    EXPECT_LT(zemt_sb(fs)->zemt_omap_oid, start);
    EXPECT_LT(zemt_sb(fs)->zemt_extentref_tree_oid, start);
    zemt_release(fs);
}

TEST_F(Blockout, AMountWithARecordedRangeAndNoMappingTreeOnlyUnsetsIt)
{
    const uint64_t before = free_blocks();
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(spaceman_set_block_out_range(nx, {kBlocks - 8192, 8192}, xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    EXPECT_LT(free_blocks(), before);
    remount();
    EXPECT_EQ(recorded().pr_block_count, 0u);
    EXPECT_EQ(free_blocks(), before);
    EXPECT_EQ(nx_check(nx), 0);
    // A read-only mount leaves a recorded range alone.
    xid = 0;
    ASSERT_EQ(tx_enter(nx, &xid), 0);
    ASSERT_EQ(spaceman_set_block_out_range(nx, {kBlocks - 8192, 8192}, xid), 0);
    ASSERT_EQ(tx_leave(nx, xid, TXF_COMMIT | TXF_WAIT), 0);
    nx_unmount(nx);
    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(recorded().pr_block_count, 8192u);
}

} // namespace
