// Container format: block-size choice, given sizes, conversion, and what a
// failed format leaves in block 0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "nx/checkpoint.h"
#include "nx/nx_mount.h"
#include "nx/omap.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

// The framework builds a new fixture for each test, so the clock, the random source with its fixed
// seed and the captured log start afresh each time.
struct FormatTest : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{3};
    LogCapture logs;
};

TEST(NxFormatBlockSize, Defaults)
{
    // The choice follows the device's size in bytes, sector times count: 4096 below 2^50, 16384
    // from exactly 2^50, and 65536 at 2^59. A sector size above that choice wins, as with 8192 and
    // 32768. For 512 x ~0 a wrapped product could look like a smaller device, so the largest size
    // is expected.
    struct Case {
        uint32_t sector;
        uint64_t count;
        uint32_t want;
    } cases[] = {
        {512, (4ull << 40) / 512, 4096},        // 4 TiB
        {512, (1ull << 50) / 512 - 1, 4096},    // just under 2^50 bytes
        {4096, (1ull << 50) / 4096, 16384},     // exactly 2^50 bytes
        {4096, (1ull << 59) / 4096, 65536},
        {512, ~0ull, 65536},                    // the product exceeds 64 bits
        {8192, 1 << 20, 8192},                  // sectors larger than the default
        {32768, 1 << 20, 32768},
    };
    for (const Case &c : cases)
        EXPECT_EQ(nx_format_default_block_size(c.sector, c.count), c.want) << c.sector << " x " << c.count;
}

TEST_F(FormatTest, GivenAndDeviceBlockSizes)
{
    // A given size of 0 leaves the choice to the format. 2048 is accepted with a warning, 1024 is
    // below the minimum, and 4096 is refused on a device with 8192-byte blocks. For refused rows
    // bs is a filler that is not compared.
    struct Case {
        uint32_t dev_bs;
        uint32_t given;
        int err;
        uint32_t bs;
        const char *message;
    } cases[] = {
        {4096, 0, 0, 4096, nullptr},
        {8192, 0, 0, 8192, nullptr},
        {512, 2048, 0, 2048, "warning: fs block size smaller than default (2048 < 4096)"},
        {512, 1024, ZE_EINVAL, 0, "warning: fs block size too small (1024 < 2048)"},
        {8192, 4096, ZE_EINVAL, 0, "too small for device block size (4096 < 8192)"},
        {512, 16384, 0, 16384, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        // The device is 256 MiB whatever its block size: 65536 blocks of 4096 bytes, or 524288 of
        // 512.
        auto dev = make_container_device(c.dev_bs, (256ull << 20) / c.dev_bs);
        nx_t *nx = nullptr;
        testing::internal::CaptureStdout();
        nx_format_options_t fo;
        // Parsing a null string fills in the defaults, so the block size is the one option that
        // varies between rows.
        nx_format_options_parse(nullptr, &fo);
        fo.nfo_block_size = c.given;
        int err = nx_format(nullptr, dev->handle(), &fo, nullptr, &nx);
        std::string out = testing::internal::GetCapturedStdout();
        ASSERT_EQ(err, c.err) << out;
        if (c.message) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
        // A refused format has no container to inspect or unmount.
        if (err)
            continue;
        EXPECT_EQ(nx_block_size(nx), c.bs);
        // Compares the whole word, so an extra feature bit would fail the test too.
        EXPECT_EQ(nx->nx_raw->nx_incompatible_features, NX_INCOMPAT_FORMATTED);
        omap_t *om = nullptr;
        ASSERT_EQ(omap_get(nx, 0, 0, &om), 0);
        EXPECT_EQ(om->om_phys->om_flags, OMAP_MANUALLY_MANAGED);
        omap_put(om);
        nx_unmount(nx);
        nx = nullptr;
        // Mounting again shows that the block size is read back from the device and was not just
        // held in memory by the format.
        ASSERT_EQ(mount_device(*dev, &nx), 0);
        EXPECT_EQ(nx_block_size(nx), c.bs);
        nx_unmount(nx);
    }
}

// Hands out consecutive blocks from 100 upwards: a request for 4 returns 100 and the next one
// starts at 104. It never returns block 0, never fails and knows nothing of the device's end. The
// function is static so that it can serve as a plain callback, with the object passed as ctx.
struct SeqSource {
    uint64_t next = 100;
    static int alloc(void *ctx, uint64_t n, uint64_t *out)
    {
        auto *s = static_cast<SeqSource *>(ctx);
        *out = s->next;
        s->next += n;
        return 0;
    }
};

TEST_F(FormatTest, ConversionLeavesBlock0AloneUntilCompletion)
{
    auto dev = make_container_device(4096, 65536);
    // A recognisable pattern stands for the old contents of block 0, so any early write to it
    // shows up in the comparison below.
    std::vector<uint8_t> old(4096, 0x5a);
    dev->write_bytes(0, old.data(), old.size());
    SeqSource seq;
    spaceman_alloc_source_t src{&seq, SeqSource::alloc, nullptr};
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    // Passing an allocation source is what makes this format a conversion; format_device in the
    // next test passes none.
    ASSERT_EQ(nx_format(nullptr, dev->handle(), nullptr, &src, &nx), 0) << testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStdout();
    std::vector<uint8_t> now(4096);
    dev->read_bytes(0, now.data(), now.size());
    EXPECT_EQ(now, old);
    // Block 0 gets its superblock here, which is why the magic is looked for after this call and
    // the later mount can succeed.
    ASSERT_EQ(nx_conversion_complete(nx), 0);
    EXPECT_EQ(nx_conversion_complete(nx), ZE_EINVAL) << "only once";
    nx_superblock_t sb;
    dev->read_bytes(0, &sb, sizeof sb);
    EXPECT_EQ(sb.nx_magic, NX_MAGIC);
    nx_unmount(nx);
    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0);
    nx_unmount(nx);
}

TEST_F(FormatTest, CompletionOfANormalFormatIs22)
{
    auto dev = make_container_device(4096, 65536);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    ASSERT_EQ(format_device(*dev, &nx), 0);
    testing::internal::GetCapturedStdout();
    // A normal format has no conversion waiting to be completed, so the call is refused.
    EXPECT_EQ(nx_conversion_complete(nx), ZE_EINVAL);
    nx_unmount(nx);
}

// A format that fails half-way over an older container must not leave that
// container's block 0 describing rings and metadata it has overwritten.
TEST_F(FormatTest, FailedFormatLeavesNoValidBlock0)
{
    auto dev = make_container_device(4096, 65536);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    // Puts a valid container on the device first. Without it, a missing magic at the end would
    // prove nothing about the failed format.
    ASSERT_EQ(format_device(*dev, &nx), 0);
    nx_unmount(nx);
    // The device counts writes from its creation, so the fault is placed relative to the writes
    // made so far.
    uint64_t writes = dev->calls(DevOp::Write);
    // Fail the format's tenth write: past block 0's zeroing, inside the space manager.
    dev->fail(DevOp::Write, writes + 10, ZE_EIO);
    nx = nullptr;
    EXPECT_EQ(format_device(*dev, &nx), ZE_EIO);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" - "), std::string::npos) << out;
    // With the fault removed, the mount below has to fail because of what is on the device.
    dev->clear_faults();
    EXPECT_NE(mount_device(*dev, &nx), 0);
    // Reads block 0 directly too, since a mount can fail for other reasons while a valid magic is
    // still there.
    nx_superblock_t sb;
    dev->read_bytes(0, &sb, sizeof sb);
    EXPECT_NE(sb.nx_magic, NX_MAGIC);
}

TEST_F(FormatTest, ReadOnlyDeviceIsRefused)
{
    auto dev = make_container_device(4096, 65536);
    // Set before the format, which must notice it and return ZE_EROFS.
    dev->set_writable(false);
    nx_t *nx = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(format_device(*dev, &nx), ZE_EROFS);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("error: device is not writable!"), std::string::npos);
}

} // namespace
