// Extent reference counts on a real volume in a mounted container: blocks
// the space manager hands out are recorded, shared and released; the last
// release frees them through the space manager and the volume's counters,
// and the container checks clean afterwards. In demonstration mode too.
#include <gtest/gtest.h>

#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_check.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t OWNER = 16;

// Runs body(xid) in a container transaction with the volume prepared for
// change; the result is the body's, else that of leaving.
template <typename F> int in_tx(nx_t *nx, zemt_t *fs, F body)
{
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    if (err)
        return err;
    err = zemt_svc_modify(fs, xid);
    if (!err)
        err = body(xid);
    const int left = tx_leave(nx, xid, 0x4);
    return err ? err : left;
}

class PhysExtentVolume : public ::testing::TestWithParam<const char *> {};

TEST_P(PhysExtentVolume, LastReleaseFreesThroughTheSpaceManager)
{
    VolumeFixture v({}, 32768, GetParam());
    ASSERT_EQ(v.setup_error, 0);
    EXPECT_EQ(v.nx->nx_demo_mode != 0, GetParam() != nullptr);
    zemt_t *fs = v.fs;
    zemt_sb_t *sb = fs->zm_sb;
    const bool demo = GetParam() != nullptr;
    const uint64_t freed0 = sb->zemt_total_blocks_freed;
    uint64_t p = 0;
    ASSERT_EQ(in_tx(v.nx, fs, [&](uint64_t xid) {
                  uint64_t got = 0;
                  int err = spaceman_alloc(fs, 0, 30, xid, &p, &got);
                  if (!err && got != 30)
                      err = ZE_ENOSPC;
                  if (!err)
                      err = allocate_phys_range(fs, xid, p, 30, OWNER);
                  // A clone shares the middle third.
                  return err ? err : reference_phys_range(fs, xid, p + 10, 10);
              }),
              0);
    const uint64_t alloc1 = sb->zemt_fs_alloc_count;
    jobj_phys_ext_t pe;
    ASSERT_EQ(lookup_phys_extent(fs, FS_TREE_EXTENTREF, p + 15, &pe), 0);
    EXPECT_EQ(pe.refcnt, 2);
    EXPECT_EQ(nx_check(v.nx), 0);

    ASSERT_EQ(in_tx(v.nx, fs, [&](uint64_t xid) { return dereference_phys_range(fs, xid, p, 30); }), 0);
    // The outer thirds went; the middle one is still referenced once.
    EXPECT_EQ(sb->zemt_total_blocks_freed - freed0, 20u);
    if (!demo) {
        EXPECT_EQ(alloc1 - sb->zemt_fs_alloc_count, 20u);
    }
    EXPECT_EQ(lookup_phys_extent(fs, FS_TREE_EXTENTREF, p, &pe), ZE_ENOENT);
    ASSERT_EQ(lookup_phys_extent(fs, FS_TREE_EXTENTREF, p + 10, &pe), 0);
    EXPECT_EQ(pe.hdr.oid, p + 10);
    EXPECT_EQ(pe.len, 10u);
    EXPECT_EQ(pe.refcnt, 1);

    ASSERT_EQ(in_tx(v.nx, fs, [&](uint64_t xid) { return dereference_phys_range(fs, xid, p + 10, 10); }), 0);
    EXPECT_EQ(sb->zemt_total_blocks_freed - freed0, 30u);
    EXPECT_EQ(lookup_phys_extent(fs, FS_TREE_EXTENTREF, p + 10, &pe), ZE_ENOENT);
    // Demonstration mode frees on the space manager's private copy only.
    if (!demo) {
        EXPECT_EQ(alloc1 - sb->zemt_fs_alloc_count, 30u) << "the volume's allocation count gave the blocks back";
    }
    EXPECT_EQ(nx_check(v.nx), 0);

    // Blocks without a record: without snapshots a dereference changes
    // nothing, while demonstration mode records the gap as an Update.
    ASSERT_EQ(in_tx(v.nx, fs, [&](uint64_t xid) { return dereference_phys_range(fs, xid, p, 2); }), 0);
    if (!demo) {
        EXPECT_EQ(lookup_phys_extent(fs, FS_TREE_EXTENTREF, p, &pe), ZE_ENOENT);
    } else {
        ASSERT_EQ(lookup_phys_extent(fs, FS_TREE_EXTENTREF, p, &pe), 0);
        EXPECT_EQ(pe.hdr.state, PEXT_KIND_UPDATE);
        EXPECT_EQ(pe.owning_obj_id, PEXT_OWNER_SNAP_GAP);
        EXPECT_EQ(pe.refcnt, -1);
    }
}

INSTANTIATE_TEST_SUITE_P(Mounts, PhysExtentVolume, ::testing::Values(nullptr, "demomode"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             return std::string(i.param ? "Demo" : "Plain");
                         });

} // namespace
