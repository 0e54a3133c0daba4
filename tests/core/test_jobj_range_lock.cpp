// Physical range locks and in-flight identifiers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "nx/jobj/fs_records.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_records_volume.h"

using namespace zemt_test;

namespace {

// The flags combine with |. With neither, a request is shared and returns -1 at once when it
// cannot be granted.
constexpr uint32_t W = PHYS_RANGE_WAIT, X = PHYS_RANGE_EXCLUSIVE;

// Walks one table through sharing, conflict, moving and downgrading. phys_range_lock takes the
// first and last block, both inclusive, the flags, and either -1 for a new lock or the index of a
// held slot to change; it returns the slot index or -1.
TEST(JobjRangeLock, Cases)
{
    FakeRecordsVolume vol;
    zemt_t *fs = vol.fs();
    int held = phys_range_lock(fs, 15, 30, 0, -1);
    ASSERT_GE(held, 0);
    int a = phys_range_lock(fs, 10, 20, 0, -1); // shared beside shared
    EXPECT_GE(a, 0);
    EXPECT_NE(a, held);
    EXPECT_EQ(phys_range_lock(fs, 10, 20, X, -1), -1); // exclusive over them, no wait
    phys_range_unlock(fs, a);
    phys_range_unlock(fs, held);
    // Two grants and two unlocks bring the count back to zero, so the refused request left nothing
    // behind.
    EXPECT_EQ(vol.rec()->range_count, 0u);

    int b = phys_range_lock(fs, 10, 20, X, -1);
    ASSERT_GE(b, 0);
    int c = phys_range_lock(fs, 21, 30, X, -1); // adjacent, inclusive ends: no conflict
    EXPECT_GE(c, 0);
    // Block 20 belongs to b and block 21 to c, so this range meets both.
    EXPECT_EQ(phys_range_lock(fs, 20, 21, 0, -1), -1);
    // Touches b in block 10 alone, which is enough for a conflict because the ends are inclusive.
    EXPECT_EQ(phys_range_lock(fs, 5, 10, 0, -1), -1);
    int d = phys_range_lock(fs, 31, 31, 0, -1);
    EXPECT_GE(d, 0);

    // A held slot moves: the index stays and its old range is free.
    int moved = phys_range_lock(fs, 100, 200, X, b);
    EXPECT_EQ(moved, b);
    // Still b, c and d: a move adds no entry.
    EXPECT_EQ(vol.rec()->range_count, 3u);
    int e = phys_range_lock(fs, 10, 20, X, -1);
    EXPECT_GE(e, 0);
    // Turning a held exclusive slot shared lets shared lockers in.
    EXPECT_EQ(phys_range_lock(fs, 150, 160, 0, -1), -1);
    // The range overlaps the slot's own exclusive lock, yet it is granted, because a slot being
    // changed does not conflict with itself.
    EXPECT_EQ(phys_range_lock(fs, 100, 200, 0, b), b);
    int f = phys_range_lock(fs, 150, 160, 0, -1);
    EXPECT_GE(f, 0);
    for (int s : {c, d, e, f, b})
        phys_range_unlock(fs, s);
    EXPECT_EQ(vol.rec()->range_count, 0u);
    // Slot b was taken exclusive and released as shared, so this also depends on the downgrade
    // having been accounted for.
    EXPECT_EQ(vol.rec()->range_exclusive, 0u);
}

TEST(JobjRangeLock, TableLimitsAndBadSlots)
{
    FakeRecordsVolume vol;
    zemt_t *fs = vol.fs();
    std::vector<int> slots;
    // One-block ranges that never overlap, so only the table size can refuse a lock. Slots are
    // handed out from index 0 upward.
    for (int i = 0; i < 32; i++) {
        int s = phys_range_lock(fs, 1000 + i, 1000 + i, 0, -1);
        ASSERT_EQ(s, i);
        slots.push_back(s);
    }
    EXPECT_EQ(phys_range_lock(fs, 5000, 5000, 0, -1), -1); // the 33rd
    // A held slot can still move when the table is full.
    EXPECT_EQ(phys_range_lock(fs, 6000, 6001, 0, 7), 7);
    phys_range_unlock(fs, 3);
    // The new lock lands in the same index 3, so the slots vector still names all 32 held slots
    // for the cleanup below.
    EXPECT_EQ(phys_range_lock(fs, 5000, 5000, 0, -1), 3); // first free slot
    // Unlocks of slots out of range, or free, change nothing.
    phys_range_unlock(fs, 32);
    phys_range_unlock(fs, -1);
    phys_range_unlock(fs, 1000);
    EXPECT_EQ(vol.rec()->range_count, 32u);
    for (int s : slots)
        phys_range_unlock(fs, s);
    EXPECT_EQ(vol.rec()->range_count, 0u);
    // Slot 5 is already free here; an unlock that still counted down would wrap the unsigned count
    // below zero.
    phys_range_unlock(fs, 5);
    EXPECT_EQ(vol.rec()->range_count, 0u);

    // Block 0 cannot be held: the slot would read as free.
    EXPECT_EQ(phys_range_lock(fs, 0, 10, X, -1), -1);
    EXPECT_EQ(vol.rec()->range_count, 0u);
    int s = phys_range_lock(fs, 1, 10, X, -1);
    ASSERT_GE(s, 0);
    // Moving a held slot onto block 0 is refused as well, and the next line shows that the slot
    // keeps its old range 1 to 10.
    EXPECT_EQ(phys_range_lock(fs, 0, 0, 0, s), -1);
    EXPECT_EQ(phys_range_lock(fs, 5, 5, 0, -1), -1); // still held
    EXPECT_EQ(phys_range_lock(fs, 5, 5, 0, 40), -1);  // a held slot outside the table
    phys_range_unlock(fs, s);
}

TEST(JobjRangeLock, WaitersAreWoken)
{
    FakeRecordsVolume vol;
    zemt_t *fs = vol.fs();
    int s = phys_range_lock(fs, 10, 20, X, -1);
    // -2 is neither a slot index nor the -1 of a refusal, so it means that the thread has not
    // returned yet.
    std::atomic<int> got{-2};
    std::thread t([&] { got = phys_range_lock(fs, 15, 15, W, -1); });
    // Waits until the locker is registered as a waiter. Without this, the check below could pass
    // merely because the thread had not started.
    while (vol.rec()->range_waiters == 0)
        std::this_thread::yield();
    EXPECT_EQ(got.load(), -2);
    phys_range_unlock(fs, s);
    // Hangs if the unlock fails to wake the waiter.
    t.join();
    EXPECT_GE(got.load(), 0);
    phys_range_unlock(fs, got);

    // A full table: a waiting new lock gets the slot that is given back.
    std::vector<int> slots;
    // The table is empty again, so entry i of the vector holds slot i, which the check for slot 9
    // relies on.
    for (int i = 0; i < 32; i++)
        slots.push_back(phys_range_lock(fs, 100 + i, 100 + i, 0, -1));
    got = -2;
    std::thread full([&] { got = phys_range_lock(fs, 500, 500, W, -1); });
    // Block 500 conflicts with nobody, so the thread waits for a slot and not for a range. That
    // kind of wait shows as all ones in range_waiters.
    while (vol.rec()->range_waiters != ~0u)
        std::this_thread::yield();
    phys_range_unlock(fs, slots[9]);
    full.join();
    EXPECT_EQ(got.load(), 9);
    slots[9] = got;
    for (int x : slots)
        phys_range_unlock(fs, x);
}

TEST(JobjRangeLock, ConflictingHoldersNeverCoexist)
{
    FakeRecordsVolume vol;
    zemt_t *fs = vol.fs();
    constexpr int kBlocks = 64;
    // Number of current holders for each block, kept by the workers themselves as an independent
    // check on the lock.
    std::atomic<int> readers[kBlocks] = {};
    std::atomic<int> writers[kBlocks] = {};
    std::atomic<bool> bad{false};
    const int iters = 2000 * int(zemt_test::scale());
    auto worker = [&](int id) {
        std::mt19937 rng(id);
        int held = -1;
        for (int i = 0; i < iters && !bad; i++) {
            // first is 1 to 60 and last at most 63, which stays inside the arrays and avoids block
            // 0, which cannot be locked.
            uint64_t first = 1 + rng() % (kBlocks - 4), last = first + rng() % 4;
            bool excl = rng() % 2;
            // Sometimes move the held lock instead of taking a new one.
            int slot = phys_range_lock(fs, first, last, W | (excl ? X : 0), rng() % 3 == 0 ? held : -1);
            // The request carries W, so a conflict should make it sleep; a negative result ends
            // the run as a failure.
            if (slot < 0) {
                bad = true;
                break;
            }
            if (slot != held && held >= 0)
                phys_range_unlock(fs, held);
            held = -1;
            for (uint64_t b = first; b <= last; b++) {
                if (excl) {
                    // Each side raises its own counter before it reads the other's. If a reader
                    // and a writer overlap, at least one of them therefore sees the other. The old
                    // value from the increment reveals a second writer.
                    if (writers[b]++ != 0 || readers[b] != 0)
                        bad = true;
                } else {
                    readers[b]++;
                    if (writers[b] != 0)
                        bad = true;
                }
            }
            // Gives other threads a chance to run while the range is held, which makes an overlap
            // more likely to show.
            std::this_thread::yield();
            // The counters must drop before the lock is released or downgraded; otherwise the next
            // rightful holder would see a stale count and report a conflict.
            for (uint64_t b = first; b <= last; b++)
                (excl ? writers : readers)[b]--;
            if (rng() % 2) {
                phys_range_unlock(fs, slot);
            } else {
                // Keep holding while reporting nothing: re-announce as shared.
                held = phys_range_lock(fs, first, last, W, slot);
                phys_range_unlock(fs, held);
                held = -1;
            }
        }
        if (held >= 0)
            phys_range_unlock(fs, held);
    };
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
        ts.emplace_back(worker, i);
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(vol.rec()->range_count, 0u);
}

TEST(JobjInflight, SeventeenthWaitsForASlot)
{
    FakeRecordsVolume vol;
    zemt_t *fs = vol.fs();
    // Sixteen identifiers held by another thread.
    std::atomic<bool> release{false}, holding{false};
    std::thread holder([&] {
        // Taken in order on an empty table, so identifier n sits in slot n - 1 and identifier 5 in
        // slot 4.
        for (uint64_t id = 1; id <= 16; id++)
            inflight_id_lock(fs, id);
        holding = true;
        while (!release)
            std::this_thread::yield();
        // Gives back one identifier only; the other fifteen stay held after the thread ends.
        inflight_id_unlock(fs, 5);
    });
    while (!holding)
        std::this_thread::yield();
    std::atomic<bool> done{false};
    std::thread seventeenth([&] {
        inflight_id_lock(fs, 17);
        done = true;
    });
    // The flag shows that the seventeenth is really waiting, which gives the check that it is not
    // done its meaning.
    while (!(vol.rec()->state_flags & FS_STATE_INFLIGHT_WAITER))
        std::this_thread::yield();
    EXPECT_FALSE(done.load());
    release = true;
    holder.join();
    seventeenth.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(vol.rec()->inflight[4], 17u); // the freed slot
    EXPECT_EQ(vol.rec()->state_flags & FS_STATE_INFLIGHT_WAITER, 0u);
    inflight_id_unlock(fs, 99); // not held: nothing changes
    // Unlocking goes by identifier, so this thread can release what the others locked. Identifier
    // 5 is already free and its call changes nothing.
    for (uint64_t id = 1; id <= 17; id++)
        inflight_id_unlock(fs, id);
    for (uint64_t slot : vol.rec()->inflight)
        EXPECT_EQ(slot, 0u);
}

TEST(JobjInflight, OneHolderPerIdentifier)
{
    FakeRecordsVolume vol;
    zemt_t *fs = vol.fs();
    std::atomic<int> inside{0};
    std::atomic<bool> bad{false};
    std::vector<std::thread> ts;
    for (int t = 0; t < 6; t++)
        ts.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 500 * int(zemt_test::scale()); i++) {
                // Three identifiers for six threads keep them contended, while the sixteen slots
                // never run out. Only identifier 1 is counted.
                uint64_t id = 1 + rng() % 3;
                inflight_id_lock(fs, id);
                if (id == 1 && inside++ != 0)
                    bad = true;
                std::this_thread::yield();
                // Leaves the count before unlocking, since the next holder may enter as soon as
                // the lock is free.
                if (id == 1)
                    inside--;
                inflight_id_unlock(fs, id);
            }
        });
    for (auto &t : ts)
        t.join();
    EXPECT_FALSE(bad);
}

TEST(JobjLocksDeathTest, WaitingOnOwnLockStops)
{
    // In this style the child process runs the test binary anew instead of continuing from a fork,
    // which suits code that uses threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            FakeRecordsVolume vol;
            inflight_id_lock(vol.fs(), 42);
            inflight_id_lock(vol.fs(), 42);
        },
        "waiting on in-flight id");
    // The thread would wait on its own exclusive range, which nobody else is there to release. The
    // process must stop with a message instead of hanging.
    EXPECT_DEATH(
        {
            FakeRecordsVolume vol;
            phys_range_lock(vol.fs(), 10, 20, X, -1);
            phys_range_lock(vol.fs(), 15, 15, W, -1);
        },
        "waiting on a range");
    // No range conflicts here, but all 32 slots belong to the caller, so none could come free;
    // this has its own message.
    EXPECT_DEATH(
        {
            FakeRecordsVolume vol;
            for (int i = 0; i < 32; i++)
                phys_range_lock(vol.fs(), 100 + i, 100 + i, 0, -1);
            phys_range_lock(vol.fs(), 500, 500, W, -1);
        },
        "full range-lock table");
}

TEST(JobjIds, AtomicCountersWriteBack)
{
    FakeRecordsVolume vol({.next_obj_id = 16, .next_doc_id = 3});
    // Returns the value before the increment, so the first identifiers equal the configured start
    // values.
    EXPECT_EQ(fs_alloc_obj_id(vol.fs()), 16u);
    EXPECT_EQ(fs_alloc_doc_id(vol.fs()), 3u);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&] {
            for (int i = 0; i < 1000; i++) {
                fs_alloc_obj_id(vol.fs());
                fs_alloc_doc_id(vol.fs());
            }
        });
    for (auto &t : ts)
        t.join();
    // One call above plus 4 * 1000 in the threads makes 4001, so the superblock must read 4017 and
    // 4004. A lost update would leave a smaller number.
    EXPECT_EQ(vol.sb64(ZEMT_SB_NEXT_OBJ_ID), 16u + 4001);
    EXPECT_EQ(fs_sb_get32(vol.rec(), ZEMT_SB_NEXT_DOC_ID), 3u + 4001);
}

} // namespace
