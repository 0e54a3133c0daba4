// Removing what an object owns on plain and encrypted volumes: a shared
// stream keeps its extents, and deleting files with data gives back every
// block and leaves no DstreamID, CryptoState or inode record.
#include <gtest/gtest.h>

#include <string>

#include "nx/core_errors.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/jobj/dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_check.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_crypto.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Builds a small volume for each test, puts files with real data on it through the filesystem's
// own calls, removes them, and then reads records and the free count back from the volume. Vol
// owns the mounted volume; make_file and write_data each bring the inode record up to date inside
// a transaction, so the later lookups and walks find what they wrote. The inode in memory is
// shared by these steps: make_file must come first, because write_data needs the stream field it
// adds, and the test releases the inode at the end.
constexpr uint64_t B = 4096;

uint64_t volume_free(zemt_t *fs)
{
    uint32_t bs;
    uint64_t total, reserve, quota, free_blocks = 0, used;
    EXPECT_EQ(spaceman_info(fs, &bs, &total, &reserve, &quota, &free_blocks, &used), 0);
    return free_blocks;
}

// The options are filled in by a lambda called on the spot, because the fixture takes them in its
// constructor. The root directories are needed by the lookups in the root directory; setup_error
// must be checked before fs() is used.
struct Vol {
    explicit Vol(bool encrypted)
        : v([&] {
              VolumeOptions o;
              o.root_dirs = true;
              o.encrypted = encrypted;
              return o;
          }())
    {
    }
    VolumeFixture v;
    zemt_t *fs() { return v.fs; }
};

// Creates the file first and gives it a stream in a second transaction. fs_create_dstream changes
// the inode in memory, so inode_update has to follow before the transaction is left. EXPECT is
// used because ASSERT cannot return from a function with a result. The caller releases the inode.
jobj_inode_t *make_file(zemt_t *fs, const std::string &name)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, nullptr, name, 0100644, &err, 3);
    EXPECT_EQ(err, 0);
    uint64_t xid = 0;
    EXPECT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    int err2 = 0;
    EXPECT_NE(fs_create_dstream(fs, ino, xid, &err2), nullptr);
    EXPECT_EQ(err2, 0);
    EXPECT_EQ(inode_update(fs, ino, xid), 0);
    EXPECT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
    return ino;
}

// File data as writes make it: blocks owned by the inode, one FileExtent
// with a crypto reference, the stream's sizes. hole: no blocks, sparse bytes.
void write_data(zemt_t *fs, jobj_inode_t *ino, uint64_t off, uint64_t blocks, bool hole = false)
{
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 3, blocks, &xid), 0);
    // For a hole, paddr stays 0, which is how its extent record is marked.
    uint64_t paddr = 0, got = blocks;
    if (!hole) {
        ASSERT_EQ(spaceman_alloc(fs, 0, blocks, xid, &paddr, &got), 0);
        ASSERT_EQ(got, blocks);
        ASSERT_EQ(allocate_phys_range(fs, xid, paddr, got, ino->hdr.oid), 0);
        fs->zm_sb->zemt_total_blocks_alloced += got;
    }
    ASSERT_NE(inode_get_dstream(ino), nullptr);
    // A copy, since the sparse count below changes the same xfields blob; the copy is written back
    // whole afterwards.
    j_dstream_t ds = *inode_get_dstream(ino);
    jobj_file_extent_t *e = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, ino->private_id));
    e->logical_addr = off;
    e->length = blocks * B;
    e->phys_block_num = paddr;
    e->crypto_id = hole ? 0 : ds.default_crypto_id;
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &e->hdr, xid), 0);
    jobj_release(&e->hdr);
    // One reference per extent that names the crypto state, so the count matches the records when
    // they are removed.
    if (!hole && ds.default_crypto_id) {
        ASSERT_EQ(increment_crypto_state_refcnt(fs, ds.default_crypto_id, xid), 0);
    }
    if (hole) {
        ASSERT_EQ(update_sparse_bytes(int64_t(blocks * B), ino), 0);
    }
    // The sizes only grow: 2 blocks at offset 12,288 end at 20,480, and a later write below that
    // leaves them alone.
    ds.size = std::max(ds.size, off + blocks * B);
    ds.alloced_size = std::max(ds.alloced_size, off + blocks * B);
    ASSERT_EQ(xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DSTREAM, 0x20, &ds, sizeof ds), 0);
    ASSERT_EQ(inode_update(fs, ino, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 3, blocks, xid), 0);
}

struct Ext {
    uint64_t off, len, phys;
};

int ext_cb(jobj_t *j, void *arg)
{
    // The kind is checked before the cast; a record of another kind is not collected and answers 1
    // instead of 0.
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    static_cast<std::vector<Ext> *>(arg)->push_back({e->logical_addr, e->length, e->phys_block_num});
    return 0;
}

std::vector<Ext> extents(zemt_t *fs, uint64_t stream)
{
    std::vector<Ext> out;
    jobj_file_extent_t *s = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    // The search key carries the lowest offset, so the walk starts at the stream's first extent.
    s->logical_addr = FEXT_OFFSET_FIRST;
    iterate_jobjs(fs, FS_TREE_ROOT, 0, &s->hdr, ext_cb, &out);
    jobj_release(&s->hdr);
    return out;
}

// Any lookup error counts as absent. got starts null, so a miss releases null.
bool record_exists(zemt_t *fs, uint8_t kind, uint64_t id)
{
    jobj_t *q = jobj_alloc(kind, 0, id);
    jobj_t *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    jobj_release(got);
    return err == 0;
}

class DstreamDelete : public ::testing::TestWithParam<bool> {};

TEST_P(DstreamDelete, SharedStreamKeepsItsExtents)
{
    Vol vol(GetParam());
    ASSERT_EQ(vol.v.setup_error, 0);
    zemt_t *fs = vol.fs();
    jobj_inode_t *f = make_file(fs, "shared");
    write_data(fs, f, 0, 3);
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 1, 0, &xid), 0);
    jobj_dstream_id_t *d = reinterpret_cast<jobj_dstream_id_t *>(jobj_alloc(JOBJ_DSTREAM_ID, 0, f->private_id));
    // Stands in for a second user of the stream: the record is overwritten with a count of 2.
    d->refcnt = 2;
    ASSERT_EQ(update_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 1, 0, xid), 0);
    // With the count at 2 this succeeds without removing the 3-block extent.
    EXPECT_EQ(iteratively_remove_extents_of_file(fs, f), 0);
    EXPECT_EQ(extents(fs, f->private_id).size(), 1u);
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_DELETE, 3, 0, &xid), 0);
    // Takes the count from 2 to 1, so the record itself must survive.
    EXPECT_EQ(decrement_dstream_id_for_deletion(fs, f, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_DELETE, 3, 0, xid), 0);
    EXPECT_EQ(extents(fs, f->private_id).size(), 1u) << "the other user still needs them";
    jobj_t *q = jobj_alloc(JOBJ_DSTREAM_ID, 0, f->private_id);
    jobj_t *got = nullptr;
    ASSERT_EQ(lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got), 0);
    EXPECT_EQ(reinterpret_cast<jobj_dstream_id_t *>(got)->refcnt, 1u);
    jobj_release(q);
    jobj_release(got);
    inode_release(f);
}

TEST_P(DstreamDelete, DeletingEverythingRestoresTheFreeCount)
{
    Vol vol(GetParam());
    ASSERT_EQ(vol.v.setup_error, 0);
    zemt_t *fs = vol.fs();
    // Commits the setup first, so that its own block use is already in the starting count.
    ASSERT_EQ(tx_finish(vol.v.nx, TXF_WAIT), 0);
    const uint64_t free_before = volume_free(fs);
    jobj_inode_t *root = fs_root_dir(fs);
    std::vector<jobj_inode_t *> files;
    for (int i = 0; i < 3; i++) {
        jobj_inode_t *f = make_file(fs, "f" + std::to_string(i));
        for (uint64_t k = 0; k < 5; k++)
            write_data(fs, f, k * 3 * B, 2 + i);
        files.push_back(f);
    }
    ASSERT_EQ(tx_finish(vol.v.nx, TXF_WAIT), 0);
    EXPECT_LT(volume_free(fs), free_before);
    for (int i = 0; i < 3; i++) {
        jobj_inode_t *f = files[i];
        std::string name = "f" + std::to_string(i);
        uint32_t hash;
        jobj_drec_t *d = nullptr;
        ASSERT_EQ(lookup_drec_by_name(fs, FS_ROOT_DIR_INO, u8(name), name.size(), nullptr, &hash, &d), 0);
        // The name and the inode go first, then the stream's last reference is dropped in its own
        // transaction. The inode in memory stays usable for the checks below until inode_release.
        ASSERT_EQ(fs_obj_delete(fs, root, d, f, 0, 0), 0);
        jobj_release(&d->hdr);
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(fs, FS_TX_DELETE, 3, 0, &xid), 0);
        ASSERT_EQ(decrement_dstream_id_for_deletion(fs, f, xid), 0);
        ASSERT_EQ(fs_tx_leave(fs, FS_TX_DELETE, 3, 0, xid), 0);
        // The stream record is keyed by private_id, the inode record by the object id.
        EXPECT_FALSE(record_exists(fs, JOBJ_DSTREAM_ID, f->private_id));
        EXPECT_FALSE(record_exists(fs, JOBJ_CRYPTO_STATE, f->hdr.oid));
        EXPECT_FALSE(record_exists(fs, JOBJ_INODE, f->hdr.oid));
        EXPECT_TRUE(extents(fs, f->private_id).empty());
        inode_release(f);
    }
    EXPECT_EQ(fs_private_dir(fs)->nchildren_or_nlink, 0);
    // Freed blocks are held as pending before they count as free, so several commits pass before
    // the comparison.
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(tx_finish(vol.v.nx, TXF_WAIT), 0);
    uint64_t pending = 0, xid = 0;
    ASSERT_EQ(tx_enter(vol.v.nx, &xid), 0);
    spaceman_pending_free_blocks(vol.v.nx, &pending, xid);
    ASSERT_EQ(tx_leave(vol.v.nx, xid, 0), 0);
    ASSERT_EQ(tx_finish(vol.v.nx, TXF_WAIT), 0);
    EXPECT_EQ(volume_free(fs), free_before);
    EXPECT_EQ(nx_check(vol.v.nx), 0);
}

// The parameter picks the volume kind and ends the test name, as in
// Kinds/DstreamDelete.SharedStreamKeepsItsExtents/plain.
INSTANTIATE_TEST_SUITE_P(Kinds, DstreamDelete, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "encrypted" : "plain"; });

} // namespace
