// The checker over the crash images of the volume-operation crash harness:
// every one-operation workload, every crash image that mounts and compares
// is also written out and must pass fsck_zemt -n with nothing reported.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

class CrashHarnessFsck : public fsck_kit::CoreImageTest {};

TEST_F(CrashHarnessFsck, EveryOneOperationWorkloadPassesTheChecker)
{
    ASSERT_EQ(crash_start_error(), 0);
    unsigned checked = 0;
    const CrashImageCheck fsck = [&](const TestDevice &d) -> std::string {
        if (!write_image(d, img))
            return "cannot write " + img;
        checked++;
        std::string out, err;
        const int st = fsck_kit::run_fsck({"-n", img}, nullptr, &out, &err);
        if (st != 0)
            return "fsck_zemt -n exits " + std::to_string(st) + ":\n" + out + err;
        return "";
    };
    CrashTotals t;
    for (size_t a = 0; a < crash_op_count() && !HasFailure(); a++)
        if (!run_crash_workload({a}, 0, seed(1) + a, &t, fsck))
            t.skipped++;
    report_crash_totals("one operation, with the checker", t);
    EXPECT_EQ(checked, t.images);
}

} // namespace
