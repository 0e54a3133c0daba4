// Creation of encrypted and effaceable volumes, which needs a class-F
// metadata crypto state: the converter's key handling makes one, every other
// tool's refuses with 45, and the refused creation gives everything back.
// Built twice, once with each key handling.
#include <gtest/gtest.h>

#include <cstring>

#include "nx/obj/obj_cache.h"
#include "nx/nx_mount.h"
#include "nx/reaper.h"
#include "nx/zemt_mount.h"
#include "tests/support/extent_census.h"
#include "tests/support/fake_clock.h"
#include "tests/support/volume_fixture.h"

using namespace zemt_test;

namespace {

#ifdef ZEMT_TEST_KEYS_FULL
constexpr bool kFull = true;
#else
constexpr bool kFull = false;
#endif

struct Row {
    const char *what;
    uint16_t flags;
    uint64_t fs_flags;       // what the volume gets when it can be made
    const char *protection;  // creation's message about it
};
const Row kRows[] = {
    {"encrypted", ZEMT_NEWFS_ENCRYPTED, 0, nullptr},
    {"effaceable", ZEMT_NEWFS_EFFACEABLE, ZEMT_FS_EFFACEABLE, "FS will be effaceable."},
};

} // namespace

TEST(VolumeLifecycleKeys, ProtectedVolumes)
{
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.what);
        VolumeFixture v({}, 262144, nullptr, false);
        ASSERT_EQ(v.setup_error, 0);
        ASSERT_TRUE(settle_frees(v.nx));
        const uint64_t baseline = volume_free_count(v.nx);
        zemt_newfs_options_t o;
        zemt_newfs_options_parse(nullptr, &o);
        o.zno_flags = r.flags;
        o.zno_fstree_type = OBJ_TYPE_MTREE; // protected volumes keep a B-tree
        LogCapture logs;
        zemt_t *fs = nullptr;
        const int err = zemt_newfs(v.nx, &o, &fs);
        EXPECT_TRUE(logs.contains("encrypted fs can't use mtree, using btree instead"));
        if (r.protection) {
            EXPECT_TRUE(logs.contains(r.protection));
        }
        if (!kFull) {
            EXPECT_EQ(err, ZE_ENOTSUP);
            EXPECT_EQ(fs, nullptr);
            EXPECT_TRUE(logs.contains("unable to create/store metadata crypto (45)"));
            EXPECT_EQ(v.nx->nx_raw->nx_fs_oid[0], 0u);
            const int rerr = nx_reaper(v.nx, UINT64_MAX);
            EXPECT_TRUE(rerr == 0 || rerr == ZE_ENOENT) << rerr;
            ASSERT_TRUE(settle_frees(v.nx));
            EXPECT_EQ(volume_free_count(v.nx), baseline);
            EXPECT_EQ(nx_check(v.nx), 0);
            continue;
        }
        ASSERT_EQ(err, 0);
        EXPECT_EQ(fs->zm_sb->zemt_fs_flags, r.fs_flags);
        EXPECT_EQ(fs->zm_sb->zemt_root_tree_type, uint32_t(OBJ_TYPE_BTREE));
        EXPECT_EQ(fs->zm_sb->zemt_meta_crypto.persistent_class, CP_CLASS_F);
        // An encrypted volume gets its crypto state cache at creation, an
        // effaceable one never.
        EXPECT_EQ(fs->zm_crypto_cache != nullptr, r.flags == ZEMT_NEWFS_ENCRYPTED);
        const uint64_t oid = obj_oid(&fs->zm_obj);
        zemt_release(fs);
        ASSERT_EQ(v.remount(), 0);
        ASSERT_EQ(zemt_mount(v.nx, oid, nullptr, &fs), 0);
        EXPECT_EQ(fs->zm_crypto_cache != nullptr, r.flags == ZEMT_NEWFS_ENCRYPTED);
        zemt_unmount(fs);
        // Deletion refuses what is not unencrypted.
        EXPECT_EQ(zemt_deletefs(v.nx, 0, nullptr), ZE_ENOTSUP);
        EXPECT_EQ(nx_check(v.nx), 0);
    }
}

TEST(VolumeLifecycleKeys, UnencryptedVolumeKeepsWhatTheKeyHandlingGave)
{
    VolumeFixture v({}, 262144, nullptr, false);
    ASSERT_EQ(v.setup_error, 0);
    zemt_t *fs = nullptr;
    ASSERT_EQ(zemt_newfs(v.nx, nullptr, &fs), 0);
    EXPECT_EQ(fs->zm_sb->zemt_fs_flags, ZEMT_FS_UNENCRYPTED);
    EXPECT_EQ(fs->zm_sb->zemt_meta_crypto.persistent_class, kFull ? CP_CLASS_F : 0u);
    EXPECT_TRUE(crypto_state_is_unencrypted(&fs->zm_meta_crypto));
    EXPECT_EQ(fs->zm_crypto_cache, nullptr);
    zemt_release(fs);
}
