// The crash-consistency harness of volume operations (see crash_harness.h).
#include "tests/support/crash_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>
#include "nx/core_errors.h"
#include "nx/fs_clone.h"
#include "nx/fs_data.h"
#include "nx/fs_drec.h"
#include "nx/fs_dstream.h"
#include "nx/fs_inode.h"
#include "nx/fs_snap.h"
#include "nx/fs_tx.h"
#include "nx/fs_xattr.h"
#include "nx/jobj/dstream.h"
#include "nx/nx_check.h"
#include "nx/nx_mount.h"
#include "nx/tx.h"
#include "nx/xfield.h"
#include "nx/zemt_mount.h"
#include "fs/jfs_file.h"
#include "sim/sim_vfs.h"
#include "tests/common/test_env.h"
#include "tests/support/crash_cuts.h"
#include "tests/support/extent_census.h"
#include "tests/support/file_data.h"
#include "tests/support/fs_objects.h"
#include "tests/support/nx_mount_fixture.h"
#include "tests/support/volume_fixture.h"

namespace zemt_test {

namespace {

constexpr uint64_t B = 4096;
constexpr uint64_t DEV_BLOCKS = 8192;
constexpr uint16_t REG = 0100644, DIR = 040755, LNK = 0120755;

// Attribute and snapshot names the workloads use; the read-back looks each up.
const char *const XATTR_NAMES[] = {"user.in", "user.st"};
// Reader::compare looks up just the names listed here, so a workload that takes a snapshot under
// another name needs that name added, or its presence goes unchecked.
const char *const SNAP_NAMES[] = {"s1"};

using Bytes = std::vector<uint8_t>;

// The expected state of one path. The names of a hard-linked file each hold a full copy, so a
// change to the file must go through Model::each_name or the copies drift apart.
struct Node {
    uint16_t mode = REG;
    Bytes data;
    std::string target; // symlinks
    std::map<std::string, Bytes> xattrs;
    int obj = 0; // the paths of one file with hard links share a nonzero obj
};

struct Model {
    std::map<std::string, Node> nodes; // by path ("d1/f"), the root left out
    std::vector<std::string> snaps;
    int next_obj = 1;

    // The names of p's file (p itself when it has one).
    std::vector<std::string> names_of(const std::string &p) const
    {
        // Throws when p is absent, so callers pass paths that exist. A file whose other names were
        // removed keeps its nonzero obj, and the scan then finds just p.
        const int obj = nodes.at(p).obj;
        if (!obj)
            return {p};
        std::vector<std::string> out;
        for (const auto &[q, n] : nodes)
            if (n.obj == obj)
                out.push_back(q);
        return out;
    }
    int32_t links(const std::string &p) const { return int32_t(names_of(p).size()); }
    // Changes p's file under every name it has.
    template <class F> void each_name(const std::string &p, F f)
    {
        for (const std::string &q : names_of(p))
            f(nodes.at(q));
    }
    // Moves p (and what lies under it) to q, dropping what q held.
    void move(const std::string &p, const std::string &q)
    {
        // Only q's own entry goes, so q must not be a directory with entries. Map keys cannot be
        // changed in place, hence the second map. With p = d2 and q = d1/d2, the path d2/n becomes
        // d1/d2/n; the slash added in the comparison keeps a sibling such as d2x where it is.
        nodes.erase(q);
        std::map<std::string, Node> next;
        for (auto &[r, n] : nodes) {
            if (r == p)
                next[q] = n;
            else if (r.compare(0, p.size() + 1, p + "/") == 0)
                next[q + r.substr(p.size())] = n;
            else
                next[r] = n;
        }
        nodes = std::move(next);
    }

    bool has(const std::string &p) const { return nodes.count(p) != 0; }
    bool is_dir(const std::string &p) const { return has(p) && (nodes.at(p).mode & 0170000) == 040000; }
    bool empty_dir(const std::string &p) const
    {
        for (const auto &[q, n] : nodes)
            if (q.size() > p.size() && q.compare(0, p.size() + 1, p + "/") == 0)
                return false;
        return true;
    }
    bool has_snap(const std::string &s) const { return std::find(snaps.begin(), snaps.end(), s) != snaps.end(); }
};

// An empty result stands for the root: f1 gives "" and d1/f gives d1.
std::string parent_of(const std::string &p)
{
    const size_t k = p.rfind('/');
    return k == std::string::npos ? "" : p.substr(0, k);
}
std::string leaf_of(const std::string &p)
{
    const size_t k = p.rfind('/');
    return k == std::string::npos ? p : p.substr(k + 1);
}

// The inode number of a path (the root for ""), 0 when absent.
uint64_t resolve(zemt_t *fs, const std::string &path)
{
    uint64_t id = FS_ROOT_DIR_INO;
    size_t at = 0;
    // For d1/f4095 the first turn looks up d1 and sets at to 3; the second finds no slash, takes
    // the rest and sets at to 9, past the length of 8, which ends the loop.
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        jobj_drec_t *d = find_entry(fs, id, path.substr(at, end - at));
        if (!d)
            return 0;
        id = d->file_id;
        jobj_release(&d->hdr);
        at = end + 1;
    }
    return id;
}

// Evaluates expr once and makes the enclosing function return a nonzero result. Code that holds
// inodes saves the error, puts them, and only then applies this, since an early return would leak
// them.
#define RUN_OK(expr)                                                                                                \
    do {                                                                                                            \
        if (int e_ = (expr))                                                                                        \
            return e_;                                                                                              \
    } while (0)

// Sets the attribute in an update transaction of its own. Enter and leave get the same counts,
// 9000 bytes giving 9000 / 4096 + 1 = 3. The leave runs even when setting failed, and the first
// error is the one returned.
int set_xattr(zemt_t *fs, uint64_t owner, const char *name, const Bytes &v)
{
    uint64_t xid = 0;
    RUN_OK(fs_tx_enter(fs, FS_TX_UPDATE, 4, uint32_t(v.size() / B + 1), &xid));
    const int err = fs_set_xattr(fs, owner, name, v.data(), v.size(), xid);
    const int lerr = fs_tx_leave(fs, FS_TX_UPDATE, 4, uint32_t(v.size() / B + 1), xid);
    return err ? err : lerr;
}

// The vnode layer's operations look their files up by vnode: while one runs,
// the volume is mounted in the simulated layer, which is up for that call.
int v_load(void *fs, uint64_t ino, int, void **node)
{
    jobj_inode_t *i = nullptr;
    const int err = jfs_vget(static_cast<zemt_t *>(fs), ino, &i);
    *node = i;
    return err;
}
int v_write_back(void *fs, void *node, int)
{
    return jfs_release_inode(static_cast<zemt_t *>(fs), static_cast<jobj_inode_t *>(node));
}
int v_reclaim(void *fs, void *node, int)
{
    return jfs_reclaim(static_cast<zemt_t *>(fs), static_cast<jobj_inode_t *>(node));
}
int v_mount(uint64_t mount_id, const char *, uintptr_t d0, uintptr_t, uintptr_t, void **fs, uint64_t *root_ino)
{
    // The volume is already mounted; its pointer travels from with_vnodes through sys_mount as an
    // integer argument and is turned back here.
    zemt_t *v = reinterpret_cast<zemt_t *>(d0);
    jobj_inode_t *root = fs_root_dir(v);
    if (!root)
        return ZE_EIO;
    // The mount id is set before the root vnode is made and cleared again if that fails, so a
    // failed mount leaves the volume without an id.
    jfs_set_mount_id(v, mount_id);
    if (int err = new_vnode(mount_id, FS_ROOT_DIR_INO, root)) {
        jfs_set_mount_id(v, 0);
        return err;
    }
    *fs = v;
    *root_ino = FS_ROOT_DIR_INO;
    return 0;
}
int v_unmount(void *fs)
{
    jfs_set_mount_id(static_cast<zemt_t *>(fs), 0);
    return 0;
}

// Runs f with the volume mounted in the simulated layer; its vnodes (and
// with them the data of a file whose last name went) are reclaimed before
// it returns.
int with_vnodes(zemt_t *fs, const std::function<int()> &f)
{
    // Built once and static, so the pointer given to fstype_register stays good across calls.
    // Operations not set here are null from the value initialisation.
    static const sim_ops table = [] {
        sim_ops o{};
        o.load = v_load;
        o.write_back = v_write_back;
        o.reclaim = v_reclaim;
        o.mount = v_mount;
        o.unmount = v_unmount;
        return o;
    }();
    RUN_OK(sim_vfs_init());
    int err = fstype_register(&table, "crashfs", 0) ? 0 : ZE_EIO;
    if (!err)
        err = sys_mkdir(1, -1, "/vol", 0755);
    if (!err && !sys_mount(1, "crashfs", -1, "/vol", nullptr, reinterpret_cast<uintptr_t>(fs), 0, 0))
        err = ZE_EIO;
    if (!err) {
        // The unmount follows even when f failed, and f's error takes precedence over the
        // unmount's.
        err = f();
        const int uerr = sys_unmount(1, -1, "/vol");
        err = err ? err : uerr;
    }
    sim_vfs_teardown();
    return err;
}

// Live operations: each changes the volume and the model alike; a dry one
// (fs null) changes the model only, to tell which operations apply next.
struct Live {
    zemt_t *fs;
    Model &m;

    // The root comes from fs_root_dir and other inodes from fs_get_inode, a difference that put
    // respects by not releasing the root. An absent path gives null, which put accepts.
    jobj_inode_t *inode(const std::string &p)
    {
        const uint64_t id = resolve(fs, p);
        return id == FS_ROOT_DIR_INO ? fs_root_dir(fs) : id ? fs_get_inode(fs, id) : nullptr;
    }
    void put(jobj_inode_t *i)
    {
        if (i && i->hdr.oid != FS_ROOT_DIR_INO)
            inode_release(i);
    }

    int create(const std::string &p, uint16_t mode)
    {
        // A null dir is passed on for a parent in the root, so a null lookup is an error only when
        // the parent path is not empty.
        if (fs) {
            jobj_inode_t *dir = parent_of(p).empty() ? nullptr : inode(parent_of(p));
            if (!parent_of(p).empty() && !dir)
                return ZE_ENOENT;
            int err = 0;
            jobj_inode_t *ino = create_object(fs, dir, leaf_of(p), mode, &err);
            put(dir);
            if (!ino)
                return err ? err : ZE_EIO;
            inode_release(ino);
        }
        m.nodes[p].mode = mode;
        return 0;
    }
    int write(const std::string &p, uint64_t pos, const Bytes &bytes)
    {
        if (fs) {
            jobj_inode_t *ino = inode(p);
            if (!ino)
                return ZE_ENOENT;
            uint64_t n = bytes.size();
            const int err = fs_write_file(fs, ino, pos, bytes.data(), &n);
            put(ino);
            RUN_OK(err);
        }
        m.each_name(p, [&](Node &n) { model_write(&n.data, pos, bytes); });
        return 0;
    }
    int truncate_to_zero(const std::string &p)
    {
        if (fs) {
            jobj_inode_t *ino = inode(p);
            if (!ino)
                return ZE_ENOENT;
            const int err = fs_truncate_to_zero(fs, ino);
            put(ino);
            RUN_OK(err);
        }
        m.each_name(p, [](Node &n) { n.data.clear(); });
        return 0;
    }
    // A new size through the vnode layer's attribute change.
    int truncate(const std::string &p, uint64_t size)
    {
        if (fs) {
            jobj_inode_t *ino = inode(p);
            if (!ino)
                return ZE_ENOENT;
            sim_stat st{};
            st.st_size = int64_t(size);
            const int err = jfs_wstat(fs, ino, &st, SIM_ATTR_SIZE);
            put(ino);
            RUN_OK(err);
        }
        // Growth appends zero bytes: from 4095 to 20000 the model gains 15905 zeros, which the
        // read-back then expects of the file.
        m.each_name(p, [&](Node &n) { n.data.resize(size); });
        return 0;
    }
    // A directory through the volume layer's deletion, a name of a file
    // through the vnode layer's (its data goes with its last name).
    int remove(const std::string &p)
    {
        // Both branches test fs, so a dry run falls through to the erase. That erase drops one
        // path only; the rmdir operation asks for an empty directory, so no children are left
        // behind in the model.
        if (fs && m.is_dir(p)) {
            const uint64_t dir_id = resolve(fs, parent_of(p));
            jobj_drec_t *d = find_entry(fs, dir_id, leaf_of(p));
            if (!d)
                return ZE_ENOENT;
            jobj_inode_t *ino = fs_get_inode(fs, d->file_id), *dir = inode(parent_of(p));
            int err = ino && dir ? fs_obj_delete(fs, dir, d, ino, 0, 0) : ZE_ENOENT;
            if (!err)
                err = recursively_remove_extents_of_dir(fs, ino);
            jobj_release(&d->hdr);
            put(ino);
            put(dir);
            RUN_OK(err);
        } else if (fs) {
            jobj_inode_t *dir = inode(parent_of(p));
            if (!dir)
                return ZE_ENOENT;
            const std::string leaf = leaf_of(p);
            const int err = with_vnodes(fs, [&] { return jfs_remove(fs, dir, leaf.c_str()); });
            put(dir);
            RUN_OK(err);
        }
        m.nodes.erase(p);
        return 0;
    }
    int rename(const std::string &from, const std::string &to)
    {
        if (fs) {
            // One directory is one in-memory inode: the rename tells a move
            // within it by that.
            const bool same = parent_of(from) == parent_of(to);
            // Within one directory both pointers are the same and only one lookup was made, which
            // is why tdir is put just when the directories differ.
            jobj_inode_t *fdir = inode(parent_of(from)), *tdir = same ? fdir : inode(parent_of(to));
            const std::string fl = leaf_of(from), tl = leaf_of(to);
            const int err = fdir && tdir ? with_vnodes(fs, [&] {
                return jfs_rename(fs, fdir, fl.c_str(), tdir, tl.c_str());
            })
                                         : ZE_ENOENT;
            put(fdir);
            if (!same)
                put(tdir);
            RUN_OK(err);
        }
        // Serves every kind of rename: a file, a directory with what lies under it, or a file over
        // another, whose entry is dropped. A moved name keeps its obj, so hard links stay tied
        // together.
        m.move(from, to);
        return 0;
    }
    int link(const std::string &from, const std::string &to)
    {
        if (fs) {
            jobj_inode_t *ino = inode(from), *dir = inode(parent_of(to));
            const std::string leaf = leaf_of(to);
            const int err = ino && dir ? jfs_link(fs, dir, leaf.c_str(), ino) : ZE_ENOENT;
            put(ino);
            put(dir);
            RUN_OK(err);
        }
        // The first link gives the source a number and the copy carries it. For f4097 obj goes
        // from 0 to 1 and d1/l4097 gets 1 as well, so links reports 2. The reference stays valid
        // across the insertion, as std::map does not move its elements.
        Node &n = m.nodes.at(from);
        if (!n.obj)
            n.obj = m.next_obj++;
        m.nodes[to] = n;
        return 0;
    }
    int symlink(const std::string &p, const std::string &target)
    {
        // The volume takes two steps: the object, then its target as an attribute. The path cannot
        // be resolved before create returns, so the order is fixed. The target is stored without a
        // terminating zero, and the read-back compares exactly those bytes.
        RUN_OK(create(p, LNK));
        if (fs) {
            const Bytes v(target.begin(), target.end());
            RUN_OK(set_xattr(fs, resolve(fs, p), XATTR_SYMLINK_NAME, v));
        }
        m.nodes[p].target = target;
        return 0;
    }
    int setx(const std::string &p, const char *name, const Bytes &v)
    {
        if (fs)
            RUN_OK(set_xattr(fs, resolve(fs, p), name, v));
        m.each_name(p, [&](Node &n) { n.xattrs[name] = v; });
        return 0;
    }
    int removex(const std::string &p, const char *name)
    {
        if (fs)
            RUN_OK(fs_remove_xattr(fs, resolve(fs, p), nullptr, name, 0, 0));
        m.each_name(p, [&](Node &n) { n.xattrs.erase(name); });
        return 0;
    }
    int clone(const std::string &from, const std::string &to)
    {
        if (fs) {
            jobj_inode_t *src = inode(from), *dir = inode(parent_of(to));
            int err = src && dir ? 0 : ZE_ENOENT;
            jobj_inode_t *c = nullptr;
            if (!err) {
                const std::string leaf = leaf_of(to);
                // The length passed for the clone's name includes the terminating zero, unlike the
                // snapshot name lengths below, which leave it out.
                c = fs_obj_clone(fs, dir, u8(leaf), leaf.size() + 1, src, nullptr, &err, 0);
            }
            if (c)
                inode_release(c);
            put(src);
            put(dir);
            RUN_OK(err);
        }
        Node n = m.nodes.at(from);
        // A clone is a file of its own with one name. Keeping the source's obj would make links
        // count the source's names too, and later model writes would change both files.
        n.obj = 0;
        m.nodes[to] = n;
        return 0;
    }
    // The entries of two directories trade places (a rename of each child).
    int exchange(const std::string &a, const std::string &b)
    {
        if (fs) {
            jobj_inode_t *x = inode(a), *y = inode(b);
            const int err = x && y ? fs_exchange_dir_entries(fs, x, y) : ZE_ENOENT;
            put(x);
            put(y);
            RUN_OK(err);
        }
        std::map<std::string, Node> next;
        // The directories keep their places while their contents swap: d1/f4095 becomes d2/f4095
        // and d2/n becomes d1/n. Filling a second map lets both directions go in one pass without
        // one overwriting the other.
        for (auto &[p, n] : m.nodes) {
            std::string q = p;
            if (p.compare(0, a.size() + 1, a + "/") == 0)
                q = b + p.substr(a.size());
            else if (p.compare(0, b.size() + 1, b + "/") == 0)
                q = a + p.substr(b.size());
            next[q] = n;
        }
        m.nodes = std::move(next);
        return 0;
    }
    int snapshot(const std::string &name)
    {
        if (fs) {
            int err = 0;
            jobj_snap_metadata_t *s = clone_fs(fs, u8(name), name.size(), &err);
            if (!s)
                return err ? err : ZE_EIO;
            jobj_release(&s->hdr);
        }
        m.snaps.push_back(name);
        return 0;
    }
    int delete_snapshot(const std::string &name)
    {
        if (fs) {
            jobj_snap_metadata_t *meta = nullptr;
            jobj_snap_name_t *nm = nullptr;
            RUN_OK(fs_lookup_snapshot_metadata_by_name(fs, u8(name), name.size(), &meta, &nm));
            const uint64_t xid = meta->hdr.oid;
            jobj_release(&meta->hdr);
            if (nm)
                jobj_release(reinterpret_cast<jobj_t *>(nm));
            bool again = true;
            // One call may do just part of the work and set again to ask for another. The count of
            // 1000 bounds the loop, and an error ends it at once.
            for (int i = 0; again && i < 1000; i++)
                RUN_OK(delete_clone_fs(fs, xid, &again));
        }
        // The name must be in the model, since erasing the end iterator is undefined; the
        // operation's applies test makes sure of that.
        m.snaps.erase(std::find(m.snaps.begin(), m.snaps.end(), name));
        return 0;
    }
};

// applies looks at the model alone, so the same test serves a dry run and a real one; run may be
// called only when it holds.
struct Op {
    const char *name;
    std::function<bool(const Model &)> applies;
    std::function<int(Live &)> run;
};

const std::vector<Op> &ops()
{
    // A workload is a list of indices into this table, so inserting or reordering rows changes
    // what a given sequence or seed means. On the starting tree, overwrite covers bytes 300000 to
    // 309999 of big, the end of block 73, all of 74 and the start of 75, while write-past-end
    // takes the one-byte f1 to 20100 bytes. Rows can enable or bar one another: once create has
    // made d2/n, rmdir no longer applies.
    static const std::vector<Op> table = {
        {"create", [](const Model &m) { return m.is_dir("d2") && !m.has("d2/n"); },
         [](Live &l) { return l.create("d2/n", REG); }},
        {"mkdir", [](const Model &m) { return m.is_dir("d1") && !m.has("d1/m"); },
         [](Live &l) { return l.create("d1/m", DIR); }},
        {"append", [](const Model &m) { return m.has("f4097"); },
         [](Live &l) { return l.write("f4097", l.m.nodes["f4097"].data.size(), pattern(5000, 11)); }},
        {"overwrite", [](const Model &m) { return m.has("big"); },
         [](Live &l) { return l.write("big", 300000, pattern(10000, 12)); }},
        {"write-past-end", [](const Model &m) { return m.has("f1"); },
         [](Live &l) { return l.write("f1", 20000, pattern(100, 13)); }},
        {"truncate-to-zero", [](const Model &m) { return m.has("f4097"); },
         [](Live &l) { return l.truncate_to_zero("f4097"); }},
        {"unlink", [](const Model &m) { return m.has("f4096"); }, [](Live &l) { return l.remove("f4096"); }},
        {"unlink-big", [](const Model &m) { return m.has("big"); }, [](Live &l) { return l.remove("big"); }},
        {"rmdir", [](const Model &m) { return m.is_dir("d2") && m.empty_dir("d2"); },
         [](Live &l) { return l.remove("d2"); }},
        {"symlink", [](const Model &m) { return m.is_dir("d1") && !m.has("d1/s"); },
         [](Live &l) { return l.symlink("d1/s", "../f1"); }},
        {"setxattr-inline", [](const Model &m) { return m.has("f0"); },
         [](Live &l) { return l.setx("f0", "user.in", pattern(20, 14)); }},
        {"setxattr-stream", [](const Model &m) { return m.has("f0"); },
         [](Live &l) { return l.setx("f0", "user.st", pattern(9000, 15)); }},
        {"removexattr-inline", [](const Model &m) { return m.has("f1") && m.nodes.at("f1").xattrs.count("user.in"); },
         [](Live &l) { return l.removex("f1", "user.in"); }},
        {"removexattr-stream",
         [](const Model &m) { return m.has("f4096") && m.nodes.at("f4096").xattrs.count("user.st"); },
         [](Live &l) { return l.removex("f4096", "user.st"); }},
        {"clone", [](const Model &m) { return m.has("big") && m.is_dir("d1") && !m.has("d1/bc"); },
         [](Live &l) { return l.clone("big", "d1/bc"); }},
        {"exchange-dirs", [](const Model &m) { return m.is_dir("d1") && m.is_dir("d2"); },
         [](Live &l) { return l.exchange("d1", "d2"); }},
        {"rename-in-dir", [](const Model &m) { return m.has("f0") && !m.has("f0r"); },
         [](Live &l) { return l.rename("f0", "f0r"); }},
        {"rename-across-dirs",
         [](const Model &m) { return m.has("d1/f4095") && m.is_dir("d2") && !m.has("d2/f4095"); },
         [](Live &l) { return l.rename("d1/f4095", "d2/f4095"); }},
        {"rename-over-file",
         [](const Model &m) { return m.has("f1") && m.has("f4096") && !m.is_dir("f1") && !m.is_dir("f4096"); },
         [](Live &l) { return l.rename("f1", "f4096"); }},
        {"rename-dir", [](const Model &m) { return m.is_dir("d2") && m.is_dir("d1") && !m.has("d1/d2"); },
         [](Live &l) { return l.rename("d2", "d1/d2"); }},
        {"rename-first-name", [](const Model &m) { return m.has("f4097") && m.links("f4097") > 1 && !m.has("f4097r"); },
         [](Live &l) { return l.rename("f4097", "f4097r"); }},
        {"rename-second-name", [](const Model &m) { return m.has("d1/l4097") && !m.has("l4097"); },
         [](Live &l) { return l.rename("d1/l4097", "l4097"); }},
        {"link", [](const Model &m) { return m.has("f4096") && !m.is_dir("f4096") && m.is_dir("d1") && !m.has("d1/l4096"); },
         [](Live &l) { return l.link("f4096", "d1/l4096"); }},
        {"unlink-second-name", [](const Model &m) { return m.has("d1/l4097"); },
         [](Live &l) { return l.remove("d1/l4097"); }},
        {"unlink-first-name", [](const Model &m) { return m.has("f4097") && m.links("f4097") > 1; },
         [](Live &l) { return l.remove("f4097"); }},
        {"truncate-shrink", [](const Model &m) { return m.has("big") && m.nodes.at("big").data.size() > 123457; },
         [](Live &l) { return l.truncate("big", 123457); }},
        {"truncate-grow", [](const Model &m) { return m.has("d1/f4095") && m.nodes.at("d1/f4095").data.size() < 20000; },
         [](Live &l) { return l.truncate("d1/f4095", 20000); }},
        {"snapshot", [](const Model &m) { return !m.has_snap("s1"); }, [](Live &l) { return l.snapshot("s1"); }},
        {"delete-snapshot", [](const Model &m) { return m.has_snap("s1"); },
         [](Live &l) { return l.delete_snapshot("s1"); }},
    };
    return table;
}

// The starting tree, formatted once: d1/f4095, d2 (empty), f0, f1 (inline
// attribute), f4096 (attribute in a stream), f4097 with a second name
// d1/l4097, big (1 MiB), sym -> f1.
struct Start {
    std::vector<std::pair<uint64_t, Bytes>> blocks; // the image's nonzero blocks
    uint64_t fs_oid = 0;
    Model model;
    int error = 0;
};

const Start &start()
{
    static Start s = [] {
        Start st;
        VolumeFixture v(with_root_dirs(), DEV_BLOCKS);
        st.error = v.setup_error;
        if (st.error)
            return st;
        Live l{v.fs, st.model};
        int err = 0;
        // Keeps the first error. Arguments are evaluated before the call, so later operations
        // still run after a failure, but error then marks the whole start as unusable.
        auto step = [&](int e) {
            if (!err)
                err = e;
        };
        step(l.create("d1", DIR));
        step(l.create("d1/f4095", REG));
        step(l.write("d1/f4095", 0, pattern(4095, 1)));
        step(l.create("d2", DIR));
        step(l.create("f0", REG));
        step(l.create("f1", REG));
        step(l.write("f1", 0, pattern(1, 2)));
        step(l.setx("f1", "user.in", pattern(16, 3)));
        step(l.create("f4096", REG));
        step(l.write("f4096", 0, pattern(4096, 4)));
        step(l.setx("f4096", "user.st", pattern(6000, 5)));
        step(l.create("f4097", REG));
        step(l.write("f4097", 0, pattern(4097, 6)));
        step(l.link("f4097", "d1/l4097"));
        step(l.create("big", REG));
        step(l.write("big", 0, pattern(1 << 20, 7)));
        step(l.symlink("sym", "f1"));
        step(tx_finish(v.nx, TXF_WAIT));
        st.error = err;
        st.fs_oid = v.fs_oid;
        // Closing comes before the scan, so that the blocks are read once the volume has finished
        // writing; fs_oid is saved first.
        v.close();
        Bytes blk(B);
        for (uint64_t b = 0; b < DEV_BLOCKS; b++) {
            v.dev->read_bytes(b * B, blk.data(), B);
            if (std::any_of(blk.begin(), blk.end(), [](uint8_t c) { return c != 0; }))
                st.blocks.emplace_back(b, blk);
        }
        return st;
    }();
    return s;
}

// ---- reading a crash image back -------------------------------------------

// A commit the workload made (lo == xid), or the commits an operation made
// on its own while it ran (xids lo..xid, epoch unknown): those may hold the
// tree from before the operation or after it, one State each. A witness is
// the tree after an operation no commit followed: no mount may find it, but
// file data written in place may already hold its bytes.
struct State {
    uint64_t xid;
    uint64_t epoch; // barriers completed when the commit returned
    Model model;
    // If the xid was 20 before an operation that itself committed up to 22, lo is 21 and xid 22,
    // and a mount at either number fits the state.
    uint64_t lo = 0;
    // Such a state keeps its place in the sequence, so that Reader::block_ok finds it after the
    // commit it follows.
    bool witness = false;
    uint64_t low() const { return lo ? lo : xid; }
};
// The largest value, so the test against a barrier count does not hold and such a state is never
// taken as the durable floor. Reader::compare also uses it to skip the purgatory check.
constexpr uint64_t NO_EPOCH = ~uint64_t(0);

struct Entry {
    std::string name;
    uint64_t ino;
};

int list_cb(zemt_t *, jobj_drec_t *d, void *arg)
{
    fs_name n = drec_name(d);
    static_cast<std::vector<Entry> *>(arg)->push_back(
        {std::string(reinterpret_cast<const char *>(n.bytes), n.len), d->file_id});
    return 0;
}

// The whole value of an attribute ("" with *err when absent or unreadable).
Bytes xattr_value(zemt_t *fs, uint64_t owner, const char *name, int *err)
{
    jobj_xattr_t *x = nullptr;
    *err = fs_lookup_xattr(fs, owner, nullptr, name, &x);
    if (*err)
        return {};
    Bytes v;
    xattr_dstream_t d{};
    // A zero result means that the value lives in a stream of its own; otherwise the bytes sit in
    // the record, xdata_len of them.
    if (xattr_get_dstream(x, &d) == 0) {
        // Limits the allocation to 16 MiB, so a wrong size read from a crash image becomes an
        // error and not a huge buffer.
        if (d.dstream.size > (16u << 20)) {
            *err = ZE_EIO;
        } else {
            v.resize(d.dstream.size);
            uint32_t got = 0;
            *err = fs_read_stream(fs, d.xattr_obj_id, d.dstream.size, 0, v.data(), uint32_t(v.size()), &got);
            if (!*err && got != v.size())
                *err = ZE_EIO;
        }
    } else {
        v.assign(xattr_data(x), xattr_data(x) + x->xdata_len);
    }
    jobj_release(&x->hdr);
    return v;
}

// Compares one mounted volume with one state. walk lists a directory and calls node for its
// entries, node checks the object and calls walk for a subdirectory, and compare starts the pair
// at the root and then looks for what is missing. The first difference ends the search; an empty
// string means a match.
struct Reader {
    zemt_t *fs;
    const std::vector<State> &states;
    size_t at; // index of the state to match
    std::map<int, uint64_t> file_ids = {}; // the inode seen for each file with names
    const Model &want() const { return states[at].model; }

    // Data blocks written in place may already hold a later tree's bytes,
    // committed or not.
    bool block_ok(const std::string &p, const Bytes &got, uint64_t off, uint64_t n) const
    {
        // The search begins at the state to match and goes forward, not back, because bytes older
        // than the mounted commit would be lost data. A state where the file is absent or shorter
        // is passed over. The n bytes must all come from one state, so a block mixing two of them
        // fails.
        for (size_t i = at; i < states.size(); i++) {
            auto f = states[i].model.nodes.find(p);
            if (f == states[i].model.nodes.end() || f->second.data.size() < off + n)
                continue;
            if (std::equal(got.begin() + off, got.begin() + off + n, f->second.data.begin() + off))
                return true;
        }
        return false;
    }

    // The parent and name an inode records must be one of its names.
    std::string primary_name(const std::string &p, jobj_inode_t *ino) const
    {
        const void *data = nullptr;
        uint16_t size = 0;
        std::string name;
        // strnlen keeps the read inside the field when the terminating zero is missing. Without
        // the field the name stays empty and matches no path.
        if (xfield_blob_find(&ino->xfields, INO_EXT_TYPE_NAME, nullptr, &data, &size) == 0 && size)
            name.assign(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), size));
        // For a file with hard links any of its names will do, but parent and name must belong to
        // the same path.
        for (const std::string &q : want().names_of(p))
            if (leaf_of(q) == name && resolve(fs, parent_of(q)) == ino->parent_id)
                return "";
        return p + ": inode names " + std::to_string(ino->parent_id) + ":\"" + name + "\", none of its names";
    }

    std::string node(const std::string &p, uint64_t id, size_t *seen)
    {
        // Extra entries are found here, at the first path the model lacks. Missing ones show up
        // later by the count in seen, which is raised before the object's own checks.
        auto w = want().nodes.find(p);
        if (w == want().nodes.end())
            return "unexpected entry " + p;
        ++*seen;
        const Node &n = w->second;
        jobj_inode_t *ino = fs_get_inode(fs, id);
        if (!ino)
            return p + ": inode unreadable";
        std::string bad;
        const uint16_t mode = ino->mode;
        // One field with two meanings: the number of entries for a directory, the number of names
        // for anything else. The mode decides which, so it is checked first.
        const int32_t links = ino->nchildren_or_nlink;
        if (mode != n.mode) {
            bad = p + ": mode " + std::to_string(mode) + ", not " + std::to_string(n.mode);
        } else if ((mode & 0170000) == 040000) {
            // Counts direct children only: for d1, the path d1/f4095 counts, while d1/d2/n has the
            // parent d1/d2 and does not.
            size_t children = 0;
            for (const auto &[q, _] : want().nodes)
                if (parent_of(q) == p)
                    children++;
            if (links != int32_t(children))
                bad = p + ": " + std::to_string(links) + " children, not " + std::to_string(children);
        } else if (links != want().links(p)) {
            bad = p + ": link count " + std::to_string(links) + ", not " + std::to_string(want().links(p));
        } else if (n.obj && !file_ids.emplace(n.obj, id).second && file_ids.at(n.obj) != id) {
            // emplace fails when this obj was seen already, and the stored inode number must then
            // equal this one. Of f4097 and d1/l4097, the first name visited stores its number and
            // the second is held against it.
            bad = p + ": inode " + std::to_string(id) + ", not that of its other name";
        }
        if (bad.empty())
            bad = primary_name(p, ino);
        if (bad.empty() && (mode & 0170000) == 0100000) {
            // A file without a stream counts as empty, so one that was never written passes when
            // the model has no data.
            const j_dstream_t *ds = inode_get_dstream(ino);
            const uint64_t size = ds ? ds->size : 0;
            Bytes got = ds && size ? read_all(fs, ino) : Bytes{};
            if (size != n.data.size() || got.size() != n.data.size())
                bad = p + ": size " + std::to_string(size) + ", not " + std::to_string(n.data.size());
            // A size mismatch has set bad by now, which keeps block_ok's range inside got. The
            // last step is cut short: 4097 bytes give a block of 4096 at offset 0 and one byte at
            // 4096.
            for (uint64_t off = 0; bad.empty() && off < size; off += B)
                if (!block_ok(p, got, off, std::min(B, size - off)))
                    bad = p + ": block at " + std::to_string(off) + " holds bytes of no state";
        }
        if (bad.empty() && (mode & 0170000) == 0120000) {
            int err = 0;
            Bytes t = xattr_value(fs, id, XATTR_SYMLINK_NAME, &err);
            if (err || std::string(t.begin(), t.end()) != n.target)
                bad = p + ": symlink target \"" + std::string(t.begin(), t.end()) + "\" (" + std::to_string(err) +
                      "), not \"" + n.target + "\"";
        }
        // Checked for every kind of object, directories and symlinks included. An attribute the
        // model lacks must give exactly ZE_ENOENT; another error counts as a difference.
        for (const char *x : XATTR_NAMES) {
            if (!bad.empty())
                break;
            int err = 0;
            Bytes v = xattr_value(fs, id, x, &err);
            auto e = n.xattrs.find(x);
            if (e == n.xattrs.end()) {
                if (err != ZE_ENOENT)
                    bad = p + ": attribute " + x + " present (" + std::to_string(err) + ")";
            } else if (err) {
                bad = p + ": attribute " + x + " unreadable: " + std::to_string(err);
            } else if (v != e->second) {
                bad = p + ": attribute " + x + " holds " + std::to_string(v.size()) + " other bytes";
            }
        }
        // Saved so that the inode can be released before the recursion, which then holds no inode
        // of an outer directory.
        const bool dir = (mode & 0170000) == 040000;
        inode_release(ino);
        if (bad.empty() && dir)
            bad = walk(p, id, seen);
        return bad;
    }

    std::string walk(const std::string &dir, uint64_t id, size_t *seen)
    {
        jobj_inode_t *d = id == FS_ROOT_DIR_INO ? nullptr : fs_get_inode(fs, id);
        if (id != FS_ROOT_DIR_INO && !d)
            return dir + ": unreadable";
        std::vector<Entry> got;
        // The listing is finished before the first entry is examined, so no directory iteration is
        // under way while node reads other objects. The root is not fetched here, so it has no
        // reference to release.
        const int err = iterate_dir_children(fs, d ? d : fs_root_dir(fs), list_cb, &got);
        if (d)
            inode_release(d);
        if (err)
            return dir + ": listing failed: " + std::to_string(err);
        for (const Entry &e : got) {
            std::string bad = node(dir.empty() ? e.name : dir + "/" + e.name, e.ino, seen);
            if (!bad.empty())
                return bad;
        }
        return "";
    }

    std::string compare()
    {
        size_t seen = 0;
        std::string bad = walk("", FS_ROOT_DIR_INO, &seen);
        // walk has already ruled out entries the model lacks, so too low a count means that
        // something is missing. If each path still resolves, the counts themselves are reported.
        if (bad.empty() && seen != want().nodes.size()) {
            for (const auto &[p, _] : want().nodes)
                if (!resolve(fs, p))
                    return "missing " + p;
            return std::to_string(seen) + " objects, not " + std::to_string(want().nodes.size());
        }
        // At a commit the workload made, every object whose last name went
        // has had its data removed and left purgatory.
        if (bad.empty() && states[at].epoch != NO_EPOCH) {
            std::vector<Entry> left;
            jobj_inode_t *priv = fs_private_dir(fs);
            const int err = priv ? iterate_dir_children(fs, priv, list_cb, &left) : ZE_ENOENT;
            if (err)
                bad = "private directory unreadable: " + std::to_string(err);
            else if (!left.empty())
                bad = "private directory holds " + left[0].name;
        }
        for (const char *s : SNAP_NAMES) {
            if (!bad.empty())
                break;
            // A zero result means that the name exists; any other counts as missing.
            const bool have = fs_snapshot_name_exists(fs, u8(std::string(s)), std::strlen(s)) == 0;
            if (have != want().has_snap(s))
                bad = std::string("snapshot ") + s + (have ? " present" : " missing");
        }
        return bad;
    }
};

// ---- one workload ----------------------------------------------------------


void dump_image(const TestDevice &img, const std::string &label)
{
    const char *dir = std::getenv("ZEMT_CRASH_DUMP");
    if (!dir || !*dir)
        return;
    std::string path = std::string(dir) + "/" + label + ".img";
    for (char &c : path)
        if (c == ' ' || c == ',')
            c = '_';
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    Bytes blk(B);
    // Zero blocks are written too, so offsets in the file equal offsets on the device.
    for (uint64_t b = 0; b < DEV_BLOCKS; b++) {
        img.read_bytes(b * B, blk.data(), B);
        std::fwrite(blk.data(), 1, B, f);
    }
    std::fclose(f);
    std::printf("crash image written to %s\n", path.c_str());
}

// Runs ops (commit after op i when bit i of commits is set; always after the
// last) and checks every crash image. Returns false when skipped: an
// operation does not apply to the tree the earlier ones left.
} // namespace

size_t crash_op_count() { return ops().size(); }

std::vector<size_t> crash_draw_workload(size_t count, std::mt19937_64 &rng)
{
    // A copy, so drawing leaves the shared start model as it was. dry refers to it, and each run
    // below moves it on.
    Model m = start().model;
    Live dry{nullptr, m};
    std::vector<size_t> seq;
    for (size_t k = 0; k < count; k++) {
        std::vector<size_t> fit;
        // The list is rebuilt each round, because the operation just drawn may have enabled some
        // and ruled out others. The result is shorter than count when nothing applies any more.
        for (size_t i = 0; i < ops().size(); i++)
            if (ops()[i].applies(m))
                fit.push_back(i);
        if (fit.empty())
            break;
        const size_t pick = fit[rng() % fit.size()];
        if (ops()[pick].run(dry))
            break;
        seq.push_back(pick);
    }
    return seq;
}
// Zero when the start can be used. An image without a nonzero block is reported as ZE_EIO, since
// no workload could mount it.
int crash_start_error() { return start().error ? start().error : start().blocks.empty() ? ZE_EIO : 0; }

// Works in two phases. The first runs the operations on a recording device and notes in states
// which tree each commit holds. The second builds crash images for each barrier interval, mounts
// them and demands the tree of the commit each one mounted at, no older than the last durable one.
// Failures are recorded with the test framework and still return true; false means skipped.
bool run_crash_workload(const std::vector<size_t> &seq, unsigned commits, uint64_t seed, CrashTotals *tot,
                        const CrashImageCheck &extra)
{
    const Start &st = start();
    std::string label;
    // Two operations without an extra commit read append,unlink+commit; the last one carries the
    // mark because the loop below commits after it in any case.
    for (size_t i = 0; i < seq.size(); i++)
        label += std::string(i ? "," : "") + ops()[seq[i]].name +
                 (i + 1 == seq.size() || (commits >> i & 1) ? "+commit" : "");
    SCOPED_TRACE("workload " + label);

    auto dev = std::make_unique<TestDevice>(uint32_t(B), DEV_BLOCKS);
    for (const auto &[b, bytes] : st.blocks)
        dev->write_bytes(b * B, bytes.data(), B);
    nx_t *nx = nullptr;
    zemt_t *fs = nullptr;
    EXPECT_EQ(mount_device(*dev, &nx), 0);
    if (!nx)
        return true;
    EXPECT_EQ(zemt_mount(nx, st.fs_oid, nullptr, &fs), 0);
    if (!fs) {
        nx_unmount(nx);
        return true;
    }
    std::vector<State> states;
    Model cur = st.model;
    // Taken after both mounts, so intervals completed earlier are not cut, and the start state
    // counts as durable from here on.
    const uint64_t first_epoch = dev->barriers();
    states.push_back({nx->nx_raw->nx_o.o_xid, first_epoch, cur});
    Live live{fs, cur};
    bool ran = true;
    for (size_t i = 0; i < seq.size() && ran; i++) {
        const Op &op = ops()[seq[i]];
        if (!op.applies(cur)) {
            ran = false;
            break;
        }
        // Comparing the xid around the operation reveals commits it made on its own. pre is a copy
        // because op.run changes cur through live.
        const uint64_t before = nx->nx_raw->nx_o.o_xid;
        const Model pre = cur;
        const int err = op.run(live);
        EXPECT_EQ(err, 0) << op.name;
        const uint64_t after = nx->nx_raw->nx_o.o_xid;
        if (!err && after != before) {
            // Both trees are allowed over the same range. The older one goes first, as block_ok
            // searches forward from it and must reach the newer.
            states.push_back({after, NO_EPOCH, pre, before + 1});
            states.push_back({after, NO_EPOCH, cur, before + 1});
        }
        if (err) {
            ran = false;
            break;
        }
        if (i + 1 == seq.size() || (commits >> i & 1)) {
            EXPECT_EQ(tx_finish(nx, TXF_WAIT), 0);
            // The barrier count is read once tx_finish has returned, so images of this interval or
            // a later one must hold the commit.
            states.push_back({nx->nx_raw->nx_o.o_xid, dev->barriers(), cur});
        } else {
            // The xid of 0 is not compared with anything; the witness flag keeps this state out of
            // the matches below.
            states.push_back({0, NO_EPOCH, cur, 0, true});
        }
    }
    zemt_unmount(fs);
    nx_unmount(nx);
    if (!ran)
        return !testing::Test::HasFailure() ? false : true;
    // A clean unmount may commit once more, with the last state.
    const uint64_t last = block0_xid(*dev);
    // The loop commits after the last operation, so the last state is a commit and not a witness,
    // and its xid can be compared.
    if (last != states.back().xid)
        states.push_back({last, dev->barriers(), cur});

    tot->workloads++;
    // Seeded from the argument alone, so the same workload and seed give the same cuts again.
    std::mt19937_64 pick(seed);
    const unsigned keep = 6 * scale(); // cuts per interval besides none and all
    const auto t0 = std::chrono::steady_clock::now();
    // The upper bound is included, as writes after the last barrier form an interval too.
    for (uint64_t epoch = first_epoch; epoch <= dev->barriers(); epoch++) {
        const size_t n = dev->writes_in_interval(epoch);
        std::vector<std::vector<PendingChoice>> cuts = crash_cut_choices(n, pick);
        // If scale gives 1, keep is 6 and at most 8 cuts remain. An interval of 10 writes offers
        // 11 prefixes, 10 single omissions and 8 random sets, 29 in all, so 6 are drawn from those
        // after the first.
        if (cuts.size() > keep + 2) {
            // none first, all last, a seeded sample between
            std::vector<PendingChoice> all;
            for (size_t i = 0; i < n; i++)
                all.push_back({i});
            // The first element is the empty prefix and stays put. The full set may be shuffled
            // out of the part that is kept, so it is built separately and appended.
            std::shuffle(cuts.begin() + 1, cuts.end(), pick);
            cuts.resize(keep + 1);
            cuts.push_back(all);
        }
        // The newest commit durable before this barrier: the floor.
        size_t floor = 0;
        // States are in the order they were made, so the last hit is the newest, and the start
        // state guarantees one. A commit that returned after 5 barriers is demanded from interval
        // 5 on, but not of interval 4.
        for (size_t i = 0; i < states.size(); i++)
            if (states[i].epoch <= epoch)
                floor = i;
        for (size_t c = 0; c < cuts.size(); c++) {
            auto img = dev->crash_image(epoch, cuts[c]);
            img->set_writable(true);
            tot->images++;
            std::string where = "epoch " + std::to_string(epoch) + " cut " + std::to_string(c) + " (" +
                                std::to_string(cuts[c].size()) + " of " + std::to_string(n) + " writes)";
            std::string bad;
            nx_t *cnx = nullptr;
            if (int err = mount_device(*img, &cnx)) {
                bad = "container mount failed: " + std::to_string(err);
            } else {
                const uint64_t x = cnx->nx_raw->nx_o.o_xid;
                std::vector<size_t> match;
                // Several states can fit, such as the trees before and after an operation that
                // committed on its own: with a range of 21 to 22, a mount at 21 brings up both.
                for (size_t i = 0; i < states.size(); i++)
                    if (!states[i].witness && states[i].low() <= x && x <= states[i].xid)
                        match.push_back(i);
                zemt_t *cfs = nullptr;
                if (match.empty()) {
                    bad = "mounted at xid " + std::to_string(x) + ", which no commit made";
                } else if (x < states[floor].xid) {
                    // A known commit is still wrong when a newer one was already durable: the
                    // crash would have lost it.
                    bad = "mounted at xid " + std::to_string(x) + ", older than the durable xid " +
                          std::to_string(states[floor].xid);
                } else if (int err = zemt_mount(cnx, st.fs_oid, nullptr, &cfs)) {
                    bad = "volume mount failed at xid " + std::to_string(x) + ": " + std::to_string(err);
                } else {
                    size_t at = match[0];
                    for (size_t i : match) {
                        // A new Reader for each candidate, so inode numbers noted in a failed
                        // comparison do not carry over.
                        Reader r{cfs, states, i};
                        std::string b = r.compare();
                        if (b.empty()) {
                            at = i;
                            bad.clear();
                            break;
                        }
                        // Only the first mismatch is kept for the report; a later candidate that
                        // fits clears it.
                        if (bad.empty())
                            bad = b;
                    }
                    // The census counts references in the live tree only. At
                    // a commit the workload made every count equals its
                    // records; one inside a deletion of many extents leaves
                    // the stream's size and the counts of what is still to
                    // go for the resumed deletion: no tiling, counts may
                    // exceed records then.
                    const bool whole = states[at].epoch != NO_EPOCH;
                    // Skipped while the model has a snapshot, whose references the census would
                    // not count.
                    if (bad.empty() && states[at].model.snaps.empty())
                        bad = extent_census(cfs, {.exact = whole, .streams = whole});
                    if (!bad.empty())
                        bad = "xid " + std::to_string(x) + ": " + bad;
                    zemt_unmount(cfs);
                }
                if (bad.empty())
                    if (int err = nx_check(cnx))
                        bad = "container check: " + std::to_string(err);
                nx_unmount(cnx);
                // Runs with the container unmounted, as the callback gets the bare image. An empty
                // CrashImageCheck is skipped.
                if (bad.empty() && extra)
                    bad = extra(*img);
            }
            // The first bad image ends the workload and the remaining cuts stay untried. The
            // interval and cut number in the message, together with the seed, are enough to build
            // the same image again.
            if (!bad.empty()) {
                ADD_FAILURE() << "workload " << label << ", " << where << ": " << bad;
                dump_image(*img, label + "-" + std::to_string(epoch) + "-" + std::to_string(c));
                return true;
            }
        }
    }
    // Covers making and checking images, without the recording phase, and is added only when every
    // image passed.
    tot->seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return true;
}

// The rate uses the time that run_crash_workload added, and prints as 0 when there is none, which
// avoids a division by zero. run_crash_workload leaves the skipped count alone and just returns
// false, so that number is up to whoever calls it.
void report_crash_totals(const char *what, const CrashTotals &t)
{
    std::printf("%s: %u workloads (%u skipped), %llu crash states in %.1f s (%.0f/s)\n", what, t.workloads,
                t.skipped, static_cast<unsigned long long>(t.images), t.seconds,
                t.seconds > 0 ? double(t.images) / t.seconds : 0.0);
    ::testing::Test::RecordProperty("workloads", int(t.workloads));
    ::testing::Test::RecordProperty("crash_states", int(t.images));
}

} // namespace zemt_test
