// Volume creation and deletion under injected faults: the n-th allocation or
// reservation of the object cache's services, and the k-th device write or
// barrier. Every failure is reported, nothing hangs, the volume table is
// what it was (or, after a remount, one of the two states), and once the
// reaper has run the free count is the one of before the volume existed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "nx/fs_inode.h"
#include "nx/fs_tx.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/tx.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/fake_clock.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// The object cache's allocation and reservation services, failing the n-th
// call of one of them from when they are armed.
enum class Svc { Alloc, Reserve };

// Replaces two entries of the object cache's service table for as long as an instance lives; the
// destructor installs the saved table again. The replacements are plain functions without a
// context of their own, so the counters are static and two instances must not overlap. The tests
// declare it outside their loops, so the hooks outlive each VolumeFixture made inside.
struct FailingServices {
    static inline obj_cache_services_t table, saved;
    static inline const obj_cache_services_t *orig = &saved;
    static inline Svc which = Svc::Alloc;
    static inline unsigned calls = 0, fail_at = 0;

    static int alloc(void *owner, uint32_t flags, uint64_t count, uint64_t xid, uint64_t *paddr, uint64_t *got)
    {
        // The counter moves only while this service is the armed one. With fail_at 3, calls one
        // and two pass through, the third returns ZE_ENOSPC and the fourth passes again, so a
        // caller that retries can succeed.
        if (which == Svc::Alloc && fail_at && ++calls == fail_at)
            return ZE_ENOSPC;
        return orig->spaceman_alloc(owner, flags, count, xid, paddr, got);
    }
    static int reserve(void *owner, int64_t count, uint64_t xid)
    {
        if (which == Svc::Reserve && fail_at && ++calls == fail_at)
            return ZE_ENOSPC;
        return orig->spaceman_reserve(owner, count, xid);
    }

    FailingServices()
    {
        saved = *obj_cache_services();
        // Starts from a full copy, so the services not replaced below keep their original
        // functions.
        table = saved;
        table.spaceman_alloc = alloc;
        table.spaceman_reserve = reserve;
        obj_cache_set_services(&table);
    }
    ~FailingServices() { obj_cache_set_services(&saved); }
    void arm(Svc s, unsigned n)
    {
        which = s;
        // Counting restarts here, so n is relative to this moment and starts at 1; 0 would leave
        // the failure off.
        calls = 0;
        fail_at = n;
    }
    // True when the armed call was reached.
    bool disarm()
    {
        // Must be read before fail_at is cleared, since a zero fail_at makes the result false.
        const bool hit = fail_at && calls >= fail_at;
        fail_at = 0;
        return hit;
    }
};

std::vector<uint64_t> volume_table(nx_t *nx)
{
    // Returns a copy, so a table taken earlier can still be compared after a deletion or a
    // remount. A zero entry is a free slot.
    const nx_superblock_t *s = nx->nx_raw;
    return std::vector<uint64_t>(s->nx_fs_oid, s->nx_fs_oid + s->nx_max_file_systems);
}

void reap_and_settle(nx_t *nx)
{
    // ZE_ENOENT is accepted too, because callers also come here when no volume was deleted. The
    // frees are settled afterwards so that the free count read next includes them.
    const int err = nx_reaper(nx, UINT64_MAX);
    EXPECT_TRUE(err == 0 || err == ZE_ENOENT) << err;
    EXPECT_TRUE(settle_frees(nx));
}

void no_sleep() {}

// A volume with a few records, so that its deletion has trees to empty.
void fill(nx_t *nx, uint64_t oid)
{
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_mount(nx, oid, nullptr, &fs), 0);
    for (int i = 0; i < 12; i++) {
        uint64_t xid = 0;
        ASSERT_EQ(fs_tx_enter(fs, FS_TX_UPDATE, 2, 0, &xid), 0);
        const std::string name = "d" + std::to_string(i);
        jobj_inode_t *d = nullptr;
        // EXPECT rather than ASSERT: after a failed create the loop still goes on to leave the
        // transaction it entered.
        EXPECT_EQ(fs_obj_create(fs, fs_root_dir(fs), reinterpret_cast<const uint8_t *>(name.c_str()), 0, fs_alloc_obj_id(fs), 040755, 0,
                                0, 0, &d, xid),
                  0);
        inode_release(d);
        ASSERT_EQ(fs_tx_leave(fs, FS_TX_UPDATE, 2, 0, xid), 0);
    }
    zemt_unmount(fs);
}

// After a remount: whatever volume the table still names is whole; delete
// it and reap, then the free count must be the baseline.
void clean_up_and_compare(VolumeFixture &v, uint64_t baseline)
{
    EXPECT_EQ(nx_check(v.nx), 0);
    // The table is copied first because the deletions in the loop change the slots being walked.
    const auto table = volume_table(v.nx);
    for (uint32_t i = 0; i < table.size(); i++) {
        if (!table[i])
            continue;
        zemt_t *fs = nullptr;
        // Mounting shows that the volume is usable before it is deleted. A failed ASSERT leaves
        // only this helper, not the calling test.
        ASSERT_EQ(zemt_mount(v.nx, table[i], nullptr, &fs), 0) << "slot " << i;
        zemt_unmount(fs);
        ASSERT_EQ(zemt_deletefs(v.nx, i, nullptr), 0) << "slot " << i;
    }
    reap_and_settle(v.nx);
    EXPECT_EQ(volume_free_count(v.nx), baseline);
    EXPECT_EQ(nx_check(v.nx), 0);
}

// Run over volumes of B-trees and of multi-level trees.
struct Faults : ::testing::TestWithParam<uint32_t> {
    FakeRandom rnd{5};
    zemt_newfs_options_t opts;
    void SetUp() override
    {
        tx_set_unmount_sleep(no_sleep);
        zemt_newfs_options_parse(nullptr, &opts);
        opts.zno_fstree_type = GetParam();
        // These two trees carry OBJ_PHYSICAL beside the kind, while the file-system tree takes the
        // kind alone.
        opts.zno_extentref_type = opts.zno_snap_meta_type = OBJ_PHYSICAL | GetParam();
    }
    void TearDown() override { tx_set_unmount_sleep(nullptr); }
};

} // namespace

// Repeats the creation on a fresh container with n = 1, 2, 3 and so on, until it finishes without
// reaching the n-th call. If a creation made seven allocations, n = 8 would end the sweep. Each
// reached failure must either be ridden out with a whole volume or be reported with nothing left
// behind.
TEST_P(Faults, EachFailingServiceCallOfACreationLeavesNothingBehind)
{
    FailingServices svc;
    for (Svc which : {Svc::Alloc, Svc::Reserve}) {
        unsigned failures = 0;
        bool made = false;
        // The limit keeps a creation that fails each time from looping forever; made then stays
        // false and the check after the loop reports it.
        for (unsigned n = 1; n < 400 && !made; n++) {
            SCOPED_TRACE(std::string(which == Svc::Alloc ? "alloc " : "reserve ") + std::to_string(n));
            VolumeFixture v({}, 65536, nullptr, false);
            ASSERT_EQ(v.setup_error, 0);
            // Frees still pending from the setup would otherwise raise the count later and spoil
            // the comparison with the baseline.
            ASSERT_TRUE(settle_frees(v.nx));
            const uint64_t baseline = volume_free_count(v.nx);
            const auto before = volume_table(v.nx);
            LogCapture logs;
            svc.arm(which, n);
            zemt_t *fs = nullptr;
            const int err = zemt_newfs(v.nx, &opts, &fs);
            // Disarmed before anything else runs, so that the reaping, the remount and the cleanup
            // get working services.
            const bool hit = svc.disarm();
            if (!hit) {
                ASSERT_EQ(err, 0);
                made = true;
                zemt_release(fs);
                break;
            }
            if (!err) {
                // A failure the creation rode out (a retried allocation):
                // the volume must be whole.
                zemt_release(fs);
                ASSERT_EQ(v.remount(), 0);
                clean_up_and_compare(v, baseline);
                continue;
            }
            failures++;
            EXPECT_EQ(fs, nullptr);
            // Checked here on the mounted container and again after the remount, so the failed
            // creation may neither change the table in memory nor have it stored.
            EXPECT_EQ(volume_table(v.nx), before);
            reap_and_settle(v.nx);
            EXPECT_EQ(volume_free_count(v.nx), baseline);
            EXPECT_EQ(nx_check(v.nx), 0);
            ASSERT_EQ(v.remount(), 0);
            EXPECT_EQ(volume_table(v.nx), before);
            clean_up_and_compare(v, baseline);
        }
        EXPECT_TRUE(made);
        EXPECT_GT(failures, 1u) << "the sweep should reach several steps of the creation";
    }
}

// The volume is created and filled before the service is armed, so n counts calls of the deletion
// alone. Whatever the outcome, the volume must afterwards be either gone or still deletable, and
// the space must come back.
TEST_P(Faults, EachFailingServiceCallOfADeletionKeepsTheVolumeDeletable)
{
    FailingServices svc;
    for (Svc which : {Svc::Alloc, Svc::Reserve}) {
        bool deleted = false;
        for (unsigned n = 1; n < 200 && !deleted; n++) {
            SCOPED_TRACE(std::string(which == Svc::Alloc ? "alloc " : "reserve ") + std::to_string(n));
            VolumeFixture v({}, 65536, nullptr, false);
            ASSERT_EQ(v.setup_error, 0);
            ASSERT_TRUE(settle_frees(v.nx));
            const uint64_t baseline = volume_free_count(v.nx);
            zemt_t *fs = nullptr;
            ASSERT_EQ(zemt_newfs(v.nx, &opts, &fs), 0);
            const uint64_t oid = obj_oid(&fs->zm_obj);
            zemt_release(fs);
            fill(v.nx, oid);
            LogCapture logs;
            svc.arm(which, n);
            uint64_t reap = 0;
            const int err = zemt_deletefs(v.nx, 0, &reap);
            const bool hit = svc.disarm();
            if (!hit) {
                // Unlike the creation sweep there is no break: the finished deletion still goes
                // through the checks below, and the loop condition then ends the sweep.
                ASSERT_EQ(err, 0);
                deleted = true;
            }
            // An error alone does not tell how far the deletion came; slot 0 does. If it still
            // holds the oid, the volume must mount at once, without a remount of the container.
            if (err && volume_table(v.nx)[0] == oid) {
                // Refused before the reaper had it: not left marked
                // deleted, it mounts.
                ASSERT_EQ(zemt_mount(v.nx, oid, nullptr, &fs), 0);
                zemt_unmount(fs);
            } else if (err) {
                // Handed to the reaper, but the commit failed: the error is
                // reported, and a remount shows one state or the other.
                EXPECT_TRUE(logs.contains("tx_leave() failed"));
            } else {
                EXPECT_EQ(volume_table(v.nx)[0], 0u);
            }
            ASSERT_EQ(v.remount(), 0);
            clean_up_and_compare(v, baseline);
        }
        EXPECT_TRUE(deleted);
    }
}

namespace {

// One device fault during op; false once the fault lies beyond what the
// operation does.
struct DeviceFault {
    // The k-th call of this kind fails, counted from 1 at the start of the tested operation.
    DevOp op;
    uint64_t k;
};

std::string name_of(const DeviceFault &f)
{
    return std::string(f.op == DevOp::Write ? "write " : "barrier ") + std::to_string(f.k);
}

} // namespace

// Unlike a failed allocation, which a creation may ride out, each write or barrier that fails must
// surface as an error from the creation.
TEST_P(Faults, DeviceFaultsDuringCreationAreReported)
{
    for (DevOp op : {DevOp::Write, DevOp::Barrier}) {
        bool clean = false;
        unsigned hits = 0;
        for (uint64_t k = 1; k < 200 && !clean; k++) {
            const DeviceFault f{op, k};
            SCOPED_TRACE(name_of(f));
            VolumeFixture v({}, 65536, nullptr, false);
            ASSERT_EQ(v.setup_error, 0);
            ASSERT_TRUE(settle_frees(v.nx));
            const uint64_t baseline = volume_free_count(v.nx);
            // The device counts calls over its whole life, so k is turned into an absolute number:
            // after 40 earlier writes, k = 3 fails write 43.
            const uint64_t at = v.dev->calls(op) + k;
            v.dev->fail(op, at, ZE_EIO);
            LogCapture logs;
            zemt_t *fs = nullptr;
            const int err = zemt_newfs(v.nx, &opts, &fs);
            // Read before the remount, whose own calls could carry the counter past the fault and
            // look like a hit.
            const bool hit = v.dev->calls(op) >= at;
            v.dev->clear_faults();
            if (!hit) {
                ASSERT_EQ(err, 0);
                clean = true;
            } else {
                hits++;
                EXPECT_NE(err, 0) << "a lost " << name_of(f) << " reported as success";
            }
            if (fs)
                zemt_release(fs);
            ASSERT_EQ(v.remount(), 0);
            if (hit) {
                EXPECT_EQ(nx_check(v.nx), 0);
            }
            // After a failed commit the table may or may not name the new volume; the cleanup
            // handles both and expects the same free count.
            clean_up_and_compare(v, baseline);
        }
        EXPECT_TRUE(clean);
        EXPECT_GT(hits, 1u) << "the commit's writes and barriers should be reached";
    }
}

TEST_P(Faults, DeviceFaultsDuringDeletionAreReported)
{
    for (DevOp op : {DevOp::Write, DevOp::Barrier}) {
        bool clean = false;
        for (uint64_t k = 1; k < 200 && !clean; k++) {
            const DeviceFault f{op, k};
            SCOPED_TRACE(name_of(f));
            VolumeFixture v({}, 65536, nullptr, false);
            ASSERT_EQ(v.setup_error, 0);
            ASSERT_TRUE(settle_frees(v.nx));
            const uint64_t baseline = volume_free_count(v.nx);
            zemt_t *fs = nullptr;
            ASSERT_EQ(zemt_newfs(v.nx, &opts, &fs), 0);
            const uint64_t oid = obj_oid(&fs->zm_obj);
            zemt_release(fs);
            fill(v.nx, oid);
            // Settled again after the fill, so that work left over from it is not counted as the
            // deletion's.
            ASSERT_TRUE(settle_frees(v.nx));
            const uint64_t at = v.dev->calls(op) + k;
            v.dev->fail(op, at, ZE_EIO);
            LogCapture logs;
            const int err = zemt_deletefs(v.nx, 0, nullptr);
            const bool hit = v.dev->calls(op) >= at;
            v.dev->clear_faults();
            if (!hit) {
                ASSERT_EQ(err, 0);
                clean = true;
            } else {
                EXPECT_NE(err, 0) << "a lost " << name_of(f) << " reported as success";
            }
            ASSERT_EQ(v.remount(), 0);
            // Only a reported success fixes the stored state. After an error the slot may be empty
            // or still name the volume.
            if (!err) {
                EXPECT_EQ(volume_table(v.nx)[0], 0u);
            }
            clean_up_and_compare(v, baseline);
        }
        EXPECT_TRUE(clean);
    }
}

INSTANTIATE_TEST_SUITE_P(TreeKinds, Faults, ::testing::Values(uint32_t(OBJ_TYPE_BTREE), uint32_t(OBJ_TYPE_MTREE)));
