// Allocation, reservations, volume bounds, free queues and their draining:
// the edge cases, and the faults a drain or a free could otherwise hide.
#include <gtest/gtest.h>

#include <vector>

#include "nx/core_util.h"
#include "nx/spaceman_internal.h"
#include "nx/tx_standin.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_clock.h"
#include "tests/support/spaceman_fixture.h"

using namespace zemt_test;

namespace {

constexpr uint64_t CB = 32768;  // blocks per chunk at 4 KiB

// Mostly absolute block numbers; the merge test's table gives them relative to the first block
// after the internal pool.
struct Span {
    uint64_t b, n;
};

SpacemanEnvOptions chunks(uint64_t n, uint64_t extra = 0)
{
    SpacemanEnvOptions o;
    o.block_count = n * CB + extra;
    return o;
}

// Everything free is allocated in transaction x (committed).
std::vector<Span> fill_all(SpacemanEnv &env, uint64_t x)
{
    std::vector<Span> runs;
    // Passing false keeps spaceman_tx_start from running, so old queue entries are not drained
    // behind the test's back.
    EXPECT_EQ(env.begin(x, false), 0);
    for (;;) {
        // The request is larger than any device built here. With an out count the allocator then
        // settles for the longest free run, so repeated calls take everything until one fails.
        uint64_t b = 0, n = 0;
        if (spaceman_alloc(env.nx, 0, 1 << 20, x, &b, &n))
            break;
        runs.push_back({b, n});
    }
    EXPECT_EQ(env.commit(), 0);
    return runs;
}

// Free the runs in x and return them to the bitmaps in x + 1.
void free_now(SpacemanEnv &env, uint64_t x, const std::vector<Span> &runs)
{
    ASSERT_EQ(env.begin(x, false), 0);
    for (const Span &r : runs)
        ASSERT_EQ(spaceman_free(env.nx, r.b, r.n, x), 0);
    ASSERT_EQ(env.commit(), 0);
    // Queued runs may go back to the bitmaps only once the transaction that freed them is durable,
    // so this must come before the drain in x + 1.
    spaceman_set_durable_xid(env.nx, x);
    ASSERT_EQ(env.begin(x + 1, false), 0);
    uint64_t pending = 1;
    // One call need not finish the work, so it is repeated until nothing is pending. The bound of
    // 100 turns a queue that never empties into a failed assertion instead of a hang.
    for (int i = 0; i < 100 && pending; i++)
        spaceman_pending_free_blocks(env.nx, &pending, x + 1);
    ASSERT_EQ(pending, 0u);
    ASSERT_EQ(env.commit(), 0);
}

// A run of count blocks allocated in transaction x and committed, with x + 1 open.
void allocated_in(SpacemanEnv &env, uint64_t count, uint64_t x, uint64_t *b)
{
    // A failed ASSERT returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(env.begin(x, false), 0);
    ASSERT_EQ(spaceman_alloc(env.nx, 0, count, x, b, nullptr), 0);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_EQ(env.begin(x + 1, false), 0);
}

// A run freed in transaction x, committed and durable, with x + 1 open and
// the run still queued.
void freed_durably_in(SpacemanEnv &env, uint64_t b, uint64_t n, uint64_t x)
{
    ASSERT_EQ(env.begin(x, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, b, n, x), 0);
    ASSERT_EQ(env.commit(), 0);
    // From here on a drain may take the run. Leaving x + 1 open lets the caller decide when that
    // drain happens and under which faults.
    spaceman_set_durable_xid(env.nx, x);
    ASSERT_EQ(env.begin(x + 1, false), 0);
}

// Runs a single drain directly and returns the number of blocks it gave back. The lock depends on
// the queue: the internal pool's has its own, the others share sm_free_lock, and it is held for
// the whole call.
uint64_t drain(SpacemanEnv &env, uint32_t q, uint64_t x)
{
    spaceman_t *sm = env.sm();
    pthread_mutex_t *m = q == SFQ_IP ? &sm->sm_ip_lock : &sm->sm_free_lock;
    pthread_mutex_lock(m);
    uint64_t got = spaceman_free_completed(env.nx, sm, q, x);
    pthread_mutex_unlock(m);
    return got;
}

TEST(SpacemanQueue, AdjacentFreesOfOneTransactionMerge)
{
    // Merging has to work on either side of a new run. In the last case 15-19 touches both 10-14
    // and 20-29, so three entries must collapse into one of 20 blocks.
    struct Case {
        const char *name;
        std::vector<Span> frees;
        uint64_t first, count;
    } cases[] = {
        {"10-19 then 20-29", {{10, 10}, {20, 10}}, 10, 20},
        {"20-29 then 10-19", {{20, 10}, {10, 10}}, 10, 20},
        {"three pieces, middle last", {{10, 5}, {20, 10}, {15, 5}}, 10, 20},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpacemanEnv env(chunks(2));
        ASSERT_EQ(env.setup_error, 0);
        // The first block after the internal pool, whose own blocks spaceman_free refuses. These
        // blocks were never allocated, which does not matter here: a free only queues the run, and
        // the bitmaps are not consulted before a drain.
        uint64_t base = env.phys()->sm_ip_start + env.phys()->sm_ip_blocks;
        ASSERT_EQ(env.begin(5, false), 0);
        for (const Span &r : c.frees)
            ASSERT_EQ(spaceman_free(env.nx, base + r.b, r.n, 5), 0);
        auto e = env.queue_entries(SFQ_MAIN);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0].xid, 5u);
        EXPECT_EQ(e[0].paddr, base + c.first);
        EXPECT_EQ(e[0].count, c.count);
        EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, c.count);
        EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_oldest_xid, 5u);
    }
    // Runs of different transactions stay apart.
    SpacemanEnv env(chunks(2));
    uint64_t base = env.phys()->sm_ip_start + env.phys()->sm_ip_blocks;
    ASSERT_EQ(env.begin(5, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, base, 10, 5), 0);
    ASSERT_EQ(env.begin(6, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, base + 10, 10, 6), 0);
    // The runs touch, but a merged entry could carry only one transaction number. It would either
    // hold back the blocks of 5 or release those of 6 before 6 is durable.
    EXPECT_EQ(env.queue_entries(SFQ_MAIN).size(), 2u);
}

TEST(SpacemanQueue, SingleBlockEntryHasNoValueAndDrainsOne)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    uint64_t b = 0;
    ASSERT_NO_FATAL_FAILURE(allocated_in(env, 1, 5, &b));
    ASSERT_EQ(spaceman_free(env.nx, b, 1, 6), 0);
    auto e = env.queue_entries(SFQ_MAIN);
    ASSERT_EQ(e.size(), 1u);
    // Longer runs keep their count in an 8-byte value. A run of one leaves it out, so whoever
    // reads the queue must take a missing value as a count of 1.
    EXPECT_NE(e[0].vlen, 8u);
    EXPECT_EQ(e[0].count, 1u);
    ASSERT_EQ(env.commit(), 0);
    spaceman_set_durable_xid(env.nx, 6);
    ASSERT_EQ(env.begin(7, false), 0);
    EXPECT_EQ(drain(env, SFQ_MAIN, 7), 1u);
    EXPECT_FALSE(env.block_in_use(b));
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanQueue, DrainWaitsForTheDurableTransaction)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t a = 0, b = 0, c = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 10, 5, &a, nullptr), 0);
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 20, 5, &b, nullptr), 0);
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 30, 5, &c, nullptr), 0);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_EQ(env.begin(8, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, a, 10, 8), 0);
    ASSERT_EQ(spaceman_free(env.nx, b, 20, 8), 0);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_EQ(env.begin(9, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, c, 30, 9), 0);
    ASSERT_EQ(env.commit(), 0);

    // With 7 durable, the frees of both 8 and 9 are too new, and all 10 + 20 + 30 blocks stay
    // queued. Moving to 8 releases the first two runs, 30 blocks, and leaves the 30 of transaction
    // 9.
    spaceman_set_durable_xid(env.nx, 7);
    ASSERT_EQ(env.begin(10, false), 0);
    EXPECT_EQ(drain(env, SFQ_MAIN, 10), 0u);
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 60u);
    spaceman_set_durable_xid(env.nx, 8);
    EXPECT_EQ(drain(env, SFQ_MAIN, 10), 30u);
    auto e = env.queue_entries(SFQ_MAIN);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].xid, 9u);
    // The oldest transaction number must move on with the drain, from 8 to 9, to match what is
    // left in the queue.
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_oldest_xid, 9u);
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 30u);
    EXPECT_TRUE(env.block_in_use(c));
    EXPECT_FALSE(env.block_in_use(a));
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanQueue, HugeRunReturnsFourChunksAtATime)
{
    SpacemanEnv env(chunks(12));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t b = CB;
    // The hint starts the run on a chunk boundary, so it covers chunks 1 to 10 exactly and the
    // unmap sizes below come out as whole chunks.
    ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, 10 * CB, 5, &b, nullptr), 0);
    ASSERT_EQ(b, CB);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_NO_FATAL_FAILURE(freed_durably_in(env, b, 10 * CB, 6));
    // Drops what setup and the earlier commits logged, so that the unmaps counted below come from
    // the drain.
    env.dev.clear_log();
    EXPECT_EQ(drain(env, SFQ_MAIN, 7), 10 * CB);
    std::vector<uint64_t> unmaps;
    // Unmaps inside chunk 0 are left out because the run starts at CB. The log counts unmaps in
    // bytes, hence the division by the block size.
    for (const DevRecord &r : env.dev.log())
        if (r.op == DevOp::Unmap && r.blkno >= CB)
            unmaps.push_back(r.count / env.bs());
    EXPECT_EQ(unmaps, (std::vector<uint64_t>{4 * CB, 4 * CB, 2 * CB}));
    EXPECT_EQ(env.check_counts(), "");
    EXPECT_TRUE(env.queue_entries(SFQ_MAIN).empty());
}

TEST(SpacemanQueue, TransactionStartDrainsOldEntries)
{
    // ahead is the distance from the freeing transaction, 6, to the one being started. The limit
    // is 8, or 32 on an untrusted container, and must be exceeded: starting 14 keeps the entries
    // and 15 drains them, while for an untrusted one 38 keeps and 39 drains.
    struct Case {
        bool untrusted;
        uint64_t ahead;
        bool drained;
    } cases[] = {{false, 8, false}, {false, 9, true}, {true, 32, false}, {true, 33, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ahead);
        SpacemanEnv env(chunks(2));
        ASSERT_EQ(env.setup_error, 0);
        env.nx->nx_untrusted = c.untrusted;
        const uint64_t X = 5;
        // An internal-pool block and a main run, both freed in X.
        ASSERT_EQ(env.begin(X, false), 0);
        uint64_t ip = 0, b = 0;
        ASSERT_EQ(spaceman_ip_block_alloc(env.nx, env.sm(), X, &ip), 0);
        ASSERT_EQ(spaceman_alloc(env.nx, 0, 3, X, &b, nullptr), 0);
        ASSERT_EQ(env.commit(), 0);
        ASSERT_EQ(env.begin(X + 1, false), 0);
        ASSERT_EQ(spaceman_ip_free(env.nx, env.sm(), ip, X + 1), 0);
        ASSERT_EQ(spaceman_free(env.nx, b, 3, X + 1), 0);
        ASSERT_EQ(env.commit(), 0);
        spaceman_set_durable_xid(env.nx, X + 1);
        // Matching both transaction and address singles out this entry, so the check does not
        // depend on what else the internal pool's queue holds.
        auto ip_entry_left = [&]() {
            for (const auto &e : env.queue_entries(SFQ_IP))
                if (e.xid == X + 1 && e.paddr == ip)
                    return true;
            return false;
        };
        ASSERT_TRUE(ip_entry_left());
        ASSERT_EQ(env.begin(X + 1 + c.ahead), 0);  // runs spaceman_tx_start
        EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, c.drained ? 0u : 3u);
        EXPECT_EQ(ip_entry_left(), !c.drained);
        ASSERT_EQ(env.commit(), 0);
        EXPECT_EQ(env.check_counts(), "");
    }
}

TEST(SpacemanAlloc, SummariesSteerRequestsOfEightOrMore)
{
    SpacemanEnv env(chunks(3));
    ASSERT_EQ(env.setup_error, 0);
    auto runs = fill_all(env, 5);
    // A hole of 7 in the middle of chunk 0, and chunk 2 entirely free.
    const uint64_t hole = CB / 2;
    free_now(env, 6, {{hole, 7}, {2 * CB, CB}});
    ASSERT_EQ(env.check_counts(), "");
    // Seven blocks fit the hole in chunk 0. Eight do not, and the search must move on to the free
    // chunk 2.
    struct Case {
        uint64_t count;
        uint64_t expect;
    } cases[] = {{7, hole}, {8, 2 * CB}};
    uint64_t x = 10;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count);
        // Both searches have to begin at chunk 0, or the first one could miss the hole. FIND_ONLY
        // allocates nothing, so the second case sees the same layout as the first.
        env.sm()->sm_cursor[SM_DEV_MAIN] = 0;
        ASSERT_EQ(env.begin(x, false), 0);
        uint64_t b = 0;
        ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_FIND_ONLY, c.count, x, &b, nullptr), 0);
        EXPECT_EQ(b, c.expect);
        ASSERT_EQ(env.commit(), 0);
        x++;
    }
}

TEST(SpacemanAlloc, RunsAcrossChunksAndLongestWithOutCount)
{
    SpacemanEnv env(chunks(3));
    ASSERT_EQ(env.setup_error, 0);
    fill_all(env, 5);
    // 5 at the end of chunk 0 and 5 at the start of chunk 1; elsewhere two
    // runs of 6 (the first found wins) and one of 3.
    free_now(env, 6, {{CB - 5, 5}, {CB, 5}, {CB + 100, 6}, {CB + 200, 3}, {2 * CB + 50, 6}});
    ASSERT_EQ(env.check_counts(), "");
    ASSERT_EQ(env.begin(10, false), 0);
    env.sm()->sm_cursor[SM_DEV_MAIN] = 0;
    uint64_t b = 0;
    // No single chunk has ten free blocks in a row here. The request fits only if the 5 at the end
    // of chunk 0 and the 5 at the start of chunk 1 are seen as one run.
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 10, 10, &b, nullptr), 0);
    EXPECT_EQ(b, CB - 5);
    EXPECT_EQ(env.check_counts(), "");
    // No run of 20: the longest, first on ties, with its count.
    uint64_t n = 0;
    b = 0;
    // Runs of 6, 3 and 6 are left. The out count allows a shorter result, and CB + 100 is met
    // before the equally long run at 2 * CB + 50.
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 20, 10, &b, &n), 0);
    EXPECT_EQ(b, CB + 100);
    EXPECT_EQ(n, 6u);
    // Without an out count nothing fits.
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 20, 10, &b, nullptr), ZE_ENOSPC);
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanAlloc, FullDeviceAllocatesAfterDrainingDurableFrees)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    auto runs = fill_all(env, 5);
    ASSERT_FALSE(runs.empty());
    // Two transactions free 40 blocks each; only the first is durable.
    ASSERT_EQ(env.begin(6, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, runs[0].b, 40, 6), 0);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_EQ(env.begin(7, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, runs[0].b + 40, 40, 7), 0);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_EQ(env.begin(8, false), 0);
    uint64_t b = 0;
    // All 80 freed blocks are queued, but neither transaction is durable yet, so draining cannot
    // help and the device still counts as full.
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 10, 8, &b, nullptr), ZE_ENOSPC);
    spaceman_set_durable_xid(env.nx, 6);
    // One drain returns transaction 6; transaction 7 stays queued.
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 30, 8, &b, nullptr), 0);
    EXPECT_EQ(b, runs[0].b);
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 40u);
    // The rest of transaction 6 but nothing of 7: 11 blocks do not fit.
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 11, 8, &b, nullptr), ZE_ENOSPC);
    spaceman_set_durable_xid(env.nx, 7);
    // The 10 left of transaction 6 and the 40 of 7 now form one run.
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 40, 8, &b, nullptr), 0);
    // The free run is now 10 + 40 blocks starting 30 past the first block, and the request takes
    // its first 40.
    EXPECT_EQ(b, runs[0].b + 30);
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 0u);
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanAlloc, BlockedOutRangeIsNeverHandedOut)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    // The range runs from CB - 100 up to CB + 200, so it has to be honoured on both sides of a
    // chunk boundary.
    const uint64_t bo = CB - 100, bo_n = 300;
    env.nx->nx_raw->nx_blocked_out_prange = {bo, bo_n};
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t b = bo + 10;
    ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, 4, 5, &b, nullptr), 0);
    // A hint inside the range is moved to the first block after it, not refused.
    EXPECT_EQ(b, bo + bo_n);
    for (;;) {
        uint64_t n = 0;
        b = 0;
        if (spaceman_alloc(env.nx, 0, 1000, 5, &b, &n))
            break;
        // A run may end right at the range or begin right after it, but not overlap it. The loop
        // goes on until the allocator has nothing more to give, so both edges get tested.
        EXPECT_TRUE(b + n <= bo || b >= bo + bo_n) << b << "+" << n;
    }
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanAlloc, ArgumentsAndReadOnly)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t b = 0;
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 0, 5, &b, nullptr), ZE_EINVAL);
    EXPECT_EQ(spaceman_alloc(env.nx, 0, ~0ull, 5, &b, nullptr), ZE_EINVAL);
    // Transaction 4 is older than the open transaction 5, so it may not change anything. The same
    // number is accepted with FIND_ONLY, which only searches.
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 1, 4, &b, nullptr), ZE_EINVAL);
    EXPECT_EQ(spaceman_alloc(env.nx, SM_ALLOC_FIND_ONLY, 1, 4, &b, nullptr), 0);
    // This asks for the whole device, part of which the container's own structures already occupy.
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 2 * CB, 5, &b, nullptr), ZE_ENOSPC);
    // Three runs that may not be freed: block 0, a block of the internal pool, and a run of 2
    // whose second block lies past the end of the device.
    EXPECT_EQ(spaceman_free(env.nx, 0, 1, 5), ZE_EINVAL);
    EXPECT_EQ(spaceman_free(env.nx, env.phys()->sm_ip_start, 1, 5), ZE_EINVAL);
    EXPECT_EQ(spaceman_free(env.nx, 2 * CB - 1, 2, 5), ZE_EINVAL);
    EXPECT_EQ(spaceman_reserve(env.nx, 0, 5), ZE_EINVAL);
    // Set last, because the flag stays on for the rest of the test and makes allocation fail.
    env.nx->nx_readonly = 1;
    EXPECT_EQ(spaceman_alloc(env.nx, 0, 1, 5, &b, nullptr), ZE_EROFS);
}

TEST(SpacemanAlloc, VolumeQuotaReserveAndUnderflows)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    SmVolume *v = env.add_volume(1026);
    ASSERT_EQ(spaceman_fs_bounds_set(env.nx, v->fs(), 8, 100), 0);
    EXPECT_EQ(env.phys()->sm_fs_reserve_block_count, 8u);
    EXPECT_EQ(spaceman_fs_bounds_set(env.nx, v->fs(), 8, 100), ZE_EINVAL);
    ASSERT_EQ(env.begin(5, false), 0);

    // With a quota of 100, five blocks are left. Six are refused outright, but with an out count
    // the request is cut down to 5.
    v->alloc_count = 95;
    uint64_t b = 0, n = 0;
    EXPECT_EQ(spaceman_alloc(v->fs(), 0, 6, 5, &b, nullptr), ZE_EDQUOT);
    ASSERT_EQ(spaceman_alloc(v->fs(), 0, 6, 5, &b, &n), 0);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(v->alloc_count, 100u);

    // Reserve 8 with 4 allocated: 10 more blocks use the 4 left of it.
    v->alloc_count = 4;
    v->quota = 0;
    // The reserve of 8 is already counted in full by the container, and 4 of it are in use.
    // Growing from 4 to 14 blocks uses up the other 4; the remaining 6 lie beyond the reserve.
    env.phys()->sm_fs_reserve_alloc_count = 4;
    ASSERT_EQ(spaceman_alloc(v->fs(), 0, 10, 5, &b, nullptr), 0);
    EXPECT_EQ(env.phys()->sm_fs_reserve_alloc_count, 8u);
    EXPECT_EQ(v->alloc_count, 14u);
    EXPECT_GT(v->dirties, 0u);
    // Freeing 10 of them gives back the 4 inside the reserve.
    ASSERT_EQ(spaceman_free(v->fs(), b, 10, 5), 0);
    EXPECT_EQ(v->alloc_count, 4u);
    EXPECT_EQ(env.phys()->sm_fs_reserve_alloc_count, 4u);

    LogCapture log;
    ASSERT_EQ(spaceman_reserve(v->fs(), 3, 5), 0);
    EXPECT_EQ(v->reserved, 3u);
    EXPECT_EQ(env.sm()->sm_reserved[SM_DEV_MAIN], 3u);
    // Giving back 5 when 3 are reserved is not an error: both the container's and the volume's
    // figure stop at zero instead of wrapping round, and each logs its own message.
    EXPECT_EQ(spaceman_unreserve(v->fs(), 5), 0);
    EXPECT_EQ(v->reserved, 0u);
    EXPECT_EQ(env.sm()->sm_reserved[SM_DEV_MAIN], 0u);
    EXPECT_TRUE(log.contains("reserved space underflow: 3 (5)"));
    EXPECT_TRUE(log.contains("fs reserved space underflow: 3 (5)"));

    // Reserve beyond what the container holds, then clear the bounds.
    EXPECT_EQ(spaceman_reserve(env.nx, 4 * CB, 5), ZE_ENOSPC);
    // The volume still has 4 blocks allocated. That is logged, but the bounds are cleared all the
    // same.
    ASSERT_EQ(spaceman_fs_bounds_clear(env.nx, v->fs()), 0);
    EXPECT_TRUE(log.contains("alloc block count is not zero"));
    EXPECT_EQ(v->reserve, 0u);
    EXPECT_EQ(env.phys()->sm_fs_reserve_block_count, 0u);
    EXPECT_EQ(env.phys()->sm_fs_reserve_alloc_count, 0u);
    SmVolume *w = env.add_volume(1027);
    // A reserve may not exceed the quota. In the next call a quota of 0 means no limit, so that
    // check passes and the request fails for lack of space instead.
    EXPECT_EQ(spaceman_fs_bounds_set(env.nx, w->fs(), 10, 5), ZE_EINVAL);
    EXPECT_EQ(spaceman_fs_bounds_set(env.nx, w->fs(), 4 * CB, 0), ZE_ENOSPC);
}

TEST(SpacemanAlloc, StatusOfQueuedFreesIsNotAllocated)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    uint64_t b = 0;
    ASSERT_NO_FATAL_FAILURE(allocated_in(env, 10, 5, &b));
    int st = -1;
    ASSERT_EQ(spaceman_is_allocated(env.nx, b, 10, &st), 0);
    EXPECT_EQ(st, 1);
    // Queues two blocks in the middle. A range that touches them no longer reports as allocated,
    // while the four blocks before them still do.
    ASSERT_EQ(spaceman_free(env.nx, b + 4, 2, 6), 0);
    ASSERT_EQ(spaceman_is_allocated(env.nx, b, 10, &st), 0);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(spaceman_is_allocated(env.nx, b, 4, &st), 0);
    EXPECT_EQ(st, 1);
    uint64_t fc = 0;
    ASSERT_EQ(spaceman_range_status(env.nx, env.sm(), b, 20, &fc), 0);
    // The two queued blocks do not change this figure. It goes by the bitmaps, where a queued
    // block stays set until it is drained.
    EXPECT_EQ(fc, 10u);
    EXPECT_EQ(spaceman_range_status(env.nx, env.sm(), 2 * CB - 1, 2, &fc), ZE_EINVAL);
}

TEST(SpacemanAlloc, DemoModeFrees)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t before = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 4, 5, &before, nullptr), 0);
    ASSERT_EQ(env.reload(), 0);
    // The mount keeps a copy as it was.
    obj_t *copy = nullptr;
    // The copy is taken after the first allocation and before the second, and that difference
    // decides how each run is freed below.
    ASSERT_EQ(obj_copy(&env.sm()->sm_obj, &copy), 0);
    env.nx->nx_spaceman_demo = reinterpret_cast<spaceman_t *>(copy);
    env.nx->nx_demo_mode = 1;
    ASSERT_EQ(env.begin(7, false), 0);
    uint64_t after = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 4, 7, &after, nullptr), 0);
    uint64_t free0 = env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count;
    // This run was in use when the copy was made, so the free reports success but leaves the
    // bitmaps and counts alone.
    ASSERT_EQ(spaceman_free(env.nx, before, 4, 7), 0);
    EXPECT_TRUE(env.block_in_use(before));
    EXPECT_EQ(env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count, free0);
    // This run is newer than the copy. It goes straight back to the bitmaps without passing
    // through the queue.
    ASSERT_EQ(spaceman_free(env.nx, after, 4, 7), 0);
    EXPECT_FALSE(env.block_in_use(after));
    EXPECT_EQ(env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count, free0 + 4);
    EXPECT_TRUE(env.queue_entries(SFQ_MAIN).empty());
    EXPECT_EQ(env.check_counts(), "");
    // The container must stop pointing at the copy before the copy is invalidated and released.
    env.nx->nx_spaceman_demo = nullptr;
    obj_invalidate(copy);
    obj_release(copy);
}

TEST(SpacemanFaults, TransientDrainFailureKeepsTheEntry)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t b = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 10, 5, &b, nullptr), 0);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_NO_FATAL_FAILURE(freed_durably_in(env, b, 10, 6));
    // The cib must come from the device, and that read fails.
    btree_drop_clean(env.oc);
    // Call numbers count from the creation of the device, so the fault is set relative to the
    // reads made so far and hits the next one.
    env.dev.fail(DevOp::Read, env.dev.calls(DevOp::Read) + 1, ZE_EIO);
    EXPECT_EQ(drain(env, SFQ_MAIN, 7), 0u);
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 10u);
    EXPECT_EQ(env.queue_entries(SFQ_MAIN).size(), 1u);
    EXPECT_TRUE(env.block_in_use(b));
    env.dev.clear_faults();
    EXPECT_EQ(drain(env, SFQ_MAIN, 7), 10u);
    EXPECT_FALSE(env.block_in_use(b));
    EXPECT_EQ(env.check_counts(), "");
}

// A run across two chunks whose drain fails at each device read in turn:
// what was cleared before the failure leaves the queue, the rest stays, and
// the retry neither sees a double free nor loses a block.
TEST(SpacemanFaults, DrainFailingHalfwayKeepsOnlyWhatWasNotReturned)
{
    bool partial_seen = false;
    // Each round starts afresh and fails a later read. The loop ends at the first k that the drain
    // never reaches, which means every read has had its turn.
    for (unsigned k = 1; k < 20; k++) {
        SCOPED_TRACE(k);
        SpacemanEnv env(chunks(2));
        ASSERT_EQ(env.setup_error, 0);
        ASSERT_EQ(env.begin(5, false), 0);
        // Five blocks on each side of the chunk boundary, so the drain has to clear bits in two
        // bitmaps and can fail between them.
        uint64_t b = CB - 5;
        ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, 10, 5, &b, nullptr), 0);
        ASSERT_EQ(b, CB - 5);
        ASSERT_EQ(env.commit(), 0);
        ASSERT_NO_FATAL_FAILURE(freed_durably_in(env, b, 10, 6));
        btree_drop_clean(env.oc);
        const uint64_t corrupt0 = nx_corruption_count();
        const uint64_t target = env.dev.calls(DevOp::Read) + k;
        env.dev.fail(DevOp::Read, target, ZE_EIO);
        uint64_t first = drain(env, SFQ_MAIN, 7);
        // Has to be worked out before the second drain, whose own reads would push the count past
        // the target.
        bool injected = env.dev.calls(DevOp::Read) >= target;
        env.dev.clear_faults();
        // The queue's counter and the sum of its entries must both shrink by what was returned. If
        // 5 blocks went back, a single entry of 5 is left to retry.
        EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 10 - first);
        EXPECT_EQ(env.queue_sum(SFQ_MAIN), 10 - first);
        uint64_t second = first < 10 ? drain(env, SFQ_MAIN, 7) : 0;
        EXPECT_EQ(first + second, 10u);
        EXPECT_EQ(nx_corruption_count(), corrupt0) << "a retried drain read as a double free";
        for (uint64_t i = 0; i < 10; i++)
            EXPECT_FALSE(env.block_in_use(b + i));
        EXPECT_EQ(env.check_counts(), "");
        // Guards against passing for the wrong reason: at least one round must have returned some
        // of the ten blocks but not all.
        partial_seen |= first > 0 && first < 10;
        if (!injected)
            break;
    }
    EXPECT_TRUE(partial_seen) << "no read failed between the two chunks";
}

TEST(SpacemanFaults, CorruptQueuedRunIsDroppedWithItsMessage)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    // Chunk 1 has never been allocated from: it has no bitmap.
    ASSERT_NO_FATAL_FAILURE(freed_durably_in(env, CB + 10, 5, 6));
    LogCapture log;
    // Unlike a failed read, this cannot be cured by a retry, so the entry leaves the queue and
    // only the message records it.
    drain(env, SFQ_MAIN, 7);
    EXPECT_TRUE(log.contains("sfq 1 error freeing"));
    EXPECT_EQ(env.phys()->sm_fq[SFQ_MAIN].sfq_count, 0u);
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanFaults, DoubleFreeDoesNotInflateCounts)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    uint64_t b = 0;
    ASSERT_NO_FATAL_FAILURE(allocated_in(env, 10, 5, &b));
    spaceman_t *sm = env.sm();
    uint64_t f0 = env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count;
    // spaceman_freed clears bitmap bits directly, without the queue, and is called with sm_lock
    // held.
    pthread_mutex_lock(&sm->sm_lock);
    EXPECT_EQ(spaceman_freed(env.nx, sm, b, 6, 6), 0);
    // Half of this run is already free.
    EXPECT_EQ(spaceman_freed(env.nx, sm, b + 3, 7, 6), ZE_ECORRUPT);
    pthread_mutex_unlock(&sm->sm_lock);
    // The second run covers b + 3 to b + 9, of which three blocks were already free. Only the four
    // others may be counted: 6 + 4 = 10, not 13.
    EXPECT_EQ(env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count, f0 + 10);
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanFaults, FailedMarkingUndoesTheCall)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    spaceman_t *sm = env.sm();
    // Chunk 0's cib and bitmap are already in this transaction.
    uint64_t b = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 1, 5, &b, nullptr), 0);
    // Use up the internal pool: chunk 1 then cannot get its bitmap.
    std::vector<uint64_t> ip;
    for (uint64_t x; spaceman_ip_block_alloc(env.nx, sm, 5, &x) == 0;)
        ip.push_back(x);
    uint64_t f0 = env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count;
    ASSERT_EQ(spaceman_reserve(env.nx, 20, 5), 0);
    uint64_t r0 = sm->sm_reserved[SM_DEV_MAIN];
    b = CB - 10;
    // Ten blocks lie in chunk 0 and ten in chunk 1. The first half can be marked, the second
    // cannot, and the call must then take back the first half along with its effect on the free
    // count and the reservation.
    EXPECT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT | SM_ALLOC_RESERVED, 20, 5, &b, nullptr), ZE_ENOSPC);
    EXPECT_EQ(env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count, f0);
    EXPECT_EQ(sm->sm_reserved[SM_DEV_MAIN], r0);
    EXPECT_FALSE(env.block_in_use(CB - 10));
    EXPECT_EQ(env.check_counts(), "");
}

TEST(SpacemanFigures, InfoStatsAndFlushAdvice)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    uint32_t bs = 0;
    uint64_t total = 0, reserve = 0, quota = 0, fr = 0, used = 0, avail = 0;
    int limited = 0;
    ASSERT_EQ(spaceman_info(env.nx, &bs, &total, &reserve, &quota, &fr, &used), 0);
    EXPECT_EQ(bs, 4096u);
    EXPECT_EQ(total, 2 * CB);
    EXPECT_EQ(fr, env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count);
    EXPECT_EQ(used, total - fr);
    SmVolume *v = env.add_volume(1026);
    ASSERT_EQ(spaceman_fs_bounds_set(env.nx, v->fs(), 100, 1000), 0);
    v->alloc_count = 40;
    ASSERT_EQ(spaceman_info(v->fs(), &bs, &total, &reserve, &quota, &fr, &used), 0);
    EXPECT_EQ(total, 1000u);
    EXPECT_EQ(reserve, 100u);
    EXPECT_EQ(quota, 1000u);
    // For a volume with a quota, the quota stands in for the total: 1000 - 40 = 960, well below
    // what the container has free.
    EXPECT_EQ(fr, 960u);
    EXPECT_EQ(used, 40u);
    ASSERT_EQ(spaceman_space_stats(v->fs(), &total, &avail, &limited), 0);
    EXPECT_EQ(avail, 960u);
    EXPECT_EQ(limited, 0);
    EXPECT_EQ(spaceman_needs_flush(env.nx), 0);
    // A main queue above a thirty-second of the device asks for a commit.
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t base = env.phys()->sm_ip_start + env.phys()->sm_ip_blocks;
    // A thirty-second of 65536 blocks is 2048, so 2049 is the smallest queue that exceeds it.
    ASSERT_EQ(spaceman_free(env.nx, base, 2 * CB / 32 + 1, 5), 0);
    EXPECT_EQ(spaceman_needs_flush(env.nx), 1);
}

TEST(SpacemanCheckpoint, TraverseHoldsWritesAndReleases)
{
    SpacemanEnv env(chunks(2));
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(env.begin(5, false), 0);
    uint64_t b = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, 0, 3, 5, &b, nullptr), 0);
    // Puts an entry in the main queue, so that the checkpoint has a queue tree to handle besides
    // the space manager itself.
    ASSERT_EQ(spaceman_free(env.nx, b, 3, 5), 0);
    tx_standin_checkpoint_reset(0, 0);
    spaceman_t *sm = env.sm();
    // Phase 1 takes the holds, phase 2 writes and phase 3 releases the holds again.
    for (int phase = 1; phase <= 3; phase++)
        ASSERT_EQ(spaceman_checkpoint_traverse(env.nx, nullptr, sm, phase), 0) << phase;
    const auto &w = tx_standin_checkpoint_writes();
    ASSERT_GE(w.size(), 2u);
    // The space manager is written first, then the queue trees, beginning with the internal pool's
    // if it has one.
    EXPECT_EQ(w[0], env.sm_oid);
    EXPECT_EQ(w[1], env.phys()->sm_fq[SFQ_IP].sfq_tree_oid ? env.phys()->sm_fq[SFQ_IP].sfq_tree_oid
                                                            : env.phys()->sm_fq[SFQ_MAIN].sfq_tree_oid);
    EXPECT_FALSE(sm->sm_obj.o_flags & OBJ_F_CHECKPOINT_HOLD);
    tx_standin_checkpoint_reset(1, ZE_EIO);
    EXPECT_EQ(spaceman_checkpoint_traverse(env.nx, nullptr, sm, 2), ZE_EIO);
    tx_standin_checkpoint_reset(0, 0);
    // A done phase whose first release fails still releases the trees' holds.
    ASSERT_EQ(spaceman_checkpoint_traverse(env.nx, nullptr, sm, 1), 0);
    obj_t *tree = sm->sm_fq_tree[SFQ_MAIN];
    ASSERT_TRUE(tree && (tree->o_flags & OBJ_F_CHECKPOINT_HOLD));
    // Dropping this hold by hand makes phase 3 fail on its first release. It must still go on to
    // the trees and report the error at the end; stopping early would leave the tree held.
    ASSERT_EQ(obj_ephemeral_unhold(&sm->sm_obj), 0);
    EXPECT_EQ(spaceman_checkpoint_traverse(env.nx, nullptr, sm, 3), ZE_EINVAL);
    EXPECT_FALSE(tree->o_flags & OBJ_F_CHECKPOINT_HOLD);
}

} // namespace
