// Purgatory clean-up and hostile records: objects waiting in the private
// directory lose their data and records, bad entries are counted and
// removed, clone work of this mount is left alone, and looping directory
// statistics or directory trees end with 92 instead of walking forever.
#include <gtest/gtest.h>

#include <string>

#include "nx/core_errors.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/jobj/dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_check.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Sets up a new fixture volume for each test, mixes regular calls such as create_object and
// move_to_purgatory with records inserted by hand, then runs the routine under test and checks
// what is left. Record changes made here sit between fs_tx_enter and fs_tx_leave, which must get
// the same mode and numbers, and the xid from the first goes to the changes inside. Inodes from
// create and fs_get_inode are held by the test until inode_release.
VolumeOptions with_dirs(bool ci = false) { return with_root_dirs(ci); }

jobj_inode_t *create(zemt_t *fs, jobj_inode_t *parent, const std::string &name, uint16_t mode = 0100644)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, parent, name, mode, &err);
    EXPECT_EQ(err, 0) << name;
    return ino;
}

// Adds only the directory record, in a transaction of its own. Neither the parent's child count
// nor the target inode is touched, so a test can name an inode that does not exist and must adjust
// the count itself where it matters.
void put_drec(zemt_t *fs, uint64_t dir, const std::string &name, uint64_t file, uint16_t type)
{
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid), 0);
    jobj_drec_t *d = nullptr;
    ASSERT_EQ(alloc_drec(fs, 1, u8(name), name.size(), dir, file, &d), 0);
    d->flags = type;
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid), 0);
}

// The pointer is compared with null after its release but not followed.
bool inode_exists(zemt_t *fs, uint64_t id)
{
    jobj_inode_t *i = fs_get_inode(fs, id);
    inode_release(i);
    return i != nullptr;
}

TEST(Purgatory, CleanupRemovesWaitingObjectsAndBadEntries)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    jobj_inode_t *root = fs_root_dir(fs);
    jobj_inode_t *dir = create(fs, root, "dir", 040755);
    jobj_inode_t *inner = create(fs, dir, "inner");
    jobj_inode_t *file = create(fs, root, "file");
    // The identifiers are saved now because the inodes are released before the clean-up and the
    // checks after it need them.
    const uint64_t dir_id = dir->hdr.oid, inner_id = inner->hdr.oid, file_id = file->hdr.oid;
    // The file goes to purgatory as deletion leaves it.
    uint32_t hash;
    jobj_drec_t *d = nullptr;
    ASSERT_EQ(lookup_drec_by_name(fs, FS_ROOT_DIR_INO, u8("file"), 4, nullptr, &hash, &d), 0);
    ASSERT_EQ(fs_obj_delete(fs, root, d, file, 0, 0), 0);
    jobj_release(&d->hdr);
    // The directory with its child is moved there whole, as a rename into
    // purgatory would leave it.
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_DELETE, 3, 0, &xid), 0);
    ASSERT_EQ(lookup_drec_by_name(fs, FS_ROOT_DIR_INO, u8("dir"), 3, nullptr, &hash, &d), 0);
    ASSERT_EQ(remove_dir_entry(fs, root, dir, d, xid), 0);
    jobj_release(&d->hdr);
    ASSERT_EQ(move_to_purgatory(fs, dir, root, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_DELETE, 3, 0, xid), 0);
    // A purgatory entry naming no inode, and clone work of this mount.
    put_drec(fs, FS_PRIV_DIR_INO, "0x7777-dead", 0x7777, 8);
    fs_private_dir(fs)->nchildren_or_nlink++; // counted as a real entry is
    // With N as the next identifier, the entry gets N + 5 and the mount's starting identifier
    // becomes N - 5. The entry thus lies ten above the start, in the range of this mount, and must
    // stay although no inode has that identifier.
    const uint64_t clone_id = fs->zm_sb->zemt_next_obj_id + 5;
    put_drec(fs, FS_PRIV_DIR_INO, "clone-work", clone_id, 8);
    fs->zm_next_obj_id_at_mount = clone_id - 10;
    for (auto *i : {dir, inner, file})
        inode_release(i);

    LogCapture log;
    EXPECT_EQ(cleanup_purgatory_dir(fs), 0);
    // The two removed entries are the file and the directory; the inner file goes with its
    // directory and is not counted apart. The bad one is the entry for 0x7777.
    EXPECT_TRUE(log.contains("*** Cleaning purgatory removed 2 entries but found 1 BAD entries"));
    EXPECT_FALSE(inode_exists(fs, file_id));
    EXPECT_FALSE(inode_exists(fs, dir_id));
    EXPECT_FALSE(inode_exists(fs, inner_id));
    jobj_inode_t *pd = fs_private_dir(fs);
    EXPECT_EQ(pd->nchildren_or_nlink, 0) << "the clone entry was never counted";
    ASSERT_EQ(lookup_drec_by_name(fs, FS_PRIV_DIR_INO, u8("clone-work"), 10, nullptr, &hash, &d), 0);
    jobj_release(&d->hdr);
    EXPECT_NE(lookup_drec_by_name(fs, FS_PRIV_DIR_INO, u8("0x7777-dead"), 11, nullptr, &hash, &d), 0);
}

TEST(Purgatory, HostileCyclesEndWith92)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    jobj_inode_t *root = fs_root_dir(fs);

    // Two directory-size records chained to each other.
    jobj_inode_t *a = create(fs, root, "a", 040755);
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 3, 0, &xid), 0);
    // Record 0x900 names 0x901 as its chained key and 0x901 names 0x900, so following the chain
    // never reaches an end.
    for (uint64_t k : {0x900u, 0x901u}) {
        jobj_dir_stats_t *s = reinterpret_cast<jobj_dir_stats_t *>(jobj_alloc(JOBJ_DIR_STATS, 0, k));
        s->chained_key = k == 0x900 ? 0x901 : 0x900;
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &s->hdr, xid), 0);
        jobj_release(&s->hdr);
    }
    uint64_t key = 0x900;
    // The flag and the key field together lead the update from this inode into the chain at 0x900.
    a->internal_flags |= INODE_MAINTAIN_DIR_STATS;
    ASSERT_EQ(xfield_blob_set(&a->xfields, INO_EXT_TYPE_DIR_STATS_KEY, 0x22, &key, 8), 0);
    LogCapture log;
    EXPECT_EQ(update_dir_size_state(fs, a, 1, 100, xid), ZE_ECORRUPT);
    // Both come off again before the inode is written, so that the second half uses the directory
    // without the looping statistics.
    a->internal_flags &= ~INODE_MAINTAIN_DIR_STATS;
    xfield_blob_remove(&a->xfields, INO_EXT_TYPE_DIR_STATS_KEY);
    ASSERT_EQ(inode_update(fs, a, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 3, 0, xid), 0);

    // A directory holding its own ancestor.
    jobj_inode_t *b = create(fs, a, "b", 040755);
    // The tree now runs from a to b and, through "loop", back to a.
    put_drec(fs, b->hdr.oid, "loop", a->hdr.oid, 4);
    jobj_inode_t *bb = fs_get_inode(fs, b->hdr.oid);
    // put_drec left the child count alone, so it is raised here to match the added entry.
    bb->nchildren_or_nlink = 1;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid), 0);
    ASSERT_EQ(inode_update(fs, bb, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid), 0);
    EXPECT_EQ(recursively_remove_extents_of_dir(fs, a), ZE_ECORRUPT);
    EXPECT_TRUE(inode_exists(fs, a->hdr.oid)) << "nothing of a looping tree is taken";
    for (auto *i : {a, b, bb})
        inode_release(i);
}

TEST(Purgatory, OddRecordsDoNotCrash)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    jobj_inode_t *f = create(fs, fs_root_dir(fs), "f");
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_DELETE, 3, 0, &xid), 0);
    int err = 0;
    ASSERT_NE(fs_create_dstream(fs, f, xid, &err), nullptr);
    // The file first gets a data stream, then its reference record, keyed by private_id, is
    // written with a count of 0. Taking a reference away from 0 must still succeed, so that
    // deletion can go on.
    jobj_dstream_id_t *d = reinterpret_cast<jobj_dstream_id_t *>(jobj_alloc(JOBJ_DSTREAM_ID, 0, f->private_id));
    d->refcnt = 0;
    ASSERT_EQ(update_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    EXPECT_EQ(decrement_dstream_id_for_deletion(fs, f, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_DELETE, 3, 0, xid), 0);
    inode_release(f);
    jobj_inode_t *dir = create(fs, fs_root_dir(fs), "d", 040755);
    // No inode has the identifier 0x5555; the removal must pass over such an entry and still
    // return 0.
    put_drec(fs, dir->hdr.oid, "ghost", 0x5555, 8);
    EXPECT_EQ(recursively_remove_extents_of_dir(fs, dir), 0);
    inode_release(dir);
}

} // namespace
