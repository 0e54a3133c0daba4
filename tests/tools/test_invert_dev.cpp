// The image device of zemt_invert over an outer volume whose image file is
// a handful of hand-placed extents: reads across extents, the image's end,
// holes, hostile extents and block numbers, writes and the block size.
#include "tools/zemt_invert/zemt_invert.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nx/core_errors.h"
#include "nx/jobj/fs_records.h"
#include "nx/tx.h"
#include "tests/support/fs_objects.h"
#include "tests/support/jobj_samples.h"
#include "tests/support/volume_fixture.h"

namespace {

using namespace zemt_test;

// Ties the extent records to the device: the extents are inserted under this id and
// image_dstream_id names it.
constexpr uint64_t kStream = 100;

// Lays five extents of one stream into the outer volume, stamps the outer blocks behind them, then
// builds the device over ctx. The device keeps using ctx after inv_dev_alloc, so a test can see a
// block size change there.
class ImageDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(v.setup_error, 0);
        bs = nx_block_size(v.nx);
        // Image blocks 0-3 at outer 30000, 4-5 at 30100 (after another
        // file's blocks would lie), 6 a hole, 7 at 30200, 8 a half-block
        // extent that no reader could step over.
        struct Ext {
            // logical_block counts blocks while blocks_bytes is already in bytes, which lets the
            // last extent be half a block. A phys of 0 marks the hole.
            uint64_t logical_block, blocks_bytes, phys;
        } exts[] = {{0, 4 * bs, 30000}, {4, 2 * bs, 30100}, {6, bs, 0}, {7, bs, 30200}, {8, bs / 2, 30300}};
        uint64_t xid = 0;
        ASSERT_EQ(tx_enter(v.nx, &xid), 0);
        for (const Ext &e : exts) {
            JobjPtr f = make_fext(kStream, e.logical_block * bs, e.blocks_bytes, e.phys);
            ASSERT_EQ(insert_jobj(v.fs, FS_TREE_ROOT, f.get(), xid), 0);
        }
        // The extent records are committed and waited for before the device first looks them up.
        ASSERT_EQ(tx_leave(v.nx, xid, TXF_COMMIT | TXF_WAIT), 0);
        for (uint64_t p : {30000, 30001, 30002, 30003, 30100, 30101, 30200, 30300})
            write_pattern(p);
        std::memset(&ctx, 0, sizeof ctx);
        ctx.outer = v.fs;
        ctx.outer_nx = v.nx;
        ctx.outer_bsize = bs;
        ctx.inner_bsize = bs;
        ctx.image_dstream_id = kStream;
        // Nine blocks, so block 8 lies inside the image and fails only for its short extent, while
        // block 9 is the first beyond the end.
        ctx.image_size = 9 * uint64_t(bs);
        dev = inv_dev_alloc(&ctx);
        ASSERT_NE(dev, nullptr);
    }
    // Runs before the members are destroyed, so the device goes while ctx and the volume still
    // exist.
    void TearDown() override { inv_dev_free(dev); }
    void write_pattern(uint64_t pbn)
    {
        // The block's number goes in its first eight bytes and a fill derived from it in the rest:
        // 30000 * 7 = 210000, whose low byte is 0x50. Checking both ends catches a block that was
        // only partly copied.
        std::vector<uint8_t> b(bs, uint8_t(pbn * 7));
        std::memcpy(b.data(), &pbn, sizeof pbn);
        ASSERT_EQ(dev_write(v.nx->nx_dev, pbn, 1, b.data(), nullptr), 0);
    }
    // The block an outer pbn holds, as written above.
    bool holds(const uint8_t *p, uint64_t pbn)
    {
        uint64_t got;
        std::memcpy(&got, p, sizeof got);
        return got == pbn && p[bs - 1] == uint8_t(pbn * 7);
    }
    int read(uint64_t b, uint32_t n, std::vector<uint8_t> *out)
    {
        // Refilling on each call also keeps an earlier row's data from passing for this one's.
        out->assign(size_t(n + 1) * bs, 0xEE);   // one spare block: nothing may land there
        int err = dev_read(dev, b, n, out->data(), nullptr);
        // Checked whatever dev_read returned, so a failing read may not spill over either.
        for (size_t i = size_t(n) * bs; i < out->size(); i++)
            if ((*out)[i] != 0xEE)
                ADD_FAILURE() << "read past its buffer";
        return err;
    }
    VolumeFixture v{with_root_dirs()};
    uint32_t bs = 0;
    invert_ctx ctx;
    dev_handle_t *dev = nullptr;
};

TEST_F(ImageDevice, ReadsFollowTheImageExtents)
{
    std::vector<uint8_t> buf;
    // Each row lists one outer block per block read. For block 2, count 4, the first extent gives
    // 30000 + 2 and + 3, then the second starts again at 30100.
    struct Row {
        uint64_t block;
        uint32_t count;
        std::vector<uint64_t> pbns;
    } rows[] = {
        {0, 1, {30000}},
        {2, 4, {30002, 30003, 30100, 30101}},   // straddles two image extents
        {7, 1, {30200}},                        // the last whole block
        {3, 1, {30003}},                        // back inside the first extent
    };
    for (const Row &r : rows) {
        ASSERT_EQ(read(r.block, r.count, &buf), 0) << r.block;
        for (size_t i = 0; i < r.pbns.size(); i++)
            EXPECT_TRUE(holds(buf.data() + i * bs, r.pbns[i])) << r.block << "+" << i;
    }
    // A count of zero succeeds without an extent being needed.
    EXPECT_EQ(dev_read(dev, 5, 0, buf.data(), nullptr), 0);
}

TEST_F(ImageDevice, UnreadableBlocksFailWithIo)
{
    std::vector<uint8_t> buf;
    // With 4096-byte blocks, 2^52 * 4096 is 2^64, which is 0 in 64 bits; unchecked, that row would
    // read block 0 and succeed.
    struct Row {
        const char *what;
        uint64_t block;
        uint32_t count;
    } rows[] = {
        {"the hole", 6, 1},
        {"a read running into the hole", 5, 2},
        {"an extent shorter than a block", 8, 1},
        {"one past the image", 9, 1},
        {"a read running past the image", 7, 3},
        {"a block number whose offset wraps to 0", uint64_t(1) << 52, 1},
        {"the largest block number", ~0ull, 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(read(r.block, r.count, &buf), ZE_EIO) << r.what;
    // The translation answers 0 for a block it cannot map. Otherwise left counts the blocks to the
    // extent's end, the asked one included: block 2 of blocks 0-3 leaves 2. The pointer may be
    // null.
    uint64_t left = 0;
    EXPECT_EQ(translate_inner_pbn(&ctx, 9, &left), 0u);
    EXPECT_EQ(translate_inner_pbn(&ctx, 2, &left), 30002u);
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(translate_inner_pbn(&ctx, 4, nullptr), 30100u);
}

TEST_F(ImageDevice, WritesAreRefusedAndChangeNothing)
{
    std::vector<uint8_t> b(bs, 0x55);
    EXPECT_EQ(dev_write(dev, 0, 1, b.data(), nullptr), ZE_EROFS);
    EXPECT_EQ(dev_is_writable(dev), 0);
    std::vector<uint8_t> buf;
    ASSERT_EQ(read(0, 1, &buf), 0);
    EXPECT_TRUE(holds(buf.data(), 30000));
    // Barrier and unmap report success although the device refuses writes.
    EXPECT_EQ(dev_barrier(dev, 1), 0);
    EXPECT_EQ(dev_unmap(dev, 0, bs), 0);
    EXPECT_EQ(dev_close(dev), 0);   // the handle stays
    ASSERT_EQ(read(0, 1, &buf), 0);
}

TEST_F(ImageDevice, BlockCountFollowsTheBlockSize)
{
    EXPECT_EQ(dev_block_size(dev), bs);
    EXPECT_EQ(dev_block_count(dev), 9u);
    // The count is the image size divided by the new block size, rounded down: 9 * bs / (2 * bs) =
    // 4, so the odd last block is no longer reachable.
    ASSERT_EQ(dev_set_block_size(dev, bs * 2), 0);
    EXPECT_EQ(ctx.inner_bsize, bs * 2);
    EXPECT_EQ(dev_block_count(dev), 4u);
    EXPECT_EQ(dev_phys_block_size(dev), bs * 2);
    // Blocks of another size are not the outer device's blocks.
    std::vector<uint8_t> buf(size_t(bs) * 2);
    EXPECT_EQ(dev_read(dev, 0, 1, buf.data(), nullptr), ZE_EIO);
    // Starting from 1 shows that the call itself writes the zeros.
    uint32_t f = 1, w = 1, e = 1;
    EXPECT_EQ(dev_get_features(dev, &f, &w, &e), 0);
    EXPECT_EQ(f | w | e, 0u);
    EXPECT_EQ(dev_get_features(dev, nullptr, nullptr, nullptr), 0);
}

} // namespace
