// The recording test device: log, faults, pending writes and crash images.
#include <gtest/gtest.h>

#include <vector>

#include "dev/dev.h"
#include "tests/support/test_device.h"

namespace {

using zemt_test::DevOp;
using zemt_test::TestDevice;

std::vector<uint8_t> block(uint32_t bs, uint8_t v) { return std::vector<uint8_t>(bs, v); }

// The buffer follows the device's current block size, so this also works after dev_set_block_size.
// Each call is one logged read and advances the count that read faults are matched against.
uint8_t first_byte(dev_handle_t *d, uint64_t blk)
{
    std::vector<uint8_t> b(dev_block_size(d));
    EXPECT_EQ(dev_read(d, blk, 1, b.data(), nullptr), 0);
    return b[0];
}

TEST(RecordingDevice, TableAndLog)
{
    TestDevice td(4096, 16, 512);
    dev_handle_t *d = td.handle();
    EXPECT_EQ(dev_block_size(d), 4096u);
    EXPECT_EQ(dev_phys_block_size(d), 512u);
    EXPECT_EQ(dev_block_count(d), 16u);
    td.set_features(0x2);
    td.set_external(true);
    td.set_flags(7);
    uint32_t f, w, e;
    dev_get_features(d, &f, &w, &e);
    EXPECT_EQ(f, 2u);
    EXPECT_EQ(w, 1u);
    EXPECT_EQ(e, 1u);
    EXPECT_EQ(dev_query_flags(d), 7u);

    auto a = block(4096, 0xA1);
    EXPECT_EQ(dev_write(d, 3, 1, a.data(), nullptr), 0);
    EXPECT_EQ(first_byte(d, 3), 0xA1);
    EXPECT_EQ(dev_read(d, 16, 1, a.data(), nullptr), 6);
    EXPECT_EQ(dev_barrier(d, 1), 0);
    EXPECT_EQ(dev_unmap(d, 2, 8192), 0);
    EXPECT_EQ(dev_unmap_sync(d), 0);
    // Refused calls are logged too. The six entries are the write, the read inside first_byte, the
    // out-of-range read that returned 6, the barrier, the unmap and the unmap sync.
    ASSERT_EQ(td.log().size(), 6u);
    EXPECT_EQ(td.log()[0].op, DevOp::Write);
    EXPECT_EQ(td.log()[0].blkno, 3u);
    EXPECT_EQ(td.log()[0].epoch, 0u);
    EXPECT_EQ(td.log()[2].result, 6);
    EXPECT_EQ(td.log()[3].op, DevOp::Barrier);
    EXPECT_EQ(td.log()[3].count, 1u);
    EXPECT_EQ(td.log()[4].op, DevOp::Unmap);
    EXPECT_EQ(td.log()[4].count, 8192u);
    EXPECT_EQ(td.log()[5].epoch, 1u);

    EXPECT_EQ(dev_set_block_size(d, 0), 22);
    EXPECT_EQ(dev_set_block_size(d, 8192), 0);
    // The capacity in bytes stays the same: 16 blocks of 4096 make 8 blocks of 8192.
    EXPECT_EQ(dev_block_count(d), 8u);
    std::vector<uint8_t> big(8192);
    EXPECT_EQ(dev_read(d, 1, 1, big.data(), nullptr), 0);
    EXPECT_EQ(big[0], 0);
    EXPECT_EQ(big[4096], 0xA1);   // old block 3 is the second half of new block 1
    EXPECT_EQ(dev_close(d), 0);
    EXPECT_TRUE(td.closed());
}

TEST(RecordingDevice, Faults)
{
    TestDevice td(512, 64);
    dev_handle_t *d = td.handle();
    auto a = block(1024, 0x11);
    // Faults are matched by call number, counted from 1 separately for each operation. Write 2
    // returns 5, write 3 reports success but stores nothing, and write 4 stores one sector of its
    // two blocks, so block 4 changes and block 5 does not.
    td.fail(DevOp::Write, 2, 5);
    td.drop_write(3);
    td.tear_write(4, 1);
    td.fail_from(DevOp::Read, 3, 9);
    EXPECT_EQ(dev_write(d, 0, 1, a.data(), nullptr), 0);
    EXPECT_EQ(dev_write(d, 1, 1, a.data(), nullptr), 5);
    EXPECT_EQ(dev_write(d, 2, 1, a.data(), nullptr), 0);
    EXPECT_EQ(dev_write(d, 4, 2, a.data(), nullptr), 0);
    // These two calls use up reads 1 and 2, so the next direct read is the third and meets the
    // fail_from fault.
    EXPECT_EQ(first_byte(d, 0), 0x11);
    EXPECT_EQ(first_byte(d, 1), 0x00);   // failed
    std::vector<uint8_t> b(512);
    EXPECT_EQ(dev_read(d, 2, 1, b.data(), nullptr), 9);   // third read and on fail
    EXPECT_EQ(dev_read(d, 2, 1, b.data(), nullptr), 9);
    td.clear_faults();
    EXPECT_EQ(first_byte(d, 2), 0x00);   // dropped
    EXPECT_EQ(first_byte(d, 4), 0x11);   // torn after one sector
    EXPECT_EQ(first_byte(d, 5), 0x00);
    EXPECT_EQ(td.calls(DevOp::Write), 4u);
    EXPECT_EQ(td.pending_writes(), 2u);   // the failed and dropped ones never happened
    td.fail(DevOp::Barrier, 1, 5);
    // A failed barrier is not counted as one. Only the second call, which succeeds, raises the
    // count and settles the two pending writes.
    EXPECT_EQ(dev_barrier(d, 0), 5);
    EXPECT_EQ(td.barriers(), 0u);
    EXPECT_EQ(dev_barrier(d, 0), 0);
    EXPECT_EQ(td.barriers(), 1u);
    EXPECT_EQ(td.pending_writes(), 0u);
}

TEST(RecordingDevice, CrashImages)
{
    TestDevice td(1024, 8, 512);
    dev_handle_t *d = td.handle();
    auto fixture = block(1024, 0xF0);
    // write_bytes puts data on the device without making it a write of any interval: interval 0
    // still counts one write, and block 7 shows 0xF0 in each image, even in the one with nothing
    // applied.
    td.write_bytes(7 * 1024, fixture.data(), fixture.size());
    auto A = block(1024, 0xA), B = block(2048, 0xB), C = block(1024, 0xC), D = block(1024, 0xD);
    dev_write(d, 0, 1, A.data(), nullptr);   // interval 0
    dev_barrier(d, 0);
    dev_write(d, 1, 2, B.data(), nullptr);   // interval 1: B, C
    dev_write(d, 0, 1, C.data(), nullptr);
    dev_barrier(d, 0);
    dev_write(d, 3, 1, D.data(), nullptr);   // interval 2, pending
    EXPECT_EQ(td.writes_in_interval(0), 1u);
    EXPECT_EQ(td.writes_in_interval(1), 2u);
    EXPECT_EQ(td.pending_writes(), 1u);

    // An image holds every interval before barrier in full, plus the chosen writes of interval
    // barrier itself. A choice is a write's index, optionally followed by the number of 512-byte
    // sectors that reached the disk. {1, {{0, 3}}} applies A and three sectors of the first write:
    // all of block 1 and the first half of block 2.
    struct Row {
        uint64_t barrier;
        std::vector<zemt_test::PendingChoice> chosen;
        uint8_t b0, b1, b2, b3;
        uint8_t b2_second_sector;
    } rows[] = {
        {0, {}, 0, 0, 0, 0, 0},
        {0, {{0}}, 0xA, 0, 0, 0, 0},
        {1, {}, 0xA, 0, 0, 0, 0},
        {1, {{1}}, 0xC, 0, 0, 0, 0},
        {1, {{0}}, 0xA, 0xB, 0xB, 0, 0xB},
        {1, {{0, 3}}, 0xA, 0xB, 0xB, 0, 0},     // B torn after 3 of its 4 sectors
        {1, {{0, 1}, {1}}, 0xC, 0xB, 0, 0, 0},
        {2, {}, 0xC, 0xB, 0xB, 0, 0xB},
        {2, {{0}}, 0xC, 0xB, 0xB, 0xD, 0xB},
        {2, {{5}}, 0xC, 0xB, 0xB, 0, 0xB},      // out-of-range choices are ignored
    };
    for (const Row &r : rows) {
        auto img = td.crash_image(r.barrier, r.chosen);
        dev_handle_t *h = img->handle();
        EXPECT_EQ(first_byte(h, 0), r.b0) << r.barrier;
        EXPECT_EQ(first_byte(h, 1), r.b1) << r.barrier;
        EXPECT_EQ(first_byte(h, 2), r.b2) << r.barrier;
        EXPECT_EQ(first_byte(h, 3), r.b3) << r.barrier;
        EXPECT_EQ(first_byte(h, 7), 0xF0) << r.barrier;
        uint8_t second;
        // Byte 2560 is the start of block 2's second sector. read_bytes leaves no log entry, so
        // the log below holds just the five first_byte reads.
        img->read_bytes(2 * 1024 + 512, &second, 1);
        EXPECT_EQ(second, r.b2_second_sector) << r.barrier;
        EXPECT_TRUE(img->log().size() == 5u);   // only the reads above
        EXPECT_EQ(img->pending_writes(), 0u);
    }
}

} // namespace
