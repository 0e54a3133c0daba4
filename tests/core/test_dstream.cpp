// Data streams on a real volume, plain and encrypted: stream creation,
// sparse bytes, and removal of a file's extents (truncation cases, holes,
// batches, hostile records), with block references and crypto-state records
// followed to the end: removing everything gives back every block.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx_check.h"
#include "nx/obj/obj_cache.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "nx/zemt.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/extent_census.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

struct Tx {
    nx_t *nx;
    uint64_t xid = 0;
    int err;
    Tx(nx_t *n, zemt_t *fs) : nx(n)
    {
        err = tx_enter(nx, &xid);
        if (!err)
            err = zemt_svc_modify(fs, xid);
    }
    ~Tx() { tx_leave(nx, xid, 0x4); }
};

// One extent of a test file: `blocks` blocks of data, or a hole of that many
// blocks' bytes.
struct Ext {
    uint64_t blocks;
    bool hole = false;
};

struct File {
    jobj_inode_t *ino = nullptr;
    std::vector<uint64_t> phys; // first block of each extent (0: hole)
    ~File() { jobj_release(ino ? &ino->hdr : nullptr); }
};

// The count of a record of the root tree, or -1 when it is absent.
int64_t record_count(zemt_t *fs, uint8_t kind, uint64_t id)
{
    jobj_t *q = jobj_alloc(kind, 0, id), *found = nullptr;
    int err = lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &found);
    jobj_release(q);
    if (err)
        return -1;
    int64_t n = kind == JOBJ_DSTREAM_ID ? reinterpret_cast<jobj_dstream_id_t *>(found)->refcnt
                                        : reinterpret_cast<jobj_crypto_t *>(found)->refcnt;
    jobj_release(found);
    return n;
}

int32_t block_refs(zemt_t *fs, uint64_t block)
{
    jobj_phys_ext_t pe;
    return lookup_phys_extent(fs, FS_TREE_EXTENTREF, block, &pe) ? 0 : pe.refcnt;
}

std::vector<jobj_file_extent_t> extents_of(zemt_t *fs, uint64_t stream)
{
    struct acc {
        std::vector<jobj_file_extent_t> v;
    } a;
    jobj_file_extent_t *m = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, stream));
    m->logical_addr = FEXT_OFFSET_FIRST;
    EXPECT_EQ(iterate_jobjs(
                  fs, FS_TREE_ROOT, 0, &m->hdr,
                  [](jobj_t *j, void *arg) {
                      static_cast<acc *>(arg)->v.push_back(*reinterpret_cast<jobj_file_extent_t *>(j));
                      return 0;
                  },
                  &a),
              0);
    jobj_release(&m->hdr);
    return a.v;
}

class Dstream : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        VolumeOptions o;
        o.encrypted = GetParam();
        v = std::make_unique<VolumeFixture>(o);
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
        bs = fs_block_size(fs);
        ASSERT_EQ(bs, 4096u);
    }

    // A regular file with a stream and its extents laid out from offset 0,
    // made as writes make them: blocks from the space manager owned by the
    // inode, one crypto-state reference per extent, the stream's sizes.
    void make_file(File &f, uint64_t id, const std::vector<Ext> &layout)
    {
        Tx t(v->nx, fs);
        ASSERT_EQ(t.err, 0);
        f.ino = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, id));
        f.ino->private_id = id;
        f.ino->parent_id = 2;
        f.ino->mode = 0x81a4;
        f.ino->nchildren_or_nlink = 1;
        int err = 0;
        ASSERT_NE(fs_create_dstream(fs, f.ino, t.xid, &err), nullptr);
        ASSERT_EQ(err, 0);
        const uint64_t crypto = inode_get_dstream(f.ino)->default_crypto_id;
        EXPECT_EQ(crypto != 0, GetParam());
        uint64_t off = 0, sparse = 0;
        for (const Ext &e : layout) {
            uint64_t p = 0;
            if (!e.hole) {
                uint64_t got = 0;
                ASSERT_EQ(spaceman_alloc(fs, 0, e.blocks, t.xid, &p, &got), 0);
                ASSERT_EQ(got, e.blocks);
                ASSERT_EQ(allocate_phys_range(fs, t.xid, p, e.blocks, id), 0);
                fs->zm_sb->zemt_total_blocks_alloced += e.blocks;
            } else {
                sparse += e.blocks * bs;
            }
            jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, id));
            fe->logical_addr = off;
            fe->length = e.blocks * bs;
            fe->phys_block_num = p;
            fe->crypto_id = crypto;
            ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &fe->hdr, t.xid), 0);
            jobj_release(&fe->hdr);
            ASSERT_EQ(increment_crypto_state_refcnt(fs, crypto, t.xid), 0);
            f.phys.push_back(p);
            off += e.blocks * bs;
        }
        j_dstream_t *ds = inode_get_dstream(f.ino);
        ds->size = off;
        ds->alloced_size = off;
        if (sparse) {
            ASSERT_EQ(update_sparse_bytes(int64_t(sparse), f.ino), 0);
        }
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &f.ino->hdr, t.xid), 0);
    }

    int truncate(File &f, uint64_t at, dstream_remove_ctx_t *out = nullptr)
    {
        dstream_remove_ctx_t c{};
        c.fs = fs;
        c.inode = f.ino;
        c.stream_id = f.ino->private_id;
        c.start = at;
        int err = remove_extents_of_file(&c);
        // The batches leave their transactions open to the next commit.
        uint64_t xid = 0;
        if (tx_enter(v->nx, &xid) == 0)
            tx_leave(v->nx, xid, 0x4);
        if (out)
            *out = c;
        return err;
    }

    uint64_t sparse_of(File &f)
    {
        uint64_t n = 0;
        xfield_blob_get(&f.ino->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &n, sizeof n);
        return n;
    }

    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
    uint32_t bs = 0;
};

TEST_P(Dstream, CreationGivesAFieldAndACountOfOne)
{
    Tx t(v->nx, fs);
    ASSERT_EQ(t.err, 0);
    jobj_inode_t *dir = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, 300));
    dir->mode = 0x41ed;
    int err = 0;
    EXPECT_EQ(fs_create_dstream(fs, dir, t.xid, &err), nullptr);
    EXPECT_EQ(err, 22);
    EXPECT_EQ(inode_get_dstream(dir), nullptr);
    jobj_release(&dir->hdr);

    jobj_inode_t *f = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, 301));
    f->mode = 0x81a4;
    f->private_id = 301;
    j_dstream_t *ds = fs_create_dstream(fs, f, t.xid, &err);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ds->size, 0u);
    EXPECT_EQ(ds->alloced_size, 0u);
    EXPECT_EQ(ds->default_crypto_id, GetParam() ? 301u : 0u);
    EXPECT_EQ(xfield_blob_flags(&f->xfields, INO_EXT_TYPE_DSTREAM), DSTREAM_XF_FLAGS);
    EXPECT_EQ(record_count(fs, JOBJ_DSTREAM_ID, 301), 1);
    EXPECT_EQ(record_count(fs, JOBJ_CRYPTO_STATE, 301), GetParam() ? 1 : -1);
    EXPECT_EQ(f->state_flags & INODE_STATE_CRYPTO_HELD, 0u); // class 0: not kept
    if (GetParam()) {
        EXPECT_EQ(crypto_cache_refcount(fs, 301), 0);
        // A kept state (as for class 2) goes back with the hold.
        ASSERT_NE(get_crypto_state_for_id(fs, 301, 0, nullptr), nullptr);
        f->state_flags |= INODE_STATE_CRYPTO_HELD;
        EXPECT_EQ(crypto_cache_refcount(fs, 301), 1);
        fs_dstream_release_crypto_hold(fs, f);
        EXPECT_EQ(crypto_cache_refcount(fs, 301), 0);
        EXPECT_EQ(f->state_flags & INODE_STATE_CRYPTO_HELD, 0u);
        fs_dstream_release_crypto_hold(fs, f); // nothing held: nothing given back
        EXPECT_EQ(crypto_cache_refcount(fs, 301), 0);
    }
    // A field of another size is no stream.
    uint8_t shorter[32] = {};
    ASSERT_EQ(xfield_blob_set(&f->xfields, INO_EXT_TYPE_DSTREAM, DSTREAM_XF_FLAGS, shorter, sizeof shorter), 0);
    EXPECT_EQ(inode_get_dstream(f), nullptr);
    jobj_release(&f->hdr);
}

TEST_P(Dstream, KeptCryptoStateGoesWithTheInMemoryInode)
{
    // A class-2 stream keeps its crypto state referenced for the inode (this
    // build creates every state with class 0, so the hold is taken here as
    // fs_create_dstream takes it); the reference must go when the inode
    // leaves memory, or unmount finds a cache entry still in use.
    if (!GetParam())
        GTEST_SKIP() << "plain volumes keep no crypto states";
    Tx t(v->nx, fs);
    ASSERT_EQ(t.err, 0);
    auto held_file = [&](uint64_t id) {
        jobj_inode_t *f = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, id));
        f->mode = 0x81a4;
        f->private_id = id;
        int err = 0;
        EXPECT_NE(fs_create_dstream(fs, f, t.xid, &err), nullptr) << err;
        EXPECT_NE(get_crypto_state_for_id(fs, id, 0, nullptr), nullptr);
        f->state_flags |= INODE_STATE_CRYPTO_HELD;
        f->crypto_hold_fs = fs;
        return f;
    };
    jobj_inode_t *f = held_file(310);
    EXPECT_EQ(crypto_cache_refcount(fs, 310), 1);
    inode_release(f);
    EXPECT_EQ(crypto_cache_refcount(fs, 310), 0);

    // Given back early, the release gives nothing back a second time.
    jobj_inode_t *g = held_file(311);
    crypto_state_t *other = get_crypto_state_for_id(fs, 311, 0, nullptr); // somebody else's reference
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(crypto_cache_refcount(fs, 311), 2);
    fs_dstream_release_crypto_hold(fs, g);
    EXPECT_EQ(crypto_cache_refcount(fs, 311), 1);
    jobj_release(&g->hdr);
    EXPECT_EQ(crypto_cache_refcount(fs, 311), 1);
    release_crypto_state(fs, other);
    EXPECT_EQ(crypto_cache_refcount(fs, 311), 0);
}

TEST(DstreamSparse, FieldAndFlagFollowTheCount)
{
    jobj_inode_t *f = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, 40));
    f->mode = 0x81a4;
    EXPECT_EQ(update_sparse_bytes(0, f), 0);
    EXPECT_EQ(update_sparse_bytes(-10, f), 2); // nothing to take from
    EXPECT_EQ(update_sparse_bytes(8192, f), 0);
    EXPECT_NE(f->internal_flags & INODE_IS_SPARSE, 0u);
    EXPECT_EQ(xfield_blob_flags(&f->xfields, INO_EXT_TYPE_SPARSE_BYTES), SPARSE_BYTES_XF_FLAGS);
    EXPECT_EQ(update_sparse_bytes(-4096, f), 0);
    uint64_t n = 0;
    ASSERT_EQ(xfield_blob_get(&f->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &n, sizeof n), 0);
    EXPECT_EQ(n, 4096u);
    EXPECT_EQ(update_sparse_bytes(-5000, f), 0); // below 0: the field goes
    EXPECT_EQ(f->internal_flags & INODE_IS_SPARSE, 0u);
    EXPECT_NE(xfield_blob_get(&f->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &n, sizeof n), 0);
    jobj_release(&f->hdr);
}

TEST_P(Dstream, TruncationShortensDropsAndKeeps)
{
    File a, b;
    make_file(a, 500, {{4}});
    make_file(b, 501, {{2}, {2}});
    const uint64_t crypto = inode_get_dstream(a.ino)->default_crypto_id;

    // 5,000 bytes into one 16,384-byte extent: 8,192 bytes stay.
    ASSERT_EQ(truncate(a, 5000), 0);
    std::vector<jobj_file_extent_t> e = extents_of(fs, 500);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].length, 8192u);
    EXPECT_EQ(e[0].phys_block_num, a.phys[0]);
    EXPECT_EQ(inode_get_dstream(a.ino)->alloced_size, 8192u);
    EXPECT_EQ(block_refs(fs, a.phys[0] + 1), 1);
    EXPECT_EQ(block_refs(fs, a.phys[0] + 2), 0);
    EXPECT_EQ(block_refs(fs, a.phys[0] + 3), 0);
    if (GetParam()) {
        EXPECT_EQ(record_count(fs, JOBJ_CRYPTO_STATE, crypto), 2); // the stream's and the kept extent's
    }

    // A cut at an extent's end keeps that extent whole and drops the next.
    ASSERT_EQ(truncate(b, 8192), 0);
    e = extents_of(fs, 501);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].logical_addr, 0u);
    EXPECT_EQ(e[0].length, 8192u);
    EXPECT_EQ(inode_get_dstream(b.ino)->alloced_size, 8192u);
    EXPECT_EQ(block_refs(fs, b.phys[0] + 1), 1);
    EXPECT_EQ(block_refs(fs, b.phys[1]), 0);
    EXPECT_EQ(extent_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_P(Dstream, HoleCrossingTheCutLosesItsTail)
{
    File f;
    make_file(f, 510, {{1}, {4, true}});
    EXPECT_EQ(sparse_of(f), 16384u);
    // 6,000 rounds up to 8,192: the hole keeps 4,096 bytes.
    ASSERT_EQ(truncate(f, 6000), 0);
    std::vector<jobj_file_extent_t> e = extents_of(fs, 510);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].logical_addr, 4096u);
    EXPECT_EQ(e[1].length, 4096u);
    EXPECT_EQ(e[1].phys_block_num, 0u);
    EXPECT_EQ(sparse_of(f), 4096u);
    EXPECT_NE(f.ino->internal_flags & INODE_IS_SPARSE, 0u);
    EXPECT_EQ(inode_get_dstream(f.ino)->alloced_size, 8192u);
    // The rest of the hole: the sparse bytes reach 0, field and flag go.
    ASSERT_EQ(truncate(f, 4096), 0);
    EXPECT_EQ(extents_of(fs, 510).size(), 1u);
    EXPECT_EQ(sparse_of(f), 0u);
    EXPECT_EQ(xfield_blob_flags(&f.ino->xfields, INO_EXT_TYPE_SPARSE_BYTES), 0u);
    EXPECT_EQ(f.ino->internal_flags & INODE_IS_SPARSE, 0u);
    EXPECT_EQ(block_refs(fs, f.phys[0]), 1);
    EXPECT_EQ(extent_census(fs), "");
}

TEST_P(Dstream, RemovingEverythingGivesEveryBlockBack)
{
    ASSERT_TRUE(settle_frees(v->nx));
    const uint64_t free0 = volume_free_count(v->nx);
    File f;
    std::vector<Ext> layout(200, Ext{1});
    layout[7].hole = true;
    make_file(f, 520, layout);
    const uint64_t crypto = inode_get_dstream(f.ino)->default_crypto_id;
    if (GetParam()) {
        EXPECT_EQ(record_count(fs, JOBJ_CRYPTO_STATE, crypto), 201);
    }
    EXPECT_LT(volume_free_count(v->nx), free0);
    dstream_remove_ctx_t c{};
    ASSERT_EQ(truncate(f, 0, &c), 0);
    EXPECT_EQ(c.batch_size, 73u); // 4,096 ÷ 56: the 200 records took three batches
    EXPECT_EQ(c.blocks_removed, 199u);
    EXPECT_TRUE(extents_of(fs, 520).empty());
    EXPECT_EQ(sparse_of(f), 0u);
    // Only the stream's own reference is left.
    if (GetParam()) {
        EXPECT_EQ(record_count(fs, JOBJ_CRYPTO_STATE, crypto), 1);
    }
    for (uint64_t p : f.phys) {
        if (p) {
            EXPECT_EQ(block_refs(fs, p), 0) << p;
        }
    }
    ASSERT_TRUE(settle_frees(v->nx));
    EXPECT_EQ(volume_free_count(v->nx), free0 + 0) << "every data block is free again";
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_P(Dstream, TailOfALongFileOverSeveralBatches)
{
    // 199 extents after the cut, more than two batches; each batch starts
    // again at the extent the cut falls in.
    File f;
    make_file(f, 525, std::vector<Ext>(250, Ext{1}));
    dstream_remove_ctx_t c{};
    ASSERT_EQ(truncate(f, 50 * 4096 + 100, &c), 0);
    std::vector<jobj_file_extent_t> e = extents_of(fs, 525);
    ASSERT_EQ(e.size(), 51u);
    EXPECT_EQ(e.back().logical_addr, 50u * 4096);
    EXPECT_EQ(e.back().length, 4096u);
    EXPECT_EQ(c.blocks_removed, 199u);
    EXPECT_EQ(inode_get_dstream(f.ino)->alloced_size, 51u * 4096);
    EXPECT_EQ(extent_census(fs), "");
}

TEST_P(Dstream, CancelledRemovalOfABusyFileStops)
{
    File f;
    make_file(f, 530, {{1}, {1}});
    f.ino->state_flags |= INODE_STATE_REMOVING;
    fs_set_abort_requested(true);
    dstream_remove_ctx_t c{};
    EXPECT_EQ(truncate(f, 0, &c), 16);
    fs_set_abort_requested(false);
    EXPECT_EQ(c.error, 16);
    EXPECT_EQ(extents_of(fs, 530).size(), 2u);
    f.ino->state_flags &= ~INODE_STATE_REMOVING;
    EXPECT_EQ(truncate(f, 0), 0);
    EXPECT_TRUE(extents_of(fs, 530).empty());
}

TEST_P(Dstream, CancelledRemovalBelowABusyDirectoryStops)
{
    // The walk below a directory asks the same question as each file's
    // removal: stopped, it ends with 16 and the child keeps its data.
    File f;
    make_file(f, 550, {{1}});
    jobj_inode_t *dir = reinterpret_cast<jobj_inode_t *>(jobj_alloc(JOBJ_INODE, 0, 551));
    dir->parent_id = 2;
    dir->private_id = 551;
    dir->mode = 0x41ed;
    dir->nchildren_or_nlink = 1;
    {
        Tx t(v->nx, fs);
        ASSERT_EQ(t.err, 0);
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &dir->hdr, t.xid), 0);
        jobj_drec_t *d = nullptr;
        ASSERT_EQ(alloc_drec(fs, 1, reinterpret_cast<const uint8_t *>("f"), 2, 551, 550, &d), 0);
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &d->hdr, t.xid), 0);
        jobj_release(&d->hdr);
    }
    dir->state_flags |= INODE_STATE_REMOVING;
    fs_set_abort_requested(true);
    EXPECT_EQ(recursively_remove_extents_of_dir(fs, dir), 16);
    fs_set_abort_requested(false);
    EXPECT_EQ(extents_of(fs, 550).size(), 1u);
    EXPECT_EQ(recursively_remove_extents_of_dir(fs, dir), 0);
    EXPECT_TRUE(extents_of(fs, 550).empty());
    jobj_release(&dir->hdr);
}

TEST_P(Dstream, HostileBlockNumberOnlyLeaks)
{
    // An extent whose blocks run past the end of the address space: its
    // record goes, the failed release is reported, the walk goes on.
    File f;
    make_file(f, 540, {{1}});
    {
        Tx t(v->nx, fs);
        ASSERT_EQ(t.err, 0);
        jobj_file_extent_t *fe = reinterpret_cast<jobj_file_extent_t *>(jobj_alloc(JOBJ_FILE_EXTENT, 0, 540));
        fe->logical_addr = 4096;
        fe->length = 2 * 4096;
        fe->phys_block_num = ~0ull;
        ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &fe->hdr, t.xid), 0);
        jobj_release(&fe->hdr);
    }
    dstream_remove_ctx_t c{};
    EXPECT_EQ(truncate(f, 0, &c), 22);
    EXPECT_TRUE(extents_of(fs, 540).empty());
    EXPECT_EQ(block_refs(fs, f.phys[0]), 0);
    EXPECT_EQ(c.blocks_removed, 1u);
}

TEST_P(Dstream, CensusHoldsUnderInjectedAllocationFailures)
{
    // Each removal meets a failed node allocation at another point: a block
    // may keep a reference no record names any more, never lose one that
    // a record still needs.
    std::vector<std::unique_ptr<File>> files;
    for (unsigned n = 1; n <= 12; n++) {
        files.push_back(std::make_unique<File>());
        File &f = *files.back();
        make_file(f, 600 + n, std::vector<Ext>(90, Ext{2}));
    }
    ASSERT_EQ(extent_census(fs), "");
    unsigned failed = 0;
    for (unsigned n = 1; n <= 12; n++) {
        File &f = *files[n - 1];
        census_fail_nth_alloc(n);
        const int err = truncate(f, n % 2 ? 0 : 5000 + n * 4096);
        census_fail_nth_alloc(0);
        failed += err != 0;
        // References only: the truncation here leaves the stream's sizes to
        // its caller, so the extents need not cover alloced_size.
        EXPECT_EQ(extent_census(fs, {false, false}), "") << "failure at allocation " << n << " (removal gave " << err << ")";
    }
    census_restore_services();
    EXPECT_GT(failed, 0u) << "no injected failure reached a removal";
}

TEST_P(Dstream, CensusHoldsUnderInjectedReadFailures)
{
    // The cache is emptied of clean objects before each cut, so that the
    // walk reads tree nodes again, and one of those reads fails at another
    // point each time. A block may keep a reference no record names, never
    // lose one that a record still needs.
    std::vector<std::unique_ptr<File>> files;
    for (unsigned n = 1; n <= 12; n++) {
        files.push_back(std::make_unique<File>());
        make_file(*files.back(), 700 + n, std::vector<Ext>(90, Ext{2}));
    }
    ASSERT_EQ(extent_census(fs), "");
    unsigned failed = 0;
    for (unsigned n = 1; n <= 12; n++) {
        File &f = *files[n - 1];
        btree_drop_clean(v->nx->nx_cache);
        dstream_remove_ctx_t c{};
        c.fs = fs;
        c.inode = f.ino;
        c.stream_id = f.ino->private_id;
        c.start = 5000 + n * 4096;
        // Only the removal's own reads fail, not its commit's.
        census_fail_nth_omap_get(n);
        const int err = remove_extents_of_file(&c);
        census_fail_nth_omap_get(0);
        uint64_t xid = 0;
        ASSERT_EQ(tx_enter(v->nx, &xid), 0);
        ASSERT_EQ(tx_leave(v->nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        failed += err != 0;
        EXPECT_EQ(extent_census(fs, {false}), "") << "failure at read " << n << " (removal gave " << err << ")";
    }
    census_restore_services();
    EXPECT_GT(failed, 0u) << "no injected failure reached a removal";
}

INSTANTIATE_TEST_SUITE_P(Kinds, Dstream, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "Encrypted" : "Plain");
                         });

} // namespace
