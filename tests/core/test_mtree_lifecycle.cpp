// Multi-level trees through the dispatch, the checkpoint phases and fix-up,
// deletion through the reaper, eviction from a blocked-out range, and
// objects that fail validation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "nx/reaper_standin.h"
#include "nx/tree.h"
#include "nx/tx_standin.h"
#include "tests/support/mtree_hooks.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

struct OmapKey {
    uint64_t oid, xid;
};

// Inserts key {i, 1} with value {i, ~i}. The second key word is constant, so i alone tells entries
// apart, and a reader can check a value against the key it asked for.
int put(mtree_t *mt, uint64_t i, uint64_t xid)
{
    OmapKey k{i, 1};
    uint64_t v[2] = {i, ~i};
    return mtree_insert(mt, 0, &k, 16, v, 16, xid);
}

// Looks up the exact key that put() writes and returns the error code. *v0 is written only on
// success, so a caller that reuses the variable keeps the old value after a failed lookup.
int get(mtree_t *mt, uint64_t i, uint64_t *v0 = nullptr)
{
    OmapKey k{i, 1};
    uint64_t v[2];
    uint32_t kl = 16, vl = 16;
    int e = mtree_lookup_eq(mt, 0, &k, &kl, 16, v, &vl);
    if (!e && v0)
        *v0 = v[0];
    return e;
}

// Collects the node identifiers of one inner tree: -1 selects the changes tree, 0 and up the
// levels. It uses EXPECT because gtest's ASSERT macros return without a value and cannot be used
// in a function that returns one.
std::vector<uint64_t> tree_oids(mtree_t *mt, int which)
{
    btree_walk_result w = mtree_walk_tree(mt, which);
    EXPECT_EQ(w.error, "");
    return w.oids;
}

} // namespace

TEST(MtreeDispatch, TypeFourReachesTheMultiLevelTree)
{
    // Declared before env and therefore destroyed after it, so the guard is still alive while the
    // environment is torn down.
    AllocGuard guard;
    ObjCacheEnv env;
    mtree_set_budget(env, 1u << 20, 0);
    tree_t *t = nullptr;
    // Storage bits of the type word go to the object; the tree flags to the trees inside.
    ASSERT_EQ(tree_create(env.nx, OBJ_TYPE_MTREE | OBJ_PHYSICAL, 0, 0x04, OBJ_SUBTYPE_TEST, 4096, 16, 16,
                          btree_test_bytes_cmp, env.open_xid, &t),
              0);
    ASSERT_EQ(obj_type(t), OBJ_TYPE_MTREE);
    // The generic handle points to the object embedded in the tree, so the cast relies on that
    // object being at the start of mtree_t.
    auto *mt = reinterpret_cast<mtree_t *>(t);
    EXPECT_EQ(mt->mt_phys->mt_flags, 0x10u);
    EXPECT_EQ(mt->mt_phys->mt_btflags, 0x04u);
    EXPECT_TRUE(obj_is_physical(t));
    for (uint64_t i = 0; i < 200; i++) {
        Bytes k = btree_test_key(i, 16), v(16, uint8_t(i));
        ASSERT_EQ(tree_insert(t, 0, k.data(), 16, v.data(), 16, env.open_xid), 0);
    }
    // Moves the 200 entries out of the changes tree into a new level, which joins the empty base
    // level and brings the count to 2.
    ASSERT_EQ(tree_store_ephemeral(t, env.open_xid), 0);
    EXPECT_EQ(mt->mt_phys->mt_level_count, 2u);
    EXPECT_EQ(tree_entry_size_check(t, 16, 16), 0);
    // The tree was created with fixed 16-byte keys, so a key of 8 bytes is refused even though it
    // is shorter.
    EXPECT_EQ(tree_entry_size_check(t, 8, 16), ZE_EINVAL);
    // Each output starts at a value different from the expected one, so a call that returns 0
    // without storing its result fails the checks below.
    uint64_t keys = 1, nodes = 0;
    uint32_t h = 0;
    // Counts are the base tree's, which holds nothing yet.
    ASSERT_EQ(tree_key_count(t, &keys), 0);
    ASSERT_EQ(tree_node_count(t, &nodes), 0);
    ASSERT_EQ(tree_height(t, &h), 0);
    EXPECT_EQ(keys, 0u);
    EXPECT_EQ(nodes, 1u);
    EXPECT_EQ(h, 1u);
    EXPECT_EQ(tree_check(t, false, 0), 0);
    tree_iter_t it;
    Bytes k(16, 0), v(16);
    // Starts from a zero key and has to reach the 200 stored entries, although the base tree
    // counted above is empty. Iteration therefore covers the upper level as well.
    ASSERT_EQ(tree_iter_init(&it, t, 0, 0, k.data(), 16, 16, v.data(), 16), 0);
    unsigned n = 0;
    while (tree_iter_done(&it) == 0) {
        n++;
        ASSERT_EQ(tree_iter_next(&it), 0);
    }
    EXPECT_EQ(n, 200u);

    // Opened again by identifier through the dispatch.
    const uint64_t oid = obj_oid(t);
    obj_release(t);
    tree_t *again = nullptr;
    ASSERT_EQ(tree_get(env.nx, OBJ_TYPE_MTREE | OBJ_PHYSICAL, oid, 0, 0, 0, OBJ_SUBTYPE_TEST, btree_test_bytes_cmp, 0,
                       &again),
              0);
    Bytes probe = btree_test_key(150, 16);
    uint32_t kl = 16, vl = 16;
    ASSERT_EQ(tree_lookup(again, 0, probe.data(), &kl, 16, v.data(), &vl, nullptr), 0);
    EXPECT_EQ(v[0], 150);
    // Deletion is requested while the handle is still held. The reference is dropped before the
    // drain, which then does the queued work.
    EXPECT_EQ(tree_delete(again, env.open_xid, nullptr), 0);
    obj_release(again);
    EXPECT_EQ(mtree_drain_reaper(env), 0);
}

// Runs the three checkpoint phases by hand: 1 holds the object, 2 writes and 3 releases the hold.
// The rows combine storage flags of the object with those of its inner trees, and the booleans say
// which of the object, the changes tree and the levels must be among the writes.
TEST(MtreeCheckpoint, TraverseHoldsWritesAndReleases)
{
    struct {
        uint32_t mt_flags, btflags;
        bool object, changes, levels;
    } rows[] = {
        {0x08, 0x08, true, true, true},
        {0x28, 0x08, false, false, true},
        {0x08, 0x28, true, false, false}, // the changes tree is non-persistent too
        {0x00, 0x10, false, true, false}, // a virtual object over physical levels
    };
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.mt_flags << " " << r.btflags);
        AllocGuard guard;
        ObjCacheEnv env;
        mtree_set_budget(env, 1u << 20, 0);
        mtree_t *mt = nullptr;
        ASSERT_EQ(mtree_create(env.nx, r.mt_flags, r.btflags, OBJ_SUBTYPE_OMAP, 4096, 16, 16, omap_key_compare,
                               env.open_xid, &mt),
                  0);
        // The first 300 entries are stored as a level and the next 300 stay in the changes tree,
        // so both places have nodes when the checkpoint runs.
        for (uint64_t i = 0; i < 300; i++)
            ASSERT_EQ(put(mt, i, env.open_xid), 0);
        ASSERT_EQ(mtree_store_ephemeral(mt, nullptr, env.open_xid), 0);
        for (uint64_t i = 300; i < 600; i++)
            ASSERT_EQ(put(mt, i, env.open_xid), 0);
        // Gathered before the phases start, from the trees themselves, so the expected writes do
        // not depend on the code that issues them.
        std::set<uint64_t> want;
        if (r.object)
            want.insert(obj_oid(&mt->mt_obj));
        if (r.changes)
            for (uint64_t o : tree_oids(mt, -1))
                want.insert(o);
        if (r.levels)
            for (int l = 0; l < 2; l++)
                for (uint64_t o : tree_oids(mt, l))
                    want.insert(o);
        // Clears the recorded writes, so that those counted below come from this traversal alone.
        tx_standin_checkpoint_reset(0, 0);
        ASSERT_EQ(mtree_checkpoint_traverse(nullptr, nullptr, mt, 1), 0);
        EXPECT_EQ(bool(mt->mt_obj.o_flags & OBJ_F_CHECKPOINT_HOLD), r.object);
        ASSERT_EQ(obj_checkpoint_traverse_by_type(env.nx, 2, &mt->mt_obj, nullptr), 0);
        const std::vector<uint64_t> &w = tx_standin_checkpoint_writes();
        EXPECT_EQ(std::set<uint64_t>(w.begin(), w.end()), want);
        // The set comparison hides duplicates; comparing the sizes as well catches a node written
        // twice.
        EXPECT_EQ(w.size(), want.size());
        ASSERT_EQ(mtree_checkpoint_traverse(nullptr, nullptr, mt, 3), 0);
        EXPECT_FALSE(mt->mt_obj.o_flags & OBJ_F_CHECKPOINT_HOLD);
        // Holding twice is refused, as for any ephemeral object.
        if (r.object) {
            ASSERT_EQ(mtree_checkpoint_traverse(nullptr, nullptr, mt, 1), 0);
            EXPECT_EQ(mtree_checkpoint_traverse(nullptr, nullptr, mt, 1), ZE_EBUSY);
            ASSERT_EQ(mtree_checkpoint_traverse(nullptr, nullptr, mt, 3), 0);
        }
        tx_standin_checkpoint_reset(0, 0);

        // Loaded trees have no comparators until the fix-up gives them back.
        mt->mt_cmp = nullptr;
        EXPECT_EQ(get(mt, 5), ZE_EINVAL);
        ASSERT_EQ(obj_checkpoint_fixup_by_type(env.nx, &mt->mt_obj, nullptr), 0);
        EXPECT_EQ(mt->mt_cmp, &omap_key_compare);
        uint64_t v = 0;
        EXPECT_EQ(get(mt, 5, &v), 0);
        EXPECT_EQ(v, 5u);
        // Key 5 was stored in a level and key 450 is still in the changes tree, so the two lookups
        // show that both parts work after the fix-up.
        EXPECT_EQ(get(mt, 450, &v), 0);
        EXPECT_EQ(v, 450u);
        EXPECT_EQ(mtree_check(mt, false, 0), 0);
        ASSERT_EQ(mtree_delete(mt, env.open_xid, nullptr), 0);
        obj_release(&mt->mt_obj);
        EXPECT_EQ(mtree_drain_reaper(env), 0);
        reaper_standin_reset(env.nx);
    }
}

// Builds a tree with a merged level, a newer level and pending changes, so that deletion has each
// sort of inner tree to remove. This is repeated for three storage flags of the inner trees.
TEST(MtreeReap, DrainingTheQueueDeletesEveryNode)
{
    for (uint32_t btflags : {0x00u, 0x08u, 0x10u}) {
        SCOPED_TRACE(btflags);
        AllocGuard guard;
        ObjCacheEnv env;
        mtree_set_budget(env, 1u << 20, 0);
        // Taken before the tree exists, as the baseline that the live-object count must return to
        // at the end.
        const uint32_t live0 = btree_live_objects(env.oc);
        mtree_t *mt = nullptr;
        ASSERT_EQ(mtree_create(env.nx, 0, btflags, OBJ_SUBTYPE_TEST, 4096, 16, 16, btree_test_bytes_cmp,
                               env.open_xid, &mt),
                  0);
        for (int round = 0; round < 3; round++) {
            // Rounds use separate key ranges (0, 1000 and 2000 upwards), so no insert repeats a
            // key. The third round is not stored, which leaves its entries pending when the merge
            // starts.
            for (uint64_t i = 0; i < 250; i++)
                ASSERT_EQ(put(mt, round * 1000 + i, env.open_xid), 0);
            if (round < 2) {
                ASSERT_EQ(mtree_store_ephemeral(mt, nullptr, env.open_xid), 0);
            }
        }
        ASSERT_EQ(mtree_merge(mt, 0, env.open_xid), 0);
        for (uint64_t i = 0; i < 250; i++)
            ASSERT_EQ(put(mt, 5000 + i, env.open_xid), 0);
        ASSERT_EQ(mtree_store_ephemeral(mt, nullptr, env.open_xid), 0);
        for (uint64_t i = 0; i < 10; i++)
            ASSERT_EQ(put(mt, 9000 + i, env.open_xid), 0);
        // The merge leaves a single level and the store after it adds one, hence 2. The ten
        // entries from 9000 up give the tree a changes tree to delete.
        ASSERT_EQ(mt->mt_phys->mt_level_count, 2u);
        ASSERT_NE(mt->mt_phys->mt_ephemeral_oid, 0u);
        mtree_next_transaction(env);
        // Empties the queue of work left by the merge; otherwise the check for exactly one entry
        // after the deletion would fail.
        ASSERT_EQ(mtree_drain_reaper(env), 0); // the merged levels

        uint64_t pos = 0;
        const uint64_t oid = obj_oid(&mt->mt_obj);
        ASSERT_EQ(mtree_delete(mt, env.open_xid, &pos), 0);
        auto &q = reaper_standin_queue(env.nx);
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].type & OBJ_TYPE_MASK, OBJ_TYPE_MTREE);
        EXPECT_EQ(q[0].oid, oid);
        EXPECT_EQ(q[0].reap_id, pos);
        obj_release(&mt->mt_obj);
        EXPECT_EQ(mtree_drain_reaper(env), 0);
        // Writes out and then drops cached objects that are merely clean, so what remains in the
        // count is something the reaper failed to delete or a reference still held.
        obj_cache_flush(env.oc, 0, 0);
        btree_drop_clean(env.oc);
        EXPECT_EQ(btree_live_objects(env.oc), live0);
        reaper_standin_reset(env.nx);
    }
}

// Moves the level nodes out of a blocked-out block range with a budget smaller than one level. The
// evict state carries the position from call to call, so each call must resume where the last one
// stopped.
TEST(MtreeEvict, BudgetBelowALevelContinuesWithIt)
{
    AllocGuard guard;
    ObjCacheEnv env;
    mtree_set_budget(env, 1u << 20, 0);
    mtree_t *mt = nullptr;
    ASSERT_EQ(mtree_create(env.nx, 0, 0x10, OBJ_SUBTYPE_OMAP, 4096, 16, 16, omap_key_compare, env.open_xid, &mt), 0);
    for (int round = 0; round < 2; round++) {
        // 1500 entries of 32 bytes need at least 12 nodes of 4096 bytes, so one level cannot be
        // handled with a budget of 4.
        for (uint64_t i = 0; i < 1500; i++)
            ASSERT_EQ(put(mt, round * 10000 + i, env.open_xid), 0);
        ASSERT_EQ(mtree_store_ephemeral(mt, nullptr, env.open_xid), 0);
    }
    for (uint64_t i = 0; i < 20; i++)
        ASSERT_EQ(put(mt, 50000 + i, env.open_xid), 0);
    ASSERT_EQ(mt->mt_phys->mt_level_count, 3u);
    mtree_next_transaction(env);
    // Block out every block the trees use so far.
    std::vector<uint64_t> all;
    for (int l = 0; l < 3; l++)
        for (uint64_t o : tree_oids(mt, l))
            all.push_back(o);
    const uint64_t lo = *std::min_element(all.begin(), all.end()), hi = *std::max_element(all.begin(), all.end());
    // The range is a start and a block count, with hi included: lo 100 and hi 149 would give 50
    // blocks. The inner trees are physical, so their node identifiers are block numbers and can be
    // compared with it directly.
    env.nx->nx_raw->nx_blocked_out_prange = {lo, hi + 1 - lo};
    const uint64_t eph = mt->mt_phys->mt_ephemeral_oid;
    const size_t level1_nodes = tree_oids(mt, 1).size();
    ASSERT_GT(level1_nodes, 8u);

    tree_t *t = &mt->mt_obj;
    tree_evict_state_t st;
    ASSERT_EQ(tree_evict_state_init(t, &st), 0);
    unsigned calls = 0;
    bool saw_partial_level1 = false;
    int err;
    do {
        // Renewed for every call, while st is kept. Replacing st inside the loop would start the
        // eviction over each time.
        uint32_t budget = 4;
        uint32_t before = st.tes_mtree.me_level;
        err = tree_evict_range(env.nx, t, &st, &budget, env.open_xid);
        ASSERT_TRUE(err == 0 || err == ZE_EINPROGRESS) << err;
        // The budget is unsigned, so spending more than was given would wrap to a huge number and
        // fail here.
        EXPECT_LE(budget, 4u);
        // A call that begins and ends on level 1 while work remains proves that the level was
        // split over several calls, the case this test is named for.
        if (err == ZE_EINPROGRESS && before == 1 && st.tes_mtree.me_level == 1)
            saw_partial_level1 = true;
        // Bounds the loop, so an eviction that makes no progress fails instead of running forever.
        ASSERT_LT(++calls, 500u);
    } while (err == ZE_EINPROGRESS);
    tree_evict_state_free(&st);
    EXPECT_TRUE(saw_partial_level1);
    EXPECT_EQ(mt->mt_phys->mt_ephemeral_oid, eph);
    for (int l = 0; l < 3; l++)
        for (uint64_t o : tree_oids(mt, l))
            EXPECT_TRUE(o < lo || o > hi) << "level " << l << " node " << o;
    // The first and last key of both stored rounds and the last pending key, to show that moving
    // nodes lost no end of a level.
    for (uint64_t i : {0ull, 1499ull, 10000ull, 11499ull, 50019ull})
        EXPECT_EQ(get(mt, i), 0) << i;
    EXPECT_EQ(mtree_check(mt, false, 0), 0);
    obj_release(&mt->mt_obj);
    reaper_standin_reset(env.nx);
}

// Changes one aspect of a valid image per row and expects the validator to refuse it, then repeats
// the idea with a damaged block on the device to show that loading applies the same checks.
TEST(MtreeValidate, HostileObjects)
{
    AllocGuard guard;
    ObjCacheEnv env;
    mtree_t *mt = nullptr;
    ASSERT_EQ(mtree_create(env.nx, 0x08, 0x08, OBJ_SUBTYPE_OMAP, 4096, 16, 16, omap_key_compare, env.open_xid, &mt),
              0);
    Bytes good(static_cast<uint8_t *>(mt->mt_obj.o_phys), static_cast<uint8_t *>(mt->mt_obj.o_phys) + 4096);
    mtree_phys_t *g = reinterpret_cast<mtree_phys_t *>(good.data());
    // Five levels leave room for the merge rows: 6 exceeds the count and 5 would merge every
    // level. The check that follows proves the image valid, so a row's refusal comes from its own
    // change.
    g->mt_level_count = 5;
    ASSERT_EQ(mtree_phys_validate(g, 4096, 4096), 0);
    struct Row {
        const char *what;
        void (*mutate)(mtree_phys_t *);
        uint32_t size = 4096;
    } rows[] = {
        {"node size not a block multiple", [](mtree_phys_t *p) { p->mt_node_size = 4000; }},
        {"node size 0", [](mtree_phys_t *p) { p->mt_node_size = 0; }},
        {"object not one block", [](mtree_phys_t *) {}, 8192},
        {"type not 4", [](mtree_phys_t *p) { p->mt_o.o_type = OBJ_EPHEMERAL | OBJ_TYPE_BTREE; }},
        {"value size near the node size", [](mtree_phys_t *p) { p->mt_val_size = 4096 - 96; }},
        {"key room beyond the object", [](mtree_phys_t *p) { p->mt_key_size = 4000; }},
        {"key room wraps the level bound", [](mtree_phys_t *p) { p->mt_key_size = 0xfffffff0u; }},
        {"variable keys of a huge node", [](mtree_phys_t *p) {
             p->mt_key_size = 0;
             p->mt_node_size = 4096u * 16;
             p->mt_max_levels = 1;
         }},
        {"level array past the block", [](mtree_phys_t *p) { p->mt_max_levels = 493; }},
        {"more levels than the array", [](mtree_phys_t *p) { p->mt_level_count = p->mt_max_levels + 1; }},
        {"merging above the level count", [](mtree_phys_t *p) { p->mt_merging = 6; }},
        {"merging every level", [](mtree_phys_t *p) { p->mt_merging = 5; }},
        {"merging more than eight", [](mtree_phys_t *p) {
             // Raises the level count to 20 first, since a merge of 9 would already be refused
             // against the original 5.
             p->mt_level_count = 20;
             p->mt_merging = 9;
         }},
        {"merge key longer than a key", [](mtree_phys_t *p) {
             // A merge must be in progress here, because a merge key without one is refused by
             // itself. 17 is one byte more than the 16-byte key.
             p->mt_merging = 2;
             p->mt_merge_key_len = 17;
         }},
        {"merge key without a merge", [](mtree_phys_t *p) { p->mt_merge_key_len = 16; }},
        {"object map with virtual trees", [](mtree_phys_t *p) { p->mt_btflags = 0x04; }},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        Bytes img = good;
        // Gives the larger object size real, zero-filled memory behind it. The pointer is taken
        // after this step because resizing may move the bytes.
        img.resize(std::max<size_t>(img.size(), r.size));
        auto *p = reinterpret_cast<mtree_phys_t *>(img.data());
        r.mutate(p);
        EXPECT_EQ(mtree_phys_validate(p, r.size, 4096), ZE_ECORRUPT);
    }
    // The largest accepted merge, for contrast.
    g->mt_level_count = 9;
    g->mt_merging = 8;
    g->mt_merge_key_len = 16;
    EXPECT_EQ(mtree_phys_validate(g, 4096, 4096), 0);
    obj_release(&mt->mt_obj);

    // Read from the device: a damaged physical object is refused on load.
    mtree_t *pm = nullptr;
    ASSERT_EQ(mtree_create(env.nx, 0x10, 0x10, OBJ_SUBTYPE_TEST, 4096, 16, 16, btree_test_bytes_cmp, env.open_xid,
                           &pm),
              0);
    const uint64_t oid = obj_oid(&pm->mt_obj);
    obj_release(&pm->mt_obj);
    // The object must be written out and then dropped from the cache; otherwise the load below
    // could be served from memory and miss the damage.
    ASSERT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
    btree_drop_clean(env.oc);
    Bytes blk(4096);
    // The object is physical, so its identifier is its block number and multiplying by the block
    // size gives the device offset.
    env.dev.read_bytes(oid * 4096, blk.data(), 4096);
    reinterpret_cast<mtree_phys_t *>(blk.data())->mt_merging = 1; // = mt_level_count
    // Recomputes the checksum over the bytes after the 8-byte checksum field, so the damaged block
    // still passes that test and the refusal has to come from validating the fields.
    fletcher64_store(reinterpret_cast<obj_phys_t *>(blk.data()), blk.data() + 8, 4096 - 8);
    env.dev.write_bytes(oid * 4096, blk.data(), 4096);
    EXPECT_EQ(mtree_get(env.nx, oid, 0, 0x10, 0, OBJ_SUBTYPE_TEST, btree_test_bytes_cmp, 0, &pm), ZE_ECORRUPT);
    reaper_standin_reset(env.nx);
}
