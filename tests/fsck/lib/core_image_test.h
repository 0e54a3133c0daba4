// Tests over a container image file that the core writes: a fresh directory
// for the image, core messages silenced and the checker's run state reset
// around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "nx/core_util.h"
#include "tools/fsck_zemt/fsck_log.h"

namespace fsck_kit {

class CoreImageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/zemt_fsck_core_XXXXXX";
        const char *made = mkdtemp(tmpl);
        ASSERT_NE(made, nullptr);
        dir = made;
        img = dir + "/img";
        core_set_log_sink(quiet, nullptr);
        fsck_run_reset();
    }
    void TearDown() override
    {
        core_set_log_sink(nullptr, nullptr);
        fsck_run_reset();
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
    static void quiet(void *, int, const char *) {}
    std::string dir, img;
};

} // namespace fsck_kit
