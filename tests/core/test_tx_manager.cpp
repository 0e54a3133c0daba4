// Transaction manager: entering and leaving, commit write order, the failed
// state after a broken commit, ring overrun, freeze and unmount.
#include <gtest/gtest.h>

#include <cstring>

#include "nx/checkpoint.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

// Drives a mounted container's transaction manager through enter, leave, finish, freeze and
// unmount, and judges it by return codes, by xids and by the operations the test device logged.
// The fixture formats and mounts a fresh container for each test, and a test marks the log's
// length before a step to look only at what that step did. Some tests inject a device error or set
// the manager's fields directly to reach states that are hard to produce otherwise. Several then
// mount the device again, since only that shows which checkpoint survived. The counter below is
// shared by the unmount sleep hook and the tests that expect a number of waits.
unsigned g_sleeps = 0;
void count_sleep() { g_sleeps++; }

// A test that unmounts the container itself must set nx to null, or TearDown would unmount it a
// second time.
struct TxTest : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{11};
    LogCapture logs;
    std::unique_ptr<TestDevice> dev = make_container_device();
    nx_t *nx = nullptr;

    void SetUp() override
    {
        // The hook is set without a container, so it outlives any one mount; TearDown takes it out
        // again. It counts the waits of an unmount instead of sleeping through them.
        tx_set_unmount_sleep(count_sleep);
        g_sleeps = 0;
        nx_t *f = nullptr;
        ASSERT_EQ(format_device(*dev, &f), 0);
        // Formatting hands back a mounted container. It is unmounted and mounted again so that
        // tests start from state read off the device.
        nx_unmount(f);
        ASSERT_EQ(mount_device(*dev, &nx), 0);
    }
    void TearDown() override
    {
        if (nx)
            nx_unmount(nx);
        tx_set_unmount_sleep(nullptr);
    }
    // Returns a copy of the records from mark on, so the list keeps its contents while the device
    // goes on logging.
    std::vector<DevRecord> ops_since(size_t mark) const
    {
        const auto &l = dev->log();
        return std::vector<DevRecord>(l.begin() + long(mark), l.end());
    }
};

// Three enters share one transaction: all ones opens it, its own xid joins it, and so does 0.
// Three matching leaves are therefore needed, and the refused leave with open + 1 does not count
// as one of them.
TEST_F(TxTest, EnterRules)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    tx_t *records = tm->tm_free;
    tm->tm_free = nullptr;
    uint64_t none = 0;
    EXPECT_EQ(tx_enter(nx, &none), ZE_EBUSY) << "no free record: a wait nothing could end";
    tm->tm_free = records;
    uint64_t x = 12345;
    EXPECT_EQ(tx_enter(nx, &x), ZE_EINVAL) << "an xid that is not the open one";
    x = ~0ull;
    ASSERT_EQ(tx_enter(nx, &x), 0) << "all ones opens a transaction when none is open";
    uint64_t open = x;
    uint64_t y = open;
    ASSERT_EQ(tx_enter(nx, &y), 0);
    EXPECT_EQ(y, open);
    uint64_t z = 0;
    ASSERT_EQ(tx_enter(nx, &z), 0);
    EXPECT_EQ(z, open);
    // Both calls return busy, yet the request stays with the transaction; that is why the third
    // leave below commits although its flags are 0.
    EXPECT_EQ(tx_finish(nx, 0), ZE_EBUSY) << "callers are inside";
    EXPECT_EQ(tx_finish(nx, TXF_WAIT), ZE_EBUSY) << "a wait nothing could end";
    EXPECT_EQ(tx_leave(nx, open + 1, 0), ZE_EINVAL);
    EXPECT_EQ(tx_leave(nx, open, 0), 0);
    EXPECT_EQ(tx_leave(nx, open, 0), 0);
    // The last leaver commits: the finish asked for it.
    uint64_t before = nx->nx_raw->nx_o.o_xid;
    EXPECT_EQ(tx_leave(nx, open, 0), 0);
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, open);
    EXPECT_GT(open, before);
    EXPECT_EQ(tx_open_xid(nx), 0u);
}

TEST_F(TxTest, CommitWritesDataAndMapsThenOneBarrierThenTheSuperblock)
{
    const nx_superblock_t *sb = nx->nx_raw;
    const uint64_t desc_base = sb->nx_xp_desc_base, desc_blocks = sb->nx_xp_desc_blocks;
    for (int round = 0; round < 3; round++) {
        size_t mark = dev->log().size();
        uint64_t b0 = block0_xid(*dev);
        ASSERT_EQ(commit_once(nx), 0);
        auto ops = ops_since(mark);
        std::vector<size_t> barriers;
        for (size_t i = 0; i < ops.size(); i++)
            if (ops[i].op == DevOp::Barrier)
                barriers.push_back(i);
        ASSERT_EQ(barriers.size(), 1u);
        size_t b = barriers[0];
        // The barrier at index b is followed by exactly one record. With five records before it, b
        // is 5, the superblock is at 6 and the size is 7.
        ASSERT_EQ(b + 2, ops.size()) << "the superblock is the only write after the barrier";
        const DevRecord &last = ops.back();
        EXPECT_EQ(last.op, DevOp::Write);
        EXPECT_GE(last.blkno, desc_base);
        EXPECT_LT(last.blkno, desc_base + desc_blocks);
        for (const DevRecord &r : ops)
            if (r.op == DevOp::Write) {
                EXPECT_NE(r.blkno, 0u) << "block 0 is written only on request or at unmount";
            }
        EXPECT_EQ(block0_xid(*dev), b0);
        nx_superblock_t cp;
        // Read back from the device rather than from memory, to show that the block written last
        // really holds the new checkpoint's xid.
        dev->read_bytes(last.blkno * 4096, &cp, sizeof cp);
        EXPECT_EQ(cp.nx_o.o_xid, sb->nx_o.o_xid);
    }
    // Flag 0x20 also writes block 0.
    ASSERT_EQ(commit_once(nx, TXF_COMMIT | TXF_BLOCK0), 0);
    EXPECT_EQ(block0_xid(*dev), nx->nx_raw->nx_o.o_xid);
}

TEST_F(TxTest, TheEnterAfterOneHundredThousandCommits)
{
    uint64_t first = 0;
    ASSERT_EQ(tx_enter(nx, &first), 0);
    ASSERT_EQ(tx_leave(nx, first, 0), 0);
    ASSERT_EQ(tx_open_xid(nx), first) << "a plain leave does not commit";
    // Starts at 1 because the enter above was the first, which makes TX_MAX_ENTERS enters in all
    // when the loop ends. The next one goes past the limit, and its plain leave commits.
    for (uint64_t i = 1; i < TX_MAX_ENTERS; i++) {
        uint64_t x = 0;
        ASSERT_EQ(tx_enter(nx, &x), 0);
        ASSERT_EQ(tx_leave(nx, x, 0), 0);
    }
    ASSERT_EQ(tx_open_xid(nx), first) << "100000 enters do not commit yet";
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    ASSERT_EQ(tx_leave(nx, x, 0), 0);
    EXPECT_EQ(tx_open_xid(nx), 0u);
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, first);
}

TEST_F(TxTest, FreezeAndThaw)
{
    uint64_t x = 0;
    EXPECT_EQ(tx_thaw(nx), ZE_EINVAL);
    ASSERT_EQ(tx_freeze(nx, nullptr), 0);
    EXPECT_EQ(tx_freeze(nx, nullptr), ZE_EBUSY) << "a second freeze";
    EXPECT_EQ(tx_enter(nx, &x), ZE_EBUSY) << "entering while frozen";
    EXPECT_EQ(tx_finish(nx, 0), ZE_EBUSY);
    // The flag lets an internal caller in during a freeze, and its commit goes through while
    // ordinary enters are still refused.
    EXPECT_EQ(tx_enter_internal(nx, &x, TXF_FROZEN_OK), 0);
    EXPECT_EQ(tx_leave(nx, x, TXF_COMMIT), 0);
    ASSERT_EQ(tx_thaw(nx), 0);
    // x still holds the xid just committed, which is no longer the open one and would be refused;
    // 0 asks for whichever transaction is open.
    x = 0;
    EXPECT_EQ(tx_enter(nx, &x), 0);
    EXPECT_EQ(tx_leave(nx, x, 0), 0);
}

TEST_F(TxTest, FailedCheckpointPhaseLeavesTheManagerRefusingWorkAndBlock0Alone)
{
    uint64_t good = nx->nx_raw->nx_o.o_xid;
    size_t writes_before = dev->calls(DevOp::Write);
    // The first write of the commit is the space manager's data block.
    dev->fail(DevOp::Write, writes_before + 1, ZE_EIO);
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    EXPECT_EQ(tx_leave(nx, x, TXF_COMMIT), ZE_EIO);
    uint64_t y = 0;
    // After the broken commit, enter, finish and leave all report the original I/O error instead
    // of their usual codes.
    EXPECT_EQ(tx_enter(nx, &y), ZE_EIO);
    EXPECT_EQ(tx_finish(nx, 0), ZE_EIO);
    EXPECT_EQ(tx_leave(nx, x, 0), ZE_EIO);
    // With the fault gone a write of block 0 would succeed, so its absence from the log shows that
    // the manager held it back.
    dev->clear_faults();
    size_t mark = dev->log().size();
    nx_unmount(nx);
    nx = nullptr;
    for (const DevRecord &r : ops_since(mark))
        if (r.op == DevOp::Write) {
            EXPECT_NE(r.blkno, 0u);
        }
    nx_t *again = nullptr;
    ASSERT_EQ(mount_device(*dev, &again), 0);
    EXPECT_EQ(again->nx_raw->nx_o.o_xid, good);
    nx_unmount(again);
}

TEST_F(TxTest, RingOverrunFailsTheCommitWith28)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    // Pretend the last durable checkpoint sits where this commit's maps go.
    tm->tm_durable_desc = {tm->tm_desc_next, 1};
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    EXPECT_EQ(tx_leave(nx, x, TXF_COMMIT), ZE_ENOSPC);
    EXPECT_TRUE(logs.contains("ring is full"));
}

TEST_F(TxTest, CheckpointLargerThanTheDataRingFailsWith28)
{
    tx_mgr *tm = nx->nx_tx_mgr;
    // A one-block data ring and no other checkpoint in it: the commit's second
    // ephemeral object could only go over its first.
    tm->tm_data_blocks = 1;
    tm->tm_data_next = 0;
    tm->tm_durable_data = {1, 0};
    uint64_t x = 0;
    ASSERT_EQ(tx_enter(nx, &x), 0);
    EXPECT_EQ(tx_leave(nx, x, TXF_COMMIT), ZE_ENOSPC);
    // Both rings fail with the same error code, so the log text is what ties this failure to the
    // data ring.
    EXPECT_TRUE(logs.contains("checkpoint data ring is full"));
}

TEST_F(TxTest, BarrierFailureAdvancesNothing)
{
    uint64_t durable = tx_durable_xid(nx);
    uint64_t good = nx->nx_raw->nx_o.o_xid;
    dev->fail(DevOp::Barrier, dev->calls(DevOp::Barrier) + 1, ZE_EIO);
    EXPECT_EQ(commit_once(nx), ZE_EIO);
    // The durable xid may move only once a barrier has succeeded. The remount below also finds the
    // old checkpoint, so no superblock followed the failed barrier.
    EXPECT_EQ(tx_durable_xid(nx), durable);
    dev->clear_faults();
    nx_unmount(nx);
    nx = nullptr;
    nx_t *again = nullptr;
    ASSERT_EQ(mount_device(*dev, &again), 0);
    EXPECT_EQ(again->nx_raw->nx_o.o_xid, good);
    nx_unmount(again);
}

TEST_F(TxTest, UnmountWithACallerInsideEndsWithoutBlock0)
{
    uint64_t x = 0;
    // This commit leaves block 0 behind the newest checkpoint. Without it, a block 0 written at
    // unmount could carry the same xid and go unnoticed in the comparison.
    ASSERT_EQ(commit_once(nx), 0);
    ASSERT_EQ(tx_enter(nx, &x), 0);
    ASSERT_EQ(tx_freeze(nx, nullptr), ZE_EBUSY) << "the freeze's commit waits on the caller";
    size_t mark = dev->log().size();
    uint64_t b0 = block0_xid(*dev);
    nx_unmount(nx);
    nx = nullptr;
    // The unmount sleeps between tries and not after the last one, hence one sleep fewer than
    // tries.
    EXPECT_EQ(g_sleeps, TX_UNMOUNT_TRIES - 1);
    EXPECT_TRUE(logs.contains("waiting for transaction to finish"));
    EXPECT_EQ(block0_xid(*dev), b0);
    for (const DevRecord &r : ops_since(mark))
        if (r.op == DevOp::Write) {
            EXPECT_NE(r.blkno, 0u);
        }
}

TEST_F(TxTest, UnmountWhileFrozenCommitsAndWritesBlock0)
{
    ASSERT_EQ(commit_once(nx), 0);
    ASSERT_EQ(tx_freeze(nx, nullptr), 0);
    // Taken after the freeze, because a freeze commits and can move the xid on.
    uint64_t xid = nx->nx_raw->nx_o.o_xid;
    nx_unmount(nx);
    nx = nullptr;
    EXPECT_EQ(g_sleeps, 0u);
    EXPECT_EQ(block0_xid(*dev), xid);
}

TEST_F(TxTest, DemoModeCommitsWriteNothing)
{
    nx_unmount(nx);
    nx = nullptr;
    // Read after a clean unmount, when block 0 carries the newest checkpoint's xid; the last mount
    // must come back to it.
    uint64_t b0 = block0_xid(*dev);
    nx_t *demo = nullptr;
    ASSERT_EQ(mount_device(*dev, &demo, "demomode"), 0);
    // Counted once the demo mount is up, so the comparison covers the fifty commits and the
    // unmount.
    size_t writes = dev->calls(DevOp::Write);
    for (int i = 0; i < 50; i++)
        ASSERT_EQ(commit_once(demo), 0);
    nx_unmount(demo);
    EXPECT_EQ(dev->calls(DevOp::Write), writes);
    nx_t *again = nullptr;
    ASSERT_EQ(mount_device(*dev, &again), 0);
    EXPECT_EQ(again->nx_raw->nx_o.o_xid, b0);
    nx_unmount(again);
}

// Enough commits to wrap both rings several times: objects that would cross
// the data ring's end skip to its start, and every checkpoint stays mountable.
TEST_F(TxTest, CommitsWrapBothRings)
{
    const uint32_t data_blocks = nx->nx_raw->nx_xp_data_blocks;
    uint32_t wraps = 0, last = nx->nx_raw->nx_xp_data_next;
    for (int i = 0; i < 3000 && wraps < 2; i++) {
        ASSERT_EQ(commit_once(nx), 0) << i;
        uint32_t next = nx->nx_raw->nx_xp_data_next;
        // The cursor falls only when it passes the ring's end: from 60 to 4 adds one wrap, from 4
        // to 9 adds none.
        wraps += next < last;
        last = next;
    }
    ASSERT_GE(wraps, 2u) << "data ring of " << data_blocks << " blocks";
    uint64_t xid = nx->nx_raw->nx_o.o_xid;
    // No write after the last barrier is chosen, which drops the newest superblock. The image must
    // be taken before the unmount, which can issue writes and barriers of its own.
    auto img = dev->crash_image(dev->barriers(), {});
    nx_unmount(nx);
    nx = nullptr;
    nx_t *again = nullptr;
    ASSERT_EQ(mount_device(*dev, &again, "ro"), 0);
    EXPECT_EQ(again->nx_raw->nx_o.o_xid, xid);
    nx_unmount(again);
    // Without the last superblock write, the one before it.
    img->set_writable(true);
    ASSERT_EQ(mount_device(*img, &again, "ro"), 0);
    EXPECT_EQ(again->nx_raw->nx_o.o_xid, xid - 1);
    nx_unmount(again);
}

TEST_F(TxTest, ReadOnlyRefusesTransactions)
{
    nx_unmount(nx);
    nx = nullptr;
    nx_t *ro = nullptr;
    ASSERT_EQ(mount_device(*dev, &ro, "ro"), 0);
    uint64_t x = 0;
    // Assigning nx inside the call hands the read-only mount to TearDown. The leave below passes
    // an xid that was never opened and still gets the read-only error, so that check comes first.
    EXPECT_EQ(tx_enter(nx = ro, &x), ZE_EROFS);
    EXPECT_EQ(tx_leave(ro, 1, 0), ZE_EROFS);
    EXPECT_EQ(tx_finish(ro, 0), ZE_EROFS);
}

} // namespace
