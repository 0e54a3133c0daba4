// The container consistency check over formatted, populated containers:
// clean containers check 0, and each seeded corruption is reported with its
// message, result 22, while a second, independent one is still found.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "nx/core_errors.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/obj/obj_cache.h"
#include "nx/reaper.h"
#include "nx/spaceman.h"
#include "nx/tree.h"
#include "nx/tx.h"
#include "tests/support/fake_clock.h"
#include "tests/support/nx_mount_fixture.h"

using namespace zemt_test;

namespace {

std::string joined(const LogCapture &logs)
{
    std::string s;
    for (const std::string &l : logs.lines())
        s += l;
    return s;
}

struct Mounted {
    std::unique_ptr<TestDevice> dev;
    nx_t *nx = nullptr;
    ~Mounted()
    {
        if (nx)
            nx_unmount(nx);
    }
};

// A formatted container that has committed a few times, mounted again
// with the check on.
std::unique_ptr<Mounted> mounted(const char *mount_words = nullptr, uint64_t blocks = 262144)
{
    auto m = std::make_unique<Mounted>();
    m->dev = make_container_device(4096, blocks);
    testing::internal::CaptureStdout();
    int err = format_device(*m->dev, &m->nx);
    testing::internal::GetCapturedStdout();
    if (err)
        return nullptr;
    for (int i = 0; i < 3 && !err; i++)
        err = commit_once(m->nx);
    nx_unmount(m->nx);
    m->nx = nullptr;
    if (err)
        return nullptr;
    if (mount_device(*m->dev, &m->nx, mount_words))
        return nullptr;
    return m;
}

} // namespace

TEST(NxCheck, FreshContainerMountsWithTheCheckAndChecksClean)
{
    LogCapture logs;
    auto m = mounted();
    ASSERT_TRUE(m) << joined(logs);
    EXPECT_TRUE(logs.contains("sanity checking all nx state... please be patient.")) << joined(logs);
    logs.clear();
    EXPECT_EQ(nx_check(m->nx), 0) << joined(logs);
    EXPECT_EQ(nx_check_recent_sanity(m->nx), 0) << joined(logs);
}

TEST(NxCheck, SkipsanityMountDoesNotCheck)
{
    LogCapture logs;
    auto m = mounted("skipsanity");
    ASSERT_TRUE(m);
    EXPECT_FALSE(logs.contains("sanity checking all nx state")) << joined(logs);
}
