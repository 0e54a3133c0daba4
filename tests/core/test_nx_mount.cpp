// Format, mount, commit and unmount on the recording device.
#include <gtest/gtest.h>

#include <cstring>

#include "nx/checkpoint.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

struct Fixture : ::testing::Test {
    FakeClock clock;
    FakeRandom rnd{7};
    LogCapture logs;
    std::string dump() const
    {
        std::string s;
        for (const std::string &l : logs.lines())
            s += l;
        return s;
    }
};

using NxMount = Fixture;

TEST_F(NxMount, FormatMountCommitUnmountRemount)
{
    auto dev = make_container_device();
    nx_t *nx = nullptr;
    ASSERT_EQ(format_device(*dev, &nx), 0);
    ASSERT_NE(nx, nullptr);
    uint64_t x0 = block0_xid(*dev);
    EXPECT_EQ(x0, 1u);
    nx_unmount(nx);

    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx), 0) << dump();
    for (int i = 0; i < 5; i++)
        ASSERT_EQ(commit_once(nx), 0);
    nx_unmount(nx);
    EXPECT_EQ(block0_xid(*dev), x0 + 5);

    nx = nullptr;
    ASSERT_EQ(mount_device(*dev, &nx, "ro"), 0);
    EXPECT_EQ(nx->nx_raw->nx_o.o_xid, x0 + 5);
    nx_unmount(nx);
}

} // namespace
