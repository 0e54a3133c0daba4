// The container file system under the simulated layer: a volume mounted on
// "/vol" through the "fs" type, driven by the system calls against a model
// of paths and inodes, and a table of the vnode operations' edge cases, on a
// case-sensitive and a case-insensitive volume.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "fs/jfs_file.h"
#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/nx_check.h"
#include "nx/zemt_sb.h"
#include "tests/support/extent_census.h"
#include "tests/support/volume_fixture.h"
#include "tests/tools/lib/sim_fixture.h"
#include "tests/tools/lib/sim_jfs.h"

namespace {

using zemt_test::VolumeFixture;
using zemt_test::VolumeOptions;
using V = std::vector<std::string>;

VolumeOptions opts(bool ci)
{
    VolumeOptions o;
    o.case_insensitive = ci;
    o.root_dirs = true;
    return o;
}

class JfsTest : public SimTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        ASSERT_EQ(vol.setup_error, 0);
        ASSERT_NE(jfs_register(), nullptr);
        ASSERT_EQ(sys_mkdir(P, -1, "/vol", 0755), 0);
        ASSERT_NE(sys_mount(P, "fs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr)
            << sim_errno;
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

    V names(const char *path)
    {
        V all = list(path), out;
        for (auto &n : all)
            if (n != "." && n != "..")
                out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    }

    VolumeFixture vol{opts(GetParam())};
    uint64_t base_files = 0, base_dirs = 0, base_links = 0;
};

// ---- Model ------------------------------------------------------------------------------------

struct MInode {
    char type; // 'f', 'd', 'l'
    std::string bytes, target;
    int nlink = 1;
};
struct Model {
    std::map<std::string, int> paths; // "/vol/..." -> inode
    std::map<int, MInode> inodes;
    int next = 1;
    std::string parent(const std::string &p) const { return p.substr(0, p.rfind('/')); }
    bool has(const std::string &p) const { return paths.count(p) != 0; }
    MInode &at(const std::string &p) { return inodes.at(paths.at(p)); }
    V children(const std::string &dir) const
    {
        V out;
        for (auto &[p, i] : paths)
            if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/' &&
                p.find('/', dir.size() + 1) == std::string::npos)
                out.push_back(p.substr(dir.size() + 1));
        return out;
    }
    void drop(const std::string &p)
    {
        int id = paths.at(p);
        paths.erase(p);
        if (--inodes.at(id).nlink == 0 || inodes.at(id).type == 'd')
            inodes.erase(id);
    }
    int count(char t) const
    {
        int n = 0;
        for (auto &[id, i] : inodes)
            n += i.type == t;
        return n;
    }
};

TEST_P(JfsTest, ModelDriver)
{
    const char *scale_env = std::getenv("ZEMT_TEST_SCALE");
    const int scale = scale_env ? std::max(1, std::atoi(scale_env)) : 1;
    std::mt19937 rng(GetParam() ? 31 : 13);
    Model m;
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    const V pool = {"a", "b", "c", "d", "e"};
    auto some_dir = [&]() {
        V dirs = {"/vol"};
        for (auto &[p, i] : m.paths)
            if (m.inodes.at(i).type == 'd')
                dirs.push_back(p);
        return dirs[pick(dirs.size())];
    };
    auto some_path = [&]() -> std::string {
        if (m.paths.empty())
            return "";
        auto it = m.paths.begin();
        std::advance(it, pick(m.paths.size()));
        return it->first;
    };
    auto bytes = [&](size_t n) {
        std::string s(n, 0);
        for (auto &c : s)
            c = char('a' + rng() % 26);
        return s;
    };

    auto check = [&]() {
        for (auto &[p, id] : m.paths) {
            SCOPED_TRACE(p);
            const MInode &mi = m.inodes.at(id);
            sim_stat st = stat_of(p.c_str());
            if (mi.type == 'f') {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFREG);
                EXPECT_EQ(st.st_size, mi.bytes.size());
                EXPECT_EQ(st.st_nlink, mi.nlink);
                EXPECT_EQ(get(p.c_str()), mi.bytes);
            } else if (mi.type == 'd') {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFDIR);
                V want = m.children(p);
                EXPECT_EQ(names(p.c_str()), want);
                EXPECT_EQ(st.st_nlink, int(want.size()));
            } else {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFLNK);
                char buf[256];
                int n = sys_readlink(P, -1, p.c_str(), buf, sizeof(buf));
                ASSERT_GE(n, 0);
                EXPECT_EQ(std::string(buf, size_t(n)), mi.target);
            }
        }
        EXPECT_EQ(names("/vol"), m.children("/vol"));
        zemt_sb_t *sb = zemt_sb(fs());
        EXPECT_EQ(sb->zemt_num_files, base_files + m.count('f'));
        EXPECT_EQ(sb->zemt_num_directories, base_dirs + m.count('d'));
        EXPECT_EQ(sb->zemt_num_symlinks, base_links + m.count('l'));
        EXPECT_EQ(zemt_test::extent_census(fs()), "");
    };

    for (int batch = 0; batch < 12 * scale; batch++) {
        for (int step = 0; step < 25; step++) {
            const std::string dir = some_dir();
            const std::string path = dir + "/" + pool[pick(pool.size())];
            SCOPED_TRACE("op on " + path);
            switch (pick(10)) {
            case 0: { // mkdir
                int r = sys_mkdir(P, -1, path.c_str(), 0755);
                if (m.has(path)) {
                    EXPECT_EQ(r, ZE_EEXIST);
                } else if (path.size() < 40) {
                    EXPECT_EQ(r, 0);
                    m.paths[path] = m.next;
                    m.inodes[m.next++] = MInode{'d', "", "", 1};
                } else if (!r) {
                    m.paths[path] = m.next;
                    m.inodes[m.next++] = MInode{'d', "", "", 1};
                }
                break;
            }
            case 1:
            case 2: { // write: aligned, unaligned, past the end
                if (m.has(path) && m.at(path).type != 'f')
                    break;
                const uint64_t at = m.has(path) ? pick(m.at(path).bytes.size() + 9000) : 0;
                const uint64_t aligned = pick(2) ? at & ~uint64_t(4095) : at;
                std::string b = bytes(1 + pick(9000));
                ASSERT_EQ(put(path.c_str(), b, aligned), 0);
                if (!m.has(path)) {
                    m.paths[path] = m.next;
                    m.inodes[m.next++] = MInode{'f', "", "", 1};
                }
                std::string &mb = m.at(path).bytes;
                if (mb.size() < aligned + b.size())
                    mb.resize(aligned + b.size(), 0);
                mb.replace(aligned, b.size(), b);
                break;
            }
            case 3: { // truncate or sparse grow
                if (!m.has(path) || m.at(path).type != 'f')
                    break;
                sim_stat st{};
                st.st_size = pick(3) ? pick(m.at(path).bytes.size() + 1) : m.at(path).bytes.size() + pick(200000);
                ASSERT_EQ(sys_setattr(P, -1, path.c_str(), &st, SIM_ATTR_SIZE, 0), 0);
                m.at(path).bytes.resize(st.st_size, 0);
                break;
            }
            case 4: { // unlink
                int r = -sys_unlink(P, -1, path.c_str());
                if (!m.has(path))
                    EXPECT_EQ(r, ZE_ENOENT);
                else if (m.at(path).type == 'd')
                    EXPECT_EQ(r, ZE_EISDIR);
                else {
                    EXPECT_EQ(r, 0);
                    m.drop(path);
                }
                break;
            }
            case 5: { // rmdir
                int r = -sys_rmdir(P, -1, path.c_str());
                if (!m.has(path))
                    EXPECT_EQ(r, ZE_ENOENT);
                else if (m.at(path).type != 'd')
                    EXPECT_EQ(r, ZE_ENOTDIR);
                else if (!m.children(path).empty())
                    EXPECT_EQ(r, ZE_ENOTEMPTY);
                else {
                    EXPECT_EQ(r, 0);
                    m.drop(path);
                }
                break;
            }
            case 6: { // symlink
                const std::string target = "t" + bytes(1 + pick(30));
                int r = -sys_symlink(P, target.c_str(), -1, path.c_str());
                if (m.has(path)) {
                    EXPECT_EQ(r, ZE_EEXIST);
                } else {
                    EXPECT_EQ(r, 0);
                    m.paths[path] = m.next;
                    m.inodes[m.next++] = MInode{'l', "", target, 1};
                }
                break;
            }
            case 7: { // link
                const std::string src = some_path();
                if (src.empty() || m.at(src).type != 'f')
                    break;
                int r = -sys_link(P, -1, src.c_str(), -1, path.c_str());
                if (m.has(path)) {
                    EXPECT_EQ(r, ZE_EEXIST);
                } else {
                    EXPECT_EQ(r, 0);
                    m.paths[path] = m.paths.at(src);
                    m.at(path).nlink++;
                }
                break;
            }
            case 8:
            case 9: { // rename
                const std::string src = some_path();
                if (src.empty() || src == path)
                    break;
                int r = -sys_rename(P, -1, src.c_str(), -1, path.c_str());
                const MInode &s = m.at(src);
                const bool into_self = path.compare(0, src.size() + 1, src + "/") == 0;
                int want = 0;
                if (into_self)
                    want = ZE_EINVAL;
                else if (m.has(path)) {
                    const MInode &d = m.at(path);
                    if (m.paths.at(path) == m.paths.at(src))
                        want = s.nlink == 1 ? ZE_EINVAL : 0;
                    else if (d.type == 'd' && s.type != 'd')
                        want = ZE_EISDIR;
                    else if (d.type != 'd' && s.type == 'd')
                        want = ZE_ENOTDIR;
                    else if (d.type == 'd' && !m.children(path).empty())
                        want = ZE_ENOTEMPTY;
                }
                ASSERT_EQ(r, want) << src << " -> " << path;
                if (r)
                    break;
                if (m.has(path) && m.paths.at(path) == m.paths.at(src)) {
                    m.drop(src);
                    break;
                }
                if (m.has(path))
                    m.drop(path);
                std::map<std::string, int> moved;
                for (auto it = m.paths.begin(); it != m.paths.end();) {
                    if (it->first == src || it->first.compare(0, src.size() + 1, src + "/") == 0) {
                        moved[path + it->first.substr(src.size())] = it->second;
                        it = m.paths.erase(it);
                    } else {
                        ++it;
                    }
                }
                m.paths.insert(moved.begin(), moved.end());
                break;
            }
            }
        }
        check();
        if (HasFailure())
            return;
    }
    EXPECT_EQ(sys_unmount(P, -1, "/vol"), 0);
    ASSERT_TRUE(zemt_test::settle_frees(vol.nx));
    EXPECT_EQ(nx_check(vol.nx), 0);
    ASSERT_EQ(sys_mkdir(P, -1, "/vol2", 0755), 0);
    ASSERT_NE(sys_mount(P, "fs", -1, "/vol2", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr);
    ASSERT_EQ(sys_unmount(P, -1, "/vol2"), 0);
    ASSERT_NE(sys_mount(P, "fs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr);
    check();
    // The container remounted: everything was committed.
    ASSERT_EQ(sys_unmount(P, -1, "/vol"), 0);
    ASSERT_EQ(vol.remount(), 0);
    ASSERT_NE(sys_mount(P, "fs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr);
    check();
}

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

INSTANTIATE_TEST_SUITE_P(Kinds, JfsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("CaseInsensitive") : std::string("CaseSensitive");
                         });

} // namespace
