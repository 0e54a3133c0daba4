// Reap of a deleted volume: emptying extent-reference trees in batches, the
// reap state checks, and a whole volume with a snapshot reaped by the
// reaper back to the free count of before it existed.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nx/nx_mount.h"
#include "nx/jobj/phys_extent.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap_snapshot.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// A transaction that can be ended early by leave(), which hands back the result, or by the
// destructor, which discards it. The result of entering is kept in err for the test to check.
struct Tx {
    nx_t *nx;
    uint64_t xid = 0;
    int err;
    explicit Tx(nx_t *n) : nx(n) { err = tx_enter(nx, &xid); }
    int leave(uint32_t flags = 0x4)
    {
        int e = tx_leave(nx, xid, flags);
        // Cleared even if tx_leave failed, so the destructor does not leave the same transaction a
        // second time.
        nx = nullptr;
        return e;
    }
    ~Tx()
    {
        // Reached when leave() was not called, for instance when a failed ASSERT returns from the
        // test in the middle of the block.
        if (nx)
            tx_leave(nx, xid, 0x4);
    }
};

uint64_t free_count(nx_t *nx) { return volume_free_count(nx); }
// A failed ASSERT returns from this helper only; the calling test records the failure and goes on.
void settle(nx_t *nx) { ASSERT_TRUE(settle_frees(nx)); }

// Inserts a raw record, keyed by its first block. The value's first word holds the length in the
// low 60 bits and the kind in the top four, so len must stay below 2^60. Nothing is allocated
// here, which lets a test describe blocks that do not exist.
int put_extent(tree_t *t, uint64_t block, uint64_t len, uint8_t kind, uint64_t owner, int32_t refcnt, uint64_t xid)
{
    phys_ext_key_t k{jkey_make(block, JOBJ_PHYS_EXTENT)};
    phys_ext_val_t v{len | uint64_t(kind) << 60, owner, refcnt};
    return tree_insert(t, 0, &k, sizeof k, &v, sizeof v, xid);
}

// Allocates count single blocks for the volume and records each as a New
// extent of the given tree; returns the blocks.
std::vector<uint64_t> allocate_extents(zemt_t *fs, tree_t *t, uint64_t count, uint64_t xid)
{
    std::vector<uint64_t> blocks;
    // The allocator may return a shorter run than asked for, so the loop asks again for the
    // remainder.
    while (blocks.size() < count) {
        uint64_t p = 0, got = 0;
        EXPECT_EQ(spaceman_alloc(fs, 0, count - blocks.size(), xid, &p, &got), 0);
        // An empty answer would otherwise loop forever. The returned vector is then shorter than
        // count.
        if (!got)
            break;
        for (uint64_t i = 0; i < got; i++) {
            // One record per block, even within a run, so the number of records to reap equals the
            // number of blocks.
            EXPECT_EQ(put_extent(t, p + i, 1, PEXT_KIND_NEW, 1000 + i, 1, xid), 0);
            blocks.push_back(p + i);
        }
    }
    // The volume's running total is raised by hand, so callers first make the superblock
    // modifiable in the same transaction with zemt_svc_modify.
    fs->zm_sb->zemt_total_blocks_alloced += blocks.size();
    return blocks;
}

// One call emptying the volume's own extent-reference tree, in a transaction.
int reap_live_tree(VolumeFixture &v, zemt_reap_state_t *st, uint64_t *freed)
{
    // Each call gets its own transaction, closed on return. Progress between calls lives in st, so
    // the caller passes the same state again, while *freed restarts at 0 and reports one call
    // alone.
    Tx t(v.nx);
    *freed = 0;
    const zemt_sb_t *sb = v.fs->zm_sb;
    return zemt_reap_extentref_blocks(v.fs, t.xid, sb->zemt_extentref_tree_oid, sb->zemt_extentref_tree_type, freed,
                                      st);
}

} // namespace

TEST(ZemtReap, ExtentrefTreeEmptiesInBatches)
{
    VolumeFixture v({}, 65536);
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    zemt_sb_t *sb = fs->zm_sb;
    {
        Tx t(v.nx);
        ASSERT_EQ(t.err, 0);
        ASSERT_EQ(zemt_svc_modify(fs, t.xid), 0);
        tree_t *er = nullptr;
        ASSERT_EQ(fs_get_tree(fs, FS_TREE_EXTENTREF, t.xid, 0, &er), 0);
        ASSERT_EQ(allocate_extents(fs, er, 20000, t.xid).size(), 20000u);
        obj_release(er);
        ASSERT_EQ(t.leave(), 0);
    }
    // The volume lets go of its cached trees before the reap works on one of them directly.
    zemt_release_cached_trees(fs);
    const uint64_t alloc_before = sb->zemt_fs_alloc_count;
    zemt_reap_state_t st{};
    uint64_t freed = 0;
    // 36 means the batch is full and the call must be repeated. Of 20000 blocks the first call
    // frees 16385 and notes where to go on; the second frees the remaining 3615 and returns 0. The
    // superblock's freed total adds up over both calls.
    EXPECT_EQ(reap_live_tree(v, &st, &freed), 36);
    EXPECT_EQ(freed, 16385u);
    EXPECT_EQ(sb->zemt_total_blocks_freed, 16385u);
    EXPECT_EQ(sb->zemt_fs_alloc_count, alloc_before - 16385);
    EXPECT_NE(st.zrs_resume, 0u);
    EXPECT_EQ(reap_live_tree(v, &st, &freed), 0);
    EXPECT_EQ(freed, 20000u - 16385u);
    EXPECT_EQ(sb->zemt_total_blocks_freed, 20000u);
}

TEST(ZemtReap, SkipsOtherKindsSentinelsAndFailedFrees)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    zemt_sb_t *sb = fs->zm_sb;
    const uint64_t nblocks = v.nx->nx_raw->nx_block_count;
    uint64_t kept[3] = {};
    {
        Tx t(v.nx);
        ASSERT_EQ(zemt_svc_modify(fs, t.xid), 0);
        tree_t *er = nullptr;
        ASSERT_EQ(fs_get_tree(fs, FS_TREE_EXTENTREF, t.xid, 0, &er), 0);
        allocate_extents(fs, er, 4, t.xid);
        // Allocated blocks under records that must not be freed.
        for (int i = 0; i < 3; i++) {
            // These blocks are really allocated, so freeing one by mistake would succeed and push
            // the freed count above 4.
            uint64_t p = 0, got = 0;
            ASSERT_EQ(spaceman_alloc(fs, 0, 1, t.xid, &p, &got), 0);
            kept[i] = p;
        }
        ASSERT_EQ(put_extent(er, kept[0], 1, PEXT_KIND_UPDATE, 7, 1, t.xid), 0);
        // The kind is New, as for the blocks that do get freed; here and in the next record it is
        // the owner value alone that marks a gap to be passed over.
        ASSERT_EQ(put_extent(er, kept[1], 1, PEXT_KIND_NEW, PEXT_OWNER_REF_GAP, 1, t.xid), 0);
        ASSERT_EQ(put_extent(er, kept[2], 1, PEXT_KIND_NEW, PEXT_OWNER_SNAP_GAP, 1, t.xid), 0);
        // A damaged record: its blocks lie past the container's end.
        ASSERT_EQ(put_extent(er, nblocks - 2, 10, PEXT_KIND_NEW, 9, 1, t.xid), 0);
        obj_release(er);
        ASSERT_EQ(t.leave(), 0);
    }
    zemt_release_cached_trees(fs);
    const uint64_t alloc_before = sb->zemt_fs_alloc_count;
    zemt_reap_state_t st{};
    uint64_t freed = 0;
    // The damaged record is logged and skipped; everything else goes on.
    EXPECT_EQ(reap_live_tree(v, &st, &freed), 0);
    EXPECT_EQ(freed, 4u);
    EXPECT_EQ(sb->zemt_total_blocks_freed, 4u);
    EXPECT_EQ(sb->zemt_fs_alloc_count, alloc_before - 4); // only the four live New extents
    // The damaged record has the highest key in the tree. The resume point standing there shows
    // that the reap moved past a failed free instead of stopping before it.
    EXPECT_EQ(st.zrs_resume, nblocks - 2);
}

TEST(ZemtReap, StateChecks)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    Tx t(v.nx);
    // The phase occupies bytes 16 to 19 of the state, so a 19-byte buffer cuts it off and is
    // refused with 28.
    uint8_t small[19] = {};
    EXPECT_EQ(zemt_reap(&v.fs->zm_obj, 0, small, sizeof small, t.xid), 28);
    uint8_t state[24] = {};
    // A buffer of sufficient size with phase 5 is refused as well, this time with 5.
    const uint32_t phase = 5;
    std::memcpy(state + 16, &phase, 4);
    EXPECT_EQ(zemt_reap(&v.fs->zm_obj, 0, state, sizeof state, t.xid), 5);
}

TEST(ZemtReap, WholeVolumeWithSnapshotGoesBackToTheFreeCount)
{
    // Runs the whole scenario for both storage types of the volume's trees.
    for (uint32_t type : {0x2u, 0x4u}) {
        SCOPED_TRACE(type);
        // The last argument keeps the fixture from making a volume, so the baseline can be taken
        // on a container without one.
        VolumeFixture v({}, 65536, nullptr, false);
        ASSERT_EQ(v.setup_error, 0);
        nx_t *nx = v.nx;
        // Pending frees are completed first; otherwise they would raise the free count later and
        // the comparison with the baseline would be off.
        settle(nx);
        const uint64_t baseline = free_count(nx);

        VolumeOptions o;
        o.fs_tree_type = type;
        o.extentref_tree_type = OBJ_PHYSICAL | type;
        o.snap_meta_tree_type = OBJ_PHYSICAL | type;
        zemt_t *fs = nullptr;
        ASSERT_EQ(make_volume(nx, o, &fs), 0);
        ASSERT_EQ(mount_volume(fs), 0);
        // Remembered now, because fs is given up before the deletion, which finds the volume by
        // its slot.
        const uint32_t slot = fs->zm_sb->zemt_fs_index;
        {
            Tx t(nx);
            ASSERT_EQ(zemt_svc_modify(fs, t.xid), 0);
            tree_t *er = nullptr;
            ASSERT_EQ(fs_get_tree(fs, FS_TREE_EXTENTREF, t.xid, 0, &er), 0);
            allocate_extents(fs, er, 17000, t.xid); // more than one batch: the reaper calls again
            obj_release(er);
            ASSERT_EQ(t.leave(0x5), 0);
        }
        // A snapshot: the map's snapshot, its own extent-reference tree with
        // blocks of its own, a physical copy of the superblock and the
        // SnapMetadata record naming them.
        uint64_t snap_xid = 0;
        ASSERT_EQ(omap_snapshot_create(fs, &snap_xid), 0);
        {
            Tx t(nx);
            ASSERT_EQ(zemt_svc_modify(fs, t.xid), 0);
            const uint32_t bs = nx_block_size(nx);
            tree_t *ser = nullptr;
            ASSERT_EQ(tree_create(fs, OBJ_PHYSICAL | type, 0, 0x52, OBJ_SUBTYPE_EXTENTREF_TREE, bs, 0, 0,
                                  fs_key_compare, t.xid, &ser),
                      0);
            allocate_extents(fs, ser, 200, t.xid);
            obj_class_t row;
            obj_class_lookup(OBJ_TYPE_FS, nullptr, &row);
            obj_t *copy = nullptr;
            ASSERT_EQ(obj_create(nx->nx_cache, OBJ_PHYSICAL, 0, &row, nullptr, bs, nullptr, t.xid, &copy), 0);
            // Only the part after the object header is copied. The copy keeps the header
            // obj_create gave it, with its own object id, which the snapshot record stores below.
            std::memcpy(static_cast<uint8_t *>(copy->o_phys) + sizeof(obj_phys_t),
                        reinterpret_cast<uint8_t *>(fs->zm_sb) + sizeof(obj_phys_t), bs - sizeof(obj_phys_t));
            ASSERT_EQ(obj_dirty(copy, t.xid, 0), 0);
            jobj_snap_metadata_t *sm =
                reinterpret_cast<jobj_snap_metadata_t *>(jobj_alloc(JOBJ_SNAP_METADATA, 0, snap_xid));
            sm->extentref_tree_oid = obj_oid(ser);
            sm->extentref_tree_type = OBJ_PHYSICAL | type;
            sm->sblock_oid = obj_oid(copy);
            // The record stores object ids, not pointers, so both objects can be released once
            // their ids have been read.
            obj_release(copy);
            obj_release(ser);
            ASSERT_EQ(insert_jobj(fs, FS_TREE_SNAP_META, &sm->hdr, t.xid), 0);
            jobj_release(&sm->hdr);
            // The snapshot is put together by hand, so the count in the superblock has to be set
            // by hand too.
            fs->zm_sb->zemt_num_snapshots = 1;
            ASSERT_EQ(t.leave(0x5), 0);
        }
        // Confirms that the hand-made snapshot is consistent, so that a failure after the reap can
        // be blamed on the reap.
        ASSERT_EQ(nx_check(nx), 0);

        // Deletion: the slot is cleared and the volume handed to the reaper.
        put_volume(fs);
        uint64_t reap_id = 0;
        ASSERT_EQ(zemt_deletefs(nx, slot, &reap_id), 0);
        EXPECT_EQ(nx->nx_raw->nx_fs_oid[slot], 0u);
        ASSERT_EQ(nx_reaper(nx, reap_id), 0);
        // Blocks freed by the reaper may still be pending, so they are settled before the count is
        // compared.
        settle(nx);
        EXPECT_EQ(free_count(nx), baseline);
        EXPECT_EQ(nx_check(nx), 0);
        ASSERT_EQ(v.remount(), 0);
        // Read through v.nx and not nx, since the remount may have replaced the container object.
        // The same count now shows that the result also reached the disk.
        EXPECT_EQ(free_count(v.nx), baseline);
        EXPECT_EQ(nx_check(v.nx), 0);
    }
}
