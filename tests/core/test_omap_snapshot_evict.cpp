// Eviction from the container's blocked-out range: the nodes of a virtual
// tree (objects mapped by the container's object map) and the map's own
// nodes move out, a step at a time within the budget, and the container
// still checks clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "nx/core_errors.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/omap_snapshot.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

// Builds a tree whose nodes are mapped by the container's object map, blocks out the span of
// blocks they occupy and evicts them in steps of one. The mapped nodes go first and the map's own
// nodes second, in one transaction, followed by a commit. The mappings are listed before, to set
// the range and the expected count, and again after, to show that none points into it. The tree is
// then reopened by its unchanged oid and the container checked. Keys are copied out before
// comparison, so they need no alignment.
int u64_cmp(void *, const void *a, uint32_t, const void *b, uint32_t, int *r)
{
    uint64_t x, y;
    std::memcpy(&x, a, 8);
    std::memcpy(&y, b, 8);
    *r = x < y ? -1 : x > y;
    return 0;
}

// Lists the container map's records in key order: the first lookup takes the lowest key at or
// above {0, 0}, and each later one the next key above the last. Any non-zero return ends the walk.
std::vector<std::pair<omap_key_t, omap_val_t>> mappings(nx_t *nx)
{
    std::vector<std::pair<omap_key_t, omap_val_t>> out;
    omap_t *om = nullptr;
    EXPECT_EQ(omap_get(nx, 0, 0, &om), 0);
    tree_t *t = nullptr;
    EXPECT_EQ(tree_get(nx, om->om_phys->om_tree_type, om->om_phys->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP,
                       omap_key_compare, 0, &t),
              0);
    omap_key_t k{0, 0};
    omap_val_t v{};
    uint32_t kl = sizeof k, vl = sizeof v;
    int err = tree_lookup_ge(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    while (!err) {
        out.push_back({k, v});
        // Both lengths are passed by address, so they are set back to the full sizes before the
        // next lookup.
        kl = sizeof k, vl = sizeof v;
        err = tree_lookup_gt(t, 0, &k, &kl, sizeof k, &v, &vl, nullptr);
    }
    obj_release(t);
    omap_put(om);
    return out;
}

} // namespace

TEST(OmapEvict, MappingsAndNodesLeaveTheBlockedOutRangeWithinTheBudget)
{
    LogCapture logs;
    auto dev = make_container_device(4096, 65536);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(format_device(*dev, &nx), 0);
    testing::internal::GetCapturedStdout();

    // A virtual tree of a few hundred nodes, committed.
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    tree_t *t = nullptr;
    ASSERT_EQ(tree_create(nx, OBJ_TYPE_BTREE, 0, BTREE_UINT64_KEYS, OBJ_SUBTYPE_TEST, 4096, 8, 8, u64_cmp, x, &t), 0);
    // 20000 pairs of 16 bytes are 320000 bytes, more than 78 blocks of 4096, so the tree must have
    // many nodes.
    for (uint64_t k = 0; k < 20000; k++) {
        uint64_t v = k * 7;
        ASSERT_EQ(tree_insert(t, 0, &k, 8, &v, 8, x), 0);
    }
    uint64_t root = obj_oid(t);
    obj_release(t);
    ASSERT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);

    auto before = mappings(nx);
    ASSERT_GT(before.size(), 10u);
    uint64_t lo = ~0ull, hi = 0;
    for (auto &[k, v] : before)
        lo = std::min(lo, v.ov_paddr), hi = std::max(hi, v.ov_paddr + 1);
    // The range is a start and a length. Blocks 100 to 140 would give lo 100, hi 141 and a length
    // of 41.
    nx->nx_raw->nx_blocked_out_prange = {lo, hi - lo};

    x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    uint8_t cursor[16] = {};
    unsigned steps = 0;
    uint64_t moved = 0;
    int err;
    do {
        // The budget goes in as the allowance and comes back as the number moved, so it is set
        // again for each step.
        uint32_t budget = 1;
        err = omap_evict_range_mappings(nx, cursor, &budget, x);
        moved += budget;
        steps++;
        ASSERT_TRUE(err == 0 || err == ZE_EINPROGRESS) << err;
        ASSERT_LE(budget, 1u);
    } while (err == ZE_EINPROGRESS && steps < 100000);
    // Every mapping pointed into the range, so each must have moved exactly once.
    EXPECT_EQ(moved, before.size());
    EXPECT_GT(steps, 1u);
    tree_evict_state_t st{};
    ASSERT_EQ(omap_evict_state_init(nx, &st), 0);
    do {
        uint32_t budget = 1;
        err = omap_evict_range(nx, &st, &budget, x);
    } while (err == ZE_EINPROGRESS);
    // Freed before the result is asserted, because a failing ASSERT would leave the test at once.
    omap_evict_state_free(&st);
    ASSERT_EQ(err, 0);
    ASSERT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);
    ASSERT_EQ(commit_once(nx), 0);

    for (auto &[k, v] : mappings(nx))
        EXPECT_FALSE(v.ov_paddr >= lo && v.ov_paddr < hi) << k.ok_oid << ":" << k.ok_xid << " @ " << v.ov_paddr;
    omap_t *om = nullptr;
    ASSERT_EQ(omap_get(nx, 0, 0, &om), 0);
    tree_t *mt = nullptr;
    ASSERT_EQ(tree_get(nx, om->om_phys->om_tree_type, om->om_phys->om_tree_oid, 0, 0, 0, OBJ_SUBTYPE_OMAP,
                       omap_key_compare, 0, &mt),
              0);
    // The map's root is found by its block address, so its oid can be compared with the range
    // directly.
    EXPECT_FALSE(obj_oid(mt) >= lo && obj_oid(mt) < hi);
    obj_release(mt);
    omap_put(om);
    // The tree still reads back whole.
    ASSERT_EQ(tree_get(nx, OBJ_TYPE_BTREE, root, 0, BTREE_UINT64_KEYS, 0, OBJ_SUBTYPE_TEST, u64_cmp, 0, &t), 0);
    EXPECT_EQ(tree_check(t, false, 0), 0);
    obj_release(t);
    // Drops earlier lines, so a failure below prints only what the check itself logged.
    logs.clear();
    EXPECT_EQ(nx_check(nx), 0) << [&] {
        std::string s;
        for (auto &l : logs.lines())
            s += l;
        return s;
    }();
    nx_unmount(nx);
}
