// The checker over the crash images of the volume-operation crash harness:
// every one-operation workload and a sample of the two-operation ones; every
// crash image that mounts and compares is also written out and must pass
// fsck_zemt -n with nothing reported.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/common/test_env.h"
#include "tests/fsck/lib/core_image_test.h"
#include "tests/fsck/lib/image_phases.h"
#include "tests/support/crash_harness.h"

using namespace zemt_test;

namespace {

// The image as a sparse file: only its nonzero blocks are written.
bool write_image(const TestDevice &dev, const std::string &path)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    if (fd < 0)
        return false;
    const dev_handle_t *h = const_cast<TestDevice &>(dev).handle();
    const uint64_t bs = h->dh_block_size, count = h->dh_block_count;
    std::vector<uint8_t> blk(bs);
    bool ok = ::ftruncate(fd, off_t(bs * count)) == 0;
    for (uint64_t b = 0; ok && b < count; b++) {
        dev.read_bytes(b * bs, blk.data(), bs);
        if (std::any_of(blk.begin(), blk.end(), [](uint8_t c) { return c != 0; }))
            ok = ::pwrite(fd, blk.data(), bs, off_t(b * bs)) == ssize_t(bs);
    }
    return ::close(fd) == 0 && ok;
}

class CrashHarnessFsck : public fsck_kit::CoreImageTest {
protected:
    // Every crash image that passes the harness's own checks is written out
    // and must pass fsck_zemt -n.
    CrashImageCheck checker()
    {
        return [this](const TestDevice &d) -> std::string {
            if (!write_image(d, img))
                return "cannot write " + img;
            checked++;
            std::string out, err;
            const int st = fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err);
            if (st != 0)
                return "fsck_zemt -n exits " + std::to_string(st) + ":\n" + out + err;
            return "";
        };
    }
    unsigned checked = 0;
};

TEST_F(CrashHarnessFsck, EveryOneOperationWorkloadPassesTheChecker)
{
    ASSERT_EQ(crash_start_error(), 0);
    CrashTotals t;
    for (size_t a = 0; a < crash_op_count() && !HasFailure(); a++)
        if (!run_crash_workload({a}, 0, seed(1) + a, &t, checker()))
            t.skipped++;
    report_crash_totals("one operation, with the checker", t);
    EXPECT_EQ(checked, t.images);
}

// A seeded sample of the two-operation workloads (8 x scale of them, every
// one from ZEMT_TEST_SCALE=64), committed between the two or not.
TEST_F(CrashHarnessFsck, SampledTwoOperationWorkloadsPassTheChecker)
{
    ASSERT_EQ(crash_start_error(), 0);
    std::vector<std::pair<std::vector<size_t>, unsigned>> all;
    for (size_t a = 0; a < crash_op_count(); a++)
        for (size_t b = 0; b < crash_op_count(); b++)
            for (unsigned c = 0; c < 2; c++)
                all.push_back({{a, b}, c});
    std::mt19937_64 rng(seed(4));
    std::shuffle(all.begin(), all.end(), rng);
    const size_t want = scale() >= 64 ? all.size() : size_t(8) * scale();
    CrashTotals t;
    for (size_t i = 0, run = 0; i < all.size() && run < want && !HasFailure(); i++) {
        if (run_crash_workload(all[i].first, all[i].second, seed(4) + i, &t, checker()))
            run++;
        else
            t.skipped++;
    }
    report_crash_totals("two operations, with the checker", t);
    EXPECT_EQ(checked, t.images);
}

} // namespace
