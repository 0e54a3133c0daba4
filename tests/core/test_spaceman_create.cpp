// Space manager creation, loading, geometry, the metazone and the internal pool.
#include <gtest/gtest.h>

#include <cstring>

#include "nx/core_bitmap.h"
#include "nx/core_util.h"
#include "nx/spaceman_internal.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/spaceman_fixture.h"

using namespace zemt_test;

namespace {

// Blocks laid out at format: block 0, both checkpoint areas, the IP bitmap
// area and the internal pool; everything else is free.
uint64_t expected_free(const nx_metadata_params_t &mp)
{
    // The leading 1 is block 0. The remaining terms are the sizes create was given in mp, so the
    // same formula serves any block size and device size.
    return mp.mp_main_blocks - 1 - mp.mp_xp_desc_blocks - mp.mp_xp_data_blocks - mp.mp_ip_bm_area_blocks -
           mp.mp_ip_blocks;
}

// A freshly created manager and one read back from the device must give the same answers, so the
// free count and the bitmap totals are compared on both sides of the reload.
TEST(SpacemanCreate, CreateThenLoadAcceptsAndCountsTheLayout)
{
    struct Case {
        const char *name;
        uint32_t bs;
        uint64_t bytes;
    } cases[] = {
        {"1 GiB", 4096, 1ull << 30},
        {"300 GiB", 4096, 300ull << 30},
        {"1 GiB at 16 KiB blocks", 16384, 1ull << 30},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpacemanEnvOptions o;
        o.block_size = c.bs;
        // The block count follows from the case: 1 GiB is 262144 blocks of 4096 bytes but 65536
        // blocks of 16384 bytes.
        o.block_count = c.bytes / c.bs;
        SpacemanEnv env(o);
        ASSERT_EQ(env.setup_error, 0);
        spaceman_phys_t *p = env.phys();
        EXPECT_EQ(p->sm_dev[SM_DEV_MAIN].sd_free_count, expected_free(env.mp));
        EXPECT_EQ(env.check_counts(), "");
        ASSERT_EQ(env.reload(), 0);
        // The pointer is fetched again because the reload replaces the loaded space manager, and
        // the old one must not be used after it.
        p = env.phys();
        EXPECT_EQ(p->sm_dev[SM_DEV_MAIN].sd_free_count, expected_free(env.mp));
        EXPECT_EQ(env.check_counts(), "");
        // Block 0 and the areas are in use, the block after the pool is not.
        EXPECT_TRUE(env.block_in_use(0));
        // The last block of the pool and the one right after it are tested as a pair, so an area
        // marked one block too short or too long shows up.
        EXPECT_TRUE(env.block_in_use(p->sm_ip_start + p->sm_ip_blocks - 1));
        EXPECT_FALSE(env.block_in_use(p->sm_ip_start + p->sm_ip_blocks));
        EXPECT_EQ(p->sm_ip_bm_xid_offset, 336u);
    }
}

// The sizes change at exact device sizes, so the cases sit on a threshold or one block below it.
// At 14 GiB less one block the zone is still 512 MiB, and at 14 GiB it becomes 1 GiB.
TEST(SpacemanCreate, MetazoneBounds)
{
    constexpr uint64_t GiB = 1ull << 30, MiB = 1ull << 20;
    struct Case {
        uint64_t blocks;
        bool exists;
        uint64_t size;
    } cases[] = {
        {6 * GiB / 4096, true, 512 * MiB},
        {6 * GiB / 4096 - 1, false, 0},
        {14 * GiB / 4096 - 1, true, 512 * MiB},
        {14 * GiB / 4096, true, 1 * GiB},
        {58 * GiB / 4096, true, 2 * GiB},
        {234 * GiB / 4096 - 1, true, 4 * GiB},
        {234 * GiB / 4096, true, 6 * GiB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        spaceman_metazone_t mz = spaceman_metazone_compute(4096, c.blocks);
        EXPECT_EQ(bool(mz.exists), c.exists);
        // Without a metazone the bounds are not checked, so the zero size in that row is a
        // placeholder.
        if (!c.exists)
            continue;
        uint64_t n = c.size / 4096;
        // The zone fills the end of the device and is split in two equal halves, encrypted first.
        // For 6 GiB, n is 131072, start is 1441792, the halves meet at 1507328 and the end is
        // 1572864.
        EXPECT_EQ(mz.start, c.blocks - n);
        EXPECT_EQ(mz.encrypted_end, mz.start + n / 2);
        EXPECT_EQ(mz.unencrypted_start, mz.encrypted_end);
        EXPECT_EQ(mz.end, c.blocks);
    }
}

TEST(SpacemanCreate, LastChunkFullOrOneBlock)
{
    for (uint64_t extra : {0ull, 1ull}) {
        SCOPED_TRACE(extra);
        SpacemanEnvOptions o;
        // This gives 131072 blocks in four full chunks, or 131073 blocks where a fifth chunk holds
        // a single block.
        o.block_count = 4 * 32768 + extra;
        SpacemanEnv env(o);
        ASSERT_EQ(env.setup_error, 0);
        spaceman_phys_t *p = env.phys();
        ASSERT_EQ(p->sm_dev[SM_DEV_MAIN].sd_chunk_count, 4 + extra);
        EXPECT_EQ(smi::chunk_len(p, SM_DEV_MAIN, 3), 32768u);
        // Chunk index 4 exists only in the second round, so its length is asked for only then.
        if (extra) {
            EXPECT_EQ(smi::chunk_len(p, SM_DEV_MAIN, 4), 1u);
        }
        ASSERT_EQ(env.reload(), 0);
        ASSERT_EQ(env.begin(5), 0);
        // The very last block can be had and given back.
        uint64_t last = o.block_count - 1, got = last;
        // The hint is the last block itself, so success with got unchanged shows that the search
        // reaches the final bit of a full chunk and of a one-block chunk.
        ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, 1, 5, &got, nullptr), 0);
        EXPECT_EQ(got, last);
        EXPECT_EQ(env.check_counts(), "");
    }
}

TEST(SpacemanCreate, IpBitmapSlotsAreFifoAndRunOut)
{
    SpacemanEnv env;
    ASSERT_EQ(env.setup_error, 0);
    spaceman_t *sm = env.sm();
    spaceman_phys_t *p = sm_phys(sm);
    // M counts all the slots of the area and N the slots in use at one time. With M at 16 times N,
    // 15 times N slots are left on the free list after format.
    const uint32_t M = p->sm_ip_bm_area_blocks, N = p->sm_ip_bm_blocks;
    ASSERT_EQ(M, 16 * N);
    std::vector<uint64_t> taken;
    uint64_t b;
    // Taking slots until the call fails empties the free list and records the order in which the
    // slots came out.
    while (spaceman_ip_bm_block_alloc(env.nx, sm, &b) == 0)
        taken.push_back(b);
    EXPECT_EQ(taken.size(), M - N);     // the N in use were taken at format
    EXPECT_EQ(spaceman_ip_bm_block_alloc(env.nx, sm, &b), ZE_ENOSPC);
    EXPECT_EQ(p->sm_ip_bm_free_head, SM_IP_BM_NONE);
    EXPECT_EQ(p->sm_ip_bm_free_tail, SM_IP_BM_NONE);
    // Freeing into the empty list makes the slot head and tail.
    ASSERT_EQ(spaceman_ip_bm_free(env.nx, sm, taken[3]), 0);
    // The list ends hold slot indexes relative to the start of the area, while the alloc and free
    // calls work with block addresses, hence the subtraction.
    EXPECT_EQ(p->sm_ip_bm_free_head, taken[3] - p->sm_ip_bm_start);
    EXPECT_EQ(p->sm_ip_bm_free_tail, taken[3] - p->sm_ip_bm_start);
    // Slot 3 is freed before slot 1 and must come back first. A last-in, first-out list would
    // return slot 1 here.
    ASSERT_EQ(spaceman_ip_bm_free(env.nx, sm, taken[1]), 0);
    EXPECT_EQ(spaceman_ip_bm_block_alloc(env.nx, sm, &b), 0);
    EXPECT_EQ(b, taken[3]);
    EXPECT_EQ(spaceman_ip_bm_block_alloc(env.nx, sm, &b), 0);
    EXPECT_EQ(b, taken[1]);
    // Outside the area.
    EXPECT_EQ(spaceman_ip_bm_free(env.nx, sm, p->sm_ip_bm_start + M), ZE_EINVAL);
    // Start plus M is the first block past the area and start minus 1 the last one before it, so
    // the two calls pin both ends of the range check.
    EXPECT_EQ(spaceman_ip_bm_free(env.nx, sm, p->sm_ip_bm_start - 1), ZE_EINVAL);
}

TEST(SpacemanCreate, FreeQueueFormatting)
{
    char buf[64];
    spaceman_free_queue_key_t k{7, 42};
    uint64_t v = 9;
    spaceman_fq_format(buf, sizeof buf, &k, sizeof k, &v, 8);
    EXPECT_STREQ(buf, "7:42 9");
    // A queue entry stored without a value prints as 1, so a null value of length 0 is valid input
    // and not a bad length.
    spaceman_fq_format(buf, sizeof buf, &k, sizeof k, nullptr, 0);
    EXPECT_STREQ(buf, "7:42 1");
    // Key and value lengths are judged separately, so both markers appear in one string.
    spaceman_fq_format(buf, sizeof buf, &k, 8, &v, 4);
    EXPECT_STREQ(buf, "<BAD-KEY-LEN> <BAD-VAL-LEN>");
    int r = 0;
    EXPECT_EQ(spaceman_fq_key_compare(nullptr, &k, 16, &k, 15, &r), ZE_EINVAL);
}

TEST(SpacemanCreate, OneCabLoadsWithCountZeroOrOne)
{
    // Enough chunks for more cibs than the block holds addresses of is far
    // too large for a test; the single-cab case is the same rule.
    SpacemanEnv env;
    ASSERT_EQ(env.setup_error, 0);
    auto set_cab_one = [](spaceman_phys_t *p, uint32_t, void *) {
        // Stored 1 where the layout says 0 is accepted, and so the reverse;
        // the address array then holds a cab address, which the check of
        // the loaded arrays does not read.
        p->sm_dev[SM_DEV_MAIN].sd_cab_count = 1;
    };
    EXPECT_EQ(env.reload(set_cab_one), 0);
    auto set_cab_two = [](spaceman_phys_t *p, uint32_t, void *) { p->sm_dev[SM_DEV_MAIN].sd_cab_count = 2; };
    EXPECT_EQ(env.reload(set_cab_two), ZE_ECORRUPT);
}

struct Source {
    uint64_t next = 2000;
    uint32_t bs = 4096;
    unsigned fills = 0;
    static int alloc(void *ctx, uint64_t count, uint64_t *out)
    {
        auto *s = static_cast<Source *>(ctx);
        *out = s->next;
        // Runs are handed out without looking at the device size, which lets the end of the test
        // offer an area that does not fit.
        s->next += count;
        return 0;
    }
    // Block 0 and block 5 of chunk 0, the first 100 blocks of chunk 1.
    static int fill(void *ctx, void *buf, uint64_t byte_offset, uint32_t len)
    {
        auto *s = static_cast<Source *>(ctx);
        s->fills++;
        auto *bits = static_cast<uint64_t *>(buf);
        // The whole buffer is cleared first, so chunks other than 0 and 1 are reported as entirely
        // free.
        std::memset(buf, 0, len);
        // One bitmap block describes one chunk, since 4096 bytes hold 32768 bits. Byte offset 4096
        // therefore means chunk 1.
        uint64_t chunk = byte_offset / s->bs;
        if (chunk == 0) {
            bitmap_set_range(bits, 0, 1);
            bitmap_set_range(bits, 5, 1);
        }
        if (chunk == 1)
            bitmap_set_range(bits, 0, 100);
        return 0;
    }
};

TEST(SpacemanCreate, AllocationSourcePlacesAreasAndBringsBitmaps)
{
    SpacemanEnvOptions o;
    // The environment is left unformatted so that the test can call spaceman_create itself with
    // its own source.
    o.format = false;
    o.block_count = 3 * 32768 + 100;
    SpacemanEnv env(o);
    ASSERT_EQ(env.setup_error, 0);
    ASSERT_EQ(calc_metadata_params(4096, o.block_count, 0, &env.mp), 0);
    Source src;
    spaceman_alloc_source_t as{&src, Source::alloc, Source::fill};
    env.nx->nx_formatting = 1;
    env.nx->nx_raw->nx_next_xid = 1;
    ASSERT_EQ(spaceman_create(env.nx, &env.mp, &as, 1, &env.sm_oid), 0);
    // The new object id has to be recorded and the cache flushed before the reload, which reads
    // the space manager back from the device.
    env.nx->nx_raw->nx_spaceman_oid = env.sm_oid;
    obj_cache_flush(env.oc, 0, 0);
    env.nx->nx_formatting = 0;
    env.nx->nx_raw->nx_next_xid = 2;
    // The device has three full chunks and one of 100 blocks, and the bitmap of each is asked for
    // once.
    EXPECT_EQ(src.fills, 4u);
    EXPECT_EQ(env.nx->nx_raw->nx_xp_desc_base, 2000u);
    ASSERT_EQ(env.reload(), 0);
    // Block 0 is already in expected_free, so only block 5 and the 100 blocks of chunk 1 are taken
    // off.
    EXPECT_EQ(env.phys()->sm_dev[SM_DEV_MAIN].sd_free_count, expected_free(env.mp) - 1 - 100);
    EXPECT_EQ(env.check_counts(), "");
    EXPECT_TRUE(env.block_in_use(0));
    EXPECT_FALSE(env.block_in_use(1));
    EXPECT_TRUE(env.block_in_use(5));
    EXPECT_TRUE(env.block_in_use(32768 + 99));
    EXPECT_FALSE(env.block_in_use(32768 + 100));
    // The source reports block 2000 as free, so it is in use here because create marks the areas
    // it placed.
    EXPECT_TRUE(env.block_in_use(2000));
    // An area the device cannot hold leaves no space manager behind.
    SpacemanEnvOptions o2 = o;
    o2.block_count = 1000;
    SpacemanEnv small(o2);
    ASSERT_EQ(calc_metadata_params(4096, o2.block_count, 0, &small.mp), 0);
    small.nx->nx_formatting = 1;
    // A nonzero start value makes the later check for 0 show that the failed create cleared the
    // output.
    uint64_t oid = 1;
    Source far;
    // Only 10 blocks remain from 990 to the end of the 1000-block device, so the areas run past
    // it.
    far.next = 990;
    spaceman_alloc_source_t as2{&far, Source::alloc, Source::fill};
    EXPECT_EQ(spaceman_create(small.nx, &small.mp, &as2, 1, &oid), ZE_ENOSPC);
    EXPECT_EQ(oid, 0u);
}

} // namespace
