// A container formatted into HFS Plus free space through the converter's
// device: every block HFS Plus uses stays byte for byte as it was, and once
// completed the container mounts and passes its checks.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "hfs/hfs_dev_io.h"
#include "hfs/hfs_vol.h"
#include "nx/nx_mount.h"
#include "nx/spaceman.h"
#include "nx/tx.h"
#include "tests/hfs/lib/hfs_fixture_file.h"
#include "tests/hfs/lib/hfs_format_into.h"

namespace {

// Builds small HFS Plus images in temporary files, formats a container into their free space and
// checks that no block in use by HFS Plus has changed. The shared helper format_into does the
// formatting and reports the changed blocks; its fourth argument selects whether the container is
// completed. Only the completed one is then mounted and checked.
TEST(HfsFormat, TheContainerLandsInFreeSpaceOnly)
{
    hfs_kit::Spec spec;
    hfs_kit::Entry e;
    e.path = "data/keep.bin";
    e.data.assign(300000, 'k');
    e.extents = 5;
    spec.entries.push_back(e);
    spec.spare_blocks = 8192;
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(spec, &img, &err)) << err;
    std::string path = hfs_kit::temp_image(img.bytes, "fmt");
    std::vector<uint8_t> before;
    // Starts at a value that fails the check below, so the test cannot pass unless format_into
    // really stores a count.
    uint64_t changed = ~0ull;
    hfs_kit::format_into(path, &before, &changed, false, "data/keep.bin");
    EXPECT_EQ(changed, 0u) << "HFS-allocated blocks were overwritten";
    unlink(path.c_str());
}

TEST(HfsFormat, ACompletedContainerMountsAndChecks)
{
    hfs_kit::Spec spec;
    hfs_kit::Entry e;
    e.path = "f";
    e.data.assign(100000, 'f');
    spec.entries.push_back(e);
    spec.spare_blocks = 8192;
    hfs_kit::Image img;
    std::string err;
    ASSERT_TRUE(hfs_kit::build(spec, &img, &err)) << err;
    std::string path = hfs_kit::temp_image(img.bytes, "fmtc");
    std::vector<uint8_t> before;
    uint64_t changed = ~0ull;
    hfs_kit::format_into(path, &before, &changed, true, nullptr);
    EXPECT_EQ(changed, 0u) << "HFS-allocated blocks were overwritten";
    nx_mount_options_t mo;
    nx_mount_options_parse(nullptr, &mo);
    nx_t *nx = nullptr;
    // Keeps what the mount prints out of the test output. The capture ends before the result is
    // asserted, so a failed mount does not leave stdout captured.
    testing::internal::CaptureStdout();
    int merr = nx_mount(path.c_str(), nullptr, &mo, &nx);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(merr, 0);
    EXPECT_EQ(nx_check(nx), 0);
    nx_unmount(nx);
    unlink(path.c_str());
}

} // namespace
