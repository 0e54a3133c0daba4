// The container file system under the simulated layer: a volume of either
// kind (case-sensitive or not, the test parameter) mounted on "/vol" through
// the "fs" type, with helpers that go through the system calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fs/jfs_file.h"
#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/zemt_sb.h"
#include "tests/support/volume_fixture.h"
#include "tests/tools/lib/sim_fixture.h"
#include "tests/tools/lib/sim_jfs.h"

using V = std::vector<std::string>;

inline zemt_test::VolumeOptions jfs_volume_options(bool ci)
{
    zemt_test::VolumeOptions o;
    o.case_insensitive = ci;
    o.root_dirs = true;
    return o;
}

// The base class brings the layer up before the volume is mounted, and the volume is unmounted
// before the layer goes down. vol is a member, so it is built before SetUp and destroyed after
// TearDown, outliving the mount.
class JfsTest : public SimTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(vol.setup_error, 0);
        ASSERT_NE(jfs_register(), nullptr);
        ASSERT_EQ(sys_mkdir(P, -1, "/vol", 0755), 0);
        // The volume pointer travels as the first mount argument word, and j_mount casts it back;
        // no device path is given.
        ASSERT_NE(sys_mount(P, "fs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr)
            << sim_errno;
        // Counts as they stand once the volume is set up and mounted, so that a test can check
        // differences instead of absolute numbers.
        zemt_sb_t *sb = zemt_sb(vol.fs);
        base_files = sb->zemt_num_files;
        base_dirs = sb->zemt_num_directories;
        base_links = sb->zemt_num_symlinks;
    }
    void TearDown() override
    {
        EXPECT_EQ(sys_unmount(P, -1, "/vol"), 0);
        SimTest::TearDown();
    }

    zemt_t *fs() { return vol.fs; }
    // The volume object of the mount a path lies in.
    zemt_t *jfs_vol(const char *path)
    {
        sim_vnode *vp = nullptr;
        if (lookup_path(P, -1, path, 0, &vp))
            return nullptr;
        // mount->fs is what the mount operation handed out, so for a snapshot mount this is a
        // different object from vol.fs.
        auto *v = static_cast<zemt_t *>(vp->mount->fs);
        vnode_rele(vp, 0);
        return v;
    }

    // The inode behind a path (the vnode's reference is dropped: the vnode
    // stays cached while the test uses it).
    jobj_inode_t *inode(const char *path)
    {
        sim_vnode *vp = nullptr;
        if (lookup_path(P, -1, path, 0, &vp))
            return nullptr;
        auto *i = static_cast<jobj_inode_t *>(vp->node);
        vnode_rele(vp, 0);
        return i;
    }

    // Writes into an existing file without truncating it, and creates it only when the first open
    // reports ZE_ENOENT. put(path, "xy", 3) on a ten-byte file changes bytes 3 and 4 only.
    // sys_open returns negated errors; put returns positive ones, and 0 on success.
    int put(const char *path, const std::string &bytes, uint64_t at = 0)
    {
        int fd = sys_open(P, -1, path, SIM_O_RDWR, 0, 0);
        if (fd == -ZE_ENOENT)
            fd = sys_open(P, -1, path, SIM_O_RDWR | SIM_O_CREAT, 0644, 0);
        if (fd < 0)
            return -fd;
        int err = 0;
        if (sys_lseek(P, fd, int64_t(at), 0) != int64_t(at))
            err = ZE_EIO;
        if (!err && !bytes.empty() && sys_write(P, fd, bytes.data(), bytes.size()) != int64_t(bytes.size()))
            err = ZE_EIO;
        sys_close(P, fd);
        return err;
    }

    std::string get(const char *path)
    {
        int fd = sys_open(P, -1, path, SIM_O_RDONLY, 0, 0);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0)
            return "<none>";
        std::string out;
        // 7000 is not a multiple of 4096, so on a longer file the second read starts 2904 bytes
        // into a 4096-byte block.
        char buf[7000];
        for (;;) {
            int64_t n = sys_read(P, fd, buf, sizeof(buf));
            EXPECT_GE(n, 0);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        sys_close(P, fd);
        return out;
    }

    sim_stat stat_of(const char *path)
    {
        sim_stat st{};
        EXPECT_EQ(sys_stat(P, -1, path, &st, 0), 0) << path;
        return st;
    }

    // Sorting makes the result independent of the order in which the directory lists its entries.
    V names(const char *path)
    {
        V all = list(path), out;
        for (auto &n : all)
            if (n != "." && n != "..")
                out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    }

    zemt_test::VolumeFixture vol{jfs_volume_options(GetParam())};
    uint64_t base_files = 0, base_dirs = 0, base_links = 0;
};
