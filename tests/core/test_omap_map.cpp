// Object maps: mappings, tombstones and snapshots' versions, saved records,
// argument checks, loading a damaged map and the printed forms.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "nx/omap.h"
#include "nx/tree.h"
#include "nx/tx_standin.h"
#include "tests/support/omap_fixture.h"

using namespace zemt_test;

namespace {

// Pairs a test environment with the owner of one object map, either the container itself or a
// volume made by the environment. The helpers forward to the functions under test. The checks here
// are EXPECT because the ASSERT macros return from the function and cannot be used in a
// constructor.
struct Map {
    OmapEnv e;
    void *owner = nullptr;
    explicit Map(uint32_t om_flags = 0, bool volume = false)
    {
        if (volume) {
            owner = e.make_owner(0x402, om_flags);
        } else {
            EXPECT_EQ(e.make_container_omap(om_flags), 0);
            owner = e.nx();
        }
        EXPECT_NE(owner, nullptr);
    }
    // Takes the version's xid apart from the transaction: the last argument is the environment's
    // current xid, so this works only between begin() and end(). Each mapping covers one block.
    int set(uint64_t oid, uint64_t xid, uint64_t paddr, uint32_t flags = 0)
    {
        return omap_set_mapping(owner, oid, xid, flags, e.env.block_size(), paddr, e.xid);
    }
    // An xid of 0 asks for the newest version. The address and found xid go through zeroed locals
    // that are copied out even on failure, so a caller's variable is overwritten after a failed
    // lookup too. The flags pointer is handed on as it is.
    int get(uint64_t oid, uint64_t xid, uint64_t *paddr = nullptr, uint64_t *found = nullptr, uint32_t *flags = nullptr)
    {
        uint64_t p = 0, f = 0;
        int err = omap_get_mapping(owner, oid, xid, &p, flags, &f);
        if (paddr)
            *paddr = p;
        if (found)
            *found = f;
        return err;
    }
};

} // namespace

TEST(OmapMap, LookupsByVersion)
{
    for (bool volume : {false, true}) {
        SCOPED_TRACE(volume);
        Map m(0, volume);
        uint64_t x1 = m.e.begin();
        uint64_t b1 = m.e.new_block();
        ASSERT_EQ(m.set(500, x1, b1), 0);
        ASSERT_EQ(m.e.end(), 0);
        uint64_t x2 = m.e.begin();
        uint64_t b2 = m.e.new_block();
        ASSERT_EQ(m.set(500, x2, b2), 0);
        ASSERT_EQ(m.set(501, x2, m.e.new_block()), 0);
        ASSERT_EQ(m.e.end(), 0);
        uint64_t p = 0, f = 0;
        EXPECT_EQ(m.get(500, 0, &p, &f), 0);
        EXPECT_EQ(p, b2);
        EXPECT_EQ(f, x2);
        // A lookup picks the newest version at or below the given xid. x2 - 1 excludes the second
        // version, so the first one, b1 at x1, must come back.
        EXPECT_EQ(m.get(500, x2 - 1, &p, &f), 0);
        EXPECT_EQ(p, b1);
        EXPECT_EQ(f, x1);
        // Nothing is old enough here, and the next lines miss on the oid. Keys sort as (500,x1),
        // (500,x2), (501,x2), so the search for 501 at x1 lands on (500,x2). A neighbour with
        // another oid must count as not found, which is 2.
        EXPECT_EQ(m.get(500, x1 - 1), 2);
        EXPECT_EQ(m.get(499, 0), 2);
        EXPECT_EQ(m.get(501, x1), 2);
        EXPECT_EQ(m.get(502, 0), 2);
    }
}

TEST(OmapMap, SetRefusesBadArguments)
{
    Map m;
    uint64_t x = m.e.begin();
    uint64_t count = m.e.nx()->nx_raw->nx_block_count;
    uint32_t bs = m.e.env.block_size();
    // Each row spoils one argument of an otherwise ordinary call, so a refusal points at that
    // argument alone. The address must lie above 0 and below the container's block count.
    struct {
        uint64_t oid, xid;
        uint32_t size;
        uint64_t paddr, txid;
    } rows[] = {
        {0, x, bs, 2000, x},          // oid 0
        {7, 0, bs, 2000, x},          // xid 0
        {7, x, 0, 2000, x},           // size 0
        {7, x, bs, 0, x},             // the container superblock's block
        {7, x, bs, count, x},         // past the end
        {7, x, bs, count + 5, x},
        {7, x, bs, 2000, x + 1},      // not the open transaction
        {7, x, bs, 2000, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.oid << " " << r.xid << " " << r.size << " " << r.paddr << " " << r.txid);
        EXPECT_EQ(omap_set_mapping(m.owner, r.oid, r.xid, 0, r.size, r.paddr, r.txid), 22);
    }
    // The last block of the container is still a valid address, which fixes the upper limit at
    // exactly count - 1.
    EXPECT_EQ(omap_set_mapping(m.owner, 7, x, 0, bs, count - 1, x), 0);
    // Deletion applies the same checks to oid, xid and transaction and answers 22. A well-formed
    // key that simply has no record, such as oid 8, answers 2 instead.
    EXPECT_EQ(omap_delete_mapping(m.owner, 0, x, 0, bs, 0, x), 22);
    EXPECT_EQ(omap_delete_mapping(m.owner, 7, 0, 0, bs, 0, x), 22);
    EXPECT_EQ(omap_delete_mapping(m.owner, 7, x, 0, bs, 0, x + 1), 22);
    EXPECT_EQ(omap_delete_mapping(m.owner, 8, x, 0, bs, 0, x), 2);
    // The single record is the one set at count - 1, so none of the refused calls left anything
    // behind.
    EXPECT_TRUE(m.e.mappings(m.owner).size() == 1);
    m.e.end();
}

// A version a snapshot still needs stays; the deletion leaves a tombstone.
TEST(OmapMap, DeleteKeptBySnapshot)
{
    Map m(0, true);
    uint64_t x1 = m.e.begin();
    uint64_t b1 = m.e.new_block();
    ASSERT_EQ(m.set(600, x1, b1), 0);
    ASSERT_EQ(m.e.end(), 0);
    // The snapshot gets a transaction of its own between the set and the deletion, giving x1 < xs
    // < xd. That order is what makes the version at x1 one the snapshot still needs.
    uint64_t xs = m.e.begin();
    ASSERT_EQ(m.e.put_snapshot(m.owner, xs, 0), 0);
    ASSERT_EQ(m.e.end(), 0);
    uint64_t xd = m.e.begin();
    // Remembers the length of the free log, so that the loop below looks only at what the deletion
    // itself freed.
    size_t frees = m.e.env.sm.free_log.size();
    std::set<uint64_t> live = m.e.env.sm.live;
    // The argument 1 marks the deletion of the object, as opposed to the replacement of one
    // version. Only an object deletion may leave a tombstone.
    ASSERT_EQ(omap_delete_mapping(m.owner, 600, x1, b1, m.e.env.block_size(), 1, xd), 0);
    EXPECT_TRUE(m.e.env.sm.live.count(b1));
    for (size_t i = frees; i < m.e.env.sm.free_log.size(); i++)
        EXPECT_NE(std::get<0>(m.e.env.sm.free_log[i]), b1);
    ASSERT_EQ(m.e.end(), 0);
    // The old record stays unchanged, and the tombstone is stored under the deleting transaction
    // xd. It repeats the address and size of the version it ends, so two records now name block
    // b1.
    auto recs = m.e.mappings(m.owner);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[std::make_pair(uint64_t(600), x1)].ov_flags, 0u);
    omap_val_t t = recs[std::make_pair(uint64_t(600), xd)];
    EXPECT_EQ(t.ov_flags, OMAP_VAL_DELETED);
    EXPECT_EQ(t.ov_paddr, b1);
    EXPECT_EQ(t.ov_size, m.e.env.block_size());
    // The newest record is the tombstone, so the object is gone for the present. At xs the
    // tombstone lies above the bound and the search still reaches the version at x1.
    EXPECT_EQ(m.get(600, 0), 2);
    uint64_t p = 0;
    EXPECT_EQ(m.get(600, xs, &p), 0);
    EXPECT_EQ(p, b1);
}

// Without a snapshot: the version goes and its block is freed; a tombstone
// only when an older version exists.
TEST(OmapMap, DeleteFreesUnneededVersions)
{
    Map m;
    // Object 700 gets two versions and 701 only one, so that the two deletions at x3 take
    // different paths: one has an older version to hide, the other has not.
    uint64_t x1 = m.e.begin();
    uint64_t a1 = m.e.new_block(), c1 = m.e.new_block();
    ASSERT_EQ(m.set(700, x1, a1), 0);
    ASSERT_EQ(m.set(701, x1, c1), 0);
    ASSERT_EQ(m.e.end(), 0);
    uint64_t x2 = m.e.begin();
    uint64_t a2 = m.e.new_block();
    ASSERT_EQ(m.set(700, x2, a2), 0);
    ASSERT_EQ(m.e.end(), 0);
    uint64_t x3 = m.e.begin();
    ASSERT_EQ(omap_delete_mapping(m.owner, 700, x2, a2, m.e.env.block_size(), 1, x3), 0);
    ASSERT_EQ(omap_delete_mapping(m.owner, 701, x1, c1, m.e.env.block_size(), 1, x3), 0);
    ASSERT_EQ(m.e.end(), 0);
    // Only the blocks of the deleted versions go back. a1 belongs to the older version of 700,
    // which was not named in any deletion and must stay readable.
    EXPECT_FALSE(m.e.env.sm.live.count(a2));
    EXPECT_FALSE(m.e.env.sm.live.count(c1));
    EXPECT_TRUE(m.e.env.sm.live.count(a1));
    EXPECT_EQ(m.e.env.sm.errors, 0u);
    auto recs = m.e.mappings(m.owner);
    EXPECT_EQ(recs.count({701, x1}), 0u);
    EXPECT_EQ(recs.count({701, x3}), 0u);  // nothing older to hide
    ASSERT_EQ(recs.count({700, x3}), 1u);   // hides 700 @ x1
    EXPECT_EQ(recs[std::make_pair(uint64_t(700), x3)].ov_flags, OMAP_VAL_DELETED);
    EXPECT_EQ(m.get(700, 0), 2);
    uint64_t p = 0;
    EXPECT_EQ(m.get(700, x1, &p), 0);
    EXPECT_EQ(p, a1);
}

// In a map without snapshots a saved record survives rewriting; an object
// deletion removes it all the same.
TEST(OmapMap, SavedRecordSurvivesRewrite)
{
    Map m(OMAP_MANUALLY_MANAGED);
    uint64_t x1 = m.e.begin();
    uint64_t a = m.e.new_block(), b = m.e.new_block();
    ASSERT_EQ(m.set(800, x1, a, OMAP_VAL_SAVED), 0);
    ASSERT_EQ(m.set(801, x1, b), 0);
    ASSERT_EQ(m.e.end(), 0);
    uint64_t x2 = m.e.begin();
    // With 0 in the deletion argument this is a rewrite: the saved record of 800 and its block
    // stay, while the unsaved record of 801 goes and its block is freed.
    ASSERT_EQ(omap_delete_mapping(m.owner, 800, x1, a, m.e.env.block_size(), 0, x2), 0);
    ASSERT_EQ(omap_delete_mapping(m.owner, 801, x1, b, m.e.env.block_size(), 0, x2), 0);
    ASSERT_EQ(m.e.end(), 0);
    uint32_t fl = 0;
    uint64_t p = 0;
    EXPECT_EQ(m.get(800, 0, &p, nullptr, &fl), 0);
    EXPECT_EQ(p, a);
    EXPECT_EQ(fl, OMAP_VAL_SAVED);
    EXPECT_TRUE(m.e.env.sm.live.count(a));
    EXPECT_EQ(m.get(801, 0), 2);
    EXPECT_FALSE(m.e.env.sm.live.count(b));
    uint64_t x3 = m.e.begin();
    // The same call with 1 overrides the saved flag. The map ends up empty, so no tombstone is
    // written for it either.
    ASSERT_EQ(omap_delete_mapping(m.owner, 800, x1, a, m.e.env.block_size(), 1, x3), 0);
    ASSERT_EQ(m.e.end(), 0);
    EXPECT_EQ(m.get(800, 0), 2);
    EXPECT_FALSE(m.e.env.sm.live.count(a));
    EXPECT_TRUE(m.e.mappings(m.owner).empty());
}

TEST(OmapMap, PendingRevertWindowIsSkipped)
{
    Map m;
    uint64_t b[4];
    uint64_t x[4];
    for (int i = 0; i < 4; i++) {
        x[i] = m.e.begin();
        b[i] = m.e.new_block();
        ASSERT_EQ(m.set(900, x[i], b[i]), 0);
        ASSERT_EQ(m.e.end(), 0);
    }
    uint64_t tx = m.e.begin();
    omap_t *om = nullptr;
    // The window is written straight into the map's header, which therefore has to be fetched for
    // modification under the open transaction and released before that transaction ends.
    ASSERT_EQ(omap_get(m.owner, OMAP_GET_MODIFY, tx, &om), 0);
    om->om_phys->om_pending_revert_min = x[1];
    om->om_phys->om_pending_revert_max = x[2];
    omap_put(om);
    m.e.end();
    uint64_t p = 0, f = 0;
    EXPECT_EQ(m.get(900, 0, &p, &f), 0);       // newest is past the window
    EXPECT_EQ(p, b[3]);
    EXPECT_EQ(m.get(900, x[2], &p, &f), 0);    // inside: as of the version before it
    EXPECT_EQ(p, b[0]);
    EXPECT_EQ(f, x[0]);
    // Both ends of the window are inclusive, so x[1] falls back to x[0] just as x[2] did. A lookup
    // at x[0] lies below the window and is answered directly.
    EXPECT_EQ(m.get(900, x[1], &p), 0);
    EXPECT_EQ(p, b[0]);
    EXPECT_EQ(m.get(900, x[0], &p), 0);
    EXPECT_EQ(p, b[0]);
}

TEST(OmapMap, LoadedMapWithBadTreeTypes)
{
    // Each pair holds the type of the mapping tree and that of the snapshot tree. One bad member
    // is enough for refusal: the first row has a good snapshot tree, the second a good mapping
    // tree.
    const uint32_t bad[][2] = {
        {OBJ_PHYSICAL | 0x3, OMAP_DEFAULT_TREE_TYPE},
        {OMAP_DEFAULT_TREE_TYPE, 0x2},                      // virtual
        {OBJ_PHYSICAL | OBJ_EPHEMERAL | 0x2, OMAP_DEFAULT_TREE_TYPE},
        {0, 0},
    };
    for (auto &b : bad) {
        SCOPED_TRACE(testing::Message() << std::hex << b[0] << " " << b[1]);
        // A new environment for each row keeps a map loaded for one row from answering for the
        // next.
        OmapEnv e;
        uint64_t paddr = 3000;
        std::vector<uint8_t> img(e.env.block_size(), 0);
        omap_phys_t p{};
        p.om_o.o_oid = paddr;
        p.om_o.o_xid = 5;
        p.om_o.o_type = OBJ_PHYSICAL | OBJ_TYPE_OMAP;
        p.om_tree_type = b[0];
        p.om_snapshot_tree_type = b[1];
        p.om_tree_oid = 3001;
        std::memcpy(img.data(), &p, sizeof p);
        // The checksum occupies the first 8 bytes and covers the rest of the block, so it must be
        // computed after the header is copied in. With a matching checksum, the tree types are
        // what is left to refuse.
        fletcher64_store(reinterpret_cast<obj_phys_t *>(img.data()), img.data() + 8, img.size() - 8);
        e.env.dev.write_bytes(paddr * e.env.block_size(), img.data(), img.size());
        e.nx()->nx_raw->nx_omap_oid = paddr;
        omap_t *om = nullptr;
        EXPECT_EQ(omap_get(e.nx(), 0, 0, &om), 92);
        // A lookup has to pass on the error from loading the map. Answering 2 would make a damaged
        // map look like a missing object.
        EXPECT_EQ(omap_get_mapping(e.nx(), 5, 0, nullptr, nullptr, nullptr), 92);
    }
}

TEST(OmapMap, CreateRefusesVirtualStorage)
{
    OmapEnv e;
    uint64_t x = e.begin();
    omap_t *om = nullptr;
    // The first call gives no storage flag for the map, the second none for its trees. Either is
    // refused, and the third call differs only in having both.
    EXPECT_EQ(omap_create(e.nx(), 0, 0, OMAP_DEFAULT_TREE_TYPE, x, &om), 22);
    EXPECT_EQ(omap_create(e.nx(), OBJ_PHYSICAL, 0, 0x2, x, &om), 22);
    ASSERT_EQ(omap_create(e.nx(), OBJ_PHYSICAL, 0, OMAP_DEFAULT_TREE_TYPE, x, &om), 0);
    // The one tree type argument is recorded for both trees. The mapping tree exists from the
    // start, while an oid of 0 says that there is no snapshot tree.
    EXPECT_EQ(om->om_phys->om_tree_type, OMAP_DEFAULT_TREE_TYPE);
    EXPECT_EQ(om->om_phys->om_snapshot_tree_type, OMAP_DEFAULT_TREE_TYPE);
    EXPECT_NE(om->om_phys->om_tree_oid, 0u);
    EXPECT_EQ(om->om_phys->om_snapshot_tree_oid, 0u);
    omap_put(om);
    e.end();
}

TEST(OmapMap, PrintedForms)
{
    char k[64], v[96];
    omap_key_t key{0x10, 0x20};
    // The fields are flags, size and address, but the printed form puts the address first:
    // 1234:4096. Numbers are decimal, so the key 0x10, 0x20 prints as 16:32.
    omap_val_t val{OMAP_VAL_DELETED | OMAP_VAL_SAVED | OMAP_VAL_ENCRYPTED | OMAP_VAL_NOHEADER, 4096, 1234};
    omap_format(&key, 16, &val, 16, k, sizeof k, v, sizeof v);
    EXPECT_STREQ(k, "16:32");
    EXPECT_STREQ(v, "DELETE SAVED ENCRYPTED NOHEAD 1234:4096");
    val.ov_flags = 0;
    // Key and value lengths are judged separately: a key of 15 bytes is reported as bad while the
    // value is still printed in full.
    omap_format(&key, 15, &val, 16, k, sizeof k, v, sizeof v);
    EXPECT_STREQ(k, "<BAD-KEY-LEN>");
    EXPECT_STREQ(v, "1234:4096");
    omap_format(&key, 16, nullptr, 0, k, sizeof k, v, sizeof v);
    EXPECT_STREQ(v, ".");
    omap_format(&key, 16, &val, 8, k, sizeof k, v, sizeof v);
    EXPECT_STREQ(v, "<BAD-VAL-LEN>");
    uint64_t sk = 77;
    // Both flags show in the hexadecimal number, but only DELETED is also spelled out.
    omap_snapshot_t sv{OMAP_SNAPSHOT_DELETED | OMAP_SNAPSHOT_REVERTED, 0, 0};
    omap_snapshot_format(&sk, 8, &sv, 16, k, sizeof k, v, sizeof v);
    EXPECT_STREQ(k, "77");
    EXPECT_STREQ(v, "flags 0x3 DELETED oid 0");
    sv.oms_flags = 0;
    omap_snapshot_format(&sk, 4, &sv, 16, k, sizeof k, v, sizeof v);
    EXPECT_STREQ(k, "<BAD-KEY-LEN>");
    EXPECT_STREQ(v, "flags 0x0 oid 0");
}

// An ephemeral map and its ephemeral tree go into the checkpoint; a
// physical map with physical trees has nothing of its own to write.
TEST(OmapMap, CheckpointWalkAndReaperEntries)
{
    OmapEnv e;
    ASSERT_EQ(e.make_reaper(), 0);
    ASSERT_EQ(e.make_container_omap(0), 0);
    uint64_t x = e.begin();
    omap_t *eph = nullptr;
    ASSERT_EQ(omap_create(e.nx(), OBJ_EPHEMERAL, OMAP_MANUALLY_MANAGED, OBJ_EPHEMERAL | OBJ_TYPE_BTREE, x, &eph), 0);
    // Both oids are noted now, because the expected checkpoint writes below are stated in terms of
    // them: the map first, then the root of its tree.
    uint64_t eoid = obj_oid(&eph->om_obj), toid = eph->om_phys->om_tree_oid;
    e.end();
    omap_t *phys = nullptr;
    ASSERT_EQ(omap_get(e.nx(), 0, 0, &phys), 0);
    for (int phase : {1, 2, 3}) {
        // Clears the recorded writes, so each phase is judged alone. The physical map is walked
        // first and must leave the record empty.
        tx_standin_checkpoint_reset(0, 0);
        EXPECT_EQ(omap_checkpoint_traverse(e.nx(), nullptr, phys, phase), 0);
        EXPECT_TRUE(tx_standin_checkpoint_writes().empty());
        EXPECT_EQ(omap_checkpoint_traverse(e.nx(), nullptr, eph, phase), 0);
        if (phase == 2) {
            EXPECT_EQ(tx_standin_checkpoint_writes(), (std::vector<uint64_t>{eoid, toid}));
        }
    }
    EXPECT_EQ(omap_checkpoint_fixup(e.nx(), eph, 0), 0);
    EXPECT_EQ(omap_checkpoint_fixup(e.nx(), phys, 0), 0);
    omap_put(phys);

    // Queued for deletion, the map is walked with the reaper; a cleaning
    // entry and a completion-only entry are not.
    x = e.begin();
    uint64_t id = 0;
    ASSERT_EQ(nx_reaper_add(e.nx(), OBJ_EPHEMERAL | OBJ_TYPE_OMAP, e.env.block_size(), 0, eoid, x, 0, &id), 0);
    ASSERT_EQ(nx_reaper_add(e.nx(), OBJ_EPHEMERAL | OBJ_TYPE_OMAP, e.env.block_size(), 0, eoid, x,
                            NX_REAPER_CLEANING, &id),
              0);
    e.end();
    nx_reaper_t *r = e.reaper();
    ASSERT_NE(r, nullptr);
    tx_standin_checkpoint_reset(0, 0);
    ASSERT_EQ(nx_reaper_checkpoint_traverse(e.nx(), nullptr, r, 2), 0);
    // Two queued entries name the same map, yet its two oids appear once, after the reaper and its
    // list block. Only the entry without the cleaning flag leads into the map.
    EXPECT_EQ(tx_standin_checkpoint_writes(),
              (std::vector<uint64_t>{obj_oid(&r->nr_obj), r->nr_phys->nr_list_head, eoid, toid}));
    // Makes the third write fail with 5. The walk must stop there and return that error, leaving
    // the two writes that came before it.
    tx_standin_checkpoint_reset(3, 5);
    EXPECT_EQ(nx_reaper_checkpoint_traverse(e.nx(), nullptr, r, 2), 5);
    EXPECT_EQ(tx_standin_checkpoint_writes().size(), 2u);
    tx_standin_checkpoint_reset(0, 0);
    EXPECT_EQ(nx_reaper_checkpoint_fixup(e.nx(), r, 0), 0);
    omap_put(eph);
}
