// Whole-tree operations: copy, delete and reaping, the checkpoint walk and
// eviction from a blocked-out range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "nx/btree.h"
#include "nx/btree_internal.h"
#include "nx/reaper_standin.h"
#include "nx/tx_standin.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds small B-trees in a faked object cache, runs one whole-tree operation on them, and
// compares the result with a full walk of the tree taken beforehand. The fixture records the
// live-object count before it creates the tree, so a test can show that a delete returned the
// cache to that count. A test that gives up the root itself must null the pointer, or the
// destructor would put it a second time. Tests that need older, already written nodes close the
// transaction between building the tree and changing it. Members are destroyed in reverse order,
// so the allocation guard outlives the environment and the nodes in it.
struct Tree {
    AllocGuard guard;
    ObjCacheEnv env;
    uint32_t live0 = 0;
    btree_node_t *root = nullptr;

    // Uses EXPECT throughout because googletest's ASSERT macros return a void expression, which
    // does not compile in a constructor. A failed create is therefore reported without stopping
    // the constructor.
    explicit Tree(uint32_t flags, int levels = 3, size_t klen = 200, size_t vlen = 300)
    {
        live0 = btree_live_objects(env.oc);
        EXPECT_EQ(btree_create(env.nx, flags, OBJ_SUBTYPE_TEST, 4096, 0, 0, btree_test_bytes_cmp, env.open_xid, &root),
                  0);
        // Leaves are level 0, so the loop stops at the first insert that lifts the root to levels
        // - 1. With levels = 3 it ends when btn_level becomes 2; with levels = 1 it never runs and
        // the tree stays empty. The root pointer stays valid while the tree grows.
        for (uint64_t i = 0; root->bn_phys->btn_level + 1 < levels; i++) {
            Bytes k = btree_test_key(i, klen), v(vlen, uint8_t(i));
            EXPECT_EQ(bt_insert(root, 0, k.data(), uint32_t(klen), v.data(), uint32_t(vlen), env.open_xid), 0);
        }
    }
    ~Tree()
    {
        if (root)
            btree_node_put(root, 0);
        // Entries queued by a delete and never drained are cleared while the environment still
        // exists.
        reaper_standin_reset(env.nx);
    }
    // Flushes what the open transaction changed, then opens the next one. A failed ASSERT leaves
    // just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test too.
    void next_transaction()
    {
        ASSERT_EQ(obj_cache_flush(env.oc, 0, 0), 0u);
        env.open_xid++;
    }
};

// Reaps every queued entry through its class's reap operation, head first.
void drain_reaper(ObjCacheEnv &env)
{
    auto &q = reaper_standin_queue(env.nx);
    while (!q.empty()) {
        // The entry is copied because pop_front ends the life of the element that front() refers
        // to.
        reaper_standin_entry e = q.front();
        q.pop_front();
        obj_class_t row;
        ASSERT_EQ(obj_class_lookup(e.type, nullptr, &row), 0);
        obj_t *o = nullptr;
        // The entry's type carries both the class and the storage flags; the mask picks out the
        // flags for the lookup. The reference gained here is dropped by obj_release after the
        // reap.
        ASSERT_EQ(obj_get(env.oc, e.type & OBJ_FLAGS_MASK, e.oid, &row, nullptr, e.size, nullptr, 0, 0, env.open_xid, &o),
                  0);
        uint8_t state[64] = {};
        // Each reap starts from zeroed state and has to finish in a single call, since any nonzero
        // result fails the drain.
        ASSERT_EQ(row.oc_reap(o, 0, state, sizeof state, env.open_xid), 0);
        obj_release(o);
    }
}

} // namespace

TEST(BtreeTreeOps, CopyAsEphemeral)
{
    // One level copies an empty tree whose root is also its leaf; three levels add interior nodes,
    // whose child pointers have to be rewritten for the copy.
    for (int levels : {1, 3}) {
        SCOPED_TRACE(levels);
        Tree t(0, levels);
        btree_walk_result src = btree_walk(t.root);
        ASSERT_EQ(src.error, "");
        ASSERT_EQ(src.levels, uint32_t(levels));
        btree_node_t *copy = nullptr;
        ASSERT_EQ(btree_copy(t.root, BTREE_EPHEMERAL, t.env.open_xid, &copy), 0);
        btree_walk_result dst = btree_walk(copy);
        ASSERT_EQ(dst.error, "");
        EXPECT_EQ(dst.entries, src.entries);
        EXPECT_EQ(dst.levels, src.levels);
        EXPECT_EQ(copy->bn_info->bt_key_count, t.root->bn_info->bt_key_count);
        EXPECT_EQ(copy->bn_info->bt_node_count, t.root->bn_info->bt_node_count);
        EXPECT_EQ(copy->bn_info->bt_fixed.bt_flags & BTREE_STORAGE_MASK, uint32_t(BTREE_EPHEMERAL));
        EXPECT_TRUE(copy->bn_obj.o_type & OBJ_EPHEMERAL);
        // The copy must have object ids of its own. A shared id would mean that a child pointer
        // still leads into the source tree.
        std::set<uint64_t> a(src.oids.begin(), src.oids.end());
        for (uint64_t o : dst.oids)
            EXPECT_EQ(a.count(o), 0u) << o;
        EXPECT_EQ(btree_check(copy, false, 0), 0);
        // Deleting does not use up the caller's reference, so the copy's root is still put
        // afterwards.
        ASSERT_EQ(btree_delete(copy, t.env.open_xid, nullptr), 0);
        btree_node_put(copy, 0);
    }
}

TEST(BtreeTreeOps, DeleteEphemeralAtOnce)
{
    Tree t(BTREE_EPHEMERAL);
    ASSERT_EQ(btree_walk(t.root).levels, 3u);
    ASSERT_EQ(btree_delete(t.root, t.env.open_xid, nullptr), 0);
    btree_node_put(t.root, 0);
    t.root = nullptr;
    // Nothing has been drained at this point, so an equal count means the delete itself freed the
    // nodes, and the empty queue confirms that no work was deferred.
    EXPECT_EQ(btree_live_objects(t.env.oc), t.live0);
    EXPECT_TRUE(reaper_standin_queue(t.env.nx).empty());
}

TEST(BtreeTreeOps, DeleteVirtualQueuesRootAndDrainFreesAll)
{
    Tree t(0);
    ASSERT_EQ(btree_walk(t.root).levels, 3u);
    uint64_t oid = obj_oid(&t.root->bn_obj);
    uint64_t pos = 0;
    // For a virtual tree the delete only queues the root; the nodes go when the reaper runs. The
    // position returned through pos must match the queued entry's reap_id.
    ASSERT_EQ(btree_delete(t.root, t.env.open_xid, &pos), 0);
    auto &q = reaper_standin_queue(t.env.nx);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, uint32_t(BTREE_OBJ_TYPE_ROOT));
    EXPECT_EQ(q[0].oid, oid);
    EXPECT_EQ(q[0].reap_id, pos);
    btree_node_put(t.root, 0);
    t.root = nullptr;
    drain_reaper(t.env);
    // Just the root was queued, so reaching the starting count shows that its reap operation also
    // freed the nodes below it.
    EXPECT_EQ(btree_live_objects(t.env.oc), t.live0);
}

TEST(BtreeTreeOps, CheckpointWalkHoldsWritesAndReleasesEachNode)
{
    Tree t(BTREE_EPHEMERAL);
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.levels, 3u);
    tx_standin_checkpoint_reset(0, 0);
    // The third argument selects the phase: 1 puts the hold on the nodes, 2 writes them and 3
    // takes the hold off. The phases run in that order on the same tree.
    ASSERT_EQ(btree_checkpoint_traverse(nullptr, t.root, 1), 0);
    EXPECT_TRUE(t.root->bn_obj.o_flags & OBJ_F_CHECKPOINT_HOLD);
    ASSERT_EQ(btree_checkpoint_traverse(nullptr, t.root, 2), 0);
    std::vector<uint64_t> written = tx_standin_checkpoint_writes();
    std::vector<uint64_t> all = w.oids;
    std::sort(written.begin(), written.end());
    std::sort(all.begin(), all.end());
    // Comparing sorted lists rather than sets also catches a node written twice, not just a
    // missing one.
    EXPECT_EQ(written, all);
    ASSERT_EQ(btree_checkpoint_traverse(nullptr, t.root, 3), 0);
    EXPECT_FALSE(t.root->bn_obj.o_flags & OBJ_F_CHECKPOINT_HOLD);
    EXPECT_EQ(t.root->bn_obj.o_refcnt, 1u);

    // A failing write stops the walk and comes back.
    ASSERT_EQ(btree_checkpoint_traverse(nullptr, t.root, 1), 0);
    // Makes the third write fail with error 5, so two writes are recorded before the walk stops.
    // Phase 3 must still run after the failure to let go of what phase 1 held.
    tx_standin_checkpoint_reset(3, 5);
    EXPECT_EQ(btree_checkpoint_traverse(nullptr, t.root, 2), 5);
    EXPECT_EQ(tx_standin_checkpoint_writes().size(), 2u);
    tx_standin_checkpoint_reset(0, 0);
    ASSERT_EQ(btree_checkpoint_traverse(nullptr, t.root, 3), 0);
    EXPECT_EQ(t.root->bn_obj.o_refcnt, 1u);
}

TEST(BtreeTreeOps, EvictRangeMovesLeavesABudgetAtATime)
{
    // Growth stops at the first split, which leaves one root over exactly two leaves.
    Tree t(BTREE_PHYSICAL, 2, 16, 16);
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.leaf_oids.size(), 2u);
    uint64_t a = std::min(w.leaf_oids[0], w.leaf_oids[1]), b = std::max(w.leaf_oids[0], w.leaf_oids[1]);
    // The leaves must be neighbours so that the range {a, 2} set below covers both: with a = 10 it
    // would span blocks 10 and 11.
    ASSERT_EQ(b, a + 1);
    ASSERT_NO_FATAL_FAILURE(t.next_transaction());
    btree_evict_state_t st{};
    ASSERT_EQ(btree_evict_state_init(t.root, &st), 0);
    // The budget goes in as the most leaves to move and comes back as the number moved: 0 without
    // a range, then 1 for each of the two leaves.
    uint32_t budget = 1;
    EXPECT_EQ(btree_evict_range(t.root, &st, &budget, t.env.open_xid), 0); // no blocked-out range
    EXPECT_EQ(budget, 0u);
    t.env.nx->nx_raw->nx_blocked_out_prange = {a, 2};
    budget = 1;
    // Here 36 means that work remains, not that the call failed. The key saved in the state marks
    // where the next call resumes, so the same state must be passed again.
    EXPECT_EQ(btree_evict_range(t.root, &st, &budget, t.env.open_xid), 36);
    EXPECT_EQ(budget, 1u);
    EXPECT_GT(st.es_key_len, 0u);
    budget = 1;
    EXPECT_EQ(btree_evict_range(t.root, &st, &budget, t.env.open_xid), 0);
    EXPECT_EQ(budget, 1u);
    btree_walk_result after = btree_walk(t.root);
    ASSERT_EQ(after.error, "");
    // Moving leaves must keep the entries and their order while no node is left inside the range.
    EXPECT_EQ(after.entries, w.entries);
    for (uint64_t o : after.oids)
        EXPECT_FALSE(o >= a && o < a + 2) << o;
    btree_evict_state_free(&st);

    // A virtual tree is accepted by the state setup and refused by the eviction call itself, with
    // 22 and a log message.
    Tree v(0, 1);
    btree_evict_state_t vs{};
    ASSERT_EQ(btree_evict_state_init(v.root, &vs), 0);
    LogCapture log;
    budget = 1;
    EXPECT_EQ(btree_evict_range(v.root, &vs, &budget, v.env.open_xid), 22);
    EXPECT_TRUE(log.contains("btree_evict_area called on non-physical tree oid"));
    btree_evict_state_free(&vs);
}

TEST(BtreeTreeOps, CountsAndCreateLimits)
{
    AllocGuard guard;
    ObjCacheEnv env;
    btree_node_t *r = nullptr;
    // Four creations that must be refused: a 96-byte node, 64-bit keys declared 16 bytes long, an
    // 8192-byte node, and a fixed key of 977 bytes in a 4096-byte node.
    EXPECT_EQ(btree_create(env.nx, 0, OBJ_SUBTYPE_TEST, 96, 0, 0, btree_test_bytes_cmp, env.open_xid, &r), 22);
    EXPECT_EQ(btree_create(env.nx, BTREE_UINT64_KEYS, OBJ_SUBTYPE_TEST, 4096, 16, 8, nullptr, env.open_xid, &r), 22);
    EXPECT_EQ(btree_create(env.nx, 0, OBJ_SUBTYPE_TEST, 8192, 0, 0, btree_test_bytes_cmp, env.open_xid, &r), 22);
    EXPECT_EQ(btree_create(env.nx, 0, OBJ_SUBTYPE_TEST, 4096, 977, 0, btree_test_bytes_cmp, env.open_xid, &r), 22);
    ASSERT_EQ(btree_create(env.nx, BTREE_EPHEMERAL, OBJ_SUBTYPE_TEST, 4096, 0, 0, btree_test_bytes_cmp, env.open_xid,
                           &r),
              0);
    uint32_t levels;
    uint64_t nodes, keys;
    ASSERT_EQ(btree_levels(r, &levels), 0);
    ASSERT_EQ(btree_node_count(r, &nodes), 0);
    ASSERT_EQ(btree_key_count(r, &keys), 0);
    // A new tree is a single empty node serving as root and leaf, so it counts one level and one
    // node before any key exists.
    EXPECT_EQ(levels, 1u);
    EXPECT_EQ(nodes, 1u);
    EXPECT_EQ(keys, 0u);
    EXPECT_EQ(btree_levels(nullptr, &levels), 22);
    ASSERT_EQ(btree_delete(r, env.open_xid, nullptr), 0);
    btree_node_put(r, 0);
}

TEST(BtreeTreeOps, OpenFromImageAfterDrop)
{
    Tree t(0, 2, 16, 40);
    btree_walk_result w = btree_walk(t.root);
    uint64_t oid = obj_oid(&t.root->bn_obj);
    ASSERT_NO_FATAL_FAILURE(t.next_transaction());
    btree_node_put(t.root, 0);
    t.root = nullptr;
    // The flush made the nodes clean and the put gave up the root, so they can be dropped. A root
    // with two leaves makes three nodes, hence more than 2. The open below then has to read them
    // back from their images.
    EXPECT_GT(btree_drop_clean(t.env.oc), 2u);
    btree_node_t *r = nullptr;
    ASSERT_EQ(btree_get(t.env.nx, oid, 0, 0, 0, OBJ_SUBTYPE_TEST, btree_test_bytes_cmp, t.env.open_xid, &r), 0);
    // Hands the reopened root to the fixture, whose destructor puts it.
    t.root = r;
    btree_walk_result again = btree_walk(r);
    ASSERT_EQ(again.error, "");
    EXPECT_EQ(again.entries, w.entries);
    // A leaf is no root.
    btree_node_t *bad = nullptr;
    EXPECT_EQ(btree_get(t.env.nx, w.leaf_oids[0], 0, 0, 0, OBJ_SUBTYPE_TEST, btree_test_bytes_cmp, t.env.open_xid,
                        &bad),
              92);
}

// In a physical tree a changed leaf changes every node above it, so the
// walk finds it from the root.
TEST(BtreeTreeOps, RecentSanityVisitsOnlyNewerNodes)
{
    Tree t(BTREE_PHYSICAL, 3, 40, 100);
    btree_walk_result w = btree_walk(t.root);
    uint64_t old = t.env.open_xid;
    ASSERT_NO_FATAL_FAILURE(t.next_transaction());
    // Rewrites a key that already exists, with a value of the same size, so the number of entries
    // does not change and one path from root to leaf becomes newer.
    Bytes k = w.entries[w.entries.size() / 2].first, v(100, 0x55);
    ASSERT_EQ(bt_insert(t.root, 0, k.data(), uint32_t(k.size()), v.data(), 100, t.env.open_xid), 0);
    struct Seen {
        std::vector<Bytes> keys;
        uint64_t xid = 0;
    } seen;
    // The lambda captures nothing, so it can be passed as a plain function pointer; results travel
    // through ctx.
    auto cb = [](void *, void *ctx, uint64_t xid, const void *key, uint32_t kl, const void *, uint32_t) {
        auto *s = static_cast<Seen *>(ctx);
        s->keys.emplace_back(static_cast<const uint8_t *>(key), static_cast<const uint8_t *>(key) + kl);
        s->xid = xid;
        return 0;
    };
    ASSERT_EQ(btree_check_recent_sanity(t.root, old, cb, &seen), 0);
    EXPECT_FALSE(seen.keys.empty());
    // Fewer keys than the tree holds proves that leaves from the older transaction were skipped.
    EXPECT_LT(seen.keys.size(), w.entries.size());
    EXPECT_NE(std::find(seen.keys.begin(), seen.keys.end(), k), seen.keys.end());
    EXPECT_EQ(seen.xid, t.env.open_xid);
    seen.keys.clear();
    // The bound is exclusive: nodes stamped with the open transaction are not newer than it, so
    // nothing is visited.
    ASSERT_EQ(btree_check_recent_sanity(t.root, t.env.open_xid, cb, &seen), 0);
    EXPECT_TRUE(seen.keys.empty());
    // The callback's error ends the walk.
    auto fail = [](void *, void *, uint64_t, const void *, uint32_t, const void *, uint32_t) { return 5; };
    EXPECT_EQ(btree_check_recent_sanity(t.root, old, fail, nullptr), 5);
    EXPECT_EQ(t.root->bn_obj.o_refcnt, 1u);
}

TEST(BtreeTreeOps, DrawingHasOneLinePerDepth)
{
    Tree t(BTREE_EPHEMERAL, 3, 8, 8);
    testing::internal::CaptureStdout();
    btree_print(t.root);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 3);
    // The search starts at size - 2 to step over the final newline and find the one before the
    // last line. For "ab\ncd\n" that is index 2, giving 6 - 2 = 4.
    EXPECT_GT(out.size() - out.rfind('\n', out.size() - 2), 8192u); // the leaf line outgrows a fixed buffer
    EXPECT_EQ(out.substr(0, 1), "R");
    EXPECT_NE(out.find("\nL"), std::string::npos);
    testing::internal::CaptureStdout();
    btree_print_node(t.root);
    out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(out.rfind("ID 1024 flags 0x1 R", 0), 0u) << out;
}

// A child pointer back into the tree must end each walk with 92, also when
// the levels on the way make the child's expected level the wildcard.
TEST(BtreeTreeOps, HostileCyclesEndIn92)
{
    for (bool wildcard : {false, true}) {
        SCOPED_TRACE(wildcard ? "levels reach the wildcard" : "plain cycle");
        Tree t(BTREE_EPHEMERAL, 3, 200, 300);
        ASSERT_EQ(t.root->bn_phys->btn_level, 2);
        uint64_t a_oid;
        ASSERT_EQ(btree_node_child_id(t.root, 0, &a_oid), 0);
        btree_node_t *a = nullptr;
        ASSERT_EQ(btree_node_get(t.root, a_oid, 0, 0, 1, 0, &a), 0);
        // Ephemeral nodes live in the cache only, so edits stand.
        ASSERT_EQ(btree_node_val_update(a, 0, &a_oid, 8, t.env.open_xid), 0);
        if (wildcard) {
            // Levels fall by one per step, so the node at BTREE_ANY_LEVEL + 1 expects a child at
            // BTREE_ANY_LEVEL, which matches any node. The level comparison then cannot reveal the
            // cycle, as it does in the plain case.
            t.root->bn_phys->btn_level = BTREE_ANY_LEVEL + 2;
            a->bn_phys->btn_level = BTREE_ANY_LEVEL + 1;
        }
        btree_node_put(a, 0);

        Bytes kb = btree_test_key(0, 200), vb(300);
        uint32_t kl = 200, vl = 300;
        EXPECT_EQ(btree_lookup_eq(t.root, 0, kb.data(), &kl, 200, vb.data(), &vl, nullptr), 92);
        EXPECT_EQ(btree_attach(nullptr, t.root, btree_test_bytes_cmp), 92);
        EXPECT_NE(btree_check(t.root, false, 0), 0);
        btree_node_t *copy = nullptr;
        EXPECT_EQ(btree_copy(t.root, BTREE_EPHEMERAL, t.env.open_xid, &copy), 92);
        Bytes v(300, 1);
        EXPECT_EQ(bt_insert(t.root, 0, kb.data(), 200, v.data(), 300, t.env.open_xid), 92);
        // Each failed walk must have dropped the references it took on the way down, leaving the
        // fixture's own.
        EXPECT_EQ(t.root->bn_obj.o_refcnt, 1u);
        // Put the tree back together so that it can be freed.
        if (wildcard)
            t.root->bn_phys->btn_level = 2;
    }
}

// A parent naming one child twice: shifting into or merging with the
// "sibling" would lock a node the walk already holds.
TEST(BtreeTreeOps, ParentNamingAChildTwice)
{
    Tree t(BTREE_EPHEMERAL, 1);
    uint64_t i = 0;
    for (; t.root->bn_phys->btn_level == 0; i++) {
        // Keys are spaced 64 apart to leave gaps for later inserts, and i ends as the number of
        // keys inserted.
        Bytes k = btree_test_key(i * 64, 16), v(16, 1);
        ASSERT_EQ(bt_insert(t.root, 0, k.data(), 16, v.data(), 16, t.env.open_xid), 0);
    }
    ASSERT_EQ(t.root->bn_phys->btn_nkeys, 2u);
    uint64_t left, right;
    ASSERT_EQ(btree_node_child_id(t.root, 0, &left), 0);
    ASSERT_EQ(btree_node_child_id(t.root, 1, &right), 0);
    // Both root entries now lead to the left leaf. The right leaf's id stays in a local variable
    // so that the entry can be restored at the end.
    ASSERT_EQ(btree_node_val_update(t.root, 1, &left, 8, t.env.open_xid), 0);
    // Fill the left leaf between its keys until it needs its right sibling.
    int err = 0;
    Bytes v(16, 2);
    // Three new keys go into each gap of the lowest quarter. With i = 100, gaps 0 to 24 offer 75
    // keys, the last at 24 * 64 + 48 = 1584, below the old key at 1600. The loops stop at the
    // first error so that it is the one checked.
    for (uint64_t g = 0; g < i / 4 && !err; g++) {
        for (uint64_t off = 16; off < 64 && !err; off += 16) {
            Bytes kb = btree_test_key(g * 64 + off, 16);
            err = bt_insert(t.root, 0, kb.data(), 16, v.data(), 16, t.env.open_xid);
        }
    }
    EXPECT_EQ(err, 92);
    // An underfull left leaf would merge with the same node: the removals
    // stand and the merges are skipped.
    for (int n = 0; n < 70; n++) {
        Bytes kb(16), vb(16);
        // The lengths are passed by pointer, as buffer sizes going in and actual sizes coming out,
        // so they are set afresh each round.
        uint32_t kl = 16, vl = 16;
        ASSERT_EQ(btree_lookup_first(t.root, 0, kb.data(), &kl, vb.data(), &vl), 0);
        ASSERT_EQ(bt_remove(t.root, 0, kb.data(), 16, t.env.open_xid), 0) << n;
    }
    EXPECT_EQ(t.root->bn_obj.o_refcnt, 1u);
    // Two root entries still present means that no merge took one away.
    ASSERT_EQ(t.root->bn_phys->btn_nkeys, 2u);
    ASSERT_EQ(btree_node_val_update(t.root, 1, &right, 8, t.env.open_xid), 0);
    // With the right leaf linked again the tree must check out, which shows that neither the
    // refused insert nor the skipped merges damaged either leaf.
    EXPECT_EQ(btree_check(t.root, false, 0), 0);
}
