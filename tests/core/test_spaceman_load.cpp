// Loading a space manager from hostile images, chunk-info blocks that
// disagree with the geometry, and the mount-time trim.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "nx/core_util.h"
#include "nx/spaceman_internal.h"
#include "tests/support/btree_hooks.h"
#include "tests/support/fake_clock.h"
#include "tests/support/spaceman_fixture.h"

using namespace zemt_test;

namespace {

// Blocks per chunk at the 4096-byte block size: one bitmap block has 4096 * 8 = 32768 bits.
constexpr uint64_t CB = 32768;

// Builds options for n full chunks and, when extra is not 0, a shorter last one. chunks(3, 100)
// gives 98404 blocks in four chunks, the last with 100 blocks.
SpacemanEnvOptions chunks(uint64_t n, uint64_t extra = 0)
{
    SpacemanEnvOptions o;
    o.block_count = n * CB + extra;
    return o;
}

using Mutation = std::function<void(spaceman_phys_t *, uint32_t size)>;

// The reload takes a plain function and a context pointer, so this adapter unpacks the Mutation
// from the context. The Mutation must stay alive until the reload returns.
void apply(spaceman_phys_t *p, uint32_t size, void *ctx) { (*static_cast<Mutation *>(ctx))(p, size); }

// Each case starts from a well-formed image and breaks one rule. Most change one field; the offset
// cases lay an array over the start of the one before it, and the oversized queue is given a tree
// id as well, so that the missing-tree rule is not what refuses it.
TEST(SpacemanLoad, EveryValidationGroupRefusesWithCorruption)
{
    struct Case {
        const char *name;
        // The size argument lets a case place an offset relative to the end of the structure, as
        // the fast address array case does with size + 8.
        Mutation m;
    } cases[] = {
        {"block size", [](spaceman_phys_t *p, uint32_t) { p->sm_block_size = 8192; }},
        {"main block count", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[0].sd_block_count++; }},
        {"blocks per chunk", [](spaceman_phys_t *p, uint32_t) { p->sm_chunk_blocks--; }},
        {"chunks per cib", [](spaceman_phys_t *p, uint32_t) { p->sm_cib_chunks++; }},
        {"cibs per cab", [](spaceman_phys_t *p, uint32_t) { p->sm_cab_cibs = 3; }},
        {"chunk count", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[0].sd_chunk_count++; }},
        {"cib count", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[0].sd_cib_count = 2; }},
        {"cab count", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[0].sd_cab_count = 2; }},
        {"fast chunk count", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[1].sd_chunk_count = 1; }},
        {"pool size", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_blocks++; }},
        {"IP bitmap count", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_blocks++; }},
        {"IP queue node limit", [](spaceman_phys_t *p, uint32_t) { p->sm_fq[SFQ_IP].sfq_node_limit++; }},
        {"main queue node limit", [](spaceman_phys_t *p, uint32_t) { p->sm_fq[SFQ_MAIN].sfq_node_limit++; }},
        {"IP bitmap area too large", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_area_blocks = 0xFFFF; }},
        {"IP bitmap area not N x multiplier", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_multiplier = 15; }},
        {"xid array offset", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_xid_offset = 328; }},
        {"index array offset", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_index_offset = p->sm_ip_bm_xid_offset; }},
        {"free-list offset", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_next_offset = p->sm_ip_bm_index_offset; }},
        {"main address array", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[0].sd_addr_offset = p->sm_ip_bm_next_offset; }},
        {"fast address array past the block", [](spaceman_phys_t *p, uint32_t size) { p->sm_dev[1].sd_addr_offset = size + 8; }},
        {"free count above block count", [](spaceman_phys_t *p, uint32_t) { p->sm_dev[0].sd_free_count = p->sm_dev[0].sd_block_count + 1; }},
        {"queue without tree", [](spaceman_phys_t *p, uint32_t) { p->sm_fq[SFQ_MAIN].sfq_count = 5; p->sm_fq[SFQ_MAIN].sfq_tree_oid = 0; }},
        {"queue as large as the device", [](spaceman_phys_t *p, uint32_t) { p->sm_fq[SFQ_MAIN].sfq_count = p->sm_dev[0].sd_block_count; p->sm_fq[SFQ_MAIN].sfq_tree_oid = 5000; }},
        {"queue newer than the object", [](spaceman_phys_t *p, uint32_t) { p->sm_fq[SFQ_IP].sfq_oldest_xid = 1000; }},
        {"free head", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_free_head = static_cast<uint16_t>(p->sm_ip_bm_area_blocks); }},
        {"free tail", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_free_tail = static_cast<uint16_t>(p->sm_ip_bm_area_blocks); }},
        {"no IP bitmap area", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_start = 0; }},
        {"no pool", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_start = 0; }},
        {"pool past the device", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_start = p->sm_dev[0].sd_block_count - 1; }},
        {"pool over the IP bitmap area", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_start = p->sm_ip_bm_start + 1; }},
        {"IP bitmap area over the checkpoint areas", [](spaceman_phys_t *p, uint32_t) { p->sm_ip_bm_start = 2; }},
        {"reserve use above reserve", [](spaceman_phys_t *p, uint32_t) { p->sm_fs_reserve_alloc_count = 1; }},
    };
    // The loop variable is not const because the address of its Mutation is passed on as a plain
    // void pointer.
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The guard is declared outside the inner scope, so the environment is torn down before
        // the guard's own destructor runs. A refused load is thus covered together with its
        // cleanup.
        AllocGuard guard;
        {
            SpacemanEnv env(chunks(3, 100));
            ASSERT_EQ(env.setup_error, 0);
            // The counter takes no environment argument, so the test compares it with its earlier
            // value instead of expecting a fixed number.
            uint64_t before = nx_corruption_count();
            EXPECT_EQ(env.reload(apply, &c.m), ZE_ECORRUPT);
            EXPECT_GT(nx_corruption_count(), before);
            // A refused load must not leave a half-built space manager attached to the container.
            EXPECT_EQ(env.nx->nx_spaceman, nullptr);
        }
    }
}

// Rewrite the cib holding a chunk on the device, checksum re-stamped, and
// drop every cached copy.
void corrupt_cib(SpacemanEnv &env, uint32_t cib, const std::function<void(cib_phys_t *)> &f)
{
    ASSERT_EQ(env.reload(), 0);
    uint64_t addr = 0;
    // The address comes from the loaded space manager, which is why the helper reloads first. It
    // is a block number and is multiplied by the block size for the raw device access.
    ASSERT_EQ(smi::cib_addr(env.nx, env.sm(), SM_DEV_MAIN, cib, &addr), 0);
    std::vector<uint8_t> b(env.bs());
    env.dev.read_bytes(addr * env.bs(), b.data(), b.size());
    f(reinterpret_cast<cib_phys_t *>(b.data()));
    // The checksum occupies the first 8 bytes and covers everything after them. It is stored after
    // the change, so the block passes its checksum and the refusal must come from the content
    // checks.
    fletcher64_store(reinterpret_cast<obj_phys_t *>(b.data()), b.data() + 8, b.size() - 8);
    env.dev.write_bytes(addr * env.bs(), b.data(), b.size());
    // Without this a cached copy of the block could hide the change just written to the device.
    btree_drop_clean(env.oc);
}

// The device has four chunks described by one chunk-info block with index 0. The cases give it the
// wrong index, a count of 3 instead of 4, and a count far beyond what a block can hold.
TEST(SpacemanLoad, ChunkInfoBlocksThatDisagreeWithTheGeometry)
{
    struct Case {
        const char *name;
        std::function<void(cib_phys_t *)> f;
    } cases[] = {
        {"index", [](cib_phys_t *c) { c->cib_index = 1; }},
        {"count", [](cib_phys_t *c) { c->cib_chunk_info_count--; }},
        {"count past the block", [](cib_phys_t *c) { c->cib_chunk_info_count = 1000; }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        SpacemanEnv env(chunks(3, 100));
        ASSERT_EQ(env.setup_error, 0);
        corrupt_cib(env, 0, c.f);
        ASSERT_EQ(env.begin(9, false), 0);
        // Starting at 0 lets the test see that a failed allocation reports no block.
        uint64_t b = 0;
        EXPECT_EQ(spaceman_alloc(env.nx, 0, 5, 9, &b, nullptr), ZE_ECORRUPT);
        EXPECT_EQ(b, 0u);
        int st = 0;
        // The status query goes through the same chunk-info block as the allocation and must
        // refuse it too.
        EXPECT_EQ(spaceman_check_allocation_status_internal(env.nx, env.sm(), 0, 1, 1, &st, nullptr), ZE_ECORRUPT);
        // The trim reads the same block straight from the device.
        env.dev.set_features(DEV_FEATURE_UNMAP);
        env.dev.clear_log();
        EXPECT_EQ(spaceman_trim_free_blocks(env.nx), ZE_ECORRUPT);
    }
}

// One bad entry costs its own chunk and not the whole device: allocation carries on in the chunks
// around it and logs the skip.
TEST(SpacemanLoad, BadChunkAddressIsSkippedAndNeverUsed)
{
    SpacemanEnv env(chunks(3, 100));
    ASSERT_EQ(env.setup_error, 0);
    corrupt_cib(env, 0, [](cib_phys_t *c) { cib_entries(c)[1].ci_addr = 12345; });
    ASSERT_EQ(env.begin(9, false), 0);
    LogCapture log;
    // The hint is block 32773, inside the bad chunk 1. The result must lie at 65536 or above, so
    // the search moves forward to the next usable chunk.
    uint64_t b = CB + 5, n = 0;
    ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, 100, 9, &b, &n), 0);
    EXPECT_GE(b, 2 * CB);
    EXPECT_TRUE(log.contains("skip bad chunk info ci @ block"));
    // Allocates until the call fails, so that every run the allocator is willing to give out is
    // examined. Passing n accepts runs shorter than 5000.
    for (;;) {
        if (spaceman_alloc(env.nx, 0, 5000, 9, &b, &n))
            break;
        // A run must end by the start of chunk 1 or begin at chunk 2 or later, which also catches
        // a run that reaches into chunk 1 from chunk 0.
        EXPECT_TRUE(b + n <= CB || b >= 2 * CB) << b << "+" << n;
    }
}

TEST(SpacemanTrim, OneUnmapPerMaximalFreeRunAndNothingInUse)
{
    SpacemanEnv env(chunks(3, 100));
    ASSERT_EQ(env.setup_error, 0);
    const uint64_t bc = 3 * CB + 100;
    // Used: the format areas, and runs placed around chunk boundaries.
    std::vector<std::pair<uint64_t, uint64_t>> used = {{CB - 50, 20}, {CB + 10, 5}, {2 * CB - 1, 2}, {3 * CB + 99, 1}};
    ASSERT_EQ(env.begin(5, false), 0);
    for (auto &[s, n] : used) {
        uint64_t b = s;
        // Each run has to land exactly on its hint, because the expected free runs below are
        // worked out from these positions.
        ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, n, 5, &b, nullptr), 0);
        ASSERT_EQ(b, s);
    }
    // The trim reads chunk information from the device, so the allocations are committed first.
    ASSERT_EQ(env.commit(), 0);
    spaceman_phys_t *p = env.phys();
    uint64_t meta_end = p->sm_ip_start + p->sm_ip_blocks;
    // Maximal free runs, chunk boundaries ignored.
    std::vector<std::pair<uint64_t, uint64_t>> want = {
        {meta_end, CB - 50 - meta_end}, {CB - 30, 40}, {CB + 15, CB - 16}, {2 * CB + 1, CB + 98}};
    env.dev.set_features(DEV_FEATURE_UNMAP);
    env.dev.clear_log();
    // Stale summaries: the trim refreshes them.
    for (uint64_t c = 0; c < 4; c++)
        env.sm()->sm_summary[SM_DEV_MAIN][c] = 0;
    ASSERT_EQ(spaceman_trim_free_blocks(env.nx), 0);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const DevRecord &r : env.dev.log())
        if (r.op == DevOp::Unmap)
            got.push_back({r.blkno, r.count / env.bs()});
    // The vectors are compared in order, so the unmaps must also arrive by ascending block number.
    // The log counts bytes, hence the division above.
    EXPECT_EQ(got, want);
    EXPECT_EQ(env.dev.calls(DevOp::UnmapSync), 1u);
    EXPECT_EQ(env.check_counts(), "");
    // Chunk 1 has free runs of 10 and 32752 blocks, and the summary keeps the longer one.
    EXPECT_EQ(env.sm()->sm_summary[SM_DEV_MAIN][1] & SM_SUM_RUN_MASK, CB - 16);
    EXPECT_TRUE(env.sm()->sm_summary[SM_DEV_MAIN][2] & SM_SUM_LAST_FREE);
    // The two-block run at 2 * CB - 1 spills into chunk 2, so the first block of that chunk is
    // used while its last is free.
    EXPECT_FALSE(env.sm()->sm_summary[SM_DEV_MAIN][2] & SM_SUM_FIRST_FREE);
    (void)bc;

    // Without the unmap feature nothing happens.
    env.dev.set_features(0);
    env.dev.clear_log();
    ASSERT_EQ(spaceman_trim_free_blocks(env.nx), 0);
    EXPECT_TRUE(env.dev.log().empty());
}

TEST(SpacemanTrim, ChunkWithoutBitmapThatClaimsUsedBlocksIsLeftAlone)
{
    SpacemanEnv env(chunks(3, 100));
    ASSERT_EQ(env.setup_error, 0);
    // Chunk 2 is entirely free after format, so lowering its count from 32768 to 32761 contradicts
    // the absence of a bitmap. There is no way to tell which 7 blocks are meant.
    corrupt_cib(env, 0, [](cib_phys_t *c) { cib_entries(c)[2].ci_free_count -= 7; });
    env.dev.set_features(DEV_FEATURE_UNMAP);
    env.dev.clear_log();
    // The contradiction makes the trim pass over this chunk but is not an error for the call.
    ASSERT_EQ(spaceman_trim_free_blocks(env.nx), 0);
    for (const DevRecord &r : env.dev.log())
        if (r.op == DevOp::Unmap) {
            // Each unmap must end by the start of chunk 2 or begin at chunk 3 or later.
            EXPECT_TRUE(r.blkno + r.count / env.bs() <= 2 * CB || r.blkno >= 3 * CB) << r.blkno;
        }
}

TEST(SpacemanLoad, TwoCabsCreateLoadAllocateAndTrim)
{
    // 2 KiB blocks: 62 chunks per cib and 251 cibs per cab, so 300 cibs
    // need two cabs.
    SpacemanEnvOptions o;
    o.block_size = 2048;
    // A chunk has 2048 * 8 = 16384 blocks, so 300 cibs of 62 chunks make 304742400 blocks. At 251
    // cibs per cab, 49 cibs fall into the second cab.
    o.block_count = 300ull * 62 * 16384;
    SpacemanEnv env(o);
    ASSERT_EQ(env.setup_error, 0);
    spaceman_phys_t *p = env.phys();
    ASSERT_EQ(p->sm_dev[SM_DEV_MAIN].sd_cab_count, 2u);
    ASSERT_EQ(env.reload(), 0);
    ASSERT_EQ(env.check_counts(), "");
    ASSERT_EQ(env.begin(5, false), 0);
    // The last 10 blocks belong to the last cib, so the allocation has to find its way through the
    // second cab.
    uint64_t b = o.block_count - 10;
    ASSERT_EQ(spaceman_alloc(env.nx, SM_ALLOC_HINT, 10, 5, &b, nullptr), 0);
    EXPECT_EQ(b, o.block_count - 10);
    ASSERT_EQ(env.commit(), 0);
    ASSERT_EQ(env.begin(6, false), 0);
    ASSERT_EQ(spaceman_free(env.nx, b, 10, 6), 0);
    ASSERT_EQ(env.reload(), 0);
    EXPECT_EQ(env.check_counts(), "");
    env.dev.set_features(DEV_FEATURE_UNMAP);
    EXPECT_EQ(spaceman_trim_free_blocks(env.nx), 0);
}

} // namespace
