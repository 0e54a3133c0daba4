// Container superblock format and the metadata layout of new containers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nx/nx.h"

namespace {

// Builds an unsigned number from n little-endian bytes at off: 4E 58 53 42 gives 0x4253584E. n may
// be at most 8, as a larger shift is undefined, and off + n must lie within the buffer because
// nothing checks it.
uint64_t le(const std::vector<uint8_t> &b, size_t off, size_t n)
{
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++)
        v |= static_cast<uint64_t>(b[off + i]) << (8 * i);
    return v;
}

TEST(NxSuperblock, InitNewByRawOffsets)
{
    // Starts from zeros, so that a stray write is visible in the loops at the end.
    std::vector<uint8_t> b(4096, 0);
    nx_init_args_t a{};
    a.ia_block_size = 4096;
    // Needs more than 32 bits and has differing digits, so a truncated or byte-swapped store would
    // show.
    a.ia_block_count = 0x123456789ull;
    a.ia_next_xid = 0x42;
    for (int i = 0; i < 16; i++)
        a.ia_uuid[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(nx_init_new(b.data(), 4096, &a), 0);
    // The magic is checked both as bytes in disk order and as the little-endian number they form.
    EXPECT_EQ(std::memcmp(&b[32], "NXSB", 4), 0);
    EXPECT_EQ(le(b, 32, 4), 0x4253584Eu);
    EXPECT_EQ(le(b, 36, 4), 4096u);
    EXPECT_EQ(le(b, 40, 8), 0x123456789ull);
    EXPECT_EQ(le(b, 48, 8), 0u);
    EXPECT_EQ(le(b, 56, 8), 0u);
    EXPECT_EQ(le(b, 64, 8), 2u);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(b[72 + i], 0xA0 + i);
    EXPECT_EQ(le(b, 88, 8), 1024u);
    EXPECT_EQ(le(b, 96, 8), 0x42u);
    EXPECT_EQ(le(b, 1264, 8), 0u);
    // Nothing else is written: the header and the rest stay as they were.
    for (size_t i = 0; i < 32; i++)
        EXPECT_EQ(b[i], 0);
    // The next xid fills bytes 96 to 103, so from 104 onwards the block must still be zero.
    for (size_t i = 104; i < b.size(); i++)
        ASSERT_EQ(b[i], 0) << i;

    // A size argument of 1024 is refused with 22, although the arguments still ask for 4096-byte
    // blocks.
    EXPECT_EQ(nx_init_new(b.data(), 1024, &a), 22);
}

TEST(NxSuperblock, EphemeralInfoWord)
{
    // The argument lands in the upper 32 bits, above a fixed 4 in bits 16 to 31 and a fixed 1 in
    // the low 16.
    EXPECT_EQ(nx_ephemeral_info_make(8), 0x0000000800040001ull);
}

TEST(NxSuperblock, InitLoadedAndDestroy)
{
    std::vector<uint8_t> image(4096, 0);
    nx_t nx{};
    // The object borrows the image: nx_raw must end up pointing at these same bytes, not at a
    // copy, so the vector has to outlive nx.
    nx.nx_o.o_phys = image.data();
    nx.nx_o.o_size = 4096;
    nx_init_args_t a{};
    // With 4096-byte container blocks this gives the block ratio of 4096 / 512 = 8 expected below.
    a.ia_dev_block_size = 512;
    a.ia_block_size = 4096;
    a.ia_readonly = 1;
    a.ia_untrusted = 1;
    a.ia_demo_mode = 1;
    ASSERT_EQ(nx_init_loaded(&nx.nx_o, &a), 0);
    EXPECT_EQ(static_cast<void *>(nx.nx_raw), image.data());
    EXPECT_EQ(nx.nx_dev_block_size, 512u);
    EXPECT_EQ(nx.nx_block_ratio, 8u);
    EXPECT_EQ(nx.nx_readonly, 1u);
    EXPECT_EQ(nx.nx_untrusted, 1u);
    EXPECT_EQ(nx.nx_demo_mode, 1u);
    // Locking and unlocking shows that loading left the mutex usable.
    EXPECT_EQ(pthread_mutex_lock(&nx.nx_omap_lock), 0);
    EXPECT_EQ(pthread_mutex_unlock(&nx.nx_omap_lock), 0);
    EXPECT_EQ(nx_destroy(&nx.nx_o), 0);
    // A second destroy of the same object must also succeed.
    EXPECT_EQ(nx_destroy(&nx.nx_o), 0);
}

// One set of inputs with the figures expected for it. The initialisers are positional, so the
// order of these fields must match the rows in the test below.
struct LayoutRow {
    uint32_t b;
    uint64_t n, n2;
    int err;
    // Expected figures (checked only when err == 0).
    uint64_t chunks, cibs, cabs, pool, bm, area, sm_blocks, r, main_lim, pool_lim, second_lim, vols, q, k,
        desc, data;
};

TEST(NxLayout, Figures)
{
    const uint64_t GiB = 1ull << 30;
    // For the first row, 262144 blocks at 32768 per chunk make 8 chunks. The pool is three times
    // the chunks, cibs and cabs together: 3 x (8 + 1 + 0) = 27. In the last row, 396348 pool
    // blocks need 13 bitmap blocks, and 16 copies of those take 208. The data area is four times
    // the checkpoint size, as in 4 x 248 = 992.
    const LayoutRow rows[] = {
        // 1 GiB at 4 KiB blocks.
        {4096, 262144, 0, 0, 8, 1, 0, 27, 1, 16, 1, 71, 116, 1, 0, 2, 8, 248, 16, 992},
        // A node limit of 2 becomes 3.
        {4096, 8192, 0, 0, 1, 1, 0, 6, 1, 16, 1, 71, 3, 1, 0, 1, 3, 31, 8, 124},
        // 16 TiB: several cabs, the main limit at its 2 MiB cap.
        {4096, 1ull << 32, 0, 0, 131072, 1041, 3, 396348, 13, 208, 1, 71, 512, 349, 0, 100, 8, 7264, 292, 29056},
    };
    for (const LayoutRow &r : rows) {
        nx_metadata_params_t p;
        ASSERT_EQ(calc_metadata_params(r.b, r.n, r.n2, &p), r.err) << r.b << " " << r.n;
        EXPECT_EQ(p.mp_block_size, r.b);
        EXPECT_EQ(p.mp_main_blocks, r.n);
        // One bitmap block has a bit for each block of its chunk, hence eight times the block size
        // in bytes.
        EXPECT_EQ(p.mp_blocks_per_chunk, 8ull * r.b);
        EXPECT_EQ(p.mp_main_chunks, r.chunks);
        EXPECT_EQ(p.mp_main_cibs, r.cibs);
        EXPECT_EQ(p.mp_main_cabs, r.cabs);
        EXPECT_EQ(p.mp_ip_blocks, r.pool);
        EXPECT_EQ(p.mp_ip_bm_blocks, r.bm);
        EXPECT_EQ(p.mp_ip_bm_copies, 16u);
        EXPECT_EQ(p.mp_ip_bm_area_blocks, r.area);
        // The row gives blocks while the parameter is in bytes.
        EXPECT_EQ(p.mp_spaceman_size, r.sm_blocks * r.b);
        EXPECT_EQ(p.mp_fq_records_per_node, r.r);
        EXPECT_EQ(p.mp_main_fq_node_limit, r.main_lim);
        EXPECT_EQ(p.mp_ip_fq_node_limit, r.pool_lim);
        EXPECT_EQ(p.mp_tier2_fq_node_limit, r.second_lim);
        EXPECT_EQ(p.mp_max_file_systems, r.vols);
        EXPECT_EQ(p.mp_min_checkpoint_blocks, r.q);
        EXPECT_EQ(p.mp_checkpoint_blocks, r.k);
        EXPECT_EQ(p.mp_xp_desc_blocks, r.desc);
        EXPECT_EQ(p.mp_xp_data_blocks, r.data);
        EXPECT_EQ(p.mp_ephemeral_four, 4u);
    }
    (void)GiB;
}

TEST(NxLayout, BlockSizeBounds)
{
    nx_metadata_params_t p;
    // 2047 and 65537 lie just outside the accepted range of 2048 to 65536.
    for (uint32_t b : {0u, 1024u, 2047u, 65537u, 131072u})
        EXPECT_EQ(calc_metadata_params(b, 262144, 0, &p), 22) << b;
    for (uint32_t b : {2048u, 4096u, 8192u, 16384u, 32768u, 65536u})
        EXPECT_EQ(calc_metadata_params(b, 262144, 0, &p), 0) << b;
}

TEST(NxLayout, MaximumVolumes)
{
    const uint64_t GiB = 1ull << 30;
    struct Row {
        uint32_t b;
        uint64_t n;
        // One volume is allowed per 512 MiB, rounded up and capped at 100: 49.5 GiB gives 99, and
        // a single block still gives 1. In the last row the byte size is 2^64, which would wrap to
        // 0 in 64 bits and wrongly give no volumes.
        uint64_t vols;
    } rows[] = {
        {4096, 50 * GiB / 4096, 100},
        {4096, 50 * GiB / 4096 - 1, 100},   // rounds up
        {4096, 99 * GiB / 2 / 4096, 99},    // 49.5 GiB
        {4096, 1, 1},
        {4096, 0, 0},
        {65536, 1ull << 48, 100},           // B x N is 2^64
    };
    for (const Row &r : rows) {
        nx_metadata_params_t p;
        ASSERT_EQ(calc_metadata_params(r.b, r.n, 0, &p), 0) << r.n;
        EXPECT_EQ(p.mp_max_file_systems, r.vols) << r.n;
    }
}

TEST(NxLayout, HugeCountsDoNotWrap)
{
    nx_metadata_params_t p;
    // Counts this large must be refused with 27, not wrapped into a small layout that looks valid.
    EXPECT_EQ(calc_metadata_params(65536, ~0ull, 0, &p), 27);
    EXPECT_EQ(calc_metadata_params(4096, ~0ull, 0, &p), 27);
    // The main count alone is accepted by the call below, so here it is the second count that
    // causes the refusal.
    EXPECT_EQ(calc_metadata_params(65536, 1ull << 48, ~0ull, &p), 27);
    ASSERT_EQ(calc_metadata_params(65536, 1ull << 48, 0, &p), 0);
    // A chunk has 8 x 65536 = 2^19 blocks, and 2^48 / 2^19 = 2^29.
    EXPECT_EQ(p.mp_main_chunks, 1ull << 29);
    // The limit is capped at 2 MiB worth of nodes, which is 32 at this block size.
    EXPECT_LE(p.mp_main_fq_node_limit, (2u << 20) / 65536);
    EXPECT_LT(p.mp_spaceman_size, 0x100001u);
}

} // namespace
