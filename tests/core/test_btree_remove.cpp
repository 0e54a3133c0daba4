// B-tree removal: separators follow new first keys, underfull nodes merge
// with their right sibling only, and a root with one child absorbs it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "nx/btree.h"
#include "nx/btree_internal.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

// The destructor body runs before env and guard are destroyed, so the root reference is given back
// while the environment behind it still exists. root stays null if creation fails without setting
// it, hence the test there.
struct Tree {
    AllocGuard guard;
    ObjCacheEnv env;
    btree_node_t *root = nullptr;

    Tree(uint32_t flags, uint32_t ksize, uint32_t vsize)
    {
        EXPECT_EQ(btree_create(env.nx, flags, OBJ_SUBTYPE_TEST, 4096, ksize, vsize, btree_test_bytes_cmp,
                               env.open_xid, &root),
                  0);
    }
    ~Tree()
    {
        if (root)
            btree_node_put(root, 0);
    }
    int put(uint64_t k, size_t klen, size_t vlen)
    {
        Bytes key = btree_test_key(k, klen), val(vlen, uint8_t(k));
        return bt_insert(root, 0, key.data(), uint32_t(klen), val.data(), uint32_t(vlen), env.open_xid);
    }
    int del(uint64_t k, size_t klen)
    {
        Bytes key = btree_test_key(k, klen);
        return bt_remove(root, 0, key.data(), uint32_t(klen), env.open_xid);
    }
    int del_key(const Bytes &key) { return bt_remove(root, 0, key.data(), uint32_t(key.size()), env.open_xid); }
    // Returns a referenced node that the caller has to hand back with btree_node_put. The root
    // must be an index node, since the level asked for is one below its own.
    btree_node_t *child(int i)
    {
        uint64_t c;
        btree_node_t *n = nullptr;
        EXPECT_EQ(btree_node_child_id(root, i, &c), 0);
        EXPECT_EQ(btree_node_get(root, c, 0, 0, uint16_t(root->bn_phys->btn_level - 1), 0, &n), 0);
        return n;
    }
    // Returns a copy, so the key stays usable after the node is put back or the entry removed.
    Bytes key_at(btree_node_t *n, int i)
    {
        const void *k;
        uint32_t kl;
        EXPECT_EQ(btree_node_get_key(n, i, &k, &kl), 0);
        return Bytes(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
    }
    uint64_t nodes() const { return root->bn_info->bt_node_count; }
};

} // namespace

TEST(BtreeRemove, OnlyKeyAndAbsentKey)
{
    Tree t(0, 0, 0);
    ASSERT_EQ(t.put(1, 8, 8), 0);
    EXPECT_EQ(t.del(2, 8), 2);
    EXPECT_EQ(t.del(1, 8), 0);
    EXPECT_EQ(t.del(1, 8), 2);
    EXPECT_EQ(t.root->bn_phys->btn_level, 0);
    EXPECT_TRUE(t.root->bn_phys->btn_flags & BTNODE_LEAF);
    EXPECT_EQ(t.root->bn_phys->btn_nkeys, 0u);
    EXPECT_EQ(t.nodes(), 1u);
    EXPECT_EQ(btree_check(t.root, false, 0), 0);
}

TEST(BtreeRemove, FirstKeyRefreshesSeparatorsUpThePath)
{
    Tree t(0, 0, 0);
    // A 300-byte key and value limit a leaf to about six entries, so the tree reaches level 2
    // after few inserts.
    for (uint64_t i = 0; t.root->bn_phys->btn_level < 2; i++)
        ASSERT_EQ(t.put(i * 2, 300, 300), 0);
    // The root's second separator is the first key of a leaf two levels down.
    Bytes k = t.key_at(t.root, 1);
    // The same key also heads the child and the leaf below this separator, so removing it has to
    // carry the leaf's new first key up through both index levels.
    ASSERT_EQ(t.del_key(k), 0);
    btree_walk_result w = btree_walk(t.root, true);
    EXPECT_EQ(w.error, "");
    EXPECT_NE(t.key_at(t.root, 1), k);
    EXPECT_EQ(btree_check(t.root, false, 0), 0);
}

TEST(BtreeRemove, LastLeafIsNeverMergedLeft)
{
    Tree t(0, 16, 16);
    for (uint64_t i = 0; t.root->bn_phys->btn_level == 0; i++)
        ASSERT_EQ(t.put(i, 16, 16), 0);
    btree_walk_result w0 = btree_walk(t.root);
    ASSERT_EQ(w0.leaf_sizes.size(), 2u);
    btree_node_t *right = t.child(1);
    std::vector<Bytes> keys;
    // Starting at 1 keeps the first key, so the right leaf ends up nearly empty but not gone. One
    // entry is far below half, yet the left leaf must keep its count and the total must stay at 3
    // nodes, the root and two leaves.
    for (uint32_t i = 1; i < right->bn_phys->btn_nkeys; i++)
        keys.push_back(t.key_at(right, int(i)));
    btree_node_put(right, 0);
    for (auto &k : keys)
        ASSERT_EQ(t.del_key(k), 0);
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.error, "");
    ASSERT_EQ(w.leaf_sizes.size(), 2u);
    EXPECT_EQ(w.leaf_sizes[0], w0.leaf_sizes[0]);
    EXPECT_EQ(w.leaf_sizes[1], 1u);
    EXPECT_EQ(t.nodes(), 3u);
}

TEST(BtreeRemove, FixedLeafTakesHalfTheCountDifference)
{
    Tree t(0, 16, 16);
    for (uint64_t i = 0; t.root->bn_phys->btn_level == 0; i++)
        ASSERT_EQ(t.put(i * 4, 16, 16), 0);
    // Grow the right leaf to 100 entries.
    btree_node_t *right = t.child(1);
    Bytes first = t.key_at(right, 0);
    btree_node_put(right, 0);
    uint64_t base = 0;
    // Reads the key's first eight bytes back as a big-endian number. Stored keys are multiples of
    // 4, so base + 1, base + 5 and so on are new, and they all lie above the right leaf's first
    // key, which sends them there.
    for (int i = 0; i < 8; i++)
        base = base << 8 | first[size_t(i)];
    for (uint64_t k = base + 1; btree_walk(t.root).leaf_sizes[1] < 100; k += 4)
        ASSERT_EQ(t.put(k, 16, 16), 0);
    // Shrink the left leaf to just below half its capacity (56).
    btree_node_t *left = t.child(0);
    std::vector<Bytes> lk;
    for (uint32_t i = 0; i < left->bn_phys->btn_nkeys; i++)
        lk.push_back(t.key_at(left, int(i)));
    btree_node_put(left, 0);
    size_t i = lk.size() - 1;
    while (btree_walk(t.root).leaf_sizes[0] > 56)
        ASSERT_EQ(t.del_key(lk[i--]), 0);
    btree_walk_result before = btree_walk(t.root);
    ASSERT_EQ(before.leaf_sizes[0], 56u);
    // Takes the left leaf from 56 to 55 of 112 slots, which triggers the balancing. With 100
    // entries on the right, (55 + 100) / 2 - 55 = 22 move, giving 77 and 78.
    ASSERT_EQ(t.del_key(lk[i]), 0);
    btree_walk_result w = btree_walk(t.root);
    ASSERT_EQ(w.error, "");
    uint32_t nb = 55, nc = before.leaf_sizes[1];
    uint32_t moved = (nb + nc) / 2 - nb;
    ASSERT_EQ(w.leaf_sizes.size(), 2u);
    EXPECT_EQ(w.leaf_sizes[0], nb + moved);
    EXPECT_EQ(w.leaf_sizes[1], nc - moved);
}

TEST(BtreeRemove, VariableLeafMergesWithRightSibling)
{
    Tree t(0, 0, 0);
    std::mt19937_64 rng(5);
    std::map<Bytes, int> keys;
    for (int i = 0; i < 600; i++) {
        uint64_t k = rng() % 100000;
        ASSERT_EQ(t.put(k, 16, 20 + rng() % 60), 0);
        keys[btree_test_key(k, 16)] = 1;
    }
    unsigned merges_all = 0, balanced = 0;
    // Remove from the front leaf by leaf; each time a leaf turns more than
    // half free it merges with its right neighbour.
    for (auto it = keys.begin(); it != keys.end();) {
        btree_walk_result before = btree_walk(t.root);
        uint64_t nodes = t.nodes();
        ASSERT_EQ(t.del_key(it->first), 0);
        it = keys.erase(it);
        btree_walk_result w = btree_walk(t.root);
        ASSERT_EQ(w.error, "");
        // A lower node count means a merge. If the number of leaves is unchanged but the first one
        // grew although a key was just removed, it took entries from its right neighbour instead.
        if (t.nodes() < nodes)
            merges_all++;
        else if (w.leaf_sizes.size() == before.leaf_sizes.size() && w.leaf_sizes.size() > 1 &&
                 w.leaf_sizes[0] > before.leaf_sizes[0])
            balanced++;
    }
    EXPECT_GT(merges_all, 0u);
    EXPECT_GT(balanced, 0u);
    // The root itself remains as an empty leaf, so the final count is 1 and not 0.
    EXPECT_EQ(t.nodes(), 1u);
}

// The root absorbs its only child when the child has 40 bytes for the footer.
TEST(BtreeRemove, RootCollapseNeedsFortyBytes)
{
    for (uint32_t want_free : {39u, 40u}) {
        SCOPED_TRACE(want_free);
        Tree t(BTREE_KV_NONALIGNED, 0, 0);
        for (uint64_t i = 0; t.root->bn_phys->btn_level == 0; i++)
            ASSERT_EQ(t.put(i, 16, 100), 0);
        // Empty the right leaf but for one key.
        btree_node_t *right = t.child(1);
        std::vector<Bytes> rk;
        for (uint32_t i = 0; i < right->bn_phys->btn_nkeys; i++)
            rk.push_back(t.key_at(right, int(i)));
        btree_node_put(right, 0);
        for (size_t i = 1; i < rk.size(); i++)
            ASSERT_EQ(t.del_key(rk[i]), 0);
        // Tune the left leaf's free space to the byte through one value.
        btree_node_t *left = t.child(0);
        Bytes k0 = t.key_at(left, 0);
        const void *v;
        uint32_t vl;
        ASSERT_EQ(btree_node_get_val(left, 0, &v, &vl), 0);
        int64_t free_now = btree_node_free_space(left);
        btree_node_put(left, 0);
        // Lengths are not rounded in this tree, so the value can absorb an exact number of bytes.
        // With vl 100 and 500 bytes free, a target of 40 gives 560: the value grows by 460 and
        // leaves 40.
        int64_t nv = int64_t(vl) + free_now - want_free;
        ASSERT_GT(nv, 0);
        Bytes val(size_t(nv), 1);
        ASSERT_EQ(btree_update(t.root, 0, k0.data(), uint32_t(k0.size()), val.data(), uint32_t(nv), t.env.open_xid), 0);
        left = t.child(0);
        ASSERT_EQ(btree_node_free_space(left), want_free);
        uint32_t nleft = left->bn_phys->btn_nkeys;
        btree_node_put(left, 0);
        // Removing the right leaf's last key drops that leaf and leaves the root with one child.
        // With 39 bytes free the child stays, 2 levels and 2 nodes; with 40 the footer fits and
        // the root takes the entries over, 1 level and 1 node. The entry count is nleft either
        // way.
        ASSERT_EQ(t.del_key(rk[0]), 0);
        btree_walk_result w = btree_walk(t.root);
        ASSERT_EQ(w.error, "");
        ASSERT_EQ(w.entries.size(), nleft);
        if (want_free == 39) {
            EXPECT_EQ(w.levels, 2u);
            EXPECT_EQ(t.nodes(), 2u);
        } else {
            EXPECT_EQ(w.levels, 1u);
            EXPECT_EQ(t.nodes(), 1u);
        }
    }
}
