// Reaping through the reaper: a whole object map, a three-level physical
// B-tree, and the cleaning after snapshot deletion and revert.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

#include "nx/btree.h"
#include "nx/nx.h"
#include "nx/omap.h"
#include "nx/reaper.h"
#include "nx/tree.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/omap_fixture.h"

using namespace zemt_test;

namespace {

std::vector<int> g_answers; // every answer of the object map's reap operation
// Run after each answer, inside the reaper's transaction.
std::function<void(uint64_t xid)> g_after_reap;

// Stands in for the map's reap operation. The answer is stored before the hook runs, so the hook
// can read the current one from g_answers.back().
int counting_reap(obj_t *o, uint32_t mode, void *state, uint32_t size, uint64_t xid)
{
    int r = omap_reap(o, mode, state, size, xid);
    g_answers.push_back(r);
    if (g_after_reap)
        g_after_reap(xid);
    return r;
}

// Replaces the reap operation for object maps only. Other types, and failed lookups, pass through
// unchanged.
int counting_lookup(uint32_t type, uint32_t *tio, obj_class_t *out)
{
    int err = obj_class_lookup(type, tio, out);
    if (!err && (type & OBJ_TYPE_MASK) == OBJ_TYPE_OMAP)
        out->oc_reap = counting_reap;
    return err;
}

using Recs = std::map<std::pair<uint64_t, uint64_t>, omap_val_t>;

// An environment with a reaper, the counting class lookup and one volume that owns an object map.
struct Owner {
    OmapEnv e;
    zemt_t *fs = nullptr;
    size_t baseline = 0;
    explicit Owner(uint32_t om_flags = 0)
    {
        // The globals outlive a test, so each new owner clears them. A hook left over from before
        // would refer to local variables that no longer exist.
        g_answers.clear();
        g_after_reap = nullptr;
        EXPECT_EQ(e.make_reaper(), 0);
        e.nx()->nx_class_lookup = counting_lookup;
        // Taken before the volume and its map exist, so the count should return to exactly this
        // value once the map is reaped.
        baseline = e.live_blocks();
        fs = e.make_owner(0x404, om_flags);
        EXPECT_NE(fs, nullptr);
    }
    uint64_t omap_oid() { return e.owner_state(fs).omap_oid; }
    // The xid need not be that of the open transaction, which lets one transaction plant versions
    // at 5, 15 or 25. A tombstone gets the address 1 instead of a new block, because
    // omap_set_mapping refuses 0 as an address.
    void set(uint64_t oid, uint64_t xid, uint32_t flags = 0)
    {
        uint64_t b = flags & OMAP_VAL_DELETED ? 1 : e.new_block();
        ASSERT_EQ(omap_set_mapping(fs, oid, xid, flags, e.env.block_size(), b, e.xid), 0);
    }
    // Adds the map to the reaper with the cleaning flag in a transaction of its own. The returned
    // id is what nx_reaper needs to run the entry.
    uint64_t queue_cleaning()
    {
        uint64_t x = e.begin(), id = 0;
        EXPECT_EQ(nx_reaper_add(e.nx(), OBJ_PHYSICAL | OBJ_TYPE_OMAP, e.env.block_size(), 0x404, omap_oid(), x,
                                NX_REAPER_CLEANING, &id),
                  0);
        e.end();
        return id;
    }
    // Lists the keys in rising order of oid and xid, tombstones included.
    std::vector<std::pair<uint64_t, uint64_t>> keys()
    {
        std::vector<std::pair<uint64_t, uint64_t>> v;
        for (auto &[k, val] : e.mappings(fs))
            v.push_back(k);
        return v;
    }
};

using K = std::pair<uint64_t, uint64_t>;

} // namespace

TEST(OmapReap, WholeMapOfFiveThousandObjects)
{
    Owner o;
    for (uint64_t base = 0; base < 5000; base += 1000) {
        o.e.begin();
        for (uint64_t i = base; i < base + 1000; i++)
            o.set(2000 + i, o.e.xid);
        ASSERT_EQ(o.e.end(), 0);
    }
    // A version a snapshot keeps, ended by a tombstone that repeats its
    // block: the block goes back once.
    uint64_t first_x = o.e.begin() - 5;
    // The snapshot at T + 4 covers the version at T. The deletion below therefore keeps that
    // record and adds a tombstone, which makes 5001 records.
    ASSERT_EQ(o.e.put_snapshot(o.fs, o.e.xid - 1, 0), 0);
    ASSERT_EQ(omap_delete_mapping(o.fs, 2000, first_x, 0, 0, 1, o.e.xid), 0);
    ASSERT_EQ(o.e.end(), 0);
    ASSERT_EQ(o.e.mappings(o.fs).size(), 5001u);
    ASSERT_GT(o.e.live_blocks(), o.baseline + 5000);
    uint64_t x = o.e.begin(), id = 0;
    ASSERT_EQ(omap_destroy(o.fs, o.omap_oid(), x, &id), 0);
    ASSERT_EQ(o.e.end(), 0);
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    // The work must be spread over several calls: at least four ask to be called again with 36
    // before the last one answers 0.
    ASSERT_GE(g_answers.size(), 5u);
    for (size_t i = 0; i < 4; i++)
        EXPECT_EQ(g_answers[i], 36) << i;
    EXPECT_EQ(g_answers.back(), 0);
    EXPECT_EQ(o.e.live_blocks(), o.baseline);
    EXPECT_EQ(o.e.env.sm.errors, 0u);
    EXPECT_GT(o.e.owner_state(o.fs).modifies, 0u);
}

TEST(OmapReap, ThreeLevelPhysicalTree)
{
    OmapEnv e;
    ASSERT_EQ(e.make_reaper(), 0);
    size_t baseline = e.live_blocks();
    e.begin();
    btree_node_t *root = nullptr;
    ASSERT_EQ(btree_create(e.nx(), BTREE_PHYSICAL, OBJ_SUBTYPE_TEST, 4096, 0, 0, btree_test_bytes_cmp, e.xid, &root),
              0);
    // A key and its value take 500 bytes, so a node of 4096 holds at most eight and the tree grows
    // quickly. Levels count from 0 at the leaves, so a root at level 2 means three levels.
    for (uint64_t i = 0; root->bn_phys->btn_level < 2; i++) {
        std::vector<uint8_t> k = btree_test_key(i, 200), v(300, uint8_t(i));
        ASSERT_EQ(bt_insert(root, 0, k.data(), 200, v.data(), 300, e.xid), 0);
    }
    ASSERT_EQ(e.end(), 0);
    // Read while the root is still held. Each node takes one block, which the next check confirms.
    uint64_t nodes = root->bn_info->bt_node_count;
    ASSERT_EQ(e.live_blocks(), baseline + nodes);
    e.begin();
    uint64_t id = 0;
    ASSERT_EQ(tree_delete(&root->bn_obj, e.xid, &id), 0);
    btree_node_put(root, 0);
    ASSERT_EQ(e.end(), 0);
    ASSERT_EQ(nx_reaper(e.nx(), id), 0);
    EXPECT_EQ(e.live_blocks(), baseline);
    EXPECT_EQ(e.env.sm.errors, 0u);
    EXPECT_EQ(nx_reaper(e.nx(), id + 1), 2);
}

// Snapshots 10 and 20, 10 deleted: what 20 or the present sees stays.
TEST(OmapReap, CleaningKeepsWhatTheNextSnapshotNeeds)
{
    Owner o;
    o.e.begin();
    // Versions around the snapshots at 10 and 20. For object 1, version 5 is seen by 10 alone and
    // goes. Object 2 keeps 5, which 20 still sees. Object 3 loses 5 and also its tombstone, which
    // then hides nothing. For object 4, version 9 already replaced 8 before either snapshot, and
    // the tombstone at 30 stays to hide 9.
    o.set(1, 5), o.set(1, 15), o.set(1, 25);
    o.set(2, 5), o.set(2, 25);
    o.set(3, 5), o.set(3, 15, OMAP_VAL_DELETED);
    o.set(4, 8), o.set(4, 9), o.set(4, 30, OMAP_VAL_DELETED);
    o.set(5, 12);
    ASSERT_EQ(o.e.put_snapshot(o.fs, 10, OMAP_SNAPSHOT_DELETED), 0);
    ASSERT_EQ(o.e.put_snapshot(o.fs, 20, 0), 0);
    ASSERT_EQ(o.e.end(), 0);
    // The addresses have to be saved now, since the records that hold them are gone when the freed
    // blocks are checked.
    Recs before = o.e.mappings(o.fs);
    uint64_t id = o.queue_cleaning();
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    EXPECT_EQ(g_answers, (std::vector<int>{36, 0}));
    EXPECT_EQ(o.keys(), (std::vector<K>{{1, 15}, {1, 25}, {2, 5}, {2, 25}, {4, 9}, {4, 30}, {5, 12}}));
    for (K gone : {K{1, 5}, K{3, 5}, K{4, 8}})
        EXPECT_FALSE(o.e.env.sm.live.count(before[gone].ov_paddr)) << gone.first << "," << gone.second;
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{20, 0}}));
    omap_t *om = nullptr;
    ASSERT_EQ(omap_get(o.fs, 0, 0, &om), 0);
    EXPECT_EQ(om->om_phys->om_snap_count, 1u);
    EXPECT_EQ(om->om_phys->om_most_recent_snap, 20u);
    omap_put(om);
    EXPECT_EQ(o.e.env.sm.errors, 0u);
}

// A cleaning spread over several calls: a snapshot taken between two of
// them lies above the range and is no part of it.
TEST(OmapReap, SnapshotTakenDuringACleaningStays)
{
    Owner o;
    o.e.begin();
    // More objects than one batch holds, so the cleaning needs a second call and leaves a gap for
    // the new snapshot.
    const uint64_t n = OMAP_REAP_BATCH + 100;
    for (uint64_t oid = 1; oid <= n; oid++)
        o.set(oid, 5), o.set(oid, 15);
    ASSERT_EQ(o.e.put_snapshot(o.fs, 10, OMAP_SNAPSHOT_DELETED), 0);
    ASSERT_EQ(o.e.end(), 0);
    uint64_t taken = 0;
    // Acts once, after the first answer that asks for another call. The fixture did not open this
    // transaction, so its xid is lent to the fixture while the snapshot is stored and then set
    // back to 0.
    g_after_reap = [&](uint64_t xid) {
        if (taken || g_answers.back() != 36)
            return;
        taken = xid;
        o.e.xid = xid;
        ASSERT_EQ(o.e.put_snapshot(o.fs, xid, 0), 0);
        o.e.xid = 0;
    };
    uint64_t id = o.queue_cleaning();
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    g_after_reap = nullptr;
    ASSERT_NE(taken, 0u);
    EXPECT_EQ(g_answers, (std::vector<int>{36, 36, 0}));
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{taken, 0}}));
    // Each object loses version 5, which only the deleted snapshot saw, and keeps version 15.
    EXPECT_EQ(o.keys().size(), n);
    omap_t *om = nullptr;
    ASSERT_EQ(omap_get(o.fs, 0, 0, &om), 0);
    EXPECT_EQ(om->om_phys->om_snap_count, 1u);
    EXPECT_EQ(om->om_phys->om_most_recent_snap, taken);
    omap_put(om);
}

// Reverting to 10 with snapshots 10, 20, 30 and the revert's own at 40.
TEST(OmapReap, CleaningAfterRevert)
{
    struct {
        const char *what;
        uint32_t flags40;                 // flags of the snapshot at 40
        uint64_t min_after, max_after;    // pending revert window afterwards
        std::map<uint64_t, uint32_t> snaps_after;
        std::vector<K> keys_after;
    } rows[] = {
        {"whole window", OMAP_SNAPSHOT_DELETED | OMAP_SNAPSHOT_REVERTED, 0, 0, {{10, 0}}, {{1, 5}, {3, 5}}},
        {"window left open", 0, 30, 40, {{10, 0}, {40, 0}}, {{1, 5}, {1, 35}, {3, 5}}},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.what);
        Owner o;
        o.e.begin();
        // Version 5 is what the revert returns to; 15 and 35 came later. Object 2 was created
        // after 10 and must vanish, while object 3 was deleted after 10 and must come back.
        o.set(1, 5), o.set(1, 15), o.set(1, 35);
        o.set(2, 12);
        o.set(3, 5), o.set(3, 25, OMAP_VAL_DELETED);
        const uint32_t dr = OMAP_SNAPSHOT_DELETED | OMAP_SNAPSHOT_REVERTED;
        ASSERT_EQ(o.e.put_snapshot(o.fs, 10, 0), 0);
        ASSERT_EQ(o.e.put_snapshot(o.fs, 20, dr), 0);
        ASSERT_EQ(o.e.put_snapshot(o.fs, 30, dr), 0);
        ASSERT_EQ(o.e.put_snapshot(o.fs, 40, row.flags40), 0);
        omap_t *om = nullptr;
        ASSERT_EQ(omap_get(o.fs, OMAP_GET_MODIFY, o.e.xid, &om), 0);
        // The window starts just above the snapshot reverted to and ends at the revert's own
        // snapshot. If the one at 40 is not marked, cleaning can only go as far as 30, so the
        // window shrinks to 30 to 40 and version 35 stays inside it.
        om->om_phys->om_pending_revert_min = 11;
        om->om_phys->om_pending_revert_max = 40;
        omap_put(om);
        ASSERT_EQ(o.e.end(), 0);
        uint64_t p = 0;
        ASSERT_EQ(omap_get_mapping(o.fs, 1, 0, &p, nullptr, nullptr), 0); // reads as of 10
        uint64_t id = o.queue_cleaning();
        ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
        EXPECT_EQ(o.keys(), row.keys_after);
        EXPECT_EQ(o.e.snapshots(o.fs), row.snaps_after);
        ASSERT_EQ(omap_get(o.fs, 0, 0, &om), 0);
        EXPECT_EQ(om->om_phys->om_pending_revert_min, row.min_after);
        EXPECT_EQ(om->om_phys->om_pending_revert_max, row.max_after);
        EXPECT_EQ(om->om_phys->om_snap_count, uint32_t(row.snaps_after.size()));
        EXPECT_EQ(om->om_phys->om_most_recent_snap, row.snaps_after.rbegin()->first);
        omap_put(om);
        uint64_t p1 = 0, f = 0;
        // Both rows must give version 5. In the first it is the only one left; in the second the
        // search finds 35, which lies in the remaining window, and falls back below 30.
        EXPECT_EQ(omap_get_mapping(o.fs, 1, 39, &p1, nullptr, &f), 0);
        EXPECT_EQ(f, 5u);
        EXPECT_EQ(omap_get_mapping(o.fs, 2, 0, &p1, nullptr, nullptr), 2);
        EXPECT_EQ(omap_get_mapping(o.fs, 3, 0, &p1, nullptr, &f), 0);
        EXPECT_EQ(f, 5u);
        EXPECT_EQ(o.e.env.sm.errors, 0u);
    }
}

// The last snapshot going takes the snapshot tree with it.
TEST(OmapReap, CleaningTheOnlySnapshotDeletesTheTree)
{
    Owner o;
    o.e.begin();
    o.set(1, 5), o.set(1, 15);
    ASSERT_EQ(o.e.put_snapshot(o.fs, 10, OMAP_SNAPSHOT_DELETED), 0);
    ASSERT_EQ(o.e.end(), 0);
    uint64_t id = o.queue_cleaning();
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    // A single call is enough here, and version 5 goes because no remaining snapshot sees it.
    EXPECT_EQ(g_answers, (std::vector<int>{0}));
    EXPECT_EQ(o.keys(), (std::vector<K>{{1, 15}}));
    omap_t *om = nullptr;
    ASSERT_EQ(omap_get(o.fs, 0, 0, &om), 0);
    EXPECT_EQ(om->om_phys->om_snapshot_tree_oid, 0u);
    EXPECT_EQ(om->om_phys->om_most_recent_snap, 0u);
    EXPECT_EQ(om->om_phys->om_snap_count, 0u);
    omap_put(om);
    // The tree's root went to the reaper as a sub-object and is gone too.
    EXPECT_EQ(nx_reaper(o.e.nx(), id + 1), 2);
}

// No space to move the map: "call again" a few times, then the entry is
// dropped and the marks stay for a later cleaning.
TEST(OmapReap, CleaningGivesUpWhenSpaceStaysShort)
{
    Owner o;
    o.e.begin();
    o.set(1, 5), o.set(1, 15);
    ASSERT_EQ(o.e.put_snapshot(o.fs, 10, OMAP_SNAPSHOT_DELETED), 0);
    ASSERT_EQ(o.e.put_snapshot(o.fs, 20, 0), 0);
    ASSERT_EQ(o.e.end(), 0);
    // Makes modifying the owner's map fail with 28. The cleaning answers 36 three times and passes
    // the error on at the fourth call.
    o.e.owner_state(o.fs).fail_modify = 28;
    uint64_t id = o.queue_cleaning();
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    EXPECT_EQ(g_answers, (std::vector<int>{36, 36, 36, 28}));
    // The failed attempts changed nothing: the snapshot is still marked and both versions are
    // there, so a second cleaning can start from the same state.
    EXPECT_EQ(o.e.snapshots(o.fs)[10], OMAP_SNAPSHOT_DELETED);
    EXPECT_EQ(o.keys().size(), 2u);
    o.e.owner_state(o.fs).fail_modify = 0;
    g_answers.clear();
    id = o.queue_cleaning();
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    // Once modifying works again, version 5 goes, since the snapshot at 20 sees version 15.
    EXPECT_EQ(o.keys(), (std::vector<K>{{1, 15}}));
}

TEST(OmapReap, StateBufferTooSmall)
{
    Owner o;
    omap_t *om = nullptr;
    ASSERT_EQ(omap_get(o.fs, 0, 0, &om), 0);
    uint8_t st[64] = {};
    // The buffer itself has 64 bytes; only the size passed in is too small. The two modes are each
    // tried with their own short size, 23 and 63, and must refuse with 28 before any work is done.
    EXPECT_EQ(omap_reap(&om->om_obj, 0, st, 23, 1), 28);
    EXPECT_EQ(omap_reap(&om->om_obj, 2, st, 63, 1), 28);
    omap_put(om);
}
