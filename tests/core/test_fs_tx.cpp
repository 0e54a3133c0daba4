// Volume transactions on a real container: the cost and threshold rules, the
// low-space gate, the reservation with its forced finish, the tolerated
// negative reserve and the "no space" message limiter.
#include <gtest/gtest.h>

#include "nx/core_errors.h"
#include "nx/fs_tx.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

// Entering a volume transaction adds an estimated cost in blocks to the volume's reserve, and
// leaving takes the cost of its own arguments off again, so the two calls have to agree. The tests
// bring about low space by really allocating container blocks down to an exact free count, and
// stand in for other callers by setting the reserve directly. They then check the returned error,
// the reserve, the transaction id and the logged text together.
uint64_t volume_free(zemt_t *fs)
{
    uint32_t bs;
    uint64_t total, reserve, quota, free_blocks = 0, used;
    EXPECT_EQ(spaceman_info(fs, &bs, &total, &reserve, &quota, &free_blocks, &used), 0);
    return free_blocks;
}

// Allocates container blocks (committed) until the volume sees `target` free.
void fill_to(VolumeFixture &v, uint64_t target)
{
    uint64_t xid = 0;
    ASSERT_EQ(tx_enter(v.nx, &xid), 0);
    // One allocation may give fewer blocks than asked for, so the free count is read again each
    // round; the check on got keeps a grant of zero from looping forever.
    for (uint64_t free_now = volume_free(v.fs); free_now > target; free_now = volume_free(v.fs)) {
        uint64_t paddr = 0, got = 0;
        ASSERT_EQ(spaceman_alloc(v.nx, 0, free_now - target, xid, &paddr, &got), 0);
        ASSERT_GT(got, 0u);
    }
    ASSERT_EQ(tx_leave(v.nx, xid, 0), 0);
    ASSERT_EQ(volume_free(v.fs), target);
}

TEST(FsTx, CostAndThresholdRules)
{
    struct {
        uint32_t type;
        // The rows fit a base plus a price per record plus the data blocks: 50 and 9 for types 0,
        // 1 and 3, 10 and 3 for types 2, 4 and 5. Type 4 with 3 records and 1 data block gives 10
        // + 9 + 1 = 20.
        uint64_t records, data, cost;
    } costs[] = {{1, 1, 0, 59}, {2, 1, 0, 13}, {4, 3, 1, 20}, {5, 0, 0, 10}, {3, 0, 7, 57}, {0, 2, 0, 68}};
    for (auto &c : costs)
        EXPECT_EQ(fs_tx_cost(c.type, c.records, c.data), c.cost) << "type " << c.type;
    // One percent of the total, rounded down and held between 50 and 2000: 4999 gives 49 and is
    // raised to 50, 5100 gives 51, 200100 gives 2001 and is cut to 2000.
    struct {
        uint64_t total, threshold;
    } thresholds[] = {{0, 50}, {4999, 50}, {5000, 50}, {5100, 51}, {100000, 1000}, {200099, 2000},
                      {200100, 2000}, {10'000'000, 2000}};
    for (auto &t : thresholds)
        EXPECT_EQ(fs_tx_threshold(t.total), t.threshold) << "total " << t.total;
}

TEST(FsTx, EnterLeaveKeepsTheReserveAndNests)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    // The count isn't tied to one volume, so it is compared with its starting value rather than
    // with zero.
    int32_t active = fs_tx_active_count();
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v.fs, 1, 1, 0, &xid), 0);
    EXPECT_NE(xid, 0u);
    EXPECT_EQ(v.fs->zm_block_reserve, 59);
    // The nested enter is handed the running transaction's id and must keep it, adding only its
    // own cost: 59 + 13 = 72.
    uint64_t inner = xid;
    ASSERT_EQ(fs_tx_enter_recursively(v.fs, 2, 1, 0, &inner), 0);
    EXPECT_EQ(inner, xid);
    EXPECT_EQ(v.fs->zm_block_reserve, 72);
    EXPECT_EQ(fs_tx_active_count(), active + 2);
    uint64_t done = v.fs->zm_tx_completed;
    EXPECT_EQ(fs_tx_leave(v.fs, 2, 1, 0, inner), 0);
    EXPECT_EQ(fs_tx_leave(v.fs, 1, 1, 0, xid), 0);
    EXPECT_EQ(v.fs->zm_block_reserve, 0);
    EXPECT_EQ(fs_tx_active_count(), active);
    EXPECT_EQ(v.fs->zm_tx_completed, done + 2);
    EXPECT_EQ(tx_finish(v.nx, TXF_WAIT), 0);
}

TEST(FsTx, LowSpaceGateLetsOnlyDeletesStart)
{
    VolumeFixture v({}, 100000);
    ASSERT_EQ(v.setup_error, 0);
    // One block below the threshold of 1000 that a total of 100000 gives.
    fill_to(v, 999);
    LogCapture log;
    // Nonzero at first, to show that a refused enter clears the id.
    uint64_t xid = 77;
    EXPECT_EQ(fs_tx_enter(v.fs, 1, 1, 0, &xid), ZE_ENOSPC);
    EXPECT_EQ(xid, 0u);
    EXPECT_EQ(v.fs->zm_block_reserve, 0);
    EXPECT_TRUE(log.contains("can't start a non-delete txn (type 1 free blocks 999 threshold_blocks 1000"));
    for (uint32_t type : {2u, 5u}) {
        ASSERT_EQ(fs_tx_enter(v.fs, type, 1, 0, &xid), 0) << type;
        EXPECT_EQ(fs_tx_leave(v.fs, type, 1, 0, xid), 0);
    }
    EXPECT_EQ(v.fs->zm_block_reserve, 0);
}

TEST(FsTx, ReservationFinishesTheRunningTransactionThenRefuses)
{
    // For a total of 4000 the threshold is the minimum of 50, so 150 free blocks pass the
    // low-space gate and the refusal has to come from the reservation: 100 + 59 exceeds 150.
    VolumeFixture v({}, 4000);
    ASSERT_EQ(v.setup_error, 0);
    fill_to(v, 150);
    // Open transactions of other callers hold 100 blocks.
    v.fs->zm_block_reserve = 100;
    uint64_t durable = tx_durable_xid(v.nx);
    LogCapture log;
    uint64_t xid = 0;
    EXPECT_EQ(fs_tx_enter(v.fs, 1, 1, 0, &xid), ZE_ENOSPC);
    EXPECT_EQ(xid, 0u);
    EXPECT_GT(tx_durable_xid(v.nx), durable) << "the running transaction was not finished";
    // A refused enter must take back its own share and leave the blocks held by others.
    EXPECT_EQ(v.fs->zm_block_reserve, 100);
    EXPECT_TRUE(log.contains("ENOSPC: ttype 1 cur_reserve 100 num_blocks 59 free_blocks 150 num_records 1"));
    // The same transaction fits once the others have left; with the reserve at
    // 91 the sum reaches the free count exactly, which does not fit.
    v.fs->zm_block_reserve = 90;
    // 90 + 59 = 149, one below the free count.
    ASSERT_EQ(fs_tx_enter(v.fs, 1, 1, 0, &xid), 0);
    EXPECT_EQ(fs_tx_leave(v.fs, 1, 1, 0, xid), 0);
    v.fs->zm_block_reserve = 91;
    EXPECT_EQ(fs_tx_enter(v.fs, 1, 1, 0, &xid), ZE_ENOSPC);
    // This reserve was set by hand, so no leave will ever return it.
    v.fs->zm_block_reserve = 0;
}

TEST(FsTx, LeaveLargerThanEnterIsReportedAndSucceeds)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    uint64_t xid = 0;
    ASSERT_EQ(fs_tx_enter(v.fs, 2, 1, 0, &xid), 0);
    LogCapture log;
    // Enter reserved 13 for one record, but leaving with three returns 19, which takes the reserve
    // to -6.
    EXPECT_EQ(fs_tx_leave(v.fs, 2, 3, 0, xid), 0);
    EXPECT_EQ(v.fs->zm_block_reserve, -6);
    EXPECT_TRUE(log.contains("old reserve was 13, num_blocks 19.  cur_block_reserve -6"));
    v.fs->zm_block_reserve = 0;
    // A leave without a container transaction only settles the reserve.
    ASSERT_EQ(fs_tx_enter(v.fs, 1, 0, 0, &xid), 0);
    // Closes the container transaction directly, so the volume leave below passes id 0; it gives
    // back the 50 blocks but does not count as a completed transaction.
    ASSERT_EQ(tx_leave(v.nx, xid, 0), 0);
    uint64_t done = v.fs->zm_tx_completed;
    EXPECT_EQ(fs_tx_leave(v.fs, 1, 0, 0, 0), 0);
    EXPECT_EQ(v.fs->zm_tx_completed, done);
    EXPECT_EQ(v.fs->zm_block_reserve, 0);
}

TEST(FsTx, NoSpaceMessagesAreRateLimited)
{
    FakeClock clock;
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    clock.advance_s(10);
    int printed = 0;
    // The calls are 1 ms apart: the first 50 are allowed and the last 10 suppressed.
    for (int i = 0; i < 60; i++) {
        printed += fs_enospc_report_allowed(v.fs);
        clock.advance_ns(1'000'000);
    }
    EXPECT_EQ(printed, 50);
    // Every suppressed message restarts the second of silence.
    clock.advance_ns(998'000'000);
    EXPECT_FALSE(fs_enospc_report_allowed(v.fs));
    clock.advance_s(2);
    EXPECT_TRUE(fs_enospc_report_allowed(v.fs));
    printed = 0;
    for (int i = 0; i < 60; i++)
        printed += fs_enospc_report_allowed(v.fs);
    // The message allowed just above already used one of the 50.
    EXPECT_EQ(printed, 49) << "the count restarts at the message printed after the silence";
}

TEST(FsTx, FreezeAndThaw)
{
    VolumeFixture v;
    ASSERT_EQ(v.setup_error, 0);
    ASSERT_EQ(fs_tx_freeze(v.fs), 0);
    EXPECT_EQ(fs_tx_thaw(v.fs), 0);
    LogCapture log;
    // The first thaw already undid the only freeze, so a second one has to fail and log it.
    EXPECT_NE(fs_tx_thaw(v.fs), 0);
    EXPECT_TRUE(log.contains("couldn't thaw the file system (error"));
}

} // namespace
