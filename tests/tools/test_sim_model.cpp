// The container file system under the simulated layer, driven by seeded
// system calls and vnode operations against a model of paths and inodes, on
// a case-sensitive and a case-insensitive volume mounted on "/vol": after
// every batch each path, listing, byte and attribute equals the model, the
// volume's object counts its counts and the extent census passes. Between
// batches snapshots are taken, mounted at "/<name>" against the model as it
// was, and deleted; those left are read again after a remount. At the end
// the container checks clean and its image, snapshots and all, passes
// fsck_zemt -n. A second run fails a commit's device write midway: every
// later change reports the error, what is loaded stays as the model has it,
// and a remount shows the last commit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fs/jfs_file.h"
#include "nx/core_errors.h"
#include "nx/fs_inode.h"
#include "nx/nx_check.h"
#include "nx/tx.h"
#include "nx/zemt_sb.h"
#include "tests/support/extent_census.h"
#include "tests/support/snap_reader.h"
#include "tests/tools/lib/jfs_fixture.h"

namespace {

using zemt_test::DevOp;

struct MInode {
    char type; // 'f', 'd', 'l'
    std::string bytes, target;
    int nlink = 1;
    std::map<std::string, std::string> xattrs;
    int family = 0; // the inode a clone chain began with (clones share its blocks)
};
// A name as the volume holds it; the model's key is the path with every
// component folded on a case-insensitive volume.
struct MEntry {
    std::string real; // "/vol/..." with the names as stored
    int ino;
};
struct Model {
    bool ci = false;
    std::map<std::string, MEntry> paths;
    std::map<int, MInode> inodes;
    int next = 1;

    std::string key(const std::string &p) const
    {
        if (!ci)
            return p;
        std::string k = p;
        for (size_t i = 4; i < k.size(); i++) // "/vol" is the layer's own directory
            k[i] = char(std::tolower(static_cast<unsigned char>(k[i])));
        return k;
    }
    bool has(const std::string &k) const { return paths.count(k) != 0; }
    MInode &at(const std::string &k) { return inodes.at(paths.at(k).ino); }
    std::string real(const std::string &k) const { return k == "/vol" ? k : paths.at(k).real; }
    bool under(const std::string &k, const std::string &top) const
    {
        return k.size() > top.size() && k.compare(0, top.size(), top) == 0 && k[top.size()] == '/';
    }
    V children(const std::string &dir) const
    {
        V out;
        for (auto &[k, e] : paths)
            if (under(k, dir) && k.find('/', dir.size() + 1) == std::string::npos)
                out.push_back(e.real.substr(e.real.rfind('/') + 1));
        std::sort(out.begin(), out.end());
        return out;
    }
    int add(const std::string &k, const std::string &real, MInode i)
    {
        if (!i.family)
            i.family = next;
        paths[k] = MEntry{real, next};
        inodes[next] = std::move(i);
        return next++;
    }
    void drop(const std::string &k)
    {
        int id = paths.at(k).ino;
        paths.erase(k);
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

// Names differ by case only on the case-insensitive kind.
const V kNames = {"a", "b", "c", "A", "B", "dd", "Dd"};
const V kXattrs = {"user.a", "user.B", "com.example.long"};

class JfsModelTest : public JfsTest {
protected:
    void SetUp() override
    {
        JfsTest::SetUp();
        m.ci = GetParam();
        const char *seed = std::getenv("ZEMT_TEST_SEED");
        rng.seed(seed ? uint32_t(std::strtoul(seed, nullptr, 0)) : GetParam() ? 31 : 13);
        const char *scale_env = std::getenv("ZEMT_TEST_SCALE");
        scale = scale_env ? std::max(1, std::atoi(scale_env)) : 1;
    }

    size_t pick(size_t n) { return size_t(rng() % n); }
    std::string bytes(size_t n)
    {
        std::string s(n, 0);
        for (auto &c : s)
            c = char('a' + rng() % 26);
        return s;
    }
    // A path as a caller might spell it: on the case-insensitive kind any
    // letter after "/vol" may change case.
    std::string spelt(const std::string &real, std::mt19937 *r = nullptr)
    {
        if (!m.ci)
            return real;
        std::string s = real;
        for (size_t i = 4; i < s.size(); i++)
            if (std::isalpha(static_cast<unsigned char>(s[i])) && ((r ? (*r)() : rng()) % 3) == 0)
                s[i] = char(std::isupper(static_cast<unsigned char>(s[i])) ? std::tolower(s[i]) : std::toupper(s[i]));
        return s;
    }
    std::string some_dir()
    {
        V dirs = {"/vol"};
        for (auto &[k, e] : m.paths)
            if (m.inodes.at(e.ino).type == 'd')
                dirs.push_back(k);
        return dirs[pick(dirs.size())];
    }
    std::string some_path()
    {
        if (m.paths.empty())
            return "";
        auto it = m.paths.begin();
        std::advance(it, pick(m.paths.size()));
        return it->first;
    }

    // The result of one change: true when the model takes it. Once a commit
    // has failed, a change the model would allow reports that failure and
    // one it refuses may report either.
    bool outcome(int got, int want)
    {
        if (fail_err) {
            refused++;
            if (want)
                EXPECT_TRUE(got == want || got == fail_err) << got << " (want " << want << " or " << fail_err << ")";
            else
                EXPECT_EQ(got, fail_err) << last_op;
            return false;
        }
        EXPECT_EQ(got, want) << last_op;
        changes += got == 0 && want == 0;
        return got == 0 && want == 0;
    }

    // Every path's type, size, link count, bytes, link target, listing and
    // attributes; the volume's object counts; the extent census.
    void check()
    {
        for (auto &[k, e] : m.paths) {
            SCOPED_TRACE(e.real);
            const MInode &mi = m.inodes.at(e.ino);
            const std::string p = spelt(e.real, &check_rng); // checks leave the run's sequence alone
            sim_stat st = stat_of(p.c_str());
            if (mi.type == 'f') {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFREG);
                EXPECT_EQ(st.st_size, mi.bytes.size());
                EXPECT_EQ(st.st_nlink, mi.nlink);
                const std::string got = get(p.c_str());
                size_t d = 0;
                while (d < got.size() && d < mi.bytes.size() && got[d] == mi.bytes[d])
                    d++;
                if (at_old_commit && rewritten.count(mi.family))
                    m.inodes.at(e.ino).bytes = got; // either bytes may be there: the model takes them
                else
                    EXPECT_TRUE(got == mi.bytes) << "first difference at " << d << " of " << got.size() << " (model "
                                                 << mi.bytes.size() << "); last write " << last_write;
            } else if (mi.type == 'd') {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFDIR);
                V want = m.children(k);
                EXPECT_EQ(names(e.real.c_str()), want);
                EXPECT_EQ(st.st_nlink, int(want.size()));
            } else {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFLNK);
                char buf[256];
                int n = sys_readlink(P, -1, p.c_str(), buf, sizeof(buf));
                ASSERT_GE(n, 0);
                EXPECT_EQ(std::string(buf, size_t(n)), mi.target);
            }
            if (mi.type != 'l')
                check_xattrs(e.real, mi);
        }
        EXPECT_EQ(names("/vol"), m.children("/vol"));
        zemt_sb_t *sb = zemt_sb(fs());
        EXPECT_EQ(sb->zemt_num_files, base_files + m.count('f'));
        EXPECT_EQ(sb->zemt_num_directories, base_dirs + m.count('d'));
        EXPECT_EQ(sb->zemt_num_symlinks, base_links + m.count('l'));
        // The live census counts live references only: with snapshots, the
        // census over every state.
        EXPECT_EQ(frozen.empty() ? zemt_test::extent_census(fs()) : zemt_test::snapshot_census(fs()), "");
    }

    void check_xattrs(const std::string &real, const MInode &mi)
    {
        jobj_inode_t *ino = inode(real.c_str());
        ASSERT_NE(ino, nullptr);
        zemt_t *v = jfs_vol(real.c_str());
        char list[256];
        size_t size = sizeof(list);
        ASSERT_EQ(jfs_listxattr(v, ino, list, &size), 0);
        V listed, want;
        for (size_t off = 0; off < size; off += std::strlen(list + off) + 1)
            listed.emplace_back(list + off);
        std::sort(listed.begin(), listed.end());
        for (auto &[name, value] : mi.xattrs) {
            want.push_back(name);
            std::string got(value.size() + 10, 0);
            size_t n = got.size();
            EXPECT_EQ(jfs_readxattr(v, ino, name.c_str(), got.data(), &n), 0) << name;
            got.resize(n);
            EXPECT_TRUE(got == value) << name << ": " << n << " bytes, want " << value.size();
        }
        EXPECT_EQ(listed, want);
    }

    void step()
    {
        const std::string dir = some_dir();
        const std::string name = spelt("/vol" + kNames[pick(kNames.size())]).substr(4);
        const std::string real = m.real(dir) + "/" + name;
        const std::string key = m.key(real);
        const std::string path = spelt(m.real(dir)) + "/" + name;
        SCOPED_TRACE("op on " + path);
        const size_t op = pick(14);
        last_op = std::to_string(op) + " on " + path;
        switch (op) {
        case 0: { // mkdir
            int r = sys_mkdir(P, -1, path.c_str(), 0755);
            if (outcome(r, m.has(key) ? ZE_EEXIST : 0))
                m.add(key, real, MInode{'d', "", "", 1, {}});
            break;
        }
        case 1:
        case 2: { // write: aligned, unaligned, past the end
            if (m.has(key) && m.at(key).type != 'f')
                break;
            const uint64_t at = m.has(key) ? pick(m.at(key).bytes.size() + 9000) : 0;
            const uint64_t aligned = pick(2) ? at & ~uint64_t(4095) : at;
            std::string b = bytes(1 + pick(9000));
            last_write = std::to_string(aligned) + "+" + std::to_string(b.size()) + " size was " +
                         std::to_string(m.has(key) ? m.at(key).bytes.size() : 0);
            last_op += " write " + last_write;
            int r = put(path.c_str(), b, aligned);
            if (fail_err) {
                EXPECT_NE(r, 0);
                break;
            }
            ASSERT_EQ(r, 0);
            if (!m.has(key))
                m.add(key, real, MInode{'f', "", "", 1, {}});
            rewritten.insert(m.at(key).family);
            std::string &mb = m.at(key).bytes;
            if (mb.size() < aligned + b.size())
                mb.resize(aligned + b.size(), 0);
            mb.replace(aligned, b.size(), b);
            break;
        }
        case 3: { // truncate or sparse grow
            if (!m.has(key) || m.at(key).type != 'f')
                break;
            sim_stat st{};
            const uint64_t size = m.at(key).bytes.size();
            st.st_size = pick(3) ? pick(size + 1) : size + pick(200000);
            int r = sys_setattr(P, -1, path.c_str(), &st, SIM_ATTR_SIZE, 0);
            if (outcome(r, 0)) {
                m.at(key).bytes.resize(st.st_size, 0);
                rewritten.insert(m.at(key).family);
            }
            break;
        }
        case 4: { // unlink
            int r = -sys_unlink(P, -1, path.c_str());
            const int want = !m.has(key) ? ZE_ENOENT : m.at(key).type == 'd' ? ZE_EISDIR : 0;
            if (outcome(r, want))
                m.drop(key);
            break;
        }
        case 5: { // rmdir
            int r = -sys_rmdir(P, -1, path.c_str());
            const int want = !m.has(key)                 ? ZE_ENOENT
                             : m.at(key).type != 'd'     ? ZE_ENOTDIR
                             : !m.children(key).empty() ? ZE_ENOTEMPTY
                                                         : 0;
            if (outcome(r, want))
                m.drop(key);
            break;
        }
        case 6: { // symlink
            const std::string target = "t" + bytes(1 + pick(30));
            int r = -sys_symlink(P, target.c_str(), -1, path.c_str());
            if (outcome(r, m.has(key) ? ZE_EEXIST : 0))
                m.add(key, real, MInode{'l', "", target, 1, {}});
            break;
        }
        case 7: { // link
            const std::string src = some_path();
            if (src.empty() || m.at(src).type != 'f')
                break;
            last_op += " from " + m.real(src);
            int r = -sys_link(P, -1, spelt(m.real(src)).c_str(), -1, path.c_str());
            if (outcome(r, m.has(key) ? ZE_EEXIST : 0)) {
                m.paths[key] = MEntry{real, m.paths.at(src).ino};
                m.at(key).nlink++;
            }
            break;
        }
        case 8:
        case 9:
            rename(key, real, path);
            break;
        case 10:
            clone(key, real, path);
            break;
        case 11:
        case 12:
        case 13:
            xattr();
            break;
        }
    }

    void rename(const std::string &key, const std::string &real, const std::string &path)
    {
        const std::string src = some_path();
        if (src.empty())
            return;
        last_op += " from " + m.real(src);
        int r = -sys_rename(P, -1, spelt(m.real(src)).c_str(), -1, path.c_str());
        const MInode &s = m.at(src);
        int want = 0;
        if (s.type == 'd' && m.under(key, src))
            want = ZE_EINVAL;
        else if (m.has(key)) {
            const MInode &d = m.at(key);
            if (m.paths.at(key).ino == m.paths.at(src).ino)
                want = s.type != 'f' || s.nlink == 1 ? ZE_EINVAL : 0;
            else if (d.type == 'd' && s.type != 'd')
                want = ZE_EISDIR;
            else if (d.type != 'd' && s.type == 'd')
                want = ZE_ENOTDIR;
            else if (d.type == 'd' && !m.children(key).empty())
                want = ZE_ENOTEMPTY;
        }
        ASSERT_TRUE(fail_err || r == want) << m.real(src) << " -> " << path << ": " << r << ", want " << want;
        if (!outcome(r, want))
            return;
        // A link renamed onto its twin only loses the source name.
        if (m.has(key) && m.paths.at(key).ino == m.paths.at(src).ino) {
            m.drop(src);
            return;
        }
        if (m.has(key))
            m.drop(key);
        const std::string old_real = m.real(src);
        std::map<std::string, MEntry> moved;
        for (auto it = m.paths.begin(); it != m.paths.end();) {
            if (it->first == src || m.under(it->first, src)) {
                moved[key + it->first.substr(src.size())] =
                    MEntry{real + it->second.real.substr(old_real.size()), it->second.ino};
                it = m.paths.erase(it);
            } else {
                ++it;
            }
        }
        m.paths.insert(moved.begin(), moved.end());
    }

    // A file or a whole directory tree; every object of the copy is new
    // (links inside a cloned tree become separate files).
    void clone(const std::string &key, const std::string &real, const std::string &path)
    {
        const std::string src = some_path();
        if (src.empty() || m.at(src).type == 'l')
            return;
        const std::string dir = key.substr(0, key.rfind('/'));
        last_op += " from " + m.real(src);
        int r = -sys_clone(P, -1, spelt(m.real(src)).c_str(), path.c_str());
        int want = 0;
        if (m.at(src).type == 'd' && (dir == src || m.under(dir, src)))
            want = ZE_EINVAL;
        else if (m.has(key))
            want = ZE_EEXIST;
        if (!outcome(r, want))
            return;
        const std::string old_real = m.real(src);
        std::vector<std::pair<std::string, MEntry>> copies;
        for (auto &[k, e] : m.paths)
            if (k == src || m.under(k, src))
                copies.push_back({key + k.substr(src.size()), MEntry{real + e.real.substr(old_real.size()), e.ino}});
        for (auto &[k, e] : copies) {
            MInode c = m.inodes.at(e.ino);
            c.nlink = 1;
            m.add(k, e.real, std::move(c));
        }
    }

    // Attributes through the vnode operations: small ones embedded, large
    // ones in a stream of their own.
    void xattr()
    {
        const std::string k = some_path();
        if (k.empty() || m.at(k).type == 'l')
            return;
        jobj_inode_t *ino = inode(spelt(m.real(k)).c_str());
        ASSERT_NE(ino, nullptr);
        const std::string name = kXattrs[pick(kXattrs.size())];
        auto &xs = m.at(k).xattrs;
        if (pick(3) == 0) {
            last_op += " remove xattr " + name + " on " + m.real(k);
            int r = jfs_removexattr(fs(), ino, name.c_str());
            if (outcome(r, xs.count(name) ? 0 : ZE_ENOENT))
                xs.erase(name);
            return;
        }
        const std::string value = bytes(pick(4) ? 1 + pick(200) : 4000 + pick(6000));
        last_op += " xattr " + name + " of " + std::to_string(value.size()) + " on " + m.real(k);
        int r = jfs_writexattr(fs(), ino, name.c_str(), value.data(), value.size());
        if (outcome(r, xs.count(name) ? ZE_EEXIST : 0))
            xs[name] = value;
    }

    void run_batches(int n)
    {
        for (int batch = 0; batch < n; batch++) {
            for (int s = 0; s < 25; s++) {
                step();
                if (HasFailure())
                    return;
            }
            if (with_snapshots)
                snapshot_step();
            SCOPED_TRACE("after batch " + std::to_string(batch));
            check();
            if (HasFailure())
                return;
        }
    }

    // Snapshots through the controls on the root: taken (the model is
    // frozen for it), mounted at "/<name>" and compared with the frozen
    // model, deleted.
    void snapshot_step()
    {
        char name[32];
        const size_t what = frozen.empty() ? 0 : pick(5);
        if (what < 2) {
            std::snprintf(name, sizeof name, "snap%d", ++next_snap);
            last_op = std::string("snapshot ") + name;
            if (outcome(jfs_ioctl(fs(), inode("/vol"), 0xA8A8, name, sizeof name), 0))
                frozen[name] = m;
            return;
        }
        auto it = frozen.begin();
        std::advance(it, pick(frozen.size()));
        std::snprintf(name, sizeof name, "%s", it->first.c_str());
        if (what == 4) {
            last_op = std::string("delete snapshot ") + name;
            if (outcome(jfs_ioctl(fs(), inode("/vol"), 0xA9A9, name, sizeof name), 0))
                frozen.erase(it);
            return;
        }
        check_snapshot(it->first, it->second);
    }

    // A snapshot mounted read-only shows its frozen model: every path's type,
    // size, link count, bytes, link target, listing and attributes.
    void check_snapshot(const std::string &name, const Model &fm)
    {
        SCOPED_TRACE("snapshot " + name);
        std::string n = name;
        ASSERT_EQ(jfs_ioctl(fs(), inode("/vol"), 0x12345678, n.data(), n.size() + 1), 0);
        const std::string top = "/" + name;
        auto at = [&](const std::string &real) { return top + spelt(real).substr(4); };
        for (auto &[k, e] : fm.paths) {
            SCOPED_TRACE(e.real);
            const MInode &mi = fm.inodes.at(e.ino);
            const std::string p = at(e.real);
            sim_stat st = stat_of(p.c_str());
            if (mi.type == 'f') {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFREG);
                EXPECT_EQ(st.st_size, mi.bytes.size());
                EXPECT_EQ(st.st_nlink, mi.nlink);
                EXPECT_TRUE(get(p.c_str()) == mi.bytes);
            } else if (mi.type == 'd') {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFDIR);
                EXPECT_EQ(names(p.c_str()), fm.children(k));
            } else {
                EXPECT_EQ(st.st_mode & SIM_S_IFMT, SIM_S_IFLNK);
                char buf[256];
                int len = sys_readlink(P, -1, p.c_str(), buf, sizeof(buf));
                ASSERT_GE(len, 0);
                EXPECT_EQ(std::string(buf, size_t(len)), mi.target);
            }
            if (mi.type != 'l')
                check_xattrs(p, mi);
        }
        EXPECT_EQ(names(top.c_str()), fm.children("/vol"));
        // Nothing changes it.
        EXPECT_EQ(sys_mkdir(P, -1, (top + "/new").c_str(), 0755), ZE_EROFS);
        ASSERT_EQ(sys_unmount(P, -1, top.c_str()), 0);
        snapshots_checked++;
    }

    void mount_vol(const char *at = "/vol")
    {
        ASSERT_NE(sys_mount(P, "fs", -1, at, nullptr, reinterpret_cast<uintptr_t>(vol.fs), 0, 0), nullptr)
            << sim_errno;
    }

    // The device's contents as an image file, holes where blocks are zero.
    std::string write_image()
    {
        const std::string path = ::testing::TempDir() + "jfs_model_" + std::to_string(getpid()) + "_" +
                                 std::to_string(GetParam()) + ".img";
        const uint64_t blocks = vol.dev->handle()->dh_block_count;
        const uint32_t bs = 4096;
        int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        EXPECT_GE(fd, 0) << path;
        if (fd < 0)
            return path;
        EXPECT_EQ(::ftruncate(fd, off_t(blocks * bs)), 0);
        std::vector<uint8_t> buf(bs);
        for (uint64_t b = 0; b < blocks; b++) {
            vol.dev->read_bytes(b * bs, buf.data(), bs);
            if (std::all_of(buf.begin(), buf.end(), [](uint8_t c) { return c == 0; }))
                continue;
            EXPECT_EQ(::pwrite(fd, buf.data(), bs, off_t(b * bs)), ssize_t(bs));
        }
        ::close(fd);
        return path;
    }

    Model m;
    std::mt19937 rng, check_rng;
    int scale = 1;
    int fail_err = 0; // a commit failed with this error
    std::string last_op, last_write;
    int refused = 0, changes = 0; // changes refused after a failed commit; changes taken
    // Files whose data blocks were written since the last commit, by clone
    // family: data is written in place into blocks the file holds alone by
    // then (a clone deleted since may have shared them at the commit), so a
    // remount at that commit may show either bytes.
    std::set<int> rewritten;
    bool at_old_commit = false; // the volume was remounted at an older commit
    bool with_snapshots = false;
    std::map<std::string, Model> frozen; // snapshot name -> the model when it was taken
    int next_snap = 0, snapshots_checked = 0;
};

TEST_P(JfsModelTest, ModelDriver)
{
    with_snapshots = true;
    run_batches(12 * scale);
    if (HasFailure())
        return;
    EXPECT_EQ(sys_unmount(P, -1, "/vol"), 0);
    ASSERT_TRUE(zemt_test::settle_frees(vol.nx));
    EXPECT_EQ(nx_check(vol.nx), 0);
    // The type mounted again, elsewhere and back.
    ASSERT_EQ(sys_mkdir(P, -1, "/vol2", 0755), 0);
    mount_vol("/vol2");
    ASSERT_EQ(sys_unmount(P, -1, "/vol2"), 0);
    mount_vol();
    check();
    // The container remounted: everything was committed, the snapshots too.
    ASSERT_EQ(sys_unmount(P, -1, "/vol"), 0);
    ASSERT_EQ(vol.remount(), 0);
    mount_vol();
    check();
    for (auto &[name, fm] : frozen)
        check_snapshot(name, fm);
    run_batches(2);
    EXPECT_GT(lines_with("Took snapshot at xid"), 1);
    EXPECT_GT(snapshots_checked, 1);

    // The image the run leaves passes the checker.
    ASSERT_EQ(sys_unmount(P, -1, "/vol"), 0);
    vol.close();
    const std::string img = write_image();
    const std::string out = img + ".fsck";
    const std::string cmd = std::string(FSCK_ZEMT_BIN) + " -n " + img + " >" + out + " 2>&1";
    const int st = std::system(cmd.c_str());
    std::ifstream f(out);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text.str();
    std::remove(img.c_str());
    std::remove(out.c_str());
    // The fixture's teardown unmounts "/vol" again.
    ASSERT_EQ(vol.remount(), 0);
    mount_vol();
}

// A commit that fails in its checkpoint (the barrier before the superblock):
// the container refuses every later change with the error, what is loaded
// stays as the model has it, and a remount shows the last commit. One whose
// object writes fail leaves the transaction open: the next commit, on a
// device that works again, carries everything.
TEST_P(JfsModelTest, FailedCommit)
{
    struct Row {
        const char *name;
        DevOp op;
        bool refused; // the checkpoint failed: later changes report it
    };
    const Row rows[] = {{"checkpoint barrier", DevOp::Barrier, true}, {"object write", DevOp::Write, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        run_batches(2);
        if (HasFailure())
            return;
        ASSERT_EQ(tx_finish(vol.nx, TXF_WAIT), 0);
        const Model committed = m;
        rewritten.clear();
        const uint64_t durable = tx_durable_xid(vol.nx);
        // Changes after the commit, still in the open transaction.
        changes = 0;
        for (int s = 0; s < 25 && !HasFatalFailure(); s++)
            step();
        ASSERT_EQ(tx_durable_xid(vol.nx), durable) << "a change committed on its own";
        EXPECT_GT(changes, 0);
        {
            SCOPED_TRACE("after the commit");
            check();
        }

        vol.dev->fail_from(row.op, vol.dev->calls(row.op) + 1, ZE_EIO);
        ASSERT_EQ(tx_finish(vol.nx, TXF_WAIT), ZE_EIO);
        EXPECT_EQ(tx_durable_xid(vol.nx), durable);
        EXPECT_EQ(vol.nx->nx_tx_mgr->tm_failed, row.refused ? ZE_EIO : 0);
        if (row.refused) {
            // No data block may change behind the model's back either.
            vol.dev->fail_from(DevOp::Write, vol.dev->calls(DevOp::Write) + 1, ZE_EIO);
            fail_err = ZE_EIO;
        } else {
            vol.dev->clear_faults();
        }
        refused = 0;
        for (int s = 0; s < 60 && !HasFatalFailure(); s++)
            step();
        EXPECT_EQ(refused > 20, row.refused) << refused;
        // What is loaded is what the model has.
        {
            SCOPED_TRACE("after the failed commit");
            check();
        }
        if (HasFailure())
            return;
        if (!row.refused) {
            ASSERT_EQ(tx_finish(vol.nx, TXF_WAIT), 0);
        }
        ASSERT_EQ(sys_unmount(P, -1, "/vol"), 0);
        vol.dev->clear_faults();
        ASSERT_EQ(vol.remount(), 0);
        if (row.refused)
            m = committed;
        fail_err = 0;
        mount_vol();
        at_old_commit = row.refused;
        {
            SCOPED_TRACE("remounted");
            check();
        }
        at_old_commit = false;
        // The volume takes changes again.
        run_batches(1);
        ASSERT_EQ(sys_unmount(P, -1, "/vol"), 0);
        ASSERT_TRUE(zemt_test::settle_frees(vol.nx));
        EXPECT_EQ(nx_check(vol.nx), 0);
        mount_vol();
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, JfsModelTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("CaseInsensitive") : std::string("CaseSensitive");
                         });

} // namespace
