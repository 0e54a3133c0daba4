// Model test of allocation and freeing over many transactions: an interval
// model of allocated blocks and a per-block record of queued frees, with the
// durable transaction lagging one to three behind.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "nx/core_util.h"
#include "nx/spaceman_internal.h"
#include "tests/common/test_env.h"
#include "tests/support/spaceman_fixture.h"

using namespace zemt_test;

namespace {

struct Model {
    std::map<uint64_t, uint64_t> alloc;         // first block -> count
    std::map<uint64_t, uint64_t> freed_in;      // block -> transaction that freed it (not yet reusable)
    uint64_t allocated = 0;

    // Empty when [b, b + n) may be handed out at durable transaction d.
    std::string check_new(uint64_t b, uint64_t n, uint64_t d)
    {
        auto it = alloc.upper_bound(b);
        if (it != alloc.begin()) {
            auto pr = std::prev(it);
            if (pr->first + pr->second > b)
                return "overlaps allocated run at " + std::to_string(pr->first);
        }
        if (it != alloc.end() && it->first < b + n)
            return "overlaps allocated run at " + std::to_string(it->first);
        for (uint64_t i = b; i < b + n; i++) {
            auto f = freed_in.find(i);
            if (f == freed_in.end())
                continue;
            if (f->second > d)
                return "block " + std::to_string(i) + " freed in " + std::to_string(f->second) +
                       " reused at durable " + std::to_string(d);
            freed_in.erase(f);
        }
        return "";
    }
    void add(uint64_t b, uint64_t n)
    {
        alloc[b] = n;
        allocated += n;
    }
};

TEST(SpacemanModel, NoDoubleAllocationNoEarlyReuseCountsAgree)
{
    SpacemanEnvOptions o;
    // Enough chunks that the internal pool (three blocks per chunk and cib)
    // covers the copies a durable transaction lagging three behind keeps.
    o.block_count = 24 * 32768 + 777;
    SpacemanEnv env(o);
    ASSERT_EQ(env.setup_error, 0);
    std::mt19937_64 rng(zemt_test::seed());
    Model m;
    const uint64_t bc = o.block_count;
    const unsigned txs = 1000 * zemt_test::scale();
    uint64_t durable = 0;
    uint64_t x = 10;
    unsigned allocs = 0, no_space = 0;
    for (unsigned t = 0; t < txs; t++, x++) {
        ASSERT_EQ(env.begin(x), 0) << "tx " << x;
        unsigned ops = 1 + rng() % 6;
        for (unsigned k = 0; k < ops; k++) {
            bool full = m.allocated > bc / 2;
            if (!full && (m.alloc.empty() || rng() % 3 != 0)) {
                uint64_t want = rng() % 8 == 0 ? 100 + rng() % 400 : 1 + rng() % 40;
                uint32_t flags = 0;
                uint64_t first = 0, got = 0;
                bool partial = rng() % 3 == 0;
                if (rng() % 4 == 0) {
                    flags |= SM_ALLOC_HINT;
                    first = rng() % bc;
                }
                if (rng() % 5 == 0) {
                    if (spaceman_reserve(env.nx, want, x) != 0)
                        continue;
                    flags |= SM_ALLOC_RESERVED;
                }
                int err = spaceman_alloc(env.nx, flags, want, x, &first, partial ? &got : nullptr);
                if (flags & SM_ALLOC_RESERVED && err)
                    spaceman_unreserve(env.nx, want);
                if (err) {
                    ASSERT_EQ(err, ZE_ENOSPC);
                    no_space++;
                    continue;
                }
                allocs++;
                uint64_t n = partial ? got : want;
                ASSERT_GT(n, 0u);
                ASSERT_LE(n, want);
                if (partial && n < want && (flags & SM_ALLOC_RESERVED))
                    spaceman_unreserve(env.nx, want - n);
                ASSERT_LE(first + n, bc);
                std::string why = m.check_new(first, n, durable);
                ASSERT_EQ(why, "") << "tx " << x << " run " << first << "+" << n;
                m.add(first, n);
            } else if (!m.alloc.empty()) {
                auto it = m.alloc.begin();
                std::advance(it, rng() % m.alloc.size());
                uint64_t b = it->first, n = it->second;
                // Free the whole run or a piece of it.
                uint64_t off = n > 1 && rng() % 2 ? rng() % n : 0;
                uint64_t len = 1 + rng() % (n - off);
                ASSERT_EQ(spaceman_free(env.nx, b + off, len, x), 0);
                m.alloc.erase(it);
                m.allocated -= n;
                if (off)
                    m.add(b, off);
                if (off + len < n)
                    m.add(b + off + len, n - off - len);
                for (uint64_t i = b + off; i < b + off + len; i++)
                    m.freed_in[i] = x;
            }
        }
        ASSERT_EQ(env.commit(), 0);
        uint64_t lag = 1 + rng() % 3;
        if (x > lag && x - lag > durable)
            durable = x - lag;
        spaceman_set_durable_xid(env.nx, durable);

        ASSERT_EQ(env.check_counts(), "") << "after tx " << x;
        spaceman_phys_t *p = env.phys();
        for (uint32_t q = SFQ_IP; q <= SFQ_MAIN; q++)
            ASSERT_EQ(p->sm_fq[q].sfq_count, env.queue_sum(q)) << "queue " << q << " after tx " << x;
        // Every block the model holds is in use in the bitmaps.
        if (t % 50 == 0) {
            for (const auto &[b, n] : m.alloc) {
                int st = 0;
                ASSERT_EQ(spaceman_check_allocation_status_internal(env.nx, env.sm(), 0, b, n, &st, nullptr), 0);
                ASSERT_EQ(st, 1) << "run " << b << "+" << n;
            }
        }
    }
    // The device never fills up: every allocation should have succeeded.
    EXPECT_EQ(no_space, 0u);
    EXPECT_GT(allocs, txs);
    // Give everything back and let it all drain.
    x++;
    ASSERT_EQ(env.begin(x), 0);
    for (const auto &[b, n] : m.alloc)
        ASSERT_EQ(spaceman_free(env.nx, b, n, x), 0);
    ASSERT_EQ(env.commit(), 0);
    spaceman_set_durable_xid(env.nx, x);
    x++;
    ASSERT_EQ(env.begin(x), 0);
    uint64_t pending = 0;
    for (int i = 0; i < 10000; i++) {
        int got = spaceman_pending_free_blocks(env.nx, &pending, x);
        if (got <= 0 && pending == 0)
            break;
    }
    EXPECT_EQ(pending, 0u);
    ASSERT_EQ(env.commit(), 0);
    EXPECT_EQ(env.check_counts(), "");
    EXPECT_EQ(env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count,
              bc - 1 - env.mp.mp_xp_desc_blocks - env.mp.mp_xp_data_blocks - env.mp.mp_ip_bm_area_blocks -
                  env.mp.mp_ip_blocks);
}

} // namespace
