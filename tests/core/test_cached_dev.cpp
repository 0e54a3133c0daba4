// The block-cache device wrapper over the recording test device and over a
// special-file directory, and the purgeable-cache stand-in beneath it. The
// device's own bytes are the reference: whatever the wrapper answers must
// equal them, and the device's read log shows what the cache served.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dev/cached_dev.h"
#include "nx/core_errors.h"
#include "nx/zemt_crypto.h"
#include "platform/purgeable_cache.h"
#include "tests/common/temp_dir.h"
#include "tests/common/test_env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_device.h"

using namespace zemt_test;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t len, uint64_t seed)
{
    Bytes b(len);
    std::mt19937_64 r(seed);
    for (auto &x : b)
        x = uint8_t(r());
    return b;
}

// A TestDevice behind the wrapper; slots are called directly so that request
// flags can be given.
struct Rig {
    TestDevice dev;
    dev_handle_t *h;
    explicit Rig(uint32_t bs = 4096, uint64_t blocks = 64, uint32_t phys = 512) : dev(bs, blocks, phys), h(dev.handle())
    {
        for (uint64_t b = 0; b < blocks; b++) {
            Bytes p = pattern(bs, b);
            dev.write_bytes(b * bs, p.data(), p.size());
        }
        EXPECT_EQ(cached_dev_wrap(h), 0);
    }
    ~Rig()
    {
        if (!dev.closed())
            dev_close(h);
    }
    uint32_t bs() { return dev_block_size(h); }
    int read(uint64_t b, uint32_t n, Bytes *out, uint32_t flags = 0, crypto_state_t *cs = nullptr)
    {
        out->assign(uint64_t(n) * bs(), 0);
        return h->dh_ops->read(h, b, n, out->data(), cs, flags);
    }
    int write(uint64_t b, const Bytes &data, uint32_t flags = 0, crypto_state_t *cs = nullptr)
    {
        return h->dh_ops->write(h, b, uint32_t(data.size() / bs()), data.data(), cs, flags);
    }
    Bytes device(uint64_t b, uint32_t n)
    {
        Bytes out(uint64_t(n) * bs());
        dev.read_bytes(b * bs(), out.data(), out.size());
        return out;
    }
    // The device reads made since the last call, as (block, count).
    std::vector<std::pair<uint64_t, uint64_t>> device_reads()
    {
        std::vector<std::pair<uint64_t, uint64_t>> r;
        for (const DevRecord &e : dev.log())
            if (e.op == DevOp::Read)
                r.push_back({e.blkno, e.count});
        dev.clear_log();
        return r;
    }
};

using Reads = std::vector<std::pair<uint64_t, uint64_t>>;

// A state without the plain-form flag: data goes through the crypto side.
crypto_state_t *placeholder_state()
{
    static crypto_state_t state{};
    return &state;
}

TEST(CachedDev, ServesCachedBlocksAndKeepsThemCoherent)
{
    Rig r;
    Bytes got;
    // A read whose first blocks are cached reads the rest from its first miss on.
    ASSERT_EQ(r.read(10, 2, &got), 0);
    EXPECT_EQ(r.device_reads(), (Reads{{10, 2}}));
    ASSERT_EQ(r.read(10, 4, &got), 0);
    EXPECT_EQ(got, r.device(10, 4));
    EXPECT_EQ(r.device_reads(), (Reads{{12, 2}}));
    ASSERT_EQ(r.read(10, 4, &got), 0);
    EXPECT_EQ(got, r.device(10, 4));
    EXPECT_EQ(r.device_reads(), Reads{});

    // A bypassing read caches nothing.
    ASSERT_EQ(r.read(30, 2, &got, DEV_REQ_NOCACHE), 0);
    ASSERT_EQ(r.read(30, 2, &got), 0);
    EXPECT_EQ(r.device_reads(), (Reads{{30, 2}, {30, 2}}));

    // A written block reads back without the device.
    Bytes w = pattern(r.bs(), 500);
    ASSERT_EQ(r.write(5, w), 0);
    ASSERT_EQ(r.read(5, 1, &got), 0);
    EXPECT_EQ(got, w);
    EXPECT_EQ(r.device_reads(), Reads{});
    // A bypassing write leaves no copy behind, not even an old one.
    ASSERT_EQ(r.write(5, pattern(r.bs(), 501), DEV_REQ_NOCACHE), 0);
    ASSERT_EQ(r.read(5, 1, &got), 0);
    EXPECT_EQ(got, r.device(5, 1));
    EXPECT_EQ(r.device_reads(), (Reads{{5, 1}}));

    // Unmapping three blocks and a byte forgets four copies.
    ASSERT_EQ(r.read(20, 5, &got), 0);
    ASSERT_EQ(dev_unmap(r.h, 20, 3ull * r.bs() + 1), 0);
    r.device_reads();
    ASSERT_EQ(r.read(24, 1, &got), 0);
    EXPECT_EQ(r.device_reads(), Reads{});
    ASSERT_EQ(r.read(20, 4, &got), 0);
    EXPECT_EQ(r.device_reads(), (Reads{{20, 4}}));

    // A new block size makes every block come from the device again.
    ASSERT_EQ(dev_set_block_size(r.h, 8192), 0);
    EXPECT_EQ(r.bs(), 8192u);
    ASSERT_EQ(r.read(5, 1, &got), 0);
    EXPECT_EQ(got, r.device(5, 1));
    EXPECT_EQ(r.device_reads(), (Reads{{5, 1}}));

    // Errors: an empty read, a failing device read (nothing cached after it).
    EXPECT_EQ(r.read(40, 0, &got), ZE_EINVAL);
    r.dev.fail(DevOp::Read, r.dev.calls(DevOp::Read) + 1, ZE_EIO);
    EXPECT_EQ(r.read(6, 1, &got), ZE_EIO);
    ASSERT_EQ(r.read(6, 1, &got), 0);
    EXPECT_EQ(r.device_reads(), (Reads{{6, 1}, {6, 1}}));
    EXPECT_EQ(r.read(31, 2, &got), ZE_ENXIO);   // past the end: the device's answer

    // The other slots are the device's own, which keeps its state in the
    // private word the wrapper borrowed.
    EXPECT_EQ(dev_barrier(r.h, 0), 0);
    EXPECT_EQ(r.dev.barriers(), 1u);
    EXPECT_EQ(dev_phys_block_size(r.h), 512u);
    EXPECT_EQ(dev_block_count(r.h), 32u);
    EXPECT_EQ(dev_unmap_sync(r.h), 0);

    // Closing unwraps: the device's table and word are back, and it closed.
    const dev_ops_t *wrapped = r.h->dh_ops;
    EXPECT_EQ(dev_close(r.h), 0);
    EXPECT_TRUE(r.dev.closed());
    EXPECT_NE(r.h->dh_ops, wrapped);
    EXPECT_EQ(TestDevice::from(r.h), &r.dev);
}

// A failed write may have changed part of its range: what is read next is
// what the device holds, never the copy from before.
TEST(CachedDev, FailedOrTornWriteIsReadFromTheDevice)
{
    struct {
        const char *what;
        bool tear;
    } rows[] = {{"failed", false}, {"torn after three sectors", true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        Rig r;
        Bytes got;
        ASSERT_EQ(r.read(7, 2, &got), 0);
        const uint64_t nth = r.dev.calls(DevOp::Write) + 1;
        if (row.tear)
            r.dev.tear_write(nth, 3, ZE_EIO);
        else
            r.dev.fail(DevOp::Write, nth, ZE_EIO);
        Bytes w = pattern(2 * r.bs(), 77);
        EXPECT_EQ(r.write(7, w), ZE_EIO);
        ASSERT_EQ(r.read(7, 2, &got), 0);
        EXPECT_EQ(got, r.device(7, 2));
        EXPECT_EQ(r.device_reads(), (Reads{{7, 2}, {7, 2}}));
        if (row.tear) {
            // The device holds the torn mix, which the read returned.
            EXPECT_TRUE(std::equal(w.begin(), w.begin() + 3 * 512, got.begin()));
            EXPECT_FALSE(std::equal(w.begin(), w.end(), got.begin()));
        }
    }
}

TEST(CachedDev, PurgeDropsCopiesNotData)
{
    Rig r;
    Bytes got;
    ASSERT_EQ(r.read(0, 8, &got), 0);
    r.device_reads();
    EXPECT_GE(pf_cache_purge_all(), 8u);
    ASSERT_EQ(r.read(0, 8, &got), 0);
    EXPECT_EQ(got, r.device(0, 8));
    EXPECT_EQ(r.device_reads(), (Reads{{0, 8}}));
    ASSERT_EQ(r.read(0, 8, &got), 0);
    EXPECT_EQ(r.device_reads(), Reads{});
}

Bytes file_block(const std::string &path, uint64_t blkno, uint32_t bs)
{
    Bytes b(bs);
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0 || pread(fd, b.data(), bs, off_t(blkno * bs)) != ssize_t(bs))
        b.clear();
    if (fd >= 0)
        close(fd);
    return b;
}

// "nx" and "zemt" are two views of one device; here two files with
// different bytes, so that a copy served to the wrong view shows.
TEST(CachedDev, CryptoRequestsPassTheCacheBy)
{
    TempDir tmp("zemt-cached-dev");
    ASSERT_FALSE(tmp.path().empty());
    const std::string nx = tmp.put("nx", pattern(1 << 20, 1));
    const std::string zemt = tmp.put("zemt", pattern(1 << 20, 2));
    ASSERT_FALSE(nx.empty() || zemt.empty());
    LogCapture log;
    dev_handle_t *h = nullptr;
    ASSERT_EQ(cached_dev_open(tmp.path().c_str(), O_RDWR, &h), 0);
    ASSERT_GE(h->dh_crypto_fd, 0);
    const uint32_t bs = dev_block_size(h);
    crypto_state_t *cs = placeholder_state();
    Bytes got(bs);

    // A block cached from "nx" is not what a read through a state gets.
    ASSERT_EQ(dev_read(h, 2, 1, got.data(), nullptr), 0);
    EXPECT_EQ(got, file_block(nx, 2, bs));
    ASSERT_EQ(dev_read(h, 2, 1, got.data(), cs), 0);
    EXPECT_EQ(got, file_block(zemt, 2, bs));
    // A write through a state leaves no copy of its plain bytes for "nx".
    Bytes w = pattern(bs, 3);
    ASSERT_EQ(dev_write(h, 2, 1, w.data(), cs), 0);
    EXPECT_EQ(file_block(zemt, 2, bs), w);
    ASSERT_EQ(dev_read(h, 2, 1, got.data(), nullptr), 0);
    EXPECT_EQ(got, file_block(nx, 2, bs));
    // A plain write is cached for plain reads only.
    Bytes q = pattern(bs, 4);
    ASSERT_EQ(dev_write(h, 3, 1, q.data(), nullptr), 0);
    ASSERT_EQ(dev_read(h, 3, 1, got.data(), cs), 0);
    EXPECT_EQ(got, file_block(zemt, 3, bs));
    ASSERT_EQ(dev_read(h, 3, 1, got.data(), nullptr), 0);
    EXPECT_EQ(got, q);
    EXPECT_EQ(dev_close(h), 0);
}

TEST(CachedDev, OpenPassesDeviceErrorsOn)
{
    dev_handle_t *h = reinterpret_cast<dev_handle_t *>(1);
    EXPECT_EQ(cached_dev_open("/nonexistent/zemt-image", O_RDONLY, &h), ZE_ENOENT);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(cached_dev_wrap(nullptr), ZE_EINVAL);
    TempDir tmp;
    const std::string img = tmp.put("img", pattern(64 * 1024, 9));
    ASSERT_EQ(cached_dev_open(img.c_str(), O_RDONLY, &h), 0);
    Bytes got(dev_block_size(h));
    ASSERT_EQ(dev_read(h, 1, 1, got.data(), nullptr), 0);
    EXPECT_EQ(got, file_block(img, 1, uint32_t(got.size())));
    EXPECT_EQ(dev_write(h, 1, 1, got.data(), nullptr), ZE_EBADF);   // read-only: the device's answer
    EXPECT_EQ(dev_close(h), 0);
}

// Random reads, writes (some failing or torn), unmaps, crypto requests,
// block-size changes and purges: every read equals the device's bytes.
TEST(CachedDev, ModelOfRandomOperations)
{
    const uint64_t seed = zemt_test::seed(0xcace);
    std::mt19937_64 rng(seed);
    Rig r(4096, 64, 512);
    const uint32_t sizes[] = {512, 1024, 2048, 4096, 8192};
    uint64_t asked = 0, from_device = 0;
    const unsigned steps = 3000 * scale();
    for (unsigned step = 0; step < steps; step++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << step);
        const uint64_t blocks = dev_block_count(r.h);
        // Mostly a hot window, so that copies live long enough to be hit.
        const uint64_t b = rng() % (rng() % 5 ? std::min<uint64_t>(blocks, 24) : blocks);
        const uint32_t n = uint32_t(1 + rng() % std::min<uint64_t>(6, blocks - b));
        const uint32_t flags = rng() % 8 == 0 ? DEV_REQ_NOCACHE : 0;
        crypto_state_t *cs = rng() % 10 == 0 ? placeholder_state() : nullptr;
        const unsigned op = rng() % 100;
        if (op < 60) {
            Bytes got;
            ASSERT_EQ(r.read(b, n, &got, flags, cs), 0);
            ASSERT_EQ(got, r.device(b, n));
            asked += n;
            for (auto &[blk, cnt] : r.device_reads())
                from_device += cnt;
        } else if (op < 85) {
            const uint64_t nth = r.dev.calls(DevOp::Write) + 1;
            const unsigned fault = rng() % 10;
            if (fault == 0)
                r.dev.fail(DevOp::Write, nth, ZE_EIO);
            else if (fault == 1)
                r.dev.tear_write(nth, uint32_t(rng() % (n * r.bs() / 512)), ZE_EIO);
            int err = r.write(b, pattern(uint64_t(n) * r.bs(), rng()), flags, cs);
            ASSERT_EQ(err, fault < 2 ? ZE_EIO : 0);
            r.dev.clear_faults();
        } else if (op < 97) {
            ASSERT_EQ(dev_unmap(r.h, b, uint64_t(n - 1) * r.bs() + rng() % (r.bs() + 1)), 0);
        } else if (op < 99) {
            ASSERT_EQ(dev_set_block_size(r.h, sizes[rng() % 5]), 0);
        } else {
            pf_cache_purge_all();
        }
        r.device_reads();
    }
    // The cache did serve: a good part of the blocks read never reached the
    // device (about a third with this mix of operations).
    EXPECT_LT(from_device * 4, asked * 3);
    RecordProperty("blocks_read", int(asked));
    RecordProperty("blocks_from_device", int(from_device));
}

// ---- The purgeable-cache stand-in -------------------------------------------------

struct Freed {
    std::vector<void *> values;
    unsigned purgeable = 0, held = 0;
};

pf_cache_callbacks callbacks(Freed *f)
{
    return {[](void *v, void *u) { static_cast<Freed *>(u)->values.push_back(v); },
            [](void *, void *u) { static_cast<Freed *>(u)->purgeable++; },
            [](void *, void *u) {
                static_cast<Freed *>(u)->held++;
                return true;
            },
            f};
}

TEST(PurgeableCache, ReferencesBudgetAndRemoval)
{
    Freed f;
    pf_cache_callbacks cb = callbacks(&f);
    pf_cache_t *c = nullptr;
    EXPECT_EQ(pf_cache_create(nullptr, &cb, 0, &c), EINVAL);
    ASSERT_EQ(pf_cache_create("test", &cb, 3, &c), 0);
    EXPECT_STREQ(pf_cache_name(c), "test");
    int v[6];
    // Three values of cost 1 fill the budget; a fourth drops the least
    // recently used one nobody holds.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(pf_cache_set_and_retain(c, i, &v[i], 1), 0);
        ASSERT_EQ(pf_cache_release_value(c, &v[i]), 0);
    }
    EXPECT_EQ(f.purgeable, 3u);
    void *got = nullptr;
    ASSERT_EQ(pf_cache_get_and_retain(c, 0, &got), 0);   // 0 is now the newest, and held
    EXPECT_EQ(got, &v[0]);
    EXPECT_EQ(f.held, 1u);
    ASSERT_EQ(pf_cache_set_and_retain(c, 3, &v[3], 1), 0);
    EXPECT_EQ(f.values, (std::vector<void *>{&v[1]}));
    EXPECT_EQ(pf_cache_get_and_retain(c, 1, &got), ENOENT);
    EXPECT_EQ(pf_cache_count(c), 3u);
    EXPECT_EQ(pf_cache_cost(c), 3u);
    ASSERT_EQ(pf_cache_release_value(c, &v[3]), 0);
    // Removing a held value frees it at its last release.
    EXPECT_EQ(pf_cache_remove(c, 0), 0);
    EXPECT_EQ(pf_cache_remove(c, 0), ENOENT);
    EXPECT_EQ(f.values.size(), 1u);
    ASSERT_EQ(pf_cache_release_value(c, &v[0]), 0);
    EXPECT_EQ(f.values.back(), &v[0]);
    EXPECT_EQ(pf_cache_release_value(c, &v[0]), EINVAL);
    // Replacing the value of a key frees the old one; a value is stored once.
    ASSERT_EQ(pf_cache_set_and_retain(c, 3, &v[4], 1), 0);
    EXPECT_EQ(f.values.back(), &v[3]);
    EXPECT_EQ(pf_cache_set_and_retain(c, 5, &v[4], 1), EINVAL);
    // A purge drops what nobody holds and keeps the rest.
    EXPECT_EQ(pf_cache_purge_all(), 1u);   // key 2
    EXPECT_EQ(pf_cache_get_and_retain(c, 3, &got), 0);
    ASSERT_EQ(pf_cache_release_value(c, &v[4]), 0);
    ASSERT_EQ(pf_cache_release_value(c, &v[4]), 0);
    EXPECT_EQ(pf_cache_count(c), 1u);
    pf_cache_destroy(c);
    EXPECT_EQ(f.values.back(), &v[4]);
    EXPECT_EQ(f.values.size(), 5u);
}

} // namespace
