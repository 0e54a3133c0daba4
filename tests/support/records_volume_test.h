// A fixture for record tests over both tree kinds: an object-cache
// environment with one record volume whose trees are of the parameter's
// type (2 B-tree, 4 multi-level tree).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/fake_objcache_env.h"
#include "tests/support/fake_records_volume.h"

namespace zemt_test {

class RecordsVolumeTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(env.setup_error, 0);
        open_volume({});
    }

    // A fresh volume (the previous one goes first: one is active at a
    // time); skips the test when this build has no such tree type.
    void open_volume(FakeRecordsVolumeOptions opt)
    {
        vol.reset();
        opt.tree_type = GetParam();
        vol = std::make_unique<FakeRecordsVolume>(env, opt);
        if (vol->setup_error() == ZE_ENOTSUP)
            GTEST_SKIP() << "tree type " << GetParam() << " not available in this build";
        ASSERT_EQ(vol->setup_error(), 0);
    }

    zemt_t *fs() { return vol->fs(); }
    uint64_t xid() { return vol->xid(); }

    ObjCacheEnv env;
    std::unique_ptr<FakeRecordsVolume> vol;
};

inline std::string tree_type_name(const ::testing::TestParamInfo<uint32_t> &i)
{
    return i.param == 2 ? "BTree" : "MultiLevel";
}

} // namespace zemt_test
