// Snapshot space usage against what deletion really frees: a file's private
// blocks against the blocks its removal frees, a run of snapshots against
// the blocks its deletion frees, and a snapshot's referenced and cancelled
// blocks against a per-block count over the two trees; the overlap search's
// cases and hostile records that would stop the sweep from moving.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/fs_snap_space.h"
#include "nx/jobj/fs_records.h"
#include "nx/jobj/phys_extent.h"
#include "nx/tree.h"
#include "nx/zemt.h"
#include "tests/support/snap_files.h"
#include "tests/support/snap_reader.h"

using namespace zemt_test;

namespace {

// Expected figures are obtained independently of the calculations under test, in one of two ways.
// Either a state's extent tree is expanded into a map with one entry per block, or the volume's
// freed-block counter is read before and after a real removal or deletion. Snapshot arguments to
// the helpers are xids, with 0 standing for the live tree. A usage figure has to be taken before
// the deletion it predicts, since deletion changes the trees it is computed from.
class SnapSpace : public ::testing::Test, public SnapVolume {
protected:
    void SetUp() override { ASSERT_TRUE(reset(32768)); }

    // Gives the inode's private_id, or 0 if there is no such inode. The id is copied out before
    // the inode is released.
    uint64_t stream_of(uint64_t ino)
    {
        jobj_inode_t *i = fs_get_inode(fs, ino);
        const uint64_t s = i ? i->private_id : 0;
        inode_release(i);
        return s;
    }

    // The live tree is fetched by its role; a snapshot's tree is opened from the type and oid in
    // its list entry. The result is null if no snapshot has this xid, and otherwise the caller
    // must release it.
    obj_t *tree_of(uint64_t snap)
    {
        obj_t *t = nullptr;
        if (!snap) {
            EXPECT_EQ(fs_get_tree_current(fs, FS_TREE_EXTENTREF, 0, &t), 0);
            return t;
        }
        for (const snap_info &s : list_snapshots(fs)) {
            if (s.xid == snap) {
                EXPECT_EQ(tree_get(fs, s.tree_type, s.tree_oid, 0, 0x42, 0, OBJ_SUBTYPE_EXTENTREF_TREE,
                                   fs_key_compare, 0, &t),
                          0);
            }
        }
        return t;
    }

    // Per block: count and owner of the record covering it.
    struct blk {
        int32_t refcnt;
        uint64_t owner;
        uint8_t kind;
    };
    // Repeatedly asks for the first record overlapping the rest of the container and resumes right
    // after it: a record at 100 of length 4 fills entries 100 to 103, and the search goes on at
    // 104. The first nonzero result ends the walk.
    std::map<uint64_t, blk> blocks_of(uint64_t snap)
    {
        std::map<uint64_t, blk> m;
        obj_t *t = tree_of(snap);
        if (!t)
            return m;
        for (uint64_t b = 1; b < v->nx->nx_raw->nx_block_count;) {
            // Both arguments work in two directions: they carry the range to search going in and
            // the found record's key and value coming out, so they are rebuilt each round.
            uint64_t at = b;
            phys_ext_val_t val{v->nx->nx_raw->nx_block_count - b, 0, 0};
            if (find_first_overlapping_phys_extent(t, &at, &val))
                break;
            // The length sits in the low bits of len_and_kind and the kind in the top four, hence
            // the mask here and the shift by 60 below.
            const uint64_t start = jkey_obj_id(at), len = val.len_and_kind & PEXT_LEN_MASK;
            for (uint64_t i = start; i < start + len; i++)
                m[i] = {val.refcnt, val.owning_obj_id, uint8_t(val.len_and_kind >> 60)};
            b = start + len;
        }
        obj_release(t);
        return m;
    }
};

TEST_F(SnapSpace, PrivateBlocksOfAFileAreWhatItsRemovalFrees)
{
    // 5 blocks: 2 written before the snapshot and kept, 3 rewritten after.
    const uint64_t f = make_file("f", 5, 1, 'a');
    commit();
    ASSERT_NE(take_snap("s"), 0u);
    // Blocks 2, 3 and 4 are replaced while the snapshot still holds their old versions, so exactly
    // the three new blocks belong to the live file alone.
    for (uint64_t i = 2; i < 5; i++)
        overwrite(f, i * bs, 1, 'b');
    commit();
    // A value no step expects, so an output left unwritten shows up.
    uint64_t priv = 99;
    ASSERT_EQ(fs_file_private_blocks(fs, stream_of(f), &priv), 0);
    EXPECT_EQ(priv, 3u);
    const uint64_t before = blocks_freed();
    remove_data(f);
    EXPECT_EQ(blocks_freed() - before, priv);

    // Without a DstreamID record, or with one of count 2, nothing is private.
    EXPECT_EQ(fs_file_private_blocks(fs, 987654, &priv), 0);
    EXPECT_EQ(priv, 0u);
    const uint64_t g = make_file("g", 2, 2, 'g');
    {
        VolTx t(v->nx, fs);
        jobj_t *q = jobj_alloc(JOBJ_DSTREAM_ID, 0, stream_of(g));
        // The four blocks of g would otherwise be private; a count of 2 marks the stream as shared
        // and brings the figure to 0.
        reinterpret_cast<jobj_dstream_id_t *>(q)->refcnt = 2;
        ASSERT_EQ(update_jobj(fs, FS_TREE_ROOT, q, t.xid), 0);
        jobj_release(q);
    }
    ASSERT_EQ(fs_file_private_blocks(fs, stream_of(g), &priv), 0);
    EXPECT_EQ(priv, 0u);
    // A snapshot view counts nothing.
    fs->zm_rec.read_xid = snap_xid("s");
    EXPECT_EQ(fs_file_private_blocks(fs, stream_of(g), &priv), 0);
    // The view was switched by hand, so it has to go back to the live state before the volume is
    // used further.
    fs->zm_rec.read_xid = 0;
    EXPECT_EQ(priv, 0u);
}

TEST_F(SnapSpace, OverlapSearchCases)
{
    const uint64_t f = make_file("f", 1, 10, 'a');
    commit();
    obj_t *t = tree_of(0);
    ASSERT_NE(t, nullptr);
    phys_ext_val_t val{};
    uint64_t at = 0;
    // Find the file's record first, then ask around it.
    at = 1;
    // Start 1 with the container's block count as length takes in every address, so the first
    // record found is the lowest one.
    val.len_and_kind = v->nx->nx_raw->nx_block_count;
    ASSERT_EQ(find_first_overlapping_phys_extent(t, &at, &val), 0);
    const uint64_t s = jkey_obj_id(at);
    EXPECT_EQ(jkey_kind(at), JOBJ_PHYS_EXTENT);
    EXPECT_EQ(val.len_and_kind & PEXT_LEN_MASK, 10u);
    EXPECT_EQ(val.owning_obj_id, f);
    // A query covers start up to but not including start + len. Three blocks from s - 3 end at s -
    // 1 and miss the record, while four reach s and hit it. Error 2 means nothing overlaps.
    struct {
        uint64_t start, len;
        int err;
    } rows[] = {
        {s + 3, 1, 0},  // inside
        {s + 9, 5, 0},  // its last block
        {s + 10, 5, 2}, // just after
        {s - 3, 3, 2},  // a gap ending where it starts
        {s - 3, 4, 0},  // a gap reaching into it
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.start - s);
        at = r.start;
        // The previous call may have overwritten both, so the range is set again for each row.
        val = {r.len, 0, 0};
        EXPECT_EQ(find_first_overlapping_phys_extent(t, &at, &val), r.err);
        if (!r.err) {
            EXPECT_EQ(jkey_obj_id(at), s);
        }
    }
    obj_release(t);
}

TEST_F(SnapSpace, ReferencedAndCancelledAgreeWithABlockCount)
{
    // Files written, partly overwritten and removed across three snapshots;
    // each snapshot is compared with the next state (the newest with the
    // live tree) block by block.
    std::mt19937 rng(20261227);
    std::vector<uint64_t> files;
    std::vector<uint64_t> snaps;
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 4; i++)
            files.push_back(make_file("f" + std::to_string(round) + "_" + std::to_string(i), 4, 1 + rng() % 3, 'x'));
        for (uint64_t f : files)
            if (rng() % 2)
                overwrite(f, 0, 1 + rng() % 2, 'y');
        commit();
        snaps.push_back(take_snap("s" + std::to_string(round)));
        // Comes after this round's snapshot, so the removal belongs to the state that the next
        // snapshot captures.
        if (round == 1)
            remove_data(files[rng() % files.size()]);
    }
    // Changes after the last snapshot give the live tree something to compare with the newest one.
    for (uint64_t f : files)
        if (rng() % 3 == 0)
            overwrite(f, 0, 1, 'z');
    commit();
    for (size_t i = 0; i < snaps.size(); i++) {
        SCOPED_TRACE(i);
        const auto mine = blocks_of(snaps[i]);
        const auto next = blocks_of(i + 1 < snaps.size() ? snaps[i + 1] : 0);
        uint64_t refd = 0, canc = 0;
        for (const auto &[b, r] : mine) {
            if (r.owner == PEXT_OWNER_SNAP_GAP)
                continue;
            refd++;
            const auto it = next.find(b);
            // A block is cancelled when the next state holds the exact opposite count, such as 1
            // here and -1 there. Widening before negating avoids overflow for the smallest 32-bit
            // value.
            if (it != next.end() && int64_t(it->second.refcnt) == -int64_t(r.refcnt))
                canc++;
        }
        uint64_t referenced = 0, cancelled = 0;
        ASSERT_EQ(fs_calculate_snapshot_space_usage(fs, snaps[i], &referenced, &cancelled), 0);
        EXPECT_EQ(referenced, refd);
        EXPECT_EQ(cancelled, canc);
        EXPECT_GT(referenced, 0u);
    }
    uint64_t r = 0, c = 0;
    EXPECT_EQ(fs_calculate_snapshot_space_usage(fs, snaps.back() + 1, &r, &c), ZE_ENOENT);
}

TEST_F(SnapSpace, RangeUsageIsWhatDeletingTheRunFrees)
{
    // Each run of consecutive snapshots, on a fresh volume with the same
    // history: the figure first, then the run deleted oldest first.
    uint64_t figures = 0;
    // Covers the six runs 0..0, 0..1, 0..2, 1..1, 1..2 and 2..2. Deleting a run uses up the
    // history, so each one rebuilds it from the same seed.
    for (size_t first = 0; first < 3; first++) {
        for (size_t last = first; last < 3; last++) {
            SCOPED_TRACE(std::to_string(first) + ".." + std::to_string(last));
            ASSERT_TRUE(reset(32768));
            std::mt19937 rng(7);
            std::vector<uint64_t> files, snaps;
            for (int round = 0; round < 3; round++) {
                for (int i = 0; i < 3; i++)
                    files.push_back(make_file("f" + std::to_string(round) + std::to_string(i), 3, 2, 'a'));
                for (uint64_t f : files)
                    if (rng() % 2)
                        overwrite(f, 2 * bs * (rng() % 3), 2, 'b');
                if (round)
                    remove_data(files[rng() % files.size()]);
                commit();
                snaps.push_back(take_snap("s" + std::to_string(round)));
            }
            for (uint64_t f : files)
                if (rng() % 2)
                    overwrite(f, 0, 2, 'c');
            commit();
            uint64_t figure = 0;
            ASSERT_EQ(fs_calculate_snapshot_range_usage(fs, snaps[first], snaps[last], &figure), 0);
            const uint64_t before = blocks_freed();
            for (size_t i = first; i <= last; i++)
                ASSERT_EQ(delete_all_of(snaps[i]), 0);
            EXPECT_EQ(blocks_freed() - before, figure);
            EXPECT_EQ(snapshot_census(fs), "");
            figures += figure;
        }
    }
    // Without this, figures of zero matching deletions that free nothing would pass unnoticed.
    EXPECT_GT(figures, 0u) << "no run had blocks to free";
}

TEST_F(SnapSpace, RangeThatDoesNotFollowGives2)
{
    const uint64_t a = take_snap("a"), b = take_snap("b");
    // Starts nonzero to show that a refused call also clears its output.
    uint64_t n = 5;
    EXPECT_EQ(fs_calculate_snapshot_range_usage(fs, b, a, &n), ZE_ENOENT);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(fs_calculate_snapshot_range_usage(fs, a, b + 1, &n), ZE_ENOENT);
    // A valid run on a volume without files succeeds with 0, unlike the two refusals above.
    EXPECT_EQ(fs_calculate_snapshot_range_usage(fs, a, b, &n), 0);
    EXPECT_EQ(n, 0u);
}

TEST_F(SnapSpace, HostileRecordsStopTheSweepWith92)
{
    // With length 0 the next position after 500 is 500 again. In the second row the end,
    // OBJ_ID_MASK - 4 + 9, lies 5 past the largest object id.
    struct {
        uint64_t start, len;
    } rows[] = {{500, 0}, {OBJ_ID_MASK - 4, 9}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.len);
        ASSERT_TRUE(reset(32768));
        // Taken before the bad record is inserted, so that record lands in the live tree, the
        // state that follows the snapshot.
        const uint64_t s = take_snap("s");
        {
            VolTx t(v->nx, fs);
            obj_t *tree = nullptr;
            ASSERT_EQ(fs_get_tree(fs, FS_TREE_EXTENTREF, t.xid, 0, &tree), 0);
            const uint64_t key = jkey_make(r.start, JOBJ_PHYS_EXTENT);
            phys_ext_val_t val{r.len | uint64_t(PEXT_KIND_NEW) << 60, 40, 1};
            ASSERT_EQ(tree_insert(tree, 0, &key, 8, &val, sizeof val, t.xid), 0);
            obj_release(tree);
        }
        uint64_t n = 0, c = 0;
        EXPECT_EQ(fs_calculate_snapshot_range_usage(fs, s, s, &n), ZE_ECORRUPT);
        EXPECT_EQ(fs_calculate_snapshot_space_usage(fs, s, &n, &c), ZE_ECORRUPT);
    }
}

} // namespace
