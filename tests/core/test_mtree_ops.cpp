// Multi-level tree reads around removal markers and newer levels, argument
// checks of changes, the store decision, stores and merges (natural,
// budgeted and interrupted by a failure).
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "nx/reaper_standin.h"
#include "nx/tree.h"
#include "tests/support/mtree_hooks.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes K(uint64_t i) { return btree_test_key(i, 16); }
Bytes V(uint64_t i, uint8_t tag = 0)
{
    Bytes v(16, tag);
    std::memcpy(v.data(), &i, 8);
    return v;
}

// A 16/16 multi-level tree in a container whose checkpoint data area is
// large enough that nothing is stored unless a test asks.
struct Mt {
    AllocGuard guard;
    ObjCacheEnv env;
    mtree_t *mt = nullptr;
    std::map<Bytes, Bytes> model;

    explicit Mt(uint32_t mt_flags = 0x08, uint32_t tree_flags = 0x0c, uint32_t data_blocks = 1u << 20)
    {
        mtree_set_budget(env, data_blocks, 0);
        EXPECT_EQ(mtree_create(env.nx, mt_flags, tree_flags, OBJ_SUBTYPE_TEST, 4096, 16, 16, btree_test_bytes_cmp,
                               env.open_xid, &mt),
                  0);
    }
    ~Mt()
    {
        if (mt)
            obj_release(&mt->mt_obj);
        reaper_standin_reset(env.nx);
    }
    uint64_t xid() const { return env.open_xid; }
    mtree_phys_t *p() { return mt->mt_phys; }

    int put(uint64_t k, const Bytes &v)
    {
        Bytes kb = K(k);
        int e = mtree_insert(mt, 0, kb.data(), 16, v.data(), 16, xid());
        if (!e)
            model[kb] = v;
        return e;
    }
    int del(uint64_t k)
    {
        Bytes kb = K(k);
        model.erase(kb);
        return mtree_remove(mt, 0, kb.data(), 16, xid());
    }
    int get(uint64_t k, Bytes *v, uint64_t snap = 0)
    {
        Bytes kb = K(k);
        v->assign(16, 0);
        uint32_t kl = 16, vl = 16;
        return mtree_lookup(mt, snap, kb.data(), &kl, 16, v->data(), &vl, false, nullptr);
    }
    // Inexact read from a probe key; the answer's key index, or -1 for 2.
    int64_t find(mtree_lookup_mode_t mode, const Bytes &probe, Bytes *v = nullptr)
    {
        Bytes kb = probe, vb(16);
        uint32_t kl = 16, vl = 16;
        int e = mtree_lookup_mode(mt, 0, kb.data(), &kl, 16, vb.data(), &vl, mode);
        if (e == ZE_ENOENT)
            return -1;
        EXPECT_EQ(e, 0);
        if (v)
            *v = vb;
        uint64_t i = 0;
        for (int b = 0; b < 8; b++)
            i = (i << 8) | kb[b];
        return int64_t(i);
    }
    void store() { ASSERT_EQ(mtree_store_ephemeral(mt, nullptr, xid()), 0); }
    void matches_model()
    {
        int err = 0;
        EXPECT_EQ(mtree_dump(mt, 16, 16, &err), model);
        EXPECT_EQ(err, 0);
    }
    std::map<Bytes, Bytes> base()
    {
        btree_walk_result w = mtree_walk_tree(mt, 0);
        EXPECT_EQ(w.error, "");
        return {w.entries.begin(), w.entries.end()};
    }
};

} // namespace

TEST(MtreeReads, MarkersAndNewerLevelsDecide)
{
    Mt t;
    Bytes v;
    // 10, 20, 30 reach the base.
    for (uint64_t k : {10, 20, 30})
        ASSERT_EQ(t.put(k, V(k)), 0);
    t.store();
    ASSERT_EQ(mtree_merge(t.mt, 0, t.xid()), 0);
    ASSERT_EQ(t.p()->mt_level_count, 1u);
    ASSERT_EQ(t.base().size(), 3u);

    // A marker hides the base's entry, though the base keeps it.
    ASSERT_EQ(t.del(20), 0);
    EXPECT_EQ(t.get(20, &v), ZE_ENOENT);
    EXPECT_EQ(t.base().count(K(20)), 1u);
    // Inexact reads step over the marker, in both directions.
    EXPECT_EQ(t.find(MTREE_LOOKUP_LE, K(20)), 10);
    EXPECT_EQ(t.find(MTREE_LOOKUP_GE, K(20)), 30);
    EXPECT_EQ(t.find(MTREE_LOOKUP_LT, K(30)), 10);
    EXPECT_EQ(t.find(MTREE_LOOKUP_GT, K(10)), 30);
    // Removing an absent key records a marker and succeeds.
    EXPECT_EQ(t.del(99), 0);
    EXPECT_EQ(t.get(99, &v), ZE_ENOENT);

    // A newer value in the changes tree hides a level's for every read.
    ASSERT_EQ(t.put(10, V(10, 1)), 0);
    t.store(); // level 1 holds 10 = (10, 1) and the marker of 20
    ASSERT_EQ(t.p()->mt_level_count, 2u);
    ASSERT_EQ(t.put(10, V(10, 2)), 0);
    ASSERT_EQ(t.get(10, &v), 0);
    EXPECT_EQ(v, V(10, 2));
    for (auto mode : {MTREE_LOOKUP_LE, MTREE_LOOKUP_GE}) {
        EXPECT_EQ(t.find(mode, K(10), &v), 10);
        EXPECT_EQ(v, V(10, 2));
    }
    EXPECT_EQ(t.find(MTREE_LOOKUP_GT, K(5), &v), 10);
    EXPECT_EQ(v, V(10, 2));
    EXPECT_EQ(t.find(MTREE_LOOKUP_LT, K(15), &v), 10);
    EXPECT_EQ(v, V(10, 2));
    // A marker in a level, not only in the changes tree, removes too.
    EXPECT_EQ(t.find(MTREE_LOOKUP_LE, K(25)), 10);
    t.matches_model();
}

TEST(MtreeReads, IterationSkipsMarkersAndReturnsEachKeyOnce)
{
    Mt t;
    for (uint64_t k = 1; k <= 10; k++)
        ASSERT_EQ(t.put(k, V(k)), 0);
    t.store();
    ASSERT_EQ(mtree_merge(t.mt, 0, t.xid()), 0);
    for (uint64_t k = 5; k <= 15; k++)
        ASSERT_EQ(t.put(k, V(k, 7)), 0);
    t.store();
    for (uint64_t k : {3, 7, 12, 15})
        ASSERT_EQ(t.del(k), 0);
    ASSERT_EQ(t.put(8, V(8, 9)), 0);
    struct {
        uint32_t flags;
        uint64_t start;
        uint64_t first;
    } rows[] = {{0, 3, 4}, {BTREE_ITER_START_LE, 7, 6}, {BTREE_ITER_START_AFTER, 4, 5}, {BTREE_ITER_START_LE, 0, 1}};
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "flags " << r.flags << " start " << r.start);
        Bytes kb = K(r.start), vb(16);
        mtree_iter_t it;
        ASSERT_EQ(mtree_iterator_init(&it, t.mt, 0, r.flags, kb.data(), 16, 16, vb.data(), 16), 0);
        auto m = t.model.find(K(r.first));
        ASSERT_NE(m, t.model.end());
        for (; m != t.model.end(); ++m) {
            ASSERT_EQ(mtree_iterator_done(&it), 0);
            EXPECT_EQ(kb, m->first);
            EXPECT_EQ(vb, m->second);
            ASSERT_EQ(mtree_iterator_next(&it), 0);
        }
        EXPECT_EQ(mtree_iterator_done(&it), 1);
        EXPECT_EQ(mtree_iterator_next(&it), ZE_ENOENT);
    }
    // Nothing at or above the last key.
    Bytes kb = K(14), vb(16);
    mtree_iter_t it;
    EXPECT_EQ(mtree_iterator_init(&it, t.mt, 0, BTREE_ITER_START_AFTER, kb.data(), 16, 16, vb.data(), 16), ZE_ENOENT);
    EXPECT_EQ(mtree_iterator_done(&it), 1);
}

TEST(MtreeReads, SnapshotReadSkipsTheChangesTree)
{
    // A virtual object with virtual levels: its versions are the read points.
    Mt t(0, 0x04);
    ASSERT_EQ(t.put(1, V(1)), 0);
    t.store();
    mtree_next_transaction(t.env);
    const uint64_t snap = t.xid() - 1;
    ASSERT_EQ(t.put(2, V(2)), 0);
    Bytes v;
    EXPECT_EQ(t.get(2, &v), 0);
    EXPECT_EQ(t.get(2, &v, snap), ZE_ENOENT);
    EXPECT_EQ(t.get(1, &v, snap), 0);
    Bytes probe = K(0), vb(16);
    uint32_t kl = 16, vl = 16;
    ASSERT_EQ(mtree_lookup_gt(t.mt, snap, probe.data(), &kl, 16, vb.data(), &vl), 0);
    EXPECT_EQ(probe, K(1));
    EXPECT_EQ(mtree_lookup_gt(t.mt, snap, probe.data(), &kl, 16, vb.data(), &vl), ZE_ENOENT);
}

TEST(MtreeReads, ChangeArgumentsAndCreation)
{
    Mt ghosts(0x08, 0x0c);
    mtree_t *plain = nullptr;
    ASSERT_EQ(mtree_create(ghosts.env.nx, 0x08, 0x08, OBJ_SUBTYPE_TEST, 4096, 16, 16, btree_test_bytes_cmp,
                           ghosts.xid(), &plain),
              0);
    const uint64_t xid = ghosts.xid();
    Bytes k = K(1), v = V(1);
    EXPECT_EQ(mtree_insert(plain, 0, k.data(), 16, v.data(), 0, xid), ZE_EINVAL);
    EXPECT_EQ(mtree_insert(plain, 0, k.data(), 16, nullptr, BTREE_GHOST_LEN, xid), ZE_EINVAL);
    EXPECT_EQ(mtree_update(ghosts.mt, 0, k.data(), 16, nullptr, BTREE_GHOST_LEN, xid), ZE_EINVAL);
    EXPECT_EQ(mtree_insert(ghosts.mt, 0, k.data(), 16, nullptr, 0, xid), 0);
    // Update of an absent key inserts it; merging into an absent key is 2.
    Bytes k2 = K(2), got(16);
    EXPECT_EQ(mtree_update(plain, 0, k2.data(), 16, v.data(), 16, xid), 0);
    uint32_t kl = 16, vl = 16;
    EXPECT_EQ(mtree_lookup_eq(plain, 0, k2.data(), &kl, 16, got.data(), &vl), 0);
    EXPECT_EQ(got, v);
    auto cb = [](void *, void *, const void *, uint32_t, void *sv, const void *, uint32_t) {
        static_cast<uint8_t *>(sv)[15] = 0xaa;
        return 0;
    };
    Bytes k3 = K(3);
    EXPECT_EQ(mtree_insert_merge(plain, 0, k3.data(), 16, v.data(), 16, xid, cb, nullptr), ZE_ENOENT);
    EXPECT_EQ(mtree_insert_merge(plain, 0, k2.data(), 16, v.data(), 16, xid, cb, nullptr), 0);
    EXPECT_EQ(mtree_lookup_eq(plain, 0, k2.data(), &kl, 16, got.data(), &vl), 0);
    EXPECT_EQ(got[15], 0xaa);
    // A value found in a level is brought into the changes tree and merged there.
    ASSERT_EQ(mtree_store_ephemeral(plain, nullptr, xid), 0);
    EXPECT_EQ(mtree_insert_merge(plain, 0, k2.data(), 16, v.data(), 16, xid, cb, nullptr), 0);
    EXPECT_EQ(mtree_lookup_eq(plain, 0, k2.data(), &kl, 16, got.data(), &vl), 0);
    EXPECT_EQ(got[15], 0xaa);
    EXPECT_EQ(got[0], v[0]);
    // The level array's capacity follows the key room.
    EXPECT_EQ(plain->mt_phys->mt_max_levels, 492u);
    obj_release(&plain->mt_obj);

    mtree_t *m = nullptr;
    EXPECT_EQ(mtree_create(ghosts.env.nx, 0x20, 0, OBJ_SUBTYPE_TEST, 4096, 16, 16, btree_test_bytes_cmp, xid, &m),
              ZE_EINVAL);
    EXPECT_EQ(mtree_create(ghosts.env.nx, 0x18, 0, OBJ_SUBTYPE_TEST, 4096, 16, 16, btree_test_bytes_cmp, xid, &m),
              ZE_EINVAL);
    // Inner trees have the block's node size.
    EXPECT_EQ(mtree_create(ghosts.env.nx, 0x08, 0x08, OBJ_SUBTYPE_TEST, 8192, 16, 16, btree_test_bytes_cmp, xid, &m),
              ZE_EINVAL);
    ASSERT_EQ(mtree_create(ghosts.env.nx, 0x08, 0x08, OBJ_SUBTYPE_TEST, 4096, 0, 0, btree_test_bytes_cmp, xid, &m), 0);
    EXPECT_EQ(m->mt_phys->mt_max_levels, 323u);
    EXPECT_EQ(m->mt_phys->mt_level_count, 1u);
    obj_release(&m->mt_obj);
}

TEST(MtreeStore, Decision)
{
    struct {
        uint64_t used, data, min, changes;
        bool store;
    } rows[] = {
        {129, 1024, 0, 129, true},   // both above an eighth
        {128, 1024, 0, 100000, false}, // U not above an eighth: never
        {129, 1024, 40, 128, false}, // C not above an eighth, U below three sixteenths
        {193, 1024, 40, 61, true},   // three sixteenths and C above 1.5 M
        {192, 1024, 40, 61, false},
        {193, 1024, 40, 60, false},
        {1, 0, 0, 1, true},          // no data area figure: every change is stored
        {0xffffffffull, 0xffffffffull, 0xffffffffull, 0x17fffffffull, true}, // no wrap in the products
        {0xffffffffull, 0xffffffffull, 0xffffffffull, 0x1fffffffull, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.used << " " << r.data << " " << r.min << " " << r.changes);
        EXPECT_EQ(mtree_store_wanted({r.used, r.data, r.min, r.changes}), r.store);
    }
    // The inputs come from the superblock and the cache.
    ObjCacheEnv env;
    mtree_set_budget(env, 1024, 77);
    uint64_t u, d, m;
    nx_ephemeral_budget(env.nx, &u, &d, &m);
    EXPECT_EQ(u, mtree_used_blocks(env.oc));
    EXPECT_EQ(d, 1024u);
    EXPECT_EQ(m, 77u);
}

TEST(MtreeStore, StoreKeepsLevelStorageAndSkipsEmptyTrees)
{
    for (uint32_t storage : {0x00u, 0x08u, 0x10u}) {
        SCOPED_TRACE(storage);
        Mt t(0, 0x04 | storage);
        // An empty changes tree stays where it is.
        obj_lock(&t.mt->mt_obj, OBJ_LOCK_WRITE);
        ASSERT_EQ(obj_modify(&t.mt->mt_obj, 0, t.xid()), 0);
        btree_node_t *eph = nullptr;
        ASSERT_EQ(mtree_ephemeral_tree_get(t.mt, t.xid(), &eph), 0);
        EXPECT_EQ(eph->bn_info->bt_fixed.bt_flags, 0x0cu);
        btree_node_put(eph, 0);
        obj_unlock(&t.mt->mt_obj, OBJ_LOCK_WRITE);
        const uint64_t eph_oid = t.p()->mt_ephemeral_oid;
        t.store();
        EXPECT_EQ(t.p()->mt_level_count, 1u);
        EXPECT_EQ(t.p()->mt_ephemeral_oid, eph_oid);

        for (uint64_t k = 0; k < 300; k++)
            ASSERT_EQ(t.put(k, V(k)), 0);
        t.store();
        ASSERT_EQ(t.p()->mt_level_count, 2u);
        EXPECT_EQ(t.p()->mt_ephemeral_oid, 0u);
        // The copy's footer carries the level's storage, not the changes tree's.
        btree_node_t *lvl = nullptr;
        ASSERT_EQ(btree_get(t.env.nx, mtree_level_array(t.mt)[1], 0, 0x04 | storage, 0, OBJ_SUBTYPE_TEST,
                            btree_test_bytes_cmp, 0, &lvl),
                  0);
        EXPECT_EQ(lvl->bn_info->bt_fixed.bt_flags & BTREE_STORAGE_MASK, storage);
        EXPECT_EQ(lvl->bn_info->bt_key_count, 300u);
        btree_node_put(lvl, 0);
        EXPECT_EQ(mtree_walk_tree(t.mt, 1).error, "");
        t.matches_model();

        // A full level array refuses the store and keeps the changes tree.
        ASSERT_EQ(t.put(500, V(500)), 0);
        const uint32_t cap = t.p()->mt_max_levels;
        t.p()->mt_max_levels = t.p()->mt_level_count;
        EXPECT_EQ(mtree_store_ephemeral(t.mt, nullptr, t.xid()), ZE_ENOSPC);
        t.p()->mt_max_levels = cap;
        EXPECT_NE(t.p()->mt_ephemeral_oid, 0u);
        t.matches_model();
    }
}

TEST(MtreeStore, EveryChangeStoredAndTheFourthLevelMerges)
{
    // No room in the checkpoint figures: every change becomes a level.
    Mt t(0, 0x04, 0);
    ASSERT_EQ(t.put(1, V(1)), 0);
    EXPECT_EQ(t.p()->mt_level_count, 2u);
    ASSERT_EQ(t.put(2, V(2)), 0);
    EXPECT_EQ(t.p()->mt_level_count, 3u);
    ASSERT_EQ(t.put(3, V(3)), 0);
    EXPECT_EQ(t.p()->mt_level_count, 1u);
    EXPECT_EQ(t.p()->mt_merging, 0u);
    EXPECT_EQ(t.p()->mt_merge_key_len, 0u);
    EXPECT_EQ(t.base(), t.model);

    // Newer levels win in the base, a marker removes from it.
    ASSERT_EQ(t.put(5, V(5, 1)), 0);
    ASSERT_EQ(t.put(5, V(5, 2)), 0);
    ASSERT_EQ(t.del(2), 0);
    ASSERT_EQ(t.p()->mt_level_count, 1u);
    auto base = t.base();
    EXPECT_EQ(base, t.model);
    EXPECT_EQ(base[K(5)], V(5, 2));
    EXPECT_EQ(base.count(K(2)), 0u);
    // Every merged level went to the reaper (virtual trees).
    EXPECT_EQ(reaper_standin_queue(t.env.nx).size(), 6u);
    EXPECT_EQ(mtree_drain_reaper(t.env), 0);
    EXPECT_EQ(mtree_check(t.mt, false, 0), 0);
}

TEST(MtreeStore, BudgetedAndInterruptedMergesResumeAboveTheSavedKey)
{
    // Physical levels and base: node creation takes blocks, so a split of
    // the base can be made to fail.
    Mt t(0, 0x14);
    for (uint64_t k = 0; k < 400; k += 2)
        ASSERT_EQ(t.put(k, V(k)), 0);
    t.store();
    for (uint64_t k = 0; k < 400; k += 3)
        ASSERT_EQ(t.put(k, V(k, 3)), 0);
    for (uint64_t k = 0; k < 400; k += 10)
        ASSERT_EQ(t.del(k), 0);
    t.store();
    ASSERT_EQ(t.p()->mt_level_count, 3u);
    mtree_next_transaction(t.env);

    // Budgeted steps, reads right after each.
    ASSERT_EQ(mtree_merge(t.mt, 25, t.xid()), 0);
    EXPECT_EQ(t.p()->mt_merging, 2u);
    EXPECT_EQ(t.p()->mt_merge_key_len, 16u);
    t.matches_model();
    ASSERT_EQ(mtree_merge(t.mt, 25, t.xid()), 0);
    t.matches_model();

    // The base's leaf fills near 110 entries; its split fails.
    t.env.sm.fail_code = ZE_ENOSPC;
    t.env.sm.fail_alloc_at = t.env.sm.alloc_calls + 1;
    int err = mtree_merge(t.mt, 0, t.xid());
    EXPECT_EQ(err, ZE_ENOSPC);
    t.env.sm.fail_alloc_at = 0;
    EXPECT_EQ(t.p()->mt_merging, 2u);
    ASSERT_EQ(t.p()->mt_merge_key_len, 16u);
    Bytes saved(reinterpret_cast<uint8_t *>(t.p()) + 4096 - 16, reinterpret_cast<uint8_t *>(t.p()) + 4096);
    // The saved key is in the base (or removed from it) and everything above
    // it still waits in the levels.
    auto base = t.base();
    for (auto &[k, v] : t.model)
        if (k <= saved) {
            EXPECT_EQ(base.count(k), 1u);
        }
    t.matches_model();

    ASSERT_EQ(mtree_merge(t.mt, 0, t.xid()), 0);
    EXPECT_EQ(t.p()->mt_merging, 0u);
    EXPECT_EQ(t.p()->mt_merge_key_len, 0u);
    EXPECT_EQ(t.p()->mt_level_count, 1u);
    EXPECT_EQ(t.base(), t.model);
    t.matches_model();
    EXPECT_EQ(mtree_check(t.mt, false, 0), 0);
}

TEST(MtreeChecks, RecentEntriesReportedOnceWithTheNewestValue)
{
    Mt t;
    for (uint64_t k = 1; k <= 5; k++)
        ASSERT_EQ(t.put(k, V(k, 0)), 0);
    t.store(); // level 1, written in the first transaction
    const uint64_t x0 = t.xid();
    mtree_next_transaction(t.env);
    ASSERT_EQ(t.put(3, V(3, 1)), 0);
    ASSERT_EQ(t.del(4), 0);
    t.store(); // level 2
    mtree_next_transaction(t.env);
    ASSERT_EQ(t.put(5, V(5, 2)), 0);
    ASSERT_EQ(t.put(6, V(6, 2)), 0);

    using Seen = std::vector<std::pair<Bytes, Bytes>>;
    auto cb = [](void *, void *ctx, uint64_t, const void *k, uint32_t kl, const void *v, uint32_t vl) {
        auto *s = static_cast<Seen *>(ctx);
        auto *kb = static_cast<const uint8_t *>(k);
        auto *vb = static_cast<const uint8_t *>(v);
        s->emplace_back(Bytes(kb, kb + kl), Bytes(vb, vb + vl));
        return 0;
    };
    const int64_t live = core_alloc_bytes();
    Seen seen;
    ASSERT_EQ(mtree_check_recent_sanity(t.mt, x0, cb, &seen), 0);
    // The changes tree and level 2: 5 and 6 with their newest values, 3 from
    // level 2; 4 is removed and not reported.
    Seen want = {{K(5), V(5, 2)}, {K(6), V(6, 2)}, {K(3), V(3, 1)}};
    EXPECT_EQ(seen, want);
    seen.clear();
    ASSERT_EQ(mtree_check_recent_sanity(t.mt, x0 - 1, cb, &seen), 0);
    want.insert(want.end(), {{K(1), V(1, 0)}, {K(2), V(2, 0)}});
    EXPECT_EQ(seen, want);
    // The temporary key tree is gone again.
    EXPECT_EQ(core_alloc_bytes(), live);
    EXPECT_EQ(mtree_check_recent_sanity(t.mt, x0, nullptr, nullptr), 0);

    // Printing and checking walk every tree.
    zemt_test::LogCapture logs;
    mtree_print(t.mt);
    EXPECT_EQ(mtree_check(t.mt, true, 1), 0);
    EXPECT_TRUE(logs.contains("ephemeral: "));
    EXPECT_TRUE(logs.contains("level  2 : "));
}
