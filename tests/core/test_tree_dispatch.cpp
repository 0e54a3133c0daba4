// The tree dispatch: storage bits of the type word become tree flags,
// unknown types are refused, comparators follow the subtype, and calls on a
// B-tree reach the B-tree.
#include <gtest/gtest.h>

#include <cstring>

#include "nx/reaper_standin.h"
#include "nx/tree.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_objcache_env.h"

using namespace zemt_test;
using Bytes = std::vector<uint8_t>;

// Ephemeral gives 0x08 and nonpersistent adds 0x20 to make 0x28, physical gives 0x10, and no
// storage bits give 0. A node type or an unknown type is refused with 22.
TEST(TreeDispatch, TypeWordStorageBitsBecomeTreeFlags)
{
    AllocGuard guard;
    ObjCacheEnv env;
    struct {
        uint32_t type;
        int err;
        uint32_t flags;
    } rows[] = {
        {OBJ_TYPE_BTREE | OBJ_EPHEMERAL, 0, 0x08},
        {OBJ_TYPE_BTREE | OBJ_EPHEMERAL | OBJ_NONPERSISTENT, 0, 0x28},
        {OBJ_TYPE_BTREE | OBJ_PHYSICAL, 0, 0x10},
        {OBJ_TYPE_BTREE, 0, 0x00},
        {OBJ_TYPE_BTREE_NODE | OBJ_EPHEMERAL, 22, 0},
        {0x7, 22, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.type);
        tree_t *t = nullptr;
        int err = tree_create(env.nx, r.type, 0, 0, OBJ_SUBTYPE_TEST, 4096, 0, 0, btree_test_bytes_cmp, env.open_xid, &t);
        ASSERT_EQ(err, r.err);
        if (err)
            continue;
        // The tree handle of a B-tree is its root node, so the cast gives access to the stored
        // flags.
        auto *root = reinterpret_cast<btree_node_t *>(t);
        EXPECT_EQ(root->bn_info->bt_fixed.bt_flags, r.flags);
        // The storage bits are not part of the object type, so all accepted rows report the same
        // one.
        EXPECT_EQ(obj_type(t), OBJ_TYPE_BTREE);
        EXPECT_EQ(tree_delete(t, env.open_xid, nullptr), 0);
        // Deleting the tree does not give up the reference obtained from tree_create, so it is
        // released separately.
        obj_release(t);
    }
    reaper_standin_reset(env.nx);
    tree_t *t = nullptr;
    EXPECT_EQ(tree_get(env.nx, OBJ_TYPE_BTREE_NODE, 1024, 0, 0, 0, OBJ_SUBTYPE_TEST, nullptr, 0, &t), 22);
}

TEST(TreeDispatch, ComparatorsBySubtype)
{
    int r = 0;
    // The pairs a and b differ in the second word only, while c has the larger first word and the
    // smaller second one. Comparing c with b therefore shows that the first word decides.
    uint64_t a[2] = {1, 9}, b[2] = {1, 10}, c[2] = {2, 0};
    btree_key_cmp_t om = tree_key_compare_for_type(11);
    ASSERT_EQ(om, &omap_key_compare);
    EXPECT_EQ(om(nullptr, a, 16, b, 16, &r), 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(om(nullptr, c, 16, b, 16, &r), 0);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(om(nullptr, a, 16, a, 16, &r), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(om(nullptr, a, 8, b, 16, &r), 22);

    btree_key_cmp_t fq = tree_key_compare_for_type(9);
    ASSERT_EQ(fq, &spaceman_fq_key_compare);
    // Read as signed, this first word would be -1 and sort before 1. Unsigned, it is the largest
    // value, so a must come out lower.
    uint64_t big[2] = {~0ull, 0};
    EXPECT_EQ(fq(nullptr, a, 16, big, 16, &r), 0);
    EXPECT_LT(r, 0); // unsigned
    EXPECT_EQ(fq(nullptr, a, 16, b, 12, &r), 22);

    btree_key_cmp_t sn = tree_key_compare_for_type(19);
    ASSERT_EQ(sn, &omap_snapshot_key_compare);
    // Snapshot keys are a single 8-byte word, so the second words 9 and 10 are passed alone. A
    // 16-byte key is refused below.
    EXPECT_EQ(sn(nullptr, &a[1], 8, &b[1], 8, &r), 0);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(sn(nullptr, a, 16, b, 16, &r), 22);

    // Subtype 12 has no comparator at all, whereas 255 gets a function that answers with 22.
    EXPECT_EQ(tree_key_compare_for_type(12), nullptr);
    btree_key_cmp_t inval = tree_key_compare_for_type(255);
    ASSERT_NE(inval, nullptr);
    EXPECT_EQ(inval(nullptr, a, 8, b, 8, &r), 22);
}

TEST(TreeDispatch, CallsOnABtreeReachIt)
{
    AllocGuard guard;
    ObjCacheEnv env;
    tree_t *t = nullptr;
    ASSERT_EQ(tree_create(env.nx, OBJ_TYPE_BTREE | OBJ_EPHEMERAL, 0, 0, OBJ_SUBTYPE_OMAP, 4096, 16, 16,
                          tree_key_compare_for_type(OBJ_SUBTYPE_OMAP), env.open_xid, &t),
              0);
    // The keys run from {0, 0} to {166, 1}, three per first word, and i can be recovered from a
    // key as 3 * k[0] + k[1]. Key {10, 1} thus holds 31.
    for (uint64_t i = 0; i < 500; i++) {
        uint64_t k[2] = {i / 3, i % 3}, v[2] = {i, ~i};
        ASSERT_EQ(tree_insert(t, 0, k, 16, v, 16, env.open_xid), 0);
    }
    EXPECT_EQ(tree_entry_size_check(t, 16, 16), 0);
    EXPECT_EQ(tree_entry_size_check(t, 8, 16), 22);
    uint64_t k[2] = {10, 1}, v[2];
    uint32_t kl = 16, vl = 16;
    ASSERT_EQ(tree_lookup(t, 0, k, &kl, 16, v, &vl, nullptr), 0);
    EXPECT_EQ(v[0], 31u);
    k[0] = 10;
    // Key {10, 7} does not exist, so the lookup falls back to {10, 2} and writes that key into the
    // caller's buffer.
    k[1] = 7;
    kl = 16;
    vl = 16;
    ASSERT_EQ(tree_lookup_le(t, 0, k, &kl, 16, v, &vl, nullptr), 0);
    EXPECT_EQ(k[1], 2u);
    uint64_t absent[2] = {9999, 0};
    EXPECT_EQ(tree_remove(t, 0, absent, 16, env.open_xid), 2);
    EXPECT_EQ(tree_update(t, 0, absent, 16, v, 16, env.open_xid), 2);
    uint64_t keys = 0, nodes = 0;
    uint32_t h = 0;
    ASSERT_EQ(tree_key_count(t, &keys), 0);
    ASSERT_EQ(tree_node_count(t, &nodes), 0);
    ASSERT_EQ(tree_height(t, &h), 0);
    EXPECT_EQ(keys, 500u);
    EXPECT_GT(nodes, 1u);
    // Each entry has 32 bytes of key and value, so a 4096-byte node cannot hold 500 of them and
    // the tree needs a root above its leaves.
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(tree_check(t, false, 0), 0);

    tree_iter_t it;
    uint64_t ik[2] = {0, 0}, iv[2];
    // The iteration starts at {0, 0}, the smallest key, so it must visit all 500 entries.
    ASSERT_EQ(tree_iter_init(&it, t, 0, 0, ik, 16, 16, iv, 16), 0);
    unsigned n = 0;
    while (tree_iter_done(&it) == 0) {
        n++;
        ASSERT_EQ(tree_iter_next(&it), 0);
    }
    EXPECT_EQ(n, 500u);

    // Storing the ephemeral state of a B-tree does nothing.
    auto *root = reinterpret_cast<btree_node_t *>(t);
    // A copy of the root block is taken so that any byte changed by the call would show.
    std::vector<uint8_t> before(reinterpret_cast<uint8_t *>(root->bn_phys),
                                reinterpret_cast<uint8_t *>(root->bn_phys) + 4096);
    EXPECT_EQ(tree_store_ephemeral(t, env.open_xid), 0);
    EXPECT_EQ(0, std::memcmp(before.data(), root->bn_phys, 4096));

    // A checkpoint fix-up gives a loaded tree its comparator again.
    root->bn_cmp = nullptr;
    // The comparator is a pointer in memory and was cleared above; the fix-up chooses it again
    // from the tree's subtype.
    EXPECT_EQ(obj_checkpoint_fixup_by_type(env.nx, t, nullptr), 0);
    EXPECT_EQ(root->bn_cmp, &omap_key_compare);
    ASSERT_EQ(tree_delete(t, env.open_xid, nullptr), 0);
    obj_release(t);
}
