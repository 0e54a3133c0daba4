// Snapshots of a volume's object map: creation, deletion, the next live
// snapshot, revert and its refusals, with the reaper's cleaning after them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "nx/core_errors.h"
#include "nx/nx_check.h"
#include "nx/omap.h"
#include "nx/omap_snapshot.h"
#include "nx/reaper.h"
#include "tests/common/test_env.h"
#include "tests/support/omap_fixture.h"

using namespace zemt_test;

namespace {

// Drives an object map's snapshot calls on a volume in a test environment and compares what
// lookups, the snapshot list and the map's record then say with what was written. Mapping changes
// run in transactions the test opens and closes. Deleting a snapshot or reverting to one first
// marks entries and hands back an id, and running the reaper with that id does the cleaning, so
// several tests look at the state both before and after it. The last test repeats this with random
// steps against a plain in-memory model.
constexpr uint32_t DR = OMAP_SNAPSHOT_DELETED | OMAP_SNAPSHOT_REVERTED;

// One container and one volume per instance, so tests and table rows share no state. Only
// write_version() fills block_of; mappings a test sets itself are not in it.
struct Owner {
    OmapEnv e;
    zemt_t *fs = nullptr;
    std::map<uint64_t, uint64_t> block_of;  // (xid of version) -> block, for oid 1
    // The reaper is made before the volume. The checks are EXPECTs because gtest's ASSERT macros
    // return without a value, which a constructor cannot use; the helpers that return a value need
    // EXPECT for the same reason.
    explicit Owner(uint32_t om_flags = 0)
    {
        EXPECT_EQ(e.make_reaper(), 0);
        fs = e.make_owner(0x404, om_flags);
        EXPECT_NE(fs, nullptr);
    }
    // A new version of oid 1 in a transaction of its own; its xid.
    uint64_t write_version()
    {
        uint64_t x = e.begin(), b = e.new_block();
        // x goes in twice, as the version's own xid and as the transaction making the change, so
        // the record's key is {1, x}.
        EXPECT_EQ(omap_set_mapping(fs, 1, x, 0, e.env.block_size(), b, x), 0);
        EXPECT_EQ(e.end(), 0);
        block_of[x] = b;
        return x;
    }
    // Called with no transaction of the test open: the call gives back the xid the snapshot got,
    // which later names it.
    uint64_t snapshot()
    {
        uint64_t x = 0;
        EXPECT_EQ(omap_snapshot_create(fs, &x), 0);
        return x;
    }
    // With at = 0 the lookup sees the present; with a snapshot's xid it sees what that snapshot
    // sees.
    uint64_t lookup(uint64_t at = 0)
    {
        uint64_t p = 0;
        EXPECT_EQ(omap_get_mapping(fs, 1, at, &p, nullptr, nullptr), 0);
        return p;
    }
    omap_phys_t phys()
    {
        omap_t *om = nullptr;
        omap_phys_t p{};
        if (omap_get(fs, 0, 0, &om) == 0) {
            // Copied while the reference is held, so the caller can compare fields with nothing to
            // release. If the map cannot be had, the copy stays all zero.
            p = *om->om_phys;
            omap_put(om);
        }
        return p;
    }
    uint64_t check()
    {
        omap_t *om = nullptr;
        uint64_t found = 0;
        EXPECT_EQ(omap_get(fs, 0, 0, &om), 0);
        // The bound ~0ull >> 1 is the largest signed 64-bit value. Problems come back as a count
        // in found, apart from the return value, so callers compare the result with 0.
        EXPECT_EQ(nx_check_omap(fs, om, ~0ull >> 1, &found), 0);
        omap_put(om);
        return found;
    }
};

} // namespace

// The order is v1, s10, v2, s20, then a third version. The digits in s10 and s20 only show which
// is older; the xids are whatever the create call returned.
TEST(OmapSnapshot, CreateDeleteAndFindNext)
{
    Owner o;
    uint64_t v1 = o.write_version();
    uint64_t s10 = o.snapshot();
    uint64_t v2 = o.write_version();
    uint64_t s20 = o.snapshot();
    // This puts the present past s20, so the lookup at s20 has to pass over the newest version to
    // find v2.
    o.write_version();
    EXPECT_EQ(o.phys().om_snap_count, 2u);
    EXPECT_EQ(o.phys().om_most_recent_snap, s20);
    EXPECT_EQ(o.lookup(s10), o.block_of[v1]);
    EXPECT_EQ(o.lookup(s20), o.block_of[v2]);

    uint64_t next = 0;
    ASSERT_EQ(omap_find_next_snapshot_xid(o.fs, 0, &next), 0);
    EXPECT_EQ(next, s10);

    uint64_t x = o.e.begin(), id = 0;
    // Deleting only marks the entry. It stays in the list with the deleted flag until the reaper
    // runs with the id returned here.
    ASSERT_EQ(omap_snapshot_delete(o.fs, s10, x, &id), 0);
    ASSERT_EQ(o.e.end(), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s10, OMAP_SNAPSHOT_DELETED}, {s20, 0}}));
    // The deleted entry is skipped; past the last there is none.
    ASSERT_EQ(omap_find_next_snapshot_xid(o.fs, 0, &next), 0);
    EXPECT_EQ(next, s20);
    // The search is for a snapshot strictly above the given xid: starting at s20 does not find s20
    // itself.
    EXPECT_EQ(omap_find_next_snapshot_xid(o.fs, s20, &next), ZE_ENOENT);

    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s20, 0}}));
    // v1 was seen only by the deleted snapshot: its record is gone.
    EXPECT_EQ(o.e.mappings(o.fs).count({1, v1}), 0u);
    // v2 must outlive the cleaning, since s20 sees it although the present has moved on to the
    // third version.
    EXPECT_EQ(o.lookup(s20), o.block_of[v2]);
    EXPECT_EQ(o.check(), 0u);

    // A snapshot that does not exist is refused before anything is marked.
    x = o.e.begin();
    EXPECT_EQ(omap_snapshot_delete(o.fs, s20 + 1000, x, nullptr), ZE_ENOENT);
    ASSERT_EQ(o.e.end(), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s20, 0}}));
}

// The order is v1, s10, a version, s20, a version, s30, a version. Reverting to s10 must therefore
// hide three versions and two snapshots.
TEST(OmapSnapshot, RevertHidesLaterVersionsAndRefusesWhilePending)
{
    Owner o;
    uint64_t v1 = o.write_version();
    uint64_t s10 = o.snapshot();
    o.write_version();
    uint64_t s20 = o.snapshot();
    o.write_version();
    uint64_t s30 = o.snapshot();
    o.write_version();

    // Reverting to the newest snapshot is refused and changes nothing.
    auto before = o.e.snapshots(o.fs);
    uint64_t x = 0;
    // The newest snapshot gets the same ZE_ENOENT as the xid s30 + 1 below, which names no
    // snapshot at all.
    EXPECT_EQ(omap_revert_to_snapshot(o.fs, s30, &x, nullptr), ZE_ENOENT);
    EXPECT_EQ(o.e.snapshots(o.fs), before);
    // A minimum of 0 means that no revert is pending.
    EXPECT_EQ(o.phys().om_pending_revert_min, 0u);
    x = 0;
    EXPECT_EQ(omap_revert_to_snapshot(o.fs, s30 + 1, &x, nullptr), ZE_ENOENT);

    x = 0;
    uint64_t id = 0;
    ASSERT_EQ(omap_revert_to_snapshot(o.fs, s10, &x, &id), 0);
    // The revert adds an entry of its own at x. It carries both flags, as do the snapshots above
    // the target, while s10 stays live with no flags.
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s10, 0}, {s20, DR}, {s30, DR}, {x, DR}}));
    // The window holds both its ends. It starts one above s10, so versions at or below s10 are
    // outside it, and it ends at the revert's own xid.
    EXPECT_EQ(o.phys().om_pending_revert_min, s10 + 1);
    EXPECT_EQ(o.phys().om_pending_revert_max, x);
    // The old version is already back before any cleaning: the pending window hides the three
    // later versions although their records may still be there.
    EXPECT_EQ(o.lookup(), o.block_of[v1]);

    uint64_t x2 = 0;
    // The map's record has one window, so a second revert has to wait until the first has been
    // cleaned up.
    EXPECT_EQ(omap_revert_to_snapshot(o.fs, s10, &x2, nullptr), ZE_EBUSY);

    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s10, 0}}));
    EXPECT_EQ(o.phys().om_pending_revert_min, 0u);
    EXPECT_EQ(o.lookup(), o.block_of[v1]);
    // Of the four versions written only v1 is left; the three inside the window went with it.
    EXPECT_EQ(o.e.mappings(o.fs).size(), 1u);
    EXPECT_EQ(o.check(), 0u);
}

// A deletion the surviving snapshot already saw stays deleted: the cleaning
// after the revert must not take away a tombstone below the reverted window.
TEST(OmapSnapshot, RevertKeepsADeletionTheSnapshotSaw)
{
    Owner o;
    uint64_t v1 = o.write_version();
    uint64_t s_before = o.snapshot();
    uint64_t x = o.e.begin();
    // The argument before the last is 1 where the object itself goes and leaves a tombstone. It is
    // 0 elsewhere in these tests, where a newer version has just replaced the old one.
    ASSERT_EQ(omap_delete_mapping(o.fs, 1, v1, o.block_of[v1], o.e.env.block_size(), 1, x), 0);
    ASSERT_EQ(o.e.end(), 0);
    uint64_t s_after = o.snapshot();
    x = o.e.begin();
    // Object 2 first appears after s_after, so after the revert it must not be found at all.
    ASSERT_EQ(omap_set_mapping(o.fs, 2, x, 0, o.e.env.block_size(), o.e.new_block(), x), 0);
    ASSERT_EQ(o.e.end(), 0);
    // Without this later snapshot s_after would be the newest, and reverting to the newest is
    // refused.
    o.snapshot();

    uint64_t r = 0, id = 0;
    ASSERT_EQ(omap_revert_to_snapshot(o.fs, s_after, &r, &id), 0);
    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);

    uint64_t p = 0;
    // If the tombstone were lost, this lookup would fall through to v1 and bring the object back.
    EXPECT_EQ(omap_get_mapping(o.fs, 1, 0, &p, nullptr, nullptr), ZE_ENOENT);
    EXPECT_EQ(omap_get_mapping(o.fs, 1, s_after, &p, nullptr, nullptr), ZE_ENOENT);
    EXPECT_EQ(omap_get_mapping(o.fs, 2, 0, &p, nullptr, nullptr), ZE_ENOENT);
    // The older snapshot was taken before the deletion, so v1's record has to survive beside the
    // tombstone.
    EXPECT_EQ(o.lookup(s_before), o.block_of[v1]);
    EXPECT_EQ(o.check(), 0u);
}

// Changes made after a revert and before its cleaning are the present's:
// a deletion of the version the revert brought back stays a deletion, and
// deleting the snapshot reverted to does not take that version away.
TEST(OmapSnapshot, ChangesBetweenARevertAndItsCleaningStand)
{
    struct Row {
        const char *what;
        bool delete_object;     // delete oid 1 after the revert
        bool delete_target;     // delete the snapshot reverted to
        bool window_delete;     // the reverted change is a deletion, not a new version
    } rows[] = {
        {"deletion after the revert", true, false, false},
        {"target snapshot deleted", false, true, false},
        {"both", true, true, false},
        // The deletion's tombstone inside the window outlives the version it
        // ended, which the cleaning of the deleted target takes first.
        {"both, after a deletion inside the window", true, true, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Owner o;
        uint64_t v1 = o.write_version();
        uint64_t s1 = o.snapshot();
        uint64_t x = o.e.begin(), b2 = 0;
        if (row.window_delete) {
            // Here b2 stays 0, which later skips the check that the replacement's block was freed.
            ASSERT_EQ(omap_delete_mapping(o.fs, 1, v1, o.block_of[v1], o.e.env.block_size(), 1, x), 0);
        } else {
            b2 = o.e.new_block();
            ASSERT_EQ(omap_set_mapping(o.fs, 1, x, 0, o.e.env.block_size(), b2, x), 0);
            // The 0 says that v1 is only replaced. s1 still sees it, so it must remain for the
            // revert to bring back.
            ASSERT_EQ(omap_delete_mapping(o.fs, 1, v1, o.block_of[v1], o.e.env.block_size(), 0, x), 0);
        }
        ASSERT_EQ(o.e.end(), 0);
        // Keeps s1 from being the newest snapshot, which could not be reverted to.
        o.snapshot();
        uint64_t r = 0, id = 0;
        ASSERT_EQ(omap_revert_to_snapshot(o.fs, s1, &r, &id), 0);
        ASSERT_EQ(o.lookup(), o.block_of[v1]);
        if (row.delete_object) {
            x = o.e.begin();
            // The deletion names v1, because after the revert that old version is the present one
            // again.
            ASSERT_EQ(omap_delete_mapping(o.fs, 1, v1, o.block_of[v1], o.e.env.block_size(), 1, x), 0);
            ASSERT_EQ(o.e.end(), 0);
        }
        if (row.delete_target) {
            x = o.e.begin();
            uint64_t id2 = 0;
            ASSERT_EQ(omap_snapshot_delete(o.fs, s1, x, &id2), 0);
            ASSERT_EQ(o.e.end(), 0);
            // Two cleanings may now be waiting, the revert's and the deleted snapshot's. The
            // reaper is run once with the higher id, and both must be finished after it.
            id = std::max(id, id2);
        }
        ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
        EXPECT_EQ(o.phys().om_pending_revert_min, 0u);
        uint64_t p = 0;
        if (row.delete_object)
            EXPECT_EQ(omap_get_mapping(o.fs, 1, 0, &p, nullptr, nullptr), ZE_ENOENT);
        else
            EXPECT_EQ(o.lookup(), o.block_of[v1]);
        // What is left: the version the present or s1 sees, and the deletion
        // while s1 still sees the version; nothing when neither is left.
        size_t left = row.delete_object ? (row.delete_target ? 0 : 2) : 1;
        EXPECT_EQ(o.e.mappings(o.fs).size(), left);
        // Wherever a record is left, v1 is among them, so its block must still be allocated; with
        // no record left it must have been freed.
        EXPECT_EQ(o.e.env.sm.live.count(o.block_of[v1]), left ? 1u : 0u);
        if (b2) {
            // The replacement was written inside the window, so its block has to be given back in
            // each row that made one.
            EXPECT_FALSE(o.e.env.sm.live.count(b2));
        }
        EXPECT_EQ(o.check(), 0u);
    }
}

TEST(OmapSnapshot, RefusalsOfMapsThatCannotTakeOne)
{
    {
        // On a manually managed map both calls answer with a plain 1, while the search simply
        // finds no snapshot.
        Owner o(OMAP_MANUALLY_MANAGED);
        uint64_t x = 0, n = 0;
        EXPECT_EQ(omap_snapshot_create(o.fs, &x), 1);
        EXPECT_EQ(omap_revert_to_snapshot(o.fs, 1, &x, nullptr), 1);
        EXPECT_EQ(omap_find_next_snapshot_xid(o.fs, 0, &n), ZE_ENOENT);
    }
    {
        Owner o;
        o.write_version();
        uint64_t s = o.snapshot();
        uint64_t x = o.e.begin();
        omap_t *om = nullptr;
        ASSERT_EQ(omap_get(o.fs, OMAP_GET_MODIFY, x, &om), 0);
        // The count is a 32-bit field. At 0xFFFFFFFF one more snapshot would wrap it to 0, so
        // creation has to stop here.
        om->om_phys->om_snap_count = 0xFFFFFFFFu;
        // This form takes the map and the xid from the caller, so it runs inside the transaction
        // already open.
        EXPECT_EQ(_omap_snapshot_create(o.fs, om, x), ZE_ENOSPC);
        // Back to the true count, as s is the only snapshot, before the map is released and the
        // transaction ends.
        om->om_phys->om_snap_count = 1;
        omap_put(om);
        ASSERT_EQ(o.e.end(), 0);
        EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s, 0}}));

        // A revert that could not take its own snapshot is refused before
        // anything is marked.
        uint64_t s2 = o.snapshot();
        x = o.e.begin();
        ASSERT_EQ(omap_get(o.fs, OMAP_GET_MODIFY, x, &om), 0);
        om->om_phys->om_snap_count = 0xFFFFFFFFu;
        // The false count is left in place and the transaction closed, because the revert below is
        // called with none open.
        omap_put(om);
        ASSERT_EQ(o.e.end(), 0);
        uint64_t r = 0;
        // s2 lies above s, so s is not the newest and the full count is what causes the refusal.
        EXPECT_EQ(omap_revert_to_snapshot(o.fs, s, &r, nullptr), ZE_ENOSPC);
        EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s, 0}, {s2, 0}}));
        EXPECT_EQ(o.phys().om_pending_revert_min, 0u);
        x = o.e.begin();
        ASSERT_EQ(omap_get(o.fs, OMAP_GET_MODIFY, x, &om), 0);
        // Two snapshots exist, s and s2, so this is the true count again.
        om->om_phys->om_snap_count = 2;
        omap_put(om);
        ASSERT_EQ(o.e.end(), 0);
    }
}

namespace {

using View = std::map<uint64_t, uint64_t>;  // oid -> block

// What the map should say, kept without xid rules. An entry in version can outlive its object in
// present; it is not read then, because a deleted oid is not picked again unless a revert brings
// it back, and a revert rebuilds version.
struct Model {
    View present;
    std::map<uint64_t, uint64_t> version;   // oid -> xid of the present version
    std::map<uint64_t, View> snaps;         // live snapshot -> what it sees
};

} // namespace

TEST(OmapSnapshot, RandomChangesSnapshotsAndRevertsAgreeWithAModel)
{
    const int runs = 4 * zemt_test::scale();
    for (int run = 0; run < runs; run++) {
        SCOPED_TRACE(run);
        // Each run has a fixed seed, so a failure in run 2, with seed 9002, comes back the same
        // way.
        std::mt19937_64 rng(9000 + run);
        Owner o;
        // Taken once the volume exists but before any mapping, so the end of the run can show that
        // no block leaked.
        const size_t baseline = o.e.live_blocks();
        Model m;
        uint64_t last_reap = 0, next_oid = 1;
        // An ASSERT in a lambda leaves only the lambda; the step loop stops because it asks
        // HasFatalFailure().
        auto run_reaper = [&] {
            if (last_reap) {
                ASSERT_EQ(nx_reaper(o.e.nx(), last_reap), 0);
            }
            last_reap = 0;
        };
        // Goes through every oid handed out so far, including deleted ones, so an object that
        // wrongly comes back is noticed as well as one that is lost.
        auto verify = [&] {
            for (uint64_t oid = 1; oid < next_oid; oid++) {
                uint64_t p = 0;
                int err = omap_get_mapping(o.fs, oid, 0, &p, nullptr, nullptr);
                auto it = m.present.find(oid);
                if (it == m.present.end())
                    EXPECT_EQ(err, ZE_ENOENT) << "present oid " << oid;
                else
                    EXPECT_TRUE(err == 0 && p == it->second) << "present oid " << oid << " err " << err;
                for (auto &[s, view] : m.snaps) {
                    p = 0;
                    err = omap_get_mapping(o.fs, oid, s, &p, nullptr, nullptr);
                    auto vt = view.find(oid);
                    if (vt == view.end())
                        EXPECT_EQ(err, ZE_ENOENT) << "snap " << s << " oid " << oid;
                    else
                        EXPECT_TRUE(err == 0 && p == vt->second) << "snap " << s << " oid " << oid << " err " << err;
                }
            }
        };
        for (int step = 0; step < 120 && !HasFatalFailure(); step++) {
            // Of 20 values 0-11 change an object, 12-14 take a snapshot, 15-16 delete one, 17
            // reverts and 18-19 run the reaper. With too few snapshots a delete or revert falls
            // through to the reaper.
            unsigned op = rng() % 20;
            SCOPED_TRACE(testing::Message() << "step " << step << " op " << op);
            if (op < 12) {
                // Identifiers are never reused once deleted.
                uint64_t x = o.e.begin(), oid = next_oid;
                // With nothing present a new oid is made, and with eight or more an existing one
                // is taken; in between it is an even chance. This keeps the set small enough for
                // versions to pile up.
                if (!m.present.empty() && (m.present.size() >= 8 || rng() % 2)) {
                    auto pick = m.present.begin();
                    std::advance(pick, rng() % m.present.size());
                    oid = pick->first;
                } else {
                    next_oid++;
                }
                auto it = m.present.find(oid);
                if (it != m.present.end() && rng() % 3 == 0) {
                    ASSERT_EQ(omap_delete_mapping(o.fs, oid, m.version[oid], it->second, 4096, 1, x), 0);
                    m.present.erase(it);
                } else if (it == m.present.end() || m.version[oid] != x) {
                    uint64_t b = o.e.new_block();
                    ASSERT_EQ(omap_set_mapping(o.fs, oid, x, 0, 4096, b, x), 0);
                    // The iterator still holds the old block here, since the model is updated only
                    // after both calls.
                    if (it != m.present.end()) {
                        ASSERT_EQ(omap_delete_mapping(o.fs, oid, m.version[oid], it->second, 4096, 0, x), 0);
                    }
                    m.present[oid] = b;
                    m.version[oid] = x;
                }
                ASSERT_EQ(o.e.end(), 0);
            } else if (op < 15) {
                uint64_t s = o.snapshot();
                m.snaps[s] = m.present;
            } else if (op < 17 && !m.snaps.empty()) {
                auto it = m.snaps.begin();
                std::advance(it, rng() % m.snaps.size());
                uint64_t x = o.e.begin(), id = 0;
                ASSERT_EQ(omap_snapshot_delete(o.fs, it->first, x, &id), 0);
                ASSERT_EQ(o.e.end(), 0);
                last_reap = std::max(last_reap, id);
                // The model forgets the snapshot at once, though the map's entry waits for the
                // reaper.
                m.snaps.erase(it);
            } else if (op < 18 && m.snaps.size() > 1) {
                auto it = m.snaps.begin();
                // The map is ordered by xid, so leaving out the last index avoids the newest
                // snapshot. With three snapshots the index is 0 or 1.
                std::advance(it, rng() % (m.snaps.size() - 1));
                uint64_t x = 0, id = 0;
                int err = omap_revert_to_snapshot(o.fs, it->first, &x, &id);
                // ZE_EBUSY is accepted only while a window is really pending. The model has not
                // changed, so the step simply ends.
                if (o.phys().om_pending_revert_min && err == ZE_EBUSY)
                    continue;
                ASSERT_EQ(err, 0);
                last_reap = std::max(last_reap, id);
                m.present = it->second;
                // Versions as of the snapshot: the newest at or below it. An
                // oid an earlier revert dropped can be back, so the model's
                // versions are rebuilt from the view, not from what it had.
                m.version.clear();
                for (auto &[oid, b] : m.present) {
                    uint64_t p = 0, f = 0;
                    // The last output gives the xid of the version found. Later deletions must
                    // name that exact version.
                    ASSERT_EQ(omap_get_mapping(o.fs, oid, it->first, &p, nullptr, &f), 0);
                    ASSERT_EQ(p, b);
                    m.version[oid] = f;
                }
                // The target stays; every snapshot above it is gone from the model as from the
                // map.
                m.snaps.erase(std::next(it), m.snaps.end());
            } else {
                run_reaper();
            }
            verify();
        }
        run_reaper();
        verify();
        EXPECT_EQ(o.check(), 0u);
        // Everything goes: the blocks come back.
        for (auto &[s, view] : m.snaps) {
            uint64_t x = o.e.begin(), id = 0;
            ASSERT_EQ(omap_snapshot_delete(o.fs, s, x, &id), 0);
            ASSERT_EQ(o.e.end(), 0);
            last_reap = std::max(last_reap, id);
        }
        run_reaper();
        uint64_t x = o.e.begin();
        // With all snapshots cleaned away nothing else sees these versions, so each deletion must
        // remove the record at once, with no tombstone and no further reaper run.
        for (auto &[oid, b] : m.present)
            ASSERT_EQ(omap_delete_mapping(o.fs, oid, m.version[oid], b, 4096, 1, x), 0);
        ASSERT_EQ(o.e.end(), 0);
        EXPECT_TRUE(o.e.mappings(o.fs).empty());
        EXPECT_EQ(o.e.live_blocks(), baseline);
        EXPECT_EQ(o.e.env.sm.errors, 0u);
        EXPECT_EQ(o.check(), 0u);
    }
}
