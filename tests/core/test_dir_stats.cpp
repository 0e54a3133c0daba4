// Directory statistics origins: a new origin's record equals a recount of its
// hierarchy (an inner origin counted by its record and chained to the outer
// one), changes below keep every record equal to a recount, loops in a
// damaged hierarchy end with 92, and a failed record insert is reported.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "nx/core_errors.h"
#include "nx/fs_clone.h"
#include "nx/fs_dir_stats.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/tx.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Expected sizes are block counts times this, so 12 blocks are 49152 bytes.
constexpr uint64_t B = 4096;

// Holds either a stored record or the result of a recount. A recount fills only children and size;
// found tells a missing record from one whose fields are all zero.
struct Stats {
    uint64_t children = 0, size = 0, chained = 0, gen = 0;
    bool found = false;
};

// Loads the inode by number instead of taking the caller's object, because re-labelling a
// hierarchy writes stored inodes and an object a test still holds may lag behind. A missing inode
// gives key 0.
uint64_t key_of(zemt_t *fs, uint64_t ino)
{
    jobj_inode_t *i = fs_get_inode(fs, ino);
    uint64_t key = 0;
    if (i)
        xfield_blob_get(&i->xfields, INO_EXT_TYPE_DIR_STATS_KEY, nullptr, &key, sizeof key);
    inode_release(i);
    return key;
}

// The allocated object is only the search key. Both it and the result are released on either path,
// and found stays false when the lookup fails.
Stats record(zemt_t *fs, uint64_t key)
{
    Stats s;
    jobj_t *q = jobj_alloc(JOBJ_DIR_STATS, 0, key), *got = nullptr;
    if (lookup_jobj_current(fs, FS_TREE_ROOT, 0, q, &got) == 0) {
        auto *d = reinterpret_cast<jobj_dir_stats_t *>(got);
        // The braces fill Stats in declaration order, so reordering its fields means changing this
        // line too.
        s = {d->num_children, d->total_size, d->chained_key, d->gen_count, true};
    }
    jobj_release(q);
    jobj_release(got);
    return s;
}

// Every entry below dir and the bytes of its files, walked by hand.
void recount(zemt_t *fs, uint64_t dir, Stats *s)
{
    // ASSERT macros only compile in functions returning void, which is why the totals go out
    // through s. The counts are added to, not reset, so the recursion shares one Stats and the
    // outermost caller must pass a fresh one.
    jobj_inode_t *d = fs_get_inode(fs, dir);
    ASSERT_NE(d, nullptr);
    std::vector<std::pair<uint64_t, uint16_t>> kids;
    // The lambda captures nothing, so it can be passed as a plain function pointer, and the vector
    // reaches it through arg. Ids are collected first and the inodes loaded only after the
    // iteration has ended.
    iterate_dir_children(
        fs, d,
        [](zemt_t *, jobj_drec_t *e, void *arg) {
            static_cast<std::vector<std::pair<uint64_t, uint16_t>> *>(arg)->push_back({e->file_id, e->flags});
            return 0;
        },
        &kids);
    inode_release(d);
    for (auto [id, flags] : kids) {
        s->children++;
        jobj_inode_t *c = fs_get_inode(fs, id);
        ASSERT_NE(c, nullptr);
        // An object without a data stream still counts as an entry but adds no bytes. With 3
        // blocks allocated and 1 of them a hole, a file adds 12288 - 4096 = 8192.
        if (const j_dstream_t *ds = inode_get_dstream(c)) {
            uint64_t sparse = 0;
            xfield_blob_get(&c->xfields, INO_EXT_TYPE_SPARSE_BYTES, nullptr, &sparse, sizeof sparse);
            s->size += ds->alloced_size - sparse;
        }
        // Asked before the release, since c must not be touched afterwards.
        const bool is_dir = inode_is_dir(c);
        inode_release(c);
        if (is_dir)
            recount(fs, id, s);
    }
}

// Each test gets a volume of its own. The inodes that dir and file return belong to the test,
// which releases them before the volume goes away.
class DirStats : public ::testing::Test {
protected:
    void SetUp() override
    {
        v = std::make_unique<VolumeFixture>(with_root_dirs());
        ASSERT_EQ(v->setup_error, 0);
        fs = v->fs;
    }
    jobj_inode_t *dir(jobj_inode_t *parent, const std::string &name)
    {
        return create_object(fs, parent, name, 040755);
    }
    // Data comes first and the hole directly after it: 2 blocks and 1 hole block put data at bytes
    // 0 to 8191 and the hole at 8192 to 12287. Checks are EXPECT because a function returning a
    // value cannot use ASSERT.
    jobj_inode_t *file(jobj_inode_t *parent, const std::string &name, uint64_t blocks, uint64_t hole_blocks = 0)
    {
        jobj_inode_t *f = make_file_with_stream(fs, parent, name);
        EXPECT_NE(f, nullptr);
        if (blocks) {
            EXPECT_EQ(add_file_data(fs, f, 0, blocks), 0);
        }
        if (hole_blocks) {
            EXPECT_EQ(add_file_data(fs, f, blocks * B, hole_blocks, true), 0);
        }
        return f;
    }
    // Compares entries and bytes only; chaining and the generation are checked by the tests
    // themselves. The inode passed must be an origin, because any other inode's key leads to the
    // record of the origin above it.
    void expect_record_is_recount(uint64_t origin)
    {
        Stats want;
        recount(fs, origin, &want);
        Stats got = record(fs, key_of(fs, origin));
        ASSERT_TRUE(got.found) << "origin " << origin;
        EXPECT_EQ(got.children, want.children) << "origin " << origin;
        EXPECT_EQ(got.size, want.size) << "origin " << origin;
    }
    // Owns the volume; fs below is borrowed from it and is valid only as long as it lives.
    std::unique_ptr<VolumeFixture> v;
    zemt_t *fs = nullptr;
};

TEST_F(DirStats, EmptyDirectoryAndRefusals)
{
    jobj_inode_t *d = dir(nullptr, "d");
    jobj_inode_t *f = file(nullptr, "f", 0);
    ASSERT_EQ(set_maintain_dir_size(fs, d), 0);
    // Masking with both flags and comparing with both makes the check fail if either one is
    // missing.
    EXPECT_EQ(d->internal_flags & (INODE_DIR_STATS_ORIGIN | INODE_MAINTAIN_DIR_STATS),
              INODE_DIR_STATS_ORIGIN | INODE_MAINTAIN_DIR_STATS);
    const uint64_t key = key_of(fs, d->hdr.oid);
    Stats s = record(fs, key);
    ASSERT_TRUE(s.found);
    EXPECT_EQ(s.children, 0u);
    EXPECT_EQ(s.size, 0u);
    EXPECT_EQ(s.gen, 1u);
    EXPECT_EQ(s.chained, 0u);
    // Asking again for a directory that is already an origin succeeds and must not hand out a new
    // key.
    EXPECT_EQ(set_maintain_dir_size(fs, d), 0);
    EXPECT_EQ(key_of(fs, d->hdr.oid), key) << "a second call changes nothing";
    EXPECT_EQ(set_maintain_dir_size(fs, f), ZE_EINVAL);
    // Both start at 1 so that the zeros expected below prove the refused call cleared its outputs.
    uint64_t size = 1, n = 1;
    EXPECT_EQ(fs_calculate_dir_size(fs, f, &size, &n), ZE_EINVAL);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(n, 0u);
    inode_release(d);
    inode_release(f);
}

TEST_F(DirStats, HierarchyWithAnInnerOriginAndASparseFile)
{
    // top holds a, sparse and sub; sub holds b and inner; inner holds c and the symbolic link l.
    // That makes 7 entries below top, top itself not counted.
    jobj_inode_t *top = dir(nullptr, "top");
    jobj_inode_t *a = file(top, "a", 2);
    jobj_inode_t *sparse = file(top, "sparse", 2, 1); // 3 blocks allocated, one a hole
    jobj_inode_t *sub = dir(top, "sub");
    jobj_inode_t *b = file(sub, "b", 5);
    jobj_inode_t *inner = dir(sub, "inner");
    jobj_inode_t *c = file(inner, "c", 3);
    // A symbolic link is an entry without file data: it raises the count but not the size.
    jobj_inode_t *link = create_object(fs, inner, "l", 0120755);

    uint64_t size = 0, n = 0;
    ASSERT_EQ(fs_calculate_dir_size(fs, top, &size, &n), 0);
    EXPECT_EQ(size, (2 + 2 + 5 + 3) * B) << "the sparse file counts 2 blocks";
    EXPECT_EQ(n, 7u);

    // The inner origin is made first, so that the walk for top meets an existing origin and has to
    // chain it instead of re-labelling what lies below it.
    ASSERT_EQ(set_maintain_dir_size(fs, inner), 0);
    expect_record_is_recount(inner->hdr.oid);
    ASSERT_EQ(set_maintain_dir_size(fs, top), 0);
    expect_record_is_recount(top->hdr.oid);
    const uint64_t top_key = key_of(fs, top->hdr.oid), inner_key = key_of(fs, inner->hdr.oid);
    EXPECT_EQ(record(fs, inner_key).chained, top_key);
    // b lies beside inner, not below it, so it reports to top directly.
    EXPECT_EQ(key_of(fs, b->hdr.oid), top_key);
    EXPECT_EQ(key_of(fs, c->hdr.oid), inner_key) << "an inner origin's hierarchy keeps reporting to it";
    EXPECT_EQ(key_of(fs, inner->hdr.oid), inner_key);

    // A change below the inner origin reaches both records.
    jobj_inode_t *c2 = file(inner, "c2", 4);
    // The inner record goes from 2 entries and 3 blocks to 3 entries and 7 blocks, and the outer
    // one from 7 entries and 12 blocks to 8 and 16.
    expect_record_is_recount(inner->hdr.oid);
    expect_record_is_recount(top->hdr.oid);
    for (jobj_inode_t *i : {top, a, sparse, sub, b, inner, c, link, c2})
        inode_release(i);
}

// Clones below an origin: a cloned file and a cloned tree are counted once,
// a cloned origin gets a record of its own chained to the outer one.
TEST_F(DirStats, ClonesBelowAnOriginAreCounted)
{
    jobj_inode_t *top = dir(nullptr, "top");
    jobj_inode_t *d = dir(top, "d");
    jobj_inode_t *a = file(d, "a", 2);
    jobj_inode_t *sub = dir(d, "sub");
    jobj_inode_t *b = file(sub, "b", 3, 1);
    jobj_inode_t *inner = dir(top, "inner");
    jobj_inode_t *c = file(inner, "c", 1);
    // As above, inner becomes an origin before top does, so it is chained when top is walked.
    ASSERT_EQ(set_maintain_dir_size(fs, inner), 0);
    ASSERT_EQ(set_maintain_dir_size(fs, top), 0);
    // The re-labelling wrote the stored inodes: work on those.
    for (jobj_inode_t **i : {&d, &a, &sub, &b}) {
        // The number is saved before the release, as the object cannot be read after it. The loop
        // runs over pointers to the variables so that the fresh inodes replace the old ones.
        const uint64_t id = (*i)->hdr.oid;
        inode_release(*i);
        *i = fs_get_inode(fs, id);
    }
    expect_record_is_recount(top->hdr.oid);
    int err = -1;
    // Entries below top go from 6 to 7 with this clone.
    jobj_inode_t *fc = fs_obj_clone(fs, d, u8(std::string("a2")), 0, a, nullptr, &err, 0);
    ASSERT_NE(fc, nullptr) << err;
    expect_record_is_recount(top->hdr.oid);
    // d holds a2 by now, so the cloned tree brings d2, a, a2, sub and b: 5 more entries, 12 in
    // all.
    jobj_inode_t *dc = fs_obj_clone(fs, top, u8(std::string("d2")), 0, d, nullptr, &err, 0);
    ASSERT_NE(dc, nullptr) << err;
    expect_record_is_recount(top->hdr.oid);
    jobj_inode_t *ic = fs_obj_clone(fs, top, u8(std::string("inner2")), 0, inner, nullptr, &err, 0);
    ASSERT_NE(ic, nullptr) << err;
    expect_record_is_recount(top->hdr.oid);
    expect_record_is_recount(ic->hdr.oid);
    const uint64_t ikey = key_of(fs, ic->hdr.oid);
    // Sharing the source's key would mix two hierarchies in one record, so the clone needs its
    // own, chained to the same outer origin.
    EXPECT_NE(ikey, key_of(fs, inner->hdr.oid));
    EXPECT_EQ(record(fs, ikey).chained, key_of(fs, top->hdr.oid));
    for (jobj_inode_t *i : {top, d, a, sub, b, inner, c, fc, dc, ic})
        inode_release(i);
    EXPECT_EQ(extent_census(fs), "");
}

// Random creates, writes and deletes below an origin and a nested one: every
// record equals a recount after each step.
TEST_F(DirStats, RecordsFollowRandomChanges)
{
    // The fixed seed repeats the same steps on each run of a build, so a failing step can be
    // reproduced.
    std::mt19937 rng(2212);
    jobj_inode_t *top = dir(nullptr, "top");
    jobj_inode_t *nested = dir(top, "nested");
    ASSERT_EQ(set_maintain_dir_size(fs, top), 0);
    // Re-labelling wrote the stored inode: work on that one.
    inode_release(nested);
    jobj_drec_t *ne = find_entry(fs, top->hdr.oid, "nested");
    ASSERT_NE(ne, nullptr);
    nested = fs_get_inode(fs, ne->file_id);
    jobj_release(&ne->hdr);
    ASSERT_NE(nested, nullptr);
    // Here the outer origin exists first and the nested one is added below it, the reverse of the
    // earlier tests; the chain must come out the same.
    ASSERT_EQ(set_maintain_dir_size(fs, nested), 0);
    ASSERT_EQ(record(fs, key_of(fs, nested->hdr.oid)).chained, key_of(fs, top->hdr.oid));
    std::vector<jobj_inode_t *> dirs{top, nested};
    // Each file is owned by this list, while its parent is borrowed from dirs. Directories are
    // never deleted in the loop, so those pointers stay good until the end.
    std::vector<std::pair<jobj_inode_t *, jobj_inode_t *>> files; // (parent, file)
    for (int step = 0; step < 60; step++) {
        const int op = int(rng() % 4);
        jobj_inode_t *parent = dirs[rng() % dirs.size()];
        // The step number makes each name unique, so no create can run into an existing entry.
        const std::string name = "n" + std::to_string(step);
        if (op == 0) {
            jobj_inode_t *d = dir(parent, name);
            ASSERT_NE(d, nullptr);
            dirs.push_back(d);
        } else if (op == 1 || files.empty()) {
            files.push_back({parent, file(parent, name, 1 + rng() % 3, rng() % 2)});
        } else if (op == 2) {
            auto &[p, f] = files[rng() % files.size()];
            // Writing at the allocated size appends: a file of 2 data blocks and 1 hole block is
            // extended at byte 12288.
            const j_dstream_t *ds = inode_get_dstream(f);
            ASSERT_EQ(add_file_data(fs, f, ds->alloced_size, 1 + rng() % 2), 0);
        } else {
            const size_t k = rng() % files.size();
            // Copied out, not bound by reference, because the erase on the next line would leave a
            // reference dangling.
            auto [p, f] = files[k];
            files.erase(files.begin() + long(k));
            jobj_inode_t *fresh_parent = fs_get_inode(fs, p->hdr.oid);
            jobj_drec_t *e = nullptr;
            std::string fname;
            {
                const void *data;
                uint16_t size;
                // The list keeps no names, so the name comes from the inode. Its stored size
                // includes the closing NUL, hence size - 1.
                ASSERT_EQ(xfield_blob_find(&f->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size), 0);
                fname = std::string(static_cast<const char *>(data), size - 1);
            }
            e = find_entry(fs, p->hdr.oid, fname);
            ASSERT_NE(e, nullptr);
            ASSERT_EQ(fs_obj_delete(fs, p, e, f, 0, 0), 0);
            jobj_release(&e->hdr);
            ASSERT_EQ(recursively_remove_extents_of_dir(fs, f), 0);
            inode_release(f);
            inode_release(fresh_parent);
        }
        expect_record_is_recount(top->hdr.oid);
        expect_record_is_recount(nested->hdr.oid);
        uint64_t size = 0, n = 0;
        // The library's own walk is a third count beside the record and the recount, and must
        // agree with the record.
        ASSERT_EQ(fs_calculate_dir_size(fs, nested, &size, &n), 0);
        Stats r = record(fs, key_of(fs, nested->hdr.oid));
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(n, r.children);
        // A fatal failure in expect_record_is_recount returns from that helper only, so the loop
        // stops itself at the first bad step and still reaches the releases below.
        if (HasFailure())
            break;
    }
    for (jobj_inode_t *d : dirs)
        inode_release(d);
    for (auto &[p, f] : files)
        inode_release(f);
    EXPECT_EQ(extent_census(fs), "");
}

// A damaged volume listing an ancestor below a directory: the walks end.
TEST_F(DirStats, AHierarchyHoldingItsAncestorGives92)
{
    jobj_inode_t *top = dir(nullptr, "top");
    jobj_inode_t *sub = dir(top, "sub");
    uint64_t xid = 0;
    // The loop is built by hand: an entry "up" in sub that names top gives top, sub, top and so
    // on.
    ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
    jobj_drec_t *d = nullptr;
    ASSERT_EQ(alloc_drec(fs, 1, u8(std::string("up")), 2, sub->hdr.oid, top->hdr.oid, &d), 0);
    d->flags = 4;
    ASSERT_EQ(insert_jobj(fs, FS_TREE_ROOT, &d->hdr, xid), 0);
    jobj_release(&d->hdr);
    // The child count is raised to match the extra entry, which leaves the loop as the damage the
    // walks meet.
    sub->nchildren_or_nlink++;
    ASSERT_EQ(inode_update(fs, sub, xid), 0);
    ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
    // recount is not used in this test: it keeps no track of visited directories and would recurse
    // without end here.
    uint64_t size = 0, n = 0;
    EXPECT_EQ(fs_calculate_dir_size(fs, top, &size, &n), ZE_ECORRUPT);
    EXPECT_EQ(fs_adjust_dir_stat_keys(fs, top, 77), ZE_ECORRUPT);
    EXPECT_EQ(set_maintain_dir_size(fs, top), ZE_ECORRUPT);
    EXPECT_FALSE(top->internal_flags & INODE_DIR_STATS_ORIGIN);
    inode_release(top);
    inode_release(sub);
}

// When the record or the directory cannot be stored the caller hears of
// it, and the directory is no origin. A physical fs root tree takes a new
// block at its first change in each transaction, so each n fails another
// step.
TEST(DirStatsFaults, AFailedStoreIsReported)
{
    VolumeOptions o = with_root_dirs();
    o.fs_tree_type = 0x40000002;
    VolumeFixture v(o);
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = v.fs;
    unsigned failed = 0;
    for (unsigned n = 1; n <= 8; n++) {
        jobj_inode_t *d = create_object(fs, nullptr, "d" + std::to_string(n), 040755);
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(tx_finish(v.nx, TXF_WAIT), 0); // the next change starts a new transaction
        // Armed just before the call and switched off with 0 right after, so that neither the
        // setup nor the lookups that follow take the failure.
        census_fail_nth_alloc(n);
        const int err = set_maintain_dir_size(fs, d);
        census_fail_nth_alloc(0);
        jobj_inode_t *stored = fs_get_inode(fs, d->hdr.oid);
        ASSERT_NE(stored, nullptr);
        const bool origin = stored->internal_flags & INODE_DIR_STATS_ORIGIN;
        // Either outcome is right for a given n: once n is larger than the number of allocations
        // the call makes, nothing fails and it must succeed fully.
        if (err) {
            failed++;
            EXPECT_EQ(err, ZE_ENOSPC) << n;
            EXPECT_FALSE(origin) << n;
            // The caller's object is checked beside the stored one, since a flag left set in
            // memory would claim an origin that was never stored.
            EXPECT_FALSE(d->internal_flags & INODE_DIR_STATS_ORIGIN) << n;
        } else {
            EXPECT_TRUE(origin) << n;
            EXPECT_TRUE(record(fs, key_of(fs, d->hdr.oid)).found) << n;
        }
        inode_release(stored);
        inode_release(d);
    }
    census_restore_services();
    // Without this the test would also pass if all eight calls succeeded and the error branch
    // never ran.
    EXPECT_GT(failed, 0u) << "no injected failure reached the records";
}

} // namespace
