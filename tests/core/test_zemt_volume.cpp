// The volume object on a real container: superblock layout on disk, the
// class row and services, checkpoint traversal through commit and load, the
// checker's volume step and the modified-by history.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/omap.h"
#include "nx/omap_snapshot.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Most tests here build a container with one volume through VolumeFixture, change it through
// transactions or volume calls, and judge the result from the raw device bytes, the in-memory
// object or nx_check. Tree changes go through insert_inode_record, which leaves its transaction
// with flag 0x4, as commit does. A remount loads the volume anew, so tests take v.fs and its
// superblock from the fixture again afterwards. Each fixture's setup_error is asserted before the
// volume is used.
uint64_t le64_at(const std::vector<uint8_t> &b, size_t off)
{
    uint64_t v;
    // Copying avoids a misaligned typed load; the bytes keep host order, so the value is right
    // only on a little-endian host.
    std::memcpy(&v, b.data() + off, 8);
    return v;
}
uint32_t le32_at(const std::vector<uint8_t> &b, size_t off)
{
    uint32_t v;
    std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The volume superblock's block as the device holds it.
std::vector<uint8_t> raw_superblock(VolumeFixture &v)
{
    uint64_t paddr = 0, found = 0;
    uint32_t flags = 0;
    // The superblock has no fixed address, so its object id is resolved through the container's
    // map. ASSERT macros return void and cannot be used in a helper that returns a vector, so a
    // failure is recorded and the read still runs.
    EXPECT_EQ(omap_get_mapping(v.nx, v.fs_oid, 0, &paddr, &flags, &found), 0);
    std::vector<uint8_t> b(4096);
    v.dev->read_bytes(paddr * 4096, b.data(), b.size());
    return b;
}

// Runs a transaction that adds no change of its own. If tx_enter fails there is nothing to leave,
// so its error is returned at once.
int commit(nx_t *nx)
{
    uint64_t xid = 0;
    int err = tx_enter(nx, &xid);
    return err ? err : tx_leave(nx, xid, 0x4);
}

// One record into the root tree, committed.
int insert_inode_record(zemt_t *fs, uint64_t oid)
{
    uint64_t xid = 0;
    int err = tx_enter(fs->zm_nx, &xid);
    if (err)
        return err;
    jobj_t *j = jobj_alloc(JOBJ_DSTREAM_ID, 0, oid);
    // The count 3 is the marker that the lookup after a remount compares against.
    reinterpret_cast<jobj_dstream_id_t *>(j)->refcnt = 3;
    err = insert_jobj(fs, FS_TREE_ROOT, j, xid);
    jobj_release(j);
    // The transaction is left even when the insert failed, since it was entered; the insert's
    // error then wins over the one from leaving.
    int lerr = tx_leave(fs->zm_nx, xid, 0x4);
    return err ? err : lerr;
}

} // namespace

TEST(ZemtVolume, SuperblockOnDiskAfterCommitAndRemount)
{
    VolumeOptions o;
    o.name = "Vol1";
    VolumeFixture v(o);
    ASSERT_EQ(v.setup_error, 0);
    // Saved before the remount, so that both the disk bytes and the reloaded object are compared
    // with the values from creation.
    const uint64_t omap = v.fs->zm_sb->zemt_omap_oid, root = v.fs->zm_sb->zemt_root_tree_oid;
    ASSERT_EQ(commit(v.nx), 0);
    ASSERT_EQ(v.remount(), 0); // the fix-up runs over the volume
    std::vector<uint8_t> b = raw_superblock(v);
    // Offsets are plain numbers, not struct members, so a field that moves in the struct fails
    // here even if writer and reader still agree with each other.
    EXPECT_EQ(std::memcmp(b.data() + 32, "ZESB", 4), 0);
    EXPECT_EQ(le32_at(b, 24), OBJ_TYPE_FS);
    EXPECT_EQ(le32_at(b, 36), 0u);                // slot
    EXPECT_EQ(le64_at(b, 56), 0u);                // case-sensitive
    EXPECT_EQ(le32_at(b, 116), 0x2u);             // root tree type
    EXPECT_EQ(le32_at(b, 120), 0x40000002u);      // extentref tree type
    EXPECT_EQ(le64_at(b, 128), omap);
    EXPECT_EQ(le64_at(b, 136), root);
    EXPECT_NE(le64_at(b, 144), 0u);
    EXPECT_NE(le64_at(b, 152), 0u);
    EXPECT_EQ(le64_at(b, 176), 16u);              // next object id
    EXPECT_EQ(le64_at(b, 264), ZEMT_FS_UNENCRYPTED);
    // The formatted-by record starts at 272 and its timestamp follows 32 bytes of id, hence 304.
    EXPECT_NE(le64_at(b, 272 + 32), 0u);          // formatted-by timestamp
    EXPECT_STREQ(reinterpret_cast<const char *>(b.data() + 704), "Vol1");
    EXPECT_EQ(le32_at(b, 960), 3u);               // next document id
    // The reloaded object reads the same through its layout.
    EXPECT_EQ(v.fs->zm_sb->zemt_omap_oid, omap);
    EXPECT_EQ(v.fs->zm_nx, v.nx);
    EXPECT_EQ(nx_check(v.nx), 0);
}

TEST(ZemtVolume, RecordsSurviveRemountOnBothTreeKinds)
{
    for (uint32_t type : {0x2u, 0x4u}) {
        SCOPED_TRACE(type);
        VolumeOptions o;
        // The root tree takes the bare type, while the other two trees add OBJ_PHYSICAL to it.
        o.fs_tree_type = type;
        o.extentref_tree_type = OBJ_PHYSICAL | type;
        o.snap_meta_tree_type = OBJ_PHYSICAL | type;
        VolumeFixture v(o);
        ASSERT_EQ(v.setup_error, 0);
        // Each insert is a transaction of its own, so ids 100 to 139 make 40 commits per tree
        // type.
        for (uint64_t id = 100; id < 140; id++)
            ASSERT_EQ(insert_inode_record(v.fs, id), 0);
        // On untrusted storage the load also runs the recent check, which
        // now walks the volume's map and physical trees.
        v.close();
        // Must be set between close and remount, because the load is what acts on it.
        v.dev->set_external(true);
        ASSERT_EQ(v.remount(), 0);
        for (uint64_t id = 100; id < 140; id++) {
            jobj_t *q = jobj_alloc(JOBJ_DSTREAM_ID, 0, id), *found = nullptr;
            ASSERT_EQ(lookup_jobj_current(v.fs, FS_TREE_ROOT, 0, q, &found), 0) << id;
            EXPECT_EQ(reinterpret_cast<jobj_dstream_id_t *>(found)->refcnt, 3u);
            jobj_release(found);
            jobj_release(q);
        }
        EXPECT_EQ(nx_check(v.nx), 0);
        // The class row's checkpoint entries walk the real volume.
        EXPECT_EQ(obj_checkpoint_fixup_by_type(v.nx, &v.fs->zm_obj, v.nx), 0);
        EXPECT_EQ(obj_checkpoint_traverse_by_type(v.nx, 1, &v.fs->zm_obj, nullptr), 0);
    }
}

TEST(ZemtVolume, ServicesReachTheVolume)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    const obj_cache_services_t *svc = obj_cache_services();
    zemt_t *fs = v.fs;
    EXPECT_EQ(svc->fs_base(fs), fs);
    EXPECT_TRUE(svc->fs_unencrypted(fs));
    EXPECT_FALSE(svc->fs_unmounted(fs));
    // Comparing addresses shows that the service hands out the live field and not a copy; the
    // record and space services are checked the same way.
    EXPECT_EQ(svc->fs_crypto_state(fs), &fs->zm_meta_crypto);
    EXPECT_TRUE(crypto_state_is_unencrypted(&fs->zm_meta_crypto));
    EXPECT_EQ(svc->vol_fs_records(fs), &fs->zm_rec);
    fs_space_fields_t f{};
    ASSERT_EQ(svc->fs_space(fs, &f), 0);
    EXPECT_EQ(f.fsf_alloc_count, &fs->zm_sb->zemt_fs_alloc_count);
    EXPECT_GT(*f.fsf_alloc_count, 0u); // the object map and trees
    pthread_mutex_t *lock = nullptr;
    uint64_t *oid = nullptr;
    ASSERT_EQ(svc->fs_omap_state(fs, &lock, &oid), 0);
    EXPECT_EQ(*oid, fs->zm_sb->zemt_omap_oid);
    // Getting a volume that is already loaded must yield the same object, not a second one;
    // fs_release gives back the reference this took.
    zemt_t *again = nullptr;
    ASSERT_EQ(svc->fs_get(v.nx, v.fs_oid, &again), 0);
    EXPECT_EQ(again, fs);
    svc->fs_release(again);
    // A cached volume object holds a reference on its container.
    EXPECT_GE(v.nx->nx_o.o_refcnt, 1u);
}

TEST(ZemtVolume, ModifiedByHistory)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    // Nine ids go into eight slots with the newest first: after "i", slot 0 holds "i", slot 7
    // holds "b", and "a" has dropped out.
    for (char c = 'a'; c <= 'i'; c++) {
        std::string id(1, c);
        ASSERT_EQ(zemt_update_modified_by(v.fs, id.c_str()), 0);
    }
    zemt_sb_t *sb = v.fs->zm_sb;
    EXPECT_STREQ(sb->zemt_modified_by[0].id, "i");
    EXPECT_STREQ(sb->zemt_modified_by[7].id, "b");
    EXPECT_NE(sb->zemt_modified_by[0].timestamp, 0u);
    // Newer entries may share a transaction with older ones, so the ids need only not decrease
    // with age order.
    EXPECT_GE(sb->zemt_modified_by[0].last_xid, sb->zemt_modified_by[7].last_xid);
    EXPECT_NE(sb->zemt_modified_by[0].last_xid, 0u);

    const std::string longid(40, 'x');
    ASSERT_EQ(zemt_update_modified_by(v.fs, longid.c_str()), 0);
    // The id field keeps 31 characters and a terminating zero, so 40 are cut to 31.
    EXPECT_EQ(std::string(sb->zemt_modified_by[0].id), longid.substr(0, 31));
    EXPECT_EQ(sb->zemt_modified_by[1].id[0], 'i');

    ASSERT_EQ(v.remount(), 0);
    // The earlier pointer belongs to the superblock from before the remount and must not be used
    // any more.
    sb = v.fs->zm_sb;
    EXPECT_EQ(std::string(sb->zemt_modified_by[0].id), longid.substr(0, 31));
    v.fs->zm_readonly = 1;
    zemt_modified_by_t before[ZEMT_MODIFIED_BY_COUNT];
    std::memcpy(before, sb->zemt_modified_by, sizeof before);
    // On a read-only volume the call returns 1 and must leave all the entries byte for byte as
    // they were.
    EXPECT_EQ(zemt_update_modified_by(v.fs, "ro"), 1);
    EXPECT_EQ(std::memcmp(before, sb->zemt_modified_by, sizeof before), 0);
}

TEST(ZemtVolume, CheckFindsATreeNewerThanTheSpaceManager)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    ASSERT_EQ(nx_check(v.nx), 0);
    obj_t *t = nullptr;
    ASSERT_EQ(fs_get_tree_current(v.fs, FS_TREE_EXTENTREF, 0, &t), 0);
    const uint64_t saved = t->o_xid;
    // Only the in-memory tree object is changed, with no commit; 2^40 lies far above any
    // transaction id this small container reaches.
    t->o_xid = 1ull << 40; // as if written after the space manager
    EXPECT_EQ(nx_check(v.nx), 22);
    // Restored before the reference is dropped, so the final passing check shows that this id
    // alone caused the 22.
    t->o_xid = saved;
    obj_release(t);
    EXPECT_EQ(nx_check(v.nx), 0);
}

TEST(ZemtVolume, EncryptedVolumeSkipsTheRootTreeCheck)
{
    VolumeOptions o;
    o.encrypted = true;
    VolumeFixture v(o);
    ASSERT_EQ(v.setup_error, 0);
    // No flag is set, so ZEMT_FS_UNENCRYPTED is absent, which is what marks the volume as
    // encrypted.
    EXPECT_EQ(v.fs->zm_sb->zemt_fs_flags, 0u);
    EXPECT_NE(v.fs->zm_crypto_cache, nullptr);
    ASSERT_EQ(commit(v.nx), 0);
    EXPECT_EQ(nx_check(v.nx), 0);
    ASSERT_EQ(v.remount(), 0);
    EXPECT_EQ(nx_check(v.nx), 0);
}

TEST(ZemtVolume, SnapshotPrepareStoresAndSnapshotsTheMap)
{
    VolumeOptions o;
    o.fs_tree_type = 0x4;
    VolumeFixture v(o);
    ASSERT_EQ(v.setup_error, 0);
    ASSERT_EQ(insert_inode_record(v.fs, 300), 0);
    uint64_t xid = 0, snap = 0;
    ASSERT_EQ(tx_enter(v.nx, &xid), 0);
    // Runs inside an open transaction, whose id becomes the snapshot's id; the transaction is left
    // only after that.
    ASSERT_EQ(zemt_snapshot_prepare(v.fs, xid, &snap), 0);
    EXPECT_EQ(snap, xid);
    ASSERT_EQ(tx_leave(v.nx, xid, 0x4), 0);
    uint64_t first = 0;
    // Searching from 0 finds the lowest snapshot id, here the only one taken.
    ASSERT_EQ(omap_find_next_snapshot_xid(v.fs, 0, &first), 0);
    EXPECT_EQ(first, snap);
    ASSERT_EQ(v.remount(), 0);
    EXPECT_EQ(nx_check(v.nx), 0);
}

TEST(ZemtVolume, ClassRowAndHooks)
{
    obj_class_t row;
    ASSERT_EQ(obj_class_lookup(OBJ_TYPE_FS, nullptr, &row), 0);
    EXPECT_EQ(row.oc_mem_size, sizeof(zemt_t));
    EXPECT_EQ(row.oc_init_new, zemt_fs_init);
    EXPECT_EQ(row.oc_reap, zemt_reap);
    // Elements of 64 bits give the buffer the alignment that a superblock's 8-byte fields need.
    std::vector<uint64_t> buf(4096 / 8, ~0ull);
    std::memset(buf.data(), 0, 4096);
    ASSERT_EQ(zemt_fs_init(buf.data(), 4096, nullptr), 0);
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t *>(buf.data()) + 32, "ZESB", 4), 0);
    // A block of 512 bytes is too small for the superblock and is refused with 22.
    EXPECT_EQ(zemt_fs_init(buf.data(), 512, nullptr), 22);

    EXPECT_FALSE(zemt_stop_requested());
    EXPECT_FALSE(fs_abort_requested());
    zemt_set_stop_requested(true);
    fs_set_abort_requested(true);
    EXPECT_TRUE(zemt_stop_requested());
    EXPECT_TRUE(fs_abort_requested());
    // The setters take no volume, so the flags are shared by the process and would stay set for
    // tests that run later.
    zemt_set_stop_requested(false);
    fs_set_abort_requested(false);
}
