// Edge cases of B-tree insertion, update, split, revert, lookup and reaping
// over the object cache.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "nx/btree.h"
#include "nx/btree_internal.h"
#include "nx/reaper_standin.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

struct Tree {
    AllocGuard guard;
    ObjCacheEnv env;
    btree_node_t *root = nullptr;

    // Starts with an empty root leaf. The comparator can be replaced so that a test can supply one
    // that misbehaves.
    Tree(uint32_t flags, uint32_t ksize, uint32_t vsize, btree_key_cmp_t cmp = btree_test_bytes_cmp)
    {
        EXPECT_EQ(btree_create(env.nx, flags, OBJ_SUBTYPE_TEST, 4096, ksize, vsize, cmp, env.open_xid, &root), 0);
    }
    ~Tree()
    {
        if (root)
            btree_node_put(root, 0);
    }
    // Inserts or replaces one entry and hands back the error for the caller to judge. A zero vlen
    // passes a null value pointer, and fill lets a later lookup tell a new value from an old one.
    int put(uint64_t k, size_t klen, size_t vlen, uint8_t fill = 0x11)
    {
        Bytes key = btree_test_key(k, klen), val(vlen, fill);
        return bt_insert(root, 0, key.data(), uint32_t(klen), vlen ? val.data() : nullptr, uint32_t(vlen),
                         env.open_xid);
    }
    uint64_t nodes() const { return root->bn_info->bt_node_count; }
    uint64_t keys() const { return root->bn_info->bt_key_count; }
};

} // namespace

TEST(BtreeEdges, EntrySizeErrorsLeaveTheTreeAlone)
{
    Tree t(0, 0, 0);
    LogCapture log;
    // 976 is the longest key accepted, so 977 is refused and 976 passes. The logged sizes are
    // rounded up to multiples of 8: 977 becomes 984, and with the 8-byte value that makes 992.
    EXPECT_EQ(t.put(1, 977, 8), 22);
    EXPECT_TRUE(log.contains("request to insert entry 977 (984) 8 (8) = (992), max size is 3936 key 976, error 22"));
    EXPECT_EQ(t.put(1, 976, 8), 0);
    Tree u(BTREE_KV_NONALIGNED, 0, 0);
    // Without alignment the sizes count as they are: 100 + 3837 = 3937 is one byte over the 3936
    // limit, while 100 + 3836 fits exactly. An oversized entry gives 34, unlike the 22 for an
    // oversized key.
    EXPECT_EQ(u.put(1, 100, 3837), 34);
    EXPECT_EQ(u.put(1, 100, 3836), 0);
    EXPECT_EQ(u.keys(), 1u);
    Tree f(0, 16, 16);
    // In a tree with fixed sizes a shorter key or value is refused too, not padded.
    EXPECT_EQ(f.put(1, 15, 16), 22);
    EXPECT_EQ(f.put(1, 16, 8), 22);
    EXPECT_EQ(f.keys(), 0u);
}

TEST(BtreeEdges, RootSplitKeepsIdentifier)
{
    Tree t(0, 16, 16);
    uint64_t oid = obj_oid(&t.root->bn_obj);
    int i = 0;
    while (t.root->bn_phys->btn_level == 0)
        ASSERT_EQ(t.put(uint64_t(i++) * 2, 16, 16), 0);
    // The root grows in place: its entries move down into new nodes while the root object keeps
    // its identifier, so references to the tree stay valid. One leaf becomes a root with two
    // children, three nodes in all.
    EXPECT_EQ(obj_oid(&t.root->bn_obj), oid);
    EXPECT_EQ(t.root->bn_phys->btn_nkeys, 2u);
    EXPECT_EQ(t.nodes(), 3u);
    EXPECT_EQ(t.keys(), uint64_t(i));
    btree_walk_result w = btree_walk(t.root);
    EXPECT_EQ(w.error, "");
    EXPECT_EQ(w.levels, 2u);
}

TEST(BtreeEdges, FullLeafShiftsIntoRightSiblingWithoutNewNode)
{
    Tree t(0, 16, 16);
    int i = 0;
    while (t.root->bn_phys->btn_level == 0)
        ASSERT_EQ(t.put(uint64_t(i++) * 4, 16, 16), 0);
    // Fill the left leaf with keys inside its range.
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.leaf_sizes.size(), 2u);
    // Starting at 1 and stepping by 4 gives 1, 5, 9 and so on, which fall between the stored
    // multiples of 4, so each put adds a key and replaces none.
    uint64_t k = 1;
    bool shifted = false;
    for (int n = 0; n < 200 && !shifted; n++, k += 4) {
        btree_walk_result before = btree_walk(t.root);
        // Leaving here keeps shifted false, and the last expectation then fails the test.
        if (before.leaf_sizes.size() != 2)
            break;
        ASSERT_EQ(t.put(k, 16, 16), 0);
        btree_walk_result after = btree_walk(t.root);
        ASSERT_EQ(after.error, "");
        if (before.leaf_sizes[0] == 112 && after.leaf_sizes.size() == 2) {
            EXPECT_EQ(t.nodes(), 3u);
            EXPECT_GT(after.leaf_sizes[1], before.leaf_sizes[1]);
            shifted = true;
        }
    }
    EXPECT_TRUE(shifted);
}

TEST(BtreeEdges, SequentialAppendsFillLeaves)
{
    Tree t(BTREE_SEQUENTIAL_INSERT, 16, 16);
    uint64_t nodes = t.nodes();
    for (uint64_t i = 0; i < 2000; i++) {
        ASSERT_EQ(t.put(i, 16, 16), 0);
        // A changed node count marks an insert that split something. With ascending keys and
        // BTREE_SEQUENTIAL_INSERT the full leaf stays whole and just the new entry goes to the
        // right, where an even split would leave half-empty leaves behind.
        if (t.nodes() != nodes) {
            btree_walk_result w = btree_walk(t.root);
            ASSERT_EQ(w.error, "");
            EXPECT_EQ(w.leaf_sizes.back(), 1u) << "a new leaf starts with the new entry alone";
            nodes = t.nodes();
        }
    }
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.error, "");
    ASSERT_GT(w.leaf_sizes.size(), 3u);
    // The first leaf is left out because it was filled while it was still the root, which has less
    // room since it carries the tree's footer. The last is left out because it is still filling.
    // At 112 entries each, 2000 keys need about 18 leaves.
    for (size_t i = 1; i + 1 < w.leaf_sizes.size(); i++)
        EXPECT_EQ(w.leaf_sizes[i], 112u) << i;
}

TEST(BtreeEdges, BalancedSplitOfVariableLeaves)
{
    Tree t(0, 0, 0);
    std::mt19937_64 rng(7);
    // Keys run from 8 to 47 bytes and values from 0 to 99, about 77 bytes together on average.
    // Some fifty such entries would fill a leaf, so the bound of more than 10 below is a loose
    // one.
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(t.put(rng() % 1000000, 8 + rng() % 40, rng() % 100), 0);
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.error, "");
    // Splits balance by free space: no leaf is left nearly empty.
    for (size_t i = 0; i + 1 < w.leaf_sizes.size(); i++)
        EXPECT_GT(w.leaf_sizes[i], 10u) << i;
}

TEST(BtreeEdges, ReplaceKeepsCountAndUpdateRules)
{
    Tree t(0, 0, 0);
    for (uint64_t i = 0; i < 40; i++)
        ASSERT_EQ(t.put(i, 16, 60), 0);
    // Inserting an existing key replaces its value, here 60 bytes by 20, and must not raise the
    // key count.
    EXPECT_EQ(t.put(5, 16, 20, 0x22), 0);
    EXPECT_EQ(t.keys(), 40u);
    Bytes key = btree_test_key(5, 16), kb = key, vb(100);
    uint32_t kl = 16, vl = 100;
    ASSERT_EQ(btree_lookup_eq(t.root, 0, kb.data(), &kl, 16, vb.data(), &vl, nullptr), 0);
    EXPECT_EQ(vl, 20u);
    EXPECT_EQ(vb[0], 0x22);

    // An update that no longer fits its leaf gives 28 and changes nothing.
    Bytes big(3000, 0x33);
    EXPECT_EQ(btree_update(t.root, 0, key.data(), 16, big.data(), 3000, t.env.open_xid), 28);
    // Lookups write the found key and both lengths back through their arguments, so the buffers
    // are set up again before each call.
    kb = key;
    kl = 16;
    vl = 100;
    ASSERT_EQ(btree_lookup_eq(t.root, 0, kb.data(), &kl, 16, vb.data(), &vl, nullptr), 0);
    EXPECT_EQ(vl, 20u);
    Bytes absent = btree_test_key(999, 16);
    // An update never creates an entry: a missing key gives 2, where an insert would have added
    // it.
    EXPECT_EQ(btree_update(t.root, 0, absent.data(), 16, big.data(), 8, t.env.open_xid), 2);

    // The merge callback only works in place.
    auto cb = [](void *, void *, const void *, uint32_t, void *sv, const void *gv, uint32_t) {
        // The callback writes straight into the stored value and copies 4 bytes, so the given
        // value must not be longer than the stored one. That is why 21 bytes against the stored 20
        // give 22 without a merge.
        std::memcpy(sv, gv, 4);
        return 0;
    };
    Bytes four = {9, 9, 9, 9};
    EXPECT_EQ(btree_update_with_callback(t.root, 0, key.data(), 16, four.data(), 4, t.env.open_xid, cb, nullptr), 0);
    Bytes longer(21, 1);
    EXPECT_EQ(btree_update_with_callback(t.root, 0, key.data(), 16, longer.data(), 21, t.env.open_xid, cb, nullptr),
              22);
    EXPECT_EQ(btree_update_with_callback(t.root, 0, absent.data(), 16, four.data(), 4, t.env.open_xid, cb, nullptr), 2);
    kb = key;
    kl = 16;
    vl = 100;
    ASSERT_EQ(btree_lookup_eq(t.root, 0, kb.data(), &kl, 16, vb.data(), &vl, nullptr), 0);
    EXPECT_EQ(vb[0], 9);
    // Bytes 0 to 3 were merged and byte 4 still has the earlier fill, which shows that the rest of
    // the value survived.
    EXPECT_EQ(vb[4], 0x22);
    EXPECT_EQ(btree_walk(t.root).error, "");
}

namespace {
// Counts comparisons that came out equal, not all calls, so the answers alternate however many
// unequal keys a search passes on its way.
unsigned g_calls = 0;
// Equal keys compare equal on odd calls only: a comparator inconsistent with itself.
int fickle_cmp(void *o, const void *a, uint32_t al, const void *b, uint32_t bl, int *res)
{
    btree_test_bytes_cmp(o, a, al, b, bl, res);
    if (*res == 0 && (++g_calls % 2) == 0)
        *res = 1;
    return 0;
}
} // namespace

TEST(BtreeEdges, UpdateOfKeyThatNoLongerComparesEqualIsRefused)
{
    Tree t(0, 0, 0, fickle_cmp);
    ASSERT_EQ(t.put(1, 8, 8), 0);
    Bytes key = btree_test_key(1, 8), v(8, 0x44);
    LogCapture log;
    // The reset makes the sequence certain whatever the earlier insert consumed: the search inside
    // btree_update sees the first equal result and finds the key, and the next comparison of the
    // same keys reports 1.
    g_calls = 0;
    EXPECT_EQ(btree_update(t.root, 0, key.data(), 8, v.data(), 8, t.env.open_xid), 92);
    EXPECT_TRUE(log.contains("you can't change a key here!"));
    const void *vp;
    uint32_t vl;
    // The value is read by index straight from the node, since a lookup would go through the
    // fickle comparator again.
    ASSERT_EQ(btree_node_get_val(t.root, 0, &vp, &vl), 0);
    EXPECT_EQ(static_cast<const uint8_t *>(vp)[0], 0x11);
}

TEST(BtreeEdges, LookupBuffersAndHints)
{
    Tree t(0, 16, 24);
    ASSERT_EQ(t.put(3, 16, 24), 0);
    Bytes kb = btree_test_key(3, 16), vb(24);
    uint32_t kl = 16, vl = 16;
    // A fixed 24-byte value with a 16-byte buffer gives 22. In the variable tree below, a buffer
    // that is too small gives 34 and sets the length to the 40 bytes needed, so a caller can
    // retry.
    EXPECT_EQ(btree_lookup_eq(t.root, 0, kb.data(), &kl, 16, vb.data(), &vl, nullptr), 22);

    Tree v(0, 0, 0);
    ASSERT_EQ(v.put(3, 16, 40), 0);
    kb = btree_test_key(3, 16);
    kl = 16;
    vl = 10;
    EXPECT_EQ(btree_lookup_eq(v.root, 0, kb.data(), &kl, 16, vb.data(), &vl, nullptr), 34);
    EXPECT_EQ(vl, 40u);

    // A hint naming a node that has since become an index node is ignored.
    uint64_t hint = 0;
    kb = btree_test_key(3, 16);
    kl = 16;
    vl = 40;
    Bytes vb40(40);
    ASSERT_EQ(btree_lookup_eq(v.root, 0, kb.data(), &kl, 16, vb40.data(), &vl, &hint), 0);
    // While the tree is a single leaf, the hint names the root itself. The root keeps its
    // identifier as it grows, so the same hint later names an index node, and the lookup must
    // start from the top and store the real leaf's identifier.
    EXPECT_EQ(hint, obj_oid(&v.root->bn_obj));
    for (uint64_t i = 10; v.root->bn_phys->btn_level == 0; i++)
        ASSERT_EQ(v.put(i, 16, 100), 0);
    kb = btree_test_key(3, 16);
    kl = 16;
    vl = 4096;
    Bytes big(4096);
    EXPECT_EQ(btree_lookup_eq(v.root, 0, kb.data(), &kl, 16, big.data(), &vl, &hint), 0);
    EXPECT_NE(hint, obj_oid(&v.root->bn_obj));
}

TEST(BtreeEdges, LessOrEqualAcrossALowSeparator)
{
    Tree t(0, 16, 16);
    for (uint64_t i = 0; t.root->bn_phys->btn_level == 0; i++)
        ASSERT_EQ(t.put(i * 4, 16, 16), 0);
    // Lower the second child's separator below its smallest key.
    const void *k;
    uint32_t kl;
    ASSERT_EQ(btree_node_get_key(t.root, 1, &k, &kl), 0);
    Bytes first(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
    uint64_t fv = 0;
    // Reads the first 8 key bytes as a big-endian number, so that nearby keys can be built by
    // arithmetic.
    for (int i = 0; i < 8; i++)
        fv = fv << 8 | first[size_t(i)];
    Bytes low = btree_test_key(fv - 2, 16);
    ASSERT_EQ(btree_node_key_update(t.root, 1, low.data(), 16, t.env.open_xid), 0);
    // Stored keys are multiples of 4. If the second leaf starts at 224, the separator becomes 222
    // and the search is for 223. The descent picks the second leaf, which has nothing that small,
    // so the lookup must step back to the left leaf and return 220.
    Bytes kb = btree_test_key(fv - 1, 16), vb(16);
    uint32_t klen = 16, vl = 16;
    ASSERT_EQ(btree_lookup_le(t.root, 0, kb.data(), &klen, 16, vb.data(), &vl, nullptr), 0);
    EXPECT_EQ(kb, btree_test_key(fv - 4, 16));
    EXPECT_EQ(btree_walk(t.root, false).error, "");
}

// Node creation fails inside splits: the insert reports 28 and the tree
// holds exactly what it held before.
TEST(BtreeEdges, FailedSplitsRevert)
{
    for (uint32_t kind : {0u, uint32_t(BTREE_PHYSICAL)}) {
        SCOPED_TRACE(kind ? "physical" : "virtual");
        Tree t(kind, 0, 0);
        std::map<Bytes, Bytes> model;
        std::mt19937_64 rng(11);
        unsigned failures = 0, levels_seen = 0;
        for (int i = 0; i < 1500; i++) {
            uint32_t klen = 8 + uint32_t(rng() % 300), vlen = uint32_t(rng() % 1500);
            Bytes key = btree_test_key(rng() % 100000, klen), val(vlen, uint8_t(i));
            unsigned n = 1 + unsigned(rng() % 3);
            // The first, second or third node creation is set to fail. An insert that creates
            // fewer nodes than that never reaches the failure and must succeed.
            btree_fail_nth_create(t.env, n);
            LogCapture log;
            int err = bt_insert(t.root, 0, key.data(), klen, val.data(), vlen, t.env.open_xid);
            // Cleared before anything else runs, so an unused failure can't carry over to the next
            // insert.
            btree_clear_failures(t.env);
            if (err == 28) {
                failures++;
                // The revert is reported once per failed insert, even when the split had climbed
                // several levels.
                EXPECT_EQ(log.count("reverting on error: 28"), 1u) << "create " << n;
            } else {
                ASSERT_EQ(err, 0);
                model[key] = val;
            }
            // Comparing after each failure catches a bad revert at the insert that caused it;
            // successful inserts are sampled every 50th time to save work. The map's byte-wise
            // vector order matches the order of the walk, so entries are compared pairwise.
            if (i % 50 == 0 || err) {
                btree_walk_result w = btree_walk(t.root, false);
                ASSERT_EQ(w.error, "");
                ASSERT_EQ(w.entries.size(), model.size());
                size_t j = 0;
                for (auto &e : model) {
                    ASSERT_EQ(w.entries[j].first, e.first);
                    ASSERT_EQ(w.entries[j].second, e.second);
                    j++;
                }
                levels_seen = std::max(levels_seen, w.levels);
            }
        }
        // These two bounds make sure the run really exercised reverts, and in trees deep enough
        // for a split to reach an index node below the root.
        EXPECT_GT(failures, 20u);
        EXPECT_GE(levels_seen, 3u);
        EXPECT_EQ(btree_check(t.root, false, 0), 0);
    }
}

// A big entry that fits neither half of a split root leaf gets a third node
// of its own; each of the three creations (the root's new child, the right
// node, the third node) failing in turn leaves the tree as it was.
TEST(BtreeEdges, ThirdNodeAndItsFailedCreations)
{
    for (unsigned fail_at : {1u, 2u, 3u, 0u}) {
        SCOPED_TRACE(testing::Message() << "create " << fail_at);
        Tree t(0, 0, 0);
        // Three entries of 1288 bytes, 3864 in all, fit in one leaf. The new one needs 3008 and
        // sorts between 10 and 20. Beside 10 it would make 4296 bytes, and beside 20 and 30 it
        // would make 5584, both more than a 4096-byte node.
        for (uint64_t k : {10, 20, 30})
            ASSERT_EQ(t.put(k, 8, 1280), 0);
        ASSERT_EQ(t.nodes(), 1u);
        btree_walk_result before = btree_walk(t.root);
        if (fail_at)
            btree_fail_nth_create(t.env, fail_at);
        LogCapture log;
        int err = t.put(15, 8, 3000, 0x22);
        btree_clear_failures(t.env);
        btree_walk_result after = btree_walk(t.root);
        ASSERT_EQ(after.error, "");
        if (fail_at) {
            EXPECT_EQ(err, 28);
            EXPECT_EQ(log.count("reverting on error: 28"), 1u);
            EXPECT_EQ(after.entries, before.entries);
            // The new child made for the root must be undone as well, so the count returns to 1.
            // In the passing run there are the root and three leaves, 4 nodes.
            EXPECT_EQ(t.nodes(), 1u);
        } else {
            ASSERT_EQ(err, 0);
            EXPECT_EQ(after.leaf_sizes, (std::vector<uint32_t>{1, 1, 2})); // 10 | 15 alone | 20 30
            EXPECT_EQ(t.nodes(), 4u);
            EXPECT_EQ(t.root->bn_phys->btn_level, 1);
        }
    }
}

// Reaping a deleted three-level tree goes a level at a time.
TEST(BtreeEdges, ReapQueuesLevelOneAndDeletesLeaves)
{
    Tree t(0, 0, 0);
    for (uint64_t i = 0; t.root->bn_phys->btn_level < 2; i++)
        ASSERT_EQ(t.put(i, 400, 400), 0);
    reaper_standin_reset(t.env.nx);
    uint32_t nl1 = t.root->bn_phys->btn_nkeys;
    // The child identifiers are collected first, because the nodes can't be asked for them once
    // they are reaped.
    std::vector<uint64_t> l1;
    for (uint32_t i = 0; i < nl1; i++) {
        uint64_t c;
        ASSERT_EQ(btree_node_child_id(t.root, int(i), &c), 0);
        l1.push_back(c);
    }
    // A level-1 node's leaves go at once, then the node itself.
    btree_node_t *n1 = nullptr;
    ASSERT_EQ(btree_node_get(t.root, l1[0], 0, 0, 1, 0, &n1), 0);
    std::vector<uint64_t> leaves;
    for (uint32_t i = 0; i < n1->bn_phys->btn_nkeys; i++) {
        uint64_t c;
        ASSERT_EQ(btree_node_child_id(n1, int(i), &c), 0);
        leaves.push_back(c);
    }
    EXPECT_EQ(btree_node_reap(&n1->bn_obj, 0, nullptr, 0, t.env.open_xid), 0);
    // Reaping doesn't drop the hold taken by btree_node_get, so it is released separately.
    btree_node_put(n1, 0);
    for (uint64_t c : leaves) {
        btree_node_t *x = nullptr;
        // Any error will do here; what matters is that the leaf can no longer be fetched.
        EXPECT_NE(btree_node_get(t.root, c, 0, 0, 0, 0, &x), 0) << c;
    }
    EXPECT_TRUE(reaper_standin_queue(t.env.nx).empty());

    // The root queues its level-1 children at the head and deletes only itself.
    EXPECT_EQ(btree_node_reap(&t.root->bn_obj, 0, nullptr, 0, t.env.open_xid), 0);
    auto &q = reaper_standin_queue(t.env.nx);
    // Children are queued by identifier, so the first one is queued too although it was reaped
    // above.
    ASSERT_EQ(q.size(), size_t(nl1));
    for (size_t i = 0; i < q.size(); i++) {
        EXPECT_EQ(q[i].oid, l1[i]); // last child queued first, each at the head
        EXPECT_EQ(q[i].type, uint32_t(BTREE_OBJ_TYPE_NODE));
        EXPECT_EQ(q[i].reap_id, 0u);
    }
    // A queued child is still there until its own turn comes, so it can be fetched.
    btree_node_t *n2 = nullptr;
    ASSERT_EQ(btree_node_get(t.root, l1[1], 0, 0, 1, 0, &n2), 0);
    btree_node_put(n2, 0);
    reaper_standin_reset(t.env.nx);
}

// Footer lengths are image data: absurd ones must not make every insert split.
TEST(BtreeEdges, HostileLongestLengthsAreClamped)
{
    // Both runs use the same random seed and so insert the same keys, which leaves the footer
    // lengths as the one difference between the two node counts.
    auto fill = [](bool hostile) {
        Tree t(0, 0, 0);
        if (hostile) {
            t.root->bn_info->bt_longest_key = 0xffffffff;
            t.root->bn_info->bt_longest_val = 0xffffffff;
        }
        std::mt19937_64 rng(3);
        for (int i = 0; i < 3000; i++)
            EXPECT_EQ(t.put(rng() % 1000000, 16, 16), 0);
        EXPECT_EQ(btree_walk(t.root).error, "");
        if (hostile) {
            // The recorded maximum isn't lowered by inserting shorter keys, so the absurd value
            // stays in force for the whole run.
            EXPECT_EQ(t.root->bn_info->bt_longest_key, 0xffffffffu);
        }
        return t.nodes();
    };
    uint64_t control = fill(false), hostile = fill(true);
    // The clamped lengths may still cost some extra splits, so the bound is a factor and not
    // equality. If every insert split, thousands of nodes would come from 3000 inserts, far beyond
    // three times the control.
    EXPECT_LT(hostile, 3 * control);
}
