/*
 * Builds files and extents from low-level record calls, and reads the records back for checks. The
 * builders open a file-system transaction, change records under its xid, store the inode and leave
 * with the same arguments they entered with. One data extent touches several places that have to
 * agree: the space manager, the physical extent record, the file extent record, the crypto state
 * count and the volume's block total. The readers look up or iterate the current trees and give
 * back plain rows or counts.
 */
#include "tests/support/fs_data.h"

#include <algorithm>

#include "nx/fs_dstream.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt_crypto.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_objects.h"

namespace zemt_test {

jobj_inode_t *make_file_with_stream(zemt_t *fs, jobj_inode_t *parent, const std::string &name,
                                    uint32_t protection_class)
{
    int err = 0;
    jobj_inode_t *ino = create_object(fs, parent, name, 0100644, &err, protection_class);
    // On success the caller gets the inode with a reference to release. Later failures release it
    // here and return null, though the file itself has already been created.
    if (!ino)
        return nullptr;
    uint64_t xid = 0;
    if (fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid)) {
        inode_release(ino);
        return nullptr;
    }
    // The inode has to be stored after the stream is added, or the change would stay in memory
    // only.
    if (!fs_create_dstream(fs, ino, xid, &err) || inode_update(fs, ino, xid)) {
        fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
        inode_release(ino);
        return nullptr;
    }
    fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid);
    return ino;
}

// Must run inside a transaction, whose xid the caller passes. stream keys the file extent record,
// while owner goes into the physical extent record. off is in bytes and blocks is a count, so the
// record's length is blocks times the block size.
int add_stream_extent(zemt_t *fs, uint64_t xid, uint64_t stream, uint64_t crypto, uint64_t owner, uint64_t off,
                      uint64_t blocks, uint64_t *phys)
{
    const uint32_t bs = fs_block_size(fs);
    uint64_t paddr = 0, got = 0;
    int err = spaceman_alloc(fs, 0, blocks, xid, &paddr, &got);
    if (err)
        return err;
    // The allocator reports how many blocks it gave. The single record written below needs one run
    // of the full length, so a shorter run ends the call with ZE_ENOSPC.
    if (got != blocks)
        return ZE_ENOSPC;
    if ((err = allocate_phys_range(fs, xid, paddr, got, owner)))
        return err;
    fs->zm_sb->zemt_total_blocks_alloced += got;
    jobj_file_extent_t *e = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    if (!e)
        return ZE_ENOMEM;
    e->logical_addr = off;
    e->length = blocks * bs;
    e->phys_block_num = paddr;
    e->crypto_id = crypto;
    err = insert_jobj(fs, FS_TREE_ROOT, &e->hdr, xid);
    // The record built here is released whether or not the insert worked.
    jobj_release(&e->hdr);
    // Each extent that names a crypto state adds one reference to it; id 0 means there is none to
    // count.
    if (!err && crypto)
        err = increment_crypto_state_refcnt(fs, crypto, xid);
    if (phys)
        *phys = paddr;
    return err;
}

int add_file_data(zemt_t *fs, jobj_inode_t *ino, uint64_t off, uint64_t blocks, bool hole)
{
    const uint32_t bs = fs_block_size(fs);
    j_dstream_t *dsp = inode_get_dstream(ino);
    if (!dsp)
        return ZE_EINVAL;
    uint64_t xid = 0;
    int err = fs_tx_enter(fs, FS_TX_UPDATE, 3, blocks, &xid);
    if (err)
        return err;
    // Works on a copy of the stream fields, which is written back as a whole once the extent is in
    // place. After an error the stored sizes stay as they were.
    j_dstream_t ds = *dsp;
    if (!hole) {
        err = add_stream_extent(fs, xid, ino->private_id, ds.default_crypto_id, ino->hdr.oid, off, blocks, nullptr);
    } else {
        // A hole is an extent record whose physical block is left unset. It takes no space, so its
        // length is added to the inode's sparse bytes instead.
        jobj_file_extent_t *e = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, ino->private_id));
        e->logical_addr = off;
        e->length = blocks * bs;
        err = insert_jobj(fs, FS_TREE_ROOT, &e->hdr, xid);
        jobj_release(&e->hdr);
        if (!err)
            err = update_sparse_bytes(int64_t(blocks * bs), ino);
    }
    if (!err) {
        // Taken before alloced_size is raised, or it would come out as 0. With 8192 bytes
        // allocated, two 4096-byte blocks at offset 8192 end at 16384 and grow the file by 8192.
        // Overwriting inside the old range gives 0.
        const int64_t grown = int64_t(std::max(ds.alloced_size, off + blocks * bs) - ds.alloced_size);
        ds.size = std::max(ds.size, off + blocks * bs);
        ds.alloced_size = std::max(ds.alloced_size, off + blocks * bs);
        err = xfield_blob_set(&ino->xfields, INO_EXT_TYPE_DSTREAM, DSTREAM_XF_FLAGS, &ds, sizeof ds);
        if (!err)
            err = inode_update(fs, ino, xid);
        // What the file now adds to its directory's statistics.
        if (!err) {
            jobj_inode_t *parent = fs_get_inode(fs, ino->parent_id);
            if (parent) {
                // A hole's length is taken off the growth: a hole of 8192 bytes that extends the
                // file by 8192 adds 0 to the directory, and one inside the allocated range
                // subtracts 8192.
                update_dir_size_state(fs, parent, 0, hole ? grown - int64_t(blocks * bs) : grown, xid);
                inode_release(parent);
            }
        }
    }
    // The transaction is left after a failure too, and the earlier error wins over the one from
    // leaving.
    int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 3, blocks, xid);
    return err ? err : lerr;
}

namespace {

int ext_cb(jobj_t *j, void *arg)
{
    if (j->kind != JOBJ_FILE_EXTENT)
        return 1;
    auto *e = reinterpret_cast<jobj_file_extent_t *>(j);
    static_cast<std::vector<ExtentRow> *>(arg)->push_back({e->logical_addr, e->length, e->phys_block_num, e->crypto_id});
    return 0;
}

// Carries the wanted kind into the callback and the count back out through its one pointer
// argument.
struct KindCount {
    uint8_t kind;
    size_t n = 0;
};

int kind_cb(jobj_t *j, void *arg)
{
    auto *k = static_cast<KindCount *>(arg);
    if (j->kind != k->kind)
        return 1;
    k->n++;
    return 0;
}

// Gives 0 when the lookup fails, so a caller can't tell a missing record from a count of 0. kind
// must be one of the two used below, because it decides which record type the result is read as.
uint32_t count_of(zemt_t *fs, uint8_t kind, uint64_t id)
{
    jobj_t *q = jobj_alloc(kind, 0, id), *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    if (err)
        return 0;
    uint32_t n = kind == JOBJ_DSTREAM_ID ? reinterpret_cast<jobj_dstream_id_t *>(got)->refcnt
                                         : reinterpret_cast<jobj_crypto_t *>(got)->refcnt;
    jobj_release(got);
    return n;
}

} // namespace

std::vector<ExtentRow> stream_extents(zemt_t *fs, uint64_t stream)
{
    std::vector<ExtentRow> out;
    jobj_file_extent_t *s = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    // Extents are ordered by logical address within a stream, so the search starts from the first
    // offset to collect them all.
    s->logical_addr = FEXT_OFFSET_FIRST;
    iterate_jobjs(fs, FS_TREE_ROOT, 0, &s->hdr, ext_cb, &out);
    jobj_release(&s->hdr);
    return out;
}

uint32_t dstream_count(zemt_t *fs, uint64_t stream) { return count_of(fs, JOBJ_DSTREAM_ID, stream); }
uint32_t crypto_count(zemt_t *fs, uint64_t id) { return count_of(fs, JOBJ_CRYPTO_STATE, id); }

int32_t block_count(zemt_t *fs, uint64_t block)
{
    jobj_phys_ext_t p{};
    // A block without a physical extent record counts as 0 references.
    if (lookup_phys_extent(fs, FS_TREE_EXTENTREF, block, &p))
        return 0;
    return p.refcnt;
}

bool record_exists(zemt_t *fs, uint8_t kind, uint64_t id)
{
    jobj_t *q = jobj_alloc(kind, 0, id), *got = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got);
    jobj_release(q);
    jobj_release(got);
    return err == 0;
}

size_t records_of(zemt_t *fs, uint64_t id, uint8_t kind)
{
    KindCount k{kind};
    jobj_t *s = jobj_alloc(kind, kind == JOBJ_FILE_EXTENT ? 0 : 1, id);
    // Extent records need the lowest offset as their starting point, or the count could miss those
    // before it.
    if (kind == JOBJ_FILE_EXTENT)
        reinterpret_cast<jobj_file_extent_t *>(s)->logical_addr = FEXT_OFFSET_FIRST;
    iterate_jobjs(fs, FS_TREE_ROOT, 0, s, kind_cb, &k);
    jobj_release(s);
    return k.n;
}

uint64_t settled_free(nx_t *nx)
{
    // The count is read after settling, so that it includes the frees this completes.
    settle_frees(nx);
    return volume_free_count(nx);
}

} // namespace zemt_test
