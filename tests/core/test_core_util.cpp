// Error codes, counted memory, time forms and the small helpers of the core.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "nx/core_atomic.h"
#include "nx/core_errors.h"
#include "nx/core_util.h"
#include "tests/support/fake_clock.h"

namespace {

// Pins the exact results of the core's helpers, mostly by running tables of inputs and expected
// values through one function. The count of allocated bytes, the clock, the random source and the
// log sink are shared by the whole process. Memory tests therefore read the count first and
// compare differences, and they must free with the exact size they asked for. The fake clock,
// random source and log capture act only while their object lives, so a test can look at the real
// source after the inner block closes.
TEST(CoreErrors, TranslatesHostNumbers)
{
    // The core's numbers are fixed and differ from Linux in places. EAGAIN and EDEADLK trade
    // places: 11 becomes 35 and 35 becomes 11. Host errors at the end of the table, which have no
    // number of their own, become 5.
    struct Row {
        int os;
        int core;
    } rows[] = {
        {0, 0},
        {EPERM, 1},
        {ENOENT, 2},
        {EIO, 5},
        {ENXIO, 6},
        {ENOMEM, 12},
        {EEXIST, 17},
        {EINVAL, 22},
        {EFBIG, 27},
        {ENOSPC, 28},
        {EROFS, 30},
        {ERANGE, 34},
        {EAGAIN, 35},
        {EDEADLK, 11},
        {ENAMETOOLONG, 63},
        {ELOOP, 62},
        {ENOTEMPTY, 66},
        {EOPNOTSUPP, 45},
        {EDQUOT, 69},
        {EINPROGRESS, 36},
        {ENOSYS, 5},
        {EOVERFLOW, 5},
        {ECONNRESET, 5},
    };
    for (const Row &r : rows)
        EXPECT_EQ(core_errno_from_os(r.os), r.core) << "host errno " << r.os;
    // Every host value in 1..34 other than EAGAIN keeps its number.
    for (int e = 1; e <= 34; e++)
        if (e != EAGAIN) {
            // EAGAIN is the one exception in this range on Linux. EDEADLK is 35 there and so lies
            // just outside the loop.
            EXPECT_EQ(core_errno_from_os(e), e);
        }
}

TEST(CoreErrors, Texts)
{
    EXPECT_STREQ(core_strerror(ZE_EFEATURE), "Unsupported feature");
    EXPECT_STREQ(core_strerror(ZE_EBADMAGIC), "Not a container superblock");
    EXPECT_STREQ(core_strerror(ZE_ECORRUPT), "Corrupt object");
    EXPECT_STREQ(core_strerror(ZE_ENAMETOOLONG), "File name too long");
    EXPECT_STREQ(core_strerror(ZE_EDEADLK), "Resource deadlock avoided");
    EXPECT_STREQ(core_strerror(ZE_EAGAIN), "Resource temporarily unavailable");
    EXPECT_STREQ(core_strerror(ZE_EINVAL), "Invalid argument");
    // A code without a text still yields a string, and the number appears in it.
    EXPECT_NE(std::string(core_strerror(1234)).find("1234"), std::string::npos);
    EXPECT_EQ(nx_corruption_detected(), 92);
}

TEST(CoreMemory, CountsBytes)
{
    int64_t base = core_alloc_bytes();
    void *a = core_malloc(100);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(core_alloc_bytes(), base + 100);
    // The caller passes the old size, and the count moves by the difference: 100 bytes become 40.
    a = core_realloc(a, 100, 40);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(core_alloc_bytes(), base + 40);
    void *b = core_calloc(3, 7);
    ASSERT_NE(b, nullptr);
    // Index 20 is the last of the 3 * 7 = 21 bytes, so zeroing has to cover the whole product. The
    // count is then 40 + 21 = 61.
    EXPECT_EQ(static_cast<uint8_t *>(b)[20], 0);
    EXPECT_EQ(core_alloc_bytes(), base + 61);
    // Freeing null must not lower the count, whatever size comes with it.
    core_free(nullptr, 1000);
    EXPECT_EQ(core_alloc_bytes(), base + 61);
    core_free(a, 40);
    core_free(b, 21);
    EXPECT_EQ(core_alloc_bytes(), base);
}

TEST(CoreMemory, CallocProductIs64Bit)
{
    int64_t base = core_alloc_bytes();
    // A 32-bit product would be 0x100000000 mod 2^32 = 0: a tiny block.
    EXPECT_EQ(core_calloc(SIZE_MAX / 2, 3), nullptr);
    // SIZE_MAX / 2 times 3 is more than size_t can hold. The refused request must leave no trace
    // in the count.
    EXPECT_EQ(core_alloc_bytes(), base);
    void *p = core_calloc(0x10001, 0x10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(core_alloc_bytes(), base + 0x100010);
    core_free(p, 0x100010);
}

TEST(CoreTime, Conversions)
{
    struct timespec ts;
    ns_to_timespec(2147483647000000000ull, &ts);
    EXPECT_EQ(ts.tv_sec, 2147483647);
    EXPECT_EQ(ts.tv_nsec, 0);
    // Past 2038 the seconds keep counting.
    ns_to_timespec(2147483647000000001ull, &ts);
    EXPECT_EQ(ts.tv_sec, 2147483647);
    EXPECT_EQ(ts.tv_nsec, 1);
    // The largest input splits into 18446744073 seconds and 709551615 nanoseconds, and converts
    // back without loss.
    ns_to_timespec(~0ull, &ts);
    EXPECT_EQ(static_cast<uint64_t>(ts.tv_sec), ~0ull / 1000000000ull);
    EXPECT_EQ(static_cast<uint64_t>(ts.tv_nsec), ~0ull % 1000000000ull);
    EXPECT_EQ(timespec_to_ns(&ts), ~0ull);

    // Negative seconds count as zero, so only the 7 nanoseconds remain.
    struct timespec neg = {-5, 7};
    EXPECT_EQ(timespec_to_ns(&neg), 7u);
    struct timespec t2 = {3, 5};
    EXPECT_EQ(timespec_to_ns(&t2), 3000000005ull);
}

TEST(CoreTime, ClockHook)
{
    {
        zemt_test::FakeClock clock(42);
        EXPECT_EQ(time_now_ns(), 42u);
        clock.advance_s(10);
        EXPECT_EQ(time_now_ns(), 10000000042ull);
    }
    uint64_t now = time_now_ns();
    // Outside the block the real clock is back. The bound is a moment in 2017, far above the fake
    // values.
    EXPECT_GT(now, 1500000000ull * 1000000000ull);
    EXPECT_EQ(now % 1000, 0u);  // microsecond resolution
}

TEST(CoreUuid, Version4FromRandomHook)
{
    uint8_t a[16], b[16];
    {
        // The same seed in two separate hooks must give the same bytes, so generation draws on
        // nothing but the hook.
        zemt_test::FakeRandom r(7);
        core_uuid_generate(a);
    }
    {
        zemt_test::FakeRandom r(7);
        core_uuid_generate(b);
    }
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    // The version sits in the high half of byte 6, the variant in the top two bits of byte 8. Both
    // are set over the random bytes.
    EXPECT_EQ(a[6] >> 4, 4);
    EXPECT_EQ(a[8] & 0xC0, 0x80);
    uint8_t c[16], d[16];
    core_uuid_generate(c);
    core_uuid_generate(d);
    EXPECT_NE(std::memcmp(c, d, 16), 0);
    EXPECT_EQ(c[6] >> 4, 4);
}

TEST(CoreHelpers, ModeToDtype)
{
    // The result is the file type bits shifted down by 12, so 0x8000 gives 8, and permissions do
    // not matter. Types outside the known set give 0 rather than their shifted value, as 0xE000
    // and 0x3000 show.
    struct Row {
        uint32_t mode;
        uint8_t dtype;
    } rows[] = {
        {S_IFIFO | 0644, 1}, {S_IFCHR, 2}, {S_IFDIR | 0755, 4}, {S_IFBLK, 6}, {S_IFREG | 0600, 8},
        {S_IFLNK | 0777, 10}, {S_IFSOCK, 12}, {0xE000, 0} /* whiteout */, {0, 0}, {0x3000, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(mode_to_dtype(r.mode), r.dtype) << std::hex << r.mode;
}

TEST(CoreHelpers, HashtableAlloc)
{
    // A request is rounded down to a power of two: 5 gives 4 buckets and 51200 gives 32768.
    struct Row {
        int64_t req;
        uint64_t buckets;
    } rows[] = {{1, 1}, {5, 4}, {8, 8}, {0x8000, 0x8000}, {0x8001, 0x8000}, {51200, 32768}};
    int64_t base = core_alloc_bytes();
    for (const Row &r : rows) {
        uint64_t mask = 12345;
        void **t = hashtable_alloc(r.req, &mask);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(mask, r.buckets - 1);
        for (uint64_t i = 0; i < r.buckets; i++)
            ASSERT_EQ(t[i], nullptr);
        // The mask is the bucket count minus one, so the table's size is recovered from it for the
        // free.
        core_free(t, (mask + 1) * sizeof(void *));
    }
    // A refused request returns null and leaves the mask untouched.
    uint64_t mask = 99;
    EXPECT_EQ(hashtable_alloc(0, &mask), nullptr);
    EXPECT_EQ(hashtable_alloc(-3, &mask), nullptr);
    EXPECT_EQ(mask, 99u);
    EXPECT_EQ(core_alloc_bytes(), base);
}

TEST(CoreHelpers, RangeIntersect)
{
    // Ends are exclusive, so 0 to 10 and 10 to 20 share nothing. Without an overlap the outputs
    // keep the 77 they were set to.
    struct Row {
        uint64_t s1, e1, s2, e2, len, s, e;
    } rows[] = {
        {0, 10, 10, 20, 0, 77, 77},
        {10, 20, 0, 10, 0, 77, 77},
        {0, 10, 5, 20, 5, 5, 10},
        {5, 20, 0, 10, 5, 5, 10},
        {0, 100, 20, 30, 10, 20, 30},
        {10, 5, 0, 100, 0, 77, 77},   // a range that ends before it starts
        {0, ~0ull, ~0ull - 3, ~0ull, 3, ~0ull - 3, ~0ull},
    };
    for (const Row &r : rows) {
        uint64_t s = 77, e = 77;
        EXPECT_EQ(range_intersect(r.s1, r.e1, r.s2, r.e2, &s, &e), r.len);
        EXPECT_EQ(s, r.s);
        EXPECT_EQ(e, r.e);
    }
    EXPECT_EQ(range_intersect(0, 10, 5, 20, nullptr, nullptr), 5u);
}

TEST(CoreLog, PrefixAndSink)
{
    zemt_test::LogCapture cap;
    int n = log_err("some_function", 42, "value %d\n", 7);
    // The return value counts the formatted message without its prefix: "value 7" and the newline
    // make 8.
    EXPECT_EQ(n, 8);
    log_warn("other", 1, "x");
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_EQ(cap.lines()[0], "some_function:42: value 7\n");
    EXPECT_EQ(cap.lines()[1], "other:1: x");
}

TEST(CoreAtomic, FetchOps)
{
    int32_t a = 5;
    // These functions return the value from before the change.
    EXPECT_EQ(atomic_add_32(&a, -7), 5);
    EXPECT_EQ(a, -2);
    uint64_t b = 10;
    // Adding 2^64 - 3 wraps around and so subtracts 3.
    EXPECT_EQ(atomic_add_64(&b, static_cast<uint64_t>(-3)), 10u);
    EXPECT_EQ(b, 7u);
    uint32_t c = 0xF0;
    EXPECT_EQ(atomic_and_32(&c, 0x3C), 0xF0u);
    EXPECT_EQ(c, 0x30u);
    EXPECT_EQ(atomic_or_32(&c, 0x1), 0x30u);
    EXPECT_EQ(c, 0x31u);
}

TEST(CoreLocks, NamedLocks)
{
    pthread_mutex_t m;
    pthread_rwlock_t rw;
    ASSERT_EQ(mutex_init_named(&m, "object-cache-lock"), 0);
    EXPECT_EQ(pthread_mutex_lock(&m), 0);
    EXPECT_EQ(pthread_mutex_unlock(&m), 0);
    EXPECT_EQ(mutex_destroy(&m), 0);
    ASSERT_EQ(rwlock_init_named(&rw, "object-lock"), 0);
    EXPECT_EQ(pthread_rwlock_rdlock(&rw), 0);
    EXPECT_EQ(pthread_rwlock_unlock(&rw), 0);
    EXPECT_EQ(rwlock_destroy(&rw), 0);
    counted_mutex_t cm;
    // Nonzero on purpose, so that the init call is seen to clear both counters.
    cm.cm_count0 = cm.cm_count1 = 9;
    EXPECT_EQ(counted_mutex_init(&cm), 0);
    EXPECT_EQ(cm.cm_count0 + cm.cm_count1, 0u);
    EXPECT_EQ(counted_mutex_destroy(&cm), 0);
}

} // namespace
