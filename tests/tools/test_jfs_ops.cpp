// The vnode operations' edge cases on a case-sensitive and a
// case-insensitive volume mounted on "/vol" (the model driver is in
// test_sim_model.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fs/jfs_file.h"
#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/nx_check.h"
#include "nx/zemt_sb.h"
#include "tests/support/extent_census.h"
#include "tests/tools/lib/jfs_fixture.h"

namespace {

// ---- Edge cases -------------------------------------------------------------------------------

TEST_P(JfsTest, DotNamesSymlinkLimitAndXattrs)
{
    jobj_inode_t *root = inode("/vol");
    ASSERT_NE(root, nullptr);
    uint64_t ino = 0;
    uintptr_t word = 1;
    EXPECT_EQ(jfs_create(fs(), root, ".", 0644, &ino, &word), ZE_EEXIST);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(jfs_create(fs(), root, "..", 0644, &ino, &word), ZE_EEXIST);
    ASSERT_EQ(put("/vol/f", "x"), 0);
    jobj_inode_t *f = inode("/vol/f");
    EXPECT_EQ(jfs_link(fs(), root, ".", f), ZE_EINVAL);
    EXPECT_EQ(jfs_rename(fs(), root, "f", root, ".."), ZE_EINVAL);
    EXPECT_EQ(jfs_create(fs(), f, "x", 0644, &ino, &word), ZE_ENOTDIR);

    EXPECT_EQ(-sys_symlink(P, "target", -1, "/vol/ok"), 0);
    // The layer refuses paths of 1024 bytes and more; the volume's own limit
    // is met through the operation.
    EXPECT_EQ(jfs_symlink(fs(), root, "long", std::string(3802, 'y').c_str()), 0);
    EXPECT_EQ(jfs_symlink(fs(), root, "toolong", std::string(3803, 'y').c_str()), ZE_ENAMETOOLONG);
    char buf[4000];
    size_t len = sizeof(buf), full = 0;
    EXPECT_EQ(jfs_readlink(fs(), inode("/vol/long"), buf, &len, &full), 0);
    EXPECT_EQ(full, 3802u);
    EXPECT_EQ(jfs_readlink(fs(), f, buf, &len, &full), ZE_EINVAL);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_symlinks, base_links + 2);

    EXPECT_EQ(jfs_writexattr(fs(), f, "user.a", "12345", 5), 0);
    EXPECT_EQ(jfs_writexattr(fs(), f, "user.a", "1", 1), ZE_EEXIST);
    EXPECT_EQ(jfs_writexattr(fs(), f, "user.bb", std::string(5000, 'q').data(), 5000), 0);
    size_t size = 0;
    EXPECT_EQ(jfs_readxattr(fs(), f, "user.a", nullptr, &size), 0);
    EXPECT_EQ(size, 5u);
    size = 0;
    EXPECT_EQ(jfs_readxattr(fs(), f, "user.bb", nullptr, &size), 0);
    EXPECT_EQ(size, 5000u);
    std::string big(6000, 0);
    size = big.size();
    EXPECT_EQ(jfs_readxattr(fs(), f, "user.bb", big.data(), &size), 0);
    EXPECT_EQ(big.substr(0, size), std::string(5000, 'q'));
    size = 3;
    EXPECT_EQ(jfs_readxattr(fs(), f, "user.a", buf, &size), 0);
    EXPECT_EQ(std::string(buf, size), "123");
    EXPECT_EQ(jfs_readxattr(fs(), f, "user.none", nullptr, &size), ZE_ENOENT);
    // "user.a\0user.bb\0" is 15 bytes: the strict check wants a 16th.
    char names[64];
    size = 15;
    EXPECT_EQ(jfs_listxattr(fs(), f, names, &size), ZE_ENOSPC);
    size = 16;
    ASSERT_EQ(jfs_listxattr(fs(), f, names, &size), 0);
    EXPECT_EQ(std::string(names, size), std::string("user.a\0user.bb\0", 15));
    EXPECT_EQ(jfs_removexattr(fs(), f, "user.a"), 0);
    EXPECT_EQ(jfs_removexattr(fs(), f, "user.a"), ZE_ENOENT);
    EXPECT_EQ(jfs_removexattr(fs(), inode("/vol/ok"), "com.tazel.fs.symlink"), ZE_EINVAL);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

TEST_P(JfsTest, HardLinksAndRenames)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d", 0755), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d/sub", 0755), 0);
    ASSERT_EQ(put("/vol/f", "hello"), 0);
    ASSERT_EQ(-sys_link(P, -1, "/vol/f", -1, "/vol/d/g"), 0);
    EXPECT_EQ(stat_of("/vol/f").st_nlink, 2);
    EXPECT_EQ(get("/vol/d/g"), "hello");

    // A link renamed onto its twin leaves one name and one link.
    ASSERT_EQ(-sys_rename(P, -1, "/vol/d/g", -1, "/vol/f"), 0);
    EXPECT_EQ(names("/vol/d"), V{"sub"});
    EXPECT_EQ(stat_of("/vol/f").st_nlink, 1);
    EXPECT_EQ(get("/vol/f"), "hello");
    // Onto its own name with one link: refused.
    EXPECT_EQ(-sys_rename(P, -1, "/vol/f", -1, "/vol/f"), ZE_EINVAL);
    // A directory into its own subtree.
    EXPECT_EQ(-sys_rename(P, -1, "/vol/d", -1, "/vol/d/sub/x"), ZE_EINVAL);
    EXPECT_EQ(-sys_rename(P, -1, "/vol/d", -1, "/vol/d/x"), ZE_EINVAL);
    // The walk upward from the target passes the source's directory, which
    // the rename holds locked.
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d/sub/deep", 0755), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d/m", 0755), 0);
    ASSERT_EQ(-sys_rename(P, -1, "/vol/d/m", -1, "/vol/d/sub/deep/m"), 0);
    EXPECT_EQ(-sys_rename(P, -1, "/vol/d/sub", -1, "/vol/d/sub/deep/m/s"), ZE_EINVAL);
    ASSERT_EQ(-sys_rename(P, -1, "/vol/d/sub/deep/m", -1, "/vol/m"), 0);
    ASSERT_EQ(-sys_rmdir(P, -1, "/vol/m"), 0);
    ASSERT_EQ(-sys_rmdir(P, -1, "/vol/d/sub/deep"), 0);

    // Removing the primary name moves the inode's parent and name to the other link.
    ASSERT_EQ(-sys_link(P, -1, "/vol/f", -1, "/vol/d/sub/h"), 0);
    jobj_inode_t *f = inode("/vol/f");
    const uint64_t sub = stat_of("/vol/d/sub").st_ino;
    ASSERT_EQ(-sys_unlink(P, -1, "/vol/f"), 0);
    EXPECT_EQ(f->parent_id, sub);
    EXPECT_EQ(f->nchildren_or_nlink, 1);
    EXPECT_EQ(get("/vol/d/sub/h"), "hello");

    // Directory moves keep their contents; counts follow.
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/e", 0755), 0);
    ASSERT_EQ(-sys_rename(P, -1, "/vol/d", -1, "/vol/e/d2"), 0);
    EXPECT_EQ(names("/vol/e/d2/sub"), V{"h"});
    EXPECT_EQ(stat_of("/vol/e").st_nlink, 1);
    EXPECT_EQ(-sys_rmdir(P, -1, "/vol/e"), ZE_ENOTEMPTY);
    // Over an empty directory, and a directory over a file.
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/empty", 0755), 0);
    ASSERT_EQ(-sys_rename(P, -1, "/vol/e/d2/sub", -1, "/vol/empty"), 0);
    EXPECT_EQ(names("/vol/empty"), V{"h"});
    ASSERT_EQ(put("/vol/file", "z"), 0);
    EXPECT_EQ(-sys_rename(P, -1, "/vol/empty", -1, "/vol/file"), ZE_ENOTDIR);
    EXPECT_EQ(-sys_rename(P, -1, "/vol/file", -1, "/vol/e"), ZE_EISDIR);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_directories, base_dirs + 3);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_files, base_files + 2);
    ASSERT_EQ(-sys_rmdir(P, -1, "/vol/e/d2"), 0);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_directories, base_dirs + 2);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

TEST_P(JfsTest, SizesAndTimes)
{
    ASSERT_EQ(put("/vol/f", std::string(10000, 'k')), 0);
    const uint64_t alloc = zemt_sb(fs())->zemt_fs_alloc_count;
    sim_stat st{};
    st.st_size = 1 << 20;
    ASSERT_EQ(sys_setattr(P, -1, "/vol/f", &st, SIM_ATTR_SIZE, 0), 0);
    EXPECT_EQ(zemt_sb(fs())->zemt_fs_alloc_count, alloc);
    EXPECT_EQ(stat_of("/vol/f").st_size, 1u << 20);
    std::string all = get("/vol/f");
    EXPECT_EQ(all, std::string(10000, 'k') + std::string((1 << 20) - 10000, 0));
    st.st_size = 5000;
    ASSERT_EQ(sys_setattr(P, -1, "/vol/f", &st, SIM_ATTR_SIZE, 0), 0);
    EXPECT_EQ(get("/vol/f"), std::string(5000, 'k'));
    EXPECT_LT(zemt_sb(fs())->zemt_fs_alloc_count, alloc);
    st.st_size = 0;
    ASSERT_EQ(sys_setattr(P, -1, "/vol/f", &st, SIM_ATTR_SIZE, 0), 0);
    EXPECT_EQ(get("/vol/f"), "");
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d", 0755), 0);
    EXPECT_EQ(sys_setattr(P, -1, "/vol/d", &st, SIM_ATTR_SIZE, 0), ZE_EISDIR);
    EXPECT_EQ(sys_setattr(P, -1, "/vol/d", &st, SIM_ATTR_MODE, 0), ZE_ENOTSUP);

    st.st_uid = 501;
    st.st_gid = 20;
    st.st_atime_sec = 1000;
    st.st_mtime_sec = 2000;
    st.st_btime_sec = 3000;
    ASSERT_EQ(sys_setattr(P, -1, "/vol/f", &st,
                          SIM_ATTR_UID | SIM_ATTR_GID | SIM_ATTR_ATIME | SIM_ATTR_MTIME | SIM_ATTR_BTIME, 0),
              0);
    sim_stat got = stat_of("/vol/f");
    EXPECT_EQ(got.st_uid, 501u);
    EXPECT_EQ(got.st_gid, 20u);
    EXPECT_EQ(got.st_atime_sec, 1000);
    EXPECT_EQ(got.st_mtime_sec, 2000);
    EXPECT_EQ(got.st_btime_sec, 3000);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

TEST_P(JfsTest, ClonesAndUnknownControls)
{
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d", 0755), 0);
    ASSERT_EQ(put("/vol/d/f", std::string(9000, 'c')), 0);
    ASSERT_EQ(sys_clone(P, -1, "/vol/d/f", "/vol/d/f2"), 0);
    EXPECT_EQ(get("/vol/d/f2"), std::string(9000, 'c'));
    ASSERT_EQ(sys_clone(P, -1, "/vol/d", "/vol/d3"), 0);
    EXPECT_EQ((V{"f", "f2"}), names("/vol/d3"));
    EXPECT_EQ(get("/vol/d3/f2"), std::string(9000, 'c'));
    EXPECT_EQ(-sys_clone(P, -1, "/vol/d", "/vol/d/inner"), ZE_EINVAL);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_files, base_files + 4);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_directories, base_dirs + 2);
    ASSERT_EQ(put("/vol/d/f", "over"), 0);
    EXPECT_EQ(get("/vol/d3/f").substr(0, 4), "cccc");
    EXPECT_EQ(jfs_ioctl(fs(), inode("/vol"), 0x1234, nullptr, 0), ZE_EINVAL);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

TEST_P(JfsTest, SnapshotAndDirectoryStatisticsControls)
{
    ASSERT_EQ(put("/vol/f", std::string(5000, 's')), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d", 0755), 0);
    jobj_inode_t *root = inode("/vol"), *d = inode("/vol/d");
    char s1[] = "snap1", s2[] = "snap2", nope[] = "nope";
    EXPECT_EQ(jfs_ioctl(fs(), d, 0xA8A8, s1, sizeof(s1)), ZE_EINVAL);
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA8A8, s1, sizeof(s1)), 0);
    EXPECT_EQ(jfs_ioctl(fs(), root, 0xA8A8, s1, sizeof(s1)), ZE_EEXIST);
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA8A8, s2, sizeof(s2)), 0);
    EXPECT_EQ(lines_with("Took snapshot at xid"), 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(jfs_ioctl(fs(), root, 0xAAAA, nullptr, 0), 0);
    const std::string listed = testing::internal::GetCapturedStdout();
    EXPECT_NE(listed.find("]\tsnap1\n"), std::string::npos) << listed;
    EXPECT_LT(listed.find("snap1"), listed.find("snap2")) << listed;
    EXPECT_EQ(zemt_sb(fs())->zemt_num_snapshots, 2u);
    EXPECT_EQ(jfs_ioctl(fs(), root, 0xA9A9, nope, sizeof(nope)), ZE_ENOENT);
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA9A9, s1, sizeof(s1)), 0);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_snapshots, 1u);
    EXPECT_EQ(jfs_ioctl(fs(), d, 0xA5A5, s2, sizeof(s2)), ZE_EINVAL);
    EXPECT_EQ(jfs_ioctl(fs(), root, 0xA5A5, nope, sizeof(nope)), ZE_ENOENT);
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA5A5, s2, sizeof(s2)), 0);
    EXPECT_NE(zemt_sb(fs())->zemt_revert_to_xid, 0u);
    // A snapshot is mounted at "/<name>": only a single component passes.
    for (const char *bad : {"", ".", "..", "a/b"}) {
        char buf[8] = {};
        std::strcpy(buf, bad);
        EXPECT_EQ(jfs_ioctl(fs(), root, 0x12345678, buf, sizeof(buf)), ZE_EINVAL) << bad;
    }

    // Directory statistics start only on an empty directory.
    EXPECT_EQ(jfs_ioctl(fs(), root, 0xA6A6, nullptr, 0), ZE_EINVAL);
    EXPECT_EQ(jfs_ioctl(fs(), inode("/vol/f"), 0xA6A6, nullptr, 0), ZE_EINVAL);
    ASSERT_EQ(jfs_ioctl(fs(), d, 0xA6A6, nullptr, 0), 0);
    ASSERT_EQ(put("/vol/d/g", std::string(3000, 'g')), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d/e", 0755), 0);
    uint64_t stats[2] = {9, 9};
    EXPECT_EQ(jfs_ioctl(fs(), d, 0xA7A7, stats, 15), ZE_ENOSPC);
    ASSERT_EQ(jfs_ioctl(fs(), d, 0xA7A7, stats, sizeof(stats)), 0);
    EXPECT_EQ(stats[0], 2u);
    EXPECT_GE(stats[1], 3000u);
    // The census reads the live references only: with no snapshot left.
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA9A9, s2, sizeof(s2)), 0);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

// A snapshot mounted by the control shows the tree as it was taken, read
// only, while the live volume goes on; it can be unmounted and mounted again.
TEST_P(JfsTest, SnapshotMountShowsTheTreeAsTaken)
{
    ASSERT_EQ(put("/vol/keep", std::string(5000, 'k')), 0);
    ASSERT_EQ(put("/vol/chg", std::string(9000, 'a')), 0);
    ASSERT_EQ(put("/vol/gone", "bye"), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d", 0755), 0);
    ASSERT_EQ(put("/vol/d/inner", "in"), 0);
    ASSERT_EQ(-sys_symlink(P, "keep", -1, "/vol/ln"), 0);
    ASSERT_EQ(jfs_writexattr(fs(), inode("/vol/keep"), "user.x", "old", 3), 0);
    jobj_inode_t *root = inode("/vol");
    char s1[] = "snap1", nope[] = "nope";
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA8A8, s1, sizeof(s1)), 0);

    // After the snapshot: a file rewritten and grown, one deleted, one
    // truncated, names added, moved and renamed.
    ASSERT_EQ(put("/vol/chg", std::string(12000, 'b')), 0);
    ASSERT_EQ(-sys_unlink(P, -1, "/vol/gone"), 0);
    sim_stat sz{};
    sz.st_size = 100;
    ASSERT_EQ(sys_setattr(P, -1, "/vol/keep", &sz, SIM_ATTR_SIZE, 0), 0);
    ASSERT_EQ(jfs_removexattr(fs(), inode("/vol/keep"), "user.x"), 0);
    ASSERT_EQ(put("/vol/new", "new"), 0);
    ASSERT_EQ(-sys_rename(P, -1, "/vol/d/inner", -1, "/vol/moved"), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d/e", 0755), 0);

    EXPECT_EQ(jfs_ioctl(fs(), root, 0x12345678, nope, sizeof(nope)), ZE_ENOENT);
    ASSERT_EQ(jfs_ioctl(fs(), root, 0x12345678, s1, sizeof(s1)), 0);
    EXPECT_EQ((V{"chg", "d", "gone", "keep", "ln"}), names("/snap1"));
    EXPECT_EQ((V{"inner"}), names("/snap1/d"));
    EXPECT_EQ(get("/snap1/chg"), std::string(9000, 'a'));
    EXPECT_EQ(stat_of("/snap1/chg").st_size, 9000u);
    EXPECT_EQ(get("/snap1/gone"), "bye");
    EXPECT_EQ(get("/snap1/keep"), std::string(5000, 'k'));
    EXPECT_EQ(get("/snap1/d/inner"), "in");
    EXPECT_EQ(get("/snap1/ln"), std::string(5000, 'k')); // the link resolves inside the snapshot
    char target[16] = {};
    EXPECT_EQ(sys_readlink(P, -1, "/snap1/ln", target, sizeof(target)), 4);
    EXPECT_STREQ(target, "keep");
    char val[8] = {};
    size_t vlen = sizeof(val);
    EXPECT_EQ(jfs_readxattr(jfs_vol("/snap1/keep"), inode("/snap1/keep"), "user.x", val, &vlen), 0);
    EXPECT_EQ(std::string(val, vlen), "old");
    // The live volume is as changed.
    EXPECT_EQ((V{"chg", "d", "keep", "ln", "moved", "new"}), names("/vol"));
    EXPECT_EQ(get("/vol/chg"), std::string(12000, 'b'));
    EXPECT_EQ(stat_of("/vol/keep").st_size, 100u);

    // Nothing changes the snapshot.
    EXPECT_EQ(-sys_open(P, -1, "/snap1/x", SIM_O_RDWR | SIM_O_CREAT, 0644, 0), ZE_EROFS);
    int fd = sys_open(P, -1, "/snap1/keep", SIM_O_RDWR, 0, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(-sys_write(P, fd, "z", 1), ZE_EROFS);
    EXPECT_EQ(sys_close(P, fd), 0);
    EXPECT_EQ(sys_mkdir(P, -1, "/snap1/x", 0755), ZE_EROFS);
    EXPECT_EQ(-sys_unlink(P, -1, "/snap1/keep"), ZE_EROFS);
    EXPECT_EQ(-sys_rmdir(P, -1, "/snap1/d"), ZE_EROFS);
    EXPECT_EQ(-sys_rename(P, -1, "/snap1/keep", -1, "/snap1/k2"), ZE_EROFS);
    EXPECT_EQ(-sys_symlink(P, "t", -1, "/snap1/l2"), ZE_EROFS);
    EXPECT_EQ(-sys_link(P, -1, "/snap1/keep", -1, "/snap1/k3"), ZE_EROFS);
    EXPECT_EQ(sys_setattr(P, -1, "/snap1/keep", &sz, SIM_ATTR_SIZE, 0), ZE_EROFS);
    EXPECT_EQ(-sys_clone(P, -1, "/snap1/keep", "/snap1/k4"), ZE_EROFS);
    zemt_t *view = jfs_vol("/snap1");
    ASSERT_NE(view, nullptr);
    jobj_inode_t *sroot = inode("/snap1"), *skeep = inode("/snap1/keep");
    EXPECT_EQ(jfs_writexattr(view, skeep, "user.y", "1", 1), ZE_EROFS);
    EXPECT_EQ(jfs_removexattr(view, skeep, "user.x"), ZE_EROFS);
    // Snapshot controls belong to the live root; a second mount of the same
    // snapshot, and deleting it while mounted, are refused.
    char s2[] = "snap2";
    EXPECT_EQ(jfs_ioctl(view, sroot, 0xA8A8, s2, sizeof(s2)), ZE_EINVAL);
    EXPECT_EQ(jfs_ioctl(view, sroot, 0xA5A5, s1, sizeof(s1)), ZE_EROFS);
    EXPECT_EQ(jfs_ioctl(view, inode("/snap1/d"), 0xA6A6, nullptr, 0), ZE_EROFS);
    EXPECT_EQ(jfs_ioctl(fs(), root, 0x12345678, s1, sizeof(s1)), ZE_EBUSY);
    EXPECT_EQ(jfs_ioctl(fs(), root, 0xA9A9, s1, sizeof(s1)), ZE_EBUSY);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_snapshots, 1u);

    // Unmounted, the directory stays; mounted again (from any inode), the
    // same tree; then the snapshot can go.
    ASSERT_EQ(sys_unmount(P, -1, "/snap1"), 0);
    EXPECT_EQ(V{}, names("/snap1"));
    ASSERT_EQ(jfs_ioctl(fs(), inode("/vol/d"), 0x12345678, s1, sizeof(s1)), 0);
    EXPECT_EQ(get("/snap1/gone"), "bye");
    ASSERT_EQ(sys_unmount(P, -1, "/snap1"), 0);
    // From the device, with nothing cached: the container remounted.
    ASSERT_EQ(sys_unmount(P, -1, "/vol"), 0);
    ASSERT_EQ(vol.remount(), 0);
    ASSERT_NE(sys_mount(P, "fs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr);
    root = inode("/vol");
    ASSERT_EQ(jfs_ioctl(fs(), root, 0x12345678, s1, sizeof(s1)), 0);
    EXPECT_EQ((V{"chg", "d", "gone", "keep", "ln"}), names("/snap1"));
    EXPECT_EQ(get("/snap1/chg"), std::string(9000, 'a'));
    EXPECT_EQ(get("/snap1/keep"), std::string(5000, 'k'));
    EXPECT_EQ(get("/vol/chg"), std::string(12000, 'b'));
    ASSERT_EQ(sys_unmount(P, -1, "/snap1"), 0);
    ASSERT_EQ(jfs_ioctl(fs(), root, 0xA9A9, s1, sizeof(s1)), 0);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
    ASSERT_TRUE(zemt_test::settle_frees(vol.nx));
    EXPECT_EQ(nx_check(vol.nx), 0);
}

TEST_P(JfsTest, ListingResumesAfterTheLastNameGiven)
{
    for (const char *n : {"a", "b", "c", "d", "e", "f"})
        ASSERT_EQ(put((std::string("/vol/") + n).c_str(), "x"), 0);
    int fd = sys_opendir(P, -1, "/vol", 0);
    ASSERT_GE(fd, 0);
    alignas(8) uint8_t buf[4096];
    std::vector<std::string> seen;
    auto next = [&]() {
        int count = 1;
        int n = sys_getdirentries(P, fd, buf, sizeof(buf), &count);
        if (n <= 0)
            return false;
        seen.emplace_back(reinterpret_cast<char *>(buf + offsetof(sim_dirent, d_name)));
        return true;
    };
    for (int i = 0; i < 4; i++)
        ASSERT_TRUE(next());
    // One name already given and one still ahead go; the rest follows once.
    const std::string given = seen[2];
    std::vector<std::string> rest = names("/vol");
    std::string later;
    for (auto &n : rest)
        if (std::find(seen.begin(), seen.end(), n) == seen.end()) {
            later = n;
            break;
        }
    ASSERT_FALSE(later.empty());
    ASSERT_EQ(-sys_unlink(P, -1, ("/vol/" + given).c_str()), 0);
    ASSERT_EQ(-sys_unlink(P, -1, ("/vol/" + later).c_str()), 0);
    while (next()) {
    }
    EXPECT_EQ(sys_closedir(P, fd), 0);
    std::vector<std::string> want = {".", ".."};
    for (auto &n : names("/vol"))
        want.push_back(n);
    want.push_back(given);
    std::sort(want.begin(), want.end());
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, want);
}

// Faults the model driver found, each in its smallest form.
TEST_P(JfsTest, ClonedTreeKeepsItsBytesWhenTheSourceChanges)
{
    // The files below a cloned directory are marked shared by the volume's
    // own copies of their inodes; the vnodes' copies must know it too, also
    // after a link writes the inode back.
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "linked" : "plain");
        const std::string a = link ? "/vol/A1" : "/vol/A0", c = a + "c";
        ASSERT_EQ(sys_mkdir(P, -1, a.c_str(), 0755), 0);
        ASSERT_EQ(put((a + "/B").c_str(), std::string(9000, 'c')), 0);
        ASSERT_EQ(sys_clone(P, -1, a.c_str(), c.c_str()), 0);
        if (link) {
            ASSERT_EQ(-sys_link(P, -1, (a + "/B").c_str(), -1, "/vol/l"), 0);
        }
        ASSERT_EQ(put((a + "/B").c_str(), "over", 100), 0);
        EXPECT_TRUE(get((c + "/B").c_str()) == std::string(9000, 'c'));
        std::string changed(9000, 'c');
        changed.replace(100, 4, "over");
        EXPECT_TRUE(get((a + "/B").c_str()) == changed);
    }
    // A taken name is refused before anything is copied: no object counted.
    const uint64_t files = zemt_sb(fs())->zemt_num_files, dirs = zemt_sb(fs())->zemt_num_directories;
    EXPECT_EQ(-sys_clone(P, -1, "/vol/A0", "/vol/A1"), ZE_EEXIST);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_files, files);
    EXPECT_EQ(zemt_sb(fs())->zemt_num_directories, dirs);
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

TEST_P(JfsTest, BytesCutFromTheLastBlockReadAsZerosLater)
{
    // Cut to mid-block, then reach past the cut by a write in the same block,
    // by a sparse extension, and after a clone took the block.
    struct Row {
        const char *name;
        bool clone_first, grow;
    };
    const Row rows[] = {{"write", false, false}, {"extension", false, true}, {"write after a clone", true, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(put("/vol/f", std::string(30000, 'c')), 0);
        if (r.clone_first) {
            ASSERT_EQ(sys_clone(P, -1, "/vol/f", "/vol/g"), 0);
        }
        sim_stat st{};
        st.st_size = 22327;
        ASSERT_EQ(sys_setattr(P, -1, "/vol/f", &st, SIM_ATTR_SIZE, 0), 0);
        std::string want(22327, 'c');
        if (r.grow) {
            st.st_size = 23861;
            ASSERT_EQ(sys_setattr(P, -1, "/vol/f", &st, SIM_ATTR_SIZE, 0), 0);
            want.resize(23861, 0);
        } else {
            ASSERT_EQ(put("/vol/f", std::string(1275, 'n'), 22586), 0);
            want.resize(22586, 0);
            want += std::string(1275, 'n');
        }
        EXPECT_TRUE(get("/vol/f") == want);
        if (r.clone_first) {
            EXPECT_TRUE(get("/vol/g") == std::string(30000, 'c'));
            ASSERT_EQ(-sys_unlink(P, -1, "/vol/g"), 0);
        }
        ASSERT_EQ(-sys_unlink(P, -1, "/vol/f"), 0);
    }
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

TEST_P(JfsTest, RenameFollowsThePrimaryNameWhateverItsSpelling)
{
    // On the case-insensitive kind "/vol/F" names "f": the inode's own name
    // must follow the rename, or the next link finds no primary record.
    ASSERT_EQ(put("/vol/f", "x"), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol/d", 0755), 0);
    const char *from = GetParam() ? "/vol/F" : "/vol/f";
    ASSERT_EQ(-sys_rename(P, -1, from, -1, "/vol/d/g"), 0);
    jobj_inode_t *g = inode("/vol/d/g");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->parent_id, stat_of("/vol/d").st_ino);
    EXPECT_EQ(-sys_link(P, -1, "/vol/d/g", -1, "/vol/h"), 0);
    EXPECT_EQ(stat_of("/vol/h").st_nlink, 2);
    EXPECT_EQ(-sys_unlink(P, -1, "/vol/d/g"), 0);
    EXPECT_EQ(get("/vol/h"), "x");
}

TEST_P(JfsTest, WriteReachingPastTheEndKeepsTheCloneOfTheLastBlock)
{
    // After a shrink to mid-block, a write from inside the last block to
    // past the allocated end has the allocation zero that block's tail in
    // place: a block the clone still shares must be copied first.
    ASSERT_EQ(put("/vol/a", std::string(7478, 'c')), 0);
    ASSERT_EQ(sys_clone(P, -1, "/vol/a", "/vol/b"), 0);
    sim_stat st{};
    st.st_size = 4190;
    ASSERT_EQ(sys_setattr(P, -1, "/vol/a", &st, SIM_ATTR_SIZE, 0), 0);
    ASSERT_EQ(put("/vol/a", std::string(7168, 'n'), 4096), 0);
    EXPECT_TRUE(get("/vol/b") == std::string(7478, 'c'));
    EXPECT_TRUE(get("/vol/a") == std::string(4096, 'c') + std::string(7168, 'n'));
    EXPECT_EQ(zemt_test::extent_census(fs()), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, JfsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("CaseInsensitive") : std::string("CaseSensitive");
                         });

} // namespace
