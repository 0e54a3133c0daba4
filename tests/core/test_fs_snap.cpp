// Snapshots on a real volume: names, creation, lookups and renaming, the
// snapshot reader, deletion merging a delta tree into the next newer tree
// (in batches, and with failures injected at every allocation), purgatory
// snapshots, the revert and hostile delta records. The census over every
// state is checked after each step.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dev/dev.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/fs_tx.h"
#include "nx/jobj/dstream.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/nx.h"
#include "nx/nx_check.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "nx/reaper.h"
#include "nx/zemt.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/fs_objects.h"
#include "tests/support/snap_files.h"
#include "tests/support/snap_reader.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

using Tx = VolTx;

// The tests run snapshots through their whole life on a small volume and check after the steps
// what readers see and what was freed. Files are filled with one repeated byte, a snapshot is
// taken, and the live data is overwritten or removed, so each byte value tells which state a block
// belongs to. A snapshot is addressed by its transaction id, which is the oid of its metadata
// record, and 0 means the live volume or no snapshot. Exact block counts come from
// zemt_total_blocks_freed, while snapshot_census must return an empty string in each state.
// Records handed out by lookups and creation belong to the test and are released with
// jobj_release.
std::string name_of(size_t n, char c = 'n') { return std::string(n, c); }

// Returns a record the caller must release, or null on failure. The error goes through a local
// first, so callers that do not care may leave err out.
jobj_snap_metadata_t *snap(zemt_t *fs, const std::string &name, int *err = nullptr)
{
    int e = 0;
    jobj_snap_metadata_t *m = clone_fs(fs, u8(name), name.size(), &e);
    if (err)
        *err = e;
    return m;
}

// Combines the gtest fixture with SnapVolume, whose fs, v and bs the tests use directly. The
// overloads that take a volume ignore it and work on the fixture's own.
class Snap : public ::testing::Test, public SnapVolume {
protected:
    void SetUp() override { ASSERT_TRUE(reset(32768)); }
    // These switches take no volume and so outlast a test. Resetting them here keeps an assertion
    // that ends a test early from leaving failures, yielding or a stop request on for the next
    // one.
    void TearDown() override
    {
        census_restore_services();
        fs_set_snap_delete_yield(false);
        zemt_set_stop_requested(false);
    }
    uint64_t take_snap(const std::string &name) { return SnapVolume::take_snap(name); }
    uint64_t snap_xid(const std::string &name) { return SnapVolume::snap_xid(name); }
    uint64_t take_snap(zemt_t *, const std::string &name) { return SnapVolume::take_snap(name); }
    uint64_t snap_xid(zemt_t *, const std::string &name) { return SnapVolume::snap_xid(name); }
};

// The size is compared first, so a short or empty read fails instead of passing on the bytes it
// has.
bool all_bytes(const std::vector<uint8_t> &d, size_t size, uint8_t b)
{
    if (d.size() != size)
        return false;
    for (uint8_t x : d)
        if (x != b)
            return false;
    return true;
}

TEST_F(Snap, NamesTable)
{
    // Limits count bytes without a closing NUL: 255 pass, 256 fail, and 255 plus a counted NUL
    // pass again. The name with a NUL inside is built with an explicit length of 3, as the string
    // would otherwise stop at "a". The bytes ff fe are not valid UTF-8.
    struct {
        std::string name;
        int err;
    } rows[] = {
        {name_of(255), 0},
        {name_of(256), ZE_ENAMETOOLONG},
        {"", ZE_EINVAL},
        {std::string("a\0b", 3), ZE_EINVAL},
        {"\xff\xfe", ZE_EINVAL},
        {"\xc3\xa9t\xc3\xa9", 0},
        {name_of(255, 'm') + std::string(1, '\0'), 0}, // a counted NUL is not part of the name
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name.size());
        // Starts at -1 so that a successful creation has to write 0 itself.
        int err = -1;
        jobj_snap_metadata_t *m = clone_fs(fs, u8(r.name), r.name.size(), &err);
        EXPECT_EQ(err, r.err);
        EXPECT_EQ(m != nullptr, r.err == 0);
        if (m) {
            // name_len includes the closing NUL, so the name of 255 bytes has a length of 256. The
            // row with its own NUL gets 256 as well, not 257.
            EXPECT_EQ(m->name_len, std::strlen(reinterpret_cast<const char *>(m->name)) + 1);
            jobj_release(&m->hdr);
        }
        jobj_snap_name_t *n = nullptr;
        // The lookup must refuse a bad name with the same error as the creation, and not merely
        // report it as absent.
        EXPECT_EQ(fs_lookup_snap_name(fs, u8(r.name), r.name.size(), &n), r.err ? r.err : 0);
        jobj_release(n ? &n->hdr : nullptr);
    }
    // A name another snapshot has is refused; the first keeps it.
    int err = 0;
    jobj_snap_metadata_t *dup = snap(fs, name_of(255), &err);
    EXPECT_EQ(dup, nullptr);
    jobj_release(dup ? &dup->hdr : nullptr);
    EXPECT_EQ(err, ZE_EEXIST);
    // Three rows of the table are valid, and the refused duplicate adds nothing.
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 3u);
    EXPECT_EQ(snapshot_census(fs), "");
}

TEST_F(Snap, TwoSnapshotsEachNameATreeOfTheirOwn)
{
    // Creation hands the live extent reference tree to the snapshot and gives the live volume
    // another. So the first snapshot must own this oid, and after two snapshots there are three
    // different trees.
    const uint64_t live0 = fs->zm_sb->zemt_extentref_tree_oid;
    jobj_snap_metadata_t *a = snap(fs, "first");
    ASSERT_NE(a, nullptr);
    jobj_snap_metadata_t *b = snap(fs, "second");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 2u);
    EXPECT_LT(a->hdr.oid, b->hdr.oid);
    EXPECT_EQ(a->extentref_tree_oid, live0);
    EXPECT_NE(b->extentref_tree_oid, a->extentref_tree_oid);
    EXPECT_NE(fs->zm_sb->zemt_extentref_tree_oid, a->extentref_tree_oid);
    EXPECT_NE(fs->zm_sb->zemt_extentref_tree_oid, b->extentref_tree_oid);
    EXPECT_NE(a->sblock_oid, b->sblock_oid);
    EXPECT_NE(a->inum, b->inum);

    // The lookups agree with each other and with the next-snapshot order.
    jobj_snap_metadata_t *m = nullptr;
    jobj_snap_name_t *n = nullptr;
    // This lookup hands out both records, and each needs its own release.
    ASSERT_EQ(fs_lookup_snapshot_by_xid(fs, b->hdr.oid, &m, &n), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(n->name)), "second");
    EXPECT_EQ(n->snap_xid, b->hdr.oid);
    EXPECT_EQ(m->sblock_oid, b->sblock_oid);
    jobj_release(&m->hdr);
    jobj_release(&n->hdr);
    // Despite its name, this returns an error code: 0 when the name exists and ZE_ENOENT when it
    // does not.
    EXPECT_EQ(fs_snapshot_name_exists(fs, u8(std::string("first")), 5), 0);
    EXPECT_EQ(fs_snapshot_name_exists(fs, u8(std::string("third")), 5), ZE_ENOENT);
    EXPECT_EQ(fs_lookup_snapshot_metadata_by_xid(fs, b->hdr.oid + 1000, &m), ZE_ENOENT);
    uint64_t next = 0;
    // The search is for the first id above the one given, so 0 finds the oldest snapshot and the
    // newest one's id finds none.
    ASSERT_EQ(fs_next_snapshot_xid(fs, 0, &next), 0);
    EXPECT_EQ(next, a->hdr.oid);
    ASSERT_EQ(fs_next_snapshot_xid(fs, a->hdr.oid, &next), 0);
    EXPECT_EQ(next, b->hdr.oid);
    EXPECT_EQ(fs_next_snapshot_xid(fs, b->hdr.oid, &next), ZE_ENOENT);

    // Survives a remount, and the container checks clean.
    const uint64_t ax = a->hdr.oid, bx = b->hdr.oid;
    // Both ids have been copied out by now; the records are released before the remount and must
    // not be used after it.
    jobj_release(&a->hdr);
    jobj_release(&b->hdr);
    ASSERT_TRUE(remount());
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 2u);
    EXPECT_EQ(snap_xid(fs, "first"), ax);
    EXPECT_EQ(snap_xid(fs, "second"), bx);
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, BlockedOutRangeRefusesCreation)
{
    // The range is set by hand in the superblock in memory, with a nonzero block count to mark it
    // as present. It is cleared again below so that the rest of the test and the teardown do not
    // run with it.
    v->nx->nx_raw->nx_blocked_out_prange = {20000, 10};
    int err = 0;
    EXPECT_EQ(snap(fs, "s", &err), nullptr);
    EXPECT_EQ(err, ZE_EBUSY); // nothing was made: nothing to release
    v->nx->nx_raw->nx_blocked_out_prange = {0, 0};
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 0u);
}

TEST_F(Snap, RenameKeepsTheTransaction)
{
    jobj_snap_metadata_t *a = snap(fs, "old");
    ASSERT_NE(a, nullptr);
    jobj_snap_metadata_t *other = snap(fs, "other");
    ASSERT_NE(other, nullptr);
    jobj_snap_name_t *n = nullptr;
    // A rename needs both records of the snapshot: the metadata, which holds the name, and the
    // name record, which leads to the id.
    ASSERT_EQ(fs_lookup_snap_name(fs, u8(std::string("old")), 3, &n), 0);
    {
        Tx t(v->nx, fs);
        // The three refused renames run on the same records and in the same transaction as the
        // good one, so a refusal must leave a and n fit for use.
        EXPECT_EQ(fs_rename_snapshot(fs, a, n, u8(name_of(256)), 256, t.xid), ZE_ENAMETOOLONG);
        EXPECT_EQ(fs_rename_snapshot(fs, a, n, u8(std::string("")), 0, t.xid), ZE_EINVAL);
        EXPECT_EQ(fs_rename_snapshot(fs, a, n, u8(std::string("other")), 5, t.xid), ZE_EEXIST);
        EXPECT_EQ(fs_rename_snapshot(fs, a, n, u8(std::string("new")), 3, t.xid), 0);
    }
    // The record in memory takes the new name as well, and the id stays the same, so a remains
    // valid after the rename.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(a->name)), "new");
    EXPECT_EQ(snap_xid(fs, "new"), a->hdr.oid);
    EXPECT_EQ(snap_xid(fs, "old"), 0u);
    EXPECT_EQ(snap_xid(fs, "other"), other->hdr.oid);
    jobj_snap_metadata_t *m = nullptr;
    ASSERT_EQ(fs_lookup_snapshot_metadata_by_xid(fs, a->hdr.oid, &m), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(m->name)), "new");
    EXPECT_GE(m->change_time, m->create_time);
    // A rename must leave the snapshot's tree alone; losing this oid would lose the record of its
    // blocks.
    EXPECT_EQ(m->extentref_tree_oid, a->extentref_tree_oid);
    jobj_release(&m->hdr);
    jobj_release(&n->hdr);
    jobj_release(&a->hdr);
    jobj_release(&other->hdr);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 2u);
}

TEST_F(Snap, ReaderSeesTheOldBytesAndDeletionFreesThem)
{
    // Two runs of 4 blocks make 8 blocks. Both are overwritten after the snapshot, so all 8 old
    // blocks are then held by s1 alone.
    const uint64_t f = make_file("f", 2, 4, 'A');
    commit();
    ASSERT_NE(take_snap(fs, "s1"), 0u);
    const uint64_t s1 = snap_xid(fs, "s1");
    overwrite(f, 0, 4, 'B');
    overwrite(f, 4 * bs, 4, 'B');
    commit();
    EXPECT_TRUE(all_bytes(read(s1, "f"), 8 * bs, 'A'));
    EXPECT_TRUE(all_bytes(read(0, "f"), 8 * bs, 'B'));
    EXPECT_EQ(snapshot_census(fs), "");
    const uint64_t before = free_blocks(), freed = fs->zm_sb->zemt_total_blocks_freed;
    // The only snapshot merges into the live tree: the blocks only it
    // referenced go back (with its superblock and tree).
    ASSERT_EQ(delete_all_of(s1), 0);
    // The free count is a lower bound because the superblock and tree come back too, while the
    // freed counter on the next line must rise by exactly the 8 data blocks.
    EXPECT_GE(free_blocks(), before + 8);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 8);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 0u);
    EXPECT_EQ(snap_xid(fs, "s1"), 0u);
    EXPECT_TRUE(list_snapshots(fs).empty());
    EXPECT_TRUE(all_bytes(read(0, "f"), 8 * bs, 'B'));
    EXPECT_EQ(snapshot_census(fs), "");
    EXPECT_EQ(extent_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, OlderMergesIntoTheNewerSnapshot)
{
    // The same 3 blocks of f are written three times: A is seen by s1, B by s2 and C by the live
    // volume. Each deletion should therefore free 3 blocks and leave the other versions readable.
    const uint64_t f = make_file("f", 1, 3, 'A');
    commit();
    ASSERT_NE(take_snap(fs, "s1"), 0u);
    overwrite(f, 0, 3, 'B');
    commit();
    ASSERT_NE(take_snap(fs, "s2"), 0u);
    overwrite(f, 0, 3, 'C');
    const uint64_t g = make_file("g", 1, 2, 'G'); // born after both
    commit();
    const uint64_t s1 = snap_xid(fs, "s1"), s2 = snap_xid(fs, "s2");
    EXPECT_EQ(snapshot_census(fs), "");
    uint64_t freed = fs->zm_sb->zemt_total_blocks_freed;
    ASSERT_EQ(delete_all_of(s1), 0);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 3) << "A's blocks were only s1's";
    EXPECT_EQ(snapshot_census(fs), "");
    EXPECT_TRUE(all_bytes(read(s2, "f"), 3 * bs, 'B'));
    EXPECT_TRUE(all_bytes(read(0, "f"), 3 * bs, 'C'));
    freed = fs->zm_sb->zemt_total_blocks_freed;
    ASSERT_EQ(delete_all_of(s2), 0);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 3) << "B's blocks were only s2's";
    EXPECT_EQ(snapshot_census(fs), "");
    EXPECT_EQ(extent_census(fs), "");
    // With no snapshot left, removing the data gives back every block.
    const uint64_t before = free_blocks();
    remove_data(f);
    remove_data(g);
    // The live volume holds 3 blocks of C and 2 of G, which gives the 5.
    EXPECT_EQ(free_blocks(), before + 5);
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, DeletionRunsInBatchesOfAtMost2048Blocks)
{
    // Room for the whole batch's reservation (6 records a block): on a
    // smaller container the batch halves.
    ASSERT_TRUE(reset(65536));
    const uint64_t f = make_file("big", 1, 5000, 'x');
    commit();
    ASSERT_NE(take_snap(fs, "s"), 0u);
    const uint64_t s = snap_xid(fs, "s");
    // With the live reference gone, the snapshot alone holds the 5000 blocks, so deleting it has
    // to free every one.
    remove_data(f);
    const uint64_t before = free_blocks();
    // Yielding after each batch shows each batch's size.
    fs_set_snap_delete_yield(true);
    std::vector<uint64_t> left;
    // The bound of 10 keeps a deletion that never finishes from hanging the test.
    for (int i = 0; i < 10; i++) {
        bool again = false;
        // While yielding is on, a call does one batch and sets again if more is left. With 2048
        // blocks at most, 5000 take three calls: 2952 remain after the first, 904 after the
        // second, and the third finishes.
        ASSERT_EQ(delete_clone_fs(fs, s, &again), 0);
        if (!again)
            break;
        uint64_t blocks = 0;
        for (const snap_info &si : list_snapshots(fs)) {
            obj_t *t = nullptr;
            ASSERT_EQ(tree_get(fs, si.tree_type, si.tree_oid, 0, 0x42, 0, OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare,
                               0, &t),
                      0);
            // The count is of records in the tree, not of blocks. The data lies in one record that
            // gets shorter with each batch, hence 1 after both of the first two calls.
            uint64_t keys = 0;
            tree_key_count(t, &keys);
            obj_release(t);
            blocks += keys;
        }
        left.push_back(blocks);
        // The census is given the id of the snapshot being deleted, whose tree is only partly
        // merged at this point.
        EXPECT_EQ(snapshot_census(fs, s), "");
    }
    EXPECT_EQ(left, (std::vector<uint64_t>{1, 1})) << "the one record shrinks twice, then goes with the finish";
    commit();
    EXPECT_GE(free_blocks(), before + 5000);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 0u);
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, StopRequestEndsBetweenBatchesAndTheNextCallFinishes)
{
    const uint64_t f = make_file("big", 1, 3000, 'x');
    commit();
    ASSERT_NE(take_snap(fs, "s"), 0u);
    const uint64_t s = snap_xid(fs, "s");
    remove_data(f);
    const uint64_t freed = fs->zm_sb->zemt_total_blocks_freed;
    zemt_set_stop_requested(true);
    // Starts true so that the call has to clear it. A stopped deletion returns 0 with again false,
    // just as a finished one does, so only the snapshot's own state tells the two apart.
    bool again = true;
    EXPECT_EQ(delete_clone_fs(fs, s, &again), 0);
    EXPECT_FALSE(again);
    zemt_set_stop_requested(false);
    commit();
    // One batch takes at most 2048 blocks, so at least 952 of the 3000 must still be waiting. The
    // batch already done is kept, and the snapshot still counts.
    const uint64_t first = fs->zm_sb->zemt_total_blocks_freed - freed;
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 3000u);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 1u);
    EXPECT_EQ(snapshot_census(fs, s), "");
    // The remount makes the second call go on from what is on disk. The total of exactly 3000 then
    // shows that no block was skipped or freed twice.
    ASSERT_TRUE(remount());
    ASSERT_EQ(delete_all_of(s), 0);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 3000);
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 0u);
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, FailureAtEachStepOfCreationChangesNothing)
{
    make_file("f", 1, 2, 'A');
    commit();
    unsigned failed = 0;
    // Each round lets creation get one allocation further before it fails, until a round gets
    // through. A failed round must leave no trace, so the next starts from the same state.
    for (unsigned n = 1; n < 60; n++) {
        const uint64_t live = fs->zm_sb->zemt_extentref_tree_oid;
        // The failure is armed just for the creation and switched off with 0 right after, since
        // the lookups and the census need allocations of their own.
        census_fail_nth_alloc(n);
        int err = 0;
        jobj_snap_metadata_t *m = snap(fs, "s", &err);
        census_fail_nth_alloc(0);
        if (m) {
            jobj_release(&m->hdr);
            break;
        }
        if (snap_xid(fs, "s")) {
            // Made, and only the closing commit failed.
            EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 1u);
            break;
        }
        failed++;
        EXPECT_NE(err, 0);
        EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 0u) << n;
        EXPECT_EQ(fs->zm_sb->zemt_extentref_tree_oid, live) << n;
        EXPECT_TRUE(list_snapshots(fs).empty()) << n;
        EXPECT_EQ(snap_xid(fs, "s"), 0u) << n;
        EXPECT_EQ(snapshot_census(fs), "") << n;
    }
    census_restore_services();
    commit();
    // Without this the test would pass even if the injected failures never reached the creation.
    EXPECT_GE(failed, 3u) << "too few steps were reached";
    // Both ways out of the loop leave exactly one snapshot, whether or not its closing commit went
    // through.
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 1u);
    EXPECT_EQ(snapshot_census(fs), "");
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, FailuresDuringDeletionKeepEveryStateWhole)
{
    // Several records in the delta tree and a next snapshot, so that a batch
    // changes both trees and the metadata; each call meets a failed
    // allocation one step later, until the deletion is done.
    std::vector<uint64_t> files;
    // Each file has 3 runs of 300 blocks, and only the first run is overwritten later. That leaves
    // 6 * 300 = 1800 blocks that s1 alone holds and 600 blocks in each file that must survive its
    // deletion.
    for (int i = 0; i < 6; i++)
        files.push_back(make_file("f" + std::to_string(i), 3, 300, uint8_t('a' + i)));
    commit();
    ASSERT_NE(take_snap(fs, "s1"), 0u);
    for (uint64_t f : files)
        overwrite(f, 0, 300, 'z');
    commit();
    ASSERT_NE(take_snap(fs, "s2"), 0u);
    const uint64_t s1 = snap_xid(fs, "s1"), s2 = snap_xid(fs, "s2");
    const uint64_t freed = fs->zm_sb->zemt_total_blocks_freed;
    unsigned failures = 0, n = 1;
    bool done = false;
    // The count n rises after every call, failed or not, and the deletion is never started over:
    // each call carries on from the state the last one left.
    for (; n < 400 && !done; n++) {
        census_fail_nth_alloc(n);
        bool again = false;
        int err = delete_clone_fs(fs, s1, &again);
        census_fail_nth_alloc(0);
        // Committing after a failed call as well makes the census judge what the failure left
        // behind in the transaction.
        commit();
        failures += err != 0;
        ASSERT_EQ(snapshot_census(fs, s1), "") << "after a failure at allocation " << n << " (" << err << ")";
        // No error and no request for another call is not enough; the name must be gone too.
        done = !err && !again && snap_xid(fs, "s1") == 0;
    }
    census_restore_services();
    ASSERT_TRUE(done);
    EXPECT_GT(failures, 2u);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 6 * 300) << "the overwritten blocks, each freed once";
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 1u);
    for (int i = 0; i < 6; i++) {
        std::vector<uint8_t> d = read(s2, "f" + std::to_string(i));
        // The file still has 3 * 300 blocks. Its first block shows the overwrite, which s2 was
        // taken after, and block 300 starts the second run with the file's original letter.
        ASSERT_EQ(d.size(), 900u * bs);
        EXPECT_EQ(d[0], 'z');
        EXPECT_EQ(d[300 * bs], uint8_t('a' + i));
    }
    EXPECT_EQ(nx_check(v->nx), 0);
    ASSERT_EQ(delete_all_of(s2), 0);
    EXPECT_EQ(snapshot_census(fs), "");
}

TEST_F(Snap, FailedRenameKeepsBothRecords)
{
    // Enough snapshots that names and metadata lie in different nodes, so
    // later steps of a rename meet failures of their own.
    for (int i = 0; i < 90; i++) {
        jobj_snap_metadata_t *m = snap(fs, "snapshot-" + std::to_string(1000 + i));
        ASSERT_NE(m, nullptr);
        jobj_release(&m->hdr);
    }
    // The names run from snapshot-1000 to snapshot-1089, so this one lies in the middle of them.
    const uint64_t x = snap_xid(fs, "snapshot-1044");
    ASSERT_NE(x, 0u);
    unsigned failed = 0;
    for (unsigned n = 1; n < 40; n++) {
        jobj_snap_metadata_t *m = nullptr;
        jobj_snap_name_t *old = nullptr;
        // The records are looked up again in each round, because the last round's were passed to a
        // rename that failed. The length 13 is the nine characters of "snapshot-" and four digits.
        ASSERT_EQ(fs_lookup_snapshot_metadata_by_name(fs, u8(std::string("snapshot-1044")), 13, &m, &old), 0);
        int err;
        {
            Tx t(v->nx, fs);
            // Only the rename runs with the failure armed; it is off again before the transaction
            // object goes out of scope.
            census_fail_nth_alloc(n);
            err = fs_rename_snapshot(fs, m, old, u8(std::string("zz-renamed")), 10, t.xid);
            census_fail_nth_alloc(0);
        }
        // Commits after a failed rename too, so a half-done change, such as a new name without the
        // old one removed, would show in the lookups below.
        commit();
        jobj_release(&m->hdr);
        jobj_release(&old->hdr);
        if (!err)
            break;
        failed++;
        EXPECT_EQ(snap_xid(fs, "snapshot-1044"), x) << n;
        EXPECT_EQ(snap_xid(fs, "zz-renamed"), 0u) << n;
        ASSERT_EQ(fs_lookup_snapshot_metadata_by_xid(fs, x, &m), 0);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(m->name)), "snapshot-1044") << n;
        jobj_release(&m->hdr);
    }
    census_restore_services();
    EXPECT_GT(failed, 1u);
    EXPECT_EQ(snap_xid(fs, "zz-renamed"), x);
    EXPECT_EQ(snap_xid(fs, "snapshot-1044"), 0u);
    // The rename must neither lose nor double a snapshot: there are still 90.
    EXPECT_EQ(list_snapshots(fs).size(), 90u);
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, PurgatorySnapshotsGoTheRestStays)
{
    // The first two names have the purgatory prefix with its final dot and should go. The next two
    // are near misses, one with another last letter and one without the dot, and must stay.
    const char *names[] = {"com.tazel.zemt.purgatory.a", "com.tazel.zemt.purgatory.b", "com.tazel.zemt.purgatorx",
                           "com.tazel.zemt.purgatory", "keep", "zzz"};
    for (const char *n : names) {
        jobj_snap_metadata_t *m = snap(fs, n);
        ASSERT_NE(m, nullptr) << n;
        jobj_release(&m->hdr);
    }
    const uint64_t f = make_file("f", 1, 4, 'A');
    commit();
    jobj_snap_metadata_t *m = snap(fs, "com.tazel.zemt.purgatory.c");
    ASSERT_NE(m, nullptr);
    jobj_release(&m->hdr);
    // f was made after the first six snapshots, so once the live data is removed only the one
    // ending in c holds its 4 blocks.
    remove_data(f);
    const uint64_t freed = fs->zm_sb->zemt_total_blocks_freed;
    EXPECT_EQ(delete_purgatory_snapshots(fs), 0);
    commit();
    std::vector<std::string> left;
    for (const snap_info &s : list_snapshots(fs))
        left.push_back(s.name);
    EXPECT_EQ(left, (std::vector<std::string>{"com.tazel.zemt.purgatorx", "com.tazel.zemt.purgatory", "keep", "zzz"}));
    // Seven snapshots were made and the three under the prefix are gone, which leaves 4.
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 4u);
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 4);
    EXPECT_EQ(snapshot_census(fs), "");
}

TEST_F(Snap, RevertDropsNewerSnapshotsAndLiveAllocations)
{
    const uint64_t f = make_file("f", 1, 3, 'A');
    commit();
    ASSERT_NE(take_snap(fs, "s1"), 0u);
    overwrite(f, 0, 3, 'B');
    commit();
    ASSERT_NE(take_snap(fs, "s2"), 0u);
    make_file("g", 1, 5, 'G');
    commit();
    const uint64_t s1 = snap_xid(fs, "s1");
    const uint64_t freed = fs->zm_sb->zemt_total_blocks_freed;
    {
        Tx t(v->nx, fs);
        // A's 3 blocks belong to s1 and must survive. B's 3 belong to s2 and G's 5 to the live
        // volume, so the revert frees 8 and not 11.
        ASSERT_EQ(revert_extents_to_snapshot(fs, s1, t.xid), 0);
    }
    EXPECT_EQ(fs->zm_sb->zemt_num_snapshots, 1u);
    EXPECT_EQ(snap_xid(fs, "s2"), 0u);
    EXPECT_EQ(snap_xid(fs, "s1"), s1);
    // s2's own allocations (B) and the live ones (G) are freed.
    EXPECT_EQ(fs->zm_sb->zemt_total_blocks_freed, freed + 3 + 5);
    obj_t *t = nullptr;
    ASSERT_EQ(fs_get_tree_current(fs, FS_TREE_EXTENTREF, 0, &t), 0);
    // Starts at 1 so that an untouched variable cannot pass for an empty tree.
    uint64_t keys = 1;
    tree_key_count(t, &keys);
    obj_release(t);
    EXPECT_EQ(keys, 0u) << "the live volume starts over with an empty tree";
}

TEST_F(Snap, VolumeWithSnapshotsIsReapedToTheFreeCountOfBefore)
{
    // A container without volumes, settled; then a volume with files and two
    // snapshots whose trees share and diverge; deleted and reaped, every
    // block comes back.
    v = std::make_unique<VolumeFixture>(with_root_dirs(), 32768, nullptr, false);
    ASSERT_EQ(v->setup_error, 0);
    // Frees still pending would be missing from the baseline, so they are settled before it is
    // read, and again before the final count is compared with it.
    ASSERT_TRUE(settle_frees(v->nx));
    const uint64_t baseline = volume_free_count(v->nx);
    ASSERT_EQ(make_volume(v->nx, with_root_dirs(), &v->fs), 0);
    ASSERT_EQ(mount_volume(v->fs), 0);
    // fs and bs have to be set by hand here, because the new fixture was built without a volume
    // and the helpers below work through them.
    fs = v->fs;
    bs = nx_block_size(v->nx);
    const uint64_t a = make_file("a", 3, 20, 'a'), b = make_file("b", 2, 30, 'b');
    commit();
    ASSERT_NE(take_snap("s1"), 0u);
    // Only the first of a's three runs changes between s1 and s2, and the second run after s2.
    // Both snapshots thus share some blocks and each also holds blocks the live volume no longer
    // uses.
    overwrite(a, 0, 20, 'c');
    remove_data(b);
    commit();
    ASSERT_NE(take_snap("s2"), 0u);
    overwrite(a, 20 * bs, 20, 'd');
    commit();
    ASSERT_EQ(snapshot_census(fs), "");
    // The slot is read while the volume is still held, as the superblock is reached through fs.
    // Both pointers are cleared after the release so that nothing uses the volume again.
    const uint32_t slot = fs->zm_sb->zemt_fs_index;
    put_volume(fs);
    v->fs = fs = nullptr;
    uint64_t reap_id = 0;
    ASSERT_EQ(zemt_deletefs(v->nx, slot, &reap_id), 0);
    // Deleting the volume hands back an id for the reaper, and the blocks return only once the
    // reaper has run and the frees have settled.
    ASSERT_EQ(nx_reaper(v->nx, reap_id), 0);
    ASSERT_TRUE(settle_frees(v->nx));
    EXPECT_EQ(volume_free_count(v->nx), baseline);
    EXPECT_EQ(nx_check(v->nx), 0);
}

TEST_F(Snap, HostileDeltaRecordsEndTheDeletionWith92)
{
    struct {
        // One record has no length at all. The other starts 2 below the highest block number the
        // mask allows and claims 10 blocks, so its end runs past that limit.
        uint64_t start, len;
    } rows[] = {{100, 0}, {OBJ_ID_MASK - 2, 10}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        jobj_snap_metadata_t *m = snap(fs, "h" + std::to_string(r.len));
        ASSERT_NE(m, nullptr);
        {
            Tx t(v->nx, fs);
            obj_t *tree = nullptr;
            ASSERT_EQ(tree_get(fs, m->extentref_tree_type, m->extentref_tree_oid, 0, 0x42, 1,
                               OBJ_SUBTYPE_EXTENTREF_TREE, fs_key_compare, t.xid, &tree),
                      0);
            const uint64_t key = jkey_make(r.start, JOBJ_PHYS_EXTENT);
            // The length sits in the low bits and the record kind is shifted up to bit 60, so both
            // share the first field of the value.
            phys_ext_val_t val{r.len | uint64_t(PEXT_KIND_NEW) << 60, 77, 1};
            ASSERT_EQ(tree_insert(tree, 0, &key, 8, &val, sizeof val, t.xid), 0);
            // The oid is read after the insert and written back to the metadata, so that the
            // deletion opens the tree the bad record went into.
            m->extentref_tree_oid = obj_oid(tree);
            obj_release(tree);
            ASSERT_EQ(fs_update_snap_metadata(fs, m, t.xid), 0);
        }
        bool again = false;
        // The deletion must stop with an error instead of freeing blocks by such a record, and the
        // snapshot must still be found by name afterwards.
        EXPECT_EQ(delete_clone_fs(fs, m->hdr.oid, &again), ZE_ECORRUPT);
        EXPECT_NE(snap_xid(fs, "h" + std::to_string(r.len)), 0u) << "the snapshot stays";
        jobj_release(&m->hdr);
    }
}

} // namespace
