// Object-map model test: random sets and deletions over many transactions,
// in a map that keeps no snapshots and in a volume's map with snapshots and
// a pending revert window, against an ordered map of (oid, xid) records
// that applies the tombstone and saved-record rules.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "nx/omap.h"
#include "tests/common/test_env.h"
#include "tests/support/omap_fixture.h"

using namespace zemt_test;

namespace {

using Key = std::pair<uint64_t, uint64_t>;

// Reference for what a map should hold. Records sort by oid and then xid, so the versions of one
// object are neighbours in rising order. With manual set, the saved flag decides what survives;
// otherwise the newest snapshot does.
struct Model {
    bool manual = false;
    std::map<Key, omap_val_t> recs;
    uint64_t most_recent_snap = 0;
    // The window includes both ends, and a minimum of 0 means that there is none.
    uint64_t revert_min = 0, revert_max = 0;
    std::set<uint64_t> freed;   // blocks whose records went

    void set(uint64_t oid, uint64_t xid, uint32_t flags, uint32_t size, uint64_t paddr)
    {
        recs[{oid, xid}] = omap_val_t{flags, size, paddr};
    }
    // With a snapshot at 20 and versions 10 and 30, deleting the object through version 10 at
    // transaction 40 keeps the record and adds a tombstone at 40. Going through version 30 erases
    // it and frees its block, and still adds the tombstone, because version 10 is older. A rewrite
    // adds none.
    void remove(uint64_t oid, uint64_t xid, bool deleted, uint64_t tx)
    {
        auto it = recs.find({oid, xid});
        ASSERT_NE(it, recs.end());
        // Copied because the record may be erased below while its flags, size and address are
        // still needed.
        omap_val_t v = it->second;
        bool rm, tomb = false;
        if (manual) {
            rm = deleted || !(v.ov_flags & OMAP_VAL_SAVED);
        } else {
            // Only the newest snapshot is compared. With versions 5 and 8 and a snapshot at 10,
            // version 5 is kept although the snapshot sees 8.
            bool needed = most_recent_snap && most_recent_snap >= xid;
            rm = !needed;
            if (deleted && !(v.ov_flags & OMAP_VAL_DELETED)) {
                // The older version, if there is one, is the direct neighbour to the left. This
                // must be looked up before the erase invalidates the iterator.
                bool older = it != recs.begin() && std::prev(it)->first.first == oid;
                tomb = needed || older;
            }
        }
        if (rm) {
            recs.erase(it);
            // A tombstone merely repeats the address of the version it ended, so removing one
            // frees nothing.
            if (!(v.ov_flags & OMAP_VAL_DELETED))
                freed.insert(v.ov_paddr);
        }
        if (tomb)
            recs[{oid, tx}] = omap_val_t{OMAP_VAL_DELETED, v.ov_size, v.ov_paddr};
    }
    // 0 with the address and found xid, or 2.
    int get(uint64_t oid, uint64_t xid, uint64_t *paddr, uint64_t *found) const
    {
        // Finds the last record at or below (oid, x). It may belong to a smaller oid, so the code
        // using it compares the oid.
        auto le = [&](uint64_t x) -> std::map<Key, omap_val_t>::const_iterator {
            auto it = recs.upper_bound({oid, x});
            if (it == recs.begin())
                return recs.end();
            return std::prev(it);
        };
        auto it = le(xid ? xid : UINT64_MAX);
        // What counts is the version found, not the xid asked for. With versions 5, 15 and 35 and
        // a window of 11 to 20, a lookup at 18 finds 15 and is repeated at 10, giving 5; a lookup
        // at 40 finds 35 and keeps it.
        if (it != recs.end() && revert_min && it->first.first == oid && it->first.second >= revert_min &&
            it->first.second <= revert_max)
            it = le(revert_min - 1);
        if (it == recs.end() || it->first.first != oid || (it->second.ov_flags & OMAP_VAL_DELETED))
            return 2;
        *paddr = it->second.ov_paddr;
        *found = it->first.second;
        return 0;
    }
};

// One map under test together with its model and the oids used on it.
struct Side {
    void *owner;
    Model m;
    std::vector<uint64_t> oids;
};

} // namespace

TEST(OmapModel, RandomSetsDeletesAndLookups)
{
    OmapEnv e;
    ASSERT_EQ(e.make_container_omap(OMAP_MANUALLY_MANAGED), 0);
    zemt_t *fs = e.make_owner(0x405, 0);
    ASSERT_NE(fs, nullptr);
    std::mt19937_64 rng(zemt_test::seed());
    Side sides[2];
    sides[0].owner = e.nx();
    sides[0].m.manual = true;
    sides[1].owner = fs;
    // The oids are spaced by three and shifted by side: 0x1000, 0x1003 and so on for the
    // container, 0x1001, 0x1004 for the volume.
    for (int s = 0; s < 2; s++)
        for (uint64_t i = 0; i < 300; i++)
            sides[s].oids.push_back(0x1000 + i * 3 + s);
    // Blocks handed out as mapping targets. The check at the end uses this set to pick them out of
    // the free log and pass over other blocks.
    std::set<uint64_t> payload;
    size_t log_start = e.env.sm.free_log.size();
    const uint32_t bs = e.env.block_size();
    const unsigned txs = 40 * zemt_test::scale();
    std::vector<uint64_t> past;
    for (unsigned t = 0; t < txs; t++) {
        uint64_t tx = e.begin();
        ASSERT_NE(tx, 0u);
        past.push_back(tx);
        for (Side &sd : sides) {
            // An oid that was set or deleted is left alone for the rest of the transaction, since
            // a new version and a tombstone would share the key (oid, tx).
            std::set<uint64_t> touched;
            for (int op = 0; op < 25; op++) {
                uint64_t oid = sd.oids[rng() % sd.oids.size()];
                if (touched.count(oid))
                    continue;
                unsigned what = rng() % 10;
                if (what < 6) {
                    touched.insert(oid);
                    uint64_t p = e.new_block();
                    payload.insert(p);
                    uint32_t fl = (sd.m.manual && rng() % 4 == 0) ? OMAP_VAL_SAVED : 0;
                    ASSERT_EQ(omap_set_mapping(sd.owner, oid, tx, fl, bs, p, tx), 0);
                    sd.m.set(oid, tx, fl, bs, p);
                } else {
                    // Some existing version of the oid, tombstones excepted.
                    std::vector<uint64_t> xs;
                    for (auto it = sd.m.recs.lower_bound({oid, 0}); it != sd.m.recs.end() && it->first.first == oid; ++it)
                        if (!(it->second.ov_flags & OMAP_VAL_DELETED))
                            xs.push_back(it->first.second);
                    if (xs.empty())
                        continue;
                    uint64_t x = xs[rng() % xs.size()];
                    bool deleted = rng() % 3 == 0;
                    if (deleted)
                        touched.insert(oid);
                    // The address is passed as 0, so the block that is freed has to come from the
                    // stored record. The comparison of freed blocks at the end depends on it.
                    ASSERT_EQ(omap_delete_mapping(sd.owner, oid, x, 0, bs, deleted, tx), 0) << oid << "@" << x;
                    sd.m.remove(oid, x, deleted, tx);
                }
            }
        }
        // Snapshots of the volume's map now and then, as snapshot creation leaves them.
        if (t % 7 == 3) {
            // Taken after this transaction's changes and with the same xid, so versions written at
            // tx count as needed too.
            ASSERT_EQ(e.put_snapshot(fs, tx, 0), 0);
            sides[1].m.most_recent_snap = tx;
        }
        ASSERT_EQ(e.end(), 0);
        // With 40 transactions this happens at t = 30, when 31 are recorded: the window runs from
        // past[10] to past[15] and stays for the remaining lookups.
        if (t == txs * 3 / 4) {
            // A pending revert window over a few of the past transactions.
            uint64_t a = past[past.size() / 3], b = past[past.size() / 2];
            uint64_t x = e.begin();
            omap_t *om = nullptr;
            ASSERT_EQ(omap_get(fs, OMAP_GET_MODIFY, x, &om), 0);
            om->om_phys->om_pending_revert_min = a;
            om->om_phys->om_pending_revert_max = b;
            omap_put(om);
            ASSERT_EQ(e.end(), 0);
            sides[1].m.revert_min = a;
            sides[1].m.revert_max = b;
        }
        // Lookups at the newest version, at past transactions and at 0.
        for (Side &sd : sides) {
            for (int q = 0; q < 40; q++) {
                uint64_t oid = sd.oids[rng() % sd.oids.size()];
                // Every third lookup asks for the newest version. The others ask one below, at or
                // one above a past transaction, where a wrong bound would show.
                uint64_t at = q % 3 == 0 ? 0 : past[rng() % past.size()] + (rng() % 3) - 1;
                uint64_t wp = 0, wf = 0, gp = 0, gf = 0;
                int want = sd.m.get(oid, at, &wp, &wf);
                int got = omap_get_mapping(sd.owner, oid, at, &gp, nullptr, &gf);
                ASSERT_EQ(got, want) << "oid " << oid << " at " << at << " tx " << t;
                if (!want) {
                    EXPECT_EQ(gp, wp);
                    EXPECT_EQ(gf, wf);
                }
            }
        }
    }
    // Every record agrees, and exactly the removed records' blocks were freed.
    for (Side &sd : sides) {
        auto recs = e.mappings(sd.owner);
        // Equal sizes rule out surplus records, which the loop over the model's records would not
        // notice.
        ASSERT_EQ(recs.size(), sd.m.recs.size());
        for (auto &[k, v] : sd.m.recs) {
            auto it = recs.find(k);
            ASSERT_NE(it, recs.end()) << k.first << "@" << k.second;
            EXPECT_EQ(it->second.ov_flags, v.ov_flags);
            EXPECT_EQ(it->second.ov_paddr, v.ov_paddr);
            EXPECT_EQ(it->second.ov_size, v.ov_size);
        }
    }
    std::set<uint64_t> freed;
    for (size_t i = log_start; i < e.env.sm.free_log.size(); i++) {
        uint64_t p = std::get<0>(e.env.sm.free_log[i]);
        if (payload.count(p)) {
            EXPECT_TRUE(freed.insert(p).second) << "freed twice: " << p;
            EXPECT_EQ(std::get<1>(e.env.sm.free_log[i]), 1);
        }
    }
    std::set<uint64_t> want = sides[0].m.freed;
    want.insert(sides[1].m.freed.begin(), sides[1].m.freed.end());
    EXPECT_EQ(freed, want);
    // The run reached the interesting states: removals, tombstones, kept versions.
    size_t tombs = 0, kept_old = 0;
    // Counts tombstones and neighbouring records of one object in the volume's model. The limits
    // below keep a run that hardly deleted anything from passing as a success.
    for (auto it = sides[1].m.recs.begin(); it != sides[1].m.recs.end(); ++it) {
        tombs += (it->second.ov_flags & OMAP_VAL_DELETED) != 0;
        auto n = std::next(it);
        kept_old += n != sides[1].m.recs.end() && n->first.first == it->first.first;
    }
    EXPECT_GT(freed.size(), 100u);
    EXPECT_GT(tombs, 10u);
    EXPECT_GT(kept_old, 50u);
    EXPECT_EQ(e.env.sm.errors, 0u);
}
