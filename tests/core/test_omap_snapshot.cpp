// Snapshots of a volume's object map: creation, deletion, the next live
// snapshot, revert and its refusals, with the reaper's cleaning after them.
#include <gtest/gtest.h>

#include <map>

#include "nx/core_errors.h"
#include "nx/nx_check.h"
#include "nx/omap.h"
#include "nx/omap_snapshot.h"
#include "nx/reaper.h"
#include "tests/support/omap_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint32_t DR = OMAP_SNAPSHOT_DELETED | OMAP_SNAPSHOT_REVERTED;

struct Owner {
    OmapEnv e;
    zemt_t *fs = nullptr;
    std::map<uint64_t, uint64_t> block_of;  // (xid of version) -> block, for oid 1
    explicit Owner(uint32_t om_flags = 0)
    {
        EXPECT_EQ(e.make_reaper(), 0);
        fs = e.make_owner(0x404, om_flags);
        EXPECT_NE(fs, nullptr);
    }
    // A new version of oid 1 in a transaction of its own; its xid.
    uint64_t write_version()
    {
        uint64_t x = e.begin(), b = e.new_block();
        EXPECT_EQ(omap_set_mapping(fs, 1, x, 0, e.env.block_size(), b, x), 0);
        EXPECT_EQ(e.end(), 0);
        block_of[x] = b;
        return x;
    }
    uint64_t snapshot()
    {
        uint64_t x = 0;
        EXPECT_EQ(omap_snapshot_create(fs, &x), 0);
        return x;
    }
    uint64_t lookup(uint64_t at = 0)
    {
        uint64_t p = 0;
        EXPECT_EQ(omap_get_mapping(fs, 1, at, &p, nullptr, nullptr), 0);
        return p;
    }
    omap_phys_t phys()
    {
        omap_t *om = nullptr;
        omap_phys_t p{};
        if (omap_get(fs, 0, 0, &om) == 0) {
            p = *om->om_phys;
            omap_put(om);
        }
        return p;
    }
    uint64_t check()
    {
        omap_t *om = nullptr;
        uint64_t found = 0;
        EXPECT_EQ(omap_get(fs, 0, 0, &om), 0);
        EXPECT_EQ(nx_check_omap(fs, om, ~0ull >> 1, &found), 0);
        omap_put(om);
        return found;
    }
};

} // namespace

TEST(OmapSnapshot, CreateDeleteAndFindNext)
{
    Owner o;
    uint64_t v1 = o.write_version();
    uint64_t s10 = o.snapshot();
    uint64_t v2 = o.write_version();
    uint64_t s20 = o.snapshot();
    o.write_version();
    EXPECT_EQ(o.phys().om_snap_count, 2u);
    EXPECT_EQ(o.phys().om_most_recent_snap, s20);
    EXPECT_EQ(o.lookup(s10), o.block_of[v1]);
    EXPECT_EQ(o.lookup(s20), o.block_of[v2]);

    uint64_t next = 0;
    ASSERT_EQ(omap_find_next_snapshot_xid(o.fs, 0, &next), 0);
    EXPECT_EQ(next, s10);

    uint64_t x = o.e.begin(), id = 0;
    ASSERT_EQ(omap_snapshot_delete(o.fs, s10, x, &id), 0);
    ASSERT_EQ(o.e.end(), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s10, OMAP_SNAPSHOT_DELETED}, {s20, 0}}));
    // The deleted entry is skipped; past the last there is none.
    ASSERT_EQ(omap_find_next_snapshot_xid(o.fs, 0, &next), 0);
    EXPECT_EQ(next, s20);
    EXPECT_EQ(omap_find_next_snapshot_xid(o.fs, s20, &next), ZE_ENOENT);

    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s20, 0}}));
    // v1 was seen only by the deleted snapshot: its record is gone.
    EXPECT_EQ(o.e.mappings(o.fs).count({1, v1}), 0u);
    EXPECT_EQ(o.lookup(s20), o.block_of[v2]);
    EXPECT_EQ(o.check(), 0u);

    // A snapshot that does not exist is refused before anything is marked.
    x = o.e.begin();
    EXPECT_EQ(omap_snapshot_delete(o.fs, s20 + 1000, x, nullptr), ZE_ENOENT);
    ASSERT_EQ(o.e.end(), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s20, 0}}));
}

TEST(OmapSnapshot, RevertHidesLaterVersionsAndRefusesWhilePending)
{
    Owner o;
    uint64_t v1 = o.write_version();
    uint64_t s10 = o.snapshot();
    o.write_version();
    uint64_t s20 = o.snapshot();
    o.write_version();
    uint64_t s30 = o.snapshot();
    o.write_version();

    // Reverting to the newest snapshot is refused and changes nothing.
    auto before = o.e.snapshots(o.fs);
    uint64_t x = 0;
    EXPECT_EQ(omap_revert_to_snapshot(o.fs, s30, &x, nullptr), ZE_ENOENT);
    EXPECT_EQ(o.e.snapshots(o.fs), before);
    EXPECT_EQ(o.phys().om_pending_revert_min, 0u);
    x = 0;
    EXPECT_EQ(omap_revert_to_snapshot(o.fs, s30 + 1, &x, nullptr), ZE_ENOENT);

    x = 0;
    uint64_t id = 0;
    ASSERT_EQ(omap_revert_to_snapshot(o.fs, s10, &x, &id), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s10, 0}, {s20, DR}, {s30, DR}, {x, DR}}));
    EXPECT_EQ(o.phys().om_pending_revert_min, s10 + 1);
    EXPECT_EQ(o.phys().om_pending_revert_max, x);
    EXPECT_EQ(o.lookup(), o.block_of[v1]);

    uint64_t x2 = 0;
    EXPECT_EQ(omap_revert_to_snapshot(o.fs, s10, &x2, nullptr), ZE_EBUSY);

    ASSERT_EQ(nx_reaper(o.e.nx(), id), 0);
    EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s10, 0}}));
    EXPECT_EQ(o.phys().om_pending_revert_min, 0u);
    EXPECT_EQ(o.lookup(), o.block_of[v1]);
    EXPECT_EQ(o.e.mappings(o.fs).size(), 1u);
    EXPECT_EQ(o.check(), 0u);
}

TEST(OmapSnapshot, RefusalsOfMapsThatCannotTakeOne)
{
    {
        Owner o(OMAP_MANUALLY_MANAGED);
        uint64_t x = 0, n = 0;
        EXPECT_EQ(omap_snapshot_create(o.fs, &x), 1);
        EXPECT_EQ(omap_revert_to_snapshot(o.fs, 1, &x, nullptr), 1);
        EXPECT_EQ(omap_find_next_snapshot_xid(o.fs, 0, &n), ZE_ENOENT);
    }
    {
        Owner o;
        o.write_version();
        uint64_t s = o.snapshot();
        uint64_t x = o.e.begin();
        omap_t *om = nullptr;
        ASSERT_EQ(omap_get(o.fs, OMAP_GET_MODIFY, x, &om), 0);
        om->om_phys->om_snap_count = 0xFFFFFFFFu;
        EXPECT_EQ(_omap_snapshot_create(o.fs, om, x), ZE_ENOSPC);
        om->om_phys->om_snap_count = 1;
        omap_put(om);
        ASSERT_EQ(o.e.end(), 0);
        EXPECT_EQ(o.e.snapshots(o.fs), (std::map<uint64_t, uint32_t>{{s, 0}}));
    }
}
