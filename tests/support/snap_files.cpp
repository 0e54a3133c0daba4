/*
 * Builds files, overwrites, snapshots and deletions on a real volume, so that snapshot tests can
 * compare states. SnapVolume owns the volume fixture and borrows fs from it, so reset must succeed
 * before anything else is called. Writes go through a VolTx, whose scope is the transaction: the
 * records and block references made by put_extent belong to its xid. Reads go through the snapshot
 * reader at a chosen read point.
 */
#include "tests/support/snap_files.h"

#include <gtest/gtest.h>

#include "dev/dev.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_objects.h"
#include "tests/support/snap_reader.h"

namespace zemt_test {

VolTx::VolTx(nx_t *n, zemt_t *fs) : nx(n)
{
    err = tx_enter(nx, &xid);
    // Runs only if the transaction opened, so err holds the first failure and must be checked
    // before writing.
    if (!err)
        err = zemt_svc_modify(fs, xid);
}

VolTx::~VolTx() { tx_leave(nx, xid, TXF_COMMIT); }

bool SnapVolume::reset(uint64_t blocks)
{
    // Cleared before the old fixture goes, so a failed setup leaves null and not a pointer into
    // the destroyed fixture.
    fs = nullptr;
    v.reset();
    v = std::make_unique<VolumeFixture>(with_root_dirs(), blocks);
    if (v->setup_error)
        return false;
    fs = v->fs;
    bs = nx_block_size(v->nx);
    return true;
}

bool SnapVolume::remount()
{
    if (v->remount())
        return false;
    // The pointer is taken again after remounting; copies that a test kept from before must not be
    // used.
    fs = v->fs;
    return true;
}

void SnapVolume::commit() { ASSERT_TRUE(settle_frees(v->nx)); }

uint64_t SnapVolume::free_blocks()
{
    // Settling first lets blocks with pending frees show up in the count.
    settle_frees(v->nx);
    return volume_free_count(v->nx);
}

uint64_t SnapVolume::blocks_freed() const { return fs->zm_sb->zemt_total_blocks_freed; }

uint64_t SnapVolume::make_file(const std::string &name, unsigned extents, uint64_t blocks, uint8_t fill)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, nullptr, name, 0100644, &err);
    EXPECT_NE(ino, nullptr) << err;
    if (!ino)
        return 0;
    const uint64_t id = ino->hdr.oid;
    VolTx t(v->nx, fs);
    EXPECT_EQ(t.err, 0);
    j_dstream_t *ds = fs_create_dstream(fs, ino, t.xid, &err);
    EXPECT_NE(ds, nullptr) << err;
    // Extents lie back to back: three of 4 blocks with 4096-byte blocks start at 0, 16384 and
    // 32768, which gives the size 49152 set below.
    for (unsigned i = 0; i < extents; i++)
        put_extent(id, uint64_t(i) * blocks * bs, blocks, fill, t.xid);
    ds = inode_get_dstream(ino);
    if (ds)
        ds->size = ds->alloced_size = uint64_t(extents) * blocks * bs;
    EXPECT_EQ(inode_update(fs, ino, t.xid), 0);
    inode_release(ino);
    return id;
}

void SnapVolume::put_extent(uint64_t id, uint64_t off, uint64_t blocks, uint8_t fill, uint64_t xid)
{
    jobj_file_extent_t old{};
    // Looked up before the insert, because afterwards the record at off names the new blocks.
    const bool had = lookup_file_extent(fs, id, off, 0, &old) == 0;
    uint64_t p = 0, got = 0;
    ASSERT_EQ(spaceman_alloc(fs, 0, blocks, xid, &p, &got), 0);
    // One FileExtent record describes one contiguous run, so a shorter allocation cannot be used.
    ASSERT_EQ(got, blocks);
    std::vector<uint8_t> data(blocks * bs, fill);
    ASSERT_EQ(dev_write_data(v->nx->nx_dev, p, uint32_t(blocks), data.data(), nullptr), 0);
    ASSERT_EQ(allocate_phys_range(fs, xid, p, blocks, id), 0);
    fs->zm_sb->zemt_total_blocks_alloced += blocks;
    jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, id));
    fe->logical_addr = off;
    fe->length = blocks * bs;
    fe->phys_block_num = p;
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &fe->hdr, xid), 0);
    jobj_release(&fe->hdr);
    if (had && old.phys_block_num) {
        // The old extent loses its reference over its whole length, so an overwrite must start
        // where that extent starts and should cover the same number of blocks.
        ASSERT_EQ(old.logical_addr, off);
        ASSERT_EQ(dereference_phys_range(fs, xid, old.phys_block_num, old.length / bs), 0);
    }
}

void SnapVolume::overwrite(uint64_t id, uint64_t off, uint64_t blocks, uint8_t fill)
{
    VolTx t(v->nx, fs);
    ASSERT_EQ(t.err, 0);
    put_extent(id, off, blocks, fill, t.xid);
}

void SnapVolume::remove_data(uint64_t id)
{
    jobj_inode_t *ino = fs_get_inode(fs, id);
    ASSERT_NE(ino, nullptr);
    dstream_remove_ctx_t c{};
    c.fs = fs;
    c.inode = ino;
    c.stream_id = ino->private_id;
    EXPECT_EQ(remove_extents_of_file(&c), 0);
    inode_release(ino);
    commit();
}

std::vector<uint8_t> SnapVolume::read(uint64_t read_xid, const std::string &path)
{
    uint64_t ino = 0;
    std::vector<uint8_t> out;
    EXPECT_EQ(snap_lookup_path(fs, read_xid, path, &ino), 0) << path << " at " << read_xid;
    EXPECT_EQ(snap_read_file(fs, read_xid, ino, &out), 0);
    return out;
}

uint64_t SnapVolume::take_snap(const std::string &name)
{
    int err = 0;
    jobj_snap_metadata_t *m = clone_fs(fs, u8(name), name.size(), &err);
    EXPECT_NE(m, nullptr) << name << ": " << err;
    // The snapshot's transaction is the record's object identifier, copied out before the record
    // is released.
    const uint64_t x = m ? m->hdr.oid : 0;
    jobj_release(m ? &m->hdr : nullptr);
    return x;
}

uint64_t SnapVolume::snap_xid(const std::string &name)
{
    jobj_snap_metadata_t *m = nullptr;
    if (fs_lookup_snapshot_metadata_by_name(fs, u8(name), name.size(), &m, nullptr))
        return 0;
    const uint64_t x = m->hdr.oid;
    jobj_release(&m->hdr);
    return x;
}

int SnapVolume::delete_all_of(uint64_t x, unsigned *calls)
{
    bool again = false;
    int err;
    unsigned n = 0;
    // Deletion may stop part way and set again; the loop continues until it is done or fails, with
    // a cap of 1000 calls so a stuck deletion cannot hang the test.
    do {
        err = delete_clone_fs(fs, x, &again);
        n++;
    } while (!err && again && n < 1000);
    if (calls)
        *calls = n;
    commit();
    return err;
}

} // namespace zemt_test
