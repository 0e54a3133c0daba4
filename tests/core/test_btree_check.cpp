// The B-tree consistency check: each corruption gives its message and 22,
// the check still visits every node, and the statistics print as fixed text.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "nx/btree.h"
#include "nx/btree_internal.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

namespace {

// Owns one tree and the environment it lives in. Members are destroyed in reverse order after the
// destructor body has run, so the root's hold is dropped while env still exists, and guard,
// declared first, goes last.
struct Tree {
    AllocGuard guard;
    ObjCacheEnv env;
    btree_node_t *root = nullptr;

    Tree(uint32_t flags, uint32_t ksize, uint32_t vsize, int levels_wanted, size_t klen = 16, size_t vlen = 16)
    {
        EXPECT_EQ(btree_create(env.nx, flags, OBJ_SUBTYPE_TEST, 4096, ksize, vsize, btree_test_bytes_cmp,
                               env.open_xid, &root),
                  0);
        // A tree whose root is a leaf has level 0, so the loop runs until the root's level is
        // levels_wanted - 1. With levels_wanted 2 it stops at the insert that first splits the
        // root. Keys are the even numbers 0, 2, 4 and so on, added in ascending order.
        for (uint64_t i = 0; root->bn_phys->btn_level + 1 < levels_wanted; i++) {
            Bytes k = btree_test_key(i * 2, klen), v(vlen, 7);
            EXPECT_EQ(bt_insert(root, 0, k.data(), uint32_t(klen), v.data(), uint32_t(vlen), env.open_xid), 0);
        }
    }
    ~Tree()
    {
        if (root)
            btree_node_put(root, 0);
    }
    // Returns the i-th child with a hold that the caller must drop with btree_node_put. The level
    // passed to the lookup is the parent's minus one, so p must be an index node.
    btree_node_t *child(btree_node_t *p, int i)
    {
        uint64_t c;
        btree_node_t *n = nullptr;
        EXPECT_EQ(btree_node_child_id(p, i, &c), 0);
        EXPECT_EQ(btree_node_get(root, c, 0, 0, uint16_t(p->bn_phys->btn_level - 1), 0, &n), 0);
        return n;
    }
    // Counts nodes through the statistics that the recursive check gathers. The check's own result
    // is ignored on purpose, since this is also called on trees that have been damaged.
    uint32_t visited()
    {
        btree_stats_t st{};
        btree_node_check(root, nullptr, 0, root, 1, nullptr, 0, &st, false);
        return st.index_nodes + st.leaf_nodes;
    }
};

// Exchanges two table-of-contents entries and leaves the key and value bytes where they are. Each
// offset stays valid, so just the order of the keys is wrong afterwards. The entry size comes from
// the node, because it differs between fixed and variable layouts.
void swap_toc(btree_node_t *n, int a, int b)
{
    uint32_t e = btree_node_toc_entry_size(n);
    uint8_t *t = btree_detail::toc(n);
    std::vector<uint8_t> tmp(t + a * e, t + a * e + e);
    std::memcpy(t + a * e, t + b * e, e);
    std::memcpy(t + b * e, tmp.data(), e);
}

} // namespace

TEST(BtreeCheck, SoundTreesPass)
{
    Tree t(BTREE_EPHEMERAL, 0, 0, 3, 200, 200);
    EXPECT_EQ(btree_check(t.root, false, 0), 0);
    EXPECT_EQ(t.visited(), t.root->bn_info->bt_node_count);
}

TEST(BtreeCheck, CorruptionsAreFoundAndEveryNodeVisited)
{
    struct Case {
        const char *message;
        std::function<void(Tree &)> edit;
    } cases[] = {
        {"key entry overlaps with other entries",
         [](Tree &t) {
             btree_node_t *l = t.child(t.root, 0);
             uint16_t ko0 = btree_node_key_off(l, 0);
             btn_toc_var_t e;
             // Entry 1 starts 8 bytes into the table, as variable-size entries are 8 bytes long.
             // Giving it entry 0's key offset makes two entries claim the same key bytes.
             std::memcpy(&e, btree_detail::toc(l) + 8, 8);
             e.k_off = ko0;
             std::memcpy(btree_detail::toc(l) + 8, &e, 8);
             btree_node_put(l, 0);
         }},
        {"btree key count doesn't match # leaf entries", [](Tree &t) { t.root->bn_info->bt_key_count++; }},
        {"keys out of order",
         [](Tree &t) {
             btree_node_t *l = t.child(t.root, 1);
             // Entry 0 is left alone so that the leaf's smallest key still matches its separator
             // in the root; otherwise the minkey case would be hit as well.
             swap_toc(l, 1, 2);
             btree_node_put(l, 0);
         }},
        {"minkey not correct",
         [](Tree &t) {
             const void *k;
             uint32_t kl;
             btree_node_t *l = t.child(t.root, 1);
             ASSERT_EQ(btree_node_get_key(l, 0, &k, &kl), 0);
             // The key pointer leads into the leaf, so the bytes are copied before the leaf is
             // released. The extra zero byte turns the 16-byte key into a 17-byte one that sorts
             // just after it, which puts the separator above the child's real first key.
             Bytes above(static_cast<const uint8_t *>(k), static_cast<const uint8_t *>(k) + kl);
             above.push_back(0);
             btree_node_put(l, 0);
             ASSERT_EQ(btree_node_key_update(t.root, 1, above.data(), uint32_t(above.size()), t.env.open_xid), 0);
         }},
        {"invalid child oid",
         [](Tree &t) {
             uint64_t zero = 0;
             ASSERT_EQ(btree_node_val_update(t.root, 1, &zero, 8, t.env.open_xid), 0);
         }},
        {"key free list entry",
         [](Tree &t) {
             btree_node_t *l = t.child(t.root, 0);
             // Free two entries' keys, then link the second back to the first.
             ASSERT_EQ(btree_node_remove_entry(l, 0, true, t.env.open_xid), 0);
             ASSERT_EQ(btree_node_remove_entry(l, 0, true, t.env.open_xid), 0);
             // The list head is the key freed last, and its next field leads to the one freed
             // first. Pointing that one back at the head closes a loop, which a walk of the list
             // must notice instead of following it for ever.
             uint16_t head = l->bn_phys->btn_key_free_list.off;
             free_list_entry_t e;
             std::memcpy(&e, btree_detail::key_at(l, head), 4);
             free_list_entry_t e2;
             std::memcpy(&e2, btree_detail::key_at(l, e.next), 4);
             e2.next = head;
             std::memcpy(btree_detail::key_at(l, e.next), &e2, 4);
             btree_node_put(l, 0);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        Tree t(BTREE_EPHEMERAL, 0, 0, 2, 16, 40);
        uint32_t nodes = t.visited();
        // The edits reach for children 0 and 1, so the tree needs a root and at least two leaves.
        ASSERT_GT(nodes, 2u);
        c.edit(t);
        // Capturing starts after the edit, so the message looked for comes from the check and not
        // from the damage being done.
        LogCapture log;
        EXPECT_EQ(btree_check(t.root, false, 0), 22);
        EXPECT_TRUE(log.contains(c.message)) << (log.lines().empty() ? "" : log.lines()[0]);
        // A zeroed child identifier leaves one leaf unreachable, so that case counts one node
        // fewer. In the others the check must go on past the fault and reach the same nodes as
        // before.
        EXPECT_EQ(t.visited(), std::string(c.message) == "invalid child oid" ? nodes - 1 : nodes);
    }
}

TEST(BtreeCheck, NonRootNodeIsRefused)
{
    Tree t(BTREE_EPHEMERAL, 16, 16, 2);
    btree_node_t *l = t.child(t.root, 0);
    LogCapture log;
    EXPECT_EQ(btree_check(l, false, 0), 22);
    EXPECT_TRUE(log.contains("btree check called with non-root btree node"));
    btree_node_put(l, 0);
}

TEST(BtreeCheck, StatisticsText)
{
    Tree t(BTREE_EPHEMERAL, 16, 16, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(btree_check(t.root, true, 4), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The figures follow from the tree's shape. The leaves use 4480 of 8080 bytes (55.45%) and the
    // root 624 of 4000 (15.60%), together 5104 of 12080 (42.25%). The root therefore falls in the
    // <20 column and both leaves in <60. A change to node layout or split policy changes this
    // text.
    EXPECT_EQ(out,
              "nodesize: 4096  dataspace: 4040  key size: 16  val size: 16  max keys: node 168 leaf 126  avg keys: "
              "node 2 leaf 56\n"
              "levels: 2  keys: 112  nodes: total 3  internal: 1 (33.33%)  leaves: 2 (66.67%)  usage: 42.25% (15.60% "
              "55.45%)\n"
              "key/val sizes:  tree max k:16 v:16  max k:16 v:16  avg k:16 v:16\n"
              "    keys:        <3        <6        <9       <12       <16       =16\n"
              "    keys:         0         0         0         0         0       112\n"
              "    keys:      0.00      0.00      0.00      0.00      0.00    100.00\n"
              "  values:        <3        <6        <9       <12       <16       =16\n"
              "  values:         0         0         0         0         0       112\n"
              "  values:      0.00      0.00      0.00      0.00      0.00    100.00\n"
              "capacity: all    5104 / 12080 => 42.25 % used\n"
              "capacity:       <20       <40       <60       <80      <100      FULL\n"
              "capacity:         1         0         2         0         0         0\n"
              "capacity:     33.33      0.00     66.67      0.00      0.00      0.00\n"
              "capacity: nodes  624 / 4000 => 15.60 % used\n"
              "capacity:       <20       <40       <60       <80      <100      FULL\n"
              "capacity:         1         0         0         0         0         0\n"
              "capacity:    100.00      0.00      0.00      0.00      0.00      0.00\n"
              "capacity: leaves 4480 / 8080 => 55.45 % used\n"
              "capacity:       <20       <40       <60       <80      <100      FULL\n"
              "capacity:         0         0         2         0         0         0\n"
              "capacity:      0.00      0.00    100.00      0.00      0.00      0.00\n");
}
