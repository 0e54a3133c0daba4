// The converter's device layer: coalescing of consecutive writes, reads of
// the pending run, the plain and crypto descriptors, bounds, block sizes,
// and a barrier that reports a failed fsync.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hfs/hfs_dev_io.h"
#include "hfs/hfs_io.h"
#include "nx/core_errors.h"
#include "nx/zemt_crypto.h"

namespace {

// Drives the converter's block device against two temporary files and checks which file each
// request reaches, at which offset and in how many device writes. The fixture opens the device and
// installs hooks that record each device write in g_writes and can make fsync fail for one chosen
// descriptor. Tests issue block requests, then compare g_writes, the bytes in the files or the
// context's cache state. Because written blocks stay pending in a run, the number of recorded
// writes at a given moment matters as much as their content.
struct Call {
    int fd;
    size_t len;
    off_t off;
};

std::vector<Call> g_writes;
// No descriptor is -1, so this value lets every fsync through to the real call.
int g_fail_fsync_fd = -1;

ssize_t count_pwrite(int fd, const void *buf, size_t len, off_t off)
{
    // Recorded before the real pwrite, so an entry shows that a write was attempted, while the
    // tests that read the file back show that it landed.
    g_writes.push_back({fd, len, off});
    return pwrite(fd, buf, len, off);
}

int failing_fsync(int fd)
{
    if (fd == g_fail_fsync_fd) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

// A context over two temporary files: the plain and the crypto descriptor.
struct Dev : ::testing::Test {
    hfs2zemt_ctx ctx;
    dev_handle_t *h = nullptr;
    // Arrays rather than literals because mkstemp overwrites the X's in place; TearDown later
    // unlinks by the resulting names.
    char plain_path[64] = "/tmp/hfsdevXXXXXX", crypto_path[64] = "/tmp/hfscryXXXXXX";
    // Passing enc sends a request to the crypto descriptor. The state called plain is marked
    // unencrypted in SetUp, and its writes go to the plain descriptor like those with a null
    // state.
    crypto_state_t *enc = crypto_state_alloc(7, nullptr);
    crypto_state_t *plain = crypto_state_alloc(8, nullptr);

    void SetUp() override
    {
        crypto_state_mark_unencrypted(plain);
        hfs2zemt_ctx_init(&ctx);
        ctx.plain_fd = mkstemp(plain_path);
        ctx.crypto_fd = mkstemp(crypto_path);
        ASSERT_GE(ctx.plain_fd, 0);
        ASSERT_GE(ctx.crypto_fd, 0);
        // Extending an empty file makes it read as zeros, which several tests rely on to tell that
        // a block was never written to that descriptor.
        ASSERT_EQ(ftruncate(ctx.plain_fd, 8 << 20), 0);
        ASSERT_EQ(ftruncate(ctx.crypto_fd, 8 << 20), 0);
        ctx.sector_size = 512;
        ctx.sector_count = (8 << 20) / 512;
        // Block addresses are relative to this byte offset: block 10 lies at 10 * 4096 + 4096 =
        // 45056 in the file.
        ctx.container_offset = 4096;
        ASSERT_EQ(hfs_dev_init(&ctx, 0, &h), 0);
        // block() and on_disk() have 4096 built in, so a test that changes the block size cannot
        // use them for its addresses.
        ASSERT_EQ(dev_set_block_size(h, 4096), 0);
        hfs_io_hooks hooks = {nullptr, count_pwrite, failing_fsync};
        hfs_io_set_hooks(&hooks);
        // The list is global and still holds the writes of the test before.
        g_writes.clear();
        g_fail_fsync_fd = -1;
    }
    void TearDown() override
    {
        hfs_io_set_hooks(nullptr);
        // A test that has closed the device itself leaves the cache null, and this check keeps the
        // handle from being closed a second time.
        if (ctx.cache)
            dev_close(h);
        close(ctx.plain_fd);
        close(ctx.crypto_fd);
        unlink(plain_path);
        unlink(crypto_path);
        // ctx is a member of the fixture and dies with it, so the global pointer must not outlive
        // this test.
        g_hfs_ctx = nullptr;
        crypto_state_free(enc);
        crypto_state_free(plain);
    }
    std::vector<uint8_t> block(uint8_t fill, uint32_t n = 1) { return std::vector<uint8_t>(4096 * n, fill); }
    // Reads the file directly, past the device's cache, so a block that is still pending does not
    // show up here.
    std::vector<uint8_t> on_disk(int fd, uint64_t blk, uint32_t n = 1)
    {
        std::vector<uint8_t> b(4096 * n);
        EXPECT_EQ(pread(fd, b.data(), b.size(), static_cast<off_t>(blk * 4096 + ctx.container_offset)),
                  static_cast<ssize_t>(b.size()));
        return b;
    }
};

TEST_F(Dev, GeometryFollowsTheBlockSize)
{
    EXPECT_EQ(dev_block_size(h), 4096u);
    EXPECT_EQ(dev_phys_block_size(h), 512u);
    EXPECT_EQ(dev_block_count(h), (8u << 20) / 4096);
    EXPECT_EQ(dev_is_writable(h), 1);
    EXPECT_EQ(dev_query_flags(h), 0u);
    // Both start with values other than the expected ones, so a call that left them untouched
    // would fail the checks below.
    uint32_t f = 9, w = 0;
    EXPECT_EQ(dev_get_features(h, &f, &w, nullptr), 0);
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(w, 1u);
}

TEST_F(Dev, ConsecutiveWritesReachTheDeviceAsOne)
{
    struct Case {
        const char *what;
        std::vector<std::pair<uint64_t, bool>> writes;   // block, encrypted
        std::vector<std::pair<uint64_t, size_t>> expect; // block, blocks per device write
    };
    const Case cases[] = {
        {"blocks 10 and 11, one kind", {{10, false}, {11, false}}, {{10, 2}}},
        {"blocks 10 and 12", {{10, false}, {12, false}}, {{10, 1}, {12, 1}}},
        {"plain after encrypted", {{10, true}, {11, false}}, {{10, 1}, {11, 1}}},
        {"backwards", {{11, false}, {10, false}}, {{11, 1}, {10, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_writes.clear();
        for (auto &[blk, e] : c.writes) {
            // This buffer is gone before the barrier, so a pending run has to live in the device's
            // own copy. The check of block 12 at the end reads bytes that were written out only
            // after their buffer had died.
            auto b = block(static_cast<uint8_t>(blk));
            ASSERT_EQ(dev_write(h, blk, 1, b.data(), e ? enc : nullptr), 0);
        }
        // A run goes out when the next write does not extend it, the last at the barrier.
        EXPECT_EQ(g_writes.size(), c.expect.size() - 1);
        ASSERT_EQ(dev_barrier(h, 0), 0);
        ASSERT_EQ(g_writes.size(), c.expect.size());
        for (size_t i = 0; i < c.expect.size(); i++) {
            EXPECT_EQ(g_writes[i].off, static_cast<off_t>(c.expect[i].first * 4096 + ctx.container_offset));
            EXPECT_EQ(g_writes[i].len, c.expect[i].second * 4096);
            // A run holds one kind of data, so the kind of its first block decides which
            // descriptor is expected for the whole write.
            bool e = false;
            for (auto &[blk, enc_] : c.writes)
                if (blk == c.expect[i].first)
                    e = enc_;
            EXPECT_EQ(g_writes[i].fd, e ? ctx.crypto_fd : ctx.plain_fd);
        }
    }
    EXPECT_EQ(on_disk(ctx.plain_fd, 12), block(12));
}

TEST_F(Dev, TheCacheHoldsOneMebibyteThenStartsAnewRun)
{
    auto b = block(7);
    // Blocks 100 to 355 make 256 * 4096 bytes, exactly 1 MiB. Filling the cache does not flush it;
    // block 356 does, although it is consecutive, because it no longer fits.
    for (uint64_t i = 0; i < 256; i++)
        ASSERT_EQ(dev_write(h, 100 + i, 1, b.data(), nullptr), 0);
    EXPECT_TRUE(g_writes.empty());
    ASSERT_EQ(dev_write(h, 356, 1, b.data(), nullptr), 0);
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].len, 1u << 20);
    // A write larger than the cache goes straight through after the flush.
    auto big = block(9, 300);
    // 300 blocks are 1228800 bytes, more than the cache holds. Block 356, still pending, goes out
    // first as 4096 bytes, then the large write follows without waiting for a barrier.
    ASSERT_EQ(dev_write(h, 400, 300, big.data(), nullptr), 0);
    ASSERT_EQ(g_writes.size(), 3u);
    EXPECT_EQ(g_writes[1].len, 4096u);
    EXPECT_EQ(g_writes[2].len, 300u * 4096);
    EXPECT_EQ(on_disk(ctx.plain_fd, 400, 300), big);
}

TEST_F(Dev, ReadsSeeThePendingRun)
{
    auto a = block(0xA1), b = block(0xB2, 2);
    ASSERT_EQ(dev_write(h, 20, 1, a.data(), nullptr), 0);
    ASSERT_EQ(dev_write(h, 21, 2, b.data(), nullptr), 0);
    std::vector<uint8_t> got(4096);
    // Inside the run: from the cache, no device write.
    ASSERT_EQ(dev_read(h, 21, 1, got.data(), nullptr), 0);
    EXPECT_EQ(got, block(0xB2));
    EXPECT_TRUE(g_writes.empty());
    // The plain-data state is not encrypted: served from the plain run.
    ASSERT_EQ(dev_read(h, 21, 1, got.data(), plain), 0);
    EXPECT_EQ(got, block(0xB2));
    // The other kind: the run goes out first, then the crypto descriptor
    // (which has zeros) answers.
    ASSERT_EQ(dev_read(h, 21, 1, got.data(), enc), 0);
    EXPECT_EQ(got, block(0));
    EXPECT_EQ(g_writes.size(), 1u);
    // Overlapping a run without lying inside it: the run is written first.
    ASSERT_EQ(dev_write(h, 20, 1, a.data(), nullptr), 0);
    std::vector<uint8_t> two(2 * 4096);
    // The read covers blocks 19 and 20 while only 20 is pending, so neither the cache nor the file
    // alone has the current data until the run is flushed.
    ASSERT_EQ(dev_read(h, 19, 2, two.data(), nullptr), 0);
    EXPECT_EQ(g_writes.size(), 2u);
    EXPECT_TRUE(std::equal(two.begin() + 4096, two.end(), a.begin()));
}

TEST_F(Dev, APlainDataStateReadsFromTheCryptoDescriptor)
{
    auto marked = block(0x77);
    // Calls pwrite directly rather than through the hook, so it adds nothing to g_writes and the
    // count of one below holds.
    ASSERT_EQ(pwrite(ctx.crypto_fd, marked.data(), 4096, 30 * 4096 + ctx.container_offset), 4096);
    std::vector<uint8_t> got(4096);
    // With no pending run to serve it, a read with this state goes to the crypto descriptor,
    // whereas a write with the same state goes to the plain one.
    ASSERT_EQ(dev_read(h, 30, 1, got.data(), plain), 0);
    EXPECT_EQ(got, marked);
    ASSERT_EQ(dev_read(h, 30, 1, got.data(), nullptr), 0);
    EXPECT_EQ(got, block(0));
    // Written with it, the bytes go to the plain descriptor and join a plain run.
    ASSERT_EQ(dev_write(h, 40, 1, marked.data(), nullptr), 0);
    ASSERT_EQ(dev_write(h, 41, 1, marked.data(), plain), 0);
    ASSERT_EQ(dev_barrier(h, 0), 0);
    ASSERT_EQ(g_writes.size(), 1u);
    EXPECT_EQ(g_writes[0].fd, ctx.plain_fd);
    EXPECT_EQ(g_writes[0].len, 2u * 4096);
}

TEST_F(Dev, RequestsPastTheDeviceReturn6AndCacheNothing)
{
    uint64_t n = dev_block_count(h);
    auto b = block(1, 2);
    EXPECT_EQ(dev_write(h, n - 1, 1, b.data(), nullptr), 0);
    EXPECT_EQ(dev_write(h, n, 1, b.data(), nullptr), ZE_ENXIO);
    // Starts on the last block but would end one past it, so the check must cover the whole range
    // and not just the first block.
    EXPECT_EQ(dev_write(h, n - 1, 2, b.data(), nullptr), ZE_ENXIO);
    EXPECT_EQ(dev_read(h, n, 1, b.data(), nullptr), ZE_ENXIO);
    // Here address plus count wraps around to 0, so a bounds check on the plain sum would let it
    // pass.
    EXPECT_EQ(dev_read(h, ~0ull, 1, b.data(), nullptr), ZE_ENXIO);
    // Only the first write is pending. The rejected write at n directly follows it, so the bounds
    // check has to come before the run is extended.
    EXPECT_EQ(ctx.cached_bytes, 4096u);
}

TEST_F(Dev, ABarrierReportsAFailedFsync)
{
    auto b = block(3);
    ASSERT_EQ(dev_write(h, 5, 1, b.data(), nullptr), 0);
    g_fail_fsync_fd = ctx.plain_fd;
    EXPECT_EQ(dev_barrier(h, 1), ZE_EIO);
    EXPECT_EQ(ctx.cached_bytes, 0u) << "the run itself was written";
    g_fail_fsync_fd = ctx.crypto_fd;
    // Nothing was written to the crypto descriptor, yet its fsync failure is reported: a flush
    // syncs both files.
    EXPECT_EQ(_dev_flush(&ctx), ZE_EIO);
    g_fail_fsync_fd = -1;
    EXPECT_EQ(dev_barrier(h, 0), 0);
}

TEST_F(Dev, CloseFlushesAndKeepsTheDescriptors)
{
    auto b = block(0x5C);
    ASSERT_EQ(dev_write(h, 3, 1, b.data(), nullptr), 0);
    ASSERT_EQ(dev_close(h), 0);
    EXPECT_EQ(ctx.cache, nullptr);
    EXPECT_EQ(on_disk(ctx.plain_fd, 3), b);
    // F_GETFD fails on a closed descriptor, so this shows that dev_close leaves the files open for
    // their owner.
    EXPECT_EQ(fcntl(ctx.plain_fd, F_GETFD) >= 0, true);
}

TEST_F(Dev, DataRequestsWarn)
{
    auto b = block(1);
    testing::internal::CaptureStderr();
    // The warning does not stop the request: both calls still return 0.
    ASSERT_EQ(dev_write_data(h, 2, 1, b.data(), nullptr), 0);
    ASSERT_EQ(dev_read_data(h, 2, 1, b.data(), nullptr), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: dev_write_data called for addr=2, count=1"), std::string::npos) << err;
    EXPECT_NE(err.find("Warning: dev_read_data called for addr=2, count=1"), std::string::npos) << err;
}

TEST_F(Dev, ABlockSizeThatIsNoMultipleOfTheSectorEndsTheConversion)
{
    EXPECT_EQ(dev_set_block_size(h, 8192), 0);
    EXPECT_EQ(dev_block_count(h), (8u << 20) / 8192);
    // Set before the death test so that the child process, which runs the failing call, has it
    // too. The exit happens only in that child, so the setting is put back afterwards here.
    g_hfs_settings.verbose = 1;
    EXPECT_EXIT(dev_set_block_size(h, 1000), ::testing::ExitedWithCode(1),
                "Can't set block size to 1000 \\(not a multiple of 512\\)(.|\n)*Conversion failed!.*location=84 error=-10");
    g_hfs_settings.verbose = 0;
}

} // namespace
