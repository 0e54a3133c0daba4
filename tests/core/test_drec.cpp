// Deleting objects: entries, link counts, the primary link of a hard-linked
// file, and the move to purgatory in the private directory.
#include <gtest/gtest.h>

#include <string>

#include "nx/core_errors.h"
#include "nx/fs_drec.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/nx_check.h"
#include "nx/tx.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

VolumeOptions with_dirs(bool ci = false) { return with_root_dirs(ci); }

jobj_inode_t *create(zemt_t *fs, jobj_inode_t *parent, const std::string &name, uint16_t mode = 0100644)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, parent, name, mode, &err);
    EXPECT_EQ(err, 0) << name;
    return ino;
}

jobj_drec_t *entry(zemt_t *fs, uint64_t dir, const std::string &name) { return find_entry(fs, dir, name); }

// A missing entry gives ZE_ENOENT from this helper, before fs_obj_delete is called. The entry is
// released whatever the delete returns; the inode stays with the caller, who can inspect its flags
// afterwards.
int del(zemt_t *fs, jobj_inode_t *dir, const std::string &name, jobj_inode_t *ino)
{
    jobj_drec_t *d = entry(fs, dir->hdr.oid, name);
    if (!d)
        return ZE_ENOENT;
    int err = fs_obj_delete(fs, dir, d, ino, 0, 0);
    jobj_release(&d->hdr);
    return err;
}

// The stored size counts the closing NUL: "second" takes 7 bytes and comes back as 6 characters.
// An inode without the field gives an empty string.
std::string name_field(const jobj_inode_t *ino)
{
    const void *data;
    uint16_t size;
    if (xfield_blob_find(&ino->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size))
        return "";
    return std::string(static_cast<const char *>(data), size - 1);
}

// A second name for a file as hard-link creation makes one: a directory
// record carrying a sibling id and one sibling-link record per name.
void add_link(zemt_t *fs, jobj_inode_t *ino, jobj_inode_t *dir, const std::string &name, uint64_t sib)
{
    uint64_t xid = 0;
    // The entry, the sibling record and both counts are written under one transaction, as they
    // only make sense together.
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 4, 0, &xid), 0);
    jobj_drec_t *d = nullptr;
    ASSERT_EQ(alloc_drec(fs, 1, u8(name), name.size(), dir->hdr.oid, ino->hdr.oid, &d), 0);
    d->flags = mode_to_dtype(ino->mode);
    ASSERT_EQ(xfield_blob_set(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &sib, 8), 0);
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    ASSERT_EQ(insert_sibling_link(fs, ino->hdr.oid, sib, dir->hdr.oid, u8(name), name.size(), xid), 0);
    // The file gains a link and the directory a child. Both are raised on the caller's objects and
    // then stored, so a test sees the new counts without reloading.
    ino->nchildren_or_nlink++;
    ASSERT_EQ(inode_update(fs, ino, xid), 0);
    dir->nchildren_or_nlink++;
    ASSERT_EQ(inode_update(fs, dir, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 4, 0, xid), 0);
}

// No volume is needed to build an entry in memory, so a null one is passed.
TEST(Drec, NameLengthLimits)
{
    struct {
        size_t len;
        int err;
    } rows[] = {{0, ZE_EINVAL}, {1, 0}, {765, 0}, {766, ZE_E2BIG}};
    for (auto &r : rows) {
        std::string name(r.len, 'n');
        jobj_drec_t *d = nullptr;
        EXPECT_EQ(alloc_drec(nullptr, 1, u8(name), name.size(), 2, 9, &d), r.err) << r.len;
        if (d) {
            // name_len includes the NUL: a name of 1 gives 2 and the longest accepted one, 765,
            // gives 766.
            EXPECT_EQ(d->name_len, r.len + 1);
            jobj_release(&d->hdr);
        }
    }
    // A length that already counts the NUL is taken as it is.
    jobj_drec_t *d = nullptr;
    // The explicit length 3 keeps the NUL inside the string. The entry's length then stays 3 and
    // does not become 4.
    ASSERT_EQ(alloc_drec(nullptr, 1, u8(std::string("ab\0", 3)), 3, 2, 9, &d), 0);
    EXPECT_EQ(d->name_len, 3);
    jobj_release(&d->hdr);
}

TEST(Drec, DeleteMovesTheLastLinkToPurgatory)
{
    for (bool ci : {false, true}) {
        VolumeFixture v(with_dirs(ci));
        ASSERT_EQ(v.setup_error, 0);
        jobj_inode_t *root = fs_root_dir(v.fs), *priv = fs_private_dir(v.fs);
        // Fixing the next object number makes the purgatory name known in advance: 500 is 0x1f4,
        // so the entry is called "0x1f4-dead".
        v.fs->zm_sb->zemt_next_obj_id = 500;
        jobj_inode_t *f = create(v.fs, root, "file");
        ASSERT_EQ(f->hdr.oid, 500u);
        jobj_inode_t *d = create(v.fs, root, "dir", 040755);
        jobj_inode_t *inner = create(v.fs, d, "inner");
        EXPECT_EQ(v.fs->zm_sb->zemt_num_files, 2u);
        // dir still holds inner, so the delete is refused and must leave all counts as they were
        // for the checks below.
        EXPECT_EQ(del(v.fs, root, "dir", d), ZE_ENOTEMPTY);

        // The private directory may already have children, so later checks count from this value.
        const int pd_children = priv->nchildren_or_nlink;
        ASSERT_EQ(del(v.fs, root, "file", f), 0);
        EXPECT_EQ(root->nchildren_or_nlink, 1);
        EXPECT_EQ(v.fs->zm_sb->zemt_num_files, 1u);
        EXPECT_EQ(priv->nchildren_or_nlink, pd_children + 1);
        EXPECT_EQ(f->state_flags & (INODE_STATE_UNLINKED | INODE_STATE_PURGATORY),
                  INODE_STATE_UNLINKED | INODE_STATE_PURGATORY);
        jobj_drec_t *p = entry(v.fs, FS_PRIV_DIR_INO, "0x1f4-dead");
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->file_id, 500u);
        jobj_release(&p->hdr);
        EXPECT_EQ(entry(v.fs, FS_ROOT_DIR_INO, "file"), nullptr);
        // The name is gone from root, so this ends in the helper's own lookup.
        EXPECT_EQ(del(v.fs, root, "file", f), ZE_ENOENT);

        // Emptying dir first is what lets the delete refused earlier succeed now. With file, inner
        // and dir moved, the private directory has 3 more children.
        ASSERT_EQ(del(v.fs, d, "inner", inner), 0);
        ASSERT_EQ(del(v.fs, root, "dir", d), 0);
        EXPECT_EQ(v.fs->zm_sb->zemt_num_directories, 0u);
        EXPECT_EQ(priv->nchildren_or_nlink, pd_children + 3);
        EXPECT_EQ(root->nchildren_or_nlink, 0);
        inode_release(f);
        inode_release(d);
        inode_release(inner);
        // The inodes are released before the remount, and the private directory is fetched again
        // after it instead of using priv. The count then shows what reached the disk.
        ASSERT_EQ(v.remount(), 0);
        EXPECT_EQ(fs_private_dir(v.fs)->nchildren_or_nlink, pd_children + 3);
        EXPECT_EQ(nx_check(v.nx), 0);
    }
}

TEST(Drec, RemovingThePrimaryNameMakesAnotherLinkPrimary)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    jobj_inode_t *root = fs_root_dir(v.fs);
    jobj_inode_t *other = create(v.fs, root, "other", 040755);
    jobj_inode_t *f = create(v.fs, root, "first");
    // The first name also gets its sibling record, as linking does.
    uint64_t xid = 0;
    // The entry already exists, so it is updated in place with the sibling id, while the sibling
    // record is new and is inserted.
    ASSERT_EQ(fs_tx_enter(v.fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    jobj_drec_t *d = entry(v.fs, FS_ROOT_DIR_INO, "first");
    uint64_t sib1 = 9001;
    ASSERT_EQ(xfield_blob_set(&d->xfields, DREC_EXT_TYPE_SIBLING_ID, 0, &sib1, 8), 0);
    ASSERT_EQ(update_jobj(v.fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    ASSERT_EQ(insert_sibling_link(v.fs, f->hdr.oid, sib1, FS_ROOT_DIR_INO, u8("first"), 5, xid), 0);
    ASSERT_EQ(fs_tx_leave(v.fs, FS_TX_UPDATE, 2, 0, xid), 0);
    add_link(v.fs, f, other, "second", 9002);
    ASSERT_EQ(f->nchildren_or_nlink, 2);

    const uint64_t files = v.fs->zm_sb->zemt_num_files;
    // The inode names "first" in root as its primary link. Removing that name must move both its
    // parent and its name field to "second" in other.
    ASSERT_EQ(del(v.fs, root, "first", f), 0);
    EXPECT_EQ(f->nchildren_or_nlink, 1);
    EXPECT_EQ(f->parent_id, other->hdr.oid);
    EXPECT_EQ(name_field(f), "second");
    EXPECT_EQ(v.fs->zm_sb->zemt_num_files, files) << "a file keeping a link stays counted";
    EXPECT_FALSE(f->state_flags & INODE_STATE_PURGATORY);
    jobj_sibling_t *s = nullptr;
    // Only the removed name's sibling record goes; 9002 must survive, since it describes the link
    // that is left.
    EXPECT_EQ(lookup_sibling_link(v.fs, f->hdr.oid, sib1, &s), ZE_ENOENT);
    ASSERT_EQ(lookup_sibling_link(v.fs, f->hdr.oid, 9002, &s), 0);
    jobj_release(&s->hdr);
    jobj_inode_t *stored = fs_get_inode(v.fs, f->hdr.oid);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->parent_id, other->hdr.oid);
    EXPECT_EQ(stored->nchildren_or_nlink, 1);
    inode_release(stored);

    // This was the last link, so now the file count drops and the inode goes to purgatory, neither
    // of which happened for the first name.
    ASSERT_EQ(del(v.fs, other, "second", f), 0);
    EXPECT_EQ(v.fs->zm_sb->zemt_num_files, files - 1);
    EXPECT_TRUE(f->state_flags & INODE_STATE_PURGATORY);
    inode_release(f);
    inode_release(other);
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    EXPECT_EQ(nx_check(v.nx), 0);
}

TEST(Drec, FailedPurgatoryInsertChangesNothingElse)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    jobj_inode_t *root = fs_root_dir(v.fs), *priv = fs_private_dir(v.fs);
    jobj_inode_t *f = create(v.fs, root, "f");
    // Ends the transaction the create used, so that the move below runs with none open.
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    // Outside any transaction the tree refuses the insert.
    const int children = priv->nchildren_or_nlink;
    EXPECT_NE(move_to_purgatory(v.fs, f, root, 0), 0);
    // The count and the flag may change only once the entry is in the tree; otherwise the
    // directory would claim a child it does not have.
    EXPECT_EQ(priv->nchildren_or_nlink, children);
    EXPECT_FALSE(f->state_flags & INODE_STATE_PURGATORY);
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v.fs, FS_TX_DELETE, 2, 0, &xid), 0);
    ASSERT_EQ(move_to_purgatory(v.fs, f, root, xid), 0);
    EXPECT_EQ(priv->nchildren_or_nlink, children + 1);
    EXPECT_EQ(remove_purgatory_entry(v.fs, f->hdr.oid, nullptr, 0, xid), 0);
    EXPECT_EQ(priv->nchildren_or_nlink, children);
    // A second removal finds nothing and must not lower the count again.
    EXPECT_EQ(remove_purgatory_entry(v.fs, f->hdr.oid, nullptr, 0, xid), ZE_ENOENT);
    EXPECT_EQ(priv->nchildren_or_nlink, children);
    ASSERT_EQ(fs_tx_leave(v.fs, FS_TX_DELETE, 2, 0, xid), 0);
    inode_release(f);
}

// A failed record insert leaves neither record nor a changed parent.
TEST(Drec, CreationReturnsTheInsertError)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    jobj_inode_t *root = fs_root_dir(v.fs);
    ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
    jobj_inode_t *ino = nullptr;
    // Taken after the transaction has ended and before the failing create, so that any change to
    // the parent shows.
    const int children = root->nchildren_or_nlink;
    int err = fs_obj_create(v.fs, root, u8("x"), 0, 999, 0100644, 0, 0, 0, &ino, 0);
    EXPECT_NE(err, 0);
    EXPECT_EQ(ino, nullptr);
    EXPECT_EQ(root->nchildren_or_nlink, children);
    EXPECT_EQ(entry(v.fs, FS_ROOT_DIR_INO, "x"), nullptr);
}

// Two directories swap their entries: a shared name swaps its two entries,
// an entry of one side moves, the counts follow and every moved inode (and
// its sibling record) names its new directory.
TEST(Drec, ExchangeDirEntries)
{
    for (bool ci : {false, true}) {
        SCOPED_TRACE(ci ? "case-insensitive" : "case-sensitive");
        VolumeFixture v(with_dirs(ci));
        ASSERT_EQ(v.setup_error, 0);
        zemt_t *fs = v.fs;
        jobj_inode_t *root = fs_root_dir(fs);
        jobj_inode_t *a = create(fs, root, "a", 040755), *b = create(fs, root, "b", 040755);
        jobj_inode_t *ax = create(fs, a, "x"), *ay = create(fs, a, "y");
        jobj_inode_t *bx = create(fs, b, "x"), *bz = create(fs, b, "z"), *bw = create(fs, b, "w");
        // bz now has two names in b. Both must move, and the sibling record of "z2" must follow.
        add_link(fs, bz, b, "z2", 777);
        // Exchanging a directory with itself succeeds and changes nothing; the counts checked
        // below depend on that.
        EXPECT_EQ(fs_exchange_dir_entries(fs, a, a), 0);
        ASSERT_EQ(fs_exchange_dir_entries(fs, a, b), 0);
        // a started with x and y, b with x, z, w and z2, so the counts of 2 and 4 change places.
        EXPECT_EQ(a->nchildren_or_nlink, 4);
        EXPECT_EQ(b->nchildren_or_nlink, 2);
        struct {
            jobj_inode_t *dir;
            const char *name;
            jobj_inode_t *ino;
        } rows[] = {{a, "x", bx}, {a, "z", bz}, {a, "w", bw}, {a, "z2", bz}, {b, "x", ax}, {b, "y", ay}};
        for (auto &r : rows) {
            jobj_drec_t *d = find_entry(fs, r.dir->hdr.oid, r.name);
            ASSERT_NE(d, nullptr) << r.name;
            EXPECT_EQ(d->file_id, r.ino->hdr.oid) << r.name;
            // The mark must not stay on any entry once the exchange is complete.
            EXPECT_FALSE(d->flags & DREC_EXCHANGE_MARK);
            jobj_release(&d->hdr);
            jobj_inode_t *stored = fs_get_inode(fs, r.ino->hdr.oid);
            EXPECT_EQ(stored->parent_id, r.dir->hdr.oid) << r.name;
            inode_release(stored);
        }
        // Finding the entry under its new directory does not rule out a copy, so the old places
        // are checked to be empty.
        EXPECT_EQ(find_entry(fs, a->hdr.oid, "y"), nullptr);
        EXPECT_EQ(find_entry(fs, b->hdr.oid, "z"), nullptr);
        jobj_sibling_t *s = nullptr;
        ASSERT_EQ(lookup_sibling_link(fs, bz->hdr.oid, 777, &s), 0);
        EXPECT_EQ(s->parent_id, a->hdr.oid) << "the sibling record follows its entry";
        jobj_release(&s->hdr);
        for (auto *i : {a, b, ax, ay, bx, bz, bw})
            inode_release(i);
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
        EXPECT_EQ(nx_check(v.nx), 0);
    }
}

TEST(Drec, MostRecentlyInsertedLists)
{
    VolumeFixture v(with_dirs());
    ASSERT_EQ(v.setup_error, 0);
    // Nine pairs, 1 to 101 up to 9 to 109, go into a list that keeps eight, which pushes out key
    // 1.
    for (uint64_t k = 1; k <= 9; k++)
        insert_sibling_map(v.fs, k, 100 + k);
    uint64_t val = 0;
    EXPECT_EQ(lookup_sibling_map(v.fs, 1, &val), ZE_ENOENT) << "the oldest of nine went";
    for (uint64_t k = 2; k <= 9; k++) {
        ASSERT_EQ(lookup_sibling_map(v.fs, k, &val), 0) << k;
        EXPECT_EQ(val, 100 + k);
    }
    // An invalid entry is reused before the oldest is given up.
    v.fs->zm_sibling_maps.e[3].invalid = 1;
    // Key 2 is the oldest left and would be next to go. That it is still found below shows the new
    // pair took the invalid slot, and the new pair stands at the front.
    insert_sibling_map(v.fs, 50, 150);
    EXPECT_EQ(v.fs->zm_sibling_maps.e[0].key, 50u);
    EXPECT_EQ(lookup_sibling_map(v.fs, 2, &val), 0);
    free_sibling_maps(v.fs);
    // Key 50 was held only by the list, so freeing the list makes the lookup fail.
    EXPECT_EQ(lookup_sibling_map(v.fs, 50, &val), ZE_ENOENT);

    jobj_inode_t *f = create(v.fs, fs_root_dir(v.fs), "f");
    // With no link id noted, the inode's own number is the answer. Once ids are inserted the
    // newest comes first, so 8 wins over 7, and freeing them brings the number back.
    EXPECT_EQ(first_linkid(f), f->hdr.oid);
    insert_linkid(f, 7);
    insert_linkid(f, 8);
    EXPECT_EQ(first_linkid(f), 8u);
    free_linkids(f);
    EXPECT_EQ(first_linkid(f), f->hdr.oid);
    inode_release(f);
}

} // namespace
